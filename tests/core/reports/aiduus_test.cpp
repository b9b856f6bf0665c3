// The per-term variance report of a random term's effects, the level names
// of terms and the value lists and plots of the fitted-spline listing. References: the fitted matrix from the parameters given,
// the uncentred cross products of the effects over n - 1 and their
// rescaling computed here; the grid semivariances by row and column lag
// recomputed here over the unordered pairs of effects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fortran_format.hpp"
#include "reports/aiduus.hpp"
#include "reports/classname.hpp"
#include "reports/strend.hpp"
#include "unit_capture.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Unit_capture;

constexpr std::int32_t unit = 11;

// A structure table of two columns: column 1 of class c1 and order m (its
// parameters from position 1), column 2 of class c2 and order n.
Array2<i64> structures(i64 c1, i64 m, i64 nparam, i64 nonscale, i64 c2, i64 n) {
  Array2<i64> s = Array2<i64>::sized(struc_rows, 2, 0);
  s(struc_order, 1) = m;
  s(struc_nparam, 1) = nparam;
  s(struc_class, 1) = c1;
  s(struc_first, 1) = 1;
  s(struc_nonscale, 1) = nonscale;
  s(struc_argument, 1) = 6;
  s(struc_order, 2) = n;
  s(struc_class, 2) = c2;
  s(struc_first, 2) = nparam + 1;
  return s;
}

// Effects (level i, column a) at (a - 1) n + i.
std::vector<double> effects(i64 n, i64 m) {
  std::vector<double> x;
  for (i64 a = 1; a <= m; ++a)
    for (i64 i = 1; i <= n; ++i) x.push_back(std::sin(0.37 * static_cast<double>(i * (a + 1))) + 0.2 * static_cast<double>(a));
  return x;
}

std::string covariance_row(const std::vector<std::vector<double>>& v, i64 k) {
  std::vector<Fortran_value> row;
  const i64 m = static_cast<i64>(v.size());
  for (i64 l = 0; l <= k; ++l) row.emplace_back(v[std::size_t(k)][std::size_t(l)]);
  for (i64 l = k + 1; l < m; ++l)
    row.emplace_back(v[std::size_t(k)][std::size_t(l)] /
                     std::sqrt(std::fabs(v[std::size_t(k)][std::size_t(k)] * v[std::size_t(l)][std::size_t(l)])));
  return fformat("(8(1x,g10.3))", row);
}

// The records of a formatted text.
std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

std::size_t find_line(const std::vector<std::string>& lines, const std::string& l) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == l) return i;
  return lines.size();
}

const std::string name = "us(env):gen";
const std::string padded = name + std::string(48 - name.size(), ' ');

// Three columns of 15 levels with an unstructured fit: the fitted matrix
// (times the parameter scale), then the empirical matrix, then the rescaled
// one, each as covariances up to the diagonal and correlations beyond.
TEST(Aiduus, UnstructuredFittedEmpiricalAndRescaledMatrices) {
  const i64 m = 3, n = 15;
  const std::vector<double> x = effects(n, m);
  Array2<i64> s = structures(vclass_us, m, 6, 0, vclass_identity, n);
  Array1<double> p = Array1<double>::from(std::vector<double>{2.0, 0.6, 1.5, -0.4, 0.3, 0.8, 9.0});
  const double scale = 1.7;
  Unit_capture cap({unit});
  Error_handler errh;
  aiduus(errh, {.effects = x, .m = m, .n = n, .struc = s, .code = 20001, .parameters = p, .parameter_scale = scale,
                .name = name, .unit = unit});
  ASSERT_FALSE(errh.terminate);
  const std::vector<std::string> lines = cap.lines(unit);
  std::vector<std::vector<double>> V(3, std::vector<double>(3)), S = V;
  for (i64 a = 0; a < m; ++a)
    for (i64 b = 0; b <= a; ++b) {
      V[std::size_t(a)][std::size_t(b)] = V[std::size_t(b)][std::size_t(a)] = scale * p(a * (a + 1) / 2 + b + 1);
      double c = 0.0;
      for (i64 i = 0; i < n; ++i) c += x[std::size_t(a * n + i)] * x[std::size_t(b * n + i)];
      S[std::size_t(a)][std::size_t(b)] = S[std::size_t(b)][std::size_t(a)] = c / (n - 1);
    }
  const std::vector<std::string> want = {
      "",
      " Covariance \\\\ Variance \\\\ Correlation matrix from " + padded + "[FITTED]",
      covariance_row(V, 0), covariance_row(V, 1), covariance_row(V, 2),
      "",
      " Covariance \\\\ Variance \\\\ Correlation matrix from " + padded + "[BLUPS]",
      covariance_row(S, 0), covariance_row(S, 1), covariance_row(S, 2),
      "",
      " Rescaled Covariance \\\\ Variance matrix from " + padded};
  ASSERT_EQ(lines.size(), want.size() + 3) << test::joined(lines);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
  // Rescaled: f_a = sqrt(V_aa / S_aa), row a holds f_a S_ab f_b, b <= a.
  std::vector<double> f(3);
  for (i64 a = 0; a < m; ++a) f[std::size_t(a)] = std::sqrt(V[std::size_t(a)][std::size_t(a)] / S[std::size_t(a)][std::size_t(a)]);
  for (i64 a = 0; a < m; ++a) {
    std::vector<Fortran_value> row;
    for (i64 b = 0; b <= a; ++b) row.emplace_back(f[std::size_t(a)] * S[std::size_t(a)][std::size_t(b)] * f[std::size_t(b)]);
    EXPECT_EQ(lines[want.size() + std::size_t(a)], fformat("(6(1x,g13.5))", row)) << a;
    // On the diagonal the rescaled matrix is the fitted variance.
    EXPECT_NEAR(f[std::size_t(a)] * S[std::size_t(a)][std::size_t(a)] * f[std::size_t(a)], V[std::size_t(a)][std::size_t(a)], 1e-12);
  }
}

