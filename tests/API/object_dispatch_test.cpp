// The dispatch layer: names of handle codes, the pointer test, and the
// status and message copy of xxx_record_errors.
#include "object_dispatch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// An empty optional leaves the argument to its default: the plain name then carries its code,
// while the descriptive form drops it unless with_code is true. Code 0 has a name of its own,
// whereas an unlisted code such as 5 falls through to <UNKNOWN>, with (5) added only in the plain
// form.
TEST(ObjectDispatch, HandleCodeNames) {
  struct Case {
    std::int64_t code;
    std::optional<bool> with_code;
    std::optional<bool> descriptive;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {111, {}, {}, "handle_for_tvq_object (111)"},
      {222, false, {}, "handle_for_ainv_object"},
      {0, {}, {}, "handle_is_unknown (0)"},
      {-999, {}, {}, "handle_is_invalid (-999)"},
      {-888, {}, {}, "handle_is_null (-888)"},
      {111, {}, true, "an tvq object"},
      {222, {}, true, "an ainv object"},
      {0, {}, true, "an unknown object"},
      {-999, {}, true, "an invalid object"},
      {-888, true, true, "a null object (-888)"},
      {5, {}, true, "<UNKNOWN>"},
      {5, {}, {}, "<UNKNOWN> (5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(handle_for_int_2_string(c.code, c.with_code, c.descriptive), c.expected);
  }
}

TEST(ObjectDispatch, PointerTest) {
  // The start value -5 is none of the expected results, so a call that left status untouched would
  // fail the check.
  std::int32_t status = -5;
  xxx_check_pointers({.code = 0}, &status);
  EXPECT_EQ(status, 1);

  Error_handler errh;
  status = -5;
  xxx_check_pointers({.code = -888}, &status, &errh);
  EXPECT_EQ(status, 0);  // with a handler the status is not changed from its reset
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unknown pointer type, type = -888");
  EXPECT_EQ(errh.message(1).etype, 999);

  Error_handler e2;
  // A known code with a null object pointer sets status to 1 even with a handler, unlike the
  // unknown code above, which shows only in the handler's count.
  xxx_check_pointers({.code = 111}, &status, &e2);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(e2.message(1).message, "unassociated pointer has been supplied for an tvq object");

  Ainv_object ainv;
  xxx_check_pointers({.code = 222, .ainv = &ainv}, &status);
  EXPECT_EQ(status, 0);
}

struct Msg {
  std::int64_t etype;
  bool terminate;
};

TEST(ObjectDispatch, RecordErrorsStatusAndCopy) {
  struct Case {
    std::string name;
    std::vector<Msg> messages;
    std::int32_t status;
  };
  // The expected status is the largest type among the messages, not the last one: 3 then 1 gives
  // -3. It is positive if a message terminates and negative otherwise, so type 4 gives 4 or -4.
  // Continuations (9999) do not compete, so 999 followed by 9999 stays 999, and continuations
  // alone give 0.
  const std::vector<Case> cases = {
      {"continuations only", {{9999, false}, {9999, false}}, 0},
      {"warning then terminating error", {{3, false}, {4, true}}, 4},
      {"warning and note", {{3, false}, {1, false}}, -3},
      {"note only", {{1, false}}, -1},
      {"internal error", {{999, true}, {9999, false}}, 999},
      {"error not terminating", {{4, false}}, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tvq_object obj;
    Error_handler errh;
    // A leading 9999 is added as type 1 and set back after the loop; later continuations go in as
    // they are.
    for (const Msg& m : c.messages) {
      eht_add(errh,
              {.message = "m", .etype = m.etype == 9999 && errh.count == 0 ? 1 : m.etype, .terminate = m.terminate});
    }
    // A handler can hold continuations alone (a message before them was
    // evicted); the first one is set by hand.
    if (c.messages.front().etype == 9999) errh.message(1).etype = 9999;
    std::int32_t status = -77;
    xxx_record_errors({.code = 111, .tvq = &obj}, status, errh);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(obj.error_handler.count, errh.count);
    EXPECT_EQ(obj.error_handler.terminate, errh.terminate);
  }
}

TEST(ObjectDispatch, RecordErrorsWithoutMessagesOrWithoutObject) {
  Ainv_object obj;
  // The object starts with a message of its own, to show that recording an empty handler resets
  // status to 0 but keeps what was recorded before.
  eht_add(obj.error_handler, "earlier", 3);
  Error_handler quiet;
  std::int32_t status = -77;
  xxx_record_errors({.code = 222, .ainv = &obj}, status, quiet);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(obj.error_handler.count, 1);
  EXPECT_EQ(obj.error_handler.message(1).message, "earlier");

  Error_handler errh;
  eht_add(errh, "lost", 4);
  // With no object to copy into, status is 1 and not the 4 of the message, both for an invalid
  // code and for a valid code with a null pointer.
  xxx_record_errors({.code = -999}, status, errh);
  EXPECT_EQ(status, 1);
  xxx_record_errors({.code = 222}, status, errh);
  EXPECT_EQ(status, 1);
}

TEST(ObjectDispatch, DebugDumpFollowsTheOptions) {
  Tvq_object obj;
  EXPECT_FALSE(xxx_debug_dump({.code = 111, .tvq = &obj}, "input_json"));
  obj.options.debug_level = 16;
  EXPECT_TRUE(xxx_debug_dump({.code = 111, .tvq = &obj}, "input_json"));
  EXPECT_FALSE(xxx_debug_dump({.code = 111, .tvq = &obj}, "object"));
  EXPECT_FALSE(xxx_debug_dump({.code = 111}, "input_json"));
  Ainv_object ainv;
  // 1023 includes the bit 16 that enabled the dump above, so the false result here comes from the
  // kind of object, not from the level.
  ainv.debug_level = 1023;
  EXPECT_FALSE(xxx_debug_dump({.code = 222, .ainv = &ainv}, "input_json"));
}

}  // namespace
}  // namespace tarvex
