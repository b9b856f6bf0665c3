// Data-field rows of the factor tables (column offsets, pedigree markers,
// grouped fields) and the move of the mv term to the end of the term lists.
// The variable definitions are stood in for by hand-set FLEVEL, NLEV and
// names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_parsing/data_field_rows.hpp"

namespace tarvex {
namespace {

// Builds tables with one factor for each entry of the two lists, which must therefore be equally
// long. INTER is left unset because the call under test has to make it. Names are padded with
// blanks to the fixed width, as the tables hold them.
Factor_tables data_fields(const std::vector<std::int64_t>& flevel, const std::vector<std::int64_t>& nlev) {
  Factor_tables t;
  t.nfact = static_cast<std::int64_t>(flevel.size());
  t.flevel = Array1<std::int64_t>::from(flevel);
  t.nlev = Array1<std::int64_t>::from(nlev);
  t.facnam.a = Array1<std::string>::sized(t.nfact);
  for (std::int64_t i = 1; i <= t.nfact; ++i) {
    std::string name = "field" + std::to_string(i);
    name.resize(factor_name_width, ' ');
    t.facnam.a.set(i, name);
  }
  return t;
}

// Copies the row into a plain vector, so that a whole row is compared at once and a failure prints
// all its values.
std::vector<std::int64_t> definition_rows(const Factor_tables& t, std::int64_t i) {
  const Inter_row r = inter_row(t, i);
  return {r.begin(), r.end()};
}

// The third value of a row is the number of data columns before the field. With column counts 1, 3
// and 1 the offsets are 0, 1 and 1 + 3 = 4. The 12 levels of the second field are a multiple of
// its 3 columns, as a grouped field needs.
TEST(InitialiseInterFaconst, ColumnOffsetsFollowTheColumnCounts) {
  Factor_tables t = data_fields({1, 12, 1}, {1, 3, 1});
  // Filled with 7 so that the zeros checked below must come from the call.
  t.faconst = Array1<double>::sized(3, 7.0);
  Error_handler errh;
  initialise_inter_faconst(errh, 0, t);
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(definition_rows(t, 1), (std::vector<std::int64_t>{1, 0, 0, 0}));
  EXPECT_EQ(definition_rows(t, 2), (std::vector<std::int64_t>{12, 0, 1, 0}));
  EXPECT_EQ(definition_rows(t, 3), (std::vector<std::int64_t>{1, 0, 4, 0}));
  for (std::int64_t i = 1; i <= 3; ++i) EXPECT_EQ(t.faconst(i), 0.0);
  EXPECT_EQ(t.flevel, Array1<std::int64_t>::from({1, 12, 1}));
}

// A level count of -1 marks a pedigree field. The row keeps the -1, while FLEVEL takes the
// pedigree size passed in, here 250. The ordinary field beside it keeps its 2 levels.
TEST(InitialiseInterFaconst, PedigreeFields) {
  Factor_tables t = data_fields({2, -1}, {1, 1});
  Error_handler errh;
  initialise_inter_faconst(errh, 250, t);
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(definition_rows(t, 2), (std::vector<std::int64_t>{-1, -1, 1, 1}));
  EXPECT_EQ(t.flevel(2), 250);
  EXPECT_EQ(t.flevel(1), 2);
}

TEST(InitialiseInterFaconst, InvalidGroupedFieldsStop) {
  struct Case {
    std::string name;
    std::int64_t flevel, nlev;
  };
  for (const Case& c : std::vector<Case>{{"levels not a multiple of the columns", 10, 3},
                                         {"pedigree field of two columns", -1, 2}}) {
    SCOPED_TRACE(c.name);
    // The faulty field stands between two valid ones, which shows both that the work before it is
    // kept and that the work after it is not begun.
    Factor_tables t = data_fields({1, c.flevel, 1}, {1, c.nlev, 1});
    Error_handler errh;
    initialise_inter_faconst(errh, 40, t);
    EXPECT_TRUE(errh.terminate);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "invalid definition for field2");
    EXPECT_EQ(errh.message(1).etype, etype_error);
    // The first field was set; the rows from the faulty one on stay zero.
    EXPECT_EQ(definition_rows(t, 1), (std::vector<std::int64_t>{1, 0, 0, 0}));
    EXPECT_EQ(definition_rows(t, 2), (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(definition_rows(t, 3), (std::vector<std::int64_t>{0, 0, 0, 0}));
  }
}

// The first mv term is taken out, the terms after it move one place left and it goes in last: {1,
// 2, 3, 4} becomes {1, 3, 4, 2}. The order of the other terms must not change.
TEST(ShiftMvToEnd, RotatesTheFourListsTogether) {
  // Factors 1..5; factor 2 and factor 5 are mv terms.
  Array2<std::int64_t> inter = Array2<std::int64_t>::sized(inter_rows, 5);
  inter(inter_code, 2) = fcode_missing_value_term;
  inter(inter_code, 5) = fcode_missing_value_term;
  struct Case {
    std::string name;
    std::vector<std::int64_t> neword, expected;
  };
  const std::vector<Case> cases = {
      {"mv second of four", {1, 2, 3, 4}, {1, 3, 4, 2}},
      {"mv already last", {1, 3, 2}, {1, 3, 2}},
      {"one term", {2}, {2}},
      {"two mv terms: only the first moves", {2, 1, 5, 3}, {1, 5, 3, 2}},
      {"negative entries are no terms", {-2, 2, 1}, {-2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::int64_t>(c.neword.size());
    Array1<std::int64_t> neword = Array1<std::int64_t>::from(c.neword);
    // The other lists carry the term position times a tag, so a rotation shows.
    Array1<std::int64_t> submodels = Array1<std::int64_t>::sized(n);
    Array1<std::int64_t> noeff = Array1<std::int64_t>::sized(n);
    Array1<double> gammas = Array1<double>::sized(n);
    for (std::int64_t i = 1; i <= n; ++i) {
      submodels(i) = 10 * c.neword[static_cast<std::size_t>(i - 1)];
      noeff(i) = 100 * c.neword[static_cast<std::size_t>(i - 1)];
      // Halves of small whole numbers are exact in binary, so the comparison below can ask for
      // equality.
      gammas(i) = 0.5 * static_cast<double>(c.neword[static_cast<std::size_t>(i - 1)]);
    }
    shift_mv_to_end(n, inter, neword, submodels, noeff, gammas);
    EXPECT_EQ(neword.vec(), c.expected);
    // The tags were built from the starting order, so each still matches its term only if all four
    // lists were rotated by the same step.
    for (std::int64_t i = 1; i <= n; ++i) {
      EXPECT_EQ(submodels(i), 10 * neword(i));
      EXPECT_EQ(noeff(i), 100 * neword(i));
      EXPECT_EQ(gammas(i), 0.5 * static_cast<double>(neword(i)));
    }
  }
}

}  // namespace
}  // namespace tarvex
