// The unstructured model's start values, its repairs of a matrix that is not
// positive definite (inflation on the first iteration, step-backs later,
// acceptance of a generalised inverse), the SING form, and the inverses of
// the missing-value patterns of a multivariate residual, whose
// log-determinant and trace terms are checked against a dense computation
// and central differences.
#include <gtest/gtest.h>

#include "vs_evaluation.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;
using namespace vs_evaluation;

bool is_positive_definite(const Variance_structure_tables& t, i64 n) {
  Full v(n);
  for (i64 i = 1, q = 1; i <= n; ++i)
    for (i64 k = 1; k <= i; ++k, ++q) v(i, k) = v(k, i) = t.gammas(q);
  return !std::isnan(lapack_logdet(v));
}

i64 count_messages(const Error_handler& errh, const std::string& start) {
  i64 k = 0;
  for (i64 i = 1; i <= errh.count; ++i) k += errh.message(i).message.rfind(start, 0) == 0 ? 1 : 0;
  return k;
}

TEST(Unstructured, StartValuesOnTheFirstIteration) {
  Evaluation r;
  Variance_structure_tables t = tables({{3, 6, vclass_us, 1}}, {2.0, 0.0, 3.0, 0.0, 0.5, 4.0});
  t.gcon(4) = gcon_liable;
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(t.gammas(2), 3.0 * static_cast<double>(1e-5f));  // row 2's variance times 1e-5
  EXPECT_EQ(t.gammas(4), 0.0);
  EXPECT_EQ(t.gcon(4), gcon_fixed);
  EXPECT_EQ(t.gtype(2), gtype_covariance);
  EXPECT_EQ(t.gtype(1), gtype_gamma);
  EXPECT_EQ(t.gtype(6), gtype_gamma);
  // A later iteration leaves zero covariances alone.
  Evaluation s;
  Variance_structure_tables u = tables({{2, 3, vclass_us, 1}}, {2.0, 0.0, 3.0});
  s.eval(u, {.iteration = 3});
  EXPECT_EQ(u.gammas(2), 0.0);
}

TEST(Unstructured, InflationOnTheFirstIteration) {
  // Variances (1, 0.0005) with covariance 0.9: not positive definite; the
  // small variance is raised to 0.5, then every variance grows by 1.1 until
  // the matrix inverts.
  Evaluation r;
  Variance_structure_tables t = tables({{2, 3, vclass_us, 1}}, {1.0, 0.9, 0.0005});
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_TRUE(is_positive_definite(t, 2));
  const i64 passes = count_messages(r.errh, "US matrix is not positive definite!");
  ASSERT_GE(passes, 1);
  EXPECT_EQ(count_messages(r.errh, "Modified NPD matrix in structure 1 begins: "), passes);
  EXPECT_EQ(r.errh.message(2).etype, etype_continuation);
  EXPECT_NE(r.errh.message(2).message.find("0.500E-03"), std::string::npos);
  double v1 = 1.0, v2 = 0.5;
  for (i64 k = 0; k < passes; ++k) {
    v1 *= static_cast<double>(1.1f);
    v2 *= static_cast<double>(1.1f);
  }
  EXPECT_DOUBLE_EQ(t.gammas(1), v1);
  EXPECT_DOUBLE_EQ(t.gammas(3), v2);
  // The previous pass was still singular or negative: one fewer pass does not invert.
  EXPECT_LE((v1 / 1.1) * (v2 / 1.1), 0.81 * 1.0000001);
  // With code U on the first variance and negative pivots only, the matrix
  // is accepted as it is.
  Evaluation s;
  Variance_structure_tables u = tables({{2, 3, vclass_us, 1}}, {1.0, 2.0, 1.0});
  u.gcon(1) = gcon_unbounded;
  s.eval(u);
  ASSERT_FALSE(s.errh.terminate);
  EXPECT_EQ(u.gammas(1), 1.0);
  EXPECT_EQ(count_messages(s.errh, "US matrix is not positive definite!"), 1);
}

TEST(Unstructured, LaterIterations) {
  struct Case {
    const char* name;
    std::vector<double> now, previous;
    i64 code, iteration;
    bool fails;
    i64 step_backs;
    i64 row12_before, row12_after;
  };
  const Case cases[] = {
      // Halfway back to a positive-definite previous iterate is enough.
      {"one step back", {1.0, 1.5, 1.0}, {1.0, 0.0, 1.0}, gcon_positive, 2, false, 1, 0, 0},
      // A previous iterate that is as bad: nine step-backs, the tenth fails.
      {"ten step backs", {1.0, 1.5, 1.0}, {1.0, 1.5, 1.0}, gcon_positive, 7, true, 10, 0, 0},
      // Code U, negative pivots only: accepted at once, row 12 unchanged.
      {"accepted", {1.0, 1.5, 1.0}, {1.0, 0.0, 1.0}, gcon_unbounded, 5, false, 0, 0, 0},
      // Code U at iteration 2: one step back, then accepted (a = 1).
      {"stepped then accepted", {1.0, 3.5, 1.0}, {1.0, 1.5, 1.0}, gcon_unbounded, 2, false, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluation r;
    Variance_structure_tables t = tables({{2, 3, vclass_us, 1}}, c.now);
    t.gcon(1) = c.code;
    t.struc(struc_coord_set, 1) = c.row12_before;
    Array1<double> prev = Array1<double>::from(c.previous);
    r.eval(t, {.iteration = c.iteration, .previous_gammas = &prev});
    EXPECT_EQ(r.errh.terminate, c.fails);
    EXPECT_EQ(count_messages(r.errh, "NonPosDef US matrix modified at iteration " + std::to_string(c.iteration)),
              c.step_backs);
    if (c.fails) {
      EXPECT_EQ(r.errh.message(r.errh.count).iv, 1009);
      continue;
    }
    EXPECT_EQ(t.struc(struc_coord_set, 1), c.row12_after);
    // Whatever was accepted: log|det| and the inverse of the accepted values.
    Full v(2);
    v(1, 1) = t.gammas(1);
    v(2, 1) = v(1, 2) = t.gammas(2);
    v(2, 2) = t.gammas(3);
    const double det = v(1, 1) * v(2, 2) - v(1, 2) * v(1, 2);
    EXPECT_NEAR(r.ev.strldt(1), std::log(std::fabs(det)), 1e-12);
    const Full vi = read_matrix(r, t, 1, &r.ev.strdsc(10, 1));
    EXPECT_NEAR(vi(1, 1), v(2, 2) / det, 1e-12);
    EXPECT_NEAR(vi(2, 1), -v(1, 2) / det, 1e-12);
    EXPECT_NEAR(r.ev.gamdld(2), -2.0 * v(1, 2) / det, 1e-12);
  }
}

TEST(Unstructured, SingStructureHoldsTheMatrixItself) {
  Evaluation r;
  Variance_structure_tables t = tables({{4, 3, vclass_us, 1}}, {2.0, 0.3, 1.0});
  t.struc(struc_formed, 1) = struc_sing;
  t.gcon(3) = gcon_boundary;
  r.eval(t, {.iteration = 2});
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(t.gammas(2), 0.0);
  EXPECT_EQ(t.gammas(3), 0.0);
  EXPECT_EQ(t.gcon(2), gcon_fixed);
  EXPECT_EQ(r.ev.strdsc(7, 1), 0);
  EXPECT_EQ(r.ev.strldt(1), 0.0);
  EXPECT_EQ(value_of(r.ev.work, r.ev.strdsc(12, 1)), 2.0);
}

TEST(Unstructured, MissingValuePatterns) {
  // Three traits; patterns 111 (10 records), 101 (4 records) and 011 (3).
  const std::vector<double> theta{2.0, 0.5, 1.5, -0.3, 0.2, 1.0};
  Array2<i64> pat;
  pat.allocate(1, 5, 1, 3, 0);
  const i64 codes[3] = {7, 5, 3}, counts[3] = {10, 4, 3};
  for (i64 r = 1; r <= 3; ++r) {
    pat(1, r) = codes[r - 1];
    pat(2, r) = 100000000 + counts[r - 1];
  }
  Evaluation r;
  Variance_structure_tables t = tables({{3, 6, vclass_us, 1}}, theta);
  r.eval(t, {.n_traits = 3, .iteration = 2, .n_patterns = 3, .patterns = &pat});
  ASSERT_FALSE(r.errh.terminate);
  // sum over patterns of count * log|V of the present traits|
  auto loglik_part = [&](const std::vector<double>& th) {
    double s = 0.0;
    for (i64 p = 0; p < 3; ++p) {
      std::vector<i64> present;
      for (i64 k = 1; k <= 3; ++k)
        if ((codes[p] >> (3 - k)) & 1) present.push_back(k);
      Full v(static_cast<i64>(present.size()));
      for (i64 a = 1; a <= v.n; ++a)
        for (i64 b = 1; b <= v.n; ++b) {
          const i64 i = std::max(present[static_cast<std::size_t>(a - 1)], present[static_cast<std::size_t>(b - 1)]);
          const i64 k = std::min(present[static_cast<std::size_t>(a - 1)], present[static_cast<std::size_t>(b - 1)]);
          v(a, b) = th[static_cast<std::size_t>(i * (i - 1) / 2 + k - 1)];
        }
      s += static_cast<double>(counts[p]) * lapack_logdet(v);
    }
    return s;
  };
  EXPECT_NEAR(r.ev.strldt(1), loglik_part(theta), 1e-11);
  const double h = 1e-6;
  for (std::size_t q = 0; q < theta.size(); ++q) {
    SCOPED_TRACE(q);
    std::vector<double> tp = theta, tm = theta;
    tp[q] += h;
    tm[q] -= h;
    EXPECT_NEAR(r.ev.gamdld(static_cast<i64>(q) + 1), (loglik_part(tp) - loglik_part(tm)) / (2 * h), 1e-6);
  }
  // Each pattern names its stored inverse: pattern 101 holds the inverse of
  // the (1, 3) sub-matrix at those places and zeros for trait 2.
  EXPECT_EQ(pat(3, 2), 9);
  Full sub(2);
  sub(1, 1) = 2.0;
  sub(2, 1) = sub(1, 2) = -0.3;
  sub(2, 2) = 1.0;
  const Full si = lapack_inverse(sub);
  i64 pos = 0, off = 0;
  amtxs_pos_integer_i8b(r.ev.work, pat(5, 2), pos, &off);
  const Array1<double>& p = r.ev.work.m(pos).ainv;
  EXPECT_NEAR(p(off + 1), si(1, 1), 1e-12);
  EXPECT_NEAR(p(off + 4), si(2, 1), 1e-12);
  EXPECT_NEAR(p(off + 6), si(2, 2), 1e-12);
  EXPECT_EQ(p(off + 2), 0.0);
  EXPECT_EQ(p(off + 3), 0.0);
  // A structure with no pattern of its own is skipped.
  for (i64 k = 1; k <= 3; ++k) pat(2, k) = 200000000 + counts[k - 1];
  Evaluation s;
  Variance_structure_tables u = tables({{3, 6, vclass_us, 1}}, theta);
  s.eval(u, {.n_traits = 3, .iteration = 2, .n_patterns = 3, .patterns = &pat});
  ASSERT_FALSE(s.errh.terminate);
  Full v(3);
  for (i64 i = 1, q = 0; i <= 3; ++i)
    for (i64 k = 1; k <= i; ++k, ++q) v(i, k) = v(k, i) = theta[static_cast<std::size_t>(q)];
  EXPECT_NEAR(s.ev.strldt(1), lapack_logdet(v), 1e-12);
}

}  // namespace
}  // namespace tarvex
