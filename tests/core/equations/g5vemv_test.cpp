// Missing-value patterns of multivariate units: codes, counts per pattern,
// patterns kept per section, fully missing units, and the sums by pattern.
#include "equations/g5vemv.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;
constexpr double M = emv_missing;

struct Pattern_run {
  Error_handler errh;
  Array2<i64> patterns;
  Array1<i64> lcode;
  i64 P = -1;
  void go(const std::vector<double>& y, i64 n, const std::vector<std::array<i64, 3>>& sections) {
    Array1<double> r = Array1<double>::from(y);
    Array1<i64> idx = Array1<i64>::sized(r.size());
    for (i64 k = 1; k <= r.size(); ++k) idx(k) = r.size() + 1 - k;  // reached in reverse through the index
    Array1<double> rr = Array1<double>::sized(r.size());
    for (i64 k = 1; k <= r.size(); ++k) rr(idx(k)) = r(k);
    Array2<i64> sec = Array2<i64>::sized(3, static_cast<i64>(sections.size()));
    for (std::size_t s = 0; s < sections.size(); ++s)
      for (i64 e = 0; e < 3; ++e) sec(e + 1, static_cast<i64>(s) + 1) = sections[s][static_cast<std::size_t>(e)];
    g5vemv(errh, G5vemv_args{.responses = rr, .index = idx, .n_traits = n,
                             .n_sections = static_cast<i64>(sections.size()), .sections = sec,
                             .patterns = patterns, .n_patterns = P, .lcode = lcode});
  }
};

TEST(G5vemv, TwoTraitsOneSection) {
  Pattern_run r;
  r.go({1.0, 2.0, 1.0, M, M, 3.0, 2.0, 1.0}, 2, {{8, 0, 4}});
  ASSERT_FALSE(r.errh.terminate);
  ASSERT_EQ(r.P, 3);
  EXPECT_EQ(std::vector<i64>({r.lcode(1), r.lcode(2), r.lcode(3), r.lcode(4)}), std::vector<i64>({1, 2, 3, 1}));
  EXPECT_EQ(r.patterns(1, 1), 3);
  EXPECT_EQ(r.patterns(2, 1), 500000002);
  EXPECT_EQ(r.patterns(1, 2), 2);
  EXPECT_EQ(r.patterns(2, 2), 500000001);
  EXPECT_EQ(r.patterns(1, 3), 1);
}

TEST(G5vemv, PatternsPerSectionAndFullyMissingUnits) {
  Pattern_run r;
  // Three traits; section 1 (structure 2): (1,1,1), (-,-,-), (1,-,1); section 2 (structure 7): (1,1,1).
  r.go({1, 1, 1, M, M, M, 1, M, 1, 1, 1, 1}, 3, {{9, 0, 2}, {3, 0, 7}});
  ASSERT_EQ(r.P, 3);
  EXPECT_EQ(r.lcode(1), 1);
  EXPECT_EQ(r.lcode(2), 0);
  EXPECT_EQ(r.lcode(3), 2);
  EXPECT_EQ(r.lcode(4), 3);  // same w as pattern 1, entered again for the second section
  EXPECT_EQ(r.patterns(1, 2), 5);
  EXPECT_EQ(r.patterns(1, 3), 7);
  EXPECT_EQ(r.patterns(2, 3), 800000001);
  // Sums by pattern skip the unit with code 0; a stride of 2 reads every other value.
  const std::vector<double> per_unit = {1.0, -9, 10.0, -9, 100.0, -9, 1000.0, -9};
  Array1<double> sums = Array1<double>::sized(3, -5.0);
  g5vemc(r.lcode, 4, per_unit.data(), 2, sums, r.P);
  EXPECT_EQ(sums(1), 1.0);
  EXPECT_EQ(sums(2), 100.0);
  EXPECT_EQ(sums(3), 1000.0);
}

TEST(G5vemv, UnivariateAndAllMissing) {
  Pattern_run r;
  r.go({1.0, 2.0}, 1, {{2, 0, 1}});
  EXPECT_EQ(r.P, 0);
  EXPECT_EQ(r.lcode.size(), 0);
  Pattern_run m;
  m.go({M, M, M, M}, 2, {{4, 0, 1}});
  EXPECT_EQ(m.P, 0);
  EXPECT_EQ(m.lcode.size(), 2);
  EXPECT_EQ(m.lcode(1), 0);
  EXPECT_EQ(m.patterns.size(), 0);
}

}  // namespace
}  // namespace tarvex
