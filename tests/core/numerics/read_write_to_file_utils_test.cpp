// Record groups and the known-matrix file form: the exact bytes of a binary
// entry, binary and text round trips of every kind, the group edge cases
// (absent, empty, other bounds, trimmed tables, truncated files), text
// targets, and the refusal of sizes that the file cannot hold.
#include "numerics/read_write_to_file_utils.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "numerics/ainv_mtx_type.hpp"
#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Temp_dir;
using test::read_file;
using test::write_file;

// Little-endian pieces of an expected byte string.
struct Bytes {
  // The calls append here and return the object, so a record can be written as one chain in file
  // order.
  std::string s;
  Bytes& i32(std::int32_t v) {
    // Shifting the unsigned value takes the lowest byte first whatever the byte order of the host,
    // and negative numbers keep their two's complement bits. i32(24) appends 18 00 00 00 in
    // hexadecimal.
    for (int k = 0; k < 4; ++k) s += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xff);
    return *this;
  }
  Bytes& i64v(std::int64_t v) {
    for (int k = 0; k < 8; ++k) s += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * k)) & 0xff);
    return *this;
  }
  // The bit pattern goes in unchanged, so the comparison is exact. 1.5 is 3FF8000000000000, which
  // ends in the bytes F8 3F.
  Bytes& f64(double v) { return i64v(std::bit_cast<std::int64_t>(v)); }
  Bytes& text(const std::string& t) {
    s += t;
    return *this;
  }
};

// The default status suits a test that writes a new file; a test that reads one back passes "old".
// A failed open is recorded as a test failure but the unit is still returned.
std::int32_t open_unit(const std::string& path, bool unformatted, const char* status = "replace") {
  std::int32_t unit = 0;
  EXPECT_EQ(fu_open_new_unit(unit, {.file = path, .status = status, .form = unformatted ? "unformatted" : "formatted"}),
            fu_ok);
  return unit;
}

Ainv_mtx id_entry() {
  Error_handler errh;
  Ainv_mtx m;
  Array1<double> v = Array1<double>::from({1.5, 2.5});
  amtx_create(errh, m, storage_diagonal, Amtx_create_args{.nrow = 2, .values = &v, .name = "ID"});
  // Bounds 1..0 make the index array allocated with no elements. The file form keeps this apart
  // from an array that was never allocated.
  m.lainv.allocate(1, 0);
  return m;
}

// Compares against bytes built by hand, because a round trip alone would still pass if writer and
// reader changed the layout together. A record is its data between two copies of its length in
// bytes, each a 4-byte integer.
TEST(AmtxFileForm, BinaryBytesOfADiagonalEntry) {
  Temp_dir dir;
  const std::string path = dir.file("id.bin");
  Error_handler errh;
  i64 status = 0;
  {
    const std::int32_t unit = open_unit(path, true);
    amtx_write_to_file(errh, id_entry(), status, unit, true);
    fu_close(unit);
  }
  ASSERT_EQ(status, 0);
  Bytes b;
  // A group opens with a flag record, 1 for present and 0 for absent. It takes 4 + 4 + 4 = 12
  // bytes.
  b.i32(4).i32(1).i32(4);                                   // name exists
  b.i32(16).i64v(2).i64v(2).i32(16);                        // len1, len2
  b.i32(2).text("ID").i32(2);                               // the characters
  b.i32(4).i32(1).i32(4);                                   // header allocated
  // The three 8-byte integers are lower bound, upper bound and last stored element, hence a length
  // of 24.
  b.i32(24).i64v(1).i64v(7).i64v(7).i32(24);                // bounds 1..7, last 7
  // Seven 8-byte integers make 56 bytes, matching the bounds 1..7 in the record before.
  b.i32(56).i64v(8).i64v(2).i64v(0).i64v(0).i64v(0).i64v(0).i64v(0).i32(56);
  b.i32(4).i32(1).i32(4);                                   // values
  b.i32(24).i64v(1).i64v(2).i64v(2).i32(24);
  // The two doubles take 16 bytes, as the bounds 1..2 announce.
  b.i32(16).f64(1.5).f64(2.5).i32(16);
  b.i32(4).i32(1).i32(4);                                   // indices: allocated, empty
  // With bounds 1..0 no data record follows, so the next flag comes at once.
  b.i32(24).i64v(1).i64v(0).i64v(0).i32(24);
  b.i32(4).i32(0).i32(4);                                   // no nesta
  b.i32(4).i32(0).i32(4);                                   // no nestr
  EXPECT_EQ(read_file(path), b.s);

  Ainv_mtx back;
  // A value other than the default, so that the check at the end shows the read resetting it.
  back.ldet = 9.0;
  const std::int32_t unit = open_unit(path, true, "old");
  amtx_read_from_file(errh, back, status, unit, true);
  fu_close(unit);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(*back.name, "ID");
  EXPECT_EQ(back.storage_type, storage_diagonal);
  EXPECT_EQ(back.nrow, 2);
  EXPECT_EQ(back.ainv.vec(), (std::vector<double>{1.5, 2.5}));
  EXPECT_TRUE(back.lainv.allocated());
  EXPECT_EQ(back.lainv.size(), 0);
  EXPECT_FALSE(back.nesta.allocated());
  EXPECT_EQ(back.ldet, 0.0);  // not stored: default
}

