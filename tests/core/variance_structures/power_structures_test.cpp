// Spatial and power correlation structures: the kernels' worked values, the
// repeated-point rule, the reduction of repeated records to distinct points,
// the set-up of a spatial entry from its coordinate source, and the
// evaluation of every model (exponential, Gaussian, Euclidean, spherical,
// circular, the two linear forms and Matern; isotropic and anisotropic; one
// block and subsections) read back through the row server against a dense
// computation in the test: R from the models' own formulas (the Matern one
// with the standard library's Bessel function), R^-1 and log|R| by LAPACK,
// every derivative matrix and trace term by central differences. The block
// table laid out before the first evaluation, and an evaluation without it
// or after a repeated point giving the same matrices and leaving the entry
// as it was.
#include "variance_structures/power_structures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "vs_evaluation.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;
using namespace vs_evaluation;
using Params = std::vector<double>;
using Coords = std::vector<double>;

// ---- kernels ----

TEST(PowerKernels, WorkedValues) {
  Error_handler errh;
  // One dimension, metric 2, theta 0.5: points 1 and 3 are 0.5^4 apart.
  double xy[2] = {1.0, 3.0};
  double r[3] = {}, dr[3] = {};
  powexp(errh, {.coords = xy, .d = 1, .m = 2, .metric = 2, .k = 1, .phi1 = -std::log(0.5), .theta1 = 0.5,
                .theta2 = 1.0, .r = r, .dr1 = dr});
  EXPECT_NEAR(r[1], 0.0625, 1e-15);
  EXPECT_NEAR(dr[1], 0.5, 1e-14);
  EXPECT_EQ(r[0], 1.0);
  EXPECT_EQ(r[2], 1.0);
  EXPECT_EQ(dr[2], 0.0);
  // Spherical, range 10: distance 5 gives 1 - 0.75 + 0.0625; 10 and 12 give 0.
  double p[4] = {0.0, 5.0, 10.0, 12.0};
  double s[10] = {}, ds[10] = {}, dw[10] = {};
  double smallest = 1e10, largest = 0.0;
  powisp({.coords = p, .d = 1, .m = 4, .model = power_sph, .k = 2, .cutoff = 10.0, .smallest = smallest,
          .largest = largest, .theta = 10.0, .w = 1.0, .r = s, .dr1 = ds, .dr2 = dw});
  EXPECT_NEAR(s[1], 0.3125, 1e-15);                                // (2, 1)
  EXPECT_EQ(s[3], 0.0);                                            // (3, 1): distance 10
  EXPECT_EQ(s[6], 0.0);                                            // (4, 1): distance 12
  EXPECT_NEAR(s[4], 0.3125, 1e-15);                                // (3, 2)
  EXPECT_NEAR(ds[1], 1.5 * 5.0 * (1.0 - 0.25) / 100.0, 1e-15);     // d/dtheta
  EXPECT_NEAR(dw[1], 0.3125, 1e-15);                               // d/dw = R / w
  EXPECT_EQ(smallest, 2.0);
  EXPECT_EQ(largest, 12.0);
  EXPECT_EQ(errh.count, 0);
}

TEST(PowerKernels, RepeatedPointsReportedOnceAndMoved) {
  // Two dimensions: the second of two identical points moves by 0.01 x the
  // smallest real distance (the ruling: also when the repeated pair comes
  // first), and that pair's entries stay 0 in this evaluation.
  Error_handler errh;
  double xy[8] = {0.0, 0.0, 0.0, 0.0, 2.0, 0.0, 2.0, 0.0};
  double r[10] = {}, dr[10] = {};
  powexp(errh, {.coords = xy, .d = 2, .m = 4, .metric = 1, .k = 1, .phi1 = -std::log(0.5), .theta1 = 0.5,
                .theta2 = 1.0, .r = r, .dr1 = dr});
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "Repeated point in spatial layout");
  EXPECT_EQ(errh.message(1).etype, etype_error);
  EXPECT_FALSE(errh.terminate);
  const double step = 0.009999999776482582 * 2.0;
  EXPECT_DOUBLE_EQ(xy[2], step);
  EXPECT_DOUBLE_EQ(xy[3], step);
  EXPECT_EQ(r[1], 0.0);  // (2, 1) not written
  EXPECT_EQ(r[8], 0.0);  // (4, 3) not written: point 4 repeats point 3
  EXPECT_NEAR(r[3], 0.25, 1e-15);  // (3, 1): city-block distance 2
  // One coordinate: the entries are computed (correlation 1, derivative 0).
  Error_handler e1;
  double x1[2] = {3.0, 3.0};
  double r1[3] = {}, d1[3] = {};
  powexp(e1, {.coords = x1, .d = 1, .m = 2, .metric = 1, .k = 1, .phi1 = -std::log(0.5), .theta1 = 0.5,
              .theta2 = 1.0, .r = r1, .dr1 = d1});
  EXPECT_EQ(e1.count, 1);
  EXPECT_EQ(r1[1], 1.0);
  EXPECT_EQ(d1[1], 0.0);
  EXPECT_EQ(x1[1], 3.0);
}

