// An extended factor-analytic term xfa(env, k) crossed with an identity
// (genotypes), evaluated by the structure library and assembled by g5vxxg,
// against a dense reference built in the test without the closed-form
// inverse: variables with a zero specific variance are substituted in the
// design (their columns distributed over the factor columns with the
// loadings), and G^-1 is the LAPACK inverse of the extended covariance
// restricted to the effects that remain. Both positions of the structure
// in the product, the crossed and the whole-product paths, a dense fixed
// block, several zero variances at once, and none (the flag stays 0 and the
// equations hold the full inverse). The folded equations are also absorbed:
// the log-determinant and y'Py equal the dense reference's. The fold alone on
// a random dense system equals the congruence T'CT.
#include "equations/g5vxxf.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../variance_structures/vs_evaluation.hpp"
#include "absorbed_support.hpp"
#include "eqasm_support.hpp"
#include "equations/g5vxxg.hpp"

namespace tarvex {
namespace {

using eqasm_test::max_abs_diff;
using eqasm_test::read_store;
using vs_reference::Full;
using vs_reference::lapack_inverse;
using vs_reference::lapack_logdet;
using i64 = std::int64_t;

// The length of psi sets the number of environments, and an exact 0.0 in it selects a variable
// whose equations must be folded away. The rest of the layout follows from these fields in
// make_model.
struct Case {
  const char* name;
  i64 position;  // 1: xfa(env):id(geno), 2: id(geno):xfa(env)
  i64 genotypes;
  std::vector<double> psi;
  i64 k;
  bool dense_fixed;  // the environment effects in the dense block
};

// Loadings lambda(i, r) of environment i on factor r.
double loading(i64 i, i64 r) { return 0.3 + 0.25 * static_cast<double>(i) - 0.4 * static_cast<double>(r) +
                                      0.1 * std::sin(static_cast<double>(i * r)); }

// Equation numbers are 1-based: y is 1, the environment effects are 2 to off, and the N * L
// effects of the term follow. The inner vectors of rows are 0-based, so equation e sits at index e
// - 1.
struct Model {
  i64 n = 0, k = 0, N = 0, L = 0, neq = 0, neqd = 1, off = 0;
  std::vector<std::vector<double>> rows;  // records x equations (y first), the full design
  double sigma2 = 1.7;
  // Gives the equation of effect z (variables 1..n, then factors n+1..N) at genotype b. With n =
  // 4, k = 2, L = 6 and off = 5, z = 2, b = 3 is 5 + 6 + 3 = 14 in position 1. In position 2 the
  // effects run fastest, so the same pair is 5 + 2 * 6 + 2 = 19.
  i64 eq(const Case& c, i64 z, i64 b) const {
    return c.position == 1 ? off + (z - 1) * L + b : off + (b - 1) * N + z;
  }
};

// Builds the full design, removed variables included, so that assemble and reference start from
// the same records. The fixed seed gives the same data on each run.
Model make_model(const Case& c) {
  Model m;
  m.n = static_cast<i64>(c.psi.size());
  m.k = c.k;
  m.N = m.n + m.k;
  m.L = c.genotypes;
  m.off = 1 + m.n;
  m.neq = m.off + m.N * m.L;
  m.neqd = c.dense_fixed ? 1 + m.n : 1;
  std::mt19937_64 gen(77);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 e = 1; e <= m.n; ++e)
    for (i64 g = 1; g <= m.L; ++g) {
      // For example e = 1, g = 2 gives 5 and has no records. The equation of such a cell gets no
      // diagonal from the data, so what it holds comes from the G^-1 part.
      if ((e * 3 + g) % 5 == 0) continue;  // an unbalanced trial
      // One record when e + g is even, two when it is odd.
      for (i64 rep = 0; rep < 1 + (e + g) % 2; ++rep) {
        std::vector<double> row(static_cast<std::size_t>(m.neq), 0.0);
        row[0] = 10.0 + static_cast<double>(e) + nd(gen);
        row[static_cast<std::size_t>(e)] = 1.0;
        // A record touches the variable effect and no factor effect. The factor columns of the
        // design are therefore zero, and data reach the factor equations only through the fold.
        row[static_cast<std::size_t>(m.eq(c, e, g) - 1)] = 1.0;
        m.rows.push_back(row);
      }
    }
  return m;
}

// Keeps the structure tables next to the equations because reference reads the variances and
// loadings from them. The flag starts at -1, so a call that never sets it fails the check for 0 as
// well as the one for 1.
struct Assembled {
  Error_handler errh;
  Sparse_mtx_llist store;
  Array1<double> xsmd;
  std::int32_t flag = -1;
  Variance_structure_tables t;
};

// The data part by records, then the G^-1 part by g5vxxg from the evaluated structures.
void assemble(const Case& c, const Model& m, Assembled& out) {
  // One specific variance per variable and n loadings per factor. The order in theta is all
  // variances, then the loadings factor by factor: with n = 4, the loading of variable 2 on factor
  // 1 is parameter 6. The lookup lam in reference relies on this order.
  const i64 nparam = m.n * (m.k + 1);
  std::vector<double> theta(c.psi);
  for (i64 r = 1; r <= m.k; ++r)
    for (i64 i = 1; i <= m.n; ++i) theta.push_back(loading(i, r));
  // The structures are numbered in product order, so the identity takes whichever of the slots 1
  // and 2 the xfa structure leaves free.
  const i64 xfa = c.position == 1 ? 1 : 2, id = 3 - xfa;
  std::vector<vs_evaluation::Structure> s(2);
  s[static_cast<std::size_t>(xfa - 1)] = {m.N, nparam, vclass_xfa, 1};
  s[static_cast<std::size_t>(id - 1)] = {m.L, 0, vclass_identity, 0};
  out.t = vs_evaluation::tables(s, theta);
  Variance_structure_tables& t = out.t;
  t.struc(struc_argument, xfa) = m.k;
  for (i64 p = 1; p <= nparam; ++p) t.gtype(p) = p <= m.n ? gtype_variance : gtype_loading;
  // A variance that is exactly zero is marked as fixed before the evaluation; the comparison is
  // exact because the zeros are literals in the cases.
  for (i64 p = 1; p <= m.n; ++p)
    if (t.gammas(p) == 0.0) t.gcon(p) = gcon_fixed;
  vs_evaluation::Evaluation ev;
  ev.eval(t, {.iteration = 3});
  // ASSERT macros return from the enclosing function and need it to be void, which is why the
  // results leave through out.
  ASSERT_FALSE(ev.errh.terminate);

  eqs_init_store(out.errh, out.store, m.neq, m.neqd, 0);
  out.xsmd = Array1<double>::sized(packed_lower(m.neqd, m.neqd), 0.0);
  for (const auto& row : m.rows) {
    // Adds the lower triangle of the record's x x' / sigma2, y included as equation 1. The columns
    // j run upwards within row i and share one cursor, which starts again at 0 for the next row.
    for (i64 i = 1; i <= m.neq; ++i) {
      const double xi = row[static_cast<std::size_t>(i - 1)];
      if (xi == 0.0) continue;
      i64 cursor = 0;
      for (i64 j = 1; j <= i; ++j) {
        const double xj = row[static_cast<std::size_t>(j - 1)];
        if (xj != 0.0) eqs_add(out.errh, out.xsmd, out.store, m.neqd, i, j, xi * xj / m.sigma2, cursor);
      }
    }
  }
  // Equation 1 (y) belongs to no term, so the sizes add up to neq - 1.
  const Array1<i64> size = Array1<i64>::from({m.n, m.N * m.L});
  // Code 0 marks the fixed term, which gets no G^-1 part. 20001 is a product of two structures
  // starting at structure 1, in the same way as 20003 in the g5vxxg tests starts at structure 3.
  const Array1<i64> code = Array1<i64>::from({0, 20001});
  const Array1<i64> mark = Array1<i64>::from({0, 0});
  g5vxxg(out.errh, G5vxxg_args{.xsmd = out.xsmd, .store = out.store, .neqd = m.neqd, .neq = m.neq, .n_terms = 2,
                               .term_size = size, .term_mark = mark, .pass_mark = 1, .gammas = t.gammas,
                               .term_code = code, .struc = t.struc, .ev = ev.ev, .known = ev.known,
                               .zero_diagonal_check = 0, .zero_specific = out.flag});
}

// The reference on the equations that remain (ascending), and their list.
Full reference(const Case& c, const Model& m, const Variance_structure_tables& t, std::vector<i64>& kept) {
  // The parameters are found through the first-parameter entry of the xfa structure, whose column
  // equals its position in the product.
  const i64 first = c.position == 1 ? t.struc(struc_first, 1) : t.struc(struc_first, 2);
  auto psi = [&](i64 i) { return t.gammas(first + i - 1); };
  auto lam = [&](i64 i, i64 r) { return t.gammas(first + r * m.n + i - 1); };
  // Effects kept per level: variables with psi != 0, then the factors.
  std::vector<i64> z_kept;
  // With psi = 0 a variable's covariance row is a combination of the factor rows, so the
  // covariance of all N effects would be singular. Leaving these variables out is what makes the
  // LAPACK inverse below possible.
  for (i64 z = 1; z <= m.N; ++z)
    if (z > m.n || psi(z) != 0.0) z_kept.push_back(z);
  std::vector<char> removed(static_cast<std::size_t>(m.neq + 1), 0);
  for (i64 z = 1; z <= m.n; ++z)
    if (psi(z) == 0.0)
      for (i64 b = 1; b <= m.L; ++b) removed[static_cast<std::size_t>(m.eq(c, z, b))] = 1;
  kept.clear();
  // Maps a full equation number to its position among the kept ones, 0 for a removed one. In the
  // first case equations 12 to 17 are removed, so equation 11 stays at 11 and equation 18 moves to
  // 12.
  std::vector<i64> at(static_cast<std::size_t>(m.neq + 1), 0);
  for (i64 e = 1; e <= m.neq; ++e)
    if (!removed[static_cast<std::size_t>(e)]) {
      kept.push_back(e);
      at[static_cast<std::size_t>(e)] = static_cast<i64>(kept.size());
    }
  const i64 q = static_cast<i64>(kept.size());
  // Substituted design: a removed variable's column goes to the factors of its level.
  std::vector<std::vector<double>> w;
  for (const auto& row : m.rows) {
    std::vector<double> r(static_cast<std::size_t>(q), 0.0);
    for (i64 e = 1; e <= m.neq; ++e) {
      const double x = row[static_cast<std::size_t>(e - 1)];
      if (x == 0.0) continue;
      if (!removed[static_cast<std::size_t>(e)]) {
        r[static_cast<std::size_t>(at[static_cast<std::size_t>(e)] - 1)] += x;
        continue;
      }
      // Recovers variable and level by searching for the pair that eq maps to e; the mapping is
      // one-to-one, so one pair matches. In the first case a record of environment 2, genotype 3
      // (equation 14) puts about 0.491 into factor equation 32 and -0.076 into 38.
      for (i64 z = 1; z <= m.n; ++z)
        for (i64 b = 1; b <= m.L; ++b)
          if (m.eq(c, z, b) == e)
            for (i64 l = 1; l <= m.k; ++l)
              r[static_cast<std::size_t>(at[static_cast<std::size_t>(m.eq(c, m.n + l, b))] - 1)] += x * lam(z, l);
    }
    w.push_back(r);
  }
  Full ref(q);
  for (const auto& r : w)
    for (i64 i = 1; i <= q; ++i)
      for (i64 j = 1; j <= q; ++j)
        ref(i, j) += r[static_cast<std::size_t>(i - 1)] * r[static_cast<std::size_t>(j - 1)] / m.sigma2;
  // Covariance of the kept effects of one level and its inverse.
  const i64 nz = static_cast<i64>(z_kept.size());
  Full g(nz);
  // Extended covariance: Lambda Lambda' + Psi between variables, Lambda between a variable and a
  // factor, and the identity between factors. Indices above n are factors.
  auto cov = [&](i64 a, i64 b) {
    if (a > m.n && b > m.n) return a == b ? 1.0 : 0.0;
    if (a > m.n) return lam(b, a - m.n);
    if (b > m.n) return lam(a, b - m.n);
    double s = a == b ? psi(a) : 0.0;
    for (i64 r = 1; r <= m.k; ++r) s += lam(a, r) * lam(b, r);
    return s;
  };
  for (i64 a = 1; a <= nz; ++a)
    for (i64 b = 1; b <= nz; ++b)
      g(a, b) = cov(z_kept[static_cast<std::size_t>(a - 1)], z_kept[static_cast<std::size_t>(b - 1)]);
  const Full gi = lapack_inverse(g);
  // The other structure is an identity, so each level gets the same inverse and no pair of
  // different levels gets a contribution. Going through at places the block correctly for either
  // position.
  for (i64 lv = 1; lv <= m.L; ++lv)
    for (i64 a = 1; a <= nz; ++a)
      for (i64 b = 1; b <= nz; ++b) {
        const i64 ea = at[static_cast<std::size_t>(m.eq(c, z_kept[static_cast<std::size_t>(a - 1)], lv))];
        const i64 eb = at[static_cast<std::size_t>(m.eq(c, z_kept[static_cast<std::size_t>(b - 1)], lv))];
        ref(ea, eb) += gi(a, b);
      }
  return ref;
}

// The store read on the kept equations only.
Full kept_part(const Full& full, const std::vector<i64>& kept) {
  // Reads nothing from the removed rows and columns, so the comparison does not depend on what the
  // fold leaves there.
  const i64 q = static_cast<i64>(kept.size());
  Full out(q);
  for (i64 i = 1; i <= q; ++i)
    for (i64 j = 1; j <= q; ++j)
      out(i, j) = full(kept[static_cast<std::size_t>(i - 1)], kept[static_cast<std::size_t>(j - 1)]);
  return out;
}

// The absorption test picks cases 0, 1 and 3 by index, so new cases belong at the end. The path
// named for the inner cases goes with genotypes against N: 8 against 6 is crossed, 3 against 8 is
// the whole product.
const std::vector<Case> cases{
    {"outer, one zero, crossed path", 1, 6, {0.5, 0.0, 0.8, 0.6}, 2, false},
    {"outer, two zeros, dense fixed block", 1, 5, {0.0, 0.7, 0.0, 0.9}, 2, true},
    {"inner, crossed path (more genotypes)", 2, 8, {0.4, 0.6, 0.0, 0.5}, 2, false},
    {"inner, whole-product path (fewer genotypes)", 2, 3, {0.0, 0.6, 0.9, 0.0, 0.3}, 3, true},
    {"one factor, last variable zero", 2, 7, {0.5, 0.6, 0.7, 0.0}, 1, false},
    {"no zero specific variance", 1, 4, {0.5, 0.6, 0.7, 0.8}, 2, false},
};

// Checks the flag, the number of kept equations, their coefficients and the marks in the store,
// for each case.
TEST(G5vxxf, FoldedEquationsEqualTheSubstitutedModel) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model m = make_model(c);
    Assembled as;
    assemble(c, m, as);
    ASSERT_FALSE(as.errh.terminate);
    EXPECT_EQ(as.errh.count, 0);
    std::vector<i64> kept;
    const Full ref = reference(c, m, as.t, kept);
    const i64 zeros = static_cast<i64>(std::count(c.psi.begin(), c.psi.end(), 0.0));
    EXPECT_EQ(as.flag, zeros > 0 ? 1 : 0);
    // Each zero variance removes one equation per genotype: in the second case 35 - 2 * 5 = 25
    // remain.
    EXPECT_EQ(static_cast<i64>(kept.size()), m.neq - zeros * m.L);
    const Full got = kept_part(read_store(as.xsmd, as.store, m.neq, m.neqd), kept);
    double scale = 0.0;
    for (double v : ref.v) scale = std::max(scale, std::abs(v));
    // The tolerance is relative to the largest reference coefficient, since the y row has much
    // larger entries than the others.
    EXPECT_LT(max_abs_diff(got, ref), 1e-12 * scale);
    // Removed equations are marked in their heads, the others keep column 1.
    for (i64 e = m.neqd + 1; e <= m.neq; ++e) {
      const bool is_kept = std::binary_search(kept.begin(), kept.end(), e);
      EXPECT_EQ(as.store.IX(1, e - m.neqd), is_kept ? 1 : 0) << "equation " << e;
    }
  }
}

