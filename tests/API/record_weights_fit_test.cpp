// Record weights of a normal fit through the C interface. With "weights"
// the residual of record i has variance sigma^2 / w_i and sigma^2 is
// estimated; a "dispersion" given to the gaussian family makes the residual
// scale known instead (variance d / w_i). Each fit is checked against the
// REML maximum of the dense engine with the same R, where the dense LogL at
// the fit's estimates is the maximum's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;

// One-way data: 12 groups of 6 records, group effects of variance 4,
// residuals of variance 9 / w with weights 0.5, 1, 2 and 4.
struct One_way {
  int groups = 12, per_group = 6;
  std::vector<double> y, g, w;
};

One_way one_way() {
  test::Portable_random r{90210};
  One_way d;
  const double weights[] = {0.5, 1.0, 2.0, 4.0};
  for (int j = 0; j < d.groups; ++j) {
    const double a = 2.0 * r.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const double w = weights[(j + k) % 4];
      d.y.push_back(10.0 + a + 3.0 * r.normal() / std::sqrt(w));
      d.g.push_back(j + 1);
      d.w.push_back(w);
    }
  }
  return d;
}

// The dense model with G = theta_a I and R = sigma2 W^-1 (W = I when the
// fit is unweighted).
test::Reml_model dense_model(const One_way& d, bool weighted, double theta_a, double sigma2) {
  const auto n = static_cast<test::i64>(d.y.size());
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n, 1);
  Mat Z(n, d.groups);
  Mat Winv(n, n);
  for (test::i64 i = 1; i <= n; ++i) {
    m.X(i, 1) = 1.0;
    Z(i, static_cast<test::i64>(d.g[static_cast<std::size_t>(i - 1)])) = 1.0;
    Winv(i, i) = weighted ? 1.0 / d.w[static_cast<std::size_t>(i - 1)] : 1.0;
  }
  m.random.push_back({.Z = Z, .G = theta_a * Mat::identity(d.groups), .dG = {Mat::identity(d.groups)}});
  m.R = sigma2 * Winv;
  m.dR = {Winv};
  return m;
}

struct Case {
  const char* name;
  bool weighted;
  double known;  // the dispersion the family is given (6), 0 when sigma^2 is estimated
  const char* residual = "";  // an explicit residual part
};

// lme4 on these data (written out from the generator above):
//   lmer(y ~ 1 + (1 | g), data = d, weights = w, REML = TRUE,
//        control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
// gives the group variance and sigma^2 below; the dense maximum agrees.
constexpr double lme4_group_variance = 1.938290505;
constexpr double lme4_sigma2 = 7.694942405;

TEST(RecordWeightsFit, NormalFitMatchesTheDenseReml) {
  const One_way d = one_way();
  for (const Case& c : {Case{"weights, sigma^2 estimated", true, 0.0},
                        Case{"weights, explicit units residual", true, 0.0, R"(, "residual": "units")"},
                        Case{"weights known, dispersion 6", true, 6.0}, Case{"no weights, dispersion 6", false, 6.0}}) {
    SCOPED_TRACE(c.name);
    // The dense maximum.
    std::vector<double> theta;
    if (c.known > 0.0) {
      theta = test::reml_maximum(
          [&](const std::vector<double>& t) {
            test::Reml_model m = dense_model(d, c.weighted, t[0], c.known);
            m.dR.clear();
            return m;
          },
          {1.0}, [](const std::vector<double>& t) { return t[0] > 0.0; });
      theta.push_back(c.known);
    } else {
      theta = test::reml_maximum([&](const std::vector<double>& t) { return dense_model(d, c.weighted, t[0], t[1]); },
                                 {1.0, 1.0}, [](const std::vector<double>& t) { return t[0] > 0.0 && t[1] > 0.0; });
      const std::vector<double> g = test::reml_loglik_gradient_fd(
          [&](const std::vector<double>& t) { return dense_model(d, c.weighted, t[0], t[1]); }, theta);
      ASSERT_LT(std::fabs(g[0]) + std::fabs(g[1]), 1e-5);
      if (c.weighted) {
        EXPECT_NEAR(theta[0], lme4_group_variance, 1e-6 * lme4_group_variance);
        EXPECT_NEAR(theta[1], lme4_sigma2, 1e-6 * lme4_sigma2);
      }
    }

    Api_fit fit({{"y", d.y}, {"g", d.g, d.groups}, {"w", d.w}});
    const std::string family = c.known > 0.0 ? R"J(, "family": "gaussian(dispersion = 6)")J" : "";
    fit.process(std::string(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]})") +
                    (c.weighted ? R"(, "weights": "w")" : "") + family + c.residual + "}",
                test::fit_options(40, "record_weights"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    // The fit stops when its LogL settles: its estimates are the maximum's
    // to a few parts in 10^5, where the dense LogL is the maximum's to 1e-7.
    EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), theta[1], 1e-4 * theta[1]);
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_GE(sigma.size(), 2u);
    EXPECT_NEAR(sigma[0], theta[0], 1e-4 * theta[0]);
    EXPECT_NEAR(sigma[1], theta[1], 1e-4 * theta[1]);
    const double at_max = test::reml_evaluate(dense_model(d, c.weighted, theta[0], theta[1])).loglik;
    const double at_fit = test::reml_evaluate(dense_model(d, c.weighted, sigma[0], sigma[1])).loglik;
    EXPECT_LT(at_max - at_fit, 1e-7);
  }
}

// A residual of one units section per site with record weights: every
// section's records keep their own weights (var(e_i) = s_site / w_i), the
// later sections as much as the first. The data put the sites in turn, so
// the sections also sort the records.
TEST(RecordWeightsFit, EverySectionOfADsumResidualTakesItsRecordsWeights) {
  test::Portable_random r{77};
  const int n = 60, groups = 8;
  const double sd[3] = {1.0, 2.0, 0.5};
  std::vector<double> u(groups + 1);
  for (int j = 1; j <= groups; ++j) u[static_cast<std::size_t>(j)] = 1.5 * r.normal();
  std::vector<double> y, x, g, site, w;
  for (int i = 0; i < n; ++i) {
    const int s = i % 3, j = 1 + (i * 7) % groups;
    const double xi = r.uniform(), wi = 0.5 + (i % 4) * 0.5;
    x.push_back(xi);
    g.push_back(j);
    site.push_back(s + 1);
    w.push_back(wi);
    y.push_back(1.0 + 2.0 * xi + u[static_cast<std::size_t>(j)] + sd[s] * r.normal() / std::sqrt(wi));
  }
  // theta = (variance of g, the three sites' scales).
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = y;
    m.X = Mat(n, 2);
    Mat Z(n, groups);
    m.R = Mat(n, n);
    m.dR.assign(3, Mat(n, n));
    for (test::i64 i = 1; i <= n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - 1);
      m.X(i, 1) = 1.0;
      m.X(i, 2) = x[k];
      Z(i, static_cast<test::i64>(g[k])) = 1.0;
      const std::size_t s = static_cast<std::size_t>(site[k]);
      m.R(i, i) = th[s] / w[k];
      m.dR[s - 1](i, i) = 1.0 / w[k];
    }
    m.random.push_back({.Z = Z, .G = th[0] * Mat::identity(groups), .dG = {Mat::identity(groups)}});
    return m;
  };
  const std::vector<double> theta = test::reml_maximum(build, {1.0, 1.0, 1.0, 1.0}, [](const std::vector<double>& t) {
    return t[0] > 0.0 && t[1] > 0.0 && t[2] > 0.0 && t[3] > 0.0;
  });
  const std::vector<double> gradient = test::reml_loglik_gradient_fd(build, theta);
  double size = 0.0;
  for (double v : gradient) size += std::fabs(v);
  ASSERT_LT(size, 1e-5);

  Api_fit fit({{"y", y}, {"x", x}, {"g", g, groups}, {"site", site, 3}, {"w", w}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}, "weights": "w", )J"
              R"J("residual": "dsum(units | site)"})J",
              test::fit_options(40, "record_weights_sections"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  // The variance of g, then the three sites' scales; when the later
  // sections weighed their records 0 their scales went to about 5e-7.
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 4u) << fit.json("TABLE_VARCOMP");
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(sigma[k], theta[k], 1e-4 * theta[k]) << "parameter " << k;
}

