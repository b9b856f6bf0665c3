// Lines of the objects' debug dumps on standard output: section titles
// ("title ..." and "... title") and labelled values (three blanks of indent
// per level, the label in 15 columns, " :", a blank and the value).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarvex {

inline void object_dump_write(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

inline void object_dump_title(std::string_view title, bool closing) {
  object_dump_write(closing ? "... " + std::string(title) : std::string(title) + " ...");
  if (closing) std::fflush(stdout);
}

inline void object_dump_value(std::string_view label, std::string_view value, std::int64_t level) {
  std::string line(static_cast<std::size_t>(3 * (level > 0 ? level : 0)), ' ');
  std::string name(label);
  if (name.size() < 15) name.resize(15, ' ');
  line += name + " : " + std::string(value);
  object_dump_write(line);
}

inline void object_dump_label(std::string_view label, std::int64_t level) {
  std::string line(static_cast<std::size_t>(3 * (level > 0 ? level : 0)), ' ');
  object_dump_write(line + std::string(label));
}

}  // namespace tarvex
