// The host-communication record: flavour tables, registration of the monitor
// function, the monitor call, the record's dump and the user-abort check.
#include "communication_type.hpp"

#include <vector>

#include "debug_utilities.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Opens the marker file as an existing file; when that works the file is
// closed with deletion. Any failure to open means the file is not there.
bool consume_marker_file(std::string_view file) {
  std::int32_t unit = 0;
  if (fu_open_new_unit(unit, {.file = file, .status = "old", .action = "read"}) != fu_ok) return false;
  // Deleting on close makes a marker count once; a later check will not find the same request
  // again.
  fu_close(unit, "delete");
  return true;
}

}  // namespace

// Replaces the whole record, including any registered monitor function, so registration has to
// come after the reset. standalone picks the spelling of names and operators and turns on output
// to file.
void ct_reset(Communication& comm, bool standalone) {
  comm = Communication{
      .output_to_file = standalone,
      .sa_like = standalone,
      .variable_name_trait = standalone ? "Trait" : "trait",
      .variable_name_mu = "mu",
      .variable_name_mv = "mv",
      .variable_name_units = "units",
      .variable_name_invalid_symbols = standalone ? ".*:/!#$|(" : ".*:/!#$|()",
      .add_term_symbol = standalone ? " " : "+",
      .interaction_symbol = standalone ? "." : ":",
      .drop_term_symbol = "-",
      .factorial_symbol = "*",
      .nested_symbol = "/",
      .level_sep_symbol = "_",
      .fun_arg_sep = ",",
      .fun_open_brace = "(",
      .fun_close_brace = ")",
      .vec_val_sep = ",",
      .vec_open_brace = "[",
      .vec_close_brace = "]",
      .link_fun_name = "str",
      .var_sep_symbol = "!",
      .monfn = nullptr,
  };
}

// Trailing blanks in name are ignored, but the rest must match exactly. With an unknown name the
// function registered earlier stays in place and an error is added.
void ct_register_function(Communication& comm, Error_handler& errh, Monitor_function fn, std::string_view name) {
  Frame frame(errh, "CT_REGISTER_FUNCTION");
  if (without_trailing_blanks(name) == ct_monitor_function_name) {
    comm.monfn = fn;
    return;
  }
  eht_add_code(errh, ehc_invalid_syntax, std::string(without_trailing_blanks(name)) + " is an unknown function type");
}

// A registered function answers yes whatever kind and mode are. Without one, both must be given,
// and only the pair 1, 1 with output_to_file set qualifies.
bool ct_has_monitor_function(const Communication& comm, std::optional<std::int64_t> kind,
                             std::optional<std::int64_t> mode) {
  if (comm.monfn != nullptr) return true;
  if (!kind || !mode) return false;
  return comm.output_to_file && *kind == 1 && *mode == 1;
}

// Sends text to one destination at most: the host function or the output unit. The host's returned
// status becomes an entry in the error handler, which check_for_user_abort can pick up later.
void ct_monitor_function(Communication& comm, Error_handler& errh, std::int64_t kind, std::string_view text,
                         const Ct_monitor_args& args) {
  Frame frame(errh, "CT_MONITOR_FUNCTION");
  bool delivered = false;
  // An explicit mode overrides kind as the route.
  const std::int64_t route = args.mode.value_or(kind);
  // Both conditions sit in one test so that a registered function does not block the output
  // channel: text routed there still reaches the second branch.
  if (comm.monfn != nullptr && route == ct_route_host_function) {
    std::vector<char> c_text;
    convert_fstring_to_cstring(c_text, errh, text);
    // If the conversion yields nothing, the host is not called and delivered stays false.
    if (!c_text.empty()) {
      std::int32_t status = 0;
      comm.monfn(&status, c_text.data(), static_cast<std::uint64_t>(c_text.size()));
      // Positive status means abort, negative means finish, and zero lets the run go on.
      if (status > 0) {
        eht_add(errh, {.ecode = ehc_user_abort, .iv = status});
      } else if (status < 0) {
        // A host may keep returning a finish status on successive calls, hence the request for no
        // duplicates.
        eht_add(errh, {.ecode = ehc_user_finish, .iv = status, .no_duplicates = true});
      }
      delivered = true;
    }
  } else if (comm.output_to_file && !without_trailing_blanks(text).empty() && route == ct_route_output_channel) {
    fu_write_text(args.unit.value_or(fu_stdout_unit), text);
    delivered = true;
  }
  // Callers that pass no pointer simply do not learn the outcome.
  if (args.delivered != nullptr) *args.delivered = delivered;
}

