// Helpers for tests that touch files: a temporary folder removed at the end,
// whole-file reads and writes, the records of sequential unformatted files,
// and the capture of what unit 6 (the debug
// channel) receives by connecting it to a file for the scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

std::string read_file(const std::string& path);

void write_file(const std::string& path, const std::string& bytes);

// The records of a sequential unformatted file (each framed by its 4-byte
// length before and after) as values of `width` bytes (4: single, 8: double
// precision). A record that runs past the end, a trailing marker that differs
// from the leading one, a length that is not a multiple of the width or
// bytes left after the last record fail the test.
std::vector<std::vector<double>> sequential_records(const std::string& path, std::size_t width);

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
