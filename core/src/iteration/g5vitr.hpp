// One REML average-information iteration at the current variance
// parameters: the variance structures, the mixed-model equations (residual
// and random-effect parts), their elimination order on the first two
// iterations, the absorption, the residual degrees of freedom, the
// log-likelihood and its pieces, then the working variates, the AI matrix,
// the scores and the parameter update. Everything that survives an iteration
// lives in the caller's Fit_state and in the point it evaluates (the
// variance tables with their parameters and the structure store); the
// model, AIOPT and AIREAL are only read, and the pass's results come back
// as an Evaluation. g5vitr keeps nothing.
// Frame and timer "G5VITR"; each phase is timed in the group "G5VITR".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "evaluation_type.hpp"
#include "fit_state_type.hpp"
#include "iteration/model_point_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/design_mtx_type.hpp"
#include "time_utilities.hpp"
#include "variance_structures/g5vvsf.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// The fit as the iteration reads it: nothing here changes in a pass. What
// a pass changes is the point it evaluates (Model_point: the variance
// tables and the structure store) and its Fit_state; the timing store only
// takes the phases' times. The known matrices, the structure evaluation's
// included, are read only: what they keep for it is formed before the
// fit's first pass (form_known_matrix_memos).
struct G5vitr_model {
  const Communication& comm;
  Timing_store& timing;
  const Ainv_mtxs& known;             // relationship-matrix store (weights, known matrices)
  const Design_mtx& design;           // one row per record, column 1 the response
  const Array1<std::int64_t>& RLEVEL; // equations of each model term
  const Array1<std::string>& term_names;
  std::string_view file_root;         // the job's file root: the equation export files go there
  const Array1<std::int64_t>* submodels = nullptr;  // per term: 0 in every pass, m > 0 only in pass m
  std::int64_t NEQ = 0;
  std::int64_t NEQD = 1;
  std::int64_t NFACT = 0;
  std::int64_t n_records = 0;
  std::int64_t pass_mark = 0;         // 0 in ordinary iterations
  bool negligible_check = false;      // drop terms whose variance became negligible
  bool finer_tolerance = false;       // the absorption's finer tolerance pair
  bool initial_value_check = false;   // first-iteration check of the initial values
  G5vvsf_args vsf;                    // settings of the structure evaluation (iteration set here)
  // An equation order restored from an earlier run (2 x NEQ, row 2 the
  // equation at each position): used in place of ordering while aiopt_keep_order > 0.
  const Array2<std::int64_t>* kept_order = nullptr;
};

// Frame "G5VITR". `point` is what the pass evaluates: its structures are
// formed at the point's parameters and left in its store, and the pass may
// change the parameters' codes (a term dropped at its bound, a parameter
// held) and, in a full pass, their values (the update). `k` is the
// iteration number (1 on the first); `request` what the caller asks of the
// pass (the driver's is s.request). Returns what the pass found (also kept
// in s.evaluation for the next pass).
Evaluation g5vitr(Error_handler& errh, const G5vitr_model& m, Model_point point, Fit_state& s,
                  const Evaluation_request& request, const Array1<std::int64_t>& AIOPT,
                  const Array1<double>& AIREAL, std::int64_t k);

// The identity order marker and the ordering step: leaves the order of the
// last ordering in place unless this iteration must order again.
struct Reorder_args {
  std::int64_t k = 1;
  bool term_dropped = false;
  std::int64_t delayed_pivots = 0;
};
void l_reorder_matrix(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs, Fit_state& s,
                      const Array1<std::int64_t>& aiopt, const Reorder_args& a);

// The residual part of residual section `section` alone -- its records'
// sums through the section's R-inverse, weights included -- into a fresh
// dense block and sparse store, at the structures and equation marks of the
// iteration that `s` holds at `point` (the Wald stage's derivatives with respect to a
// section variance). Returns false when it failed (the handler says why).
// With a component c >= 1 of the section's structures, the rows of R^-1
// are those of R^-1 (dR/dtheta) R^-1 for the component's 0-based parameter
// theta: the store then receives W' R^-1 (dR/dtheta) R^-1 W = -dC/dtheta.
struct Section_derivative {
  std::int64_t component = 0;
  std::int64_t parameter = 0;
};
bool section_equations_alone(Error_handler& errh, const G5vitr_model& m, const Model_point& point,
                             const Fit_state& s, std::int64_t section, Array1<double>& xsmd, Sparse_mtx_llist& store,
                             Section_derivative derivative = {});

// The records' square-root weights as the iteration makes them, over all
// records, for work that follows an iteration on its state (an iteration
// releases its own, Fit_state::root_weights, on leaving). `roots` is left
// unallocated without record weights, or after an error, which the handler
// reports.
void records_root_weights(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs,
                          Array1<double>& roots);

}  // namespace tarvex
