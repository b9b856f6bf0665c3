// The binary residual file read back by a reader written here (4-byte
// little-endian length markers around each record's payload): records, their
// data fields, residuals and weights, single and double precision, missing
// responses left out or kept, the listing line, and a file that cannot be
// opened. Files go to a temporary folder.
#include "iteration/l_write_binres_file.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "../../shared_utilities/file_test_support.hpp"
#include "equations/g5vemv.hpp"
#include "file_units.hpp"
#include "text_output.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Four records of three data fields (the response in field 2; record 2
// missing), two residual columns and their weights.
struct Job {
  // The arrays are members because the argument struct points at them, so a Job has to outlive the
  // arguments it hands out.
  Data_store store;
  Array2<i64> recode, factors;
  Array2<double> residuals = Array2<double>::sized(4, 2, 0.0);
  Array2<double> weights = Array2<double>::sized(4, 2, 0.0);
  std::vector<std::vector<double>> rows{
      {1.0, 10.5, 3.0}, {2.0, emv_missing, 4.0}, {3.0, 12.25, 5.0}, {4.0, 13.0, 6.0}};
  Job() {
    Error_handler errh;
    dst_initialise(store, errh, 4, 3, true);
    for (i64 r = 1; r <= 4; ++r) {
      dst_write_row(store, errh, rows[static_cast<std::size_t>(r - 1)].data(), r, 3);
      // Multiples of 0.5 and 0.25 are exact in binary, so the values survive single precision and
      // can be compared for equality.
      residuals(r, 1) = 0.5 * static_cast<double>(r);
      residuals(r, 2) = -0.25 * static_cast<double>(r);
      weights(r, 1) = 1.0 + static_cast<double>(r);
      weights(r, 2) = 2.0 + static_cast<double>(r);
    }
    EXPECT_FALSE(errh.terminate);
  }
  // Sets only the basic arguments. Precision, missing-record and weight choices keep their
  // defaults until a test overrides them.
  Binres_args args(const std::string& root) {
    return Binres_args{.n_records = 4, .n = 2, .weights = &weights, .store = store, .recode = recode,
                       .factors = factors, .residuals = &residuals, .G = 3, .response_position = 2,
                       .file_root = root};
  }
};

TEST(LWriteBinresFile, SinglePrecisionLeavesOutMissingResponses) {
  test::Temp_dir dir;
  Job job;
  Communication comm;
  Error_handler errh;
  l_write_binres_file(errh, comm, job.args(dir.file("fit")));
  ASSERT_FALSE(errh.terminate);
  // The second argument is the size of one value in bytes: 4 for the .srs file, 8 for the .drs
  // file.
  const auto recs = test::sequential_records(dir.file("fit.srs"), 4);
  ASSERT_EQ(recs.size(), 3u);
  const std::vector<i64> kept{1, 3, 4};
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const i64 r = kept[k];
    SCOPED_TRACE(r);
    // Three data fields and two residuals. By default no weights are written, although the
    // arguments point at them.
    ASSERT_EQ(recs[k].size(), 5u);
    for (std::size_t f = 0; f < 3; ++f)
      EXPECT_EQ(recs[k][f], static_cast<double>(static_cast<float>(job.rows[static_cast<std::size_t>(r - 1)][f])));
    EXPECT_EQ(recs[k][3], static_cast<double>(static_cast<float>(job.residuals(r, 1))));
    EXPECT_EQ(recs[k][4], static_cast<double>(static_cast<float>(job.residuals(r, 2))));
  }
}

