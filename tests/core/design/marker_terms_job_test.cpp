// The genotype covariate (grr, snp), family (fam) and QTL (qtl) terms in
// whole jobs: a host dataset, a marker file or FAM file written here, and
// the job up to the iteration. The design columns of every record equal a
// dense matrix built in the test from the data, the marker or FAM file and
// the term's definition; bad inputs stop the job with a clear message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../fit_job/set_up_only.hpp"
#include "portable_random.hpp"
#include "fit_job/fit_job.hpp"
#include "data/user_dataset_store_type.hpp"
#include "json_value.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

constexpr double na = -1e-37;

struct Job {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  std::string texts;

  bool has(const std::string& start) const {
    for (std::int64_t i = 1; i <= errh.count; ++i)
      if (errh.message(i).message.rfind(start, 0) == 0) return true;
    return false;
  }
  std::int64_t factor(const std::string& name) const {
    const Factor_tables& t = core.factors;
    for (std::int64_t k = 1; k <= t.nfact; ++k)
      if (without_trailing_blanks(t.facnam.a(k)) == name) return k;
    return 0;
  }
  // The first column of the term's block (after the response column).
  std::int64_t block_start(std::int64_t k) const {
    std::int64_t offset = 1;
    for (std::int64_t i = 1; i <= core.terms.nfactp && core.terms.neword(i) != k; ++i)
      offset += core.factors.flevel(core.terms.neword(i));
    return offset + 1;
  }
  // Row r of the design rows as a dense vector (index = column).
  std::vector<double> row(std::int64_t r) const {
    const Design_rows& d = core.design_rows;
    std::vector<double> dense(static_cast<std::size_t>(d.n_columns + 1), 0.0);
    const std::int64_t e = r < d.n_rows ? d.rows.row_start(r + 1) : d.rows.nentries;
    for (std::int64_t i = d.rows.row_start(r) + 1; i <= e; ++i)
      dense[static_cast<std::size_t>(d.rows.columns(i))] += d.rows.values(i);
    return dense;
  }
};

// Runs a job on a host dataset whose columns are given (column-major).
void run(Job& j, const std::vector<std::string>& names, const std::vector<std::vector<double>>& columns,
         const std::string& members, const std::string& variables_override = "") {
  const auto n = static_cast<std::int64_t>(columns.front().size());
  std::vector<double> matrix;
  for (const auto& c : columns) matrix.insert(matrix.end(), c.begin(), c.end());
  std::string columns_named;
  for (const std::string& v : names)
    columns_named += std::string(columns_named.empty() ? "" : ", ") + R"({"name": ")" + v + "\"}";
  const std::string variables = variables_override.empty() ? columns_named : variables_override;
  Error_handler setup;
  udst_add(j.core.datasets, setup,
           R"({"dataset": {"name": "trial", "storage_order": "so_column_major", "number_of_observations": )" +
               std::to_string(n) + R"(, "variables": [)" + columns_named + "]}}",
           matrix.data(), n, static_cast<std::int64_t>(columns.size()));
  ASSERT_EQ(setup.count, 0);
  ct_reset(j.comm, false);
  cdt_initialise(j.core, setup);
  Json_context json;
  const std::string text = R"({"dataset": {"name": "trial", "variables": [)" + variables + "]}, " + members + "}";
  Json_tree root = json_parse(json, text);
  ASSERT_NE(root, nullptr) << json.error_message << "\n" << text;
  std::string root_work = "trial.dat";
  const Fit_job_stages stages = test::set_up_only();
  aidata_body(j.errh, j.comm, json, root.get(), j.core, j.store,
              {.job_root = "trial.dat", .header = "XXXX", .version = "1", .job_root_work = &root_work,
               .stages = &stages});
  for (std::int64_t i = 1; i <= j.errh.count; ++i) j.texts += j.errh.message(i).message + "\n";
}

struct Scratch_file {
  std::filesystem::path path;
  Scratch_file(const std::string& stem, const std::string& content) {
    path = std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + stem);
    std::ofstream(path) << content;
  }
  ~Scratch_file() { std::filesystem::remove(path); }
  std::string name() const { return path.string(); }
};

// ---- marker terms ----

// Five genotypes, four markers; genotype 4 lacks marker 3 ("NA").
const char* const marker_text =
    "id m1 m2 m3 m4\n"
    "g1 0 1 2 1\n"
    "g2 2 2 0 1\n"
    "g3 1 0 1 0\n"
    "g4 0 1 NA 2\n"
    "g5 2 1 1 1\n";
