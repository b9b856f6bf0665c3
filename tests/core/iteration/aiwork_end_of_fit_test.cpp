// The end of a fit through the fit job: the binary residual file of the
// "residuals" option read back record by record, its residuals, R^-1 e and
// P_jj against the dense REML engine at the final iteration's parameters
// (and the balanced one-way closed form of the BLUPs).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "../../reml_reference.hpp"
#include "../../shared_utilities/file_test_support.hpp"
#include "equations/g5vemv.hpp"
#include "fit_fixture.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

struct Layout {
  std::vector<double> y, g;
};

// a groups of n records, y = 10 + u_g + e; `missing` records (0-based) lose
// their response.
Layout one_way(std::uint64_t seed, int a, int n, const std::vector<int>& missing = {}) {
  std::mt19937_64 r(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Layout d;
  for (int i = 0; i < a; ++i) {
    const double u = 1.5 * z(r);
    for (int j = 0; j < n; ++j) {
      d.y.push_back(10.0 + u + z(r));
      d.g.push_back(i + 1);
    }
  }
  for (int k : missing) d.y[static_cast<std::size_t>(k)] = emv_missing;
  return d;
}

// The dense engine on the observed records at the residual variance sigma2
// and the ratio gamma: the residuals, P y and diag(P) by observed record.
struct Dense {
  std::vector<double> e, Py, Pjj, u;
  double mu = 0.0;
};
Dense dense_fit(const Layout& d, int a, double gamma, double sigma2) {
  std::vector<std::size_t> obs;
  for (std::size_t i = 0; i < d.y.size(); ++i)
    if (d.y[i] != emv_missing) obs.push_back(i);
  const i64 n = static_cast<i64>(obs.size());
  test::Reml_model m;
  m.X = Mat(n, 1);
  Mat Z(n, a);
  for (i64 r = 1; r <= n; ++r) {
    const std::size_t i = obs[static_cast<std::size_t>(r - 1)];
    m.y.push_back(d.y[i]);
    m.X(r, 1) = 1.0;
    Z(r, static_cast<i64>(d.g[i])) = 1.0;
  }
  m.random.push_back({.Z = Z, .G = (sigma2 * gamma) * Mat::identity(a), .dG = {Mat::identity(a)}});
  m.R = sigma2 * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  const test::Reml_result r = test::reml_evaluate(m);
  Dense out;
  out.mu = r.solution(1, 1);
  for (i64 l = 1; l <= a; ++l) out.u.push_back(r.solution(1 + l, 1));
  for (i64 j = 1; j <= n; ++j) {
    double fitted = 0.0;
    for (i64 c = 1; c <= 1 + a; ++c) fitted += r.W(j, c) * r.solution(c, 1);
    out.e.push_back(m.y[static_cast<std::size_t>(j - 1)] - fitted);
    out.Py.push_back(r.Py(j, 1));
    out.Pjj.push_back(r.P(j, j));
  }
  return out;
}

// The parameter of the named term at the final iteration's equations,
// which is the one the fit reports.
double final_ratio(const test::Fit_fixture& f, std::string_view name) {
  for (i64 t = 1; t <= f.core.terms.nfactp; ++t)
    if (f.names(t) == name) return f.core.vstructs.gammas(f.core.vstructs.tyfact(t));
  ADD_FAILURE() << "no term " << name;
  return 0.0;
}

TEST(AiworkBinaryResiduals, TheFileHoldsEachRecordWithItsResidualsFromTheMixedModelEquations) {
  const int a = 6, n = 4;
  struct Case {
    std::string name;
    int option;
    std::string extension;
    std::size_t width;
    std::vector<int> missing;
    bool extra;  // one extra iteration after convergence, before the final one
  };
  // Every converged fit ends with its final iteration, which runs the
  // residual pass, also without extra iterations.
  const std::vector<Case> cases = {
      {"single precision, balanced", 1, "srs", 4, {}, true},
      {"double precision, balanced", 2, "drs", 8, {}, true},
      {"double precision, two responses missing", 2, "drs", 8, {5, 14}, true},
      {"converged, no extra iteration", -1, "drs", 8, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Layout d = one_way(29, a, n, k.missing);
    test::Temp_dir dir;
    test::Fit_fixture f(true);
    f.output_to_file = true;
    f.job_root = dir.file("sim.dat");
    f.run({{"y", d.y}, {"g", d.g, a}}, R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})",
          R"({"residuals": )" + std::to_string(k.option) + (k.extra ? R"(, "extra": 1})" : "}"));
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    const std::string path = dir.file("sim." + k.extension);
    ASSERT_TRUE(std::filesystem::exists(path)) << testing::PrintToString(f.messages());
    EXPECT_FALSE(std::filesystem::exists(dir.file(k.extension == "srs" ? "sim.drs" : "sim.srs")));
    const std::vector<std::vector<double>> records = test::sequential_records(path, k.width);
    const std::size_t observed = d.y.size() - k.missing.size();
    ASSERT_EQ(records.size(), observed);

    const double gamma = final_ratio(f, "g");
    const double sigma2 = f.core.fit_state.sigma2;
    const Dense ref = dense_fit(d, a, gamma, sigma2);
    // Single precision keeps about seven digits of each value.
    const double tol = k.width == 4 ? 2e-6 : 1e-9;
    std::size_t j = 0;
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      if (d.y[i] == emv_missing) continue;
      const std::vector<double>& rec = records[j];
      ASSERT_EQ(rec.size(), 5u) << "record " << i + 1;  // y, g, then e, R^-1 e, P_jj
      EXPECT_NEAR(rec[0], d.y[i], tol * 10.0);
      EXPECT_EQ(rec[1], d.g[i]);
      EXPECT_NEAR(rec[2], ref.e[j], tol * std::max(1.0, std::abs(ref.e[j]))) << "record " << i + 1;
      EXPECT_NEAR(rec[3], ref.Py[j], tol * std::max(1.0, std::abs(ref.Py[j]))) << "record " << i + 1;
      EXPECT_NEAR(rec[4], ref.Pjj[j], tol) << "record " << i + 1;
      ++j;
    }
    if (k.missing.empty()) {
      // Balanced one-way: mu = the grand mean, u_i = n gamma / (n gamma + 1) (ybar_i - ybar).
      double grand = 0.0;
      std::vector<double> means(a, 0.0);
      for (std::size_t i = 0; i < d.y.size(); ++i) {
        grand += d.y[i] / static_cast<double>(d.y.size());
        means[static_cast<std::size_t>(d.g[i]) - 1] += d.y[i] / n;
      }
      const double shrink = n * gamma / (n * gamma + 1.0);
      for (std::size_t i = 0; i < d.y.size(); ++i) {
        const double e = d.y[i] - grand - shrink * (means[static_cast<std::size_t>(d.g[i]) - 1] - grand);
        EXPECT_NEAR(records[i][2], e, tol * std::max(1.0, std::abs(e))) << "record " << i + 1;
      }
    }
    // The listing says what was written.
    const std::string listing = test::read_file(dir.file("sim.tvq"));
    EXPECT_NE(listing.find("2 data, 3 residual and 0 weight field(s) written to " + dir.file("sim." + k.extension) +
                           (k.width == 4 ? " in single precision binary" : " in double precision binary")),
              std::string::npos)
        << listing;
  }
}

