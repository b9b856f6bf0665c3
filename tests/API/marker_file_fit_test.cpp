// Genomic BLUP fits through the exported C interface whose relationship
// matrix is formed by the library from a marker file. The test writes the
// marker file itself, forms G = Z Z' / S from the same markers (each value
// centred at 1, the middle of the 0..2 coding; S the sum over markers of
// 2p(1 - p), p half the marker's mean) and fits the dense REML engine
// (tests/reml_reference.hpp) with it: the library's components, REML
// log-likelihood (which holds log|G|) and BLUPs must be the engine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "fortran_format.hpp"
#include "genomic/getmarkers.hpp"
#include "json_value.hpp"
#include "string_utilities.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "relationship_file_writers.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;
using test::Portable_random;

struct Marker_set {
  int ids = 0;
  int markers = 0;
  Mat M;  // codes 0, 1, 2 (genotype x marker); -1 missing
  Mat G;  // Z Z' / S
  double S = 0.0;
  std::vector<double> y, id;
};

// S and G of the markers as read: a missing value takes its marker's mean
// over the genotypes that have one, rounded to hundredths (the resolution
// of the stored codes); p is half that mean before rounding.
void relationship(Marker_set& d) {
  Mat Z(d.ids, d.markers);
  d.S = 0.0;
  for (int k = 1; k <= d.markers; ++k) {
    double sum = 0.0;
    int n = 0;
    for (int i = 1; i <= d.ids; ++i)
      if (d.M(i, k) >= 0.0) {
        sum += d.M(i, k);
        ++n;
      }
    const double mean = n > 0 ? sum / n : 1.0;
    const double q = mean / 2.0;
    d.S += 2.0 * q * (1.0 - q);
    for (int i = 1; i <= d.ids; ++i)
      Z(i, k) = (d.M(i, k) >= 0.0 ? d.M(i, k) : std::round(100.0 * mean) / 100.0) - 1.0;
  }
  d.G = Mat(d.ids, d.ids);
  for (int i = 1; i <= d.ids; ++i)
    for (int j = 1; j <= d.ids; ++j) {
      double s = 0.0;
      for (int k = 1; k <= d.markers; ++k) s += Z(i, k) * Z(j, k);
      d.G(i, j) = s / d.S;
    }
}

// Records simulated from marker effects on the complete codes; then a
// share `missing` of the codes is masked.
Marker_set simulate(std::uint64_t seed, int ids, int markers, double missing = 0.0) {
  Portable_random r{seed};
  Marker_set d;
  d.ids = ids;
  d.markers = markers;
  d.M = Mat(ids, markers);
  for (int k = 1; k <= markers; ++k) {
    const double p = 0.1 + 0.8 * r.uniform();
    for (int i = 1; i <= ids; ++i) d.M(i, k) = (r.uniform() < p ? 1.0 : 0.0) + (r.uniform() < p ? 1.0 : 0.0);
  }
  // Genetic values u = (M - 1) a, a ~ N(0, 0.01).
  std::vector<double> u(static_cast<std::size_t>(ids), 0.0);
  for (int k = 1; k <= markers; ++k) {
    const double a = 0.1 * r.normal();
    for (int i = 1; i <= ids; ++i) u[static_cast<std::size_t>(i - 1)] += (d.M(i, k) - 1.0) * a;
  }
  for (int i = 1; i <= ids; ++i) {
    const int records = i % 4 == 0 ? 2 : 3;
    for (int k = 0; k < records; ++k) {
      d.id.push_back(i);
      d.y.push_back(20.0 + u[static_cast<std::size_t>(i - 1)] + r.normal());
    }
  }
  for (int k = 1; k <= markers; ++k)
    for (int i = 1; i <= ids; ++i)
      if (r.uniform() < missing) d.M(i, k) = -1.0;
  relationship(d);
  return d;
}

// Header "ID snp1 snp2 ...", then one record per genotype in id order;
// missing codes written as NA; blank or comma separated.
void write_marker_file(const std::string& file, const Marker_set& d, int records, const char* sep = " ") {
  std::ofstream out(file);
  out << "ID";
  for (int k = 1; k <= d.markers; ++k) out << sep << "snp" << k;
  out << "\n";
  for (int i = 1; i <= records; ++i) {
    out << "G" << i;
    for (int k = 1; k <= d.markers; ++k) {
      out << sep;
      if (d.M(i, k) < 0.0) out << "NA";
      else out << static_cast<int>(d.M(i, k));
    }
    out << "\n";
  }
}

using Reference = test::Gblup_reference;

Reference dense_reml(const Marker_set& d) { return test::gblup_dense_reml(d.y, d.id, d.ids, d.G); }

std::string folder(const std::string& id) {
  const std::string f = testing::TempDir() + "mkrfit_" + id + "/";
  std::filesystem::create_directories(f);
  return f;
}

void run(Api_fit& fit, const std::string& id, const std::string& marker_entry) {
  fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
              R"j("already_processed": true}]}})j",
              R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + folder(id) + id + "\"}",
              R"(, "marker_file": )" + marker_entry);
}

// A genomic BLUP fit that writes no result files leaves no file behind: its
// marker-effect file is a scratch file, gone when the fit ends, while the
// effects themselves are the fit's; with result files the file is there.
TEST(MarkerFileFit, AFitWithoutResultFilesLeavesNoEffectFile) {
  const Marker_set d = simulate(9122, 30, 70);
  for (const bool files : {false, true}) {
    SCOPED_TRACE(files ? "result files" : "no result files");
    const std::string dir = folder(files ? "scratch_files" : "scratch_none");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string file = dir + "markers.mkr";
    write_marker_file(file, d, d.ids);
    Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
    if (files) {
      ASSERT_TRUE(fit.output_to_files());
    }
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
                R"j("already_processed": true}]}})j",
                R"({"maxiterations": 40, "tmp_file_root": ")" + dir + "gblup\"}",
                R"(, "marker_file": {"name": ")" + file + R"("})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    ASSERT_TRUE(core->marker_data.effects.allocated());
    EXPECT_EQ(std::filesystem::exists(dir + "gblup.mef"), files);
    if (!files) {
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{"markers.mkr"});
    }
  }
}

// The fit with G from the markers is the dense engine's fit with the G the
// test forms: components, LogL and every genotype's BLUP; with complete
// codes, and with missing codes put back as the marker means.
TEST(MarkerFileFit, GenomicRelationshipFromMarkersGivesTheDenseRemlFit) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    double missing;
    const char* sep;
  };
  const Case cases[] = {{"complete", 9117, 0.0, " "}, {"missing_codes", 9120, 0.08, ","}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Marker_set d = simulate(c.seed, 30, 140, c.missing);
    const Reference ref = dense_reml(d);
    const std::string file = folder(c.name) + "markers.mkr";
    write_marker_file(file, d, d.ids, c.sep);
    Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
    run(fit, c.name, R"({"name": ")" + file + "\"}");
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    EXPECT_NEAR(core->marker_data.sum_2pq, d.S, 1e-6 * d.S);
    const double s2 = core->fit_state.sigma2;
    const Array1<std::string> names = model_term_names(*core);
    i64 position = 0;
    for (i64 t = 1; t <= core->terms.nfactp; ++t)
      if (names(t).rfind("giv", 0) == 0) position = t;
    ASSERT_GT(position, 0) << fit.messages();
    const Variance_structure_tables& vs = core->vstructs;
    const i64 j = vs.tyfact(position) - tyfact_structure_unit;
    ASSERT_GE(j, 1);
    EXPECT_NEAR(s2 * vs.gammas(vs.struc(struc_first, j)), ref.theta[0], 2e-5 * ref.theta[0]);
    EXPECT_NEAR(s2, ref.theta[1], 2e-5 * ref.theta[1]);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-5);
    for (int k = 1; k <= d.ids; ++k) {
      const double b = ref.blup[static_cast<std::size_t>(k - 1)];
      EXPECT_NEAR(fit.solution(names(position), k), b, 2e-5 * (1.0 + std::fabs(b)));
    }
  }
}

// Every storage mode of the codes gives the same fit: 2-bit codes, 8-bit
// (smode 1), 16-bit at both ends of its range of modes (in 16 bits the value
// 2 is the code 65000, which the range check must accept) and 32-bit
// values; each against the dense engine and against the 8-bit fit.
TEST(MarkerFileFit, EveryStorageModeGivesTheSameFit) {
  const Marker_set d = simulate(9117, 30, 140);
  const Reference ref = dense_reml(d);
  const std::string file = folder("smodes") + "markers.mkr";
  write_marker_file(file, d, d.ids);
  struct Case {
    const char* name;
    int smode;
    i64 bits;
  };
  const Case cases[] = {{"8-bit", 1, 8}, {"2-bit", 2, 2}, {"16-bit (9)", 9, 16}, {"16-bit (16)", 16, 16},
                        {"32-bit", 32, 32}};
  double loglik_8bit = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
    run(fit, std::string("smode") + std::to_string(c.smode),
        R"({"name": ")" + file + R"(", "smode": )" + std::to_string(c.smode) + "}");
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    EXPECT_EQ(core->marker_data.smode, c.bits);
    if (c.bits != 32) {
      EXPECT_NEAR(core->marker_data.sum_2pq, d.S, 1e-6 * d.S);
    }
    const double loglik = fit.real_scalar("SCALAR_LOGLIK");
    EXPECT_NEAR(loglik, ref.loglik, 1e-5);
    if (c.smode == 1) loglik_8bit = loglik;
    // The 32-bit layout is not scaled by S: its variance ratio, and so its
    // path to the maximum, differ.
    EXPECT_NEAR(loglik, loglik_8bit, c.bits == 32 ? 1e-5 : 1e-6);
    const double s2 = core->fit_state.sigma2;
    EXPECT_NEAR(s2, ref.theta[1], 2e-5 * ref.theta[1]);
    const Array1<std::string> names = model_term_names(*core);
    for (int k = 1; k <= d.ids; k += 5) {
      const double b = ref.blup[static_cast<std::size_t>(k - 1)];
      EXPECT_NEAR(fit.solution(names(2), k), b, 2e-5 * (1.0 + std::fabs(b)));
    }
  }
}

// The marker effects back-solved from a genomic BLUP are the SNP-BLUP of the
// same markers: y = 1 mu + W a + e with a ~ N(0, s2_g / S I), W the records'
// centred codes, gives G = W W' / S for the genotypes. Three references:
// the dense engine's SNP-BLUP at the variances of the library's GBLUP (the
// REML maximum itself is checked above): effects, and standard errors from
// its C-inverse; a SNP-BLUP fitted through the C
// interface with the centred codes as a covariate table (same LogL, s2_a S
// = s2_g, its BLUPs are the effects, W a is the GBLUP); and the effect file
// read back, also by the marker file reader's warm start.
TEST(MarkerFileFit, MarkerEffectsAreTheSnpBlupOfTheSameMarkers) {
  const Marker_set d = simulate(9122, 30, 70);
  const std::string dir = folder("effects");
  const std::string file = dir + "markers.mkr";
  write_marker_file(file, d, d.ids);
  Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
  // The effect file is a result file: written when the fit writes them.
  ASSERT_TRUE(fit.output_to_files());
  run(fit, "effects", R"({"name": ")" + file + R"(", "snpname": "SNP"})");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  const Marker_data& md = core->marker_data;
  ASSERT_EQ(md.markers, d.markers);
  ASSERT_TRUE(md.effects.allocated());
  const Variance_structure_tables& vs = core->vstructs;
  const i64 structure = vs.tyfact(2) - tyfact_structure_unit;
  ASSERT_GE(structure, 1);
  const double s2e = core->fit_state.sigma2;
  const double s2g = s2e * vs.gammas(vs.struc(struc_first, structure));

  // The dense SNP-BLUP at the GBLUP's REML variances.
  const i64 n = static_cast<i64>(d.y.size());
  test::Reml_model snp_model;
  snp_model.y = d.y;
  snp_model.X = Mat(n, 1);
  Mat W(n, d.markers);
  for (i64 r = 1; r <= n; ++r) {
    snp_model.X(r, 1) = 1.0;
    const int g = static_cast<int>(d.id[static_cast<std::size_t>(r - 1)]);
    for (int k = 1; k <= d.markers; ++k) W(r, k) = d.M(g, k) - 1.0;
  }
  const double s2a = s2g / d.S;
  snp_model.random.push_back({.Z = W, .G = s2a * Mat::identity(d.markers), .dG = {Mat::identity(d.markers)}});
  snp_model.R = s2e * Mat::identity(n);
  snp_model.dR = {Mat::identity(n)};
  const test::Reml_result snp_ref = test::reml_evaluate(snp_model);
  double largest = 0.0;
  for (int k = 1; k <= d.markers; ++k) largest = std::max(largest, std::fabs(snp_ref.solution(1 + k, 1)));
  ASSERT_GT(largest, 0.0);
  for (int k = 1; k <= d.markers; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(md.effects(k), snp_ref.solution(1 + k, 1), 2e-6 * largest);
  }

  // The effect file: header, then label, effect, standard error, weight.
  std::ifstream mef(dir + "effects.mef");
  ASSERT_TRUE(mef.good());
  std::string line;
  std::getline(mef, line);
  EXPECT_EQ(line, "SNP                     Effect        seEffect  Weighting_in_G");
  std::vector<double> written_effects, written_weights;
  for (int k = 1; k <= d.markers; ++k) {
    ASSERT_TRUE(std::getline(mef, line)) << k;
    ASSERT_GE(line.size(), 64u);
    EXPECT_EQ(line.substr(0, 16), ("snp" + std::to_string(k) + "                ").substr(0, 16));
    const double effect = std::stod(line.substr(16, 16));
    const double se = std::stod(line.substr(32, 16));
    const double weight = std::stod(line.substr(48, 16));
    EXPECT_NEAR(effect, md.effects(k), 1e-6 * std::fabs(md.effects(k)) + 1e-12);
    EXPECT_NEAR(weight, 1.0 / d.S, 1e-6 / d.S);
    // Var(a_k | y) of the dense SNP-BLUP.
    const double pev = snp_ref.Cinv(1 + k, 1 + k);
    EXPECT_NEAR(se, std::sqrt(pev), 2e-6 * std::sqrt(pev)) << k;
    written_effects.push_back(effect);
    written_weights.push_back(weight);
  }
  EXPECT_FALSE(std::getline(mef, line));

  // The warm start of a weighting job reads that file back.
  {
    Error_handler errh;
    Json_context json;
    Json_tree node = json_parse(json, R"({"name": ")" + file + R"(", "method": 4})");
    Communication comm;
    Marker_data warm;
    getmarkers(errh, comm, node.get(), warm, 0, dir + "effects.mef");
    ASSERT_FALSE(errh.terminate);
    bool noted = false;
    for (i64 i = 1; i <= errh.count; ++i) noted = noted || errh.message(i).message == "FBA Weights initialized from previous .mef file";
    EXPECT_TRUE(noted);
    for (int k = 1; k <= d.markers; ++k) {
      EXPECT_EQ(warm.effects(k), written_effects[static_cast<std::size_t>(k - 1)]) << k;
      EXPECT_EQ(warm.weights(k), written_weights[static_cast<std::size_t>(k - 1)]) << k;
    }
  }

  // The SNP-BLUP through the C interface: the centred codes as a table.
  const std::string table = dir + "centred.txt";
  {
    std::ofstream out(table);
    for (int g = 1; g <= d.ids; ++g) {
      out << g;
      for (int k = 1; k <= d.markers; ++k) out << " " << static_cast<int>(d.M(g, k)) - 1;
      out << "\n";
    }
  }
  const std::string snp_dir = folder("snpblup");
  Api_fit snp_fit({{"y", d.y}, {"id", d.id}});
  snp_fit.process(R"({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "mbf", "arguments": ["id"]}]}})",
                  R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + snp_dir + "snpblup\"}",
                  R"(, "mbf": "!MBF mbf(id) )" + table + "\"");
  const Core_data* snp_core = snp_fit.object_core();
  ASSERT_NE(snp_core, nullptr);
  ASSERT_EQ(snp_core->fit_job.final_message, "LogL Converged") << snp_fit.messages();
  const Array1<std::string> snp_names = model_term_names(*snp_core);
  std::string snp_term;
  for (i64 t = 1; t <= snp_core->terms.nfactp; ++t)
    if (snp_names(t).rfind("mbf", 0) == 0) snp_term = snp_names(t);
  ASSERT_FALSE(snp_term.empty());
  EXPECT_NEAR(snp_fit.real_scalar("SCALAR_LOGLIK"), fit.real_scalar("SCALAR_LOGLIK"), 1e-5);
  EXPECT_NEAR(snp_core->fit_state.sigma2 * snp_fit.term_gamma(snp_term) * d.S, s2g, 5e-5 * s2g);
  std::vector<double> a(static_cast<std::size_t>(d.markers));
  for (int k = 1; k <= d.markers; ++k) {
    a[static_cast<std::size_t>(k - 1)] = snp_fit.solution(snp_term, k);
    EXPECT_NEAR(md.effects(k), a[static_cast<std::size_t>(k - 1)], 1e-4 * largest) << k;
  }
  const std::string giv_term = model_term_names(*core)(2);
  for (int g = 1; g <= d.ids; ++g) {
    double value = 0.0;
    for (int k = 1; k <= d.markers; ++k) value += (d.M(g, k) - 1.0) * a[static_cast<std::size_t>(k - 1)];
    const double u = fit.solution(giv_term, g);
    EXPECT_NEAR(value, u, 1e-4 * (1.0 + std::fabs(u))) << g;
  }
}

// "save" writes, with result files on, the inverse of G (here with
// "fbboffset" 1, G + 0.00001 I) beside the job's files: "GRR.giv" as text
// rows of the lower triangle, ten "f12.6" fields a line; "GRR.dgiv" as one
// record of 8-byte reals per row. Both against the inverse formed in the
// test; the result-file clean-up of the fit's root removes them.
TEST(MarkerFileFit, SavedInverseIsTheInverseOfTheOffsetRelationshipMatrix) {
  const Marker_set d = simulate(9123, 12, 40);
  Mat g = d.G;
  for (int i = 1; i <= d.ids; ++i) g(i, i) += 0.00001;
  const Mat inverse = test::symmetric_pinv(g);
  struct Case {
    const char* name;
    int save;
    const char* file;
  };
  for (const Case& c : {Case{"save_text", 1, "GRR.giv"}, Case{"save_binary", 2, "GRR.dgiv"}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = folder(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_marker_file(dir + "markers.mkr", d, d.ids);
    Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
    ASSERT_TRUE(fit.output_to_files());
    run(fit, c.name,
        R"({"name": ")" + dir + R"(markers.mkr", "fbboffset": 1, "save": )" + std::to_string(c.save) + "}");
    ASSERT_NE(fit.object_core(), nullptr);
    ASSERT_EQ(fit.object_core()->fit_job.final_message, "LogL Converged") << fit.messages();
    std::vector<std::vector<double>> rows;
    if (c.save == 1) {
      std::ifstream in(dir + c.file);
      ASSERT_TRUE(in.good());
      std::string line;
      for (int i = 1; i <= d.ids; ++i) {
        std::vector<double> row;
        for (int lines = 0; lines < (i + 9) / 10; ++lines) {
          ASSERT_TRUE(std::getline(in, line)) << i;
          const int fields = std::min(10, i - 10 * lines);
          ASSERT_EQ(line.size(), static_cast<std::size_t>(12 * fields)) << line;
          for (int f = 0; f < fields; ++f) row.push_back(std::stod(line.substr(static_cast<std::size_t>(12 * f), 12)));
        }
        rows.push_back(row);
      }
      EXPECT_FALSE(std::getline(in, line));
    } else {
      std::ifstream in(dir + c.file, std::ios::binary);
      ASSERT_TRUE(in.good());
      for (int i = 1; i <= d.ids; ++i) {
        std::int32_t head = 0, tail = 0;
        in.read(reinterpret_cast<char*>(&head), 4);
        ASSERT_EQ(head, 8 * i);
        std::vector<double> row(static_cast<std::size_t>(i));
        in.read(reinterpret_cast<char*>(row.data()), head);
        in.read(reinterpret_cast<char*>(&tail), 4);
        ASSERT_EQ(tail, head);
        rows.push_back(row);
      }
      EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    }
    for (int i = 1; i <= d.ids; ++i)
      for (int j = 1; j <= i; ++j) {
        const double want = inverse(i, j);
        // S is summed from single-precision code products: G agrees to ~1e-7.
        const double tolerance = (c.save == 1 ? 5e-7 : 0.0) + 1e-6 * std::fabs(want);
        EXPECT_NEAR(rows[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)], want, tolerance)
            << i << " " << j;
      }
    const std::string root = dir + c.name;
    EXPECT_TRUE(std::filesystem::exists(root + ".mef"));
    sa_cleanup_files(root.c_str(), static_cast<std::int64_t>(root.size()));
    // The marker file and the parameter file are all that is left.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"markers.mkr", std::string(c.name) + ".msv"}));
  }
}

// Without result files "save" writes nothing: the job is told that the
// inverse is written only with the API option, the fit is the same, and the
// folder of the root and the working folder hold no new file.
TEST(MarkerFileFit, WithoutResultFilesTheSavedInverseIsANotice) {
  const Marker_set d = simulate(9123, 12, 40);
  struct Case {
    const char* name;
    int save;
    const char* file;
  };
  for (const Case& c : {Case{"nosave_text", 1, "GRR.giv"}, Case{"nosave_binary", 2, "GRR.dgiv"}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = folder(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_marker_file(dir + "markers.mkr", d, d.ids);
    std::vector<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
      before.push_back(entry.path().filename());
    std::sort(before.begin(), before.end());
    Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
    run(fit, c.name,
        R"({"name": ")" + dir + R"(markers.mkr", "fbboffset": 1, "save": )" + std::to_string(c.save) + "}");
    ASSERT_NE(fit.object_core(), nullptr);
    ASSERT_EQ(fit.object_core()->fit_job.final_message, "LogL Converged") << fit.messages();
    EXPECT_NE(fit.messages().find(std::string("the saved inverse relationship matrix ") + c.file +
                                  " is written only with the API option output_to_file"),
              std::string::npos)
        << fit.messages();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"markers.mkr"});
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
      after.push_back(entry.path().filename());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

// The marker-weighting method run by the test with the dense engine, step
// for step as the fit runs it: G = Z diag(w) Z' from the centred codes; the
// genotype BLUPs u of a fit with that G; the marker effects a_j = w_j z_j'
// G^-1 u; new weights w_j = (a_j^2 / s2 + (k - t) / S) / (k + 1), s2 the
// genetic variance, with those below a moving threshold set to 0 ("fbb");
// then S = m sum_j w_j 2p_j(1 - p_j) / sum_j w_j.
struct Weighting {
  const Marker_set* d = nullptr;
  Mat Z;
  std::vector<double> two_pq, w, a;
  double S = 0.0, k = 0.0, t = 0.0, threshold = 0.0, min_weight = 0.0;
  int fbb = 0;
  i64 zeroed = 0;

  // The starting state of the marker file reader: weights 4 a0 with a0 =
  // (k - t) / (k + 1) / S, kept in single precision.
  Weighting(const Marker_set& data, int method, int mdfoffset, int zeroing) : d(&data), fbb(zeroing) {
    Z = Mat(d->ids, d->markers);
    for (int j = 1; j <= d->markers; ++j) {
      double mean = 0.0;
      for (int i = 1; i <= d->ids; ++i) {
        Z(i, j) = d->M(i, j) - 1.0;
        mean += d->M(i, j) / d->ids;
      }
      two_pq.push_back(mean * (2.0 - mean) / 2.0);
      S += two_pq.back();
    }
    k = method;
    t = mdfoffset;
    const float a0 = static_cast<float>(static_cast<double>(static_cast<float>((k - t) / (k + 1.0))) / S);
    min_weight = a0;
    threshold = static_cast<double>(a0) * (1.0 + 1e-7);
    w.assign(static_cast<std::size_t>(d->markers), 4.0 * static_cast<double>(a0));
    a.assign(w.size(), 0.0);
  }
  Mat relationship() const {
    Mat G(d->ids, d->ids);
    for (int i = 1; i <= d->ids; ++i)
      for (int l = 1; l <= d->ids; ++l)
        for (int j = 1; j <= d->markers; ++j) G(i, l) += Z(i, j) * w[static_cast<std::size_t>(j - 1)] * Z(l, j);
    return G;
  }
  // Effects from the BLUPs u under G, then one weighting step at genetic
  // variance s2.
  void step(const Mat& G, const std::vector<double>& u, double s2) {
    const Mat Gi = test::symmetric_pinv(G);
    std::vector<double> b(u.size(), 0.0);
    for (int i = 1; i <= d->ids; ++i)
      for (int l = 1; l <= d->ids; ++l) b[static_cast<std::size_t>(i - 1)] += Gi(i, l) * u[static_cast<std::size_t>(l - 1)];
    const auto m = static_cast<double>(d->markers);
    for (int j = 1; j <= d->markers; ++j) {
      const auto x = static_cast<std::size_t>(j - 1);
      double p = 0.0;
      for (int i = 1; i <= d->ids; ++i) p += b[static_cast<std::size_t>(i - 1)] * Z(i, j);
      a[x] = w[x] > 0.0 ? w[x] * p : 0.0;
    }
    for (std::size_t x = 0; x < w.size(); ++x) w[x] = (a[x] * a[x] / s2 + (k - t) / S) / (k + 1.0);
    if (fbb > 0) {
      const double low = *std::min_element(w.begin(), w.end());
      const double gap = threshold - min_weight;
      const double share = static_cast<double>(static_cast<float>(fbb) * 0.01f) * m;
      const double f = static_cast<double>(static_cast<float>(fbb) * 0.001f);
      const double capped = f * f / (k + 1.0) / S;
      threshold = static_cast<double>(zeroed) > share ? low + gap : low + std::min(capped, 2.0 * gap);
      min_weight = static_cast<double>(static_cast<float>(low));
      zeroed = 0;
      for (double& x : w)
        if (x < threshold) {
          x = 0.0;
          ++zeroed;
        }
    }
    double total = 0.0, spread = 0.0;
    for (std::size_t x = 0; x < w.size(); ++x) {
      total += w[x];
      spread += w[x] * two_pq[x];
    }
    S = m * spread / total;
  }
};

// The genotype BLUPs, the residual scale and LogL of a fit with the genetic
// variance held at gamma times the residual scale, which is estimated.
struct Held_fit {
  std::vector<double> u;
  double s2e = 0.0, loglik = 0.0;
};
Held_fit held_gamma_fit(const Marker_set& d, const Mat& G, double gamma) {
  const i64 n = static_cast<i64>(d.y.size());
  const auto model = [&](double s2g, double s2e) {
    test::Reml_model m;
    m.y = d.y;
    m.X = Mat(n, 1);
    Mat Zr(n, d.ids);
    for (i64 r = 1; r <= n; ++r) {
      m.X(r, 1) = 1.0;
      Zr(r, static_cast<i64>(d.id[static_cast<std::size_t>(r - 1)])) = 1.0;
    }
    m.random.push_back({.Z = Zr, .G = s2g * G, .dG = {G}});
    m.R = s2e * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  const test::Reml_result unit = test::reml_evaluate(model(gamma, 1.0));
  Held_fit out;
  out.s2e = unit.yPy / static_cast<double>(n - 1);
  out.loglik = test::reml_evaluate(model(gamma * out.s2e, out.s2e)).loglik;
  for (int i = 1; i <= d.ids; ++i) out.u.push_back(unit.solution(1 + i, 1));
  return out;
}

// The REML fit of y = 1 mu + Zr u + e, u ~ N(0, gamma s2 G), e ~ N(0, s2 I),
// with s2 profiled out: H = gamma Zr G Zr' + I, s2 = y'P_H y / (n - 1) and
// -2 LogL = (n - 1)(log s2 + 1) + log|H| + log|1'H^-1 1|, maximised over
// log gamma by golden-section search (bracket log_gamma +- half_width), with
// Cholesky factors of H. The genotype BLUPs are gamma G Zr' P_H y.
struct Profile_fit {
  double log_gamma = 0.0, s2e = 0.0, loglik = 0.0;
  std::vector<double> u;
};
Profile_fit profile_reml(const Marker_set& d, const Mat& G, double log_gamma, double half_width) {
  const auto n = static_cast<i64>(d.y.size());
  const auto g_of = [&](i64 r) { return static_cast<i64>(d.id[static_cast<std::size_t>(r - 1)]); };
  struct Eval {
    double loglik = 0.0, s2e = 0.0, slope = 0.0;  // slope: d LogL / d log gamma
    std::vector<double> py;
  };
  const auto evaluate = [&](double lg, bool slope = false) {
    const double gamma = std::exp(lg);
    Mat L(n, n);
    for (i64 r = 1; r <= n; ++r)
      for (i64 c = 1; c <= n; ++c) L(r, c) = gamma * G(g_of(r), g_of(c)) + (r == c ? 1.0 : 0.0);
    double logdet = 0.0;
    for (i64 j = 1; j <= n; ++j) {
      for (i64 k = 1; k < j; ++k) L(j, j) -= L(j, k) * L(j, k);
      L(j, j) = std::sqrt(L(j, j));
      logdet += 2.0 * std::log(L(j, j));
      for (i64 i = j + 1; i <= n; ++i) {
        for (i64 k = 1; k < j; ++k) L(i, j) -= L(i, k) * L(j, k);
        L(i, j) /= L(j, j);
      }
    }
    const auto solve = [&](std::vector<double> b) {
      for (i64 i = 1; i <= n; ++i) {
        for (i64 k = 1; k < i; ++k) b[static_cast<std::size_t>(i - 1)] -= L(i, k) * b[static_cast<std::size_t>(k - 1)];
        b[static_cast<std::size_t>(i - 1)] /= L(i, i);
      }
      for (i64 i = n; i >= 1; --i) {
        for (i64 k = i + 1; k <= n; ++k) b[static_cast<std::size_t>(i - 1)] -= L(k, i) * b[static_cast<std::size_t>(k - 1)];
        b[static_cast<std::size_t>(i - 1)] /= L(i, i);
      }
      return b;
    };
    const std::vector<double> hy = solve(d.y), h1 = solve(std::vector<double>(static_cast<std::size_t>(n), 1.0));
    double xhx = 0.0, xhy = 0.0;
    for (std::size_t r = 0; r < hy.size(); ++r) {
      xhx += h1[r];
      xhy += hy[r];
    }
    Eval e;
    e.py.resize(hy.size());
    double ypy = 0.0;
    for (std::size_t r = 0; r < hy.size(); ++r) {
      e.py[r] = hy[r] - h1[r] * xhy / xhx;
      ypy += d.y[r] * e.py[r];
    }
    e.s2e = ypy / static_cast<double>(n - 1);
    e.loglik = -0.5 * (static_cast<double>(n - 1) * (std::log(e.s2e) + 1.0) + logdet + std::log(xhx));
    if (slope) {
      // d/d gamma of -2 LogL: tr(P_H K) - (n - 1) y'P_H K P_H y / y'P_H y,
      // K = Zr G Zr', P_H = H^-1 - H^-1 1 1'H^-1 / 1'H^-1 1.
      double tr = 0.0, kpy = 0.0, k1 = 0.0;
      for (i64 c = 1; c <= n; ++c) {
        std::vector<double> col(static_cast<std::size_t>(n));
        for (i64 r = 1; r <= n; ++r) col[static_cast<std::size_t>(r - 1)] = G(g_of(r), g_of(c));
        tr += solve(col)[static_cast<std::size_t>(c - 1)];
        for (i64 r = 1; r <= n; ++r) {
          kpy += e.py[static_cast<std::size_t>(c - 1)] * col[static_cast<std::size_t>(r - 1)] * e.py[static_cast<std::size_t>(r - 1)];
          k1 += h1[static_cast<std::size_t>(c - 1)] * col[static_cast<std::size_t>(r - 1)] * h1[static_cast<std::size_t>(r - 1)];
        }
      }
      tr -= k1 / xhx;
      e.slope = -0.5 * std::exp(lg) * (tr - static_cast<double>(n - 1) * kpy / ypy);
    }
    return e;
  };
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  double lo = log_gamma - half_width, hi = log_gamma + half_width;
  double x1 = hi - ratio * (hi - lo), x2 = lo + ratio * (hi - lo);
  double f1 = evaluate(x1).loglik, f2 = evaluate(x2).loglik;
  while (hi - lo > 1e-6) {
    if (f1 < f2) {
      lo = x1;
      x1 = x2;
      f1 = f2;
      x2 = lo + ratio * (hi - lo);
      f2 = evaluate(x2).loglik;
    } else {
      hi = x2;
      x2 = x1;
      f2 = f1;
      x1 = hi - ratio * (hi - lo);
      f1 = evaluate(x1).loglik;
    }
  }
  // The search leaves the maximum to about the root of rounding; the
  // slope's root is found to full precision by secant steps.
  double xa = 0.5 * (lo + hi), xb = xa + 1e-6;
  double sa = evaluate(xa, true).slope, sb = evaluate(xb, true).slope;
  for (int it = 0; it < 30 && sb != sa && std::fabs(xb - xa) > 1e-15; ++it) {
    const double xc = xb - sb * (xb - xa) / (sb - sa);
    xa = xb;
    sa = sb;
    xb = xc;
    sb = evaluate(xb, true).slope;
  }
  Profile_fit out;
  out.log_gamma = xb;
  const Eval e = evaluate(out.log_gamma);
  out.s2e = e.s2e;
  out.loglik = e.loglik;
  const double gamma = std::exp(out.log_gamma);
  out.u.assign(static_cast<std::size_t>(d.ids), 0.0);
  for (int i = 1; i <= d.ids; ++i)
    for (i64 r = 1; r <= n; ++r) out.u[static_cast<std::size_t>(i - 1)] += gamma * G(i, g_of(r)) * e.py[static_cast<std::size_t>(r - 1)];
  return out;
}

// The genetic term's variance parameter (a ratio to the residual scale).
double genetic_gamma(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  const i64 j = vs.tyfact(2) - tyfact_structure_unit;
  return j >= 1 ? vs.gammas(vs.struc(struc_first, j)) : 0.0;
}

// With the genetic variance held at a ratio to the residual scale, each
// iteration of a weighting fit is one round of the method: after r
// iterations the fit's LogL and residual scale are those of the r-th G, and
// its effects and weights (which the end of the fit steps once more) are
// the test's after r rounds. Plain weighting ("method" 4: k = 4, t = 2, the
// held variance keeps t) and with zeroing ("fbb" 50, which sets method 4).
TEST(MarkerWeightingFit, EachIterationIsOneRoundOfTheWeightingMethod) {
  const Marker_set d = simulate(9125, 30, 70);
  const double gamma = 0.6;
  struct Case {
    const char* name;
    const char* keys;
    int fbb;
  };
  const Case cases[] = {{"weighted", R"("method": 4)", 0}, {"zeroed", R"("fbb": 50)", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = folder(std::string("weights_") + c.name);
    write_marker_file(dir + "markers.mkr", d, d.ids);
    Weighting ref(d, 4, 2, c.fbb);
    for (int rounds = 1; rounds <= 5; ++rounds) {
      SCOPED_TRACE(rounds);
      const Mat G = ref.relationship();
      const Held_fit h = held_gamma_fit(d, G, gamma);
      ref.step(G, h.u, gamma * h.s2e);
      // A weighting job starts from the effect file of an earlier one with
      // its file root: each fit here starts afresh.
      std::filesystem::remove(dir + "fit.mef");
      Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
      fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": )j"
                  R"j([{"term_name": "id", "values": [0.6], "ps_constraints": "F"}, 1], "already_processed": true}]}})j",
                  R"({"maxiterations": )" + std::to_string(rounds) + R"(, "tmp_file_root": ")" + dir + "fit\"}",
                  R"(, "marker_file": {"name": ")" + dir + R"(markers.mkr", )" + c.keys + "}");
      const Core_data* core = fit.object_core();
      ASSERT_NE(core, nullptr);
      // r iterations with G still moving: the fit ends unconverged.
      ASSERT_NE(core->fit_job.final_message.find("not converged"), std::string::npos) << fit.messages();
      ASSERT_NEAR(genetic_gamma(*core), gamma, 1e-12) << fit.messages();
      EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), h.loglik, 1e-5);
      EXPECT_NEAR(core->fit_state.sigma2, h.s2e, 1e-6 * h.s2e);
      const Marker_data& md = core->marker_data;
      ASSERT_EQ(md.markers, d.markers);
      EXPECT_NEAR(md.sum_2pq, ref.S, 1e-6 * ref.S);
      EXPECT_EQ(md.zeroed, ref.zeroed);
      const double wmax = *std::max_element(ref.w.begin(), ref.w.end());
      double amax = 0.0;
      for (double x : ref.a) amax = std::max(amax, std::fabs(x));
      for (int j = 1; j <= d.markers; ++j) {
        const auto x = static_cast<std::size_t>(j - 1);
        EXPECT_NEAR(md.weights(j), ref.w[x], 1e-6 * wmax) << j;
        EXPECT_NEAR(md.effects(j), ref.a[x], 1e-6 * amax) << j;
      }
    }
    if (c.fbb > 0) {
      EXPECT_GT(ref.zeroed, 0);
    }
  }
}

// With the variances estimated, the weighting fit moves them and the
// weights together; where it ends, the variances are the REML maximum for
// the last G and the weights are those that G's effects give again. The
// test finds that point with the dense engine by rounds of a whole REML fit
// on G(w) and a weighting step, until the weights stay put. The genetic
// variance is estimated, so the weighting rule drops its offset (t = 0)
// after the start (k = 4, t = 2).
TEST(MarkerWeightingFit, AConvergedWeightingFitIsTheFixedPointOfRemlAndWeighting) {
  const Marker_set d = simulate(9126, 30, 70);
  const std::string dir = folder("weights_estimated");
  write_marker_file(dir + "markers.mkr", d, d.ids);
  std::filesystem::remove(dir + "fit.mef");
  Weighting ref(d, 4, 2, 0);
  ref.t = 0.0;
  Profile_fit last;
  Mat last_g;
  double change = 1.0;
  for (int round = 1; round <= 80 && change > 1e-11; ++round) {
    last_g = ref.relationship();
    const Mat& G = last_g;
    last = profile_reml(d, G, last.log_gamma, round == 1 ? 8.0 : 1.0);
    const std::vector<double> before = ref.w;
    ref.step(G, last.u, std::exp(last.log_gamma) * last.s2e);
    change = 0.0;
    for (std::size_t x = 0; x < before.size(); ++x) change = std::max(change, std::fabs(ref.w[x] - before[x]));
    change /= *std::max_element(ref.w.begin(), ref.w.end());
  }
  ASSERT_LT(change, 1e-11);
  // The dense engine's REML maximum for the last G, started there, is that
  // point too.
  const test::Gblup_reference engine = test::gblup_dense_reml(
      d.y, d.id, d.ids, last_g, {std::exp(last.log_gamma) * last.s2e, last.s2e});
  const std::vector<double>& theta = engine.theta;
  ASSERT_NEAR(theta[1], last.s2e, 1e-8 * last.s2e);
  ASSERT_NEAR(theta[0], std::exp(last.log_gamma) * last.s2e, 1e-7 * theta[0]);
  ASSERT_NEAR(engine.loglik, last.loglik, 1e-9);
  Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
  fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
              R"j("already_processed": true}]}})j",
              R"({"maxiterations": 60, "tmp_file_root": ")" + dir + "fit\"}",
              R"(, "marker_file": {"name": ")" + dir + R"(markers.mkr", "method": 4})");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  const Marker_data& md = core->marker_data;
  EXPECT_EQ(md.mdfoffset, 0);
  const double s2e = core->fit_state.sigma2;
  EXPECT_NEAR(s2e, theta[1], 1e-5 * theta[1]);
  EXPECT_NEAR(s2e * genetic_gamma(*core), theta[0], 1e-5 * theta[0]);
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), engine.loglik, 1e-5);
  EXPECT_NEAR(md.sum_2pq, ref.S, 1e-6 * ref.S);
  const double wmax = *std::max_element(ref.w.begin(), ref.w.end());
  double amax = 0.0;
  for (double x : ref.a) amax = std::max(amax, std::fabs(x));
  for (int j = 1; j <= d.markers; ++j) {
    const auto x = static_cast<std::size_t>(j - 1);
    EXPECT_NEAR(md.effects(j), ref.a[x], 1e-5 * amax) << j;
    EXPECT_NEAR(md.weights(j), ref.w[x], 1e-5 * wmax) << j;
  }
}

