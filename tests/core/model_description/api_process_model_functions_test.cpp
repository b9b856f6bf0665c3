// Model-function calls of a model part: the argument rebuilds (ar1, ieuc,
// exp, uni), every argument-validation message from a fixture, nested calls
// and their flags, family flattening, and, in the full expansion, the special
// functions: at/sat levels, dsum ordering, the grp note, the offset move,
// vm into giv with its "grm_file" entry, the renames and the distance
// coordinates; renamed nodes are visited once.
#include "model_description/api_process_model_functions.hpp"
#include "json/nwk_general_json_utilities.hpp"
#include "core/model_description/model_description_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace tarvex {
namespace {

using model_description_test::canonical;

// Site has labels A, B, C; x is integer-coded; g has labels g1..g3; the host
// dataset K holds a matrix with column labels g3, g1, g2.
constexpr const char* datasets = R"j(
  "dataset": {"name": "d", "number_of_observations": 4, "variables": [
     {"name": "Site", "factor_labels": ["A", "B", "C"]},
     {"name": "x", "field_type": "vt_integer_factor_1_to_n"},
     {"name": "g", "factor_labels": ["g1", "g2", "g3"], "number_of_levels": 3},
     {"name": "h", "field_type": "vt_integer_factor_1_to_n"},
     {"name": "a"}, {"name": "b"}]},
  "dataset": {"name": "K", "number_of_observations": 3, "column_labels": ["g3", "g1", "g2"], "variables": []})j";

// Holds everything one call works on. The part and options pointers point into the tree owned by
// root, so they are usable only while that tree lives. The context is declared before root and is
// therefore destroyed after it.
struct Job {
  Communication comm;
  Json_context json;
  Json_tree root;
  Error_handler errh;
  Json_value* part = nullptr;
  Json_value* options = nullptr;
};

// Wraps the terms in a small but whole job, with empty options and the two datasets, then
// processes the named part. The expand flag chooses between rebuilding the arguments alone and the
// full treatment of the special functions. The result is read from the job afterwards, through the
// terms, the options, the root and the messages.
void run(Job& job, std::string_view part, std::string_view terms, bool expand) {
  ct_reset(job.comm, false);
  const std::string text = std::string("{\"model\": {\"") + std::string(part) + "\": {\"terms\": " +
                           std::string(terms) + "}, \"options\": {}}," + datasets + "}";
  job.root = json_parse(job.json, text);
  // A fatal assertion leaves only this function, and only works in one that returns void. The
  // caller goes on, with the part pointer still null if the parse failed.
  ASSERT_NE(job.root, nullptr) << job.json.error_message;
  job.part = json_find(job.root.get(), "model." + std::string(part));
  job.options = json_find(job.root.get(), "model.options");
  api_process_model_functions(job.errh, job.comm, job.json, job.part,
                              {.options = job.options, .root = job.root.get(), .part = part, .expand = expand});
}

// Prints the terms from the tree as the call left them, so the tests compare whole lists and also
// notice changes to neighbouring terms.
std::string terms_of(const Job& job) { return json_print(json_find_child(job.part, "terms")); }

// Messages are numbered from 1 up to and including the count, hence the loop bounds.
std::vector<std::string> messages(const Error_handler& errh) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

