// An in-memory text of lines (part of file_io_utilities): read from an open
// file, edited by inserting, joining and removing lines, and printed. Each
// line carries its text, a label telling where it came from (its number in
// the file, or a compound number such as "3.1" after lines were inserted at
// line 3) and an integer.
//
// Edits build the new line array first and replace the old one only when it
// could be had, so a failed edit leaves the buffer unchanged; allocation
// failures are reported with code -999 and the size asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Text_line {
  std::optional<std::string> text;
  std::optional<std::string> label;
  std::int64_t number = 0;
};

struct Text_buffer {
  Array1<Text_line> lines;  // not allocated in a new buffer
};

void tl_set(Text_line& line, std::optional<std::string_view> text = std::nullopt,
            std::optional<std::string_view> label = std::nullopt, std::optional<std::int64_t> number = std::nullopt);
void tl_copy(Text_line& line, const Text_line& source);
// As tl_copy, the text cut to characters first..last (empty when first < 1
// or last < first; last no further than the text's end).
void tl_partial_copy(Text_line& line, const Text_line& source, std::optional<std::int64_t> first = std::nullopt,
                     std::optional<std::int64_t> last = std::nullopt);

std::int64_t tb_num_lines(const Text_buffer& buffer);
bool tb_is_empty(const Text_buffer& buffer);
// Releases all lines; the buffer then holds an array of no lines.
void tb_empty(Text_buffer& buffer);
void tb_dump(const Text_buffer& buffer, std::optional<std::string_view> title = std::nullopt);
// Frame "TB_READ_FROM_FILE". The lines of an open text file from its current
// position (expected at its start); labels are the line numbers.
void tb_read_from_file(Text_buffer& buffer, Error_handler& errh, std::int32_t unit,
                       std::optional<bool> compress = std::nullopt);
// Frame "TB_REMOVE_LINES". Lines first..last (clamped to the buffer).
void tb_remove_lines(Text_buffer& buffer, Error_handler& errh, std::optional<std::int64_t> first = std::nullopt,
                     std::optional<std::int64_t> last = std::nullopt);

struct Tb_insert_args {
  std::optional<std::span<const Text_line>> lines;
  const Text_line* line = nullptr;
  std::optional<std::string_view> text;
  std::optional<std::int64_t> position;  // default after the last line; cut to 1..lines + 1
  std::optional<bool> merge_labels;      // default false
  std::optional<bool> replace;           // default false
  std::optional<bool> empty_first;       // default false
  std::optional<std::string_view> prefix;
  std::optional<std::string_view> suffix;
  std::optional<bool> keep_blank;  // default true
  std::optional<std::string_view> label;
};
// Frame "TB_INSERT". Inserts the first given of lines, line and text.
void tb_insert(Text_buffer& buffer, Error_handler& errh, const Tb_insert_args& args);
// Frame "TB_COMBINE_LINES". Appends line j (default i + 1) to line i and removes line j.
void tb_combine_lines(Text_buffer& buffer, Error_handler& errh, std::int64_t i,
                      std::optional<std::int64_t> j = std::nullopt);

// The distinct non-blank "."-separated parts of the two labels joined by ".".
std::string tb_combine_num_info(std::string_view first, std::string_view second);
// The texts of lines first..last joined by the separator (default one blank).
std::string concatenate_text_line(std::span<const Text_line> lines,
                                  std::optional<std::string_view> separator = std::nullopt,
                                  std::optional<std::int64_t> first = std::nullopt,
                                  std::optional<std::int64_t> last = std::nullopt);

struct Parse_string_to_text_line_args {
  std::optional<std::string> open;
  std::optional<std::string> close;
  std::optional<bool> split_brackets;
};
// Frame "PARSE_STRING_TO_TEXT_LINE". One line per part of the text split at
// the separators (parse_string); line k holds part k and the label k.
void parse_string_to_text_line(Array1<Text_line>& lines, Error_handler& errh, std::string_view text,
                               std::string_view separators, const Parse_string_to_text_line_args& args = {});

}  // namespace tarvex
