// The approximate stratum variance decomposition. The inverse of the
// estimates' variance matrix is their information; its pivoted LDL' factor,
// scaled to unit residual coefficients, gives the strata as combinations
// of the components and, through the diagonal, their degrees of freedom
// (a stratum variance E with f degrees of freedom carries information
// f / (2 E^2)).
#include "reports/stratum_variance.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
constexpr i64 coefficients_per_call = 5;
}  // namespace

void l_stratumv(Error_handler& errh, Output_table_store& store, const Stratum_variance_args& a) {
  Frame frame(errh, "L_STRATUMV");
  const Array1<double>& W = *a.W;
  const Array1<double>& theta = *a.theta;
  const i64 u = theta.size();
  if (u < 2 || W.size() < packed_size(u) || a.names == nullptr || static_cast<i64>(a.names->size()) < u) return;
  auto at = [](i64 i, i64 j) { return i >= j ? packed_lower(i, j) : packed_lower(j, i); };
  Array1<double> o;
  if (!o.try_allocate(1, packed_size(u), 0.0)) {
    eht_add_alloc_fail(errh, packed_size(u));
    return;
  }
  for (i64 k = 1; k <= packed_size(u); ++k) o(k) = W(k);
  // The components on the natural scale and, when the others are ratios to
  // the scale, their variance matrix by the first-order rule.
  const double s = a.s;
  Array1<double> v = Array1<double>::sized(u, 0.0);
  for (i64 i = 1; i <= u; ++i) v(i) = W(at(i, i)) != 0.0 ? s * theta(i) : 0.0;
  if (s != 1.0) {
    const double var_s = W(at(u, u));
    for (i64 i = 1; i < u; ++i) {
      for (i64 j = 1; j <= i; ++j) {
        if (W(at(i, j)) == 0.0) continue;
        o(at(i, j)) = s * s * W(at(i, j)) + v(i) * W(at(j, u)) + v(j) * W(at(i, u)) + theta(i) * theta(j) * var_s;
      }
    }
    for (i64 j = 1; j < u; ++j) o(at(u, j)) = s * W(at(j, u)) + theta(j) * var_s;
  }
  double e = 1.0;
  for (i64 i = 1; i <= u; ++i) e = std::max(e, o(at(i, i)));
  if (e > 1000.0) {
    for (i64 k = 1; k <= packed_size(u); ++k) o(k) /= e;
  } else {
    e = 1.0;
  }
  // The information and its factor (pivot order in perm).
  double logdet = 0.0;
  Array1<i64> perm, order;
  i64 mode = g5vsmi_mode_full, n = u, nneg = 0;
  g5vsmi(errh, G5vsmi_args{.a = o, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = n,
                           .nneg = nneg});
  if (errh.terminate) return;
  mode = g5vsmi_mode_factor;
  n = u;
  g5vsmi(errh, G5vsmi_args{.a = o, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = n,
                           .nneg = nneg});
  if (errh.terminate || n < 1) return;
  // L D^(1/2), then every column scaled so that the residual (last row)
  // has coefficient 1.
  Array1<double> R = Array1<double>::sized(n, 0.0);
  for (i64 i = 1; i <= n; ++i) {
    R(i) = std::sqrt(std::abs(o(at(i, i))));
    for (i64 j = 1; j < i; ++j) o(at(i, j)) *= R(j);
    o(at(i, i)) = R(i);
  }
  for (i64 j = 1; j <= n; ++j) {
    R(j) = o(at(n, j)) > 0.0 ? 1.0 / o(at(n, j)) : 0.0;
    for (i64 k = 1; k <= j; ++k) o(at(j, k)) *= R(k);
  }
  for (i64 i = 1; i <= n; ++i) {
    const double x = v(perm(i));
    v(i) = 0.0;
    for (i64 k = 1; k <= i; ++k) v(k) += x * o(at(i, k));
  }
  i64 id = 0;
  otst_register_table(store, errh, id, tn_stratvar);
  if (errh.terminate || id == 0) return;
  Output_table& t = store.table(id);
  ott_setup(t, errh, tn_stratvar, {.nrows = n});
  if (errh.terminate) return;
  ott_add_title(t, errh, "Approximate stratum variance decomposition");
  ott_add_column(t, errh, ot_col_type_string, "STRATUM", {.name = "Stratum"});
  ott_add_column(t, errh, ot_col_type_real, "DF", {.name = "Degrees-Freedom", .fmt = "f10.2"});
  ott_add_column(t, errh, ot_col_type_real, "VAR", {.name = "Variance", .fmt = "g15.6"});
  for (i64 k = 1; k <= n; ++k) ott_add_column(t, errh, ot_col_type_real, index_ctag("COEFF", k), {.fmt = "f8.1"});
  ott_add_spanning_label(t, errh, "Component Coefficients", 4);
  if (errh.terminate) return;
  for (i64 i = 1; i <= n; ++i) {
    // Stratum i is headed by the component in pivot position i: a component
    // without information (a fixed or vanished one) leaves the factor, and
    // the components after it move up, so position and component differ.
    const i64 c = perm(i);
    const std::string name = c == u ? std::string("Residual Variance")
                                    : (*a.names)[static_cast<std::size_t>(c - 1)].substr(0, 18);
    // The matrix was divided by e: R carries 1/sqrt(e), which the degrees
    // of freedom must not.
    const double r = R(i) * std::sqrt(e);
    const double df = R(i) > 0.0 ? 2.0 * (v(i) / r) * (v(i) / r) : 0.0;
    ott_next_row(t, errh);
    ott_set_string_values(t, errh, name);
    ott_set_real_values(t, errh, df, v(i));
    for (i64 k = 1; k <= n; k += coefficients_per_call) {
      auto c = [&](i64 j) -> std::optional<double> {
        if (j > n) return std::nullopt;
        return j >= i ? o(at(j, i)) : 0.0;
      };
      ott_set_real_values(t, errh, c(k), c(k + 1), c(k + 2), c(k + 3), c(k + 4));
    }
    if (errh.terminate) return;
  }
  ott_resize(t, errh);
}

}  // namespace tarvex