const std::vector<std::vector<double>> marker_values{
    {0, 1, 2, 1}, {2, 2, 0, 1}, {1, 0, 1, 0}, {0, 1, na, 2}, {2, 1, 1, 1}};

// The genotype covariate of the dense reference: the value less 1, a
// missing value replaced by the marker's mean over the genotypes that have it.
double covariate(std::int64_t genotype, std::int64_t marker) {
  const auto j = static_cast<std::size_t>(marker - 1);
  double v = marker_values[static_cast<std::size_t>(genotype - 1)][j];
  if (v == na) {
    double sum = 0.0;
    int n = 0;
    for (const auto& g : marker_values)
      if (g[j] != na) {
        sum += g[j];
        ++n;
      }
    v = std::round(sum / n * 100.0) / 100.0;  // the mean code, in hundredths
  }
  return v - 1.0;
}

TEST(MarkerTermsJob, GenotypeCovariatesOfAMarkerFileFillTheirColumnsAndReachTheStructures) {
  Scratch_file markers("markers.grr", marker_text);
  const std::vector<double> y{3.1, 2.4, 5.0, 6.2, 4.4, 7.9, 8.1, 6.5};
  const std::vector<double> id{1, 2, 3, 4, 5, 4, 2, 3};
  Job j;
  run(j, {"y", "id"}, {y, id},
      R"("marker_file": {"name": ")" + markers.name() +
          R"("}, "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "grr", "arguments": ["id", 3]}]},
              "random": {"terms": [{"name": "snp", "arguments": ["id", 1]}]}})");
  ASSERT_FALSE(j.errh.terminate) << j.texts;
  EXPECT_EQ(j.core.marker_data.ids, 5);
  EXPECT_EQ(j.core.marker_data.markers, 4);
  const std::int64_t grr = j.factor("grr(id,3)");
  const std::int64_t snp = j.factor("snp(id,1)");
  ASSERT_NE(grr, 0) << j.texts;
  ASSERT_NE(snp, 0) << j.texts;
  EXPECT_EQ(j.core.factors.flevel(grr), 1);
  EXPECT_EQ(j.core.factors.flevel(snp), 1);
  const Design_rows& d = j.core.design_rows;
  ASSERT_EQ(d.n_rows, 8);
  const std::int64_t cg = j.block_start(grr), cs = j.block_start(snp);
  for (std::int64_t r = 1; r <= 8; ++r) {
    const std::vector<double> row = j.row(r);
    std::size_t rec = 0;
    while (rec < y.size() && y[rec] != row[1]) ++rec;
    ASSERT_LT(rec, y.size());
    const auto g = static_cast<std::int64_t>(id[rec]);
    EXPECT_NEAR(row[static_cast<std::size_t>(cg)], covariate(g, 3), 1e-6) << "record " << rec + 1;
    EXPECT_NEAR(row[static_cast<std::size_t>(cs)], covariate(g, 1), 1e-6) << "record " << rec + 1;
  }
  // The random snp() term has its variance structure set up.
  EXPECT_GE(j.core.vstructs.nstruc, 1) << j.texts;
}

TEST(MarkerTermsJob, BadMarkerInputsStopTheJobWithAClearMessage) {
  Scratch_file short_record("short.grr", "id m1 m2 m3\ng1 0 1 2\ng2 2 2\n");
  Scratch_file letters("letters.grr", "id m1 m2\ng1 0 1\ng2 2 x\n");
  struct Case {
    std::string file;
    std::string term;
    std::string message;
    bool stops;
  };
  const std::vector<Case> cases{
      {"/nonexistent/markers.grr", "3", "failed to open GRR file /nonexistent/markers.grr", true},
      {short_record.name(), "1", "genotype record 2 of " + short_record.name() + " has 2 marker values where 3",
       true},
      {letters.name(), "1", "non-numeric marker value \"x\" in genotype record 2", true},
  };
  for (const Case& c : cases) {
    Job j;
    run(j, {"y", "id"}, {{1.0, 2.0, 3.0}, {1, 2, 1}},
        R"("marker_file": {"name": ")" + c.file +
            R"("}, "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "grr", "arguments": ["id", )" +
            c.term + "]}]}}");
    EXPECT_EQ(j.errh.terminate, c.stops) << c.file;
    EXPECT_TRUE(j.has(c.message)) << j.texts;
  }
  // A marker beyond the file, and a grr() term without a marker file.
  Scratch_file good("good.grr", marker_text);
  Job beyond;
  run(beyond, {"y", "id"}, {{1.0, 2.0, 3.0}, {1, 2, 1}},
      R"("marker_file": {"name": ")" + good.name() +
          R"("}, "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "grr", "arguments": ["id", 9]}]}})");
  EXPECT_TRUE(beyond.has("no such marker in marker data! grr(id,9)")) << beyond.texts;
  Job none;
  run(none, {"y", "id"}, {{1.0, 2.0, 3.0}, {1, 2, 1}},
      R"("model": {"response": "y", "fixed": {"terms": ["mu", {"name": "grr", "arguments": ["id", 1]}]}})");
  EXPECT_TRUE(none.has("no Marker data available for evaluating grr(id,1)")) << none.texts;
}


// ---- family terms ----

TEST(MarkerTermsJob, AFamTermCodesTheFamilyOfEachRecordsIndividual) {
  // Individual L of the data belongs to the family on line L of the FAM file.
  Scratch_file fam("families.fam", "2\n1\n2\n3\n");
  const std::vector<std::int64_t> family{2, 1, 2, 3};
  const std::vector<double> y{1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
  const std::vector<double> x{1, 2, 3, 4, 2, 1};
  Job j;
  run(j, {"y", "x"}, {y, x},
      R"("fam": "!FAM fam(x) )" + fam.name() +
          R"(", "model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"name": "fam", "arguments": ["x"]}]}})");
  ASSERT_FALSE(j.errh.terminate) << j.texts;
  const std::int64_t k = j.factor("fam(x)");
  ASSERT_NE(k, 0) << j.texts;
  EXPECT_EQ(j.core.factors.flevel(k), 3);
  const std::int64_t c0 = j.block_start(k);
  ASSERT_EQ(j.core.design_rows.n_rows, 6);
  for (std::int64_t r = 1; r <= 6; ++r) {
    const std::vector<double> row = j.row(r);
    std::size_t rec = 0;
    while (rec < y.size() && y[rec] != row[1]) ++rec;
    ASSERT_LT(rec, y.size());
    const std::int64_t f = family[static_cast<std::size_t>(x[rec]) - 1];
    for (std::int64_t c = 1; c <= 3; ++c)
      EXPECT_EQ(row[static_cast<std::size_t>(c0 + c - 1)], c == f ? 1.0 : 0.0) << "record " << rec + 1;
  }
  EXPECT_GE(j.core.vstructs.nstruc, 1);

  // An individual beyond the mapping list is warned about and codes nothing;
  // without a FAM file the term cannot be set up.
  Job beyond;
  run(beyond, {"y", "x"}, {{1.0, 2.0, 3.0}, {1, 5, 2}},
      R"("fam": "!FAM fam(x) )" + fam.name() +
          R"(", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "fam", "arguments": ["x"]}]}})");
  EXPECT_TRUE(beyond.has("fewer levels in FAMILY mapping list [4] than required [5]")) << beyond.texts;
  ASSERT_FALSE(beyond.errh.terminate) << beyond.texts;
  Job none;
  run(none, {"y", "x"}, {{1.0, 2.0, 3.0}, {1, 2, 2}},
      R"("model": {"response": "y", "fixed": {"terms": ["mu", {"name": "fam", "arguments": ["x"]}]}})");
  EXPECT_TRUE(none.errh.terminate);
  EXPECT_NE(none.texts.find("fam(x)"), std::string::npos) << none.texts;
}

// ---- QTL terms ----

double haldane(double d) { return (1.0 - std::exp(-2.0 * d)) / 2.0; }

TEST(MarkerTermsJob, AQtlTermWeighsItsFlankingMarkers) {
  // Four marker fields at 0.1 … 0.4 Morgans (the map is continued to 0.5).
  const std::vector<double> y{1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<std::vector<double>> m{
      {1, -1, 1, 1, -1}, {1, 1, -1, -1, 1}, {-1, 1, 1, -1, 1}, {1, 1, -1, 1, -1}};
  const std::string variables =
      R"({"name": "y"}, {"name": "m", "group": 4, "transformations": ["MM 0.1 0.2 0.3 0.4"]})";
  struct Case {
    double x;
    std::vector<double> weights;  // per marker field
  };
  const double r1 = haldane(0.05), r2 = haldane(0.05), r = r1 + r2 - 2.0 * r1 * r2;
  const double mid = (1.0 - 2.0 * r1) * r2 * (1.0 - r2) / (r * (1.0 - r));
  const double a = haldane(0.02), b = haldane(0.08), ab = a + b - 2.0 * a * b;
  const std::vector<Case> cases{
      {0.25, {0.0, mid, mid, 0.0}},
      {0.32, {0.0, 0.0, (1.0 - 2.0 * a) * b * (1.0 - b) / (ab * (1.0 - ab)), a * (1.0 - a) * (1.0 - 2.0 * b) / (ab * (1.0 - ab))}},
      {0.05, {std::exp(-0.1), 0.0, 0.0, 0.0}},
      {0.45, {0.0, 0.0, 0.0, std::exp(-0.1)}},
  };
  for (const Case& c : cases) {
    Job j;
    std::vector<std::vector<double>> columns{y};
    columns.insert(columns.end(), m.begin(), m.end());
    const std::string term = "{\"name\": \"qtl\", \"arguments\": [\"m\", " + std::to_string(c.x) + "]}";
    run(j, {"y", "m1", "m2", "m3", "m4"}, columns, R"("model": {"response": "y", "fixed": {"terms": ["mu", )" + term + "]}}", variables);
    ASSERT_FALSE(j.errh.terminate) << c.x << "\n" << j.texts;
    std::int64_t k = 0;
    for (std::int64_t f = 1; f <= j.core.factors.nfact; ++f)
      if (j.core.factors.inter(inter_code, f) == -26) k = f;
    ASSERT_NE(k, 0) << j.texts;
    EXPECT_EQ(j.core.factors.flevel(k), 1);
    const std::int64_t col = j.block_start(k);
    for (std::int64_t rr = 1; rr <= 5; ++rr) {
      const std::vector<double> row = j.row(rr);
      const auto rec = static_cast<std::size_t>(row[1]) - 1;
      double expected = 0.0;
      for (std::size_t f = 0; f < 4; ++f) expected += c.weights[f] * m[f][rec];
      EXPECT_NEAR(row[static_cast<std::size_t>(col)], expected, 1e-12) << c.x << " record " << rec + 1;
    }
  }
  Job off;
  std::vector<std::vector<double>> columns{y};
  columns.insert(columns.end(), m.begin(), m.end());
  run(off, {"y", "m1", "m2", "m3", "m4"}, columns,
      R"("model": {"response": "y", "fixed": {"terms": ["mu", {"name": "qtl", "arguments": ["m", 0.6]}]}})",
      variables);
  EXPECT_TRUE(off.errh.terminate);
  EXPECT_TRUE(off.has("qtl() location not on linkage group")) << off.texts;
}

// ---- sparse covariate tables ----

TEST(MarkerTermsJob, ASparseCovariateTableFillsTheMdzColumnsByKey) {
  Scratch_file table("table.mbf", "10 1 0.5 3 2.0\n20 2 1.5\n30 1 -1 2 1 3 4\n");
  const std::vector<std::vector<double>> cells{{0.5, 0.0, 2.0}, {0.0, 1.5, 0.0}, {-1.0, 1.0, 4.0}};
  const std::vector<double> y{1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<double> id{10, 20, 30, 20, 10};
  // The same table with its third row continued over two lines after a comma.
  Scratch_file continued("continued.mbf", "10 1 0.5 3 2.0\n20 2 1.5\n30 1 -1,\n 2 1 3 4\n");
  // ... and with FORCE ending its first line: the row goes on, over a blank
  // line, until it holds its three cells.
  Scratch_file forced("forced.mbf", "10 1 0.5 3 2.0\n20 2 1.5\n30 1 -1 FORCE\n 2 1\n\n3 4\n");
  for (const std::string qualifier : {"!SPARSE", "!SP", "!SP continued", "!SP forced"}) {
    Job j;
    const std::string file = qualifier == "!SP continued" ? continued.name() + " !SP"
                             : qualifier == "!SP forced"  ? forced.name() + " !SP"
                                                          : table.name() + " " + qualifier;
    run(j, {"y", "id"}, {y, id},
        R"("mbf": "!MBF mbf(id,3) )" + file +
            R"(", "model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"name": "mbf", "arguments": ["id", 3]}]}})");
    ASSERT_FALSE(j.errh.terminate) << j.texts;
    const std::int64_t k = j.factor("mbf(id,3)");
    ASSERT_NE(k, 0) << j.texts;
    EXPECT_EQ(j.core.factors.inter(inter_code, k), -34);
    EXPECT_EQ(j.core.factors.flevel(k), 3);
    const std::int64_t c0 = j.block_start(k);
    ASSERT_EQ(j.core.design_rows.n_rows, 5);
    for (std::int64_t r = 1; r <= 5; ++r) {
      const std::vector<double> row = j.row(r);
      const auto rec = static_cast<std::size_t>(row[1]) - 1;
      const std::vector<double>& expected = cells[static_cast<std::size_t>(id[rec] / 10) - 1];
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_EQ(row[static_cast<std::size_t>(c0) + c], expected[c]) << "record " << rec + 1 << " column " << c + 1;
    }
    EXPECT_GE(j.core.vstructs.nstruc, 1);
  }
  // A key that the table lacks stops the job unless missing values are handled.
  Job unmatched;
  run(unmatched, {"y", "id"}, {{1.0, 2.0, 3.0}, {10, 25, 30}},
      R"("mbf": "!MBF mbf(id,3) )" + table.name() +
          R"( !SP", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id", 3]}]}})");
  EXPECT_TRUE(unmatched.errh.terminate);
  EXPECT_TRUE(unmatched.has("use mvinclude or mvremove to handle missing KEY in MBF definition mbf(id,3)"))
      << unmatched.texts;
  // With missing values included, an unmatched key takes the nearest row.
  Job nearest;
  const std::vector<double> keys{24, 26, 5, 40, 20.00000001};
  const std::vector<std::size_t> nearest_row{2, 3, 1, 3, 2};
  run(nearest, {"y", "id"}, {{1.0, 2.0, 3.0, 4.0, 5.0}, keys},
      R"("mbf": "!MBF mbf(id,3) )" + table.name() +
          R"( !SP", "options": {"missing_values": "mv_include"},
              "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id", 3]}]}})");
  ASSERT_FALSE(nearest.errh.terminate) << nearest.texts;
  const std::int64_t kn = nearest.factor("mbf(id,3)");
  for (std::int64_t r = 1; r <= 5; ++r) {
    const std::vector<double> row = nearest.row(r);
    const auto rec = static_cast<std::size_t>(row[1]) - 1;
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_EQ(row[static_cast<std::size_t>(nearest.block_start(kn)) + c], cells[nearest_row[rec] - 1][c])
          << "record " << rec + 1;
  }
  // More records than the table's index head holds (one key, one value:
  // a head of 6): the record rows do not run into the table's own indices.
  Scratch_file small("small.mbf", "7 2 3.5\n");
  Job many;
  run(many, {"y", "id"}, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<double>(9, 7.0)},
      R"("mbf": "!MBF mbf(id,2) )" + small.name() +
          R"( !SP", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id", 2]}]}})");
  ASSERT_FALSE(many.errh.terminate) << many.texts;
  const std::int64_t km = many.factor("mbf(id,2)");
  ASSERT_EQ(many.core.design_rows.n_rows, 9);
  for (std::int64_t r = 1; r <= 9; ++r) {
    const std::vector<double> row = many.row(r);
    EXPECT_EQ(row[static_cast<std::size_t>(many.block_start(km))], 0.0) << r;
    EXPECT_EQ(row[static_cast<std::size_t>(many.block_start(km)) + 1], 3.5) << r;
  }
  // Columns beyond the declared size, and keys out of order, are refused.
  Scratch_file wide("wide.mbf", "10 1 0.5 4 2.0\n");
  Scratch_file unordered("unordered.mbf", "20 1 0.5\n10 2 1.0\n");
  for (const auto& [file, message] :
       {std::pair{wide.name(), std::string("issue parsing !MBF !SPARSE input, column number 4 exceeds declared size (3)")},
        std::pair{unordered.name(), std::string("issue parsing !MBF !SPARSE input, key Values and cell values must be order")}}) {
    Job bad;
    run(bad, {"y", "id"}, {{1.0, 2.0}, {10, 20}},
        R"("mbf": "!MBF mbf(id,3) )" + file +
            R"( !SP", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id", 3]}]}})");
    EXPECT_TRUE(bad.errh.terminate) << file;
    EXPECT_TRUE(bad.has(message)) << bad.texts;
  }
}

// A sparse line may be a file named in quotes, whose values (key and
// cells) make the row: followed
// inside the table's folder, refused outside it (by a relative path that
// leaves the folder, or an absolute one).
TEST(MarkerTermsJob, SecondaryFilesOfASparseTableStayInItsFolder) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_sparse_secondary");
  std::filesystem::create_directories(dir / "tables");
  std::ofstream(dir / "tables" / "cells.txt") << "10 1 0.5 3 2.0\n";
  std::ofstream(dir / "outside.txt") << "10 1 0.5 3 2.0\n";
  const std::string outside_absolute = (dir / "outside.txt").string();
  std::ofstream(dir / "tables" / "inside.mbf") << "'cells.txt'\n20 2 1.5\n";
  std::ofstream(dir / "tables" / "up.mbf") << "'../outside.txt'\n20 2 1.5\n";
  std::ofstream(dir / "tables" / "absolute.mbf") << "'" << outside_absolute << "'\n20 2 1.5\n";
  const std::string model =
      R"(", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id", 3]}]}})";
  Job in;
  run(in, {"y", "id"}, {{1.0, 2.0, 3.0}, {20, 10, 20}},
      R"("mbf": "!MBF mbf(id,3) )" + (dir / "tables" / "inside.mbf").string() + " !SP" + model);
  ASSERT_FALSE(in.errh.terminate) << in.texts;
  const std::int64_t k = in.factor("mbf(id,3)");
  const std::vector<std::vector<double>> cells{{0.5, 0.0, 2.0}, {0.0, 1.5, 0.0}};
  for (std::int64_t r = 1; r <= 3; ++r) {
    const std::vector<double> row = in.row(r);
    const auto rec = static_cast<std::size_t>(row[1]) - 1;
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_EQ(row[static_cast<std::size_t>(in.block_start(k)) + c], cells[rec == 1 ? 0 : 1][c]) << r;
  }
  for (const std::string& bad : {std::string("up.mbf"), std::string("absolute.mbf")}) {
    SCOPED_TRACE(bad);
    Job j;
    run(j, {"y", "id"}, {{1.0, 2.0}, {10, 20}},
        R"("mbf": "!MBF mbf(id,3) )" + (dir / "tables" / bad).string() + " !SP" + model);
    EXPECT_TRUE(j.errh.terminate);
    EXPECT_NE(j.texts.find("is outside the folders allowed for it"), std::string::npos) << j.texts;
    EXPECT_TRUE(j.has("issue processing the mbf information")) << j.texts;
  }
  std::filesystem::remove_all(dir);
}

