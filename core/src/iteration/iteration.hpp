// The average-information iteration: the public routines of this folder.
//
//   aiglms.hpp   distribution and link arithmetic of one GLM record or
//                threshold category: aiglms, glm_normal_density
//   aiglmm.hpp   the GLM pass per record: aiglmm_start_pass, aiglmm_record,
//                aiglmm_finish, aiglmm_poisson_floor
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
#pragma once

#include "aiglmm.hpp"
#include "aiglms.hpp"
#include "g5vtme.hpp"
#include "g5vupd.hpp"
#include "initql.hpp"
#include "iteration_start_type.hpp"
#include "keepgm.hpp"
#include "workin.hpp"
