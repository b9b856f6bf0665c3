// JSON input error wording: composed messages per kind code, locations
// derived from nodes, ready-made messages with the path continuation,
// duplicate keys, pending JSON errors, interface errors.
#include "json/report_json_error_ib.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

// The parts of a message that most tests here compare. The defaulted equality lets whole vectors
// of lines be checked at once, so an extra or missing message fails as well as a wrong one.
struct Line {
  std::int64_t etype;
  std::int64_t ecode;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Messages are numbered from 1 to count, so the loop starts at 1, and the vector keeps the order
// in which they were reported.
std::vector<Line> lines_of(const Error_handler& errh) {
  std::vector<Line> v;
  for (std::int64_t i = 1; i <= errh.count; ++i)
    v.push_back({errh.message(i).etype, errh.message(i).ecode, errh.message(i).message});
  return v;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Line.
// Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Line& l, std::ostream* os) { *os << "{" << l.etype << ", " << l.ecode << ", \"" << l.text << "\"}"; }

// The context ends with this function while the tree lives on. Tests that need a context for
// reporting make a fresh one, so nothing from the parse is pending in it.
Json_tree parse(std::string_view text) {
  Json_context ctx;
  Json_tree t = json_parse(ctx, text);
  EXPECT_FALSE(ctx.failed) << ctx.error_message;
  return t;
}

TEST(ReportJsonError, ComposedMessagesByCode) {
  struct Case {
    const char* name;
    Report_json_error_args args;
    Line expected;
  };
  // Fields left out of the arguments keep their defaults. Each expected line is type, code and
  // text: the type is 4 unless one is given, and the code is 6 for most kinds, 4 for a key that is
  // not implemented, and unchanged for rje_general.
  const std::vector<Case> cases = {
      {"unknown key", {.key = "mdoel", .code = rje_unknown_key}, {4, 6, "mdoel is an unknown key"}},
      {"unknown key, no location", {.code = rje_unknown_key}, {4, 6, "unknown key"}},
      {"missing key", {.key = "dataset", .path = "root", .code = rje_missing_key}, {4, 6, "missing key root.dataset"}},
      {"missing key, no location", {.code = rje_missing_key}, {4, 6, "missing key "}},
      {"not implemented with value", {.value = "3", .key = "k", .code = rje_not_implemented},
       {4, 4, "the k key (value:3) is not implemented and will be ignored"}},
      {"not implemented without path", {.code = rje_not_implemented},
       {4, 4, "a key has not been implemented and will be ignored"}},
      {"invalid value", {.value = "x", .key = "maxit", .path = "options", .code = rje_invalid_value},
       {4, 6, "x is an invalid value for options.maxit"}},
      {"invalid value, second code, no value", {.key = "k", .code = rje_invalid_value_2}, {4, 6, "invalid value for k"}},
      {"ignored", {.key = "k", .code = rje_value_ignored},
       {4, 6, "value supplied for k has been ignored, probably due to duplicate or conflicting values being supplied"}},
      {"ignored, no location", {.code = rje_value_ignored},
       {4, 6, "a value has been ignored, probably due to duplicate or conflicting values being supplied"}},
      {"not specified", {.key = "y", .path = "model", .code = rje_value_not_specified},
       {4, 6, "a value was not specified for model.y"}},
      {"multiple", {.key = "model", .code = rje_multiple_values},
       {4, 6, "multiple values have been supplied for model when only one was expected"}},
      {"multiple, no location", {.code = rje_multiple_values},
       {4, 6, "multiple values have been supplied when only one was expected"}},
      {"general keeps its code", {.key = "k", .code = rje_general}, {4, rje_general, "something went wrong processing k"}},
      {"default code 6", {.key = "k"}, {4, 6, "something went wrong processing k"}},
      {"index with path", {.path = "predict", .index = 2, .code = rje_general},
       {4, rje_general, "something went wrong processing predict[2]"}},
      {"index with path and key", {.key = "classify", .path = "predict", .index = 3, .code = rje_unknown_key},
       {4, 6, "predict[3].classify is an unknown key"}},
      {"index without path ignored", {.index = 2, .code = rje_general},
       {4, rje_general, "something went wrong processing "}},
      {"blank texts are not given", {.value = "  ", .key = " ", .path = "", .code = rje_invalid_value},
       {4, 6, "invalid value"}},
      {"message type passed on", {.key = "k", .code = rje_value_ignored, .etype = etype_warning},
       {3, 6, "value supplied for k has been ignored, probably due to duplicate or conflicting values being supplied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    report_json_error(errh, c.args);
    // Comparing the full list also proves that a composed message stands alone: its location is
    // part of the wording and adds no second line.
    EXPECT_EQ(lines_of(errh), std::vector<Line>{c.expected});
    // When no routine is given the message carries the reporter's own name.
    EXPECT_EQ(errh.message(1).routine, c.args.routine.value_or("REPORT_JSON_ERROR"));
  }
  Error_handler errh;
  report_json_error(errh, {.key = "k", .code = rje_general});
  EXPECT_FALSE(errh.terminate);  // code 1003 without terminate does not stop
  report_json_error(errh, {.key = "k"});
  EXPECT_TRUE(errh.terminate);  // code 6 without a type is a terminating error
}

TEST(ReportJsonError, ReadyMadeMessageAndPathContinuation) {
  Error_handler errh;
  // A ready-made message is kept word for word, so the location cannot be worked into it and
  // follows on a continuation line, with path and key joined as options.x. The terminate flag is
  // given because code 1003 does not stop by itself.
  report_json_error(errh, {.message = "bad thing", .key = "x", .path = "options", .routine = "MINE", .code = 1003,
                           .terminate = true, .id = 4});
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 1003, "bad thing"},
                                               {9999, 1003, "issue occurred trying to process path: options.x"}}));
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).routine, "MINE");
  EXPECT_EQ(errh.message(2).id, 4);

  Error_handler alone;
  // With neither key nor path there is no location to tell, so no continuation line follows.
  report_json_error(alone, {.message = "just this"});
  EXPECT_EQ(lines_of(alone), (std::vector<Line>{{4, 6, "just this"}}));
}

