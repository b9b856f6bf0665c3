// The pedigree-inverse object: creation, release, check, process and the
// registration of the result record as tables and scalars.
//
// Each table is registered unnamed, set up with its name, row count and
// kind, given its columns and filled column by column from the record's
// arrays (the names are moved, not copied); each array of the record is
// released once it is in a table, so the record and the tables are not both
// held in full at once.
#include "ainv_object_type.hpp"

#include <new>
#include <vector>

#include "alloc_failure.hpp"
#include "debug_utilities.hpp"
#include "file_units.hpp"
#include "fit_job/core_data_type.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/nwk_dump_json_ib.hpp"
#include "json/report_json_error_ib.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

bool is_blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(' ') == std::string::npos;
}

// A new unnamed table of the store, set up; nullptr after a failure.
Output_table* new_table(Output_table_store& store, Error_handler& errh, std::string_view name, i64 nrows,
                        i64 type) {
  i64 id = 0;
  otst_register_table(store, errh, id);
  if (errh.terminate || id == 0) return nullptr;
  Output_table& table = store.table(id);
  ott_setup(table, errh, name, Ott_setup_args{.nrows = nrows, .type = type});
  return errh.terminate ? nullptr : &table;
}

}  // namespace

void allocate_ainv_object(Error_handler& errh, std::unique_ptr<Ainv_object>& out) {
  Frame frame(errh, "ALLOCATE_AINV_OBJECT");
  out.reset(new (std::nothrow) Ainv_object);
  if (!out) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = static_cast<std::int64_t>(sizeof(Ainv_object))});
    return;
  }
  deallocate_ainv_object(*out);
}

void deallocate_ainv_object(Ainv_object& obj) {
  eht_reset(obj.error_handler);
  tainv_reset(obj.ainv);
  otst_reset(obj.output_store);
  obj.debug_level = 0;
  obj.input_json.reset();
}

void ainv_store_jstr(Ainv_object& obj, std::string_view text) { obj.input_json = std::string(text); }

void ainv_check(Error_handler& errh, Ainv_object& obj) {
  Frame frame(errh, "AINV_CHECK");
  if (is_blank(obj.input_json)) {
    eht_add(errh, "no information on the pedigree has been supplied", etype_error);
  }
}

void ainv_process(Error_handler& errh, Ainv_object& obj) {
  Frame frame(errh, "AINV_PROCESS");
  ainv_check(errh, obj);
  // The check's error does not terminate by itself, but without a pedigree
  // there is nothing to parse: stop here, keeping the earlier results.
  if (errh.terminate || is_blank(obj.input_json)) return;

  Json_context json;
  // The name columns come out of the parse as plain strings, not nodes.
  Json_string_columns columns = pedigree_name_columns();
  Json_tree root = json_parse(json, *obj.input_json, columns);
  obj.debug_level = 0;
  get_value_from_jptr_integer_i8b_by_key(errh, json, root.get(), "options.debug", obj.debug_level,
                                         {.default_value = 0});
  if (errh.terminate) return;
  if (ainvt_debug_dump(obj, "INPUT_JSON")) nwk_dump_json_string(*obj.input_json, {.title = "INPUT JSON"});

  otst_reset(obj.output_store);
  // The tree is handed over: it is taken apart as the pedigree is read.
  call_ainverse_with_jptr(errh, json, std::move(root), columns, obj.ainv, true);
  if (!errh.terminate) ainvt_populate_table_store(obj, errh);
  if (!errh.terminate) {
    if (ainvt_debug_dump(obj, "ALL_OUTPUT_FULL")) {
      otst_dump(obj.output_store, "ALL OUTPUT", std::nullopt, {.with_data = true});
    } else if (ainvt_debug_dump(obj, "ALL_OUTPUT_INFO")) {
      otst_dump(obj.output_store, "ALL OUTPUT", std::nullopt, {.with_data = false});
    }
  }
  // The record is only a way to the tables: nothing of it outlives the call.
  tainv_reset(obj.ainv);
  parse_any_json_errors(errh, json);
}

