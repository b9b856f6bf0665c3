// The allocation guards: a failed allocation (bad_alloc, or length_error for
// a request past the largest size) becomes false, reported as the -999
// message with the size it names (read after the failure when the size is a
// callable) by eht_try_alloc and not at all by alloc_succeeds; a step that
// returns bool stops of its own accord without a message; every other
// exception passes through untouched.
#include "alloc_failure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex {
namespace {

enum class Step_kind { completes, bad_alloc, length_error, stops };

bool run_step(Step_kind kind, std::int64_t& reached) {
  reached = 5;
  switch (kind) {
    case Step_kind::completes: return true;
    case Step_kind::bad_alloc: reached = 40; throw std::bad_alloc();
    case Step_kind::length_error: {
      reached = 41;
      std::vector<double> v;
      v.reserve(v.max_size() + static_cast<std::size_t>(reached - 40));  // past the largest size
      return true;
    }
    case Step_kind::stops: return false;
  }
  return true;
}

TEST(AllocFailure, OutcomesAndTheirMessages) {
  struct Case {
    const char* name;
    Step_kind kind;
    bool done;
    bool message;         // a -999 message is added
    std::int64_t iv;      // its size: the size reached by the failure
  };
  const Case cases[] = {
      {"completes", Step_kind::completes, true, false, 0},
      {"bad_alloc", Step_kind::bad_alloc, false, true, 40},
      {"length_error", Step_kind::length_error, false, true, 41},
      {"stops of its own accord", Step_kind::stops, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t reached = 0;
    Error_handler errh;
    const bool done = eht_try_alloc(
        errh, [&] { return reached; }, [&] { return run_step(c.kind, reached); }, 7);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(errh.terminate, c.message);
    ASSERT_EQ(errh.count, c.message ? 1 : 0);
    if (c.message) {
      const Error_message& m = errh.message(1);
      EXPECT_EQ(m.ecode, -999);
      EXPECT_EQ(m.iv, c.iv);
      EXPECT_EQ(m.id, 7);
      EXPECT_EQ(m.message.substr(0, 25), "Memory allocation failure");
    }
    EXPECT_EQ(alloc_succeeds([&] { return run_step(c.kind, reached); }), c.done);
  }
}

TEST(AllocFailure, AnIntegerSizeAndAVoidStep) {
  Error_handler errh;
  int calls = 0;
  EXPECT_TRUE(eht_try_alloc(errh, 3, [&] { ++calls; }));
  EXPECT_FALSE(eht_try_alloc(errh, std::int64_t{1} << 40, [&] {
    ++calls;
    throw std::bad_alloc();
  }));
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).ecode, -999);
  EXPECT_EQ(errh.message(1).iv, std::int64_t{1} << 40);
}

TEST(AllocFailure, OtherExceptionsPassThrough) {
  Error_handler errh;
  EXPECT_THROW(eht_try_alloc(errh, 1, [] { throw std::runtime_error("not memory"); }), std::runtime_error);
  EXPECT_THROW(alloc_succeeds([] { throw std::out_of_range("not memory"); }), std::out_of_range);
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
