// The variance-class name table: the names by class code at the creation
// length, cut to a short length, and a length that writes nothing.
#include "variance_structures/smtext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

// Gathers the names for codes -2 to 15 into a zero-based vector, 18 strings in all, so the name of
// a code sits at index code + 2. In the three-character list "xxx" at index 6 is therefore code 4,
// and the blank at index 8 is code 6.
std::vector<std::string> named_entries(const Array1<std::string>& names) {
  std::vector<std::string> out;
  for (std::int64_t code = -2; code <= 15; ++code) out.push_back(names(code));
  return out;
}

TEST(VarianceClassNames, CutToThreeCharacters) {
  Array1<std::string> names = new_variance_class_names(3);
  smtext(names, 3);
  EXPECT_EQ(named_entries(names),
            (std::vector<std::string>{"NRM", "Wei", "ID ", "AR ", "MA ", "ARM", "xxx", "COR", "   ", "OWN", "DIA",
                                      "US ", "FA ", "CHO", "ANT", "FAC", "SAR", "XFA"}));
}

TEST(VarianceClassNames, TwelveCharactersAndBlankKnownMatrixEntries) {
  Array1<std::string> names = new_variance_class_names();
  EXPECT_EQ(names.lbound(), -112);
  EXPECT_EQ(names.ubound(), 15);
  smtext(names, 12);
  EXPECT_EQ(names(-1), "Weights     ");
  EXPECT_EQ(names(4), "xxxx        ");
  // Code 6 has no name, yet its entry is still padded to the full twelve blanks instead of being
  // left empty.
  EXPECT_EQ(names(6), std::string(12, ' '));
  EXPECT_EQ(names(13), "FACV        ");
  EXPECT_EQ(names(-3), std::string(12, ' '));
  EXPECT_EQ(names(-112), std::string(12, ' '));
}

TEST(VarianceClassNames, LengthBelowOneWritesNothing) {
  // The entries are already twelve blanks when created, so finding them unchanged after a length
  // of 0 shows that nothing was written.
  Array1<std::string> names = new_variance_class_names();
  smtext(names, 0);
  for (std::int64_t code = -2; code <= 15; ++code) EXPECT_EQ(names(code), std::string(12, ' '));
}

}  // namespace
}  // namespace tarvex
