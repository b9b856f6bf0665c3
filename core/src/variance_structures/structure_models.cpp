// Helpers shared by the variance models (structure_models.hpp): descriptors,
// the windows of a model's shared storage, band copies of packed matrices,
// the Toeplitz derivative products, and the autoregressive first rows and
// bands that the autoregressive and simultaneous autoregressive models share.
#include "variance_structures/structure_models.hpp"

#include <cmath>

#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/der_mtx_id.hpp"
#include "variance_structures/packed_products.hpp"

namespace tarvex {

using i64 = std::int64_t;

// Entry 0 goes to row 7 and entry 5 to row 12 of column m.j, the structure being evaluated.
void set_strdsc(Model_context& m, const std::array<i64, 6>& d) {
  for (i64 e = 0; e < 6; ++e) m.ev.strdsc(e + 1 + strdsc_row_offset, m.j) = d[static_cast<std::size_t>(e)];
}

void l_stlbri(Model_context& m, i64 q, const std::array<i64, 6>& d) {
  for (i64 e = 0; e < 6; ++e) m.ev.gamdsc(e + 1, q) = d[static_cast<std::size_t>(e)];
}

// Reserves one stretch of the work store cut into consecutive windows, in the order of the list.
// The list must not be longer than the arrays in the arguments and in `out`, as no length is
// checked here.
bool reserve_windows(Error_handler& errh, Ainv_mtxs& work, std::initializer_list<Model_window> windows,
                     const char* label, Model_windows& out) {
  Setup_der_mtx_ids_contig_args w;
  std::size_t k = 0;
  for (const Model_window& x : windows) {
    w.windows[k].size = x.size;
    if (x.name) w.windows[k].name = std::string(x.name);
    // The results are written through these pointers during the call below, so `out` has to stay
    // in place until it returns.
    w.windows[k].out = {&out.id[k], &out.pos, nullptr, &out.first[k]};
    ++k;
  }
  w.label = std::string(label);
  setup_der_mtx_ids_contig(errh, work, w);
  // Also false when the handler was already set to terminate before the call.
  return !errh.terminate;
}

void model_alloc_failure(Error_handler& errh, i64 size) {
  eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail, .iv = size});
}

// Copies diagonal by diagonal, the main one first. For n 3 and width 1 the order is (1,1), (2,2),
// (3,3), (2,1), (3,2). A width of n or more adds nothing further.
void l_g5vvp7(const double* packed, i64 n, double* band, i64 width) {
  i64 k = 0;
  for (i64 t = 0; t <= width; ++t)
    for (i64 i = 1; i + t <= n; ++i) band[k++] = packed[packed_lower(i + t, i) - 1];
}

// The derivative of a Toeplitz matrix is given by its first row `d` alone. It is expanded to
// packed form and combined with the packed inverse `vi`, giving the trace and the product matrix
// in `out`, which is reallocated only if too small.
bool l_g5vvsa(Error_handler& errh, const double* d, const double* vi, i64 n, double& trace, Array1<double>& out) {
  const i64 np = n * (n + 1) / 2;
  Array1<double> dp, w, v;
  if (!dp.try_allocate(1, np) || !w.try_allocate(1, n * n) || !v.try_allocate(1, np) ||
      (out.size() < np && !out.try_allocate(1, np))) {
    model_alloc_failure(errh, n * n);
    return false;
  }
  // Each entry depends only on its distance from the diagonal, so (3,1) takes d[2] and both (2,1)
  // and (3,2) take d[1].
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= i; ++k) dp(packed_lower(i, k)) = d[i - k];
  for (i64 k = 1; k <= np; ++k) v(k) = vi[k - 1];
  trace = g5vvtr(v, dp, n);
  g5vvaa(out, v, dp, w, n);
  return true;
}

// The caller chooses the severity: with etype_error the run is told to terminate, with anything
// else the message is only recorded.
void failed_to_invert(Error_handler& errh, const char* what, i64 minor, i64 etype) {
  eht_add(errh, Eht_add_args{.message = std::string("failed to invert the ") + what +
                                        " structure (leading minor order=" + to_string_integer_i8b(minor) + ")",
                             .etype = etype,
                             .terminate = etype == etype_error});
}

void ar3_first_row(const double phi[3], i64 n, double* r, double* const dr[3]) {
  const double p1 = phi[0], p2 = phi[1], p3 = phi[2];
  // The common divisor from solving the two equations for lags 1 and 2 together. It must not be 0,
  // and that is not tested here.
  const double a = 1.0 - p2 - p3 * (p3 + p1);
  double row[3], d[3][3];
  row[0] = 1.0;
  row[1] = (p1 + p2 * p3) / a;
  row[2] = (p1 * (p1 + p3) + p2 * (1.0 - p2)) / a;
  // Each derivative is the quotient rule written as (N' - a' * row) / a, where a' is -p3, -1 and g
  // for the three parameters in turn.
  d[0][0] = 0.0;
  d[0][1] = (1.0 + p3 * row[1]) / a;
  d[0][2] = (2.0 * p1 + p3 + p3 * row[2]) / a;
  d[1][0] = 0.0;
  d[1][1] = (p3 + row[1]) / a;
  d[1][2] = (1.0 - 2.0 * p2 + row[2]) / a;
  const double g = -2.0 * p3 - p1;
  d[2][0] = 0.0;
  d[2][1] = (p2 - g * row[1]) / a;
  d[2][2] = (p1 - g * row[2]) / a;
  // The closed forms cover three lags, so a shorter row takes just the part it has room for.
  for (i64 i = 0; i < std::min<i64>(n, 3); ++i) {
    r[i] = row[i];
    for (int m = 0; m < 3; ++m) dr[m][i] = d[m][i];
  }
  // From lag 3 on, the recurrence gives each value from the three before it. Parameters 0.5, 0, 0
  // give 1, 0.5, 0.25, 0.125. The derivatives follow by the product rule, hence the extra term r[i
  // - m - 1].
  for (i64 i = 3; i < n; ++i) {
    r[i] = p1 * r[i - 1] + p2 * r[i - 2] + p3 * r[i - 3];
    for (i64 m = 0; m < 3; ++m)
      dr[m][i] = r[i - m - 1] + p1 * dr[m][i - 1] + p2 * dr[m][i - 2] + p3 * dr[m][i - 3];
  }
}

