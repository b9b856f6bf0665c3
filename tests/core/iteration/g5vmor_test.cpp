// The equation order before reordering and the working-variable table.
#include "iteration/g5vmor.hpp"

#include <gtest/gtest.h>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "iteration/working_variates/aidwvr.hpp"
#include "shared_utilities/file_test_support.hpp"
#include "wv_test_support.hpp"

namespace tarvex {
namespace {

TEST(G5vmor, PairsFollowTheTermsAndMarkTheRefusedType) {
  // The fill of 99 appears in no expected pair, so an element that g5vmor leaves unwritten fails
  // the comparison.
  Array2<std::int64_t> eqorder = Array2<std::int64_t>::sized(2, 6, 99);
  // The counts 2, 0 and 3 need 1 + 2 + 0 + 3 = 6 columns. Column 1 is the leading pair (0, 1),
  // term 1 takes columns 2 and 3, the empty term 2 takes none, and term 3 takes 4 to 6 with its
  // number negated because its type is -999.
  g5vmor(3, Array1<std::int64_t>::from({2, 0, 3}), eqorder, Array1<std::int64_t>::from({0, 5, -999}));
  const std::int64_t want[6][2] = {{0, 1}, {1, 2}, {1, 3}, {-3, 4}, {-3, 5}, {-3, 6}};
  for (std::int64_t p = 1; p <= 6; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(eqorder(1, p), want[p - 1][0]);
    EXPECT_EQ(eqorder(2, p), want[p - 1][1]);
  }
}

TEST(Aidwvr, HeaderAndOneLinePerNonZeroWorkingVariable) {
  test::Temp_dir dir;
  const std::string root = dir.file("job");
  Wv_pool pool = test::wv_pool_with(3, 20);
  std::int64_t hint = 0;
  g5vwvs(pool, hint, 1, 2, 1.5);
  g5vwvs(pool, hint, 1, 5, -0.25);
  g5vwvs(pool, hint, 2, 1, 0.0);  // a list of zeros only writes nothing
  // Record 3 lies outside the range 1 to 2 written below, so 1234.5 must not reach the file.
  g5vwvs(pool, hint, 3, 4, 1234.5);
  Error_handler errh;
  std::int32_t unit = 0;
  aidwvr(errh, {.section = 1, .r0 = 1, .r1 = 2, .file_root = root, .pool = pool, .unit = unit});
  ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
  // A later block appends (records 3.. of the section, lists from node 1 of the block's pool).
  Wv_pool block = test::wv_pool_with(1, 4);
  g5vwvs(block, hint, 1, 3, 2.0);
  // Passing the unit from the first call, still open, continues the same file without a second
  // header. With list_offset 2, record 3 reads list 3 - 2 = 1 but is still printed as 3.
  aidwvr(errh, {.section = 1, .r0 = 3, .r1 = 3, .file_root = root, .pool = block, .unit = unit, .list_offset = 2});
  ASSERT_FALSE(errh.terminate);
  fu_close(unit);
  const std::string want = std::string(aidwvr_header) + "\n" + fformat("(2i7, g14.6)", {std::int64_t{1}, std::int64_t{2}, 1.5}) +
                           "\n" + fformat("(2i7, g14.6)", {std::int64_t{1}, std::int64_t{5}, -0.25}) + "\n" +
                           fformat("(2i7, g14.6)", {std::int64_t{3}, std::int64_t{3}, 2.0}) + "\n";
  EXPECT_EQ(test::read_file(dir.file("job.wvr")), want);
  // The expected text above is built with fformat itself, so this literal pins the layout
  // independently.
  EXPECT_EQ(fformat("(2i7, g14.6)", {std::int64_t{1}, std::int64_t{2}, 1.5}), "      1      2   1.50000    ");
}

TEST(Aidwvr, AnUnopenableFileIsTheOpenersError) {
  Wv_pool pool = test::wv_pool_with(1, 2);
  Error_handler errh;
  std::int32_t unit = 0;
  const std::string root = "/nonexistent-folder-for-tarvex/job";
  aidwvr(errh, {.section = 1, .r0 = 1, .r1 = 1, .file_root = root, .pool = pool, .unit = unit});
  EXPECT_TRUE(errh.terminate);
}

}  // namespace
}  // namespace tarvex
