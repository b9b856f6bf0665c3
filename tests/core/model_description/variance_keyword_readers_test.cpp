// Both model readers take variance models from the one keyword table: every
// keyword called on a factor, written on a text model line or given in a
// job's model tree, makes the same factor row, which carries the keyword's
// structure code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../model_parsing/model_parse_test_support.hpp"
#include "model_description/model_terms_to_factors.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "model_parsing/text_model.hpp"
#include "model_description/variance_model_keywords.hpp"

namespace tarvex {
namespace {

const std::vector<test::Data_variable> site_only = {{"y", 0}, {"site", 6}};
constexpr std::int64_t site = 2;

test::Factor_row from_text(const std::string& term, std::vector<std::string>& messages) {
  Factor_tables t = test::data_variables(site_only);
  const Communication comm = test::host_flavour();
  std::string line = term;
  auto len = static_cast<std::int64_t>(line.size());
  temporarily_pad_this_line(line, len);
  Error_handler errh;
  Tv_pickds_args a;
  std::int64_t cursor = 1;
  const std::int64_t f = tv_pickds(errh, comm, line, cursor, t, a, len);
  messages = test::texts(errh);
  if (f < 1 || f > t.nfact) return {};
  return test::row_of(t, f);
}

test::Factor_row from_tree(const std::string& keyword, std::vector<std::string>& messages) {
  Factor_tables t = test::data_variables(site_only);
  const Communication comm = test::host_flavour();
  Json_context json;
  const std::string text = R"([{"name":")" + keyword + R"(","arguments":["site"]}])";
  Json_tree terms = json_parse(json, text);
  if (terms == nullptr) return {};
  std::int64_t ntrt = 1, counter = 0, group = 0;
  Term_walk w{.t = t, .ntrt = ntrt};
  Term_list list;
  Error_handler errh;
  loop_over_terms_from_jptr(errh, comm, json, terms.get(), "random", counter, group, w, list);
  messages = test::texts(errh);
  if (list.count != 1 || list.factors(1) < 1 || list.factors(1) > t.nfact) return {};
  return test::row_of(t, list.factors(1));
}

TEST(VarianceKeywordReaders, TextLineAndModelTreeMakeTheSameRow) {
  for (const Variance_keyword& k : variance_keywords) {
    const std::string keyword(k.letters);
    // The pedigree and known-matrix models need a pedigree factor or a
    // registered matrix; "lin" on a factor is the design function in both
    // readers, "xfa" on the text line.
    if (k.code == scode_ainv || k.code == scode_giv || keyword == "lin" || keyword == "xfa") continue;
    SCOPED_TRACE(keyword);
    std::vector<std::string> text_messages, tree_messages;
    const test::Factor_row text = from_text(keyword + "(site)", text_messages);
    const test::Factor_row tree = from_tree(keyword, tree_messages);
    EXPECT_EQ(text_messages, tree_messages);
    EXPECT_EQ(text.name, keyword + "(site)");
    EXPECT_EQ(inter_at(text.inter, inter_code), fcode_variance_model);
    EXPECT_EQ(inter_at(text.inter, inter_structure_code), k.code);
    EXPECT_EQ(inter_at(text.inter, inter_wrapped), site);
    EXPECT_EQ(tree.name, text.name);
    EXPECT_EQ(tree.flevel, text.flevel);
    EXPECT_EQ(tree.nlev, text.nlev);
    EXPECT_EQ(tree.inter, text.inter);
  }
}

}  // namespace
}  // namespace tarvex
