// The table of variance models by structure code, walked beside the
// keyword table and the class table: every structure code and keyword has a
// row, every class a row sets up exists and has an evaluation, and each
// block has the rules it reads.
#include "variance_structures/variance_models.hpp"

#include <gtest/gtest.h>

#include <string>

#include "model_description/variance_model_keywords.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using B = Setup_block;

TEST(VarianceModels, EveryCodeAndKeywordHasARow) {
  for (i64 c = scode_iden; c <= scode_last; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(variance_model(c).code, c);
    EXPECT_EQ(variance_model_reading(c).code, c);
    EXPECT_FALSE(variance_model(c).name.empty());
  }
  for (const Variance_keyword& k : variance_keywords) {
    SCOPED_TRACE(std::string(k.letters));
    ASSERT_GE(k.code, scode_iden);
    ASSERT_LE(k.code, scode_last);
    EXPECT_EQ(variance_model(k.code).code, k.code);
    EXPECT_NE(variance_model(k.code).block, B::none);
    // The row's name is one of the keywords of its code.
    const Variance_keyword* named = first_variance_keyword(variance_model(k.code).name);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->code, k.code);
  }
  // Codes without a model form nothing and are read as plain structures.
  for (const i64 c : {i64{-1}, scode_last + 1, i64{99}}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(variance_model(c).block, B::none);
    EXPECT_EQ(variance_model_reading(c).reading, Model_reading::structure);
    EXPECT_FALSE(variance_model_reading(c).extended_form);
  }
}

TEST(VarianceModels, EveryRowHasWhatItMust) {
  for (i64 c = scode_iden; c <= scode_last; ++c) {
    SCOPED_TRACE(c);
    const Variance_model& m = variance_model(c);
    const Variance_model_reading& r = variance_model_reading(c);
    if (m.block == B::none) {
      EXPECT_EQ(r.reading, Model_reading::structure);
      continue;
    }
    // The class it sets up, over orders and forms, is a class of the table
    // with an evaluation.
    for (const i64 order : {1, 2, 5}) {
      for (const i64 w : {0, 1, 2, 6}) {
        SCOPED_TRACE(order * 10 + w);
        const i64 cls = set_up_class(m, order, w);
        const Variance_class& v = variance_class(cls);
        EXPECT_NE(v.evaluate, nullptr);
        EXPECT_LE(cls, vclass_last);
        if (cls >= vclass_nrm) {
          EXPECT_EQ(v.code, cls);
        }
        EXPECT_EQ(known_matrix_class(cls), m.block == B::known);
      }
    }
    // A block with leading parameters names its count rule, and only it.
    EXPECT_EQ(m.lead != nullptr, m.block == B::lead_then_form);
    if (m.block != B::lead_then_form) {
      EXPECT_EQ(m.argument, 0);
      EXPECT_EQ(m.warning, nullptr);
      EXPECT_EQ(m.lead_start, 0.0);
      EXPECT_FALSE(m.variances_start_at_scale);
    }
    const bool fa = m.block == B::factor_analytic || m.block == B::factor_analytic_covariance ||
                    m.block == B::extended_factor_analytic;
    EXPECT_EQ(m.fa_limits != nullptr, fa);
    // What the readers are told agrees with the set-up.
    EXPECT_EQ(r.extended_form, m.block == B::extended_factor_analytic);
    EXPECT_EQ(r.reading == Model_reading::pedigree, m.block == B::known && m.class_rule == nullptr);
    EXPECT_EQ(r.reading == Model_reading::known_matrix, m.block == B::known && m.class_rule != nullptr);
    if (r.reading == Model_reading::pedigree) {
      EXPECT_EQ(set_up_class(m, 1, 0), vclass_nrm);
    }
    if (r.unordered_is_order_one) {
      EXPECT_TRUE(variance_class(m.vclass).variance_matrix);
    }
    if (m.keeps_block_constraints) {
      EXPECT_EQ(m.block, B::extended_factor_analytic);
    }
  }
}

