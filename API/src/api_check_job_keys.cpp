// The members of a merged job document that nothing would read, and the
// values that their readers would misread. A member that no reader of the
// fit job looks at would be dropped without a word (a misspelt "random" fits
// a model without its random term), so each one is refused before the
// standardisation and before any data are read: the message names the key
// and the place it stood in, the keys allowed there and, for a key that is
// read elsewhere, the place it belongs in. Each key of each place is listed
// with the kind of value its reader reads (json/json_value_types.hpp), and a
// value of another kind is refused with its whole path, what was given and
// what is expected ("sed": "yes" would turn the SED table off, 2.5
// iterations would be cut to a whole number). Checked: the top level, the
// job's "options" (by the kinds of their readers; an unknown key there keeps
// its reader's warning, a key there "is not implemented and will be
// ignored"), "model", the model's "options", object-valued model parts and
// the term nodes in their term lists (with their arguments, down to the
// innermost), "wald", "na_action", the predict statements, their "options"
// and the term nodes of their term lists, "data_file", "api_options", the
// "initial_values" elements, the dataset descriptions and their variables,
// "pedigree_file" (and its "trim"), the "grm_file" and "marker_file"
// entries (by the reader that the entry goes to: the relationship-matrix
// reader or the marker reader) and "spline" (and its "knot_points"). The
// members "mbf", "gindex", "fam", "contrast", "tabulate", "pval",
// "tpredict" and "vcc_constraint" are texts whose readers refuse any other
// kind of value.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_description/api_model_description.hpp"
#include "json/json_value_types.hpp"
#include "file_io_utilities.hpp"
#include "object_type_names.hpp"
#include "fit_job/update_options_from_jptr.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/model_terms_to_factors.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// A key that a reader reads, with the kind of value the reader takes.
struct Key {
  std::string_view name;
  Value_type type;
};
using Keys = std::initializer_list<Key>;
using VT = Value_type;

// Every member a reader of the fit job looks for at the top level. The
// members whose readers take texts in several forms and refuse any other
// kind of value ("contrast", "fam", ...) check their values themselves.
const Keys top_level_keys = {
    {"api_options", VT::object},  {"comments", VT::any},       {"contrast", VT::any},
    {"data_file", VT::object},    {"dataset", VT::object},     {"dopart", VT::count},
    {"fam", VT::any},             {"fown", VT::any},           {"gindex", VT::any},
    {"grm_file", VT::objects},    {"initial_values", VT::objects}, {"macro_variables", VT::any},
    {"marker_file", VT::objects}, {"mbf", VT::any},            {"model", VT::object},
    {"na_action", VT::object},    {"options", VT::object},     {"part_id", VT::text},
    {"pedigree_file", VT::object}, {"predict", VT::objects},   {"pval", VT::any},
    {"spline", VT::object},       {"tabulate", VT::any},       {"title", VT::text},
    {"tpredict", VT::any},        {"type", VT::text},          {"vcc_constraint", VT::any},
    {"vcm_values", VT::objects},  {"vpredict", VT::lines},     {"wald", VT::object}};
const Keys model_keys = {{"family", VT::any},         {"fixed", VT::model_part},    {"options", VT::object},
                         {"random", VT::model_part},  {"residual", VT::model_part}, {"response", VT::response},
                         {"sparse", VT::model_part},  {"weights", VT::text}};
const Keys model_option_keys = {{"aod", VT::logical}, {"fitted_values_scale", VT::text}, {"nqp", VT::count},
                                {"offset", VT::text}, {"quadgf", VT::text},              {"yht_residuals", VT::text},
                                {"zcol", VT::count}};
// A "submodel" mark is read strictly (an integer node from 0 on) by its own
// reader, which refuses any other value with the range it takes.
const Keys model_part_keys = {{"submodel", VT::any}, {"terms", VT::terms}};
const Keys wald_keys = {{"den_df", VT::text}, {"f_test", VT::text}, {"ss_type", VT::text}};
const Keys na_action_keys = {{"x", VT::text}, {"y", VT::text}};
// "average", "contrasts", "levels" and "prwts" take texts, lists and
// dictionaries, told apart by their readers.
const Keys predict_keys = {{"associate", VT::terms}, {"average", VT::any},  {"classify", VT::terms},
                           {"contrasts", VT::any},   {"except", VT::terms}, {"ignore", VT::terms},
                           {"levels", VT::any},      {"onlyuse", VT::terms}, {"options", VT::object},
                           {"parallel", VT::terms},  {"present", VT::terms}, {"prwts", VT::any},
                           {"use", VT::terms}};
// The switches of a predict statement are on only when given true.
const Keys predict_option_keys = {
    {"aliased", VT::flag},  {"crossass", VT::count},     {"debug", VT::flag},     {"dec", VT::count},
    {"est", VT::flag},      {"exrandom", VT::flag},      {"fitmargin", VT::flag}, {"inrandom", VT::flag},
    {"link", VT::text},     {"nonest", VT::flag},        {"plot", VT::any},       {"print", VT::flag},
    {"scalemmap", VT::flag}, {"sed", VT::flag},          {"tdiff", VT::flag},     {"turningpoints", VT::count},
    {"twostageweights", VT::flag}, {"vpv", VT::flag}};
const Keys data_file_keys = {{"exclude", VT::text}, {"filter", VT::text}, {"format", VT::text},
                             {"name", VT::text},    {"noscratch", VT::logical}, {"print", VT::count},
                             {"recode", VT::count}, {"rrec", VT::count},  {"rskip", VT::count},
                             {"rskip_marker", VT::text}, {"save", VT::count}, {"select", VT::text},
                             {"skip", VT::count},   {"type", VT::text}};
// An element of "initial_values" (or "vcm_values"): a parameter by its label
// with its value and constraint, and its row of a VCM matrix.
const Keys initial_value_keys = {{"constraint", VT::text}, {"term", VT::text}, {"term_id", VT::count},
                                 {"value", VT::number},    {"vcm", VT::numbers}};
const Keys api_option_keys = {{"clean_up_sa_files", VT::logical}, {"debug_level", VT::count},
                              {"output_to_file", VT::logical},    {"tmp_file_root", VT::text}};
const Keys dataset_keys = {{"column_labels", VT::texts}, {"group", VT::count},
                           {"name", VT::text},           {"number_of_observations", VT::count},
                           {"number_of_variables", VT::count}, {"storage_order", VT::text},
                           {"tags", VT::texts},          {"variables", VT::objects}};
const Keys variable_keys = {{"code_levels_as", VT::text},     {"column_number", VT::count},
                            {"factor_labels", VT::texts},     {"factor_labels_indexed_from", VT::number},
                            {"field_type", VT::text},         {"group", VT::count},
                            {"is_pedigree_factor", VT::logical}, {"label_length", VT::count},
                            {"name", VT::text},               {"number_of_levels", VT::count},
                            {"recode_factor_labels_because", VT::text}, {"recode_factor_labels_from", VT::any},
                            {"sort", VT::logical},            {"transformations", VT::texts},
                            {"user_column_number", VT::count}};

// The pedigree reader's keys, and those of its trim file.
const Keys pedigree_keys = {{"aif", VT::logical},   {"alpha", VT::count},    {"bee", VT::number},
                            {"cskip", VT::count},   {"dom", VT::count},      {"fgen", VT::number},
                            {"giv", VT::count},     {"goffset", VT::number}, {"group", VT::count},
                            {"inbred", VT::logical}, {"long", VT::logical},  {"make", VT::logical},
                            {"method", VT::count},  {"mgs", VT::logical},    {"name", VT::text},
                            {"reduce", VT::logical}, {"repeat", VT::logical}, {"self", VT::number},
                            {"skip", VT::count},    {"sort", VT::logical},   {"trim", VT::object},
                            {"type", VT::text},     {"uppercase", VT::logical}, {"xlinkr", VT::logical}};
const Keys trim_keys = {{"field", VT::count}, {"keep", VT::count},  {"name", VT::text},
                        {"noprune", VT::logical}, {"skip", VT::count}, {"type", VT::text}};
// A relationship matrix (a GRM or an inverse): its name, type and the
// qualifiers of its reader.
const Keys grm_keys = {{"add", VT::count},      {"dense", VT::count},   {"group", VT::count},
                       {"invert", VT::logical}, {"ldet", VT::number},   {"name", VT::text},
                       {"nd", VT::logical},     {"nonull", VT::count},  {"nsd", VT::logical},
                       {"nullsing", VT::count}, {"precision", VT::count}, {"psd", VT::logical},
                       {"savegiv", VT::count},  {"skip", VT::count},    {"type", VT::text}};
// A marker file (or a GRR file), read by the marker reader.
const Keys marker_keys = {{"centre", VT::count},  {"cskip", VT::count},   {"fbb", VT::count},
                          {"fbboffset", VT::count}, {"gidname", VT::text}, {"gscale", VT::number},
                          {"header", VT::count},  {"ids", VT::count},     {"markers", VT::count},
                          {"mdfoffset", VT::count}, {"method", VT::count}, {"name", VT::text},
                          {"nokey", VT::logical}, {"nsd", VT::logical},   {"pev", VT::count},
                          {"psd", VT::logical},   {"range", VT::numbers}, {"rtmethod", VT::count},
                          {"save", VT::count},    {"skip", VT::count},    {"smode", VT::count},
                          {"snpname", VT::text}};
const Keys spline_keys = {{"knot_points", VT::objects}};
const Keys knot_point_keys = {{"name", VT::text}, {"values", VT::numbers}};

template <class Range>
const Key* find_key(const Range& keys, std::string_view key) {
  for (const Key& k : keys)
    if (k.name == key) return &k;
  return nullptr;
}

template <class Range>
bool holds(const Range& keys, std::string_view key) {
  return find_key(keys, key) != nullptr;
}

template <class Range>
std::string listed(const Range& keys) {
  std::vector<std::string_view> sorted;
  for (const Key& k : keys) sorted.push_back(k.name);
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (std::string_view k : sorted) text += (text.empty() ? "" : ", ") + std::string(k);
  return text;
}

// A place that a misplaced key may belong in, for the hint of the message.
// Names that many places share ("name", "type", ...) give no hint.
struct Home {
  std::string_view place;
  Keys keys;
};

std::optional<std::string> home_of(std::string_view key, std::string_view here, std::initializer_list<Home> homes) {
  static constexpr std::array<std::string_view, 5> shared_names = {"name", "type", "options", "group", "print"};
  if (std::find(shared_names.begin(), shared_names.end(), key) != shared_names.end()) return std::nullopt;
  for (const Home& h : homes) {
    if (h.place != here && holds(h.keys, key)) return std::string(h.place);
  }
  if (here != "options" && is_job_option_key(key)) return std::string("options (the job options)");
  return std::nullopt;
}

struct Place {
  std::string name;         // the place as the allowed-keys line names it
  Keys keys;
  std::string path;              // the location in the composed message
  std::optional<std::int64_t> index;
  std::initializer_list<Home> homes;
};

std::string located(const std::string& path, std::optional<std::int64_t> index) {
  return index ? path + "[" + std::to_string(*index) + "]" : path;
}

std::string member_path(const std::string& path, std::optional<std::int64_t> index, std::string_view key) {
  const std::string at = located(path, index);
  return at.empty() ? std::string(key) : at + "." + std::string(key);
}

// How the value is written, for the forms users mistake most.
std::string_view type_hint(std::string_view key, Value_type type, const Json_value* value) {
  if (type == Value_type::model_part && value->kind() == Json_kind::array)
    return "a list of terms is written as an object of terms, such as {\"terms\": [\"variety\"]}";
  if (key == "predict") return "a predict statement is an object, such as {\"classify\": \"variety\"}";
  return {};
}

// A value that is not of the kind its reader reads: the whole path, what was
// given and what is expected.
bool value_fits(Error_handler& errh, const std::string& where, std::string_view key, const Json_value* value,
                Value_type type) {
  if (json_value_fits(type, value)) return true;
  eht_add(errh, {.message = where + " has the wrong type: " + json_value_given(value) + " was given, where " +
                            std::string(json_value_expected(type)) + " is expected",
                 .ecode = ehc_invalid_syntax});
  if (const std::string_view hint = type_hint(key, type, value); !hint.empty())
    eht_add(errh, std::string(hint), etype_continuation);
  return false;
}

// One message per unknown member: "<location> is an unknown key", where the
// key belongs when another place reads it, and the keys allowed here; or
// per member whose value is not of the kind its reader reads.
void check_members(Error_handler& errh, const Json_value* node, const Place& p) {
  if (node == nullptr || node->kind() != Json_kind::object) return;
  for (const Json_value* child = node->first_child(); child != nullptr; child = child->next_sibling()) {
    const std::string key(without_trailing_blanks(child->name()));
    if (const Key* known = find_key(p.keys, key)) {
      if (!value_fits(errh, member_path(p.path, p.index, key), key, child, known->type)) return;
      continue;
    }
    report_json_error(errh, {.key = key,
                             .path = p.path.empty() ? std::nullopt : std::optional<std::string>(p.path),
                             .index = p.index,
                             .code = rje_unknown_key});
    if (p.name == "model" && key == "offset") {
      eht_add(errh,
              "offset belongs in model.options (offset: the variable's name), or is written as offset(<variable>) in "
              "the fixed part",
              etype_continuation);
    } else if (const std::optional<std::string> home = home_of(key, p.name, p.homes)) {
      eht_add(errh, key + " belongs in " + *home, etype_continuation);
    }
    eht_add(errh, "the keys allowed in " + std::string(p.name) + " are: " + listed(p.keys), etype_continuation);
    return;
  }
}

