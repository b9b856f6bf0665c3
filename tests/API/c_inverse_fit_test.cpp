// The inverse coefficient matrix after a fit through the exported C
// interface, against the dense REML engine (tests/reml_reference.hpp) at the
// fit's own variance parameters:
//   - "TABLE_CINV" holds elements of the inverse of W'R^-1W + G^-1 for the
//     random terms (all of them, or one named term), numbered within the
//     block, and "TABLE_CINV_INFO" says which equations belong to which term;
//   - every record's leverage is the diagonal of the hat matrix
//     W C^-1 W' R^-1;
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
