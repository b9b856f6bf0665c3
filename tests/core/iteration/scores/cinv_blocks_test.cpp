// Condensed C-inverse blocks against dense sums written here: a random
// symmetric "C-inverse" is handed out through the selected inverse's layout
// (sparse rows, or the dense block), the structures are hand-made (dense
// inverses in the work store, identities, known matrices stored diagonal,
// packed dense and sparse), and every B(a, b) and Delta equals
// sum W(x, y) C(e(a, x), e(b, y)) resp. ½ tr(D C) computed with full
// Kronecker products.
#include "iteration/scores/cinv_blocks.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../../equations/eqasm_support.hpp"
#include "../../variance_structures/vs_reference.hpp"

namespace tarvex {
namespace {

using eqasm_test::Structures;
using vs_reference::Full;
using i64 = std::int64_t;

// C-inverse as the selected inverse leaves it, from a full symmetric matrix.
struct Cinv_store {
  Array1<double> xsmd;
  Sparse_mtx_llist rows;
  Array1<i64> last;
  Cinv_view view;
};

// skip_zeros: the sparse rows leave out the zero elements (a pattern).
void make_store(const Full& s, i64 neqd, Cinv_store& out, bool skip_zeros = false) {
  const i64 n = s.n;
  out.xsmd = Array1<double>::sized(neqd * (neqd + 1) / 2);
  for (i64 i = 1; i <= neqd; ++i)
    for (i64 j = 1; j <= i; ++j) out.xsmd(packed_lower(i, j)) = s(i, j);
  Error_handler errh;
  spmt_reserve(errh, out.rows, n * n, Spmt_reserve_args{.add = false, .kind = sm_compressed_reverse});
  out.last.allocate(0, n, 0);
  i64 p = 0;
  for (i64 i = neqd + 1; i <= n; ++i) {
    for (i64 j = i; j >= 2; --j) {
      if (skip_zeros && j != i && s(i, j) == 0.0) continue;
      ++p;
      out.rows.IX(1, p) = j;
      out.rows.X(p) = s(i, j);
    }
    out.last(i) = p;
  }
  out.rows.LX = p;
  out.view = Cinv_view{.xsmd = &out.xsmd, .rows = &out.rows, .last = &out.last, .NEQD = neqd, .NEQ = n};
}

Full random_spd(i64 n, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Full x(n), a(n);
  for (double& v : x.v) v = u(gen);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      double t = 0.0;
      for (i64 k = 1; k <= n; ++k) t += x(k, i) * x(k, j);
      a(i, j) = t / static_cast<double>(n) + (i == j ? 1.0 : 0.0);
    }
  return a;
}

// sum over W(x, y) C(e(a, x), e(b, y)) with e from the term layout
// (k outer: a*d_o + x; k inner: x*d_k + a), N equations before the term.
Full reference_block(const Full& c, const Full& w, i64 dk, bool k_outer, i64 N) {
  const i64 d_o = w.n;
  auto e = [&](i64 a, i64 x) { return k_outer ? N + 1 + (a - 1) * d_o + x : N + 1 + (x - 1) * dk + a; };
  Full b(dk);
  for (i64 a = 1; a <= dk; ++a)
    for (i64 bb = 1; bb <= dk; ++bb)
      for (i64 x = 1; x <= d_o; ++x)
        for (i64 y = 1; y <= d_o; ++y) b(a, bb) += w(x, y) * c(e(a, x), e(bb, y));
  return b;
}

void expect_block(const Array1<double>& B, const Full& ref) {
  ASSERT_EQ(B.size(), ref.n * (ref.n + 1) / 2);
  for (i64 a = 1; a <= ref.n; ++a)
    for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(B(packed_lower(a, b)), ref(a, b), 1e-10) << a << " " << b;
}

i64 put_known(Structures& s, const Full& kinv, i64 kind) {
  const i64 p = amtxs_get_free_pos(s.errh, s.known);
  Ainv_mtx& m = s.known.m(p);
  m.nrow = kinv.n;
  m.storage_type = kind;
  if (kind == storage_diagonal) {
    m.ainv = Array1<double>::sized(kinv.n);
    for (i64 i = 1; i <= kinv.n; ++i) m.ainv(i) = kinv(i, i);
  } else if (kind == storage_dense) {
    m.ainv = vs_reference::packed(kinv);
  } else {
    const auto rows = vs_reference::sparse_rows(kinv);
    m.ainv = rows.values;
    m.lainv = rows.index;
  }
  return p;
}

Full identity(i64 n) {
  Full d(n);
  for (i64 i = 1; i <= n; ++i) d(i, i) = 1.0;
  return d;
}

Full diagonal_part(const Full& a) {
  Full d(a.n);
  for (i64 i = 1; i <= a.n; ++i) d(i, i) = a(i, i);
  return d;
}

TEST(G5vscf, BlocksOfOneStructureCrossedWithIdentityKnownOrStructure) {
  std::mt19937_64 gen(3);
  const i64 N = 3, dk = 3, d_o = 4;
  const i64 neq = 1 + N + dk * d_o + 2;
  const Full c = random_spd(neq, gen);
  Full kinv = vs_reference::sparse_spd(d_o);
  Full vinv = eqasm_test::spd(d_o, 0.7);
  for (i64 neqd : {i64{1}, neq}) {
    SCOPED_TRACE(neqd);
    Cinv_store st;
    make_store(c, neqd, st);
    Structures s(2);
    s.dense(2, vinv);
    const i64 pdiag = put_known(s, kinv, storage_diagonal);
    const i64 pdense = put_known(s, kinv, storage_dense);
    const i64 psparse = put_known(s, kinv, storage_sparse);
    const Structure_rows_source src{.struc = &s.struc, .strdsc = &s.strdsc, .gamdsc = &s.gamdsc, .work = &s.work,
                                    .known = &s.known};
    struct Case {
      const char* name;
      i64 other_class;
      Full w;
      double scale;
    };
    const std::vector<Case> cases{
        {"identity", 0, identity(d_o), 1.0},
        {"identity weighted", 0, identity(d_o), 2.5},
        {"known diagonal", -pdiag, diagonal_part(kinv), 1.0},
        {"known packed dense", -pdense, kinv, 1.0},
        {"known sparse", -psparse, kinv, 1.0},
        {"variance structure", 1, vinv, 1.0},
    };
    for (const Case& cs : cases) {
      SCOPED_TRACE(cs.name);
      for (bool outer : {true, false}) {
        SCOPED_TRACE(outer);
        Array1<double> B;
        Full w = cs.w;
        for (double& v : w.v) v *= cs.scale;
        g5vscf(s.errh, st.view, src,
               G5vscf_args{.other_class = cs.other_class, .outer = outer ? dk : 1, .d_other = d_o,
                           .inner = outer ? 1 : dk, .N = N, .w = cs.scale, .other_column = 2},
               B);
        ASSERT_FALSE(s.errh.terminate);
        expect_block(B, reference_block(c, w, dk, outer, N));
      }
    }
    // One known matrix alone: B is 1 x 1, sum K⁻¹(x, y) C(e_x, e_y) over the term.
    {
      const i64 q = dk * d_o;
      const Full big = vs_reference::sparse_spd(q);
      const i64 pbig = put_known(s, big, storage_sparse);
      Array1<double> B;
      g5vscf(s.errh, st.view, src, G5vscf_args{.other_class = -pbig, .outer = 1, .d_other = q, .inner = 1, .N = N},
             B);
      ASSERT_FALSE(s.errh.terminate);
      expect_block(B, reference_block(c, big, 1, true, N));
    }
  }
}

// A known matrix in sparse rows against a C-inverse of which about half the
// off-diagonal elements are not stored: B has the bits of the sum taken
// along the full rows of the known matrix (x, then y ascending), each
// element's (a, b) in turn, the zero elements skipped, on 1 and 8 threads:
// one term level and several, outside and inside the known matrix, with the
// dense block of the equations reaching into the term, and a known matrix
// large enough for its elements to be found on threads (a band of C stored;
// a member of the team per 64 elements, far fewer than a fit gives one).
TEST(G5vscf, KnownSparseRowsGiveTheBitsOfTheSumAlongTheirFullRows) {
  struct Case {
    const char* name;
    i64 dk;
    bool outer;
    i64 neqd;
    i64 d_o = 23;
    i64 band = 0;  // > 0: C random within this band, nothing stored outside it
  };
  const std::vector<Case> cases{
      {"one level", 1, true, 1},
      {"one level, dense block into the term", 1, true, 9},
      {"two levels outside", 2, true, 1},
      {"three levels inside", 3, false, 1},
      {"two levels inside, dense block into the term", 2, false, 8},
      {"one level, 2000 rows", 1, true, 1, 2000, 40},
      {"two levels inside, 1200 rows", 2, false, 1, 1200, 30},
  };
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const i64 N = 2;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const i64 d_o = cs.d_o;
    const Full kinv = vs_reference::sparse_spd(d_o);
    const i64 neq = 1 + N + cs.dk * d_o + 2;
    Full c(neq);
    if (cs.band == 0) c = random_spd(neq, gen);
    for (i64 i = 2; i <= neq; ++i)
      for (i64 j = std::max<i64>(2, i - cs.band); cs.band > 0 && j <= i; ++j) c(i, j) = c(j, i) = u(gen) - 0.5;
    for (i64 i = 3; i <= neq; ++i)
      for (i64 j = 2; j < i; ++j)
        if (u(gen) < 0.5) c(i, j) = c(j, i) = 0.0;
    Cinv_store st;
    make_store(c, cs.neqd, st, true);
    Structures s(1);
    const i64 p = put_known(s, kinv, storage_sparse);
    const Structure_rows_source src{.struc = &s.struc, .strdsc = &s.strdsc, .gamdsc = &s.gamdsc, .work = &s.work,
                                    .known = &s.known};
    Array1<double> B, B8;
    g5vscf(s.errh, st.view, src,
           G5vscf_args{.other_class = -p, .outer = cs.outer ? cs.dk : 1, .d_other = d_o,
                       .inner = cs.outer ? 1 : cs.dk, .N = N},
           B);
    g5vscf(s.errh, st.view, src,
           G5vscf_args{.other_class = -p, .outer = cs.outer ? cs.dk : 1, .d_other = d_o,
                       .inner = cs.outer ? 1 : cs.dk, .N = N, .threads = 8, .team_elements = 64.0},
           B8);
    ASSERT_FALSE(s.errh.terminate);
    auto e = [&](i64 a, i64 x) { return cs.outer ? N + 1 + (a - 1) * d_o + x : N + 1 + (x - 1) * cs.dk + a; };
    std::vector<double> sum(static_cast<std::size_t>(cs.dk * (cs.dk + 1) / 2), 0.0);
    for (i64 x = 1; x <= d_o; ++x)
      for (i64 y = 1; y <= d_o; ++y) {
        if (kinv(x, y) == 0.0) continue;
        for (i64 a = 1; a <= cs.dk; ++a)
          for (i64 b = 1; b <= a; ++b) {
            const double v = c(e(a, x), e(b, y));
            if (v != 0.0) sum[static_cast<std::size_t>(packed_lower(a, b) - 1)] += kinv(x, y) * v;
          }
      }
    ASSERT_EQ(B.size(), static_cast<i64>(sum.size()));
    ASSERT_EQ(B8.size(), B.size());
    for (i64 l = 1; l <= B.size(); ++l) {
      EXPECT_EQ(B(l), sum[static_cast<std::size_t>(l - 1)]) << l;
      EXPECT_EQ(B8(l), sum[static_cast<std::size_t>(l - 1)]) << l;
    }
  }
}

