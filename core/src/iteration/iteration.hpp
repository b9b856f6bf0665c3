// The average-information iteration: the public routines of this folder.
//
//   aiglms.hpp   distribution and link arithmetic of one GLM record or
//                threshold category: aiglms, glm_normal_density
//   aiglmm.hpp   the GLM pass: aiglmm (all records), aiglmm_start_pass,
//                aiglmm_record, aiglmm_finish, aiglmm_poisson_floor
//   glm_fit_type.hpp  what the driver carries through a GLM fit: Glm_fit
//   setup_quadrature_points.hpp  the GLMM quadrature set-up:
//                setup_quadrature_points
//   aiquad.hpp   one GLMM quadrature pass: aiquad, l_dist_quad
//   handle_trace.hpp  the iteration trace table, the "trace" and "einfo"
//                monitor messages: handle_trace, intermediate_einfo_output
//   initql.hpp   starting linear predictor, link default and description of
//                a GLM response: initql, glm_description, glm_variance_line
//   workin.hpp   the hierarchical-GLM settings: Hglm_info, hit_reset, hit_dump
//   g5vupd.hpp   the parameter update of one iteration: g5vupd,
//                g5vupd_damping
//   keepgm.hpp   the parameter history: Parameter_history, keepgm_initialise,
//                keepgm_save_and_adjust, keepgm_to_resfile, keepgm_print
//   g5vtme.hpp   one line of the timing report: Timing_record, g5vtme
//   iteration_start_type.hpp  what the fit job settles before the iteration:
//                Iteration_start
//   aiwork.hpp   the fit driver: aiwork, l_converged
//   g5vitr.hpp   one iteration: g5vitr, l_reorder_matrix
//   evaluate_at.hpp  the model evaluated at given parameters, apart from
//                the fit's state: evaluate_at, Evaluated_model, evaluation_view
//   fit_state_type.hpp  what the driver owns for the whole fit: Fit_state
//   evaluation_type.hpp  what one pass returns and what a caller asks of it:
//                Evaluation
//   quadrature_setup_type.hpp  what the GLMM quadrature set-up leaves for the
//                fit: the dimension, points and group rows
//   work_team.hpp  the thread team of a parallel region of a pass
//   release_iteration_work.hpp  the work kept between iterations given back
//                after the last: release_iteration_work
//   equations/wv_triplet_pool.hpp  working-variate lists and their pools
//                (with the absorption that also uses them)
//   cinv_blocks.hpp  condensed C-inverse blocks for the random-effect scores:
//                Cinv_view, g5vscf, g5vscb, g5vsca
//   g5vscg.hpp   trace parts of the random-term scores g5vscg and the half
//                quadratic form g5vsct
//   g5vscr.hpp   trace parts of the residual scores g5vscr (univariate and
//                multivariate sections)
//   g5vmor.hpp   the equation order before any reordering: g5vmor
//   aidwvr.hpp   the working-variable table ".wvr": aidwvr
//   g5vwvr.hpp   working variates of direct-product structures: g5vwvr,
//                g5vwvp, g5vwvu, g5vwvn, g5vwvf, g5vwvo
//   g5vwvg.hpp   G-side working variates and log|G| of the random terms:
//                g5vwvg; G-pool rows into absorption rows: g5vwvc
//   g5vwvx.hpp   record contributions of the working variates: g5vwvz,
//                g5vwv1, g5vwvx
//   g5vrie.hpp   the residual pass: R^-1 e and diag P per record: g5vrie
//   g5vgiua.hpp  outlier statistics of the random effects: g5vgiua
//   g5vimp.hpp   imputation rounds: g5vimpy, g5vimpaccum, g5vimps, g5vimpt,
//                g5vimplt
//   l_write_binres_file.hpp  the binary residual file ".srs"/".drs":
//                l_write_binres_file
//
// The g5vwv files here form the working variates (the columns of Q whose
// products Q'R^-1Q make the average-information matrix) and feed them to
// the equations' working-variate lists: g5vwvr (direct-product structures)
// with g5vwvp (one component applied along its axis), g5vwvu (derivatives
// of diagonal, unstructured and Cholesky components) and g5vwvn, g5vwvf,
// g5vwvo (extended factor-analytic axes); g5vwvg (G side of the random
// terms, with g5vwve for the equations a fold removed, g5vwvc for G-pool
// rows into absorption rows, and g5vwvq, private, for K applied to
// vectors); g5vwvx with g5vwvz and g5vwv1 (the record contributions).
// The g5vwv files of equations/ are not working variates: they hold the
// lists themselves and the absorption of the rows into the AI matrix with
// the selected inverse (see equations.hpp).
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include "aidwvr.hpp"
#include "aiwork.hpp"
#include "aiglmm.hpp"
#include "aiquad.hpp"
#include "cinv_blocks.hpp"
#include "g5vscg.hpp"
#include "g5vscr.hpp"
#include "aiglms.hpp"
#include "g5vmor.hpp"
#include "g5vgiua.hpp"
#include "evaluate_at.hpp"
#include "evaluation_type.hpp"
#include "fit_state_type.hpp"
#include "g5vimp.hpp"
#include "g5vitr.hpp"
#include "g5vrie.hpp"
#include "g5vtme.hpp"
#include "g5vupd.hpp"
#include "g5vwvg.hpp"
#include "g5vwvr.hpp"
#include "g5vwvx.hpp"
#include "glm_fit_type.hpp"
#include "handle_trace.hpp"
#include "initql.hpp"
#include "iteration_start_type.hpp"
#include "keepgm.hpp"
#include "release_iteration_work.hpp"
#include "l_write_binres_file.hpp"
#include "quadrature_setup_type.hpp"
#include "setup_quadrature_points.hpp"
#include "work_team.hpp"
#include "workin.hpp"
#include "equations/wv_triplet_pool.hpp"
