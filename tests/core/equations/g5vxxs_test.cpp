// The residual part of the equations against dense W'R^-1W built in the test
// (W = [y X Z] of the records, R block-diagonal over sections): identity,
// diagonal-weight and served-row sections in one store (dense block and
// sparse rows), weights != 1, a weight vector scaling served rows, excluded
// equations, skipped zero-weight records, the dense copy of the weighted rows,
// and multivariate sections with missing traits (unstructured trait matrix,
// identity units, units weighted by a diagonal or a tridiagonal known matrix,
// and a known matrix that gives no weights) whose log|R| equals the dense log|R|.
// The batch merge of the sparse-row products against adding them one by one
// with the store's add rule: the same chains and bit-identical values.
#include "equations/g5vxxs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "../../portable_random.hpp"
#include "eqasm_support.hpp"
#include "equations/g5vemv.hpp"
#include "equations/g5vxxs_batch.hpp"
#include "equations/g5vxxs_work.hpp"

namespace tarvex {
namespace {

using namespace eqasm_test;
using vs_reference::lapack_inverse;
using vs_reference::lapack_logdet;
using Rows = std::vector<std::vector<double>>;
using g5vxxs_detail::Sparse_batch;

constexpr i64 kNeq = 7;

Full scaled_kron(const Full& a, const Full& b, double s) {
  Full k = vs_reference::kron(a, b);
  for (double& v : k.v) v *= s;
  return k;
}

// Record r: response, fixed level 2 or 3, covariate 4, random level 5..7.
Rows uni_rows(i64 n) {
  Rows w;
  for (i64 r = 1; r <= n; ++r) {
    std::vector<double> row(kNeq, 0.0);
    row[0] = std::sin(static_cast<double>(r)) + 0.3 * static_cast<double>(r);
    row[static_cast<std::size_t>(1 + r % 2)] = 1.0;
    row[3] = 0.5 + 0.1 * static_cast<double>(r);
    row[static_cast<std::size_t>(4 + r % 3)] = r == 5 ? 2.0 : 1.0;
    w.push_back(row);
  }
  return w;
}

struct Assembly {
  Error_handler errh;
  Sparse_mtx_llist store;
  Array1<double> xsmd;
  Array1<double> packed;
  double logdet = 0.0;
  i64 neqd;
  Assembly(i64 neq, i64 neqd_, i64 records) : neqd(neqd_) {
    eqs_init_store(errh, store, neq, neqd, 0);
    xsmd = Array1<double>::sized(packed_lower(neqd, neqd), 0.0);
    packed = Array1<double>::sized(packed_lower(neq + records, neq + records), 0.0);
  }
};

struct Uni_case {
  const char* name;
  i64 weights_position;  // 0: none; else the weight vector scales the served rows
  bool exclude_covariate;
};

TEST(G5vxxs, UnivariateSectionsAgainstDense) {
  for (const Uni_case& cs : {Uni_case{"plain", 0, false}, Uni_case{"weight vector", 1, false},
                             Uni_case{"excluded covariate", 0, true}}) {
    SCOPED_TRACE(cs.name);
    const i64 n = 12;
    Rows w = uni_rows(n);
    const Design_mtx d = design_from(w);
    Structures s(3);
    Full R(n);
    // Section 1: identity with a parameter, sigma^2 = 2, gamma = 1.5: R = 3 I.
    s.identity(1, 4);
    s.struc(struc_nparam, 1) = 1;
    s.struc(struc_first, 1) = 1;
    Array1<double> gammas = Array1<double>::from({1.5});
    for (i64 i = 1; i <= 4; ++i) R(i, i) = 3.0;
    // Section 2: diagonal weights d (a known matrix), sigma^2 = 2: R^-1 = diag(d) / 2.
    const i64 wpos = amtxs_get_free_pos(s.errh, s.known);  // scaling vector over all records
    s.known.m(wpos).storage_type = storage_vector;
    s.known.m(wpos).ainv = Array1<double>::from({1, 1, 1, 1, 1, 1, 1, 1, 0.5, 2.0, 1.5, 0.8});
    const i64 p = amtxs_get_free_pos(s.errh, s.known);
    s.known.m(p).storage_type = storage_diagonal;
    s.known.m(p).nrow = 4;
    s.known.m(p).ainv = Array1<double>::from({1.0, 0.5, 2.0, 4.0});
    s.struc(struc_order, 2) = 4;
    s.struc(struc_class, 2) = -p;
    for (i64 i = 1; i <= 4; ++i) R(4 + i, 4 + i) = 2.0 / s.known.m(p).ainv(i);
    // Section 3: a dense structure V, sigma^2 = 0.5: R = 0.5 V.
    const Full V = spd(4, 0.35);
    s.dense(3, lapack_inverse(V));
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= 4; ++j) R(8 + i, 8 + j) = 0.5 * V(i, j);
    Full Rinv = lapack_inverse(R);
    if (cs.weights_position > 0)
      for (i64 i = 9; i <= 12; ++i)
        for (i64 j = 9; j <= 12; ++j)
          Rinv(i, j) *= s.known.m(wpos).ainv(i) * s.known.m(wpos).ainv(j);
    Array1<i64> exclude = Array1<i64>::sized(kNeq, 0);
    if (cs.exclude_covariate) {
      exclude(4) = 1;
      for (auto& row : w) row[3] = 0.0;
    }

    Structure_evaluation ev;
    ev.work = std::move(s.work);
    ev.strdsc = s.strdsc;
    ev.gamdsc = s.gamdsc;
    ev.strldt = Array1<double>::from({4.0 * std::log(1.5), -std::log(1.0 * 0.5 * 2.0 * 4.0), lapack_logdet(V)});
    Assembly as(kNeq, 3, n);
    i64 skipped = -1;
    const double sig[] = {2.0, 2.0, 0.5};
    for (i64 sec = 1; sec <= 3; ++sec) {
      g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = 4 * (sec - 1) + 1, .n_records = 4,
                                  .first_structure = sec, .n_structures = 1, .exclude = exclude, .struc = s.struc,
                                  .ev = ev, .known = s.known, .gammas = gammas, .sigma2 = sig[sec - 1],
                                  .root_weights = sec == 3 && cs.weights_position > 0
                                                      ? &s.known.m(cs.weights_position).ainv
                                                      : nullptr,
                                  .multivariate = 0,
                                  .n_traits = 1, .lcode = nullptr, .first_unit = 0, .patterns = nullptr,
                                  .neq = kNeq, .neqd = 3, .xsmd = as.xsmd, .store = as.store, .logdet = as.logdet,
                                  .skipped = skipped, .dense_copy = true, .packed = &as.packed,
                                  .records_before = 4 * (sec - 1)});
      ASSERT_FALSE(as.errh.terminate);
      EXPECT_EQ(skipped, 0);
    }
    const Full ref = sandwich(w, Rinv);
    const Full got = read_store(as.xsmd, as.store, kNeq, 3);
    EXPECT_LT(max_abs_diff(got, ref), 1e-11);
    if (cs.exclude_covariate) {
      EXPECT_EQ(as.store.IX(2, 4 - 3), eqs_untouched);  // the excluded equation's row stays untouched
    }
    if (cs.weights_position == 0) {
      EXPECT_NEAR(as.logdet, lapack_logdet(R), 1e-11);
    }
    // Dense copy: row NEQ + r holds (R^-1 W)(r, .) and R^-1(r, 1..r).
    for (i64 r = 1; r <= n; ++r)
      for (i64 c = 1; c <= kNeq; ++c) {
        double x = 0.0;
        for (i64 k = 1; k <= n; ++k) x += Rinv(r, k) * w[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(c - 1)];
        EXPECT_NEAR(as.packed(packed_lower(kNeq + r, c)), x, 1e-11) << r << "," << c;
        if (c <= r && c <= n) {
          EXPECT_NEAR(as.packed(packed_lower(kNeq + r, kNeq + c)), Rinv(r, c), 1e-12);
        }
      }
  }
}