TEST(G5vscf, RefusesKnownMatricesLargerThanTheStructureAndUnknownKinds) {
  std::mt19937_64 gen(4);
  const Full c = random_spd(12, gen);
  Cinv_store st;
  make_store(c, 1, st);
  Structures s(1);
  const i64 p = put_known(s, vs_reference::sparse_spd(5), storage_dense);
  const Structure_rows_source src{.struc = &s.struc, .strdsc = &s.strdsc, .gamdsc = &s.gamdsc, .work = &s.work,
                                  .known = &s.known};
  Array1<double> B;
  g5vscf(s.errh, st.view, src, G5vscf_args{.other_class = -p, .outer = 2, .d_other = 4, .inner = 1, .N = 0}, B);
  EXPECT_TRUE(s.errh.terminate);
  ASSERT_GE(s.errh.count, 1);
  EXPECT_EQ(s.errh.message(s.errh.count).message, "GRM/NRM matrix does not match structure dimension!");
  EXPECT_EQ(s.errh.message(s.errh.count).etype, 4);

  Error_handler errh;
  s.known.m(p).storage_type = storage_tridiagonal;
  g5vscf(errh, st.view, src, G5vscf_args{.other_class = -p, .outer = 2, .d_other = 5, .inner = 1, .N = 0}, B);
  EXPECT_TRUE(errh.terminate);
  ASSERT_GE(errh.count, 1);
  EXPECT_EQ(errh.message(errh.count).message, "unknown storage type when forming G scores");
}

// Three structures V1 (2) x V2 (3) x V3 (2): B of each against the full
// Kronecker sum; an identity k keeps only its diagonal.
TEST(G5vscb, BlocksOfEachStructureOfAThreeWayProduct) {
  std::mt19937_64 gen(5);
  const i64 N = 2;
  const std::vector<i64> d{2, 3, 2};
  const i64 q = 12, neq = 1 + N + q + 1;
  const Full c = random_spd(neq, gen);
  Cinv_store st;
  make_store(c, 1, st);
  const std::vector<Full> vinv{eqasm_test::spd(2, 0.3), eqasm_test::spd(3, 0.5), eqasm_test::spd(2, 0.9)};
  for (bool identity_k : {false, true}) {
    SCOPED_TRACE(identity_k);
    for (i64 k = 1; k <= 3; ++k) {
      SCOPED_TRACE(k);
      Structures s(3);
      std::vector<Full> w = vinv;
      for (i64 j = 1; j <= 3; ++j) {
        if (j == k && identity_k) {
          s.identity(j, d[static_cast<std::size_t>(j - 1)]);
          continue;
        }
        s.dense(j, vinv[static_cast<std::size_t>(j - 1)]);
      }
      const Structure_rows_source src{.struc = &s.struc, .strdsc = &s.strdsc, .gamdsc = &s.gamdsc,
                                      .work = &s.work, .known = &s.known};
      Array1<double> B;
      g5vscb(s.errh, st.view, src, k, 3, 1, N, B);
      ASSERT_FALSE(s.errh.terminate);
      // Reference: the term's levels (i1, i2, i3) → N + 1 + ((i1-1)*3 + i2-1)*2 + i3.
      const i64 dk = d[static_cast<std::size_t>(k - 1)];
      Full ref(dk);
      auto e = [&](i64 i1, i64 i2, i64 i3) { return N + 1 + ((i1 - 1) * 3 + (i2 - 1)) * 2 + i3; };
      for (i64 a1 = 1; a1 <= 2; ++a1)
        for (i64 a2 = 1; a2 <= 3; ++a2)
          for (i64 a3 = 1; a3 <= 2; ++a3)
            for (i64 b1 = 1; b1 <= 2; ++b1)
              for (i64 b2 = 1; b2 <= 3; ++b2)
                for (i64 b3 = 1; b3 <= 2; ++b3) {
                  const i64 la[3] = {a1, a2, a3}, lb[3] = {b1, b2, b3};
                  double wt = 1.0;
                  for (i64 j = 0; j < 3; ++j)
                    if (j != k - 1) wt *= w[static_cast<std::size_t>(j)](la[j], lb[j]);
                  ref(la[k - 1], lb[k - 1]) += wt * c(e(a1, a2, a3), e(b1, b2, b3));
                }
      if (identity_k)
        for (i64 a = 1; a <= dk; ++a)
          for (i64 b = 1; b <= dk; ++b)
            if (a != b) ref(a, b) = 0.0;
      expect_block(B, ref);
    }
  }
}

