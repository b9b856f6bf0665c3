// The hierarchical-GLM settings record: reset, copy and debug dump.
#include "iteration/glmm/workin.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

TEST(HglmInfo, ResetAndCopy) {
  Hglm_info h;
  h.HLINK = 3;
  h.HDIST = 2;
  h.NHSECT = 1;
  // Four elements of 7 differ from the reset state in both size and content, so the reset has to
  // restore the extent of ten.
  h.HG = Array1<std::int64_t>::sized(4, 7);
  // Taken before the reset, so the checks below show that the copy has its own array.
  const Hglm_info copy = h;
  hit_reset(h);
  EXPECT_EQ(h.HLINK, 0);
  EXPECT_EQ(h.HDIST, 0);
  EXPECT_EQ(h.NHSECT, 0);
  EXPECT_EQ(h.HG.size(), 10);
  EXPECT_EQ(copy.HG.size(), 4);
  EXPECT_EQ(copy.HG(4), 7);
  EXPECT_EQ(copy.HLINK, 3);
}

TEST(HglmInfo, DumpWritesTheFourFieldsUnderTheirNames) {
  Hglm_info h;
  h.NHSECT = 2;
  test::Capture_unit6 cap;
  hit_dump(h, "HGLM");
  const std::string text = cap.text();
  // Each line is searched for separately, so their order in the dump is not tested.
  for (const char* line : {"HLINK           : 0\n", "HDIST           : 0\n", "NHSECT          : 2\n",
                           "HG              : 0 0 0 0 0 0 0 0 0 0\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvex
