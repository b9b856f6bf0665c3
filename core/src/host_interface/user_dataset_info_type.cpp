// Reading a dataset description from its JSON text.
#include "user_dataset_info_type.hpp"

#include "host_interface/report_json_error_ib.hpp"

namespace tarvex {

namespace {

std::string_view trim_right(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

}  // namespace

bool jptr_is_dataset(const Json_value* node) {
  // A null node counts as no dataset, so callers need not test the pointer first.
  if (node == nullptr) return false;
  const bool has_variables =
      json_find(node, "number_of_variables") != nullptr || json_find(node, "variables") != nullptr;
  return has_variables && json_find(node, "number_of_observations") != nullptr;
}

void udit_from_jstr(User_dataset_info& info, Error_handler& errh, std::string_view text) {
  Frame frame(errh, "UDIT_FROM_JSTR");
  Json_context json;
  Json_tree root = json_parse(json, text);
  if (!root) {
    parse_any_json_errors(errh, json);
    return;
  }
  const Json_value* description = nullptr;
  std::int64_t n_dataset = 0;
  for (std::int64_t i = 1; i <= root->child_count(); ++i) {
    const Json_value* child = root->child(i);
    // Children are counted from 1, and a member name with trailing blanks still matches. Counting
    // goes on after the first match so that a duplicate is detected.
    if (trim_right(child->name()) == "dataset") {
      ++n_dataset;
      if (description == nullptr) description = child;
    }
  }
  if (n_dataset > 1) {
    eht_add_code(errh, ehc_invalid_json, "supplied JSON describes more than one dataset");
    return;
  }
  if (n_dataset == 0) {
    if (!jptr_is_dataset(root.get())) {
      eht_add_code(errh, ehc_invalid_json, "supplied JSON does not describe a dataset");
      return;
    }
    description = root.get();
  }
  // This comes after the checks on the text, so a text rejected above leaves earlier information
  // as it was. The reset clears every field, not only the text.
  if (info.is_set) {
    eht_add(errh, "data information has been supplied multiple times, the previous information will be overwritten",
            etype_warning);
    udit_reset(info);
  }
  // `description` points into the tree that `root` owns and would dangle after the return, so the
  // record keeps printed text instead of the node.
  info.json_text = json_print(description);
  info.is_set = true;
  parse_any_json_errors(errh, json);
}

void udit_reset(User_dataset_info& info) { info = User_dataset_info{}; }

}  // namespace tarvex
