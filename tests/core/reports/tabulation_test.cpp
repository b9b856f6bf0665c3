// Tabulation requests run through the fit job on a small host dataset: the
// tabulation file's cells (means, standard deviations, minima, maxima and
// counts) against the same statistics computed here from the records, the
// dense and the sparse cell store giving the same tables, filters, weights,
// empty cells, and the messages of bad requests. Also the merge of the
// sparse cell index and the word packer of the delimited forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../fit_job/set_up_only.hpp"
#include "../model_parsing/model_parse_test_support.hpp"
#include "fit_job/fit_job.hpp"
#include "reports/classname.hpp"
#include "reports/solution_labels.hpp"
#include "variance_structures/power_structures.hpp"
#include "reports/tabulation.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Twelve records: factors A (2 levels) and B (3 levels), responses y1 and
// y2, weights w. Cell A2 B3 has no record.
const std::vector<double> A = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1};
const std::vector<double> B = {1, 1, 2, 3, 3, 3, 1, 1, 2, 2, 2, 2};
const std::vector<double> Y1 = {3.0, 5.0, 4.0, 7.5, 6.5, 8.0, 2.0, 2.5, 9.0, 1.0, 5.5, 4.4};
const std::vector<double> Y2 = {10, 12, 11, 9, 8, 13, 7, 6, 14, 15, 16, 10.5};

struct Tab_job {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  fs::path dir;
  std::string root_work;
  std::vector<double> matrix;  // the host's data, held for the dataset store

  explicit Tab_job(const std::vector<double>& w = std::vector<double>(12, 1.0)) {
    static int serial = 0;
    dir = fs::path(::testing::TempDir()) /
          ("tarvex_tab_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(++serial));
    fs::remove_all(dir);
    fs::create_directories(dir);
    root_work = (dir / "trial.dat").string();
    for (const auto* v : {&Y1, &Y2, &A, &B, &w}) matrix.insert(matrix.end(), v->begin(), v->end());
    Error_handler setup;
    udst_add(core.datasets, setup,
             R"({"dataset": {"name": "trial", "storage_order": "so_column_major", "number_of_observations": 12,
                 "variables": [{"name": "y1"}, {"name": "y2"}, {"name": "A"}, {"name": "B"}, {"name": "w"}]}})",
             matrix.data(), 12, 5);
    EXPECT_EQ(setup.count, 0);
  }
  ~Tab_job() { fs::remove_all(dir); }

  // The job with the given extra members; the standalone flavour writes the tables.
  void run(const std::string& members, bool standalone = true,
           const std::string& factors = R"({"name": "A", "number_of_levels": 2}, {"name": "B", "number_of_levels": 3})") {
    ct_reset(comm, standalone);
    Error_handler setup;
    cdt_initialise(core, setup);
    Json_context json;
    const std::string text =
        R"({"title": "Trial of the tabulation", "dataset": {"name": "trial", "variables": [{"name": "y1"},
        {"name": "y2"}, )" + factors + R"(, {"name": "w"}]},
        "model": {"response": "y1", "fixed": {"terms": ["mu", "A"]}}, )" +
        members + "}";
    Json_tree root = json_parse(json, text);
    ASSERT_NE(root, nullptr) << json.error_message;
    const Fit_job_stages stages = test::set_up_only();
    const std::string job_root = root_work;
    aidata_body(errh, comm, json, root.get(), core, store,
                {.job_root = job_root, .header = "XXXX", .version = "1", .job_root_work = &root_work,
                 .stages = &stages});
  }
  std::vector<std::string> lines(const std::string& file = "trial.tab") const {
    std::ifstream in(dir / file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string messages() const {
    std::string out;
    for (std::int64_t i = 1; i <= errh.count; ++i) out += errh.message(i).message + "\n";
    return out;
  }
  bool said(const std::string& part) const { return messages().find(part) != std::string::npos; }
};

struct Stats {
  double mean = 0, sd = 0, lo = 0, hi = 0, w = 0;
};

// The weighted statistics of one response per (A, B) cell, from the records.
std::map<std::pair<int, int>, Stats> cell_stats(const std::vector<double>& y, const std::vector<double>& w,
                                                int only_a = 0) {
  std::map<std::pair<int, int>, std::vector<std::size_t>> members;
  for (std::size_t r = 0; r < y.size(); ++r)
    if ((only_a == 0 || A[r] == only_a) && w[r] != 0.0) members[{int(A[r]), int(B[r])}].push_back(r);
  std::map<std::pair<int, int>, Stats> out;
  for (const auto& [cell, rs] : members) {
    Stats s;
    double swy = 0;
    for (std::size_t r : rs) {
      s.w += w[r];
      swy += w[r] * y[r];
    }
    s.mean = swy / s.w;
    double ss = 0;
    for (std::size_t r : rs) ss += w[r] * (y[r] - s.mean) * (y[r] - s.mean);
    // Over a total weight of 1 or less the spread is missing.
    s.sd = s.w <= 1.0 ? std::nan("") : ss > 1e-9 ? std::sqrt(ss / (s.w - 1)) : 0.0;
    s.lo = y[rs[0]];
    s.hi = y[rs[0]];
    for (std::size_t r : rs) s.lo = std::min(s.lo, y[r]), s.hi = std::max(s.hi, y[r]);
    out[cell] = s;
  }
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The table of one response: its cell lines, from the title line on.
std::vector<std::string> table_of(const std::vector<std::string>& lines, const std::string& response) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : lines) {
    if (l.find("Simple tabulation of ") != std::string::npos) {
      in = l.substr(l.find("of ") + 3) == response;
      continue;
    }
    if (in && !is_all_blank(l) && l.find("Mean") == std::string::npos) out.push_back(l);
  }
  return out;
}

void expect_table(const std::vector<std::string>& cells, const std::map<std::pair<int, int>, Stats>& expected,
                  int decimals) {
  ASSERT_EQ(cells.size(), expected.size()) << testing::PrintToString(cells);
  const double tol = 0.51 * std::pow(10.0, -decimals);
  auto it = expected.begin();
  for (const std::string& line : cells) {
    SCOPED_TRACE(line);
    const std::vector<std::string> f = words(line);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(std::stoi(f[0]), it->first.first);
    EXPECT_EQ(std::stoi(f[1]), it->first.second);
    EXPECT_NEAR(std::stod(f[2]), it->second.mean, tol);
    if (std::isnan(it->second.sd)) EXPECT_EQ(f[3], "NA");
    else EXPECT_NEAR(std::stod(f[3]), it->second.sd, tol);
    EXPECT_NEAR(std::stod(f[4]), it->second.lo, tol);
    EXPECT_NEAR(std::stod(f[5]), it->second.hi, tol);
    EXPECT_EQ(std::stoi(f[6]), static_cast<int>(std::trunc(it->second.w)));
    // Decimals as asked.
    EXPECT_EQ(f[2].size() - f[2].find('.') - 1, static_cast<std::size_t>(decimals));
    ++it;
  }
}

TEST(Tabulation, CellStatisticsOfTwoResponsesInTwoFactors) {
  Tab_job j;
  j.run(R"("tabulate": "y1 y2 ~ A B !ST !DEC 4")");
  ASSERT_FALSE(j.errh.terminate) << j.messages();
  const std::vector<std::string> lines = j.lines();
  ASSERT_FALSE(lines.empty()) << j.messages();
  EXPECT_EQ(lines[0], " Trial of the tabulation");
  const std::vector<double> w(12, 1.0);
  // Cells in code order: A1B1, A1B2, A1B3, A2B1, A2B2 (A2B3 is empty).
  expect_table(table_of(lines, "y1"), cell_stats(Y1, w), 4);
  expect_table(table_of(lines, "y2"), cell_stats(Y2, w), 4);
  // The heading: 20 columns per factor name, then the statistics.
  const std::string heading = " A                   B                          Mean  StandDevn    Minimum    Maximum Count";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), heading), 2) << testing::PrintToString(lines);
  // The title of each table stands between blank lines, 20 columns in.
  const auto t = std::find(lines.begin(), lines.end(), std::string(20, ' ') + "Simple tabulation of y1");
  ASSERT_NE(t, lines.end());
  EXPECT_TRUE(is_all_blank(*(t - 1)));
  EXPECT_TRUE(is_all_blank(*(t + 1)));
}

TEST(Tabulation, SparseStoreGivesTheDenseTablesAndPrintsOnlyCellsMet) {
  // !SUM raises the dense threshold past the 12 records: the sparse store.
  Tab_job dense;
  dense.run(R"("tabulate": "y1 ~ A B !ST !DEC 3 !PR")");
  ASSERT_FALSE(dense.errh.terminate) << dense.messages();
  Tab_job sparse;
  sparse.run(R"("tabulate": "y1 ~ A B !ST !DEC 3 !PR !SUM 5")");
  ASSERT_FALSE(sparse.errh.terminate) << sparse.messages();
  const std::vector<std::string> d = table_of(dense.lines(), "y1");
  const std::vector<std::string> s = table_of(sparse.lines(), "y1");
  // Dense under !PR: all six cells, the empty A2 B3 with its labels only.
  ASSERT_EQ(d.size(), 6u) << dense.messages();
  EXPECT_EQ(words(d[5]), (std::vector<std::string>{"2", "3"}));
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(d.begin(), d.begin() + 5), s);
  expect_table(s, cell_stats(Y1, std::vector<double>(12, 1.0)), 3);
}

TEST(Tabulation, FilterAndWeights) {
  {
    Tab_job j;
    j.run(R"("tabulate": "y1 ~ B !FIL A !SEL 2 !ST !DEC 4")");
    ASSERT_FALSE(j.errh.terminate) << j.messages();
    const std::vector<std::string> cells = table_of(j.lines(), "y1");
    // Records of A2 only: B1 (2.0, 2.5) and B2 (9.0, 1.0, 5.5).
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_NEAR(std::stod(words(cells[0])[1]), 2.25, 5e-5);
    EXPECT_NEAR(std::stod(words(cells[1])[1]), 5.1666667, 5e-5);
    EXPECT_EQ(words(cells[1])[5], "3");
  }
  {
    // Weights: cells whose weights add to less than 1 appear only under !PR,
    // with a count of 0; weight 0 drops a record (A1 B1 keeps one record:
    // standard deviation 0).
    std::vector<double> w = {2, 0, 0.5, 1, 1, 0, 1, 1, 1, 1, 1, 0.25};
    Tab_job j(w);
    j.run(R"("tabulate": "y1 ~ A B !ST !DEC 4 !WT w")");
    ASSERT_FALSE(j.errh.terminate) << j.messages();
    std::map<std::pair<int, int>, Stats> expected = cell_stats(Y1, w);
    expected.erase({1, 2});  // weights 0.5 + 0.25
    expect_table(table_of(j.lines(), "y1"), expected, 4);

    Tab_job k(w);
    k.run(R"("tabulate": "y1 ~ A B !COU !WT w !PR")");
    ASSERT_FALSE(k.errh.terminate) << k.messages();
    const std::vector<std::string> cells = table_of(k.lines(), "y1");
    ASSERT_EQ(cells.size(), 6u);
    const std::vector<std::string> a1b2 = words(cells[1]);
    ASSERT_EQ(a1b2.size(), 4u);
    EXPECT_NEAR(std::stod(a1b2[2]), (0.5 * 4.0 + 0.25 * 4.4) / 0.75, 5e-3);
    EXPECT_EQ(a1b2[3], "0");
  }
}

// Cells whose weights add to 1 or less have no standard deviation: a
// single record of weight 1, two records of weight 0.5 (W - 1 = 0) and
// records of weights 0.5 and 0.25 (W - 1 < 0) show it as missing, with the
// other statistics as usual.
TEST(Tabulation, StandardDeviationOverATotalWeightOfOneOrLessIsMissing) {
  const std::vector<double> w = {0.5, 0.5, 0.5, 0.5, 0.25, 0, 1, 0, 1, 1, 1, 0.25};
  Tab_job j(w);
  j.run(R"("tabulate": "y1 ~ A B !ST !DEC 4 !PR !WT w")");
  ASSERT_FALSE(j.errh.terminate) << j.messages();
  std::vector<std::string> cells = table_of(j.lines(), "y1");
  // The empty cell A2 B3 shows its labels only.
  ASSERT_EQ(cells.size(), 6u) << testing::PrintToString(cells);
  EXPECT_EQ(words(cells[5]), (std::vector<std::string>{"2", "3"}));
  cells.pop_back();
  const std::map<std::pair<int, int>, Stats> expected = cell_stats(Y1, w);
  for (const auto& cell : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {2, 1}})
    EXPECT_TRUE(std::isnan(expected.at(cell).sd));
  expect_table(cells, expected, 4);
}