// ---- repeated records ----

TEST(Aidpow, RepeatLayoutsAndErrors) {
  auto run = [](const std::vector<double>& c, i64 r, Error_handler& errh, Array1<i64>* first = nullptr) {
    Array1<double> a = Array1<double>::from(c);
    aidpow(errh, a, 1, r, static_cast<i64>(c.size()), 0, first);
    return a;
  };
  std::vector<double> pairs, lists;
  for (i64 i = 1; i <= 10; ++i) {
    pairs.push_back(double(i * i));
    pairs.push_back(double(i * i));
  }
  for (int rep = 0; rep < 2; ++rep)
    for (i64 i = 1; i <= 10; ++i) lists.push_back(double(i * i));
  for (const auto* c : {&pairs, &lists}) {
    Error_handler errh;
    Array1<i64> first;
    const Array1<double> a = run(*c, 10, errh, &first);
    ASSERT_EQ(errh.count, 0);
    for (i64 i = 1; i <= 10; ++i) EXPECT_EQ(a(i), double(i * i));
    EXPECT_EQ(first(2), c == &pairs ? 3 : 2);
  }
  // Nine distinct points where ten are expected.
  std::vector<double> nine = pairs;
  nine[18] = nine[19] = 81.0;
  Error_handler e9;
  run(nine, 10, e9);
  ASSERT_GE(e9.count, 1);
  EXPECT_EQ(e9.message(1).message,
            "issue sorting X[,Y] values for Spatial structure, found 9 unique points but expected to find 10 unique "
            "points in the 20 records assigned to this section");
  EXPECT_TRUE(e9.terminate);
  // An irregular repetition.
  Error_handler ei;
  run({1.0, 1.0, 2.0, 3.0, 2.0, 3.0}, 3, ei);
  ASSERT_GE(ei.count, 1);
  EXPECT_EQ(ei.message(1).message,
            "issue sorting X[,Y] values for Spatial structure, expected to find 2 repeats of 3 coordinates");
}

// ---- set-up of a spatial entry ----

struct Entry_setup {
  Error_handler errh;
  Variance_structure_tables t;
  Ainv_mtxs known;
  Factor_tables factors;
  Data_store store;
  Array2<i64> none;
  Array2<double> y;
  i64 entry = 0;
  // One structure of the given order, model and coordinate source, its
  // entry at a new store position; records of (x, y, level, response).
  Entry_setup(i64 order, i64 model, i64 source, const std::vector<std::array<double, 4>>& rows = {}) {
    t.nstruc = 1;
    t.nsect = 1;
    vst_grow_struc(errh, t, 1);
    t.struc(struc_order, 1) = order;
    t.struc(struc_class, 1) = vclass_spatial;
    t.struc(struc_argument, 1) = model;
    t.struc(struc_setup_link, 1) = source;
    entry = amtxs_register_to_ainv(errh, known);
    known.m(entry).storage_type = storage_spatial + 1;
    known.m(entry).nrow = order;
    dst_initialise(store, errh);
    y = Array2<double>::sized(1, std::max<i64>(static_cast<i64>(rows.size()), 1), 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      dst_write_row(store, errh, rows[i].data(), static_cast<i64>(i) + 1, 4);
      y(1, static_cast<i64>(i) + 1) = rows[i][3];
    }
  }
  void run() {
    Record_source src{.store = store, .recode = none, .factors = none, .width = 4};
    setup_power_structures(errh, t, {.id = entry, .known = known, .factors = factors, .n_data_values = y.columns(),
                                     .n_data_columns = 4, .records = &src, .responses = &y});
  }
  const Ainv_mtx& e() const { return known.m(entry); }
};

