// The covariance/correlation and eigen tables of fitted unstructured and
// factor-analytic matrices, through the C interface. References: the
// matrices formed in the test from the fitted parameters, and LAPACK's
// dsyev called in the test for the eigen pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "genotype_environment_data.hpp"
#include "numerics/blas_lapack.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

constexpr int envs = test::met_envs;
using test::Met;

const Met& met() {
  static const Met m = test::simulate_met(4242, 40);
  return m;
}

// A dense symmetric matrix, row-major.
struct Sym {
  i64 n = 0;
  std::vector<double> v;
  explicit Sym(i64 order) : n(order), v(static_cast<std::size_t>(order * order), 0.0) {}
  double& operator()(i64 i, i64 j) { return v[static_cast<std::size_t>((i - 1) * n + (j - 1))]; }
  double operator()(i64 i, i64 j) const { return v[static_cast<std::size_t>((i - 1) * n + (j - 1))]; }
};

// The structure over env of the fit, and the matrix the display reads on
// the parameters' scale (times sigma^2 it is on the data scale). For the
// extended factor-analytic class: the levels' Lambda Lambda' + Psi bordered
// by the factor rows (loadings, identity).
i64 env_structure(const Variance_structure_tables& vs, i64 cls) {
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == cls) return j;
  return 0;
}

Sym parameter_matrix(const Variance_structure_tables& vs, i64 j, i64& factors) {
  const i64 c = vs.struc(struc_class, j), f = vs.struc(struc_first, j);
  auto th = [&](i64 q) { return vs.gammas(f + q - 1); };
  factors = 0;
  if (c == vclass_us) {
    Sym m(envs);
    for (i64 a = 1; a <= envs; ++a)
      for (i64 b = 1; b <= a; ++b) m(a, b) = m(b, a) = th(a * (a - 1) / 2 + b);
    return m;
  }
  const i64 k = vs.struc(struc_nparam, j) / envs - 1;
  if (c == vclass_fa) {
    // Loadings factor by factor, then the variances: the correlation matrix
    // L L' with a unit diagonal (the variances scale it, see below).
    Sym m(envs);
    for (i64 a = 1; a <= envs; ++a)
      for (i64 b = 1; b <= envs; ++b) {
        double x = a == b ? 1.0 : 0.0;
        for (i64 r = 1; r <= k && a != b; ++r) x += th((r - 1) * envs + a) * th((r - 1) * envs + b);
        m(a, b) = x;
      }
    return m;
  }
  factors = k;
  Sym m(envs + k);
  for (i64 a = 1; a <= envs; ++a) {
    m(a, a) = th(a);
    for (i64 r = 1; r <= k; ++r) {
      for (i64 b = 1; b <= envs; ++b) m(a, b) += th(r * envs + a) * th(r * envs + b);
      m(envs + r, a) = m(a, envs + r) = th(r * envs + a);
    }
  }
  for (i64 r = 1; r <= k; ++r) m(envs + r, envs + r) = 1.0;
  return m;
}

// Eigenvalues (descending) and vectors of s * m by dsyev, each vector
// signed so that its first component is positive.
void reference_eigen(const Sym& m, double s, std::vector<double>& values, std::vector<std::vector<double>>& vectors) {
  const blas_int n = static_cast<blas_int>(m.n);
  std::vector<double> a(m.v.size()), w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(64 * n));
  for (std::size_t q = 0; q < a.size(); ++q) a[q] = s * m.v[q];
  const blas_int lwork = static_cast<blas_int>(work.size());
  blas_int info = 0;
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  values.clear();
  vectors.clear();
  for (i64 c = n - 1; c >= 0; --c) {
    values.push_back(w[static_cast<std::size_t>(c)]);
    std::vector<double> x(a.begin() + c * n, a.begin() + (c + 1) * n);
    if (x[0] < 0.0)
      for (double& e : x) e = -e;
    vectors.push_back(x);
  }
}

struct Case {
  const char* name;
  const char* random;
  i64 cls;
  std::string class_text;
  std::string term;
};

