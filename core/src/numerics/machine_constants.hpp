// Machine constants of IEEE double precision as the special functions and
// distributions ask for them, the failure reporter behind their ifail
// arguments, and an inner product with an optional double-double mode.
// Nothing here keeps state or writes to the error handler.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

// pi.
double x01aaf(double ignored = 0.0);
// Machine precision: the double just above 2^-53, so that 1 + x02ajf() rounds
// up to the next double while 1 + 2^-53 rounds to 1.
double x02ajf();
// Smallest positive normal number, 2^-1022.
double x02akf();
// Largest finite number.
double x02alf();
// Safe range: the smallest number whose reciprocal does not overflow, 2^-1022.
double x02amf();
// i = 1: 2^-1022; 2: the largest number; 3: 2^-53; 4: 2^-52; 5: log10(2).
// Any other index gives 0.
double r1mach(std::int32_t i);

// The new ifail value of a routine that found error number ierror (0 when it
// succeeded). Prints nothing; the other arguments exist for the callers'
// sake and are not read.
std::int32_t p01abf(std::int32_t ifail, std::int32_t ierror, const char* name = nullptr,
                    std::int32_t nrec = 0, const char* const* records = nullptr);

struct X03aaf_args {
  // in
  const Array1<double>* a = nullptr;
  std::int64_t lena = 0;
  const Array1<double>* b = nullptr;
  std::int64_t lenb = 0;
  std::int64_t n = 0;
  std::int64_t stepa = 1;
  std::int64_t stepb = 1;
  double c1 = 0.0;
  double c2 = 0.0;
  bool extended = false;
  // out
  double sum = 0.0;
  double err = 0.0;
  std::int32_t ifail = 0;
};

// sum = c1 + sum over i = 1..n of a(1 + (i-1) stepa) b(1 + (i-1) stepb).
// Plain mode: fused multiply-adds in order, err = 0. Extended mode: a
// double-double accumulation started from c1 + c2, returned as sum + err.
// ifail 1: a step below 1; 2: the last element lies beyond lena or lenb (or
// beyond the array itself); nothing else is set then.
void x03aaf(X03aaf_args& args);

// One exact step of the double-double accumulation: (s, c) += a * b.
void x03aay(double a, double b, double& s, double& c);

}  // namespace tarvex
