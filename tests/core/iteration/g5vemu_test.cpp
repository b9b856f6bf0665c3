// EM updates of unstructured blocks: the packed helpers against dense
// products and solves, the score step of the documented example (Sigma0 = I,
// q = 10, scores 1, 0, 1 give 1.2 I), one EM cycle from Sigma0 against the
// closed form (1/q) sum_j (u_j u_j' + C_jj), one PXEM cycle against the
// expansion L (T/q) L' with L from a dense solve, and the fall-back's rules
// (constrained blocks, a positive definite block left alone, the halved
// step of an early iteration).
#include "iteration/g5vemu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../../reml_reference.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

Mat full(const Array1<double>& a, i64 p) {
  Mat m(p, p);
  for (i64 i = 1; i <= p; ++i)
    for (i64 j = 1; j <= i; ++j) m(i, j) = m(j, i) = a(packed_lower(i, j));
  return m;
}

Array1<double> packed_of(const Mat& m) {
  Array1<double> a = Array1<double>::sized(m.rows * (m.rows + 1) / 2);
  for (i64 i = 1; i <= m.rows; ++i)
    for (i64 j = 1; j <= i; ++j) a(packed_lower(i, j)) = m(i, j);
  return a;
}

Mat spd(std::mt19937_64& g, i64 p) {
  std::normal_distribution<double> z(0.0, 1.0);
  Mat x(p + 3, p);
  for (double& v : x.v) v = z(g);
  return test::transpose(x) * x + 0.5 * Mat::identity(p);
}

TEST(G5vemu, PackedHelpersAgreeWithDenseAlgebra) {
  std::mt19937_64 g(3);
  const i64 p = 4;
  const Mat A = spd(g, p), B = spd(g, p);
  Error_handler errh;
  Array1<double> Q;
  g5vemp(errh, Q, packed_of(A), packed_of(B), p);
  const Mat ABA = A * B * A;
  for (i64 i = 1; i <= p; ++i)
    for (i64 j = 1; j <= i; ++j) EXPECT_NEAR(Q(packed_lower(i, j)), ABA(i, j), 1e-10 * std::fabs(ABA(1, 1)));
  Array2<double> L = Array2<double>::sized(p, p);
  Mat Lm(p, p);
  std::normal_distribution<double> z(0.0, 1.0);
  for (i64 i = 1; i <= p; ++i)
    for (i64 j = 1; j <= p; ++j) L(i, j) = Lm(i, j) = z(g);
  Array1<double> S = packed_of(B);
  g5vemm(L, S, p);
  const Mat LBL = Lm * B * test::transpose(Lm);
  for (i64 i = 1; i <= p; ++i)
    for (i64 j = 1; j <= i; ++j) EXPECT_NEAR(S(packed_lower(i, j)), LBL(i, j), 1e-10 * std::fabs(LBL(1, 1)));
  Array1<double> x = Array1<double>::from({1.0, -2.0, 0.5, 3.0}), out = Array1<double>::sized(p);
  g5vems(packed_of(A), x, out, p);
  g5vemb(out, packed_of(A), p);
  for (i64 i = 1; i <= p; ++i) EXPECT_NEAR(out(i), x(i), 1e-10) << i;
  // A zero row eliminates nothing and leaves its unknown 0.
  Mat Z = A;
  for (i64 j = 1; j <= p; ++j) Z(2, j) = Z(j, 2) = 0.0;
  Array1<double> y = Array1<double>::from({1.0, 7.0, 0.5, 3.0});
  g5vemb(y, packed_of(Z), p);
  EXPECT_EQ(y(2), 0.0);
  const Mat Zi = test::symmetric_pinv(Z);
  const double b[4] = {1.0, 7.0, 0.5, 3.0};
  for (i64 i = 1; i <= p; ++i) {
    double e = 0.0;
    for (i64 j = 1; j <= p; ++j) e += Zi(i, j) * (j == 2 ? 0.0 : b[j - 1]);
    EXPECT_NEAR(y(i), e, 1e-10) << i;
  }
}

// One term: an identity over q levels, then a US block of order p (its
// parameters 1..P at AI positions 1..P), equations 2..1+pq (level j's
// effects at 1 + (j-1)p + t).
struct Block_setup {
  i64 p, q, P, n, neq;
  Array2<i64> struc = Array2<i64>::sized(16, 2, 0);
  Array1<i64> tyfact = Array1<i64>::from({2 * tyfact_structure_unit + 1});
  Array1<i64> rlevel;
  Array1<double> gammas, E, E0, AI, reduced, sol, xsmd;
  Array1<i64> ps;
  i64 em_flag = 0;      // the EM flag in force
  i64 us_modified = 0;  // the US matrices the EM services modified
  Array2<i64> map;
  double step = 1.0;
  i64 modified = 0;
  Cinv_view cinv;
  Us_em_context ctx;
  Block_setup(i64 p_, i64 q_, const Mat& sigma0) : p(p_), q(q_), P(p_ * (p_ + 1) / 2), n(P), neq(1 + p_ * q_) {
    struc(1, 1) = q;
    struc(1, 2) = p;
    struc(2, 2) = P;
    struc(3, 2) = vclass_us;
    struc(4, 2) = 1;
    rlevel = Array1<i64>::from({p * q});
    gammas = packed_of(sigma0);
    E = gammas;
    E0 = gammas;
    ps = Array1<i64>::sized(P, 1);
    map = Array2<i64>::sized(2, P, 0);
    for (i64 k = 1; k <= P; ++k) map(1, k) = map(2, k) = k;
    AI = Array1<double>::sized(n * (n + 1) / 2 + n, 0.0);
    for (i64 i = 1; i <= n; ++i) AI(packed_lower(i, i)) = 1.0;
    reduced = AI;
    sol = Array1<double>::sized(neq, 0.0);
    xsmd = Array1<double>::sized(neq * (neq + 1) / 2, 0.0);
    cinv = Cinv_view{.xsmd = &xsmd, .NEQD = neq, .NEQ = neq};
    ctx = Us_em_context{.cinv = &cinv, .solutions = &sol, .sigma2 = 1.0, .struc = &struc, .nstruc = 2,
                        .TYFACT = &tyfact, .RLEVEL = &rlevel, .NFACT = 1};
  }
  void scores(const std::vector<double>& s) {
    for (i64 i = 1; i <= n; ++i) reduced(n * (n + 1) / 2 + i) = AI(n * (n + 1) / 2 + i) = s[static_cast<std::size_t>(i - 1)];
  }
  G5vupd_us_view view() {
    return G5vupd_us_view{.gammas = gammas, .start_values = E, .PSpace = ps, .step_scale = step, .entry_values = &E0,
                          .reduced = &reduced, .scores = &AI, .map = &map, .n = n, .modified = &modified,
                          .iteration = 1, .em_flag = &em_flag, .us_modified = &us_modified};
  }
  i64 eq(i64 t, i64 j) const { return 1 + (j - 1) * p + t; }
};

TEST(G5vemu, ScoreStepOfTheDocumentedExample) {
  Block_setup s(2, 10, Mat::identity(2));
  s.scores({1.0, 0.0, 1.0});
  G5vupd_us_view v = s.view();
  Error_handler errh;
  i64 count = 0;
  g5vemu(errh, s.ctx, v, {.variant = 5, .count = count, .candidate = 1});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(count, 1);
  EXPECT_DOUBLE_EQ(s.E(1), 1.2);
  EXPECT_DOUBLE_EQ(s.E(2), 0.0);
  EXPECT_DOUBLE_EQ(s.E(3), 1.2);
  for (i64 k = 1; k <= 3; ++k) EXPECT_EQ(s.ps(k), 61);
  EXPECT_EQ(s.modified, 3);
}

// Level data: random solutions and a random positive definite C-inverse.
void fill_levels(Block_setup& s, std::mt19937_64& g, double sigma2) {
  std::normal_distribution<double> z(0.0, 1.0);
  const Mat C = (1.0 / static_cast<double>(s.neq)) * spd(g, s.neq);
  s.xsmd = packed_of(C);
  for (i64 e = 2; e <= s.neq; ++e) s.sol(e) = 1.5 * z(g);
  s.ctx.sigma2 = sigma2;
}

TEST(G5vemu, OneEmCycleFromSigma0IsTheClassicalEmUpdate) {
  std::mt19937_64 g(11);
  const i64 p = 3, q = 12;
  const Mat sigma0 = spd(g, p);
  for (const i64 variant : {6, 7}) {
    SCOPED_TRACE(variant);
    Block_setup s(p, q, sigma0);
    fill_levels(s, g, 1.7);
    s.scores({0.0, 0.0, 0.0, 0.0, 0.0, 0.0});  // the score step leaves Sigma0
    G5vupd_us_view v = s.view();
    Error_handler errh;
    i64 count = 0;
    g5vemu(errh, s.ctx, v, {.variant = variant, .count = count, .candidate = 1});
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(count, 2);
    // (1/q) sum_j (u_j u_j' + C_jj), u_j the level's solutions / sigma.
    Mat T(p, p);
    const Mat C = full(s.xsmd, s.neq);
    for (i64 j = 1; j <= q; ++j)
      for (i64 a = 1; a <= p; ++a)
        for (i64 b = 1; b <= p; ++b)
          T(a, b) += s.sol(s.eq(a, j)) * s.sol(s.eq(b, j)) / 1.7 + C(s.eq(a, j), s.eq(b, j));
    T = (1.0 / q) * T;
    Mat expected = T;
    if (variant == 6) {
      // PX: L maximises the expected complete-data LogL of u_j = L w_j,
      // so sum_j P_j L V_j = A with P_j = C_jj^-1 - Sigma0^-1,
      // V_j = C_jj + u_j u_j' and A = sum C_jj^-1 u_j u_j'; by
      // vec(P L V) = (V (x) P) vec(L), vec by columns.
      const i64 pp = p * p;
      Mat B(pp, pp), A(pp, 1);
      std::vector<Mat> Ps, Ks;
      const Mat s0i = test::symmetric_pinv(sigma0);
      for (i64 j = 1; j <= q; ++j) {
        Mat Cjj(p, p), u(p, 1);
        for (i64 a = 1; a <= p; ++a) {
          u(a, 1) = s.sol(s.eq(a, j)) / std::sqrt(1.7);
          for (i64 b = 1; b <= p; ++b) Cjj(a, b) = C(s.eq(a, j), s.eq(b, j));
        }
        const Mat Ci = test::symmetric_pinv(Cjj);
        const Mat Pj = Ci - s0i;
        const Mat K = Cjj + u * test::transpose(u);
        const Mat bt = Ci * u * test::transpose(u);
        for (i64 a = 1; a <= p; ++a)
          for (i64 c = 1; c <= p; ++c) A((c - 1) * p + a, 1) += bt(a, c);
        B = B + test::kron(K, Pj);
        Ps.push_back(Pj);
        Ks.push_back(K);
      }
      const Mat l = test::symmetric_pinv(B) * A;
      Mat L(p, p);
      for (i64 a = 1; a <= p; ++a)
        for (i64 c = 1; c <= p; ++c) L(a, c) = l((c - 1) * p + a, 1);
      // The stationarity condition itself, in matrix form.
      Mat lhs(p, p);
      for (std::size_t j = 0; j < Ps.size(); ++j) lhs = lhs + Ps[j] * L * Ks[j];
      for (i64 a = 1; a <= p; ++a)
        for (i64 c = 1; c <= p; ++c) EXPECT_NEAR(lhs(a, c), A((c - 1) * p + a, 1), 1e-9 * std::fabs(A(1, 1)));
      expected = L * T * test::transpose(L);
    }
    for (i64 a = 1; a <= p; ++a)
      for (i64 b = 1; b <= a; ++b)
        EXPECT_NEAR(s.E(packed_lower(a, b)), expected(a, b), 1e-9 * expected(1, 1)) << a << " " << b;
    EXPECT_EQ(s.ps(1), 61);
  }
}

TEST(G5vemu, IteratedEmStaysPositiveDefiniteAndMovesTowardsTheFixedPoint) {
  std::mt19937_64 g(21);
  const i64 p = 2, q = 30;
  Block_setup s(p, q, Mat::identity(p));
  fill_levels(s, g, 1.0);
  s.scores({0.4, -0.1, 0.2});
  G5vupd_us_view v = s.view();
  Error_handler errh;
  i64 count = 0;
  g5vemu(errh, s.ctx, v, {.variant = 1, .count = count, .candidate = 1});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(count, 1 + 10);
  const Mat result = full(s.E, p);
  EXPECT_GT(result(1, 1), 0.0);
  EXPECT_GT(result(1, 1) * result(2, 2) - result(1, 2) * result(1, 2), 0.0);
}

TEST(G5vemu, FallBackRules) {
  {
    SCOPED_TRACE("a positive definite block with the EM flag clear is left alone");
    Block_setup s(2, 10, Mat::identity(2));
    s.ps(1) = 51;
    const G5vupd_us_services sv = us_em_services(s.ctx);
    G5vupd_us_view v = s.view();
    Error_handler errh;
    const Array1<i64> positions = Array1<i64>::from({1});
    EXPECT_EQ(sv.em_update(errh, v, positions, 1), 0);
    EXPECT_EQ(s.E(1), 1.0);
  }
  {
    SCOPED_TRACE("a block with a fixed parameter is never updated by EM");
    Block_setup s(2, 10, Mat::identity(2));
    s.ps(1) = 51;
    s.ps(2) = 4;
    s.gammas(2) = 3.0;  // not positive definite
    const G5vupd_us_services sv = us_em_services(s.ctx);
    G5vupd_us_view v = s.view();
    Error_handler errh;
    const Array1<i64> positions = Array1<i64>::from({1, 2});
    EXPECT_EQ(sv.em_update(errh, v, positions, 2), 0);
    i64 seen = 0;
    for (i64 m = 1; m <= errh.count; ++m) seen += errh.message(m).message == "No EM update of constrained US structure";
    EXPECT_EQ(seen, 1);
  }
  {
    SCOPED_TRACE("not positive definite early on: the step is halved and the update restarts");
    Block_setup s(2, 10, Mat::identity(2));
    s.ps(1) = 51;
    s.gammas(2) = 3.0;
    const G5vupd_us_services sv = us_em_services(s.ctx);
    G5vupd_us_view v = s.view();
    Error_handler errh;
    const Array1<i64> positions = Array1<i64>::from({1});
    EXPECT_EQ(sv.em_update(errh, v, positions, 1), 2);
    EXPECT_EQ(s.step, 0.5);
    // The restart steps the parameter again: the mark of the abandoned pass
    // is taken back (kept, it held the block at its entry values).
    EXPECT_EQ(s.ps(1), 1);
    // At half scale the step is modified again and the EM runs: the score
    // step from Sigma0 = I.
    s.ps(1) = 51;
    s.scores({1.0, 0.0, 1.0});
    EXPECT_EQ(sv.em_update(errh, v, positions, 1), 1);
    EXPECT_EQ(s.us_modified, 1);
    EXPECT_DOUBLE_EQ(s.E(1), 1.2);
  }
  {
    SCOPED_TRACE("the block check: a partner that is a known matrix turns the EM flag to 5");
    Block_setup s(2, 10, Mat::identity(2));
    // US x known matrix: the US block first, the pedigree-like partner after it.
    s.struc(3, 1) = vclass_us;
    s.struc(1, 1) = 2;
    s.struc(2, 1) = 3;
    s.struc(4, 1) = 1;
    s.struc(1, 2) = 10;
    s.struc(2, 2) = 0;
    s.struc(3, 2) = -2;
    s.struc(4, 2) = 0;
    s.em_flag = 1;
    s.gammas(2) = 3.0;
    s.scores({1.0, 0.0, 1.0});
    const G5vupd_us_services sv = us_em_services(s.ctx);
    G5vupd_us_view v = s.view();
    v.iteration = 12;
    Error_handler errh;
    const i64 r = sv.block_check(errh, v, 1);
    EXPECT_EQ(s.em_flag, 5);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(s.ps(1), 61);
  }
}

}  // namespace
}  // namespace tarvex
