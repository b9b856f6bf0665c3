// The regression screen on equations formed here from a random design:
// the limit of 20 terms with its two messages, the size range of the
// subsets, the marker lines at each new best adjusted R-squared, the cap on
// the number of lines and the marginality footnotes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "numerics/packed_storage.hpp"
#include "output_tables/output_table_type.hpp"
#include "portable_random.hpp"
#include "reports/regression_screen.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The bordered equations of y on p random covariates (one equation each):
// (1, 1) the residual variance of the full fit, (i, 1) X'y, then X'X.
struct Equations {
  i64 u = 0, d = 0;
  Array1<double> packed;
  Array1<i64> terms, df, sizes, flags;
  Equations(i64 p, i64 n, std::uint64_t seed) : u(p + 1), d(n - p) {
    test::Portable_random r{seed};
    std::vector<std::vector<double>> x(static_cast<std::size_t>(p), std::vector<double>(static_cast<std::size_t>(n)));
    std::vector<double> y(static_cast<std::size_t>(n));
    for (i64 i = 0; i < n; ++i) {
      double s = 0.0;
      for (i64 k = 0; k < p; ++k) {
        x[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] = r.normal();
        s += (k % 3 == 0 ? 0.8 : 0.1) * x[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
      }
      y[static_cast<std::size_t>(i)] = s + r.normal();
    }
    packed = Array1<double>::sized(packed_size(u), 0.0);
    auto dot = [&](const std::vector<double>& a, const std::vector<double>& b) {
      double s = 0.0;
      for (i64 i = 0; i < n; ++i) s += a[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(i)];
      return s;
    };
    for (i64 a = 1; a <= p; ++a) {
      packed(packed_lower(a + 1, 1)) = dot(x[static_cast<std::size_t>(a - 1)], y);
      for (i64 b = 1; b <= a; ++b)
        packed(packed_lower(a + 1, b + 1)) = dot(x[static_cast<std::size_t>(a - 1)], x[static_cast<std::size_t>(b - 1)]);
    }
    packed(1) = 1.0;  // any residual variance: it only shifts U
    terms = Array1<i64>::sized(p, 0);
    df = Array1<i64>::sized(p, 1);
    sizes = Array1<i64>::sized(p, 1);
    flags = Array1<i64>::sized(p, 0);
    for (i64 k = 1; k <= p; ++k) terms(k) = k + 10;
  }
  Aiscrn_args args(i64 lo, i64 hi) const {
    return {.equations = &packed, .u = u, .d = d, .terms = &terms, .df = &df, .sizes = &sizes, .flags = &flags,
            .min_size = lo, .max_size = hi};
  }
};

i64 subset_size(const Output_table& t, i64 row, i64 nt) {
  i64 k = 0;
  for (i64 j = 1; j <= nt; ++j) k += ott_integer_entry(t, 3 + j, row) != 0 ? 1 : 0;
  return k;
}

TEST(Aiscrn, MoreThanTwentyTermsAreRefusedWithTwoMessages) {
  const Equations e(21, 60, 11);
  Error_handler errh;
  Output_table t;
  aiscrn(errh, t, e.args(1, 2));
  EXPECT_FALSE(errh.terminate);
  ASSERT_EQ(errh.count, 2);
  EXPECT_EQ(errh.message(1).message,
            "regression Screen was requested for 21 terms in DENSE equations but is not performed for more than 20 "
            "are specified");
  EXPECT_EQ(errh.message(1).etype, etype_notice);
  EXPECT_EQ(errh.message(2).message, "use the !DENSE qualifier to move some into the sparse equations");
  EXPECT_EQ(errh.message(2).etype, etype_continuation);
  EXPECT_EQ(t.nrows, 0);
}

// Twenty terms run; from a minimum of 1 the subsets of sizes 1 to 6 are
// more than the lines allowed, so the table stops at 901 lines.
TEST(Aiscrn, TwentyTermsRunUpToTheLineCap) {
  const Equations e(20, 60, 12);
  Error_handler errh;
  Output_table t;
  aiscrn(errh, t, e.args(1, 20));
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(t.nrows, screen_max_lines);
  for (i64 row = 1; row <= t.nrows; ++row) {
    const i64 k = subset_size(t, row, 20);
    EXPECT_GE(k, 1);
    EXPECT_LE(k, 6);
  }
}

// Seven terms, a minimum of 2 and a maximum of 10: sizes 2 to 7, every such
// subset once (120 of them); a marker line after every new best adjusted
// R-squared, the first line included.
TEST(Aiscrn, SizeRangeAndMarkerLines) {
  const Equations e(7, 50, 13);
  Error_handler errh;
  Output_table t;
  aiscrn(errh, t, e.args(2, 10));
  ASSERT_FALSE(errh.terminate);
  i64 expected = 0;
  for (i64 k = 2; k <= 7; ++k) {
    i64 c = 1;
    for (i64 i = 0; i < k; ++i) c = c * (7 - i) / (i + 1);
    expected += c;
  }
  EXPECT_EQ(t.nrows, expected);
  std::vector<i64> marked;
  for (i64 i = 1; i <= t.line_inserts.n_inserts; ++i) {
    EXPECT_EQ(t.line_inserts.inserts(i).text, std::string(67, ' ') + "*****       *****");
    marked.push_back(t.line_inserts.inserts(i).lineno);
  }
  ASSERT_FALSE(marked.empty());
  EXPECT_EQ(marked.front(), 1);
  double best = -1.0;
  for (i64 row = 1; row <= t.nrows; ++row) {
    const i64 k = subset_size(t, row, 7);
    EXPECT_GE(k, 2);
    EXPECT_LE(k, 7);
    const double fac = ott_real_entry(t, 4, row);
    const bool is_marked = std::find(marked.begin(), marked.end(), row) != marked.end();
    EXPECT_EQ(is_marked, fac >= best) << row;
    best = std::max(best, fac);
  }
  EXPECT_EQ(t.nfootnotes, 0);
}

TEST(Aiscrn, MainEffectsWithInteractionsGetTheMarginalityFootnotes) {
  Equations e(4, 40, 14);
  e.flags(4) = 1;
  Error_handler errh;
  Output_table t;
  aiscrn(errh, t, e.args(1, 4));
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(t.nfootnotes, 2);
  EXPECT_EQ(t.footnotes(1).text,
            "the regression screen ignores marginality which should be considered in comparing models involving "
            "interactions");
  EXPECT_EQ(t.footnotes(2).text,
            "it is generally not valid to drop a main effect unless all interactions involving it have also been "
            "dropped");
}

}  // namespace
}  // namespace tarvex
