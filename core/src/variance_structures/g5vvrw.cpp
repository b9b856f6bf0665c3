// Structure row server: see g5vvrw.hpp.
#include "variance_structures/g5vvrw.hpp"

#include <cmath>
#include <cstdlib>

#include "numerics/packed_storage.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/ldl_models.hpp"
#include "variance_structures/packed_products.hpp"
#include "variance_structures/power_structures.hpp"
#include "variance_structures/served_rows.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

using Row = Served_row<G5vvrw_args>;
constexpr auto internal = served_row_internal_error;

// The values of a work-store entry from its offset: V(k) = base[k - 1].
const double* values_of(const Ainv_mtxs& store, i64 id, i64* pos_out = nullptr) {
  // The sign of id is dropped before the lookup, and pos stays 0 when no entry is found. A null
  // result means "no stored values", which callers treat as a case of its own rather than as a
  // failure.
  i64 pos = 0, off = 0;
  amtxs_pos_integer_i8b(store, std::llabs(id), pos, &off);
  if (pos_out) *pos_out = pos;
  if (pos == 0 || !store.m(pos).ainv.allocated()) return nullptr;
  return store.m(pos).ainv.data() + off;
}

// (s, c) of packed position p, c <= s; the first guess by a single-precision
// square root, made exact by integer steps.
void packed_row_col(i64 p, i64& s, i64& c) {
  // For p = 5 the guess is (sqrt(33) + 1) / 2 = 3.37, so s = 3, and c = 5 - 3 = 2. Rounding in
  // single precision can put the guess off for large p, which the two loops below correct.
  s = static_cast<i64>((std::sqrt(static_cast<float>(8 * p - 7)) + 1.0f) / 2.0f);
  if (s < 1) s = 1;
  while (s * (s - 1) / 2 >= p) --s;
  while (s * (s + 1) / 2 < p) ++s;
  c = p - s * (s - 1) / 2;
}

}  // namespace

