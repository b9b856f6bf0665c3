// The error handler and its routine-name stack.
//
// Adding a message follows a fixed rule set (types and codes decide whether a
// message terminates; continuations inherit from the message before them).
// The handler never reports its own failures: when its storage cannot grow,
// a less severe block makes room for a more severe message, or the new
// message is dropped. The stack reports a push/pop mismatch or an overflow
// once on standard error and switches itself off rather than stopping.
#include "error_handler_type.hpp"
#include "string_utilities.hpp"
#include "alloc_failure.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

#include "fortran_format.hpp"

namespace tarvex {

namespace {

// A stack without storage has capacity 0.
std::int64_t capacity_of(const Error_stack& stack) {
  return stack.names ? static_cast<std::int64_t>(stack.names->size()) : 0;
}

void write_report_line(const std::vector<Fortran_value>& items) {
  const std::string line = list_directed(items) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Both reports end here. Switching the stack off makes later est_add and est_remove calls return
// at once, which is why a report appears only once.
void finish_report(Error_stack& stack) {
  write_report_line({std::string("Clearing stack and ignoring it going forward")});
  std::fflush(stderr);
  est_clear(stack, true);
}

void overflow_report(Error_stack& stack, std::string_view name) {
  write_report_line({std::string("Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_ADD")});
  write_report_line({std::string("       RNAME  = "), std::string(name)});
  // The count must be written before finish_report sets it to 0.
  write_report_line({std::string("   Stack size = "), stack.count});
  finish_report(stack);
}

void mismatch_report(Error_stack& stack, std::string_view name) {
  write_report_line({std::string("Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_REMOVE")});
  write_report_line({std::string("   Stack size = "), stack.count});
  write_report_line({std::string("   RNAME = "), std::string(name)});
  if (stack.count >= 1) {
    // This reference points into the name storage, so it may be used only until finish_report
    // releases that storage.
    const std::string& top = (*stack.names)[static_cast<std::size_t>(stack.count - 1)].name;
    write_report_line({std::string("   Top of Stack = "), top});
    write_report_line({same_padded_text(name, top)});
  }
  finish_report(stack);
}

std::int64_t capacity_of(const Error_handler& errh) {
  return errh.messages ? static_cast<std::int64_t>(errh.messages->size()) : 0;
}

}  // namespace

// Makes room by removing one whole block that is less severe than the new type, judged by the
// numeric type value. The caller must make sure message 1 exists. It returns false and changes
// nothing when no block qualifies.
bool detail::eht_evict_for(Error_handler& errh, std::int64_t etype) {
  const std::int64_t first_type = errh.message(1).etype;
  std::int64_t chosen = 0;
  // The search starts at 2, so the first message is never removed, and only types below the first
  // one's are candidates.
  for (std::int64_t i = 2; i <= errh.count; ++i) {
    const Error_message& m = errh.message(i);
    if (m.etype == etype_continuation || m.etype >= first_type) continue;
    // The lowest type wins and, through the <=, the latest of equals. With types 4, 2, 1, 1, none
    // a continuation, and a new type 3, the fourth message is chosen.
    if (chosen == 0 || m.etype <= errh.message(chosen).etype) chosen = i;
  }
  if (chosen == 0 || etype <= errh.message(chosen).etype) return false;
  std::int64_t block_end = chosen;
  // The continuations go with their head; left behind, they would attach to the block before it.
  while (block_end + 1 <= errh.count && errh.message(block_end + 1).etype == etype_continuation) {
    ++block_end;
  }
  auto& msgs = *errh.messages;
  const auto first = msgs.begin() + (chosen - 1);
  const auto last = msgs.begin() + block_end;
  const auto used_end = msgs.begin() + errh.count;
  // Rotation moves the block behind the remaining messages and keeps their order without needing
  // more slots. Removing 2 and 3 from A B C D gives A D B C, then the last two are reset and the
  // count becomes 2.
  std::rotate(first, last, used_end);
  const std::int64_t removed = block_end - chosen + 1;
  for (std::int64_t i = errh.count - removed + 1; i <= errh.count; ++i) emt_reset(errh.message(i));
  // The loop above derives its range from the old count, so the count is lowered last.
  errh.count -= removed;
  return true;
}

// ---------------------------------------------------------------- stack

void est_initialise(Error_stack& stack) {
  stack.count = 0;
  stack.mode = est_mode_all;
  stack.switched_off = false;
  // If the first allocation fails, the stack is switched off and messages are simply recorded
  // without a stack.
  if (!alloc_succeeds([&] { stack.names.emplace(static_cast<std::size_t>(est_initial_capacity)); })) {
    stack.names.reset();
    stack.mode = est_mode_off;
    stack.switched_off = true;
  }
}

bool est_has_been_initialised(const Error_stack& stack) { return stack.names.has_value(); }

void est_add(Error_stack& stack, std::string_view name) {
  // Storage is created on first use. The switched_off flag keeps a stack that was turned off after
  // a problem from being set up again here, as it too has no names.
  if (!stack.names && !stack.switched_off) est_initialise(stack);
  if (stack.mode == est_mode_off) return;
  // Full storage doubles up to est_max_names. At that limit, or when growing fails, the stack is
  // reported and given up.
  if (stack.count == capacity_of(stack)) {
    if (stack.count >= est_max_names) {
      overflow_report(stack, name);
      return;
    }
    const auto grown = static_cast<std::size_t>(std::min(2 * stack.count, est_max_names));
    if (!alloc_succeeds([&] { stack.names->resize(grown); })) {
      overflow_report(stack, name);
      return;
    }
  }
  ++stack.count;
  (*stack.names)[static_cast<std::size_t>(stack.count - 1)].name.assign(name);
}

void est_remove(Error_stack& stack, std::string_view name) {
  // Once the stack is off, pops are ignored, so the leave calls of routines already entered do no
  // harm.
  if (stack.mode == est_mode_off) return;
  if (stack.count >= 1) {
    std::string& top = (*stack.names)[static_cast<std::size_t>(stack.count - 1)].name;
    // Names must be popped in reverse order of entry. A different name on top, or an empty stack,
    // goes to mismatch_report, which drops the whole stack and not just one name.
    if (same_padded_text(top, name)) {
      top.clear();
      --stack.count;
      return;
    }
  }
  mismatch_report(stack, name);
}

// Without switch_off the mode stays as it is and the next est_add allocates new storage; with it,
// the stack stays off until est_initialise is called.
void est_clear(Error_stack& stack, std::optional<bool> switch_off) {
  stack.count = 0;
  stack.names.reset();
  if (switch_off.value_or(false)) {
    stack.mode = est_mode_off;
    stack.switched_off = true;
  }
}

// The target is wiped before the source is read, so the two must be different objects. Only the
// used names are copied, so the copy's capacity equals its count; an off or empty source passes on
// just its mode.
void est_copy(const Error_stack& source, Error_stack& target) {
  target = Error_stack{};
  target.mode = source.mode;
  if (source.mode != est_mode_off && source.count > 0 && source.names) {
    target.names.emplace(source.names->begin(), source.names->begin() + source.count);
    target.count = source.count;
  }
}

// ---------------------------------------------------------------- messages

void emt_set_from_values(Error_message& record, const Emt_values& values) {
  // The slot may have held an earlier message; the reset also removes that one's stack copy, which
  // the assignments below do not touch.
  emt_reset(record);
  record.message = values.message.value_or(std::string{});
  record.etype = values.etype.value_or(0);
  record.ecode = values.ecode.value_or(0);
  record.iv = values.iv.value_or(0);
  record.rv = values.rv.value_or(0.0);
  record.routine = values.routine.value_or(std::string{});
  record.id = values.id.value_or(0);
  record.location = values.location.value_or(0);
  record.terminate = values.terminate.value_or(false);
  // A new message ends its block until eht_add puts a continuation after it and clears this flag.
  record.last_in_block = true;
  record.adjusted = false;
}

void emt_set_from_type(Error_message& target, const Error_message& source) { target = source; }

void emt_reset(Error_message& record, std::optional<bool> full) {
  record = Error_message{};
  if (full.value_or(false)) record.stack.mode = est_mode_all;
}

// ---------------------------------------------------------------- handler

bool eht_has_been_initialised(const Error_handler& errh) { return errh.messages.has_value(); }

// Empties the handler and clears its terminate state. Existing message storage is kept, so the
// capacity argument counts only when there is none, and an existing stack keeps its names.
void eht_initialise(Error_handler& errh, std::optional<std::int64_t> capacity) {
  errh.count = 0;
  eht_reset_terminate(errh);
  if (!est_has_been_initialised(errh.stack)) est_initialise(errh.stack);
  if (!errh.messages) {
    // A negative capacity becomes 0, which works because eht_add grows the storage before its
    // first store.
    const auto slots = static_cast<std::size_t>(std::max<std::int64_t>(capacity.value_or(eht_default_capacity), 0));
    const bool made = alloc_succeeds([&] { errh.messages.emplace(slots); });
    // Stays not set up after a failure; the next add tries again.
    if (!made) errh.messages.reset();
  }
}

// Each call needs an eht_leave with the same name on every way out of the routine; a missing one
// shows up as a mismatch at a later pop and turns the stack off.
void eht_enter(Error_handler& errh, std::string_view name) {
  if (!eht_has_been_initialised(errh)) eht_initialise(errh);
  est_add(errh.stack, name);
}

void eht_leave(Error_handler& errh, std::string_view name) { est_remove(errh.stack, name); }

// Builds the message in steps, each overriding the one before: the buffer, what the type or code
// implies, then the caller's explicit values. After that come the prefix, the duplicate check,
// making room and storing. A message may be dropped at several of these points, and a dropped one
// does not set the terminate state.
void eht_add(Error_handler& errh, const Eht_add_args& a) {
  std::string text;
  std::int64_t etype = i_not_defined;
  std::int64_t ecode = i_not_defined;
  bool terminate = false;
  std::int64_t id = 0;
  std::int64_t location = 0;
  std::string routine;
  // Asking for the duplicate result also suppresses duplicates, unless no_duplicates is explicitly
  // false; then the result is reported and the message is still added.
  const bool no_duplicates = a.no_duplicates.value_or(a.is_duplicate != nullptr);

  if (a.use_buffer.value_or(false)) text = errh.buffer;
  if (a.location) location = *a.location;
  if (a.ecode) ecode = *a.ecode;

  // An explicit type bypasses the code rules below: code 3 alone gives a terminating error, but
  // code 3 with an error type does not terminate unless asked to.
  if (a.etype && *a.etype != etype_continuation) {
    etype = *a.etype;
  } else if (a.etype) {
    // With no message to continue, the type stays undefined and is settled further down, where the
    // text can still be stored as an error.
    if (errh.count >= 1) {
      const Error_message& prev = errh.message(errh.count);
      etype = etype_continuation;
      if (ecode == i_not_defined) ecode = prev.ecode;
      routine = prev.routine;
      id = prev.id;
      // The location comes from the previous message even when the caller gave one, so filters by
      // location see the block together. Routine and id can still be overridden below.
      location = prev.location;
    }
  } else if ((ecode >= 1 && ecode <= 6) || ecode == ehc_alloc_fail) {
    etype = etype_error;
    terminate = true;
    if (ecode == ehc_alloc_fail) {
      text = "Memory allocation failure";
      // A size of 4096 gives "Memory allocation failure, failed to allocate memory of size 4096".
      if (a.iv) text += ", failed to allocate memory of size " + std::to_string(*a.iv);
    }
  } else if (ecode == ehc_user_abort || ecode == ehc_user_finish) {
    etype = etype_user;
    // Both user codes are recorded, but only the abort terminates.
    terminate = ecode == ehc_user_abort;
    text = ecode == ehc_user_abort ? "User sent an abort code" : "User sent a finish code";
    if (a.iv) text += ", code = " + std::to_string(*a.iv);
  }

  // The caller's routine comes first, then the one inherited by a continuation, then the name on
  // top of the stack.
  if (a.routine) {
    routine = *a.routine;
  } else if (is_all_blank(routine) && errh.stack.count >= 1 && errh.stack.names) {
    routine = (*errh.stack.names)[static_cast<std::size_t>(errh.stack.count - 1)].name;
  }
  if (a.id) id = *a.id;

  // An internal message terminates unless the caller says otherwise; for other types an explicit
  // value also overrides what the code implied.
  if (etype == etype_internal) {
    terminate = a.terminate.value_or(true);
  } else if (a.terminate) {
    terminate = *a.terminate;
  }

  // This stands after the code texts so that the caller's message replaces them, even when it is
  // blank.
  if (a.message) text = *a.message;

  if (etype == i_not_defined) {
    // Without type, code or text there is nothing to record. A text alone becomes an error that
    // does not terminate by default.
    if (is_all_blank(text) && !a.ecode) return;
    etype = etype_error;
  }
  // The no-error code records nothing, whatever else was passed, and leaves the caller's duplicate
  // flag unchanged.
  if (ecode == ehc_noerror) return;

  // The prefix goes on before the duplicate check because the stored texts already carry it.
  // Continuations go without it.
  if (!is_all_blank(errh.msg_prefix) && etype != etype_continuation) text = errh.msg_prefix + text;

  if (a.is_duplicate != nullptr || no_duplicates) {
    bool found = false;
    for (std::int64_t i = 1; i <= errh.count; ++i) {
      const Error_message& m = errh.message(i);
      // Values iv and rv and the location are not compared, so messages that differ only in these
      // count as duplicates.
      if (same_padded_text(m.message, text) && m.etype == etype && m.ecode == ecode &&
          same_padded_text(m.routine, routine) && m.id == id) {
        found = true;
        break;
      }
    }
    if (a.is_duplicate != nullptr) *a.is_duplicate = found;
    if (found && no_duplicates) return;
  }

  if (!eht_has_been_initialised(errh)) {
    // If the storage still cannot be created, the message is lost silently and the next call tries
    // again.
    eht_initialise(errh);
    if (!eht_has_been_initialised(errh)) return;
  }

  if (errh.count >= capacity_of(errh)) {
    const bool grown = alloc_succeeds(
        [&] { errh.messages->resize(errh.messages->size() + static_cast<std::size_t>(eht_default_capacity)); });
    // Eviction reads message 1, so an empty handler must not reach it. If no less severe block
    // exists, the new message is dropped.
    if (!grown && (errh.count == 0 || !detail::eht_evict_for(errh, etype))) return;
  }

  // This waits until a slot is certain; a continuation dropped earlier must not leave its
  // predecessor marked as having a follower.
  if (etype == etype_continuation && errh.count >= 1) errh.message(errh.count).last_in_block = false;

  ++errh.count;
  // The reference is taken after any growth, since resizing the vector would invalidate it.
  Error_message& stored = errh.message(errh.count);
  emt_set_from_values(stored, {.message = std::move(text),
                               .etype = etype,
                               .ecode = ecode,
                               .iv = a.iv.value_or(0),
                               .rv = a.rv.value_or(0.0),
                               .routine = routine,
                               .id = static_cast<std::int32_t>(id),
                               .location = location,
                               .terminate = terminate});

  if (terminate) {
    // The first terminating message determines where and why the handler terminated; later ones
    // leave that record alone.
    if (!errh.terminate) {
      errh.terminated_in = routine;
      errh.terminate_etype = etype;
      errh.terminate_code = ecode;
    }
    errh.terminate = true;
  }

  // The copy shows the routines active at this moment. In the terminating mode only terminating
  // messages pay for it.
  if (errh.stack.mode == est_mode_all || (errh.stack.mode == est_mode_terminating && terminate)) {
    est_copy(errh.stack, stored.stack);
  }
}

void eht_add(Error_handler& errh, std::string_view message, std::int64_t etype) {
  eht_add(errh, {.message = std::string(message), .etype = etype});
}

// No type is passed, so the code makes this a terminating error whose text names the size.
void eht_add_alloc_fail(Error_handler& errh, std::int64_t size, std::optional<std::int32_t> id) {
  eht_add(errh, {.ecode = ehc_alloc_fail, .iv = size, .id = id});
}

void eht_add_code(Error_handler& errh, std::int64_t ecode, std::string_view message) {
  // An empty text is not passed on, because eht_add would take it as an explicit message and
  // overwrite the text implied by the code.
  if (message.empty()) {
    eht_add(errh, {.ecode = ecode});
  } else {
    eht_add(errh, {.message = std::string(message), .ecode = ecode});
  }
}

// Removes all messages, or just those of one location. The terminate state and the stack survive
// unless their options are set, even if the terminating message is removed. The prefix is cleared
// either way, the buffer only in a full reset.
void eht_reset(Error_handler& errh, const Eht_reset_args& args) {
  if (args.location) {
    std::int64_t kept = 0;
    for (std::int64_t i = 1; i <= errh.count; ++i) {
      if (errh.message(i).location == *args.location) continue;
      ++kept;
      // Kept messages move down in order: locations 5, 7, 5, 8 without 5 become 7, 8. The test
      // avoids moving a message onto itself.
      if (kept != i) errh.message(kept) = std::move(errh.message(i));
    }
    // The slots behind the kept messages hold moved-from or removed contents and are reset before
    // the count drops.
    for (std::int64_t i = kept + 1; i <= errh.count; ++i) emt_reset(errh.message(i));
    errh.count = kept;
  } else {
    for (std::int64_t i = 1; i <= errh.count; ++i) emt_reset(errh.message(i));
    errh.count = 0;
    errh.buffer.clear();
  }
  if (args.reset_terminate.value_or(false)) eht_reset_terminate(errh);
  if (args.clear_stack.value_or(false)) est_clear(errh.stack);
  errh.msg_prefix.clear();
}

// Only the handler's state is cleared; the terminate flags of the stored messages remain.
void eht_reset_terminate(Error_handler& errh) {
  errh.terminate = false;
  errh.terminated_in.reset();
  errh.terminate_etype = i_not_defined;
  errh.terminate_code = i_not_defined;
}

void eht_set_msg_prefix(Error_handler& errh, std::optional<std::string_view> prefix) {
  errh.msg_prefix = prefix ? std::string(*prefix) : std::string{};
}

void eht_unset_msg_prefix(Error_handler& errh) { errh.msg_prefix.clear(); }

// Depth 0 is the top of the stack and negative depths count as 0. With 3 names, depth 1 gives the
// second; depth 3 or more gives "UNKNOWN".
std::string eht_current_rname(const Error_handler& errh, std::optional<std::int32_t> depth) {
  const std::int64_t d = std::max<std::int32_t>(depth.value_or(0), 0);
  if (errh.stack.count <= d || !errh.stack.names) return "UNKNOWN";
  return (*errh.stack.names)[static_cast<std::size_t>(errh.stack.count - 1 - d)].name;
}

std::string eht_last_message(const Error_handler& errh) {
  if (errh.count < 1) return {};
  // Walks back over continuations, so the result is the opening text of the last block and not its
  // final line.
  std::int64_t i = errh.count;
  while (i > 1 && errh.message(i).etype == etype_continuation) --i;
  return errh.message(i).message;
}

// Changes only the fields given, in the last message by default. An index out of range, including
// any on an empty handler, is ignored. The handler's own terminate fields are not updated.
void eht_adjust(Error_handler& errh, const Eht_adjust_args& args) {
  const std::int64_t index = args.index.value_or(errh.count);
  if (index < 1 || index > errh.count) return;
  Error_message& m = errh.message(index);
  if (args.message) m.message = *args.message;
  if (args.etype) m.etype = *args.etype;
  if (args.ecode) m.ecode = *args.ecode;
  if (args.routine) m.routine = *args.routine;
  if (args.id) m.id = *args.id;
  if (args.location) m.location = *args.location;
  m.adjusted = true;
}

// Does nothing unless the handler is terminated and, when a code is given, that code matches the
// recorded one.
void eht_replace_terminating_message(Error_handler& errh, const Eht_replace_args& args) {
  if (!errh.terminate || errh.count < 1) return;
  if (args.terminate_code && *args.terminate_code != errh.terminate_code) return;
  // The search runs backwards, so the latest message flagged as terminating is the one replaced.
  std::int64_t index = errh.count;
  while (index >= 1 && !errh.message(index).terminate) --index;
  if (index < 1) return;
  eht_adjust(errh, {.message = args.message,
                    .etype = args.etype,
                    .ecode = args.ecode,
                    .id = args.id,
                    .location = args.location,
                    .index = index});
  if (args.clear_terminate.value_or(false)) {
    // The flag is cleared in both the message and the handler, so this message is not found again
    // as a terminating one.
    errh.message(index).terminate = false;
    eht_reset_terminate(errh);
  }
}

// Each message passes through eht_add, so this handler's prefix and its rules for continuations
// and full storage apply, and stack copies come from this handler's stack. The two handlers must
// differ: appending one to itself would raise the loop's limit with each pass.
void eht_append(Error_handler& errh, const Error_handler& other) {
  for (std::int64_t i = 1; i <= other.count; ++i) {
    const Error_message& m = other.message(i);
    eht_add(errh, {.message = m.message,
                   .etype = m.etype,
                   .ecode = m.ecode,
                   .terminate = m.terminate,
                   .iv = m.iv,
                   .rv = m.rv,
                   .routine = m.routine,
                   .id = static_cast<std::int32_t>(m.id),
                   .location = m.location});
  }
}

std::string etype_as_string(std::int64_t etype) {
  switch (etype) {
    case etype_note: return "note";
    case etype_notice: return "notice";
    case etype_warning: return "warning";
    case etype_error: return "error";
    case etype_user: return "user";
    case etype_info: return "info";
    case etype_internal: return "internal";
    case etype_continuation: return "continuation";
    default: return "unknown";
  }
}

std::string code_as_string(std::int64_t ecode, std::optional<bool> name_only) {
  const char* name = nullptr;
  switch (ecode) {
    case ehc_noerror: name = "ehc_noerror"; break;
    case ehc_invalid_json: name = "ehc_invalid_json"; break;
    case ehc_io_error: name = "ehc_io_error"; break;
    case ehc_invalid_input: name = "ehc_invalid_input"; break;
    case ehc_not_implemented: name = "ehc_not_implemented"; break;
    case ehc_too_small: name = "ehc_too_small"; break;
    case ehc_invalid_syntax: name = "ehc_invalid_syntax"; break;
    case ehc_io: name = "ehc_io"; break;
    case ehc_alloc_fail: name = "ehc_alloc_fail"; break;
    case ehc_not_defined: name = "ehc_not_defined"; break;
    default: break;
  }
  // An unknown code gives just its digits in either form, so 12345 becomes "12345"; a known one
  // gets its number in parentheses unless only the name is wanted.
  if (name == nullptr) return std::to_string(ecode);
  if (name_only.value_or(false)) return name;
  return std::string(name) + " (" + std::to_string(ecode) + ")";
}

}  // namespace tarvex
