// Per-iteration evaluation for the identity, weights and known-matrix
// classes: descriptors read back from the work store, log-determinants
// against LAPACK (and the Kronecker identity for a product of structures),
// derivatives against central differences of log|V|, the known-matrix
// log-determinants kept by the set-up and formed alike without it, the
// cache of later iterations, the constraint pre-pass, floors, repeats, the
// refused classes, and a parameter inserted before an evaluated structure.
#include "variance_structures/g5vvsf.hpp"

#include <gtest/gtest.h>

#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "vs_evaluation.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;
using namespace vs_evaluation;

TEST(G5vvsf, ScaledIdentityAndParameterFreeStructure) {
  Evaluation r;
  Variance_structure_tables t = tables({{10, 1, 0, 1}, {3, 0, 5, 0}}, {4.0});
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_NEAR(r.ev.strldt(1), 10.0 * std::log(4.0), 1e-14);
  EXPECT_DOUBLE_EQ(r.ev.gamdld(1), 10.0 / 4.0);
  EXPECT_EQ(r.ev.strdsc(7, 1), 0);
  EXPECT_EQ(value_of(r.ev.work, r.ev.strdsc(9, 1)), 4.0);
  EXPECT_EQ(value_of(r.ev.work, r.ev.strdsc(12, 1)), 0.25);
  EXPECT_EQ(value_of(r.ev.work, r.ev.gamdsc(3, 1)), 1.0);
  EXPECT_EQ(value_of(r.ev.work, r.ev.gamdsc(6, 1)), 1.0 / 16.0);
  EXPECT_EQ(t.gtype(1), gtype_gamma);
  // No parameters and a positive class: an identity with gamma 1.
  EXPECT_EQ(value_of(r.ev.work, r.ev.strdsc(9, 2)), 1.0);
  EXPECT_EQ(value_of(r.ev.work, r.ev.strdsc(12, 2)), 1.0);
  EXPECT_EQ(r.ev.strldt(2), 0.0);
  EXPECT_EQ(t.struc(struc_formed, 1), 1);
  // d log|V| / d gamma by central differences of log|gamma I|.
  const double h = 1e-5;
  Full vp(10), vm(10);
  for (i64 i = 1; i <= 10; ++i) {
    vp(i, i) = 4.0 + h;
    vm(i, i) = 4.0 - h;
  }
  EXPECT_NEAR(r.ev.gamdld(1), (lapack_logdet(vp) - lapack_logdet(vm)) / (2 * h), 1e-6);
  // Several traits: variance type V.
  Variance_structure_tables t2 = tables({{2, 1, 0, 1}}, {1.0});
  r.eval(t2, {.n_traits = 2});
  EXPECT_EQ(t2.gtype(1), gtype_variance);
}

