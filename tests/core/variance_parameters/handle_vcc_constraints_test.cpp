// Variance-parameter constraints on hand-made parameter vectors: sets made
// from numbers, ranges, repeats, signs, coefficients and term names, the
// offset carried from line to line, the note and the residual-check lines,
// and each faulty line with its message and the list of parameters.
#include "variance_parameters/handle_vcc_constraints.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model_description/constraint_codes.hpp"
#include "variance_parameters/handle_vcm.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Factors 1 a, 2 b, 3 "corh(env):gen", 4 site. Terms: 1 a, 2 b (parameters
// 1 and 2), then 3 the residual and 4..12 parameters of one structure of
// "corh(env):gen". Parameter i has value i (parameter 1: 0.5).
struct Vcc_fit {
  Error_handler errh;
  Factor_tables fac;
  Term_table terms;
  Variance_structure_tables t;
  Json_context json;
  Json_tree root;
  std::map<std::int32_t, std::string> texts;
  Text_output out = capture_text_output(texts);

  // Fills the tables by hand in the order they need: arrays are allocated before they are filled,
  // and all links are 0 before l_setup_gmcon reads them. A test that needs another starting state
  // changes t after construction and before run().
  explicit Vcc_fit(const std::string& job) {
    const std::vector<std::string> names = {"a", "b", "corh(env):gen", "site"};
    reallocate_factor_information(errh, 4, fac);
    fac.nfact = 4;
    for (i64 k = 1; k <= 4; ++k) fac.facnam.a.set(k, names[static_cast<std::size_t>(k - 1)]);
    terms.nfactp = 2;
    // Terms 1 and 2 point at factors 1 and 2, which leaves site a factor without a term; the
    // "unknown term" case rests on that.
    terms.neword = Array1<i64>::from({1, 2});
    t.ngamma = 12;
    l_reallocate_gamma_stuff(errh, t);
    for (i64 i = 1; i <= 12; ++i) {
      t.gammas(i) = i == 1 ? 0.5 : static_cast<double>(i);
      t.gcon(i) = gcon_positive;
      t.glink(i) = 0;
    }
    vst_grow_struc(errh, t, 1);
    t.nstruc = 1;
    // First parameter 4 and nine parameters reach 4 + 9 - 1 = 12, the last one, so parameter 3
    // lies outside both the terms and the structure and is listed as the residual.
    t.struc(struc_first, 1) = 4;
    t.struc(struc_nparam, 1) = 9;
    t.struc(struc_term_factor, 1) = 3;
    t.struc(struc_factor, 1) = 3;
    root = json_parse(json, job);
    // The scales start at 0 because no parameter is linked yet; a link that a test sets later does
    // not change its scale.
    l_setup_gmcon(errh, 12, t.glink, t.gmcon, 12);
  }
  void run(bool with_res = false) {
    handle_vcc_constraints(errh, t,
                           {.json = json, .job_root = root.get(), .factors = fac, .terms = terms,
                            .res = with_res ? &out : nullptr});
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (i64 i = 1; i <= errh.count; ++i) m.push_back(errh.message(i).message);
    return m;
  }
  // (parameter, link, scale, value) of every linked parameter.
  struct Tie {
    i64 p, link;
    double scale, value;
    bool operator==(const Tie&) const = default;
  };
  // Any non-zero link counts, so the head of a set, which is linked to itself, is listed along
  // with its followers.
  std::vector<Tie> ties() const {
    std::vector<Tie> out;
    for (i64 i = 1; i <= 12; ++i)
      if (t.glink(i) != 0) out.push_back({i, t.glink(i), t.gmcon(i), t.gammas(i)});
    return out;
  }
};

void PrintTo(const Vcc_fit::Tie& x, std::ostream* os) {
  *os << "{" << x.p << " -> " << x.link << " * " << x.scale << " = " << x.value << "}";
}

// Repeats the same key once per line inside one JSON object, so the tests rely on duplicates being
// kept in order. The text goes in unescaped: a line may hold no quote or backslash.
std::string job_of(const std::vector<std::string>& lines) {
  std::string j = "{";
  for (const std::string& l : lines) j += (j.size() > 1 ? ", " : "") + std::string(R"("vcc_constraint": ")") + l + "\"";
  return j + "}";
}

TEST(HandleVccConstraints, SetsFromALine) {
  using Tie = Vcc_fit::Tie;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Tie> ties;
  };
  // Scales are relative to the lowest-numbered parameter of a set: "4*2, 6*3" gives 6 the scale
  // 3/2 = 1.5 and the value 1.5 * 4 = 6. A range or !DO 3 builds three sets side by side, 1 with
  // 4, 2 with 5 and 3 with 6. With !OF 4 the items 1 2 mean 5 and 6, and 3 5 on the next line
  // still means 7 and 9.
  const Case cases[] = {
      {"half", {"3 5*0.5"}, {{3, 3, 1.0, 3.0}, {5, 3, 0.5, 1.5}}},
      {"coefficient on both", {"4*2, 6*3"}, {{4, 4, 1.0, 4.0}, {6, 4, 1.5, 6.0}}},
      {"minus", {"2 -4"}, {{2, 2, 1.0, 2.0}, {4, 2, -1.0, -2.0}}},
      {"lower number first", {"5 3"}, {{3, 3, 1.0, 3.0}, {5, 3, 1.0, 3.0}}},
      {"one parameter", {"6"}, {{6, 6, 1.0, 6.0}}},
      {"range", {"1:3 4"}, {{1, 1, 1.0, 0.5}, {2, 2, 1.0, 2.0}, {3, 3, 1.0, 3.0}, {4, 1, 1.0, 0.5}, {5, 2, 1.0, 2.0},
                            {6, 3, 1.0, 3.0}}},
      {"repeat", {"!DO 3 1 4"}, {{1, 1, 1.0, 0.5}, {2, 2, 1.0, 2.0}, {3, 3, 1.0, 3.0}, {4, 1, 1.0, 0.5},
                                  {5, 2, 1.0, 2.0}, {6, 3, 1.0, 3.0}}},
      {"term names", {"b*2 a+7*4"}, {{1, 1, 1.0, 0.5}, {2, 1, 2.0, 1.0}, {7, 1, 4.0, 2.0}}},
      {"offset carried to the next line", {"!OF 4 1 2", "3 5"}, {{5, 5, 1.0, 5.0}, {6, 5, 1.0, 5.0}, {7, 7, 1.0, 7.0},
                                                                  {9, 7, 1.0, 7.0}}},
      {"offset reset", {"!OF 4 1 2", "!OF 0 3 8"}, {{3, 3, 1.0, 3.0}, {5, 5, 1.0, 5.0}, {6, 5, 1.0, 5.0},
                                                     {8, 3, 1.0, 3.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vcc_fit f(job_of(c.lines));
    f.run();
    EXPECT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    EXPECT_EQ(f.ties(), c.ties);
    ASSERT_GE(f.errh.count, 1);
    EXPECT_EQ(f.messages().front(), "for setting !VCC constraints, use the variance parameter numbers given in .tsv file");
    // The note may appear once per run, not once per line; the two-line offset cases would show a
    // repeat. rfind at position 0 tests for a prefix.
    i64 notes = 0;
    for (const std::string& m : f.messages()) notes += m.rfind("for setting !VCC", 0) == 0 ? 1 : 0;
    EXPECT_EQ(notes, 1);
  }
}

TEST(HandleVccConstraints, OffsetNoticeAndResidualCheckLines) {
  // The offset turns 1:2 into 3 and 4, and the single 3 becomes 5 and is stepped along to 6 to
  // match the range. With -2 the values become -2 * 3 = -6 and -2 * 4 = -8.
  Vcc_fit f(job_of({"!OF 2 1:2 3*-2"}));
  f.run(true);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.messages()[1], "VCC parameter numbers adjusted 2 positions");
  // The printed lines carry the followers' own values 5 and 6, while ties() below sees the
  // replaced ones, so the check shows the state before the tie is applied.
  EXPECT_EQ(f.texts[unit_res], " Parameter Constraint:    3    1.0000    3.0000   5   -2.0000    5.0000\n"
                               " Parameter Constraint:    4    1.0000    4.0000   6   -2.0000    6.0000\n");
  EXPECT_EQ(f.ties(), (std::vector<Vcc_fit::Tie>{{3, 3, 1.0, 3.0}, {4, 4, 1.0, 4.0}, {5, 3, -2.0, -6.0},
                                                  {6, 4, -2.0, -8.0}}));
}

TEST(HandleVccConstraints, FaultyLines) {
  const std::vector<std::string> list = {
      "defined parameter numbers are:",
      "parameter numbered 1 has value       0.5000   a",
      "parameter numbered 2 has value       2.0000   b",
      "parameter numbered 3 has value       3.0000   Residual",
      "parameter numbered 4 has value       4.0000   corh(env):gen;corh(env):gen",
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> messages;  // after the note
    bool with_list;
  };
  // In the first case the line "3 5" has already set parameter 5 to 3, hence 3.0000 in the
  // brackets and not 5. The range 12:14 is reported at 13, the first number past the twelve, and
  // the last case lists 13 items for 12 parameters.
  const Case cases[] = {
      {"already in a set", {"3 5", "5 7"},
       {"in Variance Parameter Constraint for parameter 5 [    3.0000] and coefficient     1.0000, it is already linked "
        "to parameter 3 with coefficient    1.0000"},
       true},
      {"undefined", {"4 11"}, {"in Variance Parameter Constraint, parameter 11 is undefined"}, true},
      {"number 0", {"0 4"}, {"0 is invalid as the number of a variance parameter to be constrained"}, true},
      {"beyond the last", {"4 13"}, {"13 is invalid as the number of a variance parameter to be constrained"}, true},
      {"range beyond the last", {"12:14 4"}, {"13 is invalid as the number of a variance parameter to be constrained"},
       true},
      {"unknown term", {"site 4"}, {"constraint term site is not in the model"}, true},
      {"zero coefficient", {"4 5*0"},
       {"in Variance Parameter Constraint, 0 after * is not a valid coefficient, a non-zero number is expected"}, false},
      {"coefficient not a number", {"4 5*x"},
       {"in Variance Parameter Constraint, nothing after * is not a valid coefficient, a non-zero number is expected"},
       false},
      {"range end not a number", {"4:x 5"},
       {"in Variance Parameter Constraint, nothing after : is not a valid parameter number"}, false},
      {"more items than parameters", {"1 2 3 4 5 6 7 8 9 10 11 12 1"}, {"issue reading vcc constraints"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vcc_fit f(job_of(c.lines));
    // Value 0 is what makes parameter 11 undefined for the line "4 11". Together with the two
    // fixed codes it also keeps 10 to 12 out of the list, which therefore ends at 9.
    f.t.gammas(11) = 0.0;
    f.t.gcon(10) = gcon_fixed;
    f.t.gcon(12) = gcon_fixed;
    f.run();
    EXPECT_TRUE(f.errh.terminate);
    std::vector<std::string> m = f.messages();
    ASSERT_GE(m.size(), 2u);
    m.erase(m.begin());
    ASSERT_GE(m.size(), c.messages.size());
    for (std::size_t k = 0; k < c.messages.size(); ++k) {
      if (c.messages[k] == "issue reading vcc constraints") {
        EXPECT_EQ(m[k].rfind(c.messages[k], 0), 0u) << m[k];
      } else {
        EXPECT_EQ(m[k], c.messages[k]);
      }
    }
    if (c.with_list) {
      ASSERT_GE(m.size(), c.messages.size() + list.size());
      for (std::size_t k = 0; k < list.size(); ++k) EXPECT_EQ(m[c.messages.size() + k], list[k]);
      // Parameters 9 (odd code, value 9) and 11 (value 0), 10 and 12 (even codes).
      EXPECT_EQ(m.back(), "parameter numbered 9 has value       9.0000   corh(env):gen;corh(env):gen");
    }
  }
  // A member of the variance-component model is linked already.
  Vcc_fit f(job_of({"7 4"}));
  // A negative link is what handle_vcm leaves on modelled parameters. The scale was set up as 0 in
  // the constructor, which is the 0.0000 in the message.
  f.t.glink(7) = -6;
  f.run();
  EXPECT_TRUE(f.errh.terminate);
  EXPECT_EQ(f.messages()[1], "in Variance Parameter Constraint for parameter 7 [    7.0000] and coefficient     1.0000, "
                             "it is already linked to parameter -6 with coefficient    0.0000");
}

}  // namespace
}  // namespace tarvex
