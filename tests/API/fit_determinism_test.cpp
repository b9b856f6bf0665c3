// A fit's outcome and results do not depend on the BLAS kernel or on the
// thread count. The test runs its own program again, once per environment
// (OpenBLAS's kernel chosen by OPENBLAS_CORETYPE, the fit's threads by
// OMP_NUM_THREADS), to fit four models in a child that prints their
// results: a spatial residual with a nugget, a random regression, an
// animal model and a binomial GLMM. Every environment must give the same
// final message, iteration count and bound codes, LogL to 1e-8 relative
// and the components to 1e-6 relative.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "recorded_spatial_fields.hpp"
#include "relationship_file_writers.hpp"
#include "reml_reference.hpp"

extern char** environ;

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

constexpr const char* child_variable = "TARVEX_DETERMINISM_CHILD";

// What a child reports of one fit.
struct Outcome {
  std::string message;  // SCALAR_FINAL_MESSAGE
  std::string bounds;   // TABLE_VARCOMP:BOUND
  i64 iterations = 0;   // rows of TABLE_TRACE
  double logl = 0.0;
  std::vector<double> components;  // TABLE_VARCOMP:SIGMA
};

// A table or scalar as JSON text, without the terminating NUL the
// interface counts in its length.
std::string json_text(Api_fit& fit, const std::string& id) {
  std::string j = fit.json(id);
  j.erase(std::remove(j.begin(), j.end(), '\0'), j.end());
  return j;
}

std::string outcome_line(const std::string& name, Api_fit& fit) {
  std::ostringstream out;
  out.precision(17);
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  out << "RESULT " << name << '\t' << json_text(fit, "SCALAR_FINAL_MESSAGE") << '\t'
      << json_text(fit, "TABLE_VARCOMP:BOUND")
      << '\t' << fit.real_output("TABLE_TRACE:LOGL").size() << '\t' << fit.real_scalar("SCALAR_LOGLIK");
  for (double s : sigma) out << '\t' << s;
  return out.str();
}

std::string options(const std::string& root) {
  return R"({"maxiterations": 40, "extra": 2, "tmp_file_root": ")" + testing::TempDir() + "determinism_" + root +
         "\"}";
}

// An 8 x 8 field with a spatial residual (correlation 0.5 to the power of
// distance) and a nugget.
std::string spatial_with_nugget() {
  test::Portable_random r{2024};
  std::vector<double> y, x, yy;
  for (int p = 0; p < 64; ++p) r.normal();  // the stream the field was drawn with
  for (int p = 0; p < 64; ++p) {
    y.push_back(3.0 + test::euclidean_field_a[std::size_t(p)] + std::sqrt(0.3) * r.normal());
    x.push_back(p % 8 + 1);
    yy.push_back(p / 8 + 1);
  }
  Api_fit fit({{"y", y}, {"x", x}, {"yy", yy}});
  fit.process(R"J({"response": "y", "fixed": "mu", "random": "units", "residual": "ieuc(x, yy)"})J",
              options("spatial"));
  return outcome_line("spatial with a nugget", fit);
}

// 40 subjects measured on 8 days, with correlated random intercepts and
// slopes.
std::string random_regression() {
  test::Portable_random r{77};
  std::vector<double> y, day, subject;
  for (int s = 1; s <= 40; ++s) {
    const double a = 2.0 * r.normal(), b0 = r.normal();
    const double b = 0.5 * b0 + 0.4 * a / 2.0;
    for (int d = 0; d < 8; ++d) {
      y.push_back(10.0 + a + (1.0 + b) * d + 1.5 * r.normal());
      day.push_back(d);
      subject.push_back(s);
    }
  }
  Api_fit fit({{"y", y}, {"day", day}, {"subject", subject, 40}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "day"]},)"
              R"J( "random": "str(subject + subject:day, us(2):id(subject))"})J",
              options("regression"));
  return outcome_line("random regression", fit);
}

// 240 animals in four generations of 60, sires from five males of the
// generation before, two records each.
std::string animal_model() {
  constexpr int per_generation = 60, generations = 4, n = per_generation * generations;
  test::Portable_random r{9021};
  std::vector<int> sire(n, 0), dam(n, 0);
  for (int k = per_generation; k < n; ++k) {
    const int previous = k - k % per_generation - per_generation;
    sire[std::size_t(k)] = previous + 1 + 2 * static_cast<int>(r.uniform() * 5);
    dam[std::size_t(k)] = k % 10 == 3 ? 0 : previous + 2 + 2 * static_cast<int>(r.uniform() * 29);
  }
  const std::vector<double> a = test::cholesky_draw(test::tabular_relationship(sire, dam), [&] { return r.normal(); });
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "determinism_ped";
  std::filesystem::create_directories(dir);
  {
    std::ofstream ped(dir / "sim.ped");
    ped << "id sire dam\n";
    for (int k = 0; k < n; ++k) ped << k + 1 << " " << sire[std::size_t(k)] << " " << dam[std::size_t(k)] << "\n";
  }
  std::vector<double> y, animal;
  for (int rep = 0; rep < 2; ++rep)
    for (int k = 0; k < n; ++k) {
      y.push_back(20.0 + 1.2 * a[std::size_t(k)] + r.normal());
      animal.push_back(k + 1);
    }
  Api_fit fit({{"y", y}, {"animal", animal, 0, 1, R"(, "field_type": "vt_integer_factor", "is_pedigree_factor": true)"}});
  fit.process(R"({"response": "y", "fixed": "mu", "random": "animal"})", options("animal"),
              R"(, "data_file": {"recode": 1}, "pedigree_file": {"name": ")" + (dir / "sim.ped").string() +
                  R"(", "skip": 1})");
  const std::string line = outcome_line("animal model", fit);
  std::filesystem::remove_all(dir);
  return line;
}

