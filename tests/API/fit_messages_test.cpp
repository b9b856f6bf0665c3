// The messages of a fit stay readable as "ERROR_INFORMATION" while the host
// reads the fit's outputs afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fit.hpp"
#include "block_trial.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

using Blocks = test::Block_trial;

// 36 plots in 6 blocks: y = 10 + block effect + noise.
Blocks blocks() {
  return test::block_trial({.seed = 2718, .blocks = 6, .plots = 36, .mean = 10.0, .block_sd = 2.0});
}

TEST(FitMessages, ReadingOutputsKeepsTheFitsMessages) {
  const Blocks d = blocks();
  Api_fit fit({{"y", d.y}, {"b", d.b, 6}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["b"]}})",
              test::fit_options(30, "fit_messages"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::string after_fit = fit.messages();
  ASSERT_NE(after_fit.find("36 records retained of 36 read"), std::string::npos) << after_fit;
  // Every kind of read the host makes after the fit.
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
  EXPECT_FALSE(fit.json("TABLE_VARCOMP").empty());
  EXPECT_FALSE(fit.json("AVAILABLE_OUTPUT").empty());
  EXPECT_EQ(fit.real_output("TABLE_SLN:EFFECT").size(), 7u);
  int flag = -1, st = -1;
  ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(fit.json("OPTIONAL:TABLE_NOT_THERE").c_str(), "");
  EXPECT_EQ(fit.messages(), after_fit);
  // A read that itself fails replaces them with its own message, which the
  // host needs to see why the read failed.
  double wrong = 0.0;
  ctvq_output_real_scalar(&st, &fit.h, "SCALAR_CONVERGENCE_FLG", 22, &wrong);
  EXPECT_NE(st, 0);
  EXPECT_NE(fit.messages().find("SCALAR_CONVERGENCE_FLG"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
