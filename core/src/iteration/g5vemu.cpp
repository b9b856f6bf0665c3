// EM and PXEM updates of unstructured blocks (see g5vemu.hpp).
#include "iteration/g5vemu.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/blas_lapack.hpp"
#include "numerics/blocked_inverse.hpp"
#include "numerics/dense_cholesky.hpp"
#include "numerics/packed_storage.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"
#include "data/option_slots.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double fallback_scale_limit = double(0.8f);
constexpr double em_needed_ratio = 1000.0;
constexpr double almost_singular_ratio = 1e8;
constexpr double cycle_singular_ratio = 1e7;
constexpr double pivot_floor = 1e-8;
constexpr i64 em_cycles = 10;
constexpr i64 status_em = 61;
constexpr i64 status_singular = 8;
// A block that the step leaves indefinite is moved to the nearest matrix
// whose eigenvalues are at least this fraction of its largest: far enough
// from singular for the pivots of its inverse (relative tolerance 1e-10),
// close enough that a G singular at the REML maximum is reached to within
// a negligible change of LogL.
constexpr double psd_floor = 1e-7;
// A block whose smallest eigenvalue is below this fraction of its largest
// is near the edge of the positive definite matrices.
constexpr double near_edge_ratio = 1e-2;
// Eigenvalues of the information of a factor step below this fraction of
// the largest count as not positive.
constexpr double information_floor = 1e-8;

double& at(Array1<double>& a, i64 i, i64 j) { return i >= j ? a(packed_lower(i, j)) : a(packed_lower(j, i)); }
double at(const Array1<double>& a, i64 i, i64 j) { return i >= j ? a(packed_lower(i, j)) : a(packed_lower(j, i)); }

// Inverse of a packed symmetric matrix; false when it is not positive
// definite (a zero or negative pivot).
bool invert(Error_handler& errh, Array1<double>& a, i64 p, i64* zero = nullptr, i64* negative = nullptr) {
  double logdet = 0.0;
  i64 nzero = 0, nneg = 0;
  g5vsmige(errh, {.a = a, .logdet = logdet, .nzero = nzero, .n = p, .nneg = nneg});
  if (zero) *zero = nzero;
  if (negative) *negative = nneg;
  return !errh.terminate && nzero == 0 && nneg == 0;
}

Array1<double> packed(i64 p) { return Array1<double>::sized(std::max<i64>(p * (p + 1) / 2, 1), 0.0); }

// One US block of the structure table.
struct Block {
  i64 s = 0;  // structure column
  i64 p = 0;  // order
  i64 P = 0;  // parameters
  i64 F = 0;  // first parameter
};

Block block_of(const Array2<i64>& st, i64 s) {
  const i64 div = std::max<i64>(st(struc_formed, s), 1);
  return {.s = s, .p = st(struc_order, s) / div, .P = st(struc_nparam, s), .F = st(struc_first, s)};
}

i64 position(const G5vupd_us_view& v, i64 param) {
  return param >= 1 && param <= v.map->columns() ? (*v.map)(1, param) : 0;
}

double& score(G5vupd_us_view& v, i64 i) { return (*v.scores)(v.n * (v.n + 1) / 2 + i); }

// l_adjscr: marks the block and takes its change out of the other scores.
void adjust_scores(G5vupd_us_view& v, const Block& b, i64 status) {
  for (i64 k = 0; k < b.P; ++k) {
    const i64 p = b.F + k;
    if (v.PSpace(p) <= 50 && v.modified) *v.modified += 1;
  }
  for (i64 k = 0; k < b.P; ++k) v.PSpace(b.F + k) += status - 1;
  for (i64 k = 0; k < b.P; ++k) {
    const i64 p = b.F + k;
    const i64 i = position(v, p);
    if (i < 1) continue;
    const double delta = v.start_values(p) - (*v.entry_values)(p);
    for (i64 m = 1; m <= v.n; ++m) {
      const i64 q = (*v.map)(2, m);
      if (m == i || q < 1 || q == p || v.PSpace(q) > 9) continue;
      score(v, m) -= at(*v.reduced, m, i) * delta;
    }
  }
}

// l_handle_singular: a block whose first value times its inverse's first
// element exceeds 1e8 is held; the others are marked as EM-updated.
void handle_singular(Error_handler& errh, G5vupd_us_view& v, const Block& b) {
  Array1<double> w = packed(b.p);
  for (i64 k = 1; k <= b.P; ++k) w(k) = v.start_values(b.F + k - 1);
  invert(errh, w, b.p);
  if (errh.terminate) return;
  i64 status = status_em;
  if (v.start_values(b.F) * w(1) > almost_singular_ratio) {
    status = status_singular;
    eht_add(errh, "US structure fixed; almost SINGULAR", etype_warning);
  }
  adjust_scores(v, b, status);
}

// Sigma1 := Sigma0 + Sigma0 S2 Sigma0 / q into E.
void score_step(Error_handler& errh, G5vupd_us_view& v, const Block& b, i64 q, i64& count) {
  Array1<double> s0 = packed(b.p), s2 = packed(b.p), t;
  for (i64 k = 1; k <= b.P; ++k) {
    s0(k) = (*v.entry_values)(b.F + k - 1);
    const i64 i = position(v, b.F + k - 1);
    s2(k) = i >= 1 ? score(v, i) : 0.0;
  }
  for (i64 r = 1; r <= b.p; ++r) at(s2, r, r) *= 2.0;
  g5vemp(errh, t, s0, s2, b.p);
  if (errh.terminate) return;
  for (i64 k = 1; k <= b.P; ++k) v.start_values(b.F + k - 1) = s0(k) + t(k) / static_cast<double>(q);
  count += 1;
}

// The term (first structure and count) that holds structure s.
struct Term_of_block {
  i64 term = 0, first = 0, n_structures = 0, N = 0;  // N: equations of the terms before (response not counted)
};

Term_of_block term_of(const Us_em_context& c, i64 s) {
  i64 N = 0;
  for (i64 t = 1; t <= c.NFACT; ++t) {
    const i64 code = (*c.TYFACT)(t);
    if (code >= 2 * tyfact_structure_unit) {
      const i64 ns = code / tyfact_structure_unit, first = code % tyfact_structure_unit;
      if (s >= first && s < first + ns) return {.term = t, .first = first, .n_structures = ns, .N = N};
    }
    N += std::max<i64>((*c.RLEVEL)(t), 0);
  }
  return {};
}

// The EM cycles of one block, from its level data on; every way out leaves
// the block's marks set.
void em_cycles_of(Error_handler& errh, const Us_em_context& c, G5vupd_us_view& v, const Block& b,
                  const Term_of_block& term, bool us_first, i64 q, i64 variant, i64& count) {
  const i64 p = b.p, P = b.P;
  const bool px = variant == 2 || variant == 4 || variant == 6 || variant == 8;
  Array1<double> s0inv = packed(p);
  for (i64 k = 1; k <= P; ++k) s0inv(k) = (*v.entry_values)(b.F + k - 1);
  if (!invert(errh, s0inv, p)) {
    if (errh.terminate) return;
    eht_add(errh, "NonPosDef US matrix: EM update aborted", etype_warning);
    adjust_scores(v, b, status_em);
    return;
  }
  const i64 L0 = term.N + 1;
  const auto equation = [&](i64 t, i64 j) { return us_first ? L0 + (t - 1) * q + j : L0 + (j - 1) * p + t; };
  std::vector<Array1<double>> bj(static_cast<std::size_t>(q)), Pj(static_cast<std::size_t>(q));
  const double root = std::sqrt(c.sigma2);
  for (i64 j = 1; j <= q; ++j) {
    Array1<double> u = Array1<double>::sized(p, 0.0), cjj = packed(p);
    for (i64 t = 1; t <= p; ++t) {
      u(t) = (*c.solutions)(equation(t, j)) / root;
      for (i64 r = 1; r <= t; ++r) at(cjj, t, r) = c.cinv->at(equation(t, j), equation(r, j));
    }
    if (!invert(errh, cjj, p)) {
      if (errh.terminate) return;
      handle_singular(errh, v, b);
      return;
    }
    Array1<double> bb = Array1<double>::sized(p, 0.0);
    g5vems(cjj, u, bb, p);
    for (i64 k = 1; k <= P; ++k) cjj(k) -= s0inv(k);
    bj[static_cast<std::size_t>(j - 1)] = std::move(bb);
    Pj[static_cast<std::size_t>(j - 1)] = std::move(cjj);
  }
  if (variant == 6)
    for (i64 k = 1; k <= P; ++k) v.start_values(b.F + k - 1) = (*v.entry_values)(b.F + k - 1);
  const i64 cycles = (variant == 6 || variant == 7 || variant == 8) ? 1 : em_cycles;
  const i64 pp = p * p;
  for (i64 cycle = 1; cycle <= cycles; ++cycle) {
    Array1<double> sigma = packed(p), sinv = packed(p);
    for (i64 k = 1; k <= P; ++k) sigma(k) = sinv(k) = v.start_values(b.F + k - 1);
    if (!invert(errh, sinv, p)) break;
    if (cycle >= 3 && sinv(1) * sigma(1) > cycle_singular_ratio) break;
    count += 1;
    Array1<double> T = packed(p);
    Array1<double> A, Bx;
    if (px) {
      A = Array1<double>::sized(pp, 0.0);  // A(r, c) at (r - 1) p + c
      Bx = Array1<double>::sized(pp * (pp + 1) / 2, 0.0);
    }
    bool stop = false;
    for (i64 j = 1; j <= q && !stop; ++j) {
      const Array1<double>& Pm = Pj[static_cast<std::size_t>(j - 1)];
      const Array1<double>& bv = bj[static_cast<std::size_t>(j - 1)];
      Array1<double> M = packed(p);
      for (i64 k = 1; k <= P; ++k) M(k) = sinv(k) + Pm(k);
      i64 zero = 0, neg = 0;
      invert(errh, M, p, &zero, &neg);
      if (errh.terminate) return;
      if (zero > 0) {
        stop = true;
        break;
      }
      Array1<double> t = Array1<double>::sized(p, 0.0);
      g5vems(M, bv, t, p);
      for (i64 r = 1; r <= p; ++r)
        for (i64 s = 1; s <= r; ++s) at(T, r, s) += t(r) * t(s) + at(M, r, s);
      if (px) {
        for (i64 r = 1; r <= p; ++r)
          for (i64 s = 1; s <= p; ++s) A((r - 1) * p + s) += bv(r) * t(s);
        // B = sum P_j (x) V_j, V_j = M_j^-1 + t t': element
        // ((a-1)p + x, (b-1)p + y) = P_j(a, b) V_j(x, y). With L taken by
        // rows, B vec(L) is the row-wise vec of sum P_j L V_j, the gradient
        // of the expected complete-data LogL in L set equal to A.
        for (i64 a1 = 1; a1 <= p; ++a1)
          for (i64 x = 1; x <= p; ++x)
            for (i64 b1 = 1; b1 <= p; ++b1)
              for (i64 y = 1; y <= p; ++y) {
                const i64 I = (a1 - 1) * p + x, J = (b1 - 1) * p + y;
                if (J > I) continue;
                Bx(packed_lower(I, J)) += at(Pm, a1, b1) * (at(M, x, y) + t(x) * t(y));
              }
      }
    }
    if (stop) break;
    for (i64 k = 1; k <= P; ++k) T(k) /= static_cast<double>(q);
    if (px) {
      // B vec(L) = vec(A), vec by rows: L(r, c) at (r - 1) p + c.
      g5vemb(A, Bx, pp);
      Array2<double> L = Array2<double>::sized(p, p, 0.0);
      for (i64 r = 1; r <= p; ++r)
        for (i64 s = 1; s <= p; ++s) L(r, s) = A((r - 1) * p + s);
      g5vemm(L, T, p);
    }
    for (i64 k = 1; k <= P; ++k) v.start_values(b.F + k - 1) = T(k);
  }
  handle_singular(errh, v, b);
}

