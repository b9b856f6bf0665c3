// The variance-matrix file: see variance_matrix_file.hpp.
#include "reports/variance_matrix_file.hpp"

#include <algorithm>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "lbound_array.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
// Must equal the repeat count in the "(5e15.6)" format below, so that each flush writes one full
// record.
constexpr i64 per_line = 5;
}  // namespace

void prepare_variance_matrix(Array1<double>& matrix, std::int64_t n, std::int64_t shift, bool scaled,
                             double scale) {
  const i64 size = matrix.allocated() ? matrix.size() : 0;
  const i64 offset = std::max<i64>(shift - 1, 0);
  // With shift 1 the offset is 0, as with shift 0, so only the scaling can change anything; with
  // neither in force the loops are skipped.
  if (shift == 0 && !scaled) return;
  for (i64 k = 2; k <= n; ++k)
    for (i64 j = 2; j <= k; ++j) {
      // Packed positions rise through the loops and the source is never before its target, so a
      // shifted element is read before it can be overwritten. With shift 2, element (2, 2) at
      // position 3 takes the value at position 4.
      const i64 p = packed_lower(k, j);
      // The source of a shifted copy lies within the matrix, else the
      // element keeps its value.
      if (p + offset > size) continue;
      const double v = matrix(matrix.lbound() + p + offset - 1);
      matrix(matrix.lbound() + p - 1) = scaled ? v * scale : v;
    }
}

void write_variance_matrix_file(Error_handler& errh, const Variance_matrix_file_args& a) {
  Frame frame(errh, "VARIANCE_MATRIX_FILE");
  // Works in place, so preparing the same matrix a second time would shift and scale it again.
  prepare_variance_matrix(a.matrix, a.n, a.shift, a.scaled, a.scale);
  std::int32_t unit = -1;
  if (fu_open_new_unit(unit, {.file = a.file, .status = "replace", .form = "formatted", .action = "write"}) !=
      fu_ok) {
    eht_add(errh, {.message = "unable to open file " + a.file, .etype = etype_error, .terminate = true});
    return;
  }
  const i64 m = std::min<i64>(a.count, a.matrix.allocated() ? a.matrix.size() : 0);
  std::vector<Fortran_value> line;
  for (i64 p = 1; p <= m; ++p) {
    line.emplace_back(a.matrix(a.matrix.lbound() + p - 1));
    // The last line may be short: with m = 7 it holds two values.
    if (static_cast<i64>(line.size()) == per_line || p == m) {
      fu_write_formatted(unit, "(5e15.6)", line);
      line.clear();
    }
  }
  fu_close(unit);
}

}  // namespace tarvex
