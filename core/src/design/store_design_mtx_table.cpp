// store_design_mtx_table: the design rows as the output table
// "TABLE_DESIGN_MTX", one table row per stored entry: its value ("VALUES"),
// its design row ("ROWID") and its column ("COLID"), in row order. A job
// asks for it with the "design" option; nothing is registered for rows
// that were never formed.
#include "design/design.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {

void store_design_mtx_table(Error_handler& errh, Output_table_store& store, const Design_rows& rows) {
  Frame frame(errh, "STORE_DESIGN_MTX_TABLE");
  const Design_mtx& d = rows.rows;
  const std::int64_t n = d.nentries;
  if (!d.is_setup || n < 1 || rows.n_rows < 1) return;
  std::int64_t id = 0;
  otst_register_table(store, errh, id);
  if (errh.terminate || id == 0) return;
  Output_table& table = store.table(id);
  ott_setup(table, errh, tn_design_mtx, Ott_setup_args{.nrows = n});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_real, "VALUES", {.name = "VALUES"});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_integer, "ROWID", {.name = "ROWID"});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_integer, "COLID", {.name = "COLID"});
  if (errh.terminate) return;
  Array1<std::int64_t> row_ids;
  if (!row_ids.try_allocate(1, n, 0)) {
    eht_add(errh, {.ecode = -999, .iv = n});
    return;
  }
  for (std::int64_t r = 1; r <= rows.n_rows; ++r) {
    const std::int64_t end = r < rows.n_rows ? d.row_start(r + 1) : n;
    for (std::int64_t i = d.row_start(r) + 1; i <= end; ++i) row_ids(i) = r;
  }
  ott_set_column_real_wp(table, errh, 1, d.values.data(), n);
  if (errh.terminate) return;
  ott_set_column_integer(table, errh, 2, row_ids.data(), n);
  if (errh.terminate) return;
  ott_set_column_integer(table, errh, 3, d.columns.data(), n);
}

}  // namespace tarvex
