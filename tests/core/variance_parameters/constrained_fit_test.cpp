// Whole fits through the C interface with variance parameters tied by
// constraint lines and by a variance-component model, against the dense
// REML engine (reml_reference.hpp) maximised here by average-information
// Newton steps in the reparameterised model: the tied or modelled variance
// components enter G through their free parameters only. The components
// of "TABLE_VARCOMP" must match the reference maximum; faulty constraint
// input stops the job with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../api_fit.hpp"
#include "../../reml_reference.hpp"
#include "tarvex_api.h"

namespace tarvex {
namespace {

using test::Mat;
using i64 = std::int64_t;

constexpr i64 n_records = 120;
constexpr i64 levels_a = 8, levels_b = 10, levels_c = 6;

// Three crossed random factors with variances 1, 0.5 and 1.5 around a mean
// of 10, residual variance 1.
struct Data {
  std::vector<double> columns;  // y, a, b, c, column after column
  std::vector<i64> a, b, c;
  std::vector<double> y;
};

Data simulate() {
  std::mt19937_64 g(20261217);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> ea(levels_a), eb(levels_b), ec(levels_c);
  for (double& x : ea) x = z(g);
  for (double& x : eb) x = std::sqrt(0.5) * z(g);
  for (double& x : ec) x = std::sqrt(1.5) * z(g);
  Data d;
  for (i64 i = 0; i < n_records; ++i) {
    d.a.push_back(i % levels_a);
    d.b.push_back((i / levels_a + 3 * i) % levels_b);
    d.c.push_back((i / 20 + i) % levels_c);
    d.y.push_back(10.0 + ea[static_cast<std::size_t>(d.a.back())] + eb[static_cast<std::size_t>(d.b.back())] +
                  ec[static_cast<std::size_t>(d.c.back())] + z(g));
  }
  d.columns = d.y;
  for (const auto* f : {&d.a, &d.b, &d.c})
    for (i64 v : *f) d.columns.push_back(static_cast<double>(v + 1));
  return d;
}

Mat incidence(const std::vector<i64>& f, i64 levels) {
  Mat z(n_records, levels);
  for (i64 i = 1; i <= n_records; ++i) z(i, f[static_cast<std::size_t>(i - 1)] + 1) = 1.0;
  return z;
}

Mat diagonal_blocks(const std::vector<std::pair<i64, double>>& blocks) {
  i64 n = 0;
  for (const auto& b : blocks) n += b.first;
  Mat m(n, n);
  i64 at = 0;
  for (const auto& b : blocks) {
    for (i64 i = 1; i <= b.first; ++i) m(at + i, at + i) = b.second;
    at += b.first;
  }
  return m;
}

// The reference model: the random factors as one term whose G and
// derivative matrices the caller forms from theta (its last element is the
// residual variance).
using G_of_theta = std::function<void(const std::vector<double>& theta, Mat& G, std::vector<Mat>& dG)>;

test::Reml_model reference_model(const Data& d, const Mat& Z, const G_of_theta& g_of, const std::vector<double>& theta) {
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n_records, 1);
  for (i64 i = 1; i <= n_records; ++i) m.X(i, 1) = 1.0;
  Mat G;
  std::vector<Mat> dG;
  g_of(theta, G, dG);
  m.random.push_back({.Z = Z, .G = G, .dG = dG});
  m.R = theta.back() * Mat::identity(n_records);
  m.dR = {Mat::identity(n_records)};
  return m;
}

// Average-information Newton steps from theta to the REML maximum (the
// parameters are variance components, so the scores vanish there).
std::vector<double> reference_maximum(const Data& d, const Mat& Z, const G_of_theta& g_of, std::vector<double> theta) {
  const i64 np = static_cast<i64>(theta.size());
  for (int round = 0; round < 100; ++round) {
    const test::Reml_result r = test::reml_evaluate(reference_model(d, Z, g_of, theta));
    const Mat inv = test::symmetric_pinv(r.ai);
    double largest = 0.0;
    for (i64 a = 1; a <= np; ++a) {
      double step = 0.0;
      for (i64 b = 1; b <= np; ++b) step += inv(a, b) * r.scores[static_cast<std::size_t>(b - 1)];
      theta[static_cast<std::size_t>(a - 1)] += step;
      largest = std::max(largest, std::fabs(step) / (1.0 + std::fabs(theta[static_cast<std::size_t>(a - 1)])));
    }
    if (largest < 1e-11) return theta;
  }
  ADD_FAILURE() << "the reference did not converge";
  return theta;
}

struct Fit_result {
  int status = 0;
  std::string messages;
  std::string final_message;
  std::map<std::string, double> sigma;  // the "SIGMA" column of "TABLE_VARCOMP" by "LABEL"
  std::map<std::string, std::string> bound;  // and the "BOUND" column
};

std::string output_json(void** h, const char* id) {
  int status = 0, len = 0;
  ctvq_output_json(&status, h, id, static_cast<int>(std::strlen(id)), nullptr, &len);
  std::string buf(static_cast<std::size_t>(std::max(len, 1)), '\0');
  ctvq_output_json(&status, h, id, static_cast<int>(std::strlen(id)), buf.data(), &len);
  return buf.c_str();
}

// Runs the job on the simulated dataset; `extra` is added to the job's members.
Fit_result fit(const Data& d, const std::string& random_terms, const std::string& extra) {
  Fit_result out;
  void* h = nullptr;
  int status = 0;
  ctvq_initialise(&status, &h, "TVQ", 3);
  const std::string dataset =
      R"({"dataset": {"name": "d", "number_of_observations": )" + std::to_string(n_records) +
      R"(, "variables": [{"name": "y"}, {"name": "a", "number_of_levels": )" +
      std::to_string(levels_a) + R"(}, {"name": "b", "number_of_levels": )" + std::to_string(levels_b) +
      R"(}, {"name": "c", "number_of_levels": )" + std::to_string(levels_c) + "}]}}";
  ctvq_input_real_2d(&status, &h, dataset.c_str(), static_cast<int>(dataset.size()), d.columns.data(),
                     static_cast<int>(n_records), 4);
  EXPECT_EQ(status, 0);
  const std::string job = R"({"model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [)" +
                          random_terms + "]}}, " + extra + R"(, "options": {"extra": 4}})";
  ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
  out.status = status;
  out.messages = output_json(&h, "ERROR_INFORMATION");
  if (status < 4) {
    out.final_message = output_json(&h, "SCALAR_FINAL_MESSAGE");
    // Four real columns per row: GAMMA, SIGMA, SE, ZRATIO.
    const std::string layout = output_json(&h, "TABLE_VARCOMP");
    const std::size_t at = layout.find("\"nrows\":");
    const int rows = at == std::string::npos ? 0 : std::stoi(layout.substr(at + 8));
    std::vector<double> reals(static_cast<std::size_t>(4 * rows + 1));
    std::vector<int> ints(static_cast<std::size_t>(rows + 1));
    std::string text(static_cast<std::size_t>(64 * rows + 1), '\0');
    int nr = 4 * rows, ni = rows, tl = static_cast<int>(text.size());
    ctvq_output_table_data(&status, &h, "TABLE_VARCOMP", 13, reals.data(), &nr, ints.data(), &ni, text.data(), &tl);
    EXPECT_EQ(status, 0);
    // The texts: LABEL and BOUND of each row, each ended by a NUL.
    std::vector<std::string> texts;
    for (std::size_t k = 0, start = 0; k < static_cast<std::size_t>(tl); ++k)
      if (text[k] == '\0') {
        texts.push_back(text.substr(start, k - start));
        start = k + 1;
      }
    EXPECT_GE(texts.size(), static_cast<std::size_t>(2 * rows));
    for (int r = 0; r < rows && static_cast<std::size_t>(2 * r + 1) < texts.size(); ++r) {
      out.sigma[texts[static_cast<std::size_t>(2 * r)]] = reals[static_cast<std::size_t>(4 * r + 1)];
      out.bound[texts[static_cast<std::size_t>(2 * r)]] = texts[static_cast<std::size_t>(2 * r + 1)];
    }
  }
  ctvq_cleanup(&h);
  return out;
}

// The library's estimate, mapped to the reference's parameters, is its
// maximum. The log-likelihood stopping rule alone leaves the components up to
// 5e-4 from the maximum on these flat surfaces, so the jobs ask for a few
// iterations past convergence ("extra").
void expect_at_reference_maximum(const Data& d, const Mat& Z, const G_of_theta& g_of, const std::vector<double>& lib,
                                 const std::vector<double>& best) {
  const double at_lib = test::reml_evaluate(reference_model(d, Z, g_of, lib)).loglik;
  const double at_best = test::reml_evaluate(reference_model(d, Z, g_of, best)).loglik;
  EXPECT_GE(at_best, at_lib - 1e-12);
  EXPECT_LT(at_best - at_lib, 1e-8);
  for (std::size_t k = 0; k < lib.size(); ++k)
    EXPECT_NEAR(lib[k], best[k], 1e-4 * std::fabs(best[k])) << "parameter " << k + 1;
}

TEST(ConstrainedFit, TwoTermsInAFixedRatio) {
  const Data d = simulate();
  // sigma_b = ratio x sigma_a: one free variance for both terms.
  const Mat Z = test::hcat(incidence(d.a, levels_a), incidence(d.b, levels_b));
  struct Case {
    const char* name;
    const char* members;
    double ratio;
  };
  const Case cases[] = {
      {"constraint line with term names", R"("vcc_constraint": "a b*0.5")", 0.5},
      {"constraint line, the smaller term first", R"("vcc_constraint": "b*1 a*2")", 0.5},
      {"one-column variance-component model",
       R"("vcm_values": [{"term": "a!IDV_V", "vcm": [2]}, {"term": "b!IDV_V", "vcm": [1]}])", 0.5},
      {"equal variances", R"("vcc_constraint": "b a")", 1.0},
      {"the larger variance second", R"("vcm_values": [{"term": "a!IDV_V", "vcm": [1]}, {"term": "b!IDV_V", "vcm": [3]}])",
       3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double ratio = c.ratio;
    const G_of_theta g_of = [ratio](const std::vector<double>& t, Mat& G, std::vector<Mat>& dG) {
      G = diagonal_blocks({{levels_a, t[0]}, {levels_b, ratio * t[0]}});
      dG = {diagonal_blocks({{levels_a, 1.0}, {levels_b, ratio}})};
    };
    Fit_result r = fit(d, R"("a", "b")", c.members);
    ASSERT_LT(r.status, 4) << r.messages;
    EXPECT_NE(r.final_message.find("LogL Converged"), std::string::npos) << r.final_message;
    ASSERT_EQ(r.sigma.size(), 3u);
    const double a = r.sigma["a!IDV_V"], b = r.sigma["b!IDV_V"], e = r.sigma["Residual!SCA_V"];
    // The tie holds exactly; b is held as constrained.
    EXPECT_NEAR(b, ratio * a, 1e-14 * b);
    EXPECT_EQ(r.bound["b!IDV_V"], "C");
    const std::vector<double> best = reference_maximum(d, Z, g_of, {a, e});
    expect_at_reference_maximum(d, Z, g_of, {a, e}, best);
  }
}

TEST(ConstrainedFit, ThirdVarianceIsTheSumOfTheOtherTwo) {
  const Data d = simulate();
  // sigma_c = sigma_a + sigma_b: sigma_m = M sigma_n with M = (1 0; 0 1; 1 1).
  const Mat Z = test::hcat(test::hcat(incidence(d.a, levels_a), incidence(d.b, levels_b)), incidence(d.c, levels_c));
  const G_of_theta g_of = [](const std::vector<double>& t, Mat& G, std::vector<Mat>& dG) {
    G = diagonal_blocks({{levels_a, t[0]}, {levels_b, t[1]}, {levels_c, t[0] + t[1]}});
    dG = {diagonal_blocks({{levels_a, 1.0}, {levels_b, 0.0}, {levels_c, 1.0}}),
          diagonal_blocks({{levels_a, 0.0}, {levels_b, 1.0}, {levels_c, 1.0}})};
  };
  Fit_result r = fit(d, R"("a", "b", "c")",
                     R"("vcm_values": [{"term": "c!IDV_V", "vcm": [1, 1]}, {"term": "a!IDV_V", "vcm": [1, 0]},
                                       {"term": "b!IDV_V", "vcm": [0, 1]}])");
  ASSERT_LT(r.status, 4) << r.messages;
  EXPECT_NE(r.final_message.find("LogL Converged"), std::string::npos) << r.final_message;
  ASSERT_EQ(r.sigma.size(), 4u);
  const double a = r.sigma["a!IDV_V"], b = r.sigma["b!IDV_V"], c = r.sigma["c!IDV_V"], e = r.sigma["Residual!SCA_V"];
  EXPECT_NEAR(c, a + b, 1e-14 * c);
  const std::vector<double> best = reference_maximum(d, Z, g_of, {a, b, e});
  expect_at_reference_maximum(d, Z, g_of, {a, b, e}, best);
}

// The variance matrix of the components ("TABLE_VARVAR") and their
// standard errors ("SE") when some of them move with others: a component
// tied to another at ratio r has r^2 times its variance and r times its
// covariances with every other component, one modelled as the sum of two
// has the sum's, and a variance ratio held fixed moves with the residual
// variance. The dense reference: the AI matrix of
// the four components (a, b, c, residual) at the fit's estimates, taken to
// the free parameters theta by L = d(components)/d(theta) and back,
// L (L' AI L)^-1 L' (to 1e-4: the fit's matrix is the inverse of its last
// AI matrix, formed just before the last, tiny, update). The held ratio's
// rows are the residual's times 1.5, as the report's conversion from
// ratios to variances makes them. (The tied rows once lacked their covariances with the
// components after them, the residual among them: with b = 2 a, Cov(b, e)
// read 0.0131 where -0.0021 is due and Var(b) 0.1317 where 0.1088 is.)
TEST(ConstrainedFit, TiedAndHeldComponentsTakeTheirShareOfTheVarianceMatrix) {
  const Data d = simulate();
  std::vector<double> a(d.a.size()), b(d.b.size()), c(d.c.size());
  for (std::size_t i = 0; i < d.a.size(); ++i) {
    a[i] = static_cast<double>(d.a[i] + 1);
    b[i] = static_cast<double>(d.b[i] + 1);
    c[i] = static_cast<double>(d.c[i] + 1);
  }
  const Mat Z = test::hcat(test::hcat(incidence(d.a, levels_a), incidence(d.b, levels_b)), incidence(d.c, levels_c));
  const char* const plain_c = R"("a", "b", "c")";
  const char* const held_c =
      R"("a", "b", {"name": "idv", "arguments": [{"term_name": "c", "values": [1.5], "ps_constraints": "F"}]})";
  struct Case {
    const char* name;
    const char* random;
    const char* members;
    // L, one row per component (a, b, c, residual), one column per free parameter.
    std::vector<std::vector<double>> L;
    std::vector<i64> rows;  // the components of the table's rows
  };
  const Case cases[] = {
      {"b tied to a at 0.5", plain_c, R"(, "vcc_constraint": "a b*0.5")",
       {{1, 0, 0}, {0.5, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {3, 1, 2, 4}},
      {"b tied to a at 2", plain_c, R"(, "vcc_constraint": "a b*2")",
       {{1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {3, 1, 2, 4}},
      {"b and c tied to a", plain_c, R"(, "vcc_constraint": "a b*0.5 c*2")",
       {{1, 0}, {0.5, 0}, {2, 0}, {0, 1}}, {3, 1, 2, 4}},
      {"c the sum of a and b", plain_c,
       R"(, "vcm_values": [{"term": "c!IDV_V", "vcm": [1, 1]}, {"term": "a!IDV_V", "vcm": [1, 0]},)"
       R"( {"term": "b!IDV_V", "vcm": [0, 1]}])",
       {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}}, {3, 1, 2, 4}},
      {"c held at 1.5 times the residual", held_c, "",
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1.5}, {0, 0, 1}}, {1, 2, 4, 3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::Api_fit fit({{"y", d.y}, {"a", a, levels_a}, {"b", b, levels_b}, {"c", c, levels_c}});
    fit.process(std::string(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [)") + k.random +
                    "]}}",
                R"({"extra": 4})", k.members);
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<std::string> labels = fit.strings("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    const std::vector<double> se = fit.real_output("TABLE_VARCOMP:SE");
    const std::vector<double> varvar = fit.real_output("TABLE_VARVAR:VALUES");
    // The table lists the components in the order of the parameters (the
    // terms' own ones by their numbers of levels, then the residual, then
    // the structure's), which is the order of the variance matrix too;
    // at(i) is the component of row i in the reference's order a, b, c,
    // residual.
    ASSERT_EQ(labels.size(), 4u);
    std::vector<i64> at;
    for (const std::string& l : labels)
      at.push_back(l == "a!IDV_V" ? 1 : l == "b!IDV_V" ? 2 : l == "Residual!SCA_V" ? 4 : l.find('c') != l.npos ? 3 : 0);
    ASSERT_EQ(at, k.rows) << labels[0] << ", " << labels[1] << ", " << labels[2] << ", " << labels[3];
    ASSERT_EQ(sigma.size(), 4u);
    ASSERT_EQ(se.size(), 4u);
    ASSERT_EQ(varvar.size(), 10u);
    std::vector<double> value(5);
    for (std::size_t i = 0; i < 4; ++i) value[static_cast<std::size_t>(at[i])] = sigma[i];

    test::Reml_model m;
    m.y = d.y;
    m.X = Mat(n_records, 1);
    for (i64 i = 1; i <= n_records; ++i) m.X(i, 1) = 1.0;
    m.random.push_back({.Z = Z,
                        .G = diagonal_blocks({{levels_a, value[1]}, {levels_b, value[2]}, {levels_c, value[3]}}),
                        .dG = {diagonal_blocks({{levels_a, 1.0}, {levels_b, 0.0}, {levels_c, 0.0}}),
                               diagonal_blocks({{levels_a, 0.0}, {levels_b, 1.0}, {levels_c, 0.0}}),
                               diagonal_blocks({{levels_a, 0.0}, {levels_b, 0.0}, {levels_c, 1.0}})}});
    m.R = value[4] * Mat::identity(n_records);
    m.dR = {Mat::identity(n_records)};
    const Mat ai = test::reml_evaluate(m).ai;
    const i64 nf = static_cast<i64>(k.L.front().size());
    Mat L(4, nf);
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= nf; ++j) L(i, j) = k.L[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
    const Mat expected = L * test::symmetric_pinv(test::transpose(L) * ai * L) * test::transpose(L);
    for (i64 i = 1; i <= 4; ++i) {
      const i64 u = at[static_cast<std::size_t>(i - 1)];
      for (i64 j = 1; j <= i; ++j) {
        const i64 v = at[static_cast<std::size_t>(j - 1)];
        const double got = varvar[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
        EXPECT_NEAR(got, expected(u, v), 1e-4 * std::sqrt(expected(u, u) * expected(v, v)))
            << labels[static_cast<std::size_t>(i - 1)] << ", " << labels[static_cast<std::size_t>(j - 1)];
      }
      EXPECT_NEAR(se[static_cast<std::size_t>(i - 1)], std::sqrt(expected(u, u)), 1e-4 * std::sqrt(expected(u, u)))
          << labels[static_cast<std::size_t>(i - 1)];
    }
  }
}

TEST(ConstrainedFit, FaultyInputStopsTheJob) {
  const Data d = simulate();
  struct Case {
    const char* name;
    const char* members;
    const char* message;
  };
  const Case cases[] = {
      {"a term that is not in the model", R"("vcc_constraint": "a c")", "constraint term c is not in the model"},
      {"a zero coefficient", R"("vcc_constraint": "a b*0")",
       "in Variance Parameter Constraint, 0 after * is not a valid coefficient, a non-zero number is expected"},
      {"a parameter in two sets", R"("vcc_constraint": "a b", "vcc_constraint": "b*2 a")",
       "it is already linked to parameter"},
      {"dependent columns", R"("vcm_values": [{"term": "a!IDV_V", "vcm": [1, 2]}, {"term": "b!IDV_V", "vcm": [2, 4]}])",
       "VCM Gamma Model not positive definite, the columns of the VCM matrix must be linearly independent"},
      {"an unknown label", R"("vcm_values": [{"term": "d", "vcm": [1]}])",
       "VCM constraint was supplied for the term d, but it is not in the model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fit_result r = fit(d, R"("a", "b")", c.members);
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
  }
}

}  // namespace
}  // namespace tarvex
