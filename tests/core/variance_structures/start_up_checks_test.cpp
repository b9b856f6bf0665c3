// Start-up checks: trait covariances against closed forms with the messages
// for missing, sparse, tiny and collinear traits; compaction of absent
// parameters with every stored position following; the parameterisation
// check that adds a variance (renumbering later structures) and its warnings.
#include "variance_structures/start_up_checks.hpp"

#include <gtest/gtest.h>

#include "model_description/constraint_codes.hpp"
#include "variance_structures/term_structures.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

std::vector<std::string> texts(const Error_handler& e) {
  std::vector<std::string> out;
  for (i64 i = 1; i <= e.count; ++i) out.push_back(e.message(i).message);
  return out;
}
// Matches the whole text of a message, so numbers printed inside it must agree too; has_prefix is
// for messages whose trailing digits may vary.
bool has(const Error_handler& e, const std::string& text) {
  for (const auto& s : texts(e))
    if (s == text) return true;
  return false;
}
bool has_prefix(const Error_handler& e, const std::string& text) {
  // rfind with a start position of 0 can only match at the very beginning, which makes this a
  // prefix test.
  for (const auto& s : texts(e))
    if (s.rfind(text, 0) == 0) return true;
  return false;
}

// Holds what one starte call needs and keeps its messages and results for inspection. The data are
// laid out trait by record, so the rows of y give the number of traits and its columns the number
// of records. Nothing here sizes v; the tests read it only after run.
struct Traits {
  Communication comm;
  Error_handler errh;
  Array1<double> v;
  Traits() { ct_reset(comm, true); }
  void run(const Array2<double>& y, i64 dist = 1) {
    starte(errh, comm, {.y = y, .v = v, .n_traits = y.rows(), .n_records = y.columns(), .distribution = dist});
  }
};

TEST(Starte, CovariancesAgainstClosedForms) {
  Traits t;
  Array2<double> y = Array2<double>::sized(2, 4);
  // The second trait lacks its fourth record, so a covariance with it rests on three records while
  // the variance of the first trait still uses all four.
  const double a[4] = {1, 2, 4, 7}, b[4] = {2, 1, 5, gamma_missing};
  for (i64 r = 1; r <= 4; ++r) {
    y(1, r) = a[r - 1];
    y(2, r) = b[r - 1];
  }
  t.run(y);
  ASSERT_EQ(t.v.size(), 4);
  // Population moments over the records where both are present.
  auto cov = [](const std::vector<double>& x, const std::vector<double>& z) {
    double mx = 0, mz = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      mx += x[i];
      mz += z[i];
    }
    mx /= static_cast<double>(x.size());
    mz /= static_cast<double>(x.size());
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - mx) * (z[i] - mz);
    return s / static_cast<double>(x.size());
  };
  // Results run along the lower triangle: variance of trait 1, covariance, variance of trait 2,
  // then one closing element. Variances are scaled by 0.7 and covariances by 0.5. Here the mean is
  // 3.5 and the squared deviations sum to 21, so 21 / 4 * 0.7 = 3.675.
  EXPECT_NEAR(t.v(1), cov({1, 2, 4, 7}, {1, 2, 4, 7}) * 0.7, 1e-12);
  // Means are taken over the shared records only, 7/3 and 8/3, giving a covariance of 8 - 56/9 =
  // 16/9 and a stored value of 8/9.
  EXPECT_NEAR(t.v(2), cov({1, 2, 4}, {2, 1, 5}) * 0.5, 1e-12);
  EXPECT_NEAR(t.v(3), cov({2, 1, 5}, {2, 1, 5}) * 0.7, 1e-12);
  EXPECT_EQ(t.v(4), -0.000919191);
  EXPECT_EQ(t.errh.count, 0);
}

TEST(Starte, MissingSparseTinyAndCollinearTraits) {
  {
    Traits t;
    Array2<double> y = Array2<double>::sized(1, 5, gamma_missing);
    t.run(y);
    EXPECT_TRUE(has(t.errh, "variance of Trait 1 is 0.00000, the analysis is likely to fail") ||
                has_prefix(t.errh, "variance of Trait 1 is "));
    EXPECT_TRUE(has(t.errh, "all data is missing for trait 1"));
    EXPECT_TRUE(has_prefix(t.errh, "variance of Trait 1 adjusted for other traits is "));
    // A trait without data still ends with a small positive variance, not zero or the missing
    // value.
    EXPECT_EQ(t.v(1), 1e-5);
  }
  // Two and three records out of 300 straddle the limit of the sparse-data message: two raise it,
  // three raise nothing at all.
  for (i64 present : {2, 3}) {
    SCOPED_TRACE(present);
    Traits t;
    Array2<double> y = Array2<double>::sized(1, 300, gamma_missing);
    for (i64 r = 1; r <= present; ++r) y(1, r) = static_cast<double>(r * r);
    t.run(y);
    EXPECT_EQ(has(t.errh, "for trait 1 only 2 records have data"), present == 2);
    EXPECT_EQ(t.errh.count, present == 2 ? 1 : 0);
  }
  {
    Traits t;
    Array2<double> y = Array2<double>::sized(2, 6);
    for (i64 r = 1; r <= 6; ++r) {
      y(1, r) = static_cast<double>(r);
      // Trait 2 is an exact linear function of trait 1, so neither has variance left once adjusted
      // for the other. One warning, naming trait 1, is expected for the pair.
      y(2, r) = 2.0 * static_cast<double>(r) + 1.0;
    }
    t.run(y);
    EXPECT_TRUE(has_prefix(t.errh, "variance of Trait 1 adjusted for other traits is "));
    EXPECT_FALSE(has_prefix(t.errh, "variance of Trait 2 adjusted"));
    Traits m;
    // The same collinear data under distribution 9 produce no message.
    m.run(y, 9);
    EXPECT_EQ(m.errh.count, 0);
  }
}

// Sets each parameter value equal to its own position, so after parameters are moved the value
// still tells where it came from. Structure columns are left for the caller to fill.
Variance_structure_tables tables(i64 ngamma, i64 nstruc) {
  Error_handler errh;
  Variance_structure_tables t;
  t.ngamma = ngamma;
  l_reallocate_gamma_stuff(errh, t);
  t.nstruc = nstruc;
  vst_grow_struc(errh, t, nstruc);
  for (i64 i = 1; i <= ngamma; ++i) {
    t.gammas(i) = static_cast<double>(i);
    t.gcon(i) = gcon_positive;
  }
  return t;
}

// Survivors 1, 2, 3, 6, 8, 9 close up into positions 1 to 6, and every table that stores a
// position must be mapped the same way: 6 becomes 4, 8 becomes 5 and 9 becomes 6.
TEST(Chkstr, CompactsEveryRunAndRenumbers) {
  Variance_structure_tables t = tables(10, 2);
  t.nsect = 1;
  t.nrsect = Array2<i64>::sized(3, 1);
  t.nrsect(nrsect_variance, 1) = 9;
  t.tyfact = Array1<i64>::from({1, 2});
  // Positions 4..5 and 7 absent; 10 absent at the end.
  for (i64 p : {4, 5, 7, 10}) t.gammas(p) = gamma_missing;
  t.struc(struc_first, 1) = 6;
  t.struc(struc_nparam, 1) = 1;
  t.struc(struc_first, 2) = 8;
  t.struc(struc_nparam, 2) = 2;
  t.struc(struc_common_variance, 2) = 9;
  t.glink(9) = 8;
  chkstr(t, 2);
  EXPECT_EQ(t.ngamma, 6);
  EXPECT_EQ((std::vector<double>{t.gammas(1), t.gammas(2), t.gammas(3), t.gammas(4), t.gammas(5), t.gammas(6)}),
            (std::vector<double>{1, 2, 3, 6, 8, 9}));
  EXPECT_EQ(t.struc(struc_first, 1), 4);
  EXPECT_EQ(t.struc(struc_first, 2), 5);
  EXPECT_EQ(t.struc(struc_common_variance, 2), 6);
  EXPECT_EQ(t.nrsect(nrsect_variance, 1), 6);
  // A link moves twice over: its own slot goes from 9 to 6 and the position it holds goes from 8
  // to 5.
  EXPECT_EQ(t.glink(6), 5);
  // Position 3 (NFACTP + 1) is never moved.
  Variance_structure_tables u = tables(4, 0);
  u.gammas(3) = gamma_missing;
  chkstr(u, 2);
  EXPECT_EQ(u.ngamma, 4);
}

Factor_names names(const std::vector<std::string>& n) {
  Factor_names a{.a = Array1<std::string>::from(n), .width = 48};
  return a;
}