// Delta = ½ tr(D C_term), D = V1⁻¹ x Dk x V3⁻¹ with Dk a stored matrix.
TEST(G5vsca, HalfTraceOfTheDerivativeProductWithTheTermsBlock) {
  std::mt19937_64 gen(6);
  const i64 N = 1;
  const std::vector<i64> d{2, 3, 2};
  const i64 q = 12, neq = 1 + N + q;
  const Full c = random_spd(neq, gen);
  Cinv_store st;
  make_store(c, 1, st);
  const std::vector<Full> vinv{eqasm_test::spd(2, 0.3), eqasm_test::spd(3, 0.5), eqasm_test::spd(2, 0.9)};
  for (i64 k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    Structures s(3);
    for (i64 j = 1; j <= 3; ++j) s.dense(j, vinv[static_cast<std::size_t>(j - 1)]);
    Full dmat = eqasm_test::spd(d[static_cast<std::size_t>(k - 1)], 1.7);
    s.gamdsc(4, 2) = rowcode_dense;
    s.gamdsc(5, 2) = 0;
    s.gamdsc(6, 2) = s.put(vs_reference::packed(dmat));
    const Structure_rows_source src{.struc = &s.struc, .strdsc = &s.strdsc, .gamdsc = &s.gamdsc, .work = &s.work,
                                    .known = &s.known};
    const double delta = g5vsca(s.errh, st.view, src, k, 3, 1, N, 2, 0);
    ASSERT_FALSE(s.errh.terminate);
    std::vector<Full> f = vinv;
    f[static_cast<std::size_t>(k - 1)] = dmat;
    const Full D = vs_reference::kron(vs_reference::kron(f[0], f[1]), f[2]);
    double ref = 0.0;
    for (i64 i = 1; i <= q; ++i)
      for (i64 j = 1; j <= q; ++j) ref += 0.5 * D(i, j) * c(N + 1 + i, N + 1 + j);
    EXPECT_NEAR(delta, ref, 1e-10 * std::fmax(1.0, std::fabs(ref)));
  }
}

}  // namespace
}  // namespace tarvex
