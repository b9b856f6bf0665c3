// The message channel of the library. Every routine takes an Error_handler,
// enters a frame named after itself, adds notes, warnings and errors, and
// leaves the frame on every way out. A terminating message sets `terminate`;
// callers test it after each call and return early. Nothing here throws.
//
// Records are values: copying a handler copies its messages and stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "constants.hpp"

namespace tarvex {

// Message types.
inline constexpr std::int64_t etype_note = 1;
inline constexpr std::int64_t etype_notice = 2;
inline constexpr std::int64_t etype_warning = 3;
inline constexpr std::int64_t etype_error = 4;
inline constexpr std::int64_t etype_user = 5;
inline constexpr std::int64_t etype_info = 6;
inline constexpr std::int64_t etype_internal = 999;
inline constexpr std::int64_t etype_continuation = 9999;

// Error codes.
inline constexpr std::int64_t ehc_noerror = 0;
inline constexpr std::int64_t ehc_invalid_json = 1;
inline constexpr std::int64_t ehc_io_error = 2;
inline constexpr std::int64_t ehc_invalid_input = 3;
inline constexpr std::int64_t ehc_not_implemented = 4;
inline constexpr std::int64_t ehc_too_small = 5;
inline constexpr std::int64_t ehc_invalid_syntax = 6;
inline constexpr std::int64_t ehc_io = 7;
inline constexpr std::int64_t ehc_user_abort = 8;
inline constexpr std::int64_t ehc_user_finish = 9;
inline constexpr std::int64_t ehc_alloc_fail = -999;
inline constexpr std::int64_t ehc_not_defined = i_not_defined;

// Routine-name stack modes.
inline constexpr std::int64_t est_mode_off = 0;
inline constexpr std::int64_t est_mode_terminating = 1;
inline constexpr std::int64_t est_mode_all = 2;

inline constexpr std::int64_t est_initial_capacity = 20;
inline constexpr std::int64_t est_max_names = 320;
inline constexpr std::int64_t eht_default_capacity = 20;

struct Error_stack_entry {
  std::string name;
};

struct Error_stack {
  std::int64_t count = 0;
  std::int64_t mode = est_mode_off;
  // Absent storage is an empty optional; its size() is the capacity.
  std::optional<std::vector<Error_stack_entry>> names;
  // Told apart from a new stack: set by a report, cleared by est_initialise.
  bool switched_off = false;
};

void est_initialise(Error_stack& stack);
bool est_has_been_initialised(const Error_stack& stack);
void est_add(Error_stack& stack, std::string_view name);
void est_remove(Error_stack& stack, std::string_view name);
void est_clear(Error_stack& stack, std::optional<bool> switch_off = std::nullopt);
void est_copy(const Error_stack& source, Error_stack& target);

struct Error_message {
  std::int64_t etype = i_not_defined;
  std::int64_t ecode = i_not_defined;
  std::int64_t id = 0;
  std::int64_t iv = 0;
  std::int64_t location = 0;
  double rv = 0.0;
  std::string message;
  std::string routine;
  Error_stack stack;
  bool last_in_block = false;
  bool terminate = false;
  bool adjusted = false;
};

struct Error_handler {
  std::int64_t count = 0;
  bool terminate = false;
  std::string buffer;
  // Absent until set up; size() is the capacity, entries 1..count in use.
  std::optional<std::vector<Error_message>> messages;
  std::optional<std::string> terminated_in;
  std::int64_t terminate_etype = i_not_defined;
  std::int64_t terminate_code = i_not_defined;
  Error_stack stack;
  std::string msg_prefix;
  std::int64_t debug_level = 0;

