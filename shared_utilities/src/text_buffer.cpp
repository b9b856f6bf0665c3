// The text buffer (see text_buffer.hpp). Reading measures every line first
// (in pieces, so lines of any length are taken whole), then rewinds and reads
// each line into a text of exactly its length.
#include <algorithm>
#include <utility>
#include <vector>

#include "alloc_failure.hpp"
#include "alloc_utils.hpp"
#include "file_io_utilities.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::int64_t initial_length_room = 500;
// Equals the length of the placeholder below, so a missing label still fits its column in tb_dump.
constexpr std::int64_t missing_label_width = 15;
constexpr std::string_view not_allocated = "<not allocated>";

// The view points into the line's own text, so it must not be used after that text is changed or
// moved. A missing text reads as empty.
std::string_view text_of(const Text_line& l) { return l.text ? std::string_view(*l.text) : std::string_view{}; }
std::string_view label_of(const Text_line& l) { return l.label ? std::string_view(*l.label) : std::string_view{}; }

}  // namespace

// ---- lines ----

void tl_set(Text_line& line, std::optional<std::string_view> text, std::optional<std::string_view> label,
            std::optional<std::int64_t> number) {
  // Taken before the text is filled in below, because only a line that had no text gets its number
  // reset. Setting just the label of a line with text and number 7 leaves both alone.
  const bool had_text = line.text.has_value();
  if (number) {
    line.number = *number;
  } else if (!had_text) {
    line.number = 0;
  }
  if (text) {
    line.text = std::string(*text);
  } else if (!line.text) {
    line.text = std::string();
  }
  if (label) {
    line.label = std::string(*label);
  } else if (!line.label) {
    line.label = std::string();
  }
}

void tl_copy(Text_line& line, const Text_line& source) { line = source; }

void tl_partial_copy(Text_line& line, const Text_line& source, std::optional<std::int64_t> first,
                     std::optional<std::int64_t> last) {
  // Copying the whole line first carries over label and number; only the text is cut afterwards. A
  // source without a text leaves the target without one.
  line = source;
  if (!source.text) return;
  const auto length = static_cast<std::int64_t>(source.text->size());
  const std::int64_t f = first.value_or(1);
  // With "abcdef", first 2 and last 4 give substr(1, 3), "bcd". First 7 gives l = 6 < f and so an
  // empty text, which keeps substr from ever starting past the end.
  const std::int64_t l = std::min(last.value_or(length), length);
  if (f <= 0 || l < f) {
    line.text = std::string();
  } else {
    line.text = source.text->substr(static_cast<std::size_t>(f - 1), static_cast<std::size_t>(l - f + 1));
  }
}

// ---- the buffer ----

std::int64_t tb_num_lines(const Text_buffer& buffer) { return buffer.lines.allocated() ? buffer.lines.size() : 0; }

bool tb_is_empty(const Text_buffer& buffer) { return tb_num_lines(buffer) == 0; }

void tb_empty(Text_buffer& buffer) { buffer.lines.allocate(1, 0); }

void tb_dump(const Text_buffer& buffer, std::optional<std::string_view> title) {
  if (title) fu_write_text(fu_stdout_unit, concat({" ", without_trailing_blanks(*title), " ..."}));
  if (tb_is_empty(buffer)) {
    fu_write_text(fu_stdout_unit, " buffer is empty");
  } else {
    // The label column is as wide as the widest label. Labels are set flush right in it: with w =
    // 3, the label "7" gets two blanks in front.
    std::size_t w = 0;
    for (const Text_line& l : buffer.lines)
      w = std::max<std::size_t>(w, l.label ? l.label->size() : static_cast<std::size_t>(missing_label_width));
    for (const Text_line& l : buffer.lines) {
      const std::string_view label = l.label ? std::string_view(*l.label) : not_allocated;
      std::string line(w > label.size() ? w - label.size() : 0, ' ');
      line += label.substr(0, std::min(w, label.size()));
      line += "   ";
      line += l.text ? std::string_view(*l.text) : not_allocated;
      fu_write_text(fu_stdout_unit, line);
    }
  }
  if (title) fu_write_text(fu_stdout_unit, " ... " + std::string(without_trailing_blanks(*title)));
}

