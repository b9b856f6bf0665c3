// The pedigree-inverse request from JSON text: the identity directory (unlisted
// parents first, in text order), missing codes, the sort with its warning,
// the optional members, every message of the failure list from a fixture,
// and the result against the tabular inverse of the coded pedigree.
#include "pedigree/ainverse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/pedigree/pedigree_reference.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using testing_dense::Dense;
using testing_pedigree::Parents;
namespace tp = testing_pedigree;

// Absolute tolerance for values compared with the dense reference matrices. Values that must come
// out exactly, such as an inbreeding of 0.25, are compared with EXPECT_EQ instead.
constexpr double tol = 1e-10;

// Keeps the messages beside the result, so that a test can look at both after a request that
// failed.
struct Request {
  Error_handler errh;
  Tainverse record;
};

// Makes no assertion itself, because many tests want the request to fail. With convert true the
// inverse comes back as kind sm_sparse, with false it stays sm_linked_list; the reference
// comparisons read the sparse form.
Request request(const std::string& json, bool convert = true) {
  Request r;
  call_ainverse_with_json(r.errh, json, r.record, convert);
  return r;
}

// A name's position in the directory is its code, counted from 1. The returned vector counts from
// 0, so the name of code c is element c - 1.
std::vector<std::string> ids_of(const Tainverse& t) {
  std::vector<std::string> out;
  for (i64 i = 1; i <= sat_size(t.ids); ++i) out.push_back(t.ids.at(i));
  return out;
}

// Columns 2 and 3 hold the codes of the male and female parent, 0 when unknown. The parents of
// code c end up in element c - 1, the layout that the reference functions are given.
std::vector<Parents> parents_of(const Tainverse& t) {
  std::vector<Parents> p;
  for (i64 c = 1; c <= t.n_ids; ++c) p.push_back({t.coded_pedigree(c, 2), t.coded_pedigree(c, 3)});
  return p;
}

// Continuation lines have a type of their own, so asking for etype_warning or etype_error gives
// just the opening line of each message.
std::vector<std::string> texts(const Error_handler& errh, std::int64_t etype) {
  std::vector<std::string> out;
  for (i64 i = 1; i <= errh.count; ++i)
    if (errh.message(i).etype == etype) out.push_back(errh.message(i).message);
  return out;
}

// The continuation lines that follow the first message with this text.
std::vector<std::string> continuations_after(const Error_handler& errh, const std::string& text) {
  std::vector<std::string> out;
  i64 i = 1;
  while (i <= errh.count && errh.message(i).message != text) ++i;
  // The first ++i steps over the matching message itself. If the text was not found, i is already
  // count + 1 and the loop does not start, so the result is empty. A message of another type ends
  // the run.
  for (++i; i <= errh.count && errh.message(i).etype == etype_continuation; ++i) out.push_back(errh.message(i).message);
  return out;
}

// The message that stopped the request and the continuation after it, if any.
std::pair<std::string, std::string> stopping_message(const Error_handler& errh) {
  // Only the first error counts here. Errors that follow it, such as the request's own line after
  // a kernel message, have to be read with texts().
  for (i64 i = 1; i <= errh.count; ++i) {
    if (errh.message(i).etype != etype_error) continue;
    const std::string next =
        i < errh.count && errh.message(i + 1).etype == etype_continuation ? errh.message(i + 1).message : "";
    return {errh.message(i).message, next};
  }
  // Without an error both strings are empty, so comparing with an expected message fails plainly
  // instead of reading past the list.
  return {};
}

TEST(Ainverse, CodesUnlistedParentsFirstAndSortsParentsBeforeProgeny) {
  // A is listed after its progeny C and D; B is never listed.
  const Request r = request(R"({"id": ["C", "D", "E", "A"], "male": ["A", "A", "C", "0"],
                                "female": ["B", "B", "D", "NA"]})");
  ASSERT_FALSE(r.errh.terminate);
  // The unlisted B is put in front, which gives B, C, D, E, A. The sort then moves A ahead of its
  // progeny, which gives A, B, C, D, E.
  EXPECT_EQ(ids_of(r.record), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(r.record.n_ids, 5);
  const std::vector<Parents> p = parents_of(r.record);
  // Parent codes after the sort: C and D are both (A, B) = (1, 2), and E is (C, D) = (3, 4). The
  // zeros of A come from the missing codes "0" and "NA".
  const std::vector<std::pair<i64, i64>> expected = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}};
  for (i64 c = 1; c <= 5; ++c) {
    EXPECT_EQ(r.record.coded_pedigree(c, 1), c);
    EXPECT_EQ(p[static_cast<std::size_t>(c - 1)].m, expected[static_cast<std::size_t>(c - 1)].first);
    EXPECT_EQ(p[static_cast<std::size_t>(c - 1)].f, expected[static_cast<std::size_t>(c - 1)].second);
  }
  EXPECT_EQ(texts(r.errh, etype_warning), (std::vector<std::string>{"Some parents had to be moved to come before their progeny:"}));
  EXPECT_EQ(texts(r.errh, etype_continuation), (std::vector<std::string>{"A."}));

  ASSERT_TRUE(r.record.inverted);
  const Dense a = tp::standard_a(p);
  // Starts as false, so that a conversion which never reports success fails the check below.
  bool ok = false;
  const Dense ainv = tp::from_pairs(r.record.a_inverse, 5, ok);
  EXPECT_TRUE(ok);
  EXPECT_LT(tp::max_difference(ainv, tp::inverse(a)), tol);
  EXPECT_NEAR(r.record.logdet, testing_dense::cholesky_logdet(a), tol);
  ASSERT_EQ(r.record.inbreeding.lbound(), 0);
  ASSERT_EQ(r.record.inbreeding.ubound(), 5);
  // Slot 0 stands for the unknown parent. With -1 there, the usual within-family variance 0.5 -
  // 0.25 * (Fm + Ff) needs no special case: it gives 1 when both parents are unknown and 0.75 when
  // one is unknown and the other is not inbred.
  EXPECT_EQ(r.record.inbreeding(0), -1.0);
  for (i64 k = 1; k <= 5; ++k) EXPECT_NEAR(r.record.inbreeding(k), a(k, k) - 1.0, tol);
  // E comes from the full sibs C and D, whose relationship is 0.5, so its inbreeding is half of
  // that. The number has an exact binary form, hence the exact comparison.
  EXPECT_EQ(r.record.inbreeding(5), 0.25);
}

