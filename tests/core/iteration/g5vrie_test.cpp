// The residual pass against the dense REML engine: the equations are the
// engine's C and W'R^-1 y (times the scale the iteration factors out),
// absorbed by the library in natural, shuffled and fill-reducing orders,
// and g5vrie's columns must equal the engine's P y (= R^-1 e) and diag P,
// P = V^-1 - V^-1 X (X'V^-1 X)^- X'V^-1. The fixed part holds an aliased
// column (a singular equation whose term code turns negative). Sections: one
// identity section with scale 1 (rows divided by sigma^2), one with scale 2,
// and two sections, the second with a correlated structure served as a dense
// inverse. The pattern branch's checks are a table of cases.
#include "iteration/g5vrie.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../equations/absorbed_support.hpp"
#include "../equations/eqasm_support.hpp"
#include "equations/g5vemv.hpp"
#include "equations/g5vwva.hpp"

namespace tarvex {
namespace {

using eqasm_test::Structures;
using test::Mat;
using test::Reml_model;
using test::Reml_result;
using vs_reference::Full;
using i64 = std::int64_t;

enum class Sections { one_scale_one, one_scale_two, two_correlated };

struct Case {
  const char* name;
  Sections kind;
  double sigma2;
};

struct Built {
  Reml_model model;
  Structures s{2};
  Array2<i64> nrsect = Array2<i64>::sized(3, 2);
  i64 nsect = 1;
  std::vector<double> gammas;
  Design_mtx design;
  double L = 1.0;  // the scale the library's equations carry: C_lib = L C
};

// 18 records: intercept, covariate and the intercept again (aliased), a
// random factor of 5 levels with G = 0.8 sigma^2 I (0.8 I when the scale is
// not factored out).
Built build(const Case& c, std::mt19937_64& gen) {
  Built b;
  std::normal_distribution<double> nd(0.0, 1.0);
  const i64 n = 18, q = 5, n1 = 8, n2 = n - n1;
  Reml_model& m = b.model;
  m.X = Mat(n, 3);
  Mat Z(n, q);
  std::vector<std::vector<double>> rows;
  for (i64 r = 1; r <= n; ++r) {
    const double x = nd(gen);
    m.y.push_back(2.0 + 0.7 * x + nd(gen));
    m.X(r, 1) = m.X(r, 3) = 1.0;
    m.X(r, 2) = x;
    Z(r, 1 + (r * 3) % q) = 1.0;
  }
  for (i64 r = 1; r <= n; ++r) {
    std::vector<double> row{m.y[static_cast<std::size_t>(r - 1)], 1.0, m.X(r, 2), 1.0};
    for (i64 k = 1; k <= q; ++k) row.push_back(Z(r, k));
    rows.push_back(row);
  }
  b.design = eqasm_test::design_from(rows);
  m.R = Mat(n, n);
  double g_scale = c.sigma2;
  b.gammas = {0.8};
  switch (c.kind) {
    case Sections::one_scale_one:
      b.L = c.sigma2;
      b.gammas.push_back(1.0);
      b.s.identity(1, n);
      for (i64 r = 1; r <= n; ++r) m.R(r, r) = c.sigma2;
      break;
    case Sections::one_scale_two:
      b.L = 1.0;
      g_scale = 1.0;
      b.gammas.push_back(2.0);
      b.s.identity(1, n);
      for (i64 r = 1; r <= n; ++r) m.R(r, r) = 2.0;
      break;
    case Sections::two_correlated: {
      b.L = c.sigma2;
      b.nsect = 2;
      b.gammas.push_back(0.7);
      b.gammas.push_back(1.6);
      b.s.identity(1, n1);
      // Section 2: V = (1 - 0.4) I + 0.4 J, served as its inverse.
      Mat V(n2, n2);
      for (i64 i = 1; i <= n2; ++i)
        for (i64 j = 1; j <= n2; ++j) V(i, j) = (i == j ? 0.6 : 0.0) + 0.4;
      const Mat Vi = test::symmetric_pinv(V);
      Full vi(n2);
      for (i64 i = 1; i <= n2; ++i)
        for (i64 j = 1; j <= n2; ++j) vi(i, j) = Vi(i, j);
      b.s.dense(2, vi);
      for (i64 r = 1; r <= n1; ++r) m.R(r, r) = c.sigma2 * 0.7;
      for (i64 i = 1; i <= n2; ++i)
        for (i64 j = 1; j <= n2; ++j) m.R(n1 + i, n1 + j) = c.sigma2 * 1.6 * V(i, j);
      break;
    }
  }
  b.nrsect(1, 1) = b.nsect == 1 ? n : n1;
  b.nrsect(2, 1) = 2;
  b.nrsect(3, 1) = 1;
  b.nrsect(1, 2) = n2;
  b.nrsect(2, 2) = 3;
  b.nrsect(3, 2) = 2;
  m.random.push_back({.Z = Z, .G = (0.8 * g_scale) * Mat::identity(q), .dG = {Mat::identity(q)}});
  return b;
}

// The library's equations: L (C, W'R^-1 y) with the response first.
test::Dense equations(const Reml_result& r, const Reml_model& m, double L) {
  const i64 n = r.C.rows + 1;
  test::Dense c = test::dense_zero(n);
  c[1][1] = L * test::quadratic(Mat::column(m.y), test::symmetric_pinv(m.R), Mat::column(m.y));
  for (i64 i = 1; i < n; ++i) {
    c[i + 1][1] = c[1][i + 1] = L * r.rhs(i, 1);
    for (i64 j = 1; j < n; ++j) c[i + 1][j + 1] = L * r.C(i, j);
  }
  return c;
}

void run(Error_handler& errh, Built& b, const test::Absorbed_system& sys, Array2<double>& rec, double sigma2,
         i64 necode = 0, G5vrie_resume* resume = nullptr, const Cinv_view* inverse = nullptr) {
  const Array1<double> gammas = Array1<double>::from(b.gammas);
  g5vrie(errh, G5vrie_args{.records = rec, .NSECT = b.nsect, .NRSECT = b.nrsect, .m = 1, .struc = b.s.struc,
                           .strdsc = b.s.strdsc, .gamdsc = b.s.gamdsc, .GAMMAS = gammas, .sigma2 = sigma2,
                           .design = b.design, .xsmd = sys.as.xsmd, .factor = sys.factor, .coltop = sys.coltop,
                           .dpiv = sys.dpiv, .eqorder = sys.eqorder, .NEQ = sys.neq, .NEQD = sys.neqd,
                           .NECODE = necode, .NTRT = 1, .work = b.s.work, .known = b.s.known,
                           .resume = resume, .inverse = inverse});
}

// The pass run again with a resume: it stops before its first record, and
// the records are finished on C-inverse formed apart from a copy of the
// absorbed equations, as an iteration's AI step forms it. Every record must
// match the dense engine's P y and diag P. True when the pass stopped.
bool expect_handed_over_columns(Built& b, const test::Absorbed_system& sys, const Reml_result& r,
                                const Array2<double>& whole, double sigma2) {
  Array2<double> rec = Array2<double>::sized(whole.rows(), 3, 0.0);
  for (i64 j = 1; j <= whole.rows(); ++j) rec(j, 1) = whole(j, 1);
  Error_handler errh;
  G5vrie_resume resume;
  run(errh, b, sys, rec, sigma2, 0, &resume);
  EXPECT_FALSE(errh.terminate);
  const bool stopped = resume.pending;
  EXPECT_TRUE(stopped);
  EXPECT_EQ(resume.section, 1);
  EXPECT_EQ(resume.record, 1);
  EXPECT_EQ(resume.offset, 0);
  if (stopped) {
    test::Absorbed_system inv = sys;
    Sparse_mtx_llist rows;
    Array1<i64> last;
    g5vwva(inv.errh, G5vwva_args{.NEQD = inv.neqd, .NEQ = inv.neq, .eqorder = &inv.eqorder, .coltop = &inv.coltop,
                                 .inverse_only = 1, .xsmd = &inv.as.xsmd, .factor = &inv.factor,
                                 .dpiv = &inv.dpiv, .cinv = &rows, .cinv_last = &last});
    EXPECT_FALSE(inv.errh.terminate);
    const Cinv_view view{.xsmd = &inv.as.xsmd, .rows = &rows, .last = &last, .NEQD = inv.neqd, .NEQ = inv.neq};
    run(errh, b, sys, rec, sigma2, 0, &resume, &view);
    EXPECT_FALSE(errh.terminate);
    EXPECT_FALSE(resume.pending);
  }
  for (i64 j = 1; j <= whole.rows(); ++j) {
    EXPECT_NEAR(rec(j, 2), r.Py(j, 1), 1e-9 * std::max(1.0, std::abs(r.Py(j, 1)))) << "record " << j;
    EXPECT_NEAR(rec(j, 3), r.P(j, j), 1e-9 * std::max(1.0, r.P(j, j))) << "record " << j;
  }
  return stopped;
}

// Absorbs the engine's equations in natural, shuffled and fill-reducing
// orders (`nsing` equations found aliased) and checks g5vrie's columns
// against the engine's P y and diag P in each.
// Returns the number of orders in which a pass with a resume stopped for
// the records to be finished on a given inverse (all of them).
i64 expect_engine_columns(Built& b, const Reml_result& r, i64 neqd, i64 nsing, double sigma2,
                          std::mt19937_64& gen) {
  const test::Dense eq = equations(r, b.model, b.L);
  const i64 neq = static_cast<i64>(eq.size()) - 1;
  const std::vector<std::pair<const char*, Array2<i64>>> orders{
      {"natural order", test::natural_order(neq)},
      {"shuffled order", test::shuffled_order(neq, neqd, gen)},
      {"fill-reducing order", test::fill_reducing_order(eq, neqd)}};
  const i64 n = static_cast<i64>(b.model.y.size());
  const Mat fitted = r.W * r.solution;
  i64 handed_over = 0;
  for (const auto& [oname, order] : orders) {
    SCOPED_TRACE(oname);
    test::Absorbed_system sys;
    test::absorb_system(sys, eq, neqd, order, 1);
    EXPECT_FALSE(sys.errh.terminate);
    EXPECT_EQ(sys.nsing, nsing);
    if (sys.errh.terminate) continue;
    Array2<double> rec = Array2<double>::sized(n, 3, 0.0);
    for (i64 j = 1; j <= n; ++j) rec(j, 1) = b.model.y[static_cast<std::size_t>(j - 1)] - fitted(j, 1);
    Error_handler errh;
    run(errh, b, sys, rec, sigma2);
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(errh.count, 0);
    for (i64 j = 1; j <= n; ++j) {
      EXPECT_NEAR(rec(j, 2), r.Py(j, 1), 1e-9 * std::max(1.0, std::abs(r.Py(j, 1)))) << "record " << j;
      EXPECT_NEAR(rec(j, 3), r.P(j, j), 1e-9 * std::max(1.0, r.P(j, j))) << "record " << j;
    }
    if (expect_handed_over_columns(b, sys, r, rec, sigma2)) ++handed_over;
  }
  return handed_over;
}

TEST(G5vrie, ColumnsEqualDenseRInverseResidualsAndTheDiagonalOfP) {
  const std::vector<Case> cases{{"one section, scale 1: rows over sigma^2", Sections::one_scale_one, 2.5},
                                {"one section, scale 2: rows over 2", Sections::one_scale_two, 3.0},
                                {"two sections, the second correlated", Sections::two_correlated, 1.5}};
  std::mt19937_64 gen(41);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = build(c, gen);
    const Reml_result r = test::reml_evaluate(b.model);
    // The aliased intercept is singular and leaves the equations.
    expect_engine_columns(b, r, 4, 1, c.sigma2, gen);
  }
}

// Two crossed fixed factors absorbed in the sparse part fill the factor, so
// the records' paths cover most of it and, after the first records, the pass
// takes w'C^-1 w from a selected inverse instead of eliminating each record:
// every record, before and after that point, must match the dense engine's
// diag P and P y, and so must the records of a pass that leaves them all
// for an inverse formed apart. Both factors are coded with all their levels, so two
// equations are aliased with the intercept.
TEST(G5vrie, ManyRecordsOnAFilledFactorMatchTheDenseEngine) {
  std::mt19937_64 gen(44);
  std::normal_distribution<double> nd(0.0, 1.0);
  const i64 n = 120, l1 = 6, l2 = 5, q = 8;
  const double sigma2 = 1.7;
  Built b;
  Reml_model& m = b.model;
  m.X = Mat(n, 1 + l1 + l2);
  Mat Z(n, q);
  std::vector<std::vector<double>> rows;
  for (i64 r = 1; r <= n; ++r) {
    const i64 a = 1 + (r * 7) % l1, c = 1 + (r * 3 + r / 11) % l2, g = 1 + (r * 5 + r / 7) % q;
    m.y.push_back(1.0 + 0.3 * static_cast<double>(a) - 0.2 * static_cast<double>(c) + nd(gen));
    m.X(r, 1) = 1.0;
    m.X(r, 1 + a) = 1.0;
    m.X(r, 1 + l1 + c) = 1.0;
    Z(r, g) = 1.0;
    std::vector<double> row{m.y.back()};
    for (i64 k = 1; k <= m.X.cols; ++k) row.push_back(m.X(r, k));
    for (i64 k = 1; k <= q; ++k) row.push_back(Z(r, k));
    rows.push_back(row);
  }
  b.design = eqasm_test::design_from(rows);
  m.R = sigma2 * Mat::identity(n);
  m.random.push_back({.Z = Z, .G = (0.8 * sigma2) * Mat::identity(q), .dG = {Mat::identity(q)}});
  b.gammas = {0.8, 1.0};
  b.L = sigma2;
  b.s.identity(1, n);
  b.nrsect(1, 1) = n;
  b.nrsect(2, 1) = 2;
  b.nrsect(3, 1) = 1;
  const Reml_result r = test::reml_evaluate(m);
  EXPECT_EQ(expect_engine_columns(b, r, 2, 2, sigma2, gen), 3);
}

// An absorbed system of the response alone.
test::Absorbed_system response_only() {
  test::Absorbed_system sys;
  sys.neq = sys.neqd = 1;
  sys.as.xsmd = Array1<double>::sized(1, 1.0);
  sys.eqorder = test::natural_order(1);
  sys.coltop = Array1<i64>::sized(1, 0);
  sys.dpiv = Array1<double>::sized(1, 0.0);
  return sys;
}

// Independent residuals with no equations besides the response: column 2 is
// e/d and column 3 is 1/d; with no sections nothing is written.
TEST(G5vrie, IdentityResidualsWithoutEquationsAndNoSections) {
  std::mt19937_64 gen(42);
  Built b = build({"", Sections::one_scale_two, 1.0}, gen);
  test::Absorbed_system sys = response_only();
  // Design rows holding the response only.
  std::vector<std::vector<double>> rows;
  for (double y : b.model.y) rows.push_back({y});
  b.design = eqasm_test::design_from(rows);
  const i64 n = static_cast<i64>(b.model.y.size());
  Array2<double> rec = Array2<double>::sized(n, 3, 0.0);
  for (i64 j = 1; j <= n; ++j) rec(j, 1) = 0.5 * static_cast<double>(j);
  Error_handler errh;
  run(errh, b, sys, rec, 7.0);
  ASSERT_FALSE(errh.terminate);
  for (i64 j = 1; j <= n; ++j) {
    EXPECT_DOUBLE_EQ(rec(j, 2), 0.25 * static_cast<double>(j));
    EXPECT_DOUBLE_EQ(rec(j, 3), 0.5);
  }
  b.nsect = 0;
  Array2<double> none = Array2<double>::sized(n, 3, -3.0);
  run(errh, b, sys, none, 7.0);
  ASSERT_FALSE(errh.terminate);
  for (i64 j = 1; j <= n; ++j) EXPECT_EQ(none(j, 2), -3.0);
}

// With missing-value patterns the pass only checks the sections and writes
// nothing: each case ends with its message and integer value.
TEST(G5vrie, PatternBranchChecksAndStops) {
  struct Pattern_case {
    const char* name;
    i64 cls;       // class of the section's first structure
    i64 first;     // its struc column
    i64 thrlev;    // size field of the known matrix (class < 0)
    std::string message;
    i64 iv;
    bool terminating;
  };
  const std::vector<Pattern_case> cases{
      {"known matrix with one value per record", -1, 1, 1, "unexpected value for thrlev: 1", 8001, false},
      {"positive class, low structure", 2, 1, 0, "Correlation structure is not positive definite", 1001, true},
      {"positive class, structure 6", 2, 6, 0, "Variance structure is not positive definite", 1006, true},
      {"positive class, structure 26", 2, 26, 0, "Failed absorbing C matrix", 1026, true},
      {"identity", 0, 1, 0, "Code not implemented if NCELL /= 0", 0, true},
      {"known matrix with fixed levels", -1, 1, 2, "Code not implemented if NCELL /= 0", 0, true},
  };
  std::mt19937_64 gen(43);
  for (const Pattern_case& pc : cases) {
    SCOPED_TRACE(pc.name);
    Built b = build({"", Sections::one_scale_two, 1.0}, gen);
    b.s.struc = Array2<i64>::sized(struc_rows, 30, 0);
    b.s.struc(struc_class, pc.first) = pc.cls;
    b.nrsect(3, 1) = pc.first;
    if (pc.cls < 0) {
      const i64 p = amtxs_get_free_pos(b.s.errh, b.s.known);
      b.s.known.m(p).size2 = pc.thrlev;
      b.s.struc(struc_class, pc.first) = -p;
    }
    test::Absorbed_system sys = response_only();
    const i64 n = static_cast<i64>(b.model.y.size());
    Array2<double> rec = Array2<double>::sized(n, 3, -5.0);
    Error_handler errh;
    run(errh, b, sys, rec, 1.0, 3);
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(errh.count).message, pc.message);
    if (pc.iv != 0) {
      EXPECT_EQ(errh.message(errh.count).iv, pc.iv);
    }
    EXPECT_EQ(errh.terminate, pc.terminating);
    for (i64 j = 1; j <= n; ++j) EXPECT_EQ(rec(j, 3), -5.0);
  }
}

}  // namespace
}  // namespace tarvex
