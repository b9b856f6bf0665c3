// Whole fits with explicit residual models and structured random terms,
// through the model-fit object's process call (the C interface's road: the
// job's formula strings are standardised first). References: the dense REML
// engine of tests/reml_reference.hpp maximised here by Fisher scoring, and
// literals from R's nlme on data this file simulates. Also: the records are
// put into the residual layout's order (a shuffled field gives the same fit)
// and a field with a missing plot is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../portable_random.hpp"
#include "../../reml_reference.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "tvq_object_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

struct Column {
  std::string name;
  std::vector<double> values;
  int levels = 0;  // > 0: a factor
};

struct Fit {
  std::unique_ptr<Tvq_object> obj;
  std::vector<std::string> messages;
  const Variance_structure_tables& vs() const { return obj->core_data.vstructs; }
  double loglik() const {
    const i64 id = otst_find_scalar(obj->output_store, sn_loglik);
    return id == 0 ? 0.0 : obj->output_store.scalar(id).rval;
  }
  bool has(std::string_view text) const {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m == text; });
  }
  // The first parameter of the structure the named model term points to.
  i64 first_parameter_of(std::string_view term) const {
    const Core_data& c = obj->core_data;
    for (i64 t = 1; t <= c.terms.nfactp; ++t) {
      const std::string name(without_trailing_blanks(c.factors.facnam.a(c.terms.neword(t))));
      if (name != term) continue;
      const i64 code = vs().tyfact(t);
      return code > tyfact_structure_unit ? vs().struc(struc_first, code % tyfact_structure_unit) : code;
    }
    ADD_FAILURE() << "no term " << term;
    return 1;
  }
};

// The host hands over one dataset and processes a job with this model.
Fit fit(const std::vector<Column>& columns, const std::string& model, const std::string& options = "{}") {
  Fit f;
  Error_handler setup;
  allocate_tvq_object(setup, f.obj);
  const int n = static_cast<int>(columns.front().values.size());
  std::vector<double> matrix;
  std::string vars;
  for (const Column& c : columns) {
    matrix.insert(matrix.end(), c.values.begin(), c.values.end());
    if (!vars.empty()) vars += ", ";
    vars += R"({"name": ")" + c.name + "\"" +
            (c.levels > 0 ? R"(, "number_of_levels": )" + std::to_string(c.levels) : std::string()) + "}";
  }
  udst_add(f.obj->core_data.datasets, setup,
           R"({"dataset": {"name": "sim", "storage_order": "so_column_major", "number_of_observations": )" +
               std::to_string(n) + R"(, "variables": [)" + vars + "]}}",
           matrix.data(), n, static_cast<i64>(columns.size()));
  EXPECT_EQ(setup.count, 0);
  Error_handler errh;
  tvq_process(errh, *f.obj, R"({"model": )" + model + R"(, "options": )" + options + "}");
  for (i64 i = 1; i <= errh.count; ++i) f.messages.push_back(errh.message(i).message);
  return f;
}


Mat indicator(const std::vector<double>& levels, i64 n_levels) {
  Mat z(static_cast<i64>(levels.size()), n_levels);
  for (std::size_t i = 0; i < levels.size(); ++i) z(static_cast<i64>(i + 1), static_cast<i64>(levels[i])) = 1.0;
  return z;
}

// A field of nr rows x nc columns with ng genotypes in replicated random
// positions; the residual is the separable autoregression simulated by
// filtering white noise along columns and then along rows.
struct Field {
  std::vector<double> y, row, col, gen;
};

