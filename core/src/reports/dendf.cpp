// Denominator degrees of freedom: sequential Wald statistics, derivative
// matrices, the per-term Lambda and DenDF, the adjusted variance matrix and
// the cross-product kernel.
#include "reports/dendf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/dense_inverse.hpp"
#include "numerics/distributions.hpp"
#include "numerics/packed_storage.hpp"
#include "reports/packed_fixed_effects.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/packed_products.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// An absolute cut-off, not a relative one: term_dendf tests A2 and the derived d, u3, u2 and 1 - r
// against it before dividing by them or by their differences.
constexpr double dendf_zero = 1e-10;
constexpr double scale_problem = 1e-20;
constexpr double active_diagonal = 1e-12;

void notice(Error_handler& errh, const char* text, const std::string& name, bool no_duplicates) {
  eht_add(errh, Eht_add_args{.message = std::string(text) + std::string(without_trailing_blanks(name)),
                             .etype = etype_notice,
                             .no_duplicates = no_duplicates});
}

}  // namespace

// The caller's matrix is only read: aotss and g5vkdr work on the copy c. Each block's F is taken
// from c after g5vkdr has been run over the blocks before it, which makes the statistics
// sequential, so the block order matters.
void g5vkai(Error_handler& errh, const G5vkai_args& a) {
  Frame frame(errh, "G5VKAI");
  Array1<double> c;
  if (!c.try_allocate(1, std::max<i64>(a.packed_length, 1), 0.0)) {
    eht_add_alloc_fail(errh, a.packed_length);
    return;
  }
  for (i64 k = 1; k <= a.packed_length; ++k) c(k) = (*a.bordered)(k);
  // Row 1 is the border, so the blocks must fit in rows 2..n. Trailing blocks are dropped until
  // they do: with n = 6 and sizes 2, 3, 2 the total 7 is too large, the last block goes, and 5 < 6
  // leaves B = 2.
  i64 B = a.nblocks;
  for (;;) {
    i64 sum = 0;
    for (i64 j = 1; j <= B; ++j) sum += (*a.sizes)(j);
    if (sum < a.n || B == 0) break;
    --B;
  }
  // b is the last row before the current block. Sizes 2 and 3 give rows 2..3 and then 4..6.
  i64 b = 1;
  for (i64 j = 1; j <= B; ++j) {
    const i64 size = (*a.sizes)(j);
    const i64 df = (*a.NUMDF)(j);
    // A block with no numerator DF keeps its F, but its rows still go through g5vkdr below so that
    // later blocks are adjusted for it.
    if (df > 0) {
      (*a.F)(j) = aotss(errh, c, b + 1, size, df);
      if (errh.terminate) return;
    }
    if (j < B) {
      g5vkdr(errh, c, a.n, b + 1, b + size);
      if (errh.terminate) return;
      b += size;
    }
  }
}

void l_ikenext(const Array1<double>& packed, i64 a, i64 k, Array1<double>& out) {
  // Since c <= r, a + c never exceeds a + r and the source index stays in the stored lower
  // triangle. With a = 1 and k = 2, elements (2,2), (3,2), (3,3) become out(1..3).
  for (i64 r = 1; r <= k; ++r)
    for (i64 c = 1; c <= r; ++c) out(packed_lower(r, c)) = packed(packed_lower(a + r, a + c));
}

namespace {

// Rows and columns a+1..a+k of Phi D Phi (packed, order n) into p: first
// w = D Phi(:, block), n x k column by column, then Phi(block, :) w.
void block_product(Array1<double>& p, const Array1<double>& phi, const Array2<double>& D, i64 column, i64 n, i64 a,
                   i64 k, Array1<double>& w) {
  auto sym = [](const double* m, i64 i, i64 j) {
    return i >= j ? m[packed_lower(i, j) - 1] : m[packed_lower(j, i) - 1];
  };
  const double* f = &phi(1);
  // The column is read through a raw pointer, so its packed elements must lie contiguously from
  // row 1.
  const double* d = &D(1, column);
  for (i64 c = 1; c <= k; ++c)
    for (i64 u = 1; u <= n; ++u) {
      double t = 0.0;
      for (i64 v = 1; v <= n; ++v) t += sym(d, u, v) * sym(f, v, a + c);
      w((c - 1) * n + u) = t;
    }
  // Phi D Phi is symmetric, so the lower triangle of the block is enough; elements of p outside it
  // are not touched.
  for (i64 r = 1; r <= k; ++r)
    for (i64 c = 1; c <= r; ++c) {
      double t = 0.0;
      for (i64 u = 1; u <= n; ++u) t += sym(f, a + r, u) * w((c - 1) * n + u);
      p(packed_lower(a + r, a + c)) = t;
    }
}

}  // namespace

