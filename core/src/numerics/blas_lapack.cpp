// Narrowing of counts for the 32-bit BLAS/LAPACK interface and the BLAS
// thread control (see blas_lapack.hpp).
#include "numerics/blas_lapack.hpp"

#include <string>

namespace tarvex {

bool blas_narrow(Error_handler& errh, std::int64_t value, blas_int& out, std::string_view what) {
  if (blas_int_fits(value)) {
    out = static_cast<blas_int>(value);
    return true;
  }
  // For example, 2147483648 is one past blas_int_max and lands here; the zero is itself a legal
  // count, so only the return value tells failure.
  out = 0;
  std::string text = "size ";
  text += what;
  text += " = " + std::to_string(value) +
          " does not fit the 32-bit integers of the BLAS/LAPACK interface";
  eht_add(errh, Eht_add_args{.message = text,
                             .etype = etype_error,
                             .ecode = ehc_not_implemented,
                             .terminate = true,
                             .iv = value});
  return false;
}

bool blas_set_threads(int threads) {
  // The weak symbol has a null address when the linked BLAS lacks it, so it must be tested before
  // the call.
  if (openblas_set_num_threads == nullptr) return false;
  // Requests of 0 or -3 both become 1.
  openblas_set_num_threads(threads < 1 ? 1 : threads);
  return true;
}

int blas_get_threads() {
  if (openblas_get_num_threads == nullptr) return 0;
  return openblas_get_num_threads();
}

}  // namespace tarvex