TEST(SetupPowerStructures, CoordinateSources) {
  {
    SCOPED_TRACE("points 1..order");
    Entry_setup s(5, power_exp, 0);
    s.run();
    ASSERT_FALSE(s.errh.terminate);
    EXPECT_EQ(s.e().lainv.size(), 4);
    EXPECT_EQ(s.e().lainv(1), power_exp);
    EXPECT_EQ(s.e().lainv(2), 1);
    ASSERT_EQ(s.e().ainv.size(), 5);
    for (i64 i = 1; i <= 5; ++i) EXPECT_EQ(s.e().ainv(i), double(i));
    EXPECT_EQ(s.t.struc(struc_coord_set, 1), s.entry);
  }
  {
    SCOPED_TRACE("x and y from columns 1 and 2, repeated records, missing responses left out");
    std::vector<std::array<double, 4>> rows;
    for (int rep = 0; rep < 2; ++rep)
      for (int i = 1; i <= 3; ++i) rows.push_back({double(i), double(10 * i), 1.0, 5.0});
    rows.push_back({9.0, 9.0, 1.0, -1e-37});
    Entry_setup s(3, power_euc, 102, rows);
    s.run();
    ASSERT_FALSE(s.errh.terminate) << s.errh.message(s.errh.count).message;
    EXPECT_EQ(s.e().lainv(2), 2);
    ASSERT_EQ(s.e().ainv.size(), 6);
    for (i64 i = 1; i <= 3; ++i) {
      EXPECT_EQ(s.e().ainv(2 * i - 1), double(i));
      EXPECT_EQ(s.e().ainv(2 * i), double(10 * i));
    }
    EXPECT_EQ(s.t.struc(struc_subsection, 1), -s.entry);
  }
  {
    // The Gaussian model on one coordinate: the kernel squares the distance
    // along the line, so one column is as good a source as two.
    SCOPED_TRACE("Gaussian on one coordinate from column 2");
    Entry_setup s(2, power_gau, 2, {{1, 2.5, 3, 1}, {2, 4.0, 4, 1}});
    s.run();
    ASSERT_FALSE(s.errh.terminate) << s.errh.message(s.errh.count).message;
    EXPECT_EQ(s.e().lainv(1), power_gau);
    EXPECT_EQ(s.e().lainv(2), 1);
    ASSERT_EQ(s.e().ainv.size(), 2);
    EXPECT_EQ(s.e().ainv(1), 2.5);
    EXPECT_EQ(s.e().ainv(2), 4.0);
  }
  {
    SCOPED_TRACE("subsection column: runs of levels, pairs per point");
    std::vector<std::array<double, 4>> rows = {
        {1, 0, 4, 1}, {2, 0, 4, 1}, {3, 0, 4, 1}, {1, 0, 7, 1}, {2, 0, 7, 1}};
    Entry_setup s(5, power_exp, 1, rows);
    s.t.struc(struc_subsection, 1) = 3;
    s.run();
    ASSERT_FALSE(s.errh.terminate);
    const Array1<i64>& h = s.e().lainv;
    ASSERT_EQ(h.size(), 14);
    EXPECT_EQ(h(3), 3);
    EXPECT_EQ(h(4), 2);
    const i64 want[10] = {4, 1, 4, 1, 4, 1, 7, 4, 7, 4};
    for (i64 k = 0; k < 10; ++k) EXPECT_EQ(h(5 + k), want[k]) << k;
    // Before the first evaluation the block table is laid out: runs of 3
    // and 2 points, packed sizes 6 and 3, U = 9 kept as -9 in the header.
    s.t.struc(struc_first, 1) = 1;
    form_known_matrix_memos(s.errh, s.t, s.known, {});
    ASSERT_FALSE(s.errh.terminate);
    EXPECT_EQ(h(3), -9);
    for (i64 k = 0; k < 10; ++k) EXPECT_EQ(h(5 + k), want[k]) << k;
    ASSERT_EQ(s.e().ncol_nestr, 5);
    EXPECT_EQ(s.e().nestr(1, 1), 3);
    EXPECT_EQ(s.e().nestr(2, 1), 0);
    EXPECT_EQ(s.e().nestr(1, 4), 2);
    EXPECT_EQ(s.e().nestr(2, 4), 6);
  }
  struct Bad {
    const char* name;
    i64 model, source;
  };
  for (const Bad& b : {Bad{"x and y in one column", power_exp, 303}, Bad{"column beyond the data", power_exp, 105}}) {
    SCOPED_TRACE(b.name);
    Entry_setup s(2, b.model, b.source, {{1, 2, 3, 1}, {2, 3, 4, 1}});
    s.run();
    EXPECT_TRUE(s.errh.terminate);
    ASSERT_GE(s.errh.count, 1);
    EXPECT_EQ(s.errh.message(s.errh.count).message, "failed while setting up the power model");
    EXPECT_EQ(s.errh.message(s.errh.count).etype, etype_error);
  }
  {
    SCOPED_TRACE("an entry that already holds values");
    Entry_setup s(3, power_exp, 0);
    s.known.m(s.entry).ainv = Array1<double>::sized(3, 1.0);
    s.run();
    EXPECT_TRUE(s.errh.terminate);
    EXPECT_EQ(s.errh.message(s.errh.count).message, "not expecting AINV to be allocated for ID = 1");
    EXPECT_EQ(s.errh.message(s.errh.count).etype, etype_internal);
  }
}

