// The distribution summary of the data variables that the model reads:
// levels and cell counts of factors, range, moments, histogram and
// pairwise correlations of covariates, written to "<base name>.tvs".
#pragma once

#include <cstdint>
#include <string_view>

#include "design/spline.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"

namespace tarvex {

struct Aiddis_args {
  // in
  const Factor_tables* factors = nullptr;       // NFACT, NLEV, FLEVEL, INTER, FACTOR
  const Array1<std::int64_t>* zero_counts = nullptr;  // per data field
  const Array2<double>* column_summary = nullptr;     // per field: MinNon0, Mean, MaxNon0 in rows 1..3
  std::int64_t n_records = 0;
  Record_access data;                           // the records and N, the fields per record
  std::string_view title;
  std::string_view base_name;                   // the file is the trimmed base name + ".tvs"
};

// Frame "AIDDIS". The fit-job driver calls it once per fit, after the term
// set-up, when the job asks for the summary and output goes to files.
void aiddis(Error_handler& errh, const Aiddis_args& args);

}  // namespace tarvex
