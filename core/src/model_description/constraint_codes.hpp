// Constraint codes of the variance parameters (GCON) and their letters: the
// conversions both ways, the expansion of a constraint string with repeat
// counts (3F2P -> FFFPP), the term-level code read from the model
// description, and the status letter and percentage change of one parameter
// for the variance-component table. Codes above 8 occur while a fit runs.
// Nothing here allocates beyond the texts it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"

namespace tarvex {

inline constexpr std::int64_t gcon_none = 0;
inline constexpr std::int64_t gcon_positive = 1;      // P
inline constexpr std::int64_t gcon_liable = 2;        // Z, shown as "?"
inline constexpr std::int64_t gcon_unbounded = 3;     // U
inline constexpr std::int64_t gcon_fixed = 4;         // F
inline constexpr std::int64_t gcon_constrained = 5;   // C
inline constexpr std::int64_t gcon_singular = 6;      // S
inline constexpr std::int64_t gcon_boundary = 7;      // B
inline constexpr std::int64_t gcon_held = 8;          // H
// The codes of a parameter the update moves freely: P, Z and U.
constexpr bool moves_freely(std::int64_t code) {
  return code == gcon_positive || code == gcon_liable || code == gcon_unbounded;
}
// The letters of codes 1..8, in code order.
inline constexpr std::string_view constraint_letters = "PZUFCSBH";

// The code of the text's first character: P Z U F C S B H give 1..8, every
// other character (lower case included) and an empty text give 0.
std::int64_t get_constraint_id(std::string_view text);
// The letter of a code: 1..7 P Z U F C S B, 8 and above H, 0 and below ".".
char get_constraint_flag(std::int64_t code);

// Upper-cases the text, then, when `expand_counts` (default true) or the text
// begins with "*" (which is removed), replaces every run of digits and the
// character after it by that many copies of the character (0 or 1: one copy).
// A run with no character after it sets `error`, which is cleared otherwise.
// With `longest`, expansion stops once the text is longer than `longest`
// characters: the text then holds `longest` + 1 of them, more than the
// caller takes, so its count check refuses it without a huge text first.
void expand_constraints(std::string& text, bool& error, std::optional<bool> expand_counts = std::nullopt,
                        std::optional<std::int64_t> longest = std::nullopt);

// The term-level code from the term node's "ps_constraints": the code of a
// one-character text (0, reported as a JSON-input error, for an invalid
// letter); 1 when absent or longer (a per-parameter string).
std::int64_t get_gmcstr(Error_handler& errh, Json_context& json, const Json_value* term);

struct Get_sflag_args {
  // in/out
  std::int32_t& status_flag;      // only ever set to 1
  std::string& status_text;       // keeps its length (blank-padded); give it the width wanted
  double& change;
  std::int64_t& percentage;
  // in
  std::int64_t code;
  double inverse_se;              // 0 when the parameter has no standard error
  double current;
  double previous;
  double scale;
  std::optional<std::int64_t> parameter_type;
  // in/out
  std::int64_t& changed_count;
};
void get_sflag_gflag_gmv_and_pc(const Get_sflag_args& a);

}  // namespace tarvex
