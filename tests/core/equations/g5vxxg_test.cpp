// The random-effect part against a dense reference: W'R^-1W + G^-1 with G^-1
// block-diagonal over terms, built in the test from the same matrices: a
// single parameter (including untouched equations), an identity structure, a
// pedigree A-inverse (built from its relationship matrix by LAPACK), products
// with a known matrix, with an identity on either side, three factors, a term
// of another pass left out; known matrices smaller and larger than the term,
// the zero-diagonal check and a storage kind that is refused.
#include "equations/g5vxxg.hpp"

#include <gtest/gtest.h>

#include "eqasm_support.hpp"
#include "equations/g5vxxs.hpp"

namespace tarvex {
namespace {

using namespace eqasm_test;
using vs_reference::kron;
using vs_reference::lapack_inverse;
using Rows = std::vector<std::vector<double>>;

// The relationship matrix of a pedigree (sire, dam; 0 unknown) by the tabular method.
Full relationship(const std::vector<std::array<i64, 2>>& ped) {
  const i64 n = static_cast<i64>(ped.size());
  Full a(n);
  for (i64 i = 1; i <= n; ++i) {
    const i64 s = ped[static_cast<std::size_t>(i - 1)][0], d = ped[static_cast<std::size_t>(i - 1)][1];
    for (i64 j = 1; j < i; ++j) {
      const double v = 0.5 * ((s ? a(j, s) : 0.0) + (d ? a(j, d) : 0.0));
      a(i, j) = a(j, i) = v;
    }
    a(i, i) = 1.0 + (s && d ? 0.5 * a(s, d) : 0.0);
  }
  return a;
}

i64 put_known_sparse(Structures& s, const Full& m) {
  const i64 p = amtxs_get_free_pos(s.errh, s.known);
  const auto rows = vs_reference::sparse_rows(m);
  s.known.m(p).storage_type = storage_sparse;
  s.known.m(p).nrow = m.n;
  s.known.m(p).ainv = rows.values;
  s.known.m(p).lainv = rows.index;
  return p;
}

void add_block(Full& c, i64 off, const Full& b) {
  for (i64 i = 1; i <= b.n; ++i)
    for (i64 j = 1; j <= b.n; ++j) c(off + i, off + j) += b(i, j);
}

Full scaled(const Full& a, double s) {
  Full b = a;
  for (double& v : b.v) v *= s;
  return b;
}

Full identity(i64 n) {
  Full a(n);
  for (i64 i = 1; i <= n; ++i) a(i, i) = 1.0;
  return a;
}

struct Fit {
  Structures s{16};
  Structure_evaluation ev;
  Error_handler errh;
  Sparse_mtx_llist store;
  Array1<double> xsmd;
  i64 neq = 0, neqd = 0;
  std::int32_t zero_specific = -1;
  void start(i64 neq_, i64 neqd_) {
    neq = neq_;
    neqd = neqd_;
    eqs_init_store(errh, store, neq, neqd, 0);
    xsmd = Array1<double>::sized(packed_lower(neqd, neqd), 0.0);
    ev.work = std::move(s.work);
    ev.strdsc = s.strdsc;
    ev.gamdsc = s.gamdsc;
  }
  void random(const std::vector<i64>& sizes, const std::vector<i64>& codes, const std::vector<i64>& marks,
              const Array1<double>& gammas, i64 check = 0) {
    const Array1<i64> size = Array1<i64>::from(sizes), code = Array1<i64>::from(codes), mark = Array1<i64>::from(marks);
    g5vxxg(errh, G5vxxg_args{.xsmd = xsmd, .store = store, .neqd = neqd, .neq = neq,
                             .n_terms = static_cast<i64>(sizes.size()), .term_size = size, .term_mark = mark,
                             .pass_mark = 1, .gammas = gammas, .term_code = code, .struc = s.struc, .ev = ev,
                             .known = s.known, .zero_diagonal_check = check, .zero_specific = zero_specific});
  }
};

TEST(G5vxxg, SeveralTermsAgainstDense) {
  Fit fit;
  Structures& s = fit.s;
  const Full A = relationship({{0, 0}, {0, 0}, {1, 2}, {1, 0}, {3, 4}});
  const Full Ainv = lapack_inverse(A);
  // Terms (equations after y): 1 fixed (2), 2 gamma=4 (3), 3 identity with scale 0.5 (3),
  // 4 0.8 A^-1 (5), 5 U^-1 x A^-1 (10), 6 D^-1 x I3 (6), 7 I3 x E^-1 (6),
  // 8 I2 x F^-1 x H^-1 (8), 9 gamma of another pass (2).
  const std::vector<i64> sizes = {2, 3, 3, 5, 10, 6, 6, 8, 2};
  s.identity(1, 3);
  s.strdsc(12, 1) = s.put(Array1<double>::from({0.5}));
  const i64 pa = put_known_sparse(s, Ainv);
  s.identity(2, 5);
  s.struc(struc_class, 2) = -pa;
  s.strdsc(12, 2) = s.put(Array1<double>::from({0.8}));
  const Full U = spd(2, 0.2), D = spd(2, 0.6), E = spd(2, 0.9), F = spd(2, 1.3), H = spd(2, 0.05);
  s.dense(3, U);
  s.identity(4, 5);
  s.struc(struc_class, 4) = -pa;
  s.dense(5, D);
  s.identity(6, 3);
  s.identity(7, 3);
  s.dense(8, E);
  s.identity(9, 2);
  s.dense(10, F);
  s.dense(11, H);
  const std::vector<i64> codes = {0, 1, 10001, 10002, 20003, 20005, 20007, 30009, 2};
  const std::vector<i64> marks = {0, 0, 0, 1, 0, 0, 0, 0, 2};
  i64 neq = 1;
  for (i64 z : sizes) neq += z;
  // Records touch y, the fixed term, levels 1-2 of term 2 and term 4's animals.
  Rows w;
  for (i64 r = 1; r <= 8; ++r) {
    std::vector<double> row(static_cast<std::size_t>(neq), 0.0);
    row[0] = 1.0 + 0.25 * static_cast<double>(r * r % 7);
    row[static_cast<std::size_t>(1 + r % 2)] = 1.0;
    row[static_cast<std::size_t>(3 + r % 2)] = 1.0;
    row[static_cast<std::size_t>(9 + r % 5)] = 1.0;
    w.push_back(row);
  }
  const Design_mtx d = design_from(w);
  s.identity(12, 8);  // the residual: sigma^2 = 1.3
  fit.start(neq, 4);
  Array1<double> gammas = Array1<double>::from({4.0, 7.0});
  fit.ev.strldt = Array1<double>::sized(12, 0.0);
  Array1<i64> exclude = Array1<i64>::sized(neq, 0);
  double logdet = 0.0;
  i64 skipped = 0;
  g5vxxs(fit.errh, G5vxxs_args{.design = d, .first_record = 1, .n_records = 8, .first_structure = 12,
                               .n_structures = 1, .exclude = exclude, .struc = s.struc, .ev = fit.ev, .known = s.known,
                               .gammas = gammas, .sigma2 = 1.3, .root_weights = nullptr, .multivariate = 0,
                               .n_traits = 1, .lcode = nullptr, .first_unit = 0, .patterns = nullptr, .neq = neq,
                               .neqd = 4, .xsmd = fit.xsmd, .store = fit.store, .logdet = logdet, .skipped = skipped,
                               .dense_copy = false, .packed = nullptr, .records_before = 0});
  ASSERT_FALSE(fit.errh.terminate);
  fit.random(sizes, codes, marks, gammas);
  ASSERT_FALSE(fit.errh.terminate);
  EXPECT_EQ(fit.errh.count, 0);

  Full ref = sandwich(w, scaled(identity(8), 1.0 / 1.3));
  add_block(ref, 3, scaled(identity(3), 0.25));
  add_block(ref, 6, scaled(identity(3), 0.5));
  add_block(ref, 9, scaled(Ainv, 0.8));
  add_block(ref, 14, kron(U, Ainv));
  add_block(ref, 24, kron(D, identity(3)));
  add_block(ref, 30, kron(identity(3), E));
  add_block(ref, 36, kron(kron(identity(2), F), H));
  const Full got = read_store(fit.xsmd, fit.store, neq, 4);
  EXPECT_LT(max_abs_diff(got, ref), 1e-12);
  // Term 9 (another pass) is left out: its rows stay untouched.
  EXPECT_EQ(fit.store.IX(2, neq - 1 - 4), eqs_untouched);
  EXPECT_EQ(fit.store.IX(2, neq - 4), eqs_untouched);
}

TEST(G5vxxg, KnownMatrixSizesZeroDiagonalAndRefusedKind) {
  struct Case {
    const char* name;
    i64 order;           // of the known matrix; the term has 4 levels
    bool warns;
  };
  for (const Case& cs : {Case{"smaller", 3, false}, Case{"larger", 6, true}}) {
    SCOPED_TRACE(cs.name);
    Fit fit;
    const Full K = spd(cs.order, 0.5);
    const i64 p = put_known_sparse(fit.s, K);
    fit.s.identity(1, 4);
    fit.s.struc(struc_class, 1) = -p;
    fit.s.strdsc(12, 1) = fit.s.put(Array1<double>::from({2.0}));
    fit.start(5, 1);
    fit.random({4}, {10001}, {0}, Array1<double>::sized(1, 1.0));
    ASSERT_FALSE(fit.errh.terminate);
    EXPECT_EQ(fit.errh.count, cs.warns ? 1 : 0);
    if (cs.warns) {
      EXPECT_EQ(eht_last_message(fit.errh), "nrm/grm matrix is not the expected size");
    }
    Full ref(5);
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= 4; ++j)
        if (i <= cs.order && j <= cs.order) ref(1 + i, 1 + j) = 2.0 * K(i, j);
    for (i64 i = cs.order + 1; i <= 4; ++i) ref(1 + i, 1 + i) = 2.0;
    EXPECT_LT(max_abs_diff(read_store(fit.xsmd, fit.store, 5, 1), ref), 1e-13);
  }
  // A zero diagonal in the known matrix on an equation that a record touched.
  {
    Fit fit;
    Full K(2);
    K(1, 1) = 0.0;
    K(2, 2) = 1.0;
    const i64 p = amtxs_get_free_pos(fit.s.errh, fit.s.known);
    fit.s.known.m(p).storage_type = storage_diagonal;
    fit.s.known.m(p).nrow = 2;
    fit.s.known.m(p).ainv = Array1<double>::from({0.0, 1.0});
    fit.s.identity(1, 2);
    fit.s.struc(struc_class, 1) = -p;
    fit.start(3, 1);
    eqs_add(fit.errh, fit.xsmd, fit.store, 1, 2, 2, 3.0);  // a record's contribution
    fit.random({2}, {10001}, {0}, Array1<double>::sized(1, 1.0), 1);
    EXPECT_EQ(eht_last_message(fit.errh), " Unexpected data when GRM diagonal element is ZERO");
  }
  {
    Fit fit;
    const i64 p = amtxs_get_free_pos(fit.s.errh, fit.s.known);
    fit.s.known.m(p).storage_type = 6;
    fit.s.known.m(p).nrow = 2;
    fit.s.identity(1, 2);
    fit.s.struc(struc_class, 1) = -p;
    fit.start(3, 1);
    fit.random({2}, {10001}, {0}, Array1<double>::sized(1, 1.0));
    EXPECT_TRUE(fit.errh.terminate);
    EXPECT_EQ(eht_last_message(fit.errh), "unhandled type with value 6");
  }
}

TEST(G5vxxg, SingleParameterTermWithZeroIsSkipped) {
  Fit fit;
  fit.start(4, 2);
  fit.random({3}, {1}, {0}, Array1<double>::from({0.0}));
  EXPECT_EQ(max_abs_diff(read_store(fit.xsmd, fit.store, 4, 2), Full(4)), 0.0);
  EXPECT_EQ(fit.store.IX(2, 1), eqs_untouched);
}

}  // namespace
}  // namespace tarvex
