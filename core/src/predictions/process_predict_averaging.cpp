// The averaging qualifiers of a predict statement: "average" (factors
// averaged over their levels, with optional weights), "present" (factors
// averaged only over the combinations present in the data, in up to two
// lists) and "prwts" (weights of the present combinations of the first
// list). Each writes the statement's PFTAB block and appends to PVALS.
#include <string>

#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "predictions/predict_request_helpers.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {

namespace {

using predict_detail::append_pvals;
using predict_detail::column;
using predict_detail::factor_name;
using predict_detail::is_factor;

// Compared with a factor's inter_code entry. A factor with code_reference stands for another one,
// whose number is in its inter_column entry; code_relationship exempts a present factor from the
// one-level test in present_base.
constexpr std::int64_t code_reference = -40;
constexpr std::int64_t code_relationship = -8;
// More present lists than the codes allow means the statement was misread.
constexpr std::int64_t present_counter_limit = 112;

void terminating(Error_handler& errh, const std::string& text) {
  eht_add(errh, {.message = text, .ecode = ehc_invalid_syntax});
}

// The base factor of present factor v: key match, v a model term (or
// sharing its data entry), and the template showing a role.
std::int64_t present_base(const Prediction_model& model, const Prediction_requests& r, std::int64_t v) {
  const Factor_tables& t = model.factors;
  const Term_table& terms = model.terms;
  // Base factors are matched on the inter_column entry plus one, so an entry of 4 looks for key 5.
  // Several base factors can carry the same key, which is why the search goes on after a failed
  // test instead of returning 0.
  const std::int64_t key = t.inter(inter_column, v) + 1;
  for (std::int64_t k = 1; k <= r.nbasef; ++k) {
    if (r.pftab(pft_key, k) != key) continue;
    // Columns 1 to nbasef of PFTAB are the template shared by the statements. A column whose three
    // role entries add up to zero or less plays no role and is passed over even when its key fits.
    if (r.pftab(pft_count, k) + r.pftab(pft_average, k) + r.pftab(pft_weights, k) <= 0) continue;
    for (std::int64_t j = 1; j <= terms.nfactp; ++j) {
      const std::int64_t w = terms.neword(j);
      if (!is_factor(t, w)) continue;
      // The model term may be v itself or another factor with the same inter_column entry. It then
      // counts only if it has nlev 1, unless v has the relationship code, for which a matching
      // term is enough.
      if (w != v && t.inter(inter_column, w) != t.inter(inter_column, v)) continue;
      if (t.inter(inter_code, v) == code_relationship || t.nlev(w) == 1) return k;
    }
  }
  return 0;
}

}  // namespace

// Each factor is resolved to its base factor m, and the result goes into this statement's own
// column for m, not into the template column. An entry in pft_average above zero is a position in
// PVALS, while process_predict_present writes negative codes in the same row, so the two
// qualifiers exclude each other for a factor.
void process_predict_average(Error_handler& errh, const Communication& comm, Json_context& json,
                             const Json_value* member, const Prediction_model& model, Prediction_requests& r,
                             const Predict_statement& s) {
  Frame frame(errh, "PROCESS_PREDICT_AVERAGE");
  const Factor_tables& t = model.factors;
  Array1<std::int64_t> ids;
  predict_detail::qualifier_terms(errh, comm, json, member, t, ids, "in predict average statement");
  if (errh.terminate) return;
  for (std::int64_t i = 1; i <= ids.size(); ++i) {
    const std::int64_t e = ids(i);
    if (!is_factor(t, e)) {
      terminating(errh, "invalid argument to the predict average statement");
      return;
    }
    const std::int64_t f = t.inter(inter_code, e) == code_reference ? t.inter(inter_column, e) : e;
    const std::int64_t m = predict_detail::base_factor_by_key(r, t, f);
    if (m == 0) {
      terminating(errh, factor_name(t, e) + " in the predict average statement, is not a classifying factor in the model");
      return;
    }
    const std::int64_t c = column(s, m);
    // Nonzero means taken, whether by an earlier element of this list or by a present list.
    if (r.pftab(pft_average, c) != 0) {
      terminating(errh, factor_name(t, e) + " is already in a predict average, present or via lists");
      return;
    }
    Array1<double> weights;
    predict_detail::term_values(errh, json, member, i, weights);
    if (errh.terminate) return;
    // The position is taken before the append moves lpvals. It is stored even when no weights are
    // given, with pft_weights 0, because the entry also marks the factor as averaged for the test
    // above.
    const std::int64_t start = r.lpvals;
    if (weights.size() > 0 && append_pvals(errh, r, weights) == 0) return;
    r.pftab(pft_average, c) = start;
    r.pftab(pft_weights, c) = weights.size();
  }
  parse_any_json_errors(errh, json);
}

