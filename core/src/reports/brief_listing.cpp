// The brief listing and the selection index: see brief_listing.hpp.
// Labels are blank-padded to a common width before they meet the A edit
// descriptors, so that a field takes the leading characters of its label.
#include "reports/brief_listing.hpp"

#include <algorithm>
#include <cmath>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Wider than the A20, A30, A31 and A32 fields below; without the padding, Fortran's A edit would
// right-justify a label shorter than its field.
constexpr i64 label_width = 48;
// Keeps a record within the formats: the header repeats its group 20 times and selind's record has
// 40 reals, two per index.
constexpr i64 max_indexes = 20;
constexpr double zero_solution = 1e-10;
// A C-inverse diagonal above this with |t| below the single-precision
// 0.001 marks a standard error that looks inflated.
constexpr double suspicious_diagonal = 1000.0;
constexpr i64 suspicious_limit = 10;

std::string padded(std::string text, i64 width = label_width) {
  if (static_cast<i64>(text.size()) < width) text.resize(static_cast<std::size_t>(width), ' ');
  return text;
}

void line(const Brief_listing_args& a, std::string_view format, const std::vector<Fortran_value>& items) {
  write_line(*a.out, a.listing_unit, fformat(format, items));
}

// A count or a factor number held as a real among the "gindex" values;
// -1 for a value that is no such number.
i64 whole_number(double x) {
  // The range test comes before the cast so that the conversion is defined; NaN fails the
  // comparisons and gives -1, as does 2.5.
  return x >= 0.0 && x <= 1e15 && x == std::floor(x) ? static_cast<i64>(x) : -1;
}

// The display of level k of a term in its solution table.
Brief_level level_of(const Brief_term& t, i64 k) {
  // An empty result here makes the caller show the level by its position k.
  const bool lookup = t.factor_code > 0 && !(t.function_code >= -27 && t.function_code <= -24) && t.level;
  if (!lookup) return {};
  // For function code -15 the levels start at the argument: with argument 4, k = 1 asks for level
  // 4.
  return t.level(t.function_code == -15 ? k + t.argument - 1 : k);
}

// The selection index of an interaction term (its .sli file and the
// coefficients in the listing); a notice when the "gindex" values do not fit
// the term.
void selection_index(Error_handler& errh, const Brief_listing_args& a, const Brief_term& t, i64 first_equation,
                     i64 offset) {
  const i64 c = whole_number(a.selection_index[0]);
  const i64 L = t.t1 <= t.t2 ? t.t1 : t.t2;
  // The coefficients must form whole sets of L, and the span must hold all c of them after its two
  // leading entries.
  if (t.factor_code != 0 || L < 1 || c < 1 || c % L != 0 ||
      static_cast<i64>(a.selection_index.size()) - 2 < c) {
    eht_add(errh, "selection Index calculation failed", etype_notice);
    return;
  }
  // With L = 3 and c = 12 there are 4 indexes; those past max_indexes are dropped.
  const i64 N = std::min(c / L, max_indexes);
  const std::string file = concat({without_trailing_blanks(a.file_root), ".sli"});
  std::int32_t unit = -1;
  if (fu_open_new_unit(unit, {.file = file, .status = "replace", .form = "formatted", .action = "write"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .terminate = true});
    return;
  }
  const bool afresh = a.position == "ASIS";
  if (afresh) {
    std::vector<Fortran_value> head{padded(t.factor_name ? t.factor_name(t.t1 <= t.t2 ? 2 : 1) : "")};
    for (i64 k = 1; k <= N; ++k) {
      head.emplace_back(std::string("Index"));
      head.emplace_back(k);
      head.emplace_back(std::string("SE"));
    }
    fu_write_formatted(unit, "(A32,20(A8,I2,A10))", head);
  }
  const std::span<const double> sol(&(*a.solutions)(offset + 1), static_cast<std::size_t>(t.size));
  selind(errh, {.solutions = sol, .L = L, .coefficients = a.selection_index.subspan(2, static_cast<std::size_t>(c)),
                .N = N, .T1 = t.t1, .T2 = t.t2, .element = a.element, .first_equation = first_equation, .term = &t,
                .scale = a.scale, .unit = unit});
  // Closed before the error check, so the unit is released even when selind fails.
  fu_close(unit);
  if (errh.terminate || !afresh) return;
  write_line(*a.out, a.listing_unit, " Coefficients for indexes written to " + file);
  for (i64 k = 1; k <= N; ++k) {
    std::vector<Fortran_value> row{k};
    // The coefficients start at position 2 of the zero-based span: for L = 3, k = 2, j = 1 this
    // reads position 5, the fourth coefficient.
    for (i64 j = 1; j <= L; ++j) row.emplace_back(a.selection_index[static_cast<std::size_t>(1 + (k - 1) * L + j)]);
    line(a, "(I6,20F9.4)", row);
  }
}

}  // namespace

