// The elimination ordering's driver: set-up of the order table and the
// working pattern from the equation store, the nested-term and leaf moves,
// the groups, then passes of bucket sorting and threshold sweeps (with drops
// into the front block, re-sorts by count classes and restarts) until the
// search finishes. Restarts are bounded: reaching the bound is a warning
// with the count, a status of 1, and the order found so far (a valid
// permutation) stands.
#include "equations/g5veorb.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "alloc_utils.hpp"
#include "equations/g5veorb_state.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using eorb::i64;
using eorb::State;

// A known matrix other than the weights: the classes whose matrix in the
// known-matrix store, at position -code, is looked at for sparse storage.
bool stored_matrix_class(i64 code) { return known_matrix_class(code) && !variance_class(code).record_weights; }

bool alloc_vec(Error_handler& errh, Array1<i64>& v, i64 n) {
  if (!eorb::allocate_per_equation(v, n)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  return true;
}

void term_scan(State& s, const G5veorb_args& args) {
  if (!args.term_sizes || !args.term_codes || !args.struc) return;
  const Array2<i64>& st = *args.struc;
  const i64 nstruc = st.columns();
  i64 before = 1;
  for (i64 t = 1; t <= args.nterm; ++t) {
    const i64 code = (*args.term_codes)(t);
    const i64 q = code / 10000, f = code % 10000;
    const bool valid = code > 10000 && f >= 1 && f + std::max<i64>(q, 1) - 1 <= nstruc && st.rows() >= 6;
    if (valid && code > 20000 && q <= 3) {
      const i64 lastf = f + q - 1;
      i64 prod = st(struc_order, f) * st(struc_order, f + 1);
      if (q == 3) prod *= st(struc_order, f + 2);
      const i64 c1 = st(struc_class, f), c2 = st(struc_class, lastf);
      if (variance_class(c1).factors_in_equations && identity_class(c2) && st(struc_order, f) > 0) {
        s.records.push_back({-before, st(struc_order, f), prod / st(struc_order, f), st(struc_argument, f)});
      } else if (variance_class(c2).factors_in_equations && identity_class(c1) && st(struc_order, lastf) > 0) {
        s.records.push_back({before, prod / st(struc_order, lastf), st(struc_order, lastf), st(struc_argument, lastf)});
      } else if (!variance_class(c1).factors_in_equations && !variance_class(c2).factors_in_equations) {
        const i64 cls = stored_matrix_class(c1) ? c1 : (stored_matrix_class(c2) ? c2 : vclass_identity);
        if (stored_matrix_class(cls) && args.known && -cls <= args.known->mused &&
            args.known->m(-cls).storage_type == storage_sparse)
          s.sparse_known = true;
      }
    } else if (valid && code <= 20000) {
      const i64 cls = st(struc_class, f);
      if (stored_matrix_class(cls) && args.known && -cls <= args.known->mused &&
          args.known->m(-cls).storage_type == storage_sparse)
        s.sparse_known = true;
    }
    before += (*args.term_sizes)(t);
  }
}

// The store's rows made symmetric, built as linked rows in one pool of
// elements with a free list (the pool's use and high-water mark are what the
// groups phase reads), then copied to the State's column arrays.
struct Linked_pattern {
  Error_handler* errh = nullptr;
  Array2<i64> IXR;
  i64 fhead = 0;  // free list head, 0 when empty
  i64 hwm = 1;    // first element never used
  std::vector<i64> dpos;  // diagonal element of each row (by equation)

  bool alloc_element(i64& k) {
    if (fhead > 0) {
      k = fhead;
      fhead = IXR(2, k);
      return true;
    }
    if (hwm > IXR.columns()) {
      reallocate_integer_i8b_2d(*errh, IXR, Realloc_2d_args<i64>{.n_rows = 2, .n_columns = hwm, .keep = true,
                                                                 .exact = false});
      if (errh->terminate) {
        eht_add(*errh, "reallocation error thrown in G5VELL", etype_continuation);
        return false;
      }
    }
    k = hwm++;
    return true;
  }
  void free_element(i64 k) {
    IXR(2, k) = fhead;
    fhead = k;
  }
  void free_row(i64 r) {
    i64 k = IXR(2, r);
    while (k > 0) {
      const i64 next = IXR(2, k);
      free_element(k);
      k = next;
    }
    IXR(2, r) = -1;
  }
};

// The row sets' form, the work arrays and the rows' heads and pairing, once
// the rows are built.
void finish_rows(State& s, i64 bit_rows_up_to) {
  const i64 n = s.n, neqd = s.neqd;
  for (i64 e = 0; e <= neqd; ++e) s.row(e).assign(1, 0);
  s.bit_rows = n <= (bit_rows_up_to < 0 ? eorb::bit_rows_up_to : bit_rows_up_to);
  s.bit_words = static_cast<std::size_t>(n / 64 + 1);
  if (s.bit_rows) s.list_bits.assign(s.bit_words, 0);
  s.dense_words = !s.bit_rows && neqd <= 4096 ? static_cast<std::size_t>(neqd / 64 + 1) : 0;
  if (s.bit_rows || s.dense_words > 2) s.row_bits.assign(static_cast<std::size_t>(n + 1), {});
  s.marker.assign(static_cast<std::size_t>(n + 1), 0);
  s.hashable = n < static_cast<i64>(UINT32_MAX);
  for (i64 e = neqd + 1; e <= n; ++e) {
    State::Row& rec = s.rec(e);
    assert(std::is_sorted(rec.cols.begin(), rec.cols.end()));
    rec.head = rec.cols.front();
    // A row built from its store row and the mirror of the later rows holds
    // every sparse equation whose row holds it, unless its store row was
    // absent or empty (then it holds only its head).
    rec.paired = s.store->IX(1, e - s.neqd) != 0 && s.store->IX(2, e - s.neqd) >= 0 && rec.head <= neqd;
  }
}

// The common form of the store, built straight into the rows: every row not
// empty has strictly ascending columns up to its diagonal, which ends it
// (the element the linked build finds as the row's diagonal), and names
// only equations whose rows are not empty; an empty row has no elements.
// The rows, counts, marks and pool figures are what the linked build gives
// for such a store. Returns false, having changed nothing, for any other
// store.
bool plain_rows(State& s) {
  const Sparse_mtx_llist& st = *s.store;
  const i64 n = s.n, neqd = s.neqd, lx = st.LX;
  auto headcol = [&](i64 e) { return st.IX(1, e - neqd); };
  std::vector<i64> dpos(static_cast<std::size_t>(n + 1), 0);
  for (i64 k = std::max<i64>(n - neqd + 1, 1); k <= lx; ++k) {
    const i64 c = st.IX(1, k);
    if (st.IX(2, k) == 0 && c > neqd && c <= n) dpos[static_cast<std::size_t>(c)] = k;
  }
  std::vector<i64> length(static_cast<std::size_t>(n + 1), 0);
  i64 mirrored = 0;
  for (i64 i = neqd + 1; i <= n; ++i) {
    const i64 r = i - neqd;
    if (headcol(i) == 0) {
      if (st.IX(2, r) != 0) return false;
      continue;
    }
    if (st.IX(2, r) < 0) return false;
    i64 prev = 0, last = 0;
    for (i64 k = r; k > 0; k = st.IX(2, k)) {
      const i64 c = st.IX(1, k);
      if (c <= prev || c > i || k > lx) return false;
      if (c > neqd && c < i) {
        if (headcol(c) == 0 || st.IX(2, c - neqd) < 0) return false;
        ++length[static_cast<std::size_t>(c)];
        ++mirrored;
      }
      ++length[static_cast<std::size_t>(i)];
      prev = c;
      last = k;
      if (c == i) break;
    }
    if (prev != i || dpos[static_cast<std::size_t>(i)] != last) return false;
  }
  for (i64 k = std::max<i64>(n - neqd + 1, 1); k <= lx; ++k) {
    const i64 c = st.IX(1, k);
    if (st.IX(2, k) == 0 && c > neqd && c <= n && st.X(k) == 0.0) s.mark(c) = 3;
  }
  for (i64 i = neqd + 1; i <= n; ++i) {
    std::vector<i64>& row = s.row(i);
    if (headcol(i) == 0) {
      s.cnt(i) += 1;
      row.assign(1, 0);
      continue;
    }
    row.reserve(static_cast<std::size_t>(length[static_cast<std::size_t>(i)]));
    // Rows below i are complete up to their diagonals: i goes after them,
    // so the mirrored part of each row comes ascending.
    for (i64 k = i - neqd; k > 0; k = st.IX(2, k)) {
      const i64 c = st.IX(1, k);
      row.push_back(c);
      s.cnt(i) += 1;
      if (c == i) break;
      s.cnt(c) += 1;
      if (c > neqd) s.row(c).push_back(i);
    }
  }
  s.hwm = lx + 1 + mirrored;
  s.used = lx + mirrored;
  return true;
}

bool get_ixr(State& s, i64 bit_rows_up_to, i64 pooled_sets_from) {
  State::Row blank;
  const bool pooled = s.n >= (pooled_sets_from < 0 ? eorb::pooled_sets_from : pooled_sets_from);
  const eorb::Pool_allocator<i64> in_pool(pooled ? &s.pool : nullptr);
  blank.index = eorb::Row_index(in_pool);
  s.rows.assign(static_cast<std::size_t>(s.n + 1), blank);
  s.placed_at.assign(static_cast<std::size_t>(s.n + 1), 0);
  if (plain_rows(s)) {
    finish_rows(s, bit_rows_up_to);
    return true;
  }
  const Sparse_mtx_llist& st = *s.store;
  const i64 n = s.n, neqd = s.neqd, lx = st.LX;
  auto headcol = [&](i64 e) { return st.IX(1, e - neqd); };
  i64 total = lx, most = lx;
  for (i64 i = n; i > neqd; --i) {
    const i64 r = i - neqd;
    if (headcol(i) == 0) {
      --total;
      continue;
    }
    if (st.IX(2, r) < 0) continue;
    for (i64 k = r; k > 0; k = st.IX(2, k)) {
      const i64 c = st.IX(1, k);
      if (c > neqd && c < i) total += headcol(c) == 0 ? -1 : 1;
      most = std::max(most, total);
      if (c >= i) break;
    }
  }
  const i64 cap = std::max(total, most) + 2;
  Linked_pattern lp;
  lp.errh = s.errh;
  if (!lp.IXR.try_allocate(1, 2, 1, cap, 0)) {
    eht_add(*s.errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = cap});
    return false;
  }
  Array2<i64>& IXR = lp.IXR;
  lp.dpos.assign(static_cast<std::size_t>(n + 1), 0);
  for (i64 k = 1; k <= lx; ++k) {
    IXR(1, k) = st.IX(1, k);
    IXR(2, k) = st.IX(2, k);
    const i64 c = st.IX(1, k);
    if (k > n - neqd && st.IX(2, k) == 0 && c > neqd && c <= n) {
      lp.dpos[static_cast<std::size_t>(c)] = k;
      if (st.X(k) == 0.0) s.mark(c) = 3;
    }
  }
  lp.hwm = lx + 1;
  lp.fhead = 0;
  for (i64 i = n; i > neqd; --i) {
    const i64 r = i - neqd;
    if (headcol(i) == 0) {
      s.cnt(i) += 1;
      if (IXR(2, r) > 0) lp.free_row(r);
      IXR(2, r) = -1;
      continue;
    }
    if (IXR(2, r) < 0) {
      s.cnt(i) += 1;
      continue;
    }
    i64 prev = 0;
    for (i64 k = r; k > 0;) {
      const i64 c = IXR(1, k);
      const i64 next = IXR(2, k);
      if (c <= neqd) {
        s.cnt(c) += 1;
        s.cnt(i) += 1;
      } else if (c < i && headcol(c) == 0) {
        IXR(2, prev) = next;
        lp.free_element(k);
        k = next;
        continue;
      } else if (c < i) {
        s.cnt(c) += 1;
        s.cnt(i) += 1;
        i64 fresh = 0;
        if (!lp.alloc_element(fresh)) return false;
        const i64 d = lp.dpos[static_cast<std::size_t>(c)];
        IXR(1, fresh) = i;
        IXR(2, fresh) = IXR(2, d);
        IXR(2, d) = fresh;
      } else {
        s.cnt(i) += 1;
        break;
      }
      prev = k;
      k = next;
    }
  }
  i64 free_count = 0;
  for (i64 k = lp.fhead; k > 0; k = IXR(2, k)) ++free_count;
  s.hwm = lp.hwm;
  s.used = lp.hwm - 1 - free_count;
  // Each row is gathered first and then allocated at its length.
  std::vector<i64> chain;
  for (i64 e = neqd + 1; e <= n; ++e) {
    chain.clear();
    for (i64 k = e - neqd; k > 0; k = IXR(2, k)) chain.push_back(IXR(1, k));
    std::vector<i64>& row = s.row(e);
    row.assign(chain.begin(), chain.end());
  }
  finish_rows(s, bit_rows_up_to);
  return true;
}

enum class Step { pass, search, drop, sweep_new, sweep_continue, end_sweep, resort, restart, finish };

}  // namespace

namespace {

// Everything the ordering reads, flattened: the options, the term and
// structure tables, the front list, the known matrices' storage kinds, the
// store's element rows and links, and which of its values are exactly zero
// (the zero-diagonal marks and the groups' zero right-hand sides read them).
std::vector<i64> ordering_key(const Sparse_mtx_llist& store, const G5veorb_args& args) {
  std::vector<i64> k;
  const i64 lx = std::max<i64>(store.LX, 0);
  k.reserve(static_cast<std::size_t>(3 * lx + 64));
  k.insert(k.end(), {args.NEQD, args.n, args.nterm, args.ISORT, args.nested[0], args.nested[1], args.nested[2],
                     args.max_restarts, lx});
  auto add_vector = [&](const Array1<i64>* v) {
    if (!v || !v->allocated()) {
      k.push_back(-1);
      return;
    }
    k.insert(k.end(), {v->lbound(), v->ubound()});
    for (i64 i = v->lbound(); i <= v->ubound(); ++i) k.push_back((*v)(i));
  };
  add_vector(args.term_sizes);
  add_vector(args.term_codes);
  add_vector(args.front);
  if (args.struc && args.struc->allocated()) {
    const Array2<i64>& st = *args.struc;
    k.insert(k.end(), {st.rows(), st.columns()});
    for (i64 j = 1; j <= st.columns(); ++j)
      for (i64 i = 1; i <= st.rows(); ++i) k.push_back(st(i, j));
  } else {
    k.push_back(-1);
  }
  k.push_back(args.known ? args.known->mused : -1);
  for (i64 r = 1; args.known && r <= args.known->mused; ++r) k.push_back(args.known->m(r).storage_type);
  for (i64 e = 1; e <= lx; ++e) k.insert(k.end(), {store.IX(1, e), store.IX(2, e)});
  std::uint64_t word = 0;
  for (i64 e = 1; e <= lx; ++e) {
    if (store.X(e) == 0.0) word |= std::uint64_t{1} << ((e - 1) % 64);
    if (e % 64 == 0 || e == lx) {
      k.push_back(static_cast<i64>(word));
      word = 0;
    }
  }
  return k;
}

void search_order(Error_handler& errh, const Sparse_mtx_llist& store, Array2<i64>& order, const G5veorb_args& args);

}  // namespace

void g5veorb(Error_handler& errh, const Sparse_mtx_llist& store, Array2<i64>& order, const G5veorb_args& args) {
  Frame frame(errh, "G5VEORB");
  G5veorb_memo* memo = args.memo;
  std::vector<i64> key;
  if (memo) {
    key = ordering_key(store, args);
    if (!memo->key.empty() && memo->key == key && order.rows() >= 2 && order.columns() >= args.n &&
        memo->order.columns() == args.n) {
      for (i64 p = 1; p <= args.n; ++p) {
        order(1, p) = memo->order(1, p);
        order(2, p) = memo->order(2, p);
      }
      if (args.status) *args.status = 0;
      if (args.restarts) *args.restarts = memo->restarts;
      ++memo->hits;
      // A fit orders the same equations twice at most; the inputs are not
      // held for the rest of it.
      std::vector<i64>().swap(memo->key);
      memo->order.deallocate();
      return;
    }
    memo->key.clear();
  }
  i64 status = 0, restarts = 0;
  G5veorb_args run = args;
  run.status = &status;
  run.restarts = &restarts;
  search_order(errh, store, order, run);
  if (args.status) *args.status = status;
  if (args.restarts) *args.restarts = restarts;
  if (!memo || errh.terminate || status != 0 || args.n < 1) return;
  if (!memo->order.try_allocate(1, 2, 1, args.n, 0)) return;  // nothing kept; the order stands
  for (i64 p = 1; p <= args.n; ++p) {
    memo->order(1, p) = order(1, p);
    memo->order(2, p) = order(2, p);
  }
  memo->restarts = restarts;
  memo->key = std::move(key);
}

namespace {

// The search's locals, kept across its steps: the State, the options, the
// step machine's position and the passes' work vectors.
struct Search {
  Error_handler& errh;
  const Sparse_mtx_llist& store;
  Array2<i64>& order;
  const G5veorb_args& args;
  State s;
  i64 n = 0, neqd = 0;
  i64 W = 0, W_lo = 0, max_restarts = 0, bits_from = 0;

  Step step = Step::pass;
  i64 p = 0;
  bool keep_p = false;
  i64 taken_in_sweep = 0;
  bool restart_bound_hit = false;
  // Sweeps and re-sorts since the last take: a search that takes nothing for
  // this long stops as if its restarts were spent, so it cannot spin.
  i64 idle = 0;
  static constexpr i64 idle_limit = 10000;

  // The passes' and re-sorts' work vectors, kept across them.
  std::vector<i64> bucket, zone;
  std::vector<i64> classes[5];

  bool set_up();
  bool first_moves();
  void set_limits();
  bool take(i64 e);
  void pass();
  void drop_step();
  void sweep();
  void end_sweep();
  void resort();
  void restart();
  void run();
  void finish();
};

// Checks the sizes and the option, allocates the work vectors, and lays out
// the first order: the dense equations, the sparse ones with a stored row
// towards the front, the rest from the back, the caller's front list first.
// False when the search stops here (an error, or no search asked for).
bool Search::set_up() {
  s.errh = &errh;
  s.store = &store;
  s.order = &order;
  s.n = args.n;
  s.neqd = args.NEQD;
  n = s.n;
  neqd = s.neqd;
  if (args.status) *args.status = 0;
  if (args.restarts) *args.restarts = 0;
  if (n < 1 || neqd < 1 || neqd > n || order.rows() < 2 || order.columns() < n ||
      store.LX < n - neqd) {
    eht_add(errh, Eht_add_args{.message = "equation ordering aborted", .etype = etype_internal});
    return false;
  }
  s.m = args.ISORT % 10 - 1;
  if (s.m == 5) {
    eht_add(errh, Eht_add_args{.message = "ISORT option 6 is not supported by the equation ordering",
                               .etype = etype_error,
                               .terminate = true});
    return false;
  }
  if (!alloc_vec(errh, s.cnt, n) || !alloc_vec(errh, s.score, n) ||
      !alloc_vec(errh, s.mark, n) || !alloc_vec(errh, s.grplink, n) || !alloc_vec(errh, s.grpsize, n))
    return false;
  s.scratch.assign(static_cast<std::size_t>(n + 2), 0);
  term_scan(s, args);

  for (i64 slot = 1; slot <= neqd; ++slot) {
    s.eq(slot) = slot;
    s.pos(slot) = slot;
  }
  i64 front = neqd, back = n + 1;
  for (i64 e = neqd + 1; e <= n; ++e) {
    const i64 r = e - neqd;
    const i64 slot = (store.IX(1, r) > 0 && store.IX(2, r) > 0) ? ++front : --back;
    s.eq(slot) = e;
    s.pos(e) = slot;
  }
  s.E0 = front;
  s.lo = neqd + 1;
  if (args.front) {
    for (i64 k = args.front->lbound(); k <= args.front->ubound(); ++k) {
      const i64 e = (*args.front)(k);
      if (e <= neqd || e > n) continue;
      if (s.pos(e) >= s.lo && s.pos(e) < s.E0) {
        s.swapij(s.pos(e), s.lo);
        ++s.lo;
      }
    }
  }
  return s.m >= 0;
}

// Builds the working pattern, then the moves made before any pass: the
// nested term, the leaves (rows holding only the head and the diagonal),
// the groups, and the zero right-hand-side groups first where asked.
// False on an error.
bool Search::first_moves() {
  for (i64 i = s.E0 + 1, j = n; i < j; ++i, --j) s.swapij(i, j);
  if (!get_ixr(s, args.bit_rows_up_to, args.pooled_sets_from)) return false;

  const auto& nested = args.nested;
  if (nested[0] >= neqd && nested[1] != nested[2]) {
    s.a = s.E0;
    s.setnest(nested);
    if (errh.terminate) return false;
  } else if (s.m >= 2 && nested[0] == 0) {
    s.groupcount = -1;
  }

  i64 last = s.E0;
  for (i64 slot = s.E0; slot >= s.lo; --slot) {
    const i64 e = s.eq(slot);
    if (s.cnt(e) <= 2) {
      s.swapij(slot, last);
      s.set_placed(e);
      --last;
    }
  }
  s.a = last;
  s.top = last;

  s.struct_groups();
  if (s.groupcount == -1) {
    s.setgrps();
    if (errh.terminate) return false;
  } else {
    s.groupcount = s.struct_members;
  }
  if (s.m == 2 && s.groupcount > 0) {
    s.zero_rhs_groups_first();
    if (errh.terminate) return false;
  }
  if (s.nest_flag && !s.nested_left_in_zone()) s.nest_flag = false;
  return true;
}

// The thresholds, the window and the restart bound the passes start from.
void Search::set_limits() {
  s.S = 10;
  W = std::clamp<i64>((s.E0 - s.lo) / 10, 100, 500);
  W_lo = s.lo;
  s.lim5000 = std::min(9 * (s.a / 10), s.a - 5000);
  s.groups_phase = s.groupcount > 0 && s.m != 2;
  s.exact_rows = s.groups_phase;
  if (s.groups_phase && s.groupcount > s.top / 4) s.lim5000 = s.a;
  s.bar = 1;
  s.restarts = 1;
  max_restarts = args.max_restarts > 0 ? args.max_restarts : std::max<i64>(1000, n / 100);

  // A large model's rows turn to bits once the equations a list can name
  // are at most bits_from and the next pivot's row holds a thirty-second of
  // them: a merge's scan then reads at most half a word per column, where
  // the hash sets pay a missed cache line a column. Earlier, the hash sets'
  // pairs and cliques pass over most of a list for less than a word scan
  // (on the bench pedigrees an eighth or a hundred-and-twenty-eighth did
  // worse than a thirty-second).
  bits_from = s.bit_rows || !s.hashable ? 0
              : args.bit_rows_up_to < 0 ? eorb::bit_rows_up_to
                                        : args.bit_rows_up_to;
}

// Places equation e (with its group) as the next pivot and eliminates it
// from the pattern. Returns true when the search finishes.
bool Search::take(i64 e) {
  const i64 nameable = neqd + s.top - s.lo + 1;
  if (!s.bit_rows && nameable <= bits_from && 32 * s.cnt(e) >= nameable) s.rows_to_bits();
  const i64 pe = s.pos(e);
  if (pe < s.a) s.swapij(pe, s.a);
  s.place_group_members(e);
  if (errh.terminate) return true;
  if (s.pos(e) != s.a && s.pos(e) <= s.a) s.swapij(s.pos(e), s.a);
  const i64 w = s.grpsize(e) > 0 ? s.grpsize(e) + 1 : 1;
  s.clear_group(e);
  --s.a;
  s.g5veab(e, w, s.top, s.a);
  if (errh.terminate) return true;
  s.set_placed(e);
  --s.top;
  ++taken_in_sweep;
  idle = 0;
  return s.a <= s.lo + 1;
}

// One pass over the candidate zone: equations near the top's count move to
// the bottom, the zone is bucket sorted by count (lowest at a), leaves at
// its top are placed, and the thresholds T and S are set for the sweeps.
void Search::pass() {
  s.struct_marks();
  std::fill(s.scratch.begin(), s.scratch.end(), 0);
  for (i64 q = s.lo; q <= s.a && s.a > s.lo; ++q) {
    const i64 e = s.eq(q);
    if (static_cast<float>(s.cnt(e)) >= 0.9f * static_cast<float>(s.top)) s.k2bot(e);
  }
  if (s.top <= s.lo + 99) {
    step = Step::finish;
    return;
  }
  // Bucket sort of the candidate zone.
  i64 h = s.a, F = 0;
  bucket.assign(static_cast<std::size_t>(s.a - s.lo + 1), 0);
  auto bucket_of = [&](i64 e) {
    i64 b = 0;
    if (s.mark(e) > 0) b = s.top - s.mark(e);
    else if (s.grpsize(e) < 0) b = s.top - 1;
    else if (s.grpsize(e) > 0 && s.grplink(e) > 0) b = std::max<i64>(s.cnt(e) - s.grpsize(e) / 2, 4) - 1;
    else if (s.grpsize(e) > 0) b = s.cnt(e) - 1;
    else b = s.cnt(e);
    return std::clamp<i64>(b, 0, n);
  };
  for (i64 q = s.a; q >= s.lo; --q) {
    const i64 e = s.eq(q);
    h = std::min(h, bucket_of(e));
    if (s.cnt(e) < h / 2) s.cnt(e) = std::max<i64>(h / 2, 2);
    const i64 b = bucket_of(e);
    h = std::min(h, b);
    bucket[static_cast<std::size_t>(q - s.lo)] = b;
    s.scratch[static_cast<std::size_t>(b)] += 1;
    ++F;
  }
  if (s.top <= n && s.score(s.top) == s.top - s.lo + 1) {
    step = Step::finish;
    return;
  }
  // Lowest bucket at a, descending; scan order kept within a bucket.
  i64 run = s.a;
  for (i64 b = 0; b <= n; ++b) {
    const i64 c = s.scratch[static_cast<std::size_t>(b)];
    s.scratch[static_cast<std::size_t>(b)] = run;
    run -= c;
  }
  if (run != s.lo - 1) {
    eht_add(errh, Eht_add_args{.message = "something went wrong reordering the matrix",
                               .etype = etype_internal, .iv = 21});
    return;
  }
  zone.resize(static_cast<std::size_t>(s.a - s.lo + 1));
  for (i64 q = s.a; q >= s.lo; --q) {
    const i64 b = bucket[static_cast<std::size_t>(q - s.lo)];
    const i64 target = s.scratch[static_cast<std::size_t>(b)]--;
    zone[static_cast<std::size_t>(target - s.lo)] = s.eq(q);
  }
  for (i64 q = s.lo; q <= s.a; ++q) s.eq(q) = zone[static_cast<std::size_t>(q - s.lo)];
  s.rebuild_row1(s.lo, s.a);
  // Leaves at the top of the sorted zone.
  i64 leaves = 0;
  bool done = false;
  while (s.a >= s.lo) {
    const i64 e = s.eq(s.a);
    if (!(s.cnt(e) <= 2 && s.grpsize(e) == 0)) break;
    if (s.a < s.top) s.swapij(s.a, s.top);
    s.set_placed(e);
    --s.a;
    --s.top;
    ++leaves;
    if (s.top <= s.lo + 99) {
      done = true;
      break;
    }
  }
  if (done || (s.a == s.top && s.top < W_lo + W)) {
    step = Step::finish;
    return;
  }
  F -= leaves;
  const i64 qn = std::min(std::max<i64>(F / 10, 200), F / 2);
  const i64 pp = std::max(s.a - qn, s.lo);
  const i64 mid = std::clamp(std::max((pp + s.a) / 2, s.a - 25), s.lo, s.a);
  s.T = s.cnt(s.eq(mid)) * 21 / 20 + 1;
  const float hf = static_cast<float>(std::max<i64>(h, 0));
  const i64 hroot = std::llround(std::sqrt(0.9f * hf));
  s.S = std::max({s.cnt(s.eq(pp)), s.S + 1, h + 1 + hroot, s.T + 2});
  s.rebuild_row1(s.lo, s.top);
  if (static_cast<float>(s.T) <= static_cast<float>(s.a) / 3.5f && s.T <= 1000) {
    step = Step::search;
    return;
  }
  bool cleared = false;
  for (i64 q = s.lo; q <= s.a; ++q)
    if (s.mark(s.eq(q)) > 0) {
      s.mark(s.eq(q)) = 0;
      cleared = true;
    }
  if (cleared) return;  // the pass again
  step = ((s.groups_phase || s.T <= s.top / 3 || s.groupcount != 0) && s.T <= 4 * s.a / 5) ? Step::search
                                                                                        : Step::finish;
}

// Drops the equations at either end of the zone whose count reaches the
// top, then resets the sweep's counters.
void Search::drop_step() {
  const i64 limit = s.top - 10;
  while (s.a > s.lo) {
    if (s.cnt(s.eq(s.a)) >= limit) s.drop(s.a);
    else if (s.cnt(s.eq(s.lo)) >= limit) s.drop(s.lo);
    else break;
  }
  if (s.a <= s.lo) {
    step = Step::finish;
    return;
  }
  s.L = 12;
  s.K = 0;
  s.skipsum = 0;
  s.mass.clear();
  s.lowmark = s.a;
  step = keep_p ? Step::sweep_continue : Step::sweep_new;
  keep_p = false;
}

// A threshold sweep down the zone from p: each equation under the
// threshold (or, in the groups phase, each group that qualifies) is taken
// as the next pivot; the counts over it decide when the sweep ends, doubles
// its threshold, re-sorts or restarts.
void Search::sweep() {
  s.a = std::min(s.a, s.top);
  p = std::min(p, s.a);
  Step next = Step::end_sweep;
  bool finished = false;
  while (p >= s.lo && s.lowmark >= s.lo && !errh.terminate) {
    for (auto it = s.mass.rbegin(); it != s.mass.rend(); ++it) {
      const i64 x = *it;
      if (s.pos(x) > s.top || s.pos(x) < s.lo) continue;
      s.place_group_members(x);
      if (errh.terminate) break;
      s.clear_group(x);
      s.kk2top(x);
    }
    s.mass.clear();
    if (errh.terminate) break;
    if (p > s.a) {
      --p;
      continue;
    }
    const i64 e = s.eq(p);
    if (s.grpsize(e) < 0) {
      --p;
      continue;
    }
    i64 chosen = 0;
    if (s.groups_phase) {
      if (s.grpsize(e) > 0 && s.rhs(e) == 0.0) {
        const i64 c = s.cnt(e);
        if (s.grplink(e) > 0) {
          if (s.grpsize(e) == c - 2 || (c >= 100 && s.grpsize(e) >= 10 && c / 20 <= s.hwm / n)) chosen = e;
        } else if (c <= 3) {
          chosen = e;
        }
      }
      if (chosen == 0) {
        --p;
        continue;
      }
    } else {
      const i64 c = s.cnt(e);
      if (c >= s.top) {
        s.drop(p);
        keep_p = true;
        next = Step::drop;
        break;
      }
      if (c > s.T) {
        ++s.K;
        if (s.K < 26) {
          s.skipsum += c;
          s.Mn = s.Mn < 0 ? c : std::min(s.Mn, c);
          if (s.K <= s.L) {
            --p;
            continue;
          }
          next = Step::end_sweep;
          break;
        }
        if (s.a < s.lim5000 || s.a / 2 < s.T) {
          next = Step::restart;
        } else if (s.T < s.S / 3) {
          s.T *= 2;
          s.K /= 4;
          next = Step::sweep_continue;
          keep_p = true;
        } else {
          next = Step::resort;
        }
        break;
      }
      s.L = s.K + 30;
      if (s.K > 1) --s.K;
      s.Mn = s.S + 1;
      if (s.m == 1 || c < s.T) {
        chosen = e;
      } else if (c <= std::min({s.S, i64{40}, neqd + 10})) {
        chosen = s.eq(s.nextbest(s.a));
      } else if (p > s.lo) {
        const i64 f = s.eq(std::max(p - 5, s.lo));
        const i64 ce = s.cnt(e), cf = s.cnt(f), ge = s.grpsize(e), gf = s.grpsize(f);
        bool take_f = false;
        if (ge == 0 && gf == 0) take_f = cf < ce || (cf == ce && f < e);
        else if (ge != 0 && gf == 0) take_f = cf < (s.grplink(e) > 0 ? ce - ge : ce);
        else if (ge == 0 && gf != 0) take_f = (s.grplink(f) > 0 ? cf - gf : cf) < ce;
        else if (s.grplink(e) > 0) take_f = cf - gf < ce - ge;
        else take_f = cf < ce || (cf == ce && ge < gf);
        chosen = (take_f && gf >= 0) ? f : e;
      } else {
        chosen = e;
      }
    }
    finished = take(chosen);
    if (finished || errh.terminate) break;
    p = std::min(p, s.a - 1);
    // Level chaining within the nested term.
    if (s.nest_flag && s.m == 4) {
      i64 x = chosen, chained = 1;
      while (s.in_nested(x) && chained < s.nest_per_level) {
        const i64 level = s.nest_level(x);
        i64 found = 0;
        for (i64 q = s.a; q >= s.lo; --q) {
          const i64 y = s.eq(q);
          if (s.in_nested(y) && s.grpsize(y) >= 0 && s.nest_level(y) == level) {
            found = y;
            break;
          }
        }
        if (found == 0) break;
        finished = take(found);
        if (finished || errh.terminate) break;
        x = found;
        ++chained;
      }
      if (finished || errh.terminate) break;
      p = std::min(p, s.a - 1);
    }
  }
  if (errh.terminate) return;
  step = finished ? Step::finish : next;
}

// Where a sweep that ran to its end goes next: out of the groups phase, to
// a raised threshold, a restart or the finish.
void Search::end_sweep() {
  if (s.groups_phase) {
    if (s.a < s.lim5000) {
      step = Step::restart;
    } else {
      s.groups_phase = false;
      s.exact_rows = false;
      s.K = 0;
      step = Step::sweep_new;
    }
    return;
  }
  if (s.m == 1 && taken_in_sweep == 0) {
    s.m = 0;
    step = Step::drop;
    return;
  }
  const i64 avg = s.K > 1 ? s.skipsum / s.K : s.skipsum;
  if (s.S < s.Mn || s.a < s.lim5000) {
    step = Step::restart;
  } else if (s.T < s.S && s.K > 10) {
    s.T = std::max({s.T + 2 + s.T / 20, s.Mn, 2 * avg - s.Mn});
    step = Step::drop;
  } else if (s.lo + 10 < s.a) {
    step = Step::restart;
  } else {
    step = Step::finish;
  }
}

// Re-sorts the zone into count classes around the thresholds and sets new
// thresholds from the classes' sizes, or restarts or finishes.
void Search::resort() {
  if (++idle > idle_limit) {
    restart_bound_hit = true;
    step = Step::finish;
    return;
  }
  const i64 mid = (s.T + s.S) / 2;
  i64 N1 = 0, N2 = 0, N3 = 0, N4 = 0, Mnp = -1;
  for (i64 q = s.lo; q <= s.a; ++q) {
    const i64 c = s.cnt(s.eq(q));
    if (c <= s.T) ++N1;
    if (c <= mid) ++N2;
    if (c <= s.S) {
      ++N3;
    } else if (Mnp < 0 || c < Mnp) {
      Mnp = c;
      N4 = 1;
    } else if (c == Mnp) {
      ++N4;
    }
  }
  if (N3 == 0 && s.a / 2 < Mnp) {
    step = Step::finish;
    return;
  }
  if (N3 + N4 < 100 || 3 * s.a / 5 < s.T) {
    step = Step::restart;
    return;
  }
  for (auto& cls : classes) cls.clear();
  for (i64 q = s.a; q >= s.lo; --q) {
    const i64 e = s.eq(q), c = s.cnt(e);
    const int k = c <= s.T ? 0 : c <= mid ? 1 : c <= s.S ? 2 : c == Mnp ? 3 : 4;
    classes[k].push_back(e);
  }
  i64 q = s.a;
  for (const auto& cls : classes)
    for (i64 e : cls) s.eq(q--) = e;
  s.rebuild_row1(s.lo, s.a);
  if ((s.top <= neqd + 199 && s.a == s.top) || (s.T > 2500 && 2 * s.a / s.T < 5)) {
    step = Step::finish;
    return;
  }
  if (N3 <= 200) s.T = Mnp + 1 + Mnp / 10;
  else if (N2 > 200 && N1 >= 201 && N1 <= 1000 && N3 / 3 <= N1) s.T = (s.T + s.S + 1) / 2;
  else if (N2 > 200 && N1 < 201) s.T = mid;
  else if (N2 > 200 && N1 > 1000) s.T = s.T;
  else s.T = s.S;
  s.K /= 3;
  s.S = Mnp + 2 + s.T / 10;
  step = Step::sweep_new;
}

// Starts the passes over, unless the restart bound is reached.
void Search::restart() {
  if (s.restarts >= max_restarts) {
    restart_bound_hit = true;
    step = Step::finish;
    return;
  }
  ++s.restarts;
  s.lim5000 = std::min(9 * (s.a / 10), s.a - 5000);
  s.groups_phase = false;
  s.exact_rows = false;
  if (s.nest_flag && !s.nested_left_in_zone()) s.nest_flag = false;
  step = Step::pass;
}

// The step machine: runs the steps until one reaches the finish or an
// error stops it.
void Search::run() {
  while (!errh.terminate) {
    switch (step) {
      case Step::pass:
        pass();
        break;
      case Step::search:
        s.Mn = -1;
        keep_p = false;
        step = Step::drop;
        break;
      case Step::drop:
        drop_step();
        break;
      case Step::sweep_new:
        if (++idle > idle_limit) {
          restart_bound_hit = true;
          step = Step::finish;
          break;
        }
        s.a = std::min(s.a, s.top);
        p = s.a;
        taken_in_sweep = 0;
        step = Step::sweep_continue;
        break;
      case Step::sweep_continue:
        sweep();
        break;
      case Step::end_sweep:
        end_sweep();
        break;
      case Step::resort:
        resort();
        break;
      case Step::restart:
        restart();
        break;
      case Step::finish:
        break;
    }
    if (step == Step::finish) break;
  }
}

// Places what is left in the zone in its order, writes the order out and
// warns when the restart bound stopped the search.
void Search::finish() {
  s.rebuild_row1(s.lo, s.a);
  while (s.a < s.top && s.a >= s.lo) {
    const i64 e = s.eq(s.a);
    s.place_group_members(e);
    if (errh.terminate) return;
    s.clear_group(e);
    s.kk2top(e);
  }
  s.rebuild_row1(1, n);
  if (args.restarts) *args.restarts = s.restarts - 1;
  if (restart_bound_hit) {
    eht_add(errh, Eht_add_args{.message = "equation ordering stopped after " +
                                          to_string_integer_i8b(s.restarts - 1) +
                                          " restarts; the remaining equations keep their order",
                               .etype = etype_warning,
                               .iv = s.restarts - 1});
    if (args.status) *args.status = 1;
  }
}

void search_order(Error_handler& errh, const Sparse_mtx_llist& store, Array2<i64>& order, const G5veorb_args& args) {
  Search search{.errh = errh, .store = store, .order = order, .args = args};
  if (!search.set_up()) return;
  if (!search.first_moves()) return;
  search.set_limits();
  search.run();
  if (errh.terminate) return;
  search.finish();
}

}  // namespace

}  // namespace tarvex