// Fitted variances of the other codes; a column of zero effects; nothing
// for one column or too few levels (besides the line of a kriging code).
TEST(Aiduus, FittedVariancesByCodeAndEdgeCases) {
  struct Case {
    const char* name;
    i64 cls, nparam, nonscale, code, m, n;
    bool zero_column;
    std::vector<double> variances;  // the fitted variances expected; empty: no matrices
    std::vector<std::string> first_lines;
  };
  const std::vector<double> params = {0.5, 2.0, -0.3, 4.0, 0.9, 0.7};
  const std::vector<Case> cases = {
      {"one parameter at position 2", vclass_identity, 0, 0, 2, 3, 14, false, {2.0, 2.0, 2.0}, {}},
      {"diagonal", vclass_diag, 3, 0, 20001, 3, 14, false, {0.5, 2.0, -0.3}, {}},
      {"variances after one correlation", vclass_cor, 4, 1, 20001, 3, 14, false, {2.0, -0.3, 4.0}, {}},
      {"a model of correlations only", vclass_cor, 1, 1, 20001, 3, 14, false, {1.0, 1.0, 1.0}, {}},
      {"code 20000", vclass_diag, 3, 0, 20000, 3, 14, false, {1.0, 1.0, 1.0}, {}},
      {"variances past the parameters", vclass_diag, 3, 0, 20001, 8, 19, false,
       {0.5, 2.0, -0.3, 4.0, 0.9, 0.7, 0.0, 0.0}, {}},
      {"a column of zero effects", vclass_diag, 3, 0, 20001, 3, 14, true, {0.5, 2.0, -0.3}, {}},
      {"kriging code", vclass_spatial, 3, 0, 10001, 3, 14, false, {1.0, 1.0, 1.0},
       {"KRIGE      3      3      6      1      0      6"}},
      {"kriging code, too few levels", vclass_spatial, 3, 0, 10001, 3, 13, false, {},
       {"KRIGE      3      3      6      1      0      6"}},
      {"too few levels", vclass_diag, 3, 0, 20001, 3, 13, false, {}, {}},
      {"one column", vclass_diag, 1, 0, 20001, 1, 30, false, {}, {}},
      {"structure code 1", vclass_diag, 3, 0, 1, 3, 30, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x = effects(c.n, c.m);
    if (c.zero_column)
      for (i64 i = 0; i < c.n; ++i) x[std::size_t(c.n + i)] = 0.0;
    Array2<i64> s = structures(c.cls, c.m, c.nparam, c.nonscale, vclass_identity, c.n);
    const Array1<double> p = Array1<double>::from(params);
    Unit_capture cap({unit});
    Error_handler errh;
    aiduus(errh, {.effects = x, .m = c.m, .n = c.n, .struc = s, .code = c.code, .parameters = p, .name = "t",
                  .unit = unit});
    ASSERT_FALSE(errh.terminate);
    const std::vector<std::string> lines = cap.lines(unit);
    std::size_t at = 0;
    for (const std::string& l : c.first_lines) EXPECT_EQ(lines.at(at++), l);
    if (c.variances.empty()) {
      EXPECT_EQ(lines.size(), at) << test::joined(lines);
      continue;
    }
    std::vector<std::vector<double>> S(std::size_t(c.m), std::vector<double>(std::size_t(c.m)));
    for (i64 a = 0; a < c.m; ++a)
      for (i64 b = 0; b < c.m; ++b) {
        double v = 0.0;
        for (i64 i = 0; i < c.n; ++i) v += x[std::size_t(a * c.n + i)] * x[std::size_t(b * c.n + i)];
        S[std::size_t(a)][std::size_t(b)] = v / (c.n - 1);
      }
    for (i64 a = 0; a < c.m; ++a)
      if (S[std::size_t(a)][std::size_t(a)] <= 0.0) S[std::size_t(a)][std::size_t(a)] = 1e-12;
    const std::size_t blups = find_line(lines, " Covariance \\\\ Variance \\\\ Correlation matrix from " +
                                                   std::string("t") + std::string(47, ' ') + "[BLUPS]");
    ASSERT_EQ(blups, at + 1) << test::joined(lines);
    // Rows of m values, eight to a line.
    std::size_t line = blups + 1;
    for (i64 a = 0; a < c.m; ++a) {
      for (const std::string& r : records(covariance_row(S, a))) EXPECT_EQ(lines.at(line++), r) << a;
    }
    EXPECT_EQ(lines.at(line++), "");
    EXPECT_EQ(lines.at(line++), " Rescaled Covariance \\\\ Variance matrix from t" + std::string(47, ' '));
    std::vector<double> f = c.variances;
    for (i64 a = 0; a < c.m; ++a) {
      if (f[std::size_t(a)] < 1e-6) {
        EXPECT_EQ(lines.at(line++), fformat("(' NEGATIVE ON DIAGONAL ', i3, ' [', g14.6, '] IGNORED')",
                                            {a + 1, f[std::size_t(a)]}));
      }
      if (S[std::size_t(a)][std::size_t(a)] <= 1e-6) continue;
      f[std::size_t(a)] = std::sqrt(std::fabs(f[std::size_t(a)]) / S[std::size_t(a)][std::size_t(a)]);
      std::vector<Fortran_value> row;
      for (i64 b = 0; b <= a; ++b) row.emplace_back(f[std::size_t(a)] * S[std::size_t(a)][std::size_t(b)] * f[std::size_t(b)]);
      for (const std::string& r : records(fformat("(6(1x,g13.5))", row))) EXPECT_EQ(lines.at(line++), r) << a;
    }
    EXPECT_EQ(lines.size(), line) << test::joined(lines);
    if (c.zero_column) {
      EXPECT_NE(lines[blups + 2].find("0.100E-11"), std::string::npos) << lines[blups + 2];
    }
  }
}

// Effects on a 5 x 7 grid of an AR(1) by AR(1) term: the "M" line with the
// term's number, then the grid variogram of the effects laid out with the
// first structure's levels as rows (scale 1).
TEST(Aiduus, TwoDimensionalTermGetsTheGridVariogram) {
  const i64 R = 5, C = 7;
  std::vector<double> g;
  for (i64 r = 1; r <= R; ++r)
    for (i64 c = 1; c <= C; ++c) g.push_back(std::cos(0.9 * static_cast<double>(r * r + 2 * c)) + 0.3 * static_cast<double>(r));
  auto at = [&](i64 r, i64 c) { return g[std::size_t((r - 1) * C + c - 1)]; };
  auto gamma = [&](i64 a, i64 b) {
    double sum = 0.0, count = 0.0;
    for (i64 r1 = 1; r1 <= R; ++r1)
      for (i64 c1 = 1; c1 <= C; ++c1)
        for (i64 r2 = r1; r2 <= R; ++r2)
          for (i64 c2 = 1; c2 <= C; ++c2) {
            if ((r2 == r1 && c2 <= c1) || r2 - r1 != a || std::llabs(c2 - c1) != b) continue;
            sum += (at(r1, c1) - at(r2, c2)) * (at(r1, c1) - at(r2, c2));
            count += 1.0;
          }
    return 0.5 * sum / count;
  };
  Array2<i64> s = structures(vclass_ar, R, 1, 1, vclass_ar, C);
  const Array1<double> p = Array1<double>::from(std::vector<double>{0.5, 0.4});
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "variogram on" : "variogram off");
    Unit_capture cap({unit});
    Error_handler errh;
    aiduus(errh, {.effects = g, .m = R, .n = C, .struc = s, .code = 20001, .parameters = p, .name = "row:col",
                  .unit = unit, .variogram = on, .number = 7});
    ASSERT_FALSE(errh.terminate);
    const std::vector<std::string> lines = cap.lines(unit);
    if (!on) {
      // 7 levels of 5 columns are too few for the matrices.
      EXPECT_TRUE(lines.empty()) << test::joined(lines);
      continue;
    }
    ASSERT_GE(lines.size(), 3u) << test::joined(lines);
    EXPECT_EQ(lines[0], "  M  7");
    EXPECT_EQ(lines[1], " Abbreviated Variogram of row:col;");
    // Row lags 0..3 and column lags 0..5 are used; cells of more than five
    // pairs are shown, the self cell never.
    double H = 1e300, G = -1e300;
    for (i64 a = 0; a <= 3; ++a)
      for (i64 b = 0; b <= 5; ++b) {
        const i64 pairs = (R - a) * (C - b) * (a > 0 && b > 0 ? 2 : 1);
        if ((a == 0 && b == 0) || pairs <= 5) continue;
        H = std::min(H, gamma(a, b));
        G = std::max(G, gamma(a, b));
      }
    char range[80];
    std::snprintf(range, sizeof range, " range%12.3f <LOo-.+xXH>%12.3f as Percent of max", H, G);
    EXPECT_EQ(lines[2], range);
    const std::size_t values = find_line(lines, fformat("(' Variogram values (times ', g11.4, ')')",
                                                        {G > 1.0 && G < 10.0 ? 1.0 : 2.0 / (G + H)}));
    ASSERT_LT(values + 2, lines.size()) << test::joined(lines);
    const double N = G > 1.0 && G < 10.0 ? 1.0 : 2.0 / (G + H);
    std::string lag1 = " Lag  1";
    for (i64 b = 0; b <= 5; ++b) {
      char v[16];
      std::snprintf(v, sizeof v, "%5.2f", gamma(1, b) * N);
      lag1 += v;
    }
    EXPECT_EQ(lines[values + 2], lag1);
  }
}

