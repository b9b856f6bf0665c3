// Machine constants, the ifail reporter and the inner product. The extended
// inner product keeps a double-double running sum: every product is split
// exactly (Dekker, with the splitter 2^27 + 1) and added with an exact
// two-sum, so cancellation between terms costs no accuracy.
#include "machine_constants.hpp"

#include <cmath>

namespace tarvex {

double x01aaf(double) { return 3.141592653589793; }

double x02ajf() { return 0x1.0000000000001p-53; }

double x02akf() { return 0x1p-1022; }

double x02alf() { return 1.7976931348623157e308; }

double x02amf() { return 0x1p-1022; }

double r1mach(std::int32_t i) {
  switch (i) {
    case 1:
      return 0x1p-1022;
    case 2:
      return 1.7976931348623157e308;
    case 3:
      return 0x1p-53;
    case 4:
      return 0x1p-52;
    case 5:
      return 0.3010299956639812;
    default:
      return 0.0;
  }
}

std::int32_t p01abf(std::int32_t, std::int32_t ierror, const char*, std::int32_t,
                    const char* const*) {
  return ierror;
}

namespace {

// a = hi + lo exactly, each half with at most 26 significant bits.
void split(double a, double& hi, double& lo) {
  constexpr double splitter = 134217729.0;  // 2^27 + 1
  const double t = splitter * a;
  hi = t - (t - a);
  lo = a - hi;
}

// p + e = a * b exactly.
void two_product(double a, double b, double& p, double& e) {
  p = a * b;
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// s + e = a + b exactly.
void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

}  // namespace

void x03aay(double a, double b, double& s, double& c) {
  double p, pe;
  two_product(a, b, p, pe);
  double t, te;
  two_sum(s, p, t, te);
  te += c + pe;
  s = t + te;
  c = te - (s - t);
}

void x03aaf(X03aaf_args& x) {
  std::int32_t ierror = 0;
  if (x.stepa < 1 || x.stepb < 1) {
    ierror = 1;
  } else if (x.n > 0) {
    const std::int64_t last_a = 1 + (x.n - 1) * x.stepa;
    const std::int64_t last_b = 1 + (x.n - 1) * x.stepb;
    // The arrays themselves bound the reach too: lena and lenb are the
    // caller's word, the arrays' sizes are the truth.
    const bool fits_a = x.a != nullptr && (x.n - 1) * x.stepa < x.lena && last_a <= x.a->ubound();
    const bool fits_b = x.b != nullptr && (x.n - 1) * x.stepb < x.lenb && last_b <= x.b->ubound();
    if (!fits_a || !fits_b) ierror = 2;
  }
  if (ierror != 0) {
    x.ifail = p01abf(x.ifail, ierror, "X03AAF");
    return;
  }
  if (!x.extended) {
    double sum = x.c1;
    for (std::int64_t i = 1; i <= x.n; ++i) {
      sum = std::fma((*x.a)(1 + (i - 1) * x.stepa), (*x.b)(1 + (i - 1) * x.stepb), sum);
    }
    x.sum = sum;
    x.err = 0.0;
  } else {
    double s, c;
    two_sum(x.c1, x.c2, s, c);
    for (std::int64_t i = 1; i <= x.n; ++i) {
      x03aay((*x.a)(1 + (i - 1) * x.stepa), (*x.b)(1 + (i - 1) * x.stepb), s, c);
    }
    x.sum = s;
    x.err = c;
  }
  x.ifail = p01abf(x.ifail, 0, "X03AAF");
}

}  // namespace tarvex
