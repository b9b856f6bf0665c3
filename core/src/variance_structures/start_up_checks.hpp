// Guards around the structure set-up: starte (the trait covariances that
// give starting values, with warnings about tiny or missing traits), chkstr
// (compacting the parameter vectors after overlays emptied structures) and
// structurecheck (rows against sections, one variance scale per section and
// per structured term, the over-parameterised and over-free warnings, and a
// variance parameter added to a term whose structures carry none). Stored
// positions follow every parameter that is moved, removed or inserted.
#pragma once

#include <cstdint>

#include "alloc_utils.hpp"
#include "model_description/factor_names_type.hpp"
#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// The closing entry of the packed trait covariances.
inline constexpr double starte_closing_value = -0.000919191;
inline constexpr double starte_tiny_variance = 1e-5;

struct Starte_args {
  const Array2<double>& y;  // responses (trait, record); -1e-37 missing
  Array1<double>& v;        // out: T(T+1)/2 + 1 entries
  std::int64_t n_traits;    // T
  std::int64_t n_records;   // N
  double e = 0.7;
  double f = 0.5;
  std::int64_t distribution = 1;
};
// Frame "STARTE".
void starte(Error_handler& errh, const Communication& comm, const Starte_args& a);

// Removes every run of absent parameters after position NFACTP + 1.
void chkstr(Variance_structure_tables& t, std::int64_t nfactp);

struct Structurecheck_args {
  std::int64_t nfactp;
  const Factor_names& facnam;
  std::int64_t first_family_setting = 1;
  std::int64_t weight_column = 0;
  std::int64_t aipenalty = 0;
  std::int64_t rows_formed = 0;
  std::int64_t missing_value_policy = 0;
};
// Frame "STRUCTURECHECK".
void structurecheck(Error_handler& errh, Variance_structure_tables& t, const Structurecheck_args& a);

}  // namespace tarvex
