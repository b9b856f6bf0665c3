// The exported routine that deletes the result files of a fit.
//
// Candidates are the files named from the given root (up to its first NUL,
// trailing blanks removed) followed by "." and one of the result
// extensions, then "fort.19" and "fort.7". A candidate is deleted only when
// the library's file layer created it in this process (its register of
// created files), so a data file or a user's file that merely shares the
// root's name is never lost. An empty root names no fit, so nothing is
// deleted; a file this process holds open is left alone. Nothing is reported
// and no failure escapes to the host.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "api_boundary.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"
#include "tarvex_api.h"

namespace {

constexpr std::array<std::string_view, 15> result_extensions{"csv", "tv",  "tvk", "tvq", "res", "rsv", "sln", "tmp",
                                                             "tsv", "veo", "vvp", "xml", "yht", "log", "aov"};
// The other result files a fit writes under its root when its result files
// are asked for: tabulation, prediction and vpredict listings, C-inverse,
// score and AI files, brief listing, variance-matrix, working-variable,
// binary residual, variable-distribution, design, imputation monitor and
// transformed-data files.
constexpr std::array<std::string_view, 18> more_result_extensions{"tab", "pvs", "pvc", "cii", "sco", "aim",
                                                                  "sli", "vrb", "vpc", "vpv", "wvr", "srs",
                                                                  "drs", "tvs", "des", "aiv", "bui", "tvp"};

}  // namespace

extern "C" __attribute__((visibility("default"))) void sa_cleanup_files(const char* root, int64_t root_len) {
  tarvex::api_call(nullptr, [&] {
    if (root == nullptr || root_len <= 0) return;
    const auto n = static_cast<std::size_t>(root_len);
    const void* nul = std::memchr(root, '\0', n);
    std::string_view text(root, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - root) : n);
    text = tarvex::without_trailing_blanks(text);
    if (text.empty()) return;
    for (const auto& extensions : {std::span<const std::string_view>(result_extensions),
                                   std::span<const std::string_view>(more_result_extensions)}) {
      for (const std::string_view ext : extensions) {
        std::string name(text);
        name += '.';
        name += ext;
        tarvex::fu_delete_created_file(name);
      }
    }
    for (const char* fixed : {"fort.19", "fort.7"}) tarvex::fu_delete_created_file(fixed);
  });
}
