// getdpvec: the reals of a list such as "F 1 3:5 !X" (the keyword at the
// cursor is blanked), read with inintr until a "!", a run of 11 blanks or the
// capacity; the end of a colon range is stored negated.
#include <cmath>

#include "model_parsing/inintr.hpp"
#include "model_parsing/tv_inintr.hpp"

namespace tarvex {

void getdpvec(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t& cursor,
              Array1<double>& values, std::int64_t& count, std::int64_t max, std::int64_t len) {
  count = 0;
  // Never past the array the caller gave, whatever max says.
  const std::int64_t room = std::min<std::int64_t>(max, values.allocated() ? values.ubound() : 0);
  auto at = [&](std::int64_t pos) { return text_char_at(line, len, pos); };
  auto blank = [&](std::int64_t pos) {
    if (pos >= 1 && pos <= std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size()))) {
      line[static_cast<std::size_t>(pos - 1)] = ' ';
    }
  };
  auto finish = [&] {
    if (count + 1 <= room) values(count + 1) = 0.0;
  };
  if (room < 2) {
    finish();
    return;
  }
  blank(cursor);
  ++cursor;
  while (static_cast<unsigned char>(at(cursor)) > static_cast<unsigned char>('9')) blank(cursor++);

  bool range_end = false;
  for (;;) {
    ++count;
    std::int64_t ival = 0;
    double v = 0.0;
    inintr(errh, comm, cursor, ival, v, {.line = &line, .len = len});
    values(count) = range_end ? -std::fabs(v) : v;
    if (errh.terminate) return;
    range_end = false;
    std::int64_t k = cursor + 1;
    for (;;) {
      bool all_blank = true;
      for (std::int64_t i = k; i < k + 11 && all_blank; ++i) all_blank = at(i) == ' ';
      if (all_blank || at(k) == '!') {
        finish();
        return;
      }
      if (at(k) == ' ') {
        ++k;
        continue;
      }
      if (count >= room - 1) {
        finish();
        return;
      }
      if (at(k) == ':') {
        blank(k);
        range_end = true;
        ++k;
        continue;
      }
      cursor = k;
      break;
    }
  }
}

}  // namespace tarvex
