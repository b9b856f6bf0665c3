// Sorting a coded pedigree so that parents precede their progeny, and the
// rearrangement of the directory by new positions.
//
// The order is that of repeated passes: each pass scans the rows in their
// current order and gives every parent that comes after one of its progeny
// a new position at the front (in the order they are met), the rest
// following in their current order, until no pass moves a parent. After the
// first pass only the rows just moved to the front can have a parent behind
// them, so each later pass scans only those rows, and the directory is
// rearranged once at the end. Passes that have
// not settled after 1000 rounds (a deep pedigree listed progeny first) give
// way to the depth-first order: rows in their given order, each preceded by
// its ancestors not yet placed, male line first. A pedigree whose parents
// form a loop cannot be sorted: that is found before any pass, by the same
// depth-first walk, and reported with the identities on the loop.
//
// The pedigree is (n, 3): column 1 the row's own code, 2 and 3 its parents'
// codes, 0 unknown. Work: a few arrays of n + 1 integers.
#include <algorithm>
#include <string>
#include <vector>

#include "ainverse.hpp"
#include "pedigree_names.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;
using Codes = std::vector<i64>;

constexpr i64 max_sort_passes = 1000;
// Listings of names are cut into lines longer than this, at most five lines.
constexpr std::size_t listing_line_length = 79;
constexpr i64 listing_max_lines = 5;

std::size_t at(i64 k) { return static_cast<std::size_t>(k); }

// A parent code of row k that is a row of the pedigree, or 0.
i64 parent(const Array2<i64>& ped, i64 k, i64 col) {
  const i64 p = ped(k, col);
  return p > 0 && p <= ped.rows() ? p : 0;
}

// The names of `codes` as continuation lines: separated by one blank, a
// line emitted once longer than 79 characters, "." after the last name; after
// five lines with more than five names to come, "and <k> others".
void list_names(Error_handler& errh, const String_array& ids, const Codes& codes) {
  const i64 total = static_cast<i64>(codes.size());
  std::string line;
  i64 lines = 0;
  for (i64 i = 1; i <= total; ++i) {
    if (!line.empty()) line += " ";
    line += std::string(trim_name(ids.at(codes[at(i - 1)])));
    if (i == total) line += ".";
    if (line.size() > listing_line_length) {
      eht_add(errh, line, etype_continuation);
      line.clear();
      ++lines;
      if (lines == listing_max_lines && total - i > listing_max_lines) {
        eht_add(errh, "and " + to_string_integer_i8b(total - i) + " others", etype_continuation);
        return;
      }
    }
  }
  if (!line.empty()) eht_add(errh, line, etype_continuation);
}

// Depth-first order: rows 1..n in order, each after its ancestors not yet
// placed (male parent first). `pulled` marks the identities placed ahead of
// their own row. On a loop of parents, `loop` receives the identities on it,
// each a parent of the one before, starting at the smallest code, and the
// order is left incomplete.
void l_depth_first(const Array2<i64>& ped, Codes& order, std::vector<std::uint8_t>& pulled, Codes& loop) {
  const i64 n = ped.rows();
  enum : std::uint8_t { unseen, open, placed };
  std::vector<std::uint8_t> state(at(n) + 1, unseen);
  // The walk's stack: an identity and how many of its parents were visited.
  std::vector<std::pair<i64, int>> stack;
  order.clear();
  order.reserve(at(n));
  for (i64 root = 1; root <= n; ++root) {
    if (state[at(root)] != unseen) continue;
    stack.push_back({root, 0});
    state[at(root)] = open;
    while (!stack.empty()) {
      auto& [x, visited] = stack.back();
      if (visited < 2) {
        const i64 p = parent(ped, x, 2 + visited);
        ++visited;
        if (p == 0 || state[at(p)] == placed) continue;
        if (state[at(p)] == open) {
          std::size_t from = stack.size() - 1;
          while (stack[from].first != p) --from;
          for (std::size_t s = from; s < stack.size(); ++s) loop.push_back(stack[s].first);
          std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());
          return;
        }
        state[at(p)] = open;
        pulled[at(p)] = 1;
        stack.push_back({p, 0});
        continue;
      }
      state[at(x)] = placed;
      order.push_back(x);
      stack.pop_back();
    }
  }
}

