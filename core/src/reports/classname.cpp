// classname: see classname.hpp.
#include "reports/classname.hpp"

#include <algorithm>

#include "string_utilities.hpp"

namespace tarvex {

namespace {
constexpr std::int64_t label_width = 64;
}  // namespace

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
  std::int64_t shown = level;
  if (factor >= 1 && factor <= tables.t.nfact && tables.t.inter(1, factor) == fcode_at)
    shown = level + tables.t.inter(4, factor) - 1;
  // The label at full width first: a level number cut to a short text
  // would be lost in its padding.
  const std::string label = flname(label_width, factor, shown, tables);
  classname_join(text, without_trailing_blanks(without_surrounding_blanks(label)));
}

}  // namespace tarvex
