// The variance-component tables of fits set up from parsed models, with the
// estimates and the inverse AI matrix given by the test: the gamma form and
// its delta-method conversion worked out by hand, the sigma form, the rows
// and columns, the footnotes, the suppressed parameters removed from
// "TABLE_VARVAR" (checked against the dense matrix without them), the
// random-sample form, and the delta method on its own.
#include "reports/chunk_of_aidrpt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "report_job_support.hpp"
#include "reports/varcomp_table_guts.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// 1-based index into a symmetric matrix stored as the rows of its lower triangle; the arguments
// may come in either order. Row i starts after i(i-1)/2 elements, so (3, 1) and (1, 3) both give 3
// + 1 = 4.
i64 packed(i64 i, i64 j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

// One report on one fitted set-up. A test constructs it from a model, overwrites estimates and
// constraint codes in job.core.vstructs, gives the AI positions and W through positions(), calls
// run(), and then reads the store with table() and tags().
struct Report {
  test::Trial_job job;
  Output_table_store store;
  std::map<std::int32_t, std::string> units;
  // Built from units, so units has to stay declared above it: members are initialised in the order
  // of declaration.
  Text_output out = capture_text_output(units);
  // Row 1 leads from a parameter to its AI position, row 2 from a position back to its parameter.
  Array2<i64> map;
  Array1<double> w;
  Array1<double> previous;
  i64 nvp = 0;

  // The check is an EXPECT because the fatal ASSERT macros cannot be used in a constructor. After
  // a failed set-up the lines below still run.
  explicit Report(std::string_view model) {
    job.run(model);
    EXPECT_TRUE(job.reached_the_iteration()) << testing::PrintToString(job.messages());
    const Variance_structure_tables& t = job.core.vstructs;
    map = Array2<i64>::sized(2, t.ngamma);
    previous = Array1<double>::sized(t.ngamma);
    // A copy of the estimates as set up. Tests that change gammas afterwards leave it alone, so
    // the change column compares with these values unless a test also sets previous.
    for (i64 i = 1; i <= t.ngamma; ++i) previous(i) = t.gammas(i);
  }
  // Parameters first..last take AI positions 1.., W is given by rows of its lower triangle.
  void positions(i64 first, i64 last, std::vector<double> lower) {
    // The positions are consecutive, and lower must hold nvp(nvp + 1)/2 elements, which is not
    // checked here. With 2 and 3 as first and last, parameter 2 takes position 1, parameter 3
    // takes position 2, and three elements are needed.
    nvp = last - first + 1;
    for (i64 i = first; i <= last; ++i) {
      map(1, i) = i - first + 1;
      map(2, i - first + 1) = i;
    }
    w = Array1<double>::from(lower);
  }
  // Left unallocated by most tests; run() then passes a null pointer in its place.
  Array1<i64> term_position;
  i64 singularity_position = 0;

  Chunk_of_aidrpt_result run(double sigma2, i64 rbg = 0, bool print = false) {
    Error_handler& errh = job.errh;
    // The set-up used the same handler. It is reset with its terminate flag, so that the flag a
    // test checks afterwards speaks of the report alone.
    eht_reset(errh, {.reset_terminate = true});
    const Core_data& c = job.core;
    return chunk_of_aidrpt(errh, job.comm, store,
                           {.print = print, .count = 2, .rbg_samples = rbg, .vs = c.vstructs, .terms = c.terms,
                            .factors = c.factors, .class_names = c.variance_class_names, .position_map = map,
                            .nvp = nvp, .residual_variance = sigma2, .previous = &previous,
                            .term_position = term_position.allocated() ? &term_position : nullptr,
                            .singularity_position = singularity_position, .out = &out, .w = w});
  }
  // Id 0 means the store has no table of that name. EXPECT is used because ASSERT needs a function
  // returning void.
  const Output_table& table(std::string_view name) {
    const i64 id = otst_find_table(store, name);
    EXPECT_NE(id, 0) << name;
    return store.table(id);
  }
  std::vector<std::string> tags(std::string_view name) {
    std::vector<std::string> out;
    const Output_table& t = table(name);
    // A column without a tag enters as an empty string instead of being skipped, so comparing the
    // list also checks the number and order of the columns.
    for (i64 c = 1; c <= t.cinfo.ncol; ++c) out.push_back(t.cinfo.columns(c).tag.value_or(""));
    return out;
  }
};

// In this model parameter 2 is the variance of variety and parameter 3 the residual scale, as the
// label checks below confirm.
constexpr std::string_view one_term = R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety"]}})";

TEST(ChunkOfAidrpt, GammaFormConvertsEstimatesAndTheirVariances) {
  Report r(one_term);
  Variance_structure_tables& t = r.job.core.vstructs;
  t.gammas(2) = 0.5;
  t.gammas(3) = 1.0;
  r.previous(2) = -2.0;  // a change of more than ten standard errors
  // Positions 1 and 2 are the gamma and the scale: V11 = 0.04, V12 = -0.01, V22 = 0.25.
  r.positions(2, 3, {0.04, -0.01, 0.25});
  const Chunk_of_aidrpt_result res = r.run(4.0);
  ASSERT_FALSE(r.job.errh.terminate) << testing::PrintToString(r.job.messages());
  EXPECT_TRUE(res.gamma_form);
  EXPECT_EQ(res.scale, 4.0);
  EXPECT_EQ(res.sqrt_scale, 2.0);
  EXPECT_EQ(r.tags(tn_varcomp), (std::vector<std::string>{"LABEL", "GAMMA", "SIGMA", "SE", "ZRATIO", "PCH", "BOUND"}));
  const Output_table& vc = r.table(tn_varcomp);
  EXPECT_EQ(vc.cinfo.columns(2).name.value_or(""), "Gamma");
  ASSERT_EQ(vc.nrows, 2);
  // sigma_u = s2 * gamma; var = t^2 V11 + 2 t l V12 + l^2 V22 with t = s2, l = gamma.
  const double v11 = 16.0 * 0.04 + 2.0 * 4.0 * 0.5 * -0.01 + 0.25 * 0.25;
  // Covariance of the converted component with the scale, t V12 + l V22 = -0.04 + 0.125 = 0.085.
  // The variance above comes to 0.64 - 0.04 + 0.0625 = 0.6625.
  const double v12 = 4.0 * -0.01 + 0.5 * 0.25;
  // Entries are counted within their type, not by table column: strings are LABEL and BOUND, reals
  // GAMMA, SIGMA, SE and ZRATIO, and PCH is the only integer.
  EXPECT_EQ(*ott_string_entry(vc, 1, 1), "variety!IDV_V");
  EXPECT_EQ(ott_real_entry(vc, 1, 1), 0.5);
  EXPECT_DOUBLE_EQ(ott_real_entry(vc, 2, 1), 2.0);
  EXPECT_DOUBLE_EQ(ott_real_entry(vc, 3, 1), std::sqrt(v11));
  EXPECT_DOUBLE_EQ(ott_real_entry(vc, 4, 1), 2.0 / std::sqrt(v11));
  // The estimate moved by 2.5, from -2.0 to 0.5, which is 12.5 times sqrt(0.04) = 0.2; such a row
  // shows 999 as its change.
  EXPECT_EQ(ott_integer_entry(vc, 1, 1), 999);
  EXPECT_EQ(*ott_string_entry(vc, 2, 1), "P");
  EXPECT_EQ(*ott_string_entry(vc, 1, 2), "Residual!SCA_V");
  EXPECT_EQ(ott_real_entry(vc, 1, 2), 1.0);
  EXPECT_EQ(ott_real_entry(vc, 2, 2), 4.0);
  // The scale keeps its own variance without conversion: sqrt(0.25) = 0.5, and the ratio is 4 /
  // 0.5 = 8.
  EXPECT_DOUBLE_EQ(ott_real_entry(vc, 3, 2), 0.5);
  EXPECT_DOUBLE_EQ(ott_real_entry(vc, 4, 2), 8.0);
  EXPECT_EQ(ott_integer_entry(vc, 1, 2), 0);
  EXPECT_EQ(vc.nfootnotes, 0);
  // The labels of the report are the labels of the set-up.
  EXPECT_EQ(*ott_string_entry(vc, 1, 1), r.job.core.parameter_labels(2));
  EXPECT_EQ(*ott_string_entry(vc, 1, 2), r.job.core.parameter_labels(3));

  const Output_table& vv = r.table(tn_varvar);
  EXPECT_EQ(vv.type, ott_type_packed_sym_mtx);
  EXPECT_EQ(r.tags(tn_varvar), (std::vector<std::string>{"VALUES"}));
  ASSERT_EQ(vv.ntitles, 1);
  EXPECT_EQ(vv.titles(1).text, "Variance of Variance components 2");
  // Two parameters give three packed elements, in the order (1, 1), (2, 1), (2, 2).
  ASSERT_EQ(vv.nrows, 3);
  EXPECT_DOUBLE_EQ(ott_real_entry(vv, 1, 1), v11);
  EXPECT_DOUBLE_EQ(ott_real_entry(vv, 1, 2), v12);
  EXPECT_DOUBLE_EQ(ott_real_entry(vv, 1, 3), 0.25);
  // The fit's own estimates are not touched.
  EXPECT_EQ(t.gammas(2), 0.5);
}

TEST(ChunkOfAidrpt, FixedScaleGivesTheSigmaForm) {
  Report r(one_term);
  Variance_structure_tables& t = r.job.core.vstructs;
  t.gammas(2) = 0.5;
  t.gammas(3) = 3.0;
  // Fixing the scale parameter is what selects the sigma form. The residual variance of 4.0 passed
  // to run() then multiplies nothing: the result's scale is 1 and the component stays 0.5.
  t.gcon(3) = gcon_fixed;
  r.positions(2, 2, {0.04});
  const Chunk_of_aidrpt_result res = r.run(4.0, 0, true);
  ASSERT_FALSE(r.job.errh.terminate);
  EXPECT_FALSE(res.gamma_form);
  EXPECT_EQ(res.scale, 1.0);
  EXPECT_EQ(r.tags(tn_varcomp), (std::vector<std::string>{"LABEL", "SIGMA", "SE", "ZRATIO", "PCH", "BOUND"}));
  const Output_table& vc = r.table(tn_varcomp);
  // Without the GAMMA column the real entries move up by one: 1 is SIGMA, 2 is SE, 3 is ZRATIO.
  // The standard error is sqrt(0.04) = 0.2.
  ASSERT_EQ(vc.nrows, 2);
  EXPECT_EQ(ott_real_entry(vc, 1, 1), 0.5);
  EXPECT_DOUBLE_EQ(ott_real_entry(vc, 2, 1), 0.2);
  EXPECT_EQ(ott_real_entry(vc, 1, 2), 3.0);
  // The fixed scale has no AI position: no standard error, bound letter F.
  EXPECT_EQ(ott_real_entry(vc, 2, 2), 0.0);
  EXPECT_EQ(*ott_string_entry(vc, 2, 2), "F");
  // Printing: the .vvp heading and one line per row, the table on the listing.
  const std::string& vvp = r.units[varcomp_vvp_unit];
  // The lengths are the newline, the 11 characters of " Model_Term", 29 blanks and the 8
  // characters of "   Sigma".
  EXPECT_EQ(vvp.substr(0, 1 + 11 + 29 + 8), "\n Model_Term" + std::string(29, ' ') + "   Sigma");
  EXPECT_NE(vvp.find(" variety!IDV_V "), std::string::npos);
  EXPECT_NE(vvp.find(" Residual!SCA_V "), std::string::npos);
  EXPECT_NE(r.units[unit_listing].find("Model_Term"), std::string::npos);
}

TEST(ChunkOfAidrpt, BoundLegendAndZeroStandardErrors) {
  Report r(one_term);
  Variance_structure_tables& t = r.job.core.vstructs;
  t.gammas(2) = 1e-4;
  t.gammas(3) = 1.0;
  // The boundary code has to suppress the standard error by itself: W gives this parameter a
  // variance of 0.04, about 0.16 after conversion with a scale of 4 / 2 = 2, so the zeros expected
  // below do not come from the arithmetic.
  t.gcon(2) = gcon_boundary;
  r.positions(2, 3, {0.04, 0.0, 0.25});
  r.run(2.0);
  const Output_table& vc = r.table(tn_varcomp);
  EXPECT_EQ(ott_real_entry(vc, 3, 1), 0.0);
  EXPECT_EQ(ott_real_entry(vc, 4, 1), 0.0);
  EXPECT_EQ(*ott_string_entry(vc, 2, 1), "B");
  ASSERT_EQ(vc.nfootnotes, 7);
  EXPECT_EQ(vc.footnotes(1).text, "code B - fixed at a boundary             F - fixed by user");
  EXPECT_EQ(vc.footnotes(7).text, "consider rescaling the design matrix in such cases");
}

TEST(ChunkOfAidrpt, RandomSampleAveragesShowComponentsOnly) {
  Report r(one_term);
  Variance_structure_tables& t = r.job.core.vstructs;
  t.gammas(2) = 0.5;
  t.gammas(3) = 1.0;
  r.positions(2, 3, {0.04, -0.01, 0.25});
  // A sample count above 0 asks for the averages form. W is supplied as in the gamma test, yet no
  // column derived from it may appear.
  r.run(4.0, 3);
  EXPECT_EQ(r.tags(tn_varcomp), (std::vector<std::string>{"LABEL", "GAMMA", "SIGMA"}));
  const Output_table& vc = r.table(tn_varcomp);
  ASSERT_EQ(vc.nrows, 2);
  EXPECT_DOUBLE_EQ(ott_real_entry(vc, 2, 1), 2.0);
  ASSERT_EQ(vc.nfootnotes, 2);
  EXPECT_EQ(vc.footnotes(1).text, "The components reported above are the RBG averages");
}

TEST(ChunkOfAidrpt, ParametersNotEstimatedLeaveTheVarianceMatrix) {
  // Factor analytic: three loadings (ratios kept) and three specific
  // variances; the second specific variance is 0 and gets no row.
  Report r(R"({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "fa", "arguments": ["site", 1]}, "variety"]}]}})");
  Variance_structure_tables& t = r.job.core.vstructs;
  ASSERT_EQ(t.ngamma, 11);
  t.gammas(10) = 0.0;
  t.gcon(5) = gcon_fixed;  // sigma form: the matrix is used as given
  // W over parameters 6..11: a dense symmetric matrix with distinct entries.
  std::vector<double> lower;
  // Diagonal elements run from 2 to 7 and the others from 0.21 to 0.65, none repeated, so an
  // element taken from a wrong position cannot match by chance.
  auto entry = [](i64 i, i64 j) { return i == j ? 1.0 + i : 0.01 * static_cast<double>(i * 10 + j); };
  for (i64 i = 1; i <= 6; ++i)
    for (i64 j = 1; j <= i; ++j) lower.push_back(entry(i, j));
  r.positions(6, 11, lower);
  r.run(1.0);
  ASSERT_FALSE(r.job.errh.terminate) << testing::PrintToString(r.job.messages());
  const Output_table& vc = r.table(tn_varcomp);
  EXPECT_EQ(vc.nrows, 6);  // the scale and five of the six structure parameters
  for (i64 row = 1; row <= vc.nrows; ++row) EXPECT_NE(*ott_string_entry(vc, 1, row), r.job.core.parameter_labels(10));
  const Output_table& vv = r.table(tn_varvar);
  EXPECT_EQ(vv.titles(1).text, "Variance of Variance components 5");
  // Five kept parameters give 5 * 6 / 2 = 15 elements, against 21 in the W passed in.
  ASSERT_EQ(vv.nrows, 15);
  // Position 5 (parameter 10) removed: the rest keep their order.
  const std::vector<i64> kept = {1, 2, 3, 4, 6};
  // Counts through the packed result. Element 11 starts the last kept row and must be entry(6, 1)
  // = 0.61; element 15 must be entry(6, 6) = 7.
  i64 k = 0;
  for (std::size_t a = 0; a < kept.size(); ++a)
    for (std::size_t b = 0; b <= a; ++b) EXPECT_EQ(ott_real_entry(vv, 1, ++k), entry(kept[a], kept[b])) << k;
}

TEST(ChunkOfAidrpt, SingularTermNamesTheTermConfoundedWithTheResidual) {
  Report r(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety", "block"]}})");
  const Core_data& c = r.job.core;
  Variance_structure_tables& t = r.job.core.vstructs;
  // Looks the term up by name, so the test does not depend on the order in which the fit placed
  // the two terms. A name not found gives 0.
  auto term_of = [&](const std::string& name) {
    for (i64 k = 1; k <= c.terms.nfactp; ++k)
      if (without_trailing_blanks(c.factors.facnam.a(c.terms.neword(k))) == name) return k;
    return i64{0};
  };
  // The earlier of the two terms is singular; the later one meets the position.
  const i64 first = std::min(term_of("variety"), term_of("block"));
  const i64 later = std::max(term_of("variety"), term_of("block"));
  const std::string later_name(without_trailing_blanks(c.factors.facnam.a(c.terms.neword(later))));
  const i64 scale = t.nrsect(nrsect_variance, 1);
  // The term number also serves as the parameter number here, which relies on each term up to
  // these two having a single parameter.
  t.gcon(first) = gcon_singular;
  t.gammas(first) = 0.2;
  t.gammas(later) = 0.3;
  t.gammas(scale) = 1.0;
  std::vector<double> lower;
  // A diagonal W with positive variances, so the missing standard error of the singular term must
  // come from its code.
  for (i64 i = 1; i <= scale - first + 1; ++i)
    for (i64 j = 1; j <= i; ++j) lower.push_back(i == j ? 0.01 * static_cast<double>(i) : 0.0);
  r.positions(first, scale, lower);
  r.term_position = Array1<i64>::sized(c.terms.nfactp, 0);
  // The value 7 is arbitrary; what counts is that it equals singularity_position below, while the
  // other terms stay at 0.
  r.term_position(later) = 7;
  r.singularity_position = 7;
  r.run(1.0);
  const Output_table& vc = r.table(tn_varcomp);
  ASSERT_GE(vc.nfootnotes, 1);
  // The message is looked for as the last footnote, so the test does not fix how many lines of
  // legend precede it.
  EXPECT_EQ(vc.footnotes(vc.nfootnotes).text,
            "the first singularity may have occurred because " + later_name + " is confounded with the residual");
  EXPECT_EQ(vc.footnotes(vc.nfootnotes).type, 1);
  // Code S: no standard error.
  EXPECT_EQ(ott_real_entry(vc, 3, 1), 0.0);
  EXPECT_EQ(*ott_string_entry(vc, 2, 1), "S");
}

TEST(ChunkOfAidrpt, AResidualTraitMatrixHeldAtTheIdentityHasNoRows) {
  Report r(R"({"response": ["y", "y2"], "fixed": {"terms": ["trait"]}, "random": {"terms": [{"interaction": ["trait", "variety"]}]}})");
  Variance_structure_tables& t = r.job.core.vstructs;
  ASSERT_EQ(t.ngamma, 10);
  // Lower triangle of the 2 by 2 identity by rows, for parameters 5 to 7: (1, 1), (2, 1), (2, 2).
  const std::vector<double> identity = {1.0, 0.0, 1.0};
  for (i64 q = 0; q < 3; ++q) {
    t.gammas(5 + q) = identity[static_cast<std::size_t>(q)];
    t.gcon(5 + q) = gcon_fixed;
  }
  // Only the three parameters of trait:variety take positions; the fixed residual matrix takes
  // none.
  r.positions(8, 10, {0.1, 0.01, 0.2, 0.02, 0.03, 0.3});
  r.run(1.0);
  ASSERT_FALSE(r.job.errh.terminate) << testing::PrintToString(r.job.messages());
  const Output_table& vc = r.table(tn_varcomp);
  std::vector<std::string> rows;
  for (i64 k = 1; k <= vc.nrows; ++k) rows.push_back(*ott_string_entry(vc, 1, k));
  EXPECT_EQ(rows, (std::vector<std::string>{"Residual!SCA_V", "trait:variety!trait_1_1!US_V",
                                            "trait:variety!trait_2_1!US_V", "trait:variety!trait_2_2!US_V"}));
  EXPECT_EQ(r.table(tn_varvar).nrows, 6);
}

TEST(ChunkOfAidrpt, StandaloneFlavourLayout) {
  Report r(one_term);
  // Set after the model was set up, so the switch acts on the report only.
  r.job.comm.sa_like = true;
  Variance_structure_tables& t = r.job.core.vstructs;
  t.gammas(2) = 0.5;
  t.gammas(3) = 3.0;
  t.gcon(3) = gcon_fixed;
  r.positions(2, 2, {0.04});
  r.run(1.0);
  ASSERT_FALSE(r.job.errh.terminate) << testing::PrintToString(r.job.messages());
  // This layout has no SE column and keeps the GAMMA tag even with a fixed scale, but heads that
  // column "Sigma".
  EXPECT_EQ(r.tags(tn_varcomp), (std::vector<std::string>{"LABEL", "GAMMA", "SIGMA", "ZRATIO", "PCH", "BOUND"}));
  const Output_table& vc = r.table(tn_varcomp);
  EXPECT_EQ(vc.cinfo.columns(2).name.value_or(""), "Sigma");
  ASSERT_EQ(vc.nrows, 2);
  // No index: the code ends in column 29.
  EXPECT_EQ(*ott_string_entry(vc, 1, 1), "variety" + std::string(16, ' ') + " IDV_V");
  // 8 letters, 15 blanks and the 6 characters of " SCA_V" make 29, as 7 + 16 + 6 do in the row
  // above.
  EXPECT_EQ(*ott_string_entry(vc, 1, 2), "Residual" + std::string(15, ' ') + " SCA_V");
  EXPECT_DOUBLE_EQ(ott_real_entry(vc, 3, 1), 0.5 / 0.2);  // GAMMA, SIGMA, ZRATIO
  ASSERT_EQ(vc.line_inserts.n_inserts, 2);
  EXPECT_EQ(vc.line_inserts.inserts(1).text, "variety 4 effects");
  EXPECT_EQ(vc.line_inserts.inserts(2).text, "Residual 12 effects");
}

TEST(ChunkOfAidrpt, DeltaMethodOfALoading) {
  // lambda with sigma^2 = 4 becomes 2 lambda; var = 4 var(l) + 2*2*(l/4) cov + (l/4)^2 var(s2).
  const double lambda = 0.6, vl = 0.09, cov = 0.02, vs = 0.5, vo = 0.3, col = 0.07, cos = -0.04;
  // Order: 1 the loading, 2 another parameter, 3 the scale.
  Array1<double> w = Array1<double>::from({vl, col, vo, cov, cos, vs});
  Array2<i64> map = Array2<i64>::sized(2, 3);
  // Only the way from parameter to position is filled in; each parameter sits at the position of
  // its own number.
  for (i64 i = 1; i <= 3; ++i) map(1, i) = i;
  Array1<double> g = Array1<double>::from({lambda, 0.8, 1.0});
  Array1<i64> types = Array1<i64>::from({gtype_loading, gtype_correlation, gtype_variance});
  Array1<double> sigma;
  Error_handler errh;
  // Converts W in place and writes the rescaled parameters to sigma, leaving g as the input.
  l_rescale_loadings(errh, g, types, map, 3, 3, 4.0, w, 3, sigma);
  // The derivatives of lambda * sqrt(s2) at s2 = 4: sqrt(s2) = 2 by lambda, and lambda / (2
  // sqrt(s2)) = lambda / 4 = 0.15 by s2.
  const double t = 2.0, l = lambda / 4.0;
  EXPECT_DOUBLE_EQ(sigma(1), 2.0 * lambda);
  EXPECT_EQ(sigma(2), 0.8);
  EXPECT_EQ(sigma(3), 0.0);
  // All terms use the elements as they were before the call: 0.36 + 0.012 + 0.01125 = 0.38325.
  // Taking the already converted covariance, 0.115 instead of 0.02, would give 0.44025, so the
  // order of the updates matters.
  EXPECT_DOUBLE_EQ(w(packed(1, 1)), 4.0 * vl + 2.0 * 2.0 * l * cov + l * l * vs);
  EXPECT_DOUBLE_EQ(w(packed(2, 1)), t * col + l * cos);
  EXPECT_DOUBLE_EQ(w(packed(3, 1)), t * cov + l * vs);
  // Elements that do not involve the loading must come through unchanged.
  EXPECT_EQ(w(packed(2, 2)), vo);
  EXPECT_EQ(w(packed(3, 3)), vs);
}

}  // namespace
}  // namespace tarvex
