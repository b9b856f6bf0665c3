// Identity names of a pedigree: equal when equal without trailing blanks,
// ordered by character codes with the shorter name padded with blanks, and
// found through an open-addressing index of positions (the caller's names
// must outlive it). The index keeps the first position given for a name, so
// it answers "where was this name first seen".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <string_view>
#include <vector>

#include "string_array_type.hpp"
#include "string_utilities.hpp"
#include "numeric_utilities.hpp"

namespace tarvex {

inline std::string_view trim_name(std::string_view s) { return without_trailing_blanks(s); }

// < 0, 0, > 0 as a sorts before, equal to or after b.
inline int compare_names(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  const std::string_view& longer = a.size() > b.size() ? a : b;
  for (std::size_t i = n; i < longer.size(); ++i) {
    const auto c = static_cast<unsigned char>(longer[i]);
    if (c != ' ') {
      const bool a_longer = a.size() > b.size();
      return (c > ' ') == a_longer ? 1 : -1;
    }
  }
  return 0;
}

inline bool names_less(std::string_view a, std::string_view b) { return compare_names(a, b) < 0; }

// `Source` gives the name at a position (1-based): source(position).
template <class Source>
class Name_index {
 public:
  // Room for `expected` names before the index grows.
  Name_index(Source source, std::size_t expected) : source_(std::move(source)) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected + 1) capacity *= 2;
    slots_.assign(capacity, 0);
  }

  // The position first given for the name, or 0.
  std::int64_t find(std::string_view name) const {
    const std::string_view key = trim_name(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const std::int64_t p = slots_[i];
      if (p == 0) return 0;
      if (name_at(p) == key) return p;
    }
  }

  // Records `position` unless its name is there; returns the position held
  // before, or 0 when the name was new.
  std::int64_t insert(std::int64_t position) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::string_view key = name_at(position);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const std::int64_t p = slots_[i];
      if (p == 0) {
        slots_[i] = position;
        ++count_;
        return 0;
      }
      if (name_at(p) == key) return p;
    }
  }

 private:
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::string_view name_at(std::int64_t p) const { return trim_name(source_(p)); }

  void grow() {
    std::vector<std::int64_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::int64_t p : old) {
      if (p == 0) continue;
      std::size_t i = hash(name_at(p)) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = p;
    }
  }

  Source source_;
  std::vector<std::int64_t> slots_;
  std::size_t count_ = 0;
};

// The distinct names of a pedigree, each numbered (from 0) in the order
// first met. Names are given without trailing blanks and viewed in the
// caller's texts, which must outlive the table. Open addressing; each slot
// keeps the first 8 bytes and the length of its name, so that a lookup of a
// name of up to 8 bytes reads nothing but its slot, and lookups can be
// batched: hash a few names, prefetch their slots, then look them up.
class Name_table {
 public:
  explicit Name_table(std::size_t expected) {
    std::size_t capacity = 16;
    while (7 * capacity < 10 * (expected + 1)) capacity *= 2;
    slots_.assign(capacity, Slot{});
    names_.reserve(expected);
  }

  static std::uint64_t hash(std::string_view name) {
    if (name.size() > 8) return std::hash<std::string_view>{}(name);
    // A short name is its head and length, mixed (the splitmix64 finaliser).
    return mix_bits(head_of(name) ^ (name.size() * 0x9e3779b97f4a7c15ULL));
  }

  void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

  // The number of the name (hashed by `hash`), a new number when the name is new.
  std::int64_t find_or_add(std::string_view name, std::uint64_t h, bool& added) {
    if (10 * (names_.size() + 1) > 7 * slots_.size()) grow();  // at most 70% full
    const std::uint64_t head = head_of(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.entry == 0) {
        names_.push_back(name);
        slot = Slot{.head = head, .size = size_of(name), .entry = static_cast<std::uint32_t>(names_.size())};
        added = true;
        return static_cast<std::int64_t>(names_.size()) - 1;
      }
      if (slot.head == head && slot.size == size_of(name) &&
          (name.size() <= 8 || names_[slot.entry - 1] == name)) {
        added = false;
        return static_cast<std::int64_t>(slot.entry) - 1;
      }
    }
  }

  // More names than the slots can number.
  static constexpr std::int64_t max_names = 0xfffffffe;

  std::string_view name(std::int64_t e) const { return names_[static_cast<std::size_t>(e)]; }
  std::int64_t size() const { return static_cast<std::int64_t>(names_.size()); }

 private:
  // 16 bytes; the table holds fewer than 2^32 names (max_names).
  struct Slot {
    std::uint64_t head = 0;
    std::uint32_t size = 0;   // the name's length, capped
    std::uint32_t entry = 0;  // 0 empty, else the name's number + 1
  };

  // The first (up to) 8 bytes of a name, zero-filled.
  static std::uint64_t head_of(std::string_view name) {
    std::uint64_t head = 0;
    if (!name.empty()) std::memcpy(&head, name.data(), std::min<std::size_t>(name.size(), 8));
    return head;
  }
  static std::uint32_t size_of(std::string_view name) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), 0xffffffffu));
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == 0) continue;
      std::size_t i = hash(names_[slot.entry - 1]) & mask;
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> names_;
};

// The distinct names of a column, in ascending text order, and for each row
// (0-based) the 1-based place of its name among them, 0 when the name is
// missing. The views point into the column's texts.
struct Unique_names {
  std::vector<std::string_view> sorted;
  std::vector<std::int64_t> of_row;
};
// Rows 1..n of `texts`; missing as for ismissing.
void unique_names(const String_array& texts, std::int64_t n, const String_array* missing, Unique_names& out);

}  // namespace tarvex
