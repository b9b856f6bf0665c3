// g5vwvv and g5vwvl: add a scaled dense vector (keys 1..n) or a scaled
// indexed vector (keys j(1..n)) into one sorted working-variate list. The walk
// resumes from the last touched node, so increasing keys cost one pass over
// the list. Elements of magnitude <= 1e-15 after scaling are not stored; a
// scale below 1e-15 skips the call. New nodes come from the free chain while
// it lasts, else from lx + 1. The pool grows before the walk so that it can
// take one new node per element; a growth failure is followed by a
// continuation message and ends the call with the pool unchanged.
// The routines run once per record and equation, so their frame is entered
// only on the paths that can report: a message sees the same stack as if
// the frame had been entered on entry, and the common path pays nothing.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "equations/wv_triplet_pool.hpp"

namespace tarvex {

namespace {

struct Walk_names {
  const char* realloc_message;
  const char* routine;
};

// The routine's frame around a path that can report.
class Reporting_frame {
 public:
  Reporting_frame(Error_handler& errh, const Walk_names& names) : errh_(errh), name_(names.routine) {
    eht_enter(errh_, name_);
  }
  ~Reporting_frame() { eht_leave(errh_, name_); }
  Reporting_frame(const Reporting_frame&) = delete;
  Reporting_frame& operator=(const Reporting_frame&) = delete;

 private:
  Error_handler& errh_;
  std::string_view name_;
};

// Grows the pool to at least `request` nodes; false (after the continuation
// message) when the growth failed.
bool grow_for_walk(Error_handler& errh, Wv_pool& pool, std::int64_t request,
                   const Walk_names& names) {
  const Reporting_frame frame(errh, names);
  growll(errh, pool, request);
  if (pool.mx >= request && !errh.terminate) return true;
  eht_add(errh, {.message = names.realloc_message, .etype = etype_continuation});
  return false;
}

// A new node: the free-chain head while its next is set, else lx + 1 (which
// abandons the chain). Returns 0 when the pool cannot supply one. Inline:
// the compiler then keeps it in the walk, which takes a node per new key.
inline std::int64_t new_node(Error_handler& errh, Wv_pool& pool, std::int64_t still_to_add,
                      const Walk_names& names) {
  if (!wv_pool_chain_ready(pool) && pool.lx + 1 > pool.node.ubound()) {
    // Only reachable when the free count claimed more nodes than the chain held.
    if (!grow_for_walk(errh, pool, std::max(2 * pool.mx, pool.lx + 1 + still_to_add), names)) return 0;
  }
  return wv_pool_take_node(pool);
}

template <class Key_of>
void add_scaled(Error_handler& errh, Wv_pool& pool, std::int64_t start, double s,
                const Array1<double>& x, std::int64_t n, Key_of key_of, const Walk_names& names) {
  if (std::abs(s) < wv_tiny) return;
  if (pool.lx > pool.mx - 2 * n && pool.nwvfr < n) {
    // Doubling alone may not leave room for n new nodes in a small pool.
    if (!grow_for_walk(errh, pool, std::max(2 * pool.mx, pool.lx + 2 * n), names)) return;
  }
  if (pool.nwvfr < 0) return;
  if (pool.mx < pool.lx) {
    const Reporting_frame frame(errh, names);
    eht_add(errh, {.message = "something went wrong, expected lx <= mx: lx = " + std::to_string(pool.lx) +
                              ", mx = " + std::to_string(pool.mx),
                   .etype = etype_internal,
                   .routine = names.routine});
    return;
  }
  std::int64_t c = start;
  std::int64_t last_key = 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    const double t = s * x(i);
    if (std::abs(t) <= wv_tiny) continue;
    const std::int64_t key = key_of(i);
    // Keys out of order would otherwise be linked behind larger ones.
    if (key <= last_key) c = start;
    last_key = key;
    c = wv_list_place<true>(pool, c, key, t, [&] { return new_node(errh, pool, n - i, names); });
    if (c == 0) return;
  }
}

}  // namespace

void g5vwvv(Error_handler& errh, Wv_pool& pool, std::int64_t start, double s,
            const Array1<double>& x, std::int64_t n) {
  add_scaled(errh, pool, start, s, x, n, [](std::int64_t i) { return i; },
             {.realloc_message = "reallocation error thrown in G5VWVV", .routine = "G5VWVV"});
}

void g5vwvl(Error_handler& errh, Wv_pool& pool, std::int64_t start, double s,
            const Array1<double>& x, const Array1<std::int64_t>& j, std::int64_t n) {
  add_scaled(errh, pool, start, s, x, n, [&j](std::int64_t i) { return j(i); },
             {.realloc_message = "reallocation error thrown in G5VWVL", .routine = "G5VWVL"});
}

}  // namespace tarvex