TEST(ReportJsonError, LocationFromTheNode) {
  Json_tree root = parse(R"({"options": {"maxit": 2.5, "list": [7], "sub": {}}})");
  Json_context json;
  const Json_value* maxit = json_find(root.get(), "options.maxit");
  {
    SCOPED_TRACE("use parent: key, value and path from the node");
    Error_handler errh;
    // The node's own name becomes the key, its scalar the value and its parent's name the path:
    // maxit, 2.5 and options.
    report_json_error(errh, {.code = rje_invalid_value, .json = &json, .node = maxit, .use_parent = true});
    EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 6, "2.5 is an invalid value for options.maxit"}}));
  }
  {
    SCOPED_TRACE("use parent on an element: no key, the array as path");
    Error_handler errh;
    // An array element has no name, so the location is just the parent, list. The path goes up one
    // level and no further, which is why options is not in it.
    report_json_error(errh, {.code = rje_general, .json = &json, .node = json_find(root.get(), "options.list")->child(1),
                             .use_parent = true});
    EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 1003, "something went wrong processing list"}}));
  }
  {
    SCOPED_TRACE("no value from a container");
    Error_handler errh;
    // An object has no scalar text to show, so the wording falls back to the form without a value.
    report_json_error(errh, {.code = rje_invalid_value, .json = &json, .node = json_find(root.get(), "options.sub"),
                             .use_parent = true});
    EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 6, "invalid value for options.sub"}}));
  }
  {
    SCOPED_TRACE("without use parent the node's own name is the path");
    Error_handler errh;
    // This form suits a missing key, which has no node of its own: the caller passes the object
    // that should hold it and names the key.
    report_json_error(errh, {.key = "fixed", .code = rje_missing_key, .json = &json,
                             .node = json_find(root.get(), "options")});
    EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 6, "missing key options.fixed"}}));
  }
  {
    SCOPED_TRACE("given parts win");
    Error_handler errh;
    // The same node as in the first block, but each part the caller gives replaces the one that
    // would be read from it.
    report_json_error(errh, {.value = "v", .key = "k", .path = "p", .code = rje_invalid_value, .json = &json,
                             .node = maxit, .use_parent = true});
    EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 6, "v is an invalid value for p.k"}}));
  }
  {
    SCOPED_TRACE("a pending JSON error hides the node");
    Error_handler errh;
    // While an error is pending nothing is read from the node, so neither 2.5 nor options appears
    // and just the given key is left. Reporting does not clear the pending error either, so the
    // test does that itself.
    json_raise(json, "earlier failure");
    report_json_error(errh, {.key = "k", .code = rje_invalid_value, .json = &json, .node = maxit, .use_parent = true});
    EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 6, "invalid value for k"}}));
    EXPECT_TRUE(json_failed(json));
    json_clear_error(json);
  }
}

