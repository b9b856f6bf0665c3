// The output identifier grammar.
#include "object_output_json.hpp"
#include "string_utilities.hpp"

#include <cstdint>

#include "error_handler_output.hpp"
#include "output_tables/column_info_type.hpp"
#include "output_tables/output_scalar_type.hpp"
#include "output_tables/output_table_type.hpp"
#include "tvq_object_type.hpp"

namespace tarvex {

// Splits an identifier at its colons, finds the form that its first part names and builds that
// form's JSON text. Each branch notes in `used` how many parts it consumed, and the test at the
// end compares this with the number given, so surplus parts are refused like unknown names. Fixed
// words are tried before the store's names and tables before scalars, so a table or scalar with
// the name of an accepted fixed word can't be reached by name alone. "INPUT_JSON" is only
// recognised here: its parts go back to the caller, which makes the text.
void object_output_json(Error_handler& errh, std::string_view id, std::optional<std::string>& text,
                        const Output_table_store& store, const Error_handler& object_errh, const Tvq_object* tvq,
                        String_array* input_list) {
  if (input_list != nullptr) sat_empty(*input_list);
  Frame frame(errh, "TVO_OUTPUT_JSON");
  String_array parts = parse_string(id, {.separators = ":"});
  std::int64_t k = sat_size(parts);
  // `first` and `k` hide the prefix from the rest of the routine: "OPTIONAL:T1:FOOTNOTES" has
  // three parts, and after the prefix `first` is 2 and `k` is 2, so P(1) is "T1" and P(2) is
  // "FOOTNOTES".
  std::int64_t first = 1;
  bool optional = false;
  if (k > 0 && same_padded_text(parts.at(1), "OPTIONAL")) {
    optional = true;
    first = 2;
    --k;
  }
  // Nothing to look up ("", blanks, colons, "OPTIONAL" alone): a request
  // that names nothing is the host's mistake, never an empty success.
  if (k == 0 || is_all_blank(parts.at(first))) {
    eht_add_code(errh, ehc_invalid_input, "no output identifier given");
    return;
  }
  // P(i): part i after the optional prefix.
  auto P = [&](std::int64_t i) -> const std::string& { return parts.at(first + i - 1); };
  const std::string& name = P(1);
  // Stays 0 while no form has matched. "ERROR_INFORMATION:X" ends with `used` 1 and `k` 2, so the
  // text built for it is dropped at the end.
  std::int64_t used = 0;

  if (same_padded_text(name, "AVAILABLE_OUTPUT") || same_padded_text(name, "AVAILABLE_OUTPUT_FULL")) {
    const bool full = !same_padded_text(name, "AVAILABLE_OUTPUT");
    if (k == 1) {
      text = otst_to_jstr(store, errh, full);
      return;
    }
    const std::int64_t it = otst_find_table(store, P(2));
    if (it > 0) {
      if (k == 2) {
        text = ott_to_jstr(store.table(it), errh, {.full = full});
        return;
      }
      if (k == 3) {
        // Returns past the final test, so the optional flag is handed on for the column name,
        // which is not looked up here.
        text = ott_to_jstr(store.table(it), errh, {.full = full, .column = P(3), .optional = optional});
        return;
      }
      // Four or more parts fit no form, so the request falls through to the refusal below.
      used = 0;
    } else {
      const std::int64_t is = otst_find_scalar(store, P(2));
      if (is > 0) {
        text = ost_to_jstr(store.scalar(is), errh, full);
        used = 2;
      }
    }
  } else if (same_padded_text(name, "ERROR_INFORMATION")) {
    text = eht_to_jstr(object_errh);
    used = 1;
  } else if (same_padded_text(name, "INPUT_JSON")) {
    if (tvq != nullptr && input_list != nullptr) {
      // All parts are handed over, the "OPTIONAL" prefix and "INPUT_JSON" itself included, and
      // `text` is left unset.
      sat_move(parts, *input_list);
      return;
    }
    used = 0;
  } else if (tvq != nullptr && same_padded_text(name, "CURRENT_OPTIONS")) {
    // Without a model-fit object this word is no keyword and is looked up below like any table or
    // scalar name.
    text = tvop_to_jstr(tvq->options, errh);
    used = 1;
  } else {
    const std::int64_t it = otst_find_table(store, name);
    if (it > 0) {
      const Output_table& table = store.table(it);
      if (k == 1) {
        text = ott_to_jstr(table, errh);
        used = 1;
      } else if (same_padded_text(P(2), "FOOTNOTES")) {
        text = ott_footnotes_to_jstr(table, errh);
        used = 2;
      } else if (same_padded_text(P(2), "TITLES")) {
        text = ott_titles_to_jstr(table, errh);
        used = 2;
      } else {
        // Reached only after "FOOTNOTES" and "TITLES", so those two words mean the table's parts
        // even if a column has such a name.
        const std::int64_t column = cit_find_column(table.cinfo, P(2));
        if (column > 0) {
          text = ott_table_column_to_jstr(table, errh, column);
          used = 2;
        }
      }
    } else {
      const std::int64_t is = otst_find_scalar(store, name);
      if (is > 0) {
        text = ost_value_to_jstr(store.scalar(is), errh);
        used = 1;
      }
    }
  }

  // When building the text has already terminated the call, its own message stands and no second
  // one is added.
  if ((used == 0 || used < k) && !errh.terminate) {
    if (optional) {
      // An empty text, not an absent one: the caller can tell an optional request that found
      // nothing from one that failed.
      text = std::string();
    } else {
      text.reset();
      eht_add_code(errh, ehc_invalid_input,
                   "the output information with ID " + std::string(without_trailing_blanks(id)) + " can not be output via JSON");
    }
  }
}

}  // namespace tarvex