// The check of one site layout: the dense maximum, then both residual forms.
void check_weights_beside_sections(const One_way& d, const std::vector<double>& site) {
  auto build = [&](const std::vector<double>& t) {
    test::Reml_model m = dense_model(d, true, t[0], 1.0);
    const auto n = static_cast<test::i64>(d.y.size());
    Mat W1(n, n), W2(n, n);
    m.X = Mat(n, 2);  // mu and the second site
    for (test::i64 i = 1; i <= n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - 1);
      (site[k] == 1.0 ? W1 : W2)(i, i) = 1.0 / d.w[k];
      m.X(i, 1) = 1.0;
      m.X(i, 2) = site[k] == 2.0 ? 1.0 : 0.0;
    }
    m.R = t[1] * W1 + t[2] * W2;
    m.dR = {W1, W2};
    return m;
  };
  const std::vector<double> theta = test::reml_maximum(build, {1.0, 1.0, 1.0}, [](const std::vector<double>& t) {
    return t[0] > 0.0 && t[1] > 0.0 && t[2] > 0.0;
  });
  const double at_max = test::reml_evaluate(build(theta)).loglik;
  for (const char* residual : {"at(site):units", "dsum(units | site)"}) {
    SCOPED_TRACE(residual);
    Api_fit fit({{"y", d.y}, {"g", d.g, d.groups}, {"site", site, 2}, {"w", d.w}});
    fit.process(std::string(R"({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": ["g"]}, )") +
                    R"("weights": "w", "residual": ")" + residual + "\"}",
                test::fit_options(40, "record_weights_sections"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    int df = 0, st = -1;
    ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_DF", 9, &df);
    EXPECT_EQ(df, static_cast<int>(d.y.size()) - 2);
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u);
    EXPECT_NEAR(sigma[0], theta[0], 1e-4 * theta[0]);
    EXPECT_NEAR(sigma[1], theta[1], 1e-4 * theta[1]);
    EXPECT_NEAR(sigma[2], theta[2], 1e-4 * theta[2]);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), at_max, 1e-4);
  }
}

// Record weights beside a residual of one section per level of a factor
// (two sites of six groups each, var(e_i) = sigma^2_site / w_i): the fit is
// the dense REML maximum with that R, through "at(site):units" and
// "dsum(units | site)" alike. The later sections' weight matrices used to
// stay empty, so their records carried weight 0: "LogL Converged" on 35 df
// for 70, the second site's variance 1.4e-7 for 7.05 and LogL +230.31
// where the maximum is -104.74. (On 180 simulated records of three sites,
// the mended fit meets nlme's
//   lme(y ~ s, random = ~1 | g, weights = varComb(varIdent(form = ~1 | s),
//       varFixed(~ 1 / w)), method = "REML")
// to 1e-5 in LogL, -135.2743 on 177 df.)
TEST(RecordWeightsFit, WeightsBesideResidualSectionsMatchTheDenseReml) {
  const One_way d = one_way();
  // The sites as blocks of records, and alternating with the groups (the
  // residual then sorts the records by site).
  for (const bool alternating : {false, true}) {
    SCOPED_TRACE(alternating ? "sites alternating" : "sites in blocks");
    std::vector<double> site;
    for (const double g : d.g) site.push_back((alternating ? static_cast<int>(g) % 2 == 1 : g <= 6) ? 1.0 : 2.0);
    check_weights_beside_sections(d, site);
  }
}

// Series of 5 times on 3 subjects in each of 8 groups: group effects of
// variance 2.25, an AR1 residual within subject (rho 0.5, variance 4 / w)
// and record weights 0.5, 1, 2, 4 that do not follow the times.
struct Weighted_series {
  int groups = 8, subjects = 24, times = 5;
  std::vector<double> y, x, g, subj, tm, w;
};