TEST(Ainverse, LargerPedigreeMatchesTabularInverse) {
  // A random pedigree written as names in a shuffled order, with unknown
  // parents given in each missing form and parents that are never listed.
  std::mt19937_64 rng(11);
  const i64 n = 70;
  std::vector<std::string> name(static_cast<std::size_t>(n + 1));
  // 37 and 101 have no common factor and k stays below 101, so the 70 names are distinct. They
  // also mix up the order: k = 1, 2, 3 give 1037, 1074 and 1010, so text order differs from birth
  // order. The numbers lie in 1001..1100, so the names have equal length.
  for (i64 k = 1; k <= n; ++k) name[static_cast<std::size_t>(k)] = "ANIMAL" + std::to_string(1000 + (k * 37) % 101);
  const std::vector<std::string> unknown = {"0", "NA", "nan", "", " "};
  std::vector<i64> order;
  std::string ids, males, females;
  for (i64 k = 1; k <= n; ++k) order.push_back(k);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<Parents> truth(static_cast<std::size_t>(n));
  for (i64 k = 1; k <= n; ++k) {
    // Parents are drawn from 0..k-1, with 0 for unknown, so an animal can only descend from lower
    // numbers and no loop can arise. Animal 1 always draws 0, and both draws may give the same
    // parent.
    std::uniform_int_distribution<i64> earlier(0, k - 1);
    truth[static_cast<std::size_t>(k - 1)] = {earlier(rng), earlier(rng)};
  }
  // Element k + 4 belongs to animal k + 5, so animals 6 to 10 get 1 to 5 as male parents. This
  // makes sure that each unlisted animal is named at least once; otherwise it would get no code
  // and n_ids would fall short of 70.
  for (i64 k = 1; k <= 5; ++k) truth[static_cast<std::size_t>(k + 4)].m = k;
  auto text_of = [&](i64 code) {
    return code == 0 ? unknown[rng() % unknown.size()] : name[static_cast<std::size_t>(code)];
  };
  bool first = true;
  for (i64 k : order) {
    if (k <= 5) continue;  // 1..5 are parents that are never listed
    const Parents& q = truth[static_cast<std::size_t>(k - 1)];
    ids += std::string(first ? "" : ",") + "\"" + name[static_cast<std::size_t>(k)] + "\"";
    males += std::string(first ? "" : ",") + "\"" + text_of(q.m) + "\"";
    females += std::string(first ? "" : ",") + "\"" + text_of(q.f) + "\"";
    first = false;
  }
  // The request says nothing about the parents of animals 1 to 5, so whatever was drawn for them
  // must be cleared before the comparison. Unlisted parents enter the pedigree with both parents
  // unknown.
  for (i64 k = 1; k <= 5; ++k) truth[static_cast<std::size_t>(k - 1)] = {0, 0};
  const Request r = request("{\"id\":[" + ids + "],\"male\":[" + males + "],\"female\":[" + females + "]}");
  ASSERT_FALSE(r.errh.terminate);
  // Every parent comes before its progeny.
  ASSERT_EQ(r.record.n_ids, n);
  const std::vector<Parents> p = parents_of(r.record);
  for (i64 c = 1; c <= n; ++c) EXPECT_LT(std::max(p[static_cast<std::size_t>(c - 1)].m, p[static_cast<std::size_t>(c - 1)].f), c);
  // The coded pedigree is the true one renamed.
  std::map<std::string, i64> true_code;
  // Birth numbers and codes are different numberings of the same animals; the name is what links
  // them. Each code is turned into its name and then into its birth number before it is compared
  // with the truth.
  for (i64 k = 1; k <= n; ++k) true_code[name[static_cast<std::size_t>(k)]] = k;
  for (i64 c = 1; c <= n; ++c) {
    const Parents& q = truth[static_cast<std::size_t>(true_code[r.record.ids.at(c)] - 1)];
    const Parents& got = p[static_cast<std::size_t>(c - 1)];
    EXPECT_EQ(got.m == 0 ? 0 : true_code[r.record.ids.at(got.m)], q.m);
    EXPECT_EQ(got.f == 0 ? 0 : true_code[r.record.ids.at(got.f)], q.f);
  }
  const Dense a = tp::standard_a(p);
  bool ok = false;
  EXPECT_LT(tp::max_difference(tp::from_pairs(r.record.a_inverse, n, ok), tp::inverse(a)), tol);
  EXPECT_TRUE(ok);
  EXPECT_NEAR(r.record.logdet, testing_dense::cholesky_logdet(a), tol);
  for (i64 k = 1; k <= n; ++k) EXPECT_NEAR(r.record.inbreeding(k), a(k, k) - 1.0, tol);
}

TEST(Ainverse, UnlistedParentsTakeCodesInTextOrder) {
  const Request r = request(R"({"id": ["X", "Y"], "male": ["Q", "P"], "female": ["0", "na"]})");
  ASSERT_FALSE(r.errh.terminate);
  // "na" is an identity unless "mv" says otherwise.
  EXPECT_EQ(ids_of(r.record), (std::vector<std::string>{"P", "Q", "na", "X", "Y"}));
  EXPECT_EQ(r.record.coded_pedigree(4, 2), 2);
  EXPECT_EQ(r.record.coded_pedigree(5, 2), 1);
  EXPECT_EQ(r.record.coded_pedigree(5, 3), 3);

  const Request mv = request(R"({"id": ["X", "Y"], "male": ["Q", "-"], "female": ["0", "na"], "mv": ["na", "-"]})");
  ASSERT_FALSE(mv.errh.terminate);
  // The members of "mv" are added to the built-in codes: the "0" of X is still missing although
  // "mv" does not list it. With "-" and "na" missing too, only Q is left as an unlisted parent and
  // Y has none.
  EXPECT_EQ(ids_of(mv.record), (std::vector<std::string>{"Q", "X", "Y"}));
  EXPECT_EQ(mv.record.coded_pedigree(3, 2), 0);
  EXPECT_EQ(mv.record.coded_pedigree(3, 3), 0);
}

