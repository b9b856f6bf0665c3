// g5vwv1: one record with a scalar R^-1 = r. q (the record's own entries)
// gains the G-side working variates of its equations; then AI += r q q' on
// the lower triangle and absorption row e += z_e r q for each equation e that
// takes part in the factorisation: into e's list, or into the dense rows of
// the pass (wv_dense_flush turns those into the lists afterwards, with the
// same sums and the same nodes). g5vwv1_section runs the records of a whole
// section on the dense rows, with the shapes checked once for all of them.
#include <algorithm>
#include <cmath>
#include <vector>

#include "iteration/working_variates/g5vwvx.hpp"

#include "equations/g5vemv.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The arrays of the dense record products through their storage, their
// shapes checked once (dense_kernel): q, b and the packed AI matrix at
// [k - 1], the G pool's nodes 1..lx at [c - 1], the absorption rows' table
// (nvp x NEQ) and the ordering pairs. A store through the byte pointer of the
// held marks would otherwise have every array's shape read again per entry.
struct Dense_kernel {
  const Wv_triplet* node = nullptr;
  i64 lx = 0;
  i64 n = 0;
  double* q = nullptr;
  double* b = nullptr;
  double* ai = nullptr;
  double* value = nullptr;
  std::uint8_t* held = nullptr;
  const i64* pairs = nullptr;
  i64 order_rows = 0, order_first = 0, order_lbound2 = 0;
  i64 n_eq = 0;
  // Optional (a section's loop forms it): per equation e < n_kind, bit
  // kind_g_side when e has a G-pool row and kind_absorbed when e takes part
  // in the factorisation; any other equation is neither.
  const std::uint8_t* kind = nullptr;
  std::uint64_t n_kind = 0;
};
constexpr std::uint8_t kind_g_side = 1, kind_absorbed = 2;

bool has_g_side_row(const Dense_kernel& k, i64 e) { return e > 1 && e <= k.lx && k.node[e - 1].key != 0; }
bool is_absorbed(const Dense_kernel& k, i64 e) {
  return e > 1 && e <= k.n_eq && k.pairs[(e - k.order_lbound2) * k.order_rows + (1 - k.order_first)] >= 0;
}
// Both tests read from the table where the kernel has one.
template <bool Table>
[[gnu::always_inline]] inline bool g_side(const Dense_kernel& k, i64 e) {
  if constexpr (Table) return static_cast<std::uint64_t>(e) < k.n_kind && (k.kind[e] & kind_g_side) != 0;
  return has_g_side_row(k, e);
}
template <bool Table>
[[gnu::always_inline]] inline bool absorbed(const Dense_kernel& k, i64 e) {
  if constexpr (Table) return static_cast<std::uint64_t>(e) < k.n_kind && (k.kind[e] & kind_absorbed) != 0;
  return is_absorbed(k, e);
}

// q += G-side rows of the record's equations (entries cols/vals, count of
// them), b = r q, AI += q b'. Inlined into both record loops, as is
// absorption_rows: a call per record would cost as much as its own work.
// N > 0 is the number of parameters known when compiled (k.n then equals
// it), so that the loops over them unroll; 0 takes k.n.
template <int N = 0, bool Table = false>
[[gnu::always_inline]] inline void g_side_products(const Dense_kernel k, const i64* cols, const double* vals,
                                                   i64 count, double r) {
  const Wv_triplet* node = k.node;
  double* q = k.q;
  for (i64 x = 0; x < count; ++x) {
    const i64 e = cols[x];
    if (!g_side<Table>(k, e)) continue;
    const double z = vals[x];
    for (i64 c = e; c != 0; c = node[c - 1].next) q[node[c - 1].key - 1] += z * node[c - 1].value;
  }
  const i64 n = N > 0 ? N : k.n;
  double* b = k.b;
#pragma GCC unroll 8
  for (i64 i = 0; i < n; ++i) b[i] = r * q[i];
#pragma GCC unroll 8
  for (i64 j = 0; j < n; ++j) {
    const double qj = q[j];
    if (qj == 0.0) continue;
    double* row = k.ai + (packed_lower(j + 1, 1) - 1);
#pragma GCC unroll 8
    for (i64 i = 0; i <= j; ++i) row[i] += qj * b[i];
  }
}

