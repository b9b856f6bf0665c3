// Reading a dataset description from its JSON, looking up its variables and
// dumping it.
#include "user_dataset_info_type.hpp"

#include "debug_utilities.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/nwk_dump_json_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Fills a dataset record from JSON and answers lookups on it. Text enters through udit_from_jstr,
// which parses it, picks the one node that describes a dataset and hands it to udit_from_json; a
// caller with a parsed tree can start at the latter. Checks run in sequence and stop at the first
// failure, and is_set turns true after the last of them, so a record with is_set false may be
// partly filled. udit_find_var and udit_dump read the finished record.
bool is_blank(const std::optional<std::string>& s) { return !s || without_trailing_blanks(*s).empty(); }

// A node that describes a dataset by itself: "number_of_observations" with
// "number_of_variables" or "variables". (The model description's node
// predicates answer the same question for the job tree.)
bool is_dataset_description(const Json_value* node) {
  if (node == nullptr) return false;
  const bool has_variables =
      json_find_child(node, "number_of_variables") != nullptr || json_find_child(node, "variables") != nullptr;
  return has_variables && json_find_child(node, "number_of_observations") != nullptr;
}

// The child named "dataset" (trailing blanks ignored), and how many there are.
const Json_value* dataset_child(const Json_value* node, std::int64_t& count) {
  // The count is cleared before the early return, so a null or non-object node reports 0 datasets.
  count = 0;
  const Json_value* first = nullptr;
  if (node == nullptr || node->kind() != Json_kind::object) return nullptr;
  for (std::int64_t i = 1; i <= node->child_count(); ++i) {
    const Json_value* child = node->child(i);
    if (without_trailing_blanks(child->name()) != "dataset") continue;
    // Counting goes on after the first match so that the caller can refuse an ambiguous
    // description.
    ++count;
    if (first == nullptr) first = child;
  }
  return first;
}

void stop_reading(Error_handler& errh, Json_context& json, std::string_view message) {
  eht_add_code(errh, ehc_invalid_json, message);
  parse_any_json_errors(errh, json);
}

}  // namespace

// Returns the record to its unset state, so that values from an earlier dataset, such as its tags
// or JSON text, can't mix with those of the next.
void udit_reset(User_dataset_info& info) {
  info.is_set = false;
  info.name.reset();
  info.number_of_observations = 0;
  info.storage_order = so_unknown;
  info.number_of_variables = 0;
  info.json_text.reset();
  sat_empty(info.variable_names);
  sat_empty(info.tags);
}

void udit_from_jstr(User_dataset_info& info, Error_handler& errh, std::string_view text) {
  Frame frame(errh, "UDIT_FROM_JSTR");
  Json_context json;
  const Json_tree root = json_parse(json, text);
  if (!root) {
    parse_any_json_errors(errh, json);
    return;
  }
  std::int64_t n_dataset = 0;
  const Json_value* description = dataset_child(root.get(), n_dataset);
  // Duplicates must be refused here, because udit_from_json takes the first "dataset" child
  // without looking at the count.
  if (n_dataset > 1) {
    eht_add_code(errh, ehc_invalid_json, "supplied JSON describes more than one dataset");
    return;
  }
  if (n_dataset == 0) {
    if (!is_dataset_description(root.get())) {
      eht_add_code(errh, ehc_invalid_json, "supplied JSON does not describe a dataset");
      return;
    }
    description = root.get();
  }
  // The dataset node itself is passed, not its parent, so udit_from_json tests its contents:
  // without "number_of_observations" it is refused as not describing a dataset.
  udit_from_json(info, errh, json, description);
  if (errh.terminate) return;
  // Kept after a successful read, and without the JSON that surrounded the dataset node.
  info.json_text = json_print(description);
}

void udit_from_json(User_dataset_info& info, Error_handler& errh, Json_context& json, const Json_value* node) {
  Frame frame(errh, "UDIT_FROM_JSON");
  const Json_value* d = nullptr;
  std::int64_t n_dataset = 0;
  // A "dataset" child takes precedence over a description held by the node itself.
  if (const Json_value* child = dataset_child(node, n_dataset); child != nullptr) {
    d = child;
  } else if (is_dataset_description(node)) {
    d = node;
  } else {
    stop_reading(errh, json, "supplied JSON does not describe a dataset");
    return;
  }

  // This comes after the node has been located, so JSON that holds no dataset leaves the earlier
  // information intact. A failure further down does not: by then the record has been reset.
  if (info.is_set) {
    eht_add(errh,
            "data information has been supplied multiple times, the previous information will be overwritten",
            etype_warning);
    udit_reset(info);
  }

  std::string name;
  get_value_from_jptr_string_by_key(errh, json, d, "name", name, {.default_value = std::string{}});
  if (errh.terminate) return;
  // A missing name is stored as an empty string rather than left unset, which is why the lookup
  // tests for blank and not just for presence.
  info.name = name;

  bool found = false;
  std::int64_t nobs = 0;
  get_value_from_jptr_integer_i8b_by_key(errh, json, d, "number_of_observations", nobs, {.found = &found});
  if (errh.terminate) return;
  // The found flag tells an absent key from a supplied 0, and the two get different messages.
  if (!found) {
    stop_reading(errh, json, "number of observations not specified");
    return;
  }
  if (nobs < 1) {
    stop_reading(errh, json,
                 "invalid number of observations (nobs = " + to_string_integer_i8b(nobs) + ") specified, nobs >= 1");
    return;
  }
  info.number_of_observations = nobs;

  std::string order;
  get_value_from_jptr_string_by_key(errh, json, d, "storage_order", order,
                                    {.default_value = std::string("so_column_major")});
  if (errh.terminate) return;
  info.storage_order = storage_order_string_2_int(order);
  // An omitted order has become column major by now, so this catches a supplied text that isn't
  // recognised.
  if (info.storage_order == so_unknown) {
    stop_reading(errh, json,
                 "invalid value (" + std::string(without_trailing_blanks(order)) + ") supplied for storage_order. Valid values = " +
                     storage_order_int_2_string(so_column_major) + " or " + storage_order_int_2_string(so_row_major));
    return;
  }

  const std::string phrase = without_trailing_blanks(name).empty()
                                 ? std::string("in the dataset description")
                                 : "in the description of " + std::string(without_trailing_blanks(name));

  get_value_from_jptr_string_1d_by_key(errh, json, d, "tags", info.tags);
  if (errh.terminate) return;

  info.number_of_variables = 0;
  // When the "variables" list is present its length is the count, and "number_of_variables" is not
  // read.
  if (const Json_value* variables = json_find_child(d, "variables"); variables != nullptr) {
    const std::int64_t n = variables->child_count();
    info.number_of_variables = n;
    sat_resize(info.variable_names, errh, n);
    if (errh.terminate) return;
    for (std::int64_t i = 1; i <= n; ++i) {
      std::string vname;
      get_value_from_jptr_string_by_key(errh, json, variables->child(i), "name", vname,
                                        {.default_value = std::string{}});
      if (errh.terminate) return;
      if (without_trailing_blanks(vname).empty()) {
        // A lone unnamed variable takes the dataset's name: a dataset "yield" with one nameless
        // variable gets the variable "yield". With two or more, a missing name is an error.
        if (n == 1 && !without_trailing_blanks(name).empty()) {
          vname = name;
        } else {
          eht_add(errh, {.message = "the " + to_ordinal_integer_i8b(i) + " variable of dataset " + phrase +
                                    " does not have a name",
                         .etype = etype_error,
                         .terminate = true});
          return;
        }
      }
      // The search is limited to the i - 1 names stored so far; the slots from i on are sized but
      // not yet filled.
      if (sat_find(info.variable_names, vname, i - 1) > 0) {
        eht_add(errh, {.message = "multiple variables have the name " + std::string(without_trailing_blanks(vname)) + " " + phrase,
                       .etype = etype_error,
                       .terminate = true});
        return;
      }
      sat_set(info.variable_names, errh, vname, nullptr, i);
      if (errh.terminate) return;
    }
  } else {
    // With just a count given, no variable names are stored, and lookups then rest on the
    // dataset's name.
    get_value_from_jptr_integer_i8b_by_key(errh, json, d, "number_of_variables", info.number_of_variables);
    if (errh.terminate) return;
  }

  // An empty "variables" list ends up here too, with a count of 0.
  if (info.number_of_variables < 1) {
    stop_reading(errh, json, "no variables supplied " + phrase);
    return;
  }
  info.is_set = true;
  parse_any_json_errors(errh, json);
}

// Variable names are tried first, then the dataset's own name, which stands for variable 1. For a
// dataset "geno" with variables "a" and "b", "b" gives 2, "geno" gives 1 and "c" gives 0.
std::int64_t udit_find_var(const User_dataset_info& info, std::string_view name) {
  // The smaller of the two numbers keeps the search within the stored names when a count came
  // without them.
  const std::int64_t n = std::min(sat_size(info.variable_names), info.number_of_variables);
  if (n > 0) {
    const std::int64_t j = sat_find(info.variable_names, name, n);
    if (j > 0) return j;
  }
  if (!is_blank(info.name) && without_trailing_blanks(*info.name) == without_trailing_blanks(name)) return 1;
  return 0;
}

void udit_dump(const User_dataset_info& info, std::optional<std::int64_t> indent) {
  if (!info.is_set) {
    nwk_dump_label("none specified", {.level = indent, .own_line = true});
    return;
  }
  pp_dump_character_scalar_noalloc("name", info.name.value_or(""), indent);
  pp_dump_character_scalar_noalloc("storage order", storage_order_int_2_string(info.storage_order), indent);
  pp_dump_integer_i8b_scalar("number of observations", info.number_of_observations, indent);
  pp_dump_integer_i8b_scalar("number of variables", info.number_of_variables, indent);
  pp_dump_string_vector("variable names", info.variable_names, {.level = indent});
  pp_dump_string_vector("tags", info.tags, {.level = indent});
  // The text exists when the record was read through udit_from_jstr; udit_from_json alone doesn't
  // store it.
  if (info.json_text) nwk_dump_json_string(*info.json_text);
}

}  // namespace tarvex
