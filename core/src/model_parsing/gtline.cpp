// gtline: the next logical line of a text stream. Reading (l_nextline) takes
// a record in pieces of at most 1000 characters, split at a separator so that
// no field is cut (the text after the split is carried whole into the next
// piece; a field that has no separator within a piece is read on up to the
// 4096 characters of a line), checks that the text is UTF-8 without control
// bytes, and removes comments. The directives of the stream are then handled:
// loops, part selection, included files (confined to the folder of the file
// that names them), assignments, !STOP, !JOB and the
// retired ones, which are reported and returned as they stand.
#include "model_parsing/gtline_mod.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "file_units.hpp"
#include "file_line_limit.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "string_utilities.hpp"
#include "text_output.hpp"

namespace tarvex {

namespace {

namespace fs = std::filesystem;

// Outcomes shared by read_piece and l_nextline. With st_line the text stands in r.line.
// st_read_error leaves the cause in read_rc for gtline to word, while st_fatal means the message
// has already been added, so a caller must not report it again.
constexpr int st_line = 0;
constexpr int st_read_error = 1;
constexpr int st_end_of_file = 2;
constexpr int st_fatal = 3;  // a terminating error was added

// State of one gtline call, handed to the helpers. The stream is held by reference, so when
// open_include or end_include switches it, the caller's own variable changes and the next call
// carries on in the right file.
struct Ctx {
  Error_handler& errh;
  const Communication& comm;
  Gtline_data& r;
  std::int32_t& stream;
  const Gtline_args& args;
  // Starts from the caller's wish, but l_nextline clears it as soon as it handles a line of an
  // included file, and it then stays off for the rest of the call.
  bool report_hash;
  std::int64_t read_rc = fu_ok;  // the unit layer's outcome behind st_read_error
  bool line_written = false;     // l_nextline put text into the line during this call

  // The caller's kind overrides the stream number. Without it the answer follows the stream, so it
  // can change when an include is entered or left. The choice between command and data treatment
  // of tabs, "#" and "//" rests on this.
  std::int32_t kind() const { return args.kind ? *args.kind : stream; }
  bool command() const { return kind() == gtline_command_stream; }
  bool in_include() const { return stream == gtline_include_stream; }
  std::string file_name() const { return in_include() ? r.include_file : std::string(args.main_file); }
  // Names the record last begun in the current file. Lines made by a !FOR loop do not advance
  // file_line, so a message about one of them points at the record that was read last. Take this
  // text before a switch of stream if the message is about the old file.
  std::string where() const {
    return "line " + std::to_string(r.file_line) + " of file " + std::string(without_trailing_blanks(file_name()));
  }
};

// The line's text up to line_end, without trailing blanks. Within one call the
// reader keeps line_end at or beyond the last non-blank, so no scan of the
// whole 4096-character buffer is needed per line.
std::string_view content(const Gtline_data& r) {
  // line_end is the 1-based position after the text: for "AB" it is 3, which gives a length of 2.
  // The clamp keeps a value below 1 or beyond the buffer from producing a bad length.
  const auto end = static_cast<std::size_t>(std::clamp<std::int64_t>(r.line_end - 1, 0, gtline_line_length));
  return without_trailing_blanks(std::string_view(r.line).substr(0, end));
}

// The previous call's line as the caller left it (callers may edit it anywhere).
std::string_view whole_content(const Gtline_data& r) { return without_trailing_blanks(r.line); }

// Puts text at the start of the fixed-width line and blanks what the earlier text leaves behind.
// With 10 characters written before and 4 now, only positions 5 to 10 need blanking, provided
// line_left_alone says that nobody else wrote to the line; otherwise everything after the new text
// is blanked.
void set_line(Gtline_data& r, std::string_view text) {
  // `text` may lie in the line itself (left-justifying): measured before it is overwritten.
  text = text.substr(0, static_cast<std::size_t>(gtline_line_length));
  const auto used = static_cast<std::int64_t>(without_trailing_blanks(text).size());
  r.line.resize(static_cast<std::size_t>(gtline_line_length), ' ');
  // A forward copy is right even when the text comes from further along the same line, because
  // each character moves left and is read before its place is overwritten.
  std::copy(text.begin(), text.end(), r.line.begin());
  // Past the earlier text the line is still blank when only the reader writes it.
  const std::size_t dirty =
      r.line_left_alone ? static_cast<std::size_t>(std::clamp<std::int64_t>(r.written_end, 0, gtline_line_length))
                        : r.line.size();
  if (dirty > text.size())
    std::fill(r.line.begin() + static_cast<std::ptrdiff_t>(text.size()),
              r.line.begin() + static_cast<std::ptrdiff_t>(dirty), ' ');
  // written_end counts trailing blanks of the text too, whereas line_end stops at the last
  // non-blank. The first bounds the next clearing, the second bounds content().
  r.written_end = static_cast<std::int64_t>(text.size());
  r.line_end = used + 1;
}

// A line put in by the reading of one logical line.
void put_line(Ctx& c, std::string_view text) {
  set_line(c.r, text);
  // Tells gtline that the old line has been replaced, so that it does not blank the new text after
  // the read.
  c.line_written = true;
}

// Replaces `from` by `to` within the line's text.
void replace_in_text(Gtline_data& r, char from, char to) {
  // Only the text before line_end is touched. Changing the blank padding as well would, with a
  // tab-to-comma replacement, be needless work over the whole buffer.
  const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(r.line_end - 1, 0, gtline_line_length));
  // Most lines hold none of `from`: a vectorised search finds that out.
  const void* first = std::memchr(r.line.data(), from, std::min(length, r.line.size()));
  if (first == nullptr) return;
  const auto start = r.line.begin() + (static_cast<const char*>(first) - r.line.data());
  std::replace(start, r.line.begin() + static_cast<std::ptrdiff_t>(length), from, to);
}

// Every line is tested against a dozen directive names: the first character
// settles nearly all of them without a call of the comparison.
bool starts(std::string_view t, std::string_view prefix) {
  // The emptiness test has to come before front(), which must not be called on an empty view. An
  // empty prefix matches any text.
  return prefix.empty() || (!t.empty() && t.front() == prefix.front() && t.substr(0, prefix.size()) == prefix);
}
bool is_sep(char c) { return c == ',' || c == ' ' || c == '\t'; }
// The directives without a "!" are words at the line's start: "vpr",
// "VPR" and the spellings of "include".
bool starts_a_directive_word(std::string_view t) {
  // The spellings of "include" need the blank after them, so a data field that merely begins with
  // those letters, such as "included", is not taken for a directive.
  return starts(t, "vpr") || starts(t, "VPR") || starts(t, "INCLUDE ") || starts(t, "Include ") ||
         starts(t, "include ");
}

// Reports a directive that should not arrive here without ending the job; gtline still returns the
// line to its caller. The optional second entry shows the line's text as a continuation of the
// first.
void internal_message(Ctx& c, const std::string& message, bool show_line) {
  eht_add(c.errh, {.message = message, .etype = etype_internal, .terminate = false});
  if (show_line) {
    eht_add(c.errh, {.message = "line: " + std::string(without_surrounding_blanks(content(c.r))),
                     .etype = etype_continuation});
  }
}

// Adds a terminating error but does not leave the caller. Each helper must itself return at once,
// with st_fatal or false where it has a result.
void fatal(Ctx& c, const std::string& message) {
  eht_add(c.errh, {.message = message, .etype = etype_error, .ecode = ehc_invalid_input, .terminate = true});
}

// ---- the text checks ----

// Position (1-based) of the first byte that is a control character other than
// TAB, VT, FF, CR and the end-of-file mark; 0 when none.
std::size_t first_control_byte(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto b = static_cast<unsigned char>(t[i]);
    // The range 9 to 13 also lets a line feed (10) through. gtline looks for that one later and
    // gives it a message of its own about the file's line ends.
    if (b < 32 && !(b >= 9 && b <= 13) && b != 26) return i + 1;
  }
  return 0;
}

