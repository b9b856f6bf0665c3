// Numbers as text for messages, listings, dumps, table cells and file names.
// Integers are written in their shortest form, optionally right-justified to
// a width (never cut). Reals are written with the caller's edit descriptor
// (given without its outer parentheses, e.g. "F8.3", "g14.6") or "E22.15",
// through the shared formatter, and on request simplified: integral values as
// integers, moderate exponents moved into the digits, trailing zeros dropped
// ("1200", "0.3E10", "0.0012345"). Every result is a new text of exactly its
// content. No state, nothing reported; an invalid descriptor gives the
// "E22.15" form rather than stopping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex {

std::string to_string_integer_i8b(std::int64_t value, std::optional<std::int32_t> width = std::nullopt);
std::string to_string_integer_i4b(std::int32_t value, std::optional<std::int32_t> width = std::nullopt);
std::string to_string_integer_iwb(std::int64_t value, std::optional<std::int32_t> width = std::nullopt);

// Element texts joined by ", " (comma true) or one blank; empty for no elements.
std::string to_string_integer_i8b_vec(std::span<const std::int64_t> values,
                                      std::optional<std::int32_t> width = std::nullopt,
                                      std::optional<bool> comma = std::nullopt);
std::string to_string_integer_i4b_vec(std::span<const std::int32_t> values,
                                      std::optional<std::int32_t> width = std::nullopt,
                                      std::optional<bool> comma = std::nullopt);

std::string to_string_real_wp(double value, std::optional<std::string_view> descriptor = std::nullopt,
                              std::optional<bool> simplify = std::nullopt);
// Widened to double and written by to_string_real_wp, default descriptor "E15.8".
std::string to_string_real_rp(float value, std::optional<std::string_view> descriptor = std::nullopt,
                              std::optional<bool> simplify = std::nullopt);

// Elements written without simplification, joined as for integer vectors.
std::string to_string_real_wp_vec(std::span<const double> values,
                                  std::optional<std::string_view> descriptor = std::nullopt,
                                  std::optional<bool> comma = std::nullopt);
std::string to_string_real_rp_vec(std::span<const float> values,
                                  std::optional<std::string_view> descriptor = std::nullopt,
                                  std::optional<bool> comma = std::nullopt);

std::string to_string_logical(bool value);

// The text without trailing blanks, preceded by blanks up to `width`.
std::string pad_string(std::string_view text, std::int32_t width);

// Blanks the run of `c` that ends the text's non-blank part (in place, length
// kept); for c == '0' a text then ending in "." gets one "0" back ("2.5000"
// -> "2.5", "3.000" -> "3.0"). A blank c does nothing.
void blank_trailing_chars(std::string& text, char c);

}  // namespace tarvex
