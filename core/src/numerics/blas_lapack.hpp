// The BLAS and LAPACK routines the library calls, declared once.
//
// They are called through their Fortran symbols (trailing underscore): every
// argument by address, integers of 32 bits, and one hidden length argument per
// character argument, appended after the visible ones. Counts of the library
// are 64-bit; they are narrowed with blas_narrow(), which refuses a value that
// does not fit so that no order silently wraps. blas_set_threads() is the one
// place that sets the BLAS thread count; the library calls it during a fit
// (never at load time), so that BLAS stays single-threaded when it is called
// from inside OpenMP regions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "error_handler_type.hpp"

namespace tarvex {

using blas_int = std::int32_t;
using fortran_strlen = std::size_t;

}  // namespace tarvex

extern "C" {
// BLAS
void dgemm_(const char* transa, const char* transb, const tarvex::blas_int* m,
            const tarvex::blas_int* n, const tarvex::blas_int* k, const double* alpha,
            const double* a, const tarvex::blas_int* lda, const double* b,
            const tarvex::blas_int* ldb, const double* beta, double* c,
            const tarvex::blas_int* ldc, tarvex::fortran_strlen transa_len,
            tarvex::fortran_strlen transb_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const tarvex::blas_int* m,
            const tarvex::blas_int* n, const double* alpha, const double* a, const tarvex::blas_int* lda, double* b,
            const tarvex::blas_int* ldb, tarvex::fortran_strlen side_len, tarvex::fortran_strlen uplo_len,
            tarvex::fortran_strlen transa_len, tarvex::fortran_strlen diag_len);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const tarvex::blas_int* m,
            const tarvex::blas_int* n, const double* alpha, const double* a, const tarvex::blas_int* lda, double* b,
            const tarvex::blas_int* ldb, tarvex::fortran_strlen side_len, tarvex::fortran_strlen uplo_len,
            tarvex::fortran_strlen transa_len, tarvex::fortran_strlen diag_len);
void dsyrk_(const char* uplo, const char* trans, const tarvex::blas_int* n, const tarvex::blas_int* k,
            const double* alpha, const double* a, const tarvex::blas_int* lda, const double* beta, double* c,
            const tarvex::blas_int* ldc, tarvex::fortran_strlen uplo_len, tarvex::fortran_strlen trans_len);
void dgemv_(const char* trans, const tarvex::blas_int* m, const tarvex::blas_int* n,
            const double* alpha, const double* a, const tarvex::blas_int* lda, const double* x,
            const tarvex::blas_int* incx, const double* beta, double* y, const tarvex::blas_int* incy,
            tarvex::fortran_strlen trans_len);

// LAPACK
void dpotrf_(const char* uplo, const tarvex::blas_int* n, double* a, const tarvex::blas_int* lda,
             tarvex::blas_int* info, tarvex::fortran_strlen uplo_len);
void dtrtri_(const char* uplo, const char* diag, const tarvex::blas_int* n, double* a,
             const tarvex::blas_int* lda, tarvex::blas_int* info, tarvex::fortran_strlen uplo_len,
             tarvex::fortran_strlen diag_len);
void dlauum_(const char* uplo, const tarvex::blas_int* n, double* a, const tarvex::blas_int* lda,
             tarvex::blas_int* info, tarvex::fortran_strlen uplo_len);
void dsytrf_(const char* uplo, const tarvex::blas_int* n, double* a, const tarvex::blas_int* lda,
             tarvex::blas_int* ipiv, double* work, const tarvex::blas_int* lwork,
             tarvex::blas_int* info, tarvex::fortran_strlen uplo_len);
void dsytri_(const char* uplo, const tarvex::blas_int* n, double* a, const tarvex::blas_int* lda,
             const tarvex::blas_int* ipiv, double* work, tarvex::blas_int* info,
             tarvex::fortran_strlen uplo_len);
void dsyev_(const char* jobz, const char* uplo, const tarvex::blas_int* n, double* a,
            const tarvex::blas_int* lda, double* w, double* work, const tarvex::blas_int* lwork,
            tarvex::blas_int* info, tarvex::fortran_strlen jobz_len, tarvex::fortran_strlen uplo_len);
void dsyevd_(const char* jobz, const char* uplo, const tarvex::blas_int* n, double* a,
             const tarvex::blas_int* lda, double* w, double* work, const tarvex::blas_int* lwork,
             tarvex::blas_int* iwork, const tarvex::blas_int* liwork, tarvex::blas_int* info,
             tarvex::fortran_strlen jobz_len, tarvex::fortran_strlen uplo_len);

// OpenBLAS's thread control. Weak, so that a BLAS without it still links; the
// setter below then does nothing.
void openblas_set_num_threads(int num_threads) __attribute__((weak));
int openblas_get_num_threads(void) __attribute__((weak));
}

