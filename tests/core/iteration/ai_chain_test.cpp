// The whole average-information chain of one iteration against the dense
// REML engine: the solutions and residuals of the engine's mixed-model
// equations feed the G-side working variates (g5vwvg), their record
// contributions (g5vwvz) and the residual side (g5vwvx); the absorption
// (g5vxxail) and g5vwva then turn Q'R⁻¹Q and the absorption rows into the AI
// matrix, whose half equals ½ y'P V̇_i P V̇_j P y for a scaled identity, an
// unstructured x known-matrix term and the residual variance.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../equations/absorbed_support.hpp"
#include "../equations/eqasm_support.hpp"
#include "equations/g5vwva.hpp"
#include "iteration/working_variates/g5vwvg.hpp"
#include "iteration/working_variates/g5vwvx.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "wv_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

TEST(AverageInformationChain, HalfTheAiMatrixEqualsTheDenseRemlAi) {
  constexpr i64 neq = 9, nrec = 8, nvp = 5;
  const double gam = 1.7, s11 = 1.2, s21 = -0.35, s22 = 0.9, sigma = 2.5;
  const Array1<double> gammas = Array1<double>::from({gam, s11, s21, s22, sigma});
  Array2<i64> map = Array2<i64>::sized(2, 5, 0);
  for (i64 p = 1; p <= 5; ++p) map(1, p) = p;
  Array2<i64> struc = Array2<i64>::sized(struc_rows, 3, 0);
  struc(struc_order, 1) = 2;
  struc(struc_nparam, 1) = 3;
  struc(struc_class, 1) = vclass_us;
  struc(struc_first, 1) = 2;
  struc(struc_order, 2) = 3;
  struc(struc_class, 2) = -1;
  struc(struc_order, 3) = nrec;
  struc(struc_class, 3) = vclass_identity;
  for (i64 j = 1; j <= 3; ++j) struc(struc_formed, j) = 1;
  Structure_evaluation ev;
  ev.strldt = Array1<double>::sized(3, 0.0);
  Ainv_mtxs known;
  const Array1<i64> size = Array1<i64>::from({2, 6});
  const Array1<i64> section = Array1<i64>::from({0, 0});
  const Array1<i64> code = Array1<i64>::from({1, 20001});
  const Array1<i64> levels = Array1<i64>::from({2, 6});

  // Records: a response, one level of term 1, one or two levels of term 2.
  std::vector<std::vector<double>> rows(nrec, std::vector<double>(neq, 0.0));
  for (i64 i = 1; i <= nrec; ++i) {
    auto& row = rows[static_cast<std::size_t>(i - 1)];
    row[0] = 0.5 * double(i) + std::sin(2.0 * double(i));
    row[static_cast<std::size_t>(1 + i % 2)] = 1.0;
    row[static_cast<std::size_t>(3 + i % 6)] = 1.0;
    if (i % 3 == 0) row[static_cast<std::size_t>(3 + (i + 2) % 6)] = 0.5;
  }
  const Design_mtx design = eqasm_test::design_from(rows);

  // The engine: G = diag(gam I2, Sigma x A), R = sigma I, no fixed effects.
  const vs_reference::Full a = eqasm_test::spd(3, 0.6);
  Mat A(3, 3);
  for (i64 i = 1; i <= 3; ++i)
    for (i64 j = 1; j <= 3; ++j) A(i, j) = a(i, j);
  test::Reml_model m;
  m.X = Mat(nrec, 0);
  Mat Z1(nrec, 2), Z2(nrec, 6);
  for (i64 i = 1; i <= nrec; ++i) {
    m.y.push_back(rows[static_cast<std::size_t>(i - 1)][0]);
    for (i64 e = 2; e <= 3; ++e) Z1(i, e - 1) = rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(e - 1)];
    for (i64 e = 4; e <= 9; ++e) Z2(i, e - 3) = rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(e - 1)];
  }
  m.random.push_back({.Z = Z1, .G = gam * Mat::identity(2), .dG = {Mat::identity(2)}});
  Mat S(2, 2);
  S(1, 1) = s11;
  S(2, 1) = S(1, 2) = s21;
  S(2, 2) = s22;
  test::Reml_random_term t2{.Z = Z2, .G = kron(S, A), .dG = {}};
  for (int k = 0; k < 3; ++k) {
    Mat e(2, 2);
    if (k == 0) e(1, 1) = 1.0;
    if (k == 1) e(1, 2) = e(2, 1) = 1.0;
    if (k == 2) e(2, 2) = 1.0;
    t2.dG.push_back(kron(e, A));
  }
  m.random.push_back(t2);
  m.R = sigma * Mat::identity(nrec);
  m.dR = {Mat::identity(nrec)};
  const test::Reml_result r = test::reml_evaluate(m);

  // Working variates from the engine's solutions and residuals.
  Array1<double> u = Array1<double>::sized(neq, 0.0);
  for (i64 e = 2; e <= neq; ++e) u(e) = r.solution(e - 1, 1);
  Error_handler errh;
  Wv_pool g = test::wv_pool_with(neq, neq);
  double logdet = 0.0;
  g5vwvg(errh, {.pool = g, .parameter_map = map, .nfact = 2, .term_size = size, .term_section = section,
                .section = 1, .gammas = gammas, .term_code = code, .solutions = u, .neq = neq, .struc = struc,
                .ev = ev, .logdet = logdet, .term_levels = levels, .known = known});
  ASSERT_FALSE(errh.terminate);
  // The absorption pool's lists (equations 1..NEQ + 1) hold at most one node
  // per working variate, so a pool with room for that, a node per working
  // variate beside each head and ten per working variate to spare never
  // grows; a smaller one grows as its rows fill. Both give the dense
  // engine's AI matrix, and the same bits.
  const i64 bound = (nvp + 1) * (neq + 1) + 10 * nvp;
  std::vector<double> first_ai;
  const test::Dense c = test::with_response(r, test::response_quadratic(m));
  for (const i64 capacity : {2 * (neq + 5), bound}) {
    SCOPED_TRACE("absorption pool of " + std::to_string(capacity) + " nodes");
    Wv_pool rp = test::wv_pool_with(nrec, 2 * nrec);
    for (i64 i = 1; i <= nrec; ++i) {
      if (rp.mx < rp.lx + nvp) growll(errh, rp, rp.mx + nrec);
      double fitted = 0.0;
      for (i64 e = 2; e <= neq; ++e) fitted += rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(e - 1)] * u(e);
      std::int64_t hint = i;
      g5vwvs(rp, hint, i, 5, (m.y[static_cast<std::size_t>(i - 1)] - fitted) / sigma);
      g5vwvz({.record_pool = rp, .list = i, .hint = hint, .design = design, .record = i, .g_pool = g});
    }
    ASSERT_LE(rp.lx, rp.mx);
    Wv_pool abs = test::wv_pool_with(neq + 1, capacity);
    Array1<double> ai = Array1<double>::sized(packed_size(nvp), 0.0);
    Array2<i64> eqorder0 = Array2<i64>::sized(2, neq, 0);
    g5vwvx(errh, {.design = design, .first_record = 1, .n_records = nrec, .block_offset = 0, .first_structure = 3,
                  .n_structures = 1, .record_pool = rp, .abs_pool = abs, .ai = ai, .nvp = nvp, .struc = struc,
                  .ev = ev, .known = known, .gammas = gammas, .sigma = sigma, .root_weights = nullptr,
                  .records_before = 0, .eqorder = eqorder0, .record_table = nullptr, .table_offset = 0});
    ASSERT_FALSE(errh.terminate);

    // Absorption of the engine's equations, then the AI matrix.
    test::Absorbed_system sys;
    test::absorb_system(sys, c, 1, test::fill_reducing_order(c, 1), 1);
    Sparse_mtx_llist cinv;
    Array1<i64> last;
    g5vwva(sys.errh, G5vwva_args{.nvp = nvp, .NEQD = 1, .NEQ = neq, .eqorder = &sys.eqorder, .coltop = &sys.coltop,
                                 .xsmd = &sys.as.xsmd, .factor = &sys.factor, .pool = &abs, .ai = &ai,
                                 .dpiv = &sys.dpiv, .cinv = &cinv, .cinv_last = &last});
    ASSERT_FALSE(sys.errh.terminate);
    for (i64 x = 1; x <= nvp; ++x)
      for (i64 y = 1; y <= x; ++y)
        EXPECT_NEAR(0.5 * ai(packed_lower(x, y)), r.ai(x, y), 1e-9 * std::fmax(1.0, std::fabs(r.ai(x, y))))
            << x << "," << y;
    EXPECT_LE(abs.lx, nvp * (neq + 1));
    if (capacity == bound) {
      EXPECT_EQ(abs.mx, bound);
    }
    const std::vector<double> this_ai(ai.begin(), ai.end());
    if (first_ai.empty()) first_ai = this_ai;
    EXPECT_EQ(this_ai, first_ai);
  }
}

}  // namespace
}  // namespace tarvex
