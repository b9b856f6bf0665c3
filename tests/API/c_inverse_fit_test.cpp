// The inverse coefficient matrix after a fit through the exported C
// interface, against the dense REML engine (tests/reml_reference.hpp) at the
// fit's own variance parameters:
//   - "TABLE_CINV" holds elements of the inverse of W'R^-1W + G^-1 for the
//     random terms (all of them, or one named term), numbered within the
//     block, and "TABLE_CINV_INFO" says which equations belong to which term;
//   - every record's leverage, in the fit's record leverages and in the
//     report's hat column, is the diagonal of the hat matrix W C^-1 W' R^-1
//     (a correlated residual and folded factor-analytic equations included);
//   - with output to files the block is printed to "<root>.cii".
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "output_tables/output_tables.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;
using test::Portable_random;

// Records of a two-way random model: fixed mu + x, random group (crossed
// with plate), one record without a response.
struct Crossed_data {
  static constexpr int groups = 9, plates = 4;
  std::vector<double> y, x, group, plate;
  i64 missing_record = 0;  // 1-based
};

Crossed_data simulate(std::uint64_t seed) {
  Portable_random r{seed};
  Crossed_data d;
  std::vector<double> ug(Crossed_data::groups), up(Crossed_data::plates);
  for (double& u : ug) u = 1.3 * r.normal();
  for (double& u : up) u = 0.8 * r.normal();
  for (int g = 1; g <= Crossed_data::groups; ++g)
    for (int p = 1; p <= Crossed_data::plates; ++p) {
      const int copies = (g + p) % 3 == 0 ? 0 : 1 + (g * p) % 2;
      for (int c = 0; c < copies; ++c) {
        const double xv = 2.0 * r.uniform() - 1.0;
        d.x.push_back(xv);
        d.group.push_back(g);
        d.plate.push_back(p);
        d.y.push_back(10.0 + 0.6 * xv + ug[static_cast<std::size_t>(g - 1)] + up[static_cast<std::size_t>(p - 1)] +
                      r.normal());
      }
    }
  d.missing_record = 7;
  d.y[static_cast<std::size_t>(d.missing_record - 1)] = std::nan("");
  return d;
}

// The dense model of the records with a response at the given variances.
test::Reml_model dense_model(const Crossed_data& d, double s_group, double s_plate, double s_resid) {
  test::Reml_model m;
  std::vector<std::size_t> obs;
  for (std::size_t i = 0; i < d.y.size(); ++i)
    if (!std::isnan(d.y[i])) obs.push_back(i);
  const i64 n = static_cast<i64>(obs.size());
  m.X = Mat(n, 2);
  Mat Zg(n, Crossed_data::groups), Zp(n, Crossed_data::plates);
  for (i64 a = 1; a <= n; ++a) {
    const std::size_t i = obs[static_cast<std::size_t>(a - 1)];
    m.y.push_back(d.y[i]);
    m.X(a, 1) = 1.0;
    m.X(a, 2) = d.x[i];
    Zg(a, static_cast<i64>(d.group[i])) = 1.0;
    Zp(a, static_cast<i64>(d.plate[i])) = 1.0;
  }
  m.random.push_back({.Z = Zg, .G = s_group * Mat::identity(Crossed_data::groups), .dG = {}});
  m.random.push_back({.Z = Zp, .G = s_plate * Mat::identity(Crossed_data::plates), .dG = {}});
  m.R = s_resid * Mat::identity(n);
  m.dR = {};
  return m;
}

// A table column of integers through the C interface.
std::vector<int> integer_output(Api_fit& fit, const std::string& id) {
  int n = 0, st = -1;
  ctvq_output_integer(&st, &fit.h, id.c_str(), static_cast<int>(id.size()), nullptr, &n);
  std::vector<int> v(static_cast<std::size_t>(std::max(n, 0)));
  ctvq_output_integer(&st, &fit.h, id.c_str(), static_cast<int>(id.size()), v.data(), &n);
  EXPECT_EQ(st, 0) << id;
  return v;
}

// The position of a library equation in the dense engine's [X Z_group
// Z_plate] order, from the terms' names and sizes.
std::map<i64, i64> equation_positions(const Core_data& core) {
  const Array1<std::string> names = model_term_names(core);
  const std::map<std::string, i64> offset = {{"mu", 0}, {"x", 1}, {"group", 2}, {"plate", 2 + Crossed_data::groups}};
  std::map<i64, i64> pos;
  i64 e = 2;
  for (i64 t = 1; t <= core.terms.nfactp; ++t) {
    const auto it = offset.find(std::string(names(t)));
    for (i64 k = 1; k <= core.layout.term_sizes(t); ++k, ++e)
      if (it != offset.end()) pos[e] = it->second + k;
  }
  return pos;
}

// The first equation of a term.
i64 first_equation(const Core_data& core, const std::string& term) {
  const Array1<std::string> names = model_term_names(core);
  i64 e = 2;
  for (i64 t = 1; t <= core.terms.nfactp; ++t) {
    if (names(t) == term) return e;
    e += core.layout.term_sizes(t);
  }
  ADD_FAILURE() << "no term " << term;
  return 0;
}