// ---- evaluation against dense references ----

// Matern correlation at distance h: 1 / (2^(nu-1) Gamma(nu)) t^nu K_nu(t), t = h / phi.
double matern(double h, double phi, double nu) {
  if (h <= 0.0) return 1.0;
  const double t = h / phi;
  return std::pow(t, nu) * std::cyl_bessel_k(nu, t) / (std::pow(2.0, nu - 1.0) * std::tgamma(nu));
}

// The correlation of two points under each model, from its definition.
double correlation(i64 model, i64 d, const double* p, const double* q, const Params& th) {
  const double dx = p[0] - q[0];
  const double dy = d == 2 ? p[1] - q[1] : 0.0;
  const double euclid = std::sqrt(dx * dx + dy * dy);
  const i64 k = static_cast<i64>(th.size());
  switch (model) {
    case power_exp:
      return k >= 2 ? std::pow(th[0], std::fabs(dx)) * std::pow(th[1], std::fabs(dy))
                    : std::pow(th[0], std::fabs(dx) + std::fabs(dy));
    case power_gau:
      return k >= 2 ? std::pow(th[0], dx * dx) * std::pow(th[1], dy * dy) : std::pow(th[0], dx * dx + dy * dy);
    case power_euc:
      return std::pow(th[0], euclid);
    case power_sph:
    case power_cir:
    case power_lin:
    case power_lvr: {
      const double w = k >= 2 ? th[1] : 1.0;
      const double cut = model == power_lin ? 1.0 / th[0] : th[0];
      if (euclid >= cut) return 0.0;
      const double x = euclid / th[0];
      if (model == power_sph) return w * (1.0 - 1.5 * x + 0.5 * x * x * x);
      // 2/pi as the model defines it (0.6366197722844561).
      if (model == power_cir) return w * (1.0 - 0.6366197722844561 * (x * std::sqrt(1.0 - x * x) + std::asin(x)));
      if (model == power_lin) return w * (1.0 - euclid * th[0]);
      return w * (1.0 - x);
    }
    default: {  // Matern: phi, nu, delta, alpha
      const double nu = k >= 2 ? th[1] : 0.5;
      const double delta = k >= 3 ? th[2] : 1.0, alpha = k >= 4 ? th[3] : 0.0;
      double h = std::fabs(dx);
      if (d == 2) {
        const double u = std::cos(alpha) * dx + std::sin(alpha) * dy;
        const double v = std::cos(alpha) * dy - std::sin(alpha) * dx;
        h = std::sqrt(delta * u * u + v * v / delta);
      }
      return matern(h, th[0], nu);
    }
  }
}

Full dense_r(i64 model, i64 d, const Coords& xy, const Params& th, const std::vector<i64>& levels) {
  const i64 n = static_cast<i64>(xy.size()) / d;
  Full r(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      const bool same = levels.empty() || levels[std::size_t(i - 1)] == levels[std::size_t(j - 1)];
      r(i, j) = i == j ? 1.0 : same ? correlation(model, d, &xy[std::size_t((i - 1) * d)], &xy[std::size_t((j - 1) * d)], th) : 0.0;
    }
  return r;
}

