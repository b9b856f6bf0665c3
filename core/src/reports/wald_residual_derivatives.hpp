// The derivatives of the fixed-effect block with respect to the parameters
// of the residual sections' own structures (the correlations of a spatial
// or repeated-measures residual, per-level variances of a correlation
// model) for the algebraic denominator DF. With C = W' R^-1 W the
// equations (W = [X Z]), -dC/dtheta = W' R^-1 (dR/dtheta) R^-1 W, assembled
// as the section's own equations are but from the rows of
// R^-1 (dR/dtheta) R^-1 = -dR^-1/dtheta that the structure evaluation
// serves to the residual scores (sparse for the usual structures: an AR1
// inverse and its derivative are tridiagonal), so no dense R is formed;
// g5vkad then takes D = T' (-dC/dtheta) T with T = [I; -M^-1 C_ZX].
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "iteration/fit_state_type.hpp"
#include "iteration/g5vitr.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "reports/g5vkad.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// A parameter of a residual section's structures.
struct Residual_structure_parameter {
  std::int64_t section = 0;
  std::int64_t component = 0;  // 1-based among the section's structures
  std::int64_t parameter = 0;  // 0-based within the component
  std::int64_t gamma = 0;      // its position among the variance parameters
};

// The structure parameters of every residual section, and whether their
// derivatives can be formed: single-response sections whose inverse is
// served by rows (a structure beyond identities and weights) and whose
// structures' product holds their records one to one, none of them held
// doubled or factor-analytic. Record weights (R = W^-1/2 R0 W^-1/2) are
// carried by the rows as the fit's own equations carry them: the state's
// root weights must then be set (see records_root_weights).
bool residual_structure_parameters(Error_handler& errh, const Variance_structure_tables& vs, const Ainv_mtxs& known,
                                   std::vector<Residual_structure_parameter>& out);

// What the pieces of the residual structures' parameters point into
// (sized once, never reallocated after the pieces take their addresses).
struct Residual_structure_work {
  std::vector<Array1<double>> dense;
  std::vector<Sparse_mtx_llist> store;
  std::vector<Residual_structure_parameter> used;  // the parameter of each piece, in order
  std::size_t first_piece = 0;                     // the first piece's position among the pieces
  std::vector<Array1<double>> inverse_rows, derivative_rows;
};

// The equations W' R^-1 (dR/dtheta) R^-1 W of each parameter that has an AI
// position and a derivative, at the state of a pass that stopped after
// its absorption at `point`, appended to the g5vkad pieces. False after an error
// (the handler says why).
bool residual_structure_pieces(Error_handler& errh, const G5vitr_model& model, const Model_point& point,
                               const Fit_state& state, const std::vector<Residual_structure_parameter>& parameters,
                               Residual_structure_work& work, std::vector<G5vkad_section>& pieces);

// The rows the base of the bias-adjusted matrix asks of those pieces (see
// G5vkad_section), from the absorption of the same equations: with X~ =
// W T over a section's records, E X~ from the rows of R^-1 (dR/dtheta) R^-1
// and (dR/dtheta) R^-1 X~ as the working variates form it, column by
// column, both with the records' weights where the state has them. False
// after an error.
bool residual_structure_rows(Error_handler& errh, const G5vitr_model& model, const Model_point& point,
                             const Fit_state& state, const G5vkad_absorbed& absorbed, Residual_structure_work& work,
                             std::vector<G5vkad_section>& pieces);

}  // namespace tarvex