void ainvt_populate_table_store(Ainv_object& obj, Error_handler& errh) {
  Frame frame(errh, "AINVT_POPULATE_TABLE_STORE");
  Tainverse& t = obj.ainv;
  Output_table_store& store = obj.output_store;

  if (t.inbreeding.allocated()) {
    Output_table* table = new_table(store, errh, "TABLE_AINV_INBREEDING", t.inbreeding.size(), ott_type_table);
    if (table == nullptr) return;
    ott_add_column(*table, errh, ot_col_type_real, "VALUES", {.name = "INBREEDING"});
    if (errh.terminate) return;
    ott_set_column_real_wp(*table, errh, 1, t.inbreeding.data(), t.inbreeding.size());
    if (errh.terminate) return;
    t.inbreeding.deallocate();
  }

  if (t.selfing_levels_or_gender.allocated()) {
    Output_table* table =
        new_table(store, errh, "TABLE_AINV_GENDER", t.selfing_levels_or_gender.size(), ott_type_table);
    if (table == nullptr) return;
    ott_add_column(*table, errh, ot_col_type_real, "VALUES", {.name = "GENDER"});
    if (errh.terminate) return;
    ott_set_column_real_wp(*table, errh, 1, t.selfing_levels_or_gender.data(), t.selfing_levels_or_gender.size());
    if (errh.terminate) return;
    t.selfing_levels_or_gender.deallocate();
  }

  if (t.coded_pedigree.allocated()) {
    const i64 n = t.coded_pedigree.rows();
    Output_table* table = new_table(store, errh, "TABLE_AINV_PEDIGREE", n, ott_type_table);
    if (table == nullptr) return;
    for (const char* tag : {"OFFSPRING", "MALE", "FEMALE"}) {
      ott_add_column(*table, errh, ot_col_type_integer, tag, {.name = tag});
      if (errh.terminate) return;
    }
    for (i64 c = 1; c <= 3 && n > 0; ++c) {
      ott_set_column_integer(*table, errh, c, t.coded_pedigree.column(c), n);
      if (errh.terminate) return;
    }
    t.coded_pedigree.deallocate();
  }

  Sparse_mtx_llist& a = t.a_inverse;
  if (a.LX > 0) {
    if (a.kind != sm_linked_list && a.kind != sm_sparse) {
      eht_add(errh,
              "was expecting SMTX to have a type of sm_linked_list or sm_sparse in the ainverse type, type = " +
                  sm_sparse_mtx_type_int_2_string(a.kind),
              etype_internal);
      return;
    }
    Output_table* table = new_table(store, errh, "TABLE_AINV_A", a.LX, ott_type_ainv_table);
    if (table == nullptr) return;
    ott_add_column(*table, errh, ot_col_type_real, "VALUES", {.name = "VALUES"});
    if (errh.terminate) return;
    ott_add_column(*table, errh, ot_col_type_integer, "ROWID", {.name = "ROWID"});
    if (errh.terminate) return;
    if (a.kind == sm_sparse) {
      ott_add_column(*table, errh, ot_col_type_integer, "COLID", {.name = "COLID"});
    } else {
      ott_add_column(*table, errh, ot_col_type_integer, "POS_NEXT", {.name = "NXT_LOC"});
    }
    if (errh.terminate) return;
    // Entry i: its value, then the two integers (row and column, or row and
    // next entry), in storage order.
    ott_set_column_real_wp(*table, errh, 1, a.X.data(), a.LX);
    if (errh.terminate) return;
    // The matrix holds its indices in 32 bits, the table's columns in 64:
    // each index row goes through one copy, whose failure is reported.
    std::vector<std::int64_t> column;
    if (!eht_try_alloc(errh, a.LX, [&] { column.resize(static_cast<std::size_t>(a.LX)); })) return;
    for (std::int64_t r = 1; r <= 2; ++r) {
      for (std::int64_t e = 1; e <= a.LX; ++e) column[static_cast<std::size_t>(e - 1)] = a.IX(r, e);
      ott_set_column_integer(*table, errh, r + 1, column);
      if (errh.terminate) return;
    }
    spmt_empty(a);
  }

  const i64 n_names = sat_size(t.ids);
  if (n_names > 0) {
    Output_table* table = new_table(store, errh, "TABLE_AINV_UID", n_names, ott_type_table);
    if (table == nullptr) return;
    ott_add_column(*table, errh, ot_col_type_string, "VALUES", {.name = "UID"});
    if (errh.terminate) return;
    ott_alloc_data_stores(*table, errh, n_names, {.nstring = 1});
    if (errh.terminate) return;
    String_array& column = table->string_col(1);
    for (i64 r = 1; r <= n_names; ++r) column.elements(r).text = std::move(t.ids.elements(r).text);
    table->irow = n_names;
    table->nrows = n_names;
    sat_empty(t.ids);
  }

  otst_save_scalar_real_wp(store, errh, "SCALAR_LOGDET", t.logdet);
  if (errh.terminate) return;
  otst_save_scalar_logical(store, errh, "SCALAR_INVERTED", t.inverted);
  if (errh.terminate) return;
  tainv_reset(t);
}

bool ainvt_debug_dump(const Ainv_object& obj, std::string_view category) {
  return debug_dump(obj.debug_level, category);
}

void ainvt_dump(const Ainv_object& obj, std::optional<std::string_view> title) {
  const std::string_view t = title.value_or("TVQ object");
  dump_title(t, {.framed = true});
  if (!is_blank(obj.input_json)) {
    nwk_dump_json_string(*obj.input_json, {.title = "JSON file"});
  } else if (otst_is_used(obj.output_store)) {
    otst_dump(obj.output_store, "ALL OUTPUT", std::nullopt, {.with_data = true});
  } else {
    fu_write_text(debug_channel(), "no information available");
  }
  dump_title(t, {.framed = true, .closing = true});
}

}  // namespace tarvex
