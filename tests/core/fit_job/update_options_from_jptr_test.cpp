// Job options from JSON: every one of the 89 keys from a table (what it
// sets, with a value and without one), the restart codes, the text and list
// options, the adjustments after the last key, unknown keys and the level
// count of a factor description.
#include "fit_job/update_options_from_jptr.hpp"
#include "json/update_number_of_levels.hpp"
#include "data/option_slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// State for one read of the options. root stays alive after the read, so a test can pass the same
// tree again, as ImputeSeedNote does. Being declared after json, it is destroyed before it.
struct Fit {
  Error_handler errh;
  Core_data core;
  Json_context json;
  Json_tree root;
};

// A fresh per-fit state, then the options object read.
void read_options(Fit& f, std::string_view options_json) {
  // The defaults have to be in place before the options are read, because a key that is not given
  // leaves its default and the adjustments work on the result.
  cdt_initialise(f.core, f.errh, false);
  f.root = json_parse(f.json, options_json);
  // A fatal assertion leaves only this helper: if the text does not parse, the options are never
  // applied and the calling test goes on with the bare defaults.
  ASSERT_NE(f.root, nullptr) << f.json.error_message;
  update_options_from_jptr(f.errh, f.json, f.root.get(), f.core);
}

using Field = double (*)(const Core_data&, const Error_handler&);

// Options with a scalar value: the JSON value tried, the field it reaches,
// the value expected there, and the flag value of "NoValueSupplied" (none:
// an invalid value).
struct Scalar_option {
  // Put between quotes by the tests to form a one-key JSON object.
  const char* key;
  // Pasted into the JSON text unchanged, so the spelling here decides the kind of value: 4 is a
  // number and true a logical. A string would need its own escaped quotes.
  const char* value;
  // Reads the result back as a double, which lets integer, real and logical fields share one
  // table.
  Field field;
  // The value after the whole read, adjustments included, so a value that an adjustment would
  // replace does not belong here. The Adjustments test covers those.
  double expected;
  // When empty, the test expects the read to terminate. That holds for the rows whose value is
  // true or false, and for yvar.
  std::optional<double> flag;
};

// Makes a table entry from an expression in c (the core data) or e (the error handler). The lambda
// captures nothing, so it converts to the plain function pointer Field. The void casts keep an
// unused parameter from raising a warning.
#define F(expr) [](const Core_data& c, const Error_handler& e) -> double { (void)c; (void)e; return static_cast<double>(expr); }

