// Hat values (TABLE_YHT's "HAT" column) of fits whose residual matrix is not
// one variance times a diagonal: two traits with an unstructured residual
// (R block-diagonal, one 2 x 2 block per record) and a residual of several
// sections (one variance per section). Each is checked against the diagonal
// of the dense hat matrix W C^-1 W' R^-1 formed here at the components the fit
// reports; its trace must be the effective number of parameters. The fit's
// record leverages (formed after the fit from the same inverse, per design
// row) are the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "site_sections_data.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

// Three iterations beyond convergence: the components the fit reports are
// then those its last equations were built with, to many digits.
std::string options(const std::string& root) {
  const std::string o = test::fit_options(40, root);
  return o.substr(0, o.size() - 1) + R"(, "extra": 3})";
}

struct Two_trait_groups {
  int groups = 12, per_group = 5;
  std::vector<double> y1, y2, g;
};

Two_trait_groups two_trait_groups() {
  test::Portable_random r{9191};
  Two_trait_groups d;
  for (int j = 1; j <= d.groups; ++j) {
    const double a1 = 1.2 * r.normal(), a2 = 0.6 * a1 + 0.9 * r.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const double e1 = r.normal(), e2 = -0.4 * e1 + 0.7 * r.normal();
      d.y1.push_back(2.0 + a1 + e1);
      d.y2.push_back(-1.0 + a2 + e2);
      d.g.push_back(j);
    }
  }
  return d;
}

// The hat diagonal of the dense model y = X b + Z u + e at the given G and R.
std::vector<double> dense_hat_diagonal(const std::vector<double>& y, const Mat& X, const Mat& Z, const Mat& G,
                                       const Mat& R) {
  test::Reml_model m;
  m.y = y;
  m.X = X;
  m.random.push_back({.Z = Z, .G = G, .dG = {}});
  m.R = R;
  const test::Reml_result r = test::reml_evaluate(m);
  const Mat H = r.W * r.Cinv * test::transpose(r.W) * test::symmetric_pinv(R);
  std::vector<double> h;
  for (i64 i = 1; i <= H.rows; ++i) h.push_back(H(i, i));
  return h;
}

// The fit's rows are the records with their two traits inner. The TABLE
// holds one row per design row; the reference is the dense model of the
// same rows with R = I (x) R0 and G = G0 (x) I.
TEST(HatValuesFit, TwoTraitsWithAnUnstructuredResidual) {
  const Two_trait_groups d = two_trait_groups();
  Api_fit fit({{"y1", d.y1}, {"y2", d.y2}, {"g", d.g, d.groups}});
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "random": "us(trait):g", )J"
              R"J("residual": "units:us(trait)"})J",
              options("hat_two_traits"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
  // The residual's scale (fixed at 1), its matrix (1,1), (2,1), (2,2), then
  // the matrix of g.
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 7u);
  ASSERT_EQ(sigma[0], 1.0);
  const i64 n = static_cast<i64>(d.y1.size()), rows = 2 * n;
  Mat R(rows, rows), G(2 * d.groups, 2 * d.groups), X(rows, 2), Z(rows, 2 * d.groups);
  std::vector<double> y;
  for (i64 i = 1; i <= n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    y.push_back(d.y1[k]);
    y.push_back(d.y2[k]);
    const i64 a = 2 * i - 1, b = 2 * i, g = static_cast<i64>(d.g[k]);
    R(a, a) = sigma[1];
    R(b, a) = R(a, b) = sigma[2];
    R(b, b) = sigma[3];
    X(a, 1) = X(b, 2) = 1.0;
    Z(a, 2 * g - 1) = Z(b, 2 * g) = 1.0;
  }
  for (i64 g = 1; g <= d.groups; ++g) {
    G(2 * g - 1, 2 * g - 1) = sigma[4];
    G(2 * g, 2 * g - 1) = G(2 * g - 1, 2 * g) = sigma[5];
    G(2 * g, 2 * g) = sigma[6];
  }
  const std::vector<double> h = dense_hat_diagonal(y, X, Z, G, R);

  const std::vector<double> hat = fit.real_output("TABLE_YHT:HAT");
  const std::vector<double> yhat = fit.real_output("TABLE_YHT:YHAT");
  const std::vector<double> resid = fit.real_output("TABLE_YHT:RESID");
  ASSERT_EQ(hat.size(), static_cast<std::size_t>(rows));
  ASSERT_EQ(yhat.size(), hat.size());
  ASSERT_EQ(resid.size(), hat.size());
  double trace = 0.0, reference_trace = 0.0;
  for (std::size_t i = 0; i < hat.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    // The rows in the reference's order: fitted value plus residual is the response.
    EXPECT_NEAR(yhat[i] + resid[i], y[i], 1e-8 * (1.0 + std::fabs(y[i])));
    EXPECT_NEAR(hat[i], h[i], 1e-6);
    trace += hat[i];
    reference_trace += h[i];
  }
  EXPECT_NEAR(trace, reference_trace, 1e-5);
  EXPECT_GT(trace, 2.0);
  EXPECT_LT(trace, 2.0 + 2.0 * d.groups);
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Array1<double>& lev = core->fit_state.leverages;
  ASSERT_EQ(lev.size(), rows);
  for (i64 i = 1; i <= rows; ++i) EXPECT_NEAR(lev(i), h[static_cast<std::size_t>(i - 1)], 1e-6) << "row " << i;
}

