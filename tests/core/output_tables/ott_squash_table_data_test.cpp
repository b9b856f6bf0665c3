// The copy of a table's data into host buffers: the worked example of three
// rows with two real, one integer and two string columns in both orders,
// single columns, the too-small path (sizes written back, nothing copied),
// tables with only texts, the refusals, and 64-bit integers through the
// 4-byte and 8-byte copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output_tables/output_table_type.hpp"

namespace tarvex {
namespace {

using namespace std::string_literals;

// Columns in display order: R1, S1, I1, R2, S2.
Output_table example_table() {
  // The table reports into its own handler, which is gone when the table is returned, so a broken
  // fixture has to show up here through the count check at the end.
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "TABLE_EX", {.nrows = 3});
  ott_add_column(t, errh, ot_col_type_real, "R1");
  ott_add_column(t, errh, ot_col_type_string, "S1");
  ott_add_column(t, errh, ot_col_type_integer, "I1");
  ott_add_column(t, errh, ot_col_type_real, "R2");
  ott_add_column(t, errh, ot_col_type_string, "S2");
  const char* s1[] = {"a", "bb", "ccc"};
  const char* s2[] = {"x", "", "yz"};
  for (int r = 0; r < 3; ++r) {
    ott_next_row(t, errh);
    // One call fills one row's cells of one type: the two reals go to R1 and R2 in the order those
    // columns were added, whatever stands between them. Row 2 gets 11 and 21.
    ott_set_real_values(t, errh, 10.0 + r, 20.0 + r);
    ott_set_integer_values(t, errh, 100 + r);
    // With a terminating null for each text, S1 takes 2 + 3 + 4 = 9 characters and S2 takes 2 + 1
    // + 3 = 6. The 15 used as text capacity below is their sum.
    ott_set_string_values(t, errh, s1[r], s2[r]);
  }
  EXPECT_EQ(errh.count, 0);
  return t;
}

// Keeps the capacities next to the buffers because the copy takes them by reference and may
// overwrite them; a test can then look at both after the call.
struct Copy {
  std::vector<double> reals;
  std::vector<std::int32_t> integers;
  std::string texts;
  std::int32_t lr, li, lc;
};

Copy copy_i4(const Output_table& t, Error_handler& errh, std::int32_t lr, std::int32_t li, std::int32_t lc,
             const Ott_squash_args& args = {}) {
  // The numeric buffers start at -1, a value the example table does not contain, so an element
  // that was not written can be told from a delivered one. The text needs no such buffer: it is a
  // string, and lc alone states its room.
  Copy c{std::vector<double>(static_cast<std::size_t>(lr), -1.0),
         std::vector<std::int32_t>(static_cast<std::size_t>(li), -1), "", lr, li, lc};
  // The members are passed, not the parameters, so that sizes written back end up in the returned
  // Copy.
  ott_squash_table_data_i4b(t, errh, c.reals.data(), c.lr, c.integers.data(), c.li, c.texts, c.lc, args);
  return c;
}

TEST(OttSquash, WholeTableBothOrders) {
  const Output_table t = example_table();
  Error_handler errh;
  // The room is exact: 3 rows by 2 real columns, 3 integers and 15 characters. One less of any of
  // them would lead to the too-small path.
  Copy row = copy_i4(t, errh, 6, 3, 15, {.request = "TABLE_EX", .icol = 0});
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(row.reals, (std::vector<double>{10, 20, 11, 21, 12, 22}));
  EXPECT_EQ(row.integers, (std::vector<std::int32_t>{100, 101, 102}));
  // The s suffix keeps the embedded nulls, which a plain literal would cut at the first one. Row 2
  // gives "bb", a null, and then just the null of its empty S2 text.
  EXPECT_EQ(row.texts, "a\0x\0bb\0\0ccc\0yz\0"s);
  EXPECT_EQ(row.lr, 6);  // capacities are left as they were
  EXPECT_EQ(row.lc, 15);

  // Column order with room to spare: R1 comes out whole before R2, and S1 whole before S2. The
  // extra four reals stay at the fill value.
  Copy col = copy_i4(t, errh, 10, 5, 20, {.row_major = false, .request = "TABLE_EX", .icol = 0});
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(std::vector<double>(col.reals.begin(), col.reals.begin() + 6),
            (std::vector<double>{10, 11, 12, 20, 21, 22}));
  EXPECT_EQ(col.reals[6], -1.0);  // nothing beyond the data is touched
  EXPECT_EQ(col.texts, "a\0bb\0ccc\0x\0\0yz\0"s);
  EXPECT_EQ(col.lc, 20);
}

TEST(OttSquash, TooSmallWritesBackTheSizesAndCopiesNothing) {
  const Output_table t = example_table();
  // Each pass makes one capacity short by one, 5 for 6, 2 for 3 or 14 for 15, and leaves the other
  // two sufficient. One short array must be enough to stop the whole copy.
  for (std::int32_t short_one = 0; short_one < 3; ++short_one) {
    SCOPED_TRACE(short_one);
    Error_handler errh;
    std::int32_t lr = short_one == 0 ? 5 : 6, li = short_one == 1 ? 2 : 3, lc = short_one == 2 ? 14 : 15;
    std::vector<double> reals(6, -1.0);
    std::vector<std::int32_t> integers(3, -1);
    std::string texts = "old";
    ott_squash_table_data_i4b(t, errh, reals.data(), lr, integers.data(), li, texts, lc, {.icol = 0});
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "size of at least one supplied array is too small");
    EXPECT_EQ(errh.message(1).ecode, ehc_too_small);
    EXPECT_TRUE(errh.terminate);
    // The three sizes are reported whichever one was short, so a caller can allocate once and
    // repeat the call.
    EXPECT_EQ(lr, 6);
    EXPECT_EQ(li, 3);
    EXPECT_EQ(lc, 15);
    EXPECT_EQ(reals, std::vector<double>(6, -1.0));
    EXPECT_EQ(integers, std::vector<std::int32_t>(3, -1));
    // The numeric buffers keep their fill, but the text is emptied, so "old" does not survive a
    // failed copy.
    EXPECT_EQ(texts, "");
  }
  // All capacities 0 and no buffers at all.
  Error_handler errh;
  std::int32_t lr = 0, li = 0, lc = 0;
  std::string texts;
  // This is how a caller can ask for the sizes without allocating: the needed room arrives in the
  // three variables, at the price of a recorded error.
  ott_squash_table_data_i4b(t, errh, nullptr, lr, nullptr, li, texts, lc, {.request = "TABLE_EX"});
  EXPECT_EQ(errh.message(1).ecode, ehc_too_small);
  EXPECT_EQ(lr, 6);
  EXPECT_EQ(li, 3);
  EXPECT_EQ(lc, 15);

  // A capacity claimed for a buffer that was not supplied counts as no room.
  Error_handler e2;
  lr = 6, li = 3, lc = 15;
  // The numbers would be sufficient here. The null pointers alone make the call fail, which keeps
  // the copy from writing through them.
  ott_squash_table_data_i4b(t, e2, nullptr, lr, nullptr, li, texts, lc, {.icol = 0});
  EXPECT_EQ(e2.message(1).ecode, ehc_too_small);
}

// Column numbers count from 1 in display order across the types, so 4 is R2 although it is only
// the second real column.
TEST(OttSquash, SingleColumns) {
  const Output_table t = example_table();
  struct Case {
    std::int64_t icol;
    std::vector<double> reals;
    std::vector<std::int32_t> integers;
    std::string texts;
  };
  const Case cases[] = {
      {1, {10, 11, 12}, {}, ""},
      {2, {}, {}, "a\0bb\0ccc\0"s},
      {3, {}, {100, 101, 102}, ""},
      {4, {20, 21, 22}, {}, ""},
      {5, {}, {}, "x\0\0yz\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icol);
    Error_handler errh;
    // Column X does not exist in the table, yet the call succeeds: once icol is given, it alone
    // selects the column. The room of 3, 3 and 9 fits the largest case, S1 with its nine
    // characters.
    Copy got = copy_i4(t, errh, 3, 3, 9, {.request = "TABLE_EX:X", .icol = c.icol});
    EXPECT_EQ(errh.count, 0);
    // For a column of another type the real buffer still holds its -1 fill, so it is compared only
    // when reals are expected. The text has no fill and can be compared in each case.
    if (!c.reals.empty()) {
      EXPECT_EQ(got.reals, c.reals);
    }
    if (!c.integers.empty()) {
      EXPECT_EQ(got.integers, c.integers);
    }
    EXPECT_EQ(got.texts, c.texts);
  }
  // A single column needs only its own room.
  Error_handler errh;
  std::int32_t lr = 0, li = 0, lc = 0;
  std::string texts;
  // S2 needs 2 + 1 + 3 = 6 characters. The zeros for reals and integers show that the other
  // columns do not count towards the sizes.
  ott_squash_table_data_i4b(t, errh, nullptr, lr, nullptr, li, texts, lc, {.icol = 5});
  EXPECT_EQ(lc, 6);
  EXPECT_EQ(lr, 0);
  EXPECT_EQ(li, 0);
  // Without a column number the request text is taken as a tag.
  Error_handler e2;
  Copy by_tag = copy_i4(t, e2, 3, 0, 0, {.request = "R2"});
  EXPECT_EQ(by_tag.reals, (std::vector<double>{20, 21, 22}));
}

TEST(OttSquash, OnlyTextsNeedNoOtherBuffers) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "TABLE_S", {.nrows = 2});
  ott_add_column(t, errh, ot_col_type_string, "A");
  ott_next_row(t, errh);
  ott_set_string_values(t, errh, "p  ");  // trailing blanks are delivered
  ott_next_row(t, errh);
  // Row 2 never gets a value and counts as an empty text, so the need is 3 characters and a null
  // for "p  " plus one more null, 5 in all.
  std::int32_t lr = 0, li = 0, lc = 5;
  std::string texts;
  ott_squash_table_data_i4b(t, errh, nullptr, lr, nullptr, li, texts, lc, {.request = "TABLE_S", .icol = 0});
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(texts, "p  \0\0"s);
}

