// k-fold cross validation through the exported C interface ("kcv" with
// "foldfactor"): each level of the cross-validated factor belongs to one
// fold; its cross-validated effect must be the prediction from a REML refit
// on the other folds' records, computed here with the dense REML engine
// (tests/reml_reference.hpp), and its standard effect that of the fit on
// all records. The factor is a random term with an autoregressive
// correlation between neighbouring levels, so that a level without records
// still has a prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "api_fit.hpp"
#include "output_tables/output_tables.hpp"
#include "portable_random.hpp"
#include "glm_reference.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;
using test::Portable_random;

constexpr int levels = 12, folds = 3, copies = 3;

// The effects of the levels in order: an AR1 sequence of correlation rho
// and standard deviation sd.
std::vector<double> ar1_levels(Portable_random& r, double rho, double sd) {
  std::vector<double> u(levels);
  double a = r.normal();
  for (int l = 0; l < levels; ++l) {
    if (l > 0) a = rho * a + std::sqrt(1 - rho * rho) * r.normal();
    u[static_cast<std::size_t>(l)] = sd * a;
  }
  return u;
}

struct Kcv_data {
  std::vector<double> y, x, geno, fold, w;
  std::vector<double> site;  // the residual section of each record (empty: one section)
};

Kcv_data simulate() {
  Portable_random r{8080};
  const std::vector<double> u = ar1_levels(r, 0.4, 1.0);
  Kcv_data d;
  for (int l = 1; l <= levels; ++l)
    for (int c = 0; c < copies; ++c) {
      const double x = r.uniform();
      d.y.push_back(2.0 + 0.5 * x + 1.5 * u[static_cast<std::size_t>(l - 1)] + 0.6 * r.normal());
      d.x.push_back(x);
      d.geno.push_back(l);
      d.fold.push_back(1 + (l * 7) % folds);
      d.w.push_back(1.0);
    }
  return d;
}

// The records other than those of fold `left_out` (0: all records).
std::vector<std::size_t> kept_records(const Kcv_data& d, int left_out) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < d.y.size(); ++i)
    if (static_cast<int>(d.fold[i]) != left_out) kept.push_back(i);
  return kept;
}

// The dense model of the records `kept` with responses `y` (one per kept
// record): intercept and x fixed, geno random with variance v and an AR1
// correlation rho between neighbouring levels; R is left to the caller.
test::Reml_model ar1_model(const Kcv_data& d, const std::vector<std::size_t>& kept, const std::vector<double>& y,
                           double v, double rho) {
  const i64 n = static_cast<i64>(kept.size());
  test::Reml_model m;
  m.y = y;
  m.X = Mat(n, 2);
  Mat Z(n, levels);
  for (i64 a = 1; a <= n; ++a) {
    const std::size_t i = kept[static_cast<std::size_t>(a - 1)];
    m.X(a, 1) = 1.0;
    m.X(a, 2) = d.x[i];
    Z(a, static_cast<i64>(d.geno[i])) = 1.0;
  }
  const Mat C = test::ar1_matrix(levels, rho);
  m.random.push_back({.Z = Z, .G = v * C, .dG = {C, v * test::ar1_matrix(levels, rho, 1)}});
  return m;
}

// The normal model of the records other than those of fold `left_out`,
// var(e_i) = s_site / w_i with one residual scale per site (one for all
// records when the data have no sites); theta = (variance of geno, rho,
// s_1, ...).
std::function<test::Reml_model(const std::vector<double>&)> dense_model(const Kcv_data& d, int left_out) {
  const std::vector<std::size_t> kept = kept_records(d, left_out);
  std::vector<double> y;
  for (std::size_t i : kept) y.push_back(d.y[i]);
  return [&d, kept, y](const std::vector<double>& th) {
    test::Reml_model m = ar1_model(d, kept, y, th[0], th[1]);
    const i64 n = static_cast<i64>(kept.size());
    m.R = Mat(n, n);
    m.dR.assign(th.size() - 2, Mat(n, n));
    for (i64 a = 1; a <= n; ++a) {
      const std::size_t i = kept[static_cast<std::size_t>(a - 1)];
      const std::size_t site = d.site.empty() ? 1 : static_cast<std::size_t>(d.site[i]);
      m.R(a, a) = th[1 + site] / d.w[i];
      m.dR[site - 1](a, a) = 1.0 / d.w[i];
    }
    return m;
  };
}

// theta = (variance of geno, rho[, residual scales]).
bool inside(const std::vector<double>& th) {
  return th[0] > 0 && std::fabs(th[1]) < 1 && std::all_of(th.begin() + 2, th.end(), [](double v) { return v > 0; });
}

// BLUPs of every level at the REML maximum of the model (its parameter
// space given by `within`).
std::vector<double> blups(const std::function<test::Reml_model(const std::vector<double>&)>& build,
                          const std::vector<double>& start,
                          const std::function<bool(const std::vector<double>&)>& within = inside) {
  const std::vector<double> best = test::reml_maximum(build, start, within, 1e-9);
  const test::Reml_model m = build(best);
  const test::Reml_result r = test::reml_evaluate(m);
  const Mat u = m.random[0].G * test::transpose(m.random[0].Z) * r.Py;
  std::vector<double> out;
  for (i64 l = 1; l <= levels; ++l) out.push_back(u(l, 1));
  return out;
}

// The all-data estimates (variance of geno, rho, residual variance; the
// last 0 when the fit has none) from the components table, to start the
// reference's maximisations at the library's maximum.
std::vector<double> all_data_estimates(Api_fit& fit) {
  std::vector<double> start = {0.0, 0.0, 0.0};
  Tvq_object* obj = fit.object();
  if (obj == nullptr) return start;
  const i64 vc = otst_find_table(obj->output_store, "TABLE_VARCOMP");
  if (vc == 0) return start;
  const Output_table& v = obj->output_store.table(vc);
  for (i64 row = 1; row <= v.nrows; ++row) {
    const std::string label = *ott_string_entry(v, 1, row);
    const double value = ott_real_entry(v, 1, row);
    if (label.find("AR_R") != std::string::npos) start[1] = value;
    else if (label.find("ar1(geno)") != std::string::npos) start[0] = value;
    else if (label.find("Residual") != std::string::npos) start[2] = value;
  }
  return start;
}

// TABLE_KCV of `fit` against the reference effects: cv[f] the effects of
// the fit without fold f, all those of the fit on all records.
void expect_table(Api_fit& fit, const std::vector<std::vector<double>>& cv, const std::vector<double>& all) {
  const std::string messages = fit.messages();
  Tvq_object* obj = fit.object();
  ASSERT_NE(obj, nullptr);
  const i64 id = otst_find_table(obj->output_store, "TABLE_KCV");
  ASSERT_NE(id, 0) << messages;
  const Output_table& t = obj->output_store.table(id);
  ASSERT_EQ(t.nrows, levels) << messages;
  double scale = 0.0;
  for (double v : all) scale = std::max(scale, std::fabs(v));
  for (i64 row = 1; row <= t.nrows; ++row) {
    const i64 l = ott_integer_entry(t, 1, row);
    const i64 f = ott_integer_entry(t, 2, row);
    SCOPED_TRACE("level " + std::to_string(l) + " in fold " + std::to_string(f));
    ASSERT_EQ(l, row);
    ASSERT_EQ(f, 1 + (l * 7) % folds);
    // The refits stop at the library's convergence test, some 1e-3 short
    // of the maximum in the parameters; an effect of the all-data fit
    // instead would be off by about the effects' own size.
    EXPECT_NEAR(ott_real_entry(t, 1, row), cv[static_cast<std::size_t>(f)][static_cast<std::size_t>(l - 1)],
                5e-3 * scale);
    EXPECT_NEAR(ott_real_entry(t, 2, row), all[static_cast<std::size_t>(l - 1)], 2e-3 * scale);
  }
  EXPECT_NE(messages.find("k-fold Cross Validation for geno, correlation: "), std::string::npos) << messages;
  EXPECT_EQ(messages.find("ended with"), std::string::npos) << messages;
}

// The job with record weights of 1 and the job without any: the refits give
// the left-out records weight 0 either way, so both tables must hold the
// same predictions. The references are computed once, from the first job's
// estimates.
TEST(KcvFit, CrossValidatedEffectsArePredictionsFromRefitsOnTheOtherFolds) {
  const Kcv_data d = simulate();
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"weights of 1", R"j({"response": "y", "fixed": "x", "random": "ar1(geno)", "weights": "w"})j"},
      {"no weights", R"j({"response": "y", "fixed": "x", "random": "ar1(geno)"})j"},
      {"units residual without weights",
       R"j({"response": "y", "fixed": "x", "random": "ar1(geno)", "residual": "units"})j"}};
  std::vector<std::vector<double>> cv(folds + 1);
  std::vector<double> all;
  for (const auto& [name, model] : jobs) {
    SCOPED_TRACE(name);
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"geno", d.geno, levels}, {"fold", d.fold, folds}, {"w", d.w}});
    fit.process(model, R"({"maxiterations": 40, "extra": 2, "kcv": "geno", "foldfactor": "fold", "tmp_file_root": ")" +
                           testing::TempDir() + "kcv_fit\"}");
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    if (all.empty()) {
      const std::vector<double> start = all_data_estimates(fit);
      ASSERT_TRUE(inside(start)) << testing::PrintToString(start);
      for (int c = 1; c <= folds; ++c) cv[static_cast<std::size_t>(c)] = blups(dense_model(d, c), start);
      all = blups(dense_model(d, 0), start);
    }
    expect_table(fit, cv, all);
  }
}

// The AR1 correlation of the generalised fits, held at its true value: the
// twelve levels tell little about it, and its estimate left to itself runs
// to the bound in some folds.
constexpr double glm_rho = 0.5;

struct Glm_case {
  std::string name, family;
  test::Glm_family reference;
  bool binomial = false;
  std::string residual;  // an explicit residual part (with a leading comma)
};

// Counts of a generalised model: 2 x `copies` records per level, the
// linear predictor 0.3 + 0.5 x + u with u the AR1 effects (sd 0.7) of the
// levels; a binomial count out of a total of 2 to 5 (kept in w).
Kcv_data simulate_counts(bool binomial) {
  Portable_random r{1};
  const std::vector<double> u = ar1_levels(r, glm_rho, 0.7);
  Kcv_data d;
  for (int l = 1; l <= levels; ++l)
    for (int c = 0; c < 2 * copies; ++c) {
      const double x = 2.0 * r.uniform() - 1.0;
      const double eta = 0.3 + 0.5 * x + u[static_cast<std::size_t>(l - 1)];
      const int total = 2 + (l + c) % 4;
      d.y.push_back(binomial ? r.binomial(total, 1.0 / (1.0 + std::exp(-eta))) : r.poisson(std::exp(eta)));
      d.x.push_back(x);
      d.geno.push_back(l);
      d.fold.push_back(1 + (l * 7) % folds);
      d.w.push_back(binomial ? total : 1.0);
    }
  return d;
}

// Penalised quasi-likelihood on the records other than those of fold
// `left_out`: working variates z = eta + (y - mu) / mu' with residual
// variances V(mu) / (n mu'^2) (n the binomial total, y a proportion of it),
// held at the residual scale 1; the variance of geno (theta, rho held)
// maximises the REML likelihood of z, and eta = X b + Z u at that maximum,
// repeated until eta settles. Returns the BLUPs of every level.
std::vector<double> pql_blups(const test::Glm_family& f, const Kcv_data& d, bool binomial, int left_out,
                              std::vector<double> theta) {
  const std::vector<std::size_t> kept = kept_records(d, left_out);
  const std::size_t n = kept.size();
  std::vector<double> y(n), total(n, 1.0);
  double mean = 0.0;
  for (std::size_t a = 0; a < n; ++a) {
    const std::size_t i = kept[a];
    if (binomial) total[a] = d.w[i];
    y[a] = d.y[i] / total[a];
    mean += y[a] / static_cast<double>(n);
  }
  std::vector<double> eta(n, f.link(mean)), z(n), rv(n);
  std::vector<double> u(levels, 0.0);
  bool settled = false;
  for (int outer = 0; outer < 300 && !settled; ++outer) {
    for (std::size_t a = 0; a < n; ++a) {
      const double mu = f.mu(eta[a]), dmu = f.dmu(eta[a]);
      z[a] = eta[a] + (y[a] - mu) / dmu;
      rv[a] = f.variance(mu) / (total[a] * dmu * dmu);
    }
    const auto build = [&](const std::vector<double>& th) {
      test::Reml_model m = ar1_model(d, kept, z, th[0], glm_rho);
      m.random[0].dG.resize(1);
      m.R = Mat(static_cast<i64>(n), static_cast<i64>(n));
      for (std::size_t a = 0; a < n; ++a) m.R(static_cast<i64>(a + 1), static_cast<i64>(a + 1)) = rv[a];
      return m;
    };
    theta = test::reml_maximum(build, theta, [](const std::vector<double>& th) { return th[0] > 0; }, 1e-10);
    const test::Reml_result r = test::reml_evaluate(build(theta));
    double change = 0.0;
    for (std::size_t a = 0; a < n; ++a) {
      const std::size_t i = kept[a];
      const double next = r.solution(1, 1) + d.x[i] * r.solution(2, 1) + r.solution(2 + static_cast<i64>(d.geno[i]), 1);
      change = std::max(change, std::fabs(next - eta[a]));
      eta[a] = next;
    }
    for (i64 l = 1; l <= levels; ++l) u[static_cast<std::size_t>(l - 1)] = r.solution(2 + l, 1);
    settled = change < 1e-10;
  }
  EXPECT_TRUE(settled) << "fold " << left_out;
  return u;
}

