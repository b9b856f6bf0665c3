// Whole fits that keep their files: a fit writes its restart and parameter
// files under the job's file root and nowhere else; a second fit continuing
// from the restart file, from the .tsv file (edited by the user) or from a
// named restart file starts from those values, and takes the equation order
// from the .veo file instead of ordering again. Estimates are checked against
// the closed forms of the balanced one-way layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "../../shared_utilities/file_test_support.hpp"
#include "restart_test_support.hpp"
#include "fit_job/fit_job.hpp"
#include "fit_job/fit_job_stages.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "variance_parameters/restart_files.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::read_file;
using test::write_file;

struct Balanced {
  std::vector<double> y, group;
  double msb = 0.0, msw = 0.0;
};

// a groups of n records: y = 10 + u_g + e.
Balanced one_way(std::uint64_t seed, int a, int n, double su, double se) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> nu(0.0, su), ne(0.0, se);
  Balanced b;
  std::vector<double> means(a, 0.0);
  double grand = 0.0;
  for (int i = 0; i < a; ++i) {
    const double u = nu(g);
    for (int j = 0; j < n; ++j) {
      const double v = 10.0 + u + ne(g);
      b.y.push_back(v);
      b.group.push_back(i + 1);
      means[i] += v / n;
      grand += v / (a * n);
    }
  }
  double ssb = 0.0, ssw = 0.0;
  for (int i = 0; i < a; ++i) {
    ssb += n * (means[i] - grand) * (means[i] - grand);
    for (int j = 0; j < n; ++j) ssw += std::pow(b.y[i * n + j] - means[i], 2);
  }
  b.msb = ssb / (a - 1);
  b.msw = ssw / (a * (n - 1));
  return b;
}

constexpr int groups = 12, per_group = 5;

// One job of a new model-fit object with output to files under `root`.
struct File_job {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;

  void run(const Balanced& b, const std::string& root, std::string_view options, int levels = groups) {
    Error_handler setup;
    cdt_initialise(core, setup);
    const int n = static_cast<int>(b.y.size());
    std::vector<double> matrix = b.y;
    matrix.insert(matrix.end(), b.group.begin(), b.group.end());
    udst_add(core.datasets, setup,
             R"({"dataset": {"name": "sim", "storage_order": "so_column_major", "number_of_observations": )" +
                 std::to_string(n) + R"(, "variables": [{"name": "y"}, {"name": "g"}]}})",
             matrix.data(), n, 2);
    ASSERT_EQ(setup.count, 0);
    ct_reset(comm, false);
    comm.output_to_file = true;
    Json_context json;
    const std::string text =
        R"({"dataset": {"name": "sim", "variables": [{"name": "y"}, {"name": "g", "number_of_levels": )" +
        std::to_string(levels) +
        R"(}]}, "model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}}, "options": )" +
        std::string(options) + "}";
    Json_tree tree = json_parse(json, text);
    ASSERT_NE(tree, nullptr) << json.error_message;
    std::string root_work = root;
    const Fit_job_stages stages{};
    aidata_body(errh, comm, json, tree.get(), core, store,
                {.job_root = root, .header = "XXXX", .version = "1", .job_root_work = &root_work, .stages = &stages});
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (i64 i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
    return out;
  }
  bool has(std::string_view text) const {
    for (i64 i = 1; i <= errh.count; ++i)
      if (errh.message(i).message == text) return true;
    return false;
  }
  i64 iterations() const {
    const i64 t = otst_find_table(store, tn_trace);
    return t == 0 ? 0 : store.table(t).nrows;
  }
  double gamma() const { return core.vstructs.gammas(core.vstructs.tyfact(2)); }
  double sigma2() const { return core.fit_state.sigma2; }
};

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The values of the restart file's value block.
std::vector<double> rsv_values(const std::string& file) {
  std::istringstream in(read_file(file));
  std::string line;
  for (int i = 0; i < 8; ++i) std::getline(in, line);
  std::istringstream values(line);
  std::vector<double> out;
  for (double v; values >> v;) out.push_back(v);
  return out;
}

