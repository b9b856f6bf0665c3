// Random model lines, terms and lists through the text-syntax readers under
// the sanitizers: no reader may crash, loop without end, read outside its
// line or leave a term list that names a factor the tables do not hold.
// Texts are drawn from the characters the readers treat specially, with a
// fixed seed so that a failure repeats.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "model_parse_test_support.hpp"
#include "model_parsing/text_model.hpp"

namespace tarvex {
namespace {

std::string random_text(std::mt19937_64& rng, std::size_t max_len) {
  static const std::string alphabet = "ABxsite()[]{}.,:;|*/+-~=!\"' 0123456789arlinuspmv_@<>";
  std::uniform_int_distribution<std::size_t> len(0, max_len), pick(0, alphabet.size() - 1);
  std::string t(len(rng), ' ');
  for (char& c : t) c = alphabet[pick(rng)];
  return t;
}

TEST(TextModelRandom, ReadersSurviveRandomText) {
  const std::vector<test::Data_variable> vars = {{"A", 2}, {"B", 3}, {"x", 0}, {"site", 3}};
  Communication comm = test::host_flavour();
  std::map<std::int32_t, std::string> units;
  const Text_output sink = capture_text_output(units);
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_text(rng, round % 2 ? 60 : 25);
    SCOPED_TRACE(text);
    {
      Factor_tables t = test::data_variables(vars);
      std::string line = "!FOWN " + text;
      auto len = static_cast<std::int64_t>(line.size());
      temporarily_pad_this_line(line, len);
      Model_terms terms;
      Readmd_args a{.out = &sink};
      Error_handler errh;
      readmd(errh, comm, line, len, terms, t, a);
      // A line that was read (no failure) names only factors of the tables.
      for (std::int64_t i = 1; a.failed == 0 && !errh.terminate && i <= terms.count; ++i) {
        ASSERT_GE(terms.terms(i), 1);
        ASSERT_LE(terms.terms(i), t.nfact);
      }
    }
    {
      Factor_tables t = test::data_variables(vars);
      std::string line = text + std::string(20, ' ');
      const auto len = static_cast<std::int64_t>(line.size());
      for (const std::int64_t mode : {pick_model_line, pick_existing, pick_qualifier}) {
        std::int64_t cursor = 1;
        for (int k = 0; k < 6 && cursor <= len; ++k) {
          Error_handler errh;
          Tv_pickds_args a{.mode = mode, .random_part = k % 2};
          const std::int64_t from = cursor;
          tv_pickds(errh, comm, line, cursor, t, a, len);
          ASSERT_GE(cursor, 0);
          ASSERT_EQ(line.size(), static_cast<std::size_t>(len));
          cursor = std::max(cursor, from) + 1;
        }
      }
    }
    {
      std::string line = text + std::string(20, ' ');
      const auto len = static_cast<std::int64_t>(line.size());
      Value_list v;
      v.values = Array1<double>::sized(8);
      std::int64_t cursor = 0;
      Error_handler errh;
      tv_g5vpvclit(errh, line, cursor, v, len);
      ASSERT_LE(v.count, 8);
      ASSERT_GE(v.count, 0);
    }
    {
      std::string line = " " + text + std::string(20, ' ');
      auto len = static_cast<std::int64_t>(line.size());
      Error_handler errh;
      aimstrip(errh, line, len);
      ASSERT_EQ(static_cast<std::int64_t>(line.size()), len);
    }
  }
}

}  // namespace
}  // namespace tarvex
