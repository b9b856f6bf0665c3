// The packed genotype table: where each marker's code lies in its slot,
// what snp() returns for valid, missing and out-of-range requests in every
// layout, and what the marker file reader stores for the value formats it
// recognises.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "genomic/getmarkers.hpp"
#include "json_value.hpp"

namespace tarvex {
namespace {

constexpr double na = -1e-37;

Marker_data packed(std::int64_t smode, std::int64_t per_word, std::int64_t missing, float scale, std::int64_t ids,
                   std::int64_t markers) {
  Marker_data md;
  md.smode = smode;
  md.per_word = per_word;
  md.missing_code = missing;
  md.scale = scale;
  md.ids = ids;
  md.markers = markers;
  md.rdata = Array2<std::int64_t>::sized((markers + per_word - 1) / per_word, ids);
  return md;
}

TEST(MarkerData, SixteenTwoBitCodesShareASlotWithTheMultipleOfSixteenLowest) {
  Marker_data md = packed(2, 16, 3, 1.0f, 2, 17);
  mdt_set_code(md, 1, 16, 2);
  EXPECT_EQ(md.rdata(1, 1), 2);  // bits 0-1
  mdt_set_code(md, 1, 1, 1);
  EXPECT_EQ(md.rdata(1, 1), 2 | (1 << 2));  // bits 2-3
  mdt_set_code(md, 1, 15, 3);
  EXPECT_EQ(static_cast<std::uint64_t>(md.rdata(1, 1)) >> 30, 3u);  // bits 30-31
  mdt_set_code(md, 1, 17, 2);
  EXPECT_EQ(md.rdata(2, 1), 2 << 2);  // bits 2-3 of slot 2
  mdt_set_code(md, 1, 1, 0);          // the slot's other bits are kept
  EXPECT_EQ(mdt_code(md, 1, 16), 2);
  EXPECT_EQ(mdt_code(md, 1, 1), 0);

  EXPECT_DOUBLE_EQ(snp(1, 16, md), 1.0);   // code 2
  EXPECT_DOUBLE_EQ(snp(1, 1, md), -1.0);   // code 0
  EXPECT_EQ(snp(1, 15, md), na);           // code 3 is missing
  for (const auto& [i, j] : {std::pair{0, 1}, {1, 0}, {3, 1}, {1, 18}}) EXPECT_EQ(snp(i, j, md), na) << i << " " << j;
}

TEST(MarkerData, WiderLayoutsScaleTheirCodesAndThirtyTwoBitsKeepsTheValue) {
  Marker_data eight = packed(8, 4, 201, 0.01f, 1, 5);
  mdt_set_code(eight, 1, 5, 150);
  EXPECT_DOUBLE_EQ(snp(1, 5, eight), static_cast<double>(150.0f * 0.01f) - 1.0);
  mdt_set_code(eight, 1, 2, 201);
  EXPECT_EQ(snp(1, 2, eight), na);
  Marker_data sixteen = packed(16, 2, 65001, 3.076923e-5f, 1, 3);
  mdt_set_code(sixteen, 1, 3, 65000);
  EXPECT_NEAR(snp(1, 3, sixteen), 65000.0 * 3.076923e-5 - 1.0, 1e-6);
  mdt_set_code(sixteen, 1, 1, 65001);
  EXPECT_EQ(snp(1, 1, sixteen), na);
  Marker_data wide = packed(32, 1, 0, 1.0f, 2, 2);
  mdt_set_value32(wide, 2, 2, 1.5f);
  mdt_set_value32(wide, 1, 2, -0.25f);
  EXPECT_DOUBLE_EQ(snp(2, 2, wide), 1.5);
  EXPECT_DOUBLE_EQ(snp(1, 2, wide), -0.25);
}

struct File_job {
  std::filesystem::path path;
  Error_handler errh;
  Marker_data md;
  explicit File_job(const std::string& content, const std::string& keys = "") {
    path = std::filesystem::temp_directory_path() / ("marker_data_" + std::to_string(::getpid()) + ".grr");
    std::ofstream(path) << content;
    Json_context json;
    Json_tree node = json_parse(json, R"({"name": ")" + path.string() + "\"" + keys + "}");
    Communication comm;
    getmarkers(errh, comm, node.get(), md, 0);
  }
  ~File_job() { std::filesystem::remove(path); }
  std::string texts() const {
    std::string s;
    for (std::int64_t i = 1; i <= errh.count; ++i) s += errh.message(i).message + "\n";
    return s;
  }
};

TEST(MarkerFileReader, ValueFormatsAndRangesGiveTheCodesOfTheFile) {
  // Digit strings, no label line: the first record fixes the marker count.
  File_job digits("a 0120\nb 2201\nc 1111\n", R"(, "header": 0, "smode": 2)");
  ASSERT_FALSE(digits.errh.terminate) << digits.texts();
  EXPECT_EQ(digits.md.markers, 4);
  EXPECT_EQ(digits.md.ids, 3);
  EXPECT_DOUBLE_EQ(snp(1, 3, digits.md), 1.0);
  EXPECT_DOUBLE_EQ(snp(2, 4, digits.md), 0.0);
  // A first record holding "-1" switches the range to -1 .. 1.
  File_job centred("id 1 2 3\nx -1 0 1\ny 1 1 -1\n");
  ASSERT_FALSE(centred.errh.terminate) << centred.texts();
  EXPECT_EQ(centred.md.int_labels(3), 3);
  EXPECT_DOUBLE_EQ(snp(1, 1, centred.md), -1.0);
  EXPECT_NEAR(snp(1, 3, centred.md), 1.0, 1e-6);
  EXPECT_NEAR(snp(2, 2, centred.md), 1.0, 1e-6);
  // More records than "ids": no genotype is dropped, the job stops and
  // names the cap.
  File_job capped("id m1\na 0\nb 1\nc 2\n", R"(, "ids": 2)");
  EXPECT_TRUE(capped.errh.terminate);
  EXPECT_NE(capped.texts().find("\"ids\" cap of 2"), std::string::npos) << capped.texts();
  File_job at_cap("id m1\na 0\nb 1\nc 2\n", R"(, "ids": 3)");
  ASSERT_FALSE(at_cap.errh.terminate) << at_cap.texts();
  EXPECT_EQ(at_cap.md.ids, 3);
  // A value outside the range is missing and takes its marker's mean code.
  File_job outside("id m1 m2\na 0 2\nb 7 2\nc 2 0\n");
  ASSERT_FALSE(outside.errh.terminate) << outside.texts();
  EXPECT_NE(outside.texts().find("markers coded 7 treated as missing"), std::string::npos) << outside.texts();
  EXPECT_NEAR(snp(2, 1, outside.md), 0.0, 1e-6);  // mean of 0 and 2
}

}  // namespace
// Means, 2p(1 - p), S and the starting weights by direct computation on a
// file of twelve markers (enough that a count-based start of S would show),
// with a missing value taking its marker's mean.
TEST(MarkerFileReader, MarkerStatisticsAndStartingWeightsFollowTheCodes) {
  const std::vector<std::vector<int>> codes = {
      {0, 1, 2, 2, 0, 1, 1, 2, 0, 0, 2, 1}, {1, 1, 2, 0, 0, 2, 1, 2, 1, 0, 2, 2},
      {2, 0, 2, 1, 0, 1, -1, 2, 0, 1, 1, 1}, {1, 0, 1, 1, 1, 0, 2, 2, 0, 0, 2, 0}};
  const int m = 12;
  std::string content = "id";
  for (int j = 1; j <= m; ++j) content += " m" + std::to_string(j);
  content += "\n";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    content += "g" + std::to_string(i + 1);
    for (const int c : codes[i]) content += c < 0 ? std::string(" NA") : " " + std::to_string(c);
    content += "\n";
  }
  File_job job(content);
  ASSERT_FALSE(job.errh.terminate) << job.texts();
  ASSERT_EQ(job.md.markers, m);
  double S = 0.0, S2 = 0.0;
  for (int j = 1; j <= m; ++j) {
    double sum = 0.0;
    int n = 0;
    for (const auto& row : codes)
      if (row[static_cast<std::size_t>(j - 1)] >= 0) {
        sum += row[static_cast<std::size_t>(j - 1)];
        ++n;
      }
    const double p = sum / n / 2.0;
    const double h = 2.0 * p * (1.0 - p);
    S += h;
    S2 += h * h;
    EXPECT_NEAR(job.md.two_pq(j), h, 1e-7) << "marker " << j;
    EXPECT_FLOAT_EQ(static_cast<float>(job.md.centres(j)), 1.0f);
    if (j == 7) {
      EXPECT_NEAR(snp(3, 7, job.md), std::round(100.0 * sum / n) / 100.0 - 1.0, 1e-6);
    }
  }
  EXPECT_NEAR(job.md.sum_2pq, S, 1e-7);
  EXPECT_NEAR(job.md.sum_2pq_sq, S2, 1e-7);
  for (int j = 1; j <= m; ++j) EXPECT_NEAR(job.md.weights(j), 1.0 / S, 1e-6 / S) << "marker " << j;
}

// The weighting keys: the method as adjusted (zeroing asks for method 4,
// methods 1 and 2 are 3, a given offset is kept below the method), its
// degrees of freedom (divided by 10 while above 21) and the starting
// weight 4a, a = 0.25 or (k - t)/(k + 1) from method 3 on, divided by S
// unless "rtmethod" is 2 or 3.
TEST(MarkerFileReader, WeightingKeysGiveTheMethodAndStartingWeights) {
  const std::string content = "id m1 m2 m3\ng1 0 1 2\ng2 2 1 1\ng3 1 0 2\n";
  // Means 1, 2/3, 5/3: S = sum 2p(1-p), p half the mean.
  double S = 0.0;
  for (const double mean : {1.0, 2.0 / 3.0, 5.0 / 3.0}) S += 2.0 * (mean / 2.0) * (1.0 - mean / 2.0);
  struct Case {
    const char* keys;
    std::int64_t method;
    std::int64_t mdfoffset;
    double chi_df;
    double a;  // before the division by S
    bool divided;
  };
  const Case cases[] = {
      {R"(, "method": 45, "mdfoffset": 2)", 45, 2, 4.5, 2.5 / 5.5, true},
      {R"(, "method": 45, "rtmethod": 2)", 45, 2, 4.5, 2.5 / 5.5, false},
      {R"(, "fbb": 50)", 4, 2, 4.0, 2.0 / 5.0, true},
      {R"(, "method": 1)", 3, 2, 3.0, 1.0 / 4.0, true},
      {R"(, "method": 3, "mdfoffset": 5)", 3, 2, 3.0, 1.0 / 4.0, true},
      {"", 0, 2, 0.0, 0.25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    File_job job(content, c.keys);
    ASSERT_FALSE(job.errh.terminate) << job.texts();
    EXPECT_EQ(job.md.method, c.method);
    EXPECT_EQ(job.md.mdfoffset, c.mdfoffset);
    EXPECT_NEAR(job.md.chi_df, c.chi_df, 1e-12);
    const double a = c.divided ? c.a / S : c.a;
    EXPECT_NEAR(job.md.min_weight, a, 1e-7 * a);
    for (std::int64_t j = 1; j <= 3; ++j) EXPECT_NEAR(job.md.weights(j), 4.0 * a, 4e-7 * a) << j;
  }
  File_job noted(content, R"(, "method": 45)");
  EXPECT_NE(noted.texts().find("Sigma (2p(1-p)) is 1.22222 !FBA 45 ChiDF 4.50\n"), std::string::npos)
      << noted.texts();
}

}  // namespace tarvex
