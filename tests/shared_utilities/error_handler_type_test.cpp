// The error handler's adding rules, terminate state, growth and eviction,
// and the routine-name stack with its one-time reports.
#include "error_handler_type.hpp"
#include "string_utilities.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

// One row pairs the arguments of a single eht_add call with the state expected after it. When
// stored is false, only the message count and the handler's terminate flag are checked, so such
// rows just fill etype, ecode and text with 0 and "".
struct Add_case {
  const char* name;
  Eht_add_args args;
  bool stored;
  std::int64_t etype;
  std::int64_t ecode;
  bool terminates;
  std::string text;
};

// Every row runs on a fresh handler. Sharing one would carry the terminate flag from row to row,
// and the two continuation rows would find a message to continue, which is the very case they must
// not have.
TEST(ErrorHandler, AddRulesDecideTypeCodeTextAndTermination) {
  // Code -987654 marks a message that was given no code. An explicit type changes the termination
  // default even when the stored type is the same: {.ecode = 3} ends as type 4 and terminates,
  // while {.etype = 4, .ecode = 3} also ends as type 4 but does not.
  const Add_case cases[] = {
      {"bare text is a non-terminating error", {.message = "oops"}, true, 4, -987654, false, "oops"},
      {"code 3 alone terminates with a blank text", {.ecode = 3}, true, 4, 3, true, ""},
      {"code 1 with text terminates", {.message = "bad json", .ecode = 1}, true, 4, 1, true, "bad json"},
      {"code 6 terminates", {.ecode = 6}, true, 4, 6, true, ""},
      {"code 0 stores nothing", {.message = "x", .etype = 4, .ecode = 0}, false, 0, 0, false, ""},
      {"explicit type 4 with code 3 does not terminate", {.etype = 4, .ecode = 3}, true, 4, 3, false, ""},
      {"type 999 terminates by default", {.message = "bug", .etype = 999}, true, 999, -987654, true, "bug"},
      {"type 999 with terminate false", {.message = "bug", .etype = 999, .terminate = false}, true, 999, -987654, false, "bug"},
      {"type 3 with terminate true", {.message = "w", .etype = 3, .terminate = true}, true, 3, -987654, true, "w"},
      {"abort code with iv", {.ecode = 8, .iv = 5}, true, 5, 8, true, "User sent an abort code, code = 5"},
      {"abort code without iv", {.ecode = 8}, true, 5, 8, true, "User sent an abort code"},
      {"finish code", {.ecode = 9, .iv = 2}, true, 5, 9, false, "User sent a finish code, code = 2"},
      {"alloc failure with size", {.ecode = -999, .iv = 1024}, true, 4, -999, true,
       "Memory allocation failure, failed to allocate memory of size 1024"},
      {"alloc failure without size", {.ecode = -999}, true, 4, -999, true, "Memory allocation failure"},
      {"alloc failure text given wins", {.message = "mine", .ecode = -999, .iv = 7}, true, 4, -999, true, "mine"},
      {"code 7 with text is a non-terminating error", {.message = "io", .ecode = 7}, true, 4, 7, false, "io"},
      {"nothing given stores nothing", {}, false, 0, 0, false, ""},
      {"blank text without code stores nothing", {.message = "   "}, false, 0, 0, false, ""},
      {"continuation with no message before it is an error", {.message = "more", .etype = 9999}, true, 4, -987654, false, "more"},
      {"blank continuation with nothing before stores nothing", {.etype = 9999}, false, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    eht_add(errh, c.args);
    // This has to be an ASSERT, because message(1) is read below and would not exist if a row
    // expected to store something stored nothing.
    ASSERT_EQ(errh.count, c.stored ? 1 : 0);
    EXPECT_EQ(errh.terminate, c.terminates);
    if (!c.stored) continue;
    const Error_message& m = errh.message(1);
    EXPECT_EQ(m.etype, c.etype);
    EXPECT_EQ(m.ecode, c.ecode);
    EXPECT_EQ(m.terminate, c.terminates);
    EXPECT_EQ(m.message, c.text);
    // A message with no continuation is both the head and the end of its block.
    EXPECT_TRUE(m.last_in_block);
    EXPECT_FALSE(m.adjusted);
  }
}

TEST(ErrorHandler, TerminatingMessageRecordsRoutineOnTopOfStack) {
  Error_handler errh;
  eht_enter(errh, "OUTER");
  eht_enter(errh, "INNER");
  // No routine is passed here, so the name is taken from the top of the stack, INNER rather than
  // OUTER.
  eht_add(errh, {.ecode = 3});
  EXPECT_TRUE(errh.terminate);
  ASSERT_TRUE(errh.terminated_in.has_value());
  EXPECT_EQ(*errh.terminated_in, "INNER");
  EXPECT_EQ(errh.message(1).routine, "INNER");
  // Every message gets a copy of the stack (mode 2 after set-up).
  ASSERT_EQ(errh.message(1).stack.count, 2);
  // Message numbers start at 1, but the names inside a stack copy are indexed from 0 with the
  // oldest first, so [1] is the top of a stack of two.
  EXPECT_EQ((*errh.message(1).stack.names)[1].name, "INNER");

  // The first terminating message wins. This one carries its own terminate flag, yet the handler
  // keeps the routine, code 3 and type 4 recorded by the first.
  eht_add(errh, {.message = "second", .ecode = 1, .routine = "OTHER"});
  EXPECT_EQ(*errh.terminated_in, "INNER");
  EXPECT_EQ(errh.terminate_code, 3);
  EXPECT_EQ(errh.terminate_etype, 4);
  EXPECT_TRUE(errh.message(2).terminate);
  // Names must be left in reverse order of entry, since a pop that does not match the top switches
  // the stack off.
  eht_leave(errh, "INNER");
  eht_leave(errh, "OUTER");
  EXPECT_EQ(errh.stack.count, 0);
}

TEST(ErrorHandler, ContinuationInheritsFromMessageBefore) {
  Error_handler errh;
  eht_set_msg_prefix(errh, "P: ");
  eht_add(errh, {.message = "head", .ecode = 7, .routine = "R1", .id = 11, .location = 4});
  // The location 99 given here is ignored: a continuation takes code, routine, id and location
  // from the message before it, so 4 is stored. Only its own text and type 9999 are kept.
  eht_add(errh, {.message = "tail", .etype = 9999, .location = 99});
  ASSERT_EQ(errh.count, 2);
  EXPECT_EQ(errh.message(1).message, "P: head");
  // Adding the tail moves the end-of-block mark from the head to the new message.
  EXPECT_FALSE(errh.message(1).last_in_block);
  const Error_message& c = errh.message(2);
  EXPECT_EQ(c.message, "tail");  // no prefix on a continuation
  EXPECT_EQ(c.etype, 9999);
  EXPECT_EQ(c.ecode, 7);
  EXPECT_EQ(c.routine, "R1");
  EXPECT_EQ(c.id, 11);
  EXPECT_EQ(c.location, 4);
  EXPECT_TRUE(c.last_in_block);
  // The last message is reported by the head of its block, prefix included, and not by the
  // continuation text.
  EXPECT_EQ(eht_last_message(errh), "P: head");
}

TEST(ErrorHandler, DuplicateDetection) {
  Error_handler errh;
  bool dup = false;
  // Passing is_duplicate is enough to switch the comparison on. The first message has nothing to
  // match, so dup stays false and the message is stored.
  eht_add(errh, {.message = "same", .etype = 3, .iv = 1, .is_duplicate = &dup});
  EXPECT_FALSE(dup);
  // The iv values differ, 1 against 2, and the message still counts as a duplicate, so iv takes no
  // part in the comparison. The duplicate is reported but not stored.
  eht_add(errh, {.message = "same", .etype = 3, .iv = 2, .is_duplicate = &dup});
  EXPECT_TRUE(dup);
  EXPECT_EQ(errh.count, 1);
  // With no_duplicates false the match is still reported through dup, but the message is stored
  // all the same, which takes the count to 2.
  eht_add(errh, {.message = "same", .etype = 3, .no_duplicates = false, .is_duplicate = &dup});
  EXPECT_TRUE(dup);
  EXPECT_EQ(errh.count, 2);
  // Without the duplicate arguments nothing is compared.
  eht_add(errh, {.message = "same", .etype = 3});
  EXPECT_EQ(errh.count, 3);
  // A different routine is not a duplicate.
  eht_add(errh, {.message = "same", .etype = 3, .routine = "X", .is_duplicate = &dup});
  // dup was true before this call, so reading false here also shows that the flag is written when
  // no match is found.
  EXPECT_FALSE(dup);
  EXPECT_EQ(errh.count, 4);
}

TEST(ErrorHandler, StorageGrowsByTwentyKeepingMessages) {
  Error_handler errh;
  // Twenty messages fill the first block of storage; the 21st forces a second block of twenty,
  // which gives the size of 40 checked below.
  for (int i = 1; i <= 21; ++i) eht_add(errh, concat({"m", std::to_string(i)}), etype_note);
  ASSERT_EQ(errh.count, 21);
  EXPECT_EQ(errh.messages->size(), 40u);
  // Reading all the texts back shows that growth kept both the contents and the order.
  for (int i = 1; i <= 21; ++i) EXPECT_EQ(errh.message(i).message, concat({"m", std::to_string(i)}));
  // Resetting brings the count to 0 but leaves the storage in place, so count, and not the size of
  // messages, tells how many entries are valid.
  eht_reset(errh);
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(errh.messages->size(), 40u);  // capacity kept for the handler's life
}

TEST(ErrorHandler, ResetByLocationKeepsOthersAndBuffer) {
  Error_handler errh;
  errh.buffer = "buffered";
  eht_set_msg_prefix(errh, "x");
  eht_add(errh, {.message = "a", .etype = 1, .location = 1});
  eht_add(errh, {.message = "b", .etype = 1, .location = 2});
  eht_add(errh, {.message = "c", .etype = 1, .location = 1});
  eht_add(errh, {.message = "d", .etype = 1, .location = 3});
  // Locations are 1, 2, 1, 3, so "a" and "c" go and the rest close up in order: "b" moves from
  // number 2 to 1 and "d" from 4 to 2. Message numbers held across a reset are therefore no longer
  // valid.
  eht_reset(errh, {.location = 1});
  ASSERT_EQ(errh.count, 2);
  // The prefix was joined to the text when the message was added, so it stays in stored messages
  // although the reset clears msg_prefix.
  EXPECT_EQ(errh.message(1).message, "xb");
  EXPECT_EQ(errh.message(2).message, "xd");
  EXPECT_EQ(errh.buffer, "buffered");
  EXPECT_TRUE(errh.msg_prefix.empty());
  // Without a location the reset drops all messages and, unlike the selective form above, the
  // buffer as well.
  eht_reset(errh);
  EXPECT_EQ(errh.count, 0);
  EXPECT_TRUE(errh.buffer.empty());
}

TEST(ErrorHandler, UseBufferAndResetTerminate) {
  Error_handler errh;
  errh.buffer = "from buffer";
  // No message text is given, so use_buffer supplies it from errh.buffer.
  eht_add(errh, {.ecode = 3, .use_buffer = true});
  EXPECT_EQ(errh.message(1).message, "from buffer");
  EXPECT_TRUE(errh.terminate);
  // With reset_terminate the flag, the routine and the code all return to their starting state;
  // the code goes back to -987654, the value that stands for no code.
  eht_reset(errh, {.reset_terminate = true});
  EXPECT_FALSE(errh.terminate);
  EXPECT_FALSE(errh.terminated_in.has_value());
  EXPECT_EQ(errh.terminate_code, -987654);
}

TEST(ErrorHandler, AdjustAndReplaceTerminatingMessage) {
  Error_handler errh;
  eht_add(errh, {.message = "first", .ecode = 3, .routine = "R"});
  eht_add(errh, {.message = "note", .etype = 1});
  // Valid numbers are 1 and 2 here. Both 0 and 3 fall outside and are ignored without an error,
  // which the adjusted flags confirm.
  eht_adjust(errh, {.message = "nothing", .index = 0});
  eht_adjust(errh, {.message = "nothing", .index = 3});
  EXPECT_FALSE(errh.message(1).adjusted);
  EXPECT_FALSE(errh.message(2).adjusted);

  // The terminating message has code 3, so asking for terminate_code 5 matches nothing and the
  // text stays "first".
  eht_replace_terminating_message(errh, {.message = "other code", .terminate_code = 5});
  EXPECT_EQ(errh.message(1).message, "first");

  // Without terminate_code the terminating message is found whatever its code. Fields not passed,
  // such as the routine, keep their values, and clear_terminate lowers the flag on the message and
  // on the handler alike.
  eht_replace_terminating_message(errh, {.message = "replaced", .etype = 3, .clear_terminate = true});
  EXPECT_EQ(errh.message(1).message, "replaced");
  EXPECT_EQ(errh.message(1).etype, 3);
  EXPECT_EQ(errh.message(1).routine, "R");
  EXPECT_TRUE(errh.message(1).adjusted);
  EXPECT_FALSE(errh.message(1).terminate);
  EXPECT_FALSE(errh.terminate);

  // With no index given the newest message is adjusted, here number 2.
  eht_adjust(errh, {.message = "changed"});
  EXPECT_EQ(errh.message(2).message, "changed");
}

TEST(ErrorHandler, AppendCarriesFieldsThroughAddRules) {
  Error_handler a;
  eht_add(a, {.message = "x", .ecode = 3, .iv = 4, .rv = 2.5, .routine = "RA", .id = 9, .location = 2});
  eht_add(a, {.message = "y", .etype = 9999});
  Error_handler b;
  eht_set_msg_prefix(b, "B: ");
  // Messages pass through the adding rules of the receiving handler, so b's prefix goes on the
  // head "x" but not on the continuation "y", and the terminating message raises b's own terminate
  // flag.
  eht_append(b, a);
  ASSERT_EQ(b.count, 2);
  EXPECT_EQ(b.message(1).message, "B: x");
  EXPECT_EQ(b.message(1).iv, 4);
  EXPECT_EQ(b.message(1).rv, 2.5);
  EXPECT_EQ(b.message(1).id, 9);
  EXPECT_TRUE(b.terminate);
  EXPECT_EQ(b.message(2).message, "y");
  // The routine RA reaches the continuation because it belongs to the block headed by "x".
  EXPECT_EQ(b.message(2).routine, "RA");
}

TEST(ErrorHandler, NamesOfTypesAndCodes) {
  EXPECT_EQ(etype_as_string(1), "note");
  EXPECT_EQ(etype_as_string(2), "notice");
  EXPECT_EQ(etype_as_string(3), "warning");
  EXPECT_EQ(etype_as_string(4), "error");
  EXPECT_EQ(etype_as_string(5), "user");
  EXPECT_EQ(etype_as_string(6), "info");
  EXPECT_EQ(etype_as_string(999), "internal");
  EXPECT_EQ(etype_as_string(9999), "continuation");
  // Numbers with no type of their own, such as 7, give "unknown" instead of failing.
  EXPECT_EQ(etype_as_string(7), "unknown");
  EXPECT_EQ(code_as_string(3), "ehc_invalid_input (3)");
  // Passing true as the second argument leaves out the number in brackets.
  EXPECT_EQ(code_as_string(3, true), "ehc_invalid_input");
  // Code 8 has no name, so both forms fall back to the bare number, although eht_add does give
  // that code a meaning.
  EXPECT_EQ(code_as_string(8), "8");
  EXPECT_EQ(code_as_string(8, true), "8");
  EXPECT_EQ(code_as_string(-999), "ehc_alloc_fail (-999)");
  EXPECT_EQ(code_as_string(-987654, true), "ehc_not_defined");
  EXPECT_EQ(code_as_string(0), "ehc_noerror (0)");
  EXPECT_EQ(code_as_string(7, true), "ehc_io");
}

TEST(ErrorHandler, CurrentRoutineName) {
  Error_handler errh;
  // An empty stack gives the placeholder "UNKNOWN", never an empty text.
  EXPECT_EQ(eht_current_rname(errh), "UNKNOWN");
  eht_enter(errh, "A");
  eht_enter(errh, "B");
  EXPECT_EQ(eht_current_rname(errh), "B");
  // The second argument counts levels below the top: with A and B entered, 0 is B, 1 is A and 2
  // runs past the bottom. A negative value is treated as 0.
  EXPECT_EQ(eht_current_rname(errh, 1), "A");
  EXPECT_EQ(eht_current_rname(errh, -3), "B");
  EXPECT_EQ(eht_current_rname(errh, 2), "UNKNOWN");
  eht_leave(errh, "B");
  eht_leave(errh, "A");
  EXPECT_EQ(eht_last_message(errh), "");
}

TEST(ErrorHandler, FrameGuardLeavesOnEveryWayOut) {
  Error_handler errh;
  auto routine = [&](bool early) {
    // The guard enters the routine when it is built and leaves it in its destructor, so both
    // return statements below pop the name without an explicit eht_leave.
    Frame f(errh, "ROUTINE");
    if (early) return 1;
    eht_add(errh, "inside", etype_note);
    return 2;
  };
  EXPECT_EQ(routine(true), 1);
  EXPECT_EQ(routine(false), 2);
  EXPECT_EQ(errh.stack.count, 0);
  // An unbalanced pop would have switched the mode off, so this confirms that each entry was
  // matched by one leave.
  EXPECT_EQ(errh.stack.mode, est_mode_all);
  EXPECT_EQ(errh.message(1).routine, "ROUTINE");
}

TEST(ErrorHandler, ValueSemantics) {
  Error_handler a;
  eht_enter(a, "A");
  eht_add(a, "text", etype_warning);
  // The copy owns its messages and its stack. The message added to b and the name popped from b
  // leave a with one message and one name.
  Error_handler b = a;
  eht_add(b, "more", etype_warning);
  eht_leave(b, "A");
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(b.count, 2);
  EXPECT_EQ(a.stack.count, 1);
  EXPECT_EQ(b.stack.count, 0);
}

// ---------------------------------------------------------------- stack

TEST(ErrorStack, PushPopBalancedWritesNothing) {
  // No set-up call is needed: the first est_add prepares a new stack.
  Error_stack s;
  // Problems with the stack are written to standard error and not returned, so capturing that
  // stream is how these tests see whether a report was made.
  testing::internal::CaptureStderr();
  est_add(s, "A");
  est_add(s, "B");
  est_remove(s, "B");
  est_remove(s, "A  ");  // trailing blanks do not count
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.mode, est_mode_all);
  EXPECT_TRUE(est_has_been_initialised(s));
}

TEST(ErrorStack, PopOnNewStackDoesNothing) {
  Error_stack s;
  testing::internal::CaptureStderr();
  // The stack has never been set up, so there is nothing to compare the name with and the pop is
  // ignored without a report.
  est_remove(s, "A");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  est_add(s, "A");
  EXPECT_EQ(s.count, 1);  // a new stack still sets itself up
}

TEST(ErrorStack, PopOnEmptyActiveStackReportsWithoutTopLines) {
  Error_stack s;
  // Setting the stack up explicitly makes it active while still empty. That is what turns the same
  // pop, silent on a new stack, into a reported error.
  est_initialise(s);
  testing::internal::CaptureStderr();
  est_remove(s, "X");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_REMOVE\n"
            "    Stack size =                     0\n"
            "    RNAME = X\n"
            " Clearing stack and ignoring it going forward\n");
  // After a report the stack is off, which is what keeps later calls from reporting again.
  EXPECT_EQ(s.mode, est_mode_off);
}

TEST(ErrorStack, MismatchedPopReportsOnceAndSwitchesOff) {
  Error_handler errh;
  eht_enter(errh, "A");
  eht_enter(errh, "B");
  testing::internal::CaptureStderr();
  // B is on top, so leaving A is a mismatch. The report shows the size of 2 found before the stack
  // is cleared.
  eht_leave(errh, "A");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_REMOVE\n"
            "    Stack size =                     2\n"
            "    RNAME = A\n"
            "    Top of Stack = B\n"
            " F\n"
            " Clearing stack and ignoring it going forward\n");
  testing::internal::CaptureStderr();
  // These calls are unbalanced on purpose: once the stack is off, pushes and pops are ignored, so
  // none of them writes anything.
  eht_enter(errh, "C");
  eht_leave(errh, "D");
  eht_leave(errh, "E");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(eht_current_rname(errh), "UNKNOWN");
  // Messages now get no stack copy and no default routine.
  eht_add(errh, "msg", etype_note);
  // The default routine is empty here, not the "UNKNOWN" that eht_current_rname returns for the
  // same state.
  EXPECT_EQ(errh.message(1).routine, "");
  EXPECT_EQ(errh.message(1).stack.count, 0);
  // Only a fresh set-up makes it active again.
  est_initialise(errh.stack);
  eht_enter(errh, "F");
  EXPECT_EQ(eht_current_rname(errh), "F");
}

