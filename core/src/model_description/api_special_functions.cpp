// Rewrites of the special model functions.
#include "api_special_functions.hpp"

#include <vector>

#include "json/get_value_from_jptr_ib.hpp"
#include "json/nwk_general_json_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/get_model_function_info.hpp"
#include "model_description/jptr_predicates.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Any earlier "user_facing_factor_name" is destroyed before the new one is added, so a node
// renamed twice holds one such member, carrying the latest name without its trailing blanks.
void set_user_facing_name(Json_context& json, Json_value* node, std::string_view name) {
  if (Json_value* old = json_find_child(node, "user_facing_factor_name")) json_destroy(json, old);
  json_add_string(json, node, "user_facing_factor_name", without_trailing_blanks(name));
}

// The flag is added only while it is not already true, so repeated calls do not pile up members of
// the same name.
void mark_processed(Json_context& json, Json_value* node) {
  if (!node_is_true(json, node, "already_processed")) json_add_logical(json, node, "already_processed", true);
}

// The text stays empty when the lookup fails, so callers test errh.terminate before they rely on
// it. The result is a separate string and outlives changes to the argument, which l_adjust_grp and
// l_adjust_vm depend on.
std::string argument_text(Error_handler& errh, const Communication& comm, Json_context& json,
                          const Json_value* arguments, std::int64_t i) {
  std::string text;
  get_function_argument_from_jptr(errh, comm, json, arguments, i, {.text_value = &text});
  return text;
}

// Hands back a pointer into the job tree, not a copy: l_adjust_at and l_adjust_vm write through
// it, and l_adjust_offset moves the node itself. It starts as null, and callers treat null as an
// argument that was not given.
Json_value* argument_value(Error_handler& errh, const Communication& comm, Json_context& json,
                           const Json_value* arguments, std::int64_t i) {
  Json_value* value = nullptr;
  get_function_argument_from_jptr(errh, comm, json, arguments, i, {.value_node = &value});
  return value;
}

// The first variable of that name in a "variables" array.
Json_value* find_variable(Error_handler& errh, Json_context& json, const Json_value* variables,
                          std::string_view name) {
  Json_value* found = nullptr;
  find_node_in_jptr(errh, json, variables, "name", name, {.found = &found});
  return found;
}

}  // namespace

// Shifts between a level counted from 1 and a level counted from `first`. With first = 5, level 3
// becomes 3 + 5 - 1 = 7, and reverse turns 7 back into 7 - 5 + 1 = 3. With first = 1 both
// directions leave the value alone.
std::int64_t l_recode_val(std::int64_t value, std::int64_t first, bool reverse) {
  return reverse ? value - first + 1 : value + first - 1;
}

// Searches the root's "dataset" children in order and stops at the first one that describes the
// variable. `found` is reset on entry and its pointers refer into the tree, so they hold only as
// long as that description stays in place. A description without "factor_labels" is still a
// success, with `labels` null.
void l_find_var_levels(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                       std::string_view variable, std::string_view prefix, Var_levels& found) {
  Frame frame(errh, "L_FIND_VAR_LEVELS");
  found = Var_levels{};
  // A reserved name gives an empty result and no error. Callers must therefore test `description`
  // as well as errh.terminate.
  if (is_reserved_name(comm, variable)) return;
  if (root != nullptr) {
    for (const Json_value* c = root->first_child(); c != nullptr; c = c->next_sibling()) {
      if (c->name() != "dataset") continue;
      const Json_value* variables = json_find_child(c, "variables");
      // A labelled square matrix (the source of a vm term) may be described
      // by its size alone: it holds no variables to find.
      if (variables == nullptr && json_find_child(c, "column_labels") != nullptr) continue;
      if (variables == nullptr) {
        report_json_error(errh, {.key = "variables", .code = rje_missing_key, .etype = etype_internal, .id = 4,
                                 .json = &json, .node = c});
        parse_any_json_errors(errh, json);
        return;
      }
      Json_value* v = find_variable(errh, json, variables, variable);
      if (errh.terminate) {
        parse_any_json_errors(errh, json);
        return;
      }
      if (v != nullptr) {
        found.description = v;
        found.labels = json_find_child(v, "factor_labels");
        parse_any_json_errors(errh, json);
        return;
      }
    }
  }
  // Reached when no dataset holds the variable, and also when root is null.
  eht_add_code(errh, ehc_invalid_syntax,
               std::string(prefix) + "variable " + std::string(without_trailing_blanks(variable)) + " is not in the supplied dataset");
  parse_any_json_errors(errh, json);
}

// Turns one level, given as label or number, into a level number, in place. With labels A, B, C
// the string "B" becomes the integer 2 and reports the label B; the integer 2 stays and also
// reports B; the integer 4 is refused with the hint that 1 to 3 is expected. `result` may be null
// when the caller does not need the label.
void l_convert_jptr_value_to_level_id(Error_handler& errh, const Communication& comm, Json_context& json,
                                      const Json_value* root, Json_value* value, std::string_view variable,
                                      std::string_view prefix_view, Level_conversion* result) {
  Frame frame(errh, "L_CONVERT_JPTR_VALUE_TO_LEVEL_ID");
  const std::string prefix(prefix_view);
  const std::string var(without_trailing_blanks(variable));
  Level_conversion r;
  // A null value is given the kind none, so it falls into the same error as a real, a logical or a
  // container instead of being dereferenced.
  const Json_kind kind = value != nullptr ? value->kind() : Json_kind::none;
  if (kind != Json_kind::integer && kind != Json_kind::string) {
    eht_add_code(errh, ehc_invalid_syntax, prefix + "invalid factor level supplied, expected either an integer or string");
  } else {
    Var_levels levels;
    l_find_var_levels(errh, comm, json, root, variable, prefix, levels);
    if (!errh.terminate && levels.description != nullptr) {
      const Json_value* labels = levels.labels;
      // "factor_labels" may be a single scalar rather than an array; it then counts as one label,
      // and label_at returns it whatever the index. Array children are counted from 1, as levels
      // are.
      const std::int64_t n = labels == nullptr ? 0 : (labels->kind() == Json_kind::array ? labels->child_count() : 1);
      const auto label_at = [&](std::int64_t i) {
        return std::string(without_trailing_blanks(json_scalar_text(labels->kind() == Json_kind::array ? labels->child(i) : labels)));
      };
      if (kind == Json_kind::string) {
        // The level may still carry its quotes from the formula. Quotes and trailing blanks are
        // removed before the comparison, and label_at trims the labels likewise. The match is
        // otherwise exact, including letter case.
        std::string text = value->string();
        unquote_string(text);
        text = std::string(without_trailing_blanks(text));
        std::int64_t position = 0;
        // The loop ends at the first match, so of two equal labels the lower position wins.
        // Without labels n is 0, the loop does not run, and a string level is refused.
        for (std::int64_t i = 1; i <= n && position == 0; ++i) {
          if (label_at(i) == text) position = i;
        }
        if (position != 0) {
          // This overwrites the string node with its position. `text` was copied out beforehand,
          // so the label survives for the caller.
          json_set_integer(json, value, position);
          r.label = text;
          r.converted = true;
        } else {
          eht_add_code(errh, ehc_invalid_syntax, prefix + text + " is not a valid level for variable " + var);
        }
      } else {
        const std::int64_t v = value->integer();
        if (labels != nullptr) {
          if (v >= 1 && v <= n) {
            r.label = label_at(v);
            r.converted = true;
          } else {
            eht_add_code(errh, ehc_invalid_syntax,
                         prefix + to_string_integer_i8b(v) + " is not a valid level for variable " + var);
            eht_add(errh, "expecting a value between 1 and " + to_string_integer_i8b(n), etype_continuation);
          }
        } else {
          // Without labels the number serves as its own label: the recoding from a first level of
          // 1 changes nothing, so level 4 is reported as "4".
          r.label = to_string_integer_i8b(l_recode_val(v, 1));
          r.converted = v != 1;
        }
      }
    }
  }
  // The result is written on failure too, where it still holds its initial state; callers look at
  // errh.terminate first.
  if (result != nullptr) *result = r;
  parse_any_json_errors(errh, json);
}

// Converts the levels of the call to level numbers in place. An array is converted element by
// element and the node keeps the name it had; a single level can also give the node its
// user-facing name. The node is marked only after every conversion has succeeded.
void l_adjust_at(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* root,
                 Json_value* node, Json_value* arguments, std::string_view prefix,
                 std::string_view user_facing_name) {
  const std::string variable = argument_text(errh, comm, json, arguments, 1);
  if (errh.terminate) return;
  Json_value* levels = argument_value(errh, comm, json, arguments, 2);
  // Levels not supplied (absent, or left blank by the argument rebuild): the node stays as it is.
  if (errh.terminate || levels == nullptr || node_is_blank(json, levels)) return;
  if (levels->kind() == Json_kind::array) {
    for (std::int64_t i = 1; i <= levels->child_count(); ++i) {
      l_convert_jptr_value_to_level_id(errh, comm, json, root, levels->child(i), variable, prefix);
      if (errh.terminate) return;
    }
  } else {
    Level_conversion r;
    l_convert_jptr_value_to_level_id(errh, comm, json, root, levels, variable, prefix, &r);
    if (errh.terminate) return;
    if (r.converted) set_user_facing_name(json, node, user_facing_name);
  }
  mark_processed(json, node);
}

// Replaces one dsum node by a run of sibling interactions, one for each pair of model term and
// factor level, each led by a sat(factor, level) node. Two terms with three levels give six
// interactions, ordered term 1 with levels 1 to 3, then term 2 with levels 1 to 3. On success
// `node` designates the first of them, or is null when the model has no terms.
void l_adjust_dsum(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* root,
                   Json_value*& node, Json_value* arguments, std::string_view prefix_view) {
  Frame frame(errh, "L_ADJUST_DSUM");
  const std::string prefix(prefix_view);
  const Json_value* model = argument_value(errh, comm, json, arguments, 1);
  const std::string factor = argument_text(errh, comm, json, arguments, 2);
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  const Json_value* terms = json_find_child(model, "terms");
  const std::int64_t n = terms != nullptr ? terms->child_count() : 0;

  // `levels` left null means the levels are looked up in the dataset later, term by term.
  const Json_value* levels = nullptr;
  bool per_term = false;
  if (arguments != nullptr && arguments->child_count() >= 3) {
    levels = argument_value(errh, comm, json, arguments, 3);
    if (node_is_blank(json, levels)) levels = nullptr;  // not supplied
    if (levels != nullptr && levels->kind() == Json_kind::array) {
      std::int64_t arrays = 0;
      for (const Json_value* e = levels->first_child(); e != nullptr; e = e->next_sibling()) {
        if (e->kind() == Json_kind::array) ++arrays;
      }
      // Nested levels are matched to terms by position: [[1, 2], [3]] gives levels 1 and 2 to the
      // first term and 3 to the second, and a third term would make the counts differ and raise
      // the error. A flat [1, 2] serves each term alike. A mix such as [1, [2, 3]] takes the other
      // branch and is refused.
      if (arrays > 0 && arrays == levels->child_count()) {
        per_term = true;
        if (levels->child_count() != n) {
          eht_add_code(errh, ehc_invalid_syntax,
                       prefix + "expected the number of elements in the levels argument to match the number of terms");
          eht_add(errh, "number of terms: " + to_string_integer_i8b(n) + ", number of elements in levels: " +
                            to_string_integer_i8b(levels->child_count()),
                  etype_continuation);
          parse_any_json_errors(errh, json);
          return;
        }
      } else if (arrays > 0) {
        eht_add_code(errh, ehc_invalid_syntax,
                     prefix + "expected the levels argument to either be a vector or a vector of vectors");
        parse_any_json_errors(errh, json);
        return;
      }
    }
  }

  // Both loops run backwards because each interaction is inserted directly after `node`, pushing
  // earlier insertions further along. The last one inserted, term 1 with its first level, ends up
  // nearest to the node, which gives ascending order.
  for (std::int64_t t = n; t >= 1; --t) {
    const Json_value* list = per_term ? levels->child(t) : levels;
    if (list == nullptr) {
      Var_levels own;
      l_find_var_levels(errh, comm, json, root, factor, prefix, own);
      // The break leads to the terminate test after the loops, so the dsum node is not destroyed
      // when the factor cannot be found.
      if (errh.terminate) break;
      list = own.labels;
    }
    // At least one pass is made for each term. A factor without labels leaves `list` null and
    // yields a single sat holding the factor alone; a scalar level also counts as one.
    const std::int64_t m =
        list == nullptr ? 1 : (list->kind() == Json_kind::array ? std::max<std::int64_t>(list->child_count(), 1) : 1);
    for (std::int64_t k = m; k >= 1; --k) {
      Json_tree sat = json_new_object(json_temp_name);
      json_add_string(json, sat.get(), "name", "sat");
      Json_value* sat_arguments = json_add_array(json, sat.get(), "arguments");
      json_add_string(json, sat_arguments, "", factor);
      std::string label;
      if (list != nullptr) {
        const Json_value* entry = list->kind() == Json_kind::array ? list->child(k) : list;
        if (entry != nullptr) {
          // The level is converted on a clone because `list` is read again: a flat list is shared
          // by all the terms, and the default list is the dataset's own "factor_labels".
          // Converting in place would overwrite those labels with numbers.
          Json_value* copy = json_add(json, sat_arguments, json_clone(entry));
          Level_conversion r;
          l_convert_jptr_value_to_level_id(errh, comm, json, root, copy, factor, prefix, &r);
          if (errh.terminate) {
            parse_any_json_errors(errh, json);
            return;
          }
          label = r.label;
        }
      }
      // The level inside this sat is already a level number and its display name is set here, so
      // the node is marked as done before it joins the tree.
      json_add_logical(json, sat.get(), "already_processed", true);
      // With a level label the name combines factor and level and ends in the separator symbol,
      // ready for the rest of the interaction to follow. A blank label means no level was
      // attached, and plain "dsum" is shown.
      json_add_string(json, sat.get(), "user_facing_factor_name",
                      is_all_blank(label) ? std::string("dsum")
                                      : combine_term_and_level_labels(comm, factor, label) + comm.var_sep_symbol);

      const Json_value* term = terms->child(t);
      Json_tree interaction;
      // A term that is already an interaction is cloned and gains the sat as its new first
      // element, so no interaction is nested in another. Any other term is wrapped in a new
      // two-element interaction. The original term stays untouched, since it is cloned again for
      // the next level.
      if (jptr_is_interaction(term)) {
        interaction = json_clone(term);
        json_rename(json, interaction.get(), json_temp_name);
        Json_value* inter_list = json_find_child(interaction.get(), "interaction");
        Json_value* first = inter_list->first_child();
        if (first != nullptr) {
          // Insertion is done relative to an existing element, so the sat reaches the front in two
          // steps. For a:b the list goes from a, b to a, sat, b, then to sat, b once a is
          // detached, and finally to sat, a, b.
          json_insert_after(json, first, std::move(sat));
          // The sat node goes first: move the former first element behind it.
          Json_tree former = json_detach(json, first);
          json_insert_after(json, inter_list->first_child(), std::move(former));
        } else {
          json_add(json, inter_list, std::move(sat));
        }
      } else {
        interaction = json_new_object(json_temp_name);
        Json_value* inter_list = json_add_array(json, interaction.get(), "interaction");
        json_add(json, inter_list, std::move(sat));
        json_add(json, inter_list, json_clone(term));
      }
      json_insert_after(json, node, std::move(interaction));
    }
  }
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  // The sibling must be read before the node is destroyed. As each term makes at least one pass, n
  // > 0 is enough to know that this sibling is an inserted interaction; with n = 0 it would be
  // some unrelated neighbour, so the caller gets null instead.
  Json_value* first_inserted = node->next_sibling();
  const bool inserted = n > 0;
  json_destroy(json, node);
  node = inserted ? first_inserted : nullptr;
  parse_any_json_errors(errh, json);
}

// Replaces the whole call by a plain string node holding its first argument, and tells the user so
// in a note, which is not an error. `node` is updated because the old node is gone after the
// replacement.
void l_adjust_grp(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& node,
                  Json_value* arguments, std::string_view prefix) {
  Frame frame(errh, "L_ADJUST_GRP");
  // The name is taken as a string of its own, since the argument it comes from disappears together
  // with the call.
  const std::string variable = argument_text(errh, comm, json, arguments, 1);
  if (errh.terminate) return;
  eht_add(errh, std::string(prefix) + "the use of the " + "grp" + " function is not required. This term will be treated as if just " +
                    variable + " was supplied instead",
          etype_note);
  // A call held by a dropped-term wrapper becomes the wrapper's plain term.
  const std::string name = node->name() == "function" ? std::string("term_name") : node->name();
  node = json_replace(json, node, json_new_string(name, variable));
}

// An offset is not kept as a model term: its first argument becomes the "offset" member of the
// model's options and the call is removed. `node` comes back null on success and is left as it was
// when an error is raised.
void l_adjust_offset(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& node,
                     Json_value* arguments, Json_value* options, std::string_view prefix) {
  Frame frame(errh, "L_ADJUST_OFFSET");
  Json_value* variable = argument_value(errh, comm, json, arguments, 1);
  if (!errh.terminate) {
    if (variable == nullptr) {
      report_json_error(errh, {.message = std::string(prefix) + "was expecting at least one argument",
                               .etype = etype_internal, .id = 2, .json = &json, .node = node});
    } else if (json_find_child(options, "offset") != nullptr) {
      eht_add_code(errh, ehc_invalid_syntax, "multiple offsets have been supplied in the model, was only expecting one");
    } else {
      // The argument has to leave the call before the call is destroyed, or it would be destroyed
      // with it. A failed move keeps the node in place.
      move_json_node(errh, json, variable, options, "offset");
      if (!errh.terminate) {
        json_destroy(json, node);
        node = nullptr;
      }
    }
  }
  parse_any_json_errors(errh, json);
}

