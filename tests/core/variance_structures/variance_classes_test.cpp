// The table of variance classes: one row per class code in code order, the
// shared rows of known matrices and of codes beyond the last class, a model
// for every class that has one, and the choices the equations, working
// variates, labels and restarts read from it, written out per class.
#include "variance_structures/variance_classes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "variance_structures/structure_models.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The lookup returns a reference into storage, so comparing addresses tells one shared row from
// two rows that merely have equal fields.
TEST(VarianceClasses, OneRowPerCodeAndSharedRows) {
  // The code is read back from the row itself, so a row inserted or dropped in the middle of the
  // table fails here for the codes after it.
  for (i64 c = vclass_nrm; c <= vclass_last; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(variance_class(c).code, c);
  }
  // Known matrices at any store position share one row, evaluated as a scaled known matrix.
  for (const i64 c : {i64{-3}, i64{-17}, i64{-112}}) {
    SCOPED_TRACE(c);
    // One shared object can hold at most one code, so the row of a known matrix cannot say which
    // matrix was asked for; whoever needs the store position must keep the class code.
    EXPECT_EQ(&variance_class(c), &variance_class(-3));
    EXPECT_EQ(variance_class(c).evaluate, &l_identity_or_known);
    EXPECT_EQ(variance_class(c).rows, Class_rows::known);
  }
  // Codes beyond the last class have no model.
  for (const i64 c : {vclass_last + 1, i64{99}}) {
    SCOPED_TRACE(c);
    // A null evaluation is the mark of a code without a model, so it has to be tested before the
    // pointer is called.
    EXPECT_EQ(variance_class(c).evaluate, nullptr);
  }
  // This code lies inside the range of the first loop, so it has a row of its own and still no
  // evaluation: being in the table does not promise a model.
  EXPECT_EQ(variance_class(vclass_unused).evaluate, nullptr);
}

