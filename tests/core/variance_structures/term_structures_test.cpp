// Term structures on small hand-made factor tables: products of variance
// functions with and without a common variance, merged plain factors, the
// trait structure, the residual fields, single structures formed directly
// (XFA perturbation, spatial warnings, variance forms), and the parameter
// moves of nullstr and moveup with the stored positions that follow them.
#include "variance_structures/term_structures.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

struct Fixture {
  Communication comm;
  Factor_tables fac;
  Array1<double> v = Array1<double>::from({2.0, 0.4, 1.0, 0.2, 0.1, 3.0, -1.0});
  i64 rscale = 0;
  Variance_structure_tables t;
  Error_handler errh;

  Fixture() { ct_reset(comm, true); }
  // Adds a factor; returns its number. A data variable (NLEV 1, code row 0)
  // gets its declared level count in its code row, as the data description gives it.
  i64 add(const std::string& name, i64 flevel, i64 nlev, Inter_row inter, double faconst = 0.0) {
    if (nlev == 1 && inter_at(inter, inter_code) == 0) inter_at(inter, inter_code) = flevel;
    const i64 k = fac.nfact + 1;
    reallocate_factor_information(errh, k, fac);
    fac.nfact = k;
    fac.facnam.a.set(k, name);
    fac.flevel(k) = flevel;
    fac.nlev(k) = nlev;
    set_inter_row(fac, k, inter);
    fac.faconst(k) = faconst;
    return k;
  }
  // A variance function of structure code s on base b with argument a.
  i64 vf(const std::string& name, i64 levels, i64 s, i64 base, i64 arg) {
    return add(name, levels, 1, {fcode_variance_model, s, base, arg});
  }
  Term_structure_context ctx(bool residual = false) {
    return Term_structure_context{.comm = comm, .factors = fac, .v = v, .nsect = 1, .n_data_fields = 10,
                                  .ntrt = residual ? 3 : 1, .n_traits = 3, .distribution = 1, .tvmv = 0,
                                  .residual_scale = rscale, .res_unit = std::nullopt};
  }
  // Term parameters 1..nterms, value 0.1f, code 1.
  void terms(i64 nterms) {
    t.ngamma = nterms;
    l_reallocate_gamma_stuff(errh, t);
    for (i64 i = 1; i <= nterms; ++i) {
      t.gammas(i) = f_0_1;
      t.gcon(i) = gcon_positive;
    }
  }
  // setstr on a term from the first column: the next free column, the
  // structures formed and the components without a variance of their own.
  struct Formed {
    i64 next = 1, formed = 0, without_variance = 0;
  };
  Formed form(Term_structure_context& context, i64 term, i64 position) {
    Formed r;
    setstr(errh, context, t, {.term_factor = term, .term_position = position, .next_column = r.next,
                              .formed = r.formed, .components_without_variance = r.without_variance});
    return r;
  }
  bool has_message(const std::string& text) const {
    for (i64 i = 1; i <= errh.count; ++i)
      if (errh.message(i).message == text) return true;
    return false;
  }
};

TEST(Setstr, ProductOfCorrelationsGetsOneVariance) {
  Fixture f;
  const i64 row = f.add("row", 4, 1, {0, 0, 2, 0});
  const i64 col = f.add("col", 5, 1, {0, 0, 3, 0});
  const i64 ar_row = f.vf("ar1(row)", 4, 1, row, 1);
  const i64 ar_col = f.vf("ar1(col)", 5, 1, col, 1);
  const i64 term = f.add("ar1(row).ar1(col)", 20, 0, {ar_row, ar_col, 4, 5});
  f.terms(1);
  auto ctx = f.ctx();
  const Fixture::Formed r = f.form(ctx, term, 1);
  ASSERT_FALSE(f.errh.terminate);
  EXPECT_EQ(r.formed, 2);
  EXPECT_EQ(r.without_variance, 2);
  EXPECT_EQ(r.next, 3);
  EXPECT_EQ(f.t.struc(struc_class, 1), vclass_ar);
  EXPECT_EQ(f.t.struc(struc_order, 1), 4);
  EXPECT_EQ(f.t.struc(struc_nparam, 1), 1);
  EXPECT_EQ(f.t.struc(struc_setup_link, 1), -row);
  EXPECT_EQ(f.t.struc(struc_order, 2), 5);
  EXPECT_EQ(f.t.struc(struc_nparam, 2), 2);  // its correlation and the added variance
  EXPECT_EQ(f.t.struc(struc_first, 2), 3);
  EXPECT_EQ(f.t.ngamma, 4);
  // The added variance is the structure's common variance, not a second coefficient.
  EXPECT_EQ(f.t.struc(struc_common_variance, 2), 4);
  EXPECT_EQ(f.t.struc(struc_common_variance, 1), 0);
  EXPECT_EQ(f.t.gammas(4), f_0_1);
  EXPECT_EQ(f.t.gtype(4), gtype_gamma);
  EXPECT_EQ(f.t.gtype(2), gtype_correlation);
  EXPECT_EQ(f.t.gammas(2), f_0_1);
  EXPECT_EQ(f.t.struc(struc_factor, 2), ar_col);
  EXPECT_EQ(f.t.struc(struc_term_factor, 2), term);
  EXPECT_TRUE(f.has_message("adding Variance parameter for ar1(row).ar1(col);ar1(col)"));
}

TEST(Setstr, CommonVarianceSuffixAddsNothing) {
  Fixture f;
  const i64 row = f.add("row", 4, 1, {0, 0, 2, 0});
  const i64 col = f.add("col", 5, 1, {0, 0, 3, 0});
  const i64 ar_row = f.vf("ar1v(row)", 4, 1, row, 1001);
  const i64 ar_col = f.vf("ar1(col)", 5, 1, col, 1);
  const i64 term = f.add("ar1v(row).ar1(col)", 20, 0, {ar_row, ar_col, 4, 5});
  f.terms(1);
  auto ctx = f.ctx();
  const Fixture::Formed r = f.form(ctx, term, 1);
  EXPECT_EQ(r.formed, 2);
  EXPECT_GE(r.without_variance, 99);
  EXPECT_EQ(f.t.ngamma, 4);  // correlation + common variance, then the second correlation
  EXPECT_EQ(f.t.struc(struc_nparam, 1), 2);
  EXPECT_EQ(f.t.struc(struc_common_variance, 1), 3);
  EXPECT_EQ(f.t.struc(struc_nonscale, 1), 1);
  // The term's own value (0.1f) times 0.9f for the common variance.
  EXPECT_DOUBLE_EQ(f.t.gammas(3), f_0_9 * f_0_1);
  EXPECT_EQ(f.t.struc(struc_nparam, 2), 1);
}

TEST(Setstr, MergedFactorsTraitStructureAndOneLevelComponents) {
  Fixture f;
  const i64 site = f.add("site", 3, 1, {0, 0, 1, 0});
  const i64 one = f.add("one", 1, 1, {0, 0, 2, 0});
  const i64 var = f.add("var", 6, 1, {0, 0, 3, 0});
  const i64 ar = f.vf("ar1(var)", 6, 1, var, 1);
  const i64 i1 = f.add("site.one", 3, 0, {site, one, 3, 1});
  const i64 term = f.add("site.one.ar1(var)", 18, 0, {i1, ar, 3, 6});
  f.terms(2);
  auto ctx = f.ctx();
  const Fixture::Formed r = f.form(ctx, term, 2);
  ASSERT_FALSE(f.errh.terminate);
  // site (3 levels) is held in an identity that receives the term's
  // variance (it had no parameter and class 0); "one" is passed over.
  EXPECT_EQ(r.formed, 2);
  EXPECT_EQ(f.t.struc(struc_class, 1), 0);
  EXPECT_EQ(f.t.struc(struc_order, 1), 3);
  EXPECT_EQ(f.t.struc(struc_nparam, 1), 1);
  EXPECT_EQ(f.t.struc(struc_first, 1), f.t.ngamma);
  EXPECT_EQ(f.t.struc(struc_factor, 1), one);
  EXPECT_EQ(f.t.struc(struc_class, 2), vclass_ar);
  EXPECT_EQ(f.t.struc(struc_nparam, 2), 1);
  EXPECT_TRUE(f.has_message("adding Variance parameter for site.one.ar1(var);one"));

  // us-like trait structure beside a pedigree component, several traits.
  Fixture g;
  const i64 trait = g.add("Trait", 3, 1, {-8, 0, 0, 0});
  const i64 animal = g.add("animal", 10, 1, {-1, 0, 4, 0});
  const i64 term2 = g.add("Trait.animal", 30, 0, {trait, animal, 3, 10});
  g.terms(1);
  auto ctx2 = g.ctx();
  ctx2.ntrt = 3;
  const Fixture::Formed r2 = g.form(ctx2, term2, 1);
  ASSERT_FALSE(g.errh.terminate);
  EXPECT_EQ(r2.formed, 2);
  EXPECT_EQ(g.t.struc(struc_class, 1), vclass_us);
  EXPECT_EQ(g.t.struc(struc_nparam, 1), 6);
  for (i64 q = 1; q <= 6; ++q) EXPECT_DOUBLE_EQ(g.t.gammas(1 + q), f_0_033 * g.v(q));
  EXPECT_EQ(g.t.struc(struc_class, 2), vclass_nrm);
  EXPECT_EQ(g.t.struc(struc_order, 2), 10);
}

TEST(Setstr, PlainModelTermFormsNothingAndResidualFields) {
  Fixture f;
  const i64 site = f.add("site", 3, 1, {0, 0, 1, 0});
  const i64 var = f.add("var", 6, 1, {0, 0, 3, 0});
  const i64 term = f.add("site.var", 18, 0, {site, var, 3, 6});
  f.terms(1);
  auto ctx = f.ctx();
  i64 next = 1, formed = 0, c = 0;
  setstr(f.errh, ctx, f.t, {.term_factor = term, .term_position = 1, .next_column = next, .formed = formed,
                            .components_without_variance = c});
  EXPECT_EQ(formed, 0);
  EXPECT_EQ(next, 1);
  // The same product as a residual: one structure per component, the rows and columns fields.
  auto rctx = f.ctx(true);
  Residual_fields fields;
  setstr(f.errh, rctx, f.t, {.term_factor = term, .term_position = 0, .residual = &fields, .next_column = next,
                             .formed = formed, .components_without_variance = c});
  ASSERT_FALSE(f.errh.terminate);
  EXPECT_EQ(formed, 2);
  EXPECT_EQ(c, 99);
  EXPECT_EQ(fields.section, 0);
  EXPECT_EQ(fields.row, 2);
  EXPECT_EQ(fields.column, 4);
  EXPECT_EQ(f.t.struc(struc_setup_link, 1), 2);
}

TEST(Newstr, UnstructuredQuarterCovariancesAndHalvedV) {
  Fixture f;
  const i64 trait = f.add("Trait", 3, 1, {-8, 0, 0, 0});
  const i64 us = f.vf("us(Trait)", 3, 25, trait, 0);
  f.terms(0);
  vst_grow_struc(f.errh, f.t, 2);
  auto ctx = f.ctx();
  const Array1<double> v0 = f.v;
  newstr(f.errh, ctx, f.t, {.column = 1, .factor = us, .term_position = 0, .term_factor = us});
  ASSERT_FALSE(f.errh.terminate);
  EXPECT_EQ(f.t.struc(struc_class, 1), vclass_us);
  EXPECT_EQ(f.t.struc(struc_nparam, 1), 6);
  for (i64 i = 1; i <= 6; ++i) {
    EXPECT_DOUBLE_EQ(f.t.gammas(i), 0.25 * v0(i));
    EXPECT_DOUBLE_EQ(f.v(i), 0.5 * v0(i));
  }
  // A second one sees the halved covariances.
  newstr(f.errh, ctx, f.t, {.column = 2, .factor = us, .term_position = 0, .term_factor = us});
  EXPECT_DOUBLE_EQ(f.t.gammas(7), 0.125 * v0(1));
}

TEST(Newstr, ExtendedFactorAnalyticStartingValues) {
  Fixture f;
  const i64 g = f.add("g", 12, 1, {0, 0, 1, 0});
  const i64 xfa = f.vf("xfa2(g)", 12, 31, g, 2);
  f.terms(0);
  vst_grow_struc(f.errh, f.t, 1);
  auto ctx = f.ctx();
  newstr(f.errh, ctx, f.t, {.column = 1, .factor = xfa, .term_position = 0, .term_factor = xfa});
  ASSERT_FALSE(f.errh.terminate);
  EXPECT_EQ(f.t.struc(struc_nparam, 1), 30);
  EXPECT_EQ(f.t.struc(struc_argument, 1), 2);
  EXPECT_EQ(f.t.struc(struc_fa_flag, 1), 1);
  const double s = f_0_1;
  for (i64 i = 1; i <= 10; ++i) {
    EXPECT_DOUBLE_EQ(f.t.gammas(i), f_0_1 * s);
    EXPECT_EQ(f.t.gtype(i), gtype_gamma);
  }
  const double loading = std::sqrt(f_0_04 * s);
  EXPECT_DOUBLE_EQ(f.t.gammas(11), loading);
  EXPECT_DOUBLE_EQ(f.t.gammas(12), loading);
  for (i64 i = 13; i <= 30; ++i) {
    const float a = static_cast<float>(i % 4) - 1.5f, b = static_cast<float>(i % 7) - 2.5f;
    EXPECT_DOUBLE_EQ(f.t.gammas(i), loading * double(a * b * 0.2f));
    EXPECT_EQ(f.t.gtype(i), gtype_loading);
    EXPECT_EQ(f.t.gcon(i), gcon_positive);
  }
}

TEST(Newstr, FormsAndWarnings) {
  Fixture f;
  const i64 x1 = f.add("x1", 1, 1, {0, 0, 1, 0});
  const i64 x4 = f.add("x4", 4, 1, {0, 0, 2, 0});
  const i64 sph = f.vf("sph(x1)", 1, 15, x1, 0);
  const i64 coruv = f.vf("coruv(x4)", 4, 4, x4, 1000);
  const i64 diag = f.vf("diag(x4)", 4, 24, x4, 0);
  const i64 corgh = f.vf("corgh(x4)", 4, 6, x4, 2000);
  f.terms(1);
  f.t.gammas(1) = 0.5;
  f.t.gcon(1) = gcon_fixed;
  vst_grow_struc(f.errh, f.t, 4);
  auto ctx = f.ctx();
  newstr(f.errh, ctx, f.t, {.column = 1, .factor = sph, .term_position = 0, .term_factor = sph});
  EXPECT_TRUE(f.has_message("check characteristics of sph(x1), more levels expected"));
  EXPECT_TRUE(f.has_message("Kriging Model ISP does not have a smooth Likelihood function because of the range parameter"));
  EXPECT_TRUE(f.has_message("sph(x1) is expected to have more than 1 level"));
  EXPECT_EQ(f.t.struc(struc_class, 1), vclass_spatial);
  EXPECT_EQ(f.t.struc(struc_argument, 1), 4);
  EXPECT_EQ(f.t.struc(struc_nparam, 1), 1);
  // coruv with the term's value 0.5 and its fixed code.
  const i64 g = f.t.ngamma;
  newstr(f.errh, ctx, f.t, {.column = 2, .factor = coruv, .term_position = 1, .term_factor = coruv});
  EXPECT_EQ(f.t.struc(struc_nparam, 2), 2);
  EXPECT_EQ(f.t.struc(struc_nonscale, 2), 1);
  EXPECT_EQ(f.t.struc(struc_common_variance, 2), g + 2);
  EXPECT_DOUBLE_EQ(f.t.gammas(g + 1), f_0_3);
  EXPECT_DOUBLE_EQ(f.t.gammas(g + 2), f_0_9 * 0.5);
  EXPECT_EQ(f.t.gcon(g + 1), gcon_fixed);
  // diag: one variance per level, 0.2f x scale.
  newstr(f.errh, ctx, f.t, {.column = 3, .factor = diag, .term_position = 1, .term_factor = diag});
  EXPECT_EQ(f.t.struc(struc_class, 3), vclass_diag);
  EXPECT_EQ(f.t.struc(struc_nparam, 3), 4);
  EXPECT_DOUBLE_EQ(f.t.gammas(f.t.struc(struc_first, 3)), f_0_2 * 0.5);
  // corgh: 6 correlations and 4 variances.
  newstr(f.errh, ctx, f.t, {.column = 4, .factor = corgh, .term_position = 1, .term_factor = corgh});
  EXPECT_EQ(f.t.struc(struc_nparam, 4), 10);
  EXPECT_EQ(f.t.struc(struc_nonscale, 4), 6);
  const i64 first = f.t.struc(struc_first, 4);
  EXPECT_DOUBLE_EQ(f.t.gammas(first + 9), f_0_1 * 0.5);
  EXPECT_EQ(f.t.gtype(first), gtype_correlation);
  EXPECT_EQ(f.t.gtype(first + 9), gtype_gamma);
}