// A weighting job whose model has no term on the markers' relationship
// matrix cannot weight the markers: it says so, fits the model as given
// and writes no effect file.
TEST(MarkerWeightingFit, WithoutAMarkerTermNothingIsWeighted) {
  const Marker_set d = simulate(9130, 30, 70);
  const std::string dir = folder("weights_no_term");
  write_marker_file(dir + "markers.mkr", d, d.ids);
  std::filesystem::remove(dir + "fit.mef");
  Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
  fit.process(R"({"response": "y", "fixed": "mu", "random": {"terms": ["id"]}})",
              R"({"maxiterations": 40, "tmp_file_root": ")" + dir + "fit\"}",
              R"(, "marker_file": {"name": ")" + dir + R"(markers.mkr", "method": 4})");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  EXPECT_NE(fit.errors().find("the marker-weighting method (\\\"method\\\" 4) needs a model term on the "
                              "relationship matrix of the marker file; the model has none, so the markers are not "
                              "weighted"),
            std::string::npos)
      << fit.errors();
  EXPECT_EQ(core->marker_data.method, -1);
  EXPECT_FALSE(std::filesystem::exists(dir + "fit.mef"));
}

// With result files on, the reader leaves its inspection lines in the
// residual-check file: the start line, every 100th record (number, key and
// line start), the values of the first 20 markers of the first 20
// genotypes as digits (9 for a missing value), and the histogram of the
// marker means in bins of 0.01, whose largest count the test takes from
// the means itself.
TEST(MarkerFileFit, ResidualCheckFileShowsTheMarkerData) {
  Marker_set d = simulate(9127, 110, 40);
  d.M(3, 5) = -1.0;
  const std::string dir = folder("echo");
  std::filesystem::remove(dir + "echo.res");
  write_marker_file(dir + "markers.mkr", d, d.ids);
  Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
  {
    ASSERT_TRUE(fit.output_to_files());
  }
  // Fewer markers than genotypes: the diagonal offset keeps G regular.
  run(fit, "echo", R"({"name": ")" + dir + R"(markers.mkr", "fbboffset": 10000})");
  ASSERT_NE(fit.object_core(), nullptr);
  ASSERT_EQ(fit.object_core()->fit_job.final_message, "LogL Converged") << fit.messages();
  std::ifstream in(dir + "echo.res");
  ASSERT_TRUE(in.good());
  std::vector<std::string> res;
  for (std::string line; std::getline(in, line);) res.push_back(line);
  const auto has = [&](const std::string& want) { return std::find(res.begin(), res.end(), want) != res.end(); };
  EXPECT_TRUE(has(" Start of marker data"));
  std::string record100 = "G100";
  for (int k = 1; k <= d.markers; ++k) record100 += " " + std::to_string(static_cast<int>(d.M(100, k)));
  EXPECT_TRUE(has(" Record     100 G100 " + record100.substr(0, 60))) << record100;
  for (int i = 1; i <= 20; ++i) {
    std::string want = " Codes of genotype" + std::string(i < 10 ? "    " : "   ") + std::to_string(i) + "  120";
    for (int k = 1; k <= 20; ++k) want += d.M(i, k) < 0.0 ? "9" : std::to_string(static_cast<int>(d.M(i, k)));
    EXPECT_TRUE(has(want)) << want;
  }
  std::vector<int> bins(201, 0);
  for (int k = 1; k <= d.markers; ++k) {
    double sum = 0.0;
    int n = 0;
    for (int i = 1; i <= d.ids; ++i)
      if (d.M(i, k) >= 0.0) {
        sum += d.M(i, k);
        ++n;
      }
    // The mean as the reader forms it: mean code (value x 100) times the
    // single-precision 0.01 of the 8-bit codes.
    const double mean = 100.0 * sum / n * static_cast<double>(0.01f);
    ++bins[static_cast<std::size_t>(std::floor(100.0 * mean))];
  }
  const int most = *std::max_element(bins.begin(), bins.end());
  const std::string head = " Histogram of Marker Means: MaxFreq " + std::to_string(most) + ", Range ";
  EXPECT_TRUE(std::any_of(res.begin(), res.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; }))
      << head;
}