// Three sites of their own residual variances (1, 4 and 0.25 in the
// simulation), records of the sites interleaved in the data, a random group
// effect across sites. The table is in data order; R is diagonal with each
// record's site variance.
TEST(HatValuesFit, SectionsOfTheirOwnVariances) {
  const test::Site_sections d = test::site_sections();
  const int groups = d.groups, n = d.n;
  const std::vector<double>&y = d.y, &x = d.x, &g = d.g, &site = d.site;
  Api_fit fit({{"y", y}, {"x", x}, {"g", g, groups}, {"site", site, 3}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}, )J"
              R"J("residual": "dsum(units | site)"})J",
              options("hat_sections"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
  // The variance of g, then the three sites' variances.
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 4u) << fit.json("TABLE_VARCOMP");
  Mat R(n, n), X(n, 2), Z(n, groups);
  for (i64 i = 1; i <= n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    R(i, i) = sigma[static_cast<std::size_t>(site[k])];
    X(i, 1) = 1.0;
    X(i, 2) = x[k];
    Z(i, static_cast<i64>(g[k])) = 1.0;
  }
  const std::vector<double> h = dense_hat_diagonal(y, X, Z, sigma[0] * Mat::identity(groups), R);
  const std::vector<double> hat = fit.real_output("TABLE_YHT:HAT");
  const std::vector<double> yhat = fit.real_output("TABLE_YHT:YHAT");
  const std::vector<double> resid = fit.real_output("TABLE_YHT:RESID");
  ASSERT_EQ(hat.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(yhat.size(), hat.size());
  ASSERT_EQ(resid.size(), hat.size());
  double trace = 0.0, reference_trace = 0.0;
  for (std::size_t i = 0; i < hat.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1) + " of site " + std::to_string(static_cast<int>(site[i])));
    // The fit sorts the records by site; the table is in data order.
    EXPECT_NEAR(yhat[i] + resid[i], y[i], 1e-8 * (1.0 + std::fabs(y[i])));
    EXPECT_NEAR(hat[i], h[i], 1e-6);
    trace += hat[i];
    reference_trace += h[i];
  }
  EXPECT_NEAR(trace, reference_trace, 1e-5);
  EXPECT_GT(trace, 2.0);
  EXPECT_LT(trace, 2.0 + groups);
  // The fit's leverages are by design row, in the order the fit sorted the
  // records into.
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Array1<double>& lev = core->fit_state.leverages;
  const Array1<i64>& record = core->design_rows.row_records;
  ASSERT_EQ(lev.size(), n);
  ASSERT_GE(record.size(), n);
  for (i64 k = 1; k <= n; ++k) {
    ASSERT_GE(record(k), 1);
    ASSERT_LE(record(k), n);
    EXPECT_NEAR(lev(k), h[static_cast<std::size_t>(record(k) - 1)], 1e-6) << "design row " << k;
  }
}

}  // namespace
// Two sites, each a 6 x 5 grid of plots with its own residual variance and
// first-order autoregressive correlations between rows and between columns
// (R block-diagonal by site, each block s_k (AR1 x AR1)), a treatment of 3
// levels in every site. Before, no hat value was formed when a residual of
// several sections had a correlated one: TABLE_YHT's HAT was the missing
// code -1e-37 on every record.
TEST(HatValuesFit, SectionsWithCorrelatedResiduals) {
  test::Portable_random r{6060};
  const int rows = 6, cols = 5, plots = rows * cols, n = 2 * plots;
  const double sd[2] = {0.8, 1.5}, rho_row[2] = {0.5, 0.3}, rho_col[2] = {0.3, 0.6};
  std::vector<double> y, a, row, col, site;
  for (int k = 0; k < 2; ++k) {
    const Mat R = test::kron(test::ar1_matrix(rows, rho_row[k]), test::ar1_matrix(cols, rho_col[k]));
    const std::vector<double> e = test::cholesky_draw(R, [&] { return r.normal(); });
    for (int i = 1; i <= rows; ++i)
      for (int j = 1; j <= cols; ++j) {
        const int t = 1 + (i + 2 * j + k) % 3;
        y.push_back(5.0 + 0.7 * t + sd[k] * e[static_cast<std::size_t>((i - 1) * cols + j - 1)]);
        a.push_back(t);
        row.push_back(i);
        col.push_back(j);
        site.push_back(k + 1);
      }
  }
  Api_fit fit({{"y", y}, {"A", a, 3}, {"row", row, rows}, {"col", col, cols}, {"site", site, 2}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "A"]}, )J"
              R"J("residual": "dsum(ar1(row):ar1(col) | site)"})J",
              options("hat_correlated_sections"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  // Per site: its variance, the row and the column correlation.
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 6u) << fit.json("TABLE_VARCOMP");
  Mat R(n, n), X(n, 3);
  for (int k = 0; k < 2; ++k) {
    const std::size_t b = static_cast<std::size_t>(3 * k);
    const Mat S = test::kron(test::ar1_matrix(rows, sigma[b + 1]), test::ar1_matrix(cols, sigma[b + 2]));
    for (i64 i = 1; i <= plots; ++i)
      for (i64 j = 1; j <= plots; ++j) R(k * plots + i, k * plots + j) = sigma[b] * S(i, j);
  }
  for (i64 i = 1; i <= n; ++i) {
    X(i, 1) = 1.0;
    const int t = static_cast<int>(a[static_cast<std::size_t>(i - 1)]);
    if (t >= 2) X(i, t) = 1.0;
  }
  test::Reml_model m;
  m.y = y;
  m.X = X;
  m.R = R;
  const test::Reml_result ref = test::reml_evaluate(m);
  const Mat H = ref.W * ref.Cinv * test::transpose(ref.W) * test::symmetric_pinv(R);
  const std::vector<double> hat = fit.real_output("TABLE_YHT:HAT");
  ASSERT_EQ(hat.size(), static_cast<std::size_t>(n));
  double trace = 0.0;
  for (i64 i = 1; i <= n; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_NEAR(hat[static_cast<std::size_t>(i - 1)], H(i, i), 1e-6);
    trace += hat[static_cast<std::size_t>(i - 1)];
  }
  // The trace of the hat matrix is the rank of X.
  EXPECT_NEAR(trace, 3.0, 1e-5);
}

}  // namespace tarvex
