// The parameter history: saving an iteration with the oscillation check of
// the wrapped ring, the block print of six iterations and the final table,
// both on the residual-check unit in their fixed layouts.
#include "iteration/keepgm.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The first count takes i5 and the next seven i11 behind a blank, so one format serves rows of up
// to eight slots; fmt_reals lays out its columns the same way.
const char* const fmt_counts = "(a, i5, 7(1x,i11))";
const char* const fmt_reals = "(a, f10.3, 7(1x,f11.3))";
const double change_cap_high = double(9999.9f);
const double change_cap_low = double(-999.9f);

// The length excludes the string's terminator, so code 1 gives the first letter and codes outside
// the table give a blank, which keeps the column in place.
std::string kind_letter(i64 code) {
  constexpr i64 letters = sizeof(gtype_letters) - 1;
  if (code < 1 || code > letters) return " ";
  return std::string(1, gtype_letters[code - 1]);
}

// A change shown in tenths: N = round(1000 d) times 0.1 in single precision,
// relative to `base` when asked, capped for its field.
double shown_change(double d, double base, bool relative) {
  // Rounding comes before the division, so a change smaller than 0.0005 shows as 0 however small
  // the base. With base 2.0 and d = 0.1, N is 100, the tenths give 10.0 and the relative result is
  // 5.0, a percentage.
  const float tenth = float(std::llround(1000.0 * d)) * 0.1f;
  double c = double(tenth);
  if (relative) c = c / base;
  if (c > 9999.0) c = change_cap_high;
  if (c < -999.0) c = change_cap_low;
  return c;
}

// Tells whether parameter i swings between iterations. It must run while slots 2..6 still hold the
// five previous saves in order, that is, before the wrapped save overwrites slot 2. q is the value
// of the present iteration and r the proposal for the next.
bool oscillates(const Parameter_history& h, i64 i, double q, double r, i64 kind, i64 c_h,
                const Array1<i64>* m) {
  const Array2<double>& H = h.H;
  // A parameter still equal to its slot 1 value is passed over, and the two latest saves must both
  // have had a full step (1000 thousandths).
  if (H(1, i) == q || h.g(4, 5) != 1000 || h.g(4, 6) != 1000) return false;
  if (r == 0.0) return false;
  const bool same_sign = (r > 0.0) == (q > 0.0);
  // With equal signs the gap must exceed 5% of the sum, roughly a tenth of the value: q = 1.0 and
  // r = 1.2 give 0.091 and go on, r = 1.05 gives 0.024 and stops here. Opposite signs need no such
  // gap.
  if (same_sign && !(std::abs((r - q) / (q + r)) > 0.05)) return false;
  const bool m_excluded = m && (*m)(i) >= 4 && (*m)(i) <= 7;
  if (kind == gtype_correlation && c_h > 0 && !m_excluded) {
    auto sq = [](double x) { return x * x; };
    // d1 sums squared differences of neighbouring saves and d2 those of saves two apart. A
    // two-step cycle such as 0.8, 0.2, 0.8, 0.2, 0.8 gives d1 = 1.08 and d2 = 0, so it is
    // reported; steady movement makes d2 too large.
    const double d1 = sq(H(4, i) - H(5, i)) + sq(H(2, i) - H(3, i)) + sq(H(5, i) - H(6, i));
    const double d2 = sq(H(3, i) - H(5, i)) + sq(H(2, i) - H(4, i)) + sq(H(4, i) - H(6, i));
    return 1e-6 * d1 > d2;
  }
  const double h3 = H(3, i), h4 = H(4, i), h5 = H(5, i), h6 = H(6, i);
  // Five changes in a row must alternate strictly in direction, the proposed one included; two
  // equal neighbours are enough to fail the test.
  return (h3 > h4 && h4 < h5 && h5 > h6 && h6 < q && q > r) || (h3 < h4 && h4 > h5 && h5 < h6 && h6 > q && q < r);
}

