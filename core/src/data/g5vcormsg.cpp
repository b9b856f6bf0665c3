// The listing printer and the severity count.
#include "data/g5vcormsg.hpp"

#include <algorithm>

#include "string_utilities.hpp"

#include "fortran_format.hpp"

namespace tarvex {

namespace {

// Turns an error handler's stored messages into listing lines and counts those at or above a
// severity. g5vcormsg_print runs print_to once for each distinct unit, and print_to filters the
// messages, adds the prefixes and writes the lines. The stored messages stay as they are until the
// optional reset, which comes after the writing.
void print_to(const Error_handler& errh, const Text_output& out, std::int32_t unit,
              const G5vcormsg_print_args& args) {
  bool written = false;
  // Messages count from 1, so a lower start is raised to 1; a start beyond the count writes
  // nothing at all.
  for (std::int64_t i = std::max<std::int64_t>(args.first.value_or(1), 1); i <= errh.count; ++i) {
    const Error_message& m = errh.message(i);
    if (args.location && m.location != *args.location) continue;
    if (m.etype <= 0) continue;
    // The blank line waits for the first message that passes the filters, so a run with nothing to
    // show leaves no gap in the listing.
    if (!written && args.blank_before.value_or(true)) write_line(out, unit, "");
    written = true;
    const bool internal = m.etype == etype_internal;
    if (internal && !without_trailing_blanks(m.routine).empty()) {
      write_line(out, unit,
                 "Internal: " + std::string(without_trailing_blanks(m.message)) + " (error thrown in " +
                     std::string(without_trailing_blanks(m.routine)) + ")");
    } else {
      write_line(out, unit, g5vcormsg_prefix(m.etype) + m.message);
    }
    if (internal) {
      // Ten blanks match the width of the prefix, which lines the details up under the message
      // text.
      const std::string pad(10, ' ');
      write_line(out, unit, fformat("(A,A,I0)", {pad, std::string("ID   : "), m.id}));
      write_line(out, unit, fformat("(A,A,I0)", {pad, std::string("CODE : "), m.ecode}));
      write_line(out, unit, fformat("(A,A,I0)", {pad, std::string("IV   : "), m.iv}));
      write_line(out, unit, fformat("(A,A,E22.15)", {pad, std::string("RV   : "), m.rv}));
    }
  }
  if (written && args.blank_after.value_or(false)) write_line(out, unit, "");
}

}  // namespace

std::string g5vcormsg_prefix(std::int64_t etype) {
  switch (etype) {
    case etype_note: return "    Note: ";
    case etype_notice: return "  Notice: ";
    case etype_warning: return " Warning: ";
    case etype_error: return "   Error: ";
    case etype_internal: return "Internal: ";
    case etype_continuation: return "        : ";
    default: return etype > 0 ? " Unknown: " : "";
  }
}

void g5vcormsg_print(Error_handler& errh, const Text_output& out, std::int32_t print, std::int32_t unit,
                     const G5vcormsg_print_args& args) {
  if (errh.count <= 0 || !errh.messages || print == 0) return;
  print_to(errh, out, unit, args);
  if (args.unit2 && *args.unit2 != unit) print_to(errh, out, *args.unit2, {.first = args.first});
  // A unit that has already been written is passed over: with unit 6 and both extra units 7, unit
  // 7 gets the messages once.
  if (args.unit3 && *args.unit3 != unit && (!args.unit2 || *args.unit3 != *args.unit2))
    print_to(errh, out, *args.unit3, {.first = args.first});
  // A reset after a print limited by first would also remove messages that this call had skipped.
  if (!args.unit2 && !args.unit3 && !args.first && args.reset.value_or(false))
    eht_reset(errh, Eht_reset_args{.location = args.location});
}

// Types are compared as stored, so a level of 0 or less can also count messages that the printer
// leaves out.
std::int64_t g5verrlev(const Error_handler& errh, std::int64_t level) {
  std::int64_t n = 0;
  for (std::int64_t i = 1; i <= errh.count; ++i) {
    const std::int64_t t = errh.message(i).etype;
    if (t != etype_continuation && t >= level) ++n;
  }
  return n;
}

}  // namespace tarvex