// Gives the node the engine's name while the name the user wrote is kept for display. The order of
// the first two steps does not matter, but both strings must not point into the members being
// replaced.
void l_rename_function(Json_context& json, Json_value* node, std::string_view user_facing_name,
                       std::string_view new_name) {
  if (Json_value* name = json_find_child(node, "name")) json_set_string(json, name, new_name);
  set_user_facing_name(json, node, user_facing_name);
  // Marked so that a second walk over the same part leaves the older name alone.
  mark_processed(json, node);
}

// Wraps a plain variate given as first argument in a fac() call, so that "x" becomes fac(x) at the
// same position. Factors, reserved names and variables found in no dataset are left alone without
// an error. A second call changes nothing, because the first argument is then no longer a string.
void l_points_of_variate(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                         Json_value* node, std::string_view prefix) {
  Frame frame(errh, "L_POINTS_OF_VARIATE");
  Json_value* arguments = json_find_child(node, "arguments");
  if (arguments == nullptr || arguments->child_count() < 1 || root == nullptr) return;
  // The variable is the first argument, or its "term_name" when initial
  // values were moved beside it.
  Json_value* first = arguments->child(1);
  Json_value* holder = nullptr;
  if (first->kind() == Json_kind::object && json_find_child(first, "term_name") != nullptr) {
    holder = first;
    first = json_find_child(first, "term_name");
  }
  if (first->kind() != Json_kind::string) return;
  const std::string variable(without_trailing_blanks(first->string()));
  if (is_reserved_name(comm, variable)) return;
  Json_value* description = nullptr;
  // The first dataset that describes the variable decides; later ones are not consulted. Datasets
  // without "variables" are passed over here, whereas l_find_var_levels reports them unless they
  // have column labels.
  for (const Json_value* c = root->first_child(); c != nullptr && description == nullptr; c = c->next_sibling()) {
    if (c->name() != "dataset") continue;
    if (const Json_value* variables = json_find_child(c, "variables"))
      description = find_variable(errh, json, variables, variable);
    if (errh.terminate) {
      parse_any_json_errors(errh, json);
      return;
    }
  }
  if (description == nullptr) return;
  std::string field_type;
  if (const Json_value* ft = json_find_child(description, "field_type"); ft != nullptr && ft->kind() == Json_kind::string)
    field_type = std::string(without_trailing_blanks(ft->string()));
  // Any one sign of levels is enough to treat the variable as a factor. A missing or empty field
  // type is not such a sign, so a variable described by name alone is handled as a variate.
  const bool with_levels = json_find_child(description, "number_of_levels") != nullptr ||
                           json_find_child(description, "factor_labels") != nullptr ||
                           json_find_child(description, "code_levels_as") != nullptr ||
                           node_is_true(json, description, "is_pedigree_factor") ||
                           (!field_type.empty() && field_type != "vt_variate");
  if (with_levels) return;
  // The search starts at the second argument because the first is the variable. The refusal comes
  // before the tree is changed, so the call is still as the user gave it when the error is raised.
  for (std::int64_t i = 2; i <= arguments->child_count(); ++i) {
    const Json_value* a = arguments->child(i);
    const Json_value* n = a->kind() == Json_kind::object ? json_find_child(a, "name") : nullptr;
    if (n != nullptr && n->kind() == Json_kind::string && without_trailing_blanks(n->string()) == "dist") {
      eht_add_code(errh, ehc_invalid_syntax,
                   std::string(prefix) + variable + " is a variate, whose values are the positions of its points: " +
                       "leave dist out (dist gives one distance for each level of a factor)");
      parse_any_json_errors(errh, json);
      return;
    }
  }
  // When the variable sits under "term_name" beside its initial values, the fac takes the key
  // "function" in that same object and the initial values stay where they are. Otherwise the fac
  // takes over the name of the argument it replaces.
  Json_tree fac = json_new_object(holder != nullptr ? std::string_view("function") : first->name());
  json_add_string(json, fac.get(), "name", "fac");
  json_add_array(json, fac.get(), "arguments");
  // The fac is placed next to the variable first and the variable is moved into it afterwards,
  // since the variable marks the position. Once it has moved, the fac stands where the variable
  // stood.
  Json_value* placed = json_insert_after(json, first, std::move(fac));
  Json_value* fac_arguments = placed != nullptr ? json_find_child(placed, "arguments") : nullptr;
  if (fac_arguments != nullptr) move_json_node(errh, json, first, fac_arguments, std::string(json_temp_name));
  parse_any_json_errors(errh, json);
}

// Moves the value of a "dist" argument into the first argument as its member "coord" and drops the
// emptied argument. For a first argument x the result is an object with "term_name" x and "coord"
// the distances. Without a "dist" argument the call is left unchanged.
void l_dist_2_coord(Error_handler& errh, Json_context& json, Json_value* node, Json_value* arguments,
                    std::string_view user_facing_name) {
  Frame frame(errh, "L_DIST_2_COORD");
  if (arguments != nullptr && arguments->child_count() >= 2) {
    for (std::int64_t i = 2; i <= arguments->child_count(); ++i) {
      Json_value* a = arguments->child(i);
      std::string name;
      get_value_from_jptr_string_by_key(errh, json, a, "name", name);
      if (errh.terminate) break;
      if (without_trailing_blanks(name) != "dist") continue;
      Json_value* first = arguments->child(1);
      if (!first->is_container()) {
        // A plain term cannot hold members: it takes its object form.
        Json_tree holder = json_new_object(first->name());
        // The holder goes in behind the plain term, which is then moved inside it, so the holder
        // becomes the first argument. `first` must be pointed at the holder, because "coord" is
        // added there.
        Json_value* placed = json_insert_after(json, first, std::move(holder));
        move_json_node(errh, json, first, placed, "term_name");
        if (errh.terminate) break;
        first = placed;
      }
      move_json_node(errh, json, json_find_child(a, "value"), first, "coord");
      if (errh.terminate) break;
      // Destroying the argument makes `a` invalid and shortens the list, so the loop has to end
      // here.
      json_destroy(json, a);
      set_user_facing_name(json, node, user_facing_name);
      break;
    }
  }
  parse_any_json_errors(errh, json);
}

