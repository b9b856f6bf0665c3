// The per-term reports that the solutions pass writes to the residual-check
// file when the object writes result files, term by term before the term's
// rows (and the fitted-spline listing after the rows of a spline term):
// the variance report of a random interaction whose effects form a
// levels x columns array (aiduus), and the sample variogram of the effects
// of a term made by fac() on a spatial structure (spatvg), at the points of
// the structure's coordinate entry in the known-matrix store.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// One equation block: a model term.
struct Solution_block {
  std::string name;            // the term's name
  std::int64_t size = 0;       // equations; below 1 gives nothing
  std::int64_t submodel = 0;
  // What the side reports read: the class of the term's factor (its
  // function code, or its first factor for an interaction), the second
  // entry of its definition row, its structure code, and for an
  // interaction the levels of its first factor (the columns of its effects).
  std::int64_t term_class = 0;
  std::int64_t second_code = 0;
  std::int64_t structure_code = 0;
  std::int64_t columns = 1;
  // The label of level i (1-based within the block).
  std::function<std::string(std::int64_t level)> level_label;
};

// What the side reports read besides the block.
struct Solution_side_reports {
  const Variance_structure_tables& vs;
  const Ainv_mtxs& known;             // the spatial entries' coordinates
  double parameter_scale = 1.0;       // the residual variance when the parameters are ratios to it
  std::int32_t unit = 11;
  std::int64_t sectors = 4;           // direction classes of the variogram
  // The covariate-basis register (store position, block start, block end
  // per basis) through which a spline term finds its points and basis.
  const Array2<std::int64_t>* basis_register = nullptr;
};

// Writes the side reports of block t (1-based), whose effects (column 1 of
// the solutions) are `effects`; nothing when the unit is not open.
void solution_side_reports(Error_handler& errh, const Solution_side_reports& r, const Solution_block& b,
                           std::int64_t t, std::span<const double> effects);

// The fitted-spline listing of a spline term (class -3) after its rows: the
// spline's points, then for each curve of the term the fitted values at the
// points (the basis columns times the term's effects) as a text plot. A
// spline whose store entry is `last_listed` is not listed again; the entry
// listed becomes `last_listed`. An allocation failure is code -999 with the
// number of points.
void fitted_spline_listing(Error_handler& errh, const Solution_side_reports& r, const Solution_block& b,
                           std::span<const double> effects, std::int64_t& last_listed);

}  // namespace tarvex