  // Message i, counted from 1 (1 <= i <= count).
  Error_message& message(std::int64_t i) { return (*messages)[static_cast<std::size_t>(i - 1)]; }
  const Error_message& message(std::int64_t i) const {
    return (*messages)[static_cast<std::size_t>(i - 1)];
  }
};

// The optional arguments of eht_add; absent fields are std::nullopt.
struct Eht_add_args {
  std::optional<std::string> message;
  std::optional<std::int64_t> etype;
  std::optional<std::int64_t> ecode;
  std::optional<bool> terminate;
  std::optional<std::int64_t> iv;
  std::optional<double> rv;
  std::optional<std::string> routine;
  std::optional<std::int32_t> id;
  std::optional<bool> use_buffer;
  std::optional<bool> no_duplicates;
  bool* is_duplicate = nullptr;  // written back when given
  std::optional<std::int64_t> location;
};

void eht_add(Error_handler& errh, const Eht_add_args& args = {});
// Shorthands for the common calls.
void eht_add(Error_handler& errh, std::string_view message, std::int64_t etype);
void eht_add_code(Error_handler& errh, std::int64_t ecode, std::string_view message = {});
// An allocation failure: code ehc_alloc_fail (-999) with the size asked for
// as its integer value, and the caller's message id when it gives one.
void eht_add_alloc_fail(Error_handler& errh, std::int64_t size, std::optional<std::int32_t> id = std::nullopt);

void eht_enter(Error_handler& errh, std::string_view name);
void eht_leave(Error_handler& errh, std::string_view name);
void eht_initialise(Error_handler& errh, std::optional<std::int64_t> capacity = std::nullopt);
bool eht_has_been_initialised(const Error_handler& errh);

struct Eht_reset_args {
  std::optional<bool> reset_terminate;
  std::optional<std::int64_t> location;
  std::optional<bool> clear_stack;
};
void eht_reset(Error_handler& errh, const Eht_reset_args& args = {});
void eht_reset_terminate(Error_handler& errh);
void eht_set_msg_prefix(Error_handler& errh, std::optional<std::string_view> prefix = std::nullopt);
void eht_unset_msg_prefix(Error_handler& errh);
std::string eht_current_rname(const Error_handler& errh, std::optional<std::int32_t> depth = std::nullopt);
std::string eht_last_message(const Error_handler& errh);

struct Eht_adjust_args {
  std::optional<std::string> message;
  std::optional<std::int64_t> etype;
  std::optional<std::int64_t> ecode;
  std::optional<std::string> routine;
  std::optional<std::int32_t> id;
  std::optional<std::int64_t> location;
  std::optional<std::int64_t> index;
};
void eht_adjust(Error_handler& errh, const Eht_adjust_args& args = {});

struct Eht_replace_args {
  std::optional<std::string> message;
  std::optional<std::int64_t> etype;
  std::optional<std::int64_t> ecode;
  std::optional<std::int32_t> id;
  std::optional<std::int64_t> location;
  std::optional<std::int64_t> terminate_code;
  std::optional<bool> clear_terminate;
};
void eht_replace_terminating_message(Error_handler& errh, const Eht_replace_args& args = {});
void eht_append(Error_handler& errh, const Error_handler& other);

std::string etype_as_string(std::int64_t etype);
std::string code_as_string(std::int64_t ecode, std::optional<bool> name_only = std::nullopt);

struct Emt_values {
  std::optional<std::string> message;
  std::optional<std::int64_t> etype;
  std::optional<std::int64_t> ecode;
  std::optional<std::int64_t> iv;
  std::optional<double> rv;
  std::optional<std::string> routine;
  std::optional<std::int32_t> id;
  std::optional<std::int64_t> location;
  std::optional<bool> terminate;
};
void emt_set_from_values(Error_message& record, const Emt_values& values);
void emt_set_from_type(Error_message& target, const Error_message& source);
void emt_reset(Error_message& record, std::optional<bool> full = std::nullopt);

namespace detail {
// Room-making rule used when the message storage cannot grow: removes the
// newest, least severe block after message 1 when it is less severe than a
// new message of type `etype`. False: the new message is to be dropped.
bool eht_evict_for(Error_handler& errh, std::int64_t etype);
}  // namespace detail

// Scoped frame: enters on construction and leaves the same name on every way
// out, so an early return cannot unbalance the stack.
class Frame {
 public:
  // Frame names are string literals, so the view cannot dangle.
  template <std::size_t N>
  Frame(Error_handler& errh, const char (&name)[N]) : errh_(errh), name_(name, N - 1) {
    eht_enter(errh_, name_);
  }
  ~Frame() { eht_leave(errh_, name_); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  Error_handler& errh_;
  std::string_view name_;
};

}  // namespace tarvex
