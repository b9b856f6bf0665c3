// Genomic BLUP fits through the exported C interface whose relationship
// matrix comes from a file: a GRM G (to be inverted) or its inverse, in the
// text, binary and direct-access layouts. Every fit must give the variance
// components and the REML log-likelihood (which holds log|G|) of the dense
// REML engine (tests/reml_reference.hpp) fitted with that G in the test,
// and the BLUPs of its mixed-model equations. The files are written here,
// byte by byte, without the library's writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "relationship_file_writers.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;
using test::full;
using test::inverse;
using test::log_det;
using test::put;
using test::put_record;
using test::rounded_to_float;
using test::write_binary;
using test::write_rgrm;
using test::write_text_dense;
using test::write_text_sparse;
using test::Portable_random;
using test::has_line;

// A relationship matrix of `ids` genotypes from random marker codes 0, 1, 2
// (centred, scaled by the sum of 2p(1 - p)), with a small ridge that keeps
// it positive definite; and records (2 or 3 per genotype) simulated from it.
struct Genomic_data {
  int ids = 0;
  Mat G;
  std::vector<double> y, id;
};

Genomic_data simulate(std::uint64_t seed, int ids, int markers) {
  Portable_random r{seed};
  Genomic_data d;
  d.ids = ids;
  Mat M(ids, markers);
  double scale = 0.0;
  for (int k = 1; k <= markers; ++k) {
    const double p = 0.15 + 0.7 * r.uniform();
    double mean = 0.0;
    for (int i = 1; i <= ids; ++i) {
      M(i, k) = (r.uniform() < p ? 1.0 : 0.0) + (r.uniform() < p ? 1.0 : 0.0);
      mean += M(i, k);
    }
    mean /= ids;
    for (int i = 1; i <= ids; ++i) M(i, k) -= mean;
    scale += 2.0 * (mean / 2.0) * (1.0 - mean / 2.0);
  }
  d.G = Mat(ids, ids);
  for (int i = 1; i <= ids; ++i) {
    for (int j = 1; j <= ids; ++j) {
      double s = 0.0;
      for (int k = 1; k <= markers; ++k) s += M(i, k) * M(j, k);
      d.G(i, j) = s / scale + (i == j ? 0.05 : 0.0);
    }
  }
  // u ~ N(0, 2 G) through a plain Cholesky factor of G.
  Mat L(ids, ids);
  for (int j = 1; j <= ids; ++j) {
    double s = d.G(j, j);
    for (int k = 1; k < j; ++k) s -= L(j, k) * L(j, k);
    L(j, j) = std::sqrt(s);
    for (int i = j + 1; i <= ids; ++i) {
      double t = d.G(i, j);
      for (int k = 1; k < j; ++k) t -= L(i, k) * L(j, k);
      L(i, j) = t / L(j, j);
    }
  }
  std::vector<double> z(static_cast<std::size_t>(ids));
  for (double& v : z) v = r.normal();
  for (int i = 1; i <= ids; ++i) {
    double u = 0.0;
    for (int k = 1; k <= i; ++k) u += L(i, k) * z[static_cast<std::size_t>(k - 1)];
    u *= std::sqrt(2.0);
    const int records = i % 3 == 0 ? 2 : 3;
    for (int k = 0; k < records; ++k) {
      d.id.push_back(i);
      d.y.push_back(50.0 + u + 1.1 * r.normal());
    }
  }
  return d;
}


using Reference = test::Gblup_reference;

Reference dense_reml(const Genomic_data& d, const Mat& G) { return test::gblup_dense_reml(d.y, d.id, d.ids, G); }

std::string folder() { return testing::TempDir(); }

std::string options(const std::string& id) {
  return R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + folder() + "grmfit_" + id + "/" + id + "\"}";
}