// Sums half of each diagonal contribution and each off-diagonal pair once, then doubles the total.
// With c = (1, -1), diagonal elements 4 and 3 and off-diagonal 1, the sum is 2 + 1.5 - 1 = 2.5,
// giving 5 before scaling.
double getcii(std::span<const double> c, i64 m, i64 v, i64 b, const Cinv_element& element, i64 f, double scale) {
  // With f = 10, m = 3 and v = 2, stride 1 covers equations 13, 14, 15, while stride 5 covers 11,
  // 16, 21.
  const i64 first = b == 1 ? f + m * (v - 1) : f + (v - 1);
  double sum = 0.0;
  for (i64 i = 0; i < m; ++i) {
    const double ci = c[static_cast<std::size_t>(i)];
    if (ci == 0.0) continue;
    const i64 e = first + i * b;
    // The stored lower triangle of row e within the index's equations.
    sum += 0.5 * ci * ci * element(e, e);
    // Counting back from row i keeps the column below the row, so the upper triangle is not asked
    // for.
    for (i64 q = 1; q <= i; ++q) sum += ci * element(e, e - q * b) * c[static_cast<std::size_t>(i - q)];
  }
  return scale * 2.0 * sum;
}

void selind(Error_handler& errh, const Selind_args& a) {
  Frame frame(errh, "SELIND");
  Array1<double> values;
  if (a.N < 1 || !values.try_allocate(1, 2 * a.N, 0.0)) {
    eht_add_alloc_fail(errh, 2 * a.N);
    return;
  }
  const bool second_smaller = a.T2 == a.L;
  const i64 levels = second_smaller ? a.T1 : a.T2;
  const int larger = second_smaller ? 1 : 2;
  for (i64 level = 1; level <= levels; ++level) {
    for (i64 k = 1; k <= a.N; ++k) {
      const std::span<const double> coef = a.coefficients.subspan(static_cast<std::size_t>((k - 1) * a.L),
                                                                  static_cast<std::size_t>(a.L));
      double value = 0.0;
      for (i64 j = 1; j <= a.L; ++j) {
        // The second factor runs fastest in the solutions. With T1 = 4, T2 = 3, level 2 and j = 1
        // this is position 4; with T1 = 2, T2 = 5, level 3 and j = 2 it is 8. The stride given to
        // getcii must follow the same layout.
        const i64 at = second_smaller ? (level - 1) * a.T2 + j : (j - 1) * a.T2 + level;
        value += coef[static_cast<std::size_t>(j - 1)] * a.solutions[static_cast<std::size_t>(at - 1)];
      }
      const double variance =
          getcii(coef, a.L, level, second_smaller ? 1 : a.T2, a.element, a.first_equation, a.scale);
      values(2 * k - 1) = value;
      // A negative variance is raised to zero so that the square root does not yield NaN.
      values(2 * k) = std::sqrt(std::max(variance, 0.0));
    }
    std::vector<Fortran_value> record{
        padded(a.term != nullptr && a.term->factor_level ? a.term->factor_level(larger, level) : "", 32)};
    for (i64 x = 1; x <= 2 * a.N; ++x) record.emplace_back(values(x));
    fu_write_formatted(a.unit, "(a32, 40f10.4)", record);
  }
}

void l_aidrpt_brief_dump(Error_handler& errh, const Brief_listing_args& a) {
  Frame frame(errh, "L_AIDRPT_BRIEF_DUMP");
  if (a.out == nullptr || a.solutions == nullptr || a.singular == nullptr) return;
  const Array1<double>& sol = *a.solutions;
  const Array1<double>& singular = *a.singular;
  // Integer division: up to D = 10 the quotient is 0 and the table is shown; from D = 11 it needs
  // override_level = -1, which makes the product 0.
  const bool table = (a.D / 11) * (1 + a.override_level) < 1;
  if (table) {
    line(a, "(/, 21x,                                                  "
            "'Solution       Standard Error    T-value     T-prev')",
         {});
  }
  const bool has_index = a.selection_index.size() >= 2;
  const i64 index_term = has_index ? whole_number(a.selection_index[1]) : 0;
  // The single-precision constant widened to double lies slightly above 0.001, so a t-value of
  // 0.001 still counts as small.
  const double small_t = static_cast<double>(0.001f);
  i64 suspicious = 0;
  i64 offset = 0;  // effects before the term
  for (const Brief_term& t : a.terms) {
    const i64 start = offset;
    // Advanced before the skip below, because a term that is passed over still occupies its
    // equations and later terms must keep their positions.
    offset += t.size;
    if (t.fitted == 0 || t.size < 1 || offset > sol.size()) continue;
    // A term reaching past D, or a missing C-inverse, falls through to the one-line summary.
    if (offset <= a.D && a.cinv != nullptr) {
      if (table) line(a, "(i4, 1x, a30)", {t.number, padded(t.label)});
      double d_prev = 0.0;
      for (i64 k = 1; k <= t.size; ++k) {
        const i64 j = start + k;
        const double d = (*a.cinv)(packed_lower(j, j));
        // A level without a positive diagonal gets no row, and storing its d also suppresses
        // T-prev for the next level, which is compared with its immediate predecessor alone.
        if (d <= 0.0) {
          d_prev = d;
          continue;
        }
        const double se = std::sqrt(d * a.scale);
        const double tv = sol(j) / se;
        // Counted even when no table is printed, so the warning at the end does not depend on D.
        if (d > suspicious_diagonal && std::abs(tv) < small_t) ++suspicious;
        if (table) {
          std::vector<Fortran_value> items;
          const Brief_level shown = level_of(t, k);
          std::string format = "(i21, 2g15.6, 2f10.2)";
          if (shown.label) {
            format = "(1x, a20, 2g15.6, 2f10.2)";
            items.emplace_back(padded(*shown.label));
          } else {
            items.emplace_back(shown.code ? *shown.code : k);
          }
          items.insert(items.end(), {sol(j), se, tv});
          if (k > 1 && d_prev > 0.0) {
            // Variance of the difference of two neighbouring levels: with d = 4, d_prev = 3,
            // covariance 1 and scale 2 it is (4 + 3 - 2) * 2 = 10. If it is not positive the item
            // is left out, and the format ends after the t-value.
            const double v = (d + d_prev - 2.0 * (*a.cinv)(packed_lower(j, j - 1))) * a.scale;
            if (v > 0.0) items.emplace_back((sol(j) - sol(j - 1)) / std::sqrt(v));
          }
          line(a, format, items);
        }
        d_prev = d;
      }
      continue;
    }
    if (has_index && t.number == index_term) {
      // Effect start + 1 is equation start + 2, as the response takes equation 1; the solutions
      // are addressed by effect and so take start itself.
      selection_index(errh, a, t, start + 2, start);
      // A notice about unsuitable values does not stop here, so the term still gets its summary
      // line.
      if (errh.terminate) return;
    }
    i64 zero = 0, none = 0;
    for (i64 j = start + 1; j <= offset; ++j)
      if (std::abs(sol(j)) <= zero_solution) {
        ++zero;
        // Singular effects are counted among the zero ones. If there are any, the line reports
        // them instead of the zeros: 5 zero effects of which 2 are singular print as 2 singular.
        if (singular(j) == 0.0) ++none;
      }
    if (zero == 0) {
      line(a, "(i4, 1x, a31, i8, ' effects fitted')", {t.number, padded(t.label), t.fitted});
    } else if (none == 0) {
      line(a, "(i4, 1x, a31, i8, ' effects fitted (', i8,            ' are zero)')",
           {t.number, padded(t.label), t.fitted, zero});
    } else {
      line(a, "(i4, 1x, a31, i8, ' effects fitted (+', i8,           ' singular)')",
           {t.number, padded(t.label), t.fitted, none});
    }
  }
  // The warning needs at least 11 such effects over all the tabled terms together.
  if (suspicious > suspicious_limit) {
    eht_add(errh,
            "standard errors of fixed effects appear too large, it is possible that a singularity was not "
            "detected, try adjusting the tolerance",
            etype_warning);
  }
}

}  // namespace tarvex
