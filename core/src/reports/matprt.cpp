// matprt: chooses where the fitted matrix is read from and fills the
// covariance/correlation table. Without standard deviations the covariances
// are the matrix times the scale and the correlations are formed from its
// diagonal; with them the matrix holds the correlations and the covariances
// are d_j m_ij d_i times the scale. The extended factor-analytic class adds
// f factor rows below its levels, shown on the loading scale. An unstructured
// matrix that is the identity is not shown.
#include "reports/matprt.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/packed_storage.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/g5veig.hpp"
#include "string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 covcor_table_kind = ott_type_full_mtx;

// A code without a name gives an empty text, so the table is still made, with no class in its
// title.
std::string class_text(const Array1<std::string>& names, i64 code) {
  if (!names.allocated() || code < names.lbound() || code > names.ubound()) return std::string();
  return std::string(without_trailing_blanks(names(code)));
}

// s(l) = 1/sqrt|m(l,l)|, 0 when that root is 0.
bool inverse_roots(Error_handler& errh, const double* m, i64 n, Array1<double>& s) {
  if (!s.try_allocate(1, std::max<i64>(n, 1), 0.0)) {
    eht_add_alloc_fail(errh, n);
    return false;
  }
  for (i64 l = 1; l <= n; ++l) {
    // `packed_lower` counts from 1 and the pointer from 0, hence the -1. The absolute value keeps
    // the root real for a negative diagonal element.
    const double r = std::sqrt(std::fabs(m[packed_lower(l, l) - 1]));
    s(l) = r == 0.0 ? 0.0 : 1.0 / r;
  }
  return true;
}

// Rows 1..rows of the display over columns 1..n from the packed matrix m:
// covariances up to the diagonal, correlations beyond; a row whose s is 0
// is all zero.
void fill_plain_rows(Output_table& t, const double* m, const Array1<double>& s, i64 rows, i64 n, double scale) {
  // The table is addressed column first, then row. The scale cancels in a correlation, so only the
  // covariances carry it. With packed values 4, 2, 9 and scale 2, row 1 is 8 and 0.333, row 2 is 4
  // and 18.
  for (i64 i = 1; i <= rows; ++i)
    for (i64 j = 1; j <= n; ++j) {
      double v = 0.0;
      if (s(i) != 0.0) v = j <= i ? m[packed_lower(i, j) - 1] * scale : s(i) * m[packed_lower(j, i) - 1] * s(j);
      t.real_col(j, i) = v;
    }
}

// All tests on class, order and storage come before the table is set up, so a matrix that is not
// shown uses up no table number.
void matprt_non_singular(Error_handler& errh, Output_table_store& store, const Matprt_args& a) {
  Frame frame(errh, "MATPRT_NON_SINGULAR");
  const Factor_matrix_storage& st = a.storage;
  const bool with_sd = st.sd.allocated() && st.sd.size() >= 1;
  // Without standard deviations, a class that is no variance matrix, or one with diagonal elements
  // only, gets no table.
  if (!with_sd && (!variance_class(a.class_code).variance_matrix ||
                   variance_class(a.class_code).elements == Class_elements::diagonal))
    return;
  // An order of 6 held in 2 blocks gives n = 3. Zero blocks give n = 0, which the next test turns
  // away; the lower bound of 1 keeps the divisor positive.
  const i64 n = a.blocks == 0 ? 0 : a.order / std::max<i64>(a.blocks, 1);
  // The matrix is read through a bare pointer from here on, so its length has to be proved against
  // the last packed position first.
  if (n < 1 || !st.matrix.allocated() || st.matrix.size() < packed_lower(n, n) || (with_sd && st.sd.size() < n)) return;
  const double* m = st.matrix.data();
  i64 id = 0;
  setup_factor_covcor_table(errh, store, a.table_count, id, n, class_text(a.class_names, a.class_code), a.term_name);
  if (errh.terminate || id == 0) return;
  Output_table& t = store.table(id);
  if (variance_class(a.class_code).factors_in_equations) {
    // Here n counts levels and factors together, and the number of factors f is recovered from
    // nparam = (n - f)(f + 1). For n = 5 and nparam = 9 the start is 9 / 5 = 1; 4 * 2 = 8 is too
    // few, so f becomes 2, where 3 * 3 = 9 fits.
    i64 f = n > 0 ? a.nparam / n : 0;
    while (f < n && (n - f) * (f + 1) < a.nparam) ++f;
    Array1<double> s;
    if (!inverse_roots(errh, m, n, s)) return;
    // Only the n - f level rows are plain, but they run over all n columns, so their last f
    // entries are correlations of levels with factors.
    fill_plain_rows(t, m, s, n - f, n, a.scale);
    // Loadings take the root of the scale, because a product of two of them then carries the whole
    // scale. The factors' own block is left unscaled up to the diagonal and shows correlations
    // beyond it.
    const double root = std::sqrt(a.scale);
    for (i64 i = n - f + 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) {
        double v = 0.0;
        if (j <= n - f) v = m[packed_lower(i, j) - 1] * root;
        else if (j <= i) v = m[packed_lower(i, j) - 1];
        else if (s(i) != 0.0) v = s(i) * m[packed_lower(j, i) - 1] * s(j);
        t.real_col(j, i) = v;
      }
  } else if (!with_sd) {
    Array1<double> s;
    if (!inverse_roots(errh, m, n, s)) return;
    fill_plain_rows(t, m, s, n, n, a.scale);
  } else {
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j)
        t.real_col(j, i) =
            j <= i ? st.sd(j) * m[packed_lower(i, j) - 1] * st.sd(i) * a.scale : m[packed_lower(j, i) - 1];
  }
  // The eigen analysis gets the table number just used, which keeps the two tables paired. It
  // takes the packed values unscaled, with the scale passed separately as multiplier.
  g5veig(errh, store,
         {.table_number = a.table_count, .packed = std::span<const double>(m, static_cast<std::size_t>(packed_lower(n, n))),
          .order = n, .matrix_name = class_text(a.class_names, a.class_code), .term_name = a.term_name,
          .multiplier = a.scale});
}