// Uses cases with zero variances, with and without the dense fixed block, and shows that removed
// equations add nothing to the determinant and are not counted as singular.
TEST(G5vxxf, AbsorbedFoldedEquationsGiveTheDenseLogDeterminant) {
  for (const Case& c : {cases[0], cases[1], cases[3]}) {
    SCOPED_TRACE(c.name);
    const Model m = make_model(c);
    Assembled as;
    assemble(c, m, as);
    ASSERT_FALSE(as.errh.terminate);
    std::vector<i64> kept;
    const Full ref = reference(c, m, as.t, kept);
    // Dense reference: log|C| of the kept equations without y, and y'Py.
    const i64 q = ref.n;
    // y is equation 1 and is never removed, so dropping the first row and column of ref leaves the
    // coefficient matrix C.
    Full cc(q - 1);
    for (i64 i = 2; i <= q; ++i)
      for (i64 j = 2; j <= q; ++j) cc(i - 1, j - 1) = ref(i, j);
    const Full ci = lapack_inverse(cc);
    // y'Py = y'R^-1 y - b' C^-1 b, with b the y column of the kept equations.
    double ypy = ref(1, 1);
    for (i64 i = 2; i <= q; ++i)
      for (i64 j = 2; j <= q; ++j) ypy -= ref(i, 1) * ci(i - 1, j - 1) * ref(j, 1);
    for (const i64 threads : {1, 4}) {
      SCOPED_TRACE(threads);
      // Each thread count starts from fresh copies, because the absorption gets them by pointer
      // and leaves its result in xsmd.
      Sparse_mtx_llist store = as.store;
      Array1<double> xsmd = as.xsmd;
      Error_handler errh;
      Array2<i64> order = Array2<i64>::sized(2, m.neq);
      g5veorb(errh, store, order, G5veorb_args{.NEQD = m.neqd, .n = m.neq, .ISORT = 2});
      ASSERT_FALSE(errh.terminate);
      Array2<i64> eqorder = Array2<i64>::sized(2, m.neq);
      for (i64 p = 1; p <= m.neq; ++p) {
        eqorder(2, p) = order(2, p);
        eqorder(1, p) = 1;
      }
      Sparse_mtx_llist factor;
      Absorption_symbolic symbolic;
      Array1<i64> coltop, termdf;
      Array1<double> dpiv, termss, sol;
      coltop.allocate(1, m.neq, 0);
      dpiv.allocate(1, m.neq, 0.0);
      sol.allocate(1, m.neq, 0.0);
      termss.allocate(1, 1, 0.0);
      termdf.allocate(1, 1, 0);
      i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
      double logdet = 0.0;
      g5vxxail(errh, G5vxxail_args{.NEQD = m.neqd, .NEQ = m.neq, .nterm = 1, .iteration = 1, .threads = threads,
                                   .AIOPT61 = 0, .xsmd = &xsmd, .store = &store, .factor = &factor,
                                   .symbolic = &symbolic, .eqorder = &eqorder,
                                   .coltop = &coltop, .dpiv = &dpiv, .AIOPT40 = &aiopt40, .nlagr = &nlagr,
                                   .logdet = &logdet, .termss = &termss, .termdf = &termdf, .nsing = &nsing,
                                   .sol = &sol, .status = &status});
      ASSERT_FALSE(errh.terminate);
      // A removed equation taken for an ordinary one with a zero pivot would show up here.
      EXPECT_EQ(nsing, 0);
      EXPECT_EQ(nlagr, 0);
      // The absolute term keeps the bound usable when the log-determinant is close to zero.
      EXPECT_NEAR(logdet, lapack_logdet(cc), 1e-9 * std::abs(lapack_logdet(cc)) + 1e-9);
      // The first element of the dense block is the y diagonal, which holds y'Py once the other
      // equations are absorbed.
      EXPECT_NEAR(xsmd(1), ypy, 1e-9 * std::abs(ypy));
    }
  }
}

// g5vxxf alone on a dense random system with couplings everywhere (factor
// equations included): the kept equations equal T'CT, T the substitution.
TEST(G5vxxf, FoldIsTheCongruenceOfAnyEquations) {
  struct Fold_case {
    const char* name;
    i64 position, p, k, L, neqd;
    std::vector<double> psi;
  };
  // In the second case neqd = 3 is larger than the offset 2, so the term's first equation lies in
  // the dense block. That is allowed because its variable has variance 0.7; the first removed
  // equation is 4, in the sparse part.
  for (const Fold_case& fc : {Fold_case{"outer, two zeros", 1, 3, 2, 3, 1, {0.0, 0.5, 0.0}},
                              Fold_case{"inner, dense block before the term", 2, 4, 2, 3, 3, {0.7, 0.0, 0.0, 0.2}},
                              Fold_case{"inner, three factors", 2, 4, 3, 2, 1, {0.0, 0.4, 0.3, 0.2}}}) {
    SCOPED_TRACE(fc.name);
    const i64 N = fc.p + fc.k, off = 2, neq = off + N * fc.L + 1;  // one equation after the term
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> ud(-1.0, 1.0);
    test::Dense c = test::dense_zero(neq);
    // About a third of the off-diagonal couplings are zero, so the fold meets absent entries as
    // well as present ones. Diagonals lie between 2 and 4.
    for (i64 i = 1; i <= neq; ++i)
      for (i64 j = 1; j <= i; ++j)
        c[i][j] = c[j][i] = (ud(gen) > -0.3 || i == j) ? ud(gen) + (i == j ? 3.0 : 0.0) : 0.0;
    test::Assembled as = test::assemble(c, fc.neqd);
    // Two leading values of 9 stand before the structure's parameters, which therefore start at 3;
    // reading from a wrong start would bring a 9 into the result.
    Array1<double> gammas = Array1<double>::sized(2 + fc.p * (fc.k + 1), 9.0);
    for (i64 j = 1; j <= fc.p; ++j) gammas(2 + j) = fc.psi[static_cast<std::size_t>(j - 1)];
    for (i64 r = 1; r <= fc.k; ++r)
      for (i64 j = 1; j <= fc.p; ++j) gammas(2 + r * fc.p + j) = loading(j, r);
    Error_handler errh;
    std::int32_t flag = 0;
    g5vxxf(errh, G5vxxf_args{.store = as.store, .neqd = fc.neqd, .neq = neq, .offset = off, .gammas = gammas,
                             .first = 3, .position = fc.position, .factors = fc.k, .order = N,
                             .other_levels = fc.L, .variables = fc.p, .zero_specific = flag});
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(flag, 1);
    // The same numbering as Model::eq, for an offset of 2.
    auto eq = [&](i64 z, i64 b) { return fc.position == 1 ? off + (z - 1) * fc.L + b : off + (b - 1) * N + z; };
    // T: full x kept, a removed equation spread over its level's factors.
    std::vector<i64> kept;
    // Row e of T as pairs of kept column and coefficient. A kept equation has the single pair with
    // 1. In the first case equation 3 (variable 1, level 1) has the pairs (6, 0.234) and (9,
    // -0.159), the columns of factor equations 12 and 15.
    std::vector<std::vector<std::pair<i64, double>>> t(static_cast<std::size_t>(neq + 1));
    std::vector<char> removed(static_cast<std::size_t>(neq + 1), 0);
    for (i64 j = 1; j <= fc.p; ++j)
      if (fc.psi[static_cast<std::size_t>(j - 1)] == 0.0)
        for (i64 b = 1; b <= fc.L; ++b) removed[static_cast<std::size_t>(eq(j, b))] = 1;
    for (i64 e = 1; e <= neq; ++e)
      if (!removed[static_cast<std::size_t>(e)]) kept.push_back(e);
    // Valid for kept equations only; for a removed one the lower bound would give the position of
    // the next kept equation. Factors are never removed, so the lookups below meet this.
    auto col = [&](i64 e) {
      return static_cast<i64>(std::lower_bound(kept.begin(), kept.end(), e) - kept.begin()) + 1;
    };
    for (i64 e = 1; e <= neq; ++e)
      if (!removed[static_cast<std::size_t>(e)]) t[static_cast<std::size_t>(e)].emplace_back(col(e), 1.0);
    for (i64 j = 1; j <= fc.p; ++j)
      for (i64 b = 1; b <= fc.L; ++b)
        if (removed[static_cast<std::size_t>(eq(j, b))])
          for (i64 r = 1; r <= fc.k; ++r)
            t[static_cast<std::size_t>(eq(j, b))].emplace_back(col(eq(fc.p + r, b)), loading(j, r));
    const i64 q = static_cast<i64>(kept.size());
    Full ref(q);
    // Sums t(a, x) * c(a, b) * t(b, y) over the full matrix. Couplings between two removed
    // equations thus enter with the product of their loadings.
    for (i64 a = 1; a <= neq; ++a)
      for (i64 b = 1; b <= neq; ++b)
        for (const auto& [x, ta] : t[static_cast<std::size_t>(a)])
          for (const auto& [y, tb] : t[static_cast<std::size_t>(b)]) ref(x, y) += ta * c[a][b] * tb;
    const Full got = kept_part(read_store(as.xsmd, as.store, neq, fc.neqd), kept);
    EXPECT_LT(max_abs_diff(got, ref), 1e-12);
  }
}

// Each row breaks one condition and must end with the terminate flag and its own message.
TEST(G5vxxf, RefusesWhatItCannotFold) {
  struct Bad {
    const char* name;
    i64 neqd, order, first;
    const char* message;
  };
  // Two variances, the first of them zero, and two loadings: exactly the 2 * (1 + 1) parameters of
  // two variables and one factor.
  const Array1<double> gammas = Array1<double>::from({0.0, 1.0, 0.5, 0.5});
  // The valid order is 2 + 1 = 3, so 4 is refused. Starting at parameter 2 would need parameters 2
  // to 5 of 4. With neqd = 3 and offset 1 the zero-variance variable has equations 2 and 3, both
  // in the dense block.
  for (const Bad& b : {Bad{"order is not variables + factors", 1, 4, 1,
                           "extended factor analytic structure not set up as expected"},
                       Bad{"parameters past the end", 1, 3, 2,
                           "extended factor analytic parameters not set up as expected"},
                       Bad{"zero variance in the dense block", 3, 3, 1,
                           "extended factor analytic equations with zero specific variances in the dense block"}}) {
    SCOPED_TRACE(b.name);
    Error_handler errh;
    Sparse_mtx_llist store;
    // Seven equations: y and 3 effects at 2 levels.
    eqs_init_store(errh, store, 7, b.neqd, 0);
    std::int32_t flag = 0;
    g5vxxf(errh, G5vxxf_args{.store = store, .neqd = b.neqd, .neq = 7, .offset = 1, .gammas = gammas,
                             .first = b.first, .position = 1, .factors = 1, .order = b.order, .other_levels = 2,
                             .variables = 2, .zero_specific = flag});
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(eht_last_message(errh), b.message);
  }
}

}  // namespace
}  // namespace tarvex
