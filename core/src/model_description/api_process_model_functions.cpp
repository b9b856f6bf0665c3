// Model-function calls of one model part: place checks, argument matching
// and rebuilding, nested calls and formulas, and the special adjustments.
#include "api_process_model_functions.hpp"
#include "string_utilities.hpp"

#include <algorithm>
#include <array>

#include "api_special_functions.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/nwk_general_json_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/get_model_function_info.hpp"
#include "model_description/jptr_predicates.hpp"
#include "model_description/api_model_description.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// The members of a variance function's first argument that carry its
// initial values and constraints.
constexpr std::array<std::string_view, 7> initial_value_members = {"values", "coord", "use", "ps_constraints",
                                                                   "eq_constraints", "subsection", "sing"};

// A node with one of these names is renamed to the spelling get_recoded_model_fun_name gives,
// while its arguments stay as they are.
constexpr std::array<std::string_view, 5> renamed_functions = {"cor", "corh", "corv", "fa", "sfa"};
constexpr std::array<std::string_view, 9> distance_functions = {"exp", "exph", "expv", "gau", "gauh",
                                                                "gauv", "lvr", "lvrh", "lvrv"};

// In the catalogue, but no structure of the fit engine takes their
// arguments (the Matern parameters, the ilv coordinates, ric's source):
// refused in the full expansion rather than passed on as unknown terms.
constexpr std::array<std::string_view, 7> unavailable_functions = {"mtrn", "mtrnh", "mtrnv", "ilv",
                                                                   "ilvh", "ilvv",  "ric"};

// Exact comparison of the whole name, so the caller must pass it without trailing blanks, as
// string_member returns it.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The node's string member `key`, when it has one.
bool string_member(const Json_value* node, std::string_view key, std::string& value) {
  // The value has its trailing blanks cut. On a missing member or one that is not a string, the
  // result is false and `value` keeps what it held before.
  const Json_value* m = json_find_child(node, key);
  if (m == nullptr || m->kind() != Json_kind::string) return false;
  value = std::string(without_trailing_blanks(m->string()));
  return true;
}

// A scalar positional argument cannot carry members: one that must be
// marked "drop_from_facname" takes the named form of its catalogue argument.
Json_value* as_named_argument(Json_context& json, Json_value* arg, std::string_view name) {
  // With catalogue name k, the scalar 5 becomes {"name": "k", "value": 5}. The wrapper takes over
  // the scalar's own node name.
  Json_tree named = json_new_object(arg->name());
  json_add_string(json, named.get(), "name", name);
  // The wrapper goes in while the scalar is still in the array, because the scalar marks the
  // position. Only then is the scalar detached, renamed and placed inside, so the array keeps its
  // length.
  Json_value* placed = json_insert_after(json, arg, std::move(named));
  if (placed == nullptr) return arg;
  Json_tree value = json_detach(json, arg);
  json_rename(json, value.get(), "value");
  json_add(json, placed, std::move(value));
  return placed;
}

// Runs the adjustment of a special function; true when the node was
// replaced or removed.
bool run_special(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* node,
                 const std::string& name, const Model_functions_walk& walk, const std::string& prefix,
                 const std::string& user_facing) {
  // The tests below are exclusive, and a name found in none of them leaves the node unchanged. The
  // order matters only within the distance branch, where the points are handled before the
  // distance-to-coordinate step and an error in the first stops the second.
  Json_value* arguments = json_find_child(node, "arguments");
  if (name == "at" || name == "sat") {
    l_adjust_at(errh, comm, json, walk.root, node, arguments, prefix, user_facing);
  } else if (among(renamed_functions, name)) {
    l_rename_function(json, node, user_facing, get_recoded_model_fun_name(name));
  } else if (name == "dsum") {
    l_adjust_dsum(errh, comm, json, walk.root, node, arguments, prefix);
    // True makes the walk look at the same position again, since another node may stand there now.
    // The branches for grp and offset return true for the same reason.
    return true;
  } else if (among(distance_functions, name)) {
    l_points_of_variate(errh, comm, json, walk.root, node, prefix);
    if (errh.terminate) return false;
    l_dist_2_coord(errh, json, node, arguments, user_facing);
  } else if (name == "mat") {
    l_points_of_variate(errh, comm, json, walk.root, node, prefix);
  } else if (name == "grp") {
    l_adjust_grp(errh, comm, json, node, arguments, prefix);
    return true;
  } else if (name == "offset") {
    l_adjust_offset(errh, comm, json, node, arguments, walk.options, prefix);
    return true;
  } else if (name == "vm") {
    l_adjust_vm(errh, comm, json, walk.root, node, arguments, prefix, user_facing);
  } else if (among(unavailable_functions, name)) {
    eht_add_code(errh, ehc_not_implemented,
                 prefix + "the model function " + name + " is not available for fitting in this version");
  }
  // The node still stands where it was, so the walk may go on to the next position.
  return false;
}

}  // namespace

// Only the exact text NA counts, apart from trailing blanks: "NA  " becomes the no-value text,
// while "na" stays. A null node and a node that is not a string are left alone.
void api_na_to_blank(Json_context& json, Json_value* node) {
  if (node != nullptr && node->kind() == Json_kind::string && without_trailing_blanks(node->string()) == "NA") {
    json_set_string(json, node, no_value_supplied);
  }
}

// An argument the user wrote as NA holds the same no-value text, so "supplied" false is what tells
// a filled gap from a value that was given as missing.
void l_add_blank_value_to_jptr(Json_context& json, Json_value* object) {
  json_add_string(json, object, "value", no_value_supplied);
  json_add_logical(json, object, "supplied", false);
}

// Walks a term list depth first. A function node goes to api_process_model_function, any other
// child is entered by recursion, which is how calls inside interactions are reached. An error ends
// the loop, but JSON-layer errors are still reported on the way out.
void api_process_model_functions(Error_handler& errh, const Communication& comm, Json_context& json,
                                 Json_value* list, const Model_functions_walk& walk) {
  Frame frame(errh, "API_PROCESS_MODEL_FUNCTIONS");
  std::int64_t i = 1;
  // The child count is read again on each turn because processing a function can replace or remove
  // nodes of this very list.
  while (list != nullptr && i <= list->child_count()) {
    Json_value* c = list->child(i);
    if (jptr_is_function(c)) {
      bool restart = false;
      api_process_model_function(errh, comm, json, c, walk, restart);
      if (errh.terminate) break;
      // With a restart at position 2, i stays 2 and the node that now stands there is processed
      // next. Advancing would skip it, or skip its successor when the node was removed.
      if (!restart) ++i;
    } else {
      // The setting is changed on a copy, so it holds for everything below an interaction but does
      // not leak to the siblings that follow it.
      Model_functions_walk inner = walk;
      inner.in_inter = walk.in_inter || jptr_is_interaction(c);
      api_process_model_functions(errh, comm, json, c, inner);
      if (errh.terminate) break;
      ++i;
    }
  }
  parse_any_json_errors(errh, json);
}

// Handles one call in a fixed order: check name and place, match and rebuild the arguments,
// process what is nested in them, then adjust the function itself. Each stage relies on the one
// before and is skipped once an error has set the terminate flag. `restart` tells the caller to
// look at the same position again.
void api_process_model_function(Error_handler& errh, const Communication& comm, Json_context& json,
                                Json_value* node, const Model_functions_walk& walk, bool& restart) {
  Frame frame(errh, "API_PROCESS_MODEL_FUNCTION");
  restart = false;
  // A call that carries extra members is held as {"function": {...}, "values": ...}, the shape the
  // init step in api_handle_function_arguments builds. The inner call is the one to process, and
  // its restart is handed up unchanged.
  if (Json_value* wrapped = json_find_child(node, "function")) {
    api_process_model_function(errh, comm, json, wrapped, walk, restart);
    parse_any_json_errors(errh, json);
    return;
  }
  // A marked node skips even the name and place checks, which lets a term with a name outside the
  // model language, such as giv, pass as written.
  if (node_is_true(json, node, "already_processed")) return;

  std::string name_for_messages;
  get_facname_from_jptr(errh, comm, json, node, name_for_messages, {.include_all = true});
  if (errh.terminate) return;
  const std::string prefix = "in the function call " + name_for_messages + ", ";

  std::string name;
  if (!string_member(node, "name", name)) {
    report_json_error(errh, {.key = "name", .code = rje_missing_key, .id = 1, .json = &json, .node = node});
    parse_any_json_errors(errh, json);
    return;
  }

  Model_fun_info info;
  get_model_function_info(errh, name, info);
  if (errh.terminate) return;
  mft_validate(info, errh, walk.part, walk.in_fun, walk.in_inter, prefix + name);
  if (errh.terminate) {
    // An older name of a structure that the model language spells
    // otherwise (xfa for fa, coru for cor): say what to write.
    const std::string current = get_recoded_model_fun_name(name, true);
    // The hints are given only when the catalogue lookup left the name empty. A known function
    // refused for its place keeps just the message from mft_validate.
    if (info.name.empty() && current != name)
      eht_add(errh, "the model language names this structure " + current + ": write " + current + "(...) in place of " +
                        name + "(...)",
              etype_continuation);
    // giv is the fit engine's form of a term on a known matrix, not a
    // function of the model language: say how to reach one.
    if (info.name.empty() && name == "giv")
      eht_add(errh,
              "a known relationship matrix held in a host dataset is written vm(variable, dataset); an entry of "
              "grm_file is reached by a JSON term with name giv, arguments [variable, entry number] and "
              "already_processed true",
              etype_continuation);
    return;
  }

  Json_value* arguments = nullptr;
  // The call may destroy the "arguments" array and put a new one in its place, so pointers into
  // the old array must not be kept across it.
  api_handle_function_arguments(errh, comm, json, name, node, info, prefix, arguments);
  if (errh.terminate) return;

  // Built only now, from the arguments in their final order and with the "drop_from_facname" marks
  // set. The name for messages above was taken from the call as it was written.
  std::string user_facing;
  get_facname_from_jptr(errh, comm, json, node, user_facing);
  if (errh.terminate) return;

  // Calls and formulas in the arguments. A nested call that replaced its
  // node is looked at again here; the restart stays at this level.
  std::int64_t k = 1;
  while (true) {
    // Looked up anew on each turn, because processing a nested call or formula may have changed
    // the tree under this node.
    arguments = json_find_child(node, "arguments");
    if (arguments == nullptr || k > arguments->child_count()) break;
    Json_value* v = nullptr;
    get_function_argument_from_jptr(errh, comm, json, arguments, k, {.value_node = &v});
    if (errh.terminate) return;
    if (jptr_is_function(v)) {
      Model_functions_walk nested = walk;
      nested.in_fun = true;
      bool nested_restart = false;
      api_process_model_function(errh, comm, json, v, nested, nested_restart);
      if (errh.terminate) return;
      // k stays when the nested call was replaced, so its successor is examined too. That restart
      // is not passed to the caller, whose own list has not changed.
      if (!nested_restart) ++k;
    } else if (jptr_is_formula(v)) {
      api_expand_model_parts(errh, comm, json, v, walk.options, walk.root, walk.part,
                             {.in_function = true, .in_interaction = false, .full = walk.expand});
      if (errh.terminate) return;
      ++k;
    } else {
      ++k;
    }
  }

  // Comes last so that the adjustment finds its nested calls already processed. Without the full
  // expansion the function keeps its written form and no restart is raised at this level.
  if (walk.expand) restart = run_special(errh, comm, json, node, name, walk, prefix, user_facing);
  parse_any_json_errors(errh, json);
}

// Matches the supplied arguments to the catalogue in `slot`: 0 is not supplied, -j is the
// positional argument at j, and j is the named one at j. With catalogue arguments x, k and init,
// the call f(a, init=b) gives slots -1, 0 and 2. The array is rebuilt as a, an unsupplied k, and
// init with value b, so that position equals catalogue number from then on.
void api_handle_function_arguments(Error_handler& errh, const Communication& comm, Json_context& json,
                                   std::string_view function_name, Json_value* node, const Model_fun_info& info,
                                   std::string_view prefix_view, Json_value*& arguments) {
  Frame frame(errh, "API_HANDLE_FUNCTION_ARGUMENTS");
  const std::string prefix(prefix_view);
  arguments = json_find_child(node, "arguments");
  if (arguments == nullptr) {
    report_json_error(errh, {.key = "arguments", .json = &json, .node = node});
    parse_any_json_errors(errh, json);
    return;
  }
  const std::int64_t n = info.nargs;
  const std::int64_t s = arguments->child_count();
  Array1<std::int64_t> slot;
  // Sized by the larger count because a surplus positional argument is written to its slot before
  // the test against n below.
  if (!slot.try_allocate(1, std::max(n, s), 0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = std::max(n, s)});
    return;
  }

  // Pass 1: the supplied arguments.
  std::int64_t highest_named = 0;
  std::int64_t p = 0;
  for (std::int64_t j = 1; j <= s; ++j) {
    Json_value* a = arguments->child(j);
    if (jptr_is_named_arg(a)) {
      std::string arg_name;
      if (!string_member(a, "name", arg_name)) {
        report_json_error(errh, {.key = "name", .json = &json, .node = a});
        parse_any_json_errors(errh, json);
        return;
      }
      // A function without catalogue arguments accepts no name at all, so the lookup is skipped
      // and the name is reported as invalid.
      const std::int64_t l = n == 0 ? 0 : mft_get_arg_id(info, arg_name);
      if (l == 0) {
        eht_add_code(errh, ehc_invalid_syntax, prefix + arg_name + " is not a valid argument name");
      } else if (slot(l) < 0) {
        eht_add_code(errh, ehc_invalid_syntax, prefix + arg_name + " was supplied as both a positional and named argument");
      } else if (slot(l) > 0) {
        eht_add_code(errh, ehc_invalid_syntax, prefix + "a duplicate value for " + arg_name + " was supplied");
      } else {
        // A slot is filled only once. Since positional arguments come first, a named one that gets
        // here always has a catalogue number above p.
        slot(l) = j;
        highest_named = std::max(highest_named, l);
        mat_validate(info.args(l), errh, comm, json, a, prefix);
      }
    } else {
      if (highest_named > 0) {
        eht_add_code(errh, ehc_invalid_syntax, prefix + "all positional arguments must preceed all named arguments");
        parse_any_json_errors(errh, json);
        return;
      }
      ++p;
      slot(p) = -j;
      // Done before the validation, so that mat_validate sees the no-value text and not a variable
      // called NA.
      api_na_to_blank(json, a);
      if (p > n) {
        eht_add_code(errh, ehc_invalid_syntax,
                     prefix + to_string_integer_i8b(p) + " arguments were supplied, but at most " +
                         to_string_integer_i8b(n) + " where expected");
        // Leaves only the loop: for 3 arguments to a function of 2, the message is given at the
        // third and pass 2 still runs.
        break;
      }
      mat_validate(info.args(p), errh, comm, json, a, prefix);
    }
  }

  // Pass 2: required arguments not supplied (a pair given as one fac call counts).
  for (std::int64_t l = 1; l <= n; ++l) {
    const Model_arg_info& arg = info.args(l);
    if (slot(l) != 0 || !arg.required || arg.has_default) continue;
    bool pair_given = false;
    if (arg.paired_id != 0 && slot(arg.paired_id) != 0) {
      // The sign only tells how the partner was given, and its absolute value is the position in
      // the array as supplied. So f(fac(x, y)) satisfies a required second coordinate, whether the
      // fac call was positional or the value of a named argument.
      const std::int64_t j = std::abs(slot(arg.paired_id));
      const Json_value* given = arguments->child(j);
      if (jptr_is_named_arg(given)) given = json_find_child(given, "value");
      pair_given = jptr_is_function(given, "fac");
    }
    if (!pair_given) eht_add_code(errh, ehc_invalid_syntax, prefix + "argument " + arg.name + " is required");
  }
  // Mistakes found in both passes are collected up to here, and the tree is not rebuilt from a
  // faulty call.
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }

  // Rebuild in catalogue order when anything was named.
  if (highest_named > p) {
    Json_tree rebuilt = json_new_array("arguments");
    // Catalogue arguments after the highest named one get no entry. Readers must therefore expect
    // an array shorter than the catalogue list.
    for (std::int64_t l = 1; l <= highest_named; ++l) {
      if (slot(l) < 0) {
        // A clone, because the old array must keep its positions until the loop is done. A named
        // value is moved out of its object below, which leaves the emptied object in place and
        // shifts nothing either.
        json_add(json, rebuilt.get(), json_clone(arguments->child(-slot(l))));
        continue;
      }
      Json_value* entry = json_add_object(json, rebuilt.get(), json_temp_name);
      json_add_string(json, entry, "name", info.args(l).name);
      if (slot(l) > 0) {
        Json_value* named = arguments->child(slot(l));
        Json_value* value = json_find_child(named, "value");
        if (value == nullptr) {
          report_json_error(errh, {.key = "value", .json = &json, .node = named});
          parse_any_json_errors(errh, json);
          return;
        }
        api_na_to_blank(json, value);
        move_json_node(errh, json, value, entry, "value");
        // Gaps of uni receive the catalogue default as an ordinary value. For any other function a
        // gap is marked as unsupplied, even when the catalogue has a default.
        if (errh.terminate) return;
      } else if (without_trailing_blanks(function_name) == "uni" && info.args(l).has_default) {
        const Model_arg_info& arg = info.args(l);
        switch (arg.type) {
          case mat_type_integer: json_add_integer(json, entry, "value", arg.ival(1)); break;
          case mat_type_real: json_add_real(json, entry, "value", arg.rval(1)); break;
          case mat_type_string: json_add_string(json, entry, "value", arg.sval.at(1)); break;
          case mat_type_logical: json_add_logical(json, entry, "value", arg.lval(1) != 0); break;
          default:
            report_json_error(errh, {.message = "unknown type for argument " + arg.name + " in function " +
                                                std::string(without_trailing_blanks(function_name)),
                                     .etype = etype_internal, .json = &json, .node = node});
            parse_any_json_errors(errh, json);
            return;
        }
      } else {
        l_add_blank_value_to_jptr(json, entry);
      }
    }
    Json_value* old = arguments;
    // The old array goes first, so that the node does not hold two members named "arguments".
    // `arguments` is then pointed at the new array for pass 3 and the caller.
    json_destroy(json, old);
    arguments = json_add(json, node, std::move(rebuilt));
    if (arguments == nullptr) {
      parse_any_json_errors(errh, json);
      return;
    }
  }

  // Pass 3: drop marks, pairs and initial values. Nodes leave the array only
  // with a placeholder left behind, so positions stay valid.
  const std::int64_t count = arguments->child_count();
  // Every rearrangement below puts one node in for each node it takes out, which is why the count
  // taken beforehand and the index k hold to the end.
  for (std::int64_t k = 1; k <= count; ++k) {
    Json_value* a = arguments->child(k);
    if (a == nullptr || delete_this_node(json, a)) continue;
    std::int64_t l = 0;
    std::string arg_name;
    // Function nodes must be tested first, because their "name" is that of the function: for
    // fac(x) the lookup would search for an argument called fac. They and unnamed values are
    // identified by position.
    if (jptr_is_function(a) || json_find_child(a, "name") == nullptr) {
      l = k <= n ? k : 0;
    } else if (string_member(a, "name", arg_name)) {
      l = mft_get_arg_id(info, arg_name);
    }
    if (l == 0) continue;
    const Model_arg_info& arg = info.args(l);

    if (arg.drop_from_facname) {
      if (!a->is_container()) a = as_named_argument(json, a, arg.name);
      json_add_logical(json, a, "drop_from_facname", true);
    }

    // The slots still tell what the user supplied, so a partner that is only a filled gap makes no
    // pair. Its catalogue number serves as its position, which the rebuild above ensures.
    if (arg.paired_id != 0 && slot(arg.paired_id) != 0) {
      Json_value* partner = arguments->child(arg.paired_id);
      if (partner == nullptr || partner == a) continue;
      Json_tree pair = json_new_object(json_temp_name);
      json_add_string(json, pair.get(), "name", "fac");
      json_add_array(json, pair.get(), "arguments");
      // f(x, y) becomes f(fac(x, y)): the pair is inserted next to the first coordinate, and both
      // coordinates then move into it in this order. The placeholder left for the partner is
      // passed over when k reaches it.
      Json_value* pair_node = json_insert_after(json, a, std::move(pair));
      add_tmp_node_after(json, partner);
      Json_value* pair_arguments = json_find_child(pair_node, "arguments");
      // The initial values and constraints written on a coordinate belong
      // to the function's structure: they move onto the pair, which is the
      // function's first argument now.
      for (Json_value* member : {a, partner}) {
        if (member == nullptr || member->kind() != Json_kind::object) continue;
        for (std::string_view key : initial_value_members) {
          Json_value* v = json_find_child(member, key);
          // The first coordinate is searched first, so when both carry the same member the pair
          // takes that of the first and the other stays on its coordinate.
          if (v == nullptr || json_find_child(pair_node, key) != nullptr) continue;
          move_json_node(errh, json, v, pair_node, std::string(key));
          if (errh.terminate) return;
        }
      }
      move_json_node(errh, json, a, pair_arguments);
      if (errh.terminate) return;
      move_json_node(errh, json, partner, pair_arguments);
      if (errh.terminate) return;
    } else if (arg.name == "init") {
      const bool named = jptr_is_named_arg(a);
      Json_value* value = named ? json_find_child(a, "value") : a;
      if (value == nullptr) {
        report_json_error(errh, {.key = "value", .json = &json, .node = a});
        parse_any_json_errors(errh, json);
        return;
      }
      // A blank init changes nothing, and the first argument then gets no holder.
      if (!node_is_blank(json, value)) {
        Json_value* first = arguments->child(1);
        // The first argument is wrapped together with its initial values: x with init v becomes
        // {"term_name": x, "values": v}. A call goes under "function" instead, which
        // api_process_model_function unwraps.
        Json_value* holder = json_insert_after(json, first, json_new_object(json_temp_name));
        move_json_node(errh, json, first, holder, jptr_is_function(first) ? "function" : "term_name");
        if (errh.terminate) return;
        // Only the value of a named init moves, so its object stays behind and is flagged. A bare
        // init is itself the node that moves, and needs a placeholder set beside it beforehand.
        if (named) {
          flag_node_to_delete(json, a);
        } else {
          add_tmp_node_after(json, a);
        }
        move_json_node(errh, json, value, holder, "values");
        if (errh.terminate) return;
      }
    }
  }
  // Flagged nodes and placeholders are removed only after the loop, since an earlier removal would
  // shift the positions it relies on.
  clean_up_nodes(json, arguments);
  parse_any_json_errors(errh, json);
}

