// Bodies of the helpers declared in file_test_support.hpp.
#include "file_test_support.hpp"

namespace tarvex::test {

// A file that cannot be opened comes back as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::vector<double>> sequential_records(const std::string& path, std::size_t width) {
  const std::string bytes = read_file(path);
  std::vector<std::vector<double>> out;
  std::size_t at = 0;
  // One to three leftover bytes cannot hold a marker, so they end the loop and fail the size check
  // after it.
  while (at + 4 <= bytes.size()) {
    std::int32_t len = 0, tail = 0;
    std::memcpy(&len, bytes.data() + at, 4);
    // The sign is tested first because a negative length cast to size_t would become huge and
    // could wrap the sum. The 8 counts both markers: at 0 with length 4 needs 12 bytes.
    if (len < 0 || at + 8 + static_cast<std::size_t>(len) > bytes.size()) {
      ADD_FAILURE() << "record " << out.size() + 1 << " runs past the end of the file";
      return out;
    }
    std::memcpy(&tail, bytes.data() + at + 4 + static_cast<std::size_t>(len), 4);
    EXPECT_EQ(tail, len);
    EXPECT_EQ(static_cast<std::size_t>(len) % width, 0u);
    std::vector<double> rec;
    // Division drops a partial value: 10 bytes at width 4 give two.
    for (std::size_t k = 0; k < static_cast<std::size_t>(len) / width; ++k) {
      const char* p = bytes.data() + at + 4 + k * width;
      if (width == 4) {
        float f = 0.0f;
        // Copied because the payload may not be aligned for a float.
        std::memcpy(&f, p, 4);
        rec.push_back(f);
      } else {
        double d = 0.0;
        std::memcpy(&d, p, 8);
        rec.push_back(d);
      }
    }
    out.push_back(rec);
    at += 8 + static_cast<std::size_t>(len);
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

}  // namespace tarvex::test