TEST(ParameterMoves, NullstrAndMoveup) {
  Fixture f;
  f.terms(6);
  vst_grow_struc(f.errh, f.t, 3);
  f.t.nstruc = 3;
  f.t.nsect = 1;
  f.t.nrsect = Array2<i64>::sized(3, 1);
  for (i64 i = 1; i <= 6; ++i) f.t.gammas(i) = static_cast<double>(i);
  // Structure 1: 2..3 (emptied), structure 2: 4..5 with common variance 5, structure 3: 6.
  f.t.struc(struc_first, 1) = 2;
  f.t.struc(struc_nparam, 1) = 2;
  f.t.struc(struc_class, 1) = 1;
  f.t.struc(struc_first, 2) = 4;
  f.t.struc(struc_nparam, 2) = 2;
  f.t.struc(struc_common_variance, 2) = 5;
  f.t.struc(struc_first, 3) = 6;
  f.t.struc(struc_nparam, 3) = 1;
  f.t.nrsect(nrsect_variance, 1) = 6;
  f.t.glink(5) = 4;
  nullstr(f.t, 10001);
  EXPECT_EQ(f.t.gammas(2), gamma_missing);
  EXPECT_EQ(f.t.gcon(3), gcon_fixed);
  EXPECT_EQ(f.t.struc(struc_nparam, 1), 0);
  EXPECT_EQ(f.t.struc(struc_class, 1), 0);
  moveup(f.t, 2);
  EXPECT_EQ(f.t.struc(struc_first, 2), 2);
  EXPECT_EQ(f.t.struc(struc_common_variance, 2), 3);
  EXPECT_EQ(f.t.glink(3), 2);
  EXPECT_EQ(f.t.gammas(2), 4.0);
  EXPECT_EQ(f.t.gammas(3), 5.0);
  EXPECT_EQ(f.t.gammas(4), gamma_missing);
  EXPECT_EQ(f.t.gammas(5), gamma_missing);
  moveup(f.t, 4);
  EXPECT_EQ(f.t.struc(struc_first, 3), 4);
  EXPECT_EQ(f.t.nrsect(nrsect_variance, 1), 4);
  EXPECT_EQ(f.t.gammas(4), 6.0);
  // Only missing values after the gap: the vectors end before it.
  moveup(f.t, 5);
  EXPECT_EQ(f.t.ngamma, 4);
}

}  // namespace
}  // namespace tarvex
