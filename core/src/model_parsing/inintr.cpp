// inintr: one number by the token rules, on the caller's line or the reader's
// line. A line ending in a comma continues on the next line of the reader's
// command stream; without a reader, or at the end of the input, the value is
// missing and a message says why.
#include "model_parsing/inintr.hpp"

#include <algorithm>

#include "model_parsing/number_token_detail.hpp"

namespace tarvex {

void inintr(Error_handler& errh, const Communication& comm, std::int64_t& cursor, std::int64_t& ival, double& rval,
            const Inintr_args& args) {
  Frame frame(errh, "ININTR");
  if (args.line == nullptr && args.reader == nullptr) {
    eht_add(errh, {.message = "was expecting either line or gd to be present", .etype = etype_internal,
                   .terminate = false});
    return;
  }
  if (args.line == nullptr && !args.main_file) {
    eht_add(errh, {.message = "was expecting binfle to be present if gd is present", .etype = etype_internal,
                   .terminate = false});
    return;
  }
  std::string text;
  std::int64_t len = 0;
  if (args.line != nullptr) {
    len = std::max<std::int64_t>(0, std::min<std::int64_t>(args.len, static_cast<std::int64_t>(args.line->size())));
    text = args.line->substr(0, static_cast<std::size_t>(len));
  } else {
    text = args.reader->line;
    len = static_cast<std::int64_t>(text.size());
  }

  number_token_detail::Continuation next_line = [&](std::string& line, std::int64_t& n, std::int64_t& cur) {
    if (args.reader == nullptr || !args.main_file) {
      eht_add(errh, {.message = "was not expecting a continuation line", .etype = etype_internal,
                     .terminate = false});
      return false;
    }
    Gtline_data& reader = *args.reader;
    reader.line = line;
    reader.line.resize(static_cast<std::size_t>(gtline_line_length), ' ');
    std::int64_t at_end = 1;
    if (reader.command_stream != 0) {
      std::int32_t stream = reader.command_stream;
      gtline(errh, comm, reader, stream, at_end, {.main_file = *args.main_file});
    }
    if (at_end != 0 || errh.terminate) {
      eht_add(errh, {.message = "Failed to read continuation line", .etype = etype_error, .terminate = false});
      line = "!STOP Unexpected End of File";
      n = static_cast<std::int64_t>(line.size());
      cur = 1;
      return false;
    }
    line = reader.line;
    n = static_cast<std::int64_t>(line.size());
    return true;
  };
  number_token_detail::read_number_token(errh, text, cursor, ival, rval, len, &next_line);

  if (args.line != nullptr) {
    text.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(
                    args.len, static_cast<std::int64_t>(args.line->size())))),
                ' ');
    args.line->replace(0, text.size(), text);
  } else {
    text.resize(static_cast<std::size_t>(gtline_line_length), ' ');
    args.reader->line = text;
  }
}

}  // namespace tarvex