// The table has a column but no row was started, so there is nothing to copy. The message names
// the table, without the trailing blanks of the request, only when a request was given.
TEST(OttSquash, NothingToDeliver) {
  Error_handler build;
  Output_table t;
  ott_setup(t, build, "TABLE_E");
  ott_add_column(t, build, ot_col_type_real, "R");
  struct Case {
    Ott_squash_args args;
    const char* message;
  };
  const Case cases[] = {
      {{.request = "TABLE_E   ", .icol = 0}, "the output information with ID TABLE_E can not be output via this call due to its type"},
      {{}, "unable to output information via this call due to its type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Error_handler errh;
    std::int32_t lr = 9, li = 9, lc = 9;
    std::string texts;
    double r[9];
    std::int32_t i[9];
    ott_squash_table_data_i4b(t, errh, r, lr, i, li, texts, lc, c.args);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, c.message);
    EXPECT_EQ(errh.message(1).ecode, ehc_invalid_input);
    // Unlike the too-small path, this refusal leaves the capacity as the caller set it, so 9 must
    // not be read as a needed size.
    EXPECT_EQ(lr, 9);
  }
}

TEST(OttSquash, SixtyFourBitIntegers) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "TABLE_BIG", {.nrows = 2});
  ott_add_column(t, errh, ot_col_type_integer, "SMALL");
  ott_add_column(t, errh, ot_col_type_integer, "BIG");
  // This is 4294967301; cut down to 32 bits it would turn into 5, a plausible but wrong number.
  const std::int64_t big = (std::int64_t{1} << 32) + 5;
  ott_next_row(t, errh);
  ott_set_integer_values(t, errh, 1, 2);
  ott_next_row(t, errh);
  ott_set_integer_values(t, errh, 3, big);

  // The 4-byte copy refuses a value it cannot hold, naming its column.
  std::int32_t lr = 0, li = 4, lc = 0;
  std::vector<std::int32_t> i4(4, -1);
  std::string texts;
  // Four slots are enough for two rows of two columns, so the value is the sole reason for the
  // refusal.
  ott_squash_table_data_i4b(t, errh, nullptr, lr, i4.data(), li, texts, lc, {.icol = 0});
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message,
            "the value 4294967301 in row 2 of column BIG of table TABLE_BIG is outside the range of a 4-byte "
            "integer and can not be output via this call");
  EXPECT_EQ(errh.message(1).ecode, ehc_invalid_input);
  // The values 1, 2 and 3 come before the large one in row order and would fit, yet none of them
  // is left in the buffer: a refused copy is not a partial one.
  EXPECT_EQ(i4, std::vector<std::int32_t>(4, -1));

  // The column that fits is still delivered on its own.
  Error_handler e2;
  li = 2;
  // The range matters only for the requested column, so the large value in BIG does not block
  // SMALL.
  ott_squash_table_data_i4b(t, e2, nullptr, lr, i4.data(), li, texts, lc, {.icol = 1});
  EXPECT_EQ(e2.count, 0);
  EXPECT_EQ(i4[0], 1);
  EXPECT_EQ(i4[1], 3);

  // The 8-byte copy delivers it as it is, in both orders.
  Error_handler e3;
  std::int64_t lr8 = 0, li8 = 4, lc8 = 0;
  std::vector<std::int64_t> i8(4);
  ott_squash_table_data_i8b(t, e3, nullptr, lr8, i8.data(), li8, texts, lc8, {.icol = 0});
  EXPECT_EQ(i8, (std::vector<std::int64_t>{1, 2, 3, big}));
  // By column, SMALL gives 1 and 3, then BIG gives 2 and the large value.
  ott_squash_table_data_i8b(t, e3, nullptr, lr8, i8.data(), li8, texts, lc8, {.row_major = false, .icol = 0});
  EXPECT_EQ(i8, (std::vector<std::int64_t>{1, 3, 2, big}));
  EXPECT_EQ(e3.count, 0);
  li8 = 3;
  // The 8-byte form follows the same size rule: 3 is too few and 4 is written back. This call
  // records an error, so the zero count has to be checked before it.
  ott_squash_table_data_i8b(t, e3, nullptr, lr8, i8.data(), li8, texts, lc8, {.icol = 0});
  EXPECT_EQ(li8, 4);
}

}  // namespace
}  // namespace tarvex
