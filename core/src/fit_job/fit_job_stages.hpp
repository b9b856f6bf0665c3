// The stage routines a fit job calls, one field per stage, each defaulting
// to the routine of that name. The driver calls its stages only through
// this record, so a test can run the driver's order, conditions and checks
// with stand-ins for stages it does not exercise. A stage whose routine
// lands keeps its field; only the declaration it points to changes.
#pragma once

#include <cstdint>

#include "fit_job/data_input.hpp"
#include "fit_job/directive_stages.hpp"
#include "fit_job/fit_stage.hpp"
#include "fit_job/prediction_request_stage.hpp"
#include "fit_job/stage_views.hpp"
#include "fit_job/summary_stage.hpp"
#include "reports/prterrtxt.hpp"
#include "fit_job/structure_stages.hpp"
#include "fit_job/unbuilt_stages.hpp"
#include "fit_job/vpredict_stage.hpp"
#include "model_parsing/model_parse.hpp"
#include "pedigree/aipeda.hpp"
#include "variance_parameters/restart_files.hpp"

namespace tarvex {

struct Fit_job_stages {
  using Json_stage = void (*)(Error_handler&, Communication&, Json_context&, Json_value*, Core_data&);
  using Core_stage = void (*)(Error_handler&, Core_data&);
  using Comm_stage = void (*)(Error_handler&, Communication&, Core_data&);

  // variable definitions, pedigree, level labels, relationship files
  void (*new_aidtin)(Error_handler&, const Communication&, Json_context&, const Json_value*, Core_data&) =
      &tarvex::new_aidtin;
  Json_stage aipeda = &tarvex::aipeda;
  void (*initfll)(Error_handler&, Json_context&, const Json_value*, Level_label_tables&,
                  const Array1<std::int64_t>&) = &tarvex::initfll;
  Json_stage handle_giv_grm_marker_files = &tarvex::handle_giv_grm_marker_files;
  // directive members
  Json_stage handle_spline = &tarvex::handle_spline;
  Json_stage handle_mbf = &tarvex::handle_mbf;
  Json_stage handle_fam = &tarvex::handle_fam;
  Json_stage handle_gindex = &tarvex::handle_gindex;
  Json_stage handle_pval = &tarvex::handle_pval;
  Json_stage handle_contrast_subgroup_group = &tarvex::handle_contrast_subgroup_group;
  Json_stage handle_fown = &tarvex::handle_fown;
  // the model
  void (*new_parse_linear_model)(Error_handler&, Communication&, Json_context&, Json_value*, Core_data&,
                                 Output_table_store&) = &tarvex::new_parse_linear_model;
  Core_stage check_for_interaction_no_main = &tarvex::check_for_interaction_no_main;
  Core_stage handle_high = &tarvex::handle_high;
  // the data
  void (*read_data_file)(Error_handler&, const Communication&, Json_context&, const Json_value*, const Json_value*,
                         Core_data&, const Read_data_file_args&) = &tarvex::read_data_file;
  void (*checktrn)(Error_handler&, std::int64_t, const Transformation_program&) = &tarvex::checktrn;
  void (*reordd)(Error_handler&, Array2<std::int64_t>&, Level_label_tables&) = &tarvex::reordd;
  Comm_stage aidsum = &tarvex::aidsum;
  Comm_stage aiddis = &tarvex::aiddis_stage;
  void (*crossvala)(Error_handler&, Core_data&, std::int64_t) = &tarvex::crossvala;
  // term order, the residual model, predictions
  Core_stage check_and_conformity = &tarvex::check_and_conformity;
  Comm_stage reorder_model_terms = &tarvex::reorder_model_terms;
  Comm_stage more_aidata_setup = &tarvex::more_aidata_setup;
  Json_stage new_getrcov = &tarvex::new_getrcov;
  Json_stage new_g5vprs = &tarvex::new_g5vprs;
  Json_stage handle_tpredict = &tarvex::handle_tpredict;
  Json_stage handle_tabulate = &tarvex::handle_tabulate;
  // design rows, structures, parameters
  void (*aidsgn)(Error_handler&, Communication&, Core_data&, bool) = &tarvex::aidsgn;
  Core_stage setup_quadrature_points = &tarvex::setup_quadrature_points;
  void (*big_chunk_of_aidata)(Error_handler&, Communication&, Json_context&, Json_value*, Core_data&,
                              std::int64_t&) = &tarvex::stage_big_chunk_of_aidata;
  Core_stage keynkey = &tarvex::stage_keynkey;
  Json_stage handle_vcm = &tarvex::stage_handle_vcm;
  Json_stage handle_vcc_constraints = &tarvex::stage_handle_vcc_constraints;
  Comm_stage handle_and_open_rsv_file = &tarvex::handle_and_open_rsv_file;
  Core_stage check_selindex = &tarvex::check_selindex;
  Core_stage structurecheck = &tarvex::stage_structurecheck;
  void (*store_initial_values_table)(Error_handler&, Output_table_store&, Core_data&) =
      &tarvex::stage_store_initial_values_table;
  // the fit and after it
  void (*aiwork)(Error_handler&, Communication&, Core_data&, Output_table_store&, const Aiwork_args&) =
      &tarvex::aiwork_stage;
  void (*prterrtxt)(Error_handler&, Communication&, Core_data&, std::int64_t, std::string_view) =
      &tarvex::stage_prterrtxt;
  void (*new_handle_vpredict)(Error_handler&, Communication&, Json_context&, Json_value*, Core_data&,
                              Output_table_store&) = &tarvex::new_handle_vpredict;
};

}  // namespace tarvex