TEST(G5vvsf, KnownMatricesKroneckerAndCache) {
  Evaluation r;
  // A sparse relationship inverse at position 2 and a dense one at position 3.
  const Full ainv = sparse_spd(6);
  Full dense(3);
  dense(1, 1) = 2.0;
  dense(2, 2) = 3.0;
  dense(3, 3) = 2.5;
  dense(2, 1) = dense(1, 2) = 0.5;
  dense(3, 2) = dense(2, 3) = -0.4;
  Error_handler& errh = r.errh;
  amtxs_register_to_ainv(errh, r.known, 1);  // position 1: (unused here)
  const i64 p2 = amtxs_register_to_ainv(errh, r.known, 2);
  const i64 p3 = amtxs_register_to_ainv(errh, r.known, 3);
  ASSERT_EQ(p2, 2);
  ASSERT_EQ(p3, 3);
  Sparse_rows s = sparse_rows(ainv);
  amtx_create(errh, r.known.m(p2), storage_sparse,
              {.nrow = 6, .nnz = s.values.size(), .values = &s.values, .indices = &s.index});
  r.known.m(p2).ldet = gamma_missing;
  Array1<double> dp = packed(dense);
  amtx_create(errh, r.known.m(p3), storage_dense, {.nrow = 3, .values = &dp});
  ASSERT_FALSE(errh.terminate);
  // Term 1: the sparse matrix scaled by gamma 2; term 2: dense (no parameter) x identity(4) scaled by 0.5.
  Variance_structure_tables t = tables({{6, 1, -2, 1}, {3, 0, -3, 0}, {4, 1, 0, 2}}, {2.0, 0.5});
  const double logdet_a = -lapack_logdet(ainv);  // log|A| of the matrix whose inverse is stored
  const Full g = lapack_inverse(dense);
  // An evaluation on a store that keeps no log-determinants forms them for
  // itself and leaves the store as it was.
  Variance_structure_tables bare_t = t;
  Structure_evaluation bare;
  g5vvsf(errh, r.comm, bare_t, r.known, bare, {});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(r.known.m(2).ldet, gamma_missing);
  EXPECT_EQ(r.known.m(3).ldet, 0.0);
  // The set-up stores them, formed as the evaluation forms them.
  form_known_matrix_memos(errh, t, r.known, {});
  ASSERT_FALSE(errh.terminate);
  EXPECT_NEAR(r.known.m(2).ldet, logdet_a, 1e-11);
  EXPECT_NEAR(r.known.m(3).ldet, lapack_logdet(g), 1e-11);
  EXPECT_EQ(r.known.m(2).ldet, bare.ainldt(2));
  EXPECT_EQ(r.known.m(3).ldet, bare.ainldt(3));
  r.eval(t);
  ASSERT_FALSE(errh.terminate);
  EXPECT_NEAR(r.ev.ainldt(2), logdet_a, 1e-11);
  // With the stored values or without, the same evaluation.
  for (i64 p = 1; p <= 3; ++p) EXPECT_EQ(r.ev.ainldt(p), bare.ainldt(p)) << p;
  for (i64 j = 1; j <= 3; ++j) EXPECT_EQ(r.ev.strldt(j), bare.strldt(j)) << j;
  for (i64 q = 1; q <= 2; ++q) EXPECT_EQ(r.ev.gamdld(q), bare.gamdld(q)) << q;
  EXPECT_NEAR(r.ev.strldt(1), logdet_a + 6.0 * std::log(2.0), 1e-11);
  EXPECT_DOUBLE_EQ(r.ev.gamdld(1), 1.0 / 2.0);
  EXPECT_EQ(value_of(r.ev.work, r.ev.strdsc(12, 1)), 0.5);
  // Kronecker: log|G ⊗ 0.5 I| = 4 log|G| + 3 log|0.5 I| against a dense reference.
  Full id(4);
  for (i64 i = 1; i <= 4; ++i) id(i, i) = 0.5;
  EXPECT_NEAR(4.0 * r.ev.strldt(2) + 3.0 * r.ev.strldt(3), lapack_logdet(kron(g, id)), 1e-11);
  // The cache: a changed stored value is not recomputed by later iterations
  // unless it changes; an unchanged one is reused.
  r.known.m(p3).ldet = 1.25;
  r.eval(t, {.iteration = 2});
  EXPECT_EQ(r.ev.ainldt(3), 1.25);
  EXPECT_NEAR(r.ev.ainldt(2), logdet_a, 1e-11);
}

// A sparse known matrix whose log-determinant is past what a stored one
// may be (|log det| of 5 a row or more) and that has a negative pivot: the
// set-up forms it and keeps it, the first evaluation of the fit forms it
// again (it does not take such a value as given) with its notice, and later
// evaluations reuse it: one notice in the fit, not one a pass.
TEST(G5vvsf, ImplausibleSparseLogDeterminantIsFormedOnceAFit) {
  Evaluation r;
  Error_handler& errh = r.errh;
  const i64 p = amtxs_register_to_ainv(errh, r.known, 1);
  // Diagonal 1000 with one -1000: |log det| = 6 log 1000 > 5 * 6.
  Full held = sparse_spd(6);
  for (double& v : held.v) v *= 1000.0;
  for (i64 j = 1; j <= 6; ++j) held(4, j) = held(j, 4) = 0.0;
  held(4, 4) = -1000.0;
  Sparse_rows s = sparse_rows(held);
  amtx_create(errh, r.known.m(p), storage_sparse,
              {.nrow = 6, .nnz = s.values.size(), .values = &s.values, .indices = &s.index});
  r.known.m(p).ldet = gamma_missing;
  ASSERT_FALSE(errh.terminate);
  Variance_structure_tables t = tables({{6, 1, -p, 1}}, {1.0});
  const auto notices = [&] {
    i64 n = 0;
    for (i64 i = 1; i <= errh.count; ++i)
      n += errh.message(i).message.rfind("GIV matrix not positive definite: Negative pivots", 0) == 0 ? 1 : 0;
    return n;
  };
  form_known_matrix_memos(errh, t, r.known, {});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(notices(), 0);
  r.eval(t);
  ASSERT_FALSE(errh.terminate);
  const double ld = r.ev.ainldt(p);
  EXPECT_GE(std::fabs(ld), 30.0);
  EXPECT_EQ(notices(), 1);
  for (i64 k = 2; k <= 4; ++k) {
    r.eval(t, {.iteration = k});
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(r.ev.ainldt(p), ld) << k;
  }
  EXPECT_EQ(notices(), 1);
}