Field field_trial(std::uint64_t seed, int nr, int nc, int ng, double rho_r, double rho_c, double sg, double se) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> u(static_cast<std::size_t>(ng));
  for (double& v : u) v = sg * z(g);
  std::vector<std::vector<double>> e(static_cast<std::size_t>(nr), std::vector<double>(static_cast<std::size_t>(nc)));
  for (auto& line : e)
    for (std::size_t c = 0; c < line.size(); ++c)
      line[c] = c == 0 ? z(g) : rho_c * line[c - 1] + std::sqrt(1 - rho_c * rho_c) * z(g);
  for (std::size_t r = 1; r < e.size(); ++r)
    for (std::size_t c = 0; c < e[r].size(); ++c) e[r][c] = rho_r * e[r - 1][c] + std::sqrt(1 - rho_r * rho_r) * e[r][c];
  std::vector<int> layout;
  for (int k = 0; k < nr * nc; ++k) layout.push_back(k % ng + 1);
  std::shuffle(layout.begin(), layout.end(), g);
  Field f;
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nc; ++c) {
      const int k = layout[static_cast<std::size_t>(r * nc + c)];
      f.row.push_back(r + 1);
      f.col.push_back(c + 1);
      f.gen.push_back(k);
      f.y.push_back(20.0 + u[static_cast<std::size_t>(k - 1)] + se * e[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
    }
  return f;
}

Field shuffled(const Field& f, std::uint64_t seed) {
  std::vector<std::size_t> p(f.y.size());
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = i;
  std::mt19937_64 g(seed);
  std::shuffle(p.begin(), p.end(), g);
  Field s;
  for (std::size_t i : p) {
    s.y.push_back(f.y[i]);
    s.row.push_back(f.row[i]);
    s.col.push_back(f.col[i]);
    s.gen.push_back(f.gen[i]);
  }
  return s;
}

const char* const field_model =
    R"j({"response": "y", "fixed": "mu", "random": "gen", "residual": "ar1(row):ar1(col)"})j";

std::vector<Column> field_columns(const Field& f, int nr, int nc, int ng) {
  return {{"y", f.y}, {"row", f.row, nr}, {"col", f.col, nc}, {"gen", f.gen, ng}};
}

// ar1(row) x ar1(col) residual and a random genotype term on a 12 x 10
// field: the estimates and the REML log-likelihood are those of the dense
// engine's maximum, on the records in field order and shuffled alike.
TEST(ResidualModelsFit, FieldTrialWithSeparableAutoregressiveResidual) {
  const int nr = 12, nc = 10, ng = 30;
  const Field sorted = field_trial(31, nr, nc, ng, 0.6, 0.4, 1.0, 1.0);
  const Field data = shuffled(sorted, 5);
  const Fit f = fit(field_columns(data, nr, nc, ng), field_model);
  ASSERT_EQ(f.obj->core_data.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages);
  const Variance_structure_tables& vs = f.vs();
  ASSERT_EQ(vs.nsect, 1);
  ASSERT_EQ(vs.nspat, 2);
  EXPECT_EQ(vs.struc(struc_order, 1), nr);
  EXPECT_EQ(vs.struc(struc_order, 2), nc);
  // One scale: the genotype parameter is a ratio to the residual variance.
  const double s2 = f.obj->core_data.fit_state.sigma2;
  const double sg = vs.gammas(f.first_parameter_of("gen")) * s2;
  const double rho_r = vs.gammas(vs.struc(struc_first, 1));
  const double rho_c = vs.gammas(vs.struc(struc_first, 2));

  const i64 n = static_cast<i64>(data.y.size());
  const Mat Z = indicator(data.gen, ng);
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = data.y;
    m.X = Mat(n, 1);
    for (i64 i = 1; i <= n; ++i) m.X(i, 1) = 1.0;
    m.random.push_back({.Z = Z, .G = th[0] * Mat::identity(ng), .dG = {Mat::identity(ng)}});
    Mat C(n, n), Dr(n, n), Dc(n, n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) {
        const double dr = std::fabs(data.row[static_cast<std::size_t>(i - 1)] - data.row[static_cast<std::size_t>(j - 1)]);
        const double dc = std::fabs(data.col[static_cast<std::size_t>(i - 1)] - data.col[static_cast<std::size_t>(j - 1)]);
        const double a = std::pow(th[2], dr), b = std::pow(th[3], dc);
        C(i, j) = a * b;
        Dr(i, j) = th[1] * (dr == 0 ? 0.0 : dr * std::pow(th[2], dr - 1)) * b;
        Dc(i, j) = th[1] * a * (dc == 0 ? 0.0 : dc * std::pow(th[3], dc - 1));
      }
    m.R = th[1] * C;
    m.dR = {C, Dr, Dc};
    return m;
  };
  const auto inside = [](const std::vector<double>& th) {
    return th[0] > 0 && th[1] > 0 && std::fabs(th[2]) < 1 && std::fabs(th[3]) < 1;
  };
  const std::vector<double> best = test::reml_maximum(build, {0.9 * sg, 1.1 * s2, 0.9 * rho_r, 0.9 * rho_c}, inside);
  const double got[4] = {sg, s2, rho_r, rho_c};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], best[k], 1e-4 * std::fabs(best[k])) << k;
  EXPECT_NEAR(f.loglik(), test::reml_evaluate(build(best)).loglik, 1e-6);

  // The records in field order give the same fit.
  const Fit g = fit(field_columns(sorted, nr, nc, ng), field_model);
  ASSERT_EQ(g.obj->core_data.fit_job.final_message, "LogL Converged");
  EXPECT_NEAR(g.loglik(), f.loglik(), 1e-8);
  for (i64 p = 1; p <= vs.ngamma; ++p) EXPECT_NEAR(g.vs().gammas(p), vs.gammas(p), 1e-7 * std::max(1.0, std::fabs(vs.gammas(p)))) << p;
}

