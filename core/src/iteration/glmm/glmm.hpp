// Generalised linear (mixed) models inside the iteration: the GLM pass that
// turns each record's response into a working response and weight, the
// Gauss-Hermite quadrature of a GLMM, and the starting values and settings
// they share. The public headers of this sub-folder:
//
//   aiglms.hpp   distribution and link arithmetic of one GLM record or
//                threshold category: aiglms, glm_normal_density
//   aiglmm.hpp   the GLM pass: aiglmm (all records), aiglmm_start_pass,
//                aiglmm_record, aiglmm_finish, aiglmm_poisson_floor
//   glm_fit_type.hpp  what the driver carries through a GLM fit: Glm_fit
//   initql.hpp   starting linear predictor, link default and description of
//                a GLM response: initql, glm_description, glm_variance_line
//   workin.hpp   the hierarchical-GLM settings: Hglm_info, hit_reset, hit_dump
//   setup_quadrature_points.hpp  the GLMM quadrature set-up:
//                setup_quadrature_points
//   quadrature_setup_type.hpp  what the GLMM quadrature set-up leaves for the
//                fit: the dimension, points and group rows
//   aiquad.hpp   one GLMM quadrature pass: aiquad, l_dist_quad
//
// This header is the sub-folder's face: the rest of iteration/ and other
// folders include it or a header it includes; the sub-folder has no private
// headers.
#pragma once

#include "iteration/glmm/aiglms.hpp"
#include "iteration/glmm/aiglmm.hpp"
#include "iteration/glmm/glm_fit_type.hpp"
#include "iteration/glmm/initql.hpp"
#include "iteration/glmm/workin.hpp"
#include "iteration/glmm/setup_quadrature_points.hpp"
#include "iteration/glmm/quadrature_setup_type.hpp"
#include "iteration/glmm/aiquad.hpp"
