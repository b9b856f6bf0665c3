// Whether a model term stays out of the equations of a pass: a term of a
// positive submodel takes part only in that submodel's pass, a dropped term
// in none. The equations of a term kept out are empty. Marks are the fit
// state's term marks; pass_mark is 0 in an ordinary pass.
#pragma once

#include <cstdint>

namespace tarvex {

inline bool term_kept_out(std::int64_t mark, std::int64_t pass_mark) {
  return pass_mark == 0 ? mark > 0 : (mark > 0 && mark != pass_mark);
}

}  // namespace tarvex
