// Constraint codes and letters: see constraint_codes.hpp.
#include "model_description/constraint_codes.hpp"

#include <algorithm>
#include <cmath>

#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
// Converts between constraint letters and codes, expands repeat counts, and works out the status
// letter and change of a parameter. Both conversions index constraint_letters, where a letter's
// position plus one is its code, so reordering that text changes every code. The functions keep no
// state between calls and hand results back by return value or through the caller's references.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::int64_t get_constraint_id(std::string_view text) {
  if (text.empty()) return gcon_none;
  // For example F is found at index 3 and gives code 4.
  const auto k = constraint_letters.find(text.front());
  return k == std::string_view::npos ? gcon_none : static_cast<i64>(k) + 1;
}

char get_constraint_flag(std::int64_t code) {
  if (code <= 0) return '.';
  // Besides naming the held codes, this keeps the index below within the eight letters.
  if (code >= gcon_held) return 'H';
  return constraint_letters[static_cast<std::size_t>(code - 1)];
}

void expand_constraints(std::string& text, bool& error, std::optional<bool> expand_counts,
                        std::optional<std::int64_t> longest) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  error = false;
  if (!text.empty() && text.front() == '*') {
    text.erase(0, 1);
  } else if (!expand_counts.value_or(true)) {
    return;
  }
  // Trailing blanks are left out of the scan and put back at the end, so "3F" with two blanks
  // gives FFF with two blanks, and a count followed only by blanks is an error.
  const auto last = text.find_last_not_of(' ');
  const std::size_t end = last == std::string::npos ? 0 : last + 1;
  // One character beyond the limit is enough to show that the text is too long; a negative limit
  // counts as 0.
  const std::size_t cap = longest ? static_cast<std::size_t>(std::max<i64>(*longest, 0)) + 1 : std::string::npos;
  std::string out;
  std::size_t i = 0;
  while (i < end) {
    if (out.size() >= cap) {
      text = out;
      return;
    }
    if (!is_digit(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    i64 count = 0;
    // Counts beyond any string length a user could mean are cut at a bound,
    // so a long digit run cannot overflow or ask for a huge text.
    constexpr i64 count_limit = 1000000;
    while (j < end && is_digit(text[j])) {
      count = std::min<i64>(count * 10 + (text[j] - '0'), count_limit);
      ++j;
    }
    if (j >= end) {
      error = true;
      // The text is left unexpanded here, though already upper-cased and without its star.
      return;
    }
    // The loop test guarantees room, so the subtraction cannot wrap. With longest 4, "9F" stops at
    // FFFFF.
    out.append(std::min(static_cast<std::size_t>(std::max<i64>(count, 1)), cap - out.size()), text[j]);
    i = j + 1;
  }
  out += text.substr(end);
  text = out;
}

std::int64_t get_gmcstr(Error_handler& errh, Json_context& json, const Json_value* term) {
  std::string text;
  bool found = false;
  get_value_from_jptr_string_by_key(errh, json, term, "ps_constraints", text, {.found = &found});
  if (errh.terminate) return gcon_none;
  i64 code = gcon_positive;
  if (found && text.size() == 1) {
    code = get_constraint_id(text);
    if (code == gcon_none) {
      report_json_error(errh, {.message = text + " is not a valid value for a constraint code",
                               .key = "ps_constraints", .terminate = true, .json = &json, .node = term});
    }
  }
  parse_any_json_errors(errh, json);
  return code;
}

void get_sflag_gflag_gmv_and_pc(const Get_sflag_args& a) {
  i64 status = gcon_none;
  const i64 code = a.code;
  if (code == gcon_positive) {
    // A positive parameter without a standard error is shown as liable and flagged.
    status = a.inverse_se == 0.0 ? gcon_liable : gcon_positive;
    if (a.inverse_se == 0.0) a.status_flag = 1;
  } else if (code == gcon_liable || code == gcon_constrained || code == gcon_singular || code == gcon_boundary) {
    status = code;
    a.status_flag = 1;
  } else if (code == gcon_unbounded || code == gcon_fixed) {
    status = code;
  } else if (code >= gcon_held) {
    // Held codes are told apart by their last digit: 11 gives liable, while 8 gives boundary.
    status = code % 10 == 1 ? gcon_liable : gcon_boundary;
    a.status_flag = 1;
  }
  const std::size_t width = a.status_text.size();
  const char letter = status == gcon_liable ? '?' : get_constraint_flag(status);
  a.status_text.assign(width, ' ');
  if (width >= 1) a.status_text[0] = letter;

  double g = 0.0;
  // With a standard error the change is measured in units of it: 1.0 to 1.5 with inverse_se 2
  // gives 1.0, before any scaling.
  if (a.inverse_se > 0.0) {
    g = (a.current - a.previous) * a.inverse_se;
    if (!a.parameter_type || *a.parameter_type == 2) g *= a.scale;
  } else if (std::fabs(a.previous) > 1e-10) {
    g = (a.current - a.previous) / a.previous;
  } else {
    a.change = 0.0;
    a.percentage = 0;
    return;
  }
  a.change = g;
  // The cast truncates, so 0.004 gives 0 and is not counted as changed; a size of 10 or more shows
  // as 999 whatever its sign.
  a.percentage = std::fabs(g) < 10.0 ? static_cast<std::int32_t>(100.0 * g) : 999;
  if (a.percentage != 0) a.changed_count += 1;
}

}  // namespace tarvex