TEST(Tabulation, TwoMembersShareOneFileAndAJobWithoutFilesWritesNone) {
  Tab_job j;
  j.run(R"("tabulate": "y1 ~ A", "tab": "y2 ~ B", "tabulate": "y2 ~ B !DEC 1")");
  ASSERT_FALSE(j.errh.terminate) << j.messages();
  const std::vector<std::string> lines = j.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " Trial of the tabulation"), 1);
  EXPECT_EQ(table_of(lines, "y1").size(), 2u);
  const std::vector<std::string> y2 = table_of(lines, "y2");
  ASSERT_EQ(y2.size(), 3u);
  // Means of y2 by B: (10+12+7+6)/4, (11+14+15+16+10.5)/5, (9+8+13)/3; one decimal.
  EXPECT_EQ(words(y2[0]), (std::vector<std::string>{"1", "8.8"}));
  EXPECT_EQ(words(y2[1]), (std::vector<std::string>{"2", "13.3"}));
  EXPECT_EQ(words(y2[2]), (std::vector<std::string>{"3", "10.0"}));

  // The tables are formed, but a job that writes no files leaves no file.
  Tab_job h;
  h.run(R"("tabulate": "y1 ~ A B")", false);
  ASSERT_FALSE(h.errh.terminate) << h.messages();
  EXPECT_FALSE(fs::exists(h.dir / "trial.tab"));
}

TEST(Tabulation, BadRequests) {
  const std::string invalid = " has an invalid variable, wrong syntax, too many factors or is too large";
  struct Case {
    std::string request;
    std::string message;
    bool terminate;
  };
  const std::vector<Case> cases = {
      {"y1 A B", "y1 A B" + invalid, true},
      {"nosuch ~ A", "nosuch ~ A" + invalid, true},
      {"A ~ B", "A ~ B" + invalid, true},
      {"y1 ~ nosuch", "y1 ~ nosuch" + invalid, true},
      {"y1 ~ A A A A A A A", "y1 ~ A A A A A A A" + invalid, true},
      {"y1 ~ A !XYZ 3", "TABULATE ignored because of unrecognised  qualifier: y1 ~ A !XYZ 3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Tab_job j;
    j.run(R"("tabulate": ")" + c.request + "\"");
    EXPECT_TRUE(j.said(c.message)) << j.messages();
    EXPECT_EQ(j.errh.terminate, c.terminate) << j.messages();
    // No table, no file: not even the job's title.
    EXPECT_FALSE(fs::exists(j.dir / "trial.tab"));
  }
  // A covariate after the "~" is dropped with a warning; with no factor left
  // the request is invalid.
  Tab_job j;
  j.run(R"("tabulate": "y1 ~ w")");
  EXPECT_TRUE(j.said("Covariate w is excluded from y1 ~ w")) << j.messages();
  EXPECT_TRUE(j.said("y1 ~ w" + invalid)) << j.messages();
}

TEST(Tabulation, DelimitedForm) {
  Tab_job j;
  j.run(R"("options": {"tabform": 2}, "tabulate": "y1 ~ A !COU")");
  ASSERT_FALSE(j.errh.terminate) << j.messages();
  EXPECT_EQ(j.lines("trial_tab.csv"),
            (std::vector<std::string>{" Trial of the tabulation", "", std::string(20, ' ') + "Simple tabulation of y1",
                                      "", " A,Mean,Count", " 1,5.4857,7", " 2,4.0000,5"}));
}

TEST(Tabulation, LabelledFactorsAndASelectedLevelName) {
  Tab_job j;
  j.run(R"("tabulate": "y1 ~ B !FIL A !SEL 'west' !DEC 2")", true,
        R"({"name": "A", "factor_labels": ["east", "west"]}, {"name": "B", "factor_labels": ["lo", "NA", "hi"]})");
  ASSERT_FALSE(j.errh.terminate) << j.messages();
  // Records of A2 ("west"): B1 (2.0, 2.5) and B2 (9.0, 1.0, 5.5); the label
  // "NA" shows as the level number.
  EXPECT_EQ(table_of(j.lines(), "y1"),
            (std::vector<std::string>{" lo" + std::string(18, ' ') + "       2.25",
                                      " Level_2" + std::string(13, ' ') + "       5.17"}));
}

TEST(Tabulation, SevenDecimalsAtMost) {
  Tab_job j;
  j.run(R"("tabulate": "y1 ~ A !DEC 8")");
  ASSERT_FALSE(j.errh.terminate) << j.messages();
  const std::vector<std::string> cells = table_of(j.lines(), "y1");
  ASSERT_EQ(cells.size(), 2u);
  // A1: 3, 5, 4, 7.5, 6.5, 8, 4.4 -> 38.4 / 7.
  EXPECT_EQ(words(cells[0]), (std::vector<std::string>{"1", "5.4857143"}));
}

