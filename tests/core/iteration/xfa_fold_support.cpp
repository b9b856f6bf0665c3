// Bodies of the helpers declared in xfa_fold_support.hpp.
#include "xfa_fold_support.hpp"

namespace tarvex::xfa_test {

// The sine term keeps the columns from being exactly linear in i: without it every column would be
// a combination of a constant and i, so three or more factors would be linearly dependent.
// loading(1, 1) = 0.3 + 0.25 - 0.4 + 0.1 sin(1), about 0.234.
double loading(i64 i, i64 r) {
  return 0.3 + 0.25 * static_cast<double>(i) - 0.4 * static_cast<double>(r) + 0.1 * std::sin(static_cast<double>(i * r));
}

// Equation 1 is the response, equations 2 to n + 1 are the environment means, and the N * L
// effects follow from off + 1. With n = 3, k = 1 and L = 4: N = 4, off = 4, neq = 20. The seed is
// fixed, so a given Case gives the same rows on each call.
Model make_model(const Case& c) {
  Model m;
  m.n = static_cast<i64>(c.psi.size());
  m.k = c.k;
  m.N = m.n + m.k;
  m.L = c.genotypes;
  m.off = 1 + m.n;
  m.neq = m.off + m.N * m.L;
  // Either the response and all the means are dense, or the response alone; the equations after
  // neqd are left to the sparse store.
  m.neqd = c.dense_fixed ? 1 + m.n : 1;
  m.position = c.position;
  std::mt19937_64 gen(20261217);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 e = 1; e <= m.n; ++e)
    for (i64 g = 1; g <= m.L; ++g) {
      if ((e * 3 + g) % 5 == 0) continue;  // an unbalanced trial
      // One record when e + g is even, two when it is odd.
      for (i64 rep = 0; rep < 1 + (e + g) % 2; ++rep) {
        std::vector<double> row(static_cast<std::size_t>(m.neq), 0.0);
        row[0] = 10.0 + static_cast<double>(e) + 1.5 * nd(gen);
        row[static_cast<std::size_t>(e)] = 1.0;
        // e stops at n, so the columns of the k factors stay zero in each row: the data reach the
        // factors only through the variance structure.
        row[static_cast<std::size_t>(m.eq(e, g) - 1)] = 1.0;
        m.rows.push_back(row);
      }
    }
  return m;
}

// The ASSERT_ macros return from this function only, which is why it is void and fills s in place;
// after a failure the caller goes on with a partly filled s unless it checks for that. The steps
// depend on each other: variance tables, cross-products, variance structure, ordering, factor,
// inverse.
void build(const Case& c, const Model& m, System& s) {
  const i64 nparam = m.n * (m.k + 1);
  // Per variable one specific variance and k loadings, in the order of theta: the n variances
  // first, then the loadings factor by factor.
  std::vector<double> theta(c.psi);
  for (i64 r = 1; r <= m.k; ++r)
    for (i64 i = 1; i <= m.n; ++i) theta.push_back(loading(i, r));
  s.xfa = c.position == 1 ? 1 : 2;
  // The identity takes the other of the two places: 3 - 1 = 2, 3 - 2 = 1.
  const i64 id = 3 - s.xfa;
  std::vector<vs_evaluation::Structure> st(2);
  st[static_cast<std::size_t>(s.xfa - 1)] = {m.N, nparam, vclass_xfa, 1};
  st[static_cast<std::size_t>(id - 1)] = {m.L, 0, vclass_identity, 0};
  s.t = vs_evaluation::tables(st, theta);
  Variance_structure_tables& t = s.t;
  t.struc(struc_argument, s.xfa) = m.k;
  for (i64 p = 1; p <= nparam; ++p) t.gtype(p) = p <= m.n ? gtype_variance : gtype_loading;
  // A specific variance of exactly 0 is marked as fixed.
  for (i64 p = 1; p <= m.n; ++p)
    if (t.gammas(p) == 0.0) t.gcon(p) = gcon_fixed;
  s.ev.eval(t, {.iteration = 3});
  ASSERT_FALSE(s.ev.errh.terminate);

  eqs_init_store(s.errh, s.store, m.neq, m.neqd, 0);
  s.xsmd = Array1<double>::sized(packed_lower(m.neqd, m.neqd), 0.0);
  // Accumulates row'row / sigma2 over the lower triangle, j <= i. Zero entries are skipped, so no
  // element is added for a pair of equations that never meet in a record.
  for (const auto& row : m.rows)
    for (i64 i = 1; i <= m.neq; ++i) {
      const double xi = row[static_cast<std::size_t>(i - 1)];
      if (xi == 0.0) continue;
      i64 cursor = 0;
      for (i64 j = 1; j <= i; ++j) {
        const double xj = row[static_cast<std::size_t>(j - 1)];
        if (xj != 0.0) eqs_add(s.errh, s.xsmd, s.store, m.neqd, i, j, xi * xj / m.sigma2, cursor);
      }
    }
  const Array1<i64> size = Array1<i64>::from({m.n, m.N * m.L});
  const Array1<i64> code = Array1<i64>::from({0, 20001});
  const Array1<i64> mark = Array1<i64>::from({0, 0});
  g5vxxg(s.errh, G5vxxg_args{.xsmd = s.xsmd, .store = s.store, .neqd = m.neqd, .neq = m.neq, .n_terms = 2,
                             .term_size = size, .term_mark = mark, .pass_mark = 1, .gammas = t.gammas,
                             .term_code = code, .struc = t.struc, .ev = s.ev.ev, .known = s.ev.known,
                             .zero_diagonal_check = 0, .zero_specific = s.flag, .folds = &s.folds});
  ASSERT_FALSE(s.errh.terminate);
  // Copied here, before the factorisation is handed s.store and s.xsmd by pointer, to keep the
  // coefficients as assembled.
  s.assembled_store = s.store;
  s.assembled_xsmd = s.xsmd;

  Array2<i64> order = Array2<i64>::sized(2, m.neq);
  // The ordering is given a copy, so that s.store reaches the factorisation as assembled.
  Sparse_mtx_llist copy = s.store;
  g5veorb(s.errh, copy, order, G5veorb_args{.NEQD = m.neqd, .n = m.neq, .ISORT = 2});
  ASSERT_FALSE(s.errh.terminate);
  s.eqorder = Array2<i64>::sized(2, m.neq);
  for (i64 p = 1; p <= m.neq; ++p) {
    s.eqorder(2, p) = order(2, p);
    s.eqorder(1, p) = 1;
  }
  s.coltop.allocate(1, m.neq, 0);
  s.dpiv.allocate(1, m.neq, 0.0);
  s.sol.allocate(1, m.neq, 0.0);
  s.termss.allocate(1, 1, 0.0);
  s.termdf.allocate(1, 1, 0);
  i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
  double logdet = 0.0;
  g5vxxail(s.errh, G5vxxail_args{.NEQD = m.neqd, .NEQ = m.neq, .nterm = 1, .iteration = 1, .threads = 1,
                                 .AIOPT61 = 0, .xsmd = &s.xsmd, .store = &s.store, .factor = &s.factor,
                                 .symbolic = &s.symbolic, .eqorder = &s.eqorder,
                                 .coltop = &s.coltop, .dpiv = &s.dpiv, .AIOPT40 = &aiopt40, .nlagr = &nlagr,
                                 .logdet = &logdet, .termss = &s.termss, .termdf = &s.termdf, .nsing = &nsing,
                                 .sol = &s.sol, .status = &status});
  ASSERT_FALSE(s.errh.terminate);
  ASSERT_EQ(nlagr, 0);
  g5vwva(s.errh, G5vwva_args{.NEQD = m.neqd, .NEQ = m.neq, .eqorder = &s.eqorder, .coltop = &s.coltop,
                             .inverse_only = 1, .xsmd = &s.xsmd, .factor = &s.factor, .dpiv = &s.dpiv,
                             .cinv = &s.cinv, .cinv_last = &s.cinv_last});
  ASSERT_FALSE(s.errh.terminate);
}

// The view points into s, so s must outlive it, and build must have run to its end for the inverse
// to be there.
Cinv_view view(System& s, const Model& m) {
  return Cinv_view{.xsmd = &s.xsmd, .rows = &s.cinv, .last = &s.cinv_last, .NEQD = m.neqd, .NEQ = m.neq};
}

Parameters parameters(const System& s, const Model& m) {
  Parameters p{m.n, m.k, s.t.struc(struc_first, s.xfa), {}};
  for (i64 i = 1; i <= s.t.gammas.ubound(); ++i) p.g.push_back(s.t.gammas(i));
  return p;
}