// Position (1-based) of the first byte that does not begin or continue a
// well-formed UTF-8 character; 0 when the text is UTF-8.
std::size_t first_invalid_utf8(std::string_view t) {
  // Takes one character at a time: the lead byte fixes how many continuation bytes follow, and cp
  // collects their bits. E2 82 AC gives 2, then 0x82, then 0x20AC, which is accepted. A failure is
  // reported at the lead byte, not at the byte that broke the sequence.
  std::size_t i = 0;
  while (i < t.size()) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Lead bytes C0 and C1 could only encode values below 0x80 in two bytes, and those above F4
    // only values past 0x10FFFF. Leaving them out of the ranges rejects them here and makes an
    // overlong test for two-byte characters unnecessary.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07u;
    } else {
      return i + 1;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The text ends inside a character.
      if (i + k >= t.size()) return i + 1;
      const auto cb = static_cast<unsigned char>(t[i + k]);
      if ((cb & 0xC0u) != 0x80u) return i + 1;
      cp = (cp << 6) | (cb & 0x3Fu);
    }
    // Three- and four-byte forms can still be too long for their value, as E0 80 80, which yields
    // 0. Surrogates (D800 to DFFF) and values above 10FFFF are not characters in UTF-8 either.
    const bool overlong = (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return i + 1;
    i += n + 1;
  }
  return 0;
}

bool text_is_acceptable(Ctx& c, std::string_view t) {
  // Most lines are printable ASCII: one branch-free pass settles them.
  bool printable = true;
  for (const char ch : t) {
    const auto b = static_cast<unsigned char>(ch);
    // Uses & rather than && so that the loop has no branch. A tab or a non-ASCII byte only clears
    // the flag; such a line then goes through the two slower checks below.
    printable &= (b >= 32) & (b < 128);
  }
  if (printable) return true;
  // Control bytes are looked for first, so a binary file is reported as no text file rather than
  // as bad UTF-8.
  if (const std::size_t p = first_control_byte(t); p != 0) {
    fatal(c, "not a text file: control character (code " + std::to_string(static_cast<unsigned char>(t[p - 1])) +
                 ") at character " + std::to_string(p) + " of " + c.where());
    return false;
  }
  if (const std::size_t p = first_invalid_utf8(t); p != 0) {
    fatal(c, "invalid UTF-8 text at character " + std::to_string(p) + " of " + c.where());
    return false;
  }
  return true;
}

// ---- reading one piece of a record ----

void discard_rest_of_record(Ctx& c) {
  // Needed when the rest of a record belongs to a comment or to a rejected line: without it the
  // next read would deliver the remaining pieces as new lines. The carry is part of the same
  // record and goes with it. Does nothing when the record has been read to its end.
  if (c.r.record_pending == 0) return;
  std::string rest;
  fu_read_line(c.stream, rest);
  c.r.record_pending = 0;
  c.r.carry.clear();
}

// Where a piece of a long record is split: the text after position v goes to
// the next piece. 0 with `whole` set: the piece ends at a separator and is
// delivered as it stands; 0 without: the piece holds no separator.
std::size_t split_point(const std::string& piece, bool& whole) {
  // Positions are 1-based, with 0 for "not found". The last quote in the piece is examined first,
  // since a separator inside a quoted field must not be chosen; only when that settles nothing
  // does the last separator of the piece decide.
  whole = false;
  const std::size_t n = piece.size();
  auto last_of = [&](char ch) {
    const std::size_t p = piece.rfind(ch);
    return p == std::string::npos ? std::size_t{0} : p + 1;
  };
  auto last_sep_at_or_before = [&](std::size_t pos) {
    for (std::size_t i = std::min(pos, n); i >= 1; --i) {
      if (is_sep(piece[i - 1])) return i;
    }
    return std::size_t{0};
  };
  const std::size_t last_comma = last_of(','), last_blank = last_of(' ');
  std::size_t q = std::max(last_of('"'), last_of('\''));
  std::size_t v = 0;
  while (q >= 1) {
    // The quote follows a separator, so it opens a field that the piece may not finish. The split
    // goes before it: in 1 2 "ab,c the quote is at 5 and the last blank at 4, so v is 4 and "ab,c
    // is carried whole, with its comma.
    if (q >= 2 && (q - 1 == last_comma || q - 1 == last_blank)) {
      v = last_sep_at_or_before(q);
      break;
    }
    // A quote as the very last character may close a field that is not yet complete. The search
    // steps back to the previous quote of the same sort and tests that as the opening one: for 1
    // "ab" it moves from 6 to 3 and splits at 2. With no earlier quote the general rule below
    // applies.
    if (q == n) {
      const std::size_t prev = q >= 2 ? piece.rfind(piece[q - 1], q - 2) : std::string::npos;
      if (prev == std::string::npos) break;
      q = prev + 1;
      continue;
    }
    // The quote closes a field and a separator follows it, so the split may come right after.
    // Looking as far as q + 2 takes in a second separator, as in a comma followed by a blank.
    if (q + 1 == last_comma || q + 1 == last_blank) v = last_sep_at_or_before(q + 2);
    break;
  }
  // No quote settled the matter. A piece that ends in a separator cuts no field and needs no
  // carry; otherwise the last separator is taken, and 0 tells read_piece to read on.
  if (v == 0) {
    if (n >= 1 && is_sep(piece[n - 1])) {
      whole = true;
      return 0;
    }
    v = last_sep_at_or_before(n);
  }
  return v;
}

// Delivers the next piece of the current record, or the first piece of a new one when
// record_pending is 0. The order matters: join the carry to the new characters, choose the split,
// store the new carry, and only then check the text and put it into the line.
int read_piece(Ctx& c) {
  Gtline_data& r = c.r;
  // The stream's own work strings: a line read costs no allocation once they have grown.
  std::string& piece = r.piece_work;
  piece.clear();
  const bool continued = r.record_pending != 0;
  if (continued) {
    piece.assign(without_trailing_blanks(r.carry));
    r.carry.clear();
    // record_before is the number of characters of this record delivered in earlier pieces, which
    // lets a column in the piece be related to its column in the record.
    r.record_before = r.record_total;
  } else {
    // A caller that finished the record itself (clearing record_pending) leaves no carry behind.
    r.carry.clear();
    r.record_before = 0;
    r.record_total = 0;
  }
  const auto room = static_cast<std::size_t>(gtline_line_length) - piece.size();
  // The carry counts towards the piece length, but at least 100 new characters are asked for while
  // there is room, so that a long carry still makes progress. With a piece length of 1000, a carry
  // of 300 leads to 700 more and a carry of 2000 to 100.
  const std::size_t want =
      std::min(room, std::max<std::size_t>(static_cast<std::size_t>(gtline_piece_length) - std::min(piece.size(), std::size_t{900}), 100));
  std::string& text = r.read_work;
  std::size_t count = 0;
  std::int64_t rc = fu_read_chars(c.stream, want, text, count);
  if (rc == fu_end_of_file) {
    if (!continued || piece.empty()) {
      r.record_pending = 0;
      return st_end_of_file;
    }
    // The file ended with text still carried over. It is treated as the end of the record, so the
    // last field is delivered now and the end of file is met on the next read.
    rc = fu_end_of_record;
    count = 0;
  } else if (rc != fu_ok && rc != fu_end_of_record) {
    c.read_rc = rc;
    return st_read_error;
  }
  // Despite its name this is 0 for the piece that opens a record and 1 for a continuation.
  r.first_piece = continued ? 1 : 0;
  // Counts records, not pieces, so messages give the line number an editor would show.
  if (!continued) ++r.file_line;
  piece.append(text, 0, count);
  // A byte-order mark opening the file is no part of its text.
  if (!continued && r.file_line == 1 && starts(piece, "\xEF\xBB\xBF")) piece.erase(0, 3);

  if (rc == fu_end_of_record) {
    r.record_pending = 0;
  } else {
    r.record_pending = 1;
    // split_point compares quote positions with the last comma and the last blank only. Turning
    // the last tab into a blank lets it take part in that comparison.
    if (const std::size_t t = piece.rfind('\t'); t != std::string::npos) piece[t] = ' ';
    bool whole = false;
    std::size_t v = split_point(piece, whole);
    // A field without a separator in the piece is read on to the line's capacity.
    while (v == 0 && !whole) {
      if (piece.size() >= static_cast<std::size_t>(gtline_line_length)) {
        // The line is full and still holds no separator, so no split could keep the field whole.
        // The rest of the record is skipped before the error is returned.
        fatal(c, "a field longer than " + std::to_string(gtline_line_length) + " characters in " + c.where());
        discard_rest_of_record(c);
        return st_fatal;
      }
      const std::size_t more = std::min<std::size_t>(static_cast<std::size_t>(gtline_piece_length),
                                                     static_cast<std::size_t>(gtline_line_length) - piece.size());
      rc = fu_read_chars(c.stream, more, text, count);
      if (rc != fu_ok && rc != fu_end_of_record && rc != fu_end_of_file) {
        c.read_rc = rc;
        return st_read_error;
      }
      piece.append(text, 0, count);
      // The record or the file ended while reading on, so the field is complete. v is still 0
      // here, and the piece is delivered without a carry.
      if (rc != fu_ok) {
        r.record_pending = 0;
        break;
      }
      v = split_point(piece, whole);
    }
    if (v >= 1) {
      r.carry = piece.substr(v);
      piece.resize(v);
    }
  }
  // Taken after the split, so carried characters are not counted until the piece that delivers
  // them.
  r.record_total = r.record_before + static_cast<std::int64_t>(piece.size());
  // Checking after the split matters for UTF-8: a character cut off by the read limit lies in the
  // carry and is judged once its remaining bytes have been joined to it.
  if (!text_is_acceptable(c, piece)) {
    discard_rest_of_record(c);
    return st_fatal;
  }
  put_line(c, piece);
  return st_line;
}

// ---- loops ----

struct Loop_item {
  // One entry of a !FOR list: a plain text, or a range whose two ends are both integers.
  std::string text;
  bool range = false;
  std::int64_t first = 0, last = 0;
};

// Splits at blanks only; commas and tabs stay inside a word. Runs of blanks give no empty words.
std::vector<std::string> words(std::string_view t) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && t[i] == ' ') ++i;
    const std::size_t s = i;
    while (i < t.size() && t[i] != ' ') ++i;
    if (i > s) out.emplace_back(t.substr(s, i - s));
  }
  return out;
}

// True only when the whole text is one integer that fits. "12a", "+3" and a number too large all
// fail, and loop_item then keeps the entry as plain text.
bool read_int(std::string_view t, std::int64_t& v) {
  if (t.empty()) return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// "1:5" becomes a range and so does "5:1", which counts down. "a:b" or "3:" stays a text and is
// substituted as it stands, in one loop line.
Loop_item loop_item(const std::string& text) {
  Loop_item it{.text = text};
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos && read_int(std::string_view(text).substr(0, colon), it.first) &&
      read_int(std::string_view(text).substr(colon + 1), it.last)) {
    it.range = true;
  }
  return it;
}

// Only stores the loop; the lines are made one per read by next_loop_line. "!FOR 2:4 x !DO Y$S"
// leaves the list "2:4 x", the template "Y$S" and position 1. Both offsets rest on the widths of
// "!FOR " (5) and "!DO " (4).
void start_loop(Ctx& c) {
  Gtline_data& r = c.r;
  const std::string t(content(r));
  std::size_t d = t.find("!DO ", 5);
  if (d == std::string::npos) d = t.find("!do ", 5);
  std::string list = t.substr(5, d - 5);
  r.loop_template = t.substr(d + 4);
  // An assigned name in the list stands for its value, from the name to the list's end.
  const std::string padded_list = list + std::string(gtline_assign_name_length, ' ');
  for (std::int64_t i = 0; i < r.assign_count; ++i) {
    std::string name = r.assign_name[static_cast<std::size_t>(i)];
    name.resize(static_cast<std::size_t>(gtline_assign_name_length), ' ');
    const std::size_t at = padded_list.find(name);
    if (at == std::string::npos) continue;
    const auto& span = r.assign_span[static_cast<std::size_t>(i)];
    // Spans are 1-based with both ends included. An empty value has its end one below its start,
    // which gives length 0.
    std::string value = r.assign_pool.substr(static_cast<std::size_t>(span[0] - 1),
                                             static_cast<std::size_t>(std::max<std::int64_t>(0, span[1] - span[0] + 1)));
    // A "$" written before the name is part of the reference and is dropped with it. It would
    // otherwise stay in front of the substituted value.
    std::size_t from = at;
    if (from >= 1 && list[from - 1] == '$') --from;
    list = list.substr(0, from) + value;
    break;
  }
  std::string joined;
  for (const auto& w : words(list)) joined += (joined.empty() ? "" : " ") + w;
  r.loop_list = joined;
  r.loop_in_range = false;
  // Positions count from 1 and 0 means no loop is active, so an empty list yields no lines at all.
  r.loop_position = joined.empty() ? 0 : 1;
}

// Makes one loop line per call and keeps its place in the reader, since a loop spans many gtline
// calls. For "2:4 x" the values are 2, 3, 4 and x; the position stays at 1 until 4 has been
// delivered, then becomes 2, and 0 after x. False means that a terminating error was added.
bool next_loop_line(Ctx& c) {
  Gtline_data& r = c.r;
  const std::vector<std::string> items = words(r.loop_list);
  const auto idx = static_cast<std::size_t>(r.loop_position);
  if (idx < 1 || idx > items.size()) {
    r.loop_position = 0;
    put_line(c, "");
    return true;
  }
  // The limit covers the loops of a file together: loop_lines is not set back when a new loop
  // starts. It keeps a huge range such as 1:999999999 from running on.
  if (c.args.max_loop_lines && r.loop_lines >= *c.args.max_loop_lines) {
    fatal(c, "the !FOR loop at " + c.where() + " generates more than " + std::to_string(*c.args.max_loop_lines) +
                 " lines, the most this file's loops may generate");
    r.loop_position = 0;
    return false;
  }
  ++r.loop_lines;
  const Loop_item it = loop_item(items[idx - 1]);
  std::string value;
  std::size_t next = idx + 1;
  if (it.range) {
    if (!r.loop_in_range) {
      r.loop_value = it.first;
      r.loop_in_range = true;
    }
    value = std::to_string(r.loop_value);
    // The end is tested before stepping, so the value never goes past it and cannot overflow, even
    // for a range that ends at the largest integer. A range with equal ends gives one line.
    if (r.loop_value == it.last) {
      r.loop_in_range = false;
    } else {
      r.loop_value += it.last > it.first ? 1 : -1;
      next = idx;
    }
  } else {
    value = it.text;
  }
  r.loop_position = next > items.size() ? 0 : static_cast<std::int64_t>(next);
  const std::string line = replace_string(r.loop_template, "$S", value);
  // The length is tested after substitution, because a long value can push a short template past
  // the line. set_line would otherwise cut the text without a word.
  if (static_cast<std::int64_t>(line.size()) > gtline_line_length) {
    fatal(c, "a !FOR line longer than " + std::to_string(gtline_line_length) + " characters in " + c.where());
    r.loop_position = 0;
    return false;
  }
  put_line(c, line);
  return true;
}

// ---- one logical line ----

void hash_notices(Ctx& c, bool treated_as_text) {
  bool dup = false;
  if (treated_as_text) {
    eht_add(c.errh, {.message = "# is treated as a normal alpha character in data file", .etype = etype_notice,
                     .is_duplicate = &dup});
    return;
  }
  eht_add(c.errh, {.message = "# is honoured as a special white-out character in data file", .etype = etype_notice,
                   .is_duplicate = &dup});
  // The advice is a continuation of the notice above, so it is added only when that notice was not
  // a duplicate.
  if (!dup) {
    eht_add(c.errh, {.message = "Use !SPECIALCHAR to treat # as normal character in data file",
                     .etype = etype_continuation});
  }
}

