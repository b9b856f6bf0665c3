// Trace parts of the random-term scores against the dense REML engine: for
// each model the equations are absorbed and inverted by the library, the
// structures are described by hand (work-store inverses, unit derivative
// rows, known matrices, tau = tr(V⁻¹ dV)), and g5vscg's U(p) must equal the
// engine's score minus its quadratic part ½ û'G⁻¹ Ġ_p G⁻¹ û. Structures: a
// scaled identity by G code and as a structure, a single known matrix, US
// and diagonal crossed with an identity or a known matrix, and a class read
// through derivative rows of V (path Q) or of V⁻¹ (path S), and structures
// held doubled: US, diagonal, a class read through derivative rows of V and
// a scaled identity.
#include "iteration/scores/g5vscg.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../../equations/absorbed_support.hpp"
#include "../../equations/eqasm_support.hpp"
#include "equations/g5vwva.hpp"
#include "variance_structures/g5vvrw.hpp"

namespace tarvex {
namespace {

using eqasm_test::Structures;
using test::Mat;
using test::Reml_model;
using test::Reml_result;
using vs_reference::Full;
using i64 = std::int64_t;

// Converts from the engine's matrix type to the one the library helpers pack and store. Only
// m.rows is used, so the matrix has to be square.
Full to_full(const Mat& m) {
  Full f(m.rows);
  for (i64 i = 1; i <= m.rows; ++i)
    for (i64 j = 1; j <= m.rows; ++j) f(i, j) = m(i, j);
  return f;
}

// The way back from to_full, needed where a relationship matrix built as a Full becomes part of
// the engine's G or dG.
Mat from_full(const Full& f) {
  Mat m(f.n, f.n);
  for (i64 i = 1; i <= f.n; ++i)
    for (i64 j = 1; j <= f.n; ++j) m(i, j) = f(i, j);
  return m;
}

// Derivative of a symmetric matrix with respect to its element (i, j). Both mirrored places are
// set, because one covariance parameter moves both; for i == j the two assignments meet in a
// single 1.
Mat unit(i64 n, i64 i, i64 j) {
  Mat e(n, n);
  e(i, j) = e(j, i) = 1.0;
  return e;
}

// Selects the branch of describe(). In the doubled kinds the main term has 2 t q levels instead of
// t q, which changes its Z, G and size together.
enum class Kind {
  gcode_identity,
  identity_structure,
  known,
  us_identity,
  diagonal_known,
  generic_q,
  generic_s,
  us_doubled,
  diagonal_doubled,
  generic_doubled,
  identity_doubled
};

// One model held in two forms that must agree: the library's hand-made description (s, code1,
// gammas, tau) and the dense engine's (model). data() has to run before describe(), which copies
// y, X, Za, Zg and trait into the model.
struct Fixture {
  // data
  i64 t = 2, q = 5, g = 3;
  std::vector<double> y;
  Mat X, Za, Zg;
  std::vector<i64> trait;
  // library description
  Structures s{3};
  // code1 is the main term's G code: 1 names parameter 1 directly, 10001 goes with one structure
  // from column 1, 20001 with two structures from column 1.
  i64 code1 = 0, np1 = 0;
  i64 main_levels = 0;  // of the main term (0: t q)
  // The order is shared with tau and with the dG matrices of the model, so an entry added to one
  // list needs its partner at the same place in the others.
  std::vector<double> gammas;  // 1..np1 the main term, np1+1 the group scale
  // Holds tr(V⁻¹ dV) for the parameterised structure alone. Where that structure is crossed with
  // an identity or a known matrix, the factor for the other's order is not included.
  std::vector<double> tau;
  Reml_model model;
};

// Fills 20 records (5 levels, 2 replicates, 2 traits). The response is a trait mean plus noise and
// contains no simulated random effects: the scores are compared at given parameter values, so the
// model need not fit the data.
void data(Fixture& f, std::mt19937_64& gen) {
  std::normal_distribution<double> nd(0.0, 1.0);
  const i64 n = f.q * f.t * 2;
  f.X = Mat(n, f.t);
  f.Za = Mat(n, f.t * f.q);
  f.Zg = Mat(n, f.g);
  i64 r = 0;
  for (i64 i = 1; i <= f.q; ++i)
    for (i64 rep = 1; rep <= 2; ++rep)
      for (i64 k = 1; k <= f.t; ++k) {
        ++r;
        f.y.push_back(2.0 * static_cast<double>(k) + 1.5 * nd(gen));
        f.trait.push_back(k);
        f.X(r, k) = 1.0;
        // Trait is the outer index, matching kron(V, I_q) in describe(): level 2 of trait 2 is
        // column (2 - 1) * 5 + 2 = 7. Swapping the two would pair G with the wrong columns.
        f.Za(r, (k - 1) * f.q + i) = 1.0;
        // Groups cycle over level and replicate, so they are not nested in the main term: level 1
        // falls in group 3 for replicate 1 and in group 1 for replicate 2.
        f.Zg(r, 1 + (i + rep) % f.g) = 1.0;
      }
}

// A banded matrix that is positive definite at any order n: its spectrum is bounded below by the
// minimum of 0.7 + 0.8 c + 0.6 c² over c = cos θ, about 0.43. It can therefore be inverted for
// both orders used, q and t q.
Full relationship(i64 n) {
  Full a(n);
  for (i64 i = 1; i <= n; ++i) {
    a(i, i) = 1.0;
    if (i > 1) a(i, i - 1) = a(i - 1, i) = 0.4;
    if (i > 2) a(i, i - 2) = a(i - 2, i) = 0.15;
  }
  return a;
}

// Takes the inverse, not the matrix itself, and stores it as sparse rows. The returned position p
// becomes the structure's class as -p.
i64 put_known(Structures& s, const Full& kinv) {
  const i64 p = amtxs_get_free_pos(s.errh, s.known);
  const auto rows = vs_reference::sparse_rows(kinv);
  s.known.m(p).storage_type = storage_sparse;
  s.known.m(p).nrow = kinv.n;
  s.known.m(p).ainv = rows.values;
  s.known.m(p).lainv = rows.index;
  return p;
}

// The main random term (structures in struc columns 1.., parameters 1..np1).
void describe(Fixture& f, Kind kind) {
  Structures& s = f.s;
  const i64 t = f.t, q = f.q;
  Reml_model& m = f.model;
  test::Reml_random_term a{.Z = f.Za, .G = {}, .dG = {}};
  // Fills one structure column. With np = 0 the first-parameter entry is 0, as for a known matrix
  // that brings no parameter. It sets struc_formed to 1, so the doubled kinds must write their 2
  // after this call.
  auto set_first = [&](i64 col, i64 np, i64 order, i64 cls) {
    s.struc(struc_order, col) = order;
    s.struc(struc_class, col) = cls;
    s.struc(struc_nparam, col) = np;
    s.struc(struc_first, col) = np > 0 ? 1 : 0;
    s.struc(struc_nonscale, col) = np;
    s.struc(struc_formed, col) = 1;
  };
  // Unstructured start matrix [[1.2, 0.35], [0.35, 1.5]] for t = 2. Its determinant is 1.6775, so
  // it is positive definite.
  Mat v0(t, t);
  for (i64 i = 1; i <= t; ++i)
    for (i64 j = 1; j <= i; ++j) v0(i, j) = v0(j, i) = i == j ? 0.9 + 0.3 * static_cast<double>(i) : 0.35;
  const Mat v0inv = test::symmetric_pinv(v0);
  switch (kind) {
    case Kind::gcode_identity: {
      f.code1 = 1;
      f.np1 = 1;
      f.gammas = {0.8};
      f.tau = {static_cast<double>(t * q) / 0.8};
      a.G = 0.8 * Mat::identity(t * q);
      a.dG = {Mat::identity(t * q)};
      break;
    }
    case Kind::identity_structure: {
      f.code1 = 10001;
      f.np1 = 1;
      s.identity(1, t * q);
      set_first(1, 1, t * q, vclass_identity);
      f.gammas = {0.6};
      f.tau = {static_cast<double>(t * q) / 0.6};
      a.G = 0.6 * Mat::identity(t * q);
      a.dG = {Mat::identity(t * q)};
      break;
    }
    case Kind::known: {
      const double gam = 0.7;
      const Full K = relationship(t * q);
      const i64 pk = put_known(s, vs_reference::lapack_inverse(K));
      set_first(1, 1, t * q, -pk);
      // The scale acts as a 1 x 1 structure whose stored inverse is 1 / 0.7, while the known
      // matrix sits in the class entry.
      s.strdsc(12, 1) = s.put(Array1<double>::from({1.0 / gam}));
      f.code1 = 10001;
      f.np1 = 1;
      f.gammas = {gam};
      // Trace of the 1 x 1 scale only. The full tr(G⁻¹ dG) is 10 / 0.7, so the known matrix's
      // order has to be brought in by g5vscg.
      f.tau = {1.0 / gam};
      a.G = gam * from_full(K);
      a.dG = {from_full(K)};
      break;
    }
    case Kind::us_identity: {
      s.dense(1, to_full(v0inv));
      set_first(1, t * (t + 1) / 2, t, vclass_us);
      s.identity(2, q);
      f.code1 = 20001;
      f.np1 = t * (t + 1) / 2;
      i64 l = 0;
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) {
          ++l;
          // Parameters run along the packed lower triangle, (1,1), (2,1), (2,2) for l = 1, 2, 3,
          // and the row code carries l. The gammas, 1.2, 0.35 and 1.5, are pushed in the same
          // order.
          s.gamdsc(1, l) = rowcode_us_derivative + l;
          f.gammas.push_back(v0(i, j));
          f.tau.push_back(test::trace(v0inv * unit(t, i, j)));
          a.dG.push_back(kron(unit(t, i, j), Mat::identity(q)));
        }
      a.G = kron(v0, Mat::identity(q));
      break;
    }
    case Kind::diagonal_known: {
      Mat d0(t, t), d0inv(t, t);
      for (i64 i = 1; i <= t; ++i) {
        d0(i, i) = 0.5 + 0.4 * static_cast<double>(i);
        d0inv(i, i) = 1.0 / d0(i, i);
      }
      s.dense(1, to_full(d0inv));
      set_first(1, t, t, 8);
      const Full K = relationship(q);
      const i64 pk = put_known(s, vs_reference::lapack_inverse(K));
      // The known matrix is the inner structure and has no parameters, so the np1 = t parameters
      // all belong to the diagonal structure in column 1.
      set_first(2, 0, q, -pk);
      f.code1 = 20001;
      f.np1 = t;
      for (i64 i = 1; i <= t; ++i) {
        s.gamdsc(1, i) = rowcode_diag_derivative + i;
        f.gammas.push_back(d0(i, i));
        // For the variances 0.9 and 1.3 the traces are 1.111 and 0.769; the factor q from the
        // known matrix is left out here too.
        f.tau.push_back(1.0 / d0(i, i));
        a.dG.push_back(kron(unit(t, i, i), from_full(K)));
      }
      a.G = kron(d0, from_full(K));
      break;
    }
    case Kind::us_doubled:
    case Kind::diagonal_doubled: {
      // Held doubled: G* = [[V, I], [I, 0]] (x) I_q over 2t levels, whose
      // inverse [[0, I], [I, -V]] is what the structure stores; only the
      // first t levels carry records.
      const bool us = kind == Kind::us_doubled;
      Mat v(t, t);
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) v(i, j) = v(j, i) = us || i == j ? v0(i, j) : 0.0;
      Mat gs(2 * t, 2 * t);
      for (i64 i = 1; i <= t; ++i) {
        for (i64 j = 1; j <= t; ++j) gs(i, j) = v(i, j);
        gs(i, t + i) = gs(t + i, i) = 1.0;
      }
      s.dense(1, to_full(test::symmetric_pinv(gs)));
      set_first(1, us ? t * (t + 1) / 2 : t, 2 * t, us ? vclass_us : 8);
      // Overrides the 1 that set_first has just written; 2 marks the doubled form, in which the
      // order 2t counts the extra levels.
      s.struc(struc_formed, 1) = 2;
      s.identity(2, q);
      f.code1 = 20001;
      f.np1 = us ? t * (t + 1) / 2 : t;
      // The term now takes 20 equations instead of 10. The sizes passed to g5vscg must say so, or
      // the group term after it would be looked up at the wrong equations.
      f.main_levels = 2 * t * q;
      Mat z(f.Za.rows, 2 * t * q);
      for (i64 r = 1; r <= f.Za.rows; ++r)
        for (i64 c = 1; c <= t * q; ++c) z(r, c) = f.Za(r, c);
      a.Z = z;
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) {
          if (!us && j != i) continue;
          f.gammas.push_back(v(i, j));
          // Exactly zero, not a placeholder: dG* is nonzero only in its upper left block, where
          // the inverse [[0, I], [I, -V]] is zero, so the product has no diagonal elements.
          f.tau.push_back(0.0);
          Mat e(2 * t, 2 * t);
          e(i, j) = e(j, i) = 1.0;
          a.dG.push_back(kron(e, Mat::identity(q)));
        }
      a.G = kron(gs, Mat::identity(q));
      break;
    }
    case Kind::generic_doubled:
    case Kind::identity_doubled: {
      // Held doubled, a class read through the derivative rows of V at
      // order t: V = L L' by the lower triangle of L (an autoregressive class
      // number, rows stored dense), or V = gamma I (a scaled identity, unit
      // rows). G* = [[V, I], [I, 0]] (x) I_q over 2t levels, records on the
      // first t.
      const bool identity = kind == Kind::identity_doubled;
      Mat L(t, t);
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) L(i, j) = i == j ? 0.8 + 0.3 * static_cast<double>(i) : 0.4;
      const double gam = 0.7;
      const Mat V = identity ? gam * Mat::identity(t) : L * test::transpose(L);
      Mat gs(2 * t, 2 * t);
      for (i64 i = 1; i <= t; ++i) {
        for (i64 j = 1; j <= t; ++j) gs(i, j) = V(i, j);
        gs(i, t + i) = gs(t + i, i) = 1.0;
      }
      const i64 np = identity ? 1 : t * (t + 1) / 2;
      // Unlike the doubled US and diagonal kinds, no inverse is stored for column 1; the
      // description consists of the class, the order and the derivative rows.
      set_first(1, np, 2 * t, identity ? vclass_identity : vclass_ar);
      s.struc(struc_formed, 1) = 2;
      s.identity(2, q);
      f.code1 = 20001;
      f.np1 = np;
      f.main_levels = 2 * t * q;
      Mat z(f.Za.rows, 2 * t * q);
      for (i64 r = 1; r <= f.Za.rows; ++r)
        for (i64 c = 1; c <= t * q; ++c) z(r, c) = f.Za(r, c);
      a.Z = z;
      auto doubled = [&](const Mat& dv) {
        Mat e(2 * t, 2 * t);
        for (i64 i = 1; i <= t; ++i)
          for (i64 j = 1; j <= t; ++j) e(i, j) = dv(i, j);
        // V fills only the upper left block of G*, so its derivative is padded with zeros to order
        // 2t before the product with I_q.
        return kron(e, Mat::identity(q));
      };
      if (identity) {
        s.gamdsc(1, 1) = rowcode_scalar;  // unit rows
        f.gammas.push_back(gam);
        f.tau.push_back(0.0);
        a.dG.push_back(doubled(Mat::identity(t)));
      } else {
        i64 l = 0;
        for (i64 i = 1; i <= t; ++i)
          for (i64 j = 1; j <= i; ++j) {
            ++l;
            Mat e(t, t);
            e(i, j) = 1.0;
            // Product rule for V = L L'. With L = [[1.1, 0], [0.4, 1.4]], the derivative for
            // L(1,1) is [[2.2, 0.4], [0.4, 0]].
            const Mat dv = e * test::transpose(L) + L * test::transpose(e);
            s.gamdsc(1, l) = rowcode_dense;
            // Stored at order t, not 2t, although the structure's order entry is 2t; the engine
            // gets the padded matrix from doubled() instead.
            s.gamdsc(3, l) = s.put(vs_reference::packed(to_full(dv)));
            f.gammas.push_back(L(i, j));
            f.tau.push_back(0.0);
            a.dG.push_back(doubled(dv));
          }
      }
      a.G = kron(gs, Mat::identity(q));
      break;
    }
    case Kind::generic_q:
    case Kind::generic_s: {
      // V0 = L L' with the lower triangle of L as parameters, read through
      // stored derivative rows of V (path Q) or of V⁻¹ (path S).
      Mat L(t, t);
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) L(i, j) = i == j ? 1.0 + 0.2 * static_cast<double>(i) : -0.3;
      const Mat V = L * test::transpose(L);
      const Mat Vi = test::symmetric_pinv(V);
      s.dense(1, to_full(Vi));
      set_first(1, t * (t + 1) / 2, t, 11);
      s.identity(2, q);
      f.code1 = 20001;
      f.np1 = t * (t + 1) / 2;
      i64 l = 0;
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) {
          ++l;
          Mat e(t, t);
          e(i, j) = 1.0;
          const Mat dv = e * test::transpose(L) + L * test::transpose(e);
          s.gamdsc(1, l) = rowcode_dense;
          s.gamdsc(3, l) = s.put(vs_reference::packed(to_full(dv)));
          // Path S adds entries 4 and 6 to the V rows in 1 and 3. What is stored is V⁻¹ dV V⁻¹
          // with a positive sign, the negative of the derivative of V⁻¹.
          if (kind == Kind::generic_s) {
            s.gamdsc(4, l) = rowcode_dense;
            s.gamdsc(6, l) = s.put(vs_reference::packed(to_full(Vi * dv * Vi)));
          }
          f.gammas.push_back(L(i, j));
          // As log det V = 2 Σ log L(i,i), the traces come to 2 / 1.2 = 1.667, 0 for the
          // off-diagonal element and 2 / 1.4 = 1.429.
          f.tau.push_back(test::trace(Vi * dv));
          a.dG.push_back(kron(dv, Mat::identity(q)));
        }
      a.G = kron(V, Mat::identity(q));
      break;
    }
  }
  // The main term goes in before the group term, because the test numbers parameters by walking
  // the random terms and their dG in this order.
  m.random.push_back(a);
  // The group term: a scaled identity by G code.
  f.gammas.push_back(0.45);
  f.tau.push_back(static_cast<double>(f.g) / 0.45);
  m.random.push_back({.Z = f.Zg, .G = 0.45 * Mat::identity(f.g), .dG = {Mat::identity(f.g)}});
  m.y = f.y;
  m.X = f.X;
  const i64 n = static_cast<i64>(f.y.size());
  // Residual variances differ by trait, 0.75 and 1.0, with a derivative matrix for each. Their
  // scores are not compared; the test stops after the random terms.
  m.R = Mat(n, n);
  for (i64 k = 1; k <= t; ++k) m.dR.push_back(Mat(n, n));
  for (i64 i = 1; i <= n; ++i) {
    const i64 k = f.trait[static_cast<std::size_t>(i - 1)];
    m.R(i, i) = 0.5 + 0.25 * static_cast<double>(k);
    m.dR[static_cast<std::size_t>(k - 1)](i, i) = 1.0;
  }
}

