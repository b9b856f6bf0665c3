// The pieces of the .pvs listing that are plain text: a factor set wrapped
// when the names of a line pass 40 characters, and numbers written a fixed
// count to a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "predictions/prediction_listing.hpp"

namespace tarvex {
namespace {

using Lines = std::vector<std::string>;

TEST(PredictionListing, FactorSetsWrapAfterFortyCharactersOfNames) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    Lines want;
  };
  const Case cases[] = {
      {"empty set: no heading", {}, {}},
      {"one name", {"site"}, {"The SIMPLE averaging set: site"}},
      // Sums 8, 16, ..., 40 stay on the heading line; 48 starts a new one.
      {"six names of eight",
       {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd", "eeeeeeee", "ffffffff"},
       {"The SIMPLE averaging set: aaaaaaaa bbbbbbbb cccccccc dddddddd eeeeeeee", " ffffffff"}},
      // Trailing blanks of a fixed-length name count for nothing.
      {"padded names", {"x   ", "block   "}, {"The SIMPLE averaging set: x block"}},
      // A name longer than the limit stands on a line of its own.
      {"a long name alone",
       {std::string(41, 'n'), "m"},
       {"The SIMPLE averaging set:", " " + std::string(41, 'n'), " m"}},
  };
  for (const Case& c : cases) EXPECT_EQ(l_dump_factors("The SIMPLE averaging set", c.names), c.want) << c.what;
}

TEST(PredictionListing, NumbersAreWrittenAFixedCountToALine) {
  Lines notes{"first"};
  l_set_notes_to_vector(notes, {0.5, 0.25, 1.0, 12.125, -3.0}, 2, "f9.3");
  EXPECT_EQ(notes, (Lines{"first", "     0.500     0.250", "     1.000    12.125", "    -3.000"}));
  Lines none;
  l_set_notes_to_vector(none, {}, 10, "f8.4");
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarvex
