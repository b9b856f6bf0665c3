// The selected inverse of the mixed-model equations moved from the factor
// (elimination order) into its own sparse matrix in assembly order: row i of
// C-inverse (i > NEQD) at positions last(i-1)+1 .. last(i), its diagonal at
// the first of them and the columns falling as the position rises, so g5vxij
// reads a row with ascending columns from last(i) down. An element involving
// an equation found singular (negative ordering pair) is 0. The matrix is of
// compressed-reverse kind with LX = last(NEQ). Frame "G5VWVI".
//
// Where every element goes depends only on the factor's layout and the
// order, which stay from one iteration to the next while the structure is
// kept; given a map kept for the fit, a call that finds the layout the map
// was made for, and the output storage it wrote, copies the values alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "equations/kept_storage.hpp"
#include "equations/strided_runs.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// The elements of C-inverse among the equations of a dense tail by a rule
// rather than one by one. The last positions eliminated end in a dense
// block, each column of which holds its diagonal and then every earlier
// position of the block at the slots that follow (row r of column c at
// slot key(c) - r, key(c) being c's diagonal slot plus c); in assembly
// order the block's equations are spread among the others, so their rows
// there hold the block's other equations in falling order, mixed with
// columns of other equations. A stretch is a run of output positions whose
// columns are consecutive block equations, falling; its values come from
// the slots the rule gives, its columns from the block's list of
// equations. The map holds such a stretch only where every one of its
// positions was found to follow the rule when the map was made. The other
// positions, free, are the map's offsets and columns in turn: free
// position p is their value p - (positions held before p).
struct Cinv_tail_stretch {
  std::int64_t begin = 0;  // its first output position (from 0)
  std::int32_t row = 0;    // the block index of the output row's equation
  std::int32_t first = 0;  // the block index of its first column's equation; they fall by one
  std::int64_t count = 0;
  std::int64_t held_before = 0;  // positions the stretches before it hold
};

struct Cinv_tail_rule {
  std::vector<std::int32_t> equation;  // by block index: the equation, rising
  std::vector<std::int32_t> position;  // by block index: the equation's position
  std::vector<std::int64_t> key;       // by block index: its column's diagonal slot plus its position
  std::vector<Cinv_tail_stretch> stretches;  // by begin, apart

  bool empty() const { return stretches.empty(); }
  std::int64_t held() const { return stretches.empty() ? 0 : stretches.back().held_before + stretches.back().count; }
  std::size_t bytes() const {
    return equation.size() * sizeof(std::int32_t) + position.size() * sizeof(std::int32_t) +
           key.size() * sizeof(std::int64_t) + stretches.size() * sizeof(Cinv_tail_stretch);
  }
  void clear() { *this = Cinv_tail_rule{}; }
  // The factor slot of the element of block equations r and j: in the
  // column of the later position, at the row of the earlier one.
  std::int64_t slot(std::int64_t r, std::int64_t j) const {
    const std::int64_t pr = position[static_cast<std::size_t>(r)], pj = position[static_cast<std::size_t>(j)];
    return pj > pr ? key[static_cast<std::size_t>(j)] - pr : key[static_cast<std::size_t>(r)] - pj;
  }
  // Calls use(p, r, j) for the output positions p in lo .. hi - 1 that a
  // stretch holds, in turn: r the block index of p's row, j of its column.
  template <class Use>
  void each_element(std::int64_t lo, std::int64_t hi, const Use& use) const {
    for (std::size_t k = first_ending_after(lo); k < stretches.size() && stretches[k].begin < hi; ++k) {
      const Cinv_tail_stretch& st = stretches[k];
      const std::int64_t from = std::max(lo, st.begin), to = std::min(hi, st.begin + st.count);
      for (std::int64_t p = from; p < to; ++p) use(p, st.row, st.first - (p - st.begin));
    }
  }
  // Calls free(b, e, shift) for the stretches b .. e - 1 of free positions
  // within lo .. hi - 1, in turn: position p's value is the free values'
  // p - shift.
  template <class Free>
  void each_free(std::int64_t lo, std::int64_t hi, const Free& free) const {
    std::int64_t p = lo;
    for (std::size_t k = first_ending_after(lo); p < hi; ++k) {
      if (k == stretches.size()) {
        free(p, hi, held());
        return;
      }
      const Cinv_tail_stretch& st = stretches[k];
      if (p < st.begin) free(p, std::min(hi, st.begin), st.held_before);
      p = std::max(p, st.begin + st.count);
    }
  }

