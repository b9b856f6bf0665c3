// The job's base name, output folder and report files: names by the table
// of job roots and suffixes, and the four files opened under the job's
// file root only with output to file switched on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../shared_utilities/file_test_support.hpp"
#include "file_units.hpp"
#include "reports/aiopen.hpp"

namespace tarvex {
namespace {

struct Names {
  std::string base;
  std::string folder;
  std::string root_out;
  std::int64_t root_length = 0;
  std::int64_t stripped_length = 0;
};

Names run_aiopen(Error_handler& errh, const Communication& comm, std::string root, std::string_view options_text,
                 std::int64_t yvar = 0, std::int64_t rename = 0, std::string_view part = "") {
  Json_context json;
  Json_tree options;
  if (!options_text.empty()) options = json_parse(json, options_text);
  Names n;
  aiopen(errh, comm, json,
         {.options = options.get(),
          .yvar = yvar,
          .rename = rename,
          .part = part,
          .job_root = &root,
          .root_length = &n.root_length,
          .stripped_length = &n.stripped_length,
          .base_name = &n.base,
          .output_folder = &n.folder});
  n.root_out = root;
  return n;
}

TEST(Aiopen, BaseNamesFromRootsAndSuffixes) {
  struct Case {
    std::string name, root;
    std::int64_t yvar, rename;
    std::string part, base;
  };
  const std::vector<Case> cases = {
      {"extension removed", "trial.dat", 0, 0, "", "trial"},
      {"no extension", "trial", 0, 0, "", "trial"},
      {"only the last extension", "a.b.c", 0, 0, "", "a.b"},
      {"one dot", "a.b", 0, 0, "", "a"},
      {"already suffixed", "trial5", 0, 0, "", "trial5"},
      {"folder kept", "runs/trial.dat", 0, 0, "", "runs/trial"},
      {"dot in the folder is no extension", "run.v1/trial", 0, 0, "", "run.v1/trial"},
      {"dot in the folder and an extension", "run.v1/trial.as", 0, 0, "", "run.v1/trial"},
      {"trailing blanks", "trial.dat   ", 0, 0, "", "trial"},
      {"yvar one digit", "trial.dat", 5, 0, "", "trial5"},
      {"yvar two digits", "job", 12, 0, "", "job12"},
      {"yvar three digits", "trial", 250, 0, "", "trial_250"},
      {"yvar 123", "job", 123, 0, "", "job_123"},
      {"yvar 0", "trial", 0, 0, "", "trial"},
      {"rename with part", "trial.dat", 0, 1, "B2", "trialB2"},
      {"rename blank part", "trial.dat", 0, 1, "   ", "trial"},
      {"rename empty part", "trial.dat", 0, 1, "", "trial"},
      {"part without rename", "trial.dat", 0, 0, "B2", "trial"},
      {"both suffixes", "trial.dat", 3, 1, "B", "trial3B"},
  };
  Communication comm;
  ct_reset(comm, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    const Names n = run_aiopen(errh, comm, c.root, "", c.yvar, c.rename, c.part);
    EXPECT_EQ(errh.count, 0);
    EXPECT_EQ(n.base, c.base);
    EXPECT_EQ(n.folder, "");
    EXPECT_EQ(aiopen_base_name(c.root, c.yvar, c.rename, c.part), c.base);
  }
}

TEST(Aiopen, RootTextBecomesTheBaseNameBlankPadded) {
  Communication comm;
  ct_reset(comm, false);
  Error_handler errh;
  Names n = run_aiopen(errh, comm, "trial.dat", "");
  EXPECT_EQ(n.root_out, "trial    ");
  EXPECT_EQ(n.root_length, 5);
  EXPECT_EQ(n.stripped_length, 5);
  // A base name longer than the root text is kept whole.
  n = run_aiopen(errh, comm, "trial", "", 250);
  EXPECT_EQ(n.root_out, "trial_250");
  EXPECT_EQ(n.root_length, 9);
  EXPECT_EQ(n.stripped_length, 5);
  EXPECT_EQ(errh.count, 0);
}

TEST(Aiopen, OutputFolder) {
  Communication comm;
  ct_reset(comm, false);
  Error_handler errh;
  EXPECT_EQ(run_aiopen(errh, comm, "trial.dat", R"({"outfolder": ""})").folder, "trial");
  EXPECT_EQ(run_aiopen(errh, comm, "trial.dat", R"({"outfolder": "runs/"})").folder, "runs/");
  EXPECT_EQ(run_aiopen(errh, comm, "trial.dat", R"({"maxit": 3})").folder, "");
  EXPECT_EQ(errh.count, 0);
}

TEST(Aiopen, NothingOpensWithoutOutputToFile) {
  test::Temp_dir dir;
  Communication comm;
  ct_reset(comm, false);
  ASSERT_FALSE(comm.output_to_file);
  Error_handler errh;
  run_aiopen(errh, comm, dir.file("trial.dat"), "");
  EXPECT_EQ(errh.count, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(fu_is_open(unit_listing));
}

TEST(Aiopen, ReportFilesOpenUnderTheFileRoot) {
  struct Case {
    std::string name, root, options, stem;
  };
  test::Temp_dir dir;
  std::filesystem::create_directory(dir.file("runs"));
  const std::vector<Case> cases = {
      {"beside the base name", dir.file("trial.dat"), "", "trial"},
      {"in the named folder, no doubled slash", "trial.dat", R"({"outfolder": ")" + dir.file("runs/") + "\"}",
       "runs/trial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Communication comm;
    ct_reset(comm, false);
    comm.output_to_file = true;
    Error_handler errh;
    run_aiopen(errh, comm, c.root, c.options);
    EXPECT_EQ(errh.count, 0);
    for (std::int32_t unit : {unit_listing, unit_vvp, unit_res, unit_veo}) {
      EXPECT_TRUE(fu_is_open(unit));
      fu_close(unit);
    }
    for (std::string ext : {".tvq", ".vvp", ".veo", ".res"}) {
      EXPECT_TRUE(std::filesystem::exists(dir.file(c.stem + ext))) << ext;
    }
    EXPECT_EQ(test::read_file(dir.file(c.stem + ".res")),
              "\n === === === === Residual statistics for " + dir.file(c.stem + ".tvq") + " === === === ===\n");
  }
}

TEST(Aiopen, UnopenableFileStopsTheJob) {
  test::Temp_dir dir;
  Communication comm;
  ct_reset(comm, false);
  comm.output_to_file = true;
  Error_handler errh;
  const std::string missing_folder = dir.file("no_such_folder/trial.dat");
  std::string root = missing_folder;
  Json_context json;
  aiopen(errh, comm, json, {.job_root = &root});
  EXPECT_TRUE(errh.terminate);
  ASSERT_GE(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unable to open file " + dir.file("no_such_folder/trial.tvq"));
  // The job root text is not rewritten after a failed open.
  EXPECT_EQ(root, missing_folder);
  for (std::int32_t unit : {unit_listing, unit_vvp, unit_res, unit_veo}) fu_close(unit);
}

}  // namespace
}  // namespace tarvex
