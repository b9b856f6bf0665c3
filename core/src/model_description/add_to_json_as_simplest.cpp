// Adding a text as its simplest JSON value (see add_to_json_as_simplest.hpp).
#include "add_to_json_as_simplest.hpp"

#include <cstdint>

#include "model_description/standardise_formula_string.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::string_view temp_name = "TEMP_NAME";

void add_simplest(const Communication& comm, Json_context& json, Json_value* parent, std::string_view text,
                  std::string_view name, bool unquote, bool append, std::int64_t depth) {
  std::int64_t integer_value = 0;
  double real_value = 0.0;
  std::string text_value;
  std::int64_t kind = su_simplest_text;
  convert_to_simplest(text, integer_value, real_value, text_value, kind);
  // A bracketed list comes back from the conversion as text and is recognised here. Once depth
  // reaches json_max_depth the test fails and the list falls through to the string case, which
  // bounds the recursion.
  if (kind == su_simplest_text && str_is_vector(comm, text_value) && depth < json_max_depth) {
    Json_value* array = json_add_array(json, parent, name);
    if (array == nullptr) return;
    // Drops the first and last characters, the list's own brackets: "[1,[2,3],'x']" becomes
    // "1,[2,3],'x'".
    const std::string inner = text_value.substr(1, text_value.size() - 2);
    const std::string open = concat({"\"", std::string_view(comm.vec_open_brace).substr(0, 1)});
    const std::string close = concat({"\"", std::string_view(comm.vec_close_brace).substr(0, 1)});
    // Quotes and inner brackets are kept whole, so the example splits into the three pieces 1,
    // [2,3] and 'x', and the second becomes a nested array in the recursive call.
    const String_array pieces =
        parse_string(inner, {.separators = comm.vec_val_sep.substr(0, 1), .open = open, .close = close});
    for (std::int64_t k = 1; k <= sat_size(pieces); ++k)
      add_simplest(comm, json, array, pieces.at(k), temp_name, unquote, false, depth + 1);
    return;
  }
  Json_value* target = parent;
  // When appending, the scalar goes into the parent's array of that name. It is created on first
  // use, so repeated calls collect their values in one array.
  if (append) {
    target = json_find_child(parent, name);
    if (target == nullptr || target->kind() != Json_kind::array) target = json_add_array(json, parent, name);
    if (target == nullptr) return;
  }
  switch (kind) {
    case su_simplest_integer:
      json_add_integer(json, target, name, integer_value);
      return;
    case su_simplest_real:
      json_add_real(json, target, name, real_value);
      return;
    default: {
      // Trimming comes after unquoting, so blanks just inside the quotes are removed as well.
      if (unquote) unquote_string(text_value);
      std::string value(without_surrounding_blanks(text_value));
      // The upper-case copy serves only the comparison: "nan" becomes NoValueSupplied, while any
      // other text is stored in its own letter case.
      std::string upper = value;
      to_upper_case(upper);
      if (upper == "NAN" || upper == "NOVALUESUPPLIED") value = "NoValueSupplied";
      json_add_string(json, target, name, value);
    }
  }
}

}  // namespace

void add_to_json_as_simplest(const Communication& comm, Json_context& json, Json_value* parent, std::string_view text,
                             const Add_to_json_as_simplest_args& args) {
  add_simplest(comm, json, parent, text, args.name ? std::string_view(*args.name) : temp_name,
               args.unquote.value_or(false), args.append_to_named_array.value_or(false), 0);
}

}  // namespace tarvex
