// classname: see classname.hpp.
#include "reports/classname.hpp"

#include <algorithm>

#include "reports/solution_labels.hpp"
#include "string_utilities.hpp"

namespace tarvex {

void classname_join(std::string& text, std::string_view label) {
  const std::size_t width = text.size();
  const std::size_t last = text.find_last_not_of(' ');
  std::size_t at = 0;
  if (last != std::string::npos) {
    at = last + 1;
    if (at < width) text[at++] = '.';
  }
  const std::size_t room = width > at ? width - at : 0;
  const std::string_view cut = label.substr(0, std::min(room, label.size()));
  text.replace(at, cut.size(), cut);
}

void classname(Error_handler& errh, std::string& text, std::int64_t factor, std::int64_t level,
               const Level_name_tables& tables) {
  Frame frame(errh, "CLASSNAME");
  // The label the solutions table gives the level (a sat() factor counts
  // its levels from entry 4 of its row), at full width before it is cut.
  classname_join(text, term_level_label(Term_level_labels{.levels = tables}, factor, level));
}

}  // namespace tarvex
