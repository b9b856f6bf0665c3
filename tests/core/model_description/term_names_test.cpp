// User-facing factor names of every node form in both flavours, factor ids
// by name, call arguments as node, text, integer and real, root terms, and
// the factor ids of a formula.
#include "model_description/term_names.hpp"
#include "core/model_description/model_description_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

using model_description_test::flavour;

// Follows the path from a parsed formula node to a factor id: a name is built from the node, then
// looked up in a table of blank-padded factor names. The helper name_of parses a JSON text, builds
// the name and expects no fatal error, so a table row can hold plain text. The other tests read
// single call arguments in several types, climb from an inner node to the term that holds it, and
// turn whole formulas into lists of ids. Positions and ids count from 1, and a name that is not
// found has id 0.
std::string name_of(const Communication& comm, std::string_view text, bool include_all = false,
                    std::int64_t* kind = nullptr) {
  Json_context json;
  Json_tree t = json_parse(json, text);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a string. The parser's own message is shown on failure.
  EXPECT_NE(t, nullptr) << json.error_message;
  Error_handler errh;
  std::string name;
  get_facname_from_jptr(errh, comm, json, t.get(), name, {.kind = kind, .include_all = include_all});
  EXPECT_FALSE(errh.terminate);
  return name;
}

TEST(GetFacnameFromJptr, EveryNodeFormInBothFlavours) {
  const Communication host = flavour(false);
  const Communication sa = flavour(true);
  struct Case {
    const char* what;
    // A pointer, so that each row can choose one of the two flavours set up above.
    const Communication* comm;
    const char* json;
    const char* name;
    std::int64_t kind;
  };
  // The dsum rows show how much the flavour matters: sat(site,2) is named site_2! for the host and
  // site! standalone, and without a level the host falls back to the call text, sat(site). A part
  // that ends in an exclamation mark is joined to the next without a separator, so site_A! and a
  // give site_A!a. Whole reals lose their decimals: 1.0 is written as 1.
  const std::vector<Case> cases = {
      {"plain term", &host, R"("site")", "site", facname_kind_plain},
      {"function", &host, R"({"name": "ar1", "arguments": ["row"]})", "ar1(row)", facname_kind_function},
      {"dropped argument", &host,
       R"({"name": "f", "arguments": ["a", "b", {"name": "c", "value": 2, "drop_from_facname": true}]})", "f(a,b)",
       facname_kind_function},
      {"not supplied", &host,
       R"({"name": "ar1", "arguments": ["x", {"name": "init", "value": "NoValueSupplied", "supplied": false}]})",
       "ar1(x)", facname_kind_function},
      {"named argument", &host, R"({"name": "uni", "arguments": ["x", {"name": "k", "value": 2}]})", "uni(x,k=2)",
       facname_kind_function},
      {"reals simplified", &host, R"({"name": "pow", "arguments": ["x", 1.0, 0.25]})", "pow(x,1,0.25)",
       facname_kind_function},
      {"wrapped function", &host, R"({"function": {"name": "ar1", "arguments": ["row"]}, "drop": true})",
       "ar1(row)", facname_kind_function},
      {"nested function", &host, R"({"name": "ar1", "arguments": [{"name": "lin", "arguments": ["x"]}]})",
       "ar1(lin(x))", facname_kind_function},
      {"user-facing name", &host, R"j({"name": "coru", "arguments": ["s"], "user_facing_factor_name": "cor(s)"})j",
       "cor(s)", facname_kind_function},
      {"dsum level", &host,
       R"({"name": "sat", "arguments": ["site", 2], "user_facing_factor_name": "dsum"})", "site_2!",
       facname_kind_function},
      {"dsum without level: built from the call", &host,
       R"({"name": "sat", "arguments": ["site"], "user_facing_factor_name": "dsum"})", "sat(site)",
       facname_kind_function},
      {"dsum standalone", &sa, R"({"name": "sat", "arguments": ["site", 2], "user_facing_factor_name": "dsum"})",
       "site!", facname_kind_function},
      {"interaction host", &host, R"({"interaction": ["a", "b", "c"]})", "a:b:c", facname_kind_interaction},
      {"interaction standalone", &sa, R"({"interaction": ["a", "b"]})", "a.b", facname_kind_interaction},
      {"interaction after dsum label", &host,
       R"({"interaction": [{"name": "sat", "arguments": ["site", 1], "user_facing_factor_name": "site_A!"}, "a"]})",
       "site_A!a", facname_kind_interaction},
      {"linked", &host, R"({"linked": ["a", "b"]})", "str(a,b)", facname_kind_linked},
      {"linked with a name", &host, R"({"linked": ["a", "b"], "user_facing_factor_name": "grp1"})", "grp1",
       facname_kind_linked},
      {"named argument alone", &host, R"({"name": "k", "value": 2})", "k=2", facname_kind_other},
      {"named argument blank name", &host, R"({"name": "  ", "value": "x"})", "x", facname_kind_other},
      {"term with values", &host, R"({"term_name": "x", "values": 0.3})", "x", facname_kind_plain},
      {"term_name holding a function", &host, R"({"term_name": {"name": "lin", "arguments": ["x"]}})", "lin(x)",
       facname_kind_plain},
      {"vector", &host, R"([1, "b", 2.5])", "[1,b,2.5]", facname_kind_plain},
      {"nested vector", &host, R"([[1, 2], 3])", "[[1,2],3]", facname_kind_plain},
      {"formula host", &host, R"({"terms": ["a", {"interaction": ["b", "c"]}]})", "a+b:c", facname_kind_other},
      {"formula standalone", &sa, R"({"terms": ["a", {"interaction": ["b", "c"]}]})", "a+b.c", facname_kind_other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row, so a kind left over from the previous row cannot pass for this one.
    std::int64_t kind = -1;
    EXPECT_EQ(name_of(*c.comm, c.json, false, &kind), c.name);
    EXPECT_EQ(kind, c.kind);
  }
}

// An argument marked drop_from_facname is normally left out of the name. With include_all it comes
// back for the node that was passed in, but not for calls nested inside it.
TEST(GetFacnameFromJptr, IncludeAllKeepsDroppedArgumentsOfTheNodeOnly) {
  const Communication host = flavour(false);
  const char* call =
      R"({"name": "exp", "arguments": ["x", {"name": "dist", "value": "d", "drop_from_facname": true}]})";
  EXPECT_EQ(name_of(host, call), "exp(x)");
  EXPECT_EQ(name_of(host, call, true), "exp(x,dist=d)");
  // Here the marked argument belongs to the inner exp call, so it stays out even though
  // include_all is set.
  const char* nested =
      R"({"name": "f", "arguments": [{"name": "exp", "arguments": ["x", {"name": "dist", "value": "d", "drop_from_facname": true}]}]})";
  EXPECT_EQ(name_of(host, nested, true), "f(exp(x))");
}

// An object with values but no term_name offers nothing to build a name from. Trying again with
// the same node would never end, so the function reports an internal error and returns a marker
// text as the name.
TEST(GetFacnameFromJptr, ObjectWithoutTermNameIsAnInternalError) {
  const Communication host = flavour(false);
  Json_context json;
  Json_tree t = json_parse(json, R"({"values": 0.3})");
  Error_handler errh;
  std::string name;
  Json_value* from = nullptr;
  get_facname_from_jptr(errh, host, json, t.get(), name, {.from_node = &from});
  EXPECT_EQ(name, "<ERROR>");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message,
            "calling GET_FACNAME_FROM_JPTR again when p_term == jptr would cause an infinite loop");
  EXPECT_EQ(errh.message(1).etype, etype_internal);
}

// Builds a name table as the lookup expects it, with each entry filled with blanks to the common
// width. A name longer than the width would be cut by the resize, so the width must cover the
// longest name in the test.
Factor_names names(std::vector<std::string> v, std::int64_t width = 8) {
  Factor_names a{.a = {}, .width = width};
  for (std::string& s : v) s.resize(static_cast<std::size_t>(width), ' ');
  a.a = Array1<std::string>::from(std::move(v));
  return a;
}

TEST(GetFactorId, FirstMatchWithinNfact) {
  const Factor_names facnam = names({"site", "row", "a:b", "row", "col"});
  // The name row stands at positions 2 and 4; the first one wins.
  EXPECT_EQ(get_factor_id(5, facnam, "row"), 2);
  // Blanks at the end of the wanted name do not count, just as the padding of the table entries
  // does not.
  EXPECT_EQ(get_factor_id(5, facnam, "row   "), 2);
  EXPECT_EQ(get_factor_id(5, facnam, "a:b"), 3);
  EXPECT_EQ(get_factor_id(4, facnam, "col"), 0);  // never past NFACT
  EXPECT_EQ(get_factor_id(9, facnam, "col"), 5);  // nor past the table
  EXPECT_EQ(get_factor_id(5, facnam, "Row"), 0);
  // A table without entries gives 0 although the count passed in says 5.
  EXPECT_EQ(get_factor_id(5, Factor_names{}, "row"), 0);
}

TEST(GetFunctionArgumentFromJptr, OutputsOrdinalsAndStrictness) {
  const Communication host = flavour(false);
  Json_context json;
  // Five arguments of different forms: a plain name, a named number, a real, a text that is not a
  // number, and a named vector. The positions used below refer to this order.
  Json_tree args = json_parse(json, R"(["site", {"name": "k", "value": 2}, 0.5, "x1", {"name": "lvls", "value": [1, 2]}])");
  Error_handler errh;
  Json_value* v = nullptr;
  std::int64_t i = -1;
  double r = -1.0;
  // Filled in advance, so the first call has to replace the text and not add to it.
  std::string text = "old";

  get_function_argument_from_jptr(errh, host, json, args.get(), 2, {.value_node = &v, .integer_value = &i, .real_value = &r, .text_value = &text});
  // For a named argument the outputs describe the value, not the pair: the node is the second
  // member of the object, and the text is 2 without the k.
  EXPECT_EQ(v, args->child(2)->child(2));
  EXPECT_EQ(i, 2);
  EXPECT_EQ(r, 2.0);
  EXPECT_EQ(text, "2");

  // Outputs that are not asked for are simply left out of the options, and the call works with the
  // text alone.
  get_function_argument_from_jptr(errh, host, json, args.get(), 1, {.text_value = &text});
  EXPECT_EQ(text, "site");
  get_function_argument_from_jptr(errh, host, json, args.get(), 5, {.text_value = &text});
  EXPECT_EQ(text, "[1,2]");

  // Non-strict: 0.5 gives the integer 0 without a message, and the real.
  get_function_argument_from_jptr(errh, host, json, args.get(), 3,
                                  {.integer_value = &i, .real_value = &r, .strict = false});
  EXPECT_EQ(i, 0);
  EXPECT_EQ(r, 0.5);
  EXPECT_EQ(errh.count, 0);

  // Outside the list: reset outputs, no message.
  for (std::int64_t pos : {0, 6}) {
    get_function_argument_from_jptr(errh, host, json, args.get(), pos,
                                    {.value_node = &v, .integer_value = &i, .real_value = &r, .text_value = &text});
    // The node, the real and the text still hold results of the calls above when position 0 is
    // tried, so these checks prove that the outputs are reset. Positions 0 and 6 lie just outside
    // the five arguments.
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(r, 0.0);
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(errh.count, 0);

  struct Case {
    std::int64_t position;
    // Chooses which single output is requested, and with it whether the message speaks of an
    // integer or of a numeric value.
    bool want_integer;
    std::optional<std::string> caller;
    std::string message;
  };
  // The 0.5 at position 3 is a number but not an integer, so it is refused here, although the
  // non-strict call above let it pass. Without a caller the words naming the function drop out of
  // the message.
  for (const Case& c : {Case{3, true, "pol", "invalid 3rd argument supplied to pol, was expecting an integer value"},
                        Case{1, true, std::nullopt, "invalid 1st argument supplied, was expecting an integer value"},
                        Case{4, false, "pow", "invalid 4th argument supplied to pow, was expecting a numeric value"}}) {
    SCOPED_TRACE(c.message);
    Error_handler e;
    // The unwanted output is passed as a null pointer, which means not requested, so one type is
    // tested at a time.
    get_function_argument_from_jptr(e, host, json, args.get(), c.position,
                                    {.caller = c.caller,
                                     .integer_value = c.want_integer ? &i : nullptr,
                                     .real_value = c.want_integer ? nullptr : &r});
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.message(1).message, c.message);
    EXPECT_EQ(e.message(1).ecode, ehc_invalid_syntax);
    EXPECT_TRUE(e.terminate);
  }
}

