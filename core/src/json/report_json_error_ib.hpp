// One wording for bad JSON input: report_json_error names the faulty member
// by its location (path[index].key), either after a ready-made message or
// inside a message composed from a kind code; report_if_json_key_duplicated
// reports a member given twice; parse_any_json_errors turns a pending error
// of the JSON layer into messages and clears it; report_interface_error
// reports a fault in a formula or function string. None of them stops
// anything: callers test errh.terminate afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Kind codes of report_json_error (the code also decides the message code).
inline constexpr std::int64_t rje_not_implemented = 4;
inline constexpr std::int64_t rje_missing_key = 1001;
inline constexpr std::int64_t rje_invalid_value = 1002;
inline constexpr std::int64_t rje_general = 1003;
inline constexpr std::int64_t rje_unknown_key = 1004;
inline constexpr std::int64_t rje_value_ignored = 1005;
inline constexpr std::int64_t rje_value_not_specified = 1006;
inline constexpr std::int64_t rje_invalid_value_2 = 1007;
inline constexpr std::int64_t rje_multiple_values = 1008;

// Texts that are absent, empty or blank count as not given.
struct Report_json_error_args {
  std::optional<std::string> message;  // ready-made: no message is composed
  std::optional<std::string> value;
  std::optional<std::string> key;      // member name, may itself be dotted
  std::optional<std::string> path;     // name of the object or array holding the member
  std::optional<std::int64_t> index;   // position within the array named by path
  std::optional<std::string> routine;
  std::optional<std::int64_t> code;    // default 6
  std::optional<std::int64_t> etype;
  std::optional<bool> terminate;
  std::optional<std::int32_t> id;
  std::optional<std::int64_t> location;
  Json_context* json = nullptr;        // with node: derive the missing parts of the location
  const Json_value* node = nullptr;
  std::optional<bool> use_parent;      // default false
};

// Frame "REPORT_JSON_ERROR".
void report_json_error(Error_handler& errh, const Report_json_error_args& args);

// Frame "REPORT_IF_JSON_KEY_DUPLICATED": one message (code 1008) when `key`
// names two or more members of `object`.
void report_if_json_key_duplicated(Error_handler& errh, Json_context& json, const Json_value* object,
                                   std::string_view key, std::optional<std::int64_t> etype = std::nullopt,
                                   std::optional<bool> terminate = std::nullopt);

// Frame "PARSE_ANY_JSON_ERRORS": a pending JSON error becomes a terminating
// error (code 1) and a continuation holding the error's text; then cleared.
void parse_any_json_errors(Error_handler& errh, Json_context& json);

struct Report_interface_error_args {
  std::optional<std::string> message;
  std::optional<std::string> message2;  // continuation of the message
  std::optional<std::string> item;      // the term or item at fault
  std::optional<std::string> routine;
  std::optional<std::int64_t> code;     // default 6
  std::optional<std::int64_t> etype;
  std::optional<bool> terminate;
  std::optional<std::int32_t> id;
  std::optional<std::string> trailing;  // e.g. the whole formula
};
void report_interface_error(Error_handler& errh, const Report_interface_error_args& args);

// Every occurrence of find's first character becomes replacement's first
// character; the length does not change. Empty texts change nothing.
void replace_char(std::string& text, std::string_view find, std::string_view replacement);

}  // namespace tarvex
