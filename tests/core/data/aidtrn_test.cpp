// Running compiled transformations on records: arithmetic and its undefined
// cases, missing values, dropping, value lists, SEQ, the angular transform,
// marker filling, random draws from the right streams and the dates against
// a day count computed here from the civil calendar.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "data/aidtrn.hpp"
#include "model_parsing/process_data_transformations_from_jptr.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

// Compiles short transformation texts, runs them on small records and compares the fields, status
// and counters with values worked out here. Runner joins the two stages: its constructor fills the
// program, and run copies a record into a row, applies the program and copies the fields back. The
// program, generators, SEQ counters and invalid count live as long as the Runner, so the order of
// runs matters for SEQ and random draws. Some tests bypass the text compiler and add entries by
// hand, and the date test also calls the converter directly.
constexpr double miss = r_missing;

// A program compiled from texts on variable x, which is field `field` of a
// record of `lbin` single fields named v1..v<lbin>.
struct Runner {
  Error_handler errh;
  Transformation_program program;
  Random_number_generators rng;
  Factor_names names{.a = {}, .width = 48};
  Array1<std::int64_t> nlev;
  Array1<std::int64_t> seqcnt;
  std::int64_t invalid = 0;
  std::int64_t lbin;

  explicit Runner(const std::vector<std::string>& texts = {}, std::int64_t field = 1, std::int64_t lbin_ = 3,
         std::vector<std::int64_t> fields_per_variable = {})
      : lbin(lbin_) {
    // Without a list, each variable has one field. A given list should add up to lbin, as {5} does
    // with lbin 5.
    if (fields_per_variable.empty()) fields_per_variable.assign(static_cast<std::size_t>(lbin), 1);
    std::vector<std::string> n;
    for (std::size_t i = 0; i < fields_per_variable.size(); ++i) {
      n.push_back(concat({"v", std::to_string(i + 1)}));
      // Names are padded with blanks to the width of 48 declared in names.
      n.back().resize(48, ' ');
    }
    names.a = Array1<std::string>::from(n);
    nlev = Array1<std::int64_t>::from(fields_per_variable);
    seqcnt = Array1<std::int64_t>::sized(lbin);
    tpt_initialise(program);
    setup_random_number_generators(rng);
    Transformation_context c{.current_field = field, .variable_name = "x",
                             .nfact = static_cast<std::int64_t>(fields_per_variable.size()), .facnam = &names,
                             .nlev = &nlev, .lbin = lbin};
    std::int64_t target = field;
    // Fatal gtest assertions cannot be used in a constructor, so a text that fails to compile is
    // reported and construction goes on.
    for (const auto& t : texts) EXPECT_TRUE(compile_transformation_text(errh, t, target, program, rng, c)) << t;
    EXPECT_FALSE(errh.terminate);
  }
  // Runs the program on a record; returns the status, row holds the result.
  std::int64_t run(std::vector<double>& values, std::int64_t record = 1) {
    // The row runs from 0 to lbin, one place more than the fields, so values must hold at most
    // lbin numbers.
    Array1<double> row(0, lbin, 0.0);
    // Position 0 is the total that ARCSINV uses when no variable is named.
    row(0) = 1.0;
    for (std::size_t i = 0; i < values.size(); ++i) row(static_cast<std::int64_t>(i) + 1) = values[i];
    // The invalid count and SEQ counters are passed by address, so they carry over from one run to
    // the next.
    const std::int64_t status = aidtrn(errh, row, program, rng, {.record_number = record, .invalid_operations = &invalid,
                                                                 .seqcnt = &seqcnt});
    // Copied back whatever the status, so tests can inspect a dropped or failed record too.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = row(static_cast<std::int64_t>(i) + 1);
    return status;
  }
  // The new value of field 1 holding x.
  double on(double x, std::int64_t record = 1) {
    // Needs a Runner of at least three fields, since three values are written to the row. The
    // status is discarded.
    std::vector<double> v = {x, 0.0, 0.0};
    run(v, record);
    return v[0];
  }
};

