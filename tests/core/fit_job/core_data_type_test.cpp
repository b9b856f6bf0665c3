// The per-fit state: every job option default as a table (one row per
// option), the full and partial initialisation, release, the debug
// categories and the fit switches.
#include "fit_job/core_data_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "shared_utilities/file_test_support.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

// One option field: where it lives in the record and its default.
struct Option_row {
  const char* name;
  // The variant holds pointers to members, not values, so one table covers flags, integers and
  // reals, and the same row can read or write its field in whichever record it is applied to.
  std::variant<bool Core_data::*, std::int64_t Core_data::*, double Core_data::*> field;
  double expected;  // logicals as 0 / 1
};

// Visits the row's pointer to member on the given record and brings the three field types to
// double, so that one EXPECT_EQ serves every row. Whole-number defaults such as -999 are exact in
// a double, so equality is a sound test.
double value_of(const Core_data& core, const Option_row& row) {
  return std::visit(
      [&](auto member) -> double {
        using T = std::remove_cvref_t<decltype(core.*member)>;
        if constexpr (std::is_same_v<T, bool>) return (core.*member) ? 1.0 : 0.0;
        else return static_cast<double>(core.*member);
      },
      row.field);
}

// The scalar options as the option table gives their defaults.
const std::vector<Option_row>& option_rows() {
  // Built once and shared by three checks: the defaults, the disturbance before a second fit, and
  // the released record. The last of these ignores the expected column and wants 0 throughout. A
  // new option needs its row here, or none of the three looks at it. The type of the member picks
  // the variant alternative, so a field of another type does not compile.
  static const std::vector<Option_row> rows{
      {"reorder_terms", &Core_data::reorder_terms, 1},
      {"nodisplay", &Core_data::nodisplay, 0},
      {"spatial", &Core_data::spatial, 0},
      {"testmode", &Core_data::testmode, 0},
      {"twoway", &Core_data::twoway, 0},
      {"continue_from_msv", &Core_data::continue_from_msv, 0},
      {"continue_from_tsv", &Core_data::continue_from_tsv, 0},
      {"onerun", &Core_data::onerun, 0},
      {"logfile", &Core_data::logfile, 0},
      {"continue", &Core_data::continue_, 0},
      {"vrb", &Core_data::vrb, 0},
      {"y_missing_values", &Core_data::y_missing_values, 0},
      {"design", &Core_data::design, 0},
      {"dense", &Core_data::dense, 0},
      {"yvar", &Core_data::yvar, 0},
      {"rename", &Core_data::rename, 0},
      {"aisingularities", &Core_data::aisingularities, 0},
      {"residuals", &Core_data::residuals, 0},
      {"blup", &Core_data::blup, 0},
      {"brief", &Core_data::brief, 0},
      {"cinv", &Core_data::cinv, 0},
      {"columnfactor", &Core_data::columnfactor, 0},
      {"summary", &Core_data::summary, 0},
      {"extra", &Core_data::extra, 0},
      {"report", &Core_data::report, 0},
      {"gdense", &Core_data::gdense, 0},
      {"gkrige", &Core_data::gkrige, 0},
      {"glmm", &Core_data::glmm, 0},
      {"idlimit", &Core_data::idlimit, 0},
      {"impute", &Core_data::impute, 0},
      {"imregress", &Core_data::imregress, 0},
      {"asmv", &Core_data::asmv, 0},
      {"kadj", &Core_data::kadj, 0},
      {"ddf", &Core_data::ddf, 0},
      {"kcv", &Core_data::kcv, 0},
      {"knots", &Core_data::knots, 0},
      {"maxiterations", &Core_data::maxiterations, -999},
      {"screen", &Core_data::screen, 0},
      {"missing_values", &Core_data::missing_values, 0},
      {"smx", &Core_data::smx, 0},
      {"nocheck", &Core_data::nocheck, 0},
      {"oscillate", &Core_data::oscillate, 0},
      {"ppoints", &Core_data::ppoints, 0},
      {"score", &Core_data::score, 0},
      {"pvsform", &Core_data::pvsform, 0},
      {"rowfactor", &Core_data::rowfactor, 0},
      {"section", &Core_data::section, 0},
      {"slnform", &Core_data::slnform, 0},
      {"tabform", &Core_data::tabform, 0},
      {"txtform", &Core_data::txtform, 0},
      {"fcon", &Core_data::fcon, 0},
      {"varscale", &Core_data::varscale, 0},
      {"vgsectors", &Core_data::vgsectors, 0},
      {"aipenalty", &Core_data::aipenalty, 10},
      {"yhtform", &Core_data::yhtform, 0},
      {"tau", &Core_data::tau, 1},
      {"process_stage", &Core_data::process_stage, 99},
      {"scale", &Core_data::scale, 0.0},
      {"step_size", &Core_data::step_size, 0.0},
  };
  return rows;
}