// The fitted components, LogL and BLUPs of a GBLUP fit against the reference.
// The term is the one whose name begins with `prefix`; its level k is
// genotype `genotype(k)` of the reference (the same genotype by default).
void expect_reference_fit(Api_fit& fit, const Reference& ref, int ids, const std::string& prefix = "giv",
                          const std::function<int(int)>& genotype = {}) {
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  const double s2 = core->fit_state.sigma2;
  const Array1<std::string> names = model_term_names(*core);
  std::string term;
  for (i64 t = 1; t <= core->terms.nfactp; ++t)
    if (names(t).rfind(prefix, 0) == 0) term = names(t);
  ASSERT_FALSE(term.empty()) << fit.messages();
  // The term's variance is the parameter of its one structure (the known
  // matrix), which the term's structure code points at.
  const Variance_structure_tables& vs = core->vstructs;
  i64 position = 0;
  for (i64 t = 1; t <= core->terms.nfactp; ++t)
    if (names(t) == term) position = t;
  const i64 j = vs.tyfact(position) - tyfact_structure_unit;
  ASSERT_GE(j, 1) << "the term has no structure of its own";
  EXPECT_LT(vs.struc(struc_class, j), -2) << "the term's structure is not a known matrix";
  EXPECT_NEAR(s2 * vs.gammas(vs.struc(struc_first, j)), ref.theta[0], 2e-5 * ref.theta[0]);
  EXPECT_NEAR(s2, ref.theta[1], 2e-5 * ref.theta[1]);
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-5);
  // The components agree to 2e-5 of their size, and the BLUPs follow them.
  for (int k = 1; k <= ids; ++k) {
    const double b = ref.blup[static_cast<std::size_t>((genotype ? genotype(k) : k) - 1)];
    EXPECT_NEAR(fit.solution(term, k), b, 2e-5 * (1.0 + std::fabs(b)));
  }
}

class GrmFileFit : public testing::Test {
 protected:
  static void SetUpTestSuite() { data_ = new Genomic_data(simulate(4242, 24, 80)); }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  static Genomic_data* data_;

  // `grm_files` is one entry, or several as `{...}, "grm_file": {...}`;
  // the model's term takes the `which`-th.
  // `matrix` (when not empty) is a second host dataset with one variable
  // per given column, all of its length.
  void fit_and_check(const std::string& id, const std::string& grm_files, const Reference& ref, int which = 1,
                     const std::vector<std::pair<std::string, std::vector<double>>>& matrix = {}) {
    const Genomic_data& d = *data_;
    std::filesystem::create_directories(folder() + "grmfit_" + id);
    Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
    std::vector<double> held;
    if (!matrix.empty()) {
      std::string vars;
      for (const auto& [name, values] : matrix) {
        vars += std::string(vars.empty() ? "" : ", ") + R"({"name": ")" + name + "\"}";
        held.insert(held.end(), values.begin(), values.end());
      }
      const int rows = static_cast<int>(matrix.front().second.size());
      const std::string description = R"({"dataset": {"name": "relationship", "storage_order": "so_column_major", )"
                                      R"("number_of_observations": )" +
                                      std::to_string(rows) + R"(, "variables": [)" + vars + "]}}";
      int status = -1;
      ctvq_input_real_2d(&status, &fit.h, description.c_str(), static_cast<int>(description.size()), held.data(),
                         rows, static_cast<int>(matrix.size()));
      ASSERT_EQ(status, 0) << fit.errors();
    }
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", )j" +
                    std::to_string(which) + R"j(], "already_processed": true}]}})j",
                options(id), R"(, "grm_file": )" + grm_files);
    expect_reference_fit(fit, ref, d.ids);
  }
};
Genomic_data* GrmFileFit::data_ = nullptr;

std::string entry(const std::string& file, const std::string& extra = "") {
  return R"({"name": ")" + file + "\"" + extra + "}";
}

// The GRM in each layout that holds it exactly (double precision), and its
// inverse in each G-inverse layout, all give the dense engine's fit with G.
TEST_F(GrmFileFit, EveryExactLayoutGivesTheDenseRemlFit) {
  const Genomic_data& d = *data_;
  const Reference ref = dense_reml(d, d.G);
  const Mat Ginv = inverse(d.G);
  const double ldet = log_det(d.G);
  const std::string dir = folder() + "grmfit_files/";
  std::filesystem::create_directories(dir);
  write_text_dense(dir + "dense.grm", d.G);
  write_text_sparse(dir + "triplets.grm", d.G);
  write_binary<double>(dir + "binary.dgrm", d.G, nullptr);
  write_text_dense(dir + "dense.giv", Ginv, " !LDET " + full(ldet));
  write_text_dense(dir + "dense_no_ldet.giv", Ginv);
  write_text_sparse(dir + "triplets.giv", Ginv);
  write_binary<double>(dir + "binary.dgiv", Ginv, &ldet);
  struct Case {
    const char* name;
    std::string entry;
  };
  const Case cases[] = {
      {"text_dense_grm", entry(dir + "dense.grm", R"(, "dense": -1)")},
      {"text_triplet_grm", entry(dir + "triplets.grm")},
      {"binary_double_grm", entry(dir + "binary.dgrm")},
      {"grm_psd_inverter", entry(dir + "dense.grm", R"(, "dense": -1, "psd": true)")},
      {"text_dense_giv_with_ldet", entry(dir + "dense.giv")},
      {"text_dense_giv_ldet_computed", entry(dir + "dense_no_ldet.giv")},
      {"text_triplet_giv", entry(dir + "triplets.giv")},
      {"binary_double_giv", entry(dir + "binary.dgiv")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fit_and_check(c.name, c.entry, ref);
  }
}

// A text GRM's first line chooses its layout: 1 1 v starts (row, column,
// value) lines, one value the diagonal, anything else a dense matrix. The
// notes say which layout was read, and a dense read whose lines fit no dense
// layout (the lower triangle row by row, or the whole matrix a row a line)
// is refused with the row and line where values would have been passed
// over. Triplets in another order used to be read as a dense matrix and
// refused as negative pivots, and a one-line file of one triplet became a
// 1 x 1 matrix that fitted.
TEST_F(GrmFileFit, TheTextLayoutIsNamedAndLinesThatFitNoDenseLayoutAreRefused) {
  const Genomic_data& d = *data_;
  const Reference ref = dense_reml(d, d.G);
  const std::string dir = folder() + "grmfit_layouts/";
  std::filesystem::create_directories(dir);
  const i64 n = d.ids;
  // The whole matrix, a row a line: read as dense from its first line.
  std::string whole, whole_first;
  for (i64 i = 1; i <= n; ++i) {
    std::string line;
    for (i64 j = 1; j <= n; ++j) line += (j > 1 ? " " : "") + full(d.G(i, j));
    if (i == 1) whole_first = line;
    whole += line + "\n";
  }
  { std::ofstream(dir + "whole.grm") << whole; }
  write_text_sparse(dir + "triplets.grm", d.G);
  write_text_dense(dir + "lower.grm", d.G);
  // The triplets with the last first, a dense lower triangle without its
  // last line (row 24 wraps over 6 lines of 4 values), one triplet.
  std::vector<std::string> lines;
  {
    std::ifstream in(dir + "triplets.grm");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  {
    std::ofstream out(dir + "reversed.grm");
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) out << *l << "\n";
  }
  {
    std::ifstream in(dir + "lower.grm");
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);) rows.push_back(l);
    std::ofstream out(dir + "cut.grm");
    for (std::size_t k = 0; k + 1 < rows.size(); ++k) out << rows[k] << "\n";
  }
  { std::ofstream(dir + "one.grm") << "2 2 1.0\n"; }

  struct Good {
    const char* name;
    std::string file, extra, note;
  };
  const Good good[] = {
      {"whole_matrix", dir + "whole.grm", "", "reading DENSE format GRM file beginning " + whole_first},
      {"lower_triangle", dir + "lower.grm", R"(, "dense": -1)", "reading DENSE format GRM file beginning " +
                                                                   full(d.G(1, 1))},
      {"triplets", dir + "triplets.grm", "", "reading SPARSE format GRM file beginning: " + lines.front()},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder() + "grmfit_" + std::string(c.name));
    Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
                R"j("already_processed": true}]}})j",
                options(c.name), R"(, "grm_file": )" + entry(c.file, c.extra));
    expect_reference_fit(fit, ref, d.ids);
    EXPECT_TRUE(has_line(fit.messages(), c.note)) << fit.messages();
  }

  const std::string layouts =
      ": a dense file holds the lower triangle row by row or the whole matrix one row a line, and a file of row, "
      "column, value lines starts with the line 1 1 value";
  struct Bad {
    const char* name;
    std::string file, extra, message;
  };
  const Bad bad[] = {
      {"reversed_triplets", dir + "reversed.grm", "",
       "(its first line is not 1 1 and a value), but row 2 ends on line 2 before 1 more value(s) of that line" +
           layouts},
      {"one_triplet", dir + "one.grm", "",
       "the file " + dir + "one.grm is read as a dense matrix of order 1 (its first line is not 1 1 and a value), but "
       "row 1 ends on line 1 before 2 more value(s) of that line" + layouts},
      {"cut_lower_triangle", dir + "cut.grm", R"(, "dense": -1)",
       "the file " + dir + "cut.grm is read as a dense matrix but ends inside row 24, after 20 of its 24 values" +
           layouts},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder() + "grmfit_" + std::string(c.name));
    Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
                R"j("already_processed": true}]}})j",
                options(c.name), R"(, "grm_file": )" + entry(c.file, c.extra));
    EXPECT_GE(fit.status, 4);
    EXPECT_NE(fit.messages().find(c.message), std::string::npos) << fit.messages();
    EXPECT_TRUE(has_line(fit.messages(), "reading DENSE format GRM file beginning " +
                                             std::string(c.name == std::string("cut_lower_triangle")
                                                             ? full(d.G(1, 1))
                                                             : c.name == std::string("one_triplet") ? "2 2 1.0"
                                                                                                    : lines.back())))
        << fit.messages();
    EXPECT_EQ(fit.messages().find("negative pivot"), std::string::npos) << fit.messages();
  }
}

