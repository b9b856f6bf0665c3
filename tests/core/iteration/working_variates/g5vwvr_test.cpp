// Working variates of direct-product structures: for every parameter theta of
// component c, the lists must hold (I x (dG_c/dtheta) G_c^-1 x I) x, formed
// here with dense Kronecker products, LAPACK inverses and central differences
// of G_c(theta) (exact for the linear and quadratic parameterisations used).
// Classes: scaled identity, scaled known matrix, diagonal, unstructured,
// Cholesky, a structure served by rows, and the first-order autoregression as
// the evaluation serves it. Also the level operations of factor-analytic axes.
#include "iteration/working_variates/g5vwvr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "../../variance_structures/vs_reference.hpp"
#include "json/communication_type.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/der_mtx_id.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/g5vvsf.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "../wv_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using vs_reference::Full;
using vs_reference::kron;
using vs_reference::lapack_inverse;
using vs_reference::product;

// Only the diagonal is written, so the result relies on a newly built Full being all zeros.
// Indices run from 1, as they do for the matrices and lists elsewhere in these tests.
Full identity(i64 n, double s = 1.0) {
  Full m(n);
  for (i64 i = 1; i <= n; ++i) m(i, i) = s;
  return m;
}

std::vector<double> times(const Full& m, const std::vector<double>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (i64 i = 1; i <= m.n; ++i)
    for (i64 j = 1; j <= m.n; ++j) y[static_cast<std::size_t>(i - 1)] += m(i, j) * x[static_cast<std::size_t>(j - 1)];
  return y;
}

// One component of a product as the test describes it.
struct Component {
  i64 order = 1;
  i64 vclass = vclass_identity;
  std::vector<double> params;                           // its parameters (none: no working variates)
  // Left null where no reference matrix can be formed from parameters: the fixed identity, which
  // has none, and the served class, which supplies its matrices directly. expected() must
  // therefore test served before it calls g.
  std::function<Full(const std::vector<double>&)> g;    // G_c(params), for the reference
  i64 served_inverse = 0;                               // served class: stored C^-1 and derivative D
  std::vector<Full> served;                             // {C^-1, D}
};

// The builders fill Component in member order: order, class, parameters, G. The lambda captures n
// by value because it is stored in the component and runs later, from expected(), when the
// builder's locals are gone.
Component diag(std::vector<double> v) {
  const i64 n = static_cast<i64>(v.size());
  return {n, vclass_diag, v, [n](const std::vector<double>& p) {
            Full m(n);
            for (i64 i = 1; i <= n; ++i) m(i, i) = p[static_cast<std::size_t>(i - 1)];
            return m;
          }};
}

Component us(i64 n, std::vector<double> v) {
  return {n, vclass_us, v, [n](const std::vector<double>& p) {
            Full m(n);
            for (i64 i = 1; i <= n; ++i)
              for (i64 j = 1; j <= i; ++j) m(i, j) = m(j, i) = p[static_cast<std::size_t>(packed_lower(i, j) - 1)];
            return m;
          }};
}

// Builds G = L D L' with a unit lower-triangular L. The packed positions are those of the
// unstructured matrix, but a diagonal position holds an element of D and the others hold elements
// of L. G is linear in D and at most quadratic in a single element of L, which keeps the central
// difference in expected() exact.
Component chol(i64 n, std::vector<double> v) {
  return {n, vclass_chol, v, [n](const std::vector<double>& p) {
            Full l = identity(n), d(n);
            for (i64 i = 1; i <= n; ++i)
              for (i64 j = 1; j <= i; ++j) {
                const double x = p[static_cast<std::size_t>(packed_lower(i, j) - 1)];
                if (i == j) d(i, i) = x;
                else l(i, j) = x;
              }
            Full lt(n);
            for (i64 i = 1; i <= n; ++i)
              for (i64 j = 1; j <= n; ++j) lt(i, j) = l(j, i);
            return product(product(l, d), lt);
          }};
}

Component scaled_identity(i64 n, double gamma) {
  return {n, vclass_identity, {gamma}, [n](const std::vector<double>& p) { return identity(n, p[0]); }};
}

// Having no parameters, this component adds no working variates. It still counts through its
// order, which sets the identity blocks placed around the other components' matrices.
Component fixed_identity(i64 n) { return {n, vclass_identity, {}, nullptr}; }

// A symmetric positive-definite matrix from a seed.
Full spd(i64 n, double seed) {
  // Positive definite by diagonal dominance at the size used here: for n = 3 the off-diagonal
  // elements of a row sum to at most 0.8 in absolute value, while a diagonal element is at least
  // 2.3 for a seed of zero or more. A larger n would need a larger diagonal to keep this.
  Full a(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j)
      a(i, j) = a(j, i) = i == j ? 2.0 + 0.3 * double(i) + seed : 0.4 * std::sin(seed * 3.0 + double(i * 7 + j));
  return a;
}

// Holds the inputs of g5vwvr for one direct product, built from the component descriptions,
// together with the dense reference for the same product. Tests may change struc, gammas or map
// after construction to reach special cases; expected() reads comps, struc and map, so a change to
// gammas alone does not reach it.
struct Product {
  Error_handler errh;
  Structure_evaluation ev;
  Ainv_mtxs known;
  Array2<i64> struc;
  Array1<double> gammas;
  Array2<i64> map;
  std::vector<Component> comps;

  // Stores a matrix in packed form in the evaluation's work store. The setup call gives back two
  // numbers: pos, used here at once to write the values, and id, which is what the descriptor
  // tables keep to find the matrix again.
  i64 put(const Full& m) {
    const Array1<double> v = vs_reference::packed(m);
    i64 id = 0, pos = 0;
    setup_der_mtx_id(errh, ev.work, {.vector_length = v.size(), .out = {&id, &pos}});
    for (i64 k = 1; k <= v.size(); ++k) ev.work.m(pos).ainv(k) = v(k);
    return id;
  }

  explicit Product(std::vector<Component> c) : comps(std::move(c)) {
    const i64 n = static_cast<i64>(comps.size());
    struc = Array2<i64>::sized(struc_rows, n, 0);
    ev.strdsc.allocate(7, 12, 1, n, 0);
    std::vector<double> all;
    for (i64 j = 1; j <= n; ++j) {
      const Component& x = comps[static_cast<std::size_t>(j - 1)];
      struc(struc_order, j) = x.order;
      struc(struc_class, j) = x.vclass;
      struc(struc_nparam, j) = static_cast<i64>(x.params.size());
      // The first parameter's number is taken before this component's parameters are appended
      // below, so it is one past those already there. For components with 1, 6 and 0 parameters
      // the first numbers are 1, 2 and 0, where 0 marks a component without any.
      struc(struc_first, j) = x.params.empty() ? 0 : static_cast<i64>(all.size()) + 1;
      struc(struc_nonscale, j) = static_cast<i64>(x.params.size());
      struc(struc_formed, j) = 1;
      all.insert(all.end(), x.params.begin(), x.params.end());
    }
    // With no parameters at all, one placeholder value keeps gammas, gamdsc and the map at least
    // one column wide. No component's first-parameter number points to it.
    gammas = Array1<double>::from(all.empty() ? std::vector<double>{0.0} : all);
    const i64 ng = gammas.size();
    ev.gamdsc.allocate(1, 6, 1, ng, 0);
    // Working-variate numbers in reverse: the map, not the parameter order, decides the key.
    map = Array2<i64>::sized(2, ng, 0);
    for (i64 p = 1; p <= ng; ++p) map(1, p) = ng - p + 1;
    for (i64 j = 1; j <= n; ++j) {
      const Component& x = comps[static_cast<std::size_t>(j - 1)];
      if (x.served.empty()) continue;
      ev.strdsc(10, j) = rowcode_dense;
      ev.strdsc(12, j) = put(x.served[0]);
      // The derivative is filed under the column of the component's first parameter, so a served
      // component must have at least one; with none the column would be 0.
      ev.gamdsc(1, struc(struc_first, j)) = rowcode_dense;
      ev.gamdsc(3, struc(struc_first, j)) = put(x.served[1]);
    }
  }

  // Expected list contents: list i -> key -> value.
  std::vector<std::map<i64, double>> expected(const std::vector<double>& x) const {
    const i64 n = static_cast<i64>(x.size());
    std::vector<std::map<i64, double>> out(static_cast<std::size_t>(n + 1));
    i64 outer = 1;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      const Component& comp = comps[c];
      const i64 o = comp.order;
      // Component c acts as I(outer) x M x I(inner), where outer is the product of the orders
      // before it and inner that of the orders after it. For orders 2, 3, 2 (n = 12) the middle
      // component has outer 2 and inner 12 / (2 * 3) = 2.
      const i64 inner = n / (outer * o);
      const i64 f = struc(struc_first, static_cast<i64>(c) + 1);
      for (std::size_t t = 0; t < comp.params.size(); ++t) {
        Full m;
        if (!comp.served.empty()) {
          // The served matrices are used as they stand, so the parameter's own value plays no part
          // in the reference. D must be on the left: the product of two symmetric matrices
          // generally depends on their order.
          m = product(comp.served[1], comp.served[0]);
        } else {
          // The step can be this large because a central difference has no truncation error on a
          // quadratic: ((p + h)^2 - (p - h)^2) / (2h) = 2p for any h. A much smaller step would
          // only add rounding error.
          const double h = 1e-3;
          std::vector<double> pp = comp.params, pm = comp.params;
          pp[t] += h;
          pm[t] -= h;
          Full d = comp.g(pp), dm = comp.g(pm);
          for (std::size_t k = 0; k < d.v.size(); ++k) d.v[k] = (d.v[k] - dm.v[k]) / (2 * h);
          m = product(d, lapack_inverse(comp.g(comp.params)));
        }
        const std::vector<double> y = times(kron(kron(identity(outer), m), identity(inner)), x);
        const i64 key = map(1, f + static_cast<i64>(t));
        for (i64 i = 1; i <= n; ++i)
          if (std::fabs(y[static_cast<std::size_t>(i - 1)]) > 1e-13)
            out[static_cast<std::size_t>(i)][key] += y[static_cast<std::size_t>(i - 1)];
      }
      outer *= o;
    }
    return out;
  }
};

// Runs g5vwvr on a random vector and compares its lists with the reference. The gap shifts both
// the lists and the start of x, so a routine that ignores either offset fails. The product needs
// at least two elements, since the second is set to zero.
void check(Product& s, i64 first_list_gap) {
  i64 n = 1;
  for (const Component& c : s.comps) n *= c.order;
  std::vector<double> xv(static_cast<std::size_t>(n));
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (double& v : xv) v = u(rng);
  xv[1] = 0.0;  // an exact zero in the vector
  // The elements ahead of the real vector are 7.0, outside the range the vector is drawn from, so
  // reading from the wrong offset changes the results.
  std::vector<double> padded(static_cast<std::size_t>(first_list_gap), 7.0);
  padded.insert(padded.end(), xv.begin(), xv.end());
  const Array1<double> x = Array1<double>::from(padded);
  const i64 lists = first_list_gap + n;
  Wv_pool pool = test::wv_pool_with(lists, lists + 2);  // far too small: the routine grows it
  g5vwvr(s.errh, {.pool = pool, .first_list = first_list_gap, .n_components = static_cast<i64>(s.comps.size()),
                  .first_structure = 1, .x = x, .x_offset = first_list_gap, .struc = s.struc, .ev = s.ev,
                  .known = s.known, .gammas = s.gammas, .parameter_map = s.map});
  ASSERT_FALSE(s.errh.terminate) << eht_last_message(s.errh);
  EXPECT_LE(pool.lx, pool.mx);
  for (i64 i = 1; i <= first_list_gap; ++i) EXPECT_TRUE(test::wv_list(pool, i).empty());
  const auto want = s.expected(xv);
  for (i64 i = 1; i <= n; ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    const auto got = test::wv_list(pool, first_list_gap + i);
    for (const auto& [k, v] : got) {
      // The comparison is deliberately uneven: a list may hold a key the reference lacks if its
      // value is practically zero, but a key in the reference must be present in the list.
      const auto it = want[static_cast<std::size_t>(i)].find(k);
      EXPECT_NEAR(v, it == want[static_cast<std::size_t>(i)].end() ? 0.0 : it->second, 1e-8) << "key " << k;
    }
    for (const auto& [k, v] : want[static_cast<std::size_t>(i)]) {
      EXPECT_TRUE(got.count(k)) << "missing key " << k;
    }
  }
}

TEST(G5vwvr, WorkingVariatesEqualDenseDerivativeTimesInverse) {
  Full cinv = spd(3, 0.7);
  Full dmat = spd(3, 1.9);
  // The matrix given as derivative is unrelated to the given inverse. That is enough here, because
  // what is tested is that the two served matrices are multiplied together and applied at the
  // right place in the product.
  Component served{3, vclass_cor, {0.3}, nullptr, 1, {cinv, dmat}};
  struct Case {
    const char* name;
    std::vector<Component> comps;
  };
  const std::vector<Case> cases = {
      {"diagonal alone", {diag({1.5, 0.7, 2.2})}},
      {"unstructured alone", {us(3, {2.0, 0.3, 1.5, -0.4, 0.2, 1.8})}},
      {"Cholesky alone", {chol(3, {1.2, 0.4, 0.9, -0.3, 0.5, 1.4})}},
      {"scaled identity alone", {scaled_identity(4, 2.5)}},
      {"unstructured x fixed identity", {us(2, {1.0, 0.4, 2.0}), fixed_identity(4)}},
      {"fixed identity x unstructured", {fixed_identity(4), us(2, {1.0, -0.4, 2.0})}},
      {"diagonal x Cholesky", {diag({0.8, 1.3}), chol(3, {1.2, 0.4, 0.9, -0.3, 0.5, 1.4})}},
      {"three-way with the unstructured in the middle",
       {scaled_identity(2, 0.5), us(3, {2.0, 0.3, 1.5, -0.4, 0.2, 1.8}), fixed_identity(2)}},
      {"served by rows x diagonal", {served, diag({0.9, 1.1})}},
      {"no parameters anywhere", {fixed_identity(3), fixed_identity(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Product s(c.comps);
    check(s, 3);
  }
}

TEST(G5vwvr, ScaledKnownMatrixGivesTheVectorOverItsScale) {
  // This first product lends its error handler and its store of known matrices, since the class of
  // the second component is the negated store position, known only after registration.
  Product s({fixed_identity(2)});
  // Component 2: gamma * A with A^-1 stored dense in the relationship store.
  const Full ainv = spd(3, 0.4);
  const i64 p = amtxs_register_to_ainv(s.errh, s.known, 1);
  Array1<double> packed = vs_reference::packed(ainv);
  amtx_create(s.errh, s.known.m(p), storage_dense, {.nrow = 3, .values = &packed});
  ASSERT_FALSE(s.errh.terminate);
  const Full a = lapack_inverse(ainv);
  // With G = gamma A the derivative times the inverse is A (gamma A)^-1 = I / gamma, so the lists
  // should hold x / 1.7. The reference lambda needs A itself, hence the inversion of the stored
  // inverse above.
  s.comps.push_back({3, -p, {1.7}, [a](const std::vector<double>& q) {
                       Full m = a;
                       for (double& v : m.v) v *= q[0];
                       return m;
                     }});
  // Adding to comps does not widen struc or renumber parameters, as the constructor does that. A
  // second product is therefore built from the longer list and then given the filled store.
  Product t(s.comps);
  t.known = s.known;
  check(t, 0);
}

TEST(G5vwvr, FirstOrderAutoregressionAsEvaluated) {
  // AR(1) correlation of order 4 (rho = 0.5) times a fixed identity of order 3.
  Communication comm;
  ct_reset(comm, false);
  Error_handler errh;
  Variance_structure_tables t;
  t.nstruc = 2;
  // The order of the setup matters: the structure table is grown before its columns are written,
  // and the parameter arrays are sized from ngamma before the value of rho is stored. The
  // evaluation g5vvsf then fills ev, which g5vwvr reads.
  vst_grow_struc(errh, t, 2);
  t.struc(struc_order, 1) = 4;
  t.struc(struc_nparam, 1) = 1;
  t.struc(struc_class, 1) = vclass_ar;
  t.struc(struc_first, 1) = 1;
  t.struc(struc_argument, 1) = 1;
  t.struc(struc_order, 2) = 3;
  t.ngamma = 1;
  l_reallocate_gamma_stuff(errh, t);
  t.gammas(1) = 0.5;
  Ainv_mtxs known;
  Structure_evaluation ev;
  g5vvsf(errh, comm, t, known, ev, {});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
  auto ar1 = [](double rho) {
    Full c(4);
    for (i64 i = 1; i <= 4; ++i)
      for (i64 k = 1; k <= 4; ++k) c(i, k) = std::pow(rho, double(std::llabs(i - k)));
    return c;
  };
  // Correlations go up to rho^3, where a central difference is off by h^2: at rho = 0.5 it gives
  // 0.75 + 1e-8 rather than 0.75. The step of 1e-4 keeps that below the tolerance of 1e-7 used at
  // the end.
  Full d = ar1(0.5 + 1e-4), dm = ar1(0.5 - 1e-4);
  for (std::size_t k = 0; k < d.v.size(); ++k) d.v[k] = (d.v[k] - dm.v[k]) / 2e-4;
  const Full m = kron(product(d, lapack_inverse(ar1(0.5))), identity(3));
  std::vector<double> xv(12);
  for (std::size_t i = 0; i < 12; ++i) xv[i] = std::cos(1.3 * double(i) + 0.2);
  const std::vector<double> y = times(m, xv);
  const Array1<double> x = Array1<double>::from(xv);
  Array2<i64> map = Array2<i64>::sized(2, t.gammas.size(), 0);
  // Parameter 1 gets key 2, so the lookup of key 2 below fails if the routine files entries under
  // the parameter number instead of the mapped one.
  map(1, 1) = 2;
  Wv_pool pool = test::wv_pool_with(12, 20);
  g5vwvr(errh, {.pool = pool, .first_list = 0, .n_components = 2, .first_structure = 1, .x = x, .x_offset = 0,
                .struc = t.struc, .ev = ev, .known = known, .gammas = t.gammas, .parameter_map = map});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
  for (i64 i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    const auto got = test::wv_list(pool, i);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got.at(2), y[static_cast<std::size_t>(i - 1)], 1e-7);
  }
}

TEST(G5vwvr, ParameterWithoutAPositionAndZeroSpecificVarianceWithoutItsData) {
  Product s({diag({1.5, 0.5})});
  // The reversed map gives the first variance key 2 and the second key 1. Clearing the second
  // leaves list 1 with 3.0 / 1.5 = 2 under key 2, while list 2, which would have held 1.0 / 0.5,
  // stays empty.
  s.map(1, 2) = 0;  // the second variance takes no part in the AI system
  const Array1<double> x = Array1<double>::from({3.0, 1.0});
  Wv_pool pool = test::wv_pool_with(2, 10);
  g5vwvr(s.errh, {.pool = pool, .first_list = 0, .n_components = 1, .first_structure = 1, .x = x, .x_offset = 0,
                  .struc = s.struc, .ev = s.ev, .known = s.known, .gammas = s.gammas, .parameter_map = s.map});
  ASSERT_FALSE(s.errh.terminate);
  EXPECT_EQ(test::wv_list(pool, 1), (std::map<i64, double>{{2, 3.0 / 1.5}}));
  EXPECT_TRUE(test::wv_list(pool, 2).empty());

  // An extended factor-analytic structure (one variable, one factor) whose
  // specific variance is 0 needs Z'Py of its removed equation.
  s.struc(struc_class, 1) = vclass_xfa;
  s.struc(struc_argument, 1) = 1;
  s.gammas(1) = 0.0;
  g5vwvr(s.errh, {.pool = pool, .first_list = 0, .n_components = 1, .first_structure = 1, .x = x, .x_offset = 0,
                  .struc = s.struc, .ev = s.ev, .known = s.known, .gammas = s.gammas, .parameter_map = s.map});
  ASSERT_TRUE(s.errh.terminate);
  EXPECT_EQ(s.errh.message(s.errh.count).message, "XFA structures can only be used cross I for now");
  EXPECT_EQ(s.errh.message(s.errh.count).etype, etype_error);
}

TEST(G5vwvp, ZeroDiagonalRowsTakeTheGivenValue) {
  // A served inverse whose second row has a zero diagonal (an excluded level).
  Product s({fixed_identity(3)});
  Full m(3);
  m(1, 1) = 2.0;
  m(3, 3) = 4.0;
  m(1, 3) = m(3, 1) = 0.5;
  const i64 id = s.put(m);
  // Same layout as the descriptor rows filled in Product: the row code first and the id of the
  // stored matrix third.
  const i64 triple[3] = {rowcode_dense, 0, id};
  s.struc(struc_class, 1) = vclass_cor;
  // (inner 2, o 3, outer 1): element (i, l) at (l - 1) * 2 + i.
  const Array1<double> in = Array1<double>::from({1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  Array1<double> out = Array1<double>::sized(6);
  // The same output vector serves both rounds, so the routine must overwrite it rather than add to
  // it. The middle level, elements 3 and 4, has a zero diagonal and becomes zd times its input:
  // copied for 1, cleared for 0.
  for (double zd : {1.0, 0.0}) {
    SCOPED_TRACE(zd);
    g5vwvp(s.errh, {.in = in, .inner = 2, .o = 3, .outer = 1, .out = out, .triple = triple, .structure = 1,
                    .struc = s.struc, .work = s.ev.work, .b = 0, .known = s.known, .zero_diagonal = zd});
    ASSERT_FALSE(s.errh.terminate);
    EXPECT_DOUBLE_EQ(out(1), 2.0 * 1.0 + 0.5 * 5.0);
    EXPECT_DOUBLE_EQ(out(2), 2.0 * 2.0 + 0.5 * 6.0);
    EXPECT_DOUBLE_EQ(out(3), zd * 3.0);
    EXPECT_DOUBLE_EQ(out(4), zd * 4.0);
    EXPECT_DOUBLE_EQ(out(5), 0.5 * 1.0 + 4.0 * 5.0);
    EXPECT_DOUBLE_EQ(out(6), 0.5 * 2.0 + 4.0 * 6.0);
  }
}

TEST(FactorAnalyticLevels, ZeroFillAndCopy) {
  // o = 3: one specific level (psi 0) and two factors; inner 2, outer 1.
  const Array1<double> gammas = Array1<double>::from({0.0, 0.5, -2.0});  // psi, lambda(1,1), lambda(1,2)
  Array1<double> a = Array1<double>::from({1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  // Fills the specific level from the factor levels weighted by their loadings: a(1) = 0.5 * 3 - 2
  // * 5 = -8.5 and a(2) = 0.5 * 4 - 2 * 6 = -10.
  g5vwvf(gammas, 1, a, 2, 3, 1, 2);
  EXPECT_DOUBLE_EQ(a(1), 0.5 * 3.0 - 2.0 * 5.0);
  EXPECT_DOUBLE_EQ(a(2), 0.5 * 4.0 - 2.0 * 6.0);
  Array1<double> out = Array1<double>::sized(6, 9.0);
  // Levels whose entry in the last argument is 0 are copied. Level 1 is taken over, while element
  // 3, in a level marked 1, keeps its initial 9.
  g5vwvo(out, a, 2, 3, 1, Array1<double>::from({0.0, 1.0, 1.0}));
  EXPECT_EQ(out(1), a(1));
  EXPECT_EQ(out(2), a(2));
  EXPECT_EQ(out(3), 9.0);
  // Clears the two factor levels and leaves the specific level alone. It has to come after the
  // fill, which reads those factor levels.
  g5vwvn(a, 2, 3, 1, 2);
  for (i64 i = 3; i <= 6; ++i) EXPECT_EQ(a(i), 0.0);
  EXPECT_NE(a(1), 0.0);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(G5vwvr, ABlockOfWholeUnitsGivesTheRowsOfTheFullProduct) {
  // Residual structure: units (order 4, no parameters) x diagonal over 3 times.
  Product s({fixed_identity(4), diag({1.5, 0.5, 2.0})});
  std::vector<double> xv(12);
  for (std::size_t i = 0; i < 12; ++i) xv[i] = std::sin(0.9 * double(i) + 0.3);
  const Array1<double> full = Array1<double>::from(xv);
  Wv_pool whole = test::wv_pool_with(12, 20);
  g5vwvr(s.errh, {.pool = whole, .first_list = 0, .n_components = 2, .first_structure = 1, .x = full, .x_offset = 0,
                  .struc = s.struc, .ev = s.ev, .known = s.known, .gammas = s.gammas, .parameter_map = s.map});
  ASSERT_FALSE(s.errh.terminate);
  // The block of units 3 and 4 (records 7..12) into lists 1..6 of a block pool.
  Wv_pool part = test::wv_pool_with(6, 10);
  // Times vary fastest, so unit u holds records 3(u - 1) + 1 to 3u and units 3 and 4 start after
  // record 6. The vector is passed whole with an offset, and n_values limits the call to the
  // block. The results must equal the full run exactly, not within a tolerance.
  g5vwvr(s.errh, {.pool = part, .first_list = 0, .n_components = 2, .first_structure = 1, .x = full, .x_offset = 6,
                  .struc = s.struc, .ev = s.ev, .known = s.known, .gammas = s.gammas, .parameter_map = s.map,
                  .n_values = 6});
  ASSERT_FALSE(s.errh.terminate) << eht_last_message(s.errh);
  for (std::int64_t i = 1; i <= 6; ++i) EXPECT_EQ(test::wv_list(part, i), test::wv_list(whole, 6 + i)) << i;

  struct Bad {
    const char* name;
    std::vector<Component> comps;
    std::int64_t n_values;
  };
  // Five values cannot be split into units of three times. Six can, so in the second case it is
  // the parameters on the first component that cause the refusal; both cases report the same
  // message.
  for (const Bad& b : {Bad{"partial unit", {fixed_identity(4), diag({1.5, 0.5, 2.0})}, 5},
                       Bad{"slowest component with parameters", {diag({1.0, 2.0, 3.0, 4.0}), diag({1.5, 0.5, 2.0})}, 6}}) {
    SCOPED_TRACE(b.name);
    Product p(b.comps);
    Wv_pool pool = test::wv_pool_with(6, 10);
    g5vwvr(p.errh, {.pool = pool, .first_list = 0, .n_components = 2, .first_structure = 1, .x = full,
                    .x_offset = 0, .struc = p.struc, .ev = p.ev, .known = p.known, .gammas = p.gammas,
                    .parameter_map = p.map, .n_values = b.n_values});
    ASSERT_TRUE(p.errh.terminate);
    EXPECT_EQ(p.errh.message(p.errh.count).message, "working-variate block does not hold whole units of the structure");
  }
}

}  // namespace
}  // namespace tarvex
