// The model evaluated at given variance parameters, apart from the fit.
// One iteration (g5vitr: the structures, the equations, their absorption,
// LogL and, unless the pass ends after the absorption, the working
// variates, the AI matrix, the scores and the update) runs on a point of
// the evaluation's own -- copies of the fit's variance tables, with the
// parameters (and codes) asked for, and of its structure store -- and on
// a copy of the fit's state. It reads the fit's model (the design rows,
// the known-matrix store, the equation layout) and options as the fit's
// own passes do, and writes nothing of the fit's: what the known matrices
// keep for the structure evaluation was formed before the fit's first pass
// (and a store without it is evaluated as if it had it). The evaluation
// returns its point and state as that iteration left them, with what the
// pass returned.
// No frame of its own: the pass's messages are those of g5vitr, as in the
// fit. False when the evaluation failed (the handler says why).
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "fit_state_type.hpp"
#include "g5vitr.hpp"
#include "lbound_array.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Pass modes of an evaluation: the one the fit's request holds, or a pass that
// ends after the absorption (its equations are then still in the state's
// equation store, which later phases reuse for the working variates).
inline constexpr std::int64_t evaluation_fit_pass_mode = -1;
inline constexpr std::int64_t evaluation_absorption_only = 1;

struct Evaluate_at_args {
  // in
  const Array1<double>* gammas = nullptr;       // GAMMAS to evaluate at (the fit's bounds); nullptr: the fit's
  const Array1<std::int64_t>* codes = nullptr;  // their codes (GCON); nullptr: the fit's
  const Fit_state* state = nullptr;             // what the evaluation starts from: order, factor, stores
  const Array1<std::int64_t>* AIOPT = nullptr;  // the fit's integer options (only read)
  const Array1<double>* AIREAL = nullptr;       // the fit's real options
  std::int64_t iteration = 1;                   // the iteration number the pass runs as
  std::int64_t pass_mode = evaluation_fit_pass_mode;
};

// What one evaluation leaves: its point -- the variance tables and
// structure store at the parameters it evaluated, with what the pass
// changed (a Model_point on them reads them as the pass did) -- its state
// (LogL, solutions, the inverted dense block, the AI matrix and scores of
// a full pass) and what the pass returned.
struct Evaluated_model {
  Variance_structure_tables vs;
  Structure_evaluation ev;
  Fit_state state;
  Evaluation result;
};

// `fit` and `fit_point` are the fit's model and point: the evaluation
// copies the point's tables and structure store and leaves both as they are.
bool evaluate_at(Error_handler& errh, const G5vitr_model& fit, const Model_point& fit_point, const Evaluate_at_args& a,
                 Evaluated_model& out);

}  // namespace tarvex