// Works in two stages: the row code selects how the unscaled row is listed, then the scale
// identifier h multiplies the listed columns in place. Branches whose second triple element is not
// a scale must return before the second stage.
void g5vvrw(Error_handler& errh, const G5vvrw_args& a) {
  Frame frame(errh, "G5VVRW");
  Row out{a};
  const i64 n = a.n;
  // The first factor served varies fastest: with index 7 and n = 3 this gives r = 2 and leaves
  // index 2 for the next factor. The factors must therefore be served in order, and r taken before
  // the division.
  const i64 r = a.index % n + 1;
  a.index /= n;
  const i64 code = a.triple[0];
  const i64 h = a.triple[1];
  const i64 x = a.triple[2];
  const i64 m = std::max<i64>(a.struc[struc_formed - 1], 1);
  const double* v = x != 0 ? values_of(a.work, x) : nullptr;

  // The row still lists one column, so the caller gets an explicit zero rather than an empty row.
  if (code == rowcode_zero) {
    out.add(r, 0.0);
  } else if (code < 100 && v == nullptr) {
    // Without a matrix these codes mean an identity row. This test must precede the branches below
    // that read v unchecked; codes of 100 and more are excluded because there a null v selects the
    // derivative itself.
    out.add(r, 1.0);
  } else if (code == rowcode_scalar) {
    const double s = v[0];
    if (known_matrix_class(a.vclass)) {
      const i64 p = -a.vclass;
      if (p > a.known.mused) {
        internal(errh, "fixed ainverse");
        return;
      }
      const Ainv_mtx& e = a.known.m(p);
      // The matrix's own values may follow a leading block; first is the number of values to skip.
      const Amtx_layout layout = amtx_layout(e);
      const i64 kind = layout.kind;
      const i64 first = layout.first;
      if (r > e.nrow || e.nrow > n) {
        // A structure never reads a known matrix past its order, nor one
        // larger than the structure.
        internal(errh, "fixed ainverse");
        return;
      }
      if (kind == storage_diagonal) {
        out.add(r, s * e.ainv(first + r));
      } else if (kind == storage_dense) {
        const double* w = e.ainv.data() + first;
        for (i64 c = 1; c <= e.nrow; ++c) out.add(c, s * packed_symmetric(w, r, c));
      } else if (kind == storage_sparse) {
        // The index vector holds e.nrow row starts followed by the column numbers, hence the two
        // pointers into it.
        g5vvar(errh, G5vvar_args{.row = a.row, .cols = a.cols, .count = a.count, .s = s, .r = r, .n = e.nrow,
                                 .matrix = {e.ainv.data() + first, e.lainv.data(), e.lainv.data() + e.nrow},
                                 .lower_only = 0, .cursor = a.cursor});
        if (errh.terminate) return;
      } else {
        internal(errh, "fixed ainverse");
        return;
      }
    } else {
      out.add(r, s);
    }
  } else if (code == rowcode_toeplitz) {
    const i64 map = -a.struc[struc_subsection - 1];
    if (map >= 1) {
      // Only the columns of r's subsection (codes: the first of each pair of
      // the map's index vector); the Toeplitz index runs within it.
      if (map > a.known.mused || a.known.m(map).lainv.size() < 2 * n) {
        internal(errh, "undefined structure");
        return;
      }
      const Array1<i64>& codes = a.known.m(map).lainv;
      // With n = 4 and codes 1, 1, 2, 2, row 3 lists column 3 from v[0] and column 4 from v[1].
      for (i64 c = 1; c <= n; ++c)
        if (codes(2 * c - 1) == codes(2 * r - 1)) out.add(c, v[std::llabs(r - c)]);
    } else {
      for (i64 c = 1; c <= n; ++c) out.add(c, v[std::llabs(r - c)]);
    }
  } else if (code >= rowcode_band1 && code <= rowcode_band3) {
    const i64 width = code - 2;
    // Band t starts after the diagonal and the bands before it.
    auto band = [&](i64 t, i64 k) {
      // For n = 5, band 1 starts at 5 and band 2 at 5 + 4 = 9, since each band is one shorter than
      // the one before.
      i64 start = 0;
      for (i64 u = 0; u < t; ++u) start += n - u;
      return v[start + k - 1];
    };
    // An element left of the diagonal is read through symmetry from the row where its band value
    // is stored. Counting t down keeps the listed columns ascending.
    for (i64 t = width; t >= 1; --t)
      if (r - t >= 1) out.add(r - t, band(t, r - t));
    out.add(r, band(0, r));
    for (i64 t = 1; t <= width; ++t)
      if (r + t <= n) out.add(r + t, band(t, r));
  } else if (code == rowcode_diagonal) {
    const i64 q = n / m;
    if (m == 1) {
      if (v[r - 1] != gamma_missing) out.add(r, v[r - 1]);
    } else if (r > q) {
      // With n = 6 and m = 2, q is 3: row 5 lists 1 at column 2 and -v[1] at column 5, while row 2
      // lists only 1 at column 5.
      if (v[r - q - 1] != gamma_missing) {
        out.add(r - q, 1.0);
        out.add(r, -v[r - q - 1]);
      }
    } else {
      out.add(r + q, 1.0);
    }
  } else if (code == rowcode_dense) {
    const i64 map = -a.struc[struc_subsection - 1];
    const Ainv_mtx* spatial = nullptr;
    if (map >= 1) {
      // A spatial entry splits the matrix into blocks, stored block by block.
      if (map <= a.known.mused && is_spatial_storage(a.known.m(map).storage_type)) {
        spatial = &a.known.m(map);
      } else {
        internal(errh, "subsection maps are not available in this build");
        return;
      }
    }
    const i64 q = n / m;
    Power_block blk;
    if (spatial && power_block_of(*spatial, r, blk)) {
      const double* vb = v + blk.offset;
      for (i64 c = blk.first; c < blk.first + blk.size; ++c) {
        // Both indices are made relative to the block, whose packed triangle starts at vb.
        const double w = packed_symmetric(vb, r - blk.first + 1, c - blk.first + 1);
        if (w != 0.0) out.add(c, w);
      }
      // A row of zeros still lists its diagonal, so the count is never left at 0 here.
      if (a.count == 0) out.add(r, 0.0);
    } else if (m == 1) {
      for (i64 c = 1; c <= n; ++c) {
        const double w = packed_symmetric(v, r, c);
        if (w != 0.0) out.add(c, w);
      }
      if (a.count == 0) out.add(r, 0.0);
    } else if (r <= q) {
      out.add(r + q, 1.0);
    } else {
      out.add(r - q, 1.0);
      for (i64 k = 1; k <= q; ++k) {
        const double w = packed_symmetric(v, r - q, k);
        if (w != 0.0) out.add(q + k, -w);
      }
    }
  } else if (code > rowcode_diag_derivative && code < rowcode_us_derivative) {
    const i64 k = code - rowcode_diag_derivative;
    if (v == nullptr && m > 1) {
      internal(errh, "derivative of R");
      return;
    }
    if (r == k) {
      if (v != nullptr && h <= 0) {
        // dV is 1 at (k, k) alone, so with a diagonal V^-1 the product V^-1 dV V^-1 is the square
        // of one element.
        out.add(k, v[k - 1] * v[k - 1]);
      } else {
        // With a per-level scale the scaling step forms the value from 1.
        out.add(k, 1.0);
      }
    }
  } else if ((code > rowcode_us_derivative && code < rowcode_band_derivative) ||
             (code > rowcode_corr_derivative && code <= 6000)) {
    i64 s = 0, c = 0;
    packed_row_col(code > rowcode_corr_derivative ? code - rowcode_corr_derivative : code - rowcode_us_derivative, s, c);
    // Correlation positions count only elements below the diagonal: position 3 unpacks to (2, 2)
    // and becomes (3, 2).
    if (code > rowcode_corr_derivative) s += 1;
    if (s > n) {
      internal(errh, "undefined structure");
      return;
    }
    if (v == nullptr) {
      if (r == s) out.add(c, 1.0);
      // The test c != s keeps a diagonal element from being listed twice. Rows other than s and c
      // stay empty.
      if (r == c && c != s) out.add(s, 1.0);
    } else {
      for (i64 l = 1; l <= n; ++l) {
        // Element (r, l) of W E W, where W is the matrix in v and E has ones at (s, c) and (c, s).
        // On the diagonal E has a single one, so the second term is left out.
        double e = packed_symmetric(v, r, s) * packed_symmetric(v, l, c);
        if (c != s) e += packed_symmetric(v, r, c) * packed_symmetric(v, l, s);
        out.add(l, e);
      }
    }
  } else if (code > rowcode_band_derivative && code <= rowcode_corr_derivative) {
    const i64 t = code - rowcode_band_derivative;
    if (v == nullptr) {
      if (r - t >= 1) out.add(r - t, 1.0);
      if (r + t <= n) out.add(r + t, 1.0);
    } else {
      for (i64 l = 1; l <= n; ++l) {
        double e = 0.0;
        // The same product with E holding ones at all pairs t apart, summed pair by pair; one row
        // costs O(n^2).
        for (i64 i = 1; i + t <= n; ++i) e += packed_symmetric(v, r, i) * packed_symmetric(v, i + t, l) + packed_symmetric(v, r, i + t) * packed_symmetric(v, i, l);
        out.add(l, e);
      }
    }
  } else if (code > rowcode_fa_loading && code <= rowcode_xfa_last) {
    if (!g5vvrw_factor_analytic(errh, Fa_row_args{.row = a.row, .cols = a.cols, .count = a.count, .r = r, .n = n,
                                                  .code = code, .second = h, .x = x, .w = v,
                                                  .factors = a.struc[struc_argument - 1]}))
      return;
    // The extended model's second element is its trait count, not a scale.
    if (code > rowcode_xfa) return;
  } else if (code > rowcode_chol && code <= rowcode_ldl_last) {
    // Formed from the stored factors, no scaling afterwards.
    g5vvrw_ldl(errh, a, r);
    // The second triple element carries the factor row and, by its sign, the pivot case, so the
    // scaling step would misread it as a scale.
    return;
  } else if (code > 6000) {
    // Reached only by codes above 6000 that the ranges tested earlier did not claim, so this test
    // has to stay after them.
    internal(errh, "row codes of the factorised and factor-analytic models are not available in this build");
    return;
  } else {
    internal(errh, "undefined structure");
    return;
  }

  if (h > amtxs_position_marker) {
    const double* sv = values_of(a.work, h);
    if (sv == nullptr) return;
    const double sr = sv[r - 1];
    if (a.b == 0) {
      // Forms S C S for diagonal S, one element at a time: the scales of the row and of the
      // column.
      for (i64 k = 1; k <= a.count; ++k) a.row(a.cols(k)) *= sr * sv[a.cols(k) - 1];
    } else if (a.b > 0) {
      const i64 k = a.b;
      const double sk = sv[k - 1];
      for (i64 i = 1; i <= a.count; ++i) {
        const i64 c = a.cols(i);
        if (k != r) {
          // Derivative by the variance of level k, whose square root is sk; only row and column k
          // depend on it. With C = 0.5, sr = 2 and sk = 4 the element is 0.5 * 0.5 * 2 / 4 =
          // 0.125. The diagonal element of row k is left as it stands.
          a.row(c) = c == k ? a.row(c) * 0.5 * sr / sk : 0.0;
        } else if (c != r) {
          a.row(c) *= 0.5 * sv[c - 1] / sr;
        }
      }
    } else {
      const i64 k = -a.b;
      const double sk = sv[k - 1];
      for (i64 i = 1; i <= a.count; ++i) {
        const i64 c = a.cols(i);
        if (k != r) {
          // Inverse side, where sv holds reciprocal scales: the negated derivative of 1 /
          // sqrt(variance) is half the cube of the reciprocal scale. On the diagonal both factors
          // depend on k, hence the doubling below.
          a.row(c) = c == k ? a.row(c) * 0.5 * sr * sk * sk * sk : 0.0;
        } else {
          a.row(c) *= 0.5 * sv[c - 1] * sr * sr * sr;
          if (c == r) a.row(c) *= 2.0;
        }
      }
    }
  } else if (h < 0) {
    // A negative identifier names a single scale common to all levels.
    const double* sv = values_of(a.work, -h);
    if (sv == nullptr) return;
    const double s = sv[0];
    double f = 1.0;
    if (a.b == 0 || (n > 2 && a.b == n - 1)) {
      f = s;
    } else if (a.b < 0) {
      // The negated derivative of 1 / v is 1 / v^2, the square of the reciprocal held here. On the
      // forward side the derivative of v R is R, so f stays 1.
      f = s * s;
    }
    if (f != 1.0)
      for (i64 k = 1; k <= a.count; ++k) a.row(a.cols(k)) *= f;
  }
}

void get_wt_info_uni(Error_handler& errh, const Get_wt_info_uni_args& a) {
  // This default stands for sections of more than one dimension and for classes not matched below;
  // the scales are then left unwritten.
  a.kind = -3;
  if (a.d != 1) return;
  const i64 c = a.struc(struc_class, a.j);
  const i64 f = a.struc(struc_first, a.j);
  const bool has_param = a.struc(struc_nparam, a.j) >= 1 && f >= 1;
  double g = has_param ? a.gammas(f) : 1.0;
  if (a.square.value_or(false)) g *= g;
  if (identity_class(c)) {
    a.kind = -1;
    // With sigma 2 and a parameter of 4 this is 1 / 8 = 0.125, or 1 / 32 when the parameter is
    // squared.
    a.inverse_scale = 1.0 / (a.sigma * g);
  } else if (known_matrix_class(c)) {
    const i64 p = -c;
    const i64 kind = p <= a.known.mused ? a.known.m(p).storage_type : storage_unknown;
    if (kind == 6) {
      eht_add(errh, Eht_add_args{.message = "unknown value of 6 for sparse matrix type", .etype = etype_internal});
      return;
    }
    // A diagonal known matrix is reported by its store position, which is positive and so distinct
    // from -1 and -3.
    a.kind = kind == storage_diagonal ? p : -3;
    const double g1 = has_param ? a.gammas(f) : 1.0;
    a.known_inverse_scale = 1.0 / (a.sigma * g1);
  }
}

}  // namespace tarvex