TEST(ReportJsonError, DuplicateKeysReportedOnce) {
  Json_tree root = parse(R"({"job": {"model": 1, "x": 2, "model": 3, "model ": 4}})");
  Json_context json;
  Error_handler errh;
  const Json_value* job = json_find(root.get(), "job");
  // However often the key is repeated, one message is written. Its path is the name of the object
  // searched, job. Without further arguments it is an error of type 4.
  report_if_json_key_duplicated(errh, json, job, "model");
  EXPECT_EQ(lines_of(errh),
            (std::vector<Line>{{4, 6, "multiple values have been supplied for job.model when only one was expected"}}));
  Error_handler none;
  // x occurs once, so nothing is reported.
  report_if_json_key_duplicated(none, json, job, "x", etype_warning, false);
  EXPECT_EQ(none.count, 0);
  Error_handler warned;
  // The type and the terminate flag are passed on, so a duplicate can be reported as a warning
  // that lets the run go on.
  report_if_json_key_duplicated(warned, json, job, "model", etype_warning, false);
  EXPECT_EQ(warned.message(1).etype, etype_warning);
  EXPECT_FALSE(warned.terminate);
}

TEST(ParseAnyJsonErrors, TwoLinesThenClear) {
  Json_context json;
  Error_handler errh;
  // With no error pending the call adds nothing, so it can follow any JSON step without a test
  // beforehand.
  parse_any_json_errors(errh, json);
  EXPECT_EQ(errh.count, 0);
  // The failed parse returns null and leaves its error in the context, where the next call picks
  // it up.
  EXPECT_EQ(json_parse(json, "{\"a\": }"), nullptr);
  parse_any_json_errors(errh, json);
  ASSERT_EQ(errh.count, 2);
  EXPECT_EQ(lines_of(errh)[0], (Line{4, 1, "the following error was thrown by the JSON library"}));
  EXPECT_EQ(errh.message(2).etype, etype_continuation);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the parser's own wording open. Column 7 is the closing brace, found where a value
  // should be.
  EXPECT_EQ(errh.message(2).message.rfind("line 1, column 7: ", 0), 0u) << errh.message(2).message;
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).routine, "PARSE_ANY_JSON_ERRORS");
  // Once reported, the error is cleared, so the context can be used again and the same error is
  // not reported twice.
  EXPECT_FALSE(json_failed(json));
}

TEST(ReportInterfaceError, Lines) {
  Error_handler errh;
  // The lines come in a fixed order: message, second message, item, trailing text. The first has
  // type 4 and the others continue it with the same code. The item loses its trailing blanks and
  // gets a lead-in, while the trailing text is written as given.
  report_interface_error(errh, {.message = "unexpected numeric value in model definition", .message2 = "second",
                                .item = "3x  ", .trailing = "y ~ mu + 3x"});
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 6, "unexpected numeric value in model definition"},
                                               {9999, 6, "second"},
                                               {9999, 6, "issue occurred trying to process 3x"},
                                               {9999, 6, "y ~ mu + 3x"}}));
}

TEST(ReplaceChar, FirstCharactersOnly) {
  std::string t = "a,b,c";
  // Both commas change although the pair ",;" is nowhere in the text: the argument is not sought
  // as a whole, its first character is what gets replaced.
  replace_char(t, ",;", " ");
  EXPECT_EQ(t, "a b c");
  std::string u = "abc";
  replace_char(u, "x", "y");
  EXPECT_EQ(u, "abc");
  // An empty search text has no first character to look for, so the string stays as it is.
  replace_char(u, "", "y");
  EXPECT_EQ(u, "abc");
}

}  // namespace
}  // namespace tarvex
