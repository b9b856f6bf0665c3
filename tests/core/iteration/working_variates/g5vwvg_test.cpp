// G-side working variates and log|G| of the random terms: a single-parameter
// term, a product of an unstructured matrix with a fixed identity, a term of
// another residual section (skipped, offset still advanced) and a diagonal x
// known matrix product with a zero variance, against dense products and the
// log-determinant rules written out; then the block rows into the absorption
// pool.
#include "iteration/working_variates/g5vwvg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "../../variance_structures/vs_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "../wv_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using Map = std::map<i64, double>;
using vs_reference::Full;

struct Terms {
  Array2<i64> struc = Array2<i64>::sized(struc_rows, 4, 0);
  Array1<double> gammas = Array1<double>::from({2.0, 1.0, 0.3, 2.0, 1.5, 0.0, 3.0});
  Array2<i64> map = Array2<i64>::sized(2, 7, 0);
  Array1<i64> size = Array1<i64>::from({3, 6, 2, 6});
  Array1<i64> section = Array1<i64>::from({0, 1, 2, 0});
  Array1<i64> code = Array1<i64>::from({1, 20001, 7, 20003});
  Array1<i64> levels = Array1<i64>::from({3, 6, 2, 6});
  Structure_evaluation ev;
  Ainv_mtxs known;
  Array1<double> u = Array1<double>::sized(18);
  static constexpr i64 neq = 18;

  Terms() {
    auto set = [&](i64 j, i64 order, i64 np, i64 cls, i64 first) {
      struc(struc_order, j) = order;
      struc(struc_nparam, j) = np;
      struc(struc_class, j) = cls;
      struc(struc_first, j) = first;
      struc(struc_formed, j) = 1;
    };
    set(1, 2, 3, vclass_us, 2);
    set(2, 3, 0, vclass_identity, 0);
    set(3, 2, 2, vclass_diag, 5);
    set(4, 3, 0, -1, 0);
    for (i64 p = 1; p <= 7; ++p) map(1, p) = p + 10;  // keys 11..17
    ev.strldt = Array1<double>::from({std::log(2.0 - 0.09), 0.3, std::log(1.5), 0.7});
    for (i64 e = 1; e <= neq; ++e) u(e) = std::sin(0.7 * double(e)) + 0.1;
    u(3) = 0.0;
  }
  void run(Error_handler& errh, Wv_pool& pool, double& logdet) {
    g5vwvg(errh, {.pool = pool, .parameter_map = map, .nfact = 4, .term_size = size, .term_section = section,
                  .section = 1, .gammas = gammas, .term_code = code, .solutions = u, .neq = neq, .struc = struc,
                  .ev = ev, .logdet = logdet, .term_levels = levels, .known = known});
  }
};

TEST(G5vwvg, ListsAndLogDeterminantOfEveryKindOfTerm) {
  Terms t;
  Error_handler errh;
  Wv_pool pool = test::wv_pool_with(Terms::neq, Terms::neq);
  double logdet = 1.0;
  t.run(errh, pool, logdet);
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
  EXPECT_LE(pool.lx, pool.mx);
  // log|G|: 3 log 2; US x I(3): 3 L_US + 2 L_I; DIAG(1.5, 0) x A: 3 L_D + L_A once (one non-zero variance).
  const double want = 1.0 + 3.0 * std::log(2.0) + 3.0 * t.ev.strldt(1) + 2.0 * 0.3 + 3.0 * std::log(1.5) + 0.7;
  EXPECT_NEAR(logdet, want, 1e-14);

  // Term 1 (equations 2..4): u / gamma at key 11, the zero solution not inserted.
  EXPECT_EQ(test::wv_list(pool, 2), (Map{{11, t.u(2) / 2.0}}));
  EXPECT_TRUE(test::wv_list(pool, 3).empty());
  EXPECT_EQ(test::wv_list(pool, 4), (Map{{11, t.u(4) / 2.0}}));
  // Term 2 (equations 5..10): (dS/ds_k S^-1 x I3) u at keys 12..14.
  Full s(2);
  s(1, 1) = 1.0;
  s(2, 1) = s(1, 2) = 0.3;
  s(2, 2) = 2.0;
  const Full si = vs_reference::lapack_inverse(s);
  const std::pair<i64, i64> pos[3] = {{1, 1}, {2, 1}, {2, 2}};
  std::vector<Map> want_lists(19);
  for (i64 k = 0; k < 3; ++k) {
    Full d(2);
    d(pos[k].first, pos[k].second) = d(pos[k].second, pos[k].first) = 1.0;
    const Full m = vs_reference::kron(vs_reference::product(d, si), Full([] {
      Full i3(3);
      for (i64 i = 1; i <= 3; ++i) i3(i, i) = 1.0;
      return i3;
    }()));
    for (i64 i = 1; i <= 6; ++i) {
      double y = 0.0;
      for (i64 j = 1; j <= 6; ++j) y += m(i, j) * t.u(4 + j);
      if (std::fabs(y) > 1e-14) want_lists[static_cast<std::size_t>(4 + i)][12 + k] = y;
    }
  }
  for (i64 e = 5; e <= 10; ++e) {
    SCOPED_TRACE(e);
    const Map got = test::wv_list(pool, e);
    for (const auto& [k, v] : got) EXPECT_NEAR(v, want_lists[static_cast<std::size_t>(e)][k], 1e-12);
    EXPECT_EQ(got.size(), want_lists[static_cast<std::size_t>(e)].size());
  }
  // Term 3 belongs to section 2: nothing, but term 4 still starts at equation 13.
  EXPECT_TRUE(test::wv_list(pool, 11).empty());
  EXPECT_TRUE(test::wv_list(pool, 12).empty());
  // Term 4: level 1 of the diagonal (equations 13..15) at key 15; the zero variance gives nothing.
  for (i64 e = 13; e <= 15; ++e) {
    const Map got = test::wv_list(pool, e);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got.at(15), t.u(e) / 1.5, 1e-15);
  }
  for (i64 e = 16; e <= 18; ++e) EXPECT_TRUE(test::wv_list(pool, e).empty());
}

TEST(G5vwvg, ATermWithAZeroParameterAddsNothing) {
  Terms t;
  t.gammas(1) = 0.0;
  t.code = Array1<i64>::from({1, 0, 0, 0});
  Error_handler errh;
  Wv_pool pool = test::wv_pool_with(Terms::neq, Terms::neq);
  double logdet = 0.5;
  t.run(errh, pool, logdet);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(logdet, 0.5);
  EXPECT_EQ(pool.lx, Terms::neq);
  for (i64 e = 1; e <= Terms::neq; ++e) EXPECT_TRUE(test::wv_list(pool, e).empty());
}

TEST(G5vwvc, BlockFormedTermsPassTheirRowsToTheAbsorptionPool) {
  Terms t;
  Error_handler errh;
  Wv_pool g = test::wv_pool_with(Terms::neq, Terms::neq);
  double logdet = 0.0;
  t.run(errh, g, logdet);
  ASSERT_FALSE(errh.terminate);
  // Term 2 is formed in two blocks: its G-pool rows (whatever they hold)
  // go to the absorption rows.
  t.struc(struc_formed, 1) = 2;
  Wv_pool abs = test::wv_pool_with(Terms::neq + 1, 2 * (Terms::neq + 5));
  // An existing absorption entry is added to, not replaced.
  std::int64_t hint = 0;
  g5vwvs(abs, hint, 5, 12, 1.0);
  g5vwvc(errh, {.g_pool = g, .abs_pool = abs, .nvp = 20, .nfact = 4, .term_size = t.size,
                .term_section = t.section, .section = 1, .term_code = t.code, .struc = t.struc});
  ASSERT_FALSE(errh.terminate);
  for (i64 e = 1; e <= Terms::neq; ++e) {
    SCOPED_TRACE(e);
    Map want = e >= 5 && e <= 10 ? test::wv_list(g, e) : Map{};
    if (e == 5) want[12] += 1.0;
    const Map got = test::wv_list(abs, e);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [k, v] : want) EXPECT_NEAR(got.at(k), v, 1e-14);
  }
}

}  // namespace
}  // namespace tarvex