// From any depth inside a term the climb ends at the node that stands directly in a terms or
// linked list. Inside a dropped term, or with no such list above the node, the result is null and
// no message is given.
TEST(GetRootTermNode, ClimbsToTheTermList) {
  Json_context json;
  Json_tree root = json_parse(json, R"({"random": {"terms": [
      {"interaction": [{"name": "ar1", "arguments": ["row"]}, "col"]},
      {"linked": ["a", {"name": "lin", "arguments": ["x"]}]},
      {"function": {"name": "ar1", "arguments": ["z"]}, "drop": true}]}})");
  Error_handler errh;
  const Json_value* terms = json_find(root.get(), "random.terms");
  // Read from left to right: the first term, its interaction list, the ar1 call, that call's
  // arguments, and the first of them.
  const Json_value* row = terms->child(1)->child(1)->child(1)->child(2)->child(1);
  // Confirms that the chain of positions really ends at the intended node before the result of the
  // climb is judged.
  ASSERT_EQ(json_scalar_text(row), "row");
  const Json_value* found = nullptr;
  get_root_term_node(errh, json, row, found);
  // The answer is the whole interaction, not the ar1 call on the way up, because the call is just
  // one part of the term.
  EXPECT_EQ(found, terms->child(1));
  const Json_value* x = terms->child(2)->child(1)->child(2)->child(2)->child(1);
  get_root_term_node(errh, json, x, found);
  EXPECT_EQ(found, terms->child(2)->child(1)->child(2));  // directly under "linked"
  const Json_value* z = terms->child(3)->child(1)->child(2)->child(1);
  // The result of the previous climb is still in found, so this also shows that it is cleared when
  // there is no answer.
  get_root_term_node(errh, json, z, found);
  EXPECT_EQ(found, nullptr);  // inside a dropped term
  get_root_term_node(errh, json, root.get(), found);
  EXPECT_EQ(found, nullptr);
  // A null node is accepted as input and gives a null result.
  get_root_term_node(errh, json, nullptr, found);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(errh.count, 0);
}

TEST(GetTermIdsFromFormulaJptr, IdsAndUnknownTerms) {
  const Communication host = flavour(false);
  // Twelve characters leave room for the longest names, site:row and ar1(row), which have eight.
  const Factor_names facnam = names({"site", "row", "site:row", "ar1(row)"}, 12);
  Json_context json;
  Json_tree formula = json_parse(json, R"({"terms": ["row", {"interaction": ["site", "row"]}, {"name": "ar1", "arguments": ["row"]}]})");
  Error_handler errh;
  Array1<std::int64_t> ids;
  get_term_ids_from_formula_jptr(errh, host, json, formula.get(), ids, 4, facnam);
  ASSERT_FALSE(errh.terminate);
  // The ids follow the order of the terms in the formula. Each term is matched by its built name:
  // the interaction of site and row becomes site:row, which is entry 3.
  EXPECT_EQ(ids, Array1<std::int64_t>::from({2, 3, 4}));

  // A bare list of terms works as well as an object with a terms member.
  Json_tree list = json_parse(json, R"(["site"])");
  Array1<std::int64_t> ids2;
  get_term_ids_from_formula_jptr(errh, host, json, list.get(), ids2, 4, facnam);
  EXPECT_EQ(ids2, Array1<std::int64_t>::from({1}));

  // The context is put into the message after the word supplied. A blank context counts as none,
  // so the first and the last case expect the same text.
  for (const auto& [context, message] :
       std::vector<std::pair<std::optional<std::string_view>, std::string>>{
           {std::nullopt, "invalid term supplied, col is unknown"},
           {"in the wald request", "invalid term supplied in the wald request, col is unknown"},
           {"   ", "invalid term supplied, col is unknown"}}) {
    SCOPED_TRACE(message);
    // The unknown col stands between two known terms, and exactly one message is expected for the
    // whole formula.
    Json_tree bad = json_parse(json, R"({"terms": ["site", "col", "row"]})");
    Error_handler e;
    Array1<std::int64_t> out;
    get_term_ids_from_formula_jptr(e, host, json, bad.get(), out, 4, facnam, context);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.message(1).message, message);
    EXPECT_TRUE(e.terminate);
  }

  Error_handler e;
  // The id list must come in unallocated, as in the calls above, which each use a fresh array. One
  // that already has a size is refused with the allocation code, even though the formula itself is
  // valid.
  Array1<std::int64_t> already = Array1<std::int64_t>::sized(1);
  get_term_ids_from_formula_jptr(e, host, json, formula.get(), already, 4, facnam);
  EXPECT_EQ(e.terminate_code, ehc_alloc_fail);
}

}  // namespace
}  // namespace tarvex