// A generalised model is refitted without each fold with the left-out
// records at prior weight 0, the iterative weights (and a binomial total)
// multiplying it: each cross-validated effect is the level's BLUP from PQL
// on the other folds' records, computed here.
TEST(KcvFit, GeneralisedModelsAreRefittedOnTheOtherFoldsByQuasiLikelihood) {
  const std::vector<Glm_case> cases = {
      {"poisson log", R"f("poisson()")f", test::glm_poisson("log")},
      {"binomial logit with totals", R"f("binomial(link = logit, total = n)")f", test::glm_binomial("logit"), true},
      // The sections' scales are held at the dispersion, as the reference's
      // single residual is; the sites alternate, so the sections sort the
      // records and every section must weigh its fold's records 0.
      {"poisson log, a units section per site", R"f("poisson()")f", test::glm_poisson("log"), false,
       R"f(, "residual": "dsum(units | site)")f"}};
  for (const Glm_case& k : cases) {
    SCOPED_TRACE(k.name);
    const Kcv_data d = simulate_counts(k.binomial);
    std::vector<double> site;
    for (std::size_t i = 0; i < d.y.size(); ++i) site.push_back(1.0 + static_cast<double>(i % 2));
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"geno", d.geno, levels}, {"fold", d.fold, folds}, {"n", d.w},
                 {"site", site, 2}});
    fit.process(R"j({"response": "y", "family": )j" + k.family +
                    R"j(, "fixed": "x", "random": {"terms": [{"name": "ar1", "arguments": [{"term_name": "geno", )j"
                    R"j("values": [0.5], "ps_constraints": "F"}]}]})j" + k.residual + "}",
                R"({"maxiterations": 60, "extra": 2, "kcv": "geno", "foldfactor": "fold", "tmp_file_root": ")" +
                    testing::TempDir() + "kcv_glm\"}");
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    std::vector<double> start = all_data_estimates(fit);
    ASSERT_NEAR(start[1], glm_rho, 1e-12);
    start.resize(1);
    ASSERT_GT(start[0], 0.0);
    std::vector<std::vector<double>> cv(folds + 1);
    for (int c = 1; c <= folds; ++c) cv[static_cast<std::size_t>(c)] = pql_blups(k.reference, d, k.binomial, c, start);
    expect_table(fit, cv, pql_blups(k.reference, d, k.binomial, 0, start));
  }
}

// Records in two sites of residual standard deviations 0.5 and 1.2, the
// copies of a level alternating between them, with record weights 0.5, 1
// and 2: 2 x `copies` records per level, in level order.
Kcv_data simulate_sites() {
  Portable_random r{7373};
  const double sd[2] = {0.5, 1.2}, weights[3] = {0.5, 1.0, 2.0};
  const std::vector<double> u = ar1_levels(r, 0.4, 1.0);
  Kcv_data d;
  for (int l = 1; l <= levels; ++l)
    for (int c = 0; c < 2 * copies; ++c) {
      const double x = r.uniform(), w = weights[(l + c) % 3];
      d.y.push_back(2.0 + 0.5 * x + 1.5 * u[static_cast<std::size_t>(l - 1)] + sd[c % 2] * r.normal() / std::sqrt(w));
      d.x.push_back(x);
      d.geno.push_back(l);
      d.fold.push_back(1 + (l * 7) % folds);
      d.w.push_back(w);
      d.site.push_back(1 + c % 2);
    }
  return d;
}

// A residual of one units section per site, with record weights and
// without: the sections sort the records by site, so the design rows (and
// the weights of each section's own matrix) are not in data order; each
// refit must leave out exactly the fold's records of every section.
TEST(KcvFit, ResidualSectionsLeaveOutTheFoldInEverySection) {
  const Kcv_data weighted = simulate_sites();
  Kcv_data unweighted = weighted;
  std::fill(unweighted.w.begin(), unweighted.w.end(), 1.0);
  const std::vector<std::tuple<std::string, Kcv_data, std::string>> cases = {
      {"record weights", weighted, R"j("weights": "w", )j"}, {"no weights", unweighted, ""}};
  for (const auto& [name, d, weights] : cases) {
    SCOPED_TRACE(name);
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"geno", d.geno, levels}, {"fold", d.fold, folds}, {"w", d.w},
                 {"site", d.site, 2}});
    fit.process(R"j({"response": "y", "fixed": "x", "random": "ar1(geno)", )j" + weights +
                    R"j("residual": "dsum(units | site)"})j",
                R"({"maxiterations": 40, "extra": 2, "kcv": "geno", "foldfactor": "fold", "tmp_file_root": ")" +
                    testing::TempDir() + "kcv_sites\"}");
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    const std::vector<double> start = all_data_estimates(fit);
    ASSERT_EQ(sigma.size(), 4u) << fit.json("TABLE_VARCOMP");
    // The components table: the two site variances, then rho and the
    // variance of geno.
    const std::vector<double> theta = {start[0], start[1], sigma[0], sigma[1]};
    ASSERT_TRUE(inside(theta)) << testing::PrintToString(theta);
    std::vector<std::vector<double>> cv(folds + 1);
    for (int c = 1; c <= folds; ++c) cv[static_cast<std::size_t>(c)] = blups(dense_model(d, c), theta);
    expect_table(fit, cv, blups(dense_model(d, 0), theta));
  }
}

