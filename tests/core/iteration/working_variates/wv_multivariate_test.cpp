// Multivariate residual sections (units of two traits, some traits missing):
// the residual-side working variates (dSigma/dtheta) Sigma_p^-1 e per unit,
// and the record contributions with R^-1 = s w_u Sigma_p^-1 per unit, against
// dense matrices built here from the same trait matrix and patterns.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <vector>

#include "../../equations/eqasm_support.hpp"
#include "../../variance_structures/vs_reference.hpp"
#include "equations/g5vemv.hpp"
#include "iteration/working_variates/g5vwvr.hpp"
#include "iteration/working_variates/g5vwvx.hpp"
#include "numerics/packed_storage.hpp"
#include "../wv_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using Map = std::map<i64, double>;
using vs_reference::Full;

// Checks the two residual-side routines on five units of two traits, where unit 2 lacks trait 1
// and unit 3 lacks trait 2. The fixture lets g5vemv derive the missing patterns and the units'
// codes from the responses, stores a padded inverse per pattern for the routines, and builds a
// second set of inverses straight from y for the expected values. Structure 1 stands for the units
// and structure 2 for the traits. Both tests end by spoiling one structure and expecting a
// refusal, so that part has to stay last.
constexpr double M = emv_missing;
constexpr i64 J = 2;
constexpr i64 U = 5;
constexpr i64 N = U * J;
constexpr i64 kNvp = 5;

// Holds the inputs for both tests. Construction order matters: g5vemv creates the patterns, the
// inverses are then stored for them, and after that ev takes over the arrays of s.
struct Multi {
  std::vector<std::array<double, 2>> y = {{1.0, 2.5}, {M, 0.7}, {1.3, M}, {0.2, -0.4}, {0.5, 1.0}};
  eqasm_test::Structures s{2};
  Structure_evaluation ev;
  Array2<i64> patterns;
  Array1<i64> lcode;
  Array1<double> gammas = Array1<double>::from({2.0, 0.6, 1.5, 1.0});  // Sigma (packed), then the units' scale
  Array2<i64> map = Array2<i64>::sized(2, 4, 0);
  Full sigma{2};
  std::vector<Full> unit_inverse;  // Sigma_p^-1 padded with zeros, per unit

  Multi() {
    Array1<double> responses = Array1<double>::sized(N);
    Array1<i64> index = Array1<i64>::sized(N);
    for (i64 r = 1; r <= N; ++r) {
      // Traits run fastest: r = 4 reads y[1][1] = 0.7, which is unit 2, trait 2.
      responses(r) = y[static_cast<std::size_t>((r - 1) / J)][static_cast<std::size_t>((r - 1) % J)];
      index(r) = r;
    }
    Array2<i64> sections = Array2<i64>::sized(3, 1);
    sections(1, 1) = N;
    sections(3, 1) = 1;
    Error_handler errh;
    i64 p = 0;
    g5vemv(errh, {.responses = responses, .index = index, .n_traits = J, .n_sections = 1, .sections = sections,
                  .patterns = patterns, .n_patterns = p, .lcode = lcode});
    sigma(1, 1) = 2.0;
    sigma(2, 1) = sigma(1, 2) = 0.6;
    sigma(2, 2) = 1.5;
    s.identity(1, U);
    s.identity(2, J);
    s.struc(struc_class, 2) = vclass_us;
    s.struc(struc_nparam, 2) = 3;
    s.struc(struc_first, 2) = 1;
    for (i64 q = 1; q <= p; ++q) {
      Full pad(2);
      const i64 code = patterns(1, q);
      // Code 3 means that both traits are present, 2 trait 1 alone, and the remaining case trait 2
      // alone; no unit lacks both, so an empty pattern needs no handling.
      if (code == 3) {
        pad = vs_reference::lapack_inverse(sigma);
      } else {
        const i64 t = code == 2 ? 1 : 2;
        // With one trait present Sigma_p is a single number, so the inverse is 1 / 2.0 = 0.5 for
        // trait 1 or 1 / 1.5 for trait 2; the other cells stay zero.
        pad(t, t) = 1.0 / sigma(t, t);
      }
      patterns(3, q) = rowcode_dense;
      patterns(5, q) = s.put(vs_reference::packed(pad));
    }
    // Worked out from y and not from patterns, so a unit given the wrong code shows up as a
    // difference.
    for (i64 u = 1; u <= U; ++u) {
      Full pad(2);
      const auto& yu = y[static_cast<std::size_t>(u - 1)];
      if (yu[0] != M && yu[1] != M) {
        pad = vs_reference::lapack_inverse(sigma);
      } else {
        const i64 t = yu[0] != M ? 1 : 2;
        pad(t, t) = 1.0 / sigma(t, t);
      }
      unit_inverse.push_back(pad);
    }
    ev.work = s.work;
    ev.strdsc = s.strdsc;
    ev.gamdsc = s.gamdsc;
    // Column q is the position in gammas, so gammas(1..3) get keys 2..4; the units' scale in
    // column 4 keeps key 0.
    for (i64 q = 1; q <= 3; ++q) map(1, q) = q + 1;  // Sigma's parameters at keys 2..4
  }
};

