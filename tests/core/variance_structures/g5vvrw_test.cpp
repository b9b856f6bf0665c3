// Structure row server for the core row codes: the level walk through a
// product, band, Toeplitz, diagonal and dense rows, known matrices (sparse,
// dense, diagonal) against their dense forms, derivative rows with and
// without a stored inverse against dense W E W products, both scalings, and
// the inverse scale of a univariate section.
#include "variance_structures/g5vvrw.hpp"

#include <gtest/gtest.h>

#include <map>

#include "variance_structures/der_mtx_id.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;

struct Server {
  Error_handler errh;
  Ainv_mtxs work;
  Ainv_mtxs known;
  std::array<i64, 16> struc{};
  Array1<i64> cursor;
  Server() { struc[struc_formed - 1] = 1; }

  // A work-store entry holding the values; returns its identifier.
  i64 put(const std::vector<double>& v) {
    i64 id = 0, pos = 0;
    setup_der_mtx_id(errh, work, {.vector_length = static_cast<i64>(v.size()), .out = {&id, &pos}});
    for (std::size_t k = 0; k < v.size(); ++k) work.m(pos).ainv(static_cast<i64>(k) + 1) = v[k];
    return id;
  }
  // Row r (1-based) as column -> value.
  std::map<i64, double> row(i64 n, i64 r, std::array<i64, 3> triple, i64 b = 0, i64 vclass = 0) {
    Array1<double> values = Array1<double>::sized(n, -99.0);
    Array1<i64> cols = Array1<i64>::sized(n + 2);
    i64 count = 0, index = r - 1;
    g5vvrw(errh, G5vvrw_args{.row = values, .cols = cols, .count = count, .index = index, .n = n,
                             .triple = triple.data(), .struc = struc.data(), .work = work, .b = b, .vclass = vclass,
                             .known = known, .cursor = cursor});
    std::map<i64, double> out;
    for (i64 k = 1; k <= count; ++k) out[cols(k)] = values(cols(k));
    return out;
  }
};

using Row = std::map<i64, double>;

TEST(G5vvrw, LevelWalkAndStoredLayouts) {
  Server s;
  // Combined index 7 over an inner factor of order 3: row 2, 2 left for the outer factor.
  Array1<double> values = Array1<double>::sized(3);
  Array1<i64> cols = Array1<i64>::sized(3);
  i64 count = 0, index = 7;
  const std::array<i64, 3> ident{0, 0, 0};
  g5vvrw(s.errh, G5vvrw_args{.row = values, .cols = cols, .count = count, .index = index, .n = 3,
                             .triple = ident.data(), .struc = s.struc.data(), .work = s.work, .b = 0, .vclass = 0,
                             .known = s.known, .cursor = s.cursor});
  EXPECT_EQ(index, 2);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cols(1), 2);
  EXPECT_EQ(values(2), 1.0);

  // Tridiagonal of order 4: diagonal 1..4, off-diagonal 11..13.
  const i64 band = s.put({1, 2, 3, 4, 11, 12, 13});
  EXPECT_EQ(s.row(4, 1, {3, 0, band}), (Row{{1, 1.0}, {2, 11.0}}));
  EXPECT_EQ(s.row(4, 4, {3, 0, band}), (Row{{3, 13.0}, {4, 4.0}}));
  // Half-width 3 of order 5: every band read back against a dense band matrix.
  std::vector<double> b3;
  Full dense(5);
  for (i64 t = 0; t <= 3; ++t)
    for (i64 k = 1; k + t <= 5; ++k) {
      const double v = 10.0 * static_cast<double>(t) + static_cast<double>(k);
      b3.push_back(v);
      dense(k, k + t) = dense(k + t, k) = v;
    }
  const i64 hept = s.put(b3);
  for (i64 r = 1; r <= 5; ++r) {
    SCOPED_TRACE(r);
    Row expect;
    for (i64 c = 1; c <= 5; ++c)
      if (std::llabs(r - c) <= 3) expect[c] = dense(r, c);
    EXPECT_EQ(s.row(5, r, {5, 0, hept}), expect);
  }
  // Toeplitz first row (1, 0.6, 0.36).
  const i64 toe = s.put({1.0, 0.6, 0.36});
  EXPECT_EQ(s.row(3, 2, {2, 0, toe}), (Row{{1, 0.6}, {2, 1.0}, {3, 0.6}}));
  // Dense packed with a zero left out, and an all-zero row.
  const i64 packed_id = s.put({2.0, 0.0, 3.0, 1.0, 0.0, 0.0});
  EXPECT_EQ(s.row(3, 2, {9, 0, packed_id}), (Row{{2, 3.0}}));
  EXPECT_EQ(s.row(3, 3, {9, 0, packed_id}), (Row{{1, 1.0}}));
  const i64 zero_id = s.put({0.0, 0.0, 0.0});
  EXPECT_EQ(s.row(2, 2, {9, 0, zero_id}), (Row{{2, 0.0}}));
  // Diagonal, with a missing value giving an empty row.
  const i64 diag = s.put({5.0, gamma_missing});
  EXPECT_EQ(s.row(2, 1, {8, 0, diag}), (Row{{1, 5.0}}));
  EXPECT_EQ(s.row(2, 2, {8, 0, diag}), Row{});
  // Halved order (m = 2, q = 2): the two forms of rows above and below q.
  s.struc[struc_formed - 1] = 2;
  EXPECT_EQ(s.row(4, 1, {8, 0, diag}), (Row{{3, 1.0}}));
  EXPECT_EQ(s.row(4, 3, {8, 0, diag}), (Row{{1, 1.0}, {3, -5.0}}));
  const i64 p2 = s.put({2.0, 0.5, 3.0});
  EXPECT_EQ(s.row(4, 4, {9, 0, p2}), (Row{{2, 1.0}, {3, -0.5}, {4, -3.0}}));
  EXPECT_FALSE(s.errh.terminate);
}

TEST(G5vvrw, KnownMatricesScaled) {
  Server s;
  const Full a = sparse_spd(5);
  Sparse_rows sp = sparse_rows(a);
  const i64 p1 = amtxs_register_to_ainv(s.errh, s.known, 1);
  const i64 p2 = amtxs_register_to_ainv(s.errh, s.known, 2);
  const i64 p3 = amtxs_register_to_ainv(s.errh, s.known, 3);
  amtx_create(s.errh, s.known.m(p1), storage_sparse,
              {.nrow = 5, .nnz = sp.values.size(), .values = &sp.values, .indices = &sp.index});
  Array1<double> dp = packed(a);
  amtx_create(s.errh, s.known.m(p2), storage_dense, {.nrow = 5, .values = &dp});
  Array1<double> dg = Array1<double>::from({1.0, 2.0, 3.0, 4.0, 5.0});
  amtx_create(s.errh, s.known.m(p3), storage_diagonal, {.nrow = 5, .values = &dg});
  const i64 val = s.put({0.5});
  for (i64 r = 1; r <= 5; ++r) {  // the sparse rows in ascending order, as the cursors need
    SCOPED_TRACE(r);
    Row expect;
    for (i64 c = 1; c <= 5; ++c)
      if (a(r, c) != 0.0) expect[c] = 0.5 * a(r, c);
    EXPECT_EQ(s.row(5, r, {0, 0, val}, 0, -p1), expect);
    Row full;
    for (i64 c = 1; c <= 5; ++c) full[c] = 0.5 * a(r, c);
    EXPECT_EQ(s.row(5, r, {0, 0, val}, 0, -p2), full);
    EXPECT_EQ(s.row(5, r, {0, 0, val}, 0, -p3), (Row{{r, 0.5 * static_cast<double>(r)}}));
  }
  EXPECT_EQ(s.row(5, 2, {0, 0, val}, 0, 0), (Row{{2, 0.5}}));
  EXPECT_FALSE(s.errh.terminate);
  // A known matrix of a kind the server cannot read.
  Error_handler& e = s.errh;
  const i64 p4 = amtxs_register_to_ainv(e, s.known, 4);
  amtx_create(e, s.known.m(p4), storage_vector, {.nrow = 5, .reserve = true});
  s.row(5, 1, {0, 0, val}, 0, -p4);
  EXPECT_TRUE(e.terminate);
  EXPECT_EQ(e.message(e.count).message, "fixed ainverse");
}

TEST(G5vvrw, DerivativeRows) {
  Server s;
  // Without a matrix: element (3, 2) of an unstructured matrix, band 1, a diagonal level.
  EXPECT_EQ(s.row(3, 3, {1005, 0, 0}), (Row{{2, 1.0}}));
  EXPECT_EQ(s.row(3, 2, {1005, 0, 0}), (Row{{3, 1.0}}));
  EXPECT_EQ(s.row(3, 1, {1005, 0, 0}), Row{});
  EXPECT_EQ(s.row(3, 2, {1003, 0, 0}), (Row{{2, 1.0}}));
  EXPECT_EQ(s.row(4, 2, {5001, 0, 0}), (Row{{1, 1.0}, {3, 1.0}}));
  EXPECT_EQ(s.row(3, 2, {102, 0, 0}), (Row{{2, 1.0}}));
  EXPECT_EQ(s.row(3, 1, {102, 0, 0}), Row{});
  const i64 vec = s.put({3.0, 2.0});
  EXPECT_EQ(s.row(2, 2, {102, 0, vec}), (Row{{2, 4.0}}));
  // With the stored inverse W: rows of W E W against dense products.
  Full v(4);
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 4; ++j) v(i, j) = std::pow(0.5, static_cast<double>(std::llabs(i - j))) + (i == j ? 1.0 : 0.0);
  const Full w = lapack_inverse(v);
  const Array1<double> wp = packed(w);
  const i64 wid = s.put(wp.vec());
  auto check = [&](i64 code, const Full& e) {
    const Full wew = product(product(w, e), w);
    for (i64 r = 1; r <= 4; ++r) {
      const Row got = s.row(4, r, {code, 0, wid});
      ASSERT_EQ(got.size(), 4u);
      for (i64 c = 1; c <= 4; ++c) EXPECT_NEAR(got.at(c), wew(r, c), 1e-13);
    }
  };
  Full e32(4);
  e32(3, 2) = e32(2, 3) = 1.0;
  {
    SCOPED_TRACE("us (3,2)");
    check(1005, e32);
  }
  Full e33(4);
  e33(3, 3) = 1.0;
  {
    SCOPED_TRACE("us (3,3)");
    check(1006, e33);
  }
  {
    SCOPED_TRACE("correlation (3,2)");
    Full e(4);
    e(3, 2) = e(2, 3) = 1.0;
    check(5103, e);  // packed position 3 is (2, 2): the strictly lower (3, 2)
  }
  {
    SCOPED_TRACE("band 2");
    Full b2(4);
    for (i64 i = 1; i + 2 <= 4; ++i) b2(i, i + 2) = b2(i + 2, i) = 1.0;
    check(5002, b2);
  }
  // Central differences: d V^-1 / d v32 = -W E32 W.
  const double h = 1e-6;
  Full vp = v, vm = v;
  vp(3, 2) += h;
  vp(2, 3) += h;
  vm(3, 2) -= h;
  vm(2, 3) -= h;
  const Full ip = lapack_inverse(vp), im = lapack_inverse(vm);
  const Row got = s.row(4, 1, {1005, 0, wid});
  for (i64 c = 1; c <= 4; ++c) EXPECT_NEAR(got.at(c), -(ip(1, c) - im(1, c)) / (2 * h), 1e-7);
  EXPECT_FALSE(s.errh.terminate);
}

TEST(G5vvrw, Scalings) {
  Server s;
  const i64 common = s.put({4.0});
  const i64 mat = s.put({1.0, 0.5, 1.0});
  EXPECT_EQ(s.row(2, 1, {9, -common, mat}, 0), (Row{{1, 4.0}, {2, 2.0}}));
  EXPECT_EQ(s.row(2, 1, {9, -common, mat}, -1), (Row{{1, 16.0}, {2, 8.0}}));
  EXPECT_EQ(s.row(2, 1, {9, -common, mat}, 1), (Row{{1, 1.0}, {2, 0.5}}));
  EXPECT_EQ(s.row(3, 1, {9, -common, s.put({1, 0, 1, 0, 0, 1})}, 2), (Row{{1, 4.0}}));  // b = n - 1
  // Per-level scales s = (2, 3): V = S C S.
  const i64 sc = s.put({2.0, 3.0});
  EXPECT_EQ(s.row(2, 1, {9, sc, mat}, 0), (Row{{1, 4.0}, {2, 3.0}}));
  EXPECT_EQ(s.row(2, 1, {9, sc, mat}, 2), (Row{{1, 0.0}, {2, 0.5 * 0.5 * 2.0 / 3.0}}));
  EXPECT_EQ(s.row(2, 1, {9, sc, mat}, 1), (Row{{1, 1.0}, {2, 0.5 * 0.5 * 3.0 / 2.0}}));
  EXPECT_EQ(s.row(2, 1, {9, sc, mat}, -2), (Row{{1, 0.0}, {2, 0.5 * 0.5 * 2.0 * 27.0}}));
  EXPECT_EQ(s.row(2, 1, {9, sc, mat}, -1), (Row{{1, 2.0 * 0.5 * 2.0 * 8.0}, {2, 0.5 * 0.5 * 3.0 * 8.0}}));
  EXPECT_FALSE(s.errh.terminate);
  // Codes without a definition are internal errors.
  for (i64 code : {1, 6, 7, 50}) {
    SCOPED_TRACE(code);
    Server t;
    t.row(2, 1, {code, 0, t.put({1.0})});
    EXPECT_TRUE(t.errh.terminate);
    EXPECT_EQ(t.errh.message(t.errh.count).message, "undefined structure");
  }
}

TEST(G5vvrw, InverseScaleOfAUnivariateSection) {
  Error_handler errh;
  Ainv_mtxs known;
  const i64 p = amtxs_register_to_ainv(errh, known, 1);
  amtx_create(errh, known.m(p), storage_diagonal, {.nrow = 3, .reserve = true});
  Array2<i64> struc = Array2<i64>::sized(16, 2);
  struc(struc_nparam, 1) = 1;
  struc(struc_first, 1) = 1;
  struc(struc_class, 2) = -p;
  struc(struc_nparam, 2) = 1;
  struc(struc_first, 2) = 1;
  const Array1<double> gammas = Array1<double>::from({0.5});
  i64 kind = 0;
  double inv = 0.0, kinv = 0.0;
  get_wt_info_uni(errh, {.d = 1, .struc = struc, .known = known, .j = 1, .sigma = 2.0, .gammas = gammas,
                         .kind = kind, .inverse_scale = inv, .known_inverse_scale = kinv});
  EXPECT_EQ(kind, -1);
  EXPECT_DOUBLE_EQ(inv, 1.0);
  get_wt_info_uni(errh, {.d = 1, .struc = struc, .known = known, .j = 1, .sigma = 2.0, .gammas = gammas,
                         .kind = kind, .inverse_scale = inv, .known_inverse_scale = kinv, .square = true});
  EXPECT_DOUBLE_EQ(inv, 2.0);
  get_wt_info_uni(errh, {.d = 1, .struc = struc, .known = known, .j = 2, .sigma = 2.0, .gammas = gammas,
                         .kind = kind, .inverse_scale = inv, .known_inverse_scale = kinv});
  EXPECT_EQ(kind, p);
  EXPECT_DOUBLE_EQ(kinv, 1.0);
  get_wt_info_uni(errh, {.d = 2, .struc = struc, .known = known, .j = 1, .sigma = 2.0, .gammas = gammas,
                         .kind = kind, .inverse_scale = inv, .known_inverse_scale = kinv});
  EXPECT_EQ(kind, -3);
  EXPECT_FALSE(errh.terminate);
}

}  // namespace
}  // namespace tarvex