// The count rules and classes, model by model, at order k and n levels,
// against the counts of the models' parameterisations.
TEST(VarianceModels, LeadCountsAndClasses) {
  struct Case {
    i64 code;
    i64 k, n;
    i64 lead;  // -1: no leading parameters
    i64 vclass;
    Lead_types types;
  };
  using T = Lead_types;
  const Case cases[] = {
      {scode_ar, 1, 6, 1, vclass_ar, T::correlation},     {scode_ar, 5, 6, 3, vclass_ar, T::correlation},
      {scode_ma, 5, 6, 2, vclass_ma, T::correlation},     {scode_arma, 1, 6, 2, vclass_arma, T::correlation},
      {scode_coru, 3, 6, 1, vclass_cor, T::correlation_then_gamma},
      {scode_corb, 1, 6, 5, vclass_cor, T::correlation_then_gamma},
      {scode_corg, 1, 6, 15, vclass_cor, T::correlation_then_gamma},
      {scode_own, 4, 6, 4, vclass_own, T::gamma},         {scode_sar, 3, 6, 2, vclass_sar, T::correlation},
      {scode_exp, 2, 6, 1, vclass_spatial, T::correlation_then_gamma},
      {scode_gau, 2, 6, 1, vclass_spatial, T::gamma},     {scode_sph, 3, 6, 2, vclass_spatial, T::gamma},
      {scode_aexp, 1, 6, 2, vclass_spatial, T::correlation_then_gamma},
      {scode_cir, 1, 6, 1, vclass_spatial, T::gamma},     {scode_mat, 7, 6, 5, vclass_spatial, T::unknown},
      {scode_mat, 3, 6, 3, vclass_spatial, T::unknown},   {scode_diag, 1, 6, -1, vclass_diag, T::correlation},
      {scode_us, 1, 6, -1, vclass_us, T::correlation},    {scode_fa, 2, 6, -1, vclass_fa, T::correlation},
      {scode_facv, 2, 6, -1, vclass_facv, T::correlation},
      {scode_chol, 2, 6, -1, vclass_chol, T::correlation},
      {scode_ante, 2, 6, -1, vclass_ante, T::correlation},
      {scode_xfa, 2, 6, -1, vclass_xfa, T::correlation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(variance_model(c.code).name) + " k=" + std::to_string(c.k));
    const Variance_model& m = variance_model(c.code);
    if (c.lead < 0) {
      EXPECT_EQ(m.lead, nullptr);
    } else {
      ASSERT_NE(m.lead, nullptr);
      EXPECT_EQ(m.lead(c.k, c.n), c.lead);
      EXPECT_EQ(m.types, c.types);
    }
    EXPECT_EQ(set_up_class(m, c.k, 1), c.vclass);
  }
  // The identity becomes a diagonal when its form gives a variance per level.
  const Variance_model& id = variance_model(scode_iden);
  EXPECT_EQ(set_up_class(id, 1, 0), vclass_identity);
  EXPECT_EQ(set_up_class(id, 1, 1), vclass_identity);
  EXPECT_EQ(set_up_class(id, 1, 6), vclass_diag);
  // A stored matrix named by its order sits at store position order + 2.
  EXPECT_EQ(set_up_class(variance_model(scode_giv), 1, 0), -3);
  EXPECT_EQ(set_up_class(variance_model(scode_giv), 4, 0), -6);
}

// The factor-analytic limits: the levels' variance codes bound the levels,
// each kind's range of position codes its parameters.
TEST(VarianceModels, FactorAnalyticLimits) {
  const Fa_limits fa = variance_model(scode_fa).fa_limits(10, 3);
  EXPECT_EQ(fa.parameters, 30);
  EXPECT_EQ(fa.max_levels, 899);
  EXPECT_EQ(fa.max_parameters, 3000);
  const Fa_limits facv = variance_model(scode_facv).fa_limits(10, 3);
  EXPECT_EQ(facv.parameters, 30);
  EXPECT_EQ(facv.max_parameters, 2000);
  // m(m+1)/2 <= 3999 packed positions: m = 88.
  EXPECT_EQ(facv.max_levels, 88);
  const Fa_limits xfa = variance_model(scode_xfa).fa_limits(10, 3);
  EXPECT_EQ(xfa.parameters, 40);
  EXPECT_EQ(xfa.max_parameters, 2500);
}

}  // namespace
}  // namespace tarvex
