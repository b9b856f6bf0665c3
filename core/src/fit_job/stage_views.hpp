// The stages below the fit-job driver take a narrow view of the per-fit
// state (Design_view, Genomic_view, Model_parse_view, Pedigree_view,
// Restart_view): references into Core_data under the names it gives them.
// Here the driver builds each view from its Core_data, and each stage has its
// Core_data form, which builds the view and calls the stage. A view holds
// references: it lives no longer than the Core_data it was made from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "design/design.hpp"
#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "genomic/genomic.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "model_parsing/model_parse.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "pedigree/aipeda.hpp"
#include "variance_parameters/restart_files.hpp"

namespace tarvex {

Design_view design_view(Core_data& core);
Genomic_view genomic_view(Core_data& core);
Model_parse_view model_parse_view(Core_data& core);
Pedigree_view pedigree_view(Core_data& core);
Restart_view restart_view(Core_data& core);

// ---- term set-up and design rows ----

void aidsum(Error_handler& errh, Communication& comm, Core_data& core);
void check_for_interaction_no_main(Error_handler& errh, Core_data& core);
void check_and_conformity(Error_handler& errh, Core_data& core);
void check_selindex(Error_handler& errh, Core_data& core);
void aidsgn(Error_handler& errh, Communication& comm, Core_data& core, bool glm);

// ---- relationship, marker and covariate-table files ----

void handle_giv_grm_marker_files(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                 Core_data& core);
void handle_mbf(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);
std::int64_t mbf_sbf_zed(Error_handler& errh, const Communication& comm, Core_data& core, const Mbf_match_args& args,
                         Array1<std::int64_t>& rows);

// ---- the model parse ----

// The short form: the job options are the "options" member of the model's
// parent (the job root); the fit job's known matrices and initial values and
// the host's datasets.
void new_parse_linear_model(Error_handler& errh, Communication& comm, Json_context& json, Json_value* model,
                            Core_data& core);
// The fit job's form: the short form that also keeps the model description
// in the object's result store as "INFO_RESPONSE".
void new_parse_linear_model(Error_handler& errh, Communication& comm, Json_context& json, Json_value* model,
                            Core_data& core, Output_table_store& store);
// The fit job's form: its record count, known matrices, initial values and
// the host's datasets.
void new_getrcov(Error_handler& errh, Communication& comm, Json_context& json, Json_value* model, Core_data& core);
void reorder_model_terms(Error_handler& errh, Communication& comm, Core_data& core);
// The fit job's form: its pedigree size, known matrices and the position of
// relationship id 2.
void handle_high(Error_handler& errh, Core_data& core);
void more_aidata_setup(Error_handler& errh, Communication& comm, Core_data& core);
// The thread count of the job: what its fit settled from the option and
// the processor threads, the option itself before a fit did.
std::int64_t fit_thread_count(const Core_data& core);

// ---- the pedigree ----

void aipeda(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);

// ---- restart and parameter files ----

std::string restart_output_base(Core_data& core);
void aidcon_save(Error_handler& errh, const Communication& comm, Core_data& core);
void aidcon_retrieve(Error_handler& errh, const Communication& comm, Core_data& core, std::string_view file_name);
void convert_restart_values(Error_handler& errh, Core_data& core, std::int64_t column, const Saved_structure& saved);
void tsvio_write(Error_handler& errh, const Communication& comm, Core_data& core, const Tsvio_args& a);
void tsvio_read(Error_handler& errh, const Communication& comm, Core_data& core, const Tsvio_args& a);
void handle_and_open_rsv_file(Error_handler& errh, Communication& comm, Core_data& core);
void save_restart_files(Error_handler& errh, const Communication& comm, Core_data& core);

// ---- the fault report ----

// The fault report of the fit job from its state: terms and their levels,
// sections, term types, the first seven rows of the structure table, the
// factors with their column counts, levels and definition rows, and the
// parameters; standard output and the listing through the file units.
void stage_prterrtxt(Error_handler& errh, Communication& comm, Core_data& core, std::int64_t fault_code,
                     std::string_view final_message);

}  // namespace tarvex
