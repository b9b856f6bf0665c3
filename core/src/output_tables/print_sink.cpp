// Line-oriented printing target (see print_sink.hpp).
#include "print_sink.hpp"

namespace tarvex {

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
