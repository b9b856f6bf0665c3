// The job document into the standard expanded tree (see
// api_model_description.hpp): datasets with their column groups, the model
// and its parts, "na_action" and "wald" carried into the options.
//
// A part is expanded from text, its model-function calls checked and
// completed (api_process_model_functions), and its repeated terms dropped;
// a family text becomes a model-function node whose named arguments become
// its members (api_handle_family_arguments).
#include <cstdint>
#include <string>
#include <vector>

#include "model_description/api_model_description.hpp"
#include "model_description/api_process_model_functions.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/nwk_general_json_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "json/update_number_of_levels.hpp"
#include "model_description/add_to_json_as_simplest.hpp"
#include "model_description/get_model_function_info.hpp"
#include "model_description/jptr_predicates.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Both sides are compared without trailing blanks on the node's name, so a blank-padded name still
// matches the plain literal passed in.
bool named(const Json_value* node, std::string_view name) { return without_trailing_blanks(node->name()) == name; }

// The root's "options" object, created and added when missing.
Json_value* root_options(Json_context& json, Json_value* root) {
  // An existing object is reused, so settings already in it survive. The na_action and wald steps
  // both write through here and so share one object.
  Json_value* options = json_find_child(root, "options");
  if (options == nullptr) options = json_add_object(json, root, "options");
  return options;
}

// Removes every member of that name.
void remove_members(Json_context& json, Json_value* object, std::string_view name) {
  // The search starts again from the object after each removal, because the destroyed node can no
  // longer be stepped from.
  for (Json_value* m = json_find_child(object, name); m != nullptr; m = json_find_child(object, name))
    json_destroy(json, m);
}

// Puts `node` first in `array`.
void insert_first(Json_context& json, Json_value* array, Json_tree node) {
  // Insertion works only after a given node, so the new node goes second and the old first one is
  // then moved behind it: [a, b] with m becomes [a, m, b], then [m, a, b].
  Json_value* first = array->first_child();
  if (first == nullptr) {
    json_add(json, array, std::move(node));
    return;
  }
  Json_value* added = json_insert_after(json, first, std::move(node));
  // If the insertion fails, the old first node must not be detached; the list stays as it was.
  if (added == nullptr) return;
  json_insert_after(json, added, json_detach(json, first));
}