TEST(Aidtrn, ArithmeticAndFunctionsOfOneValue) {
  struct Case {
    std::vector<std::string> texts;
    double x;
    double expected;
    std::int64_t invalid;
  };
  const double e = std::exp(1.0);
  // Undefined results become missing, but only some are counted: 5/0 counts one, while EXP of 36
  // counts none and 0/0 gives 0. MOD keeps the sign of x, so -7 MOD 3 is -1. SET rounds its index,
  // so 2.9995 picks the third value. RESCALE 1 2 adds and then multiplies: (3 + 1) * 2 = 8. ARCSIN
  // 10 replaces the proportion 0 by 1/40 = 0.025 and 1 by 0.975.
  const std::vector<Case> cases = {
      {{"+2"}, 3, 5, 0},       {{"-2"}, 3, 1, 0},          {{"*-1"}, 3, -3, 0},
      {{"/0"}, 0, 0, 0},       {{"/0"}, 5, miss, 1},       {{"/4"}, 5, 1.25, 0},
      {{"^0.5"}, -4, miss, 1}, {{"^0"}, e, 1, 0},          {{"^0"}, 0, miss, 1},
      {{"^2"}, 0, 0, 0},       {{"^2"}, 3, 9, 0},          {{"=7"}, 3, 7, 0},
      {{"=5"}, miss, 5, 0},    {{"<3"}, 2, 1, 0},          {{">3"}, 2, 0, 0},
      {{"<>3"}, 3, 0, 0},      {{"==3"}, 3, 1, 0},         {{"<=3"}, 3, 1, 0},
      {{">=3"}, 2, 0, 0},      {{"MOD 3"}, -7, -1, 0},     {{"ABS"}, -7, 7, 0},
      {{"EXP"}, 36, miss, 0},  {{"EXP"}, -35, std::exp(-35.0), 0},
      {{"EXP"}, miss, miss, 0}, {{"SIN 4"}, 1, std::sin(6.283185307179586 / 4), 0},
      {{"COS"}, 2, std::cos(2.0), 0}, {{"SIN"}, miss, miss, 0}, {{"MOD 3"}, miss, miss, 0},
      {{"<3"}, miss, miss, 0}, {{"MIN 3"}, 5, 3, 0},       {{"MAX 3"}, 5, 5, 0},
      {{"NA 9"}, miss, 9, 0},  {{"NA 9"}, 4, 4, 0},        {{"M-9"}, -9, miss, 0},
      {{"M>=999"}, 999, miss, 0}, {{"M>999"}, 999, 999, 0}, {{"M<>4"}, 4.000000001, 4.000000001, 0},
      {{"M<>4"}, 4.1, miss, 0}, {{"M<0"}, -1, miss, 0},
      {{"SET 10 20 30"}, 2, 20, 0}, {{"SET 10 20 30"}, 2.9995, 30, 0}, {{"SET 10 20 30"}, 0, 0, 0},
      {{"SET 10 20 30"}, 4, 0, 0}, {{"SUB 10 20"}, 20.00001, 2, 0}, {{"SUB 10 20"}, 15, 0, 0},
      {{"SUB -5"}, -5.000004, 1, 0}, {{"REPLACE 3 8"}, 3, 8, 0}, {{"REPLACE 3 8"}, 4, 4, 0},
      {{"REPLACE 3"}, 3, miss, 0}, {{"RESCALE 1 2"}, 3, 8, 0}, {{"RESCALE 1"}, 3, 4, 0},
      {{"RESCALE 1 2"}, miss, miss, 0},
      {{"ARCSIN 10"}, 5, 45.0 * (57.295799255371094 / (180.0 / M_PI)), 0},
      {{"ARCSIN 10"}, 0, std::asin(std::sqrt(0.025)) * 57.295799255371094, 0},
      {{"ARCSIN 10"}, 10, std::asin(std::sqrt(0.975)) * 57.295799255371094, 0},
      {{"JDDM"}, 15031999, 36234, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.front() + " on " + std::to_string(c.x));
    // A new Runner for each case starts the invalid count at 0.
    Runner r(c.texts);
    const double got = r.on(c.x);
    // The missing code must come back exactly; a tolerance would let a nearby number pass.
    if (c.expected == miss) {
      EXPECT_EQ(got, miss);
    } else {
      // The tolerance is absolute up to 1 and relative above it.
      EXPECT_NEAR(got, c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected)));
    }
    EXPECT_EQ(r.invalid, c.invalid);
  }
}

TEST(Aidtrn, FieldOperandsAndRecordNumber) {
  Runner r({"+V2", "V3=V1", "V2==V0"}, 1, 3);
  // Field 2 equals the record number passed below, so the last text gives 1.
  std::vector<double> v = {1, 7, 0};
  EXPECT_EQ(r.run(v, 7), record_keep);
  EXPECT_EQ(v, (std::vector<double>{8, 1, 8}));  // field 3 copies the new field 1; field 2: 7 == record 7
  std::vector<double> m = {1, miss, 0};
  r.run(m, 2);
  EXPECT_EQ(m[0], miss);  // operand missing: target missing
  EXPECT_EQ(m[2], miss);  // V3=V1 copies the missing value
  Runner named({"NA v2"}, 1, 3);
  std::vector<double> n = {miss, 42, 0};
  named.run(n);
  EXPECT_EQ(n[0], 42);  // the named variable's value, not its field number
  Runner arcv({"ARCSINV v2"}, 1, 3);
  std::vector<double> a = {5, miss, 0};
  arcv.run(a);
  EXPECT_EQ(a[0], miss);
  std::vector<double> b = {5, 10, 0};
  arcv.run(b);
  // The total comes from v2: 5/10 = 0.5, whose angle is 45 degrees. The factor rescales it to the
  // degree constant expected here, which differs slightly from 180/pi.
  EXPECT_NEAR(b[0], 45.0 * 57.295799255371094 / (180.0 / M_PI), 1e-12);
  Runner proportion({"ARCSINV"}, 1, 3);  // total from position 0, which holds 1
  std::vector<double> p = {0.5, 0, 0};
  proportion.run(p);
  EXPECT_NEAR(p[0], 45.0 * 57.295799255371094 / (180.0 / M_PI), 1e-12);
}

TEST(Aidtrn, Dropping) {
  struct Case {
    const char* text;
    double x;
    std::int64_t status;
  };
  const std::vector<Case> cases = {
      {"D<0", -3, record_drop}, {"D<0", 3, record_keep}, {"D<0", miss, record_drop}, {"DV5", miss, record_keep},
      {"DV5", 5, record_drop},  {"D*", miss, record_drop}, {"D*", 2, record_keep},   {"D<>2", 2.000000001, record_keep},
      {"D<>2", 3, record_drop}, {"D>=4", 4, record_drop}, {"D>4", 4, record_keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " on " + std::to_string(c.x));
    // The second text would overwrite field 1 with 100, which shows whether the run went on after
    // a drop.
    Runner r({c.text, "=100"});
    std::vector<double> v = {c.x, 0, 0};
    EXPECT_EQ(r.run(v), c.status);
    if (c.status == record_drop) {
      EXPECT_EQ(v[0], c.x);  // later entries did not run
    }
  }
  // Only the entry (D<, 0) on a missing value keeps the record.
  Runner only;
  tpt_add_entry(only.errh, only.program, 1, trc_drop_less, 0.0);
  std::vector<double> v = {miss, 0, 0};
  EXPECT_EQ(only.run(v), record_keep);
  Runner none;
  std::vector<double> w = {1, 2, 3};
  EXPECT_EQ(none.run(w), record_keep);
  EXPECT_EQ(w, (std::vector<double>{1, 2, 3}));
}

TEST(Aidtrn, SequenceOfRuns) {
  Runner r({"SEQ"});
  const std::vector<double> in = {4, 4, 7, 0, 7, 4};
  // A new nonzero value raises the count, even one seen earlier: the last 4 gives 3. A zero gives
  // 0 and does not end the run, so the 7 after it is still 2.
  const std::vector<double> out = {1, 1, 2, 0, 2, 3};
  // One Runner serves all six records, as the count must persist between them.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(r.on(in[i], static_cast<std::int64_t>(i) + 1), out[i]) << i;
  // The level counts are not the counter: the counter is its own vector.
  EXPECT_EQ(r.seqcnt(1), 3);
  EXPECT_EQ(r.on(9, 1), 1);  // record 1 starts again
}

TEST(Aidtrn, RandomDrawsUseTheFieldsStream) {
  Runner a({"NORMAL 2"}, 7, 8);
  Runner b({"UNIFORM 3"}, 7, 8);
  // The generators are copied before any run, so the reference draws start from the same state and
  // can be compared exactly.
  Random_number_generators ref_norm = a.rng;
  Random_number_generators ref_unif = b.rng;
  // The 0.5 only marks the field as not missing; the draw replaces it.
  std::vector<double> v(8, 0.5);
  a.run(v);
  // Field 7 draws from stream 8, so the reference must be set to that stream first.
  ref_norm.current_stream = 8;
  EXPECT_EQ(v[6], g5vnrv(2.0, ref_norm));
  std::vector<double> u(8, 0.5);
  b.run(u);
  Array1<double> d = Array1<double>::sized(1);
  g5urnm(d, 1, 3, ref_unif);
  EXPECT_EQ(u[6], d(1) * 3.0);
  // A missing field draws nothing: the stream does not advance.
  const Random_number_generators before = b.rng;
  std::vector<double> m(8, 0.5);
  m[6] = miss;
  b.run(m);
  EXPECT_EQ(m[6], miss);
  EXPECT_EQ(b.rng.seeds, before.seeds);
}

TEST(Aidtrn, MarkerMapFillsFromObservedFlanks) {
  // Five markers in fields 1..5 of one variable, positions 0.1 .. 0.5 (0.6 appended).
  Runner r({"MM 0.1 0.2 0.3 0.4 0.5"}, 1, 5, {5});
  // Five given positions and the appended one make 6.
  ASSERT_EQ(r.program.trnval(2), 6);
  std::vector<double> v = {miss, 0.8, miss, 0.4, miss};
  r.run(v);
  // Haldane's map function: distance 0.1 gives a recombination fraction of about 0.0906.
  const auto rec = [](double d) { return (1.0 - std::exp(-2.0 * d)) / 2.0; };
  // R is the recombination fraction between the two flanks, here about 0.1648, the same as
  // rec(0.2).
  const double r1 = rec(0.1), r2 = rec(0.1), R = r1 + r2 - 2 * r1 * r2;
  const double two_flank = (r2 * (1 - r2) * (1 - 2 * r1) * 0.8 + r1 * (1 - r1) * (1 - 2 * r2) * 0.4) / (R * (1 - R));
  // With an observed marker on one side only, its value shrinks with distance: 0.8 * exp(-0.2) is
  // about 0.655.
  EXPECT_NEAR(v[0], 0.8 * std::exp(-2.0 * 0.1), 1e-14);
  EXPECT_EQ(v[1], 0.8);
  EXPECT_NEAR(v[2], two_flank, 1e-14);
  EXPECT_NEAR(v[4], 0.4 * std::exp(-2.0 * 0.1), 1e-14);
  std::vector<double> all(5, miss);
  r.run(all);
  // Without an observed marker there is nothing to fill from, so all five stay missing.
  for (double x : all) EXPECT_EQ(x, miss);
}

// Day number with 1 January 1900 = 1 and every fourth year a leap year:
// the civil day count from 30 December 1899 for dates from March 1900 on.
std::int64_t day_number(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return (sys_days{year{y} / month{m} / day{d}} - sys_days{year{1899} / December / day{30}}).count();
}

TEST(Aidtrn, DatesAgainstACivilDayCount) {
  struct Case {
    double value;
    double layout;
    std::int64_t expected;
  };
  // Layout 1 is day, month, year; 2 is year, month, day; 3 is year and day of the year, so 99074
  // is day 74 of 1999, 15 March. Short years 99, 31 and 0 mean 1999, 2031 and 2000. The expected 1
  // and 59 are written out because day_number is one too high before March 1900.
  const std::vector<Case> cases = {
      {15031999, 1, day_number(1999, 3, 15)}, {150399, 1, day_number(1999, 3, 15)},
      {15030099, 1, day_number(1999, 3, 15)}, {990315, 2, day_number(1999, 3, 15)},
      {19990315, 2, day_number(1999, 3, 15)}, {99074, 3, day_number(1999, 3, 15)},
      {1012000, 1, day_number(2000, 1, 1)},   {20240229, 2, day_number(2024, 2, 29)},
      {310131, 1, day_number(2031, 1, 31)},   {1011900, 1, 1},
      {28021900, 1, 59},                      {1031900, 1, 61},
      {366, 3, day_number(2000, 12, 31)},     {2100001, 3, day_number(2100, 1, 1)},
      // 2100 counts as a leap year, the civil calendar does not.
      {21000301, 2, day_number(2100, 3, 1) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    // julian overwrites its argument, so it works on a copy.
    double x = c.value;
    ASSERT_TRUE(julian(x, c.layout));
    EXPECT_EQ(x, static_cast<double>(c.expected));
  }
  double bad = 32031999;
  EXPECT_FALSE(julian(bad, 1));
  EXPECT_EQ(bad, 32031999);
  // Month 13; the leading zero of day 01 is lost in the number.
  double month = 1131999;
  EXPECT_FALSE(julian(month, 1));

  Runner r({"JDDM", "+1"});
  // Day 32 fails in the first entry; the unchanged value below shows that +1 did not run.
  std::vector<double> v = {32031999, 0, 0};
  EXPECT_EQ(r.run(v), record_error);
  EXPECT_EQ(v[0], 32031999);
  // Fatal, because message(1) is read next.
  ASSERT_EQ(r.errh.count, 1);
  EXPECT_EQ(r.errh.message(1).message, "invalid date: 32031999");
}

TEST(Aidtrn, HandBuiltProgramOutsideTheRowIsHarmless) {
  // The default record has three fields, so fields 9 and 50 below lie outside it.
  Runner r;
  tpt_add_entry(r.errh, r.program, 9, trc_assign, 1.0);     // no such field
  tpt_add_entry(r.errh, r.program, 1, 17, 50.0);            // operand field 50
  tpt_add_entry(r.errh, r.program, 2, trc_set, 99.0);       // list position past TRNVAL
  tpt_add_entry(r.errh, r.program, 3, trc_dominance, 0.0);  // no list
  std::vector<double> v = {1, 2, 3};
  EXPECT_EQ(r.run(v), record_keep);
  // An operand outside the row acts as missing, a list position past the end gives 0, and the
  // entry without a list leaves field 3 as it was.
  EXPECT_EQ(v[0], miss);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 3);
}

}  // namespace
}  // namespace tarvex