// A packed symmetric matrix of order p projected onto the matrices whose
// eigenvalues are at least psd_floor times its largest one (the nearest in
// the Frobenius norm). Returns false when it has no positive eigenvalue or
// the decomposition fails.
bool project_block(const Array1<double>& in, i64 p, Array1<double>& out) {
  if (p < 1 || !blas_int_fits(p * p)) return false;
  const blas_int n = static_cast<blas_int>(p);
  std::vector<double> a(static_cast<std::size_t>(p * p)), w(static_cast<std::size_t>(p)),
      work(static_cast<std::size_t>(std::max<i64>(3 * p, 1)));
  for (i64 r = 1; r <= p; ++r)
    for (i64 c = 1; c <= p; ++c)
      a[static_cast<std::size_t>((c - 1) * p + r - 1)] = at(in, r, c);
  blas_int lwork = static_cast<blas_int>(work.size()), info = 0;
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return false;
  const double top = w[static_cast<std::size_t>(p - 1)];
  if (!(top > 0.0) || !std::isfinite(top)) return false;
  const double floor = psd_floor * top;
  out = packed(p);
  for (i64 r = 1; r <= p; ++r)
    for (i64 c = 1; c <= r; ++c) {
      double sum = 0.0;
      for (i64 k = 1; k <= p; ++k)
        sum += a[static_cast<std::size_t>((k - 1) * p + r - 1)] * a[static_cast<std::size_t>((k - 1) * p + c - 1)] *
               std::max(w[static_cast<std::size_t>(k - 1)], floor);
      out(packed_lower(r, c)) = sum;
    }
  return true;
}

// Holds the block at its projected values for the rest of the update: the
// values become the start values of the restart, the block is marked as
// modified (so it takes no step in the re-solve) and its change is taken out
// of the other scores. Returns 2 (restart), or 0 when there is nothing to
// project onto.
// The block's information with the other estimated parameters profiled
// out (the Schur complement of the reduced AI matrix), packed over the
// block's parameters; false when a position is missing or the others'
// part is not positive definite.
bool block_information(const G5vupd_us_view& v, const Block& b, std::vector<double>& H,
                       std::vector<double>* profiled_scores = nullptr) {
  std::vector<i64> pos(static_cast<std::size_t>(b.P)), other;
  for (i64 k = 0; k < b.P; ++k) {
    pos[static_cast<std::size_t>(k)] = position(v, b.F + k);
    if (pos[static_cast<std::size_t>(k)] < 1) return false;
  }
  for (i64 m = 1; m <= v.n; ++m) {
    const i64 q = (*v.map)(2, m);
    if (q >= 1 && (q < b.F || q >= b.F + b.P) && v.PSpace(q) <= gcon_unbounded) other.push_back(m);
  }
  const std::size_t no = other.size(), P = static_cast<std::size_t>(b.P);
  // Cholesky factor of the others' block, then H = B_bb - B_bo B_oo^-1 B_ob.
  std::vector<double> Boo(no * no), L;
  for (std::size_t i = 0; i < no; ++i)
    for (std::size_t j = 0; j < no; ++j) Boo[i * no + j] = at(*v.reduced, other[i], other[j]);
  if (!dense_cholesky(Boo, no, L)) return false;
  std::vector<double> Y(no * P, 0.0);  // L^-1 B_ob
  for (std::size_t c = 0; c < P; ++c)
    for (std::size_t i = 0; i < no; ++i) {
      double sum = at(*v.reduced, other[i], pos[c]);
      for (std::size_t k = 0; k < i; ++k) sum -= L[i * no + k] * Y[k * P + c];
      Y[i * P + c] = sum / L[i * no + i];
    }
  H.assign(P * P, 0.0);
  for (std::size_t r = 0; r < P; ++r)
    for (std::size_t c = 0; c < P; ++c) {
      double sum = at(*v.reduced, pos[r], pos[c]);
      for (std::size_t k = 0; k < no; ++k) sum -= Y[k * P + r] * Y[k * P + c];
      H[r * P + c] = sum;
    }
  if (profiled_scores) {
    // g_b - B_bo B_oo^-1 g_o = g_b - Y' L^-1 g_o, from the scores at entry.
    if (!v.entry_scores) return false;
    std::vector<double> z(no);
    for (std::size_t i = 0; i < no; ++i) z[i] = (*v.entry_scores)(other[i]);
    dense_forward_solve(L, no, z);
    profiled_scores->assign(P, 0.0);
    for (std::size_t r = 0; r < P; ++r) {
      double sum = (*v.entry_scores)(pos[r]);
      for (std::size_t k = 0; k < no; ++k) sum -= Y[k * P + r] * z[k];
      (*profiled_scores)[r] = sum;
    }
  }
  return true;
}

// The step of a block near the edge of the positive semi-definite matrices,
// taken in the elements of its Cholesky factor (Sigma = T T'): the Newton
// step of the block's quadratic model of LogL (others profiled out) with
// the curvature that the product T T' adds, a direction of negative
// curvature damped, and at most the size of T. Near a singular Sigma the model in Sigma itself is poor (the
// information of a covariance with a level of small variance changes
// fastest there, so its step overshoots by orders of magnitude); in T the
// edge is the plane of a zero diagonal element, where that element's
// score vanishes by symmetry, and every step gives a semi-definite Sigma.
// `scale` multiplies the step. False when the block's entry values or its
// information cannot be used.
bool factor_step(const G5vupd_us_view& v, const Block& b, double scale, Array1<double>& out) {
  const i64 p = b.p, P = b.P;
  if (P != p * (p + 1) / 2 || p < 2 || !v.entry_values) return false;
  std::vector<double> H, g;
  if (!block_information(v, b, H, &g)) return false;
  const std::size_t pz = static_cast<std::size_t>(p), Pz = static_cast<std::size_t>(P);
  const auto k_of = [](std::size_t r, std::size_t c) {  // packed position (0-based) of (r, c), r >= c
    return r * (r + 1) / 2 + c;
  };
  std::vector<double> sigma(pz * pz), T;
  for (std::size_t r = 0; r < pz; ++r)
    for (std::size_t c = 0; c <= r; ++c)
      sigma[r * pz + c] = sigma[c * pz + r] = (*v.entry_values)(b.F + static_cast<i64>(k_of(r, c)));
  if (!dense_cholesky(sigma, pz, T)) return false;
  // J(k, m) = d sigma_k / d t_m and C = sum_k g_k d2 sigma_k / dt dt'.
  std::vector<double> J(Pz * Pz, 0.0), C(Pz * Pz, 0.0);
  for (std::size_t i = 0; i < pz; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const std::size_t k = k_of(i, j);
      for (std::size_t m = 0; m <= j; ++m) {
        J[k * Pz + k_of(i, m)] += T[j * pz + m];
        J[k * Pz + k_of(j, m)] += T[i * pz + m];
        const std::size_t x = k_of(i, m), y = k_of(j, m);
        if (x == y) {
          C[x * Pz + x] += 2.0 * g[k];
        } else {
          C[x * Pz + y] += g[k];
          C[y * Pz + x] += g[k];
        }
      }
    }
  // Information and gradient in t.
  std::vector<double> HJ(Pz * Pz, 0.0), A(Pz * Pz, 0.0), d(Pz, 0.0);
  for (std::size_t r = 0; r < Pz; ++r)
    for (std::size_t c = 0; c < Pz; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < Pz; ++k) sum += H[r * Pz + k] * J[k * Pz + c];
      HJ[r * Pz + c] = sum;
    }
  for (std::size_t r = 0; r < Pz; ++r) {
    for (std::size_t c = 0; c < Pz; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < Pz; ++k) sum += J[k * Pz + r] * HJ[k * Pz + c];
      A[r * Pz + c] = sum - C[r * Pz + c];
    }
    for (std::size_t k = 0; k < Pz; ++k) d[r] += J[k * Pz + r] * g[k];
  }
  // The step through the eigenvectors of the information: a direction of
  // negative curvature (the score pointing into the cone, where the product
  // T T' bends the model up) is stepped as if its curvature were positive
  // (Levenberg-Marquardt damping by twice the most negative eigenvalue).
  if (!blas_int_fits(P * P)) return false;
  const blas_int n = static_cast<blas_int>(P);
  std::vector<double> w(Pz), work(std::max<std::size_t>(3 * Pz, 1));
  blas_int lwork = static_cast<blas_int>(work.size()), info = 0;
  dsyev_("V", "L", &n, A.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return false;
  const double top = std::max(std::fabs(w[0]), std::fabs(w[Pz - 1]));
  if (!(top > 0.0) || !std::isfinite(top)) return false;
  const double mu = w[0] < information_floor * top ? 2.0 * std::fabs(w[0]) + information_floor * top : 0.0;
  std::vector<double> step(Pz, 0.0);
  for (std::size_t e = 0; e < Pz; ++e) {
    const double* v = &A[e * Pz];  // eigenvector e (dsyev leaves them in the columns)
    double proj = 0.0;
    for (std::size_t k = 0; k < Pz; ++k) proj += v[k] * d[k];
    const double c = scale * proj / (w[e] + mu);
    for (std::size_t k = 0; k < Pz; ++k) step[k] += c * v[k];
  }
  // At most the size of the factor itself per update: the model is that of
  // the entry point.
  double step_norm = 0.0, factor_norm = 0.0;
  for (double x : step) step_norm += x * x;
  for (double t : T) factor_norm += t * t;
  step_norm = std::sqrt(step_norm);
  factor_norm = std::sqrt(factor_norm);
  if (!std::isfinite(step_norm)) return false;
  if (step_norm > factor_norm) {
    for (double& x : step) x *= factor_norm / step_norm;
  }
  for (std::size_t r = 0; r < pz; ++r)
    for (std::size_t c = 0; c <= r; ++c) T[r * pz + c] += step[k_of(r, c)];
  Array1<double> next = packed(p);
  for (std::size_t r = 0; r < pz; ++r)
    for (std::size_t c = 0; c <= r; ++c) {
      double sum = 0.0;
      for (std::size_t m = 0; m <= c; ++m) sum += T[r * pz + m] * T[c * pz + m];
      next(static_cast<i64>(k_of(r, c)) + 1) = sum;
    }
  return project_block(next, p, out);
}

// The positive definite block (eigenvalues at least psd_floor times the
// largest) nearest to the proposal in the metric of the block's
// information: the maximum of the quadratic model of LogL over such
// blocks, by accelerated projected gradient steps. In the plain Frobenius
// metric the projection would stop short of the maximum whenever it lies
// on a singular G. Falls back to the Frobenius projection when the
// information is not usable.
bool project_in_information_metric(const G5vupd_us_view& v, const Block& b, const Array1<double>& proposal,
                                   Array1<double>& out) {
  if (!project_block(proposal, b.p, out)) return false;
  std::vector<double> H;
  if (!block_information(v, b, H)) return true;
  const i64 P = b.P;
  const std::size_t Pz = static_cast<std::size_t>(P);
  // Coordinates in which the Euclidean norm is the Frobenius norm of the
  // matrix: the off-diagonal elements times sqrt 2.
  std::vector<double> scale(Pz, 1.0);
  for (i64 r = 1; r <= b.p; ++r)
    for (i64 c = 1; c < r; ++c) scale[static_cast<std::size_t>(packed_lower(r, c) - 1)] = std::sqrt(2.0);
  std::vector<double> Hw(Pz * Pz);
  for (std::size_t r = 0; r < Pz; ++r)
    for (std::size_t c = 0; c < Pz; ++c) Hw[r * Pz + c] = H[r * Pz + c] / (scale[r] * scale[c]);
  // A bound of the largest eigenvalue of Hw (the Lipschitz constant of the
  // gradient): the largest absolute row sum.
  double lip = 0.0;
  for (std::size_t r = 0; r < Pz; ++r) {
    double sum = 0.0;
    for (std::size_t c = 0; c < Pz; ++c) sum += std::fabs(Hw[r * Pz + c]);
    lip = std::max(lip, sum);
  }
  if (!(lip > 0.0) || !std::isfinite(lip)) return true;
  std::vector<double> target(Pz), x(Pz), y(Pz), prev(Pz), grad(Pz);
  for (std::size_t k = 0; k < Pz; ++k) {
    target[k] = proposal(static_cast<i64>(k) + 1) * scale[k];
    x[k] = y[k] = out(static_cast<i64>(k) + 1) * scale[k];
  }
  Array1<double> m = packed(b.p), projected;
  double t = 1.0, norm = 0.0;
  for (double e : target) norm = std::max(norm, std::fabs(e));
  for (int it = 0; it < 20000; ++it) {
    for (std::size_t r = 0; r < Pz; ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c < Pz; ++c) sum += Hw[r * Pz + c] * (y[c] - target[c]);
      grad[r] = sum;
    }
    for (std::size_t k = 0; k < Pz; ++k) m(static_cast<i64>(k) + 1) = (y[k] - grad[k] / lip) / scale[k];
    if (!project_block(m, b.p, projected)) return true;
    prev = x;
    double change = 0.0;
    for (std::size_t k = 0; k < Pz; ++k) {
      x[k] = projected(static_cast<i64>(k) + 1) * scale[k];
      change = std::max(change, std::fabs(x[k] - prev[k]));
    }
    const double t_next = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
    for (std::size_t k = 0; k < Pz; ++k) y[k] = x[k] + (t - 1.0) / t_next * (x[k] - prev[k]);
    t = t_next;
    if (change <= 1e-13 * std::max(norm, 1e-300)) break;
  }
  for (std::size_t k = 0; k < Pz; ++k) out(static_cast<i64>(k) + 1) = x[k] / scale[k];
  return true;
}

// Moves the block to gam and holds it there for this update (marked +50,
// only where not yet marked when asked); the other parameters' scores take
// the change through their couplings in the reduced AI matrix.
i64 move_and_hold_block(G5vupd_us_view& v, const Block& b, const Array1<double>& gam, bool unmarked_only) {
  for (i64 k = 0; k < b.P; ++k)
    if (!unmarked_only || v.PSpace(b.F + k) < 10) v.PSpace(b.F + k) += 50;
  for (i64 k = 0; k < b.P; ++k) {
    const i64 p = b.F + k;
    const i64 i = position(v, p);
    const double delta = gam(k + 1) - v.start_values(p);
    if (i < 1) continue;
    for (i64 m = 1; m <= v.n; ++m) {
      const i64 qq = (*v.map)(2, m);
      if (m == i || qq < 1 || qq == p || v.PSpace(qq) > 9) continue;
      score(v, m) -= at(*v.reduced, m, i) * delta;
    }
  }
  if (v.modified) *v.modified += b.P;
  for (i64 k = 0; k < b.P; ++k) v.start_values(b.F + k) = gam(k + 1);
  return 2;
}

// The smallest eigenvalue of a packed symmetric matrix of order p over its
// largest in absolute value; NaN when it cannot be formed.
double eigen_ratio(const Array1<double>& in, i64 p) {
  if (p < 1 || !blas_int_fits(p * p)) return std::nan("");
  const blas_int n = static_cast<blas_int>(p);
  std::vector<double> a(static_cast<std::size_t>(p * p)), w(static_cast<std::size_t>(p)),
      work(static_cast<std::size_t>(std::max<i64>(3 * p, 1)));
  for (i64 r = 1; r <= p; ++r)
    for (i64 c = 1; c <= p; ++c) a[static_cast<std::size_t>((c - 1) * p + r - 1)] = at(in, r, c);
  blas_int lwork = static_cast<blas_int>(work.size()), info = 0;
  dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return std::nan("");
  const double top = std::max(std::fabs(w[0]), std::fabs(w[static_cast<std::size_t>(p - 1)]));
  if (!(top > 0.0) || !std::isfinite(top)) return std::nan("");
  return w[0] / top;
}

Array1<double> block_values(const Array1<double>& x, const Block& b) {
  Array1<double> w = packed(b.p);
  for (i64 k = 1; k <= b.P; ++k) w(k) = x(b.F + k - 1);
  return w;
}

// With the default EM flag, a block whose values at entry or whose step lie
// near the edge of the positive definite matrices (or beyond it) takes the
// step in its Cholesky factor instead, held for the re-solve of the others.
// Not again once the block is held at that step. Returns 2 (restart) when
// taken, 0 otherwise.
i64 factor_step_near_the_edge(G5vupd_us_view& v, const Block& b) {
  if ((*v.AIOPT)(aiopt_emflag) != 0 || !v.entry_values) return 0;
  bool held = true;
  for (i64 k = 0; k < b.P && held; ++k) {
    const i64 q = b.F + k;
    held = v.PSpace(q) > pspace_modified_offset && v.gammas(q) == v.start_values(q);
  }
  if (held) return 0;
  for (i64 k = 0; k < b.P; ++k) {
    const i64 code = v.PSpace(b.F + k);
    if (code != pspace_shrinking && without_modified_mark(code) > gcon_unbounded) return 0;
  }
  const double at_entry = eigen_ratio(block_values(*v.entry_values, b), b.p);
  const double proposed = eigen_ratio(block_values(v.gammas, b), b.p);
  if (!(at_entry < near_edge_ratio) && !(proposed < near_edge_ratio)) return 0;
  const double r = std::min(v.step_scale, 1.0 / v.step_scale);
  Array1<double> gam;
  if (!factor_step(v, b, r < 1.0 ? r : 1.0, gam)) return 0;
  // This step replaces what the step rules made of the block's elements (a
  // variance shrinking towards 0 at their largest rate among them).
  for (i64 k = 0; k < b.P; ++k)
    if (v.PSpace(b.F + k) == pspace_shrinking) v.PSpace(b.F + k) = gcon_positive;
  return move_and_hold_block(v, b, gam, true);
}

i64 hold_projected_block(G5vupd_us_view& v, const Block& b, const Array1<double>& proposal) {
  Array1<double> gam;
  if (!project_in_information_metric(v, b, proposal, gam)) return 0;
  return move_and_hold_block(v, b, gam, true);
}

// Before a restart at a smaller step scale: the marks that this pass left
// on the parameters whose steps it modified are taken back, so that the
// restart steps them again at the smaller scale instead of holding them at
// their values at entry (nothing of the abandoned pass is kept in the start
// values).
void clear_pass_marks(G5vupd_us_view& v) {
  for (i64 p = 1; p <= v.PSpace.ubound(); ++p) {
    i64& code = v.PSpace(p);
    if (code == pspace_shrinking) {
      code = gcon_positive;
    } else {
      code = without_modified_mark(code);
    }
  }
}

bool holds(const Block& b, i64 candidate) { return candidate == 0 || (candidate >= b.F && candidate < b.F + b.P); }

}  // namespace

void g5vemp(Error_handler& errh, Array1<double>& Q, const Array1<double>& A, const Array1<double>& B, i64 p) {
  std::vector<double> w(static_cast<std::size_t>(std::max<i64>(p * p, 1)), 0.0);  // (B A)(r, c) at (r - 1) p + c
  if (!Q.allocated() || Q.size() < p * (p + 1) / 2) {
    Q.deallocate();
    if (!Q.try_allocate(1, std::max<i64>(p * (p + 1) / 2, 1), 0.0)) {
      eht_add_alloc_fail(errh, p);
      return;
    }
  }
  for (i64 r = 1; r <= p; ++r)
    for (i64 c = 1; c <= p; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= p; ++k) s += at(B, r, k) * at(A, k, c);
      w[static_cast<std::size_t>((r - 1) * p + c - 1)] = s;
    }
  for (i64 r = 1; r <= p; ++r)
    for (i64 c = 1; c <= r; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= p; ++k) s += at(A, r, k) * w[static_cast<std::size_t>((k - 1) * p + c - 1)];
      Q(packed_lower(r, c)) = s;
    }
}

void g5vemm(const Array2<double>& L, Array1<double>& S, i64 p) {
  std::vector<double> w(static_cast<std::size_t>(std::max<i64>(p * p, 1)), 0.0);  // (S L')(r, c)
  for (i64 r = 1; r <= p; ++r)
    for (i64 c = 1; c <= p; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= p; ++k) s += at(S, r, k) * L(c, k);
      w[static_cast<std::size_t>((r - 1) * p + c - 1)] = s;
    }
  for (i64 r = 1; r <= p; ++r)
    for (i64 c = 1; c <= r; ++c) {
      double s = 0.0;
      for (i64 k = 1; k <= p; ++k) s += L(r, k) * w[static_cast<std::size_t>((k - 1) * p + c - 1)];
      S(packed_lower(r, c)) = s;
    }
}

void g5vemb(Array1<double>& x, const Array1<double>& A, i64 p) {
  // Full copy: elimination from the last row up leaves a lower triangle.
  std::vector<double> m(static_cast<std::size_t>(std::max<i64>(p * p, 1)), 0.0);
  const auto e = [&](i64 r, i64 c) -> double& { return m[static_cast<std::size_t>((r - 1) * p + c - 1)]; };
  for (i64 r = 1; r <= p; ++r)
    for (i64 c = 1; c <= p; ++c) e(r, c) = at(A, r, c);
  for (i64 k = p; k >= 1; --k) {
    const double d = e(k, k);
    if (d <= pivot_floor) continue;
    for (i64 i = 1; i < k; ++i) {
      const double f = e(i, k) / d;
      if (f == 0.0) continue;
      for (i64 j = 1; j <= k; ++j) e(i, j) -= f * e(k, j);
      x(i) -= f * x(k);
    }
  }
  for (i64 i = 1; i <= p; ++i) {
    double s = x(i);
    for (i64 j = 1; j < i; ++j) s -= e(i, j) * x(j);
    x(i) = e(i, i) > pivot_floor ? s / e(i, i) : 0.0;
  }
}

void g5vems(const Array1<double>& A, const Array1<double>& v, Array1<double>& out, i64 p) {
  for (i64 r = 1; r <= p; ++r) {
    double s = 0.0;
    for (i64 c = 1; c <= p; ++c) s += at(A, r, c) * v(c);
    out(r) = s;
  }
}

void g5vemu(Error_handler& errh, const Us_em_context& ctx, G5vupd_us_view& view, const G5vemu_args& a) {
  Frame frame(errh, "G5VEMU");
  const Array2<i64>& st = *ctx.struc;
  const i64 variant = a.variant == 0 ? 5 : a.variant;
  const i64 candidate = (variant == 3 || variant == 4) ? 0 : a.candidate;
  if (a.score_terms && a.score_terms->size() > 0) {
    for (i64 k = 1; k <= a.score_terms->size(); ++k) {
      const i64 f = (*a.score_terms)(k);
      if (f < 1 || f + 1 > ctx.nstruc || !identity_class(st(struc_class, f)) ||
          variance_class(st(struc_class, f + 1)).elements != Class_elements::packed_lower)
        continue;
      const Block b = block_of(st, f + 1);
      if (!holds(b, candidate)) continue;
      score_step(errh, view, b, st(struc_order, f), a.count);
      if (errh.terminate) return;
      adjust_scores(view, b, status_em);
      if (candidate != 0) return;
    }
  }
  i64 N = 0;
  for (i64 t = 1; t <= ctx.NFACT; ++t) {
    const i64 code = (*ctx.TYFACT)(t);
    const i64 size = std::max<i64>((*ctx.RLEVEL)(t), 0);
    if (code >= 2 * tyfact_structure_unit) {
      const i64 first = code % tyfact_structure_unit;
      const bool us_first =
          first <= ctx.nstruc && variance_class(st(struc_class, first)).elements == Class_elements::packed_lower;
      const bool us_second = !us_first && first + 1 <= ctx.nstruc &&
                             variance_class(st(struc_class, first + 1)).elements == Class_elements::packed_lower;
      if (us_first || us_second) {
        const i64 s = us_first ? first : first + 1, partner = us_first ? first + 1 : first;
        const Block b = block_of(st, s);
        const i64 q = st(struc_order, partner);
        if (holds(b, candidate) && b.P == b.p * (b.p + 1) / 2 && q >= 1) {
          score_step(errh, view, b, q, a.count);
          if (errh.terminate) return;
          if (variant == 5 || !identity_class(st(struc_class, partner))) {
            adjust_scores(view, b, status_em);
            if (candidate != 0 && variant == 5) return;
          } else {
            em_cycles_of(errh, ctx, view, b, {.term = t, .first = first, .n_structures = 2, .N = N}, us_first, q,
                         variant, a.count);
            return;
          }
        }
      }
    }
    N += size;
  }
}