TEST(ErrorStack, GrowthDoublesAndOverflowAt321) {
  Error_stack s;
  // Room for 20 names is doubled when the 21st arrives, so the sizes run 20, 40, 80, 160 and 320.
  for (int i = 1; i <= 21; ++i) est_add(s, concat({"R", std::to_string(i)}));
  EXPECT_EQ(s.names->size(), 40u);
  for (int i = 22; i <= 320; ++i) est_add(s, concat({"R", std::to_string(i)}));
  EXPECT_EQ(s.count, 320);
  EXPECT_EQ(s.names->size(), 320u);
  testing::internal::CaptureStderr();
  // At 320 names the stack does not double again. The new name is reported, not stored, and the
  // whole stack is cleared and switched off.
  est_add(s, "R321");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " Internal Error: Stack issues in ERROR_HANDLER_TYPE:EST_ADD\n"
            "        RNAME  = R321\n"
            "    Stack size =                   320\n"
            " Clearing stack and ignoring it going forward\n");
  EXPECT_EQ(s.mode, est_mode_off);
  EXPECT_EQ(s.count, 0);
  // A stack that has been switched off counts as not initialised, the same answer as for one never
  // set up.
  EXPECT_FALSE(est_has_been_initialised(s));
}

TEST(ErrorStack, CopyFollowsMode) {
  Error_stack s;
  est_add(s, "A");
  est_add(s, "B");
  Error_stack t;
  est_copy(s, t);
  EXPECT_EQ(t.count, 2);
  // The copy is only as long as the names in use, 2, and does not take over the spare room of the
  // source.
  EXPECT_EQ(t.names->size(), 2u);
  EXPECT_EQ((*t.names)[0].name, "A");
  s.mode = est_mode_off;
  // The target still holds two names from the first copy. Copying from a stack that is off must
  // empty it, or stale names would remain.
  est_copy(s, t);
  EXPECT_EQ(t.mode, est_mode_off);
  EXPECT_EQ(t.count, 0);
  EXPECT_FALSE(t.names.has_value());
}

