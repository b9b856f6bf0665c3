// The model-term summary table on the listing: header and rows of a small
// job (response and covariate columns, a factor, the constant term, an
// interaction, a polynomial, units) compared as whole texts; the wide
// layout from 100,000 records; the trait description cut to 14 characters;
// the interaction layouts by size; nothing printed with "brief".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "design_fixture.hpp"
#include "text_output.hpp"

namespace tarvex {
namespace {

using design_test::Fixture;
using design_test::na;
using design_test::Unit_capture;

// Runs aidsum with the listing unit captured and returns what it printed. The capture has to exist
// before the call, and it is read before it goes out of scope. The check is an EXPECT because the
// fatal ASSERT macros only compile in functions returning void, so a failed run still returns its
// text for the caller to compare.
std::string table_of(Fixture& fx) {
  fx.comm.output_to_file = true;
  Unit_capture listing(unit_listing);
  aidsum(fx.errh, fx.comm, fx.core);
  EXPECT_FALSE(fx.errh.terminate) << fx.messages();
  return listing.text();
}

TEST(SummaryTable, SmallJobWholeText) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t x = fx.variable("x", 1);
  const std::int64_t a = fx.variable("A", 3);
  const std::int64_t mu = fx.factor("mu", -8, 0, -8, 0, 0, 0);
  const std::int64_t ax = fx.factor("A.x", 3, 0, a, x, 3, 1);
  const std::int64_t p = fx.factor("pol(x,1)", -7, 1, -7, 0, x - 1, 1);
  const std::int64_t u = fx.factor("units", -9, 0, -9, 0, 0, 0);
  // The terms are listed in another order than they were defined in. The expected rows are
  // numbered by definition, so x stays row 2 and A row 3 although a precedes x here.
  fx.terms({mu, a, x, ax, p, u});
  fx.data({{1, 2, 1}, {2, 4, 2}, {3, na, 3}, {4, 0, 1}, {5, 6, 2}, {6, 8, 3}});
  fx.univariate(y);
  const std::string text = table_of(fx);
  // Zeros count in the mean and missing values do not: x has 2, 4, 0, 6, 8, so the mean is 20 / 5
  // = 4, while the smallest non-zero value is 2. The deviation divides by n - 1: sqrt(40 / 4) =
  // 3.162. The units row takes its size, 6, from the number of records.
  const std::string expected =
      "\n"
      "  Model term          Size #miss #zero   MinNon0    Mean      MaxNon0  StndDevn\n"
      "   1 y               Variate   0     0  1.000      3.500      6.000      1.871    \n"
      "   2 x                         1     1  2.000      4.000      8.000      3.162    \n"
      "   3 A                   3     0     0      1     2.0000          3\n"
      "   4 mu                          1 Constant Term\n"
      "   5 A.x                         3  3 A         :   3   2 x              :    1\n"
      "   6 pol(x,1)            2     1     1   2.000     4.000      8.000    \n"
      "   7 units                       6         Units\n";
  EXPECT_EQ(text, expected);
}

TEST(SummaryTable, WideLayoutFromHundredThousandRecords) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t a = fx.variable("A", 4);
  const std::int64_t tr = fx.factor("Trait", -8, 0, -8, 0, 0, 0);
  fx.terms({tr, a});
  std::vector<std::vector<double>> rows;
  // The counts follow from the remainders. y is missing at the 21429 multiples of 7 below 150000.
  // It is zero at the 16667 multiples of 9, less the 2381 multiples of 63 that are already
  // missing, which leaves 14286.
  for (int i = 0; i < 150000; ++i) rows.push_back({i % 7 == 0 ? na : 0.5 * (i % 9), double(i % 4 + 1)});
  fx.data(rows);
  fx.univariate(y);
  // The Trait row gets its size 3 from here, as the term is defined with the same codes as mu in
  // the test above, which prints size 1.
  fx.core.fit_job.ntrait = 3;
  const std::string text = table_of(fx);
  const std::string expected =
      "\n"
      "  Model term            Size   #miss   #zero   MinNon0    Mean      MaxNon0  StndDevn\n"
      "   1 y             Variate 21429 14286 0.5000      2.000      4.000      1.291    \n"
      "   2 A                     4       0       0      1     2.5000          4\n"
      "   3 Trait                       3 Traits/Variat\n";
  EXPECT_EQ(text, expected);
}

TEST(SummaryTable, InteractionLayoutsBySize) {
  struct Case {
    std::int64_t a, b;
    const char* row;
  };
  // The sizes are the products 200 * 60 and 2000 * 1000. The field for A's levels widens from 4
  // characters in the small job's A.x to 6 and then 7.
  const Case cases[] = {
      {200, 60, "   3 A.B                     12000  1 A       :   200   2 B              :    60\n"},
      {2000, 1000, "   3 A.B                   2000000  1 A       :   2000  2 B              :   1000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    Fixture fx;
    const std::int64_t a = fx.variable("A", c.a);
    const std::int64_t b = fx.variable("B", c.b);
    const std::int64_t ab = fx.factor("A.B", c.a * c.b, 0, a, b, c.a, c.b);
    fx.terms({ab});
    // The last record reaches the last levels: counts far above the levels
    // the data use are cut to them.
    fx.data({{1, 1}, {2, 2}, {3, 1}, {double(c.a), double(c.b)}});
    const std::string text = table_of(fx);
    // The comparison runs from the interaction's row to the end of the text, so it also fails if
    // anything is printed after that row.
    const auto at = text.find("   3 A.B");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at), c.row);
  }
}

TEST(SummaryTable, BriefPrintsNoTableButTheBasisListingStays) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t x = fx.variable("x", 1);
  const std::int64_t p = fx.factor("pol(x,1)", -7, 1, -7, 0, x - 1, 1);
  fx.terms({p});
  fx.data({{1, 1}, {2, 2}, {3, 4}});
  fx.univariate(y);
  fx.core.brief = 1;
  // Unit 11 is captured before table_of runs, since the basis listing is written during that call.
  // The level count must still be 2, the size the full table shows for the same term.
  Unit_capture res(11);
  EXPECT_EQ(table_of(fx), "");
  EXPECT_EQ(fx.core.factors.flevel(p), 2);
  EXPECT_NE(res.text().find(" pol(x,1) has "), std::string::npos);
}

}  // namespace
}  // namespace tarvex