// Several keys share a field: asmv and asuv, ddf and kenward, emflag and pxem, cmat and wvr, fcon
// and typeiii, nodisplay and nographs. Some pairs differ in what they store: without a value ddf
// gives 6 but kenward 3, and true gives 1 for cmat but 3 for wvr. The tests read each row into a
// fresh Fit, so rows that share a field do not disturb one another.
const std::vector<Scalar_option> scalar_options = {
    {"adjust", "-0.5", F(c.real_options(aireal_df_offset)), -0.5, 0.0},
    {"ailoadings", "4", F(c.integer_options(aiopt_xfa_schedule)), 4, -1},
    {"aipenalty", "7", F(c.aipenalty), 7, 20},
    {"aisingularities", "2", F(c.aisingularities), 2, -1},
    {"aiv", "2.5", F(c.real_options(aireal_ai_scale)), 2.5, 1.0},
    {"arlimit", "0.5", F(c.real_options(aireal_ar_limit)), 0.5, 0.75},
    {"asmv", "3", F(c.asmv), 3, 1},
    {"asuv", "4", F(c.asmv), 4, 1},
    {"bend", "2", F(c.integer_options(aiopt_bend)), 2, 1},
    {"blup", "5", F(c.blup), 5, 2},
    {"brief", "3", F(c.brief), 3, 1},
    {"camat", "true", F(c.integer_options(aiopt_export_ordered)), 1, std::nullopt},
    {"cmat", "true", F(c.integer_options(aiopt_wv_table)), 1, std::nullopt},
    {"ddf", "1", F(c.ddf), 1, 6},
    {"debug", "5", F(e.debug_level), 5, 1023},
    {"dense", "1200", F(c.dense), 1200, 0},
    {"design", "true", F(c.design), 1, std::nullopt},
    {"df", "4", F(c.integer_options(aiopt_df_offset)), 4, 0},
    {"drop_small_variance", "false", F(c.fit_options.drop_small_variance), 0, std::nullopt},
    {"emflag", "3", F(c.integer_options(aiopt_emflag)), 3, 1},
    {"extra", "2", F(c.extra), 2, 1},
    {"fcon", "true", F(c.fcon), 1, std::nullopt},
    {"freegh", "9", F(c.integer_options(aiopt_freegh)), 9, 5},
    {"g5vxxail_tol_42", "true", F(c.fit_options.g5vxxail_tol_42), 1, std::nullopt},
    {"gdense", "2", F(c.gdense), 2, 1},
    {"gkrige", "2", F(c.gkrige), 2, 1},
    {"glmm", "4", F(c.glmm), 4, 2},
    {"idlimit", "8", F(c.idlimit), 8, 4},
    {"impute", "3", F(c.impute), 3, 10},
    {"imregress", "7", F(c.imregress), 7, 50},
    {"kadj", "2", F(c.kadj), 2, 1},
    {"kenward", "2", F(c.ddf), 2, 3},
    {"knots", "7", F(c.knots), 7, 20},
    {"logfile", "true", F(c.logfile), 1, std::nullopt},
    {"maximum_number_of_threads", "4", F(c.integer_options(aiopt_threads)), 4, 16},
    {"maxiterations", "30", F(c.maxiterations), 30, 1},
    {"nocheck", "2", F(c.nocheck), 2, 1},
    {"nodisplay", "true", F(c.nodisplay), 1, std::nullopt},
    {"nographs", "true", F(c.nodisplay), 1, std::nullopt},
    {"onerun", "true", F(c.onerun), 1, std::nullopt},
    {"oscillate", "2", F(c.oscillate), 2, 1},
    {"outlier", "true", F(c.integer_options(aiopt_outlier)), 1, std::nullopt},
    {"ppoints", "11", F(c.ppoints), 11, 21},
    {"pvsform", "2", F(c.pvsform), 2, 1},
    {"pxem", "4", F(c.integer_options(aiopt_emflag)), 4, 2},
    {"rename", "2", F(c.rename), 2, 1},
    {"report", "2", F(c.report), 2, 1},
    {"residuals", "2", F(c.residuals), 2, 1},
    {"s2limit", "2", F(c.integer_options(aiopt_fix_small_residual)), 2, 1},
    {"scale", "0.25", F(c.scale), 0.25, 1.0},
    {"score", "2", F(c.score), 2, 1},
    {"screen", "3", F(c.screen), 3, 1},
    {"slnform", "2", F(c.slnform), 2, 1},
    {"slow", "3", F(c.integer_options(aiopt_slow)), 3, 1},
    {"smx", "2", F(c.smx), 2, 1},
    {"spatial", "true", F(c.spatial), 1, std::nullopt},
    {"step_size", "0.5", F(c.step_size), 0.5, 0.1},
    {"summary", "2", F(c.summary), 2, 1},
    {"tabform", "3", F(c.tabform), 3, 1},
    {"testmode", "true", F(c.testmode), 1, std::nullopt},
    {"twoway", "true", F(c.twoway), 1, std::nullopt},
    {"txtform", "3", F(c.txtform), 3, 1},
    {"typeiii", "2", F(c.fcon), 2, 1},
    {"varscale", "2", F(c.varscale), 2, 1},
    {"vgsectors", "8", F(c.vgsectors), 8, 6},
    {"vrb", "true", F(c.vrb), 1, std::nullopt},
    {"wvr", "true", F(c.integer_options(aiopt_wv_table)), 3, std::nullopt},
    {"yhtform", "2", F(c.yhtform), 2, 1},
    {"yss", "12.5", F(c.real_options(aireal_extra_ss)), 12.5, 0.0},
    {"yvar", "2", F(c.yvar), 2, std::nullopt},
};

// The keys read elsewhere or accepted as they are, with a value of their own kind.
const std::vector<std::pair<const char*, const char*>> other_options = {
    {"cinv", "\"a\""},        {"columnfactor", "\"b\""}, {"kcv", "\"c\""},         {"rowfactor", "\"d\""},
    {"section", "\"e\""},     {"tau", "\"f\""},          {"knot_points", "[1, 2]"}, {"xml", "{\"a\": 1}"},
    {"continue", "\"x.rsv\""}, {"final", "1"},           {"msv", "3"},             {"tsv", "2"},
    {"missing_values", "\"mv_remove\""}, {"y_missing_values", "\"mv_fail\""}, {"process_stage", "\"all\""},
    {"hold", "[1, 2]"},        {"tolerance", "[5]"},     {"display", "3"},
    {"own_program", "\"./own_matrices\""},
};

// Reads each key alone, with a value of a kind it takes, and checks that it neither stops the read
// nor draws the warning that an unknown key gets.
TEST(UpdateOptionsFromJptr, EveryKeyIsKnown) {
  std::set<std::string> keys;
  for (const Scalar_option& o : scalar_options) keys.insert(o.key);
  for (const auto& o : other_options) keys.insert(o.first);
  // 70 scalar rows and 19 others. The set drops repeats, so a key entered twice or in both tables
  // makes the count fall short. A new option needs a row in one table and a higher number here.
  EXPECT_EQ(keys.size(), 89u);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    Fit f;
    // A placeholder: the keys come from the two tables, so one of the loops below replaces it.
    std::string value = "1";
    for (const Scalar_option& o : scalar_options) {
      if (key == o.key) value = o.value;
    }
    for (const auto& o : other_options) {
      if (key == o.first) value = o.second;
    }
    read_options(f, "{\"" + key + "\": " + value + "}");
    EXPECT_FALSE(f.errh.terminate);
    // Messages are numbered from 1. Only warnings are refused, because a valid key may leave a
    // note, as impute does with its random number seeds.
    for (std::int64_t i = 1; i <= f.errh.count; ++i) EXPECT_NE(f.errh.message(i).etype, etype_warning);
  }
}

// Runs each row twice, once with its value and once with the text NoValueSupplied, which stands
// for an option named without a value.
TEST(UpdateOptionsFromJptr, ScalarOptionsWithAndWithoutValue) {
  for (const Scalar_option& o : scalar_options) {
    SCOPED_TRACE(o.key);
    {
      Fit f;
      read_options(f, std::string("{\"") + o.key + "\": " + o.value + "}");
      ASSERT_FALSE(f.errh.terminate);
      // The comparison is exact, with no tolerance, so a real value has to arrive as the same
      // double as the literal in the table.
      EXPECT_EQ(o.field(f.core, f.errh), o.expected);
    }
    {
      // A new state, so the value stored by the first read cannot pass for the flag value.
      Fit f;
      read_options(f, std::string("{\"") + o.key + "\": \"NoValueSupplied\"}");
      if (o.flag) {
        ASSERT_FALSE(f.errh.terminate);
        EXPECT_EQ(o.field(f.core, f.errh), *o.flag);
      } else {
        EXPECT_TRUE(f.errh.terminate);
      }
    }
  }
}

TEST(UpdateOptionsFromJptr, ValueKinds) {
  Fit f;
  read_options(f, R"({"maxiterations": 2.6, "dense": "40", "blup": [3], "extra": true, "spatial": 2.2, "scale": 3})");
  ASSERT_FALSE(f.errh.terminate);
  EXPECT_EQ(f.core.maxiterations, 3);
  EXPECT_EQ(f.core.dense, 40);
  EXPECT_EQ(f.core.blup, 3);
  EXPECT_EQ(f.core.extra, 1);
  EXPECT_TRUE(f.core.spatial);
  EXPECT_EQ(f.core.scale, 3.0);

  Fit g;
  read_options(g, R"({"spatial": 0.4})");
  EXPECT_FALSE(g.core.spatial);  // rounds to 0

  Fit bad;
  // The order of the keys matters: dense comes after the bad value, so finding it still 0 shows
  // that the read stopped there.
  read_options(bad, R"({"maxiterations": "many", "dense": 5})");
  EXPECT_TRUE(bad.errh.terminate);
  EXPECT_EQ(bad.core.dense, 0);  // reading stopped at the bad key
  // With the adjustments run it would be 50, as for an empty options object.
  EXPECT_EQ(bad.core.knots, 0);  // and the adjustments did not run
}

// For cmat, wvr, camat and outlier, false leaves the slot alone instead of writing 0. fcon is the
// contrast, since its false is stored.
TEST(UpdateOptionsFromJptr, FalseLogicalsChangeNothing) {
  Fit f;
  read_options(f, R"({"cmat": true, "wvr": false, "camat": false, "outlier": false})");
  // cmat and wvr write the same slot. The 1 from cmat survives the later false; a true wvr would
  // have made it 3.
  EXPECT_EQ(f.core.integer_options(aiopt_wv_table), 1);
  EXPECT_EQ(f.core.integer_options(aiopt_export_ordered), 0);
  EXPECT_EQ(f.core.integer_options(aiopt_outlier), 0);
  Fit g;
  // A key may occur twice in one object. The occurrences are taken in order, so the false comes
  // last and resets the field to 0.
  read_options(g, R"({"fcon": true, "fcon": false})");
  EXPECT_EQ(g.core.fcon, 0);
}

