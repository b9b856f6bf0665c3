// Marker effects, their standard errors and the marker-effect file on a
// small marker table, against sums written out in the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "genomic/gblupeffects.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Four genotypes, three markers in 2-bit codes (scale 1, centre 1).
Marker_data table() {
  Marker_data md;
  md.smode = 2;
  md.per_word = 16;
  md.missing_code = 3;
  md.scale = 1.0f;
  md.ids = 4;
  md.markers = 3;
  md.method = 0;
  md.pev = 1;
  md.label_kind = 1;
  md.rdata = Array2<std::int64_t>::sized(1, 4);
  const int codes[4][3] = {{0, 1, 2}, {2, 2, 1}, {1, 0, 0}, {2, 1, 1}};
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 3; ++j) mdt_set_code(md, i, j, codes[i - 1][j - 1]);
  md.centres = Array1<double>::sized(3, 1.0);
  md.weights = Array1<double>::sized(3, 0.0);
  md.weights(1) = 0.05;
  md.weights(3) = 2.5;
  md.effects = Array1<double>::sized(3, 0.0);
  md.int_labels = Array1<i64>::sized(3, 0);
  for (i64 j = 1; j <= 3; ++j) md.int_labels(j) = 10 * j;
  return md;
}

// A symmetric positive definite "G-inverse" and a C block.
const double ginv_full[4][4] = {{2.0, 0.3, -0.2, 0.1}, {0.3, 1.5, 0.4, 0.0}, {-0.2, 0.4, 1.8, -0.5},
                                {0.1, 0.0, -0.5, 1.2}};
const double c_full[4][4] = {{0.5, 0.1, 0.0, 0.05}, {0.1, 0.6, 0.1, 0.0}, {0.0, 0.1, 0.4, 0.1},
                             {0.05, 0.0, 0.1, 0.7}};

Array1<double> packed_ginv() {
  Array1<double> g = Array1<double>::sized(10, 0.0);
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= i; ++j) g(packed_lower(i, j)) = ginv_full[i - 1][j - 1];
  return g;
}

double z(const Marker_data& md, i64 i, i64 j) { return static_cast<double>(mdt_code(md, i, j)) - 1.0; }

TEST(MarkerEffects, EffectsAndStandardErrorsFromTheGenotypeBlups) {
  Marker_data md = table();
  const Array1<double> ginv = packed_ginv();
  Array1<double> u = Array1<double>::sized(4, 0.0);
  const double uv[4] = {0.3, -0.1, 0.25, -0.4};
  for (i64 i = 1; i <= 4; ++i) u(i) = uv[i - 1];
  Error_handler errh;
  gblupeffects(errh, md, {.ginv = &ginv, .blups = &u});
  ASSERT_FALSE(errh.terminate);
  double b[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) b[i] += ginv_full[i][k] * uv[k];
  for (i64 j = 1; j <= 3; ++j) {
    double p = 0.0;
    for (i64 i = 1; i <= 4; ++i) p += b[i - 1] * z(md, i, j);
    EXPECT_NEAR(md.effects(j), md.weights(j) * p, 1e-14) << j;
  }
  EXPECT_EQ(md.effects(2), 0.0);  // weight 0

  Array2<double> c = Array2<double>::sized(4, 4);
  for (i64 i = 1; i <= 4; ++i)
    for (i64 k = 1; k <= 4; ++k) c(i, k) = c_full[i - 1][k - 1];
  Array1<double> se;
  const double s2 = 0.8;
  gbluppev(errh, md, {.ginv = &ginv, .c = &c, .sigma2 = s2, .se = &se});
  ASSERT_FALSE(errh.terminate);
  // M = G^-1 C G^-1 by plain sums.
  double m[4][4] = {};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k)
      for (int a = 0; a < 4; ++a)
        for (int bb = 0; bb < 4; ++bb) m[i][k] += ginv_full[i][a] * c_full[a][bb] * ginv_full[bb][k];
  for (i64 j = 1; j <= 3; ++j) {
    double q1 = 0.0, q2 = 0.0;
    for (i64 i = 1; i <= 4; ++i)
      for (i64 k = 1; k <= 4; ++k) {
        q1 += z(md, i, j) * m[i - 1][k - 1] * z(md, k, j);
        q2 += z(md, i, j) * ginv_full[i - 1][k - 1] * z(md, k, j);
      }
    const double w = md.weights(j);
    const double e = (w != 0.0 ? 1.0 / w : 0.0) - q2;
    const double want = e > 0.0 ? w * std::sqrt(q1 + e * s2) : -w * std::sqrt(q1 - e * s2);
    EXPECT_NEAR(se(j), want, 1e-13) << j;
  }
  // Marker 1 (weight 0.05) has a positive prior term, marker 3 (weight 2.5) not.
  EXPECT_GT(se(1), 0.0);
  EXPECT_LT(se(3), 0.0);
  // A marker of weight 0: effect 0 and standard error -0.
  EXPECT_EQ(se(2), 0.0);
  EXPECT_TRUE(std::signbit(se(2)));
}