TEST(Ainverse, MissingCodes) {
  // Trailing blanks are ignored, so "0  " and a lone blank are missing. Leading blanks count, so "
  // 0" is a name, and so does the case: "nan" and "NA" are codes while "NaN" and "na" are not.
  for (const char* t : {"", " ", "0", "0  ", "nan", "NA"}) EXPECT_TRUE(ismissing(t)) << "[" << t << "]";
  for (const char* t : {"na", "NaN", "00", " 0", "x"}) EXPECT_FALSE(ismissing(t)) << "[" << t << "]";
  String_array mv;
  Error_handler errh;
  sat_set(mv, errh, "na");
  // Stored with a trailing blank on purpose: it must still match "-9" below, so the blank is
  // ignored in the list as well as in the tested text.
  sat_set(mv, errh, "-9 ");
  EXPECT_TRUE(ismissing("na", &mv));
  EXPECT_TRUE(ismissing("-9", &mv));
  EXPECT_FALSE(ismissing("-", &mv));
}

TEST(Ainverse, UniqueSortedValuesDropMissingAndRepeats) {
  Error_handler errh;
  String_array in;
  // Eight entries leave four values: "0" and "" are missing, the second "b" is a repeat, and "a "
  // equals "a" once its trailing blank is ignored. "B" and "b" stay apart.
  for (const char* t : {"b", "a ", "0", "c", "a", "b", "", "B"}) sat_set(in, errh, t);
  String_array out;
  // A count that cannot be a result, so the check on n shows that the call has set it.
  i64 n = -1;
  get_unique_sorted_vals(errh, sat_size(in), in, n, out);
  EXPECT_EQ(n, 4);
  std::vector<std::string> got;
  for (i64 i = 1; i <= n; ++i) got.push_back(out.at(i));
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ(errh.count, 0);
}

TEST(Ainverse, ParentWarnings) {
  // P is a male and a female parent; Z is selfed.
  const std::string ped = R"("id": ["P", "Q", "X", "Y", "Z"], "male": ["0", "0", "P", "Q", "Y"],
                             "female": ["0", "0", "Q", "P", "Y"])";
  const Request r = request("{" + ped + "}");
  ASSERT_FALSE(r.errh.terminate);
  // Y appears twice for different reasons: as a parent in both columns taken over the whole
  // pedigree, and as both parents of the one animal Z. The messages about parents come in text
  // order, ahead of the one about Z.
  EXPECT_EQ(texts(r.errh, etype_warning),
            (std::vector<std::string>{"P is both a male and female parent.", "Q is both a male and female parent.",
                                      "Y is both a male and female parent.", "Z has Y as both male and female parent."}));
  const Request mgs = request("{" + ped + ", \"mgs\": 1}");
  // With "mgs" set, standing in both parent columns is no longer reported, which removes the first
  // three warnings. The same animal in both columns of one row still is.
  EXPECT_EQ(texts(mgs.errh, etype_warning), (std::vector<std::string>{"Z has Y as both male and female parent."}));
  // A one-element array is the same request.
  const Request mgs1 = request("{" + ped + ", \"mgs\": [1], \"options\": {\"debug\": 3}}");
  EXPECT_EQ(texts(mgs1.errh, etype_warning), texts(mgs.errh, etype_warning));
  ASSERT_TRUE(mgs1.record.inverted);
  // The two requests mean the same, so the numbers must agree to the last bit and no tolerance is
  // used.
  EXPECT_EQ(mgs1.record.inbreeding.vec(), mgs.record.inbreeding.vec());
  EXPECT_EQ(mgs1.record.logdet, mgs.record.logdet);
  // The second parent weighted 1/4 changes the result.
  EXPECT_NE(mgs.record.logdet, r.record.logdet);
}

// With "psort" the request stops after coding and sorting. The inverse stays empty and the
// inbreeding unallocated, so callers must look at inverted before they use either.
TEST(Ainverse, PsortGivesDirectoryAndPedigreeOnly) {
  const Request r = request(R"({"id": ["C", "A"], "male": ["A", "0"], "female": ["B", "0"], "sex": [0, 0], "psort": true})");
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_FALSE(r.record.inverted);
  EXPECT_FALSE(r.record.inbreeding.allocated());
  EXPECT_EQ(r.record.a_inverse.LX, 0);
  EXPECT_EQ(ids_of(r.record), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(r.record.coded_pedigree(3, 2), 1);
  EXPECT_EQ(r.record.coded_pedigree(3, 3), 2);
  ASSERT_TRUE(r.record.selfing_levels_or_gender.allocated());
  // Given sexes 0 and 1 are stored as 1 and 2. A and C were given 0 and become 1; B is unlisted,
  // and its use as a female parent gives it 2.
  EXPECT_EQ(r.record.selfing_levels_or_gender.vec(), (std::vector<double>{1.0, 2.0, 1.0}));
}

TEST(Ainverse, GenderCodesIncludeUnlistedParents) {
  // U only a female parent (2), V only a male parent (1).
  const Request r = request(R"({"id": ["A", "B", "C"], "male": ["V", "V", "A"], "female": ["U", "0", "B"],
                                "sex": [0, 1, 1]})");
  ASSERT_FALSE(r.errh.terminate) << stopping_message(r.errh).first;
  EXPECT_EQ(ids_of(r.record), (std::vector<std::string>{"U", "V", "A", "B", "C"}));
  // The unlisted parents have no entry in "sex", so their codes come from the column they stand
  // in: U gets 2 and V gets 1. The given 0, 1, 1 for A, B, C become 1, 2, 2.
  EXPECT_EQ(r.record.selfing_levels_or_gender.vec(), (std::vector<double>{2.0, 1.0, 1.0, 2.0, 2.0}));
  EXPECT_TRUE(r.record.gender_given);
  ASSERT_TRUE(r.record.inverted);
  // Sex-linked: a male takes his X from his dam only, C's parents are A and B.
  EXPECT_EQ(r.record.inbreeding(3), 0.0);
  // A and B share the male parent V, which under the ordinary rules would give C an inbreeding of
  // 0.125. Here A has nothing from V, so A and B are unrelated and the value is 0.
  EXPECT_EQ(r.record.inbreeding(5), 0.0);
}

