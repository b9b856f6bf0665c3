// The average-information matrix by absorption of the working-variate rows:
// the rows are carried through the factor as a forward substitution with
// L (column u eliminated before the rows it stores), each eliminated row w
// of equation u taking d(u) w w' off the AI matrix. A symbolic pass first
// merges every row's keys into its parent's, so the numeric additions into
// rows still to be read are merges. Rows of at most ten working variates
// are gathered densely (in the pool's dense table while it stays within its
// bound), longer ones as (key, value) pairs. Then the dense
// extension (g5vwvk), which borders the AI matrix by the factored dense
// equations and inverts the whole.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "equations/g5vwva.hpp"
#include "equations/g5vwva_internal.hpp"
#include "file_units.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex::wva {

namespace {

// Working-variate counts up to this gather a row into a dense vector.
constexpr i64 dense_row_limit = 10;
// Pivot thresholds of the dense extension.
constexpr double extension_pivot = 1e-10;
constexpr double extension_relative = 1e-8;
constexpr double extension_floor = 1e-12;
// A block's sum into a row below it smaller than this is not added.
constexpr double block_tiny = 1e-12;

// Grows the pool to at least `request` nodes; false when that failed.
bool grow(Error_handler& errh, Wv_pool& pool, i64 request) {
  growll(errh, pool, request);
  return !errh.terminate;
}

void xfa_transfer(Error_handler& errh, const G5vwva_args& a) {
  Wv_pool& pool = *a.pool;
  const Array2<i64>& st = *a.struc;
  i64 g = 1;
  for (i64 t = 1; t <= a.NFACT; ++t) {
    const i64 c = (*a.term_codes)(t);
    const i64 size = (*a.term_sizes)(t);
    if (c > 9999) {
      const i64 n = c / 10000, s = c % 10000;
      i64 P = 1;
      for (i64 q = s; q < s + n; ++q) P *= st(struc_order, q);
      if (c >= 20000 && variance_class(st(struc_class, s)).factors_in_equations) {
        if (pool.lx > pool.mx / 2 && !grow(errh, pool, pool.lx + pool.mx)) return;
        const i64 order = st(struc_order, s), k = st(struc_argument, s);
        g5vwvb(errh, pool, G5vwvb_args{.g = g, .nblocks = P / order, .layout = 1, .k = k, .gammas = *a.GAMMAS,
                                       .first = st(struc_first, s), .n = order - k});
      } else if (variance_class(st(struc_class, s + n - 1)).factors_in_equations) {
        const i64 l = s + n - 1, o = st(struc_order, l), k = st(struc_argument, l);
        const i64 need = o * P * (1 + k);
        if (pool.mx <= pool.lx + need && !grow(errh, pool, pool.mx + need)) return;
        g5vwvb(errh, pool, G5vwvb_args{.g = g, .nblocks = P / o, .layout = 2, .k = k, .gammas = *a.GAMMAS,
                                       .first = st(struc_first, l), .n = o - k});
      }
      if (errh.terminate) return;
    }
    g += size;
  }
}

// Where the order maps positions NEQD..NEQ onto themselves, every cycle the
// walk below would follow lies among them, and head p takes the old head of
// eo(2, p), read from a copy: the loads are independent of each other,
// where following a cycle makes each wait for the one before. False, with
// nothing changed, when the order is not of that shape (the walk then
// reports an order that is no permutation) or the copy cannot be had. The
// copy and the marks are the fit's kept work where it has one.
bool heads_by_copy(const G5vwva_args& a) {
  Wv_pool& pool = *a.pool;
  const Array2<i64>& eo = *a.eqorder;
  const i64 first = a.NEQD, neq = a.NEQ;
  if (first < 1 || neq < first) return false;
  const auto at = [first](i64 p) { return static_cast<std::size_t>(p - first); };
  std::vector<Wv_triplet> own_old;
  std::vector<char> own_met;
  std::vector<Wv_triplet>& old = a.kept != nullptr ? a.kept->old_heads : own_old;
  std::vector<char>& met = a.kept != nullptr ? a.kept->heads_met : own_met;
  if (!alloc_succeeds([&]() -> bool {
        met.assign(at(neq + 1), 0);
        for (i64 p = first; p <= neq; ++p) {
          const i64 e = eo(2, p);
          if (e < first || e > neq || met[at(e)] != 0) return false;
          met[at(e)] = 1;
        }
        old.resize(at(neq + 1));
        return true;
      }))
    return false;
  for (i64 p = first; p <= neq; ++p) old[at(p)] = pool.node(p);
  for (i64 p = first; p <= neq; ++p) pool.node(p) = old[at(eo(2, p))];
  return true;
}

// Head e takes the head of the equation at position e; chains stay put.
void heads_into_elimination_order(Error_handler& errh, const G5vwva_args& a) {
  if (heads_by_copy(a)) return;
  Wv_pool& pool = *a.pool;
  const Array2<i64>& eo = *a.eqorder;
  std::vector<char> done(static_cast<std::size_t>(a.NEQ + 1), 0);
  for (i64 e = a.NEQD; e <= a.NEQ; ++e) {
    if (done[static_cast<std::size_t>(e)] || eo(2, e) == e) continue;
    const Wv_triplet saved = pool.node(e);
    i64 cur = e;
    for (i64 steps = 0;; ++steps) {
      const i64 next = eo(2, cur);
      if (next < 1 || next > a.NEQ || steps > a.NEQ) {
        eht_add(errh, Eht_add_args{.message = "ordering pairs do not form a permutation",
                                   .etype = etype_internal, .iv = cur});
        return;
      }
      done[static_cast<std::size_t>(cur)] = 1;
      if (next == e) {
        pool.node(cur) = saved;
        break;
      }
      pool.node(cur) = pool.node(next);
      cur = next;
    }
  }
}

// The parent of equation u: the first row below the diagonal stored for a
// sparse column (0 when it has none but the response), the nearest
// non-singular dense equation below u for a dense one.
i64 parent(const G5vwva_args& a, i64 u) {
  if (u > a.NEQD) {
    const i64 q = (*a.coltop)(u - 1) + 2;
    if (q > (*a.coltop)(u)) return 0;
    const i64 r = a.factor->IX(1, q);
    return r >= 2 ? r : 0;
  }
  for (i64 p = u - 1; p >= 2; --p)
    if ((*a.dpiv)(p) != 0.0) return p;
  return 0;
}

void symbolic_merge(Error_handler& errh, const G5vwva_args& a) {
  Wv_pool& pool = *a.pool;
  const Array1<double>& d = *a.dpiv;
  for (i64 u = a.NEQ; u >= 2; --u) {
    if (pool.node(u).key == 0 || d(u) == 0.0) continue;
    const i64 p = parent(a, u);
    if (p < 1) continue;
    if (pool.mx < pool.lx + 2 * a.nvp && !grow(errh, pool, pool.mx + 100 * a.nvp)) return;
    i64 hint = p;
    for (i64 c = u; c != 0; c = pool.node(c).next) g5vwvs(pool, hint, p, pool.node(c).key, 0.0);
    if (pool.lx > pool.mx) {
      eht_add(errh, Eht_add_args{.message = "something went wrong, expected lx <= mx: lx = " +
                                            std::to_string(pool.lx) + ", mx = " + std::to_string(pool.mx),
                                 .etype = etype_internal});
      return;
    }
  }
  for (i64 u = 2; u <= a.NEQ; ++u)
    if (pool.node(u).key == 0 && d(u) != 0.0) pool.node(u) = Wv_triplet{.key = 1, .next = 0, .value = 0.0};
}

// A row kept on a file is not read here. The unit layer keeps no names, so
// the open file is reported without one.
void report_file_row(Error_handler& errh, i64 unit) {
  const bool open = unit > 0 && unit <= INT32_MAX && fu_is_open(static_cast<std::int32_t>(unit));
  if (unit > 0 && !open) eht_add(errh, "trying to read from a file when we were not expecting it", etype_internal);
  else eht_add(errh, "trying to read from file  when we were not expecting it", etype_internal);
}

// AI(k, j) -= w(k) d w(j) over the keys present; w' := d w.
void downdate(Array1<double>& ai, const std::vector<i64>& keys, std::vector<double>& w, double d) {
  for (std::size_t x = 0; x < keys.size(); ++x) {
    const double wk = w[x];
    w[x] = d * wk;
    if (wk == 0.0) continue;
    const i64 k = keys[x];
    const i64 base = k * (k - 1) / 2;
    for (std::size_t y = 0; y <= x; ++y) ai(base + keys[y]) -= wk * w[y];
  }
}

// push(r, x) for every row r that equation u eliminates into, x its non-zero
// multiplier, in the elimination's order; false once push returned false.
template <class Push>
bool each_target_row(const G5vwva_args& a, i64 u, const Push& push) {
  if (u > a.NEQD) {
    const Sparse_mtx_llist& f = *a.factor;
    const i64 lo = (*a.coltop)(u - 1) + 2, hi = (*a.coltop)(u);
    for (i64 q = hi; q >= lo; --q) {
      const i64 r = f.IX(1, q);
      if (r < 2) continue;
      if (r >= u) break;
      if (f.X(q) != 0.0 && !push(r, f.X(q))) return false;
    }
    return true;
  }
  const i64 bu = packed_lower(u, 1) - 1;
  for (i64 p = 2; p < u; ++p) {
    const double x = (*a.xsmd)(bu + p);
    if (x != 0.0 && !push(p, x)) return false;
  }
  return true;
}

// A block of nested equations u, u-1, ..., u-m+1 (column u storing the
// others as its first rows) eliminated together: the rows are held as the
// columns of a dense block over the keys present, eliminated into each
// other in the block's order with the factor's entries between its
// columns, each taking d w w' off the AI matrix as on its own, and then
// every row below the block takes, in one addition, the sum over the
// block's columns that the single eliminations would have added one by one.
class Equation_block {
 public:
  // rows_held: every non-singular equation's row is known to hold
  // entries (its list need not be asked).
  explicit Equation_block(const G5vwva_args& a, bool rows_held = false)
      : a_(a),
        rows_held_(rows_held),
        width_(std::min<i64>(81, std::max<i64>(a.NEQ, 5100) / (a.nvp + 1))),
        slot_(static_cast<std::size_t>(a.NEQ + 1), -1),
        seen_(static_cast<std::size_t>(a.nvp), 0) {}

  // The number of equations of the block starting at u; 0 when u does not
  // start one. File rows (a negative key) are left to the single path.
  i64 length(i64 u) const {
    const Array1<double>& d = *a_.dpiv;
    const Sparse_mtx_llist& f = *a_.factor;
    if (a_.single_equations > 0 || u <= 100 || u <= a_.NEQD + 1 || d(u - 1) == 0.0) return 0;
    const i64 lo = (*a_.coltop)(u - 1) + 1, hi = (*a_.coltop)(u);
    if (hi - lo + 1 < 10 || f.IX(1, lo + 1) != u - 1) return 0;
    const i64 cap = width_ <= 2 ? 1 : (u <= 224 ? std::min<i64>(2, width_ - 1) : width_ - 1);
    i64 m = 1;
    while (m < cap && lo + m <= hi) {
      const i64 r = f.IX(1, lo + m);
      if (r != u - m || r == a_.NEQD || d(r) == 0.0) break;
      ++m;
    }
    if (!rows_held_)
      for (i64 j = 0; j < m; ++j)
        if (a_.pool->node(u - j).key <= 0) return 0;
    return m;
  }

  // Eliminates the m equations from u down. gather(e, add) hands add(key,
  // value) the values of row e; after(e, keys, values) receives the row of
  // block equation e as eliminated (before its scaling); push(r, keys,
  // values, n) adds values(1..n) at keys(1..n) into row r (false to stop).
  template <class Gather, class After, class Push>
  bool eliminate(i64 u, i64 m, const Gather& gather, const After& after, const Push& push) {
    const i64 nvp = a_.nvp;
    const Array1<double>& d = *a_.dpiv;
    const Sparse_mtx_llist& f = *a_.factor;
    // Scatter the rows into an nvp x m block, then keep the keys present.
    full_.assign(static_cast<std::size_t>(nvp * m), 0.0);
    for (i64 j = 0; j < m; ++j)
      gather(u - j, [&](i64 k, double v) {
        if (k < 1 || k > nvp) return;
        full_[static_cast<std::size_t>(j * nvp + k - 1)] += v;
        seen_[static_cast<std::size_t>(k - 1)] = 1;
      });
    keys_.clear();
    for (i64 k = 1; k <= nvp; ++k)
      if (seen_[static_cast<std::size_t>(k - 1)] != 0) {
        keys_.push_back(k);
        seen_[static_cast<std::size_t>(k - 1)] = 0;
      }
    const auto nk = static_cast<i64>(keys_.size());
    const auto at = [nk](i64 x, i64 j) { return static_cast<std::size_t>(j * nk + x); };
    block_.assign(static_cast<std::size_t>(nk * m), 0.0);
    for (i64 j = 0; j < m; ++j)
      for (i64 x = 0; x < nk; ++x)
        block_[at(x, j)] = full_[static_cast<std::size_t>(j * nvp + keys_[static_cast<std::size_t>(x)] - 1)];
    // Eliminate inside the block: column j takes d w w' off the AI matrix,
    // is scaled, and passes -x w' to the block's later columns. Its rows
    // fall from e - 1: the block's come first, then the rows below it,
    // whose sums over the block's columns take column j's share as soon as
    // it is final (a row's sum takes its terms in the block's order, from
    // 0). A row below has a slot in the order it is met.
    const i64 bottom = u - m + 1;
    const Spmt_rows_view fix = spmt_rows_view(f);  // slot q's row at fix(q)
    const double* fx = f.X.data();  // slot q's value at fx[q - 1]
    below_.clear();
    sum_.clear();
    w_.resize(static_cast<std::size_t>(nk));
    for (i64 j = 0; j < m; ++j) {
      const i64 e = u - j;
      for (i64 x = 0; x < nk; ++x) w_[static_cast<std::size_t>(x)] = block_[at(x, j)];
      after(e, keys_, w_);
      downdate(*a_.ai, keys_, w_, d(e));
      for (i64 x = 0; x < nk; ++x) block_[at(x, j)] = w_[static_cast<std::size_t>(x)];
      const double* bj = block_.data() + at(0, j);
      for (i64 q = (*a_.coltop)(e - 1) + 2; q <= (*a_.coltop)(e); ++q) {
        const i64 r = fix(q);
        if (r >= e) continue;
        const double fq = fx[q - 1];
        if (r >= bottom) {
          const double t = -fq;
          if (t == 0.0) continue;
          double* bi = block_.data() + at(0, u - r);
          for (i64 x = 0; x < nk; ++x) bi[x] += t * bj[x];
          continue;
        }
        if (r < 2 || d(r) == 0.0 || fq == 0.0) continue;
        i64& slot = slot_[static_cast<std::size_t>(r)];
        if (slot < 0) {
          slot = static_cast<i64>(below_.size());
          below_.push_back(r);
          sum_.resize(sum_.size() + static_cast<std::size_t>(nk), 0.0);
        }
        double* sr = sum_.data() + slot * nk;
        for (i64 y = 0; y < nk; ++y) sr[y] -= fq * bj[y];
      }
    }
    // Every row below takes the block's sum at once.
    out_keys_ = Array1<i64>(1, std::max<i64>(nk, 1), 0);
    out_values_ = Array1<double>(1, std::max<i64>(nk, 1), 0.0);
    bool ok = true;
    for (std::size_t b = 0; b < below_.size(); ++b) {
      const i64 r = below_[b];
      slot_[static_cast<std::size_t>(r)] = -1;
      if (!ok) continue;
      const double* sr = sum_.data() + static_cast<i64>(b) * nk;
      i64 n = 0;
      for (i64 y = 0; y < nk; ++y) {
        const double v = sr[y];
        if (std::abs(v) < block_tiny) continue;
        ++n;
        out_keys_(n) = keys_[static_cast<std::size_t>(y)];
        out_values_(n) = v;
      }
      if (n > 0) ok = push(r, out_keys_, out_values_, n);
    }
    if (a_.blocks != nullptr) {
      ++a_.blocks->blocks;
      a_.blocks->equations += m;
    }
    return ok;
  }