TEST(G5vvsf, LargeDenseKnownMatrixWithoutLogDeterminant) {
  Evaluation r;
  const i64 p = amtxs_register_to_ainv(r.errh, r.known, 1);
  amtx_create(r.errh, r.known.m(p), storage_dense, {.nrow = 1001, .reserve = true});
  Variance_structure_tables t = tables({{1001, 1, -p, 1}}, {1.0});
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.ev.ainldt(p), 0.0);
  bool seen = false;
  for (i64 i = 1; i <= r.errh.count; ++i)
    seen = seen || (r.errh.message(i).etype == etype_warning &&
                    r.errh.message(i).message.rfind("Log|G| of GRM is unknown and omitted from the LogL, use ", 0) == 0);
  EXPECT_TRUE(seen);
}

TEST(G5vvsf, WeightsClassDerivativeTerm) {
  for (i64 m : {0, 2}) {
    SCOPED_TRACE(m);
    Evaluation r;
    const i64 p = amtxs_register_to_ainv(r.errh, r.known, 1);
    Array1<double> w = Array1<double>::from({1.0, 2.0, 4.0});
    amtx_create(r.errh, r.known.m(p), storage_diagonal, {.nrow = 3, .values = &w});
    r.known.m(p).is_wts = true;
    Variance_structure_tables t = tables({{3, 1, -1, 1}}, {2.0});
    r.eval(t, {.weighting_switch = m, .weight_total = 7.0});
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_DOUBLE_EQ(r.ev.gamdld(1), m >= 1 ? 5.0 / 2.0 : 7.0 / 2.0);
    EXPECT_NEAR(r.ev.ainldt(1), -std::log(8.0), 1e-14);
    EXPECT_NEAR(r.ev.strldt(1), -std::log(8.0) + 3.0 * std::log(2.0), 1e-14);
  }
}

TEST(G5vvsf, ConstraintPrePassFloorAndRepeats) {
  Evaluation r;
  // Structure 1: identity with its parameter as common variance, value below the floor.
  // Structure 2 repeats structure 1.
  Variance_structure_tables t =
      tables({{5, 1, 0, 1, 1}, {5, 1, 0, 1, 0, struc_repeats_earlier}, {2, 1, 0, 2}, {2, 1, 0, 3}, {2, 1, 0, 4}},
             {-0.5, 1.0, 1.0, 1.0});
  t.gcon(1) = gcon_fixed;
  t.gcon(2) = 13;
  t.gcon(3) = 11;
  t.gcon(4) = gcon_held;
  r.eval(t, {.iteration = 3, .release_iteration = 3});
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(t.gammas(1), 1e-18);
  EXPECT_EQ(t.gcon(1), gcon_positive);
  // Scaled once by its own parameter: log|1e-18 I_5| and d/dgamma = 5 / gamma.
  EXPECT_NEAR(r.ev.strldt(1), 5.0 * std::log(1e-18), 1e-9);
  EXPECT_DOUBLE_EQ(r.ev.gamdld(1), 5.0 / 1e-18);
  EXPECT_EQ(value_of(r.ev.work, r.ev.gamdsc(6, 1)), 1.0 / (1e-18 * 1e-18));
  EXPECT_EQ(t.gcon(2), 3);
  EXPECT_EQ(t.gcon(3), 11);
  EXPECT_EQ(t.gcon(4), gcon_positive);
  for (i64 row = 7; row <= 12; ++row) EXPECT_EQ(r.ev.strdsc(row, 2), r.ev.strdsc(row, 1));
  EXPECT_EQ(r.ev.strldt(2), r.ev.strldt(1));
}

