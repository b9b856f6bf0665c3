// Result-file clean-up leaves alone a file this process holds open.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "file_units.hpp"
#include "tarvex_api.h"

namespace tarvex {
namespace {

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

}  // namespace
}  // namespace tarvex
