// One dump line for a text that may be unset: the text, or "Not allocated".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "debug_utilities.hpp"

namespace tarvex {

inline void dump_optional_text(std::string_view name, const std::optional<std::string>& text, std::int64_t level) {
  pp_dump_character_scalar_noalloc(name, text ? std::string_view(*text) : std::string_view("Not allocated"), level);
}

}  // namespace tarvex
