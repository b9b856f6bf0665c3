// JSON tree utilities of the job-JSON rewrites and the array listings.
#include "nwk_general_json_utilities.hpp"
#include "string_utilities.hpp"

#include "get_value_from_jptr_ib.hpp"
#include "report_json_error_ib.hpp"

namespace tarvex {

namespace {

// Searches, compares, moves and marks nodes of a JSON tree, and lists arrays and objects as text.
// The public functions that take the error handler work inside a frame and pass pending JSON
// errors on at its end; those without it answer 0 or false when a node does not suit. Deletion
// takes two steps: a node is marked first, and clean_up_nodes later removes the marked children of
// one parent. This lets a caller walk the children without losing the node it stands on.
bool is_scalar(const Json_value* n) {
  const Json_kind k = n->kind();
  return k == Json_kind::integer || k == Json_kind::real || k == Json_kind::string;
}

// Without a key the node itself is tested. The callers check the result for nullptr, as the key
// may be absent.
const Json_value* member_or_self(const Json_value* node, std::optional<std::string_view> key) {
  return key ? json_find(node, without_trailing_blanks(*key)) : node;
}

void report_at(Error_handler& errh, Json_context& json, const Json_value* node) {
  report_json_error(errh, Report_json_error_args{.code = rje_general, .json = &json, .node = node, .use_parent = true});
}

// The array listing inside an already entered frame.
void list_array(Error_handler& errh, Json_context& json, const Json_value* array, const Text_output& out,
                const std::optional<std::string>& title, std::optional<std::int32_t> unit) {
  if (json_kind(json, array) != Json_kind::array) {
    report_at(errh, json, array);
    return;
  }
  bool started = false;
  auto emit = [&](const std::string& text) {
    if (unit) {
      write_line(out, *unit, text);
    } else {
      // The first line opens a note and the later ones continue it, so title and values form one
      // message.
      eht_add(errh, text, started ? etype_continuation : etype_note);
    }
    started = true;
  };
  if (title) emit(std::string(without_trailing_blanks(*title)));
  for (const Json_value* e = array->first_child(); e != nullptr; e = e->next_sibling()) {
    // Logicals and nulls are not scalars here: such an element ends the listing with an error,
    // after the values before it have already been put out.
    if (!is_scalar(e)) {
      report_at(errh, json, e);
      return;
    }
    emit(std::string(without_trailing_blanks(json_scalar_text(e))));
  }
}

}  // namespace

void find_node_in_jptr(Error_handler& errh, Json_context& json, const Json_value* node, std::string_view key,
                       std::string_view wanted, const Find_node_in_jptr_args& args) {
  Frame frame(errh, "FIND_NODE_IN_JPTR");
  // Both outputs are reset before the search, so nullptr and 0 mean "not found", also for a null
  // node.
  if (args.found) *args.found = nullptr;
  if (args.position) *args.position = 0;
  if (node != nullptr) {
    std::int64_t counted = 0;
    for (Json_value* c = node->first_child(); c != nullptr; c = c->next_sibling()) {
      if (args.child_name && !same_padded_text(c->name(), *args.child_name)) continue;
      // Only children that pass the name filter are counted. With children a, b, a and the filter
      // "a", a match in the third child gives position 2.
      ++counted;
      std::string text;
      bool present = false;
      get_value_from_jptr_string_by_key(errh, json, c, key, text, {.found = &present});
      // Without the test of present, a child lacking the key would leave text empty and could
      // match a blank wanted text.
      if (present && same_padded_text(text, wanted)) {
        if (args.found) *args.found = c;
        if (args.position) *args.position = counted;
        break;
      }
    }
  }
  parse_any_json_errors(errh, json);
}

void get_primary_data_description(Error_handler& errh, Json_context& json, const Json_value* root,
                                  Json_value*& description, bool* found) {
  Frame frame(errh, "GET_PRIMARY_DATA_DESCRIPTION");
  description = json_find_child(root, "dataset");
  if (found) *found = description != nullptr;
  // A caller that passes found deals with a missing description itself; without it, the absence is
  // a terminating error.
  if (description == nullptr && found == nullptr) {
    report_json_error(errh, Report_json_error_args{.key = "dataset", .code = rje_missing_key, .etype = etype_error,
                                                   .terminate = true});
  }
  parse_any_json_errors(errh, json);
}

void move_json_node(Error_handler& errh, Json_context& json, Json_value* node, Json_value*& target,
                    std::optional<std::string> new_name, std::optional<bool> replace) {
  Frame frame(errh, "MOVE_JSON_NODE");
  if (node == nullptr) {
    eht_add(errh, "move is not associated", etype_internal);
    return;
  }
  // From here moving owns the detached subtree. The renaming has to come before the handover,
  // which leaves moving without the node.
  Json_tree moving = json_detach(json, node);
  if (moving != nullptr) {
    if (new_name) json_rename(json, moving.get(), *new_name);
    if (replace.value_or(false)) {
      Json_value* placed = json_replace(json, target, std::move(moving));
      // The old target has been replaced, so the caller's pointer is set to the node now in its
      // place. When nothing was placed it stays as it was.
      if (placed != nullptr) target = placed;
    } else {
      // Without replace the node becomes a child of target, and the caller's pointer is left
      // alone.
      json_add(json, target, std::move(moving));
    }
  }
  parse_any_json_errors(errh, json);
}

void json_scalar_to_array(Error_handler& errh, Json_context& json, Json_value*& node) {
  Frame frame(errh, "JSON_SCALAR_TO_ARRAY");
  const Json_kind kind = json_kind(json, node);
  if (kind == Json_kind::integer || kind == Json_kind::real || kind == Json_kind::string) {
    // The array is inserted while the scalar is still in place, because the scalar supplies both
    // position and name. The scalar then moves into it: "x": 5 becomes "x": [5].
    Json_value* array = json_insert_after(json, node, json_new_array(node->name()));
    if (array != nullptr) {
      move_json_node(errh, json, node, array);
      // The old node is now an element, so the caller's pointer moves up to the array, unless a
      // terminating error was raised.
      if (!errh.terminate) node = array;
    }
  }
  parse_any_json_errors(errh, json);
}

// The position counts from 1, and 0 means no match or no array. Values are compared as text, so
// "5" finds the number 5; the first match wins and containers are skipped.
std::int64_t json_find_in_array(Json_context& json, const Json_value* node, std::string_view text) {
  if (json_kind(json, node) != Json_kind::array) return 0;
  for (const Json_value* e = node->first_child(); e != nullptr; e = e->next_sibling())
    if (!e->is_container() && same_padded_text(json_scalar_text(e), text)) return e->position();
  return 0;
}

bool json_arrays_same(Json_context& json, const Json_value* a, const Json_value* b) {
  if (json_kind(json, a) != Json_kind::array || json_kind(json, b) != Json_kind::array) return false;
  if (a->child_count() != b->child_count()) return false;
  // Order matters: [1, 2] and [2, 1] differ. Values are compared as text, so 1 and "1" are the
  // same, and two empty arrays are too.
  for (std::int64_t i = 1; i <= a->child_count(); ++i)
    if (!same_padded_text(json_scalar_text(a->child(i)), json_scalar_text(b->child(i)))) return false;
  return true;
}

std::int64_t json_count_named_children(Json_context& json, const Json_value* node, std::string_view name) {
  if (json_kind(json, node) == Json_kind::none) return 0;
  std::int64_t n = 0;
  for (const Json_value* c = node->first_child(); c != nullptr; c = c->next_sibling())
    if (same_padded_text(c->name(), name)) ++n;
  return n;
}

void add_tmp_node_after(Json_context& json, Json_value* node) {
  Json_tree temp = json_new_object(json_temp_name);
  // The mark is set before the object enters the tree, so clean_up_nodes on the parent removes
  // this placeholder again.
  json_add_logical(json, temp.get(), json_delete_mark, true);
  json_insert_after(json, node, std::move(temp));
}

// The mark is a logical member below the node itself, which delete_this_node looks up by the same
// name.
void flag_node_to_delete(Json_context& json, Json_value* node) { json_add_logical(json, node, json_delete_mark, true); }

bool delete_this_node(Json_context& json, const Json_value* node) {
  return node_is_true(json, node, json_delete_mark);
}

void clean_up_nodes(Json_context& json, Json_value* parent) {
  if (json_kind(json, parent) == Json_kind::none) return;
  std::int64_t i = 1;
  while (i <= parent->child_count()) {
    Json_value* c = parent->child(i);
    // After a removal the index stays, because the next child moves into the freed position. With
    // children A, B, C and B marked, C is tested at 2 as well. Only direct children are visited.
    if (delete_this_node(json, c)) json_destroy(json, c);
    else ++i;
  }
}

bool node_is_true(Json_context& json, const Json_value* node, std::optional<std::string_view> key) {
  if (json_kind(json, node) == Json_kind::none) return false;
  const Json_value* v = member_or_self(node, key);
  // Only a logical true counts; the number 1, the text "true" and an absent key all give false.
  return v != nullptr && v->kind() == Json_kind::logical && v->logical();
}

bool node_is_blank(Json_context& json, const Json_value* node, std::optional<std::string_view> key) {
  if (json_kind(json, node) == Json_kind::none) return false;
  const Json_value* v = member_or_self(node, key);
  // An absent key or a null is not blank in this sense; only the string "NoValueSupplied" is.
  return v != nullptr && v->kind() == Json_kind::string && same_padded_text(v->string(), no_value_supplied);
}

void output_json_array(Error_handler& errh, Json_context& json, const Json_value* node, const Text_output& out,
                       const Output_json_args& args) {
  Frame frame(errh, "OUTPUT_JSON_ARRAY_VALUES");
  const Json_value* array = args.key ? json_find(node, without_trailing_blanks(*args.key)) : node;
  // An absent key lists nothing and is no error. Without a key the node itself must be an array,
  // or list_array reports it.
  if (!args.key || array != nullptr) list_array(errh, json, array, out, args.title, args.unit);
  parse_any_json_errors(errh, json);
}

void output_json_object(Error_handler& errh, Json_context& json, const Json_value* node, const Text_output& out,
                        const Output_json_args& args) {
  Frame frame(errh, "OUTPUT_JSON_OBJECT_WITH_ARRAYS");
  const Json_value* object = args.key ? json_find(node, without_trailing_blanks(*args.key)) : node;
  if (!args.key || object != nullptr) {
    if (json_kind(json, object) != Json_kind::object) {
      report_at(errh, json, object);
    } else {
      for (const Json_value* m = object->first_child(); m != nullptr; m = m->next_sibling()) {
        // With the title "Levels", the member "variety" is headed "Levels variety :"; without a
        // title its bare name is the heading.
        const std::string title =
            args.title ? std::string(without_trailing_blanks(*args.title)) + " " + m->name() + " :" : m->name();
        // Each member is listed by a call of its own and so starts a new note when no unit is
        // given. A member that is not an array is reported there.
        output_json_array(errh, json, m, out, Output_json_args{.title = title, .unit = args.unit});
      }
    }
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
