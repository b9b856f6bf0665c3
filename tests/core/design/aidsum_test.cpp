// Term set-up after the data are read: sizes from the data summary, level
// mismatches of declared and derived factors, the constant and trait
// terms, units and moving-average terms, interactions, and the covariate,
// condition and scale notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "design_fixture.hpp"

namespace tarvex {
namespace {

using design_test::Fixture;
using design_test::na;

// n records whose single field takes the values `v` cyclically.
std::vector<std::vector<double>> column(const std::vector<double>& v, std::size_t n, double y = 1.0) {
  std::vector<std::vector<double>> rows;
  // Values repeat in order while the response climbs by one per record: column({1, 2, 3}, 6) gives
  // first fields 1, 2, 3, 1, 2, 3 beside responses 1 to 6. The list must not be empty, since its
  // size is the divisor.
  for (std::size_t i = 0; i < n; ++i) rows.push_back({v[i % v.size()], y + double(i)});
  return rows;
}

// The variable starts with size 0, so its level count has to come from the data. Whole numbers up
// to 12 give 12 levels; a largest value that is not whole, or use of the field as weights, gives
// the single level of a covariate.
TEST(Aidsum, LevelsFromWholeNumberData) {
  struct Case {
    const char* name;
    std::vector<double> values;
    bool weights;
    std::int64_t expected;
  };
  std::vector<double> to12, to12half, near12;
  for (int i = 1; i <= 12; ++i) to12.push_back(i);
  to12half = to12;
  to12half.push_back(12.5);
  near12 = to12;
  // The last value replaces 12 instead of joining it, so 11.9999999 becomes the largest. The
  // expected single level shows that a value this close to 12 is not rounded up to it.
  near12.back() = 11.9999999;
  const std::vector<Case> cases = {{"whole numbers 1..12", to12, false, 12},
                                   {"largest 12.5", to12half, false, 1},
                                   {"largest 11.9999999", near12, false, 1},
                                   {"weights field", to12, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    const std::int64_t x = fx.variable("x", 0);
    const std::int64_t y = fx.variable("y", 1);
    fx.terms({x});
    // With 24 records even the longest list, 13 values, is read through at least once, so its
    // largest value is present in the data.
    fx.data(column(c.values, 24));
    fx.univariate(y);
    // The values are the same whole numbers as in the first case. Naming field 1 as the weights
    // column is the one difference, and it turns the expected 12 levels into 1.
    if (c.weights) fx.core.fit_job.ncol = 1;
    aidsum(fx.errh, fx.comm, fx.core);
    EXPECT_FALSE(fx.errh.terminate) << fx.messages();
    EXPECT_EQ(fx.core.factors.flevel(x), c.expected);
  }
}

// The data reach 5 in each case. A declared size that is too small grows to 5 with a warning, and
// one that is too large stays at 8 with a warning. A derived size of 8 drops to 5 without a
// message.
TEST(Aidsum, DeclaredAndDerivedFactorLevels) {
  struct Case {
    const char* name;
    std::int64_t size;
    bool declared;
    std::int64_t expected;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"declared 3, data reach 5", 3, true, 5, "more levels found in A than specified"},
      {"declared 8, data reach 5", 8, true, 8, "fewer levels found in A than specified"},
      {"derived 8, data reach 5", 8, false, 5, nullptr},
      {"declared 5, data reach 5", 5, true, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    const std::int64_t a = fx.variable("A", c.size, c.declared);
    const std::int64_t y = fx.variable("y", 1);
    fx.terms({a});
    fx.data(column({1, 2, 3, 4, 5}, 10));
    fx.univariate(y);
    aidsum(fx.errh, fx.comm, fx.core);
    EXPECT_EQ(fx.core.factors.flevel(a), c.expected);
    if (c.message != nullptr) {
      EXPECT_TRUE(fx.has_message(c.message, etype_warning)) << fx.messages();
    } else {
      // This fragment is shared by the "more levels" and the "fewer levels" wording, so one check
      // rules out both warnings.
      EXPECT_FALSE(fx.has_message("levels found in")) << fx.messages();
    }
  }
}

// Sizes come from different sources here: a fixed 1 for the constant, the trait count, the record
// count, and the product of two factors. The test puts them all in one model so that each is
// worked out beside the others.
TEST(Aidsum, TermSizes) {
  Fixture fx;
  const std::int64_t a = fx.variable("A", 3);
  const std::int64_t b = fx.variable("B", 4);
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t mu = fx.factor("mu", -8, 0, -8, 0, 0, 0);
  const std::int64_t tr = fx.factor("Trait", -8, 0, -8, 0, 0, 0);
  const std::int64_t units = fx.factor("uni()", 0, 0, -9, 0, 0, 0);
  const std::int64_t ma = fx.factor("ma1()", 0, 0, -6, 0, 0, 0);
  const std::int64_t ab = fx.factor("A.B", 1, 0, a, b, 1, 1);
  fx.terms({mu, tr, a, b, ab, units, ma});
  std::vector<std::vector<double>> rows;
  // As 3 and 4 share no divisor, the 12 records visit each of the 12 A by B combinations once, and
  // the largest codes match the declared 3 and 4 levels.
  for (int i = 0; i < 12; ++i) rows.push_back({double(i % 3 + 1), double(i % 4 + 1), 10.0 + i});
  fx.data(rows);
  fx.univariate(y);
  // Two traits give the Trait term its 2 levels. The units term is still expected to have 12, one
  // per record and not one per record and trait.
  fx.core.fit_job.ntrait = 2;
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  const Factor_tables& t = fx.core.factors;
  EXPECT_EQ(t.flevel(mu), 1);
  EXPECT_EQ(t.flevel(tr), 2);
  EXPECT_EQ(t.flevel(units), 12);
  // The moving-average term needs one level more than the 12 records, because a first-order moving
  // average also draws on the innovation before the first point.
  EXPECT_EQ(t.flevel(ma), 13);
  EXPECT_EQ(t.flevel(ab), 12);
  // The sizes of the two sides are kept apart as well as multiplied: 3 on the left and 4 on the
  // right make the 12 levels checked above.
  EXPECT_EQ(t.inter(inter_left_levels, ab), 3);
  EXPECT_EQ(t.inter(inter_right_levels, ab), 4);
}

TEST(Aidsum, CovariateCentringNotices) {
  struct Case {
    const char* name;
    double coefficient;
    const char* message;
  };
  // The message quotes the coefficient in exponent form with a leading zero, so 1050 appears as
  // 0.105000000000000E+04. A change of number format would break this match.
  const std::vector<Case> cases = {
      {"not centred", 0.0, "if x is fitted as a covariate, it should be centred first"},
      {"centred inside the range", 1005.0, nullptr},
      {"centred outside the range", 1050.0, "centering coefficient [0.105000000000000E+04] appears outside range of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    const std::int64_t x = fx.variable("x", 1);
    // The coefficient is set before aidsum runs, and 0.0 stands for no centring. The data run from
    // 1000 to 1010 with mean 1005, so 1005 lies inside the range and 1050 beyond its upper end.
    // For the uncentred case, 0.99 of the mean is 994.95, which is below the smallest value.
    fx.core.factors.faconst(x) = c.coefficient;
    const std::int64_t y = fx.variable("y", 1);
    fx.terms({x});
    std::vector<std::vector<double>> rows;
    // The smallest value lies above 0.99 of the mean: far from zero, never centred.
    for (int i = 1000; i <= 1010; ++i) rows.push_back({double(i), 0.5 * (i % 3)});
    fx.data(rows);
    fx.univariate(y);
    aidsum(fx.errh, fx.comm, fx.core);
    EXPECT_EQ(fx.core.factors.flevel(x), 1);
    if (c.message != nullptr) {
      EXPECT_TRUE(fx.has_message(c.message, etype_warning)) << fx.messages();
    } else {
      // The accepted coefficient must raise neither notice, so both wordings are ruled out
      // separately.
      EXPECT_FALSE(fx.has_message("centred first")) << fx.messages();
      EXPECT_FALSE(fx.has_message("centering coefficient")) << fx.messages();
    }
  }
}

TEST(Aidsum, ResponseScaleAndMissingValueTerm) {
  for (const double spread : {2500.0, 0.5}) {
    SCOPED_TRACE(spread);
    Fixture fx;
    const std::int64_t y = fx.variable("y", 1);
    const std::int64_t mv = fx.factor("mv", 0, 0, -4, 0, 0, 0);
    fx.terms({mv});
    std::vector<std::vector<double>> rows;
    // Records 3 and 7 are missing, which leaves five values at minus the spread and three at plus
    // the spread. Their variance is about 1.07 times the squared spread: roughly 6.7 million for
    // 2500 and 0.27 for 0.5.
    for (int i = 0; i < 10; ++i) rows.push_back({i == 3 || i == 7 ? na : spread * (i % 2 ? 1.0 : -1.0)});
    fx.data(rows);
    fx.univariate(y);
    // The missing-value term is declared with size 0 and has to be named here as well; its level
    // count then follows from the number of missing responses.
    fx.core.fit_job.mvterm = mv;
    aidsum(fx.errh, fx.comm, fx.core);
    // The 1000 merely tells the two spreads of this loop apart; it is not the limit that aidsum
    // applies.
    EXPECT_EQ(fx.has_message("it is suggested to scale the variate to have variance closer to 1", etype_note),
              spread > 1000.0)
        << fx.messages();
    EXPECT_EQ(fx.core.factors.flevel(mv), 2);  // one level per missing response
  }
}

// Each derived term here disagrees with its variable or data in some way, yet the run has to go
// on: the findings are notices or a warning, and the stop flag must stay unset.
TEST(Aidsum, ConditionsPowerAndContrasts) {
  Fixture fx;
  const std::int64_t a = fx.variable("A", 4);
  const std::int64_t x = fx.variable("x", 1);
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t at = fx.factor("at(A,7)", 1, 1, -15, 0, a - 1, 7);
  const std::int64_t pw = fx.factor("pow(x,0.5)", 1, 1, -30, 0, x - 1, 500);
  const std::int64_t con = fx.factor("zzz(A)", 1, 1, -25, 0, a - 1, 3);
  const std::int64_t hs = fx.factor("hs(A)", 0, 1, -42, 0, a - 1, 2);
  fx.terms({a, x, at, pw, con, hs});
  std::vector<std::vector<double>> rows;
  // A takes levels 1 to 4 twice, so condition 7 matches no record. x alternates between 2 and -1,
  // and its negative values are what the power term has to warn about.
  for (int i = 0; i < 8; ++i) rows.push_back({double(i % 4 + 1), i % 2 ? -1.0 : 2.0, double(i)});
  fx.data(rows);
  fx.univariate(y);
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_TRUE(fx.has_message("at(A,7) condition value 7 is outside range of data", etype_notice)) << fx.messages();
  EXPECT_EQ(fx.core.factors.inter(inter_link, at), 4);
  EXPECT_TRUE(fx.has_message("pow(x,0.5) will generate ZERO in design for negative or zero data values",
                             etype_warning));
  EXPECT_TRUE(fx.has_message("contrast zzz(A) defined with 3 levels is based on variable 1 with 4 levels",
                             etype_notice));
  // hs(A) is declared with size 0 and still ends up with one level.
  EXPECT_EQ(fx.core.factors.flevel(hs), 1);
}

// A condition written with a level name ("at(A,a3)") takes the level that
// the name has in the variable's labels.
TEST(Aidsum, ConditionLevelWrittenAsALabel) {
  Fixture fx;
  const std::int64_t a = fx.variable("A", 4);
  const std::int64_t y = fx.variable("y", 1);
  // The last two arguments are placeholders for a level given by name. Once a3 is found, both the
  // argument slot and the constant hold its position, 3.
  const std::int64_t at = fx.factor("at(A,a3)", 1, 1, -15, 0, a - 1, 1, -1e-37);
  const std::int64_t bad = fx.factor("at(A,a9)", 1, 1, -15, 0, a - 1, 1, -1e-37);
  fx.terms({a, at, bad});
  Level_label_tables& l = fx.core.level_labels;
  l.fllkey = Array2<std::int64_t>::sized(5, 2);
  l.fllkey(3, 1) = -1;
  l.fllkey(5, 1) = label_kind_text;
  l.l = 1;
  l.fctrll = Array1<std::string>::sized(4);
  // Label i is "a" followed by i, so the position of a name equals its level: a3 sits at 3, and a9
  // has no entry.
  for (std::int64_t i = 1; i <= 4; ++i) l.fctrll(i) = label_element("a" + std::to_string(i), l.e);
  fx.core.data_fields.fldfac = Array1<std::int16_t>::sized(2);
  // Field 1, which holds A, is tied to label set 1; this is the link from the variable to the
  // names filled in above.
  fx.core.data_fields.fldfac(1) = 1;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 8; ++i) rows.push_back({double(i % 4 + 1), double(i)});
  fx.data(rows);
  fx.univariate(y);
  aidsum(fx.errh, fx.comm, fx.core);
  // The unknown name a9 is reported as an error but does not stop the run, so at(A,a3) can still
  // be checked in the same pass.
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_EQ(fx.core.factors.inter(inter_argument, at), 3);
  EXPECT_EQ(fx.core.factors.faconst(at), 3.0);
  EXPECT_TRUE(fx.has_message("error in list: a9 is not recognised as a level of A", etype_error)) << fx.messages();
}

TEST(Aidsum, MarkerGroupCoding) {
  struct Case {
    const char* name;
    bool first_column_bad, later_column_bad;
    bool warned;
  };
  // The warning depends on the first column of the group: a badly coded later column on its own is
  // expected to pass without one.
  const std::vector<Case> cases = {{"coded -1 and 1", false, false, false},
                                   {"first column coded 0, 1, 2", true, false, true},
                                   {"a later column alone", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.comm.output_to_file = true;
    const std::int64_t m = fx.factor("M", 20, 20, 20, 0, 0, 0);
    fx.core.data_fields.facaux(m) = 7500;
    // The 19 further factors give the group 20 consecutive fields, which puts the response in
    // field 21.
    for (int j = 2; j <= 20; ++j) fx.factor(concat({"M", std::to_string(j)}), 1, 1, 1, 0, j - 1, 0);
    const std::int64_t y = fx.variable("y", 1);
    fx.terms({m});
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 40; ++i) {
      std::vector<double> r;
      // Over 40 records each column holds 1 and -1 twenty times each, so its mean is zero and it
      // keeps within the expected range.
      for (int j = 1; j <= 20; ++j) r.push_back(((i + j) % 2) ? 1.0 : -1.0);
      // Codes 0, 1, 2 miss both expectations: the largest value is 2 and the mean over 40 records
      // is 39/40, or 0.975.
      if (c.first_column_bad) r[0] = double(i % 3);
      if (c.later_column_bad) r[7] = double(i % 3);
      r.push_back(double(i));
      rows.push_back(r);
    }
    fx.data(rows);
    fx.univariate(y);
    // One transformation acts on field 1, the first column of the group, with argument 3.0. The
    // link slot of M is later expected to hold that 3.
    fx.core.transformations.ntrn = 1;
    fx.core.transformations.trncod = Array1<std::int64_t>::from({68});
    fx.core.transformations.trnfld = Array1<std::int64_t>::from({1});
    fx.core.transformations.trnarg = Array1<double>::from({3.0});
    aidsum(fx.errh, fx.comm, fx.core);
    ASSERT_FALSE(fx.errh.terminate) << fx.messages();
    EXPECT_EQ(fx.core.factors.inter(inter_link, m), 3);
    EXPECT_EQ(fx.has_message("the preceding group does not have the characteristics expected of marker data: "
                             "range -1 to 1; mean close to zero",
                             etype_warning),
              c.warned)
        << fx.messages();
  }
}

TEST(Aidsum, XfaFactorGetsGeneratedLabels) {
  Fixture fx;
  const std::int64_t a = fx.variable("A", 2);
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t xfa = fx.factor("xfa(A,1)", 3, 1, 2, 0, a - 1, 1);
  fx.terms({xfa});
  fx.data(column({1, 2}, 6));
  fx.univariate(y);
  // This is a reference, so the checks after the call read the tables as aidsum left them.
  Level_label_tables& t = fx.core.level_labels;
  t.l = 1;
  t.fllkey = Array2<std::int64_t>::sized(5, 2);
  t.fllkey(1, 1) = 0;
  t.fllkey(2, 1) = 1;
  t.fllkey(4, 1) = 1;
  t.fllkey(5, 1) = label_kind_text;
  // The set starts with one label followed by the end marker. The generated labels take positions
  // 2 and 3, so the marker's old place is overwritten and the store has to grow beyond its 2
  // elements.
  t.fctrll = Array1<std::string>::from({label_element("a", t.e), label_element(label_block_end, t.e)});
  t.fctrll_size = 2;
  fx.core.data_fields.fldfac = Array1<std::int16_t>::from({1, 0});
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_EQ(fx.core.factors.flevel(xfa), 3);
  // Stopping here on a mismatch keeps the next lines from reading label positions that were not
  // filled.
  ASSERT_EQ(t.fllkey(2, 1), 3);
  EXPECT_EQ(t.fctrll(2), label_element("Factor_1", t.e));
  EXPECT_EQ(t.fctrll(3), label_element("Factor_2", t.e));
}

// A term that cannot be set up from what was declared: one data variable,
// the response, then the term made from the variable.
struct Undefined_term_case {
  // Becomes part of the test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* variable;
  std::int64_t levels;
  // A plain function pointer, so the lambdas in the table cannot capture; they get the fixture and
  // the variable's number and return the number of the new term.
  std::int64_t (*term)(Fixture& fx, std::int64_t variable);
  // When set, the variable is listed in the model ahead of the term made from it; otherwise the
  // term stands alone.
  bool variable_is_a_term;
  bool stops;  // the run is stopped, not only told
  const char* message;
};

class AidsumUndefinedTerm : public testing::TestWithParam<Undefined_term_case> {};

TEST_P(AidsumUndefinedTerm, IsReported) {
  const Undefined_term_case& c = GetParam();
  Fixture fx;
  const std::int64_t v = fx.variable(c.variable, c.levels);
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t term = c.term(fx, v);
  if (c.variable_is_a_term) {
    fx.terms({v, term});
  } else {
    fx.terms({term});
  }
  fx.data(column({1, 2, 3}, 6));
  fx.univariate(y);
  aidsum(fx.errh, fx.comm, fx.core);
  // A case that does not stop the run is judged by its error message alone.
  if (c.stops) {
    EXPECT_TRUE(fx.errh.terminate);
  }
  EXPECT_TRUE(fx.has_message(c.message, etype_error)) << fx.messages();
}

INSTANTIATE_TEST_SUITE_P(
    Aidsum, AidsumUndefinedTerm,
    testing::Values(
        Undefined_term_case{"InteractionFormedWithoutFirstSlot", "A", 3,
                            [](Fixture& fx, std::int64_t a) { return fx.factor("A.Q", 0, 0, a, 0, 0, 0); }, false,
                            false, "Illegally defined term: A.Q"},
        Undefined_term_case{
            "FamilyTermWithoutItsMatrixStops", "id", 1,
            [](Fixture& fx, std::int64_t id) { return fx.factor("fam(id)", 0, 1, -33, 0, id - 1, 0); }, false, true,
            "fam(id) MUST be predefined using a FAMILY fam(id) <filename>  statement, or using DOM 2 on a pedigree"},
        Undefined_term_case{"ASparseCovariateTermWithoutItsTableStops", "x", 1,
                            [](Fixture& fx, std::int64_t x) { return fx.factor("mdz(x)", -34, 1, -34, 0, x - 1, 0); },
                            true, true, "mdz(x) must be predefined with MBF qualifier"}),
    [](const testing::TestParamInfo<Undefined_term_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex
