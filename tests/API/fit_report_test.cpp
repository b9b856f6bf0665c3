// The solutions and fitted-values tables of a fit, through the C interface,
// against dense references computed here: the fixed effects and their
// standard errors by generalised least squares, b = (X'V^-1X)^-1 X'V^-1 y,
// the BLUPs and their prediction-error variances from the dense mixed-model
// equations, the fitted values, residuals and hat values (the diagonal of
// W C^-1 W' R^-1) from the same, all at the variance components the fit
// reports.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "fit_job/fit_report.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

// Groups of records with a random group effect and a covariate that lies
// far from zero against its spread (the fit centres it and maps back).
struct Grouped_data {
  int groups = 10, per_group = 6;
  std::vector<double> y, x, g;
};

Grouped_data grouped_data(std::uint64_t seed, double x_mean) {
  test::Portable_random r{seed};
  Grouped_data d;
  for (int j = 0; j < d.groups; ++j) {
    const double a = 2.0 * r.normal();
    for (int k = 0; k < d.per_group; ++k) {
      const double x = x_mean + 4.0 * r.normal();
      d.x.push_back(x);
      d.y.push_back(3.0 + 0.8 * (x - x_mean) + a + 3.0 * r.normal());
      d.g.push_back(j + 1);
    }
  }
  return d;
}

// Three iterations beyond convergence: the components the fit reports are
// then those its last equations were built with, to many digits.
std::string options_with_extra_iterations() {
  const std::string o = test::fit_options(40, "fit_report");
  return o.substr(0, o.size() - 1) + R"(, "extra": 3})";
}

// The texts of a table, as the host copies them.
std::string table_texts(Api_fit& fit, const std::string& name) {
  std::vector<double> reals(4096);
  std::vector<int> ints(4096);
  std::string text(1 << 16, '\0');
  int n_reals = static_cast<int>(reals.size()), n_ints = static_cast<int>(ints.size());
  int text_len = static_cast<int>(text.size());
  int status = -1;
  ctvq_output_table_data(&status, &fit.h, name.c_str(), static_cast<int>(name.size()), reals.data(), &n_reals,
                         ints.data(), &n_ints, text.data(), &text_len);
  EXPECT_EQ(status, 0) << name;
  // One text after the other, each ended by a NUL: one a line here.
  text.resize(static_cast<std::size_t>(std::max(text_len, 0)));
  for (char& c : text)
    if (c == '\0') c = '\n';
  return text;
}

double relative_gap(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

TEST(FitReport, SolutionsAndFittedValuesMatchDenseReferences) {
  struct Case {
    const char* name;
    double x_mean;  // 500: the fit centres x; 0: it does not
    int missing;    // a record (0-based) whose response is missing; -1 none
    bool weighted;  // record weights 0.5, 1, 2 in turn: R = sigma^2 / w
    // The storage a large fit gives back after each phase (the pattern
    // with values, the copied-out rows of C-inverse, the inverse's blocks)
    // given back here too, laid out again at every iteration.
    bool give_back = false;
    // The pattern with values and the copied-out rows of C-inverse share
    // one storage, handed from one to the other at every iteration, as a
    // large fit's do.
    bool share = false;
  };
  for (const Case& cs : {Case{"covariate far from zero", 500.0, -1, false},
                         Case{"covariate near zero", 0.0, -1, false}, Case{"a missing response", 0.0, 4, false},
                         Case{"record weights", 0.0, -1, true},
                         Case{"storage given back after each phase", 500.0, 4, true, true},
                         Case{"storage shared by the pattern and the rows", 500.0, 4, true, false, true}}) {
    SCOPED_TRACE(cs.name);
    const Grouped_data all = grouped_data(4242, cs.x_mean);
    std::vector<double> y_with_missing = all.y;
    if (cs.missing >= 0) y_with_missing[static_cast<std::size_t>(cs.missing)] = std::nan("");
    // The references take the records with a response.
    std::vector<double> weights;
    for (std::size_t i = 0; i < all.y.size(); ++i) weights.push_back(cs.weighted ? 0.5 * double(1 << (i % 3)) : 1.0);
    Grouped_data d = all;
    std::vector<double> w = weights;
    if (cs.missing >= 0)
      for (std::vector<double>* v : {&d.y, &d.x, &d.g, &w}) v->erase(v->begin() + cs.missing);
    const i64 n = static_cast<i64>(d.y.size());
    Api_fit fit({{"y", y_with_missing}, {"x", all.x}, {"g", all.g, all.groups}, {"w", weights}});
    if (cs.give_back) {
      Tvq_object* obj = fit.object();
      ASSERT_NE(obj, nullptr);
      obj->core_data.fit_state.kept_storage_limit = 0.0;
    }
    if (cs.share) {
      Tvq_object* obj = fit.object();
      ASSERT_NE(obj, nullptr);
      obj->core_data.fit_state.shared_storage_limit = 0.0;
    }
    fit.process(std::string(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]})") +
                    (cs.weighted ? R"(, "weights": "w"})" : "}"),
                options_with_extra_iterations());
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u);
    const double sg = sigma[0], se2 = sigma[1];

    // Dense references at the reported components.
    Mat Z(n, d.groups);
    for (i64 i = 1; i <= n; ++i) Z(i, static_cast<i64>(d.g[static_cast<std::size_t>(i - 1)])) = 1.0;
    Mat R(n, n), Rinv(n, n);
    for (i64 i = 1; i <= n; ++i) {
      R(i, i) = se2 / w[static_cast<std::size_t>(i - 1)];
      Rinv(i, i) = 1.0 / R(i, i);
    }
    const Mat V = sg * (Z * test::transpose(Z)) + R;
    const Mat Vinv = test::symmetric_pinv(V);
    // GLS on the covariate as given; the 2 x 2 system is solved in closed form.
    Mat X(n, 2);
    for (i64 i = 1; i <= n; ++i) {
      X(i, 1) = 1.0;
      X(i, 2) = d.x[static_cast<std::size_t>(i - 1)];
    }
    const Mat XV = test::transpose(X) * Vinv;
    const Mat A = XV * X;
    const Mat rhs = XV * Mat::column(d.y);
    const double det = A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1);
    const double var_mu = A(2, 2) / det, var_x = A(1, 1) / det;
    const double b_mu = (A(2, 2) * rhs(1, 1) - A(1, 2) * rhs(2, 1)) / det;
    const double b_x = (A(1, 1) * rhs(2, 1) - A(2, 1) * rhs(1, 1)) / det;
    // The mixed-model equations (with x centred: an exact reparameterisation
    // that leaves the BLUPs, their errors and the hat matrix as they are).
    double mean = 0.0;
    for (double v : d.x) mean += v / static_cast<double>(n);
    test::Reml_model m;
    m.y = d.y;
    m.X = Mat(n, 2);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      m.X(i, 2) = d.x[static_cast<std::size_t>(i - 1)] - mean;
    }
    m.random.push_back({.Z = Z, .G = sg * Mat::identity(d.groups), .dG = {}});
    m.R = R;
    const test::Reml_result r = test::reml_evaluate(m);
    const Mat H = r.W * r.Cinv * test::transpose(r.W) * Rinv;
    const Mat fitted = r.W * r.solution;

    // TABLE_SLN in equation order: x, mu, then the groups.
    const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
    const std::vector<double> se = fit.real_output("TABLE_SLN:SE");
    ASSERT_EQ(effect.size(), static_cast<std::size_t>(2 + d.groups));
    ASSERT_EQ(se.size(), effect.size());
    EXPECT_LT(relative_gap(effect[1], b_mu), 1e-6) << effect[1] << " vs " << b_mu;
    EXPECT_LT(relative_gap(effect[0], b_x), 1e-6) << effect[0] << " vs " << b_x;
    EXPECT_LT(relative_gap(se[1], std::sqrt(var_mu)), 1e-6) << se[1] << " vs " << std::sqrt(var_mu);
    EXPECT_LT(relative_gap(se[0], std::sqrt(var_x)), 1e-6) << se[0] << " vs " << std::sqrt(var_x);
    for (i64 j = 1; j <= d.groups; ++j) {
      SCOPED_TRACE("group " + std::to_string(j));
      EXPECT_LT(relative_gap(effect[static_cast<std::size_t>(1 + j)], r.solution(2 + j, 1)), 1e-6);
      EXPECT_LT(relative_gap(se[static_cast<std::size_t>(1 + j)], std::sqrt(r.Cinv(2 + j, 2 + j))), 1e-6);
    }
    const std::string sln = table_texts(fit, "TABLE_SLN");
    std::size_t at = 0;
    for (const char* label : {"x", "mu", "g_1", "g_2", "g_10"}) {
      const std::size_t next = ("\n" + sln).find("\n" + std::string(label) + "\n", at);
      EXPECT_NE(next, std::string::npos) << label << " in order in " << sln.substr(0, 3000);
      if (next != std::string::npos) at = next;
    }

    // TABLE_YHT: one row per data record; a record without a response
    // shows the missing value in its three columns.
    std::vector<double> yhat = fit.real_output("TABLE_YHT:YHAT");
    std::vector<double> resid = fit.real_output("TABLE_YHT:RESID");
    std::vector<double> hat = fit.real_output("TABLE_YHT:HAT");
    ASSERT_EQ(yhat.size(), all.y.size());
    ASSERT_EQ(resid.size(), yhat.size());
    ASSERT_EQ(hat.size(), yhat.size());
    if (cs.missing >= 0) {
      for (std::vector<double>* v : {&yhat, &resid, &hat}) {
        EXPECT_EQ((*v)[static_cast<std::size_t>(cs.missing)], -1e-37);
        v->erase(v->begin() + cs.missing);
      }
    }
    double trace = 0.0;
    for (i64 i = 1; i <= n; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const std::size_t k = static_cast<std::size_t>(i - 1);
      EXPECT_LT(relative_gap(yhat[k], fitted(i, 1)), 1e-6);
      EXPECT_LT(std::fabs(resid[k] - (d.y[k] - fitted(i, 1))), 1e-5);
      EXPECT_NEAR(hat[k], H(i, i), 1e-6);
      trace += hat[k];
    }
    // The trace of the hat matrix: the effective number of parameters, between
    // the fixed count and the fixed count plus the groups.
    EXPECT_GT(trace, 2.0);
    EXPECT_LT(trace, 2.0 + d.groups);
  }
}

