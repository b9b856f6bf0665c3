// The relationship-file stage of the fit job: every "marker_file" entry of
// the job is read into the fit's marker data, which the genotype covariate
// terms (grr, snp) read record by record. G-inverse and GRM files are not
// read by this build; a job that names one stops here with a message.
#include <string>

#include "file_io_utilities.hpp"
#include "genomic/genomic.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_parsing/tarvex_syntax_subset.hpp"

namespace tarvex {

void handle_giv_grm_marker_files(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                 const Genomic_view& core) {
  Frame frame(errh, "HANDLE_GIV_GRM_MARKER_FILES");
  mdt_reset(core.marker_data);
  core.marker_data.method = -1;
  for (std::int64_t i = 1; root != nullptr && i <= root->child_count(); ++i) {
    const Json_value* entry = root->child(i);
    const std::string_view key = entry->name();
    if (key != "grm_file" && key != "marker_file") continue;
    if (entry->kind() == Json_kind::null || (entry->is_container() && entry->child_count() == 0)) continue;
    const Json_value* name = entry->kind() == Json_kind::object ? json_find_child(entry, "name") : nullptr;
    if (name == nullptr || name->kind() != Json_kind::string) {
      eht_add(errh, {.message = "the " + std::string(key) + " entry gives no file \"name\"",
                     .etype = etype_error,
                     .ecode = ehc_invalid_input,
                     .terminate = true});
      break;
    }
    std::string extension;
    split_file_path(name->string(), nullptr, nullptr, &extension);
    const Json_value* type = key == "grm_file" ? json_find_child(entry, "type") : nullptr;
    const bool host_data = type != nullptr && type->kind() == Json_kind::string && type->string() == "ft_data";
    if (host_data || is_grm_extension(extension) || is_giv_extension(extension)) {
      eht_add(errh, {.message = "the G-inverse and GRM file reader (getgiv) is not available in this build",
                     .etype = etype_error,
                     .ecode = ehc_not_implemented,
                     .terminate = true});
      break;
    }
    if (!is_marker_extension(extension) && !is_grr_extension(extension)) {
      eht_add_code(errh, ehc_invalid_syntax,
                   "unexpected extension on file " + name->string() +
                       " was expecting one of: giv, bgiv, sgiv, dgiv, grm, bgrm, sgrm, dgrm, mkr, mat or grr");
      break;
    }
    getmarkers(errh, comm, entry, core.marker_data, core.fit_job.pedigree_size);
    if (errh.terminate) break;
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
