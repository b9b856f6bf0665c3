// The user-facing factor name of a term node of the standard model tree,
// built recursively from the node's form (a linked group "str(a,b)", a
// function call "ar1(row)", an interaction "a:b", a named argument "k=2",
// a plain term, a formula "a+b:c"), and argument i of a model-function call
// as a node, an integer, a real or a text. Factor names are these names, so
// the same term written twice gets the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Node kinds reported by get_facname_from_jptr.
inline constexpr std::int64_t facname_kind_other = 0;  // named argument or formula
inline constexpr std::int64_t facname_kind_plain = 1;
inline constexpr std::int64_t facname_kind_function = 2;
inline constexpr std::int64_t facname_kind_interaction = 3;
inline constexpr std::int64_t facname_kind_linked = 4;

struct Get_facname_args {
  std::int64_t* kind = nullptr;           // out
  Json_value** from_node = nullptr;       // out: the node the name was taken from
  std::optional<bool> include_all;        // default false: "drop_from_facname" arguments are left out
};

// Frame "GET_FACNAME_FROM_JPTR". "<ERROR>" when no name could be made.
void get_facname_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                           const Json_value* node, std::string& name, const Get_facname_args& args = {});

// A scalar as text: integers in decimal, reals in their simplified form,
// anything else as the JSON layer writes it (a string as itself).
std::string json_value_to_string(const Json_value* node);

struct Get_function_argument_args {
  std::optional<std::string> caller;     // named in messages
  Json_value** value_node = nullptr;     // out
  std::int64_t* integer_value = nullptr; // out
  double* real_value = nullptr;          // out
  std::string* text_value = nullptr;     // out
  std::optional<bool> strict;            // default true
};

// Frame "GET_FUNCTION_ARGUMENT_FROM_JPTR". Argument i (from 1) of a call's
// "arguments" array; positions outside the list give the reset outputs.
void get_function_argument_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                     const Json_value* arguments, std::int64_t i,
                                     const Get_function_argument_args& args = {});

}  // namespace tarvex
