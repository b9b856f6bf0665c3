// Job options from JSON: one reader per option key, the unknown-key warning,
// the adjustments after the last key.
#include "update_options_from_jptr.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "json/get_value_from_jptr_ib.hpp"
#include "json/json_value_types.hpp"
#include "json/report_json_error_ib.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "data/option_slots.hpp"

namespace tarvex {

namespace {

// ---- readers of one value kind ----

void integer(Error_handler& errh, Json_context& json, const Json_value* node, std::int64_t& field,
             std::optional<std::int64_t> flag = std::nullopt) {
  // The flag goes to the getter as its replacement value, and each row of the table chooses its
  // own, such as 20 for aipenalty. Without a flag, as for yvar, no replacement is offered.
  get_value_from_jptr_integer_i8b(errh, json, node, field, {.replacement = flag});
}

// Counterpart of integer() for real options. The field is passed by reference, so an element of
// real_options can be filled in place.
void number(Error_handler& errh, Json_context& json, const Json_value* node, double& field,
            std::optional<double> flag = std::nullopt) {
  get_value_from_jptr_real_wp(errh, json, node, field, {.replacement = flag});
}

// Hands the field itself to the getter, so a false in the job can switch an option off.
// logical_sets differs: there a false changes nothing.
void logical(Error_handler& errh, Json_context& json, const Json_value* node, bool& field) {
  get_value_from_jptr_logical(errh, json, node, field);
}

// A logical that, when true, sets integer option `position` to `value`.
void logical_sets(Error_handler& errh, Json_context& json, const Json_value* node, Core_data& core,
                  std::int64_t position, std::int64_t value) {
  // A false leaves the option as it stands. This matters where keys share a position: cmat writes
  // 1 and wvr writes 3 to aiopt_wv_table, so cmat true followed by wvr false keeps 1, and with
  // both true the later key wins.
  bool on = false;
  get_value_from_jptr_logical(errh, json, node, on);
  if (!errh.terminate && on) core.integer_options(position) = value;
}

// The result is empty when the getter puts nothing in it. Callers test errh.terminate before they
// use the text, because a failed read also returns here.
std::string text(Error_handler& errh, Json_context& json, const Json_value* node) {
  std::string t;
  get_value_from_jptr_string(errh, json, node, t);
  return t;
}

// A restart code c: positive codes restart, 2 from the .tsv and 3 from the .msv file.
void restart_code(Core_data& core, std::int64_t c) {
  // Zero and negative codes change nothing, so they do not cancel a restart that an earlier key
  // asked for.
  if (c <= 0) return;
  core.continue_ = true;
  // Both flags are assigned on every positive code, so a later code replaces an earlier one: 2
  // sets only the first, 3 only the second, and 1 or 5 restarts with both false.
  core.continue_from_tsv = c == 2;
  core.continue_from_msv = c == 3;
}

void restart_integer(Error_handler& errh, Json_context& json, const Json_value* node, Core_data& core,
                     std::int64_t flag) {
  // The file name returns to the default before the value is read, so "final", "msv" or "tsv"
  // placed after "continue" drops the name given there, even when its own value is 0.
  core.continue_file = std::string(default_continue_file);
  std::int64_t c = 0;
  integer(errh, json, node, c, flag);
  // The flag is the code that belongs to the key, 1 for final, 2 for tsv and 3 for msv, but an
  // explicit number in the job decides: a 3 under tsv goes to restart_code as 3.
  if (!errh.terminate) restart_code(core, c);
}

using Reader = void (*)(Error_handler&, Json_context&, const Json_value*, Core_data&);

// One row of the key table. The readers are lambdas without captures, which is what lets them
// convert to the plain function pointer; all they work on comes in through the arguments.
struct Option_reader {
  std::string_view key;
  Value_type type;  // what the reader reads; the job check refuses another kind
  Reader read;
};

// The 89 option keys. Keys that name model factors are read after the model
// parse and only accepted here; "knot_points" and "xml" are accepted and
// left to their readers elsewhere.
constexpr Option_reader option_readers[] = {
    {"adjust", Value_type::number, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { number(e, j, n, c.real_options(aireal_df_offset), 0.0); }},
    {"ailoadings", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_xfa_schedule), -1); }},
    {"aipenalty", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.aipenalty, 20); }},
    {"aisingularities", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.aisingularities, -1); }},
    {"aiv", Value_type::number, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { number(e, j, n, c.real_options(aireal_ai_scale), 1.0); }},
    {"arlimit", Value_type::number, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { number(e, j, n, c.real_options(aireal_ar_limit), 0.75); }},
    {"asmv", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.asmv, 1); }},
    {"asuv", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.asmv, 1); }},
    {"bend", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_bend), 1); }},
    {"blup", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.blup, 2); }},
    {"brief", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.brief, 1); }},
    {"camat", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical_sets(e, j, n, c, aiopt_export_ordered, 1); }},
    {"cinv", Value_type::text, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"cmat", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical_sets(e, j, n, c, aiopt_wv_table, 1); }},
    {"columnfactor", Value_type::text, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"continue", Value_type::text,
     [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) {
       // Set first, because the branch for a numeric value returns without touching the name.
       c.continue_file = std::string(default_continue_file);
       std::string t;
       get_value_from_jptr_string(e, j, n, t, {.replacement = std::string(default_continue_file)});
       if (e.terminate) return;
       std::int64_t code = 0;
       // Starts as true, so the text counts as a file name unless the conversion says it is an
       // integer.
       bool not_integer = true;
       to_value_integer_i8b(t, code, false, &not_integer);
       // The value may be a code or a file name. Text "2" goes to restart_code and restarts from
       // the .tsv file under the default name; "0" is an integer too and starts no restart.
       if (!not_integer) {
         restart_code(c, code);
         return;
       }
       // Any other text is the name itself. Both source flags are cleared, so that a code read
       // from an earlier key does not stay in force beside the new name.
       c.continue_file = std::string(without_trailing_blanks(t));
       c.continue_ = true;
       c.continue_from_tsv = false;
       c.continue_from_msv = false;
     }},
    {"ddf", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.ddf, 6); }},
    {"debug", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data&) {
       // The level lives in the error handler, not in core. It is read into a local that starts
       // from the current level and is stored only after a read without a terminating error.
       std::int64_t level = e.debug_level;
       integer(e, j, n, level, debug_all_categories);
       if (!e.terminate) e.debug_level = level;
     }},
    {"dense", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.dense, 0); }},
    {"design", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.design); }},
    {"df", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_df_offset), 0); }},
    {"display", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data&) {
       // The key is accepted and its value goes through the usual reader, but the result is
       // dropped and nothing in core changes.
       std::int64_t ignored = 0;
       integer(e, j, n, ignored, 15);
     }},
    {"drop_small_variance", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.fit_options.drop_small_variance); }},
    {"emflag", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_emflag), 1); }},
    {"extra", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.extra, 1); }},
    {"fcon", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) {
       // The field is an integer shared with typeiii, hence the detour through a logical. Unlike
       // logical_sets, a false is written as 0 and so undoes an earlier typeiii.
       bool on = false;
       logical(e, j, n, on);
       if (!e.terminate) c.fcon = on ? 1 : 0;
     }},
    {"final", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { restart_integer(e, j, n, c, 1); }},
    {"foldfactor", Value_type::text, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"freegh", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_freegh), 5); }},
    {"g5vxxail_tol_42", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.fit_options.g5vxxail_tol_42); }},
    {"gdense", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.gdense, 1); }},
    {"gkrige", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.gkrige, 1); }},
    {"glmm", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.glmm, 2); }},
    {"hold", Value_type::counts, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) {
       Array1<std::int64_t> list;
       get_value_from_jptr_integer_1d(e, j, n, list);
       // The list is replaced as a whole, not extended, and stays untouched when the read ends in
       // a terminating error.
       if (!e.terminate) c.hold = std::move(list);
     }},
    {"idlimit", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.idlimit, 4); }},
    {"impute", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.impute, 10); }},
    {"imregress", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.imregress, 50); }},
    {"kadj", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.kadj, 1); }},
    {"kcv", Value_type::text, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"kenward", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.ddf, 3); }},
    {"knot_points", Value_type::any, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"knots", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.knots, 20); }},
    {"logfile", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.logfile); }},
    {"maximum_number_of_threads", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_threads), 16); }},
    {"maxiterations", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.maxiterations, 1); }},
    {"missing_values", Value_type::text, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) {
       const std::string t = text(e, j, n);
       // Blank text counts as not given and leaves the field as it was.
       if (e.terminate || without_trailing_blanks(t).empty()) return;
       // Three codes: 0 for mv_fail, -1 for mv_remove and 1 for any other text that is not blank.
       // An unknown word is therefore taken as 1 without a message.
       if (without_trailing_blanks(t) == "mv_fail") c.missing_values = 0;
       else if (without_trailing_blanks(t) == "mv_remove") c.missing_values = -1;
       else c.missing_values = 1;
     }},
    {"msv", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { restart_integer(e, j, n, c, 3); }},
    {"nocheck", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.nocheck, 1); }},
    {"nodisplay", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.nodisplay); }},
    {"nographs", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.nodisplay); }},
    {"onerun", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.onerun); }},
    {"oscillate", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.oscillate, 1); }},
    {"own_program", Value_type::text, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) {
       const std::string t = text(e, j, n);
       if (!e.terminate) c.own_program = std::string(without_trailing_blanks(t));
     }},
    {"outlier", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical_sets(e, j, n, c, aiopt_outlier, 1); }},
    {"ppoints", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.ppoints, 21); }},
    {"process_stage", Value_type::text, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) {
       const std::string t = text(e, j, n);
       // Blank text is not let through here as it is for missing_values: it matches neither word
       // and ends in the error below, with process_stage unchanged.
       if (e.terminate) return;
       if (without_trailing_blanks(t) == "all") {
         c.process_stage = process_stage_all;
       } else if (without_trailing_blanks(t) == "preprocess") {
         c.process_stage = process_stage_preprocess;
       } else {
         eht_add_code(e, ehc_invalid_syntax,
                      "invalid value supplied for option process_stage, was expecting one of: preprocess or all");
       }
     }},
    {"pvsform", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.pvsform, 1); }},
    {"pxem", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_emflag), 2); }},
    {"rename", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.rename, 1); }},
    {"report", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.report, 1); }},
    {"residuals", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.residuals, 1); }},
    {"rowfactor", Value_type::text, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"s2limit", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_fix_small_residual), 1); }},
    {"scale", Value_type::number, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { number(e, j, n, c.scale, 1.0); }},
    {"score", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.score, 1); }},
    {"screen", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.screen, 1); }},
    {"section", Value_type::text, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"slnform", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.slnform, 1); }},
    {"slow", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.integer_options(aiopt_slow), 1); }},
    {"smx", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.smx, 1); }},
    {"spatial", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.spatial); }},
    {"step_size", Value_type::number, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { number(e, j, n, c.step_size, 0.1); }},
    {"summary", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.summary, 1); }},
    {"tabform", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.tabform, 1); }},
    {"tau", Value_type::text, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"testmode", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.testmode); }},
    {"tolerance", Value_type::counts, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) {
       Array1<std::int64_t> list;
       // One or two numbers are expected: the first for aiopt_tolerance, the second for
       // aiopt_tolerance_later. With [3] the later option keeps its value; with [3, 5] they become
       // 3 and 5.
       get_value_from_jptr_integer_1d(e, j, n, list, {.maximum_size = 2});
       if (e.terminate) return;
       // Cleared whenever the key is read without a terminating error, even for an empty list,
       // since the tolerance is then set anew by the job.
       c.fit_state.settled.tolerance_rescued = false;
       // An empty list still means something: it sets the first tolerance to 2. The list counts
       // from 1, so the tests below guard each element before it is read.
       if (list.size() == 0) c.integer_options(aiopt_tolerance) = 2;
       if (list.size() >= 1) c.integer_options(aiopt_tolerance) = list(1);
       if (list.size() >= 2) c.integer_options(aiopt_tolerance_later) = list(2);
     }},
    {"tsv", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { restart_integer(e, j, n, c, 2); }},
    {"twoway", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.twoway); }},
    {"txtform", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.txtform, 1); }},
    {"typeiii", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.fcon, 1); }},
    {"varscale", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.varscale, 1); }},
    {"vgsectors", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.vgsectors, 6); }},
    {"vrb", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical(e, j, n, c.vrb); }},
    {"wvr", Value_type::logical, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { logical_sets(e, j, n, c, aiopt_wv_table, 3); }},
    {"xml", Value_type::any, [](Error_handler&, Json_context&, const Json_value*, Core_data&) {}},
    {"y_missing_values", Value_type::text, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) {
       const std::string t = text(e, j, n);
       if (e.terminate || without_trailing_blanks(t).empty()) return;
       // Only mv_fail gives true; every other text that is not blank gives false, and blank text
       // has already returned.
       c.y_missing_values = without_trailing_blanks(t) == "mv_fail";
     }},
    {"yhtform", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.yhtform, 1); }},
    {"yss", Value_type::number, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { number(e, j, n, c.real_options(aireal_extra_ss), 0.0); }},
    {"yvar", Value_type::count, [](Error_handler& e, Json_context& j, const Json_value* n, Core_data& c) { integer(e, j, n, c.yvar); }},
};

