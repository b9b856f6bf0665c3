// g5vimps: the end of one imputation round. Writes the round's non-zero
// second-column solutions to the .bui file, packs the round's variance
// parameters on the variance scale (sigma^2 first when the first parameter
// is 0 and sigma^2 is not 1), damps the parameters and accumulates them after
// the burn-in, writes the .aiv record, and adds the round's solutions to A.
// Round 1 leaves nothing accumulated in P and writes the .aiv count line.
#include <algorithm>
#include <cmath>

#include "file_units.hpp"
#include "iteration/imputation/g5vimp.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Values per line of an .aiv record.
constexpr i64 aiv_per_line = 5;

}  // namespace

i64 g5vimps(const G5vimps_args& a) {
  const i64 N = a.N, NG = a.NGAMMA;
  i64 outcome = 0;
  auto keep = [&](i64 rc) {
    if (outcome == 0 && rc != 0) outcome = rc;
  };
  if (a.print) {
    for (i64 i = 2; i <= N; ++i)
      if (a.s(N + i) != 0.0)
        keep(fu_write_formatted(a.bui_unit, "(I4,I6,G14.6)", {a.R, i, a.s(N + i)}));
  }
  const bool retained = a.R > a.b;
  i64 G = 0;
  if (NG >= 1 && a.GAMMAS(1) == 0.0 && a.sigma2 != 1.0) {
    G = 1;
    a.P(2 * NG + 1) = a.sigma2;
    if (retained) {
      a.P(1) += a.sigma2;
      a.P(NG + 1) += a.sigma2 * a.sigma2;
    }
  }
  for (i64 i = 1; i <= NG; ++i) {
    if (std::abs(a.GAMMAS(i)) <= imp_parameter_floor) continue;
    const double v = a.GAMMAS(i) * a.sigma2;
    ++G;
    a.P(2 * NG + G) = v;
    if (retained) {
      if (a.J > 0) a.GAMMAS(i) += (a.previous(i) - a.GAMMAS(i)) * static_cast<double>(a.J) / 100.0;
      a.P(i) += v;
      a.P(NG + i) += v * v;
    }
  }
  if (a.R == 1) {
    a.P.fill(0.0);
    if (a.print) keep(fu_write_formatted(a.aiv_unit, "(i6, 5g14.6)", {G}));
  }
  if (a.print) {
    std::vector<Fortran_value> line{a.R - a.b};
    for (i64 k = 1; k <= G; ++k) {
      line.emplace_back(a.P(2 * NG + k));
      if (k % aiv_per_line == 0 || k == G) {
        keep(fu_write_formatted(a.aiv_unit, k <= aiv_per_line ? "(i6, 5g14.6)" : "(6x, 5g14.6)", line));
        line.clear();
      }
    }
    if (G == 0) keep(fu_write_formatted(a.aiv_unit, "(i6, 5g14.6)", line));
  }
  if (retained) {
    ++a.n_retained;
    for (i64 i = 2; i <= N; ++i) {
      const double si = a.s(i);
      if (si == 0.0) continue;
      a.A(N + i) += si;
      a.A(2 * N + i) += si * si;
      a.A(3 * N + i) += a.sigma2 * a.D(i);
    }
  }
  return outcome;
}

}  // namespace tarvex