// Sparse rows that grow past the length at which their products leave the
// one-by-one adds for the batch (a random factor's levels crossed with a
// fixed factor of 40 levels, the dense block holding only the response),
// beside short rows that never do: the store equals the dense W'R^-1W.
TEST(G5vxxs, RowsThatOutgrowTheDirectAddsAgainstDense) {
  const i64 fixed_levels = 40, random_levels = 5, neq = 1 + fixed_levels + random_levels, n = 240;
  Rows w;
  for (i64 r = 1; r <= n; ++r) {
    std::vector<double> row(static_cast<std::size_t>(neq), 0.0);
    row[0] = std::cos(0.7 * static_cast<double>(r)) + 0.01 * static_cast<double>(r);
    row[static_cast<std::size_t>(1 + (r * 7) % fixed_levels)] = 1.0;  // every fixed level in every random one
    row[static_cast<std::size_t>(1 + fixed_levels + (r / fixed_levels) % random_levels)] = r % 11 == 0 ? 0.5 : 1.0;
    w.push_back(row);
  }
  const Design_mtx d = design_from(w);
  Structures s(1);
  s.identity(1, n);
  s.struc(struc_nparam, 1) = 1;
  s.struc(struc_first, 1) = 1;
  Array1<double> gammas = Array1<double>::from({1.25});
  Structure_evaluation ev;
  ev.work = std::move(s.work);
  ev.strdsc = s.strdsc;
  ev.gamdsc = s.gamdsc;
  ev.strldt = Array1<double>::from({static_cast<double>(n) * std::log(1.25)});
  Array1<i64> exclude = Array1<i64>::sized(neq, 0);
  Assembly as(neq, 1, n);
  i64 skipped = -1;
  g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = 1, .n_records = n, .first_structure = 1,
                              .n_structures = 1, .exclude = exclude, .struc = s.struc, .ev = ev, .known = s.known,
                              .gammas = gammas, .sigma2 = 2.0, .root_weights = nullptr, .multivariate = 0,
                              .n_traits = 1, .lcode = nullptr, .first_unit = 0, .patterns = nullptr, .neq = neq,
                              .neqd = 1, .xsmd = as.xsmd, .store = as.store, .logdet = as.logdet,
                              .skipped = skipped, .dense_copy = false, .packed = nullptr, .records_before = 0});
  ASSERT_FALSE(as.errh.terminate);
  Full Rinv(n);
  for (i64 i = 1; i <= n; ++i) Rinv(i, i) = 1.0 / 2.5;
  EXPECT_LT(max_abs_diff(read_store(as.xsmd, as.store, neq, 1), sandwich(w, Rinv)), 1e-11);
  // A random level's row holds every fixed level, the response and itself.
  i64 length = 0;
  for (i64 p = as.store.IX(2, neq - 1); p > 0; p = as.store.IX(2, p)) ++length;
  EXPECT_GT(length, g5vxxs_detail::direct_row_limit);
}

// Work kept from one assembly to the next (two sections an iteration, three
// iterations: rows long enough for the batch, and a section of served rows
// whose records list their columns by record number) gives the store that
// work allocated for each call gives, bit for bit, and is not allocated
// again after the first iteration.
TEST(G5vxxs, KeptWorkGivesTheStoreOfWorkAllocatedPerCall) {
  const i64 fixed_levels = 40, random_levels = 5, neq = 1 + fixed_levels + random_levels, n = 240, n2 = 4;
  Rows w;
  for (i64 r = 1; r <= n; ++r) {
    std::vector<double> row(static_cast<std::size_t>(neq), 0.0);
    row[0] = std::cos(0.3 * static_cast<double>(r)) + 0.02 * static_cast<double>(r);
    row[static_cast<std::size_t>(1 + (r * 7) % fixed_levels)] = 1.0;
    row[static_cast<std::size_t>(1 + fixed_levels + (r / fixed_levels) % random_levels)] = r % 13 == 0 ? 0.5 : 1.0;
    w.push_back(row);
  }
  const Design_mtx d = design_from(w);
  Structures s(2);
  s.identity(1, n - n2);
  s.dense(2, lapack_inverse(spd(n2, 0.35)));
  Array1<double> gammas = Array1<double>::from({1.0});
  Structure_evaluation ev;
  ev.work = std::move(s.work);
  ev.strdsc = s.strdsc;
  ev.gamdsc = s.gamdsc;
  ev.strldt = Array1<double>::from({0.0, 0.0});
  Array1<i64> exclude = Array1<i64>::sized(neq, 0);
  auto assemble = [&](Assembly& as, G5vxxs_work* work, double scale) {
    for (i64 sec = 1; sec <= 2; ++sec) {
      i64 skipped = -1;
      const i64 before = sec == 1 ? 0 : n - n2;
      g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = before + 1, .n_records = sec == 1 ? n - n2 : n2,
                                  .first_structure = sec, .n_structures = 1, .exclude = exclude, .struc = s.struc,
                                  .ev = ev, .known = s.known, .gammas = gammas, .sigma2 = scale * sec,
                                  .root_weights = nullptr, .multivariate = 0, .n_traits = 1, .lcode = nullptr,
                                  .first_unit = 0, .patterns = nullptr, .neq = neq, .neqd = 1, .xsmd = as.xsmd,
                                  .store = as.store, .logdet = as.logdet, .skipped = skipped,
                                  .dense_copy = false, .packed = nullptr, .records_before = before, .work = work});
    }
  };
  G5vxxs_work kept;
  const std::int64_t* products = nullptr;
  for (int iteration = 1; iteration <= 3; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    const double scale = 1.0 + 0.25 * iteration;
    Assembly fresh(neq, 1, n), with_kept(neq, 1, n);
    assemble(fresh, nullptr, scale);
    assemble(with_kept, &kept, scale);
    ASSERT_FALSE(fresh.errh.terminate);
    ASSERT_FALSE(with_kept.errh.terminate);
    EXPECT_EQ(read_store(with_kept.xsmd, with_kept.store, neq, 1).v, read_store(fresh.xsmd, fresh.store, neq, 1).v);
    EXPECT_EQ(with_kept.store.LX, fresh.store.LX);
    EXPECT_EQ(with_kept.logdet, fresh.logdet);
    if (iteration > 1) {
      EXPECT_EQ(kept.batch.row.data(), products);
    }
    products = kept.batch.row.data();
  }
}

// The store's elements bit for bit: both index rows and the values' bits.
// One residual section of n records whose weights are a diagonal known
// matrix (known.m(p).ainv, set by the test), of log-determinant 0.
struct Diagonal_section {
  Structures s{1};
  i64 p = 0;
  Structure_evaluation ev;
  Array1<double> gammas = Array1<double>::sized(1, 1.0);
  explicit Diagonal_section(i64 n) {
    p = amtxs_get_free_pos(s.errh, s.known);
    s.known.m(p).storage_type = storage_diagonal;
    s.struc(struc_order, 1) = n;
    s.struc(struc_class, 1) = -p;
    ev.strldt = Array1<double>::from({0.0});
  }
};

std::vector<std::uint64_t> store_bits(const Sparse_mtx_llist& s) {
  std::vector<std::uint64_t> bits;
  for (i64 p = 1; p <= s.LX; ++p) {
    bits.push_back(static_cast<std::uint64_t>(s.IX(1, p)));
    bits.push_back(static_cast<std::uint64_t>(s.IX(2, p)));
    bits.push_back(std::bit_cast<std::uint64_t>(s.X(p)));
  }
  return bits;
}

// A weighted section assembled again with work kept from earlier calls gives
// the store of work allocated for the call, links and values bit for bit
// (an element whose every product underflows to -0 stays -0), whether the
// earlier assembly is taken again (other weights, another scale: no row then
// goes through the batch; an assembly is kept by a call whose kept sums did
// not serve), its sums are taken whole (the same weights,
// scale, design and dense start: no record is passed over) or its key has
// changed (a record of no weight, an equation left out, a store that already
// holds products, another dense start, a response changed in place).
TEST(G5vxxs, KeptAssemblyGivesTheFreshStoreBitForBitUntilItsKeyChanges) {
  const i64 fixed_levels = 40, random_levels = 5, neq = 1 + fixed_levels + random_levels + 2, n = 240;
  const i64 tiny_a = neq - 1, tiny_b = neq;  // two covariates of tiny values, of opposite signs
  Rows w;
  for (i64 r = 1; r <= n; ++r) {
    std::vector<double> row(static_cast<std::size_t>(neq), 0.0);
    row[0] = std::sin(0.9 * static_cast<double>(r)) + 0.01 * static_cast<double>(r);
    row[static_cast<std::size_t>(1 + (r * 7) % fixed_levels)] = 1.0;
    row[static_cast<std::size_t>(1 + fixed_levels + (r / fixed_levels) % random_levels)] = r % 9 == 0 ? 0.5 : 1.0;
    if (r % 10 == 3) {
      row[static_cast<std::size_t>(tiny_a - 1)] = 1e-200;
      row[static_cast<std::size_t>(tiny_b - 1)] = -1e-200;
    }
    w.push_back(row);
  }
  Design_mtx d = design_from(w);
  Diagonal_section section(n);
  Structures& s = section.s;
  const i64 p = section.p;
  const Structure_evaluation& ev = section.ev;
  const Array1<double>& gammas = section.gammas;
  auto weights = [&](i64 zero_record, double shift) {
    std::vector<double> v;
    for (i64 r = 1; r <= n; ++r) v.push_back(r == zero_record ? 0.0 : 0.5 + shift + 0.01 * static_cast<double>(r % 7));
    return Array1<double>::from(v);
  };
  struct Step {
    const char* name;
    i64 zero_record;  // a record of no weight (0: none)
    double shift;     // of the weights
    double sigma2;
    i64 left_out;     // an equation left out (0: none)
    bool on_products; // the store already holds a first assembly of the section
    bool taken_again; // the kept assembly is taken again
    bool moved_level; // record 1's fixed level changed within the design's own storage
    double dense_start = 0.0;     // the dense block's (1, 1) before the call
    bool moved_response = false;  // record 2's response changed within the design's own storage
    bool whole = false;           // the kept sums are taken whole
  };
  const std::vector<Step> steps{
      {"first call", 0, 0.0, 1.5, 0, false, false, false},
      // The first call's sums were kept, not its assembly: the first call
      // they do not serve passes the records and keeps its assembly.
      {"other weights and scale", 0, 0.25, 0.8, 0, false, false, false},
      {"other weights and scale again", 0, 0.375, 0.9, 0, false, true, false},
      {"the same weights and scale", 0, 0.375, 0.9, 0, false, true, false, 0.0, false, true},
      {"the same from another dense start", 0, 0.375, 0.9, 0, false, true, false, 3.5, false, false},
      {"a record of no weight", 17, 0.25, 0.8, 0, false, false, false},
      {"the same record of no weight", 17, 0.5, 1.1, 0, false, true, false},
      {"every record weighs again", 0, 0.5, 1.1, 0, false, false, false},
      {"an equation left out", 0, 0.5, 1.1, 4, false, false, false},
      {"on a store holding products", 0, 0.5, 1.1, 4, true, false, false},
      {"the same design, taken again", 0, 0.5, 1.1, 0, false, false, false},
      {"the same inputs again", 0, 0.5, 1.1, 0, false, true, false, 0.0, false, true},
      {"a response changed in its own storage", 0, 0.5, 1.1, 0, false, true, false, 0.0, true, false},
      {"the changed response again", 0, 0.5, 1.1, 0, false, true, false, 0.0, false, false},
      {"a design changed in its own storage", 0, 0.5, 1.1, 0, false, false, true},
  };
  G5vxxs_work kept;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    s.known.m(p).ainv = weights(st.zero_record, st.shift);
    if (st.moved_level) {
      // Record 1 moves from fixed level 1 + 7 to level 1 + 8: the same entries, another column.
      ASSERT_EQ(d.columns(d.row_start(1) + 2), 1 + 7 + 1);
      d.columns(d.row_start(1) + 2) += 1;
      w[0][1 + 7] = 0.0;
      w[0][1 + 8] = 1.0;
    }
    if (st.moved_response) {
      ASSERT_EQ(d.columns(d.row_start(2) + 1), 1);
      d.values(d.row_start(2) + 1) += 0.125;
      w[1][0] += 0.125;
    }
    Array1<i64> exclude = Array1<i64>::sized(neq, 0);
    if (st.left_out > 0) exclude(st.left_out) = 1;
    auto assemble = [&](Assembly& as, G5vxxs_work* work, i64& skipped) {
      g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = 1, .n_records = n, .first_structure = 1,
                                  .n_structures = 1, .exclude = exclude, .struc = s.struc, .ev = ev,
                                  .known = s.known, .gammas = gammas, .sigma2 = st.sigma2, .root_weights = nullptr,
                                  .multivariate = 0, .n_traits = 1, .lcode = nullptr, .first_unit = 0,
                                  .patterns = nullptr, .neq = neq, .neqd = 1, .xsmd = as.xsmd, .store = as.store,
                                  .logdet = as.logdet, .skipped = skipped, .dense_copy = false, .packed = nullptr,
                                  .records_before = 0, .work = work});
    };
    Assembly fresh(neq, 1, n), with_kept(neq, 1, n);
    fresh.xsmd(1) = st.dense_start;
    with_kept.xsmd(1) = st.dense_start;
    i64 skipped_fresh = -1, skipped_kept = -1;
    if (st.on_products) {
      assemble(fresh, nullptr, skipped_fresh);
      assemble(with_kept, nullptr, skipped_kept);
    }
    assemble(fresh, nullptr, skipped_fresh);
    assemble(with_kept, &kept, skipped_kept);
    ASSERT_FALSE(fresh.errh.terminate);
    ASSERT_FALSE(with_kept.errh.terminate);
    EXPECT_EQ(store_bits(with_kept.store), store_bits(fresh.store));
    EXPECT_EQ(with_kept.xsmd, fresh.xsmd);
    EXPECT_EQ(skipped_kept, skipped_fresh);
    EXPECT_EQ(skipped_kept, st.zero_record > 0 ? 1 : 0);
    // Rows that outgrow the direct adds in an empty store go through the
    // batch unless the assembly is taken again.
    if (!st.on_products) {
      const Array1<i64>& lengths = kept.batch.row_length;
      EXPECT_EQ(std::count(lengths.begin(), lengths.end(), -1) > 0, !st.taken_again);
      // Sums taken whole list no record's columns.
      EXPECT_EQ(kept.count == 0, st.whole);
    }
    // The element of the two tiny covariates: only products that underflow to -0.
    i64 e = tiny_b - 1;
    while (with_kept.store.IX(1, e) != tiny_a && with_kept.store.IX(2, e) > 0) e = with_kept.store.IX(2, e);
    ASSERT_EQ(with_kept.store.IX(1, e), tiny_a);
    EXPECT_TRUE(with_kept.store.X(e) == 0.0 && std::signbit(with_kept.store.X(e)));
    const Full dense = read_store(fresh.xsmd, fresh.store, neq, 1);
    // Within rounding of the dense W'R^-1W (R^-1 diagonal: sum_r R^-1_rr w_r w_r').
    Full ref(neq);
    ref(1, 1) = st.dense_start;
    for (i64 r = 1; r <= n; ++r) {
      std::vector<double> x = w[static_cast<std::size_t>(r - 1)];
      if (st.left_out > 0) x[static_cast<std::size_t>(st.left_out - 1)] = 0.0;
      const double rr = (st.on_products ? 2.0 : 1.0) * s.known.m(p).ainv(r) / st.sigma2;
      for (i64 i = 1; i <= neq; ++i)
        for (i64 j = 1; j <= neq; ++j)
          ref(i, j) += rr * x[static_cast<std::size_t>(i - 1)] * x[static_cast<std::size_t>(j - 1)];
    }
    EXPECT_LT(max_abs_diff(dense, ref), 1e-10);
  }
}

// A section of many records records its assembly for replay on a team of
// any size: the stretches of records and rows give the elements and links
// one pass records, and the replay of a later call (other weights, the same
// design) gives the store and dense block of a fresh assembly bit for bit.
// The recording waits for a call whose kept sums did not serve: the first
// call's sums are kept, and the next one, under other weights, records.
// Each random level meets most fixed levels, so that its row outgrows the
// direct adds and goes through the batch, as a recorded assembly's rows do.
TEST(G5vxxs, RecordingForReplayOnATeamIsTheSinglePassRecording) {
  const i64 fixed_levels = 120, random_levels = 40, neq = 1 + fixed_levels + random_levels, n = 40000;
  Rows w;
  for (i64 r = 1; r <= n; ++r) {
    std::vector<double> row(static_cast<std::size_t>(neq), 0.0);
    row[0] = std::sin(0.7 * static_cast<double>(r)) + 0.001 * static_cast<double>(r % 97);
    row[static_cast<std::size_t>(1 + (r * 7) % fixed_levels)] = 1.0;
    row[static_cast<std::size_t>(1 + fixed_levels + (r * 13 / 11) % random_levels)] = r % 9 == 0 ? 0.5 : 1.0;
    w.push_back(row);
  }
  const Design_mtx d = design_from(w);
  Diagonal_section section(n);
  Structures& s = section.s;
  const i64 p = section.p;
  const Structure_evaluation& ev = section.ev;
  const Array1<double>& gammas = section.gammas;
  const Array1<i64> exclude = Array1<i64>::sized(neq, 0);
  auto weights = [&](double shift) {
    std::vector<double> v;
    for (i64 r = 1; r <= n; ++r) v.push_back(0.5 + shift + 0.01 * static_cast<double>(r % 7));
    return Array1<double>::from(v);
  };
  struct Sums {
    Error_handler errh;
    Sparse_mtx_llist store;
    Array1<double> xsmd = Array1<double>::sized(1, 0.0);
    double logdet = 0.0;
    i64 skipped = 0;
  };
  auto assemble = [&](Sums& as, G5vxxs_work* work, i64 threads) {
    eqs_init_store(as.errh, as.store, neq, 1, 0);
    g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = 1, .n_records = n, .first_structure = 1,
                                .n_structures = 1, .exclude = exclude, .struc = s.struc, .ev = ev, .known = s.known,
                                .gammas = gammas, .sigma2 = 1.0, .root_weights = nullptr, .multivariate = 0,
                                .n_traits = 1, .lcode = nullptr, .first_unit = 0, .patterns = nullptr, .neq = neq,
                                .neqd = 1, .xsmd = as.xsmd, .store = as.store, .logdet = as.logdet,
                                .skipped = as.skipped, .dense_copy = false, .packed = nullptr,
                                .records_before = 0, .work = work, .threads = threads});
  };
  G5vxxs_replay single;
  for (const i64 threads : {i64{1}, i64{3}, i64{8}}) {
    SCOPED_TRACE(threads);
    G5vxxs_work kept;
    s.known.m(p).ainv = weights(0.0);
    Sums first;
    assemble(first, &kept, threads);
    ASSERT_FALSE(first.errh.terminate);
    // The first call keeps its sums for the next one and records nothing;
    // a call whose kept sums do not serve (other weights) records.
    EXPECT_TRUE(kept.replay.element.empty());
    s.known.m(p).ainv = weights(0.125);
    Sums second;
    assemble(second, &kept, threads);
    ASSERT_FALSE(second.errh.terminate);
    ASSERT_FALSE(kept.replay.element.empty());
    if (threads == 1) {
      single = kept.replay;
    } else {
      EXPECT_EQ(kept.replay.element, single.element);
      EXPECT_EQ(kept.replay.ix, single.ix);
      EXPECT_EQ(kept.replay.lx, single.lx);
    }
    s.known.m(p).ainv = weights(0.25);
    Sums replayed, fresh;
    assemble(replayed, &kept, threads);
    assemble(fresh, nullptr, 1);
    ASSERT_FALSE(replayed.errh.terminate);
    EXPECT_EQ(store_bits(replayed.store), store_bits(fresh.store));
    EXPECT_EQ(replayed.xsmd, fresh.xsmd);
    // The sum of the weights, the dense block's (1, 1) of y' R^-1 y aside:
    // each fixed level's diagonal holds its records' weights.
    const Full dense = read_store(fresh.xsmd, fresh.store, neq, 1);
    double level_one = 0.0;
    for (i64 r = 1; r <= n; ++r)
      if ((r * 7) % fixed_levels == 0) level_one += s.known.m(p).ainv(r);
    EXPECT_NEAR(dense(2, 2), level_one, 1e-9 * level_one);
  }
}

