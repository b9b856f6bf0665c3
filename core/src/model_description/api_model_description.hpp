// The standardisation of the job JSON: the merged job document rewritten in
// place into the one standard expanded tree that every later reader of the
// fit job understands.
//
// - api_standardise_and_expand_json: the entry point: datasets (column
//   groups), the model and its parts, and with the full expansion also
//   "na_action", "wald" and "predict".
// - Formula and function strings into term nodes: a formula text becomes an
//   array of term nodes (plain values, {"term_name", "drop"} objects,
//   {"interaction": [...]} objects, model-function nodes {"name",
//   "arguments"} and {"linked": [...]} for str), a function-call text one
//   model-function node; repeated terms are dropped with a warning.
// - Prediction requests: every "predict" member gathered into one array of
//   predict objects in standard form.
//
// Every routine takes the caller's error handler first, enters its frame,
// reports JSON-layer errors (parse_any_json_errors) before it leaves where
// its contract says so, and returns early once the terminate flag is set,
// leaving the tree partly rewritten. Nodes are passed by reference where a
// routine may replace the node it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "string_array_type.hpp"

namespace tarvex {

// ---- formula and function strings to term nodes ----

// The names of the model parts whose term lists live under "terms".
bool api_is_model_part(std::string_view name);

struct Api_expand_formula_string_args {
  std::optional<bool> object;  // default true: an object with "terms"; false: a plain array of terms
  bool* replaced = nullptr;    // out: the text was replaced
};
// Frame "API_EXPAND_FORMULA_STRING". A text node is replaced by a node named
// `name` holding the formula's terms; other nodes are left alone.
void api_expand_formula_string(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& node,
                               std::string_view name, const Api_expand_formula_string_args& args = {});

struct Api_formula_string_to_jptr_args {
  Json_value** out_node = nullptr;   // out: the node that now holds the terms
  std::optional<bool> part_object;   // see the placement rules in the source
};
// Frame "API_FORMULA_STRING_TO_JPTR". Adds the formula's term nodes under `parent`.
void api_formula_string_to_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                Json_value* parent, std::string_view formula, std::string_view part_name,
                                const Api_formula_string_to_jptr_args& args = {});

// Frame "API_ADD_INTERACTION_OR_TERM_TO_JSON". The node of term `index` of
// `terms` (a plain term, a dropped term or an interaction) added to `target`.
void api_add_interaction_or_term_to_json(Error_handler& errh, const Communication& comm, const String_array& terms,
                                         std::int64_t index, Json_context& json, Json_value* target,
                                         std::string_view part_name,
                                         std::optional<std::string> node_name = std::nullopt);

// Frame "API_ADD_TERM_TO_JSON". One term without interaction symbol: a call,
// or a simplest value whose text must be a valid name unless it is a
// number, a quoted text or a vector.
void api_add_term_to_json(Error_handler& errh, const Communication& comm, std::string_view term, Json_context& json,
                          Json_value* target, std::string_view part_name,
                          std::optional<std::string> node_name = std::nullopt);

// Frame "API_FUNCTION_STRING_TO_JPTR". A new, unattached model-function node
// named `node_name` (default "function") for a call text; `out` stays empty
// for an empty text or a text that is not a call. Calls nested in argument
// values may go json_max_depth levels deep.
void api_function_string_to_jptr(Error_handler& errh, const Communication& comm, std::string_view text,
                                  Json_context& json, Json_tree& out, std::string_view part_name,
                                  std::optional<std::string> node_name = std::nullopt);

// Splits one argument text at its first "=" when the text before it is a
// valid variable name (or empty): `arg_name` gets that name, `arg_text` the
// value. Otherwise `arg_name` is empty and `arg_text` unchanged.
void api_split_out_arg_name(const Communication& comm, std::string& arg_name, std::string& arg_text);

// Frame "API_DROP_DUPLICATE_TERMS". Removes repeated terms of a part's term
// list ("terms" of the node, or the node itself when it is an array). With
// pairing (prediction keys) a term and a dropped copy cancel and an unpaired
// dropped term goes; without it (model parts) the dropped copy stays.
void api_drop_duplicate_terms(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* node,
                              std::string_view part_name, std::optional<bool> pairing = std::nullopt);

// ---- prediction requests ----

// Frame "API_STANDARDISE_AND_EXPAND_PREDICT".
void api_standardise_and_expand_predict(Error_handler& errh, const Communication& comm, Json_context& json,
                                        Json_value* root);
// Frame "API_EXPAND_PREDICT". One predict object.
void api_expand_predict(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* predict);
// Frame "API_EXPAND_PREDICT_CLASSIFY". `levels` may be null. A term given
// as a node (a model function such as fac(x)) is kept as that node; its
// name, as the model names it, is the key of its levels.
void api_expand_predict_classify(Error_handler& errh, const Communication& comm, Json_context& json,
                                 Json_value*& classify, Json_value* levels);

// ---- the job document ----

// Frame "API_CHECK_JOB_KEYS". Refuses (terminating, code 6) the first member
// of the merged job document that no reader would look at: the message names
// the key and where it stood, then where the key belongs when another place
// reads it, then the keys allowed where it stood. The job's "options" are not
// checked here (their reader warns about a key it does not know).
void api_check_job_keys(Error_handler& errh, Json_context& json, const Json_value* root);

// Frame "API_STANDARDISE_AND_EXPAND_JSON". `full` is true from the process
// call, false for the "INPUT_JSON" output (which leaves "family",
// "na_action", "wald" and "predict" as written).
void api_standardise_and_expand_json(Error_handler& errh, const Communication& comm, Json_context& json,
                                     Json_value* root, bool full);

// Frame "API_EXPAND_DATASETS": the column groups of every "dataset" member.
void api_expand_datasets(Error_handler& errh, Json_context& json, Json_value* root);
// Frame "API_EXPAND_DATASET".
void api_expand_dataset(Error_handler& errh, Json_context& json, Json_value* dataset);

struct Api_find_var_colno_args {
  std::int64_t* column = nullptr;       // out: position in the array, negative when flagged for deletion, 0 none
  Json_value** variable = nullptr;      // out: the matching variable object
};
// Frame "L_API_FIND_VAR_COLNO". The first variable object whose "name" equals `name`.
void api_find_var_colno(Error_handler& errh, Json_context& json, const Json_value* variables, std::string_view name,
                        const Api_find_var_colno_args& args = {});

// Frame "API_EXPAND_MODEL". `model_options` is the model's "options" object
// or a new one not yet attached.
void api_expand_model(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* model,
                      Json_value* model_options, Json_value* root, bool full);

struct Api_expand_model_parts_args {
  bool in_function = false;
  bool in_interaction = false;
  bool full = true;
};
// Frame "API_EXPAND_MODEL_PARTS": one part's text into terms, then its
// repeated terms dropped.
void api_expand_model_parts(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& part,
                            Json_value* model_options, Json_value* root, std::string_view part_name,
                            const Api_expand_model_parts_args& args = {});
// Frame "API_EXPAND_MODEL_PART".
void api_expand_model_part(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& part,
                           std::string_view part_name);

// Frame "API_EXPAND_NA_ACTION".
void api_expand_na_action(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* root,
                          Json_value* na_action);
// Frame "API_EXPAND_WALD".
void api_expand_wald(Error_handler& errh, Json_context& json, Json_value* root, Json_value* wald);

}  // namespace tarvex
