// The model-term summary of a fit through the C interface, on the listing
// of the job's file root: the column of the model's offset variable is
// described as "Offset" (beside the response's "Variate" and the weights'
// "Weight"), with its counts and statistics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "handle_type.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

// The listing line of the summary row that starts with the variable's name.
std::string row_of(const std::string& listing, const std::string& name) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string number, word;
    if (words >> number >> word && word == name && number.find_first_not_of("0123456789") == std::string::npos)
      return line;
  }
  return {};
}

TEST(TermSummaryFit, OffsetAndWeightColumnsAreDescribed) {
  test::Portable_random g{808};
  const int n = 24;
  std::vector<double> y, x, o, w;
  for (int i = 0; i < n; ++i) {
    x.push_back(g.normal());
    o.push_back(0.5 + i % 4);
    w.push_back(1.0 + (i % 3));
    y.push_back(1.0 + o.back() + 0.4 * x.back() + g.normal());
  }
  Api_fit fit({{"y", y}, {"x", x}, {"o", o}, {"w", w}});
  ASSERT_TRUE(fit.output_to_files());
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "term_summary_offset";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "weights": "w", "options": {"offset": "o"}})",
              R"({"maxiterations": 10, "tmp_file_root": ")" + dir.string() + "/\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  std::ifstream in(dir / ".tvq");
  const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Offset 0.5, 1.5, 2.5, 3.5 six times each: mean 2, sample SD sqrt(30/23).
  const std::string offset = row_of(listing, "o");
  EXPECT_NE(offset.find("Offset"), std::string::npos) << listing;
  EXPECT_NE(offset.find("0.5000"), std::string::npos) << offset;
  EXPECT_NE(offset.find("2.000"), std::string::npos) << offset;
  EXPECT_NE(offset.find("3.500"), std::string::npos) << offset;
  EXPECT_NE(offset.find("1.142"), std::string::npos) << offset;
  EXPECT_NE(row_of(listing, "w").find("Weight"), std::string::npos) << listing;
  EXPECT_NE(row_of(listing, "y").find("Variate"), std::string::npos) << listing;
  // The covariate keeps its own row without a description.
  EXPECT_EQ(row_of(listing, "x").find("Offset"), std::string::npos) << listing;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex
