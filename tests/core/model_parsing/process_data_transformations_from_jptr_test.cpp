// Compiling transformation texts: the entries each grammar stores, the value
// lists, the messages for bad programs, the field-number checks against the
// record length, SEED, and checktrn.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "model_parsing/process_data_transformations_from_jptr.hpp"

namespace tarvex {
namespace {

// Compiles short transformation texts and compares the stored entries, value lists and messages
// with results written out by hand. Compiler bundles an error handler, a program, random number
// generators and a context; compile adds to that program, and entries and messages copy the
// outcome into plain vectors. Program and handler accumulate over calls, so table-driven tests
// build a new Compiler per case, while tests of target moves, value lists and notices reuse one on
// purpose. Good texts are judged by their entries, bad ones by exact messages, the terminate flag
// and an empty program. The closing tests take a JSON list through the compiler and on to
// checktrn.
struct Entry {
  std::int64_t field;
  std::int64_t code;
  double argument;
};

// Variables y (field 1), g (a group of 3 fields: 2..4), x (field 5).
struct Compiler {
  Error_handler errh;
  Transformation_program program;
  Random_number_generators rng;
  Factor_names names{.a = {}, .width = 48};
  Array1<std::int64_t> nlev = Array1<std::int64_t>::from({1, 3, 1});
  // Holds the addresses of names and nlev in this same object, so a copied Compiler would still
  // refer to the tables of the one it was copied from.
  Transformation_context context;

  // Names are padded to the table width of 48, and the program is initialised before a text is
  // compiled into it. The context describes x at field 5 in a record of 6 fields, which is where
  // the limit 6 in the range messages comes from.
  Compiler() {
    std::vector<std::string> n = {"y", "g", "x"};
    for (auto& s : n) s.resize(48, ' ');
    names.a = Array1<std::string>::from(n);
    tpt_initialise(program);
    context = {.current_field = 5, .variable_name = "x", .nfact = 3, .facnam = &names, .nlev = &nlev, .lbin = 6};
  }
  // target is taken by value, so a move made by a text such as V2 is lost on return. Tests that
  // follow the target from text to text call compile_transformation_text directly.
  bool compile(const std::string& text, std::int64_t target = 5) {
    return compile_transformation_text(errh, text, target, program, rng, context);
  }
  // Joins the three parallel arrays of the program, which count from 1, into one vector that
  // counts from 0.
  std::vector<Entry> entries() const {
    std::vector<Entry> e;
    for (std::int64_t k = 1; k <= program.ntrn; ++k)
      e.push_back({program.trnfld(k), program.trncod(k), program.trnarg(k)});
    return e;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (std::int64_t i = 1; i <= errh.count; ++i) m.push_back(errh.message(i).message);
    return m;
  }
};

TEST(TransformationCompiler, EntriesOfGoodTexts) {
  struct Case {
    const char* text;
    std::vector<Entry> entries;
  };
  const double m = r_missing;
  // Some texts need a closer look. "-1" is a subtraction with argument 1, while "*-1" keeps the
  // sign in its argument. A variable name becomes its first field, so "/g" stores 2. "V3" and
  // "TARGET=g" move the target and store nothing. "D5" stores two entries, one for the missing
  // value and one for 5, whereas "DV5" stores just the second. "SIN 12" stores 2*pi/12, and the
  // inclusive bounds of "M>=999" and "M<=2" are widened by 1e-8.
  const std::vector<Case> cases = {
      {"*2.5", {{5, 3, 2.5}}},
      {"V3=V1", {{3, 22, 1}}},
      {"V3", {}},
      {"=V0", {{5, 22, 0}}},
      {"*-1", {{5, 3, -1}}},
      {"-1", {{5, 2, 1}}},
      {"+y", {{5, 17, 1}}},
      {"/g", {{5, 20, 2}}},
      {"<=5", {{5, 11, 5}}},
      {"<>3", {{5, 9, 3}}},
      {"^0", {{5, 5, 0}}},
      {"TARGET=g", {}},
      {"TARGET g", {}},
      {"ABS", {{5, 14, 0}}},
      {"MOD 7", {{5, 14, 7}}},
      {"SIN 12", {{5, 39, 6.283185307179586 / 12}}},
      {"SIN", {{5, 39, 1}}},
      {"COS 0", {{5, 40, 0}}},
      {"EXP", {{5, 50, 0}}},
      {"JDDM", {{5, 33, 1}}},
      {"JYYM", {{5, 34, 2}}},
      {"JYYD", {{5, 35, 3}}},
      {"MIN 3", {{5, 42, 3}}},
      {"MAX -1", {{5, 43, -1}}},
      {"ARCSIN 10", {{5, 44, 10}}},
      {"ARCSINV y", {{5, 45, 1}}},
      {"ARCSINV", {{5, 45, 0}}},
      {"NA 4", {{5, 51, 4}}},
      {"NA", {{5, 51, 0}}},
      {"NA y", {{5, 62, 1}}},
      {"NORMAL -2", {{5, 52, 1}}},
      {"UNIFORM 0", {{5, 53, 1}}},
      {"UNIFORM -2", {{5, 53, -2}}},
      {"SEQ", {{5, 41, 0}}},
      {"D<0", {{5, 15, m}, {5, 57, 0}}},
      {"DV0", {{5, 15, 0}}},
      {"D*", {{5, 15, m}}},
      {"D5", {{5, 15, m}, {5, 15, 5}}},
      {"d5", {{5, 15, m}, {5, 15, 5}}},
      {"DV5", {{5, 15, 5}}},
      {"M>=999", {{5, 56, 999 - 1e-8}}},
      {"M-9", {{5, 13, -9}}},
      {"M<=2", {{5, 54, 2 + 1e-8}}},
      {"D<>1", {{5, 15, m}, {5, 58, 1}}},
      {"m*", {{5, 13, m}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Compiler k;
    EXPECT_TRUE(k.compile(c.text));
    // The terminate flag is tested rather than the message count, because good texts such as "D5"
    // leave a notice behind.
    EXPECT_FALSE(k.errh.terminate);
    const auto e = k.entries();
    ASSERT_EQ(e.size(), c.entries.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      EXPECT_EQ(e[i].field, c.entries[i].field);
      EXPECT_EQ(e[i].code, c.entries[i].code);
      // Compared with a tolerance of a few units in the last place, since arguments such as
      // 2*pi/12 are computed.
      EXPECT_DOUBLE_EQ(e[i].argument, c.entries[i].argument);
    }
  }
}

TEST(TransformationCompiler, TargetMovesLastForTheVariable) {
  Compiler k;
  // One variable is passed to all four calls and is updated in place: V2 sets it to 2, so "+1" is
  // stored for field 2; TARGET=y sets it to 1, so "*2" is stored for field 1.
  std::int64_t target = 5;
  EXPECT_TRUE(compile_transformation_text(k.errh, "V2", target, k.program, k.rng, k.context));
  EXPECT_EQ(target, 2);
  EXPECT_TRUE(compile_transformation_text(k.errh, "+1", target, k.program, k.rng, k.context));
  EXPECT_TRUE(compile_transformation_text(k.errh, "TARGET=y", target, k.program, k.rng, k.context));
  EXPECT_TRUE(compile_transformation_text(k.errh, "*2", target, k.program, k.rng, k.context));
  const auto e = k.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].field, 2);
  EXPECT_EQ(e[1].field, 1);
}

TEST(TransformationCompiler, ValueLists) {
  Compiler k;
  ASSERT_TRUE(k.compile("SET 3 1 2"));
  ASSERT_TRUE(k.compile("SUB 10 20"));
  // REPLACE and RESCALE: count overwritten with the target variable's fields.
  ASSERT_TRUE(k.compile("RESCALE 1 2", 2));
  // The second value is left out, and the list is filled up with the missing value.
  ASSERT_TRUE(k.compile("REPLACE 4", 5));
  EXPECT_EQ(k.errh.count, 0);
  // After a leading 0, the lists follow one another, each headed by a count: 3 | 3 1 2, then 2 |
  // 10 20, then 3 | 1 2, then 1 | 4 missing. The last two heads are not lengths: 3 is the number
  // of fields of g and 1 that of x.
  const std::vector<double> expected = {0, 3, 3, 1, 2, 2, 10, 20, 3, 1, 2, 1, 4, r_missing};
  ASSERT_EQ(k.program.ntrnval, static_cast<std::int64_t>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(k.program.trnval(static_cast<std::int64_t>(i) + 1), expected[i]);
  const auto e = k.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].code, 36);
  // The argument of a list entry is the position of its head in trnval. The heads are at 2, 6, 9
  // and 12, because the lists before them take 4, 3 and 3 places.
  EXPECT_EQ(e[0].argument, 2);
  EXPECT_EQ(e[1].code, 37);
  EXPECT_EQ(e[1].argument, 6);
  EXPECT_EQ(e[2].code, 69);
  EXPECT_EQ(e[2].argument, 9);
  EXPECT_EQ(e[3].code, 61);
  EXPECT_EQ(e[3].argument, 12);
}

TEST(TransformationCompiler, MarkerMapExtendsAndChecks) {
  Compiler k;
  ASSERT_TRUE(k.compile("MM 0.1 0.2 0.4", 2));  // group g has 3 fields: one position appended
  EXPECT_EQ(k.errh.count, 0);
  ASSERT_EQ(k.program.ntrnval, 6);
  // The head counts the extended list, three given positions plus one. The appended value 0.6 is
  // 0.4 plus 0.2, the distance between the last two given.
  EXPECT_EQ(k.program.trnval(2), 4);
  EXPECT_DOUBLE_EQ(k.program.trnval(6), 0.6);
  Compiler bad;
  // compile returns true here although the text is refused, so a caller has to look at the error
  // handler to learn of the failure.
  EXPECT_TRUE(bad.compile("MM 0.1 0.1 0.4", 2));
  EXPECT_TRUE(bad.errh.terminate);
  EXPECT_EQ(bad.messages().at(0), "values supplied to transformation MM must be strictly increasing");
  EXPECT_EQ(bad.program.ntrn, 0);
}

TEST(TransformationCompiler, BadProgramsAndTheirMessages) {
  struct Case {
    const char* text;
    std::vector<std::string> messages;
  };
  const std::string unk = "an unknown transformation (";
  // Operator and field texts with a bad operand give a specific message followed by the general
  // "unknown transformation" one; keyword texts such as MOD, NA or SET give the specific message
  // alone. ARCSINV accepts fields from 0, since without an argument it stores 0.
  const std::vector<Case> cases = {
      {"x = 5", {unk + "x = 5) was specified for variable x"}},
      {"+", {unk + "+) was specified for variable x"}},
      {"TARGET=w",
       {"expected a variable name in the transformation TARGET=w for variable x",
        unk + "TARGET=w) was specified for variable x"}},
      {"*w",
       {"expected either a numeric value or variable name in the transformation *w for variable x",
        unk + "*w) was specified for variable x"}},
      {"MOD", {"no argument supplied for the transformation MOD for variable x"}},
      {"MOD a", {"invalid value (a) supplied as an argument for the transformation MOD for variable x, was expecting a "
                 "numeric value "}},
      {"MOD 1 2", {"was expecting one argument for the transformation MOD for variable x"}},
      {"SEQ 1 2", {"was expecting at most one argument for the transformation SEQ for variable x"}},
      {"NA w", {"unknown string (w) supplied as an argument for the transformation NA for variable x"}},
      {"SET", {"no arguments supplied for the transformation SET for variable x"}},
      {"SET 1 b", {"invalid value (b) supplied as argument 2 for the transformation SET for variable x, was expecting "
                   "a numeric value "}},
      {"REPLACE 1 2 3", {"3 arguments supplied for the transformation REPLACE for variable x, was expecting 2"}},
      {"D *", {unk + "D *) was specified for variable x"}},
      {"Dq", {unk + "Dq) was specified for variable x"}},
      {"D<q",
       {"expected a numeric value in the transformation D<q for variable x", unk + "D<q) was specified for variable x"}},
      {"V7=1",
       {"field number 7 in the transformation V7=1 for variable x is outside 1..6, the fields of a data record",
        unk + "V7=1) was specified for variable x"}},
      {"+V9",
       {"field number 9 in the transformation +V9 for variable x is outside 1..6, the fields of a data record",
        unk + "+V9) was specified for variable x"}},
      {"ARCSINV 8",
       {"field number 8 in the transformation ARCSINV 8 for variable x is outside 0..6, the fields of a data record"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Compiler k;
    k.compile(c.text);
    // Compares the whole list, so an extra message, a lost one or a changed order fails the case.
    EXPECT_EQ(k.messages(), c.messages);
    EXPECT_TRUE(k.errh.terminate);
    EXPECT_EQ(k.program.ntrn, 0);
  }
}

TEST(TransformationCompiler, DropNoticeOncePerJob) {
  Compiler k;
  k.compile("D5");
  k.compile("D<2");
  k.compile("M3");
  EXPECT_FALSE(k.errh.terminate);
  // The notice takes two messages and comes from "D5". "D<2" does not repeat it, and "M3" adds
  // nothing, so the count stays at 2.
  ASSERT_EQ(k.errh.count, 2);
  EXPECT_EQ(k.errh.message(1).etype, 2);
  EXPECT_EQ(k.errh.message(1).message,
            "use the \"D*\" directive to discard ONLY records containing the missing value and");
  EXPECT_EQ(k.errh.message(2).etype, 9999);
  EXPECT_EQ(k.errh.message(2).message,
            "the \"Dv c\" directive to discard records containing c but retain those with missing values");
}

TEST(TransformationCompiler, SeedReseedsEveryStream) {
  Compiler a, b, zero;
  // These generators are set up first so that there is a known state to compare with: SEED 0 must
  // leave the seeds as they were.
  setup_random_number_generators(zero.rng);
  const Random_number_generators before = zero.rng;
  zero.compile("SEED 0");
  EXPECT_EQ(zero.rng.seeds, before.seeds);
  a.compile("SEED 123");
  b.compile("SEED 122.6");  // rounded to 123
  // SEED acts while the text is compiled and leaves no entry in the program.
  EXPECT_EQ(a.program.ntrn, 0);
  EXPECT_EQ(a.rng.seeds, b.rng.seeds);
  for (std::int64_t k = 1; k <= rng_stream_count; ++k) EXPECT_EQ(a.rng.seeded(k), 1);
  // The seed chain written independently: s <- trunc(|fmod(17 s, 2^31)| - s / 7) in single precision.
  Random_number_generators ref;
  // First step by hand: 17 * 123 = 2091, less 123 / 7 = 17 in integer division, gives 2074 for
  // stream 2. The division has to be done on integers before the conversion to float, or the chain
  // drifts away.
  std::int32_t s = 123;
  for (std::int64_t k = 1; k <= rng_stream_count; ++k) {
    std::int32_t used = 0;
    g5ursi(s, k, used, ref);
    const float r = std::fmod(17.0f * float(s), 2147483648.0f);
    s = std::int32_t(std::trunc(std::fabs(r) - float(s / 7)));
  }
  EXPECT_EQ(a.rng.seeds, ref.seeds);
  // After the loop s has gone one step beyond the seed of the last stream, and that value is the
  // master seed.
  EXPECT_EQ(a.rng.master_seed, s);
  Compiler big;
  // Both numbers are larger than a 32-bit integer can hold. The flag is looked at once, after the
  // two calls.
  big.compile("SEED 1e12");
  big.compile("SEED 99999999999");
  EXPECT_TRUE(big.errh.terminate);
}

TEST(TransformationCompiler, JsonListAndChecktrn) {
  Compiler k;
  Json_context json;
  // The first three texts give one entry apiece, for fields 5, 5 and 1. The "+1" after the bad
  // text is not compiled.
  Json_tree v = json_parse(json, R"({"name":"x","transformations":["*2","=1","V1=V5","bad text","+1"]})");
  k.context.current_field = 5;
  process_data_transformations_from_jptr(k.errh, json, v.get(), k.program, k.rng, k.context);
  EXPECT_EQ(k.program.ntrn, 3);  // the list stops at the bad text
  EXPECT_TRUE(k.errh.terminate);
  Error_handler notices;
  // A separate handler keeps the notice apart from the error already recorded in k. With 4 passed
  // in, the writes to field 5 go unreported and just the one to field 1 is named.
  checktrn(notices, 4, k.program);
  ASSERT_EQ(notices.count, 1);
  EXPECT_EQ(notices.message(1).message, "a transformation is overwriting input variable 1");
  EXPECT_EQ(notices.message(1).etype, 2);
  Compiler empty;
  Json_tree e = json_parse(json, R"({"name":"x","transformations":[]})");
  // An empty list is valid: it adds no entry and no message.
  process_data_transformations_from_jptr(empty.errh, json, e.get(), empty.program, empty.rng, empty.context);
  EXPECT_EQ(empty.program.ntrn, 0);
  EXPECT_EQ(empty.errh.count, 0);
}

TEST(TransformationCompiler, CodeNames) {
  // Known names are padded to five characters before the number, as in "MOD  (14)". Codes on
  // either side of the known range are printed as UNKNOWN instead of failing.
  EXPECT_EQ(trcode_to_string(72), "UNKNOWN (72)");
  EXPECT_EQ(trcode_to_string(6), "=    (6)");
  EXPECT_EQ(trcode_to_string(14), "MOD  (14)");
  EXPECT_EQ(trcode_to_string(-1), "UNKNOWN (-1)");
}

}  // namespace
}  // namespace tarvex
