// Variance structures written in a job and fitted through the C interface:
// a user's OWN program that computes an autoregressive correlation, an AR1
// broken into subsections by a subject factor, the Matern model and the
// message for an older structure name, and spatial models whose points are
// a variate's values, two variates or distances given in the job. Each fit
// is compared with an equivalent model written another way, and the Matern
// and spatial residual fits with the dense REML engine of the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

// Subjects measured on equally spaced occasions, records ordered by subject
// then occasion (`reps` records per occasion): y = 10 + g + e, g
// autoregressive within a subject (variance vg, correlation rho), e
// independent with variance ve; with
// `residual_ar` the e are autoregressive within a subject instead, and g = 0.
struct Repeated {
  std::vector<double> y, id, time, rec;
  int subjects = 0, occasions = 0;
};

Repeated repeated_measures(std::uint64_t seed, int subjects, int occasions, double vg, double rho, double ve,
                           bool residual_ar, int reps = 1) {
  test::Portable_random g{seed};
  Repeated d;
  d.subjects = subjects;
  d.occasions = occasions;
  for (int s = 1; s <= subjects; ++s) {
    double a = g.normal();
    for (int t = 1; t <= occasions; ++t) {
      if (t > 1) a = rho * a + std::sqrt(1.0 - rho * rho) * g.normal();
      for (int k = 0; k < reps; ++k) {
        const double e = g.normal();
        d.y.push_back(residual_ar ? 10.0 + std::sqrt(ve) * a : 10.0 + std::sqrt(vg) * a + std::sqrt(ve) * e);
        d.id.push_back(s);
        d.time.push_back(t);
        d.rec.push_back(static_cast<double>(d.rec.size() + 1));
      }
    }
  }
  return d;
}

std::vector<Api_fit::Column> columns(const Repeated& d) {
  return {{"y", d.y},
          {"id", d.id, d.subjects},
          {"time", d.time, d.occasions},
          {"rec", d.rec, static_cast<int>(d.rec.size())}};
}

// The first parameter of the first structure of class `cls`, 0 when none.
double first_parameter_of_class(const Core_data& core, i64 cls) {
  const Variance_structure_tables& vs = core.vstructs;
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == cls) return vs.gammas(vs.struc(struc_first, j));
  ADD_FAILURE() << "no structure of class " << cls;
  return 0.0;
}

struct Fitted {
  double loglik = 0.0, sigma2 = 0.0, correlation = 0.0;
  std::string final_message, messages;
};

Fitted fit(const Repeated& d, const std::string& model, const std::string& root, i64 cls) {
  Api_fit f(columns(d));
  f.process(model, test::fit_options(40, root));
  Fitted r;
  r.messages = f.messages();
  EXPECT_LE(f.status, 0) << r.messages;  // negative: messages, but not terminated
  if (f.status > 0 || f.object_core() == nullptr) return r;
  r.loglik = f.real_scalar("SCALAR_LOGLIK");
  r.sigma2 = f.real_scalar("SCALAR_SIGMA2");
  r.final_message = f.json("SCALAR_FINAL_MESSAGE");
  r.correlation = first_parameter_of_class(*f.object_core(), cls);
  return r;
}

// ---- OWN structures ----

// The user's program computes the correlation r^|i-j| of the occasions from
// one parameter, the odds t of r, and the fit runs it before the iteration:
// the log-likelihood at the start values must be the one that the built-in
// ar1 gives at the same correlation, up to the seven digits of the exchange
// files, for a table of start values.
TEST(StructureJobs, OwnProgramComputingAnAutoregressionEvaluatesAsAr1) {
  const Repeated d = repeated_measures(11, 15, 6, 2.0, 0.6, 1.0, false, 2);
  auto model = [](const std::string& call) {
    return R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": ["id", )" + call +
           "]}]}}";
  };
  struct Case {
    double odds;
  };
  for (const Case c : {Case{1.0}, Case{0.25}, Case{4.0}}) {
    SCOPED_TRACE(c.odds);
    const double r = c.odds / (1.0 + c.odds);
    Api_fit a(columns(d));
    a.process(model(R"({"name": "ar1", "arguments": ["time", {"name": "init", "value": [)" + std::to_string(r) +
                    "]}]}"),
              test::fit_options(1, "own_ref"));
    ASSERT_LE(a.status, 0) << a.messages();
    setenv("TARVEX_OWN_BEHAVIOUR", "ar1corr", 1);
    Api_fit o(columns(d));
    ASSERT_TRUE(o.output_to_files());
    const std::string options = test::fit_options(1, "own_fit");
    o.process(model(R"({"name": "own", "arguments": ["time", 1, {"name": "init", "value": [)" +
                    std::to_string(c.odds) + "]}]}"),
              options.substr(0, options.size() - 1) + R"(, "own_program": ")" + TARVEX_OWN_PROGRAM + "\"}");
    unsetenv("TARVEX_OWN_BEHAVIOUR");
    ASSERT_LE(o.status, 0) << o.messages();
    EXPECT_NEAR(o.real_scalar("SCALAR_LOGLIK"), a.real_scalar("SCALAR_LOGLIK"), 1e-5);
    // The exchange files are the job's, beside its other files (stem letter
    // B: the structure's control value starts at 1); the parameter went out
    // in the program's format.
    EXPECT_TRUE(std::filesystem::exists(testing::TempDir() + "own_fitB.gdg"));
    std::ifstream own(testing::TempDir() + "own_fitB.own");
    std::string header, values;
    ASSERT_TRUE(std::getline(own, header) && std::getline(own, values));
    EXPECT_EQ(header.substr(0, 10), "    6    1");
    EXPECT_NEAR(std::stod(values.replace(values.find('D'), 1, "E")), c.odds, 1e-6 * c.odds);
    own.close();
    // The result-file clean-up of the root removes the exchange file the
    // library wrote; the program's answer is the program's own file.
    const std::string root = testing::TempDir() + "own_fit";
    sa_cleanup_files(root.c_str(), static_cast<std::int64_t>(root.size()));
    EXPECT_FALSE(std::filesystem::exists(testing::TempDir() + "own_fitB.own"));
  }
}

