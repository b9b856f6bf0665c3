// The exception boundary of the exported functions: nothing escapes, and
// what was thrown becomes a terminating message.
#include "api_boundary.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "tarvex_api.h"

namespace tarvex {
namespace {

TEST(ApiBoundary, ExceptionsBecomeMessages) {
  Error_handler errh;
  EXPECT_TRUE(api_call(&errh, [] {}));
  EXPECT_EQ(errh.count, 0);

  EXPECT_FALSE(api_call(&errh, [] { throw std::bad_alloc(); }));
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).ecode, -999);
  EXPECT_EQ(errh.message(1).etype, 4);
  EXPECT_EQ(errh.message(1).message, "Memory allocation failure");
  EXPECT_TRUE(errh.terminate);

  Error_handler e2;
  EXPECT_FALSE(api_call(&e2, [] { throw std::runtime_error("boom"); }));
  EXPECT_EQ(e2.message(1).message, "unexpected internal failure: boom");
  EXPECT_EQ(e2.message(1).etype, 999);

  Error_handler e3;
  EXPECT_FALSE(api_call(&e3, [] { throw 42; }));
  EXPECT_EQ(e3.message(1).message, "unexpected internal failure: unknown exception");
  EXPECT_FALSE(api_call(nullptr, [] { throw 1; }));
}

// The public header compiles as C++ and a null status is simply not written.
TEST(ApiBoundary, NullStatusIsIgnored) {
  void* h = nullptr;
  ctvq_initialise(nullptr, &h, "TVQ", 3);
  EXPECT_EQ(h, nullptr);
  ctvq_process(nullptr, &h, "{}", 2);
  int status = -1;
  ctvq_initialise(&status, &h, "TVQ", 3);
  EXPECT_EQ(status, 0);
  ctvq_cleanup(&h);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
}  // namespace tarvex
