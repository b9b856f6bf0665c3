// Internal steps of the absorption shared by g5vxxail's files: the symbolic
// structure (zero-diagonal pre-pass, main and small routes, value scatter
// into a kept structure) and the elimination kernels (single sparse and
// dense pivots, pair elimination). The pattern is a plain array of
// (row, value) entries: column p at colstart(p-1) .. colstart(p)-1, rows
// ascending, response row first and diagonal last. The builders write
// colstart; the scatter and the kernels only read it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "equations/absorption_symbolic.hpp"
#include "equations/absorption_team.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex::absorb {

using i64 = std::int64_t;

// Slot updates of one elimination step (a pivot's or a supernode's trailing
// update) from which its targets are shared out over threads.
inline constexpr i64 threaded_update_work = i64{1} << 17;
// The same inside the absorption's team, whose threads are awake or quickly
// woken and take a share of the items: the dense tail's long single pivots
// (some hundreds of entries) are worth sharing there.
inline constexpr i64 threaded_task_work = i64{1} << 14;

// Largest |value| that the pre-pass treats as no coupling.
inline constexpr double prepass_coupling = 1e-8;

// The singularity criterion of a pivot whose equation has the assembled
// diagonal `diagonal`: the pivot must exceed tol times that diagonal. The
// test is relative, so it does not depend on the unit of a covariate (a
// column of small values, with a small diagonal, is kept when it is not
// aliased); only an equation without a diagonal is judged against tol
// itself.
inline double pivot_criterion(double diagonal, double tol) {
  return diagonal != 0.0 ? std::abs(diagonal) * tol : tol;
}

struct Structure_io {
  const Sparse_mtx_llist* store = nullptr;
  Sparse_mtx_llist* pattern = nullptr;
  i64 neqd = 1;
  i64 neq = 0;
  Array1<i64>* colstart = nullptr;
  Array1<double>* dpiv = nullptr;
  double tol = 0.0;
  Array2<i64>* eqorder = nullptr;
  // The team the refill of a kept structure may share its passes with.
  i64 threads = 1;
};

void zero_diagonal_prepass(Error_handler& errh, const Structure_io& io);
void symabsf(Error_handler& errh, const Structure_io& io);
// The route for at most two equations: columns counted and filled directly
// (the caller builds them again at every call).
void startkeya(Error_handler& errh, const Structure_io& io);
// The lowest row of every column's contiguous tail (see
// Absorption_symbolic::tail_low), from the pattern just built.
void contiguous_tails(Error_handler& errh, const Structure_io& io, Array1<i64>& tail_low);
// This call's tails (into `now`, 0..NEQ): the kept tail_low checked
// against the column starts in io.colstart, which the caller may have set
// from a copy of its own. A column whose tail does not end at its diagonal
// slot, or whose lowest tail slot lies outside the column or holds another
// row, has no tail (its rows are then found by the walk); so has a column
// cut to its diagonal (its first slot holds its own row ahead of the
// others). Once checked, the rows of a column ascend strictly, so the two
// end slots of a tail prove every slot between them, and pattern_slot reads
// a tail row's slot from its offset without loading the row.
void tails_in_step(Error_handler& errh, const Structure_io& io, const Array1<i64>& kept, Array1<i64>& now);
// Slot of row r in pattern column i (ix the raw rows, slot q's row at
// ix[q-1]; last the column's last slot; lo its tail_low, checked by
// tails_in_step), or 0 when the column has no such row. Rows in the tail by
// their offset from the diagonal; rows below it by a search forward from
// where the previous, lower row of the same caller was found (start q at
// the column's first slot): steps that double from q, then halving, so a
// short pivot column that updates a long target pays for the rows it
// seeks, not for every row of the target that it passes.
inline i64 pattern_slot(const Spmt_index* ix, i64 last, i64 lo, i64 i, i64 r, i64& q) {
  if (r >= lo && r <= i) return last - (i - r);
  // Invariant: the rows before slot q are below r.
  i64 step = 1;
  i64 hi = q;
  while (hi <= last && ix[hi - 1] < r) {
    q = hi + 1;
    hi += step;
    step *= 2;
  }
  // The first row >= r is at a slot in q .. min(hi, last + 1).
  hi = std::min(hi, last + 1);
  while (q < hi) {
    const i64 mid = q + (hi - q) / 2;
    if (ix[mid - 1] < r) {
      q = mid + 1;
    } else {
      hi = mid;
    }
  }
  return q <= last && ix[q - 1] == r ? q : 0;
}

// Scatters the store's values into the kept structure (its column starts
// and slot rows; io.colstart is not read). Returns false, with the pattern
// partly filled, when a non-zero value has no slot in it: the caller then
// builds the structure afresh (a value is never dropped).
bool value_scatter(Error_handler& errh, const Structure_io& io, Absorption_symbolic& kept);

// Work of the sparse supernode, kept from one run to the next and from one
// absorption to the next (with the structure).
using Run_work = Absorption_run_work;

// Factor write cursor state and the arrays the kernels touch.
struct Elim {
  Error_handler* errh = nullptr;
  Array1<double>* xsmd = nullptr;
  Sparse_mtx_llist* pattern = nullptr;
  Sparse_mtx_llist* factor = nullptr;
  const Array1<i64>* colstart = nullptr;
  const Array1<i64>* tail_low = nullptr;  // this call's contiguous tails (tails_in_step)
  Array1<i64>* coltop = nullptr;
  Array1<double>* dpiv = nullptr;
  i64 neqd = 1;
  i64 neq = 0;
  i64 threads = 1;
  double zlev = 0.0;
  i64 cursor = 0;  // next factor slot to write (moves down)
  Run_work* run = nullptr;  // the kept work (its row map -1 for every row between calls)
  Absorption_team* team = nullptr;  // the walk's team while it runs (none outside it)
  Kept_update_slots* kept = nullptr;  // the slots kept for the fit (none: every update searches)
};

// Words of a new record of the kept slots, n of them, its first word's
// index in `at`; nullptr when none may be added now or it does not fit
// (the caller then searches). Called by the walk, outside shared loops.
std::uint32_t* new_kept_record(const Elim& el, i64 n, std::uint32_t& at);
// The record at word `at` of the kept slots, or nullptr for none.
inline const std::uint32_t* kept_record(const Elim& el, std::uint32_t at) {
  return at < Kept_update_slots::no_room ? el.kept->words.data() + at : nullptr;
}

// Runs f(t) for t = 0 .. n-1: in order on this thread unless `shared` (and
// there are threads and items to share); by the absorption's team while its
// walk runs; otherwise in a team of its own of at most `most` threads. Every
// item is done whole by the thread that takes it, so the values do not
// depend on how the items are shared out.
template <class F>
void share_items(const Elim& el, i64 n, bool shared, i64 most, F&& f) {
  if (!shared || el.threads < 2 || most < 2 || n < 2) {
    for (i64 t = 0; t < n; ++t) f(t);
  } else if (el.team) {
    el.team->run(n, f);
  } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(std::min({el.threads, most, n})))
    for (i64 t = 0; t < n; ++t) f(t);
  }
}

// The tail of target column i for pattern_slot (checked for this call).
inline i64 target_tail_low(const Elim& el, i64 i) { return (*el.tail_low)(i); }

// Copies pattern column p into the factor at the cursor; returns its diagonal.
double g5vxilbll(Elim& el, i64 p);
// Applies the single pivot d of factor column p (entries coltop(p) down to
// its diagonal at coltop(p)-len+1) to the pattern and xsmd; returns the
// number of missing targets.
i64 single_sparse_update(Elim& el, i64 p, double d, bool zlev_test, i64 below_row);
// Dense single pivot p of xsmd with pivot d and row threshold tol.
void single_dense_update(Elim& el, i64 p, double d, double tol);
// Pair: p just pivoted with dp, j = p-1. Returns d_j or 0 when j is
// singular. r_p, r_j the response-row values used for y'Py.
double g5vxilall(Elim& el, i64 p, double dp, double& rj_out);

// Columns of a sparse supernode run, p's included; a run is cut shorter
// (to no fewer than sparse_run_least columns) where its block of |R| rows
// would exceed sparse_run_block values.
inline constexpr i64 sparse_run_max = 512;
inline constexpr i64 sparse_run_least = 96;
inline constexpr i64 sparse_run_block = i64{1} << 22;
// Sparse positions above NEQD that a run's first candidate must pass.
inline constexpr i64 sparse_run_margin = 100;
// Pattern column length of a pivot from which its neighbours are taken
// into a relaxed run.
inline constexpr i64 relaxed_run_column = 256;
// Sparse supernode after the single pivot p (its column in the factor,
// dpiv(p) set): eliminates p-1, p-2, ... as one block, writes their columns
// into the factor, sets their dpiv, adds their log|pivot| to logdet and
// applies the run's update, p's included, to the rows left. Returns the
// lowest position eliminated below p, 0 when none was (p's update is
// applied either way), or -1 when p has a row outside the block and nothing
// was done; missing counts update targets with no slot.
// The run's positions are those nested below p (rows p-1, p-2, ...
// directly below p's diagonal), or, when relaxed, the positions next to p
// while the block of all their rows stays mostly filled; a relaxed run
// that would hold p alone returns -1.
i64 g5vxilaaall2(Elim& el, i64 p, const Array2<i64>& eqorder, bool relaxed, double& logdet, i64& missing);

}  // namespace tarvex::absorb
