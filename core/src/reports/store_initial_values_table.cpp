// store_initial_values_table: "TABLE_INITVALS" with the columns "IDS" (ID),
// "LABELS" (Label, left), "VALUES" (Value) and "FLAGS" (Con_Flg, left), one
// row per set label in position order. Labels are compared without their
// trailing blanks; the first duplicate stops with an internal message.
#include "reports/store_initial_values_table.hpp"

#include <string_view>
#include <vector>

#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "string_utilities.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {

namespace {
// Works in two passes over the labels: the first gathers the positions that get a row and looks
// for duplicates, the second writes the rows. The table is registered between the passes, so a
// duplicate returns before the store is touched. After that, each step that can raise a
// terminating error is checked before the next stage builds on it.
constexpr std::int64_t justify_left = 1;
}

void store_initial_values_table(Error_handler& errh, Output_table_store& store, const Array1<double>& values,
                                const Array1<std::int64_t>& codes, const Array1<std::string>& labels) {
  Frame frame(errh, "STORE_INITIAL_VALUES_TABLE");
  // Holds 1-based positions, not row numbers: labels "A", "", "B" give {1, 3}, so two rows with
  // IDS 1 and 3.
  std::vector<std::int64_t> set;
  for (std::int64_t i = 1; i <= labels.size(); ++i) {
    const std::string_view label = without_trailing_blanks(labels(i));
    if (label.empty()) continue;
    for (const std::int64_t k : set) {
      if (without_trailing_blanks(labels(k)) == label) {
        eht_add(errh, {.message = "duplicate variance component label: " + std::string(label),
                       .etype = etype_internal});
        return;
      }
    }
    set.push_back(i);
  }
  std::int64_t id = 0;
  otst_register_table(store, errh, id);
  if (errh.terminate || id == 0) return;
  Output_table& table = store.table(id);
  // The row count is already final here; with no label set it is 0 and the table has columns only.
  ott_setup(table, errh, tn_initvals, {.nrows = static_cast<std::int64_t>(set.size())});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_integer, "IDS", {.name = "ID"});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_string, "LABELS", {.name = "Label", .justify = justify_left});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_real, "VALUES", {.name = "Value"});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_string, "FLAGS", {.name = "Con_Flg", .justify = justify_left});
  if (errh.terminate) return;
  for (const std::int64_t i : set) {
    ott_next_row(table, errh);
    if (errh.terminate) return;
    // Codes or values shorter than the labels are not an error: a position past their end takes
    // code 0 and value 0.0.
    const char flag[2] = {get_constraint_flag(i <= codes.size() ? codes(i) : 0), '\0'};
    ott_set_integer_values(table, errh, i);
    ott_set_string_values(table, errh, without_trailing_blanks(labels(i)), std::string_view(flag, 1));
    ott_set_real_values(table, errh, i <= values.size() ? values(i) : 0.0);
    if (errh.terminate) return;
  }
}

}  // namespace tarvex