// The repeated passes; true when they settled within the pass limit,
// `order` then holding the codes in their new order and `moved` marking
// every identity a pass moved. A pass puts the parents it meets in front of
// everything, so the final order is: the parents met in the last pass, in
// the order met; then those whose last move was in the pass before, in the
// order met there; and so on; then the identities never moved, in their
// given order. Each identity keeps only its last pass and place.
bool l_passes(const Array2<i64>& ped, Codes& order, std::vector<std::uint8_t>& moved) {
  const i64 n = ped.rows();
  Codes last_pass(at(n) + 1, 0);   // the last pass that moved the identity, 0 never
  Codes place(at(n) + 1, 0);       // its place among the parents that pass met
  Codes block_pos(at(n) + 1, 0);   // position among the rows scanned; 0 for the rows after them
  // The rows to scan: all of them in the first pass, then those the pass
  // before moved to the front, in their order there.
  Codes block(at(n));
  for (i64 k = 1; k <= n; ++k) block[at(k - 1)] = k;
  Codes found;
  for (i64 pass = 1; pass <= max_sort_passes; ++pass) {
    const i64 m = static_cast<i64>(block.size());
    for (i64 k = 1; k <= m; ++k) block_pos[at(block[at(k - 1)])] = k;
    found.clear();
    for (i64 k = 1; k <= m; ++k) {
      for (const i64 col : {i64{2}, i64{3}}) {
        const i64 p = parent(ped, block[at(k - 1)], col);
        if (p == 0 || (block_pos[at(p)] != 0 && block_pos[at(p)] <= k) || last_pass[at(p)] == pass) continue;
        last_pass[at(p)] = pass;
        place[at(p)] = static_cast<i64>(found.size());
        moved[at(p)] = 1;
        found.push_back(p);
      }
    }
    for (const i64 x : block) block_pos[at(x)] = 0;
    if (found.empty()) {
      Codes front;
      for (i64 x = 1; x <= n; ++x)
        if (last_pass[at(x)] != 0) front.push_back(x);
      std::sort(front.begin(), front.end(), [&](i64 x, i64 y) {
        return last_pass[at(x)] != last_pass[at(y)] ? last_pass[at(x)] > last_pass[at(y)] : place[at(x)] < place[at(y)];
      });
      order = std::move(front);
      order.reserve(at(n));
      for (i64 x = 1; x <= n; ++x)
        if (last_pass[at(x)] == 0) order.push_back(x);
      return true;
    }
    block.swap(found);
  }
  return false;
}

}  // namespace

void reorder_by_new_positions(String_array& ids, Array2<std::int64_t>& pedigree, Array1<double>* values,
                              const std::vector<std::int64_t>& newpos) {
  const i64 n = pedigree.rows();
  auto np = [&](i64 k) { return k > 0 && k <= n ? newpos[at(k)] : 0; };
  Array1<String_array_element> names(1, n);
  Array2<i64> rows(1, n, 1, 3, 0);
  for (i64 k = 1; k <= n; ++k) {
    const i64 p = np(k);
    names(p) = std::move(ids.elements(k));
    rows(p, 1) = p;
    rows(p, 2) = np(pedigree(k, 2));
    rows(p, 3) = np(pedigree(k, 3));
  }
  if (values != nullptr && values->allocated()) {
    Array1<double> v(1, n);
    for (i64 k = 1; k <= n; ++k) v(np(k)) = (*values)(k);
    *values = std::move(v);
  }
  ids.elements = std::move(names);
  pedigree = std::move(rows);
}

void sortped(Error_handler& errh, String_array& ids, Array2<std::int64_t>& pedigree, Array1<double>* values) {
  Frame frame(errh, "SORTPED");
  const i64 n = pedigree.rows();
  if (n == 0) return;

  Codes order;
  Codes loop;
  std::vector<std::uint8_t> moved(at(n) + 1, 0);
  l_depth_first(pedigree, order, moved, loop);
  if (!loop.empty()) {
    eht_add(errh, Eht_add_args{.message = "Unable to sort pedigree so all parents are before their progeny.",
                               .etype = etype_error,
                               .terminate = true});
    eht_add(errh, "Individual " + std::string(trim_name(ids.at(loop.front()))) + " comes before its parents.",
            etype_continuation);
    eht_add(errh, "Its parents loop back to it through (each a parent of the one before):", etype_continuation);
    loop.push_back(loop.front());
    list_names(errh, ids, loop);
    return;
  }
  const bool any_pulled = std::find(moved.begin(), moved.end(), 1) != moved.end();
  if (!any_pulled) return;  // every parent already precedes its progeny

  std::fill(moved.begin(), moved.end(), 0);
  Codes passes_order;
  if (l_passes(pedigree, passes_order, moved)) {
    order = std::move(passes_order);
  } else {
    // The depth-first order stands; its moved identities are those it pulled.
    std::fill(moved.begin(), moved.end(), 0);
    l_depth_first(pedigree, order, moved, loop);
  }

  Codes newpos(at(n) + 1, 0);
  for (i64 k = 1; k <= n; ++k) newpos[at(order[at(k - 1)])] = k;
  Codes moved_codes;
  for (i64 k = 1; k <= n; ++k)
    if (moved[at(order[at(k - 1)])] != 0) moved_codes.push_back(k);
  reorder_by_new_positions(ids, pedigree, values, newpos);
  eht_add(errh, "Some parents had to be moved to come before their progeny:", etype_warning);
  list_names(errh, ids, moved_codes);
}

}  // namespace tarvex
