// k-fold cross validation bookkeeping: the level-to-fold map with its
// mapping errors and the limit that switches cross validation off, the
// solutions kept per cycle, and "TABLE_KCV" with the correlation notice
// checked against the correlation computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "output_tables/output_table_type.hpp"
#include "portable_random.hpp"
#include "reports/cross_validation.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

Array1<double> values(const std::vector<double>& v) {
  Array1<double> a = Array1<double>::sized(static_cast<i64>(v.size()), 0.0);
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<i64>(i + 1)) = v[i];
  return a;
}

Kcv_state state(i64 levels, i64 folds) {
  return Kcv_state{.kcv_factor = 3, .fold_factor = 4, .kcv_name = "geno", .fold_name = "fold", .levels = levels,
                   .folds = folds};
}

TEST(Crossvala, WithoutAFoldSettingCrossValidationIsIgnored) {
  Kcv_state s = state(4, 2);
  s.fold_factor = 0;
  Error_handler errh;
  crossvala(errh, s, {.cycle = 0, .cycle_setting = 1});
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "kcv directive ignored because filter, exclude and cycle are not set");
  EXPECT_EQ(errh.message(1).etype, etype_warning);
  EXPECT_EQ(s.kcv_factor, 0);
  Kcv_state t = state(4, 2);
  Error_handler quiet;
  crossvala(quiet, t, {.cycle = 0, .cycle_setting = 1});
  EXPECT_EQ(quiet.count, 0);
  EXPECT_EQ(t.kcv_factor, 3);
  crossvala(quiet, t, {.cycle = 2, .cycle_setting = 1});
  ASSERT_EQ(quiet.count, 1);
  EXPECT_EQ(quiet.message(1).message, "unexpected value for ICYCLE");
  EXPECT_EQ(quiet.message(1).etype, etype_internal);
}

// A level whose records lie in folds 1 and 3 gives one mapping error at its
// first record of the other fold, in either order; levels without records
// stay in fold 1.
TEST(Crossvala, MapsLevelsToFoldsAndReportsMappingErrors) {
  struct Case {
    std::string name;
    std::vector<double> kcv, fold;
    std::vector<i64> map;
    i64 bad_record, earlier, now;
  };
  const std::vector<Case> cases = {
      {"folds 1 then 3", {1, 2, 1, 1, 9}, {1, 2, 1, 3, 2}, {1, 2, 1}, 4, 1, 3},
      {"folds 3 then 1", {2, 1, 1, 1}, {2, 3, 3, 1}, {3, 2, 1}, 4, 3, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Kcv_state s = state(3, 3);
    Error_handler errh;
    const Array1<double> kv = values(k.kcv), fv = values(k.fold);
    crossvala(errh, s, {.cycle = 1, .cycle_setting = 1, .kcv_values = &kv, .fold_values = &fv});
    ASSERT_EQ(errh.count, 2);
    EXPECT_EQ(errh.message(1).message,
              "invalid KCV mapping of geno to fold at data record " + std::to_string(k.bad_record));
    EXPECT_EQ(errh.message(1).etype, etype_error);
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(errh.message(2).message, "level 1 was previously associated with fold " + std::to_string(k.earlier) +
                                           " and now fold " + std::to_string(k.now));
    EXPECT_EQ(errh.message(2).etype, etype_continuation);
    for (i64 l = 1; l <= 3; ++l) EXPECT_EQ(s.fold_map(l), k.map[static_cast<std::size_t>(l - 1)]) << l;
    for (i64 l = 1; l <= 3; ++l) EXPECT_EQ(s.kcv_table(l, 1), r_missing);
    EXPECT_EQ(s.kcv_factor, 3);
  }
}

// The tenth mapping error switches cross validation off: no table follows.
TEST(Crossvala, TenMappingErrorsSwitchCrossValidationOff) {
  std::vector<double> kcv, fold;
  for (int r = 0; r < 30; ++r) {
    kcv.push_back(1 + r % 2);
    fold.push_back(1 + r % 3);
  }
  Kcv_state s = state(2, 3);
  Error_handler errh;
  const Array1<double> kv = values(kcv), fv = values(fold);
  crossvala(errh, s, {.cycle = 1, .cycle_setting = 1, .kcv_values = &kv, .fold_values = &fv});
  EXPECT_EQ(errh.count, 2 * kcv_error_limit);
  EXPECT_EQ(s.kcv_factor, 0);
  Output_table t;
  crossvalc(errh, t, s);
  EXPECT_EQ(t.nrows, 0);
  EXPECT_TRUE(t.name.empty());
}

// Cycles 1..F keep the solutions of the fold left out, a cycle beyond them
// the all-data solutions; the table lists the levels with a cross-validated
// effect, and the notice gives their correlation with the all-data effects
// when there are more than ten complete pairs.
TEST(Crossvalc, TableAndCorrelationOfTheCrossValidatedEffects) {
  for (const i64 levels : {i64{8}, i64{24}}) {
    SCOPED_TRACE(levels);
    const i64 folds = 3;
    Kcv_state s = state(levels + 2, folds);  // two levels without records
    std::vector<double> kcv, fold;
    for (i64 l = 1; l <= levels; ++l)
      for (int copy = 0; copy < 2; ++copy) {
        kcv.push_back(static_cast<double>(l));
        fold.push_back(static_cast<double>(1 + l % folds));
      }
    Error_handler errh;
    const Array1<double> kv = values(kcv), fv = values(fold);
    crossvala(errh, s, {.cycle = 1, .cycle_setting = 1, .kcv_values = &kv, .fold_values = &fv});
    ASSERT_EQ(errh.count, 0);
    // The solutions of cycle c: level l gets c + l / 7 in cycles 1..F and
    // the all-data effect sin(l) in cycle F + 1.
    test::Portable_random r{99};
    std::vector<double> cv(static_cast<std::size_t>(levels + 3), 0.0), all(cv);
    for (i64 c = 1; c <= folds + 1; ++c) {
      Array1<double> sol = Array1<double>::sized(levels + 2, 0.0);
      for (i64 l = 1; l <= levels + 2; ++l) {
        sol(l) = c <= folds ? std::sin(static_cast<double>(l)) + 0.5 * r.normal() : std::sin(static_cast<double>(l));
        if (c <= folds && 1 + l % folds == c && l <= levels) cv[static_cast<std::size_t>(l)] = sol(l);
        if (c > folds) all[static_cast<std::size_t>(l)] = sol(l);
      }
      crossvalb(s, sol, c);
    }
    Output_table t;
    crossvalc(errh, t, s);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(s.kcv_factor, 0);
    EXPECT_EQ(t.name, "TABLE_KCV");
    // Levels l with 1 + l % 3 in 1..3 all have a fold: the two levels
    // without records sit in fold 1 and are kept in cycle 1 as well.
    ASSERT_EQ(t.nrows, levels + 2);
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (i64 row = 1; row <= t.nrows; ++row) {
      const i64 l = ott_integer_entry(t, 1, row);
      EXPECT_EQ(l, row);
      const i64 f = l <= levels ? 1 + l % folds : 1;
      EXPECT_EQ(ott_integer_entry(t, 2, row), f);
      const double x = ott_real_entry(t, 1, row), y = ott_real_entry(t, 2, row);
      if (l <= levels) {
        EXPECT_EQ(x, cv[static_cast<std::size_t>(l)]);
      }
      EXPECT_EQ(y, all[static_cast<std::size_t>(l)]);
      n += 1, sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
    }
    const double rr = (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
    const std::string head = "k-fold Cross Validation for geno, correlation: ";
    const std::string tail = " based on " + std::to_string(levels + 2) + " predicted values";
    if (levels + 2 > kcv_correlation_pairs) {
      ASSERT_EQ(errh.count, 1);
      const std::string& m = errh.message(1).message;
      ASSERT_EQ(m.substr(0, head.size()), head);
      ASSERT_GT(m.size(), head.size() + tail.size());
      EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
      const std::string r_text = m.substr(head.size(), m.size() - head.size() - tail.size());
      EXPECT_EQ(r_text.size() - r_text.find('.') - 1, 4u) << r_text;
      EXPECT_NEAR(std::stod(r_text), rr, 5.1e-5);
      EXPECT_EQ(errh.message(1).etype, etype_notice);
    } else {
      EXPECT_EQ(errh.count, 0);
    }
  }
}

}  // namespace
}  // namespace tarvex
