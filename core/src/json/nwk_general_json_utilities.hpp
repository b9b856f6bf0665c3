// Small tree operations shared by the rewrites of the job JSON: searching
// (an array element by a member's value, the job's "dataset", named
// children), predicates (true, "NoValueSupplied", marked for removal), edits
// (moving a node, a scalar into a one-element array) and the marking
// protocol: auxiliary "TEMP" objects and nodes flagged "DELETE_THIS_ARG"
// are removed together by clean_up_nodes once a walk is over. Also the
// listing of JSON arrays and objects, line by line or as messages.
//
// Routines that take an error handler enter their frame and report pending
// JSON errors (parse_any_json_errors) before they leave; the predicates and
// comparisons leave such errors with the JSON layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "text_output.hpp"

namespace tarvex {

// One non-owning pointer to a node, the element type of arrays of nodes.
struct Json_value_parray {
  Json_value* p = nullptr;
};

inline constexpr std::string_view json_temp_name = "TEMP";
inline constexpr std::string_view json_delete_mark = "DELETE_THIS_ARG";

struct Find_node_in_jptr_args {
  Json_value** found = nullptr;            // out: the matching child, or nullptr
  std::optional<std::string> child_name;   // consider only children of this name
  std::int64_t* position = nullptr;        // out: its count among the children considered, or 0
};
// The first child of `node` whose member `key` reads (as text) equal to
// `wanted`. Frame "FIND_NODE_IN_JPTR".
void find_node_in_jptr(Error_handler& errh, Json_context& json, const Json_value* node, std::string_view key,
                       std::string_view wanted, const Find_node_in_jptr_args& args = {});

// The root's "dataset" member. Without `found`, its absence is a
// terminating "missing key dataset". Frame "GET_PRIMARY_DATA_DESCRIPTION".
void get_primary_data_description(Error_handler& errh, Json_context& json, const Json_value* root,
                                  Json_value*& description, bool* found = nullptr);

// Detaches `node`, renames it when asked, then appends it to `target`, or,
// with `replace`, puts it in target's place (the old target is destroyed and
// `target` designates the node). A null node is an internal error. Frame
// "MOVE_JSON_NODE".
void move_json_node(Error_handler& errh, Json_context& json, Json_value* node, Json_value*& target,
                    std::optional<std::string> new_name = std::nullopt, std::optional<bool> replace = std::nullopt);

// An integer, real or string member becomes a one-element array of the same
// name at the same place; `node` then designates the array. Other kinds are
// left as they are. Frame "JSON_SCALAR_TO_ARRAY".
void json_scalar_to_array(Error_handler& errh, Json_context& json, Json_value*& node);

// Position of the first scalar element whose text equals `text` (trailing
// blanks ignored); 0 when none or not an array.
std::int64_t json_find_in_array(Json_context& json, const Json_value* node, std::string_view text);
// Same length and pairwise equal element texts.
bool json_arrays_same(Json_context& json, const Json_value* a, const Json_value* b);
std::int64_t json_count_named_children(Json_context& json, const Json_value* node, std::string_view name);

void add_tmp_node_after(Json_context& json, Json_value* node);
void flag_node_to_delete(Json_context& json, Json_value* node);
bool delete_this_node(Json_context& json, const Json_value* node);
// Destroys every direct child of `parent` flagged for removal.
void clean_up_nodes(Json_context& json, Json_value* parent);

// The node (or its member at `key`) is a logical holding true.
bool node_is_true(Json_context& json, const Json_value* node, std::optional<std::string_view> key = std::nullopt);
// The node (or its member at `key`) is the string "NoValueSupplied".
bool node_is_blank(Json_context& json, const Json_value* node, std::optional<std::string_view> key = std::nullopt);

struct Output_json_args {
  std::optional<std::string> key;     // the array (object) is this member of the node
  std::optional<std::string> title;
  std::optional<std::int32_t> unit;   // absent: the lines become a note and its continuations
};
// Frame "OUTPUT_JSON_ARRAY_VALUES": the elements' texts, one per line.
void output_json_array(Error_handler& errh, Json_context& json, const Json_value* node, const Text_output& out,
                       const Output_json_args& args = {});
// Frame "OUTPUT_JSON_OBJECT_WITH_ARRAYS": each member through output_json_array.
void output_json_object(Error_handler& errh, Json_context& json, const Json_value* node, const Text_output& out,
                        const Output_json_args& args = {});

}  // namespace tarvex
