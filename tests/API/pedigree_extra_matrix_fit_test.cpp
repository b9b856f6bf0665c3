// The extra relationship matrices of the pedigree stage -- the sex-linked
// inverse ("xlinkr") and the dominance inverse ("dom": 1) -- fitted through
// the C interface as giv(animal, 1): the first relationship id after the
// pedigree's A-inverse. The reference is the dense REML engine with the
// relationship matrix built here by the tabular rules from the same
// pedigree; nothing of the library's pedigree code is shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// Four generations of 20 animals, half of them male (odd positions); each
// animal of a later generation has a sire and a dam of the generation before
// (a few dams unknown), so that full sibs, half sibs and inbred matings occur.
struct Pedigree {
  std::vector<int> sire, dam;  // 1-based, 0 unknown
  std::vector<bool> male;
  int n() const { return static_cast<int>(sire.size()); }
};

Pedigree simulated_pedigree() {
  constexpr int per_generation = 20, generations = 4;
  test::Portable_random r{7310};
  Pedigree p;
  for (int k = 0; k < per_generation * generations; ++k) {
    const int g = k / per_generation;
    p.male.push_back(k % 2 == 0);
    if (g == 0) {
      p.sire.push_back(0);
      p.dam.push_back(0);
      continue;
    }
    const int previous = (g - 1) * per_generation;  // 0-based first of the generation before
    // Three sires per generation, so that half and full sibs are common.
    p.sire.push_back(previous + 1 + 2 * static_cast<int>(r.uniform() * 3));
    p.dam.push_back(k % 9 == 4 ? 0 : previous + 2 + 2 * static_cast<int>(r.uniform() * 10));
  }
  return p;
}

// The sex-linked relationship matrix by the tabular rules (the first
// parent XY, the second XX): a male takes his one X from his dam (half
// her relationship with others, diagonal 0.5); a female takes her sire's X
// whole and half her dam's (diagonal 1 + the parents' relationship).
Mat sex_linked_relationship(const Pedigree& p) {
  const i64 n = p.n();
  Mat A(n, n);
  for (i64 k = 1; k <= n; ++k) {
    const std::size_t x = static_cast<std::size_t>(k - 1);
    const int s = p.sire[x], d = p.dam[x];
    const double ws = p.male[x] ? 0.0 : 1.0, wd = 0.5;
    for (i64 j = 1; j < k; ++j) {
      const double v = (s > 0 ? ws * A(s, j) : 0.0) + (d > 0 ? wd * A(d, j) : 0.0);
      A(k, j) = A(j, k) = v;
    }
    A(k, k) = p.male[x] ? 0.5 : 1.0 + (s > 0 && d > 0 ? A(s, d) : 0.0);
  }
  return A;
}

// The dominance relationship matrix: D(i, j) = (1 - F_i)(1 - F_j)
// (a_ss' a_dd' + a_sd' a_ds') / 4 off the diagonal and 1 - F_i on it, from
// the additive relationships a of the parents and the inbreeding F.
Mat dominance_relationship(const Pedigree& p) {
  const Mat A = test::tabular_relationship(p.sire, p.dam);
  const i64 n = p.n();
  auto rel = [&](int a, int b) { return a > 0 && b > 0 ? A(a, b) : 0.0; };
  Mat D(n, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      const std::size_t x = static_cast<std::size_t>(i - 1), y = static_cast<std::size_t>(j - 1);
      const double fi = A(i, i) - 1.0, fj = A(j, j) - 1.0;
      const double both = rel(p.sire[x], p.sire[y]) * rel(p.dam[x], p.dam[y]) +
                          rel(p.sire[x], p.dam[y]) * rel(p.dam[x], p.sire[y]);
      D(i, j) = i == j ? 1.0 - fi : 0.25 * (1.0 - fi) * (1.0 - fj) * both;
    }
  return D;
}

// Identities 1001.. in pedigree order; the fourth field is the sex.
std::string pedigree_text(const Pedigree& p) {
  std::string text = "animal sire dam sex\n";
  auto id = [](int k) { return k > 0 ? std::to_string(1000 + k) : std::string("0"); };
  for (int k = 1; k <= p.n(); ++k) {
    const std::size_t x = static_cast<std::size_t>(k - 1);
    text += id(k) + " " + id(p.sire[x]) + " " + id(p.dam[x]) + " " + (p.male[x] ? "M" : "F") + "\n";
  }
  return text;
}

// Two records of every animal: y = 10 + u + e, u drawn from var(u) = 1.5 G,
// residual SD 0.8; the records of the animals in reverse order.
struct Records {
  std::vector<double> y, animal;  // animal: the identity
  std::vector<double> index;      // 1-based position in the pedigree
};

Records simulated_records(const Pedigree& p, const Mat& G, std::uint64_t seed) {
  test::Portable_random r{seed};
  Mat V = G;
  for (double& v : V.v) v *= 1.5;
  const std::vector<double> u = test::cholesky_draw(V, [&] { return r.normal(); });
  Records d;
  for (int rep = 0; rep < 2; ++rep)
    for (int k = p.n(); k >= 1; --k) {
      d.y.push_back(10.0 + u[static_cast<std::size_t>(k - 1)] + 0.8 * r.normal());
      d.animal.push_back(1000 + k);
      d.index.push_back(k);
    }
  return d;
}

// Before, the pedigree stage left the count of relationship matrices at
// the A-inverse alone: giv(animal, 1) stopped with "no .giv file for
// giv(animal,1)" although the stage had registered the matrix. Each matrix
// fitted gives the dense engine's maximum: the REML log-likelihood there and
// a vanishing gradient at the reported components (three iterations past
// convergence, so that the components are settled).
TEST(PedigreeExtraMatrixFit, TheSexLinkedAndDominanceMatricesAreFittedAsTheFirstGiv) {
  const Pedigree p = simulated_pedigree();
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "pedigree_extra_matrix";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string ped = (dir / "sim.ped").string();
  std::ofstream(ped) << pedigree_text(p);
  struct Case {
    const char* name;
    const char* keys;     // of "pedigree_file"
    const char* options;  // added to the job options
    Mat G;
  };
  const Case cases[] = {
      {"sex-linked", R"("xlinkr": true, )", "", sex_linked_relationship(p)},
      {"dominance", R"("dom": 1, )", R"(, "testmode": true)", dominance_relationship(p)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Records d = simulated_records(p, c.G, 4242);
    Api_fit fit({{"y", d.y}, {"animal", d.animal, 0, 1, R"(, "field_type": "vt_integer_factor", "is_pedigree_factor": true)"}});
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["animal", 1], )j"
                R"j("already_processed": true}]}})j",
                R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + (dir / c.name).string() + "\"" + c.options +
                    "}",
                R"(, "data_file": {"recode": 1}, "pedigree_file": {)" + std::string(c.keys) + R"("name": ")" + ped +
                    R"(", "skip": 1})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << fit.json("TABLE_VARCOMP");
    const auto build = [&](const std::vector<double>& th) {
      return test::gblup_model(d.y, d.index, p.n(), c.G, th);
    };
    const test::Reml_result ref = test::reml_evaluate(build(sigma));
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-6);
    const std::vector<double> grad = test::reml_loglik_gradient_fd(build, sigma);
    EXPECT_NEAR(grad[0], 0.0, 2e-3);
    EXPECT_NEAR(grad[1], 0.0, 2e-3);
    // The matrix is the pedigree's extra one, not the A-inverse: the
    // additive model's likelihood differs.
    const Mat A = test::tabular_relationship(p.sire, p.dam);
    EXPECT_GT(std::abs(test::reml_evaluate(test::gblup_model(d.y, d.index, p.n(), A, sigma)).loglik - ref.loglik), 0.1);
  }
  std::filesystem::remove_all(dir);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// "sort" rewrites a pedigree whose offspring come before their parents