class EffectFile : public testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tarvex_mef_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

// The file written is read back as starting effects and weights; a short
// file keeps the starting weights of the markers it does not reach; a
// missing file is not an error; all effects 0 write no file.
TEST_F(EffectFile, WrittenFileIsTheWarmStartOfTheReader) {
  Marker_data md = table();
  md.effects(1) = 0.012345678;
  md.effects(3) = -1.5e-5;
  Array1<double> se = Array1<double>::sized(3, 0.0);
  se(1) = 0.25;
  se(3) = -0.5;
  const std::string file = (dir / "job.mef").string();
  Error_handler errh;
  gblupreport(errh, md, se, file);
  ASSERT_FALSE(errh.terminate);
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Marker_name             Effect        seEffect  Weighting_in_G");
  EXPECT_EQ(lines[1].substr(0, 16), "        10      ");

  Marker_data warm = table();
  for (i64 j = 1; j <= 3; ++j) warm.weights(j) = 7.0;
  Error_handler read;
  read_marker_effect_file(read, warm, file);
  ASSERT_EQ(read.count, 1);
  EXPECT_EQ(read.message(1).message, "FBA Weights initialized from previous .mef file");
  for (i64 j = 1; j <= 3; ++j) {
    EXPECT_NEAR(warm.effects(j), md.effects(j), 5e-7 * std::fabs(md.effects(j))) << j;  // 7 digits
    EXPECT_NEAR(warm.weights(j), md.weights(j), 5e-7 * md.weights(j)) << j;
  }

  // Header and the first marker only.
  std::ofstream(file) << lines[0] << "\n" << lines[1] << "\n";
  Marker_data shortened = table();
  for (i64 j = 1; j <= 3; ++j) shortened.weights(j) = 7.0;
  Error_handler partial;
  read_marker_effect_file(partial, shortened, file);
  ASSERT_EQ(partial.count, 1);
  EXPECT_EQ(partial.message(1).message, "Issue readingFBA Weights from previous .mef file: " + file +
                                            ", weights may have been partially initialized");
  EXPECT_FALSE(partial.terminate);
  EXPECT_NEAR(shortened.weights(1), 0.05, 1e-8);
  EXPECT_EQ(shortened.weights(2), 7.0);
  EXPECT_EQ(shortened.weights(3), 7.0);

  Error_handler absent;
  Marker_data none = table();
  read_marker_effect_file(absent, none, (dir / "absent.mef").string());
  EXPECT_EQ(absent.count, 0);
  EXPECT_EQ(none.weights(1), 0.05);

  Marker_data zero = table();
  const std::string nothing = (dir / "zero.mef").string();
  gblupreport(errh, zero, se, nothing);
  EXPECT_FALSE(std::filesystem::exists(nothing));
}

}  // namespace
}  // namespace tarvex
