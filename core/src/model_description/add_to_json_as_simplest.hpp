// A value text added to a JSON node as the simplest JSON value it reads as:
// an integer, a real, an array for a bracketed list ("[1,2,'x']", each
// element by the same rule), "NoValueSupplied" for NAN and NOVALUESUPPLIED
// in any letter case, otherwise the text itself (quotes kept unless asked).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex {

struct Add_to_json_as_simplest_args {
  std::optional<std::string> name;                // member name; default "TEMP_NAME"
  std::optional<bool> unquote;                    // default false
  std::optional<bool> append_to_named_array;      // default false: add to the parent itself
};

// With append_to_named_array the value goes into the parent's array member
// of that name, created when missing. Lists nested deeper than the JSON
// layer's depth limit are kept as text below that depth.
void add_to_json_as_simplest(const Communication& comm, Json_context& json, Json_value* parent, std::string_view text,
                             const Add_to_json_as_simplest_args& args = {});

}  // namespace tarvex
