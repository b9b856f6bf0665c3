// Functions of variance components through the C interface: a job's
// "vpredict" lines after a fit give "TABLE_PVC", whose values are checked
// against the same functions of the fitted components computed here and
// whose standard errors against J V J', with J the Jacobian taken by central
// differences in the test and V the fit's "TABLE_VARVAR".
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "site_sections_data.hpp"
#include "output_tables/output_table_type.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "split_plot.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

struct Pvc_row {
  std::string id, label, flag;
  double value = 0.0, se = 0.0;
};

const Output_table* find_table(Api_fit& fit, const char* name) {
  Error_handler errh;
  i64 code = 0;
  Tvq_object* obj = nullptr;
  handle_to_object(errh, fit.h, code, &obj);
  if (obj == nullptr) return nullptr;
  const i64 id = otst_find_table(obj->output_store, name);
  return id == 0 ? nullptr : &obj->output_store.table(id);
}

std::vector<Pvc_row> pvc_rows(Api_fit& fit) {
  std::vector<Pvc_row> rows;
  const Output_table* t = find_table(fit, "TABLE_PVC");
  if (t == nullptr) return rows;
  auto text = [&](i64 p, i64 r) {
    const std::string* s = ott_string_entry(*t, p, r);
    return s == nullptr ? std::string() : *s;
  };
  for (i64 r = 1; r <= t->nrows; ++r)
    rows.push_back({text(1, r), text(2, r), text(3, r), ott_real_entry(*t, 1, r), ott_real_entry(*t, 2, r)});
  return rows;
}

// The fitted components and their packed covariance matrix.
struct Components {
  std::vector<double> theta;  // from 0
  std::vector<double> v;      // packed lower, from 0
  double cov(std::size_t i, std::size_t j) const {  // from 0
    return i >= j ? v[i * (i + 1) / 2 + j] : v[j * (j + 1) / 2 + i];
  }
};

Components components(Api_fit& fit) {
  return {fit.real_output("TABLE_VARCOMP:SIGMA"), fit.real_output("TABLE_VARVAR:VALUES")};
}

// The delta-method standard error of f at the components: sqrt(J V J'),
// J by central differences.
double delta_se(const Components& c, const std::function<double(const std::vector<double>&)>& f) {
  const std::size_t n = c.theta.size();
  std::vector<double> g(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double h = 1e-6 * std::max(1.0, std::fabs(c.theta[i]));
    std::vector<double> up = c.theta, down = c.theta;
    up[i] += h;
    down[i] -= h;
    g[i] = (f(up) - f(down)) / (2.0 * h);
  }
  double var = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) var += g[i] * c.cov(i, j) * g[j];
  return std::sqrt(var);
}

std::string vpredict(const std::vector<std::string>& lines) {
  std::string s = R"(, "vpredict": ["VPREDICT !DEFINE")";
  for (const std::string& l : lines) s += ", \"" + l + "\"";
  return s + "]";
}

struct Sires {
  std::vector<double> sire, y1, y2;
};

// Half-sib families: sire effects with variances 1 and 0.64 and correlation
// 0.6 on the two traits, residual variances 4 and 2.61 with covariance 1.2.
Sires half_sibs(int sires, int per) {
  test::Portable_random r{20261218};
  Sires d;
  for (int s = 1; s <= sires; ++s) {
    const double u1 = r.normal(), u2 = 0.8 * (0.6 * u1 + 0.8 * r.normal());
    for (int k = 0; k < per; ++k) {
      const double e1 = 2.0 * r.normal(), e2 = 0.3 * e1 + 1.5 * r.normal();
      d.sire.push_back(s);
      d.y1.push_back(10.0 + u1 + e1);
      d.y2.push_back(5.0 + u2 + e2);
    }
  }
  return d;
}

// Heritability from a sire model: h2 = 4 s2_sire / (s2_sire + s2_e), named
// by the components' labels, once as a ratio line and once by a slash.
TEST(VpredictFit, HeritabilityOfASireModel) {
  const Sires d = half_sibs(40, 8);
  Api_fit fit({{"sire", d.sire, 40}, {"y1", d.y1}});
  fit.process(R"J({"response": "y1", "fixed": {"terms": ["mu"]}, "random": "sire"})J", test::fit_options(40, "vpredict_h2"),
              vpredict({"F phen sire + Residual", "F add sire * 4", "H h2 add phen", "F h2s add/phen"}));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  const Components c = components(fit);
  ASSERT_EQ(c.theta.size(), 2u);
  ASSERT_EQ(c.v.size(), 3u);
  const std::vector<Pvc_row> rows = pvc_rows(fit);
  ASSERT_EQ(rows.size(), 6u) << fit.messages();
  // The components themselves come first, numbered.
  EXPECT_EQ(rows[0].id, "1");
  EXPECT_DOUBLE_EQ(rows[0].value, c.theta[0]);
  const double sire = c.theta[0], e = c.theta[1];
  EXPECT_EQ(rows[2].id, "3");
  EXPECT_EQ(rows[2].label, "phen");
  EXPECT_NEAR(rows[2].value, sire + e, 1e-12);
  EXPECT_NEAR(rows[2].se, std::sqrt(c.cov(0, 0) + c.cov(1, 1) + 2.0 * c.cov(1, 0)), 1e-10);
  EXPECT_EQ(rows[3].id, "4");
  EXPECT_NEAR(rows[3].value, 4.0 * sire, 1e-12);
  EXPECT_NEAR(rows[3].se, 4.0 * std::sqrt(c.cov(0, 0)), 1e-10);
  const auto h2 = [](const std::vector<double>& t) { return 4.0 * t[0] / (t[0] + t[1]); };
  const double h2_se = delta_se(c, h2);
  for (const std::size_t k : {4u, 5u}) {
    SCOPED_TRACE(rows[k].label);
    EXPECT_EQ(rows[k].id, "");
    EXPECT_NEAR(rows[k].value, h2(c.theta), 1e-12);
    EXPECT_NEAR(rows[k].se, h2_se, 1e-6 * h2_se);
    EXPECT_EQ(rows[k].flag, "");
  }
  EXPECT_EQ(rows[4].label, "h2");
  // A host reads the same through the C interface.
  const std::vector<double> values = fit.real_output("TABLE_PVC:VALUE"), ses = fit.real_output("TABLE_PVC:SE");
  ASSERT_EQ(values.size(), rows.size());
  ASSERT_EQ(ses.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(values[k], rows[k].value);
    EXPECT_EQ(ses[k], rows[k].se);
  }
  EXPECT_EQ(rows[5].label, "h2s");
}

// The genetic correlation of two traits from an unstructured sire matrix
// (named by its term, which stands for its three components), the variance
// of a difference of the sire effects as k S k', and a heritability of the
// second trait.
TEST(VpredictFit, GeneticCorrelationAndKSKOfAnUnstructuredMatrix) {
  const Sires d = half_sibs(60, 6);
  Api_fit fit({{"sire", d.sire, 60}, {"y1", d.y1}, {"y2", d.y2}});
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "random": "us(trait):sire", )J"
              R"J("residual": "units:us(trait)"})J",
              test::fit_options(60, "vpredict_rg"),
              vpredict({"R gcor sire", "K diff 1 -1", "M vdiff diff sire", "F p2 7 + 4", "H h2_2 7 p2"}));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  const Components c = components(fit);
  ASSERT_EQ(c.theta.size(), 7u);
  ASSERT_EQ(c.v.size(), 28u);
  const std::vector<Pvc_row> rows = pvc_rows(fit);
  ASSERT_EQ(rows.size(), 7u + 4u) << fit.messages();
  EXPECT_EQ(rows[7].label,
            "gcor 2 1 = us(trait):sire!trait_2_1!US_C 6/SQR[us(trait):sire!trait_1_1!US_V 5*"
            "us(trait):sire!trait_2_2!US_V 7]=");
  // Components 5, 6, 7 are the sire matrix (1,1), (2,1), (2,2).
  const auto rg = [](const std::vector<double>& t) { return t[5] / std::sqrt(t[4] * t[6]); };
  EXPECT_EQ(rows[7].id, "");
  EXPECT_NEAR(rows[7].value, rg(c.theta), 1e-12);
  EXPECT_NEAR(rows[7].se, delta_se(c, rg), 1e-6 * rows[7].se);
  const auto vdiff = [](const std::vector<double>& t) { return t[4] - 2.0 * t[5] + t[6]; };
  EXPECT_EQ(rows[8].id, "8");
  EXPECT_EQ(rows[8].label, "vdiff");
  EXPECT_NEAR(rows[8].value, vdiff(c.theta), 1e-12);
  EXPECT_NEAR(rows[8].se, delta_se(c, vdiff), 1e-6 * rows[8].se);
  const auto h2 = [](const std::vector<double>& t) { return t[6] / (t[6] + t[3]); };
  EXPECT_NEAR(rows[10].value, h2(c.theta), 1e-12);
  EXPECT_NEAR(rows[10].se, delta_se(c, h2), 1e-6 * rows[10].se);
}

// The matrix named by the whole term, as the results label it
// (us(trait):sire), is the matrix its factor's name stands for; a line
// outside the grammar (an "=" after the label) is refused with what was
// expected there, and the other lines are still evaluated.
TEST(VpredictFit, ATermNamedAsReportedAndARefusalThatSaysWhatWasExpected) {
  const Sires d = half_sibs(60, 6);
  Api_fit fit({{"sire", d.sire, 60}, {"y1", d.y1}, {"y2", d.y2}});
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "random": "us(trait):sire", )J"
              R"J("residual": "units:us(trait)"})J",
              test::fit_options(60, "vpredict_names"),
              vpredict({"R gcor us(trait):sire", "F phen = sire + Residual", "F p2 7 + 4"}));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::string lines = fit.messages();
  EXPECT_TRUE(test::has_line(lines, "issue at line: F phen")) << lines;
  EXPECT_TRUE(test::has_line(lines,
                             "expected after the label: terms joined by + or -, each a component number or name with "
                             "an optional :last (a range) and *coefficient"))
      << lines;
  const Components c = components(fit);
  ASSERT_EQ(c.theta.size(), 7u);
  const std::vector<Pvc_row> rows = pvc_rows(fit);
  ASSERT_EQ(rows.size(), 7u + 2u) << lines;
  const auto rg = [](const std::vector<double>& t) { return t[5] / std::sqrt(t[4] * t[6]); };
  EXPECT_EQ(rows[7].label,
            "gcor 2 1 = us(trait):sire!trait_2_1!US_C 6/SQR[us(trait):sire!trait_1_1!US_V 5*"
            "us(trait):sire!trait_2_2!US_V 7]=");
  EXPECT_NEAR(rows[7].value, rg(c.theta), 1e-12);
  EXPECT_NEAR(rows[7].se, delta_se(c, rg), 1e-6 * rows[7].se);
  EXPECT_EQ(rows[8].label, "p2");
  EXPECT_NEAR(rows[8].value, c.theta[6] + c.theta[3], 1e-12);
}

// Names are matched to components exactly. In a split plot whose whole-plot
// factor is called ID, "ID" is also a part of every identity label
// ("block!IDV_V"): it must still name the whole plots, not the first label
// that contains the letters. The balanced split plot's REML components are
// its analysis-of-variance estimates: residual = MS(subplots), whole plots =
// (MS(whole plots) - MS(subplots)) / 4, blocks = (MS(blocks) - MS(whole
// plots)) / 12. A name that fits two terms is refused.
TEST(VpredictFit, NamesAreMatchedToComponentsExactly) {
  const test::Split_plot d = test::balanced_split_plot();
  const test::Split_plot_mean_squares ms = test::split_plot_mean_squares(d);
  const double residual = ms.subplot, id = (ms.whole_plot - ms.subplot) / 4.0,
               block = (ms.block - ms.whole_plot) / 12.0;
  ASSERT_GT(block, 0.0);
  ASSERT_GT(id, 0.0);
  Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"ID", d.wp, 18}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
              R"( "random": {"terms": ["block", "ID"]}})",
              test::fit_options(40, "vpredict_exact"),
              vpredict({"F phen block + ID + Residual", "H h2 ID phen", "F idb ID!IDV_V + block!IDV_V",
                        "F both I + 1"}));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  const Components c = components(fit);
  ASSERT_EQ(c.theta.size(), 3u);
  // The fit stops within its LogL tolerance of the maximum.
  EXPECT_NEAR(c.theta[0], block, 1e-3 * block);
  EXPECT_NEAR(c.theta[1], id, 1e-3 * id);
  EXPECT_NEAR(c.theta[2], residual, 1e-3 * residual);
  const std::vector<Pvc_row> rows = pvc_rows(fit);
  ASSERT_EQ(rows.size(), 3u + 3u) << fit.messages();
  EXPECT_EQ(rows[3].label, "phen");
  EXPECT_NEAR(rows[3].value, c.theta[0] + c.theta[1] + c.theta[2], 1e-12);
  EXPECT_NEAR(rows[3].value, block + id + residual, 1e-3 * (block + id + residual));
  const auto h2 = [](const std::vector<double>& t) { return t[1] / (t[0] + t[1] + t[2]); };
  EXPECT_NEAR(rows[4].value, h2(c.theta), 1e-12);
  EXPECT_NEAR(rows[4].value, id / (block + id + residual), 1e-3);
  EXPECT_NEAR(rows[4].se, delta_se(c, h2), 1e-6 * rows[4].se);
  // The whole labels name the same components.
  EXPECT_EQ(rows[5].label, "idb");
  EXPECT_NEAR(rows[5].value, c.theta[0] + c.theta[1], 1e-12);
  // "I" is a part of labels but names no term: the line is skipped.
  EXPECT_NE(fit.messages().find("failed to locate model term which matches: I"), std::string::npos)
      << fit.messages();
}

