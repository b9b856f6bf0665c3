// Record contributions of the working variates. The G pool is filled with
// known rows U (equation x working variate), each record's list gets its
// design row times U (g5vwvz) plus its own entries, and the AI matrix and the
// absorption rows must equal Q'R^-1Q and W'R^-1Q formed densely here, for a
// scaled identity, a known diagonal and an autoregressive residual (rows of
// R^-1 as served); the scalar short path g5vwv1 likewise. An excluded
// equation gets no absorption row while its G row still enters q.
#include "iteration/working_variates/g5vwvx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "../../equations/eqasm_support.hpp"
#include "../../variance_structures/vs_reference.hpp"
#include "equations/equation_store.hpp"
#include "equations/g5vemv.hpp"
#include "json/communication_type.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/g5vvsf.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "../wv_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using Map = std::map<i64, double>;
using vs_reference::Full;

constexpr i64 kNeq = 7;
constexpr i64 kRec = 6;
constexpr i64 kNvp = 4;
constexpr i64 kExcluded = 5;

struct Records {
  std::vector<std::vector<double>> rows;         // records x equations (column 1 the response)
  std::vector<std::vector<double>> u;            // equations x nvp: the G-side rows
  std::vector<std::vector<double>> own;          // records x nvp: entries the record pass adds itself
  Design_mtx design;
  Wv_pool g = test::wv_pool_with(kNeq, 4 * kNeq);
  Array2<i64> eqorder = Array2<i64>::sized(2, kNeq, 0);

  Records() {
    rows = {{1.2, 1, 0, 0, 0.5, 0, 0},  {0.7, 1, 0, 1, 0, 0, 2.0},   {-0.3, 0, 1, 0, 0, 1, 0},
            {2.1, 0, 0, 1, 1.5, 0, 0},   {0.4, 0, 1, 0, 0, 0, -1.0}, {1.0, 0, 0, 0, 1, 1, 0}};
    design = eqasm_test::design_from(rows);
    u.assign(kNeq + 1, std::vector<double>(kNvp + 1, 0.0));
    for (i64 e = 2; e <= kNeq; ++e)
      for (i64 k = 1; k <= 3; ++k)
        if ((e + k) % 3 != 0) u[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)] = std::cos(double(e * 3 + k));
    for (i64 e = 2; e <= kNeq; ++e)
      for (i64 k = 3; k >= 1; --k) {  // inserted out of key order on purpose
        const double v = u[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)];
        std::int64_t hint = 0;
        if (v != 0.0) g5vwvs(g, hint, e, k, v);
      }
    own.assign(kRec + 1, std::vector<double>(kNvp + 1, 0.0));
    for (i64 i = 1; i <= kRec; ++i) own[static_cast<std::size_t>(i)][kNvp] = 0.3 * double(i) - 1.0;
    for (i64 p = 1; p <= kNeq; ++p) eqorder(2, p) = p;
    eqorder(1, kExcluded) = -2;
  }

  // Q (records x nvp): own entries plus the design row times U.
  std::vector<std::vector<double>> q() const {
    std::vector<std::vector<double>> out = own;
    for (i64 i = 1; i <= kRec; ++i)
      for (i64 e = 2; e <= kNeq; ++e)
        for (i64 k = 1; k <= kNvp; ++k)
          out[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] +=
              rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(e - 1)] *
              u[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)];
    return out;
  }

  // The record pool of the block: own entries then g5vwvz.
  Wv_pool record_pool() const {
    Wv_pool r = test::wv_pool_with(kRec, 2 * kRec + kRec * kNvp);
    for (i64 i = 1; i <= kRec; ++i) {
      std::int64_t hint = i;
      g5vwvs(r, hint, i, kNvp, own[static_cast<std::size_t>(i)][kNvp]);
      g5vwvz({.record_pool = r, .list = i, .hint = hint, .design = design, .record = i, .g_pool = g});
    }
    return r;
  }

  // Expected AI (lower, dense) and absorption rows for R^-1 = rinv.
  void expected(const Full& rinv, Full& ai, std::vector<Map>& absorb) const {
    const auto qq = q();
    ai = Full(kNvp);
    for (i64 a = 1; a <= kNvp; ++a)
      for (i64 b = 1; b <= kNvp; ++b)
        for (i64 i = 1; i <= kRec; ++i)
          for (i64 j = 1; j <= kRec; ++j)
            ai(a, b) += qq[static_cast<std::size_t>(i)][static_cast<std::size_t>(a)] * rinv(i, j) *
                        qq[static_cast<std::size_t>(j)][static_cast<std::size_t>(b)];
    absorb.assign(kNeq + 1, Map{});
    for (i64 e = 2; e <= kNeq; ++e) {
      if (e == kExcluded) continue;
      for (i64 k = 1; k <= kNvp; ++k) {
        double s = 0.0;
        for (i64 i = 1; i <= kRec; ++i)
          for (i64 j = 1; j <= kRec; ++j)
            s += rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(e - 1)] * rinv(i, j) *
                 qq[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)];
        if (std::fabs(s) > 1e-15) absorb[static_cast<std::size_t>(e)][k] = s;
      }
    }
  }
};

void compare(const Array1<double>& ai, const Full& want_ai, const Wv_pool& abs, const std::vector<Map>& want_abs) {
  for (i64 a = 1; a <= kNvp; ++a)
    for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(ai(packed_lower(a, b)), want_ai(a, b), 1e-12) << a << "," << b;
  for (i64 e = 1; e <= kNeq; ++e) {
    SCOPED_TRACE("equation " + std::to_string(e));
    const Map got = test::wv_list(abs, e);
    const Map& want = want_abs[static_cast<std::size_t>(e)];
    for (const auto& [k, v] : got) EXPECT_NEAR(v, want.count(k) ? want.at(k) : 0.0, 1e-12) << "key " << k;
    for (const auto& [k, v] : want) EXPECT_TRUE(got.count(k)) << "missing key " << k;
  }
}

struct Section {
  Array2<i64> struc = Array2<i64>::sized(struc_rows, 1, 0);
  Array1<double> gammas = Array1<double>::from({0.8});
  Structure_evaluation ev;
  Ainv_mtxs known;
};

void run_g5vwvx(const Records& r, Section& s, double sigma, Wv_pool& abs, Array1<double>& ai,
                Array2<double>* table = nullptr) {
  Error_handler errh;
  const Wv_pool rp = r.record_pool();
  g5vwvx(errh, {.design = r.design, .first_record = 1, .n_records = kRec, .block_offset = 0, .first_structure = 1,
                .n_structures = 1, .record_pool = rp, .abs_pool = abs, .ai = ai, .nvp = kNvp, .struc = s.struc,
                .ev = s.ev, .known = s.known, .gammas = s.gammas, .sigma = sigma, .root_weights = nullptr,
                .records_before = 0, .eqorder = r.eqorder, .record_table = table, .table_offset = 0});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
}

TEST(G5vwvx, ScaledIdentitySection) {
  Records r;
  Section s;
  s.struc(struc_order, 1) = kRec;
  s.struc(struc_nparam, 1) = 1;
  s.struc(struc_class, 1) = vclass_identity;
  s.struc(struc_first, 1) = 1;
  Wv_pool abs = test::wv_pool_with(kNeq + 1, 2 * (kNeq + 5));
  Array1<double> ai = Array1<double>::sized(packed_size(kNvp), 0.0);
  run_g5vwvx(r, s, 2.0, abs, ai);
  Full rinv(kRec), want_ai;
  for (i64 i = 1; i <= kRec; ++i) rinv(i, i) = 1.0 / (2.0 * 0.8);
  std::vector<Map> want_abs;
  r.expected(rinv, want_ai, want_abs);
  compare(ai, want_ai, abs, want_abs);
}

