// The variance models of the evaluation (autoregressive of order 2, moving
// average and ARMA, simultaneous autoregressive, uniform / banded / general
// correlation with and without per-level variances, diagonal, unstructured)
// read back through the row server and compared with a dense computation in
// the test: the matrix and its inverse (LAPACK), log|V| (LAPACK and closed
// forms), and every parameter's trace term, dV and -dV^-1 against central
// differences. Also direct products, the reductions, shrinks and floors,
// and the failure and warning texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vs_evaluation.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;
using namespace vs_evaluation;
using Params = std::vector<double>;

// Entry (i, k) is row[|i - k|], so row[0] fills the diagonal and row must hold at least n values.
// Surplus values are ignored, which the one-level moving average relies on.
Full toeplitz(const std::vector<double>& row, i64 n) {
  Full c(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= n; ++k) c(i, k) = row[static_cast<std::size_t>(std::llabs(i - k))];
  return c;
}

// Autocovariances of x_t - phi1 x_(t-1) - ... = e_t (unit innovations) from
// the Yule-Walker correlations: gamma0 = 1 / (1 - sum phi_k rho_k).
Full ar_unit_innovation(i64 n, double p1, double p2, double p3) {
  // The variance formula reads the lag 3 correlation c(1, 4) even when p3 is 0, so the work matrix
  // has at least four levels and only its leading n by n block is copied out. With p1 = 0.5 and p2
  // = p3 = 0 the lag 1 correlation is 0.5 and g0 = 1 / (1 - 0.25) = 4/3.
  Full c = ar3_correlation(std::max<i64>(n, 4), p1, p2, p3);
  const double g0 = 1.0 / (1.0 - p1 * c(1, 2) - p2 * c(1, 3) - p3 * c(1, 4));
  Full out(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= n; ++k) out(i, k) = g0 * c(i, k);
  return out;
}

// Turns a correlation matrix into a covariance matrix: a correlation of 0.4 between levels with
// variances 2 and 3 becomes 0.4 * sqrt(6), about 0.98, and a unit diagonal becomes the variance
// itself. One nonnegative variance per level is required.
Full scaled(const Full& c, const std::vector<double>& variances) {
  Full v = c;
  for (i64 i = 1; i <= c.n; ++i)
    for (i64 k = 1; k <= c.n; ++k)
      v(i, k) *= std::sqrt(variances[static_cast<std::size_t>(i - 1)] * variances[static_cast<std::size_t>(k - 1)]);
  return v;
}

// Reads n(n-1)/2 correlations of the strict lower triangle row by row, in the order (2,1), (3,1),
// (3,2), (4,1) and so on. This is the parameter order of the general correlation, so the gammas
// can be passed directly.
Full correlation_from_lower(i64 n, const double* lower) {
  Full c(n);
  for (i64 i = 1; i <= n; ++i) {
    c(i, i) = 1.0;
    for (i64 k = 1; k < i; ++k) c(i, k) = c(k, i) = *lower++;
  }
  return c;
}

// One case of the table test. p counts all parameters, the variances included, and theta lists
// them with the model parameters first; dense must accept that whole vector. A common position of
// 0 means there is no common variance, otherwise it is 1-based.
struct Model {
  const char* name;
  i64 n, p, vclass, argument;
  Params theta;
  std::function<Full(const Params&)> dense;
  i64 common = 0;        // position of a common variance
  bool forward = true;   // the forward rows describe V itself
};

// The tolerance is relative to the largest absolute entry of want but never scales below 1, so
// matrices with small entries are compared absolutely. The loop runs over the entries of want, and
// got must have at least as many.
void expect_close(const Full& got, const Full& want, double tol, const char* what) {
  SCOPED_TRACE(what);
  double scale = 1.0;
  for (double x : want.v) scale = std::max(scale, std::fabs(x));
  for (std::size_t k = 0; k < want.v.size(); ++k) EXPECT_NEAR(got.v[k], want.v[k], tol * scale) << "element " << k;
}

// Everything the evaluation says about one structure against the dense
// reference of its parameters (as the evaluation left them).
void check_model(const Model& m) {
  SCOPED_TRACE(m.name);
  Evaluation r;
  Variance_structure_tables t = tables({{m.n, m.p, m.vclass, 1, m.common}}, m.theta);
  t.struc(struc_argument, 1) = m.argument;
  r.eval(t);
  // A fatal assertion returns from check_model only. The loop over the models carries on with the
  // next case, so one failed structure does not hide the others.
  ASSERT_FALSE(r.errh.terminate) << r.errh.message(r.errh.count).message;
  Params th(static_cast<std::size_t>(m.p));
  for (i64 q = 1; q <= m.p; ++q) th[static_cast<std::size_t>(q - 1)] = t.gammas(q);
  const Full v = m.dense(th);
  EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(v), 1e-10);
  // The inverse is compared for every model, but the forward rows only where they describe V
  // itself; the autoregressive and SAR cases in unit innovation form switch this comparison off.
  if (m.forward) expect_close(read_matrix(r, t, 1, &r.ev.strdsc(7, 1)), v, 1e-12, "V");
  expect_close(read_matrix(r, t, 1, &r.ev.strdsc(10, 1)), lapack_inverse(v), 1e-10, "V^-1");
  // Read after the evaluation: parameters up to k_model shape the correlation or matrix, and those
  // beyond it are variances. If k_model is 1 for a uniform correlation followed by three
  // variances, q = 3 gives selector 2, the variance of level 2.
  const i64 k_model = t.struc(struc_nonscale, 1);
  // With this step the truncation error of a central difference is of order 1e-12 and the rounding
  // error of order 1e-10 for values near 1, both well inside the 1e-6 tolerances below. A much
  // smaller step would let rounding dominate.
  const double h = 1e-6;
  for (i64 q = 1; q <= m.p; ++q) {
    SCOPED_TRACE("parameter " + std::to_string(q));
    Params tp = th, tm = th;
    tp[static_cast<std::size_t>(q - 1)] += h;
    tm[static_cast<std::size_t>(q - 1)] -= h;
    const Full vp = m.dense(tp), vm = m.dense(tm);
    // The trace term tr(V^-1 dV) equals the derivative of log|V|, so differencing two
    // log-determinants checks it without forming the product.
    EXPECT_NEAR(r.ev.gamdld(q), (lapack_logdet(vp) - lapack_logdet(vm)) / (2 * h),
                1e-6 * std::max(1.0, std::fabs(r.ev.gamdld(q))));
    // The scaling step's selector: a level's variance (b = +-level), the
    // common variance (b = +-1) or a model parameter (0).
    i64 b = 0;
    if (q > k_model) b = m.common >= 1 ? 1 : q - k_model;
    Full dv(v.n), dvi(v.n);
    // Differencing the inverses themselves gives -dV^-1 = V^-1 dV V^-1 independently of that
    // product formula.
    const Full ip = lapack_inverse(vp), im = lapack_inverse(vm);
    for (std::size_t k = 0; k < v.v.size(); ++k) {
      dv.v[k] = (vp.v[k] - vm.v[k]) / (2 * h);
      dvi.v[k] = -(ip.v[k] - im.v[k]) / (2 * h);
    }
    // The forward side takes the selector with a plus sign and the inverse side with a minus sign.
    // For a common variance s over a correlation C the expected matrices are dV = C and -dV^-1 =
    // C^-1 / s^2, so s = 2.5 gives 0.16 C^-1.
    if (m.forward) expect_close(read_matrix(r, t, 1, &r.ev.gamdsc(1, q), b), dv, 1e-6, "dV");
    expect_close(read_matrix(r, t, 1, &r.ev.gamdsc(4, q), -b), dvi, 1e-6, "-dV^-1");
  }
}