TEST(G5vvsf, RefusedClassesAndOrders) {
  struct Case {
    const char* name;
    Structure s;
    i64 etype, iv;
  };
  const Case cases[] = {
      {"order zero", {0, 1, 0, 1}, etype_error, 1000},
      {"SAR of order 3", {4, 1, 14, 1}, etype_error, 1014},
      {"class 4", {4, 1, 4, 1}, etype_error, 1004},
      {"identity with two parameters", {4, 2, 0, 1}, etype_error, 1000},
      {"Cholesky of order 3 with 3 parameters", {3, 3, 11, 1}, etype_error, 1011},
      {"AR of order 4", {6, 4, 1, 1}, etype_error, 1001},
      {"class beyond the last", {4, 1, 16, 1}, etype_error, 1016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluation r;
    Variance_structure_tables t = tables({c.s}, {0.3, 0.3, 0.3, 0.3});
    if (c.s.vclass == vclass_sar) t.struc(struc_nparam, 1) = 3;
    r.eval(t);
    EXPECT_TRUE(r.errh.terminate);
    ASSERT_GE(r.errh.count, 1);
    EXPECT_EQ(r.errh.message(r.errh.count).etype, c.etype);
    EXPECT_EQ(r.errh.message(r.errh.count).iv, c.iv);
  }
  // A one-level SAR of another order is evaluated again as an identity,
  // which three parameters make unusable (the identity's class message).
  Evaluation r;
  Variance_structure_tables t = tables({{1, 3, 14, 1}}, {0.3, 0.3, 0.3});
  r.eval(t);
  EXPECT_TRUE(r.errh.terminate);
  EXPECT_EQ(t.struc(struc_class, 1), 0);
  EXPECT_EQ(r.errh.message(r.errh.count).iv, 1000);
}

TEST(G5vvsf, InsertedParameterKeepsDerivativesOnTheirParameters) {
  // Two scaled identities; a parameter is inserted between their blocks, as
  // the start-up check does, and the second structure's results must follow
  // its parameter to its new position.
  Evaluation r;
  Variance_structure_tables t = tables({{3, 1, 0, 1}, {5, 1, 0, 2, 2}}, {2.0, 3.0});
  t.nsect = 0;
  vst_insert_parameter(r.errh, t, 2);
  t.gammas(2) = 0.1;
  ASSERT_EQ(t.struc(struc_first, 2), 3);
  ASSERT_EQ(t.struc(struc_common_variance, 2), 3);
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_DOUBLE_EQ(r.ev.gamdld(1), 3.0 / 2.0);
  EXPECT_EQ(r.ev.gamdld(2), 0.0);
  EXPECT_DOUBLE_EQ(r.ev.gamdld(3), 5.0 / 3.0);
  EXPECT_EQ(r.ev.gamdsc(3, 2), 0);
}

TEST(G5vvsf, FirstOrderAutoregressionClosedForm) {
  Evaluation r;
  Variance_structure_tables t = tables({{4, 1, 1, 1}}, {0.5});
  t.struc(struc_argument, 1) = 1;
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_NEAR(r.ev.strldt(1), 3.0 * std::log(0.75), 1e-14);
  EXPECT_NEAR(r.ev.gamdld(1), -4.0, 1e-13);
  EXPECT_EQ(t.gtype(1), gtype_correlation);
  const Full ci = read_matrix(r, t, 1, &r.ev.strdsc(10, 1));
  const double expect_diag[4] = {4.0 / 3, 5.0 / 3, 5.0 / 3, 4.0 / 3};
  for (i64 i = 1; i <= 4; ++i) {
    EXPECT_NEAR(ci(i, i), expect_diag[i - 1], 1e-14);
    if (i < 4) {
      EXPECT_NEAR(ci(i, i + 1), -2.0 / 3, 1e-14);
    }
  }
  const Full c = read_matrix(r, t, 1, &r.ev.strdsc(7, 1));
  EXPECT_NEAR(c(1, 4), 0.125, 1e-15);
}

TEST(G5vvsf, FirstOrderAutoregressionAgainstReferences) {
  struct Case {
    const char* name;
    i64 n;
    double rho;
    i64 form;  // row 6
    std::vector<i64> codes;
  };
  const Case cases[] = {{"correlation", 6, 0.6, 1, {}},
                        {"negative", 5, -0.3, 1, {}},
                        {"subsections", 6, 0.4, 1, {1, 1, 1, 2, 2, 2}},
                        {"unit innovation", 5, 0.45, 0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool unit = c.form != 1;
    auto matrix = [&](double rho) {
      Full m = ar1_correlation(c.n, rho, c.codes);
      if (unit)
        for (double& x : m.v) x /= 1.0 - rho * rho;
      return m;
    };
    Evaluation r;
    Variance_structure_tables t = tables({{c.n, 1, 1, 1}}, {c.rho});
    t.struc(struc_argument, 1) = c.form;
    if (!c.codes.empty()) {
      const i64 p = amtxs_register_to_ainv(r.errh, r.known, 1);
      amtx_create(r.errh, r.known.m(p), storage_vector, {.nrow = c.n, .reserve = true});
      r.known.m(p).lainv = Array1<i64>::sized(2 * c.n);
      for (i64 i = 1; i <= c.n; ++i) r.known.m(p).lainv(2 * i - 1) = c.codes[static_cast<std::size_t>(i - 1)];
      t.struc(struc_subsection, 1) = -p;
    }
    r.eval(t);
    ASSERT_FALSE(r.errh.terminate);
    const Full v = matrix(c.rho);
    EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(v), 1e-12);
    const Full vi = lapack_inverse(v);
    const Full got_v = read_matrix(r, t, 1, &r.ev.strdsc(7, 1));
    const Full got_vi = read_matrix(r, t, 1, &r.ev.strdsc(10, 1));
    for (std::size_t k = 0; k < v.v.size(); ++k) {
      EXPECT_NEAR(got_vi.v[k], vi.v[k], 1e-12);
      if (!unit) {
        EXPECT_NEAR(got_v.v[k], v.v[k], 1e-14);
      }
    }
    // Central differences in rho: d log|V|, dV and -d V^-1.
    const double h = 1e-6;
    const Full vp = matrix(c.rho + h), vm = matrix(c.rho - h);
    EXPECT_NEAR(r.ev.gamdld(1), (lapack_logdet(vp) - lapack_logdet(vm)) / (2 * h), 1e-6);
    const Full ip = lapack_inverse(vp), im = lapack_inverse(vm);
    const Full dvi = read_matrix(r, t, 1, &r.ev.gamdsc(4, 1));
    for (std::size_t k = 0; k < v.v.size(); ++k) EXPECT_NEAR(dvi.v[k], -(ip.v[k] - im.v[k]) / (2 * h), 1e-5);
    if (!unit) {
      const Full dv = read_matrix(r, t, 1, &r.ev.gamdsc(1, 1));
      for (std::size_t k = 0; k < v.v.size(); ++k) EXPECT_NEAR(dv.v[k], (vp.v[k] - vm.v[k]) / (2 * h), 1e-6);
    }
  }
}

TEST(G5vvsf, FirstOrderAutoregressionBoundsAndWarnings) {
  Evaluation r;
  Variance_structure_tables t = tables({{4, 1, 1, 1}}, {0.9999});
  t.struc(struc_argument, 1) = 1;
  r.eval(t);
  EXPECT_EQ(t.gammas(1), 0.999);
  EXPECT_EQ(t.gcon(1), gcon_boundary);
  EXPECT_EQ(r.errh.count, 0);
  // Alternating subsection codes: every level its own segment.
  Evaluation s;
  Variance_structure_tables u = tables({{4, 1, 1, 1}}, {0.3});
  u.struc(struc_argument, 1) = 1;
  const i64 p = amtxs_register_to_ainv(s.errh, s.known, 1);
  amtx_create(s.errh, s.known.m(p), storage_vector, {.nrow = 4, .reserve = true});
  s.known.m(p).lainv = Array1<i64>::from({1, 0, 2, 0, 1, 0, 2, 0});
  u.struc(struc_subsection, 1) = -p;
  s.eval(u);
  EXPECT_EQ(s.errh.message(s.errh.count).message, "possible subsection error: Check order of data");
  // A common variance scales the correlation: log|s2 C| = n log s2 + log|C|.
  Evaluation w;
  Variance_structure_tables x = tables({{5, 2, 1, 1, 2}}, {0.2, 3.0});
  x.struc(struc_argument, 1) = 1;
  w.eval(x);
  ASSERT_FALSE(w.errh.terminate);
  EXPECT_NEAR(w.ev.strldt(1), 5.0 * std::log(3.0) + lapack_logdet(ar1_correlation(5, 0.2)), 1e-12);
  EXPECT_DOUBLE_EQ(w.ev.gamdld(2), 5.0 / 3.0);
  const Full scaled = read_matrix(w, x, 1, &w.ev.strdsc(7, 1));
  EXPECT_NEAR(scaled(1, 2), 3.0 * 0.2, 1e-14);
}

TEST(G5vvsf, ThirdOrderAutoregression) {
  const i64 n = 8;
  const double phi[3] = {0.3, 0.2, 0.15};
  Evaluation r;
  Variance_structure_tables t = tables({{n, 3, 1, 1}}, {phi[0], phi[1], phi[2]});
  t.struc(struc_argument, 1) = 1;
  r.eval(t);
  ASSERT_FALSE(r.errh.terminate) << r.errh.message(r.errh.count).message;
  const Full c = ar3_correlation(n, phi[0], phi[1], phi[2]);
  EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(c), 1e-11);
  const Full ci = lapack_inverse(c);
  const Full got = read_matrix(r, t, 1, &r.ev.strdsc(10, 1));
  for (std::size_t k = 0; k < c.v.size(); ++k) EXPECT_NEAR(got.v[k], ci.v[k], 1e-10);
  const Full row = read_matrix(r, t, 1, &r.ev.strdsc(7, 1));
  for (std::size_t k = 0; k < c.v.size(); ++k) EXPECT_NEAR(row.v[k], c.v[k], 1e-12);
  const double h = 1e-6;
  for (i64 m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    double pp[3] = {phi[0], phi[1], phi[2]}, pm[3] = {phi[0], phi[1], phi[2]};
    pp[m] += h;
    pm[m] -= h;
    const Full cp = ar3_correlation(n, pp[0], pp[1], pp[2]), cm = ar3_correlation(n, pm[0], pm[1], pm[2]);
    EXPECT_NEAR(r.ev.gamdld(1 + m), (lapack_logdet(cp) - lapack_logdet(cm)) / (2 * h), 1e-6);
    const Full dv = read_matrix(r, t, 1, &r.ev.gamdsc(1, 1 + m));
    const Full dvi = read_matrix(r, t, 1, &r.ev.gamdsc(4, 1 + m));
    const Full ip = lapack_inverse(cp), im = lapack_inverse(cm);
    for (std::size_t k = 0; k < c.v.size(); ++k) {
      EXPECT_NEAR(dv.v[k], (cp.v[k] - cm.v[k]) / (2 * h), 1e-6);
      EXPECT_NEAR(dvi.v[k], -(ip.v[k] - im.v[k]) / (2 * h), 1e-5);
    }
  }
  // Not stationary: the Toeplitz matrix is not positive definite.
  Evaluation bad;
  Variance_structure_tables u = tables({{6, 3, 1, 1}}, {0.5, 0.3, 0.3});
  u.struc(struc_argument, 1) = 1;
  bad.eval(u);
  EXPECT_TRUE(bad.errh.terminate);
  EXPECT_EQ(bad.errh.message(bad.errh.count).message.rfind("failed to invert the AR3 structure (leading minor order=", 0),
            0u);
  // Three levels: evaluated as order 1 with the first coefficient.
  Evaluation small;
  Variance_structure_tables x = tables({{3, 3, 1, 1}}, {0.5, 0.3, 0.1});
  x.struc(struc_argument, 1) = 1;
  small.eval(x);
  ASSERT_FALSE(small.errh.terminate);
  EXPECT_EQ(x.struc(struc_nparam, 1), 1);
  EXPECT_NEAR(small.ev.strldt(1), 2.0 * std::log(0.75), 1e-14);
}

}  // namespace
}  // namespace tarvex