TEST(G5vwvx, KnownDiagonalSection) {
  Records r;
  Section s;
  Error_handler errh;
  const i64 p = amtxs_register_to_ainv(errh, s.known, 1);
  Array1<double> d = Array1<double>::from({1.0, 0.5, 2.0, 0.0, 1.5, 0.25});
  amtx_create(errh, s.known.m(p), storage_diagonal, {.nrow = kRec, .values = &d});
  ASSERT_FALSE(errh.terminate);
  s.struc(struc_order, 1) = kRec;
  s.struc(struc_nparam, 1) = 1;
  s.struc(struc_class, 1) = -p;
  s.struc(struc_first, 1) = 1;
  Wv_pool abs = test::wv_pool_with(kNeq + 1, 2 * (kNeq + 5));
  Array1<double> ai = Array1<double>::sized(packed_size(kNvp), 0.0);
  run_g5vwvx(r, s, 2.0, abs, ai);
  Full rinv(kRec), want_ai;
  for (i64 i = 1; i <= kRec; ++i) rinv(i, i) = d(i) / (2.0 * 0.8);
  std::vector<Map> want_abs;
  r.expected(rinv, want_ai, want_abs);
  compare(ai, want_ai, abs, want_abs);
}

TEST(G5vwvx, AutoregressiveSectionAndTheRecordTable) {
  Records r;
  Communication comm;
  ct_reset(comm, false);
  Error_handler errh;
  Variance_structure_tables t;
  t.nstruc = 1;
  vst_grow_struc(errh, t, 1);
  t.struc(struc_order, 1) = kRec;
  t.struc(struc_nparam, 1) = 1;
  t.struc(struc_class, 1) = vclass_ar;
  t.struc(struc_first, 1) = 1;
  t.struc(struc_argument, 1) = 1;
  t.ngamma = 1;
  l_reallocate_gamma_stuff(errh, t);
  t.gammas(1) = 0.4;
  Section s;
  g5vvsf(errh, comm, t, s.known, s.ev, {});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
  s.struc = t.struc;
  s.gammas = t.gammas;
  Wv_pool abs = test::wv_pool_with(kNeq + 1, 2 * (kNeq + 5));
  Array1<double> ai = Array1<double>::sized(packed_size(kNvp), 0.0);
  Array2<double> table = Array2<double>::sized(kRec, 4, 0.0);
  for (i64 i = 1; i <= kRec; ++i) table(i, 1) = 0.5 * double(i) - 1.2;
  table(3, 1) = gamma_missing;
  run_g5vwvx(r, s, 2.0, abs, ai, &table);
  Full c(kRec);
  for (i64 i = 1; i <= kRec; ++i)
    for (i64 k = 1; k <= kRec; ++k) c(i, k) = 2.0 * std::pow(0.4, double(std::llabs(i - k)));
  const Full rinv = vs_reference::lapack_inverse(c);
  Full want_ai;
  std::vector<Map> want_abs;
  r.expected(rinv, want_ai, want_abs);
  compare(ai, want_ai, abs, want_abs);
  for (i64 i = 1; i <= kRec; ++i) {
    SCOPED_TRACE(i);
    double re = 0.0;
    for (i64 j = 1; j <= kRec; ++j) re += rinv(i, j) * table(j, 1);
    if (i == 3) {
      EXPECT_EQ(table(i, 2), 0.0);
    } else {
      EXPECT_NEAR(table(i, 2), re, 1e-10);
    }
    EXPECT_NEAR(table(i, 3), rinv(i, i) / 2.0, 1e-12);
    EXPECT_EQ(table(i, 4), 2.0);
  }
}