TEST(FactorMatrixTablesFit, CovarianceCorrelationAndEigenTablesFollowTheFittedMatrix) {
  const Case cases[] = {
      {"unstructured", "\"us(env):gen\"", vclass_us, "US", "us(env):gen"},
      {"factor analytic", "\"fa(env,1):gen\"", vclass_xfa, "XFA", "fa(env,1):gen"},
      {"factor analytic, correlation form", "\"sfa(env,1):gen\"", vclass_fa, "FA", "sfa(env,1):gen"},
  };
  const Met& m = met();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", m.y}, {"env", m.env, envs}, {"gen", m.gen, m.gens}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": )J" + std::string(c.random) + "}",
                test::fit_options(40, "factor_tables"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Variance_structure_tables& vs = core->vstructs;
    const i64 j = env_structure(vs, c.cls);
    ASSERT_GT(j, 0);
    const double s2 = core->fit_state.sigma2;
    EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), s2, 1e-12 * s2);
    i64 k = 0;
    const Sym p = parameter_matrix(vs, j, k);
    const i64 n = p.n, levels = n - k;
    // Covariances (on the data scale) on and below the diagonal of the
    // level rows, correlations above; the factor rows show the loadings on
    // the data scale and the identity of the factors.
    for (i64 col = 1; col <= n; ++col) {
      const std::vector<double> got = fit.real_output("TABLE_FACTOR_COVCOR_1:COLUMN_" + std::to_string(col));
      ASSERT_EQ(static_cast<i64>(got.size()), n) << col;
      for (i64 row = 1; row <= n; ++row) {
        double want = 0.0;
        if (c.cls == vclass_fa) {
          // Covariances sd_i C_ij sd_j on the data scale, correlations C above.
          const i64 f = vs.struc(struc_first, j), k10 = vs.struc(struc_nparam, j) / envs - 1;
          const double si = std::sqrt(vs.gammas(f + k10 * envs + row - 1));
          const double sj = std::sqrt(vs.gammas(f + k10 * envs + col - 1));
          want = col <= row ? s2 * si * p(row, col) * sj : p(row, col);
        } else if (row <= levels) {
          want = col <= row ? s2 * p(row, col) : p(row, col) / std::sqrt(p(row, row) * p(col, col));
        } else {
          want = col <= levels ? std::sqrt(s2) * p(row, col) : (col <= row ? p(row, col) : 0.0);
        }
        EXPECT_NEAR(got[static_cast<std::size_t>(row - 1)], want, 1e-10 * (1.0 + std::fabs(want)))
            << row << "," << col;
      }
    }
    const std::string title = fit.json("TABLE_FACTOR_COVCOR_1:TITLES");
    EXPECT_NE(title.find("Covariance/Variance/Correlation Matrix " + c.class_text + " " + c.term), std::string::npos)
        << title;
    const std::string eigen_title = fit.json("TABLE_FACTOR_EIGEN_1:TITLES");
    EXPECT_NE(eigen_title.find("Eigen Analysis of " + c.class_text + " matrix for " + c.term), std::string::npos)
        << eigen_title;
    std::vector<double> values;
    std::vector<std::vector<double>> vectors;
    reference_eigen(p, s2, values, vectors);
    double trace = 0.0;
    for (const double v : values) trace += v;
    const std::vector<double> ev = fit.real_output("TABLE_FACTOR_EIGEN_1:EIGEN_VALUES");
    const std::vector<double> pc = fit.real_output("TABLE_FACTOR_EIGEN_1:EIGEN_PERCENT");
    const std::vector<double> tot = fit.real_output("TABLE_FACTOR_EIGEN_1:EIGEN_TOTAL");
    ASSERT_EQ(static_cast<i64>(ev.size()), n);
    double cumulative = 0.0;
    for (i64 r = 0; r < n; ++r) {
      const std::size_t q = static_cast<std::size_t>(r);
      cumulative += values[q];
      EXPECT_NEAR(ev[q], values[q], 1e-9 * (1.0 + std::fabs(values[q]))) << r;
      EXPECT_NEAR(pc[q], 100.0 * values[q] / trace, 1e-8) << r;
      EXPECT_NEAR(tot[q], 100.0 * cumulative / trace, 1e-8) << r;
    }
    EXPECT_NEAR(tot.back(), 100.0, 1e-8);
    for (i64 i = 1; i <= n; ++i) {
      const std::vector<double> comp = fit.real_output("TABLE_FACTOR_EIGEN_1:EIGEN_VECTOR_" + std::to_string(i));
      ASSERT_EQ(static_cast<i64>(comp.size()), n);
      for (i64 r = 0; r < n; ++r)
        EXPECT_NEAR(comp[static_cast<std::size_t>(r)], vectors[static_cast<std::size_t>(r)][static_cast<std::size_t>(i - 1)], 1e-8)
            << "vector " << r + 1 << " component " << i;
    }
    // One structure: one table of each.
    EXPECT_EQ(fit.json("TABLE_FACTOR_COVCOR_2").find("COLUMN_1"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvex
