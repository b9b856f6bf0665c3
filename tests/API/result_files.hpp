// The result files of a fit in a test: a file root in a fresh folder of
// the test's temporary folder, and the lines of a file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvex::test {

// <temporary folder>/<prefix><name>/<name>, the folder emptied first.
inline std::string result_root(const std::string& prefix, const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / (prefix + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace tarvex::test