TEST(G5vxxs, ZeroWeightsAreSkippedAndSmallScaleAddsNoLog) {
  const Rows w = uni_rows(4);
  const Design_mtx d = design_from(w);
  Structures s(1);
  const i64 p = amtxs_get_free_pos(s.errh, s.known);
  s.known.m(p).storage_type = storage_diagonal;
  s.known.m(p).ainv = Array1<double>::from({1.0, 0.0, 2.0, 0.0});
  s.struc(struc_order, 1) = 4;
  s.struc(struc_class, 1) = -p;
  Structure_evaluation ev;
  ev.strldt = Array1<double>::from({0.0});
  Array1<double> gammas = Array1<double>::sized(1, 1.0);
  Array1<i64> exclude = Array1<i64>::sized(kNeq, 0);
  Assembly as(kNeq, 1, 4);
  i64 skipped = -1;
  g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = 1, .n_records = 4, .first_structure = 1,
                              .n_structures = 1, .exclude = exclude, .struc = s.struc, .ev = ev, .known = s.known,
                              .gammas = gammas, .sigma2 = 1e-10, .root_weights = nullptr, .multivariate = 0,
                              .n_traits = 1, .lcode = nullptr, .first_unit = 0, .patterns = nullptr, .neq = kNeq,
                              .neqd = 1, .xsmd = as.xsmd, .store = as.store, .logdet = as.logdet,
                              .skipped = skipped, .dense_copy = false, .packed = nullptr, .records_before = 0});
  ASSERT_FALSE(as.errh.terminate);
  EXPECT_EQ(skipped, 2);
  EXPECT_EQ(as.logdet, 0.0);  // sigma^2 <= 1e-9 adds no n log sigma^2
  Full Rinv(4);
  Rinv(1, 1) = 1e10;
  Rinv(3, 3) = 2e10;
  const Full ref = sandwich(w, Rinv);
  EXPECT_LT(max_abs_diff(read_store(as.xsmd, as.store, kNeq, 1), ref) / 1e10, 1e-12);
}

// A section whose R is a direct product of two structures (rows served as
// Kronecker rows), and a design column beyond NEQ refused.
TEST(G5vxxs, ProductResidualAndColumnBeyondTheEquations) {
  const Rows w = uni_rows(6);
  Structures s(2);
  const Full V1 = spd(2, 0.15), V2 = spd(3, 0.45);
  s.dense(1, lapack_inverse(V1));
  s.dense(2, lapack_inverse(V2));
  Structure_evaluation ev;
  ev.work = std::move(s.work);
  ev.strdsc = s.strdsc;
  ev.gamdsc = s.gamdsc;
  ev.strldt = Array1<double>::from({lapack_logdet(V1), lapack_logdet(V2)});
  Array1<double> gammas = Array1<double>::sized(1, 1.0);
  Array1<i64> exclude = Array1<i64>::sized(kNeq, 0);
  for (const bool bad : {false, true}) {
    SCOPED_TRACE(bad);
    Rows wb = w;
    i64 neq = kNeq;
    if (bad) neq = kNeq - 1;  // the last random level's column is beyond the equations
    const Design_mtx d = design_from(wb);
    Assembly as(neq, 2, 6);
    i64 skipped = -1;
    g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = 1, .n_records = 6, .first_structure = 1,
                                .n_structures = 2, .exclude = exclude, .struc = s.struc, .ev = ev, .known = s.known,
                                .gammas = gammas, .sigma2 = 0.8, .root_weights = nullptr, .multivariate = 0,
                                .n_traits = 1, .lcode = nullptr, .first_unit = 0, .patterns = nullptr, .neq = neq,
                                .neqd = 2, .xsmd = as.xsmd, .store = as.store, .logdet = as.logdet,
                                .skipped = skipped, .dense_copy = false, .packed = nullptr, .records_before = 0});
    if (bad) {
      EXPECT_TRUE(as.errh.terminate);
      EXPECT_EQ(eht_last_message(as.errh), "Sparse matrix linked list not set up as expected");
      continue;
    }
    ASSERT_FALSE(as.errh.terminate);
    const Full R = scaled_kron(V1, V2, 0.8);
    EXPECT_LT(max_abs_diff(read_store(as.xsmd, as.store, kNeq, 2), sandwich(w, lapack_inverse(R))), 1e-11);
    EXPECT_NEAR(as.logdet, lapack_logdet(R), 1e-11);
  }
}

// Two traits per unit; section 1 (units identity, sigma^2 = 1.7, trait matrix
// S1), section 2 (unit weights, sigma^2 = 1, trait matrix S2), missing
// responses in both.
// Section 2's units are a known matrix: its storage kind and the section's
// scale decide whether its values weight the units.
struct Multi_case {
  const char* name;
  i64 storage;
  double sigma2;  // of section 2
  bool weighted;
};

