// Line-oriented printing target (see print_sink.hpp).
#include "print_sink.hpp"

#include "file_units.hpp"

namespace tarvex {

Text_output file_unit_text_output() {
  return Text_output{
      .write =
          [](std::int32_t unit, std::string_view text) {
            std::size_t start = 0;
            while (start < text.size()) {
              const std::size_t end = text.find('\n', start);
              if (end == std::string_view::npos) {
                fu_write_text(unit, text.substr(start), false);
                return;
              }
              fu_write_text(unit, text.substr(start, end - start), true);
              start = end + 1;
            }
          },
      .flush = [](std::int32_t unit) { fu_flush(unit); },
  };
}

Print_sink::~Print_sink() {
  if (!line_.empty() && out_.write) out_.write(unit_, line_);
}

void Print_sink::write(std::string_view format, const std::vector<Fortran_value>& items, bool advance) {
  // A refused format still gives the records written before the fault; they
  // are printed so that a bad descriptor shows up in the listing instead of
  // silently hiding the rest of the table.
  const Format_result r = fortran_write(format, items);
  for (std::size_t i = 0; i < r.records.size(); ++i) {
    if (i > 0) end_line();
    line_ += r.records[i];
  }
  if (advance) end_line();
}

void Print_sink::end_line() {
  line_ += '\n';
  if (out_.write) out_.write(unit_, line_);
  line_.clear();
}

}  // namespace tarvex
