// The identifier directory: codes in order of first appearance against a
// std::map, the sort permutation against std::sort of the identifiers
// themselves (numeric order, or text order, which packed names keep for
// 7-bit names), the finishing step and finished lookups, the field rules
// (quotes, commas, unknown identifiers) and the refusals and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pedigree/aipack.hpp"

namespace tarvex {
namespace {

std::string field(const std::string& s) {
  std::string t = s;
  if (t.size() < 256) t.resize(256, ' ');
  return t;
}

struct Dir {
  Error_handler errh;
  Identifier_directory d;
  std::int64_t ifail = 0;

  Dir(std::int64_t kind, std::int64_t maxid) { EXPECT_TRUE(aipack_initialise(errh, d, kind, maxid)); }

  Aipack_call code(const std::string& s, bool add = true) {
    std::string t = field(s);
    Aipack_call c{.add = add, .ifail = ifail};
    aipack(errh, t, d, c);
    ifail = c.ifail;
    return c;
  }
  void finish() {
    std::string t = field("");
    Aipack_call c{.ifail = aipack_finish};
    aipack(errh, t, d, c);
  }
};

// A deterministic stream of numbers for identifiers.
struct Lcg {
  std::uint64_t s = 12345;
  std::uint64_t next(std::uint64_t n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (s >> 33) % n;
  }
};

// Checks the sorted part against `less` over the identifiers, and the codes
// added since in order of adding.
template <class Less>
void expect_order(const Identifier_directory& d, const std::vector<std::string>& by_code, Less less, bool whole) {
  const std::int64_t m = whole ? d.nid : d.sorted;
  std::vector<bool> seen(std::size_t(d.nid + 1), false);
  for (std::int64_t k = 1; k <= d.nid; ++k) {
    const std::int64_t c = d.iorder(k);
    ASSERT_TRUE(c >= 1 && c <= d.nid);
    EXPECT_FALSE(seen[std::size_t(c)]);
    seen[std::size_t(c)] = true;
    if (k > 1 && k <= m) {
      EXPECT_TRUE(less(by_code[std::size_t(d.iorder(k - 1))], by_code[std::size_t(c)])) << "place " << k;
    }
    if (k > m) {
      EXPECT_EQ(c, k);  // the tail holds the newest codes in order of adding
    }
  }
}

bool numeric_less(const std::string& a, const std::string& b) { return std::stoull(a) < std::stoull(b); }
bool text_less(const std::string& a, const std::string& b) { return a < b; }

TEST(Aipack, IntegerCodesInOrderOfFirstAppearanceAndSortedOrder) {
  Dir dir(identifier_kind_integer, 400);
  Lcg g;
  std::map<std::uint64_t, std::int64_t> expected;
  std::vector<std::string> by_code{""};
  for (int i = 0; i < 600; ++i) {
    const std::uint64_t v = 1 + g.next(300) * 1000003ULL;
    const std::string s = std::to_string(v);
    const bool is_new = expected.emplace(v, std::int64_t(expected.size()) + 1).second;
    if (is_new) by_code.push_back(s);
    const Aipack_call c = dir.code(s);
    ASSERT_EQ(c.icode, expected.at(v)) << s;
    EXPECT_EQ(c.isnew, is_new);
    expect_order(dir.d, by_code, numeric_less, false);
  }
  EXPECT_EQ(dir.ifail, 0);
  EXPECT_EQ(dir.d.nid, std::int64_t(expected.size()));
  ASSERT_LT(dir.d.sorted, dir.d.nid);  // the order is left to the finishing step
  dir.finish();
  EXPECT_EQ(dir.d.maxid, dir.d.nid);
  expect_order(dir.d, by_code, numeric_less, true);
  for (const auto& [v, code] : expected) {
    const Aipack_call c = dir.code(std::to_string(v));
    EXPECT_EQ(c.icode, code);
    EXPECT_FALSE(c.isnew);
  }
  EXPECT_EQ(dir.ifail, 0);
  const std::int64_t n = dir.d.nid;
  const Aipack_call c = dir.code("2");  // 2 is never 1 + k*1000003
  EXPECT_EQ(c.icode, 0);
  EXPECT_EQ(dir.ifail, 1);
  EXPECT_EQ(dir.d.nid, n);
}

// Identifiers given as numbers: the codes of first appearance (a std::map),
// the refusals of a full directory and of look-ups, and a directory equal
// word for word to the one the same identifiers give as digits; "00" is the
// identifier 0. What the value cannot stand for is left to the text.
TEST(Aipack, NumbersCodeAsTheirDigitsDo) {
  for (const std::int64_t kind : {identifier_kind_integer, identifier_kind_long_integer}) {
    SCOPED_TRACE(kind);
    Dir by_text(kind, 60), by_value(kind, 60);
    Lcg g;
    std::map<std::uint64_t, std::int64_t> expected;
    std::int64_t ifail = 0;
    std::size_t capacity = 60;  // a finished directory holds no more than it has
    for (int i = 0; i < 150; ++i) {
      // Values on both sides of 2^32 (the two words of kind 2); 0 now and then.
      const std::uint64_t v = g.next(5) == 0 ? 0 : (g.next(2) << 32) + g.next(90);
      const bool add = i % 7 != 3;
      const bool known = expected.count(v) != 0;
      const bool room = expected.size() < capacity;
      if (!known && add && room) expected.emplace(v, std::int64_t(expected.size()) + 1);
      const Aipack_call t = by_text.code(v == 0 ? "00" : std::to_string(v), add);
      Aipack_call c{.add = add, .ifail = ifail};
      ASSERT_TRUE(aipack_number(by_value.d, v, c));
      ifail = c.ifail;
      const std::int64_t want = expected.count(v) != 0 ? expected.at(v) : 0;
      EXPECT_EQ(c.icode, want) << v;
      EXPECT_EQ(c.isnew, !known && want != 0);
      EXPECT_EQ(c.full, !known && add && !room);
      EXPECT_EQ(c.icode, t.icode);
      EXPECT_EQ(c.full, t.full);
      EXPECT_EQ(ifail, by_text.ifail);
      if (i == 100) {
        by_text.finish();
        by_value.finish();
        capacity = expected.size();
      }
    }
    ASSERT_EQ(by_value.d.nid, 60);  // filled, with refusals after
    EXPECT_TRUE(by_value.d.idir == by_text.d.idir);
    EXPECT_TRUE(by_value.d.iorder == by_text.d.iorder);
    EXPECT_EQ(by_value.d.maxid, by_text.d.maxid);
    EXPECT_FALSE(by_value.errh.terminate);
    Aipack_call finish{.ifail = aipack_finish};
    EXPECT_FALSE(aipack_number(by_value.d, 5, finish));
  }
  Dir names(5, 10);
  Aipack_call c{};
  EXPECT_FALSE(aipack_number(names.d, 5, c));
  Dir integers(identifier_kind_integer, 10);
  EXPECT_FALSE(aipack_number(integers.d, std::uint64_t{1} << 63, c));
  EXPECT_EQ(integers.d.nid, 0);
}

// A numbered directory finds its codes by value: for runs of identities,
// steps, powers of two, values that crowd the plain homes (which the table
// then mixes) and scattered values, on both codings, the codes of first appearance
// (a std::map), refusals of absent values, the look-ups of the finished
// directory and of a copy without its table (searched), and a directory word
// for word equal to one built by searches alone.
TEST(Aipack, ValueTableFindsWhatTheSearchFinds) {
  struct Case {
    const char* name;
    std::int64_t kind;
    std::uint64_t (*value)(std::uint64_t i);
  };
  const Case cases[] = {
      {"a run from 1", identifier_kind_integer, [](std::uint64_t i) -> std::uint64_t { return i + 1; }},
      {"steps of 3 from 2e6", identifier_kind_integer, [](std::uint64_t i) -> std::uint64_t { return 2'000'000 + 3 * i; }},
      {"steps of 1024", identifier_kind_integer, [](std::uint64_t i) -> std::uint64_t { return (i + 1) << 10; }},
      {"high bits only", identifier_kind_integer, [](std::uint64_t i) -> std::uint64_t { return (i + 1) << 45; }},
      {"scattered", identifier_kind_integer,
       [](std::uint64_t i) -> std::uint64_t { return ((i + 1) * 0x9E3779B97F4A7C15ULL) >> 2; }},
      {"two words, a run across 2^32", identifier_kind_long_integer,
       [](std::uint64_t i) -> std::uint64_t { return (std::uint64_t{1} << 32) - 1500 + i; }},
      {"two words, scattered", identifier_kind_long_integer,
       [](std::uint64_t i) -> std::uint64_t { return (i + 7) * 0xD1B54A32D192ED03ULL; }},
  };
  constexpr std::uint64_t n = 3000;  // distinct identities; value(n + i) is never added
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir tabled(c.kind, std::int64_t(n)), searched(c.kind, std::int64_t(n));
    searched.d.index.dropped = true;
    Lcg g;
    std::map<std::uint64_t, std::int64_t> expected;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t v = c.value(i);
      expected.emplace(v, std::int64_t(expected.size()) + 1);
      for (Dir* d : {&tabled, &searched}) {
        Aipack_call add{};
        ASSERT_TRUE(aipack_number(d->d, v, add));
        EXPECT_EQ(add.icode, expected.at(v));
        EXPECT_TRUE(add.isnew);
        // An earlier identity met again, and one not in the directory.
        const std::uint64_t again = c.value(g.next(i + 1));
        Aipack_call met{};
        ASSERT_TRUE(aipack_number(d->d, again, met));
        EXPECT_EQ(met.icode, expected.at(again));
        EXPECT_FALSE(met.isnew);
        Aipack_call absent{.add = false};
        ASSERT_TRUE(aipack_number(d->d, c.value(n + i), absent));
        EXPECT_EQ(absent.icode, 0);
        EXPECT_EQ(absent.ifail, 1);
      }
    }
    ASSERT_EQ(expected.size(), n);
    // Full: a new identity is refused, a known one found.
    Aipack_call refused{};
    ASSERT_TRUE(aipack_number(tabled.d, c.value(n), refused));
    EXPECT_EQ(refused.icode, 0);
    EXPECT_TRUE(refused.full);
    // Only values that agree in every folded bit crowd the plain homes; the
    // table then takes its homes from the mixed values and keeps every code.
    EXPECT_EQ(tabled.d.index.mixed, std::string(c.name) == "high bits only");
    EXPECT_FALSE(tabled.d.index.dropped);
    EXPECT_EQ(tabled.d.index.count, std::int64_t(n));
    tabled.finish();
    searched.finish();
    EXPECT_TRUE(tabled.d.idir == searched.d.idir);
    EXPECT_TRUE(tabled.d.iorder == searched.d.iorder);
    Identifier_directory untabled = tabled.d;
    untabled.index = Identifier_code_index{};
    for (const Identifier_directory* d : {&tabled.d, &untabled}) {
      for (std::uint64_t i = 0; i < 2 * n; ++i) {
        const std::optional<std::int64_t> code = aipack_find_number(*d, c.value(i));
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, i < n ? std::int64_t(i + 1) : 0) << i;
      }
    }
    EXPECT_FALSE(tabled.errh.terminate);
  }
}

