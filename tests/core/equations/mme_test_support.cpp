// Bodies of the helpers declared in mme_test_support.hpp.
#include "mme_test_support.hpp"

namespace tarvex::test {

Dense dense_zero(i64 n) { return Dense(n + 1, std::vector<double>(n + 1, 0.0)); }

Assembled assemble(const Dense& c, i64 neqd) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  Assembled out;
  Error_handler errh;
  eqs_init_store(errh, out.store, n, neqd, 0);
  out.xsmd.allocate(1, packed_lower(neqd, neqd), 0.0);
  for (i64 i = 1; i <= n; ++i) {
    // Restarts with each row and is passed by reference through that row's eqs_add calls, made in
    // ascending column order.
    i64 cursor = 0;
    for (i64 j = 1; j <= i; ++j) {
      // A sparse row that already received an off-diagonal entry also gets its diagonal, even at
      // 0.0; a row with no nonzero is never added.
      const bool touched_diag = (j == i && i > neqd && out.store.IX(2, i - neqd) != eqs_untouched);
      if (c[i][j] != 0.0 || touched_diag) eqs_add(errh, out.xsmd, out.store, neqd, i, j, c[i][j], cursor);
    }
  }
  return out;
}

i64 fill_count(const Dense& c, i64 neqd, const Array2<i64>& order) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  std::vector<std::set<i64>> adj(static_cast<std::size_t>(n + 1));
  std::vector<i64> pos(static_cast<std::size_t>(n + 1));
  // Inverts row 2 of the order, so the sets below hold positions and q < p means "eliminated
  // later".
  for (i64 p = 1; p <= n; ++p) pos[static_cast<std::size_t>(order(2, p))] = p;
  for (i64 i = neqd + 1; i <= n; ++i)
    for (i64 j = neqd + 1; j < i; ++j)
      if (c[i][j] != 0.0) {
        adj[static_cast<std::size_t>(pos[i])].insert(pos[j]);
        adj[static_cast<std::size_t>(pos[j])].insert(pos[i]);
      }
  i64 fill = 0;
  for (i64 p = n; p > neqd; --p) {
    std::vector<i64> lower;
    for (i64 q : adj[static_cast<std::size_t>(p)])
      if (q < p) lower.push_back(q);
    // Eliminating p joins its remaining neighbours pairwise. With lower = {2, 3, 4} and only 2-3
    // linked, 2-4 and 3-4 are new, so fill grows by 2.
    for (std::size_t x = 0; x < lower.size(); ++x)
      for (std::size_t y = x + 1; y < lower.size(); ++y)
        if (adj[static_cast<std::size_t>(lower[x])].insert(lower[y]).second) {
          adj[static_cast<std::size_t>(lower[y])].insert(lower[x]);
          ++fill;
        }
  }
  return fill;
}

Array2<i64> natural_order(i64 n) {
  Array2<i64> o = Array2<i64>::sized(2, n);
  // The identity is its own inverse, so both rows hold p.
  for (i64 p = 1; p <= n; ++p) o(1, p) = o(2, p) = p;
  return o;
}

}  // namespace tarvex::test
