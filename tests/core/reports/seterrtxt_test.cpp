// Failure codes to failure texts: the band edges the code space is cut at,
// the padding over the caller's 60 characters, and the three listing lines
// of the reduced-rank XFA code.
#include "reports/seterrtxt.hpp"

#include <gtest/gtest.h>

#include <map>

#include "string_utilities.hpp"

namespace tarvex {
namespace {

// Each cut in the code space is probed from both sides, so moving one by a single code fails a
// row. The cuts don't all fall the same way: 2000 closes the band below it, while 3000 opens the
// band above.
TEST(Seterrtxt, BandEdges) {
  // Codes with a text of their own sit inside wider bands: 2130 has its own message though 2001
  // and 2999 share another, and 44 differs from both 43 and 45. A lookup that tests the band
  // before the single code would fail these rows. Zero and negative codes give the same text as 1
  // and 1000.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {300001, "Invalid Poisson data"},
      {300000, "Invalid binary data"},
      {200001, "Invalid binary data"},
      {200000, "Out of memory absorbing"},
      {100001, "Out of memory absorbing"},
      {100000, "Failed forming R scores: Increase memory?"},
      {3901, "Failed forming R scores: Increase memory?"},
      {3900, "Failed forming G scores: Increase memory?"},
      {3020, "Error on 3-way structure having a reduced rank XFA term"},
      {3015, "XFA structures can only be used cross I for now"},
      {3123, "Failed forming G scores: GRM matrix size mismatch?"},
      {3000, "Failed forming G scores: Increase memory?"},
      {2999, "PROGRAM failed in AIDGGI"},
      {2130, "No or Negative residual variation"},
      {2001, "PROGRAM failed in AIDGGI"},
      {2000, "Failed absorbing C matrix"},
      {1026, "Failed absorbing C matrix"},
      {1025, "Variance structure is not positive definite"},
      {1006, "Variance structure is not positive definite"},
      {1005, "Correlation structure is not positive definite"},
      {1001, "Correlation structure is not positive definite"},
      {1000, "Convergence Failed"},
      {999, "IEEE_NAN numeric processing error: please report this job, with its data, to the library's maintainers"},
      {998, "Tarvex failed in ABSorption: please report this job, with its data, to the library's maintainers"},
      {500, "Tarvex failed in ABSorption: please report this job, with its data, to the library's maintainers"},
      {499, "Tarvex failed in AIABS: Increase memory?"},
      {400, "Tarvex failed in AIABS: Increase memory?"},
      {399, "Tarvex failed while processing the Pedigree"},
      {333, "Tarvex failed to build MME (XXG)"},
      {315, "Tarvex failed to form XFA factors (XXF)"},
      {300, "Tarvex failed while processing the Pedigree"},
      {299, "PROGRAMMING error AIXDWX"},
      {280, "Residual Variance is Zero"},
      {130, "PROGRAMMING error AIXDWX"},
      {129, "PROGRAMMING error G5VVRW (aigetr)"},
      {111, "PROGRAMMING error G5VVRW (aigetr)"},
      {110, "PROGRAMMING error"},
      {101, "PROGRAMMING error"},
      {100, "Prediction error"},
      {95, "Insufficient submodels for !RBGIBBS"},
      {51, "Prediction error"},
      {50, "Failed ordering equations. Increase workspace"},
      {45, "Failed ordering equations. Increase workspace"},
      {44, "Variance structure does not match data"},
      {43, "Failed ordering equations. Increase workspace"},
      {10, "Failed ordering equations. Increase workspace"},
      {9, "Increase workspace or restructure the model"},
      {8, "Failed ordering equations. Increase workspace"},
      {7, "Failed ordering equations. Increase workspace"},
      {6, "Insufficient workspace."},
      {5, "Inconsistent correlated factors"},
      {4, "Failed to process MYOWNGDG files"},
      {3, "Negative Sum of Squares"},
      {2, "Pedigree factor has wrong size"},
      {1, "Convergence Failed"},
      {0, "Convergence Failed"},
      {-1, "Convergence Failed"},
      {-999, "Convergence Failed"},
  };
  for (const auto& [code, text] : cases) {
    // Many rows expect the same text, so a failure has to name its code to be traced to a row.
    SCOPED_TRACE(code);
    EXPECT_EQ(failure_text(code), text);
  }
}

TEST(Seterrtxt, WritesSixtyCharactersAndKeepsTheRest) {
  std::map<std::int32_t, std::string> units;
  // The output writes into units, which must therefore outlive it.
  const Text_output out = capture_text_output(units);
  // Twice the 60-character field, so that the second half shows whether anything past the field
  // was touched.
  std::string text(120, 'x');
  seterrtxt(2000, text, out);
  // The message has 25 characters, so 35 blanks fill the field and the last 60 x's stay.
  EXPECT_EQ(text, "Failed absorbing C matrix" + std::string(35, ' ') + std::string(60, 'x'));
  // An empty string has no field to overwrite and must grow to the full 60 characters: 38 of
  // message and 22 blanks.
  std::string empty;
  seterrtxt(44, empty, out);
  EXPECT_EQ(empty, "Variance structure does not match data" + std::string(22, ' '));
  // Longer than 60: written whole.
  std::string longer(70, 'x');
  seterrtxt(999, longer, out);
  EXPECT_EQ(longer.substr(0, 35), "IEEE_NAN numeric processing error: ");
  // The message is longer than the 70 characters given, so the string has to grow; a cut message
  // or a leftover x would break the equality.
  EXPECT_EQ(std::string(without_trailing_blanks(longer)), std::string(failure_text(999)));
  // None of the three codes used above may write to any unit.
  EXPECT_TRUE(units.empty());
}

TEST(Seterrtxt, ReducedRankXfaExplainsItselfOnTheListing) {
  std::map<std::int32_t, std::string> units;
  std::string text(60, ' ');
  // failure_text takes no output, so the listing lines can only be checked through seterrtxt.
  seterrtxt(3020, text, capture_text_output(units));
  EXPECT_EQ(units[unit_listing],
            " A 3-way structure involving a reduced rank XFA term\n"
            "         must have the XFA term first (or last); if an NRM/GRM term\n"
            "         \u00eds also involved, it must be last (or first).\n");
  // The lookup above adds the listing's entry if it is absent, so a size of 1 means that no other
  // unit was written.
  EXPECT_EQ(units.size(), 1u);
}

}  // namespace
}  // namespace tarvex
