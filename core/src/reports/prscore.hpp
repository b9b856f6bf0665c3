// prscore: the score file ".sco" (one line per variance parameter of the
// last iteration: value, codes, score and a code) and the AI-matrix file
// ".aim" (the lower triangle of the average-information matrix on the score
// positions of the parameters written). Parameters with type code 0 or a
// missing marker are left out and take no score position; the skip
// position is a score position no parameter uses. Frame "PRSCORE". A file
// that cannot be opened is a terminating error naming it.
#pragma once

#include <cstdint>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Prscore_args {
  const Array1<double>& score;        // by score position
  const Array1<double>& gammas;       // 1..n
  const Array1<double>& ai;           // packed lower triangle on the score positions
  const Array1<std::int64_t>& type_codes;
  std::int64_t skip_position = 0;
  const Array1<std::int64_t>& codes;
  std::int64_t n = 0;
  const Array1<double>& markers;
  const Array1<std::int64_t>& constraint_codes;
  std::string_view file_root;
  std::string_view status = "replace";
};

void prscore(Error_handler& errh, const Prscore_args& a);

}  // namespace tarvex
