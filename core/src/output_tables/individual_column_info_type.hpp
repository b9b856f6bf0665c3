// The description of one column of a result table: its tag (the key the host
// asks for), heading, value type, position among the table's columns of that
// type, print format, justification, an optional cut-off with the label shown
// in place of values beyond it, and whether missing values are shown.
//
// Texts that were never given are absent (std::nullopt), which the JSON form
// and the dump tell apart from an empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Cut-off codes: a value v meets the cut-off when ...
inline constexpr std::int64_t cft_cut_none = 0;                      // never
inline constexpr std::int64_t cft_cut_greater_than = 1;              // v >  cutoff_val
inline constexpr std::int64_t cft_cut_less_than = 2;                 // v <  cutoff_val
inline constexpr std::int64_t cft_cut_less_than_or_equal_to = 3;     // v <= cutoff_val
inline constexpr std::int64_t cft_cut_greater_than_or_equal_to = 4;  // v >= cutoff_val
// What an unknown cut-off name reads as; no value meets it.
inline constexpr std::int64_t cft_cut_unknown_name = -99;

struct Individual_column_info {
  std::optional<std::string> tag;
  std::optional<std::string> name;
  std::int64_t type = 0;
  std::int64_t pos = 0;
  std::optional<std::string> fmt;
  std::int64_t justify = 0;
  std::int64_t cutoff_type = cft_cut_none;
  double cutoff_val = 0.0;
  std::optional<std::string> cutoff_label;
  bool display_missing = true;
};

// Frees the texts; type, pos and the cut-off become 0, display_missing true.
void icit_reset(Individual_column_info& column);
void icit_copy(Individual_column_info& destination, const Individual_column_info& source);

// Debug dump at level `indent`.
void icit_dump(const Individual_column_info& column, std::optional<std::int64_t> indent = std::nullopt);

bool is_cutoff(const Individual_column_info& column, double value);
// The five names give their codes; any other text gives -99.
std::int64_t cft_cut_string_2_int(std::string_view text);
// The code's name ("<UNKNOWN>" for others), with " (<code>)" unless with_code is false.
std::string cft_cut_int_2_string(std::int64_t code, std::optional<bool> with_code = std::nullopt);

struct Icit_json_args {
  std::optional<std::string> key;     // name of the object inside an object node; default "TEMP"
  std::optional<bool> full;           // display attributes too; default false
  std::optional<std::int64_t> nrows;  // added when given
  std::optional<std::int64_t> size;   // added when given
};
// Adds the column's object to `node` and returns it: "tag", "nrows", "size",
// "type", "pos", and in the full form "name", "fmt", "justify", the cut-off
// and "display_missing". Frame "ICIT_ADD_TO_JPTR".
Json_value* icit_add_to_jptr(const Individual_column_info& column, Error_handler& errh, Json_context& ctx,
                             Json_value* node, const Icit_json_args& args = {});
// The same object as the root of a fresh tree.
Json_tree icit_to_jptr(const Individual_column_info& column, Error_handler& errh, Json_context& ctx,
                       const Icit_json_args& args = {});
// The column's object as text. Frame "ICIT_TO_JSTR".
std::string icit_to_jstr(const Individual_column_info& column, Error_handler& errh, const Icit_json_args& args = {});
// Reads a column from an object of that form; a member that must be there
// and is missing, or has the wrong kind, is an error of the JSON library
// (reported with code 1). Frame "ICIT_SET_FROM_JPTR".
void icit_set_from_jptr(Individual_column_info& column, Error_handler& errh, Json_context& ctx,
                        const Json_value* node);

}  // namespace tarvex
