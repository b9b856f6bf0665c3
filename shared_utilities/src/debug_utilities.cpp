// The debug channel's primitives: indentation, labels, section titles and
// the truncation note. They keep no state; every line goes through the unit
// layer, so a dump can be sent to a file by connecting unit 6 to it.
#include "debug_utilities.hpp"
#include "string_utilities.hpp"

#include "file_units.hpp"

namespace tarvex {

namespace {

// Builds the text of a dump line in memory, indentation first, and then hands it to the unit
// layer, with standard output as the default channel. Labels and titles share the same indentation
// helper, so they line up at equal levels.
constexpr std::int64_t label_columns = 15;

}  // namespace

std::int32_t debug_channel() { return fu_stdout_unit; }

void flush_debug_channel(std::optional<std::int32_t> channel) { fu_flush(channel.value_or(fu_stdout_unit)); }

std::string nwk_dump_indent(std::optional<std::int64_t> level) {
  // A negative level must stop here, since the cast to size_t below would turn it into a huge
  // length.
  if (!level || *level <= 0) return {};
  return std::string(static_cast<std::size_t>(3 * *level), ' ');
}

void nwk_dump_label(std::string_view name, const Nwk_dump_label_args& args) {
  const std::string_view trimmed = without_trailing_blanks(name);
  // This return leaves the caller's width unset, so it needs a value beforehand if the name may be
  // blank.
  if (trimmed.empty()) return;
  const std::int32_t channel = args.channel.value_or(fu_stdout_unit);
  const std::string_view separator = args.separator.value_or(" :");
  const bool own_line = args.own_line.value_or(false);
  std::string text = nwk_dump_indent(args.level);
  std::int64_t width = 0;
  // A name of exactly 15 characters still takes the padded branch. NROW is padded to 15 columns
  // and reports 17, while a 16-character name is written whole and reports 18; the indentation is
  // not counted.
  if (static_cast<std::int64_t>(trimmed.size()) > label_columns || own_line) {
    text += trimmed;
    text += separator;
    width = static_cast<std::int64_t>(trimmed.size()) + 2;
  } else {
    text += trimmed;
    text.append(static_cast<std::size_t>(label_columns) - trimmed.size(), ' ');
    text += separator;
    width = label_columns + 2;
  }
  fu_write_text(channel, text, own_line);
  if (args.width) *args.width = width;
}

void dump_title(std::optional<std::string_view> title, const Dump_title_args& args) {
  // Without a title a closing call does not reach the flush either.
  if (!title) return;
  const bool framed = args.framed.value_or(false);
  const bool closing = args.closing.value_or(false);
  const std::int32_t channel = args.channel.value_or(fu_stdout_unit);
  const std::string indent = nwk_dump_indent(args.level);
  const std::string_view text = without_trailing_blanks(*title);
  if (!closing) {
    std::string line = indent;
    line += text;
    if (framed) line += " ...";
    fu_write_text(channel, line);
    return;
  }
  // An unframed closing writes no line and only flushes.
  if (framed) {
    std::string line = indent;
    line += "... ";
    line += text;
    fu_write_text(channel, line);
  }
  fu_flush(channel);
}

void nwk_dump_truncated_message(std::optional<std::int64_t> level) {
  fu_write_text(fu_stdout_unit, nwk_dump_indent(level) + "output has been truncated due to lack of row labels");
}

}  // namespace tarvex