// The column groups of one dataset description.
void l_api_process_group(Error_handler& errh, Json_context& json, Json_value* dataset) {
  // Merges the columns of each group into one variable object. With variables a, b, c, d and group
  // g = [2, 4], the object of b becomes g with "user_column_number" [2, 4] and "group" 2, and the
  // columns b and d are flagged. After the clean-up the variables are a, g, c, still numbered 1,
  // [2, 4], 3.
  Frame frame(errh, "L_API_PROCESS_GROUP");
  Json_value* groups = json_find_child(dataset, "group");
  if (groups == nullptr) return;
  Json_value* variables = json_find_child(dataset, "variables");
  if (variables == nullptr) {
    report_json_error(errh, {.key = "variables", .code = rje_missing_key});
    return;
  }
  // Column numbers and names as the description gave them.
  std::vector<std::string> names;
  for (std::int64_t j = 1; j <= variables->child_count(); ++j) {
    Json_value* v = variables->child(j);
    if (v->kind() != Json_kind::object || json_find_child(v, "name") == nullptr) {
      report_json_error(errh, {.key = "name", .code = rje_missing_key});
      return;
    }
    // The number must be fixed before the loop over groups, which inserts and later drops
    // variables, so a position in the list stops being the column number. A number the description
    // already gives is kept.
    if (json_find_child(v, "user_column_number") == nullptr) json_add_integer(json, v, "user_column_number", j);
    std::string name;
    get_value_from_jptr_string_by_key(errh, json, v, "name", name);
    if (errh.terminate) return;
    // Group members given as numbers are turned into names through this list, which stays in the
    // original order while the variables array changes.
    names.push_back(std::string(without_trailing_blanks(name)));
  }
  const auto n_variables = static_cast<std::int64_t>(names.size());
  std::vector<std::string> group_ids;
  for (Json_value* g = groups->first_child(); g != nullptr; g = g->next_sibling()) {
    const std::string id(without_trailing_blanks(g->name()));
    if (g->kind() != Json_kind::array) {
      report_json_error(errh, {.message = "was expecting an array for children of group",
                               .code = rje_general,
                               .terminate = true});
      return;
    }
    for (const auto& earlier : group_ids) {
      if (earlier == id) {
        eht_add_code(errh, ehc_invalid_syntax, "the group identifier, " + id + ", is not unique");
        return;
      }
    }
    // The search also finds columns already merged into an earlier group, as these are flagged but
    // still in the array. Their position comes back negative, hence the test against zero: a group
    // may not take the name of a merged column either.
    std::int64_t column = 0;
    api_find_var_colno(errh, json, variables, id, {.column = &column});
    if (errh.terminate) return;
    if (column != 0) {
      eht_add_code(errh, ehc_invalid_syntax,
                   "the group identifier, " + id + ", is not unique, it also appears as a variable name");
      return;
    }
    group_ids.push_back(id);

    Json_value* group_object = nullptr;
    Json_value* members = nullptr;
    std::int64_t first_levels = 0, previous_levels = 0;
    std::string first_type;
    for (std::int64_t k = 1; k <= g->child_count(); ++k) {
      // Numbers and names are both read as text, so a member written 3 or "3" is taken as a column
      // number, even if some variable has the name "3".
      const std::string v = json_scalar_text(g->child(k));
      std::string reference = v;
      std::int64_t c = 0;
      bool not_integer = true;
      to_value_integer_i8b(v, c, false, &not_integer);
      if (!not_integer) {
        // Column numbers count from 1, so with four variables 1 to 4 are accepted and 0 and 5 are
        // refused. The check must come before the lookup in names, which is indexed by c - 1.
        if (c < 1 || c > n_variables) {
          eht_add_code(errh, ehc_invalid_syntax,
                       "invalid column number (" + std::string(without_trailing_blanks(v)) + ") supplied for group " + id +
                           " was expecting a value in the range [1, " + to_string_integer_i8b(n_variables) + "]");
          return;
        }
        reference = names[static_cast<std::size_t>(c - 1)];
      }
      Json_value* variable = nullptr;
      std::int64_t position = 0;
      // The lookup goes by name even for a numbered member, since copies inserted by earlier
      // groups have shifted the positions.
      api_find_var_colno(errh, json, variables, reference, {.column = &position, .variable = &variable});
      if (errh.terminate) return;
      if (variable == nullptr) {
        eht_add_code(errh, ehc_invalid_syntax,
                     "invalid column name (" + std::string(without_trailing_blanks(v)) + ") supplied for group " + id +
                         ", a variable with that name could not be found");
        return;
      }
      // A negative position marks a column that has already been used. This catches a column
      // shared by two groups and also one repeated inside a group: for [2, 2] the second pass
      // finds the flagged copy left by the first.
      if (position < 0) {
        const std::string shown = not_integer ? std::string(without_trailing_blanks(v)) : to_string_integer_i8b(c);
        eht_add_code(errh, ehc_invalid_syntax,
                     "the value (" + shown + ") supplied for group " + id + ", appears in at least one other group statement");
        return;
      }
      Json_value* number = json_find_child(variable, "user_column_number");
      if (number == nullptr) {
        report_json_error(errh, {.key = "user_column_number", .code = rje_missing_key});
        return;
      }
      std::string field_type;
      // Variables without a "field_type" all get the same default text, so they agree with each
      // other in the type check below but not with a variable that states another type.
      get_value_from_jptr_string_by_key(errh, json, variable, "field_type", field_type, {.default_value = "DEFAULT"});
      std::int64_t levels = 1;
      update_number_of_levels(errh, json, variable, levels);
      if (errh.terminate) return;
      field_type = std::string(without_trailing_blanks(field_type));
      if (k > 1) {
        // Comparing with the previous member is enough, because the first mismatch ends the work;
        // all members passed so far have equal levels.
        if (levels != previous_levels) {
          eht_add_code(errh, ehc_invalid_syntax,
                       "all variables used to define group " + id + " should have the same number of levels");
          return;
        }
        if (field_type != first_type) {
          eht_add_code(errh, ehc_invalid_syntax, "all variables used to define group " + id +
                                                     " should be of the same type (i.e. all variates or all factors)");
          return;
        }
      } else {
        first_levels = levels;
        first_type = field_type;
      }
      previous_levels = levels;
      // The copy has to be taken now, because for the first member the original number node is
      // replaced by an array a few lines below.
      Json_tree number_copy = json_clone(number);
      Json_value* column_variable = variable;
      if (k == 1) {
        // The first member's object becomes the group's; a copy stands for
        // the column from now on.
        column_variable = json_insert_after(json, variable, json_clone(variable));
        group_object = variable;
        // The rename must follow the cloning, so that the copy keeps the column's own name. From
        // here a search for that name passes over the group object and reaches the copy, which is
        // how a second use is noticed.
        json_set_string(json, json_find_child(group_object, "name"), id);
        // The single column number gives way to an array, which this and the following passes fill
        // with the members' numbers in the order the group lists them.
        members = json_replace(json, number, json_new_array("user_column_number"));
      }
      if (members == nullptr) break;
      json_add(json, members, std::move(number_copy));
      // Columns are only flagged here and stay in the array until all groups are done, so that
      // later groups can still find them and be refused.
      flag_node_to_delete(json, column_variable);
      if (json_failed(json)) break;
    }
    (void)first_levels;
    // A group with no members never gets a group object, so it leaves no variable behind.
    if (group_object != nullptr && members != nullptr) json_add_integer(json, group_object, "group", members->child_count());
    if (json_failed(json)) break;
  }
  // Flagged columns go in one sweep after the last group; removing them earlier would turn the
  // "appears in at least one other group" error into "could not be found".
  clean_up_nodes(json, variables);
  remove_members(json, dataset, "group");
  parse_any_json_errors(errh, json);
}

}  // namespace

// Finds the first variable with the given name, ignoring trailing blanks. The column is its
// position from 1, negated when the node is flagged for deletion, or 0 when there is no match: a
// flagged third variable gives -3. Both outputs are optional and are reset first, so a failed
// search or a null array leaves 0 and null.
void api_find_var_colno(Error_handler& errh, Json_context& json, const Json_value* variables, std::string_view name,
                        const Api_find_var_colno_args& args) {
  Frame frame(errh, "L_API_FIND_VAR_COLNO");
  if (args.column != nullptr) *args.column = 0;
  if (args.variable != nullptr) *args.variable = nullptr;
  for (std::int64_t j = 1; variables != nullptr && j <= variables->child_count(); ++j) {
    Json_value* v = variables->child(j);
    const Json_value* n = json_find_child(v, "name");
    // A nameless variable ends the search with an error, even if a later one would match.
    if (n == nullptr) {
      report_json_error(errh, {.key = "name", .code = rje_missing_key});
      break;
    }
    if (without_trailing_blanks(json_scalar_text(n)) != without_trailing_blanks(name)) continue;
    if (args.column != nullptr) *args.column = delete_this_node(json, v) ? -j : j;
    if (args.variable != nullptr) *args.variable = v;
    break;
  }
  parse_any_json_errors(errh, json);
}

void api_expand_dataset(Error_handler& errh, Json_context& json, Json_value* dataset) {
  Frame frame(errh, "API_EXPAND_DATASET");
  l_api_process_group(errh, json, dataset);
}

// Goes through the root's members in order and expands those named "dataset", of which there may
// be several. The first terminating error stops the walk; a null root does nothing.
void api_expand_datasets(Error_handler& errh, Json_context& json, Json_value* root) {
  Frame frame(errh, "API_EXPAND_DATASETS");
  for (Json_value* m = root != nullptr ? root->first_child() : nullptr; m != nullptr; m = m->next_sibling()) {
    if (!named(m, "dataset")) continue;
    api_expand_dataset(errh, json, m);
    if (errh.terminate) break;
  }
  parse_any_json_errors(errh, json);
}