namespace tarvex {

inline constexpr std::int64_t blas_int_max = std::numeric_limits<blas_int>::max();

// True when value can be passed as a BLAS/LAPACK integer.
inline bool blas_int_fits(std::int64_t value) {
  return value >= std::numeric_limits<blas_int>::min() && value <= blas_int_max;
}

// Narrows value into out. A value that does not fit adds a terminating error
// naming `what` and the value, and returns false (out is then 0).
bool blas_narrow(Error_handler& errh, std::int64_t value, blas_int& out, std::string_view what);

// dgemm and dgemv with 64-bit counts that the caller has already checked to
// fit (blas_int_fits): C := alpha op(A) op(B) + beta C and y := alpha op(A) x
// + beta y, column-major. Calls with m or n zero are skipped, leaving C or y
// as they are (also when beta is not 1).
inline void blas_dgemm(char transa, char transb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha,
                       const double* a, std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c,
                       std::int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  const blas_int mm = static_cast<blas_int>(m), nn = static_cast<blas_int>(n), kk = static_cast<blas_int>(k);
  const blas_int la = static_cast<blas_int>(lda), lb = static_cast<blas_int>(ldb), lc = static_cast<blas_int>(ldc);
  dgemm_(&transa, &transb, &mm, &nn, &kk, &alpha, a, &la, b, &lb, &beta, c, &lc, 1, 1);
}
inline void blas_dgemv(char trans, std::int64_t m, std::int64_t n, double alpha, const double* a, std::int64_t lda,
                       const double* x, std::int64_t incx, double beta, double* y, std::int64_t incy) {
  if (m <= 0 || n <= 0) return;
  const blas_int mm = static_cast<blas_int>(m), nn = static_cast<blas_int>(n), la = static_cast<blas_int>(lda);
  const blas_int ix = static_cast<blas_int>(incx), iy = static_cast<blas_int>(incy);
  dgemv_(&trans, &mm, &nn, &alpha, a, &la, x, &ix, &beta, y, &iy, 1);
}

// dtrsm and dtrmm with 64-bit counts checked by the caller: B := alpha
// op(A)^-1 B and alpha op(A) B (side 'L'), or B op(A)^-1 and B op(A) (side
// 'R'), A triangular; dsyrk: C := alpha op(A) op(A)' + beta C on one
// triangle of C. Skipped when m or n is zero.
using Blas_triangular = void(const char*, const char*, const char*, const char*, const blas_int*, const blas_int*,
                             const double*, const double*, const blas_int*, double*, const blas_int*, fortran_strlen,
                             fortran_strlen, fortran_strlen, fortran_strlen);
inline void blas_triangular(Blas_triangular* fn, char side, char uplo, char transa, char diag, std::int64_t m,
                            std::int64_t n, double alpha, const double* a, std::int64_t lda, double* b,
                            std::int64_t ldb) {
  if (m <= 0 || n <= 0) return;
  const blas_int mm = static_cast<blas_int>(m), nn = static_cast<blas_int>(n);
  const blas_int la = static_cast<blas_int>(lda), lb = static_cast<blas_int>(ldb);
  fn(&side, &uplo, &transa, &diag, &mm, &nn, &alpha, a, &la, b, &lb, 1, 1, 1, 1);
}
inline void blas_dtrsm(char side, char uplo, char transa, char diag, std::int64_t m, std::int64_t n, double alpha,
                       const double* a, std::int64_t lda, double* b, std::int64_t ldb) {
  blas_triangular(dtrsm_, side, uplo, transa, diag, m, n, alpha, a, lda, b, ldb);
}
inline void blas_dtrmm(char side, char uplo, char transa, char diag, std::int64_t m, std::int64_t n, double alpha,
                       const double* a, std::int64_t lda, double* b, std::int64_t ldb) {
  blas_triangular(dtrmm_, side, uplo, transa, diag, m, n, alpha, a, lda, b, ldb);
}
inline void blas_dsyrk(char uplo, char trans, std::int64_t n, std::int64_t k, double alpha, const double* a,
                       std::int64_t lda, double beta, double* c, std::int64_t ldc) {
  if (n <= 0) return;
  const blas_int nn = static_cast<blas_int>(n), kk = static_cast<blas_int>(k);
  const blas_int la = static_cast<blas_int>(lda), lc = static_cast<blas_int>(ldc);
  dsyrk_(&uplo, &trans, &nn, &kk, &alpha, a, &la, &beta, c, &lc, 1, 1);
}

// Sets the number of threads BLAS may use (at least 1). Returns false when the
// linked BLAS offers no thread control.
bool blas_set_threads(int threads);

// The current BLAS thread count, or 0 when the linked BLAS cannot tell.
int blas_get_threads();

}  // namespace tarvex
