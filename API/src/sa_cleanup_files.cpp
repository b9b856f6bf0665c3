// The exported routine that deletes the result files of a fit.
//
// Candidates are the files named from the given root (up to its first NUL,
// trailing blanks removed) followed by "." and one of the result
// extensions, or by one of the suffixes of the files named from the root
// with a text of their own (solution and fitted-value files in another form,
// the pedigree result files, the equation order export); then, in the folder
// of the root, the files the fit writes there under names that do not come
// from the root (saved G-inverses, sorted pedigrees, OWN exchange files,
// vpredict line files, the pedigree cache, the binary data copy and the
// equation exports); then "fort.19" and "fort.7". A candidate is deleted
// only when the library's file layer created it in this process (its
// register of created files), so a data file or a user's file that merely
// shares the root's name is never lost. An empty root names no fit, so
// nothing is deleted; a file this process holds open is left alone. The
// parameter files (".msv", ".esv") stay. Nothing is reported and no failure
// escapes to the host.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "api_boundary.hpp"
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"
#include "tarvex_api.h"

namespace {

constexpr std::array<std::string_view, 15> result_extensions{"csv", "tv",  "tvk", "tvq", "res", "rsv", "sln", "tmp",
                                                             "tsv", "veo", "vvp", "xml", "yht", "log", "aov"};
// The other result files a fit writes under its root when its result files
// are asked for: tabulation, prediction and vpredict listings, C-inverse,
// score and AI files, brief listing, variance-matrix, working-variable,
// binary residual, variable-distribution, design, imputation monitor,
// transformed-data, data-layout and marker-effect files.
constexpr std::array<std::string_view, 20> more_result_extensions{"tab", "pvs", "pvc", "cii", "sco", "aim", "sli",
                                                                  "vrb", "vpc", "vpv", "wvr", "srs", "drs", "tvs",
                                                                  "des", "aiv", "bui", "tvp", "vll", "mef"};

// Files named from the root with a suffix of their own: solutions and fitted
// values in text, LaTeX or CSV form, the pedigree result files and the
// binary exports of the equations and of their order.
constexpr std::array<std::string_view, 11> root_suffixes{
    "_sln.txt", "_sln.tex",    "_sln.csv",        "_yht.txt",  "_yht.tex",  "_yht.csv",
    ".aif",     "_Parent.ped", "_CaEqnOrder.bin", "_CPMAT.bin", "_CPXY.bin"};

// The extensions of files the fit writes in the folder of its root under
// names that do not come from the root: saved G-inverses ("savegiv" beside
// their input's base name, "GRR.giv", "GRR.dgiv", the pedigree's "_A.giv",
// "_B.giv" and "_Q.giv"), sorted and trimmed pedigrees (the pedigree file's name with
// ".SRT" or ".TRM"), the OWN exchange files ("<stem>.own") and the vpredict
// "W" line files ("<stem>.vpc", "<stem>.vpv").
constexpr std::array<std::string_view, 9> folder_extensions{"giv", "sgiv", "dgiv", "bgiv", "SRT",
                                                            "TRM", "own",  "vpc",  "vpv"};
// Fixed names in the folder of the root: the pedigree cache, the binary copy
// of the data, the exported equations.
constexpr std::array<std::string_view, 9> folder_names{"ainverse.bin", "tvqdata.bin", "tvqdata.dbl",
                                                       "CMAT.RCV",     "RHS.TXT",     "CPMAT.RCV",
                                                       "RHSP.TXT",     "CaMAT.bin",   "CaEqnOrder.bin"};

// "<prefix><digits>.bin", the numbered equation exports.
bool numbered_export(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".bin")) return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

bool folder_result_file(std::string_view name) {
  if (std::find(folder_names.begin(), folder_names.end(), name) != folder_names.end()) return true;
  if (numbered_export(name, "CMAT_") || numbered_export(name, "CXY_")) return true;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return std::find(folder_extensions.begin(), folder_extensions.end(), ext) != folder_extensions.end();
}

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
    for (const std::string_view suffix : root_suffixes) tarvex::fu_delete_created_file(std::string(text) + std::string(suffix));
    std::string folder;
    tarvex::split_file_path(text, &folder);
    tarvex::fu_delete_created_files_in(folder, folder_result_file);
    for (const char* fixed : {"fort.19", "fort.7"}) tarvex::fu_delete_created_file(fixed);
  });
}
