// The work a fit keeps between iterations, given back after the last: a
// state whose work is given back holds none of it, and an iteration run on
// it lays the work out again and gives, to the bit, what the same iteration
// gives on the state that kept it (the factor, C-inverse's rows, the
// solutions, LogL, the AI matrix and the scores), on a model of two crossed
// random factors and a covariate large enough for the absorption's kept
// slots, the value scatter and the scores' kept positions to be used.
#include "iteration/release_iteration_work.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fit_fixture.hpp"
#include "iteration/g5vitr.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

using test::same_values;

// The first lx values of a sparse matrix, bit for bit.
bool same_sparse(const Sparse_mtx_llist& a, const Sparse_mtx_llist& b) {
  if (a.LX != b.LX || a.LX < 0) return false;
  for (i64 k = 1; k <= a.LX; ++k)
    if (!(a.X(k) == b.X(k)) || a.IX(1, k) != b.IX(1, k)) return false;
  return true;
}

TEST(ReleaseIterationWork, WorkGivenBackIsLaidOutAgainWithTheSameResults) {
  // y = 2 + 0.4 x + u_a + u_b + e, a with 600 levels crossed with b of 120.
  std::mt19937_64 g(515);
  std::normal_distribution<double> nd(0.0, 1.0);
  const int la = 600, lb = 120;
  std::vector<double> ua(la), ub(lb);
  for (double& v : ua) v = 0.8 * nd(g);
  for (double& v : ub) v = 0.5 * nd(g);
  std::vector<double> y, x, a, b;
  for (int r = 0; r < 3000; ++r) {
    const int ia = static_cast<int>(g() % la), ib = static_cast<int>(g() % lb);
    x.push_back(nd(g));
    a.push_back(ia + 1);
    b.push_back(ib + 1);
    y.push_back(2.0 + 0.4 * x.back() + ua[static_cast<std::size_t>(ia)] + ub[static_cast<std::size_t>(ib)] + nd(g));
  }
  test::Fit_fixture f;
  f.run({{"y", y}, {"x", x}, {"a", a, la}, {"b", b, lb}},
        R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["a", "b"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const G5vitr_model model = f.model();
  Fit_state& kept = f.core.fit_state;
  Array1<i64>& aiopt = f.core.integer_options;
  Array1<double>& aireal = f.core.real_options;
  for (i64 k = 1; k <= 2; ++k) {
    g5vitr(f.errh, model, f.point(), kept, kept.request, aiopt, aireal, k);
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  }
  // The kept work this model uses: the absorption's run work and update
  // slots, the value scatter, the assembly's sums, the scores' positions
  // and the selected inverse's plan.
  ASSERT_FALSE(kept.symbolic.work.rowmap.empty());
  ASSERT_TRUE(kept.symbolic.work.block.allocated() && kept.symbolic.work.kept_slots.words.allocated());
  ASSERT_FALSE(kept.symbolic.scatter_slots.empty());
  ASSERT_TRUE(kept.assembly_work.kept.held);
  ASSERT_FALSE(kept.score_positions.empty());
  ASSERT_TRUE(kept.selinv_kept.plan.valid);

  Fit_state released = kept;
  release_iteration_work(released);
  EXPECT_TRUE(released.symbolic.work.rowmap.empty());
  EXPECT_FALSE(released.symbolic.work.block.allocated());
  EXPECT_FALSE(released.symbolic.work.kept_slots.words.allocated());
  EXPECT_TRUE(released.symbolic.scatter_slots.empty());
  EXPECT_TRUE(released.score_positions.empty());
  EXPECT_FALSE(released.assembly_work.kept.held);
  EXPECT_FALSE(released.selinv_kept.plan.valid);
  // What the reports read stays.
  EXPECT_TRUE(same_sparse(released.factor, kept.factor));
  EXPECT_TRUE(same_values(released.sol, kept.sol));
  EXPECT_EQ(released.cinv_rows.LX, kept.cinv_rows.LX);

  // The same third iteration on both; the tables and options it moves are
  // copies, so that both start from the same point.
  const Variance_structure_tables vs = f.core.vstructs;
  const Array1<i64> aiopt0 = aiopt;
  const Array1<double> aireal0 = aireal;
  g5vitr(f.errh, model, f.point(), kept, kept.request, aiopt, aireal, 3);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const Variance_structure_tables vs_kept = f.core.vstructs;
  f.core.vstructs = vs;
  Array1<i64> aiopt_r = aiopt0;
  Array1<double> aireal_r = aireal0;
  g5vitr(f.errh, model, f.point(), released, released.request, aiopt_r, aireal_r, 3);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());

  EXPECT_FALSE(released.symbolic.work.rowmap.empty());
  EXPECT_TRUE(released.symbolic.work.block.allocated());
  EXPECT_FALSE(released.symbolic.scatter_slots.empty());
  EXPECT_FALSE(released.score_positions.empty());
  EXPECT_TRUE(released.selinv_kept.plan.valid);
  EXPECT_EQ(released.logl, kept.logl);
  EXPECT_EQ(released.sigma2, kept.sigma2);
  EXPECT_EQ(released.logdet, kept.logdet);
  EXPECT_TRUE(same_values(released.sol, kept.sol));
  EXPECT_TRUE(same_values(released.dpiv, kept.dpiv));
  EXPECT_TRUE(same_values(released.xsmd, kept.xsmd));
  EXPECT_TRUE(same_values(released.ai, kept.ai));
  EXPECT_TRUE(same_values(released.scores, kept.scores));
  EXPECT_TRUE(same_sparse(released.factor, kept.factor));
  EXPECT_TRUE(same_sparse(released.cinv_rows, kept.cinv_rows));
  EXPECT_TRUE(same_values(f.core.vstructs.gammas, vs_kept.gammas));
  EXPECT_TRUE(same_values(aireal_r, aireal));
}

}  // namespace
}  // namespace tarvex
