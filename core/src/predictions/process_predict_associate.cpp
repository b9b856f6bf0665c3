// "associate": factors nested in one another, job-wide. The first
// association of the job puts a header and its list in IVALS (the header
// holds the number of factors); statement 1 may add a second, cross
// association, whose list follows the first and whose header adds 10 x the
// first list's size. Lists are sorted by increasing number of levels and
// stored as base-factor indices.
//
// Header and lists share the 9 positions reserved after the first header,
// so a list of more than 8 factors, or two lists together holding more
// than 8, would run past them: such lists are refused with a message.
#include <string>
#include <vector>

#include "json/report_json_error_ib.hpp"
#include "predictions/predict_request_helpers.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {

namespace {

using predict_detail::factor_name;
using predict_detail::is_factor;

constexpr std::int64_t association_reserve = 9;

void terminating(Error_handler& errh, const std::string& text) {
  eht_add(errh, {.message = text, .ecode = ehc_invalid_syntax});
}

}  // namespace

void process_predict_associate(Error_handler& errh, const Communication& comm, Json_context& json,
                               const Json_value* member, const Prediction_model& model, Prediction_requests& r,
                               const Predict_statement& s) {
  Frame frame(errh, "PROCESS_PREDICT_ASSOCIATE");
  const Factor_tables& t = model.factors;
  std::int64_t& header = r.nptabl(npt_association, 1);
  bool first = false;
  std::int64_t first_size = 0;
  if (header == 0) {
    first = true;
  } else if (s.ip == 1 && r.cross_association_size == 0) {
    first_size = r.ivals(header) % 10;
  } else {
    return;
  }
  Array1<std::int64_t> ids;
  predict_detail::qualifier_terms(errh, comm, json, member, t, ids, "in predict associate statement");
  if (errh.terminate) return;
  const std::int64_t n = ids.size();
  if (n < 2) {
    terminating(errh, "the predict associate statement requires more than one member");
    return;
  }
  if (n > max_associated_factors) {
    terminating(errh, "the predict associate statement lists " + std::to_string(n) + " factors; at most " +
                          std::to_string(max_associated_factors) + " factors can be associated");
    return;
  }
  if (!first && first_size + n > max_associated_factors) {
    terminating(errh, "the two predict associate lists hold " + std::to_string(first_size + n) +
                          " factors together; at most " + std::to_string(max_associated_factors) +
                          " factors can be associated");
    return;
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::int64_t z = ids(i);
    if (!is_factor(t, z) || t.flevel(z) < 2 || t.nlev(z) != 1) {
      terminating(errh, "invalid term " + factor_name(t, z) + " in associate statement");
      return;
    }
  }
  std::vector<std::int64_t> list(ids.vec().begin(), ids.vec().end());
  // Insertion sort by increasing level count; "crossass" may hold a factor
  // in front of larger ones, its levels then taken as nested combinations.
  for (std::size_t i = 1; i < list.size(); ++i) {
    const std::int64_t z = list[i];
    std::size_t j = i;
    while (j > 0 && t.flevel(list[j - 1]) > t.flevel(z)) {
      if (s.crossass == 0) {
        list[j] = list[j - 1];
        --j;
        continue;
      }
      if ((s.crossass == -1 || s.crossass == z) && i + 1 < list.size()) {
        eht_add(errh, {.message = "levels of " + factor_name(t, list[i + 1]) +
                                  " are assumed nested within combinations of " + factor_name(t, list[j - 1]) +
                                  " and " + factor_name(t, z),
                       .etype = etype_notice});
        break;
      }
      terminating(errh, "unable to process cross association, maybe the associate factors are not in order of "
                        "increasing size");
      return;
    }
    list[j] = z;
  }
  std::vector<std::int64_t> bases;
  for (std::int64_t z : list) {
    const std::int64_t k = predict_detail::base_factor_by_key(r, t, z);
    if (k == 0) {
      terminating(errh, "the term " + factor_name(t, z) + " in the predict associate statement, is not in the model");
      return;
    }
    bases.push_back(k);
  }
  std::int64_t h = header;
  if (first) {
    eht_add(errh, "this predict associate list applies to all predictions", etype_notice);
    h = r.livals + 1;
  }
  if (!grow_ivals(errh, r, r.livals + association_reserve)) return;
  r.livals += association_reserve;
  const std::int64_t at = h + 1 + first_size;
  for (std::size_t i = 0; i < bases.size(); ++i) r.ivals(at + static_cast<std::int64_t>(i)) = bases[i];
  header = h;
  if (!first) r.cross_association_size = first_size;
  r.ivals(h) = n + 10 * r.cross_association_size;
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