std::vector<Array1<double>> dendf_derivative_matrices(const Dendf_derivative_args& a) {
  const i64 len = packed_size(a.n);
  const Array1<double>& phi = *a.phi;
  std::vector<Array1<double>> P;
  Array1<double> w(1, std::max<i64>(a.n * a.n, 1), 0.0), d(1, std::max<i64>(len, 1), 0.0);
  for (i64 idx : *a.listed) {
    Array1<double> p(1, std::max<i64>(len, 1), 0.0);
    // Tested before either route, so the residual scale's DOTD column is not read.
    if (idx == a.residual_scale) {
      for (i64 k = 1; k <= len; ++k) p(k) = phi(k) / a.s;
    } else if (a.algebraic && a.k > 0) {
      block_product(p, phi, *a.DOTD, idx, a.n, a.a, a.k, w);
    } else if (a.algebraic) {
      for (i64 k = 1; k <= len; ++k) d(k) = (*a.DOTD)(k, idx);
      g5vvaa(p, phi, d, w, a.n);
    } else if ((*a.DOTD)(1, idx) != gamma_missing) {
      // The step by which the parameter was moved: a value of 2 gives h = 0.0002.
      const double h = (*a.theta)(idx) * (dendf_perturbation - 1.0);
      for (i64 k = 1; k <= len; ++k) p(k) = ((*a.DOTD)(k, idx) - phi(k)) / h;
    }
    // A column marked missing is pushed too, as zeros, because term_dendf pairs P with W by list
    // position.
    P.push_back(std::move(p));
  }
  return P;
}

void term_dendf(Error_handler& errh, const Term_dendf_args& a) {
  const i64 k = a.k;
  const double l = static_cast<double>(a.l);
  const i64 q = static_cast<i64>(a.P->size());
  double& dendf = *a.dendf;
  double& lambda = *a.lambda;
  // Used where A2 or d is too near zero to divide by; the other early exits set their own value or
  // leave dendf alone.
  const double fallback = a.residual_df - static_cast<double>(q);
  Array1<double> theta(1, std::max<i64>(packed_size(k), 1), 0.0);
  l_ikenext(*a.phi, a.a, k, theta);
  if (k == 1) {
    if (theta(1) < scale_problem) notice(errh, "Scale problem calculating DenDF for ", a.term_name, false);
    else theta(1) = 1.0 / theta(1);
  } else {
    double logdet = 0.0;
    Array1<i64> perm, order;
    i64 mode = g5vsmi_mode_full, order_n = k, nneg = 0;
    g5vsmi(errh, G5vsmi_args{.a = theta, .logdet = logdet, .perm = perm, .order = order, .mode = mode,
                             .n = order_n, .nneg = nneg});
    if (errh.terminate) return;
    // mode is passed by reference and read back here. This exit leaves dendf at its incoming
    // running value, not at the fallback.
    if (mode > k - a.l) {
      notice(errh, "Rounding errors calculating DenDF for ", a.term_name, true);
      lambda = 1.0;
      return;
    }
  }
  // T_i = Theta P_i(term block), full k x k, column by column.
  std::vector<Array1<double>> T;
  std::vector<double> t(static_cast<std::size_t>(q), 0.0);
  Array1<double> block(1, std::max<i64>(packed_size(k), 1), 0.0);
  for (i64 i = 0; i < q; ++i) {
    l_ikenext((*a.P)[static_cast<std::size_t>(i)], a.a, k, block);
    Array1<double> ti(1, std::max<i64>(k * k, 1), 0.0);
    g5vvab(ti, theta, block, k);
    for (i64 r = 1; r <= k; ++r) t[static_cast<std::size_t>(i)] += ti((r - 1) * k + r);
    T.push_back(std::move(ti));
  }
  double A1 = 0.0, A2 = 0.0;
  for (i64 i = 1; i <= q; ++i) {
    for (i64 j = 1; j <= i; ++j) {
      // W is symmetric, so each pair is visited once and off-diagonal pairs count double: q = 2
      // visits (1,1), (2,1), (2,2) with factors 1, 2, 1. W is indexed by list position, not by
      // parameter index.
      const double w = (i == j ? 1.0 : 2.0) * (*a.W)(packed_lower(i, j));
      const Array1<double>& Ti = T[static_cast<std::size_t>(i - 1)];
      const Array1<double>& Tj = T[static_cast<std::size_t>(j - 1)];
      double tr = 0.0;
      // The trace of Ti Tj is summed directly, in k^2 steps, without forming the product.
      for (i64 r = 1; r <= k; ++r)
        for (i64 c = 1; c <= k; ++c) tr += Ti((c - 1) * k + r) * Tj((r - 1) * k + c);
      A1 += w * t[static_cast<std::size_t>(i - 1)] * t[static_cast<std::size_t>(j - 1)];
      A2 += w * tr;
    }
  }
  // With no listed parameters both sums are 0, so the term leaves here with the residual DF and
  // Lambda 1.
  if (std::abs(A2) <= dendf_zero) {
    notice(errh, "rounding errors calculating DenDF for ", a.term_name, true);
    dendf = fallback;
    lambda = 1.0;
    return;
  }
  const double g = ((l + 1.0) * A1 - (l + 4.0) * A2) / ((l + 2.0) * A2);
  const double d = 3.0 * l + 2.0 * (1.0 - g);
  if (std::abs(d) <= dendf_zero) {
    notice(errh, "Rounding errors calculating DenDF for ", a.term_name, true);
    dendf = fallback;
    lambda = 1.0;
    return;
  }
  const double B = (A1 + 6.0 * A2) / (2.0 * l);
  const double u3 = 1.0 - B * (l + 2.0 - g) / d;
  const double e = 1.0 - A2 / l;
  // As u3 nears 0, r grows without bound, so 4 + (l + 2) / (r - 1) tends to 4 and dendf * e /
  // (dendf - 2) to 2e. The same limits serve a vanishing u2 below.
  if (std::abs(u3) <= dendf_zero) {
    dendf = 4.0;
    lambda = 2.0 * e;
    return;
  }
  const double u2 = 1.0 - B * (l - g) / d;
  const double v = (1.0 + B * g / d) / l;
  double r = 0.0;
  // Here e^2 / u2^2 cancels from r. A one-row term with l = 1 has A1 = A2 and lands here: A2 = 0.1
  // gives g = -1, d = 7, B = 0.35, u3 = 0.8, u2 = e = 0.9, r = 1.1875, so DenDF 20 and Lambda 20 *
  // 0.9 / 18 = 1.
  if (std::abs(std::abs(u2) - e) <= dendf_zero) {
    r = l * v / u3;
    dendf = 4.0 + (l + 2.0) / (r - 1.0);
    *a.largest_dendf = std::max(*a.largest_dendf, dendf);
    // The cap comes after the uncapped value is recorded and before Lambda, which is therefore
    // computed from the capped DenDF.
    dendf = std::min(dendf, a.residual_df);
  } else if (std::abs(u2) <= dendf_zero) {
    dendf = 4.0;
    lambda = 2.0 * e;
    return;
  } else {
    r = l * v * e * e / (u2 * u2 * u3);
    dendf = 4.0 + (l + 2.0) / (r - 1.0);
  }
  // The approximation breaks down when the variance parameters carry too
  // little information for it (r below 1 - (l + 2) / 4): its value is not
  // a degrees of freedom, and the term is left without one rather than
  // given a negative or infinite DenDF (which the Wald table would have
  // shown without its P-value, or passed to the next term).
  if (!(dendf > 0.0) || !std::isfinite(dendf)) {
    eht_add(errh, {.message = "the Denominator DF of " + std::string(without_trailing_blanks(a.term_name)) +
                              " is not formed: the small-sample approximation gives " +
                              std::string(without_surrounding_blanks(to_string_real_wp(dendf, "g12.4"))) +
                              ", as the variance parameters carry too little information for it",
                   .etype = etype_notice});
    dendf = std::numeric_limits<double>::quiet_NaN();
    lambda = 1.0;
    return;
  }
  if (std::abs(1.0 - r) <= dendf_zero) {
    notice(errh, "Rounding errors calculating DenDF for ", a.term_name, true);
    lambda = 1.0;
  } else if (dendf - 2.0 > dendf_zero) {
    lambda = dendf * e / (dendf - 2.0);
  } else {
    lambda = 1.0;
  }
}