// "savegiv" writes the inverse of the GRM, named from it, in the folder of
// the file root, when result files are on: a later fit that reads it gets
// the same fit. Written in place of an earlier run's file of that name it
// is this fit's result file all the same, which the result-file clean-up
// removes. Without result files nothing is written: the job is told that the file
// is written only with the API option, the fit is the same, and the root's
// folder and the working folder hold no new file.
TEST_F(GrmFileFit, TheSavedInverseIsWrittenOnlyWithResultFiles) {
  const Genomic_data& d = *data_;
  const Reference ref = dense_reml(d, d.G);
  const std::string dir = folder() + "grmfit_savegiv_input/";
  std::filesystem::create_directories(dir);
  write_text_dense(dir + "saved.grm", d.G);
  struct Case {
    const char* name;
    int mode;
    const char* file;
  };
  for (const bool files : {false, true})
    for (const Case& c : {Case{"sparse_text", 1, "saved.giv"}, Case{"double", 4, "saved.dgiv"}}) {
      const std::string id = std::string("savegiv_") + (files ? "on_" : "off_") + c.name;
      SCOPED_TRACE(id);
      const std::string root_folder = folder() + "grmfit_" + id + "/";
      std::filesystem::remove_all(root_folder);
      std::filesystem::create_directories(root_folder);
      std::vector<std::string> before;
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
        before.push_back(e.path().filename());
      std::sort(before.begin(), before.end());
      Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
      if (files) {
        ASSERT_TRUE(fit.output_to_files());
        // An earlier run's file of the same name, of twice the order.
        Mat earlier(2 * d.ids, 2 * d.ids);
        for (i64 i = 1; i <= 2 * d.ids; ++i)
          for (i64 j = 1; j <= 2 * d.ids; ++j) earlier(i, j) = i == j ? 3.0 : 0.25;
        const double ldet = log_det(earlier);
        if (c.mode == 1) {
          write_text_sparse(root_folder + c.file, earlier, " !LDET " + full(ldet));
        } else {
          write_binary<double>(root_folder + c.file, earlier, &ldet);
        }
      }
      fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
                  R"j("already_processed": true}]}})j",
                  options(id),
                  R"(, "grm_file": )" +
                      entry(dir + "saved.grm", R"(, "dense": -1, "savegiv": )" + std::to_string(c.mode)));
      expect_reference_fit(fit, ref, d.ids);
      std::vector<std::string> after;
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
        after.push_back(e.path().filename());
      std::sort(after.begin(), after.end());
      EXPECT_EQ(after, before);
      EXPECT_FALSE(std::filesystem::exists(dir + c.file)) << "written beside the GRM";
      if (!files) {
        EXPECT_NE(fit.messages().find("the saved inverse " + root_folder + c.file +
                                      " is written only with the API option output_to_file"),
                  std::string::npos)
            << fit.messages();
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(root_folder)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{});
        continue;
      }
      EXPECT_TRUE(std::filesystem::exists(root_folder + c.file));
      // The file a later fit reads instead of inverting again: it gives the
      // same fit, also where it took the place of an earlier run's file.
      fit_and_check("readback_" + id, entry(root_folder + c.file), ref);
      const std::string root = root_folder + id;
      sa_cleanup_files(root.c_str(), static_cast<std::int64_t>(root.size()));
      EXPECT_FALSE(std::filesystem::exists(root_folder + c.file));
      EXPECT_TRUE(std::filesystem::exists(dir + "saved.grm"));
    }
}

// A dense relationship matrix of many genotypes gives a full factor, whose
// long chains of nested columns the AI absorption takes in blocks (more
// than 224 equations, so blocks of many equations). The fit is the dense
// REML maximum: at its estimates the dense engine's LogL is the fit's, its
// Newton step from there vanishes and its BLUPs are the fit's (two records
// a genotype keep the dense engine quick).
TEST(GrmFileManyGenotypes, BlocksOfTheFullFactorGiveTheDenseRemlFit) {
  const Genomic_data all = simulate(7331, 232, 240);
  Genomic_data d;
  d.ids = all.ids;
  d.G = all.G;
  std::vector<int> seen(static_cast<std::size_t>(all.ids + 1), 0);
  for (std::size_t i = 0; i < all.y.size(); ++i) {
    int& k = seen[static_cast<std::size_t>(all.id[i])];
    if (++k > 2) continue;
    d.id.push_back(all.id[i]);
    d.y.push_back(all.y[i]);
  }
  const std::string id = "many_genotypes";
  const std::string dir = folder() + "grmfit_" + id + "/";
  std::filesystem::create_directories(dir);
  write_text_dense(dir + "dense.grm", d.G);
  Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
  fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
              R"j("already_processed": true}]}})j",
              options(id), R"(, "grm_file": )" + entry(dir + "dense.grm", R"(, "dense": -1)"));
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  const double s2 = core->fit_state.sigma2;
  const Variance_structure_tables& vs = core->vstructs;
  const Array1<std::string> names = model_term_names(*core);
  double genetic = 0.0;
  std::string term;
  for (i64 t = 1; t <= core->terms.nfactp; ++t) {
    const i64 j = vs.tyfact(t) - tyfact_structure_unit;
    if (j < 1 || vs.struc(struc_class, j) >= -2) continue;
    genetic = s2 * vs.gammas(vs.struc(struc_first, j));
    term = names(t);
  }
  ASSERT_GT(genetic, 0.0);
  const test::Reml_result r = test::reml_evaluate(test::gblup_model(d.y, d.id, d.ids, d.G, {genetic, s2}));
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), r.loglik, 1e-6);
  // The Newton step AI^-1 g of the dense engine at the fit's estimates.
  const double det = r.ai(1, 1) * r.ai(2, 2) - r.ai(1, 2) * r.ai(2, 1);
  const double step_g = (r.ai(2, 2) * r.scores[0] - r.ai(1, 2) * r.scores[1]) / det;
  const double step_e = (r.ai(1, 1) * r.scores[1] - r.ai(2, 1) * r.scores[0]) / det;
  EXPECT_LT(std::fabs(step_g), 1e-4 * genetic);
  EXPECT_LT(std::fabs(step_e), 1e-4 * s2);
  for (int k = 1; k <= d.ids; ++k) {
    const double b = r.solution(1 + k, 1);
    EXPECT_NEAR(fit.solution(term, k), b, 1e-6 * (1.0 + std::fabs(b))) << k;
  }
}