// Without result files the exchange files are scratch files in the folder of
// the file root, gone when the fit is done: the fit is the ar1 fit of the
// same correlation, and the root's folder and the working folder hold no
// new file, also under the default root, whose folder is the working folder.
TEST(StructureJobs, WithoutResultFilesTheOwnExchangeLeavesNoFile) {
  const Repeated d = repeated_measures(11, 15, 6, 2.0, 0.6, 1.0, false, 2);
  const std::string model = R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": )"
                            R"(["id", {"name": "own", "arguments": ["time", 1, {"name": "init", "value": [1.5]}]}]}]}})";
  struct Case {
    const char* name;
    int maxiterations;
    bool root;  // a file root of its own, else the default root in a fresh working folder
  };
  for (const Case c : {Case{"one_pass", 1, true}, Case{"converged", 30, true}, Case{"default_root", 30, false}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = testing::TempDir() + "own_scratch_" + c.name + "/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path home = std::filesystem::current_path();
    if (!c.root) std::filesystem::current_path(dir);
    std::vector<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
      before.push_back(entry.path().filename());
    std::sort(before.begin(), before.end());
    setenv("TARVEX_OWN_BEHAVIOUR", "ar1corr", 1);
    Api_fit o(columns(d));
    const std::string options = c.root ? test::fit_options(c.maxiterations, std::string("own_scratch_") + c.name + "/fit")
                                       : R"({"maxiterations": )" + std::to_string(c.maxiterations) + "}";
    o.process(model, options.substr(0, options.size() - 1) + R"(, "own_program": ")" + TARVEX_OWN_PROGRAM + "\"}");
    unsetenv("TARVEX_OWN_BEHAVIOUR");
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
      after.push_back(entry.path().filename());
    std::sort(after.begin(), after.end());
    std::filesystem::current_path(home);
    ASSERT_LE(o.status, 0) << o.messages();
    EXPECT_GT(first_parameter_of_class(*o.object_core(), vclass_own), 0.0);
    // The program's correlation r^|i-j| from the odds 1.5 is the ar1 at 0.6:
    // the same LogL after one pass, and the same maximum.
    Api_fit a(columns(d));
    a.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": ["id", )"
              R"({"name": "ar1", "arguments": ["time", {"name": "init", "value": [0.6]}]}]}]}})",
              test::fit_options(c.maxiterations, std::string("own_scratch_ar1_") + c.name));
    ASSERT_LE(a.status, 0) << a.messages();
    EXPECT_NEAR(o.real_scalar("SCALAR_LOGLIK"), a.real_scalar("SCALAR_LOGLIK"), 1e-4);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(after, before);
  }
}

// Without a program the job says which option names it.
TEST(StructureJobs, OwnStructureWithoutAProgramIsRefused) {
  const Repeated d = repeated_measures(12, 5, 4, 1.0, 0.5, 1.0, false);
  Api_fit f(columns(d));
  f.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": ["id", )"
            R"({"name": "own", "arguments": ["time", 1]}]}]}})",
            test::fit_options(5, "own_none"));
  EXPECT_GT(f.status, 0);
  EXPECT_TRUE(test::has_line(f.messages(),
                             "the model has an OWN structure but the job names no program to compute it: give the "
                             "program's path in the job option own_program"))
      << f.messages();
}

