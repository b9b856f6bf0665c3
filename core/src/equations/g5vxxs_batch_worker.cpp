// The batch merge of the residual products into the sparse rows: see
// g5vxxs_batch.hpp. Rows are merged in the order the batch first touched
// them; within a row the products keep their arrival order.
#include <algorithm>

#include "equations/equation_store.hpp"
#include "equations/g5vxxs_batch.hpp"

namespace tarvex::g5vxxs_detail {

namespace {

using i64 = std::int64_t;

constexpr i64 batch_least = 64;

[[gnu::cold]] void report_broken(Error_handler& errh, i64 equation) {
  eht_add(errh, Eht_add_args{.message = "Sparse matrix linked list not set up as expected",
                             .etype = etype_internal, .iv = equation, .routine = "G5VXXS"});
}

bool allocate_products(Sparse_batch& b, i64 n) {
  return b.row.try_allocate_uninitialised(1, n) && b.col.try_allocate_uninitialised(1, n) &&
         b.val.try_allocate_uninitialised(1, n) && b.grouped_col.try_allocate_uninitialised(1, n) &&
         b.grouped_val.try_allocate_uninitialised(1, n);
}

// Product arrays of n elements, keeping the products gathered.
bool grow_products(Sparse_batch& b, i64 n) {
  Sparse_batch g;
  if (!allocate_products(g, n)) return false;
  std::copy(b.row.data(), b.row.data() + b.count, g.row.data());
  std::copy(b.col.data(), b.col.data() + b.count, g.col.data());
  std::copy(b.val.data(), b.val.data() + b.count, g.val.data());
  b.row = std::move(g.row);
  b.col = std::move(g.col);
  b.val = std::move(g.val);
  b.grouped_col = std::move(g.grouped_col);
  b.grouped_val = std::move(g.grouped_val);
  b.capacity = n;
  return true;
}

// Loads the values of sparse row r (equation i) into the accumulator under
// tag t. false: the chain is not ascending, leaves the stored elements or
// does not end with the diagonal.
bool load_row(const Sparse_mtx_llist& s, i64 r, i64 i, i64 t, Array1<i64>& col_tag, Array1<double>& acc) {
  col_tag(1) = t;
  acc(1) = s.X(r);
  if (s.IX(2, r) == eqs_untouched) {
    col_tag(i) = t;
    acc(i) = 0.0;
    return true;
  }
  i64 previous = 1;
  for (i64 p = s.IX(2, r);;) {
    if (p < 1 || p > s.LX) return false;
    const i64 c = s.IX(1, p);
    if (c <= previous || c > i) return false;
    col_tag(c) = t;
    acc(c) = s.X(p);
    const i64 link = s.IX(2, p);
    if (link == 0) return c == i;
    previous = c;
    p = link;
  }
}

// New element (c, value) linked after `after`; the caller has made room.
inline i64 link_new(Sparse_mtx_llist& s, i64 after, i64 c, double value) {
  const i64 e = ++s.LX;
  s.IX(1, e) = c;
  s.X(e) = value;
  s.IX(2, after) = e;
  return e;
}

// The marks a merge reads: per sparse row and per column, all zero (no tag
// is 0 once a merge has begun, so none matches).
bool allocate_merge_marks(Sparse_batch& b) {
  const i64 rows = std::max<i64>(b.neq - b.neqd, 1);
  return b.row_tag.try_allocate(1, rows, 0) && b.row_start.try_allocate(1, rows, 0) &&
         b.touched.try_allocate(1, rows, 0) && b.col_tag.try_allocate(1, b.neq, 0) &&
         b.acc.try_allocate(1, b.neq, 0.0) && b.fresh.try_allocate(1, b.neq, 0);
}

// The products and the merge's marks at the batch's first product.
bool lay_out(Error_handler& errh, Sparse_batch& b) {
  if (!allocate_merge_marks(b)) {
    eht_add_alloc_fail(errh, b.neq + 1);
    return false;
  }
  if (!allocate_products(b, b.first_capacity)) {
    eht_add_alloc_fail(errh, b.first_capacity);
    return false;
  }
  b.capacity = b.first_capacity;
  return true;
}

}  // namespace

bool allocate_batch(Error_handler& errh, Sparse_batch& b, i64 neq, i64 neqd, i64 bound, i64 expected) {
  b = Sparse_batch{};
  b.neq = neq;
  b.neqd = neqd;
  b.bound = bound > 0 ? bound : std::max(batch_default_bound, 2 * (neq + 1));
  const i64 rows = std::max<i64>(neq - neqd, 1);
  if (!b.row_length.try_allocate(1, rows, 0)) {
    eht_add_alloc_fail(errh, neq + 1);
    return false;
  }
  b.first_capacity = std::min(std::max(batch_least, expected), b.bound);
  return true;
}

bool batch_kept(const Sparse_batch& b, i64 neq, i64 neqd) {
  const i64 rows = std::max<i64>(neq - neqd, 1);
  if (b.neq != neq || b.neqd != neqd || b.first_capacity < 1 || b.row_length.size() != rows) return false;
  if (b.capacity == 0) return !b.row.allocated();
  return b.row.size() == b.capacity && b.col.size() == b.capacity && b.val.size() == b.capacity &&
         b.grouped_col.size() == b.capacity && b.grouped_val.size() == b.capacity && b.row_tag.size() == rows &&
         b.row_start.size() == rows && b.touched.size() == rows && b.col_tag.size() == neq && b.acc.size() == neq &&
         b.fresh.size() == neq;
}

void restart_batch(Sparse_batch& b) {
  b.count = 0;
  b.merged = 0;
  b.n_touched = 0;
  b.row_length.fill(0);
}

void make_room(Error_handler& errh, Sparse_batch& b, Sparse_mtx_llist& s, i64 need) {
  if (b.capacity == 0) {
    if (!lay_out(errh, b)) return;
    if (b.count + need <= b.capacity) return;
  }
  const i64 bound = b.bound;
  if (b.capacity < bound) {
    const i64 n = std::min(std::max(2 * b.capacity, b.count + need), bound);
    if (!grow_products(b, n)) {
      eht_add_alloc_fail(errh, n);
      return;
    }
  }
  if (b.count + need <= b.capacity) return;
  flush_batch(errh, b, s);
  if (errh.terminate || need <= b.capacity) return;
  if (!grow_products(b, need)) eht_add_alloc_fail(errh, need);
}

void flush_batch(Error_handler& errh, Sparse_batch& b, Sparse_mtx_llist& s) {
  if (b.count == 0) return;
  b.merged += b.count;
  // Group by row: counts, starts in first-touch order, then the products
  // placed in arrival order (row_start(r) ends as the end of r's range).
  ++b.tag;
  b.n_touched = 0;
  for (i64 k = 1; k <= b.count; ++k) {
    const i64 r = b.row(k);
    if (b.row_tag(r) != b.tag) {
      b.row_tag(r) = b.tag;
      b.row_start(r) = 0;
      b.touched(++b.n_touched) = r;
    }
    ++b.row_start(r);
  }
  i64 start = 0;
  for (i64 t = 1; t <= b.n_touched; ++t) {
    const i64 r = b.touched(t);
    const i64 n = b.row_start(r);
    b.row_start(r) = start;
    start += n;
  }
  for (i64 k = 1; k <= b.count; ++k) {
    const i64 q = ++b.row_start(b.row(k));
    b.grouped_col(q) = b.col(k);
    b.grouped_val(q) = b.val(k);
  }

  i64 begin = 1;
  for (i64 t = 1; t <= b.n_touched; ++t) {
    const i64 r = b.touched(t);
    const i64 end = b.row_start(r);
    const i64 i = b.neqd + r;
    const i64 tag = ++b.row_serial;
    const bool untouched = s.IX(2, r) == eqs_untouched;
    if (!load_row(s, r, i, tag, b.col_tag, b.acc)) {
      report_broken(errh, i);
      return;
    }
    i64 nfresh = 0;
    for (i64 q = begin; q <= end; ++q) {
      const i64 c = b.grouped_col(q);
      const double v = b.grouped_val(q);
      if (c < 1 || c > i) [[unlikely]] {
        report_broken(errh, i);
        return;
      }
      if (b.col_tag(c) != tag) {
        b.col_tag(c) = tag;
        b.acc(c) = v;
        b.fresh(++nfresh) = c;
      } else {
        b.acc(c) += v;
      }
    }
    begin = end + 1;
    std::sort(b.fresh.data(), b.fresh.data() + nfresh);
    const i64 need = nfresh + (untouched ? 1 : 0);
    if (s.LX + need > s.SIZE) {
      spmt_reserve(errh, s, need, Spmt_reserve_args{.add = true});
      if (errh.terminate) return;
    }
    s.X(r) = b.acc(1);
    if (untouched) {
      i64 previous = r;
      for (i64 f = 1; f <= nfresh; ++f) previous = link_new(s, previous, b.fresh(f), b.acc(b.fresh(f)));
      const i64 d = link_new(s, previous, i, b.acc(i));
      s.IX(2, d) = 0;
      continue;
    }
    // The chain was checked by load_row: ascending, ending with the diagonal,
    // which is never new, so every new column goes in before it.
    i64 previous = r, f = 1;
    for (i64 p = s.IX(2, r);;) {
      const i64 c = s.IX(1, p);
      for (; f <= nfresh && b.fresh(f) < c; ++f) {
        previous = link_new(s, previous, b.fresh(f), b.acc(b.fresh(f)));
        s.IX(2, previous) = p;
      }
      s.X(p) = b.acc(c);
      const i64 link = s.IX(2, p);
      if (link == 0) break;
      previous = p;
      p = link;
    }
  }
  b.count = 0;
}

}  // namespace tarvex::g5vxxs_detail