TEST(Tabulation, LevelNames) {
  // A (3 levels) with text labels, B (2 levels) with integer level values, C
  // (2 levels) without labels.
  Factor_tables t = test::data_variables({{"A", 3}, {"B", 2}, {"C", 2}});
  Ainv_mtxs known;
  Level_label_tables labels;
  labels.l = 2;
  labels.fllkey = Array2<std::int64_t>(1, 5, 1, 3, 0);
  labels.fllkey(1, 1) = 0;
  labels.fllkey(2, 1) = 3;  // the labels known
  labels.fllkey(3, 1) = -1;
  labels.fllkey(5, 1) = label_kind_text;
  labels.fllkey(1, 2) = fllkey_integer_levels;
  labels.fllkey(2, 2) = 2;
  labels.fllkey(3, 2) = -1;
  labels.fllkey(5, 2) = label_kind_integer;
  labels.fctrll = Array1<std::string>::sized(4);
  labels.fctrll(1) = label_element("low", 24);
  labels.fctrll(2) = label_element("NA", 24);
  labels.fctrll(3) = label_element("high", 24);
  labels.fctrll(4) = label_element("NA1NA1XX", 24);
  labels.level_values = Array1<Ragged_column>::sized(2);
  labels.level_values(2).values = Array1<std::int64_t>::sized(2);
  labels.level_values(2).values(1) = 1990;
  labels.level_values(2).values(2) = 2005;
  Array1<std::int16_t> fldfac = Array1<std::int16_t>::sized(3);
  fldfac(1) = 1;
  fldfac(2) = 2;
  fldfac(3) = 0;
  Array2<std::int64_t> sorted;
  const Level_name_tables tables{t, known, labels, fldfac, sorted};
  auto padded = [](std::string s) {
    s.resize(20, ' ');
    return s;
  };
  EXPECT_EQ(flname(20, 1, 1, tables), padded("low"));
  EXPECT_EQ(flname(20, 1, 2, tables), padded("Level_2"));
  EXPECT_EQ(flname(20, 1, 3, tables), padded("high"));
  EXPECT_EQ(flname(4, 1, 3, tables), "high");
  // Past the labels: not the block's end marker that follows them.
  EXPECT_EQ(flname(20, 1, 4, tables), padded("Extra_1"));
  EXPECT_EQ(flname(20, 1, 5, tables), padded("Extra_2"));
  EXPECT_EQ(flname(20, 2, 2, tables), "        2005        ");
  EXPECT_EQ(flname(20, 3, 2, tables), "           2        ");
  EXPECT_EQ(flname(6, 3, 2, tables), "      ");
  // The name of a level of a term: the text, a dot and the level's label,
  // cut at the text's length; a sat() factor counts from entry 4 of its row.
  struct Case {
    const char* name;
    std::string text;
    std::int64_t factor, level;
    std::string want;
  };
  const Case cases[] = {{"text label", "A         ", 1, 3, "A.high    "},
                        {"stored NA", "A         ", 1, 2, "A.Level_2 "},
                        {"level number in a short text", "C   ", 3, 2, "C.2 "},
                        {"empty text", "      ", 1, 1, "low   "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    std::string text = c.text;
    classname(errh, text, c.factor, c.level, tables);
    EXPECT_EQ(text, c.want);
  }
  Factor_tables sat = t;
  sat.inter(inter_code, 3) = fcode_at;
  sat.inter(inter_argument, 3) = 5;
  const Level_name_tables sat_tables{sat, known, labels, fldfac, sorted};
  Error_handler errh;
  std::string text = "C   ";
  classname(errh, text, 3, 2, sat_tables);
  EXPECT_EQ(text, "C.6 ");

  // Levels of derived terms: A:B (B fastest), A:C:B nested as A:(C:B),
  // at(A, 3) alone and at(A, 3):B, a variance model on A, a fac() term on
  // two coordinates, and a factor that names itself (no term a user can
  // write: the walk stops).
  Error_handler grow;
  Factor_tables d = t;
  reallocate_factor_information(grow, 12, d);
  ASSERT_FALSE(grow.terminate);
  const auto derived = [&d](std::int64_t f, Inter_row row, std::int64_t levels) {
    d.nfact = std::max(d.nfact, f);
    set_inter_row(d, f, row);
    d.nlev(f) = 0;
    d.flevel(f) = levels;
  };
  derived(4, {1, 2, 3, 2}, 6);            // A:B
  derived(5, {3, 2, 2, 2}, 4);            // C:B
  derived(6, {1, 5, 3, 4}, 12);           // A:C:B
  derived(7, {1, 0, -3, 0}, 1);           // at(A, 3)
  derived(8, {1, 2, -3, 0}, 2);           // at(A, 3):B
  derived(9, {fcode_variance_model, 0, 1, 0}, 3);
  derived(10, {fac_factor_type, 1, 0, 3}, 3);
  derived(11, {11, 11, 0, 0}, 4);
  derived(12, {fcode_variance_model, 0, 1, 0}, 5);  // two latent factors after A's levels
  Ainv_mtxs store;
  amtxs_get_free_pos(grow, store);
  store.m(1).storage_type = storage_spline;
  store.m(1).nrow = 3;
  store.m(1).ainv = Array1<double>::sized(6);
  for (std::int64_t k = 1; k <= 6; ++k) store.m(1).ainv(k) = std::vector<double>{1, 4, 2.5, 4, 2.0000001, 7}[k - 1];
  Array2<std::int64_t> basis(1, 3, 1, 1, 0);
  basis(1, 1) = 1;
  basis(2, 1) = 6;
  basis(3, 1) = 6;
  const Level_name_tables derived_tables{d, store, labels, fldfac, sorted};
  const Term_level_labels term_labels{.levels = derived_tables, .basis_register = &basis};
  struct Level_case {
    const char* name;
    std::int64_t factor, level;
    const char* want;
  };
  const Level_case levels[] = {{"interaction, first level", 4, 1, "low:1990"},
                               {"interaction, second factor fastest", 4, 2, "low:2005"},
                               {"interaction, last level", 4, 6, "high:2005"},
                               {"three factors", 6, 7, "Level_2:2:1990"},
                               {"at() alone", 7, 1, "high"},
                               {"at() by a factor", 8, 2, "2005"},
                               {"variance model on a factor", 9, 3, "high"},
                               {"point of a field", 10, 1, "1:4"},
                               {"point with a fractional coordinate", 10, 2, "2.5000000:4"},
                               {"coordinate within 1e-5 of a whole number", 10, 3, "2:7"},
                               {"a factor that names itself", 11, 3, "3"},
                               {"factor-analytic model, own level", 12, 3, "high"},
                               {"factor-analytic model, second latent factor", 12, 5, "Factor_2"},
                               {"no such factor", 13, 2, "2"}};
  for (const Level_case& c : levels) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(term_level_label(term_labels, c.factor, c.level), c.want);
  }
  // A level stored as "NA" has the name the predictions give it, alone and
  // in an interaction.
  EXPECT_EQ(term_level_label(term_labels, 1, 2), "Level_2");
  EXPECT_EQ(term_level_label(term_labels, 4, 3), "Level_2:1990");
  EXPECT_EQ(term_level_label(term_labels, 1, 3), "high");
}