struct Spatial {
  Evaluation ev;
  Variance_structure_tables t;
  Array1<double> bounds;
  // One spatial structure over the points, with subsection levels per point when given.
  Spatial(i64 model, i64 d, const Coords& xy, const Params& th, const std::vector<i64>& levels = {}) {
    const i64 n = static_cast<i64>(xy.size()) / d;
    const i64 k = static_cast<i64>(th.size());
    t = tables({{n, k, vclass_spatial, 1}}, th);
    t.struc(struc_argument, 1) = model;
    Error_handler errh;
    const i64 p = amtxs_register_to_ainv(errh, ev.known);
    Ainv_mtx& e = ev.known.m(p);
    e.storage_type = storage_spatial + 1;
    e.nrow = n;
    std::vector<i64> h = {model, d, levels.empty() ? 0 : 3, 0};
    if (!levels.empty()) {
      i64 runs = 0;
      for (std::size_t q = 0; q < levels.size(); ++q) {
        if (q == 0 || levels[q] != levels[q - 1]) ++runs;
        h.push_back(levels[q]);
        h.push_back(0);
      }
      h[3] = runs;
      t.struc(struc_subsection, 1) = -p;
    }
    e.lainv = Array1<i64>::from(h);
    e.ainv = Array1<double>::from(xy);
    bounds = Array1<double>::sized(k, 0.0);
  }
  void eval(i64 iteration = 1) {
    G5vvsf_args a;
    a.iteration = iteration;
    a.parameter_bounds = &bounds;
    ev.eval(t, a);
  }
  // What a fit forms in the known matrices before its first evaluation.
  void set_up() { form_known_matrix_memos(ev.errh, t, ev.known, {}); }
};

// Two evaluations value for value: the work store's matrices, the
// log-determinants and the trace terms.
bool same_values(const Array1<double>& a, const Array1<double>& b) {
  if (a.allocated() != b.allocated()) return false;
  return !a.allocated() || (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
}
bool same_evaluation(const Structure_evaluation& a, const Structure_evaluation& b) {
  if (a.work.mused != b.work.mused) return false;
  for (i64 p = 1; p <= a.work.mused; ++p)
    if (!same_values(a.work.m(p).ainv, b.work.m(p).ainv)) return false;
  return same_values(a.strldt, b.strldt) && same_values(a.gamdld, b.gamdld);
}

void expect_close(const Full& got, const Full& want, double tol, const char* what) {
  SCOPED_TRACE(what);
  double scale = 1.0;
  for (double x : want.v) scale = std::max(scale, std::fabs(x));
  for (std::size_t k = 0; k < want.v.size(); ++k) EXPECT_NEAR(got.v[k], want.v[k], tol * scale) << "element " << k;
}

const Coords plane = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.5, 1.2, 2.2, 0.3, 0.4, 2.1, 2.9, 2.6};
const Coords line = {1.0, 2.0, 4.0, 7.0, 7.5, 9.0};

struct Model_case {
  const char* name;
  i64 model, d;
  Coords xy;
  Params th;
  std::vector<i64> levels;
  double tol_fd = 1e-6;  // derivatives against central differences
};