const std::initializer_list<Home> job_homes = {{"the top level of the job", top_level_keys},
                                                  {"model", model_keys},
                                                  {"model.options", model_option_keys},
                                                  {"wald", wald_keys},
                                                  {"a predict statement", predict_keys},
                                                  {"the options of a predict statement", predict_option_keys},
                                                  {"api_options", api_option_keys}};

std::string indexed(std::string_view name, std::int64_t k, std::int64_t n) {
  return n > 1 ? std::string(name) + "[" + std::to_string(k) + "]" : std::string(name);
}

// ---- the terms of the model parts, given as objects ----
//
// A term node's kind is told by its members in the order the readers of the
// model test them: a linked group ("linked"), a model function ("arguments",
// or "function" for a wrapped one), an interaction ("interaction"), a named
// argument ("name", where an argument stands), a formula ("terms") and a
// plain term ("term_name"). Besides its kind's own members a node may carry
// what the place it stands in reads: a term of a term list its "drop" mark,
// its "submodel" and its starting "values"; a positional argument the
// initial values and constraints of its function's structure. Markers that
// the standardisation itself adds and later readers read
// ("already_processed", "user_facing_factor_name", "drop_from_facname",
// "supplied") are allowed where they are read.

// A term of a predict statement's term list is read by the term readers
// of the model (to find the model term it names); in "classify" and
// "present" it may also carry the "values" it is predicted at.
enum class Term_place { term_list, argument, predict_valued, predict_term, other };

bool in_predict(Term_place place) { return place == Term_place::predict_valued || place == Term_place::predict_term; }

// An interaction, a term object and a model function other than a
// variance model may carry a "ps_constraints" letter of their own: the
// starting constraint of the term's scalar variance. A variance model reads
// its constraints from its first argument.
// The markers are on only when given true.
const Keys function_keys = {{"already_processed", VT::flag}, {"arguments", VT::terms}, {"name", VT::text},
                            {"user_facing_factor_name", VT::text}};
const Keys wrapped_function_keys = {{"function", VT::object}};
const Keys interaction_keys = {{"interaction", VT::terms}, {"ps_constraints", VT::text},
                               {"user_facing_factor_name", VT::text}};
const Keys linked_keys = {{"linked", VT::terms}, {"user_facing_factor_name", VT::text}};
const Keys named_argument_keys = {{"drop_from_facname", VT::flag}, {"name", VT::text}, {"supplied", VT::flag},
                                  {"value", VT::any}};
const Keys formula_keys = {{"terms", VT::terms}};
const Keys plain_term_keys = {{"ps_constraints", VT::text}, {"term_name", VT::term},
                              {"user_facing_factor_name", VT::text}};
const Keys term_list_keys = {{"drop", VT::logical}, {"submodel", VT::any}, {"values", VT::numbers}};
const Key ps_constraints_key = {"ps_constraints", VT::text};
// What the variance structure of a function reads from its first argument
// (a coordinate pair carries them onto the pair), and the name mark.
const Keys argument_keys = {{"coord", VT::numbers}, {"drop_from_facname", VT::flag}, {"eq_constraints", VT::text},
                            {"ps_constraints", VT::text}, {"sing", VT::logical}, {"subsection", VT::text},
                            {"use", VT::text}, {"values", VT::numbers}};

enum class Term_kind { linked, function, wrapped_function, interaction, named_argument, formula, plain };

Term_kind term_kind(const Json_value* node, Term_place place) {
  const auto has = [node](std::string_view key) { return json_find_child(node, key) != nullptr; };
  if (has("linked")) return Term_kind::linked;
  if (has("function")) return Term_kind::wrapped_function;
  if (has("arguments")) return Term_kind::function;
  if (has("interaction")) return Term_kind::interaction;
  // Where an argument stands a "name" is the argument's; elsewhere it is a
  // function's (its "arguments" misspelt).
  if (has("name")) return place == Term_place::argument ? Term_kind::named_argument : Term_kind::function;
  if (has("terms")) return Term_kind::formula;
  return Term_kind::plain;
}

std::string_view kind_name(Term_kind kind) {
  switch (kind) {
    case Term_kind::linked: return "a linked group";
    case Term_kind::function: return "a model function";
    case Term_kind::wrapped_function: return "a wrapped model function";
    case Term_kind::interaction: return "an interaction";
    case Term_kind::named_argument: return "a named argument";
    case Term_kind::formula: return "a formula";
    case Term_kind::plain: return "a term object";
  }
  return "a term object";
}

Keys kind_keys(Term_kind kind) {
  switch (kind) {
    case Term_kind::linked: return linked_keys;
    case Term_kind::function: return function_keys;
    case Term_kind::wrapped_function: return wrapped_function_keys;
    case Term_kind::interaction: return interaction_keys;
    case Term_kind::named_argument: return named_argument_keys;
    case Term_kind::formula: return formula_keys;
    case Term_kind::plain: return plain_term_keys;
  }
  return plain_term_keys;
}

// The members the place adds to the kind's own.
Keys place_keys(Term_kind kind, Term_place place) {
  static const Keys none = {};
  static const Keys submodel_only = {{"submodel", VT::any}};
  // The levels a term is predicted at, by their codes or their labels.
  static const Keys values_only = {{"values", VT::any}};
  if (place == Term_place::predict_valued) return kind == Term_kind::linked ? none : values_only;
  if (place == Term_place::term_list) return kind == Term_kind::linked ? submodel_only : term_list_keys;
  if (place == Term_place::argument) {
    const bool carries = kind == Term_kind::function || kind == Term_kind::wrapped_function || kind == Term_kind::plain;
    return carries ? argument_keys : none;
  }
  return none;
}

std::string_view place_suffix(Term_place place) {
  switch (place) {
    case Term_place::term_list: return " in a term list";
    case Term_place::argument: return " given as an argument";
    case Term_place::predict_valued:
    case Term_place::predict_term: return " in a predict statement";
    case Term_place::other: return "";
  }
  return "";
}

void check_term(Error_handler& errh, const Json_value* node, const std::string& path,
                std::optional<std::int64_t> index, Term_place place);

void check_term_list(Error_handler& errh, const Json_value* list, const std::string& path, Term_place place) {
  if (list == nullptr || list->kind() != Json_kind::array) return;
  for (std::int64_t k = 1; k <= list->child_count() && !errh.terminate; ++k) check_term(errh, list->child(k), path, k, place);
}

void check_term(Error_handler& errh, const Json_value* node, const std::string& path,
                std::optional<std::int64_t> index, Term_place place) {
  if (node == nullptr || node->kind() != Json_kind::object) return;
  const Term_kind kind = term_kind(node, place);
  std::vector<Key> allowed;
  // The starting constraint of a term's variance means nothing to a
  // prediction, which only looks the term up.
  for (const Key& k : kind_keys(kind))
    if (!(in_predict(place) && k.name == "ps_constraints")) allowed.push_back(k);
  for (const Key& k : place_keys(kind, place))
    if (!holds(allowed, k.name)) allowed.push_back(k);
  if (kind == Term_kind::function && !in_predict(place) && !holds(allowed, "ps_constraints")) {
    const Json_value* name = json_find_child(node, "name");
    if (name != nullptr && name->kind() == Json_kind::string &&
        !names_variance_model(without_surrounding_blanks(name->string())))
      allowed.push_back(ps_constraints_key);
  }
  const std::string place_name = std::string(kind_name(kind)) + std::string(place_suffix(place));

  for (const Json_value* child = node->first_child(); child != nullptr; child = child->next_sibling()) {
    const std::string key(without_trailing_blanks(child->name()));
    if (const Key* known = find_key(allowed, key)) {
      if (!value_fits(errh, member_path(path, index, key), key, child, known->type)) return;
      continue;
    }
    report_json_error(errh, {.key = key, .path = path, .index = index, .code = rje_unknown_key});
    if (holds(argument_keys, key) && key != "drop_from_facname") {
      eht_add(errh,
              key + " belongs in the first argument of a variance function (an object of term_name and " + key + ")",
              etype_continuation);
    } else if (holds(term_list_keys, key)) {
      eht_add(errh, key + " belongs in a term of a term list (an element of terms)", etype_continuation);
    } else if (key == "arguments" || key == "already_processed") {
      eht_add(errh, key + " belongs in a model function (an object of name and arguments)", etype_continuation);
    } else if (is_job_option_key(key)) {
      eht_add(errh, key + " belongs in options (the job options)", etype_continuation);
    }
    eht_add(errh, "the keys allowed in " + place_name + " are: " + listed(allowed), etype_continuation);
    return;
  }

  const std::string here = located(path, index);
  switch (kind) {
    case Term_kind::linked: check_term_list(errh, json_find_child(node, "linked"), here + ".linked", Term_place::term_list); break;
    case Term_kind::formula:
      check_term_list(errh, json_find_child(node, "terms"), here + ".terms",
                      in_predict(place) ? place : Term_place::term_list);
      break;
    case Term_kind::function:
      check_term_list(errh, json_find_child(node, "arguments"), here + ".arguments", Term_place::argument);
      break;
    case Term_kind::wrapped_function:
      check_term(errh, json_find_child(node, "function"), here + ".function", std::nullopt, Term_place::other);
      break;
    case Term_kind::interaction:
      check_term_list(errh, json_find_child(node, "interaction"), here + ".interaction", Term_place::other);
      break;
    case Term_kind::named_argument:
      check_term(errh, json_find_child(node, "value"), here + ".value", std::nullopt, Term_place::other);
      break;
    case Term_kind::plain:
      check_term(errh, json_find_child(node, "term_name"), here + ".term_name", std::nullopt, Term_place::other);
      break;
  }
}