// The values are read straight from the parameter vector, which is possible only for a class whose
// parameters are the packed lower triangle itself.
void matprt_singular(Error_handler& errh, Output_table_store& store, const Matprt_args& a) {
  Frame frame(errh, "MATPRT_SINGULAR");
  if (variance_class(a.class_code).elements != Class_elements::packed_lower || a.blocks == struc_sing) return;
  const i64 n = a.order;
  const i64 count = n >= 1 ? packed_lower(n, n) : 0;
  // The whole triangle must lie inside the vector: order 3 from parameter 5 needs 6 values, the
  // last at 10.
  if (n < 1 || a.first < 1 || !a.parameters.allocated() || a.first + count - 1 > a.parameters.ubound()) return;
  // A contiguous copy of the packed values from the first parameter on.
  Array1<double> v;
  if (!v.try_allocate(1, count, 0.0)) {
    eht_add_alloc_fail(errh, count);
    return;
  }
  double sum = 0.0;
  for (i64 q = 1; q <= count; ++q) {
    v(q) = a.parameters(a.first + q - 1);
    sum += v(q);
  }
  // The comparisons are exact, so a matrix off the identity by rounding in these values is still
  // shown. For order 3 the identity is packed as 1, 0, 1, 0, 0, 1, with sum 3. Returning here
  // leaves the table count as it was.
  if (n >= 2 && v(1) == 1.0 && v(2) == 0.0 && v(3) == 1.0 && sum == static_cast<double>(n)) return;
  if (n == 1 && v(1) == 1.0) return;
  i64 id = 0;
  setup_factor_covcor_table(errh, store, a.table_count, id, n, class_text(a.class_names, vclass_us), a.term_name);
  if (errh.terminate || id == 0) return;
  Output_table& t = store.table(id);
  Array1<double> s;
  if (!inverse_roots(errh, v.data(), n, s)) return;
  fill_plain_rows(t, v.data(), s, n, n, a.scale);
  g5veig(errh, store,
         {.table_number = a.table_count, .packed = std::span<const double>(v.data(), static_cast<std::size_t>(count)),
          .order = n, .matrix_name = class_text(a.class_names, vclass_us), .term_name = a.term_name,
          .multiplier = a.scale});
}

}  // namespace

void setup_factor_covcor_table(Error_handler& errh, Output_table_store& store, std::int64_t& table_count,
                               std::int64_t& id, std::int64_t n, std::string_view class_text,
                               std::string_view term_name) {
  // `id` stays 0 until the last step, so one test by the caller covers each early return.
  id = 0;
  i64 registered = 0;
  otst_register_table(store, errh, registered);
  if (errh.terminate || registered == 0) return;
  // The count moves once the registration has succeeded; a failure in a later step still uses up
  // the number.
  ++table_count;
  Output_table& t = store.table(registered);
  ott_setup(t, errh, index_ctag(tn_factor_covcor, table_count), {.nrows = n, .nreal = n, .type = covcor_table_kind});
  if (errh.terminate) return;
  for (i64 j = 1; j <= n; ++j) {
    ott_add_column(t, errh, ot_col_type_real, index_ctag("COLUMN", j), {.fmt = "G12.4"});
    if (errh.terminate) return;
  }
  ott_add_title(t, errh,
                "Covariance/Variance/Correlation Matrix " + std::string(without_trailing_blanks(class_text)) + " " +
                    std::string(without_trailing_blanks(term_name)));
  if (errh.terminate) return;
  // The caller writes its values directly into the column storage and not row by row, so the row
  // count, the current row and the populated state are set here, before any value is in place.
  t.nrows = n;
  t.irow = n;
  t.something_allocated = true;
  ott_flag_as_populated(t, errh);
  if (errh.terminate) return;
  id = registered;
}

void matprt(Error_handler& errh, Output_table_store& store, const Matprt_args& a) {
  Frame frame(errh, "MATPRT");
  // `stored` alone decides the source; when the stored matrix is turned away, the parameter vector
  // is not tried instead.
  if (a.storage.stored) {
    matprt_non_singular(errh, store, a);
  } else {
    matprt_singular(errh, store, a);
  }
}

}  // namespace tarvex
