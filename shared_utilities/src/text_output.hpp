// Where the printers of messages, string arrays and JSON trees write: text
// sent to a numbered output unit (6 standard output, 0 standard error, 7 the
// listing of a fit, others opened by the file layer). A printer gets one
// Text_output and never opens or closes anything itself.
//
// `write` receives text that may hold line ends ('\n'); a text without a
// final line end leaves the line open, as a non-advancing write does.
// standard_text_output() writes to the units of the file layer (6 and 0 are
// always connected; text for a unit that is not open is dropped), and tests
// collect the text per unit with capture_text_output().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tarvex {

inline constexpr std::int32_t unit_stdout = 6;
inline constexpr std::int32_t unit_stderr = 0;
inline constexpr std::int32_t unit_listing = 7;  // the .tvq listing
inline constexpr std::int32_t unit_vvp = 10;     // the .vvp parameter listing
inline constexpr std::int32_t unit_res = 11;     // the .res residual-check file

struct Text_output {
  std::function<void(std::int32_t unit, std::string_view text)> write;
  std::function<void(std::int32_t unit)> flush;
};

// Every open unit of the file layer; text for a unit that is not open is dropped.
Text_output standard_text_output();
// Appends everything written to unit u to (*texts)[u]; flush does nothing.
Text_output capture_text_output(std::map<std::int32_t, std::string>& texts);

// One whole line (the text and a line end) on a unit.
inline void write_line(const Text_output& out, std::int32_t unit, std::string_view line) {
  std::string text(line);
  text += '\n';
  out.write(unit, text);
}

}  // namespace tarvex
