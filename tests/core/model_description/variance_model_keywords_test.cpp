// The variance-model keyword table that both model readers use: no keyword
// is hidden behind an earlier, shorter one, every structure code a model
// line can name has a keyword, and a name finds the model it begins with.
#include "model_description/variance_model_keywords.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvex {
namespace {

TEST(VarianceModelKeywords, NoKeywordIsHiddenByAnEarlierOne) {
  for (std::size_t j = 0; j < variance_keywords.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      SCOPED_TRACE(std::string(variance_keywords[i].letters) + " before " + std::string(variance_keywords[j].letters));
      EXPECT_NE(variance_keywords[j].letters.substr(0, variance_keywords[i].letters.size()),
                variance_keywords[i].letters);
    }
  }
}

TEST(VarianceModelKeywords, EveryNamedStructureCodeHasAKeyword) {
  std::set<std::int64_t> codes;
  for (const Variance_keyword& k : variance_keywords) codes.insert(k.code);
  // Code 30 (a reduced-rank form) is only reached through "rr"/"xfa", which carry 31.
  for (std::int64_t c = scode_iden; c <= scode_xfa; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(codes.count(c), c == scode_rrnk ? 0u : 1u);
  }
}

TEST(VarianceModelKeywords, FirstKeywordOfAName) {
  struct Case {
    const char* name;
    std::int64_t code;  // -1: no keyword
  };
  // The codes as the model line documents them, written as numbers.
  const Case cases[] = {
      {"id", 0},     {"idv", 0},    {"ar1", 1},    {"ar3v", 1},   {"ma2", 2},    {"arma", 3},   {"armah", 3},
      {"coru", 4},   {"corb", 5},   {"corgh", 6},  {"own", 7},    {"sar2", 8},   {"euc", 9},    {"exp", 10},
      {"gau", 11},   {"iexp", 12},  {"igau", 13},  {"ieuc", 14},  {"sph", 15},   {"aexp", 16},  {"agau", 17},
      {"lin", 18},   {"lvr", 19},   {"ainv", 20},  {"nrm", 20},   {"ped", 20},   {"giv1", 21},  {"grm", 21},
      {"cir", 22},   {"mat", 23},   {"diag", 24},  {"us", 25},    {"mthr", 25},  {"fa2", 26},   {"chol2", 27},
      {"ante1", 28}, {"facv2", 29}, {"xfa3", 31},  {"rr2", 31},   {"x", -1},     {"", -1},      {"cor", -1},
      {"a", -1},     {"zero", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Variance_keyword* k = first_variance_keyword(c.name);
    if (c.code < 0) {
      EXPECT_EQ(k, nullptr);
    } else {
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->code, c.code);
    }
  }
}

}  // namespace
}  // namespace tarvex
