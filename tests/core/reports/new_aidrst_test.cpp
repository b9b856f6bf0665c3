// The fitted-values table: row order, missing rows, the inverse links with
// their clamps, the residual kinds against values worked out by hand from
// the formulas of the families, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "reports/new_aidrst.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
constexpr double missing = -1e-37;

struct Yht_input {
  std::vector<i64> records;
  std::vector<double> e;          // working residuals by position
  std::vector<double> y;          // responses by record
  std::vector<double> leverage;   // by position
  i64 distribution = 1, link = 1, kind = 0, scale = 0, columns = 1;
  double phi = 1.0;
  std::vector<double> col2, col3;  // RESID columns 2 and 3 (columns = 3)
};

struct Result {
  Output_table table;
  double trace = -1.0;
  Array2<double> resid;
  Array1<double> y;
  Error_handler errh;
};

void run(const Yht_input& s, Result& out) {
  const i64 n = static_cast<i64>(s.records.size());
  Array1<i64> rec = Array1<i64>::sized(std::max<i64>(n, 1), 0);
  Array1<double> lev = Array1<double>::sized(std::max<i64>(n, 1), 0.0);
  out.resid = Array2<double>::sized(std::max<i64>(n, 1), std::max<i64>(s.col2.empty() ? 1 : 3, 1), 0.0);
  for (i64 k = 1; k <= n; ++k) {
    rec(k) = s.records[static_cast<std::size_t>(k - 1)];
    lev(k) = s.leverage.empty() ? 0.1 * static_cast<double>(k) : s.leverage[static_cast<std::size_t>(k - 1)];
    out.resid(k, 1) = s.e[static_cast<std::size_t>(k - 1)];
    if (!s.col2.empty()) {
      out.resid(k, 2) = s.col2[static_cast<std::size_t>(k - 1)];
      out.resid(k, 3) = s.col3[static_cast<std::size_t>(k - 1)];
    }
  }
  out.y = Array1<double>::sized(std::max<i64>(static_cast<i64>(s.y.size()), 1), 0.0);
  for (std::size_t r = 0; r < s.y.size(); ++r) out.y(static_cast<i64>(r + 1)) = s.y[r];
  new_aidrst(out.errh, New_aidrst_args{.record = rec, .n = n, .leverage = lev, .distribution = s.distribution,
                                       .link = s.link, .residual_kind = s.kind, .fitted_scale = s.scale,
                                       .dispersion = s.phi, .columns = s.columns, .resid = out.resid,
                                       .response = out.y, .leverage_sum = out.trace, .table = out.table});
}

double real(const Output_table& t, i64 column, i64 row) { return t.real_col(column, row); }

TEST(NewAidrst, RowsFollowTheRecordNumbersAndMissingRowsAreMarked) {
  Yht_input s;
  // Positions hold records 3, 1, 2, 4; record 2's response is missing and
  // record 4 has a zero residual and a zero response (treated as missing).
  s.records = {3, 1, 2, 4};
  s.e = {0.5, -1.0, 0.25, 0.0};
  s.y = {10.0, missing, 7.0, 0.0};
  s.columns = 3;
  s.col2 = {1.0, 2.0, 3.0, 4.0};
  s.col3 = {4.0, 0.0, 9.0, -1.0};
  Result r;
  run(s, r);
  ASSERT_FALSE(r.errh.terminate);
  const Output_table& t = r.table;
  ASSERT_EQ(t.irow, 4);
  for (i64 i = 1; i <= 4; ++i) EXPECT_EQ(ott_integer_entry(t, 1, i), i);
  // Row 1: record 1 (position 2): fitted 10 - (-1) = 11, leverage 0.2.
  EXPECT_DOUBLE_EQ(real(t, 1, 1), 11.0);
  EXPECT_DOUBLE_EQ(real(t, 2, 1), -1.0);
  EXPECT_DOUBLE_EQ(real(t, 3, 1), 0.2);
  EXPECT_DOUBLE_EQ(real(t, 4, 1), 2.0);
  EXPECT_DOUBLE_EQ(real(t, 5, 1), 0.0);  // column 3 is 0: no statistic
  // Row 2: record 2 (position 3), missing: still R^-1 e and its statistic.
  for (i64 c = 1; c <= 3; ++c) EXPECT_EQ(real(t, c, 2), missing);
  EXPECT_DOUBLE_EQ(real(t, 4, 2), 3.0);
  EXPECT_DOUBLE_EQ(real(t, 5, 2), 1.0);
  // Row 3: record 3 (position 1).
  EXPECT_DOUBLE_EQ(real(t, 1, 3), 6.5);
  EXPECT_DOUBLE_EQ(real(t, 5, 3), 0.5);
  // Row 4: zero residual and response.
  for (i64 c = 1; c <= 3; ++c) EXPECT_EQ(real(t, c, 4), missing);
  EXPECT_DOUBLE_EQ(real(t, 5, 4), 0.0);  // column 3 negative
  // The leverages of the two rows shown, and the write-back.
  EXPECT_DOUBLE_EQ(r.trace, 0.1 + 0.2);
  EXPECT_DOUBLE_EQ(r.y(1), 11.0);
  EXPECT_EQ(r.y(2), missing);
  EXPECT_EQ(r.resid(3, 1), missing);
}

TEST(NewAidrst, LinksAndResidualKinds) {
  struct Case {
    const char* name;
    i64 distribution, link, kind, scale;
    double phi, y, e;
    double fitted, residual;
  };
  const double p = 1.0 / (1.0 + std::exp(-0.5));  // logit mean at eta = 0.5
  const double mu_log = std::exp(1.0);
  const std::vector<Case> cases{
      // Binomial, logit, eta = 0.5 and e such that y* = 1: h = p(1-p)e.
      {"logit response", 2, 2, 3, 0, 1.0, 0.5 + 1.0 / (p * (1 - p)) * (1 - p), 1.0 / p, p, 1.0 - p},
      {"logit Pearson", 2, 2, 2, 0, 1.0, 0.5 + 1.0 / p, 1.0 / p, p, (1.0 - p) / std::sqrt(p * (1 - p))},
      {"logit deviance", 2, 2, 1, 0, 1.0, 0.5 + 1.0 / p, 1.0 / p, p, std::sqrt(-2.0 * std::log(p))},
      // Poisson, log, eta = 1, y* = 4: deviance 2(y log(y/mu) - (y - mu)).
      {"log deviance", 3, 5, 1, 0, 1.0, 1.0 + (4.0 - mu_log) / mu_log, (4.0 - mu_log) / mu_log, mu_log,
       std::sqrt(2.0 * (4.0 * std::log(4.0 / mu_log) - (4.0 - mu_log)))},
      {"log Pearson", 3, 5, 2, 0, 1.0, 1.0 + (4.0 - mu_log) / mu_log, (4.0 - mu_log) / mu_log, mu_log,
       (4.0 - mu_log) / std::sqrt(mu_log)},
      // Clamps: logit at eta = -20 gives 3e-7; log at eta = 20 reports 15 as
      // the linear predictor.
      {"logit clamp", 2, 2, 4, 0, 1.0, -20.0 + 0.1, 0.1, 3e-7, 0.1},
      {"log clamp on the linear-predictor scale", 3, 5, 4, 4, 1.0, 20.5, 0.5, 15.0, 0.5},
      // A normal model's deviance residual is the working residual.
      {"normal deviance", 1, 1, 1, 0, 1.0, 5.0, 1.5, 3.5, 1.5},
      // Gamma Pearson: sqrt(phi) h / mu with the inverse link, mu = 1/eta.
      {"gamma Pearson", 4, 7, 2, 0, 4.0, 0.5 + 0.1, 0.1, 2.0, std::sqrt(4.0) * (-4.0 * 0.1) / 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Yht_input s;
    s.records = {1};
    s.e = {c.e};
    s.y = {c.y};
    s.distribution = c.distribution;
    s.link = c.link;
    s.kind = c.kind;
    s.scale = c.scale;
    s.phi = c.phi;
    Result r;
    run(s, r);
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_NEAR(real(r.table, 1, 1), c.fitted, 1e-12);
    EXPECT_NEAR(real(r.table, 2, 1), c.residual, 1e-10);
  }
}

TEST(NewAidrst, EmptyAndNarrowInputs) {
  Yht_input s;
  Result empty;
  run(s, empty);
  EXPECT_FALSE(empty.errh.terminate);
  EXPECT_EQ(empty.table.irow, 0);
  EXPECT_EQ(empty.trace, 0.0);

  // Three columns asked for, one given: the internal message, no table.
  s.records = {1};
  s.e = {0.5};
  s.y = {1.0};
  s.columns = 3;
  Result narrow;
  run(s, narrow);
  ASSERT_EQ(narrow.errh.count, 1);
  EXPECT_EQ(narrow.errh.message(1).message, "expected the second dimension of RESID array to be at least 3, size = 1");
  EXPECT_FALSE(narrow.table.populated);
  EXPECT_EQ(narrow.table.irow, 0);
}

}  // namespace
}  // namespace tarvex
