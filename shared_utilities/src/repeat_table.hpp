// Rows met again in a pass over the records: the records of one herd name the
// same equations in the same places, so what was worked out for the first
// such row serves the others. Each kept row is found by a hash of its
// equations in a table kept at most half full (linear probing); the caller
// says which kept row under a hash is the same as the asked one. A pass in
// which few rows repeat stops asking after its first rows, so the table costs
// little where nothing repeats.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "numeric_utilities.hpp"

namespace tarvex {

template <class Value>
class Repeat_table {
 public:
  static constexpr std::int64_t trial_rows = 4096;

  // The hash of a row of n equations: key_start(n), then key_step once per
  // equation in the row's order.
  static constexpr std::uint64_t key_start(std::uint64_t n) { return n; }
  static constexpr std::uint64_t key_step(std::uint64_t key, std::uint64_t equation) {
    return (key ^ equation) * 0x100000001B3ULL;
  }

  // False once the first trial_rows asked found fewer than half of them.
  bool worth_asking() const { return asked_ < trial_rows || 2 * found_ >= asked_; }

  // The value kept under `key` that `same` accepts, null when there is none.
  template <class Same>
  const Value* find(std::uint64_t key, Same&& same) {
    ++asked_;
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t h = slot_of(key, slots_.size()); slots_[h].used; h = (h + 1) & mask) {
      if (slots_[h].key == key && same(slots_[h].value)) {
        ++found_;
        return &slots_[h].value;
      }
    }
    return nullptr;
  }

  void insert(std::uint64_t key, const Value& value) {
    if (2 * (n_ + 1) > slots_.size()) grow();
    place(slots_, {key, true, value});
    ++n_;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    bool used = false;
    Value value{};
  };
  static std::size_t slot_of(std::uint64_t key, std::size_t size) {
    return fibonacci_slot(key, std::countr_zero(size));
  }
  static void place(std::vector<Slot>& slots, const Slot& slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t h = slot_of(slot.key, slots.size());
    while (slots[h].used) h = (h + 1) & mask;
    slots[h] = slot;
  }
  void grow() {
    std::vector<Slot> wider(slots_.empty() ? 1024 : 2 * slots_.size());
    for (const Slot& slot : slots_)
      if (slot.used) place(wider, slot);
    slots_ = std::move(wider);
  }
  std::vector<Slot> slots_;
  std::size_t n_ = 0;
  std::int64_t asked_ = 0, found_ = 0;
};

}  // namespace tarvex