TEST(Ainverse, SelfingLevelsDefaultForUnlistedParents) {
  const Request r = request(R"({"id": ["A", "B"], "male": ["P", "A"], "female": ["0", "0"], "fgen": [0, 2]})");
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_TRUE(r.record.selfing_levels_given);
  // P is unlisted and gets the default level. The default is a single precision 0.01 widened to
  // double, which differs from the double 0.01 in its last digits, hence the cast in the expected
  // value.
  EXPECT_EQ(r.record.selfing_levels_or_gender.vec(), (std::vector<double>{static_cast<double>(0.01f), 0.0, 2.0}));
  EXPECT_EQ(r.record.inbreeding(1), static_cast<double>(0.01f));
  // B has level 2, and two generations of selfing give 1 - 1/2^2 = 0.75. The level 0.01 of P,
  // which is below 1, comes back unchanged as its inbreeding.
  EXPECT_EQ(r.record.inbreeding(3), 0.75);

  const Request r2 = request(R"({"id": ["A", "B"], "male": ["P", "A"], "female": ["0", "0"], "fgen": [0, 2], "fgen2": 0.5})");
  // "fgen2" replaces the default level of unlisted parents, and this level too is below 1 and is
  // returned as it stands.
  EXPECT_EQ(r2.record.inbreeding(1), 0.5);
}

TEST(Ainverse, GroupsStayFirstWhenAParentIsMovedAndMatchTheGroupedInverse) {
  // Y is listed after its progeny X: the sort moves Y and then G1 to the
  // front, and G2 has to be brought back among the groups.
  const Request r = request(R"({"id": ["G1", "G2", "X", "Y", "Z"], "male": ["0", "0", "Y", "G1", "X"],
                                "female": ["0", "0", "G2", "0", "Y"], "groups": 2, "groupoffset": 2})");
  ASSERT_FALSE(r.errh.terminate) << stopping_message(r.errh).first;
  // The passes go from G1 G2 X Y Z to Y G1 G2 X Z and then to G1 Y G2 X Z. At that point each
  // parent is before its progeny, but Y stands between the groups. Groups must hold the lowest
  // codes, so G2 goes back to position 2.
  EXPECT_EQ(ids_of(r.record), (std::vector<std::string>{"G1", "G2", "Y", "X", "Z"}));
  const std::vector<Parents> p = parents_of(r.record);
  std::vector<double> f;
  // The arguments repeat the request: 2 groups and an offset of 2. The call also fills f with the
  // expected inbreeding, counted from 0, which is why code k is compared with element k - 1.
  const Dense a = tp::grouped_a(p, 2, 2.0, f);
  bool ok = false;
  EXPECT_LT(tp::max_difference(tp::from_pairs(r.record.a_inverse, 5, ok), tp::inverse(a)), tol);
  EXPECT_TRUE(ok);
  EXPECT_NEAR(r.record.logdet, testing_dense::cholesky_logdet(a), tol);
  for (i64 k = 1; k <= 5; ++k) EXPECT_NEAR(r.record.inbreeding(k), f[static_cast<std::size_t>(k - 1)], tol);
}

TEST(Ainverse, LongListOfMovedParentsIsCut) {
  // 30 parents, each listed after its progeny, names of 20 characters: four
  // to a line, five lines, then the count of the rest.
  std::string ids, males;
  // Fills the gap between prefix and number with zeros up to 20 characters: "PARENT" and 1 get 13
  // zeros between them. Equal lengths make the number of names on a line predictable, and a longer
  // name would change the counts below.
  auto nm = [](const std::string& prefix, int i) {
    std::string s = std::to_string(i);
    return prefix + std::string(20 - prefix.size() - s.size(), '0') + s;
  };
  for (int i = 1; i <= 30; ++i) {
    ids += concat({i > 1 ? "," : "", "\"", nm("KID", i), "\""});
    males += concat({i > 1 ? "," : "", "\"", nm("PARENT", i), "\""});
  }
  for (int i = 1; i <= 30; ++i) {
    ids += ",\"" + nm("PARENT", i) + "\"";
    males += ",\"0\"";
  }
  // The same list serves as both parent columns, so warnings about shared parents can appear as
  // well; "mgs" removes one kind of them. The lines of the sort warning are therefore looked up by
  // its text and not by position.
  const Request r = request("{\"id\":[" + ids + "],\"male\":[" + males + "],\"female\":[" + males + "],\"mgs\":1}");
  ASSERT_FALSE(r.errh.terminate);
  const std::vector<std::string> c =
      continuations_after(r.errh, "Some parents had to be moved to come before their progeny:");
  // Five lines of four names show 20 of the 30 parents. The fifth line starts with parent 17, and
  // the sixth line counts the other 10.
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0], nm("PARENT", 1) + " " + nm("PARENT", 2) + " " + nm("PARENT", 3) + " " + nm("PARENT", 4));
  EXPECT_EQ(c[4].substr(0, 20), nm("PARENT", 17));
  EXPECT_EQ(c[5], "and 10 others");
}

// Names given as numbers, or as strings with escapes, take the reading
// through the tree; plain strings the quick one. Both give the same request.
TEST(Ainverse, NumberNamesAndEscapedNamesReadAsTheirText) {
  const Request plain = request(R"({"id": ["3", "4", "5"], "male": ["0", "3", "3"], "female": ["0", "0", "4"]})");
  const Request numbers = request(R"({"id": [3, 4, 5], "male": [0, 3, "3"], "female": ["0", "0", 4]})");
  // In the raw string the escape reaches the JSON reader undecoded. It stands for the character 3,
  // so the name must equal the plain "3" used by the parents of the other rows.
  const Request escaped = request(R"({"id": ["\u0033", "4", "5"], "male": ["0", "3", "3"], "female": ["0", "0", "4"]})");
  for (const Request* r : {&numbers, &escaped}) {
    ASSERT_FALSE(r->errh.terminate);
    EXPECT_EQ(ids_of(r->record), ids_of(plain.record));
    EXPECT_EQ(r->record.a_inverse.X.vec(), plain.record.a_inverse.X.vec());
    EXPECT_EQ(r->record.a_inverse.IX.vec(), plain.record.a_inverse.IX.vec());
  }
  EXPECT_EQ(ids_of(plain.record), (std::vector<std::string>{"3", "4", "5"}));
}