// Turns each named argument into a direct member of the family object: {"name": "a", "value": 1}
// in "arguments" becomes "a": 1 on the family. There is no catalogue matching here, so the names
// are taken as they are.
void api_handle_family_arguments(Error_handler& errh, Json_context& json, Json_value* family) {
  Frame frame(errh, "API_HANDLE_FAMILY_ARGUMENTS");
  Json_value* arguments = json_find_child(family, "arguments");
  if (arguments == nullptr) {
    report_json_error(errh, {.key = "arguments", .json = &json, .node = family});
    parse_any_json_errors(errh, json);
    return;
  }
  bool stopped = false;
  // Indexing stays valid because only the value leaves each entry, while the entry itself remains
  // in the array.
  for (std::int64_t i = 1; i <= arguments->child_count(); ++i) {
    Json_value* a = arguments->child(i);
    if (!jptr_is_named_arg(a)) {
      report_json_error(errh, {.message = "was expecting only named arguments in a family description",
                               .etype = etype_internal, .json = &json, .node = a});
      stopped = true;
      break;
    }
    std::string name;
    if (!string_member(a, "name", name)) {
      report_json_error(errh, {.key = "name", .code = rje_missing_key, .json = &json, .node = a});
      stopped = true;
      break;
    }
    Json_value* value = json_find_child(a, "value");
    api_na_to_blank(json, value);
    move_json_node(errh, json, value, family, name);
    if (errh.terminate) {
      stopped = true;
      break;
    }
  }
  // The array is dropped only when all its entries were moved. After an error it stays, with the
  // earlier entries already emptied into the family.
  if (!stopped) json_destroy(json, arguments);
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