struct Fitted {
  test::Reml_result reference;
  std::map<i64, i64> position;
};

Fitted reference_at_the_fit(Api_fit& fit, const Crossed_data& d) {
  const Core_data* core = fit.object_core();
  Fitted f;
  if (core == nullptr) return f;
  const double s2 = core->fit_state.sigma2;
  f.reference = test::reml_evaluate(dense_model(d, s2 * fit.term_gamma("group"), s2 * fit.term_gamma("plate"), s2));
  f.position = equation_positions(*core);
  return f;
}

std::string job_options(const std::string& root, const std::string& extra) {
  return R"({"maxiterations": 30, "extra": 3, "tmp_file_root": ")" + testing::TempDir() + root + "\"" + extra + "}";
}

const char* const crossed_model = R"j({"response": "y", "fixed": "x", "random": "group + plate"})j";

// Every element of the exported block is the dense inverse's, scaled to the
// response's units; the diagonal of every exported equation is there; the
// info table gives the terms' equations within the block.
TEST(CInverseFit, ExportedBlocksAreTheDenseInverseOfTheMixedModelEquations) {
  const Crossed_data d = simulate(4711);
  struct Case {
    std::string name, cinv;
  };
  const std::vector<Case> cases = {{"all random terms", "-1"}, {"one named term", "plate"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"group", d.group, Crossed_data::groups},
                 {"plate", d.plate, Crossed_data::plates}});
    fit.process(crossed_model, job_options("cinv_" + k.cinv, R"(, "cinv": ")" + k.cinv + "\""));
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    const Fitted f = reference_at_the_fit(fit, d);

    // The block's terms in the library's equation order.
    std::vector<std::string> terms;
    if (k.cinv == "-1") {
      const Array1<std::string> names = model_term_names(*core);
      for (i64 t = 1; t <= core->terms.nfactp; ++t)
        if (names(t) == "group" || names(t) == "plate") terms.emplace_back(names(t));
      ASSERT_EQ(terms.size(), 2u);
    } else {
      terms = {k.cinv};
    }
    const i64 K = first_equation(*core, terms.front());
    const std::vector<int> rowid = integer_output(fit, "TABLE_CINV:ROWID");
    const std::vector<int> colid = integer_output(fit, "TABLE_CINV:COLID");
    const std::vector<double> values = fit.real_output("TABLE_CINV:VALUES");
    ASSERT_EQ(rowid.size(), values.size());
    ASSERT_EQ(colid.size(), values.size());
    i64 block = 0;
    for (const std::string& t : terms) block += t == "group" ? Crossed_data::groups : Crossed_data::plates;
    std::vector<bool> diagonal(static_cast<std::size_t>(block + 1), false);
    for (std::size_t r = 0; r < values.size(); ++r) {
      ASSERT_GE(colid[r], 1);
      ASSERT_LE(colid[r], rowid[r]);
      ASSERT_LE(rowid[r], block);
      const i64 a = f.position.at(K + rowid[r] - 1), b = f.position.at(K + colid[r] - 1);
      const double want = f.reference.Cinv(a, b);
      EXPECT_NEAR(values[r], want, 1e-5 * std::fabs(f.reference.Cinv(a, a))) << rowid[r] << ", " << colid[r];
      if (rowid[r] == colid[r]) diagonal[static_cast<std::size_t>(rowid[r])] = true;
    }
    for (i64 e = 1; e <= block; ++e) EXPECT_TRUE(diagonal[static_cast<std::size_t>(e)]) << "diagonal " << e;

    const std::vector<int> start = integer_output(fit, "TABLE_CINV_INFO:START");
    const std::vector<int> end = integer_output(fit, "TABLE_CINV_INFO:END");
    ASSERT_EQ(start.size(), terms.size());
    ASSERT_EQ(end.size(), terms.size());
    i64 at = 1;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const i64 size = terms[t] == "group" ? Crossed_data::groups : Crossed_data::plates;
      EXPECT_EQ(start[t], at);
      EXPECT_EQ(end[t], at + size - 1);
      at += size;
    }
    Error_handler errh;
    i64 code = 0;
    Tvq_object* obj = nullptr;
    handle_to_object(errh, fit.h, code, &obj);
    ASSERT_NE(obj, nullptr);
    const i64 id = otst_find_table(obj->output_store, "TABLE_CINV_INFO");
    ASSERT_NE(id, 0);
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const std::string* label = ott_string_entry(obj->output_store.table(id), 1, static_cast<i64>(t + 1));
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(*label, terms[t]);
    }
  }
}

// The leverage of every record is diag(W C^-1 W' R^-1) of the dense model
// and they add up to the trace of the hat matrix; with record weights w the
// residual variance of a record is sigma^2 / w, so R^-1 carries the weight.
TEST(CInverseFit, LeveragesAreTheDiagonalOfTheDenseHatMatrix) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    bool weighted;  // weights 0.5, 1, 2.5 in turn
  };
  for (const Case& k : {Case{"no weights", 90210, false}, Case{"record weights", 2718, true}}) {
    SCOPED_TRACE(k.name);
    const Crossed_data d = simulate(k.seed);
    std::vector<double> weights(d.y.size(), 1.0);
    if (k.weighted)
      for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = i % 3 == 0 ? 0.5 : i % 3 == 1 ? 1.0 : 2.5;
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"group", d.group, Crossed_data::groups},
                 {"plate", d.plate, Crossed_data::plates}, {"w", weights}});
    fit.process(k.weighted ? R"j({"response": "y", "fixed": "x", "random": "group + plate", "weights": "w"})j"
                           : crossed_model,
                job_options("leverage", ""));
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    const double s2 = core->fit_state.sigma2;
    // The weights of the records with a response.
    std::vector<double> w;
    for (std::size_t i = 0; i < d.y.size(); ++i)
      if (!std::isnan(d.y[i])) w.push_back(weights[i]);
    test::Reml_model m = dense_model(d, s2 * fit.term_gamma("group"), s2 * fit.term_gamma("plate"), s2);
    const i64 n = static_cast<i64>(w.size());
    Mat Rinv(n, n);
    for (i64 a = 1; a <= n; ++a) {
      m.R(a, a) = s2 / w[static_cast<std::size_t>(a - 1)];
      Rinv(a, a) = 1.0 / m.R(a, a);
    }
    const test::Reml_result ref = test::reml_evaluate(m);
    const Mat H = ref.W * ref.Cinv * test::transpose(ref.W) * Rinv;
    const Array1<double>& lev = core->fit_state.leverages;
    // The record without a response is not part of the fit.
    ASSERT_EQ(lev.size(), n);
    ASSERT_EQ(H.rows, n);
    double trace = 0.0;
    for (i64 a = 1; a <= n; ++a) {
      SCOPED_TRACE("record " + std::to_string(a));
      EXPECT_EQ(core->fit_state.leverage_missing_marks(a), 0.0);
      EXPECT_NEAR(lev(a), H(a, a), 1e-6);
      EXPECT_GT(lev(a), 0.0);
      EXPECT_LT(lev(a), 1.0);
      trace += lev(a);
    }
    // The trace of the hat matrix: the model's effective number of parameters.
    EXPECT_NEAR(trace, test::trace(H), 1e-5);
    // The report's hat column: the same diagonal, record by record (the
    // record without a response carries no value there).
    const std::vector<double> hat = fit.real_output("TABLE_YHT:HAT");
    std::vector<double> shown = hat;
    if (hat.size() == d.y.size()) {
      shown.clear();
      for (std::size_t i = 0; i < hat.size(); ++i)
        if (!std::isnan(d.y[i])) shown.push_back(hat[i]);
    }
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(n));
    for (i64 a = 1; a <= n; ++a) EXPECT_NEAR(shown[static_cast<std::size_t>(a - 1)], H(a, a), 1e-6) << "record " << a;
  }
}

// The two leverage outputs of a fit, the services' per-record leverages
// and the report's "TABLE_YHT:HAT" column, both against diag(H) of the
// dense model at the fit's reported parameters, H the hat matrix of the
// fitted values (W c = H y). H = I - R P needs no G^-1, so it holds for a
// singular G (a specific variance at 0) and a correlated R alike. The
// dense model's LogL is the fit's, so it is the model that was fitted. The
// fit's last update moves the parameters a little after its last solve,
// which the leverages come from: `tolerance` allows for that. `m` is the
// model of the records with a response; an output with a value for every
// record shows -1e-37 for the others.
void expect_dense_hat_diagonal(Api_fit& fit, const test::Reml_model& m, const std::vector<double>& y,
                               double tolerance) {
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const test::Reml_result ref = test::reml_evaluate(m);
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-4);
  const i64 n = static_cast<i64>(m.y.size());
  const Mat H = Mat::identity(n) - m.R * ref.P;
  std::vector<std::size_t> observed;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (!std::isnan(y[i])) observed.push_back(i);
  ASSERT_EQ(observed.size(), static_cast<std::size_t>(n));
  auto of_observed = [&](const std::vector<double>& v, const char* what) {
    if (v.size() != y.size()) return v;
    std::vector<double> out;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (std::isnan(y[i])) {
        EXPECT_EQ(v[i], -1e-37) << what << ", record " << i + 1;
      } else {
        out.push_back(v[i]);
      }
    return out;
  };
  // The services' leverages are by design row, in the order the fit put
  // the records in; a record it dropped has none.
  const Array1<double>& lev = core->fit_state.leverages;
  const Array1<i64>& record = core->design_rows.row_records;
  std::vector<double> services(y.size(), -1e-37);
  if (lev.size() == static_cast<i64>(y.size()) || lev.size() == n) {
    ASSERT_GE(record.size(), lev.size());
    for (i64 k = 1; k <= lev.size(); ++k) {
      ASSERT_GE(record(k), 1);
      ASSERT_LE(record(k), static_cast<i64>(y.size()));
      services[static_cast<std::size_t>(record(k) - 1)] = lev(k);
    }
  }
  services = of_observed(services, "services");
  const std::vector<double> report = of_observed(fit.real_output("TABLE_YHT:HAT"), "report");
  ASSERT_EQ(services.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(report.size(), static_cast<std::size_t>(n));
  double trace = 0.0;
  for (i64 a = 1; a <= n; ++a) {
    SCOPED_TRACE("record " + std::to_string(observed[static_cast<std::size_t>(a - 1)] + 1));
    EXPECT_NEAR(services[static_cast<std::size_t>(a - 1)], H(a, a), tolerance) << "services";
    EXPECT_NEAR(report[static_cast<std::size_t>(a - 1)], H(a, a), tolerance) << "report";
    trace += report[static_cast<std::size_t>(a - 1)];
  }
  EXPECT_NEAR(trace, test::trace(H), n * tolerance);
}

