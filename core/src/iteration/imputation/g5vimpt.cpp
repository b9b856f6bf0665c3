// g5vimpt: after the last imputation round, the retained sums become the
// reported values: sigma^2 (when not 1) and every taking-part parameter as
// means over the rounds (the parameters back on the sigma^2 scale), with the
// parameters' standard deviations in "TABLE_VPARSUM", and per equation the
// averaged solution and its variance (between-round plus mean within-round
// sampling variance, over sigma^2). At least two retained rounds are needed.
#include <cmath>
#include <string>

#include "iteration/imputation/g5vimp.hpp"
#include "output_tables/output_scalar_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {

void g5vimpt(Error_handler& errh, const G5vimpt_args& a) {
  Frame frame(errh, "G5VIMPT");
  using i64 = std::int64_t;
  const i64 N = a.N, NG = a.NGAMMA, nr = a.n_retained;
  if (nr < 2) {
    eht_add(errh, Eht_add_args{.message = "an imputation summary needs at least two retained rounds, not " +
                                          std::to_string(nr),
                               .etype = etype_internal, .terminate = true, .iv = nr});
    return;
  }
  const double n = static_cast<double>(nr);
  Output_table& t = a.table;
  ott_reset(t);
  ott_setup(t, errh, tn_vparsum, {.nrows = std::max<i64>(NG, 1)});
  if (errh.terminate) return;
  ott_add_title(t, errh, "Variance parameter summary from " + std::to_string(nr) + " iterations");
  ott_add_column(t, errh, ot_col_type_integer, "ID", {.name = ""});
  ott_add_column(t, errh, ot_col_type_real, "MEAN", {.name = "Mean", .fmt = "g14.6"});
  ott_add_column(t, errh, ot_col_type_real, "SD", {.name = "StndDevn", .fmt = "g14.6"});
  if (errh.terminate) return;
  if (a.sigma2 != 1.0) a.sigma2 = a.P(1) / n;
  for (i64 i = 1; i <= NG; ++i) {
    if (std::abs(a.GAMMAS(i)) <= imp_parameter_floor) continue;
    const double S = a.P(i), Q = a.P(NG + i);
    const double m = S / n;
    a.GAMMAS(i) = m / a.sigma2;
    const double sd = std::sqrt(std::abs(Q - S * m) / (n - 1.0));
    a.P(i) = m;
    a.P(NG + i) = sd;
    ott_next_row(t, errh);
    ott_set_integer_values(t, errh, i);
    ott_set_real_values(t, errh, m, sd);
    if (errh.terminate) return;
  }
  for (i64 i = 2; i <= N; ++i) {
    if (a.A(2 * N + i) == 0.0) continue;
    const double sum = a.A(N + i);
    a.averages(i) = sum / n;
    a.variances(i) = ((a.A(2 * N + i) - sum * sum / n) / (n - 1.0) + a.A(3 * N + i) / n) / a.sigma2;
  }
  ott_add_footnote(t, errh, "reported solutions are averages of " + std::to_string(nr) +
                                " rounds of imputation with SE based on sampling variance");
  if (errh.terminate) return;
  ott_resize(t, errh);
}

}  // namespace tarvex