TEST(PowerModels, AgainstDenseReferences) {
  const std::vector<i64> runs = {1, 1, 1, 1, 2, 2, 2};
  const Model_case cases[] = {
      {"EXP on a line", power_exp, 1, line, {0.6}},
      {"EXP city block in the plane", power_exp, 2, plane, {0.5}},
      {"EXP anisotropic", power_exp, 2, plane, {0.4, 0.7}},
      {"GAU isotropic", power_gau, 2, plane, {0.3}},
      {"GAU anisotropic", power_gau, 2, plane, {0.35, 0.6}},
      {"EUC", power_euc, 2, plane, {0.45}},
      {"SPH", power_sph, 2, plane, {2.5}},
      {"SPH with multiplier", power_sph, 2, plane, {2.5, 0.8}},
      {"CIR with multiplier", power_cir, 2, plane, {2.3, 0.9}},
      {"LIN slope on a line", power_lin, 1, line, {0.23, 0.9}},
      {"LVR range on a line", power_lvr, 1, line, {4.0, 0.7}},
      {"MAT range and smoothness", power_mat, 2, plane, {0.8, 1.3}, {}, 1e-4},
      {"MAT anisotropic", power_mat, 2, plane, {0.7, 0.9, 1.6, 0.5}, {}, 1e-4},
      {"MAT on a line", power_mat, 1, line, {1.5, 0.7}, {}, 1e-4},
      {"EXP over two subsections", power_exp, 2, plane, {0.5}, runs},
      {"SPH over two subsections", power_sph, 2, plane, {2.5, 0.8}, runs},
  };
  for (const Model_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the set-up the evaluation forms the block table for itself
    // and leaves the entry as it was; with it, the same matrices.
    Spatial bare(c.model, c.d, c.xy, c.th, c.levels);
    const Ainv_mtx given = bare.ev.known.m(1);
    bare.eval();
    ASSERT_FALSE(bare.ev.errh.terminate) << bare.ev.errh.message(bare.ev.errh.count).message;
    EXPECT_TRUE(std::equal(given.lainv.begin(), given.lainv.end(), bare.ev.known.m(1).lainv.begin()));
    EXPECT_EQ(bare.ev.known.m(1).ncol_nestr, given.ncol_nestr);
    EXPECT_TRUE(same_values(bare.ev.known.m(1).ainv, given.ainv));
    Spatial s(c.model, c.d, c.xy, c.th, c.levels);
    s.set_up();
    s.eval();
    Evaluation& r = s.ev;
    ASSERT_FALSE(r.errh.terminate) << r.errh.message(r.errh.count).message;
    EXPECT_TRUE(same_evaluation(r.ev, bare.ev.ev));
    const Full v = dense_r(c.model, c.d, c.xy, c.th, c.levels);
    EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(v), 1e-10);
    expect_close(read_matrix(r, s.t, 1, &r.ev.strdsc(7, 1)), v, 1e-12, "R");
    expect_close(read_matrix(r, s.t, 1, &r.ev.strdsc(10, 1)), lapack_inverse(v), 1e-9, "R^-1");
    const double h = 1e-6;
    for (std::size_t q = 0; q < c.th.size(); ++q) {
      SCOPED_TRACE("parameter " + std::to_string(q + 1));
      Params tp = c.th, tm = c.th;
      tp[q] += h;
      tm[q] -= h;
      const Full vp = dense_r(c.model, c.d, c.xy, tp, c.levels), vm = dense_r(c.model, c.d, c.xy, tm, c.levels);
      const i64 g = static_cast<i64>(q) + 1;
      EXPECT_NEAR(r.ev.gamdld(g), (lapack_logdet(vp) - lapack_logdet(vm)) / (2 * h),
                  c.tol_fd * std::max(1.0, std::fabs(r.ev.gamdld(g))));
      Full dv(v.n), dvi(v.n);
      const Full ip = lapack_inverse(vp), im = lapack_inverse(vm);
      for (std::size_t k = 0; k < v.v.size(); ++k) {
        dv.v[k] = (vp.v[k] - vm.v[k]) / (2 * h);
        dvi.v[k] = -(ip.v[k] - im.v[k]) / (2 * h);
      }
      expect_close(read_matrix(r, s.t, 1, &r.ev.gamdsc(1, g)), dv, c.tol_fd, "dR");
      expect_close(read_matrix(r, s.t, 1, &r.ev.gamdsc(4, g)), dvi, c.tol_fd, "-dR^-1");
    }
  }
}

TEST(PowerModels, MaternOneHalfIsTheExponential) {
  // rho = exp(-h / phi) = theta^h with theta = exp(-1 / phi), on Euclidean distances.
  const double phi = 1.7, theta = std::exp(-1.0 / phi);
  Spatial m(power_mat, 2, plane, {phi, 0.5});
  Spatial e(power_euc, 2, plane, {theta});
  m.eval();
  e.eval();
  ASSERT_FALSE(m.ev.errh.terminate);
  ASSERT_FALSE(e.ev.errh.terminate);
  expect_close(read_matrix(m.ev, m.t, 1, &m.ev.ev.strdsc(7, 1)), read_matrix(e.ev, e.t, 1, &e.ev.ev.strdsc(7, 1)),
               1e-12, "R");
  expect_close(read_matrix(m.ev, m.t, 1, &m.ev.ev.strdsc(10, 1)), read_matrix(e.ev, e.t, 1, &e.ev.ev.strdsc(10, 1)),
               1e-10, "R^-1");
  EXPECT_NEAR(m.ev.ev.strldt(1), e.ev.ev.strldt(1), 1e-12);
  // d/dphi = d/dtheta x theta / phi^2.
  EXPECT_NEAR(m.ev.ev.gamdld(1), e.ev.ev.gamdld(1) * theta / (phi * phi), 1e-9);
}

