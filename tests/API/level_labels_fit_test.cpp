// Level labels written with blanks, through the C interface: a data file
// whose variety column holds "Golden Rain" and a description whose
// "factor_labels" list the same texts must give one level per label, in
// the order of "factor_labels", and predictions that are the variety means
// of the balanced trial (computed here from the records), under the labels
// as the user wrote them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "relationship_file_writers.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

TEST(LevelLabels, LabelsWithBlanksMatchTheDataAsWritten) {
  const std::vector<std::string> in_data = {"Golden Rain", "Marvellous", "Victory"};
  // The description's order differs from the order the data meet them in.
  const std::vector<std::string> described = {"Victory", "Golden Rain", "Marvellous"};
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "level_labels";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  test::Portable_random r{8080};
  std::vector<double> sum(3, 0.0);
  for (const bool quoted : {false, true}) {
    SCOPED_TRACE(quoted ? "quoted labels" : "plain labels");
    sum.assign(3, 0.0);
    {
      std::ofstream data(dir / "oats.csv");
      data << "block,variety,yield\n";
      for (int b = 1; b <= 4; ++b)
        for (int v = 0; v < 3; ++v) {
          const double y = 80.0 + 5.0 * v + 3.0 * b + r.normal();
          sum[std::size_t(v)] += y;
          const std::string label = quoted ? "\"" + in_data[std::size_t(v)] + "\"" : in_data[std::size_t(v)];
          data << b << "," << label << "," << test::full(y) << "\n";
        }
    }
    std::string labels;
    for (const std::string& l : described) labels += std::string(labels.empty() ? "" : ", ") + "\"" + l + "\"";
    Api_fit fit(Api_fit::No_dataset{});
    fit.process(R"({"response": "yield", "fixed": "mu + block + variety"})",
                R"({"maxiterations": 20, "tmp_file_root": ")" + (dir / "fit").string() + "\"}",
                R"(, "dataset": {"name": "oats", "variables": [{"name": "block", "field_type": "vt_integer_factor"},)"
                R"( {"name": "variety", "field_type": "vt_string_factor", "factor_labels": [)" +
                    labels + R"(]}, {"name": "yield"}]}, "data_file": {"name": ")" + (dir / "oats.csv").string() +
                    R"(", "skip": 1}, "predict": {"classify": "variety"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
    ASSERT_EQ(value.size(), 3u) << fit.json("TABLE_PREDICT_1");
    EXPECT_NE(fit.json("TABLE_PREDICT_1:LABEL_1").find(R"({"LABEL_1":["Victory","Golden Rain","Marvellous"]})"),
              std::string::npos)
        << fit.json("TABLE_PREDICT_1:LABEL_1");
    // Balanced blocks: each variety's prediction is its mean over the blocks.
    const std::vector<std::size_t> data_position = {2, 0, 1};
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(value[k], sum[data_position[k]] / 4.0, 1e-8) << described[k];
  }
  std::filesystem::remove_all(dir);
}

// A level whose label is the text "NA" (the label tables' free-slot text)
// is named alike in the solutions and in the predictions: "Level_2" for
// level 2, in the solutions joined to its term's name. The variety
// predictions of the balanced trial are the variety means of the records
// (computed here), so the row named "Level_2" is the second variety's.
TEST(LevelLabels, ALevelLabelledNAIsNamedAlikeInSolutionsAndPredictions) {
  test::Portable_random r{9191};
  std::vector<double> y, block, variety;
  std::vector<double> sum(3, 0.0);
  std::vector<double> u(5);
  for (double& e : u) e = 2.0 * r.normal();
  for (int b = 0; b < 5; ++b)
    for (int v = 0; v < 3; ++v) {
      const double x = 40.0 + 3.0 * v + u[std::size_t(b)] + r.normal();
      y.push_back(x);
      block.push_back(b + 1);
      variety.push_back(v + 1);
      sum[std::size_t(v)] += x;
    }
  Api_fit fit({{"y", y}, {"block", block, 5}, {"variety", variety, 3, 1, R"(, "factor_labels": ["A", "NA", "C"])"}});
  fit.process(R"({"response": "y", "fixed": "mu + variety", "random": "block"})",
              test::fit_options(30, "na_level"), R"(, "predict": {"classify": "variety"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<std::string> solution_labels = fit.strings("TABLE_SLN:LABEL");
  const std::vector<std::string> predicted = fit.strings("TABLE_PREDICT_1:LABEL_1");
  ASSERT_EQ(predicted.size(), 3u) << fit.json("TABLE_PREDICT_1");
  EXPECT_EQ(predicted[1], "Level_2") << fit.json("TABLE_PREDICT_1:LABEL_1");
  std::size_t named = 0;
  for (const std::string& l : solution_labels) {
    EXPECT_EQ(l.find("Class"), std::string::npos) << l;
    if (l.find("variety") != std::string::npos && l.find("Level_2") != std::string::npos) ++named;
  }
  EXPECT_EQ(named, 1u) << fit.json("TABLE_SLN:LABEL");
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  ASSERT_EQ(value.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(value[k], sum[k] / 5.0, 1e-8) << predicted[k];
}

}  // namespace
}  // namespace tarvex
