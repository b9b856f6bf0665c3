// A tabulation request in a fit job sent through the exported C interface:
// with result files asked for, the tabulation file "<root>.tab" holds one table
// per response whose cells are the group-by sums computed here from the
// same records (weighted means, standard deviations, ranges and counts),
// zero-weight records left out and single-record cells without a spread.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Portable_random;

struct Cell {
  double swy = 0, sw = 0, swyy = 0, lo = 1e300, hi = -1e300;
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(TabulationFit, TabulationFileHoldsTheGroupBySumsOfTheRecords) {
  constexpr int la = 3, lb = 4;
  Portable_random r{2718};
  std::vector<double> y, a, b, w, x;
  for (int i = 0; i < 60; ++i) {
    const int ia = 1 + static_cast<int>(r.uniform() * la), ib = 1 + static_cast<int>(r.uniform() * lb);
    // Cell (3, 4) gets no record; cell (2, 4) exactly one of weight 1.
    if (ia == 3 && ib == 4) continue;
    if (ia == 2 && ib == 4) continue;
    a.push_back(ia);
    b.push_back(ib);
    y.push_back(50.0 + 3.0 * ia - 2.0 * ib + 4.0 * r.normal());
    x.push_back(r.uniform());
    w.push_back(i % 7 == 0 ? 0.0 : 0.5 + static_cast<double>(i % 3));
  }
  a.push_back(2);
  b.push_back(4);
  y.push_back(61.25);
  x.push_back(0.5);
  w.push_back(1.0);

  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "tabulation_fit_job";
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "tab").string();
  std::filesystem::remove(root + ".tab");
  Api_fit fit({{"y", y}, {"x", x}, {"a", a, la}, {"b", b, lb}, {"w", w}});
  ASSERT_TRUE(fit.output_to_files());
  fit.process(R"j({"response": "y", "fixed": "x + a"})j",
              R"({"maxiterations": 10, "tmp_file_root": ")" + root + "\"}",
              R"(, "tabulate": "y x ~ a b !ST !DEC 5 !WT w")");
  const std::string messages = fit.messages();
  ASSERT_LT(fit.status, 4) << messages;

  // The reference: group-by sums over the records of non-zero weight.
  std::map<std::pair<int, int>, Cell> cells[2];
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (w[i] == 0.0) continue;
    for (int k = 0; k < 2; ++k) {
      const double v = k == 0 ? y[i] : x[i];
      Cell& c = cells[k][{static_cast<int>(a[i]), static_cast<int>(b[i])}];
      c.swy += w[i] * v;
      c.sw += w[i];
      c.swyy += w[i] * v * v;
      c.lo = std::min(c.lo, v);
      c.hi = std::max(c.hi, v);
    }
  }

  std::ifstream in(root + ".tab");
  ASSERT_TRUE(in.good()) << "no " << root << ".tab: " << messages;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const char* const names[2] = {"y", "x"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(names[k]);
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (const std::string& l : lines) {
      if (l.find("Simple tabulation of ") != std::string::npos) {
        inside = words(l).back() == names[k];
        continue;
      }
      const std::vector<std::string> f = words(l);
      if (inside && f.size() == 7 && f[2] != "Mean") rows.push_back(f);
    }
    // Every cell with a total weight of at least 1, in code order.
    std::vector<std::pair<std::pair<int, int>, Cell>> want;
    for (const auto& [key, c] : cells[k])
      if (c.sw >= 1.0) want.emplace_back(key, c);
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [key, c] = want[i];
      const std::vector<std::string>& f = rows[i];
      SCOPED_TRACE(testing::PrintToString(f));
      EXPECT_EQ(std::stoi(f[0]), key.first);
      EXPECT_EQ(std::stoi(f[1]), key.second);
      const double mean = c.swy / c.sw;
      EXPECT_NEAR(std::stod(f[2]), mean, 6e-6);
      if (c.sw <= 1.0) {
        EXPECT_EQ(f[3], "NA");
      } else {
        const double ss = c.swyy - mean * mean * c.sw;
        EXPECT_NEAR(std::stod(f[3]), std::sqrt(ss / (c.sw - 1.0)), 6e-6);
      }
      EXPECT_NEAR(std::stod(f[4]), c.lo, 6e-6);
      EXPECT_NEAR(std::stod(f[5]), c.hi, 6e-6);
      EXPECT_EQ(std::stoi(f[6]), static_cast<int>(std::trunc(c.sw)));
    }
  }
}

// The tabulation file holds tables only: a request skipped for an
// unrecognised qualifier leaves no file, also with result files on.
TEST(TabulationFit, ARequestThatGivesNoTableLeavesNoFile) {
  std::vector<double> y, a;
  for (int i = 0; i < 12; ++i) {
    a.push_back(1 + i % 3);
    y.push_back(10.0 + i % 3 + 0.25 * (i % 4));
  }
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "tabulation_fit_none";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "tab").string();
  Api_fit fit({{"y", y}, {"a", a, 3}});
  ASSERT_TRUE(fit.output_to_files());
  fit.process(R"j({"response": "y", "fixed": "a"})j", R"({"maxiterations": 10, "tmp_file_root": ")" + root + "\"}",
              R"(, "tabulate": "y ~ a !NOSUCH")");
  const std::string messages = fit.messages();
  ASSERT_LT(fit.status, 4) << messages;
  EXPECT_NE(messages.find("TABULATE ignored because of unrecognised  qualifier: "), std::string::npos) << messages;
  EXPECT_TRUE(std::filesystem::exists(root + ".tvq"));
  EXPECT_FALSE(std::filesystem::exists(root + ".tab"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex
