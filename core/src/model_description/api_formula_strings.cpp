// Formula and function strings into JSON term nodes, and the removal of
// repeated terms (see api_model_description.hpp).
//
// Terms are split at the add-term symbol, never inside double quotes or
// function brackets; a term at the interaction symbol, never inside double
// quotes or brackets, and never when the term is a number (so "0.3" stays a
// number in the standalone flavour, where "." is the interaction symbol).
// Function calls nested inside argument values are read recursively, at
// most json_max_depth levels deep.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "api_model_description.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/add_to_json_as_simplest.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/jptr_predicates.hpp"
#include "model_description/standardise_formula_string.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::string_view temp_name = "TEMP_NAME";

// Only the first character of a configured symbol takes part in splitting; an empty symbol yields
// an empty string rather than an error.
std::string first1(const std::string& s) { return s.substr(0, 1); }

// Quotes and function braces kept whole.
std::string open_quote_call(const Communication& comm) {
  // The characters pair up by position with those of close_quote_call, quote with quote and brace
  // with brace. An addition to one string needs its partner at the same place in the other, as the
  // callers do when they append the vector brackets.
  std::string s(1, '"');
  s += first1(comm.fun_open_brace);
  return s;
}
std::string close_quote_call(const Communication& comm) {
  std::string s(1, '"');
  s += first1(comm.fun_close_brace);
  return s;
}

bool is_function_call(const Communication& comm, std::string_view text) {
  // Empty brace settings fall back to round brackets. function_string_to_jptr repeats the opening
  // fallback when it looks for the brace, and the two must agree or a text accepted here would be
  // cut at the wrong place.
  const char open = comm.fun_open_brace.empty() ? '(' : comm.fun_open_brace.front();
  const char close = comm.fun_close_brace.empty() ? ')' : comm.fun_close_brace.front();
  return start_of_fun_args(without_surrounding_blanks(text), open, close) > 0;
}

// Declared ahead because the two routines are mutually recursive: a term may be a function call,
// and a function's arguments are read as terms again. The depth passed along is what ends the
// recursion.
void function_string_to_jptr(Error_handler& errh, const Communication& comm, std::string_view text,
                             Json_context& json, Json_tree& out, std::string_view part_name,
                             std::optional<std::string> node_name, std::int64_t depth);

void add_term(Error_handler& errh, const Communication& comm, std::string_view term, Json_context& json,
              Json_value* target, std::string_view part_name, std::optional<std::string> node_name,
              std::int64_t depth) {
  Frame frame(errh, "API_ADD_TERM_TO_JSON");
  const std::string t(without_surrounding_blanks(term));
  // A call gets a node of its own, while anything else is stored as its simplest JSON value under
  // node_name or, by default, "term_name".
  if (is_function_call(comm, t)) {
    Json_tree node;
    function_string_to_jptr(errh, comm, t, json, node, part_name, node_name, depth + 1);
    // The function is built in a separate tree that stays empty when reading it fails, so a faulty
    // call leaves nothing half-built in the target.
    if (node) json_add(json, target, std::move(node));
    return;
  }
  add_to_json_as_simplest(comm, json, target, t, {.name = node_name.value_or("term_name")});
  // Only texts that stand for a variable are checked as names; numbers, quoted texts and lists are
  // exempt. The value has already been added by then, so a failed check does not take it out of
  // the tree.
  if (!is_numeric(t) && !is_quoted(t) && !str_is_vector(comm, t)) check_variable_name_validity(comm, t, &errh, false);
}

void add_interaction_or_term(Error_handler& errh, const Communication& comm, std::string_view term,
                             Json_context& json, Json_value* target, std::string_view part_name,
                             std::optional<std::string> node_name, std::int64_t depth) {
  Frame frame(errh, "API_ADD_INTERACTION_OR_TERM_TO_JSON");
  std::string t(without_surrounding_blanks(term));
  const bool numeric = is_numeric(t);
  // A leading minus marks a dropped term unless the whole text is a number: "-A.B" is the dropped
  // term A.B, whereas "-1" stays a negative number. The sign is removed before splitting so that
  // it does not become part of the first factor's name.
  const bool dropped = !t.empty() && t.front() == '-' && !numeric;
  if (dropped) t = std::string(without_surrounding_blanks(std::string_view(t).substr(1)));
  String_array pieces;
  if (numeric) {
    sat_set(pieces, errh, t);
  } else {
    pieces = parse_string(t, {.separators = first1(comm.interaction_symbol),
                              .open = open_quote_call(comm) + first1(comm.vec_open_brace),
                              .close = close_quote_call(comm) + first1(comm.vec_close_brace)});
  }
  if (errh.terminate) return;
  const std::string object_name = node_name.value_or(std::string(temp_name));
  if (sat_size(pieces) <= 1) {
    // A plain single term goes straight into the target with no wrapping object.
    if (!dropped) {
      add_term(errh, comm, t, json, target, part_name, node_name, depth);
      return;
    }
    // A dropped single term needs an object to carry the flag: "-A" becomes an object with
    // term_name "A" and drop true. The caller's node_name names that object, so the term inside
    // gets the default name.
    Json_value* object = json_add_object(json, target, object_name);
    if (object == nullptr) return;
    add_term(errh, comm, t, json, object, part_name, std::nullopt, depth);
    json_add_logical(json, object, "drop", true);
    return;
  }
  // With "." as the interaction symbol, "A.B" becomes an object whose "interaction" array holds A
  // and B; "-A.B" gets the same object plus drop true. Each factor goes through add_term, so it
  // may itself be a function call.
  Json_value* object = json_add_object(json, target, object_name);
  if (object == nullptr) return;
  Json_value* interaction = json_add_array(json, object, "interaction");
  for (std::int64_t k = 1; k <= sat_size(pieces) && !errh.terminate; ++k)
    add_term(errh, comm, pieces.at(k), json, interaction, part_name, std::nullopt, depth);
  if (dropped) json_add_logical(json, object, "drop", true);
}

