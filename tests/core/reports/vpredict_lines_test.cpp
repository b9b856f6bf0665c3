// The vpredict line language on components given here: each case builds
// "TABLE_VARCOMP" and "TABLE_VARVAR" in a store, runs the lines and reads
// "TABLE_PVC" and the messages. Values are checked against the functions
// written out in the test and standard errors against J V J' with J the
// Jacobian taken by central differences here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "output_tables/output_table_type.hpp"
#include "reports/new_handle_vpredict.hpp"
#include "reports/new_vcfunc.hpp"
#include "reports/vccalc.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using i64 = std::int64_t;

// One row of "TABLE_PVC" copied out of the store, so a test can compare plain values. A text cell
// without an entry becomes an empty string here.
struct Row {
  std::string id, label, flag;
  double value = 0.0, se = 0.0;
};

// Holds one whole evaluation: the constructor takes the components, run() writes the input tables
// and hands the lines over as JSON, and rows(), results() and messages() read back what came of
// it. Settings such as folder, comm or extra must be changed before run().
struct Vp_job {
  Error_handler errh;
  Communication comm;
  Output_table_store store;
  std::vector<std::string> labels;
  // The three vectors belong together: zratio is derived from sigma and the diagonal of v, and v
  // should have n (n + 1) / 2 elements for n components.
  std::vector<double> sigma, zratio, v;  // v: packed lower triangle
  std::string folder, base = "job";

  // The z-ratios are worked out here because the variance component table carries estimate and
  // z-ratio, not the standard error itself.
  Vp_job(std::vector<std::string> l, std::vector<double> s, std::vector<double> packed)
      : labels(std::move(l)), sigma(std::move(s)), v(std::move(packed)) {
    ct_reset(comm, false);
    zratio.assign(sigma.size(), 0.0);
    for (std::size_t i = 0; i < sigma.size(); ++i) {
      // Position of the diagonal element in the packed triangle, from 0: components 1, 2 and 3
      // give 0, 2 and 5.
      const std::size_t d = (i + 1) * (i + 2) / 2 - 1;
      // A triangle that is too short counts as zero variance instead of being read past its end;
      // the case with a missing element in MissingTables depends on it.
      const double var = d < v.size() ? v[d] : 0.0;
      // Zero variance gives a z-ratio of 0 rather than a division by zero, and the report turns
      // that into a standard error of 0.
      zratio[i] = var > 0.0 ? sigma[i] / std::sqrt(var) : 0.0;
    }
  }
  // Swaps the indices when j is the larger, as only the lower triangle is stored. For example
  // cov(1, 3) and cov(3, 1) both read v[3].
  double cov(std::size_t i, std::size_t j) const {  // from 1
    return i >= j ? v[i * (i - 1) / 2 + j - 1] : v[j * (j - 1) / 2 + i - 1];
  }

  // Writes both input tables into the store. The first is finished before the second is
  // registered, so the reference t is not used after the store has grown.
  void tables() {
    i64 id = 0;
    otst_register_table(store, errh, id);
    Output_table& t = store.table(id);
    ott_setup(t, errh, "TABLE_VARCOMP", {.nrows = static_cast<i64>(sigma.size())});
    ott_add_column(t, errh, ot_col_type_string, "LABEL");
    ott_add_column(t, errh, ot_col_type_real, "SIGMA");
    ott_add_column(t, errh, ot_col_type_real, "ZRATIO");
    for (std::size_t i = 0; i < sigma.size(); ++i) {
      // A row has to be opened before its values are set; the string goes to LABEL and the two
      // reals to SIGMA and ZRATIO in the order the columns were added.
      ott_next_row(t, errh);
      ott_set_string_values(t, errh, labels[i]);
      ott_set_real_values(t, errh, sigma[i], zratio[i]);
    }
    i64 vid = 0;
    otst_register_table(store, errh, vid);
    Output_table& w = store.table(vid);
    // The row count is the real length of v, not the length the components call for, so that a
    // test can present a triangle of the wrong size.
    ott_setup(w, errh, "TABLE_VARVAR", {.nrows = static_cast<i64>(v.size()), .type = ott_type_packed_sym_mtx});
    ott_add_column(w, errh, ot_col_type_real, "VALUES");
    // An empty vector has no data to copy, so the column is then left unset.
    if (!v.empty()) ott_set_column_real_wp(w, errh, 1, v.data(), static_cast<i64>(v.size()));
    ASSERT_EQ(errh.count, 0);
  }

  // Further arguments for a test to set before run(), which works on a copy and overwrites folder,
  // base_name and date_time in it.
  New_handle_vpredict_args extra;
  void run(const std::vector<std::string>& lines) {
    tables();
    // The first text of the array is the heading and the statements follow it. Lines are spliced
    // in without escaping, so a quote or a backslash in a test line would break the JSON and stop
    // at the assertion below.
    std::string text = R"({"vpredict": ["VPREDICT !DEFINE")";
    for (const std::string& l : lines) text += ", \"" + l + "\"";
    text += "]}";
    Json_context json;
    Json_tree root = json_parse(json, text);
    ASSERT_NE(root, nullptr) << json.error_message;
    New_handle_vpredict_args a = extra;
    a.folder = folder;
    a.base_name = base;
    // A fixed time keeps the heading of the .pvc file comparable word for word.
    a.date_time = "Fri Dec 18 06:00:00 2026";
    new_handle_vpredict(errh, comm, store, json, root.get(), a);
  }

  // Returns nothing when the table was never made, so an empty result can mean either a missing
  // table or one without rows. Tests that care look the table up themselves.
  std::vector<Row> rows() const {
    std::vector<Row> out;
    // The lookup returns 0 when no table has that name.
    const i64 id = otst_find_table(store, "TABLE_PVC");
    if (id == 0) return out;
    const Output_table& t = store.table(id);
    auto text = [&](i64 p, i64 r) {
      const std::string* s = ott_string_entry(t, p, r);
      return s == nullptr ? std::string() : *s;
    };
    // Text and real columns are counted separately, each from 1: texts 1 to 3 are id, label and
    // flag, reals 1 and 2 are value and standard error.
    for (i64 r = 1; r <= t.nrows; ++r)
      out.push_back({text(1, r), text(2, r), text(3, r), ott_real_entry(t, 1, r), ott_real_entry(t, 2, r)});
    return out;
  }
  // The rows after the components' own.
  std::vector<Row> results() const {
    // The report lists the input components first, so the first sigma.size() rows are dropped. A
    // table with no more rows than that gives an empty vector, which also covers a run that
    // stopped early.
    std::vector<Row> all = rows();
    if (all.size() <= sigma.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(sigma.size()), all.end()};
  }
  // Joins the messages one to a line, for searching in said() and for the output of a failed
  // assertion.
  std::string messages() const {
    std::string out;
    for (i64 i = 1; i <= errh.count; ++i) out += errh.message(i).message + "\n";
    return out;
  }
  bool said(const std::string& text) const { return messages().find(text) != std::string::npos; }
  // Gives the first message that contains the text, or null. The pointer leads into errh, so it
  // must not outlive the job.
  const Error_message* message(const std::string& text) const {
    for (i64 i = 1; i <= errh.count; ++i)
      if (errh.message(i).message.find(text) != std::string::npos) return &errh.message(i);
    return nullptr;
  }

  // sqrt(J V J') of f at the components, J by central differences.
  double delta_se(const std::function<double(const std::vector<double>&)>& f) const {
    const std::size_t n = sigma.size();
    std::vector<double> g(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The step grows with the component but never falls below 1e-6: a component of 4 moves by
      // 4e-6 and one of 0 still moves.
      const double h = 1e-6 * std::max(1.0, std::fabs(sigma[i]));
      std::vector<double> up = sigma, down = sigma;
      up[i] += h;
      down[i] -= h;
      g[i] = (f(up) - f(down)) / (2.0 * h);
    }
    double var = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) var += g[i] * cov(i + 1, j + 1) * g[j];
    return std::sqrt(var);
  }
};

// A positive definite packed matrix of order n: 0.1 (i + 1) on the diagonal
// and 0.02 off it.
std::vector<double> some_variances(std::size_t n) {
  std::vector<double> v;
  // Elements are pushed row by row in packed order; for n = 2 that is 0.2, 0.02, 0.3.
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= i; ++j) v.push_back(i == j ? 0.1 * static_cast<double>(i + 1) : 0.02);
  return v;
}

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> l;
  for (std::size_t i = 1; i <= n; ++i) l.push_back("c" + std::to_string(i));
  return l;
}

// ---- the worked examples of the calculators ----

TEST(VpredictLines, RatioOfOneToFourHasTheTextbookStandardError) {
  // By the delta method the relative variance is 0.01 / 1 + 0.16 / 16 = 0.02, so the standard
  // error of 0.25 is 0.25 * sqrt(0.02) = 0.0354.
  Vp_job job({"a", "b"}, {1.0, 4.0}, {0.01, 0.0, 0.16});
  job.run({"H r 1 2"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 1u) << job.messages();
  // A ratio row has no component number, in contrast to the results of F lines, which are numbered
  // on from the components.
  EXPECT_EQ(r[0].id, "");
  EXPECT_EQ(r[0].label, "r");
  EXPECT_DOUBLE_EQ(r[0].value, 0.25);
  EXPECT_NEAR(r[0].se, 0.25 * std::sqrt(0.02), 1e-15);
  EXPECT_NEAR(r[0].se, 0.0354, 5e-5);
}

TEST(VpredictLines, CorrelationWithoutSamplingVarianceIsNotEstimable) {
  // The value is still computed, 0.5 / sqrt(1 * 1) = 0.5; with a zero covariance matrix it is the
  // flag that tells a reader not to take the standard error of 0 at face value.
  Vp_job job({"a", "b", "c"}, {1.0, 0.5, 1.0}, std::vector<double>(6, 0.0));
  job.run({"R c 1 2 3"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 1u) << job.messages();
  EXPECT_EQ(r[0].label, "c = bSQR[a*c]=");
  EXPECT_DOUBLE_EQ(r[0].value, 0.5);
  EXPECT_EQ(r[0].se, 0.0);
  EXPECT_EQ(r[0].flag, "not estimable");
}

TEST(VpredictLines, LinearFunctionsHaveTheirExactVariance) {
  Vp_job job(numbered(6), {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, some_variances(6));
  // Two ranges are added pair by pair (1 + 4, 2 + 5, 3 + 6), a single component is added to each
  // member of a range, and braces sum a range into one value: {1:3} gives 6.
  job.run({"F h 1 + 2", "F g 1 * 0.5 - 2", "F sum 1:3 + 4:6", "F all {1:3}", "F mix 1:3 + 5"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 1u + 1u + 3u + 1u + 3u) << job.messages();
  // A linear function is given by its coefficients, from which both the expected value and the
  // derivative follow; id is the number the result takes after the six components.
  struct Case {
    std::size_t row;
    std::string id;
    std::vector<double> k;  // coefficients of components 1..6
  };
  const Case cases[] = {
      {0, "7", {1, 1, 0, 0, 0, 0}},  {1, "8", {0.5, -1, 0, 0, 0, 0}}, {2, "9", {1, 0, 0, 1, 0, 0}},
      {3, "10", {0, 1, 0, 0, 1, 0}}, {4, "11", {0, 0, 1, 0, 0, 1}},  {5, "12", {1, 1, 1, 0, 0, 0}},
      {6, "13", {1, 0, 0, 0, 1, 0}}, {7, "14", {0, 1, 0, 0, 1, 0}},  {8, "15", {0, 0, 1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto f = [&](const std::vector<double>& t) {
      double s = 0.0;
      for (std::size_t i = 0; i < 6; ++i) s += c.k[i] * t[i];
      return s;
    };
    EXPECT_EQ(r[c.row].id, c.id);
    // As a check by hand, g is 0.5 * 1 - 2 = -1.5 and the three rows of sum are 5, 7 and 9.
    EXPECT_NEAR(r[c.row].value, f(job.sigma), 1e-12);
    EXPECT_NEAR(r[c.row].se, job.delta_se(f), 1e-8);
  }
  EXPECT_EQ(r[0].label, "h");
  EXPECT_EQ(r[0].flag, "");
}

// An index beyond the components is an error of the line: it used to add
// the constant 1 (the slot after the last component) without a word.
TEST(VpredictLines, AnIndexBeyondTheComponentsIsAnError) {
  // With ten components, 11 is the first index past the end, 12 is reached through a range in
  // braces, and 0 lies before the first component.
  for (const char* line : {"F h 1 + 99", "F h 1 + 11", "F h {1:12}", "F h 0 + 1"}) {
    SCOPED_TRACE(line);
    // A new job for each line keeps the message of one line from satisfying the check of the next.
    Vp_job job(numbered(10), std::vector<double>(10, 1.0), some_variances(10));
    job.run({line});
    EXPECT_TRUE(job.results().empty());
    const Error_message* m = job.message("failed to parse VPREDICT statement: ");
    ASSERT_NE(m, nullptr) << job.messages();
    EXPECT_EQ(m->etype, etype_error);
  }
}

TEST(VpredictLines, ALineOfMoreThan200TermsYieldsNothing) {
  std::string line = "F big 1";
  // The loop adds 200 terms to the one already there, which makes 201, one over the limit.
  for (int t = 2; t <= 201; ++t) line += " + 1";
  Vp_job job({"a"}, {1.0}, {0.1});
  job.run({line});
  EXPECT_TRUE(job.results().empty());
  // The line is dropped in silence: neither a row nor a message comes of it.
  EXPECT_EQ(job.errh.count, 0) << job.messages();
}

TEST(VpredictLines, RatioChecks) {
  {
    Vp_job job({"a", "b"}, {1.0, 0.0}, {0.1, 0.0, 0.1});
    // The first line divides a component by itself and is refused as a statement. The second has a
    // zero denominator, which is accepted but reported as 0 and flagged. It also shows that a
    // refused line does not stop the ones after it.
    job.run({"H r 1 1", "H s 1 2"});
    const Error_message* m = job.message("failed to parse VPREDICT statement: H r 1 1");
    ASSERT_NE(m, nullptr) << job.messages();
    EXPECT_EQ(m->id, 5);
    const std::vector<Row> r = job.results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, 0.0);
    EXPECT_EQ(r[0].se, 0.0);
    EXPECT_EQ(r[0].flag, "not estimable");
  }
}

TEST(VpredictLines, CorrelationsOfATriangle) {
  // Components 4, 5, 6 hold a 2 x 2 matrix; 1..6 as a 3 x 3 one.
  Vp_job job(numbered(6), {2.0, 0.5, 1.5, 4.0, 1.0, 3.0}, some_variances(6));
  // Three components make a triangle of order 2 with one correlation, six make one of order 3 with
  // three.
  job.run({"R c 4:6", "R t 1:6"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 1u + 3u) << job.messages();
  // The lambdas index from 0, so t[4] is component 5, the covariance between the variances 4 and
  // 6: 1 / sqrt(4 * 3) = 0.289.
  const auto r54 = [](const std::vector<double>& t) { return t[4] / std::sqrt(t[3] * t[5]); };
  EXPECT_EQ(r[0].label, "c 2 1 = c5 5/SQR[c4 4*c6 6]=");
  EXPECT_NEAR(r[0].value, r54(job.sigma), 1e-14);
  EXPECT_NEAR(r[0].se, job.delta_se(r54), 1e-8);
  // (2,1), (3,1), (3,2) of the 3 x 3 triangle 1, 2 3, 4 5 6.
  const auto r21 = [](const std::vector<double>& t) { return t[1] / std::sqrt(t[0] * t[2]); };
  // This one comes to 4 / sqrt(2 * 3) = 1.633. The components are not a proper covariance matrix,
  // and the value is expected as computed, without being cut to 1.
  const auto r31 = [](const std::vector<double>& t) { return t[3] / std::sqrt(t[0] * t[5]); };
  const auto r32 = [](const std::vector<double>& t) { return t[4] / std::sqrt(t[2] * t[5]); };
  EXPECT_EQ(r[1].label, "t 2 1 = c2 2/SQR[c1 1*c3 3]=");
  EXPECT_EQ(r[2].label, "t 3 1 = c4 4/SQR[c1 1*c6 6]=");
  EXPECT_EQ(r[3].label, "t 3 2 = c5 5/SQR[c3 3*c6 6]=");
  // Row 0 belongs to the first R line, so the three correlations of the second start at row 1.
  int k = 1;
  using Fn = std::function<double(const std::vector<double>&)>;
  for (const Fn& f : {Fn(r21), Fn(r31), Fn(r32)}) {
    EXPECT_NEAR(r[static_cast<std::size_t>(k)].value, f(job.sigma), 1e-14);
    EXPECT_NEAR(r[static_cast<std::size_t>(k)].se, job.delta_se(f), 1e-8);
    ++k;
  }
}

TEST(VpredictLines, SquareRootsAndProducts) {
  Vp_job job({"a", "b", "c"}, {4.0, 9.0, -4.0}, some_variances(3));
  // A range under S gives one root for each component. Under X two ranges are multiplied pair by
  // pair, so 1:2*2:3 gives 4 * 9 and 9 * -4, two rows rather than four.
  job.run({"S sd 1:2", "X p 1*2", "X q 1:2*2:3", "S n 3"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 2u + 1u + 2u + 1u) << job.messages();
  const auto sd1 = [](const std::vector<double>& t) { return std::sqrt(t[0]); };
  const auto sd2 = [](const std::vector<double>& t) { return std::sqrt(t[1]); };
  EXPECT_EQ(r[0].label, "sd = SQRT(a 1) =");
  EXPECT_NEAR(r[0].value, 2.0, 1e-15);
  EXPECT_NEAR(r[0].se, job.delta_se(sd1), 1e-8);
  EXPECT_NEAR(r[1].value, 3.0, 1e-15);
  EXPECT_NEAR(r[1].se, job.delta_se(sd2), 1e-8);
  const auto p12 = [](const std::vector<double>& t) { return t[0] * t[1]; };
  const auto p23 = [](const std::vector<double>& t) { return t[1] * t[2]; };
  EXPECT_EQ(r[2].label, "p = a 1 x b 2");
  EXPECT_NEAR(r[2].value, 36.0, 1e-12);
  // The tolerance is wider than for the roots because the central difference loses digits on
  // products of this size.
  EXPECT_NEAR(r[2].se, job.delta_se(p12), 1e-6);
  EXPECT_EQ(r[3].label, "q = a 1 x b 2");
  EXPECT_EQ(r[4].label, "q = b 2 x c 3");
  EXPECT_NEAR(r[4].value, -36.0, 1e-12);
  EXPECT_NEAR(r[4].se, job.delta_se(p23), 1e-6);
  // The square root of a negative value drops the sign with a warning.
  EXPECT_NEAR(r[5].value, 2.0, 1e-15);
  EXPECT_TRUE(job.said("SQRT(      -4.0000) is invalid,  sign is ignored")) << job.messages();
}

// A zero value has no square-root derivative: the line says so instead of
// dividing by zero, and nothing is appended.
TEST(VpredictLines, TheSquareRootOfZeroIsRefused) {
  Vp_job job({"a", "b"}, {0.0, 4.0}, some_variances(2));
  // Component 1 is refused but component 2 of the same range still gives its root, 2, and takes
  // number 3. The F line then finds component 3 and becomes number 4, so a refused member leaves
  // no gap in the numbering.
  job.run({"S sd 1:2", "F next 3"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 2u) << job.messages();
  EXPECT_EQ(r[0].id, "3");
  EXPECT_NEAR(r[0].value, 2.0, 1e-15);
  EXPECT_EQ(r[1].id, "4");
  EXPECT_TRUE(job.said("SQRT(0) of component 1 (a) has no standard error")) << job.messages();
  for (const Row& x : r) EXPECT_TRUE(std::isfinite(x.se));
}

TEST(VpredictLines, CopiesAndDiscards) {
  Vp_job job(numbered(6), {1, 2, 3, 4, 5, 6}, some_variances(6));
  // With six components, 7 is the next free number, so the first copy appends. The second
  // overwrites component 3 and the third copies 2 onto itself; each still gives a row, under the
  // number of its target.
  job.run({"C x 7=2", "C y 3=2", "C z 2=2", "D d 4", "F after 1 + 4", "D e 9"});
  const std::vector<Row> r = job.results();
  // At least three rows are needed before the elements are read; the exact count is checked
  // further down.
  ASSERT_GE(r.size(), 3u) << job.messages();
  EXPECT_EQ(r[0].id, "7");
  EXPECT_EQ(r[0].value, 2.0);
  EXPECT_NEAR(r[0].se, std::sqrt(job.cov(2, 2)), 1e-15);
  EXPECT_EQ(r[1].id, "3");
  EXPECT_EQ(r[1].value, 2.0);
  EXPECT_EQ(r[2].id, "2");
  // After "D d 4" only components 1..3 remain: index 4 is beyond them.
  EXPECT_EQ(r.size(), 3u);
  EXPECT_NE(job.message("failed to parse VPREDICT statement: F after 1 + 4"), nullptr) << job.messages();
  const Output_table& t = job.store.table(otst_find_table(job.store, "TABLE_PVC"));
  // The first D line leaves a footnote that counts the copied component 7 among those dropped. The
  // last one names component 9, beyond the three that remain, and adds no footnote.
  ASSERT_EQ(t.nfootnotes, 2);
  EXPECT_EQ(t.footnotes(2).text, "discarded components 4 to 7");
}

TEST(VpredictLines, ACopyBeyondTheComponentsStops) {
  Vp_job job(numbered(5), {1, 2, 3, 4, 5}, some_variances(5));
  // Five components leave 6 as the next number, so 7 would open a gap. The same line is valid with
  // six components, as the case above shows.
  job.run({"C x 7=2"});
  const Error_message* m = job.message("Cannot copy parameter 2 to parameter 7: Now have 5");
  ASSERT_NE(m, nullptr) << job.messages();
  // This is raised as an internal error, not as an ordinary statement error, and it ends the whole
  // step: the case on the .pvc file after a stop relies on that.
  EXPECT_EQ(m->etype, etype_internal);
}

// ---- names ----

TEST(VpredictLines, ComponentLabelsFromTheVarianceTable) {
  EXPECT_EQ(vps_trim(vpredict_component_label("Residual IDV_V")), "Residual");
  EXPECT_EQ(vps_trim(vpredict_component_label("Site US_V 2")), "Site V 2");
  EXPECT_EQ(vps_trim(vpredict_component_label("Site US_C 2 1")), "Site 2");
  EXPECT_EQ(vps_trim(vpredict_component_label("")), "");
  // The label has a fixed width of 48 characters however short the text is, which is what lets
  // codes sit at fixed columns.
  EXPECT_EQ(vpredict_component_label("x").size(), 48u);
  // Host labels of factor-analytic and heterogeneous-correlation terms carry
  // their structure codes in columns 41 to 48, as the conversions read them.
  struct Case {
    std::string text, code;
  };
  // The level numbers move into fixed positions after the letter, so _0_2 becomes "V  0  2 ". A
  // COR_G variance is coded V like an XFA one, a COR_R correlation R, and a US term gets no code
  // at all.
  const Case cases[] = {{"fa(env,1):sire!fa(env,1)_0_2!XFA_V", "V  0  2 "},
                        {"fa(env,1):sire!fa(env,1)_1_3!XFA_L", "L  1  3 "},
                        {"corh(env):sire!env_1!COR_R", "R    1 "},
                        {"corh(env):sire!env_3!COR_G", "V    3 "},
                        {"us(env):sire!env_2_1!US_C", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string l = vpredict_component_label(c.text);
    EXPECT_EQ(vps_display(l), c.text);
    // Offset 40 is column 41. This comparison ignores blanks at the end; the one below does not,
    // because the digits are read by position.
    EXPECT_EQ(vps_trim(l.substr(40)), vps_trim(c.code));
    if (!c.code.empty()) {
      EXPECT_EQ(l.substr(40, c.code.size()), c.code);
    }
  }
}

TEST(VpredictLines, NamesBecomeNumbers) {
  Vpredict_set ws;
  Error_handler errh;
  // Room must be reserved before n and the labels are set, and labels count from 1.
  ASSERT_TRUE(vps_reserve(errh, ws, 14));
  ws.n = 14;
  const char* names[] = {"Site V 1", "Site V 2", "Site V 3", "Residual", "d", "e", "f",
                         "g",        "h",        "i",        "j",        "k", "l", "Site;Rep"};
  for (i64 i = 1; i <= 14; ++i) ws.labels(i) = vps_label(names[i - 1]);
  struct Case {
    std::string in, out;
  };
  // The function rewrites the line in place, and blanks left over from a longer name are part of
  // the expected text. Before a colon a name stands for its first component only, so Site:2
  // becomes 1 :2. A slash turns F into H. The e in 1.5e-3 stays as it is although a component is
  // called e.
  const Case cases[] = {
      {"F s Site", "F s 1:3"},
      {"F s Site[2]", "F s 2"},
      {"F s Site[2:3] + Residual", "F s 2:3        + 4"},
      {"f s Site:2", "F s 1   :2"},
      {"F h 3/4", "H h 3 4"},
      {"F r Residual/Site[1]", "H r 4        1"},
      {"F c 1, 2", "F c 1  2"},
      {"F c 1,2", "F c 1,2"},
      {"F w l + d", "F w 13 + 5"},
      {"F x 1 * 1.5e-3 + e", "F x 1 * 1.5e-3 + 6"},
      {"C x 7=Residual", "C x 7=4"},
      {"F y {Site}", "F y {1:3       }"},
      {"F z Site;Rep", "F z 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string line = c.in + std::string(75, ' ');
    ASSERT_TRUE(l_recode_vlabel(errh, ws, line)) << errh.count;
    EXPECT_EQ(vps_trim(line), c.out);
  }
  // An unknown name, a subscript past the three Site components, an unclosed bracket and a
  // subscript that is not a number are refused alike.
  for (const char* bad : {"F s Nothing", "F s Site[4]", "F s Site[2", "F s Site[x]"}) {
    SCOPED_TRACE(bad);
    // A separate handler makes the messages of this line numbers 1 and 2.
    Error_handler e;
    std::string line = std::string(bad) + std::string(75, ' ');
    EXPECT_FALSE(l_recode_vlabel(e, ws, line));
    ASSERT_GE(e.count, 2);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the name after it open.
    EXPECT_EQ(e.message(1).message.rfind("failed to locate model term which matches: ", 0), 0u);
    EXPECT_EQ(e.message(2).message, "use the names as given here; some may be truncated");
  }
}

// Host labels (term!levels!code): a name is a whole label, a term or one
// factor of a term, never a part of a label; a name that fits two terms is
// refused.
TEST(VpredictLines, NamesMatchHostLabelsExactly) {
  const char* names[] = {"block!IDV_V",
                         "ID!IDV_V",
                         "us(trait):sire!trait_1_1!US_V",
                         "us(trait):sire!trait_2_1!US_C",
                         "us(trait):sire!trait_2_2!US_V",
                         "units:us(trait)!trait_1_1!US_V",
                         "site:variety!IDV_V",
                         "variety!IDV_V",
                         "Site_1:Variety!IDV_V",
                         "Site_2:Variety!IDV_V",
                         "Residual!SCA_V"};
  Vpredict_set ws;
  Error_handler errh;
  const i64 n = static_cast<i64>(std::size(names));
  ASSERT_TRUE(vps_reserve(errh, ws, n));
  ws.n = n;
  for (i64 i = 1; i <= n; ++i) ws.labels(i) = vps_label(names[i - 1]);
  struct Case {
    std::string in, out;
  };
  // A whole term wins over a factor: variety gives 8 although term 7 also has it as a factor. ID
  // does not match the code IDV_V, and a subscript counts within the matched term, so sire[2] is
  // component 4.
  const Case cases[] = {
      {"F x ID", "F x 2"},
      {"F x block + ID", "F x 1     + 2"},
      {"F x ID!IDV_V", "F x 2"},
      {"F x sire", "F x 3:5"},
      {"F x sire[2]", "F x 4"},
      {"F x variety", "F x 8"},
      {"F x site", "F x 7"},
      {"F x units", "F x 6"},
      {"F x Site_2", "F x 10"},
      {"F x Residual", "F x 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string line = c.in + std::string(75, ' ');
    ASSERT_TRUE(l_recode_vlabel(errh, ws, line)) << errh.count;
    EXPECT_EQ(vps_trim(line), c.out);
  }
  struct Bad {
    const char* line;
    std::string message;
  };
  // A structure code, the beginning of a label and a name inside us( ) are not names. Variety is
  // refused because terms 9 and 10 both have it; that component 8, variety, does not settle the
  // matter shows that case counts.
  const Bad bad[] = {
      {"F x IDV_V", "failed to locate model term which matches: IDV_V"},
      {"F x Resid", "failed to locate model term which matches: Resid"},
      {"F x trait", "failed to locate model term which matches: trait"},
      {"F x Variety",
       "the name Variety matches components of more than one term: Site_1:Variety!IDV_V and Site_2:Variety!IDV_V"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    Error_handler e;
    std::string line = std::string(b.line) + std::string(75, ' ');
    EXPECT_FALSE(l_recode_vlabel(e, ws, line));
    ASSERT_GE(e.count, 2);
    EXPECT_EQ(e.message(1).message, b.message);
    EXPECT_EQ(e.message(1).etype, etype_error);
  }
}

TEST(VpredictLines, ANameThatMatchesNothingSkipsTheLine) {
  Vp_job job({"Site US_V 1", "Site US_V 2", "Residual IDV_V"}, {1, 2, 3}, some_variances(3));
  // Site covers two components and gives two rows. Block is unknown, which brings a message about
  // the name and another that the line is skipped, while the rows of the first line stay.
  job.run({"F s Site", "F t Block + 1"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 2u) << job.messages();
  EXPECT_EQ(r[0].label, "s");
  EXPECT_EQ(r[0].value, 1.0);
  EXPECT_EQ(r[1].value, 2.0);
  EXPECT_TRUE(job.said("failed to locate model term which matches: Block"));
  EXPECT_TRUE(job.said("skipping line: F t Block + 1"));
}

// Listing lines (anything but a blank in column 2) are echoed when their
// columns 74 and 75 hold a bound code, at most n + 1 of them in a block.
TEST(VpredictLines, ListingLines) {
  Vp_job job({"a", "b", "c"}, {1, 2, 3}, some_variances(3));
  std::vector<std::string> lines;
  // The text takes 9 characters and the blanks 64, so the code " P" lands exactly in columns 74
  // and 75. Changing the text length would move it.
  for (int k = 0; k < 6; ++k) lines.push_back("listing " + std::to_string(k) + std::string(64, ' ') + " P");
  job.run(lines);
  EXPECT_TRUE(job.results().empty());
  const Output_table& t = job.store.table(otst_find_table(job.store, "TABLE_PVC"));
  // Three components allow 3 + 1 = 4 lines. Of the six given, numbers 4 and 5 are skipped with one
  // message each, which accounts for the count of 2 below.
  EXPECT_EQ(t.line_inserts.n_inserts, 4) << job.messages();
  EXPECT_EQ(job.errh.count, 2) << job.messages();
  EXPECT_TRUE(job.said("skipping line: listing 4"));
}

TEST(VpredictLines, OnlyTheHeadingGivesTheComponentRows) {
  Vp_job job({"a", "b"}, {1, 2}, {0.04, 0.0, 0.0});
  job.run({});
  const std::vector<Row> r = job.rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, "1");
  EXPECT_EQ(r[0].label, "a");
  // The standard error comes back from the z-ratio: 1 / 0.2 = 5 went in, and 1 / 5 = 0.2 comes
  // out.
  EXPECT_NEAR(r[0].se, 0.2, 1e-15);
  // A zero z-ratio shows a zero standard error.
  EXPECT_EQ(r[1].se, 0.0);
}

TEST(VpredictLines, MissingTables) {
  {
    Vp_job job({"a"}, {1}, {0.1});
    Json_context json;
    Json_tree root = json_parse(json, R"({"vpredict": ["V", "F x 1"]})");
    // tables() was not called, so the store is empty. A missing component table ends the run.
    new_handle_vpredict(job.errh, job.comm, job.store, json, root.get(), {});
    EXPECT_TRUE(job.said("TABLE_VARCOMP not found"));
    EXPECT_TRUE(job.errh.terminate);
  }
  {
    // Two components need 2 * 3 / 2 = 3 packed elements and only two are given.
    Vp_job job({"a", "b"}, {1, 2}, {0.1, 0.0});
    job.run({"F x 1"});
    EXPECT_TRUE(job.said("TABLE_VARVAR had unexpected number of elements, expected = 3, observed = 2"))
        << job.messages();
  }
  {
    Vp_job job({"a"}, {1}, {0.1});
    // The tables are in place here, so the message can only come from "vpredict" being a single
    // text instead of an array.
    job.tables();
    Json_context json;
    Json_tree root = json_parse(json, R"({"vpredict": "F x 1"})");
    new_handle_vpredict(job.errh, job.comm, job.store, json, root.get(), {});
    EXPECT_TRUE(job.said("\"vpredict\" is an array of lines (texts); it is not evaluated")) << job.messages();
    EXPECT_EQ(otst_find_table(job.store, "TABLE_PVC"), 0);
  }
  {
    Vp_job job({"a"}, {1}, {0.1});
    Json_context json;
    // Without a "vpredict" member there is nothing to do, so even the missing tables bring no
    // message.
    Json_tree root = json_parse(json, R"({"other": 1})");
    new_handle_vpredict(job.errh, job.comm, job.store, json, root.get(), {});
    EXPECT_EQ(job.errh.count, 0);
    EXPECT_EQ(otst_find_table(job.store, "TABLE_PVC"), 0);
  }
}

// ---- k S k' ----

TEST(VpredictLines, KSKOfOneBlock) {
  // Components 1..3 are a 2 x 2 matrix.
  Vp_job job({"S11", "S21", "S22"}, {2.0, 0.5, 1.0}, some_variances(3));
  // With k = (1, -1) the result is 2 - 2 * 0.5 + 1 = 2. The K line only stores the vector and
  // gives no row, so the M line takes number 4.
  job.run({"K d 1 -1", "M v d S11:S22"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 1u) << job.messages();
  const auto f = [](const std::vector<double>& t) { return t[0] - 2.0 * t[1] + t[2]; };
  EXPECT_EQ(r[0].id, "4");
  EXPECT_EQ(r[0].label, "v");
  EXPECT_NEAR(r[0].value, f(job.sigma), 1e-14);
  EXPECT_NEAR(r[0].se, job.delta_se(f), 1e-8);
}

// The vectors of an M line are named first among the K lines, also when a
// component label holds the name (as most hold single letters).
TEST(VpredictLines, KSKVectorsByName) {
  Vp_job job({"gas", "gab", "gbb"}, {2.0, 0.5, 1.0}, some_variances(3));
  // Two vectors give the lower triangle of a 2 x 2 result: a with a is 4, b with a is 2 - 1 = 1
  // because the covariances cancel, and b with b is 2.
  job.run({"K a 1 1", "K b 1 -1", "M v a:b gas:gbb"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 3u) << job.messages();
  EXPECT_EQ(r[0].label, "v m = 1 n = 1");
  EXPECT_NEAR(r[0].value, 2.0 + 2.0 * 0.5 + 1.0, 1e-14);
  EXPECT_EQ(r[1].label, "v m = 2 n = 1");
  EXPECT_NEAR(r[1].value, 2.0 - 1.0, 1e-14);
  EXPECT_NEAR(r[2].value, 2.0 - 2.0 * 0.5 + 1.0, 1e-14);
}

TEST(VpredictLines, KSKShapes) {
  {
    // d = 3 is not a multiple of p = 2: one result from the leading 2 x 2.
    Vp_job job(numbered(6), {1, 2, 3, 4, 5, 6}, some_variances(6));
    job.run({"K d 1 -1", "M v 1 1:6"});
    EXPECT_TRUE(job.said("VPREDICT M = k S k' error: 3 rows in Sigma not a multple of 2 elements in K"));
    const std::vector<Row> r = job.results();
    ASSERT_EQ(r.size(), 1u);
    // The message does not prevent the result: 1 - 2 * 2 + 3 = 0 from components 1 to 3.
    EXPECT_NEAR(r[0].value, 1.0 - 4.0 + 3.0, 1e-14);
  }
  {
    // Five is not a triangular number; order 3 would need six components. This shape is refused
    // altogether, unlike the one above.
    Vp_job job(numbered(5), {1, 2, 3, 4, 5}, some_variances(5));
    job.run({"K d 1 -1", "M v 1 1:5"});
    EXPECT_TRUE(job.said("VPREDICT M = k S k' error: matrix not of valid size/shape: US with 3 rows"));
    EXPECT_TRUE(job.results().empty());
  }
  {
    Vp_job job(numbered(3), {1, 2, 3}, some_variances(3));
    // Both M lines refer to something that does not exist, first a second vector and then a fourth
    // component. Each gets its own message and adds nothing.
    job.run({"K d 1 -1", "M v 2 1:3", "M v 1 1:4"});
    EXPECT_TRUE(job.said("VPREDICT Kcoeff error: Only 1 coefficient vectors available"));
    EXPECT_TRUE(job.said("VPREDICT Kcoeff error: Only 3 variance components defined"));
    EXPECT_TRUE(job.results().empty());
  }
}

TEST(VpredictLines, KSKOfSeveralVectorsAndBlocks) {
  // A 4 x 4 matrix (10 components) in 2 x 2 blocks, vectors (1, 0) and (1, 1).
  std::vector<double> s;
  for (int i = 1; i <= 10; ++i) s.push_back(0.3 * i);
  {
    Vp_job job(numbered(10), s, some_variances(10));
    // With this qualifier just the diagonal blocks are used, and each vector is paired with
    // itself: two blocks times two vectors give four rows.
    job.run({"K a 1 0", "K b 1 1", "M v a:b 1:10 !DI 1"});
    const std::vector<Row> r = job.results();
    ASSERT_EQ(r.size(), 4u) << job.messages();
    EXPECT_EQ(r[0].label, "v i = 1 m = 1");
    EXPECT_EQ(r[1].label, "v i = 1 m = 2");
    EXPECT_EQ(r[2].label, "v i = 2 m = 1");
    EXPECT_EQ(r[3].label, "v i = 2 m = 2");
    // Block (2,2) holds S33 = c6, S43 = c9, S44 = c10; (1 1) S (1 1)'.
    const auto f = [](const std::vector<double>& t) { return t[5] + 2.0 * t[8] + t[9]; };
    EXPECT_NEAR(r[3].value, f(job.sigma), 1e-12);
    EXPECT_NEAR(r[3].se, job.delta_se(f), 1e-8);
  }
  {
    Vp_job job(numbered(10), s, some_variances(10));
    job.run({"K a 1 0", "K b 1 1", "M v a:b 1:10"});
    const std::vector<Row> r = job.results();
    // b mK (mK + 1)/2 + mK^2 b (b - 1)/2 = 2*3 + 4*1 = 10.
    ASSERT_EQ(r.size(), 10u) << job.messages();
    // The rows follow the lower triangle of a 4 x 4 matrix whose index runs over the vectors
    // within each block. The row of i = 2, m = 2 is the fourth and starts after 1 + 2 + 3 = 6
    // entries, at r[6].
    EXPECT_EQ(r[0].label, "v i = 1 m = 1 j = 1 n = 1");
    EXPECT_EQ(r[3].label, "v i = 2 m = 1 j = 1 n = 1");
    // k_b S_21 k_a' with S_21 = [S31 S32; S41 S42] = [c4 c5; c7 c8]: c4 + c7.
    EXPECT_EQ(r[5].label, "v i = 2 m = 1 j = 2 n = 1");
    EXPECT_EQ(r[6].label, "v i = 2 m = 2 j = 1 n = 1");
    // With components of 0.3 times their number this is 1.2 + 2.1 = 3.3.
    const auto f = [](const std::vector<double>& t) { return t[3] + t[6]; };
    EXPECT_NEAR(r[6].value, f(job.sigma), 1e-12);
    EXPECT_NEAR(r[6].se, job.delta_se(f), 1e-8);
  }
}

TEST(VpredictLines, KSKWithANegativeVarianceIsFlagged) {
  // V(1,3) = -2 makes var(c1 - 2 c2 + c3) = 0.1 + 0.4 + 0.1 - 4 < 0.
  Vp_job job({"S11", "S21", "S22"}, {2.0, 0.5, 1.0}, {0.1, 0.0, 0.1, -2.0, 0.0, 0.1});
  job.run({"K d 1 -1", "M v d 1:3"});
  const std::vector<Row> r = job.results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].flag, "Negative!");
  // The standard error keeps the sign of the variance: the root of 3.4 is reported as a negative
  // number instead of NaN.
  EXPECT_NEAR(r[0].se, -std::sqrt(3.4), 1e-12);
}

// ---- XFA and CORUH ----

// Labels carrying the structure codes in columns 41 to 48.
std::string coded(const std::string& name, const std::string& code) {
  std::string l = name;
  // Brings the name to exactly 40 characters, cutting a longer one, so that the code starts in
  // column 41.
  l.resize(40, ' ');
  return vps_label(l + code);
}

// Fills the working set by hand and lets a test call new_vcfunc on one line, without JSON or
// tables. That gives access to the covariances between results, which the report table does not
// show.
struct Direct {
  Error_handler errh;
  Communication comm;
  Vpredict_set ws;
  std::vector<double> theta;
  explicit Direct(const std::vector<std::string>& labels, std::vector<double> t, const std::vector<double>& v)
      : theta(std::move(t)) {
    ct_reset(comm, false);
    const i64 n = static_cast<i64>(labels.size());
    // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(vps_reserve(errh, ws, n));
    ws.n = n;
    for (i64 i = 1; i <= n; ++i) {
      ws.labels(i) = labels[static_cast<std::size_t>(i - 1)];
      ws.theta(i) = theta[static_cast<std::size_t>(i - 1)];
    }
    // v is already in the packed row order of the working set, so it is copied straight through
    // with the index moved up by one.
    for (std::size_t k = 0; k < v.size(); ++k) ws.v(static_cast<i64>(k) + 1) = v[k];
  }
  // Differentiates with respect to the starting components alone: theta keeps their values, and
  // the results appended to ws are left out of the sum. The covariances are read from ws, so the
  // input block must still be unchanged after the conversion.
  double delta_se(const std::function<double(const std::vector<double>&)>& f) const {
    const std::size_t n = theta.size();
    std::vector<double> g(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> up = theta, down = theta;
      up[i] += 1e-6;
      down[i] -= 1e-6;
      g[i] = (f(up) - f(down)) / 2e-6;
    }
    double var = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        var += g[i] * l_cov(ws, static_cast<i64>(i) + 1, static_cast<i64>(j) + 1) * g[j];
    return std::sqrt(var);
  }
};

TEST(VpredictLines, XfaOfOneFactorAndTwoVariables) {
  // The first number of a code is the factor, with 0 for the specific variances, and the second is
  // the variable.
  Direct d({coded("psi1", "V  0  1 "), coded("psi2", "V  0  2 "), coded("lam1", "L  1  1"), coded("lam2", "L  1  2")},
           {0.5, 0.7, 1.2, 0.8}, some_variances(4));
  new_vcfunc(d.errh, d.comm, d.ws, "V sig 1:4" + std::string(75, ' '), {});
  ASSERT_EQ(d.errh.count, 0);
  ASSERT_EQ(d.ws.n, 7);
  // Variances and covariance follow from loadings times loadings plus the specific variance: 0.5 +
  // 1.44 = 1.94, 0.8 * 1.2 = 0.96 and 0.7 + 0.64 = 1.34, stored by rows as components 5 to 7.
  const std::function<double(const std::vector<double>&)> f[] = {
      [](const std::vector<double>& t) { return t[0] + t[2] * t[2]; },
      [](const std::vector<double>& t) { return t[3] * t[2]; },
      [](const std::vector<double>& t) { return t[1] + t[3] * t[3]; }};
  for (i64 k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(d.ws.theta(5 + k), f[k](d.theta), 1e-14);
    EXPECT_NEAR(std::sqrt(l_cov(d.ws, 5 + k, 5 + k)), d.delta_se(f[k]), 1e-8);
    EXPECT_EQ(vps_trim(d.ws.labels(5 + k)), "sig");
  }
  // The covariance of two converted elements is that of the delta method too.
  const auto up = [&](const std::vector<double>& t) { return f[0](t) + f[1](t); };
  // Uses var(x + y) = var(x) + var(y) + 2 cov(x, y), so a wrong covariance shows even when both
  // variances are right.
  const double var_sum = l_cov(d.ws, 5, 5) + l_cov(d.ws, 6, 6) + 2.0 * l_cov(d.ws, 5, 6);
  EXPECT_NEAR(std::sqrt(var_sum), d.delta_se(up), 1e-8);
}

TEST(VpredictLines, XfaOfTwoFactorsAndThreeVariables) {
  // Three specific variances come first, then three loadings of factor 1 and three of factor 2.
  // The six elements of the converted matrix follow as components 10 to 15.
  const std::vector<double> t = {0.4, 0.6, 0.8, 1.1, 0.9, 0.7, 0.3, -0.2, 0.5};
  std::vector<std::string> labels = {coded("psi1", "V  0  1 "), coded("psi2", "V  0  2 "), coded("psi3", "V  0  3 ")};
  for (int f = 1; f <= 2; ++f)
    for (int r = 1; r <= 3; ++r) labels.push_back(coded("lam", "L  " + std::to_string(f) + "  " + std::to_string(r) + " "));
  Direct d(labels, t, some_variances(9));
  new_vcfunc(d.errh, d.comm, d.ws, "V sig 1:9" + std::string(75, ' '), {});
  ASSERT_EQ(d.errh.count, 0);
  ASSERT_EQ(d.ws.n, 15);
  i64 k = 10;
  for (std::size_t r = 0; r < 3; ++r) {
    // k moves with the inner loop and so walks the triangle by rows. Component 10 is 0.4 + 1.1 *
    // 1.1 + 0.3 * 0.3 = 1.7, and component 11 is 0.9 * 1.1 - 0.2 * 0.3 = 0.93.
    for (std::size_t s = 0; s <= r; ++s, ++k) {
      SCOPED_TRACE(k);
      const auto f = [r, s](const std::vector<double>& x) {
        return x[3 + r] * x[3 + s] + x[6 + r] * x[6 + s] + (r == s ? x[r] : 0.0);
      };
      EXPECT_NEAR(d.ws.theta(k), f(t), 1e-14);
      EXPECT_NEAR(std::sqrt(l_cov(d.ws, k, k)), d.delta_se(f), 1e-8);
    }
  }
}

TEST(VpredictLines, AnIncompleteXfaRunIsRejected) {
  // Two variables with one factor need two loadings, and the one of variable 1 is absent.
  Direct d({coded("psi1", "V  0  1 "), coded("psi2", "V  0  2 "), coded("lam1", "L  1  2")}, {0.5, 0.7, 1.2},
           some_variances(3));
  new_vcfunc(d.errh, d.comm, d.ws, "V sig 1:3" + std::string(75, ' '), {});
  // The check comes before anything is stored, so the number of components is unchanged.
  EXPECT_EQ(d.ws.n, 3);
  ASSERT_EQ(d.errh.count, 3);
  // The labels appear at their padded width inside the message, so the blanks here are part of the
  // comparison.
  EXPECT_EQ(d.errh.message(1).message,
            "components1:3 [psi1                                    V  0  1:lam1                                    L  1  2] "
            "are not recognised as a complete XFA structure!");
  EXPECT_EQ(d.errh.message(2).message.rfind("failed to parse VPREDICT statement: V sig 1:3", 0), 0u);
  EXPECT_EQ(d.errh.message(2).id, 12);
  EXPECT_EQ(d.errh.message(3).message,
            "expected after the label: a range i[:j] of the components of a CORUH or XFA structure");
}

TEST(VpredictLines, CoruhToCovariances) {
  // The correlation comes first and the variances after it, but the result is ordered as a
  // triangle: 4, then 0.5 * sqrt(4 * 9) = 3, then 9.
  Direct d({coded("rho", "R    1 "), coded("v1", "V    1 "), coded("v2", "V    2 ")}, {0.5, 4.0, 9.0},
           some_variances(3));
  new_vcfunc(d.errh, d.comm, d.ws, "V cov 1:3" + std::string(75, ' '), {});
  ASSERT_EQ(d.errh.count, 0);
  ASSERT_EQ(d.ws.n, 6);
  EXPECT_NEAR(d.ws.theta(4), 4.0, 1e-15);
  EXPECT_NEAR(d.ws.theta(5), 3.0, 1e-14);
  EXPECT_NEAR(d.ws.theta(6), 9.0, 1e-15);
  const auto c21 = [](const std::vector<double>& t) { return t[0] * std::sqrt(t[1] * t[2]); };
  EXPECT_NEAR(std::sqrt(l_cov(d.ws, 5, 5)), d.delta_se(c21), 1e-8);
  // A variance is carried over unchanged, so its sampling variance has to equal that of component
  // 2.
  EXPECT_NEAR(l_cov(d.ws, 4, 4), l_cov(d.ws, 2, 2), 1e-15);
  // The same from an S line.
  Direct s({coded("rho", "R    1 "), coded("v1", "V    1 "), coded("v2", "V    2 ")}, {0.5, 4.0, 9.0},
           some_variances(3));
  // On components with these codes an S line converts the structure instead of taking square
  // roots.
  new_vcfunc(s.errh, s.comm, s.ws, "S cov 1:3" + std::string(75, ' '), {});
  ASSERT_EQ(s.ws.n, 6);
  EXPECT_NEAR(s.ws.theta(5), 3.0, 1e-14);
}

// ---- files ----

struct Temp_dir {
  fs::path dir;
  Temp_dir() {
    dir = fs::path(testing::TempDir()) / ("vpredict_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                          "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files left by an interrupted run would upset the tests that append or that expect a file to
    // be absent, so the directory is emptied first.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Temp_dir() { fs::remove_all(dir); }
};

// A file that cannot be opened gives no lines, just like an empty one; where the difference
// matters the tests also ask whether it exists.
std::vector<std::string> file_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(VpredictLines, WLinesWriteBesideTheJobsFiles) {
  Temp_dir t;
  Vp_job job({"a", "b"}, {1.5, 2.5}, {0.1, 0.02, 0.3});
  // Files are written only with this set, and it has to be set before run().
  job.comm.output_to_file = true;
  job.folder = t.dir.string();
  // Without a number a W line writes the components as a whole; with one it writes that component,
  // so one.vpc has a single line. The name with a path in it is refused, and the line after it is
  // still carried out.
  job.run({"W vals", "W ../escape", "W one 2"});
  const std::vector<std::string> values = file_lines(t.dir / "vals.vpc");
  ASSERT_EQ(values.size(), 2u) << job.messages();
  EXPECT_EQ(values[0], "    1.50000     a");
  const std::vector<std::string> matrix = file_lines(t.dir / "vals.vpv");
  ASSERT_EQ(matrix.size(), 2u);
  // The matrix file holds the lower triangle, one row to a line: row 2 is the covariance 0.02 and
  // the variance 0.3.
  EXPECT_EQ(matrix[1], "   0.200000E-01   0.300000    ");
  EXPECT_TRUE(job.said("a W line names a file, not a path: ../escape")) << job.messages();
  EXPECT_FALSE(fs::exists(t.dir.parent_path() / "escape.vpc"));
  EXPECT_EQ(file_lines(t.dir / "one.vpc").size(), 1u);
  EXPECT_TRUE(job.said("VVP matrix for parameters 1 to 2 written to "));
  // The .pvc file holds the table.
  const std::vector<std::string> pvc = file_lines(t.dir / "job.pvc");
  ASSERT_GE(pvc.size(), 3u) << job.messages();
  EXPECT_EQ(pvc[0], "          " + (t.dir / "job.pvc").string() + " created Fri Dec 18 06:00:00 2026");
  EXPECT_EQ(pvc[1], "");
  // Looks for the text in any line, so the layout of the table is left open.
  const auto has = [&](const std::string& text) {
    return std::any_of(pvc.begin(), pvc.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("W vals"));
  EXPECT_TRUE(has("the parameter estimates are followed by their approximate standard errors"));
}

// A later cycle of a repeated run appends its heading and table; a step
// stopped by an error leaves the file empty.
TEST(VpredictLines, ThePvcFileInCyclesAndAfterAStop) {
  Temp_dir t;
  {
    Vp_job job({"a"}, {1.5}, {0.1});
    job.comm.output_to_file = true;
    job.folder = t.dir.string();
    // The cycle value and the name of the response go into the heading; the response number 2
    // picks "yield", the second name.
    job.extra = {.cycle = 2, .cycle_value = "3.5", .append = true, .position = "append", .responses = {2, 0, 1},
                 .variable_names = {"x", "yield"}};
    job.run({"F two 1 * 2"});
    const std::vector<std::string> pvc = file_lines(t.dir / "job.pvc");
    ASSERT_GE(pvc.size(), 3u) << job.messages();
    // The directory is new, so this blank line is what an appended part starts with, where a first
    // run writes the file name and time.
    EXPECT_EQ(pvc[0], "");
    EXPECT_EQ(pvc[1], " - - - yield - - - 3.5");
  }
  {
    Vp_job job(numbered(5), {1, 2, 3, 4, 5}, some_variances(5));
    job.comm.output_to_file = true;
    job.folder = t.dir.string();
    job.base = "stopped";
    // The copy would leave a gap after component 5 and stops the step, so the F line after it
    // gives no row either.
    job.run({"C x 7=2", "F y 1"});
    EXPECT_TRUE(job.errh.terminate);
    // The file must exist and be empty; file_lines alone could not tell that from a missing file.
    EXPECT_TRUE(fs::exists(t.dir / "stopped.pvc"));
    EXPECT_TRUE(file_lines(t.dir / "stopped.pvc").empty());
    EXPECT_TRUE(job.results().empty());
  }
}

TEST(VpredictLines, WLinesWriteNothingWithoutFileOutput) {
  Temp_dir t;
  Vp_job job({"a"}, {1.5}, {0.1});
  // A folder is given, but output_to_file is left as ct_reset set it. The W line is then passed
  // over without a message and not even the .pvc file appears.
  job.folder = t.dir.string();
  job.run({"W vals"});
  EXPECT_FALSE(fs::exists(t.dir / "vals.vpc"));
  EXPECT_FALSE(fs::exists(t.dir / "job.pvc"));
  EXPECT_EQ(job.errh.count, 0);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Lines a host may send in any shape: each ends as a message or a result,
// never a read outside the components or an unbounded allocation.
TEST(VpredictLines, MalformedLinesAreMessagesNotFaults) {
  // The list mixes cut-off statements, indexes of zero or below, reversed ranges, numbers too
  // large for an integer and ranges far longer than three components. What each line yields is
  // left open.
  const char* lines[] = {"F",          "F x",           "F x 1:",        "F x *",          "F x 1 + 2 +",
                         "F x {",      "F x }",         "F x 1 ^ 2",     "F x -0",         "F x 1:1e30",
                         "H x",        "H x 1",         "H x 0 2",       "R x 1:",         "R x 3:1",
                         "R x 1 2",    "X x 1*",        "X x 9*1",       "X x 1:9*1:9",    "X x 2",
                         "C x =",      "C x 9=1",       "C x 1:100000=1", "M x",            "M x 1:2 1:3",
                         "V x 0:0",    "V x 1:2 junk",  "S x 9",         "S x 0:1",        "K x",
                         "K x 1 2 3",  "M y x 1:3",     "M y x 1:999",   "D x -1",         "Z x 1",
                         "W x",        "F a.b 1",       "F x 1?",        "?",              "F x 1 + 2 !DI 3",
                         "F x 99999999999999999999", "F y 1:4000 + 1:4000"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // Each line gets a job of its own, since some of them may stop the step and keep later lines
    // from being tried.
    Vp_job job({"a", "b", "c"}, {1.0, 0.5, 2.0}, some_variances(3));
    job.run({line});
    // The one demand on a row is that it can be identified, by a number or by a label.
    for (const Row& r : job.results()) EXPECT_FALSE(r.id.empty() && r.label.empty());
  }
  Vp_job job({"a", "b", "c"}, {1.0, 0.5, 2.0}, some_variances(3));
  // A dot in a result name brings a message of its own; whether a row follows is not checked.
  job.run({"F a.b 1"});
  EXPECT_TRUE(job.said("the use of a dot (.) in this name (a.b) may cause problems"));
}

}  // namespace
}  // namespace tarvex
