// The derived factor of each function code, worked by hand from the base
// factor's row: sizes, column counts, definition rows and constants, with the
// warnings and refusals of the codes that check their base.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../model_parsing/model_parse_test_support.hpp"
#include "model_description/new_tv_nextfact.hpp"

namespace tarvex {
namespace {

// f 4 levels, x variate, m a variate of 2 columns, g 6 levels over 2 columns.
Factor_tables base_tables() {
  return test::data_variables({{"f", 4}, {"x", 0}, {"m", 0, 2}, {"g", 3, 2}});
}

// The derived factor's row apart from its name, which is always "t": the
// table of cases holds no text of its own, which keeps the optimiser from
// warning about the clean-up paths of a long list of aggregates.
struct Derived_row {
  std::int64_t flevel;
  std::int64_t nlev;
  Inter_row inter;
};

struct Case {
  const char* name;
  std::int64_t code;
  std::int64_t base;
  std::int64_t k;
  const char* call;        // the call node (its arguments are read by position)
  double faconst_before;   // FACONST written in advance
  std::int64_t argument_before;
  Derived_row row;
  double faconst;
  std::vector<std::string> messages;
  bool terminate = false;
};

TEST(NewTvNextfact, RowOfEachCode) {
  const std::vector<Case> cases = {
      {"con on four levels", -1, 1, 0, R"J({"arguments":["f"]})J", 0, 0, {3, 1, {3, 0, 0, -1}}, 0, {}},
      {"hel keeps its code", -29, 1, 0, R"J({"arguments":["f"]})J", 0, 0, {3, 1, {3, 0, 0, -29}}, 0, {}},
      {"pow with power 0 becomes log", -30, 2, 0, R"J({"arguments":["x",0]})J", 0, 0, {1, 1, {-21, 1, 1, 0}},
       0, {}},
      // Without a third argument the offset is 0: the power must not stay
      // behind in FACONST, which the design rows add to x.
      {"pow 1.5", -30, 2, 0, R"J({"arguments":["x",1.5]})J", 1.5, 0, {1, 1, {-30, 0, 1, 1500}}, 0, {}},
      {"pow -0.0004", -30, 2, 0, R"J({"arguments":["x",-0.0004]})J", -0.0004, 0, {1, 1, {-30, 0, 1, 0}},
       0, {}},
      {"pow with a third argument", -30, 2, 0, R"J({"arguments":["x",2,0.5]})J", 2, 0,
       {1, 1, {-30, 0, 1, 2000}}, 0.5, {}},
      {"xfa with k 0 adds one level", -11, 1, 0, R"J({"arguments":["f"]})J", 0, 0, {5, 1, {4, 0, 0, 1}}, 1,
       {}},
      {"xfa with k 2", -11, 1, 2, R"J({"arguments":["f",2]})J", 0, 0, {6, 1, {4, 0, 0, 2}}, 2, {}},
      {"column pick", -27, 4, 2, R"J({"arguments":["g",2]})J", 0, 0, {3, 2, {-27, 0, 4, 2}}, 0, {}},
      {"column pick past the columns", -27, 4, 3, R"J({"arguments":["g",3]})J", 0, 0,
       {3, 2, {-27, 0, 0, 0}}, 0, {"invalid function call in model (t)"}, true},
      {"dev on a factor with levels", -10, 1, 0, R"J({"arguments":["f",2.5]})J", 0, 0, {1, 1, {-10, 0, 0, 0}},
       2.5, {}},
      {"dev on a variate", -10, 2, 0, R"J({"arguments":["x"]})J", 0, 0, {1, 1, {0, 0, 1, 0}}, 0, {}},
      {"uni with a size", -9, 1, 0, R"J({"arguments":["f",1,7]})J", 0, 0, {7, 1, {-9, 0, 0, 0}}, 0, {}},
      {"abs on a variate", -36, 2, 0, R"J({"arguments":["x"]})J", 0, 0, {1, 1, {-36, 0, 1, 0}}, 0, {}},
      {"qtl", -26, 1, 0, R"J({"arguments":["f",1,0.25]})J", 0, 0, {1, 1, {-26, 1, 0, 0}}, 0.25, {}},
      {"pol with a third argument", -7, 2, 2, R"J({"arguments":["x",2,3]})J", 2, 2, {-7, 1, {-7, 3, 1, 2}}, 2,
       {}},
      {"and keeps what the walk wrote", -12, 1, 0, R"J({"arguments":["f",2.5]})J", 2.5, 7,
       {4, 0, {-12, 1, 0, 7}}, 2.5, {}},
      {"log on a variate", -21, 2, 0, R"J({"arguments":["x"]})J", 0, 0, {1, 1, {-21, 0, 1, 0}}, 0, {}},
      {"log on two columns warns", -21, 3, 0, R"J({"arguments":["m"]})J", 0, 0, {2, 2, {-21, 0, 2, 0}}, 0,
       {"check definition for model term t"}},
      {"ge lowers the cut-off", -22, 2, 0, R"J({"arguments":["x",3]})J", 3, 0, {1, 1, {-22, 0, 1, 0}},
       3 - 2e-10, {}},
      {"vec of two columns", -32, 3, 0, R"J({"arguments":["m"]})J", 0, 0, {1, 0, {-32, 2, 2, 0}}, 0, {}},
      {"vec of a factor over two columns", -32, 4, 0, R"J({"arguments":["g"]})J", 0, 0,
       {3, 0, {-32, 6, 4, 0}}, 0, {}},
      {"grr", -38, 1, 0, R"J({"arguments":["f"]})J", 0, 0, {1, 1, {-38, 0, 0, 0}}, 0, {}},
      {"snp stays pending", -39, 1, 0, R"J({"arguments":["f"]})J", 0, 0, {-39, 1, {-39, 0, 0, 0}}, 0, {}},
      {"fac on a factor without columns", -5, 5, 0, R"J({"arguments":["mu"]})J", 0, 0,
       {-5, 0, {-5, 0, 0, 0}}, 0, {"invalid function call in model"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Factor_tables t = base_tables();
    // factor 5: a product without data columns, for the fac() refusal
    Error_handler grow;
    ++t.nfact;
    reallocate_factor_information(grow, t.nfact + 1, t);
    t.inter(inter_code, 5) = 1;
    t.inter(inter_link, 5) = 2;
    const std::int64_t n0 = t.nfact;
    t.faconst(n0 + 1) = c.faconst_before;
    t.inter(inter_argument, n0 + 1) = c.argument_before;
    Json_context json;
    Json_tree call = json_parse(json, c.call);
    ASSERT_NE(call, nullptr);
    Error_handler errh;
    const Communication comm = test::host_flavour();
    new_tv_nextfact(errh, comm, json, t,
                    {.call = call.get(), .function_name = c.name[0] == 'g' && c.name[1] == 'e' ? "ge" : "x",
                     .term_text = "t", .code = c.code, .base = c.base, .k = c.k});
    EXPECT_EQ(test::texts(errh), c.messages);
    EXPECT_EQ(errh.terminate, c.terminate);
    ASSERT_EQ(t.nfact, n0 + 1);
    if (c.terminate) continue;
    set_factor_name(errh, t, t.nfact, "t");
    test::expect_rows(t, n0 + 1, {{"t", c.row.flevel, c.row.nlev, c.row.inter}});
    EXPECT_DOUBLE_EQ(t.faconst(t.nfact), c.faconst);
    EXPECT_EQ(t.facflg(t.nfact), 1);
  }
}

TEST(NewTvNextfact, VecOfAFactorThatIsNotSpreadEvenlyIsRefused) {
  Factor_tables t = test::data_variables({{"w", 0, 2}});
  t.flevel(1) = 5;  // five levels over two columns
  Json_context json;
  Json_tree call = json_parse(json, R"J({"arguments":["w"]})J");
  Error_handler errh;
  new_tv_nextfact(errh, test::host_flavour(), json, t,
                  {.call = call.get(), .term_text = "vec(w)", .code = -32, .base = 1, .variable_count = 2});
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(test::texts(errh),
            (std::vector<std::string>{"invalid argument for vec(w)", "w does not contain 2 variables."}));
}

TEST(NewTvNextfact, InteractionCodeIsAnInternalError) {
  Factor_tables t = base_tables();
  Json_context json;
  Error_handler errh;
  new_tv_nextfact(errh, test::host_flavour(), json, t, {.term_text = "a:b", .code = 0, .base = 1});
  EXPECT_TRUE(errh.terminate);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  EXPECT_EQ(errh.message(1).message, "was not expecting to handle interactions in NEW_TV_NEXTFACT");
}

TEST(NewTvNextfact, SplineFactor) {
  Factor_tables t = base_tables();
  Error_handler errh;
  Error_handler grow;
  reallocate_factor_information(grow, t.nfact + 2, t);
  t.inter(inter_argument, t.nfact + 1) = 9;
  setup_spl(errh, "spl(x)", t, 2);
  test::expect_rows(t, 5, {{"spl(x)", -3, 1, {-3, 0, 1, 9}}});
  setup_spl(errh, "spl(x,7)", t, 2, std::nullopt, 7);
  test::expect_rows(t, 5, {{"spl(x)", -3, 1, {-3, 0, 1, 9}}, {"spl(x,7)", -3, 1, {-3, 0, 1, 7}}});
  EXPECT_EQ(errh.count, 0);
}

TEST(NewTvNextfact, WithoutIncrementTheLastFactorIsFilled) {
  Factor_tables t = base_tables();
  Error_handler errh;
  Json_context json;
  new_tv_nextfact(errh, test::host_flavour(), json, t, {.term_text = "x", .code = -38, .base = 1, .increment = false});
  EXPECT_EQ(t.nfact, 4);
  EXPECT_EQ(t.inter(inter_code, 4), -38);
  EXPECT_EQ(t.flevel(4), 1);
}

}  // namespace
}  // namespace tarvex