// The part of a dense model over every record that the records with a
// response make up (the marginal model of the data).
test::Reml_model observed_part(const test::Reml_model& all, const std::vector<double>& y) {
  std::vector<i64> keep;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (!std::isnan(y[i])) keep.push_back(static_cast<i64>(i) + 1);
  const i64 n = static_cast<i64>(keep.size());
  auto rows = [&](const Mat& a) {
    Mat b(n, a.cols);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= a.cols; ++j) b(i, j) = a(keep[static_cast<std::size_t>(i - 1)], j);
    return b;
  };
  test::Reml_model m;
  for (const i64 i : keep) m.y.push_back(y[static_cast<std::size_t>(i - 1)]);
  m.X = rows(all.X);
  for (const test::Reml_random_term& t : all.random) m.random.push_back({.Z = rows(t.Z), .G = t.G, .dG = {}});
  m.R = Mat(n, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) m.R(i, j) = all.R(keep[static_cast<std::size_t>(i - 1)], keep[static_cast<std::size_t>(j - 1)]);
  return m;
}

// A field of 8 rows by 6 columns in field order (columns fastest), twelve
// varieties four times each, a covariate; AR(1) x AR(1) errors; record
// weights 0.5, 1, 2.5 in turn.
struct Field {
  static constexpr int rows = 8, cols = 6, varieties = 12;
  std::vector<double> y, x, row, col, variety, w;
};

Field simulate_field(std::uint64_t seed, double rho_row, double rho_col) {
  Portable_random r{seed};
  Field f;
  std::vector<double> e(static_cast<std::size_t>(Field::rows * Field::cols));
  for (double& v : e) v = r.normal();
  auto at = [&](int i, int j) -> double& { return e[static_cast<std::size_t>(i * Field::cols + j)]; };
  for (int i = 0; i < Field::rows; ++i)
    for (int j = 1; j < Field::cols; ++j) at(i, j) = rho_col * at(i, j - 1) + std::sqrt(1 - rho_col * rho_col) * at(i, j);
  for (int j = 0; j < Field::cols; ++j)
    for (int i = 1; i < Field::rows; ++i) at(i, j) = rho_row * at(i - 1, j) + std::sqrt(1 - rho_row * rho_row) * at(i, j);
  std::vector<double> v(Field::varieties);
  for (double& u : v) u = 0.8 * r.normal();
  for (int i = 0; i < Field::rows; ++i)
    for (int j = 0; j < Field::cols; ++j) {
      const int k = i * Field::cols + j;
      const int variety = 1 + (k * 5 + i) % Field::varieties;
      const double x = 2.0 * r.uniform() - 1.0;
      f.x.push_back(x);
      f.row.push_back(i + 1);
      f.col.push_back(j + 1);
      f.variety.push_back(variety);
      f.w.push_back(k % 3 == 0 ? 0.5 : k % 3 == 1 ? 1.0 : 2.5);
      f.y.push_back(20.0 + 0.7 * x + v[static_cast<std::size_t>(variety - 1)] + 1.5 * at(i, j));
    }
  return f;
}