// Expands the part's formula text and then applies the rules for the fixed and response parts.
// `part` is a reference because the node may be replaced; callers must go on with the updated
// pointer.
void api_expand_model_part(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& part,
                           std::string_view part_name) {
  Frame frame(errh, "API_EXPAND_MODEL_PART");
  bool replaced = false;
  api_expand_formula_string(errh, comm, json, part, part_name, {.replaced = &replaced});
  // The intercept and single-term rules apply only when text was expanded here. A part that was
  // not replaced is left as given, so no intercept is added to it.
  if (!replaced || errh.terminate || (part_name != "fixed" && part_name != "response")) {
    parse_any_json_errors(errh, json);
    return;
  }
  Json_value* terms = json_find_child(part, "terms");
  if (terms == nullptr) {
    eht_add(errh, "not expecting to get here with no terms", etype_internal);
    parse_any_json_errors(errh, json);
    return;
  }
  if (part_name == "fixed") {
    // The intercept is implied unless the formula names it or the trait.
    bool named_intercept = false;
    for (const Json_value* t = terms->first_child(); t != nullptr; t = t->next_sibling()) {
      // Only plain names count. A call that merely has the intercept or trait among its arguments
      // is an object here and does not suppress the implied intercept.
      if (t->kind() != Json_kind::string) continue;
      const std::string_view text = without_trailing_blanks(t->string());
      if (text == without_trailing_blanks(comm.variable_name_mu) || text == without_trailing_blanks(comm.variable_name_trait))
        named_intercept = true;
    }
    // The intercept goes in front of the formula's own terms, so a and b become intercept, a, b.
    if (!named_intercept) insert_first(json, terms, json_new_string("TEMP_NAME", comm.variable_name_mu));
  } else if (terms->child_count() == 1) {
    move_json_node(errh, json, terms->first_child(), part, std::string("response"), true);
  }
  parse_any_json_errors(errh, json);
}

namespace {

bool is_catalogue_function(const Json_value* call) {
  const Json_value* name = json_find_child(call, "name");
  // A call without a readable name counts as a catalogue function, so it goes on to
  // api_process_model_function instead of being passed over here.
  if (name == nullptr || name->kind() != Json_kind::string) return true;
  // The lookup gets its own error handler, so an unknown name does not put an error on the job;
  // the blank name left in `info` is the answer.
  Error_handler scratch;
  Model_fun_info info;
  get_model_function_info(scratch, name->string(), info);
  return !is_all_blank(info.name);
}

}  // namespace

// Expands one part, then processes its calls, then drops repeated terms. `part` may be replaced on
// the way, so it is passed by reference through all the steps.
void api_expand_model_parts(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& part,
                            Json_value* model_options, Json_value* root, std::string_view part_name,
                            const Api_expand_model_parts_args& args) {
  Frame frame(errh, "API_EXPAND_MODEL_PARTS");
  api_expand_model_part(errh, comm, json, part, part_name);
  if (errh.terminate) return;
  const Model_functions_walk walk{.options = model_options, .root = root, .part = part_name,
                                  .in_fun = args.in_function, .in_inter = args.in_interaction, .expand = args.full};
  if (jptr_is_function(part)) {
    // A part that is one call (a single-term response) is that call's node:
    // it is checked like a call in a term list, and has no list to tidy. A
    // call that is no model function of the catalogue (a transformed
    // response such as log(y)) is the model parse's to read.
    if (!is_catalogue_function(part)) return;
    // Parent and position are noted beforehand, because processing may replace or remove the call,
    // and the old pointer could then no longer lead to its place.
    Json_value* parent = part->parent();
    const std::int64_t position = part->position();
    bool restart = false;
    api_process_model_function(errh, comm, json, part, walk, restart);
    // A restart means the list around the call has changed, so the node is read again from its old
    // position; without a parent there is nothing to read from.
    if (restart) part = parent != nullptr ? parent->child(position) : nullptr;
    return;
  }
  api_process_model_functions(errh, comm, json, part, walk);
  if (errh.terminate) return;
  // Comes last, so that terms are compared after their calls have been completed, not as the user
  // wrote them.
  api_drop_duplicate_terms(errh, comm, json, part, part_name);
}

// Expands the family, the formula parts and the response in the order the model holds them; other
// members are passed over. Without `full` the families stay as text, while the other parts are
// still expanded.
void api_expand_model(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* model,
                      Json_value* model_options, Json_value* root, bool full) {
  Frame frame(errh, "API_EXPAND_MODEL");
  if (model == nullptr) {
    report_json_error(errh, {.key = "model", .code = rje_missing_key});
    return;
  }
  // A model without fixed effects gets the intercept as formula text, and the loop below expands
  // it like a user's own. It must be added before the members are counted.
  if (json_find_child(model, "fixed") == nullptr) json_add_string(json, model, "fixed", comm.variable_name_mu);
  const std::int64_t n = model->child_count();
  for (std::int64_t i = 1; i <= n && !errh.terminate; ++i) {
    // Members are fetched by position on each pass because expansion may replace a node, which
    // would break a walk along sibling pointers.
    Json_value* member = model->child(i);
    const std::string name(without_trailing_blanks(member->name()));
    if (name == "family") {
      if (!full) continue;
      // A single text has no children and counts as its own one subject; a list of three texts
      // gives s = 1 to 3.
      const std::int64_t subjects = std::max<std::int64_t>(member->child_count(), 1);
      for (std::int64_t s = 1; s <= subjects && !errh.terminate; ++s) {
        Json_value* subject = member->child_count() > 0 ? member->child(s) : member;
        // A family already written as a model-function node is kept.
        if (subject->kind() == Json_kind::object) continue;
        std::string text;
        get_value_from_jptr_string(errh, json, subject, text);
        if (errh.terminate) break;
        Json_tree node;
        api_function_string_to_jptr(errh, comm, text, json, node, "family", name);
        // The parser's own error is followed by a continuation line that shows the expected form
        // of a family.
        if (errh.terminate) {
          eht_add(errh,
                  "a family is written as a function call, such as poisson() or binomial(link = logit), of one of: "
                  "gaussian, binomial, poisson, gamma, negative_binomial, cumulative, multinomial, threshold",
                  etype_continuation);
          break;
        }
        // The parser can also come back with no node and no terminating error; the text is then
        // reported as an invalid value.
        if (!node) {
          report_json_error(errh, {.value = text, .key = "family", .code = rje_invalid_value});
          break;
        }
        // The replacement ends the life of `subject`; later work must use the returned node.
        Json_value* family = json_replace(json, subject, std::move(node));
        if (family == nullptr) break;
        api_handle_family_arguments(errh, json, family);
      }
    } else if (name == "fixed" || name == "random" || name == "residual" || name == "sparse") {
      api_expand_model_parts(errh, comm, json, member, model_options, root, name, {.full = full});
    } else if (name == "response") {
      if (member->kind() == Json_kind::array) {
        // Each response in a list is expanded on its own, so each can collapse to a single term.
        // The element is fetched anew on each pass since its node may have been replaced.
        for (std::int64_t e = 1; e <= member->child_count() && !errh.terminate; ++e) {
          Json_value* element = member->child(e);
          api_expand_model_parts(errh, comm, json, element, model_options, root, "response", {.full = full});
        }
      } else {
        api_expand_model_parts(errh, comm, json, member, model_options, root, "response", {.full = full});
      }
    }
  }
  parse_any_json_errors(errh, json);
}

// Carries "x" into the option "missing_values" and "y" into either an option or a model term, then
// removes the "na_action" node. It needs the model already expanded, as the term for "y" is added
// to the sparse part directly. Values that are not strings are passed over.
void api_expand_na_action(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* root,
                          Json_value* na_action) {
  Frame frame(errh, "API_EXPAND_NA_ACTION");
  const Json_value* x = json_find_child(na_action, "x");
  if (x != nullptr && x->kind() == Json_kind::string) {
    const std::string value(without_trailing_blanks(x->string()));
    const std::string code = value == "fail" ? "mv_fail" : value == "include" ? "mv_include"
                             : value == "omit" ? "mv_remove" : "";
    if (code.empty()) {
      report_json_error(errh, {.value = value, .key = "x", .code = rje_invalid_value});
      eht_add(errh, "valid values are: fail, include, omit", etype_continuation);
      parse_any_json_errors(errh, json);
      return;
    }
    Json_value* options = root_options(json, root);
    // Old members are removed first, so the option occurs once and the value from "na_action" wins
    // over one set directly.
    remove_members(json, options, "missing_values");
    json_add_string(json, options, "missing_values", code);
  }
  const Json_value* y = json_find_child(na_action, "y");
  if (y != nullptr && y->kind() == Json_kind::string) {
    const std::string value(without_trailing_blanks(y->string()));
    if (value == "fail") {
      Json_value* options = root_options(json, root);
      remove_members(json, options, "y_missing_values");
      json_add_string(json, options, "y_missing_values", "mv_fail");
    } else if (value == "include") {
      // Including missing responses is expressed as an extra sparse term, not as an option. A
      // model without a sparse part gets an empty one to hold it.
      Json_value* model = json_find_child(root, "model");
      if (model == nullptr) {
        report_json_error(errh, {.key = "model", .code = rje_missing_key});
        parse_any_json_errors(errh, json);
        return;
      }
      Json_value* sparse = json_find_child(model, "sparse");
      if (sparse == nullptr) sparse = json_add_object(json, model, "sparse");
      add_to_json_as_simplest(comm, json, sparse, comm.variable_name_mv,
                              {.name = "terms", .append_to_named_array = true});
    } else if (value != "omit") {
      report_json_error(errh, {.value = value, .key = "y", .code = rje_invalid_value});
      eht_add(errh, "valid values are: fail, include, omit", etype_continuation);
      parse_any_json_errors(errh, json);
      return;
    }
  }
  // `x` and `y` point into this node and must not be used after it.
  json_destroy(json, na_action);
  parse_any_json_errors(errh, json);
}

// Turns the "wald" settings into "ddf" and "fcon" in the options and "fown" on the root, then
// removes the node. A setting that is absent leaves its counterpart as it was.
void api_expand_wald(Error_handler& errh, Json_context& json, Json_value* root, Json_value* wald) {
  Frame frame(errh, "API_EXPAND_WALD");
  Json_value* options = root_options(json, root);
  if (const Json_value* d = json_find_child(wald, "den_df"); d != nullptr) {
    const std::string value(without_trailing_blanks(json_scalar_text(d)));
    // 0 stands for an unrecognised word, which works because no valid word maps to it; "none" is
    // therefore -1.
    const std::int64_t ddf = value == "algebraic" ? 2 : value == "numeric" ? 1 : value == "none" ? -1 : 0;
    if (ddf == 0) {
      report_json_error(errh, {.value = value, .key = "den_df", .code = rje_invalid_value});
      eht_add(errh, "valid values are: algebraic, numeric, none", etype_continuation);
      parse_any_json_errors(errh, json);
      return;
    }
    remove_members(json, options, "ddf");
    json_add_integer(json, options, "ddf", ddf);
  }
  if (const Json_value* s = json_find_child(wald, "ss_type"); s != nullptr) {
    const std::string value(without_trailing_blanks(json_scalar_text(s)));
    // "incremental" is expressed by having no "fcon" member, so the old one is removed for both
    // choices and only "conditional" adds it back.
    remove_members(json, options, "fcon");
    if (value == "conditional")
      json_add_logical(json, options, "fcon", true);
    else if (value != "incremental") {
      report_json_error(errh, {.value = value, .key = "ss_type", .code = rje_invalid_value});
      eht_add(errh, "valid values are: conditional, incremental", etype_continuation);
    }
  }
  if (const Json_value* f = json_find_child(wald, "f_test"); f != nullptr) {
    std::string text(without_trailing_blanks(json_scalar_text(f)));
    remove_members(json, root, "fown");
    // The bar that separates parts of the test becomes a semicolon: "a | b" is stored as "!FOWN a
    // ; b".
    replace_char(text, "|", ";");
    json_add_string(json, root, "fown", "!FOWN " + text);
  }
  json_destroy(json, wald);
  parse_any_json_errors(errh, json);
}

namespace {

// A "grm_file" or "marker_file" given as a list of entries becomes one
// member per entry, in the list's place and order, so that every reader
// numbers the entries alike (the k-th relationship matrix is giv(id, k)).
void api_expand_file_lists(Json_context& json, Json_value* root) {
  for (Json_value* m = root->first_child(); m != nullptr;) {
    // Read before the list is unpacked: `m` is destroyed below, and the entries inserted after it
    // need no visit of their own.
    Json_value* next = m->next_sibling();
    const bool file_list = (named(m, "grm_file") || named(m, "marker_file")) && m->kind() == Json_kind::array;
    if (file_list) {
      const std::string name(without_trailing_blanks(m->name()));
      // `after` moves on to each entry as it is inserted, which keeps the list's order: [A, B]
      // becomes the members A, B. Inserting after `m` each time would reverse them.
      Json_value* after = m;
      while (m->child_count() > 0) {
        Json_tree entry = json_detach(json, m->first_child());
        // The entry needs the list's own name, since readers look the members up by it.
        json_rename(json, entry.get(), name);
        after = json_insert_after(json, after, std::move(entry));
      }
      json_destroy(json, m);
    }
    m = next;
  }
}

}  // namespace

// Runs the whole expansion: file lists and datasets first, because the model functions look up
// variables in the datasets and may name a group; then the model; then, with `full`, "wald",
// "na_action" and the predictions. A terminating error from a step ends the work.
void api_standardise_and_expand_json(Error_handler& errh, const Communication& comm, Json_context& json,
                                     Json_value* root, bool full) {
  Frame frame(errh, "API_STANDARDISE_AND_EXPAND_JSON");
  if (root == nullptr) {
    eht_add(errh, "JPTR is not associated", etype_internal);
    return;
  }
  Json_value* model = nullptr;
  Json_value* na_action = nullptr;
  Json_value* wald = nullptr;
  for (Json_value* m = root->first_child(); m != nullptr; m = m->next_sibling()) {
    // `slot` points at the local pointer for the member's name, so one test covers a second
    // "model", "na_action" or "wald"; other names give null and may repeat.
    Json_value** slot = named(m, "model") ? &model : named(m, "na_action") ? &na_action : named(m, "wald") ? &wald : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) {
      report_json_error(errh, {.key = std::string(without_trailing_blanks(m->name())), .code = rje_multiple_values});
      parse_any_json_errors(errh, json);
      return;
    }
    *slot = m;
  }
  // The model's options, or a new object kept aside until it has members.
  Json_tree new_options;
  Json_value* model_options = json_find_child(model, "options");
  if (model_options == nullptr) {
    new_options = json_new_object("options");
    // `new_options` still owns the object; this plain pointer stays valid when ownership later
    // passes to the model.
    model_options = new_options.get();
  }
  api_expand_file_lists(json, root);
  api_expand_datasets(errh, json, root);
  if (errh.terminate) return;
  api_expand_model(errh, comm, json, model, model_options, root, full);
  if (errh.terminate) return;
  if (full) {
    if (wald != nullptr) {
      api_expand_wald(errh, json, root, wald);
      if (errh.terminate) return;
    }
    // Must come after the model's expansion, since it may append a term to the expanded sparse
    // part.
    if (na_action != nullptr) {
      api_expand_na_action(errh, comm, json, root, na_action);
      if (errh.terminate) return;
    }
    api_standardise_and_expand_predict(errh, comm, json, root);
    if (errh.terminate) return;
  }
  Json_value* attached = json_find_child(model, "options");
  // The object set aside is attached only if expansion put something in it, for instance the
  // variable of an offset; otherwise it is freed on return.
  if (model_options->child_count() > 0 && attached == nullptr && new_options) {
    // An "options" object left without members is removed, so the finished model has either a
    // filled one or none.
    json_add(json, model, std::move(new_options));
  } else if (model_options->child_count() == 0 && attached != nullptr) {
    json_destroy(json, attached);
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