// A directory searched without its table merges the codes added since its
// last sort at every 17th: adding the 34th identifier merges the tail, and
// iorder(1 … 34) is in key order. One found through its table keeps them in
// order of adding until it is finished; both then hold the same order.
TEST(Aipack, TheThirtyFourthIdentifierMergesTheTail) {
  for (const bool tabled : {false, true}) {
    SCOPED_TRACE(tabled ? "found through its table" : "searched");
    Dir dir(identifier_kind_integer, 100);
    dir.d.index.dropped = !tabled;
    std::vector<std::string> by_code{""};
    for (int i = 1; i <= 34; ++i) {
      const std::string s = std::to_string((i * 37) % 101);  // a scrambled order
      by_code.push_back(s);
      EXPECT_EQ(dir.code(s).icode, i);
      EXPECT_EQ(dir.d.sorted, tabled ? 0 : i - i % aipack_block);
    }
    expect_order(dir.d, by_code, numeric_less, !tabled);
    dir.finish();
    EXPECT_EQ(dir.d.sorted, 34);
    expect_order(dir.d, by_code, numeric_less, true);
  }
}

// A pedigree's identities coded line by line (dam, sire, then the line's
// own identity, parents drawn from earlier lines), in ascending,
// descending and shuffled key order, as numbers (by value and as digits),
// two-word numbers and names: the codes are those of first appearance (a
// std::map), the finished order is std::sort's of the identities, and the
// directory is word for word the one built by searches alone, also when
// its table is lost half-way through.
TEST(Aipack, ShuffledPedigreesBuildTheDirectoryTheSearchBuilds) {
  enum class Coding { value, digits, two_words, names };
  enum class Order { ascending, descending, shuffled };
  struct Case {
    const char* name;
    Coding coding;
    Order order;
    bool lost_half_way = false;
  };
  const Case cases[] = {
      {"numbers by value, ascending", Coding::value, Order::ascending},
      {"numbers by value, descending", Coding::value, Order::descending},
      {"numbers by value, shuffled", Coding::value, Order::shuffled},
      {"numbers by value, shuffled, table lost", Coding::value, Order::shuffled, true},
      {"numbers as digits, shuffled", Coding::digits, Order::shuffled},
      {"two words, shuffled", Coding::two_words, Order::shuffled},
      {"names, ascending", Coding::names, Order::ascending},
      {"names, descending", Coding::names, Order::descending},
      {"names, shuffled", Coding::names, Order::shuffled},
      {"names, shuffled, table lost", Coding::names, Order::shuffled, true},
  };
  constexpr int n = 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rank r in the key order of the identities: distinct sparse numbers, or
    // names in text order.
    Lcg g;
    std::vector<int> rank(n);
    for (int k = 0; k < n; ++k) rank[std::size_t(k)] = c.order == Order::descending ? n - 1 - k : k;
    if (c.order == Order::shuffled) {
      for (int k = n - 1; k > 0; --k) std::swap(rank[std::size_t(k)], rank[std::size_t(g.next(std::uint64_t(k) + 1))]);
    }
    const auto number = [&](int r) {
      const std::uint64_t base = c.coding == Coding::two_words ? (std::uint64_t{7} << 32) - 3000 : 3'000'000;
      return base + 7 * std::uint64_t(r) + std::uint64_t(r % 5);
    };
    // Names of 1 to 12 characters; their text order is the key order of
    // packed names of 7-bit characters.
    std::vector<std::string> names;
    if (c.coding == Coding::names) {
      const std::string alphabet = "ABCDEFGHabcdefgh123456789_-";  // never "0", "NA" or "Zz"
      std::set<std::string> distinct;
      while (distinct.size() < std::size_t(n)) {
        std::string s;
        const std::uint64_t len = 1 + g.next(12);
        for (std::uint64_t i = 0; i < len; ++i) s += alphabet[g.next(alphabet.size())];
        distinct.insert(s);
      }
      names.assign(distinct.begin(), distinct.end());
    }
    const std::int64_t kind = c.coding == Coding::two_words ? identifier_kind_long_integer
                              : c.coding == Coding::names   ? 5
                                                            : identifier_kind_integer;
    Dir tabled(kind, 3 * n), searched(kind, 3 * n);
    searched.d.index.dropped = true;
    std::map<int, std::int64_t> first;  // rank -> code of first appearance
    const auto code = [&](Dir& d, int r) {
      if (c.coding == Coding::value) {
        Aipack_call call{};
        EXPECT_TRUE(aipack_number(d.d, number(r), call));
        return call.icode;
      }
      return d.code(c.coding == Coding::names ? names[std::size_t(r)] : std::to_string(number(r))).icode;
    };
    for (int k = 0; k < n; ++k) {
      if (c.lost_half_way && k == n / 2) tabled.d.index = Identifier_code_index{.dropped = true};
      std::vector<int> line;
      if (k > 0) line = {rank[g.next(std::uint64_t(k))], rank[g.next(std::uint64_t(k))]};
      line.push_back(rank[std::size_t(k)]);
      for (const int r : line) {
        const std::int64_t want = first.emplace(r, std::int64_t(first.size()) + 1).first->second;
        ASSERT_EQ(code(tabled, r), want) << "line " << k;
        ASSERT_EQ(code(searched, r), want) << "line " << k;
      }
    }
    tabled.finish();
    searched.finish();
    ASSERT_EQ(tabled.d.nid, n);
    std::vector<std::int64_t> by_key;  // codes in key order
    for (const auto& [r, code_of_r] : first) by_key.push_back(code_of_r);
    for (std::int64_t k = 1; k <= n; ++k) ASSERT_EQ(tabled.d.iorder(k), by_key[std::size_t(k - 1)]) << k;
    EXPECT_TRUE(tabled.d.idir == searched.d.idir);
    EXPECT_TRUE(tabled.d.iorder == searched.d.iorder);
    EXPECT_EQ(tabled.d.kind, searched.d.kind);
    EXPECT_EQ(tabled.d.nwords, searched.d.nwords);
    EXPECT_EQ(tabled.d.maxid, searched.d.maxid);
    EXPECT_EQ(tabled.d.sorted, searched.d.sorted);
    EXPECT_EQ(tabled.d.index.count, c.lost_half_way ? 0 : n);
    // Finished: every identity found, an absent one refused.
    for (const auto& [r, code_of_r] : first) ASSERT_EQ(code(tabled, r), code_of_r);
    const std::int64_t refused = tabled.ifail;
    EXPECT_EQ(c.coding == Coding::names ? tabled.code("Zz", false).icode : tabled.code("17", false).icode, 0);
    EXPECT_EQ(tabled.ifail, refused + 1);
    EXPECT_EQ(tabled.errh.count, 0);
  }
}

TEST(Aipack, NamesSortAsTextAndAreFoundAfterFinishing) {
  Dir dir(5, 600);
  Lcg g;
  std::map<std::string, std::int64_t> expected;
  std::vector<std::string> by_code{""};
  const std::string alphabet = "ABab12_-!~";  // no "0": alone it is the unknown identifier
  for (int i = 0; i < 500; ++i) {
    std::string s;
    const std::uint64_t len = 1 + g.next(11);
    for (std::uint64_t k = 0; k < len; ++k) s += alphabet[g.next(3 + i % 8)];
    const bool is_new = expected.emplace(s, std::int64_t(expected.size()) + 1).second;
    if (is_new) by_code.push_back(s);
    const Aipack_call c = dir.code(s);
    ASSERT_EQ(c.icode, expected.at(s)) << s;
    EXPECT_EQ(c.isnew, is_new);
  }
  expect_order(dir.d, by_code, text_less, false);
  std::int64_t words = 0;
  for (const auto& [s, code] : expected) words += std::int64_t(s.size() + 3) / 4;
  EXPECT_EQ(dir.d.nwords, words);
  dir.finish();
  EXPECT_EQ(dir.d.kind, std::max<std::int64_t>(words, 3));
  expect_order(dir.d, by_code, text_less, true);
  for (const auto& [s, code] : expected) EXPECT_EQ(dir.code(s).icode, code) << s;
  EXPECT_EQ(dir.code("ZZZ").icode, 0);
  EXPECT_EQ(dir.ifail, 1);
}

TEST(Aipack, NamePackingAndItsOrder) {
  Dir dir(4, 10);
  EXPECT_EQ(dir.code("ABC").icode, 1);
  EXPECT_EQ(dir.code("AB").icode, 2);
  EXPECT_EQ(dir.code("A\tB").icode, 3);
  // Four characters to a word in base 128, unused places blank, bytes below 33 as 33.
  const auto pack = [](int a, int b, int c, int d) { return ((std::int64_t(a) * 128 + b) * 128 + c) * 128 + d; };
  const std::int64_t base = dir.d.maxid;
  EXPECT_EQ(dir.d.idir(1), 0 * 128 + 1);
  EXPECT_EQ(dir.d.idir(base + 1), pack('A', 'B', 'C', ' '));
  EXPECT_EQ(dir.d.idir(2), 1 * 128 + 1);
  EXPECT_EQ(dir.d.idir(base + 2), pack('A', 'B', ' ', ' '));
  EXPECT_EQ(dir.d.idir(base + 3), pack('A', '!', 'B', ' '));
  EXPECT_EQ(dir.code("A!B").icode, 3);  // the tab reads as "!"
  dir.finish();
  // AB < ABC and "A!B" < "AB".
  EXPECT_EQ(dir.d.iorder(1), 3);
  EXPECT_EQ(dir.d.iorder(2), 2);
  EXPECT_EQ(dir.d.iorder(3), 1);
  // The words now follow the last entry.
  EXPECT_EQ(dir.d.idir(dir.d.nid + 1), pack('A', 'B', 'C', ' '));
  EXPECT_EQ(dir.d.kind, 3);
}

TEST(Aipack, LongNamesAreCutAtTheTextLimit) {
  Dir dir(64, 3);
  const std::string a = std::string(300, 'x');
  const std::string b = std::string(255, 'x') + "yyyy";  // differs only beyond the limit
  EXPECT_EQ(dir.code(a).icode, 1);
  EXPECT_EQ(dir.d.idir(1) % 128, aipack_max_name_words);
  EXPECT_EQ(dir.code(b).icode, 1);
  // The cut name's last word holds three characters and no blank.
  EXPECT_EQ(dir.d.idir(dir.d.maxid + 64), (std::int64_t('x') * 128 + 'x') * 128 * 128 + 'x' * 128);
  // A field starting beyond the limit holds no name.
  EXPECT_EQ(dir.code(std::string(260, ' ') + "z").icode, 0);
  EXPECT_EQ(dir.d.nid, 1);
}

TEST(Aipack, LongIntegersCompareAsNumbers) {
  Dir dir(identifier_kind_long_integer, 40);
  const std::vector<std::string> ids = {"18446744073709551615", "9223372036854775808", "4294967296", "4294967295",
                                        "12", "99999999999999", "00012", "1"};
  std::map<std::string, std::int64_t> expected;
  std::vector<std::string> by_code{""};
  for (const auto& s : ids) {
    const std::string canonical = std::to_string(std::stoull(s));
    const bool is_new = expected.emplace(canonical, std::int64_t(expected.size()) + 1).second;
    if (is_new) by_code.push_back(canonical);
    EXPECT_EQ(dir.code(s).icode, expected.at(canonical)) << s;
  }
  dir.finish();
  expect_order(dir.d, by_code, numeric_less, true);
  EXPECT_EQ(dir.d.idir(1), 0xffffffffLL);
  EXPECT_EQ(dir.d.idir(2), 0xffffffffLL);
  // Too large for two words, or not all digits: the integer message.
  for (const std::string s : {"18446744073709551616", "12a"}) {
    SCOPED_TRACE(s);
    const std::int64_t before = dir.ifail;
    EXPECT_EQ(dir.code(s).icode, 0);
    EXPECT_EQ(dir.ifail, before + 1);
    EXPECT_EQ(dir.errh.message(dir.errh.count).message, "invalid INTEGER Identifier: " + s);
  }
  EXPECT_EQ(dir.d.kind, identifier_kind_long_integer);
}

struct Field_case {
  const char* name;
  std::int64_t kind;
  std::string text;
  std::int64_t code;          // with an empty directory
  std::string text_after;     // trimmed
  std::int64_t stored = -1;   // the integer stored, when one is
};

TEST(Aipack, FieldsUnknownIdentifiersQuotesAndCommas) {
  const std::vector<Field_case> cases = {
      {"quoted name with a blank", 5, " 'ab cd'", 1, "  ab_cd"},
      {"double quotes", 5, " \"x y\" z", 1, "  x_y  z"},
      {"lone quote is blanked", 5, " 'abc", 1, "  abc"},
      {"quote at position 1 is part of the name", 5, "'abc'", 1, "'abc'"},
      {"comma ends the field", identifier_kind_integer, "12,13", 1, "12 13", 12},
      {"comma after blanks", identifier_kind_integer, "  7,", 1, "  7", 7},
      {"a comma past the blank stays", identifier_kind_integer, "12 ,13", 1, "12 ,13", 12},
      {"blank field", 5, "", 0, ""},
      {"zero", identifier_kind_integer, "0", 0, "0"},
      {"star", 5, "*", 0, "*"},
      {"dot", 5, " .", 0, " ."},
      {"NA", 5, "NA", 0, "NA"},
      {"NA before a comma", 5, "NA,x", 0, "NA x"},
      {"two zeros are an integer", identifier_kind_integer, "00", 1, "00", 0},
      {"lower-case na is a name", 5, "na", 1, "na"},
      {"NAB is a name", 5, "NAB", 1, "NAB"},
      {"zero as part of a name", 5, "0x", 1, "0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir(c.kind, 10);
    std::string t = field(c.text);
    Aipack_call call{};
    aipack(dir.errh, t, dir.d, call);
    EXPECT_EQ(call.icode, c.code);
    EXPECT_EQ(call.isnew, c.code != 0);
    EXPECT_EQ(call.ifail, 0);
    EXPECT_EQ(dir.d.nid, c.code);
    EXPECT_EQ(t.substr(0, t.find_last_not_of(' ') + 1), c.text_after);
    if (c.stored >= 0) {
      EXPECT_EQ(dir.d.idir(1), c.stored);
    }
    EXPECT_EQ(dir.errh.count, 0);
  }
  // The quoted name is the five characters a, b, _, c, d.
  Dir dir(5, 4);
  dir.code(" 'ab cd'");
  EXPECT_EQ(dir.code("ab_cd").icode, 1);
  EXPECT_FALSE(dir.code("ab_cd").isnew);

  // A text that ends with its field, without a blank tail, codes it as the
  // padded text does.
  struct Short_case {
    std::int64_t kind;
    std::string text;
    std::int64_t code;
    std::string after;
  };
  Dir ints(identifier_kind_integer, 4), names(5, 4);
  for (const Short_case& c : std::vector<Short_case>{{identifier_kind_integer, " 12,13", 1, " 12 13"},
                                                     {identifier_kind_integer, "12", 1, "12"},
                                                     {identifier_kind_integer, " 7", 2, " 7"},
                                                     {5, " 'ab cd'", 1, "  ab_cd "},
                                                     {5, "xy", 2, "xy"}}) {
    SCOPED_TRACE(c.text);
    Dir& d = c.kind == identifier_kind_integer ? ints : names;
    std::string t = c.text;
    Aipack_call call{.ifail = 0};
    aipack(d.errh, t, d.d, call);
    EXPECT_EQ(call.icode, c.code);
    EXPECT_EQ(t, c.after);
  }
  EXPECT_EQ(ints.code("7", false).icode, 2);
  EXPECT_EQ(names.code("ab_cd", false).icode, 1);
  EXPECT_EQ(names.code("xy", false).icode, 2);
  EXPECT_EQ(ints.d.nid, 2);
  EXPECT_EQ(names.d.nid, 2);
}

TEST(Aipack, NonIntegersUnderIntegerCoding) {
  Dir dir(identifier_kind_integer, 10);
  for (const char* s : {"5", "6", "7"}) dir.code(s);
  // Among the first three identifiers: back to the caller for name coding, silently.
  {
    Dir early(identifier_kind_integer, 10);
    early.code("1");
    const Aipack_call c = early.code("A12");
    EXPECT_EQ(early.d.kind, identifier_kind_retry_as_names);
    EXPECT_EQ(c.icode, 0);
    EXPECT_EQ(early.ifail, 0);
    EXPECT_EQ(early.errh.count, 0);
    EXPECT_EQ(early.d.nid, 1);
  }
  dir.code("8");
  for (const std::string s : {"A12", "-3", "1.5"}) {
    SCOPED_TRACE(s);
    const std::int64_t before = dir.ifail;
    const Aipack_call c = dir.code("  " + s + " tail");
    EXPECT_EQ(c.icode, 0);
    EXPECT_EQ(dir.ifail, before + 1);
    EXPECT_EQ(dir.d.kind, identifier_kind_integer);
    const Error_message& m = dir.errh.message(dir.errh.count);
    EXPECT_EQ(m.message, "invalid INTEGER Identifier:   " + s);  // leading blanks kept, the rest cut
    EXPECT_EQ(m.etype, etype_info);
  }
  EXPECT_FALSE(dir.errh.terminate);
  EXPECT_EQ(dir.d.nid, 4);
  // Too many digits for one word is not an integer either.
  EXPECT_EQ(dir.code("99999999999999999999").icode, 0);
  EXPECT_EQ(dir.ifail, 4);
}

TEST(Aipack, FullDirectoriesRefuseButFindWhatTheyHold) {
  Dir dir(identifier_kind_integer, 20);
  const std::vector<int> ids = {50, 3, 41, 9, 17, 2, 66, 30, 12, 5, 8, 99, 1, 77, 60, 21, 44, 70, 35, 6};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(dir.code(std::to_string(ids[i])).icode, std::int64_t(i + 1));
  EXPECT_EQ(dir.d.nid, dir.d.maxid);
  // Full while being built (never finished): unknown ones are refused, known ones found.
  EXPECT_EQ(dir.code("4").icode, 0);
  EXPECT_EQ(dir.ifail, 1);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(dir.code(std::to_string(ids[i])).icode, std::int64_t(i + 1));
  EXPECT_EQ(dir.ifail, 1);

  // Look-up only: nothing added while there is room.
  Dir open(identifier_kind_integer, 20);
  open.code("10");
  const Aipack_call c = open.code("11", false);
  EXPECT_EQ(c.icode, 0);
  EXPECT_FALSE(c.isnew);
  EXPECT_EQ(open.ifail, 1);
  EXPECT_EQ(open.d.nid, 1);
  EXPECT_EQ(open.code("10", false).icode, 1);

  // Names whose words no longer fit the table are refused, not written past it.
  Identifier_directory small;
  Error_handler errh;
  small.kind = 4;
  small.maxid = 4;
  small.idir.allocate(1, 4 + 2, 0);  // two name words in all
  small.iorder.allocate(1, 4, 0);
  std::int64_t ifail = 0;
  for (const std::string s : {"abcdefgh", "xyzw"}) {
    std::string t = field(s);
    Aipack_call call{.ifail = ifail};
    aipack(errh, t, small, call);
    ifail = call.ifail;
    EXPECT_EQ(call.icode, s == "abcdefgh" ? 1 : 0);
  }
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(small.nwords, 2);
}

TEST(Aipack, InconsistentDirectoryIsAnInternalError) {
  Error_handler errh;
  Identifier_directory d;
  d.maxid = 10;  // no tables behind it
  std::string t = field("12");
  Aipack_call call{};
  aipack(errh, t, d, call);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).etype, etype_internal);
  EXPECT_EQ(call.icode, 0);
}

}  // namespace
}  // namespace tarvex