// ---- dense covariate tables ----

// Each qualifier on one small file: the key field, the first covariate
// field (absolute or after the key), row numbers as keys, skipped lines and
// a numeric recoding. The design columns of every record must be the
// fields of the file's row whose key (found here by a linear search) is the
// record's key value.
TEST(MarkerTermsJob, DenseCovariateTableQualifiersPickKeyAndColumns) {
  // Six fields a line: field 1 and field 3 are keys (field 3 descending).
  std::vector<std::vector<double>> lines;
  std::string text = "f1 f2 f3 f4 f5 f6\n";
  for (int i = 1; i <= 4; ++i) {
    lines.push_back({10.0 * i, 100.0 + 7 * i, 205.0 - i, i + 0.5, 2.0 * i, static_cast<double>(i % 2 + 1)});
    for (const double v : lines.back()) text += std::to_string(v) + " ";
    text += "\n";
  }
  Scratch_file with_header("dense_header.txt", text);
  Scratch_file plain("dense.txt", text.substr(text.find('\n') + 1));
  Scratch_file two_headers("dense_two_headers.txt", "title\n" + text);
  const std::vector<double> y{1, 2, 3, 4, 5, 6};
  const std::vector<int> line_of{3, 1, 4, 2, 2, 3};  // the file line of each record
  std::vector<double> id1, id3, idn;
  for (const int l : line_of) {
    id1.push_back(10.0 * l);
    id3.push_back(205.0 - l);
    idn.push_back(l);
  }
  struct Case {
    std::string qualifiers;
    std::string key_variable;
    std::int64_t key_field;  // 0: the line number
    std::int64_t first;
    std::int64_t columns;
    bool header;
    std::vector<std::pair<double, double>> recode;
  };
  const std::vector<Case> cases = {
      {"", "id1", 1, 2, 5, false, {}},
      {"!KEY 3", "id3", 3, 4, 3, false, {}},
      {"!KEY 3 !F 2", "id3", 3, 4, 3, false, {}},
      {"!KEY 3 !RF 2", "id3", 3, 5, 2, false, {}},
      {"!KEY 3 !RF", "id3", 3, 5, 2, false, {}},
      {"!F 4", "id1", 1, 4, 3, false, {}},
      {"!NOK", "idn", 0, 1, 6, false, {}},
      {"!NOK !F 5", "idn", 0, 5, 2, false, {}},
      {"!SK", "id1", 1, 2, 5, true, {}},
      {"!SK 1 !KEY 3", "id3", 3, 4, 3, true, {}},
      // The rest of a qualifier's word is not part of it.
      {"!SKIP 2 !KEY 3", "id3", 3, 4, 3, true, {}},
      {"!KEYFIELD 3 !RFIELD 2", "id3", 3, 5, 2, false, {}},
      {"!REC 1=2;2=3", "id1", 1, 2, 5, false, {{1, 2}, {2, 3}}},
      {"!RECODE  2=7.5;1=0", "id1", 1, 2, 5, false, {{2, 7.5}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qualifiers);
    Job j;
    const std::string term = "mbf(" + c.key_variable + ")";
    run(j, {"y", "id1", "id3", "idn"}, {y, id1, id3, idn},
        R"("mbf": "!MBF )" + term + " " +
            (c.qualifiers.find("!SKIP 2") != std::string::npos ? two_headers.name()
             : c.header                                       ? with_header.name()
                                                              : plain.name()) +
            " " + c.qualifiers +
            R"(", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": [")" +
            c.key_variable + R"("]}]}})");
    ASSERT_FALSE(j.errh.terminate) << j.texts;
    const std::int64_t k = j.factor(term);
    ASSERT_NE(k, 0) << j.texts;
    EXPECT_EQ(j.core.factors.inter(inter_code, k), -24);
    EXPECT_EQ(j.core.factors.flevel(k), c.columns) << j.texts;
    ASSERT_EQ(j.core.design_rows.n_rows, 6);
    const std::vector<double>& keys = c.key_variable == "id1" ? id1 : c.key_variable == "id3" ? id3 : idn;
    for (std::int64_t r = 1; r <= 6; ++r) {
      const std::vector<double> row = j.row(r);
      const auto rec = static_cast<std::size_t>(row[1]) - 1;
      std::size_t line = lines.size();
      for (std::size_t l = 0; l < lines.size(); ++l) {
        const double key = c.key_field == 0 ? static_cast<double>(l + 1) : lines[l][static_cast<std::size_t>(c.key_field - 1)];
        if (key == keys[rec]) line = l;
      }
      ASSERT_LT(line, lines.size());
      for (std::int64_t col = 0; col < c.columns; ++col) {
        double v = lines[line][static_cast<std::size_t>(c.first - 1 + col)];
        for (const auto& [from, to] : c.recode)
          if (v == from) v = to;
        EXPECT_EQ(row[static_cast<std::size_t>(j.block_start(k) + col)], v) << "record " << rec + 1 << " column " << col + 1;
      }
    }
  }
  // A declaration that no table can come from is refused with the stage's message.
  for (const std::string& bad : {std::string("!KEY 3 ") + plain.name() + " !REC", plain.name() + " !F 9",
                                std::string("/nonexistent/dir/table.txt"), plain.name() + " !KEY 9223372036854775807",
                                plain.name() + " !KEY 2 !RF 9000000000000000000"}) {
    SCOPED_TRACE(bad);
    Job j;
    run(j, {"y", "id1"}, {y, id1},
        R"("mbf": "!MBF mbf(id1) )" + bad +
            R"(", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id1"]}]}})");
    EXPECT_TRUE(j.errh.terminate);
    EXPECT_TRUE(j.has("issue processing the mbf information")) << j.texts;
  }
  // Text recoding pairs must all have the length of the first OLD.
  Job uneven;
  run(uneven, {"y", "id1"}, {y, id1},
      R"("mbf": "!MBF mbf(id1) )" + plain.name() +
          R"( !REC AA=11;B=2", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id1"]}]}})");
  EXPECT_TRUE(uneven.errh.terminate);
  EXPECT_TRUE(uneven.has("issue in alpha !MBF !RECODE string: OLD=NEW, NEW string must be same length as OLD string"))
      << uneven.texts;
}

// Factor mapping: a one-column table of level numbers keyed by row number;
// a record of plot p codes level map[p] of a factor with as many levels as
// the largest number in the table.
TEST(MarkerTermsJob, FactorMappingTableCodesTheMappedLevel) {
  const std::vector<int> map{2, 1, 3, 2, 1, 3, 3};
  std::string text;
  for (const int m : map) text += std::to_string(m) + "\n";
  Scratch_file table("factor_map.txt", text);
  const std::vector<double> plot{4, 1, 7, 2, 3, 6, 5, 1};
  std::vector<double> y;
  for (std::size_t i = 1; i <= plot.size(); ++i) y.push_back(static_cast<double>(i));
  for (const std::string qualifiers : {"!NOK !FAC", "!FACTOR !NOK"}) {
    SCOPED_TRACE(qualifiers);
    Job j;
    run(j, {"y", "plot"}, {y, plot},
        R"("mbf": "!MBF mbf(plot) )" + table.name() + " " + qualifiers +
            R"(", "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["plot"]}]}})");
    ASSERT_FALSE(j.errh.terminate) << j.texts;
    const std::int64_t k = j.factor("mbf(plot)");
    ASSERT_NE(k, 0) << j.texts;
    EXPECT_EQ(j.core.factors.inter(inter_code, k), -35);
    EXPECT_EQ(j.core.factors.flevel(k), 3);
    ASSERT_EQ(j.core.design_rows.n_rows, static_cast<std::int64_t>(plot.size()));
    for (std::int64_t r = 1; r <= j.core.design_rows.n_rows; ++r) {
      const std::vector<double> row = j.row(r);
      const auto rec = static_cast<std::size_t>(row[1]) - 1;
      const int level = map[static_cast<std::size_t>(plot[rec]) - 1];
      for (int l = 1; l <= 3; ++l)
        EXPECT_EQ(row[static_cast<std::size_t>(j.block_start(k) + l - 1)], l == level ? 1.0 : 0.0)
            << "record " << rec + 1 << " level " << l;
    }
  }
}