TEST(G5vxxs, MultivariateSectionsWithMissingTraits) {
  for (const Multi_case& mc : {Multi_case{"diagonal weights", storage_diagonal, 1.0, true},
                               Multi_case{"diagonal weights, scale 0.6", storage_diagonal, 0.6, true},
                               Multi_case{"tridiagonal weights, scale 1.4", storage_tridiagonal, 1.4, true},
                               Multi_case{"tridiagonal, scale 1: no weights", storage_tridiagonal, 1.0, false},
                               Multi_case{"dense known matrix: no weights", storage_dense, 0.8, false}}) {
    SCOPED_TRACE(mc.name);
    constexpr double M = emv_missing;
    const i64 J = 2, U1 = 5, U2 = 4;
    const std::vector<std::array<double, 2>> y = {{1.0, 2.5}, {M, 0.7},   {1.3, M}, {0.2, -0.4}, {M, M},
                                                  {2.0, 1.0}, {M, -1.2}, {0.9, M}, {0.4, 0.1}};
    // Equations: 1 y, 2-3 trait intercepts, 4-5 trait slopes on a covariate, 6-8 a unit group.
    const i64 neq = 8;
    Rows w;
    for (std::size_t u = 0; u < y.size(); ++u)
      for (i64 t = 1; t <= J; ++t) {
        std::vector<double> row(neq, 0.0);
        row[0] = y[u][static_cast<std::size_t>(t - 1)];
        row[static_cast<std::size_t>(t)] = 1.0;
        row[static_cast<std::size_t>(t + 2)] = 0.3 + 0.2 * static_cast<double>(u);
        row[static_cast<std::size_t>(5 + u % 3)] = 1.0;
        w.push_back(row);
      }
    const Design_mtx d = design_from(w);
    const i64 N = static_cast<i64>(w.size());
    Array1<double> responses = Array1<double>::sized(N);
    Array1<i64> index = Array1<i64>::sized(N);
    for (i64 r = 1; r <= N; ++r) {
      responses(r) = w[static_cast<std::size_t>(r - 1)][0];
      index(r) = r;
    }
    Array2<i64> sections = Array2<i64>::sized(3, 2);
    sections(1, 1) = U1 * J;
    sections(3, 1) = 1;
    sections(1, 2) = U2 * J;
    sections(3, 2) = 3;
    Error_handler perrh;
    Array2<i64> patterns;
    Array1<i64> lcode;
    i64 P = 0;
    g5vemv(perrh, G5vemv_args{.responses = responses, .index = index, .n_traits = J, .n_sections = 2,
                              .sections = sections, .patterns = patterns, .n_patterns = P, .lcode = lcode});
    ASSERT_EQ(P, 6);

    Structures s(4);
    const Full S1 = spd(2, 0.4), S2 = spd(2, 1.1);
    s.identity(1, U1);
    s.identity(2, J);
    s.struc(struc_class, 2) = vclass_us;
    s.identity(3, U2);
    const i64 p = amtxs_get_free_pos(s.errh, s.known);
    s.known.m(p).storage_type = mc.storage;
    s.known.m(p).ainv = Array1<double>::from({1.0, 0.5, 2.0, 1.5});
    s.struc(struc_class, 3) = -p;
    s.identity(4, J);
    s.struc(struc_class, 4) = vclass_us;
    // Each pattern's inverse, padded with zeros, from its section's trait matrix.
    for (i64 q = 1; q <= P; ++q) {
      const Full& S = patterns(2, q) / emv_structure_unit == 2 ? S1 : S2;
      Full pad(2);
      const i64 code = patterns(1, q);
      if (code == 3) {
        pad = lapack_inverse(S);
      } else {
        const i64 t = code == 2 ? 1 : 2;
        pad(t, t) = 1.0 / S(t, t);
      }
      patterns(3, q) = rowcode_dense;
      patterns(5, q) = s.put(vs_reference::packed(pad));
    }
    // Dense R^-1 over all records (zero rows for missing ones) and log|R| over the present ones.
    Full Rinv(N);
    double logdet_ref = 0.0;
    for (std::size_t u = 0; u < y.size(); ++u) {
      const bool first = u < static_cast<std::size_t>(U1);
      const double unit_weight = mc.weighted && !first ? s.known.m(p).ainv(static_cast<i64>(u) - U1 + 1) : 1.0;
      const double scale = first ? 1.7 : mc.sigma2 / unit_weight;
      const Full& S = first ? S1 : S2;
      std::vector<i64> pres;
      for (i64 t = 1; t <= J; ++t)
        if (y[u][static_cast<std::size_t>(t - 1)] != M) pres.push_back(t);
      if (pres.empty()) continue;
      Full sub(static_cast<i64>(pres.size()));
      for (i64 a = 1; a <= sub.n; ++a)
        for (i64 b = 1; b <= sub.n; ++b)
          sub(a, b) = scale * S(pres[static_cast<std::size_t>(a - 1)], pres[static_cast<std::size_t>(b - 1)]);
      logdet_ref += lapack_logdet(sub);
      const Full si = lapack_inverse(sub);
      for (i64 a = 1; a <= sub.n; ++a)
        for (i64 b = 1; b <= sub.n; ++b)
          Rinv(static_cast<i64>(u) * J + pres[static_cast<std::size_t>(a - 1)],
               static_cast<i64>(u) * J + pres[static_cast<std::size_t>(b - 1)]) = si(a, b);
    }
    Structure_evaluation ev;
    ev.work = std::move(s.work);
    ev.strdsc = s.strdsc;
    ev.gamdsc = s.gamdsc;
    ev.strldt = Array1<double>::sized(4, 0.0);
    Array1<double> gammas = Array1<double>::sized(1, 1.0);
    Array1<i64> exclude = Array1<i64>::sized(neq, 0);
    Assembly as(neq, 2, N);
    i64 total_skipped = 0;
    for (i64 sec = 1; sec <= 2; ++sec) {
      i64 skipped = -1;
      g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = sec == 1 ? 1 : U1 * J + 1,
                                  .n_records = (sec == 1 ? U1 : U2) * J, .first_structure = sec == 1 ? 1 : 3,
                                  .n_structures = 2, .exclude = exclude, .struc = s.struc, .ev = ev, .known = s.known,
                                  .gammas = gammas, .sigma2 = sec == 1 ? 1.7 : mc.sigma2, .root_weights = nullptr,
                                  .multivariate = 1, .n_traits = J, .lcode = &lcode, .first_unit = sec == 1 ? 0 : U1,
                                  .patterns = &patterns, .neq = neq, .neqd = 2, .xsmd = as.xsmd, .store = as.store,
                                  .logdet = as.logdet, .skipped = skipped, .dense_copy = true, .packed = &as.packed,
                                  .records_before = sec == 1 ? 0 : U1 * J});
      ASSERT_FALSE(as.errh.terminate);
      total_skipped += skipped;
    }
    EXPECT_EQ(total_skipped, 6);
    // Missing responses carry the missing code in W; R^-1 has zero rows there.
    Rows wz = w;
    for (auto& row : wz)
      if (row[0] == M) row[0] = 0.0;
    EXPECT_LT(max_abs_diff(read_store(as.xsmd, as.store, neq, 2), sandwich(wz, Rinv)), 1e-11);
    EXPECT_NEAR(as.logdet, logdet_ref, 1e-11);
    for (i64 r = 1; r <= N; ++r)
      for (i64 c = 1; c <= r; ++c)
        if (Rinv(r, r) != 0.0) {
          EXPECT_NEAR(as.packed(packed_lower(neq + r, neq + c)), Rinv(r, c), 1e-12) << r << "," << c;
        }
  }
}

TEST(G5vxxs, MultivariateStructureOfAModelClassIsRefused) {
  Structures s(2);
  s.identity(1, 1);
  s.struc(struc_class, 1) = vclass_ar;
  Structure_evaluation ev;
  const Design_mtx d = design_from({{1.0, 1.0}, {2.0, 1.0}});
  Array1<double> gammas = Array1<double>::sized(1, 1.0);
  Array1<i64> exclude = Array1<i64>::sized(2, 0);
  Array1<i64> lcode = Array1<i64>::sized(1, 1);
  Array2<i64> patterns = Array2<i64>::sized(5, 1);
  Assembly as(2, 1, 2);
  i64 skipped = 0;
  g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = 1, .n_records = 2, .first_structure = 1,
                              .n_structures = 2, .exclude = exclude, .struc = s.struc, .ev = ev, .known = s.known,
                              .gammas = gammas, .sigma2 = 1.0, .root_weights = nullptr, .multivariate = 1,
                              .n_traits = 2, .lcode = &lcode, .first_unit = 0, .patterns = &patterns, .neq = 2,
                              .neqd = 1, .xsmd = as.xsmd, .store = as.store, .logdet = as.logdet, .skipped = skipped,
                              .dense_copy = false, .packed = nullptr, .records_before = 0});
  EXPECT_TRUE(as.errh.terminate);
  EXPECT_NE(eht_last_message(as.errh).find("Invalid Multivariate Error Structure"), std::string::npos);
}

// Row r's chain as (column, value) pairs, the head first.
std::vector<std::pair<i64, double>> chain(const Sparse_mtx_llist& st, i64 r) {
  std::vector<std::pair<i64, double>> out;
  for (i64 e = r;; e = st.IX(2, e)) {
    out.emplace_back(st.IX(1, e), st.X(e));
    if (st.IX(2, e) <= 0) break;
  }
  return out;
}

// A store filled by adding products one by one and its twin filled through
// a batch, with the dense block they share.
struct Two_stores {
  Error_handler e1, e2;
  Sparse_mtx_llist by_one, merged;
  Array1<double> xsmd;
  Two_stores(i64 neq, i64 neqd) : xsmd(Array1<double>::sized(packed_lower(neqd, neqd), 0.0)) {
    eqs_init_store(e1, by_one, neq, neqd, 0);
    eqs_init_store(e2, merged, neq, neqd, 0);
  }
};

// The two stores hold the same rows 1..rows: untouched alike, and the same
// columns and values in the same chains, bit for bit.
void expect_same_stores(const Two_stores& t, i64 rows) {
  ASSERT_FALSE(t.e1.terminate);
  ASSERT_FALSE(t.e2.terminate);
  EXPECT_EQ(t.merged.LX, t.by_one.LX);
  for (i64 r = 1; r <= rows; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(t.merged.IX(2, r) == eqs_untouched, t.by_one.IX(2, r) == eqs_untouched);
    EXPECT_EQ(chain(t.merged, r), chain(t.by_one, r));
  }
}

struct Batch_case {
  const char* name;
  i64 bound;       // products held before a merge (0: the default)
  i64 products;
  bool earlier;    // rows already hold elements (an earlier section)
};

TEST(G5vxxsBatch, MergesAsAddingOneByOne) {
  constexpr i64 neq = 40, neqd = 4;
  for (const Batch_case& cs : {Batch_case{"many merges", 3, 900, true}, Batch_case{"one merge", 0, 900, true},
                               Batch_case{"into a fresh store", 7, 400, false},
                               Batch_case{"row heads and diagonals only", 5, 60, false}}) {
    SCOPED_TRACE(cs.name);
    test::Portable_random rng{20261219};
    Two_stores two(neq, neqd);
    auto& [e1, e2, by_one, merged, xsmd] = two;
    auto draw = [&](i64& i, i64& j) {
      i = neqd + 1 + static_cast<i64>(rng.uniform() * (neq - neqd - 4));  // the last rows stay untouched
      if (cs.products < 100) {
        j = rng.uniform() < 0.5 ? 1 : i;
      } else {
        j = 1 + static_cast<i64>(rng.uniform() * static_cast<double>(i));
      }
    };
    if (cs.earlier) {
      for (i64 k = 0; k < 150; ++k) {
        i64 i = 0, j = 0;
        draw(i, j);
        const double v = rng.normal();
        eqs_add(e1, xsmd, by_one, neqd, i, j, v);
        eqs_add(e2, xsmd, merged, neqd, i, j, v);
      }
    }
    Sparse_batch b;
    ASSERT_TRUE(g5vxxs_detail::allocate_batch(e2, b, neq, neqd, cs.bound));
    for (i64 k = 0; k < cs.products; ++k) {
      i64 i = 0, j = 0;
      draw(i, j);
      // Values of very different sizes, so a change of summation order shows.
      const double v = rng.normal() * std::pow(10.0, static_cast<double>(static_cast<i64>(rng.uniform() * 12) - 6));
      eqs_add(e1, xsmd, by_one, neqd, i, j, v);
      ASSERT_TRUE(g5vxxs_detail::batch_room(e2, b, merged, 1));
      g5vxxs_detail::batch_put(b, i, j, v);
    }
    g5vxxs_detail::flush_batch(e2, b, merged);
    EXPECT_EQ(b.count, 0);
    expect_same_stores(two, neq - neqd);
  }
}

