// Result-file clean-up deletes only files the library wrote: a file this
// process holds open is kept, and so is every file of the user's that merely
// carries the root's name and a result extension (the fit's own data file
// among them), while the files a fit wrote under that root are removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "api_fit.hpp"
#include "file_units.hpp"
#include "portable_random.hpp"
#include "tarvex_api.h"

namespace tarvex {
namespace {

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

TEST(SaCleanupFiles, KeepsFilesHeldOpen) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "tarvex_sa_cleanup_test";
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "held").string();
  const std::string name = root + ".tvq";
  std::int32_t unit = 0;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = name, .status = "replace", .action = "write"}), fu_ok);

  sa_cleanup_files(root.c_str(), static_cast<int64_t>(root.size()));
  EXPECT_TRUE(std::filesystem::exists(name));

  fu_close(unit);
  sa_cleanup_files(root.c_str(), static_cast<int64_t>(root.size()));
  EXPECT_FALSE(std::filesystem::exists(name));
  std::filesystem::remove_all(dir);
}

// Files of the user's under the root's names, opened by the library only for
// reading or not at all, survive; so does one the file layer merely read.
TEST(SaCleanupFiles, KeepsFilesTheLibraryDidNotCreate) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "tarvex_sa_cleanup_user";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "mine").string();
  for (const char* ext : {".csv", ".log", ".tvq", ".rsv"}) write_file(root + ext, std::string("user ") + ext + "\n");
  std::int32_t unit = 0;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = root + ".rsv", .status = "old", .action = "read"}), fu_ok);
  fu_close(unit);
  // Opened for writing without discarding what it holds: still the user's file.
  ASSERT_EQ(fu_open_new_unit(unit, {.file = root + ".tvq", .status = "unknown", .action = "readwrite"}), fu_ok);
  fu_close(unit);

  sa_cleanup_files(root.c_str(), static_cast<int64_t>(root.size()));
  for (const char* ext : {".csv", ".log", ".tvq", ".rsv"}) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(contents(root + ext), std::string("user ") + ext + "\n");
  }
  std::filesystem::remove_all(dir);
}

// A whole fit whose data file is "trial.csv" and whose file root is "trial",
// beside a user's "trial.log": the clean-up removes the listing and result
// files the fit wrote and nothing else.
TEST(SaCleanupFiles, AfterAFitDeletesWhatTheFitWroteAndKeepsTheDataFile) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "tarvex_sa_cleanup_fit";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "trial").string();
  test::Portable_random r{7801};
  std::string data = "y,g\n";
  for (int g = 1; g <= 6; ++g) {
    const double a = r.normal();
    for (int k = 0; k < 4; ++k) data += std::to_string(10.0 + a + r.normal()) + "," + std::to_string(g) + "\n";
  }
  write_file(root + ".csv", data);
  write_file(root + ".log", "the user's notes\n");
  std::set<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(dir)) before.insert(e.path().filename().string());

  test::Api_fit fit(test::Api_fit::No_dataset{});
  ASSERT_TRUE(fit.output_to_files());
  fit.process(R"({"response": "y", "fixed": "mu", "random": "g"})",
              R"({"maxiterations": 30, "tmp_file_root": ")" + root + "\"}",
              R"(, "dataset": {"name": "trial", "variables": [{"name": "y"}, {"name": "g", "number_of_levels": 6}]})"
              R"(, "data_file": {"name": ")" + root + R"(.csv", "skip": 1})");
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  std::set<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (before.count(e.path().filename().string()) == 0) written.insert(e.path().filename().string());
  ASSERT_EQ(written.count("trial.tvq"), 1u);
  ASSERT_EQ(written.count("trial.sln"), 1u);

  sa_cleanup_files(root.c_str(), static_cast<int64_t>(root.size()));
  EXPECT_EQ(contents(root + ".csv"), data);
  EXPECT_EQ(contents(root + ".log"), "the user's notes\n");
  for (const char* ext : {"csv", "tv", "tvk", "tvq", "res", "rsv", "sln", "tmp", "tsv", "veo", "vvp", "xml", "yht",
                          "log", "aov"}) {
    const std::string name = std::string("trial.") + ext;
    if (written.count(name) == 0) continue;
    SCOPED_TRACE(name);
    EXPECT_FALSE(std::filesystem::exists(dir / name));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex
