// The listing and result files of a fit reach a host through the API option
// "output_to_file": a spatial field trial with random blocks, a prediction,
// Wald tests with denominator df and a tabulation, run through the C
// interface with the option on, writes its files under the file root and
// nothing into the working folder; without the option it writes nothing at
// all. The files' contents are checked against the tables of the same fit
// and against sums computed here from the data and the fit's residuals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "result_files.hpp"
#include "tarvex_api.h"

namespace tarvex {
namespace {

using test::Api_fit;
namespace fs = std::filesystem;

// The files in a folder, by name.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string listed(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += n + " ";
  return s;
}

// Runs the test in an empty working folder of its own, and goes back after.
struct Working_folder {
  fs::path before = fs::current_path();
  fs::path dir;
  explicit Working_folder(const std::string& name) : dir(fs::path(testing::TempDir()) / name) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~Working_folder() { fs::current_path(before); }
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A field of 8 rows by 6 columns in 4 blocks of 2 rows; 12 varieties, each
// once in every block; AR(1) errors along rows (0.5) and columns (0.3) and
// block effects. Records in field order, columns advancing fastest.
struct Field_trial {
  static constexpr int rows = 8, cols = 6, blocks = 4, varieties = 12;
  std::vector<double> y, row, col, block, variety;
};

Field_trial field_trial() {
  Field_trial d;
  test::Portable_random rng{90210};
  constexpr int R = Field_trial::rows, C = Field_trial::cols;
  std::vector<double> u(R * C);
  for (double& v : u) v = rng.normal();
  const double pr = 0.5, pc = 0.3;
  for (int r = 0; r < R; ++r)
    for (int c = 1; c < C; ++c)
      u[std::size_t(r * C + c)] = pc * u[std::size_t(r * C + c - 1)] + std::sqrt(1 - pc * pc) * u[std::size_t(r * C + c)];
  for (int c = 0; c < C; ++c)
    for (int r = 1; r < R; ++r)
      u[std::size_t(r * C + c)] = pr * u[std::size_t((r - 1) * C + c)] + std::sqrt(1 - pr * pr) * u[std::size_t(r * C + c)];
  std::vector<double> block_effect(Field_trial::blocks), variety_effect(Field_trial::varieties);
  for (double& b : block_effect) b = 1.5 * rng.normal();
  for (int v = 0; v < Field_trial::varieties; ++v) variety_effect[std::size_t(v)] = 0.4 * v - 2.0;
  for (int b = 0; b < Field_trial::blocks; ++b) {
    // The varieties of a block in a random order.
    std::vector<int> order(Field_trial::varieties);
    for (int v = 0; v < Field_trial::varieties; ++v) order[std::size_t(v)] = v + 1;
    for (int k = Field_trial::varieties - 1; k > 0; --k)
      std::swap(order[std::size_t(k)], order[std::size_t(static_cast<int>(rng.uniform() * (k + 1)))]);
    for (int k = 0; k < Field_trial::varieties; ++k) {
      const int r = 2 * b + k / C, c = k % C;
      const int v = order[std::size_t(k)];
      d.row.push_back(r + 1);
      d.col.push_back(c + 1);
      d.block.push_back(b + 1);
      d.variety.push_back(v);
      d.y.push_back(40.0 + variety_effect[std::size_t(v - 1)] + block_effect[std::size_t(b)] +
                    2.0 * u[std::size_t(r * C + c)]);
    }
  }
  return d;
}

Api_fit field_trial_fit(const Field_trial& d) {
  return Api_fit({{"y", d.y},
                  {"row", d.row, Field_trial::rows},
                  {"col", d.col, Field_trial::cols},
                  {"block", d.block, Field_trial::blocks},
                  {"variety", d.variety, Field_trial::varieties}});
}

const char* const field_trial_model =
    R"J({"response": "y", "fixed": {"terms": ["mu", "variety"]}, "random": {"terms": ["block"]},)J"
    R"J( "residual": "ar1(row):ar1(col)"})J";

// The job's requests, and its API options when `api_options` is not empty.
std::string field_trial_requests(const std::string& api_options) {
  return R"(, "predict": [{"classify": "variety"}], "wald": {"den_df": "algebraic"},)"
         R"( "tabulate": "y ~ variety !ST !DEC 4")" +
         (api_options.empty() ? std::string() : R"(, "api_options": )" + api_options);
}

// The numbers of a listing line after its first `skip` words.
std::vector<double> numbers_of(const std::string& line, std::size_t skip) {
  std::vector<double> out;
  const std::vector<std::string> w = words(line);
  for (std::size_t k = skip; k < w.size(); ++k) out.push_back(std::stod(w[k]));
  return out;
}

// The position of the first line equal to `line`, or of the first that
// starts with it when `prefix`; lines.size() when there is none.
std::size_t line_at(const std::vector<std::string>& lines, const std::string& line, bool prefix = false) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (prefix ? lines[i].rfind(line, 0) == 0 : lines[i] == line) return i;
  return lines.size();
}

// A printed figure of `digits` significant digits against the value it shows.
void expect_printed(double printed, double value, int digits, const std::string& what) {
  const double tol = std::abs(value) * 0.51 * std::pow(10.0, 1 - digits) + 1e-12;
  EXPECT_NEAR(printed, value, printed == 0.0 ? 0.51 * std::pow(10.0, 1 - digits) : tol) << what;
}

// The sample variogram of the residual file: the 4 direction classes of a
// two-dimensional layout by rows (x) and columns (y), 13 distance classes
// over the larger range, as percentages of the mean square residual, and
// the pair counts; one line each, as the file prints them.
std::vector<std::string> variogram_lines(const Field_trial& d, const std::vector<double>& e) {
  const std::size_t n = e.size();
  double ms = 0.0;
  for (const double v : e) ms += v * v;
  ms /= static_cast<double>(n);
  const double range = std::max(Field_trial::rows - 1, Field_trial::cols - 1);
  double sum[4][13] = {}, count[4][13] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double dx = d.row[i] - d.row[j], dy = d.col[i] - d.col[j];
      int q = 0;  // direction class from 0: 135, 90, 45 and 0 degrees
      if (dx == 0.0) {
        q = 1;
      } else {
        const double w = dy / dx;
        q = std::abs(w) > double(2.42f) ? 1 : w > double(0.42f) ? 2 : w < -double(0.42f) ? 0 : 3;
      }
      const int k = std::min(12, static_cast<int>(std::sqrt(dx * dx + dy * dy) * 12.0 / range));
      sum[q][k] += (e[i] - e[j]) * (e[i] - e[j]);
      count[q][k] += 1.0;
    }
  std::vector<std::string> out;
  for (int q = 0; q < 4; ++q) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%4d", 45 * (3 - q));
    std::string values = buf, pairs = "  ";
    for (int k = 0; k < 13; ++k) {
      const double g = count[q][k] > 0 ? 0.5 * sum[q][k] / count[q][k] : (k == 0 ? 0.0 : -1.0);
      std::snprintf(buf, sizeof buf, "%7.1f", std::max(g, 0.0) / ms * 100.0);
      values += buf;
      std::snprintf(buf, sizeof buf, "%7lld", static_cast<long long>(count[q][k]));
      pairs += buf;
    }
    out.push_back(values);
    out.push_back(pairs);
  }
  return out;
}

// The job with result files asked for writes its listing, residual file
// (with the spatial variogram of the residuals), solutions, fitted values,
// analysis-of-variance file, prediction listing and tabulation under the
// file root, each holding what the fit's tables hold, and nothing into the
// working folder. The result-file clean-up removes them all and keeps the
// parameter file.
TEST(ResultFilesFit, TheFieldTrialWritesItsResultFilesUnderTheRootOnly) {
  const Field_trial d = field_trial();
  const std::string root = test::result_root("resultfiles_", "trial");
  const fs::path folder = fs::path(root).parent_path();
  Working_folder work("resultfiles_work");
  Api_fit fit = field_trial_fit(d);
  fit.process(field_trial_model, R"({"maxiterations": 40})",
              field_trial_requests(R"({"output_to_file": true, "tmp_file_root": ")" + root + R"("})"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_EQ(files_in(work.dir), std::vector<std::string>{}) << listed(files_in(work.dir));
  const std::vector<std::string> written = files_in(folder);
  for (const char* ext : {"tvq", "res", "sln", "yht", "aov", "pvs", "tab"}) {
    SCOPED_TRACE(ext);
    EXPECT_NE(std::find(written.begin(), written.end(), std::string("trial.") + ext), written.end())
        << listed(written);
  }

  // Listing: the fit's end and its Wald table with the denominator df.
  const std::vector<std::string> tvq = test::read_lines(root + ".tvq");
  EXPECT_NE(line_at(tvq, " Finished:    LogL Converged"), tvq.size()) << test::joined(tvq);
  const std::size_t wald = line_at(tvq, "                                  Wald F statistics");
  ASSERT_LT(wald + 3, tvq.size()) << test::joined(tvq);
  const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  ASSERT_EQ(dendf.size(), 2u);
  ASSERT_EQ(finc.size(), 2u);
  {
    const std::vector<std::string> w = words(tvq[wald + 3]);
    ASSERT_EQ(w.size(), 6u) << tvq[wald + 3];
    EXPECT_EQ(w[1], "variety");
    EXPECT_EQ(w[2], "11");
    EXPECT_NEAR(std::stod(w[3]), dendf[1], 0.051);
    EXPECT_NEAR(std::stod(w[4]), finc[1], 0.0051);
  }

  // Residual file: the spatial variogram of the fit's residuals.
  const std::vector<std::string> res = test::read_lines(root + ".res");
  const std::size_t head = line_at(res, " Spatial variogram for section   1");
  ASSERT_LT(head + 8, res.size()) << test::joined(res);
  const std::vector<double> resid = fit.real_output("TABLE_YHT:RESID");
  ASSERT_EQ(resid.size(), d.y.size());
  const std::vector<std::string> expected = variogram_lines(d, resid);
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(res[head + 1 + k], expected[k]) << k;
  EXPECT_NE(line_at(res, " Angles: 135  90  45  0"), res.size());

  // Solutions and fitted values: the tables of the fit, line by line.
  const std::vector<std::string> sln = test::read_lines(root + ".sln");
  const std::vector<std::string> labels = fit.strings("TABLE_SLN:LABEL");
  const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
  const std::vector<double> se = fit.real_output("TABLE_SLN:SE");
  ASSERT_EQ(labels.size(), 17u);
  ASSERT_EQ(sln.size(), labels.size() + 1) << test::joined(sln);
  for (std::size_t k = 0; k < labels.size(); ++k) {
    SCOPED_TRACE(sln[k + 1]);
    EXPECT_EQ(words(sln[k + 1]).front(), labels[k]);
    const std::vector<double> v = numbers_of(sln[k + 1], 1);
    ASSERT_EQ(v.size(), 2u);
    expect_printed(v[0], effect[k], 4, "effect");
    expect_printed(v[1], se[k], 4, "se");
  }
  const std::vector<std::string> yht = test::read_lines(root + ".yht");
  ASSERT_EQ(yht.size(), d.y.size() + 1) << test::joined(yht);
  EXPECT_EQ(words(yht[0]), (std::vector<std::string>{"Record", "Yhat", "Residual", "Hat", "RinvRes", "AOMstat"}));
  std::vector<std::vector<double>> columns;
  for (const char* c : {"YHAT", "RESID", "HAT", "RINV", "AOM"}) columns.push_back(fit.real_output(std::string("TABLE_YHT:") + c));
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    SCOPED_TRACE(yht[i + 1]);
    const std::vector<double> v = numbers_of(yht[i + 1], 0);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0], static_cast<double>(i + 1));
    for (std::size_t c = 0; c < columns.size(); ++c) expect_printed(v[c + 1], columns[c][i], c == 0 ? 5 : 4, "column");
    // The fitted value and the residual add up to the record's response.
    EXPECT_NEAR(columns[0][i] + columns[1][i], d.y[i], 1e-9 * std::abs(d.y[i]));
  }

  // Analysis-of-variance file: the numerator df of each term, alone and as
  // the terms before it are absorbed (12 variety levels, 11 after the mean).
  const std::vector<std::string> aov = test::read_lines(root + ".aov");
  const std::size_t source = line_at(aov, "  Source                   2  1");
  ASSERT_LT(source + 2, aov.size()) << test::joined(aov);
  EXPECT_EQ(aov[source + 1], "  1 mu                    12  1");
  EXPECT_EQ(aov[source + 2], "  2 variety               11");

  // Prediction listing: the predicted values and standard errors of the
  // prediction table.
  const std::vector<std::string> pvs = test::read_lines(root + ".pvs");
  const std::size_t table = line_at(pvs, "variety  Predicted_Value  Standard_Error   Ecode");
  ASSERT_LT(table + Field_trial::varieties, pvs.size()) << test::joined(pvs);
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  const std::vector<double> pse = fit.real_output("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), static_cast<std::size_t>(Field_trial::varieties));
  for (int v = 0; v < Field_trial::varieties; ++v) {
    const std::string& line = pvs[table + 1 + std::size_t(v)];
    SCOPED_TRACE(line);
    const std::vector<std::string> w = words(line);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], std::to_string(v + 1));
    EXPECT_NEAR(std::stod(w[1]), value[std::size_t(v)], 5.1e-5);
    EXPECT_NEAR(std::stod(w[2]), pse[std::size_t(v)], 5.1e-5);
    EXPECT_EQ(w[3], "E");
  }

  // Tabulation: the cells of the records, computed here.
  const std::vector<std::string> tab = test::read_lines(root + ".tab");
  EXPECT_NE(line_at(tab, std::string(20, ' ') + "Simple tabulation of y"), tab.size()) << test::joined(tab);
  const std::size_t tab_head =
      line_at(tab, " variety" + std::string(12, ' ') + "        Mean  StandDevn    Minimum    Maximum Count");
  ASSERT_LT(tab_head + Field_trial::varieties, tab.size()) << test::joined(tab);
  EXPECT_EQ(tab.size(), tab_head + 1 + Field_trial::varieties) << test::joined(tab);
  for (int v = 1; v <= Field_trial::varieties; ++v) {
    double s = 0.0, ss = 0.0, lo = 1e300, hi = -1e300;
    int n = 0;
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      if (d.variety[i] != v) continue;
      s += d.y[i];
      ss += d.y[i] * d.y[i];
      lo = std::min(lo, d.y[i]);
      hi = std::max(hi, d.y[i]);
      ++n;
    }
    const double mean = s / n, sd = std::sqrt((ss - mean * mean * n) / (n - 1));
    const std::string& line = tab[tab_head + std::size_t(v)];
    SCOPED_TRACE(line);
    const std::vector<double> cell = numbers_of(line, 0);
    ASSERT_EQ(cell.size(), 6u);
    EXPECT_EQ(cell[0], v);
    EXPECT_NEAR(cell[1], mean, 5.1e-5);
    EXPECT_NEAR(cell[2], sd, 5.1e-5);
    EXPECT_NEAR(cell[3], lo, 5.1e-5);
    EXPECT_NEAR(cell[4], hi, 5.1e-5);
    EXPECT_EQ(cell[5], n);
  }

  // The clean-up finds every result file; the parameter file stays.
  sa_cleanup_files(root.c_str(), static_cast<int64_t>(root.size()));
  EXPECT_EQ(files_in(folder), std::vector<std::string>{"trial.msv"}) << listed(files_in(folder));
  EXPECT_EQ(files_in(work.dir), std::vector<std::string>{});
}

// Without the option a job writes no file at all: not under its file root,
// not into the working folder (where the default root would put them), not
// the tabulation or the exported equations it asks for, whether the option
// is left out or given as false.
TEST(ResultFilesFit, WithoutTheOptionAFitWritesNoFile) {
  const Field_trial d = field_trial();
  struct Case {
    const char* name;
    bool field_trial;   // the whole job, else a plain fit of the blocks
    bool root;          // a tmp_file_root of its own
    const char* option; // the "output_to_file" member, or none
  };
  for (const Case& c : {Case{"job, root, no option", true, true, nullptr},
                        Case{"job, root, option false", true, true, "false"},
                        Case{"job, default root", true, false, nullptr},
                        Case{"plain fit, default root", false, false, nullptr},
                        Case{"plain fit, root, option in options", false, true, "false"}}) {
    SCOPED_TRACE(c.name);
    const std::string root = test::result_root("resultfiles_none_", "trial");
    const fs::path folder = fs::path(root).parent_path();
    Working_folder work("resultfiles_none_work");
    Api_fit fit = field_trial_fit(d);
    std::string api;
    if (c.root) api = R"("tmp_file_root": ")" + root + "\"";
    // The job also asks for its equations to be exported.
    std::string options = c.field_trial ? R"({"maxiterations": 40, "camat": true)" : R"({"maxiterations": 40)";
    if (c.option != nullptr) {
      if (c.field_trial) {
        api += std::string(api.empty() ? "" : ", ") + R"("output_to_file": )" + c.option;
      } else {
        options += std::string(R"(, "output_to_file": )") + c.option;
      }
    }
    options += "}";
    const std::string api_options = api.empty() ? std::string() : "{" + api + "}";
    if (c.field_trial) {
      fit.process(field_trial_model, options, field_trial_requests(api_options));
    } else {
      fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["block"]}})", options,
                  api_options.empty() ? std::string() : R"(, "api_options": )" + api_options);
    }
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_GT(fit.real_output("TABLE_SLN:EFFECT").size(), 0u);
    EXPECT_EQ(files_in(folder), std::vector<std::string>{}) << listed(files_in(folder));
    EXPECT_EQ(files_in(work.dir), std::vector<std::string>{}) << listed(files_in(work.dir));
  }
}

// The option is read again by every process call: a later call that turns
// it off writes nothing, one that turns it on (given among the job options,
// from where it is moved to the API options) writes again.
TEST(ResultFilesFit, EachProcessCallFollowsTheOption) {
  const Field_trial d = field_trial();
  Working_folder work("resultfiles_calls_work");
  Api_fit fit = field_trial_fit(d);
  const std::string model = R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["block"]}})";
  const std::string first = test::result_root("resultfiles_calls_", "first");
  fit.process(model, R"({"maxiterations": 40})",
              R"(, "api_options": {"output_to_file": true, "tmp_file_root": ")" + first + R"("})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_TRUE(fs::exists(first + ".tvq"));
  EXPECT_TRUE(fs::exists(first + ".sln"));

  const std::string second = test::result_root("resultfiles_calls_", "second");
  fit.process(model, R"({"maxiterations": 40})",
              R"(, "api_options": {"output_to_file": false, "tmp_file_root": ")" + second + R"("})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_EQ(files_in(fs::path(second).parent_path()), std::vector<std::string>{});
  EXPECT_EQ(fit.json("CURRENT_OPTIONS").find(R"("output_to_file":true)"), std::string::npos);

  const std::string third = test::result_root("resultfiles_calls_", "third");
  fit.process(model, R"({"maxiterations": 40, "output_to_file": true, "tmp_file_root": ")" + third + R"("})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_TRUE(fs::exists(third + ".tvq"));
  EXPECT_TRUE(fs::exists(third + ".yht"));
  EXPECT_NE(fit.json("CURRENT_OPTIONS").find(R"("output_to_file":true)"), std::string::npos);
  EXPECT_EQ(files_in(work.dir), std::vector<std::string>{});
}

// The vpredict file: its heading names the file, then the components and
// each function with its value and standard error as TABLE_PVC holds them;
// the functions' values follow from the fitted components (their sum, and
// the block share of it). The clean-up removes it with the other files.
TEST(ResultFilesFit, TheVpredictFileHoldsTheFunctionsOfTheComponents) {
  const Field_trial d = field_trial();
  const std::string root = test::result_root("resultfiles_pvc_", "trial");
  Api_fit fit = field_trial_fit(d);
  ASSERT_TRUE(fit.output_to_files());
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["block"]}})",
              R"({"maxiterations": 40, "tmp_file_root": ")" + root + R"("})",
              R"(, "vpredict": ["VPREDICT !DEFINE", "F phen block + Residual", "H h2 block phen"])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<std::string> pvc = test::read_lines(root + ".pvc");
  ASSERT_GE(pvc.size(), 7u) << test::joined(pvc);
  EXPECT_EQ(pvc[0].rfind(std::string(10, ' ') + root + ".pvc created ", 0), 0u) << pvc[0];
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  const std::vector<double> value = fit.real_output("TABLE_PVC:VALUE");
  const std::vector<double> se = fit.real_output("TABLE_PVC:SE");
  ASSERT_EQ(sigma.size(), 2u);
  ASSERT_EQ(value.size(), 4u);
  ASSERT_EQ(se.size(), 4u);
  EXPECT_NEAR(value[2], sigma[0] + sigma[1], 1e-12 * value[2]);
  EXPECT_NEAR(value[3], sigma[0] / (sigma[0] + sigma[1]), 1e-12);
  struct Row {
    std::string head;  // the line starts with it
    std::size_t k;     // its row of TABLE_PVC
  };
  for (const Row& r : {Row{"1  block!IDV_V ", 0}, Row{"2  Residual!SCA_V ", 1}, Row{"3  phen ", 2},
                       Row{"   h2 ", 3}}) {
    SCOPED_TRACE(r.head);
    const std::size_t at = line_at(pvc, r.head, true);
    ASSERT_LT(at, pvc.size()) << test::joined(pvc);
    const std::vector<std::string> w = words(pvc[at]);
    ASSERT_GE(w.size(), 2u);
    expect_printed(std::stod(w[w.size() - 2]), value[r.k], 6, "value");
    expect_printed(std::stod(w[w.size() - 1]), se[r.k], 6, "se");
  }
  EXPECT_NE(line_at(pvc, "F phen block + Residual"), pvc.size());
  EXPECT_NE(line_at(pvc, "H h2 block phen"), pvc.size());
  sa_cleanup_files(root.c_str(), static_cast<int64_t>(root.size()));
  EXPECT_EQ(files_in(fs::path(root).parent_path()), std::vector<std::string>{"trial.msv"});
}

// A job that asks for every kind of file a plain fit can write beside its
// root: the binary copy of its data file and the layout of its fields, the
// solutions and fitted values in their CSV and text forms, the exported
// equations and a vpredict "W" line. With result files on, each is there
// and the result-file clean-up of the root leaves the folder as the user
// had it (the data file, and the user's files that only share the root's
// name and an extension the clean-up knows), with the parameter file
// beside it; without result files the job writes none of them.
TEST(ResultFilesFit, TheCleanUpRemovesEveryFileAFitWroteBesideItsRoot) {
  const std::string root = test::result_root("resultfiles_all_", "trial");
  const fs::path folder = fs::path(root).parent_path();
  test::Portable_random r{4417};
  std::string data = "y,g\n";
  for (int g = 1; g <= 6; ++g) {
    const double a = r.normal();
    for (int k = 0; k < 4; ++k) data += std::to_string(10.0 + a + r.normal()) + "," + std::to_string(g) + "\n";
  }
  const std::vector<std::string> user_files{"trial.csv", "trial.mef", "trial.own", "trial_A.giv"};
  for (const std::string& name : user_files) {
    std::ofstream out(folder / name);
    out << (name == "trial.csv" ? data : "the user's " + name + "\n");
  }
  const std::string job_options = R"({"maxiterations": 30, "slnform": 2, "yhtform": 1, "camat": true})";
  const std::string requests =
      R"(, "dataset": {"name": "trial", "variables": [{"name": "y"}, {"name": "g", "number_of_levels": 6}]})"
      R"(, "data_file": {"name": ")" + root + R"(.csv", "skip": 1, "save": 1})"
      R"(, "vpredict": ["VPREDICT !DEFINE", "F phen g + Residual", "W comps"])";
  for (const bool files : {false, true}) {
    SCOPED_TRACE(files ? "result files" : "no result files");
    Working_folder work(std::string("resultfiles_all_work_") + (files ? "on" : "off"));
    Api_fit fit(Api_fit::No_dataset{});
    if (files) {
      ASSERT_TRUE(fit.output_to_files());
    }
    fit.process(R"({"response": "y", "fixed": "mu", "random": "g"})",
                job_options.substr(0, job_options.size() - 1) + R"(, "tmp_file_root": ")" + root + "\"}", requests);
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    EXPECT_EQ(files_in(work.dir), std::vector<std::string>{}) << listed(files_in(work.dir));
    if (!files) {
      EXPECT_EQ(files_in(folder), user_files) << listed(files_in(folder));
      continue;
    }
    const std::vector<std::string> written = files_in(folder);
    for (const char* name : {"trial.tvq", "trial.vll", "tvqdata.bin", "trial_sln.csv", "trial_yht.txt", "trial_CPMAT.bin",
                             "trial_CPXY.bin", "comps.vpc", "comps.vpv", "trial.msv"}) {
      SCOPED_TRACE(name);
      EXPECT_NE(std::find(written.begin(), written.end(), name), written.end()) << listed(written);
    }
    // The "W" line's values are the fitted components and the function of them.
    const std::vector<std::string> vpc = test::read_lines((folder / "comps.vpc").string());
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u);
    ASSERT_EQ(vpc.size(), 3u) << test::joined(vpc);
    const double want[] = {sigma[0], sigma[1], sigma[0] + sigma[1]};
    for (std::size_t k = 0; k < 3; ++k) {
      const std::vector<std::string> w = words(vpc[k]);
      ASSERT_GE(w.size(), 2u) << vpc[k];
      expect_printed(std::stod(w[0]), want[k], 6, vpc[k]);
    }
    sa_cleanup_files(root.c_str(), static_cast<int64_t>(root.size()));
    EXPECT_EQ(files_in(folder),
              (std::vector<std::string>{"trial.csv", "trial.mef", "trial.msv", "trial.own", "trial_A.giv"}))
        << listed(files_in(folder));
    std::ifstream in(folder / "trial.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), data);
  }
}

// Result files that a fit opens without emptying them first, over the files
// an earlier run left under the same root: the fit's content replaces the
// earlier one, so the clean-up removes them as files of this fit; a user's
// file beside them that the fit did not write stays as it was.
TEST(ResultFilesFit, TheCleanUpRemovesResultFilesWrittenOverAnEarlierRunsFiles) {
  const std::string root = test::result_root("resultfiles_over_", "trial");
  const fs::path folder = fs::path(root).parent_path();
  test::Portable_random r{5113};
  std::string data = "y,g\n";
  for (int g = 1; g <= 6; ++g) {
    const double a = 2.0 * r.normal();
    for (int k = 0; k < 4; ++k) data += std::to_string(10.0 + a + r.normal()) + "," + std::to_string(g) + "\n";
  }
  const std::string earlier = "an earlier run's result\n";
  std::string long_earlier;
  for (int k = 0; k < 400; ++k) long_earlier += earlier;
  for (const char* name : {"trial.csv", "trial.cii", "trial.own"}) {
    std::ofstream out(folder / name);
    out << (std::string(name) == "trial.csv" ? data : (std::string(name) == "trial.cii" ? long_earlier : earlier));
  }
  Working_folder work("resultfiles_over_work");
  Api_fit fit(Api_fit::No_dataset{});
  ASSERT_TRUE(fit.output_to_files());
  fit.process(R"({"response": "y", "fixed": "mu", "random": "g"})",
              R"({"maxiterations": 30, "cinv": "g", "tmp_file_root": ")" + root + "\"}",
              R"(, "dataset": {"name": "trial", "variables": [{"name": "y"}, {"name": "g", "number_of_levels": 6}]})"
              R"(, "data_file": {"name": ")" + root + R"(.csv", "skip": 1})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  // The exported C-inverse elements of g's 6 equations, and nothing of the
  // earlier file's longer content.
  const std::vector<double> values = fit.real_output("TABLE_CINV:VALUES");
  ASSERT_GE(values.size(), 6u) << fit.messages();
  const std::vector<std::string> cii = test::read_lines((folder / "trial.cii").string());
  std::size_t elements = 0;
  for (const std::string& line : cii) {
    EXPECT_EQ(line.find("earlier"), std::string::npos) << line;
    std::istringstream words(line);
    int i = 0, j = 0;
    double v = 0.0;
    if (words >> i >> j >> v) ++elements;
  }
  EXPECT_EQ(elements, values.size()) << test::joined(cii);
  sa_cleanup_files(root.c_str(), static_cast<int64_t>(root.size()));
  const std::vector<std::string> left = files_in(folder);
  EXPECT_EQ(std::find(left.begin(), left.end(), "trial.cii"), left.end()) << listed(left);
  EXPECT_NE(std::find(left.begin(), left.end(), "trial.own"), left.end()) << listed(left);
  EXPECT_NE(std::find(left.begin(), left.end(), "trial.csv"), left.end()) << listed(left);
  std::ifstream own(folder / "trial.own");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), std::istreambuf_iterator<char>()), earlier);
  std::ifstream in(folder / "trial.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), data);
}

}  // namespace
}  // namespace tarvex
