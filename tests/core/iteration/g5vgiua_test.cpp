// Outlier statistics of the random effects against dense references: the
// equations C = W'W + s K (fixed part with an aliased intercept, a
// single-parameter term split over two model terms, a structured term of one
// dense structure and one of identity x dense) are absorbed in natural,
// shuffled and fill-reducing orders; column 2 must equal K u and column 3
// diag(K - s K C^-1 K), C^-1 the dense inverse of the non-singular equations.
// Terms left out (parameter 0, a mark other than the pass mark) keep zeros
// and leave their block out of K; a switch below 3 computes nothing; a
// structured row that overflows the pool switches the statistics off.
#include "iteration/g5vgiua.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../equations/absorbed_support.hpp"
#include "../equations/eqasm_support.hpp"

namespace tarvex {
namespace {

using eqasm_test::Structures;
using test::Mat;
using vs_reference::Full;
using i64 = std::int64_t;

constexpr i64 n_records = 30, neq = 17, neqd = 4;

Full dense_spd(i64 n, double seed) { return eqasm_test::spd(n, seed); }

Full inverse(const Full& a) {
  Mat m(a.n, a.n);
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j) m(i, j) = a(i, j);
  const Mat mi = test::symmetric_pinv(m);
  Full out(a.n);
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j) out(i, j) = mi(i, j);
  return out;
}

struct Term_setup {
  Structures s{3};
  Array1<i64> sizes = Array1<i64>::from(std::vector<i64>{1, 1, 1, 2, 2, 3, 6});
  Array1<i64> codes = Array1<i64>::from(std::vector<i64>{0, 0, 0, 1, -1, 10001, 20002});
  Array1<i64> marks = Array1<i64>::sized(7, 0);
  Array1<double> gammas = Array1<double>::from(std::vector<double>{0.6});
  Full vb_inv{0}, vc_inv{0};
  Mat W{n_records, neq};  // column 1 the response
  Array1<double> u = Array1<double>::sized(neq, 0.0);

  explicit Term_setup(std::mt19937_64& gen) {
    vb_inv = inverse(dense_spd(3, 0.3));
    vc_inv = inverse(dense_spd(3, 0.9));
    s.dense(1, vb_inv);
    s.identity(2, 2);
    s.dense(3, vc_inv);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_int_distribution<i64> a(0, 3), b(0, 2), c(0, 5);
    for (i64 r = 1; r <= n_records; ++r) {
      W(r, 1) = 5.0 + nd(gen);
      W(r, 2) = W(r, 4) = 1.0;
      W(r, 3) = nd(gen);
      W(r, 5 + a(gen)) = 1.0;
      W(r, 9 + b(gen)) = 1.0;
      W(r, 12 + c(gen)) = 1.0;
    }
    for (i64 e = 1; e <= neq; ++e) u(e) = nd(gen);
  }

  // K on the scale s over all equations, with the blocks of the terms that take part.
  Mat K(double s, bool with_a, bool with_b) const {
    Mat k(neq, neq);
    if (with_a)
      for (i64 e = 5; e <= 8; ++e) k(e, e) = 1.0 / (gammas(1) * s);
    if (with_b)
      for (i64 i = 1; i <= 3; ++i)
        for (i64 j = 1; j <= 3; ++j) k(8 + i, 8 + j) = vb_inv(i, j) / s;
    for (i64 blk = 0; blk < 2; ++blk)
      for (i64 i = 1; i <= 3; ++i)
        for (i64 j = 1; j <= 3; ++j) k(11 + 3 * blk + i, 11 + 3 * blk + j) = vc_inv(i, j) / s;
    return k;
  }

  // The library's equations: W'W + s K_all (every block, whatever takes part).
  test::Dense equations(double s) const {
    const Mat c = test::transpose(W) * W + s * K(s, true, true);
    test::Dense d = test::dense_zero(neq);
    for (i64 i = 1; i <= neq; ++i)
      for (i64 j = 1; j <= neq; ++j) d[i][j] = c(i, j);
    return d;
  }
};

struct Outlier_run {
  Array2<double> sol = Array2<double>::sized(neq, 3, 0.0);
  Wv_pool pool;
  i64 aiopt51 = 3;
  Error_handler errh;
};

void run(Term_setup& st, const test::Absorbed_system& sys, Outlier_run& r, double s, i64 pass_mark = 0) {
  for (i64 e = 1; e <= neq; ++e) r.sol(e, 1) = st.u(e);
  g5vgiua(r.errh, G5vgiua_args{.NFACT = 7, .term_sizes = st.sizes, .marks = st.marks, .pass_mark = pass_mark,
                               .GAMMAS = st.gammas, .TYFACT = st.codes, .solutions = r.sol, .NEQ = neq,
                               .struc = st.s.struc, .strdsc = st.s.strdsc, .gamdsc = st.s.gamdsc,
                               .eqorder = sys.eqorder, .xsmd = sys.as.xsmd, .factor = sys.factor, .NEQD = neqd,
                               .coltop = sys.coltop, .dpiv = sys.dpiv, .s = s, .work = st.s.work,
                               .known = st.s.known, .AIOPT51 = r.aiopt51, .pool = r.pool});
}

void expect_dense(const Term_setup& st, const test::Absorbed_system& sys, const test::Dense& eq, const Outlier_run& r, double s,
                  bool with_a, bool with_b) {
  const Mat K = st.K(s, with_a, with_b);
  const Mat Ci = test::nonsingular_inverse(eq, sys.singular);
  const Mat KCK = K * Ci * K;
  for (i64 j = 1; j <= neq; ++j) {
    double ku = 0.0;
    for (i64 c = 1; c <= neq; ++c) ku += K(j, c) * st.u(c);
    const double d = K(j, j) - s * KCK(j, j);
    EXPECT_NEAR(r.sol(j, 2), ku, 1e-10 * std::max(1.0, std::abs(ku))) << "equation " << j;
    EXPECT_NEAR(r.sol(j, 3), d, 1e-10 * std::max(1.0, std::abs(d))) << "equation " << j;
  }
}

TEST(G5vgiua, StatisticsEqualDenseKuAndTheDiagonalOfKMinusSKCinverseK) {
  std::mt19937_64 gen(51);
  Term_setup st(gen);
  const double s = 1.7;
  const test::Dense eq = st.equations(s);
  const std::vector<std::pair<const char*, Array2<i64>>> orders{
      {"natural order", test::natural_order(neq)},
      {"shuffled order", test::shuffled_order(neq, neqd, gen)},
      {"fill-reducing order", test::fill_reducing_order(eq, neqd)}};
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    test::Absorbed_system sys;
    test::absorb_system(sys, eq, neqd, order, 1);
    ASSERT_EQ(sys.nsing, 1);  // the aliased intercept
    Outlier_run r;
    run(st, sys, r, s);
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_EQ(r.aiopt51, 3);
    expect_dense(st, sys, eq, r, s, true, true);
  }
}

TEST(G5vgiua, TermsLeftOutKeepZerosAndLowSwitchComputesNothing) {
  std::mt19937_64 gen(52);
  Term_setup st(gen);
  const double s = 1.0;
  const test::Dense eq = st.equations(s);
  test::Absorbed_system sys;
  test::absorb_system(sys, eq, neqd, test::fill_reducing_order(eq, neqd), 1);
  {
    SCOPED_TRACE("single-parameter term with parameter 0");
    Term_setup z = st;
    z.gammas(1) = 0.0;
    Outlier_run r;
    run(z, sys, r, s);
    ASSERT_FALSE(r.errh.terminate);
    expect_dense(z, sys, eq, r, s, false, true);
  }
  {
    SCOPED_TRACE("structured term whose mark is not the pass mark");
    Term_setup z = st;
    z.marks(6) = 2;
    Outlier_run r;
    run(z, sys, r, s, 1);
    ASSERT_FALSE(r.errh.terminate);
    expect_dense(z, sys, eq, r, s, true, false);
    Outlier_run all;
    run(z, sys, all, s, 2);
    expect_dense(z, sys, eq, all, s, true, true);
  }
  {
    SCOPED_TRACE("switch 2");
    Outlier_run r;
    r.aiopt51 = 2;
    r.sol.fill(-4.0);
    Array2<double> before = r.sol;
    g5vgiua(r.errh, G5vgiua_args{.NFACT = 7, .term_sizes = st.sizes, .marks = st.marks, .GAMMAS = st.gammas,
                                 .TYFACT = st.codes, .solutions = r.sol, .NEQ = neq, .struc = st.s.struc,
                                 .strdsc = st.s.strdsc, .gamdsc = st.s.gamdsc, .eqorder = sys.eqorder,
                                 .xsmd = sys.as.xsmd, .factor = sys.factor, .NEQD = neqd, .coltop = sys.coltop,
                                 .dpiv = sys.dpiv, .s = s, .work = st.s.work, .known = st.s.known,
                                 .AIOPT51 = r.aiopt51, .pool = r.pool});
    ASSERT_FALSE(r.errh.terminate);
    for (i64 j = 1; j <= neq; ++j)
      for (i64 c = 1; c <= 3; ++c) EXPECT_EQ(r.sol(j, c), before(j, c));
    EXPECT_EQ(r.errh.count, 0);
  }
}

// A pool that holds only the list heads: the first structured row does not
// fit, so the notice and its continuation are added and the switch drops to 1.
TEST(G5vgiua, StructuredRowsOverflowingThePoolSwitchTheStatisticsOff) {
  std::mt19937_64 gen(53);
  Term_setup st(gen);
  st.gammas(1) = 0.0;  // the single-parameter term would grow the pool
  const test::Dense eq = st.equations(1.0);
  test::Absorbed_system sys;
  test::absorb_system(sys, eq, neqd, test::natural_order(neq), 1);
  Outlier_run r;
  growll(r.errh, r.pool, neq + 1);
  run(st, sys, r, 1.0);
  EXPECT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.aiopt51, 1);
  ASSERT_EQ(r.errh.count, 2);
  EXPECT_EQ(r.errh.message(1).message, "Out of memory calculating outlier statistics.");
  EXPECT_EQ(r.errh.message(1).etype, etype_notice);
  EXPECT_EQ(r.errh.message(2).message, "Increase workspace to get outlier statistics.");
  EXPECT_EQ(r.errh.message(2).etype, etype_continuation);
}

}  // namespace
}  // namespace tarvex
