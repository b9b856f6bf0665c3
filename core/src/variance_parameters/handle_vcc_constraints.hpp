// Variance-parameter constraints: each "vcc_constraint" line of the job ties
// a set of variance parameters so that every member is a fixed multiple of
// the set's first (lowest) parameter. Items are parameter numbers (those of
// the parameter file) or model-term names (their term-level parameter), each
// with an optional sign, "*coefficient" and ":last" of a range; "!DO n" (or
// "!BL n") repeats every item over n consecutive parameters and "!OF n"
// shifts the numbers of this and every later line. A member records its set
// in GLINK and its scale in GMCON, and takes its first parameter's value
// times the scale. Errors name the line's problem and list the parameters
// that can be constrained; an error ends the job.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "model_description/factor_tables.hpp"
#include "text_output.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

struct Handle_vcc_args {
  Json_context& json;
  const Json_value* job_root = nullptr;
  const Factor_tables& factors;     // the factor names
  const Term_table& terms;          // NFACTP and NEWORD
  const Text_output* res = nullptr; // the residual-check file's lines; absent: not written
};

// Frame "HANDLE_VCC_CONSTRAINTS".
void handle_vcc_constraints(Error_handler& errh, Variance_structure_tables& t, const Handle_vcc_args& a);

// One constraint line. `offset` is the job's VCC offset (in/out); `issue`
// (out) asks the caller to report the line as faulty JSON input. Frame "AIVCC".
void aivcc(Error_handler& errh, std::string line, Variance_structure_tables& t, const Handle_vcc_args& a,
           std::int64_t& offset, bool& issue);

}  // namespace tarvex
