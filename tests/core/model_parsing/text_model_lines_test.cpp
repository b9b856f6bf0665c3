// Model lines in the text syntax against the same model written as a JSON
// formula: the term list of each road, described structurally (names with
// ":" read as ".", sizes, columns and definition rows, factors referred to by
// their own descriptions), must agree. Then the passes of the line reader,
// the qualifier stripping and the dotted and nested-level forms on their own,
// and the fown member end to end.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model_description/api_model_description.hpp"
#include "fit_job/core_data_type.hpp"
#include "fit_job/stage_views.hpp"
#include "model_parse_test_support.hpp"
#include "model_parsing/model_parse.hpp"
#include "model_parsing/text_model.hpp"

namespace tarvex {
namespace {

using test::Data_variable;
using test::Factor_row;

// Positions are factor numbers: x is 2, A 3, B 4, C 5, site 6, row 7, col 8. The numbers expected
// below depend on this order, the JSON datasets list the same names in the same order, and n_vars
// must equal the length.
const std::vector<Data_variable> vars = {{"y", 0},    {"x", 0}, {"A", 2}, {"B", 3},   {"C", 4},
                                         {"site", 3}, {"row", 6}, {"col", 5}, {"g", 4}, {"z", 0, 2}};
constexpr std::int64_t n_vars = 10;

// Factor numbers may differ between the two roads, so they are not compared for built factors. A
// data variable is given by its name; a built factor by name, size, column and definition, with
// the factors it refers to written out the same way. The depth limit ends a definition that leads
// back to itself, and a number outside the table comes out as a question mark and the number.
std::string canonical(const Factor_tables& t, std::int64_t f, int depth = 0) {
  if (f >= 1 && f <= n_vars) return std::string(without_trailing_blanks(t.facnam.a(f)));
  if (f < 1 || f > t.nfact || depth > 10) return "?" + std::to_string(f);
  std::string name(without_trailing_blanks(t.facnam.a(f)));
  std::replace(name.begin(), name.end(), ':', '.');
  std::string s = name + "[" + std::to_string(t.flevel(f)) + "," + std::to_string(t.nlev(f)) + ",";
  // A product keeps two factor numbers in these rows, so both are replaced by their descriptions.
  if (t.nlev(f) == 0 && t.inter(inter_left, f) >= 1 && t.inter(inter_right, f) >= 1) {
    s += canonical(t, t.inter(inter_left, f), depth + 1) + "," + canonical(t, t.inter(inter_right, f), depth + 1);
  } else if (t.inter(inter_code, f) == fcode_variance_model && t.inter(inter_wrapped, f) >= 1) {
    // A variance model returns here, so its column and link rows take no part in the comparison.
    return s + "-40," + std::to_string(t.inter(inter_structure_code, f)) + "," +
           canonical(t, t.inter(inter_wrapped, f), depth + 1) + "," + std::to_string(t.inter(inter_argument, f)) + "]";
  } else {
    s += std::to_string(t.inter(inter_code, f)) + "," + std::to_string(t.inter(inter_link, f));
  }
  s += "," + std::to_string(t.inter(inter_column, f)) + "," + std::to_string(t.inter(inter_argument, f)) + "]";
  return s;
}

// The formula becomes the random part of a model whose fixed part is mu. It is pasted into the
// JSON text unescaped, so it must not contain a quote or a backslash. A null root returns an empty
// list, since the fatal assertions of GoogleTest need a void function.
std::vector<std::string> json_terms(const std::string& formula, std::vector<std::string>& messages) {
  Json_context json;
  Communication comm = test::host_flavour();
  const std::string text =
      R"J({"dataset":{"name":"d","number_of_observations":10,"variables":[{"name":"y"},{"name":"x"},{"name":"A"},{"name":"B"},{"name":"C"},)J"
      R"J({"name":"site"},{"name":"row"},{"name":"col"},{"name":"g"},{"name":"z"}]},)J"
      R"J("model":{"response":"y","fixed":"mu","random":")J" +
      formula + "\"}}";
  Json_tree root = json_parse(json, text);
  EXPECT_NE(root, nullptr);
  if (root == nullptr) return {};
  Error_handler s;
  api_standardise_and_expand_json(s, comm, json, root.get(), true);
  EXPECT_FALSE(s.terminate) << test::texts(s).front();
  Core_data core;
  Error_handler errh;
  cdt_initialise(core, errh);
  // The JSON dataset names the variables without sizes. Taking the table from vars gives both
  // roads the same levels to start from.
  core.factors = test::data_variables(vars);
  new_parse_linear_model(errh, comm, json, json_find_child(root.get(), "model"), core);
  messages = test::texts(errh);
  std::vector<std::string> out;
  // Term 1 is mu, which the text lines do not have.
  for (std::int64_t i = 2; i <= core.terms.nfactp; ++i) out.push_back(canonical(core.factors, core.terms.neword(i)));
  return out;
}

// terms, numbers and groups run in parallel: description, raw factor number and group of the same
// term. t is the factor table after the read, including the factors it added, and listing is the
// text in which refused terms are named.
struct Text_result {
  std::vector<std::string> terms;
  std::vector<std::int64_t> numbers;
  std::vector<std::int64_t> groups;
  std::vector<std::string> messages;
  std::int32_t failed = 0;
  Factor_tables t;
  std::string listing;
};

Text_result text_terms(const std::string& model) {
  Text_result r;
  r.t = test::data_variables(vars);
  Communication comm = test::host_flavour();
  comm.output_to_file = true;
  std::map<std::int32_t, std::string> units;
  const Text_output sink = capture_text_output(units);
  std::string line = "!FOWN " + model;
  auto len = static_cast<std::int64_t>(line.size());
  temporarily_pad_this_line(line, len);
  Model_terms terms;
  // The arguments hold the address of the sink, so it has to live until readmd returns.
  Readmd_args a{.out = &sink};
  Error_handler errh;
  readmd(errh, comm, line, len, terms, r.t, a);
  r.failed = a.failed;
  r.messages = test::texts(errh);
  for (std::int64_t i = 1; i <= terms.count; ++i) {
    r.terms.push_back(canonical(r.t, terms.terms(i)));
    r.numbers.push_back(terms.terms(i));
    r.groups.push_back(terms.groups(i));
  }
  r.listing = units[unit_listing];
  return r;
}

// The lists are compared in order, so a text line must expand to the same terms in the same
// sequence: A.(B C) gives A.B and then A.C, and the second A in A B A is dropped.
TEST(TextModelLines, SameTermsAsTheJsonFormula) {
  struct Case {
    const char* text;
    const char* json;
    bool rows_only = false;  // the two syntaxes name the term differently
  };
  const std::vector<Case> cases = {
      {"A*B*C", "A*B*C"},
      {"A*B", "A*B"},
      {"A/B", "A/B"},
      {"A.(B C)", "A:B + A:C"},
      {"A.B.C", "A:B:C"},
      {"A:B", "A:B"},
      {"A+B", "A+B"},
      {"at(site,1:3).x", "at(site,1):x + at(site,2):x + at(site,3):x"},
      {"at(site).row", "at(site):row"},
      {"ar1(row).ar1(col)", "ar1(row):ar1(col)"},
      {"ar1v(row)", "ar1v(row)"},
      // On a variate a one-coordinate spatial call takes the values as its
      // points; the job form says so itself, the text form is written out.
      {"exp(fac(x))", "exp(x)"},
      {"us(site)", "us(site)"},
      {"diag(site).g", "diag(site):g"},
      {"lin(x)", "lin(x)"},
      {"con(site)", "con(site)"},
      {"pol(x,2)", "pol(x,2)"},
      {"and(A)", "and(A)"},
      {"zero(3)", "zero(3)"},
      {"units", "units"},
      {"mv", "mv"},
      {"rr2(site)", "rr(site,2)", true},
      {"ar2v(row)", "ar2v(row)"},
      {"idv(units)", "idv(units)"},
      {"corgh(site)", "corgh(site)"},
      {"ar1(row).id(col)", "ar1(row):id(col)"},
      {"A B A", "A + B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> jm;
    const std::vector<std::string> j = json_terms(c.json, jm);
    const Text_result t = text_terms(c.text);
    EXPECT_EQ(t.failed, 0) << t.listing;
    EXPECT_TRUE(t.messages.empty()) << t.messages.front();
    // Two empty lists would compare equal, so a formula that yields nothing on the JSON road has
    // to stop the test here.
    ASSERT_FALSE(j.empty()) << (jm.empty() ? "" : jm.front());
    if (c.rows_only) {
      auto rows = [](std::vector<std::string> v) {
        // Cuts the name off the front. A bare data variable has no bracket and substr would throw
        // on it, so rows_only suits built terms.
        for (std::string& x : v) x = x.substr(x.find('['));
        return v;
      };
      EXPECT_EQ(rows(t.terms), rows(j));
    } else {
      EXPECT_EQ(t.terms, j);
    }
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(TextModelLines, GroupsDropsRepeatsAndRefusedLines) {
  {
    // The semicolon puts the terms after it in group 1; the bar in a later block does the same.
    const Text_result r = text_terms("A B ; C site");
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.numbers, (std::vector<std::int64_t>{3, 4, 5, 6}));
    EXPECT_EQ(r.groups, (std::vector<std::int64_t>{0, 0, 1, 1}));
  }
  {
    const Text_result r = text_terms("A 2 B");
    EXPECT_EQ(r.failed, 1);
    EXPECT_NE(r.listing.find(" Model term \"2\" is not valid/recognised."), std::string::npos);
  }
  {
    // Without levels, at() uses the two declared levels of A and makes one term for each. The
    // assumption is reported as a notice and does not fail the line.
    const Text_result r = text_terms("at(A).x");
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.terms.size(), 2u);
    EXPECT_EQ(r.messages, (std::vector<std::string>{"in expanding at(A), A is assumed to have 2 levels",
                                                   "if more, specify the number in the variable definition for A"}));
  }
  {
    const Text_result r = text_terms("A B | C");
    EXPECT_EQ(r.numbers, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(r.groups, (std::vector<std::int64_t>{0, 0, 1}));
  }
  {
    // Brackets give the group to B alone: C is back in group 0, unlike after a semicolon.
    const Text_result r = text_terms("A [B] C");
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.numbers, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(r.groups, (std::vector<std::int64_t>{0, 1, 0}));
  }
  {
    // The minus keeps B out and the repeated A adds nothing.
    const Text_result r = text_terms("A -B site A");
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.numbers, (std::vector<std::int64_t>{3, 6}));
  }
  {
    const Text_result r = text_terms("   ");
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(r.numbers.empty());
    EXPECT_TRUE(r.messages.empty());
  }
  {
    // Five crossed factors are refused as a whole, with no part of the expansion kept. Three are
    // accepted in the comparison above.
    const Text_result r = text_terms("A*B*C*site*row");
    EXPECT_EQ(r.failed, 1);
    EXPECT_TRUE(r.numbers.empty());
  }
  {
    // The stray sign also discards A and x, which stand before it.
    const Text_result r = text_terms("A x = B");
    EXPECT_EQ(r.messages, (std::vector<std::string>{"Unexpected \"=\" in the model line"}));
    EXPECT_TRUE(r.numbers.empty());
  }
  {
    // A trailing comma asks for a continuation line, and there is none to read here.
    const Text_result r = text_terms("A B ,");
    EXPECT_EQ(r.messages, (std::vector<std::string>{"was not expecting to have to read a new line in READMD"}));
  }
  {
    // A blank must follow str(): with C directly behind the bracket the line fails, while the last
    // block, which has the blank, puts A and B in group 1 and C in group 0.
    const Text_result r = text_terms("str(A B)C");
    EXPECT_EQ(r.failed, 1);
  }
  {
    const Text_result r = text_terms("nosuch B");
    EXPECT_EQ(r.failed, 1);
    EXPECT_NE(r.listing.find(" Model term \"nosuch\" is not valid/recognised."), std::string::npos);
  }
  {
    const Text_result r = text_terms("str(A B) C");
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.numbers, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(r.groups, (std::vector<std::int64_t>{1, 1, 0}));
  }
}

// The table is filled to 7499 variables. A is among them, but lin(x) needs a new factor, which
// would be number 7500, and is refused.
TEST(TextModelLines, TheFactorCapMakesATermInvalid) {
  std::vector<Data_variable> many = vars;
  for (int i = static_cast<int>(many.size()); i < 7499; ++i) many.push_back({"v" + std::to_string(i), 2});
  Factor_tables t = test::data_variables(many);
  Communication comm = test::host_flavour();
  std::string line = "!FOWN A lin(x)" + std::string(20, ' ');
  auto len = static_cast<std::int64_t>(line.size());
  Model_terms terms;
  std::map<std::int32_t, std::string> units;
  const Text_output sink = capture_text_output(units);
  Readmd_args a{.out = &sink};
  Error_handler errh;
  readmd(errh, comm, line, len, terms, t, a);
  EXPECT_EQ(a.failed, 1);
}

// aimstrip edits the line in place, hence the copy by value. Trailing blanks are cut so that the
// expected texts need none.
std::string strip(std::string line, std::vector<std::string>& messages, bool& terminated) {
  auto len = static_cast<std::int64_t>(line.size());
  Error_handler errh;
  aimstrip(errh, line, len);
  messages = test::texts(errh);
  terminated = errh.terminate;
  return std::string(without_trailing_blanks(line));
}

TEST(Aimstrip, WordsOfAModelLine) {
  struct Case {
    const char* line;
    const char* result;
    std::vector<std::string> messages;
    bool terminated;
  };
  // A list or range of levels in at() becomes one term per level, while at() without levels is
  // left alone. The starting value 0.5 is stripped behind a minus sign; without that sign the line
  // takes the temporary file branch, which terminates. A chain of five plain names passes, but one
  // that begins with a function is refused and the line comes back empty.
  const std::vector<Case> cases = {
      {" at(site,1:3).x y", " at(site,1).x at(site,2).x at(site,3).x y", {}, false},
      {" at(site, 2 4)", " at(site,2) at(site,4)", {}, false},
      {" at(site)", " at(site)", {}, false},
      {" at(site,3)", " at(site,3)", {}, false},
      {" -ar1(row,0.5).ar1(col) x", " -ar1(row).ar1(col) x", {}, false},
      {" ar1(row,0.5).ar1(col)", "", {"SHOULD NOT BE GETTING HERE - AS IT USES A TEMPORARY FILE??"}, true},
      {" xfa(g,2).h giv(g,1)", " xfa(g,2).h giv(g,1)", {}, false},
      {" A.B.C.D.E x", " A.B.C.D.E x", {}, false},
      {" ar1(a).b.c.d.e x", "", {"Failed to parse ar1(a).b.c.d.e"}, false},
      {" f(x)y", " f(x)y", {"Badly formed model term f(x)y..."}, false},
      {" ar1(row) !< x", "", {"SHOULD NOT BE GETTING HERE - AS IT USES A TEMPORARY FILE??"}, true},
      {" at(site,1:q)", " at(site,1:q)", {"Expected a Number at q  ", "Failed to parse at(site,1:q)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> m;
    bool terminated = false;
    const std::string out = strip(c.line, m, terminated);
    // After a termination the content of the line is not compared, just the message and the flag.
    if (!c.terminated) {
      EXPECT_EQ(out, c.result);
    }
    EXPECT_EQ(m, c.messages);
    EXPECT_EQ(terminated, c.terminated);
  }
}

TEST(Dtslsh, DottedChainsAndNestedLevels) {
  Factor_tables t = test::data_variables(vars);
  Error_handler errh;
  // A.B.C.D picked as A, B, C, D.
  {
    const std::string line = " A.B.C.D ";
    Model_terms list;
    list.terms = Array1<std::int64_t>::sized(12);
    list.groups = Array1<std::int64_t>::sized(12);
    // The last entry is factor 6, site with 3 levels; the name D comes from the line. The chain is
    // folded from the right: C.D has 4 x 3 = 12 levels, B.C.D 3 x 12 = 36 and A.B.C.D 2 x 36 = 72.
    // The four entries give way to factor 13, the full product.
    for (std::int64_t f : {3, 4, 5, 6}) list.terms(++list.count) = f;
    Dtslsh_state st{.dot_count = 3, .dotted = true};
    dtslsh(errh, line, list, st, 9, t, static_cast<std::int64_t>(line.size()));
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.terms(1), n_vars + 3);
    EXPECT_EQ(st.dot_count, 0);
    EXPECT_FALSE(st.dotted);
    test::expect_rows(t, n_vars + 1,
                      {{"C.D", 12, 0, {5, 6, 4, 3}}, {"B.C.D", 36, 0, {4, 11, 3, 12}}, {"A.B.C.D", 72, 0, {3, 12, 2, 36}}});
  }
  // A nested-level form of site (3 levels) and row.
  {
    const std::string line = " site_row ";
    Model_terms list;
    list.terms = Array1<std::int64_t>::sized(12);
    list.groups = Array1<std::int64_t>::sized(12);
    list.terms(++list.count) = 6;
    list.terms(++list.count) = 7;
    // The three levels of site give three factors, which replace the two entries. Each has the 6
    // levels of row and stores its site level as a negative number, -1 to -3. The table still
    // holds the chain from the first block, so the new rows are 14 to 16.
    Dtslsh_state st{.nested = true};
    const std::int64_t first = t.nfact + 1;
    dtslsh(errh, line, list, st, 10, t, static_cast<std::int64_t>(line.size()));
    EXPECT_EQ(list.count, 3);
    test::expect_rows(t, first,
                      {{"si_1.row", 6, 0, {6, 7, -1, 6}}, {"si_2.row", 6, 0, {6, 7, -2, 6}}, {"si_3.row", 6, 0, {6, 7, -3, 6}}});
    EXPECT_EQ(list.terms(3), t.nfact);
  }
  // A factor without levels still gives 1 in the size cells; one entry is left alone.
  {
    std::vector<Data_variable> v = {{"p", 2}, {"q", 0}};
    Factor_tables w = test::data_variables(v);
    w.flevel(2) = 0;
    const std::string line = " p.q ";
    Model_terms list;
    list.terms = Array1<std::int64_t>::sized(8);
    list.groups = Array1<std::int64_t>::sized(8);
    list.terms(++list.count) = 1;
    list.terms(++list.count) = 2;
    Dtslsh_state st{.dot_count = 1, .dotted = true};
    dtslsh(errh, line, list, st, 5, w, 5);
    // The size is 2 x 0 = 0, while the cell for the levels of q holds 1.
    test::expect_rows(w, 3, {{"p.q", 0, 0, {1, 2, 2, 1}}});
    // The list is down to one entry, so there is nothing to join. The flag must be cleared all the
    // same.
    Dtslsh_state one{.dot_count = 1, .dotted = true};
    dtslsh(errh, line, list, one, 5, w, 5);
    EXPECT_EQ(list.count, 1);
    EXPECT_FALSE(one.dotted);
  }
  EXPECT_TRUE(test::texts(errh).empty());
}

// Members are destroyed in reverse order, so root goes before the context it was parsed with.
struct Fown_job {
  Json_context json;
  Json_tree root;
  Factor_tables t = test::data_variables(vars);
  Residual_sections residual;
  Fown_state st;
  Error_handler errh;
  Communication comm = test::host_flavour();
  // ASSERT_NE needs a void function. On failure it leaves run() and not the calling test, which
  // goes on to its own checks.
  void run(const char* text) {
    root = json_parse(json, text);
    ASSERT_NE(root, nullptr);
    handle_fown(errh, comm, json, root.get(), residual, t, st);
  }
  // An unallocated list reads as empty. Otherwise the array is copied to its upper bound, so an
  // unused tail would show up in a comparison.
  std::vector<std::int64_t> blocks() const {
    std::vector<std::int64_t> v;
    if (residual.wald_blocks.allocated())
      for (std::int64_t i = 1; i <= residual.wald_blocks.ubound(); ++i) v.push_back(residual.wald_blocks(i));
    return v;
  }
};

// The first cell holds the number of cells in use, itself included. Each test follows with its
// term count and its factors, negative for those after the semicolon: A B ; C gives 5, then 3,
// then 3, 4, -5.
TEST(Fown, TestTextsBecomeWaldBlocks) {
  {
    Fown_job j;
    j.run(R"({"model":{}})");
    EXPECT_EQ(j.st.fown_given, 0);
    EXPECT_FALSE(j.residual.wald_blocks.allocated());
  }
  {
    Fown_job j;
    j.run(R"({"fown":"!FOWN A B ; C"})");
    EXPECT_EQ(j.st.fown_given, 1);
    EXPECT_EQ(j.st.tests_stored, 1);
    EXPECT_EQ(j.blocks(), (std::vector<std::int64_t>{5, 3, 3, 4, -5}));
    EXPECT_TRUE(test::texts(j.errh).empty());
  }
  {
    Fown_job j;
    // Both members named fown are handled. The second test is appended behind the first, and the
    // first cell grows from 5 to 9.
    j.run(R"({"fown":"!FOWN A B ; C","x":1,"fown":"!FOWN site ; row col"})");
    EXPECT_EQ(j.blocks(), (std::vector<std::int64_t>{9, 3, 3, 4, -5, 3, 6, -7, -8}));
  }
  {
    Fown_job j;
    // A.B is not in the table yet, so it is added as factor 11 and stored as -11. The test is kept
    // despite the two notices.
    j.run(R"({"fown":"!FOWN A ; A.B"})");
    EXPECT_EQ(j.blocks(), (std::vector<std::int64_t>{4, 2, 3, -(n_vars + 1)}));
    EXPECT_EQ(test::texts(j.errh), (std::vector<std::string>{"the fown model information refers to model terms not in the model",
                                                            "fown information: !FOWN A ; A.B"}));
  }
  {
    Fown_job j;
    j.run(R"({"fown":"!FOWN A*B*C*site*row"})");
    // No array, or a first cell of at most 1, both mean that no test was stored.
    EXPECT_FALSE(j.residual.wald_blocks.allocated() && j.residual.wald_blocks(1) > 1);
    const std::vector<std::string> m = test::texts(j.errh);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().rfind("failed to parse the fown directive: ", 0), 0u);
    EXPECT_EQ(j.st.tests_stored, 0);
  }
}

// The test blocks are kept apart from the residual sections, which the
// residual model writes later in the job.
TEST(Fown, BlocksSurviveTheResidualModel) {
  Json_context json;
  const char* text = R"J({"dataset":{"name":"d","number_of_observations":30,"variables":["y","x","A","B","C","site","row","col","g","z"]},
    "model":{"response":"y","fixed":"A","residual":"ar1(row):ar1(col)"},"fown":"!FOWN A ; B"})J";
  Json_tree root = json_parse(json, text);
  ASSERT_NE(root, nullptr);
  Communication comm = test::host_flavour();
  Error_handler s;
  api_standardise_and_expand_json(s, comm, json, root.get(), true);
  ASSERT_FALSE(s.terminate);
  Core_data core;
  Error_handler errh;
  cdt_initialise(core, errh);
  core.factors = test::data_variables(vars);
  Fown_state st;
  // The tests are stored before the model and its residual part are parsed into the same core, the
  // order in which a later write could overwrite them. The factor table has to be in place by now,
  // since the names are looked up in it.
  handle_fown(errh, comm, json, root.get(), core.residual, core.factors, st);
  Json_value* model = json_find_child(root.get(), "model");
  new_parse_linear_model(errh, comm, json, model, core);
  // The residual model is a row by column grid, and 6 x 5 = 30 records fill it.
  core.fit_job.records_stored = 30;
  new_getrcov(errh, comm, json, model, core);
  ASSERT_FALSE(errh.terminate) << test::texts(errh).front();
  ASSERT_TRUE(core.residual.wald_blocks.allocated());
  EXPECT_EQ(core.residual.wald_blocks.ubound(), 4);
  EXPECT_EQ(core.residual.wald_blocks(1), 4);
  EXPECT_EQ(core.residual.wald_blocks(2), 2);
  EXPECT_EQ(core.residual.wald_blocks(3), 3);
  EXPECT_EQ(core.residual.wald_blocks(4), -4);
  // The residual sections hold content of their own, so the unchanged blocks above are not due to
  // a residual model that wrote nothing.
  EXPECT_EQ(core.residual.rcov(1), 3);
}

}  // namespace
}  // namespace tarvex
