// Captures what a routine writes to numbered units: each unit is connected
// to a file of a temporary folder for the scope, and lines() closes it and
// returns its lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../shared_utilities/file_test_support.hpp"
#include "file_units.hpp"

namespace tarvex::test {

class Unit_capture {
 public:
  explicit Unit_capture(std::initializer_list<std::int32_t> units) {
    for (const std::int32_t u : units) {
      const std::string name = dir_.file("unit" + std::to_string(u) + ".txt");
      names_[u] = name;
      EXPECT_EQ(fu_open(u, {.file = name, .status = "replace"}), 0) << u;
    }
  }
  ~Unit_capture() {
    for (const auto& [u, name] : names_) fu_close(u);
  }
  Unit_capture(const Unit_capture&) = delete;
  Unit_capture& operator=(const Unit_capture&) = delete;

  std::vector<std::string> lines(std::int32_t u) {
    fu_close(u);
    std::vector<std::string> out;
    std::ifstream in(names_[u]);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  Temp_dir dir_;
  std::map<std::int32_t, std::string> names_;
};

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace tarvex::test
