// Rows of the Cholesky and antedependence parameters' derivatives: see
// ldl_models.hpp. W is the factor window the triple names, W+ the window
// of the same size that follows it (V^-1 for the Cholesky inverse side, V
// for the antedependence matrix side). Rows that list every column are
// accumulated in the row array first, so that two terms at one column
// give one entry.
#include <cstdlib>

#include "numerics/packed_storage.hpp"
#include "variance_structures/ldl_models.hpp"
#include "variance_structures/served_rows.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

struct Out : Served_row<G5vvrw_args> {
  // Every column 1..n, from values accumulated in the row array.
  void clear(i64 n) {
    for (i64 c = 1; c <= n; ++c) a.row(c) = 0.0;
  }
  void list_all(i64 n) {
    for (i64 c = 1; c <= n; ++c) {
      a.count += 1;
      a.cols(a.count) = c;
    }
  }
};

}  // namespace

void g5vvrw_ldl(Error_handler& errh, const G5vvrw_args& a, std::int64_t r) {
  const i64 n = a.n;
  const i64 code = a.triple[0];
  const i64 s = a.triple[1];
  const i64 x = a.triple[2];
  if (x == 0) return;
  i64 pos = 0, off = 0;
  amtxs_pos_integer_i8b(a.work, std::llabs(x), pos, &off);
  const i64 np = packed_size(n);
  if (pos == 0 || !a.work.m(pos).ainv.allocated() || a.work.m(pos).ainv.size() < off + 2 * np || s == 0) {
    eht_add(errh, Eht_add_args{.message = "undefined structure", .etype = etype_internal});
    return;
  }
  const double* w = a.work.m(pos).ainv.data() + off;
  const double* wp = w + np;
  const bool chol = code <= rowcode_ante;
  const i64 mpos = code - (chol ? rowcode_chol : rowcode_ante);
  const i64 i = std::llabs(s);
  const bool pivot = s < 0;
  const i64 c = mpos - i * (i - 1) / 2;
  if (i > n || c < 1 || c > i) {
    eht_add(errh, Eht_add_args{.message = "undefined structure", .etype = etype_internal});
    return;
  }
  Out out{{a}};
  const bool matrix_side = x > 0;

  if (chol && matrix_side) {
    if (pivot) {
      // l_i l_i': l(q) = L(q, i) below the pivot, 1 at it.
      if (r < i) return;
      const double lr = r == i ? 1.0 : packed_symmetric(w, r, i);
      for (i64 q = i; q <= n; ++q) out.add(q, lr * (q == i ? 1.0 : packed_symmetric(w, q, i)));
    } else {
      // D_c (e_i l_c' + l_c e_i').
      const double dc = packed_symmetric(w, c, c);
      auto lc = [&](i64 q) { return q == c ? 1.0 : packed_symmetric(w, q, c); };
      if (r == i) {
        for (i64 q = c; q <= n; ++q) out.add(q, dc * lc(q) * (q == i ? 2.0 : 1.0));
      } else if (r == c) {
        out.add(i, dc);
      } else if (r > c) {
        out.add(i, dc * lc(r));
      }
    }
  } else if (chol) {
    if (pivot) {
      // d^2 u u', u the row i of L^-1 (u(i) = 1), d = 1/D_i.
      if (r > i) return;
      const double d = packed_symmetric(w, i, i);
      const double ur = r == i ? 1.0 : packed_symmetric(w, r, i);
      for (i64 q = 1; q <= i; ++q) out.add(q, d * d * ur * (q == i ? 1.0 : packed_symmetric(w, q, i)));
    } else {
      // V^-1(:, i) u' + u V^-1(i, :), u the row c of L^-1.
      auto u = [&](i64 q) { return q == c ? 1.0 : q < c ? packed_symmetric(w, q, c) : 0.0; };
      const double vri = packed_symmetric(wp, r, i);
      if (r <= c) {
        out.clear(n);
        for (i64 q = 1; q <= c; ++q) a.row(q) += vri * u(q);
        const double ur = u(r);
        for (i64 q = 1; q <= n; ++q) a.row(q) += ur * packed_symmetric(wp, q, i);
        out.list_all(n);
      } else {
        for (i64 q = 1; q <= c; ++q) out.add(q, vri * u(q));
      }
    }
  } else if (matrix_side) {
    // w(q) = L(q, i) of the factor of V below the pivot, 1 at it.
    auto wv = [&](i64 q) { return q == i ? 1.0 : q > i ? packed_symmetric(w, q, i) : 0.0; };
    if (pivot) {
      if (r < i) return;
      const double d = packed_symmetric(w, i, i);
      for (i64 q = i; q <= n; ++q) out.add(q, -d * d * wv(r) * wv(q));
    } else {
      // -(V(:, c) w' + w V(c, :)).
      const double vrc = packed_symmetric(wp, r, c);
      if (r >= i) {
        out.clear(n);
        for (i64 q = i; q <= n; ++q) a.row(q) -= vrc * wv(q);
        const double wr = wv(r);
        for (i64 q = 1; q <= n; ++q) a.row(q) -= wr * packed_symmetric(wp, q, c);
        out.list_all(n);
      } else {
        for (i64 q = i; q <= n; ++q) out.add(q, -vrc * wv(q));
      }
    }
  } else {
    // u(q) = U(q, i) above the pivot, 1 at it.
    auto u = [&](i64 q) { return q == i ? 1.0 : q < i ? packed_symmetric(w, q, i) : 0.0; };
    if (pivot) {
      if (r > i) return;
      const double ur = u(r);
      for (i64 q = 1; q <= i; ++q) out.add(q, -ur * u(q));
    } else {
      // -Delta_i (e_c u_i' + u_i e_c').
      const double di = packed_symmetric(w, i, i);
      if (r == c) {
        for (i64 q = 1; q <= i; ++q) out.add(q, -di * u(q) * (q == c ? 2.0 : 1.0));
      } else if (r == i) {
        out.add(c, -di);
      } else if (r < i) {
        out.add(c, -di * u(r));
      }
    }
  }
}

}  // namespace tarvex
