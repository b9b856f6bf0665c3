// One model fit from the end of the set-up to the end-of-fit scalars: the
// thread count, the loop of REML average-information iterations (g5vitr),
// the outcome of each iteration, the convergence and stopping tests, and the
// end of the fit (local-maximum check, solution notices, LogL, AIC/BIC
// scalars, the fault status). One call is one fit; it keeps nothing between
// calls. Frame and timer "AIWORK".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "data/data_store_type.hpp"
#include "fit_state_type.hpp"
#include "g5vitr.hpp"
#include "iteration/glmm/glm_fit_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

inline constexpr std::string_view status_not_converged = " Warning: LogL not converged";
inline constexpr std::string_view status_converged = "LogL Converged";
inline constexpr double logl_unset = -1e62;

// What the end of the fit needs for the binary residual file: the job's data
// rows with their reading arguments and where the file goes.
struct Aiwork_binres {
  std::int64_t option = 0;                     // 0 none; 2 (or < 0) 8-byte reals, otherwise 4-byte
  Data_store* store = nullptr;
  const Array2<std::int64_t>* recode = nullptr;
  std::int64_t nfactor = 0;
  const Array2<std::int64_t>* factors = nullptr;
  std::int64_t nrecode = 0;
  std::int64_t G = 0;                          // data fields of a record
  std::int64_t data_records = 0;
  std::int64_t response_position = 1;          // the response's field in the data row
  std::string file_root;
  // The records' weights (1, record) when the model has a weights variable
  // (or binomial totals): the file then carries them as its weight fields.
  const Array2<double>* record_weights = nullptr;
};

// Imputation rounds: R > 0 runs every iteration as one round over the
// submodels (terms whose submodel mark is r take part only in pass r), with
// the first R rounds as the burn-in.
struct Aiwork_imputation {
  std::int64_t R = 0;
  std::int64_t damping = 0;                    // J: percentage pulled back to the previous round's values
  std::string file_root;                       // the monitor files ".aiv" and ".bui"
};

// User-programmed (OWN) structures: before every pass the user's program is
// run on the structures' current parameters; its exchange files go beside
// the job's other files.
struct Aiwork_own {
  std::string file_root;                       // the job's file root
  std::string program;                         // the user's program ("own_program")
};

struct Aiwork_context {
  Communication& comm;
  Output_table_store& store;
  const G5vitr_model& model;
  // The fit's point: the passes evaluate it and move its parameters, and
  // the driver holds, restores and reports them between passes.
  Model_point& point;
  // The known-matrix store the model reads: the driver forms what the
  // known matrices keep for the structure evaluation before the first
  // pass, and refreshes a generalised model's working weights and the OWN
  // structures' matrices in it before a pass.
  Ainv_mtxs& known;
  Fit_state& state;
  const Array1<std::int64_t>& AIOPT;  // read only: the fit settles what it must in its state
  const Array1<double>& AIREAL;        // read only: a pass returns its results in an Evaluation
  std::int64_t MAXIT = 0;
  std::int64_t extra_iterations = 0;      // E: iterations still to run after convergence
  std::int64_t first_reported = 1;        // F: first parameter that can be shown in the trace
  std::int64_t last_reported = 0;         // L: last one shown (set by the driver)
  std::int64_t clock = 0;                 // the trace's clock counter
  std::int64_t fixed_equations = 0;       // equations of the fixed effects (the dense block)
  bool one_iteration_only = false;
  std::int64_t blup_only = 0;             // > 0: the parameters are not estimated
  std::int64_t ignore_ai_singularities = 0;
  bool test_mode = false;
  bool predictions_requested = false;
  Glm_fit* glm = nullptr;                 // a generalised linear model: its settings and pass state
  std::int64_t negative_weights = 0;      // records the data read took with a weight of zero for a negative one
  // The stage of the factor-analytic schedule a restart chose where the job
  // gave none: over the option when the fit starts its schedule.
  std::optional<std::int64_t> restart_xfa_schedule;
  // Rewrites the restart and parameter files with the current values after
  // every completed iteration; none when the fit keeps no files.
  std::function<void(Error_handler&)> save_values;
  // Runs at the head of every iteration, before its solve (k already
  // counts it): the fit stage re-forms a relationship matrix there that
  // follows the last solve. None when unused.
  std::function<void(Error_handler&)> before_iteration;
  Aiwork_binres binres;
  Aiwork_imputation imputation;
  Aiwork_own own;
  // Results, in and out.
  std::int64_t k = 0;                     // iteration number
  double logl = 0.0;                      // LogL of the last iteration relative to the base
  double logl_base = 0.0;
  std::int64_t fault_counter = 0;
  std::int64_t return_status = 0;         // 0 normal, 1 fault reported, 2 MAXIT < 1
  std::string status_text;
  char sm = ' ';                          // the "SM" character of the trace
};

// Frame "AIWORK".
void aiwork(Error_handler& errh, Aiwork_context& c);

// The parameters shown in the trace: F..L, none when L < F. F may be raised.
void reported_parameters(const G5vitr_model& m, const Variance_structure_tables& vs, std::int64_t& F,
                         std::int64_t& L);

// The LogL test and the second test of one pass; true when converged.
// Q is the second-test value and `previous` the LogL of the previous tested
// pass, both carried between passes.
struct Convergence_input {
  double logl = 0.0;
  std::int64_t k = 1;
  std::int64_t nvp = 0;
  bool normal_identity = true;
  bool xfa_pending = false;
  double step = 1.0;
};
// The update's record (`change` is halved when LogL has all but stopped
// moving on a near-full step).
bool l_converged(const Convergence_input& in, Update_result& update, double& Q, double& previous);

// The notices that close a fit about how it got there: the US matrices the
// updates had to modify (with the EM fall-back in use, `emflag` the EM flag in force),
// records with negative weights and, for a non-normal distribution, what its
// LogL may not be used for.
// The second group follows the scalars: negative pivots counted among the
// singularities and AI-matrix singularities of the last iteration.
struct End_of_fit_notices {
  std::int64_t us_modifications = 0;
  std::int64_t emflag = 0;
  bool sa_like = false;
  std::int64_t negative_weights = 0;
  bool non_normal = false;
  std::int64_t negative_pivots = 0;
  std::int64_t ai_singularities = 0;
};
void end_of_fit_notices(Error_handler& errh, const End_of_fit_notices& in);
void end_of_fit_singularity_notices(Error_handler& errh, const End_of_fit_notices& in);

}  // namespace tarvex
