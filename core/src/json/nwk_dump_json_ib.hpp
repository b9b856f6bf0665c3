// Debug dumps of JSON trees and of JSON texts, between optional title lines,
// to an output unit (default 6, standard output).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.hpp"
#include "text_output.hpp"

namespace tarvex {

struct Nwk_dump_json_args {
  std::optional<std::string> title;
  std::optional<std::int32_t> unit;  // default 6
};

// The tree in its indented form, or "JPTR is not associated with any node".
void nwk_dump_json(Json_context& json, const Json_value* node, const Text_output& out,
                   const Nwk_dump_json_args& args = {});
void nwk_dump_json(Json_context& json, const Json_value* node, const Nwk_dump_json_args& args = {});

// A stored JSON text, in pieces of 1000 characters: the first ten thousand
// or so characters on one line, then one line per piece (a carriage return
// inside a piece ends the line there instead).
void nwk_dump_json_string(std::string_view text, const Text_output& out, const Nwk_dump_json_args& args = {});
void nwk_dump_json_string(std::string_view text, const Nwk_dump_json_args& args = {});

}  // namespace tarvex
