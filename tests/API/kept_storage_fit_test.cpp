// An animal model fitted through the C interface with its storage kept as
// a small fit keeps it, shared between phases as a large fit shares it (the
// absorption's pattern with values and the copied-out rows of C-inverse in
// one storage, handed from one to the other at every iteration) and given
// back after each phase; while the shared storage idles through the
// selected inverse, the runs' dense blocks are formed in it. Whatever
// becomes of the storage, the fit is the
// dense REML engine's maximum on the relationship matrix built here by the
// tabular rules, and the solutions and their standard errors are its own;
// nothing of the library's pedigree or equation code is shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "relationship_file_writers.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

// Five generations of 24 animals; each animal after the first generation
// has a sire among three males of the generation before and (but for a few)
// a dam among its females, so that the equations fill in and the sires'
// columns grow long.
struct Pedigree {
  std::vector<int> sire, dam;  // 1-based, 0 unknown
  int n() const { return static_cast<int>(sire.size()); }
};

Pedigree simulated_pedigree() {
  constexpr int per_generation = 24, generations = 5;
  test::Portable_random r{5151};
  Pedigree p;
  for (int k = 0; k < per_generation * generations; ++k) {
    const int g = k / per_generation;
    if (g == 0) {
      p.sire.push_back(0);
      p.dam.push_back(0);
      continue;
    }
    const int previous = (g - 1) * per_generation;  // 0-based first of the generation before
    p.sire.push_back(previous + 1 + 2 * static_cast<int>(r.uniform() * 3));
    p.dam.push_back(k % 11 == 5 ? 0 : previous + 2 + 2 * static_cast<int>(r.uniform() * 12));
  }
  return p;
}

// Identities 5001.. in pedigree order.
std::string pedigree_text(const Pedigree& p) {
  std::string text = "animal sire dam\n";
  auto id = [](int k) { return k > 0 ? std::to_string(5000 + k) : std::string("0"); };
  for (int k = 1; k <= p.n(); ++k) {
    const std::size_t x = static_cast<std::size_t>(k - 1);
    text += id(k) + " " + id(p.sire[x]) + " " + id(p.dam[x]) + "\n";
  }
  return text;
}

// Two records of most animals (one of every seventh): y = 10 + u + e,
// var(u) = 0.8 A, residual SD 1.
struct Records {
  std::vector<double> y, animal;  // animal: the identity
  std::vector<double> index;      // 1-based position in the pedigree
};

Records simulated_records(const Pedigree& p, const Mat& A) {
  test::Portable_random r{6262};
  Mat V = A;
  for (double& v : V.v) v *= 0.8;
  const std::vector<double> u = test::cholesky_draw(V, [&] { return r.normal(); });
  Records d;
  for (int rep = 0; rep < 2; ++rep)
    for (int k = 1; k <= p.n(); ++k) {
      if (rep == 1 && k % 7 == 3) continue;
      d.y.push_back(10.0 + u[static_cast<std::size_t>(k - 1)] + r.normal());
      d.animal.push_back(5000 + k);
      d.index.push_back(k);
    }
  return d;
}

TEST(KeptStorageFit, AnAnimalModelIsTheDenseMaximumHoweverItsStorageIsKept) {
  const Pedigree p = simulated_pedigree();
  const Mat A = test::tabular_relationship(p.sire, p.dam);
  const Records d = simulated_records(p, A);
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "kept_storage_fit";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string ped = (dir / "sim.ped").string();
  std::ofstream(ped) << pedigree_text(p);
  struct Case {
    const char* name;
    double kept_limit;    // bytes above which storage is given back after its phase
    double shared_limit;  // bytes above which the pattern and the rows share storage
    int threads;          // 0: the options' default
    // While the shared storage idles through the selected inverse, its runs
    // form their dense blocks there: on one thread the fit keeps none of
    // its own. Where the storage is not shared, it keeps them.
    enum { any, lent, own } blocks;
  };
  const double as_built = -1.0;  // the fit state's own limit
  for (const Case& c : {Case{"kept", as_built, as_built, 1, Case::own},
                        Case{"shared between the phases", as_built, 0.0, 1, Case::lent},
                        Case{"shared between the phases, on 4 threads", as_built, 0.0, 4, Case::any},
                        Case{"given back after each phase", 0.0, as_built, 0, Case::any}}) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"animal", d.animal, 0, 1, R"(, "field_type": "vt_integer_factor", "is_pedigree_factor": true)"}});
    Tvq_object* obj = fit.object();
    ASSERT_NE(obj, nullptr);
    if (c.kept_limit >= 0.0) obj->core_data.fit_state.kept_storage_limit = c.kept_limit;
    if (c.shared_limit >= 0.0) obj->core_data.fit_state.shared_storage_limit = c.shared_limit;
    const std::string threads =
        c.threads > 0 ? R"(, "maximum_number_of_threads": )" + std::to_string(c.threads) : std::string();
    fit.process(R"({"response": "y", "fixed": "mu", "random": "animal"})",
                R"({"maxiterations": 40, "extra": 3)" + threads + R"(, "tmp_file_root": ")" + (dir / "fit").string() +
                    "\"}",
                R"(, "data_file": {"recode": 1}, "pedigree_file": {"name": ")" + ped + R"(", "skip": 1})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    // The factor, and the rows of C-inverse kept for the reports, hold a
    // slot's row alone: one index row, not two.
    EXPECT_EQ(core->fit_state.factor.IX.rows(), 1);
    ASSERT_TRUE(core->fit_state.cinv_rows.IX.allocated());
    EXPECT_EQ(core->fit_state.cinv_rows.IX.rows(), 1);
    const Selinv_work& inverse = core->fit_state.selinv_kept.inverse;
    std::size_t own_blocks = inverse.serial.f_size;
    for (const Selinv_run_work& w : inverse.own) own_blocks += w.f_size;
    for (const Selinv_run_work& w : inverse.spare) own_blocks += w.f_size;
    if (c.blocks == Case::lent) {
      EXPECT_EQ(own_blocks, 0u);
    } else if (c.blocks == Case::own) {
      EXPECT_GT(own_blocks, 0u);
    }
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << fit.json("TABLE_VARCOMP");
    const auto build = [&](const std::vector<double>& th) { return test::gblup_model(d.y, d.index, p.n(), A, th); };
    const test::Reml_result ref = test::reml_evaluate(build(sigma));
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-6);
    const std::vector<double> grad = test::reml_loglik_gradient_fd(build, sigma);
    EXPECT_NEAR(grad[0], 0.0, 2e-3);
    EXPECT_NEAR(grad[1], 0.0, 2e-3);
    // TABLE_SLN: the mean, then the animals in pedigree order.
    const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
    const std::vector<double> se = fit.real_output("TABLE_SLN:SE");
    ASSERT_EQ(effect.size(), static_cast<std::size_t>(1 + p.n()));
    ASSERT_EQ(se.size(), effect.size());
    for (i64 j = 1; j <= 1 + p.n(); ++j) {
      SCOPED_TRACE("equation " + std::to_string(j));
      const std::size_t k = static_cast<std::size_t>(j - 1);
      EXPECT_NEAR(effect[k], ref.solution(j, 1), 1e-6 * std::max(1.0, std::fabs(ref.solution(j, 1))));
      EXPECT_NEAR(se[k], std::sqrt(ref.Cinv(j, j)), 1e-6 * std::sqrt(ref.Cinv(j, j)));
    }
  }
  std::filesystem::remove_all(dir);
}

// A section whose records and weights stay the same from one iteration to
// the next keeps its assembled equations and its scores' T, each with the
// section's design rows they were formed from: both hold one copy of those
// rows, not two.
TEST(KeptStorageFit, TheKeptAssemblyAndTheKeptScoresHoldOneCopyOfTheDesignRows) {
  test::Portable_random r{4242};
  constexpr int groups = 40, per_group = 12;
  std::vector<double> y, group;
  std::vector<double> effect(groups);
  for (double& u : effect) u = 0.7 * r.normal();
  for (int g = 1; g <= groups; ++g)
    for (int k = 0; k < per_group; ++k) {
      y.push_back(5.0 + effect[static_cast<std::size_t>(g - 1)] + r.normal());
      group.push_back(g);
    }
  Api_fit fit({{"y", y}, {"group", group, groups}});
  fit.process(R"({"response": "y", "fixed": "mu", "random": "group"})", R"({"maxiterations": 30})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  // The dense REML maximum of the one-way model (group effects ~ sigma^2 gamma I).
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << fit.json("TABLE_VARCOMP");
  const Mat identity = Mat::identity(groups);
  const auto build = [&](const std::vector<double>& th) { return test::gblup_model(y, group, groups, identity, th); };
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(sigma)).loglik, 1e-6);
  const std::vector<double> grad = test::reml_loglik_gradient_fd(build, sigma);
  EXPECT_NEAR(grad[0], 0.0, 2e-3);
  EXPECT_NEAR(grad[1], 0.0, 2e-3);
  const Fit_state& s = core->fit_state;
  ASSERT_TRUE(s.assembly_work.kept.held);
  ASSERT_NE(s.assembly_work.kept.design.rows, nullptr);
  bool kept_scores = false;
  for (const G5vscr_positions& p : s.score_positions) {
    if (!p.kept_traces.held) continue;
    kept_scores = true;
    EXPECT_EQ(p.kept_traces.design.rows, s.assembly_work.kept.design.rows);
  }
  EXPECT_TRUE(kept_scores) << "the scores' T is kept";
}

}  // namespace
}  // namespace tarvex
