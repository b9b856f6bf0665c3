// The trimmed name of factor f of the factor table, as the term set-up and
// the design rows quote it in their messages.
#pragma once

#include <cstdint>
#include <string>

#include "model_description/factor_tables.hpp"
#include "string_utilities.hpp"

namespace tarvex {

inline std::string trimmed_factor_name(const Factor_tables& t, std::int64_t f) {
  if (f < 1 || f > t.facnam.a.ubound()) return {};
  return std::string(without_trailing_blanks(t.facnam.a(f)));
}

}  // namespace tarvex