TEST(Ainverse, SortFailsOnACycleAndNamesIt) {
  // B has C as its male parent and C has B, so no order can satisfy both. The listing repeats its
  // first name at the end to show that the loop closes.
  const Request r = request(R"({"id": ["A", "B", "C"], "male": ["0", "C", "B"], "female": ["0", "0", "0"]})");
  EXPECT_TRUE(r.errh.terminate);
  EXPECT_EQ(stopping_message(r.errh),
            std::make_pair(std::string("Unable to sort pedigree so all parents are before their progeny."),
                           std::string("Individual B comes before its parents.")));
  EXPECT_EQ(continuations_after(r.errh, "Unable to sort pedigree so all parents are before their progeny."),
            (std::vector<std::string>{"Individual B comes before its parents.",
                                      "Its parents loop back to it through (each a parent of the one before):",
                                      "B C B."}));
  EXPECT_FALSE(r.record.inverted);

  // A loop reached through an animal outside it (D, son of E), over both
  // parent columns; the listing starts at the loop's first row.
  const Request r2 = request(R"({"id": ["D", "X", "E", "F", "G"], "male": ["E", "0", "0", "G", "0"],
                                 "female": ["0", "0", "G", "0", "F"]})");
  EXPECT_TRUE(r2.errh.terminate);
  const std::vector<std::string> c =
      continuations_after(r2.errh, "Unable to sort pedigree so all parents are before their progeny.");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "Individual F comes before its parents.");
  EXPECT_EQ(c[2], "F G F.") << "the loop is F and G; E only leads to it";
}

// The repeated passes as designed, on a small pedigree: a plain reference,
// reordering everything after each pass. Returns the order of the original
// codes, or nothing when 1000 passes do not settle; `moved` marks the codes
// a pass moved.
std::optional<std::vector<i64>> designed_passes(const std::vector<Parents>& given, std::vector<bool>& moved) {
  const i64 n = static_cast<i64>(given.size());
  std::vector<i64> order(static_cast<std::size_t>(n));  // order[pos-1] = original code
  for (i64 k = 0; k < n; ++k) order[static_cast<std::size_t>(k)] = k + 1;
  moved.assign(static_cast<std::size_t>(n) + 1, false);
  for (int pass = 1; pass <= 1000; ++pass) {
    std::vector<i64> pos(static_cast<std::size_t>(n) + 1);
    // The inverse of order, worked out once per pass. Moves made during a pass do not change the
    // positions it compares with; they count from the next pass on. Updating them at once would
    // give a different order.
    for (i64 k = 1; k <= n; ++k) pos[static_cast<std::size_t>(order[static_cast<std::size_t>(k - 1)])] = k;
    std::vector<i64> front;
    std::vector<bool> taken(static_cast<std::size_t>(n) + 1, false);
    for (i64 k = 1; k <= n; ++k) {
      const Parents& p = given[static_cast<std::size_t>(order[static_cast<std::size_t>(k - 1)] - 1)];
      // Male before female decides the order in which newly met parents are lined up at the front.
      // An animal 1 with parents (3, 2) turns 1 2 3 into 3 2 1 in one pass, and the next pass
      // finds nothing to move.
      for (const i64 parent : {p.m, p.f}) {
        // A parent is left where it is when it is unknown, already stands before this animal, or
        // has been taken earlier in the same pass. Without the last test a parent of several
        // animals would be put into the new order more than once.
        if (parent == 0 || pos[static_cast<std::size_t>(parent)] <= k || taken[static_cast<std::size_t>(parent)])
          continue;
        taken[static_cast<std::size_t>(parent)] = true;
        moved[static_cast<std::size_t>(parent)] = true;
        front.push_back(parent);
      }
    }
    if (front.empty()) return order;
    // Animals that were not moved keep their order relative to each other behind the moved ones.
    for (const i64 c : order)
      if (!taken[static_cast<std::size_t>(c)]) front.push_back(c);
    order = front;
  }
  return std::nullopt;
}

// Compares sortped with the plain reference on random pedigrees. The seed is in the trace, so a
// failing pedigree can be built again by itself.
TEST(Ainverse, SortGivesTheOrderOfTheRepeatedPasses) {
  int compared = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int n = 3 + static_cast<int>(rng() % 40);
    // A pedigree whose parents are older animals, listed in a shuffled order.
    std::vector<Parents> born(static_cast<std::size_t>(n));
    // Starts at 2 because animal 1 has nothing older. About a third of the parents are unknown,
    // and the others lie in 1..k-1, so the pedigree has no loop and the sort must succeed.
    for (int k = 2; k <= n; ++k) {
      const i64 m = rng() % 3 == 0 ? 0 : 1 + static_cast<i64>(rng() % static_cast<unsigned>(k - 1));
      const i64 f = rng() % 3 == 0 ? 0 : 1 + static_cast<i64>(rng() % static_cast<unsigned>(k - 1));
      born[static_cast<std::size_t>(k - 1)] = {m, f};
    }
    std::vector<i64> listed(static_cast<std::size_t>(n));  // listed[row-1] = birth number
    for (int k = 0; k < n; ++k) listed[static_cast<std::size_t>(k)] = k + 1;
    std::shuffle(listed.begin(), listed.end(), rng);
    // The inverse of listed, needed because parents are drawn as birth numbers while the sort
    // works on rows. If listed is 3, 1, 2, then birth number 3 is in row 1 and row_of[3] is 1.
    std::vector<i64> row_of(static_cast<std::size_t>(n) + 1, 0);
    for (int r = 1; r <= n; ++r) row_of[static_cast<std::size_t>(listed[static_cast<std::size_t>(r - 1)])] = r;
    auto row = [&](i64 birth) { return birth == 0 ? 0 : row_of[static_cast<std::size_t>(birth)]; };

    std::vector<Parents> given(static_cast<std::size_t>(n));
    Error_handler errh;
    String_array ids;
    Array2<i64> ped(1, n, 1, 3, 0);
    Array1<double> values(1, n);
    for (i64 r = 1; r <= n; ++r) {
      const Parents& b = born[static_cast<std::size_t>(listed[static_cast<std::size_t>(r - 1)] - 1)];
      given[static_cast<std::size_t>(r - 1)] = {row(b.m), row(b.f)};
      sat_set(ids, errh, concat({"a", std::to_string(r)}));
      ped(r, 1) = r;
      ped(r, 2) = row(b.m);
      ped(r, 3) = row(b.f);
      // Each value starts as its own row number, the same number as in the name. After the sort,
      // "a7" must still have the value 7, which shows that names and values were moved together.
      values(r) = static_cast<double>(r);
    }
    std::vector<bool> moved;
    const std::optional<std::vector<i64>> expected = designed_passes(given, moved);
    // Works in place on names, pedigree and values. The reference was given its own copy of the
    // parents in given, so the two results do not depend on each other.
    sortped(errh, ids, ped, &values);
    ASSERT_FALSE(errh.terminate);
    for (i64 k = 1; k <= n; ++k) {
      EXPECT_LT(ped(k, 2), k);
      EXPECT_LT(ped(k, 3), k);
    }
    ASSERT_TRUE(expected.has_value());
    std::vector<std::string> expected_names;
    std::string listing;
    // Moved parents are listed in their final order, not in the order in which the passes moved
    // them, and a parent moved in several passes appears once.
    for (const i64 c : *expected) {
      expected_names.push_back(concat({"a", std::to_string(c)}));
      if (moved[static_cast<std::size_t>(c)]) listing += concat({listing.empty() ? "" : " ", expected_names.back()});
    }
    std::vector<std::string> got;
    for (i64 k = 1; k <= n; ++k) got.push_back(ids.at(k));
    EXPECT_EQ(got, expected_names);
    for (i64 k = 1; k <= n; ++k) EXPECT_EQ(ids.at(k), concat({"a", std::to_string(static_cast<i64>(values(k)))}));
    // The listing of moved parents, joined back into one line.
    std::string joined;
    // The warning is broken into lines of limited width. Joining them with blanks lets the whole
    // list be compared without depending on where the breaks fall.
    for (const std::string& line : continuations_after(errh, "Some parents had to be moved to come before their progeny:"))
      joined += concat({joined.empty() ? "" : " ", line});
    EXPECT_EQ(joined, listing.empty() ? "" : listing + ".");
    ++compared;
  }
  EXPECT_EQ(compared, 300);
}

// A chain of 1500 generations listed youngest first: more passes than the
// designed 1000 would settle, yet the pedigree has no loop and is sorted,
// oldest first, with a short warning.
TEST(Ainverse, DeepChainListedProgenyFirstSorts) {
  const int generations = 1500;
  std::string ids, males, females;
  for (int g = generations; g >= 1; --g) {
    const std::string sep = g == generations ? "" : ",";
    ids += concat({sep, "\"G", std::to_string(g), "\""});
    males += sep;
    males += g == 1 ? std::string("\"0\"") : concat({"\"G", std::to_string(g - 1), "\""});
    females += sep + "\"0\"";
  }
  const Request r = request("{\"id\":[" + ids + "],\"male\":[" + males + "],\"female\":[" + females + "]}");
  ASSERT_FALSE(r.errh.terminate);
  ASSERT_EQ(r.record.n_ids, generations);
  for (i64 c = 1; c <= generations; ++c) {
    EXPECT_EQ(r.record.ids.at(c), concat({"G", std::to_string(c)}));
    // The names were numbered by generation, so code and generation agree after the sort. For the
    // oldest animal c - 1 is 0, which is the code of an unknown parent.
    EXPECT_EQ(r.record.coded_pedigree(c, 2), c - 1);
  }
  ASSERT_TRUE(r.record.inverted);
  // The female parent is unknown in each row, so no animal has two related parents and the
  // inbreeding stays 0 however long the chain is.
  EXPECT_EQ(r.record.inbreeding(generations), 0.0);
  EXPECT_LE(r.errh.count, 10);
  EXPECT_EQ(texts(r.errh, etype_warning),
            (std::vector<std::string>{"Some parents had to be moved to come before their progeny:"}));
}

// 30000 animals, each the only parent (in both columns) of the one listed
// before it: the messages stay a few dozen lines.
TEST(Ainverse, WarningsOfALongReversedChainStayBounded) {
  const int n = 30000;
  std::string ids, parents;
  // An entry takes at most 9 characters, as in ,"G30000", so 12 per animal is enough to avoid
  // growing the strings.
  ids.reserve(12 * n);
  parents.reserve(12 * n);
  for (int g = n; g >= 1; --g) {
    const std::string sep = g == n ? "" : ",";
    ids += concat({sep, "\"G", std::to_string(g), "\""});
    parents += sep;
    parents += g == 1 ? std::string("\"0\"") : concat({"\"G", std::to_string(g - 1), "\""});
  }
  // Both columns get the same list and "mgs" is not set, so each parent causes warnings of more
  // than one kind. "psort" ends the request after the sort, so no inverse is computed for 30000
  // animals.
  const Request r = request("{\"id\":[" + ids + "],\"male\":[" + parents + "],\"female\":[" + parents +
                            "],\"psort\":true}");
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.record.ids.at(n), concat({"G", std::to_string(n)}));
  EXPECT_LT(r.errh.count, 60);
  const std::vector<std::string> w = texts(r.errh, etype_warning);
  EXPECT_EQ(std::count(w.begin(), w.end(), "G1 is both a male and female parent."), 1);
  // G1 to G29999 are parents in both columns. Twenty of them are reported by name, the last being
  // w[19], and the line after it counts the other 29999 - 20 = 29979.
  EXPECT_EQ(continuations_after(r.errh, w[19]), std::vector<std::string>{"and 29979 others"});
}

