// The compiler of the data transformation language: one variable's
// "transformations" texts become entries of the job's transformation program.
// Each text is tried against the arithmetic grammar, the keyword-function
// grammar and the missing-value/drop grammar in that order; the first that
// matches wins. Errors are code-6 messages on the handler (the caller stops on
// the terminate flag); SEED reseeds the job's random streams while compiling.
// Field numbers a text names (V<n> targets, field operands, ARCV totals, the
// fields that MM and RESCALE span) are checked against the record's field
// count here, so the executor never reads outside the row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "alloc_utils.hpp"
#include "model_description/factor_names_type.hpp"
#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "numerics/random_streams.hpp"
#include "data/transformation_program_type.hpp"

namespace tarvex {

// What the compiler knows of the variables defined so far.
struct Transformation_context {
  // in
  std::int64_t current_field = 1;       // first field of the variable being compiled
  std::string variable_name;            // as written in the JSON, for messages
  std::int64_t nfact = 0;               // NFACT: variables defined so far (names that may be named)
  const Factor_names* facnam = nullptr;  // FACNAM
  const Array1<std::int64_t>* nlev = nullptr;  // NLEV: fields of each variable
  std::int64_t lbin = 0;                // LBIN: fields of a record; field numbers are checked against it
};

// Frame "PROCESS_DATA_TRANSFORMATIONS_FROM_JPTR". Compiles the variable's
// "transformations" member (absent or empty: nothing).
void process_data_transformations_from_jptr(Error_handler& errh, Json_context& json, const Json_value* variable,
                                            Transformation_program& program, Random_number_generators& random_state,
                                            const Transformation_context& context);

// Compiles one text with `target` as the current target (changed by V<n> and
// TARGET). Returns false and adds the unknown-transformation message when no
// grammar matches.
bool compile_transformation_text(Error_handler& errh, std::string_view text, std::int64_t& target,
                                 Transformation_program& program, Random_number_generators& random_state,
                                 const Transformation_context& context);

// The three grammars; each returns whether the text matched.
bool process_maths_transformations(Error_handler& errh, std::int64_t& target, std::string_view text,
                                   Transformation_program& program, const Transformation_context& context);
bool process_function_transformations(Error_handler& errh, std::int64_t target, std::string_view text,
                                      Transformation_program& program, Random_number_generators& random_state,
                                      const Transformation_context& context);
bool process_miss_drop_transformations(Error_handler& errh, std::int64_t target, std::string_view text,
                                       Transformation_program& program, const Transformation_context& context);

// Splits a text into left part, operator and right part (see the compiler's
// notes); missing/drop mode (default on) also splits "D5", "DV5", "M-9", "D*".
void split_maths_op_string(std::string_view text, std::string& left, std::string& op, std::string& right,
                           bool miss_drop_mode = true);

// SEED n: the seed word becomes nint(n) and streams 1..10 are reseeded in turn.
void reseed_transformation_streams(Random_number_generators& random_state, std::int32_t seed);

// Frame "CHECKTRN". A notice for each assignment to a field read from the file.
void checktrn(Error_handler& errh, std::int64_t lread, const Transformation_program& program);

}  // namespace tarvex