// The records of `d` reordered: copy k of every level before copy k + 1
// of any, so that neighbouring records belong to different folds.
Kcv_data interleaved(const Kcv_data& d) {
  Kcv_data out;
  for (int c = 0; c < copies; ++c)
    for (int l = 0; l < levels; ++l) {
      const std::size_t i = static_cast<std::size_t>(l * copies + c);
      out.y.push_back(d.y[i]);
      out.x.push_back(d.x[i]);
      out.geno.push_back(d.geno[i]);
      out.fold.push_back(d.fold[i]);
      out.w.push_back(d.w[i]);
    }
  return out;
}

// A record with a missing response, or with a missing covariate under
// "mv_remove", takes no part in any fit: the job with record 2 so must give
// the table of the job whose data leave that record out (the folds of the
// records after it stay theirs). A record whose covariate is missing is
// stored but has no design row, so the rows after it are not the records of
// the same number: with the levels interleaved those belong to other folds.
TEST(KcvFit, ARecordWithAMissingValueIsLeftOutAsIfAbsent) {
  const std::string model = R"j({"response": "y", "fixed": "x", "random": "ar1(geno)"})j";
  auto table = [&](const Kcv_data& data, const std::string& extra) {
    Api_fit fit({{"y", data.y}, {"x", data.x}, {"geno", data.geno, levels}, {"fold", data.fold, folds}, {"w", data.w}});
    fit.process(model, R"({"maxiterations": 40, "extra": 2, "kcv": "geno", "foldfactor": "fold")" + extra +
                           R"(, "tmp_file_root": ")" + testing::TempDir() + "kcv_missing\"}");
    const Core_data* core = fit.object_core();
    EXPECT_NE(core, nullptr);
    if (core != nullptr) {
      EXPECT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    }
    return std::vector<std::vector<double>>{fit.real_output("TABLE_KCV:CVEFFECT"),
                                            fit.real_output("TABLE_KCV:STNDEFFECT")};
  };
  struct Case {
    std::string name;
    Kcv_data d;
    std::vector<double> Kcv_data::*missing;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"response missing, records by level", simulate(), &Kcv_data::y, ""},
      {"response missing, levels interleaved", interleaved(simulate()), &Kcv_data::y, ""},
      {"covariate missing, levels interleaved", interleaved(simulate()), &Kcv_data::x,
       R"(, "missing_values": "mv_remove")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Kcv_data without = k.d;
    for (std::vector<double>* v : {&without.y, &without.x, &without.geno, &without.fold, &without.w})
      v->erase(v->begin() + 1);
    Kcv_data with_missing = k.d;
    (with_missing.*k.missing)[1] = std::nan("");
    const auto with = table(with_missing, k.extra);
    const auto left_out = table(without, k.extra);
    for (std::size_t c = 0; c < 2; ++c) {
      SCOPED_TRACE(c == 0 ? "cross-validated" : "standard");
      ASSERT_EQ(with[c].size(), static_cast<std::size_t>(levels));
      ASSERT_EQ(left_out[c].size(), with[c].size());
      for (std::size_t l = 0; l < left_out[c].size(); ++l)
        EXPECT_NEAR(with[c][l], left_out[c][l], 1e-6 * (1.0 + std::fabs(left_out[c][l]))) << "level " << l + 1;
    }
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// A job that asks for cross validation without the folds, with a
// correlated residual (in which no weight leaves a record out, and which
// no record can leave), or with a factor whose effects are crossed with
// the traits gets a warning and no table; the fit itself is as usual.
TEST(KcvFit, MissingFoldFactorCorrelatedResidualOrEffectsCrossedWithTheTraitsLeaveItOutWithAWarning) {
  const Kcv_data d = simulate();
  struct Case {
    std::string name, model, options, warning;
  };
  const std::vector<Case> cases = {
      {"no fold factor", R"j({"response": "y", "fixed": "x", "random": "geno", "weights": "w"})j",
       R"(, "kcv": "geno")", "kcv directive ignored because filter, exclude and cycle are not set"},
      {"correlated residual", R"j({"response": "y", "fixed": "x", "random": "geno", "residual": "ar1(rec)"})j",
       R"(, "kcv": "geno", "foldfactor": "fold")",
       "k-fold cross validation of geno is not done: its residual is not made of units sections, whose record "
       "weights leave records out"},
      // Several traits: the factor's effects in each trait are n x traits
      // solutions, where the table holds one per level.
      {"effects crossed with the traits",
       R"j({"response": ["y", "y2"], "fixed": "trait", "random": "diag(trait):geno", "residual": "units:us(trait)"})j",
       R"(, "kcv": "geno", "foldfactor": "fold")",
       "k-fold cross validation of geno is not done: its effects are crossed with the traits, and the table holds "
       "one effect per level"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<double> count, rec, y2;
    Portable_random noise{3};
    for (double y : d.y) count.push_back(std::floor(std::max(y, 0.0)));
    for (double y : d.y) y2.push_back(0.5 * y + noise.normal());
    for (std::size_t i = 1; i <= d.y.size(); ++i) rec.push_back(static_cast<double>(i));
    const std::vector<Api_fit::Column> data = {{"y", d.y},         {"x", d.x},         {"geno", d.geno, levels},
                                               {"fold", d.fold, folds}, {"w", d.w},    {"count", count},
                                               {"rec", rec, static_cast<int>(rec.size())}, {"y2", y2}};
    const auto options = [&](const std::string& kcv) {
      return R"({"maxiterations": 30)" + kcv + R"(, "tmp_file_root": ")" + testing::TempDir() + "kcv_refused\"}";
    };
    Api_fit fit(data), plain(data);
    fit.process(k.model, options(k.options));
    plain.process(k.model, options(""));
    EXPECT_EQ(fit.real_scalar("SCALAR_LOGLIK"), plain.real_scalar("SCALAR_LOGLIK"));
    const std::string messages = fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->fit_job.final_message, "LogL Converged") << messages;
    EXPECT_TRUE(test::has_line(messages, k.warning)) << messages;
    Error_handler errh;
    i64 code = 0;
    Tvq_object* obj = nullptr;
    handle_to_object(errh, fit.h, code, &obj);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(otst_find_table(obj->output_store, "TABLE_KCV"), 0);
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Two traits of each record with correlated residuals (variances 0.5 and
// 0.8, covariance 0.2) and one AR1 effect of the level common to both:
// y1 = 1 + 0.5 x + u + e1, y2 = -0.5 + 0.3 x + u + e2.
struct Two_trait_data {
  Kcv_data d;
  std::vector<double> y2;
};

Two_trait_data simulate_two_traits() {
  Portable_random r{6161};
  const std::vector<double> u = ar1_levels(r, 0.4, 1.2);
  Two_trait_data t;
  const double s11 = 0.5, s21 = 0.2, s22 = 0.8;
  const double l11 = std::sqrt(s11), l21 = s21 / l11, l22 = std::sqrt(s22 - l21 * l21);
  for (int l = 1; l <= levels; ++l)
    for (int c = 0; c < copies; ++c) {
      const double x = r.uniform(), z1 = r.normal(), z2 = r.normal();
      const double ul = u[static_cast<std::size_t>(l - 1)];
      t.d.y.push_back(1.0 + 0.5 * x + ul + l11 * z1);
      t.y2.push_back(-0.5 + 0.3 * x + ul + l21 * z1 + l22 * z2);
      t.d.x.push_back(x);
      t.d.geno.push_back(l);
      t.d.fold.push_back(1 + (l * 7) % folds);
      t.d.w.push_back(1.0);
    }
  return t;
}

// The dense model of both traits of the records other than those of fold
// `left_out`, record by record (trait 1, then trait 2): trait intercepts
// and slopes on x, the level's effect in both traits (variance v, AR1
// correlation rho) and an unstructured residual S of the two traits within
// a record. theta = (v, rho, S11, S21, S22).
std::function<test::Reml_model(const std::vector<double>&)> two_trait_model(const Two_trait_data& t, int left_out) {
  const std::vector<std::size_t> kept = kept_records(t.d, left_out);
  return [&t, kept](const std::vector<double>& th) {
    const i64 n = static_cast<i64>(kept.size());
    test::Reml_model m;
    m.X = Mat(2 * n, 4);
    Mat Z(2 * n, levels);
    for (i64 a = 1; a <= n; ++a) {
      const std::size_t i = kept[static_cast<std::size_t>(a - 1)];
      m.y.push_back(t.d.y[i]);
      m.y.push_back(t.y2[i]);
      for (i64 k = 1; k <= 2; ++k) {
        m.X(2 * a - 2 + k, k) = 1.0;
        m.X(2 * a - 2 + k, 2 + k) = t.d.x[i];
        Z(2 * a - 2 + k, static_cast<i64>(t.d.geno[i])) = 1.0;
      }
    }
    const Mat C = test::ar1_matrix(levels, th[1]);
    m.random.push_back({.Z = Z, .G = th[0] * C, .dG = {C, th[0] * test::ar1_matrix(levels, th[1], 1)}});
    m.R = Mat(2 * n, 2 * n);
    m.dR.assign(3, Mat(2 * n, 2 * n));
    for (i64 a = 1; a <= n; ++a) {
      const i64 p = 2 * a - 1, q = 2 * a;
      m.R(p, p) = th[2];
      m.R(p, q) = m.R(q, p) = th[3];
      m.R(q, q) = th[4];
      m.dR[0](p, p) = 1.0;
      m.dR[1](p, q) = m.dR[1](q, p) = 1.0;
      m.dR[2](q, q) = 1.0;
    }
    return m;
  };
}

// A fit of two traits with an effect of the KCV factor common to both:
// each record is two design rows, so the refits run the job again without
// the fold's records. Its cross-validated effects are the BLUPs of dense
// REML refits of both traits on the other folds' records.
TEST(KcvFit, TwoTraitFitsAreRefittedWithoutTheFoldsRecords) {
  const Two_trait_data t = simulate_two_traits();
  Api_fit fit({{"y1", t.d.y}, {"y2", t.y2}, {"x", t.d.x}, {"geno", t.d.geno, levels}, {"fold", t.d.fold, folds}});
  fit.process(R"j({"response": ["y1", "y2"], "fixed": "trait + trait:x", "random": "ar1(geno)",
                   "residual": "units:us(trait)"})j",
              R"({"maxiterations": 40, "extra": 2, "kcv": "geno", "foldfactor": "fold", "tmp_file_root": ")" +
                  testing::TempDir() + "kcv_traits\"}");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  const auto inside_two = [](const std::vector<double>& th) {
    return th[0] > 0 && std::fabs(th[1]) < 1 && th[2] > 0 && th[4] > 0 && th[3] * th[3] < th[2] * th[4];
  };
  const auto blups_of = [&](int left_out) {
    return blups(two_trait_model(t, left_out), {1.44, 0.4, 0.5, 0.2, 0.8}, inside_two);
  };
  std::vector<std::vector<double>> cv(folds + 1);
  for (int c = 1; c <= folds; ++c) cv[static_cast<std::size_t>(c)] = blups_of(c);
  expect_table(fit, cv, blups_of(0));
}

// Cumulative categories 1..3 of an ordinal response: logit P(y <= j) =
// theta_j + 0.8 x + u, u the AR1 effects (sd 0.8) of the levels.
Kcv_data simulate_categories() {
  Portable_random r{4243};
  const std::vector<double> u = ar1_levels(r, glm_rho, 0.8);
  Kcv_data d;
  const double theta[2] = {-0.5, 0.8};
  for (int l = 1; l <= levels; ++l)
    for (int c = 0; c < 3 * copies; ++c) {
      const double x = 2.0 * r.uniform() - 1.0, p = r.uniform();
      int k = 3;
      for (int j = 2; j >= 1; --j)
        if (p <= 1.0 / (1.0 + std::exp(-(theta[j - 1] + 0.8 * x + u[static_cast<std::size_t>(l - 1)])))) k = j;
      d.y.push_back(k);
      d.x.push_back(x);
      d.geno.push_back(l);
      d.fold.push_back(1 + (l * 7) % folds);
      d.w.push_back(1.0);
    }
  return d;
}

// Poisson counts of 8 groups (the quadrature's grouping factor g) of 12
// records: log mean 0.2 + 0.4 x + 0.3 (b - 3.5) / 2.5 + u_g, sd(u) 0.5; b
// takes its 6 levels twice in every group, so that every group keeps
// records without any fold.
struct Grouped_counts {
  Kcv_data d;  // geno holds b
  std::vector<double> group;
};

Grouped_counts simulate_grouped_counts() {
  Portable_random r{5151};
  Grouped_counts g;
  for (int k = 1; k <= 8; ++k) {
    const double u = 0.5 * r.normal();
    for (int i = 0; i < 12; ++i) {
      const double x = 2.0 * r.uniform() - 1.0, b = 1 + i % 6;
      g.d.y.push_back(r.poisson(std::exp(0.2 + 0.4 * x + 0.3 * (b - 3.5) / 2.5 + u)));
      g.d.x.push_back(x);
      g.d.geno.push_back(b);
      g.d.fold.push_back(1 + (static_cast<int>(b) * 7) % folds);
      g.d.w.push_back(1.0);
      g.group.push_back(k);
    }
  }
  return g;
}

// The columns without the records of fold `left_out`.
std::vector<Api_fit::Column> columns_without(std::vector<Api_fit::Column> columns, const std::vector<double>& fold,
                                             int left_out) {
  for (Api_fit::Column& c : columns) {
    std::vector<double> kept;
    for (std::size_t i = 0; i < fold.size(); ++i)
      if (static_cast<int>(fold[i]) != left_out) kept.push_back(c.values[i]);
    c.values = std::move(kept);
  }
  return columns;
}

// A fit by quadrature and a cumulative multinomial fit leave the fold's
// records out of the data, as a data filter would: each cycle's effects
// must be those of a job whose data lack the fold's records, and the
// standard effects those of the job on all records without cross
// validation.
TEST(KcvFit, QuadratureAndCumulativeFitsEqualJobsWithoutTheFold) {
  struct Case {
    std::string name;
    std::vector<Api_fit::Column> columns;
    std::vector<double> fold;
    std::string model, term;
    int levels;
  };
  const Kcv_data cat = simulate_categories();
  const Grouped_counts counts = simulate_grouped_counts();
  const std::vector<Case> cases = {
      {"cumulative multinomial, AR1 levels",
       {{"y", cat.y}, {"x", cat.x}, {"geno", cat.geno, levels}, {"fold", cat.fold, folds}},
       cat.fold,
       R"j({"response": "y", "family": "multinomial()", "fixed": {"terms": ["trait", "x"]},
            "random": {"terms": [{"name": "ar1", "arguments": [{"term_name": "geno", "values": [0.5],
            "ps_constraints": "F"}]}]}})j",
       "ar1(geno)", levels},
      {"poisson by quadrature, a fixed factor",
       {{"y", counts.d.y}, {"x", counts.d.x}, {"one", std::vector<double>(counts.d.y.size(), 1.0)},
        {"b", counts.d.geno, 6}, {"fold", counts.d.fold, folds}, {"g", counts.group, 8}},
       counts.d.fold,
       R"j({"response": "y", "family": "poisson()", "fixed": {"terms": ["mu", "x", "b", "one"]},
            "options": {"quadgf": "g"}})j",
       "b", 6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string kcv_factor = k.term == "b" ? "b" : "geno";
    const auto options = [&](bool kcv) {
      return R"({"maxiterations": 60)" +
             (kcv ? R"(, "kcv": ")" + kcv_factor + R"(", "foldfactor": "fold")" : std::string()) +
             R"(, "tmp_file_root": ")" + testing::TempDir() + "kcv_jobs\"}";
    };
    Api_fit fit(k.columns);
    fit.process(k.model, options(true));
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    const std::string messages = fit.messages();
    Tvq_object* obj = fit.object();
    ASSERT_NE(obj, nullptr);
    const i64 id = otst_find_table(obj->output_store, "TABLE_KCV");
    ASSERT_NE(id, 0) << messages;
    const Output_table& table = obj->output_store.table(id);
    ASSERT_EQ(table.nrows, k.levels) << messages;
    std::vector<i64> level, fold;
    std::vector<double> cv, all;
    for (i64 row = 1; row <= table.nrows; ++row) {
      level.push_back(ott_integer_entry(table, 1, row));
      fold.push_back(ott_integer_entry(table, 2, row));
      cv.push_back(ott_real_entry(table, 1, row));
      all.push_back(ott_real_entry(table, 2, row));
    }
    Api_fit plain(k.columns);
    plain.process(k.model, options(false));
    for (std::size_t row = 0; row < level.size(); ++row)
      EXPECT_NEAR(all[row], plain.solution(k.term, level[row]), 1e-6 * (1 + std::fabs(all[row])))
          << "level " << level[row];
    for (int c = 1; c <= folds; ++c) {
      SCOPED_TRACE("without fold " + std::to_string(c));
      Api_fit without(columns_without(k.columns, k.fold, c));
      without.process(k.model, options(false));
      const Core_data* w = without.object_core();
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(w->fit_job.final_message, "LogL Converged") << without.messages();
      for (std::size_t row = 0; row < level.size(); ++row) {
        if (fold[row] != c) continue;
        const double expected = without.solution(k.term, level[row]);
        EXPECT_NEAR(cv[row], expected, 1e-6 * (1 + std::fabs(expected))) << "level " << level[row];
      }
    }
    // The correlation needs more than ten complete pairs.
    EXPECT_EQ(messages.find("k-fold Cross Validation for " + kcv_factor + ", correlation: ") != std::string::npos,
              k.levels > 10)
        << messages;
    EXPECT_EQ(messages.find("ended with"), std::string::npos) << messages;
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// A job of the object that asked for cross validation but stopped before
// its refits (here after the set-up, "preprocess") leaves nothing for the
// next job: a job that does not ask gets no table and no refits.
TEST(KcvFit, ALaterJobOfTheObjectCrossValidatesOnlyWhenAsked) {
  const Kcv_data d = simulate();
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"geno", d.geno, levels}, {"fold", d.fold, folds}});
  const std::string model = R"j({"response": "y", "fixed": "x", "random": "ar1(geno)"})j";
  const std::string root = R"(, "tmp_file_root": ")" + testing::TempDir() + "kcv_later\"}";
  fit.process(model, R"({"process_stage": "preprocess", "kcv": "geno", "foldfactor": "fold")" + root);
  ASSERT_LT(fit.status, 4) << fit.messages();
  fit.process(model, R"({"maxiterations": 40)" + root);
  const std::string messages = fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->fit_job.final_message, "LogL Converged") << messages;
  EXPECT_EQ(messages.find("k-fold Cross Validation"), std::string::npos) << messages;
  Tvq_object* obj = fit.object();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(otst_find_table(obj->output_store, "TABLE_KCV"), 0);
}

}  // namespace
}  // namespace tarvex
