// Message dumps, the listing printer and the "error_information" JSON:
// prefixes, block separators, detail lines, member order and presence.
#include "error_handler_output.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "data/g5vcormsg.hpp"

namespace tarvex {
namespace {

// A handler holding: a note with two continuations, an info message with a
// continuation, a warning.
Error_handler blocks_handler() {
  // A continuation belongs to the message added before it, so the order of these calls forms the
  // three blocks of 3, 2 and 1 messages that the dump separates by two lines of dashes.
  Error_handler errh;
  eht_add(errh, "n1", etype_note);
  eht_add(errh, "c1", etype_continuation);
  eht_add(errh, "c2", etype_continuation);
  eht_add(errh, "i1", etype_info);
  eht_add(errh, "c3", etype_continuation);
  eht_add(errh, "w", etype_warning);
  return errh;
}

TEST(ErrorInformationJson, EmptyHandler) {
  // With no messages even the leading blank line is left out, and the JSON is a bare object
  // without the "error_information" member.
  Error_handler errh;
  EXPECT_EQ(eht_to_jstr(errh), "{}");
  // Collects the output by unit. As a unit gets an entry when something is written to it, an empty
  // map shows that neither unit was touched.
  std::map<std::int32_t, std::string> texts;
  eht_dump(errh, capture_text_output(texts), {.unit2 = 7});
  g5vcormsg_print(errh, capture_text_output(texts), 1, 7);
  EXPECT_TRUE(texts.empty());
}

TEST(ErrorInformationJson, MembersInOrderAndPresence) {
  Error_handler errh;
  {
    // Supplies the routine name and the stack. It has to be alive when the JSON is made, because
    // the last "stack" member shows the handler's current stack and not that of a message.
    Frame f(errh, "OUTER");
    // With no code, id, location or values set, those four optional members are left out, but the
    // code is still written, as -987654.
    eht_add(errh, "hello", etype_note);
    // No type is given, just a code, and the message becomes an error that sets the terminate
    // flag; the handler's own terminate members are taken from it.
    eht_add(errh, Eht_add_args{.message = "bad", .ecode = ehc_invalid_input, .iv = 5, .rv = 2.5, .id = 7, .location = 3});
    // Inherits code, id and location from the error before it, but not iv or rv. It also takes
    // over last_in_block, which is therefore false on the error.
    eht_add(errh, "more", etype_continuation);
    const std::string expected =
        R"({"error_information":{"terminate":true,"terminated_in":"OUTER","terminate_etype":4,"terminate_code":3,)"
        R"("messages":[)"
        R"({"etype":"note","ecode":-987654,"ecode_string":"ehc_not_defined","message":"hello","routine":"OUTER",)"
        R"("stack":["OUTER"],"last_in_block":true,"terminate":false,"adjusted":false},)"
        R"({"etype":"error","ecode":3,"ecode_string":"ehc_invalid_input","id":7,"iv":5,"location":3,"rv":2.5,)"
        R"("message":"bad","routine":"OUTER","stack":["OUTER"],"last_in_block":false,"terminate":true,"adjusted":false},)"
        R"({"etype":"continuation","ecode":3,"ecode_string":"ehc_invalid_input","id":7,"location":3,)"
        R"("message":"more","routine":"OUTER","stack":["OUTER"],"last_in_block":true,"terminate":false,"adjusted":false}],)"
        R"("stack":["OUTER"]}})";
    EXPECT_EQ(eht_to_jstr(errh), expected);
    // Reading the text back checks that it is well-formed JSON, which the comparison with a fixed
    // text does not show by itself.
    Json_context ctx;
    EXPECT_NE(json_parse(ctx, eht_to_jstr(errh)), nullptr) << ctx.error_message;
  }
}

TEST(ErrorInformationJson, MinimalMessageAndCodeNames) {
  Error_handler errh;
  eht_initialise(errh);
  errh.stack.mode = est_mode_off;  // no stack copies, no stack member
  // An error type given without a code does not set the terminate flag, in contrast to the message
  // with a code in the test above.
  eht_add(errh, Eht_add_args{.message = "plain", .etype = etype_error});
  // The code alone fills in the rest: type user, the standard text and the terminate flag. The
  // handler's terminate members come from this message, the second one, since the first did not
  // terminate.
  eht_add(errh, Eht_add_args{.ecode = ehc_user_abort});
  Json_context ctx;
  // The tree stays owned by root; the handler's members are added through the plain pointer.
  Json_tree root = json_new_object();
  eht_add_to_jptr(errh, ctx, root.get());  // no name: members go to the parent itself
  EXPECT_EQ(json_print(root.get()),
            R"({"terminate":true,"terminated_in":"","terminate_etype":5,"terminate_code":8,"messages":[)"
            R"({"etype":"error","ecode":-987654,"ecode_string":"ehc_not_defined","message":"plain",)"
            R"("last_in_block":true,"terminate":false,"adjusted":false},)"
            R"({"etype":"user","ecode":8,"ecode_string":"8","message":"User sent an abort code",)"
            R"("last_in_block":true,"terminate":true,"adjusted":false}]})");
}

TEST(MessageDump, BlocksAndPrefixes) {
  // No unit is named in the dump, so the text arrives under 6. The info block has no prefix, and
  // its continuation follows suit, while continuations of the note get an aligned colon.
  std::map<std::int32_t, std::string> texts;
  eht_dump(blocks_handler(), capture_text_output(texts));
  EXPECT_EQ(texts[6],
            "\n"
            "    Note: n1\n"
            "        : c1\n"
            "        : c2\n"
            " ----\n"
            "i1\n"
            "c3\n"
            " ----\n"
            " Warning: w\n");
}

TEST(MessageDump, TitleLocationAndFurtherUnits) {
  // The two messages differ in location, so the filter on unit 7 can drop the first while unit 9
  // shows both.
  Error_handler errh;
  eht_add(errh, Eht_add_args{.message = "a", .etype = etype_note, .location = 1});
  eht_add(errh, Eht_add_args{.message = "b", .etype = etype_note, .location = 2});
  std::map<std::int32_t, std::string> texts;
  eht_dump(errh, capture_text_output(texts),
           {.unit = 7, .unit2 = 9, .unit3 = 7, .location = 2, .title = "Msgs  ", .blank_first = false});
  // The separator is written even for a message the filter then suppresses.
  EXPECT_EQ(texts[7], " Msgs ...\n ----\n    Note: b\n ... Msgs\n");
  // The further unit receives the plain dump: no title, no location filter, and the leading blank
  // line back. The third unit equals the first and is not written twice, as the text of unit 7
  // shows.
  EXPECT_EQ(texts[9], "\n    Note: a\n ----\n    Note: b\n");
  // Uses count, because reading texts[6] would itself create the entry.
  EXPECT_EQ(texts.count(6), 0u);
}

TEST(MessageDump, InternalMessageDetailsAndVerboseState) {
  Error_handler errh;
  // The routine is passed by hand because no Frame is active, which is also why the stack is
  // reported as not available. Values not given print as zero in the detail lines.
  eht_add(errh, Eht_add_args{.message = "boom  ", .etype = etype_internal, .iv = 4, .routine = "R"});
  std::map<std::int32_t, std::string> texts;
  eht_dump(errh, capture_text_output(texts), {.verbose = true, .blank_first = false});
  EXPECT_EQ(texts[6],
            "Internal: boom (error thrown in R)\n"
            "          MSG ID   : 1\n"
            "          CODE     : ehc_not_defined (-987654)\n"
            "          LOCATION : 0\n"
            "          ID       : 0\n"
            "          IV       : 4\n"
            "          RV      :  0.000000000000000E+00\n"
            "          ADJUSTED : F\n"
            "          TERMINATE: T\n"
            "Stack Information: none available\n"
            "Debug Level   : 0\n"
            "Terminate     :     T\n"
            "Terminated in :  R\n"
            "Terminate etype: internal\n"
            "Terminate code: ehc_not_defined (-987654)\n");
}

TEST(MessageDump, VerboseBlockShowsStackOnInnerLines) {
  Error_handler errh;
  {
    // Ends before the dump is made. The stack printed below is therefore the copy kept with the
    // message, not the handler's current stack.
    Frame f(errh, "TOP");
    eht_add(errh, "head", etype_warning);
    eht_add(errh, "tail", etype_continuation);
  }
  std::map<std::int32_t, std::string> texts;
  // Writes into texts on every use, so the same output serves both dumps in this test.
  const Text_output out = capture_text_output(texts);
  // The head is dumped with verbose off (a continuation follows it); the
  // continuation, last of its block, gets the detail lines and its stack.
  eht_dump(errh, out, {.verbose = true, .blank_first = false});
  EXPECT_EQ(texts[6],
            " Warning: head\n"
            "        : tail (error thrown in TOP)\n"
            "          MSG ID   : 2\n"
            "          CODE     : ehc_not_defined (-987654)\n"
            "          LOCATION : 0\n"
            "          ID       : 0\n"
            "          IV       : 0\n"
            "          RV      :  0.000000000000000E+00\n"
            "          ADJUSTED : F\n"
            "          TERMINATE: F\n"
            "Stack Information:\n"
            "    1 TOP\n"
            "Debug Level   : 0\n"
            "Terminate     :     F\n");
  // Output for a unit is appended to what it already holds, so the map is emptied before the
  // single message is dumped.
  texts.clear();
  // A verbose message that is not last in its block writes only its stack.
  emt_dump(errh.message(1), out, 6, true, i_not_defined);
  EXPECT_EQ(texts[6], " Warning: head (error thrown in TOP)\nStack Information:\n    1 TOP\n");
}

TEST(ListingPrint, PrefixesInternalDetailsAndCounts) {
  Error_handler errh;
  // The types are mixed to show the listing's prefixes: user and info have none of their own and
  // print as "Unknown", and just the internal message gets detail lines.
  eht_add(errh, "a note", etype_note);
  eht_add(errh, "an error", etype_error);
  eht_add(errh, "more", etype_continuation);
  eht_add(errh, Eht_add_args{.message = "bug", .etype = etype_internal, .ecode = 3, .iv = 2, .rv = 0.5, .routine = "AIWORK", .id = 9});
  eht_add(errh, "user", etype_user);
  eht_add(errh, "info", etype_info);
  EXPECT_EQ(g5verrlev(errh, 4), 4);  // error, internal, user, info; not the continuation
  std::map<std::int32_t, std::string> texts;
  // No location is given, so messages are not filtered, and blank_after adds the closing empty
  // line.
  g5vcormsg_print(errh, capture_text_output(texts), 1, 7, {.blank_after = true});
  EXPECT_EQ(texts[7],
            "\n"
            "    Note: a note\n"
            "   Error: an error\n"
            "        : more\n"
            "Internal: bug (error thrown in AIWORK)\n"
            "          ID   : 9\n"
            "          CODE : 3\n"
            "          IV   : 2\n"
            "          RV   :  0.500000000000000E+00\n"
            " Unknown: user\n"
            " Unknown: info\n"
            "\n");
}

TEST(ListingPrint, CountOfTheEdgeCase) {
  // The threshold 4 is the number of the error type, so the note stays below it. The continuation
  // is left out although it belongs to an error, which leaves the error and the internal message.
  Error_handler errh;
  eht_add(errh, "n", etype_note);
  eht_add(errh, "e", etype_error);
  eht_add(errh, "c", etype_continuation);
  eht_add(errh, "i", etype_internal);
  EXPECT_EQ(g5verrlev(errh, 4), 2);
}

TEST(ListingPrint, UnitsAndReset) {
  // One print of the same two messages, x at location 5 and y at location 6, with the text for
  // each unit and what remains afterwards. A second unit suppresses the reset even when it equals
  // the first; otherwise the reset removes just the messages of the printed location.
  struct Case {
    const char* name;
    std::int32_t print;
    G5vcormsg_print_args args;
    std::map<std::int32_t, std::string> texts;  // what each unit receives
    std::vector<std::string> left;              // the messages still on the handler
  } const cases[] = {
      {"same second unit prints once, no reset", 1, {.unit2 = 7, .reset = true},
       {{7, "\n Warning: x\n    Note: y\n"}}, {"x", "y"}},
      {"second unit printed with no options, no reset", 1,
       {.unit2 = 6, .location = 6, .blank_before = false, .reset = true},
       {{6, "\n Warning: x\n    Note: y\n"}, {7, "    Note: y\n"}}, {"x", "y"}},
      {"reset of the printed location", 1, {.location = 5, .reset = true}, {{7, "\n Warning: x\n"}}, {"y"}},
      {"print 0 writes nothing", 0, {.reset = true}, {}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a reset takes messages off the handler.
    Error_handler errh;
    eht_add(errh, Eht_add_args{.message = "x", .etype = etype_warning, .location = 5});
    eht_add(errh, Eht_add_args{.message = "y", .etype = etype_note, .location = 6});
    std::map<std::int32_t, std::string> texts;
    g5vcormsg_print(errh, capture_text_output(texts), c.print, 7, c.args);
    // Compares the whole map, so output on a unit that the case does not list is a failure too.
    EXPECT_EQ(texts, c.texts);
    // The sizes must agree before the loop reads the messages by number.
    ASSERT_EQ(errh.count, static_cast<std::int64_t>(c.left.size()));
    for (std::size_t k = 0; k < c.left.size(); ++k) {
      // Messages count from 1, the expected texts from 0.
      EXPECT_EQ(errh.message(static_cast<std::int64_t>(k) + 1).message, c.left[k]);
    }
  }
}

// A job that prints as it goes starts each print after the messages it has
// listed: each message reaches the listing once, and all stay on the handler.
TEST(ListingPrint, PrintsFromAGivenMessageOn) {
  Error_handler errh;
  eht_add(errh, "n1", etype_note);
  eht_add(errh, "c1", etype_continuation);
  eht_add(errh, "w", etype_warning);
  std::map<std::int32_t, std::string> texts;
  const Text_output out = capture_text_output(texts);
  // Lists messages 1 to 3, so the next print has to start at 4.
  g5vcormsg_print(errh, out, 1, 7, {.first = 1});
  eht_add(errh, "n2", etype_notice);
  eht_add(errh, "c2", etype_continuation);
  // The starting message applies to the second unit as well, unlike the location filter: unit 6
  // receives messages 4 and 5 and not the three earlier ones.
  g5vcormsg_print(errh, out, 1, 7, {.unit2 = 6, .reset = true, .first = 4});
  // Starting one past the last message is allowed and writes nothing, not even the leading blank
  // line, so a job can print again when nothing new has been added.
  g5vcormsg_print(errh, out, 1, 7, {.first = errh.count + 1});
  EXPECT_EQ(texts[7], "\n    Note: n1\n        : c1\n Warning: w\n\n  Notice: n2\n        : c2\n");
  EXPECT_EQ(texts[6], "\n  Notice: n2\n        : c2\n");
  {
    SCOPED_TRACE("no reset when printing from a message on");
    // The same reset without a second unit, so here it is the starting message alone that keeps
    // all five messages in place.
    g5vcormsg_print(errh, out, 1, 7, {.reset = true, .first = 4});
    EXPECT_EQ(errh.count, 5);
  }
}

}  // namespace
}  // namespace tarvex