TEST(AiworkBinaryResiduals, TheOptionSwitchesTheFileAndTheStoreIsFilledEitherWay) {
  const int a = 5, n = 3;
  const Layout d = one_way(31, a, n);
  {
    SCOPED_TRACE("option off");
    test::Temp_dir dir;
    test::Fit_fixture f(true);
    f.output_to_file = true;
    f.job_root = dir.file("sim.dat");
    f.run({{"y", d.y}, {"g", d.g, a}}, R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})",
          R"({"extra": 1})");
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    EXPECT_FALSE(std::filesystem::exists(dir.file("sim.srs")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("sim.drs")));
    // The final iteration still filled the residual store.
    const Fit_state& s = f.core.fit_state;
    ASSERT_EQ(s.record_stats.rows(), a * n);
    ASSERT_EQ(s.record_stats.columns(), 3);
    const Dense ref = dense_fit(d, a, final_ratio(f, "g"), s.sigma2);
    for (i64 r = 1; r <= a * n; ++r) {
      const std::size_t j = static_cast<std::size_t>(r - 1);
      EXPECT_NEAR(s.record_stats(r, 2), ref.Py[j], 1e-9 * std::max(1.0, std::abs(ref.Py[j])));
      EXPECT_NEAR(s.record_stats(r, 3), ref.Pjj[j], 1e-9);
    }
  }
  {
    SCOPED_TRACE("a fit that stops at its iteration limit has no fault: the file is written");
    test::Temp_dir dir;
    test::Fit_fixture f(true);
    f.output_to_file = true;
    f.job_root = dir.file("sim.dat");
    f.run({{"y", d.y}, {"g", d.g, a}}, R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})",
          R"({"residuals": 1, "maxiterations": 2})");
    EXPECT_NE(f.core.fit_job.final_message.find("LogL not converged"), std::string::npos)
        << f.core.fit_job.final_message;
    // The last iteration is the final one: its residual pass ran, at the
    // parameters of that iteration.
    const std::vector<std::vector<double>> records = test::sequential_records(dir.file("sim.srs"), 4);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(a * n));
    const Dense ref = dense_fit(d, a, final_ratio(f, "g"), f.core.fit_state.sigma2);
    for (std::size_t j = 0; j < records.size(); ++j) {
      ASSERT_EQ(records[j].size(), 5u);
      EXPECT_NEAR(records[j][2], ref.e[j], 2e-6 * std::max(1.0, std::abs(ref.e[j])));
      EXPECT_NEAR(records[j][3], ref.Py[j], 2e-6 * std::max(1.0, std::abs(ref.Py[j])));
      EXPECT_NEAR(records[j][4], ref.Pjj[j], 2e-6);
    }
  }
}

