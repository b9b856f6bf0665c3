// Running the transformation program over one record. Constants that were
// single precision in the language's definition are kept as their widened
// float values so results do not move.
#include "aidtrn.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"

namespace tarvex {

namespace {

// Runs the steps of a transformation program over one record, changing its fields in place, and
// tells the caller to keep the record, drop it or treat it as an error. Steps run in order, so a
// later one sees what an earlier one wrote. In each step a missing value is dealt with first, then
// the operand may be fetched from another field, and then a switch applies the code. Longer
// arguments are lists in TRNVAL, found through a position held in the step's argument. Sequence
// counts live on between calls, so they depend on records arriving in order.
constexpr double sub_low = double(0.999999f);
constexpr double sub_high = double(1.000001f);
constexpr double degrees_per_radian = double(57.2958f);
// An absolute margin, used by the replace and "differ" steps; trc_miss and trc_drop compare
// exactly.
constexpr double tolerance = 1e-8;

// Nearest integer, halves away from zero, clamped into the 8-byte range.
std::int64_t nint(double x) {
  // NaN fails both comparisons and becomes INT64_MIN, which the index checks then refuse.
  if (!(x > -9.2e18 && x < 9.2e18)) return x > 0 ? INT64_MAX : INT64_MIN;
  return std::llround(x);
}

bool in_row(const Array1<double>& row, std::int64_t f) { return f >= 1 && f <= row.ubound(); }

// Unlike in_row this accepts index 0, and an index out of range reads as missing instead of
// stopping the step.
double field_or_missing(const Array1<double>& row, std::int64_t f) {
  return (f >= 0 && f <= row.ubound()) ? row(f) : r_missing;
}

// A list position p whose count and `extra` elements after it lie in TRNVAL.
bool list_fits(const Transformation_program& program, std::int64_t p, std::int64_t extra) {
  return p >= 1 && extra >= 0 && p + extra <= program.ntrnval && p + extra <= program.trnval.ubound();
}

// For 0 <= x < n this equals the arcsine of sqrt(x / n) in degrees: x = 25 with n = 100 gives 30.
// Callers move x off the ends of the range first.
double angular(double x, double n) { return std::atan(std::sqrt(x / (n - x))) * degrees_per_radian; }

// Haldane fill of missing marker scores between observed neighbours.
void fill_markers(Array1<double>& row, std::int64_t f, const Transformation_program& program, std::int64_t p) {
  if (!list_fits(program, p, 0)) return;
  const std::int64_t n = nint(program.trnval(p));
  // The list holds n positions, but only the n - 1 fields from f onwards are treated as markers.
  if (n < 2 || !list_fits(program, p, n) || !in_row(row, f) || !in_row(row, f + n - 2)) return;
  const auto P = [&](std::int64_t j) { return program.trnval(p + j); };
  const auto marker = [&](std::int64_t j) -> double& { return row(f + j - 1); };
  // Observed values, so that filled ones never flank later markers.
  std::vector<double> observed(static_cast<std::size_t>(n));
  for (std::int64_t j = 1; j <= n - 1; ++j) observed[static_cast<std::size_t>(j)] = marker(j);
  // U and V carry the last observed score and its position; V stays 0 until one has been met.
  double U = r_missing;
  double V = 0.0;
  for (std::int64_t j = 1; j <= n - 1; ++j) {
    const double value = observed[static_cast<std::size_t>(j)];
    if (value != r_missing) {
      U = value;
      V = P(j);
      continue;
    }
    std::int64_t k = 0;
    for (std::int64_t i = j + 1; i <= n - 1 && j < n - 1; ++i) {
      if (observed[static_cast<std::size_t>(i)] != r_missing) {
        k = i;
        break;
      }
    }
    // Nothing observed to the right: the left score is shrunk by exp(-2d). A row with no observed
    // marker at all has V = 0 and stays missing.
    if (k == 0) {
      if (V > 0.0) marker(j) = U * std::exp(-2.0 * (P(j) - V));
      continue;
    }
    const double W = observed[static_cast<std::size_t>(k)];
    if (U == r_missing) {
      marker(j) = W * std::exp(-2.0 * (P(k) - P(j)));
      continue;
    }
    // r1 and r2 are the recombination fractions to the left and right neighbours and R the one
    // between those neighbours. With both distances 0.1, r1 = r2 = 0.0906 and R = 0.1648, so two
    // neighbours scored 1 give about 0.980, and scores 1 and -1 cancel to 0.
    const double r1 = (1.0 - std::exp(-2.0 * (P(j) - V))) / 2.0;
    const double r2 = (1.0 - std::exp(-2.0 * (P(k) - P(j)))) / 2.0;
    const double R = r1 + r2 - 2.0 * r1 * r2;
    marker(j) = (r2 * (1.0 - r2) * (1.0 - 2.0 * r1) * U + r1 * (1.0 - r1) * (1.0 - 2.0 * r2) * W) / (R * (1.0 - R));
  }
}

// The executor's view of the dominance entry: a count g at p and the first
// source field g + 1 places on; anything outside TRNVAL or the row is skipped.
void dominance(Array1<double>& row, std::int64_t f, const Transformation_program& program, std::int64_t p) {
  if (!list_fits(program, p, 0)) return;
  const std::int64_t g = nint(program.trnval(p));
  if (g < 2 || !list_fits(program, p, g + 1)) return;
  const std::int64_t source = nint(program.trnval(p + g + 1));
  for (std::int64_t j = 0; j < g - 1; ++j) {
    if (!in_row(row, source + j) || !in_row(row, f + j)) return;
    const double x = row(source + j);
    // Scores of -1 and 1 both become 1, and 0 becomes -1.
    row(f + j) = x == r_missing ? r_missing : 2.0 * x * x - 1.0;
  }
}

}  // namespace

// Replaces a packed date by a day number in which 1 January 1900 is day 1. On failure value is
// left as it was, so the caller can still report it.
bool julian(double& value, double layout) {
  const std::int64_t v = static_cast<std::int64_t>(std::trunc(value + 0.5));
  const int form = layout < 1.5 ? 1 : (layout >= 2.5 ? 3 : 2);
  std::int64_t D = 0, M = 0, C = 19, Y = 0;
  bool day_at_least_one = false;
  if (form == 1) {
    // The size of v tells the forms apart: 15032024 is ddmmccyy, 150324 is ddmmyy with years up to
    // 32 placed in the 2000s, and 1503 is ddmm in the year 2000.
    if (v > 1010000) {
      D = v / 1000000;
      M = (v % 1000000) / 10000;
      Y = v % 100;
      C = (v % 10000) / 100;
      if (C == 0) C = Y <= 32 ? 20 : 19;
      day_at_least_one = true;
    } else if (v > 10100) {
      D = v / 10000;
      M = (v % 10000) / 100;
      Y = v % 100;
      C = Y <= 32 ? 20 : 19;
      day_at_least_one = true;
    } else {
      D = v / 100;
      M = v % 100;
      C = 20;
      Y = 0;
    }
  } else if (form == 2) {
    D = v % 100;
    M = (v % 10000) / 100;
    if (v > 18000000) {
      C = v / 1000000;
      Y = (v % 1000000) / 10000;
    } else {
      // The same pivot as above, tested on the whole number: yy up to 32 means 20yy.
      C = v <= 329999 ? 20 : 19;
      Y = v / 10000;
    }
  } else {
    D = v % 1000;
    M = 0;
    if (v > 100000) {
      C = v / 100000;
      Y = (v % 100000) / 1000;
    } else {
      C = v <= 32999 ? 20 : 19;
      Y = v / 1000;
    }
  }
  // Years since 1900, accepted from 0 to 299. M = 0 must pass the check below because the
  // day-of-year layout has no month.
  const std::int64_t y = 100 * (C - 19) + Y;
  const bool bad_day = day_at_least_one ? D < 1 : D <= 0;
  if (bad_day || M > 12 || (M >= 1 && D > 31) || y < 0 || y > 299) {
    fu_write_list(6, {Fortran_value(std::string("Date error: ddmmccyy")), Fortran_value(D), Fortran_value(M),
                      Fortran_value(C), Fortran_value(Y), Fortran_value(v), Fortran_value(value)});
    return false;
  }
  static constexpr std::int64_t cumulative[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  std::int64_t day;
  if (M >= 1) {
    // y / 4 already counts the leap day of a leap year, so January and February take one off
    // again. The constant 1 is for 1900, which is counted as a leap year. 1 March 2024 gives 1 +
    // 59 + 45260 + 31 + 1 = 45352.
    day = D + cumulative[M] + 365 * y + y / 4 + 1;
    if (y % 4 == 0 && M <= 2) day -= 1;
  } else {
    // Here D is the day of the year and includes any leap day, so 2024061 gives 61 + 45260 + 31 =
    // 45352, matching the month branch.
    day = D + 365 * y + y / 4;
    if (y % 4 != 0) day += 1;
  }
  value = static_cast<double>(day);
  return true;
}

std::int64_t aidtrn(Error_handler& errh, Array1<double>& row, Transformation_program& program,
                    Random_number_generators& random_state, const Aidtrn_args& args) {
  if (program.ntrn < 1) return record_keep;
  std::int64_t invalid_sink = 0;
  std::int64_t& invalid = args.invalid_operations ? *args.invalid_operations : invalid_sink;
  const std::int64_t r = args.record_number;
  for (std::int64_t k = 1; k <= program.ntrn; ++k) {
    const std::int64_t f = program.trnfld(k);
    std::int64_t code = program.trncod(k);
    const double a = program.trnarg(k);
    // A step whose field lies outside the row is skipped without an error.
    if (!in_row(row, f)) continue;
    double& x = row(f);
    const bool missing = x == r_missing;
    if (missing) {
      if (code == trc_assign || code == trc_na) {
        x = a;
        continue;
      }
      if (code == trc_na_field) {
        x = field_or_missing(row, nint(a));
        continue;
      }
      if (code == trc_drop) {
        if (a == r_missing) return record_drop;
        continue;
      }
      // Other steps leave a missing value missing. These four go on: the first fetches a new
      // value, and the rest work on a run of fields of which only the first is known to be
      // missing.
      if (code != trc_assign_field && code != trc_marker_map && code != trc_rescale && code != trc_dominance) continue;
    }
    double p = a;
    // The field form of an operator takes its operand from field a, or the record number when a is
    // not positive. Removing the offset lets both forms share the cases below.
    if (code >= trc_add + trc_field_operand && code <= trc_greater_equal + trc_field_operand) {
      p = a > 0.0 ? field_or_missing(row, nint(a)) : static_cast<double>(r);
      if (p == r_missing) {
        x = r_missing;
        continue;
      }
      code -= trc_field_operand;
    }
    switch (code) {
      case 1: x = x + p; break;
      case 2: x = x - p; break;
      case 3: x = x * p; break;
      case 4:
        // 0 / 0 leaves x at 0; any other division by zero gives missing and is counted.
        if (p != 0.0) {
          x = x / p;
        } else if (x != 0.0) {
          x = r_missing;
          ++invalid;
        }
        break;
      case 5:
        if (x < 0.0) {
          x = r_missing;
          ++invalid;
        } else if (x == 0.0) {
          if (p == 0.0) {
            x = r_missing;
            ++invalid;
          }
        } else {
          // A power of 0 asks for the natural log, which is why x = 0 is invalid only with p = 0.
          x = p == 0.0 ? std::log(x) : std::pow(x, p);
        }
        break;
      case 6: x = p; break;
      case 7: x = x < p ? 1.0 : 0.0; break;
      case 8: x = x > p ? 1.0 : 0.0; break;
      case 9: x = x == p ? 0.0 : 1.0; break;
      case 10: x = x == p ? 1.0 : 0.0; break;
      case 11: x = x <= p ? 1.0 : 0.0; break;
      case 12: x = x >= p ? 1.0 : 0.0; break;
      case trc_miss:
        if (x == a) x = r_missing;
        break;
      case trc_mod:
        // The remainder keeps the sign of x: -7 with p = 3 gives -1.
        x = p > 0.0 ? x - p * std::trunc(x / p) : std::fabs(x);
        break;
      case trc_drop:
        if (x == a) return record_drop;
        break;
      case trc_date_dmy:
      case trc_date_ymd:
      case trc_date_yd:
        if (!julian(x, a)) {
          eht_add(errh, {.message = "invalid date: " + std::to_string(nint(x)), .ecode = 6});
          return record_error;
        }
        break;
      case trc_set: {
        const std::int64_t pos = nint(a);
        const std::int64_t n = list_fits(program, pos, 0) ? nint(program.trnval(pos)) : 0;
        // The small addition lets 1.9995 count as index 2. With the list 3, 10, 20, 30 that yields
        // 20, and an index outside 1 to 3 yields 0.
        const std::int64_t i = static_cast<std::int64_t>(std::trunc(x + 0.001));
        x = (i >= 1 && i <= n && list_fits(program, pos, i)) ? program.trnval(pos + i) : 0.0;
        break;
      }
      case trc_sub: {
        const std::int64_t pos = nint(a);
        const std::int64_t n = list_fits(program, pos, 0) ? nint(program.trnval(pos)) : 0;
        double found = 0.0;
        for (std::int64_t j = 1; j <= n && list_fits(program, pos, j); ++j) {
          const double v = program.trnval(pos + j);
          // The reverse of trc_set: x becomes the position of the first match, or 0. The band is
          // relative, so its ends swap for negative v, and v = 0 needs an exact match.
          const bool hit = v >= 0.0 ? (v * sub_low <= x && x <= v * sub_high) : (v * sub_high <= x && x <= v * sub_low);
          if (hit) {
            found = static_cast<double>(j);
            break;
          }
        }
        x = found;
        break;
      }
      case trc_replace: {
        const std::int64_t pos = nint(a);
        if (list_fits(program, pos, 2) && std::fabs(x - program.trnval(pos + 1)) < tolerance) x = program.trnval(pos + 2);
        break;
      }
      case trc_rescale: {
        const std::int64_t pos = nint(a);
        if (!list_fits(program, pos, 2)) break;
        const std::int64_t m = nint(program.trnval(pos));
        for (std::int64_t j = 0; j < m && in_row(row, f + j); ++j) {
          double& y = row(f + j);
          // The list holds a field count, an offset and a factor: with offset -10 and factor 0.5,
          // 30 becomes 10.
          if (y != r_missing) y = (y + program.trnval(pos + 1)) * program.trnval(pos + 2);
        }
        break;
      }
      case trc_marker_map: fill_markers(row, f, program, nint(a)); break;
      case trc_dominance: dominance(row, f, program, nint(a)); break;
      case trc_sin: x = std::sin(a * x); break;
      case trc_cos: x = std::cos(a * x); break;
      case trc_min: x = std::min(a, x); break;
      case trc_max: x = std::max(a, x); break;
      // Values beyond 35 in either direction become missing but are not added to the invalid
      // count.
      case trc_exp: x = std::fabs(x) > 35.0 ? r_missing : std::exp(x); break;
      case trc_na:
      case trc_na_field: break;
      case trc_arc: {
        const double n = a;
        double c = x;
        // Empty and full counts are moved in by a quarter: 10 out of 10 is taken as 9.75 and gives
        // about 80.9 degrees.
        if (c <= 0.0) c = 0.25;
        if (n <= c) c = n - 0.25;
        x = angular(c, n);
        break;
      }
      case trc_arcv: {
        const double n = field_or_missing(row, nint(a));
        if (n == r_missing) {
          x = r_missing;
          break;
        }
        double c = x;
        if (c <= 0.0) {
          c = n > 0.25 ? 0.25 : n - 0.25;
        } else if (c >= n) {
          c = n - 0.25;
        }
        // A total of 0 makes c = -0.25, so the result is missing rather than the root of a
        // negative number.
        x = c < 0.0 ? r_missing : angular(c, n);
        break;
      }
      case trc_seq: {
        if (x == 0.0) break;
        if (args.seqcnt == nullptr || f > args.seqcnt->ubound()) break;
        std::int64_t& count = (*args.seqcnt)(f);
        // trnarg(k) is overwritten with the last value seen, and seqcnt keeps the count per field.
        // Inputs 7, 7, 9, 9, 7 become 1, 1, 2, 2, 3, and record 1 starts afresh.
        if (r == 1 || program.trnarg(k) == 0.0) {
          program.trnarg(k) = x;
          count = 1;
          x = 1.0;
        } else if (x != program.trnarg(k)) {
          ++count;
          program.trnarg(k) = x;
          x = static_cast<double>(count);
        } else {
          x = static_cast<double>(count);
        }
        break;
      }
      case trc_norm:
        // The stream follows from the field number, so field 13 draws from stream 4.
        random_state.current_stream = (f % 10) + 1;
        x = g5vnrv(a, random_state);
        break;
      case trc_unif: {
        Array1<double> u = Array1<double>::sized(1);
        g5urnm(u, 1, (f % 5) + 1, random_state);
        x = u(1) * a;
        break;
      }
      case trc_miss_less:
        if (x < a) x = r_missing;
        break;
      case trc_miss_differ:
        if (std::fabs(x - a) > tolerance) x = r_missing;
        break;
      case trc_miss_greater:
        if (x > a) x = r_missing;
        break;
      case trc_drop_less:
        if (x < a) return record_drop;
        break;
      case trc_drop_differ:
        if (std::fabs(x - a) > tolerance) return record_drop;
        break;
      case trc_drop_greater:
        if (x > a) return record_drop;
        break;
      default: break;
    }
  }
  return record_keep;
}

}  // namespace tarvex