// Records of a random factor's levels whose fixed levels come in no order
// (the levels of one random level mostly repeat, now and then one new): the
// store's rows gain elements ahead of those the last record's products went
// to (an insertion moves the element it lands before), and work kept from
// that assembly then serves a store of other records. Every store is the
// one the records' products give when added one by one with the store's add
// rule in record order: the same chains, bit for bit.
TEST(G5vxxs, DirectAddsGiveTheStoreOfAddingOneByOne) {
  constexpr i64 fixed_levels = 9, random_levels = 4, neq = 1 + fixed_levels + random_levels, neqd = 1, n = 150;
  Structures s(1);
  s.identity(1, n);
  Array1<double> gammas = Array1<double>::from({1.0});
  Structure_evaluation ev;
  ev.work = std::move(s.work);
  ev.strdsc = s.strdsc;
  ev.gamdsc = s.gamdsc;
  ev.strldt = Array1<double>::from({0.0});
  Array1<i64> exclude = Array1<i64>::sized(neq, 0);
  G5vxxs_work kept;
  for (const std::uint64_t seed : {20261219u, 77u}) {
    SCOPED_TRACE(seed);
    test::Portable_random rng{seed};
    Rows w;
    for (i64 r = 1; r <= n; ++r) {
      std::vector<double> row(static_cast<std::size_t>(neq), 0.0);
      const i64 level = static_cast<i64>(rng.uniform() * random_levels);
      // A level's usual fixed level, or (one record in four) any other.
      const i64 fixed = rng.uniform() < 0.25 ? static_cast<i64>(rng.uniform() * fixed_levels) : 2 * level;
      row[0] = rng.normal() * std::pow(10.0, static_cast<double>(static_cast<i64>(rng.uniform() * 8) - 4));
      row[static_cast<std::size_t>(1 + fixed)] = 0.5 + rng.uniform();
      row[static_cast<std::size_t>(1 + fixed_levels + level)] = 1.0;
      w.push_back(row);
    }
    const Design_mtx d = design_from(w);
    const double sigma2 = 1.7;
    Assembly as(neq, neqd, n);
    i64 skipped = -1;
    g5vxxs(as.errh, G5vxxs_args{.design = d, .first_record = 1, .n_records = n, .first_structure = 1,
                                .n_structures = 1, .exclude = exclude, .struc = s.struc, .ev = ev, .known = s.known,
                                .gammas = gammas, .sigma2 = sigma2, .root_weights = nullptr, .multivariate = 0,
                                .n_traits = 1, .lcode = nullptr, .first_unit = 0, .patterns = nullptr, .neq = neq,
                                .neqd = neqd, .xsmd = as.xsmd, .store = as.store, .logdet = as.logdet,
                                .skipped = skipped, .dense_copy = false, .packed = nullptr, .records_before = 0,
                                .work = &kept});
    ASSERT_FALSE(as.errh.terminate);
    // Every row stays short enough for the direct adds: the batch's products
    // and its merge's marks are never laid out.
    EXPECT_EQ(kept.batch.capacity, 0);
    EXPECT_FALSE(kept.batch.row.allocated());
    EXPECT_FALSE(kept.batch.acc.allocated());
    // The reference: record by record, each entry's products with the
    // entries before it and itself, x_c (x_j / sigma2) added one by one.
    Error_handler errh;
    Sparse_mtx_llist by_one;
    Array1<double> xsmd = Array1<double>::sized(packed_lower(neqd, neqd), 0.0);
    eqs_init_store(errh, by_one, neq, neqd, 0);
    const double wt = 1.0 / sigma2;
    for (i64 r = 1; r <= n; ++r) {
      const i64 first = d.row_start(r) + 1, last = r < n ? d.row_start(r + 1) : d.nentries;
      for (i64 e = first; e <= last; ++e)
        for (i64 k = first; k <= e; ++k)
          eqs_add(errh, xsmd, by_one, neqd, d.columns(e), d.columns(k), d.values(e) * (d.values(k) * wt));
    }
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(as.xsmd(1), xsmd(1));
    EXPECT_EQ(as.store.LX, by_one.LX);
    for (i64 r = 1; r <= neq - neqd; ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(chain(as.store, r), chain(by_one, r));
    }
  }
}

// Products in runs taken at once (a record's products for one row): the
// batch is laid out at the first run, for the products it was told to
// expect, and grows or merges within a run that the bound or the first
// capacity cannot hold (a bound met inside one record's products). Every
// case gives the chains of adding the products one by one, bit for bit.
struct Run_case {
  const char* name;
  i64 bound;     // products held before a merge (0: the default)
  i64 expected;  // products the batch is told to expect
  i64 run;       // products taken at once
};

TEST(G5vxxsBatch, RunsLargerThanTheBatchMergeAsAddingOneByOne) {
  constexpr i64 neq = 60, neqd = 3, runs = 40;
  for (const Run_case& cs : {Run_case{"a run beyond the bound", 5, 0, 9},
                             Run_case{"a run beyond the first capacity", 0, 3, 100},
                             Run_case{"first capacity as expected", 0, 500, 12},
                             Run_case{"bound and run equal", 8, 8, 8}}) {
    SCOPED_TRACE(cs.name);
    test::Portable_random rng{20261225};
    Two_stores two(neq, neqd);
    auto& [e1, e2, by_one, merged, xsmd] = two;
    Sparse_batch b;
    ASSERT_TRUE(g5vxxs_detail::allocate_batch(e2, b, neq, neqd, cs.bound, cs.expected));
    // Nothing but the direct adds' lengths before the first product.
    EXPECT_EQ(b.capacity, 0);
    EXPECT_FALSE(b.row.allocated());
    EXPECT_FALSE(b.col_tag.allocated());
    EXPECT_TRUE(g5vxxs_detail::batch_kept(b, neq, neqd));
    for (i64 t = 0; t < runs; ++t) {
      const i64 i = neqd + 1 + static_cast<i64>(rng.uniform() * (neq - neqd - 2));
      ASSERT_TRUE(g5vxxs_detail::batch_room(e2, b, merged, cs.run));
      ASSERT_GE(b.capacity - b.count, cs.run);
      for (i64 k = 0; k < cs.run; ++k) {
        const i64 j = 1 + static_cast<i64>(rng.uniform() * static_cast<double>(i));
        const double v = rng.normal() * std::pow(10.0, static_cast<double>(static_cast<i64>(rng.uniform() * 12) - 6));
        eqs_add(e1, xsmd, by_one, neqd, i, j, v);
        g5vxxs_detail::batch_put(b, i, j, v);
      }
    }
    EXPECT_TRUE(g5vxxs_detail::batch_kept(b, neq, neqd));
    g5vxxs_detail::flush_batch(e2, b, merged);
    expect_same_stores(two, neq - neqd);
  }
}

TEST(G5vxxsBatch, ABrokenRowIsAnInternalError) {
  constexpr i64 neq = 6, neqd = 2;
  Error_handler errh;
  Sparse_mtx_llist st;
  Array1<double> xsmd = Array1<double>::sized(packed_lower(neqd, neqd), 0.0);
  eqs_init_store(errh, st, neq, neqd, 0);
  eqs_add(errh, xsmd, st, neqd, 5, 3, 1.0);  // row 3: head, column 3, diagonal 5
  st.IX(1, g5vxii(5, st, neqd)) = 4;          // the row now ends below its equation
  Sparse_batch b;
  ASSERT_TRUE(g5vxxs_detail::allocate_batch(errh, b, neq, neqd));
  ASSERT_TRUE(g5vxxs_detail::batch_room(errh, b, st, 1));
  g5vxxs_detail::batch_put(b, 5, 2, 1.0);
  g5vxxs_detail::flush_batch(errh, b, st);
  EXPECT_TRUE(errh.terminate);
  EXPECT_NE(eht_last_message(errh).find("Sparse matrix linked list not set up as expected"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
