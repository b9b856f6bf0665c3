// What the two working-variate routines of a residual section (g5vwvr, the
// section's variates; g5vwvx, their records' contributions) share: the
// choice between their multivariate and univariate forms by the section's
// trait count, and the pass over the traits of a multivariate section that
// serves each unit's pattern inverse row by row (g5vxxm). Args is either
// routine's argument record; both name the section's units the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "equations/g5vxxr.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Under the routine's frame, its multivariate form for more than one trait,
// else its univariate form.
template <class Args, std::size_t N>
void by_trait_count(Error_handler& errh, const char (&routine)[N], const Args& a,
                    void (*multi)(Error_handler&, const Args&), void (*uni)(Error_handler&, const Args&)) {
  Frame frame(errh, routine);
  if (a.n_traits > 1) {
    multi(errh, a);
  } else {
    uni(errh, a);
  }
}

// For t = 1..a.n_traits in turn: out(., u) is row t of unit u's pattern
// inverse Sigma_p^-1 for the `units` units from a.first_unit + 1, the trait
// structure in struc column `tc`; then use(t). False after an error of the
// server or a false of use.
template <class Args, class Use>
bool each_trait_row(Error_handler& errh, const Args& a, std::int64_t tc, std::int64_t units, Array2<double>& out,
                    Array1<std::int64_t>& cursor, Use use) {
  for (std::int64_t t = 1; t <= a.n_traits; ++t) {
    g5vxxm(errh, G5vxxm_args{.out = out, .o = t, .nrec = units, .n = a.n_traits, .lcode = *a.lcode,
                             .lcode_offset = a.first_unit, .struc = a.struc, .column = tc, .work = a.ev.work,
                             .scale = nullptr,
                             .t = 0, .known = a.known, .cursor = cursor, .patterns = *a.patterns});
    if (errh.terminate) return false;
    if (!use(t)) return false;
  }
  return true;
}

}  // namespace tarvex
