// Questions asked of model term nodes and names: what kind of node this is
// (judged by which members it has), and whether a name is one of the four
// reserved names of the host's flavour or a valid variable name. Pure: no
// messages, no state; an absent node answers false.
#pragma once

#include <string_view>

#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex {

bool jptr_is_formula(const Json_value* node);      // has "terms"
bool jptr_is_function(const Json_value* node);     // has "arguments" or "function"
// With a name: also a text member "name" equal to it (trailing blanks ignored).
bool jptr_is_function(const Json_value* node, std::string_view function_name);
bool jptr_is_interaction(const Json_value* node);  // has "interaction"
bool jptr_is_linked(const Json_value* node);       // has "linked"
bool jptr_is_linked_group(const Json_value* node); // has "linked"
bool jptr_is_named_arg(const Json_value* node);    // has "name" and "value"

// The trait, mu, missing-value or units name of the flavour (exact case,
// trailing blanks ignored).
bool is_reserved_name(const Communication& comm, std::string_view name);
// check_variable_name_validity with the reserved-name test and no message.
bool is_valid_variable_name(const Communication& comm, std::string_view name);

}  // namespace tarvex
