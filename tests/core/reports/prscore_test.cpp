// The score and AI-matrix files: which parameters are written, the score
// positions they take (past a skip position), the VCcode of each kind of
// code, the AI rows five values to a line, and an empty parameter list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reports/prscore.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

std::vector<std::string> lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Prscore, WrittenParametersPositionsAndCodes) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "prscore_test";
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "job").string();
  // Eight parameters: 2 has type code 0, 4 a missing marker; 5 a positive
  // code naming another parameter; 6 and 8 negative codes, 6 with a zero
  // score. Skip position 3: the included parameters take 1, 2, 4, 5, 6, 7.
  const i64 n = 8;
  Array1<double> gammas = Array1<double>::sized(n, 0.0);
  for (i64 i = 1; i <= n; ++i) gammas(i) = 0.5 * static_cast<double>(i);
  Array1<i64> types = Array1<i64>::sized(n, 1);
  types(2) = 0;
  Array1<double> markers = Array1<double>::sized(n, 0.0);
  markers(4) = -1e-37;
  Array1<i64> codes = Array1<i64>::sized(n, 0);
  codes(3) = 3;
  codes(5) = 1;
  codes(6) = -1;
  codes(8) = -1;
  Array1<i64> con = Array1<i64>::sized(n, 1);
  Array1<double> score = Array1<double>::sized(8, 0.0);
  for (i64 k = 1; k <= 8; ++k) score(k) = 10.0 * static_cast<double>(k);
  score(5) = 0.0;  // parameter 6 (position 5)
  const i64 m = 8;
  Array1<double> ai = Array1<double>::sized(m * (m + 1) / 2, 0.0);
  for (i64 i = 1; i <= m; ++i)
    for (i64 j = 1; j <= i; ++j) ai(packed_lower(i, j)) = static_cast<double>(10 * i + j);
  Error_handler errh;
  prscore(errh, {.score = score, .gammas = gammas, .ai = ai, .type_codes = types, .skip_position = 3,
                 .codes = codes, .n = n, .markers = markers, .constraint_codes = con, .file_root = root});
  ASSERT_FALSE(errh.terminate);
  const std::vector<std::string> sco = lines(root + ".sco");
  ASSERT_EQ(sco.size(), 5u);
  EXPECT_EQ(sco[0], "       Gamma    TypeC   ConC    Score    VCcode");
  // Parameters 1 (position 1), 3 (2, its own code), 7 (6), 8 (7, first
  // written negative code); 5 names another parameter, 6 has a zero score.
  const std::vector<i64> written{1, 3, 7, 8};
  const std::vector<i64> position{1, 2, 6, 7};
  const std::vector<i64> vccode{0, 3, 0, 1};
  for (std::size_t j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    const std::string& l = sco[j + 1];
    EXPECT_EQ(std::stoll(l.substr(0, 4)), written[j]);
    EXPECT_DOUBLE_EQ(std::stod(l.substr(4, 14)), 0.5 * static_cast<double>(written[j]));
    EXPECT_DOUBLE_EQ(std::stod(l.substr(26, 16)), 10.0 * static_cast<double>(position[j]));
    EXPECT_EQ(std::stoll(l.substr(42, 6)), vccode[j]);
  }
  // Record j: AI(k(j), k(1..j)); the fourth record (4 values) fits a line.
  const std::vector<std::string> aim = lines(root + ".aim");
  ASSERT_EQ(aim.size(), 4u);
  EXPECT_DOUBLE_EQ(std::stod(aim[0]), 11.0);
  EXPECT_DOUBLE_EQ(std::stod(aim[2].substr(0, 16)), 61.0);
  EXPECT_DOUBLE_EQ(std::stod(aim[2].substr(32, 16)), 66.0);
  EXPECT_DOUBLE_EQ(std::stod(aim[3].substr(48, 16)), 77.0);
  std::filesystem::remove_all(dir);
}

TEST(Prscore, SixValuesSpanTwoLinesAndNoParametersGiveTheHeadingOnly) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "prscore_test_2";
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "job").string();
  const i64 n = 6;
  Array1<double> gammas = Array1<double>::sized(n, 1.0), markers = Array1<double>::sized(n, 0.0);
  Array1<i64> ones = Array1<i64>::sized(n, 1), zeros = Array1<i64>::sized(n, 0);
  Array1<double> score = Array1<double>::sized(n, 1.0);
  Array1<double> ai = Array1<double>::sized(n * (n + 1) / 2, 2.0);
  Error_handler errh;
  prscore(errh, {.score = score, .gammas = gammas, .ai = ai, .type_codes = ones, .codes = zeros, .n = n,
                 .markers = markers, .constraint_codes = ones, .file_root = root});
  ASSERT_FALSE(errh.terminate);
  // Records of 1..5 values take one line each, the sixth two.
  EXPECT_EQ(lines(root + ".aim").size(), 7u);
  prscore(errh, {.score = score, .gammas = gammas, .ai = ai, .type_codes = ones, .codes = zeros, .n = 0,
                 .markers = markers, .constraint_codes = ones, .file_root = root});
  EXPECT_EQ(lines(root + ".sco").size(), 1u);
  EXPECT_EQ(lines(root + ".aim").size(), 0u);
  // A folder that does not exist: the error names the file.
  Error_handler bad;
  prscore(bad, {.score = score, .gammas = gammas, .ai = ai, .type_codes = ones, .codes = zeros, .n = n,
                .markers = markers, .constraint_codes = ones, .file_root = (dir / "none" / "job").string()});
  EXPECT_TRUE(bad.terminate);
  ASSERT_GE(bad.count, 1);
  EXPECT_EQ(bad.message(1).message, "unable to open file " + (dir / "none" / "job").string() + ".sco");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex
