// Level counts that the fitted records do not need never size the work,
// through the C interface: labels met only in records dropped for a missing
// response (here made by a !FOR line of the data file) are not formed when
// they play no role, and are kept when the job predicts the factor; at(f)
// over a declared count far above the data's is refused after the data,
// its per-level terms laid out in time linear in the count.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;

std::string folder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("unfitted_levels_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string() + "/";
}

std::string options(const std::string& name) {
  return R"({"maxiterations": 30, "tmp_file_root": ")" + folder("root_" + name) + "fit\"}";
}

// Balanced one-way data: 4 environments of 6 records, y = 10 + e_env + e.
struct One_way {
  std::vector<double> y;
  std::vector<int> env;
  double residual = 0.0;  // REML sigma2_e = MSW
  double between = 0.0;   // REML sigma2_env = (MSB - MSW) / 6
};

One_way one_way() {
  constexpr int levels = 4, per_level = 6;
  test::Portable_random r{2027};
  One_way d;
  std::vector<double> means;
  double grand = 0.0, ssw = 0.0;
  for (int e = 1; e <= levels; ++e) {
    const double effect = 2.0 * r.normal();
    double sum = 0.0;
    for (int k = 0; k < per_level; ++k) {
      d.y.push_back(10.0 + effect + r.normal());
      d.env.push_back(e);
      sum += d.y.back();
    }
    means.push_back(sum / per_level);
    grand += sum;
    for (int k = 0; k < per_level; ++k) ssw += std::pow(d.y[d.y.size() - 1 - k] - means.back(), 2);
  }
  grand /= levels * per_level;
  double ssb = 0.0;
  for (double m : means) ssb += per_level * (m - grand) * (m - grand);
  const double msw = ssw / (levels * (per_level - 1)), msb = ssb / (levels - 1);
  d.residual = msw;
  d.between = (msb - msw) / per_level;
  return d;
}

// The records with a response, then records of environments 5..`last`
// whose response is missing (one !FOR line; none when last < 5).
std::string data_file(const std::string& name, const One_way& d, int last) {
  const std::string path = folder("data_" + name) + "d.dat";
  std::ofstream out(path);
  out << "y env\n";
  for (std::size_t i = 0; i < d.y.size(); ++i) out << d.y[i] << " " << d.env[i] << "\n";
  if (last >= 5) out << "!FOR 5:" << last << " !DO NA $S\n";
  return path;
}

std::string dataset_and_file(const std::string& path, const std::string& more = "") {
  return R"(, "dataset": {"name": "d", "variables": [{"name": "y"}, {"name": "env", "field_type": )"
         R"("vt_integer_factor"}]}, "data_file": {"name": ")" +
         path + R"(", "skip": 1})" + more;
}

std::int64_t levels_of(Api_fit& fit, std::string_view factor) {
  const Core_data* core = fit.object_core();
  if (core == nullptr) return -1;
  for (std::int64_t k = 1; k <= core->factors.nfact; ++k)
    if (without_trailing_blanks(core->factors.facnam.a(k)) == factor) return core->factors.flevel(k);
  return -1;
}

// A random environment effect: the levels only unfitted records hold carry
// no information, so every case has the closed-form REML estimates; the
// count of env's levels shows what was formed.
TEST(UnfittedLevels, LevelsOnlyInDroppedRecordsAreNotFormedUnlessPredicted) {
  const One_way d = one_way();
  struct Case {
    const char* name;
    int last;                 // highest environment in the data file
    std::string predict;      // the job's prediction request, if any
    std::int64_t levels;      // env's levels as fitted
    bool cut;                 // the warning that the unused levels are left out
  };
  const Case cases[] = {
      {"no unfitted records", 0, "", 4, false},
      {"a few levels only in unfitted records", 600, "", 600, false},
      {"most levels only in unfitted records", 4000, "", 4, true},
      {"the same, env predicted", 4000, R"(, "predict": [{"classify": "env"}])", 4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit(Api_fit::No_dataset{});
    fit.process(R"({"response": "y", "fixed": "mu", "random": "env"})", options(c.name),
                dataset_and_file(data_file(c.name, d, c.last), c.predict));
    ASSERT_LT(fit.status, 4) << fit.messages().substr(0, 3000);
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
    EXPECT_EQ(levels_of(fit, "env"), c.levels);
    EXPECT_EQ(has_line(fit.messages(),
                       "env has 4000 levels but the fitted records use levels 1 to 4 (the others are only in records "
                       "that are not fitted); it is fitted with 4 levels"),
              c.cut)
        << fit.messages().substr(0, 3000);
    const double sigma2 = fit.real_scalar("SCALAR_SIGMA2");
    EXPECT_NEAR(sigma2, d.residual, 1e-4 * d.residual);
    EXPECT_NEAR(fit.term_gamma("env") * sigma2, d.between, 1e-4 * d.between);
  }
}

// A factor-analytic structure over environments is laid out per level (a
// loading and a specific variance each, and a dense block over them): with
// 4,000 labels it was refused as beyond the structure's size. Laid out for
// the four environments the records use, it is the fit of those records.
TEST(UnfittedLevels, FactorAnalyticStructureIsLaidOutForTheFittedLevels) {
  test::Portable_random r{515};
  std::string lines = "y env gen\n";
  for (int e = 1; e <= 4; ++e)
    for (int g = 1; g <= 8; ++g) lines += std::to_string(10.0 + e + (0.5 + 0.3 * e) * r.normal() + r.normal()) +
                                          " " + std::to_string(e) + " " + std::to_string(g) + "\n";
  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = folder("fa_" + name) + "d.dat";
    std::ofstream(path) << text;
    return path;
  };
  const std::string vars = R"(, "dataset": {"name": "d", "variables": [{"name": "y"}, {"name": "env", )"
                           R"("field_type": "vt_integer_factor"}, {"name": "gen", "field_type": "vt_integer_factor"}]})";
  const std::string model = R"({"response": "y", "fixed": "mu + env", "random": "fa(env, 1):gen"})";
  Api_fit used(Api_fit::No_dataset{});
  used.process(model, options("fa_used"), vars + R"(, "data_file": {"name": ")" + write("used", lines) + R"(", "skip": 1})");
  ASSERT_LT(used.status, 4) << used.messages();
  Api_fit unfitted(Api_fit::No_dataset{});
  unfitted.process(model, options("fa_unfitted"),
                   vars + R"(, "data_file": {"name": ")" + write("unfitted", lines + "!FOR 5:4000 !DO NA $S 1\n") +
                       R"(", "skip": 1})");
  ASSERT_LT(unfitted.status, 4) << unfitted.messages().substr(0, 3000);
  EXPECT_EQ(levels_of(unfitted, "env"), 4);
  EXPECT_EQ(unfitted.json("SCALAR_FINAL_MESSAGE"), used.json("SCALAR_FINAL_MESSAGE"));
  EXPECT_NEAR(unfitted.real_scalar("SCALAR_LOGLIK"), used.real_scalar("SCALAR_LOGLIK"), 1e-8);
  const std::vector<double> a = unfitted.real_output("TABLE_VARCOMP:SIGMA");
  const std::vector<double> b = used.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-8 * (1.0 + std::abs(b[i]))) << i;
}