TEST(PowerModels, ParameterHandling) {
  {
    // An estimated correlation outside [1e-7, 0.999] is evaluated at the
    // nearer end, takes that value and is held there (code B), so the
    // parameter is the value the matrices were formed with; a fixed one
    // keeps its stored value.
    struct Clamp_case {
      const char* name;
      i64 model, d;
      Coords xy;
      Params th, used;
      i64 code;  // the constraint code given, and kept unless the value moves
    };
    const Clamp_case cases[] = {
        {"EXP above 0.999", power_exp, 1, {1.0, 2.0, 4.0}, {1.2}, {0.999}, gcon_positive},
        {"EXP between 0 and 1e-7", power_exp, 1, {1.0, 2.0, 4.0}, {5e-8}, {1e-7}, gcon_positive},
        {"EXP negative", power_exp, 1, {1.0, 2.0, 4.0}, {-0.3}, {1e-7}, gcon_positive},
        {"AGAU, x below 1e-7, y inside", power_gau, 2, plane, {2e-8, 0.6}, {1e-7, 0.6}, gcon_positive},
        {"AEXP, y above 0.999", power_exp, 2, plane, {0.4, 1.5}, {0.4, 0.999}, gcon_positive},
        {"EXP above 0.999, fixed", power_exp, 1, {1.0, 2.0, 4.0}, {1.2}, {0.999}, gcon_fixed},
    };
    for (const Clamp_case& c : cases) {
      SCOPED_TRACE(c.name);
      Spatial s(c.model, c.d, c.xy, c.th);
      for (i64 q = 1; q <= static_cast<i64>(c.th.size()); ++q) s.t.gcon(q) = c.code;
      s.eval();
      ASSERT_FALSE(s.ev.errh.terminate);
      const Full want = dense_r(c.model, c.d, c.xy, c.used, {});
      expect_close(read_matrix(s.ev, s.t, 1, &s.ev.ev.strdsc(7, 1)), want, 1e-14, "R");
      for (std::size_t q = 0; q < c.th.size(); ++q) {
        const i64 g = static_cast<i64>(q) + 1;
        SCOPED_TRACE("parameter " + std::to_string(g));
        const bool moved = c.th[q] != c.used[q];
        if (c.code == gcon_fixed) {
          EXPECT_EQ(s.t.gammas(g), c.th[q]);
          EXPECT_EQ(s.t.gcon(g), gcon_fixed);
        } else {
          EXPECT_EQ(s.t.gammas(g), c.used[q]);
          EXPECT_EQ(s.t.gcon(g), moved ? gcon_boundary : c.code);
        }
        EXPECT_EQ(s.t.gtype(g), gtype_partial_correlation);
      }
    }
  }
  {
    SCOPED_TRACE("EXP worked example: points 1, 2, 4 with theta 0.5");
    Spatial s(power_exp, 1, {1.0, 2.0, 4.0}, {0.5});
    s.eval();
    const Full r = read_matrix(s.ev, s.t, 1, &s.ev.ev.strdsc(7, 1));
    EXPECT_DOUBLE_EQ(r(2, 1), 0.5);
    EXPECT_DOUBLE_EQ(r(3, 1), 0.125);
    EXPECT_DOUBLE_EQ(r(3, 2), 0.25);
    const Full dr = read_matrix(s.ev, s.t, 1, &s.ev.ev.gamdsc(1, 1));
    EXPECT_DOUBLE_EQ(dr(3, 1), 0.125 * 3.0 / 0.5);
  }
  {
    SCOPED_TRACE("SPH whose range is below every distance restarts from three times the smallest");
    Spatial s(power_sph, 1, {0.0, 2.0, 5.0}, {1.0});
    s.eval();
    ASSERT_FALSE(s.ev.errh.terminate);
    EXPECT_EQ(s.t.gammas(1), 6.0);
    const Full want = dense_r(power_sph, 1, {0.0, 2.0, 5.0}, {6.0}, {});
    expect_close(read_matrix(s.ev, s.t, 1, &s.ev.ev.strdsc(7, 1)), want, 1e-14, "R");
    EXPECT_EQ(s.bounds(1), 1.0099999904632568 * 2.0);
    EXPECT_EQ(s.t.gtype(1), 8);
  }
  {
    SCOPED_TRACE("MAT on a line with five parameters: phi and nu act, the rest held");
    Spatial s(power_mat, 1, line, {1.5, 0.7, 3.0, 0.4, 1.0});
    s.eval();
    ASSERT_FALSE(s.ev.errh.terminate);
    const Full want = dense_r(power_mat, 1, line, {1.5, 0.7}, {});
    expect_close(read_matrix(s.ev, s.t, 1, &s.ev.ev.strdsc(7, 1)), want, 1e-12, "R");
    EXPECT_NEAR(s.ev.ev.strldt(1), lapack_logdet(want), 1e-10);
    for (i64 q = 3; q <= 5; ++q) {
      EXPECT_EQ(s.t.gcon(q), gcon_fixed);
      EXPECT_EQ(s.ev.ev.gamdld(q), 0.0);
      EXPECT_EQ(s.ev.ev.gamdsc(3, q), 0);
    }
    const i64 types[5] = {9, 10, 11, 12, gtype_loading};
    for (i64 q = 1; q <= 5; ++q) EXPECT_EQ(s.t.gtype(q), types[q - 1]);
  }
  {
    SCOPED_TRACE("subsections of 3 and 2 points: U = 9, kept as -9 in the header");
    Spatial s(power_exp, 1, {1.0, 2.0, 3.0, 1.0, 2.0}, {0.5}, {1, 1, 1, 2, 2});
    // The evaluation alone leaves the subsection column in the header; the
    // set-up lays the table out, and the evaluation reads the same blocks.
    s.eval();
    ASSERT_FALSE(s.ev.errh.terminate);
    EXPECT_EQ(s.ev.known.m(1).lainv(3), 3);
    const Structure_evaluation bare = s.ev.ev;
    s.set_up();
    ASSERT_FALSE(s.ev.errh.terminate);
    EXPECT_EQ(s.ev.known.m(1).lainv(3), -9);
    s.eval();
    ASSERT_FALSE(s.ev.errh.terminate);
    EXPECT_TRUE(same_evaluation(s.ev.ev, bare));
    s.eval(2);
    ASSERT_FALSE(s.ev.errh.terminate);
    const Full want = dense_r(power_exp, 1, {1.0, 2.0, 3.0, 1.0, 2.0}, {0.5}, {1, 1, 1, 2, 2});
    expect_close(read_matrix(s.ev, s.t, 1, &s.ev.ev.strdsc(7, 1)), want, 1e-14, "R");
  }
}

TEST(PowerModels, RepeatedPointMovesInTheEvaluationOnly) {
  // Points 1 and 2 coincide: the kernel reports it and moves the later one
  // for this evaluation, and the entry keeps its points as they were given,
  // so that every evaluation starts from the same layout and gives the
  // same matrices.
  const Coords xy = {0.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 3.0};
  Spatial s(power_exp, 2, xy, {0.5});
  const Array1<double> given = s.ev.known.m(1).ainv;
  s.eval();
  ASSERT_FALSE(s.ev.errh.terminate);
  ASSERT_GE(s.ev.errh.count, 1);
  EXPECT_EQ(s.ev.errh.message(1).message, "Repeated point in spatial layout");
  EXPECT_TRUE(same_values(s.ev.known.m(1).ainv, given));
  const Structure_evaluation first = s.ev.ev;
  s.eval(2);
  ASSERT_FALSE(s.ev.errh.terminate);
  EXPECT_TRUE(same_values(s.ev.known.m(1).ainv, given));
  EXPECT_TRUE(same_evaluation(s.ev.ev, first));
}

TEST(PowerModels, StructureWithoutItsSpatialEntryIsUnusable) {
  // The entry has another order than the structure: no entry matches.
  Spatial s(power_exp, 1, {1.0, 2.0, 4.0}, {0.5});
  s.ev.known.m(1).nrow = 4;
  s.eval();
  EXPECT_TRUE(s.ev.errh.terminate);
  EXPECT_EQ(s.ev.errh.message(s.ev.errh.count).message, "Variance structure is not positive definite");
  EXPECT_EQ(s.ev.errh.message(s.ev.errh.count).iv, 1006);
}

TEST(PowerModels, SingularLayoutFailsWithTheLeadingMinor) {
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "blocks" : "one block");
    const Coords x = {1.0, 2.0, 2.0, 5.0};
    Spatial s(power_exp, 1, x, {0.5}, blocks ? std::vector<i64>{1, 1, 1, 2} : std::vector<i64>{});
    s.eval();
    EXPECT_TRUE(s.ev.errh.terminate);
    const std::string want = blocks ? "failed to invert the blocked spartial R matrix (leading minor order=3)"
                                    : "failed to invert the spatial R matrix  (leading minor order=3)";
    EXPECT_EQ(s.ev.errh.message(s.ev.errh.count).message, want);
  }
}

}  // namespace
}  // namespace tarvex
