// Functions of variance components with first-order (delta-method)
// variances: a linear function, a ratio, a correlation, a product, a copy
// and a square root. Those that create components append the value and its
// whole covariance row to the working set, so later lines can combine the
// new component with any other. An appended component is handled as the
// linear function g'theta of the components it is made from (g its gradient
// there), so its covariance with component i is sum_j g_j V(j, i) and its
// variance g'Vg; for the linear function this is exact.
//
// Every appending routine returns false (with a message on the handler) when
// it could not append: too many components, memory, or an input it refuses.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "reports/vpredict_working_set.hpp"

namespace tarvex {

// One term of a gradient: component number and derivative.
using Vc_gradient = std::vector<std::pair<std::int64_t, double>>;

// Appends component n + 1 with the given value and gradient (indices 1..n).
bool vps_append(Error_handler& errh, Vpredict_set& ws, double value, const Vc_gradient& g);

// theta(n+1) = k(n+1) + sum_{i<=n} k(i) theta(i); k holds at least n + 1
// elements. Frame "VCCALC1".
bool vccalc1(Error_handler& errh, Vpredict_set& ws, const Array1<double>& k);

struct Vc_estimate {
  double value = 0.0;
  double se = 0.0;  // sqrt of the variance when positive, else the variance itself
};

// theta(a)/theta(b), not appended; 0 and 0 for an unusable input (an index
// beyond n, theta(a) = 0 or theta(b) <= 0).
Vc_estimate vccalc2(const Vpredict_set& ws, std::int64_t a, std::int64_t b);

// theta(b)/sqrt(theta(a) theta(c)), not appended; 0 and 0 for an index beyond
// n or a variance <= 0.
Vc_estimate vccalc3(const Vpredict_set& ws, std::int64_t a, std::int64_t b, std::int64_t c);

// Appends theta(a) theta(b); `se` receives the square root of its variance
// (not a number when the variance is negative). Frame "VCCALC4".
bool vccalc4(Error_handler& errh, Vpredict_set& ws, std::int64_t a, std::int64_t b, double& se);

// Copies component J into position I (1 <= I <= n + 1, 1 <= J <= n): value,
// variance and every covariance; I = n + 1 appends. Frame "VCCALC5".
bool vccalc5(Error_handler& errh, Vpredict_set& ws, std::int64_t I, std::int64_t J);

// Appends sqrt|theta(b)|. A negative value is used without its sign, with a
// warning. A zero value has no derivative there: it is refused with a
// message naming the component, and nothing is appended.
bool l_vsqrt(Error_handler& errh, Vpredict_set& ws, std::int64_t b);

}  // namespace tarvex
