// g5vimpaccum: one submodel's solutions after its pass of a round. The
// working block of A takes both columns of the current vector; a retained
// round (after the burn-in) adds the solutions, their squares and the
// within-round sampling variance sigma^2 x reciprocal pivot; the current
// solutions of the block are cleared for the next submodel.
#include "iteration/imputation/g5vimp.hpp"

namespace tarvex {

void g5vimpaccum(const G5vimpaccum_args& a) {
  const std::int64_t N = a.N;
  for (std::int64_t t = a.lo; t <= a.hi; ++t) {
    a.A(t) = a.V(t) + a.V(N + t);
    if (a.retained) {
      a.A(N + t) += a.V(t);
      a.A(2 * N + t) += a.V(t) * a.V(t);
      a.A(3 * N + t) += a.sigma2 * a.D(t);
    }
    a.V(t) = 0.0;
  }
}

}  // namespace tarvex
