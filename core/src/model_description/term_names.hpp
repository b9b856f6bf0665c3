// The lookups that connect term nodes of the standard expanded model tree
// with the engine's factor tables: the user-facing factor name of a term
// (the same term written twice gets the same name, hence the same factor),
// the factor number of a name or of a JSON value, argument i of a
// model-function call, the root term that contains a node, and the factor
// numbers of all terms of a formula.
//
// Names come back as exact-length texts; factor names compare blank-padded
// (trailing blanks ignored). Faults are messages on the handler: missing
// members and unknown factors through report_json_error, bad argument
// values with code 6. The routines that walk the tree collect pending JSON
// errors before they return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alloc_utils.hpp"
#include "error_handler_type.hpp"
#include "host_interface/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Kinds of node that get_facname_from_jptr reports.
inline constexpr std::int64_t facname_kind_other = 0;  // named argument or formula
inline constexpr std::int64_t facname_kind_term = 1;
inline constexpr std::int64_t facname_kind_function = 2;
inline constexpr std::int64_t facname_kind_interaction = 3;
inline constexpr std::int64_t facname_kind_linked = 4;

inline constexpr std::string_view facname_error = "<ERROR>";

struct Facname_args {
  std::int64_t* kind = nullptr;         // out
  const Json_value** from = nullptr;    // out: the node the name was taken from
  bool include_all = false;             // keep arguments marked "drop_from_facname"
};

// Frame "GET_FACNAME_FROM_JPTR". The user-facing factor name of any term
// node: a "user_facing_factor_name" member when present; else built from
// the node's form (linked group str(a,b), function f(a,b), interaction
// a:b, named argument k=2, plain term, vector [a,b], formula a+b).
// "<ERROR>" when no name could be made.
void get_facname_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                           const Json_value* node, std::string& name, const Facname_args& args = {});

// The text of a scalar value: integers in decimal, reals in their
// simplified form, anything else as the JSON layer writes it.
std::string json_value_to_string(Json_context& json, const Json_value* value);

// The first position i <= min(nfact, size) whose name equals `name`
// (trailing blanks ignored on both sides), 0 when none.
std::int64_t get_factor_id(std::int64_t nfact, const Fixed_text_array& facnam, std::string_view name);

struct Factor_id_args {
  std::optional<std::string> key;         // read the node's member of that name
  bool* found = nullptr;                  // out; when given, nothing is reported
  std::optional<bool> required;           // report a missing key (default false)
  bool* was_number = nullptr;             // out
  std::optional<std::string> default_text;  // stands for "NoValueSupplied"
};

// Frame "GET_FACTOR_ID_FROM_JPTR". The factor number named by a JSON
// value: an integer text is the number itself (no lookup, no range check);
// any other text is standardised as a formula and looked up.
void get_factor_id_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                             const Json_value* node, std::int64_t nfact, const Fixed_text_array& facnam,
                             std::int64_t& factor, const Factor_id_args& args = {});

struct Function_argument_args {
  std::optional<std::string> caller;       // named in messages: " to " + caller
  const Json_value** value = nullptr;      // out: the argument's value node
  std::int64_t* integer_value = nullptr;   // out
  double* real_value = nullptr;            // out
  std::string* text = nullptr;             // out: the value's user-facing name
  std::optional<bool> strict;              // an integer that does not read is an error (default true)
};

// Frame "GET_FUNCTION_ARGUMENT_FROM_JPTR". Argument i (from 1) of a call's
// "arguments" array: a named argument's "value", or the element itself.
// Outside 1..n every output stays reset and nothing is reported.
void get_function_argument_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                     const Json_value* arguments, std::int64_t i,
                                     const Function_argument_args& args = {});

// Frame "GET_ROOT_TERM_NODE". The term node directly under a "terms" or
// "linked" list that contains `node`; null for a node inside a dropped term
// ("drop": true), above every such list, or for a null start.
void get_root_term_node(Error_handler& errh, Json_context& json, const Json_value* node, const Json_value*& root);

// Frame "GET_TERM_IDS_FROM_FORMULA_JPTR". The factor number of every term
// of a formula ("terms", or the node itself when it is an array). `ids`
// must not be allocated yet. An unknown term stops the routine.
void get_term_ids_from_formula_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                    const Json_value* formula, Array1<std::int64_t>& ids, std::int64_t nfact,
                                    const Fixed_text_array& facnam,
                                    std::optional<std::string_view> context = std::nullopt);

}  // namespace tarvex