void formula_string_to_jptr(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* parent,
                            std::string_view formula, std::string_view part_name,
                            const Api_formula_string_to_jptr_args& args, std::int64_t depth) {
  Frame frame(errh, "API_FORMULA_STRING_TO_JPTR");
  // Cleared before anything can fail, so a caller sees nullptr after each early return instead of
  // a stale pointer.
  if (args.out_node != nullptr) *args.out_node = nullptr;
  if (parent == nullptr) {
    eht_add(errh, "expected JPTR to be associated", etype_internal);
    return;
  }
  std::string canonical;
  standardise_formula_string(errh, comm, formula, canonical);
  if (errh.terminate) return;
  const String_array terms = parse_string(canonical, {.separators = first1(comm.add_term_symbol),
                                                      .open = open_quote_call(comm),
                                                      .close = close_quote_call(comm)});
  // A formula without terms leaves the parent as it was, since no part object or array has been
  // created yet.
  if (sat_size(terms) == 0) return;

  // Where the terms go.
  const bool model_part = api_is_model_part(part_name);
  // For "fixed" the terms sit in an array called "terms", normally inside an object "fixed"; a
  // part that is not a model part uses its own name for the array.
  const std::string array_name = model_part ? std::string("terms") : std::string(part_name);
  Json_value* target = nullptr;
  Json_value* out = nullptr;
  // Linked terms get a new array on each call, whatever part_object says.
  if (part_name == "linked") {
    target = out = json_add_array(json, parent, "linked");
  } else if ((model_part && args.part_object.value_or(true)) || (!model_part && args.part_object.value_or(false))) {
    // An existing part and its array are reused, so a second formula for the same part adds to the
    // first.
    Json_value* part = json_find_child(parent, part_name);
    if (part == nullptr) part = json_add_object(json, parent, part_name);
    target = json_find_child(part, array_name);
    if (target == nullptr) target = json_add_array(json, part, array_name);
    // The caller gets the part object here, not the array inside it; in the other branches it gets
    // the array that receives the terms.
    out = part;
  } else if (parent->kind() == Json_kind::array) {
    // An array parent takes the terms directly, as it does for the array that
    // api_expand_formula_string builds.
    target = out = parent;
  } else {
    target = json_find_child(parent, array_name);
    if (target == nullptr) target = json_add_array(json, parent, array_name);
    out = target;
  }
  if (args.out_node != nullptr) *args.out_node = out;
  // The array could not be made, so whatever error the JSON layer holds is turned into messages
  // before leaving.
  if (target == nullptr) {
    parse_any_json_errors(errh, json);
    return;
  }

  for (std::int64_t k = 1; k <= sat_size(terms) && !errh.terminate; ++k) {
    std::string t(without_surrounding_blanks(terms.at(k)));
    if (is_numeric(t)) {
      // In the fixed part "1" stands for the term named by variable_name_mu and "-1" for dropping
      // it. The minus is put back in front of the name so that add_interaction_or_term sets the
      // drop flag.
      if (part_name == "fixed" && (t == "1" || t == "-1")) {
        t = (t == "1" ? std::string() : std::string("-")) + comm.variable_name_mu;
      } else {
        // Other bare numbers, such as "2" in the fixed part or "1" in the random part, are
        // reported with the whole formula and end the walk. Terms read before them are already in
        // the tree.
        report_interface_error(errh, {.message = "unexpected numeric value in model definition",
                                      .item = t,
                                      .trailing = std::string(formula)});
        break;
      }
    }
    add_interaction_or_term(errh, comm, t, json, target, part_name, std::nullopt, depth);
  }
  parse_any_json_errors(errh, json);
}

