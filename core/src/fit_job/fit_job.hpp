// The fit job: the driver that runs one job's stages in their fixed order
// (aidata_body), the job's file names and report files (aiopen), the
// data-field rows of the factor tables and the move of the mv term
// (initialise_inter_faconst, shift_mv_to_end), the driver's own checks
// between stages, and the final-status report of the job (process_errtxt).
// Every routine reports through the error handler; callers test the
// terminate flag after each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alloc_utils.hpp"
#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "text_output.hpp"

namespace tarvex {

struct Fit_job_stages;

// ---- the driver ----

struct Aidata_body_args {
  // in
  bool fresh_job = true;
  std::string_view date_time;          // 24-character stamp of the call
  std::string_view job_root;           // the file root of the job
  std::string_view file_position = "ASIS";
  std::string_view header;
  std::string_view version;
  std::int64_t cycle = 1;
  std::int64_t last_cycle = 0;
  std::string_view cycle_value;
  // in/out: a work copy of the job root; on return the job's base name, cut
  // or blank-padded to the copy's length. May be null.
  std::string* job_root_work = nullptr;
  // The stage routines; null: the routines of the stages' own names.
  const Fit_job_stages* stages = nullptr;
};

// Frame "AIDATA_BODY". One whole fit job on the standardised job tree `root`.
// Runs every stage in order, testing the terminate flag after each; every
// path ends in the closing, which stores SCALAR_CONVERGENCE_FLG and
// SCALAR_FINAL_MESSAGE in `store`.
void aidata_body(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core,
                 Output_table_store& store, const Aidata_body_args& args);

// ---- output files ----

// Units of the job's report files.
inline constexpr std::int32_t unit_scratch_16 = 16;
inline constexpr std::int32_t unit_veo = 17;

struct Aiopen_args {
  // in
  const Json_value* options = nullptr;  // the job's "options" object; may be null
  std::int64_t yvar = 0;
  std::int64_t rename = 0;
  std::string_view part;                // "part_id"
  bool append = false;                  // units 7 and 11 positioned at the end
  // in/out: the job root text; on return the base name, cut or blank-padded
  // to the text's length
  std::string* job_root = nullptr;
  // out
  std::int64_t* root_length = nullptr;      // trimmed length of the returned job root text
  std::int64_t* stripped_length = nullptr;  // trimmed length of the stripped root
  std::string* base_name = nullptr;
  std::string* output_folder = nullptr;
};

// Frame "AIOPEN". Forms the job's base name and output folder and, with the
// Communication's output-to-file flag, opens the listing (.tvq, unit 7),
// .vvp (10), .veo (17, unformatted) and .res (11) under them.
void aiopen(Error_handler& errh, const Communication& comm, Json_context& json, const Aiopen_args& args);

// The base name of a job root: the trimmed root without its last extension,
// then the trait suffix of `yvar` and the part suffix.
std::string aiopen_base_name(std::string_view job_root, std::int64_t yvar, std::int64_t rename, std::string_view part);

// ---- data-field rows and the mv term ----

// Frame "INITIALISE_INTER_FACONST". INTER (4 x NFACT) and FACONST (NFACT)
// are allocated zero-filled and set for the data fields: column offsets,
// pedigree markers; a single-column pedigree field's FLEVEL becomes the
// pedigree size. A grouped field whose level count is no multiple of its
// column count is "invalid definition for <name>" (terminating).
void initialise_inter_faconst(Error_handler& errh, std::int64_t pedigree_size, Factor_tables& factors);

// Moves the first mv term (INTER(1) = -4) before the last position to the
// end of NEWORD, rotating the submodel, noeff and gammas lists alike.
void shift_mv_to_end(std::int64_t nfactp, const Array2<std::int64_t>& inter, Array1<std::int64_t>& neword,
                     Array1<std::int64_t>& submodels, Array1<std::int64_t>& noeff, Array1<double>& gammas);

// ---- the final status ----

// Frame "PROCESS_ERRTXT". Classifies the job's final message and stores
// SCALAR_CONVERGENCE_FLG and SCALAR_FINAL_MESSAGE; with output to file the
// " Finished: " line goes to the listing as well.
void process_errtxt(Error_handler& errh, const Communication& comm, Output_table_store& store,
                    std::string_view message, const Text_output& out);

}  // namespace tarvex