// Adding or removing a row fails the build until this number is changed with it.
static_assert(std::size(option_readers) == 90);

// Plain search from the top for an exact match, with trailing blanks of the key ignored: "kcv  "
// finds "kcv". The pointer leads into the static table, so it stays valid and nobody has to free
// it; null means an unknown key.
const Option_reader* find_reader(std::string_view key) {
  const std::string_view k = without_trailing_blanks(key);
  for (const Option_reader& r : option_readers) {
    if (r.key == k) return &r;
  }
  return nullptr;
}

// The value as it should appear in a warning: a container printed as JSON, a scalar as its text.
// The node is used unchecked and must not be null.
std::string value_text(const Json_value* node) {
  return node->is_container() ? json_print(node) : json_scalar_text(node);
}

// Settles options that depend on each other or use a special value for a default. It has to wait
// until the last key, because keys may come in any order, and it also applies to options the job
// never mentioned.
void adjust_options(Error_handler& errh, Core_data& core) {
  if (core.aipenalty == 0) core.aipenalty = -1;
  // Fewer than three knots is taken as no usable choice: 2 becomes 50, while 3 stays.
  if (core.knots < 3) core.knots = 50;
  if (core.ppoints == 0) core.ppoints = 21;
  // References into the option arrays, so the assignments below change core itself.
  double& adjust = core.real_options(aireal_df_offset);
  std::int64_t& df = core.integer_options(aiopt_df_offset);
  // A negative offset given in one form only is carried to the other. With adjust -2.7 and df 0,
  // df becomes -2, cut towards zero, and adjust stays -2.7; with adjust 0 and df -3, adjust
  // becomes -3.0. Positive values are not copied, and two nonzero values are both kept.
  if (adjust < 0.0 && df == 0) {
    df = static_cast<std::int64_t>(std::trunc(adjust));
  } else if (adjust == 0.0 && df < 0) {
    adjust = static_cast<double>(df);
  }
  // Exactly 9 is turned into 1; other values of this option pass unchanged.
  if (core.integer_options(aiopt_bend) == 9) core.integer_options(aiopt_bend) = 1;
  // Test mode overwrites the test level whatever it was before.
  if (core.testmode) core.integer_options(aiopt_test_level) = 15;
  // The seeds are only read for the note, so the generators must already be seeded when the
  // options are adjusted if it is to show the numbers in use.
  if (core.impute > 0) {
    // The record's first four 4-byte integers: the master seed and the
    // three seeds of the first stream.
    const Random_number_generators& r = core.random_number_generators;
    std::string note = "random number seed " + to_string_integer_i4b(r.master_seed);
    for (std::int64_t i = 1; i <= 3; ++i) note += ", " + to_string_integer_i4b(r.seeds(i, 1));
    eht_add(errh, {.message = note, .etype = etype_note, .no_duplicates = true});
  }
  // The design option wins over term reordering; with design false the setting is left alone.
  if (core.design) core.reorder_terms = false;
  // A positive txtform fills the forms that are still 0: with txtform 2 and tabform 1, tabform
  // stays 1 and the other three become 2. A form the job sets to 0 itself cannot be told from one
  // not given, so it is filled as well.
  if (core.txtform > 0) {
    // The loop runs over addresses because the assignment must reach the fields in core, not
    // copies.
    for (std::int64_t* form : {&core.pvsform, &core.tabform, &core.slnform, &core.yhtform}) {
      if (*form == 0) *form = core.txtform;
    }
  }
}

}  // namespace