// The dense engine's model of `repeated_measures` data with an AR1 over the
// occasions of each subject: parameters (vg, rho, ve) on the data scale.
test::Reml_model subject_ar1_model(const Repeated& d, const std::vector<double>& p) {
  test::Reml_model model;
  model.y = d.y;
  const i64 n = static_cast<i64>(d.y.size()), o = d.occasions, q = static_cast<i64>(d.subjects) * o;
  model.X = test::Mat(n, 1);
  test::Mat z(n, q), g(q, q), dg(q, q);
  for (i64 i = 1; i <= n; ++i) {
    model.X(i, 1) = 1.0;
    z(i, (static_cast<i64>(d.id[std::size_t(i - 1)]) - 1) * o + static_cast<i64>(d.time[std::size_t(i - 1)])) = 1.0;
  }
  for (i64 s = 0; s < d.subjects; ++s)
    for (i64 a = 1; a <= o; ++a)
      for (i64 b = 1; b <= o; ++b) {
        const double k = std::fabs(double(a - b));
        g(s * o + a, s * o + b) = std::pow(p[1], k);
        dg(s * o + a, s * o + b) = k == 0.0 ? 0.0 : k * std::pow(p[1], k - 1.0);
      }
  model.random.push_back({.Z = z, .G = p[0] * g, .dG = {g, p[0] * dg}});
  model.R = p[2] * test::Mat::identity(n);
  model.dR = {test::Mat::identity(n)};
  return model;
}

// The user's program computes the correlation from one free parameter, the
// odds t of r (r = t / (1 + t)): the fit must climb to the REML maximum of
// the dense engine for the same model and end converged with vanishing
// scores, at the LogL of the built-in ar1, from start values below and above
// the maximum (none: the structure's preset start).
TEST(StructureJobs, OwnProgramWithAFreeParameterReachesTheRemlMaximum) {
  const Repeated d = repeated_measures(11, 12, 5, 2.0, 0.6, 1.0, false, 2);
  auto model = [](const std::string& call) {
    return R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": ["id", )" + call +
           "]}]}}";
  };
  // A few iterations past the convergence test take the fits onto the
  // maximum to the precision checked here.
  const auto options = [](const std::string& root) {
    const std::string o = test::fit_options(40, root);
    return o.substr(0, o.size() - 1) + R"(, "extra": 5)";
  };
  Api_fit a(columns(d));
  a.process(model(R"({"name": "ar1", "arguments": ["time"]})"), options("own_free_ar1") + "}");
  ASSERT_LE(a.status, 0) << a.messages();
  ASSERT_NE(a.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << a.messages();
  // The dense engine's maximum, searched from the ar1 fit's estimates (the
  // correlation, then the variance ratio that the term's identity carries).
  double ar1_rho = 0.0, ar1_ratio = 0.0;
  const Variance_structure_tables& avs = a.object_core()->vstructs;
  for (i64 j = 1; j <= avs.nstruc; ++j) {
    const i64 first = avs.struc(struc_first, j), count = avs.struc(struc_nparam, j);
    if (count < 1) continue;
    if (avs.struc(struc_class, j) != vclass_ar) {
      ar1_ratio = avs.gammas(first);
      continue;
    }
    ar1_rho = avs.gammas(first);
    if (count >= 2) ar1_ratio = avs.gammas(first + 1);
  }
  const double ar1_s2 = a.real_scalar("SCALAR_SIGMA2");
  const auto build = [&](const std::vector<double>& p) { return subject_ar1_model(d, p); };
  const auto inside = [](const std::vector<double>& p) { return p[0] > 0.0 && std::fabs(p[1]) < 1.0 && p[2] > 0.0; };
  const std::vector<double> best = test::reml_maximum(build, {ar1_ratio * ar1_s2, ar1_rho, ar1_s2}, inside);
  const double best_loglik = test::reml_evaluate(build(best)).loglik;
  ASSERT_GT(best[1], 0.2);
  for (const std::string start : {"", "4.0"}) {
    SCOPED_TRACE(start);
    setenv("TARVEX_OWN_BEHAVIOUR", "ar1corr", 1);
    Api_fit o(columns(d));
    o.process(model(start.empty() ? R"({"name": "own", "arguments": ["time", 1]})"
                                  : R"({"name": "own", "arguments": ["time", 1, {"name": "init", "value": [)" +
                                        start + "]}]}"),
              options("own_free") + R"(, "own_program": ")" + TARVEX_OWN_PROGRAM + "\"}");
    unsetenv("TARVEX_OWN_BEHAVIOUR");
    ASSERT_LE(o.status, 0) << o.messages();
    EXPECT_NE(o.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << o.messages();
    EXPECT_NEAR(o.real_scalar("SCALAR_LOGLIK"), a.real_scalar("SCALAR_LOGLIK"), 1e-5);
    // The OWN structure's odds, and the variance ratio that the term's
    // identity structure carries.
    const Variance_structure_tables& vs = o.object_core()->vstructs;
    double t = 0.0, ratio = 0.0;
    for (i64 j = 1; j <= vs.nstruc; ++j) {
      if (vs.struc(struc_nparam, j) < 1) continue;
      const double v = vs.gammas(vs.struc(struc_first, j));
      (vs.struc(struc_class, j) == vclass_own ? t : ratio) = v;
    }
    const double s2 = o.real_scalar("SCALAR_SIGMA2"), rho = t / (1.0 + t);
    const std::vector<double> got{ratio * s2, rho, s2};
    EXPECT_NEAR(got[0], best[0], 1e-4 * best[0]);
    EXPECT_NEAR(got[1], best[1], 1e-4);
    EXPECT_NEAR(got[2], best[2], 1e-4 * best[2]);
    // Its scores vanish: the dense gradient there, and the dense LogL is the maximum's.
    EXPECT_NEAR(test::reml_evaluate(build(got)).loglik, best_loglik, 1e-7);
    for (double g : test::reml_loglik_gradient_fd(build, got, 1e-5)) EXPECT_LT(std::fabs(g), 1e-3);
  }
}

// ---- Subsections ----

// One AR1 along all records, broken wherever the subject changes: the same
// model as an AR1 over the occasions within each subject.
TEST(StructureJobs, SubsectionBreaksAnAutoregressionAtEachSubject) {
  const Repeated d = repeated_measures(21, 16, 6, 0.0, 0.7, 1.5, true);
  const Fitted within = fit(d,
                            R"({"response": "y", "fixed": {"terms": ["mu"]}, "residual": {"terms": [)"
                            R"({"interaction": ["id", {"name": "ar1", "arguments": ["time"]}]}]}})",
                            "sub_within", vclass_ar);
  ASSERT_NE(within.final_message.find("\"LogL Converged\""), std::string::npos) << within.messages;
  const Fitted sub = fit(d,
                         R"({"response": "y", "fixed": {"terms": ["mu"]}, "residual": {"terms": [)"
                         R"({"name": "ar1", "arguments": [{"term_name": "rec", "subsection": "id"}]}]}})",
                         "sub_rec", vclass_ar);
  ASSERT_NE(sub.final_message.find("\"LogL Converged\""), std::string::npos) << sub.messages;
  EXPECT_NEAR(sub.loglik, within.loglik, 1e-6);
  EXPECT_NEAR(sub.correlation, within.correlation, 1e-5);
  EXPECT_NEAR(sub.sigma2, within.sigma2, 1e-5 * within.sigma2);
  EXPECT_GT(within.correlation, 0.5);
}

// A subsection must split the structure's levels: occasions shared by all
// subjects cannot be given to one subject each.
TEST(StructureJobs, SubsectionThatDoesNotSplitTheLevelsIsRefused) {
  const Repeated d = repeated_measures(22, 4, 4, 1.0, 0.5, 1.0, false);
  Api_fit f(columns(d));
  f.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [)"
            R"({"name": "ar1", "arguments": [{"term_name": "time", "subsection": "id"}]}]}})",
            test::fit_options(5, "sub_bad"));
  EXPECT_GT(f.status, 0);
  EXPECT_TRUE(test::has_line(f.messages(), "level 1 of ar1(time) has records in two subsections of id (1 and 2): each "
                                           "level must belong to one subsection"))
      << f.messages();
}