// Gives the factor the level order of the matrix named `source`: the matrix's column labels become
// "factor_labels", while the former labels, or the former level count, are kept under
// "recode_factor_labels_from". The function returns without a change when the primary data, the
// factor or the column labels cannot be found.
void l_flag_factor_for_recoding(Error_handler& errh, Json_context& json, Json_value* root,
                                std::string_view variable, std::string_view source,
                                std::string_view user_facing_name) {
  Frame frame(errh, "L_FLAG_FACTOR_FOR_RECODING");
  const std::string var(without_trailing_blanks(variable));
  const std::string because(without_trailing_blanks(user_facing_name));
  Json_value* description = nullptr;
  bool present = false;
  get_primary_data_description(errh, json, root, description, &present);
  const Json_value* variables = present ? json_find_child(description, "variables") : nullptr;
  if (errh.terminate || variables == nullptr) {
    parse_any_json_errors(errh, json);
    return;
  }
  Json_value* factor = find_variable(errh, json, variables, var);
  Json_value* dataset = nullptr;
  find_node_in_jptr(errh, json, root, "name", source, {.found = &dataset, .child_name = "dataset"});
  const Json_value* columns = dataset != nullptr ? json_find_child(dataset, "column_labels") : nullptr;
  if (errh.terminate || factor == nullptr || columns == nullptr) {
    parse_any_json_errors(errh, json);
    return;
  }
  if (json_find_child(factor, "code_levels_as") != nullptr) {
    eht_add(errh,
            "was not expecting to have to recode the factor levels for a variablethat was coded the same as something else",
            etype_internal);
    parse_any_json_errors(errh, json);
    return;
  }
  // The factor has been flagged before. Its "factor_labels" are then the columns of the earlier
  // matrix, so comparing them with the present columns tells whether both matrices order the
  // levels alike. A repeat under the same user-facing name is accepted without that comparison.
  if (json_find_child(factor, "recode_factor_labels_from") != nullptr) {
    std::string earlier;
    bool has_because = false;
    get_value_from_jptr_string_by_key(errh, json, factor, "recode_factor_labels_because", earlier,
                                      {.found = &has_because});
    const bool same_call = has_because && without_trailing_blanks(earlier) == because;
    if (!errh.terminate && !same_call && !json_arrays_same(json, json_find_child(factor, "factor_labels"), columns)) {
      eht_add_code(errh, ehc_invalid_syntax, var + " is already flagged as needing recoding, and the levels are not the same");
      eht_add(errh, "this is likely to be due to multiple inconsistent calls to the vm() function", etype_continuation);
    }
    parse_any_json_errors(errh, json);
    return;
  }

  Json_value* labels = json_find_child(factor, "factor_labels");
  const bool had_labels = labels != nullptr;
  if (had_labels) {
    // The old labels must give up their name before the new array is added, otherwise the factor
    // would hold two "factor_labels" members.
    json_rename(json, labels, "recode_factor_labels_from");
  } else {
    std::string field_type;
    get_value_from_jptr_string_by_key(errh, json, factor, "field_type", field_type);
    if (errh.terminate) {
      parse_any_json_errors(errh, json);
      return;
    }
    // A factor described by its number of levels alone is read as coded 1
    // to n, as one typed so.
    const bool coded_1_to_n = without_trailing_blanks(field_type) == "vt_integer_factor_1_to_n" ||
                              (field_type.empty() && json_find_child(factor, "number_of_levels") != nullptr);
    if (!coded_1_to_n) {
      eht_add(errh, "was expecting levels to be specified for " + var + " due to recoding needed in " + because,
              etype_internal);
      parse_any_json_errors(errh, json);
      return;
    }
  }
  // A scalar "column_labels" counts as a single column, and it is also added below as a single
  // label.
  const std::int64_t c = columns->kind() == Json_kind::array ? columns->child_count() : 1;
  std::int64_t n = 0;
  bool has_count = false;
  Json_value* count = nullptr;
  get_value_from_jptr_integer_i8b_by_key(errh, json, factor, "number_of_levels", n, {.found = &has_count, .child = &count});
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  if (has_count) {
    // The matrix may have more columns than the factor has levels, but not fewer. With 3 levels
    // and 5 columns the count becomes 5; with 5 levels and 3 columns the error is raised.
    if (n > c) {
      eht_add_code(errh, ehc_invalid_syntax,
                   to_string_integer_i8b(n) + " levels were explicitly specified for " + var +
                       " but this is greater than the number column labels supplied for the associated matrix (" +
                       to_string_integer_i8b(c) + ")");
      parse_any_json_errors(errh, json);
      return;
    }
    json_set_integer(json, count, c);
  } else {
    n = 0;
  }
  Json_value* new_labels = json_add_array(json, factor, "factor_labels");
  if (columns->kind() == Json_kind::array) {
    for (const Json_value* e = columns->first_child(); e != nullptr; e = e->next_sibling()) {
      json_add_string(json, new_labels, "", without_trailing_blanks(json_scalar_text(e)));
    }
  } else {
    json_add_string(json, new_labels, "", without_trailing_blanks(json_scalar_text(columns)));
  }
  // With no former labels the old level count is stored instead of an array: 3 in the case of 3
  // levels and 5 columns, or 0 when no count was given. `n` still holds the old count, as only the
  // node was overwritten.
  if (!had_labels) json_add_integer(json, factor, "recode_factor_labels_from", n);
  json_add_string(json, factor, "recode_factor_labels_because", because);
  // The old type described the former coding, for instance levels running from 1 to n, which no
  // longer holds once the factor carries the matrix's labels.
  if (Json_value* field_type = json_find_child(factor, "field_type")) json_destroy(json, field_type);
  parse_any_json_errors(errh, json);
}

