// Variance-component models: a contiguous block of variance parameters
// (the modelled parameters sigma_m) written as sigma_m = M sigma_n with
// fewer free parameters sigma_n. The entries come from the job's
// "vcm_values" list (else "initial_values"), one per modelled parameter with
// its row of M. Columns that are plain proportions become ordinary ties
// (GLINK and a relative scale); what is left must have linearly independent
// columns, starts at the least-squares fit to the current values, and is
// stored behind the per-parameter scales of GMCON for the parameter update:
//   GMCON(1..NGAMMA)       relative scale of a tied parameter (1.0 where GLINK > 0)
//   GMCON(NGAMMA + 1)      1000 k + r (k = 0: no model left)
//   then M (r x k, row by row), then M G (r x k), G = (M'M)^-1; the rest -88.88.
// The modelled parameters carry GLINK = -(lowest modelled parameter). Input
// errors carry code 6 and end the job; GMCON always exists on return.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "text_output.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// GMCON(NGAMMA + 1) is 1000 k + r, so a model holds fewer than this many rows.
inline constexpr std::int64_t vcm_header_unit = 1000;
// Fill of GMCON before it is written, and of its unused tail.
inline constexpr double gmcon_unset = -99.99;
inline constexpr double gmcon_tail = -88.88;

struct Handle_vcm_args {
  Json_context& json;
  const Json_value* job_root = nullptr;
  std::int64_t first_parameter = 1;             // L (NFRSTG): no entry may name a parameter below it
  const Array1<std::string>& labels;            // the variance-component label of each parameter
  const Text_output* res = nullptr;             // the residual-check file's lines; absent: not written
};

// Frame "HANDLE_VCM".
void handle_vcm(Error_handler& errh, Variance_structure_tables& t, const Handle_vcm_args& a);

// Makes GMCON of `length` (>= NGAMMA) elements when it does not exist yet:
// -99.99 everywhere, then 1.0 / 0.0 by the sign of GLINK over 1..NGAMMA and
// -88.88 after it.
void l_setup_gmcon(Error_handler& errh, std::int64_t ngamma, const Array1<std::int64_t>& glink, Array1<double>& gmcon,
                   std::int64_t length);

// The independence test and the least-squares start of the model held in
// GMCON (k columns, r rows after NGAMMA + 1): M G is stored after M and the
// modelled parameters take their rows of M sigma_n, sigma_n = G M' sigma_m.
// Returns the number of singular or non-positive pivots of M'M.
std::int64_t l_xxxxe(Error_handler& errh, Variance_structure_tables& t, std::int64_t k, std::int64_t r);

}  // namespace tarvex