// Uses the same table as the reading, so a key accepted here also has a reader. That includes keys
// whose reader does nothing, such as cinv and xml.
bool is_job_option_key(std::string_view key) { return find_reader(key) != nullptr; }

// An unknown key gives Value_type::any, but so do knot_points and xml. The type alone therefore
// does not show whether a key exists; is_job_option_key does.
Value_type job_option_type(std::string_view key) {
  const Option_reader* reader = find_reader(key);
  return reader != nullptr ? reader->type : Value_type::any;
}

// Reads each option in the order of the JSON object and then adjusts the whole set. Several keys
// share a field, such as ddf with kenward, asmv with asuv and emflag with pxem, and for these the
// later key overwrites the earlier. A null options pointer skips the reading but not the
// adjustments.
void update_options_from_jptr(Error_handler& errh, Json_context& json, const Json_value* options, Core_data& core) {
  Frame frame(errh, "UPDATE_OPTIONS_FROM_JPTR");
  // Remembers that the loop broke off, so that a set read only in part is not adjusted.
  bool stopped = false;
  if (options != nullptr) {
    for (const Json_value* child = options->first_child(); child != nullptr; child = child->next_sibling()) {
      if (const Option_reader* reader = find_reader(child->name())) {
        reader->read(errh, json, child, core);
      } else {
        // An unknown key is only a warning and reading goes on with the next one.
        report_json_error(errh, {.value = value_text(child), .key = std::string(without_trailing_blanks(child->name())),
                                 .code = rje_not_implemented, .etype = etype_warning});
      }
      // Checked after every key, since the readers return nothing and report failure only through
      // errh.
      if (errh.terminate) {
        stopped = true;
        break;
      }
    }
  }
  if (!stopped) adjust_options(errh, core);
  // Runs after a broken-off loop too, so that pending JSON errors are still handled before the
  // return.
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
