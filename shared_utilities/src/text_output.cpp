// The standard Text_output (every unit of the file layer) and capture into
// texts for tests.
#include "text_output.hpp"

#include "file_units.hpp"

namespace tarvex {

// The standard form writes through the file layer, so the listing (unit 7)
// and any other unit the library opened receive their text too.
Text_output standard_text_output() { return unit_text_output(); }

Text_output capture_text_output(std::map<std::int32_t, std::string>& texts) {
  return Text_output{
      .write = [&texts](std::int32_t unit, std::string_view text) { texts[unit] += text; },
      .flush = [](std::int32_t) {},
  };
}

}  // namespace tarvex
