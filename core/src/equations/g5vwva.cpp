// g5vwva's driver: checks the arguments, runs the average-information steps
// (extended factor-analytic transfer, reorder, symbolic merge, numeric
// elimination of the working-variate rows, dense extension) unless only the
// inverse is asked for, then the selected inverse (dense block, sparse
// columns), puts the C-inverse diagonal back into assembly order and copies
// the sparse rows out (g5vwvi).
#include "equations/g5vwva.hpp"

#include <algorithm>

#include "equations/equation_store.hpp"
#include "equations/g5vwva_internal.hpp"
#include "equations/g5vwvi.hpp"

namespace tarvex {

namespace {

using wva::i64;

bool check_args(Error_handler& errh, const G5vwva_args& a) {
  bool ok = a.eqorder && a.coltop && a.xsmd && a.factor && a.dpiv && a.cinv && a.cinv_last && a.NEQ >= 1 &&
            a.NEQD >= 1 && a.NEQD <= a.NEQ;
  if (ok)
    ok = a.eqorder->columns() >= a.NEQ && a.coltop->lbound() <= 1 && a.coltop->ubound() >= a.NEQ &&
         a.dpiv->size() >= a.NEQ && a.xsmd->size() >= packed_lower(a.NEQD, a.NEQD);
  if (ok && a.inverse_only <= 0)
    ok = a.pool && a.ai && a.nvp >= 0 && a.ai->size() >= a.nvp * (a.nvp + 1) / 2 && a.pool->mx >= a.NEQ &&
         (a.NFACT <= 0 || (a.term_sizes && a.term_codes && a.struc && a.GAMMAS)) &&
         (a.dense_extension <= 0 || a.extension);
  if (!ok)
    eht_add(errh, Eht_add_args{.message = "average-information matrix called with inconsistent arguments",
                               .etype = etype_internal});
  return ok;
}

}  // namespace

void g5vwva(Error_handler& errh, const G5vwva_args& a) {
  Frame frame(errh, "G5VWVA");
  if (!check_args(errh, a)) return;
  // With a kept copy-out the rows' storage stays for the next call, which
  // then writes the values alone.
  spmt_empty(*a.cinv, a.kept == nullptr);
  a.cinv->kind = sm_unknown;

  if (a.inverse_only <= 0) {
    wva::absorb_working_variates(errh, a);
    if (errh.terminate) return;
    if (a.dense_extension > 0) {
      wva::g5vwvk(errh, a);
      if (errh.terminate) return;
    }
  }

  wva::Selinv s{.xsmd = a.xsmd, .factor = a.factor, .coltop = a.coltop, .dpiv = a.dpiv, .neqd = a.NEQD,
                .neq = a.NEQ, .threads = std::max<i64>(a.threads, 1),
                .work = a.kept ? &a.kept->inverse : nullptr, .plan = a.kept ? &a.kept->plan : nullptr};
  // The runs kept are those of the pattern the kept copy-out was made for:
  // both are made or found to fit in every call that ends well, and the
  // plan is good for the next call only then.
  s.same_pattern = a.kept && g5vwvi_same_pattern(a.kept->copy, *a.factor, *a.coltop, a.NEQD, a.NEQ, s.threads);
  wva::dense_block_inverse(s);
  bool inverted = false;
  {
    // The storage of the copied-out rows that the copy-out lays out anew
    // (a large fit's, handed over to the absorption and back) is idle until
    // then: the room of its values (grown once to the largest run's dense
    // square, where that is larger) is lent as a block, in a free stretch
    // of which a run whose dense block outgrows its own work storage forms
    // it, and the copy-out lays the rows out again in the same storage.
    // Storage whose indices the kept copy-out still reads is not lent.
    if (a.kept && a.cinv->IX.allocated() && a.kept->copy.ix != a.cinv->IX.data() &&
        sparse_storage_bytes(*a.cinv) > a.shared_limit)
      s.idle_storage = a.cinv;
    inverted = wva::sparse_inverse(errh, s);
    s.idle_storage = nullptr;
  }
  if (a.kept) a.kept->plan.valid = false;
  if (!inverted) return;
  // The blocks stay for the next call only while they hold no more than
  // kept_block_bytes for every element of the factor, nor more than a large
  // fit keeps: a model whose largest runs (or many split runs on threads)
  // need more would otherwise carry them through every other phase of the
  // fit, the absorption's peak and the scores' included. (A factor that is
  // one dense run has the run's square, both triangles, at 16 bytes an
  // element: it keeps it.)
  if (a.kept) {
    constexpr double kept_block_bytes = 24.0;
    const double bound = std::min(static_cast<double>(a.factor->SIZE) * kept_block_bytes, a.kept_limit);
    wva::trim_selinv_work(a.kept->inverse, bound);
  }
  g5vxxi(errh, *a.dpiv, a.NEQ, *a.eqorder);
  if (errh.terminate) return;
  g5vwvi(errh, G5vwvi_args{.factor = a.factor, .NEQD = a.NEQD, .NEQ = a.NEQ, .eqorder = a.eqorder,
                           .coltop = a.coltop, .capacity = a.capacity, .threads = s.threads,
                           .release_limit = std::min(a.kept_limit, a.shared_limit),
                           .pattern_known = s.same_pattern, .map = a.kept ? &a.kept->copy : nullptr,
                           .cinv = a.cinv, .last = a.cinv_last});
  if (a.kept && !errh.terminate) a.kept->plan.valid = a.kept->copy.valid;
}

}  // namespace tarvex