TEST(ErrorStack, TerminatingOnlyModeCopiesIntoTerminatingMessages) {
  Error_handler errh;
  eht_enter(errh, "TOP");
  // The mode is changed directly after the name was entered, so the entry stays on the stack and
  // only the copying into messages changes.
  errh.stack.mode = est_mode_terminating;
  eht_add(errh, "note", etype_note);
  eht_add(errh, {.ecode = 3});
  // The note does not terminate and so gets no copy; the code 3 message does terminate and gets
  // the one name on the stack.
  EXPECT_EQ(errh.message(1).stack.count, 0);
  EXPECT_EQ(errh.message(2).stack.count, 1);
  eht_leave(errh, "TOP");
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Severity follows the type number here. The oldest note block is left alone because a newer one
// of the same low severity exists, and "last" is spared although it is newest, since a notice
// outranks a note.
TEST(ErrorHandler, EvictionRemovesNewestLeastSevereBlock) {
  Error_handler errh;
  eht_add(errh, "first", etype_error);       // 1: type 4
  eht_add(errh, "n1", etype_note);           // 2: type 1
  eht_add(errh, "n1 more", etype_continuation);
  eht_add(errh, "w", etype_warning);         // 4: type 3
  eht_add(errh, "n2", etype_note);           // 5: type 1 (newest of the least severe)
  eht_add(errh, "n2 more", etype_continuation);
  eht_add(errh, "last", etype_notice);       // 7: type 2
  // A note cannot displace a note.
  EXPECT_FALSE(detail::eht_evict_for(errh, etype_note));
  EXPECT_EQ(errh.count, 7);
  // Messages 5 and 6 go together, as a continuation cannot stay without its head. The count falls
  // from 7 to 5 and "last" moves from number 7 to 5.
  ASSERT_TRUE(detail::eht_evict_for(errh, etype_warning));
  ASSERT_EQ(errh.count, 5);
  EXPECT_EQ(errh.message(1).message, "first");
  EXPECT_EQ(errh.message(2).message, "n1");
  EXPECT_EQ(errh.message(3).message, "n1 more");
  EXPECT_EQ(errh.message(4).message, "w");
  EXPECT_EQ(errh.message(5).message, "last");
}

// The only message after the first is an error, which is more severe than the opening note, so
// there is no candidate. Even an incoming internal error then gets no room, and the first message
// itself is not given up.
TEST(ErrorHandler, EvictionNeedsCandidateLessSevereThanFirst) {
  Error_handler errh;
  eht_add(errh, "first", etype_note);
  eht_add(errh, "second", etype_error);
  EXPECT_FALSE(detail::eht_evict_for(errh, etype_internal));
  EXPECT_EQ(errh.count, 2);
}

}  // namespace
}  // namespace tarvex
