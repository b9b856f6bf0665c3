// Column sets (see column_info_type.hpp).
#include "column_info_type.hpp"

#include <algorithm>
#include <utility>

#include "report_json_error_ib.hpp"

namespace tarvex {

namespace {

std::string_view trim_right(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

}  // namespace

std::int64_t cit_find_column(const Column_info& cinfo, std::string_view tag) {
  if (!cinfo.columns.allocated()) return 0;
  const std::int64_t n = std::min(cinfo.ncol, cinfo.columns.size());
  const std::string_view wanted = trim_right(tag);
  for (std::int64_t i = 1; i <= n; ++i) {
    const auto& t = cinfo.columns(i).tag;
    if (t && trim_right(*t) == wanted) return i;
  }
  return 0;
}

void cit_resize(Column_info& cinfo, Error_handler& errh, std::int64_t n, std::optional<std::int64_t> ncopy) {
  const std::int64_t held = cinfo.columns.allocated() ? cinfo.columns.size() : 0;
  if (cinfo.columns.allocated() && held >= n) return;
  Array1<Individual_column_info> fresh;
  if (!fresh.try_allocate(1, n)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = n, .routine = "CIT_RESIZE"});
    return;
  }
  const std::int64_t keep = std::clamp<std::int64_t>(ncopy.value_or(held), 0, held);
  for (std::int64_t i = 1; i <= keep; ++i) fresh(i) = std::move(cinfo.columns(i));
  cinfo.columns = std::move(fresh);
}

void cit_reset(Column_info& cinfo) {
  cinfo.columns.deallocate();
  cinfo.ncol = 0;
  cinfo.nc_string = 0;
  cinfo.nc_real = 0;
  cinfo.nc_integer = 0;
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
      for (std::int64_t i = 1; i <= n && array; ++i) {
        icit_add_to_jptr(cinfo.columns(i), errh, ctx, array, {.full = full});
      }
    }
  }
  parse_any_json_errors(errh, ctx);
}

}  // namespace tarvex
