// The values that transformed covariates of a model term (the codes -16 ..
// -23: sin, cos, sqr, exp, inv, log, agt, alt; and pow) enter for a value
// x of their variable, as the design rows enter them; a prediction at x
// takes the same values, so that it is x'b for a record at x.
#pragma once

#include <cmath>
#include <cstdint>

namespace tarvex::covariate_transform {

inline constexpr std::int64_t code_sin = -16;
inline constexpr std::int64_t code_cos = -17;
inline constexpr std::int64_t code_sqr = -18;
inline constexpr std::int64_t code_exp = -19;
inline constexpr std::int64_t code_inv = -20;
inline constexpr std::int64_t code_log = -21;
inline constexpr std::int64_t code_agt = -22;
inline constexpr std::int64_t code_alt = -23;
inline constexpr std::int64_t code_pow = -30;
inline constexpr double two_pi = 6.283185308;

inline bool is_transform(std::int64_t code) { return code <= code_sin && code >= code_alt; }

// The transformation of codes -16 .. -23 of value x with constant c; false
// when the result is out of range (the design takes it as missing).
inline bool transform(std::int64_t code, double x, double c, double& out) {
  const double v = x + c;
  switch (code) {
    case code_sin: out = std::sin(x * two_pi / c); return true;
    case code_cos: out = std::cos(x * two_pi / c); return true;
    case code_sqr: if (v < 0.0) return false; out = std::sqrt(v); return true;
    case code_exp: if (std::abs(v) > 35.0) return false; out = std::exp(v); return true;
    case code_inv: if (v == 0.0) return false; out = 1.0 / v; return true;
    case code_log: if (v <= 0.0) return false; out = std::log(v); return true;
    case code_agt: out = x > c ? 1.0 : 0.0; return true;
    case code_alt: out = x < c ? 1.0 : 0.0; return true;
    default: out = x; return true;
  }
}

// The power rule: exponent code p (1000 x the exponent).
inline double power_of(double v, std::int64_t p) {
  if (p == 1000) return v;
  if (p == 2000) return v * v;
  if (p == 3000) return v * v * v;
  return static_cast<double>(std::pow(static_cast<float>(v), static_cast<float>(p) * 0.001f));
}

// The entry of a pow term with exponent code p and constant c at x; false
// when the term enters nothing (x + c below 1e-9 for a power other than 1,
// 2 or 3).
inline bool pow_entry(double x, double c, std::int64_t p, double& out) {
  const double v = x + c;
  if (p == 1000 || p == 2000 || p == 3000) {
    out = power_of(v, p);
    return true;
  }
  if (v < 1e-9) return false;
  out = p == -1000 ? 1.0 / v : power_of(v, p);
  return true;
}

}  // namespace tarvex::covariate_transform
