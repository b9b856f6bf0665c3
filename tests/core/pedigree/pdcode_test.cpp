// Coding numeric data values as pedigree identifiers: missing values, values
// beyond 1e8, known and unknown identifiers in integer and name directories,
// and that a lookup never changes the directory.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "pedigree/pdcode.hpp"

namespace tarvex {
namespace {

Identifier_directory finished(std::int64_t kind, const std::vector<std::string>& ids) {
  Error_handler errh;
  Identifier_directory d;
  EXPECT_TRUE(aipack_initialise(errh, d, kind, std::int64_t(ids.size()) + 5));
  for (const auto& s : ids) {
    std::string t = s;
    t.resize(256, ' ');
    Aipack_call c{};
    aipack(errh, t, d, c);
    EXPECT_TRUE(c.isnew) << s;
  }
  std::string t(256, ' ');
  Aipack_call c{.ifail = aipack_finish};
  aipack(errh, t, d, c);
  EXPECT_FALSE(errh.terminate);
  return d;
}

struct Case {
  const char* name;
  double value;
  std::int64_t code;
  bool isnew;
  std::int64_t unknown;  // added to the count
};

TEST(Pdcode, IntegerAndNameDirectories) {
  const std::vector<Case> cases = {
      {"known", 41, 2, false, 0},
      {"known, truncated", 41.9, 2, false, 0},
      {"first", 7, 1, false, 0},
      {"negative known", -3, 3, false, 0},
      {"missing", r_missing, 0, false, 0},
      {"unknown", 8, 0, false, 1},
      {"zero is the unknown identifier", 0, 0, false, 0},
      {"above 1e8", 100000001, 0, true, 0},
      {"below -1e8", -2e8, 0, true, 0},
      {"NaN", std::nan(""), 0, true, 0},
  };
  // Names hold negative numbers; under integer coding "-3" is not an identifier.
  for (const std::int64_t kind : {identifier_kind_integer, std::int64_t{5}}) {
    const bool names = kind != identifier_kind_integer;
    Identifier_directory d = finished(kind, names ? std::vector<std::string>{"7", "41", "-3", "x"}
                                                  : std::vector<std::string>{"7", "41", "900", "12"});
    const Identifier_directory before = d;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (names ? " (names)" : " (integers)"));
      Error_handler errh;
      bool isnew = false;
      std::int64_t unknown = 10;
      const std::int64_t code = pdcode(errh, c.value, d, isnew, unknown);
      const bool integer_negative = !names && c.value == -3;
      EXPECT_EQ(code, integer_negative ? 0 : c.code);
      EXPECT_EQ(isnew, c.isnew);
      EXPECT_EQ(unknown, 10 + (integer_negative ? 1 : c.unknown));
      EXPECT_FALSE(errh.terminate);
    }
    EXPECT_EQ(d.nid, before.nid);
    EXPECT_EQ(d.kind, before.kind);
    EXPECT_TRUE(d.idir == before.idir);
    EXPECT_TRUE(d.iorder == before.iorder);
  }
}

TEST(Pdcode, NegativeValuesLeaveASmallIntegerDirectoryAlone) {
  // Among the first three identifiers a non-integer would switch the coding.
  Identifier_directory d = finished(identifier_kind_integer, {"5", "6"});
  Error_handler errh;
  bool isnew = true;
  std::int64_t unknown = 0;
  EXPECT_EQ(pdcode(errh, -5, d, isnew, unknown), 0);
  EXPECT_EQ(d.kind, identifier_kind_integer);
  EXPECT_EQ(unknown, 1);
  EXPECT_FALSE(isnew);
  EXPECT_EQ(pdcode(errh, 6, d, isnew, unknown), 2);
  // A count of -1 is an ordinary count here, not a request to finish.
  unknown = -1;
  EXPECT_EQ(pdcode(errh, 9, d, isnew, unknown), 0);
  EXPECT_EQ(unknown, 0);
}

// Integer and two-word integer directories, finished or still being built
// (a sorted part of whole blocks and a tail): every value codes to the place
// its identifier took when first met, 0 for one never met (counted) and for
// 0 itself (not counted); "00" is an identifier of its own, but no value
// codes to it.
TEST(Pdcode, WholeNumbersFindTheCodeOfTheirFirstAppearance) {
  // 45 identifiers out of order, so that the sorted part and the tail both hold some.
  std::vector<std::string> ids{"00"};
  for (std::int64_t k = 0; k < 44; ++k) ids.push_back(std::to_string((k * 37) % 101 + 1));
  for (const std::int64_t kind : {identifier_kind_integer, identifier_kind_long_integer}) {
    for (const bool finish : {true, false}) {
      SCOPED_TRACE(std::string(kind == identifier_kind_integer ? "integers" : "long integers") +
                   (finish ? ", finished" : ", being built"));
      Error_handler errh;
      Identifier_directory d;
      ASSERT_TRUE(aipack_initialise(errh, d, kind, 100));
      for (const auto& s : ids) {
        std::string t = " " + s + " ";
        Aipack_call c{};
        aipack(errh, t, d, c);
        ASSERT_TRUE(c.isnew) << s;
      }
      if (finish) {
        std::string t(8, ' ');
        Aipack_call c{.ifail = aipack_finish};
        aipack(errh, t, d, c);
      }
      ASSERT_FALSE(errh.terminate);
      ASSERT_EQ(d.nid, static_cast<std::int64_t>(ids.size()));
      ASSERT_EQ(d.nid == d.maxid, finish);
      ASSERT_NE(d.nid % aipack_block, 0);  // a tail is left unmerged while the directory is built
      for (std::int64_t v = 0; v <= 110; ++v) {
        std::int64_t want = 0;
        for (std::size_t i = 1; i < ids.size(); ++i)
          if (ids[i] == std::to_string(v)) want = static_cast<std::int64_t>(i) + 1;
        bool isnew = true;
        std::int64_t unknown = 0;
        EXPECT_EQ(pdcode(errh, static_cast<double>(v), d, isnew, unknown), want) << v;
        EXPECT_FALSE(isnew);
        EXPECT_EQ(unknown, want == 0 && v != 0 ? 1 : 0) << v;
      }
      EXPECT_EQ(d.nid, static_cast<std::int64_t>(ids.size()));
      EXPECT_FALSE(errh.terminate);
    }
  }
}

}  // namespace
}  // namespace tarvex