// Absorption row e += z_e b for every equation e of the row that takes part.
// The kernel comes by value and b, for N > 0, into a local copy: a store
// through the byte pointer of the held marks may alias anything in memory,
// and they would be read again after every entry.
template <int N = 0, bool Table = false>
[[gnu::always_inline]] inline void absorption_rows(const Dense_kernel k, const i64* cols, const double* vals,
                                                   i64 count) {
  const i64 n = N > 0 ? N : k.n;
  double local_b[N > 0 ? N : 1];
  const double* b = k.b;
  if constexpr (N > 0) {
    for (i64 i = 0; i < N; ++i) local_b[i] = k.b[i];
    b = local_b;
  }
  double* const value = k.value;
  std::uint8_t* const held = k.held;
  for (i64 x = 0; x < count; ++x) {
    const i64 e = cols[x];
    if (!absorbed<Table>(k, e)) continue;
    const double s = vals[x];
    if (std::abs(s) < wv_tiny) continue;
    double* v = value + (e - 1) * n;
    std::uint8_t* h = held + (e - 1) * n;
#pragma GCC unroll 8
    for (i64 i = 0; i < n; ++i) {
      const double t = s * b[i];
      if (std::abs(t) <= wv_tiny) continue;
      v[i] += t;
      h[i] = 1;
    }
  }
}

// q += G-side rows of the record's equations, b = r q, AI += q b' through
// the arrays' own indexing (a G pool that dense_kernel does not take).
void record_products(const G5vwv1_args& a, i64 first, i64 last) {
  for (i64 k = first; k <= last; ++k) {
    const i64 e = a.design.columns(k);
    if (e <= 1 || e > a.g_pool.lx || a.g_pool.node(e).key == 0) continue;
    const double z = a.design.values(k);
    for (i64 c = e; c != 0; c = a.g_pool.node(c).next) a.q(a.g_pool.node(c).key) += z * a.g_pool.node(c).value;
  }
  const i64 n = a.nvp;
  const double r = a.r;
  const double* q = a.q.data();
  double* b = a.b.data();
  double* ai = a.ai.data();
  for (i64 i = 0; i < n; ++i) b[i] = r * q[i];
  for (i64 j = 0; j < n; ++j) {
    const double qj = q[j];
    if (qj == 0.0) continue;
    double* row = ai + (packed_lower(j + 1, 1) - 1);
    for (i64 i = 0; i <= j; ++i) row[i] += qj * b[i];
  }
}

// The arrays record_products reads as plain storage: lower bounds 1 and room
// for nvp parameters (the AI matrix packed over them).
bool short_record_arrays(const Array1<double>& q, const Array1<double>& b, const Array1<double>& ai, i64 nvp) {
  return b.lbound() != 1 || b.ubound() < nvp || q.lbound() != 1 || q.ubound() < nvp || ai.lbound() != 1 ||
         ai.ubound() < packed_size(nvp);
}

bool short_work(Error_handler& errh, const G5vwv1_args& a) {
  if (!short_record_arrays(a.q, a.b, a.ai, a.nvp)) return false;
  eht_add(errh, {.message = "record work vector shorter than the parameters", .etype = etype_internal, .iv = a.nvp});
  return true;
}

// The dense rows shaped for nvp parameters (wv_dense_prepare): lower bounds 1
// and nvp rows.
bool dense_rows_shaped(const Wv_dense_rows& dense, i64 n) {
  return dense.value.rows() == n && dense.held.rows() == n && dense.value.lbound1() == 1 &&
         dense.value.lbound2() == 1 && dense.held.lbound1() == 1 && dense.held.lbound2() == 1;
}

// The G pool's nodes as plain storage: lower bound 1 and nodes 1..lx there.
bool pool_plain(const Wv_pool& pool) { return pool.node.lbound() == 1 && pool.node.size() >= pool.lx; }