// Runs without expansion, so only the arguments are put in order. A start value, positional or
// named, moves onto the first argument: ar1 with x and 0.3 ends with one argument holding x and
// the value 0.3. An NA start value stays a separate argument and is rewritten as
// "NoValueSupplied".
TEST(ApiProcessModelFunctions, ArgumentRebuilds) {
  struct Case {
    const char* what;
    const char* part;
    const char* terms;
    const char* want;
  };
  // When the first argument is itself a call, it goes under "function" beside "values", while a
  // plain variable goes under "term_name". The two coordinates of ieuc are paired into one fac
  // call, unless a fac call was given already. Arguments that were skipped are filled in when a
  // later one is present, such as k as 0 before n in uni, or an init marked as not supplied before
  // dist in exp.
  const std::vector<Case> cases = {
      {"ar1 positional init", "random", R"j([{"name": "ar1", "arguments": ["x", 0.3]}])j",
       R"j([{"name": "ar1", "arguments": [{"term_name": "x", "values": 0.3}]}])j"},
      {"ar1 named init", "random", R"j([{"name": "ar1", "arguments": ["x", {"name": "init", "value": 0.3}]}])j",
       R"j([{"name": "ar1", "arguments": [{"term_name": "x", "values": 0.3}]}])j"},
      {"ar1 alone", "random", R"j([{"name": "ar1", "arguments": ["x"]}])j",
       R"j([{"name": "ar1", "arguments": ["x"]}])j"},
      {"ar1 init NA", "random", R"j([{"name": "ar1", "arguments": ["x", {"name": "init", "value": "NA"}]}])j",
       R"j([{"name": "ar1", "arguments": ["x", {"name": "init", "value": "NoValueSupplied"}]}])j"},
      {"ar1 positional NA", "random", R"j([{"name": "ar1", "arguments": ["x", "NA"]}])j",
       R"j([{"name": "ar1", "arguments": ["x", "NoValueSupplied"]}])j"},
      {"ieuc pair", "random", R"j([{"name": "ieuc", "arguments": ["x", "y"]}])j",
       R"j([{"name": "ieuc", "arguments": [{"name": "fac", "arguments": ["x", "y"]}]}])j"},
      {"ieuc given fac", "random", R"j([{"name": "ieuc", "arguments": [{"name": "fac", "arguments": ["x", "y"]}]}])j",
       R"j([{"name": "ieuc", "arguments": [{"name": "fac", "arguments": ["x", "y"]}]}])j"},
      {"ieuc pair and init", "random", R"j([{"name": "ieuc", "arguments": ["x", "y", {"name": "init", "value": [0.5]}]}])j",
       R"j([{"name": "ieuc", "arguments": [{"function": {"name": "fac", "arguments": ["x", "y"]}, "values": [0.5]}]}])j"},
      {"exp with dist", "random", R"j([{"name": "exp", "arguments": ["x", {"name": "dist", "value": "d"}]}])j",
       R"j([{"name": "exp", "arguments": ["x", {"name": "init", "value": "NoValueSupplied", "supplied": false},
                                          {"name": "dist", "value": "d", "drop_from_facname": true}]}])j"},
      {"exp positional dist", "random", R"j([{"name": "exp", "arguments": ["x", "NA", "d"]}])j",
       R"j([{"name": "exp", "arguments": ["x", "NoValueSupplied", {"name": "dist", "value": "d", "drop_from_facname": true}]}])j"},
      {"uni defaults", "fixed", R"j([{"name": "uni", "arguments": ["x", {"name": "n", "value": 4}]}])j",
       R"j([{"name": "uni", "arguments": ["x", {"name": "k", "value": 0}, {"name": "n", "value": 4}]}])j"},
      {"dev init dropped", "random", R"j([{"name": "dev", "arguments": ["x", 0.2]}])j",
       R"j([{"name": "dev", "arguments": [{"term_name": "x", "values": 0.2}]}])j"},
      {"nested call", "random", R"j([{"name": "ar1", "arguments": [{"name": "lin", "arguments": ["x"]}, 0.3]}])j",
       R"j([{"name": "ar1", "arguments": [{"function": {"name": "lin", "arguments": ["x"]}, "values": 0.3}]}])j"},
      {"interaction", "random",
       R"j([{"interaction": [{"name": "ar1", "arguments": ["r", 0.5]}, {"name": "ar1", "arguments": ["c"]}]}, "units"])j",
       R"j([{"interaction": [{"name": "ar1", "arguments": [{"term_name": "r", "values": 0.5}]},
                            {"name": "ar1", "arguments": ["c"]}]}, "units"])j"},
      {"no expansion: specials stay", "random",
       R"j([{"name": "grp", "arguments": ["x"]}, {"name": "vm", "arguments": ["g", "K"]}, {"name": "cor", "arguments": ["s"]}])j",
       R"j([{"name": "grp", "arguments": ["x"]}, {"name": "vm", "arguments": ["g", "K"]}, {"name": "cor", "arguments": ["s"]}])j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job job;
    run(job, c.part, c.terms, false);
    // The first message is read only if there is one, so that a passing row does not ask for a
    // message that does not exist.
    EXPECT_EQ(job.errh.count, 0) << (job.errh.count ? job.errh.message(1).message : "");
    EXPECT_EQ(terms_of(job), canonical(c.want));
  }
}

// Each row breaks one rule about arguments, and the message quotes the call written back as text,
// with named arguments as name=value. For ar1, which takes at most two arguments, x, 0.3 and 1
// give the message that counts three. Some rows concern the function itself: an unknown name, one
// not allowed in the part, or an offset inside a call or an interaction.
TEST(ApiProcessModelFunctions, ArgumentMessages) {
  struct Case {
    const char* what;
    const char* part;
    const char* terms;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"named before positional", "random", R"j([{"name": "ar1", "arguments": [{"name": "init", "value": 0.3}, "x"]}])j",
       {"in the function call ar1(init=0.3,x), all positional arguments must preceed all named arguments"}},
      {"too many", "random", R"j([{"name": "ar1", "arguments": ["x", 0.3, 1]}])j",
       {"in the function call ar1(x,0.3,1), 3 arguments were supplied, but at most 2 where expected"}},
      {"unknown name", "random", R"j([{"name": "ar1", "arguments": ["x", {"name": "y", "value": 1}]}])j",
       {"in the function call ar1(x,y=1), y is not a valid argument name"}},
      {"both ways", "random", R"j([{"name": "ar1", "arguments": ["x", 0.3, {"name": "init", "value": 0.4}]}])j",
       {"in the function call ar1(x,0.3,init=0.4), init was supplied as both a positional and named argument"}},
      {"duplicate", "random",
       R"j([{"name": "ar1", "arguments": ["x", {"name": "init", "value": 0.3}, {"name": "init", "value": 0.4}]}])j",
       {"in the function call ar1(x,init=0.3,init=0.4), a duplicate value for init was supplied"}},
      {"required", "random", R"j([{"name": "ieuc", "arguments": ["x"]}])j",
       {"in the function call ieuc(x), argument y is required"}},
      {"bad value", "random", R"j([{"name": "ante", "arguments": ["x", 1.5]}])j",
       {"in the function call ante(x,1.5), expected an integer scalar for argument \"k\""}},
      {"unknown function", "random", R"j([{"name": "ar9", "arguments": ["x"]}])j",
       {"in the function call ar9(x), ar9 is not a recognised model function"}},
      {"wrong part", "fixed", R"j([{"name": "vm", "arguments": ["g", "K"]}])j",
       {"in the function call vm(g,K), vm is not valid in the fixed part of the model"}},
      {"offset as an argument", "fixed", R"j([{"name": "lin", "arguments": [{"name": "offset", "arguments": ["w"]}]}])j",
       {"in the function call offset(w), offset can not be used as an argument to a function call"}},
      {"offset in an interaction", "fixed", R"j([{"interaction": ["a", {"name": "offset", "arguments": ["w"]}]}])j",
       {"in the function call offset(w), offset can not be used as part of an interaction"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job job;
    run(job, c.part, c.terms, false);
    // Comparing the full list shows that one fault gives one message, with no further ones
    // following from it.
    EXPECT_EQ(messages(job.errh), c.want);
    EXPECT_TRUE(job.errh.terminate);
    // These are mistakes in what the user wrote, so each carries the syntax code, unlike the
    // functions that are refused as not available.
    for (std::int64_t i = 1; i <= job.errh.count; ++i) EXPECT_EQ(job.errh.message(i).ecode, ehc_invalid_syntax);
  }
}

// A call without a "name" must stop the run with a message instead of being passed over. Only the
// word name is looked for in the text, so the rest of the wording may change.
TEST(ApiProcessModelFunctions, MissingNameIsReported) {
  Job job;
  run(job, "random", R"j([{"arguments": ["x"]}])j", false);
  EXPECT_TRUE(job.errh.terminate);
  // This check is fatal because the next line reads message 1, which has to exist.
  ASSERT_GE(job.errh.count, 1);
  EXPECT_NE(job.errh.message(1).message.find("name"), std::string::npos);
}

// A family description ends up without an "arguments" list: each named argument becomes a member
// of the family object itself. An NA value is rewritten as "NoValueSupplied" on the way, as it is
// in model calls.
TEST(ApiHandleFamilyArguments, Flattening) {
  Json_context json;
  Error_handler errh;
  Json_tree family = json_parse(json, R"j({"name": "binomial", "arguments": [{"name": "link", "value": "logit"},
                                                                             {"name": "dispersion", "value": "NA"}]})j");
  api_handle_family_arguments(errh, json, family.get());
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(json_print(family.get()),
            canonical(R"j({"name": "binomial", "link": "logit", "dispersion": "NoValueSupplied"})j"));

  // An empty argument list still has to be removed, leaving only the name.
  Json_tree empty = json_parse(json, R"j({"name": "gaussian", "arguments": []})j");
  api_handle_family_arguments(errh, json, empty.get());
  EXPECT_EQ(json_print(empty.get()), canonical(R"j({"name": "gaussian"})j"));

  // A separate handler is used so that the count and message 1 belong to this failing call alone.
  Error_handler bad;
  Json_tree positional = json_parse(json, R"j({"name": "binomial", "arguments": ["logit"]})j");
  api_handle_family_arguments(bad, json, positional.get());
  ASSERT_GE(bad.count, 1);
  EXPECT_EQ(bad.message(1).message, "was expecting only named arguments in a family description");
  // A positional argument at this stage is reported as an internal error, not as a mistake in the
  // user's input.
  EXPECT_EQ(bad.message(1).etype, etype_internal);
  EXPECT_TRUE(bad.terminate);
}

