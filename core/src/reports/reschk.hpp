// The residual checks of one residual section, written to the residual-check
// file (unit 11) after the fit: per trait a character plot of residuals
// against fitted values, the slopes of log |residual| on log fitted value,
// histograms of the residuals (prdist), and one line per record that holds
// a possible outlier, whose count also goes to the listing (unit 7).
// Values of t traits per record are adjacent: (trait k, record i) at
// (i - 1) t + k; -1e-37 marks a missing residual. Frame "RESCHK".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"

namespace tarvex {

struct Reschk_args {
  // in
  std::int64_t section = 1;
  std::span<const double> residuals;
  std::span<const double> further1;   // printed beside outliers when extra1 != 0 and extra2 > 2
  std::span<const double> further2;
  std::span<const double> fitted;
  std::int64_t n = 0;                 // records
  std::int64_t t = 1;                 // traits
  bool outlier_lines = true;
  std::int64_t extra1 = 0;
  std::int64_t extra2 = 0;
  std::int32_t unit = 11;             // residual-check file
  std::int32_t listing = 7;
  std::span<const std::int64_t> record_numbers;  // printed for record i when given (n of them)
};

// What the checks found, for the caller and for tests.
struct Reschk_result {
  std::int64_t outliers = 0;          // records reported
  bool notice = false;                // a first slope above 0.4
};

Reschk_result reschk(Error_handler& errh, const Reschk_args& a);

// The 8-character tag of a section in the plot headers ("_RvE_1" for 1).
std::string reschk_section_tag(std::int64_t section);

// Summary and histogram of every column of the r x c matrix x ((row j,
// column i) at (j - 1) c + i) on `unit`, titled name_A, name_B, ...;
// nothing for fewer than 10 rows or a unit of 5 or below, and the routine
// stops at a column with fewer than 10 values or no spread.
void prdist(std::span<const double> x, std::int64_t r, std::int64_t c, std::int32_t unit, bool print,
            std::string_view name);

}  // namespace tarvex
