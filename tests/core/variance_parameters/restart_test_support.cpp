// Bodies of the helpers declared in restart_test_support.hpp.
#include "restart_test_support.hpp"

namespace tarvex::test {

// out is cleared first, so after a false return it holds the records read before the bad one.
bool veo_records(const std::string& bytes, std::vector<std::vector<std::int64_t>>& out) {
  out.clear();
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::int32_t head = 0, tail = 0;
    if (at + 4 > bytes.size()) return false;
    std::memcpy(&head, bytes.data() + at, 4);
    // A negative head is caught before the cast, which would turn it into a huge size. The 8
    // covers both markers, so the tail can be read without a further check.
    if (head < 0 || head % 8 != 0 || at + 8 + static_cast<std::size_t>(head) > bytes.size()) return false;
    std::memcpy(&tail, bytes.data() + at + 4 + head, 4);
    if (tail != head) return false;
    std::vector<std::int64_t>& r = out.emplace_back(static_cast<std::size_t>(head / 8));
    std::memcpy(r.data(), bytes.data() + at + 4, static_cast<std::size_t>(head));
    at += 8 + static_cast<std::size_t>(head);
  }
  return true;
}

std::string framed(const std::vector<std::vector<std::int64_t>>& records) {
  std::string out;
  for (const std::vector<std::int64_t>& r : records) {
    // The byte count goes on both sides: two integers give 16, and 24 bytes in all.
    const auto n = static_cast<std::int32_t>(r.size() * 8);
    out.append(reinterpret_cast<const char*>(&n), 4);
    out.append(reinterpret_cast<const char*>(r.data()), r.size() * 8);
    out.append(reinterpret_cast<const char*>(&n), 4);
  }
  return out;
}

}  // namespace tarvex::test