Weighted_series weighted_series(bool time_major) {
  test::Portable_random r{4711};
  Weighted_series d;
  const double weights[] = {0.5, 1.0, 2.0, 4.0};
  std::vector<double> a(static_cast<std::size_t>(d.groups));
  for (double& v : a) v = 1.5 * r.normal();
  // Each subject's series in time order, then the records in the order asked.
  struct Record {
    double y, x, g, subj, tm, w;
  };
  std::vector<Record> rec;
  for (int s = 0; s < d.subjects; ++s) {
    double z = r.normal();
    for (int t = 0; t < d.times; ++t) {
      if (t > 0) z = 0.5 * z + std::sqrt(0.75) * r.normal();
      const double w = weights[(3 * s + 2 * t + s / 4) % 4];
      const double x = std::round(1000.0 * r.normal()) / 1000.0;
      const int grp = s / 3;
      rec.push_back({5.0 + 0.7 * x + a[static_cast<std::size_t>(grp)] + 2.0 * z / std::sqrt(w), x,
                     static_cast<double>(grp + 1), static_cast<double>(s + 1), static_cast<double>(t + 1), w});
    }
  }
  if (time_major)
    std::stable_sort(rec.begin(), rec.end(), [](const Record& p, const Record& q) { return p.tm < q.tm; });
  for (const Record& e : rec) {
    d.y.push_back(e.y);
    d.x.push_back(e.x);
    d.g.push_back(e.g);
    d.subj.push_back(e.subj);
    d.tm.push_back(e.tm);
    d.w.push_back(e.w);
  }
  return d;
}

// The dense model: G = theta_g I, R = sigma2 W^-1/2 C(rho) W^-1/2 with C the
// AR1 correlation of each subject's series.
test::Reml_model weighted_series_model(const Weighted_series& d, const std::vector<double>& t) {
  const auto n = static_cast<test::i64>(d.y.size());
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n, 2);
  Mat Z(n, d.groups), C(n, n), dC(n, n);
  for (test::i64 i = 1; i <= n; ++i) {
    const std::size_t a = static_cast<std::size_t>(i - 1);
    m.X(i, 1) = 1.0;
    m.X(i, 2) = d.x[a];
    Z(i, static_cast<test::i64>(d.g[a])) = 1.0;
    for (test::i64 j = 1; j <= n; ++j) {
      const std::size_t b = static_cast<std::size_t>(j - 1);
      if (d.subj[a] != d.subj[b]) continue;
      const double lag = std::fabs(d.tm[a] - d.tm[b]);
      const double root = 1.0 / std::sqrt(d.w[a] * d.w[b]);
      C(i, j) = std::pow(t[2], lag) * root;
      dC(i, j) = lag == 0.0 ? 0.0 : lag * std::pow(t[2], lag - 1.0) * root;
    }
  }
  m.random.push_back({.Z = Z, .G = t[0] * Mat::identity(d.groups), .dG = {Mat::identity(d.groups)}});
  m.R = t[1] * C;
  m.dR = {C, t[1] * dC};
  return m;
}

// Record weights with an AR1 residual within subjects: R = sigma^2 W^-1/2
// C W^-1/2. The residual's scores and working variates took the weights as
// W C^-1 W (raw weights on both sides, and none in the variates), while the
// equations and LogL had the right R: the fit said "LogL Converged" at
// sigma^2 4.23, rho 0.493, LogL -185.157 on 180 records where the maximum
// is sigma^2 4.971, rho 0.621, LogL -183.549 (a score of rho of +6.4 at
// the end). On the records below, nlme agrees with the dense maximum:
//   lme(y ~ x, random = ~1 | g, correlation = corAR1(form = ~ tm | g/subj),
//       weights = varFixed(~ 1 / w), method = "REML",
//       control = lmeControl(msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14))
// gives the group variance, sigma^2 and rho below (LogL -240.36678 with its
// constants). The records come in subject order and in time order (which
// the residual sorts); a few extra iterations make the estimates tight.
constexpr double nlme_series_group_variance = 2.690223946;
constexpr double nlme_series_sigma2 = 4.769838037;
constexpr double nlme_series_rho = 0.4803793763;

