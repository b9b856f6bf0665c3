// The iterative first iteration (a pass mode above 3): one iteration gives the
// direct absorption's solutions, residual variance and degrees of freedom
// without a log-likelihood or an update, the next iteration absorbs as
// usual, and whole fits that start iteratively reach the estimates of a
// direct fit of the same data, also for a relaxed method whose code (11 to
// 13) must not turn the later iterations into partial passes. A fit with
// the export switch of a job that writes files writes them in the folder of
// the job's file root.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "fit_fixture.hpp"
#include "fit_job/fit_stage.hpp"
#include "iteration/g5vitr.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
namespace fs = std::filesystem;

struct Data {
  std::vector<double> y, x, g, h;
};

// y = 4 + 0.7 x + u_g + v_h + e with two crossed random factors.
Data crossed(std::uint64_t seed, int n, int ng, int nh) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> ug(ng), vh(nh);
  for (double& v : ug) v = 1.2 * z(gen);
  for (double& v : vh) v = 0.6 * z(gen);
  Data d;
  for (int r = 0; r < n; ++r) {
    const int a = std::uniform_int_distribution<int>(0, ng - 1)(gen);
    const int b = std::uniform_int_distribution<int>(0, nh - 1)(gen);
    const double x = 3.0 * z(gen);
    d.y.push_back(4.0 + 0.7 * x + ug[a] + vh[b] + z(gen));
    d.x.push_back(x);
    d.g.push_back(a + 1);
    d.h.push_back(b + 1);
  }
  return d;
}

constexpr std::string_view crossed_model =
    R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g", "h"]}})";

std::vector<test::Column> columns(const Data& d, int ng, int nh) {
  return {{"y", d.y}, {"x", d.x}, {"g", d.g, ng}, {"h", d.h, nh}};
}

bool has_message(const Error_handler& errh, std::string_view text) {
  for (i64 i = 1; i <= errh.count; ++i)
    if (errh.message(i).message.find(text) != std::string::npos) return true;
  return false;
}

TEST(G5vitrIterative, FirstIterationSolvesAsTheAbsorptionDoes) {
  const Data d = crossed(3, 150, 12, 9);
  for (const i64 code : {i64{4}, i64{0 + 10}, i64{15}}) {
    SCOPED_TRACE(code);
    test::Fit_fixture direct_job, iterative_job;
    direct_job.run(columns(d, 12, 9), crossed_model);
    iterative_job.run(columns(d, 12, 9), crossed_model);
    ASSERT_FALSE(iterative_job.errh.terminate) << testing::PrintToString(iterative_job.messages());
    Fit_state direct, iterative;
    const G5vitr_model md = direct_job.model(), mi = iterative_job.model();
    // The direct iteration updates the parameters: keep the starting ones.
    const Array1<double> start = direct_job.core.vstructs.gammas;
    direct.request.pass_mode = 0;
    g5vitr(direct_job.errh, md, direct_job.point(), direct, direct.request, direct_job.core.integer_options,
           direct_job.core.real_options, 1);
    ASSERT_FALSE(direct_job.errh.terminate);
    const double logl_before = iterative.evaluation.logl;
    iterative.request.pass_mode = code;
    const Evaluation first = g5vitr(iterative_job.errh, mi, iterative_job.point(), iterative, iterative.request,
                                    iterative_job.core.integer_options, iterative_job.core.real_options, 1);
    ASSERT_FALSE(iterative_job.errh.terminate) << testing::PrintToString(iterative_job.messages());
    EXPECT_EQ(first.pass_mode, code % 10 > 3 ? code % 10 : 0);
    EXPECT_TRUE(has_message(iterative_job.errh, "solving mixed model equations by "));

    double bmax = 0.0;
    for (i64 e = 2; e <= md.NEQ; ++e) bmax = std::max(bmax, std::abs(direct.sol(e)));
    for (i64 e = 2; e <= md.NEQ; ++e) EXPECT_NEAR(iterative.sol(e), direct.sol(e), 1e-4 * bmax) << e;
    EXPECT_EQ(iterative.nu, direct.nu);
    EXPECT_NEAR(iterative.sigma2, direct.sigma2, 1e-5 * direct.sigma2);
    for (i64 r = 1; r <= mi.n_records; ++r)
      EXPECT_NEAR(iterative.residuals(r), direct.residuals(r), 1e-4 * bmax) << r;
    // No log-likelihood, AI matrix or update.
    EXPECT_FALSE(first.formed);
    EXPECT_EQ(first.logl, logl_before);
    for (i64 k = 1; k <= iterative.ai.ubound(); ++k) EXPECT_EQ(iterative.ai(k), 0.0);
    for (i64 p = 1; p <= start.ubound(); ++p) EXPECT_EQ(iterative_job.core.vstructs.gammas(p), start(p));
    for (i64 e = 1; e <= mi.NEQ; ++e) EXPECT_EQ(iterative.dpiv(e), 0.0);

    // The second iteration absorbs and updates.
    iterative.request.pass_mode = first.pass_mode;
    const Evaluation second = g5vitr(iterative_job.errh, mi, iterative_job.point(), iterative, iterative.request,
                                     iterative_job.core.integer_options, iterative_job.core.real_options, 2);
    ASSERT_FALSE(iterative_job.errh.terminate);
    EXPECT_TRUE(second.formed);
    EXPECT_NE(second.logl, logl_before);
    EXPECT_NE(iterative.dpiv(2), 0.0);
  }
}