// Entries of several kinds, with the members the file form keeps.
std::vector<Ainv_mtx> sample_entries() {
  // The entries differ in which arrays and names are present, so that together they exercise the
  // optional groups both present and absent.
  std::vector<Ainv_mtx> out;
  Error_handler errh;
  // A fixed seed gives the same entries on each call, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  {
    Ainv_mtx m;  // dense, with nesting tables and a code
    amtx_create(errh, m, storage_dense, Amtx_create_args{.nrow = 5, .size2 = 2, .reserve = true, .name = "G inverse"});
    // Division by 7 fills the low bits of the values, which a text form with too few digits would
    // lose.
    for (double& x : m.ainv) x = u(rng) / 7.0;
    m.LC4 = 1;
    m.nesta = Array2<i64>::sized(2, 3);
    // Two unlike values in opposite corners would reveal swapped rows and columns; 1 and 3 are the
    // ends of the column range.
    m.nesta(1, 1) = 4;
    m.nesta(2, 3) = -9;
    m.ncol_nesta = 3;
    m.nestr = Array2<i64>::sized(2, 1, 6);
    m.ncol_nestr = 1;
    out.push_back(m);
  }
  {
    Ainv_mtx m;  // sparse: row starts and columns
    // The last value lies two units in the last place above 3.0, so 15 digits of text would turn
    // it into 3.
    Array1<double> v = Array1<double>::from({2.0, -0.5, 3.0 + 1e-15});
    // The first nrow = 2 elements say how many values precede each row, the other 3 are columns.
    // Row 1 starts after 0 values and holds column 1; row 2 starts after 1 value and holds columns
    // 1 and 2.
    Array1<i64> ix = Array1<i64>::from({0, 1, 1, 1, 2});
    amtx_create(errh, m, storage_sparse, Amtx_create_args{.nrow = 2, .nnz = 3, .values = &v, .indices = &ix});
    amtx_finish_off(errh, m);
    out.push_back(m);
  }
  {
    Ainv_mtx m;  // MBF block with an index array
    // The fields are set directly, without amtx_create, so sizes and arrays have to be kept
    // consistent by hand here.
    m.storage_type = storage_mbf;
    m.nrow = 3;
    m.nnz = 1;
    // The extremes test the text form: exponents of three digits, a negative value, and 5e-324,
    // the smallest subnormal double.
    m.ainv = Array1<double>::from({0.1, 0.2, 0.3, 1e-300, -1e300, 5e-324});
    m.lainv = Array1<i64>::from({0, 0, 5});
    m.name = "   ";  // blank name
    out.push_back(m);
  }
  {
    Ainv_mtx m;  // spatial, 3 coordinates per point
    m.storage_type = 6002;
    m.nrow = 2;
    m.lainv = Array1<i64>::from({0, 3, 0, 0});
    // Two points with 3 coordinates each give the 6 values.
    m.ainv = Array1<double>::from({1, 2, 3, 4, 5, 6});
    out.push_back(m);
  }
  {
    Ainv_mtx m;  // deferred: no arrays, no name
    // Nothing is allocated here, so the arrays and the name must still be absent after reading.
    m.storage_type = storage_deferred;
    m.nrow = 4;
    out.push_back(m);
  }
  return out;
}

// The entries go into one file back to back. A reader that takes one record too many or too few in
// one entry then fails on the next.
TEST(AmtxFileForm, RoundTripBinaryAndText) {
  for (bool unformatted : {true, false}) {
    SCOPED_TRACE(unformatted ? "binary" : "text");
    Temp_dir dir;
    const std::string path = dir.file("entries");
    const std::vector<Ainv_mtx> entries = sample_entries();
    Error_handler errh;
    i64 status = 0;
    {
      const std::int32_t unit = open_unit(path, unformatted);
      for (const auto& m : entries) amtx_write_to_file(errh, m, status, unit, unformatted);
      fu_close(unit);
    }
    ASSERT_EQ(status, 0);
    const std::int32_t unit = open_unit(path, unformatted, "old");
    for (const auto& m : entries) {
      // A new record for each entry, since reading a group into an array that is already allocated
      // is refused.
      Ainv_mtx back;
      amtx_read_from_file(errh, back, status, unit, unformatted);
      ASSERT_EQ(status, 0);
      // A blank name is stored as no characters and reads back empty.
      std::optional<std::string> expected_name = m.name;
      if (expected_name && expected_name->find_first_not_of(' ') == std::string::npos) expected_name = "";
      EXPECT_EQ(back.name, expected_name);
      EXPECT_EQ(back.storage_type, m.storage_type);
      EXPECT_EQ(back.nrow, m.nrow);
      EXPECT_EQ(back.size2, m.size2);
      EXPECT_EQ(back.nnz, m.nnz);
      EXPECT_EQ(back.LC4, m.LC4);
      EXPECT_EQ(back.ainv, m.ainv);  // bit-identical values, same bounds
      EXPECT_EQ(back.lainv, m.lainv);
      EXPECT_EQ(back.nesta, m.nesta);
      EXPECT_EQ(back.ncol_nesta, m.ncol_nesta);
      EXPECT_EQ(back.nestr, m.nestr);
    }
    Ainv_mtx extra;
    // Every entry has been consumed, so this read meets the end of the file. That gives a negative
    // status and, as checked below, no error in errh, which lets a caller loop until the status
    // turns negative.
    amtx_read_from_file(errh, extra, status, unit, unformatted);
    EXPECT_LT(status, 0);  // end of file
    fu_close(unit);
    EXPECT_FALSE(errh.terminate);
  }
}

TEST(AmtxFileForm, WrittenTrimmedToTheKind) {
  Temp_dir dir;
  const std::string path = dir.file("trim.bin");
  Error_handler errh;
  Ainv_mtx m = id_entry();
  // A diagonal entry of order 2 needs two values, so 3 and 4 must not reach the file.
  m.ainv = Array1<double>::from({1, 2, 3, 4});  // room for more than order 2 needs
  m.nesta = Array2<i64>::sized(3, 4, 8);        // more rows and columns than the count
  // The count limits the columns to 2, and the file form keeps two rows, so the 3 by 4 table comes
  // back as 2 by 2.
  m.ncol_nesta = 2;
  i64 status = 0;
  std::int32_t unit = open_unit(path, true);
  amtx_write_to_file(errh, m, status, unit, true);
  fu_close(unit);
  Ainv_mtx back;
  unit = open_unit(path, true, "old");
  amtx_read_from_file(errh, back, status, unit, true);
  fu_close(unit);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(back.ainv.vec(), (std::vector<double>{1, 2}));
  EXPECT_EQ(back.nesta.rows(), 2);
  EXPECT_EQ(back.nesta.columns(), 2);
  EXPECT_EQ(back.nesta(2, 2), 8);
}

// ---- groups ----

