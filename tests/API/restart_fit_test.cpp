// Fits that continue from the restart file of an earlier fit, through the C
// interface: a structured genotype-by-environment term saved by one fit is
// found by the next one, which starts from the saved values (or from the
// values converted for its new variance model) and says so only when it took
// some. References: the first fit's own estimates and the dense REML maximum
// of the same model computed in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "genotype_environment_data.hpp"
#include "reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

constexpr int envs = test::met_envs;

const test::Met& met() {
  static const test::Met m = test::simulate_met(9191, 30);
  return m;
}

// A fit of the genotype-by-environment data with its files under `root`,
// continuing from the restart file there when `resume`.
struct Met_fit {
  Api_fit fit;
  explicit Met_fit(const test::Met& m) : fit({{"y", m.y}, {"env", m.env, envs}, {"gen", m.gen, m.gens}}) {}
  void run(const std::string& random, const std::string& root, bool resume) {
    ASSERT_TRUE(fit.output_to_files());
    const std::string options = R"({"maxiterations": 40, "tmp_file_root": ")" + testing::TempDir() + root + "\"" +
                                (resume ? R"(, "continue": 1)" : "") + "}";
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": ")J" + random + "\"}",
                options);
  }
  // The structure of the given class and its parameters.
  std::vector<double> structure_values(i64 cls) {
    const Core_data* core = fit.object_core();
    std::vector<double> out;
    if (core == nullptr) return out;
    const Variance_structure_tables& vs = core->vstructs;
    for (i64 j = 1; j <= vs.nstruc; ++j) {
      if (vs.struc(struc_class, j) != cls) continue;
      const i64 f = vs.struc(struc_first, j);
      for (i64 e = 0; e < vs.struc(struc_nparam, j); ++e) out.push_back(vs.gammas(f + e));
      break;
    }
    return out;
  }
  // The start values of the term's parameters, from the initial-values
  // table (its rows are labelled term!…).
  std::vector<double> start_values(const std::string& term) {
    const std::vector<std::string> labels = fit.strings("TABLE_INITVALS:LABELS");
    const std::vector<double> values = fit.real_output("TABLE_INITVALS:VALUES");
    std::vector<double> out;
    for (std::size_t r = 0; r < labels.size() && r < values.size(); ++r)
      if (labels[r].starts_with(term + "!")) out.push_back(values[r]);
    return out;
  }
  i64 iterations() { return static_cast<i64>(fit.real_output("TABLE_TRACE:LOGL").size()); }
};

// The REML log-likelihood of y = X b + Z u + e with var(u) = G (x) I over
// genotypes (u ordered genotype-major within environments' records) and
// var(e) = s2 I.
test::Reml_model dense_met(const test::Met& m, const test::Mat& G, double s2) {
  const i64 n = static_cast<i64>(m.y.size());
  test::Reml_model d;
  d.y = m.y;
  d.X = test::Mat(n, envs);
  test::Mat Z(n, envs * m.gens);
  for (i64 r = 1; r <= n; ++r) {
    const i64 e = static_cast<i64>(m.env[static_cast<std::size_t>(r - 1)]);
    const i64 g = static_cast<i64>(m.gen[static_cast<std::size_t>(r - 1)]);
    d.X(r, e) = 1.0;
    Z(r, (g - 1) * envs + e) = 1.0;
  }
  test::Mat I(m.gens, m.gens);
  for (i64 g = 1; g <= m.gens; ++g) I(g, g) = 1.0;
  // The derivatives of G for its packed lower-triangle elements.
  std::vector<test::Mat> dG;
  for (i64 a = 1; a <= envs; ++a)
    for (i64 b = 1; b <= a; ++b) {
      test::Mat E(envs, envs);
      E(a, b) = E(b, a) = 1.0;
      dG.push_back(test::kron(I, E));
    }
  d.random.push_back({.Z = Z, .G = test::kron(I, G), .dG = dG});
  d.R = test::Mat(n, n);
  test::Mat In(n, n);
  for (i64 r = 1; r <= n; ++r) {
    d.R(r, r) = s2;
    In(r, r) = 1.0;
  }
  d.dR.push_back(In);
  return d;
}

// The unstructured G of packed lower-triangle parameters (times s2).
test::Mat us_matrix(const std::vector<double>& p, double s2) {
  test::Mat G(envs, envs);
  for (i64 a = 1; a <= envs; ++a)
    for (i64 b = 1; b <= a; ++b) G(a, b) = G(b, a) = s2 * p[static_cast<std::size_t>(a * (a - 1) / 2 + b - 1)];
  return G;
}

struct Same_model {
  const char* random;
  i64 cls;
};

// The same model fitted again from its own restart file starts at the saved
// values, notes that it took them, and is at the maximum at once. The file
// holds the values of the last update, for a fit that goes on from there:
// one step beyond the estimates the converged fit reports (those its last
// LogL was formed at), a step far below a thousandth of each value.
TEST(RestartFit, AStructuredTermStartsFromItsSavedValues) {
  const Same_model cases[] = {
      {"us(env):gen", vclass_us},
      {"diag(env):gen", vclass_diag},
      {"fa(env,1):gen", vclass_xfa},
  };
  int k = 0;
  for (const Same_model& c : cases) {
    SCOPED_TRACE(c.random);
    const std::string root = "restart_same_" + std::to_string(++k);
    Met_fit first(met());
    first.run(c.random, root, false);
    ASSERT_LT(first.fit.status, 4) << first.fit.messages();
    const std::vector<double> saved = first.structure_values(c.cls);
    ASSERT_FALSE(saved.empty());
    const double logl = first.fit.real_scalar("SCALAR_LOGLIK");

    Met_fit second(met());
    second.run(c.random, root, true);
    ASSERT_LT(second.fit.status, 4) << second.fit.messages();
    const std::string notes = second.fit.messages();
    EXPECT_NE(notes.find("restart values taken from"), std::string::npos) << notes;
    ASSERT_EQ(second.structure_values(c.cls).size(), saved.size());
    const std::vector<double> start = second.start_values(c.random);
    ASSERT_EQ(start.size(), saved.size());
    for (std::size_t e = 0; e < saved.size(); ++e)
      EXPECT_NEAR(start[e], saved[e], 1e-3 * std::fmax(std::fabs(saved[e]), 1e-3)) << e;
    EXPECT_LE(second.iterations(), 3);
    EXPECT_NEAR(second.fit.real_scalar("SCALAR_LOGLIK"), logl, 1e-4);
  }
}

// The unstructured estimates are the dense REML maximum, and a fit that
// continues from them with one factor instead starts from the factor-analytic
// values they give: its start has the likelihood of the unstructured fit's
// rank-one approximation, well above the default start's, and it climbs to
// the one-factor maximum.
TEST(RestartFit, UnstructuredValuesStartAOneFactorFit) {
  const test::Met& m = met();
  const std::string root = "restart_us_fa";
  Met_fit first(m);
  first.run("us(env):gen", root, false);
  ASSERT_LT(first.fit.status, 4) << first.fit.messages();
  const std::vector<double> us = first.structure_values(vclass_us);
  ASSERT_EQ(us.size(), 6u);
  const double s2 = first.fit.real_scalar("SCALAR_SIGMA2");
  {
    // Dense REML maximum over the 6 covariances and the residual variance.
    auto build = [&](const std::vector<double>& t) {
      test::Reml_model d = dense_met(m, us_matrix(t, 1.0), t[6]);
      return d;
    };
    std::vector<double> theta;
    for (double v : us) theta.push_back(v * s2);
    theta.push_back(s2);
    const double at_fit = test::reml_evaluate(build(theta)).loglik;
    const std::vector<double> best = test::reml_maximum(build, theta);
    EXPECT_NEAR(at_fit, test::reml_evaluate(build(best)).loglik, 1e-5);
  }

  Met_fit fresh(m);
  fresh.run("fa(env,1):gen", root + "_fresh", false);
  ASSERT_LT(fresh.fit.status, 4) << fresh.fit.messages();
  const double fa_logl = fresh.fit.real_scalar("SCALAR_LOGLIK");
  const std::vector<double> trace_fresh = fresh.fit.real_output("TABLE_TRACE:LOGL");
  ASSERT_FALSE(trace_fresh.empty());

  Met_fit second(m);
  second.run("fa(env,1):gen", root, true);
  ASSERT_LT(second.fit.status, 4) << second.fit.messages();
  const std::string notes = second.fit.messages();
  EXPECT_NE(notes.find("restart values taken from"), std::string::npos) << notes;
  const std::vector<double> start = second.start_values("fa(env,1):gen");
  const std::vector<double> fresh_start = fresh.start_values("fa(env,1):gen");
  ASSERT_EQ(start.size(), 6u);
  ASSERT_EQ(fresh_start.size(), start.size());
  // The start is not the default one the fresh fit used.
  bool moved = false;
  for (std::size_t e = 0; e < start.size(); ++e) moved = moved || std::fabs(start[e] - fresh_start[e]) > 1e-6;
  EXPECT_TRUE(moved);
  const std::vector<double> trace = second.fit.real_output("TABLE_TRACE:LOGL");
  ASSERT_FALSE(trace.empty());
  EXPECT_GT(trace.front(), trace_fresh.front());
  EXPECT_NEAR(second.fit.real_scalar("SCALAR_LOGLIK"), fa_logl, 1e-4);
}