// In the directive flavour with result files on, the data values of an
// mbf key that no row of the table carries are listed in the job's listing
// (from the last record back), each with the key row where the search
// stopped and the key(s) beside it: the first key below the table, the last
// above it, and two keys that bracket a value inside it. The job then stops
// and says how to handle such records.
TEST(MarkerFileFit, UnmatchedKeyValuesAreListed) {
  const std::vector<double> keys = {2, 3, 4, 5, 7, 8, 9, 10};
  const std::string dir = folder("unmatched");
  std::filesystem::remove(dir + "unmatched.tvq");
  const std::string table = dir + "table.txt";
  {
    std::ofstream out(table);
    Portable_random r{9128};
    for (double k : keys) out << k << " " << r.normal() << " " << r.normal() << "\n";
  }
  std::vector<double> y, id;
  Portable_random r{9129};
  for (int g = 1; g <= 12; ++g)
    for (int k = 0; k < 2; ++k) {
      id.push_back(g);
      y.push_back(10.0 + r.normal());
    }
  Api_fit fit({{"y", y}, {"id", id, 12}});
  {
    ASSERT_TRUE(fit.output_to_files());
    fit.object()->communication.sa_like = true;
  }
  fit.process(R"({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "mbf", "arguments": ["id"]}]}})",
              R"({"maxiterations": 10, "tmp_file_root": ")" + dir + "unmatched\"}",
              R"(, "mbf": "!MBF mbf(id) )" + table + "\"");
  EXPECT_NE(fit.status, 0);
  EXPECT_NE(fit.errors().find("use mvinclude or mvremove to handle missing KEY in MBF definition"), std::string::npos)
      << fit.errors();
  std::ifstream in(dir + "unmatched.tvq");
  ASSERT_TRUE(in.good());
  std::vector<std::string> listing;
  for (std::string line; std::getline(in, line);) listing.push_back(line);
  // Records of genotypes 1, 6, 11 and 12 (two each) are unmatched: from
  // record 24 back to record 1.
  const std::vector<std::pair<int, int>> unmatched = {{24, 12}, {23, 12}, {22, 11}, {21, 11},
                                                      {12, 6},  {11, 6},  {2, 1},   {1, 1}};
  const auto g12 = [](double v) { return fformat("(g12.5)", {v}); };
  std::size_t at = 0;
  for (const auto& [record, value] : unmatched) {
    SCOPED_TRACE(record);
    const std::string head =
        " Unmatched MBF data value" + g12(value) + " in data record" + fformat("(i7)", {std::int64_t{record}});
    while (at < listing.size() && listing[at] != head) ++at;
    ASSERT_LT(at + 1, listing.size()) << head;
    const std::string& where = listing[at + 1];
    std::vector<std::string> allowed;
    if (value < keys.front()) {
      allowed.push_back(std::string(10, ' ') + fformat("(i4, g12.5)", {std::int64_t{1}, keys.front()}));
    } else if (value > keys.back()) {
      allowed.push_back(std::string(10, ' ') + fformat("(i4, g12.5)", {std::int64_t{8}, keys.back()}));
    } else {
      // 6 lies between key rows 4 (5) and 5 (7): the search stops on either.
      allowed.push_back(std::string(10, ' ') + fformat("(i4, 2g12.5)", {std::int64_t{4}, 5.0, 7.0}));
      allowed.push_back(std::string(10, ' ') + fformat("(i4, 2g12.5)", {std::int64_t{5}, 7.0, 5.0}));
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), where), allowed.end()) << where;
    ++at;
  }
}