TEST(G5vscg, TracePartsEqualTheDenseScoresLessTheirQuadraticParts) {
  const std::vector<std::pair<const char*, Kind>> cases{
      {"scaled identity by G code", Kind::gcode_identity},
      {"identity structure with a scale", Kind::identity_structure},
      {"single known matrix", Kind::known},
      {"US crossed with an identity", Kind::us_identity},
      {"diagonal crossed with a known matrix", Kind::diagonal_known},
      {"derivative rows of V", Kind::generic_q},
      {"derivative rows of the inverse", Kind::generic_s},
      {"US held doubled crossed with an identity", Kind::us_doubled},
      {"diagonal held doubled crossed with an identity", Kind::diagonal_doubled},
      {"derivative rows of V held doubled crossed with an identity", Kind::generic_doubled},
      {"scaled identity held doubled crossed with an identity", Kind::identity_doubled},
  };
  std::mt19937_64 gen(21);
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    data(f, gen);
    describe(f, kind);
    // Gives the reference scores and solutions, and also the coefficient matrix from which the
    // library's C-inverse is built, so both sides start from the same equations.
    const Reml_result r = test::reml_evaluate(f.model);
    // Library C-inverse from the engine's equations.
    const i64 n = r.C.rows + 1;
    const test::Dense c = test::with_response(r, 1.0);
    test::Absorbed_system sys;
    test::absorb_system(sys, c, 1, test::fill_reducing_order(c, 1), 1);
    Sparse_mtx_llist cinv;
    Array1<i64> last;
    // Must follow absorb_system, which supplies the factor, and precede g5vscg, which is given
    // sys.dpiv as the diagonal of the C-inverse.
    g5vwva(sys.errh, G5vwva_args{.NEQD = 1, .NEQ = n, .eqorder = &sys.eqorder, .coltop = &sys.coltop,
                                 .inverse_only = 1, .xsmd = &sys.as.xsmd, .factor = &sys.factor,
                                 .dpiv = &sys.dpiv, .cinv = &cinv, .cinv_last = &last});
    ASSERT_FALSE(sys.errh.terminate);
    const Cinv_view view{.xsmd = &sys.as.xsmd, .rows = &cinv, .last = &last, .NEQD = 1, .NEQ = n};

    const i64 ngamma = static_cast<i64>(f.gammas.size());
    Array2<i64> map = Array2<i64>::sized(2, ngamma);
    // Each parameter maps to itself, so U(p) can be read with the same p as the engine's scores.
    for (i64 p = 1; p <= ngamma; ++p) map(1, p) = map(2, p) = p;
    // Sizes follow the equation order: fixed effects, main term, group term.
    const Array1<i64> sizes = Array1<i64>::from({f.t, f.main_levels > 0 ? f.main_levels : f.t * f.q, f.g});
    const Array1<i64> marks = Array1<i64>::from({0, 0, 0});
    // The fixed term has code 0. The group's code is ngamma because its scale is the last
    // parameter, number 4 in the US case.
    const Array1<i64> codes = Array1<i64>::from({0, f.code1, ngamma});
    const Array1<double> gammas = Array1<double>::from(f.gammas);
    const Array1<double> tau = Array1<double>::from(f.tau);
    const Structure_rows_source src{.struc = &f.s.struc, .strdsc = &f.s.strdsc, .gamdsc = &f.s.gamdsc,
                                    .work = &f.s.work, .known = &f.s.known};
    Array1<double> U;
    Error_handler errh;
    g5vscg(errh, view, src,
           G5vscg_args{.param_map = &map, .NFACT = 3, .term_sizes = &sizes, .marks = &marks, .GAMMAS = &gammas,
                       .gcodes = &codes, .cinv_diag = &sys.dpiv, .NEQ = n, .tau = &tau, .NGAMMA = ngamma,
                       .nvp = ngamma, .scores = &U});
    ASSERT_FALSE(errh.terminate);
    // Reference: score minus ½ û'G⁻¹ Ġ G⁻¹ û, per random term.
    i64 p = 0, offset = f.X.cols;
    for (const auto& term : f.model.random) {
      Mat u(term.G.rows, 1);
      for (i64 i = 1; i <= term.G.rows; ++i) u(i, 1) = r.solution(offset + i, 1);
      const Mat gu = test::symmetric_pinv(term.G) * u;
      for (const Mat& d : term.dG) {
        ++p;
        // gu is G⁻¹ û, so this is ½ û'G⁻¹ Ġ G⁻¹ û. Taking it from the engine's score leaves the
        // trace part, which is what g5vscg returns.
        const double quad = 0.5 * test::quadratic(gu, d, gu);
        const double ref = r.scores[static_cast<std::size_t>(p - 1)] - quad;
        // Relative tolerance for large scores, absolute 1e-8 once the reference is below 1 in
        // size, so a score near zero does not demand an impossible match.
        EXPECT_NEAR(U(p), ref, 1e-8 * std::fmax(1.0, std::fabs(ref))) << "parameter " << p;
      }
      // Uses G's order rather than t q, which also covers the extra t q levels of a doubled term.
      offset += term.G.rows;
    }
  }
}

TEST(G5vscg, HalfQuadraticFormOverAnIndexRange) {
  const Array1<double> v = Array1<double>::from({1.0, 2.0, -1.0});
  // Packed by rows of the lower triangle, so element 4 is M(3,1) and element 5 is M(3,2).
  const Array1<double> M = Array1<double>::from({2.0, 0.5, 3.0, 1.0, -1.0, 4.0});
  EXPECT_DOUBLE_EQ(g5vsct(v, M, 2, 2), 0.5 * 4.0 * 3.0);
  // ½ v'Mv over 1..3: M = [[2, .5, 1], [.5, 3, -1], [1, -1, 4]].
  EXPECT_DOUBLE_EQ(g5vsct(v, M, 1, 3), 0.5 * (2.0 + 12.0 + 4.0 + 2.0 * (1.0 - 1.0 + 2.0)));
  // A range whose start lies beyond its end is empty and sums to zero.
  EXPECT_DOUBLE_EQ(g5vsct(v, M, 3, 2), 0.0);
}

TEST(G5vscg, IdentityEdgeCasesAndTheScoreVectorMustComeUnallocated) {
  // q = 10 equations, gamma = 2, C-inverse diagonal summing to 4: U = -2.
  Array1<double> diag(1, 11, 0.0);
  // Equation 1 lies outside the term; its large value would spoil the result if the sum started
  // one equation too early.
  diag(1) = 99.0;
  for (i64 e = 2; e <= 11; ++e) diag(e) = 0.4;
  Array2<i64> map = Array2<i64>::sized(2, 2);
  map(1, 1) = 1;
  map(1, 2) = 2;
  const Array1<i64> sizes = Array1<i64>::from({10});
  const Array1<i64> marks = Array1<i64>::from({0});
  Structures s(1);
  const Structure_rows_source src{.struc = &s.struc, .strdsc = &s.strdsc, .gamdsc = &s.gamdsc, .work = &s.work,
                                  .known = &s.known};
  // An empty view is enough, since a scaled identity needs just the diagonal of the C-inverse.
  const Cinv_view view{};
  for (double gamma : {2.0, 0.0}) {
    const Array1<double> gammas = Array1<double>::from({gamma, 1.0});
    const Array1<i64> codes = Array1<i64>::from({1});
    // Zero on purpose of the check: the expected score still contains q / gamma, so for a G-coded
    // identity that trace must come from the term's size.
    const Array1<double> tau = Array1<double>::from({0.0, 0.0});
    Array1<double> U;
    Error_handler errh;
    g5vscg(errh, view, src,
           G5vscg_args{.param_map = &map, .NFACT = 1, .term_sizes = &sizes, .marks = &marks, .GAMMAS = &gammas,
                       .gcodes = &codes, .cinv_diag = &diag, .NEQ = 11, .tau = &tau, .NGAMMA = 2, .nvp = 2,
                       .scores = &U});
    ASSERT_FALSE(errh.terminate);
    // -½ (q / γ - Σ diag / γ²) = -½ (10 / 2 - 4 / 4) = -2. A gamma of 0 must give a score of 0
    // instead of a division by zero.
    EXPECT_DOUBLE_EQ(U(1), gamma == 2.0 ? -2.0 : 0.0);
    // A second call with the vector still allocated is refused.
    g5vscg(errh, view, src,
           G5vscg_args{.param_map = &map, .NFACT = 1, .term_sizes = &sizes, .marks = &marks, .GAMMAS = &gammas,
                       .gcodes = &codes, .cinv_diag = &diag, .NEQ = 11, .tau = &tau, .NGAMMA = 2, .nvp = 2,
                       .scores = &U});
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(errh.count).ecode, ehc_alloc_fail);
  }
  // An identity structure without a parameter: a notice and no score.
  {
    // src points into s, so the structure added here is seen without rebuilding src. No parameter
    // count is set for it, which is the condition under test.
    s.identity(1, 10);
    const Array1<double> gammas = Array1<double>::from({2.0, 1.0});
    const Array1<i64> codes = Array1<i64>::from({10001});
    const Array1<double> tau = Array1<double>::from({0.0, 0.0});
    Array1<double> U;
    Error_handler errh;
    g5vscg(errh, view, src,
           G5vscg_args{.param_map = &map, .NFACT = 1, .term_sizes = &sizes, .marks = &marks, .GAMMAS = &gammas,
                       .gcodes = &codes, .cinv_diag = &diag, .NEQ = 11, .tau = &tau, .NGAMMA = 2, .nvp = 2,
                       .scores = &U});
    // The missing parameter is reported without stopping the run, and the score stays at 0
    // although gammas(1) is 2.
    EXPECT_FALSE(errh.terminate);
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(errh.count).message, "Scaling parameter is expected for Identity matrix");
    EXPECT_EQ(errh.message(errh.count).etype, etype_notice);
    EXPECT_EQ(U(1), 0.0);
  }
}

}  // namespace
}  // namespace tarvex
