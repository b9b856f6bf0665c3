// The model evaluated at given parameters apart from the fit: the
// log-likelihood, residual scale and solutions against the dense REML
// engine at those parameters; the fit's tables, state and options as they
// were; at the fit's own point the numbers of an iteration run on the
// fit's tables themselves, to the bit; a pass that ends after the
// absorption; codes of their own that hold a parameter where it is; two
// points evaluated in either order on fresh or shared records, the same
// bits for each whether the relationship matrix keeps its log-determinant
// or not, the fit's tables, structure store and known matrices byte for
// byte as they were; parameters outside the tables' bounds refused.
#include "iteration/evaluate_at.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "../../reml_reference.hpp"
#include "data/option_slots.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/packed_storage.hpp"
#include "fit_fixture.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// y = 4 + 0.6 x + u_a + e over unbalanced groups of a.
struct One_way {
  std::vector<double> y, x, a;
  int levels = 7;
};

One_way one_way_data() {
  std::mt19937_64 g(2024);
  std::normal_distribution<double> nd(0.0, 1.0);
  One_way d;
  std::vector<double> u(static_cast<std::size_t>(d.levels));
  for (double& v : u) v = 0.9 * nd(g);
  for (int r = 0; r < 40; ++r) {
    const int level = (r * 5 + r / 3) % d.levels + 1;
    if (level == 3 && r % 2 == 0) continue;  // unbalanced
    d.x.push_back(nd(g));
    d.a.push_back(level);
    d.y.push_back(4.0 + 0.6 * d.x.back() + u[static_cast<std::size_t>(level - 1)] + 0.8 * nd(g));
  }
  return d;
}

// The inverse relationship matrix of the groups in the fixture that has one:
// 1.2 on the diagonal, -0.3 beside it. Its log-determinant by the
// recurrence of a tridiagonal determinant.
constexpr double relationship_diagonal = 1.2, relationship_beside = -0.3;
double relationship_logdet(int n) {
  double before = 1.0, det = relationship_diagonal;
  for (int k = 2; k <= n; ++k) {
    const double next = relationship_diagonal * det - relationship_beside * relationship_beside * before;
    before = det;
    det = next;
  }
  return std::log(det);
}

struct Set_up {
  test::Fit_fixture f;
  One_way d = one_way_data();
  i64 term = 0, gamma_a = 0, gamma_e = 0;

  // relationship: the groups' effects are correlated through a known
  // matrix K (held as the inverse, dense), whose log-determinant the
  // structure evaluation needs: the term's structure is made the known
  // matrix's class once the set-up has laid the model out.
  explicit Set_up(bool relationship = false) {
    f.run({{"y", d.y}, {"x", d.x}, {"a", d.a, d.levels}},
          R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["a"]}})");
    if (f.errh.terminate) return;
    for (i64 t = 1; t <= f.core.terms.nfactp; ++t)
      if (f.names(t) == "a") term = t;
    Variance_structure_tables& vs = f.core.vstructs;
    if (term >= 1) gamma_a = vs.tyfact(term);
    gamma_e = vs.nrsect(nrsect_variance, 1);
    if (!relationship) return;
    Ainv_mtxs& known = f.core.fit_job.known_matrices;
    const i64 p = amtxs_register_to_ainv(f.errh, known);
    const i64 n = d.levels;
    Array1<double> k = Array1<double>::sized(n * (n + 1) / 2, 0.0);
    for (i64 i = 1; i <= n; ++i) {
      k(packed_lower(i, i)) = relationship_diagonal;
      if (i > 1) k(packed_lower(i, i - 1)) = relationship_beside;
    }
    amtx_create(f.errh, known.m(p), storage_dense, {.nrow = n, .values = &k});
    for (i64 j = 1; j <= vs.nstruc; ++j)
      if (vs.struc(struc_first, j) == gamma_a && vs.struc(struc_order, j) == n) vs.struc(struc_class, j) = -p;
  }
  i64 equation_of(std::string_view name) const {
    i64 e = 2;
    for (i64 t = 1; t <= f.core.terms.nfactp; ++t) {
      if (f.names(t) == name) return e;
      e += f.core.layout.term_sizes(t);
    }
    ADD_FAILURE() << "no term " << name;
    return 1;
  }
  Evaluate_at_args args(const Array1<double>* gammas, i64 pass_mode = evaluation_fit_pass_mode) const {
    return {.gammas = gammas, .state = &f.core.fit_state, .AIOPT = &f.core.integer_options,
            .AIREAL = &f.core.real_options, .iteration = 1, .pass_mode = pass_mode};
  }
};

