// Marker effects, their standard errors and the marker-effect file on a
// small marker table, against sums written out in the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_units.hpp"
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
  // One word per genotype is enough, because the 3 markers fit in the 16 codes a word holds. It
  // has to be sized before mdt_set_code stores the codes.
  md.rdata = Array2<std::int64_t>::sized(1, 4);
  const int codes[4][3] = {{0, 1, 2}, {2, 2, 1}, {1, 0, 0}, {2, 1, 1}};
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 3; ++j) mdt_set_code(md, i, j, codes[i - 1][j - 1]);
  md.centres = Array1<double>::sized(3, 1.0);
  // Marker 2 keeps weight 0 to exercise the zero-weight results, while 0.05 and 2.5 put the prior
  // term of markers 1 and 3 on opposite sides of zero.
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

// Lower triangle of the symmetric matrix, diagonal included: 4 * 5 / 2 = 10 elements, placed
// through packed_lower.
Array1<double> packed_ginv() {
  Array1<double> g = Array1<double>::sized(10, 0.0);
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= i; ++j) g(packed_lower(i, j)) = ginv_full[i - 1][j - 1];
  return g;
}

// Centred code, -1, 0 or 1. The 1.0 is written out rather than read from md.centres, so it holds
// only while table() keeps centre 1 and scale 1 and sets no missing code.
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
  // b = G^-1 u is formed once, then each effect is w * z'b. For marker 1, b = (0.48, 0.04, 0.55,
  // -0.575) and z = (-1, 1, 0, 1) give -1.015, times 0.05 is -0.05075.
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
  // Passed in empty and read at 1 to 3 afterwards, so gbluppev has to size it.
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
    // q1 is z'Mz, the part that comes from C, and q2 is z'G^-1 z, which the prior term is measured
    // against.
    double q1 = 0.0, q2 = 0.0;
    for (i64 i = 1; i <= 4; ++i)
      for (i64 k = 1; k <= 4; ++k) {
        q1 += z(md, i, j) * m[i - 1][k - 1] * z(md, k, j);
        q2 += z(md, i, j) * ginv_full[i - 1][k - 1] * z(md, k, j);
      }
    const double w = md.weights(j);
    // Marker 1 has q2 = 3.9, so e = 20 - 3.9 = 16.1; marker 3 has q2 = 4.2, so e = 0.4 - 4.2 =
    // -3.8. Weight 0 takes 0 for 1/w, which avoids the division and leaves e = -q2.
    const double e = (w != 0.0 ? 1.0 / w : 0.0) - q2;
    // Both branches add |e| * s2 under the root, so the root stays real; the sign of the result
    // records the sign of e.
    const double want = e > 0.0 ? w * std::sqrt(q1 + e * s2) : -w * std::sqrt(q1 - e * s2);
    EXPECT_NEAR(se(j), want, 1e-13) << j;
  }
  // Marker 1 (weight 0.05) has a positive prior term, marker 3 (weight 2.5) not.
  EXPECT_GT(se(1), 0.0);
  EXPECT_LT(se(3), 0.0);
  // A marker of weight 0: effect 0 and standard error -0.
  EXPECT_EQ(se(2), 0.0);
  // -0.0 compares equal to 0.0, so the equality above cannot see the sign. It arises because e =
  // -2.5 for marker 2 selects the negated branch with w = 0.
  EXPECT_TRUE(std::signbit(se(2)));
}

// Gives each test a directory named by the process id, created before the test body and removed
// with its contents afterwards, so files left by one test are not found by the next one in the
// same process.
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
  // A header and one line per marker: marker 2 is written too, although its effect and weight are
  // both 0.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Marker_name             Effect        seEffect  Weighting_in_G");
  // The integer label 10 is right-aligned in ten columns and followed by six blanks.
  EXPECT_EQ(lines[1].substr(0, 16), "        10      ");

  Marker_data warm = table();
  // 7.0 matches no weight in the file, so a weight that was read can be told from one left at its
  // starting value.
  for (i64 j = 1; j <= 3; ++j) warm.weights(j) = 7.0;
  Error_handler read;
  read_marker_effect_file(read, warm, file);
  // A successful read also leaves a message, so count tells how many messages there are, not
  // whether something failed.
  ASSERT_EQ(read.count, 1);
  EXPECT_EQ(read.message(1).message, "FBA Weights initialized from previous .mef file");
  for (i64 j = 1; j <= 3; ++j) {
    // The tolerance is relative, so it shrinks to 0 for marker 2, whose zero effect and weight
    // must come back exactly.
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
  // se still holds nonzero values here, which shows that the effects alone decide whether the file
  // is written.
  gblupreport(errh, zero, se, nothing);
  EXPECT_FALSE(std::filesystem::exists(nothing));
}

// One weighting step: the new weights, the zeroing threshold and the
// scaling sums, against the rule written out here.
TEST(MarkerWeighting, OneStepOfTheWeightingRule) {
  struct Case {
    const char* name;
    std::int64_t markers;
    std::int64_t rtmethod;
    std::int64_t fbb;
    std::int64_t previously_zeroed;
  };
  const Case cases[] = {
      {"divided_by_S", 6, 0, 0, 0},
      {"not_divided", 6, 2, 0, 0},
      // 50 % of 4000 is 2000: more zeroed before moves the threshold by the
      // old gap, otherwise by the capped step.
      {"zeroing_capped_step", 4000, 0, 50, 2000},
      {"zeroing_old_gap", 4000, 0, 50, 2001},
  };
  // t has to agree with md.mdfoffset below, and gap is the distance between the old threshold and
  // the old minimum weight. s keeps the old scaling sum, which the expected weights need after
  // gblup_reweight has replaced md.sum_2pq.
  const double k = 4.5, t = 2.0, s = 1.6, s2 = 0.7, gap = 1e-3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marker_data md;
    md.markers = c.markers;
    md.method = 45;
    md.chi_df = k;
    md.mdfoffset = 2;
    md.rtmethod = c.rtmethod;
    md.fbb = c.fbb;
    md.sum_2pq = s;
    md.zeroed = c.previously_zeroed;
    md.min_weight = 0.01;
    md.threshold = 0.01 + gap;
    md.effects = Array1<double>::sized(c.markers, 0.0);
    md.weights = Array1<double>::sized(c.markers, 1.0);
    md.two_pq = Array1<double>::sized(c.markers, 0.0);
    std::vector<double> w(static_cast<std::size_t>(c.markers));
    for (i64 j = 1; j <= c.markers; ++j) {
      md.effects(j) = 0.5 * std::sin(0.7 * static_cast<double>(j));
      md.two_pq(j) = 0.1 + 0.4 * static_cast<double>(j % 5) / 4.0;
      const double a2 = md.effects(j) * md.effects(j) / s2;
      // With a zero effect the divided form gives 2.5 / 1.6 / 5.5 = 0.284 and the undivided one
      // 2.5 / 5.5 = 0.455, so each weight is positive before the threshold is applied.
      w[static_cast<std::size_t>(j - 1)] = c.rtmethod < 2 ? (a2 + (k - t) / s) / (k + 1) : (a2 + k - t) / (k + 1);
    }
    i64 zeroed = 0;
    if (c.fbb > 0) {
      // The minimum is taken before small weights are cleared; afterwards it would be 0, and
      // md.min_weight is compared with this earlier value.
      const double low = *std::min_element(w.begin(), w.end());
      const double capped = 0.05 * 0.05 / (k + 1) / s;
      // The capped step is 0.0025 / 5.5 / 1.6 = 0.000284, below 2 * gap = 0.002, so 2000 zeroed
      // before gives low + 0.000284 and 2001 gives low + 0.001. The literal 2000 is 50 % of 4000
      // markers and must follow any change to those cases.
      const double threshold = c.previously_zeroed > 2000 ? low + gap : low + std::min(capped, 2 * gap);
      for (double& x : w)
        if (x < threshold) {
          x = 0.0;
          ++zeroed;
        }
      gblup_reweight(md, s2);
      EXPECT_NEAR(md.threshold, threshold, 1e-9 * threshold);
      EXPECT_NEAR(md.min_weight, low, 1e-7 * low);
      EXPECT_EQ(md.zeroed, zeroed);
      // These two bounds keep the case meaningful: the threshold must clear some weights and leave
      // others.
      EXPECT_GT(zeroed, 0);
      EXPECT_LT(zeroed, c.markers);
    } else {
      gblup_reweight(md, s2);
    }
    double total = 0.0, spread = 0.0, spread_sq = 0.0;
    for (i64 j = 1; j <= c.markers; ++j) {
      const double x = w[static_cast<std::size_t>(j - 1)];
      EXPECT_NEAR(md.weights(j), x, 1e-12 * (1.0 + x)) << j;
      total += x;
      spread += x * md.two_pq(j);
      spread_sq += x * md.two_pq(j) * x * md.two_pq(j);
    }
    const double m = static_cast<double>(c.markers);
    // Scaling by m / total brings the mean weight to 1, zeroed markers included in m. With equal
    // weights the result is the plain sum of two_pq.
    EXPECT_NEAR(md.sum_2pq, m * spread / total, 1e-12 * md.sum_2pq);
    EXPECT_NEAR(md.sum_2pq_sq, (m / total) * (m / total) * spread_sq, 1e-12 * md.sum_2pq_sq);
  }
}

