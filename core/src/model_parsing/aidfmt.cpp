// aidfmt: compiles a user read format, descriptor by descriptor, with repeat
// counts, counted groups, T/X/"/" positioning and the BZ/BM/BN blank modes.
// Numbers are read by the number token reader. A format that goes round
// without describing a field (such as "(X)") is refused instead of looping.
#include "model_parsing/aidfmt.hpp"

#include <algorithm>
#include <cmath>

#include "model_parsing/tv_inintr.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

struct Compiler {
  Error_handler& errh;
  std::string& text;
  std::int64_t len;
  std::int64_t cursor = 1;
  std::int64_t r = 0, c = 0, l = 0, b = 1, w = 0, d = 0;
  bool in_group = false;
  bool counted = false;  // the group was opened with a count: n(
  std::int64_t group_count = 0;
  std::int64_t group_start = 1;

  char at(std::int64_t pos) const { return text_char_at(text, len, pos); }
  char upper_at(std::int64_t pos) {
    if (pos >= 1 && pos <= len) {
      char& ch = text[static_cast<std::size_t>(pos - 1)];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      return ch;
    }
    return ' ';
  }
  void fail(std::int32_t id) {
    eht_add(errh, {.message = "error parsing the format: " + std::string(without_surrounding_blanks(text)),
                   .ecode = ehc_invalid_syntax, .id = id});
  }
  // The number at pos; `next` is the first position after it. False when there is none.
  bool number(std::int64_t pos, std::int64_t& ival, double& rval, std::int64_t& next) {
    std::int64_t k = pos;
    tv_inintr(errh, text, k, ival, rval, len);
    if (rval == r_missing) {
      next = pos;
      return false;
    }
    // Counts, columns and widths this large describe no record: refused
    // before they can overflow the encoding.
    if (ival > aidfmt_max_number) {
      fail(aidfmt_err_bad_character);
      next = pos;
      return false;
    }
    next = (at(k) == ',' || at(k) == ' ') ? k : k + 1;
    next = std::max(next, pos + 1);
    return true;
  }
  // The number after a descriptor letter at pos - 1: absent or negative is error 5.
  bool descriptor_number(std::int64_t pos, std::int64_t& ival, double& rval, std::int64_t& next) {
    if (!number(pos, ival, rval, next) || rval < 0.0) {
      fail(aidfmt_err_bad_character);
      return false;
    }
    return true;
  }

  // Scans to the next field descriptor and sets w and d. False on an error.
  bool next_descriptor() {
    l = 0;
    int wraps = 0;
    for (;;) {
      const char ch = upper_at(cursor);
      if (ch == ' ' || cursor > len) {
        fail(aidfmt_err_no_descriptor);
        return false;
      }
      std::int64_t ival = 0, next = 0;
      double rval = 0.0;
      switch (ch) {
        case ',':
        case 'D':
          ++cursor;
          continue;
        case '/':
          c = 0;
          ++l;
          ++cursor;
          continue;
        case 'B': {
          const char m = upper_at(cursor + 1);
          if (m == 'M') b = 1;
          if (m == 'Z') b = 0;
          if (m == 'N') b = 2;
          cursor += 2;
          continue;
        }
        case 'T':
          if (!descriptor_number(cursor + 1, ival, rval, next)) return false;
          c = ival;
          cursor = next;
          if (c > aidfmt_max_column) {
            fail(aidfmt_err_beyond_column);
            return false;
          }
          continue;
        case 'X':
          c += std::max<std::int64_t>(r, 1);
          r = 0;
          ++cursor;
          if (c > aidfmt_max_column) {
            fail(aidfmt_err_beyond_column);
            return false;
          }
          continue;
        case '(':
          in_group = true;
          counted = false;
          group_count = 1;
          group_start = cursor + 1;
          ++cursor;
          continue;
        case ')':
          if (in_group && group_count > 1) {
            --group_count;
            cursor = group_start;
          } else if (in_group) {
            in_group = false;
            counted = false;
            ++cursor;
          } else {
            // Round again from the last group: twice without a field is a format that describes none.
            if (++wraps > 1) {
              fail(aidfmt_err_no_descriptor);
              return false;
            }
            c = 0;
            ++l;
            cursor = group_start;
          }
          continue;
        case 'A':
        case 'I':
          if (!descriptor_number(cursor + 1, ival, rval, next)) return false;
          w = ival;
          d = 0;
          cursor = next;
          return true;
        case 'F':
          if (!descriptor_number(cursor + 1, ival, rval, next)) return false;
          w = ival;
          d = std::llround((rval - static_cast<double>(ival)) * 10.0);
          cursor = next;
          if (d > w) {
            fail(aidfmt_err_decimals);
            return false;
          }
          return true;
        default:
          break;
      }
      if (ch >= '0' && ch <= '9') {
        if (!number(cursor, ival, rval, next)) {
          if (!errh.terminate) fail(aidfmt_err_bad_character);
          return false;
        }
        const char after = upper_at(next);
        if (after == '(') {
          if (in_group && counted) {
            fail(aidfmt_err_nested_group);
            return false;
          }
          in_group = true;
          counted = true;
          group_count = ival;
          group_start = next + 1;
          r = 0;
          cursor = next + 1;
        } else if (after == '/') {
          c = 0;
          r = 0;
          l += ival;
          cursor = next + 1;
        } else {
          r = ival;
          cursor = next;
        }
        continue;
      }
      fail(aidfmt_err_bad_character);
      return false;
    }
  }
};

}  // namespace

void aidfmt(Error_handler& errh, std::string& format, Array2<std::int64_t>& fmt, std::int64_t number_of_fields,
            std::int64_t text_length) {
  Frame frame(errh, "AIDFMT");
  const std::int64_t len =
      std::max<std::int64_t>(0, std::min<std::int64_t>(text_length, static_cast<std::int64_t>(format.size())));
  Compiler k{.errh = errh, .text = format, .len = len};
  const std::int64_t open = static_cast<std::int64_t>(std::string_view(format).substr(0, len).find('('));
  if (open < 0 || number_of_fields > aidfmt_max_fields || number_of_fields < 0) {
    k.fail(aidfmt_err_no_format);
    return;
  }
  if (!fmt.try_allocate(1, 2, 1, number_of_fields, 0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = 2 * number_of_fields});
    return;
  }
  k.cursor = open + 2;
  k.group_start = k.cursor;
  for (std::int64_t i = 1; i <= number_of_fields; ++i) {
    if (k.r >= 1) {
      fmt(1, i) = k.b;
    } else {
      if (!k.next_descriptor()) return;
      if (k.w > aidfmt_max_width) {
        k.fail(aidfmt_err_width);
        return;
      }
      fmt(1, i) = k.b + 10 * k.l;
    }
    fmt(2, i) = k.d + 100 * k.w + 10000 * k.c;
    k.c += k.w;
    k.r -= 1;
    if (k.c > aidfmt_max_column) {
      k.fail(aidfmt_err_beyond_column);
      return;
    }
  }
  std::fill(format.begin(), format.begin() + std::min<std::int64_t>(k.cursor - 1, len), ' ');
}

}  // namespace tarvex
