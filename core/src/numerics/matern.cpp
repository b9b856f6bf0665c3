// The Matern correlation matrix of n points, rho = c(nu) t^nu K(nu, t) with
// t = d/phi and c(nu) = 1/(2^(nu-1) Gamma(nu)), and its derivatives in the
// range phi, the smoothness nu, and (for two or more coordinates) the
// anisotropy ratio and angle. Matrices are packed lower triangles: the
// correlation at offset 0 and derivative k at offset k * stride of result.
// A derivative matrix is formed only when its constraint code asks for it
// (below 4, or 5). Inputs that do not fit the arrays are reported as an
// internal error; nothing is written then.
#include <cmath>

#include "lbound_array.hpp"
#include "packed_storage.hpp"
#include "special_functions.hpp"

namespace tarvex {

namespace {

// Single-precision 1e-5, the step of the forward difference in nu.
constexpr double nu_step = 9.999999747378752e-6;
// pi as the smoothness derivative has always used it.
constexpr double pi_nu = 3.141592654;
// Below this scaled distance two points coincide: correlation 1, derivatives 0.
constexpr double coincident = 1e-12;

double matern_constant(double nu) { return 1.0 / (std::pow(2.0, nu - 1.0) * std::tgamma(nu)); }

bool derivative_formed(std::int32_t code) { return code < 4 || code == 5; }

}  // namespace

void g5vmat(Error_handler& errh, const G5vmat_args& g) {
  Frame frame(errh, "G5VMAT");
  const std::int64_t n = g.n;
  const std::int64_t nder = g.nder;
  const std::int64_t len = packed_size(n);
  const bool fits = g.coordinates != nullptr && g.result != nullptr && n >= 0 && nder >= 0 &&
                    g.ncoord >= 1 && g.coordinates->size() >= n * g.ncoord &&
                    g.result->lbound() <= 1 && g.result->ubound() >= nder * g.stride + len &&
                    (nder == 0 || (g.stride >= len && g.codes != nullptr &&
                                   g.codes->lbound() <= 1 && g.codes->ubound() >= nder));
  if (!fits) {
    eht_add(errh, {.message = "array sizes do not match the Matern correlation request",
                   .etype = etype_internal});
    return;
  }
  Array1<std::uint8_t> formed;
  if (!formed.try_allocate(1, nder)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = nder});
    return;
  }
  Array1<double>& r = *g.result;
  const Array1<double>& xy = *g.coordinates;
  for (std::int64_t k = 1; k <= nder; ++k) {
    formed(k) = k <= 4 && derivative_formed((*g.codes)(k)) ? 1 : 0;
    if (formed(k)) {
      for (std::int64_t p = 1; p <= len; ++p) r(k * g.stride + p) = 0.0;
    }
  }
  const auto at = [&](std::int64_t k, std::int64_t i, std::int64_t j) -> double& {
    return r(k * g.stride + packed_lower(i, j));
  };
  const auto want = [&](std::int64_t k) { return k <= nder && formed(k); };

  const double nu = g.nu;
  const double phi = g.phi;
  const double c = matern_constant(nu);
  const double nearest = std::nearbyint(nu);
  const bool integer_nu = std::fabs(nu - nearest) < 1e-6;
  const std::int32_t jnu = static_cast<std::int32_t>(nearest);
  const double psi_nu = want(2) ? g5cpsi(nu) : 0.0;
  const double cos_t = std::cos(g.angle), sin_t = std::sin(g.angle);
  Array1<double> kwork, kint;

  for (std::int64_t i = 1; i <= n; ++i) {
    at(0, i, i) = 1.0;
    for (std::int64_t k = 1; k <= nder; ++k) at(k, i, i) = 0.0;
    for (std::int64_t j = 1; j < i; ++j) {
      double d, u = 0.0, v = 0.0, pp = 0.0, qq = 0.0, ll = 0.0;
      if (g.ncoord == 1) {
        d = std::fabs(xy(i) - xy(j));
      } else {
        const double dx = xy((i - 1) * g.ncoord + 1) - xy((j - 1) * g.ncoord + 1);
        const double dy = xy((i - 1) * g.ncoord + 2) - xy((j - 1) * g.ncoord + 2);
        u = cos_t * dx + sin_t * dy;
        v = cos_t * dy - sin_t * dx;
        pp = g.ratio * std::pow(std::fabs(u), g.lambda);
        qq = std::pow(std::fabs(v), g.lambda) / g.ratio;
        ll = pp + qq;
        d = std::pow(ll, 1.0 / g.lambda);
      }
      const double t = d / phi;
      if (t <= coincident) {
        // The same place: the correlation's limit is 1 and every derivative's is 0.
        at(0, i, j) = 1.0;
        continue;
      }
      double kprev = 0.0;
      const double knu = g5vbek(t, nu, kprev, kwork, g.ize);
      const double tnu = std::pow(t, nu);
      const double rho = c * tnu * knu;
      at(0, i, j) = rho;
      const double ii = c * tnu * t * kprev;

      if (want(1)) at(1, i, j) = ii / phi;

      if (want(2) && t >= 1e-6) {
        double dnu = 0.0;
        const double half = 0.5 * t;
        if (integer_nu) {
          double s = 0.0;
          if (jnu >= 1) {
            std::int32_t ncalc = 0;
            rkbesl(t, 0.0, jnu, g.ize, kint, ncalc);
            double fact = 1.0, power = 1.0;
            for (std::int32_t m = 0; m < jnu; ++m) {
              if (m > 0) {
                fact *= m;
                power *= half;
              }
              s += power * kint(m + 1) / (fact * (nu - m));
            }
          }
          double jfact = 1.0;
          for (std::int32_t m = 2; m <= jnu; ++m) jfact *= m;
          dnu = -c * tnu *
                ((psi_nu - std::log(half)) * knu - 0.5 * jfact * std::pow(half, -nu) * s);
        } else if (std::fabs(rho) >= 1e-4) {
          if (tnu + 1.0 / tnu > 5.0) {
            double kp = 0.0;
            const double kh = g5vbek(t, nu + nu_step, kp, kwork, g.ize);
            dnu = (matern_constant(nu + nu_step) * std::pow(t, nu + nu_step) * kh - rho) / nu_step;
          } else {
            const double sin_nu = std::sin(pi_nu * nu);
            const double vv = std::cos(pi_nu * nu) + sin_nu * psi_nu / pi_nu;
            const double inu = g5vbei(t, nu, g.ize);
            const double z = half * half;
            dnu = -c * tnu * (pi_nu / sin_nu) *
                  (vv * knu + std::log(half) * inu - 0.5 * std::pow(half, -nu) * g5vnus(z, 1.0 - nu) -
                   0.5 * std::pow(half, nu) * g5vnus(z, 1.0 + nu));
          }
        }
        at(2, i, j) = dnu;
      }

      // The anisotropy derivatives need two coordinates; on a line they are 0.
      if (want(3) && g.ncoord >= 2) {
        at(3, i, j) = -(pp - qq) * ii / (ll * g.lambda * g.ratio);
      }
      if (want(4) && g.ncoord >= 2 && std::fabs(u * v) >= 1e-10) {
        const double w = g.lambda == 2.0 ? g.ratio - 1.0 / g.ratio
                                         : g.ratio * std::pow(std::fabs(u), g.lambda - 2.0) -
                                               std::pow(std::fabs(v), g.lambda - 2.0) / g.ratio;
        at(4, i, j) = -ii * u * v * w / ll;
      }
    }
  }
}

}  // namespace tarvex