// A fit stopped by its iteration limit still reports its solutions and
// fitted values, each table with a footnote that says so.
TEST(FitReport, AFitThatStoppedEarlyIsReportedAsSuch) {
  const Grouped_data d = grouped_data(4242, 0.0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"g", d.g, d.groups}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})",
              test::fit_options(1, "fit_report"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_EQ(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
  EXPECT_EQ(fit.real_output("TABLE_SLN:EFFECT").size(), static_cast<std::size_t>(2 + d.groups));
  EXPECT_EQ(fit.real_output("TABLE_YHT:YHAT").size(), d.y.size());
  for (const char* table : {"TABLE_SLN", "TABLE_YHT"}) {
    SCOPED_TRACE(table);
    EXPECT_NE(fit.json(std::string(table) + ":FOOTNOTES").find("the fit did not converge"), std::string::npos)
        << fit.json(std::string(table) + ":FOOTNOTES");
  }
  // A converged fit has no such footnote.
  Api_fit done({{"y", d.y}, {"x", d.x}, {"g", d.g, d.groups}});
  done.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})",
               test::fit_options(40, "fit_report"));
  ASSERT_LT(done.status, 4) << done.messages();
  EXPECT_EQ(done.json("TABLE_SLN:FOOTNOTES").find("did not converge"), std::string::npos);
}

// 45 records of a three-level treatment and a covariate, with a Poisson count
// and a 0/1 response drawn from log and logit means.
struct Glm_data {
  std::vector<double> t, z, count, binary;
};

Glm_data glm_data() {
  test::Portable_random r{9090};
  Glm_data d;
  const double shift[3] = {0.0, 0.3, -0.4};
  for (int i = 0; i < 45; ++i) {
    const int t = i % 3;
    const double z = r.normal();
    const double eta = 0.4 + 0.35 * z + shift[t];
    d.t.push_back(t + 1);
    d.z.push_back(z);
    d.count.push_back(r.poisson(std::exp(eta)));
    d.binary.push_back(r.binomial(1, 1.0 / (1.0 + std::exp(-(eta - 0.4)))));
  }
  return d;
}