 private:
  const G5vwva_args& a_;
  bool rows_held_;
  i64 width_;
  std::vector<i64> slot_;
  std::vector<std::uint8_t> seen_;
  std::vector<double> full_, block_, w_, sum_;
  std::vector<i64> keys_, below_;
  Array1<i64> out_keys_;
  Array1<double> out_values_;
};

// Row r's list takes the held values of the dense rows, which are cleared:
// its nodes of keys 1..nvp their values, keys it did not hold new nodes in
// key order.
void write_back_row(Wv_pool& pool, i64 r, i64 nvp, double* value, std::uint8_t* held) {
  i64 c = r;
  for (i64 k = 1; k <= nvp; ++k) {
    if (held[k - 1] == 0) continue;
    c = wv_list_place<false>(pool, c, k, value[k - 1], [&pool] { return wv_pool_take_node(pool); });
    value[k - 1] = 0.0;
    held[k - 1] = 0;
  }
}

// numeric_elimination for rows of at most dense_row_limit working variates:
// every row is held densely while the rows are eliminated (value(k, r) and
// held(k, r), 1 where row r's list holds or would gain a node for key k), so
// that a push adds in place instead of walking the row's list; the lists
// take the values at the end. Each value is the list's own sum, formed in
// the same order: its node's value, then every push in turn. The table is
// the pool's (Wv_dense_rows, a.dense_rows when kept), within its bound, and
// is left cleared. False, with nothing changed, when it cannot be had.
//
// merged: the lists have had the symbolic merge. Otherwise the merge is
// made here on the held marks, which are all it gives the rows here (its
// nodes hold 0): every row's keys into its parent's, from the last
// equation down, and key 1 for a non-singular row that holds none; the
// lists then gain those keys' nodes with the values. That needs every
// list's keys within 1..nvp: false, with nothing changed, when one is not.
bool dense_elimination(Error_handler& errh, const G5vwva_args& a, bool merged) {
  Wv_pool& pool = *a.pool;
  const Array1<double>& d = *a.dpiv;
  Array1<double>& ai = *a.ai;
  const i64 nvp = a.nvp, neq = a.NEQ;
  if (pool.nwvfr < 0 || pool.lx < neq) return false;
  // A row kept on a file is met by the list walk, which reports it.
  for (i64 r = 1; r <= neq; ++r)
    if (pool.node(r).key < 0) return false;
  Wv_dense_rows own;
  Wv_dense_rows& rows = a.dense_rows != nullptr ? *a.dense_rows : own;
  if (!wv_dense_prepare(rows, nvp, neq)) return false;
  double* dv = rows.value.data();
  std::uint8_t* dh = rows.held.data();
  auto row_of = [&](i64 r) { return static_cast<std::size_t>((r - 1) * nvp); };
  // The nodes the lists hold for keys 1..nvp, counted as they are read: the
  // lists are not changed until the values are written back.
  i64 listed = 0;
  for (i64 r = 1; r <= neq; ++r) {
    if (pool.node(r).key <= 0) continue;
    for (i64 c = r; c != 0; c = pool.node(c).next) {
      const i64 k = pool.node(c).key;
      if (k < 1 || k > nvp) {
        if (merged) continue;
        rows.value.fill(0.0);
        rows.held.fill(0);
        return false;
      }
      dv[row_of(r) + static_cast<std::size_t>(k - 1)] = pool.node(c).value;
      dh[row_of(r) + static_cast<std::size_t>(k - 1)] = 1;
      ++listed;
    }
  }
  const auto holds_any = [&](i64 r) {
    const std::uint8_t* h = dh + row_of(r);
    std::uint8_t any = 0;
    for (i64 k = 0; k < nvp; ++k) any |= h[k];
    return any != 0;
  };
  if (!merged) {
    for (i64 u = neq; u >= 2; --u) {
      if (d(u) == 0.0 || !holds_any(u)) continue;
      const i64 p = parent(a, u);
      if (p < 1) continue;
      const std::uint8_t* hu = dh + row_of(u);
      std::uint8_t* hp = dh + row_of(p);
      for (i64 k = 0; k < nvp; ++k) hp[k] |= hu[k];
    }
    for (i64 u = 2; u <= neq; ++u)
      if (d(u) != 0.0 && !holds_any(u)) dh[row_of(u)] = 1;
  }
  std::vector<i64> keys;
  std::vector<double> w;
  std::vector<double> wd(static_cast<std::size_t>(nvp), 0.0);
  for (i64 k = 1; k <= nvp; ++k) keys.push_back(k);
  const double* wdv = wd.data();
  auto push = [&](i64 r, double x) {
    const double s = -x;
    if (std::abs(s) < wv_tiny) return true;
    double* v = dv + row_of(r);
    std::uint8_t* h = dh + row_of(r);
    for (i64 k = 0; k < nvp; ++k) {
      const double t = s * wdv[k];
      if (std::abs(t) <= wv_tiny) continue;
      v[k] += t;
      h[k] = 1;
    }
    return true;
  };
  // A sparse column's rows as each_target_row walks them, read from the
  // factor's storage directly (slot q's row at fix(q), its value at
  // fx[q - 1]); the dense rows a few slots on are fetched ahead, as the
  // rows of a column are scattered over the table.
  const Spmt_rows_view fix = spmt_rows_view(*a.factor);
  const double* fx = a.factor->X.data();
  const Array1<i64>& ct = *a.coltop;
  constexpr i64 ahead = 4;
  auto push_column = [&](i64 u) {
    const i64 lo = ct(u - 1) + 2, hi = ct(u);
    for (i64 q = hi; q >= lo; --q) {
      if (q - ahead >= lo) {
        const i64 rn = fix(q - ahead);
        if (rn >= 1 && rn <= neq) {
          __builtin_prefetch(dv + row_of(rn), 1);
          __builtin_prefetch(dh + row_of(rn), 1);
        }
      }
      const i64 r = fix(q);
      if (r < 2) continue;
      if (r >= u) break;
      const double x = fx[q - 1];
      if (x != 0.0) push(r, x);
    }
  };
  Equation_block block(a, !merged);
  const auto gather = [&](i64 e, const auto& add) {
    for (i64 k = 0; k < nvp; ++k)
      if (dh[row_of(e) + static_cast<std::size_t>(k)] != 0) add(k + 1, dv[row_of(e) + static_cast<std::size_t>(k)]);
  };
  const auto after = [&](i64 e, const std::vector<i64>& ks, const std::vector<double>& vs) {
    for (std::size_t x = 0; x < ks.size(); ++x) {
      dv[row_of(e) + static_cast<std::size_t>(ks[x] - 1)] = vs[x];
      dh[row_of(e) + static_cast<std::size_t>(ks[x] - 1)] = 1;
    }
  };
  const auto push_block = [&](i64 r, const Array1<i64>& ks, const Array1<double>& vs, i64 n) {
    for (i64 x = 1; x <= n; ++x) {
      dv[row_of(r) + static_cast<std::size_t>(ks(x) - 1)] += vs(x);
      dh[row_of(r) + static_cast<std::size_t>(ks(x) - 1)] = 1;
    }
    return true;
  };
  for (i64 u = neq; u >= 2; --u) {
    // Unmerged lists: every non-singular row holds entries now.
    if (d(u) == 0.0 || (merged && pool.node(u).key == 0)) continue;
    if (const i64 m = block.length(u); m > 0) {
      block.eliminate(u, m, gather, after, push_block);
      u -= m - 1;
      continue;
    }
    w.assign(static_cast<std::size_t>(nvp), 0.0);
    for (i64 k = 0; k < nvp; ++k) w[static_cast<std::size_t>(k)] += dv[row_of(u) + static_cast<std::size_t>(k)];
    downdate(ai, keys, w, d(u));
    std::copy(w.begin(), w.end(), wd.begin());
    if (u > a.NEQD) push_column(u);
    else each_target_row(a, u, push);
  }
  // The lists take the values; keys they did not hold take new nodes.
  i64 marked = 0;
  for (std::size_t x = 0, n = static_cast<std::size_t>(neq * nvp); x < n; ++x) marked += dh[x];
  const i64 new_keys = marked - listed;
  if (new_keys > 0 && pool.mx < pool.lx + new_keys && !grow(errh, pool, std::max(2 * pool.mx, pool.lx + new_keys))) {
    rows.value.fill(0.0);
    rows.held.fill(0);
    return true;
  }
  for (i64 r = 1; r <= neq; ++r) write_back_row(pool, r, nvp, dv + row_of(r), dh + row_of(r));
  return true;
}

// After the symbolic merge (symbolic_merge).
void numeric_elimination(Error_handler& errh, const G5vwva_args& a) {
  if (a.nvp <= dense_row_limit && dense_elimination(errh, a, true)) return;
  Wv_pool& pool = *a.pool;
  const Array1<double>& d = *a.dpiv;
  Array1<double>& ai = *a.ai;
  const i64 nvp = a.nvp;
  const bool dense_rows = nvp <= dense_row_limit;
  Array1<double> wd(1, std::max<i64>(nvp, 1), 0.0);
  std::vector<i64> keys;
  std::vector<double> w;
  Array1<double> wl;
  Array1<i64> kl;
  Equation_block block(a);
  const auto gather = [&](i64 e, const auto& add) {
    for (i64 c = e; c != 0; c = pool.node(c).next) add(pool.node(c).key, pool.node(c).value);
  };
  const auto after = [](i64, const std::vector<i64>&, const std::vector<double>&) {};
  const auto push_block = [&](i64 r, const Array1<i64>& ks, const Array1<double>& vs, i64 n) {
    g5vwvl(errh, pool, r, 1.0, vs, ks, n);
    return !errh.terminate;
  };
  for (i64 u = a.NEQ; u >= 2; --u) {
    if (d(u) == 0.0 || pool.node(u).key == 0) continue;
    if (pool.mx < pool.lx + 10 * nvp && !grow(errh, pool, pool.mx + 100 * nvp)) return;
    if (const i64 m = block.length(u); m > 0) {
      if (!block.eliminate(u, m, gather, after, push_block)) return;
      u -= m - 1;
      continue;
    }
    keys.clear();
    w.clear();
    if (dense_rows) {
      if (pool.node(u).key < 0) {
        report_file_row(errh, a.wv_unit);
        return;
      }
      for (i64 k = 1; k <= nvp; ++k) wd(k) = 0.0;
      for (i64 c = u; c != 0; c = pool.node(c).next) {
        const i64 k = pool.node(c).key;
        if (k >= 1 && k <= nvp) wd(k) += pool.node(c).value;
      }
      for (i64 k = 1; k <= nvp; ++k) {
        keys.push_back(k);
        w.push_back(wd(k));
      }
    } else {
      for (i64 c = u; c != 0; c = pool.node(c).next) {
        const Wv_triplet& t = pool.node(c);
        if (c == u && t.value == 0.0) continue;
        if (t.key < 1 || t.key > nvp) continue;
        keys.push_back(t.key);
        w.push_back(t.value);
      }
      if (keys.empty()) continue;
    }
    downdate(ai, keys, w, d(u));
    // Push -x w' into the rows that u eliminates into.
    const i64 nk = static_cast<i64>(keys.size());
    if (dense_rows) {
      for (i64 k = 1; k <= nvp; ++k) wd(k) = w[static_cast<std::size_t>(k - 1)];
    } else {
      wl = Array1<double>(1, nk, 0.0);
      kl = Array1<i64>(1, nk, 0);
      for (i64 x = 1; x <= nk; ++x) {
        wl(x) = w[static_cast<std::size_t>(x - 1)];
        kl(x) = keys[static_cast<std::size_t>(x - 1)];
      }
    }
    auto push = [&](i64 r, double x) {
      if (dense_rows) {
        g5vwvv(errh, pool, r, -x, wd, nvp);
        if (!errh.terminate && pool.nwvfr < 0)
          eht_add(errh, "unexpected value for nwvfr = " + to_string_integer_i8b(pool.nwvfr), etype_internal);
      } else {
        g5vwvl(errh, pool, r, -x, wl, kl, nk);
      }
      return !errh.terminate;
    };
    if (!each_target_row(a, u, push)) return;
  }
}

}  // namespace