// Turns vm(factor, matrix, ...) into the engine's giv(factor, k), where k is the position of the
// matrix among the root's "grm_file" entries. The further arguments move to that entry or are
// dropped, so two arguments remain. The factor is flagged for recoding first, and a failure there
// leaves the node unchanged.
void l_adjust_vm(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* root,
                 Json_value* node, Json_value* arguments, std::string_view prefix,
                 std::string_view user_facing_name) {
  Frame frame(errh, "L_ADJUST_VM");
  const std::string variable = argument_text(errh, comm, json, arguments, 1);
  Json_value* source_node = argument_value(errh, comm, json, arguments, 2);
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  if (source_node == nullptr) {
    report_json_error(errh, {.message = std::string(prefix) + "was expecting at least two arguments",
                             .etype = etype_internal, .id = 3, .json = &json, .node = node});
    parse_any_json_errors(errh, json);
    return;
  }
  // The matrix name must be read now: its node is overwritten with the position further down,
  // while the name is still needed to find or create the "grm_file" entry.
  const std::string source = argument_text(errh, comm, json, arguments, 2);
  if (errh.terminate) return;

  l_flag_factor_for_recoding(errh, json, root, variable, source, user_facing_name);
  if (errh.terminate) return;

  Json_value* grm = nullptr;
  std::int64_t position = 0;
  find_node_in_jptr(errh, json, root, "name", source, {.found = &grm, .child_name = "grm_file", .position = &position});
  if (errh.terminate) return;
  // Calls that name the same matrix share one entry and so receive the same position. An existing
  // entry is accepted only if it also takes its matrix from data.
  if (grm != nullptr) {
    std::string type;
    get_value_from_jptr_string_by_key(errh, json, grm, "type", type, {.default_value = std::string("ft_unknown")});
    if (errh.terminate) return;
    if (without_trailing_blanks(type) != "ft_data") {
      eht_add(errh, "unexpected type in grm_file node, with name = " + source, etype_internal);
      parse_any_json_errors(errh, json);
      return;
    }
  } else {
    grm = json_add_object(json, root, "grm_file");
    json_add_string(json, grm, "name", source);
    json_add_string(json, grm, "type", "ft_data");
    // The new entry was added last, so the number of "grm_file" children is its position: with two
    // entries already there it becomes 3.
    position = json_count_named_children(json, root, "grm_file");
  }

  json_set_string(json, json_find_child(node, "name"), "giv");
  json_set_integer(json, source_node, position);

  // Arguments are destroyed on the way, and going from the last to the third keeps the remaining
  // indices right. The first two, factor and position, are not touched.
  for (std::int64_t i = arguments->child_count(); i >= 3; --i) {
    Json_value* a = arguments->child(i);
    std::string name;
    get_value_from_jptr_string_by_key(errh, json, a, "name", name);
    if (errh.terminate) break;
    name = std::string(without_trailing_blanks(name));
    // An argument the rebuild left blank was not supplied: it adds nothing
    // (singG then stands at its default PD).
    if (node_is_blank(json, a, "value")) {
      json_destroy(json, a);
      continue;
    }
    if (name == "invert") {
      // A formula string has no logical values: there invert = true
      // arrives as the text true (in any letter case).
      bool invert = false;
      const Json_value* value = json_find_child(a, "value");
      if (value != nullptr && value->kind() == Json_kind::string) {
        std::string text = value->string();
        unquote_string(text);
        text = std::string(without_surrounding_blanks(text));
        to_lower_case(text);
        if (text != "true" && text != "false") {
          eht_add_code(errh, ehc_invalid_syntax,
                       std::string(prefix) + "invalid value supplied for invert: " + value->string() +
                           ", was expecting true or false");
          break;
        }
        invert = text == "true";
      } else {
        // Job JSON can hold a real logical value, which is read directly; the text form is handled
        // in the branch above.
        get_value_from_jptr_logical_by_key(errh, json, a, "value", invert);
        if (errh.terminate) break;
      }
      json_add_logical(json, grm, "invert", invert);
    } else if (name == "ldet") {
      double ldet = 0.0;
      get_value_from_jptr_real_wp_by_key(errh, json, a, "value", ldet);
      if (errh.terminate) break;
      json_add_real(json, grm, "ldet", ldet);
    } else if (name == "singG") {
      std::string sing;
      get_value_from_jptr_string_by_key(errh, json, a, "value", sing, {.default_value = std::string("PD")});
      if (errh.terminate) break;
      unquote_string(sing);
      sing = std::string(without_trailing_blanks(sing));
      // ND and PSD each set their own flag on the matrix entry, while PD, the default, adds none.
      // Other texts, including lower-case ones, are refused.
      if (sing == "ND") {
        json_add_logical(json, grm, "nsd", true);
      } else if (sing == "PSD") {
        json_add_logical(json, grm, "psd", true);
      } else if (sing != "PD") {
        eht_add_code(errh, ehc_invalid_syntax,
                     "invalid value supplied for singG: " + sing + ", was expecting one of: PD, ND or PSD");
        break;
      }
    }
    // Arguments with a name not handled above are removed as well, without a message at this
    // point.
    json_destroy(json, a);
  }
  if (!errh.terminate) {
    // The node is named and marked only when all the arguments were accepted; after an error it
    // already has the name "giv" but no mark.
    set_user_facing_name(json, node, user_facing_name);
    mark_processed(json, node);
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