// Shows what a fit starts from when the user sets nothing. A null options pointer is accepted and
// still gets the adjustments, which is why knots is 50 and not the 0 left by cdt_initialise.
TEST(UpdateOptionsFromJptr, NoOptionsGivesAdjustedDefaults) {
  Fit f;
  cdt_initialise(f.core, f.errh, false);
  update_options_from_jptr(f.errh, f.json, nullptr, f.core);
  EXPECT_EQ(f.core.knots, 50);
  EXPECT_EQ(f.core.ppoints, 21);
  EXPECT_EQ(f.core.aipenalty, 10);
  EXPECT_EQ(f.core.maxiterations, -999);
  EXPECT_EQ(f.core.process_stage, 99);
  // The seed note belongs to imputation, so a run without that option stays silent.
  EXPECT_EQ(f.errh.count, 0);

  // An empty object has to give the same adjusted knots as no object at all.
  Fit empty;
  read_options(empty, "{}");
  EXPECT_EQ(empty.core.knots, 50);
}

// Rules applied once all keys are read. They replace values out of range and fill in options that
// follow from others, but an option the user gave keeps its own value.
TEST(UpdateOptionsFromJptr, Adjustments) {
  struct Case {
    const char* options;
    Field field;
    double expected;
  };
  // knots below 3 becomes 50, so 2 gives 50 while 3 stays. adjust and df fill each other when only
  // one is given: adjust -2.7 gives df -2, cut towards zero, and df -3 gives adjust -3.0; with
  // both given each keeps its own. txtform 2 passes to pvsform, tabform and yhtform, but slnform
  // keeps the 1 it was given. ddf and kenward share a field, so the later key wins.
  const std::vector<Case> cases = {
      {R"({"aipenalty": 0})", F(c.aipenalty), -1},
      {R"({"knots": 2})", F(c.knots), 50},
      {R"({"knots": 3})", F(c.knots), 3},
      {R"({"ppoints": 0})", F(c.ppoints), 21},
      {R"({"adjust": -2.7})", F(c.integer_options(aiopt_df_offset)), -2},
      {R"({"adjust": -2.7, "df": 4})", F(c.integer_options(aiopt_df_offset)), 4},
      {R"({"df": -3})", F(c.real_options(aireal_df_offset)), -3.0},
      {R"({"df": -3, "adjust": 1.5})", F(c.real_options(aireal_df_offset)), 1.5},
      {R"({"bend": 9})", F(c.integer_options(aiopt_bend)), 1},
      {R"({"testmode": true})", F(c.integer_options(aiopt_test_level)), 15},
      {R"({"testmode": false})", F(c.integer_options(aiopt_test_level)), 0},
      {R"({"design": true})", F(c.reorder_terms), 0},
      {R"({"design": false})", F(c.reorder_terms), 1},
      {R"({"txtform": 2, "slnform": 1})", F(c.pvsform), 2},
      {R"({"txtform": 2, "slnform": 1})", F(c.tabform), 2},
      {R"({"txtform": 2, "slnform": 1})", F(c.yhtform), 2},
      {R"({"txtform": 2, "slnform": 1})", F(c.slnform), 1},
      {R"({"kenward": "NoValueSupplied"})", F(c.ddf), 3},
      {R"({"ddf": "NoValueSupplied"})", F(c.ddf), 6},
      {R"({"ddf": 1, "kenward": 2})", F(c.ddf), 2},
      {R"({"kenward": 2, "ddf": 1})", F(c.ddf), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Fit f;
    read_options(f, c.options);
    ASSERT_FALSE(f.errh.terminate);
    EXPECT_EQ(c.field(f.core, f.errh), c.expected);
  }
}

// Asking for imputation leaves one note with the seeds in use, so that the user can see which
// random numbers the run had.
TEST(UpdateOptionsFromJptr, ImputeSeedNote) {
  Fit f;
  read_options(f, R"({"impute": 2})");
  ASSERT_EQ(f.errh.count, 1);
  const Random_number_generators& r = f.core.random_number_generators;
  // Built from the generators after the read, since the seeds are not fixed in the test: the
  // master seed first, then the three seeds in column 1.
  const std::string want = "random number seed " + std::to_string(r.master_seed) + ", " +
                           std::to_string(r.seeds(1, 1)) + ", " + std::to_string(r.seeds(2, 1)) + ", " +
                           std::to_string(r.seeds(3, 1));
  EXPECT_EQ(f.errh.message(1).message, want);
  EXPECT_EQ(f.errh.message(1).etype, etype_note);
  EXPECT_FALSE(f.errh.terminate);
  // Not repeated when the same text is held already.
  update_options_from_jptr(f.errh, f.json, f.root.get(), f.core);
  // The text holds the seeds, so a second read that changed them would give a different note and a
  // count of 2.
  EXPECT_EQ(f.errh.count, 1);
  Fit none;
  // With 0 there is nothing to impute and no note.
  read_options(none, R"({"impute": 0})");
  EXPECT_EQ(none.errh.count, 0);
}

// continue, final, msv and tsv share one set of codes: 1 continues, 2 continues from tsv, 3
// continues from msv, and 0 or a negative number does not continue. The number decides, not the
// key, so msv with 2 sets the tsv flag. Without a value msv means 3, tsv means 2 and the other two
// mean 1.
TEST(UpdateOptionsFromJptr, RestartCodes) {
  struct Case {
    const char* options;
    bool cont, tsv, msv;
    std::string file;
  };
  // Text that is not a number is a file name, whereas "3" counts as the code 3. In the last two
  // rows a later 0 does not undo an earlier 2, and a later code puts *DEFAULT* back in place of
  // the file name a.rsv.
  const std::vector<Case> cases = {
      {R"({"continue": "run1.rsv"})", true, false, false, "run1.rsv"},
      {R"({"continue": 2})", true, true, false, "*DEFAULT*"},
      {R"({"continue": "3"})", true, false, true, "*DEFAULT*"},
      {R"({"continue": 1})", true, false, false, "*DEFAULT*"},
      {R"({"continue": 0})", false, false, false, "*DEFAULT*"},
      {R"({"continue": "NoValueSupplied"})", true, false, false, "*DEFAULT*"},
      {R"({"final": "NoValueSupplied"})", true, false, false, "*DEFAULT*"},
      {R"({"msv": "NoValueSupplied"})", true, false, true, "*DEFAULT*"},
      {R"({"tsv": "NoValueSupplied"})", true, true, false, "*DEFAULT*"},
      {R"({"msv": 2})", true, true, false, "*DEFAULT*"},
      {R"({"tsv": -1})", false, false, false, "*DEFAULT*"},
      {R"({"tsv": 2, "final": 0})", true, true, false, "*DEFAULT*"},
      {R"({"continue": "a.rsv", "msv": 3})", true, false, true, "*DEFAULT*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Fit f;
    read_options(f, c.options);
    ASSERT_FALSE(f.errh.terminate);
    EXPECT_EQ(f.core.continue_, c.cont);
    EXPECT_EQ(f.core.continue_from_tsv, c.tsv);
    EXPECT_EQ(f.core.continue_from_msv, c.msv);
    EXPECT_EQ(f.core.continue_file.value_or("<absent>"), c.file);
  }
  Fit none;
  read_options(none, "{}");
  // With no restart key the field holds an empty string; even a code of 0 would have made it
  // *DEFAULT*.
  EXPECT_EQ(none.core.continue_file.value_or("<absent>"), "");
}

// Options that take one of a few words. The same word can have different codes: mv_fail is 0 for
// missing_values but 1 for y_missing_values.
TEST(UpdateOptionsFromJptr, TextOptions) {
  struct Case {
    const char* options;
    Field field;
    double expected;
  };
  // Blank or empty text leaves the field as it was, so mv_remove followed by blanks stays -1.
  // Without a value missing_values becomes 1, as for mv_include, and y_missing_values becomes 0,
  // as for mv_remove.
  const std::vector<Case> cases = {
      {R"({"missing_values": "mv_include"})", F(c.missing_values), 1},
      {R"({"missing_values": "mv_remove"})", F(c.missing_values), -1},
      {R"({"missing_values": "mv_remove", "missing_values": "mv_fail"})", F(c.missing_values), 0},
      {R"({"missing_values": "mv_remove", "missing_values": "  "})", F(c.missing_values), -1},
      {R"({"missing_values": ""})", F(c.missing_values), 0},
      {R"({"missing_values": "NoValueSupplied"})", F(c.missing_values), 1},
      {R"({"y_missing_values": "mv_fail"})", F(c.y_missing_values), 1},
      {R"({"y_missing_values": "mv_fail", "y_missing_values": "mv_remove"})", F(c.y_missing_values), 0},
      {R"({"y_missing_values": "mv_fail", "y_missing_values": ""})", F(c.y_missing_values), 1},
      {R"({"y_missing_values": "NoValueSupplied"})", F(c.y_missing_values), 0},
      {R"({"process_stage": "preprocess"})", F(c.process_stage), 1},
      {R"({"process_stage": "all"})", F(c.process_stage), 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Fit f;
    read_options(f, c.options);
    ASSERT_FALSE(f.errh.terminate);
    EXPECT_EQ(c.field(f.core, f.errh), c.expected);
  }
  // process_stage has no meaning without a value, and its words must match in case, so ALL is
  // refused although all is accepted.
  for (const char* bad : {R"({"process_stage": "NoValueSupplied"})", R"({"process_stage": "ALL"})"}) {
    SCOPED_TRACE(bad);
    Fit f;
    read_options(f, bad);
    ASSERT_TRUE(f.errh.terminate);
    // The count is also the number of the latest message, so this reads the one that ended the
    // run.
    EXPECT_EQ(f.errh.message(f.errh.count).message,
              "invalid value supplied for option process_stage, was expecting one of: preprocess or all");
    EXPECT_EQ(f.errh.message(f.errh.count).ecode, ehc_invalid_syntax);
  }
}

// tolerance takes at most two numbers, the second going to a slot of its own. An empty list stands
// for 2 in the first slot.
TEST(UpdateOptionsFromJptr, ListOptions) {
  {
    Fit f;
    read_options(f, R"({"tolerance": []})");
    EXPECT_EQ(f.core.integer_options(aiopt_tolerance), 2);
    EXPECT_EQ(f.core.integer_options(aiopt_tolerance_later), 0);
  }
  {
    Fit f;
    // A single number does not spread to the second slot, which stays 0.
    read_options(f, R"({"tolerance": [5]})");
    EXPECT_EQ(f.core.integer_options(aiopt_tolerance), 5);
    EXPECT_EQ(f.core.integer_options(aiopt_tolerance_later), 0);
  }
  {
    Fit f;
    read_options(f, R"({"tolerance": [5, 7]})");
    EXPECT_EQ(f.core.integer_options(aiopt_tolerance), 5);
    EXPECT_EQ(f.core.integer_options(aiopt_tolerance_later), 7);
  }
  {
    Fit f;
    // A third number is an error and is not dropped quietly.
    read_options(f, R"({"tolerance": [1, 2, 3]})");
    EXPECT_TRUE(f.errh.terminate);
  }
  {
    Fit f;
    // A repeated hold replaces the earlier list: the result is the single entry 4, not 3, 1, 4.
    read_options(f, R"({"hold": [3, 1], "hold": [4]})");
    ASSERT_FALSE(f.errh.terminate);
    // Has to stop the test on a mismatch, because the next line reads entry 1.
    ASSERT_EQ(f.core.hold.size(), 1);
    EXPECT_EQ(f.core.hold(1), 4);
  }
  {
    Fit f;
    // Unlike tolerance with its empty list, hold has no default to fall back on when no list is
    // given.
    read_options(f, R"({"hold": "NoValueSupplied"})");
    EXPECT_TRUE(f.errh.terminate);
  }
  {
    Fit f;
    read_options(f, R"({"display": "NoValueSupplied", "display": 3})");
    EXPECT_FALSE(f.errh.terminate);
  }
}

// Keys match in full and in case, so neither maxit nor Dense is taken for a known option. Each
// gets a warning that quotes its value, and the keys around them are still read: dense keeps 9
// although Dense follows with 4.
TEST(UpdateOptionsFromJptr, UnknownKeyWarnsAndGoesOn) {
  Fit f;
  read_options(f, R"({"maxit": 5, "dense": 9, "Dense": 4})");
  EXPECT_FALSE(f.errh.terminate);
  EXPECT_EQ(f.core.dense, 9);
  ASSERT_EQ(f.errh.count, 2);
  EXPECT_EQ(f.errh.message(1).message, "the maxit key (value:5) is not implemented and will be ignored");
  EXPECT_EQ(f.errh.message(1).etype, etype_warning);
  EXPECT_EQ(f.errh.message(1).ecode, ehc_not_implemented);
  EXPECT_EQ(f.errh.message(2).message, "the Dense key (value:4) is not implemented and will be ignored");
}

// The level count comes from number_of_levels or from the labels, where a single text counts as
// one label. In the second row neither the 1 nor the two labels replace the starting 7. A
// description with neither key leaves the count alone.
TEST(UpdateNumberOfLevels, Rules) {
  struct Case {
    const char* description;
    std::int64_t start, expected;
  };
  const std::vector<Case> cases = {
      {R"({"number_of_levels": 4})", 0, 4},
      {R"({"number_of_levels": 1, "factor_labels": ["a", "b"]})", 7, 7},
      {R"({"factor_labels": ["a", "b", "c"]})", 0, 3},
      {R"({"factor_labels": "a"})", 0, 1},
      {R"({"name": "x"})", 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Error_handler errh;
    Json_context json;
    Json_tree node = json_parse(json, c.description);
    // Passed by reference as both input and result, so the starting value shows whether the call
    // changed it.
    std::int64_t n = c.start;
    update_number_of_levels(errh, json, node.get(), n);
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(n, c.expected);
  }
}

#undef F

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// These options refer to factors of the model, so they are read in a separate pass that is given
// the factor names. A factor can be given by name or by number.
TEST(UpdateModelBasedOptionsFromJptr, FactorOptions) {
  Communication host;
  ct_reset(host, false);
  // A factor's number is its position counted from 1, so col is 3 and a:b is 4.
  Factor_names facnam{.a = Array1<std::string>::from({"site", "row", "col", "a:b"}), .width = 4};
  struct Case {
    const char* options;
    std::int64_t cinv, columnfactor, kcv, rowfactor, section, tau;
  };
  // tau stores the factor number with its sign turned, so a:b gives -4 and cannot be confused with
  // the default 1. Blanks around the colon do not matter, and a key of the other pass, such as
  // dense, is passed over without a message. cinv without a value becomes -1.
  const std::vector<Case> cases = {
      {R"({"tau": "a:b"})", 0, 0, 0, 0, 0, -4},
      {R"({"tau": "4"})", 0, 0, 0, 0, 0, -4},
      {R"({"tau": "a : b", "dense": 3})", 0, 0, 0, 0, 0, -4},
      {R"({"cinv": "NoValueSupplied"})", -1, 0, 0, 0, 0, 1},  // tau keeps its default 1
      {R"({"cinv": "site", "columnfactor": "col", "kcv": 2, "rowfactor": "row", "section": "site"})", 1, 3, 2, 2, 1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Error_handler errh;
    Core_data core;
    cdt_initialise(core, errh, false);
    Json_context json;
    Json_tree options = json_parse(json, c.options);
    update_model_based_options_from_jptr(errh, host, json, options.get(), 4, facnam, core);
    EXPECT_EQ(errh.count, 0);
    EXPECT_EQ(core.cinv, c.cinv);
    EXPECT_EQ(core.columnfactor, c.columnfactor);
    EXPECT_EQ(core.kcv, c.kcv);
    EXPECT_EQ(core.rowfactor, c.rowfactor);
    EXPECT_EQ(core.section, c.section);
    EXPECT_EQ(core.tau, c.tau);
  }

  Error_handler errh;
  Core_data core;
  cdt_initialise(core, errh, false);
  Json_context json;
  // rowfactor has no form without a value, so NoValueSupplied is looked up as if it were a factor
  // name and is not found.
  Json_tree options = json_parse(json, R"({"rowfactor": "NoValueSupplied", "tau": "row"})");
  update_model_based_options_from_jptr(errh, host, json, options.get(), 4, facnam, core);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).message, "unable to find a factor called NoValueSupplied");
  EXPECT_EQ(core.tau, 1);  // the pass stopped before tau

  // A new handler, because errh already holds the error from the call above. Null options must add
  // no message.
  Error_handler quiet;
  update_model_based_options_from_jptr(quiet, host, json, nullptr, 4, facnam, core);
  EXPECT_EQ(quiet.count, 0);
}

}  // namespace
}  // namespace tarvex
