// The absorption's driver: tolerances, the structure (the symbolic phase
// built when the caller's value is not valid, or refilled with this call's
// values when it is, and built again when the store has entries it lacks),
// the sparse elimination from the last position down
// with the zero-pivot rescue of the first iteration, pairs and single
// pivots, the dense elimination of xsmd with its near-singular notice, the
// move of rescued equations, and the solutions in assembly order. Unless
// single pivots are asked for, pairs, sparse supernodes (runs of nested
// columns) and dense supernodes (the large dense tail) take the place of
// single pivots where they apply; the values agree to rounding. Per-term sums
// of squares are the reductions of y'R^-1y by each non-singular pivot
// (single, pair or supernode alike). The sparse positions from the first
// long column on run in one thread team that takes a share of their large
// updates.
// Failures leave the terminate flag set.
#include "equations/g5vxxail.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "alloc_failure.hpp"
#include "equations/absorption_internal.hpp"
#include "equations/equation_export.hpp"
#include "file_units.hpp"
#include "equations/equation_store.hpp"
#include "equations/g5vkam2.hpp"
#include "numerics/dense_supernode.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using absorb::i64;

// Dense positions from which a run of them may be eliminated as one block.
constexpr i64 dense_run_start = 500;

// Pattern column length from which the sparse positions run in a team.
constexpr i64 team_column = 128;
// Slot updates (len^2 / 2 over the columns long enough to be shared) below
// which the sparse positions stay on one thread: about a tenth of a GFLOP,
// twice what a 10^5-animal pedigree has, where 8 threads ran no faster than
// one.
constexpr i64 team_least_work = i64{1} << 26;

// Words of the kept slots' records: at most two for each slot of the
// pattern, two thirds of the pattern's own storage (12 bytes a slot). A
// 10^5-animal pedigree needs 1.9 words a slot for all of its single pivots;
// a 10^6-animal one 6 (its long columns' targets are searched more), where
// two a slot (~90 MB) keep the fit below its memory mark, and the records
// go to the pivots first met, the short columns of the pedigree's leaves,
// whose targets lie spread over the pattern and gain the most. Never more
// than large_storage_bytes, and below the records' two marks.
constexpr i64 kept_slots_per_slot = 2;
constexpr i64 kept_slots_most =
    std::min(static_cast<i64>(large_storage_bytes / sizeof(std::uint32_t)), i64{0xFFFFFFF0});

// Tolerance option value that a rescued dense pivot sets.
constexpr i64 tolerance_option_rescued = -1;

float power10(i64 k) {
  float p = 1.0f;
  for (i64 i = 0; i < std::abs(k); ++i) p *= 10.0f;
  return k < 0 ? 1.0f / p : p;
}

bool check_args(Error_handler& errh, const G5vxxail_args& a) {
  const bool present = a.xsmd && a.store && a.factor && a.symbolic && a.eqorder && a.coltop &&
                       a.dpiv && a.AIOPT40 && a.nlagr && a.logdet && a.termss && a.termdf && a.nsing && a.sol &&
                       a.status;
  bool ok = present && a.NEQ >= 1 && a.NEQD >= 1 && a.NEQD <= a.NEQ;
  if (ok) {
    const Array1<i64>& starts = a.symbolic->colstart;
    ok = a.xsmd->size() >= a.NEQD * (a.NEQD + 1) / 2 && a.eqorder->columns() >= a.NEQ &&
         (!a.symbolic->valid || (starts.lbound() == 0 && starts.ubound() >= a.NEQ)) && a.coltop->size() >= a.NEQ &&
         a.dpiv->size() >= a.NEQ && a.sol->size() >= a.NEQ && a.termss->size() >= a.nterm &&
         a.termdf->size() >= a.nterm && a.store->LX >= a.NEQ - a.NEQD && (a.h1 < 1 || (a.stream && a.sol->size() >= 2 * a.NEQ));
  }
  if (!ok) eht_add(errh, Eht_add_args{.message = "absorption called with inconsistent arguments", .etype = etype_internal});
  return ok;
}