// A spatial residual couples every record with its neighbours in R^-1, so
// the hat diagonal is sum_k x_i' C^-1 x_k (R^-1)_ki, not x_i' C^-1 x_i / r.
// Both outputs were x' C^-1 x / r: off diag(H) by up to 0.031 at interior
// correlations, 0.027 with weights, 0.26 with the row correlation held at
// 0.95 and 0.50 with it estimated onto its bound (0.98). A record without a
// response stays in the field (mv estimates its value) and couples its
// neighbours as the equations do; their hat values are those of the
// marginal model of the records with a response.
TEST(CInverseFit, LeveragesOfACorrelatedResidualAreTheDenseHatDiagonal) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    double rho_row, rho_col;
    const char* residual;
    bool weighted;
    int missing = 0;  // a record without a response (its cell's value estimated by mv)
  };
  const char* free_residual = R"j("ar1(row):ar1(col)")j";
  const char* held_residual =
      R"j({"terms": [{"interaction": [{"name": "ar1", "arguments": [{"term_name": "row", "values": [0.95], )j"
      R"j("ps_constraints": "F"}]}, {"name": "ar1", "arguments": ["col"]}]}]})j";
  const Case cases[] = {
      {"interior correlations", 11, 0.5, 0.3, free_residual, false},
      {"row correlation held at 0.95", 12, 0.9, 0.3, held_residual, false},
      {"row correlation estimated onto its bound", 13, 0.999, 0.2, free_residual, false},
      {"record weights", 14, 0.5, 0.3, free_residual, true},
      {"a record without a response", 15, 0.5, 0.3, free_residual, false, 21},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Field f = simulate_field(k.seed, k.rho_row, k.rho_col);
    if (k.missing > 0) f.y[static_cast<std::size_t>(k.missing - 1)] = std::nan("");
    Api_fit fit({{"y", f.y}, {"x", f.x}, {"row", f.row, Field::rows}, {"col", f.col, Field::cols},
                 {"variety", f.variety, Field::varieties}, {"w", f.w}});
    const std::string random = k.missing > 0 ? "variety + mv" : "variety";
    fit.process(R"j({"response": "y", "fixed": "x", "random": ")j" + random + R"j(", "residual": )j" + k.residual +
                    (k.weighted ? R"j(, "weights": "w"})j" : "}"),
                job_options("spatial_leverage", ""));
    ASSERT_LT(fit.status, 4) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const double rho_r = test::structure_first_parameter(*core, vclass_ar, Field::rows);
    const double rho_c = test::structure_first_parameter(*core, vclass_ar, Field::cols);
    ASSERT_NE(rho_r, 0.0);
    ASSERT_NE(rho_c, 0.0);
    if (k.residual == held_residual) {
      EXPECT_EQ(rho_r, 0.95);
    }
    if (k.rho_row > 0.99) {
      EXPECT_NEAR(rho_r, 0.98, 1e-6);
    }
    const double s2 = core->fit_state.sigma2;
    const i64 n = static_cast<i64>(f.y.size());
    test::Reml_model m;
    m.X = Mat(n, 2);
    Mat Z(n, Field::varieties);
    for (i64 a = 1; a <= n; ++a) {
      m.X(a, 1) = 1.0;
      m.X(a, 2) = f.x[static_cast<std::size_t>(a - 1)];
      Z(a, static_cast<i64>(f.variety[static_cast<std::size_t>(a - 1)])) = 1.0;
    }
    m.random.push_back({.Z = Z, .G = s2 * fit.term_gamma("variety") * Mat::identity(Field::varieties), .dG = {}});
    // Rows slow, columns fast; a weight w divides the record's variance.
    m.R = s2 * test::kron(test::ar1_matrix(Field::rows, rho_r), test::ar1_matrix(Field::cols, rho_c));
    if (k.weighted)
      for (i64 a = 1; a <= n; ++a)
        for (i64 b = 1; b <= n; ++b)
          m.R(a, b) /= std::sqrt(f.w[static_cast<std::size_t>(a - 1)] * f.w[static_cast<std::size_t>(b - 1)]);
    expect_dense_hat_diagonal(fit, observed_part(m, f.y), f.y, 1e-4);
  }
}

// Genotypes in four environments, two replicates; environment e's genotype
// effects are loading[e] a_g + sqrt(specific[e]) z.
struct Met_trial {
  static constexpr int envs = 4, gens = 15, reps = 2;
  std::vector<double> y, env, gen;
};

Met_trial simulate_met(std::uint64_t seed, const double (&specific)[Met_trial::envs]) {
  const double loading[Met_trial::envs] = {1.0, 0.8, 0.6, 0.9};
  Portable_random r{seed};
  Met_trial m;
  for (int g = 1; g <= Met_trial::gens; ++g) {
    const double a = r.normal();
    for (int e = 1; e <= Met_trial::envs; ++e) {
      const double u = loading[e - 1] * a + std::sqrt(specific[e - 1]) * r.normal();
      for (int k = 0; k < Met_trial::reps; ++k) {
        m.y.push_back(5.0 * e + u + 0.6 * r.normal());
        m.env.push_back(e);
        m.gen.push_back(g);
      }
    }
  }
  return m;
}

// The environments' genetic covariance of the fit's factor-analytic
// structure in the response's units (its parameters are the specific
// variances, then the loadings), and how many such structures the fit has.
struct Met_genetic {
  Mat genv{Met_trial::envs, Met_trial::envs};
  i64 structures = 0;
  double second_specific = -1.0;
};

Met_genetic met_genetic(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  const double s2 = core.fit_state.sigma2;
  Met_genetic out;
  for (i64 j = 1; j <= vs.nstruc; ++j) {
    if (vs.struc(struc_class, j) != vclass_xfa) continue;
    ++out.structures;
    const i64 first = vs.struc(struc_first, j);
    auto v = [&](i64 q) { return vs.gammas(first + q); };
    out.second_specific = v(1);
    for (i64 a = 1; a <= Met_trial::envs; ++a)
      for (i64 b = 1; b <= Met_trial::envs; ++b)
        out.genv(a, b) = s2 * ((a == b ? v(a - 1) : 0.0) + v(Met_trial::envs + a - 1) * v(Met_trial::envs + b - 1));
  }
  return out;
}

// The dense model of the trial: the environments fixed, the term's effects
// environment by environment with the genotypes inner, R = s2 I.
test::Reml_model met_dense_model(const Met_trial& d, const Mat& genv, double s2) {
  const i64 n = static_cast<i64>(d.y.size());
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n, Met_trial::envs);
  Mat Z(n, Met_trial::envs * Met_trial::gens);
  for (i64 a = 1; a <= n; ++a) {
    const i64 e = static_cast<i64>(d.env[static_cast<std::size_t>(a - 1)]);
    const i64 g = static_cast<i64>(d.gen[static_cast<std::size_t>(a - 1)]);
    m.X(a, e) = 1.0;
    Z(a, (e - 1) * Met_trial::gens + g) = 1.0;
  }
  m.random.push_back({.Z = Z, .G = test::kron(genv, Mat::identity(Met_trial::gens)), .dG = {}});
  m.R = s2 * Mat::identity(n);
  return m;
}

// A fit reported converged sits at the dense REML maximum: no step of a
// free parameter of the structure (the specific variances, then the
// loadings, as ratios to s2), nor of s2, raises the dense log-likelihood
// with R = s2 I. A specific variance on or near 0 is only stepped up, and
// one held is not stepped.
void expect_met_dense_maximum(const Core_data& core, const Met_trial& d, bool second_held) {
  const Variance_structure_tables& vs = core.vstructs;
  i64 first = 0;
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == vclass_xfa) first = vs.struc(struc_first, j);
  ASSERT_GT(first, 0);
  const i64 np = 2 * Met_trial::envs;
  std::vector<double> theta(static_cast<std::size_t>(np + 1));
  for (i64 q = 0; q < np; ++q) theta[static_cast<std::size_t>(q)] = vs.gammas(first + q);
  theta[static_cast<std::size_t>(np)] = core.fit_state.sigma2;
  auto loglik = [&](const std::vector<double>& t) {
    const double s2 = t[static_cast<std::size_t>(np)];
    Mat genv(Met_trial::envs, Met_trial::envs);
    for (i64 a = 1; a <= Met_trial::envs; ++a)
      for (i64 b = 1; b <= Met_trial::envs; ++b)
        genv(a, b) = s2 * ((a == b ? t[static_cast<std::size_t>(a - 1)] : 0.0) +
                           t[static_cast<std::size_t>(Met_trial::envs + a - 1)] *
                               t[static_cast<std::size_t>(Met_trial::envs + b - 1)]);
    return test::reml_evaluate(met_dense_model(d, genv, s2)).loglik;
  };
  const double at_fit = loglik(theta);
  for (i64 q = 0; q <= np; ++q) {
    if (second_held && q == 1) continue;
    const double v = theta[static_cast<std::size_t>(q)];
    const double h = 1e-3 * std::max(std::fabs(v), 0.01);
    for (const double step : {h, -h}) {
      if (q < Met_trial::envs && v + step < 1e-4) continue;
      std::vector<double> t = theta;
      t[static_cast<std::size_t>(q)] += step;
      EXPECT_LE(loglik(t), at_fit + 1e-6) << "parameter " << q + 1 << " stepped by " << step;
    }
  }
}

// A specific variance held at 0 folds its environment's equations into the
// factors' (its effects are the loadings times the factor effects): the
// services read the inverse with those rows expanded again, while the
// report formed its own from the factor, which holds no rows for them, and
// was off diag(H) by 0.075 for the records of that environment (0.048 with
// a residual variance per environment) and gave their effects a standard
// error of 0 instead of 0.31. A
// specific variance that the fit drives to its bound is held at a small
// positive value, so nothing is folded there.
TEST(CInverseFit, AFactorAnalyticTermWithAZeroSpecificVarianceHasTheDenseHatDiagonalAndStandardErrors) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    double specific[Met_trial::envs];
    const char* random;
    bool folded;
    bool sections = false;  // a residual variance per environment
  };
  const char* const held_zero =
      R"j({"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "env", )j"
      R"j("values": [0.3, 0, 0.4, 0.3, 1.0, 0.8, 0.6, 0.9], "ps_constraints": "PFPPPPPP"}, 1]}, "gen"]}]})j";
  const Case cases[] = {
      {"specific variances estimated", 21, {0.3, 0.2, 0.4, 0.3}, R"j("fa(env,1):gen")j", false},
      {"second specific variance held at 0", 22, {0.3, 0.0, 0.4, 0.3}, held_zero, true},
      {"second specific variance estimated onto its bound", 23, {0.3, 0.0, 0.4, 0.3}, R"j("fa(env,1):gen")j",
       false},
      {"second specific variance held at 0, a residual variance per environment", 24, {0.3, 0.0, 0.4, 0.3},
       held_zero, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Met_trial d = simulate_met(k.seed, k.specific);
    Api_fit fit({{"y", d.y}, {"env", d.env, Met_trial::envs}, {"gen", d.gen, Met_trial::gens}});
    fit.process(std::string(R"j({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": )j") + k.random +
                    (k.sections ? R"j(, "residual": "dsum(units | env)"})j" : "}"),
                job_options("fa_leverage", ""));
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    EXPECT_EQ(core->fit_state.zero_specific, k.folded);
    const Variance_structure_tables& vs = core->vstructs;
    const double s2 = core->fit_state.sigma2;
    const Met_genetic genetic = met_genetic(*core);
    ASSERT_EQ(genetic.structures, 1);
    if (k.folded) {
      EXPECT_EQ(genetic.second_specific, 0.0);
    }
    if (!k.sections) {
      expect_met_dense_maximum(*core, d, k.folded);
    }
    const i64 n = static_cast<i64>(d.y.size());
    test::Reml_model m = met_dense_model(d, genetic.genv, s2);
    const Mat& Z = m.random[0].Z;
    if (k.sections) {
      // Section e holds the records of environment e.
      ASSERT_EQ(vs.nsect, Met_trial::envs);
      for (i64 a = 1; a <= n; ++a)
        m.R(a, a) = s2 * vs.gammas(vs.nrsect(nrsect_variance, static_cast<i64>(d.env[static_cast<std::size_t>(a - 1)])));
    }
    expect_dense_hat_diagonal(fit, m, d.y, 1e-4);
    // The standard errors of the environments' effects come from the same
    // inverse: var(u - u^) = G - G Z'P Z G. Rows of TABLE_SLN: mu, the
    // environments, then the term's equations, environment by environment
    // (the factor's last), genotypes inner.
    const test::Reml_result ref = test::reml_evaluate(m);
    const Mat& G = m.random[0].G;
    const Mat pev = G - G * test::transpose(Z) * ref.P * Z * G;
    const std::vector<double> se = fit.real_output("TABLE_SLN:SE");
    ASSERT_EQ(se.size(), static_cast<std::size_t>(1 + Met_trial::envs + (Met_trial::envs + 1) * Met_trial::gens));
    for (i64 q = 1; q <= Met_trial::envs * Met_trial::gens; ++q)
      EXPECT_NEAR(se[static_cast<std::size_t>(Met_trial::envs + q)], std::sqrt(pev(q, q)), 1e-4)
          << "environment " << 1 + (q - 1) / Met_trial::gens << ", genotype " << 1 + (q - 1) % Met_trial::gens;
  }
}

// A selection index over the environments of a factor-analytic term named
// as the model writes it: the name must not make the term's factor before
// the model does (it was made with the environments' 4 levels instead of
// 5, which changed the model the fit used: 60 effects instead of 75, and
// the design check refused the index). With a specific variance held at 0
// that environment's equations are folded into the factor's, and the
// index's variance needs their covariances with the other environments'
// effects, which the inverse's pattern does not store (they were read as
// 0: SE 0.52 for 0.63). Index k of genotype b is sum_j c_kj u(env j, b)
// (the term's fifth level, the factor's, has coefficient 0), its variance
// c' PEV c with PEV = G - G Z'P Z G from the dense engine at the fit's
// components.
TEST(CInverseFit, ASelectionIndexOfAFactorAnalyticTermMatchesTheDenseModel) {
  const std::string held_zero =
      R"j({"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "env", "values": [0.3, 0, 0.4, )j"
      R"j(0.3, 1.0, 0.8, 0.6, 0.9], "ps_constraints": "PFPPPPPP"}, 1]}, "gen"]}]})j";
  const struct {
    const char* name;
    std::uint64_t seed;
    double specific[Met_trial::envs];
    std::string random;
    bool folded;
  } cases[] = {{"specific variances estimated", 21, {0.3, 0.2, 0.4, 0.3}, R"j("fa(env,1):gen")j", false},
               {"second specific variance held at 0", 22, {0.3, 0.0, 0.4, 0.3}, held_zero, true}};
  const std::vector<double> coef = {1.0, 0.5, 0.25, 0.5, 0.0, 0.25, 1.0, 0.5, 0.5, 0.0};
  const int L = Met_trial::envs + 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Met_trial d = simulate_met(k.seed, k.specific);
    const std::string model =
        R"j({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": )j" + k.random + "}";
    Api_fit plain({{"y", d.y}, {"env", d.env, Met_trial::envs}, {"gen", d.gen, Met_trial::gens}});
    plain.process(model, job_options("fa_index_plain", ""));
    ASSERT_NE(plain.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << plain.messages();
    Api_fit fit({{"y", d.y}, {"env", d.env, Met_trial::envs}, {"gen", d.gen, Met_trial::gens}});
    ASSERT_TRUE(fit.output_to_files());
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "fa_selection_index";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    fit.process(model, R"({"maxiterations": 30, "extra": 3, "tmp_file_root": ")" + dir.string() + "/\"}",
                R"(, "gindex": "!GIN fa(env,1):gen 1 0.5 0.25 0.5 0 0.25 1 0.5 0.5 0")");
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    EXPECT_EQ(core->fit_state.zero_specific, k.folded);
    EXPECT_EQ(fit.messages().find("selection Index calculation failed"), std::string::npos) << fit.messages();
    EXPECT_EQ(fit.real_output("TABLE_VARCOMP:SIGMA"), plain.real_output("TABLE_VARCOMP:SIGMA"));
    EXPECT_EQ(fit.real_output("TABLE_SLN:SE").size(), plain.real_output("TABLE_SLN:SE").size());
    const Met_genetic genetic = met_genetic(*core);
    ASSERT_EQ(genetic.structures, 1);
    expect_met_dense_maximum(*core, d, k.folded);
    const test::Reml_model m = met_dense_model(d, genetic.genv, core->fit_state.sigma2);
    const Mat& Z = m.random[0].Z;
    const test::Reml_result ref = test::reml_evaluate(m);
    const Mat& G = m.random[0].G;
    const Mat pev = G - G * test::transpose(Z) * ref.P * Z * G;

    std::ifstream in(dir / ".sli");
    ASSERT_TRUE(in.good()) << fit.messages();
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(1 + Met_trial::gens)) << fit.messages();
    for (i64 b = 1; b <= Met_trial::gens; ++b) {
      SCOPED_TRACE("genotype " + std::to_string(b));
      const std::string& l = lines[static_cast<std::size_t>(b)];
      ASSERT_EQ(l.size(), 32u + 40u);
      for (int q = 0; q < 2; ++q) {
        double value = 0.0, var = 0.0;
        for (i64 j = 1; j <= Met_trial::envs; ++j) {
          const double cj = coef[static_cast<std::size_t>(L * q + j - 1)];
          value += cj * ref.solution(Met_trial::envs + (j - 1) * Met_trial::gens + b, 1);
          for (i64 h = 1; h <= Met_trial::envs; ++h)
            var += cj * coef[static_cast<std::size_t>(L * q + h - 1)] *
                   pev((j - 1) * Met_trial::gens + b, (h - 1) * Met_trial::gens + b);
        }
        EXPECT_NEAR(std::stod(l.substr(32 + 20 * static_cast<std::size_t>(q), 10)), value, 2e-4) << q;
        EXPECT_NEAR(std::stod(l.substr(42 + 20 * static_cast<std::size_t>(q), 10)), std::sqrt(var), 2e-4) << q;
      }
    }
  }
}

// With output to files the exported block is printed to "<root>.cii": one
// line per element with its two equation numbers and its value.
TEST(CInverseFit, OutputToFileWritesTheBlockUnderTheFileRoot) {
  const Crossed_data d = simulate(31337);
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "cinv_file_job";
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "fit").string();
  std::filesystem::remove(root + ".cii");
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"group", d.group, Crossed_data::groups},
               {"plate", d.plate, Crossed_data::plates}});
  // A host object writes no files; the switch is the object's own.
  {
    ASSERT_TRUE(fit.output_to_files());
  }
  fit.process(crossed_model, R"({"maxiterations": 30, "cinv": "group", "tmp_file_root": ")" + root + "\"}");
  const std::string messages = fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << messages;
  const std::vector<int> rowid = integer_output(fit, "TABLE_CINV:ROWID");
  const std::vector<int> colid = integer_output(fit, "TABLE_CINV:COLID");
  const std::vector<double> values = fit.real_output("TABLE_CINV:VALUES");
  ASSERT_FALSE(values.empty());
  std::ifstream in(root + ".cii");
  ASSERT_TRUE(in.good()) << "no " << root << ".cii; files: " << messages;
  std::string line;
  std::size_t r = 0;
  while (std::getline(in, line) && r < values.size()) {
    std::istringstream words(line);
    int i = 0, j = 0;
    double v = 0.0;
    if (!(words >> i >> j >> v)) continue;
    EXPECT_EQ(i, rowid[r]);
    EXPECT_EQ(j, colid[r]);
    EXPECT_NEAR(v, values[r], 1e-8 * std::fabs(values[r]) + 1e-12);
    ++r;
  }
  EXPECT_EQ(r, values.size());
  // A fit that writes files prints the messages it has before the Wald
  // table to its listing, once, and keeps them for the host.
  std::ifstream tvq(root + ".tvq");
  const std::string listing((std::istreambuf_iterator<char>(tvq)), std::istreambuf_iterator<char>());
  EXPECT_NE(listing.find("group portion of C-Inverse written to file"), std::string::npos) << listing;
  EXPECT_NE(listing.find("equations 1 to " + std::to_string(Crossed_data::groups) + " in the " + root +
                               ".cii file pertain to group"),
            std::string::npos)
      << listing;
  const std::string note = "group portion of C-Inverse written to file";
  EXPECT_EQ(listing.find(note, listing.find(note) + 1), std::string::npos) << listing;
  EXPECT_NE(messages.find(note), std::string::npos) << messages;
  EXPECT_NE(messages.find("equations 1 to " + std::to_string(Crossed_data::groups) + " in the " + root +
                                ".cii file pertain to group"),
            std::string::npos)
      << messages;
}

}  // namespace
}  // namespace tarvex
