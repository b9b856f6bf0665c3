// Storage-order codes of a host dataset: how the host's matrix holds the
// values of observation i of variable j.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// Observations by variables: variable j of observation i at row i, column j.
inline constexpr std::int64_t so_column_major = 1;
// Variables by observations: variable j of observation i at row j, column i.
inline constexpr std::int64_t so_row_major = 2;
// Not a valid order (the reset value).
inline constexpr std::int64_t so_unknown = -99;

// "so_column_major" 1, "so_row_major" 2 (trailing blanks ignored); any other text -99.
std::int64_t storage_order_string_2_int(std::string_view text);
// The name of the code ("UNKNOWN" for a code that is none), followed by " (",
// the code and ")" unless with_code is false.
std::string storage_order_int_2_string(std::int64_t code, std::optional<bool> with_code = std::nullopt);

}  // namespace tarvex
