// The line-oriented target of table printing on one output unit. Writes
// follow formatted output: items go through an edit-descriptor list (the
// shared formatter), a write that does not advance leaves the line open for
// the next one, and ending the line sends it, with its line end, to the
// unit through a Text_output (standard output, a file unit of the file
// layer, or a capture in tests). An open line is sent as it stands when the
// sink goes away.
//
// The sink carries its unit number, so that titles and footnotes restricted
// to one unit can be told apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fortran_format.hpp"
#include "text_output.hpp"

namespace tarvex {

class Print_sink {
 public:
  Print_sink(const Text_output& out, std::int32_t unit) : out_(out), unit_(unit) {}
  ~Print_sink();
  Print_sink(const Print_sink&) = delete;
  Print_sink& operator=(const Print_sink&) = delete;

  std::int32_t unit() const { return unit_; }

  // Writes the items by the format; further records of the format become
  // lines of their own. With `advance` the last line ends too.
  void write(std::string_view format, const std::vector<Fortran_value>& items, bool advance = true);
  // Text and blanks on the open line.
  void put(std::string_view text) { line_ += text; }
  void blanks(std::int64_t n) {
    if (n > 0) line_.append(static_cast<std::size_t>(n), ' ');
  }
  // Ends the open line (an empty line when nothing is open).
  void end_line();

 private:
  const Text_output& out_;
  std::int32_t unit_;
  std::string line_;
};

}  // namespace tarvex