struct Untaken_case {
  const char* random;
  const char* note;
};

// Saved unstructured values that the next model cannot use: the notes say
// which saved term was not taken and why, besides the residual value that was.
TEST(RestartFit, SavedValuesThatAreNotTakenAreNamed) {
  const Untaken_case cases[] = {
      {"gen", "restart values of us(env):gen not taken: no term of this model matches it"},
      {"diag(env):gen",
       "restart values of us(env):gen not taken: its saved variance model does not convert to the current one"},
  };
  int k = 0;
  for (const Untaken_case& c : cases) {
    SCOPED_TRACE(c.random);
    // Each continued fit rewrites the restart file: every case saves its own.
    const std::string root = "restart_untaken_" + std::to_string(++k);
    Met_fit first(met());
    first.run("us(env):gen", root, false);
    ASSERT_LT(first.fit.status, 4) << first.fit.messages();
    Met_fit second(met());
    second.run(c.random, root, true);
    ASSERT_LT(second.fit.status, 4) << second.fit.messages();
    const std::string notes = second.fit.messages();
    EXPECT_TRUE(test::has_line(notes, c.note)) << notes;
    EXPECT_NE(notes.find("restart values taken from"), std::string::npos) << notes;
  }
}

// Without result files the library reads no file, so a continued fit has
// nothing to go on from: the job is refused as the host's error (status 4)
// with what it needs, whatever "continue" names, also where an earlier fit
// under the same root left its files. It used to end in an internal error
// (999) about a routine the host never sees.
TEST(RestartFit, ContinuingWithoutResultFilesIsTheJobsError) {
  const std::string root = "restart_without_files";
  Met_fit first(met());
  first.run("us(env):gen", root, false);
  ASSERT_LT(first.fit.status, 4) << first.fit.messages();
  for (const char* how : {"1", "2", "3", "\"saved_values.rsv\""}) {
    SCOPED_TRACE(how);
    Api_fit fit({{"y", met().y}, {"env", met().env, envs}, {"gen", met().gen, met().gens}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": "us(env):gen"})J",
                R"({"maxiterations": 40, "tmp_file_root": ")" + testing::TempDir() + root + R"(", "continue": )" +
                    how + "}");
    EXPECT_EQ(fit.status, 4) << fit.messages();
    // The message as the host reads it in the JSON of the messages.
    const std::string m = fit.errors();
    EXPECT_NE(m.find(R"(\"continue\" goes on from the result files of an earlier fit, and result files are read and )"
                     R"(written only with \"output_to_file\" set in \"api_options\"; set it (for the earlier fit )"
                     R"(too) or leave \"continue\" out)"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find("AIDCON_RETRIEVE"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace tarvex