TEST(Ainverse, FailureMessages) {
  struct Case {
    std::string name;
    std::string json;
    std::string message;
    std::string continuation;
  };
  // Complete, valid members that the cases are built from, so that a case differs from a good
  // request only in what it tests.
  const std::string mf = R"("male": ["0", "0"], "female": ["0", "0"])";
  const std::string ab = R"("id": ["A", "B"], )" + mf;
  // The position of the cases matters: the "kernel fault" case is fetched by index 29 after the
  // loop, so a case inserted before it shifts that index. In the duplicate case B and C both occur
  // twice, and the first in text order is the one reported. The own-parent case writes "B " to
  // show that a trailing blank does not hide the match.
  const std::vector<Case> cases = {
      {"one id", R"({"id": "A", "male": "0", "female": "0"})", "Too few individuals in the pedigree.", ""},
      {"one-element id", R"({"id": ["A"], "male": ["0"], "female": ["0"]})", "Too few individuals in the pedigree.", ""},
      {"fgen2 array", "{" + ab + R"(, "fgen2": [1, 2]})", "There should be just one selfing value for parents.", ""},
      {"fgen2 negative", "{" + ab + R"(, "fgen2": -1})", "The selfing value for parents must not be negative.", ""},
      {"groupoffset array", "{" + ab + R"(, "groupoffset": [1, 2]})", "There should be just one group offset value.", ""},
      {"groupoffset", "{" + ab + R"(, "groupoffset": -0.5})", "The groups offset must be -1 or >= 0.", ""},
      {"groups array", "{" + ab + R"(, "groups": [1, 2]})", "There should be just one number of groups.", ""},
      {"groups negative", "{" + ab + R"(, "groups": -1})", "The number of groups must not be negative.", ""},
      {"inbreed array", "{" + ab + R"(, "inbreed": [1, 2]})", "There should be just one inbreeding value for parents.", ""},
      {"mgs array", "{" + ab + R"(, "mgs": [1, 0]})", "There should be just one msg indicator.", ""},
      {"psort array", "{" + ab + R"(, "psort": [true, false]})", "There should be just one sort pedigree indicator.", ""},
      {"selfing array", "{" + ab + R"(, "selfing": [0.1, 0.2]})", "There should be just one selfing value.", ""},
      {"no id", "{" + mf + "}", "Individuals not found in JSON object.", ""},
      {"no male", R"({"id": ["A", "B"], "female": ["0", "0"]})", "Male parents not found in JSON object.", ""},
      {"male length", R"({"id": ["A", "B"], "male": ["0"], "female": ["0", "0"]})",
       "Number of male parents does not match the number of individuals.", ""},
      {"no female", R"({"id": ["A", "B"], "male": ["0", "0"]})", "Female parents not found in JSON object.", ""},
      {"female length", R"({"id": ["A", "B"], "male": ["0", "0"], "female": ["0", "0", "0"]})",
       "Number of female parents does not match the number of individuals.", ""},
      {"fgen length", "{" + ab + R"(, "fgen": [1]})", "Number of selfing values does not match the number of individuals.", ""},
      {"sex length", "{" + ab + R"(, "sex": [1, 0, 1]})", "Number of sex values does not match the number of individuals.", ""},
      {"sex range", "{" + ab + R"(, "sex": [0, 2]})", "Was expecting the values supplied for sex to be in the range (0, 1).",
       "Actual range was [0,2]."},
      {"fgen range", "{" + ab + R"(, "fgen": [-1, 101.5]})",
       "Was expecting the values supplied for fgen to be in the range (0, 100).", "Actual range was [-1.000,101.500]."},
      {"selfing and inbreeding", "{" + ab + R"(, "selfing": 0.1, "inbreed": 0.9})",
       "Only one of selfing and inbreeding can be set.", ""},
      {"missing id", R"({"id": ["A", "NA"], )" + mf + "}", "One of the pedigree ids is missing at row 2.", ""},
      {"own male parent", R"({"id": ["A", "B"], "male": ["0", "B "], "female": ["0", "0"]})", "B cannot be its own male parent.", ""},
      {"own female parent", R"({"id": ["A", "B"], "male": ["0", "0"], "female": ["0", "B"]})",
       "B cannot be its own female parent.", ""},
      {"duplicate", R"({"id": ["B", "C", "B", "A", "C"], "male": ["0", "0", "0", "0", "0"], "female": ["0", "0", "0", "0", "0"]})",
       "B occurs more than once in the pedigree.", ""},
      {"fgen and sex", "{" + ab + R"(, "fgen": [1, 2], "sex": [0, 1]})", "Only one of selfing_levels and gender can be set.", ""},
      {"female male parent", R"({"id": ["A", "B"], "male": ["0", "A"], "female": ["0", "0"], "sex": [1, 0]})",
       "A has sex=female but is a male parent.", ""},
      {"male female parent", R"({"id": ["A", "B"], "male": ["0", "0"], "female": ["0", "A"], "sex": [0, 0]})",
       "A has sex=male but is a female parent.", ""},
      {"kernel fault", R"({"id": ["G", "X", "Y"], "male": ["0", "G", "0"], "female": ["0", "0", "X"], "groups": 1})",
       "Missing id in pedigree.", ""},
      {"duplicate key", R"({"id": ["A", "B"], "male": ["0", "0"], "male": ["0", "0"], "female": ["0", "0"]})",
       "multiple values have been supplied for male when only one was expected", ""},
      {"unlisted parent with groups", R"({"id": ["G", "X"], "male": ["0", "P"], "female": ["0", "G"], "groups": 1})",
       "Parent P is not listed as an individual; with genetic groups every parent must be listed.", ""},
      {"more groups than individuals", "{" + ab + R"(, "groups": 3})",
       "The number of groups must not exceed the number of individuals.", ""},
      {"group with a parent", R"({"id": ["G", "X"], "male": ["X", "G"], "female": ["0", "0"], "groups": 1})",
       "Genetic group G must not have parents.", ""},
      {"not JSON", R"({"id": ["A", "B")", "the following error was thrown by the JSON library", ""},
      {"wrong type", R"({"id": ["A", "B"], "male": ["0", "0"], "female": ["0", "0"], "groups": "many"})",
       "invalid value supplied, was expecting an integer scalar, supplied value = many", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request r = request(c.json);
    EXPECT_TRUE(r.errh.terminate);
    EXPECT_FALSE(r.record.inverted);
    const auto [message, continuation] = stopping_message(r.errh);
    EXPECT_EQ(message, c.message);
    // An empty continuation in the table means that it is not compared. The message may still have
    // one, as can happen when the JSON library supplies the detail.
    if (!c.continuation.empty()) {
      EXPECT_EQ(continuation, c.continuation);
    }
  }
  // The kernel's own message is followed by the request's.
  const Request fault = request(cases[29].json);
  // The codes follow the listing G, X, Y, since no parent is unlisted or out of order, so
  // individual 3 is Y. The kernel reports what is wrong, and the request adds for which
  // individual.
  EXPECT_EQ(texts(fault.errh, etype_error),
            (std::vector<std::string>{"Missing id in pedigree.", "Fault for individual 3 when calculating the inverse pedigree."}));
}

// A request in JSON has the range of "sex" and "fgen" checked as it is read and fails there with a
// different message. Calling calc_ainverse directly is the way to reach its own checks, which name
// the individual.
TEST(Ainverse, ChecksOfValuesThatTheJsonReaderCannotPass) {
  struct Case {
    std::string name;
    std::optional<Array1<double>> fgen;
    std::optional<Array1<i64>> sex;
    std::string message;
  };
  // The optional members are left empty when a case does not use them, since giving both is an
  // error in itself. Values are printed with a mantissa below one, so 101 appears as 0.101 with
  // exponent +03.
  const std::vector<Case> cases = {
      {"fgen negative", Array1<double>::from({0.0, -0.5}), std::nullopt,
       "Selfing value -0.500000000000000E+00 for B is negative."},
      {"fgen large", Array1<double>::from({101.0, 0.0}), std::nullopt,
       "Selfing value 0.101000000000000E+03 for A is too large (> 100)."},
      {"sex value", std::nullopt, Array1<i64>::from({0, 2}), "Gender value 2 for B must be 0 or 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Calc_ainverse_args args{.ids = {"A", "B"}, .males = {"0", "0"}, .females = {"0", "0"}, .n = 2,
                            .fgen = c.fgen, .sex = c.sex};
    Tainverse record;
    calc_ainverse(errh, args, record);
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(stopping_message(errh).first, c.message);
  }
}

TEST(Ainverse, ConversionIsOptionalAndResetKeepsTheLogDeterminant) {
  const std::string json = R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"]})";
  Request linked = request(json, false);
  EXPECT_EQ(linked.record.a_inverse.kind, sm_linked_list);
  const Request pairs = request(json, true);
  EXPECT_EQ(pairs.record.a_inverse.kind, sm_sparse);
  // Three diagonal elements and three pairs: A with B through their common progeny C, and C with
  // each of its parents.
  EXPECT_EQ(pairs.record.a_inverse.LX, 6);
  // A tree lent, rather than handed over, is left as it was.
  Json_context ctx;
  const Json_tree tree = json_parse(ctx, json);
  const std::string before = json_print(tree.get());
  Error_handler lent_errh;
  Tainverse lent;
  // Passes the bare pointer, so tree keeps its ownership and can be printed again afterwards.
  // Comparing the text before and after shows that reading the members did not take them out of
  // the tree.
  call_ainverse_with_jptr(lent_errh, ctx, tree.get(), lent, true);
  EXPECT_FALSE(lent_errh.terminate);
  EXPECT_EQ(json_print(tree.get()), before);
  EXPECT_EQ(lent.a_inverse.X.vec(), pairs.record.a_inverse.X.vec());
  EXPECT_EQ(ids_of(lent), ids_of(pairs.record));
  // Saved before the reset for the comparison at the end. The determinant of this relationship
  // matrix is 0.5, so its logarithm is not 0 and a reset that cleared it would be noticed.
  const double logdet = linked.record.logdet;
  tainv_reset(linked.record);
  EXPECT_EQ(linked.record.n_ids, 0);
  EXPECT_FALSE(linked.record.inverted);
  EXPECT_EQ(sat_size(linked.record.ids), 0);
  EXPECT_FALSE(linked.record.coded_pedigree.allocated());
  EXPECT_FALSE(linked.record.inbreeding.allocated());
  EXPECT_EQ(linked.record.a_inverse.LX, 0);
  EXPECT_EQ(linked.record.logdet, logdet);
}

TEST(Ainverse, SortpedRearrangesValuesWithTheirIdentities) {
  Error_handler errh;
  String_array ids;
  for (const char* t : {"kid", "mum", "dad"}) sat_set(ids, errh, t);
  Array2<i64> ped(1, 3, 1, 3, 0);
  for (i64 k = 1; k <= 3; ++k) ped(k, 1) = k;
  // The kid in row 1 has dad (row 3) as male and mum (row 2) as female parent, so both parents
  // start out after their progeny.
  ped(1, 2) = 3;
  ped(1, 3) = 2;
  Array1<double> values = Array1<double>::from({10.0, 20.0, 30.0});
  sortped(errh, ids, ped, &values);
  EXPECT_FALSE(errh.terminate);
  // Met in the order male then female: dad, mum, then kid.
  EXPECT_EQ(ids.at(1), "dad");
  EXPECT_EQ(ids.at(2), "mum");
  EXPECT_EQ(ids.at(3), "kid");
  EXPECT_EQ(values.vec(), (std::vector<double>{30.0, 20.0, 10.0}));
  // Column 1 is numbered anew to match the row and does not carry the old code 1 of the kid along.
  // The parent codes 3 and 2 have become 1 and 2, the new positions of dad and mum.
  EXPECT_EQ(ped(3, 1), 3);
  EXPECT_EQ(ped(3, 2), 1);
  EXPECT_EQ(ped(3, 3), 2);
  EXPECT_EQ(texts(errh, etype_continuation), (std::vector<std::string>{"dad mum."}));
}

}  // namespace
}  // namespace tarvex
