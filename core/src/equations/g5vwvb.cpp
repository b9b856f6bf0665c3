// g5vwvb: loading transfer of an extended factor-analytic structure. A
// specific level whose variance psi is exactly 0 has no equation of its own
// in the factorisation; its working-variate row is carried by the factor
// levels, so the row of level i in block b is added, times lambda(i, t), into
// the row of factor level n + t of block b. Source rows are left as they are.
// The caller grows the pool first; the last node is never handed out, and
// reaching it is a type-999 message with the work done so far kept.
#include "equations/wv_triplet_pool.hpp"

namespace tarvex {

namespace {

// Equation (list) of level l in block b.
std::int64_t level_equation(const G5vwvb_args& a, std::int64_t l, std::int64_t b) {
  if (a.layout == 1) return a.g + (l - 1) * a.nblocks + b;
  return a.g + (b - 1) * (a.n + a.k) + l;
}

// Adds v at key u of the list at `head`, resuming from `c` (a node of that
// list whose key is <= u, or the head). Returns the node holding u, or 0 after
// the pool-full message.
std::int64_t add_at(Error_handler& errh, Wv_pool& pool, std::int64_t c, std::int64_t u, double v) {
  return wv_list_place<true>(pool, c, u, v, [&]() -> std::int64_t {
    ++pool.lx;
    if (pool.lx < pool.mx && pool.lx <= pool.node.ubound()) return pool.lx;
    eht_add(errh, {.message = "something went wrong with the linked list",
                   .etype = etype_internal,
                   .routine = "G5VWVB"});
    return 0;
  });
}

}  // namespace

void g5vwvb(Error_handler& errh, Wv_pool& pool, const G5vwvb_args& a) {
  Frame frame(errh, "G5VWVB");
  for (std::int64_t i = 1; i <= a.n; ++i) {
    if (a.gammas(a.first + i - 1) != 0.0) continue;
    for (std::int64_t b = 1; b <= a.nblocks; ++b) {
      const std::int64_t source = level_equation(a, i, b);
      if (pool.node(source).key == 0) continue;
      for (std::int64_t t = 1; t <= a.k; ++t) {
        const double lambda = a.gammas(a.first + a.n + (t - 1) * a.n + i - 1);
        const std::int64_t target = level_equation(a, a.n + t, b);
        std::int64_t c = target;
        for (std::int64_t s = source; s != 0; s = pool.node(s).next) {
          const Wv_triplet from = pool.node(s);
          c = add_at(errh, pool, c, from.key, lambda * from.value);
          if (c == 0) return;
        }
      }
    }
  }
}

}  // namespace tarvex
