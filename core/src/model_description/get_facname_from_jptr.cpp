// User-facing factor names and function arguments (see get_facname_from_jptr.hpp).
//
// The recursion follows the tree, whose depth the JSON layer and the formula
// readers bound.
#include "get_facname_from_jptr.hpp"

#include "json/report_json_error_ib.hpp"
#include "model_description/jptr_predicates.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// The node's "user_facing_factor_name" text, when it has one.
const Json_value* user_facing(const Json_value* node) {
  // A member that is not a string counts as absent, so the caller goes on to build the name from
  // the node's form.
  const Json_value* u = json_find_child(node, "user_facing_factor_name");
  return u != nullptr && u->kind() == Json_kind::string ? u : nullptr;
}

// Only a logical true counts; a missing member or one of another kind reads as false.
bool member_true(const Json_value* node, std::string_view key) {
  const Json_value* m = json_find_child(node, key);
  return m != nullptr && m->kind() == Json_kind::logical && m->logical();
}

// The name, or nullopt when none could be made.
std::optional<std::string> facname(Error_handler& errh, const Communication& comm, Json_context& json,
                                   const Json_value* node, bool include_all, std::int64_t& kind,
                                   const Json_value*& from) {
  // Names a nested node through the same recursion. It has its own kind and source node, so only
  // the outermost call sets the values the caller sees, and include_all falls back to false below
  // the top level. A child without a name puts "<ERROR>" into the parent's text instead of failing
  // the whole name.
  auto name_of = [&](const Json_value* n) {
    std::int64_t k = 0;
    const Json_value* f = nullptr;
    return facname(errh, comm, json, n, false, k, f).value_or("<ERROR>");
  };
  const std::string open = comm.fun_open_brace, close = comm.fun_close_brace, sep = comm.fun_arg_sep;
  // The first form that matches wins, so the order of these tests decides how a node is read; a
  // formula is what is left when none of them held.
  if (jptr_is_linked(node)) {
    kind = facname_kind_linked;
    from = node;
    if (const Json_value* u = user_facing(node)) return u->string();
    std::string name = comm.link_fun_name + open;
    const Json_value* list = json_find_child(node, "linked");
    for (std::int64_t k = 1; list != nullptr && k <= list->child_count(); ++k) {
      if (k > 1) name += sep;
      name += name_of(list->child(k));
    }
    return name + close;
  }
  if (jptr_is_function(node)) {
    kind = facname_kind_function;
    const Json_value* f = json_find_child(node, "function");
    // The call may sit under "function" or be the node itself. From here on the user-facing text,
    // the name and the arguments are read from f, not from node.
    if (f == nullptr) f = node;
    from = f;
    std::string name;
    const Json_value* arguments = json_find_child(f, "arguments");
    if (const Json_value* u = user_facing(f)) {
      name = u->string();
      // For dsum the user-facing text is replaced by a label made from the first two arguments.
      // Reading them re-enters get_facname_from_jptr, so this is recursion as well. If either is
      // blank, the name is emptied and the general form below is built.
      if (without_trailing_blanks(name) == "dsum") {
        std::string a1, a2;
        get_function_argument_from_jptr(errh, comm, json, arguments, 1, {.text_value = &a1});
        get_function_argument_from_jptr(errh, comm, json, arguments, 2, {.text_value = &a2});
        name = is_all_blank(a1) || is_all_blank(a2) ? std::string()
                                            : combine_term_and_level_labels(comm, a1, a2) + comm.var_sep_symbol;
      }
    }
    // Also reached when the user-facing text is blank; the linked, interaction and plain forms
    // return such a text as it is.
    if (is_all_blank(name)) {
      const Json_value* n = json_find_child(f, "name");
      name = n != nullptr ? json_value_to_string(n) : std::string();
      name += open;
      // A flag rather than k > 1, because dropped or blank arguments may come first: with the
      // first of a, b, c dropped, the separator must still appear only between b and c.
      bool first = true;
      for (std::int64_t k = 1; arguments != nullptr && k <= arguments->child_count(); ++k) {
        const Json_value* a = arguments->child(k);
        // include_all acts on this call's direct arguments only; calls nested inside them still
        // leave out their dropped arguments.
        if (!include_all && member_true(a, "drop_from_facname")) continue;
        const std::string an = name_of(a);
        if (is_all_blank(an)) continue;
        if (!first) name += sep;
        name += an;
        first = false;
      }
      name += close;
    }
    return name;
  }
  if (jptr_is_interaction(node)) {
    kind = facname_kind_interaction;
    from = node;
    if (const Json_value* u = user_facing(node)) return u->string();
    const Json_value* list = json_find_child(node, "interaction");
    std::string name;
    for (std::int64_t k = 1; list != nullptr && k <= list->child_count(); ++k) {
      const std::string part = name_of(list->child(k));
      // Parts are folded from the left, so a, b, c become combine(combine(a, b), c).
      name = k == 1 ? part : combine_interaction_term_names(comm, name, part);
    }
    return name;
  }
  if (jptr_is_named_arg(node)) {
    kind = facname_kind_other;
    from = node;
    const Json_value* supplied = json_find_child(node, "supplied");
    // An argument explicitly marked as not supplied gets an empty name, which the function form
    // skips. Without a logical "supplied" member the argument counts as supplied.
    if (supplied != nullptr && supplied->kind() == Json_kind::logical && !supplied->logical()) return std::string();
    const Json_value* n = json_find_child(node, "name");
    const std::string arg_name = n != nullptr ? json_value_to_string(n) : std::string();
    const Json_value* v = json_find_child(node, "value");
    // A name without a value stands alone, a value without a name likewise, and with both the
    // result is like "k=2".
    if (v == nullptr) return arg_name;
    if (is_all_blank(arg_name)) return name_of(v);
    return std::string(without_trailing_blanks(arg_name)) + "=" + name_of(v);
  }
  if (!jptr_is_formula(node)) {
    kind = facname_kind_plain;
    const Json_value* term = json_find_child(node, "term_name");
    // Remembers whether the term is a deeper node, which decides below whether recursion can make
    // progress.
    const bool from_member = term != nullptr;
    if (term == nullptr) term = node;
    from = term;
    if (const Json_value* u = user_facing(term)) return u->string();
    if (term->kind() == Json_kind::array) {
      std::string name = comm.vec_open_brace;
      for (std::int64_t k = 1; k <= term->child_count(); ++k) {
        if (k > 1) name += comm.vec_val_sep;
        const Json_value* e = term->child(k);
        name += e->kind() == Json_kind::array ? name_of(e) : json_value_to_string(e);
      }
      return name + comm.vec_close_brace;
    }
    if (term->kind() == Json_kind::object) {
      // An object under "term_name" is one level down, so it can be named recursively. If the
      // object is the node itself, the same call would repeat forever; that ends in an internal
      // error and no name.
      if (from_member) return name_of(term);
      eht_add(errh, "calling GET_FACNAME_FROM_JPTR again when p_term == jptr would cause an infinite loop",
              etype_internal);
      return std::nullopt;
    }
    return json_value_to_string(term);
  }
  kind = facname_kind_other;
  from = node;
  const Json_value* terms = json_find_child(node, "terms");
  std::string name;
  for (std::int64_t k = 1; terms != nullptr && k <= terms->child_count(); ++k) {
    if (k > 1) name += "+";
    name += name_of(terms->child(k));
  }
  return name;
}

}  // namespace

std::string json_value_to_string(const Json_value* node) {
  // A null node gives empty text here, whereas get_facname_from_jptr gives "<ERROR>" for one.
  if (node == nullptr) return {};
  if (node->kind() == Json_kind::integer) return to_string_integer_i8b(node->integer());
  if (node->kind() == Json_kind::real) return to_string_real_wp(node->real(), std::nullopt, true);
  return json_scalar_text(node);
}

void get_facname_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                           const Json_value* node, std::string& name, const Get_facname_args& args) {
  Frame frame(errh, "GET_FACNAME_FROM_JPTR");
  // These values are what the caller receives for a null node: kind 0 and no source node.
  std::int64_t kind = facname_kind_other;
  const Json_value* from = nullptr;
  const std::optional<std::string> made =
      node == nullptr ? std::nullopt : facname(errh, comm, json, node, args.include_all.value_or(false), kind, from);
  name = made.value_or("<ERROR>");
  if (args.kind != nullptr) *args.kind = kind;
  // Points into the caller's tree, not to a copy, so it is valid only as long as that node is.
  if (args.from_node != nullptr) *args.from_node = const_cast<Json_value*>(from);
  parse_any_json_errors(errh, json);
}

void get_function_argument_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                     const Json_value* arguments, std::int64_t i,
                                     const Get_function_argument_args& args) {
  Frame frame(errh, "GET_FUNCTION_ARGUMENT_FROM_JPTR");
  // All requested outputs are reset first, so every early return below leaves null, 0, 0.0 or
  // empty text rather than old values.
  if (args.value_node != nullptr) *args.value_node = nullptr;
  if (args.integer_value != nullptr) *args.integer_value = 0;
  if (args.real_value != nullptr) *args.real_value = 0.0;
  if (args.text_value != nullptr) args.text_value->clear();
  if (arguments == nullptr || i < 1 || i > arguments->child_count()) return;
  const Json_value* e = arguments->child(i);
  const Json_value* v = e;
  // A named argument is read by its value: for "k=2" the result is 2, not the whole text.
  if (jptr_is_named_arg(e)) {
    v = json_find_child(e, "value");
  } else if (e->kind() == Json_kind::object && json_find_child(e, "name") != nullptr &&
             json_find_child(e, "value") == nullptr && !jptr_is_function(e)) {
    report_json_error(errh, {.key = "value", .path = "arguments", .code = rje_missing_key});
    return;
  }
  if (args.value_node != nullptr) *args.value_node = const_cast<Json_value*>(v);
  // A caller that wants only the node stops here, before a name is built.
  if (args.integer_value == nullptr && args.real_value == nullptr && args.text_value == nullptr) return;
  std::string t;
  // Numbers are parsed from the argument's text, so the number 5 and the string "5" give the same
  // integer.
  get_facname_from_jptr(errh, comm, json, v, t);
  if (errh.terminate) return;
  const std::string suffix = args.caller ? " to " + *args.caller : std::string();
  // Affects the integer reading only. When not strict, text that is no integer leaves 0 without a
  // message and the other outputs are still filled; a bad real is reported either way.
  const bool strict = args.strict.value_or(true);
  if (args.integer_value != nullptr) {
    bool bad = false;
    to_value_integer_i8b(t, *args.integer_value, false, &bad);
    if (bad) {
      *args.integer_value = 0;
      if (strict) {
        eht_add_code(errh, ehc_invalid_syntax, "invalid " + to_ordinal_integer_i8b(i) + " argument supplied" + suffix +
                                                   ", was expecting an integer value");
        return;
      }
    }
  }
  if (args.real_value != nullptr) {
    bool bad = false;
    to_value_real_wp(t, *args.real_value, &bad);
    if (bad) {
      *args.real_value = 0.0;
      eht_add_code(errh, ehc_invalid_syntax, "invalid " + to_ordinal_integer_i8b(i) + " argument supplied" + suffix +
                                                 ", was expecting a numeric value");
      return;
    }
  }
  // Set last, so the text stays empty when a numeric reading has failed with a message.
  if (args.text_value != nullptr) *args.text_value = t;
}

}  // namespace tarvex
