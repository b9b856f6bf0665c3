// Coding numeric data values as pedigree identifiers: missing values, values
// beyond 1e8, known and unknown identifiers in integer and name directories,
// and that a lookup never changes the directory.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "fit_job/pdcode.hpp"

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

}  // namespace
}  // namespace tarvex