using test::same_values;

// The same bounds and the same bytes.
template <class T>
bool same_bytes(const Array1<T>& a, const Array1<T>& b) {
  if (a.allocated() != b.allocated()) return false;
  if (!a.allocated()) return true;
  return a.lbound() == b.lbound() && a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(T)) == 0;
}
template <class T>
bool same_bytes(const Array2<T>& a, const Array2<T>& b) {
  if (a.allocated() != b.allocated()) return false;
  if (!a.allocated()) return true;
  return a.lbound1() == b.lbound1() && a.lbound2() == b.lbound2() && a.rows() == b.rows() &&
         a.columns() == b.columns() &&
         std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.rows() * a.columns()) * sizeof(T)) == 0;
}
bool same_bytes(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

bool same_tables(const Variance_structure_tables& a, const Variance_structure_tables& b) {
  return a.nstruc == b.nstruc && a.ngamma == b.ngamma && a.nsect == b.nsect && a.nspat == b.nspat &&
         a.ntrt == b.ntrt && a.weights_position == b.weights_position && same_bytes(a.struc, b.struc) &&
         same_bytes(a.tyfact, b.tyfact) && same_bytes(a.nrsect, b.nrsect) && same_bytes(a.gammas, b.gammas) &&
         same_bytes(a.gtype, b.gtype) && same_bytes(a.gcon, b.gcon) && same_bytes(a.glink, b.glink) &&
         same_bytes(a.ggroup, b.ggroup) && same_bytes(a.gmcon, b.gmcon);
}

bool same_matrix(const Ainv_mtx& a, const Ainv_mtx& b) {
  return a.name == b.name && a.storage_type == b.storage_type && same_bytes(a.lainv, b.lainv) &&
         same_bytes(a.ainv, b.ainv) && a.nrow == b.nrow && a.size2 == b.size2 && a.LC4 == b.LC4 && a.nnz == b.nnz &&
         same_bytes(a.ldet, b.ldet) && a.ncol_nesta == b.ncol_nesta && a.ncol_nestr == b.ncol_nestr &&
         same_bytes(a.nesta, b.nesta) && same_bytes(a.nestr, b.nestr) && a.is_wts == b.is_wts &&
         a.wts_offset == b.wts_offset && a.deferred_id == b.deferred_id && a.deferred_offset == b.deferred_offset &&
         a.min_ainv_size == b.min_ainv_size && a.min_lainv_size == b.min_lainv_size && a.aux1 == b.aux1 &&
         a.aux2 == b.aux2 && a.aux3 == b.aux3;
}

bool same_store(const Ainv_mtxs& a, const Ainv_mtxs& b) {
  if (a.mused != b.mused || a.nainv != b.nainv || !same_bytes(a.ainv_pos, b.ainv_pos) ||
      a.m.allocated() != b.m.allocated() || (a.m.allocated() && a.m.size() != b.m.size()))
    return false;
  for (std::int64_t p = 1; p <= a.mused; ++p)
    if (!same_matrix(a.m(p), b.m(p))) return false;
  return true;
}

bool same_structures(const Structure_evaluation& a, const Structure_evaluation& b) {
  return same_store(a.work, b.work) && same_bytes(a.strdsc, b.strdsc) && same_bytes(a.gamdsc, b.gamdsc) &&
         same_bytes(a.strldt, b.strldt) && same_bytes(a.gamdld, b.gamdld) && same_bytes(a.ainldt, b.ainldt) &&
         a.n_repairs == b.n_repairs &&
         a.zeroed_variance == b.zeroed_variance && a.folded_nugget == b.folded_nugget &&
         same_bytes(a.folded_share, b.folded_share);
}

// Two passes' results to the bit.
bool same_evaluation(const Evaluation& a, const Evaluation& b) {
  return a.formed == b.formed && a.logl == b.logl && a.logl_change == b.logl_change && a.ypy == b.ypy &&
         a.logdet_before == b.logdet_before && a.logdet_absorb == b.logdet_absorb && a.logdet_g == b.logdet_g &&
         a.n_parameters == b.n_parameters && a.pass_mode == b.pass_mode && a.negative_pivots == b.negative_pivots;
}

// With the residual scale profiled the iteration's LogL is
// -1/2 (nu + S + nu log(y'Py / nu)), S = log|C| + log|R| + log|G| at G and
// R in units of the scale; the dense engine gives S + y'Py at those values.
TEST(EvaluateAt, AnEvaluationIsTheDenseRemlAtItsParametersAndLeavesTheFitAsItWas) {
  Set_up u;
  ASSERT_FALSE(u.f.errh.terminate) << testing::PrintToString(u.f.messages());
  ASSERT_GE(u.term, 1);
  const G5vitr_model model = u.f.model();
  const Variance_structure_tables before_vs = u.f.core.vstructs;
  const Array1<i64> before_aiopt = u.f.core.integer_options;
  const Array1<double> before_aireal = u.f.core.real_options;
  const i64 before_known = u.f.core.fit_job.known_matrices.mused;
  const One_way& d = u.d;
  const i64 n = static_cast<i64>(d.y.size());

  struct Case {
    const char* name;
    double ratio_a, ratio_e;
  };
  for (const Case& c : {Case{"small group variance", 0.15, 1.0}, Case{"large group variance", 2.5, 1.0},
                        Case{"residual ratio moved too", 0.8, 1.6}}) {
    SCOPED_TRACE(c.name);
    Array1<double> at = before_vs.gammas;
    at(u.gamma_a) = c.ratio_a;
    at(u.gamma_e) = c.ratio_e;
    Evaluated_model e;
    ASSERT_TRUE(evaluate_at(u.f.errh, model, u.f.point(), u.args(&at), e)) << testing::PrintToString(u.f.messages());

    test::Reml_model rm;
    rm.y = d.y;
    rm.X = test::Mat(n, 2);
    test::Mat Z(n, d.levels);
    for (i64 r = 1; r <= n; ++r) {
      const auto k = static_cast<std::size_t>(r - 1);
      rm.X(r, 1) = 1.0;
      rm.X(r, 2) = d.x[k];
      Z(r, static_cast<i64>(d.a[k])) = 1.0;
    }
    rm.random.push_back({.Z = Z, .G = c.ratio_a * test::Mat::identity(d.levels), .dG = {}});
    rm.R = c.ratio_e * test::Mat::identity(n);
    const test::Reml_result r = test::reml_evaluate(rm);
    const double nu = static_cast<double>(n - 2);
    const double S = -2.0 * r.loglik_mme - r.yPy;
    EXPECT_EQ(e.state.nu, n - 2);
    EXPECT_NEAR(e.state.sigma2, r.yPy / nu, 1e-10 * r.yPy / nu);
    EXPECT_NEAR(e.state.logl, -0.5 * (nu + S + nu * std::log(r.yPy / nu)), 1e-8);
    EXPECT_TRUE(e.result.formed);
    EXPECT_EQ(e.result.logl, e.state.logl);
    std::vector<i64> equation = {u.equation_of("mu"), u.equation_of("x")};
    for (i64 l = 0; l < d.levels; ++l) equation.push_back(u.equation_of("a") + l);
    for (std::size_t j = 0; j < equation.size(); ++j) {
      const double want = r.solution(static_cast<i64>(j) + 1, 1);
      EXPECT_NEAR(e.state.sol(equation[j]), want, 1e-9 * std::max(1.0, std::abs(want))) << "equation " << equation[j];
    }
    // The point it evaluated is the one asked for.
    ASSERT_EQ(e.state.evaluated_gammas.size(), static_cast<std::size_t>(at.size()));
    EXPECT_EQ(e.state.evaluated_gammas[static_cast<std::size_t>(u.gamma_a - at.lbound())], c.ratio_a);

    // The fit is as it was: its tables, options, state and known matrices.
    const Variance_structure_tables& vs = u.f.core.vstructs;
    EXPECT_TRUE(same_values(vs.gammas, before_vs.gammas));
    EXPECT_TRUE(same_values(vs.gcon, before_vs.gcon));
    EXPECT_TRUE(same_values(u.f.core.integer_options, before_aiopt));
    EXPECT_TRUE(same_values(u.f.core.real_options, before_aireal));
    EXPECT_FALSE(u.f.core.fit_state.sol.allocated());
    EXPECT_TRUE(u.f.core.fit_state.evaluated_gammas.empty());
    EXPECT_EQ(u.f.core.fit_job.known_matrices.mused, before_known);
  }
}

// At the fit's own parameters an evaluation repeats, to the bit, an
// iteration run on the fit's tables and copies of its state and options; a
// pass that ends after the absorption forms no LogL and leaves the
// equations in the state's store.
TEST(EvaluateAt, AtTheFitsPointItRepeatsTheFitsIterationAndCanEndAfterTheAbsorption) {
  Set_up u;
  ASSERT_FALSE(u.f.errh.terminate) << testing::PrintToString(u.f.messages());
  const G5vitr_model model = u.f.model();
  Evaluated_model e;
  ASSERT_TRUE(evaluate_at(u.f.errh, model, u.f.point(), u.args(nullptr), e)) << testing::PrintToString(u.f.messages());

  Evaluated_model absorbed;
  ASSERT_TRUE(evaluate_at(u.f.errh, model, u.f.point(), u.args(nullptr, evaluation_absorption_only), absorbed));
  EXPECT_FALSE(absorbed.result.formed);
  EXPECT_EQ(absorbed.result.logl, u.f.core.fit_state.evaluation.logl);
  EXPECT_TRUE(absorbed.state.evaluated_gammas.empty());

  Fit_state s = u.f.core.fit_state;
  Array1<i64> aiopt = u.f.core.integer_options;
  Array1<double> aireal = u.f.core.real_options;
  const Evaluation pass = g5vitr(u.f.errh, model, u.f.point(), s, s.request, aiopt, aireal, 1);
  ASSERT_FALSE(u.f.errh.terminate) << testing::PrintToString(u.f.messages());
  EXPECT_EQ(e.state.logl, s.logl);
  EXPECT_EQ(e.state.sigma2, s.sigma2);
  EXPECT_TRUE(same_values(e.state.sol, s.sol));
  EXPECT_TRUE(same_values(e.state.xsmd, s.xsmd));
  EXPECT_TRUE(same_values(e.state.ai, s.ai));
  EXPECT_TRUE(same_evaluation(e.result, pass));
  EXPECT_TRUE(same_values(u.f.core.real_options, aireal));
  EXPECT_TRUE(same_values(u.f.core.integer_options, aiopt));
  // The update moved the parameters of the tables it ran on: the fit's
  // here, the evaluation's own there.
  EXPECT_TRUE(same_values(e.vs.gammas, u.f.core.vstructs.gammas));
}

// Codes given with the parameters are those of the evaluation: a parameter
// fixed there keeps its value through the update, which moves it under the
// fit's own code; the fit's codes stay as they were.
TEST(EvaluateAt, CodesGivenWithTheParametersAreTheEvaluations) {
  Set_up u;
  ASSERT_FALSE(u.f.errh.terminate) << testing::PrintToString(u.f.messages());
  ASSERT_GE(u.gamma_a, 1);
  const G5vitr_model model = u.f.model();
  const Array1<i64> fit_codes = u.f.core.vstructs.gcon;
  ASSERT_NE(fit_codes(u.gamma_a), gcon_fixed);
  Array1<double> at = u.f.core.vstructs.gammas;
  at(u.gamma_a) = 0.4;
  Array1<i64> held = fit_codes;
  held(u.gamma_a) = gcon_fixed;
  Evaluate_at_args with_codes = u.args(&at);
  with_codes.codes = &held;
  Evaluated_model fixed, free;
  ASSERT_TRUE(evaluate_at(u.f.errh, model, u.f.point(), with_codes, fixed)) << testing::PrintToString(u.f.messages());
  ASSERT_TRUE(evaluate_at(u.f.errh, model, u.f.point(), u.args(&at), free)) << testing::PrintToString(u.f.messages());
  EXPECT_EQ(fixed.vs.gammas(u.gamma_a), 0.4);
  EXPECT_NE(free.vs.gammas(u.gamma_a), 0.4);
  ASSERT_EQ(fixed.state.evaluated_codes.size(), static_cast<std::size_t>(held.size()));
  EXPECT_EQ(fixed.state.evaluated_codes[static_cast<std::size_t>(u.gamma_a - held.lbound())], gcon_fixed);
  // The same point gives the same LogL whatever the codes.
  EXPECT_EQ(fixed.state.logl, free.state.logl);
  EXPECT_TRUE(same_values(u.f.core.vstructs.gcon, fit_codes));
}

// An evaluation depends on its parameters alone: at two points taken in
// either order, each into records of its own or both into one record
// reused, each point gives the same bits (LogL and its parts, solutions,
// the absorbed dense block, the AI matrix and scores, the updated
// parameters), in a full pass and in one that ends after the absorption.
TEST(EvaluateAt, TwoPointsGiveTheSameBitsInEitherOrderOnFreshOrSharedRecords) {
  Set_up u(true);
  ASSERT_FALSE(u.f.errh.terminate) << testing::PrintToString(u.f.messages());
  ASSERT_GE(u.gamma_a, 1);
  const G5vitr_model model = u.f.model();
  // The relationship matrix, which holds no log-determinant before the
  // fit's set-up forms it.
  Ainv_mtxs& known = u.f.core.fit_job.known_matrices;
  i64 relationship = 0;
  for (i64 p = 1; p <= known.mused; ++p)
    if (known.m(p).storage_type == storage_dense && known.m(p).nrow == u.d.levels) relationship = p;
  ASSERT_GE(relationship, 1);
  EXPECT_EQ(known.m(relationship).ldet, 0.0);
  Array1<double> theta1 = u.f.core.vstructs.gammas, theta2 = theta1;
  theta1(u.gamma_a) = 0.3;
  theta2(u.gamma_a) = 1.7;
  theta2(u.gamma_e) = 1.4;
  struct Seen {
    Evaluation result;
    double logl = 0.0, sigma2 = 0.0;
    Array1<double> sol, xsmd, ai, gammas;
  };
  const auto seen = [](const Evaluated_model& e) {
    return Seen{.result = e.result, .logl = e.state.logl, .sigma2 = e.state.sigma2, .sol = e.state.sol,
                .xsmd = e.state.xsmd, .ai = e.state.ai, .gammas = e.vs.gammas};
  };
  const auto same = [](const Seen& a, const Seen& b) {
    return same_evaluation(a.result, b.result) && a.logl == b.logl && a.sigma2 == b.sigma2 &&
           same_values(a.sol, b.sol) && same_values(a.xsmd, b.xsmd) && same_values(a.ai, b.ai) &&
           same_values(a.gammas, b.gammas);
  };
  // Each point's results per pass mode on the store without the
  // log-determinant, which those on the store with it repeat.
  std::vector<Seen> unkept;
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "the log-determinant kept by the set-up" : "a store without it");
    if (kept) {
      form_known_matrix_memos(u.f.errh, u.f.core.vstructs, known, model.vsf);
      ASSERT_FALSE(u.f.errh.terminate) << testing::PrintToString(u.f.messages());
      // K holds the inverse: the matrix's own log-determinant is -log|K|.
      EXPECT_NEAR(known.m(relationship).ldet, -relationship_logdet(u.d.levels), 1e-12);
    }
    // The fit's point and known matrices before the evaluations.
    const Variance_structure_tables fit_tables = u.f.core.vstructs;
    const Structure_evaluation fit_structures = u.f.core.vsf;
    const Ainv_mtxs fit_known = known;
    std::size_t next = 0;
    for (const i64 mode : {evaluation_fit_pass_mode, evaluation_absorption_only}) {
      SCOPED_TRACE(mode);
      const auto at = [&](const Array1<double>& theta, Evaluated_model& out) {
        EXPECT_TRUE(evaluate_at(u.f.errh, model, u.f.point(), u.args(&theta, mode), out))
            << testing::PrintToString(u.f.messages());
        return seen(out);
      };
      // Fresh records, theta1 then theta2 and theta2 then theta1.
      Evaluated_model a1, a2, b2, b1;
      const Seen first1 = at(theta1, a1), then2 = at(theta2, a2);
      const Seen first2 = at(theta2, b2), then1 = at(theta1, b1);
      // One record shared by both points, in both orders.
      Evaluated_model shared;
      const Seen shared1 = at(theta1, shared), shared2 = at(theta2, shared);
      const Seen again2 = at(theta2, shared), again1 = at(theta1, shared);
      EXPECT_TRUE(same(first1, then1));
      EXPECT_TRUE(same(first1, shared1));
      EXPECT_TRUE(same(first1, again1));
      EXPECT_TRUE(same(then2, first2));
      EXPECT_TRUE(same(then2, shared2));
      EXPECT_TRUE(same(then2, again2));
      // The two points are told apart.
      if (mode == evaluation_fit_pass_mode) {
        EXPECT_NE(first1.result.logl, first2.result.logl);
      }
      EXPECT_FALSE(same_values(first1.xsmd, first2.xsmd));
      EXPECT_EQ(first1.result.formed, mode == evaluation_fit_pass_mode);
      // The relationship matrix's log-determinant is the evaluations'.
      EXPECT_NEAR(a1.ev.ainldt(relationship), -relationship_logdet(u.d.levels), 1e-12);
      EXPECT_EQ(b1.ev.ainldt(relationship), a1.ev.ainldt(relationship));
      // The log-determinant kept or formed for the evaluation: the same bits.
      if (!kept) {
        unkept.push_back(first1);
        unkept.push_back(first2);
      } else {
        ASSERT_GE(unkept.size(), next + 2);
        EXPECT_TRUE(same(first1, unkept[next]));
        EXPECT_TRUE(same(first2, unkept[next + 1]));
        next += 2;
      }
      // Nothing of the fit's was written.
      EXPECT_TRUE(same_tables(u.f.core.vstructs, fit_tables));
      EXPECT_TRUE(same_structures(u.f.core.vsf, fit_structures));
      EXPECT_TRUE(same_store(known, fit_known));
    }
  }
}

TEST(EvaluateAt, ParametersOutsideTheTablesBoundsAreRefused) {
  Set_up u;
  ASSERT_FALSE(u.f.errh.terminate) << testing::PrintToString(u.f.messages());
  const G5vitr_model model = u.f.model();
  const Array1<double> short_gammas = Array1<double>::sized(u.f.core.vstructs.gammas.size() - 1, 1.0);
  Evaluated_model e;
  EXPECT_FALSE(evaluate_at(u.f.errh, model, u.f.point(), u.args(&short_gammas), e));
  EXPECT_TRUE(u.f.errh.terminate);
  ASSERT_GE(u.f.errh.count, 1);
  EXPECT_EQ(u.f.errh.message(u.f.errh.count).message,
            "an evaluation needs the fit's state, its options and parameters in the bounds of its variance tables");
  EXPECT_FALSE(e.state.sol.allocated());
}

}  // namespace
}  // namespace tarvex
