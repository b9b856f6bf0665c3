// The ways messages leave an Error_handler: the dumps of one message, of the
// whole handler and of the routine-name stack (text lines to an output
// unit), and the "error_information" JSON document the host fetches.
//
// The printers add no state and report nothing; the units they write to are
// opened by their callers. The JSON operations add members to a node the
// caller gives (array elements have no printed name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "text_output.hpp"

namespace tarvex {

// The 10-character text in front of a message line of the dumps; empty for
// an info message and for a continuation of one. Type 0 is never written.
std::string emt_dump_prefix(std::int64_t etype, std::int64_t head_type);

// One message: its line (with the routine for internal messages and in
// verbose dumps), then, for internal messages and the last line of a block
// in a verbose dump, the detail lines; verbose dumps add the stack copy.
void emt_dump(const Error_message& message, const Text_output& out, std::int32_t unit, bool verbose,
              std::int64_t head_type, std::optional<std::int64_t> index = std::nullopt,
              std::optional<std::int64_t> location = std::nullopt);

struct Eht_dump_args {
  std::optional<std::int32_t> unit;   // default 6
  std::optional<std::int32_t> unit2;  // further units, dumped with every option absent
  std::optional<std::int32_t> unit3;
  std::optional<bool> verbose;        // default false
  std::optional<std::int64_t> location;
  std::optional<std::string> title;
  std::optional<bool> blank_first;    // default true
};
// Every message, blocks separated by "----"; verbose dumps add the
// handler's state. Nothing at all for a handler without messages.
void eht_dump(const Error_handler& errh, const Text_output& out, const Eht_dump_args& args = {});
void eht_dump(const Error_handler& errh, const Eht_dump_args& args = {});

void est_dump(const Error_stack& stack, const Text_output& out, std::optional<std::int32_t> unit = std::nullopt);

// {"error_information": {...}}, or {} for a handler without messages.
std::string eht_to_jstr(const Error_handler& errh);
// Adds the handler's members to a new object `name` under `parent`, or to
// `parent` itself when no name is given; nothing without messages.
void eht_add_to_jptr(const Error_handler& errh, Json_context& json, Json_value* parent,
                     std::optional<std::string> name = std::nullopt);
// One message as an object named `name` (empty inside an array).
void emt_add_to_jptr(const Error_message& message, Json_context& json, Json_value* parent,
                     std::string_view name = {});
// The stack's names, bottom first, as an array of strings; nothing when empty.
void est_add_to_jptr(const Error_stack& stack, Json_context& json, Json_value* parent, std::string_view name);

}  // namespace tarvex
