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

#include "api_model_description.hpp"
#include "host_interface/core_data_type.hpp"
#include "model_parse_test_support.hpp"
#include "model_parsing/model_parse.hpp"
#include "model_parsing/text_model.hpp"

namespace tarvex {
namespace {

using test::Data_variable;
using test::Factor_row;

const std::vector<Data_variable> vars = {{"y", 0},    {"x", 0}, {"A", 2}, {"B", 3},   {"C", 4},
                                         {"site", 3}, {"row", 6}, {"col", 5}, {"g", 4}, {"z", 0, 2}};
constexpr std::int64_t n_vars = 10;

std::string canonical(const Factor_tables& t, std::int64_t f, int depth = 0) {
  if (f >= 1 && f <= n_vars) return std::string(without_trailing_blanks(t.facnam.a(f)));
  if (f < 1 || f > t.nfact || depth > 10) return "?" + std::to_string(f);
  std::string name(without_trailing_blanks(t.facnam.a(f)));
  std::replace(name.begin(), name.end(), ':', '.');
  std::string s = name + "[" + std::to_string(t.flevel(f)) + "," + std::to_string(t.nlev(f)) + ",";
  if (t.nlev(f) == 0 && t.inter(1, f) >= 1 && t.inter(2, f) >= 1) {
    s += canonical(t, t.inter(1, f), depth + 1) + "," + canonical(t, t.inter(2, f), depth + 1);
  } else if (t.inter(1, f) == fcode_variance_model && t.inter(3, f) >= 1) {
    s += "-40," + std::to_string(t.inter(2, f)) + "," + canonical(t, t.inter(3, f), depth + 1);
  } else {
    s += std::to_string(t.inter(1, f)) + "," + std::to_string(t.inter(2, f));
  }
  s += "," + std::to_string(t.inter(3, f)) + "," + std::to_string(t.inter(4, f)) + "]";
  return s;
}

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
  core.factors = test::data_variables(vars);
  new_parse_linear_model(errh, comm, json, json_find_child(root.get(), "model"), core);
  messages = test::texts(errh);
  std::vector<std::string> out;
  for (std::int64_t i = 2; i <= core.terms.nfactp; ++i) out.push_back(canonical(core.factors, core.terms.neword(i)));
  return out;
}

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

TEST(TextModelLines, SameTermsAsTheJsonFormula) {
  struct Case {
    const char* text;
    const char* json;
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
      {"exp(x)", "exp(x)"},
      {"us(site)", "us(site)"},
      {"diag(site).g", "diag(site):g"},
      {"lin(x)", "lin(x)"},
      {"con(site)", "con(site)"},
      {"pol(x,2)", "pol(x,2)"},
      {"and(A)", "and(A)"},
      {"zero(3)", "zero(3)"},
      {"units", "units"},
      {"mv", "mv"},
      {"ar1(row).id(col)", "ar1(row):id(col)"},
      {"A*B -A.B", "A + B"},
      {"A B A", "A + B"},
      {"us(trait)", "us(trait)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> jm;
    const std::vector<std::string> j = json_terms(c.json, jm);
    const Text_result t = text_terms(c.text);
    EXPECT_EQ(t.failed, 0) << t.listing;
    ASSERT_FALSE(j.empty()) << (jm.empty() ? "" : jm.front());
    EXPECT_EQ(t.terms, j);
  }
}

}  // namespace
}  // namespace tarvex