void function_string_to_jptr(Error_handler& errh, const Communication& comm, std::string_view text,
                             Json_context& json, Json_tree& out, std::string_view part_name,
                             std::optional<std::string> node_name, std::int64_t depth) {
  Frame frame(errh, "API_FUNCTION_STRING_TO_JPTR");
  // Emptied first, so that out holds a function only if the whole text was read; callers test it
  // before attaching it.
  out.reset();
  const std::string t(without_surrounding_blanks(text));
  if (t.empty()) return;
  if (!is_function_call(comm, t)) {
    report_interface_error(
        errh, {.message = t + " is not a function, there are no opening and / or closing parenthesis"});
    return;
  }
  // Checked before anything is built. Calls nested in argument values or in terms arrive here with
  // depth raised by one, so runaway nesting ends in a message rather than in exhausted stack
  // space.
  if (depth > json_max_depth) {
    report_interface_error(errh, {.message = "function calls are nested more than " +
                                             std::to_string(json_max_depth) + " levels deep",
                                  .item = t});
    return;
  }
  const std::size_t open = t.find(comm.fun_open_brace.empty() ? '(' : comm.fun_open_brace.front());
  const std::string name = t.substr(0, open);
  // Takes what lies between the first opening brace and the last character: for "f(a,b)" open is 1
  // and the size 6, so 3 characters, "a,b", are kept.
  std::string argument_text = t.substr(open + 1, t.size() - open - 2);
  const bool is_dsum = name == "dsum";
  if (is_dsum) {
    // Only the first bar is replaced. Where "," separates arguments, "dsum(A|B)" is then read as
    // two arguments, A and B.
    const auto bar = argument_text.find('|');
    if (bar != std::string::npos) argument_text[bar] = ',';
  }
  String_array arguments;
  // Blank argument text is not split, so "f()" yields a function with an empty "arguments" array.
  if (!without_surrounding_blanks(argument_text).empty()) {
    arguments = parse_string(argument_text, {.separators = first1(comm.fun_arg_sep),
                                             .open = open_quote_call(comm) + first1(comm.vec_open_brace),
                                             .close = close_quote_call(comm) + first1(comm.vec_close_brace)});
  }
  // Built as a tree of its own and handed over only at the end; on an early return it is destroyed
  // along with all that was added to it.
  Json_tree node = json_new_object(node_name.value_or("function"));
  if (name == comm.link_fun_name) {
    // The link function's arguments are themselves terms. They are joined again with the add-term
    // symbol, so with "+" the arguments A and B become "A+B", and are read as one formula into a
    // "linked" array. Such a node gets neither "name" nor "arguments".
    std::string joined;
    for (std::int64_t k = 1; k <= sat_size(arguments); ++k) {
      if (k > 1) joined += comm.add_term_symbol;
      joined += arguments.at(k);
    }
    formula_string_to_jptr(errh, comm, json, node.get(), joined, "linked", {}, depth);
  } else {
    json_add_string(json, node.get(), "name", name);
    Json_value* list = json_add_array(json, node.get(), "arguments");
    for (std::int64_t k = 1; k <= sat_size(arguments) && !errh.terminate; ++k) {
      // The first dsum argument is a formula of its own. For a model part such as "residual" the
      // list receives an object of that name holding "terms"; for other parts the terms go
      // straight into the list.
      if (is_dsum && k == 1) {
        formula_string_to_jptr(errh, comm, json, list, arguments.at(k), part_name, {}, depth);
        continue;
      }
      std::string arg_name;
      std::string value = arguments.at(k);
      api_split_out_arg_name(comm, arg_name, value);
      // An unnamed value goes directly into the list. A named one gets an object of its own, so
      // "n=3" becomes an object with name "n" and value 3.
      Json_value* where = list;
      if (!arg_name.empty()) {
        where = json_add_object(json, list, temp_name);
        json_add_string(json, where, "name", arg_name);
      }
      if (is_function_call(comm, value)) {
        Json_tree nested;
        // A call as an argument value is read into its own tree under the name "value" and
        // attached only if it was read completely.
        function_string_to_jptr(errh, comm, value, json, nested, part_name, "value", depth + 1);
        if (nested) json_add(json, where, std::move(nested));
        continue;
      }
      const String_array pieces =
          parse_string(value, {.separators = " ", .open = open_quote_call(comm), .close = close_quote_call(comm)});
      // A value that yields no piece is reported together with the full argument text, and the
      // walk goes on unless that report asked to terminate.
      if (sat_size(pieces) == 0) {
        report_interface_error(errh, {.message = "invalid argument to " + name,
                                      .item = value,
                                      .trailing = arguments.at(k)});
        continue;
      }
      add_interaction_or_term(errh, comm, pieces.at(1), json, where, part_name, "value", depth);
    }
  }
  // Returning here leaves out empty, so the caller attaches nothing from a function whose
  // arguments ended in a terminating error.
  if (errh.terminate) return;
  out = std::move(node);
}

}  // namespace

bool api_is_model_part(std::string_view name) {
  // These names decide two things: where formula_string_to_jptr puts the terms, and how
  // api_drop_duplicate_terms words its warning. A new model part has to be added here to get both.
  return name == "fixed" || name == "random" || name == "residual" || name == "response" || name == "sparse";
}

void api_expand_formula_string(Error_handler& errh, const Communication& comm, Json_context& json, Json_value*& node,
                               std::string_view name, const Api_expand_formula_string_args& args) {
  Frame frame(errh, "API_EXPAND_FORMULA_STRING");
  if (args.replaced != nullptr) *args.replaced = false;
  // Only a string can hold an unexpanded formula. A node already in expanded form is left alone,
  // so calling this twice on the same node is harmless.
  if (node == nullptr || node->kind() != Json_kind::string) return;
  const std::string text = node->string();
  Json_tree fresh = args.object.value_or(true) ? json_new_object(name) : json_new_array(name);
  // The fresh node already bears the part's name, hence part_object false. A member "fixed"
  // holding "A+B" becomes an object "fixed" with "terms" A and B, or, with object false, an array
  // "fixed" holding them directly.
  formula_string_to_jptr(errh, comm, json, fresh.get(), text, name, {.part_object = false}, 0);
  // After a terminating error the original string stays in place and the fresh tree is discarded.
  if (!errh.terminate) {
    // The old node does not survive the replacement, so the caller's pointer is redirected to the
    // new one.
    node = json_replace(json, node, std::move(fresh));
    if (args.replaced != nullptr) *args.replaced = node != nullptr;
  }
  parse_any_json_errors(errh, json);
}

void api_formula_string_to_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                Json_value* parent, std::string_view formula, std::string_view part_name,
                                const Api_formula_string_to_jptr_args& args) {
  formula_string_to_jptr(errh, comm, json, parent, formula, part_name, args, 0);
}

void api_add_interaction_or_term_to_json(Error_handler& errh, const Communication& comm, const String_array& terms,
                                         std::int64_t index, Json_context& json, Json_value* target,
                                         std::string_view part_name, std::optional<std::string> node_name) {
  // The index counts from 1; one outside the list is passed over without a message.
  if (index < 1 || index > sat_size(terms)) return;
  add_interaction_or_term(errh, comm, terms.at(index), json, target, part_name, std::move(node_name), 0);
}

void api_add_term_to_json(Error_handler& errh, const Communication& comm, std::string_view term, Json_context& json,
                          Json_value* target, std::string_view part_name, std::optional<std::string> node_name) {
  // Unlike the function and formula entries, this one leaves pending JSON errors to the caller
  // instead of reporting them before it returns.
  add_term(errh, comm, term, json, target, part_name, std::move(node_name), 0);
}

void api_function_string_to_jptr(Error_handler& errh, const Communication& comm, std::string_view text,
                                 Json_context& json, Json_tree& out, std::string_view part_name,
                                 std::optional<std::string> node_name) {
  function_string_to_jptr(errh, comm, text, json, out, part_name, std::move(node_name), 0);
  parse_any_json_errors(errh, json);
}

void api_split_out_arg_name(const Communication& comm, std::string& arg_name, std::string& arg_text) {
  arg_name.clear();
  // Splits at the first equals sign only, so later ones stay part of the value.
  const auto eq = arg_text.find('=');
  if (eq == std::string::npos) return;
  const std::string before(without_surrounding_blanks(std::string_view(arg_text).substr(0, eq)));
  // When the text in front is not a valid variable name, the sign belongs to the value itself, and
  // both strings are left for the caller to read as an unnamed argument. A sign at the very start
  // is removed and gives an empty name: "=x" becomes "x".
  if (eq > 0 && !is_valid_variable_name(comm, before)) return;
  arg_name = before;
  arg_text = std::string(without_surrounding_blanks(std::string_view(arg_text).substr(eq + 1)));
}

