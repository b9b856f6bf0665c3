// The embedded Tukey table: q(1 - alpha; r, df)/sqrt 2, the studentized-range
// quantile on the t scale, for alpha = 0.05, 0.01, 0.001. Three references:
// the full set of values recorded from R 4.2.2 (tests/data/
// tukey-critical-values.csv: uniroot(function(q) ptukey(q, r, df) - (1 -
// alpha), tol = 1e-13) / sqrt(2), eight decimals); the studentized-range
// distribution integrated numerically here, independently of R; and closed
// forms (for two means the value is Student's t quantile of 1 - alpha/2).
#include "numerics/tukey_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/distributions.hpp"

namespace tarvex {
namespace {

std::int32_t position(const std::int32_t* list, std::int32_t count, std::int32_t value) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (list[i] == value) return i + 1;
  }
  return 0;
}

constexpr double alphas[3] = {0.05, 0.01, 0.001};

TEST(TukeyTable, EveryEntryMatchesTheReferenceToFiveDecimals) {
  std::ifstream in(TARVEX_TEST_DATA_DIR "/tukey-critical-values.csv");
  ASSERT_TRUE(in.is_open());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "level,means,df,value");
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f[4];
    for (auto& s : f) std::getline(fields, s, ',');
    const std::int32_t level = std::stoi(f[0]), means = std::stoi(f[1]), df = std::stoi(f[2]);
    const double value = std::stod(f[3]);
    const std::int32_t mi = position(tukey_means_breakpoints, tukey_means_count, means);
    const std::int32_t dj = position(tukey_df_breakpoints, tukey_df_count, df);
    ASSERT_GT(mi, 0) << line;
    ASSERT_GT(dj, 0) << line;
    SCOPED_TRACE(line);
    // Five decimals, then single precision.
    EXPECT_NEAR(tukey_table_entry(level, mi, dj), value, 5e-6 + 4e-7 * value);
    // At a breakpoint the critical value is the entry.
    EXPECT_EQ(tukey(level, means, df), static_cast<double>(tukey_table_entry(level, mi, dj)));
    ++rows;
  }
  EXPECT_EQ(rows, 3 * tukey_means_count * tukey_df_count);
}

// Composite Gauss-Legendre rule on [a, b]: `panels` panels of 10 points.
class Gauss_legendre {
 public:
  Gauss_legendre() {
    // The roots of P_10 by Newton's method from Chebyshev starting points.
    constexpr int n = 10;
    for (int i = 1; i <= n; ++i) {
      double x = std::cos(std::numbers::pi * (i - 0.25) / (n + 0.5)), dp = 0.0;
      for (int it = 0; it < 100; ++it) {
        double p0 = 1.0, p1 = x;
        for (int k = 2; k <= n; ++k) {
          const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (x * p1 - p0) / (x * x - 1.0);
        const double step = p1 / dp;
        x -= step;
        if (std::fabs(step) < 1e-16) break;
      }
      nodes_.push_back(x);
      weights_.push_back(2.0 / ((1.0 - x * x) * dp * dp));
    }
  }
  struct Node {
    double x, w;
  };
  std::vector<Node> rule(double a, double b, int panels) const {
    std::vector<Node> out;
    const double h = (b - a) / panels;
    for (int p = 0; p < panels; ++p) {
      const double mid = a + (p + 0.5) * h;
      for (std::size_t k = 0; k < nodes_.size(); ++k) out.push_back({mid + 0.5 * h * nodes_[k], 0.5 * h * weights_[k]});
    }
    return out;
  }
  template <class F>
  double integrate(F&& f, double a, double b, int panels) const {
    double sum = 0.0;
    for (const Node& n : rule(a, b, panels)) sum += n.w * f(n.x);
    return sum;
  }

 private:
  std::vector<double> nodes_, weights_;
};

double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// P(range of r standard normals <= w) = r Int phi(z) (Phi(z) - Phi(z - w))^(r-1) dz,
// on fixed nodes whose phi and Phi are formed once.
class Range_distribution {
 public:
  explicit Range_distribution(const Gauss_legendre& gl) {
    for (const Gauss_legendre::Node& n : gl.rule(-8.5, 8.5, 34)) {
      z_.push_back(n.x);
      w_.push_back(n.w);
      phi_.push_back(std::exp(-0.5 * n.x * n.x) / std::sqrt(2.0 * std::numbers::pi));
      cdf_.push_back(normal_cdf(n.x));
    }
  }
  double cdf(int r, double w) const {
    if (w <= 0.0) return 0.0;
    if (w > 17.0) return 1.0;
    double sum = 0.0;
    for (std::size_t k = 0; k < z_.size(); ++k) {
      const double d = cdf_[k] - normal_cdf(z_[k] - w);
      if (d > 0.0) sum += w_[k] * phi_[k] * std::exp((r - 1) * std::log(d));
    }
    return r * sum;
  }