TEST(G5vwvx, EmptyRecordListsAddNothing) {
  Records r;
  Section s;
  s.struc(struc_order, 1) = kRec;
  s.struc(struc_nparam, 1) = 1;
  s.struc(struc_class, 1) = vclass_identity;
  s.struc(struc_first, 1) = 1;
  Wv_pool empty = test::wv_pool_with(kRec, kRec);
  Wv_pool abs = test::wv_pool_with(kNeq + 1, 2 * (kNeq + 5));
  Array1<double> ai = Array1<double>::sized(packed_size(kNvp), 0.0);
  Error_handler errh;
  g5vwvx(errh, {.design = r.design, .first_record = 1, .n_records = kRec, .block_offset = 0, .first_structure = 1,
                .n_structures = 1, .record_pool = empty, .abs_pool = abs, .ai = ai, .nvp = kNvp, .struc = s.struc,
                .ev = s.ev, .known = s.known, .gammas = s.gammas, .sigma = 1.0, .root_weights = nullptr,
                .records_before = 0, .eqorder = r.eqorder, .record_table = nullptr, .table_offset = 0});
  ASSERT_FALSE(errh.terminate);
  for (i64 k = 1; k <= ai.size(); ++k) EXPECT_EQ(ai(k), 0.0);
  for (i64 e = 1; e <= kNeq; ++e) EXPECT_TRUE(test::wv_list(abs, e).empty());
}

// The record pass of a scalar R^-1 (g5vwv1 per record), its absorption rows
// summed in the lists or in the dense rows flushed afterwards.
void scalar_pass(const Records& r, double rs, Wv_dense_rows* dense, Array1<double>& ai, Wv_pool& abs,
                 const std::vector<std::vector<double>>* qq) {
  // One work vector for all the records, as the record pass keeps it; it
  // starts with values that must not reach the products.
  Array1<double> work = Array1<double>::sized(kNvp, 99.0);
  for (i64 i = 1; i <= static_cast<i64>(r.rows.size()); ++i) {
    Array1<double> q = Array1<double>::sized(kNvp, 0.0);
    q(kNvp) = r.own[static_cast<std::size_t>(i)][kNvp];
    Error_handler errh;
    g5vwv1(errh, {.q = q, .design = r.design, .record = i, .g_pool = r.g, .nvp = kNvp, .ai = ai, .abs_pool = abs,
                  .r = rs, .eqorder = r.eqorder, .b = work, .dense = dense});
    ASSERT_FALSE(errh.terminate);
    if (qq != nullptr) {
      for (i64 k = 1; k <= kNvp; ++k)
        EXPECT_NEAR(q(k), (*qq)[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)], 1e-14);
    }
  }
  if (dense == nullptr) return;
  Error_handler errh;
  wv_dense_flush(errh, *dense, abs);
  ASSERT_FALSE(errh.terminate);
}

TEST(G5vwv1, ScalarPathMatchesTheDenseProducts) {
  for (const bool dense_rows : {false, true}) {
    SCOPED_TRACE(dense_rows ? "dense rows" : "lists");
    Records r;
    const double rs = 0.7;
    // A small pool, so that the flush must grow it.
    Wv_pool abs = test::wv_pool_with(kNeq + 1, kNeq + 1);
    Array1<double> ai = Array1<double>::sized(packed_size(kNvp), 0.0);
    Wv_dense_rows dense;
    if (dense_rows) {
      ASSERT_TRUE(wv_dense_prepare(dense, kNvp, kNeq));
    }
    const auto qq = r.q();
    scalar_pass(r, rs, dense_rows ? &dense : nullptr, ai, abs, &qq);
    Full rinv(kRec), want_ai;
    for (i64 i = 1; i <= kRec; ++i) rinv(i, i) = rs;
    std::vector<Map> want_abs;
    r.expected(rinv, want_ai, want_abs);
    compare(ai, want_ai, abs, want_abs);
    if (dense_rows) {
      // Cleared for the next pass.
      for (const double v : dense.value.vec()) EXPECT_EQ(v, 0.0);
      for (const std::uint8_t h : dense.held.vec()) EXPECT_EQ(h, 0);
    }
  }
}

// The dense rows hold what the list walk holds, bit for bit and node for
// node: terms at or below the 1e-15 floor are left out alike (a design value
// that small adds nothing), a sum that cancels to zero keeps its node, an
// equation twice in a row adds twice, and a second pass on the kept table
// starts from zero.
TEST(G5vwv1, DenseRowsHoldTheListsSums) {
  Records r;
  // Records 1 and 2 differ only in the sign of equation 2, whose G row has
  // no key 1: their key-1 terms in row 2 cancel exactly.
  r.rows = {{1.2, 1, 0, 0, 0.5, 0, 0},     {0.7, -1, 0, 0, 0.5, 0, 0},  {-0.3, 0, 1e-16, 0, 0, 1, 0},
            {2.1, 0, 0, 1, 1.5, 0, 2e-15}, {0.4, 0, 1, 0, 0, 0, -1.0},  {1.0, 0, 0, 0, 1, 1, 0}};
  r.design = eqasm_test::design_from(r.rows);
  // Equation 3 twice in record 5's row (its last entry was equation 7).
  ASSERT_EQ(r.design.columns(r.design.row_start(6)), 7);
  r.design.columns(r.design.row_start(6)) = 3;
  Wv_dense_rows dense;
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    Wv_pool lists = test::wv_pool_with(kNeq + 1, 2 * (kNeq + 5));
    Wv_pool flushed = test::wv_pool_with(kNeq + 1, kNeq + 1);
    Array1<double> ai_lists = Array1<double>::sized(packed_size(kNvp), 0.0);
    Array1<double> ai_dense = Array1<double>::sized(packed_size(kNvp), 0.0);
    ASSERT_TRUE(wv_dense_prepare(dense, kNvp, kNeq));
    scalar_pass(r, 1.3, nullptr, ai_lists, lists, nullptr);
    scalar_pass(r, 1.3, &dense, ai_dense, flushed, nullptr);
    EXPECT_EQ(ai_dense, ai_lists);
    bool some_cancelled = false;
    for (i64 e = 1; e <= kNeq; ++e) {
      SCOPED_TRACE("equation " + std::to_string(e));
      const Map want = test::wv_list(lists, e), got = test::wv_list(flushed, e);
      EXPECT_EQ(got, want);
      for (const auto& [k, v] : want) some_cancelled = some_cancelled || v == 0.0;
    }
    EXPECT_TRUE(some_cancelled) << "the fixture should hold a sum that cancels";
  }
}

TEST(G5vwv1, DenseRowsRefuseATableBeyondTheirBound) {
  Wv_dense_rows dense;
  EXPECT_FALSE(wv_dense_prepare(dense, 4, wv_dense_max_entries / 4 + 1));
  EXPECT_FALSE(dense.value.allocated());
  EXPECT_FALSE(wv_dense_prepare(dense, 0, 10));
  EXPECT_TRUE(wv_dense_prepare(dense, 4, 10));
  EXPECT_EQ(dense.value.size(), 40);
}

// A scalar-R^-1 section passed in one loop (g5vwv1_section) against the
// record pass's own steps per record: y - x'b, the own entries of q, then
// g5vwv1 on the dense rows. The sums must be the same bit for bit, for a
// section after others, with known weights or without, a record whose
// response is absent (its row starts with an equation) and one whose response
// is the missing value, skipped or kept, and an equation twice in a row.
struct Section_case {
  const char* name;
  i64 refpos, gpos;
  bool weighted, skip_missing;
  i64 nvp = kNvp;  // beyond the G side's keys 1..3: parameters the records' own entries alone reach
};

struct Section_pass {
  explicit Section_pass(i64 nvp = kNvp)
      : ai(Array1<double>::sized(packed_size(nvp), 0.25)), q(Array1<double>::sized(nvp, 99.0)),
        b(Array1<double>::sized(nvp, -99.0)) {}
  Array1<double> residuals = Array1<double>::sized(kRec, 7.0);
  Array1<double> ai;
  Wv_dense_rows dense;
  Array1<double> q, b;
};

TEST(G5vwv1, SectionLoopAddsWhatTheRecordsAddOneByOne) {
  Records r;
  r.rows = {{1.2, 1, 0, 0, 0.5, 0, 0}, {0.7, 1, 0, 1, 0, 0, 2.0},      {-0.3, 0, 1, 0, 0, 1, 2e-16},
            {0, 0, 0, 1, 1.5, 0, 0}, {emv_missing, 0, 1, 0, 0, 0, -1.0}, {1.0, 0, 0, 0, 1, 1, 0}};
  r.design = eqasm_test::design_from(r.rows);
  r.design.columns(r.design.row_start(6)) = 3;  // equation 3 twice in record 5
  const Array1<double> sol = Array1<double>::from({0.0, 0.4, -1.1, 0.9, 0.3, -0.6, 1.7});
  const Array1<double> weights = Array1<double>::from({0.5, 2.0, 1.5, 0.75});  // shorter than the section
  const double gamma = 0.8;
  constexpr i64 kBefore = 2;  // the section: records 3..6
  const Section_case cases[] = {{"response and scale", 1, 3, false, false},
                                {"weighted, missing kept", 1, 3, true, false},
                                {"missing skipped", 2, 4, true, true},
                                {"scale at the response's position", 2, 2, false, false},
                                {"no own entries", 0, 0, true, false},
                                {"more parameters than the unrolled loops take", 9, 7, true, false, 9}};
  for (const Section_case& c : cases) {
    SCOPED_TRACE(c.name);
    Section_pass one(c.nvp), all(c.nvp);
    ASSERT_TRUE(wv_dense_prepare(one.dense, c.nvp, kNeq));
    ASSERT_TRUE(wv_dense_prepare(all.dense, c.nvp, kNeq));
    Wv_pool unused = test::wv_pool_with(kNeq + 1, kNeq + 1);
    for (i64 i = 1; i <= kRec - kBefore; ++i) {
      const i64 rec = kBefore + i;
      const i64 first = r.design.row_start(rec) + 1;
      const bool has = first <= r.design.nentries && r.design.columns(first) == 1;
      const double y = has ? r.design.values(first) : emv_missing;
      if (y == emv_missing) {
        one.residuals(rec) = emv_missing;
        if (c.skip_missing) continue;
      }
      const double e = y - g5vybr(r.design.values, r.design.columns, sol, kNeq, first);
      one.residuals(rec) = y == emv_missing ? emv_missing : e;
      one.q.fill(0.0);
      if (c.refpos >= 1) one.q(c.refpos) = y;
      if (c.gpos >= 1 && c.gpos != c.refpos) one.q(c.gpos) += e / gamma;
      const double w = (1.0 / gamma) * (c.weighted && i <= weights.size() ? weights(i) : 1.0);
      Error_handler errh;
      g5vwv1(errh, {.q = one.q, .design = r.design, .record = rec, .g_pool = r.g, .nvp = c.nvp, .ai = one.ai,
                    .abs_pool = unused, .r = w, .eqorder = r.eqorder, .b = one.b, .dense = &one.dense});
      ASSERT_FALSE(errh.terminate);
    }
    ASSERT_TRUE(g5vwv1_section({.design = r.design, .first_record = kBefore + 1, .n_records = kRec - kBefore,
                                .neq = kNeq, .solutions = sol, .g_pool = r.g, .nvp = c.nvp, .refpos = c.refpos,
                                .gpos = c.gpos, .gamma = gamma, .weights = c.weighted ? &weights : nullptr,
                                .skip_missing = c.skip_missing, .eqorder = r.eqorder, .residuals = all.residuals,
                                .ai = all.ai, .dense = all.dense, .q = all.q, .b = all.b}));
    EXPECT_EQ(all.residuals, one.residuals);
    EXPECT_EQ(all.ai, one.ai);
    EXPECT_EQ(all.dense.value, one.dense.value);
    EXPECT_EQ(all.dense.held, one.dense.held);
    EXPECT_EQ(all.residuals(5), emv_missing) << "the missing response's record";
  }
}

// Many records (the loop takes them a block at a time): the same sums as one
// by one, across the blocks' ends, with a skipped missing response now and
// then and the weights shorter than the section.
TEST(G5vwv1, SectionLoopOverManyRecordsAddsWhatTheyAddOneByOne) {
  Records r;
  constexpr i64 n_records = 700;
  std::vector<std::vector<double>> rows;
  for (i64 i = 0; i < n_records; ++i) {
    std::vector<double> row = r.rows[static_cast<std::size_t>(i % kRec)];
    row[0] = i % 97 == 5 ? emv_missing : row[0] * (1.0 + 0.001 * double(i)) + 0.1;
    rows.push_back(row);
  }
  r.design = eqasm_test::design_from(rows);
  const Array1<double> sol = Array1<double>::from({0.0, 0.4, -1.1, 0.9, 0.3, -0.6, 1.7});
  Array1<double> weights = Array1<double>::sized(n_records - 50, 0.0);
  for (i64 i = 1; i <= weights.size(); ++i) weights(i) = 0.5 + 0.01 * double(i % 13);
  const double gamma = 1.3;
  auto pass = [&]() {
    Section_pass p;
    p.residuals = Array1<double>::sized(n_records, 7.0);
    EXPECT_TRUE(wv_dense_prepare(p.dense, kNvp, kNeq));
    return p;
  };
  Section_pass one = pass(), all = pass();
  Wv_pool unused = test::wv_pool_with(kNeq + 1, kNeq + 1);
  for (i64 rec = 1; rec <= n_records; ++rec) {
    const i64 first = r.design.row_start(rec) + 1;
    const double y = r.design.values(first);
    one.residuals(rec) = y == emv_missing ? emv_missing : y - g5vybr(r.design.values, r.design.columns, sol, kNeq, first);
    if (y == emv_missing) continue;
    one.q.fill(0.0);
    one.q(1) = y;
    one.q(3) += one.residuals(rec) / gamma;
    const double w = (1.0 / gamma) * (rec <= weights.size() ? weights(rec) : 1.0);
    Error_handler errh;
    g5vwv1(errh, {.q = one.q, .design = r.design, .record = rec, .g_pool = r.g, .nvp = kNvp, .ai = one.ai,
                  .abs_pool = unused, .r = w, .eqorder = r.eqorder, .b = one.b, .dense = &one.dense});
    ASSERT_FALSE(errh.terminate);
  }
  ASSERT_TRUE(g5vwv1_section({.design = r.design, .first_record = 1, .n_records = n_records, .neq = kNeq,
                              .solutions = sol, .g_pool = r.g, .nvp = kNvp, .refpos = 1, .gpos = 3, .gamma = gamma,
                              .weights = &weights, .skip_missing = true, .eqorder = r.eqorder,
                              .residuals = all.residuals, .ai = all.ai, .dense = all.dense, .q = all.q,
                              .b = all.b}));
  EXPECT_EQ(all.residuals, one.residuals);
  EXPECT_EQ(all.ai, one.ai);
  EXPECT_EQ(all.dense.value, one.dense.value);
  EXPECT_EQ(all.dense.held, one.dense.held);
}

// The section loop's q against Q formed densely, on records whose responses
// are all there: q = (y, 0, (y - x'b) / gamma, 0) + x'U and AI = Q'Q / gamma.
TEST(G5vwv1, SectionLoopFormsTheResidualsWorkingVariate) {
  Records r;
  const Array1<double> sol = Array1<double>::from({0.0, 0.4, -1.1, 0.9, 0.3, -0.6, 1.7});
  const double gamma = 0.8;
  Section_pass p;
  p.ai.fill(0.0);
  ASSERT_TRUE(wv_dense_prepare(p.dense, kNvp, kNeq));
  ASSERT_TRUE(g5vwv1_section({.design = r.design, .first_record = 1, .n_records = kRec, .neq = kNeq,
                              .solutions = sol, .g_pool = r.g, .nvp = kNvp, .refpos = 1, .gpos = 3,
                              .gamma = gamma, .weights = nullptr, .skip_missing = false, .eqorder = r.eqorder,
                              .residuals = p.residuals, .ai = p.ai, .dense = p.dense, .q = p.q, .b = p.b}));
  std::vector<std::vector<double>> q(kRec + 1, std::vector<double>(kNvp + 1, 0.0));
  for (i64 i = 1; i <= kRec; ++i) {
    const auto& row = r.rows[static_cast<std::size_t>(i - 1)];
    double fitted = 0.0;
    for (i64 e = 2; e <= kNeq; ++e) fitted += row[static_cast<std::size_t>(e - 1)] * sol(e);
    EXPECT_NEAR(p.residuals(i), row[0] - fitted, 1e-14) << "record " << i;
    q[static_cast<std::size_t>(i)][1] = row[0];
    q[static_cast<std::size_t>(i)][3] = (row[0] - fitted) / gamma;
    for (i64 e = 2; e <= kNeq; ++e)
      for (i64 k = 1; k <= kNvp; ++k)
        q[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] +=
            row[static_cast<std::size_t>(e - 1)] * r.u[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)];
  }
  for (i64 a = 1; a <= kNvp; ++a)
    for (i64 b = 1; b <= a; ++b) {
      double want = 0.0;
      for (i64 i = 1; i <= kRec; ++i)
        want += q[static_cast<std::size_t>(i)][static_cast<std::size_t>(a)] *
                q[static_cast<std::size_t>(i)][static_cast<std::size_t>(b)] / gamma;
      EXPECT_NEAR(p.ai(packed_lower(a, b)), want, 1e-12) << a << "," << b;
    }
}

TEST(G5vwv1, SectionLoopRefusesArraysItCannotPassThrough) {
  Records r;
  const Array1<double> sol = Array1<double>::sized(kNeq, 0.5);
  Section_pass p;
  ASSERT_TRUE(wv_dense_prepare(p.dense, kNvp, kNeq));
  Array1<double> short_q = Array1<double>::sized(kNvp - 1, 0.0);
  Array1<double> short_sol = Array1<double>::sized(kNeq - 1, 0.5);
  Wv_dense_rows misshaped;
  ASSERT_TRUE(wv_dense_prepare(misshaped, kNvp + 1, kNeq));
  struct Refused {
    const char* name;
    Array1<double>* q;
    const Array1<double>* sol;
    Wv_dense_rows* dense;
    i64 n_records;
  } refused[] = {{"short work", &short_q, &sol, &p.dense, kRec},
                 {"short solutions", &p.q, &short_sol, &p.dense, kRec},
                 {"rows for other parameters", &p.q, &sol, &misshaped, kRec},
                 {"records beyond the design", &p.q, &sol, &p.dense, kRec + 1}};
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(g5vwv1_section({.design = r.design, .first_record = 1, .n_records = c.n_records, .neq = kNeq,
                                 .solutions = *c.sol, .g_pool = r.g, .nvp = kNvp, .refpos = 1, .gpos = 2,
                                 .gamma = 1.0, .weights = nullptr, .skip_missing = false, .eqorder = r.eqorder,
                                 .residuals = p.residuals, .ai = p.ai, .dense = *c.dense, .q = *c.q, .b = p.b}));
    for (i64 k = 1; k <= kRec; ++k) EXPECT_EQ(p.residuals(k), 7.0);
    for (i64 k = 1; k <= p.ai.size(); ++k) EXPECT_EQ(p.ai(k), 0.25);
  }
}

TEST(G5vwvz, ARowWithOnlyTheResponseOrEquationsWithoutRowsAddsNothing) {
  Records r;
  r.rows = {{1.0, 0, 0, 0, 0, 0, 0}};
  r.design = eqasm_test::design_from(r.rows);
  Wv_pool g = test::wv_pool_with(kNeq, kNeq);  // no G-side rows at all
  Wv_pool rp = test::wv_pool_with(1, 4);
  std::int64_t hint = 1;
  g5vwvz({.record_pool = rp, .list = 1, .hint = hint, .design = r.design, .record = 1, .g_pool = r.g});
  EXPECT_TRUE(test::wv_list(rp, 1).empty());
  const Design_mtx d2 = eqasm_test::design_from({{1.0, 2.0, 0, 3.0, 0, 0, 0}});
  g5vwvz({.record_pool = rp, .list = 1, .hint = hint, .design = d2, .record = 1, .g_pool = g});
  EXPECT_TRUE(test::wv_list(rp, 1).empty());
  EXPECT_EQ(rp.lx, 1);
}

}  // namespace
}  // namespace tarvex
