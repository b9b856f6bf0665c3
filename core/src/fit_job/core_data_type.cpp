// Per-fit state: initialisation with the job option defaults, release, and
// the debug categories.
#include "core_data_type.hpp"

#include <array>
#include <string>
#include <utility>

#include "string_utilities.hpp"
#include "variance_structures/smtext.hpp"
#include "data/option_slots.hpp"

namespace tarvex {

// Resets a live object field by field rather than by assigning a fresh record, so the datasets and
// the class-name table survive. An option field added to the record needs its own line here, or
// its value from one fit carries over into the next.
void initialise_options(Core_data& core) {
  core.reorder_terms = true;
  core.nodisplay = false;
  core.spatial = false;
  core.testmode = false;
  core.twoway = false;
  core.continue_from_msv = false;
  core.continue_from_tsv = false;
  core.onerun = false;
  core.logfile = false;
  core.continue_ = false;
  core.vrb = false;
  core.y_missing_values = false;
  core.design = false;

  core.dense = 0;
  core.yvar = 0;
  core.rename = 0;
  core.aisingularities = 0;
  core.residuals = 0;
  core.blup = 0;
  core.brief = 0;
  core.cinv = 0;
  core.columnfactor = 0;
  core.summary = 0;
  core.extra = 0;
  core.report = 0;
  core.gdense = 0;
  core.gkrige = 0;
  core.glmm = 0;
  core.idlimit = 0;
  core.impute = 0;
  core.imregress = 0;
  core.asmv = 0;
  core.kadj = 0;
  core.ddf = 0;
  core.kcv = 0;
  core.foldfactor = 0;
  core.knots = 0;
  // A marker rather than 0, so that an option left out can be told from one that was given.
  core.maxiterations = maxiterations_not_given;
  core.screen = 0;
  core.missing_values = 0;
  core.smx = 0;
  core.nocheck = 0;
  core.oscillate = 0;
  core.ppoints = 0;
  core.score = 0;
  core.pvsform = 0;
  core.rowfactor = 0;
  core.section = 0;
  core.slnform = 0;
  core.tabform = 0;
  core.txtform = 0;
  core.fcon = 0;
  core.varscale = 0;
  core.vgsectors = 0;
  core.aipenalty = 10;
  core.yhtform = 0;
  core.tau = 1;
  core.process_stage = process_stage_all;

  core.scale = 0.0;
  core.step_size = 0.0;
  // Leaves the optional engaged with empty text, so after a reset has_value() is true even though
  // no file was named.
  core.continue_file = std::string{};
  core.own_program.clear();

  // The option arrays are rebuilt at full size with zeros first; the non-zero defaults must be
  // assigned after this, or they would be wiped.
  core.real_options = Array1<double>::sized(n_real_options, 0.0);
  core.integer_options = Array1<std::int64_t>::sized(n_integer_options, 0);
  // What a fit settles of the options lives as long as they do.
  core.fit_state.settled = {};
  core.restart.xfa_schedule.reset();
  core.fit_state.threads = 0;
  core.fit_state.score_files = false;
  core.integer_options(aiopt_isort) = 3;
  core.integer_options(aiopt_threads) = 16;  // "maximum_number_of_threads"
  core.integer_options(aiopt_freegh) = 3;    // "freegh"
  core.real_settings = Array1<double>::sized(n_real_settings, 0.0);
  core.real_settings(1) = 100.0;
  core.real_settings(3) = 10000.0;
  core.real_settings(5) = 10000.0;
  core.real_settings(7) = 10000.0;
  core.real_settings(10) = 10000.0;
}

void cdt_initialise(Core_data& core, Error_handler& errh, std::optional<bool> full) {
  Frame frame(errh, "CDT_INITIALISE");
  if (full.value_or(true)) {
    core.variance_class_names = new_variance_class_names();
    smtext(core.variance_class_names, variance_class_name_length);
  }
  // Cleared here because initialise_options does not touch it; calling that routine alone would
  // keep an earlier hold list.
  core.hold.deallocate();
  core.continue_file.reset();
  initialise_options(core);
  fopt_initialise(core.fit_options);
  setup_random_number_generators(core.random_number_generators);
  ts_initialise(core.timing_store, {.capacity = cdt_timer_capacity, .active = true, .verbose = false});
}

void cdt_destroy(Core_data& core) {
  udst_reset(core.datasets);
  dst_reset(core.data_store);  // closes (and so deletes) a scratch store
  // The declared defaults are not the option defaults: aipenalty becomes 0 rather than 10, and tau
  // 0 rather than 1. The class names are gone too, so reuse needs a full cdt_initialise.
  core = Core_data{};
}

}  // namespace tarvex
