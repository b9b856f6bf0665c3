// Reset and skip of a statement's NPTABL column, and the growth of the two
// pools. The pools only grow; a request past max_request_pool is a clear
// error rather than an allocation attempt (its size comes from the job).
#include "predictions/prediction_requests_type.hpp"

#include <string>

#include "alloc_utils.hpp"

namespace tarvex {

void initialise_nptabl(Array2<std::int64_t>& nptabl, std::int64_t ip, std::int64_t link) {
  for (std::int64_t r = 1; r <= nptabl_rows; ++r) nptabl(r, ip) = 0;
  nptabl(npt_decimals, ip) = -1;
  nptabl(npt_link, ip) = link > 1 ? link : 0;
  nptabl(npt_random, ip) = 1;
}

void skip_this_predict(Array2<std::int64_t>& nptabl, std::int64_t ip) {
  for (std::int64_t r = 1; r <= npt_debug; ++r) nptabl(r, ip) = 0;
  nptabl(npt_status, ip) = statement_skipped;
}

namespace {

bool pool_size_ok(Error_handler& errh, std::int64_t last, const char* pool) {
  if (last <= max_request_pool) return true;
  eht_add(errh, {.message = std::string("the prediction requests need ") + std::to_string(last) + " positions in " +
                            pool + ", more than the limit of " + std::to_string(max_request_pool),
                 .ecode = ehc_invalid_syntax,
                 .terminate = true});
  return false;
}

}  // namespace

bool grow_pvals(Error_handler& errh, Prediction_requests& r, std::int64_t last) {
  if (r.pvals.allocated() && r.pvals.ubound() >= last) return true;
  if (!pool_size_ok(errh, last, "PVALS")) return false;
  reallocate_real_wp_1d(errh, r.pvals, {.n = last, .keep = true, .exact = false, .fill = 0.0});
  return !errh.terminate && r.pvals.allocated() && r.pvals.ubound() >= last;
}

bool grow_ivals(Error_handler& errh, Prediction_requests& r, std::int64_t last) {
  if (r.ivals.allocated() && r.ivals.ubound() >= last) return true;
  if (!pool_size_ok(errh, last, "IVALS")) return false;
  reallocate_integer_i8b_1d(errh, r.ivals, {.n = last, .keep = true, .exact = false, .fill = 0});
  return !errh.terminate && r.ivals.allocated() && r.ivals.ubound() >= last;
}

}  // namespace tarvex
