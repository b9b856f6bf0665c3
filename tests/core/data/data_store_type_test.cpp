// The data store: rows in core (growth, widening, trimming), rows on the
// scratch file (the same rows back, nothing left in the folder), recoding of
// sorted factor columns on reading, reset and the initialise fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "data/data_store_type.hpp"
#include "fit_job/core_data_type.hpp"

namespace tarvex {
namespace {

// Checks a store of data rows that live either in a growing matrix or on a scratch file. Each test
// calls dst_initialise first, writes rows with dst_write_row, and reads them back one at a time,
// mostly through the read helper. Trimming, reset and destruction are judged by the store's own
// fields and by whether its file unit is still open. Faults collect in an Error_handler, so a zero
// count at the end of a test covers the calls before it.
struct Temp_folder {
  std::filesystem::path path;
  Temp_folder() {
    // The process id keeps test programs running at the same time in separate folders. Within one
    // process the name is fixed, so two live instances would share a folder and the first
    // destructor would empty it for both.
    path = std::filesystem::temp_directory_path() / ("data_store_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  // Runs also when a failed ASSERT returns early from the test, so a failing run removes its
  // folder too.
  ~Temp_folder() { std::filesystem::remove_all(path); }
};

// Serves as both the recode table and the factor key wherever a plain read is wanted; the read
// helper pairs it with zero counts.
const Array2<std::int64_t> no_recode;

std::vector<double> read(Data_store& s, Error_handler& errh, std::int64_t r, std::int64_t n) {
  // No row stored by these tests holds -7, so an element that dst_read_row leaves unwritten shows
  // up in the comparison.
  std::vector<double> v(static_cast<std::size_t>(n), -7.0);
  dst_read_row(s, errh, no_recode, v.data(), r, 0, no_recode, 0, n);
  return v;
}

TEST(DataStore, InCoreGrowsWidensAndShrinks) {
  Error_handler errh;
  Data_store s;
  dst_initialise(s, errh);
  for (std::int64_t r = 1; r <= 5; ++r) {
    const std::vector<double> row = {double(r), 10.0 * r, r_missing};
    dst_write_row(s, errh, row.data(), r, 3);
  }
  dst_shrink_to_size(s, errh);
  // The matrix is laid out fields by observations: five rows of three values give 3 x 5. The exact
  // extents hold only because the trim has removed any spare room left by growth.
  EXPECT_EQ(s.row_data.rows(), 3);
  EXPECT_EQ(s.row_data.columns(), 5);
  EXPECT_EQ(s.nrow, 5);
  EXPECT_EQ(s.ncol, 3);
  EXPECT_EQ(read(s, errh, 4, 3), (std::vector<double>{4, 40, r_missing}));
  const std::vector<double> wide = {1, 2, 3, 4, 5};
  // Needs one more column and two more fields than the trimmed 3 x 5 matrix has, so both extents
  // grow at once and the older rows must be carried over to their new positions.
  dst_write_row(s, errh, wide.data(), 6, 5);
  EXPECT_EQ(read(s, errh, 2, 3), (std::vector<double>{2, 20, r_missing}));
  EXPECT_EQ(read(s, errh, 6, 5), wide);
  dst_shrink_to_size(s, errh);
  EXPECT_EQ(s.row_data.rows(), 5);
  EXPECT_EQ(s.row_data.columns(), 6);
  EXPECT_EQ(errh.count, 0);
  // With true the reset keeps the matrix allocated for reuse; without it the memory is released.
  dst_reset(s, true);
  EXPECT_TRUE(s.row_data.allocated());
  dst_reset(s);
  EXPECT_FALSE(s.row_data.allocated());
  EXPECT_EQ(s.nrow, 0);
}

// Rows reserved up front are written in place (the storage never moves), a
// store that already holds rows or lives on the scratch file takes no
// reservation, and rows past the reservation still grow the store.
TEST(DataStore, ReservedRowsAreWrittenInPlace) {
  Error_handler errh;
  Data_store s;
  dst_initialise(s, errh);
  ASSERT_TRUE(dst_reserve(s, 3, 4));
  // Taken after the reservation, so equality later proves that no write or trim reallocated the
  // matrix.
  const double* storage = s.row_data.data();
  for (std::int64_t r = 1; r <= 4; ++r) {
    const std::vector<double> row = {double(r), -double(r), 0.5 * r};
    dst_write_row(s, errh, row.data(), r, 3);
  }
  EXPECT_EQ(s.row_data.data(), storage);
  dst_shrink_to_size(s, errh);
  EXPECT_EQ(s.row_data.data(), storage);  // exactly the rows written: nothing to trim
  EXPECT_EQ(read(s, errh, 3, 3), (std::vector<double>{3, -3, 1.5}));
  EXPECT_FALSE(dst_reserve(s, 3, 100));  // rows already held
  const std::vector<double> fifth = {5, 6, 7};
  // Row 5 lies past the four reserved, so the storage may move here; the saved pointer must not be
  // used after this.
  dst_write_row(s, errh, fifth.data(), 5, 3);
  EXPECT_EQ(read(s, errh, 5, 3), fifth);
  EXPECT_EQ(read(s, errh, 1, 3), (std::vector<double>{1, -1, 0.5}));
  EXPECT_EQ(errh.count, 0);

  Data_store refused;
  dst_initialise(refused, errh);
  EXPECT_FALSE(dst_reserve(refused, 0, 10));
  // Four fields times half the 64-bit maximum is about twice that maximum, so the element count
  // itself overflows and the request has to be turned down without an allocation.
  EXPECT_FALSE(dst_reserve(refused, 4, std::numeric_limits<std::int64_t>::max() / 2));
  EXPECT_FALSE(refused.row_data.allocated());
  EXPECT_EQ(errh.count, 0);  // a hint never reports
}

TEST(DataStore, ScratchGivesTheSameRowsAsInCore) {
  Temp_folder folder;
  Error_handler errh;
  Data_store core, file;
  dst_initialise(core, errh);
  dst_initialise(file, errh, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(dst_open_scratch(file, errh, folder.path.string(), 4));
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-5, 5);
  std::vector<std::vector<double>> rows;
  for (std::int64_t r = 1; r <= 200; ++r) {
    // Field 3 is missing in every seventh row, and field 4 holds the row number, so a record
    // fetched from the wrong place is recognised at once.
    std::vector<double> row = {u(gen), u(gen), r % 7 == 0 ? r_missing : u(gen), double(r)};
    rows.push_back(row);
    dst_write_row(core, errh, row.data(), r, 4);
    dst_write_row(file, errh, row.data(), r, 4);
  }
  dst_shrink_to_size(core, errh);
  dst_shrink_to_size(file, errh);
  // After 200 writes the counter is still 0: rows sent to the scratch file are not counted in
  // nrow.
  EXPECT_EQ(file.nrow, 0);
  EXPECT_FALSE(file.row_data.allocated());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));  // the file has no name there
  // The order jumps forward and then back, so records must be found by number and not by reading
  // on.
  for (std::int64_t r : {1, 57, 200, 3}) {
    EXPECT_EQ(read(core, errh, r, 4), rows[std::size_t(r - 1)]);
    EXPECT_EQ(read(file, errh, r, 4), rows[std::size_t(r - 1)]);
  }
  EXPECT_EQ(errh.count, 0);
  // Saved before the reset, which sets the field to -1; otherwise there would be no unit left to
  // ask about.
  const std::int32_t unit = file.scratch_unit;
  dst_reset(file, true);
  EXPECT_EQ(file.scratch_unit, -1);
  EXPECT_TRUE(file.in_core);
  EXPECT_FALSE(fu_is_open(unit));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

TEST(DataStore, ScratchFaults) {
  Error_handler errh;
  Data_store s;
  dst_initialise(s, errh, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(dst_open_scratch(s, errh, "/no/such/folder/anywhere", 3));
  EXPECT_TRUE(errh.terminate);
  Error_handler e2;
  Data_store t;
  dst_initialise(t, e2, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(dst_open_scratch(t, e2, "", 2));
  const std::vector<double> row = {1, 2, 3};
  dst_write_row(t, e2, row.data(), 4, 3);  // wider than the record
  ASSERT_GE(e2.count, 5);
  EXPECT_EQ(e2.message(1).message, "insufficent memory to hold data and scratch file not available");
  // The 4 comes from the row number passed to the write, as no earlier row was written.
  EXPECT_EQ(e2.message(2).message, "4 records read. Check TEMP directory (e.g. /tmp) is not full (df -k;ls -lt /tmp)");
  Error_handler e3;
  std::vector<double> v(2);
  dst_read_row(t, e3, no_recode, v.data(), 99, 0, no_recode, 0, 2);  // beyond the file
  ASSERT_EQ(e3.count, 1);
  EXPECT_FALSE(e3.terminate);
  dst_reset(t);
}

TEST(DataStore, RecodesSortedFactorColumns) {
  Error_handler errh;
  Data_store s;
  dst_initialise(s, errh);
  const std::vector<double> row = {2.7, 3, r_missing, 0, 1};
  dst_write_row(s, errh, row.data(), 1, 5);
  // Factor A (field 1, three levels, block at 0) and B (field 5, two levels, block at 3);
  // factor C (field 2) is not sorted.
  Array2<std::int64_t> key = Array2<std::int64_t>::sized(5, 3);
  // Each column is one factor. The third entry is where its block starts in the recode table, -1
  // if it is not sorted; the fourth is its field.
  const std::int64_t cols[3][5] = {{0, 3, 0, 1, 1}, {0, 3, -1, 2, 1}, {0, 2, 3, 5, 1}};
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 5; ++r) key(r + 1, c + 1) = cols[c][r];
  Array2<std::int64_t> recode = Array2<std::int64_t>::sized(2, 5);
  const std::int64_t new_codes[5] = {3, 1, 2, 2, 1};
  for (int k = 0; k < 5; ++k) recode(2, k + 1) = new_codes[k];
  std::vector<double> v(5);
  dst_read_row(s, errh, recode, v.data(), 1, 3, key, 5, 5);
  // Field 1: 2.7 is cut to 2, and recode(2, 0 + 2) is 1. Field 5: level 1 gives recode(2, 3 + 1),
  // which is 2. Field 2 keeps its 3.
  EXPECT_EQ(v, (std::vector<double>{1, 3, r_missing, 0, 2}));  // 2.7 is level 2
  dst_read_row(s, errh, recode, v.data(), 1, 3, key, 1, 5);
  EXPECT_EQ(v, row);
  // Missing, zero and negative codes stay.
  const std::vector<double> odd = {r_missing, 0, 0, 0, -1};
  dst_write_row(s, errh, odd.data(), 2, 5);
  dst_read_row(s, errh, recode, v.data(), 2, 3, key, 5, 5);
  EXPECT_EQ(v, odd);
}

TEST(DataStore, DestroyingTheFitStateClosesTheScratchFile) {
  Error_handler errh;
  Core_data core;
  dst_initialise(core.data_store, errh, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(dst_open_scratch(core.data_store, errh, "", 3));
  const std::int32_t unit = core.data_store.scratch_unit;
  EXPECT_TRUE(fu_is_open(unit));
  cdt_destroy(core);
  EXPECT_FALSE(fu_is_open(unit));
}

TEST(DataStore, InitialiseWithExtents) {
  Error_handler errh;
  Data_store s;
  dst_initialise(s, errh, 4, 3);
  // The extents are passed as observations, then fields, the reverse of the matrix's own order.
  EXPECT_EQ(s.row_data.rows(), 3);
  EXPECT_EQ(s.row_data.columns(), 4);
  EXPECT_EQ(errh.count, 0);
  dst_initialise(s, errh, 4, 3);  // matrix not released
  EXPECT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).ecode, -999);
}

}  // namespace
}  // namespace tarvex