// A field with one plot missing is not a grid: the layout is refused and
// the fit stops before iterating.
TEST(ResidualModelsFit, FieldWithAMissingPlotIsRefused) {
  const int nr = 5, nc = 4, ng = 5;
  Field f = field_trial(3, nr, nc, ng, 0.5, 0.3, 1.0, 1.0);
  for (auto* v : {&f.y, &f.row, &f.col, &f.gen}) v->erase(v->begin() + 7);
  const Fit r = fit(field_columns(f, nr, nc, ng), field_model);
  EXPECT_TRUE(r.has("layout error in section 1")) << testing::PrintToString(r.messages);
  EXPECT_TRUE(r.has("R structures do not match records in data."));
  EXPECT_TRUE(r.has("Spatial Layout is not rectangular grid"));
  // The continuation says how to complete the grid.
  EXPECT_TRUE(r.has("each section needs one record for every cell of its two dimensions (for example every occasion "
                    "of every subject): add a record with a missing response for each absent cell and put the term mv "
                    "in the random model to estimate the missing values"));
  EXPECT_TRUE(r.has("variance structure does not match data"));
  EXPECT_EQ(otst_find_scalar(r.obj->output_store, sn_loglik), 0);
}

// Three environments with 30 genotypes in two replicates; genotype effects
// correlated across environments and a residual variance of its own in each
// environment.
struct Trial {
  std::vector<double> y, env, gen;
};

// Drawn with the portable generator, so that R reads the same records on
// every platform.
Trial environments_trial(std::uint64_t seed = 9, int genotypes = 30) {
  test::Portable_random g{seed};
  Trial t;
  for (int k = 1; k <= genotypes; ++k) {
    const double u1 = g.normal(), u2 = 0.6 * u1 + 0.8 * g.normal(), u3 = 0.3 * u1 + g.normal();
    const double u[3] = {1.5 * u1, 2.0 * u2, 1.2 * u3};
    for (int e = 1; e <= 3; ++e)
      for (int rep = 0; rep < 2; ++rep) {
        t.env.push_back(e);
        t.gen.push_back(k);
        t.y.push_back(10 + e + u[e - 1] + g.normal() * (0.5 + 0.4 * e));
      }
  }
  return t;
}

// us(env):gen with a residual section per environment. Reference: R's nlme,
// lme(y ~ env, random = list(gen = pdSymm(~ 0 + env)), weights =
// varIdent(form = ~ 1 | env), method = "REML", control = lmeControl(
// tolerance = 1e-10, msTol = 1e-12)) on the records this test simulates
// (written out with 17 digits and read by R): G = getVarCov(fit) =
// (1.517958463148, 1.190164572961, 4.941841573511, -0.07350756234665,
// -0.2203885017833, 1.901854541111) packed by rows, residual variances
// sigma^2 delta_env^2 = (0.6182913620874, 1.909095046259, 2.909665182761),
// logLik(fit) = -355.89806986493 including -177/2 log(2 pi).
TEST(ResidualModelsFit, UnstructuredEnvironmentsWithASectionPerEnvironmentMatchNlme) {
  const Trial t = environments_trial();
  const Fit f = fit({{"y", t.y}, {"env", t.env, 3}, {"gen", t.gen, 30}},
                    R"j({"response": "y", "fixed": "env", "random": "us(env):gen", "residual": "dsum(units | env)"})j");
  ASSERT_EQ(f.obj->core_data.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages);
  const Variance_structure_tables& vs = f.vs();
  ASSERT_EQ(vs.nsect, 3);
  const double residual[3] = {0.6182913620874, 1.909095046259, 2.909665182761};
  for (i64 s = 1; s <= 3; ++s) {
    EXPECT_EQ(vs.nrsect(nrsect_size, s), 60);
    EXPECT_NEAR(vs.gammas(vs.nrsect(nrsect_variance, s)), residual[s - 1], 1e-4 * residual[s - 1]) << s;
  }
  const double G[6] = {1.517958463148,     1.190164572961,    4.941841573511,
                       -0.07350756234665, -0.2203885017833, 1.901854541111};
  const i64 first = f.first_parameter_of("us(env):gen");
  for (i64 k = 0; k < 6; ++k) EXPECT_NEAR(vs.gammas(first + k), G[k], 1e-4 * std::fabs(G[k])) << k;
  EXPECT_NEAR(f.loglik(), -355.89806986493 + 177.0 / 2.0 * std::log(2.0 * M_PI), 1e-5);
}

// corh(env):gen (one correlation, a variance per environment) with a
// residual section per environment, against the dense engine's maximum
// (found from a start 10% below the library's estimates). The likelihood is
// flat in these parameters, so the LogL stopping rule alone leaves the
// estimates about 1e-3 from the maximum: the job asks for a few iterations
// past convergence ("extra"), as a user wanting tight estimates would.
TEST(ResidualModelsFit, HeterogeneousUniformCorrelationMatchesTheDenseRemlMaximum) {
  const int ng = 16;
  const Trial t = environments_trial(24, ng);
  const Fit f = fit({{"y", t.y}, {"env", t.env, 3}, {"gen", t.gen, ng}},
                    R"j({"response": "y", "fixed": "env", "random": "corh(env):gen", "residual": "dsum(units | env)"})j",
                    R"j({"extra": 4})j");
  ASSERT_EQ(f.obj->core_data.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages);
  const Variance_structure_tables& vs = f.vs();
  ASSERT_EQ(vs.nsect, 3);
  const i64 first = f.first_parameter_of("corh(env):gen");
  // rho, the three genotype variances, the three residual variances.
  std::vector<double> got;
  for (i64 k = 0; k < 4; ++k) got.push_back(vs.gammas(first + k));
  for (i64 s = 1; s <= 3; ++s) got.push_back(vs.gammas(vs.nrsect(nrsect_variance, s)));

  const i64 n = static_cast<i64>(t.y.size());
  Mat Z(n, 3 * ng);  // environment-major: (env - 1) x ng + genotype
  for (i64 i = 1; i <= n; ++i)
    Z(i, static_cast<i64>((t.env[static_cast<std::size_t>(i - 1)] - 1) * ng + t.gen[static_cast<std::size_t>(i - 1)])) = 1.0;
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = t.y;
    // The mean and the second and third environments (full rank, so that
    // log|X'V^-1 X| is the library's).
    m.X = Mat(n, 3);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      const i64 e = static_cast<i64>(t.env[static_cast<std::size_t>(i - 1)]);
      if (e >= 2) m.X(i, e) = 1.0;
    }
    Mat S(3, 3), dS(3, 3);
    std::vector<Mat> dG;
    for (i64 i = 1; i <= 3; ++i)
      for (i64 j = 1; j <= 3; ++j) {
        const double c = i == j ? 1.0 : th[0];
        S(i, j) = c * std::sqrt(th[static_cast<std::size_t>(i)] * th[static_cast<std::size_t>(j)]);
        dS(i, j) = i == j ? 0.0 : std::sqrt(th[static_cast<std::size_t>(i)] * th[static_cast<std::size_t>(j)]);
      }
    dG.push_back(test::kron(dS, Mat::identity(ng)));
    for (i64 k = 1; k <= 3; ++k) {
      Mat d(3, 3);
      for (i64 i = 1; i <= 3; ++i)
        for (i64 j = 1; j <= 3; ++j)
          d(i, j) = S(i, j) * ((i == k ? 1.0 : 0.0) + (j == k ? 1.0 : 0.0)) / (2.0 * th[static_cast<std::size_t>(k)]);
      dG.push_back(test::kron(d, Mat::identity(ng)));
    }
    m.random.push_back({.Z = Z, .G = test::kron(S, Mat::identity(ng)), .dG = dG});
    m.R = Mat(n, n);
    for (i64 k = 1; k <= 3; ++k) {
      Mat d(n, n);
      for (i64 i = 1; i <= n; ++i)
        if (t.env[static_cast<std::size_t>(i - 1)] == static_cast<double>(k)) {
          d(i, i) = 1.0;
          m.R(i, i) = th[static_cast<std::size_t>(3 + k)];
        }
      m.dR.push_back(d);
    }
    return m;
  };
  const auto inside = [](const std::vector<double>& th) {
    return std::fabs(th[0]) < 1 && std::all_of(th.begin() + 1, th.end(), [](double v) { return v > 0; });
  };
  // From a start away from the library's point (only to save iterations).
  std::vector<double> start = got;
  for (double& v : start) v *= 0.9;
  const std::vector<double> best = test::reml_maximum(build, start, inside);
  for (std::size_t k = 0; k < best.size(); ++k) EXPECT_NEAR(got[k], best[k], 1e-4 * std::fabs(best[k])) << k;
  EXPECT_NEAR(f.loglik(), test::reml_evaluate(build(best)).loglik, 1e-6);
}

}  // namespace
}  // namespace tarvex
