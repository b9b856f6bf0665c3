// Node-kind predicates and name tests (see jptr_predicates.hpp).
#include "jptr_predicates.hpp"
#include "string_utilities.hpp"

#include "model_description/tarvex_syntax_subset.hpp"

namespace tarvex {

namespace {

// Classifies JSON model nodes by the members they have and tests variable names. The one-argument
// predicates look only at the presence of members, through has, so they say nothing about a
// member's value, and a node may satisfy more than one of them. The name tests work with the
// settings held in comm.
bool has(const Json_value* node, std::string_view member) { return json_find_child(node, member) != nullptr; }

}  // namespace

bool jptr_is_formula(const Json_value* node) { return has(node, "terms"); }
bool jptr_is_function(const Json_value* node) { return has(node, "arguments") || has(node, "function"); }

bool jptr_is_function(const Json_value* node, std::string_view function_name) {
  if (!jptr_is_function(node)) return false;
  const Json_value* name = json_find_child(node, "name");
  // The kind is checked before string() is read; a function without a textual name matches no
  // name.
  if (name == nullptr || name->kind() != Json_kind::string) return false;
  return without_trailing_blanks(name->string()) == without_trailing_blanks(function_name);
}

bool jptr_is_interaction(const Json_value* node) { return has(node, "interaction"); }
bool jptr_is_linked(const Json_value* node) { return has(node, "linked"); }
bool jptr_is_linked_group(const Json_value* node) { return has(node, "linked"); }
bool jptr_is_named_arg(const Json_value* node) { return has(node, "name") && has(node, "value"); }

bool is_reserved_name(const Communication& comm, std::string_view name) {
  // Trailing blanks are dropped on both sides, so padded and unpadded names compare equal; case
  // still counts.
  const std::string_view n = without_trailing_blanks(name);
  return n == without_trailing_blanks(comm.variable_name_trait) || n == without_trailing_blanks(comm.variable_name_mu) ||
         n == without_trailing_blanks(comm.variable_name_mv) || n == without_trailing_blanks(comm.variable_name_units);
}

bool is_valid_variable_name(const Communication& comm, std::string_view name) {
  return check_variable_name_validity(comm, name);
}

}  // namespace tarvex
