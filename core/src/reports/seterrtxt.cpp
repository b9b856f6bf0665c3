// seterrtxt: failure code to failure text, first matching band wins (see
// seterrtxt.hpp). The two texts that asked the user to send the job to a
// person name the library's maintainers instead.
#include "reports/seterrtxt.hpp"

#include <algorithm>

namespace tarvex {

namespace {
// Turns a numeric failure code into a fixed text and lays that text over the start of the caller's
// string. failure_text tests the codes from the top down, and seterrtxt pads and writes what it
// returns. Code 3020 links the two: it selects its own text in the first function and triggers the
// extra listing lines in the second.
constexpr std::int64_t code_xfa_three_way = 3020;
}  // namespace

// The order of the tests carries meaning. The upper bands have only a lower bound, so each relies
// on the higher ones having returned already, and a single code must stand before the band that
// contains it: 2130 would otherwise read as the AIDGGI failure, and 333 as the pedigree one.
std::string_view failure_text(std::int64_t c) {
  if (c > 300000) return "Invalid Poisson data";
  if (c >= 200001) return "Invalid binary data";
  if (c >= 100001) return "Out of memory absorbing";
  if (c >= 3901) return "Failed forming R scores: Increase memory?";
  if (c == code_xfa_three_way) return "Error on 3-way structure having a reduced rank XFA term";
  if (c == 3015) return "XFA structures can only be used cross I for now";
  if (c == 3123) return "Failed forming G scores: GRM matrix size mismatch?";
  if (c >= 3000) return "Failed forming G scores: Increase memory?";
  if (c == 2130) return "No or Negative residual variation";
  if (c >= 2001 && c <= 2999) return "PROGRAM failed in AIDGGI";
  if (c >= 1026 && c <= 2000) return "Failed absorbing C matrix";
  if (c >= 1006 && c <= 1025) return "Variance structure is not positive definite";
  if (c >= 1001 && c <= 1005) return "Correlation structure is not positive definite";
  if (c == 999) return "IEEE_NAN numeric processing error: please report this job, with its data, to the library's maintainers";
  if (c >= 500 && c <= 998) return "Tarvex failed in ABSorption: please report this job, with its data, to the library's maintainers";
  if (c >= 400 && c <= 499) return "Tarvex failed in AIABS: Increase memory?";
  if (c == 333) return "Tarvex failed to build MME (XXG)";
  if (c == 315) return "Tarvex failed to form XFA factors (XXF)";
  if (c >= 300 && c <= 399) return "Tarvex failed while processing the Pedigree";
  if (c == 280) return "Residual Variance is Zero";
  if (c >= 130 && c <= 299) return "PROGRAMMING error AIXDWX";
  if (c >= 111 && c <= 129) return "PROGRAMMING error G5VVRW (aigetr)";
  if (c >= 101 && c <= 110) return "PROGRAMMING error";
  if (c == 95) return "Insufficient submodels for !RBGIBBS";
  if (c >= 51 && c <= 100) return "Prediction error";
  if (c == 44) return "Variance structure does not match data";
  if (c == 3) return "Negative Sum of Squares";
  if (c == 4) return "Failed to process MYOWNGDG files";
  if (c == 5) return "Inconsistent correlated factors";
  if (c == 6) return "Insufficient workspace.";
  if (c == 9) return "Increase workspace or restructure the model";
  if (c >= 7 && c <= 50) return "Failed ordering equations. Increase workspace";
  if (c == 2) return "Pedigree factor has wrong size";
  // Reached by 1000, by 1, and by zero and negative codes, which no test above matches.
  return failure_text_default;
}

void seterrtxt(std::int64_t code, std::string& text, const Text_output& out) {
  const std::string_view t = failure_text(code);
  // A 25-character text gets 35 blanks, so no tail of a longer earlier text shows within the first
  // 60 characters.
  const std::size_t n = std::max(failure_text_width, t.size());
  // Makes sure n characters exist, so the replace below swaps n for n and leaves the length alone.
  if (text.size() < n) text.resize(n, ' ');
  std::string padded(t);
  padded.resize(n, ' ');
  text.replace(0, n, padded);
  if (code == code_xfa_three_way) {
    write_line(out, unit_listing, " A 3-way structure involving a reduced rank XFA term");
    write_line(out, unit_listing, "         must have the XFA term first (or last); if an NRM/GRM term");
    write_line(out, unit_listing, "         \u00eds also involved, it must be last (or first).");
  }
}

}  // namespace tarvex