TEST(G5vwvrMulti, TraitDerivativesTimesThePatternInverse) {
  Multi m;
  std::vector<double> e(N + 1);
  for (i64 r = 1; r <= N; ++r) e[static_cast<std::size_t>(r)] = std::sin(1.7 * double(r)) + 0.2;
  Array1<double> x = Array1<double>::from(std::vector<double>(e.begin() + 1, e.end()));
  Wv_pool pool = test::wv_pool_with(N, N);
  Error_handler errh;
  // The pool has ten nodes, all of them list heads, while the lists need 16 keys together, so this
  // call also has to grow it.
  g5vwvr(errh, {.pool = pool, .first_list = 0, .n_components = 2, .first_structure = 1, .x = x, .x_offset = 0,
                .struc = m.s.struc, .ev = m.ev, .known = m.s.known, .gammas = m.gammas, .parameter_map = m.map,
                .n_values = N, .n_traits = J, .lcode = &m.lcode, .first_unit = 0, .patterns = &m.patterns});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
  const std::pair<i64, i64> pos[3] = {{1, 1}, {2, 1}, {2, 2}};
  for (i64 u = 1; u <= U; ++u) {
    double es[3] = {0.0, 0.0, 0.0};
    for (i64 t = 1; t <= J; ++t)
      for (i64 s = 1; s <= J; ++s) es[t] += m.unit_inverse[static_cast<std::size_t>(u - 1)](t, s) * e[static_cast<std::size_t>((u - 1) * J + s)];
    for (i64 t = 1; t <= J; ++t) {
      SCOPED_TRACE("unit " + std::to_string(u) + " trait " + std::to_string(t));
      Map want;
      // The derivative for s_ab has ones at (a, b) and (b, a), so row a takes es[b] and row b
      // takes es[a]. For unit 2 es[1] is 0: record 3, whose own trait is missing, still gets key 3
      // = es[2], and record 4 gets key 4 alone.
      for (i64 k = 0; k < 3; ++k) {
        const auto [a, b] = pos[k];
        double v = 0.0;
        if (t == a) v += es[b];
        if (t == b && a != b) v += es[a];
        if (v != 0.0) want[k + 2] = v;
      }
      const Map got = test::wv_list(pool, (u - 1) * J + t);
      // Extra keys in the list are accepted if their value is zero; the next loop makes sure that
      // no expected key is missing.
      for (const auto& [k, v] : got) EXPECT_NEAR(v, want.count(k) ? want.at(k) : 0.0, 1e-13) << k;
      for (const auto& [k, v] : want) EXPECT_TRUE(got.count(k)) << k;
    }
  }
  // A trait structure without parameters is refused.
  m.s.struc(struc_first, 2) = 0;
  g5vwvr(errh, {.pool = pool, .first_list = 0, .n_components = 2, .first_structure = 1, .x = x, .x_offset = 0,
                .struc = m.s.struc, .ev = m.ev, .known = m.s.known, .gammas = m.gammas, .parameter_map = m.map,
                .n_values = N, .n_traits = J, .lcode = &m.lcode, .first_unit = 0, .patterns = &m.patterns});
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).message, "something wrong with the struc setup");
  EXPECT_EQ(errh.message(errh.count).iv, 2111);
}

TEST(G5vwvxMulti, RecordContributionsWithUnitWeights) {
  Multi m;
  // Units' structure: a known diagonal of unit weights with a scale parameter (gammas(4)).
  const i64 p = amtxs_get_free_pos(m.s.errh, m.s.known);
  m.s.known.m(p).storage_type = storage_diagonal;
  m.s.known.m(p).ainv = Array1<double>::from({1.0, 0.5, 2.0, 1.5, 0.8});
  m.s.struc(struc_class, 1) = -p;
  m.s.struc(struc_nparam, 1) = 1;
  m.s.struc(struc_first, 1) = 4;
  m.gammas(4) = 1.25;
  const double sigma = 2.0;
  // Design: response, two trait means, a unit covariate per trait.
  std::vector<std::vector<double>> rows;
  for (i64 u = 1; u <= U; ++u)
    for (i64 t = 1; t <= J; ++t) {
      std::vector<double> row(6, 0.0);
      row[0] = m.y[static_cast<std::size_t>(u - 1)][static_cast<std::size_t>(t - 1)];
      row[static_cast<std::size_t>(t)] = 1.0;
      row[static_cast<std::size_t>(2 + t)] = 0.3 * double(u);
      // Column 6 equals column 2 plus twice column 3. That dependence does not matter, since
      // nothing here solves the equations.
      row[5] = double(t);
      rows.push_back(row);
    }
  const Design_mtx design = eqasm_test::design_from(rows);
  // Record lists: arbitrary working variates.
  Wv_pool rp = test::wv_pool_with(N, 4 * N);
  std::vector<std::vector<double>> q(N + 1, std::vector<double>(kNvp + 1, 0.0));
  // Gives lists with gaps: odd records keep five keys, records 2, 6 and 10 keep 2 and 4, records 4
  // and 8 keep 1, 3 and 5. These 37 entries must fit the 40 nodes, because g5vwvs does not grow
  // the pool.
  for (i64 r = 1; r <= N; ++r)
    for (i64 k = 1; k <= kNvp; ++k)
      if ((r + 2 * k) % 4 != 0) {
        const double v = std::cos(double(r * 5 + k));
        q[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] = v;
        std::int64_t hint = 0;
        g5vwvs(rp, hint, r, k, v);
      }
  Array2<i64> eqorder = Array2<i64>::sized(2, 6, 0);
  Wv_pool abs = test::wv_pool_with(7, 40);
  Array1<double> ai = Array1<double>::sized(packed_size(kNvp), 0.0);
  Error_handler errh;
  g5vwvx(errh, {.design = design, .first_record = 1, .n_records = N, .block_offset = 0, .first_structure = 1,
                .n_structures = 2, .record_pool = rp, .abs_pool = abs, .ai = ai, .nvp = kNvp, .struc = m.s.struc,
                .ev = m.ev, .known = m.s.known, .gammas = m.gammas, .sigma = sigma, .root_weights = nullptr,
                .records_before = 0, .eqorder = eqorder, .record_table = nullptr, .table_offset = 0,
                .n_traits = J, .lcode = &m.lcode, .first_unit = 0, .patterns = &m.patterns});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
  Full rinv(N);
  for (i64 u = 1; u <= U; ++u) {
    // The unit weight is divided by both scales: unit 2 has 0.5 / (2.0 * 1.25) = 0.2. Cells
    // between units stay zero.
    const double su = m.s.known.m(p).ainv(u) / (sigma * 1.25);
    for (i64 a = 1; a <= J; ++a)
      for (i64 b = 1; b <= J; ++b)
        rinv((u - 1) * J + a, (u - 1) * J + b) = su * m.unit_inverse[static_cast<std::size_t>(u - 1)](a, b);
  }
  for (i64 a = 1; a <= kNvp; ++a)
    for (i64 b = 1; b <= a; ++b) {
      // The double sum runs over missing records too; their rows and columns of rinv are zero, so
      // their q values have no effect.
      double want = 0.0;
      for (i64 i = 1; i <= N; ++i)
        for (i64 j = 1; j <= N; ++j)
          want += q[static_cast<std::size_t>(i)][static_cast<std::size_t>(a)] * rinv(i, j) *
                  q[static_cast<std::size_t>(j)][static_cast<std::size_t>(b)];
      EXPECT_NEAR(ai(packed_lower(a, b)), want, 1e-12) << a << "," << b;
    }
  for (i64 e = 2; e <= 6; ++e) {
    SCOPED_TRACE(e);
    const Map got = test::wv_list(abs, e);
    for (i64 k = 1; k <= kNvp; ++k) {
      double want = 0.0;
      for (i64 i = 1; i <= N; ++i)
        for (i64 j = 1; j <= N; ++j)
          want += rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(e - 1)] * rinv(i, j) *
                  q[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)];
      EXPECT_NEAR(got.count(k) ? got.at(k) : 0.0, want, 1e-12) << k;
    }
  }
  // A units' structure of a model class is refused.
  m.s.struc(struc_class, 1) = vclass_ar;
  g5vwvx(errh, {.design = design, .first_record = 1, .n_records = N, .block_offset = 0, .first_structure = 1,
                .n_structures = 2, .record_pool = rp, .abs_pool = abs, .ai = ai, .nvp = kNvp, .struc = m.s.struc,
                .ev = m.ev, .known = m.s.known, .gammas = m.gammas, .sigma = sigma, .root_weights = nullptr,
                .records_before = 0, .eqorder = eqorder, .record_table = nullptr, .table_offset = 0,
                .n_traits = J, .lcode = &m.lcode, .first_unit = 0, .patterns = &m.patterns});
  // errh was clear after the first call, so terminate can only come from this one; ai and abs are
  // not looked at again.
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).message, "something wrong with struc setup");
  EXPECT_EQ(errh.message(errh.count).iv, 2002);
}

}  // namespace
}  // namespace tarvex