// The fitted means, residuals and hat values of a generalised linear model
// without random terms are those of R's glm() on the same data (written out
// from this generator): glm(y ~ t + z, family, control = glm.control(epsilon
// = 1e-14, maxit = 100)); fitted(), residuals(, "deviance" | "pearson" |
// "response") and hatvalues() of records 1-6.
TEST(FitReport, GeneralisedFitsMatchRGlm) {
  struct Family {
    const char* name;
    const char* family;
    std::vector<double> fitted, deviance, pearson, response, hat;
  };
  const std::vector<Family> families{
      {"poisson", "poisson()",
       {3.60074327856, 0.923390814927, 1.72803366472, 1.96715374244, 2.17298872217, 0.667283951348},
       {-0.326065249029, -1.35896343948, -0.601746645407, 0.682975133899, -2.08470080452, -1.15523499891},
       {-0.316586827652, -0.960932263444, -0.55382857853, 0.736404660728, -1.47410607562, -0.81687450159},
       {-0.600743278562, -0.923390814927, -0.728033664719, 1.03284625756, -2.17298872217, -0.667283951348},
       {0.180994394363, 0.0731751182883, 0.101629034688, 0.0666266299127, 0.0777579902153, 0.0597094812191}},
      {"binomial", "binomial()",
       {0.389845178954, 0.740554824536, 0.458621306594, 0.399117941028, 0.729857294776, 0.473825921553},
       {-0.9940246969, 0.77505562488, -1.10782332274, -1.00931323683, -1.61790291535, -1.13324593392},
       {-0.799329903175, 0.591894346439, -0.920399838602, -0.814996993583, -1.64369923956, -0.948952956994},
       {-0.389845178954, 0.259445175464, -0.458621306594, -0.399117941028, -0.729857294776, -0.473825921553},
       {0.11156454483, 0.0940545917863, 0.0940442865258, 0.066979932718, 0.0735654774017, 0.0884816726699}},
  };
  const Glm_data d = glm_data();
  for (const Family& f : families) {
    struct Kind {
      const char* option;
      const std::vector<double>* expected;
    };
    for (const Kind& k : {Kind{"deviance", &f.deviance}, Kind{"pearson", &f.pearson}, Kind{"response", &f.response}}) {
      SCOPED_TRACE(std::string(f.name) + " " + k.option);
      Api_fit fit({{"y", f.name == std::string("poisson") ? d.count : d.binary}, {"z", d.z}, {"t", d.t, 3}});
      fit.process(std::string(R"({"response": "y", "family": ")") + f.family +
                      R"(", "fixed": {"terms": ["mu", "t", "z"]}, "options": {"yht_residuals": ")" + k.option +
                      "\"}}",
                  test::fit_options(60, "fit_report_glm"));
      ASSERT_LT(fit.status, 4) << fit.messages();
      const std::vector<double> yhat = fit.real_output("TABLE_YHT:YHAT");
      const std::vector<double> resid = fit.real_output("TABLE_YHT:RESID");
      const std::vector<double> hat = fit.real_output("TABLE_YHT:HAT");
      ASSERT_EQ(yhat.size(), d.t.size());
      ASSERT_EQ(resid.size(), d.t.size());
      ASSERT_EQ(hat.size(), d.t.size());
      for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        EXPECT_NEAR(yhat[i], f.fitted[i], 1e-6 * std::max(1.0, f.fitted[i]));
        EXPECT_NEAR(resid[i], (*k.expected)[i], 1e-6);
        EXPECT_NEAR(hat[i], f.hat[i], 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(FitReport, ReportFileNames) {
  struct Case {
    const char* root;
    const char* ext;
    i64 form;
    const char* name;
  };
  for (const Case& c : {Case{"/d/job", "sln", 0, "/d/job.sln"}, Case{"/d/job", "yht", 1, "/d/job_yht.txt"},
                        Case{"/d/job", "sln", 2, "/d/job_sln.csv"}, Case{"/d/job", "sln", 3, "/d/job_sln.tex"},
                        Case{"/d/job", "sln", 7, "/d/job_sln.csv"}, Case{"/d/job.sln", "sln", 0, "/d/job.sln"},
                        Case{"/d/job.sln", "sln", 1, "/d/job_sln.txt"}}) {
    SCOPED_TRACE(std::string(c.root) + " " + c.ext + " " + std::to_string(c.form));
    EXPECT_EQ(report_file_name(c.root, c.ext, c.form), c.name);
  }
}

// With result files on, the two tables are printed into the .sln and .yht
// files of the job's file root.
TEST(FitReport, ResultFilesAreWrittenUnderTheFileRoot) {
  const Grouped_data d = grouped_data(4242, 0.0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"g", d.g, d.groups}});
  ASSERT_TRUE(fit.output_to_files());
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "fit_report_files";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})",
              R"({"maxiterations": 40, "tmp_file_root": ")" + dir.string() + "/\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  // The job has no base name: the files are the root's ".sln" and ".yht".
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string sln = read(dir / ".sln");
  const std::string yht = read(dir / ".yht");
  for (const char* text : {"Model_Term", "seEffect", "g_10"}) EXPECT_NE(sln.find(text), std::string::npos) << sln;
  for (const char* text : {"Record", "Yhat", "Residual", "Hat"}) EXPECT_NE(yht.find(text), std::string::npos) << yht;
  // One line per record below the heading.
  EXPECT_GE(std::count(yht.begin(), yht.end(), '\n'), static_cast<std::ptrdiff_t>(d.y.size()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Binomial counts of totals 2 to 9: the deviance and Pearson residuals carry
// the record's total, as R's glm() gives them for a two-column response. Data
// and literals from R: set.seed(417); z <- round(rnorm(30), 2); n <- sample(2:9,
// 30, TRUE); y <- rbinom(30, n, plogis(-0.2 + 0.6 z + c(0, 0.5, -0.4)[t])) with
// t = 1, 2, 3, 1, ...; glm(cbind(y, n - y) ~ t + z, binomial(), control =
// glm.control(epsilon = 1e-14, maxit = 100)); fitted(), residuals(, "deviance"
// | "pearson" | "response") and hatvalues() of records 1-8.
TEST(FitReport, BinomialCountsOfTotalsMatchRGlm) {
  const std::vector<double> y{5, 3, 3, 0, 4, 3, 2, 3, 3, 2, 1, 1, 6, 6, 5, 1, 2, 3, 1, 5, 2, 3, 3, 1, 1, 3, 3, 2, 3, 1};
  const std::vector<double> n{7, 7, 7, 2, 6, 4, 6, 6, 4, 8, 3, 3, 9, 9, 9, 5, 7, 9, 6, 7, 7, 9, 5, 9, 6, 6, 4, 5, 3, 3};
  const std::vector<double> z{1.76,  -0.85, -1.36, 0.19,  -1.82, 1.39,  -1.13, -2.11, 1.60,  -1.74,
                              -0.98, 0.08,  0.36,  -0.75, 0.07,  -1.94, -0.43, -0.25, 0.15,  -0.23,
                              0.72,  -2.18, -0.46, 0.64,  -1.07, -0.13, 0.65,  -0.95, 0.87,  -0.96};
  std::vector<double> t;
  for (std::size_t i = 0; i < y.size(); ++i) t.push_back(static_cast<double>(i % 3 + 1));
  const std::vector<double> fitted{0.584423274037, 0.55115220887,  0.289913839513, 0.439194721149,
                                   0.460992836031, 0.532344911865, 0.323746944181, 0.434263836224};
  const std::vector<double> hat{0.367832826462, 0.121526873716, 0.199173446497, 0.0432583109845,
                                0.147504429654, 0.105192507084, 0.104819203064, 0.172644041649};
  struct Kind {
    const char* option;
    std::vector<double> expected;
  };
  const std::vector<Kind> kinds{
      {"deviance",
       {0.71265390832, -0.649864360415, 0.779273555258, -1.52102798164, 1.0143558831, 0.896743748116, 0.0500583688371,
        0.323444914294}},
      {"pearson",
       {0.697177269935, -0.652057777366, 0.808542152921, -1.25151917245, 1.01067216533, 0.872447764423,
        0.0501849182298, 0.32485995386}},
      {"response",
       {0.129862440249, -0.122580780299, 0.138657589059, -0.439194721149, 0.205673830636, 0.217655088135,
        0.00958638915243, 0.0657361637756}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.option);
    Api_fit fit({{"y", y}, {"n", n}, {"z", z}, {"t", t, 3}});
    fit.process(std::string(R"j({"response": "y", "family": "binomial(total = n)", "fixed": {"terms": ["mu", "t", "z"]},)j"
                            R"j( "options": {"yht_residuals": ")j") +
                    k.option + "\"}}",
                test::fit_options(60, "fit_report_totals"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> yhat = fit.real_output("TABLE_YHT:YHAT");
    const std::vector<double> resid = fit.real_output("TABLE_YHT:RESID");
    const std::vector<double> h = fit.real_output("TABLE_YHT:HAT");
    ASSERT_EQ(yhat.size(), y.size());
    ASSERT_EQ(resid.size(), y.size());
    ASSERT_EQ(h.size(), y.size());
    for (std::size_t i = 0; i < k.expected.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i + 1));
      EXPECT_NEAR(yhat[i], fitted[i], 1e-6);
      EXPECT_NEAR(resid[i], k.expected[i], 1e-6);
      EXPECT_NEAR(h[i], hat[i], 1e-6);
    }
  }
}

}  // namespace
}  // namespace tarvex