// Loops until a line with text remains after cleaning. The order of sources matters: the text
// after "//" comes first, because it belongs to the line just delivered, then the next line of a
// running loop, and only then the file. Taking the loop first would put its next value ahead of
// the rest of the current one.
int l_nextline(Ctx& c) {
  Gtline_data& r = c.r;
  for (;;) {
    if (c.command() && r.remainder_pending != 0) {
      put_line(c, r.remainder);
      r.remainder_pending = 0;
      r.remainder.clear();
    } else if (r.loop_position >= 1) {
      if (!next_loop_line(c)) return st_fatal;
    } else {
      const int st = read_piece(c);
      if (st != st_line) return st;
    }
    std::string_view t = content(r);
    if (t.empty()) continue;
    // A lone Ctrl-Z is the old end-of-file mark; anything after it is not read.
    if (t.size() == 1 && t[0] == '\x1a') return st_end_of_file;

    if (c.command()) {
      replace_in_text(r, '\t', ' ');
      const std::size_t first = r.line.find_first_not_of(' ');
      // Command lines are left-justified so that directive names can be tested at the first
      // character.
      if (first != std::string::npos && first > 0) put_line(c, std::string_view(r.line).substr(first));
      if (r.line[0] == '#') {
        discard_rest_of_record(c);
        continue;
      }
      // Lines of other parts are dropped here, before they are counted. Those that begin with "!"
      // must go on to gtline, since one of them may be the !PART or !PATH that changes the
      // selection.
      if (r.selected_part >= 1 && r.selected_part != r.current_part && r.line[0] != '!') continue;
    } else {
      // In data a tab separates fields just as a comma does, so two tabs in a row still mark an
      // empty field between them.
      replace_in_text(r, '\t', ',');
    }
    t = content(r);
    if (t.empty()) continue;
    // Counts the non-blank lines handled, including loop lines and each piece of a long record, so
    // it differs from file_line.
    ++r.line_number;
    r.line_end = static_cast<std::int64_t>(t.size()) + 1;

    if (c.in_include()) c.report_hash = false;
    if (const std::size_t h = t.find('#'); h != std::string_view::npos) {
      const std::string_view before = t.substr(0, h), after = t.substr(h);
      bool quoted = false;
      if (before.find('"') != std::string_view::npos) {
        // A "#" counts as quoted when the same quote character stands on both sides of it, as in
        // "a#b" 3. Single quotes are tried only when no double quote comes before it.
        quoted = after.find('"') != std::string_view::npos;
      } else if (before.find('\'') != std::string_view::npos) {
        quoted = after.find('\'') != std::string_view::npos;
      }
      const bool hash_is_text = c.args.hash_is_text.value_or(false);
      if (!quoted) {
        if (c.report_hash && hash_is_text) {
          hash_notices(c, true);
        } else {
          if (c.report_hash) hash_notices(c, false);
          std::fill(r.line.begin() + static_cast<std::ptrdiff_t>(h), r.line.end(), ' ');
          r.line_end = static_cast<std::int64_t>(h) + 1;
          discard_rest_of_record(c);
          // The line held nothing but a comment, so the next one is read.
          if (content(r).empty()) continue;
        }
      }
    }

    if (c.command()) {
      t = content(r);
      if (const std::size_t s = t.find("//"); s != std::string_view::npos) {
        // The remainder is copied out before the line is blanked, as t is only a view of it. From
        // "a // b // c" the first call delivers "a" and keeps " b // c"; the next read starts
        // there and splits again.
        r.remainder = std::string(t.substr(s + 2));
        r.remainder_pending = 1;
        std::fill(r.line.begin() + static_cast<std::ptrdiff_t>(s), r.line.end(), ' ');
        r.line_end = static_cast<std::int64_t>(without_trailing_blanks(r.line).size()) + 1;
      }
    }
    // Records from files with CR LF line ends keep the CR. Once it is a blank, content() no longer
    // sees it, and a line holding only a CR is passed over by the test below.
    replace_in_text(r, '\r', ' ');
    if (!content(r).empty()) return st_line;
  }
}

// ---- directives ----

bool inside_folder(const fs::path& file, const fs::path& folder) {
  // Compares whole path components, so /data/ab does not count as lying inside /data/a, as a
  // comparison of characters would have it. Both paths must already be resolved, since ".." and
  // links are not interpreted here.
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == file.end() || *p != *f) return false;
  }
  return true;
}

// Accepts both kinds of slash. A bare file name gives an empty string, which open_include turns
// into "." when it works out the permitted folder.
std::string folder_of(std::string_view file) {
  const std::size_t s = file.find_last_of("/\\");
  return s == std::string_view::npos ? std::string() : std::string(file.substr(0, s));
}

void write_include_echo(std::string_view shown, std::int64_t line_number) {
  fu_write_formatted(unit_listing, "(' At Input line', i9, '   Include ', a)",
                     {Fortran_value(line_number), Fortran_value(std::string(shown))});
}

// Finds the file, tests its place and switches the reader to it. There is one include stream: an
// include met inside an included file replaces that file, while saved_stream keeps the file that
// held the first include, and reading resumes there. On failure a terminating error is added.
void open_include(Ctx& c) {
  Gtline_data& r = c.r;
  const std::string t(content(r));
  std::size_t i = t.find(' ');
  if (i == std::string::npos) i = t.size();
  while (i < t.size() && t[i] == ' ') ++i;
  std::string name;
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
    // A quoted name may contain blanks. Without a closing quote it runs to the end of the line.
    const std::size_t close = t.find(t[i], i + 1);
    name = t.substr(i + 1, (close == std::string::npos ? t.size() : close) - i - 1);
  } else {
    const std::size_t e = t.find(' ', i);
    name = t.substr(i, (e == std::string::npos ? t.size() : e) - i);
  }
  const std::int64_t skip = std::max<std::int64_t>(
      0, tv_option(c.errh, r.line, "!S!s", 2, {.default_value = 1}, gtline_line_length));
  // Kept now, because the stream and file_line change below and the later messages must still name
  // the line with the directive.
  const std::string where = c.where();

  // Candidates in order: the name as given, the include folder, the folder of
  // the stream's file and the folder of the file that names it. A path read
  // from a file is followed only when it resolves inside the folder of the
  // file whose line names it, or below it, whatever the job's own folders.
  std::error_code ec;
  const std::string main_folder = folder_of(c.args.main_file);
  const std::string naming_folder = folder_of(c.file_name());
  const fs::path allowed = fs::weakly_canonical(fs::path(naming_folder.empty() ? "." : naming_folder), ec);
  // If the folder cannot be resolved, nothing can be shown to lie inside it, and every candidate
  // is refused.
  const bool have_allowed = !ec;
  std::vector<std::pair<fs::path, bool>> candidates;
  const fs::path given(name);
  // A name with a root gets no candidates at all, even if it points into the permitted folder.
  bool outside = given.is_absolute() || given.has_root_name() || given.has_root_directory();
  if (!outside && !name.empty()) {
    // The flag marks candidates built from a file's own folder. If one of those is chosen, its
    // full path is written to the listing whatever the output setting.
    candidates.emplace_back(given, false);
    const std::string prefix(without_surrounding_blanks(r.include_folder));
    if (!prefix.empty()) candidates.emplace_back(fs::path(prefix) / given, false);
    if (!main_folder.empty()) candidates.emplace_back(fs::path(main_folder) / given, true);
    if (!naming_folder.empty() && naming_folder != main_folder)
      candidates.emplace_back(fs::path(naming_folder) / given, true);
  }
  std::string chosen, chosen_canonical;
  bool via_main_folder = false;
  for (const auto& [path, main] : candidates) {
    // The error-code overloads keep a missing file or an unreadable folder from throwing; such a
    // candidate is passed over.
    if (!fs::is_regular_file(path, ec)) continue;
    // Resolving links and ".." first means that the real target is compared with the folder, not
    // the path as it was spelled.
    const fs::path canon = fs::canonical(path, ec);
    if (ec) continue;
    if (!have_allowed || !inside_folder(canon, allowed)) {
      // The search goes on, as a later candidate may still qualify. The flag only chooses the
      // message if none does.
      outside = true;
      continue;
    }
    chosen = path.string();
    chosen_canonical = canon.string();
    via_main_folder = main;
    break;
  }
  // The chain holds the resolved paths of the includes opened since the last end_include. Resolved
  // paths are needed because the same file can be named in several ways; without the test two
  // files naming each other would be read for ever.
  if (!chosen.empty() && std::find(r.include_chain.begin(), r.include_chain.end(), chosen_canonical) !=
                             r.include_chain.end()) {
    fatal(c, "!INCLUDE file " + name + " is included again by the files it includes");
    eht_add(c.errh, {.message = "at " + where, .etype = etype_continuation});
    return;
  }
  if (chosen.empty()) {
    if (outside) {
      fatal(c, "!INCLUDE file " + name + " is outside the folder of the file that names it (" +
                   (naming_folder.empty() ? std::string(".") : naming_folder) +
                   "): an included file must lie in that folder or below it");
    } else {
      fatal(c, "failed to open !INCLUDE file " + name);
    }
    eht_add(c.errh, {.message = "at " + where, .etype = etype_continuation});
    return;
  }
  if (c.in_include()) {
    fu_close(gtline_include_stream);
  } else {
    r.saved_stream = c.stream;
    r.saved_file_line = r.file_line;
  }
  if (fu_open(gtline_include_stream, {.file = chosen, .status = "old", .form = "formatted", .action = "read"}) !=
      fu_ok) {
    fatal(c, "failed to open !INCLUDE file " + name);
    eht_add(c.errh, {.message = "at " + where, .etype = etype_continuation});
    // An include that was being read is closed by now, so the reader goes back to the outer file
    // rather than keep a closed stream.
    c.stream = r.saved_stream;
    r.file_line = r.saved_file_line;
    return;
  }
  if (via_main_folder) {
    write_include_echo(chosen, r.line_number);
  } else if (c.comm.output_to_file) {
    write_include_echo(name, r.line_number);
  }
  c.stream = gtline_include_stream;
  r.include_file = chosen;
  r.include_chain.push_back(chosen_canonical);
  // The new file starts with a fresh record. A carry left from the naming file would otherwise be
  // put in front of its first line.
  r.file_line = 0;
  r.record_pending = 0;
  r.carry.clear();
  std::string skipped;
  for (std::int64_t k = 0; k < skip; ++k) {
    if (fu_read_line(gtline_include_stream, skipped) != fu_ok) break;
    // Skipped records are counted, so that line numbers in messages match the file.
    ++r.file_line;
  }
}