TEST(RecordWeightsFit, WeightsWithAnAutoregressiveResidualMatchTheDenseReml) {
  for (const bool time_major : {false, true}) {
    SCOPED_TRACE(time_major ? "records in time order" : "records in subject order");
    const Weighted_series d = weighted_series(time_major);
    auto build = [&](const std::vector<double>& t) { return weighted_series_model(d, t); };
    const std::vector<double> theta = test::reml_maximum(build, {2.0, 4.0, 0.3}, [](const std::vector<double>& t) {
      return t[0] > 0.0 && t[1] > 0.0 && std::fabs(t[2]) < 1.0;
    });
    EXPECT_NEAR(theta[0], nlme_series_group_variance, 1e-5 * theta[0]);
    EXPECT_NEAR(theta[1], nlme_series_sigma2, 1e-5 * theta[1]);
    EXPECT_NEAR(theta[2], nlme_series_rho, 1e-5);

    Api_fit fit({{"y", d.y}, {"x", d.x}, {"g", d.g, d.groups}, {"subj", d.subj, d.subjects},
                 {"tm", d.tm, d.times}, {"w", d.w}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}, )J"
                R"J("residual": "subj:ar1(tm)", "weights": "w"})J",
                R"J({"maxiterations": 40, "extra": 3, "tmp_file_root": ")J" + testing::TempDir() +
                    R"J(record_weights_ar1"})J");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u) << fit.json("TABLE_VARCOMP");
    EXPECT_NEAR(sigma[0], theta[0], 1e-4 * theta[0]);
    EXPECT_NEAR(sigma[1], theta[1], 1e-4 * theta[1]);
    EXPECT_NEAR(sigma[2], theta[2], 1e-4);
    const double at_max = test::reml_evaluate(build(theta)).loglik;
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(sigma)).loglik, 1e-6);
    EXPECT_LT(at_max - fit.real_scalar("SCALAR_LOGLIK"), 1e-6);
  }
}

// A negative weight is no variance scale: the record is taken as one of
// weight zero (left out of the fit), with the closing warning that counts
// such records. The fit used to take w = -1 as given (a negative residual
// variance for the record, 9 records retained of 9, no message). The
// reference is the dense maximum of the records with positive weights;
// the fit with those weights written as 0 is the same fit.
TEST(RecordWeightsFit, NegativeWeightsAreTakenAsZeroWithAWarning) {
  const One_way d = one_way();
  const std::vector<std::size_t> negative = {2, 19, 40};
  const double given[] = {-1.0, -2.5, -1e-3};
  One_way kept;
  kept.groups = d.groups;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    if (std::find(negative.begin(), negative.end(), i) != negative.end()) continue;
    kept.y.push_back(d.y[i]);
    kept.g.push_back(d.g[i]);
    kept.w.push_back(d.w[i]);
  }
  const std::vector<double> theta =
      test::reml_maximum([&](const std::vector<double>& t) { return dense_model(kept, true, t[0], t[1]); }, {1.0, 1.0},
                         [](const std::vector<double>& t) { return t[0] > 0.0 && t[1] > 0.0; });
  const double at_max = test::reml_evaluate(dense_model(kept, true, theta[0], theta[1])).loglik;

  struct Weights_case {
    const char* name;
    bool negative;
  };
  std::vector<double> logl;
  for (const Weights_case& c : {Weights_case{"negative weights", true}, Weights_case{"zero weights", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<double> w = d.w;
    for (std::size_t k = 0; k < negative.size(); ++k) w[negative[k]] = c.negative ? given[k] : 0.0;
    Api_fit fit({{"y", d.y}, {"g", d.g, d.groups}, {"w", w}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}, "weights": "w"})",
                test::fit_options(40, "negative_weights"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    int df = 0, st = -1;
    ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_DF", 9, &df);
    EXPECT_EQ(df, static_cast<int>(kept.y.size()) - 1);
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u);
    EXPECT_NEAR(sigma[0], theta[0], 1e-4 * theta[0]);
    EXPECT_NEAR(sigma[1], theta[1], 1e-4 * theta[1]);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), at_max, 1e-6);
    logl.push_back(fit.real_scalar("SCALAR_LOGLIK"));
    const std::string m = fit.messages();
    EXPECT_EQ(test::has_line(m, "3 negative weight(s) may have been treated as zero"), c.negative) << m;
    EXPECT_EQ(m.find("negative weight") != std::string::npos, c.negative) << m;
  }
  ASSERT_EQ(logl.size(), 2u);
  EXPECT_EQ(logl[0], logl[1]);
}

}  // namespace
}  // namespace tarvex
