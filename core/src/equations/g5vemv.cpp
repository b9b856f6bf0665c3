// Missing-value patterns: see g5vemv.hpp.
#include "equations/g5vemv.hpp"

#include <string>

namespace tarvex {

// Codes each unit by its present traits and numbers the distinct codes. The outputs are references
// inside the const argument struct, so they are written even though `a` is const.
void g5vemv(Error_handler& errh, const G5vemv_args& a) {
  Frame frame(errh, "G5VEMV");
  using i64 = std::int64_t;
  const i64 n = a.n_traits;
  a.n_patterns = 0;
  if (n < 2) {
    a.lcode = Array1<i64>();
    a.lcode.allocate(1, 0);
    a.patterns = Array2<i64>();
    a.patterns.allocate(1, 5, 1, 0);
    return;
  }
  // A pattern code has one bit per trait in a signed 8-byte integer: more
  // traits than it has value bits would overflow it.
  if (n > max_pattern_traits) {
    eht_add(errh, {.message = "missing-value patterns are coded for at most " + std::to_string(max_pattern_traits) +
                              " traits; this analysis has " + std::to_string(n),
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  i64 units = 0;
  for (i64 s = 1; s <= a.n_sections; ++s) units += a.sections(1, s) / n;
  // Each unit adds at most one pattern, so the unit count bounds the table's columns; those past
  // n_patterns stay zero.
  if (!a.lcode.try_allocate(1, units, 0) || !a.patterns.try_allocate(1, 5, 1, units, 0)) {
    eht_add_alloc_fail(errh, 5 * units);
    return;
  }
  i64 u = 0;    // units so far
  i64 pos = 0;  // values so far
  for (i64 s = 1; s <= a.n_sections; ++s) {
    const i64 first_pattern = a.n_patterns + 1;  // patterns are not shared between sections
    const i64 c = a.sections(3, s);
    const i64 su = a.sections(1, s) / n;
    for (i64 k = 1; k <= su; ++k) {
      ++u;
      i64 w = 0;
      for (i64 t = 1; t <= n; ++t) {
        // Shifting before adding makes trait 1 the top bit: with three traits and only the second
        // missing, w goes 1, 2, 5.
        w *= 2;
        if (a.responses(a.index(pos + t)) != emv_missing) w += 1;
      }
      // Must advance before the all-missing `continue`, or the next unit would reread these
      // values.
      pos += n;
      if (w == 0) {
        a.lcode(u) = 0;
        continue;
      }
      i64 found = 0;
      // Starting at first_pattern gives a code already seen in an earlier section a new entry
      // here.
      for (i64 p = first_pattern; p <= a.n_patterns; ++p)
        if (a.patterns(1, p) == w) {
          found = p;
          break;
        }
      if (found > 0) {
        a.patterns(2, found) += 1;
      } else {
        found = ++a.n_patterns;
        a.patterns(1, found) = w;
        // With c = 2, a pattern's first unit stores 300000001 and its third makes it 300000003;
        // the count must stay below emv_structure_unit.
        a.patterns(2, found) = (c + 1) * emv_structure_unit + 1;
      }
      a.lcode(u) = found;
    }
  }
  if (a.n_patterns == 0) {
    a.patterns = Array2<i64>();
    a.patterns.allocate(1, 5, 1, 0);
  }
}

void g5vemc(const Array1<std::int64_t>& lcode, std::int64_t n_units, const double* values, std::int64_t stride,
            Array1<double>& sums, std::int64_t n_patterns) {
  for (std::int64_t p = 1; p <= n_patterns; ++p) sums(p) = 0.0;
  // Units coded 0 add nothing; with stride 4, unit 3 reads values[8].
  for (std::int64_t i = 1; i <= n_units; ++i)
    if (lcode(i) > 0) sums(lcode(i)) += values[(i - 1) * stride];
}

}  // namespace tarvex