// An animal model keeps every animal of the pedigree, with records or
// without (an animal whose record has no response among them): the
// relationships carry information from one to the others. With a pedigree
// in the job, labels met only in unfitted records are kept for every
// factor, as the identities may name them.
TEST(UnfittedLevels, AnAnimalModelKeepsThePedigreeAndTheLabels) {
  const std::string dir = folder("animal");
  std::ofstream(dir + "sim.ped") << "id sire dam\n101 0 0\n102 0 0\n103 0 0\n204 101 102\n205 101 103\n"
                                    "306 204 205\n307 204 0\n308 0 205\n";
  test::Portable_random r{808};
  std::string lines = "y animal env\n";
  for (const int id : {204, 205, 307, 308})
    for (int e = 1; e <= 4; ++e) lines += std::to_string(10.0 + 0.5 * e + r.normal()) + " " + std::to_string(id) +
                                          " " + std::to_string(e) + "\n";
  lines += "NA 306 2\n!FOR 5:4000 !DO NA 306 $S\n";
  std::ofstream(dir + "d.dat") << lines;
  Api_fit fit(Api_fit::No_dataset{});
  fit.process(R"({"response": "y", "fixed": "mu", "random": "animal + env"})", options("animal"),
              R"(, "dataset": {"name": "d", "variables": [{"name": "y"}, {"name": "animal", "field_type": )"
              R"("vt_integer_factor", "is_pedigree_factor": true}, {"name": "env", "field_type": "vt_integer_factor"}]})"
              R"(, "data_file": {"name": ")" + dir + R"(d.dat", "skip": 1}, "pedigree_file": {"name": ")" + dir +
                  R"(sim.ped", "skip": 1})");
  ASSERT_LT(fit.status, 4) << fit.messages().substr(0, 3000);
  EXPECT_EQ(levels_of(fit, "animal"), 8);
  EXPECT_EQ(levels_of(fit, "env"), 4000);
  EXPECT_EQ(fit.messages().find("the fitted records use levels"), std::string::npos) << fit.messages().substr(0, 3000);
}

// at(env) makes a term per declared level when the model is read: the
// name look-ups of 10,000 such terms were a scan each (a minute under the
// sanitizers); the count is then refused against the data's three levels.
TEST(UnfittedLevels, TenThousandDeclaredAtLevelsAreLaidOutAndRefusedAgainstTheData) {
  test::Portable_random r{9};
  std::vector<double> y, env, gen;
  for (int e = 1; e <= 3; ++e)
    for (int g = 1; g <= 3; ++g) {
      env.push_back(e);
      gen.push_back(g);
      y.push_back(10.0 + e + r.normal());
    }
  Api_fit fit({{"y", y}, {"env", env, 10000}, {"gen", gen, 3}});
  fit.process(R"j({"response": "y", "fixed": "mu + env", "random": "at(env):gen"})j", options("at"));
  EXPECT_EQ(fit.status, 4);
  EXPECT_TRUE(has_line(fit.messages(),
                       "env declares 10000 levels but its data use levels 1 to 3, and at(env) forms a term for each "
                       "declared level; give env number_of_levels 3 or list the levels in the term, at(env, [1, 2, "
                       "...])"))
      << fit.messages().substr(0, 3000);
  EXPECT_LT(fit.messages().size(), 4000u) << fit.messages().substr(0, 2000);
}

}  // namespace
}  // namespace tarvex
