// The per-fit state of a model-fit object: the job options with their
// defaults, the fit switches, the random streams, the timing store, the
// variance-class names and the host's datasets. The fit job receives it at
// every process call and hands its fields to the phases of the fit.
//
// cdt_initialise runs in full when the object is created and in part at the
// start of each process call: the options, fit switches, random seed and
// timing store start afresh for every fit, the class-name table keeps what
// creation gave it, and the datasets are never touched (datasets handed over
// before a process call stay for every later one). cdt_destroy releases
// everything, the datasets included.
//
// The debug level of the error handler is a bit mask of ten categories
// (debug_categories.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "debug_categories.hpp"
#include "error_handler_type.hpp"
#include "data/fit_options_type.hpp"
#include "lbound_array.hpp"
#include "data/design_rows_type.hpp"
#include "data/data_fields_type.hpp"
#include "data/data_store_type.hpp"
#include "data/factor_adjustments_type.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "data/level_label_tables_type.hpp"
#include "data/transformation_program_type.hpp"
#include "genomic/marker_data_type.hpp"
#include "iteration/fit_state_type.hpp"
#include "iteration/iteration_start_type.hpp"
#include "iteration/glmm/quadrature_setup_type.hpp"
#include "model_description/factor_tables.hpp"
#include "model_parsing/model_parse_settings_type.hpp"
#include "numerics/random_streams.hpp"
#include "predictions/prediction_requests_type.hpp"
#include "pedigree/aipack.hpp"
#include "reports/cross_validation.hpp"
#include "time_utilities.hpp"
#include "data/user_dataset_store_type.hpp"
#include "model_description/initial_values_type.hpp"
#include "variance_parameters/restart_state_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

inline constexpr std::int64_t n_real_options = 20;
inline constexpr std::int64_t n_real_settings = 10;
inline constexpr std::int64_t n_integer_options = 80;
inline constexpr std::int64_t process_stage_all = 99;
inline constexpr std::int64_t process_stage_preprocess = 1;
inline constexpr std::int64_t cdt_timer_capacity = 30;

struct Core_data {
  // ---- logical options ----
  bool reorder_terms = false;      // dense/sparse moves of model terms; cleared by "design"
  bool nodisplay = false;          // "nodisplay", "nographs"
  bool spatial = false;
  bool testmode = false;
  bool twoway = false;
  bool continue_from_msv = false;  // restart reads the .msv file
  bool continue_from_tsv = false;  // restart reads the .tsv file
  bool onerun = false;
  bool logfile = false;
  bool continue_ = false;          // the fit restarts from stored parameter values
  bool vrb = false;
  bool y_missing_values = false;   // a missing response is an error ("mv_fail")
  bool design = false;

  // ---- integer options ----
  std::int64_t dense = 0;
  std::int64_t yvar = 0;
  std::int64_t rename = 0;
  std::int64_t aisingularities = 0;
  std::int64_t residuals = 0;
  std::int64_t blup = 0;
  std::int64_t brief = 0;
  std::int64_t cinv = 0;           // factor number
  std::int64_t columnfactor = 0;   // factor number
  std::int64_t summary = 0;
  std::int64_t extra = 0;
  std::int64_t report = 0;
  std::int64_t gdense = 0;
  std::int64_t gkrige = 0;
  std::int64_t glmm = 0;
  std::int64_t idlimit = 0;
  std::int64_t impute = 0;
  std::int64_t imregress = 0;
  std::int64_t asmv = 0;           // "asmv", "asuv"
  std::int64_t kadj = 0;
  std::int64_t ddf = 0;            // "ddf", "kenward"
  std::int64_t kcv = 0;            // factor number
  std::int64_t foldfactor = 0;     // factor number: the fold of every record for "kcv"
  std::int64_t knots = 0;
  std::int64_t maxiterations = 0;  // maxiterations_not_given until the option is given
  std::int64_t screen = 0;
  std::int64_t missing_values = 0;  // 0 fail, 1 include, -1 remove
  std::int64_t smx = 0;
  std::int64_t nocheck = 0;
  std::int64_t oscillate = 0;
  std::int64_t ppoints = 0;
  std::int64_t score = 0;
  std::int64_t pvsform = 0;
  std::int64_t rowfactor = 0;      // factor number
  std::int64_t section = 0;        // factor number
  std::int64_t slnform = 0;
  std::int64_t tabform = 0;
  std::int64_t txtform = 0;
  std::int64_t fcon = 0;           // "fcon", "typeiii"
  std::int64_t varscale = 0;
  std::int64_t vgsectors = 0;
  std::int64_t aipenalty = 0;
  std::int64_t yhtform = 0;
  std::int64_t tau = 0;            // minus the factor number given by "tau"
  std::int64_t process_stage = 0;  // process_stage_all or process_stage_preprocess

  // ---- real and text options ----
  double scale = 0.0;
  double step_size = 0.0;
  std::optional<std::string> continue_file;  // "*DEFAULT*" for a restart without a name
  std::string own_program;                    // the user's program of OWN structures ("own_program")

  // ---- components ----
  User_dataset_store datasets;
  Fit_options fit_options;
  Random_number_generators random_number_generators;
  Array1<double> real_options = Array1<double>::sized(n_real_options);
  Array1<double> real_settings = Array1<double>::sized(n_real_settings);
  Array1<std::int64_t> integer_options = Array1<std::int64_t>::sized(n_integer_options);
  // Indexed by variance class code; filled at creation.
  Array1<std::string> variance_class_names;
  Array1<std::int64_t> hold;  // option "hold"; not allocated when absent
  Timing_store timing_store;

  // ---- the fit job's tables, rebuilt stage by stage at every process call ----
  Factor_tables factors;  // NFACT, FACNAM, FLEVEL, NLEV, INTER, FACONST, FACFLG
  Term_table terms;       // NFACTP, NEWORD, noeff, gammas, SUBMDS

  // Each later stage keeps its own record here (one member per record type),
  // in the block of its subsystem.

  // -- fit job driver --
  Fit_job_state fit_job;  // the members the driver prepares between stages

  // -- model parse --
  Model_parse_settings model_parse;  // families, weights, offset, quadrature, reporting options
  Residual_sections residual;        // residual-section list and the Wald F-test blocks
  Equation_layout layout;            // equation counts, dense end, per-term codes, high equations

  // -- data input --
  Data_fields data_fields;                 // FLDFAC, lread, FACAUX, first fields
  Level_label_tables level_labels;         // FLLKEY, FCTRLL and the integer level values
  Identifier_directory identifiers;        // the pedigree's identifiers, finished by the pedigree stage
  Transformation_program transformations;  // NTRN, TRNFLD, TRNCOD, TRNARG, TRNVAL
  Factor_adjustments factor_adjustments;   // level-code offsets and maps
  Data_store data_store;                   // the coded data rows, in core or on a scratch file
  Array2<std::int64_t> sorted_labels;      // sorted-label table (2 x labels of the sorted sets)

  // -- term set-up and design rows --
  Design_rows design_rows;  // the design rows, their weights, the covariate-basis register

  // -- relationship and marker files --
  Marker_data marker_data;  // the marker file's genotype table and settings

  // -- variance structures and parameters --
  Variance_structure_tables vstructs;  // STRUC, TYFACT, NRSECT, the parameter vectors and their counts
  Structure_evaluation vsf;            // the evaluation's work store, descriptors and log-determinants
  Initial_values initial_values;       // what the model's variance functions carried
  Array1<std::string> parameter_labels;  // one label per variance parameter ("" when it has none)
  Restart_state restart;                 // the remembered restart file and the relationship flag

  // -- iteration --
  Iteration_start iteration_start;  // what the driver settles for the iteration before it starts
  // k-fold cross validation ("kcv" with "foldfactor"): the level-to-fold
  // map, the kept effects and each data record's fold.
  Kcv_state kcv_state;
  Array1<std::int64_t> kcv_record_folds;
  Fit_state fit_state;              // the fit's equations, solutions and results, kept for the reports
  Quadrature_setup quadrature;      // the GLMM quadrature set-up (dimension 0: none)

  // -- predictions --
  Prediction_requests predictions;  // the predict statements' request tables
};

// Frame "CDT_INITIALISE". `full` (default true) at the object's creation,
// false at the start of each fit. Never touches `datasets`.
void cdt_initialise(Core_data& core, Error_handler& errh, std::optional<bool> full = std::nullopt);

// Releases everything the record holds, the datasets included, and leaves it
// as a newly declared record.
void cdt_destroy(Core_data& core);

// Every option field to its default: the scalars, real_options,
// real_settings, integer_options and continue_file (the empty text).
void initialise_options(Core_data& core);

}  // namespace tarvex
