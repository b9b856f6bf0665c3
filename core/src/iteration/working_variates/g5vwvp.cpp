// g5vwvp: one component matrix applied along its own axis of a direct-product
// vector, row by row as the row server serves it; the matrix is never stored
// whole. A served row whose own diagonal is exactly 0 (or absent) takes the
// caller's value there: 1.0 in an inverse step, where such a row is an
// excluded level, 0.0 in a derivative step. Row-server failures end the call.
#include "iteration/working_variates/g5vwvr.hpp"

#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

void g5vwvp(Error_handler& errh, const G5vwvp_args& a) {
  Frame frame(errh, "G5VWVP");
  const std::int64_t n = a.o;
  const std::int64_t total = a.inner * n * a.outer;
  for (std::int64_t i = 1; i <= total; ++i) a.out(i) = 0.0;
  Array1<double> row;
  Array1<std::int64_t> cols, cursor;
  if (!row.try_allocate(1, n, 0.0) || !cols.try_allocate(1, n + 1, 0) || !cursor.try_allocate(1, n + 1, 0)) {
    eht_add_alloc_fail(errh, n + 1);
    return;
  }
  auto at = [&](std::int64_t in, std::int64_t l, std::int64_t ou) { return ((ou - 1) * n + (l - 1)) * a.inner + in; };
  for (std::int64_t j = 1; j <= n; ++j) {
    std::int64_t count = 0;
    std::int64_t index = j - 1;
    g5vvrw(errh, G5vvrw_args{.row = row, .cols = cols, .count = count, .index = index, .n = n,
                             .triple = a.triple, .struc = &a.struc(1, a.structure), .work = a.work, .b = a.b,
                             .vclass = a.struc(struc_class, a.structure), .known = a.known, .cursor = cursor});
    if (errh.terminate) return;
    bool has_diagonal = false;
    for (std::int64_t k = 1; k <= count; ++k) {
      const std::int64_t c = cols(k);
      double m = row(c);
      if (c == j) {
        has_diagonal = true;
        if (m == 0.0) m = a.zero_diagonal;
      }
      if (m == 0.0) continue;
      for (std::int64_t ou = 1; ou <= a.outer; ++ou)
        for (std::int64_t in = 1; in <= a.inner; ++in) a.out(at(in, j, ou)) += m * a.in(at(in, c, ou));
    }
    if (!has_diagonal && a.zero_diagonal != 0.0) {
      for (std::int64_t ou = 1; ou <= a.outer; ++ou)
        for (std::int64_t in = 1; in <= a.inner; ++in) a.out(at(in, j, ou)) += a.zero_diagonal * a.in(at(in, j, ou));
    }
  }
}

}  // namespace tarvex