// Returns to the file that held the first include, whatever the depth reached, and clears the
// chain, so that the same file may be included again later from there.
void end_include(Ctx& c) {
  Gtline_data& r = c.r;
  fu_close(gtline_include_stream);
  c.stream = r.saved_stream;
  r.file_line = r.saved_file_line;
  r.include_file.clear();
  r.include_chain.clear();
  r.record_pending = 0;
  r.carry.clear();
}

// Stores a name and its value for later !FOR lists. The name table holds spans into one shared
// pool of text. A value that cannot be stored is reported without ending the job, and the earlier
// definitions stay as they were.
void assign(Ctx& c) {
  Gtline_data& r = c.r;
  const std::string t(content(r));
  const std::string first20 = (t + std::string(20, ' ')).substr(0, 20);
  const std::vector<std::string> w = words(t);
  if (r.assign_count >= gtline_max_assign || w.size() < 3) {
    eht_add(c.errh, {.message = "Too many: Ignoring " + first20 + "...", .etype = etype_error, .terminate = false});
    return;
  }
  const std::string& full_name = w[1];
  const std::string name = full_name.substr(0, static_cast<std::size_t>(gtline_assign_name_length));
  if (full_name.size() > name.size()) {
    eht_add(c.errh, {.message = "!ASSIGN string names are restricted to 8 characters", .etype = etype_warning});
    eht_add(c.errh, {.message = "use \"" + name + "\" rather than \"" + full_name + "\"",
                     .etype = etype_continuation});
  }
  // The search starts at the first blank, past the directive word. For "!ASSIGN A 1 2" a search
  // from the start would find the A of the directive itself.
  const std::size_t name_at = t.find(full_name, t.find(' '));
  std::string value(without_surrounding_blanks(std::string_view(t).substr(name_at + full_name.size())));
  if (starts(value, "!<")) {
    // The length test keeps the two marks from overlapping and the subtraction from going below
    // zero; "!<!>" gives an empty value.
    if (value.size() >= 4 && ends_with(value, "!>")) {
      value = value.substr(2, value.size() - 4);
    } else {
      std::string joined = value.substr(2);
      for (;;) {
        // Continuation lines come through l_nextline, so comments are removed from them as usual.
        // This overwrites the reader's line, which is why t is a copy. The lines are joined by one
        // blank each.
        const int st = l_nextline(c);
        if (st == st_fatal) return;
        if (st != st_line) {
          eht_add(c.errh, {.message = "in Extended !ASSIGN tag !< ... !>, failed to detect closing !>",
                           .etype = etype_error, .terminate = false});
          return;
        }
        const std::string_view next = content(r);
        const std::size_t close = next.find("!>");
        joined += " ";
        joined += next.substr(0, close);
        if (static_cast<std::int64_t>(joined.size()) > gtline_line_length) {
          eht_add(c.errh, {.message = "in Extended !ASSIGN tag !< ... !>, the value is longer than 4096 characters",
                           .etype = etype_error, .terminate = false});
          return;
        }
        if (close != std::string_view::npos) break;
      }
      value = joined;
    }
  }
  std::int64_t used = 0;
  // New text goes after the highest end in use. With spans 1 to 3 and 4 to 9, a value of 4
  // characters gets 10 to 13. The old text of a redefined name is not reclaimed, so repeated
  // redefinitions use up the pool.
  for (std::int64_t i = 0; i < r.assign_count; ++i) used = std::max(used, r.assign_span[static_cast<std::size_t>(i)][1]);
  if (used + static_cast<std::int64_t>(value.size()) > gtline_assign_pool_length) {
    eht_add(c.errh, {.message = "!ASSIGN values exceed 5000 characters: Ignoring " + first20 + "...",
                     .etype = etype_error, .terminate = false});
    return;
  }
  r.assign_work.assign(value);
  r.assign_work.resize(static_cast<std::size_t>(gtline_line_length), ' ');
  r.assign_pool.replace(static_cast<std::size_t>(used), value.size(), value);
  const std::array<std::int64_t, 2> span{used + 1, used + static_cast<std::int64_t>(value.size())};
  if (c.comm.output_to_file) {
    fu_write_formatted(unit_listing, "(' !ASSIGN ', a8, 1x, a)",
                       {Fortran_value(name + std::string(gtline_assign_name_length - name.size(), ' ')),
                        Fortran_value(std::string(without_trailing_blanks(value)))});
  }
  // The entry is written provisionally at the end and counted only at the bottom, once the loop
  // has found that the name is new.
  const auto k = static_cast<std::size_t>(r.assign_count);
  r.assign_name[k] = name;
  r.assign_span[k] = span;
  for (std::size_t i = 0; i < k; ++i) {
    const std::string& old = r.assign_name[i];
    // The old entry takes the new span and the provisional one is cleared. The count stays the
    // same.
    if (old == name) {
      r.assign_span[i] = span;
      r.assign_name[k].clear();
      r.assign_span[k] = {0, 0};
      if (c.comm.output_to_file) {
        fu_write_formatted(unit_listing, "(' NB !ASSIGN ', a, ' redefined!')", {Fortran_value(name)});
      }
      return;
    }
    // A longer name must stand before a shorter one that it begins with, since the table is
    // searched in order and the first match wins. Adding ABC after AB swaps the two.
    if (old.size() < name.size() && starts(name, old)) {
      std::swap(r.assign_name[i], r.assign_name[k]);
      std::swap(r.assign_span[i], r.assign_span[k]);
      break;
    }
  }
  ++r.assign_count;
}