// A file with more genotype records than the "ids" cap stops the job with a
// message naming the cap; no genotype is dropped silently.
TEST(MarkerFileFit, MoreGenotypesThanTheIdsCapStopTheJob) {
  const Marker_set d = simulate(9118, 12, 40);
  const std::string file = folder("cap") + "markers.mkr";
  write_marker_file(file, d, d.ids);
  Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
  run(fit, "cap", R"({"name": ")" + file + R"(", "ids": 8})");
  EXPECT_NE(fit.status, 0);
  EXPECT_NE(fit.errors().find("\\\"ids\\\" cap of 8"), std::string::npos) << fit.errors();
}

// A genotype heterozygous at every marker has a zero row in G (its values
// all sit at the centre): G cannot be inverted and the job stops, naming the
// leading minor at which the factorisation failed.
TEST(MarkerFileFit, ASingularRelationshipMatrixStopsTheJob) {
  Marker_set d = simulate(9119, 12, 40);
  for (int k = 1; k <= d.markers; ++k) d.M(1, k) = 1.0;
  const std::string file = folder("singular") + "markers.mkr";
  write_marker_file(file, d, d.ids);
  Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
  run(fit, "singular", R"({"name": ")" + file + "\"}");
  EXPECT_NE(fit.status, 0);
  EXPECT_NE(fit.errors().find("failed to invert the GRM based on .grr file (leading minor order=1)"),
            std::string::npos)
      << fit.errors();
}