TEST(HandleAndOpenRsvFile, AFitContinuingFromItsRestartFileStartsAtTheEstimates) {
  test::Temp_dir dir;
  const Balanced b = one_way(11, groups, per_group, 1.5, 1.0);
  const std::string root = dir.file("sim.dat");
  const std::set<std::string> here_before = names_in(".");
  File_job first;
  first.run(b, root, "{}");
  ASSERT_FALSE(first.errh.terminate) << testing::PrintToString(first.messages());
  ASSERT_EQ(first.core.fit_job.final_message, "LogL Converged");
  EXPECT_GE(first.iterations(), 4);
  // The ANOVA estimates of the balanced layout.
  const double su2 = (b.msb - b.msw) / per_group;
  EXPECT_NEAR(first.sigma2(), b.msw, 3e-5 * b.msw);
  EXPECT_NEAR(first.gamma() * first.sigma2(), su2, 3e-5 * su2);
  // The restart file holds the final values, the .tsv file the starting ones.
  const std::vector<double> saved = rsv_values(dir.file("sim.rsv"));
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(first.core.vstructs.ngamma));
  EXPECT_NEAR(saved[first.core.vstructs.tyfact(2) - 1], first.gamma(), 1e-6 * first.gamma());
  const std::string tsv = read_file(dir.file("sim.tsv"));
  EXPECT_NE(tsv.find(R"("g", G, P,   0.10000000)"), std::string::npos) << tsv;
  EXPECT_NE(read_file(dir.file("sim.msv")).find("!CONTINUE 3."), std::string::npos);
  // Files only under the job's root: nothing new in the working folder.
  EXPECT_EQ(names_in("."), here_before);
  for (const std::string& name : names_in(dir.path())) EXPECT_TRUE(name.starts_with("sim.")) << name;

  File_job second;
  second.run(b, root, R"({"continue": 1})");
  ASSERT_FALSE(second.errh.terminate) << testing::PrintToString(second.messages());
  EXPECT_TRUE(second.has("restart values taken from " + dir.file("sim.rsv")))
      << testing::PrintToString(second.messages());
  EXPECT_EQ(second.core.fit_job.final_message, "LogL Converged");
  // Converged at its second iteration (LogL needs two to be seen steady),
  // then the final one.
  EXPECT_LE(second.iterations(), 3);
  EXPECT_NEAR(second.sigma2(), b.msw, 3e-5 * b.msw);
  EXPECT_NEAR(second.gamma() * second.sigma2(), su2, 3e-5 * su2);
  EXPECT_EQ(names_in("."), here_before);
}

