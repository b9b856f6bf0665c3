// Bodies of the helpers declared in glm_reference.hpp.
#include "glm_reference.hpp"

namespace tarvex::test {

// Supplies distribution families as sets of closures and fits a two-parameter model with them. The
// fit calls the inverse link, its derivative and the variance in each iteration and the deviance
// once at the end; the link itself is left to callers who need a starting value. Log-link families
// come from glm_log_link, and other links replace its three link functions while keeping variance
// and deviance. Here y log(y / m) takes its limit 0 at y = 0, so deviances accept zero responses.
double glm_xlogx(double y, double m) { return y > 0.0 ? y * std::log(y / m) : 0.0; }

// Using erfc keeps relative accuracy in the lower tail, where 1 + erf would cancel.
double glm_normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double glm_normal_pdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }

Glm_family glm_log_link(std::function<double(double)> variance,
                        std::function<double(double, double, double)> deviance) {
  return {.link = [](double m) { return std::log(m); },
          .mu = [](double e) { return std::exp(e); },
          .dmu = [](double e) { return std::exp(e); },
          .variance = std::move(variance),
          .deviance = std::move(deviance)};
}

// Any link name other than probit or cloglog gives the logit.
Glm_family glm_binomial(const std::string& link) {
  Glm_family f;
  if (link == "probit") {
    f.link = [](double m) {
      // Newton on Phi(e) = m; a start only needs a rough value.
      double e = 0.0;
      // Starting at 0, the steps approach the root from one side, because the curve flattens away
      // from 0. For m = 0.8 the first step is 0.3 / 0.3989, about 0.752, short of the root near
      // 0.842. m must lie strictly between 0 and 1.
      for (int k = 0; k < 60; ++k) e -= (glm_normal_cdf(e) - m) / glm_normal_pdf(e);
      return e;
    };
    f.mu = glm_normal_cdf;
    f.dmu = glm_normal_pdf;
  } else if (link == "cloglog") {
    f.link = [](double m) { return std::log(-std::log(1.0 - m)); };
    f.mu = [](double e) { return 1.0 - std::exp(-std::exp(e)); };
    f.dmu = [](double e) { return std::exp(e) * std::exp(-std::exp(e)); };
  } else {
    f.link = [](double m) { return std::log(m / (1.0 - m)); };
    f.mu = [](double e) { return 1.0 / (1.0 + std::exp(-e)); };
    f.dmu = [](double e) {
      const double m = 1.0 / (1.0 + std::exp(-e));
      return m * (1.0 - m);
    };
  }
  f.variance = [](double m) { return m * (1.0 - m); };
  // The total n enters here, not in the variance, which is per unit. For y = 0, m = 0.5 and n = 10
  // the first term vanishes and the result is 20 log 2, about 13.86.
  f.deviance = [](double y, double m, double n) { return 2.0 * n * (glm_xlogx(y, m) + glm_xlogx(1.0 - y, 1.0 - m)); };
  return f;
}

Glm_family glm_poisson(const std::string& link) {
  // Begin with the log link; a name matched by neither branch below keeps it.
  Glm_family f = glm_log_link([](double m) { return m; },
                              [](double y, double m, double) { return 2.0 * (glm_xlogx(y, m) - (y - m)); });
  if (link == "sqrt") {
    f.link = [](double m) { return std::sqrt(m); };
    f.mu = [](double e) { return e * e; };
    f.dmu = [](double e) { return 2.0 * e; };
  } else if (link == "identity") {
    f.link = [](double m) { return m; };
    f.mu = [](double e) { return e; };
    f.dmu = [](double) { return 1.0; };
  }
  return f;
}

Glm_family glm_gamma(const std::string& link, double nu) {
  // The shape is captured by value, so the returned closures stay valid after this call.
  Glm_family f = glm_log_link([nu](double m) { return m * m / nu; }, [nu](double y, double m, double) {
    return 2.0 * nu * ((y - m) / m - std::log(y / m));
  });
  if (link == "inverse") {
    f.link = [](double m) { return 1.0 / m; };
    f.mu = [](double e) { return 1.0 / e; };
    // The negative sign matters: the IRLS weight squares this derivative, but the working response
    // divides by it.
    f.dmu = [](double e) { return -1.0 / (e * e); };
  } else if (link == "identity") {
    f.link = [](double m) { return m; };
    f.mu = [](double e) { return e; };
    f.dmu = [](double) { return 1.0; };
  }
  return f;
}

Glm_family glm_negative_binomial_log(double theta) {
  return glm_log_link([theta](double m) { return m * (theta + m) / theta; }, [theta](double y, double m, double) {
    // At y = 0 the first term drops out and 2 theta log((theta + m) / theta) remains.
    return 2.0 * (glm_xlogx(y, m) + (theta + y) * std::log((theta + m) / (theta + y)));
  });
}

Glm_family glm_normal_log() {
  return glm_log_link([](double) { return 1.0; }, [](double y, double m, double) { return (y - m) * (y - m); });
}

Irls_result glm_irls(const Glm_family& f, const std::vector<double>& y, const std::vector<double>& x,
                     const std::vector<double>& total, const std::vector<double>& offset, std::vector<double> beta) {
  const std::size_t n = y.size();
  auto off = [&](std::size_t i) { return offset.empty() ? 0.0 : offset[i]; };
  for (int it = 0; it < 200; ++it) {
    double a11 = 0, a12 = 0, a22 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double eta = beta[0] + beta[1] * x[i] + off(i);
      const double m = f.mu(eta), d = f.dmu(eta);
      const double w = total[i] * d * d / f.variance(m);
      // The offset is taken out of the working response because the regression solves for
      // intercept and slope alone.
      const double z = eta - off(i) + (y[i] - m) / d;
      a11 += w;
      a12 += w * x[i];
      a22 += w * x[i] * x[i];
      b1 += w * z;
      b2 += w * z * x[i];
    }
    // Solves the 2 x 2 weighted normal equations by Cramer's rule. The determinant is zero if all
    // x are equal, so x needs at least two distinct values with positive weight.
    const double det = a11 * a22 - a12 * a12;
    const std::vector<double> next{(a22 * b1 - a12 * b2) / det, (a11 * b2 - a12 * b1) / det};
    const double change = std::fabs(next[0] - beta[0]) + std::fabs(next[1] - beta[1]);
    beta = next;
    // The tolerance is absolute, on the summed change of both coefficients; if rounding keeps the
    // change above it, the limit of 200 passes ends the loop.
    if (change < 1e-14) break;
  }
  Irls_result r{beta, 0.0};
  // Means are recomputed because those in the loop belong to the coefficients before the last
  // update.
  for (std::size_t i = 0; i < n; ++i)
    r.deviance += f.deviance(y[i], f.mu(beta[0] + beta[1] * x[i] + off(i)), total[i]);
  return r;
}

}  // namespace tarvex::test