// Records matched to table rows against a brute-force search: random keys,
// record values equal to a key (to within 1e-8), between keys, outside the
// keys, or missing. A dense table codes an unmatched record with nothing;
// a sparse table gives it the nearest row.
TEST(MarkerTermsJob, CovariateTableRowsMatchABruteForceSearch) {
  test::Portable_random rng{777};
  std::vector<double> keys;
  double key = 3.0;
  for (int i = 0; i < 37; ++i) {
    key += 0.5 + 4.0 * rng.uniform();
    keys.push_back(std::round(key * 100.0) / 100.0);
  }
  std::string dense_text, sparse_text;
  // Keys written in a shuffled order to the dense file; ascending (as the
  // sparse form requires) to the sparse one. Row i holds value i + 1 in
  // column 1 and -(i + 1) in column 2.
  for (std::size_t s = 0; s < keys.size(); ++s) {
    const std::size_t i = (11 * s + 4) % keys.size();
    dense_text += std::to_string(keys[i]) + " " + std::to_string(i + 1) + " " + std::to_string(-1.0 * (i + 1)) + "\n";
    sparse_text += std::to_string(keys[s]) + " 1 " + std::to_string(s + 1) + " 2 " + std::to_string(-1.0 * (s + 1)) + "\n";
  }
  Scratch_file dense("match_dense.txt", dense_text);
  Scratch_file sparse("match_sparse.txt", sparse_text);
  std::vector<double> y, id;
  for (int r = 1; r <= 120; ++r) {
    y.push_back(r);
    const double u = rng.uniform();
    const auto pick = static_cast<std::size_t>(rng.uniform() * static_cast<double>(keys.size())) % keys.size();
    if (u < 0.4) {
      id.push_back(keys[pick] + (rng.uniform() - 0.5) * 1e-8);
    } else if (u < 0.8) {
      id.push_back(keys.front() - 2.0 + (keys.back() - keys.front() + 4.0) * rng.uniform());
    } else if (u < 0.9) {
      id.push_back(u < 0.85 ? keys.front() - 1.0 - 5 * rng.uniform() : keys.back() + 1.0 + 5 * rng.uniform());
    } else {
      id.push_back(na);
    }
  }
  for (const bool nearest : {false, true}) {
    SCOPED_TRACE(nearest ? "sparse" : "dense");
    Job j;
    run(j, {"y", "id"}, {y, id},
        R"("mbf": "!MBF mbf(id,2) )" + (nearest ? sparse.name() + " !SP" : dense.name()) +
            R"(", "options": {"missing_values": "mv_include"},
              "model": {"response": "y", "fixed": {"terms": ["mu", {"name": "mbf", "arguments": ["id", 2]}]}})");
    ASSERT_FALSE(j.errh.terminate) << j.texts;
    const std::int64_t k = j.factor("mbf(id,2)");
    ASSERT_NE(k, 0) << j.texts;
    ASSERT_EQ(j.core.design_rows.n_rows, 120);
    for (std::int64_t r = 1; r <= 120; ++r) {
      const std::vector<double> row = j.row(r);
      const auto rec = static_cast<std::size_t>(row[1]) - 1;
      const double v = id[rec];
      std::size_t want = 0;  // 1-based; 0: none
      if (v != na) {
        std::size_t best = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (std::fabs(v - keys[i]) <= 1e-7) want = i + 1;
          if (std::fabs(v - keys[i]) < std::fabs(v - keys[best])) best = i;
        }
        if (want == 0 && nearest) want = best + 1;
      }
      const double c1 = row[static_cast<std::size_t>(j.block_start(k))];
      const double c2 = row[static_cast<std::size_t>(j.block_start(k)) + 1];
      EXPECT_EQ(c1, static_cast<double>(want)) << "record " << rec + 1 << " value " << v;
      EXPECT_EQ(c2, -static_cast<double>(want)) << "record " << rec + 1 << " value " << v;
    }
  }
}

}  // namespace
}  // namespace tarvex