// (here the lines in reverse order) parents first, and the fit reads it from
// there; trimmed to a trim file that names every identity, it is the same
// pedigree. Without result files that copy is a scratch file: the fit is the
// dense REML maximum of the additive model, and the root's folder (which
// holds the pedigree) and the working folder hold no new file, also under
// the default root, whose folder is the working folder. With result
// files the sorted pedigree (every identity after both its parents, with
// the parents the pedigree gives it), the pedigree cache and the asked-for
// pedigree result files are in the root's folder, and the result-file
// clean-up removes them all and keeps the pedigree.
TEST(PedigreeExtraMatrixFit, ASortedOrTrimmedPedigreeIsAScratchFileUnlessResultFilesAreOn) {
  const Pedigree p = simulated_pedigree();
  const std::string text = pedigree_text(p);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string reversed = lines[0] + "\n";
  for (std::size_t k = lines.size() - 1; k >= 1; --k) reversed += lines[k] + "\n";
  const Mat A = test::tabular_relationship(p.sire, p.dam);
  const Records d = simulated_records(p, A, 4343);
  const std::vector<Api_fit::Column> columns{
      {"y", d.y}, {"animal", d.animal, 0, 1, R"(, "field_type": "vt_integer_factor", "is_pedigree_factor": true)"}};
  struct Case {
    const char* name;
    bool files;  // result files on
    bool root;   // a file root of its own, else the default root in a fresh working folder
    bool trim;   // trimmed to the identities of a trim file (all of them), else only sorted
    const char* folder;
  };
  for (const Case& c : {Case{"no result files", false, true, false, "pedigree_sorted_off"},
                        Case{"no result files, default root", false, false, false, "pedigree_sorted_default"},
                        Case{"result files", true, true, false, "pedigree_sorted_on"},
                        Case{"trimmed, no result files", false, true, true, "pedigree_trimmed_off"},
                        Case{"trimmed, result files", true, true, true, "pedigree_trimmed_on"}}) {
    SCOPED_TRACE(c.name);
    const bool files = c.files;
    const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / c.folder;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string ped = (folder / "fit.ped").string();
    std::ofstream(ped) << reversed;
    std::vector<std::string> inputs{"fit.ped"};
    std::string trim;
    if (c.trim) {
      std::ofstream ids(folder / "ids.txt");
      for (int k = 1; k <= p.n(); ++k) ids << 1000 + k << "\n";
      inputs.push_back("ids.txt");
      trim = R"("trim": {"name": ")" + (folder / "ids.txt").string() + R"("}, )";
    }
    const std::string written_name = c.trim ? "fit.ped.TRM" : "fit.ped.SRT";
    const std::filesystem::path home = std::filesystem::current_path();
    const std::filesystem::path work = std::filesystem::path(testing::TempDir()) / "pedigree_sorted_work";
    if (!c.root) {
      std::filesystem::remove_all(work);
      std::filesystem::create_directories(work);
      std::filesystem::current_path(work);
    }
    const std::vector<std::string> before = names_in(std::filesystem::current_path());
    Api_fit fit(columns);
    if (files) {
      ASSERT_TRUE(fit.output_to_files());
    }
    const std::string root = c.root ? R"(, "tmp_file_root": ")" + (folder / "fit").string() + "\"" : std::string();
    fit.process(R"({"response": "y", "fixed": "mu", "random": "animal"})",
                R"({"maxiterations": 40, "extra": 3)" + root + "}",
                R"(, "data_file": {"recode": 1}, "pedigree_file": {)" + trim +
                    R"("sort": true, "giv": 2, "aif": true, "name": ")" + ped + R"(", "skip": 1})");
    const std::vector<std::string> after = names_in(std::filesystem::current_path());
    std::filesystem::current_path(home);
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.object_core(), nullptr);
    EXPECT_EQ(fit.object_core()->fit_job.final_message, "LogL Converged") << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << fit.json("TABLE_VARCOMP");
    const auto build = [&](const std::vector<double>& th) { return test::gblup_model(d.y, d.index, p.n(), A, th); };
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(sigma)).loglik, 1e-6);
    const std::vector<double> grad = test::reml_loglik_gradient_fd(build, sigma);
    EXPECT_NEAR(grad[0], 0.0, 2e-3);
    EXPECT_NEAR(grad[1], 0.0, 2e-3);
    EXPECT_EQ(after, before);
    if (!files) {
      EXPECT_EQ(names_in(folder), inputs);
      EXPECT_EQ(fit.messages().find(c.trim ? ".TRM" : ".SRT"), std::string::npos) << fit.messages();
      continue;
    }
    const std::vector<std::string> written = names_in(folder);
    for (const std::string& name : {written_name, std::string("ainverse.bin"), std::string("fit.aif"),
                                    std::string("fit_Q.giv"), std::string("fit_Parent.ped")}) {
      SCOPED_TRACE(name);
      EXPECT_NE(std::find(written.begin(), written.end(), name), written.end());
    }
    // The sorted pedigree: each identity once, after the lines of both its
    // parents, with the parents of the pedigree.
    std::ifstream sorted(folder / written_name);
    std::vector<int> seen_at(static_cast<std::size_t>(p.n()) + 1, 0);
    int line_number = 0;
    for (std::string line; std::getline(sorted, line);) {
      std::istringstream in(line);
      std::string id, sire, dam;
      if (!(in >> id >> sire >> dam) || id == "0" || id.find_first_not_of("0123456789") != std::string::npos)
        continue;
      ++line_number;
      const int k = std::stoi(id) - 1000;
      ASSERT_TRUE(k >= 1 && k <= p.n()) << line;
      const std::size_t x = static_cast<std::size_t>(k - 1);
      EXPECT_EQ(seen_at[static_cast<std::size_t>(k)], 0) << line;
      seen_at[static_cast<std::size_t>(k)] = line_number;
      EXPECT_EQ(std::stoi(sire), p.sire[x] > 0 ? 1000 + p.sire[x] : 0) << line;
      EXPECT_EQ(std::stoi(dam), p.dam[x] > 0 ? 1000 + p.dam[x] : 0) << line;
      for (const int parent : {p.sire[x], p.dam[x]})
        if (parent > 0) {
          EXPECT_GT(seen_at[static_cast<std::size_t>(parent)], 0) << line;
        }
    }
    EXPECT_EQ(line_number, p.n());
    const std::string fit_root = (folder / "fit").string();
    sa_cleanup_files(fit_root.c_str(), static_cast<std::int64_t>(fit_root.size()));
    inputs.push_back("fit.msv");
    std::sort(inputs.begin(), inputs.end());
    EXPECT_EQ(names_in(folder), inputs);
  }
}

}  // namespace
}  // namespace tarvex
