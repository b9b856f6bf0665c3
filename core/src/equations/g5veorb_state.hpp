// Working state of one ordering call (internal to g5veorb*.cpp): the order
// table, the zones lo <= a <= top <= E0, the symmetric working pattern (one
// ascending column array per equation, its head first), the per-equation
// counts, scores, marks and group chains, and the scalars of the search.
// Invariants: row 1 of the order table is the inverse of row 2 (except inside
// the bulk re-sorts, which rebuild it); a row holds its live columns, the
// columns placed since the row was last merged into (still counted by the
// scores), and possibly columns placed before that, which every reader skips
// (see State::stale) and a merge may sweep out. A row's columns after its
// head are in no particular order once fill has been appended; readers that
// need them ascending sort them first (sorted_row).
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

#include "equations/g5veorb.hpp"
#include "equations/g5veorb_pages.hpp"
#include "equations/g5veorb_pool.hpp"

namespace tarvex::eorb {

using i64 = std::int64_t;
// A working row's hash set, held in the ordering's pool for a large model.
using Row_index = std::vector<std::uint32_t, Pool_allocator<std::uint32_t>>;

// Mass-elimination list bound and the skip count that ends a sweep.
inline constexpr i64 mass_list_max = 500;
// Models of at least this many equations keep their rows' hash sets in a
// pool (on large pages where the kernel gives them; a small model's sets
// come from the heap, which reuses what the rows free sooner).
inline constexpr i64 pooled_sets_from = i64{1} << 16;
// Rows longer than this carry a hash set of their columns.
inline constexpr std::size_t row_index_from = 32;
// Long rows are bits while the equations a list can name are at most this
// many (unless the caller says otherwise).
inline constexpr i64 bit_rows_up_to = 16384;

struct Struct_record {
  i64 before = 0;  // negative: the factor-analytic structure comes first
  i64 outer = 0;
  i64 inner = 0;
  i64 k = 0;
};

struct State {
  Error_handler* errh = nullptr;
  const Sparse_mtx_llist* store = nullptr;
  Array2<i64>* order = nullptr;
  i64 n = 0, neqd = 0, m = 0;
  i64 lo = 0, a = 0, top = 0, E0 = 0;

  // Working pattern. A merge into a row drops the columns placed before it,
  // so a row's content depends on when it was last merged into; the clock
  // stamps placements and merges so that a merge need not touch the whole
  // row (the columns it would drop are told apart by their stamps).
  // Fill is appended to a row, so merging a short list into a long row costs
  // the list, not the row. A long row carries a set of its columns for the
  // membership tests: with few equations a bit per equation (bit_rows),
  // else a hash set (open addressing, 0 empty) and, with a small dense
  // block, a bit per dense-block column; a short row is looked up through a
  // marker array. `sorted` says whether the columns after the head are still
  // ascending; `swept` is the row's length after its last sweep of stale
  // columns, so sweeps cost no more than the fill that made them due. A
  // row's parts sit together because a merge reads all of them (two cache
  // lines, fetched together).
  //
  // Paired rows: the merges keep the pattern symmetric between two
  // unplaced sparse equations whose rows take every list they are in, so a
  // merge into such a pair's rows asks only one of them whether the other
  // is there, and a missing pair goes into both rows at once. A row stops
  // being paired when it is passed over by a merge, leaves for the front
  // block or is freed; it is never paired when its head is a sparse column
  // (merges skip the columns up to the head) or its store row was absent.
  //
  // Cliques: after the paired merges of an elimination, every two of the
  // paired rows merged into hold each other, and they keep holding each
  // other while both are unplaced (an unplaced column leaves a row only when
  // its equation leaves for the front block or is freed, and then it is in
  // no list again). A row remembers the last such clique it joined (and so
  // holds its own column); two rows of the same clique need no look-up. The
  // lists are mostly cliques already, so most look-ups go.
  struct alignas(64) Row {
    std::vector<i64> cols;                  // element 0 the head, never dropped
    Row_index index;                        // hash set; empty: not indexed
    i64 merged_at = 0;                      // clock stamp, 0: never
    i64 swept = 0;
    std::uint64_t dense_inline[2] = {0, 0};
    i64 head = 0;                           // cols[0]
    i64 clique = 0;                         // last clique joined, 0: none
    bool sorted = true;
    bool paired = false;
  };
  // By equation, as are the per-equation arrays below.
  template <class T>
  using Per_equation = std::vector<T, Page_allocator<T>>;
  // The rows' hash sets of a large model; declared before the rows, so it
  // outlives them.
  Row_pool pool;
  Per_equation<Row> rows;
  // Per row (only when a row's set has bits: bit_rows, or a dense block of
  // more than two words): the dense-block bits beyond dense_inline, or
  // (bit_rows) a bit for every equation.
  std::vector<std::vector<std::uint64_t>> row_bits;
  Per_equation<i64> placed_at;    // clock stamps, 0: never
  i64 clock = 0;
  std::size_t dense_words = 0;    // 0: dense columns are hashed too
  // The hash sets hold equation numbers in 32 bits (half the memory a
  // look-up pulls in); with more equations than that no row is indexed and
  // every merge goes through the marker array.
  bool hashable = true;
  // With few equations a long row's set is a bit per equation (a merge then
  // costs a few words, or a bit test per listed column); the list being
  // merged is kept as bits too.
  bool bit_rows = false;
  std::size_t bit_words = 0;
  std::vector<std::uint64_t> list_bits;
  // A large model's rows turn to bits once the equations a list can still
  // name (the dense block and the zone lo..top; lo only rises and top only
  // falls) are few (rows_to_bits): the last eliminations before the front
  // block merge long lists into nearly dense rows, where a hash set pays a
  // missed cache line per column and a bit row a word per 64. The bits are
  // then numbered by rank among those equations (bit_of, eq_of_bit:
  // ascending, so a list's bits come in the list's order); before that, or
  // with bits from the start, an equation's bit is its number.
  bool remapped = false;
  static constexpr std::uint32_t no_bit = UINT32_MAX;
  std::vector<std::uint32_t> bit_of;  // by equation; no_bit: none
  std::vector<i64> eq_of_bit;
  std::size_t bitpos(i64 x) const {
    if (!remapped) return static_cast<std::size_t>(x);
    assert(bit_of[static_cast<std::size_t>(x)] != no_bit);
    return bit_of[static_cast<std::size_t>(x)];
  }
  // The dense-block columns of the list being merged, as bits.
  std::vector<std::uint64_t> list_dense;
  Per_equation<i64> marker;
  i64 marker_stamp = 0;
  std::vector<std::size_t> slots;  // a merge's hash slots
  std::vector<std::size_t> todo;   // a merge's list entries to look up
  // The first entry of the elimination's list above the dense block (the
  // list is ascending), found once for all its merges.
  std::size_t list_sparse_from = 0;
  // Per list entry of the elimination being merged: not merged into, merged
  // into, merged into and paired (only while merges are paired).
  enum : std::uint8_t { role_none = 0, role_merged = 1, role_paired = 2 };
  std::vector<std::uint8_t> roles;
  std::vector<i64> list_cliques;  // the cliques of the list's paired rows
  // With bit rows, per list entry, the weight a row gains when the entry
  // goes into it (1 and its group's members), read once per elimination
  // rather than once per row merged into; list_weighted: some entry weighs
  // more than 1 (always set with hash sets, which read the weights).
  std::vector<i64> list_weight;
  bool list_weighted = false;
  // Per list entry: the next entry from it on that is not paired, and the
  // end of its run of paired entries of one clique (see g5vell).
  std::vector<std::size_t> loose_from, clique_run_end;
  i64 cliques = 0;                // cliques made so far
  // Pattern elements in use and their high-water mark (plus 1), as a pool of
  // elements with a free list would have them: the groups phase reads hwm.
  // Kept exactly while exact_rows holds (every merge then drops its placed
  // columns at once); afterwards nothing reads them.
  i64 used = 0, hwm = 1;
  bool exact_rows = true;

  Array1<i64> cnt, score, mark, grplink, grpsize;
  Per_equation<i64> scratch;
  std::vector<i64> merged, pivot_list;
  std::vector<i64> mass;

  i64 T = 0, S = 10, K = 0, skipsum = 0, Mn = -1, L = 12, bar = 1, lowmark = 0;
  i64 restarts = 1, lim5000 = 0, groupcount = 0, struct_members = 0;
  bool groups_phase = false, sparse_known = false;
  std::vector<Struct_record> records;

  // nested term
  bool nest_flag = false;
  i64 nest_first = 0, nest_last = 0, nest_per_level = 0, nest_m1 = 0, nest_m2 = 0;
  bool nest_m2_lt_m1 = false;

  i64& pos(i64 e) { return (*order)(1, e); }
  i64& eq(i64 p) { return (*order)(2, p); }
  double rhs(i64 e) const { return store->X(e - neqd); }
  bool is_placed(i64 e) const { return placed_at[static_cast<std::size_t>(e)] > 0; }
  void set_placed(i64 e) {
    i64& t = placed_at[static_cast<std::size_t>(e)];
    if (t == 0) t = ++clock;
  }
  // Column x of row c (not its head) counts no more: placed before the
  // row's last merge, which dropped it.
  bool stale(i64 c, i64 x) const {
    const i64 t = placed_at[static_cast<std::size_t>(x)];
    return t > 0 && t < rows[static_cast<std::size_t>(c)].merged_at;
  }
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The sets' blocks go with the pool's chunks, not one by one.
  ~State() { pool.close(); }

  Row& rec(i64 e) { return rows[static_cast<std::size_t>(e)]; }
  std::vector<i64>& row(i64 e) { return rec(e).cols; }
  std::vector<std::uint64_t>& bits(i64 e) { return row_bits[bitpos(e)]; }
  std::uint64_t* dense_of(i64 c) { return dense_words <= 2 ? rec(c).dense_inline : bits(c).data(); }
  // Whether c's row carries its set (hash set or bits).
  bool indexed(i64 c) { return bit_rows ? !bits(c).empty() : !rec(c).index.empty(); }
  // The columns of e's row that count (head first, the rest in the row's
  // present order).
  template <class F>
  void for_row(i64 e, F&& f) {
    const Row& rr = rec(e);
    const std::vector<i64>& r = rr.cols;
    const i64 merged = rr.merged_at;
    if (merged == 0) {  // never merged into: nothing in it is stale
      for (std::size_t k = 0; k < r.size(); ++k) f(r[k]);
      return;
    }
    for (std::size_t k = 0; k < r.size(); ++k) {
      const i64 t = k == 0 ? 0 : placed_at[static_cast<std::size_t>(r[k])];
      if (t == 0 || t >= merged) f(r[k]);
    }
  }
  // The same in ascending order (the row is sorted in place when fill was
  // appended to it).
  template <class F>
  void for_row_sorted(i64 e, F&& f) {
    sort_row(e);
    for_row(e, f);
  }
  void sort_row(i64 e);
  // Row-set primitives behind the fill merge.
  bool row_has(i64 c, i64 x);
  void index_insert(i64 c, i64 x);
  void index_erase(i64 c, i64 x);
  void index_build(i64 c);
  void index_clear(i64 c);
  // For a dense-block column x of an indexed row: its bit (set when `set`);
  // false for any other column, which the hash set holds.
  bool dense_bit(i64 c, i64 x, bool set) {
    if (x > neqd || dense_words == 0) return false;
    std::uint64_t& w = dense_of(c)[static_cast<std::size_t>(x) / 64];
    const std::uint64_t b = std::uint64_t{1} << (x % 64);
    if (set) w |= b;
    return (w & b) != 0;
  }
  void sweep_stale(i64 c);
  void rows_to_bits();

  void swapij(i64 i, i64 j);
  void rebuild_row1(i64 from, i64 to);
  // Pattern primitives.
  void free_row(i64 e);
  bool remove_column(i64 c, i64 e);  // true when e was in c's row (not as its head)
  i64 icountrowa(i64 e);
  // Moves and eliminations.
  void kk2top(i64 e);
  void k2bot(i64 e);
  void member_to_front(i64 x);
  void drop(i64 position);
  void g5veab(i64 e, i64 w, i64 top_pos, i64 zone_end);
  // self: c's index in list (used only while merges are paired).
  void g5vell(const std::vector<i64>& list, i64 c, std::size_t self);
  void pair_insert(i64 x, i64 c);
  i64 nextbest(i64 s);
  void place_group_members(i64 e);
  void clear_group(i64 e);
  // Groups and nested terms.
  void struct_groups();
  void struct_marks();
  void setgrps();
  void zero_rhs_groups_first();
  void setnest(std::array<i64, 3> nested);
  bool in_nested(i64 e) const { return e >= nest_first && e <= nest_last; }
  i64 nest_level(i64 e) const;
  std::vector<i64> nest_level_equations(i64 level) const;  // last to first
  bool nested_left_in_zone();
};

}  // namespace tarvex::eorb
