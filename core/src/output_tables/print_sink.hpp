// The line-oriented text target of table printing. Writes follow formatted
// output: items go through an edit-descriptor list (the shared formatter), a
// write that does not advance leaves the line open for the next one, and
// ending the line hands it on. Lines are collected in a text, or passed one by
// one to a writer given by the caller (a file unit, standard output).
//
// The sink carries the number of the unit it stands for, so that titles and
// footnotes restricted to one unit can be told apart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fortran_format.hpp"

namespace tarvex {

inline constexpr std::int32_t standard_output_unit = 6;

class Print_sink {
 public:
  using Line_writer = std::function<void(std::string_view line)>;

  // Collects the lines in text(), each followed by '\n'.
  explicit Print_sink(std::int32_t unit = standard_output_unit) : unit_(unit) {}
  // Hands each finished line (without '\n') to `writer`.
  Print_sink(std::int32_t unit, Line_writer writer) : unit_(unit), writer_(std::move(writer)) {}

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

  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }

 private:
  std::int32_t unit_;
  Line_writer writer_;
  std::string line_;
  std::string text_;
};

}  // namespace tarvex
