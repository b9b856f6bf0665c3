// Generalised linear model arithmetic written from the textbook definitions,
// independent of the library, as the reference of the GLM tests: the family
// of a distribution and link (inverse link, its derivative, the variance
// function, the link itself for a start, the unit deviance), and a fit of
// an intercept and a slope by iteratively reweighted least squares.
//
// Use:
//   const test::Glm_family f = test::glm_binomial("probit");
//   test::Irls_result r = test::glm_irls(f, y_per_unit_total, x, total, offset, {0.0, 0.0});
//   r.beta[0], r.beta[1], r.deviance
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace tarvex::test {

struct Glm_family {
  std::function<double(double)> link;      // g(mu), for a start
  std::function<double(double)> mu;        // inverse link
  std::function<double(double)> dmu;       // dmu/deta
  std::function<double(double)> variance;  // V(mu) per unit of the prior weight
  std::function<double(double, double, double)> deviance;  // unit deviance of (y, mu, total)
};

double glm_xlogx(double y, double m);
double glm_normal_cdf(double x);
double glm_normal_pdf(double x);

// The log link's arithmetic with the given variance and unit deviance.
Glm_family glm_log_link(std::function<double(double)> variance, std::function<double(double, double, double)> deviance);

// y a proportion of the total n.
Glm_family glm_binomial(const std::string& link);

Glm_family glm_poisson(const std::string& link);

// Gamma of shape nu: V = mu^2 / nu.
Glm_family glm_gamma(const std::string& link, double nu);

// Negative binomial of shape theta: V = mu (theta + mu) / theta.
Glm_family glm_negative_binomial_log(double theta);

// Normal with the log link.
Glm_family glm_normal_log();

struct Irls_result {
  std::vector<double> beta;
  double deviance = 0.0;
};

// Fisher scoring on eta = b0 + b1 x + offset (offset empty: none), y given
// per unit total; the deviance at the end.
Irls_result glm_irls(const Glm_family& f, const std::vector<double>& y, const std::vector<double>& x,
                     const std::vector<double>& total, const std::vector<double>& offset, std::vector<double> beta);

}  // namespace tarvex::test
