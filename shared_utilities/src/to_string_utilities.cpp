// Number-to-text conversion (see to_string_utilities.hpp).
//
// Reals go through the shared formatter so that every text matches the
// classic formatted output of the same descriptor. Integers use the shortest
// decimal form, which is what the "(I0)" descriptor writes.
#include "to_string_utilities.hpp"
#include "string_utilities.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "fortran_format.hpp"
#include "numeric_utilities.hpp"

namespace tarvex {

namespace {

// Every number is written into a field of this many characters.
constexpr std::size_t work_field_length = 40;
// Used when no descriptor is given or the given one fails. Its 22 columns fit the work field.
constexpr std::string_view default_real_descriptor = "E22.15";
constexpr std::string_view default_real_rp_descriptor = "E15.8";

// The value written by "(" descriptor ")" into the work field, or nothing
// when the descriptor does not give one record that fits the field.
std::optional<std::string> write_field(double value, std::string_view descriptor) {
  // The parentheses are added here, so "F8.3" becomes "(F8.3)"; callers pass the descriptor bare.
  std::string format = "(";
  format += descriptor;
  format += ")";
  const Format_result r = fortran_write(format, {value});
  // More than one record, or a record over 40 characters, counts as failure just like a format
  // error, and the caller then falls back to its default.
  if (!r.ok || r.records.size() != 1 || r.records[0].size() > work_field_length) return std::nullopt;
  std::string field = r.records[0];
  field.resize(work_field_length, ' ');
  return field;
}

template <class T, class F>
std::string join(std::span<const T> values, std::optional<bool> comma, F element_text) {
  // The separator goes before every element but the first, so no elements give an empty text and
  // one element gives no separator.
  const std::string_view separator = comma.value_or(false) ? ", " : " ";
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += element_text(values[i]);
  }
  return out;
}

// The mantissa (sign, digits and point, left-adjusted) with its point moved
// e places to the right (e > 0) or left (e < 0).
std::string move_point(std::string_view mantissa, std::int64_t e) {
  // The sign is set aside so that the point position counts digits alone; it is put back in front
  // of the result.
  std::string sign;
  if (!mantissa.empty() && (mantissa[0] == '-' || mantissa[0] == '+')) {
    sign.push_back(mantissa[0]);
    mantissa.remove_prefix(1);
  }
  const auto point = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, point);
  // A mantissa without a point is taken as all integer digits.
  const std::string_view frac_part =
      point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  std::string digits(int_part);
  digits += frac_part;
  // For "0.12345" and e = 3 the digits are "012345" and the new point position is 1 + 3 = 4,
  // giving "0123" and "45".
  const std::int64_t p = static_cast<std::int64_t>(int_part.size()) + e;  // new point position
  // The point falls at or before the first digit, so zeros fill the gap: "0.12345" with e = -2 has
  // p = -1 and gives "0.0012345".
  if (p <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-p), '0') + digits;
  // The point moves beyond the last digit, so zeros are appended: "0.5" with e = 3 becomes "0500",
  // then "500.".
  if (p > static_cast<std::int64_t>(digits.size())) digits.resize(static_cast<std::size_t>(p), '0');
  std::string whole = digits.substr(0, static_cast<std::size_t>(p));
  const std::string rest = digits.substr(static_cast<std::size_t>(p));
  // Drops the zero that stood before the old point, so "0123" becomes "123". The size test keeps a
  // lone "0".
  if (e > 0 && whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
  return sign + whole + "." + rest;
}

}  // namespace

std::string pad_string(std::string_view text, std::int32_t width) {
  const std::string_view t = without_trailing_blanks(text);
  std::string out;
  // The width is a minimum: "42" at width 5 gets three blanks in front, while a width that is too
  // small, zero or negative leaves the text whole.
  if (width > 0 && t.size() < static_cast<std::size_t>(width))
    out.assign(static_cast<std::size_t>(width) - t.size(), ' ');
  out += t;
  return out;
}

std::string to_string_integer_i8b(std::int64_t value, std::optional<std::int32_t> width) {
  std::string text = std::to_string(value);
  return width ? pad_string(text, *width) : text;
}

std::string to_string_integer_i4b(std::int32_t value, std::optional<std::int32_t> width) {
  return to_string_integer_i8b(value, width);
}

std::string to_string_integer_iwb(std::int64_t value, std::optional<std::int32_t> width) {
  return to_string_integer_i8b(value, width);
}