// Two traits put two analysed rows on each data record: the store has no
// single residual per data record, so the file is not written and the fit
// says so.
TEST(AiworkBinaryResiduals, TwoTraitsWriteNoFileButSaySo) {
  std::mt19937_64 g(23);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> y1, y2;
  for (int i = 0; i < 20; ++i) {
    y1.push_back(10 + z(g));
    y2.push_back(5 + z(g));
  }
  test::Temp_dir dir;
  test::Fit_fixture f(true);
  f.job_root = dir.file("sim.dat");
  f.run({{"y1", y1}, {"y2", y2}}, R"({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}})",
        R"({"residuals": 1})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_FALSE(std::filesystem::exists(dir.file("sim.srs")));
  bool said = false;
  for (const std::string& m : f.messages())
    said = said || m == "binary residual file not written: the fit has 40 analysed records for 20 data records";
  EXPECT_TRUE(said) << testing::PrintToString(f.messages());
}


// With record weights the file carries each record's weight beside each of
// its residual columns; the residuals are those of weighted least squares,
// e = y - X (X'WX)^-1 X'Wy, solved densely here.
TEST(AiworkBinaryResiduals, WeightedFitsWriteTheWeightOfEachRecord) {
  std::mt19937_64 r(47);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.5, 3.0);
  const int n = 18;
  std::vector<double> y, x, w;
  for (int i = 0; i < n; ++i) {
    x.push_back(z(r));
    w.push_back(u(r));
    y.push_back(2.0 + 0.8 * x.back() + z(r) / std::sqrt(w.back()));
  }
  // Weighted least squares of [1, x].
  double s00 = 0.0, s01 = 0.0, s11 = 0.0, t0 = 0.0, t1 = 0.0;
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    s00 += w[k];
    s01 += w[k] * x[k];
    s11 += w[k] * x[k] * x[k];
    t0 += w[k] * y[k];
    t1 += w[k] * x[k] * y[k];
  }
  const double det = s00 * s11 - s01 * s01;
  const double b0 = (s11 * t0 - s01 * t1) / det, b1 = (s00 * t1 - s01 * t0) / det;

  test::Temp_dir dir;
  test::Fit_fixture f(true);
  f.output_to_file = true;
  f.job_root = dir.file("sim.dat");
  f.run({{"y", y}, {"x", x}, {"w", w}}, R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "weights": "w"})",
        R"({"residuals": 2, "extra": 1})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const std::vector<std::vector<double>> records = test::sequential_records(dir.file("sim.drs"), 8);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::vector<double>& rec = records[i];
    // y, x, w; e, R^-1 e, P_jj; the weight beside each of the three.
    ASSERT_EQ(rec.size(), 9u) << "record " << i + 1;
    EXPECT_EQ(rec[0], y[i]);
    EXPECT_EQ(rec[2], w[i]);
    const double e = y[i] - b0 - b1 * x[i];
    EXPECT_NEAR(rec[3], e, 1e-9 * std::max(1.0, std::abs(e))) << "record " << i + 1;
    for (std::size_t k = 6; k < 9; ++k) EXPECT_EQ(rec[k], w[i]) << "record " << i + 1;
  }
  const std::string listing = test::read_file(dir.file("sim.tvq"));
  EXPECT_NE(listing.find("3 data, 3 residual and 3 weight field(s) written to " + dir.file("sim.drs")),
            std::string::npos)
      << listing;
}