 private:
  std::size_t first_ending_after(std::int64_t lo) const {
    std::size_t a = 0, b = stretches.size();
    while (a < b) {
      const std::size_t mid = a + (b - a) / 2;
      if (stretches[mid].begin + stretches[mid].count <= lo) a = mid + 1;
      else b = mid;
    }
    return a;
  }
};

// The copy-out kept between calls. Made for NEQD, NEQ, the column tops
// NEQD..NEQ, the equation at every position and the row of every factor slot
// coltop(NEQD)+1 .. coltop(NEQ) as they were then. Where the output is
// large enough for the caller to give its storage back between calls (a
// large fit does not hold it through the absorption and the selected
// inverse), it also holds the column of every output position, so that the
// output is laid out again without the count and the sort; and it names
// the storage it wrote the output's indices into (whose indices no one else
// writes), where only values need copying while both are unchanged.
struct G5vwvi_map {
  std::int64_t neqd = 0, neq = -1;
  std::int64_t size = 0;                 // the output's capacity
  std::vector<std::int64_t> coltop;      // NEQD..NEQ
  std::vector<std::int64_t> order;       // equation at position 1..NEQ
  Strided_runs<std::int32_t> rows;       // row of each factor slot from coltop(NEQD)+1
  std::int64_t total = 0;                // the output's elements, LX
  // The factor slot of each output position 1..LX: as its offset from
  // coltop(NEQD)+1 where every offset fits 32 bits (offsets), else the
  // slot itself (slots); the other is empty.
  Strided_runs<std::uint32_t> offsets;
  std::vector<std::int64_t> slots;
  // The column of each output position 1..LX, kept only where the caller
  // may give the output's storage back between calls (release_limit):
  // otherwise the output's own indices stay, and storage found changed is
  // laid out anew.
  Strided_runs<std::int32_t> columns;
  // The dense tail's stretches: the positions they hold are not among
  // the offsets and the columns (see Cinv_tail_rule).
  Cinv_tail_rule tail;
  bool columns_kept = false;
  std::vector<std::int64_t> last;        // 0..NEQ
  std::vector<unsigned char> singular;   // per call: position's equation found singular
  const Spmt_index* ix = nullptr;        // the output storage written
  const double* x = nullptr;
  bool valid = false;

  std::size_t map_bytes() const {
    return rows.bytes() + offsets.bytes() + columns.bytes() + tail.bytes() + slots.size() * sizeof(std::int64_t);
  }
};

struct G5vwvi_args {
  // in
  const Sparse_mtx_llist* factor = nullptr;      // C-inverse on the factor's pattern (positions)
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 0;
  const Array2<std::int64_t>* eqorder = nullptr;  // (1, e) term of equation e (< 0 singular); (2, p) equation at p
  const Array1<std::int64_t>* coltop = nullptr;   // factor column tops, 1..NEQ (coltop(NEQD) the last free slot)
  std::int64_t capacity = 0;                      // room asked for beyond the elements
  std::int64_t threads = 1;
  // Bytes of output storage above which the caller gives it back between
  // calls (kept_storage.hpp); the map keeps the output's columns only then.
  double release_limit = large_storage_bytes;
  // The caller found the map made for the factor's pattern (g5vwvi_same_pattern)
  // and the pattern has not changed since: the slots are not read again.
  bool pattern_known = false;
  // in/out
  G5vwvi_map* map = nullptr;                      // kept for the fit; none: made for this call
  // out
  Sparse_mtx_llist* cinv = nullptr;
  Array1<std::int64_t>* last = nullptr;           // 0..NEQ; entries 0..NEQD are 0
};

void g5vwvi(Error_handler& errh, const G5vwvi_args& args);

// Whether a valid map was made for this factor's layout: NEQD, NEQ, the
// column tops NEQD..NEQ and the row of every slot of the sparse columns
// (the slots shared over `threads` when there are many).
bool g5vwvi_same_pattern(const G5vwvi_map& map, const Sparse_mtx_llist& factor, const Array1<std::int64_t>& coltop,
                         std::int64_t neqd, std::int64_t neq, std::int64_t threads = 1);

// On entry S(f+1..l) hold the entry counts of rows f+1..l; on exit S(f..l)
// hold their last positions, S(l) = the matrix's used count. Nothing is done
// when f = l. A matrix of another kind than compressed reverse is refused
// ("SMTX_A is of an unexpected type", 999). Frame "RECALCULATE_LAKEYM".
void recalculate_lakeym(Error_handler& errh, std::int64_t f, std::int64_t l, Array1<std::int64_t>& S,
                        const Sparse_mtx_llist& matrix);

}  // namespace tarvex