TEST(LWriteBinresFile, DoublePrecisionKeepsMissingRecordsAndWritesWeights) {
  struct Case {
    const char* name;
    bool has_values;
    std::array<i64, 4> settings;
    bool weights;
  };
  // Either condition is enough to bring the weights in: a weight record with values, or settings
  // that reach 5. 1 + 1 + 2 + 1 = 5 writes them and 1 + 1 + 1 + 1 = 4 does not.
  const std::vector<Case> cases{{"weight record holds values", true, {0, 0, 0, 0}, true},
                                {"settings add up to 5", false, {1, 1, 2, 1}, true},
                                {"settings add up to 4", false, {1, 1, 1, 1}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Temp_dir dir;
    Job job;
    Communication comm;
    Error_handler errh;
    const std::string root = dir.file("fit");
    Binres_args a = job.args(root);
    // Option -1 selects double precision and with it the .drs extension, so no .srs file may
    // appear.
    a.option = -1;
    a.keep_missing = true;
    a.weight_option = 1;
    a.weight_record_has_values = c.has_values;
    a.weight_settings = c.settings;
    l_write_binres_file(errh, comm, a);
    ASSERT_FALSE(errh.terminate);
    EXPECT_FALSE(std::filesystem::exists(dir.file("fit.srs")));
    const auto recs = test::sequential_records(dir.file("fit.drs"), 8);
    ASSERT_EQ(recs.size(), 4u);
    for (i64 r = 1; r <= 4; ++r) {
      const auto& v = recs[static_cast<std::size_t>(r - 1)];
      // Three data fields and two residuals make 5 values; the two weight columns raise this to 7.
      ASSERT_EQ(v.size(), c.weights ? 7u : 5u);
      EXPECT_EQ(v[0], job.rows[static_cast<std::size_t>(r - 1)][0]);
      // Record 2 is kept, but its first residual is replaced by the missing code because its
      // response is missing. The second column still holds its stored -0.5.
      EXPECT_EQ(v[3], r == 2 ? emv_missing : job.residuals(r, 1));
      EXPECT_EQ(v[4], job.residuals(r, 2));
      if (c.weights) {
        EXPECT_EQ(v[5], job.weights(r, 1));
        EXPECT_EQ(v[6], job.weights(r, 2));
      }
    }
  }
}

TEST(LWriteBinresFile, WithoutResidualsEveryRecordAndTheListingLine) {
  test::Temp_dir dir;
  Job job;
  Communication comm;
  comm.output_to_file = true;
  ASSERT_EQ(fu_open(unit_listing, {.file = dir.file("fit.tvq"), .status = "replace"}), fu_ok);
  // A root longer than 49 characters keeps its whole name in the file.
  const std::string root = dir.file(std::string(60, 'r'));
  Binres_args a = job.args(root);
  // With no residual columns the missing response no longer drops a record: all four are written,
  // although keep_missing is not set.
  a.n = 0;
  a.residuals = nullptr;
  Error_handler errh;
  l_write_binres_file(errh, comm, a);
  fu_close(unit_listing);
  ASSERT_FALSE(errh.terminate);
  const auto recs = test::sequential_records(root + ".srs", 4);
  ASSERT_EQ(recs.size(), 4u);
  for (const auto& v : recs) EXPECT_EQ(v.size(), 3u);
  // The missing code is narrowed to single precision in the file, so a reader has to compare
  // against the narrowed value.
  EXPECT_EQ(recs[1][1], static_cast<double>(static_cast<float>(emv_missing)));
  std::string text = root + ".srs in single precision binary";
  // The listing gives the name and description 80 characters. The root has at least 60 and the
  // rest adds 31, so the text is cut here while the file on disk keeps its full name.
  text.resize(80);
  EXPECT_EQ(test::read_file(dir.file("fit.tvq")),
            "     3 data, 0 residual and 0 weight field(s) written to " + text + "\n");
}

TEST(LWriteBinresFile, UnopenableFileIsATerminatingError) {
  test::Temp_dir dir;
  Job job;
  Communication comm;
  Error_handler errh;
  // The parent folders do not exist, so the file cannot be created.
  const std::string root = dir.file("no/such/folder/fit");
  l_write_binres_file(errh, comm, job.args(root));
  EXPECT_TRUE(errh.terminate);
  ASSERT_GE(errh.count, 1);
  // Looks at the latest message, and expects the name with the extension added to the root.
  EXPECT_EQ(errh.message(errh.count).message, "unable to open file " + root + ".srs");
}

}  // namespace
}  // namespace tarvex
