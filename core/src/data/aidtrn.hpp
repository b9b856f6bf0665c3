// The transformation executor: runs the job's compiled program over one data
// record in place, entry by entry, and says whether the record is kept (1),
// dropped (0) or stopped by an invalid date (-1, with a code-6 message).
// Undefined arithmetic makes the field missing and counts it. SEQ keeps its
// previous value in the entry's argument and its run count per field in
// `seqcnt`, which the caller keeps across records. Field numbers were checked
// by the compiler; a hand-built program that names a field outside the row
// reads it as missing and writes nothing there.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/random_streams.hpp"
#include "data/transformation_program_type.hpp"

namespace tarvex {

inline constexpr std::int64_t record_keep = 1;
inline constexpr std::int64_t record_drop = 0;
inline constexpr std::int64_t record_error = -1;

struct Aidtrn_args {
  // in
  std::int64_t record_number = 1;  // r: the data record being transformed, from 1
  // in/out
  std::int64_t* invalid_operations = nullptr;  // undefined results counted here
  Array1<std::int64_t>* seqcnt = nullptr;      // SEQ run counts, one per field (1..LBIN)
};

// row: lower bound 0; position 0 holds 1.0, field f is at position f.
// Returns the record status.
std::int64_t aidtrn(Error_handler& errh, Array1<double>& row, Transformation_program& program,
                    Random_number_generators& random_state, const Aidtrn_args& args);

// Date held as a number to a day number (1 January 1900 is day 1). Layout 1
// day first, 2 year first, 3 day of year. On failure writes the
// "Date error" line on unit 6, leaves value alone and returns false.
bool julian(double& value, double layout);

}  // namespace tarvex
