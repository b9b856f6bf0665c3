// The XFA variance-partitioning display: the factor digits at the bar
// positions their cumulative shares reach, the totals and shares, the wide
// format for large totals, and the closing averages.
#include "reports/aixfad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace tarvex {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

TEST(Aixfad, BarsTotalsAndAverages) {
  // Level 1: Psi 5, loadings sqrt(3) and sqrt(2): B = 10, shares 30% and 50%.
  // Level 2: Psi 200, loading 0: B = 200, the wide format.
  Array2<double> v = Array2<double>::sized(2, 3);
  v(1, 1) = 5.0;
  v(1, 2) = std::sqrt(3.0);
  v(1, 3) = std::sqrt(2.0);
  v(2, 1) = 200.0;
  std::map<std::int32_t, std::string> units;
  aixfad(v, 4, 2, capture_text_output(units), 11, "fa(site,2):variety with a long name");
  const std::vector<std::string> l = lines_of(units[11]);
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], " DISPLAY of variance partitioning for XFA structure in fa(site,2):variety with ");
  EXPECT_EQ(l[2], " Lvl  |----+----+----+----+----+----+----+----+----+----|  TotalVar %expl    PsiVar  Loadings");
  std::string bar1 = "|" + std::string(49, ' ') + "|";
  bar1[15] = '1';  // position 16 = int(0.3 * 50 + 1.5)
  bar1[25] = '2';  // position 26 = int(0.5 * 50 + 1.5)
  EXPECT_EQ(l[3], "   1  " + bar1 + "   10.0000  50.0    5.0000    1.7321    1.4142");
  // A factor that explains nothing marks position 1.
  const std::string bar2 = "1" + std::string(49, ' ') + "|";
  EXPECT_EQ(l[4], "   2  " + bar2 + "     200.0   0.0     200.0       0.0       0.0");
  EXPECT_EQ(l[5], "   0  |----+----+----+----+----+----+----+----+-- Average     105.0  25.0     102.5       0.9       0.7");
}

}  // namespace
}  // namespace tarvex
