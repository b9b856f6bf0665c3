// The working-variate chain of one record pass: G-side working variates of a
// scaled identity term and of an unstructured x known-matrix term (g5vwvg),
// carried to the records (g5vwvz) with the record's own residual entry, and
// absorbed into the AI matrix and the absorption rows (g5vwvx). The
// reference forms G = Sigma x A in full, (dG/dtheta) G^-1 u with LAPACK,
// Q = Z U plus the residual column, and Q'R^-1Q, Z'R^-1Q densely.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "../../equations/eqasm_support.hpp"
#include "../../variance_structures/vs_reference.hpp"
#include "iteration/working_variates/g5vwvg.hpp"
#include "iteration/working_variates/g5vwvx.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "../wv_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using vs_reference::Full;

// Runs one small analysis through the whole chain and checks its end products against dense
// algebra. g5vwvg fills pool g with lists per equation, keyed by parameter; g5vwvs and g5vwvz turn
// these into one list per record in rp; g5vwvx then reads the record lists and adds to ai and to
// the equation lists in abs. The order is fixed, since each stage reads the pool that the stage
// before it filled. The reference half shares the inputs but none of the pools, so an error in a
// list cannot hide in both.
TEST(WorkingVariateChain, AiAndAbsorptionRowsEqualTheDenseProducts) {
  constexpr i64 neq = 9, nrec = 8, nvp = 5;
  // Parameters: 1 gamma of term 1; 2..4 Sigma (packed); 5 the residual variance.
  Array1<double> gammas = Array1<double>::from({1.7, 1.2, -0.35, 0.9, 2.5});
  Array2<i64> map = Array2<i64>::sized(2, 5, 0);
  for (i64 p = 1; p <= 5; ++p) map(1, p) = p;
  Array2<i64> struc = Array2<i64>::sized(struc_rows, 3, 0);
  // Columns 1 and 2 are the two factors of term 2 (orders 2 and 3, hence its 6 levels); column 3
  // is the residual, the one g5vwvx is pointed at by first_structure.
  struc(struc_order, 1) = 2;
  struc(struc_nparam, 1) = 3;
  struc(struc_class, 1) = vclass_us;
  struc(struc_first, 1) = 2;
  struc(struc_order, 2) = 3;
  struc(struc_class, 2) = -1;  // known matrix without a parameter
  struc(struc_order, 3) = nrec;
  struc(struc_class, 3) = vclass_identity;  // the residual: sigma I
  for (i64 j = 1; j <= 3; ++j) struc(struc_formed, j) = 1;
  Structure_evaluation ev;
  ev.strldt = Array1<double>::sized(3, 0.0);
  Ainv_mtxs known;
  // Terms: 1 = gamma I(2) (equations 2..3), 2 = Sigma x A (equations 4..9).
  const Array1<i64> size = Array1<i64>::from({2, 6});
  const Array1<i64> section = Array1<i64>::from({0, 0});
  const Array1<i64> code = Array1<i64>::from({1, 20001});
  const Array1<i64> levels = Array1<i64>::from({2, 6});
  Array1<double> u = Array1<double>::sized(neq);
  for (i64 e = 1; e <= neq; ++e) u(e) = 0.9 * std::sin(1.1 * double(e)) + 0.05 * double(e);

  Error_handler errh;
  Wv_pool g = test::wv_pool_with(neq, neq);
  double logdet = 0.0;
  g5vwvg(errh, {.pool = g, .parameter_map = map, .nfact = 2, .term_size = size, .term_section = section,
                .section = 1, .gammas = gammas, .term_code = code, .solutions = u, .neq = neq, .struc = struc,
                .ev = ev, .logdet = logdet, .term_levels = levels, .known = known});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);

  // Design rows: response, one level of term 1, one or two levels of term 2.
  std::vector<std::vector<double>> rows(nrec, std::vector<double>(neq, 0.0));
  std::vector<double> resid(nrec + 1);
  for (i64 i = 1; i <= nrec; ++i) {
    auto& row = rows[static_cast<std::size_t>(i - 1)];
    row[0] = 0.5 * double(i);
    // Zero-based column 1 + i % 2 is equation 2 + i % 2, so record 1 falls on equation 3 of term 1
    // and, by the next line, on equation 5 of term 2.
    row[static_cast<std::size_t>(1 + i % 2)] = 1.0;
    row[static_cast<std::size_t>(3 + i % 6)] = 1.0;
    if (i % 3 == 0) row[static_cast<std::size_t>(3 + (i + 2) % 6)] = 0.5;
    resid[static_cast<std::size_t>(i)] = std::cos(0.8 * double(i));
  }
  const Design_mtx design = eqasm_test::design_from(rows);
  Wv_pool rp = test::wv_pool_with(nrec, 2 * nrec);
  for (i64 i = 1; i <= nrec; ++i) {
    // g5vwvs drops an insertion when the pool is full, so room is made beforehand: a record's list
    // holds at most nvp keys, and nvp free nodes suffice.
    if (rp.mx < rp.lx + nvp) growll(errh, rp, rp.mx + nrec);
    std::int64_t hint = i;
    g5vwvs(rp, hint, i, 5, resid[static_cast<std::size_t>(i)] / gammas(5));
    g5vwvz({.record_pool = rp, .list = i, .hint = hint, .design = design, .record = i, .g_pool = g});
  }
  ASSERT_LE(rp.lx, rp.mx);
  // Ten heads plus the 26 further nodes that equations 2..9 need for their four or five keys
  // exceed these 28, so the pool has to grow inside g5vwvx.
  Wv_pool abs = test::wv_pool_with(neq + 1, 2 * (neq + 5));
  Array1<double> ai = Array1<double>::sized(packed_size(nvp), 0.0);
  Array2<i64> eqorder = Array2<i64>::sized(2, neq, 0);
  const double sigma = gammas(5);
  g5vwvx(errh, {.design = design, .first_record = 1, .n_records = nrec, .block_offset = 0, .first_structure = 3,
                .n_structures = 1, .record_pool = rp, .abs_pool = abs, .ai = ai, .nvp = nvp, .struc = struc,
                .ev = ev, .known = known, .gammas = gammas, .sigma = sigma, .root_weights = nullptr,
                .records_before = 0, .eqorder = eqorder, .record_table = nullptr, .table_offset = 0});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);

  // Dense reference.
  Full a = eqasm_test::spd(3, 0.6);
  auto sigma_of = [&](double s11, double s21, double s22) {
    Full s(2);
    s(1, 1) = s11;
    s(2, 1) = s(1, 2) = s21;
    s(2, 2) = s22;
    return s;
  };
  // A cancels, as (D x A)(Sigma x A)^-1 = D Sigma^-1 x I. That is why the known store can stay
  // empty above while the reference may use any invertible A.
  const Full gfull = vs_reference::kron(sigma_of(1.2, -0.35, 0.9), a);
  const Full ginv = vs_reference::lapack_inverse(gfull);
  std::vector<std::vector<double>> U(neq + 1, std::vector<double>(nvp + 1, 0.0));
  for (i64 e = 2; e <= 3; ++e) U[static_cast<std::size_t>(e)][1] = u(e) / gammas(1);
  // Sigma is linear in its parameters, so its derivatives are sigma_of at the unit vectors; the
  // second row gives 1 in both off-diagonal places.
  const double d[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (i64 k = 0; k < 3; ++k) {
    const Full dg = vs_reference::kron(sigma_of(d[k][0], d[k][1], d[k][2]), a);
    const Full m = vs_reference::product(dg, ginv);
    for (i64 i = 1; i <= 6; ++i)
      for (i64 j = 1; j <= 6; ++j) U[static_cast<std::size_t>(3 + i)][static_cast<std::size_t>(2 + k)] += m(i, j) * u(3 + j);
  }
  std::vector<std::vector<double>> Q(nrec + 1, std::vector<double>(nvp + 1, 0.0));
  for (i64 i = 1; i <= nrec; ++i) {
    Q[static_cast<std::size_t>(i)][5] = resid[static_cast<std::size_t>(i)] / gammas(5);
    // Equation 1 is the response column and has no working variate, and key 5 comes from the
    // residual alone, hence 2..neq and 1..4.
    for (i64 e = 2; e <= neq; ++e)
      for (i64 k = 1; k <= 4; ++k)
        Q[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] +=
            rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(e - 1)] * U[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)];
  }
  for (i64 x = 1; x <= nvp; ++x)
    for (i64 y = 1; y <= x; ++y) {
      double want = 0.0;
      for (i64 i = 1; i <= nrec; ++i) want += Q[static_cast<std::size_t>(i)][static_cast<std::size_t>(x)] * Q[static_cast<std::size_t>(i)][static_cast<std::size_t>(y)] / sigma;
      EXPECT_NEAR(ai(packed_lower(x, y)), want, 1e-11) << x << "," << y;
    }
  for (i64 e = 2; e <= neq; ++e) {
    SCOPED_TRACE(e);
    const std::map<i64, double> got = test::wv_list(abs, e);
    for (i64 k = 1; k <= nvp; ++k) {
      double want = 0.0;
      for (i64 i = 1; i <= nrec; ++i)
        want += rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(e - 1)] * Q[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] / sigma;
      // A key missing from the list counts as zero, so the lists need not store entries that
      // vanish.
      EXPECT_NEAR(got.count(k) ? got.at(k) : 0.0, want, 1e-11) << k;
    }
  }
}

}  // namespace
}  // namespace tarvex