TEST(Tabulation, SparseIndexMergeKeepsCodeOrder) {
  std::mt19937 gen(7);
  for (int trial = 0; trial < 50; ++trial) {
    Cell_index index;
    std::vector<std::int64_t> ordered;
    std::uniform_int_distribution<int> len(0, 20), tail(1, 9), code(0, 1000);
    for (int i = 0, n = len(gen); i < n; ++i) ordered.push_back(code(gen));
    std::sort(ordered.begin(), ordered.end());
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    for (std::int64_t c : ordered) index.push_back({c, c + 1});
    std::vector<std::int64_t> extra;
    for (int i = 0, n = tail(gen); i < n; ++i) {
      std::int64_t c = code(gen);
      if (std::find(ordered.begin(), ordered.end(), c) == ordered.end() &&
          std::find(extra.begin(), extra.end(), c) == extra.end())
        extra.push_back(c);
    }
    std::sort(extra.begin(), extra.end());
    for (std::int64_t c : extra) index.push_back({c, c + 1});
    Error_handler errh;
    l_spsmerge(errh, static_cast<std::int64_t>(extra.size()), index);
    std::vector<std::int64_t> all = ordered;
    all.insert(all.end(), extra.begin(), extra.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(index.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(index[i].first, all[i]);
      EXPECT_EQ(index[i].second, all[i] + 1);
    }
  }
}

TEST(Tabulation, WordsPackedForTheDelimitedForms) {
  struct Case {
    std::string text, code, packed;
  };
  const std::vector<Case> cases = {
      {"  A   B  12.5 ", ",   ", "A,B,12.5"},
      {"A B", "\t   ", "A\tB"},
      {"A  B", "& \\\\", "A&B\\\\"},
      {"   ", ",   ", ""},
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    gpack(t, c.code);
    EXPECT_EQ(t, c.packed) << c.text;
  }
}

}  // namespace
}  // namespace tarvex
