// The average-information iteration: the public routines of this folder.
//
// The driver and one iteration stand at the top of the folder; the parts of
// an iteration that stand on their own are sub-folders with their own faces
// (a header a sub-face does not name is private to its sub-folder, even
// from the rest of iteration/):
//
//   working_variates/working_variates.hpp  the working variates of the
//                variance parameters and their record contributions (g5vwv
//                files), and the working-variable table
//   scores/scores.hpp  the condensed C-inverse blocks and the trace parts of
//                the random-term and residual scores (g5vsc files)
//   glmm/glmm.hpp  the GLM pass, the GLMM quadrature with its set-up, and
//                the starting values and settings of a GLM response
//   imputation/imputation.hpp  imputation rounds (g5vimp files)
//
// The top of the folder:
//
//   aiwork.hpp   the fit driver: aiwork, l_converged
//   g5vitr.hpp   one iteration: G5vitr_model, g5vitr, l_reorder_matrix
//   model_point_type.hpp  the point a pass evaluates and changes: Model_point
//   evaluate_at.hpp  the model evaluated at given parameters, apart from
//                the fit's point and state: evaluate_at, Evaluated_model
//   fit_state_type.hpp  what the driver owns for the whole fit: Fit_state
//   iteration_start_type.hpp  what the fit job settles before the iteration:
//                Iteration_start
//   g5vupd.hpp   the parameter update of one iteration: g5vupd,
//                g5vupd_damping
//   keepgm.hpp   the parameter history: Parameter_history, keepgm_initialise,
//                keepgm_save_and_adjust, keepgm_to_resfile, keepgm_print
//   handle_trace.hpp  the iteration trace table, the "trace" and "einfo"
//                monitor messages: handle_trace, intermediate_einfo_output
//   g5vtme.hpp   one line of the timing report: Timing_record, g5vtme
//   g5vmor.hpp   the equation order before any reordering: g5vmor
//   g5vrie.hpp   the residual pass: R^-1 e and diag P per record: g5vrie
//   g5vgiua.hpp  outlier statistics of the random effects: g5vgiua
//   l_write_binres_file.hpp  the binary residual file ".srs"/".drs":
//                l_write_binres_file
//   evaluation_type.hpp  what one pass returns and what a caller asks of it:
//                Evaluation
//   work_team.hpp  the thread team of a parallel region of a pass
//   release_iteration_work.hpp  the work kept between iterations given back
//                after the last: release_iteration_work
//   equations/wv_triplet_pool.hpp  working-variate lists and their pools
//                (with the absorption that also uses them)
//
// The g5vwv prefix means two things: in working_variates/ the files form
// the working variates (the columns of Q whose products Q'R^-1Q make the
// average-information matrix; see working_variates.hpp); the g5vwv files of
// equations/ are not working variates but the lists they are fed into and
// the absorption of those rows into the AI matrix with the selected inverse
// (see equations.hpp).
//
// This header is the folder's face: other folders include it or a header it
// includes (the sub-folders' public headers among them); the folder's other
// headers are private to it.
#pragma once

#include "iteration/working_variates/working_variates.hpp"
#include "iteration/scores/scores.hpp"
#include "iteration/glmm/glmm.hpp"
#include "iteration/imputation/imputation.hpp"
#include "aiwork.hpp"
#include "g5vmor.hpp"
#include "g5vgiua.hpp"
#include "evaluate_at.hpp"
#include "evaluation_type.hpp"
#include "fit_state_type.hpp"
#include "g5vitr.hpp"
#include "g5vrie.hpp"
#include "g5vtme.hpp"
#include "g5vupd.hpp"
#include "handle_trace.hpp"
#include "iteration_start_type.hpp"
#include "keepgm.hpp"
#include "release_iteration_work.hpp"
#include "l_write_binres_file.hpp"
#include "work_team.hpp"
#include "equations/wv_triplet_pool.hpp"
