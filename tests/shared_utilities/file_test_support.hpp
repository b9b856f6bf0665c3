// Helpers for tests that touch files: a temporary folder removed at the end,
// whole-file reads and writes, and the capture of what unit 6 (the debug
// channel) receives by connecting it to a file for the scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "file_units.hpp"

namespace tarvex::test {

class Temp_dir {
 public:
  Temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvex_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~Temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Everything written to unit 6 while the capture lives goes to a file;
// text() ends the capture and returns it.
class Capture_unit6 {
 public:
  Capture_unit6() : file_(dir_.file("unit6.txt")) {
    EXPECT_EQ(fu_open(fu_stdout_unit, {.file = file_, .status = "replace"}), fu_ok);
  }
  ~Capture_unit6() { stop(); }
  std::string text() {
    stop();
    return read_file(file_);
  }

 private:
  void stop() {
    if (!stopped_) fu_close(fu_stdout_unit);
    stopped_ = true;
  }
  Temp_dir dir_;
  std::string file_;
  bool stopped_ = false;
};

}  // namespace tarvex::test