void g5vkpa(Error_handler& errh, const G5vkpa_args& a) {
  Frame frame(errh, "G5VKPA");
  const i64 n = a.n, len = a.packed_length;
  Array1<double> phi, w, L, Pv, dv;
  const i64 plen = std::max<i64>(len, 1);
  if (!phi.try_allocate(1, plen, 0.0) || !w.try_allocate(1, std::max<i64>(n * n, 1), 0.0) ||
      !L.try_allocate(1, plen, 0.0) || !dv.try_allocate(1, plen, 0.0)) {
    eht_add_alloc_fail(errh, std::max(len, n * n));
    return;
  }
  for (i64 k = 1; k <= len; ++k) phi(k) = (*a.bordered)(k);
  // Clearing the border column keeps the scale and estimates out of every product with Phi.
  for (i64 i = 1; i <= n; ++i) phi(packed_lower(i, 1)) = 0.0;
  std::vector<i64> listed;
  // Positions in this list index both P and W, so W must have been packed over the same parameters
  // in the same order.
  for (i64 p = 1; p <= a.nparam; ++p)
    if ((*a.theta)(p) != gamma_missing) listed.push_back(p);
  Array2<double>& dotd = *a.DOTD;
  for (i64 k = 1; k <= len; ++k) L(k) = dotd(k, 0);
  g5vvaa_inplace(L, phi, w, n);
  std::vector<Array1<double>> P;
  for (std::size_t iv = 0; iv < listed.size(); ++iv) {
    const i64 v = listed[iv];
    Array1<double> pv(1, plen, 0.0);
    if (v == a.residual_scale) {
      for (i64 k = 1; k <= len; ++k) pv(k) = phi(k) / a.s;
      P.push_back(std::move(pv));
      // With Phi D_v Phi = Phi / s, the term Phi D_v Phi D_j Phi reduces to P_j / s, so no matrix
      // product is needed. The factor 2 covers the pairs (v, j) and (j, v).
      for (std::size_t jj = 0; jj <= iv; ++jj) {
        const double wvj = (*a.W)(packed_lower(static_cast<i64>(iv) + 1, static_cast<i64>(jj) + 1));
        const double f = (jj == iv ? 1.0 : 2.0) * wvj / a.s;
        for (i64 k = 1; k <= len; ++k) L(k) -= f * P[jj](k);
      }
      continue;
    }
    for (i64 k = 1; k <= len; ++k) dv(k) = dotd(k, v);
    // Fills w, which g5vvas takes below; nothing may reuse w between the two calls.
    g5vvaa(pv, phi, dv, w, n);
    P.push_back(std::move(pv));
    for (std::size_t jj = 0; jj <= iv; ++jj) {
      const double wvj = (*a.W)(packed_lower(static_cast<i64>(iv) + 1, static_cast<i64>(jj) + 1));
      // The diagonal pair gets half the weight, the same 1 to 2 ratio as in the residual-scale
      // branch.
      g5vvas(L, -wvj / (jj == iv ? 2.0 : 1.0), P[jj], w, n);
    }
  }
  // Column 0 held D_0 on entry and now holds L, so it must be set again before another call.
  for (i64 k = 1; k <= len; ++k) dotd(k, 0) = L(k);
  Array1<double>& out = *a.output;
  for (i64 k = 1; k <= len; ++k) out(k) = phi(k);
  for (i64 j = 2; j <= n; ++j) {
    // Rows with a negligible or NaN variance keep the plain Phi values copied above.
    if (!(phi(packed_lower(j, j)) > active_diagonal)) continue;
    for (i64 c = 2; c <= j; ++c) out(packed_lower(j, c)) = phi(packed_lower(j, c)) + 2.0 * L(packed_lower(j, c));
  }
}

void g5vkaxp(Array1<double>& Q, const Array1<double>& R, const Array1<double>& S, i64 n, i64 k) {
  // Row and column 1, the border, are left as they were in Q, and n below 2 changes nothing.
  for (i64 r = 2; r <= n; ++r)
    for (i64 c = 2; c <= r; ++c) {
      double sum = 0.0;
      for (i64 l = 1; l <= k; ++l) sum += R((l - 1) * n + r) * S((l - 1) * n + c);
      Q(packed_lower(r, c)) = sum;
    }
}

}  // namespace tarvex