TEST(VarianceClasses, ChoicesPerClass) {
  using R = Class_rows;
  using W = Class_working_variates;
  using L = Class_labels;
  using S = Class_restart;
  // The cases are filled by position. The two neighbouring flags have the same type, so swapping
  // them in a row would compile and only show as a failed expectation.
  struct Case {
    i64 code;
    const char* label;
    Evaluate_structure evaluate;
    R rows;
    W wv;
    L labels;
    bool both_indices, zero_not_estimated;
    S restart;
  };
  // The codes are plain numbers, so renumbering the class constants without moving the rows also
  // fails here. Codes 4, 6 and 7 have no case; the spatial and own classes are checked by name
  // after the loop.
  const Case cases[] = {
      {-2, "NRM", l_identity_or_known, R::known, W::scaled, L::scale_last, false, false, S::none},
      {-1, "Weights", l_identity_or_known, R::known, W::scaled, L::scale_last, false, false, S::none},
      {0, "ID", l_identity_or_known, R::identity, W::scaled, L::scale_last, false, false, S::none},
      {1, "AR", l_autoregressive, R::served, W::by_rows, L::scale_last, false, false, S::none},
      {2, "MA", l_moving_average, R::served, W::by_rows, L::scale_last, false, false, S::none},
      {3, "ARMA", l_ma2_or_arma, R::served, W::by_rows, L::scale_last, false, false, S::none},
      {5, "COR", l_uniform_banded_or_general_correlation, R::served, W::by_rows, L::scale_last, false, false, S::cor},
      {8, "DIAG", l_unstructured_diagonal, R::served, W::direct, L::diagonal, false, false, S::none},
      {9, "US", l_unstructured_multivariate, R::served, W::direct, L::packed_lower, true, false, S::us},
      {10, "FA", nullptr, R::served, W::by_rows, L::factor_blocks, true, true, S::fa},
      {11, "CHOL", nullptr, R::served, W::direct, L::packed_lower, true, true, S::none},
      {12, "ANTE", nullptr, R::served, W::by_rows, L::packed_lower, true, true, S::none},
      {13, "FACV", nullptr, R::served, W::by_rows, L::factor_blocks, true, true, S::none},
      {14, "SAR", l_simultaneous_autoregressive, R::served, W::by_rows, L::factor_blocks, true, true, S::none},
      {15, "XFA", nullptr, R::served, W::by_rows, L::xfa_blocks, true, false, S::xfa},
      {16, "", nullptr, R::served, W::by_rows, L::factor_blocks, false, true, S::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Variance_class& v = variance_class(c.code);
    EXPECT_EQ(v.label, c.label);
    // nullptr here: a model of another header, only checked to be present.
    if (c.evaluate != nullptr) {
      EXPECT_EQ(v.evaluate, c.evaluate);
    } else if (c.code <= vclass_last) {
      // Code 16 is also written with nullptr, but it lies past the last class and has no
      // evaluation at all, so the range condition keeps it out of this check.
      EXPECT_NE(v.evaluate, nullptr);
    }
    EXPECT_EQ(v.rows, c.rows);
    EXPECT_EQ(v.working_variates, c.wv);
    EXPECT_EQ(v.labels, c.labels);
    EXPECT_EQ(v.label_both_indices, c.both_indices);
    EXPECT_EQ(v.zero_not_estimated, c.zero_not_estimated);
    EXPECT_EQ(v.restart, c.restart);
  }
  // Only the evaluation and the working variates are fixed for these two; a change to their labels
  // or restart choice is not noticed by this test.
  for (const i64 c : {vclass_spatial, vclass_own}) {
    SCOPED_TRACE(c);
    EXPECT_NE(variance_class(c).evaluate, nullptr);
    EXPECT_EQ(variance_class(c).working_variates, W::by_rows);
  }
}


// Every row, the shared ones too, against what its other fields require of
// it, so that a row added for a new model cannot leave a choice unmade.
TEST(VarianceClasses, EveryRowHasWhatItMust) {
  using R = Class_rows;
  using L = Class_labels;
  using S = Class_restart;
  // Going two codes past each end runs the shared rows through the same rules as the table's own.
  // The trace gives the code asked for, which a shared row could not supply.
  for (i64 c = vclass_nrm - 2; c <= vclass_last + 2; ++c) {
    SCOPED_TRACE(c);
    const Variance_class& v = variance_class(c);
    // The shared row past the last class has neither an evaluation nor a label, so those two
    // demands are limited to codes in the table.
    const bool in_table = c >= vclass_nrm && c <= vclass_last;
    if (in_table && c != vclass_unused) {
      EXPECT_NE(v.evaluate, nullptr);
    }
    if (in_table && c != vclass_spatial) {
      EXPECT_FALSE(v.label.empty());
    }
    EXPECT_EQ(known_matrix_class(c), v.rows == R::known);
    // Served also covers the codes past the last class, such as 16, so a served row does not by
    // itself promise an evaluation.
    EXPECT_EQ(served_class(c), v.rows == R::served);
    // The equations and the iteration take a known matrix from the store at
    // position -code: every known row sits below the identity's code, and
    // every served one above it.
    if (known_matrix_class(c)) {
      EXPECT_LT(c, vclass_identity);
    }
    if (served_class(c)) {
      EXPECT_GT(c, vclass_identity);
    }
    if (v.rows == R::identity) {
      EXPECT_EQ(c, vclass_identity);
    }
    // Known and identity rows can only be correlation-type models with scaled working variates; a
    // variance matrix has to be a served class.
    if (v.rows != R::served) {
      EXPECT_EQ(v.working_variates, Class_working_variates::scaled);
      EXPECT_FALSE(v.variance_matrix);
    }
    // A correlation model lists its variances last; a variance matrix does not.
    EXPECT_EQ(v.labels == L::scale_last, !v.variance_matrix);
    // This holds one way only: the diagonal class 8 is a variance matrix, yet its labels do not
    // carry both indices.
    if (v.label_both_indices) {
      EXPECT_TRUE(v.variance_matrix);
    }
    // Factored values rule out diagonal and scale-last labels, because neither layout has a place
    // for factors.
    if (v.values_factored) {
      EXPECT_TRUE(v.variance_matrix);
      EXPECT_TRUE(v.labels == L::factor_blocks || v.labels == L::packed_lower || v.labels == L::xfa_blocks);
    }
    // The converse is not required: class 13 holds factored values and has no restart conversion.
    if (v.restart == S::fa || v.restart == S::xfa) {
      EXPECT_TRUE(v.values_factored);
    }
    if (v.restart == S::us) {
      EXPECT_TRUE(v.variance_matrix && !v.values_factored);
    }
    if (v.restart == S::cor) {
      EXPECT_FALSE(v.variance_matrix);
    }
  }
  // The two new fields, class by class.
  struct Case {
    i64 code;
    bool variance_matrix, values_factored;
  };
  // Up to code 7 both flags are false and from code 10 both are true. Only 8 and 9 differ: they
  // are variance matrices whose values are not factored. Codes -3 and 16 stand for the two shared
  // rows.
  const Case cases[] = {
      {-3, false, false}, {-2, false, false}, {-1, false, false}, {0, false, false}, {1, false, false},
      {2, false, false},  {3, false, false},  {4, false, false},  {5, false, false}, {6, false, false},
      {7, false, false},  {8, true, false},   {9, true, false},   {10, true, true},  {11, true, true},
      {12, true, true},   {13, true, true},   {14, true, true},   {15, true, true},  {16, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(variance_class(c.code).variance_matrix, c.variance_matrix);
    EXPECT_EQ(variance_class(c.code).values_factored, c.values_factored);
  }
}

// The rows the names and the reports walk are the table's own, in code order.
TEST(VarianceClasses, RowsInCodeOrder) {
  const auto rows = variance_classes();
  // Both ends count, hence the added one. A wrong size stops the test, since the step from index
  // to code below would then mean nothing.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(vclass_last - vclass_nrm + 1));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].code, vclass_nrm + static_cast<i64>(i));
    // Equal addresses show that the walk sees the table's own storage and not a copy. The index is
    // the code less the first code, so index 0 is vclass_nrm.
    EXPECT_EQ(&rows[i], &variance_class(rows[i].code));
  }
}

// The properties the set-up, the iteration, the equations, the reports and
// the restart conversions ask of a class, written out class by class.
TEST(VarianceClasses, PropertiesPerClass) {
  using E = Class_elements;
  using F = Class_loadings;
  using H = Class_halving;
  // The twelve flags are filled by position and some have shorter names than the row's fields. A
  // flag left off the end of a case would silently become false, so a new one needs a value in
  // every case.
  struct Case {
    i64 code;
    E elements;
    F loadings;
    H halving;
    bool weights, correlation_matrix, host, doubled_itself, factors_in_equations, correlations, spatial, ordered,
        cholesky, joint, lag, grid;
  };
  // To read a case, count the flags: in class 9 the fourth and tenth are true, doubled_itself and
  // joint. Classes 11 and 12 both halve as packed_lower, but only 11 holds itself doubled, and
  // only 12 has ordered levels.
  const Case cases[] = {
      {-3, E::none, F::none, H::none, false, true, false, false, false, false, false, false, false, false, false, false},
      {-2, E::none, F::none, H::none, false, true, false, false, false, false, false, false, false, false, false, false},
      {-1, E::none, F::none, H::none, true, true, false, false, false, false, false, false, false, false, false, false},
      {0, E::none, F::none, H::order_free, false, true, false, false, false, false, false, false, false, false, false,
       true},
      {1, E::none, F::none, H::order_free, false, true, false, false, false, false, false, true, false, false, true,
       true},
      {2, E::none, F::none, H::order_free, false, true, false, false, false, false, false, true, false, false, true,
       true},
      {3, E::none, F::none, H::order_free, false, true, false, false, false, false, false, true, false, false, true,
       true},
      {4, E::none, F::none, H::none, false, true, false, false, false, false, false, false, false, false, false, false},
      {5, E::none, F::none, H::correlations, false, true, false, false, false, true, false, false, false, false, false,
       false},
      {6, E::none, F::none, H::none, false, false, false, false, false, false, true, true, false, false, false, true},
      {7, E::none, F::none, H::none, false, false, true, false, false, false, false, false, false, false, false, false},
      {8, E::diagonal, F::none, H::per_level, false, false, false, true, false, false, false, false, false, false,
       false, false},
      {9, E::packed_lower, F::none, H::packed_lower, false, false, false, true, false, false, false, false, false,
       true, false, false},
      {10, E::none, F::correlation_scale, H::none, false, false, false, false, false, false, false, false, false, true,
       false, false},
      {11, E::none, F::none, H::packed_lower, false, false, false, true, false, false, false, false, true, true, false,
       false},
      {12, E::none, F::none, H::packed_lower, false, false, false, false, false, false, false, true, false, true, false,
       false},
      {13, E::none, F::covariance_scale, H::none, false, false, false, false, false, false, false, false, false, true,
       false, false},
      {14, E::none, F::none, H::order_free, false, false, false, false, false, false, false, false, false, false, false,
       true},
      {15, E::none, F::none, H::none, false, false, false, false, true, false, false, false, false, true, false, false},
      {16, E::none, F::none, H::none, false, false, false, false, false, false, false, false, false, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Variance_class& v = variance_class(c.code);
    EXPECT_EQ(v.elements, c.elements);
    EXPECT_EQ(v.loadings, c.loadings);
    EXPECT_EQ(v.halving, c.halving);
    EXPECT_EQ(v.record_weights, c.weights);
    EXPECT_EQ(v.correlation_matrix, c.correlation_matrix);
    EXPECT_EQ(v.host_model, c.host);
    EXPECT_EQ(v.holds_itself_doubled, c.doubled_itself);
    EXPECT_EQ(v.factors_in_equations, c.factors_in_equations);
    EXPECT_EQ(v.correlation_parameters, c.correlations);
    EXPECT_EQ(v.spatial_coordinates, c.spatial);
    EXPECT_EQ(v.ordered_levels, c.ordered);
    EXPECT_EQ(v.cholesky_factor, c.cholesky);
    EXPECT_EQ(v.jointly_positive_definite, c.joint);
    EXPECT_EQ(v.lag_correlation, c.lag);
    EXPECT_EQ(v.field_grid, c.grid);
    // This asks the predicate on the code, not a field of the row, and it must hold for the
    // identity alone, although other classes share its evaluation.
    EXPECT_EQ(identity_class(c.code), c.code == vclass_identity);
  }
}

// The properties against the other fields of the same row, for every row,
// so that a row added for a new model cannot contradict itself.
TEST(VarianceClasses, PropertiesAgreeWithTheRow) {
  using L = Class_labels;
  using W = Class_working_variates;
  // Most rules here run one way, so a row with its properties left at none and false can pass many
  // of them; the written-out cases of the previous test catch a property that was forgotten.
  for (i64 c = vclass_nrm - 2; c <= vclass_last + 2; ++c) {
    SCOPED_TRACE(c);
    const Variance_class& v = variance_class(c);
    // The converse fails for class 11, which holds itself doubled but has no elements because its
    // values are factored.
    if (v.elements != Class_elements::none) {
      EXPECT_TRUE(v.variance_matrix && !v.values_factored);
      EXPECT_EQ(v.working_variates, W::direct);
      EXPECT_TRUE(v.holds_itself_doubled);
    }
    EXPECT_EQ(v.elements == Class_elements::diagonal, v.labels == L::diagonal);
    // Classes 11 and 12 also use packed lower labels without having elements, so the labels alone
    // do not show that the parameters are matrix elements.
    if (v.elements == Class_elements::packed_lower) {
      EXPECT_EQ(v.labels, L::packed_lower);
    }
    if (v.record_weights) {
      EXPECT_EQ(v.rows, Class_rows::known);
    }
    // Classes 6 and 7 are neither a correlation matrix nor a variance matrix, so one flag cannot
    // be derived by negating the other.
    if (v.correlation_matrix) {
      EXPECT_FALSE(v.variance_matrix);
    }
    if (v.host_model || v.correlation_parameters || v.spatial_coordinates || v.lag_correlation) {
      EXPECT_EQ(v.rows, Class_rows::served);
      EXPECT_FALSE(v.variance_matrix);
    }
    if (v.holds_itself_doubled) {
      EXPECT_EQ(v.working_variates, W::direct);
    }
    EXPECT_EQ(v.factors_in_equations, v.labels == L::xfa_blocks);
    if (v.factors_in_equations) {
      EXPECT_TRUE(v.values_factored);
      EXPECT_EQ(v.restart, Class_restart::xfa);
    }
    // Class 14 has factor block labels and no loadings, so the labels must not be used to detect
    // loadings.
    if (v.loadings != Class_loadings::none) {
      EXPECT_EQ(v.labels, L::factor_blocks);
      EXPECT_TRUE(v.values_factored);
    }
    if (v.cholesky_factor) {
      EXPECT_EQ(v.labels, L::packed_lower);
      EXPECT_TRUE(v.values_factored && v.holds_itself_doubled);
    }
    // A diagonal matrix is positive definite exactly when each variance is positive, so its
    // parameters need no joint condition.
    if (v.jointly_positive_definite) {
      EXPECT_TRUE(v.variance_matrix);
      EXPECT_NE(v.elements, Class_elements::diagonal);
    }
    if (v.correlation_parameters) {
      EXPECT_EQ(v.restart, Class_restart::cor);
    }
    if (v.spatial_coordinates) {
      EXPECT_TRUE(v.label.empty());
    }
    // Class 12 has ordered levels with neither property, so the order of levels can matter outside
    // spatial and lag models too.
    if (v.spatial_coordinates || v.lag_correlation) {
      EXPECT_TRUE(v.ordered_levels);
    }
    // This keeps halving off both shared rows: one is known, the other has no evaluation.
    if (v.halving != Class_halving::none) {
      EXPECT_NE(v.evaluate, nullptr);
      EXPECT_NE(v.rows, Class_rows::known);
    }
    EXPECT_EQ(v.halving == Class_halving::per_level, v.elements == Class_elements::diagonal);
    EXPECT_EQ(v.halving == Class_halving::correlations, v.correlation_parameters);
    // Only the labels are required, not elements, since classes 11 and 12 are halved this way with
    // elements none.
    if (v.halving == Class_halving::packed_lower) {
      EXPECT_EQ(v.labels, L::packed_lower);
    }
  }
}

}  // namespace
}  // namespace tarvex