// Each factory below returns a function from the parameter vector to the dense matrix. The order
// and form are captured by value because the returned function is stored in the model table and
// outlives the factory call.
TEST(StructureModels, AgainstDenseReferences) {
  auto ar2 = [](i64 n, bool unit) {
    return [n, unit](const Params& p) {
      return unit ? ar_unit_innovation(n, p[0], p[1], 0.0) : ar3_correlation(n, p[0], p[1], 0.0);
    };
  };
  auto ma1 = [](i64 n, bool unit) {
    return [n, unit](const Params& p) {
      // Two entries at least, since row[1] is written even for the one-level case. There the
      // correlation form is the constant 1, so the trace term and both derivatives must come out
      // as zero.
      std::vector<double> row(static_cast<std::size_t>(std::max<i64>(n, 2)), 0.0);
      const double s = 1.0 + p[0] * p[0];
      row[0] = unit ? s : 1.0;
      row[1] = unit ? -p[0] : -p[0] / s;
      return toeplitz(row, n);
    };
  };
  // Autocovariances of e_t - p0 e_(t-1) - p1 e_(t-2). For (0.4, -0.3) they are 1.25, -0.52 and
  // 0.3, hence correlations -0.416 and 0.24. row[2] is written unconditionally, so n must be at
  // least 3.
  auto ma2 = [](i64 n, bool unit) {
    return [n, unit](const Params& p) {
      std::vector<double> row(static_cast<std::size_t>(n), 0.0);
      const double g0 = 1.0 + p[0] * p[0] + p[1] * p[1];
      row[0] = g0;
      row[1] = -p[0] + p[0] * p[1];
      row[2] = -p[1];
      if (!unit)
        for (double& x : row) x /= g0;
      return toeplitz(row, n);
    };
  };
  auto arma = [](i64 n, bool unit) {
    return [n, unit](const Params& p) {
      const double phi = p[0], th = p[1];
      std::vector<double> row(static_cast<std::size_t>(n));
      // For phi = 0.5 and theta = 0.2 the first two autocovariances are 0.84 / 0.75 = 1.12 and
      // 0.27 / 0.75 = 0.36; from lag 2 on each is phi times the one before. The formulas need
      // |phi| < 1.
      row[0] = (1.0 + th * th - 2.0 * phi * th) / (1.0 - phi * phi);
      row[1] = (1.0 - phi * th) * (phi - th) / (1.0 - phi * phi);
      for (std::size_t i = 2; i < row.size(); ++i) row[i] = phi * row[i - 1];
      // Copied before the division because the loop overwrites row[0] with 1 on its first pass;
      // dividing by row[0] directly would leave the later lags unscaled.
      const double g0 = row[0];
      if (!unit)
        for (double& x : row) x /= g0;
      return toeplitz(row, n);
    };
  };
  auto sar1 = [](i64 n, bool unit) {
    return [n, unit](const Params& p) {
      // The operator is (1 - p/2 B)^2 = 1 - p B + p^2/4 B^2, an autoregression of order 2 with a
      // double root. A parameter of 0.8 gives coefficients 0.8 and -0.16.
      const double phi2 = -0.25 * p[0] * p[0];
      return unit ? ar_unit_innovation(n, p[0], phi2, 0.0) : ar3_correlation(n, p[0], phi2, 0.0);
    };
  };
  auto sar2 = [](i64 n) {
    return [n](const Params& p) {
      const double r1 = p[0], r2 = p[1];
      // Expands (1 - r1 B)(1 - r2 B)^2 into the three coefficients of an order 3 autoregression.
      // For r1 = 0.4 and r2 = 0.3 they are 1.0, -0.33 and 0.036.
      return ar3_correlation(n, r1 + 2 * r2, -r2 * (2 * r1 + r2), r1 * r2 * r2);
    };
  };
  auto uniform = [](i64 n, i64 nvar) {
    return [n, nvar](const Params& p) {
      Full c(n);
      for (i64 i = 1; i <= n; ++i)
        for (i64 k = 1; k <= n; ++k) c(i, k) = i == k ? 1.0 : p[0];
      return nvar == 0 ? c : scaled(c, Params(p.begin() + 1, p.end()));
    };
  };
  auto banded = [](i64 n, i64 nvar) {
    return [n, nvar](const Params& p) {
      // Lag 0 is the fixed 1 and the first n - 1 parameters are lags 1 to n - 1; any variances
      // start right after them, at index n - 1.
      std::vector<double> row{1.0};
      row.insert(row.end(), p.begin(), p.begin() + (n - 1));
      const Full c = toeplitz(row, n);
      return nvar == 0 ? c : scaled(c, Params(p.begin() + (n - 1), p.end()));
    };
  };
  auto general = [](i64 n, i64 nvar) {
    return [n, nvar](const Params& p) {
      const Full c = correlation_from_lower(n, p.data());
      return nvar == 0 ? c : scaled(c, Params(p.begin() + n * (n - 1) / 2, p.end()));
    };
  };
  // The order is taken from the number of parameters, and the off-diagonal entries rely on a new
  // Full being zero.
  auto diag = [](const Params& p) {
    Full v(static_cast<i64>(p.size()));
    for (i64 i = 1; i <= v.n; ++i) v(i, i) = p[static_cast<std::size_t>(i - 1)];
    return v;
  };
  auto us = [](i64 n) {
    return [n](const Params& p) {
      Full v(n);
      std::size_t q = 0;
      // The parameters are the lower triangle packed by rows with the diagonal included, so
      // element (i, k) sits at 1-based position i(i-1)/2 + k; V(3,2) is parameter 5.
      for (i64 i = 1; i <= n; ++i)
        for (i64 k = 1; k <= i; ++k, ++q) v(i, k) = v(k, i) = p[q];
      return v;
    };
  };
  // Wraps another dense form: the last parameter is the common variance and the rest go to the
  // inner function unchanged. It therefore fits only structures whose common variance is the final
  // parameter.
  auto with_common = [](std::function<Full(const Params&)> inner) {
    return [inner](const Params& p) {
      Full v = inner(Params(p.begin(), p.end() - 1));
      for (double& x : v.v) x *= p.back();
      return v;
    };
  };
  const Model models[] = {
      {"AR2 correlation n=6", 6, 2, vclass_ar, 1, {0.5, 0.2}, ar2(6, false)},
      {"AR2 correlation n=4", 4, 2, vclass_ar, 1, {-0.3, 0.4}, ar2(4, false)},
      {"AR2 correlation n=3", 3, 2, vclass_ar, 1, {0.4, 0.3}, ar2(3, false)},
      {"AR2 unit innovation", 7, 2, vclass_ar, 0, {0.5, -0.3}, ar2(7, true), 0, false},
      {"AR2 with a common variance", 5, 3, vclass_ar, 1, {0.3, 0.2, 2.5}, with_common(ar2(5, false)), 3},
      {"MA1 correlation", 6, 1, vclass_ma, 1, {0.5}, ma1(6, false)},
      {"MA1 unit innovation", 5, 1, vclass_ma, 0, {-0.7}, ma1(5, true)},
      {"MA1 one level", 1, 1, vclass_ma, 1, {0.4}, ma1(1, false)},
      {"MA1 zero coefficient", 4, 1, vclass_ma, 1, {0.0}, ma1(4, false)},
      {"MA2 correlation", 6, 2, vclass_ma, 1, {0.4, -0.3}, ma2(6, false)},
      {"MA2 unit innovation", 5, 2, vclass_ma, 0, {-0.2, 0.5}, ma2(5, true)},
      {"ARMA correlation", 6, 2, vclass_arma, 1, {0.5, 0.2}, arma(6, false)},
      {"ARMA unit innovation", 5, 2, vclass_arma, 0, {-0.4, 0.3}, arma(5, true)},
      {"SAR1 correlation", 6, 1, vclass_sar, 1, {0.8}, sar1(6, false)},
      {"SAR1 correlation n=3", 3, 1, vclass_sar, 1, {0.6}, sar1(3, false)},
      {"SAR1 unit innovation", 5, 1, vclass_sar, 0, {-0.5}, sar1(5, true), 0, false},
      {"SAR2", 7, 2, vclass_sar, 1, {0.4, 0.3}, sar2(7)},
      {"CORU", 4, 1, vclass_cor, 0, {-0.2}, uniform(4, 0)},
      {"CORUH", 3, 4, vclass_cor, 0, {0.4, 2.0, 3.0, 0.5}, uniform(3, 3)},
      {"CORB", 4, 3, vclass_cor, 0, {0.5, 0.2, 0.1}, banded(4, 0)},
      {"CORBH", 3, 5, vclass_cor, 0, {0.3, -0.1, 1.5, 0.7, 2.0}, banded(3, 3)},
      {"CORG", 4, 6, vclass_cor, 0, {0.3, 0.2, -0.1, 0.1, 0.25, 0.4}, general(4, 0)},
      {"CORG n=2", 2, 1, vclass_cor, 0, {-0.6}, general(2, 0)},
      {"CORGH", 3, 6, vclass_cor, 0, {0.3, 0.2, -0.1, 1.2, 0.8, 2.0}, general(3, 3)},
      {"CORU with a common variance", 3, 2, vclass_cor, 0, {0.3, 4.0}, with_common(uniform(3, 0)), 2},
      {"DIAG", 3, 3, vclass_diag, 0, {2.0, 4.0, 1.5}, diag},
      {"US", 3, 6, vclass_us, 0, {2.0, 0.5, 1.5, -0.3, 0.2, 1.0}, us(3)},
  };
  for (const Model& m : models) check_model(m);
}

