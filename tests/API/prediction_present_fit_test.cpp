// Predictions that average over only the combinations of factors present in
// the data, through whole fits of the C interface: each column's x'b and
// x'C^-1 x after the last iteration against a dense cell-means reference of
// the mixed-model equations at the REML maximum it finds itself. The trial
// simulated here holds only 10 of the 15 combinations of A (3 levels) and
// B (5 levels), so A:B is aliased for the others and an equal average over
// every level of B is not estimable, while the average over the present
// combinations is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "data/option_slots.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

constexpr int n_blocks = 4, n_t = 2, n_a = 3, n_b = 5;

// The (A, B) combinations the trial holds, A slowest.
const std::vector<std::pair<int, int>> present_pairs = {{1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 4},
                                                        {3, 1}, {3, 3}, {3, 4}, {3, 5}, {1, 5}};

struct Trial {
  std::vector<double> y, t, a, b, blk;
  std::vector<std::size_t> pair;  // per record: its entry in present_pairs
};

// Each block holds every present combination at both levels of T, except a
// few records left out at random; blocks N(0, 1.2^2), residuals N(0, 1).
Trial simulate() {
  test::Portable_random rng{270431};
  Trial d;
  std::vector<double> block(n_blocks);
  for (double& v : block) v = 1.2 * rng.normal();
  for (int k = 0; k < n_blocks; ++k)
    for (std::size_t p = 0; p < present_pairs.size(); ++p)
      for (int t = 1; t <= n_t; ++t) {
        if (rng.uniform() < 0.15) continue;
        const auto [a, b] = present_pairs[p];
        d.blk.push_back(k + 1);
        d.t.push_back(t);
        d.a.push_back(a);
        d.b.push_back(b);
        d.pair.push_back(p);
        const double cell = 10.0 + 1.5 * a - 0.8 * b + (a == 2 && b == 4 ? 2.0 : 0.0) + (a == 3 ? 0.3 * b : 0.0);
        d.y.push_back(cell + (t == 2 ? 0.9 : 0.0) + block[static_cast<std::size_t>(k)] + rng.normal());
      }
  return d;
}

// The reference's fixed columns: the 10 present cells, then T at level 2.
constexpr i64 n_fixed = 11;

test::Reml_model reference_model(const Trial& d, const std::vector<double>& theta) {
  const auto n = static_cast<i64>(d.y.size());
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n, n_fixed);
  Mat z(n, n_blocks);
  for (i64 r = 1; r <= n; ++r) {
    const auto k = static_cast<std::size_t>(r - 1);
    m.X(r, static_cast<i64>(d.pair[k]) + 1) = 1.0;
    if (d.t[k] == 2) m.X(r, n_fixed) = 1.0;
    z(r, static_cast<i64>(d.blk[k])) = 1.0;
  }
  m.random.push_back({.Z = z, .G = theta[0] * Mat::identity(n_blocks), .dG = {Mat::identity(n_blocks)}});
  m.R = theta[1] * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  return m;
}

// The mean of the present cells whose A level is `a` (0: every A) and whose
// B level is among `bs` (empty: every B), at level t of T (0: T averaged).
std::vector<double> present_mean(int a, const std::vector<int>& bs, int t) {
  std::vector<double> u(n_fixed, 0.0);
  int n = 0;
  for (std::size_t p = 0; p < present_pairs.size(); ++p) {
    const auto [pa, pb] = present_pairs[p];
    if ((a != 0 && pa != a) || (!bs.empty() && std::find(bs.begin(), bs.end(), pb) == bs.end())) continue;
    u[p] = 1.0;
    ++n;
  }
  for (std::size_t p = 0; p + 1 < u.size(); ++p) u[p] /= n;
  u[n_fixed - 1] = t == 0 ? 0.5 : (t == 2 ? 1.0 : 0.0);
  return u;
}

// The user's weight of a present combination (those of each A level sum to
// one).
double pair_weight(std::pair<int, int> ab) {
  switch (ab.first) {
    case 1: return ab.second == 1 ? 0.5 : (ab.second == 2 ? 0.3 : 0.1);
    case 2: return ab.second == 2 ? 0.4 : 0.6;
    default: return 0.25;
  }
}

// The weights list over the whole A x B table (A slowest), with 0.2 on the
// empty combination (2, 1); or only the present combinations' weights.
std::vector<double> user_weights(bool whole) {
  std::vector<double> w;
  for (int a = 1; a <= n_a; ++a)
    for (int b = 1; b <= n_b; ++b) {
      const bool present = std::find(present_pairs.begin(), present_pairs.end(), std::pair{a, b}) != present_pairs.end();
      if (present) {
        w.push_back(pair_weight({a, b}));
      } else if (whole) {
        w.push_back(a == 2 && b == 1 ? 0.2 : 0.0);
      }
    }
  return w;
}

std::string join(const std::vector<double>& v) {
  std::string s;
  for (const double x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
  return s;
}

TEST(PredictionPresentFit, AveragesOverOnlyThePresentCombinationsMatchTheDenseEquations) {
  const Trial d = simulate();
  Api_fit fit({{"y", d.y}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"B", d.b, n_b}, {"blk", d.blk, n_blocks}});
  // 1: A, averaged over the B levels present at each A level and over T
  //    (standalone columns and their overall column);
  // 2: T x A in the user's order T, A: the present factor A numbers the
  //    columns first (grouped by "sed");
  // 3: T, over the present combinations whose B level is 2, 3 or 4;
  // 4: A with the user's weights of the 15 A x B combinations (one given to
  //    a combination without data, which is zeroed);
  // 5: A with a short weights list, spread over the 10 present combinations;
  // 6: statement 3 with its present list written as a dictionary.
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "T", "A", "B", {"interaction": ["A", "B"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predpresent"})",
              R"(, "predict": [{"classify": "A", "present": ["A", "B"]},)"
              R"( {"classify": ["T", "A"], "present": ["A", "B"], "options": {"sed": true}},)"
              R"( {"classify": "T", "present": ["A", {"term_name": "B", "values": [2, 3, 4]}]},)"
              R"( {"classify": "A", "present": ["A", "B"], "prwts": [)" + join(user_weights(true)) +
                  R"(], "options": {"sed": true}},)"
              R"( {"classify": "A", "present": ["A", "B"], "prwts": [)" + join(user_weights(false)) +
                  R"(], "options": {"sed": true}},)"
              R"( {"classify": "T", "present": {"A": "NoValueSupplied", "B": [2, 3, 4]}}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  EXPECT_NE(m.find("the factor order in predict table 2 has been switched"), std::string::npos) << m;
  EXPECT_NE(m.find("possible error in predict weights list order for predict statement 4: weight"), std::string::npos)
      << m;
  EXPECT_NE(m.find("for empty cell 6"), std::string::npos) << m;
  EXPECT_TRUE(test::has_line(m, "1 weights were zeroed, check the cell counts")) << m;
  EXPECT_EQ(m.find("predict statement 5: weight"), std::string::npos) << m;
  EXPECT_EQ(m.find("short predict weights list"), std::string::npos) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Fit_state& s = core->fit_state;

  const auto build = [&](const std::vector<double>& th) { return reference_model(d, th); };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.0, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  const double sigma2 = s.sigma2;
  EXPECT_NEAR(fit.term_gamma("blk") * sigma2, theta[0], 1e-6 * theta[0]);
  EXPECT_NEAR(sigma2, theta[1], 1e-6 * theta[1]);
  const test::Reml_result ref = test::reml_evaluate(build(theta));

  std::vector<std::vector<double>> want;
  std::vector<double> overall(n_fixed, 0.0);
  for (int a = 1; a <= n_a; ++a) {
    want.push_back(present_mean(a, {}, 0));
    for (i64 q = 0; q < n_fixed; ++q) overall[static_cast<std::size_t>(q)] += want.back()[static_cast<std::size_t>(q)];
  }
  want.push_back(overall);
  for (int a = 1; a <= n_a; ++a)
    for (int t = 1; t <= n_t; ++t) want.push_back(present_mean(a, {}, t));
  std::vector<double> overall3(n_fixed, 0.0);
  for (int t = 1; t <= n_t; ++t) {
    want.push_back(present_mean(0, {2, 3, 4}, t));
    for (i64 q = 0; q < n_fixed; ++q) overall3[static_cast<std::size_t>(q)] += want.back()[static_cast<std::size_t>(q)];
  }
  want.push_back(overall3);
  for (int statement = 4; statement <= 5; ++statement)
    for (int a = 1; a <= n_a; ++a) {
      std::vector<double> u(n_fixed, 0.0);
      for (std::size_t p = 0; p < present_pairs.size(); ++p)
        if (present_pairs[p].first == a) u[p] = pair_weight(present_pairs[p]);
      u[n_fixed - 1] = 0.5;
      want.push_back(u);
    }
  for (int t = 1; t <= n_t; ++t) want.push_back(present_mean(0, {2, 3, 4}, t));
  want.push_back(overall3);

  const i64 count = core->fit_state.pred_count;
  ASSERT_EQ(count, static_cast<i64>(want.size()));
  ASSERT_EQ(core->fit_state.pred_cov_length, 4 + 21 + 3 + 6 + 6 + 3);
  const auto form = [&](const std::vector<double>& u, const std::vector<double>& v) {
    double sum = 0.0;
    for (i64 a = 1; a <= n_fixed; ++a)
      for (i64 c = 1; c <= n_fixed; ++c)
        sum += u[static_cast<std::size_t>(a - 1)] * ref.Cinv(a, c) * v[static_cast<std::size_t>(c - 1)];
    return sum;
  };
  for (i64 j = 1; j <= count; ++j) {
    const std::vector<double>& u = want[static_cast<std::size_t>(j - 1)];
    double xb = 0.0;
    for (i64 a = 1; a <= n_fixed; ++a) xb += u[static_cast<std::size_t>(a - 1)] * ref.solution(a, 1);
    EXPECT_NEAR(s.pred_values(j), xb, 1e-7 * (1.0 + std::abs(xb))) << "column " << j;
    const i64 g = std::abs(s.pred_columns(2, j));
    for (i64 i = g; i <= j; ++i) {
      const double v = form(want[static_cast<std::size_t>(i - 1)], u);
      EXPECT_NEAR(s.pred_var(s.pred_columns(1, j) + i), v, 1e-7 * (1.0 + std::abs(v))) << "columns " << i << ", " << j;
    }
  }
}

}  // namespace
}  // namespace tarvex
