// The variance-component part of the end-of-fit report: "TABLE_VARCOMP"
// (one row per variance parameter, labelled by varcomp_table_guts) with its
// footnotes, and "TABLE_VARVAR", the variance matrix of the estimated
// parameters. A fit with a single residual variance that is not fixed shows
// its parameters as ratios to it (the gamma form) beside the components;
// the estimates and their variance matrix are then converted to the
// variance scale by the delta method. Frame "CHUNK_OF_AIDRPT".
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "text_output.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

struct Chunk_of_aidrpt_args {
  // in
  bool print = false;                             // listing and .vvp output
  std::int64_t count = 0;                         // > 1 with print: the .vvp heading line
  std::int64_t rbg_samples = 0;                   // random-sample averages
  const Variance_structure_tables& vs;            // estimates, types, codes, structures, sections
  const Term_table& terms;
  const Factor_tables& factors;
  const Array1<std::string>& class_names;
  const Array2<std::int64_t>& position_map;       // row 1: AI position of each parameter (0 none)
  std::int64_t nvp = 0;                           // order of `w`
  double residual_variance = 1.0;                 // sigma^2 of the gamma form
  // in, passed on to the row builder
  const Array1<double>* previous = nullptr;
  const Array1<std::int64_t>* bound_count = nullptr;
  const Array1<std::int64_t>* skip = nullptr;
  const Array1<std::int64_t>* term_position = nullptr;
  std::int64_t singularity_position = 0;
  std::int64_t weight_count = 0;
  const Text_output* out = nullptr;               // listing (7), .vvp (10), .res (11)
  // in/out: packed variance matrix of the estimates (the inverse AI matrix)
  Array1<double>& w;
};

struct Chunk_of_aidrpt_result {
  bool gamma_form = false;
  double scale = 1.0;       // sigma^2 in the gamma form, else 1
  double sqrt_scale = 1.0;  // multiplies the standard errors of the solutions
};

Chunk_of_aidrpt_result chunk_of_aidrpt(Error_handler& errh, const Communication& comm, Output_table_store& store,
                                       const Chunk_of_aidrpt_args& a);

// Fills `sigma` (by AI position) with the estimates on the variance scale
// and converts the packed variance matrix `w` of order nvp to match:
// correlation-like types keep their value, loadings are multiplied by the
// residual standard deviation, the rest by the residual variance; the scale
// parameter's own position stays 0.
void l_rescale_loadings(Error_handler& errh, const Array1<double>& gammas, const Array1<std::int64_t>& types,
                        const Array2<std::int64_t>& position_map, std::int64_t ngamma, std::int64_t scale_parameter,
                        double scale, Array1<double>& w, std::int64_t nvp, Array1<double>& sigma);

// Delta method on the packed symmetric matrix V of order b for p_e' =
// f(p_e, p_c) with df/dp_e = t and df/dp_c = l.
void l_gconvert(Array1<double>& v, std::int64_t b, std::int64_t e, std::int64_t c, double t, double l);

}  // namespace tarvex
