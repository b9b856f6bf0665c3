// Saved equation sizes: reset and the labelled dump.
#include "numerics/saved_sizes_type.hpp"

#include <gtest/gtest.h>

#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

TEST(SavedSizes, ResetAndDump) {
  Saved_sizes s{.SMTX_LX = 12, .SMTX_A = 3400};
  test::Capture_unit6 capture;
  sst_dump(s);
  EXPECT_EQ(capture.text(),
            "Saved sizes ...\n"
            "SMTX_LX         : 12\n"
            "SMTX_A          : 3400\n"
            "... Saved sizes\n");
  sst_reset(s);
  EXPECT_EQ(s.SMTX_LX, 0);
  EXPECT_EQ(s.SMTX_A, 0);
}

}  // namespace
}  // namespace tarvex
