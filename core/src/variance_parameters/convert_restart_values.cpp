// convert_restart_values: the values of one saved structure block into the
// matching structure of the current fit. The same model takes a plain copy
// (fixed parameters keep their values); a changed model takes the values that
// the pair of models allows: a diagonal or correlation model grows into an
// unstructured or factor-analytic one, a factor-analytic model gains a
// factor, an extended factor-analytic model becomes its full covariance, and
// so on. Pairs that no rule covers keep their current values.
#include <algorithm>
#include <cmath>
#include <vector>

#include "string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_parameters/restart_files.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "data/option_slots.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Single-precision constants of the conversions, widened.
constexpr double f_0_1 = double(0.1f);
constexpr double f_0_8 = double(0.8f);
constexpr double f_0_99 = double(0.99f);
constexpr double f_0_01 = double(0.01f);
constexpr double f_1e_5 = double(1e-5f);
// The floor of variances taken into an unstructured matrix (double precision).
constexpr double variance_floor = 1e-5;
// Penalty settings that a new factor asks for.
constexpr i64 penalty_extra_factor = 20;
constexpr i64 penalty_xfa_start = 30;

struct Conversion {
  Error_handler& errh;
  const Restart_view& core;
  i64 column;
  i64 o, n, s;      // saved order, count, class
  i64 oc, nc, c, f;  // current order, count, class, first parameter
  const Array1<double>& W;
  bool took = false;  // a value was copied (the same model)

  const Variance_class& saved_class() const { return variance_class(s); }
  const Variance_class& current_class() const { return variance_class(c); }
  double& G(i64 i) { return core.vstructs.gammas(f + i - 1); }
  i64 gcon(i64 i) const { return core.vstructs.gcon(f + i - 1); }
  double w(i64 i) const { return W(i); }

  void raise_penalty(i64 at_least) { core.aipenalty = std::max(core.aipenalty, at_least); }

  // The stage of the factor-analytic schedule in force; a conversion into
  // an XFA structure chooses one where neither the job nor an earlier
  // conversion did.
  i64 xfa_schedule() const { return xfa_schedule_in_force(core.restart, core.integer_options(aiopt_xfa_schedule)); }

  // Rule 1: the same model.
  void copy() {
    for (i64 e = 1; e <= n; ++e) {
      if (gcon(e) == gcon_fixed) {
        if (G(e) != w(e))
          eht_add(errh, {.message = "Fixed variance parameters NOT updated from .rsv file", .etype = etype_warning});
      } else {
        G(e) = w(e);
        took = true;
      }
    }
    if (variance_class(c).values_factored && current_class().loadings != Class_loadings::correlation_scale)
      core.vstructs.struc(struc_fa_flag, column) = 1;
  }

  // An FA block of one more factor: the old loadings and the specific
  // variances where the current ones are not zero.
  void fa_one_more_factor() {
    if (xfa_schedule() == 0) core.restart.xfa_schedule = 4;
    for (i64 i = 1; i <= n - o; ++i)
      if (G(i) != 0.0) G(i) = w(i);
    for (i64 i = 1; i <= o; ++i)
      if (G(n + i) != 0.0) G(n + i) = w(n - o + i);
  }

  // Rule 2: current FA of the same order.
  void into_fa() {
    if (saved_class().elements == Class_elements::diagonal && nc == 2 * n) {
      for (i64 i = 1; i <= n; ++i) {
        G(n + i) = w(i);
        if (G(i) == 0.0) G(i) = f_0_1;
      }
    } else if (saved_class().correlation_parameters && n >= 2 && nc == 2 * (n - 1)) {
      for (i64 i = 1; i <= n - 1; ++i) {
        G(n - 1 + i) = w(i + 1);
        G(i) = std::sqrt(std::abs(w(1)));
      }
    } else if (saved_class().loadings == Class_loadings::correlation_scale && nc == n + o) {
      fa_one_more_factor();
    }
  }

  // Rule 5's one-factor start of an XFA of one more level.
  void xfa_one_factor() {
    raise_penalty(penalty_xfa_start);
    if (saved_class().elements == Class_elements::diagonal) {
      for (i64 i = 1; i <= n && n + i <= nc; ++i) {
        G(i) = 0.5 * w(i);
        G(n + i) = std::sqrt(std::abs(f_0_1 * w(i)));
      }
    } else if (saved_class().elements == Class_elements::packed_lower) {
      xfa_from_us(1);
    }
  }

  void xfa_from_us(i64 k) {
    if (o < 1 || n != o * (o + 1) / 2 || nc != o * (k + 1)) return;
    std::vector<double> packed(static_cast<std::size_t>(n));
    for (i64 e = 1; e <= n; ++e) packed[static_cast<std::size_t>(e - 1)] = w(e);
    us2xfa(errh, packed.data(), o, &G(1), k);
  }

  // Rule 4 with a current XFA of one more factor.
  void xfa_one_more_factor() {
    const i64 t = nc - n;
    if (t < 1 || n % t != 0) return;
    raise_penalty(penalty_extra_factor);
    for (i64 i = t + 1; i <= n; ++i) G(i) = f_0_99 * w(i);
    i64 z = 0;
    for (i64 i = 1; i <= t; ++i) {
      if (G(i) == 0.0) {
        ++z;
        G(n + i) = f_0_1 * G(n - t + i);
      } else {
        G(i) = w(i) != 0.0 ? f_0_8 * w(i) : f_0_1 * G(i);
        G(n + i) = f_0_1 * std::sqrt(std::abs(G(i))) + f_1e_5;
      }
    }
    if (z == t) {
      i64 best = n + 1, before = 0;
      for (i64 i = n + 2; i <= n + t; ++i) {
        if (std::abs(G(i)) > std::abs(G(best))) {
          before = best;
          best = i;
        }
      }
      G(best) *= -f_0_01;
      G(before == 0 ? best - 1 : before) *= -f_0_1;
    } else {
      const i64 old_factors = n / t - 1;
      i64 j = 0;
      double largest = 0.0;
      for (i64 i = 1; i <= t; ++i) {
        double total = w(i);
        for (i64 r = 1; r <= old_factors; ++r) total += w(t + (r - 1) * t + i) * w(t + (r - 1) * t + i);
        if (total <= 0.0) continue;
        const double ratio = G(i) / total;
        if (j == 0 || ratio > largest) {
          j = i;
          largest = ratio;
        }
      }
      if (j >= 1) G(n + j) *= -4.0;
    }
    if (xfa_schedule() == 0) {
      const i64 v = (4 * nc) / t;
      core.restart.xfa_schedule =
          core.maxiterations == maxiterations_not_given ? v : std::min(core.maxiterations / 2 + 1, v);
    }
  }

  // Element (i, j), j <= i, of the current US block.
  double& us(i64 i, i64 j) { return G(i * (i - 1) / 2 + j); }

  // Rule 6: current COR of the same order.
  void into_cor() {
    if (saved_class().elements == Class_elements::diagonal &&
        (nc == n + 1 || nc == 2 * n - 1 || nc == n * (n + 1) / 2)) {
      for (i64 e = 1; e <= nc - n; ++e)
        if (G(e) == 0.0) G(e) = f_0_1;
      for (i64 i = 1; i <= n; ++i) G(nc - n + i) = w(i);
    } else if (saved_class().loadings == Class_loadings::correlation_scale && nc == o * (o + 1) / 2 && n % o == 0) {
      const i64 k = n / o - 1;
      for (i64 e = 1; e <= nc; ++e) G(e) = 0.0;
      for (i64 i = 1; i <= o; ++i) G(nc - o + i) = w(o * k + i);
      i64 e = 0;
      for (i64 i = 2; i <= o; ++i)
        for (i64 j = 1; j < i; ++j) {
          ++e;
          for (i64 r = 1; r <= k; ++r) G(e) += w((r - 1) * o + i) * w((r - 1) * o + j);
        }
    }
  }

  // Rule 7: current US.
  void into_us() {
    if (saved_class().factors_in_equations && oc >= 1 && o >= oc && n == oc * (o - oc + 1)) {
      const i64 p = oc, k = o - oc;
      for (i64 e = 1; e <= nc; ++e) G(e) = 0.0;
      for (i64 i = 1; i <= p; ++i) {
        us(i, i) = w(i);
        for (i64 j = 1; j <= i; ++j)
          for (i64 r = 1; r <= k; ++r) us(i, j) += w(p + (r - 1) * p + i) * w(p + (r - 1) * p + j);
      }
      return;
    }
    if (o != oc || nc != o * (o + 1) / 2) return;
    std::vector<double> v(static_cast<std::size_t>(o + 1), 0.0);
    if (saved_class().elements == Class_elements::diagonal && n == o) {
      for (i64 i = 1; i <= n; ++i) v[i] = std::max(w(i), variance_floor);
      for (i64 i = 1; i <= n; ++i)
        for (i64 j = 1; j <= i; ++j)
          us(i, j) = (static_cast<double>(n - (i - j)) / static_cast<double>(n)) * std::sqrt(v[i] * v[j]);
    } else if (saved_class().correlation_parameters && (n == o + 1 || n == 2 * o - 1 || n == o * (o + 1) / 2)) {
      for (i64 i = 1; i <= o; ++i) v[i] = std::max(w(n - o + i), variance_floor);
      i64 e = 0;
      for (i64 i = 1; i <= o; ++i) {
        us(i, i) = v[i];
        for (i64 j = 1; j < i; ++j) {
          ++e;
          const double rho = n == o + 1 ? w(1) : (n == 2 * o - 1 ? w(i - j) : w(e));
          us(i, j) = rho * std::sqrt(v[i] * v[j]);
        }
      }
    } else if (saved_class().loadings == Class_loadings::correlation_scale && n % o == 0 && n > o) {
      const i64 k = n / o - 1;
      for (i64 e = 1; e <= nc; ++e) G(e) = 0.0;
      for (i64 i = 1; i <= o; ++i) v[i] = std::sqrt(std::max(w(o * k + i), variance_floor));
      for (i64 i = 1; i <= o; ++i) {
        us(i, i) = v[i] * v[i];
        for (i64 j = 1; j < i; ++j) {
          double sum = 0.0;
          for (i64 r = 1; r <= k; ++r) sum += w((r - 1) * o + i) * w((r - 1) * o + j);
          us(i, j) = v[i] * v[j] * sum;
        }
      }
    }
  }

  void run() {
    // Rule 1.
    if (s == c && n == nc && (o == oc || (o < oc && saved_class().spatial_coordinates))) return copy();
    const Class_restart into = variance_class(c).restart;
    if (into == Class_restart::fa && o == oc) return into_fa();  // rule 2
    if (saved_class().loadings == Class_loadings::covariance_scale) {  // rule 3
      if (o == oc && current_class().loadings == Class_loadings::covariance_scale && o >= 1 && nc / o == n / o + 1) {
        fa_one_more_factor();
      } else if (o != oc && current_class().factors_in_equations && oc == o + 1) {
        raise_penalty(penalty_xfa_start);
      }
      return;
    }
    if (saved_class().factors_in_equations && oc == o + 1) {  // rule 4
      if (current_class().factors_in_equations) return xfa_one_more_factor();
      if (current_class().elements == Class_elements::packed_lower) return into_us();
      return;
    }
    if (into == Class_restart::xfa) {  // rule 5
      if (oc == o + 1) return xfa_one_factor();
      // Two more levels (two factors) take no values: the start values are
      // defined for one factor and for three or more.
      if (saved_class().elements == Class_elements::packed_lower && oc > o + 2) xfa_from_us(oc - o);
      return;
    }
    if (into == Class_restart::cor && o == oc) return into_cor();  // rule 6
    if (into == Class_restart::us) into_us();                      // rule 7
  }
};

}  // namespace

bool convert_restart_values(Error_handler& errh, const Restart_view& core, std::int64_t column,
                            const Saved_structure& saved) {
  Frame frame(errh, "CONVERT_RESTART_VALUES");
  Variance_structure_tables& vs = core.vstructs;
  if (saved.values == nullptr || column < 1 || column > vs.nstruc) return false;
  const i64 n = saved.count;
  const i64 nc = vs.struc(struc_nparam, column);
  const i64 f = vs.struc(struc_first, column);
  // Both blocks must lie inside their vectors: a saved count the values do
  // not hold, or a structure past the parameters, takes nothing.
  if (n < 0 || saved.values->size() < n || nc < 0 || f < 1 || f + nc - 1 > vs.ngamma) return false;
  if (n == 0 && nc == 0) return false;
  // A conversion took values when it changed the block (a copy also when the
  // values were already the saved ones).
  std::vector<double> before(static_cast<std::size_t>(nc));
  for (i64 e = 0; e < nc; ++e) before[static_cast<std::size_t>(e)] = vs.gammas(f + e);
  Conversion conv{.errh = errh,
                  .core = core,
                  .column = column,
                  .o = saved.order,
                  .n = n,
                  .s = saved.vclass,
                  .oc = vs.struc(struc_order, column),
                  .nc = nc,
                  .c = vs.struc(struc_class, column),
                  .f = f,
                  .W = *saved.values};
  conv.run();
  if (conv.took) return true;
  for (i64 e = 0; e < nc; ++e)
    if (vs.gammas(f + e) != before[static_cast<std::size_t>(e)]) return true;
  return false;
}

}  // namespace tarvex