TEST(RecordGroups, AbsentEmptyAndOtherBounds) {
  for (bool unformatted : {true, false}) {
    SCOPED_TRACE(unformatted ? "binary" : "text");
    Temp_dir dir;
    const std::string path = dir.file("groups");
    Array1<i64> absent;
    Array1<double> empty(1, 0);
    // Bounds 0..4 check that the lower bound is stored and not assumed to be 1.
    Array1<i64> shifted(0, 4);
    for (i64 i = 0; i <= 4; ++i) shifted(i) = 10 * i;
    i64 status = 0;
    std::int32_t unit = open_unit(path, unformatted);
    write_integer_vector(status, unit, unformatted, absent);
    write_real_wp_vector(status, unit, unformatted, empty);
    // The 2 is the last index to store, and false keeps the full bounds in the file instead of
    // trimming them. Elements 0..2 are written, while the bounds record still says 0..4.
    write_integer_vector(status, unit, unformatted, shifted, 2, false);
    fu_close(unit);
    ASSERT_EQ(status, 0);
    if (unformatted) {
      Bytes b;
      // The absent vector is the flag 0 and nothing more.
      b.i32(4).i32(0).i32(4);
      b.i32(4).i32(1).i32(4).i32(24).i64v(1).i64v(0).i64v(0).i32(24);
      b.i32(4).i32(1).i32(4).i32(24).i64v(0).i64v(4).i64v(2).i32(24);
      // Three elements, at indices 0, 1 and 2, make 24 bytes; 30 and 40 are left out.
      b.i32(24).i64v(0).i64v(10).i64v(20).i32(24);
      EXPECT_EQ(read_file(path), b.s);
    }
    Error_handler errh;
    Array1<i64> a1;
    Array1<double> a2;
    Array1<i64> a3;
    // Starts at -1, which the file does not contain, so the 2 checked below must come from the
    // read.
    i64 last = -1;
    unit = open_unit(path, unformatted, "old");
    read_integer_vector(errh, status, unit, unformatted, a1);
    read_real_wp_vector(errh, status, unit, unformatted, a2);
    read_integer_vector(errh, status, unit, unformatted, a3, &last);
    fu_close(unit);
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(a1.allocated());
    EXPECT_TRUE(a2.allocated());
    EXPECT_EQ(a2.size(), 0);
    EXPECT_EQ(a3.lbound(), 0);
    // The array gets its full bounds back although the file holds values up to index 2. The
    // elements after last were not stored, so their contents are not checked.
    EXPECT_EQ(a3.ubound(), 4);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(a3(0), 0);
    EXPECT_EQ(a3(2), 20);
  }
}

TEST(RecordGroups, ExpectedSizeAndTruncation) {
  Temp_dir dir;
  const std::string path = dir.file("v.bin");
  i64 status = 0;
  std::int32_t unit = open_unit(path, true);
  write_integer_vector(status, unit, true, Array1<i64>::from({1, 2, 3}));
  fu_close(unit);

  Error_handler errh;
  Array1<i64> a;
  unit = open_unit(path, true, "old");
  // The final argument is the size the caller expects. Asking for 4 when the file holds 3 gives
  // its own status, distinct from a corrupt file.
  read_integer_vector(errh, status, unit, true, a, nullptr, 4);
  fu_close(unit);
  EXPECT_EQ(status, rw_status_wrong_size);

  // Cut after the bounds record: end of file.
  const std::string bytes = read_file(path);
  // The flag record takes 12 bytes and the bounds record 4 + 24 + 4 = 32, so the cut falls exactly
  // between two records and the data record is gone.
  write_file(path, bytes.substr(0, 12 + 32));
  Array1<i64> b;
  // The status has to be cleared, because a read that starts with a non-zero status does nothing.
  status = 0;
  unit = open_unit(path, true, "old");
  read_integer_vector(errh, status, unit, true, b);
  fu_close(unit);
  EXPECT_LT(status, 0);

  // Non-zero status on entry: nothing happens.
  Array1<i64> c;
  // Passing the status through unchanged lets a caller chain several reads and test once at the
  // end, with the first failure preserved.
  status = 3;
  unit = open_unit(path, true, "old");
  read_integer_vector(errh, status, unit, true, c);
  fu_close(unit);
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(c.allocated());
}

TEST(RecordGroups, Texts) {
  for (bool unformatted : {true, false}) {
    SCOPED_TRACE(unformatted ? "binary" : "text");
    Temp_dir dir;
    const std::string path = dir.file("texts");
    // Two numbers describe a stored text: len1 is its width and len2 the count of characters up to
    // the last non-blank. Trailing blanks are rebuilt from the difference, so here 6 and 3 stand
    // for three letters and three blanks.
    const std::string fixed = "abc   ";  // width 6
    const std::optional<std::string> blank = std::string("    ");
    const std::optional<std::string> absent;
    i64 status = 0;
    std::int32_t unit = open_unit(path, unformatted);
    write_character_scalar(status, unit, unformatted, Rw_text{.fixed = &fixed});           // len1 3, len2 3
    write_character_scalar(status, unit, unformatted, Rw_text{.fixed = &fixed}, false);    // len1 6, len2 3
    write_character_scalar(status, unit, unformatted, Rw_text{.variable = &blank}, false); // len1 4, len2 0
    write_character_scalar(status, unit, unformatted, Rw_text{.variable = &absent});
    // This text is written last because reading it fails on purpose, and the non-zero status would
    // turn later reads into no-ops.
    write_character_scalar(status, unit, unformatted, Rw_text{.fixed = &fixed}, false);
    fu_close(unit);
    ASSERT_EQ(status, 0);

    Error_handler errh;
    std::optional<std::string> t1, t2, t3, t4 = std::string("keep");
    std::optional<std::string> t5 = std::string("xy");  // allocated, and the lengths differ
    unit = open_unit(path, unformatted, "old");
    read_character_scalar(errh, status, unit, unformatted, Rw_text_target{.variable = &t1});
    // A fixed target keeps its width of 2, so the stored "abc" is cut to "ab" without an error.
    std::string narrow = "12";
    read_character_scalar(errh, status, unit, unformatted, Rw_text_target{.fixed = &narrow});
    read_character_scalar(errh, status, unit, unformatted, Rw_text_target{.variable = &t3});
    read_character_scalar(errh, status, unit, unformatted, Rw_text_target{.variable = &t4});
    ASSERT_EQ(status, 0);
    EXPECT_EQ(*t1, "abc");
    EXPECT_EQ(narrow, "ab");
    // No characters were stored, and len1 = 4 alone brings back the four blanks.
    EXPECT_EQ(*t3, "    ");
    EXPECT_EQ(*t4, "keep");  // not stored: target unchanged
    read_character_scalar(errh, status, unit, unformatted, Rw_text_target{.variable = &t5});
    fu_close(unit);
    // The target is 2 wide and the stored text 6, so the status reports the clash. The characters
    // that fit are still copied, which is why t5 reads "ab" and not "xy".
    EXPECT_EQ(status, rw_status_already_allocated);
    EXPECT_EQ(*t5, "ab");
    (void)t2;
  }
}

TEST(RecordGroups, NestingTableKeepsTwoRows) {
  Temp_dir dir;
  const std::string path = dir.file("t");
  Array2<i64> t = Array2<i64>::sized(4, 3);
  // The value spells out its position, so 13 can only come from row 1, column 3.
  for (i64 j = 1; j <= 3; ++j)
    for (i64 i = 1; i <= 4; ++i) t(i, j) = 10 * i + j;
  i64 status = 0;
  std::int32_t unit = open_unit(path, false);
  write_integer_2d_array(status, unit, false, t, 2);
  fu_close(unit);
  Error_handler errh;
  Array2<i64> back;
  i64 l1 = 0, l2 = 0;
  unit = open_unit(path, false, "old");
  // The last two arguments are the expected rows and columns. They match the two rows kept by the
  // write and the three columns of t, so the status stays 0.
  read_integer_2d_array(errh, status, unit, false, back, &l1, &l2, 2, 3);
  fu_close(unit);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(l1, 2);
  EXPECT_EQ(l2, 3);
  EXPECT_EQ(back.rows(), 2);
  EXPECT_EQ(back(1, 3), 13);
  EXPECT_EQ(back(2, 1), 21);
}

TEST(RecordGroups, TextRealsReadBackExactly) {
  Temp_dir dir;
  const std::string path = dir.file("r.txt");
  std::mt19937_64 rng(99);
  std::vector<double> v;
  for (int k = 0; k < 2000; ++k) {
    double x = 0;
    do {
      // Random bit patterns spread over the whole range of exponents, both signs and subnormals,
      // unlike a uniform distribution over an interval. Patterns that mean infinity or NaN are
      // drawn again.
      x = std::bit_cast<double>(rng());
    } while (!std::isfinite(x));
    v.push_back(x);
  }
  const Array1<double> a = Array1<double>::from(v);
  i64 status = 0;
  std::int32_t unit = open_unit(path, false);
  write_real_wp_vector(status, unit, false, a);
  fu_close(unit);
  Error_handler errh;
  Array1<double> back;
  unit = open_unit(path, false, "old");
  read_real_wp_vector(errh, status, unit, false, back);
  fu_close(unit);
  ASSERT_EQ(status, 0);
  // Comparing bits instead of values also tells -0.0 from 0.0, which compare equal as doubles.
  for (std::size_t k = 0; k < v.size(); ++k)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back(static_cast<i64>(k) + 1)), std::bit_cast<std::uint64_t>(v[k])) << k;
}

// ---- sizes the file cannot hold ----

