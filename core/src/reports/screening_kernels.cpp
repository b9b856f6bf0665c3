// scrgen, smspvp, smifwd and smirev: see screening_kernels.hpp. The sweeps
// work on dense copies of the blocks (the screen's matrices are small: at
// most 20 terms of the dense equations) and invert the leading block with
// the packed pivoted inverse g5vsmi in its full mode, which leaves dependent
// rows as zeros (a generalised inverse).
#include "reports/screening_kernels.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::uint64_t gray(std::uint64_t k) { return k ^ (k >> 1); }

// Element (r, c) of a packed symmetric matrix, either triangle.
double& at(Array1<double>& a, i64 r, i64 c) { return r >= c ? a(packed_lower(r, c)) : a(packed_lower(c, r)); }

// Inverts the packed matrix s of order m in place (generalised inverse when
// singular).
Sweep_result invert(Error_handler& errh, Array1<double>& s, i64 m) {
  Sweep_result out;
  if (m <= 0) return out;
  Array1<i64> perm, order;
  i64 mode = g5vsmi_mode_full, n = m, nneg = 0;
  g5vsmi(errh, {.a = s, .logdet = out.logdet, .perm = perm, .order = order, .mode = mode, .n = n, .nneg = nneg});
  out.nonpositive = mode + (nneg < 0 ? -1 - nneg : nneg);
  return out;
}

}  // namespace

std::int64_t scrgen(Subset_generator& g, std::int64_t& dropped, std::int64_t& added) {
  dropped = 0;
  added = 0;
  const i64 free = g.nv - g.forced;
  if (free < 1 || free > 62) return scrgen_exhausted;
  const std::uint64_t codes = std::uint64_t{1} << free;
  if (!g.started) {
    // The first subset: the forced candidates and the first lower - forced
    // free ones, the first code of that size.
    g.included = Array1<i64>::sized(std::max<i64>(g.nv, 1), 0);
    const i64 first_free = std::clamp<i64>(g.lower - g.forced, 0, free);
    g.code = 0;
    while (g.code + 1 < codes && std::popcount(gray(g.code)) != first_free) ++g.code;
    for (i64 v = 1; v <= g.nv; ++v)
      g.included(v) = v <= g.forced || ((gray(g.code) >> (v - g.forced - 1)) & 1U) ? v : 0;
    g.started = true;
  }
  const std::uint64_t from = gray(g.code);
  std::uint64_t k = g.code;
  for (;;) {
    if (k + 1 >= codes) return scrgen_exhausted;
    ++k;
    const i64 size = g.forced + std::popcount(gray(k));
    if (size >= g.lower && size <= g.upper) break;
  }
  g.code = k;
  const std::uint64_t to = gray(k);
  const std::uint64_t changed = from ^ to;
  for (i64 b = 0; b < free; ++b) {
    if (((changed >> b) & 1U) == 0) continue;
    const i64 v = g.forced + 1 + b;
    if ((to >> b) & 1U) {
      added = v;
      g.included(v) = v;
    } else {
      dropped = v;
      g.included(v) = 0;
    }
  }
  const i64 size = g.forced + std::popcount(to);
  return k + 1 == codes ? scrgen_last_code : size;
}

std::int64_t smspvp(Array1<double>& a, std::int64_t i, std::int64_t j, const Array1<std::int64_t>& sizes,
                    std::int64_t n) {
  if (i == 0) return j < 0 ? smspvp_bad_second_block : smspvp_first_block_zero;
  if (j < 0 || (j == 0 && i > 0)) return smspvp_bad_second_block;
  const i64 p = std::abs(i);
  if ((i > 0 && i == j) || (i < 0 && (p == j || p == j + 1))) return smspvp_ok;
  const i64 top = std::max(p, j);
  if (top > sizes.size()) return smspvp_beyond_order;
  // Where every block up to the larger number ends.
  std::vector<i64> end(static_cast<std::size_t>(top + 1), 0);
  bool negative = false;
  for (i64 b = 1; b <= top; ++b) {
    negative = negative || sizes(b) < 0;
    end[static_cast<std::size_t>(b)] = end[static_cast<std::size_t>(b - 1)] + sizes(b);
  }
  const i64 ep = end[static_cast<std::size_t>(p)], ej = end[static_cast<std::size_t>(j)];
  if (std::max(ep, ej) > n) return ep == ej ? smspvp_same_end : smspvp_beyond_order;
  if (ep == ej) return smspvp_same_end;
  if (negative) return smspvp_negative_size;

  // The new order of the rows (target position t holds old row rows[t-1]).
  std::vector<std::vector<i64>> blocks(static_cast<std::size_t>(top));
  for (i64 b = 1; b <= top; ++b)
    for (i64 r = end[static_cast<std::size_t>(b - 1)] + 1; r <= end[static_cast<std::size_t>(b)]; ++r)
      blocks[static_cast<std::size_t>(b - 1)].push_back(r);
  std::vector<i64> block_order;
  for (i64 b = 1; b <= top; ++b) block_order.push_back(b);
  if (i > 0) {
    std::swap(block_order[static_cast<std::size_t>(i - 1)], block_order[static_cast<std::size_t>(j - 1)]);
  } else {
    block_order.erase(block_order.begin() + (p - 1));
    const i64 after = j == 0 ? 0 : (j < p ? j : j - 1);
    block_order.insert(block_order.begin() + after, p);
  }
  std::vector<i64> rows;
  for (const i64 b : block_order)
    for (const i64 r : blocks[static_cast<std::size_t>(b - 1)]) rows.push_back(r);
  // Bring each wanted row into place by single row-and-column exchanges;
  // where(r) = the position holding old row r.
  const i64 len = static_cast<i64>(rows.size());
  std::vector<i64> where(static_cast<std::size_t>(len + 1)), holds(static_cast<std::size_t>(len + 1));
  for (i64 r = 1; r <= len; ++r) where[static_cast<std::size_t>(r)] = holds[static_cast<std::size_t>(r)] = r;
  for (i64 t = 1; t <= len; ++t) {
    const i64 want = rows[static_cast<std::size_t>(t - 1)];
    const i64 s = where[static_cast<std::size_t>(want)];
    if (s == t) continue;
    g5vsmp(a, t, s, n);
    const i64 displaced = holds[static_cast<std::size_t>(t)];
    holds[static_cast<std::size_t>(s)] = displaced;
    where[static_cast<std::size_t>(displaced)] = s;
    holds[static_cast<std::size_t>(t)] = want;
    where[static_cast<std::size_t>(want)] = t;
  }
  return smspvp_ok;
}

Sweep_result smifwd(Error_handler& errh, Array1<double>& a, std::int64_t m, std::int64_t n) {
  Frame frame(errh, "SMIFWD");
  const i64 q = n - m;
  if (m <= 0 || q < 0) return {};
  // B = W A_TL (q x m, row-major).
  std::vector<double> B(static_cast<std::size_t>(q * m), 0.0);
  for (i64 r = 1; r <= q; ++r)
    for (i64 c = 1; c <= m; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= q; ++k) s += at(a, m + r, m + k) * at(a, m + k, c);
      B[static_cast<std::size_t>((r - 1) * m + (c - 1))] = s;
    }
  auto b = [&](i64 r, i64 c) { return B[static_cast<std::size_t>((r - 1) * m + (c - 1))]; };
  // The Schur complement C = A_LL - A_TL' B, inverted.
  Array1<double> C = Array1<double>::sized(packed_size(m), 0.0);
  for (i64 r = 1; r <= m; ++r)
    for (i64 c = 1; c <= r; ++c) {
      double s = at(a, r, c);
      for (i64 k = 1; k <= q; ++k) s -= at(a, m + k, r) * b(k, c);
      C(packed_lower(r, c)) = s;
    }
  const Sweep_result out = invert(errh, C, m);
  if (errh.terminate) return out;
  // Cross block -B C^-1, trailing block W + B C^-1 B'.
  std::vector<double> BC(static_cast<std::size_t>(q * m), 0.0);
  for (i64 r = 1; r <= q; ++r)
    for (i64 c = 1; c <= m; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= m; ++k) s += b(r, k) * at(C, k, c);
      BC[static_cast<std::size_t>((r - 1) * m + (c - 1))] = s;
    }
  for (i64 r = 1; r <= m; ++r)
    for (i64 c = 1; c <= r; ++c) at(a, r, c) = at(C, r, c);
  for (i64 r = 1; r <= q; ++r) {
    for (i64 c = 1; c <= m; ++c) at(a, m + r, c) = -BC[static_cast<std::size_t>((r - 1) * m + (c - 1))];
    for (i64 c = 1; c <= r; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= m; ++k) s += BC[static_cast<std::size_t>((r - 1) * m + (k - 1))] * b(c, k);
      at(a, m + r, m + c) += s;
    }
  }
  return out;
}

Sweep_result smirev(Error_handler& errh, Array1<double>& a, std::int64_t m, std::int64_t n) {
  Frame frame(errh, "SMIREV");
  const i64 q = n - m;
  if (m <= 0 || q < 0) return {};
  Array1<double> L = Array1<double>::sized(packed_size(m), 0.0);
  for (i64 r = 1; r <= m; ++r)
    for (i64 c = 1; c <= r; ++c) L(packed_lower(r, c)) = at(a, r, c);
  const Sweep_result out = invert(errh, L, m);
  if (errh.terminate) return out;
  // U = V_LL^-1 V_LT (m x q); trailing block -= V_TL U.
  std::vector<double> U(static_cast<std::size_t>(m * q), 0.0);
  for (i64 r = 1; r <= m; ++r)
    for (i64 c = 1; c <= q; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= m; ++k) s += at(L, r, k) * at(a, m + c, k);
      U[static_cast<std::size_t>((r - 1) * q + (c - 1))] = s;
    }
  for (i64 r = 1; r <= m; ++r)
    for (i64 c = 1; c <= r; ++c) at(a, r, c) = at(L, r, c);
  for (i64 r = 1; r <= q; ++r)
    for (i64 c = 1; c <= r; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= m; ++k) s += at(a, m + r, k) * U[static_cast<std::size_t>((k - 1) * q + (c - 1))];
      at(a, m + r, m + c) -= s;
    }
  return out;
}

}  // namespace tarvex