// Fewer markers than genotypes leave G singular in several rows: with the
// singular inverse allowed ("nsd") the job still stops, telling why and
// what the option covers.
TEST(MarkerFileFit, FewerMarkersThanGenotypesStopTheSingularInverse) {
  const Marker_set d = simulate(9121, 12, 6);
  const std::string file = folder("few") + "markers.mkr";
  write_marker_file(file, d, d.ids);
  Api_fit fit({{"y", d.y}, {"id", d.id, d.ids}});
  run(fit, "few", R"({"name": ")" + file + R"(", "nsd": true})");
  EXPECT_NE(fit.status, 0);
  const std::string errors = fit.errors();
  EXPECT_NE(errors.find("6 singular rows and 0 negative pivots detected in GRR based GRM"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("the GRM matrix will always be singular when there are more genotypes than regressors!"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("specify the NSD option to proceed using Singular GRM"), std::string::npos) << errors;
}

// ---- genotypes matched by name ("gidname") ----

// A random order of 1..n.
std::vector<int> shuffled(int n, std::uint64_t seed) {
  Portable_random r{seed};
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i + 1;
  for (int i = n - 1; i > 0; --i)
    std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(r.uniform() * (i + 1))]);
  return order;
}

// The marker records of the genotypes in `order` ("G<i>" keys, or none at
// all, heading included, without `keys`).
void write_marker_records(const std::string& file, const Marker_set& d, const std::vector<int>& order,
                          bool keys = true) {
  std::ofstream out(file);
  if (keys) out << "ID ";
  for (int k = 1; k <= d.markers; ++k) out << (k > 1 ? " " : "") << "snp" << k;
  out << "\n";
  for (const int i : order) {
    if (keys) out << "G" << i << " ";
    for (int k = 1; k <= d.markers; ++k) out << (k > 1 ? " " : "") << static_cast<int>(d.M(i, k));
    out << "\n";
  }
}

// A value written in full for a text data file.
std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// A message as it stands in the JSON of the error information.
std::string in_json(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return "\"" + out + "\"";
}

