// The per-field description of a data record that the variable definitions
// produce besides the factor tables: the field codes (0 a number, c > 0 a
// factor keyed by FLLKEY column c, -1000 - c the same with its kind inferred
// from its labels, -1 a pedigree identifier), the number of fields read from
// each record, the auxiliary per-factor word and each variable's first field.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int16_t fldfac_pedigree = -1;
inline constexpr std::int64_t fldfac_inferred_base = -1000;
inline constexpr std::int64_t facaux_variable = 7500;
// A record may hold at most this many fields: sizes from the job stay bounded.
inline constexpr std::int64_t max_record_fields = std::int64_t{1} << 24;

struct Data_fields {
  Array1<std::int16_t> fldfac;       // FLDFAC, one per field (1..LBIN)
  std::int64_t lread = 0;            // fields read from each data record
  Array1<std::int64_t> facaux;       // FACAUX, one per factor
  Array1<std::int64_t> first_field;  // per variable: its first field number
};

}  // namespace tarvex