// Gives each listed factor a negative code in pft_average and makes sure its column has values:
// those already there, those given here, those of an earlier statement, or the level codes.
// process_predict_prwts later reads these codes and counts, so it has to run after this.
void process_predict_present(Error_handler& errh, const Communication& comm, Json_context& json,
                             const Json_value* member, const Prediction_model& model, Prediction_requests& r,
                             Predict_statement& s) {
  Frame frame(errh, "PROCESS_PREDICT_PRESENT");
  const Factor_tables& t = model.factors;
  Array1<std::int64_t> ids;
  predict_detail::qualifier_terms(errh, comm, json, member, t, ids, "in predict present statement");
  if (errh.terminate) return;
  std::int64_t p = s.present;
  if (p >= present_counter_limit) {
    eht_add(errh, {.message = "failed parsing the predict present statement", .etype = etype_internal});
    return;
  }
  // Numbering starts at 0 for the first list, so three factors get codes -1, -2 and -3 and leave
  // s.present at 3. A nonzero counter on entry means a list has been read, and numbering restarts
  // from present_second_list to keep the two apart.
  if (p > 0) p = present_second_list;
  for (std::int64_t i = 1; i <= ids.size(); ++i) {
    const std::int64_t v = ids(i);
    const std::int64_t k = is_factor(t, v) ? present_base(model, r, v) : 0;
    if (k == 0) {
      terminating(errh, factor_name(t, v) + " in predict present statement, is not a term in the model");
      return;
    }
    const std::int64_t c = column(s, k);
    if (r.pftab(pft_average, c) != 0) {
      terminating(errh, factor_name(t, v) + " is already in a predict average or present list");
      return;
    }
    r.pftab(pft_average, c) = -(p + 1);
    r.pftab(pft_weights, c) = 0;
    ++p;
    // The test reads the template column k, not the statement's column c. It only adds a note; the
    // covariate stays in the list and is processed like the others.
    if (r.pftab(pft_average, k) == 0 && r.pftab(pft_weights, k) == 0)
      eht_add(errh, {.message = factor_name(t, r.pftab(pft_count, k)) + " is a covariate. zero is treated as not present",
                     .etype = etype_note, .ecode = ehc_invalid_syntax});
    Array1<double> given;
    predict_detail::term_values(errh, json, member, i, given);
    if (errh.terminate) return;
    if (given.size() > 0) {
      // A key above zero means this statement's column already has its values, for instance from
      // the classify set. Those are kept and the ones given here are dropped with a note; the
      // factor still keeps its present code.
      if (r.pftab(pft_key, c) > 0) {
        eht_add(errh, {.message = "prediction levels for " + factor_name(t, v) + " have already been specified.",
                       .etype = etype_note, .ecode = ehc_invalid_syntax});
        continue;
      }
      const std::int64_t start = append_pvals(errh, r, given);
      if (start == 0) return;
      r.pftab(pft_key, c) = start;
      r.pftab(pft_count, c) = given.size();
      continue;
    }
    if (r.pftab(pft_key, c) > 0) continue;
    const std::int64_t n = t.flevel(v);
    bool shared = false;
    // Values of the same base factor in an earlier statement are shared by pointing at the same
    // place in PVALS, not copied. This is done only when their count equals the number of levels,
    // so an earlier subset of the levels is not taken over.
    if (const std::int64_t earlier = predict_detail::earlier_values_column(r, s, k);
        earlier != 0 && r.pftab(pft_count, earlier) == n) {
      r.pftab(pft_key, c) = r.pftab(pft_key, earlier);
      r.pftab(pft_count, c) = n;
      shared = true;
    }
    if (shared) continue;
    if (n > max_request_pool) {
      terminating(errh, "the present factor " + factor_name(t, v) + " has " + std::to_string(n) +
                            " levels, more than the limit of " + std::to_string(max_request_pool));
      return;
    }
    Array1<double> levels = Array1<double>::sized(std::max<std::int64_t>(n, 0));
    for (std::int64_t l = 1; l <= n; ++l) levels(l) = static_cast<double>(l);
    // With no levels nothing is appended, and the column gets the current position with a count of
    // 0.
    const std::int64_t start = r.lpvals;
    if (n > 0 && append_pvals(errh, r, levels) == 0) return;
    r.pftab(pft_key, c) = start;
    r.pftab(pft_count, c) = std::max<std::int64_t>(n, 0);
  }
  // Stored only once the whole list has been accepted; the early returns leave the counter as it
  // was.
  s.present = p;
  parse_any_json_errors(errh, json);
}

// Stores one weight for each combination of the first present list, preceded by their number. With
// present factors of 3 and 4 values, m is 12: position at holds 12, the weights fill at + 1 to at
// + 12, and npt_prwts points to at + 1.
void process_predict_prwts(Error_handler& errh, Json_context& json, const Json_value* member,
                           Prediction_requests& r, const Predict_statement& s) {
  Frame frame(errh, "PROCESS_PREDICT_PRWTS");
  Array1<double> w;
  get_value_from_jptr_real_wp_1d(errh, json, member, w);
  if (errh.terminate) return;
  const std::int64_t n = w.allocated() ? w.size() : 0;
  std::int64_t m = 1;
  bool any = false, too_many = false;
  for (std::int64_t k = 1; k <= r.nbasef; ++k) {
    const std::int64_t c = column(s, k);
    const std::int64_t code = r.pftab(pft_average, c);
    // Only codes from -1 to -99 enter the product. Averaged factors have positions above zero,
    // unused columns have 0, and lower codes lie outside the first list.
    if (code > -1 || code < -99) continue;
    any = true;
    // After an overflow m holds a wrapped number that may look small, so too_many is never reset
    // and is tested before m is relied on.
    if (__builtin_mul_overflow(m, r.pftab(pft_count, c), &m) || m > max_request_pool) too_many = true;
  }
  if (!any || (!too_many && m <= 1)) {
    terminating(errh, "there is a problem with the predict present statement");
    return;
  }
  if (too_many) {
    terminating(errh, "the present factors of the predict prwts statement have more than " +
                          std::to_string(max_request_pool) + " combinations");
    return;
  }
  const std::int64_t at = r.lpvals;
  if (!grow_pvals(errh, r, at + m)) return;
  r.pvals(at) = static_cast<double>(m);
  // Combinations without a weight get minus the number supplied: with 10 weights for 12
  // combinations, the last two entries are -10. Weights beyond m are not stored.
  for (std::int64_t i = 1; i <= m; ++i) r.pvals(at + i) = i <= n ? w(i) : -static_cast<double>(n);
  r.nptabl(npt_prwts, s.ip) = at + 1;
  r.lpvals = at + m + 1;
  if (n != m)
    eht_add(errh, {.message = "expected " + std::to_string(m) + " values supplied with the predict prwts statement, but only " +
                              std::to_string(n) + " were supplied",
                   .etype = etype_warning, .ecode = ehc_invalid_syntax});
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
