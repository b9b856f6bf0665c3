// tv_levnum: one item of a level list into a level number of a factor. An
// item is a level number written as digits after a blank, or a level written
// as the data write it: a label (optionally quoted) of a labelled factor, or
// an integer code of a factor coded by integer values. The item is blanked in
// the line as it is read; after an error the result is -1 with the message
// and a continuation that shows the line up to the cursor.
#include <algorithm>
#include <charconv>

#include "data/level_label_tables_type.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

std::string head_of_line(const std::string& line, std::int64_t len, std::int64_t cursor) {
  std::string out;
  for (std::int64_t i = 1; i <= cursor; ++i) out += text_char_at(line, len, i);
  return out + " ...";
}

std::int64_t not_a_number(Error_handler& errh, const std::string& line, std::int64_t len, std::int64_t cursor) {
  eht_add(errh, "error in list at position " + std::to_string(cursor) + " (only numbers are allowed!)", etype_error);
  eht_add(errh, head_of_line(line, len, cursor), etype_continuation);
  return -1;
}

}  // namespace

std::int64_t tv_levnum(Error_handler& errh, std::string& line, std::int64_t& cursor, std::int64_t f,
                       const Factor_tables& t, const Text_level_lookup& lk, std::int64_t len) {
  Frame frame(errh, "TV_LEVNUM");
  auto ch = [&](std::int64_t p) { return text_char_at(line, len, p); };
  auto put = [&](std::int64_t p, char c) {
    if (p >= 1 && p <= std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size())))
      line[static_cast<std::size_t>(p - 1)] = c;
  };
  std::int64_t e = std::max<std::int64_t>(cursor, 1);
  while (ch(e) == ' ') {
    if (e >= len) {
      cursor = len;
      return 0;
    }
    cursor = ++e;
    const char c = ch(e);
    if (c == ',') {
      put(e, ' ');
    } else if (c >= '1' && c <= '9') {
      std::int64_t ival = 0;
      double rval = 0.0;
      tv_inintr(errh, line, cursor, ival, rval, len);
      return errh.terminate ? 0 : ival;
    }
  }
  if (f < 1 || f > t.nfact || t.inter(inter_code, f) == fcode_trait) {
    cursor = 0;
    return not_a_number(errh, line, len, cursor);
  }
  // The item's extent; a quote opens it and the same quote (or a blank) ends it.
  std::int64_t s = e;
  char quote = ' ';
  if (ch(e) == '"' || ch(e) == '\'') {
    quote = ch(e);
    s = e + 1;
    cursor = s;
  }
  std::int64_t end = s;
  while (end <= len && ch(end) != ' ' && (quote == ' ' || ch(end) != quote)) ++end;
  put(end, ' ');
  std::int64_t last = end - 1;
  const bool closes_list = last >= s && ch(last) == ')';
  if (closes_list) --last;
  std::string item;
  for (std::int64_t i = s; i <= last; ++i) item += ch(i);

  auto not_recognised = [&]() {
    cursor = last;
    eht_add(errh, "error in list: " + std::string(without_trailing_blanks(item)) + " is not recognised as a level of " +
                      std::string(without_trailing_blanks(t.facnam.a(f))),
            etype_error);
    eht_add(errh, head_of_line(line, len, cursor), etype_continuation);
    return std::int64_t{-1};
  };

  const std::int64_t field = t.inter(inter_column, f) + 1;
  const std::int64_t col = field >= lk.fldfac.lbound() && field <= lk.fldfac.ubound() ? lk.fldfac(field) : 0;
  const Level_label_tables& lt = lk.labels;
  if (col <= 0 || !lt.fllkey.allocated() || col > lt.fllkey.ubound2()) return not_recognised();
  const std::int64_t n = t.flevel(f);
  std::int64_t level = 0;
  if (lt.fllkey(5, col) == label_kind_integer) {
    std::int64_t code = 0;
    const auto r = std::from_chars(item.data(), item.data() + item.size(), code);
    if (item.empty() || r.ec != std::errc() || r.ptr != item.data() + item.size()) {
      cursor = last;
      return not_a_number(errh, line, len, cursor);
    }
    if (col <= lt.level_values.ubound() && col >= lt.level_values.lbound()) {
      const Array1<std::int64_t>& v = lt.level_values(col).values;
      for (std::int64_t i = 1; i <= n && v.allocated() && i <= v.ubound(); ++i)
        if (v(i) == code) {
          level = i;
          break;
        }
    }
  } else {
    const std::string padded = label_element(item, lt.e);
    const std::int64_t offset = lt.fllkey(1, col);
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::int64_t at = offset + i;
      if (at < lt.fctrll.lbound() || at > lt.fctrll.ubound()) break;
      if (label_element(lt.fctrll(at), lt.e) == padded) {
        level = i;
        break;
      }
    }
    if (level > 0 && !closes_list)
      for (std::int64_t i = s; i <= last; ++i) put(i, ' ');
  }
  if (level == 0) return not_recognised();
  cursor = last;
  // Sorted sets count levels by their rank in label order once the sorted table exists.
  const std::int64_t o = lt.fllkey(3, col);
  const Array2<std::int64_t>& sorted = lk.sorted_labels;
  if (o >= 0 && sorted.allocated() && o + n <= sorted.ubound2()) {
    for (std::int64_t r = 1; r <= n; ++r)
      if (sorted(1, o + r) == level) return r;
    return not_a_number(errh, line, len, cursor);
  }
  return level;
}

Qualifier_level_reader text_level_reader(const Factor_tables& t, const Text_level_lookup& levels, std::int64_t f) {
  return [&t, levels, f](Error_handler& errh, std::string& line, std::int64_t& cursor) -> std::int64_t {
    const std::int64_t v = tv_levnum(errh, line, cursor, f, t, levels, static_cast<std::int64_t>(line.size()));
    ++cursor;  // the scanner blanks up to the character before the cursor
    return v;
  };
}

}  // namespace tarvex
