// Tukey critical values, q(1 - alpha; r, df)/sqrt 2 of the studentized
// range at the df given, for alpha = 0.05, 0.01, 0.001. References: the
// values at 714 grid points recorded from R 4.2.2 (tests/data/
// tukey-critical-values.csv: uniroot(function(q) ptukey(q, r, df) - (1 -
// alpha), tol = 1e-13) / sqrt(2), eight decimals) and the same at
// fractional and large df; the studentized-range distribution integrated
// numerically here on other nodes, independently of R and of the library;
// and closed forms (for two means the value is Student's t quantile of
// 1 - alpha/2; with infinite df the range of normals).
#include "numerics/studentized_range.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/distributions.hpp"

namespace tarvex {
namespace {

constexpr double alphas[3] = {0.05, 0.01, 0.001};

// The 714 grid values: 14 numbers of means (2 to 75) by 17 df (2 to 200)
// at the three levels.
TEST(Tukey, GridValuesMatchTheReference) {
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
    SCOPED_TRACE(line);
    // Eight decimals recorded; the computation is good to about 1e-8.
    EXPECT_NEAR(tukey(level, means, df), value, 1e-7 * value);
    ++rows;
  }
  EXPECT_EQ(rows, 714);
}

// Off the grid: fractional df (a Kenward-Roger DenDF is rarely whole), df
// between and beyond the old grid, and hundreds of means. R 4.2.2: for 3
// and 12 means, 2 means at 58 df and 100 means, uniroot on ptukey as above;
// for two means at df below 2 (where ptukey has no value) qt(1 - alpha/2,
// df); for 5 means at 2.5 df, 40 at 3.3, 250 at 37.3 and 6 at 1e5 df, where
// ptukey is off (by up to 16 % at 3.3 df; above 25000 df it takes the
// infinite-df range), uniroot (tol 1e-11) on the double integral by
// integrate() (rel.tol 1e-12 inside, 1e-11 outside) of
// f_s(s) P_R(q s; r), with f_s the density of sqrt(chi2_df / df). 3 means
// at 58 df at 0.1 % is 3.8015: linear interpolation in a table between 50
// and 100 df gave 3.8177, above Bonferroni's 3.8145.
TEST(Tukey, ValuesAtTheDfGivenMatchTheReference) {
  struct Case {
    std::int64_t means;
    double df, alpha, value;
  };
  const Case cases[] = {
      {3, 58, 0.05, 2.4053133103},          {3, 58, 0.01, 3.0320524579},
      {3, 58, 0.001, 3.8014949922},         {3, 8.62, 0.05, 2.8148199525},
      {3, 8.62, 0.01, 3.8889972381},        {3, 8.62, 0.001, 5.6096711957},
      {5, 2.5, 0.05, 6.1378732553},         {5, 2.5, 0.01, 12.0029451386},
      {5, 2.5, 0.001, 30.4006375344},       {12, 20.0627642504, 0.05, 3.6748963790},
      {12, 20.0627642504, 0.01, 4.4414415629}, {12, 20.0627642504, 0.001, 5.5026542107},
      {100, 500, 0.05, 4.3350493328},       {100, 500, 0.01, 4.7397018554},
      {100, 500, 0.001, 5.2401344352},      {250, 37.3, 0.05, 5.2026539364},
      {250, 37.3, 0.01, 5.8383705254},      {250, 37.3, 0.001, 6.6771638918},
      {2, 58, 0.05, 2.0017174843},          {2, 58, 0.01, 2.6632869542},
      {2, 58, 0.001, 3.4663288000},         {6, 100000, 0.05, 2.8497607969},
      {6, 100000, 0.01, 3.3638364513},      {6, 100000, 0.001, 3.9736299786},
      {40, 3.3, 0.05, 8.4572254070},        {40, 3.3, 0.01, 14.1987331912},
      {40, 3.3, 0.001, 28.9004303385},      {2, 1.47, 0.05, 6.1916755936},
      {2, 1.47, 0.01, 18.7274607807},       {2, 1.47, 0.001, 89.8192639463},
      {2, 0.6, 0.05, 67.8443953296},        {2, 0.6, 0.01, 991.9306730168},
      {2, 0.6, 0.001, 46041.3519907320},   {2, 0.05, 0.05, 1.195833759e25},
      {2, 0.05, 0.001, 1.140435942e59},     {2, 0.02, 0.001, 7.128621166e148},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.means << " means, " << c.df << " df, alpha " << c.alpha);
    const std::int32_t level = c.alpha == 0.05 ? 1 : c.alpha == 0.01 ? 2 : 3;
    EXPECT_NEAR(tukey(level, c.means, c.df), c.value, 1e-7 * c.value);
  }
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
double reference_cdf(const Gauss_legendre& gl, const Range_distribution& range, int r, double df,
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

// Numbers of means and df spanning the old grid and beyond it.
constexpr std::int64_t some_means[] = {2, 3, 4, 7, 12, 28, 75, 200};
constexpr double some_df[] = {1.47, 2, 3.6, 8.62, 15, 58, 137.5, 245, 5000};

// Every value is the quantile of its level: one Newton step on the
// reference distribution function from tukey() (times sqrt 2) moves it by
// less than 1e-6 of itself; and the library's distribution function agrees
// with the reference at those points.
TEST(Tukey, ValuesAreQuantilesOfAnIndependentIntegration) {
  const Gauss_legendre gl;
  const Range_distribution range(gl);
  const auto cdf = [&](int r, double df, double q) { return reference_cdf(gl, range, r, df, q); };
  for (std::int32_t level = 1; level <= 3; ++level) {
    for (const std::int64_t r : some_means) {
      for (const double df : some_df) {
        SCOPED_TRACE(testing::Message() << "level " << level << ", " << r << " means, " << df << " df");
        const double t = tukey(level, r, df);
        const double q = std::numbers::sqrt2 * t, h = 1e-5 * q;
        const double p = cdf(static_cast<int>(r), df, q);
        // The reference's 40 outer panels lose a few digits for 200 means at
        // 1.47 df (integrate() in R puts the library's value there at 0.95 to
        // 1e-10).
        EXPECT_NEAR(studentized_range_cdf(q, r, df), p, 1e-7);
        const double slope = (cdf(static_cast<int>(r), df, q + h) - p) / h;
        ASSERT_GT(slope, 0.0);
        const double shift = (1.0 - alphas[level - 1] - p) / slope / std::numbers::sqrt2;
        EXPECT_LT(std::fabs(shift), 1e-6 * t) << "value " << t << ", quantile " << t + shift;
      }
    }
  }
}

// Closed forms: for two means q/sqrt 2 is t(1 - alpha/2; df), with 1 df
// t = cot(pi alpha / 2), with 2 df t = (2p - 1)/sqrt(2p(1 - p)), and with
// infinite df the normal quantile. And the properties every Tukey value
// has: never above the Bonferroni value for the same means (equal for two),
// falling with the df and rising with the number of means.
TEST(Tukey, ClosedFormsAndOrderings) {
  const double normal_quantile[3] = {1.959963984540054, 2.575829303548901, 3.290526731491926};
  for (std::int32_t level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const double alpha = alphas[level - 1], p = 1.0 - alpha / 2.0;
    EXPECT_NEAR(tukey(level, 2, 1.0), 1.0 / std::tan(std::numbers::pi * alpha / 2.0), 1e-7 / alpha);
    EXPECT_NEAR(tukey(level, 2, 2.0), (2.0 * p - 1.0) / std::sqrt(2.0 * p * (1.0 - p)), 1e-7);
    EXPECT_NEAR(studentized_range_quantile(1.0 - alpha, 2, std::numeric_limits<double>::infinity()) /
                    std::numbers::sqrt2,
                normal_quantile[level - 1], 1e-8);
    EXPECT_NEAR(tukey(level, 2, 1e9), normal_quantile[level - 1], 1e-7);
    double previous_means = 0.0;
    for (const std::int64_t r : some_means) {
      double previous_df = std::numeric_limits<double>::infinity();
      for (const double df : some_df) {
        SCOPED_TRACE(testing::Message() << r << " means, " << df << " df");
        const double t = tukey(level, r, df);
        // The Bonferroni search stops within 0.01 of the squared value.
        if (r == 2) {
          EXPECT_NEAR(t, bfcv(level, r, df), 0.005 * t);
        } else {
          EXPECT_LT(t, bfcv(level, r, df));
        }
        EXPECT_LT(t, previous_df);
        previous_df = t;
      }
      const double t = tukey(level, r, 58.0);
      EXPECT_GT(t, previous_means);
      previous_means = t;
    }
  }
}

// Levels outside 1..3 take the nearest level; fewer than two means are
// taken as two; no df, no value.
TEST(Tukey, ArgumentsOutsideTheirRange) {
  EXPECT_EQ(tukey(0, 3, 10.0), tukey(1, 3, 10.0));
  EXPECT_EQ(tukey(7, 3, 10.0), tukey(3, 3, 10.0));
  EXPECT_EQ(tukey(1, 1, 10.0), tukey(1, 2, 10.0));
  EXPECT_EQ(tukey(2, -4, 10.0), tukey(2, 2, 10.0));
  EXPECT_TRUE(std::isnan(tukey(1, 3, 0.0)));
  EXPECT_TRUE(std::isnan(tukey(1, 3, -2.0)));
  EXPECT_TRUE(std::isnan(tukey(1, 3, std::numeric_limits<double>::quiet_NaN())));
  // At a thousandth of a df the quantile is beyond the doubles.
  EXPECT_EQ(tukey(1, 2, 0.001), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(studentized_range_quantile(1.0, 3, 10.0)));
  EXPECT_TRUE(std::isnan(studentized_range_quantile(0.0, 3, 10.0)));
  EXPECT_EQ(studentized_range_cdf(0.0, 3, 10.0), 0.0);
  EXPECT_EQ(studentized_range_cdf(-1.0, 3, 10.0), 0.0);
  EXPECT_NEAR(studentized_range_cdf(1e6, 3, 10.0), 1.0, 1e-12);
}

}  // namespace
}  // namespace tarvex