// The solve code given to the next fit's first iteration.
i64 first_solve_code = 0;

void fit_with_solve_code(Error_handler& errh, Communication& comm, Core_data& core, Output_table_store& store,
                         const Aiwork_args& args) {
  core.fit_state.request.pass_mode = first_solve_code;
  aiwork_stage(errh, comm, core, store, args);
}

std::vector<double> fitted_gammas(const Data& d, i64 code, std::string_view options = "{}") {
  first_solve_code = code;
  test::Fit_fixture f(true);
  f.stages.aiwork = &fit_with_solve_code;
  f.run(columns(d, 15, 10), crossed_model, options);
  EXPECT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged") << code;
  EXPECT_EQ(has_message(f.errh, "solving mixed model equations by "), code > 3);
  std::vector<double> out;
  for (i64 p = 1; p <= f.core.vstructs.ngamma; ++p) out.push_back(f.core.vstructs.gammas(p));
  out.push_back(f.core.fit_state.sigma2);
  return out;
}

TEST(G5vitrIterative, WholeFitsReachTheDirectFitsEstimates) {
  const Data d = crossed(8, 220, 15, 10);
  const std::vector<double> direct = fitted_gammas(d, 0);
  for (const i64 code : {i64{4}, i64{13}, i64{2000}}) {
    SCOPED_TRACE(code);
    const std::vector<double> iterative = fitted_gammas(d, code);
    ASSERT_EQ(iterative.size(), direct.size());
    for (std::size_t k = 0; k < direct.size(); ++k)
      EXPECT_NEAR(iterative[k], direct[k], 1e-3 * std::abs(direct[k])) << k;
  }
}

TEST(G5vitrIterative, ExportSwitchWritesUnderTheJobsFileRoot) {
  const fs::path here = fs::current_path();
  const fs::path dir = fs::temp_directory_path() / ("g5vitr_export_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::current_path(dir);
  const Data d = crossed(8, 120, 10, 6);
  first_solve_code = 0;
  // A job that writes no files exports nothing.
  {
    test::Fit_fixture quiet(true);
    quiet.stages.aiwork = &fit_with_solve_code;
    quiet.run(columns(d, 10, 6), crossed_model, R"({"camat": true})");
    EXPECT_FALSE(quiet.errh.terminate) << testing::PrintToString(quiet.messages());
    EXPECT_TRUE(fs::is_empty(dir));
  }
  test::Fit_fixture f(true);
  f.output_to_file = true;
  f.stages.aiwork = &fit_with_solve_code;
  f.run(columns(d, 10, 6), crossed_model, R"({"camat": true})");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  fs::current_path(here);
  fs::remove_all(dir);
  EXPECT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.integer_options(aiopt_export_ordered), 1);
  std::sort(files.begin(), files.end());
  const std::string root = fs::path(f.core.fit_job.base_name).filename().string();
  EXPECT_TRUE(std::count(files.begin(), files.end(), root + "_CPMAT.bin") == 1) << testing::PrintToString(files);
  EXPECT_TRUE(std::count(files.begin(), files.end(), root + "_CPXY.bin") == 1) << testing::PrintToString(files);
}

}  // namespace
}  // namespace tarvex
