// Whether the residual scale of a fit is known rather than profiled.
#pragma once

#include <cstdint>

#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// The scale parameter p of the residual is known, not profiled out of the
// likelihood: fixed by the job (code F), or, in a single-trait fit of one
// residual section, held at its bound (code B) because the residual
// variance's maximum lies at zero.
inline bool residual_scale_known(const Variance_structure_tables& vs, std::int64_t p) {
  if (p < 1 || p > vs.gcon.ubound()) return false;
  const std::int64_t code = vs.gcon(p);
  return code == gcon_fixed || (code == gcon_boundary && vs.nsect == 1 && vs.ntrt == 1);
}

}  // namespace tarvex