// The single-precision layouts hold G (or its inverse) rounded to float:
// the fit is the dense engine's with the rounded matrix.
TEST_F(GrmFileFit, SinglePrecisionLayoutsGiveTheDenseRemlFitOfTheRoundedMatrix) {
  const Genomic_data& d = *data_;
  const Mat Gf = rounded_to_float(d.G);
  const Mat Hf = rounded_to_float(inverse(d.G));
  const Mat GfromH = inverse(Hf);
  const std::string dir = folder() + "grmfit_single/";
  std::filesystem::create_directories(dir);
  write_binary<float>(dir + "g.sgrm", d.G, nullptr);
  write_binary<float>(dir + "g.bgrm", d.G, nullptr);
  write_rgrm(dir + "g.rgrm", d.G);
  write_binary<float>(dir + "h.sgiv", inverse(d.G), nullptr);
  const Reference from_g = dense_reml(d, Gf);
  const Reference from_h = dense_reml(d, GfromH);
  struct Case {
    const char* name;
    std::string entry;
    const Reference* ref;
  };
  const Case cases[] = {
      {"single_binary_grm", entry(dir + "g.sgrm"), &from_g},
      {"single_binary_bgrm", entry(dir + "g.bgrm"), &from_g},
      {"direct_access_grm", entry(dir + "g.rgrm"), &from_g},
      {"single_binary_giv", entry(dir + "h.sgiv"), &from_h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fit_and_check(c.name, c.entry, *c.ref);
  }
}

// Several files in one job are numbered in their order: giv(id, 2) takes the
// second, whatever the first holds, and each is named in the variance-class
// table by its file name.
TEST_F(GrmFileFit, TheTermTakesTheMatrixOfItsNumber) {
  const Genomic_data& d = *data_;
  Mat other = Mat::identity(d.ids);
  for (int i = 2; i <= d.ids; ++i) other(i, i - 1) = other(i - 1, i) = 0.3;
  const std::string dir = folder() + "grmfit_two/";
  std::filesystem::create_directories(dir);
  write_text_sparse(dir + "other.grm", other);
  write_text_sparse(dir + "genomic.grm", d.G);
  fit_and_check("second_of_two", entry(dir + "other.grm") + R"(, "grm_file": )" + entry(dir + "genomic.grm"),
                dense_reml(d, d.G), 2);
  fit_and_check("first_of_two", entry(dir + "other.grm") + R"(, "grm_file": )" + entry(dir + "genomic.grm"),
                dense_reml(d, other), 1);
}

// The entries given as one list are numbered in the list's order, as the
// same entries given one by one: giv(id, k) takes the k-th element.
TEST_F(GrmFileFit, AListOfEntriesIsNumberedInItsOrder) {
  const Genomic_data& d = *data_;
  Mat other = Mat::identity(d.ids);
  for (int i = 2; i <= d.ids; ++i) other(i, i - 1) = other(i - 1, i) = 0.3;
  const std::string dir = folder() + "grmfit_list/";
  std::filesystem::create_directories(dir);
  write_text_sparse(dir + "other.grm", other);
  write_text_sparse(dir + "genomic.grm", d.G);
  const std::string list = "[" + entry(dir + "other.grm") + ", " + entry(dir + "genomic.grm") + "]";
  fit_and_check("list_second", list, dense_reml(d, d.G), 2);
  fit_and_check("list_first", list, dense_reml(d, other), 1);
  // A one-element list is the entry itself.
  fit_and_check("list_of_one", "[" + entry(dir + "genomic.grm") + "]", dense_reml(d, d.G), 1);
}

// The matrix from a host dataset: G as one column holding its packed lower
// triangle (inverted), or G^-1 as three columns of row, column and value.
TEST_F(GrmFileFit, HostDatasetMatricesGiveTheDenseRemlFit) {
  const Genomic_data& d = *data_;
  const Mat H = inverse(d.G);
  std::vector<double> packed, rows, cols, values;
  for (i64 i = 1; i <= d.ids; ++i)
    for (i64 j = 1; j <= i; ++j) {
      packed.push_back(d.G(i, j));
      rows.push_back(static_cast<double>(i));
      cols.push_back(static_cast<double>(j));
      values.push_back(H(i, j));
    }
  const Reference ref = dense_reml(d, d.G);
  fit_and_check("dataset_packed_grm", R"({"name": "Gpacked", "type": "ft_data", "dense": -1, "invert": true})", ref, 1,
                {{"Gpacked", packed}});
  fit_and_check("dataset_triplet_giv", R"({"name": "row", "type": "ft_data"})", ref, 1,
                {{"row", rows}, {"column", cols}, {"value", values}});
}

// A known relationship matrix held in a host dataset whose columns are
// labelled by genotype, reached by writing vm(id, K) in the random formula.
// The matrix covers 28 genotypes in an order of its own; the records cover
// the first 24, whose factor labels are g1 ... g24 in the natural order. The
// factor's levels become the matrix's labels, so level p of the term is the
// genotype at position p of the matrix, and the fit is the dense REML fit
// with the full G (genotypes without records included).
class KnownMatrixDatasetFit : public testing::Test {
 protected:
  static constexpr int ids = 28;
  static constexpr int recorded = 24;

  static void SetUpTestSuite() {
    const Genomic_data all = simulate(9191, ids, 90);
    data_ = new Genomic_data;
    data_->ids = ids;
    data_->G = all.G;
    for (std::size_t i = 0; i < all.y.size(); ++i) {
      if (all.id[i] > recorded) continue;
      data_->id.push_back(all.id[i]);
      data_->y.push_back(all.y[i]);
    }
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  static Genomic_data* data_;

  // The genotype at position p of the matrix (11 is prime to 28).
  static int genotype(int p) { return (p - 1) * 11 % ids + 1; }

  // Genotype k is labelled g<k>, or plainly k when the data code it 1 to n.
  static std::string labels(int n, const std::function<int(int)>& which, const std::string& stem = "g") {
    std::string out;
    for (int k = 1; k <= n; ++k) out += std::string(k > 1 ? ", " : "") + "\"" + stem + std::to_string(which(k)) + "\"";
    return "[" + out + "]";
  }

  // A fit of `random` with the matrix A (in the matrix's genotype order) as
  // the host dataset "K"; `factor_labels` labels the data's factor levels.
  struct Job {
    Api_fit fit;
    std::vector<double> held;
    // Without labels the factor is coded 1 to n.
    Job(const Genomic_data& d, const std::string& factor_labels)
        : fit({{"y", d.y},
               {"id", d.id, recorded, 1,
                factor_labels.empty() ? std::string() : R"(, "factor_labels": )" + factor_labels}}) {}
  };
  static void add_matrix(Job& job, const Mat& A, const std::string& name = "K", const std::string& stem = "g",
                         const std::string& column_labels = "") {
    for (int j = 1; j <= ids; ++j)
      for (int i = 1; i <= ids; ++i) job.held.push_back(A(genotype(i), genotype(j)));
    const std::string description = R"({"dataset": {"name": ")" + name +
                                    R"(", "storage_order": "so_column_major", "number_of_observations": )" +
                                    std::to_string(ids) + R"(, "number_of_variables": )" + std::to_string(ids) +
                                    R"(, "column_labels": )" +
                                    (column_labels.empty() ? labels(ids, genotype, stem) : column_labels) + "}}";
    int status = -1;
    ctvq_input_real_2d(&status, &job.fit.h, description.c_str(), static_cast<int>(description.size()),
                       job.held.data(), ids, ids);
    ASSERT_EQ(status, 0) << job.fit.errors();
  }
  static std::string natural_labels() {
    return labels(recorded, [](int k) { return k; });
  }
  static void run(Job& job, const std::string& random, const std::string& id) {
    std::filesystem::create_directories(folder() + "grmfit_" + id);
    job.fit.process(R"({"response": "y", "fixed": "mu", "random": ")" + random + "\"}", options(id));
  }
};
Genomic_data* KnownMatrixDatasetFit::data_ = nullptr;

// vm(id, K) takes K as the inverse relationship matrix; with invert = true
// K is G and is inverted. Both give the dense REML fit with G, and the
// BLUPs of the genotypes in the matrix's order.
TEST_F(KnownMatrixDatasetFit, VmTermGivesTheDenseRemlFitInTheMatrixOrder) {
  const Genomic_data& d = *data_;
  const Reference ref = dense_reml(d, d.G);
  struct Case {
    const char* name;
    const char* random;
    bool inverse;
    bool coded = false;  // the factor is coded 1 to n, the matrix labelled 1 ... 28
  };
  const Case cases[] = {
      {"vm_inverse", "vm(id, K)", true},
      {"vm_invert_g", "vm(id, K, invert = true)", false},
      {"vm_integer_codes", "vm(id, K)", true, true},
      {"vm_psd_inverter", "vm(id, K, singG = PSD, invert = true)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job(d, c.coded ? std::string() : natural_labels());
    add_matrix(job, c.inverse ? inverse(d.G) : d.G, "K", c.coded ? "" : "g");
    run(job, c.random, c.name);
    expect_reference_fit(job.fit, ref, ids, "vm(", genotype);
  }
  // ldet gives log|G| instead of computing it: one more than the true value
  // lowers the REML log-likelihood by a half and changes no estimate.
  Reference shifted = ref;
  shifted.loglik -= 0.5;
  Job job(d, natural_labels());
  add_matrix(job, inverse(d.G));
  run(job, "vm(id, K, ldet = " + full(log_det(d.G) + 1.0) + ")", "vm_ldet");
  expect_reference_fit(job.fit, shifted, ids, "vm(", genotype);
}

// x in [0.1, 1) as printed with eight significant digits.
std::string g8(double x) {
  EXPECT_TRUE(x >= 0.1 && x < 1.0) << x;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.8f", x);
  return buf;
}

// Faults of the vm term stop the job with their messages: a factor level
// that the matrix does not label, a source that names no dataset, and bad
// arguments; a dataset that is not a symmetric square matrix of its labels
// is refused. giv is no function of the model language: written in a
// formula it is refused with a hint.
TEST_F(KnownMatrixDatasetFit, FaultsStopWithTheirMessages) {
  const Genomic_data& d = *data_;
  const std::string with_stranger = labels(recorded, [](int k) { return k == 7 ? 99 : k; });
  Mat asymmetric = inverse(d.G);
  asymmetric(genotype(5), genotype(3)) += 0.25;
  struct Case {
    const char* name;
    std::string factor_labels;
    const char* random;
    const Mat* matrix;
    std::string message;
  };
  const Mat Ginv = inverse(d.G);
  const Case cases[] = {
      {"level_not_in_matrix", with_stranger, "vm(id, K)", &Ginv,
       "in the function call vm(id,K), when refactoring id, g99 not found in the factor levels associated with the "
       "supplied matrix"},
      {"missing_dataset", natural_labels(), "vm(id, Kx)", &Ginv, "the variable Kx is unknown"},
      {"bad_singG", natural_labels(), "vm(id, K, singG = XX)", &Ginv,
       "invalid value supplied for singG: XX, was expecting one of: PD, ND or PSD"},
      {"bad_invert", natural_labels(), "vm(id, K, invert = maybe)", &Ginv,
       "in the function call vm(id,K,invert=maybe), invalid value supplied for invert: maybe, was expecting true or "
       "false"},
      {"source_missing", natural_labels(), "vm(id)", &Ginv, "in the function call vm(id), argument source is required"},
      {"unknown_variable_beside_the_matrix", natural_labels(), "vm(id, K) + at(nothere, 2):id", &Ginv,
       "in the function call at(nothere,2), variable nothere is not in the supplied dataset"},
      {"giv_in_formula", natural_labels(), "giv(id, 1)", &Ginv,
       "in the function call giv(id,1), giv is not a recognised model function\n"
       "a known relationship matrix held in a host dataset is written vm(variable, dataset); an entry of grm_file is "
       "reached by a JSON term with name giv, arguments [variable, entry number] and already_processed true"},
      {"not_symmetric", natural_labels(), "vm(id, K)", &asymmetric,
       "the matrix in dataset K is not symmetric: row 5, column 3 holds " + g8(asymmetric(genotype(5), genotype(3))) +
           " but row 3, column 5 holds " + g8(asymmetric(genotype(3), genotype(5)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job(d, c.factor_labels);
    add_matrix(job, *c.matrix);
    run(job, c.random, c.name);
    EXPECT_NE(job.fit.status, 0);
    EXPECT_TRUE(has_line(job.fit.messages(), c.message)) << job.fit.messages();
  }
  // One label more than the matrix has columns.
  Job job(d, natural_labels());
  std::string more = labels(ids, genotype);
  more.insert(more.size() - 1, R"(, "g100")");
  add_matrix(job, Ginv, "K", "g", more);
  run(job, "vm(id, K)", "label_count");
  EXPECT_NE(job.fit.status, 0);
  EXPECT_TRUE(has_line(job.fit.messages(),
                       "the matrix in dataset K has 28 rows and 28 columns, but 29 column labels: was expecting a square "
                       "matrix with one row and one column per label"))
      << job.fit.messages();
  // A label held twice: genotype g25 (without records) labelled as g1.
  Job twice(d, natural_labels());
  std::string repeated = labels(ids, genotype);
  repeated.replace(repeated.find("\"g25\""), 5, "\"g1\"");
  add_matrix(twice, Ginv, "K", "g", repeated);
  run(twice, "vm(id, K)", "label_twice");
  EXPECT_NE(twice.fit.status, 0);
  EXPECT_TRUE(has_line(twice.fit.messages(),
                       "the column labels of dataset K hold g1 more than once: each label must name one row and "
                       "column of the matrix"))
      << twice.fit.messages();
}

}  // namespace
}  // namespace tarvex
