// The "options" object of one predict statement: switches and small values
// written into the statement's NPTABL column, plus the two values that live
// only while the statement is read ("scalemmap" for the classify reader,
// "crossass" for the associate reader). Keys match exactly; an unknown key
// or link name ends the reading with a terminating error.
#include <array>
#include <string>
#include <string_view>

#include "json/get_value_from_jptr_ib.hpp"
#include "json/nwk_general_json_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/model_json_predicates.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {

namespace {

// The three kinds must stay nonzero: 0 means "not a print key" in print_kind_of and "no kind
// chosen yet" in the NPTABL column.
constexpr std::int64_t print_aliased = -2;
constexpr std::int64_t print_est = 1;
constexpr std::int64_t print_nonest = -1;

// "print" is a synonym of "aliased". A result of 0 sends the caller on to test the key against the
// other groups.
std::int64_t print_kind_of(std::string_view key) {
  if (key == "aliased" || key == "print") return print_aliased;
  if (key == "est") return print_est;
  if (key == "nonest") return print_nonest;
  return 0;
}

// Returns one flag for the caller to OR into the column, or 0 when the key belongs to another
// group, so no flag may itself be 0.
std::int64_t sed_flag_of(std::string_view key) {
  if (key == "vpv") return sed_flag_vpv;
  if (key == "sed") return sed_flag_sed;
  if (key == "twostageweights") return sed_flag_twostageweights;
  if (key == "tdiff") return sed_flag_tdiff;
  return 0;
}

}  // namespace

// Members are handled in the order they stand in the object, which matters where two keys share a
// row. An absent or empty object leaves the column and s untouched; after a terminating error, the
// settings already written stay.
void process_predict_options(Error_handler& errh, Json_context& json, const Json_value* statement,
                             Prediction_requests& r, Predict_statement& s) {
  Frame frame(errh, "PROCESS_PREDICT_OPTIONS");
  const Json_value* options = json_find_child(statement, "options");
  if (options == nullptr || !options->is_container() || options->child_count() == 0) return;
  Array2<std::int64_t>& col = r.nptabl;
  const std::int64_t ip = s.ip;
  for (std::int64_t i = 1; i <= options->child_count() && !errh.terminate; ++i) {
    const Json_value* m = options->child(i);
    const std::string& key = m->name();
    // Evaluated for every member, but used only by the switches. A switch set to false still
    // enters its own branch, so it is not reported as an unknown key.
    const bool on = node_is_true(json, m);
    if (const std::int64_t kind = print_kind_of(key); kind != 0) {
      if (!on) continue;
      // The first true print key wins and later ones only give a warning: "est" then "nonest",
      // both true, keeps 1. A false one was passed over above, so "est" false and "nonest" true
      // gives -1 without a warning.
      if (col(npt_print_kind, ip) == 0) {
        col(npt_print_kind, ip) = kind;
      } else {
        report_json_error(errh, {.key = key, .path = "options", .code = rje_value_ignored, .etype = etype_warning,
                                 .terminate = false});
      }
    } else if (const std::int64_t flag = sed_flag_of(key); flag != 0) {
      // Flags add up, so "vpv" and "sed" can both be on; a false value does not clear a flag set
      // before.
      if (on) col(npt_sed_flags, ip) |= flag;
    } else if (key == "crossass") {
      get_value_from_jptr_integer_i8b(errh, json, m, s.crossass);
    } else if (key == "debug") {
      if (on) col(npt_debug, ip) = 1;
    } else if (key == "dec") {
      // The value is read into a copy that starts from the current setting, so a failed read does
      // not change the column.
      std::int64_t v = col(npt_decimals, ip);
      get_value_from_jptr_integer_i8b(errh, json, m, v);
      if (!errh.terminate) col(npt_decimals, ip) = v;
    } else if (key == "exrandom") {
      // "exrandom" and "inrandom" write the same row with opposite signs. Unlike the print keys,
      // the last true one wins, with no warning.
      if (on) col(npt_random, ip) = -1;
    } else if (key == "fitmargin") {
      if (on) col(npt_fitmargin, ip) = 1;
    } else if (key == "inrandom") {
      if (on) col(npt_random, ip) = 1;
    } else if (key == "link") {
      // A value that is not a string leaves the name empty; if the lookup then gives no accepted
      // id, the error shows the value's own text instead of a blank.
      std::string name;
      if (m->kind() == Json_kind::string) name = m->string();
      const std::int64_t link = link_function_name_to_id(name);
      // Accepts a contiguous range of ids, so a link meant to be allowed here must have its id
      // between link_identity and link_inverse.
      if (link >= link_identity && link <= link_inverse) {
        col(npt_link, ip) = link;
      } else {
        report_json_error(errh, {.value = name.empty() ? json_scalar_text(m) : name, .key = key, .path = "options",
                                 .code = rje_invalid_value, .terminate = true});
      }
    } else if (key == "plot") {
      report_json_error(errh, {.key = key, .path = "options", .code = rje_not_implemented, .etype = etype_notice,
                               .terminate = false});
    } else if (key == "scalemmap") {
      // Assigned either way, so false turns it off, whereas a false value for the switches kept in
      // NPTABL changes nothing.
      s.scalemmap = on;
    } else if (key == "turningpoints") {
      std::int64_t v = col(npt_turning_points, ip);
      get_value_from_jptr_integer_i8b(errh, json, m, v);
      if (!errh.terminate) col(npt_turning_points, ip) = v;
    } else {
      // This error ends the loop at its next test. The list of keys is added straight after it as
      // a continuation, so it must stay second, and it has to be extended by hand when a key is
      // added.
      report_json_error(errh, {.key = key, .path = "options", .code = rje_unknown_key, .terminate = true});
      eht_add(errh,
              "the keys allowed in the options of a predict statement are: aliased, crossass, debug, dec, est, "
              "exrandom, fitmargin, inrandom, link, nonest, plot, print, scalemmap, sed, tdiff, turningpoints, "
              "twostageweights, vpv",
              etype_continuation);
    }
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
