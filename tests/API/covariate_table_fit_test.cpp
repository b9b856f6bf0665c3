// Covariate tables read from a file ("mbf" member): every record takes the
// row whose key equals its key variable. Fitted through the exported C
// interface, an mbf() term must give the fit of the same covariates given
// as data columns (fixed), and the dense REML engine's fit (random). The
// files are written here in each dense form (text, binary records).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;
using test::Portable_random;

constexpr int n_keys = 18;
constexpr int n_cov = 3;

// Keys 101, 104, 107, ... (not row numbers); covariates per key; records
// (2 to 4 per key) with a block factor and y = 5 + W b + block + e.
struct Table_data {
  std::vector<double> keys;
  std::vector<std::vector<double>> cov;  // [key][column]
  std::vector<double> y, id, block;
  std::vector<std::vector<double>> x;  // [column][record]: the record's covariates
  int blocks = 4;
};

Table_data simulate(std::uint64_t seed) {
  Portable_random r{seed};
  Table_data d;
  for (int i = 0; i < n_keys; ++i) {
    d.keys.push_back(101.0 + 3.0 * i);
    std::vector<double> c;
    for (int j = 0; j < n_cov; ++j) c.push_back(std::round(100.0 * (r.normal() + 0.5 * j)) / 100.0);
    d.cov.push_back(c);
  }
  const double b[n_cov] = {1.5, -0.8, 0.6};
  std::vector<double> u(static_cast<std::size_t>(d.blocks));
  for (double& v : u) v = 1.2 * r.normal();
  d.x.assign(n_cov, {});
  for (int i = 0; i < n_keys; ++i) {
    const int records = 2 + i % 3;
    for (int k = 0; k < records; ++k) {
      const int blk = 1 + static_cast<int>(r.uniform() * d.blocks) % d.blocks;
      double mean = 5.0 + u[static_cast<std::size_t>(blk - 1)];
      for (int j = 0; j < n_cov; ++j) {
        mean += b[j] * d.cov[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
        d.x[static_cast<std::size_t>(j)].push_back(d.cov[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
      }
      d.id.push_back(d.keys[static_cast<std::size_t>(i)]);
      d.block.push_back(blk);
      d.y.push_back(mean + 0.9 * r.normal());
    }
  }
  return d;
}

std::string full(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// The order in which the rows are written: not by key.
std::vector<int> file_order() {
  std::vector<int> order;
  for (int i = 0; i < n_keys; ++i) order.push_back((7 * i + 5) % n_keys);
  return order;
}

void write_text(const std::string& file, const Table_data& d) {
  std::ofstream out(file);
  out << "key c1 c2 c3\n";
  for (const int i : file_order()) {
    out << full(d.keys[static_cast<std::size_t>(i)]);
    for (const double v : d.cov[static_cast<std::size_t>(i)]) out << ", " << full(v);
    out << "\n";
  }
}

// Unformatted sequential records: a 4-byte length before and after each
// payload of 8-byte reals.
void write_binary(const std::string& file, const Table_data& d) {
  std::ofstream out(file, std::ios::binary);
  for (const int i : file_order()) {
    std::vector<double> rec{d.keys[static_cast<std::size_t>(i)]};
    for (const double v : d.cov[static_cast<std::size_t>(i)]) rec.push_back(v);
    const auto len = static_cast<std::int32_t>(rec.size() * 8);
    out.write(reinterpret_cast<const char*>(&len), 4);
    out.write(reinterpret_cast<const char*>(rec.data()), len);
    out.write(reinterpret_cast<const char*>(&len), 4);
  }
}

// The sparse form: a key and (column, value) pairs, keys ascending. Every
// third row is written over three lines, "FORCE" ending its first line (a
// list that goes on until the row holds all its columns); every other
// third row breaks after a comma.
void write_sparse(const std::string& file, const Table_data& d) {
  std::ofstream out(file);
  for (int i = 0; i < n_keys; ++i) {
    const auto& c = d.cov[static_cast<std::size_t>(i)];
    out << full(d.keys[static_cast<std::size_t>(i)]);
    if (i % 3 == 0) {
      out << " 1 " << full(c[0]) << " FORCE\n  2 " << full(c[1]) << "\n3 " << full(c[2]) << "\n";
    } else if (i % 3 == 1) {
      out << " FORCE\n1 " << full(c[0]) << " 2 " << full(c[1]) << " 3 " << full(c[2]) << "\n";
    } else {
      out << " 1 " << full(c[0]) << ",\n 2 " << full(c[1]) << " 3 " << full(c[2]) << "\n";
    }
  }
}

std::string folder() { return testing::TempDir() + "covtable/"; }

std::string options(const std::string& id) {
  return R"({"maxiterations": 40, "extra": 3, "tmp_file_root": ")" + folder() + id + "/" + id + "\"}";
}

std::string term_name(Api_fit& fit) {
  const Core_data* core = fit.object_core();
  if (core == nullptr) return {};
  const Array1<std::string> names = model_term_names(*core);
  for (i64 t = 1; t <= core->terms.nfactp; ++t)
    if (names(t).rfind("mbf", 0) == 0) return names(t);
  return {};
}

class CovariateTableFit : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new Table_data(simulate(5151));
    std::filesystem::create_directories(folder());
    write_text(folder() + "table.txt", *data_);
    write_binary(folder() + "table.dbl", *data_);
    write_binary(folder() + "table.bin", *data_);
    write_sparse(folder() + "sparse.txt", *data_);
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  static Table_data* data_;
};
Table_data* CovariateTableFit::data_ = nullptr;

// Fixed covariates from the table fit as the same covariates given as
// data columns: the same REML log-likelihood, variance components and
// covariate effects, whichever dense form holds the table.
TEST_F(CovariateTableFit, FixedTableTermFitsAsTheSameDataColumns) {
  const Table_data& d = *data_;
  std::filesystem::create_directories(folder() + "columns");
  Api_fit columns({{"y", d.y}, {"block", d.block, d.blocks}, {"x1", d.x[0]}, {"x2", d.x[1]}, {"x3", d.x[2]}});
  columns.process(R"({"response": "y", "fixed": {"terms": ["mu", "x1", "x2", "x3"]}, "random": {"terms": ["block"]}})",
                  options("columns"));
  const Core_data* ref = columns.object_core();
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(ref->fit_job.final_message, "LogL Converged") << columns.messages();
  const double loglik = columns.real_scalar("SCALAR_LOGLIK");
  const double sigma2 = ref->fit_state.sigma2;
  const double gamma = columns.term_gamma("block");
  const double effect[n_cov] = {columns.solution("x1"), columns.solution("x2"), columns.solution("x3")};

  struct Case {
    const char* name;
    std::string declaration;
  };
  const Case cases[] = {
      {"text", "!MBF mbf(id) " + folder() + "table.txt !SK 1"},
      {"text_declared_size", "!MBF mbf(id,3) " + folder() + "table.txt !SK"},
      {"double_binary", "!MBF mbf(id) " + folder() + "table.dbl"},
      {"binary", "!MBF mbf(id) " + folder() + "table.bin"},
      {"sparse_continued_size", "!MBF mbf(id,3) " + folder() + "sparse.txt !SPARSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder() + c.name);
    Api_fit fit({{"y", d.y}, {"block", d.block, d.blocks}, {"id", d.id}});
    const bool sized = std::string(c.name).find("size") != std::string::npos;
    fit.process(std::string(R"({"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id")") +
                    (sized ? ", 3" : "") + R"(]}]}, "random": {"terms": ["block"]}})",
                options(c.name), R"(, "mbf": ")" + c.declaration + "\"");
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), loglik, 1e-7);
    EXPECT_NEAR(core->fit_state.sigma2, sigma2, 1e-7 * sigma2);
    EXPECT_NEAR(fit.term_gamma("block"), gamma, 1e-6 * gamma);
    const std::string term = term_name(fit);
    ASSERT_FALSE(term.empty()) << fit.messages();
    for (int j = 0; j < n_cov; ++j)
      EXPECT_NEAR(fit.solution(term, j + 1), effect[j], 1e-7 * (1.0 + std::fabs(effect[j]))) << "column " << j + 1;
  }
}

// A random table term: y = mu + W u + e with u ~ N(0, s2_u I), W the
// records' table rows; the fit is the dense REML engine's, and the
// covariate effects are its BLUPs.
TEST_F(CovariateTableFit, RandomTableTermGivesTheDenseRemlFit) {
  const Table_data& d = *data_;
  const i64 n = static_cast<i64>(d.y.size());
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = d.y;
    m.X = Mat(n, 1);
    Mat W(n, n_cov);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      for (i64 j = 1; j <= n_cov; ++j) W(i, j) = d.x[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(i - 1)];
    }
    Mat G = Mat::identity(n_cov);
    for (double& x : G.v) x *= th[0];
    m.random.push_back({.Z = W, .G = G, .dG = {Mat::identity(n_cov)}});
    m.R = th[1] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.0, 1.0}, [](const std::vector<double>& t) { return t[0] > 0 && t[1] > 0; });
  const test::Reml_result ref = test::reml_evaluate(build(theta));

  std::filesystem::create_directories(folder() + "random");
  Api_fit fit({{"y", d.y}, {"id", d.id}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]},
                   "random": {"terms": [{"name": "mbf", "arguments": ["id"]}]}})",
              options("random"), R"(, "mbf": "!MBF mbf(id) )" + folder() + "table.dbl\"");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  const double s2 = core->fit_state.sigma2;
  const std::string term = term_name(fit);
  ASSERT_FALSE(term.empty()) << fit.messages();
  EXPECT_NEAR(s2, theta[1], 2e-5 * theta[1]);
  EXPECT_NEAR(s2 * fit.term_gamma(term), theta[0], 2e-5 * theta[0]);
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-5);
  for (int j = 1; j <= n_cov; ++j) {
    const double b = ref.solution(1 + j, 1);
    EXPECT_NEAR(fit.solution(term, j), b, 2e-5 * (1.0 + std::fabs(b))) << "column " << j;
  }
}

