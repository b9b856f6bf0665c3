// The fit's design rows and what the term set-up leaves for them: the
// compressed rows of every record and trait, the number of rows formed, the
// weight of each row, the covariate-basis register (three integers per
// registered basis: store position, block start, block end) and the job's
// variate-mean slot. Rebuilt at every fit: the term set-up writes the
// register and the slot, the design step the rows and their weights.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"

namespace tarvex {

struct Design_rows {
  Design_mtx rows;                    // column 1 the response, then the terms' blocks in NEWORD order
  std::int64_t n_rows = 0;            // rows formed
  std::int64_t n_columns = 0;         // 1 + the sum of the model terms' sizes
  Array2<double> row_weights;         // (by, rows); by = 1
  Array2<std::int64_t> basis_register;  // (3, registered bases)
  std::int64_t n_bases = 0;
  double variate_mean = 0.0;
  // The gindex selection index (coefficient count, term factor); empty when
  // the job has none.
  Array1<double> gindex;
};

}  // namespace tarvex