// Fills the first row and the inverse band of one matrix, either scaled to correlations or as
// covariances for unit innovations. The first two places of r, dr1 and dr2 are written whatever n
// is, so they must exist.
Ar2_result ar2_values(double p1, double p2, bool correlation_form, i64 n, double* r, double* dr1, double* dr2,
                      double* band, double* dband1, double* dband2) {
  const double c = 1.0 + p2, e = 1.0 - p2, t = c * (e * e - p1 * p1);
  double big_a = 1.0, u = 0.0, v = 0.0;
  if (correlation_form) {
    r[0] = 1.0;
    r[1] = p1 / e;
    dr1[0] = 0.0;
    dr1[1] = 1.0 / e;
    dr2[0] = 0.0;
    dr2[1] = r[1] * dr1[1];
    // The correlation matrix is the covariance matrix times t / e, so its inverse is Q divided by
    // that. u and v are the derivatives of this factor; in covariance form it stays 1 and they
    // stay 0.
    big_a = t / e;
    u = -2.0 * c * p1 / e;
    v = -2.0 * (p2 + p1 * p1 / (e * e));
  } else {
    r[0] = e / t;
    r[1] = p1 / t;
    dr1[0] = 2.0 * c * p1 * r[0] * r[0] / e;
    dr1[1] = 2.0 * c * r[1] * r[1] + 1.0 / t;
    dr2[0] = 2.0 * r[0] * r[0] * (p2 + (p1 / e) * (p1 / e));
    dr2[1] = (1.0 + p1 * p1 + 2.0 * p2 - 3.0 * p2 * p2) * p1 / (t * t);
  }
  for (i64 i = 2; i < n; ++i) {
    r[i] = p1 * r[i - 1] + p2 * r[i - 2];
    dr1[i] = r[i - 1] + p1 * dr1[i - 1] + p2 * dr1[i - 2];
    dr2[i] = r[i - 2] + p1 * dr2[i - 1] + p2 * dr2[i - 2];
  }
  // The exact AR(2) precision band Q (unit innovations) with its partial
  // derivatives; the inverse is Q / A and its negated derivative
  // -Q'/A + Q A'/A^2.
  struct Q {
    double q, d1, d2;
  };
  auto diag = [&](i64 i) -> Q {
    const i64 from_end = std::min(i, n + 1 - i);
    if (from_end == 1) return {1.0, 0.0, 0.0};
    // With three levels the middle row is second from both ends, so this case must be tested
    // before the next one.
    if (n == 3) return {1.0 + p1 * p1 - p2 * p2, 2.0 * p1, -2.0 * p2};
    if (from_end == 2) return {1.0 + p1 * p1, 2.0 * p1, 0.0};
    return {1.0 + p1 * p1 + p2 * p2, 2.0 * p1, 2.0 * p2};
  };
  auto off1 = [&](i64 i) -> Q {  // between i and i + 1
    if (i == 1 || i == n - 1) return {-p1, -1.0, 0.0};
    return {-p1 * e, -e, p1};
  };
  const Q off2{-p2, 0.0, -1.0};
  const double a2 = big_a * big_a;
  i64 k = 0;
  // The counter k runs on through the three loops below, so their order sets the layout: main
  // diagonal, first, then second off-diagonal, as l_g5vvp7 lays out a width of 2. For n 5 that is
  // 5 + 4 + 3 = 12 values.
  auto put = [&](const Q& q) {
    band[k] = q.q / big_a;
    dband1[k] = -q.d1 / big_a + q.q * u / a2;
    dband2[k] = -q.d2 / big_a + q.q * v / a2;
    ++k;
  };
  for (i64 i = 1; i <= n; ++i) put(diag(i));
  for (i64 i = 1; i <= n - 1; ++i) put(off1(i));
  for (i64 i = 1; i <= n - 2; ++i) put(off2);
  Ar2_result out;
  const double dn = static_cast<double>(n);
  // In correlation form with p1 0.5, p2 0 and n 3, both big_a and c * t are 0.75, which leaves 2 *
  // log(0.75).
  out.logdet = dn * std::log(std::fabs(big_a)) - std::log(std::fabs(c * t));
  // The traces are the derivatives of the log-determinant above with respect to p1 and p2, so the
  // three lines must change together.
  out.trace[0] = dn * u / big_a + 2.0 * c * p1 / t;
  out.trace[1] = dn * v / big_a + (2.0 * p1 * p1 + 4.0 * p2 * e) / t;
  return out;
}

}  // namespace tarvex
