// The exported routine that deletes the result files of a fit.
//
// Only files named from the given root are touched: the root (up to its
// first NUL, trailing blanks removed) followed by "." and one of the fifteen
// result extensions. An empty root names no fit, so nothing is deleted; a
// path that is not a regular file is left alone. Nothing is reported and no
// failure escapes to the host.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tarvex_api.h"

namespace {

constexpr std::array<std::string_view, 15> result_extensions{"csv", "tv",  "tvk", "tvq", "res", "rsv", "sln", "tmp",
                                                             "tsv", "veo", "vvp", "xml", "yht", "log", "aov"};

void delete_file(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path path(name);
  if (!std::filesystem::is_regular_file(path, ec) || ec) return;
  std::filesystem::remove(path, ec);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void sa_cleanup_files(const char* root, int64_t root_len) {
  try {
    if (root == nullptr || root_len <= 0) return;
    const auto n = static_cast<std::size_t>(root_len);
    const void* nul = std::memchr(root, '\0', n);
    std::string_view text(root, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - root) : n);
    const auto last = text.find_last_not_of(' ');
    if (last == std::string_view::npos) return;
    text = text.substr(0, last + 1);
    for (const std::string_view ext : result_extensions) {
      std::string name(text);
      name += '.';
      name += ext;
      delete_file(name);
    }
  } catch (...) {
    // Clean-up is best effort: a failure leaves the files in place.
  }
}