TEST(StructureModels, ClosedFormsOfTheParts) {
  // Uniform, n = 3, rho = 0.5: C^-1 row (1.5, -0.5, -0.5), log|C| = log 0.5, trace term -3.
  Evaluation r;
  Variance_structure_tables t = tables({{3, 1, vclass_cor, 1}}, {0.5});
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_NEAR(r.ev.strldt(1), std::log(0.5), 1e-14);
  EXPECT_NEAR(r.ev.gamdld(1), -3.0, 1e-14);
  const Full ci = read_matrix(r, t, 1, &r.ev.strdsc(10, 1));
  EXPECT_NEAR(ci(1, 1), 1.5, 1e-14);
  EXPECT_NEAR(ci(2, 1), -0.5, 1e-14);
  // Uniform with rho = 0.99995: evaluated with 0.999, the parameter keeps its value.
  Evaluation near;
  Variance_structure_tables w = tables({{3, 1, vclass_cor, 1}}, {0.99995});
  near.eval(w);
  ASSERT_FALSE(near.errh.terminate);
  EXPECT_EQ(w.gammas(1), 0.99995);
  // For n levels log|C| = (n-1) log(1 - rho) + log(1 + (n-1) rho). The factor 0.001 is 1 - 0.999,
  // which shows that the bounded value was used and not the stored one.
  EXPECT_NEAR(near.ev.strldt(1), 2.0 * std::log(0.001) + std::log(1.0 + 2.0 * 0.999), 1e-12);
  // Two levels, one parameter: the general form, derivative code 1000 + 2.
  Evaluation two;
  Variance_structure_tables z = tables({{2, 1, vclass_cor, 1}}, {0.3});
  two.eval(z);
  EXPECT_EQ(two.ev.gamdsc(1, 1), 1002);
  EXPECT_EQ(two.ev.gamdsc(4, 1), 1002);
  // With two levels log|C| = log(1 - rho^2), whose derivative is -2 rho / (1 - rho^2), here -0.6 /
  // 0.91.
  EXPECT_NEAR(two.ev.gamdld(1), 2.0 * (-0.3 / (1.0 - 0.09)), 1e-14);
  // MA1, correlation form, theta = 0.5, n = 3: R = (1, -0.4, 0), log|C| = log 0.68.
  Evaluation s;
  Variance_structure_tables u = tables({{3, 1, vclass_ma, 1}}, {0.5});
  u.struc(struc_argument, 1) = 1;
  s.eval(u);
  ASSERT_FALSE(s.errh.terminate);
  // The tridiagonal determinant is 1 - 2 * 0.4^2 = 0.68.
  EXPECT_NEAR(s.ev.strldt(1), std::log(0.68), 1e-14);
  // Diagonal (2, 4): log 8, trace terms (0.5, 0.25).
  Evaluation d;
  Variance_structure_tables x = tables({{2, 2, vclass_diag, 1}}, {2.0, 4.0});
  d.eval(x);
  EXPECT_NEAR(d.ev.strldt(1), std::log(8.0), 1e-14);
  EXPECT_EQ(d.ev.gamdld(1), 0.5);
  EXPECT_EQ(d.ev.gamdld(2), 0.25);
  // ARMA(1,1), phi = 0.5, theta = 0.2: R(2) = 0.27 / 0.84, R(3) = 0.5 R(2).
  Evaluation a;
  Variance_structure_tables y = tables({{4, 2, vclass_arma, 1}}, {0.5, 0.2});
  y.struc(struc_argument, 1) = 1;
  a.eval(y);
  const Full c = read_matrix(a, y, 1, &a.ev.strdsc(7, 1));
  EXPECT_NEAR(c(1, 2), 0.27 / 0.84, 1e-15);
  EXPECT_NEAR(c(1, 3), 0.5 * 0.27 / 0.84, 1e-15);
}

TEST(StructureModels, LongMovingAverageSeries) {
  // A small coefficient on a long series: the element recurrence of the
  // tridiagonal inverse outgrows the doubles, and the inverse is formed by
  // Cholesky instead; the log-determinant recurrence is kept in ratios.
  for (double theta : {0.01, 0.5}) {
    SCOPED_TRACE(theta);
    // Solutions of the tridiagonal recurrence grow like theta^-i. At 400 levels that is 1e800 for
    // theta = 0.01, beyond the range of a double, but only about 1e120 for 0.5, so the two
    // coefficients lie on either side of the overflow limit. A short series would not reach it.
    const i64 n = 400;
    Evaluation r;
    Variance_structure_tables t = tables({{n, 1, vclass_ma, 1}}, {theta});
    t.struc(struc_argument, 1) = 0;
    r.eval(t);
    ASSERT_FALSE(r.errh.terminate);
    std::vector<double> row(static_cast<std::size_t>(n), 0.0);
    row[0] = 1.0 + theta * theta;
    row[1] = -theta;
    const Full v = toeplitz(row, n);
    EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(v), 1e-9);
    expect_close(read_matrix(r, t, 1, &r.ev.strdsc(10, 1)), lapack_inverse(v), 1e-10, "V^-1");
  }
}

TEST(StructureModels, DirectProducts) {
  // ar1(4) (outer) x ar1(5) scaled by a common variance (inner).
  {
    Evaluation r;
    // Parameter positions run through both structures: gamma 1 is the outer correlation, gamma 2
    // the inner one, and gamma 3 the common variance of the inner structure.
    Variance_structure_tables t = tables({{4, 1, vclass_ar, 1}, {5, 2, vclass_ar, 2, 3}}, {0.5, 0.3, 2.0});
    t.struc(struc_argument, 1) = t.struc(struc_argument, 2) = 1;
    r.eval(t);
    ASSERT_FALSE(r.errh.terminate);
    auto dense = [](double rr, double rc, double s2) {
      Full inner = ar1_correlation(5, rc);
      for (double& x : inner.v) x *= s2;
      return kron(ar1_correlation(4, rr), inner);
    };
    const Full v = dense(0.5, 0.3, 2.0);
    // For a direct product log|A x B| = n_B log|A| + n_A log|B|, so each structure's
    // log-determinant is weighted by the order of the other one.
    EXPECT_NEAR(5.0 * r.ev.strldt(1) + 4.0 * r.ev.strldt(2), lapack_logdet(v), 1e-11);
    // read_product is given the inner factor first, whereas kron takes the outer factor first.
    // Swapping the pairs would order the rows of the product differently from the reference.
    expect_close(read_product(r, t, {{2, &r.ev.strdsc(7, 2)}, {1, &r.ev.strdsc(7, 1)}}), v, 1e-14, "V");
    expect_close(read_product(r, t, {{2, &r.ev.strdsc(10, 2)}, {1, &r.ev.strdsc(10, 1)}}), lapack_inverse(v), 1e-11,
                 "V^-1");
    // Derivatives with respect to the outer correlation and the common variance.
    const double h = 1e-6;
    const Full ip = lapack_inverse(dense(0.5 + h, 0.3, 2.0)), im = lapack_inverse(dense(0.5 - h, 0.3, 2.0));
    Full want(v.n);
    for (std::size_t k = 0; k < v.v.size(); ++k) want.v[k] = -(ip.v[k] - im.v[k]) / (2 * h);
    // Only the factor that owns the parameter is replaced by its derivative; the other keeps its
    // plain inverse, since -d(A^-1 x B^-1) = (-dA^-1) x B^-1 when B does not depend on the
    // parameter.
    expect_close(read_product(r, t, {{2, &r.ev.strdsc(10, 2)}, {1, &r.ev.gamdsc(4, 1)}}), want, 1e-6, "-dV^-1/drho");
    const Full sp = lapack_inverse(dense(0.5, 0.3, 2.0 + h)), sm = lapack_inverse(dense(0.5, 0.3, 2.0 - h));
    for (std::size_t k = 0; k < v.v.size(); ++k) want.v[k] = -(sp.v[k] - sm.v[k]) / (2 * h);
    // The trailing -1 selects the common variance on the inverse side, the same convention as the
    // -b of check_model.
    expect_close(read_product(r, t, {{2, &r.ev.gamdsc(4, 3), -1}, {1, &r.ev.strdsc(10, 1)}}), want, 1e-6,
                 "-dV^-1/dsigma2");
  }
  // us(3) (outer) x id(4) (inner).
  {
    Evaluation r;
    Variance_structure_tables t = tables({{3, 6, vclass_us, 1}, {4, 0, vclass_identity, 0}},
                                         {2.0, 0.5, 1.5, -0.3, 0.2, 1.0});
    r.eval(t);
    ASSERT_FALSE(r.errh.terminate);
    Full u(3), id(4);
    const double th[6] = {2.0, 0.5, 1.5, -0.3, 0.2, 1.0};
    for (i64 i = 1, q = 0; i <= 3; ++i)
      for (i64 k = 1; k <= i; ++k, ++q) u(i, k) = u(k, i) = th[q];
    for (i64 i = 1; i <= 4; ++i) id(i, i) = 1.0;
    const Full v = kron(u, id);
    EXPECT_NEAR(4.0 * r.ev.strldt(1) + 3.0 * r.ev.strldt(2), lapack_logdet(v), 1e-11);
    expect_close(read_product(r, t, {{2, &r.ev.strdsc(10, 2)}, {1, &r.ev.strdsc(10, 1)}}), lapack_inverse(v), 1e-12,
                 "V^-1");
    // d/d V(3,2) (packed position 5): elementary forward side, U^-1 E U^-1 on the inverse side.
    Full e(3);
    // V(3,2) and V(2,3) are one parameter, so its derivative has a one in both places.
    e(3, 2) = e(2, 3) = 1.0;
    expect_close(read_product(r, t, {{2, &r.ev.strdsc(7, 2)}, {1, &r.ev.gamdsc(1, 5)}}), kron(e, id), 1e-15, "dV");
    const Full ui = lapack_inverse(u);
    expect_close(read_product(r, t, {{2, &r.ev.strdsc(10, 2)}, {1, &r.ev.gamdsc(4, 5)}}),
                 kron(product(product(ui, e), ui), id), 1e-12, "-dV^-1");
  }
}

TEST(StructureModels, ReductionsShrinksAndStarts) {
  struct Case {
    const char* name;
    Structure s;
    i64 argument;
    Params theta;
    i64 class_after, nparam_after;
    Params theta_after;  // NaN: not checked
  };
  const double nan = std::nan("");
  // The single precision 0.01 differs from the double one by about 2e-10, far more than
  // EXPECT_DOUBLE_EQ allows, so the expected values must be built from the widened float.
  const double f01 = static_cast<double>(0.01f);
  // The shrinks can be traced by hand: 0.6 + 0.5 = 1.1 is divided by 1.11 and the sum becomes
  // about 0.991; a SAR parameter of 1.2 becomes 1.2 / 1.21, about 0.992; the second of two equal
  // SAR parameters drops to 0.98 * 0.4 = 0.392. After a reduction to one parameter the surplus
  // gamma may still be checked, as in the first case, where it keeps its 0.3.
  const Case cases[] = {
      {"AR2 on two levels", {2, 2, vclass_ar, 1}, 1, {0.5, 0.3}, vclass_ar, 1, {0.5, 0.3}},
      {"AR2 outside the triangle", {5, 2, vclass_ar, 1}, 1, {0.6, 0.5}, vclass_ar, 2,
       {0.6 / (1.1 + f01), 0.5 / (1.1 + f01)}},
      {"MA2 on two levels", {2, 2, vclass_ma, 1}, 1, {0.5, 0.3}, vclass_ar, 1, {nan, nan}},
      {"MA of order 3", {5, 3, vclass_ma, 1}, 1, {0.2, 0.1, 0.1}, vclass_ar, 1, {nan, nan}},
      {"MA1 beyond 0.99", {4, 1, vclass_ma, 1}, 1, {-1.2}, vclass_ma, 1, {-0.995}},
      {"ARMA from zeros", {4, 2, vclass_arma, 1}, 1, {0.0, 0.0}, vclass_arma, 2,
       {f01, static_cast<double>(0.9f) * f01}},
      {"SAR1 on two levels", {2, 1, vclass_sar, 1}, 1, {0.5}, vclass_ar, 1, {0.5}},
      {"SAR1 beyond 0.995", {5, 1, vclass_sar, 1}, 1, {1.2}, vclass_sar, 1, {1.2 / (1.2 + f01)}},
      {"SAR2 on three levels", {3, 2, vclass_sar, 1}, 1, {0.4, 0.2}, vclass_ar, 1, {0.4, nan}},
      {"SAR2 equal parameters", {6, 2, vclass_sar, 1}, 1, {0.4, 0.4}, vclass_sar, 2, {0.4, 0.392}},
      {"CORB first lag from zero", {4, 3, vclass_cor, 1}, 0, {0.0, 0.0, 0.2}, vclass_cor, 3,
       {static_cast<double>(0.1f), 0.0, 0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluation r;
    Variance_structure_tables t = tables({c.s}, c.theta);
    t.struc(struc_argument, 1) = c.argument;
    r.eval(t);
    ASSERT_FALSE(r.errh.terminate) << r.errh.message(r.errh.count).message;
    EXPECT_EQ(t.struc(struc_class, 1), c.class_after);
    EXPECT_EQ(t.struc(struc_nparam, 1), c.nparam_after);
    for (std::size_t q = 0; q < c.theta_after.size(); ++q) {
      if (!std::isnan(c.theta_after[q])) {
        EXPECT_DOUBLE_EQ(t.gammas(static_cast<i64>(q) + 1), c.theta_after[q]);
      }
    }
    // None of these reductions and shrinks records a message, unlike the shrinking of a general
    // correlation.
    EXPECT_EQ(r.errh.count, 0);
  }
  // The banded form fixes a later lag that is zero.
  Evaluation r;
  Variance_structure_tables t = tables({{4, 3, vclass_cor, 1}}, {0.0, 0.0, 0.2});
  r.eval(t);
  // Zero lags are treated by position: the first is given a starting value and stays estimable,
  // while a later one is held fixed.
  EXPECT_EQ(t.gcon(2), gcon_fixed);
  EXPECT_EQ(t.gcon(1), gcon_positive);
}

// rfind with position 0 can only match at the start of the text, so this is a prefix test. Callers
// can leave off a variable ending such as the order of the leading minor. The message type must
// agree as well.
bool has_message(const Error_handler& errh, const std::string& start, i64 etype) {
  for (i64 i = 1; i <= errh.count; ++i)
    if (errh.message(i).etype == etype && errh.message(i).message.rfind(start, 0) == 0) return true;
  return false;
}

i64 count_messages(const Error_handler& errh, const std::string& start) {
  i64 k = 0;
  for (i64 i = 1; i <= errh.count; ++i) k += errh.message(i).message.rfind(start, 0) == 0 ? 1 : 0;
  return k;
}

TEST(StructureModels, FailuresAndWarnings) {
  // A second-order SAR whose operator is far from stationary.
  {
    Evaluation r;
    // The first factor of the operator is 1 - 1.5 B, which is not stationary; the expanded
    // coefficients are 3.3, -3.51 and 1.215.
    Variance_structure_tables t = tables({{6, 2, vclass_sar, 1}}, {1.5, 0.9});
    t.struc(struc_argument, 1) = 1;
    r.eval(t);
    EXPECT_TRUE(r.errh.terminate);
    EXPECT_TRUE(has_message(r.errh, "failed to invert the SAR3 structure (leading minor order=", etype_error));
  }
  // A banded correlation that is not positive definite: warning, then the class message.
  {
    Evaluation r;
    // The leading 2 by 2 minor is 1 - 0.81 = 0.19, still positive, while the full determinant is 1
    // - 1.458 - 2.43 = -2.888. The factorization therefore fails first at order 3, the number
    // expected in the warning.
    Variance_structure_tables t = tables({{3, 2, vclass_cor, 1}}, {0.9, -0.9});
    r.eval(t);
    EXPECT_TRUE(r.errh.terminate);
    EXPECT_TRUE(has_message(r.errh, "failed to invert the CORR structure (leading minor order=3)", etype_warning));
    EXPECT_EQ(r.errh.message(r.errh.count).message, "Correlation structure is not positive definite");
    EXPECT_EQ(r.errh.message(r.errh.count).iv, 1005);
  }
  // A general correlation that needs shrinking: two warnings per round, the
  // correlations multiplied by 0.99 (single precision) per round.
  for (bool sa_like : {false, true}) {
    SCOPED_TRACE(sa_like);
    Evaluation r;
    r.comm.sa_like = sa_like;
    // The determinant is 1 + 0.972 - 1.98 = -0.008, just below zero; one multiplication by 0.99
    // lifts it to about 0.0025. The test takes the number of rounds from the messages instead of
    // assuming it.
    const double start[3] = {0.9, 0.9, 0.6};
    Variance_structure_tables t = tables({{3, 3, vclass_cor, 1}}, {start[0], start[1], start[2]});
    r.eval(t, {.iteration = 4});
    ASSERT_FALSE(r.errh.terminate);
    const i64 rounds = count_messages(r.errh, "Negative Definite CORG structure modified");
    EXPECT_GE(rounds, 1);
    EXPECT_EQ(count_messages(r.errh, "failed to invert the CORR structure"), rounds);
    // Each round records the failed inversion first and the modification second, so message 2
    // belongs to the first round. The iteration number appears only when sa_like is off.
    EXPECT_EQ(r.errh.message(2).message,
              sa_like ? "Negative Definite CORG structure modified, model may not coverge to best solution"
                      : "Negative Definite CORG structure modified at iteration 4, model may not coverge to best "
                        "solution");
    double f = 1.0;
    for (i64 k = 0; k < rounds; ++k) f *= static_cast<double>(0.99f);
    for (i64 q = 1; q <= 3; ++q) {
      double want = start[q - 1];
      for (i64 k = 0; k < rounds; ++k) want *= static_cast<double>(0.99f);
      EXPECT_DOUBLE_EQ(t.gammas(q), want);
    }
    EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(correlation_from_lower(3, &t.gammas(1))), 1e-12);
  }
  // Wrong parameter counts.
  struct Case {
    const char* name;
    Structure s;
    i64 iv;
    const char* text;
  };
  // For order 4 the correlation forms use 1, 3 or 6 parameters, or 5, 7 or 10 with a variance per
  // level, so 8 and 2 fit none of them. An unstructured matrix of order 3 needs 6. An iv of 0
  // means that the code is not compared.
  const Case cases[] = {
      {"heterogeneous COR of order 4 with 8 parameters", {4, 8, vclass_cor, 1}, 0,
       "size of structure seems wrong, nrow = 4, gammas count = 8"},
      {"COR of order 4 with 2 parameters", {4, 2, vclass_cor, 1}, 1005, "Correlation structure is not positive definite"},
      {"DIAG with n + 1 parameters", {3, 4, vclass_diag, 1}, 1008, "Variance structure is not positive definite"},
      {"US with 5 parameters", {3, 5, vclass_us, 1}, 1009, "Variance structure is not positive definite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluation r;
    Variance_structure_tables t = tables({c.s}, Params(static_cast<std::size_t>(c.s.nparam), 0.5));
    r.eval(t);
    EXPECT_TRUE(r.errh.terminate);
    EXPECT_EQ(r.errh.message(r.errh.count).message, c.text);
    if (c.iv != 0) {
      EXPECT_EQ(r.errh.message(r.errh.count).iv, c.iv);
    }
  }
}

TEST(StructureModels, DiagonalZeroedAndFixedVariances) {
  // A variance starting at 0 is fixed and its level carries the missing code.
  Evaluation r;
  Variance_structure_tables t = tables({{3, 3, vclass_diag, 1}}, {2.0, 0.0, 1.0});
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(t.gcon(2), gcon_fixed);
  // The level with the zero variance adds nothing to the log-determinant, which is log 2 + log 1
  // over the other two.
  EXPECT_NEAR(r.ev.strldt(1), std::log(2.0), 1e-15);
  const Full vi = read_matrix(r, t, 1, &r.ev.strdsc(10, 1));
  EXPECT_EQ(vi(2, 2), 0.0);  // the row is empty
  EXPECT_EQ(vi(1, 1), 0.5);
  // A bounded variance that falls by more than a factor ten is set to zero.
  struct Case {
    double before, now;
    bool keep;
    bool zeroed;
  };
  // The limit itself is kept: falling from 1.0 to 0.09 zeroes the variance, while 0.1, exactly a
  // tenth, stays. The third case repeats the large fall with keep_diagonal_variances set, and the
  // value survives.
  for (const Case& c : {Case{1.0, 0.09, false, true}, Case{1.0, 0.1, false, false}, Case{1.0, 0.09, true, false}}) {
    SCOPED_TRACE(c.now);
    Evaluation s;
    Variance_structure_tables u = tables({{2, 2, vclass_diag, 1}}, {c.now, 3.0});
    u.gcon(1) = gcon_boundary;
    // The previous values are handed over by address, so this array has to stay alive through the
    // eval call.
    Array1<double> prev = Array1<double>::from({c.before, 3.0});
    s.eval(u, {.iteration = 6, .previous_gammas = &prev, .keep_diagonal_variances = c.keep});
    ASSERT_FALSE(s.errh.terminate);
    EXPECT_EQ(u.gammas(1), c.zeroed ? 0.0 : c.now);
    EXPECT_EQ(s.ev.zeroed_variance, c.zeroed ? 1 : 0);
    EXPECT_EQ(has_message(s.errh, "Element of DIAG structure set to 0.0 at iteration 6", etype_notice), c.zeroed);
  }
}

}  // namespace
}  // namespace tarvex