TEST(HandleAndOpenRsvFile, AContinuedFitTakesTheEquationOrderOfTheVeoFile) {
  test::Temp_dir dir;
  const Balanced b = one_way(31, groups, per_group, 1.4, 1.0);
  const double su2 = (b.msb - b.msw) / per_group;
  const std::string root = dir.file("sim.dat"), veo = dir.file("sim.veo");
  File_job first;
  first.run(b, root, "{}");
  ASSERT_FALSE(first.errh.terminate) << testing::PrintToString(first.messages());
  ASSERT_EQ(first.core.fit_job.final_message, "LogL Converged");
  EXPECT_FALSE(first.has("Equation order retrieved from .veo file."));
  // The response, mu and the groups; the response and mu are dense.
  const i64 neq = first.core.layout.equation_count;
  ASSERT_EQ(neq, 2 + groups);
  ASSERT_EQ(first.core.layout.dense_end, 2);
  const std::string written = read_file(veo);
  std::vector<std::vector<i64>> r;
  ASSERT_TRUE(test::veo_records(written, r));
  ASSERT_EQ(r.size(), 3u + static_cast<std::size_t>(first.core.vstructs.nstruc) + 1u);
  EXPECT_EQ(r[0][0], neq);
  EXPECT_EQ(r[0][6], 2023);
  ASSERT_EQ(r.back().size(), static_cast<std::size_t>(neq));
  for (i64 p = 1; p <= neq; ++p) EXPECT_EQ(r.back()[p - 1], first.core.fit_state.eqorder(2, p)) << p;

  // Another valid order than the one the ordering gives: the groups reversed.
  std::vector<std::vector<i64>> other = r;
  std::reverse(other.back().begin() + 2, other.back().end());
  ASSERT_NE(other.back(), r.back());
  const std::string edited = test::framed(other);
  write_file(veo, edited);
  File_job second;
  second.run(b, root, R"({"continue": 1})");
  ASSERT_FALSE(second.errh.terminate) << testing::PrintToString(second.messages());
  EXPECT_TRUE(second.has("Equation order retrieved from .veo file.")) << testing::PrintToString(second.messages());
  EXPECT_TRUE(second.has("restart values taken from " + dir.file("sim.rsv")));
  EXPECT_EQ(keep_order_in_force(second.core.fit_state.settled, second.core.integer_options(aiopt_keep_order)), neq);
  // The fit absorbed in the order of the file: nothing ordered again.
  for (i64 p = 1; p <= neq; ++p) EXPECT_EQ(second.core.fit_state.eqorder(2, p), other.back()[p - 1]) << p;
  EXPECT_EQ(second.core.fit_job.final_message, "LogL Converged");
  EXPECT_NEAR(second.sigma2(), b.msw, 3e-5 * b.msw);
  EXPECT_NEAR(second.gamma() * second.sigma2(), su2, 3e-5 * su2);
  EXPECT_NEAR(second.core.fit_state.logl, first.core.fit_state.logl, 1e-6);
  // The file is read, not written again.
  EXPECT_EQ(read_file(veo), edited);

  // A damaged file: the order is computed afresh and written over it.
  std::string noise = edited;
  for (std::size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<char>((k * 151 + 7) & 0xff);
  write_file(veo, noise);
  File_job third;
  third.run(b, root, R"({"continue": 1})");
  ASSERT_FALSE(third.errh.terminate) << testing::PrintToString(third.messages());
  EXPECT_FALSE(third.has("Equation order retrieved from .veo file."));
  EXPECT_EQ(third.core.fit_job.final_message, "LogL Converged");
  EXPECT_NEAR(third.sigma2(), b.msw, 3e-5 * b.msw);
  EXPECT_NEAR(third.gamma() * third.sigma2(), su2, 3e-5 * su2);
  EXPECT_EQ(read_file(veo), written);
}

// The lines of a text file.
std::vector<std::string> lines_of(const std::string& file) {
  std::istringstream in(read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(HandleAndOpenRsvFile, AFitInTheIdentityOrderKeepsItThroughItsRestartFiles) {
  // Few enough groups for the equations to stay in their own order: the
  // restart file's counts say that all of them keep it, no order is stored
  // beside it, and a continued fit orders nothing either.
  constexpr int few = 6;
  test::Temp_dir dir;
  const Balanced b = one_way(47, few, per_group, 1.3, 1.0);
  const double su2 = (b.msb - b.msw) / per_group;
  const std::string root = dir.file("sim.dat"), rsv = dir.file("sim.rsv"), veo = dir.file("sim.veo");
  const auto identity = [](const File_job& job, i64 neq) {
    for (i64 p = 1; p <= neq; ++p) EXPECT_EQ(job.core.fit_state.eqorder(2, p), p) << p;
  };
  const auto no_stored_order = [&] {
    if (std::filesystem::exists(veo)) {
      EXPECT_EQ(read_file(veo), std::string{});
    }
  };
  File_job first;
  first.run(b, root, "{}", few);
  ASSERT_FALSE(first.errh.terminate) << testing::PrintToString(first.messages());
  ASSERT_EQ(first.core.fit_job.final_message, "LogL Converged");
  const i64 neq = first.core.layout.equation_count;
  ASSERT_EQ(neq, 2 + few);
  EXPECT_NEAR(first.sigma2(), b.msw, 3e-5 * b.msw);
  EXPECT_NEAR(first.gamma() * first.sigma2(), su2, 3e-5 * su2);
  identity(first, neq);
  // The counts line: equations, parameters, equations whose order is kept.
  const std::string counts =
      " " + std::to_string(neq) + " " + std::to_string(first.core.vstructs.ngamma) + " " + std::to_string(neq);
  const std::vector<std::string> saved = lines_of(rsv);
  EXPECT_NE(std::find(saved.begin(), saved.end(), counts), saved.end()) << read_file(rsv);
  no_stored_order();

  File_job second;
  second.run(b, root, R"({"continue": 1})", few);
  ASSERT_FALSE(second.errh.terminate) << testing::PrintToString(second.messages());
  EXPECT_TRUE(second.has("restart values taken from " + rsv)) << testing::PrintToString(second.messages());
  EXPECT_FALSE(second.has("Equation order retrieved from .veo file."));
  EXPECT_EQ(second.core.fit_job.final_message, "LogL Converged");
  EXPECT_LE(second.iterations(), 3);
  EXPECT_NEAR(second.core.fit_state.logl, first.core.fit_state.logl, 1e-6);
  EXPECT_NEAR(second.sigma2(), b.msw, 3e-5 * b.msw);
  EXPECT_NEAR(second.gamma() * second.sigma2(), su2, 3e-5 * su2);
  identity(second, neq);
  const std::vector<std::string> again = lines_of(rsv);
  EXPECT_NE(std::find(again.begin(), again.end(), counts), again.end()) << read_file(rsv);
  no_stored_order();
}

TEST(HandleAndOpenRsvFile, AnEditedTsvFileSetsTheStartAndIsLeftAsItWas) {
  test::Temp_dir dir;
  const Balanced b = one_way(23, groups, per_group, 1.2, 1.0);
  const std::string root = dir.file("sim.dat");
  File_job first;
  first.run(b, root, "{}");
  ASSERT_FALSE(first.errh.terminate) << testing::PrintToString(first.messages());
  // The user fixes the group ratio at 0.5.
  const std::string name = dir.file("sim.tsv");
  std::string text = read_file(name);
  const std::size_t at = text.find(R"("g", G, P,   0.10000000)");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, std::string(R"("g", G, P,   0.10000000)").size(), R"("g", G, F,   0.5)");
  write_file(name, text);

  File_job second;
  second.run(b, root, R"({"continue": 2})");
  ASSERT_FALSE(second.errh.terminate) << testing::PrintToString(second.messages());
  EXPECT_TRUE(second.has("restart values taken from " + name + " and 1 parameter constraint codes were changed"))
      << testing::PrintToString(second.messages());
  EXPECT_EQ(second.gamma(), 0.5);
  // With the ratio fixed at g, REML gives sigma^2 = (SSW + SSB / (1 + n g)) / (N - 1).
  const double ssw = b.msw * groups * (per_group - 1), ssb = b.msb * (groups - 1);
  const double expected = (ssw + ssb / (1.0 + per_group * 0.5)) / (groups * per_group - 1);
  EXPECT_NEAR(second.sigma2(), expected, 1e-6 * expected);
  EXPECT_EQ(read_file(name), text);
}

TEST(HandleAndOpenRsvFile, ContinuationNamesAndMissingFiles) {
  test::Temp_dir dir, elsewhere;
  const Balanced b = one_way(5, groups, per_group, 1.5, 1.0);
  File_job first;
  first.run(b, elsewhere.file("old.dat"), "{}");
  ASSERT_FALSE(first.errh.terminate) << testing::PrintToString(first.messages());
  const std::string old = elsewhere.file("old.rsv");
  const std::string old_text = read_file(old);
  {
    SCOPED_TRACE("a named restart file is copied and read, and a fresh .tsv written");
    File_job job;
    job.run(b, dir.file("sim.dat"), R"({"continue": ")" + old + R"("})");
    ASSERT_FALSE(job.errh.terminate) << testing::PrintToString(job.messages());
    EXPECT_TRUE(job.has("restart values taken from " + old)) << testing::PrintToString(job.messages());
    EXPECT_LE(job.iterations(), 3);
    EXPECT_TRUE(std::filesystem::exists(dir.file("sim.tsv")));
    EXPECT_EQ(read_file(old), old_text);  // only read
  }
  {
    SCOPED_TRACE("continuing from a .msv file that does not exist");
    test::Temp_dir fresh;
    File_job job;
    job.run(b, fresh.file("sim.dat"), R"({"continue": 3})");
    ASSERT_FALSE(job.errh.terminate) << testing::PrintToString(job.messages());
    EXPECT_TRUE(job.has("failed to find " + fresh.file("sim.msv"))) << testing::PrintToString(job.messages());
    EXPECT_FALSE(job.core.continue_from_msv);
    EXPECT_EQ(job.core.fit_job.final_message, "LogL Converged");
  }
  {
    SCOPED_TRACE("a named file of another kind is passed over for the job's own restart file");
    test::Temp_dir fresh;
    write_file(fresh.file("start.txt"), "1 2 3\n");
    File_job job;
    job.run(b, fresh.file("sim.dat"), R"({"continue": ")" + fresh.file("start.txt") + R"("})");
    ASSERT_FALSE(job.errh.terminate) << testing::PrintToString(job.messages());
    EXPECT_FALSE(job.has("failed to find " + fresh.file("start.txt")));
    EXPECT_EQ(job.core.fit_job.final_message, "LogL Converged");
    EXPECT_EQ(read_file(fresh.file("start.txt")), "1 2 3\n");
  }
}

}  // namespace
}  // namespace tarvex
