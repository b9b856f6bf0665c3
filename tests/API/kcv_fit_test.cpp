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
#include <vector>

#include "api_fit.hpp"
#include "output_tables/output_tables.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;
using test::Portable_random;

constexpr int levels = 12, folds = 3, copies = 3;

struct Kcv_data {
  std::vector<double> y, x, geno, fold, w;
};

Kcv_data simulate() {
  Portable_random r{8080};
  std::vector<double> u(levels);
  const double rho = 0.4;
  for (int l = 0; l < levels; ++l)
    u[static_cast<std::size_t>(l)] = l == 0 ? r.normal() : rho * u[static_cast<std::size_t>(l - 1)] +
                                                                 std::sqrt(1 - rho * rho) * r.normal();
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

// The dense model of the records other than those of fold `left_out` (0:
// all records); theta = (variance of geno, rho, residual variance). The
// BLUPs of all levels come from G Z' P y.
std::function<test::Reml_model(const std::vector<double>&)> dense_model(const Kcv_data& d, int left_out) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < d.y.size(); ++i)
    if (static_cast<int>(d.fold[i]) != left_out) kept.push_back(i);
  return [&d, kept](const std::vector<double>& th) {
    const i64 n = static_cast<i64>(kept.size());
    test::Reml_model m;
    m.X = Mat(n, 2);
    Mat Z(n, levels);
    for (i64 a = 1; a <= n; ++a) {
      const std::size_t i = kept[static_cast<std::size_t>(a - 1)];
      m.y.push_back(d.y[i]);
      m.X(a, 1) = 1.0;
      m.X(a, 2) = d.x[i];
      Z(a, static_cast<i64>(d.geno[i])) = 1.0;
    }
    Mat C(levels, levels), dC(levels, levels);
    for (i64 i = 1; i <= levels; ++i)
      for (i64 j = 1; j <= levels; ++j) {
        const double k = std::fabs(static_cast<double>(i - j));
        C(i, j) = std::pow(th[1], k);
        dC(i, j) = k == 0 ? 0.0 : th[0] * k * std::pow(th[1], k - 1);
      }
    m.random.push_back({.Z = Z, .G = th[0] * C, .dG = {C, dC}});
    m.R = th[2] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
}

bool inside(const std::vector<double>& th) { return th[0] > 0 && th[2] > 0 && std::fabs(th[1]) < 1; }

// BLUPs of every level at the REML maximum of the model.
std::vector<double> blups(const std::function<test::Reml_model(const std::vector<double>&)>& build,
                          const std::vector<double>& start) {
  const std::vector<double> best = test::reml_maximum(build, start, inside, 1e-9);
  const test::Reml_model m = build(best);
  const test::Reml_result r = test::reml_evaluate(m);
  const Mat u = m.random[0].G * test::transpose(m.random[0].Z) * r.Py;
  std::vector<double> out;
  for (i64 l = 1; l <= levels; ++l) out.push_back(u(l, 1));
  return out;
}

// The job with record weights of 1 and the job without any: the refits give
// the left-out records weight 0 either way, so both tables must hold the
// same predictions. The references are computed once, from the first job's
// estimates.
TEST(KcvFit, CrossValidatedEffectsArePredictionsFromRefitsOnTheOtherFolds) {
  const Kcv_data d = simulate();
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"weights of 1", R"j({"response": "y", "fixed": "x", "random": "ar1(geno)", "weights": "w"})j"},
      {"no weights", R"j({"response": "y", "fixed": "x", "random": "ar1(geno)"})j"}};
  std::vector<std::vector<double>> cv(folds + 1);
  std::vector<double> all;
  double scale = 0.0;
  for (const auto& [name, model] : jobs) {
    SCOPED_TRACE(name);
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"geno", d.geno, levels}, {"fold", d.fold, folds}, {"w", d.w}});
    fit.process(model, R"({"maxiterations": 40, "extra": 2, "kcv": "geno", "foldfactor": "fold", "tmp_file_root": ")" +
                           testing::TempDir() + "kcv_fit\"}");
    const std::string messages = fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << messages;

    Error_handler errh;
    i64 code = 0;
    Tvq_object* obj = nullptr;
    handle_to_object(errh, fit.h, code, &obj);
    ASSERT_NE(obj, nullptr);
    const i64 id = otst_find_table(obj->output_store, "TABLE_KCV");
    ASSERT_NE(id, 0) << messages;
    const Output_table& t = obj->output_store.table(id);
    ASSERT_EQ(t.nrows, levels) << messages;

    if (all.empty()) {
      // The all-data estimates (variance of geno, rho, residual variance)
      // from the components table start the reference's maximisations.
      const i64 vc = otst_find_table(obj->output_store, "TABLE_VARCOMP");
      ASSERT_NE(vc, 0);
      std::vector<double> start = {0.0, 0.0, 0.0};
      const Output_table& v = obj->output_store.table(vc);
      for (i64 row = 1; row <= v.nrows; ++row) {
        const std::string label = *ott_string_entry(v, 1, row);
        const double value = ott_real_entry(v, 2, row);
        if (label.find("AR_R") != std::string::npos) start[1] = value;
        else if (label.find("ar1(geno)") != std::string::npos) start[0] = value;
        else if (label.find("Residual") != std::string::npos) start[2] = value;
      }
      ASSERT_TRUE(inside(start)) << testing::PrintToString(start);
      for (int c = 1; c <= folds; ++c) cv[static_cast<std::size_t>(c)] = blups(dense_model(d, c), start);
      all = blups(dense_model(d, 0), start);
      for (double v : all) scale = std::max(scale, std::fabs(v));
    }
    for (i64 row = 1; row <= t.nrows; ++row) {
      const i64 l = ott_integer_entry(t, 1, row);
      const i64 f = ott_integer_entry(t, 2, row);
      SCOPED_TRACE("level " + std::to_string(l) + " in fold " + std::to_string(f));
      ASSERT_EQ(l, row);
      EXPECT_EQ(f, 1 + (l * 7) % folds);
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
}

// A record whose response is missing takes no part in any fit: the job with
// the response of record 2 missing must give the table of the job whose
// data leave that record out (the folds of the records after it stay theirs).
TEST(KcvFit, ARecordWithAMissingResponseIsLeftOutAsIfAbsent) {
  const Kcv_data d = simulate();
  Kcv_data without = d;
  for (std::vector<double>* v : {&without.y, &without.x, &without.geno, &without.fold, &without.w})
    v->erase(v->begin() + 1);
  std::vector<double> y_missing = d.y;
  y_missing[1] = std::nan("");
  const std::string model = R"j({"response": "y", "fixed": "x", "random": "ar1(geno)"})j";
  const std::string options =
      R"({"maxiterations": 40, "extra": 2, "kcv": "geno", "foldfactor": "fold", "tmp_file_root": ")" +
      testing::TempDir() + "kcv_missing\"}";
  auto table = [&](const Kcv_data& data, const std::vector<double>& y) {
    Api_fit fit({{"y", y}, {"x", data.x}, {"geno", data.geno, levels}, {"fold", data.fold, folds}, {"w", data.w}});
    fit.process(model, options);
    const Core_data* core = fit.object_core();
    EXPECT_NE(core, nullptr);
    if (core != nullptr) {
      EXPECT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    }
    return std::vector<std::vector<double>>{fit.real_output("TABLE_KCV:CVEFFECT"),
                                            fit.real_output("TABLE_KCV:STNDEFFECT")};
  };
  const auto with_missing = table(d, y_missing);
  const auto left_out = table(without, without.y);
  for (std::size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c == 0 ? "cross-validated" : "standard");
    ASSERT_EQ(with_missing[c].size(), static_cast<std::size_t>(levels));
    ASSERT_EQ(left_out[c].size(), with_missing[c].size());
    for (std::size_t l = 0; l < left_out[c].size(); ++l)
      EXPECT_NEAR(with_missing[c][l], left_out[c][l], 1e-6 * (1.0 + std::fabs(left_out[c][l]))) << "level " << l + 1;
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// A job that asks for cross validation without the folds, with a residual
// model that reads no record weights, or with a generalised model (whose
// iterative weights would bring the left-out records back) gets a warning
// and no table; the fit itself is as usual.
TEST(KcvFit, MissingFoldFactorOrUnweightedResidualLeaveItOutWithAWarning) {
  const Kcv_data d = simulate();
  struct Case {
    std::string name, model, options, warning;
  };
  const std::vector<Case> cases = {
      {"no fold factor", R"j({"response": "y", "fixed": "x", "random": "geno", "weights": "w"})j",
       R"(, "kcv": "geno")", "kcv directive ignored because filter, exclude and cycle are not set"},
      {"own residual model without weights", R"j({"response": "y", "fixed": "x", "random": "geno", "residual": "units"})j",
       R"(, "kcv": "geno", "foldfactor": "fold")",
       "k-fold cross validation of geno is not done: the fits without each fold need record weights (weights) in a "
       "residual of one section"},
      {"generalised model", R"j({"response": "count", "fixed": "x", "random": "geno", "family": "poisson()"})j",
       R"(, "kcv": "geno", "foldfactor": "fold")",
       "k-fold cross validation of geno is not done: it is not available for a generalised model"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<double> count;
    for (double y : d.y) count.push_back(std::floor(std::max(y, 0.0)));
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"geno", d.geno, levels}, {"fold", d.fold, folds}, {"w", d.w},
                 {"count", count}});
    fit.process(k.model, R"({"maxiterations": 30)" + k.options + R"(, "tmp_file_root": ")" + testing::TempDir() +
                             "kcv_refused\"}");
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