void api_drop_duplicate_terms(Error_handler& errh, const Communication& comm, Json_context& json, Json_value* node,
                              std::string_view part_name, std::optional<bool> pairing_flag) {
  Frame frame(errh, "API_DROP_DUPLICATE_TERMS");
  Json_value* list = json_find_child(node, "terms");
  // Accepts either a part object with a "terms" array or the array itself.
  if (list == nullptr && node != nullptr && node->kind() == Json_kind::array) list = node;
  if (list == nullptr) return;
  const bool pairing = pairing_flag.value_or(false);
  const std::int64_t n = list->child_count();

  // Marks: 0 keep; -1 a dropped term kept for now; 1 remove silently; 2 remove
  // and report. Only terms of equal names affect each other, so each group
  // of equal names is settled on its own, in one pass over its members.
  std::vector<std::string> names(static_cast<std::size_t>(n));
  std::vector<int> marks(static_cast<std::size_t>(n), 0);
  const std::string mu(without_trailing_blanks(comm.variable_name_mu));
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  for (std::int64_t i = 1; i <= n; ++i) {
    const Json_value* term = list->child(i);
    std::string name;
    get_facname_from_jptr(errh, comm, json, term, name);
    if (errh.terminate) return;
    bool drop = false;
    // Only an object can carry the "drop" member; plain names and numbers count as kept terms.
    if (term->kind() == Json_kind::object) {
      get_value_from_jptr_logical_by_key(errh, json, term, "drop", drop, {.default_value = false});
      if (errh.terminate) return;
    }
    const auto k = static_cast<std::size_t>(i - 1);
    names[k] = std::string(without_trailing_blanks(name));
    // A dropped term named by variable_name_mu is marked for silent removal at once, but it still
    // joins its group and so counts as a dropped copy there.
    marks[k] = drop ? (names[k] == mu ? 1 : -1) : 0;
    // Positions are added in list order, so members[0] is the earliest term of that name. The
    // map's own order does not matter because no group touches another's marks.
    groups[names[k]].push_back(k);
  }
  for (auto& [name, members] : groups) {
    if (members.size() < 2) continue;
    if (pairing) {
      // A repeat of a kept term is reported; any dropped copy in the group
      // cancels every member of it.
      bool any_dropped = false;
      // A, A, -A all get mark 1 and vanish silently, while A, A, A keep the first and get mark 2
      // on the other two.
      for (std::size_t k : members) any_dropped = any_dropped || marks[k] != 0;
      for (std::size_t j = 0; j < members.size(); ++j)
        marks[members[j]] = any_dropped ? 1 : (j == 0 ? 0 : 2);
    } else {
      // The first member decides: a later plain copy is removed (silently
      // when the first is dropped, else reported); a later dropped copy
      // removes a plain first member and stays itself.
      int first = marks[members[0]];
      // For A, -A, A the second sets first to 1 and keeps its -1, and the third then gets 1, so
      // only -A remains and nothing is reported. For A, A the second gets 2 and is reported. Two
      // dropped copies leave each other alone.
      for (std::size_t j = 1; j < members.size(); ++j) {
        int& m = marks[members[j]];
        if (m == 0)
          m = first != 0 ? 1 : 2;
        else if (first == 0)
          first = 1;
      }
      // Written back only after the walk, since a later dropped copy may have changed the first
      // member's fate.
      marks[members[0]] = first;
    }
  }
  // Terms that stand alone in their group skipped the loop above, so a dropped one still has -1
  // here. When pairing, it is removed too, without a report.
  if (pairing)
    for (int& m : marks)
      if (m == -1) m = 1;

  std::string dropped_list;
  // Goes from the end to the start so that removing a child does not shift the positions still to
  // be visited, which must match the marks. The reported names therefore come out last first.
  for (std::int64_t i = n; i >= 1; --i) {
    const int m = marks[static_cast<std::size_t>(i - 1)];
    if (m != 1 && m != 2) continue;
    Json_value* term = list->child(i);
    json_destroy(json, term);
    if (m == 2) dropped_list += ", " + names[static_cast<std::size_t>(i - 1)];
  }
  // An emptied list counts as an internal error and takes the place of the duplicate warning.
  if (list->child_count() == 0) {
    eht_add(errh, "should not have been able to remove all the terms", etype_internal);
  } else if (!dropped_list.empty()) {
    const std::string place = api_is_model_part(part_name) ? std::string(part_name) + " part of the model"
                                                           : "predict " + std::string(part_name) + " statement";
    eht_add(errh, "duplicate terms were dropped from the " + place, etype_warning);
    // Each name was added with ", " in front, so the first two characters are cut off.
    eht_add(errh, "terms dropped: " + dropped_list.substr(2), etype_continuation);
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