 private:
  std::vector<double> z_, w_, phi_, cdf_;
};

// P(Q <= q) for the studentized range of r means with df degrees of freedom:
// the range distribution averaged over s = sqrt(chi2_df / df), integrated in
// log s over the span where the density of log s is not negligible.
double studentized_range_cdf(const Gauss_legendre& gl, const Range_distribution& range, int r, double df,
                             double q) {
  const double half = 0.5 * df;
  const double log_norm = half * std::log(df) - std::lgamma(half) - (half - 1.0) * std::log(2.0);
  // Density of u = log s: s g(s) with g the density of s.
  const auto log_density = [&](double u) { return log_norm + df * u - 0.5 * df * std::exp(2.0 * u); };
  // The mode of log s is at s = 1; the span reaches 40 below the mode's log
  // density on either side.
  const double top = log_density(0.0);
  double lo = 0.0, hi = 0.0;
  while (log_density(lo) > top - 40.0) lo -= 0.05;
  while (log_density(hi) > top - 40.0) hi += 0.01;
  const auto f = [&](double u) { return std::exp(log_density(u)) * range.cdf(r, q * std::exp(u)); };
  return gl.integrate(f, lo, hi, 40);
}

// Every entry is the quantile of its level: one Newton step from the entry
// (times sqrt 2) to the studentized-range quantile moves it by less than
// the table's rounding.
TEST(TukeyTable, EveryEntryIsTheStudentizedRangeQuantileOfItsLevel) {
  const Gauss_legendre gl;
  const Range_distribution range(gl);
  const auto cdf = [&](int r, double df, double q) { return studentized_range_cdf(gl, range, r, df, q); };
  for (std::int32_t level = 1; level <= 3; ++level) {
    for (std::int32_t mi = 1; mi <= tukey_means_count; ++mi) {
      for (std::int32_t dj = 1; dj <= tukey_df_count; ++dj) {
        const int r = tukey_means_breakpoints[mi - 1];
        const double df = tukey_df_breakpoints[dj - 1];
        SCOPED_TRACE(testing::Message() << "level " << level << ", " << r << " means, " << df << " df");
        const double t = tukey_table_entry(level, mi, dj);
        const double q = std::numbers::sqrt2 * t, h = 1e-5 * q;
        const double p = cdf(r, df, q);
        const double slope = (cdf(r, df, q + h) - p) / h;
        ASSERT_GT(slope, 0.0);
        const double shift = (1.0 - alphas[level - 1] - p) / slope / std::numbers::sqrt2;
        EXPECT_LT(std::fabs(shift), 1e-5 + 1e-6 * t) << "entry " << t << ", quantile " << t + shift;
      }
    }
  }
}

// Closed forms: for two means q/sqrt 2 is t(1 - alpha/2; df), with 2 df
// t = (2p - 1)/sqrt(2p(1 - p)). And the properties every Tukey value has:
// never above the Bonferroni value for the same means (equal for two), and
// falling with the df and rising with the number of means.
TEST(TukeyTable, ClosedFormsAndOrderings) {
  for (std::int32_t level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const double p = 1.0 - alphas[level - 1] / 2.0;
    EXPECT_NEAR(tukey_table_entry(level, 1, 1), (2.0 * p - 1.0) / std::sqrt(2.0 * p * (1.0 - p)), 1e-5);
    for (std::int32_t mi = 1; mi <= tukey_means_count; ++mi) {
      for (std::int32_t dj = 1; dj <= tukey_df_count; ++dj) {
        const std::int32_t r = tukey_means_breakpoints[mi - 1], df = tukey_df_breakpoints[dj - 1];
        SCOPED_TRACE(testing::Message() << r << " means, " << df << " df");
        const double t = tukey_table_entry(level, mi, dj);
        // The Bonferroni search stops within 0.01 of the squared value.
        if (mi == 1) {
          EXPECT_NEAR(t, bfcv(level, r, df), 0.005);
        } else {
          EXPECT_LT(t, bfcv(level, r, df));
        }
        if (dj > 1) {
          EXPECT_LT(t, tukey_table_entry(level, mi, dj - 1));
        }
        if (mi > 1) {
          EXPECT_GT(t, tukey_table_entry(level, mi - 1, dj));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvex
