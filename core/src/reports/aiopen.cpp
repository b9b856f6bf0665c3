// aiopen: the job's base name, output folder and report files. The base
// name is the job root without its last extension (a dot inside a folder
// name is no extension), with the trait and part suffixes of the run; the
// files sit in the output folder when "outfolder" is given, else beside the
// base name. Files open only with the Communication's output-to-file flag: a
// fit through the C interface forms the names and opens nothing. A file
// that cannot be opened is a terminating error; the other opens still run.
#include <string>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "reports/aiopen.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// The text blank-padded to `width` characters. A longer text is kept whole:
// later stages name their files from it, and a cut would lose the suffixes.
std::string padded_to(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.resize(width, ' ');
  return out;
}

}  // namespace

std::string aiopen_base_name(std::string_view job_root, std::int64_t yvar, std::int64_t rename,
                             std::string_view part) {
  std::string base = strip_extension(without_trailing_blanks(job_root));
  if (yvar >= 1) {
    const std::string digits = std::to_string(yvar);
    if (digits.size() >= 3) base += '_';
    base += digits;
  }
  if (rename >= 1 && !is_all_blank(part)) base += without_trailing_blanks(part);
  return base;
}

void aiopen(Error_handler& errh, const Communication& comm, Json_context& json, const Aiopen_args& args) {
  Frame frame(errh, "AIOPEN");
  const std::string root = args.job_root != nullptr ? *args.job_root : std::string();
  const std::string stripped = strip_extension(without_trailing_blanks(root));
  if (args.stripped_length != nullptr) {
    *args.stripped_length = static_cast<std::int64_t>(without_trailing_blanks(stripped).size());
  }
  const std::string base = aiopen_base_name(root, args.yvar, args.rename, args.part);
  const std::string_view position = args.append ? "APPEND" : "ASIS";

  std::string folder;
  bool has_folder = false;
  if (args.options != nullptr) {
    get_value_from_jptr_string_by_key(errh, json, args.options, "outfolder", folder, {.found = &has_folder});
    if (errh.terminate) return;
  }
  std::string path = base;
  if (has_folder) {
    if (is_all_blank(folder)) folder = stripped;
    path = concatenate_file_path(folder, base);
  } else {
    folder.clear();
  }
  if (args.output_folder != nullptr) *args.output_folder = folder;
  if (args.base_name != nullptr) *args.base_name = base;

  if (comm.output_to_file) {
    open_and_check_file(errh, {.unit = unit_listing, .name = path, .extension = "tvq", .position = position});
    open_and_check_file(errh, {.unit = unit_vvp, .name = path, .extension = "vvp"});
    open_and_check_file(errh, {.unit = unit_veo, .name = path, .extension = "veo", .form = "unformatted"});
    open_and_check_file(errh, {.unit = unit_res, .name = path, .extension = "res", .position = position});
    if (fu_is_open(unit_res)) {
      const std::string listing = concatenate_file_path(std::nullopt, path, "tvq");
      fu_write_formatted(unit_res, "(/, a)",
                         {" === === === === Residual statistics for " + listing + " === === === ==="});
    }
    if (errh.terminate) return;
  }

  if (args.job_root != nullptr) *args.job_root = padded_to(base, args.job_root->size());
  if (args.root_length != nullptr) {
    const std::string_view back = args.job_root != nullptr ? std::string_view(*args.job_root) : std::string_view(base);
    *args.root_length = static_cast<std::int64_t>(without_trailing_blanks(back).size());
  }
}

}  // namespace tarvex