G5vupd_us_services us_em_services(const Us_em_context& ctx) {
  G5vupd_us_services out;
  // The EM fall-back of the update.
  out.em_update = [&ctx](Error_handler& errh, G5vupd_us_view& v, const Array1<i64>& positions, i64 n) -> i64 {
    Array1<i64>& aiopt = *v.AIOPT;
    const Array2<i64>& st = *ctx.struc;
    const i64 flag = aiopt(aiopt_emflag);
    const bool window = v.iteration <= flag / 10;
    bool made = false;
    for (i64 x = 1; x <= n; ++x) {
      const i64 p = (*v.map)(2, positions(x));
      if (p < 1) continue;
      if (v.PSpace(p) < 51 && flag == 0 && !window) continue;
      for (i64 s = 1; s <= ctx.nstruc; ++s) {
        if (variance_class(st(struc_class, s)).elements != Class_elements::packed_lower) continue;
        const Block b = block_of(st, s);
        if (p < b.F || p >= b.F + b.P || v.PSpace(b.F) % 10 != 1) continue;
        bool constrained = false;
        for (i64 k = 0; k < b.P && !constrained; ++k) {
          const i64 c = v.PSpace(b.F + k);
          constrained = !(c == 1 || c >= 10);
        }
        if (constrained) {
          bool seen = false;
          for (i64 m = 1; m <= errh.count && !seen; ++m)
            seen = errh.message(m).message == "No EM update of constrained US structure";
          if (!seen) eht_add(errh, "No EM update of constrained US structure", etype_warning);
          continue;
        }
        if (factor_step_near_the_edge(v, b) == 2) {
          made = true;
          continue;
        }
        Array1<double> w = packed(b.p);
        for (i64 k = 1; k <= b.P; ++k) w(k) = v.gammas(b.F + k - 1);
        i64 zero = 0, neg = 0;
        invert(errh, w, b.p, &zero, &neg);
        if (errh.terminate) return 0;
        const bool pd = zero == 0 && neg == 0;
        if ((pd && (flag == 0 || v.gammas(b.F) * w(1) < em_needed_ratio)) ||
            (neg == 0 && st(struc_formed, s) == struc_sing))
          continue;
        if (v.iteration < 10 && v.step_scale > fallback_scale_limit) {
          v.step_scale *= 0.5;
          clear_pass_marks(v);
          return 2;
        }
        bool bounded = false;
        for (i64 k = 0; k < b.P; ++k) bounded = bounded || v.PSpace(b.F + k) % 10 >= 4;
        if (bounded) {
          for (i64 k = 0; k < b.P; ++k) {
            const i64 q = b.F + k;
            v.start_values(q) = (v.start_values(q) + 2.0 * (*v.entry_values)(q)) / 3.0;
            if (v.PSpace(q) < 10) v.PSpace(q) += 50;
          }
          made = true;
          continue;
        }
        i64 steps = 0;
        g5vemu(errh, ctx, v, {.variant = flag % 10, .count = steps, .candidate = p});
        if (errh.terminate) return 0;
        if (steps > 0) {
          aiopt(aiopt_us_modified) += 1;
          made = true;
        }
      }
    }
    return made ? 1 : 0;
  };
  // l_rgmstr_10: a block the AI step left not positive definite.
  out.block_check = [&ctx](Error_handler& errh, G5vupd_us_view& v, i64 s) -> i64 {
    Frame frame(errh, "L_RGMSTR_10");
    Array1<i64>& aiopt = *v.AIOPT;
    const Array2<i64>& st = *ctx.struc;
    const Block b = block_of(st, s);
    const bool window = v.iteration <= aiopt(aiopt_emflag) / 10;
    const i64 variant = aiopt(aiopt_emflag) % 10;
    auto proposal = [&]() {
      Array1<double> w = packed(b.p);
      for (i64 k = 1; k <= b.P; ++k) w(k) = v.gammas(b.F + k - 1);
      return w;
    };
    auto pull_back = [&]() {
      for (i64 k = 0; k < b.P; ++k) {
        const i64 q = b.F + k;
        v.start_values(q) = (v.gammas(q) + 2.0 * (*v.entry_values)(q)) / 3.0;
        v.gammas(q) = v.start_values(q);
      }
      return i64{3};
    };
    if (!window) {
      for (i64 k = 0; k < b.P; ++k)
        if (v.PSpace(b.F + k) == 4 || v.PSpace(b.F + k) == 5) return 1;
      if (factor_step_near_the_edge(v, b) == 2) return 2;
      Array1<double> w = packed(b.p);
      for (i64 k = 1; k <= b.P; ++k) w(k) = v.gammas(b.F + k - 1);
      i64 zero = 0, neg = 0;
      invert(errh, w, b.p, &zero, &neg);
      if (errh.terminate) return 0;
      if ((zero == 0 && neg == 0) || (neg == 0 && st(struc_formed, s) == struc_sing)) return 1;
      if (v.iteration >= 2 && v.iteration <= 9 && v.step_scale > fallback_scale_limit) {
        v.step_scale *= 0.5;
        clear_pass_marks(v);
        return 2;
      }
      aiopt(aiopt_us_modified) += 1;
      for (i64 k = 0; k < b.P; ++k)
        if (v.PSpace(b.F + k) >= 4 && v.PSpace(b.F + k) <= 7) return pull_back();
    }
    if (variant >= 1) {
      if (!window)
        for (i64 k = 0; k < b.P; ++k)
          if (v.PSpace(b.F + k) == pspace_shrinking) v.PSpace(b.F + k) = 51;
      if (aiopt(aiopt_emflag) != 5 && s + 1 <= ctx.nstruc && known_matrix_class(st(struc_class, s + 1)))
        aiopt(aiopt_emflag) = 5;
      // The EM works from the values of this pass.
      for (i64 k = 0; k < b.P; ++k) v.start_values(b.F + k) = v.gammas(b.F + k);
      i64 steps = 0;
      g5vemu(errh, ctx, v, {.variant = aiopt(aiopt_emflag) % 10, .count = steps, .candidate = b.F});
      if (errh.terminate) return 0;
      if (steps == 0) return hold_projected_block(v, b, proposal());
      return aiopt(aiopt_emflag) < 11 ? 2 : 1;
    }
    // Left indefinite, the block would be stepped back by its evaluation
    // and then frozen: it is moved to the nearest positive definite matrix
    // instead, which also reaches a G that is singular at the maximum.
    if (v.iteration >= 3) return hold_projected_block(v, b, proposal());
    // The inline score step: from E as Sigma0 into the values, halved back
    // towards the entry values while it is not positive definite.
    const Term_of_block term = term_of(ctx, s);
    const i64 partner = term.first == s ? s + 1 : term.first;
    const i64 q = partner >= 1 && partner <= ctx.nstruc ? std::max<i64>(st(struc_order, partner), 1) : 1;
    Array1<double> s0 = packed(b.p), s2 = packed(b.p), t;
    for (i64 k = 1; k <= b.P; ++k) {
      s0(k) = v.start_values(b.F + k - 1);
      const i64 i = position(v, b.F + k - 1);
      s2(k) = i >= 1 ? score(v, i) : 0.0;
    }
    for (i64 r = 1; r <= b.p; ++r) at(s2, r, r) *= 2.0;
    g5vemp(errh, t, s0, s2, b.p);
    if (errh.terminate) return 0;
    Array1<double> gam = packed(b.p);
    for (i64 k = 1; k <= b.P; ++k) gam(k) = s0(k) + t(k) / static_cast<double>(q);
    bool pd = false;
    for (int round = 0; round < 4 && !pd; ++round) {
      Array1<double> w = gam;
      pd = invert(errh, w, b.p);
      if (errh.terminate) return 0;
      if (!pd) for (i64 k = 1; k <= b.P; ++k) gam(k) = (gam(k) + (*v.entry_values)(b.F + k - 1)) / 2.0;
    }
    if (!pd) {
      Array1<double> w = gam;
      pd = invert(errh, w, b.p);
      if (errh.terminate) return 0;
    }
    if (!pd) return hold_projected_block(v, b, gam);
    return move_and_hold_block(v, b, gam, false);
  };
  return out;
}

}  // namespace tarvex
