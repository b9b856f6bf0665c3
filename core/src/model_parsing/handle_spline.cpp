// The knot points of a spline ("knot_points" under "spline", or else under
// "options": a "name" and its "values"): the spl() factor of that variable
// with that number of knots is made (or checked when the model made it), and
// the knots are kept in a store slot that the factor names.
#include "json/report_json_error_ib.hpp"
#include "model_description/term_names.hpp"
#include "model_description/new_tv_nextfact.hpp"
#include "model_parsing/text_model.hpp"

namespace tarvex {

// Turns a list of knot values into a stored vector tied to a spl() factor. The input is checked in
// full before the factor tables or the store are touched, so a malformed member leaves both as
// they were. The factor is then found or made, a free store slot is filled, and the slot number is
// written into the factor's definition row last. Except for a null root, the exits go through
// done(), which parses the JSON errors collected so far.
void handle_spline(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                   Directive_context& d) {
  Frame frame(errh, "HANDLE_SPLINE");
  auto done = [&] { parse_any_json_errors(errh, json); };
  if (root == nullptr) return;
  const Json_value* spline = json_find_child(root, "spline");
  const Json_value* knots = spline != nullptr ? json_find_child(spline, "knot_points") : nullptr;
  // The options are searched only when "spline" is absent or has no knot_points of its own; the
  // two places are never merged.
  if (knots == nullptr) {
    const Json_value* options = json_find_child(root, "options");
    knots = options != nullptr ? json_find_child(options, "knot_points") : nullptr;
  }
  if (knots == nullptr) return done();
  const Json_value* name_node = json_find_child(knots, "name");
  const Json_value* values = json_find_child(knots, "values");
  // The name is checked first, so when both members are missing only the name is reported.
  for (const auto& [node, key] : {std::pair{name_node, "name"}, std::pair{values, "values"}}) {
    if (node == nullptr) {
      report_json_error(errh, {.key = key, .code = rje_missing_key, .json = &json, .node = knots});
      return done();
    }
  }
  auto issue = [&] {
    report_json_error(errh, {.message = "issue processing the spline information", .key = "spline", .json = &json,
                             .node = knots});
    done();
  };
  if (name_node->kind() != Json_kind::string || values->kind() != Json_kind::array) return issue();
  const std::int64_t n = values->child_count();
  std::vector<double> knot(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) {
    const Json_value* v = values->child(i);
    // Whole numbers arrive as a separate JSON kind, so a list such as [0, 2.5, 5] needs both
    // branches; one value of another kind rejects the whole list.
    if (v->kind() == Json_kind::real) {
      knot[static_cast<std::size_t>(i - 1)] = v->real();
    } else if (v->kind() == Json_kind::integer) {
      knot[static_cast<std::size_t>(i - 1)] = static_cast<double>(v->integer());
    } else {
      return issue();
    }
  }
  const std::string variable = name_node->string();
  // The knot count is part of the name: with "(", "," and ")" as the symbols, five knots for x
  // give spl(x,5), so a model term with another count is not matched here.
  const std::string spl = "spl" + comm.fun_open_brace + variable + comm.fun_arg_sep + std::to_string(n) +
                          comm.fun_close_brace;
  Factor_tables& t = d.t;
  std::int64_t f = get_factor_id(t.nfact, t.facnam, spl);
  if (f > 0) {
    // A factor found by name must also be a spline with the same number of knots, or its
    // definition would disagree with the vector stored below.
    if (t.inter(inter_code, f) != fcode_spline || t.inter(inter_argument, f) != n) return issue();
  } else {
    const std::int64_t base = get_factor_id(t.nfact, t.facnam, variable);
    if (base <= 0) {
      eht_add_code(errh, ehc_invalid_syntax,
                   "variable supplied with knot points (" + variable + ") does not appear in the model");
      return done();
    }
    setup_spl(errh, spl, t, base, std::nullopt, n);
    if (errh.terminate) return done();
    // The new factor is taken to be the last one in the tables, so nothing may add a factor
    // between setup_spl and this line.
    f = t.nfact;
  }
  const std::int64_t slot = amtxs_get_free_pos(errh, d.known);
  if (errh.terminate) return done();
  Ainv_mtx& m = d.known.m(slot);
  m.storage_type = storage_spline;
  m.nnz = n;
  m.nrow = n;
  m.name = spl;
  // An empty list still gets one element, while nnz and nrow stay 0.
  m.ainv = Array1<double>::sized(std::max<std::int64_t>(n, 1));
  for (std::int64_t i = 1; i <= n; ++i) m.ainv(i) = knot[static_cast<std::size_t>(i - 1)];
  t.inter(inter_known_position, f) = slot;
  done();
}

}  // namespace tarvex