// Reduces the list to one number: the current part if the list contains it, otherwise another
// number from the list, which makes part_skipped true. With "!PART 1 3:5", current part 4 falls in
// the range and is selected; for current part 2 the result is 5 and lines are skipped.
void select_parts(Ctx& c) {
  Gtline_data& r = c.r;
  std::string t(content(r));
  std::replace(t.begin(), t.end(), '-', ':');
  if (r.current_part == 0) r.current_part = 1;
  // With no number in the list, or a leading 0, this start value stands and the current part is
  // selected.
  std::int64_t s = r.current_part;
  bool first_number = true, have_prev = false, colon = false;
  std::int64_t prev = 0;
  for (std::size_t i = 5; i < t.size();) {
    const auto ch = static_cast<unsigned char>(t[i]);
    // Letters and anything else from code 64 up end the list.
    if (ch >= 64) break;
    if (ch >= '0' && ch <= '9') {
      std::int64_t v = 0;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        const std::int64_t d = t[i] - '0';
        // Too long a number stays at the largest integer instead of overflowing.
        v = v > (std::numeric_limits<std::int64_t>::max() - d) / 10 ? std::numeric_limits<std::int64_t>::max()
                                                                    : v * 10 + d;
        ++i;
      }
      if (first_number && v == 0) break;
      first_number = false;
      if (v >= 1) {
        // A range that starts below the current part holds it exactly when its end is not below
        // it. For part 4, 2:6 gives min(4, 6) = 4, a match, while 2:3 gives 3 and the scan goes
        // on.
        if (colon && have_prev && prev < r.current_part) {
          s = std::min(r.current_part, v);
          if (s == r.current_part) break;
        } else {
          s = v;
          if (v == r.current_part) break;
        }
      }
      prev = v;
      have_prev = true;
      colon = false;
      continue;
    }
    if (ch == ':') {
      // A colon counts only after a number. Blanks around it change nothing, but other characters
      // break the range.
      colon = have_prev;
    } else if (ch != ' ') {
      colon = false;
      have_prev = false;
    }
    ++i;
  }
  r.selected_part = s;
}

// A selected part of 0 means no selection has been made, and nothing is skipped.
bool part_skipped(const Gtline_data& r) { return r.selected_part >= 1 && r.selected_part != r.current_part; }

}  // namespace

// Reads logical lines until one is for the caller. Directives handled here loop back for another
// line; the rest return with the text in reader.line. at_end is 1 after a stop, a failed read or
// the end of the data. The order of the tests matters, as the notes below explain.
void gtline(Error_handler& errh, const Communication& comm, Gtline_data& reader, std::int32_t& stream,
            std::int64_t& at_end, const Gtline_args& args) {
  Frame frame(errh, "GTLINE");
  Ctx c{errh, comm, reader, stream, args, args.report_hash.value_or(0) != 0, fu_ok};
  Gtline_data& r = reader;
  at_end = 0;
  auto done = [&] { at_end = r.stopped != 0 ? 1 : 0; };

  if (c.command()) {
    // Once stopped, a command stream answers every further call with !STOP and is not read again.
    if (r.stopped != 0) {
      set_line(r, "!STOP");
      at_end = 1;
      return;
    }
    r.command_stream = stream;
    const std::string_view prev = whole_content(r);
    // The caller has left the closing directive in the line, so the stream is closed and the same
    // line is returned without reading.
    if (starts(prev, "!STOP") || starts(prev, "!JOB")) {
      fu_close(stream);
      done();
      return;
    }
    // A "!" still present in the previous line is a qualifier that the caller did not take out, so
    // it is reported before the line is overwritten.
    if (const std::size_t bang = prev.find('!'); bang != std::string_view::npos) {
      eht_add(errh, {.message = "unrecognised qualifier at character " + std::to_string(bang + 1),
                     .etype = etype_warning});
      eht_add(errh, {.message = std::string(without_surrounding_blanks(prev)), .etype = etype_continuation});
    }
  }

  bool blank_first = true;
  for (;;) {
    // The line starts blank; when the reading puts text in, that text
    // replaces the whole line, so the blanking is needed only when none came.
    c.line_written = false;
    const int st = l_nextline(c);
    if (blank_first && !c.line_written) set_line(r, "");
    blank_first = true;
    // Setting at_end as well makes a caller that loops on it stop.
    if (st == st_fatal || errh.terminate) {
      at_end = 1;
      return;
    }
    if (st == st_read_error) {
      // A file that cannot be read is not the end of its data.
      const std::string line = "line " + std::to_string(r.file_line + 1) + " of file " +
                               std::string(without_trailing_blanks(c.file_name()));
      // The unit layer's code selects the wording; each case ends the job, so a partly read file
      // is not taken for a complete one.
      if (c.read_rc == fu_err_line_too_long) {
        fatal(c, line + " is longer than " + std::to_string(fu_max_line_length) +
                     " characters: a text file holds one record per line; check that the file is a text file");
      } else if (c.read_rc == fu_err_no_memory) {
        fatal(c, "not enough memory to read " + line);
      } else {
        fatal(c, "failed to read " + line);
      }
      at_end = 1;
      return;
    }
    if (st != st_line) {
      // The end of an included file is not the end of the input: reading goes on in the file that
      // named it.
      if (c.in_include()) {
        end_include(c);
        continue;
      }
      if (c.command()) {
        // A command file without a closing directive ends as if !STOP had been written, and later
        // calls get the same answer.
        set_line(r, "!STOP");
        r.stopped = 1;
        r.selected_part = 0;
        fu_close(stream);
        at_end = 1;
        return;
      }
      set_line(r, "");
      at_end = 1;
      return;
    }
    std::string_view t = content(r);
    if (const std::size_t lf = t.find('\n'); lf != std::string_view::npos) {
      eht_add(errh, {.message = "unexpected LineFeed character in character string", .etype = etype_error,
                     .terminate = true});
      eht_add(errh, {.message = "at character " + std::to_string(lf + 1) + " of line", .etype = etype_continuation});
      eht_add(errh, {.message = std::string(t.substr(0, lf)), .etype = etype_continuation});
      eht_add(errh, {.message = "you probably need to convert the file from Unix ASCII to PC ASCII format",
                     .etype = etype_continuation});
      return;
    }
    // Every directive but a few words at the line's start holds a "!": a
    // line of data without one skips their searches.
    const bool bang = t.find('!') != std::string_view::npos;
    // Must come before the test for "$", as the template holds "$S". The generated lines pass
    // through all the tests below on their own, including the one for skipped parts.
    if (bang && (starts(t, "!FOR ") || starts(t, "!for ")) &&
        (t.find("!DO ") != std::string_view::npos || t.find("!do ") != std::string_view::npos)) {
      start_loop(c);
      blank_first = false;
      continue;
    }
    if (t.find('$') != std::string_view::npos) {
      // Macros are not expanded: a "$" outside a loop line is the input's fault.
      fatal(c, "line " + std::to_string(r.file_line) + " holds the character $, which is accepted only in a !FOR "
               "loop line (macros are not expanded)");
      eht_add(c.errh, {.message = "line: " + std::string(without_surrounding_blanks(content(r))),
                       .etype = etype_continuation});
      done();
      return;
    }
    if (bang) {
      // The tests below mostly look for capitals only. The view is taken again afterwards because
      // the line has been edited.
      upcase_all_directives(r.line, std::min<std::int64_t>(350, static_cast<std::int64_t>(t.size())));
      t = content(r);
      // Handled before the skipping below; otherwise a selection could not be changed from within
      // a part that is being skipped.
      if (starts(t, "!PATH") || starts(t, "!PART")) {
        select_parts(c);
        continue;
      }
    }
    if (part_skipped(r)) {
      ++r.part_skipped_lines;
      continue;
    }
    // Plain data leaves here, without the directive tests.
    if (!bang && !starts_a_directive_word(t)) {
      done();
      return;
    }
    if (starts(t, "!IF")) {
      internal_message(c, "do not expect to be processing the !IF directive in gtline", true);
      done();
      return;
    }
    if (starts(t, "!PI") || starts(t, "!VP") || starts(t, "vpr") || starts(t, "VPR")) {
      internal_message(c, "not expecting to have to handle VPREDICT in gtline", false);
      done();
      return;
    }
    if (starts(t, "!CALL ") && !is_all_blank(r.line.substr(6, 6))) {
      eht_add(errh, {.message = "no longer supporting the !CALL directive", .etype = etype_internal,
                     .terminate = true});
      done();
      return;
    }
    if (starts(t, "INCLUDE ") || starts(t, "Include ") || starts(t, "include ") || starts(t, "!INC")) {
      open_include(c);
      if (errh.terminate) {
        at_end = 1;
        return;
      }
      continue;
    }
    if (starts(t, "!")) {
      const std::string_view first10 = t.substr(0, 10);
      if (starts(t, "!TRACE")) continue;
      // A "!" followed by a blank is a remark: it is copied to the listing if there is one and
      // never reaches the caller.
      if (r.line[1] == ' ') {
        if (comm.output_to_file) fu_write_text(unit_listing, t);
        continue;
      }
      if (first10.find("!ASS") != std::string_view::npos) {
        assign(c);
        if (errh.terminate) {
          at_end = 1;
          return;
        }
        continue;
      }
      if (starts(t, "!EN")) {
        // Any directive beginning !EN is handled as !STOP, and the caller sees that text.
        set_line(r, "!STOP");
        t = content(r);
      }
      if (starts(t, "!STO")) {
        r.stopped = 1;
        // Only a command stream is closed here; for other streams the closing is left to the
        // caller.
        if (c.command()) fu_close(stream);
        at_end = 1;
        return;
      }
      if (starts(t, "!JOB")) {
        // Ends this job's commands but not the input, so stopped is left alone. The next call on
        // the command stream finds !JOB in the line and returns it again.
        r.job_seen = 1;
        if (c.command()) fu_close(stream);
        done();
        return;
      }
      if (first10.find("!CY") != std::string_view::npos) {
        internal_message(c, "was not expecting to get to the !CYCLE code in GTLINE anymore", false);
        done();
        return;
      }
    }
    if (part_skipped(r)) {
      ++r.part_skipped_lines;
      continue;
    }
    // The lower-case spelling is tested too, as only the first 350 characters were put in
    // capitals. A number below 1 leaves the current part as it is, and a line with no other text
    // is not returned.
    if (t.find("!DOP") != std::string_view::npos || t.find("!dop") != std::string_view::npos) {
      const std::int64_t part = tv_option(errh, r.line, "!DOP!dop", 4, {.default_value = 1}, gtline_line_length);
      if (part >= 1) r.current_part = part;
      t = content(r);
      if (t.empty()) continue;
    }
    if (t.find("!?") != std::string_view::npos) {
      // Only reported: the line still goes to the caller.
      internal_message(c, "not expecting to hit the !? directive in GTLINE", false);
    }
    done();
    return;
  }
}

}  // namespace tarvex
