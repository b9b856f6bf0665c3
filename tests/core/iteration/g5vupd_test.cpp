// The parameter update: the damping table, the step rules per parameter
// type and space, the Newton step and the returned inverse against a dense
// solve written here, ties, fixed and aliased parameters, the restarts
// (variance inflation, oscillation control), the step-scale recovery and
// the update's four messages.
#include "iteration/g5vupd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

const double sqrt250s = double(std::sqrt(250.0f));

// One update's inputs with every parameter at its own AI position.
struct Upd {
  i64 np;
  Array1<double> gam, prev, rpscale, lb;
  Array1<i64> type, ps, rpgn;
  Array2<i64> map;
  Array1<double> AI;  // packed AI followed by the scores
  Array1<i64> aiopt = Array1<i64>(1, 80, 0);
  Array2<i64> struc;
  i64 nstruc = 0;
  double s = 1.0, s0 = 1.0, f = 1.0, nonzero = 0.0, dL = 0.0;
  i64 stat = 0, restrained = 0, aliased = 0, held = 0, recovery = 0;
  Array1<double> red_ai, usq;
  Array2<double> red_sc;
  Update_result result;     // what the last run returned
  Update_schedule schedule;  // the EM flag, the loadings' stage and the damping counter
  Error_handler errh;

  explicit Upd(i64 n) : np(n) {
    gam = Array1<double>(1, n, 1.0);
    prev = Array1<double>(1, n, 1.0);
    rpscale = Array1<double>(1, n, 1.0);
    lb = Array1<double>(1, n, 0.0);
    type = Array1<i64>(1, n, gtype_variance);
    ps = Array1<i64>(1, n, gcon_positive);
    rpgn = Array1<i64>(1, n, 0);
    map = Array2<i64>(1, 2, 1, n, 0);
    for (i64 i = 1; i <= n; ++i) map(1, i) = map(2, i) = i;
    AI = Array1<double>(1, n * (n + 1) / 2 + n, 0.0);
    struc = Array2<i64>(1, 16, 1, 1, 0);
    usq = Array1<double>(1, 1, 0.0);
    eht_initialise(errh);
  }
  void set_ai(const std::vector<std::vector<double>>& a, const std::vector<double>& g) {
    for (i64 i = 1; i <= np; ++i) {
      for (i64 j = 1; j <= i; ++j) AI(packed_lower(i, j)) = a[i - 1][j - 1];
      AI(np * (np + 1) / 2 + i) = g[i - 1];
    }
  }
  void run(i64 iteration) {
    const G5vupd_args args{.gammas = &gam, .np = np, .map = &map, .n = np, .AI = &AI, .reduced_ai = &red_ai,
                           .reduced_scores = &red_sc, .nstruc = nstruc, .struc = &struc, .AIOPT = &aiopt,
                           .dLogL = dL, .us_quadratic = &usq, .nonzero_count = &nonzero, .previous = &prev,
                           .Type = &type, .PSpace = &ps, .RP_GN = &rpgn, .RP_scale = &rpscale,
                           .lower_bounds = &lb, .recovery_updates = recovery, .step_scale = &s,
                           .change_statistic = &stat, .held_parameter = held, .restrained_count = &restrained,
                           .iteration = iteration, .damping_factor = &f, .saved_scale = &s0,
                           .aliased_count = &aliased, .schedule = &schedule};
    result = g5vupd(errh, args);
  }
  double inv(i64 i, i64 j) const { return AI(i >= j ? packed_lower(i, j) : packed_lower(j, i)); }
  // A variance-component block from parameter `first` on: M (m x n) and
  // X = M (M'M)^-1 after the np scales, as the set-up stores them.
  void set_vcm(i64 first, const std::vector<std::vector<double>>& M);
  i64 count_messages(const std::string& prefix, i64 etype) const {
    i64 k = 0;
    for (i64 m = 1; m <= errh.count; ++m)
      if (errh.message(m).message.rfind(prefix, 0) == 0 && errh.message(m).etype == etype) ++k;
    return k;
  }
};

// Dense inverse by Gauss-Jordan with full rows, for the reference.
std::vector<std::vector<double>> dense_inverse(std::vector<std::vector<double>> a) {
  const std::size_t n = a.size();
  std::vector<std::vector<double>> r(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) r[i][i] = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double p = a[k][k];
    for (std::size_t j = 0; j < n; ++j) {
      a[k][j] /= p;
      r[k][j] /= p;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      const double m = a[i][k];
      for (std::size_t j = 0; j < n; ++j) {
        a[i][j] -= m * a[k][j];
        r[i][j] -= m * r[k][j];
      }
    }
  }
  return r;
}

void Upd::set_vcm(i64 first, const std::vector<std::vector<double>>& M) {
  const std::size_t m = M.size(), n = M[0].size();
  std::vector<std::vector<double>> mtm(n, std::vector<double>(n, 0.0));
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b)
      for (std::size_t j = 0; j < m; ++j) mtm[a][b] += M[j][a] * M[j][b];
  const auto g = dense_inverse(mtm);
  Array1<double> d(1, np + 1 + 2 * static_cast<i64>(m * n), 0.0);
  for (i64 i = 1; i <= np; ++i) d(i) = rpscale(i);
  d(np + 1) = static_cast<double>(1000 * n + m);
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t k = 0; k < n; ++k) {
      double x = 0.0;
      for (std::size_t b = 0; b < n; ++b) x += M[j][b] * g[b][k];
      d(np + 2 + static_cast<i64>(j * n + k)) = M[j][k];
      d(np + 2 + static_cast<i64>(m * n + j * n + k)) = x;
    }
  rpscale = d;
  for (std::size_t j = 0; j < m; ++j) {
    rpgn(first + static_cast<i64>(j)) = -first;
    rpscale(first + static_cast<i64>(j)) = 0.0;
  }
}

TEST(G5vupd, DampingTable) {
  struct Case {
    const char* name;
    i64 iteration, c;
    double dL, f_prev, s;
    i64 c_out;
    double f_out, s_out;
  };
  const Case cases[] = {
      {"first iteration keeps c", 1, 4, -100.0, 1.0, 0.8, 4, 1.04, 0.8},
      {"off", 5, -1, -100.0, 1.3, 1.0, -1, 1.0, 1.0},
      {"from 9, -3 gives 11", 3, 9, -3.0, 1.0, 1.0, 11, 1.11, 0.5},
      {"from 7, -3 gives 10", 3, 7, -3.0, 1.0, 1.0, 10, 1.10, 0.5},
      {"below -5", 3, 48, -6.0, 1.0, 1.0, 50, 1.50, 0.4},
      {"below -5 small scale", 3, 0, -6.0, 1.0, 0.5, 5, 1.05, 0.3},
      {"-0.2 adds 7", 3, 2, -0.2, 1.0, 1.0, 9, 1.09, 1.0},
      {"not a number adds 7", 3, 2, std::nan(""), 1.0, 1.0, 9, 1.09, 1.0},
      {"3 from 5", 3, 5, 3.0, 1.0, 1.0, 3, 1.03, 1.0},
      {"10 from 5", 3, 5, 10.0, 1.0, 1.0, 4, 1.04, 1.0},
      {"10 from -3", 3, -3, 10.0, 1.0, 1.0, -2, 1.0, 1.0},
      {"stays 1, f_prev 1.01", 3, 1, 3.0, 1.01, 1.0, 1, (1.01 + 1.001) / 2, 1.0},
      {"stays 1, f_prev 1.002", 3, 1, 3.0, 1.002, 1.0, 1, (1.002 + 1.0001) / 2, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    G5vupd_damping d{.c = c.c, .s = c.s, .s0 = 0.25, .f_prev = c.f_prev};
    const double f = g5vupd_damping(d, c.iteration, c.dL);
    EXPECT_EQ(d.c, c.c_out);
    EXPECT_DOUBLE_EQ(f, c.f_out);
    EXPECT_DOUBLE_EQ(d.s, c.s_out);
    EXPECT_DOUBLE_EQ(d.s0, c.iteration == 1 ? c.s : 0.25);
  }
}

// One parameter, AI = 1/sigma^2 and score = step/sigma^2, first iteration.
TEST(G5vupd, StepRulesOfOneParameter) {
  struct Case {
    const char* name;
    i64 type, pspace, rpgn;
    double x, previous, step, sigma, lower;
    double expect;
    i64 pspace_out;
  };
  const double s01 = double(0.1f);
  const Case cases[] = {
      {"variance grows by at most sqrt 250", gtype_variance, 1, 0, 1.0, 1.0, 100.0, 1.0, 0, sqrt250s, 51},
      {"variance shrinks to 1.5/sqrt 250", gtype_variance, 1, 0, 1.0, 1.0, -5.0, 0.5, 0, 1.5 / sqrt250s, 51},
      {"variance free step", gtype_variance, 1, 0, 1.0, 1.0, 0.5, 1.0, 0, 1.5, 1},
      {"variance at most down by 1.5/sqrt250", gtype_variance, 1, 0, 1.0, 1.0, -0.999, 1.0, 0, 1.5 / sqrt250s, 51},
      {"correlation clipped up", gtype_correlation, 3, 0, 0.9, 0.8, 0.5, 1.0, 0, (0.9 + 2.0) / 3.0, 53},
      {"correlation clipped down", gtype_correlation, 3, 0, 0.3, 0.3, -0.5, 1.0, 0, 0.3 - double(0.12f), 3},
      {"correlation flips", gtype_correlation, 3, 0, 0.05, 0.05, -0.12, 1.0, 0, -0.05, 53},
      {"correlation at zero stays tiny", gtype_correlation, 3, 0, 0.0, 0.0, 0.0, 1.0, 0, s01 * s01, 53},
      {"correlation at boundary", gtype_correlation, 3, 0, 0.995, 0.995, 0.1, 1.0, 0, 0.995, 7},
      {"partial correlation above 0.999", gtype_partial_correlation, 3, 0, 0.95, 0.95, 0.1, 1.0, 0,
       s01 * 0.95 + 0.8999099761605263, 53},
      {"partial correlation below 0", gtype_partial_correlation, 3, 0, 0.1, 0.1, -0.5, 1.0, 0, s01 * 0.1, 53},
      {"bounded below", gtype_bounded, 3, 0, 2.0, 2.0, -3.0, 1.0, 1.0, (2.0 + 2.0) / 3.0, 53},
      {"negative variance near -1", gtype_variance, 3, 0, -1.0, -1.0, -1.0, 1.0, 0,
       -1.0 + double(0.7f) * -1.0, 53},
      {"negative covariance limited", gtype_covariance, 3, 0, -0.001, -0.001, -1.0, 1.0, 0, -0.101, 53},
      {"zero takes a third", gtype_variance, 3, 0, 0.0, 0.0, 0.3, 1.0, 0, 0.1, 53},
      {"covariance at most -0.3x", gtype_covariance, 3, 0, 1.0, 1.0, -5.0, 1.0, 0, -double(0.3f), 53},
      {"unconstrained small changes sign", gtype_variance, 3, 0, 0.05, 0.05, -1.0, 1.0, 0, -0.05, 53},
      {"rule Z fixes at the boundary", gtype_variance, 1, 0, 5e-7, 5e-7, -1.0, 1.0, 0, 1.5 * 5e-7 / sqrt250s, 7},
      {"rule Z shrinks", gtype_variance, 1, 0, 0.05, 0.05, -1.0, 1.0, 0, 1.5 * 0.05 / sqrt250s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upd u(1);
    u.type(1) = c.type;
    u.ps(1) = c.pspace;
    u.rpgn(1) = c.rpgn;
    u.gam(1) = c.x;
    u.prev(1) = c.previous;
    u.lb(1) = c.lower;
    const double ai = 1.0 / (c.sigma * c.sigma);
    u.set_ai({{ai}}, {c.step * ai});
    u.run(1);
    ASSERT_FALSE(u.errh.terminate);
    EXPECT_NEAR(u.gam(1), c.expect, 1e-12);
    EXPECT_EQ(u.ps(1), c.pspace_out);
    EXPECT_DOUBLE_EQ(u.prev(1), c.x == 0.0 ? 0.0 : c.x);
  }
}

TEST(G5vupd, CorrelationFlipRestoresSavedScale) {
  Upd u(1);
  u.type(1) = gtype_correlation;
  u.ps(1) = gcon_unbounded;
  u.gam(1) = u.prev(1) = 0.05;
  u.s = 0.8;  // s0 takes it at the first iteration: the flip returns there
  u.set_ai({{1.0}}, {-0.12});
  u.run(1);
  EXPECT_DOUBLE_EQ(u.gam(1), -0.05);
  EXPECT_DOUBLE_EQ(u.s0, 0.8);
}

TEST(G5vupd, NewtonStepAndInverseMatchDenseSolve) {
  const std::vector<std::vector<double>> A = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.2}, {0.5, 0.2, 2.0}};
  const std::vector<double> g = {0.3, -0.2, 0.4};
  const auto Ai = dense_inverse(A);
  Upd u(3);
  u.gam(1) = 2.0, u.gam(2) = 3.0, u.gam(3) = 1.5;
  u.prev = u.gam;
  u.set_ai(A, g);
  u.aiopt(aiopt_reduced_ai) = 1;
  u.run(1);
  ASSERT_FALSE(u.errh.terminate);
  const double start[] = {2.0, 3.0, 1.5};
  for (int i = 0; i < 3; ++i) {
    double d = 0.0;
    for (int j = 0; j < 3; ++j) d += Ai[i][j] * g[j];
    EXPECT_NEAR(u.gam(i + 1), start[i] + d, 1e-13);
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(u.inv(i + 1, j + 1), Ai[i][j], 1e-13);
    EXPECT_EQ(u.ps(i + 1), gcon_positive);
  }
  EXPECT_EQ(u.result.step_status, 1000);
  EXPECT_EQ(u.restrained, 0);
  EXPECT_DOUBLE_EQ(u.nonzero, 3.0);
  // The reduced system is returned as it entered.
  EXPECT_DOUBLE_EQ(u.red_ai(packed_lower(3, 1)), 0.5);
  EXPECT_DOUBLE_EQ(u.red_sc(2, 1), -0.2);
  EXPECT_DOUBLE_EQ(u.red_sc(3, 2), 1.5);
  // Change in % of the s.e.: the largest |step|/sigma among the parameters.
  i64 largest = 0;
  for (int i = 0; i < 3; ++i) {
    double d = 0.0;
    for (int j = 0; j < 3; ++j) d += Ai[i][j] * g[j];
    largest = std::max<i64>(largest, std::llround(std::abs(d) * 100.0 / std::sqrt(Ai[i][i])));
  }
  EXPECT_EQ(u.stat, largest);
}

TEST(G5vupd, FixedParameterTakesNoPartInTheStep) {
  const std::vector<std::vector<double>> A = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.2}, {0.5, 0.2, 2.0}};
  const std::vector<double> g = {0.3, -0.2, 0.4};
  const auto Ai = dense_inverse({{4.0, 0.5}, {0.5, 2.0}});
  Upd u(3);
  u.ps(2) = gcon_fixed;
  u.gam(2) = 7.0;
  u.set_ai(A, g);
  u.run(1);
  EXPECT_DOUBLE_EQ(u.gam(2), 7.0);
  EXPECT_EQ(u.ps(2), gcon_fixed);
  EXPECT_NEAR(u.gam(1), 1.0 + Ai[0][0] * 0.3 + Ai[0][1] * 0.4, 1e-13);
  EXPECT_NEAR(u.gam(3), 1.0 + Ai[1][0] * 0.3 + Ai[1][1] * 0.4, 1e-13);
  EXPECT_NEAR(u.inv(3, 1), Ai[1][0], 1e-13);
  EXPECT_DOUBLE_EQ(u.inv(2, 1), 0.0);
  EXPECT_DOUBLE_EQ(u.inv(2, 2), 0.0);
}

TEST(G5vupd, TiedParameterFollowsItsScale) {
  // theta2 = 2 theta1: score g1 + 2 g2, information a11 + 4 a12 + 4 a22.
  Upd u(2);
  u.rpgn(1) = 1;
  u.rpgn(2) = 1;
  u.rpscale(2) = 2.0;
  u.gam(1) = 1.0;
  u.gam(2) = 2.0;
  u.type(2) = gtype_gamma;
  u.set_ai({{3.0, 0.0}, {0.5, 2.0}}, {0.2, 0.1});
  u.run(1);
  const double info = 3.0 + 4.0 * 0.5 + 4.0 * 2.0;
  const double step = (0.2 + 2.0 * 0.1) / info;
  EXPECT_NEAR(u.gam(1), 1.0 + step, 1e-13);
  EXPECT_DOUBLE_EQ(u.gam(2), 2.0 * u.gam(1));
  EXPECT_EQ(u.ps(2), gcon_constrained);
  // The inverse of the tied row: 2 x that of the first, diagonal 4 x.
  EXPECT_NEAR(u.inv(1, 1), 1.0 / info, 1e-13);
  EXPECT_NEAR(u.inv(2, 1), 2.0 / info, 1e-13);
  EXPECT_NEAR(u.inv(2, 2), 4.0 / info, 1e-13);
  EXPECT_EQ(u.count_messages("Parameter constraints link parameters of different types!", etype_warning), 1);
  // Not repeated after the first iteration.
  Upd v(2);
  v.rpgn(2) = 1;
  v.rpscale(2) = 2.0;
  v.type(2) = gtype_gamma;
  v.set_ai({{3.0, 0.0}, {0.5, 2.0}}, {0.2, 0.1});
  v.run(2);
  EXPECT_EQ(v.count_messages("Parameter constraints", etype_warning), 0);
}

// The returned inverse over every position, ties included, is L (L' A L)^-1
// L' with L = d(theta)/d(free parameters): a tied row carries r times its
// set's covariances with the positions after it as well as before it, two
// members of one set have r1 r2 times the set's variance between them, and
// the set's first parameter may come after its member.
TEST(G5vupd, TiedRowsOfTheInverseCoverEveryPosition) {
  struct Case {
    const char* name;
    std::vector<i64> rpgn;
    std::vector<double> rpscale;
    std::vector<std::vector<double>> L;  // one row per parameter, two free parameters
  };
  const Case cases[] = {
      {"a member before a free parameter", {1, 1, 0}, {1.0, 2.0, 1.0}, {{1, 0}, {2, 0}, {0, 1}}},
      {"two members of one set", {1, 1, 1, 0}, {1.0, 2.0, 0.5, 1.0}, {{1, 0}, {2, 0}, {0.5, 0}, {0, 1}}},
      {"the set's first after its member", {2, 2, 0}, {2.0, 1.0, 1.0}, {{2, 0}, {1, 0}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const i64 n = static_cast<i64>(c.rpgn.size());
    // A positive definite AI matrix: 3 + k on the diagonal, 0.1 k + 0.2 j below it.
    std::vector<std::vector<double>> a(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
    for (i64 i = 0; i < n; ++i)
      for (i64 j = 0; j < n; ++j)
        a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
            i == j ? 3.0 + double(i) : 0.1 * double(std::max(i, j)) + 0.2 * double(std::min(i, j));
    Upd u(n);
    for (i64 p = 1; p <= n; ++p) {
      u.rpgn(p) = c.rpgn[static_cast<std::size_t>(p - 1)];
      u.rpscale(p) = c.rpscale[static_cast<std::size_t>(p - 1)];
      u.gam(p) = u.prev(p) = c.rpscale[static_cast<std::size_t>(p - 1)];
    }
    u.set_ai(a, std::vector<double>(static_cast<std::size_t>(n), 0.01));
    u.run(1);
    // The information of the two free parameters, L' A L, and its inverse.
    double f[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    for (int x = 0; x < 2; ++x)
      for (int y = 0; y < 2; ++y)
        for (std::size_t i = 0; i < c.L.size(); ++i)
          for (std::size_t j = 0; j < c.L.size(); ++j) f[x][y] += c.L[i][x] * a[i][j] * c.L[j][y];
    const double det = f[0][0] * f[1][1] - f[0][1] * f[1][0];
    const double finv[2][2] = {{f[1][1] / det, -f[0][1] / det}, {-f[1][0] / det, f[0][0] / det}};
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const std::vector<double>& li = c.L[static_cast<std::size_t>(i - 1)];
        const std::vector<double>& lj = c.L[static_cast<std::size_t>(j - 1)];
        double expected = 0.0;
        for (int x = 0; x < 2; ++x)
          for (int y = 0; y < 2; ++y)
            expected += li[static_cast<std::size_t>(x)] * finv[x][y] * lj[static_cast<std::size_t>(y)];
        EXPECT_NEAR(u.inv(i, j), expected, 1e-13) << i << ", " << j;
      }
  }
}

TEST(G5vupd, AliasedAndSingularParameters) {
  Upd u(2);
  u.set_ai({{1.0, 0.0}, {1.0, 1.0}}, {0.1, 0.1});
  u.run(1);
  EXPECT_EQ(u.ps(1), gcon_positive);
  EXPECT_EQ(u.ps(2), gcon_singular);
  EXPECT_EQ(u.aliased, 1);
  EXPECT_EQ(u.result.ai_singular, 1);
  EXPECT_DOUBLE_EQ(u.gam(2), 1.0);
  EXPECT_NEAR(u.gam(1), 1.1, 1e-14);

  Upd z(2);
  z.set_ai({{1.0, 0.0}, {0.0, 1e-19}}, {0.1, 0.1});
  z.run(1);
  EXPECT_EQ(z.ps(2), gcon_singular);
  EXPECT_EQ(z.aliased, 0);

  // A tiny positive variance is moved to the boundary from the second iteration.
  Upd b(1);
  b.gam(1) = 1e-10;
  b.set_ai({{1.0}}, {0.5});
  b.run(2);
  EXPECT_EQ(b.ps(1), gcon_boundary);
  EXPECT_DOUBLE_EQ(b.gam(1), 1e-10);
  Upd b1(1);
  b1.gam(1) = 1e-10;
  b1.set_ai({{1.0}}, {0.5});
  b1.run(1);
  EXPECT_NE(b1.ps(1), gcon_boundary);
}

TEST(G5vupd, NegativeDefiniteMessageOncePerHandler) {
  struct Case {
    i64 iteration;
    const char* text;
  };
  const Case cases[] = {
      {3, "AI matrix negative definite, diagonal has been increased at iteration 3"},
      {2000, "AI matrix negative definite, diagonal has been increased whilst calculating the Kenward statistics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Upd u(2);
    u.schedule.damping = 5;
    u.dL = 1.0;  // c: (5 + 1)/2 = 3, f = 1.03
    u.set_ai({{1.0, 0.0}, {2.0, 1.0}}, {0.0, 0.0});
    u.run(c.iteration);
    EXPECT_DOUBLE_EQ(u.f, 1.03);
    EXPECT_EQ(u.count_messages(c.text, etype_error), 1);
    EXPECT_FALSE(u.errh.terminate);
    u.set_ai({{1.0, 0.0}, {2.0, 1.0}}, {0.0, 0.0});
    u.run(c.iteration);
    EXPECT_EQ(u.count_messages("AI matrix negative definite", etype_error), 1);
  }
}

TEST(G5vupd, CorrelationWithLittleInformationIsFixed) {
  Upd u(1);
  u.type(1) = gtype_correlation;
  u.ps(1) = gcon_unbounded;
  u.gam(1) = u.prev(1) = 0.4;
  u.set_ai({{0.001}}, {1.0});
  u.run(1);
  EXPECT_EQ(u.ps(1), gcon_boundary);
  EXPECT_DOUBLE_EQ(u.gam(1), 0.4);
  EXPECT_EQ(u.count_messages("Correlation parameter fixed; little information", etype_warning), 1);
}

TEST(G5vupd, XfaLoadingsJoinAtTheirIteration) {
  Upd u(2);
  u.ps(2) = pspace_xfa_waiting;
  u.schedule.xfa_stage = 4;
  u.set_ai({{1.0, 0.0}, {0.0, 1.0}}, {0.1, 0.1});
  u.run(4);
  EXPECT_EQ(u.ps(2), gcon_positive);
  EXPECT_DOUBLE_EQ(u.gam(2), 1.0);  // not updated in this iteration
  EXPECT_EQ(u.count_messages("XFA model; all loadings now updated each iteration.", etype_note), 1);
  Upd v(2);
  v.ps(2) = pspace_xfa_waiting;
  v.schedule.xfa_stage = 9;
  v.set_ai({{1.0, 0.0}, {0.0, 1.0}}, {0.1, 0.1});
  v.run(4);
  EXPECT_EQ(v.ps(2), pspace_xfa_waiting);
  EXPECT_EQ(v.count_messages("XFA", etype_note), 0);
}

TEST(G5vupd, XfaScoresRaiseTheDamping) {
  // Order 3 with 4 parameters: one factor; parameters 3 and 4 are checked.
  // Their scores (2 + 2) exceed their values (1 + 1): the counter moves from
  // 3 to int(0.03 x 100.1 + 10) = 13 with one restart, and once more (23)
  // in the restarted pass, which makes no further restart.
  Upd u(4);
  u.nstruc = 1;
  u.struc(1, 1) = 3;
  u.struc(15, 1) = 1;
  u.struc(2, 1) = 4;
  u.struc(3, 1) = vclass_xfa;
  u.struc(4, 1) = 1;
  u.schedule.damping = 5;
  u.dL = 1.0;  // c: (5 + 1)/2 = 3, f = 1.03
  u.set_ai({{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0.0, 0.0, 0.0, 1.0}},
           {2.0, 2.0, 2.0, 2.0});
  u.run(3);
  ASSERT_FALSE(u.errh.terminate);
  EXPECT_EQ(u.schedule.damping, 23);
  EXPECT_DOUBLE_EQ(u.f, double(123.0f * 0.01f));
  EXPECT_EQ(u.restrained, 1);
  for (i64 p = 1; p <= 4; ++p) EXPECT_DOUBLE_EQ(u.gam(p), 3.0);
}

TEST(G5vupd, HeldParameterKeepsItsValue) {
  Upd u(2);
  u.held = 1;
  u.set_ai({{2.0, 0.0}, {0.5, 1.0}}, {0.2, 0.1});
  u.run(1);
  EXPECT_DOUBLE_EQ(u.gam(1), 1.0);
  // Its step still enters the later position's: the full Newton step of 2.
  const auto Ai = dense_inverse({{2.0, 0.5}, {0.5, 1.0}});
  EXPECT_NEAR(u.gam(2), 1.0 + Ai[1][0] * 0.2 + Ai[1][1] * 0.1, 1e-13);
}

TEST(G5vupd, VarianceInflationRestart) {
  // rho = d C = 1/(1 - 0.9995^2) > 1000, and parameter 1's step is capped.
  Upd u(2);
  const double r = 0.9995;
  u.set_ai({{1.0, 0.0}, {r, 1.0}}, {40.0, 0.0});
  u.run(1);
  ASSERT_FALSE(u.errh.terminate);
  EXPECT_GE(u.stat, 100);
  // After the restart the modified step is only marked.
  EXPECT_EQ(u.ps(1), 51);
  // The restart scaled the scores by 0.6 (single): the status shows it.
  EXPECT_EQ(u.result.step_status, static_cast<i64>(1000.0 * double(0.6f)));
  EXPECT_GE(u.restrained, 1);
}

TEST(G5vupd, OscillationControlHalvesAndRestarts) {
  Upd u(2);
  for (i64 p = 1; p <= 2; ++p) {
    u.gam(p) = 1.0;
    u.prev(p) = 2.0;  // went down last time
  }
  u.dL = 3.0;
  u.set_ai({{1.0, 0.0}, {0.0, 1.0}}, {1.5, 1.5});  // now up by 1.5 > the fall of 1
  u.run(2);
  EXPECT_DOUBLE_EQ(u.gam(1), 1.75);
  EXPECT_DOUBLE_EQ(u.gam(2), 1.75);
  EXPECT_EQ(u.result.step_status, 500);
  EXPECT_NEAR(u.s, std::sqrt(0.5), 1e-15);
  // At an odd iteration the control does not run.
  Upd v(2);
  for (i64 p = 1; p <= 2; ++p) v.prev(p) = 2.0;
  v.dL = 3.0;
  v.set_ai({{1.0, 0.0}, {0.0, 1.0}}, {1.5, 1.5});
  v.run(3);
  EXPECT_DOUBLE_EQ(v.gam(1), 2.5);
  EXPECT_DOUBLE_EQ(v.s, 1.0);
}

TEST(G5vupd, StepScaleRecovery) {
  struct Case {
    const char* name;
    double s;
    i64 recovery;
    double s_out;
  };
  const Case cases[] = {
      {"s = 2 recovers to 1/sqrt(0.5)", 2.0, 0, 1.0 / std::sqrt(0.5)},
      {"0.8 back to 1", 0.8, 0, 1.0},
      {"0.6 to 1", 0.6, 0, 1.0},
      {"0.5 to sqrt", 0.5, 0, std::sqrt(0.5)},
      {"linear recovery", 0.5, 5, 0.5 + double(0.1f / 5.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upd u(1);
    u.s = c.s;
    u.recovery = c.recovery;
    u.set_ai({{1.0}}, {0.2});
    u.run(1);
    EXPECT_NEAR(u.s, c.s_out, 1e-15);
    const double r = std::min(c.s, 1.0 / c.s);
    EXPECT_NEAR(u.gam(1), 1.0 + 0.2 * r, 1e-15);
    EXPECT_EQ(u.result.step_status, r < 1.0 ? static_cast<i64>(1000.0 * r) : 1000);
  }
}

TEST(G5vupd, ShrinkingVarianceBecomesLiableNextIteration) {
  Upd u(1);
  u.gam(1) = u.prev(1) = 0.05;
  u.set_ai({{1.0}}, {-1.0});
  u.run(1);
  EXPECT_EQ(u.ps(1), gcon_liable);
  EXPECT_GE(u.stat, 100);
  // A Z parameter that enters the update leaves it as P.
  u.set_ai({{1.0}}, {0.001});
  u.run(2);
  EXPECT_EQ(u.ps(1), gcon_positive);
}

TEST(G5vupd, RestrainedResolveHoldsTheModifiedParameter) {
  // Parameter 1's step is capped; parameter 2 is re-solved with 1 held at
  // its new value: (g2 - B21 (v1 - x1)) / B22.
  Upd u(2);
  u.gam(2) = u.prev(2) = 5.0;
  u.set_ai({{1.0, 0.0}, {0.5, 2.0}}, {100.0, 60.0});
  u.run(1);
  ASSERT_FALSE(u.errh.terminate);
  EXPECT_DOUBLE_EQ(u.gam(1), sqrt250s);
  EXPECT_EQ(u.ps(1), 51);
  EXPECT_EQ(u.ps(2), gcon_positive);
  EXPECT_NEAR(u.gam(2), 5.0 + (60.0 - 0.5 * (sqrt250s - 1.0)) / 2.0, 1e-12);
  EXPECT_EQ(u.restrained, 1);
  EXPECT_NEAR(u.AI(3 + 2), 60.0 - 0.5 * (sqrt250s - 1.0), 1e-12);  // the restrained score
}

TEST(G5vupd, UnstructuredBlockServices) {
  // The EM update takes over the modified parameter; the block check asks
  // one restart with a halved scale.
  Upd u(2);
  u.gam(2) = u.prev(2) = 5.0;
  u.nstruc = 1;
  u.struc(1, 1) = 2;  // order 2, one structure of class US over both parameters
  u.struc(15, 1) = 1;
  u.struc(2, 1) = 2;
  u.struc(3, 1) = vclass_us;
  u.struc(4, 1) = 1;
  i64 em_calls = 0, checks = 0;
  G5vupd_us_services services;
  services.em_update = [&](Error_handler&, G5vupd_us_view& v, const Array1<i64>& positions, i64 count) -> i64 {
    ++em_calls;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(positions(1), 1);
    v.start_values(1) = 0.5;
    return 1;
  };
  services.block_check = [&](Error_handler&, G5vupd_us_view& v, i64 structure) -> i64 {
    EXPECT_EQ(structure, 1);
    if (++checks > 1) return 1;
    v.step_scale *= 0.5;
    return 2;
  };
  u.set_ai({{1.0, 0.0}, {0.5, 2.0}}, {100.0, 60.0});
  const G5vupd_args args{.gammas = &u.gam, .np = 2, .map = &u.map, .n = 2, .AI = &u.AI,
                         .reduced_ai = &u.red_ai, .reduced_scores = &u.red_sc, .nstruc = 1, .struc = &u.struc,
                         .AIOPT = &u.aiopt, .dLogL = 0.0, .us_quadratic = &u.usq, .nonzero_count = &u.nonzero,
                         .previous = &u.prev, .Type = &u.type, .PSpace = &u.ps, .RP_GN = &u.rpgn,
                         .RP_scale = &u.rpscale, .lower_bounds = &u.lb, .step_scale = &u.s,
                         .change_statistic = &u.stat, .restrained_count = &u.restrained, .iteration = 1,
                         .damping_factor = &u.f, .saved_scale = &u.s0, .aliased_count = &u.aliased,
                         .schedule = &u.schedule, .us_services = &services};
  u.result = g5vupd(u.errh, args);
  ASSERT_FALSE(u.errh.terminate);
  EXPECT_EQ(em_calls, 1);
  EXPECT_EQ(checks, 2);
  EXPECT_DOUBLE_EQ(u.gam(1), 0.5);
  EXPECT_EQ(u.restrained, 1);  // set to the modified count after an EM update
  // The first-iteration quadratic form of the block's scores: g'Bg / 2.
  const double g1 = 100.0, g2 = 60.0;
  EXPECT_NEAR(u.usq(1), 0.5 * (g1 * g1 * 1.0 + 2.0 * g1 * g2 * 0.5 + g2 * g2 * 2.0), 1e-9);
  // The halved scale shows in the status of the last pass.
  EXPECT_EQ(u.result.step_status, 500);
}

TEST(G5vupd, InconsistentArgumentsAreAnInternalError) {
  Upd u(2);
  u.map(2, 2) = 5;
  u.set_ai({{1.0, 0.0}, {0.0, 1.0}}, {0.1, 0.1});
  u.run(1);
  EXPECT_TRUE(u.errh.terminate);
}

// With as many VCM parameters as modelled ones the model is a change of
// coordinates: the update is the plain Newton step and the returned inverse
// the plain inverse of the AI matrix.
TEST(G5vupd, SquareVcmBlockIsAChangeOfCoordinates) {
  const std::vector<std::vector<double>> A = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.8}, {0.5, 0.8, 2.0}};
  const std::vector<double> g = {0.2, 0.1, -0.1};
  Upd u(3);
  u.set_vcm(2, {{1.0, 1.0}, {0.0, 1.0}});
  u.set_ai(A, g);
  u.run(1);
  ASSERT_FALSE(u.errh.terminate);
  const auto inv = dense_inverse(A);
  for (i64 i = 1; i <= 3; ++i) {
    double d = 0.0;
    for (i64 j = 1; j <= 3; ++j) d += inv[i - 1][j - 1] * g[j - 1];
    EXPECT_NEAR(u.gam(i), 1.0 + d, 1e-12) << i;
    EXPECT_EQ(u.ps(i), gcon_positive) << i;
    EXPECT_EQ(u.prev(i), 1.0) << i;
    for (i64 j = 1; j <= 3; ++j) EXPECT_NEAR(u.inv(i, j), inv[i - 1][j - 1], 1e-12) << i << "," << j;
  }
  EXPECT_EQ(u.restrained, 0);
}

// Fewer VCM parameters than modelled ones: the step is the Newton step of
// the reparameterised system T'AT, T = diag(1, M), and the inverse returned
// for the modelled parameters is T (T'AT)^-1 T'.
TEST(G5vupd, VcmBlockTakesTheStepOfTheReparameterisedSystem) {
  const std::vector<std::vector<double>> A = {
      {5.0, 1.0, 0.5, 0.2}, {1.0, 4.0, 0.7, 0.9}, {0.5, 0.7, 3.0, 0.4}, {0.2, 0.9, 0.4, 2.5}};
  const std::vector<double> g = {0.3, 0.1, -0.05, 0.08};
  const std::vector<std::vector<double>> M = {{1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}};
  Upd u(4);
  u.gam(2) = 1.0;
  u.gam(3) = 0.5;
  u.gam(4) = 1.5;
  for (i64 i = 1; i <= 4; ++i) u.prev(i) = u.gam(i);
  u.type(4) = gtype_gamma;
  u.set_vcm(2, M);
  u.set_ai(A, g);
  u.run(1);
  ASSERT_FALSE(u.errh.terminate);
  // T (4 x 3) and the reduced system.
  std::vector<std::vector<double>> T(4, std::vector<double>(3, 0.0));
  T[0][0] = 1.0;
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t k = 0; k < 2; ++k) T[j + 1][k + 1] = M[j][k];
  std::vector<std::vector<double>> R(3, std::vector<double>(3, 0.0));
  std::vector<double> gr(3, 0.0);
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t i = 0; i < 4; ++i) gr[a] += T[i][a] * g[i];
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) R[a][b] += T[i][a] * A[i][j] * T[j][b];
  }
  const auto Ri = dense_inverse(R);
  const std::vector<double> theta0 = {1.0, 1.0, 0.5};
  std::vector<double> theta(3, 0.0);
  for (std::size_t a = 0; a < 3; ++a) {
    theta[a] = theta0[a];
    for (std::size_t b = 0; b < 3; ++b) theta[a] += Ri[a][b] * gr[b];
  }
  for (i64 i = 1; i <= 4; ++i) {
    double v = 0.0;
    for (std::size_t a = 0; a < 3; ++a) v += T[static_cast<std::size_t>(i - 1)][a] * theta[a];
    EXPECT_NEAR(u.gam(i), v, 1e-12) << i;
    for (i64 j = 1; j <= 4; ++j) {
      double c = 0.0;
      for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b)
          c += T[static_cast<std::size_t>(i - 1)][a] * Ri[a][b] * T[static_cast<std::size_t>(j - 1)][b];
      EXPECT_NEAR(u.inv(i, j), c, 1e-12) << i << "," << j;
    }
  }
  // The extra modelled parameter is held as constrained; previous values
  // are the values at entry; the types are the caller's.
  EXPECT_EQ(u.ps(4), gcon_constrained);
  EXPECT_EQ(u.ps(2), gcon_positive);
  EXPECT_EQ(u.prev(3), 0.5);
  EXPECT_EQ(u.prev(4), 1.5);
  EXPECT_EQ(u.type(2), gtype_variance);
  // Both columns mix a variance and a gamma: warned at the first iteration.
  EXPECT_EQ(u.count_messages("VCM constraints link parameters of different types!", etype_warning), 2);
}

