// JSON dumps for the debug channel.
#include "nwk_dump_json_ib.hpp"

#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Writes JSON trees and texts to an output unit for debugging, between two title lines when a
// title is given. The overloads without an output pass the standard one on to those that do the
// work. Each dump flushes its unit last, so the text does not wait in a buffer. A text is cut into
// pieces, and a running count decides when the one long line gives way to a line per piece.
constexpr std::size_t piece_length = 1000;
constexpr std::int64_t one_line_limit = 10000;

// A title of blanks counts as none, so both title lines are left out together.
std::optional<std::string> title_of(const Nwk_dump_json_args& args) {
  if (!args.title || without_trailing_blanks(*args.title).empty()) return std::nullopt;
  return std::string(without_trailing_blanks(*args.title));
}

}  // namespace

void nwk_dump_json(Json_context& json, const Json_value* node, const Text_output& out,
                   const Nwk_dump_json_args& args) {
  (void)json;
  const std::int32_t unit = args.unit.value_or(unit_stdout);
  const auto title = title_of(args);
  if (title) write_line(out, unit, *title + " ...");
  if (node == nullptr) write_line(out, unit, "JPTR is not associated with any node");
  else write_line(out, unit, json_print(node, {.indent = 2}));
  if (title) write_line(out, unit, "... " + *title);
  out.flush(unit);
}

void nwk_dump_json(Json_context& json, const Json_value* node, const Nwk_dump_json_args& args) {
  nwk_dump_json(json, node, standard_text_output(), args);
}

void nwk_dump_json_string(std::string_view text, const Text_output& out, const Nwk_dump_json_args& args) {
  const std::int32_t unit = args.unit.value_or(unit_stdout);
  const auto title = title_of(args);
  if (title) write_line(out, unit, *title + " ...");
  // Only whitespace at the end is cut; a text of nothing else writes no line between the titles.
  const std::string_view t = text.substr(0, static_cast<std::size_t>(len_trim_whitespace(text)));
  if (!t.empty()) {
    std::int64_t count = 0;
    for (std::size_t at = 0; at < t.size(); at += piece_length) {
      const std::string_view piece = t.substr(at, piece_length);
      // Each full piece adds 999, not 1000. Ten pieces reach 9990 and stay within the limit; the
      // eleventh reaches 10989 and is the first to end the line, still joined to the ten before
      // it.
      count += static_cast<std::int64_t>(piece.size()) - 1;
      if (count <= one_line_limit) {
        out.write(unit, piece);
        continue;
      }
      const auto cr = piece.find('\r');
      if (cr == std::string_view::npos) {
        write_line(out, unit, piece);
      } else {
        write_line(out, unit, piece.substr(0, cr));
        const std::string_view rest = piece.substr(cr + 1);
        // The rest is written without a line end, so the next piece continues on the same line.
        // The carriage return itself is dropped.
        out.write(unit, rest);
      }
    }
    out.write(unit, "\n");
  }
  if (title) write_line(out, unit, "... " + *title);
  out.flush(unit);
}

void nwk_dump_json_string(std::string_view text, const Nwk_dump_json_args& args) {
  nwk_dump_json_string(text, standard_text_output(), args);
}

}  // namespace tarvex