// ---- The Matern model ----

// Plot effects along a row of plots correlated as theta^distance (variance
// 2), two records per plot with unit residual variance. mat(plot) with its
// default smoothness 1/2 is the exponential model in the range phi,
// theta = exp(-1/phi): the fit must reach the dense engine's REML maximum
// and agree with exp(plot).
TEST(StructureJobs, MaternOnPlotsMatchesTheDenseEngineAndTheExponential) {
  const i64 plots = 40;
  test::Portable_random g{31};
  std::vector<double> u(static_cast<std::size_t>(plots)), y, plot;
  u[0] = std::sqrt(2.0) * g.normal();
  for (i64 i = 1; i < plots; ++i)
    u[std::size_t(i)] = 0.6 * u[std::size_t(i - 1)] + std::sqrt(2.0 * (1.0 - 0.36)) * g.normal();
  for (i64 i = 0; i < plots; ++i)
    for (int r = 0; r < 2; ++r) {
      y.push_back(10.0 + u[std::size_t(i)] + g.normal());
      plot.push_back(double(i + 1));
    }
  struct Result {
    double loglik = 0.0, theta = 0.0, su = 0.0, s2 = 0.0;
  };
  auto run = [&](const std::string& fn) {
    Api_fit f({{"y", y}, {"plot", plot, int(plots)}});
    f.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"name": ")" + fn +
                  R"(", "arguments": ["plot"]}]}})",
              test::fit_options(40, "spatial_" + fn));
    Result r;
    EXPECT_LE(f.status, 0) << f.messages();
    if (f.status > 0) return r;
    EXPECT_NE(f.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << f.messages();
    const Variance_structure_tables& vs = f.object_core()->vstructs;
    for (i64 j = 1; j <= vs.nstruc; ++j)
      if (vs.struc(struc_class, j) == vclass_spatial) {
        const i64 first = vs.struc(struc_first, j);
        r.theta = fn == "mat" ? std::exp(-1.0 / vs.gammas(first)) : vs.gammas(first);
        r.s2 = f.real_scalar("SCALAR_SIGMA2");
        r.su = vs.gammas(first + 1) * r.s2;
      }
    r.loglik = f.real_scalar("SCALAR_LOGLIK");
    return r;
  };
  const Result m = run("mat"), e = run("exp");
  EXPECT_NEAR(m.loglik, e.loglik, 1e-6);
  // The dense engine's REML maximum over (su, theta, se).
  auto build = [&](const std::vector<double>& p) {
    test::Reml_model model;
    model.y = y;
    const i64 n = static_cast<i64>(y.size());
    model.X = test::Mat(n, 1);
    test::Mat z(n, plots), c(plots, plots), dc(plots, plots);
    for (i64 i = 1; i <= n; ++i) {
      model.X(i, 1) = 1.0;
      z(i, static_cast<i64>(plot[std::size_t(i - 1)])) = 1.0;
    }
    for (i64 i = 1; i <= plots; ++i)
      for (i64 j = 1; j <= plots; ++j) {
        const double dist = std::fabs(double(i - j));
        c(i, j) = std::pow(p[1], dist);
        dc(i, j) = dist == 0.0 ? 0.0 : dist * std::pow(p[1], dist - 1.0);
      }
    model.random.push_back({.Z = z, .G = p[0] * c, .dG = {c, p[0] * dc}});
    model.R = p[2] * test::Mat::identity(n);
    model.dR = {test::Mat::identity(n)};
    return model;
  };
  const std::vector<double> p = test::reml_maximum(build, {2.0, 0.6, 1.0});
  EXPECT_NEAR(m.su, p[0], 1e-4 * p[0]);
  EXPECT_NEAR(m.theta, p[1], 1e-4 * p[1]);
  EXPECT_NEAR(m.s2, p[2], 1e-4 * p[2]);
}

