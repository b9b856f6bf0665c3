// The level count of a factor description (see update_number_of_levels.hpp).
#include "update_number_of_levels.hpp"

#include "get_value_from_jptr_ib.hpp"
#include "report_json_error_ib.hpp"

namespace tarvex {

void update_number_of_levels(Error_handler& errh, Json_context& json, const Json_value* node, std::int64_t& levels) {
  Frame frame(errh, "UPDATE_NUMBER_OF_LEVELS");
  bool found = false;
  std::int64_t value = 0;
  get_value_from_jptr_integer_i8b_by_key(errh, json, node, "number_of_levels", value, {.found = &found});
  if (errh.terminate) return;
  // The labels are consulted only when the key is absent: number_of_levels 1 beside three labels
  // leaves the caller's count unchanged.
  if (found) {
    if (value > 1) levels = value;
  } else if (const Json_value* labels = json_find_child(node, "factor_labels")) {
    // A single label given outside an array counts as one level; an empty array sets the count to
    // 0.
    levels = labels->kind() == Json_kind::array ? labels->child_count() : 1;
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