// Levels given as labels are turned into their position among the factor's labels, counted from 1.
// Site has A, B and C, so B becomes 2 and the quoted 'C' becomes 3. The call as the user wrote it
// is kept beside the numbers where the row shows a user-facing name, which the vector row and the
// level 1 row do not have.
TEST(SpecialFunctions, AtAndSatLevels) {
  struct Case {
    const char* what;
    const char* terms;
    const char* want;
  };
  // The flag "already_processed" is set once the levels are resolved, which keeps a later visit
  // from treating the numbers as new input. A call with no levels is left without the flag.
  const std::vector<Case> cases = {
      {"label", R"j([{"name": "at", "arguments": ["Site", "B"]}])j",
       R"j([{"name": "at", "arguments": ["Site", 2], "user_facing_factor_name": "at(Site,B)", "already_processed": true}])j"},
      {"quoted label", R"j([{"name": "at", "arguments": ["Site", "'C'"]}])j",
       R"j([{"name": "at", "arguments": ["Site", 3], "user_facing_factor_name": "at(Site,'C')", "already_processed": true}])j"},
      {"labels", R"j([{"name": "at", "arguments": ["Site", ["A", "C"]]}])j",
       R"j([{"name": "at", "arguments": ["Site", [1, 3]], "already_processed": true}])j"},
      {"integer factor", R"j([{"name": "sat", "arguments": ["x", 2]}])j",
       R"j([{"name": "sat", "arguments": ["x", 2], "user_facing_factor_name": "sat(x,2)", "already_processed": true}])j"},
      {"integer factor level 1", R"j([{"name": "at", "arguments": ["x", 1]}])j",
       R"j([{"name": "at", "arguments": ["x", 1], "already_processed": true}])j"},
      {"no levels: left as it is", R"j([{"name": "at", "arguments": ["Site"]}])j",
       R"j([{"name": "at", "arguments": ["Site"]}])j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job job;
    run(job, "fixed", c.terms, true);
    EXPECT_EQ(job.errh.count, 0) << (job.errh.count ? job.errh.message(1).message : "");
    EXPECT_EQ(terms_of(job), canonical(c.want));
  }

  // Holds input that must be refused, with the messages expected for it.
  struct Bad {
    const char* terms;
    std::vector<std::string> want;
  };
  // Site has three labels, so level 4 is out of range and a second message gives the bounds 1 and
  // 3. An unknown label such as D gets no bounds. A level of 1.5 is neither an integer nor a
  // label, and a variable that is not in the dataset is refused before any level can be matched.
  for (const Bad& b : std::vector<Bad>{
           {R"j([{"name": "at", "arguments": ["Site", "D"]}])j",
            {"in the function call at(Site,D), D is not a valid level for variable Site"}},
           {R"j([{"name": "at", "arguments": ["Site", 4]}])j",
            {"in the function call at(Site,4), 4 is not a valid level for variable Site", "expecting a value between 1 and 3"}},
           {R"j([{"name": "at", "arguments": ["Site", 1.5]}])j",
            {"in the function call at(Site,1.5), invalid factor level supplied, expected either an integer or string"}},
           {R"j([{"name": "at", "arguments": ["nosuch", 1]}])j",
            {"in the function call at(nosuch,1), variable nosuch is not in the supplied dataset"}},
       }) {
    SCOPED_TRACE(b.terms);
    Job job;
    run(job, "fixed", b.terms, true);
    EXPECT_EQ(messages(job.errh), b.want);
    EXPECT_TRUE(job.errh.terminate);
  }
}

// A dsum becomes one interaction per term and level, placed where the call stood, so "units" stays
// last. The terms vary slowest: a at A, a at B, b at A, b at B. Code that relies on the order of
// the residual sections depends on this.
TEST(SpecialFunctions, DsumOrder) {
  Job job;
  run(job, "residual",
      R"j([{"name": "dsum", "arguments": [{"terms": ["a", "b"]}, "Site", ["A", "B"]]}, "units"])j", true);
  // The streamed message is evaluated only when the check fails, and then there is a message 1 to
  // read.
  ASSERT_EQ(job.errh.count, 0) << job.errh.message(1).message;
  const char* sat = R"j({"name": "sat", "arguments": ["Site", %d], "already_processed": true, "user_facing_factor_name": "Site_%s!"})j";
  // Fills in one sat call with its level number and label. The filled text is well under the 256
  // characters of the buffer, so nothing is cut off.
  auto s = [&](int level, const char* label) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, sat, level, label);
    return std::string(buffer);
  };
  const std::string want = "[{\"interaction\": [" + s(1, "A") + ", \"a\"]}, {\"interaction\": [" + s(2, "B") +
                           ", \"a\"]}, {\"interaction\": [" + s(1, "A") + ", \"b\"]}, {\"interaction\": [" +
                           s(2, "B") + ", \"b\"]}, \"units\"]";
  EXPECT_EQ(terms_of(job), canonical(want));
}

// Without a levels argument, dsum uses each label of its factor, which gives three terms for Site.
// The inner interaction is merged into the new one, so the result has three members, sat, a and b,
// and not an interaction nested inside another.
TEST(SpecialFunctions, DsumOwnLevelsAndInteractions) {
  Job job;
  run(job, "residual", R"j([{"name": "dsum", "arguments": [{"terms": [{"interaction": ["a", "b"]}]}, "Site"]}])j", true);
  ASSERT_EQ(job.errh.count, 0) << job.errh.message(1).message;
  const Json_value* terms = json_find_child(job.part, "terms");
  ASSERT_EQ(terms->child_count(), 3);  // one per label of Site
  // Children are counted from 1, and so are factor levels, so the same index picks the term and
  // states the level its sat call must have.
  for (std::int64_t i = 1; i <= 3; ++i) {
    const Json_value* inter = json_find_child(terms->child(i), "interaction");
    ASSERT_EQ(inter->child_count(), 3);
    EXPECT_EQ(json_scalar_text(json_find(inter->child(1), "name")), "sat");
    EXPECT_EQ(json_find(inter->child(1), "arguments")->child(2)->integer(), i);
    EXPECT_EQ(json_scalar_text(inter->child(2)), "a");
    EXPECT_EQ(json_scalar_text(inter->child(3)), "b");
  }
}