TEST(Structurecheck, AddsAVarianceToACorrelationOnlyTerm) {
  // Term 1: ar1 x ar1, correlations only (structures 1, 2, parameters 2 and 3);
  // term 2: a scaled identity at structure 3 (parameter 4).
  Variance_structure_tables t = tables(4, 3);
  // Each code is the number of structures times 10000 plus the first structure: 20001 is two
  // structures from 1, and 10003 is one structure from 3.
  t.tyfact = Array1<i64>::from({20001, 10003});
  for (i64 j = 1; j <= 2; ++j) {
    t.struc(struc_order, j) = 3 + j;
    t.struc(struc_nparam, j) = 1;
    t.struc(struc_class, j) = vclass_ar;
    t.struc(struc_first, j) = j + 1;
    // The count of non-scale parameters equals the parameter count, so neither structure carries a
    // variance and the term as a whole has none.
    t.struc(struc_nonscale, j) = 1;
    t.struc(struc_term_factor, j) = 3;
    t.struc(struc_factor, j) = j;
  }
  t.struc(struc_order, 3) = 6;
  t.struc(struc_nparam, 3) = 1;
  t.struc(struc_first, 3) = 4;
  t.struc(struc_term_factor, 3) = 4;
  // The parameter is linked to itself, so both the slot and the stored position have to shift when
  // one is inserted before it.
  t.glink(4) = 4;
  const Factor_names facnam = names({"ar1(row)", "ar1(col)", "ar1(row).ar1(col)", "site"});
  Error_handler errh;
  structurecheck(errh, t, {.nfactp = 2, .facnam = facnam, .rows_formed = 10});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(t.ngamma, 5);
  EXPECT_EQ(t.struc(struc_nparam, 2), 2);
  // The new variance goes right after the last structure's own correlation: structure 2 starts at
  // 3 with one parameter, so the variance takes position 4 and the old parameter 4 moves to 5.
  EXPECT_EQ(t.struc(struc_common_variance, 2), 4);
  EXPECT_EQ(t.gammas(4), f_0_1);
  EXPECT_EQ(t.gtype(4), gtype_gamma);
  EXPECT_EQ(t.gcon(4), gcon_positive);
  EXPECT_EQ(t.struc(struc_first, 3), 5);  // the later structure follows its parameter
  EXPECT_EQ(t.gammas(5), 4.0);
  EXPECT_EQ(t.glink(5), 5);
  EXPECT_TRUE(has(errh, "adding Variance parameter for ar1(row).ar1(col);ar1(col)"));
  EXPECT_TRUE(has(errh, "G structure for ar1(row).ar1(col) has 0 variance scale parameters to estimate"));
  EXPECT_TRUE(has(errh, "normally (only) one structure term includes a variance"));
}

TEST(Structurecheck, CountsOverParameterisationAndRows) {
  {
    Variance_structure_tables t = tables(13, 2);
    t.tyfact = Array1<i64>::from({20001});
    for (i64 j = 1; j <= 2; ++j) {
      t.struc(struc_order, j) = 3;
      // An unstructured matrix of order 3 has 3 * 4 / 2 = 6 parameters. Two of them after position
      // 1 fill 2 to 7 and 8 to 13, which is why the tables hold 13.
      t.struc(struc_nparam, j) = 6;
      t.struc(struc_class, j) = vclass_us;
      t.struc(struc_first, j) = 2 + 6 * (j - 1);
      t.struc(struc_term_factor, j) = 1;
    }
    Error_handler errh;
    structurecheck(errh, t, {.nfactp = 1, .facnam = names({"us.us"}), .rows_formed = 10});
    EXPECT_TRUE(has(errh, "G structure for us.us has 2 variance scale parameters to estimate"));
    // A surplus of variances is only reported; no parameter is added or removed.
    EXPECT_EQ(t.ngamma, 13);
  }
  {
    Variance_structure_tables t = tables(3, 1);
    t.tyfact = Array1<i64>::from({10001});
    // A dimension with a single level is given two correlation parameters, more than it can
    // support. This draws a warning but does not stop the run.
    t.struc(struc_order, 1) = 1;
    t.struc(struc_nparam, 1) = 2;
    t.struc(struc_class, 1) = vclass_ar;
    t.struc(struc_first, 1) = 2;
    t.struc(struc_nonscale, 1) = 1;
    t.struc(struc_factor, 1) = 1;
    Error_handler errh;
    structurecheck(errh, t, {.nfactp = 1, .facnam = names({"ar2(x)"}), .rows_formed = 10});
    EXPECT_TRUE(has(errh, "Overparamaterized variance model: ar2(x)"));
    EXPECT_FALSE(errh.terminate);
  }
  {
    Variance_structure_tables t = tables(1, 0);
    t.nsect = 2;
    t.nrsect = Array2<i64>::sized(3, 2);
    // Section sizes 6 + 5 = 11 disagree with the 10 rows formed. Unlike the parameter counts
    // above, this mismatch terminates. There are no terms or structures here, so only the section
    // totals are under test.
    t.nrsect(nrsect_size, 1) = 6;
    t.nrsect(nrsect_size, 2) = 5;
    Error_handler errh;
    structurecheck(errh, t, {.nfactp = 0, .facnam = names({"x"}), .rows_formed = 10, .missing_value_policy = -1});
    EXPECT_TRUE(errh.terminate);
    EXPECT_TRUE(has(errh, "R structure for the model is invalid, probably due to an imbalance caused by the removal "
                          "of missing values"));
    EXPECT_TRUE(has(errh, "number of sections: 2, total size of sections: 11, number of rows in design matrix: 10"));
  }
}

}  // namespace
}  // namespace tarvex