// The option vectors: every element with its default.
std::vector<double> expected_integer_options() {
  // The aiopt constants are positions counted from 1, as the record's own option array is indexed,
  // hence the -1 for this zero-based vector. The list is kept in double because both sides of the
  // later comparison must have the same type.
  std::vector<double> v(80, 0.0);
  v[aiopt_isort - 1] = 3;
  v[aiopt_threads - 1] = 16;
  v[aiopt_freegh - 1] = 3;
  return v;
}
// Compared as a whole vector, so its length of ten is checked too. Counting from 1, position 1 is
// 100 and positions 3, 5, 7 and 10 are 10000.
const std::vector<double> expected_real_settings{100.0, 0, 10000.0, 0, 10000.0, 0, 10000.0, 0, 0, 10000.0};

// Holds just what the full and the partial initialisation have in common, so that both tests can
// call it. Datasets, class names, timers and random streams are checked by the callers.
void expect_defaults(const Core_data& core) {
  for (const Option_row& row : option_rows()) {
    // All rows share the one EXPECT below, so the trace is what tells which option failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(value_of(core, row), row.expected);
  }
  // Guards the reads of elements 1 to 80 below. A failure here leaves this helper but not the
  // calling test, which goes on to its next statement.
  ASSERT_EQ(core.integer_options.size(), 80);
  std::vector<double> iopt;
  for (std::int64_t k = 1; k <= 80; ++k) iopt.push_back(static_cast<double>(core.integer_options(k)));
  EXPECT_EQ(iopt, expected_integer_options());
  EXPECT_EQ(core.real_options.vec(), std::vector<double>(20, 0.0));
  EXPECT_EQ(core.real_settings.vec(), expected_real_settings);
  EXPECT_EQ(core.continue_file, std::string{});
  EXPECT_FALSE(core.hold.allocated());
  EXPECT_TRUE(core.fit_options.drop_small_variance);
  EXPECT_FALSE(core.fit_options.g5vxxail_tol_42);
}

TEST(CoreDataDefaults, EveryOptionAfterCreation) {
  Core_data core;
  Error_handler errh;
  // Without a third argument this is the full initialisation, which also sets up the timers,
  // random streams and class names checked below.
  cdt_initialise(core, errh);
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(errh.stack.count, 0);
  expect_defaults(core);
  EXPECT_TRUE(core.timing_store.active);
  EXPECT_FALSE(core.timing_store.verbose);
  EXPECT_EQ(core.timing_store.timers.size(), 30);
  // Every random stream is seeded.
  for (std::int64_t k = 1; k <= rng_stream_count; ++k) EXPECT_EQ(core.random_number_generators.seeded(k), 1);
  // The array is indexed from below zero, and its names are padded with blanks to twelve
  // characters, so the blanks are part of the comparison.
  EXPECT_EQ(core.variance_class_names(-2), "NRM         ");
  EXPECT_EQ(core.variance_class_names(15), "XFA         ");
}