// Levels may be one vector shared by all terms, or a vector of vectors with one entry per term.
// These cases cover the second form and the two ways of getting it wrong.
TEST(SpecialFunctions, DsumLevelLists) {
  {
    Job job;
    run(job, "residual", R"j([{"name": "dsum", "arguments": [{"terms": ["a", "b"]}, "Site", [["A"], ["A", "B"]]]}])j", true);
    ASSERT_EQ(job.errh.count, 0) << job.errh.message(1).message;
    // The first list goes with a and the second with b, so a gets one level and b gets two, which
    // makes three terms.
    EXPECT_EQ(json_find_child(job.part, "terms")->child_count(), 3);
  }
  {
    Job job;
    // One entry is a vector and the other a plain label, so the argument is neither of the two
    // accepted forms.
    run(job, "residual", R"j([{"name": "dsum", "arguments": [{"terms": ["a", "b"]}, "Site", [["A"], "B"]]}])j", true);
    EXPECT_EQ(messages(job.errh),
              std::vector<std::string>{"in the function call dsum(a+b,Site,[[A],B]), expected the levels argument to "
                                       "either be a vector or a vector of vectors"});
  }
  {
    Job job;
    // There is one list of levels for two terms, so b would have none. The second message gives
    // both counts.
    run(job, "residual", R"j([{"name": "dsum", "arguments": [{"terms": ["a", "b"]}, "Site", [["A"]]]}])j", true);
    EXPECT_EQ(messages(job.errh),
              (std::vector<std::string>{"in the function call dsum(a+b,Site,[[A]]), expected the number of elements in "
                                        "the levels argument to match the number of terms",
                                        "number of terms: 2, number of elements in levels: 1"}));
  }
}

// The grp call is replaced by its argument, and the user is told with a note, which must not stop
// the run.
TEST(SpecialFunctions, GrpIsReplacedWithANote) {
  Job job;
  run(job, "random", R"j([{"name": "grp", "arguments": ["x"]}, "units"])j", true);
  EXPECT_FALSE(job.errh.terminate);
  EXPECT_EQ(messages(job.errh), std::vector<std::string>{"in the function call grp(x), the use of the grp function is "
                                                         "not required. This term will be treated as if just x was "
                                                         "supplied instead"});
  EXPECT_EQ(job.errh.message(1).etype, etype_note);
  EXPECT_EQ(terms_of(job), canonical(R"j(["x", "units"])j"));

  // A plain string cannot carry the drop flag, so a dropped grp call has to become an object with
  // the variable under "term_name" and the flag kept. Losing the flag would turn a removed term
  // into an added one.
  Job dropped;
  run(dropped, "random", R"j([{"function": {"name": "grp", "arguments": ["x"]}, "drop": true}])j", true);
  EXPECT_FALSE(dropped.errh.terminate);
  EXPECT_EQ(terms_of(dropped), canonical(R"j([{"term_name": "x", "drop": true}])j"));
}

// The offset is not a term to be fitted, so it leaves the term list and its variable is stored
// under "offset" in the options.
TEST(SpecialFunctions, OffsetMovesToTheOptions) {
  Job job;
  // The ar1 call follows the offset on purpose. Taking the offset out moves it one place forward,
  // and its rebuilt argument shows that the walk did not step over it.
  run(job, "fixed", R"j(["mu", {"name": "offset", "arguments": ["w"]}, {"name": "ar1", "arguments": ["x", 0.3]}])j", true);
  EXPECT_EQ(job.errh.count, 0);
  EXPECT_EQ(terms_of(job), canonical(R"j(["mu", {"name": "ar1", "arguments": [{"term_name": "x", "values": 0.3}]}])j"));
  EXPECT_EQ(json_print(job.options), canonical(R"j({"offset": "w"})j"));

  // The options hold one offset, so a second one is an error rather than a replacement of the
  // first.
  Job twice;
  run(twice, "fixed", R"j([{"name": "offset", "arguments": ["w"]}, {"name": "offset", "arguments": ["v"]}])j", true);
  ASSERT_EQ(twice.errh.count, 1);
  EXPECT_EQ(twice.errh.message(1).message, "multiple offsets have been supplied in the model, was only expecting one");
  EXPECT_EQ(twice.errh.message(1).ecode, ehc_invalid_syntax);
  EXPECT_EQ(twice.errh.message(1).etype, etype_error);
  EXPECT_TRUE(twice.errh.terminate);
}

// Each vm call turns into a giv call that refers to its matrix by number, and the matrix itself is
// described by a "grm_file" entry at the root. The factor is recoded too, so that its levels
// follow the order of the matrix columns.
TEST(SpecialFunctions, VmBecomesGiv) {
  Job job;
  run(job, "random", R"j([{"name": "vm", "arguments": ["g", "K"]}, {"name": "vm", "arguments": ["g", "K"]}])j", true);
  ASSERT_EQ(job.errh.count, 0) << job.errh.message(1).message;
  const char* giv = R"j({"name": "giv", "arguments": ["g", 1], "user_facing_factor_name": "vm(g,K)", "already_processed": true})j";
  EXPECT_EQ(terms_of(job), canonical(std::string("[") + giv + ", " + giv + "]"));
  // Both calls name K, so they must share one entry and both refer to number 1.
  EXPECT_EQ(json_count_named_children(job.json, job.root.get(), "grm_file"), 1);
  EXPECT_EQ(json_print(json_find_child(job.root.get(), "grm_file")), canonical(R"j({"name": "K", "type": "ft_data"})j"));
  // Variables are counted from 1, in the order Site, x, g, h, so child 3 is g.
  const Json_value* g = json_find(job.root.get(), "dataset.variables")->child(3);
  // The labels of g are replaced by the column labels of K, in the order g3, g1, g2, and the old
  // ones are kept to recode from. Data stored as level 1, which was g1, therefore belongs to level
  // 2 afterwards. The call that caused the change is recorded for use in messages.
  EXPECT_EQ(json_print(g), canonical(R"j({"name": "g", "recode_factor_labels_from": ["g1", "g2", "g3"],
       "number_of_levels": 3, "factor_labels": ["g3", "g1", "g2"], "recode_factor_labels_because": "vm(g,K)"})j"));
}

// The options of vm describe the matrix, not the term, so they move to the "grm_file" entry: singG
// with PSD becomes "psd" and invert is copied as a flag.
TEST(SpecialFunctions, VmOptions) {
  Job job;
  run(job, "random",
      R"j([{"name": "vm", "arguments": ["h", "K", {"name": "singG", "value": "PSD"}, {"name": "invert", "value": true}]}])j",
      true);
  ASSERT_EQ(job.errh.count, 0) << job.errh.message(1).message;
  EXPECT_EQ(json_print(json_find_child(job.root.get(), "grm_file")),
            canonical(R"j({"name": "K", "type": "ft_data", "invert": true, "psd": true})j"));
  EXPECT_EQ(json_find(job.part, "terms")->child(1)->child(2)->child_count(), 2);  // only two arguments remain
  // h is an integer-coded factor without labels of its own. It takes the labels of K, loses its
  // field type, and has 0 in place of a list of old labels to recode from.
  const Json_value* h = json_find(job.root.get(), "dataset.variables")->child(4);
  EXPECT_EQ(json_print(h), canonical(R"j({"name": "h", "factor_labels": ["g3", "g1", "g2"],
       "recode_factor_labels_from": 0, "recode_factor_labels_because": "vm(h,K,singG=PSD,invert=true)"})j"));

  Job ldet;
  run(ldet, "random", R"j([{"name": "vm", "arguments": ["h", "K", {"name": "ldet", "value": 1.5}]}])j", true);
  ASSERT_EQ(ldet.errh.count, 0) << ldet.errh.message(1).message;
  EXPECT_EQ(json_print(json_find_child(ldet.root.get(), "grm_file")),
            canonical(R"j({"name": "K", "type": "ft_data", "ldet": 1.5})j"));

  // The value of singG must be one of three words, and the message lists them.
  Job bad;
  run(bad, "random", R"j([{"name": "vm", "arguments": ["h", "K", {"name": "singG", "value": "XX"}]}])j", true);
  EXPECT_EQ(messages(bad.errh),
            std::vector<std::string>{"invalid value supplied for singG: XX, was expecting one of: PD, ND or PSD"});
}

// A factor can follow the column order of only one matrix. A second recoding is accepted if it
// asks for the same labels, as when the same call appears alone and inside an interaction.
TEST(SpecialFunctions, VmRecodingConflict) {
  Job job;
  run(job, "random",
      R"j([{"name": "vm", "arguments": ["g", "K"]}, {"interaction": [{"name": "vm", "arguments": ["g", "K"]}, "a"]}])j",
      true);
  EXPECT_EQ(job.errh.count, 0);  // same labels: no conflict

  Job conflict;
  // The job is put together by hand because the earlier recoding has to be placed on g after
  // parsing and before processing, which the run helper leaves no room for. The communication
  // flavour must then be set here as well.
  ct_reset(conflict.comm, false);
  // An earlier recoding for another call, with other labels.
  const std::string text = std::string("{\"model\": {\"random\": {\"terms\": [{\"name\": \"vm\", \"arguments\": [\"g\", \"K\"]}]}, "
                                       "\"options\": {}},") + datasets + "}";
  conflict.root = json_parse(conflict.json, text);
  Json_value* g = json_find(conflict.root.get(), "dataset.variables")->child(3);
  // Marks g as already recoded on behalf of a call with another matrix, while its labels are still
  // g1, g2, g3. The call with K wants g3, g1, g2, so the two disagree and the run must report it.
  json_add_integer(conflict.json, g, "recode_factor_labels_from", 0);
  json_add_string(conflict.json, g, "recode_factor_labels_because", "vm(g,M)");
  conflict.part = json_find(conflict.root.get(), "model.random");
  api_process_model_functions(conflict.errh, conflict.comm, conflict.json, conflict.part,
                              {.options = json_find(conflict.root.get(), "model.options"),
                               .root = conflict.root.get(), .part = "random", .expand = true});
  EXPECT_EQ(messages(conflict.errh),
            (std::vector<std::string>{"g is already flagged as needing recoding, and the levels are not the same",
                                      "this is likely to be due to multiple inconsistent calls to the vm() function"}));
}

