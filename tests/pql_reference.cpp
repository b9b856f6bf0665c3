// Bodies of the helpers declared in pql_reference.hpp.
#include "pql_reference.hpp"

namespace tarvex::test {

// Alternates between linearising the model at the current eta and solving the resulting linear
// mixed model with reml_evaluate, until eta settles or 500 rounds have run. Each round rebuilds
// m.y and the diagonal of m.R from eta, moves fit.var towards a zero score for those working
// values, and forms the next eta from the solution. fit.var carries over between rounds.
Pql_fit pql_reference(const Glm_family& f, const Pql_data& d) {
  const std::size_t n = d.y.size();
  const i64 q = d.groups, p = d.X.cols;
  Mat Z(static_cast<i64>(n), q);
  for (std::size_t i = 0; i < n; ++i) Z(static_cast<i64>(i + 1), d.group[i]) = 1.0;
  auto weight = [&](std::size_t i) { return d.weight.empty() ? 1.0 : d.weight[i]; };
  auto offset = [&](std::size_t i) { return d.offset.empty() ? 0.0 : d.offset[i]; };
  double mean = 0.0;
  for (double v : d.y) mean += v / static_cast<double>(n);
  std::vector<double> eta(n, f.link(mean));
  Pql_fit fit;
  fit.var = d.held_var > 0.0 ? d.held_var : 0.2;
  Reml_model m;
  m.X = d.X;
  m.y.resize(n);
  m.R = Mat(static_cast<i64>(n), static_cast<i64>(n));
  for (int outer = 0; outer < 500 && !fit.converged; ++outer) {
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = f.mu(eta[i]), dmu = f.dmu(eta[i]);
      // The offset is taken out here because the working model has no term for it; the new eta
      // below adds it back.
      m.y[i] = eta[i] - offset(i) + (d.y[i] - mu) / dmu;
      m.R(static_cast<i64>(i + 1), static_cast<i64>(i + 1)) = d.scale * f.variance(mu) / (weight(i) * dmu * dmu);
    }
    // The solution is taken at the variance whose score is zero.
    Reml_result r;
    for (int inner = 0; inner < 100; ++inner) {
      m.random = {{.Z = Z, .G = fit.var * Mat::identity(q), .dG = {Mat::identity(q)}}};
      r = reml_evaluate(m);
      if (d.held_var > 0.0) break;
      const double step = r.scores[0] / r.ai(1, 1);
      // Leaving before the update keeps r, and so the solution read below, at the current fit.var.
      if (std::fabs(step) < 1e-13 * (1.0 + fit.var)) break;
      // A downward step can at most halve the variance, which keeps it positive: 0.2 with a step
      // of -0.5 becomes 0.1.
      fit.var = std::max(fit.var + step, 0.5 * fit.var);
    }
    fit.beta.assign(static_cast<std::size_t>(p), 0.0);
    for (i64 j = 1; j <= p; ++j) fit.beta[static_cast<std::size_t>(j - 1)] = r.solution(j, 1);
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double next = r.solution(p + d.group[i], 1) + offset(i);
      for (i64 j = 1; j <= p; ++j) next += d.X(static_cast<i64>(i + 1), j) * r.solution(j, 1);
      change = std::max(change, std::fabs(next - eta[i]));
      eta[i] = next;
    }
    fit.converged = change < 1e-11;
    fit.equations = r;
  }
  return fit;
}

}  // namespace tarvex::test
