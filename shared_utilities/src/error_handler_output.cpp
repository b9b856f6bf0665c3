// Message dumps and the "error_information" JSON. Line layouts are given as
// edit-descriptor formats and written through the shared formatter; a
// free-format line is the list-directed form (one leading blank).
#include "error_handler_output.hpp"
#include "string_utilities.hpp"

#include <cmath>

#include "fortran_format.hpp"

namespace tarvex {

namespace {

std::string str(std::string_view s) { return std::string(s); }

void line(const Text_output& out, std::int32_t unit, std::string_view format,
          const std::vector<Fortran_value>& items) {
  write_line(out, unit, fformat(format, items));
}

// stack_name dereferences the optional without a test, so its callers check this first.
bool holds_names(const Error_stack& stack) { return stack.count >= 1 && stack.names.has_value(); }

// Positions are 1-based, with 1 at the bottom of the stack.
const std::string& stack_name(const Error_stack& stack, std::int64_t i) {
  return (*stack.names)[static_cast<std::size_t>(i - 1)].name;
}

}  // namespace

// A continuation carries no type of its own block, so the caller passes the head's type. This
// keeps continuations of an info message unprefixed like their head.
std::string emt_dump_prefix(std::int64_t etype, std::int64_t head_type) {
  switch (etype) {
    case etype_note: return "    Note: ";
    case etype_notice: return "  Notice: ";
    case etype_warning: return " Warning: ";
    case etype_error: return "   Error: ";
    case etype_user: return "    User: ";
    case etype_info: return "";
    case etype_internal: return "Internal: ";
    case etype_continuation: return head_type == etype_info ? "" : "        : ";
    default: return " Unknown: ";
  }
}

void est_dump(const Error_stack& stack, const Text_output& out, std::optional<std::int32_t> unit) {
  const std::int32_t u = unit.value_or(unit_stdout);
  // The heading stays open here, so either the "none available" text or the line end completes it.
  out.write(u, "Stack Information:");
  if (!holds_names(stack)) {
    out.write(u, " none available\n");
    return;
  }
  out.write(u, "\n");
  for (std::int64_t i = 1; i <= stack.count; ++i) line(out, u, "(I5,1X,A)", {i, stack_name(stack, i)});
}

void emt_dump(const Error_message& m, const Text_output& out, std::int32_t unit, bool verbose,
              std::int64_t head_type, std::optional<std::int64_t> index, std::optional<std::int64_t> location) {
  // With a location given, only messages stored with exactly that location are written.
  if (location && *location != m.location) return;
  if (m.etype == 0) return;
  const std::string p = emt_dump_prefix(m.etype, head_type);
  const bool internal = m.etype == etype_internal;
  // A blank routine falls through to the plain form, which keeps the message's trailing blanks.
  if ((internal || verbose) && !is_all_blank(m.routine)) {
    write_line(out, unit, p + str(without_trailing_blanks(m.message)) + " (error thrown in " + str(without_trailing_blanks(m.routine)) + ")");
  } else {
    write_line(out, unit, p + m.message);
  }
  // Internal messages get the detail lines whatever verbose says. Other messages stop after their
  // text in a short dump, and a verbose one inside a block gets only its stack.
  if (!internal) {
    if (!verbose) return;
    if (!m.last_in_block) {
      est_dump(m.stack, out, unit);
      return;
    }
  }
  // The padding is as wide as the prefix, so details line up under the message text; for an info
  // message it is empty.
  const std::string pad(p.size(), ' ');
  if (index) line(out, unit, "(A,A,I0)", {pad, str("MSG ID   : "), *index});
  line(out, unit, "(A,A,A)", {pad, str("CODE     : "), code_as_string(m.ecode)});
  line(out, unit, "(A,A,I0)", {pad, str("LOCATION : "), m.location});
  line(out, unit, "(A,A,I0)", {pad, str("ID       : "), m.id});
  line(out, unit, "(A,A,I0)", {pad, str("IV       : "), m.iv});
  line(out, unit, "(A,A,E22.15)", {pad, str("RV      : "), m.rv});
  line(out, unit, "(A,A,L1)", {pad, str("ADJUSTED : "), m.adjusted});
  line(out, unit, "(A,A,L1)", {pad, str("TERMINATE: "), m.terminate});
  // The test is repeated because an internal message also gets here in a short dump.
  if (verbose) est_dump(m.stack, out, unit);
}

void eht_dump(const Error_handler& errh, const Text_output& out, const Eht_dump_args& args) {
  if (errh.count <= 0 || !errh.messages) return;
  const std::int32_t unit = args.unit.value_or(unit_stdout);
  const bool verbose = args.verbose.value_or(false);
  const bool titled = args.title && !is_all_blank(*args.title);
  const std::string title = titled ? str(without_trailing_blanks(*args.title)) : std::string();
  // message(1) can be read because an empty handler has already returned.
  if (args.blank_first.value_or(true) && errh.message(1).etype > 0) write_line(out, unit, "");
  if (titled) write_line(out, unit, list_directed({title + " ..."}));
  // No head has been seen yet; a continuation in first place is therefore prefixed as one of a
  // non-info message.
  std::int64_t head_type = i_not_defined;
  for (std::int64_t i = 1; i <= errh.count; ++i) {
    const Error_message& m = errh.message(i);
    const bool continuation = m.etype == etype_continuation;
    // The types error, continuation, note give one separator, in front of the note.
    if (i > 1 && !continuation) write_line(out, unit, list_directed({std::string("----")}));
    // Only the last message of a block is dumped verbosely. An error with one continuation prints
    // a plain error line, then the details and stack under the continuation.
    const bool next_continues = i < errh.count && errh.message(i + 1).etype == etype_continuation;
    emt_dump(m, out, unit, verbose && !next_continues, head_type, i, args.location);
    // The head type changes only after the message is written, and continuations leave it alone,
    // so each continuation sees the type that opened its block.
    if (!continuation) head_type = m.etype;
  }
  if (verbose) {
    line(out, unit, "(A,I0)", {str("Debug Level   : "), errh.debug_level});
    line(out, unit, "(A,L5)", {str("Terminate     : "), errh.terminate});
    if (errh.terminate) {
      // This text has no line end; the list-directed name after it completes the line.
      out.write(unit, "Terminated in : ");
      write_line(out, unit,
                 list_directed({errh.terminated_in ? *errh.terminated_in : str("<unspecified routine>")}));
      line(out, unit, "(A,A)", {str("Terminate etype: "), etype_as_string(errh.terminate_etype)});
      line(out, unit, "(A,A)", {str("Terminate code: "), code_as_string(errh.terminate_code)});
    }
  }
  if (titled) write_line(out, unit, list_directed({"... " + title}));
  // The nested call passes nothing but a unit, so it writes a short, untitled dump without the
  // location filter and goes no deeper. With units 6, 9 and 9 the dump reaches unit 9 once, as
  // repeated units are passed over.
  if (args.unit2 && *args.unit2 != unit) eht_dump(errh, out, Eht_dump_args{.unit = *args.unit2});
  if (args.unit3 && *args.unit3 != unit && (!args.unit2 || *args.unit3 != *args.unit2))
    eht_dump(errh, out, Eht_dump_args{.unit = *args.unit3});
  // Each call flushes its own unit, the nested calls included.
  out.flush(unit);
}

void eht_dump(const Error_handler& errh, const Eht_dump_args& args) { eht_dump(errh, standard_text_output(), args); }

// ---- JSON ----

void est_add_to_jptr(const Error_stack& stack, Json_context& json, Json_value* parent, std::string_view name) {
  // An empty stack adds no member at all, so a reader of the JSON must accept a missing "stack".
  if (!holds_names(stack)) return;
  Json_value* array = json_add_array(json, parent, name);
  for (std::int64_t i = 1; i <= stack.count; ++i) json_add_string(json, array, "", stack_name(stack, i));
}

// Zero numbers and blank texts are left out, so a reader takes a missing id, iv, location or rv as
// zero. The type, the code and the three flags are written for each message.
void emt_add_to_jptr(const Error_message& m, Json_context& json, Json_value* parent, std::string_view name) {
  Json_value* node = json_add_object(json, parent, name);
  json_add_string(json, node, "etype", etype_as_string(m.etype));
  json_add_integer(json, node, "ecode", m.ecode);
  // The name-only form gives the bare name of a known code and the decimal digits of an unknown
  // one.
  json_add_string(json, node, "ecode_string", code_as_string(m.ecode, true));
  if (m.id != 0) json_add_integer(json, node, "id", m.id);
  if (m.iv != 0) json_add_integer(json, node, "iv", m.iv);
  if (m.location != 0) json_add_integer(json, node, "location", m.location);
  // The comparison is false for a NaN as well, so a NaN is left out while an infinity is passed
  // on.
  if (std::abs(m.rv) > 0.0) json_add_real(json, node, "rv", m.rv);
  if (!is_all_blank(m.message)) json_add_string(json, node, "message", m.message);
  if (!is_all_blank(m.routine)) json_add_string(json, node, "routine", m.routine);
  est_add_to_jptr(m.stack, json, node, "stack");
  json_add_logical(json, node, "last_in_block", m.last_in_block);
  json_add_logical(json, node, "terminate", m.terminate);
  json_add_logical(json, node, "adjusted", m.adjusted);
}

void eht_add_to_jptr(const Error_handler& errh, Json_context& json, Json_value* parent,
                     std::optional<std::string> name) {
  if (errh.count <= 0 || !errh.messages) return;
  Json_value* node = name ? json_add_object(json, parent, *name) : parent;
  json_add_logical(json, node, "terminate", errh.terminate);
  // The terminate details appear only when the flag is set, and terminated_in only if it was
  // recorded.
  if (errh.terminate) {
    if (errh.terminated_in) json_add_string(json, node, "terminated_in", *errh.terminated_in);
    json_add_integer(json, node, "terminate_etype", errh.terminate_etype);
    json_add_integer(json, node, "terminate_code", errh.terminate_code);
  }
  Json_value* messages = json_add_array(json, node, "messages");
  for (std::int64_t i = 1; i <= errh.count; ++i) emt_add_to_jptr(errh.message(i), json, messages);
  // This is the handler's stack at the time of the call, unlike the copies inside the messages,
  // which date from when each was added.
  est_add_to_jptr(errh.stack, json, node, "stack");
}

std::string eht_to_jstr(const Error_handler& errh) {
  Json_context json;
  Json_tree root = json_new_object();
  // The tree belongs to root, which must live until the text has been printed.
  eht_add_to_jptr(errh, json, root.get(), std::string("error_information"));
  return json_print(root.get());
}

}  // namespace tarvex