TEST(RecordGroups, CorruptSizesAreRefusedBeforeAllocating) {
  // The bytes are handmade files whose records are framed correctly but announce sizes that the
  // contents do not back up. A reader that allocated first would ask for huge amounts of memory
  // before noticing.
  struct Case {
    const char* name;
    std::string bytes;
    int what;  // 0 integer vector, 1 table, 2 text
  };
  std::vector<Case> cases;
  {
    Bytes b;  // 10^15 elements announced as stored, 3 present
    // The announced elements would need 8 * 10^15 bytes, while the data record has 24.
    b.i32(4).i32(1).i32(4).i32(24).i64v(1).i64v(1'000'000'000'000'000).i64v(1'000'000'000'000'000).i32(24);
    b.i32(24).i64v(1).i64v(2).i64v(3).i32(24);
    cases.push_back({"vector stored part", b.s, 0});
  }
  {
    Bytes b;  // only 3 stored, but 10^15 to allocate
    // The stored count agrees with the data here, so a check of that count alone would pass. The
    // upper bound, which sets the allocation, has to be checked too.
    b.i32(4).i32(1).i32(4).i32(24).i64v(1).i64v(1'000'000'000'000'000).i64v(3).i32(24);
    b.i32(24).i64v(1).i64v(2).i64v(3).i32(24);
    cases.push_back({"vector unstored tail", b.s, 0});
  }
  {
    Bytes b;  // bounds whose count does not fit in 64 bits
    // The count would be INT64_MAX - INT64_MIN + 1 = 2^64, so the plain subtraction already
    // overflows.
    b.i32(4).i32(1).i32(4).i32(24).i64v(INT64_MIN).i64v(INT64_MAX).i64v(0).i32(24);
    cases.push_back({"vector bounds overflow", b.s, 0});
  }
  {
    Bytes b;
    // A table has bounds, last index included, for both dimensions: six integers, 48 bytes. Here
    // 2^30 by 2^30 is 2^60 elements, which fits in 64 bits, but at 8 bytes each the size is 2^63
    // and does not. The stored part is a proper 2 by 2.
    b.i32(4).i32(1).i32(4).i32(48).i64v(1).i64v(1 << 30).i64v(2).i64v(1).i64v(1 << 30).i64v(2).i32(48);
    b.i32(32).i64v(1).i64v(2).i64v(3).i64v(4).i32(32);
    cases.push_back({"table", b.s, 1});
  }
  {
    Bytes b;
    // len2 announces 10^9 characters, more than both the width 5 and the five characters present.
    b.i32(4).i32(1).i32(4).i32(16).i64v(5).i64v(1'000'000'000).i32(16);
    b.i32(5).text("abcde").i32(5);
    cases.push_back({"text characters", b.s, 2});
  }
  {
    Bytes b;
    // No characters are expected, so the file is not short of data. It is the 10^12 blanks of
    // padding that must be refused.
    b.i32(4).i32(1).i32(4).i32(16).i64v(1'000'000'000'000).i64v(0).i32(16);
    cases.push_back({"text padding", b.s, 2});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    const std::string path = dir.file("bad.bin");
    write_file(path, c.bytes);
    Error_handler errh;
    i64 status = 0;
    Array1<i64> v;
    Array2<i64> t;
    std::optional<std::string> s;
    const std::int32_t unit = open_unit(path, true, "old");
    if (c.what == 0) read_integer_vector(errh, status, unit, true, v);
    if (c.what == 1) read_integer_2d_array(errh, status, unit, true, t);
    if (c.what == 2) read_character_scalar(errh, status, unit, true, Rw_text_target{.variable = &s});
    fu_close(unit);
    // The refusal shows up twice: in the status for the direct caller, and in errh as an
    // input/output error with a message.
    EXPECT_EQ(status, rw_status_corrupt);
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(errh.terminate_code, ehc_io_error);
    EXPECT_NE(errh.message(errh.count).message.find("corrupt file"), std::string::npos);
    // The targets must stay unallocated, so no half-read array is left behind.
    EXPECT_FALSE(v.allocated());
    EXPECT_FALSE(t.allocated());
    EXPECT_FALSE(s.has_value());
  }
}

TEST(RecordGroups, AlreadyAllocatedTargetIsAnInternalError) {
  Temp_dir dir;
  const std::string path = dir.file("v.bin");
  i64 status = 0;
  std::int32_t unit = open_unit(path, true);
  write_integer_vector(status, unit, true, Array1<i64>::from({1, 2, 3}));
  fu_close(unit);
  Error_handler errh;
  // One element with a value not in the file, so that the last check can tell whether the read
  // touched the array.
  Array1<i64> a = Array1<i64>::from({7});
  unit = open_unit(path, true, "old");
  read_integer_vector(errh, status, unit, true, a);
  fu_close(unit);
  EXPECT_EQ(status, rw_status_already_allocated);
  ASSERT_TRUE(errh.terminate);
  const Error_message& e = errh.message(errh.count);
  // This is a mistake in the calling code and not in the file, so it is reported as internal. The
  // next check keeps it apart from memory running out.
  EXPECT_EQ(e.etype, etype_internal);
  EXPECT_NE(e.ecode, ehc_alloc_fail);
  EXPECT_EQ(e.message, "the array to read into is already allocated");
  EXPECT_EQ(e.routine, "READ_INTEGER_VECTOR");
  EXPECT_EQ(a.vec(), (std::vector<i64>{7}));
}

TEST(AmtxFileForm, SizesThatDoNotMatchTheArraysAreCorrupt) {
  Temp_dir dir;
  const std::string path = dir.file("m.bin");
  Ainv_mtx m = id_entry();
  // The change comes after id_entry has built the arrays, so the header contradicts the values
  // written with it.
  m.nrow = 1'000'000;  // the values hold only 2
  m.storage_type = storage_dense;
  Error_handler errh;
  i64 status = 0;
  std::int32_t unit = open_unit(path, true);
  amtx_write_to_file(errh, m, status, unit, true);
  fu_close(unit);
  Ainv_mtx back;
  unit = open_unit(path, true, "old");
  amtx_read_from_file(errh, back, status, unit, true);
  fu_close(unit);
  // The header and the values are read as separate groups; it is their comparison that uncovers
  // the mismatch.
  EXPECT_EQ(status, rw_status_corrupt);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.terminate_code, ehc_io_error);
}

TEST(GetFilename, Cases) {
  // By default the name is cut at its first dot, so ".1.csv" goes as a whole.
  EXPECT_EQ(get_filename("run.1.csv", "res"), "run.res");
  // The fourth argument cuts at the last dot instead and keeps "run.1".
  EXPECT_EQ(get_filename("run.1.csv", "res", false, true), "run.1.res");
  // The third argument keeps the whole name and appends the extension.
  EXPECT_EQ(get_filename("run.1.csv", "res", true), "run.1.csv.res");
  // A dot already in front of the extension is not doubled.
  EXPECT_EQ(get_filename("run", ".res"), "run.res");
  // Blanks around the name and the extension are dropped before joining; otherwise they would end
  // up inside the file name.
  EXPECT_EQ(get_filename("run   ", "  res  "), "run.res");
  EXPECT_EQ(get_filename("  run  ", "res", true), "run.res");
}

}  // namespace
}  // namespace tarvex