// Whether the pattern's rows are those that a refill lays out: a refill's,
// or a structure just built in which no column is cut (no equation without
// entries), whose rows the refills keep.
bool rows_as_refilled(const Sparse_mtx_llist& store, const Array2<i64>& eo, i64 neqd, i64 neq, bool refilled) {
  if (refilled) return true;
  for (i64 m = neqd + 1; m <= neq; ++m) {
    const i64 r = eo(2, m) - neqd;
    if (r < 1 || r > store.LX || store.IX(2, r) < 1) return false;
  }
  return true;
}

// The slots kept for the fit's updates, valid for this call's pattern
// (forgotten when it was built again or its cut columns differ), open for
// new records when its rows are those of the refills; none when the
// pattern is not kept.
Kept_update_slots* keep_update_slots(Absorption_symbolic& symbolic, const Sparse_mtx_llist& store,
                                     const Array2<i64>& eo, i64 neqd, i64 neq, bool refilled) {
  Kept_update_slots& ks = symbolic.work.kept_slots;
  if (!refilled || ks.cuts != symbolic.cut_slots || ks.single.ubound() != neq) ks.forget();
  if (!symbolic.valid) return nullptr;
  if (!ks.single.allocated()) {
    if (!rows_as_refilled(store, eo, neqd, neq, refilled)) return nullptr;
    if (!ks.single.try_allocate(0, neq, Kept_update_slots::none) ||
        !ks.run.try_allocate(0, neq, Kept_update_slots::none)) {
      // Nothing is kept: every update searches, as it may.
      ks.forget();
      return nullptr;
    }
    ks.cuts = symbolic.cut_slots;
    ks.limit = std::min(kept_slots_per_slot * symbolic.values.LX, kept_slots_most);
  }
  ks.open = ks.used < ks.limit;
  return &ks;
}

}  // namespace

double g5vxxail_tolerance(i64 aiopt40, i64 aiopt41, i64 iteration, i64 neq, bool finer) {
  double tol = static_cast<double>(power10(aiopt40)) * (finer ? 1e-9 : 1e-8);
  if (neq > 1000000) tol *= 5.0;
  if (iteration > 1) tol *= static_cast<double>(power10(aiopt41 - 1));
  return tol;
}

namespace {

// The absorption's state across its phases: the caller's arrays, the
// tolerances, the structure, the walk's elimination record and what the
// positions pass on to each other (the rescues, the marker of a position
// done by a pair or a run, the dense supernodes' bound, the ranks' hook).
struct Absorb {
  Error_handler& errh;
  const G5vxxail_args& a;
  const i64 neq, neqd;
  Array1<double>& x;
  Array2<i64>& eo;
  Array1<double>& dpiv;
  Array1<double>& sol;
  Absorption_symbolic& symbolic;
  Array1<i64>& coltop;
  Sparse_mtx_llist& fac;
  Sparse_mtx_llist& pattern;
  const Array1<i64>& colstart;
  bool factor_kept = false;
  double tol = 0.0;
  double zlev = 0.0;
  Equation_exports* exports = nullptr;
  bool refilled = false;
  Kept_update_slots* kept_slots = nullptr;
  absorb::Elim el;
  std::vector<std::pair<i64, i64>> rescues;
  i64 marker = 0;
  i64 dense_bound = 0;  // dense positions above it were eliminated by a dense supernode
  i64 hook_row = 0, hook_term = 0;
  bool hook_on = false;

