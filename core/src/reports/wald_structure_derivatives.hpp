// Derivatives of a random term's G-inverse for the algebraic denominator DF
// when the term is a direct product G = G_1 (x) ... (x) G_c whose
// components carry parameters of any variance model: for a parameter theta
// of component c, (dG/dtheta) G^-1 = I (x) A (x) I with A = (dG_c/dtheta)
// G_c^-1 (the other components drop out), so
// dG^-1/dtheta = -G^-1 (I (x) A (x) I). A is taken from the parameter values
// for a scaled identity or known matrix (I / gamma) and a diagonal matrix
// (E_jj / gamma_j), from the structure evaluation's own inverse and
// derivative rows for every model served by rows (correlation models with
// or without variances, factor-analytic and spatial models, ...), and from
// the working variates themselves (g5vwvr on the component's unit vectors)
// for unstructured and Cholesky components and for components held
// doubled: the same products the working variates of the AI matrix are
// formed from. A component held doubled, G* = [[V, I], [I, 0]], has
// (dG*/dtheta) G*^-1 = [[0, dV/dtheta], [0, 0]]; its working variates are
// (dG*^-1/dtheta) u = [0; -(dV/dtheta) u_2], whose second block gives A.
// G^-1 is the term's block of the equations, assembled alone and held
// densely.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// How a component's A is formed.
enum class Component_form {
  scaled,    // one parameter scaling an identity or a known matrix: A = 1 / gamma (one level)
  diagonal,  // a variance per level: A = E_jj / gamma_j
  served,    // from the evaluation's inverse and derivative rows
  direct,    // unstructured or Cholesky: from the working variates of the parameter values
  doubled,   // held doubled: from the working variates on the inverse side
};

// One component with parameters of a random term's direct product: its
// parameters gamma(first_gamma .. first_gamma + parameters - 1), the levels
// of its A (1 for a scaled component) and the term equations between two of
// its levels (the product of the later components' orders).
struct Term_component {
  std::int64_t structure = 0;  // its column of STRUC
  std::int64_t first_gamma = 0;
  std::int64_t parameters = 0;
  std::int64_t levels = 1;
  std::int64_t stride = 1;
  Component_form form = Component_form::scaled;
};

// The components with parameters of a term of `size` equations whose
// structure is the n components from STRUC column f, when every parameter
// of the term has a derivative of this form: no component shares a
// variance with other structures, a diagonal component has a variance per
// level, an extended factor-analytic component has no zero specific
// variance, and an unstructured or Cholesky component that is not held
// doubled is positive definite at its parameters (its working variates
// take a pivoted inverse, which is not G_c^-1 otherwise). False otherwise
// (and when no component has parameters).
bool structured_term_components(const Variance_structure_tables& vs, std::int64_t f, std::int64_t n,
                                std::int64_t size, std::vector<Term_component>& components);

// Whether an extended factor-analytic structure has a specific variance of
// exactly 0 (its G is then singular and the term's equations are folded).
bool xfa_with_zero_specific_variance(const Variance_structure_tables& vs);

// A parameter tied to another at a fixed ratio (theta_p = r theta_q, a
// constraint line): q and r, or false when p is not so tied (a member of a
// variance-component model is not). Such a parameter has no AI position of
// its own; its part of the derivatives belongs to q, r times over.
bool tied_parameter(const Variance_structure_tables& vs, std::int64_t p, std::int64_t& q, double& r);

// Every parameter tied to another takes the value its tie gives it from
// `gammas` (after a caller has moved the parameters they follow).
void follow_ties(const Variance_structure_tables& vs, Array1<double>& gammas);

struct Level_map_args {
  const Variance_structure_tables& vs;
  const Structure_evaluation& ev;  // the evaluation at the parameters of the equations
  const Ainv_mtxs& known;
};

// A = (dG_c/dtheta) G_c^-1 of the component's parameter first_gamma + p - 1
// (p from 1), column by column (element (l, m) at (m - 1) levels + l).
// False after an error of the row server.
bool component_level_map(Error_handler& errh, const Level_map_args& a, const Term_component& c, std::int64_t p,
                         Array1<double>& map);

// The term's G^-1 (rows first..first + size - 1 of a store in which only
// the term was assembled; nd the dense equations before the store's rows),
// dense and row major.
std::vector<double> dense_term_inverse(const Sparse_mtx_llist& alone, std::int64_t first, std::int64_t size,
                                       std::int64_t nd);

// dG^-1/dtheta = -G^-1 (I (x) A (x) I), packed lower over the term, from the
// dense G^-1 and a level map A (levels x levels, column by column) whose
// levels are `stride` equations apart.
Array1<double> inverse_derivative_block(const std::vector<double>& ginv, std::int64_t size, const Array1<double>& map,
                                        std::int64_t levels, std::int64_t stride);

}  // namespace tarvex