// Several functions are only other names for a structure and are renamed, with the text the user
// wrote kept as the user-facing name.
TEST(SpecialFunctions, RenamesAndDistance) {
  struct Case {
    const char* what;
    const char* terms;
    const char* want;
  };
  // The flag "already_processed" matters most for sfa, which becomes fa, because fa is itself
  // renamed to xfa. A second visit would turn sfa into xfa. The rows with grp inside check this,
  // since replacing the inner call must not send the walk over the outer one again. For exp, the
  // distance moves onto x as "coord" and is left out of the user-facing name.
  const std::vector<Case> cases = {
      {"cor", R"j([{"name": "cor", "arguments": ["Site"]}])j",
       R"j([{"name": "coru", "arguments": ["Site"], "user_facing_factor_name": "cor(Site)", "already_processed": true}])j"},
      {"sfa", R"j([{"name": "sfa", "arguments": ["Site", 2]}])j",
       R"j([{"name": "fa", "arguments": ["Site", 2], "user_facing_factor_name": "sfa(Site,2)", "already_processed": true}])j"},
      {"fa", R"j([{"name": "fa", "arguments": ["Site", 2]}])j",
       R"j([{"name": "xfa", "arguments": ["Site", 2], "user_facing_factor_name": "fa(Site,2)", "already_processed": true}])j"},
      // A nested replacement does not make the renamed call be visited again.
      {"sfa around grp", R"j([{"name": "sfa", "arguments": [{"name": "grp", "arguments": ["Site"]}, 2]}])j",
       R"j([{"name": "fa", "arguments": ["Site", 2], "user_facing_factor_name": "sfa(grp(Site),2)", "already_processed": true}])j"},
      {"corh around grp", R"j([{"name": "corh", "arguments": [{"name": "grp", "arguments": ["Site"]}]}])j",
       R"j([{"name": "coruh", "arguments": ["Site"], "user_facing_factor_name": "corh(grp(Site))", "already_processed": true}])j"},
      {"exp distance", R"j([{"name": "exp", "arguments": ["x", {"name": "dist", "value": "d"}]}])j",
       R"j([{"name": "exp", "arguments": [{"term_name": "x", "coord": "d"},
            {"name": "init", "value": "NoValueSupplied", "supplied": false}], "user_facing_factor_name": "exp(x)"}])j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job job;
    run(job, "random", c.terms, true);
    // Only a stop counts as a failure here, as the rows with grp raise a note. The last message is
    // shown because a note may come before the error.
    EXPECT_FALSE(job.errh.terminate) << (job.errh.count ? job.errh.message(job.errh.count).message : "");
    EXPECT_EQ(terms_of(job), canonical(c.want));
  }
}

