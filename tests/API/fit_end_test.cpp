// How a fit ends, through the C interface: a residual degrees-of-freedom
// adjustment that leaves none is refused; a host's abort keeps the results
// of the last complete iteration readable beside the abort message; and
// the closing notices about non-normal likelihoods and AI-matrix
// singularities are given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "iteration/aiwork.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace {

int g_traces = 0;
int g_abort_at = 0;

extern "C" void abort_monitor(std::int32_t* status, const char* text, std::uint64_t length) {
  const std::string t(text, static_cast<std::size_t>(length) - 1);
  *status = 0;
  if (t.find(R"("moninfo_type":"trace")") == std::string::npos) return;
  ++g_traces;
  if (g_traces == g_abort_at) *status = 1;
}

}  // namespace

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;

// 12 groups of 6 records, group variance 4, residual variance 9.
struct One_way {
  int groups = 12, per_group = 6;
  std::vector<double> y, g, counts;
};

One_way one_way() {
  test::Portable_random r{2718};
  One_way d;
  for (int j = 0; j < d.groups; ++j) {
    const double a = 2.0 * r.normal();
    for (int k = 0; k < d.per_group; ++k) {
      d.y.push_back(10.0 + a + 3.0 * r.normal());
      d.g.push_back(j + 1);
      d.counts.push_back(r.poisson(std::exp(1.0 + 0.3 * a)));
    }
  }
  return d;
}

const char* const one_way_model = R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})";

std::string options_with(const std::string& extra) {
  std::string o = test::fit_options(40, "fit_end");
  return o.substr(0, o.size() - 1) + ", " + extra + "}";
}

// 72 records less one mean leave 71 residual degrees of freedom.
TEST(FitEnd, AnAdjustmentThatLeavesNoResidualDegreesOfFreedomIsRefused) {
  const One_way d = one_way();
  struct Case {
    const char* name;
    int df;
    int left;
  };
  for (const Case& c : {Case{"none left", -71, 0}, Case{"negative", -125, -54}}) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"g", d.g, d.groups}});
    fit.process(one_way_model, options_with(R"("df": )" + std::to_string(c.df)));
    EXPECT_EQ(fit.status, 4);
    EXPECT_NE(fit.messages().find("the residual degrees of freedom adjustment (option df = " + std::to_string(c.df) +
                                  ") leaves " + std::to_string(c.left) +
                                  " residual degrees of freedom of the 71 the data give; choose an adjustment "
                                  "that leaves at least 1"),
              std::string::npos)
        << fit.messages();
    EXPECT_EQ(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
  }
  // An adjustment that leaves some is taken: sigma^2 is y'Py over the
  // adjusted count.
  Api_fit fit({{"y", d.y}, {"g", d.g, d.groups}});
  fit.process(one_way_model, options_with(R"("df": -11)"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  int df = 0, st = -1;
  ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_DF", 9, &df);
  EXPECT_EQ(df, 60);
}

// The host's monitor answers the third trace with an abort: the fit stops
// there, says so, and its results (those of iteration 3) stay readable.
TEST(FitEnd, AHostAbortKeepsTheLastCompleteIterationsResults) {
  const One_way d = one_way();
  Api_fit fit({{"y", d.y}, {"g", d.g, d.groups}});
  int st = -1;
  ctvq_register_function(&st, &fit.h, reinterpret_cast<void*>(&abort_monitor), "MONITOR_FUNCTION", 16);
  ASSERT_EQ(st, 0);
  g_traces = 0;
  g_abort_at = 3;
  fit.process(one_way_model, test::fit_options(40, "fit_end"));
  g_abort_at = 0;
  EXPECT_EQ(g_traces, 3);
  EXPECT_EQ(fit.status, -5) << fit.messages();
  EXPECT_NE(fit.messages().find("User sent an abort code"), std::string::npos) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("JOB ABORTED by USER"), std::string::npos);
  int flag = -1;
  ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
  EXPECT_EQ(flag, 0);
  // The scalars are those of the third (last traced) iteration.
  const std::vector<double> trace_logl = fit.real_output("TABLE_TRACE:LOGL");
  ASSERT_EQ(trace_logl.size(), 3u);
  EXPECT_EQ(fit.real_scalar("SCALAR_LOGLIK"), trace_logl[2]);
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u);
  EXPECT_GT(sigma[0], 0.0);
  EXPECT_GT(sigma[1], 0.0);
}

// A Poisson fit's LogL is that of its working model; a fit whose two random
// terms have the same design has a singular AI matrix.
TEST(FitEnd, ClosingNoticesAreGiven) {
  const One_way d = one_way();
  struct Case {
    const char* name;
    std::string model;
    std::string notice;
  };
  const std::vector<Case> cases{
      {"non-normal",
       R"J({"response": "n", "family": "poisson()", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})J",
       "while convergence of the LogL value indicates that the model has stabilized, its value CANNOT be used to "
       "formally test differences between Generalized Linear (Mixed) Models"},
      {"AI singular", R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g", "h"]}})",
       " singularities in AI matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"n", d.counts}, {"g", d.g, d.groups}, {"h", d.g, d.groups}});
    fit.process(c.model, test::fit_options(40, "fit_end"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.messages().find(c.notice), std::string::npos) << fit.messages();
  }
  // A normal fit gives neither.
  Api_fit fit({{"y", d.y}, {"g", d.g, d.groups}});
  fit.process(one_way_model, test::fit_options(40, "fit_end"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_EQ(fit.messages().find("CANNOT be used"), std::string::npos);
  EXPECT_EQ(fit.messages().find("singularities in AI matrix"), std::string::npos);
}

// The texts of the closing notices, by case.
TEST(FitEnd, ClosingNoticeTexts) {
  struct Case {
    const char* name;
    End_of_fit_notices in;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases{
      {"US modified, EM update 1", {.us_modifications = 3, .emflag = 1},
       {"US structures were modified 3 times to make them positive definite",
        "if the structure has been fixed [flagged by B], it may not have converged to a maximum likelihood solution",
        "used Iterated EM update when AI update unacceptable, you could try negative definite US or XFA instead"}},
      {"US modified, directive flavour, EM update 18", {.us_modifications = 12, .emflag = 18, .sa_like = true},
       {"US structures were modified 12 times to make them positive definite",
        "if the structure has been fixed [flagged by B], it may not have converged to a maximum likelihood solution",
        "used !EMFLAG 18 One EM and one PXEM update when AI update unacceptable, you could try !GU (negative definite "
        "US) or use XFA instead"}},
      {"negative pivots and AI singularities", {.negative_pivots = 2, .ai_singularities = 1},
       {"the singularity count includes 2 equation(s) with negative pivot(s)", "1 singularities in AI matrix"}},
      {"nothing to say", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    end_of_fit_notices(errh, c.in);
    end_of_fit_singularity_notices(errh, c.in);
    ASSERT_EQ(errh.count, static_cast<std::int64_t>(c.texts.size()));
    for (std::size_t i = 0; i < c.texts.size(); ++i)
      EXPECT_EQ(errh.message(static_cast<std::int64_t>(i + 1)).message, c.texts[i]);
  }
}

}  // namespace
}  // namespace tarvex
