// Factor numbers of names and formulas, and root terms.
#include "term_names.hpp"

#include <algorithm>

#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "jptr_predicates.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

// Turns factor names into factor numbers, for a single name or for a whole formula of the JSON
// model tree, and climbs that tree to find the term a node belongs to. The formula routine takes
// each child's name from get_facname_from_jptr and passes it to get_factor_id, where 0 means
// unknown. Both tree routines call parse_any_json_errors before they return, on their failure
// paths too.
std::int64_t get_factor_id(std::int64_t nfact, const Factor_names& facnam, std::string_view name) {
  if (!facnam.a.allocated()) return 0;
  return facnam.a.first_of(name, std::min(nfact, facnam.a.ubound()));
}

void get_root_term_node(Error_handler& errh, Json_context& json, const Json_value* node, const Json_value*& root) {
  Frame frame(errh, "GET_ROOT_TERM_NODE");
  root = nullptr;
  for (const Json_value* current = node; current != nullptr; current = current->parent()) {
    // The drop test comes before the list test, so a term that is itself dropped gives null rather
    // than its own node. The climb ends at the innermost list, so a drop above that list is not
    // seen.
    if (current->kind() == Json_kind::object) {
      bool drop = false;
      bool found = false;
      get_value_from_jptr_logical_by_key(errh, json, current, "drop", drop, {.found = &found});
      if (errh.terminate) break;
      if (found && drop) break;
    }
    const Json_value* parent = current->parent();
    if (parent != nullptr && (parent->name() == "linked" || parent->name() == "terms")) {
      root = current;
      break;
    }
  }
  parse_any_json_errors(errh, json);
}

void get_term_ids_from_formula_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                    const Json_value* formula, Array1<std::int64_t>& ids, std::int64_t nfact,
                                    const Factor_names& facnam, std::optional<std::string_view> context) {
  Frame frame(errh, "GET_TERM_IDS_FROM_FORMULA_JPTR");
  const Json_value* list = json_find_child(formula, "terms");
  if (list == nullptr && formula != nullptr && formula->kind() == Json_kind::array) list = formula;
  const std::int64_t n = list != nullptr ? list->child_count() : 0;
  // An array that is already allocated takes the same path as a failed allocation. A missing list
  // gives n = 0 and an empty array, not an error.
  if (ids.allocated() || !ids.try_allocate(1, n)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = n});
    parse_any_json_errors(errh, json);
    return;
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    std::string name;
    get_facname_from_jptr(errh, comm, json, list->child(i), name);
    if (errh.terminate) break;
    const std::int64_t id = get_factor_id(nfact, facnam, name);
    if (id == 0) {
      std::string message = "invalid term supplied";
      if (context && !is_all_blank(*context)) {
        message += ' ';
        message += without_trailing_blanks(*context);
      }
      eht_add_code(errh, ehc_invalid_syntax, message + ", " + name + " is unknown");
      break;
    }
    ids(i) = id;
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