// Fields are printed one level deeper than the title: indent 2 gives 3, and no indent gives 1.
void ct_dump(const Communication& comm, std::optional<std::string_view> title, std::optional<std::int64_t> indent) {
  const std::optional<std::int64_t> inner = indent ? std::optional<std::int64_t>(*indent + 1) : 1;
  dump_title(title, {.framed = true, .level = indent});
  pp_dump_logical_scalar("OUTPUT_TO_FILE", comm.output_to_file, inner);
  pp_dump_logical_scalar("SA_LIKE", comm.sa_like, inner);
  // The table holds pointers, so no strings are copied, and its order is the order of the
  // printout.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"VARIABLE_NAME_TRAIT", &comm.variable_name_trait},
      {"VARIABLE_NAME_MU", &comm.variable_name_mu},
      {"VARIABLE_NAME_MV", &comm.variable_name_mv},
      {"VARIABLE_NAME_UNITS", &comm.variable_name_units},
      {"VARIABLE_NAME_INVALID_SYMBOLS", &comm.variable_name_invalid_symbols},
      {"ADD_TERM_SYMBOL", &comm.add_term_symbol},
      {"INTERACTION_SYMBOL", &comm.interaction_symbol},
      {"DROP_TERM_SYMBOL", &comm.drop_term_symbol},
      {"FACTORIAL_SYMBOL", &comm.factorial_symbol},
      {"NESTED_SYMBOL", &comm.nested_symbol},
      {"LEVEL_SEP_SYMBOL", &comm.level_sep_symbol},
      {"FUN_ARG_SEP", &comm.fun_arg_sep},
      {"FUN_OPEN_BRACE", &comm.fun_open_brace},
      {"FUN_CLOSE_BRACE", &comm.fun_close_brace},
      {"VEC_VAL_SEP", &comm.vec_val_sep},
      {"VEC_OPEN_BRACE", &comm.vec_open_brace},
      {"VEC_CLOSE_BRACE", &comm.vec_close_brace},
      {"LINK_FUN_NAME", &comm.link_fun_name},
      {"VAR_SEP_SYMBOL", &comm.var_sep_symbol},
  };
  for (const auto& [label, value] : texts) pp_dump_character_scalar_noalloc(label, *value, inner);
  pp_dump_logical_scalar("MONFN associated", comm.monfn != nullptr, inner);
  dump_title(title, {.framed = true, .closing = true, .level = indent});
}

// Sets code on every path: to the code of an earlier user request, to that of a marker file just
// consumed, or to ehc_not_defined.
void check_for_user_abort(Error_handler& errh, std::int64_t& code) {
  Frame frame(errh, "CHECK_FOR_USER_ABORT");
  // A request already made through the monitor function comes first.
  for (std::int64_t i = 1; i <= errh.count; ++i) {
    // The first user entry wins, and returning here leaves any marker files on disk.
    if (errh.message(i).etype == etype_user) {
      code = errh.message(i).ecode;
      return;
    }
  }
  code = ehc_not_defined;
  // Abort is tested before finish. If both files exist, only the abort marker is consumed by this
  // call.
  if (consume_marker_file(abort_marker_file)) {
    // The sign of iv follows the monitor function's status: positive for abort, negative for
    // finish.
    eht_add(errh, {.ecode = ehc_user_abort, .iv = 99});
    code = ehc_user_abort;
  } else if (consume_marker_file(finish_marker_file)) {
    eht_add(errh, {.ecode = ehc_user_finish, .iv = -99});
    code = ehc_user_finish;
  }
}

}  // namespace tarvex