void tb_read_from_file(Text_buffer& buffer, Error_handler& errh, std::int32_t unit, std::optional<bool> compress) {
  Frame frame(errh, "TB_READ_FROM_FILE");
  // The old lines are dropped before reading starts, so a failure while measuring leaves a buffer
  // without lines.
  buffer = Text_buffer{};
  Array1<std::int64_t> lengths;
  if (!lengths.try_allocate(1, initial_length_room)) {
    eht_add_alloc_fail(errh, initial_length_room, 1);
    return;
  }
  std::int64_t n = 0;
  for (;;) {
    std::int64_t length = 0;
    std::int64_t status = 0;
    get_file_line_length(unit, length, status);
    // An end of file that still delivered characters is a last line without a line end and counts;
    // one with length 0 only ends the loop.
    const bool record = status == 0 || (status == fu_end_of_file && length >= 1);
    if (!record) break;
    if (n == lengths.size()) {
      reallocate_integer_i8b_1d(errh, lengths, {.n = n + 1, .keep = true, .exact = false});
      if (errh.terminate) return;
    }
    lengths(++n) = length;
    if (status != 0) break;
  }
  Array1<Text_line> lines;
  if (!lines.try_allocate(1, n)) {
    eht_add_alloc_fail(errh, n, 2);
    return;
  }
  // The second pass starts at the top of the file, while measuring began at the current position.
  // Unless the unit was at its start, line k would be paired with the length of another line.
  fu_rewind(unit);
  const bool squeeze = compress.value_or(false);
  for (std::int64_t k = 1; k <= n; ++k) {
    std::string text;
    if (fu_read_line(unit, text) != fu_ok) {
      // The buffer still receives all n lines: those before k are filled, and those from k on have
      // neither text nor label.
      eht_add(errh, "error reading into buffer at line " + std::to_string(k), etype_internal);
      buffer.lines = std::move(lines);
      return;
    }
    // Brings the text to exactly its measured length, padding with blanks where the read returned
    // fewer characters.
    if (!eht_try_alloc(errh, lengths(k), [&] { text.resize(static_cast<std::size_t>(lengths(k)), ' '); }, 3)) {
      buffer.lines = std::move(lines);
      return;
    }
    if (squeeze) compress_white_space(text);
    lines(k).text = std::move(text);
    lines(k).label = std::to_string(k);
    lines(k).number = 0;
  }
  buffer.lines = std::move(lines);
}

void tb_remove_lines(Text_buffer& buffer, Error_handler& errh, std::optional<std::int64_t> first,
                     std::optional<std::int64_t> last) {
  Frame frame(errh, "TB_REMOVE_LINES");
  const std::int64_t n = tb_num_lines(buffer);
  const std::int64_t f = std::max<std::int64_t>(first.value_or(1), 1);
  // With 5 lines, first 2 and last 9 give l = 5 and a remaining size of 1. In an empty buffer l is
  // at most 0, so the test below returns before any line is touched.
  const std::int64_t l = std::min(last.value_or(n), n);
  if (l < f) return;
  const std::int64_t size = n - (l - f + 1);
  Array1<Text_line> kept;
  // Room is obtained before any line is moved out, so a failure here leaves the buffer as it was.
  // The lines that stay keep their labels; nothing is renumbered.
  if (!kept.try_allocate(1, size)) {
    eht_add_alloc_fail(errh, size);
    return;
  }
  std::int64_t k = 0;
  for (std::int64_t i = 1; i <= n; ++i)
    if (i < f || i > l) kept(++k) = std::move(buffer.lines(i));
  buffer.lines = std::move(kept);
}

void tb_combine_lines(Text_buffer& buffer, Error_handler& errh, std::int64_t i, std::optional<std::int64_t> j) {
  Frame frame(errh, "TB_COMBINE_LINES");
  const std::int64_t n = tb_num_lines(buffer);
  const std::int64_t other = j.value_or(i + 1);
  // For the last line the default partner is n + 1, so the call does nothing.
  if (i < 1 || i > n || other < 1 || other > n) return;
  Text_line& target = buffer.lines(i);
  const Text_line& source = buffer.lines(other);
  target.text = std::string(text_of(target)) + std::string(text_of(source));
  target.label = std::string(label_of(target)) + std::string(label_of(source));
  // This replaces the line array, so target and source must not be used afterwards.
  tb_remove_lines(buffer, errh, other, other);
}

std::string tb_combine_num_info(std::string_view first, std::string_view second) {
  const std::string joined = std::string(first) + "." + std::string(second);
  const String_array parts = parse_string(joined, {.separators = ".", .tidy = false});
  std::vector<std::string> kept;
  for (std::int64_t i = 1; i <= sat_size(parts); ++i) {
    const std::string part(without_trailing_blanks(parts.at(i)));
    if (is_all_blank(part)) continue;
    if (std::find(kept.begin(), kept.end(), part) == kept.end()) kept.push_back(part);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '.';
    out += kept[i];
  }
  return out;
}

std::string concatenate_text_line(std::span<const Text_line> lines, std::optional<std::string_view> separator,
                                  std::optional<std::int64_t> first, std::optional<std::int64_t> last) {
  const auto size = static_cast<std::int64_t>(lines.size());
  std::int64_t f = first.value_or(1);
  if (f <= 0) f = 1;
  const std::int64_t l = std::min(last.value_or(size), size);
  std::string out;
  if (l < f) return out;
  const std::string_view sep = separator.value_or(" ");
  // The first text goes in without a separator, so separators stand only between lines. A line
  // with a missing or empty text still gets its separator: "a", none, "c" give "a", two blanks,
  // "c".
  out = text_of(lines[static_cast<std::size_t>(f - 1)]);
  for (std::int64_t k = f + 1; k <= l; ++k) {
    out += sep;
    out += text_of(lines[static_cast<std::size_t>(k - 1)]);
  }
  return out;
}

void parse_string_to_text_line(Array1<Text_line>& lines, Error_handler& errh, std::string_view text,
                               std::string_view separators, const Parse_string_to_text_line_args& args) {
  Frame frame(errh, "PARSE_STRING_TO_TEXT_LINE");
  const String_array parts = parse_string(
      text, {.separators = std::string(separators), .open = args.open, .close = args.close,
             .split_brackets = args.split_brackets});
  const std::int64_t n = sat_size(parts);
  Array1<Text_line> made;
  if (!made.try_allocate(1, n)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  // The numbers keep their default of 0. The caller's array is replaced only after all parts are
  // copied, so the text may be a view into one of its lines.
  for (std::int64_t k = 1; k <= n; ++k) {
    made(k).text = parts.at(k);
    made(k).label = std::to_string(k);
  }
  lines = std::move(made);
}

void tb_insert(Text_buffer& buffer, Error_handler& errh, const Tb_insert_args& a) {
  Frame frame(errh, "TB_INSERT");
  if (!a.lines && !a.line && !a.text) return;
  const std::string prefix(a.prefix.value_or(""));
  const std::string suffix(a.suffix.value_or(""));
  // For a given array of lines, a blank prefix or suffix counts as absent; a single line or text
  // gets it attached regardless.
  const bool prefix_added = !is_all_blank(prefix);
  const bool suffix_added = !is_all_blank(suffix);
  const bool keep_blank = a.keep_blank.value_or(true);
  // Tested before empty_first acts, so a skipped blank text does not empty the buffer either.
  // Blank lines of an array are dropped one by one further down.
  if (!keep_blank && !a.lines) {
    const std::string_view own = a.line ? text_of(*a.line) : *a.text;
    if (is_all_blank(own) && !prefix_added && !suffix_added) return;
  }
  // Must come before the count: n is then 0 and p is 1, which turns replace and merge off. The
  // given lines must not lie in this buffer when this is set, as they are released here before
  // being read.
  if (a.empty_first.value_or(false)) tb_empty(buffer);
  const std::int64_t n = tb_num_lines(buffer);
  // With 5 lines, position 0 becomes 1, and 99 or none becomes 6. Position 6 is past the end,
  // where there is no line to replace or take a label from.
  const std::int64_t p = std::clamp<std::int64_t>(a.position.value_or(n + 1), 1, n + 1);
  const bool inside = p <= n;
  const bool replace = a.replace.value_or(false) && inside;
  const bool merge = a.merge_labels.value_or(false) && inside;

  std::vector<Text_line> inserted;
  // The new lines are built as copies while the buffer is only read, so running out of memory here
  // returns with its lines still in place.
  if (!eht_try_alloc(errh, n + 1, [&] {
        if (a.lines) {
          const std::span<const Text_line> given = *a.lines;
          const std::size_t count = given.size();
          for (std::size_t i = 0; i < count; ++i) {
            const Text_line& source = given[i];
            const bool first_of = i == 0;
            const bool last_of = i + 1 == count;
            // A blank first or last line is kept when it has to carry the prefix or suffix, which
            // would otherwise be lost.
            const bool blank =
                is_all_blank(text_of(source)) && !(first_of && prefix_added) && !(last_of && suffix_added);
            if (!keep_blank && blank) continue;
            Text_line made;
            const std::string own_label =
                (a.label ? std::string(*a.label) : std::string()) + std::string(label_of(source));
            if (merge) {
              made.text = source.text;
              made.number = 0;
              // Line p's label comes first: with "3" there, a source labelled "1" becomes "3.1",
              // and with the extra label "2." it becomes "3.2.1".
              made.label = tb_combine_num_info(label_of(buffer.lines(p)), own_label);
            } else {
              made = source;
              // Without an extra label the source's own is left untouched, even when it is
              // missing.
              if (a.label) made.label = own_label;
            }
            if (first_of && prefix_added) made.text = prefix + std::string(text_of(made));
            if (last_of && suffix_added) made.text = std::string(text_of(made)) + suffix;
            inserted.push_back(std::move(made));
          }
        } else if (a.line) {
          Text_line made = *a.line;
          made.text = prefix + std::string(text_of(*a.line)) + suffix;
          inserted.push_back(std::move(made));
        } else {
          Text_line made;
          made.text = prefix + std::string(*a.text) + suffix;
          made.number = 0;
          // A bare text has no label of its own, so merging takes that of the line before the
          // insertion point. At position 1 there is none, and the given label is used.
          if (merge && p >= 2) {
            made.label = std::string(label_of(buffer.lines(p - 1)));
          } else {
            made.label = std::string(a.label.value_or(""));
          }
          inserted.push_back(std::move(made));
        }
      }))
    return;
  const auto k = static_cast<std::int64_t>(inserted.size());
  // With 5 lines, 2 new ones and replace, the size is 6. If every given line was dropped as blank,
  // k is 0 and replace simply removes line p.
  const std::int64_t size = n + k - (replace ? 1 : 0);
  Array1<Text_line> made;
  if (!made.try_allocate(1, size)) {
    eht_add_alloc_fail(errh, size);
    return;
  }
  std::int64_t at = 0;
  // Old lines are moved only now that the new array exists. For p = 3 of 5 with replace, the order
  // is 1, 2, the new lines, 4, 5.
  for (std::int64_t i = 1; i < p; ++i) made(++at) = std::move(buffer.lines(i));
  for (Text_line& l : inserted) made(++at) = std::move(l);
  for (std::int64_t i = replace ? p + 1 : p; i <= n; ++i) made(++at) = std::move(buffer.lines(i));
  buffer.lines = std::move(made);
}

}  // namespace tarvex
