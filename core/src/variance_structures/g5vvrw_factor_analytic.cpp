// Rows of the loading derivatives of the factor-analytic models, served for
// the row server (g5vvrw) without storing the derivative matrices: FA and
// FACV (codes 10001..15000) read the loadings kept after the packed matrix of
// their entry and, on the inverse side, form M^-1 (dM) M^-1 one row at a
// time in O(n^2); XFA (codes 15001..17500) serves the sparse derivatives of
// its extended matrix and their inverse-side products from "R" and "Ri".
// Nothing here allocates: the row array doubles as the workspace.
#include <cmath>
#include <cstdlib>

#include "numerics/packed_storage.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/served_rows.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

using Out = Served_row<Fa_row_args>;
constexpr auto internal = served_row_internal_error;

bool fa_row(Error_handler& errh, const Fa_row_args& a) {
  Out out{a};
  const bool facv = a.code > rowcode_facv_loading;
  const i64 p = a.code - (facv ? rowcode_facv_loading : rowcode_fa_loading);
  const i64 n = a.n, r = a.r;
  const i64 i = (p - 1) % n + 1;
  const i64 f = (p - 1) / n + 1;  // the loading's factor
  if (a.w == nullptr || p < 1) {
    internal(errh, "undefined structure");
    return false;
  }
  const i64 nm = n * (n + 1) / 2;
  const double* lam = a.w + nm + (f - 1) * n;  // lam[q - 1] = lambda(q, f)
  if (a.x > 0) {
    if (r == i) {
      for (i64 q = 1; q <= n; ++q) out.add(q, q == i ? (facv ? 2.0 * lam[q - 1] : 0.0) : lam[q - 1]);
    } else {
      out.add(i, lam[r - 1]);
    }
    return true;
  }
  // Inverse side: W dM W with dM = l e_i' + e_i l' (l without its own
  // element for class 10), so entry (r, q) = W(r, i) (W l)(q) + (W l)(r) W(i, q);
  // W l is kept after the parameter values (g5vvfa).
  const i64 k = a.factors;
  if (k < f) {
    internal(errh, "undefined structure");
    return false;
  }
  const double* wl = a.w + nm + n * (k + 1) + (f - 1) * n;
  const double own = facv ? 0.0 : lam[i - 1];
  auto wlt = [&](i64 q) { return wl[q - 1] - own * packed_symmetric(a.w, q, i); };
  const double wri = packed_symmetric(a.w, r, i), wl_r = wlt(r);
  for (i64 q = 1; q <= n; ++q) out.add(q, wri * wlt(q) + wl_r * packed_symmetric(a.w, i, q));
  return true;
}

bool xfa_row(Error_handler& errh, const Fa_row_args& a) {
  Out out{a};
  const i64 p = a.code - rowcode_xfa;
  const i64 wn = a.second;
  const i64 n = std::llabs(wn), N = a.n, r = a.r;
  if (n < 1 || n >= N || a.w == nullptr) {
    internal(errh, "undefined structure");
    return false;
  }
  auto W = [&](i64 x, i64 y) { return packed_symmetric(a.w, x, y); };
  if (p <= n) {
    if (a.x > 0) {
      out.add(r, r == p ? 1.0 : 0.0);
      return true;
    }
    const double d = W(p, p);
    if (r == p) {
      out.add(p, d * d);
      for (i64 q = n + 1; q <= N; ++q) out.add(q, W(q, p) * d);
    } else if (r > n) {
      out.add(p, W(r, p) * d);
      for (i64 q = n + 1; q <= N; ++q) out.add(q, W(r, p) * W(q, p));
    } else {
      out.add(std::min(p, r), 0.0);
    }
    return true;
  }
  const i64 i = (p - 1) % n + 1;
  const i64 Q = n + (p - 1) / n;
  if (Q > N) {
    internal(errh, "undefined structure");
    return false;
  }
  if (a.x < 0) {
    const double d = W(i, i);
    const bool t = std::fabs(d) > 1e-16;
    if (r == i) {
      out.add(Q, t ? d : 1.0);
    } else if (r == Q) {
      if (t) {
        out.add(i, d);
        for (i64 q = n + 1; q <= N; ++q) out.add(q, q == Q ? 2.0 * W(q, i) : W(q, i));
      } else {
        out.add(i, 1.0);
      }
    } else if (r > n) {
      if (t) {
        out.add(Q, W(r, i));
      } else {
        out.add(i, 0.0);
      }
    } else {
      out.add(i, 0.0);
    }
    return true;
  }
  if (r == i) {
    for (i64 q = 1; q <= n; ++q) out.add(q, q == i ? 2.0 * W(Q, q) : W(Q, q));
    if (wn > 0) out.add(Q, 1.0);
  } else if (r <= n) {
    out.add(i, W(Q, r));
  } else if (r == Q && wn > 0) {
    out.add(i, 1.0);
  } else {
    out.add(r, 0.0);
  }
  return true;
}

}  // namespace

bool g5vvrw_factor_analytic(Error_handler& errh, const Fa_row_args& a) {
  if (a.x == 0) return true;
  if (a.code > rowcode_fa_loading && a.code <= rowcode_xfa) return fa_row(errh, a);
  if (a.code > rowcode_xfa && a.code <= rowcode_xfa_last) return xfa_row(errh, a);
  internal(errh, "undefined structure");
  return false;
}

}  // namespace tarvex