TEST(Classname, JoinsTheLabelAfterADot) {
  struct Case {
    const char* name;
    std::string text, label, want;
  };
  const Case cases[] = {
      {"a name", "Site      ", "North", "Site.North"},
      {"an empty text", "          ", "North", "North     "},
      {"cut at the end", "Site      ", "Northwest", "Site.North"},
      {"a full text", "Site", "North", "Site"},
      {"room for the dot only", "Site ", "North", "Site."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    classname_join(text, c.label);
    EXPECT_EQ(text, c.want);
  }
}

// The format of a list follows its largest absolute value.
TEST(Strend, ListFormatByLargestValue) {
  struct Case {
    const char* name;
    std::vector<double> x;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {"exactly 10", {10.0, -3.0}, "   10.0000   -3.0000"},
      {"exactly 99", {-99.0, 1.0}, "  -99.0000    1.0000"},
      {"99.5", {99.5, 0.25}, "    99.500     0.250"},
      {"thousands", {1234.5678}, "   1234.57"},
      {"below 1", {0.5, -0.125}, "  0.500000 -0.125000"},
      {"tiny", {0.00001}, "  0.10E-04"},
      {"nine values, eight to a line", {1, 2, 3, 4, 5, 6, 7, 8, 9},
       "   1.00000   2.00000   3.00000   4.00000   5.00000   6.00000   7.00000   8.00000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unit_capture cap({unit});
    strend(c.x, unit, false);
    const std::vector<std::string> lines = cap.lines(unit);
    ASSERT_EQ(lines.size(), (c.x.size() + 7) / 8);
    EXPECT_EQ(lines[0], c.first_line);
  }
}

// Values 0, 15, 7.5: e = 1.001, bands of width 2e centred at 15 - e/2,
// 15 - 5e/2, ...; 15 lies in the upper half of the first band, 7.5 in the
// lower half of the fourth (centre 15 - 6.5e = 8.4935, 8.4935 - e =
// 7.4925 < 7.5), 0 in the lower half of the eighth (centre 0.4855).
TEST(Strend, PlotRowsByHand) {
  const std::vector<double> x = {0.0, 15.0, 7.5};
  Unit_capture cap({unit});
  strend(x, unit, true);
  const std::vector<std::string> lines = cap.lines(unit);
  const double e = 1.0 + static_cast<double>(0.001f);
  const char* marks[8] = {" ' ", "   ", "   ", "  ,", "   ", "   ", "   ", ",  "};
  ASSERT_EQ(lines.size(), 8u);
  for (int r = 0; r < 8; ++r) {
    char want[32];
    std::snprintf(want, sizeof want, " %s%8.2f", marks[r], 15.0 - e / 2.0 - 2.0 * e * r);
    EXPECT_EQ(lines[std::size_t(r)], want) << r;
  }
}

}  // namespace
}  // namespace tarvex
