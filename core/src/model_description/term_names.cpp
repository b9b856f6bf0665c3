// User-facing factor names of term nodes, factor numbers of names and
// formulas, call arguments and root terms.
#include "term_names.hpp"

#include "host_interface/get_value_from_jptr_ib.hpp"
#include "host_interface/report_json_error_ib.hpp"
#include "jptr_predicates.hpp"
#include "model_parsing/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

std::string_view trim_right(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

bool is_blank(std::string_view s) { return trim_right(s).empty(); }

// The node's "user_facing_factor_name" when it has a non-blank one.
std::optional<std::string> user_facing_name(const Json_value* node) {
  if (node == nullptr || node->kind() != Json_kind::object) return std::nullopt;
  const Json_value* u = json_find_child(node, "user_facing_factor_name");
  if (u == nullptr) return std::nullopt;
  const std::string text = json_scalar_text(u);
  if (is_blank(text)) return std::nullopt;
  return std::string(trim_right(text));
}

bool logical_member(const Json_value* node, std::string_view key, bool absent) {
  const Json_value* m = json_find_child(node, key);
  if (m == nullptr || m->kind() != Json_kind::logical) return absent;
  return m->logical();
}

// The name of one node, inside the caller's frame. Returns false when no
// name could be made.
bool facname(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* node,
             std::string& name, std::int64_t& kind, const Json_value*& from, bool include_all) {
  name.clear();
  kind = facname_kind_other;
  from = node;
  std::string part;
  std::int64_t k = 0;
  const Json_value* f = nullptr;

  if (jptr_is_linked(node)) {
    kind = facname_kind_linked;
    if (auto u = user_facing_name(node)) {
      name = *u;
      return true;
    }
    name = comm.link_fun_name + comm.fun_open_brace;
    const Json_value* list = json_find_child(node, "linked");
    bool first = true;
    for (const Json_value* e = list->first_child(); e != nullptr; e = e->next_sibling()) {
      facname(errh, comm, json, e, part, k, f, false);
      if (!first) name += comm.fun_arg_sep;
      name += part;
      first = false;
    }
    name += comm.fun_close_brace;
    return true;
  }

  if (jptr_is_function(node)) {
    kind = facname_kind_function;
    const Json_value* fn = json_find_child(node, "function");
    if (fn == nullptr) fn = node;
    from = fn;
    const std::optional<std::string> u = user_facing_name(fn);
    if (u && *u == "dsum") {
      const Json_value* args = json_find_child(fn, "arguments");
      std::string a1;
      std::string a2;
      get_function_argument_from_jptr(errh, comm, json, args, 1, {.text = &a1});
      get_function_argument_from_jptr(errh, comm, json, args, 2, {.text = &a2});
      if (!is_blank(a1) && !is_blank(a2)) name = combine_term_and_level_labels(comm, a1, a2) + comm.var_sep_symbol;
      return true;
    }
    if (u) {
      name = *u;
      return true;
    }
    const Json_value* fname = json_find_child(fn, "name");
    name = (fname != nullptr ? std::string(trim_right(json_scalar_text(fname))) : std::string()) + comm.fun_open_brace;
    bool first = true;
    if (const Json_value* args = json_find_child(fn, "arguments")) {
      for (const Json_value* a = args->first_child(); a != nullptr; a = a->next_sibling()) {
        if (!include_all && logical_member(a, "drop_from_facname", false)) continue;
        facname(errh, comm, json, a, part, k, f, false);
        if (is_blank(part)) continue;
        if (!first) name += comm.fun_arg_sep;
        name += part;
        first = false;
      }
    }
    name += comm.fun_close_brace;
    return true;
  }

  if (jptr_is_interaction(node)) {
    kind = facname_kind_interaction;
    if (auto u = user_facing_name(node)) {
      name = *u;
      return true;
    }
    const Json_value* list = json_find_child(node, "interaction");
    bool first = true;
    for (const Json_value* e = list->first_child(); e != nullptr; e = e->next_sibling()) {
      facname(errh, comm, json, e, part, k, f, false);
      name = first ? part : combine_interaction_term_names(comm, name, part);
      first = false;
    }
    return true;
  }

  if (jptr_is_named_arg(node)) {
    kind = facname_kind_other;
    if (auto u = user_facing_name(node)) {
      name = *u;
      return true;
    }
    if (!logical_member(node, "supplied", true)) return true;
    const Json_value* n = json_find_child(node, "name");
    const std::string n_text = n != nullptr ? std::string(trim_right(json_scalar_text(n))) : std::string();
    const Json_value* v = json_find_child(node, "value");
    if (v == nullptr) {
      name = n_text;
      return true;
    }
    facname(errh, comm, json, v, part, k, f, false);
    name = is_blank(n_text) ? part : n_text + "=" + part;
    return true;
  }

  if (!jptr_is_formula(node)) {
    kind = facname_kind_term;
    const Json_value* term_name = json_find_child(node, "term_name");
    const Json_value* t = term_name != nullptr ? term_name : node;
    from = t;
    if (auto u = user_facing_name(t)) {
      name = *u;
      return true;
    }
    if (t != nullptr && t->kind() == Json_kind::array) {
      name = comm.vec_open_brace;
      bool first = true;
      for (const Json_value* e = t->first_child(); e != nullptr; e = e->next_sibling()) {
        if (e->kind() == Json_kind::array) {
          facname(errh, comm, json, e, part, k, f, false);
        } else {
          part = json_value_to_string(json, e);
        }
        if (!first) name += comm.vec_val_sep;
        name += part;
        first = false;
      }
      name += comm.vec_close_brace;
      return true;
    }
    if (t != nullptr && t->kind() == Json_kind::object) {
      if (t == node) {
        eht_add(errh, "calling GET_FACNAME_FROM_JPTR again when p_term == jptr would cause an infinite loop",
                etype_internal);
        return false;
      }
      return facname(errh, comm, json, t, name, k, f, false);
    }
    name = json_value_to_string(json, t);
    return true;
  }

  kind = facname_kind_other;
  const Json_value* terms = json_find_child(node, "terms");
  bool first = true;
  for (const Json_value* e = terms->first_child(); e != nullptr; e = e->next_sibling()) {
    facname(errh, comm, json, e, part, k, f, false);
    if (!first) name += "+";
    name += part;
    first = false;
  }
  return true;
}

}  // namespace

void get_facname_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                           const Json_value* node, std::string& name, const Facname_args& args) {
  Frame frame(errh, "GET_FACNAME_FROM_JPTR");
  std::int64_t kind = facname_kind_other;
  const Json_value* from = node;
  if (!facname(errh, comm, json, node, name, kind, from, args.include_all)) name = std::string(facname_error);
  if (args.kind != nullptr) *args.kind = kind;
  if (args.from != nullptr) *args.from = from;
  parse_any_json_errors(errh, json);
}

std::string json_value_to_string(Json_context&, const Json_value* value) {
  if (value == nullptr) return std::string();
  switch (value->kind()) {
    case Json_kind::integer: return to_string_integer_i8b(value->integer());
    case Json_kind::real: return to_string_real_wp(value->real(), std::nullopt, true);
    case Json_kind::object:
    case Json_kind::array: return json_print(value);
    default: return json_scalar_text(value);
  }
}

std::int64_t get_factor_id(std::int64_t nfact, const Fixed_text_array& facnam, std::string_view name) {
  if (!facnam.a.allocated()) return 0;
  const std::int64_t last = std::min(nfact, facnam.a.ubound());
  const std::string_view wanted = trim_right(name);
  for (std::int64_t i = facnam.a.lbound(); i <= last; ++i) {
    if (trim_right(facnam.a(i)) == wanted) return i;
  }
  return 0;
}

void get_function_argument_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                     const Json_value* arguments, std::int64_t i,
                                     const Function_argument_args& args) {
  Frame frame(errh, "GET_FUNCTION_ARGUMENT_FROM_JPTR");
  if (args.value != nullptr) *args.value = nullptr;
  if (args.text != nullptr) args.text->clear();
  if (args.integer_value != nullptr) *args.integer_value = 0;
  if (args.real_value != nullptr) *args.real_value = 0.0;
  if (arguments == nullptr || i < 1 || i > arguments->child_count()) return;

  const Json_value* e = arguments->child(i);
  const Json_value* v = e;
  if (jptr_is_named_arg(e)) {
    v = json_find_child(e, "value");
    if (v == nullptr) {
      report_json_error(errh, {.key = "value", .path = "arguments", .code = rje_missing_key});
      return;
    }
  }
  if (args.value != nullptr) *args.value = v;
  if (args.text == nullptr && args.integer_value == nullptr && args.real_value == nullptr) return;

  std::string t;
  get_facname_from_jptr(errh, comm, json, v, t);
  if (errh.terminate) return;
  const std::string suffix = args.caller ? " to " + *args.caller : std::string();
  const std::string start = "invalid " + to_ordinal_integer_i8b(i) + " argument supplied" + suffix;
  if (args.integer_value != nullptr) {
    bool error = false;
    std::int64_t value = 0;
    to_value_integer_i8b(t, value, false, &error);
    if (error) {
      value = 0;
      if (args.strict.value_or(true)) {
        eht_add_code(errh, ehc_invalid_syntax, start + ", was expecting an integer value");
        return;
      }
    }
    *args.integer_value = value;
  }
  if (args.real_value != nullptr) {
    bool error = false;
    double value = 0.0;
    to_value_real_wp(t, value, &error);
    if (error) {
      eht_add_code(errh, ehc_invalid_syntax, start + ", was expecting a numeric value");
      return;
    }
    *args.real_value = value;
  }
  if (args.text != nullptr) *args.text = t;
}

void get_root_term_node(Error_handler& errh, Json_context& json, const Json_value* node, const Json_value*& root) {
  Frame frame(errh, "GET_ROOT_TERM_NODE");
  root = nullptr;
  for (const Json_value* current = node; current != nullptr; current = current->parent()) {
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
                                    const Fixed_text_array& facnam, std::optional<std::string_view> context) {
  Frame frame(errh, "GET_TERM_IDS_FROM_FORMULA_JPTR");
  const Json_value* list = json_find_child(formula, "terms");
  if (list == nullptr && formula != nullptr && formula->kind() == Json_kind::array) list = formula;
  const std::int64_t n = list != nullptr ? list->child_count() : 0;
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
      if (context && !is_blank(*context)) message += " " + std::string(trim_right(*context));
      eht_add_code(errh, ehc_invalid_syntax, message + ", " + name + " is unknown");
      break;
    }
    ids(i) = id;
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
