// Carries the initial-value store into the variance structures once they
// exist: each entry's parameter block is found (a plain term with values
// becomes a one-parameter identity structure of its own), its values are
// set, the job's "initial_values" list is applied by parameter label, and
// then, entry by entry, the equality groups, the parameter-space constraint
// codes, the subsection, the sharing of another term's structure, the
// coordinates and the SING option. The first error ends the work; errors
// without a stated type carry code 6.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "model_description/initial_values_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Fills the parameter labels (one per parameter, NGAMMA of them) under which
// the variance-component table lists the parameters.
using Parameter_labeller = std::function<void(Error_handler&, const Variance_structure_tables&, Array1<std::string>&)>;

struct Force_gamma_args {
  Json_context& json;
  const Json_value* job_root = nullptr;
  const Factor_tables& factors;
  const Term_table& terms;           // NFACTP and NEWORD
  Ainv_mtxs& known;                  // coordinate vectors
  const Initial_values& store;
  Array1<std::string>& labels;       // out
  Parameter_labeller labeller;       // absent: the labels stay empty
};

// Frame "FORCE_GAMMA_INITIAL_VALUES".
void force_gamma_initial_values(Error_handler& errh, const Communication& comm, Variance_structure_tables& t,
                                const Force_gamma_args& a);

// The block of an entry for term factor T and partial-term factor P: first
// parameter f (0 when none), structure s, parameter count n. May append a
// one-parameter identity structure for a plain term (P == T).
void l_find_gamma_id(Error_handler& errh, Variance_structure_tables& t, const Factor_tables& factors,
                     const Term_table& terms, std::int64_t term, std::int64_t partial, std::int64_t& f,
                     std::int64_t& s, std::int64_t& n);

}  // namespace tarvex