// Older or unfitted spellings are refused with what to write instead.
TEST(StructureJobs, OlderNamesSayWhatToWrite) {
  const Repeated d = repeated_measures(23, 4, 4, 1.0, 0.5, 1.0, false);
  Api_fit f(columns(d));
  f.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": [)"
            R"({"name": "xfa", "arguments": ["time", 1]}, "id"]}]}})",
            test::fit_options(5, "xfa_name"));
  EXPECT_GT(f.status, 0);
  const std::string m = f.messages();
  EXPECT_TRUE(test::has_line(m, "in the function call xfa(time,1), xfa is not a recognised model function")) << m;
  EXPECT_TRUE(test::has_line(m, "the model language names this structure fa: write fa(...) in place of xfa(...)"))
      << m;
}

// ---- Spatial forms on coordinates from the data or the job ----

// Points with one or two coordinates and a response whose residuals are
// correlated by the distance between their points: y = 10 + e,
// var(e) = s2 C(theta), simulated from the eigenvectors of that matrix.
// `power` is 1 for theta^|d| (exponential; Euclidean d in two
// dimensions) and 2 for theta^(d^2) (Gaussian, one coordinate).
struct Field {
  std::vector<double> x, y2, response, plot;
  int power = 1;
  i64 n() const { return static_cast<i64>(x.size()); }
  double distance(i64 i, i64 j) const {
    const double dx = x[std::size_t(i - 1)] - x[std::size_t(j - 1)];
    const double dy = y2.empty() ? 0.0 : y2[std::size_t(i - 1)] - y2[std::size_t(j - 1)];
    return std::sqrt(dx * dx + dy * dy);
  }
  // The correlation matrix and its derivative in theta.
  void correlation(double theta, test::Mat& c, test::Mat& dc) const {
    c = test::Mat(n(), n());
    dc = test::Mat(n(), n());
    for (i64 i = 1; i <= n(); ++i)
      for (i64 j = 1; j <= n(); ++j) {
        const double a = std::pow(distance(i, j), double(power));
        c(i, j) = std::pow(theta, a);
        dc(i, j) = a == 0.0 ? 0.0 : a * std::pow(theta, a - 1.0);
      }
  }
  void simulate(std::uint64_t seed, double s2, double theta) {
    test::Mat c, dc;
    correlation(theta, c, dc);
    const test::Symmetric_eigen e = test::symmetric_eigen(c);
    test::Portable_random g{seed};
    std::vector<double> w(static_cast<std::size_t>(n()));
    for (double& v : w) v = g.normal();
    response.assign(std::size_t(n()), 10.0);
    for (i64 i = 1; i <= n(); ++i)
      for (i64 k = 1; k <= n(); ++k)
        response[std::size_t(i - 1)] += std::sqrt(s2 * std::max(e.values[std::size_t(k - 1)], 0.0)) *
                                        e.vectors(i, k) * w[std::size_t(k - 1)];
    plot.clear();
    for (i64 i = 1; i <= n(); ++i) plot.push_back(double(i));
  }
  // The REML maximum of the dense engine over (s2, theta).
  std::vector<double> dense_maximum(std::vector<double> start) const {
    auto build = [&](const std::vector<double>& p) {
      test::Reml_model m;
      m.y = response;
      m.X = test::Mat(n(), 1);
      for (i64 i = 1; i <= n(); ++i) m.X(i, 1) = 1.0;
      test::Mat c, dc;
      correlation(p[1], c, dc);
      m.R = p[0] * c;
      m.dR = {c, p[0] * dc};
      return m;
    };
    return test::reml_maximum(build, std::move(start),
                              [](const std::vector<double>& p) { return p[0] > 0.0 && p[1] > 0.0 && p[1] < 1.0; });
  }
  double dense_loglik(double s2, double theta) const {
    test::Reml_model m;
    m.y = response;
    m.X = test::Mat(n(), 1);
    for (i64 i = 1; i <= n(); ++i) m.X(i, 1) = 1.0;
    test::Mat c, dc;
    correlation(theta, c, dc);
    m.R = s2 * c;
    return test::reml_evaluate(m).loglik;
  }
};

