// One term picked from text: the result, where the cursor stops, the factors
// appended (rows worked by hand from the function codes), and the messages.
// Then abbreviations, repeated terms, known-matrix terms and the qualifier
// scanner's factor-name argument through the real picker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_parse_test_support.hpp"
#include "model_parsing/text_model.hpp"

namespace tarvex {
namespace {

using test::Data_variable;
using test::Factor_row;

// y x A B C site row col g z(2 columns) animal(pedigree) weight width
const std::vector<Data_variable> vars = {{"y", 0},    {"x", 0},   {"A", 2},   {"B", 3},      {"C", 4},
                                         {"site", 3}, {"row", 6}, {"col", 5}, {"g", 4},      {"z", 0, 2},
                                         {"animal", -1}, {"weight", 0}, {"width", 0}};
// The number of entries in vars, so the first appended factor is 14. The tables below also hold
// factor and column numbers as literals; a variable inserted before the end of vars shifts them.
constexpr std::int64_t nv = 13;

// Copies of everything one call reports, kept because the error handler and the argument block end
// with the helper.
struct Pick {
  std::int64_t result = 0;
  std::int64_t cursor = 0;
  double real = 0.0;
  std::int32_t failed = 0;
  std::vector<std::string> messages;
};

// Makes one call on a padded private copy of the line. The tables come by reference, so factors
// appended by one call are there for the next; tests that count factors over several calls rely on
// this. The cursor is a copy, and its final value is returned in the result.
Pick pick(Factor_tables& t, std::string line, std::int64_t cursor = 1, std::int64_t mode = pick_model_line,
          std::int64_t random = 0, const Ainv_mtxs* known = nullptr) {
  Communication comm = test::host_flavour();
  auto len = static_cast<std::int64_t>(line.size());
  temporarily_pad_this_line(line, len);
  Error_handler errh;
  Tv_pickds_args a{.mode = mode, .random_part = random, .known = known};
  Pick p;
  p.result = tv_pickds(errh, comm, line, cursor, t, a, len);
  p.cursor = cursor;
  p.real = a.real_result;
  p.failed = a.failed;
  p.messages = test::texts(errh);
  return p;
}

TEST(TvPickds, OneTermFromText) {
  struct Case {
    const char* line;
    std::int64_t result;  // 99 = the last factor appended
    std::int64_t cursor;
    std::vector<Factor_row> rows;  // appended from nv + 1
    std::vector<std::string> messages;
  };
  // A marker that is replaced by t.nfact after the call. A term may append its argument before
  // itself: us(trait) adds trait as 14 and itself as 15, and 15 is the result.
  const std::int64_t last = 99;
  // The third number of a row is in many cases a data column counted from 0, not a factor number:
  // z fills columns 9 and 10, so animal, the eleventh factor, has 11. In ar1(row) it is the factor
  // number 7. An interaction row holds two factor numbers and their levels: site.row is 6, 7, 3, 6
  // with 3 * 6 = 18 levels. On its own, site.row yields just site and stops at 4; inside lin() the
  // whole interaction is built.
  const std::vector<Case> cases = {
      {"site", 6, 4, {}, {}},
      {"-site", -6, 5, {}, {}},
      {"  ~ site", 0, 3, {}, {}},
      {"12 x", 12, 2, {}, {}},
      {"wei", 12, 3, {}, {}},
      {"mv", last, 2, {{"mv_estimates", 0, 0, {-4, 0, 0, 0}}}, {}},
      {"units", last, 5, {{"units", -9, 0, {-9, 0, 0, 0}}}, {}},
      {"trait", last, 5, {{"trait", -8, 0, {-8, 0, -1, 0}}}, {}},
      {"mu", last, 2, {{"mu", 1, 0, {-8, 0, -1, 0}}}, {}},
      {"Zero", last, 4, {{"Zero", 1, 0, {-39, 0, 0, 0}}}, {}},
      {"zero(3)", last, 7, {{"zero(3)", 3, 0, {-39, 0, 0, 0}}}, {}},
      {"ar1(row)", last, 8, {{"ar1(row)", 6, 1, {-40, 1, 7, 1}}}, {}},
      {"ar1v(row)", last, 9, {{"ar1v(row)", 6, 1, {-40, 1, 7, 1001}}}, {}},
      {"exp(x)", last, 6, {{"exp(x)", 1, 1, {-40, 10, 2, 0}}}, {}},
      {"e(x)", last, 4, {{"e(x)", 1, 1, {-19, 0, 1, 0}}}, {}},
      {"us(trait)", last, 9, {{"trait", -8, 0, {-8, 0, -1, 0}}, {"us(trait)", -8, 0, {-40, 25, 14, 0}}}, {}},
      {"id(12)", last, 6, {{"id(12)", 12, 0, {-40, 0, 0, 0}}}, {}},
      {"nrm(animal)", last, 11, {{"nrm(animal)", -1, 1, {-1, -1, 11, 1}}}, {}},
      {"con(C)", last, 6, {{"con(C)", 3, 1, {3, 0, 4, -1}}}, {}},
      {"hel(C)", last, 6, {{"hel(C)", 3, 1, {3, 0, 4, -29}}}, {}},
      {"lin(x)", last, 6, {{"lin(x)", 1, 1, {0, 0, 1, 0}}}, {}},
      {"pol(x,2)", last, 8, {{"pol(x,2)", -7, 1, {-7, 0, 1, 2}}}, {}},
      {"pow(x,0)", last, 8, {{"pow(x,0)", 1, 1, {-21, 1, 1, 0}}}, {}},
      {"pow(x,2)", last, 8, {{"pow(x,2)", 1, 1, {-30, 0, 1, 2000}}}, {}},
      {"snp(x)", last, 6, {{"snp(x)", 1, 1, {-38, 0, 1, 0}}}, {}},
      {"grr(x)", last, 6, {{"grr(x)", 1, 1, {-38, 0, 1, 0}}}, {}},
      {"at(site,2)", last, 10, {{"at(site,2)", 1, 1, {-15, 3, 5, 2}}}, {}},
      {"at(site 2)", last, 10, {{"at(site,2)", 1, 1, {-15, 3, 5, 2}}}, {}},
      {"and(A,0.5)", last, 10, {{"and(A,0.5)", 2, 0, {-12, 3, 50000000, 8}}}, {}},
      {"and(A)", last, 6, {{"and(A)", 2, 0, {-12, 3, 1, 0}}}, {}},
      {"z[2]", last, 4, {{"z[2]", 1, 2, {-27, 0, 9, 2}}}, {}},
      {"out(3,2)", last, 8, {{"out(3,2)", 1, 0, {-28, 2, 0, 3}}}, {}},
      {"site.row", 6, 4, {}, {}},
      {"lin(site.row)", last, 13,
       {{"site.row", 18, 0, {6, 7, 3, 6}}, {"lin(site.row)", 1, 0, {1, 0, 13, 0}}}, {}},
      {"lin(log(x))", last, 11, {{"log(x)", 1, 1, {-21, 0, 1, 0}}, {"lin(log(x))", 1, 1, {-21, 0, 1, 0}}}, {}},
      {"ma1(row)", last, 8, {{"ma1(row)", 6, 1, {-40, 2, 7, 1}}},
       {"Design function ma1(.) is now treated as a Variance Function"}},
      {"xfa(g,2)", last, 8, {{"xfa(g,2)", 6, 1, {4, 0, 8, 2}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // New tables for each case, because a term left by an earlier one would be found again and not
    // appended.
    Factor_tables t = test::data_variables(vars);
    const Pick p = pick(t, c.line);
    // A message alone is no failure: ma1(row) gives a notice and still returns its factor.
    EXPECT_EQ(p.messages, c.messages);
    EXPECT_EQ(p.failed, 0);
    EXPECT_EQ(p.result, c.result == last ? t.nfact : c.result);
    EXPECT_EQ(p.cursor, c.cursor);
    test::expect_rows(t, nv + 1, c.rows);
  }
}

// Numbers with a fraction or exponent go to the real result, with 0 as the factor, when the random
// part is being read; in the fixed part the same 1.5 is refused. An unknown plain name sets the
// failed flag in model-line mode, but not in pick_existing mode, where the message differs as
// well.
TEST(TvPickds, NumbersAndTermsThatAreRefused) {
  struct Case {
    const char* line;
    std::int64_t mode;
    std::int64_t random;
    std::int64_t result;
    double real;
    std::int32_t failed;
    bool terminated;
    std::vector<std::string> messages;
  };
  const std::string name48(48, 'q');
  const std::vector<Case> cases = {
      {"1.5", pick_model_line, 1, 0, 1.5, 0, false, {}},
      {"-25d-1", pick_model_line, 1, 0, -2.5, 0, false, {}},
      {"2e+2", pick_model_line, 1, 0, 200.0, 0, false, {}},
      {"1.5", pick_model_line, 0, 0, 0.0, 0, true, {"unexpected value [1.5   ], maybe !r is missing from the model line"}},
      {"(x", pick_model_line, 0, 0, 0.0, 1, false, {}},
      {"lin(x", pick_model_line, 0, 0, 0.0, 0, true, {"\"lin(x\" is not a valid/complete model term"}},
      {"nosuch", pick_model_line, 0, 0, 0.0, 1, false, {"Variable nosuch not yet defined"}},
      {"nosuch", pick_existing, 0, 0, 0.0, 0, true, {"nosuch not successfully parsed"}},
      {"LIN(x)", pick_model_line, 0, 0, 0.0, 1, false,
       {"unrecognised function in model term LIN(x)", "model functions are all lower case!"}},
      {"lin()", pick_model_line, 0, 0, 0.0, 0, true, {"unrecognised factor lin()"}},
      {"lin(p.q)", pick_model_line, 0, 0, 0.0, 0, true, {"p.q not successfully parsed", "you need to predefine p.q"}},
      {"z[3]", pick_model_line, 0, 0, 0.0, 0, true, {"z[3] not successfully parsed"}},
      {"nrm(site)", pick_model_line, 0, 99, 0.0, 0, false,
       {"nrm() may only be used on a factor defined with  !P; not site"}},
      {"ar1(qq)", pick_model_line, 0, 99, 0.0, 0, false, {"Unrecognised argument in ar1(qq)"}},
      {"w", pick_model_line, 0, 12, 0.0, 0, false,
       {"ambiguous model term \"w\" is taken as \"weight\" and not \"width\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Factor_tables t = test::data_variables(vars);
    const Pick p = pick(t, c.line, 1, c.mode, c.random);
    // Some terms draw a message and are still appended, as nrm(site) and ar1(qq) show. For the
    // ambiguous w the earlier match, weight at 12, is taken.
    EXPECT_EQ(p.result, c.result == 99 ? t.nfact : c.result);
    // This column shows the exponent letters at work: -25d-1 is -25 times 0.1, which gives -2.5.
    EXPECT_DOUBLE_EQ(p.real, c.real);
    EXPECT_EQ(p.failed, c.failed);
    EXPECT_EQ(p.messages, c.messages);
  }
  // Functions nested more deeply than the picker follows are refused.
  {
    std::string deep = "x";
    // Each pass wraps the text once more, giving fourteen calls of l() around x.
    for (int i = 0; i < 14; ++i) deep = "l(" + deep + ")";
    Factor_tables t = test::data_variables(vars);
    const Pick p = pick(t, deep);
    EXPECT_EQ(p.result, 0);
    // The last message is read next, and back() on an empty vector is undefined, so an empty list
    // must end the test here.
    ASSERT_FALSE(p.messages.empty());
    EXPECT_NE(p.messages.back().find("is nested too deeply to be a model term"), std::string::npos);
  }
  // A term of 48 characters is accepted as a name; one more is too long.
  {
    // The name is added as a real variable, so the 48-character term is found as factor 14 and
    // nothing needs to be built for it.
    std::vector<Data_variable> v = vars;
    v.push_back({name48, 2});
    Factor_tables t = test::data_variables(v);
    EXPECT_EQ(pick(t, name48).result, nv + 1);
    const Pick p = pick(t, name48 + "q");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.messages, (std::vector<std::string>{"model term name \"" + name48 + "q\" is too long"}));
  }
}

// The first block shares one table over six calls, so the expected numbers depend on their order:
// lin(x) takes 14, mv 15 and units 16. The final count of nv + 3 shows that the repeats added
// nothing.
TEST(TvPickds, LookupsReuseAndAbbreviations) {
  Factor_tables t = test::data_variables(vars);
  // The same function term twice appends one factor; a second mv and units find theirs.
  EXPECT_EQ(pick(t, "lin(x)").result, nv + 1);
  EXPECT_EQ(pick(t, "lin(x)").result, nv + 1);
  EXPECT_EQ(pick(t, "mv").result, nv + 2);
  EXPECT_EQ(pick(t, "mv").result, nv + 2);
  EXPECT_EQ(pick(t, "units").result, nv + 3);
  EXPECT_EQ(pick(t, "units").result, nv + 3);
  EXPECT_EQ(t.nfact, nv + 3);
  // "+" before a term becomes a blank in the line.
  {
    Communication comm = test::host_flavour();
    std::string line = "+site" + std::string(20, ' ');
    std::int64_t cursor = 1;
    Error_handler errh;
    Tv_pickds_args a;
    // The length 25 is the five characters of the term and the twenty blanks after it.
    EXPECT_EQ(tv_pickds(errh, comm, line, cursor, t, a, 25), 6);
    EXPECT_EQ(line.substr(0, 5), " site");
  }
  // weight and weights: the exact match wins whichever comes first.
  {
    // The longer name stands first on purpose: weight is also a valid abbreviation of weights, so
    // taking the first match would return 1 and not 2.
    std::vector<Data_variable> v = {{"weights", 0}, {"weight", 0}};
    Factor_tables w = test::data_variables(v);
    EXPECT_EQ(pick(w, "weight").result, 2);
  }
  // x.y abbreviates the interaction x.yz, unless a factor y stands before it.
  {
    std::vector<Data_variable> v = {{"x", 2}, {"yz", 3}};
    Factor_tables w = test::data_variables(v);
    // This call is needed to create the interaction. It appends x.yz as 3 and lin(x.yz) as 4, and
    // the next pick then finds x.y as an abbreviation of factor 3.
    EXPECT_EQ(pick(w, "lin(x.yz)").result, 4);
    EXPECT_EQ(pick(w, "x.y").result, 3);
    std::vector<Data_variable> v2 = {{"x", 2}, {"y", 2}, {"yz", 3}};
    Factor_tables w2 = test::data_variables(v2);
    EXPECT_EQ(pick(w2, "lin(x.yz)").result, 5);
    // Here y is a factor itself, so the text is read as x followed by .y and the result is x
    // alone, factor 1, although x.yz exists as 4.
    EXPECT_EQ(pick(w2, "x.y").result, 1);
  }
}

// The factor g has 4 levels. A matrix of order 4 fits silently, one of order 7 raises the term to
// 7 levels with a notice, and order 0 keeps the 4 levels of g but reports that the structure is
// not defined.
TEST(TvPickds, KnownMatrixTermsTakeTheStructureOrder) {
  // grm(g) names known matrix 1, held at store position 3.
  for (const auto& [order, levels, notice] :
       std::vector<std::tuple<std::int64_t, std::int64_t, bool>>{{4, 4, false}, {7, 7, true}, {0, 4, false}}) {
    SCOPED_TRACE(order);
    Ainv_mtxs known;
    known.m = Array1<Ainv_mtx>(1, 3);
    // Three entries are in use and just the third gets an order, so the expected levels can be met
    // only if the picker goes to that position.
    known.mused = 3;
    known.m(3).nrow = order;
    Factor_tables t = test::data_variables(vars);
    const Pick p = pick(t, "grm(g)", 1, pick_model_line, 0, &known);
    EXPECT_EQ(p.result, nv + 1);
    test::expect_rows(t, nv + 1, {{"grm(g)", levels, 1, {-2, 0, 8, 2}}});
    // Order 0 has to be tested first: its notice flag is false, so it would otherwise fall into
    // the branch that expects no message.
    if (order == 0) {
      EXPECT_EQ(p.messages, (std::vector<std::string>{"GRM structure not defined for model term grm(g)"}));
    } else if (notice) {
      EXPECT_EQ(p.messages, (std::vector<std::string>{"GRM structure seems larger than model factor for term grm(g)"}));
    } else {
      EXPECT_TRUE(p.messages.empty());
    }
  }
  Factor_tables t = test::data_variables(vars);
  // No known matrices are passed at all here, which gives a different message from a matrix of
  // order 0.
  const Pick p = pick(t, "grm(g)");
  EXPECT_EQ(p.messages, (std::vector<std::string>{"unexpected array sizes for GRM structure for model term grm(g)"}));
}

// Both w2[2] and vec(w2) have the 3 levels of a single column, not the 6 of the whole factor.
TEST(TvPickds, ColumnOfAGroupedFactorAndVectorTerms) {
  std::vector<Data_variable> v = vars;
  v.push_back({"w2", 3, 2});  // a factor of 3 levels over 2 columns: 6 levels in all
  Factor_tables t = test::data_variables(v);
  const std::int64_t w2 = nv + 1;
  ASSERT_EQ(t.flevel(w2), 6);
  EXPECT_EQ(pick(t, "w2[2]").result, t.nfact);
  // The expected column is read from the row of w2 itself, so this check does not depend on how
  // many columns the variables before it fill.
  test::expect_rows(t, w2 + 1, {{"w2[2]", 3, 2, {-27, 0, t.inter(inter_column, w2), 2}}});
  EXPECT_EQ(pick(t, "vec(w2)").result, t.nfact);
  EXPECT_EQ(t.flevel(t.nfact), 3);
  EXPECT_EQ(t.inter(inter_code, t.nfact), -32);
  EXPECT_EQ(t.nlev(t.nfact), 0);
}

// Both terms carry the same function code, so the cut-off alone tells them apart. It is 3 for gt
// and 2e-10 less for ge: a value of exactly 3 is not above the first but is above the second.
TEST(TvPickds, GeAndGtDifferOnlyInTheirCutOff) {
  Factor_tables t = test::data_variables(vars);
  EXPECT_EQ(pick(t, "gt(x,3)").result, nv + 1);
  EXPECT_EQ(pick(t, "ge(x,3)").result, nv + 2);
  EXPECT_EQ(t.inter(inter_code, nv + 1), -22);
  EXPECT_EQ(t.inter(inter_code, nv + 2), -22);
  // Near 3 neighbouring doubles lie about 4e-16 apart, so the difference cannot be exactly 2e-10
  // and a small tolerance is needed.
  EXPECT_NEAR(t.faconst(nv + 1) - t.faconst(nv + 2), 2e-10, 1e-14);
  EXPECT_EQ(t.faconst(nv + 1), 3.0);
}

TEST(TvPickds, FactorNameArgumentOfTheQualifierScanner) {
  Communication comm = test::host_flavour();
  Factor_tables t = test::data_variables(vars);
  std::string line = "!FAM fam(x) f.dat" + std::string(20, ' ');
  std::int32_t picked = 0;
  Error_handler e1;
  // The scanner finds the qualifier and hands its argument to the picker given as a callback. The
  // term is appended to the same tables, and picked tells the caller that the value is a factor
  // number.
  const std::int64_t f = tv_option_full(e1, t, line, "!FAM!fam", 4,
                                        {.pick = text_name_picker(comm), .picked = &picked},
                                        static_cast<std::int64_t>(line.size()));
  EXPECT_EQ(f, nv + 1);
  EXPECT_EQ(picked, 1);
  test::expect_rows(t, nv + 1, {{"fam(x)", -33, 1, {-33, 0, 1, 0}}});
  // The qualifier and its argument are gone from the line, so what follows can be read next as the
  // file name.
  EXPECT_EQ(std::string(without_surrounding_blanks(line)), "f.dat");
  // A.B builds the interaction of two known factors.
  std::string line2 = "!SUB A.B rest" + std::string(20, ' ');
  Error_handler errh;
  EXPECT_EQ(tv_option_full(errh, t, line2, "!SUB!sub", 4, {.pick = text_name_picker(comm)},
                           static_cast<std::int64_t>(line2.size())),
            nv + 2);
  // Unlike a model line, where A.B would stop after A, the argument is taken whole: factors 3 and
  // 4 with 2 and 3 levels give 6. Its number is nv + 2 because fam(x) already holds nv + 1 in the
  // shared tables.
  test::expect_rows(t, nv + 2, {{"A.B", 6, 0, {3, 4, 2, 3}}});
}

}  // namespace
}  // namespace tarvex