// A string factor named by "gidname" takes the marker file's keys as class
// names: each record meets its own genotype's markers by name, whatever the
// order of the file, which also holds genotypes without records. The
// reference is the dense GBLUP over all genotypes of the file, G = Z Z' / S
// in the test's genotype order, each record placed by its genotype's name.
// The host dataset's labels come in an order of their own and keep their
// levels, the file's other genotypes become the next levels in file order;
// a text data file finds its keys at the levels the file's order gave them.
// An integer factor only gets the note and keeps record r as level r; a
// declared size above "ids" raises the cap.
TEST(MarkerFileFit, GenotypeNamesMatchRecordsToTheirMarkersInAnyFileOrder) {
  constexpr int genotypes = 30, with_records = 24;
  const Marker_set all = simulate(9124, genotypes, 120);
  // Records of genotypes 1 .. 24 only.
  std::vector<double> y, id;
  for (std::size_t r = 0; r < all.y.size(); ++r) {
    if (all.id[r] > with_records) continue;
    y.push_back(all.y[r]);
    id.push_back(all.id[r]);
  }
  const Reference ref = test::gblup_dense_reml(y, id, genotypes, all.G);
  enum class Data { host_labels, data_file, integer_codes };
  struct Case {
    const char* name;
    Data data;
    bool shuffle;
    std::string keys;  // more keys of the marker file's description
    std::string note;
  };
  const std::string named = "class names for factor \"id\" are initialized from the .grr file";
  const Case cases[] = {
      {"host labels", Data::host_labels, true, R"(, "gidname": "id")", named},
      {"text data file", Data::data_file, true, R"(, "gidname": "id")", named},
      {"declared size raises ids", Data::data_file, true, R"(, "gidname": "id", "ids": 10)", named},
      {"integer factor", Data::integer_codes, false, R"(, "gidname": "id")",
       "declare factor \"id\" !A with an appropriate size and Tarvex will impute class names from the .grr file"},
      // Without keys nothing names the records: record r stays level r, and
      // the user hears that "gidname" is not used.
      {"integer factor, file without keys", Data::integer_codes, false, R"(, "gidname": "id", "nokey": true)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = folder("gid_" + std::to_string(&c - cases));
    const std::string file = dir + "markers.grr";
    std::vector<int> order = shuffled(genotypes, 77);
    if (!c.shuffle) std::sort(order.begin(), order.end());
    write_marker_records(file, all, order, c.keys.find("nokey") == std::string::npos);
    const std::string marker_entry = R"(, "marker_file": {"name": ")" + file + "\"" + c.keys + "}";
    const std::string model = R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", )j"
                              R"j("arguments": ["id", 1], "already_processed": true}]}})j";
    const std::string options = R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + dir + "gid\"}";
    std::unique_ptr<Api_fit> fit;
    std::vector<int> genotype_of_level = order;  // the file's order
    if (c.data == Data::host_labels) {
      // The host's labels: the genotypes with records in an order of their
      // own; each record holds the position of its genotype's label.
      const std::vector<int> label_order = shuffled(with_records, 78);
      genotype_of_level = label_order;
      for (const int g : order)
        if (g > with_records) genotype_of_level.push_back(g);
      std::vector<double> code(id.size());
      std::string labels;
      for (int p = 1; p <= with_records; ++p)
        labels += std::string(p > 1 ? ", " : "") + "\"G" + std::to_string(label_order[std::size_t(p - 1)]) + "\"";
      for (std::size_t r = 0; r < id.size(); ++r)
        code[r] = static_cast<double>(
            std::find(label_order.begin(), label_order.end(), static_cast<int>(id[r])) - label_order.begin() + 1);
      fit = std::make_unique<Api_fit>(std::vector<Api_fit::Column>{
          {"y", y}, {"id", code, 0, 1, R"(, "field_type": "vt_string_factor", "factor_labels": [)" + labels + "]"}});
      fit->process(model, options, marker_entry);
    } else if (c.data == Data::data_file) {
      std::ofstream data(dir + "data.csv");
      data << "y,id\n";
      for (std::size_t r = 0; r < y.size(); ++r)
        data << number(y[r]) << ",G" << static_cast<int>(id[r]) << "\n";
      data.close();
      fit = std::make_unique<Api_fit>(Api_fit::No_dataset{});
      const std::string size = c.keys.find("ids") != std::string::npos ? R"(, "number_of_levels": 30)" : "";
      fit->process(model, options,
                   R"(, "dataset": {"name": "gid", "variables": [{"name": "y"}, {"name": "id", )"
                   R"("field_type": "vt_string_factor")" + size + R"(}]}, "data_file": {"name": ")" + dir +
                       R"(data.csv", "skip": 1})" + marker_entry);
    } else {
      fit = std::make_unique<Api_fit>(std::vector<Api_fit::Column>{{"y", y}, {"id", id, genotypes}});
      fit->process(model, options, marker_entry);
    }
    const Core_data* core = fit->object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit->messages();
    const std::string note = !c.note.empty() ? c.note
                                             : "\"gidname\" \"id\" is not used: the marker file " + file +
                                                   " has no keys (\"nokey\"), so record r of the file is genotype r";
    EXPECT_NE(fit->errors().find(in_json(note)), std::string::npos) << fit->errors();
    // No notice of levels beyond the declared ones: the keys declare them.
    if (c.data != Data::integer_codes) {
      EXPECT_EQ(fit->errors().find("levels"), std::string::npos) << fit->errors();
    }
    EXPECT_EQ(core->marker_data.ids, genotypes);
    EXPECT_NEAR(fit->real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-5);
    const Array1<std::string> names = model_term_names(*core);
    i64 position = 0;
    for (i64 t = 1; t <= core->terms.nfactp; ++t)
      if (names(t).rfind("giv", 0) == 0) position = t;
    ASSERT_GT(position, 0);
    const Variance_structure_tables& vs = core->vstructs;
    const i64 j = vs.tyfact(position) - tyfact_structure_unit;
    ASSERT_GE(j, 1);
    EXPECT_NEAR(core->fit_state.sigma2 * vs.gammas(vs.struc(struc_first, j)), ref.theta[0], 2e-5 * ref.theta[0]);
    ASSERT_EQ(core->factors.flevel(core->terms.neword(position)), genotypes);
    for (i64 k = 1; k <= genotypes; ++k) {
      const int g = genotype_of_level[static_cast<std::size_t>(k - 1)];
      const double b = ref.blup[static_cast<std::size_t>(g - 1)];
      EXPECT_NEAR(fit->solution(names(position), k), b, 2e-5 * (1.0 + std::fabs(b))) << "G" << g;
    }
  }
}

// Genotypes that cannot be matched stop the job with a message naming one:
// a genotype of the data that the marker file lacks (host label or data
// file key), a genotype with two records in the file, and a "gidname" that
// names no variable; sorted labels, which would renumber the genotypes
// after G is formed, are refused.
TEST(MarkerFileFit, UnmatchedGenotypeNamesStopTheJob) {
  const Marker_set d = simulate(9125, 12, 40);
  const std::string dir = folder("gid_bad");
  const std::string good = dir + "markers.grr";
  write_marker_records(good, d, shuffled(d.ids, 79));
  std::vector<int> twice = shuffled(d.ids, 80);
  twice[7] = twice[2];
  const std::string doubled = dir + "doubled.grr";
  write_marker_records(doubled, d, twice);
  // The records: genotypes 1 .. 12 and one stranger.
  std::vector<double> y{d.y}, code;
  std::string csv = "y,id\n", labels;
  for (int g = 1; g <= d.ids; ++g) labels += std::string(g > 1 ? ", " : "") + "\"G" + std::to_string(g) + "\"";
  labels += R"(, "Stranger")";
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    code.push_back(d.id[r]);
    csv += number(d.y[r]) + ",G" + std::to_string(static_cast<int>(d.id[r])) + "\n";
  }
  y.push_back(3.5);
  code.push_back(d.ids + 1);
  std::ofstream(dir + "data.csv") << csv;
  std::ofstream(dir + "stranger.csv") << csv << "3.5,Stranger\n";
  const auto not_in = [](const std::string& file) {
    return "genotype \"Stranger\" of factor \"id\" is not in the marker file " + file +
           "; every genotype of the data needs a record of markers";
  };
  struct Case {
    const char* name;
    bool host;
    std::string data, markers, gidname, message, sort, marker_keys;
  };
  const Case cases[] = {
      {"host label not in the file", true, "", good, "id", not_in(good)},
      {"sorted genotype labels", true, "", good, "id",
       "factor \"id\" takes its class names in the order of the marker file " + good +
           " and cannot be sorted; leave out \"sort\" for it",
       R"(, "sort": true)"},
      {"data file key not in the file", false, "stranger.csv", good, "id", not_in(good)},
      {"genotype twice in the file", false, "data.csv", doubled, "id",
       "genotype \"G" + std::to_string(twice[2]) + "\" has two records in the marker file " + doubled +
           " (records 3 and 8); each genotype needs one record"},
      {"gidname of no variable", false, "data.csv", good, "geno",
       "the genotype factor \"geno\" named by \"gidname\" of the marker file " + good +
           " is not a variable of the data"},
      // A string factor's levels come in the order of the data: without
      // keys its records would meet other genotypes' markers.
      {"string factor, file without keys", false, "data.csv", good, "id",
       "the marker file " + good +
           " has no keys (\"nokey\"), so its records cannot be matched by name to the genotypes of factor \"id\" "
           "named by \"gidname\"; give each record its genotype's key",
       "", R"(, "nokey": true)"},
  };
  const std::string model = R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", )j"
                            R"j("arguments": ["id", 1], "already_processed": true}]}})j";
  const std::string options = R"({"maxiterations": 40, "tmp_file_root": ")" + dir + "gid\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker_entry =
        R"(, "marker_file": {"name": ")" + c.markers + R"(", "gidname": ")" + c.gidname + "\"" + c.marker_keys + "}";
    std::unique_ptr<Api_fit> fit;
    if (c.host) {
      fit = std::make_unique<Api_fit>(std::vector<Api_fit::Column>{
          {"y", y},
          {"id", code, 0, 1, R"(, "field_type": "vt_string_factor", "factor_labels": [)" + labels + "]" + c.sort}});
      fit->process(model, options, marker_entry);
    } else {
      fit = std::make_unique<Api_fit>(Api_fit::No_dataset{});
      fit->process(model, options,
                   R"(, "dataset": {"name": "gid", "variables": [{"name": "y"}, {"name": "id", )"
                   R"("field_type": "vt_string_factor"}]}, "data_file": {"name": ")" + dir + c.data +
                       R"(", "skip": 1})" + marker_entry);
    }
    EXPECT_EQ(fit->status, 4) << fit->errors();
    EXPECT_NE(fit->errors().find(in_json(c.message)), std::string::npos) << fit->errors();
  }
}

}  // namespace
}  // namespace tarvex
