// The fit's design rows and what the term set-up leaves for them: the
// compressed rows of every record and trait, the number of rows formed, the
// weight of each row, the covariate-basis register (three integers per
// registered basis: store position, block start, block end) and the job's
// variate-mean slot, the grids of the bisquare terms and the settings of
// the spline bases. Rebuilt at every fit: the term set-up writes the
// register, the grids and the slot, the design step the rows and their
// weights and offsets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "data/bisquare_knot_record_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"

namespace tarvex {

// What the spline, polynomial and distinct-value bases take from the job
// besides the term: the merge resolution by kind (entry 3 for spl up to
// entry 7, the last entry serving the kinds beyond it), the requested
// number of design points, a fixed scale for the knot positions (0: chosen
// from the knots) and whether user knot points are kept as given when they
// do not cover the data.
struct Spline_settings {
  std::array<double, 8> resolution{0.0, 0.0, 0.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0};
  std::int64_t requested_points = 0;  // 0: the job's "ppoints"
  double scale = 0.0;
  bool keep_user_points = false;
};

struct Design_rows {
  Design_mtx rows;                    // column 1 the response, then the terms' blocks in NEWORD order
  std::int64_t n_rows = 0;            // rows formed
  std::int64_t n_columns = 0;         // 1 + the sum of the model terms' sizes
  Array2<double> row_weights;         // (by, rows); by = 1
  // The data record of every row (rows 1..n_rows): a record whose response
  // is missing, or that the missing-value policy drops, has no row, so the
  // report of fitted values needs the map back to the records.
  Array1<std::int64_t> row_records;
  // The offset variable's value of every row (rows 1..n_rows), when the
  // model names an offset; empty otherwise. A normal identity-link fit has
  // it subtracted from the response slot already; the GLM passes add it to
  // the linear predictor.
  Array1<double> offsets;
  Array2<std::int64_t> basis_register;  // (3, registered bases)
  std::int64_t n_bases = 0;
  double variate_mean = 0.0;
  // The grid of each bisquare term, by factor number (entry 0 unused).
  std::vector<Bisquare_knot_record> bisquare_knots;
  Spline_settings spline_settings;
  // The QTL interval table: four reals per factor, entries 2 and 4 the
  // weights of the left and right flanking markers of a qtl() term;
  // allocated on the first qtl() term.
  Array2<double> qtl_intervals;
  // The gindex selection index (coefficient count, term factor); empty when
  // the job has none.
  Array1<double> gindex;
  // The index's term as the job named it (empty when it gave a number): the
  // term is found by this name once the model has made its factors.
  std::string gindex_term;
};

// Appends a row (store position, block start, end bound) to the
// covariate-basis register; returns its number, 0 on an allocation failure.
std::int64_t aidsum_register_basis(Error_handler& errh, Design_rows& dr, std::int64_t position, std::int64_t start,
                                   std::int64_t end);

}  // namespace tarvex
