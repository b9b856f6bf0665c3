// Rows of direct-product inverses against dense Kronecker products, the
// division by the scale, the scaling by a weight vector, the derivative
// component, empty component rows, and the trait rows of multivariate units
// served once per run of equal patterns (and by the tridiagonal fast path).
#include "equations/g5vxxr.hpp"

#include <gtest/gtest.h>

#include <map>

#include "eqasm_support.hpp"

namespace tarvex {
namespace {

using namespace eqasm_test;
using vs_reference::kron;

std::map<i64, double> serve(Structures& s, i64 r, i64 m, i64 first, double scale, i64 special = 0, i64 o = 0,
                            i64 p = 0, i64 t = 0) {
  i64 dim = 1;
  for (i64 k = 0; k < m; ++k) dim *= s.struc(struc_order, first + k);
  Array1<double> v = Array1<double>::sized(dim, -77.0);
  Array1<i64> cols = Array1<i64>::sized(dim + 16);
  Array1<double> v2 = Array1<double>::sized(16);
  i64 count = -1;
  g5vxxr(s.errh, G5vxxr_args{.r = r, .m = m, .struc = s.struc, .first = first, .v = v, .cols = cols, .count = count,
                             .work = s.work, .s = scale, .special = special, .o = o, .gamdsc = s.gamdsc,
                             .strdsc = s.strdsc, .scale = p > 0 ? &s.known.m(p).ainv : nullptr, .t = t,
                             .known = s.known, .cursor = s.cursor, .v2 = v2});
  std::map<i64, double> out;
  for (i64 k = 1; k <= count; ++k) {
    if (k > 1) {
      EXPECT_LT(cols(k - 1), cols(k));
    }
    out[cols(k)] = v(cols(k));
  }
  return out;
}

TEST(G5vxxr, ProductRowsEqualKroneckerRows) {
  Structures s(3);
  const Full a = spd(2, 0.1), b = spd(3, 0.7);
  s.dense(1, a);
  s.dense(2, b);
  s.identity(3, 2);
  const Full ab = kron(a, b);
  for (i64 r = 1; r <= 6; ++r) {
    SCOPED_TRACE(r);
    const auto row = serve(s, r, 2, 1, 4.0);
    ASSERT_FALSE(s.errh.terminate);
    EXPECT_EQ(static_cast<i64>(row.size()), 6);
    for (const auto& [c, v] : row) EXPECT_NEAR(v, ab(r, c) / 4.0, 1e-14);
  }
  // Three components, the identity outermost: (I2 x A x B), record 9.
  Structures t(3);
  t.identity(1, 2);
  t.dense(2, a);
  t.dense(3, b);
  const auto row = serve(t, 9, 3, 1, 1.0);
  EXPECT_EQ(static_cast<i64>(row.size()), 6);
  for (const auto& [c, v] : row) {
    EXPECT_GT(c, 6);
    EXPECT_NEAR(v, ab(3, c - 6), 1e-14);
  }
  // Identity components only: record 5 of I2 x I3 is column 5 with 1/s.
  Structures u(2);
  u.identity(1, 2);
  u.identity(2, 3);
  EXPECT_EQ(serve(u, 5, 2, 1, 2.0), (std::map<i64, double>{{5, 0.5}}));
}

TEST(G5vxxr, WeightsDerivativeAndEmptyRows) {
  Structures s(2);
  const Full a = spd(2, 0.3), b = spd(2, 0.9);
  s.dense(1, a);
  s.dense(2, b);
  // Weight vector at known position 1, read from offset 1.
  const i64 p = amtxs_get_free_pos(s.errh, s.known);
  s.known.m(p).ainv = Array1<double>::from({9.0, 1.0, 2.0, 3.0, 4.0});
  s.known.m(p).storage_type = storage_vector;
  const Full ab = kron(a, b);
  const auto row = serve(s, 3, 2, 1, 1.0, 0, 0, p, 1);
  const double w[] = {1.0, 2.0, 3.0, 4.0};
  for (const auto& [c, v] : row) EXPECT_NEAR(v, w[c - 1] * ab(3, c) * w[2], 1e-13);
  // A derivative with respect to a parameter of a component with no first
  // parameter (row 4 <= 0) gives the inverse row.
  EXPECT_EQ(serve(s, 2, 2, 1, 1.0, 1, 0), serve(s, 2, 2, 1, 1.0));
  // Component 1's parameter 0 takes its row from the parameter's reference.
  s.struc(struc_first, 1) = 2;
  Full da(2);
  da(1, 1) = 1.0;
  da(2, 2) = 2.0;
  da(2, 1) = da(1, 2) = 0.5;
  s.gamdsc(4, 2) = rowcode_dense;
  s.gamdsc(6, 2) = s.put(vs_reference::packed(da));
  const Full dab = kron(da, b);
  const auto drow = serve(s, 4, 2, 1, 1.0, 1, 0);
  EXPECT_EQ(static_cast<i64>(drow.size()), 4);
  for (const auto& [c, v] : drow) EXPECT_NEAR(v, dab(4, c), 1e-14);
  // A zero component row makes the product row empty.
  Structures z(2);
  z.dense(1, a);
  z.identity(2, 2);
  z.strdsc(10, 2) = rowcode_diagonal;
  z.strdsc(12, 2) = z.put(Array1<double>::from({gamma_missing, 1.0}));
  EXPECT_TRUE(serve(z, 1, 2, 1, 1.0).empty());
}

TEST(G5vxxm, PatternRunsAndTridiagonalFastPath) {
  Structures s(1);
  const Full sigma = spd(3, 0.2);
  s.identity(1, 3);
  s.struc(struc_class, 1) = vclass_us;
  // Pattern 1: all traits present; pattern 2: traits 1 and 3.
  const Full inv_all = vs_reference::lapack_inverse(sigma);
  Full sub(2);
  sub(1, 1) = sigma(1, 1);
  sub(2, 2) = sigma(3, 3);
  sub(1, 2) = sub(2, 1) = sigma(1, 3);
  const Full isub = vs_reference::lapack_inverse(sub);
  Full pad(3);
  pad(1, 1) = isub(1, 1);
  pad(3, 3) = isub(2, 2);
  pad(1, 3) = pad(3, 1) = isub(1, 2);
  Array2<i64> patterns = Array2<i64>::sized(5, 2);
  patterns(3, 1) = rowcode_dense;
  patterns(5, 1) = s.put(vs_reference::packed(inv_all));
  patterns(3, 2) = rowcode_dense;
  patterns(5, 2) = s.put(vs_reference::packed(pad));
  Array1<i64> lcode = Array1<i64>::from({7, 1, 1, 0, 1, 2});
  Array2<double> out = Array2<double>::sized(3, 5, -1.0);
  for (i64 o = 1; o <= 3; ++o) {
    SCOPED_TRACE(o);
    g5vxxm(s.errh, G5vxxm_args{.out = out, .o = o, .nrec = 5, .n = 3, .lcode = lcode, .lcode_offset = 1,
                               .struc = s.struc, .column = 1, .work = s.work, .scale = nullptr, .t = 0,
                               .known = s.known,
                               .cursor = s.cursor, .patterns = patterns});
    ASSERT_FALSE(s.errh.terminate);
    for (i64 k = 1; k <= 3; ++k) {
      EXPECT_NEAR(out(k, 1), inv_all(o, k), 1e-14);
      EXPECT_EQ(out(k, 2), out(k, 1));
      EXPECT_EQ(out(k, 3), 0.0);
      EXPECT_EQ(out(k, 4), out(k, 1));
      EXPECT_NEAR(out(k, 5), pad(o, k), 1e-14);
    }
  }
  // Scaling by a weight vector over the units' values: output(k, j) * w(u + k) * w(u + o).
  const i64 wp = amtxs_get_free_pos(s.errh, s.known);
  s.known.m(wp).storage_type = storage_vector;
  s.known.m(wp).ainv = Array1<double>::sized(1 + 15, 1.0);
  for (i64 k = 1; k <= 16; ++k) s.known.m(wp).ainv(k) = 0.5 + 0.1 * static_cast<double>(k);
  Array2<double> scaled = Array2<double>::sized(3, 5);
  g5vxxm(s.errh, G5vxxm_args{.out = scaled, .o = 2, .nrec = 5, .n = 3, .lcode = lcode, .lcode_offset = 1,
                             .struc = s.struc, .column = 1, .work = s.work, .scale = &s.known.m(wp).ainv, .t = 1,
                             .known = s.known,
                             .cursor = s.cursor, .patterns = patterns});
  const Array1<double>& wv = s.known.m(wp).ainv;
  for (i64 j = 1; j <= 5; ++j)
    for (i64 k = 1; k <= 3; ++k) {
      const i64 u = 1 + (j - 1) * 3;
      const double base = j == 3 ? 0.0 : (j == 5 ? pad(2, k) : inv_all(2, k));
      EXPECT_NEAR(scaled(k, j), base * wv(u + k) * wv(u + 2), 1e-14);
    }
  // Fast path: class -1 and a tridiagonal matrix under identifier 1 of size n.
  Structures f(1);
  f.identity(1, 3);
  f.struc(struc_class, 1) = vclass_weights;
  const i64 id = amtxs_register_to_ainv(f.errh, f.known, 1);
  const i64 pos = adjust_ainv_pm_integer_i8b(f.known.ainv_pos(1));
  ASSERT_GE(id, 1);
  f.known.m(pos).storage_type = storage_tridiagonal;
  f.known.m(pos).size2 = 3;
  f.known.m(pos).ainv = Array1<double>::from({1, 12, 2, 23, 3, 0, 4, 45, 5, 56, 6, 0});
  Array2<double> fo = Array2<double>::sized(3, 2, -1.0);
  Array1<i64> none = Array1<i64>::sized(2, 0);
  for (i64 o : {1, 3}) {
    g5vxxm(f.errh, G5vxxm_args{.out = fo, .o = o, .nrec = 2, .n = 3, .lcode = none, .lcode_offset = 0,
                               .struc = f.struc, .column = 1, .work = f.work, .scale = nullptr, .t = 0,
                               .known = f.known,
                               .cursor = f.cursor, .patterns = patterns});
    if (o == 1) {
      EXPECT_EQ(fo(1, 1), 1.0);
      EXPECT_EQ(fo(2, 1), 12.0);
      EXPECT_EQ(fo(3, 1), 0.0);
      EXPECT_EQ(fo(1, 2), 4.0);
    } else {
      EXPECT_EQ(fo(1, 1), 0.0);
      EXPECT_EQ(fo(2, 1), 23.0);
      EXPECT_EQ(fo(3, 1), 3.0);
      EXPECT_EQ(fo(2, 2), 56.0);
    }
  }
}

}  // namespace
}  // namespace tarvex