// A row of plots at irregular positions (gaps of 1, 2 or 3).
Field series(std::uint64_t seed, int plots, int power, double theta) {
  Field f;
  f.power = power;
  test::Portable_random g{seed + 1000};
  double at = 0.0;
  for (int i = 0; i < plots; ++i) {
    at += 1.0 + std::floor(3.0 * g.uniform());
    f.x.push_back(at);
  }
  f.simulate(seed, 2.0, theta);
  return f;
}

// A field of columns x rows plots on a unit grid.
Field grid(std::uint64_t seed, int columns, int rows, double theta) {
  Field f;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= columns; ++c) {
      f.x.push_back(c);
      f.y2.push_back(r);
    }
  f.simulate(seed, 2.0, theta);
  return f;
}

std::string number_list(const std::vector<double>& v) {
  std::string s;
  for (double x : v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.17g", x);
    s += (s.empty() ? "" : ", ") + std::string(b);
  }
  return "[" + s + "]";
}

struct Spatial_fit {
  double loglik = 0.0, s2 = 0.0, theta = 0.0;
  bool converged = false;
  std::string messages;
  int status = 0;
};

// Fits `residual` as the residual model of y = mu + e on the field's plots
// (columns pos, x, yy variates and plot a factor). theta is the spatial
// structure's first parameter, or exp(-1/phi) for the Matern range phi.
Spatial_fit fit_residual(const Field& f, const std::string& residual, const std::string& root) {
  std::vector<Api_fit::Column> cols = {{"y", f.response}, {"pos", f.x}, {"x", f.x}, {"plot", f.plot, int(f.n())}};
  cols.push_back({"yy", f.y2.empty() ? std::vector<double>(std::size_t(f.n()), 1.0) : f.y2});
  Api_fit a(cols);
  a.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "residual": {"terms": [)" + residual + "]}}",
            R"({"maxiterations": 40, "extra": 10, "tmp_file_root": ")" + testing::TempDir() + root + "\"}");
  Spatial_fit r;
  r.status = a.status;
  r.messages = a.messages();
  if (a.status > 0) return r;
  r.converged = a.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\"") != std::string::npos;
  r.loglik = a.real_scalar("SCALAR_LOGLIK");
  r.s2 = a.real_scalar("SCALAR_SIGMA2");
  const Variance_structure_tables& vs = a.object_core()->vstructs;
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == vclass_spatial || vs.struc(struc_class, j) == vclass_ar) {
      const double p = vs.gammas(vs.struc(struc_first, j));
      r.theta = residual.find("\"mat\"") != std::string::npos ? std::exp(-1.0 / p) : p;
    }
  return r;
}