// Binomial counts of 30 groups of 12 units, logit link, a random group.
std::string binomial_glmm() {
  test::Portable_random r{4501};
  std::vector<double> y, total, x, group;
  for (int g = 1; g <= 30; ++g) {
    const double u = 0.7 * r.normal();
    for (int i = 0; i < 12; ++i) {
      const double xi = r.uniform() * 2.0 - 1.0;
      const double p = 1.0 / (1.0 + std::exp(-(-0.3 + 0.8 * xi + u)));
      double count = 0.0;
      for (int t = 0; t < 5; ++t) count += r.uniform() < p ? 1.0 : 0.0;
      y.push_back(count);
      total.push_back(5.0);
      x.push_back(xi);
      group.push_back(g);
    }
  }
  Api_fit fit({{"y", y}, {"x", x}, {"n", total}, {"g", group, 30}});
  fit.process(R"J({"response": "y", "family": "binomial(link = logit, total = n)",)J"
              R"( "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})",
              options("glmm"));
  return outcome_line("binomial GLMM", fit);
}

// The child: prints the results of the four fits (skipped in a plain run).
TEST(FitDeterminismChild, PrintsTheResultsOfFourFits) {
  if (std::getenv(child_variable) == nullptr) GTEST_SKIP() << "run by FitDeterminism";
  for (const std::string& line : {spatial_with_nugget(), random_regression(), animal_model(), binomial_glmm()})
    std::printf("%s\n", line.c_str());
}

bool cpu_has(const std::string& flag) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0) return (line + " ").find(" " + flag + " ") != std::string::npos;
  return false;
}

// Runs this program's child test with the environment changed as given (an
// empty value removes the variable) and returns its output.
std::string run_child(const std::map<std::string, std::string>& changes, const std::string& out_file) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (changes.count(name) == 0 && name != "GTEST_OUTPUT") env.push_back(v);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) env.push_back(name + "=" + value);
  env.push_back(std::string(child_variable) + "=1");
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FitDeterminismChild.*";
  std::vector<char*> argv{program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::ifstream in(out_file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, Outcome> parse(const std::string& text) {
  std::map<std::string, Outcome> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("RESULT ", 0) != 0) continue;
    std::vector<std::string> f;
    std::istringstream fields(line.substr(7));
    for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
    if (f.size() < 5) continue;
    Outcome o{.message = f[1], .bounds = f[2], .iterations = std::stoll(f[3]), .logl = std::stod(f[4])};
    for (std::size_t k = 5; k < f.size(); ++k) o.components.push_back(std::stod(f[k]));
    out[f[0]] = o;
  }
  return out;
}

TEST(FitDeterminism, SameResultsUnderEveryKernelAndThreadCount) {
  struct Environment {
    std::string name;
    std::map<std::string, std::string> changes;
  };
  std::vector<Environment> environments{
      {"kernel of the machine, 1 thread", {{"OPENBLAS_CORETYPE", ""}, {"OPENBLAS_L2_SIZE", ""}, {"OMP_NUM_THREADS", "1"}}},
      {"kernel of the machine, 2 threads",
       {{"OPENBLAS_CORETYPE", ""}, {"OPENBLAS_L2_SIZE", ""}, {"OMP_NUM_THREADS", "2"}}},
      {"kernel of the machine, 8 threads",
       {{"OPENBLAS_CORETYPE", ""}, {"OPENBLAS_L2_SIZE", ""}, {"OMP_NUM_THREADS", "8"}}},
  };
  // Kernels the processor can run.
  if (cpu_has("avx2")) {
    environments.push_back({"Haswell kernel, 2 threads", {{"OPENBLAS_CORETYPE", "Haswell"}, {"OMP_NUM_THREADS", "2"}}});
    environments.push_back({"Haswell kernel, 8 threads", {{"OPENBLAS_CORETYPE", "Haswell"}, {"OMP_NUM_THREADS", "8"}}});
  }
  if (cpu_has("avx"))
    environments.push_back(
        {"Sandybridge kernel, 1 thread", {{"OPENBLAS_CORETYPE", "Sandybridge"}, {"OMP_NUM_THREADS", "1"}}});
  if (cpu_has("sse3"))
    environments.push_back({"Prescott kernel, 2 threads", {{"OPENBLAS_CORETYPE", "Prescott"}, {"OMP_NUM_THREADS", "2"}}});
  const std::string out_file = testing::TempDir() + "determinism_child.txt";
  std::map<std::string, Outcome> first;
  for (const Environment& e : environments) {
    SCOPED_TRACE(e.name);
    const std::map<std::string, Outcome> got = parse(run_child(e.changes, out_file));
    ASSERT_EQ(got.size(), 4u) << "the child printed no results of four fits";
    if (first.empty()) {
      first = got;
      for (const auto& [name, o] : got) {
        SCOPED_TRACE(name);
        EXPECT_NE(o.message.find("LogL Converged"), std::string::npos) << o.message;
      }
      continue;
    }
    for (const auto& [name, o] : got) {
      SCOPED_TRACE(name);
      const Outcome& f = first[name];
      EXPECT_EQ(o.message, f.message);
      EXPECT_EQ(o.bounds, f.bounds);
      EXPECT_EQ(o.iterations, f.iterations);
      EXPECT_NEAR(o.logl, f.logl, 1e-8 * std::fabs(f.logl));
      ASSERT_EQ(o.components.size(), f.components.size());
      for (std::size_t k = 0; k < o.components.size(); ++k)
        EXPECT_NEAR(o.components[k], f.components[k], 1e-6 * std::fabs(f.components[k])) << k;
    }
  }
  std::filesystem::remove(out_file);
}

}  // namespace
}  // namespace tarvex
