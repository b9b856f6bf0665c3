// Builds the symbolic phase of the absorption (absorption_symbolic.hpp):
// sizes the column starts when they cannot hold 0..NEQ, runs the
// zero-diagonal pre-pass when asked, then the structure by the main route
// (three or more equations) or the small one, and keeps the row of every
// slot so that a later call can refill the structure without building it.
// Before the main route lays its pattern out, a heap holding much free
// memory gives it back to the system. Runs inside the absorption's frame;
// work: the pattern's columns while they are merged.
#include "equations/absorption_symbolic.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "alloc_guard.hpp"
#include "equations/absorption_internal.hpp"
#include "equations/kept_storage.hpp"

namespace tarvex {

void Absorption_symbolic::release_large_values(double limit) {
  if (!release_if_larger(values, limit)) return;
  rows_in_place = false;
  cut_slots.clear();
}

void Absorption_symbolic::release_large_run_blocks(double limit) {
  Absorption_run_work& w = work;
  double bytes = static_cast<double>(w.block.size() + w.pivots.size() + w.scaled.size() + w.panel.size());
  for (const Array1<double>& t : w.team) bytes += static_cast<double>(t.size());
  if (bytes * sizeof(double) <= limit) return;
  w.block.deallocate();
  w.pivots.deallocate();
  w.scaled.deallocate();
  w.panel.deallocate();
  std::vector<Array1<double>>().swap(w.team);
  // Blocks of this size come from the heap once it has grown, and would
  // stay resident there.
  give_back_free_heap();
}

void absorption_symbolic(Error_handler& errh, Absorption_symbolic& symbolic, const Absorption_symbolic_args& a) {
  using absorb::i64;
  symbolic.invalidate();
  symbolic.rows_in_place = false;
  symbolic.cut_slots.clear();
  Array1<i64>& cs = symbolic.colstart;
  if (!cs.allocated() || cs.lbound() != 0 || cs.ubound() < a.NEQ) {
    if (!cs.try_allocate(0, a.NEQ, 0)) {
      eht_add_alloc_fail(errh, a.NEQ + 1);
      return;
    }
  }
  const absorb::Structure_io io{.store = a.store, .pattern = a.pattern, .neqd = a.NEQD, .neq = a.NEQ,
                                .colstart = &cs, .dpiv = a.dpiv, .tol = a.tol, .eqorder = a.eqorder,
                                .threads = std::max<std::int64_t>(a.threads, 1)};
  if (a.prepass) {
    absorb::zero_diagonal_prepass(errh, io);
    if (errh.terminate) return;
  }
  // The small route is cheaper to run again than to keep.
  if (a.NEQ < 3) {
    absorb::startkeya(errh, io);
    if (!errh.terminate) absorb::contiguous_tails(errh, io, symbolic.tail_low);
    return;
  }
  // What the phases before the structure (the ordering above all) gave
  // back to the heap stays resident there until it is taken again, which on
  // a large fit is after the absorption.
  give_back_free_heap();
  absorb::symabsf(errh, io);
  if (errh.terminate) return;
  absorb::contiguous_tails(errh, io, symbolic.tail_low);
  if (errh.terminate) return;
  // Rows run to NEQ + 1 (the end marker).
  if (a.NEQ >= std::numeric_limits<std::int32_t>::max()) return;
  const Sparse_mtx_llist& pattern = *a.pattern;
  Strided_runs<std::int32_t>& rows = symbolic.patrows;
  const Spmt_index* ix = pattern.SIZE >= 1 ? &pattern.IX(1, 1) : nullptr;  // slot k's row at ix[k - 1]
  if (!alloc_succeeds([&] {
        rows.assign(pattern.SIZE, [&](std::int64_t t) { return static_cast<std::int32_t>(ix[t]); });
      })) {
    rows.clear();
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = pattern.SIZE});
    return;
  }
  symbolic.valid = true;
}

}  // namespace tarvex