// Two crossed random factors fill the factor, so the final iteration's
// residual pass leaves most records for the selected inverse the AI step
// forms: R^-1 e and P_jj of every record must still be the dense engine's at
// that iteration's parameters.
TEST(AiworkBinaryResiduals, CrossedFactorsGiveTheDenseColumnsFromTheIterationsOwnInverse) {
  const int la = 8, lb = 5;
  std::mt19937_64 r(77);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> ua(la), ub(lb), y, ga, gb;
  for (double& u : ua) u = 1.2 * z(r);
  for (double& u : ub) u = 0.8 * z(r);
  for (int i = 0; i < la; ++i)
    for (int j = 0; j < lb; ++j)
      for (int c = 0; c < 1 + (i + j) % 2; ++c) {
        y.push_back(10.0 + ua[static_cast<std::size_t>(i)] + ub[static_cast<std::size_t>(j)] + z(r));
        ga.push_back(i + 1);
        gb.push_back(j + 1);
      }
  test::Fit_fixture f(true);
  f.run({{"y", y}, {"a", ga, la}, {"b", gb, lb}},
        R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["a", "b"]}})", R"({"extra": 1})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const Fit_state& s = f.core.fit_state;
  const i64 n = static_cast<i64>(y.size());
  ASSERT_EQ(s.record_stats.rows(), n);
  ASSERT_EQ(s.record_stats.columns(), 3);
  const double s2 = s.sigma2;
  test::Reml_model m;
  m.X = Mat(n, 1);
  Mat Za(n, la), Zb(n, lb);
  for (i64 k = 1; k <= n; ++k) {
    const std::size_t i = static_cast<std::size_t>(k - 1);
    m.y.push_back(y[i]);
    m.X(k, 1) = 1.0;
    Za(k, static_cast<i64>(ga[i])) = 1.0;
    Zb(k, static_cast<i64>(gb[i])) = 1.0;
  }
  m.random.push_back({.Z = Za, .G = (s2 * final_ratio(f, "a")) * Mat::identity(la), .dG = {}});
  m.random.push_back({.Z = Zb, .G = (s2 * final_ratio(f, "b")) * Mat::identity(lb), .dG = {}});
  m.R = s2 * Mat::identity(n);
  const test::Reml_result ref = test::reml_evaluate(m);
  for (i64 k = 1; k <= n; ++k) {
    EXPECT_NEAR(s.record_stats(k, 2), ref.Py(k, 1), 1e-9 * std::max(1.0, std::abs(ref.Py(k, 1)))) << "record " << k;
    EXPECT_NEAR(s.record_stats(k, 3), ref.P(k, k), 1e-9) << "record " << k;
  }
}

}  // namespace
}  // namespace tarvex
