// factor_matrix_report: walks the model terms in order and, for each
// structure that a term links (TYFACT above 9999), hands the unstructured
// (US), factor-analytic (FA, FACV) and extended factor-analytic (XFA)
// matrices to matprt with one running table count. Other classes have no
// matrix worth showing here.
#include "reports/factor_matrix_report.hpp"

#include <algorithm>
#include <cmath>

#include "model_description/constraint_codes.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/residual_scale.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

bool shown_class(i64 c) {
  const Variance_class& v = variance_class(c);
  return v.elements == Class_elements::packed_lower || v.loadings != Class_loadings::none || v.factors_in_equations;
}

}  // namespace

double factor_report_scale(const Variance_structure_tables& vs, double residual_variance) {
  // The same rule as the variance-component table's gamma form.
  const i64 scale_parameter = vs.nsect >= 1 && vs.nrsect.allocated() ? vs.nrsect(nrsect_variance, 1) : 0;
  const bool gamma_form = vs.ntrt + vs.nsect == 2 && scale_parameter >= 1 && vs.gcon.allocated() &&
                          scale_parameter <= vs.gcon.ubound() && !residual_scale_known(vs, scale_parameter);
  return gamma_form ? residual_variance : 1.0;
}

Factor_matrix_storage fitted_factor_matrix(const Variance_structure_tables& vs, std::int64_t j) {
  Factor_matrix_storage s;
  const i64 c = vs.struc(struc_class, j), N = vs.struc(struc_order, j), p = vs.struc(struc_nparam, j);
  const i64 f = vs.struc(struc_first, j);
  if (variance_class(c).elements == Class_elements::packed_lower || N < 1 || f < 1 || !vs.gammas.allocated() ||
      f + p - 1 > vs.gammas.ubound())
    return s;
  auto theta = [&](i64 q) { return vs.gammas(f + q - 1); };
  if (variance_class(c).loadings != Class_loadings::none) {
    // Loadings factor by factor, then one variance per level.
    const i64 n = N, k = vs.struc(struc_argument, j);
    if (k < 1 || p != n * (k + 1)) return s;
    if (!s.matrix.try_allocate(1, packed_lower(n, n), 0.0)) return s;
    for (i64 a = 1; a <= n; ++a)
      for (i64 b = 1; b <= a; ++b) {
        double x = 0.0;
        for (i64 r = 1; r <= k; ++r) x += theta((r - 1) * n + a) * theta((r - 1) * n + b);
        s.matrix(packed_lower(a, b)) = x;
      }
    if (variance_class(c).loadings == Class_loadings::correlation_scale) {
      // Correlation form: unit diagonal, the variances as scales.
      if (!s.sd.try_allocate(1, n, 0.0)) return s;
      for (i64 a = 1; a <= n; ++a) {
        s.matrix(packed_lower(a, a)) = 1.0;
        s.sd(a) = std::sqrt(std::max(theta(k * n + a), 0.0));
      }
    } else {
      for (i64 a = 1; a <= n; ++a) s.matrix(packed_lower(a, a)) += theta(k * n + a);
    }
    s.stored = true;
  } else if (variance_class(c).factors_in_equations) {
    // Order n + k: the levels' Lambda Lambda' + Psi, then the factor rows
    // (the loadings and an identity).
    i64 k = p / N;
    while (k < N && (N - k) * (k + 1) < p) ++k;
    const i64 n = N - k;
    if (n < 1 || p != n * (k + 1)) return s;
    if (!s.matrix.try_allocate(1, packed_lower(N, N), 0.0)) return s;
    for (i64 r = 1; r <= k; ++r) {
      for (i64 a = 1; a <= n; ++a) {
        const double la = theta(r * n + a);
        for (i64 b = 1; b <= a; ++b) s.matrix(packed_lower(a, b)) += la * theta(r * n + b);
        s.matrix(packed_lower(n + r, a)) = la;
      }
      s.matrix(packed_lower(n + r, n + r)) = 1.0;
    }
    for (i64 a = 1; a <= n; ++a) s.matrix(packed_lower(a, a)) += theta(a);
    s.stored = true;
  }
  return s;
}

std::int64_t factor_matrix_report(Error_handler& errh, Output_table_store& store, const Factor_matrix_report_args& a) {
  Frame frame(errh, "FACTOR_MATRIX_REPORT");
  const Variance_structure_tables& vs = a.vs;
  i64 count = 0;
  if (!vs.tyfact.allocated() || !vs.struc.allocated()) return 0;
  const double scale = factor_report_scale(vs, a.residual_variance);
  for (i64 t = 1; t <= vs.tyfact.ubound(); ++t) {
    const i64 link = vs.tyfact(t);
    if (link <= tyfact_structure_unit - 1) continue;
    const i64 first = link % tyfact_structure_unit, many = link / tyfact_structure_unit;
    const std::string name = t <= a.term_names.ubound() && t >= a.term_names.lbound() ? a.term_names(t) : std::string();
    for (i64 j = first; j < first + many && j <= vs.struc.ubound2(); ++j) {
      if (j < 1 || !shown_class(vs.struc(struc_class, j))) continue;
      const Factor_matrix_storage storage = fitted_factor_matrix(vs, j);
      matprt(errh, store,
             {.parameters = vs.gammas, .order = vs.struc(struc_order, j), .nparam = vs.struc(struc_nparam, j),
              .class_code = vs.struc(struc_class, j), .first = vs.struc(struc_first, j),
              .blocks = std::max<i64>(vs.struc(struc_formed, j), 1), .storage = storage,
              .class_names = a.class_names, .term_name = name, .scale = scale, .table_count = count});
      if (errh.terminate) return count;
    }
  }
  return count;
}

}  // namespace tarvex