TEST(CoreDataDefaults, ASecondFitStartsFromTheDefaultsAndKeepsDatasetsAndClassNames) {
  Core_data core;
  Error_handler errh;
  cdt_initialise(core, errh);
  const std::vector<double> m{1.0, 2.0};
  // The dataset goes in before the second initialisation, so that the size of 1 read afterwards
  // shows it was kept.
  udst_add(core.datasets, errh, R"({"name":"y","number_of_observations":2,"number_of_variables":1})", m.data(), 2, 1);
  ASSERT_EQ(errh.count, 0);
  // What a first fit's options might leave behind.
  for (const Option_row& row : option_rows()) {
    // Writes through the same pointers to members that value_of reads through, so the fields
    // disturbed are exactly the fields checked afterwards.
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(core.*member)>;
          // Every row must end up different from its default, or the second initialisation could
          // skip it unnoticed. A flag is flipped, and a number is moved by 7 from its default:
          // maxiterations goes from -999 to -992.
          if constexpr (std::is_same_v<T, bool>) core.*member = !(core.*member);
          else core.*member = static_cast<T>(row.expected + 7);
        },
        row.field);
  }
  // One changed element in each option vector is enough, since the vectors are later compared
  // whole: the thread count goes from 16 to 2 and the second real setting from 0 to 1.
  core.integer_options(aiopt_threads) = 2;
  core.real_options(aireal_ar_limit) = 0.5;
  core.real_settings(2) = 1.0;
  core.continue_file = "*DEFAULT*";
  core.hold = Array1<std::int64_t>::from({1, 2});
  core.fit_options.drop_small_variance = false;
  core.fit_options.g5vxxail_tol_42 = true;
  // A name in the negative part of the array, as a fit might register it. It belongs to the part
  // that the partial initialisation must leave alone.
  core.variance_class_names(-3) = "giv1        ";

  // The argument false asks for the partial initialisation: options and switches return to their
  // defaults, while the datasets and class names stay.
  cdt_initialise(core, errh, false);
  expect_defaults(core);
  EXPECT_EQ(udst_size(core.datasets), 1);
  EXPECT_EQ(core.variance_class_names(-3), "giv1        ");
  EXPECT_EQ(errh.count, 0);
}

// What a fit settles of the options (the thread count in use, a rescued
// tolerance, a marked export, an outlier switch turned off by an overflow,
// the score-file switch) lives as long as the
// options: a fresh set of options starts without it, while the rest of the
// fit state stays for the reports.
TEST(CoreDataDefaults, FreshOptionsClearWhatAFitSettledOfThem) {
  Core_data core;
  Error_handler errh;
  cdt_initialise(core, errh);
  core.fit_state.threads = 3;
  core.fit_state.score_files = true;
  core.fit_state.settled = {.tolerance_rescued = true, .assembled_export_marked = true, .outlier_overflow = true};
  // The counterpart to the fields above: it is not derived from the options, so it must still be 4
  // after they are reset.
  core.fit_state.nvp = 4;
  // The second argument is the value the option asks for. While the settled flags are set they
  // override it: a tolerance of 2 becomes -1, and on the next line an outlier switch of 3 becomes
  // 1.
  EXPECT_EQ(tolerance_in_force(core.fit_state.settled, 2), -1);
  EXPECT_EQ(outlier_in_force(core.fit_state.settled, 3), 1);
  cdt_initialise(core, errh, false);
  EXPECT_EQ(core.fit_state.threads, 0);
  EXPECT_FALSE(core.fit_state.score_files);
  EXPECT_FALSE(core.fit_state.settled.tolerance_rescued);
  EXPECT_FALSE(core.fit_state.settled.assembled_export_marked);
  EXPECT_FALSE(core.fit_state.settled.outlier_overflow);
  // With the flags cleared, both functions hand back the option's own value, 2 and 3 here.
  EXPECT_EQ(tolerance_in_force(core.fit_state.settled, 2), 2);
  EXPECT_EQ(outlier_in_force(core.fit_state.settled, 3), 3);
  EXPECT_EQ(core.fit_state.nvp, 4);
  EXPECT_EQ(errh.count, 0);
}

TEST(CoreDataDefaults, NewRecordAndDestroyedRecordAreAllZero) {
  Core_data core;
  Error_handler errh;
  // The record is filled first, so that the release has options, names and a dataset to undo.
  cdt_initialise(core, errh);
  const std::vector<double> m{1.0};
  udst_add(core.datasets, errh, R"({"name":"y","number_of_observations":1,"number_of_variables":1})", m.data(), 1, 1);
  cdt_destroy(core);
  // One check for two records: a released record must not be distinguishable, in these fields,
  // from one newly declared.
  auto expect_all_zero = [](const Core_data& r) {
    for (const Option_row& row : option_rows()) {
      SCOPED_TRACE(row.name);
      // Compared with 0 and not with the row's default: maxiterations, for one, is -999 after
      // initialisation but 0 here.
      EXPECT_EQ(value_of(r, row), 0.0);
    }
    EXPECT_EQ(udst_size(r.datasets), 0);
    // The exception to all zero: this switch is true in a record that was never initialised as
    // well.
    EXPECT_TRUE(r.fit_options.drop_small_variance);
    EXPECT_FALSE(r.fit_options.g5vxxail_tol_42);
    // Released means without a value, whereas an initialised record holds a string here.
    EXPECT_FALSE(r.continue_file.has_value());
    EXPECT_FALSE(r.variance_class_names.allocated());
    EXPECT_FALSE(r.hold.allocated());
    // The option vectors keep their 80, 20 and 10 elements and are zeroed, unlike the class names
    // and hold, which are not allocated.
    EXPECT_EQ(r.integer_options.vec(), std::vector<std::int64_t>(80, 0));
    EXPECT_EQ(r.real_options.vec(), std::vector<double>(20, 0.0));
    EXPECT_EQ(r.real_settings.vec(), std::vector<double>(10, 0.0));
    EXPECT_FALSE(r.timing_store.active);
  };
  {
    SCOPED_TRACE("destroyed");
    expect_all_zero(core);
  }
  {
    SCOPED_TRACE("newly declared");
    expect_all_zero(Core_data{});
  }
}

// ---- debug categories ----

TEST(DebugCategories, BitsByName) {
  struct Case {
    const char* name;
    std::int64_t mask;
    bool expected;
  };
  // Each category has one bit, and the name is matched without regard to case or trailing blanks.
  // Mask 511 has every bit below 512, so DATA_SUMMARY is off; 1023 - 256 = 767 lacks just the
  // TIMINGS bit. An unknown name, or a shortened one such as TIMING, is off even when all ten bits
  // are set.
  const Case cases[] = {
      {"STANDARDISED_JSON", 1, true},  {"user_data", 2, true},       {"MODEL_STRUCTURES", 4, true},
      {"EINFO", 8, true},              {"INPUT_JSON", 16, true},     {"ALL_OUTPUT_FULL", 32, true},
      {"ALL_OUTPUT_INFO", 64, true},   {"INTERMEDIATE_TIMINGS", 128, true},
      {"timings", 256, true},          {"DATA_SUMMARY", 512, true},  {"data_summary", 1023, true},
      {"DATA_SUMMARY", 511, false},    {"TIMINGS", 1023 - 256, false},
      {"EINFO  ", 8, true},            {"OBJECT", 1023, false},      {"", -1, false},
      {"TIMING", 1023, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_dump(c.mask, c.name), c.expected);
  }
  // The sum is 1023, the full mask used in the rows above. A new category has to extend both.
  EXPECT_EQ(debug_all_categories, 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128 + 256 + 512);
}

// ---- fit switches ----

TEST(FitOptions, InitialiseAndDump) {
  // Both switches start opposite to their defaults, so the initialisation has to write each of
  // them.
  Fit_options fit{.drop_small_variance = false, .g5vxxail_tol_42 = true};
  fopt_initialise(fit);
  EXPECT_TRUE(fit.drop_small_variance);
  EXPECT_FALSE(fit.g5vxxail_tol_42);
  // Has to exist before the dump, since it collects what is printed while it is alive.
  test::Capture_unit6 cap;
  fopt_dump(fit, "FIT OPTIONS");
  EXPECT_EQ(cap.text(),
            "FIT OPTIONS ...\n"
            "   drop_small_variance : T\n"
            "   g5vxxail_tol_42 : F\n"
            "... FIT OPTIONS\n");
}

}  // namespace
}  // namespace tarvex
