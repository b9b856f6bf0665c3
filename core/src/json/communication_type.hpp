// The host-communication record of a model-fit object: the syntax flavour of
// model formulae and names, and the monitor function the host registered.
//
// Two flavours, chosen at reset: the host flavour ("+" joins terms, ":"
// crosses them, "trait" is the reserved trait name) and the standalone
// flavour (blank, ".", "Trait"), which also writes monitor texts to an output
// channel when no function is registered. The formula readers take their
// symbols from here, the name checks the reserved names and invalid symbols.
//
// The monitor function is a plain C function pointer owned by the host; the
// record never releases it. It is called synchronously, on the thread of the
// exported call, with a text that lives only for the call. Its answer travels
// as a user message on the error handler: a positive status aborts (code 8,
// terminating), a negative one asks to finish (code 9, not terminating).
// check_for_user_abort finds such a message, or the marker files
// "ABORTTVQ.NOW" / "FINALTVQ.NOW" in the working folder (fixed names: no
// host input makes up a path); a marker file is deleted once seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"

namespace tarvex {

// The host's monitor function: status (0 on entry, the answer on return),
// the text followed by a NUL, and the text length with the NUL. Same type as
// ctvq_monitor_function of the public header.
using Monitor_function = void (*)(std::int32_t* status, const char* text, std::uint64_t length);

// Routes of a monitor text (see ct_monitor_function).
inline constexpr std::int64_t ct_route_output_channel = 1;
inline constexpr std::int64_t ct_route_host_function = 2;

inline constexpr std::string_view ct_monitor_function_name = "MONITOR_FUNCTION";
inline constexpr std::string_view abort_marker_file = "ABORTTVQ.NOW";
inline constexpr std::string_view finish_marker_file = "FINALTVQ.NOW";

struct Communication {
  bool output_to_file = false;
  bool sa_like = false;
  std::string variable_name_trait;
  std::string variable_name_mu;
  std::string variable_name_mv;
  std::string variable_name_units;
  std::string variable_name_invalid_symbols;
  std::string add_term_symbol;
  std::string interaction_symbol;
  std::string drop_term_symbol;
  std::string factorial_symbol;
  std::string nested_symbol;
  std::string level_sep_symbol;
  std::string fun_arg_sep;
  std::string fun_open_brace;
  std::string fun_close_brace;
  std::string vec_val_sep;
  std::string vec_open_brace;
  std::string vec_close_brace;
  std::string link_fun_name;
  std::string var_sep_symbol;
  Monitor_function monfn = nullptr;  // not owned
};

// Every field to the values of the flavour: standalone true selects the
// standalone flavour (and output to a channel), false the host flavour. No
// function is registered afterwards.
void ct_reset(Communication& comm, bool standalone);

// Frame "CT_REGISTER_FUNCTION". The name "MONITOR_FUNCTION" (trailing blanks
// ignored, exact case) makes `fn` the monitor function, replacing an earlier
// one; any other name is an error (code 6) and leaves the record unchanged.
void ct_register_function(Communication& comm, Error_handler& errh, Monitor_function fn, std::string_view name);

// True when a function is registered; otherwise false unless both kind and
// mode are given, and then true exactly for output to a channel with kind 1
// and mode 1.
bool ct_has_monitor_function(const Communication& comm, std::optional<std::int64_t> kind = std::nullopt,
                             std::optional<std::int64_t> mode = std::nullopt);

struct Ct_monitor_args {
  // The route of the text (ct_route_host_function or ct_route_output_channel);
  // when absent the kind names the route.
  std::optional<std::int64_t> mode;
  std::optional<std::int32_t> unit;  // output channel of route 1; default standard output
  bool* delivered = nullptr;         // out: the text was handed to the function or written
};

// Frame "CT_MONITOR_FUNCTION". Sends one text to the host.
//
// One routine serves two kinds of caller. The job-level callers give only a
// kind, and it is the route: 2 hands the text to the registered function,
// 1 writes it to the output channel. The iteration monitor gives a kind that
// says what the message is (2 the trace line, 3 the held messages) and a mode
// that is the route. The rule: the route is the mode when one is given, else
// the kind. So every text sent on route 2 reaches the registered function,
// whatever its kind.
//
// Route 2 with a function registered: the text without trailing blanks and a
// NUL is passed with its length (NUL included); the answer is turned into a
// user message (positive: code 8 with the status, terminating; negative:
// code 9 with the status, added once). Route 1 with output to a channel and a
// text that is not blank: the text is written as one line. Otherwise nothing
// happens and the text is not delivered.
void ct_monitor_function(Communication& comm, Error_handler& errh, std::int64_t kind, std::string_view text,
                         const Ct_monitor_args& args = {});

// The record on the debug channel: one line per field and last whether a
// function is registered ("MONFN associated").
void ct_dump(const Communication& comm, std::optional<std::string_view> title = std::nullopt,
             std::optional<std::int64_t> indent = std::nullopt);

// Frame "CHECK_FOR_USER_ABORT". `code` becomes 8 (abort), 9 (finish) or
// -987654 (nothing asked). A user message already held gives its code at
// once; otherwise the abort marker file wins over the finish marker file, the
// file found is deleted and its message (code 8 with 99, or code 9 with -99)
// is added. A marker file that cannot be opened counts as absent.
void check_for_user_abort(Error_handler& errh, std::int64_t& code);

}  // namespace tarvex
