// The result store of one host object (see output_table_store_type.hpp).
#include "output_table_store_type.hpp"
#include "string_utilities.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "alloc_failure.hpp"
#include "debug_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "to_string_utilities.hpp"
#include "string_array_type.hpp"

namespace tarvex {

namespace {

// Appends one empty slot holding a new record; the identifier, or 0 after an
// allocation failure (reported with size 1 and the step that failed).
template <class Holder, class Make>
std::int64_t append_slot(Array1<Holder>& slots, std::int64_t& count, Error_handler& errh, Make make) {
  // The number names the step in an allocation message: 1 for creating the array, 2 for growing
  // it, 3 for making the record. It is chosen before the lambda runs, because the lambda itself
  // allocates the array.
  const std::int32_t id = slots.allocated() ? 2 : 1;
  const bool made = eht_try_alloc(errh, 1, [&] {
    if (!slots.allocated()) slots = Array1<Holder>::from(std::vector<Holder>{});
    slots.vec().emplace_back();
  }, id);
  if (!made) return 0;
  if (!eht_try_alloc(errh, 1, [&] { make(slots.vec().back()); }, 3)) {
    // The empty slot is removed again, so the array doesn't keep a slot without a record and the
    // count, not yet raised, still matches its size.
    slots.vec().pop_back();
    return 0;
  }
  // The count rises only after both steps have succeeded. Identifiers start at 1 and equal the
  // slot's position, which leaves 0 free to mean failure or not found.
  count += 1;
  return count;
}

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(s)); }

void does_not_exist(Error_handler& errh, std::string_view name) {
  eht_add(errh, {.message = "the output information with ID " + trimmed(name) + " does not exist",
                 .ecode = ehc_invalid_input});
}

void wrong_type(Error_handler& errh, std::string_view name) {
  eht_add(errh, {.message = "the output information with ID " + trimmed(name) +
                            " can not be output via this call due to its type",
                 .ecode = ehc_invalid_input});
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration

void otst_register_table(Output_table_store& store, Error_handler& errh, std::int64_t& id,
                         std::optional<std::string_view> name) {
  Frame frame(errh, "OTST_REGISTER_TABLE");
  // A store without any array is set back to its initial state first, so the counters start from
  // their initial values when the first slot is appended.
  if (!otst_is_used(store)) otst_reset(store);
  if (store.tables.allocated() && name) {
    id = otst_find_table(store, *name);
    // A known name returns the identifier of the existing table, with its content untouched.
    // Registering the same name twice therefore gives one table and not two.
    if (id != 0) return;
  }
  // The new table doesn't receive the name here. Until the caller sets it, otst_find_table skips
  // the table, and registering the same name again would append a second one.
  id = append_slot(store.tables, store.ntables, errh,
                   [](P_output_table& slot) { slot.table = std::make_unique<Output_table>(); });
}

void otst_register_scalar(Output_table_store& store, Error_handler& errh, std::int64_t& id,
                          std::optional<std::string_view> name) {
  Frame frame(errh, "OTST_REGISTER_SCALAR");
  if (!otst_is_used(store)) otst_reset(store);
  if (store.scalars.allocated() && name) {
    id = otst_find_scalar(store, *name);
    // An existing scalar is reused, which is what makes a second save under the same name replace
    // the first value.
    if (id != 0) return;
  }
  // As with tables, the record starts without its name. The save functions set it at once through
  // ost_set_value.
  id = append_slot(store.scalars, store.nscalars, errh,
                   [](P_output_scalar& slot) { slot.scalar = std::make_unique<Output_scalar>(); });
}

// ---------------------------------------------------------------------------
// Lookup

std::int64_t otst_find_table(const Output_table_store& store, std::string_view name) {
  if (!store.tables.allocated()) return 0;
  // The search stays within both the count and the allocated size. It runs from the front, so the
  // first match wins if two tables share a name.
  const std::int64_t n = std::min(store.ntables, store.tables.size());
  for (std::int64_t i = 1; i <= n; ++i) {
    const auto& t = store.tables(i).table;
    // Slots without a table and tables that are still unnamed are skipped, so an empty name never
    // finds a table.
    if (t && !t->name.empty() && same_padded_text(t->name, name)) return i;
  }
  return 0;
}

std::int64_t otst_find_scalar(const Output_table_store& store, std::string_view name) {
  if (!store.scalars.allocated()) return 0;
  const std::int64_t n = std::min(store.nscalars, store.scalars.size());
  for (std::int64_t i = 1; i <= n; ++i) {
    const auto& s = store.scalars(i).scalar;
    if (s && s->name && same_padded_text(*s->name, name)) return i;
  }
  return 0;
}

void otst_find_table_and_column(const Output_table_store& store, std::string_view text, std::int64_t& table_id,
                                std::int64_t& column_id) {
  table_id = 0;
  column_id = 0;
  if (!store.tables.allocated()) return;
  // The request is split at colons, with no quoting characters. "fit" asks for a whole table and
  // "fit:x" for column x of the table fit.
  const String_array parts = parse_string(text, {.separators = ":", .open = "", .close = ""});
  const std::int64_t n = sat_size(parts);
  if (n == 1) {
    table_id = otst_find_table(store, parts.at(1));
  } else if (n == 2) {
    table_id = otst_find_table(store, parts.at(1));
    if (table_id != 0) {
      column_id = cit_find_column(store.table(table_id).cinfo, parts.at(2));
      // An unknown column also clears the table, so callers need to test just table_id. A table_id
      // above 0 with column_id 0 means that the whole table was asked for.
      if (column_id == 0) table_id = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Saving scalars

namespace {

Output_scalar* scalar_for_save(Output_table_store& store, Error_handler& errh, std::string_view name) {
  std::int64_t id = 0;
  otst_register_scalar(store, errh, id, name);
  // Null tells the save functions to do nothing more, since the failure has already been recorded
  // during registration.
  if (errh.terminate || id == 0) return nullptr;
  // The record is held through its own pointer, so its address stays the same when later
  // registrations make the slot array grow.
  return &store.scalar(id);
}

}  // namespace

void otst_save_scalar_integer(Output_table_store& store, Error_handler& errh, std::string_view name,
                              std::int64_t value) {
  Frame frame(errh, "OTST_SAVE_SCALAR_INTEGER");
  // The real position is skipped explicitly, because ost_set_value takes a real before an integer.
  if (Output_scalar* s = scalar_for_save(store, errh, name)) ost_set_value(*s, name, std::nullopt, value);
}

void otst_save_scalar_real_wp(Output_table_store& store, Error_handler& errh, std::string_view name, double value) {
  Frame frame(errh, "OTST_SAVE_SCALAR_REAL_WP");
  if (Output_scalar* s = scalar_for_save(store, errh, name)) ost_set_value(*s, name, value);
}

void otst_save_scalar_string(Output_table_store& store, Error_handler& errh, std::string_view name,
                             std::string_view text) {
  Frame frame(errh, "OTST_SAVE_SCALAR_STRING");
  if (Output_scalar* s = scalar_for_save(store, errh, name)) {
    ost_set_value(*s, name, std::nullopt, std::nullopt, text);
  }
}

void otst_save_scalar_logical(Output_table_store& store, Error_handler& errh, std::string_view name, bool flag) {
  Frame frame(errh, "OTST_SAVE_SCALAR_LOGICAL");
  if (Output_scalar* s = scalar_for_save(store, errh, name)) {
    // A flag is stored as the integer 1 or 0 and has the integer type, not the logical one. The
    // host therefore reads it through the integer output of otst_output_scalar.
    ost_set_value(*s, name, std::nullopt, std::int64_t{flag ? 1 : 0});
  }
}

void otst_save_json(Output_table_store& store, Error_handler& errh, std::string_view name, Json_context& ctx,
                    const Json_value* node) {
  Frame frame(errh, "OTST_SAVE_JSON");
  Output_scalar* s = scalar_for_save(store, errh, name);
  if (!s) {
    // Errors already waiting in the caller's context are still passed on, even though nothing can
    // be saved.
    parse_any_json_errors(errh, ctx);
    return;
  }
  // The saved text is always one object whose single member is the node,
  // under the node's own name: {"response": ...}. An object with members is
  // wrapped the same way as any other node, so the text is valid JSON.
  std::string text;
  if (node == nullptr) {
    // The text stays empty in this case. The scalar is still registered and typed as JSON, and the
    // recorded error is reported at the end.
    json_kind(ctx, node);  // records the missing node as an error of the JSON layer
  } else {
    Json_tree root = json_new_object("TOP_LEVEL");
    // The new root takes over whatever is added to it, so a copy goes in and the caller's tree
    // stays as it was.
    json_add(ctx, root.get(), json_clone(node));
    text = json_print(root.get());
  }
  // The text is passed as a string, and the last argument then changes the type from string to
  // JSON. Without it the scalar would be listed as an ordinary string.
  ost_set_value(*s, name, std::nullopt, std::nullopt, text, ot_col_type_json);
  parse_any_json_errors(errh, ctx);
}

// ---------------------------------------------------------------------------
// Reading for the host

void otst_add_to_jptr(const Output_table_store& store, Error_handler& errh, Json_context& ctx, Json_value* node,
                      std::optional<bool> full) {
  Frame frame(errh, "OTST_ADD_TO_JPTR");
  // Tables are written before scalars, both in the order of registration. An array that was never
  // allocated counts as 0 entries.
  const std::int64_t nt = store.tables.allocated() ? std::min(store.ntables, store.tables.size()) : 0;
  for (std::int64_t i = 1; i <= nt; ++i) {
    if (const auto& t = store.tables(i).table) ott_add_to_jptr(*t, errh, ctx, node, full);
    // A terminating error ends the listing at once, but errors held in the JSON context are handed
    // over first.
    if (errh.terminate) {
      parse_any_json_errors(errh, ctx);
      return;
    }
  }
  const std::int64_t ns = store.scalars.allocated() ? std::min(store.nscalars, store.scalars.size()) : 0;
  for (std::int64_t j = 1; j <= ns; ++j) {
    // Scalars are listed with their type and without their value, whatever the full option says.
    // The value has to be fetched by name.
    if (const auto& s = store.scalars(j).scalar) ost_add_to_jptr(*s, errh, ctx, node, false);
    if (errh.terminate) break;
  }
  parse_any_json_errors(errh, ctx);
}

std::string otst_to_jstr(const Output_table_store& store, Error_handler& errh, std::optional<bool> full) {
  Frame frame(errh, "OTST_TO_JSTR");
  Json_context ctx;
  const Json_tree root = json_new_object("TOP_LEVEL");
  otst_add_to_jptr(store, errh, ctx, root.get(), full.value_or(false));
  return json_print(root.get());
}

void otst_output_scalar(const Output_table_store& store, Error_handler& errh, std::string_view name,
                        double* real_out, std::int64_t* integer_out) {
  Frame frame(errh, "OTST_OUTPUT_SCALAR");
  const std::int64_t id = otst_find_scalar(store, name);
  if (id == 0) {
    does_not_exist(errh, name);
    return;
  }
  const Output_scalar& s = store.scalar(id);
  // One call answers one kind of value. If both pointers are given, the integer one decides and
  // the real one is left untouched.
  if (integer_out) {
    // There is no conversion between kinds: an integer scalar asked for as a real gives the type
    // message, and the output variable keeps its old value.
    if (s.type == ot_col_type_integer) {
      *integer_out = s.ival;
    } else {
      wrong_type(errh, name);
    }
  } else if (real_out) {
    if (s.type == ot_col_type_real) {
      *real_out = s.rval;
    } else {
      wrong_type(errh, name);
    }
  }
}

namespace {

// The squash of one table of the store, at either integer kind of the
// capacities (inside the caller's frame).
template <class I>
void squash_table_data(const Output_table_store& store, Error_handler& errh, double* reals, I& reals_capacity,
                       I* integers, I& integers_capacity, std::string& texts, I& texts_capacity,
                       std::string_view request, std::optional<bool> row_major) {
  std::int64_t table_id = 0, column_id = 0;
  otst_find_table_and_column(store, request, table_id, column_id);
  // An unknown table, an unknown column and a request with more than two parts all end here, and
  // the message quotes the whole request.
  if (table_id == 0) {
    does_not_exist(errh, request);
    return;
  }
  // The text buffer is emptied once the request has been resolved, so a request that isn't found
  // leaves the caller's text as it was.
  texts.clear();
  // Column 0 goes on as it is when the request named no column.
  const Ott_squash_args args{.row_major = row_major, .request = std::string(request), .icol = column_id};
  // The choice has to be made at compile time. The two functions take integer pointers and
  // capacities of different widths, so the branch not taken would not compile for the other type.
  if constexpr (std::is_same_v<I, std::int32_t>) {
    ott_squash_table_data_i4b(store.table(table_id), errh, reals, reals_capacity, integers, integers_capacity, texts,
                              texts_capacity, args);
  } else {
    ott_squash_table_data_i8b(store.table(table_id), errh, reals, reals_capacity, integers, integers_capacity, texts,
                              texts_capacity, args);
  }
}

}  // namespace

void otst_squash_table_data_i4b(const Output_table_store& store, Error_handler& errh, double* reals,
                                std::int32_t& reals_capacity, std::int32_t* integers, std::int32_t& integers_capacity,
                                std::string& texts, std::int32_t& texts_capacity, std::string_view request,
                                std::optional<bool> row_major) {
  Frame frame(errh, "OTST_SQUASH_TABLE_DATA_I4B");
  // The capacities are references all the way down, so any change made to them during the squash
  // is seen by the host.
  squash_table_data(store, errh, reals, reals_capacity, integers, integers_capacity, texts, texts_capacity, request,
                    row_major);
}

void otst_squash_table_data_i8b(const Output_table_store& store, Error_handler& errh, double* reals,
                                std::int64_t& reals_capacity, std::int64_t* integers, std::int64_t& integers_capacity,
                                std::string& texts, std::int64_t& texts_capacity, std::string_view request,
                                std::optional<bool> row_major) {
  Frame frame(errh, "OTST_SQUASH_TABLE_DATA_I8B");
  squash_table_data(store, errh, reals, reals_capacity, integers, integers_capacity, texts, texts_capacity, request,
                    row_major);
}

// ---------------------------------------------------------------------------
// Maintenance

void otst_resize(Output_table_store& store, Error_handler& errh, std::string_view name) {
  Frame frame(errh, "OTST_RESIZE");
  const std::int64_t id = otst_find_table(store, name);
  // A name that isn't found is ignored without a message, unlike in the reading functions.
  if (id != 0) ott_resize(store.table(id), errh);
}

void otst_dump(const Output_table_store& store, std::optional<std::string_view> label,
               std::optional<std::int64_t> indent, const Ott_dump_args& table_args) {
  const std::int64_t level = indent.value_or(0);
  if (label) dump_title(*label, {.framed = true, .level = level});
  pp_dump_integer_i8b_scalar("NTABLES", store.ntables, level);
  const std::int64_t nt = store.tables.allocated() ? std::min(store.ntables, store.tables.size()) : 0;
  for (std::int64_t i = 1; i <= nt; ++i) {
    const std::string name = "TABLE " + to_string_integer_i8b(i);
    if (const auto& t = store.tables(i).table) {
      nwk_dump_label(name, {.own_line = true});
      // The arguments are copied for each table so that the indent can be set one level deeper
      // without changing the caller's options.
      Ott_dump_args args = table_args;
      args.indent = level + 1;
      ott_dump(*t, name, args);
    } else {
      pp_dump_character_scalar_noalloc(name, "not allocated", 0);
    }
  }
  pp_dump_integer_i8b_scalar("NSCALARS", store.nscalars, level);
  const std::int64_t ns = store.scalars.allocated() ? std::min(store.nscalars, store.scalars.size()) : 0;
  for (std::int64_t j = 1; j <= ns; ++j) {
    const std::string name = "SCALAR " + to_string_integer_i8b(j);
    if (const auto& s = store.scalars(j).scalar) {
      nwk_dump_label(name);
      // No label is passed, because the name line above already introduces the scalar.
      ost_dump(*s, level + 1);
    } else {
      pp_dump_character_scalar_noalloc(name, "not allocated", 0);
    }
  }
  if (label) dump_title(*label, {.framed = true, .closing = true, .level = level});
  // The flush comes last so that the whole dump, closing title included, has left the buffer when
  // the function returns.
  flush_debug_channel();
}

// Use is judged by allocation and not by the counters. A store whose first record could not be
// made keeps its allocated, empty array and so counts as used.
bool otst_is_used(const Output_table_store& store) { return store.tables.allocated() || store.scalars.allocated(); }

// Assigning a fresh store destroys all tables and scalars it owned. References and identifiers
// obtained earlier must not be used afterwards.
void otst_reset(Output_table_store& store) { store = Output_table_store{}; }

}  // namespace tarvex