TEST(G5vupd, VcmRestraintsPullModelledParametersBack) {
  struct Case {
    const char* name;
    std::vector<i64> types;
    std::vector<double> x, step, expected;
    i64 restrained;
    bool fixed;
  };
  const Case cases[] = {
      {"variance going negative", {gtype_variance}, {2.0}, {-3.0}, {1.0}, 1, false},
      {"covariance growing tenfold", {gtype_covariance}, {0.5}, {2.75}, {2.5}, 1, false},
      {"correlation above one", {gtype_correlation}, {0.9}, {0.4}, {(0.9 + 2.0) / 3.0}, 1, false},
      {"correlation changing sign", {gtype_correlation}, {0.4}, {-0.5}, {-0.2}, 1, false},
      {"a jumping block moves half-way back", {gtype_correlation, gtype_variance}, {0.05, 1.0}, {0.55, 0.5},
       {0.3, 1.25}, 1, false},
      {"nothing restrained", {gtype_correlation, gtype_variance}, {0.5, 1.0}, {0.1, 0.5}, {0.6, 1.5}, 0, false},
      {"a block that no longer moves is fixed", {gtype_correlation}, {0.995}, {0.005}, {(0.995 + 2.0) / 3.0}, 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const i64 m = static_cast<i64>(c.x.size());
    Upd u(m);
    std::vector<std::vector<double>> A(static_cast<std::size_t>(m), std::vector<double>(static_cast<std::size_t>(m), 0.0));
    std::vector<std::vector<double>> M = A;
    for (i64 i = 1; i <= m; ++i) {
      const auto k = static_cast<std::size_t>(i - 1);
      u.gam(i) = u.prev(i) = c.x[k];
      u.type(i) = c.types[k];
      A[k][k] = 1.0;
      M[k][k] = 1.0;
    }
    u.set_vcm(1, M);
    u.set_ai(A, c.step);
    u.run(1);
    ASSERT_FALSE(u.errh.terminate);
    for (i64 i = 1; i <= m; ++i) {
      EXPECT_NEAR(u.gam(i), c.expected[static_cast<std::size_t>(i - 1)], 1e-12) << i;
      EXPECT_EQ(u.ps(i), c.fixed ? gcon_boundary : gcon_positive) << i;
    }
    EXPECT_EQ(u.restrained, c.restrained);
    EXPECT_EQ(u.count_messages("Some VCM constrained parameters restrained to parameter space", etype_warning),
              c.restrained);
    EXPECT_EQ(u.count_messages("Modelled parameters, sigma_m, derived from the VCM parameters", etype_warning),
              c.fixed ? 1 : 0);
    if (c.fixed) {
      EXPECT_EQ(u.errh.message(u.errh.count).message,
                "please report this job, with its data, to the library's maintainers");
      EXPECT_EQ(u.errh.message(u.errh.count).etype, etype_continuation);
    }
  }
}

TEST(G5vupd, InconsistentVcmDescriptionIsAnInternalError) {
  Upd u(3);
  u.set_vcm(2, {{1.0}, {2.0}});
  u.rpscale(4) = 1003.0;  // three rows for two modelled parameters
  u.set_ai({{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}, {0.1, 0.1, 0.1});
  u.run(1);
  EXPECT_TRUE(u.errh.terminate);
  EXPECT_EQ(u.errh.message(u.errh.count).etype, etype_internal);
}

}  // namespace
}  // namespace tarvex