// The listing of the larger effects: markers whose |effect| exceeds
// e = 4.5 mean |effect|, each with round(|effect| / e / 4) stars, at most 99.
TEST_F(EffectFile, ListingOfTheLargerEffects) {
  struct Case {
    const char* name;
    std::int64_t markers;
    double big;
    std::size_t stars;
  };
  // 20 markers, 19 of effect +-1: mean 9.5, e = 42.75, and 171 is 4e.
  // 2000 markers, one of effect 1: 1/e = 444 e, capped at 99 stars.
  for (const Case& c : {Case{"four_e", 20, 171.0, 1}, Case{"capped", 2000, 1.0, 99}}) {
    SCOPED_TRACE(c.name);
    Marker_data md;
    md.markers = c.markers;
    md.method = 0;
    md.label_kind = 1;
    md.effects = Array1<double>::sized(c.markers, 0.0);
    md.weights = Array1<double>::sized(c.markers, 0.01);
    md.int_labels = Array1<i64>::sized(c.markers, 0);
    for (i64 j = 1; j <= c.markers; ++j) {
      // Labels start at 101 so that the label column, 103 for marker 3, cannot be confused with
      // the index column.
      md.int_labels(j) = 100 + j;
      if (c.markers == 20) md.effects(j) = j % 2 == 0 ? 1.0 : -1.0;
    }
    // Replaces the -1 at marker 3 in the first case: (19 + 171) / 20 = 9.5. In the second, e = 4.5
    // / 2000 = 0.00225, and 1 / e / 4 = 111 stars is cut to 99.
    md.effects(3) = c.big;
    Array1<double> se = Array1<double>::sized(c.markers, 0.5);
    const std::string listing = (dir / (std::string(c.name) + ".res")).string();
    std::int32_t unit = -1;
    ASSERT_EQ(fu_open_new_unit(unit, {.file = listing, .status = "replace", .action = "write"}), fu_ok);
    Error_handler errh;
    gblupreport(errh, md, se, (dir / (std::string(c.name) + ".mef")).string(), unit);
    // Closed before the listing is opened for reading, so that output still buffered in the unit
    // reaches the file.
    fu_close(unit);
    std::ifstream in(listing);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A blank line, the title and marker 3 alone: the other effects, 1 in size or 0, lie below e.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], " Listing of the larger marker/regressor effects");
    EXPECT_EQ(lines[2].substr(0, 28), "         3         103      ");
    const std::size_t first = lines[2].find('*');
    ASSERT_NE(first, std::string::npos);
    // Counts from the first star to the end of the line, so trailing blanks would fail as well as
    // a wrong number of stars.
    EXPECT_EQ(lines[2].size() - first, c.stars);
    EXPECT_EQ(lines[2].substr(first), std::string(c.stars, '*'));
  }
}

}  // namespace
}  // namespace tarvex
