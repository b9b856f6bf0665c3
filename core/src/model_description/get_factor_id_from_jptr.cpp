// The factor number named by a JSON value.
#include <string>

#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "standardise_formula_string.hpp"
#include "string_utilities.hpp"
#include "term_names.hpp"

namespace tarvex {

// Finds the value, turns it into text, and takes that text either as a factor number directly or
// as a term to look up in facnam. A factor of 0 means none was found.
void get_factor_id_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                             const Json_value* node, std::int64_t nfact, const Factor_names& facnam,
                             std::int64_t& factor, const Factor_id_args& args) {
  Frame frame(errh, "GET_FACTOR_ID_FROM_JPTR");
  factor = 0;
  if (args.was_number != nullptr) *args.was_number = false;
  const Json_value* value = node;
  if (args.key) {
    value = json_find(node, without_trailing_blanks(*args.key));
    if (value == nullptr) {
      // A caller that passes `found` gets false and no error, even with `required` set. Without
      // `found`, only `required` reports the missing key; otherwise factor just stays 0.
      if (args.found != nullptr) {
        *args.found = false;
      } else if (args.required.value_or(false)) {
        report_json_error(errh, {.message = "unable to read value", .key = *args.key, .code = rje_invalid_value_2,
                                 .terminate = true, .json = &json, .node = node});
      }
      parse_any_json_errors(errh, json);
      return;
    }
  }

  // A scalar read: an array stands for its first element.
  if (value != nullptr && value->kind() == Json_kind::array && value->child_count() > 0) value = value->first_child();
  std::string text(without_trailing_blanks(value != nullptr && value->is_container() ? json_print(value) : json_scalar_text(value)));
  // The default replaces the marker text before parsing, so it may be a number or a term too.
  if (text == no_value_supplied && args.default_text) text = *args.default_text;

  bool not_integer = true;
  std::int64_t number = 0;
  // Numbers are tried first: 7 and "7" both give factor 7 without a name lookup.
  to_value_integer_i8b(text, number, false, &not_integer);
  if (!not_integer) {
    factor = number;
    if (args.was_number != nullptr) *args.was_number = true;
  } else {
    std::string standard;
    // The lookup uses the standardised text, while the error message below keeps the text as read.
    standardise_formula_string(errh, comm, text, standard);
    if (errh.terminate) {
      parse_any_json_errors(errh, json);
      return;
    }
    factor = get_factor_id(nfact, facnam, standard);
  }

  // An explicit 0 also counts as not found, though was_number is then true.
  if (args.found != nullptr) {
    *args.found = factor != 0;
  } else if (factor == 0) {
    report_json_error(errh, {.message = "unable to find a factor called " + text, .code = rje_invalid_value_2,
                             .terminate = true, .json = &json, .node = value});
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
