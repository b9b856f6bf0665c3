// The index of the factor names answers every look-up as a scan of the
// texts does (the first entry up to a bound whose text, trailing blanks
// dropped, is the name), through rewrites in place, repeated names, blank
// and fill entries, growth and the reset of the entries past NFACT.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model_description/factor_tables.hpp"
#include "portable_random.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

// The look-up as a plain scan of the texts.
std::int64_t scanned(const Factor_names& names, std::string_view name, std::int64_t last) {
  const Array1<std::string>& a = names.a.array();
  if (!a.allocated()) return 0;
  for (std::int64_t i = a.lbound(); i <= std::min(last, a.ubound()); ++i)
    if (without_trailing_blanks(a(i)) == without_trailing_blanks(name)) return i;
  return 0;
}

std::string padded(std::string text, std::int64_t width) {
  text.resize(static_cast<std::size_t>(width), ' ');
  return text;
}

TEST(FactorNames, IndexAgreesWithAScanThroughRewritesAndGrowth) {
  const std::vector<std::string> pool = {"site", "row", "col", "site:row", "at(env, 3):gen", "", "mu",
                                         std::string(factor_name_fill), "absent"};
  Error_handler errh;
  Factor_tables t;
  test::Portable_random r{77};
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const std::string& name : pool) {
      for (const std::int64_t last : {std::int64_t{0}, std::int64_t{1}, t.nfact, t.nfact / 2, std::int64_t{1000}}) {
        SCOPED_TRACE(name + " up to " + std::to_string(last));
        EXPECT_EQ(t.facnam.a.first_of(name, last), scanned(t.facnam, name, last));
        EXPECT_EQ(t.facnam.a.first_of(name + "   ", last), scanned(t.facnam, name, last));
      }
    }
  };
  for (int round = 0; round < 400; ++round) {
    // New factors one at a time (the arrays grow by the growth rule), each
    // named from the pool so that names repeat; now and then an earlier
    // entry is renamed in place or copied to another, as the parse does.
    l_increment_nfact(errh, t);
    ASSERT_FALSE(errh.terminate);
    const auto pick = [&] { return pool[static_cast<std::size_t>(r.uniform() * 6.999)]; };
    t.facnam.a.set(t.nfact, padded(pick() + (r.uniform() < 0.5 ? std::to_string(round % 7) : ""), t.facnam.width));
    if (round % 5 == 0) {
      const auto k = 1 + static_cast<std::int64_t>(r.uniform() * static_cast<double>(t.nfact - 1));
      t.facnam.a.set(k, padded(pick(), t.facnam.width));
    }
    if (round % 11 == 0 && t.nfact >= 2) t.facnam.a.set(t.nfact, t.facnam.a(t.nfact - 1));
    if (round % 50 == 0) check("after a rewrite");
  }
  check("after growth");
  // The entries past NFACT are blanked by the reset.
  t.nfact = 120;
  reset_factor_information(errh, t);
  ASSERT_FALSE(errh.terminate);
  check("after the reset");
  // A whole array given at once is indexed as it stands.
  t.facnam.a = Array1<std::string>::from({"b", "a", "b  ", "a"});
  t.nfact = 4;
  check("after an assignment");
  EXPECT_EQ(t.facnam.a.first_of("b", 4), 1);
  EXPECT_EQ(t.facnam.a.first_of("a", 1), 0);
  t.facnam.a.set(1, "c");
  EXPECT_EQ(t.facnam.a.first_of("b", 4), 3);
  EXPECT_EQ(t.facnam.a.first_of("c", 4), 1);
  t.facnam.a.deallocate();
  EXPECT_EQ(t.facnam.a.first_of("c", 4), 0);
}

}  // namespace
}  // namespace tarvex
