// The text-file line reader: the state of one text input stream
// (Gtline_data) and gtline, which delivers the stream's next logical line after
// comments, long records, included files, !ASSIGN, !FOR, part selection, the
// end of input and the retired directives have been dealt with.
// Three kinds of stream: the command stream (25), an included file (23, opened
// and closed by the reader) and data streams (any other unit, opened by the
// caller). An included file is followed only inside the folder of the file
// whose line names it, or below it. Text that is not a text file (control
// bytes) or not UTF-8 is a terminating error naming the file and line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"

namespace tarvex {

inline constexpr std::int32_t gtline_include_stream = 23;
inline constexpr std::int32_t gtline_command_stream = 25;
inline constexpr std::int64_t gtline_line_length = 4096;   // a logical line
inline constexpr std::int64_t gtline_piece_length = 1000;  // one read of a long record
inline constexpr std::int64_t gtline_assign_pool_length = 5000;
inline constexpr std::int64_t gtline_max_assign = 50;
inline constexpr std::int64_t gtline_assign_name_length = 8;

struct Gtline_data {
  std::string assign_pool = std::string(gtline_assign_pool_length, ' ');
  std::string line = std::string(gtline_line_length, ' ');  // always gtline_line_length long
  // Set by an owner that only reads `line` (and lets nothing else write it):
  // a new line then blanks only what the text before it took, not the whole
  // room, so that a file of short lines is not paid for at 4096 characters
  // a line. `written_end` is where the reader's own last text ended.
  bool line_left_alone = false;
  std::int64_t written_end = gtline_line_length;
  std::string assign_work = std::string(gtline_line_length, ' ');
  std::int64_t record_total = 0;   // characters of the physical record through the delivered piece
  std::int64_t line_end = 0;       // last non-blank position of `line` + 1
  std::int64_t record_before = 0;  // the same count before the delivered piece
  std::int32_t record_pending = 0;  // the physical record has more characters
  std::int32_t first_piece = 0;     // this line began with text carried from the previous piece
  std::int32_t remainder_pending = 0;
  std::int32_t stopped = 0;
  std::string remainder;  // text after "//" on a command line
  // The text after the split point of a long record, carried whole to the next
  // piece so that no field is cut.
  std::string carry;
  std::string include_folder;  // prefix tried for an included file (left blank by this system)
  std::array<std::array<std::int64_t, 2>, gtline_max_assign> assign_span{};
  std::int64_t assign_count = 0;
  std::array<std::string, gtline_max_assign> assign_name{};
  std::int64_t line_number = 0;    // non-blank lines read
  std::int64_t loop_position = 0;  // item of the active !FOR loop to use next; 0 when none
  std::int64_t current_part = 0;
  std::int64_t selected_part = 0;
  std::int64_t job_seen = 0;
  std::int32_t command_stream = 0;
  std::int32_t saved_stream = 0;
  // The active !FOR loop: its item list, line template and the next value of a range item.
  std::string loop_list;
  std::string loop_template;
  std::int64_t loop_value = 0;
  bool loop_in_range = false;
  std::int64_t loop_lines = 0;  // lines the stream's !FOR loops have generated
  std::int64_t part_skipped_lines = 0;  // data lines passed over because a !PART line selected another part
  // Where the text comes from, for messages: the physical line of the file
  // being read, the saved count of the stream an included file interrupted,
  // and the included file's name.
  std::int64_t file_line = 0;
  std::int64_t saved_file_line = 0;
  std::string include_file;
  // The included files opened since the stream last resumed: one that comes
  // round again would be read without end.
  std::vector<std::string> include_chain;
  // Work strings of the reading of one piece, kept so that reading a line
  // allocates nothing once they have grown; what they hold after a call is of
  // no use to the next.
  std::string piece_work;
  std::string read_work;
};

struct Gtline_args {
  std::string_view main_file;             // the stream's file: its folder is searched for included files
  std::optional<bool> hash_is_text;       // with report_hash: "#" is an ordinary character
  std::optional<std::int32_t> kind;       // replaces the stream number in the choice of the reader's kind
  std::optional<std::int32_t> report_hash;
  // The most lines the stream's !FOR loops may generate; one more is a
  // terminating error. None: no cap.
  std::optional<std::int64_t> max_loop_lines;
};

// Frame "GTLINE". The line is left in reader.line with reader.line_end; at_end
// is 1 at the end of the input or after !STOP. `stream` becomes 23 while an
// included file is read.
void gtline(Error_handler& errh, const Communication& comm, Gtline_data& reader, std::int32_t& stream,
            std::int64_t& at_end, const Gtline_args& args);

// The file the reader's current line came from: the included file while one
// is read, else the stream's own file. reader.file_line is the line's number in it.
inline std::string_view gtline_current_file(const Gtline_data& reader, std::string_view main_file) {
  return reader.include_file.empty() ? main_file : std::string_view(reader.include_file);
}

// Frame "GTDAT_RESET_FOR_CLARITY". Clears the "//" remainder and blanks the
// line; with check and a remainder pending, a terminating error instead.
void gtdat_reset_for_clarity(Gtline_data& reader, Error_handler& errh, std::optional<bool> check = std::nullopt);

}  // namespace tarvex
