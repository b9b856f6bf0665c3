// g5veig: copies the scaled packed triangle into the upper triangle of a
// dense column-major matrix, asks the divide-and-conquer symmetric solver
// for its workspace and then for the eigen pairs (ascending), and writes one
// table row per eigenvalue from the largest down. A solver failure is an
// expected outcome here: no table and no message.
#include "reports/g5veig.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "lbound_array.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/packed_storage.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// One unit above 2^-53: a first component this small does not fix the sign,
// and a negative eigenvalue this small is a rounding zero.
constexpr double negligible = 1.1102230246251568e-16;
constexpr double one_decimal_above = 999.0;
constexpr i64 min_real_workspace = 7;

}  // namespace

void g5veig(Error_handler& errh, Output_table_store& store, const G5veig_args& a) {
  Frame frame(errh, "G5VEIG");
  const i64 m = a.order;
  if (m < 2) return;
  if (static_cast<i64>(a.packed.size()) < packed_lower(m, m)) {
    eht_add(errh, {.message = "eigen analysis: the packed matrix holds " + std::to_string(a.packed.size()) +
                              " values, its order " + std::to_string(m) + " needs " +
                              std::to_string(packed_lower(m, m)),
                   .etype = etype_internal,
                   .terminate = true});
    return;
  }
  blas_int n = 0;
  if (!blas_narrow(errh, m, n, "order of the eigen analysis")) return;
  Array1<double> x, w;
  if (!x.try_allocate(1, m * m, 0.0) || !w.try_allocate(1, m, 0.0)) {
    eht_add_alloc_fail(errh, m * m);
    return;
  }
  // Row i of the packed triangle becomes column i of the upper triangle.
  double trace = 0.0;
  for (i64 i = 1; i <= m; ++i) {
    for (i64 j = 1; j <= i; ++j) x((i - 1) * m + j) = a.packed[static_cast<std::size_t>(packed_lower(i, j) - 1)] * a.multiplier;
    trace += x((i - 1) * m + i);
  }
  const char jobz = 'V', uplo = 'U';
  blas_int info = 0, query = -1, liwork = 0;
  double lwork_opt = 0.0;
  dsyevd_(&jobz, &uplo, &n, x.data(), &n, w.data(), &lwork_opt, &query, &liwork, &query, &info, 1, 1);
  if (info != 0) return;
  const i64 lwork = std::max<i64>(min_real_workspace, static_cast<i64>(lwork_opt));
  const i64 liw = std::max<i64>(liwork, 1);
  blas_int lw = 0, li = 0;
  if (!blas_narrow(errh, lwork, lw, "eigen workspace") || !blas_narrow(errh, liw, li, "eigen workspace")) return;
  Array1<double> work;
  Array1<blas_int> iwork;
  if (!work.try_allocate(1, lwork, 0.0) || !iwork.try_allocate(1, liw, 0)) {
    eht_add_alloc_fail(errh, std::max(lwork, liw));
    return;
  }
  dsyevd_(&jobz, &uplo, &n, x.data(), &n, w.data(), work.data(), &lw, iwork.data(), &li, &info, 1, 1);
  if (info != 0) return;
  for (i64 c = 1; c <= m; ++c) {
    const i64 base = (c - 1) * m;
    i64 lead = 1;
    if (std::fabs(x(base + 1)) <= negligible)
      for (i64 i = 2; i <= m; ++i)
        if (std::fabs(x(base + i)) > std::fabs(x(base + lead))) lead = i;
    if (x(base + lead) < 0.0)
      for (i64 i = 1; i <= m; ++i) x(base + i) = -x(base + i);
    if (w(c) < 0.0 && std::fabs(w(c)) <= negligible) w(c) = 0.0;
  }
  // The rows from the largest eigenvalue down (the solver's are ascending).
  Array2<double> rows;
  if (!rows.try_allocate(1, m, 1, m + 3, 0.0)) {
    eht_add_alloc_fail(errh, m * (m + 3));
    return;
  }
  double cumulative = 0.0;
  for (i64 r = 1; r <= m; ++r) {
    const i64 c = m + 1 - r;
    cumulative += w(c);
    rows(r, 1) = w(c);
    rows(r, 2) = 100.0 * w(c) / trace;
    rows(r, 3) = 100.0 * cumulative / trace;
    for (i64 i = 1; i <= m; ++i) rows(r, 3 + i) = x((c - 1) * m + i);
  }
  i64 id = 0;
  otst_register_table(store, errh, id);
  if (errh.terminate || id == 0) return;
  Output_table& t = store.table(id);
  ott_setup(t, errh, index_ctag(tn_factor_eigen, a.table_number), {.nrows = m, .nreal = m + 3});
  if (errh.terminate) return;
  ott_add_column(t, errh, ot_col_type_real, "EIGEN_VALUES",
                 {.name = "Eigen values", .fmt = w(m) > one_decimal_above ? "F10.1" : "F10.4"});
  ott_add_column(t, errh, ot_col_type_real, "EIGEN_PERCENT", {.name = "Percentage", .fmt = "F10.4"});
  ott_add_column(t, errh, ot_col_type_real, "EIGEN_TOTAL", {.name = "Total %", .fmt = "F10.4"});
  for (i64 i = 1; i <= m; ++i)
    ott_add_column(t, errh, ot_col_type_real, index_ctag("EIGEN_VECTOR", i), {.name = std::to_string(i), .fmt = "F10.4"});
  ott_add_title(t, errh,
                "Eigen Analysis of " + std::string(without_trailing_blanks(a.matrix_name)) + " matrix for " +
                    std::string(without_trailing_blanks(a.term_name)));
  if (errh.terminate) return;
  for (i64 k = 1; k <= m + 3; ++k) ott_set_column_real_wp(t, errh, k, &rows(1, k), m);
  if (errh.terminate) return;
  ott_flag_as_populated(t, errh);
}

}  // namespace tarvex