  bool begin();
  bool structure();
  bool start_factor();
  void add_term(i64 c, double ss);
  void zero_position(i64 p);
  void fire_hook(i64 p);
  void sparse_position(i64 p, i64 e, i64 c, double s);
  void dense_position(i64 p, i64 e, i64 c, double s);
  void step(i64 p);
  bool eliminate();
  void move_rescued();
  bool solve();
  void finish_factor();
};

// Empties the factor, sets the tolerances and the dense pivots' criteria,
// and writes the coefficient matrix when it is asked for.
bool Absorb::begin() {
  // The factor's storage is kept when this call needs exactly its size
  // (every call after the first of a fit): every slot the elimination does
  // not write is cleared at the end, as a fresh allocation would hold it.
  factor_kept = fac.kind == sm_compressed_reverse && fac.X.allocated() && fac.IX.allocated() && fac.IX.rows() == 1;
  spmt_empty(fac, !factor_kept);
  fac.kind = sm_unknown;

  tol = g5vxxail_tolerance(*a.AIOPT40, a.AIOPT41, a.iteration, neq, a.finer_tolerance);
  zlev = a.finer_tolerance ? 1e-18 : 1e-17;
  for (i64 p = 2; p <= neqd; ++p) dpiv(p) = absorb::pivot_criterion(x(packed_lower(p, p)), tol);
  exports = a.iteration == 1 ? a.exports : nullptr;
  if (exports && exports->cmat) {
    if (*exports->cmat == 0) {
      Fu_inquiry inquiry;
      if (fu_inquire_file(export_fixed_file(exports->file_root, "cmat.rcv"), inquiry) == fu_ok && inquiry.exists)
        *exports->cmat = -1;
    }
    cwrite(errh, x, *a.store, neqd, neq, *exports->cmat, exports->file_root);
    if (errh.terminate) return false;
  }
  return true;
}

// The structure: this call's values in the kept symbolic phase, or a new
// one; the contiguous tails; the kept update slots; the permuted matrix and
// order written when they are asked for.
bool Absorb::structure() {
  bool prepass = *a.nlagr <= 0;
  if (symbolic.valid && a.store->LX > 0) {
    const absorb::Structure_io io{.store = a.store, .pattern = &pattern, .neqd = neqd, .neq = neq,
                                  .colstart = nullptr, .dpiv = &dpiv, .tol = tol, .eqorder = &eo,
                                  .threads = std::max<i64>(a.threads, 1)};
    refilled = absorb::value_scatter(errh, io, symbolic);
    if (errh.terminate) return false;
    // The store has grown beyond the kept structure: build it again for
    // the same order (no pre-pass, which would move equations).
    prepass = false;
  }
  if (!refilled) {
    absorption_symbolic(errh, symbolic, Absorption_symbolic_args{.store = a.store, .NEQD = neqd, .NEQ = neq,
                                                                 .tol = tol, .prepass = prepass,
                                                                 .threads = std::max<i64>(a.threads, 1), .eqorder = &eo,
                                                                 .dpiv = &dpiv, .pattern = &pattern});
    if (errh.terminate) return false;
  }
  if (!symbolic.tail_low.allocated() || symbolic.tail_low.ubound() < neq) {
    absorb::contiguous_tails(errh, absorb::Structure_io{.pattern = &pattern, .neqd = neqd, .neq = neq,
                                                        .colstart = &symbolic.colstart},
                             symbolic.tail_low);
    if (errh.terminate) return false;
  }
  absorb::tails_in_step(errh,
                        absorb::Structure_io{.pattern = &pattern, .neqd = neqd, .neq = neq,
                                             .colstart = &symbolic.colstart},
                        symbolic.tail_low, symbolic.tail_now);
  if (errh.terminate) return false;
  kept_slots = keep_update_slots(symbolic, *a.store, eo, neqd, neq, refilled);
  if (exports && exports->cpmat > 0) {
    cpwrite(errh, Cpwrite_args{.file_root = exports->file_root, .xsmd = &x, .store = a.store, .permuted = &pattern,
                               .NEQD = neqd, .NEQ = neq, .colstart = &colstart, .option = exports->cpmat});
    if (!errh.terminate && exports->camat > 0) ceowrite(errh, exports->file_root, eo, neq);
    if (errh.terminate) return false;
  }
  return true;
}

// Reserves the factor, zeroes the results, sets up the walk's elimination
// record and starts the ranks' hook when the NumDF table is being filled.
bool Absorb::start_factor() {
  const i64 factor_size = std::max(std::max<i64>(pattern.LX, a.size_hint), sm_min_reserve);
  if (factor_kept && fac.SIZE != factor_size) spmt_empty(fac);
  // One index row: a slot's row is all the factor's readers take from it.
  spmt_reserve(errh, fac, factor_size,
               Spmt_reserve_args{.add = false, .kind = sm_compressed_reverse, .exact = true, .index_rows = 1});
  if (errh.terminate) return false;
  fac.kind = sm_compressed_reverse;
  *a.logdet = 0.0;
  for (i64 t = 1; t <= a.nterm; ++t) {
    (*a.termss)(t) = 0.0;
    (*a.termdf)(t) = 0;
  }
  *a.status = 0;
  if (a.snode_positions) *a.snode_positions = 0;
  *a.nlagr = 0;
  *a.nsing = 0;
  for (i64 p = 1; p <= neqd; ++p) coltop(p) = 0;

  el = absorb::Elim{.errh = &errh, .xsmd = &x, .pattern = &pattern, .factor = &fac, .colstart = &colstart,
                    .tail_low = &symbolic.tail_now, .coltop = &coltop, .dpiv = &dpiv, .neqd = neqd, .neq = neq,
                    .threads = std::max<i64>(a.threads, 1), .zlev = zlev, .cursor = pattern.LX,
                    .run = &symbolic.work, .kept = kept_slots};
  dense_bound = neq;

  // Ranks of the fixed terms, recorded at each term boundary of the dense block.
  if (a.numdf && a.term_sizes && a.numdf->rows() >= 1 && a.numdf->columns() >= 1 &&
      (*a.numdf)(1, 1) == numdf_filling_marker && a.term_sizes->size() >= a.nterm) {
    g5vkam2_hook_start(errh, *a.numdf, *a.term_sizes, a.nterm, neq, neqd, hook_row, hook_term);
    if (errh.terminate) return false;
  }
  hook_on = hook_row >= 1;
  return true;
}

// A pivot's reduction of y'R^-1y, added to the sums of its term.
void Absorb::add_term(i64 c, double ss) {
  if (c == 0) return;
  const i64 t = std::abs(c);
  if (t > a.nterm) return;
  (*a.termdf)(t) += 1;
  (*a.termss)(t) += ss;
}

// A position left out (singular or empty): no pivot and no solution.
void Absorb::zero_position(i64 p) {
  dpiv(p) = 0.0;
  sol(p) = 0.0;
}

// The ranks' hook at its row of the dense block.
void Absorb::fire_hook(i64 p) {
  while (hook_row >= 1 && hook_row == p && !errh.terminate)
    g5vkam2(errh, G5vkam2_args{.xsmd = &x, .numdf = a.numdf, .NEQD = neqd, .row = &hook_row, .term = &hook_term,
                               .sizes = a.term_sizes, .criteria = &dpiv});
}

// A sparse position: its column gathered, the zero-pivot rescue of the
// first iteration, then a relaxed or nested run, a pair or a single pivot.
// s is the first slot of xsmd before the position.
void Absorb::sparse_position(i64 p, i64 e, i64 c, double s) {
  if (marker >= 1) {
    if (marker == p) marker = 0;
    return;
  }
  coltop(p) = el.cursor;
  double d = absorb::g5vxilbll(el, p);
  const i64 top = coltop(p);
  const i64 ncol = top - el.cursor;
  if (fac.IX(1, top) == 0) {
    eo(1, e) = 0;
    zero_position(p);
    return;
  }
  if (ncol <= 1 || c < 0) {
    *a.nsing += 1;
    zero_position(p);
    return;
  }
  if (pattern.IX(1, colstart(p - 1)) > 1) {
    zero_position(p);
    return;
  }
  const i64 diag = el.cursor + 1;
  // Only a pivot that fails its own criterion is a candidate for the
  // rescue: a small but well-determined one (a covariate of small
  // values) is eliminated as it stands.
  if (std::abs(d) < tol && !(std::abs(d) > dpiv(p))) {
    for (i64 k = diag + 1; k <= top; ++k) {
      const i64 i = fac.IX(1, k);
      if (i <= neqd) break;
      const double v = fac.X(k);
      const double aii = pattern.X(colstart(i) - 1);
      if (std::abs(v) > 100.0 * tol && std::abs(aii) >= tol) {
        if (a.iteration == 1) {
          d = 2.0 * v * v / std::abs(aii);
          fac.X(diag) = d;
          *a.nlagr += 1;
          rescues.emplace_back(p, i);
        }
        break;
      }
    }
  }
  if (!(std::abs(d) > dpiv(p))) {
    eo(1, e) = -std::abs(c);
    *a.nsing += 1;
    zero_position(p);
    return;
  }
  *a.logdet += std::log(std::abs(d));
  dpiv(p) = 1.0 / d;
  const i64 j = p - 1;
  const i64 ej = j >= 1 ? eo(2, j) : 0;
  bool pair = a.AIOPT61 != 1 && diag + 1 <= top && fac.IX(1, diag + 1) == j && j > neqd && ej >= 1 &&
              eo(1, ej) >= 0;
  if (pair) {
    const i64 jl = colstart(j) - 1;
    const double L = fac.X(diag + 1);
    pair = jl >= colstart(j - 1) && pattern.IX(1, jl) == j && dpiv(j) <= std::abs(pattern.X(jl) - L * L / d);
  }
  const bool snode = pair && c != 0 && j > neqd + absorb::sparse_run_margin &&
                     colstart(j) - 2 >= colstart(j - 1) && pattern.IX(1, colstart(j) - 2) == j - 1;
  // A long column starts a relaxed run when its neighbours' columns
  // fill the block: the dense tail, where the nesting is broken now and
  // then, needs one combined update of its long targets instead of one
  // per pivot. The column's length is asked first: the term of the
  // equation at j lies anywhere in the order table, and most columns
  // are short.
  const bool relaxed = ncol >= absorb::relaxed_run_column && a.AIOPT61 != 1 && c != 0 &&
                       j > neqd + absorb::sparse_run_margin && ej >= 1 && eo(1, ej) >= 0;
  i64 low = -1;
  i64 snode_missing = 0;
  if (relaxed) {
    low = absorb::g5vxilaaall2(el, p, eo, true, *a.logdet, snode_missing);
    if (errh.terminate) return;
  }
  if (low < 0 && snode) {
    low = absorb::g5vxilaaall2(el, p, eo, false, *a.logdet, snode_missing);
    if (errh.terminate) return;
  }
  if (low >= 0) {
    const double rp = fac.X(top);
    for (i64 k = 0; k < snode_missing; ++k)
      eht_add(errh, "IL insertion error XXAO 683 (" + to_string_integer_i8b(p) + ")", etype_warning);
    add_term(c, rp * rp / d);
    if (low > 0) {
      marker = low;
      if (a.snode_positions) *a.snode_positions += p - low + 1;
      for (i64 k = j; k >= low; --k) {
        const double rk = fac.IX(1, coltop(k)) == 1 ? fac.X(coltop(k)) : 0.0;
        add_term(eo(1, eo(2, k)), rk * rk * dpiv(k));
      }
    }
    return;
  }
  if (pair) {
    const double rp = fac.X(top);
    double rj = 0.0;
    const double dj = absorb::g5vxilall(el, p, d, rj);
    if (errh.terminate) return;
    marker = j;
    add_term(c, rp * rp / d);
    if (dj == 0.0) {
      dpiv(j) = 0.0;
      sol(j) = 0.0;
      *a.nsing += 1;
    } else {
      add_term(eo(1, ej), rj * rj / dj);
      *a.logdet += std::log(std::abs(dj));
      dpiv(j) = 1.0 / dj;
    }
    return;
  }
  const i64 missing = absorb::single_sparse_update(el, p, d, true, neq + 1);
  for (i64 k = 0; k < missing; ++k)
    eht_add(errh, "IL insertion error XXAO 683 (" + to_string_integer_i8b(p) + ")", etype_warning);
  add_term(c, s - x(1));
}

// A dense position: the near-singular notice (and the rescue that lowers
// the tolerance), then a dense supernode or a single pivot.
void Absorb::dense_position(i64 p, i64 e, i64 c, double s) {
  if (p > dense_bound) return;
  fire_hook(p);
  if (errh.terminate) return;
  if (c < 0) {
    *a.nsing += 1;
    zero_position(p);
    return;
  }
  const double d = x(packed_lower(p, p));
  const double q = dpiv(p);
  bool eliminate = std::abs(d) >= q;
  if (!eliminate && std::abs(d) >= 0.01 * q && p - 1 >= neqd / 2) {
    i64 found = 0;
    for (i64 k = p - 1; k >= neqd / 2 && k >= 2; --k) {
      const double xpk = x(packed_lower(p, k));
      if (std::abs(xpk) > dpiv(k) && std::abs(xpk) > 0.001 && x(packed_lower(k, k)) > tol) {
        found = k;
        break;
      }
    }
    if (found > 0) {
      eht_add(errh, "equation " + to_string_integer_i8b(p) + " appears singular", etype_notice);
      if (std::abs(d) > 0.1 * q && tol == 1e-8) {
        eht_add(errh, "assuming it is not singular, so setting the tolerance option to -1", etype_continuation);
        *a.AIOPT40 = tolerance_option_rescued;
        tol /= 10.0;
        eliminate = true;
      } else {
        eht_add(errh, "set the tolerance option to -2 if it should not be singular", etype_continuation);
      }
    }
  }
  if (!eliminate) {
    if (e >= 1 && e <= neq) eo(1, e) = -std::abs(c);
    *a.nsing += 1;
    zero_position(p);
    return;
  }
  *a.logdet += std::log(std::abs(d));
  dpiv(p) = 1.0 / d;
  // The ranks need the dense block at every term boundary, so the dense
  // runs stay off while the NumDF table is being filled.
  if (a.AIOPT61 != 1 && !hook_on && p >= dense_run_start) {
    const double next = x(packed_lower(p - 1, p - 1)) - x(packed_lower(p, p - 1)) * x(packed_lower(p, p - 1)) / d;
    if (std::abs(next) >= dpiv(p - 1)) {
      i64 nneg = 0;
      dsminodeabs(errh, Dsminodeabs_args{.p = p, .rp = 1.0 / d, .lowest = 2, .eqorder = &eo,
                                         .threads = el.threads, .a = &x, .dpiv = &dpiv, .logdet = a.logdet,
                                         .nneg = &nneg, .bound = &dense_bound});
      if (errh.terminate) return;
      if (a.snode_positions) *a.snode_positions += p - dense_bound;
      for (i64 k = p; k > dense_bound; --k) {
        const double dk = x(packed_lower(k, k));
        const double rk = x(packed_lower(k, 1));
        dpiv(k) = 1.0 / dk;
        const i64 ck = eo(1, eo(2, k));
        if (ck > 0) add_term(ck, rk * rk / dk);
      }
      return;
    }
  }
  absorb::single_dense_update(el, p, d, tol);
  add_term(c, s - x(1));
}

// One elimination position (its columns, pivots and updates). The sparse
// positions from the first long column on run inside one team: the walk
// stays on its thread 0 and hands the large updates out to the others
// (absorption_team.hpp), which sleep when there are none, so a step waits
// only for the items that others took, not for a team to gather at a
// barrier (a team per update waits for all of its threads). The
// positions before it (short columns, nothing worth sharing; most of them
// on a pedigree) run without a team, whose idle threads would only take
// processor time from the walk; the dense positions follow outside it,
// with teams of their own.
void Absorb::step(i64 p) {
  const i64 e = eo(2, p);
  const i64 c = (e >= 1 && e <= neq) ? eo(1, e) : 0;
  const double s = x(1);
  if (p > neqd) {
    sparse_position(p, e, c, s);
    return;
  }
  dense_position(p, e, c, s);
}

// The walk from the last position down: the sparse positions before the
// first long column alone, from it on in a team when there is enough work
// to share, then the dense positions and the ranks' hook at row 1.
bool Absorb::eliminate() {
  i64 team_from = neqd;
  for (i64 p = neq; p > neqd && el.threads > 1; --p) {
    if (colstart(p) - colstart(p - 1) >= team_column) {
      team_from = p;
      break;
    }
  }
  // The team only for enough work in the columns it would share: a few
  // hundred long columns (a pedigree's) give the other threads too little
  // to outweigh their wake-ups and the walk's waits for them, and the walk
  // then keeps to its own thread (a team of their own for its few larger
  // updates would cost more again).
  i64 team_work = 0;
  for (i64 p = team_from; p > neqd && team_work < team_least_work; --p) {
    const i64 len = colstart(p) - colstart(p - 1);
    if (len * len / 2 >= absorb::threaded_task_work) team_work += len * len / 2;
  }
  const i64 threads = el.threads;
  if (team_work < team_least_work) {
    team_from = neqd;
    el.threads = 1;
  }
  for (i64 p = neq; p > team_from && !errh.terminate; --p) step(p);
  if (team_from > neqd && !errh.terminate) {
    // An exception cannot leave a thread team: a failed allocation of the
    // walk's work is caught inside it and reported after it.
    bool out_of_memory = false;
    absorb::Absorption_team team;
    el.team = &team;
#pragma omp parallel num_threads(static_cast<int>(el.threads))
    {
      if (omp_get_thread_num() == 0) {
        out_of_memory = !alloc_succeeds([&] {
          for (i64 p = team_from; p > neqd && !errh.terminate; --p) step(p);
        });
        team.stop();
      } else {
        team.serve();
      }
    }
    el.team = nullptr;
    if (out_of_memory) {
      // A run left by the failure may have rows marked in the kept row map.
      std::vector<i64>().swap(symbolic.work.rowmap);
      symbolic.work.kept_slots.forget();
      eht_add_alloc_fail(errh, neq);
      return false;
    }
  }
  el.threads = threads;
  for (i64 p = std::min(neq, neqd); p >= 2 && !errh.terminate; --p) step(p);
  if (errh.terminate) return false;
  fire_hook(1);
  if (errh.terminate) return false;
  return true;
}

// Moves each rescued equation next to the one that rescued it; the
// structure belongs to the old order.
void Absorb::move_rescued() {
  for (std::size_t r = 0; r < rescues.size(); ++r) {
    const i64 pa = rescues[r].first, pb = rescues[r].second;
    const i64 eb = eo(2, pb);
    for (i64 q = pb; q < pa; ++q) eo(2, q) = eo(2, q + 1);
    eo(2, pa) = eb;
    for (std::size_t s2 = r + 1; s2 < rescues.size(); ++s2) {
      auto& pr = rescues[s2];
      if (pr.first > pb && pr.first < pa) pr.first -= 1;
      if (pr.second > pb && pr.second < pa) pr.second -= 1;
    }
  }
  // The structure belongs to the old order.
  symbolic.invalidate();
}

// The solutions by back substitution (and the sampled second set), in
// assembly order; the factor written when it is asked for.
bool Absorb::solve() {
  coltop(neqd) = el.cursor;
  if (exports && exports->camat > 0) {
    cawrite(errh, Cawrite_args{.file_root = exports->file_root, .xsmd = &x, .factor = &fac, .NEQD = neqd,
                               .NEQ = neq, .coltop = &coltop, .eqorder = &eo});
    if (errh.terminate) return false;
  }
  const bool sampling = a.h1 >= 1;
  for (i64 k = 2; k <= neq; ++k) {
    const double r = dpiv(k);
    if (r == 0.0) {
      if (k <= neqd)
        for (i64 j = 1; j <= k; ++j) x(packed_lower(k, j)) = 0.0;
      continue;
    }
    double b = 0.0, z = 0.0;
    if (k <= neqd) {
      b = x(packed_lower(k, 1));
      for (i64 j = 2; j <= k - 1; ++j) {
        b -= sol(j) * x(packed_lower(k, j));
        if (sampling) z -= sol(neq + j) * x(packed_lower(k, j));
      }
    } else {
      const i64 top = coltop(k);
      if (top == 0 || fac.IX(1, top) != 1) {
        sol(k) = 0.0;
        continue;
      }
      b = fac.X(top);
      for (i64 m = top - 1; m > coltop(k - 1) + 1; --m) {
        b -= fac.X(m) * sol(fac.IX(1, m));
        if (sampling) z -= fac.X(m) * sol(neq + fac.IX(1, m));
      }
    }
    sol(k) = r * b;
    if (sampling) {
      const i64 e = eo(2, k);
      if (e > a.h1 && e <= a.h2) sol(neq + k) = r * z + g5vnrv(a.sample_scale, *a.stream) * std::sqrt(r);
    }
  }
  g5vxxi(errh, sol, neq, eo);
  if (errh.terminate) return false;
  if (sampling) {
    Array1<double> second(1, neq);
    for (i64 k = 1; k <= neq; ++k) second(k) = sol(neq + k);
    g5vxxi(errh, second, neq, eo);
    if (errh.terminate) return false;
    for (i64 k = 1; k <= neq; ++k) sol(neq + k) = second(k);
  }
  return true;
}

// Clears the kept factor's slots the elimination did not write and sets
// its length.
void Absorb::finish_factor() {
  if (factor_kept) {
    for (i64 k = 1; k <= std::min(el.cursor, fac.SIZE); ++k) {
      fac.IX(1, k) = 0;
      fac.X(k) = 0.0;
    }
    for (i64 k = std::max<i64>(pattern.LX + 1, 1); k <= fac.SIZE; ++k) {
      fac.IX(1, k) = 0;
      fac.X(k) = 0.0;
    }
  }
  if (neqd >= neq) {
    coltop(neq) = 1;
    if (fac.LX == 0 && fac.SIZE >= 1) fac.IX(1, 1) = 1;
  }
  fac.LX = pattern.LX;
}

}  // namespace

void g5vxxail(Error_handler& errh, const G5vxxail_args& a) {
  Frame frame(errh, "G5VXXAIL");
  if (!check_args(errh, a)) return;
  Absorb ab{.errh = errh, .a = a, .neq = a.NEQ, .neqd = a.NEQD, .x = *a.xsmd, .eo = *a.eqorder, .dpiv = *a.dpiv,
            .sol = *a.sol, .symbolic = *a.symbolic, .coltop = *a.coltop, .fac = *a.factor,
            .pattern = a.symbolic->values, .colstart = a.symbolic->colstart};
  if (!ab.begin() || !ab.structure() || !ab.start_factor() || !ab.eliminate()) return;
  if (*a.nlagr > 0) {
    ab.move_rescued();
  } else if (!ab.solve()) {
    return;
  }
  ab.finish_factor();
}

}  // namespace tarvex
