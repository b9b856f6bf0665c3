// The two Text_output forms that need no file layer: the standard streams,
// and capture into texts for tests.
#include "text_output.hpp"

#include <cstdio>

namespace tarvex {

namespace {
std::FILE* stream_of(std::int32_t unit) {
  if (unit == unit_stdout) return stdout;
  if (unit == unit_stderr) return stderr;
  return nullptr;
}
}  // namespace

Text_output standard_text_output() {
  return Text_output{
      .write =
          [](std::int32_t unit, std::string_view text) {
            if (std::FILE* f = stream_of(unit)) std::fwrite(text.data(), 1, text.size(), f);
          },
      .flush =
          [](std::int32_t unit) {
            if (std::FILE* f = stream_of(unit)) std::fflush(f);
          },
  };
}

Text_output capture_text_output(std::map<std::int32_t, std::string>& texts) {
  return Text_output{
      .write = [&texts](std::int32_t unit, std::string_view text) { texts[unit] += text; },
      .flush = [](std::int32_t) {},
  };
}

}  // namespace tarvex