void absorb_working_variates(Error_handler& errh, const G5vwva_args& a) {
  if (a.nvp <= 0) return;
  if (a.NFACT > 0) {
    xfa_transfer(errh, a);
    if (errh.terminate) return;
  }
  heads_into_elimination_order(errh, a);
  if (errh.terminate) return;
  // Rows held densely merge on their marks, without the lists' nodes.
  if (a.nvp <= dense_row_limit && dense_elimination(errh, a, false)) return;
  if (errh.terminate) return;
  symbolic_merge(errh, a);
  if (errh.terminate) return;
  numeric_elimination(errh, a);
}

void g5vwvk(Error_handler& errh, const G5vwva_args& a) {
  Frame frame(errh, "G5VWVK");
  Array1<double>& out = *a.extension;
  out.deallocate();
  const i64 nvp = a.nvp, neqd = a.NEQD, n = nvp + neqd;
  const Array1<double>& ai = *a.ai;
  const Array1<double>& x = *a.xsmd;
  const Wv_pool& pool = *a.pool;
  Array1<double> m;
  if (!m.try_allocate(1, n * (n + 1) / 2, 0.0)) {
    eht_add_alloc_fail(errh, n * (n + 1) / 2);
    return;
  }
  auto M = [&m](i64 i, i64 j) -> double& { return m(packed_lower(i, j)); };
  for (i64 k = 1; k <= nvp * (nvp + 1) / 2; ++k) m(k) = ai(k);
  for (i64 i = 2; i <= neqd; ++i) {
    const double piv = x(packed_lower(i, i));
    if (!(piv > extension_pivot)) continue;
    const i64 r = nvp + i;
    if (pool.node(i).key != 0)
      for (i64 c = i; c != 0; c = pool.node(c).next) {
        const i64 k = pool.node(c).key;
        if (k >= 1 && k <= nvp) M(r, k) += pool.node(c).value / piv;
      }
    for (i64 j = 2; j < i; ++j) M(r, nvp + j) = x(packed_lower(i, j)) / piv;
    M(r, r) = 1.0 / piv;
  }
  // Factor the AI rows from the last to the second.
  std::vector<double> p(static_cast<std::size_t>(nvp + 1), 0.0);
  for (i64 c = nvp; c >= 2; --c) {
    const double mcc = M(c, c);
    if (mcc < std::max(extension_relative * ai(packed_lower(c, c)), extension_floor)) {
      for (i64 j = 1; j <= c; ++j) M(c, j) = 0.0;
      continue;
    }
    for (i64 j = 1; j < c; ++j) p[static_cast<std::size_t>(j)] = M(c, j) / mcc;
    for (i64 i = 1; i < c; ++i)
      for (i64 j = 1; j <= i; ++j) M(i, j) -= p[static_cast<std::size_t>(j)] * M(c, i);
    for (i64 j = 1; j < c; ++j) M(c, j) = p[static_cast<std::size_t>(j)];
    M(c, c) = 1.0 / mcc;
  }
  if (nvp >= 1) M(1, 1) = M(1, 1) > extension_pivot * ai(1) ? 1.0 / M(1, 1) : 0.0;
  // Complete the inverse row by row.
  std::vector<double> w(static_cast<std::size_t>(n + 1), 0.0);
  for (i64 i = 2; i <= n; ++i) {
    for (i64 k = 1; k < i; ++k) {
      double s = 0.0;
      for (i64 t = 1; t < i; ++t) s += (t <= k ? M(k, t) : M(t, k)) * M(i, t);
      w[static_cast<std::size_t>(k)] = s;
    }
    double rw = 0.0;
    for (i64 k = 1; k < i; ++k) rw += M(i, k) * w[static_cast<std::size_t>(k)];
    M(i, i) += rw;
    for (i64 k = 1; k < i; ++k) M(i, k) = -w[static_cast<std::size_t>(k)];
  }
  if (!out.try_allocate(1, std::max<i64>(a.extension_length, 0), 0.0)) {
    eht_add_alloc_fail(errh, a.extension_length);
    return;
  }
  i64 pos = 0;
  for (i64 i = 1; i <= neqd && pos < out.size(); ++i) {
    out(++pos) = x(packed_lower(i, 1));
    for (i64 j = 2; j <= i && pos < out.size(); ++j) out(++pos) = M(nvp + i, nvp + j);
  }
}

}  // namespace tarvex::wva
