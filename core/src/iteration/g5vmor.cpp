// g5vmor: see g5vmor.hpp. One pass over the terms.
#include "iteration/g5vmor.hpp"

namespace tarvex {

void g5vmor(std::int64_t nfact, const Array1<std::int64_t>& term_size, Array2<std::int64_t>& eqorder,
            const Array1<std::int64_t>& tyfact) {
  eqorder(1, 1) = 0;
  eqorder(2, 1) = 1;
  std::int64_t p = 1;
  // With sizes 2 and 3 and the second term marked, row 1 becomes 0, 1, 1, -2, -2, -2.
  for (std::int64_t t = 1; t <= nfact; ++t) {
    const std::int64_t term = tyfact(t) == g5vmor_marked_type ? -t : t;
    for (std::int64_t k = 1; k <= term_size(t); ++k) {
      // Advanced before the writes, since position 1 is already filled; a term of size zero takes
      // no position.
      ++p;
      eqorder(1, p) = term;
      eqorder(2, p) = p;
    }
  }
}

}  // namespace tarvex
