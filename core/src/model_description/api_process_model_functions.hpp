// The walk over one part of the job's model that checks and completes every
// model-function call: the function must exist and may stand where it
// stands; its arguments, positional and named, are matched against the
// catalogue, checked, and rewritten into one standard form (named arguments
// in catalogue order, missing ones marked "NoValueSupplied", paired
// coordinates joined into fac(x, y), initial values attached to the term);
// calls nested in arguments are processed in turn and formulas in arguments
// expanded as model parts (api_expand_model_parts); and, in the
// full expansion, the twenty special functions are handed to their
// adjustments (at, sat, dsum, grp, offset, vm, the renamed structures and
// the distance functions). The catalogue functions that no structure of the
// fit engine can take (mtrn, mtrnh, mtrnv, ilv, ilvh, ilvv, ric) are refused
// there with a "not available" error (code 4).
//
// Everything works in place on the job's JSON tree. Faults are terminating
// errors with code 6 (argument and place faults), internal messages, or
// JSON-layer errors collected before each frame is left; the walk stops at
// the first terminating message and leaves the tree part-way processed.
//
// Each node is processed once: a call nested in an argument keeps its own
// restart flag, so a replacement inside an argument never makes the
// enclosing call be looked at again, and nodes that the adjustments rename
// to the engine's older names carry "already_processed".
#pragma once

#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "model_description/model_fun_info_type.hpp"

namespace tarvex {

struct Model_functions_walk {
  Json_value* options = nullptr;  // the model's own "options" object
  Json_value* root = nullptr;     // the whole job JSON
  std::string_view part;          // "fixed", "random", "sparse", "residual" or "response"
  bool in_fun = false;            // the node is an argument of another call
  bool in_inter = false;          // the node stands inside an interaction
  bool expand = false;            // run the special adjustments
};

// Frame "API_PROCESS_MODEL_FUNCTIONS". Walks a list node (a model part, an
// interaction, any array or object that may hold terms).
void api_process_model_functions(Error_handler& errh, const Communication& comm, Json_context& json,
                                 Json_value* list, const Model_functions_walk& walk);

// Frame "API_PROCESS_MODEL_FUNCTION". One function node (or a wrapper
// holding it under "function"). `restart` comes back true when the node was
// replaced or removed (dsum, grp, offset): the caller looks at the same
// position again.
void api_process_model_function(Error_handler& errh, const Communication& comm, Json_context& json,
                                Json_value* node, const Model_functions_walk& walk, bool& restart);

// Frame "API_HANDLE_FUNCTION_ARGUMENTS". Matches, checks and rebuilds the
// arguments of one call; `arguments` designates the "arguments" array as it
// stands afterwards.
void api_handle_function_arguments(Error_handler& errh, const Communication& comm, Json_context& json,
                                   std::string_view function_name, Json_value* node, const Model_fun_info& info,
                                   std::string_view prefix, Json_value*& arguments);

// Frame "API_HANDLE_FAMILY_ARGUMENTS". A family node's named arguments
// become members of the node; "arguments" is removed.
void api_handle_family_arguments(Error_handler& errh, Json_context& json, Json_value* family);

// The string "NA" (trailing blanks ignored) becomes "NoValueSupplied".
void api_na_to_blank(Json_context& json, Json_value* node);

// Adds "value" = "NoValueSupplied" and "supplied" = false to an object.
void l_add_blank_value_to_jptr(Json_context& json, Json_value* object);

}  // namespace tarvex