void check_predict_statement(Error_handler& errh, const Json_value* statement, std::optional<std::int64_t> index) {
  if (statement == nullptr || statement->kind() != Json_kind::object) return;
  check_members(errh, statement,
                {.name = "a predict statement", .keys = predict_keys, .path = "predict", .index = index,
                 .homes = {{"the options of a predict statement", predict_option_keys},
                           {"the top level of the job", top_level_keys},
                           {"model", model_keys}}});
  if (errh.terminate) return;
  const std::string here = located("predict", index);
  check_members(errh, json_find_child(statement, "options"),
                {.name = "the options of a predict statement", .keys = predict_option_keys,
                 .path = here + ".options", .homes = {{"a predict statement", predict_keys}}});
  if (errh.terminate) return;
  // The members whose readers take terms: a formula text, a list of terms
  // (texts or term nodes) or one node. An object-valued "present" (or
  // "average") is a dictionary of factor names, and "average" takes texts
  // only, so neither holds term nodes.
  for (const Json_value* m = statement->first_child(); m != nullptr && !errh.terminate; m = m->next_sibling()) {
    const std::string key(without_trailing_blanks(m->name()));
    const bool valued = key == "classify" || key == "present";
    if (!valued && key != "associate" && key != "except" && key != "ignore" && key != "onlyuse" &&
        key != "parallel" && key != "use")
      continue;
    const Term_place place = valued ? Term_place::predict_valued : Term_place::predict_term;
    if (m->kind() == Json_kind::array) {
      check_term_list(errh, m, here + "." + key, place);
    } else if (m->kind() == Json_kind::object && key != "present") {
      check_term(errh, m, here + "." + key, std::nullopt, place);
    }
  }
}

void check_predict(Error_handler& errh, const Json_value* root) {
  std::int64_t n_objects = 0;
  for (const Json_value* c = root->first_child(); c != nullptr; c = c->next_sibling()) {
    if (without_trailing_blanks(c->name()) == "predict" && c->kind() == Json_kind::object) ++n_objects;
  }
  std::int64_t k = 0;
  for (const Json_value* c = root->first_child(); c != nullptr && !errh.terminate; c = c->next_sibling()) {
    if (without_trailing_blanks(c->name()) != "predict") continue;
    if (c->kind() == Json_kind::array) {
      for (std::int64_t i = 1; i <= c->child_count() && !errh.terminate; ++i) check_predict_statement(errh, c->child(i), i);
    } else if (c->kind() == Json_kind::object) {
      ++k;
      check_predict_statement(errh, c, n_objects > 1 ? std::optional<std::int64_t>(k) : std::nullopt);
    }
  }
}


void check_model(Error_handler& errh, const Json_value* model) {
  if (model == nullptr || model->kind() != Json_kind::object) return;
  check_members(errh, model, {.name = "model", .keys = model_keys, .path = "model", .homes = job_homes});
  if (errh.terminate) return;
  check_members(errh, json_find_child(model, "options"),
                {.name = "model.options", .keys = model_option_keys, .path = "model.options", .homes = job_homes});
  for (std::string_view part : {"fixed", "random", "residual", "response", "sparse"}) {
    if (errh.terminate) return;
    const Json_value* node = json_find_child(model, part);
    check_members(errh, node,
                  {.name = "an object-valued model part", .keys = model_part_keys, .path = "model." + std::string(part),
                   .homes = job_homes});
    if (errh.terminate || node == nullptr || node->kind() != Json_kind::object) continue;
    check_term_list(errh, json_find_child(node, "terms"), "model." + std::string(part) + ".terms",
                    Term_place::term_list);
  }
}

