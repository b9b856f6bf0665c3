// Sorting a coded pedigree so that parents precede their progeny. Each pass
// scans the rows in their current order and gives every parent that comes
// after one of its progeny a new position at the front (in the order they
// are met); the rest follow in their current order; then names, rows and
// values are rearranged and the parent codes recoded. Passes repeat until
// none moves a parent, at most 1000 times (a cycle never settles).
//
// The pedigree is (n, 3): column 1 the row's own code, 2 and 3 its parents'
// codes, 0 unknown. Work: the new positions and the moved marks (n each).
#include <algorithm>
#include <string>
#include <vector>

#include "ainverse.hpp"
#include "pedigree_names.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 max_sort_passes = 1000;
// Continuation lines of the moved names are cut once longer than this.
constexpr std::size_t moved_line_length = 79;
constexpr i64 moved_max_lines = 5;

// Rearranges by new positions: row k goes to position newpos(k).
void l_reorder(String_array& ids, Array2<i64>& ped, Array1<double>* values, std::vector<std::uint8_t>& moved,
               const std::vector<i64>& newpos) {
  const i64 n = ped.rows();
  auto np = [&](i64 k) { return newpos[static_cast<std::size_t>(k)]; };
  Array1<String_array_element> names(1, n);
  Array2<i64> rows(1, n, 1, 3, 0);
  std::vector<std::uint8_t> marks(static_cast<std::size_t>(n) + 1, 0);
  for (i64 k = 1; k <= n; ++k) {
    const i64 p = np(k);
    names(p) = std::move(ids.elements(k));
    rows(p, 1) = p;
    rows(p, 2) = ped(k, 2) > 0 && ped(k, 2) <= n ? np(ped(k, 2)) : 0;
    rows(p, 3) = ped(k, 3) > 0 && ped(k, 3) <= n ? np(ped(k, 3)) : 0;
    marks[static_cast<std::size_t>(p)] = moved[static_cast<std::size_t>(k)];
  }
  if (values != nullptr && values->allocated()) {
    Array1<double> v(1, n);
    for (i64 k = 1; k <= n; ++k) v(np(k)) = (*values)(k);
    *values = std::move(v);
  }
  ids.elements = std::move(names);
  ped = std::move(rows);
  moved.swap(marks);
}

void report_moved(Error_handler& errh, const String_array& ids, const std::vector<std::uint8_t>& moved) {
  std::vector<i64> codes;
  for (i64 k = 1; k <= static_cast<i64>(moved.size()) - 1; ++k)
    if (moved[static_cast<std::size_t>(k)] != 0) codes.push_back(k);
  eht_add(errh, "Some parents had to be moved to come before their progeny:", etype_warning);
  const i64 total = static_cast<i64>(codes.size());
  std::string line;
  i64 lines = 0;
  for (i64 i = 1; i <= total; ++i) {
    if (!line.empty()) line += " ";
    line += std::string(trim_name(ids.at(codes[static_cast<std::size_t>(i - 1)])));
    if (i == total) line += ".";
    if (line.size() > moved_line_length) {
      eht_add(errh, line, etype_continuation);
      line.clear();
      ++lines;
      if (lines == moved_max_lines && total - i > moved_max_lines) {
        eht_add(errh, "and " + to_string_integer_i8b(total - i) + " others", etype_continuation);
        return;
      }
    }
  }
  if (!line.empty()) eht_add(errh, line, etype_continuation);
}

}  // namespace

void sortped(Error_handler& errh, String_array& ids, Array2<std::int64_t>& pedigree, Array1<double>* values) {
  Frame frame(errh, "SORTPED");
  const i64 n = pedigree.rows();
  if (n == 0) return;
  std::vector<std::uint8_t> moved(static_cast<std::size_t>(n) + 1, 0);
  std::vector<i64> newpos(static_cast<std::size_t>(n) + 1, 0);
  bool any_moved = false;

  for (i64 pass = 1; pass <= max_sort_passes; ++pass) {
    std::fill(newpos.begin(), newpos.end(), 0);
    i64 next = 0;
    for (i64 k = 1; k <= n; ++k) {
      for (const i64 col : {i64{2}, i64{3}}) {
        const i64 p = pedigree(k, col);
        if (p > k && p <= n && newpos[static_cast<std::size_t>(p)] == 0) {
          newpos[static_cast<std::size_t>(p)] = ++next;
          moved[static_cast<std::size_t>(p)] = 1;
        }
      }
    }
    if (next == 0) {
      if (any_moved) report_moved(errh, ids, moved);
      return;
    }
    any_moved = true;
    for (i64 k = 1; k <= n; ++k)
      if (newpos[static_cast<std::size_t>(k)] == 0) newpos[static_cast<std::size_t>(k)] = ++next;
    l_reorder(ids, pedigree, values, moved, newpos);
  }

  eht_add(errh, Eht_add_args{.message = "Unable to sort pedigree so all parents are before their progeny.",
                             .etype = etype_error,
                             .terminate = true});
  for (i64 k = 1; k <= n; ++k) {
    if (std::max(pedigree(k, 2), pedigree(k, 3)) > k) {
      eht_add(errh, "Individual " + std::string(trim_name(ids.at(k))) + " comes before its parents.",
              etype_continuation);
      break;
    }
  }
}

}  // namespace tarvex
