// g5vscg: walks the random terms, forms the condensed C-inverse block of
// each structure with parameters (cinv_blocks) and turns it into the trace
// part of the scores (l_makescore): a scaled identity or a single known
// matrix by its inverse scale (g5vsci), the others against derivative
// rows (g5vsce) of either V itself with Q = V^-1 B V^-1 (g5vscm) or of V^-1
// with B. An extended factor-analytic structure with zero specific
// variances is adjusted by l_xfacalcxy (g5vscx, g5vscy) after its block is
// formed. A structure held doubled (G* = [[V, I], [I, 0]], its inverse
// linear in V) is scored from the block of its second half's levels
// against the derivative rows of V, whatever its class.
#include "iteration/scores/g5vscg.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "iteration/scores/cinv_blocks_internal.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

using cinvb::i64;

namespace {

// Integer value of "failed forming G scores": the term number plus this.
constexpr i64 failed_scores_base = 3000;
// struc(7): zero specific variances of an extended factor-analytic structure.
constexpr i64 struc_zero_psi = 7;

// The first value of the work-store matrix with identifier id (0 when none).
double first_value(const Ainv_mtxs& work, i64 id) {
  if (id == 0) return 0.0;
  i64 pos = 0, off = 0;
  amtxs_pos_integer_i8b(work, std::llabs(id), pos, &off);
  if (pos == 0 || !work.m(pos).ainv.allocated()) return 0.0;
  return work.m(pos).ainv.data()[off];
}

struct Scorer {
  Error_handler& errh;
  const Cinv_view& cinv;
  const Structure_rows_source& src;
  const G5vscg_args& a;
  Array1<double>& U;
  i64 term = 0;  // M
  i64 q = 0;     // equations of the term

  const Array2<i64>& st() const { return *src.struc; }
  i64 position(i64 p) const { return p >= 1 && p <= a.NGAMMA ? (*a.param_map)(1, p) : 0; }
  void add(i64 j, double v) {
    if (j >= 1 && j <= U.ubound()) U(j) += v;
  }
  double tau(i64 p) const { return p >= 1 && p <= a.tau->ubound() ? (*a.tau)(p) : 0.0; }

  bool doubled(i64 k) const { return st()(struc_formed, k) == struc_sing; }

  // Zero specific variances of the extended factor-analytic structure k of
  // the term (structures f..f+n-1 after N equations), at `position` 1 (first)
  // or 2 (last): the loadings' block entries (g5vscx), then C-inverse of the
  // removed equations (g5vscy). Nothing to do when no equation was folded.
  void l_xfacalcxy(i64 k, i64 position, i64 N, i64 f, i64 n, Array1<double>& B) {
    const Array2<i64>& s = st();
    if (!variance_class(s(struc_class, k)).factors_in_equations || s(struc_zero_psi, k) <= 0 || a.folds == nullptr)
      return;
    const Xfa_fold* fold = nullptr;
    for (const Xfa_fold& x : *a.folds)
      if (x.offset == N + 1 && x.first == s(struc_first, k) && !x.removed.empty()) fold = &x;
    if (fold == nullptr) return;
    if (a.cinv_rows == nullptr || a.cinv_diag_rw == nullptr) {
      eht_add(errh, Eht_add_args{.message = "random-term scores called with inconsistent arguments",
                                 .etype = etype_internal, .terminate = true});
      return;
    }
    // The other structures are identities, or a known matrix last with k
    // first: the design of the reduced equations does not involve them.
    bool crossed = fold->order == s(struc_order, k);
    for (i64 j = f; j < f + n; ++j) {
      if (j == k) continue;
      const bool known_last = known_matrix_class(s(struc_class, j)) && j == f + n - 1 && k == f && s(struc_first, j) == 0;
      if (!known_last && (!identity_class(s(struc_class, j)) || s(struc_first, j) != 0)) crossed = false;
    }
    if (!crossed) position = 0;  // refused by g5vscx
    g5vscx(errh, cinv, position, *fold, *a.folds, *a.GAMMAS, B);
    if (errh.terminate) return;
    g5vscy(cinv, *a.cinv_rows, *a.cinv_diag_rw, *fold, *a.folds, *a.GAMMAS);
  }

  void failed() {
    eht_add(errh, Eht_add_args{.message = "failed forming G scores", .etype = etype_error, .terminate = true,
                               .iv = term + failed_scores_base, .id = 1});
  }

  bool g5vscm(const Array1<double>& B, i64 n, i64 k, Array1<double>& Q) {
    double t = 0.0;
    return cinvb::g5vscm(errh, src, B, n, k, cinvb::inverse_triple(src, k), Q, t);
  }

  // Adds the scores of structure k's parameters from M (diagonal halved).
  void g5vsce(i64 cls, i64 r, i64 n, i64 k, const Array1<double>& M, i64 R) {
    Frame frame(errh, "G5VSCE");
    const Array2<i64>& s = st();
    i64 p = s(struc_first, k);
    i64 j = position(p);
    if (j <= 0) return;
    const double half_r = 0.5 * static_cast<double>(r);
    if (variance_class(cls).elements == Class_elements::packed_lower) {
      for (i64 l = 1; l <= n * (n + 1) / 2; ++l) add(j + l - 1, M(l) - half_r * tau(p + l - 1));
      return;
    }
    if (variance_class(cls).elements == Class_elements::diagonal) {
      for (i64 l = 1; l <= n; ++l) add(j + l - 1, M(packed_lower(l, l)) - half_r * tau(p + l - 1));
      return;
    }
    if (identity_class(cls)) {
      double t = 0.0;
      for (i64 l = 1; l <= n; ++l) t += M(packed_lower(l, l));
      add(j, t - half_r * tau(p));
      return;
    }
    // Any other class: per parameter, v = sum_{c <= W} D(W, c) M(W, c) = ½ tr(D M).
    const i64 np = s(struc_nparam, k);
    for (i64 m = 1; m <= np; ++m, ++p, ++j) {
      const i64 sel = std::max<i64>(0, m - s(struc_nonscale, k));
      std::vector<cinvb::Row_list> D;
      if (!cinvb::serve_rows(errh, src, k, &(*src.gamdsc)(R, p), R == 1 ? sel : -sel, D)) return;
      double v = 0.0;
      for (i64 w = 1; w <= n; ++w)
        for (const auto& [c, d] : D[static_cast<std::size_t>(w - 1)])
          if (c <= w) v += d * M(packed_lower(w, c));
      add(j, v - half_r * tau(p));
    }
  }

  // Structure k held doubled: G* = [[V, I], [I, 0]] over its n = 2h levels,
  // G*^-1 = [[0, I], [I, -V]] linear in V. With dG* = [[dV, 0], [0, 0]],
  // G*^-1 dG* G*^-1 = [[0, 0], [0, dV]] and tr(G*^-1 dG*) = 0, so the trace
  // part of each parameter's score is ½ tr(dV B22), B22 the block of B over
  // the second half's levels, and there is no count term. dV comes from the
  // parameter's rows at order h, as for the same structure not doubled.
  void doubled_scores(i64 k, i64 n, const Array1<double>& B) {
    Frame frame(errh, "G5VSCE");
    const Array2<i64>& s = st();
    const i64 h = n / 2, cls = s(struc_class, k), first = s(struc_first, k);
    // B22 with its diagonal halved: sum over c <= w of D(w, c) m(w, c) is ½ tr(D B22).
    auto m = [&](i64 w, i64 c) {
      const double v = B(packed_lower(h + w, h + c));
      return w == c ? 0.5 * v : v;
    };
    const Class_elements elements = variance_class(cls).elements;
    if (elements != Class_elements::none) {
      // Elementary derivatives: the score of element (w, c) is m(w, c).
      i64 l = 0;
      for (i64 w = 1; w <= h; ++w)
        for (i64 c = 1; c <= w; ++c) {
          if (elements == Class_elements::diagonal && c != w) continue;
          const i64 j = position(first + l++);
          if (j > 0) add(j, m(w, c));
        }
      return;
    }
    std::array<i64, struc_rows> column{};
    for (i64 r = 1; r <= struc_rows; ++r) column[static_cast<std::size_t>(r - 1)] = s(r, k);
    column[struc_formed - 1] = 1;  // the rows of dV at order h
    Array1<double> row(1, h, 0.0);
    Array1<i64> cols(1, h + 1, 0), cursor(1, h + 1, 0);
    for (i64 t = 1; t <= s(struc_nparam, k); ++t) {
      const i64 p = first + t - 1;
      const i64 j = position(p);
      if (j <= 0) continue;
      const i64 sel = std::max<i64>(0, t - s(struc_nonscale, k));
      double v = 0.0;
      for (i64 w = 1; w <= h; ++w) {
        i64 count = 0, index = w - 1;
        g5vvrw(errh, G5vvrw_args{.row = row, .cols = cols, .count = count, .index = index, .n = h,
                                 .triple = &(*src.gamdsc)(1, p), .struc = column.data(), .work = *src.work,
                                 .b = sel, .vclass = cls, .known = *src.known, .cursor = cursor});
        if (errh.terminate) return;
        for (i64 e = 1; e <= count; ++e)
          if (cols(e) <= w) v += row(cols(e)) * m(w, cols(e));
      }
      add(j, v);
    }
  }

  // h: class of the main structure; e: class of the other one; other: the
  // other structure of a pair (0 when none).
  void l_makescore(i64 k, i64 n, Array1<double>& B, i64 h, i64 e, i64 other) {
    const Array2<i64>& s = st();
    const i64 p = s(struc_first, k);
    if (p == 0) {
      failed();
      return;
    }
    if (doubled(k)) {
      doubled_scores(k, n, B);
      return;
    }
    i64 r = q / n;
    const Ainv_mtx* known = e < 0 && -e <= src.known->mused ? &src.known->m(-e) : nullptr;
    if (known != nullptr && known->size2 >= 1 && known->nrow > 0) {
      // Levels held fixed in the known matrix (genetic groups) carry no
      // variance: they leave the replicate count of the trace term.
      r = (r / known->nrow) * (known->nrow - known->size2);
    } else if (e == 0 && h == 0 && other == k) {
      r = q / s(struc_order, other);
    }
    if (h == 0) {
      // g5vsci: ½ (b² tr(B) - r tau(p)), b the inverse scale.
      const double b = first_value(*src.work, (*src.strdsc)(12, k));
      double trb = 0.0;
      for (i64 i = 1; i <= n; ++i) trb += B(packed_lower(i, i));
      const i64 j = position(p);
      if (j > 0) add(j, 0.5 * (b * b * trb - static_cast<double>(r) * tau(p)));
      return;
    }
    const Variance_class& v = variance_class(h);
    const bool path_s = v.elements == Class_elements::none && v.loadings == Class_loadings::none &&
                        (v.factors_in_equations || (*src.gamdsc)(6, p) != 0);
    if (path_s) {
      for (i64 i = 1; i <= n; ++i) B(packed_lower(i, i)) *= 0.5;
      g5vsce(h, r, n, k, B, 4);
      for (i64 i = 1; i <= n; ++i) B(packed_lower(i, i)) *= 2.0;
      return;
    }
    Array1<double> Q;
    if (!Q.try_allocate(1, n * (n + 1) / 2, 0.0)) {
      eht_add_alloc_fail(errh, n * (n + 1) / 2);
      return;
    }
    if (!g5vscm(B, n, k, Q)) return;
    for (i64 i = 1; i <= n; ++i) Q(packed_lower(i, i)) *= 0.5;
    g5vsce(h, r, n, k, Q, 1);
  }

  void scaled_identity(i64 p, i64 N) {
    const double g = (*a.GAMMAS)(p);
    if (g == 0.0) return;
    double A = 0.0;
    for (i64 e = N + 2; e <= N + q + 1; ++e) A += (*a.cinv_diag)(e);
    const i64 j = position(p);
    if (j > 0) add(j, -0.5 * (static_cast<double>(q) - A / g) / g);
  }

  void term_scores(i64 code, i64 N) {
    const Array2<i64>& s = st();
    if (code <= 10000) {
      scaled_identity(code, N);
      return;
    }
    const i64 n = code / 10000, f = code % 10000;
    Array1<double> B;
    if (n == 1) {
      const i64 cls = s(struc_class, f);
      if (identity_class(cls) && !doubled(f)) {
        const i64 p = s(struc_first, f);
        if (p < 1) {
          eht_add(errh, "Scaling parameter is expected for Identity matrix", etype_notice);
          return;
        }
        scaled_identity(p, N);
        return;
      }
      if (known_matrix_class(cls)) {
        g5vscf(errh, cinv, src,
               G5vscf_args{.other_class = cls, .outer = 1, .d_other = q, .inner = 1, .N = N, .threads = a.threads}, B);
        if (errh.terminate) return;
        l_makescore(f, 1, B, 0, cls, 0);
        return;
      }
      const i64 d = s(struc_order, f);
      g5vscf(errh, cinv, src, G5vscf_args{.other_class = 0, .outer = d, .d_other = 1, .inner = 1, .N = N}, B);
      if (errh.terminate) return;
      l_xfacalcxy(f, 1, N, f, 1, B);
      if (errh.terminate) return;
      l_makescore(f, d, B, cls, cls, 0);
      return;
    }
    const i64 f2 = f + 1;
    if (n == 2 && (s(struc_first, f) == 0 || s(struc_first, f2) == 0)) {
      const i64 k = s(struc_first, f) != 0 ? f : f2;
      i64 main = f2;
      if (!served_class(s(struc_class, f2))) {
        main = (s(struc_order, f2) <= s(struc_order, f) && !served_class(s(struc_class, f))) ? f2 : f;
      }
      if (doubled(k)) main = k;  // its block runs over its own levels
      const i64 other = main == f ? f2 : f;
      const i64 dm = s(struc_order, main);
      g5vscf(errh, cinv, src,
             G5vscf_args{.other_class = s(struc_class, other), .outer = main == f ? dm : 1,
                         .d_other = s(struc_order, other), .inner = main == f ? 1 : dm, .N = N, .w = 1.0,
                         .other_column = other, .threads = a.threads},
             B);
      if (errh.terminate) return;
      if (k == main) l_xfacalcxy(k, k == f ? 1 : 2, N, f, 2, B);
      if (errh.terminate) return;
      l_makescore(k, dm, B, s(struc_class, main), s(struc_class, other), k == main ? other : k);
      return;
    }
    // One zero-specific-variance structure at most, and only at an end of the product.
    i64 zero_psi = 0;
    for (i64 m = 1; m <= n; ++m) {
      const i64 k = f + m - 1;
      if (!variance_class(s(struc_class, k)).factors_in_equations || s(struc_zero_psi, k) <= 0) continue;
      if (zero_psi > 0) {
        eht_add(errh, "Only one XFA term with zero PSIs is permitted", etype_error);
      } else if (m != 1 && m != n) {
        eht_add(errh, "XFA term with Zero PSIs must be first or last in direct product", etype_error);
      }
      zero_psi = k;
    }
    for (i64 m = 1; m <= n; ++m) {
      const i64 k = f + m - 1;
      if (s(struc_nparam, k) == 0) continue;
      const i64 p = s(struc_first, k);
      const i64 dk = s(struc_order, k);
      if (s(struc_nparam, k) == 1 && !doubled(k)) {
        const double delta = g5vsca(errh, cinv, src, m, n, f, N, p, std::max<i64>(0, 1 - s(struc_nonscale, k)));
        if (errh.terminate) return;
        const i64 j = position(p);
        if (j > 0) add(j, delta - 0.5 * static_cast<double>(q / dk) * tau(p));
        continue;
      }
      g5vscb(errh, cinv, src, m, n, f, N, B);
      if (errh.terminate) return;
      if (k == zero_psi) l_xfacalcxy(k, m == 1 ? 1 : (m == n ? 2 : 0), N, f, n, B);
      if (errh.terminate) return;
      l_makescore(k, dk, B, s(struc_class, k), 0, 0);
      if (errh.terminate) return;
    }
  }
};

}  // namespace

double g5vsct(const Array1<double>& v, const Array1<double>& M, i64 a, i64 b) {
  double result = 0.0;
  for (i64 i = a; i <= b; ++i) {
    double s = 0.5 * v(i) * M(packed_lower(i, i));
    for (i64 j = a; j < i; ++j) s += v(j) * M(packed_lower(i, j));
    result += v(i) * s;
  }
  return result;
}

void g5vscg(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscg_args& a) {
  Frame frame(errh, "G5VSCG");
  if (!a.param_map || !a.term_sizes || !a.marks || !a.GAMMAS || !a.gcodes || !a.cinv_diag || !a.tau || !a.scores ||
      !src.struc || !src.strdsc || !src.gamdsc || !src.work || !src.known) {
    eht_add(errh, Eht_add_args{.message = "random-term scores called with inconsistent arguments",
                               .etype = etype_internal});
    return;
  }
  Array1<double>& U = *a.scores;
  if (U.allocated() || !U.try_allocate(1, a.nvp, 0.0)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = a.nvp});
    return;
  }
  Scorer sc{.errh = errh, .cinv = cinv, .src = src, .a = a, .U = U};
  i64 N = 0;
  for (i64 M = 1; M <= a.NFACT; ++M) {
    const i64 size = (*a.term_sizes)(M);
    const i64 code = (*a.gcodes)(M);
    const i64 mark = (*a.marks)(M);
    if (code > 0 && (mark < 1 || mark == a.pass_mark)) {
      i64 q = size;
      for (i64 t = M + 1; t <= a.NFACT && (*a.gcodes)(t) < 0; ++t) q += (*a.term_sizes)(t);
      sc.term = M;
      sc.q = q;
      sc.term_scores(code, N);
      if (errh.terminate) return;
    }
    N += size;
  }
}

}  // namespace tarvex
