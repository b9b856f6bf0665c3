// Column sets (see column_info_type.hpp).
#include "column_info_type.hpp"
#include "string_utilities.hpp"

#include <algorithm>
#include <utility>

#include "debug_utilities.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

// Keeps the set of column descriptions for a result table: searching it by tag, growing it,
// clearing it, dumping it, and moving it to and from JSON. The count ncol and the array of records
// are held separately and can disagree, so the search and the dump take their loop bound from
// cit_columns_described, and the JSON writer applies its own minimum. Reading fills a local set
// first and moves it into the caller's set at the end. Each column's own members are handled by
// the icit_ functions, called once per record.
std::int64_t cit_find_column(const Column_info& cinfo, std::string_view tag) {
  const std::int64_t n = cit_columns_described(cinfo);
  const std::string_view wanted = without_trailing_blanks(tag);
  for (std::int64_t i = 1; i <= n; ++i) {
    const auto& t = cinfo.columns(i).tag;
    if (t && without_trailing_blanks(*t) == wanted) return i;
  }
  return 0;
}

// Grows only: an array that already holds n or more records is left alone, even when ncopy is
// smaller. ncol and the per-type counts are not changed here, so the caller sets them. When the
// allocation fails, the old records are still in place, since nothing has been moved yet.
void cit_resize(Column_info& cinfo, Error_handler& errh, std::int64_t n, std::optional<std::int64_t> ncopy) {
  const std::int64_t held = cinfo.columns.allocated() ? cinfo.columns.size() : 0;
  if (cinfo.columns.allocated() && held >= n) return;
  Array1<Individual_column_info> fresh;
  if (!fresh.try_allocate(1, n)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = n, .routine = "CIT_RESIZE"});
    return;
  }
  // The clamp keeps the moves inside the old array: with 3 records held, ncopy 5 keeps 3 and ncopy
  // -1 keeps none. The new array is large enough, because an allocated array reaches this point
  // only when held < n.
  const std::int64_t keep = std::clamp<std::int64_t>(ncopy.value_or(held), 0, held);
  for (std::int64_t i = 1; i <= keep; ++i) fresh(i) = std::move(cinfo.columns(i));
  cinfo.columns = std::move(fresh);
}

// The counts are cleared together with the array, so that none of them outlives the records it
// describes.
void cit_reset(Column_info& cinfo) {
  cinfo.columns.deallocate();
  cinfo.ncol = 0;
  cinfo.nc_string = 0;
  cinfo.nc_real = 0;
  cinfo.nc_integer = 0;
}

void cit_dump(const Column_info& cinfo, std::optional<std::string_view> label, std::optional<std::int64_t> indent) {
  if (label) dump_title(*label, {.level = indent});
  // With an indent the counts sit one level below the title: indent 2 puts them at level 3 and the
  // members of each column at level 4. Without one they start at level 0.
  const std::int64_t level = indent ? *indent + 1 : 0;
  pp_dump_integer_i8b_scalar("NCOL", cinfo.ncol, level);
  pp_dump_integer_i8b_scalar("NC_STRING", cinfo.nc_string, level);
  pp_dump_integer_i8b_scalar("NC_REAL", cinfo.nc_real, level);
  pp_dump_integer_i8b_scalar("NC_INTEGER", cinfo.nc_integer, level);
  const std::int64_t n = cit_columns_described(cinfo);
  for (std::int64_t i = 1; i <= n; ++i) {
    nwk_dump_label("COLUMN " + to_string_integer_i8b(i), {.level = level, .own_line = true});
    icit_dump(cinfo.columns(i), level + 1);
  }
}

namespace {

// A count read from JSON that must lie in 0..limit; code 3 naming it when not.
bool count_in_range(Error_handler& errh, std::string_view key, std::int64_t value, std::int64_t limit) {
  if (value >= 0 && value <= limit) return true;
  eht_add(errh, {.message = std::string(key) + " = " + to_string_integer_i8b(value) + " is out of range (0 to " +
                            to_string_integer_i8b(limit) + ")",
                 .ecode = ehc_invalid_input});
  return false;
}

}  // namespace

void cit_set_from_jptr(Column_info& cinfo, Error_handler& errh, Json_context& ctx, const Json_value* node) {
  Frame frame(errh, "CIT_SET_FROM_JPTR");
  // Read into a copy and keep it only when it is whole, so that a refused
  // description leaves no count without its columns.
  Column_info read;
  // The copy starts from the counts the caller's set already has, not from zero.
  read.ncol = cinfo.ncol;
  read.nc_real = cinfo.nc_real;
  read.nc_integer = cinfo.nc_integer;
  read.nc_string = cinfo.nc_string;
  get_value_from_jptr_integer_i8b_by_key(errh, ctx, node, "ncols", read.ncol);
  if (errh.terminate) {
    cit_reset(cinfo);
    return;
  }
  const Json_value* columns = json_find(node, "columns");
  const std::int64_t given = columns && columns->kind() == Json_kind::array ? columns->child_count() : 0;
  // Runs before any allocation, with a message that gives both numbers: ncols 5 with 3 column
  // objects stops here. A "columns" member that is missing or not an array counts as 0 objects.
  if (read.ncol > given) {
    eht_add(errh, {.message = "ncols = " + to_string_integer_i8b(read.ncol) + ", but only " +
                              to_string_integer_i8b(given) + " column descriptions are given",
                   .ecode = ehc_invalid_input});
    cit_reset(cinfo);
    return;
  }
  // Too large a count was caught above, so this stops a negative one, such as ncols -1.
  if (!count_in_range(errh, "ncols", read.ncol, given)) {
    cit_reset(cinfo);
    return;
  }
  // With no columns the per-type counts and the array are not read, matching cit_add_to_jptr,
  // which writes only "ncols" in that case.
  if (read.ncol == 0) {
    cinfo.ncol = 0;
    parse_any_json_errors(errh, ctx);
    return;
  }
  get_value_from_jptr_integer_i8b_by_key(errh, ctx, node, "ncols_real", read.nc_real);
  get_value_from_jptr_integer_i8b_by_key(errh, ctx, node, "ncols_integer", read.nc_integer);
  get_value_from_jptr_integer_i8b_by_key(errh, ctx, node, "ncols_string", read.nc_string);
  if (errh.terminate) {
    cit_reset(cinfo);
    return;
  }
  if (!count_in_range(errh, "ncols_real", read.nc_real, read.ncol) ||
      !count_in_range(errh, "ncols_integer", read.nc_integer, read.ncol) ||
      !count_in_range(errh, "ncols_string", read.nc_string, read.ncol)) {
    cit_reset(cinfo);
    return;
  }
  if (cinfo.columns.allocated() || !read.columns.try_allocate(1, read.ncol)) {
    eht_add_alloc_fail(errh, read.ncol);
    return;
  }
  // child(i) stays within the array because read.ncol was checked against its child count. An
  // error in one column does not end the loop.
  for (std::int64_t i = 1; i <= read.ncol; ++i) icit_set_from_jptr(read.columns(i), errh, ctx, columns->child(i));
  cinfo = std::move(read);
  parse_any_json_errors(errh, ctx);
}

std::int64_t cit_columns_described(const Column_info& cinfo) {
  // Allocation is tested first, so size() is asked only of an array that exists. With 3 records,
  // ncol 5 gives 3 and ncol -1 gives 0.
  return cinfo.columns.allocated() ? std::clamp<std::int64_t>(cinfo.ncol, 0, cinfo.columns.size()) : 0;
}

void cit_add_to_jptr(const Column_info& cinfo, Error_handler& errh, Json_context& ctx, Json_value* node,
                     std::optional<bool> full) {
  Frame frame(errh, "CIT_ADD_TO_JPTR");
  json_add_integer(ctx, node, "ncols", cinfo.ncol);
  if (cinfo.ncol > 0) {
    json_add_integer(ctx, node, "ncols_real", cinfo.nc_real);
    json_add_integer(ctx, node, "ncols_integer", cinfo.nc_integer);
    json_add_integer(ctx, node, "ncols_string", cinfo.nc_string);
    if (cinfo.columns.allocated()) {
      Json_value* array = json_add_array(ctx, node, "columns");
      const std::int64_t n = std::min(cinfo.ncol, cinfo.columns.size());
      // The test on array skips the records when the array node could not be had; errors held in
      // the context are still passed on below.
      for (std::int64_t i = 1; i <= n && array; ++i) {
        icit_add_to_jptr(cinfo.columns(i), errh, ctx, array, {.full = full});
      }
    }
  }
  parse_any_json_errors(errh, ctx);
}

}  // namespace tarvex
