// Helpers shared by the special-function sources; not part of the library's
// interface.
#pragma once

namespace tarvex::detail {

// 1/Gamma(1 + z) - 1 for |z| <= 0.5 (Taylor series, no cancellation at 0).
double recip_gamma_1p_minus_1(double z);
// (1/Gamma(1-mu) - 1/Gamma(1+mu)) / (2 mu) for |mu| <= 0.5, by its Taylor series.
double temme_gamma1(double mu);
// exp(x^2) erfc(x) for x >= 0, with no cut-off: the erfc expansion before its
// exp(-x^2) factor.
double erfc_scaled(double x);
// exp(z) - 1 without cancellation near 0.
double exp_minus_1(double z);

}  // namespace tarvex::detail
