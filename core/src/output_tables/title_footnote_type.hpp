// One title or footnote line of a result table: its text (kept at its full
// length), its kind (notice, warning, SED, ...) and the output unit it is
// restricted to (-1 for none). Printing writes the kind's nine-character
// prefix before the text when asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "print_sink.hpp"

namespace tarvex {

// Kind codes.
inline constexpr std::int64_t tft_unknown = 0;
inline constexpr std::int64_t tft_info = 1;
inline constexpr std::int64_t tft_notice = 2;
inline constexpr std::int64_t tft_note = 3;
inline constexpr std::int64_t tft_continuation = 4;
inline constexpr std::int64_t tft_warning = 5;
inline constexpr std::int64_t tft_sed = 6;

// The unit of a line that is not restricted to one.
inline constexpr std::int32_t tft_no_location = -1;

struct Title_footnote {
  std::string text;
  std::int64_t type = tft_unknown;
  std::int32_t sa_location = tft_no_location;
};

void tft_set(Title_footnote& destination, const Title_footnote& source);
// "tft_info" .. "tft_sed" give 1..6; anything else gives 0.
std::int64_t tft_footnote_type_string_2_int(std::string_view text);
std::string tft_footnote_type_int_2_string(std::int64_t code, std::optional<bool> with_code = std::nullopt);
// The nine-character prefix of a kind, empty for kinds printed without one.
std::string_view tft_prefix(std::int64_t code);

// Debug dump at level `indent`: "TXT", "TYPE", "SA_LOCATION".
void tft_dump(const Title_footnote& tf, std::optional<std::int64_t> indent = std::nullopt);

// Prints the line on the sink's unit: with only_restricted (default false)
// only when restricted to this unit, otherwise when unrestricted or restricted
// to this unit.
void tft_pretty_print(const Title_footnote& tf, Print_sink& out, bool with_prefix,
                      std::optional<bool> only_restricted = std::nullopt);

// Adds an object named `key` (default "TEMP") with "text" and "type" (the
// kind's name) to `node`. Frame "TFT_ADD_TO_JPTR".
Json_value* tft_add_to_jptr(const Title_footnote& tf, Error_handler& errh, Json_context& ctx, Json_value* node,
                            std::optional<std::string_view> key = std::nullopt);
// Reads "text" and "type" from an object; sa_location becomes -1. A missing
// member is an error of the JSON library. Frame "TFT_SET_FROM_JPTR".
void tft_set_from_jptr(Title_footnote& tf, Error_handler& errh, Json_context& ctx, const Json_value* node);

}  // namespace tarvex