Reference reference(const Model& m, const Parameters& p) {
  Reference ref;
  const i64 nrec = static_cast<i64>(m.rows.size()), q = m.N * m.L;
  ref.X = Mat(nrec, m.n);
  ref.Zstar = Mat(nrec, q);
  Mat Zv(nrec, m.n * m.L);  // the variables only, (variable, level) as variable-major
  std::vector<double> y;
  for (i64 i = 1; i <= nrec; ++i) {
    const auto& row = m.rows[static_cast<std::size_t>(i - 1)];
    y.push_back(row[0]);
    for (i64 e = 1; e <= m.n; ++e) ref.X(i, e) = row[static_cast<std::size_t>(e)];
    for (i64 z = 1; z <= m.N; ++z)
      for (i64 b = 1; b <= m.L; ++b) {
        const double v = row[static_cast<std::size_t>(m.eq(z, b) - 1)];
        // eq gives the column, so Zstar, Gstar, blup and pev share the equations' own order,
        // shifted by off; Zv keeps its variable-major order, which matches kron(gv, I) below.
        ref.Zstar(i, m.eq(z, b) - m.off) = v;
        if (z <= m.n) Zv(i, (z - 1) * m.L + b) = v;
      }
  }
  const Mat ext = p.extended();
  ref.Gstar = Mat(q, q);
  for (i64 a = 1; a <= m.N; ++a)
    for (i64 b = 1; b <= m.N; ++b)
      for (i64 l = 1; l <= m.L; ++l) ref.Gstar(m.eq(a, l) - m.off, m.eq(b, l) - m.off) = ext(a, b);
  // The marginal model of the variables.
  Mat gv(m.n, m.n);
  for (i64 a = 1; a <= m.n; ++a)
    for (i64 b = 1; b <= m.n; ++b) gv(a, b) = ext(a, b);
  const Mat I = Mat::identity(m.L);
  test::Reml_model model;
  model.y = y;
  model.X = ref.X;
  std::vector<Mat> dG;
  for (i64 r = 1; r <= m.k; ++r)
    for (i64 a = 1; a <= m.n; ++a) {
      Mat d(m.n, m.n);
      for (i64 b = 1; b <= m.n; ++b) {
        // Derivative of L L' by loading (a, r): row a and column a each receive the loadings of
        // factor r, so the diagonal element a gets 2 lam(a, r).
        d(a, b) += p.lam(b, r);
        d(b, a) += p.lam(b, r);
      }
      dG.push_back(test::kron(d, I));
    }
  for (i64 a = 1; a <= m.n; ++a) {
    Mat d(m.n, m.n);
    d(a, a) = 1.0;
    dG.push_back(test::kron(d, I));
  }
  model.random.push_back({.Z = Zv, .G = test::kron(gv, I), .dG = dG});
  model.R = m.sigma2 * Mat::identity(nrec);
  model.dR = {Mat::identity(nrec)};
  ref.r = test::reml_evaluate(model);
  // Vdot follows the order in which dG was filled: k * n loadings, then n specific variances.
  for (i64 x = 0; x < m.k * m.n; ++x) ref.dV_loadings.push_back(ref.r.Vdot[static_cast<std::size_t>(x)]);
  for (i64 x = 0; x < m.n; ++x) ref.dV_psi.push_back(ref.r.Vdot[static_cast<std::size_t>(m.k * m.n + x)]);
  const Mat& P = ref.r.P;
  ref.zpy = test::transpose(ref.Zstar) * ref.r.Py;
  // Gstar also covers the factors, so blup and pev include their effects although their columns in
  // Zstar are zero.
  ref.blup = ref.Gstar * ref.zpy;
  ref.pev = ref.Gstar - ref.Gstar * test::transpose(ref.Zstar) * P * ref.Zstar * ref.Gstar;
  const Mat vx = ref.r.Vinv * ref.X;
  ref.xvx_inv = test::symmetric_pinv(test::transpose(ref.X) * vx);
  ref.cov_bu = -1.0 * (ref.xvx_inv * test::transpose(vx) * ref.Zstar * ref.Gstar);
  return ref;
}

// i and j are equation numbers from 2 up; equation 1, the response, has no row in the reference.
// With off = 4, equation 3 is fixed effect 2 and equation 6 is random effect 2. cov_bu is stored
// as fixed by random, so its indices are swapped when j is the fixed one.
double unfolded_cinv(const Reference& ref, const Model& m, i64 i, i64 j) {
  auto fixed = [&](i64 e) { return e <= m.off; };
  if (fixed(i) && fixed(j)) return ref.xvx_inv(i - 1, j - 1);
  if (fixed(i)) return ref.cov_bu(i - 1, j - m.off);
  if (fixed(j)) return ref.cov_bu(j - 1, i - m.off);
  return ref.pev(i - m.off, j - m.off);
}

std::vector<char> removed_marks(const System& s, const Model& m) {
  // One slot more than neq, so that the marks are indexed by the 1-based equation number; slot 0
  // is unused.
  std::vector<char> out(static_cast<std::size_t>(m.neq + 1), 0);
  for (const Xfa_fold& f : s.folds)
    for (const Xfa_removed_equation& r : f.removed) out[static_cast<std::size_t>(r.equation)] = 1;
  return out;
}

}  // namespace tarvex::xfa_test
