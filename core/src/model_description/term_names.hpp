// The lookups that connect term nodes of the standard expanded model tree
// with the engine's factor tables: the factor number of a name or of a JSON
// value, the root term that contains a node, and the factor numbers of all
// terms of a formula. The user-facing factor name of a term and argument i
// of a call are in get_facname_from_jptr.hpp.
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
#include "model_description/factor_names_type.hpp"
#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "get_facname_from_jptr.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// The first position i <= min(nfact, size) whose name equals `name`
// (trailing blanks ignored on both sides), 0 when none; one probe of the
// names' index.
std::int64_t get_factor_id(std::int64_t nfact, const Factor_names& facnam, std::string_view name);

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
                             const Json_value* node, std::int64_t nfact, const Factor_names& facnam,
                             std::int64_t& factor, const Factor_id_args& args = {});

// Frame "GET_ROOT_TERM_NODE". The term node directly under a "terms" or
// "linked" list that contains `node`; null for a node inside a dropped term
// ("drop": true), above every such list, or for a null start.
void get_root_term_node(Error_handler& errh, Json_context& json, const Json_value* node, const Json_value*& root);

// Frame "GET_TERM_IDS_FROM_FORMULA_JPTR". The factor number of every term
// of a formula ("terms", or the node itself when it is an array). `ids`
// must not be allocated yet. An unknown term stops the routine.
void get_term_ids_from_formula_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                    const Json_value* formula, Array1<std::int64_t>& ids, std::int64_t nfact,
                                    const Factor_names& facnam,
                                    std::optional<std::string_view> context = std::nullopt);

}  // namespace tarvex
