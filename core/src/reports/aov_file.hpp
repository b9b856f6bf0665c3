// The analysis-of-variance file of the Wald tests: its numerator-DF
// section, the table of the NumDF that each fixed term keeps as the terms
// fitted before it are absorbed. Written as formatted lines on an open
// unit; a write failure ends nothing (the file is a listing).
#pragma once

#include <cstdint>
#include <string>

#include "lbound_array.hpp"

namespace tarvex {

// Blocks are in equation order (block 1 the last model term); T is the
// NumDF table (T(i, j), i <= j). Row M names model term M and lists under
// the labels m, m-1, ..., M the NumDF of each later-or-equal term after
// model terms 1..M-1 have been eliminated.
void write_aov_numdf_section(std::int32_t unit, std::int64_t m, const Array1<std::string>& names,
                             const Array2<std::int64_t>& T);

// The marginality pattern of the conditional tests. Positions as in the
// conditional tests (1 the last fitted term, n = the pattern's order);
// pattern(j, i) is the code of term j in the test of term i, shown with
// the letters ".I-*Cc"; model_codes are shown as the letter 64 + code.
// `own_tests` adds the legend of the user's tests, `numerical` the lines
// on the c terms that the numerical DenDF ignore.
struct Aov_pattern_args {
  const Array1<std::string>* names = nullptr;  // by position
  const Array1<std::int64_t>* numdf = nullptr;  // by position
  const Array2<std::int64_t>* pattern = nullptr;
  const Array1<std::int64_t>* model_codes = nullptr;
  bool own_tests = false;
  bool numerical = false;
};
void write_aov_pattern_section(std::int32_t unit, const Aov_pattern_args& a);

}  // namespace tarvex
