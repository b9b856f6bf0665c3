// Random texts through every text reader of this folder and the read-format
// compiler, under the sanitizers: no reader may read or write outside the
// caller's line, change its length, loop without end or leave the cursor
// outside the line. Texts are drawn from the characters the readers treat
// specially, with a fixed seed so that a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "model_parsing/aidfmt.hpp"
#include "model_parsing/gtline_mod.hpp"
#include "model_parsing/inintr.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "file_units.hpp"
#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

// The length is drawn first, from 0 to max_len inclusive, so empty text can occur too. The
// generator is passed by reference and keeps its state between calls: one more draw here, or a
// changed alphabet, gives other texts for the same seed.
std::string random_text(std::mt19937_64& rng, std::size_t max_len) {
  static const std::string alphabet = "0123456789.,-+eEdD*NAna !\"'~:@\t()xF/BTXIZM$#";
  std::uniform_int_distribution<std::size_t> len(0, max_len), pick(0, alphabet.size() - 1);
  std::string t(len(rng), ' ');
  for (char& c : t) c = alphabet[pick(rng)];
  return t;
}

// Each block in the loop works on its own copy of the round's text, because a reader may blank
// characters in the line it is given. No padding is added, so the readers meet the true end of the
// buffer.
TEST(TextReadersRandom, ScannersStayInsideTheLine) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng, 40);
    SCOPED_TRACE(text);
    const auto n = static_cast<std::int64_t>(text.size());
    {
      Error_handler errh;
      std::string line = text;
      std::int64_t cursor = 1, iv = 0;
      double rv = 0.0;
      for (int k = 0; k < 8; ++k) {
        const std::int64_t from = cursor;
        tv_inintr(errh, line, cursor, iv, rv, n);
        // A token that cannot be read may leave the cursor one before its start, hence from - 1. A
        // token at the end of the line may leave it a little past n.
        ASSERT_GE(cursor, from - 1);
        ASSERT_LE(cursor, std::max(from, n) + 4);
        // This step can lead back to the same place (a refused letter at 1 leaves 0, then 1
        // again), so the loop counts calls instead of waiting for the end of the line.
        ++cursor;
      }
      ASSERT_EQ(line.size(), text.size());
    }
    {
      Error_handler errh;
      std::string line = text;
      std::string s;
      std::int64_t sl = 0;
      // The name argument holds the upper and lower case spellings in a row, and the length counts
      // one of them: 2 for !X.
      tv_option(errh, line, "!X!x", 2, {.default_value = 3}, n);
      tv_option(errh, line, "!NAM!nam", 4, {.default_value = 1, .string = &s, .string_length = &sl}, n);
      tv_dpoptn(errh, line, "!A!a", 2, 2.0, n);
      ASSERT_EQ(line.size(), text.size());
      Factor_tables t;
      tv_option_full(errh, t, line, "!F!f", 2, {.default_value = 0}, n);
      ASSERT_EQ(line.size(), text.size());
    }
    {
      Error_handler errh;
      std::string line = "F " + text;
      const std::string before = line;
      Array1<double> values(1, 6, 0.0);
      std::int64_t cursor = 1, count = 0;
      getdpvec(errh, {}, line, cursor, values, count, 6, static_cast<std::int64_t>(line.size()));
      ASSERT_LE(count, 5);
      ASSERT_EQ(line.size(), before.size());
    }
    {
      Error_handler errh;
      std::string format = "(" + text;
      Array2<std::int64_t> fmt;
      aidfmt(errh, format, fmt, 4, static_cast<std::int64_t>(format.size()));
      ASSERT_EQ(format.size(), text.size() + 1);
    }
  }
}

TEST(TextReadersRandom, LineReaderOnRandomBytes) {
  std::mt19937_64 rng(77);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 6000);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    test::Temp_dir dir;
    std::string bytes(static_cast<std::size_t>(len(rng)), ' ');
    // Mostly text with separators, some rounds raw bytes.
    const std::string alphabet = "abc,  \t\"'#!$:/\r\n0123456789";
    for (char& c : bytes) {
      // Every fourth round takes the drawn byte as it is. The others fold it into the 26
      // characters of the alphabet: byte 30 gives index 4, a blank.
      c = round % 4 == 0 ? static_cast<char>(byte(rng))
                         : alphabet[static_cast<std::size_t>(byte(rng)) % alphabet.size()];
    }
    test::write_file(dir.file("d.txt"), bytes);
    std::int32_t unit = 0;
    ASSERT_EQ(fu_open_new_unit(unit, {.file = dir.file("d.txt"), .status = "old", .action = "read"}), fu_ok);
    Gtline_data r;
    Error_handler errh;
    std::int64_t at_end = 0;
    int calls = 0;
    // The file has at most 6000 bytes, so 20000 calls leave ample room. Reaching the cap means the
    // reader never reported the end nor asked to stop.
    for (; calls < 20000; ++calls) {
      gtline(errh, {}, r, unit, at_end, {.main_file = dir.file("d.txt")});
      ASSERT_EQ(r.line.size(), static_cast<std::size_t>(gtline_line_length));
      if (at_end != 0 || errh.terminate) break;
    }
    EXPECT_LT(calls, 20000);
    fu_close(unit);
    fu_close(gtline_include_stream);
  }
}

}  // namespace
}  // namespace tarvex
