// Predict statements of a fit job through the C interface: each faulty
// statement stops the job with its own message, the warnings of a usable
// statement are given, and a statement that names something outside the
// model is skipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;

// The requests were read without a terminating error: the job went on to
// the fit, or stopped where the prediction design of this build refuses
// what a statement asks for (that message names the design stage).
bool read_through(Api_fit& fit, const std::string& m) {
  return m.find("the prediction design stage (g5vprd)") != std::string::npos ||
         fit.json("SCALAR_FINAL_MESSAGE").find("LogL") != std::string::npos;
}

// 24 records: y, a covariate x in [10, 20], factors A (3 levels), B (4) and
// C (2, not in the model).
Api_fit small_trial() {
  test::Portable_random rng{4811};
  std::vector<double> y, x, a, b, c;
  for (int i = 0; i < 24; ++i) {
    a.push_back(1 + i % 3);
    b.push_back(1 + (i / 3) % 4);
    c.push_back(1 + i % 2);
    x.push_back(10.0 + static_cast<double>(i % 11));
    y.push_back(5.0 + a.back() + 0.3 * x.back() + rng.normal());
  }
  return Api_fit({{"y", y}, {"x", x}, {"A", a, 3}, {"B", b, 4}, {"C", c, 2}});
}

constexpr const char* small_model = R"({"response": "y", "fixed": {"terms": ["mu", "x", "A", "B"]}})";

struct Case {
  std::string name;
  std::string predict;  // the job's "predict" member
  std::string message;  // a message the job gives
  bool stops_at_design = false;  // read without a terminating error
};

TEST(PredictRequestsFit, FaultyStatementsStopWithTheirMessage) {
  const std::vector<Case> cases = {
      {"unknown classify term", R"([{"classify": "Z"}])", "invalid term supplied in predict classify statement, Z is unknown"},
      {"model function outside the model in an interaction", R"([{"classify": "pol(x,2):A"}])",
       "invalid term supplied in predict classify statement, pol(x,2) is unknown"},
      {"classify factor outside the model", R"([{"classify": "C"}])", "C does not appear in the model"},
      {"no classify", R"([{"average": "A"}])", "missing key classify"},
      {"unknown option", R"([{"classify": "A", "options": {"dec": 3, "colour": true, "debug": true}}])",
       "predict[1].options.colour is an unknown key"},
      {"unknown link", R"([{"classify": "A", "options": {"link": "logitx"}}])", "logitx is an invalid value for options.link"},
      {"average of a factor outside the model", R"([{"classify": "A", "average": "C"}])",
       "C in the predict average statement, is not a classifying factor in the model"},
      {"averaged twice", R"([{"classify": "A", "average": "B", "present": "B"}])",
       "B is already in a predict average or present list"},
      {"average after present", R"([{"classify": "A", "present": "B", "average": "B"}])",
       "B is already in a predict average, present or via lists"},
      {"present outside the model", R"([{"classify": "A", "present": "C"}])",
       "C in predict present statement, is not a term in the model"},
      {"prwts without present", R"([{"classify": "A", "prwts": [1, 2]}])",
       "there is a problem with the predict present statement"},
      {"associate of one factor", R"([{"classify": "A", "associate": ["A"]}])",
       "the predict associate statement requires more than one member"},
      {"associate of a covariate", R"([{"classify": "A", "associate": ["A", "x"]}])",
       "invalid term x in associate statement"},
      {"associate of a factor outside the model", R"([{"classify": "A", "associate": ["A", "C"]}])",
       "the term C in the predict associate statement, is not in the model"},
      {"level values outside the data", R"([{"classify": "A", "levels": [0, 2, 5]}])",
       "predict level value of 0 for A is outside the range of the data [1, 3]", true},
      {"covariate values outside the data", R"([{"classify": "x", "levels": [5, 15, 25, 30, 40]}])",
       "4 of the 5 prediction levels for x are outside the range of the data [10, 20]", true},
      {"conflicting print kinds", R"([{"classify": "A", "options": {"est": true, "nonest": true}}])",
       "value supplied for options.nonest has been ignored, probably due to duplicate or conflicting values being supplied",
       true},
      {"plot option", R"([{"classify": "A", "options": {"plot": true}}])",
       "the options.plot key is not implemented and will be ignored", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit = small_trial();
    fit.process(small_model, test::fit_options(5, "predreq"), R"(, "predict": )" + c.predict);
    const std::string m = fit.messages();
    EXPECT_NE(fit.status, 0);
    EXPECT_TRUE(has_line(m, c.message)) << m;
    EXPECT_EQ(read_through(fit, m), c.stops_at_design) << m;
  }
}

// A second out-of-range value of a factor gives its own warning; a
// statement after the eleventh is not checked against the data.
TEST(PredictRequestsFit, RangeWarningsPerValueAndOnlyForTheFirstStatements) {
  Api_fit fit = small_trial();
  std::string predict = R"([{"classify": "A", "levels": [0, 2, 5]})";
  for (int i = 2; i <= 12; ++i) predict += R"(, {"classify": "x", "levels": [)" + std::to_string(i) + "]}";
  fit.process(small_model, test::fit_options(5, "predreq"), R"(, "predict": )" + predict + "]");
  const std::string m = fit.messages();
  EXPECT_TRUE(has_line(m, "predict level value of 0 for A is outside the range of the data [1, 3]")) << m;
  EXPECT_TRUE(has_line(m, "predict level value of 5 for A is outside the range of the data [1, 3]")) << m;
  EXPECT_TRUE(has_line(m, "predict level value of 11 for x is outside the range of the data [10, 20]") == false);
  EXPECT_TRUE(has_line(m, "predict level value of 9 for x is outside the range of the data [10, 20]")) << m;
  EXPECT_FALSE(has_line(m, "predict level value of 12 for x is outside the range of the data [10, 20]")) << m;
  EXPECT_TRUE(read_through(fit, m)) << m;
}

// An association of more than 8 factors would not fit the positions the
// tables keep for it: it is refused.
TEST(PredictRequestsFit, AnAssociationOfMoreThanEightFactorsIsRefused) {
  std::vector<Api_fit::Column> cols;
  test::Portable_random rng{77};
  const int n = 40;
  std::vector<double> y;
  for (int i = 0; i < n; ++i) y.push_back(rng.normal());
  cols.push_back({"y", y});
  std::string terms = R"("mu")", names;
  for (int k = 1; k <= 9; ++k) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(1 + i % (k + 1));
    cols.push_back({"F" + std::to_string(k), v, k + 1});
    terms += R"(, "F)" + std::to_string(k) + "\"";
    names += std::string(k > 1 ? ", " : "") + "\"F" + std::to_string(k) + "\"";
  }
  const std::string model = R"({"response": "y", "fixed": {"terms": [)" + terms + "]}}";
  {
    Api_fit fit(cols);
    fit.process(model, test::fit_options(5, "predreq"), R"(, "predict": [{"classify": "F1", "associate": [)" + names + "]}]");
    const std::string m = fit.messages();
    EXPECT_TRUE(has_line(m, "the predict associate statement lists 9 factors; at most 8 factors can be associated")) << m;
    EXPECT_FALSE(read_through(fit, m)) << m;
  }
  {
    // Eight are accepted; these factors are crossed, not nested, so the
    // data scan finds the second one under two levels of the first and no
    // prediction is formed.
    Api_fit fit(cols);
    const std::string eight = names.substr(0, names.rfind(','));
    fit.process(model, test::fit_options(5, "predreq"), R"(, "predict": [{"classify": "F1", "associate": [)" + eight + "]}]");
    const std::string m = fit.messages();
    EXPECT_TRUE(has_line(m, "this predict associate list applies to all predictions")) << m;
    EXPECT_TRUE(has_line(m, "nesting error detected in predict with nested factor 2")) << m;
    EXPECT_TRUE(read_through(fit, m)) << m;
  }
}

// A term-selection list that names a factor outside the model skips its
// statement with a warning; with every statement skipped the fit runs.
TEST(PredictRequestsFit, SelectionOfANonTermSkipsTheStatement) {
  Api_fit fit = small_trial();
  fit.process(small_model, test::fit_options(20, "predreq"), R"(, "predict": [{"classify": "A", "ignore": ["C"]}])");
  const std::string m = fit.messages();
  EXPECT_TRUE(has_line(m, "in predict ignore statement, C is not a term in the model")) << m;
  EXPECT_FALSE(has_line(m, "the prediction design stage (g5vprd) is not available in this build")) << m;
  EXPECT_TRUE(has_line(m, "forming 9 equations: 9 dense")) << m;
}

}  // namespace
}  // namespace tarvex
