// The relationship-file stage of the fit job: every "grm_file" entry (a
// G-inverse or GRM file) becomes a known matrix of the fit, numbered in the
// order of the entries (the model's giv(f, k) names the k-th), and every
// "marker_file" entry is read into the fit's marker data, which the
// genotype covariate terms (grr, snp) read record by record.
#include <omp.h>

#include <string>

#include "file_io_utilities.hpp"
#include "genomic/gblupgiv.hpp"
#include "genomic/genomic.hpp"
#include "genomic/getgiv.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Relationship matrix r is named at class code -r of the variance-class
// table, by the first 12 characters of its file name, blank-padded.
void name_relationship_class(Array1<std::string>* names, std::int64_t r, const std::string& name) {
  constexpr std::size_t width = 12;
  if (names == nullptr || !names->allocated() || -r < names->lbound() || -r > names->ubound()) return;
  std::string slot = name.substr(0, width);
  slot.resize(width, ' ');
  (*names)(-r) = slot;
}

// The fit's thread count while G is formed from markers, as the iterations
// will have it (the job's maximum when below OpenMP's, else OpenMP's), and
// OpenMP's own count back afterwards.
struct Fit_team {
  int saved = omp_get_max_threads();
  explicit Fit_team(std::int64_t threads) {
    if (threads >= 1 && threads < saved) omp_set_num_threads(static_cast<int>(threads));
  }
  ~Fit_team() { omp_set_num_threads(saved); }
  Fit_team(const Fit_team&) = delete;
  Fit_team& operator=(const Fit_team&) = delete;
};

}  // namespace

void handle_giv_grm_marker_files(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                 const Genomic_view& core) {
  Frame frame(errh, "HANDLE_GIV_GRM_MARKER_FILES");
  mdt_reset(core.marker_data);
  core.marker_data.method = -1;
  std::int64_t grm_number = 1;
  std::int64_t local_count = 2;
  std::int64_t& r = core.fit_job.relationship_id_count != nullptr ? *core.fit_job.relationship_id_count : local_count;
  // Files this stage writes go into the folder of the job's file root.
  std::string write_folder;
  std::string file_root;
  if (core.fit_job.base_name != nullptr) {
    const std::string base(without_trailing_blanks(*core.fit_job.base_name));
    file_root = core.fit_job.output_folder == nullptr || core.fit_job.output_folder->empty()
                    ? base
                    : concatenate_file_path(*core.fit_job.output_folder, base);
    split_file_path(file_root, &write_folder);
  }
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
      const std::int64_t position = amtxs_register_to_ainv(errh, core.fit_job.known_matrices);
      if (errh.terminate) break;
      getgiv(errh, json,
             {.node = entry,
              .grm_number = grm_number,
              .entry = core.fit_job.known_matrices.m(position),
              .relationship_count = r,
              .write_folder = write_folder,
              .write_files = comm.output_to_file,
              .datasets = core.datasets});
      if (errh.terminate) break;
      name_relationship_class(core.variance_class_names, r, name->string());
      continue;
    }
    if (!is_marker_extension(extension) && !is_grr_extension(extension)) {
      eht_add_code(errh, ehc_invalid_syntax,
                   "unexpected extension on file " + name->string() +
                       " was expecting one of: giv, bgiv, sgiv, dgiv, grm, bgrm, sgrm, dgrm, mkr, mat or grr");
      break;
    }
    // The genotype factor named by "gidname" is one of the data variables.
    const Data_fields no_fields;
    Genotype_factor_tables genotypes{.factors = core.factors,
                                     .data_fields = core.data_fields != nullptr ? *core.data_fields : no_fields,
                                     .level_labels = core.level_labels};
    getmarkers(errh, comm, entry, core.marker_data, core.fit_job.pedigree_size,
               file_root.empty() ? std::string() : file_root + ".mef",
               core.data_fields != nullptr ? &genotypes : nullptr);
    if (errh.terminate) break;
    core.marker_data.save_folder = write_folder;
    // The saved inverse is a result file: without result files it is not
    // written, and the job is told so.
    if (core.marker_data.save >= 1 && !comm.output_to_file) {
      eht_add(errh, {.message = "the saved inverse relationship matrix " +
                                std::string(core.marker_data.save == 1 ? "GRR.giv" : "GRR.dgiv") +
                                " is written only with the API option output_to_file",
                     .etype = etype_note});
      core.marker_data.save = 0;
    }
    // The relationship matrix of the markers takes the next number, as a
    // relationship file in this place would.
    const std::int64_t position = amtxs_register_to_ainv(errh, core.fit_job.known_matrices);
    if (errh.terminate) break;
    Ainv_mtx& marker_matrix = core.fit_job.known_matrices.m(position);
    {
      const Fit_team team(core.fit_job.threads);
      gblupgiv(errh, marker_matrix, core.marker_data, 1);
    }
    if (errh.terminate) break;
    if (core.marker_data.save >= 1) save_grm_inverse(errh, marker_matrix, core.marker_data, write_folder);
    if (errh.terminate) break;
    marker_matrix.name = name->string();
    marker_matrix.LC4 = 1;
    core.marker_data.matrix_position = position;
    r += 1;
    grm_number += 1;
    name_relationship_class(core.variance_class_names, r, name->string());
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