// Spatial residual forms whose points come from variates or from
// distances given in the job: each reaches the dense engine's REML maximum,
// and agrees with the same model written in another form. The fits run a
// few iterations past the stopping rule (option "extra"), whose LogL test
// ends up to 1e-3 short of the maximum for these one-parameter
// correlations (ar1 as much as the others), so that the comparison is with
// the maximum itself.
TEST(StructureJobs, SpatialResidualFormsReachTheDenseMaximum) {
  const Field irregular = series(41, 36, 1, 0.6);
  // The same plots, records in reverse order: a distance is found by the
  // record's level, not by its place.
  const Field reversed = [&] {
    Field f = irregular;
    std::reverse(f.x.begin(), f.x.end());
    std::reverse(f.response.begin(), f.response.end());
    std::reverse(f.plot.begin(), f.plot.end());
    return f;
  }();
  const Field gaussian = series(43, 36, 2, 0.5);
  auto numbered = [](std::uint64_t seed, int power, double theta) {
    Field f;
    f.power = power;
    for (int i = 1; i <= 36; ++i) f.x.push_back(i);
    f.simulate(seed, 2.0, theta);
    return f;
  };
  const Field regular = numbered(47, 1, 0.6), gaussian_plots = numbered(49, 2, 0.7);
  const Field field = grid(53, 6, 6, 0.5);
  const std::string dist = number_list(irregular.x), gaussian_dist = number_list(gaussian.x);
  struct Case {
    const char* name;
    const Field* data;
    std::string form;
    std::string twin;  // the same model written another way; empty: none
  };
  const std::vector<Case> cases = {
      {"exp on a variate", &irregular, R"({"name": "exp", "arguments": ["pos"]})", ""},
      {"exp on a variate with a start value", &irregular,
       R"({"name": "exp", "arguments": ["pos", {"name": "init", "value": [0.3]}]})", ""},
      {"exp on plots with distances", &irregular,
       R"({"name": "exp", "arguments": ["plot", {"name": "dist", "value": )" + dist + "}]}",
       R"({"name": "exp", "arguments": ["pos"]})"},
      {"exp on plots with distances, records in reverse order", &reversed,
       R"({"name": "exp", "arguments": ["plot", {"name": "dist", "value": )" + dist + "}]}",
       R"({"name": "exp", "arguments": ["pos"]})"},
      {"exp on an equally spaced variate", &regular, R"({"name": "exp", "arguments": ["pos"]})",
       R"({"name": "ar1", "arguments": ["plot"]})"},
      {"gau on a variate", &gaussian, R"({"name": "gau", "arguments": ["pos"]})",
       R"({"name": "gau", "arguments": ["plot", {"name": "dist", "value": )" + gaussian_dist + "}]}"},
      {"gau on plot numbers", &gaussian_plots, R"({"name": "gau", "arguments": ["plot"]})", ""},
      {"mat on two variates", &field, R"({"name": "mat", "arguments": ["x", "yy"]})",
       R"({"name": "ieuc", "arguments": ["x", "yy"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spatial_fit lib = fit_residual(*c.data, c.form, "form");
    ASSERT_LE(lib.status, 0) << lib.messages;
    EXPECT_TRUE(lib.converged) << lib.messages;
    const std::vector<double> best = c.data->dense_maximum({1.5, 0.5});
    EXPECT_NEAR(lib.s2, best[0], 1e-4 * best[0]);
    EXPECT_NEAR(lib.theta, best[1], 1e-4 * best[1]);
    EXPECT_NEAR(lib.loglik, c.data->dense_loglik(best[0], best[1]), 1e-6);
    if (!c.twin.empty()) {
      const Spatial_fit twin = fit_residual(*c.data, c.twin, "twin");
      ASSERT_LE(twin.status, 0) << twin.messages;
      EXPECT_NEAR(lib.loglik, twin.loglik, 1e-6);
      EXPECT_NEAR(lib.theta, twin.theta, 1e-4 * twin.theta);
    }
  }
}

// The same forms as random terms, two records per point: a variate's
// distinct values are the points of the term, as the levels of a factor
// with distances are, and mat(x, y) is ieuc(x, y) in the Matern range.
TEST(StructureJobs, SpatialRandomFormsOnVariatesAgreeWithTheirTwins) {
  auto doubled = [](Field f, std::uint64_t seed) {
    test::Portable_random g{seed};
    Field d;
    d.power = f.power;
    for (i64 i = 0; i < f.n(); ++i)
      for (int r = 0; r < 2; ++r) {
        d.x.push_back(f.x[std::size_t(i)]);
        if (!f.y2.empty()) d.y2.push_back(f.y2[std::size_t(i)]);
        d.response.push_back(f.response[std::size_t(i)] + g.normal());
        d.plot.push_back(double(i + 1));
      }
    return d;
  };
  const Field line = series(61, 20, 1, 0.6);
  const Field line2 = doubled(line, 62), field2 = doubled(grid(63, 5, 4, 0.5), 64);
  struct Case {
    const char* name;
    const Field* data;
    int levels;
    std::string form, twin;
  };
  const std::vector<Case> cases = {
      {"exp on a variate", &line2, 20, R"({"name": "exp", "arguments": ["pos"]})",
       R"({"name": "exp", "arguments": ["plot", {"name": "dist", "value": )" + number_list(line.x) + "}]}"},
      {"mat on two variates", &field2, 20, R"({"name": "mat", "arguments": ["x", "yy"]})",
       R"({"name": "ieuc", "arguments": ["x", "yy"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](const std::string& form, const std::string& root) {
      const Field& f = *c.data;
      Api_fit a({{"y", f.response}, {"pos", f.x}, {"x", f.x}, {"plot", f.plot, c.levels},
                 {"yy", f.y2.empty() ? std::vector<double>(std::size_t(f.n()), 1.0) : f.y2}});
      a.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [)" + form + "]}}",
                R"({"maxiterations": 40, "extra": 10, "tmp_file_root": ")" + testing::TempDir() + root + "\"}");
      Spatial_fit r;
      r.status = a.status;
      r.messages = a.messages();
      if (a.status > 0) return r;
      r.converged = a.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\"") != std::string::npos;
      r.loglik = a.real_scalar("SCALAR_LOGLIK");
      const Variance_structure_tables& vs = a.object_core()->vstructs;
      for (i64 j = 1; j <= vs.nstruc; ++j)
        if (vs.struc(struc_class, j) == vclass_spatial) {
          const double p = vs.gammas(vs.struc(struc_first, j));
          r.theta = form.find("\"mat\"") != std::string::npos ? std::exp(-1.0 / p) : p;
        }
      return r;
    };
    const Spatial_fit lib = run(c.form, "random_form"), twin = run(c.twin, "random_twin");
    ASSERT_LE(lib.status, 0) << lib.messages;
    ASSERT_LE(twin.status, 0) << twin.messages;
    EXPECT_TRUE(lib.converged) << lib.messages;
    EXPECT_GT(lib.theta, 0.0);
    EXPECT_NEAR(lib.loglik, twin.loglik, 1e-6);
    EXPECT_NEAR(lib.theta, twin.theta, 1e-4 * twin.theta);
  }
}

// Distances that cannot be placed are refused at set-up with what to write.
TEST(StructureJobs, SpatialDistancesThatCannotBePlacedSayWhatToWrite) {
  const Field f = series(41, 12, 1, 0.6);
  struct Case {
    const char* name;
    std::string form, message;
  };
  const std::vector<Case> cases = {
      {"distances for a variate", R"({"name": "exp", "arguments": ["pos", {"name": "dist", "value": [1, 2, 3]}]})",
       "in the function call exp(pos,dist=[1,2,3]), pos is a variate, whose values are the positions of its points: "
       "leave dist out (dist gives one distance for each level of a factor)"},
      {"one distance too few", R"({"name": "exp", "arguments": ["plot", {"name": "dist", "value": )" +
                                   number_list(std::vector<double>(f.x.begin(), f.x.end() - 1)) + "}]}",
       "wrong number of coordinates specified for exp(plot)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spatial_fit r = fit_residual(f, c.form, "refused");
    EXPECT_GT(r.status, 0);
    EXPECT_TRUE(test::has_line(r.messages, c.message)) << r.messages;
  }
}

// ---- Initial values ----

// The start-up checks add a variance to a structure in the middle of the
// parameters (here to the ar1 of the first term, before the ar1(rec) term's
// parameters): "TABLE_INITVALS" must still pair every label with its own
// value, the user's start values, and keep the row of the last parameter.
TEST(StructureJobs, InitialValuesTableFollowsInsertedParameters) {
  const Repeated d = repeated_measures(23, 6, 5, 1.0, 0.5, 1.0, false);
  Api_fit f(columns(d));
  f.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": [)"
            R"({"name": "corb", "arguments": ["time", 1, {"name": "init", "value": [0.31, 0.21, 0.11, 0.01]}]}, )"
            R"({"name": "ar1", "arguments": ["id", {"name": "init", "value": [0.52, 0.45]}]}]}, )"
            R"({"name": "ar1", "arguments": ["rec", {"name": "init", "value": [0.73]}]}]}})",
            R"({"process_stage": "preprocess", "tmp_file_root": ")" + testing::TempDir() + R"(initvals"})");
  ASSERT_LE(f.status, 0) << f.messages();
  // (The output's length counts its closing NUL.)
  EXPECT_EQ(std::string(f.json("TABLE_INITVALS:LABELS").c_str()),
            R"({"LABELS":["Residual!SCA_V","corb(time,1):ar1(id)!time,1_1!COR_R","corb(time,1):ar1(id)!time,1_2!COR_R",)"
            R"("corb(time,1):ar1(id)!time,1_3!COR_R","corb(time,1):ar1(id)!time,1_4!COR_R",)"
            R"("corb(time,1):ar1(id)!id!AR_R","corb(time,1):ar1(id)!id!AR_G","ar1(rec)!rec!AR_R","ar1(rec)!rec!AR_G"]})");
  // The given values, and 0.1 (single precision) for the added variance.
  EXPECT_EQ(std::string(f.json("TABLE_INITVALS:VALUES").c_str()),
            R"({"VALUES":[1.0,0.31,0.21,0.11,0.01,0.52,0.45,0.73,0.10000000149011612]})");
}

}  // namespace
}  // namespace tarvex