std::string to_string_integer_i8b_vec(std::span<const std::int64_t> values,
                                      std::optional<std::int32_t> width, std::optional<bool> comma) {
  return join(values, comma, [&](std::int64_t v) { return to_string_integer_i8b(v, width); });
}

std::string to_string_integer_i4b_vec(std::span<const std::int32_t> values,
                                      std::optional<std::int32_t> width, std::optional<bool> comma) {
  return join(values, comma, [&](std::int32_t v) { return to_string_integer_i4b(v, width); });
}

std::string to_string_logical(bool value) { return value ? "true" : "false"; }

void blank_trailing_chars(std::string& text, char c) {
  if (c == ' ') return;
  // Blanks after the last visible character do not hide the run: in "2.500  " the two zeros are
  // still found.
  const auto last = text.find_last_not_of(' ');
  if (last == std::string::npos) return;
  std::size_t i = last + 1;
  while (i > 0 && text[i - 1] == c) text[--i] = ' ';
  // i now stands just past the last character kept. For "3.000" that is the point, and the first
  // blanked position takes a "0" again.
  if (c == '0' && i > 0 && text[i - 1] == '.') {
    if (i < text.size()) {
      text[i] = '0';
    } else {
      // A text that already ended in its point has no blanked position to reuse, so here it grows
      // by one character.
      text.push_back('0');
    }
  }
}

std::string to_string_real_wp(double value, std::optional<std::string_view> descriptor,
                              std::optional<bool> simplify) {
  const bool simple = simplify.value_or(false);
  // Integral values skip the descriptor altogether: 1200.0 gives "1200" even with "E15.8".
  if (simple && value == static_cast<double>(to_nint(value))) {
    return to_string_integer_i8b(to_nint(value));
  }
  std::optional<std::string> written;
  if (descriptor) written = write_field(value, *descriptor);
  // Both a missing and a rejected descriptor end up here. The dereference below relies on the
  // default descriptor succeeding.
  if (!written) written = write_field(value, default_real_descriptor);
  const std::string& field = *written;
  if (!simple) return std::string(without_surrounding_blanks(field));

  const auto e_pos = field.find('E');
  // A field without an exponent, as "F8.3" gives, is returned with its trailing zeros.
  if (e_pos == std::string::npos) return std::string(without_surrounding_blanks(field));
  std::string mantissa = field.substr(0, e_pos);
  blank_trailing_chars(mantissa, '0');
  std::int64_t e = 0;
  const bool read_ok = fortran_read_integer(std::string_view(field).substr(e_pos + 1), "(I16)", e);
  const std::string_view m = without_surrounding_blanks(mantissa);
  // Exponents beyond 5 either way stay as exponents: 1.5E-7 is written as 0.15 with exponent -6
  // and gives "0.15E-6". A negative exponent also stays when the mantissa, leading blanks
  // included, has more than 10 characters, since moving the point would lengthen it further.
  if (!read_ok || e > 5 || e < -5 || (e < 0 && without_trailing_blanks(mantissa).size() > 10)) {
    return std::string(m) + "E" + to_string_integer_i8b(e);
  }
  if (e == 0) return std::string(m);
  // 0.0012345 arrives as "0.12345" with exponent -2, and 123.45 as "0.12345" with exponent 3.
  return move_point(m, e);
}

std::string to_string_real_rp(float value, std::optional<std::string_view> descriptor,
                              std::optional<bool> simplify) {
  // Passing "E15.8" explicitly replaces the wider default for a missing descriptor. A descriptor
  // that fails still falls back to "E22.15" in to_string_real_wp.
  return to_string_real_wp(static_cast<double>(value),
                           descriptor ? *descriptor : default_real_rp_descriptor, simplify);
}

std::string to_string_real_wp_vec(std::span<const double> values,
                                  std::optional<std::string_view> descriptor,
                                  std::optional<bool> comma) {
  // Simplification is off, so integral elements keep the descriptor's form as well.
  return join(values, comma, [&](double v) { return to_string_real_wp(v, descriptor, false); });
}

std::string to_string_real_rp_vec(std::span<const float> values,
                                  std::optional<std::string_view> descriptor,
                                  std::optional<bool> comma) {
  return join(values, comma, [&](float v) { return to_string_real_rp(v, descriptor, false); });
}

}  // namespace tarvex