struct Met {
  std::vector<double> sire, env, y;
};

// Three environments, 30 sires with correlated effects in them.
Met three_environments() {
  test::Portable_random r{4242};
  Met d;
  for (int s = 1; s <= 30; ++s) {
    const double u0 = r.normal();
    const double u[3] = {u0, 0.7 * u0 + 0.5 * r.normal(), 0.5 * u0 + 0.8 * r.normal()};
    for (int e = 1; e <= 3; ++e) {
      for (int k = 0; k < 3; ++k) {
        d.sire.push_back(s);
        d.env.push_back(e);
        d.y.push_back(e + u[e - 1] + r.normal());
      }
    }
  }
  return d;
}

// The genetic covariance matrix of a factor-analytic sire term (specific
// variances psi and loadings lambda, Sigma = lambda lambda' + Psi) and the
// correlations from it; likewise for a heterogeneous-variance correlation
// term (Sigma = rho s_r s_s off the diagonal).
TEST(VpredictFit, CovariancesAndCorrelationsOfStructuredMatrices) {
  const Met d = three_environments();
  struct Case {
    const char* term;
    // Sigma(r, s), s <= r, from the fitted components (0 the residual).
    std::function<double(const std::vector<double>&, int, int)> sigma;
  };
  const Case cases[] = {
      {"fa(env,1):sire",
       [](const std::vector<double>& t, int r, int s) {
         return t[static_cast<std::size_t>(3 + r)] * t[static_cast<std::size_t>(3 + s)] +
                (r == s ? t[static_cast<std::size_t>(r)] : 0.0);
       }},
      {"corh(env):sire",
       [](const std::vector<double>& t, int r, int s) {
         const double vr = t[static_cast<std::size_t>(1 + r)], vs = t[static_cast<std::size_t>(1 + s)];
         return r == s ? vr : t[1] * std::sqrt(vr * vs);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    Api_fit fit({{"sire", d.sire, 30}, {"env", d.env, 3}, {"y", d.y}});
    fit.process(std::string(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": ")J") + c.term + "\"}",
                test::fit_options(50, "vpredict_structured"), vpredict({"V gcov sire", "R gcor gcov"}));
    ASSERT_LT(fit.status, 4) << fit.messages();
    // A specific variance that the fit set to 0 ends it unconverged, with a
    // warning naming it; the functions are still those of the components.
    EXPECT_TRUE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\"") != std::string::npos ||
                fit.messages().find("reached 0 and is held there") != std::string::npos)
        << fit.messages();
    const Components comp = components(fit);
    const std::size_t n = comp.theta.size();
    const std::vector<Pvc_row> rows = pvc_rows(fit);
    ASSERT_EQ(rows.size(), n + 6u + 3u) << fit.messages();
    int k = 0;
    for (int r = 1; r <= 3; ++r) {
      for (int s = 1; s <= r; ++s, ++k) {
        SCOPED_TRACE(std::to_string(r) + "," + std::to_string(s));
        const Pvc_row& row = rows[n + static_cast<std::size_t>(k)];
        const auto f = [&](const std::vector<double>& t) { return c.sigma(t, r, s); };
        EXPECT_EQ(row.id, std::to_string(n + 1 + static_cast<std::size_t>(k)));
        EXPECT_EQ(row.label, "gcov");
        EXPECT_NEAR(row.value, f(comp.theta), 1e-10);
        EXPECT_NEAR(row.se, delta_se(comp, f), 1e-6 * row.se);
      }
    }
    const std::pair<int, int> off[] = {{2, 1}, {3, 1}, {3, 2}};
    for (std::size_t m = 0; m < 3; ++m) {
      const auto [r, s] = off[m];
      const auto rho = [&](const std::vector<double>& t) {
        return c.sigma(t, r, s) / std::sqrt(c.sigma(t, r, r) * c.sigma(t, s, s));
      };
      const Pvc_row& row = rows[n + 6 + m];
      EXPECT_NEAR(row.value, rho(comp.theta), 1e-10);
      EXPECT_NEAR(row.se, delta_se(comp, rho), 1e-5 * row.se);
    }
  }
}

// A residual of several sections (three sites, their own variances, and a
// random group effect): "TABLE_VARVAR" is the variance matrix of the
// components "TABLE_VARCOMP" lists, in its order -- the inverse of the dense
// average-information matrix at the reported components, its diagonal the
// squared standard errors. Before, it led with a row and column of zeros
// for the overall scale held at 1, which the table does not list (5 x 5
// for 4 components), and a vpredict line stopped on its size.
TEST(VpredictFit, TheComponentsOfSeveralResidualSectionsHaveTheirVarianceMatrix) {
  const test::Site_sections d = test::site_sections();
  const int groups = d.groups, n = d.n;
  const std::vector<double>&y = d.y, &x = d.x, &g = d.g, &site = d.site;
  Api_fit fit({{"y", y}, {"x", x}, {"g", g, groups}, {"site", site, 3}});
  std::string options = test::fit_options(40, "vpredict_sections");
  options = options.substr(0, options.size() - 1) + R"(, "extra": 3})";
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}, )J"
              R"J("residual": "dsum(units | site)"})J",
              options, vpredict({"F total 1 + 2"}));
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
  const Components c = components(fit);
  ASSERT_EQ(c.theta.size(), 4u) << fit.json("TABLE_VARCOMP");
  ASSERT_EQ(c.v.size(), 10u) << fit.json("TABLE_VARVAR");
  const std::vector<double> se = fit.real_output("TABLE_VARCOMP:SE");
  ASSERT_EQ(se.size(), 4u);
  // The dense model at the components: g, then the three sites.
  test::Reml_model m;
  m.y = y;
  m.X = test::Mat(n, 2);
  test::Mat Z(n, groups);
  std::vector<test::Mat> dR(3, test::Mat(n, n));
  m.R = test::Mat(n, n);
  for (i64 i = 1; i <= n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    m.X(i, 1) = 1.0;
    m.X(i, 2) = x[k];
    Z(i, static_cast<i64>(g[k])) = 1.0;
    const std::size_t s = static_cast<std::size_t>(site[k]) - 1;
    dR[s](i, i) = 1.0;
    m.R(i, i) = c.theta[s + 1];
  }
  m.random.push_back({.Z = Z, .G = c.theta[0] * test::Mat::identity(groups), .dG = {test::Mat::identity(groups)}});
  m.dR = dR;
  const test::Reml_result ref = test::reml_evaluate(m);
  const test::Mat W = test::symmetric_pinv(ref.ai);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(se[i] * se[i], c.cov(i, i), 1e-9 * c.cov(i, i));
    for (std::size_t j = 0; j <= i; ++j)
      EXPECT_NEAR(c.cov(i, j), W(static_cast<i64>(i) + 1, static_cast<i64>(j) + 1), 1e-3 * std::sqrt(c.cov(i, i) * c.cov(j, j)));
  }
  // The vpredict line reads the matrix: the sum of the first two components.
  const std::vector<Pvc_row> rows = pvc_rows(fit);
  ASSERT_EQ(rows.size(), 5u) << fit.messages();
  EXPECT_EQ(rows[4].label, "total");
  EXPECT_NEAR(rows[4].value, c.theta[0] + c.theta[1], 1e-12);
  EXPECT_NEAR(rows[4].se, std::sqrt(c.cov(0, 0) + c.cov(1, 1) + 2.0 * c.cov(1, 0)), 1e-10);
}

}  // namespace
}  // namespace tarvex
