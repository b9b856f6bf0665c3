// Growth, reset and increment of the factor tables; function codes; level
// and group maps.
#include "factor_tables.hpp"
#include "data/level_label_tables_type.hpp"
#include "string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tarvex {

namespace {

// Grows, clears and extends the factor tables, in which one index stands for the same factor
// throughout, and maps levels through known matrices and group values. The length_of overloads
// give an unallocated table length 0 and measure the two-dimensional one by its columns, one per
// factor. reallocate_factor_information compares these lengths; the reset and the increment call
// it before they write entries, and stop if the handler's terminate flag is set.
std::int64_t length_of(const Array1<std::int64_t>& a) { return a.allocated() ? a.size() : 0; }
std::int64_t length_of(const Array1<double>& a) { return a.allocated() ? a.size() : 0; }
std::int64_t length_of(const Factor_names& a) { return a.a.allocated() ? a.a.size() : 0; }
std::int64_t length_of(const Array2<std::int64_t>& a) { return a.allocated() ? a.columns() : 0; }

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t nearest(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

void reallocate_factor_information(Error_handler& errh, std::int64_t n, Factor_tables& t,
                                   const Factor_table_parts& parts) {
  // lo and hi are the shortest and longest table lengths; they are equal only when the compared
  // tables agree. The two optional tables join the comparison only when the caller's parts ask for
  // them.
  std::int64_t lo = std::min({length_of(t.flevel), length_of(t.nlev), length_of(t.facnam), length_of(t.inter)});
  std::int64_t hi = std::max({length_of(t.flevel), length_of(t.nlev), length_of(t.facnam), length_of(t.inter)});
  if (parts.faconst) {
    lo = std::min(lo, length_of(t.faconst));
    hi = std::max(hi, length_of(t.faconst));
  }
  if (parts.facflg) {
    lo = std::min(lo, length_of(t.facflg));
    hi = std::max(hi, length_of(t.facflg));
  }
  // Equal lengths are not enough: with nothing allocated and n at 0 they agree at 0, and the
  // allocated test is what sends the call on to make the tables.
  if (lo == hi && n <= hi && t.flevel.allocated() && t.flevel.size() >= n) return;

  // Taking the longest length evens out tables that differ: lengths 8 and 10 with n = 9 give a
  // target of 10.
  const std::int64_t target = std::max(n, hi);
  reallocate_integer_i8b_1d(errh, t.flevel, {.n = target, .keep = true, .exact = false, .fill = 0});
  // Stopping here can leave some tables longer than others; lo and hi then differ, so a later call
  // does not take the early return.
  if (errh.terminate) return;
  t.facnam.a.grow(errh, target, t.facnam.width, std::string(factor_name_fill));
  if (errh.terminate) return;
  reallocate_integer_i8b_1d(errh, t.nlev, {.n = target, .keep = true, .exact = false, .fill = 0});
  if (errh.terminate) return;
  reallocate_integer_i8b_2d(errh, t.inter,
                            {.n_rows = inter_rows, .n_columns = target, .keep = true, .exact = false, .fill = 0});
  if (errh.terminate) return;
  if (parts.faconst) {
    reallocate_real_wp_1d(errh, t.faconst, {.n = target, .keep = true, .exact = false, .fill = 0.0});
    if (errh.terminate) return;
  }
  if (parts.facflg) {
    reallocate_integer_i8b_1d(errh, t.facflg, {.n = n, .keep = true, .exact = false, .fill = 0});
  }
}

void reset_factor_information(Error_handler& errh, Factor_tables& t) {
  reallocate_factor_information(errh, t.nfact, t);
  if (errh.terminate) return;
  // Entries 1 to nfact keep their values; a negative count is treated as 0, so clearing starts at
  // 1.
  const std::int64_t from = std::max<std::int64_t>(t.nfact, 0) + 1;
  for (std::int64_t i = from; i <= t.flevel.ubound(); ++i) t.flevel(i) = 0;
  for (std::int64_t i = from; i <= t.nlev.ubound(); ++i) t.nlev(i) = 0;
  for (std::int64_t i = from; i <= t.facflg.ubound(); ++i) t.facflg(i) = 0;
  for (std::int64_t i = from; i <= t.faconst.ubound(); ++i) t.faconst(i) = 0.0;
  for (std::int64_t i = from; i <= t.facnam.a.ubound(); ++i) {
    // Goes through set rather than writing the text directly, so that the name index loses the old
    // name.
    t.facnam.a.set(i, std::string(static_cast<std::size_t>(t.facnam.width), ' '));
  }
  for (std::int64_t j = from; j <= t.inter.ubound2(); ++j) {
    for (std::int64_t k = 1; k <= inter_rows; ++k) t.inter(k, j) = 0;
  }
}

// The count rises first because it is the size asked for; the new entry's flag is written only
// once there is room. A missing increment counts as true.
void l_increment_nfact(Error_handler& errh, Factor_tables& t, std::optional<bool> increment) {
  if (!increment.value_or(true)) return;
  ++t.nfact;
  reallocate_factor_information(errh, t.nfact, t);
  if (errh.terminate) return;
  t.facflg(t.nfact) = 1;
}

std::optional<std::int64_t> factor_function_code(std::string_view prefix) {
  const std::string_view p = without_trailing_blanks(prefix);
  for (std::size_t i = 0; i < factor_function_prefixes.size(); ++i) {
    // The code is the prefix's place in the table, negated: the first gives 0 and the third gives
    // -2.
    if (factor_function_prefixes[i] == p) return -static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

Inter_row inter_row(const Factor_tables& t, std::int64_t f) {
  Inter_row r{};
  for (std::int64_t row = 1; row <= inter_rows; ++row) inter_at(r, row) = t.inter(row, f);
  return r;
}

std::int64_t resetlevel(std::int64_t level, const Inter_row& inter, const Ainv_mtxs& known,
                        std::optional<std::int64_t> fallback) {
  const std::int64_t code = inter_at(inter, inter_code);
  // The level given is ignored here, and the known matrices are not consulted.
  if (code == fcode_fam) return fallback.value_or(1);
  if (code != fcode_subset && code != fcode_group) return level;

  // The values of the known matrix at the known-matrix position; a position that names
  // nothing, or a level beyond its values, maps to no level.
  std::int64_t target = 0;
  std::int64_t offset = 0;
  std::int64_t first = 0;
  amtxs_pos_integer_i8b(known, inter_at(inter, inter_known_position), target, &offset, &first);
  if (first == 0 || target < known.m.lbound() || target > known.m.ubound()) return -1;
  const Array1<double>& values = known.m(target).ainv;
  const auto value_at = [&](std::int64_t j, double& v) {
    // Positions count from 1 within the matrix's own values: with an offset of 10, position 1 is
    // read at 11.
    const std::int64_t at = offset + j;
    if (j < 1 || !values.allocated() || at < values.lbound() || at > values.ubound()) return false;
    v = values(at);
    return true;
  };
  double v = 0.0;
  // Subset and group read the values in opposite directions. With values 4, 7 and 9, subset turns
  // level 2 into 7, while group turns level 7 into 2.
  if (code == fcode_subset) return value_at(level, v) ? nearest(v) : -1;
  for (std::int64_t j = 1; j <= inter_at(inter, inter_argument); ++j) {
    // Later positions lie further out, so the search ends at the first one past the values. When a
    // value occurs twice, the lower position is returned.
    if (!value_at(j, v)) break;
    if (nearest(v) == level) return j;
  }
  return -1;
}

std::int64_t get_trbase_nv(const Array1<std::int16_t>& codes, std::int64_t i) {
  return label_column_of_field(codes, i);
}

std::int64_t groupfac(double x, const Array1<double>& groups, std::int64_t n) {
  // Tested first because a NaN would pass both range comparisons below and then be cast to an
  // integer.
  if (!std::isfinite(x)) return 0;
  const double truncated = std::trunc(x);
  // The range is tested on the double, before the cast, so a huge x cannot overflow the integer.
  // The fraction is cut, not rounded: 2.9 looks up group 2 and 0.7 gives 0.
  if (truncated < 1.0 || truncated > static_cast<double>(n)) return 0;
  const std::int64_t i = static_cast<std::int64_t>(truncated);
  if (!groups.allocated() || i < groups.lbound() || i > groups.ubound()) return 0;
  return nearest(groups(i));
}

}  // namespace tarvex
