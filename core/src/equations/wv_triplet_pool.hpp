// Working-variate lists: sorted singly linked lists of (key, next, value)
// nodes held in one growable pool per use (the G pool, the absorption pool,
// the record pool). List h starts at its head node h; keys are working-variate
// numbers 1..nvp, strictly increasing along a list, key 0 marks an empty node.
// Every node comes from the pool: nothing is allocated per node. Growth goes
// through growll only; a failed growth leaves the pool as it was and sets the
// handler's terminate flag. The counters travel with the array in Wv_pool.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// One list node, 24 bytes in this order.
struct Wv_triplet {
  std::int64_t key = 0;   // working-variate number; 0 empty; < 0 in a head: a row kept on a file
  std::int64_t next = 0;  // following node of the same list, 0 at the end
  double value = 0.0;
};
static_assert(sizeof(Wv_triplet) == 24);

// A pool and the four counters that every operation keeps up to date.
struct Wv_pool {
  Array1<Wv_triplet> node;     // 1..mx once allocated
  std::int64_t lx = 0;         // nodes in use (the highest index handed out)
  std::int64_t mx = 0;         // capacity
  std::int64_t free_head = 0;  // node that starts the chain of released nodes; < 1: no chain
  std::int64_t nwvfr = 0;      // nodes on the free chain; negative: the pool is inconsistent
};

// True when the free chain can give a node: its head is in use and has a next.
inline bool wv_pool_chain_ready(const Wv_pool& pool) {
  return pool.free_head >= 1 && pool.free_head <= pool.lx && pool.node(pool.free_head).next != 0;
}

// A node for a new key: the free-chain head while the chain is ready, else
// lx + 1 (which abandons the chain); the caller has grown the pool so that
// lx + 1 fits.
inline std::int64_t wv_pool_take_node(Wv_pool& pool) {
  if (wv_pool_chain_ready(pool)) {
    const std::int64_t fresh = pool.free_head;
    pool.free_head = pool.node(fresh).next;
    --pool.nwvfr;
    return fresh;
  }
  ++pool.lx;
  if (pool.nwvfr > 0) pool.nwvfr = 0;
  return pool.lx;
}

// Places v at key k (> 0) of a list, walking it from node c (its head, or a
// node of it whose key is at most k): an empty head takes the key; a node of
// key k adds v (accumulate) or takes it; a new key takes the node that
// take() hands out (0: none could be had, nothing is placed and 0 returned),
// linked before the first larger key or at the end. Returns the node that
// then holds k, from where a larger key is placed without walking again.
template <bool accumulate, class Take>
inline std::int64_t wv_list_place(Wv_pool& pool, std::int64_t c, std::int64_t k, double v, Take&& take) {
  for (;;) {
    Wv_triplet& here = pool.node(c);
    if (here.key == 0) {
      here.key = k;
      here.value = v;
      return c;
    }
    if (here.key == k) {
      if constexpr (accumulate) here.value += v;
      else here.value = v;
      return c;
    }
    // take() may grow the pool: the nodes are named again after it.
    if (here.key > k) {
      const std::int64_t fresh = take();
      if (fresh == 0) return 0;
      pool.node(fresh) = pool.node(c);
      pool.node(c) = Wv_triplet{.key = k, .next = fresh, .value = v};
      return c;
    }
    if (here.next != 0) {
      c = here.next;
      continue;
    }
    const std::int64_t fresh = take();
    if (fresh == 0) return 0;
    pool.node(fresh) = Wv_triplet{.key = k, .next = 0, .value = v};
    pool.node(c).next = fresh;
    return fresh;
  }
}

// The largest capacity whose byte size fits an unsigned 8-byte integer.
inline constexpr std::int64_t growll_max_capacity = 768614336404564650;
// Values (after scaling) at or below this magnitude are never stored by the
// vector additions; a scale below it skips the whole addition.
inline constexpr double wv_tiny = 1e-15;

// Grows the pool array to `request` nodes, keeping nodes 1..n_used and zeroing
// the rest; capacity := request. A capacity already at least the request
// leaves everything alone. Frame "GROWLL"; failures: code -999 with the
// request, id 1 (growing an existing pool) or 2 (first allocation).
void growll(Error_handler& errh, Array1<Wv_triplet>& pool, std::int64_t n_used,
            std::int64_t& capacity, std::int64_t request);
// The same on a Wv_pool (n_used = lx, capacity = mx).
void growll(Error_handler& errh, Wv_pool& pool, std::int64_t request);

// Starts lists 1..n_lists afresh: their heads are zeroed, lx = n_lists and the
// free chain is emptied. The pool must already hold n_lists nodes (growll).
void wv_pool_start_lists(Wv_pool& pool, std::int64_t n_lists);

// Adds v at key k (> 0) of the list that starts at `head`. A positive hint
// whose node key is <= k starts the walk there and is set to the node that
// then holds k (a hint of 0 stays 0), so increasing keys walk a list once.
// The caller grows the pool before a burst of insertions; when the pool is
// nevertheless full, the insertion is not made and lx is raised above mx so
// that the caller's "lx <= mx" check reports it.
void g5vwvs(Wv_pool& pool, std::int64_t& hint, std::int64_t head, std::int64_t k, double v);

// Adds s*x(i) at key i, i = 1..n, into the list walked from node `start`
// (normally its head). Frame "G5VWVV".
void g5vwvv(Error_handler& errh, Wv_pool& pool, std::int64_t start, double s,
            const Array1<double>& x, std::int64_t n);
// Adds s*x(i) at key j(i), i = 1..n (keys increasing with i). Frame "G5VWVL".
void g5vwvl(Error_handler& errh, Wv_pool& pool, std::int64_t start, double s,
            const Array1<double>& x, const Array1<std::int64_t>& j, std::int64_t n);

// Absorption rows of a run of scalar-R^-1 records held densely while the
// records are passed: a record then adds z_e R^-1 q to its equations' rows in
// place, instead of walking their lists. value(k, e) sums in record order the
// terms that the list walk would add at key k of list e (terms of magnitude
// <= wv_tiny skipped alike), and held(k, e) is 1 where the list would hold a
// node for key k. Invariant between record passes: every value is 0 and
// every held mark 0 (wv_dense_flush restores it).
struct Wv_dense_rows {
  Array2<double> value;        // (nvp, NEQ)
  Array2<std::uint8_t> held;   // (nvp, NEQ)
};

// Rows of order nvp x neq are held densely only up to this many entries: a
// larger table would cost more to sweep than the lists it replaces.
inline constexpr std::int64_t wv_dense_max_entries = std::int64_t{1} << 22;

// Sizes `rows` for nvp keys and neq equations (kept when already so sized,
// zeroed when new). False when the table would exceed wv_dense_max_entries
// or cannot be allocated: the caller keeps to the lists.
bool wv_dense_prepare(Wv_dense_rows& rows, std::int64_t nvp, std::int64_t neq);

// Adds the held sums into the lists of `pool` (list e starts at node e;
// keys rise along each list, so every addition is one step) and clears the
// table. The pool grows first; a failed growth sets the terminate flag
// (frame "WV_DENSE_FLUSH") and leaves the table cleared.
void wv_dense_flush(Error_handler& errh, Wv_dense_rows& rows, Wv_pool& pool);

// Reallocates the node array to 1..2n, keeping nodes 1..n and zeroing the
// rest. Frame "L_REALLOC_LINKLIST"; a failure: code -999 with 2n, the array
// keeps its old contents.
void l_realloc_linklist(Error_handler& errh, Array1<Wv_triplet>& pool, std::int64_t n);

// Loading transfer of an extended factor-analytic structure: for every
// specific level i whose psi is exactly 0, the row of level i in each block
// is added, times each loading lambda(i, t), into the row of factor level n+t
// of the same block.
struct G5vwvb_args {
  std::int64_t g;          // equations before the term (lists g+1.. belong to it)
  std::int64_t nblocks;    // B: blocks of the term's other components
  std::int64_t layout;     // 1: the structure's level varies slowest; 2: fastest
  std::int64_t k;          // factors
  const Array1<double>& gammas;  // parameters: psi(1..n), then lambda(1..n, 1), ..., lambda(1..n, k)
  std::int64_t first;      // position of psi(1) in gammas
  std::int64_t n;          // specific levels; the structure's order is n + k
};
// Frame "G5VWVB". The caller grows the pool first; reaching mx is a type-999
// "something went wrong with the linked list".
void g5vwvb(Error_handler& errh, Wv_pool& pool, const G5vwvb_args& a);

}  // namespace tarvex