Dense_kernel dense_kernel(const Wv_pool& g_pool, i64 nvp, Array1<double>& q, Array1<double>& b, Array1<double>& ai,
                          Wv_dense_rows& dense, const Array2<i64>& order) {
  return {.node = g_pool.node.data(),
          .lx = g_pool.lx,
          .n = nvp,
          .q = q.data(),
          .b = b.data(),
          .ai = ai.data(),
          .value = dense.value.data(),
          .held = dense.held.data(),
          .pairs = order.data(),
          .order_rows = order.rows(),
          .order_first = order.lbound1(),
          .order_lbound2 = order.lbound2(),
          .n_eq = std::min({dense.value.columns(), dense.held.columns(), order.ubound2()})};
}

}  // namespace

void g5vwv1(Error_handler& errh, const G5vwv1_args& a) {
  const i64 first = a.design.row_start(a.record) + 1;
  const i64 last = dmt_row_last(a.design, a.record);
  if (a.dense != nullptr) {
    // Once per record: the frame is entered only where a message is made.
    if (short_record_arrays(a.q, a.b, a.ai, a.nvp)) {
      Frame frame(errh, "G5VWV1");
      short_work(errh, a);
      return;
    }
    const i64 count = std::max<i64>(last - first + 1, 0);
    const i64* cols = count > 0 ? &a.design.columns(first) : nullptr;
    const double* vals = count > 0 ? &a.design.values(first) : nullptr;
    if (!dense_rows_shaped(*a.dense, a.nvp)) [[unlikely]] {
      // The record's products are made all the same, as they always were.
      record_products(a, first, last);
      Frame frame(errh, "G5VWV1");
      eht_add(errh, {.message = "absorption rows not shaped for the parameters", .etype = etype_internal,
                     .iv = a.nvp});
      return;
    }
    const Dense_kernel k = dense_kernel(a.g_pool, a.nvp, a.q, a.b, a.ai, *a.dense, a.eqorder);
    if (pool_plain(a.g_pool)) {
      g_side_products(k, cols, vals, count, a.r);
    } else {
      record_products(a, first, last);
    }
    absorption_rows(k, cols, vals, count);
    return;
  }
  Frame frame(errh, "G5VWV1");
  if (short_work(errh, a)) return;
  record_products(a, first, last);
  for (i64 k = first; k <= last; ++k) {
    const i64 e = a.design.columns(k);
    if (e <= 1 || a.eqorder(1, e) < 0) continue;
    g5vwvv(errh, a.abs_pool, e, a.design.values(k), a.b, a.nvp);
    if (errh.terminate) return;
    if (a.abs_pool.nwvfr < 0) {
      eht_add(errh, {.message = "something wrong with workspace", .etype = etype_internal, .iv = 6});
      return;
    }
  }
}

