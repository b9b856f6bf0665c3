// The factor names of one fit job (FACNAM): blank-padded texts, indices from
// 1, with an index from each name (trailing blanks dropped) to the entries
// that hold it. A model over many levels makes a factor per level (at(f)
// lays out one term for each), and the parse looks every new name up among
// the names before it: a scan per look-up made the set-up grow with the
// square of the factor count. The entries are read as an array, but every
// write goes through `set` (or a whole-array assignment or growth), so the
// index never differs from the texts. Copying the record copies both.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "alloc_utils.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

class Indexed_texts {
 public:
  Indexed_texts() = default;
  // Takes the texts as they are and indexes them (implicit: a text array
  // given where factor names are expected becomes one).
  Indexed_texts(Array1<std::string> texts);
  Indexed_texts& operator=(Array1<std::string> texts);

  const std::string& operator()(std::int64_t i) const { return texts_(i); }
  std::int64_t lbound() const { return texts_.lbound(); }
  std::int64_t ubound() const { return texts_.ubound(); }
  std::int64_t size() const { return texts_.size(); }
  bool allocated() const { return texts_.allocated(); }
  const Array1<std::string>& array() const { return texts_; }

  // Entry i becomes `text` (stored as given; callers pad it).
  void set(std::int64_t i, std::string text);
  // Entries lb..ub, each `fill`.
  void allocate(std::int64_t lb, std::int64_t ub, const std::string& fill);
  void deallocate();
  // Grows to at least n entries by the library's growth rule, keeping the
  // entries; new ones hold `fill`. A failure is reported on the handler
  // (code -999 with the size) and leaves the entries as they were.
  void grow(Error_handler& errh, std::int64_t n, std::int64_t width, const std::string& fill);

  // The first entry from lbound to `last` whose text without trailing
  // blanks equals `name` without trailing blanks; 0 when there is none.
  std::int64_t first_of(std::string_view name, std::int64_t last) const;

 private:
  struct Text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void rebuild();

  Array1<std::string> texts_;
  // Name without trailing blanks -> the entries that hold it, ascending.
  std::unordered_map<std::string, std::set<std::int64_t>, Text_hash, std::equal_to<>> index_;
};

struct Factor_names {
  Indexed_texts a;
  std::int64_t width = 0;
};

}  // namespace tarvex
