// The "contrasts" member of a predict statement: linear combinations of its
// predictions that the report estimates with their standard errors. Each
// contrast is an array with one coefficient per prediction of the
// statement, in the order of its table; a plain array of numbers is one
// contrast. The coefficients are appended to PVALS after their count, and
// the statement's SED print code gets the contrast flag.
#include <string>

#include "json/get_value_from_jptr_ib.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {

namespace {

void refuse(Error_handler& errh, const std::string& text) {
  eht_add(errh, {.message = text, .ecode = ehc_invalid_syntax});
}

}  // namespace

void process_predict_contrasts(Error_handler& errh, Json_context& json, const Json_value* member,
                               Prediction_requests& r, const Predict_statement& s) {
  Frame frame(errh, "PROCESS_PREDICT_CONTRASTS");
  if (member == nullptr || member->kind() != Json_kind::array || member->child_count() < 1) {
    refuse(errh, "predict contrasts must be an array of coefficients or an array of such arrays");
    return;
  }
  const bool nested = member->child(1)->kind() == Json_kind::array;
  std::vector<Array1<double>> rows;
  if (nested) {
    for (std::int64_t i = 1; i <= member->child_count(); ++i) {
      const Json_value* c = member->child(i);
      if (c->kind() != Json_kind::array) {
        refuse(errh, "predict contrasts must be an array of coefficients or an array of such arrays");
        return;
      }
      Array1<double> v;
      get_value_from_jptr_real_wp_1d(errh, json, c, v);
      if (errh.terminate) return;
      rows.push_back(std::move(v));
    }
  } else {
    Array1<double> v;
    get_value_from_jptr_real_wp_1d(errh, json, member, v);
    if (errh.terminate) return;
    rows.push_back(std::move(v));
  }
  const std::int64_t length = rows.front().allocated() ? rows.front().size() : 0;
  std::int64_t count = 0;
  for (const Array1<double>& v : rows) {
    const std::int64_t n = v.allocated() ? v.size() : 0;
    if (n != length || n < 1) {
      refuse(errh, "every predict contrast must give the same number (at least one) of coefficients");
      return;
    }
    count += n;
    if (count > max_request_pool) {
      refuse(errh, "the predict contrasts hold more than " + std::to_string(max_request_pool) + " coefficients");
      return;
    }
  }
  const std::int64_t at = r.lpvals;
  if (!grow_pvals(errh, r, at + count)) return;
  r.pvals(at) = static_cast<double>(count);
  std::int64_t next = at;
  for (const Array1<double>& v : rows)
    for (std::int64_t k = 1; k <= v.size(); ++k) r.pvals(++next) = v(k);
  r.nptabl(npt_contrasts, s.ip) = at + 1;
  r.nptabl(npt_sed_flags, s.ip) |= sed_flag_contrast;
  r.lpvals = at + count + 1;
}

}  // namespace tarvex
