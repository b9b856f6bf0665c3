// The residual covariance matrix of a crossed section: the worked example
// (two traits, three units, divisor 6), the fitted matrix block, and
// nothing at all with the print flag off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/varres.hpp"
#include "unit_capture.hpp"
#include "variance_structures/smtext.hpp"

namespace tarvex {
namespace {

using test::Unit_capture;

// The capture and varres must be given the same unit number, or the lines compared below would not
// be the ones written.
constexpr std::int32_t unit = 11;

TEST(Varres, TwoTraitsThreeUnits) {
  // Residuals run unit by unit, so stride 2 reads the pairs (1, 2), (-1, 0) and (0, -2). The sums
  // of squares are 2 and 8 and the cross product is 2; the expected values divide these by 3,
  // which is the divisor 6 over the two traits.
  const std::vector<double> e = {1.0, 2.0, -1.0, 0.0, 0.0, -2.0};
  Unit_capture cap({unit});
  Error_handler errh;
  varres(errh, {.section = 1, .residuals = e, .order1 = 3, .order2 = 2, .stride = 2, .unit = unit, .divisor = 6,
                .name = "Residuals   "});
  ASSERT_FALSE(errh.terminate);
  const std::vector<std::string> lines = cap.lines(unit);
  ASSERT_EQ(lines.size(), 4u) << test::joined(lines);
  EXPECT_EQ(lines[1], "  Covariance/Variance/Correlation matrix of Residuals    Section  1");
  // Correlations stand above the diagonal and covariances below it: 2 / sqrt(2 * 8) = 0.5 and 2 /
  // 3 = 0.667.
  EXPECT_EQ(lines[2], "      0.667    0.500");
  EXPECT_EQ(lines[3], "      0.667    2.667");
}

TEST(Varres, FittedMatrixFollows) {
  Array1<std::string> names = new_variance_class_names();
  // The names must be filled in before varres gets their address, since the heading of the fitted
  // block prints one of them.
  smtext(names, variance_class_name_length);
  const std::vector<double> e = {1.0, 2.0, -1.0, 0.0, 0.0, -2.0};
  // Lower triangle by rows: 0.7, then 0.6 and 2.5.
  const std::vector<double> fitted = {0.7, 0.6, 2.5};
  Unit_capture cap({unit});
  Error_handler errh;
  varres(errh, {.section = 1, .residuals = e, .order1 = 3, .order2 = 2, .class2 = 9,
                .fitted = {.kind = 9, .values = fitted}, .stride = 2, .unit = unit, .divisor = 6,
                .name = "Residuals   ", .class_names = &names});
  const std::vector<std::string> lines = cap.lines(unit);
  ASSERT_EQ(lines.size(), 8u) << test::joined(lines);
  EXPECT_EQ(lines[5], "  Fitted Covariance/Variance matrix of Residuals    is US          ") << "[" << lines[5] << "]";
  EXPECT_EQ(lines[6], "      0.700");
  EXPECT_EQ(lines[7], "      0.600    2.500");
}

TEST(Varres, PrintFlagOffWritesNothing) {
  // The arguments repeat the first case, so the print flag alone accounts for the empty output.
  const std::vector<double> e = {1.0, 2.0, -1.0, 0.0, 0.0, -2.0};
  Unit_capture cap({unit});
  Error_handler errh;
  varres(errh, {.print = false, .section = 1, .residuals = e, .order1 = 3, .order2 = 2, .stride = 2, .unit = unit,
                .divisor = 6, .name = "Residuals   "});
  EXPECT_TRUE(cap.lines(unit).empty());
}

}  // namespace
}  // namespace tarvex
