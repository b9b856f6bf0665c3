// The shared lookups of the request readers (see the header).
#include "predictions/predict_request_helpers.hpp"

#include "json/get_value_from_jptr_ib.hpp"
#include "model_description/term_names.hpp"
#include "string_utilities.hpp"

namespace tarvex::predict_detail {

// Lookups and storage steps shared by the readers of predict statements. Terms and values are read
// from JSON into arrays that are left allocated, empty if nothing was read, so a caller can take
// their size without a check. Base factors are found by key, and a factor's values either come
// from an earlier statement's block of PFTAB or are appended to the shared PVALS store.
std::string factor_name(const Factor_tables& t, std::int64_t f) {
  if (!is_factor(t, f) || f > t.facnam.a.ubound()) return "factor " + std::to_string(f);
  return std::string(without_trailing_blanks(t.facnam.a(f)));
}

std::int64_t base_factor_by_key(const Prediction_requests& r, const Factor_tables& t, std::int64_t f) {
  if (!is_factor(t, f)) return 0;
  // Keys are held one above the factor's inter entry: entry 4 is sought as key 5.
  const std::int64_t key = t.inter(inter_column, f) + 1;
  for (std::int64_t m = 1; m <= r.nbasef; ++m)
    if (r.pftab(pft_key, m) == key) return m;
  return 0;
}

void qualifier_terms(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* member,
                     const Factor_tables& t, Array1<std::int64_t>& ids, std::optional<std::string_view> context) {
  ids.deallocate();
  get_term_ids_from_formula_jptr(errh, comm, json, member, ids, t.nfact, t.facnam, context);
  if (!ids.allocated()) ids.allocate(1, 0);
}

void member_values(Error_handler& errh, Json_context& json, const Json_value* node, Array1<double>& values) {
  values.allocate(1, 0);
  if (node == nullptr || node->kind() != Json_kind::object) return;
  const Json_value* v = json_find_child(node, "values");
  if (v == nullptr || v->kind() == Json_kind::null) return;
  get_value_from_jptr_real_wp_1d(errh, json, v, values);
  if (!values.allocated()) values.allocate(1, 0);
}

void term_values(Error_handler& errh, Json_context& json, const Json_value* member, std::int64_t i,
                 Array1<double>& values) {
  const Json_value* list = json_find_child(member, "terms");
  if (list == nullptr && member != nullptr && member->kind() == Json_kind::array) list = member;
  if (list != nullptr && i >= 1 && i <= list->child_count()) {
    const Json_value* e = list->child(i);
    // An entry's own values win over the member's shared ones, even when they are null, which
    // gives an empty array.
    if (e->kind() == Json_kind::object && json_find_child(e, "values") != nullptr) {
      member_values(errh, json, e, values);
      return;
    }
  }
  member_values(errh, json, member, values);
}

std::int64_t earlier_values_column(const Prediction_requests& r, const Predict_statement& s, std::int64_t m) {
  // first_valued is filled after each statement is read, which saves the scan below. Block 0 holds
  // the standing base factors, so with nbasef 3, statement 2 and factor 1 give column 7.
  if (r.first_valued.allocated() && m <= r.first_valued.ubound()) {
    const std::int64_t j = r.first_valued(m);
    return j >= 1 && j < s.ip ? j * r.nbasef + m : 0;
  }
  for (std::int64_t j = 1; j < s.ip; ++j)
    if (r.pftab(pft_count, j * r.nbasef + m) > 0) return j * r.nbasef + m;
  return 0;
}

std::int64_t append_pvals(Error_handler& errh, Prediction_requests& r, const Array1<double>& values) {
  const std::int64_t n = values.size();
  // lpvals is the next free place: from 5, three values fill 5..7 and leave 8. A return of 0 means
  // the store could not grow.
  const std::int64_t start = r.lpvals;
  if (n > 0 && !grow_pvals(errh, r, start + n - 1)) return 0;
  for (std::int64_t i = 1; i <= n; ++i) r.pvals(start + i - 1) = values(i);
  r.lpvals += n;
  return start;
}

}  // namespace tarvex::predict_detail