namespace {

// The records of g5vwv1_section, its arrays checked; N as in g_side_products.
template <int N>
void section_records(const G5vwv1_section_args& a, const Dense_kernel k) {
  // Everything the loop reads, in locals: the held marks' byte stores may
  // alias the records it came from.
  const Design_mtx& d = a.design;
  const i64 n = N > 0 ? N : k.n;
  const i64* const columns = d.columns.data();  // entry x at [x - 1]
  const double* const values = d.values.data();
  const i64* const row_start = d.row_start.data();
  const i64 n_rows = d.row_start.size(), n_entries = d.nentries, column_end = d.columns.ubound();
  const double* const sol = a.solutions.data();  // equation e at [e - sol_first]
  const i64 sol_first = a.solutions.lbound(), neq = a.neq;
  const double* const weight = a.weights != nullptr ? a.weights->data() : nullptr;
  const i64 n_weights = a.weights != nullptr ? a.weights->size() : 0;
  double* const residual = a.residuals.data();  // design row r at [r - residual_first]
  const i64 residual_first = a.residuals.lbound();
  const i64 refpos = a.refpos, gpos = a.gpos, first_record = a.first_record, n_records = a.n_records;
  const bool skip_missing = a.skip_missing;
  const double gamma = a.gamma;
  double* const q = k.q;
  const double c = 1.0 / gamma;
  // A block of records at a time: first their residuals, then their
  // products. The products read nothing the residuals write, and the two
  // loops apart keep fewer values live in each.
  constexpr i64 block = 256;
  double y_of[block], e_of[block];
  bool skipped[block];
  for (i64 i0 = 1; i0 <= n_records; i0 += block) {
    const i64 i1 = std::min(n_records, i0 + block - 1);
    for (i64 i = i0; i <= i1; ++i) {
      const i64 r = first_record + i - 1;
      const i64 first = row_start[r - 1] + 1;
      const bool has = first <= n_entries && columns[first - 1] == 1;
      const double y = has ? values[first - 1] : emv_missing;
      skipped[i - i0] = y == emv_missing && skip_missing;
      if (y == emv_missing) {
        residual[r - residual_first] = emv_missing;
        if (skip_missing) continue;
      }
      // The fitted value runs from the entry after the response to the next
      // record's response (or an entry outside the equations).
      double fitted = 0.0;
      for (i64 x = first + 1; x <= column_end; ++x) {
        const i64 e = columns[x - 1];
        if (e <= 1 || e > neq) break;
        fitted += values[x - 1] * sol[e - sol_first];
      }
      const double e = y - fitted;
      residual[r - residual_first] = y == emv_missing ? emv_missing : e;
      y_of[i - i0] = y;
      e_of[i - i0] = e;
    }
    for (i64 i = i0; i <= i1; ++i) {
      if (skipped[i - i0]) continue;
      const i64 r = first_record + i - 1;
      const i64 first = row_start[r - 1] + 1;
      const i64 last = r < n_rows ? row_start[r] : n_entries;
      for (i64 j = 0; j < n; ++j) q[j] = 0.0;
      if (refpos >= 1) q[refpos - 1] = y_of[i - i0];
      if (gpos >= 1 && gpos != refpos) q[gpos - 1] += e_of[i - i0] / gamma;
      const double w = c * (weight != nullptr && i <= n_weights ? weight[i - 1] : 1.0);
      const i64 count = std::max<i64>(last - first + 1, 0);
      const i64* cols = columns + (first - 1);
      const double* vals = values + (first - 1);
      g_side_products<N, true>(k, cols, vals, count, w);
      absorption_rows<N, true>(k, cols, vals, count);
    }
  }
}

}  // namespace

bool g5vwv1_section(const G5vwv1_section_args& a) {
  const Design_mtx& d = a.design;
  const i64 n = a.nvp;
  const i64 last_record = a.first_record + a.n_records - 1;
  // What the loop reads through plain storage, checked once for the section:
  // where any of it does not hold, the caller passes the records one by one.
  if (n < 1 || short_record_arrays(a.q, a.b, a.ai, n) || !dense_rows_shaped(a.dense, n) || !pool_plain(a.g_pool) ||
      a.refpos > n || a.gpos > n || a.n_records < 1 || a.first_record < 1 || last_record > d.row_start.ubound() ||
      d.row_start.lbound() != 1 || last_record > a.residuals.ubound() || a.residuals.lbound() > a.first_record ||
      a.solutions.lbound() > 2 || a.solutions.ubound() < a.neq || d.nentries > d.columns.ubound() ||
      d.values.ubound() < d.columns.ubound() || d.columns.lbound() != 1 || d.values.lbound() != 1 ||
      (a.weights != nullptr && a.weights->lbound() != 1))
    return false;
  Dense_kernel k = dense_kernel(a.g_pool, n, a.q, a.b, a.ai, a.dense, a.eqorder);
  // The two tests of every entry's equation, read once per equation.
  const i64 n_kind = std::max(k.lx, k.n_eq) + 1;
  std::vector<std::uint8_t> kind(static_cast<std::size_t>(std::max<i64>(n_kind, 1)), 0);
  for (i64 e = 2; e < n_kind; ++e)
    kind[static_cast<std::size_t>(e)] = static_cast<std::uint8_t>((has_g_side_row(k, e) ? kind_g_side : 0) |
                                                                  (is_absorbed(k, e) ? kind_absorbed : 0));
  k.kind = kind.data();
  k.n_kind = static_cast<std::uint64_t>(std::max<i64>(n_kind, 0));
  // The usual few parameters get loops unrolled for their count.
  switch (n) {
    case 1: section_records<1>(a, k); break;
    case 2: section_records<2>(a, k); break;
    case 3: section_records<3>(a, k); break;
    case 4: section_records<4>(a, k); break;
    case 5: section_records<5>(a, k); break;
    case 6: section_records<6>(a, k); break;
    default: section_records<0>(a, k); break;
  }
  return true;
}

}  // namespace tarvex
