// The equations that the fold of an extended factor-analytic structure with
// zero specific variances removed (g5vxxf), kept as they were assembled
// before the fold. A removed equation e of variable z at level b of the rest
// of the term has no solution of its own: u_e = sum_l lambda(z, l) u of the
// factor equations of level b. Its assembled row (right-hand side and the
// coefficients with every other equation) gives what the reduced equations
// no longer hold: Z_e' P y = rhs - C(e, .) u, the record side of the
// working variates, and the coefficients c_e = C(e, w) that the scores of
// the loadings of z need (the design of the reduced equations depends on
// them). One Xfa_fold per folded structure of a term.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tarvex {

struct Xfa_removed_equation {
  std::int64_t equation = 0;
  std::int64_t variable = 0;  // z, 1..variables
  std::int64_t level = 0;     // b, level of the rest of the term
  double rhs = 0.0;
  double diagonal = 0.0;
  // C(e, w) for every other equation w (dense ones included), ascending w.
  std::vector<std::pair<std::int64_t, double>> coefficients;
};

struct Xfa_fold {
  std::int64_t offset = 0;        // the term's equations are offset + 1 onwards
  std::int64_t first = 0;         // the structure's first parameter among the gammas
  std::int64_t position = 1;      // 1 outermost, 2 innermost
  std::int64_t factors = 0;       // k
  std::int64_t order = 0;         // variables + factors
  std::int64_t other_levels = 0;  // L, levels of the rest of the term
  std::int64_t variables = 0;     // p
  std::vector<Xfa_removed_equation> removed;  // ascending by equation

  // Equation of variable or factor z (1..order) at level b (1..L).
  std::int64_t equation(std::int64_t z, std::int64_t b) const {
    return position == 1 ? offset + (z - 1) * other_levels + b : offset + (b - 1) * order + z;
  }
  // Parameter index of lambda(z, l) among the gammas.
  std::int64_t loading(std::int64_t z, std::int64_t l) const { return first + variables + (l - 1) * variables + z - 1; }
};

}  // namespace tarvex