// A one-coordinate spatial call on a variate (a and b have no levels) takes
// the variate's distinct values as points, written fac(a); a variable with
// levels keeps its level numbers; mat's two coordinates pair into fac(a, b).
TEST(SpecialFunctions, SpatialCallsOnVariatesTakeTheirValuesAsPoints) {
  struct Case {
    const char* what;
    const char* terms;
    const char* want;
  };
  // A start value still ends up beside the new fac call, as gauh with 0.3 shows. The integer
  // factor x and the labelled factor Site are left as they are, since they have levels already.
  const std::vector<Case> cases = {
      {"exp on a variate", R"j([{"name": "exp", "arguments": ["a"]}])j",
       R"j([{"name": "exp", "arguments": [{"name": "fac", "arguments": ["a"]}]}])j"},
      {"gauh on a variate with a start value", R"j([{"name": "gauh", "arguments": ["a", 0.3]}])j",
       R"j([{"name": "gauh", "arguments": [{"function": {"name": "fac", "arguments": ["a"]}, "values": 0.3}]}])j"},
      {"exp on an integer factor", R"j([{"name": "exp", "arguments": ["x"]}])j",
       R"j([{"name": "exp", "arguments": ["x"]}])j"},
      {"mat on a variate", R"j([{"name": "mat", "arguments": ["a"]}])j",
       R"j([{"name": "mat", "arguments": [{"name": "fac", "arguments": ["a"]}]}])j"},
      {"mat on two variates", R"j([{"name": "mat", "arguments": ["a", "b"]}])j",
       R"j([{"name": "mat", "arguments": [{"name": "fac", "arguments": ["a", "b"]}]}])j"},
      {"mat on a factor", R"j([{"name": "mat", "arguments": ["Site"]}])j",
       R"j([{"name": "mat", "arguments": ["Site"]}])j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job job;
    run(job, "random", c.terms, true);
    EXPECT_FALSE(job.errh.terminate) << (job.errh.count ? job.errh.message(job.errh.count).message : "");
    EXPECT_EQ(terms_of(job), canonical(c.want));
  }
  Job job;
  // A variate already places its points by its own values, so a separate list of distances would
  // give the positions twice, and the call is refused even though four distances match the four
  // observations.
  run(job, "residual", R"j([{"name": "exp", "arguments": ["a", {"name": "dist", "value": [1, 2, 4, 7]}]}])j", true);
  EXPECT_TRUE(job.errh.terminate);
  EXPECT_EQ(messages(job.errh),
            (std::vector<std::string>{"in the function call exp(a,dist=[1,2,4,7]), a is a variate, whose values are the "
                                      "positions of its points: leave dist out (dist gives one distance for each level "
                                      "of a factor)"}));
}

// The inner cor call and the copy that dsum makes of it are both in reach of the walk. The copy
// has to bring its renamed state along, so that it is not processed as a new call.
TEST(SpecialFunctions, DsumCopiesOfRenamedTermsAreNotVisitedTwice) {
  Job job;
  run(job, "residual", R"j([{"name": "dsum", "arguments": [{"terms": [{"name": "cor", "arguments": ["x"]}]}, "Site", ["A"]]}])j",
      true);
  EXPECT_FALSE(job.errh.terminate) << (job.errh.count ? job.errh.message(1).message : "");
  // The sat call for the level is the first member of the interaction and the copied term is the
  // second.
  const Json_value* inter = json_find_child(json_find_child(job.part, "terms")->child(1), "interaction");
  ASSERT_NE(inter, nullptr);
  EXPECT_EQ(json_scalar_text(json_find_child(inter->child(2), "name")), "coru");
}

// These calls are well formed and known by name, but there is no structure to fit for them. They
// are refused with their own code, so that this can be told apart from a syntax error.
TEST(SpecialFunctions, FunctionsWithoutAStructureAreRefused) {
  struct Case {
    const char* terms;
    const char* message;
  };
  for (const Case& c : {Case{R"j([{"name": "mtrn", "arguments": ["x", "y"]}])j",
                             "in the function call mtrn(x,y), the model function mtrn is not available for fitting in this version"},
                        Case{R"j([{"name": "ilvh", "arguments": ["x", "y"]}])j",
                             "in the function call ilvh(x,y), the model function ilvh is not available for fitting in this version"},
                        Case{R"j([{"name": "ric", "arguments": ["g", "K"]}])j",
                             "in the function call ric(g,K), the model function ric is not available for fitting in this version"}}) {
    SCOPED_TRACE(c.terms);
    Job job;
    run(job, "random", c.terms, true);
    EXPECT_EQ(messages(job.errh), std::vector<std::string>{c.message});
    EXPECT_EQ(job.errh.message(1).ecode, ehc_not_implemented);
    EXPECT_TRUE(job.errh.terminate);
    // The same call without expansion must pass with no message, so the refusal belongs to the
    // expansion step and not to the checks on arguments.
    Job shown;
    run(shown, "random", c.terms, false);  // the input shown back is not refused
    EXPECT_EQ(shown.errh.count, 0);
  }
}

// Processing a part a second time must leave its terms alone. The list has one of each kind that
// could go wrong: a rename, a label turned into a number, a vm turned into giv and a start value
// moved onto its argument.
TEST(SpecialFunctions, WalkingTwiceChangesNothing) {
  Job job;
  run(job, "random",
      R"j([{"name": "cor", "arguments": ["Site"]}, {"name": "at", "arguments": ["Site", "B"]},
          {"name": "vm", "arguments": ["g", "K"]}, {"name": "ar1", "arguments": ["x", 0.3]}])j",
      true);
  // A fatal check, since comparing two walks means nothing if the first one stopped early.
  ASSERT_FALSE(job.errh.terminate);
  const std::string once = terms_of(job);
  // Runs on the same tree and handler, so the input is now the output of the first walk, with the
  // resolved numbers and the rebuilt arguments in it.
  api_process_model_functions(job.errh, job.comm, job.json, job.part,
                              {.options = job.options, .root = job.root.get(), .part = "random", .expand = true});
  EXPECT_FALSE(job.errh.terminate) << (job.errh.count ? job.errh.message(job.errh.count).message : "");
  EXPECT_EQ(terms_of(job), once);
}

}  // namespace
}  // namespace tarvex
