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

#include <cstdint>
#include <vector>

#include "equations/kept_storage.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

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
  std::vector<std::int32_t> rows;        // row of each factor slot from coltop(NEQD)+1
  std::int64_t total = 0;                // the output's elements, LX
  // The factor slot of each output position 1..LX: as its offset from
  // coltop(NEQD)+1 where every offset fits 32 bits (offsets), else the
  // slot itself (slots); the other is empty.
  std::vector<std::uint32_t> offsets;
  std::vector<std::int64_t> slots;
  // The column of each output position 1..LX, kept only where the caller
  // may give the output's storage back between calls (release_limit):
  // otherwise the output's own indices stay, and storage found changed is
  // laid out anew.
  std::vector<std::int32_t> columns;
  std::vector<std::int64_t> last;        // 0..NEQ
  std::vector<unsigned char> singular;   // per call: position's equation found singular
  const std::int64_t* ix = nullptr;      // the output storage written
  const double* x = nullptr;
  bool valid = false;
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
