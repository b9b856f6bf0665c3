// Term selection of a predict statement ("use", "ignore", "except",
// "onlyuse"): a block in IVALS with one entry per model term, 1 used, -1
// ignored, 0 left to the design's default rules. A named factor that is not
// a model term skips the statement (a warning, not an error).
#include <string>

#include "json/report_json_error_ib.hpp"
#include "predictions/predict_request_helpers.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {

namespace {

using predict_detail::factor_name;

// The caller writes fill into every entry of the block first, then named over the entries of the
// named terms, so a term's final code is named if it was listed and fill otherwise.
struct Selection_codes {
  std::int64_t fill = 0;   // terms not named
  std::int64_t named = 0;  // named terms
};

// With three terms and only the second named, "except" gives the block 1, -1, 1 and "ignore" gives
// 0, -1, 0. Any name other than the first three is taken as "onlyuse", so the caller must pass one
// of the four.
Selection_codes codes_of(std::string_view name) {
  if (name == "use") return {0, 1};
  if (name == "ignore") return {0, -1};
  if (name == "except") return {1, -1};
  return {-1, 1};  // "onlyuse"
}

// Expects the block at base + 1 to base + nfactp to be filled already and overwrites single
// entries. The first factor without a term of its own ends the work with skip set; entries marked
// before it keep their new code.
void setup_ivals_iueo(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* member,
                      const Prediction_model& model, Prediction_requests& r, std::int64_t base,
                      std::int64_t named, bool& skip) {
  Frame frame(errh, "SETUP_IVALS_IUEO");
  const Factor_tables& t = model.factors;
  const Term_table& terms = model.terms;
  Array1<std::int64_t> ids;
  predict_detail::qualifier_terms(errh, comm, json, member, t, ids);
  if (errh.terminate) return;
  for (std::int64_t i = 1; i <= ids.size(); ++i) {
    const std::int64_t h = ids(i);
    bool found = false, part = false;
    for (std::int64_t j = 1; j <= terms.nfactp; ++j) {
      if (terms.neword(j) != h) continue;
      // A submds table that is absent or shorter than j counts as 0, so the term is taken as
      // matching the factor whole. The bound is tested before the element is read.
      const std::int64_t sub = terms.submds.allocated() && j <= terms.submds.ubound() ? terms.submds(j) : 0;
      if (sub == 0) {
        r.ivals(base + j) = named;
        found = true;
        break;
      }
      // The search goes on after a partial match, because a later entry may still be the whole
      // term; part only changes the warning's text.
      part = true;
    }
    if (!found) {
      std::string text = "in predict " + member->name() + " statement, " + factor_name(t, h) + " is not a term in the model";
      if (part) text += ", although it is part of one";
      eht_add(errh, {.message = text, .etype = etype_warning, .ecode = ehc_invalid_syntax});
      skip = true;
      return;
    }
  }
}

}  // namespace

void process_predict_iueo(Error_handler& errh, const Communication& comm, Json_context& json,
                          const Json_value* statement, const Json_value* member, const Prediction_model& model,
                          Prediction_requests& r, const Predict_statement& s, bool& skip) {
  Frame frame(errh, "PROCESS_PREDICT_IUEO");
  skip = false;
  const std::int64_t nfactp = model.terms.nfactp;
  const std::int64_t base = r.livals;
  // Storage must grow before the statement's column and livals change, so a failed growth leaves
  // both as they were.
  if (!grow_ivals(errh, r, base + nfactp)) return;
  // The column records the offset before the block, not its first entry: with livals 12 and 5
  // terms it holds 12, the entries are 13 to 17, and livals becomes 17.
  r.nptabl(npt_selection, s.ip) = base;
  r.livals = base + nfactp;
  const std::string& name = member->name();
  if (name == "onlyuse" && json_find_child(statement, "except") != nullptr) {
    report_json_error(errh, {.key = name, .code = rje_value_ignored, .etype = etype_warning, .terminate = false});
    parse_any_json_errors(errh, json);
    return;
  }
  const Selection_codes c = codes_of(name);
  // The fill has to come before setup_ivals_iueo, since it would otherwise wipe out the codes of
  // the named terms.
  for (std::int64_t j = 1; j <= nfactp; ++j) r.ivals(base + j) = c.fill;
  setup_ivals_iueo(errh, comm, json, member, model, r, base, c.named, skip);
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