void check_datasets(Error_handler& errh, const Json_value* root) {
  std::int64_t n = 0;
  for (const Json_value* c = root->first_child(); c != nullptr; c = c->next_sibling()) {
    if (without_trailing_blanks(c->name()) == "dataset") ++n;
  }
  std::int64_t k = 0;
  for (const Json_value* c = root->first_child(); c != nullptr && !errh.terminate; c = c->next_sibling()) {
    if (without_trailing_blanks(c->name()) != "dataset") continue;
    const std::string path = indexed("dataset", ++k, n);
    check_members(errh, c, {.name = "a dataset description", .keys = dataset_keys, .path = path, .homes = job_homes});
    const Json_value* variables = c->kind() == Json_kind::object ? json_find_child(c, "variables") : nullptr;
    if (variables == nullptr || variables->kind() != Json_kind::array) continue;
    for (std::int64_t j = 1; j <= variables->child_count() && !errh.terminate; ++j) {
      check_members(errh, variables->child(j),
                    {.name = "a variable description", .keys = variable_keys, .path = path + ".variables",
                     .index = j, .homes = {}});
    }
  }
}

// The entries "grm_file" and "marker_file" (objects, or lists of objects):
// each is checked against the keys of the reader it goes to, chosen as the
// relationship-file stage chooses it (a "grm_file" of type "ft_data" or a
// relationship-matrix extension to the matrix reader, a marker or GRR
// extension to the marker reader). An entry without a name or with another
// extension is left to that stage's own message.
void check_file_entry(Error_handler& errh, std::string_view key, const Json_value* entry, const std::string& path,
                      std::optional<std::int64_t> index) {
  if (entry == nullptr || entry->kind() != Json_kind::object) return;
  const Json_value* name = json_find_child(entry, "name");
  if (name == nullptr || name->kind() != Json_kind::string) {
    // Without a file name the reader is not known: a key that neither
    // reader reads is refused (a misspelt "name" among them), with the keys
    // of the reader the member usually goes to.
    const bool grm = key == "grm_file";
    for (const Json_value* child = entry->first_child(); child != nullptr; child = child->next_sibling()) {
      const std::string member(without_trailing_blanks(child->name()));
      if (holds(grm_keys, member) || holds(marker_keys, member)) continue;
      report_json_error(errh, {.key = member, .path = path, .index = index, .code = rje_unknown_key});
      eht_add(errh,
              "the keys allowed in " + std::string(grm ? "a relationship matrix entry" : "a marker file entry") +
                  " are: " + listed(grm ? grm_keys : marker_keys),
              etype_continuation);
      return;
    }
    return;
  }
  std::string extension;
  split_file_path(name->string(), nullptr, nullptr, &extension);
  const Json_value* type = key == "grm_file" ? json_find_child(entry, "type") : nullptr;
  const bool host_data = type != nullptr && type->kind() == Json_kind::string && type->string() == "ft_data";
  if (host_data || is_grm_extension(extension) || is_giv_extension(extension)) {
    check_members(errh, entry,
                  {.name = "a relationship matrix entry", .keys = grm_keys, .path = path, .index = index, .homes = {}});
  } else if (is_marker_extension(extension) || is_grr_extension(extension)) {
    check_members(errh, entry,
                  {.name = "a marker file entry", .keys = marker_keys, .path = path, .index = index, .homes = {}});
  }
}

void check_file_entries(Error_handler& errh, const Json_value* root) {
  for (std::string_view key : {"grm_file", "marker_file"}) {
    std::int64_t n = 0;
    for (const Json_value* c = root->first_child(); c != nullptr; c = c->next_sibling()) {
      if (without_trailing_blanks(c->name()) == key) ++n;
    }
    std::int64_t k = 0;
    for (const Json_value* c = root->first_child(); c != nullptr && !errh.terminate; c = c->next_sibling()) {
      if (without_trailing_blanks(c->name()) != key) continue;
      const std::string path = indexed(key, ++k, n);
      if (c->kind() == Json_kind::array) {
        for (std::int64_t i = 1; i <= c->child_count() && !errh.terminate; ++i)
          check_file_entry(errh, key, c->child(i), path, i);
      } else {
        check_file_entry(errh, key, c, path, std::nullopt);
      }
    }
  }
}

void check_pedigree(Error_handler& errh, const Json_value* pedigree) {
  if (pedigree == nullptr || pedigree->kind() != Json_kind::object) return;
  check_members(errh, pedigree,
                {.name = "pedigree_file", .keys = pedigree_keys, .path = "pedigree_file", .homes = {}});
  if (errh.terminate) return;
  check_members(errh, json_find_child(pedigree, "trim"),
                {.name = "pedigree_file.trim", .keys = trim_keys, .path = "pedigree_file.trim", .homes = {}});
}

void check_spline(Error_handler& errh, const Json_value* spline) {
  if (spline == nullptr || spline->kind() != Json_kind::object) return;
  check_members(errh, spline, {.name = "spline", .keys = spline_keys, .path = "spline", .homes = {}});
  if (errh.terminate) return;
  check_members(errh, json_find_child(spline, "knot_points"),
                {.name = "spline.knot_points", .keys = knot_point_keys, .path = "spline.knot_points", .homes = {}});
}

// The job's "type" names the kind of object the job is for, by a name that
// initialise takes.
void check_object_type(Error_handler& errh, const Json_value* type) {
  if (type == nullptr || type->kind() != Json_kind::string) return;
  std::string name(without_surrounding_blanks(type->string()));
  to_upper_case(name);
  if (object_type_of_name(name) != 0) return;
  eht_add(errh, {.message = "type " + std::string(without_surrounding_blanks(type->string())) +
                            " is not a kind of object: the types allowed are " + std::string(object_type_names),
                 .ecode = ehc_invalid_syntax});
}

// The job's own options: an unknown key keeps its reader's warning, a known
// one must hold the kind of value its reader reads (an API option given
// there, which is moved to "api_options", the kind of its reader there).
void check_job_options(Error_handler& errh, const Json_value* options) {
  if (options == nullptr || options->kind() != Json_kind::object) return;
  for (const Json_value* child = options->first_child(); child != nullptr; child = child->next_sibling()) {
    const std::string key(without_trailing_blanks(child->name()));
    const Key* api_option = find_key(api_option_keys, key);
    const Value_type type = api_option != nullptr ? api_option->type : job_option_type(key);
    if (!value_fits(errh, "options." + key, key, child, type)) return;
  }
}

}  // namespace

void api_check_job_keys(Error_handler& errh, Json_context& json, const Json_value* root) {
  Frame frame(errh, "API_CHECK_JOB_KEYS");
  if (root == nullptr || root->kind() != Json_kind::object) return;
  check_members(errh, root, {.name = "the top level of the job", .keys = top_level_keys, .homes = job_homes});
  if (!errh.terminate) check_job_options(errh, json_find_child(root, "options"));
  if (!errh.terminate) check_object_type(errh, json_find_child(root, "type"));
  if (!errh.terminate) check_model(errh, json_find_child(root, "model"));
  if (!errh.terminate) {
    check_members(errh, json_find_child(root, "wald"),
                  {.name = "wald", .keys = wald_keys, .path = "wald", .homes = job_homes});
  }
  if (!errh.terminate) {
    check_members(errh, json_find_child(root, "na_action"),
                  {.name = "na_action", .keys = na_action_keys, .path = "na_action", .homes = {}});
  }
  if (!errh.terminate) check_predict(errh, root);
  if (!errh.terminate) {
    check_members(errh, json_find_child(root, "data_file"),
                  {.name = "data_file", .keys = data_file_keys, .path = "data_file", .homes = {}});
  }
  if (!errh.terminate) {
    check_members(errh, json_find_child(root, "api_options"),
                  {.name = "api_options", .keys = api_option_keys, .path = "api_options", .homes = job_homes});
  }
  for (std::string_view list_name : {"initial_values", "vcm_values"}) {
    const Json_value* list = errh.terminate ? nullptr : json_find_child(root, list_name);
    if (list == nullptr || list->kind() != Json_kind::array) continue;
    for (std::int64_t k = 1; k <= list->child_count() && !errh.terminate; ++k) {
      check_members(errh, list->child(k),
                    {.name = "an element of " + std::string(list_name), .keys = initial_value_keys,
                     .path = std::string(list_name), .index = k, .homes = {}});
    }
  }
  if (!errh.terminate) check_datasets(errh, root);
  if (!errh.terminate) check_pedigree(errh, json_find_child(root, "pedigree_file"));
  if (!errh.terminate) check_file_entries(errh, root);
  if (!errh.terminate) check_spline(errh, json_find_child(root, "spline"));
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