// A factor-mapping table in the sparse form is a sparse table of one
// column: each key's value at column 1 (0 when the row has no cell) is the
// record's covariate, fitted as the same covariate given as a data column.
TEST_F(CovariateTableFit, SparseFactorMappingTableIsOneSparseColumn) {
  const Table_data& d = *data_;
  const std::string file = folder() + "sparse_fac.txt";
  std::vector<double> value(n_keys);
  {
    std::ofstream out(file);
    for (int i = 0; i < n_keys; ++i) {
      out << full(d.keys[static_cast<std::size_t>(i)]);
      if (i % 4 != 2) {
        value[static_cast<std::size_t>(i)] = d.cov[static_cast<std::size_t>(i)][0];
        out << " 1 " << full(value[static_cast<std::size_t>(i)]);
      }
      out << "\n";
    }
  }
  std::vector<double> x;
  for (const double key : d.id) x.push_back(value[static_cast<std::size_t>(std::lround((key - 101.0) / 3.0))]);
  std::filesystem::create_directories(folder() + "fac_columns");
  Api_fit columns({{"y", d.y}, {"block", d.block, d.blocks}, {"x", x}});
  columns.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["block"]}})",
                  options("fac_columns"));
  ASSERT_NE(columns.object_core(), nullptr);
  ASSERT_EQ(columns.object_core()->fit_job.final_message, "LogL Converged") << columns.messages();

  std::filesystem::create_directories(folder() + "fac_sparse");
  Api_fit fit({{"y", d.y}, {"block", d.block, d.blocks}, {"id", d.id}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id"]}]},
                   "random": {"terms": ["block"]}})",
              options("fac_sparse"), R"(, "mbf": "!MBF mbf(id) )" + file + " !FAC !SPARSE\"");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), columns.real_scalar("SCALAR_LOGLIK"), 1e-7);
  EXPECT_NEAR(fit.term_gamma("block"), columns.term_gamma("block"), 1e-6 * columns.term_gamma("block"));
  const std::string term = term_name(fit);
  ASSERT_FALSE(term.empty()) << fit.messages();
  const double b = columns.solution("x");
  EXPECT_NEAR(fit.solution(term, 1), b, 1e-7 * (1.0 + std::fabs(b)));
}

}  // namespace
}  // namespace tarvex