void write_counter_rows(std::int32_t unit, const Parameter_history& h, const std::vector<i64>& slots,
                        const char* logl_label) {
  auto counts = [&](const char* label, i64 row) {
    std::vector<Fortran_value> items{std::string(label)};
    for (i64 s : slots) items.emplace_back(h.g(row, s));
    fu_write_formatted(unit, fmt_counts, items);
  };
  counts(" Iteration", 1);
  std::vector<Fortran_value> logl{std::string(logl_label)};
  for (i64 s : slots) logl.emplace_back(h.f(s));
  fu_write_formatted(unit, fmt_reals, logl);
  counts(" Change % ", 2);
  counts(" Adjusted ", 3);
  std::vector<Fortran_value> steps{std::string(" StepSz")};
  for (i64 s : slots) steps.emplace_back(0.001 * static_cast<double>(h.g(4, s)));
  fu_write_formatted(unit, fmt_reals, steps);
}

}  // namespace

// Discards the whole earlier record, slot position and block counter included. A negative NGAMMA
// counts as 0.
bool keepgm_initialise(Error_handler& errh, Parameter_history& hist, i64 NGAMMA) {
  hist = Parameter_history{};
  if (!hist.H.try_allocate(1, keepgm_slots, 1, std::max<i64>(NGAMMA, 0), 0.0) ||
      !hist.f.try_allocate(1, keepgm_slots, 0.0) || !hist.g.try_allocate(1, 4, 1, keepgm_slots, 0)) {
    eht_add_alloc_fail(errh, keepgm_slots * std::max<i64>(NGAMMA, 1));
    return false;
  }
  return true;
}

// Before the first wrap slots_in_use is 0, so the middle loop is empty and S = 4 gives 1, 2, 3, 4.
// After it the oldest ring slot follows S: S = 3 gives 1, 4, 5, 6, 2, 3.
Array1<i64> keepgm_chronological_slots(const Parameter_history& h) {
  std::vector<i64> order;
  if (h.S >= 1) order.push_back(1);
  for (i64 s = h.S + 1; s <= h.slots_in_use; ++s) order.push_back(s);
  for (i64 s = 2; s <= h.S; ++s) order.push_back(s);
  return Array1<i64>::from(order);
}

void keepgm_save_and_adjust(Error_handler& errh, Parameter_history& h, const Keepgm_save_args& a) {
  Frame frame(errh, "KEEPGM_SAVE_AND_ADJUST");
  const Array1<double>& q = *a.q;
  Array1<double>& r = *a.r;
  // Saves fill slots 1 to 6, then the seventh goes back to slot 2, so a block becomes ready at
  // saves 6, 11, 16 and the oscillation check runs at saves 7, 12, 17.
  h.S += 1;
  *a.block_ready = h.S == keepgm_ring_last && a.print_history;
  bool reset = false;
  if (h.S == keepgm_slots) {
    h.S = 2;
    h.slots_in_use = keepgm_ring_last;
    const double f5 = h.f(5), f6 = h.f(6);
    // The log-likelihood must have turned at the previous save: -100, -98 and now -99 is a peak
    // and counts, while a steady rise leaves the proposals alone.
    const bool turned = (f5 < f6 && f6 > a.LogL) || (f5 > f6 && f6 < a.LogL);
    if (a.print_history && turned && a.iteration >= 2) {
      for (i64 i = 1; i <= a.NGAMMA; ++i) {
        if (!oscillates(h, i, q(i), r(i), (*a.kind)(i), a.c_h, a.m)) continue;
        if (!reset) eht_add(errh, "oscillating parameter reset at iteration " + to_string_integer_i8b(a.iteration),
                            etype_note);
        reset = true;
        // Only the proposal moves, so q = 1.2 and r = 0.8 continue from 1.0; the history still
        // stores q.
        const double mid = (q(i) + r(i)) / 2.0;
        eht_add(errh,
                "given " + fformat("E12.6", {q(i)}) + ", resetting " + fformat("E12.6", {r(i)}) + " to " +
                    fformat("E12.6", {mid}),
                etype_continuation);
        r(i) = mid;
      }
    }
  }
  // In slot 1 the next loop overwrites these zeros. They remain when iteration 1 is saved again in
  // a later slot, and comparisons with slot 1 are then made against 0.
  if (a.iteration == 1)
    for (i64 i = 1; i <= a.NGAMMA; ++i) h.H(1, i) = 0.0;
  const i64 s = h.S;
  for (i64 i = 1; i <= a.NGAMMA; ++i) h.H(s, i) = q(i);
  h.g(1, s) = a.iteration;
  h.g(2, s) = a.change;
  h.g(3, s) = a.adjusted;
  h.g(4, s) = a.step_size;
  h.f(s) = a.LogL;
  // Applied once per save, however many parameters were reset.
  if (reset) *a.step_factor *= 0.4;
}

void keepgm_to_resfile(Parameter_history& h, const Keepgm_block_args& a) {
  if (!a.print_history) return;
  // Counts calls with printing on, not blocks printed, so the title appears at the first call even
  // if no block is ready yet.
  h.blocks += 1;
  if (h.blocks == 1) fu_write_formatted(a.unit, "(/, ' Convergence sequence of variance parameters')", {});
  if (!a.block_ready) return;
  fu_end_line(a.unit);
  // Plain slot order is chronological here because a block is ready only when S is 6.
  write_counter_rows(a.unit, h, {1, 2, 3, 4, 5, 6}, " LogL ");
  for (i64 i = 1; i <= a.NGAMMA; ++i) {
    if (h.H(1, i) == (*a.r)(i)) continue;
    const double v = std::abs((*a.format_values)(i));
    const char* fmt = v < 10.0     ? "(i4, a2, 6(1x,f11.6), f7.1)"
                      : v < 1000.0 ? "(i4, a2, 6(1x,f11.4), f7.1)"
                                   : "(i4, a2, 6(1x,f11.2), f7.1)";
    std::vector<Fortran_value> items{i, kind_letter((*a.kind)(i))};
    for (i64 s = 1; s <= 6; ++s) items.emplace_back(h.H(s, i));
    const double h5 = h.H(5, i);
    // Too near 0 to divide by, so the row ends after the six values and the last field of the
    // format stays unused.
    if (std::abs(h5) < 1e-7) {
      fu_write_formatted(a.unit, "(i4, a2, 6(1x,f11.6), f7.1)", items);
      continue;
    }
    items.emplace_back(shown_change(h.H(6, i) - h5, h5, true));
    fu_write_formatted(a.unit, fmt, items);
  }
}

void keepgm_print(const Parameter_history& h, const Keepgm_print_args& a) {
  if (!a.print_history || h.S < 1) return;
  const Array1<i64> order = keepgm_chronological_slots(h);
  fu_end_line(a.unit);
  write_counter_rows(a.unit, h, order.vec(), " LogL");
  for (i64 i = 1; i <= a.NGAMMA; ++i) {
    const double cur = (*a.current)(i);
    if (cur == gamma_missing || cur == h.H(1, i)) continue;
    const double A = (*a.final_values)(i);
    const double w = h.H(h.S, i);
    std::vector<Fortran_value> items{i, kind_letter((*a.kind)(i))};
    for (i64 s : order) items.emplace_back(h.H(s, i));
    items.emplace_back(A);
    // The change is a percentage of the last saved value only when that is above 1e-7. Otherwise
    // it is 100 times the difference: w = -0.5 and A = -0.48 show 2.0.
    items.emplace_back(shown_change(A - w, w, w > 1e-7));
    const char* fmt = (std::abs(A) < 1e-7 || std::abs(w) < 1e-7 || std::abs(A) < 10.0)
                          ? "(i4, a2, 7(1x,f11.6), f7.1)"
                      : std::abs(A) < 1000.0 ? "(i4, a2, 7(1x,f11.4), f7.1)"
                                             : "(i4, a2, 7(1x,f11.2), f7.1)";
    fu_write_formatted(a.unit, fmt, items);
  }
  if (a.compare_a != a.compare_b)
    fu_write_formatted(a.unit,
                       "(                                                         ' Each LogL value pertains to the "
                       "parameter values listed below it.'            , /, ' Where iteration numbers are repeated, "
                       "the parameter values were obtained', /,                                           ' by "
                       "regressing towards the previous iteration.')",
                       {});
}

}  // namespace tarvex
