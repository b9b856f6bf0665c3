// The notes and warnings of everyday fits through the exported C interface:
// a random intercept and slope per subject, and a genomic BLUP on a
// relationship matrix read from a file, give the checks that guard their
// set-up no cause to warn, and warn where the model gives one (a declared
// level count that differs from the matrix order). With result files on,
// the listing holds each message once, however often the job prints the
// messages so far, and the host still reads every one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "relationship_file_writers.hpp"
#include "reml_reference.hpp"
#include "result_files.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;

const char* const confusion = "probable confusion reporting variance components";
const char* const discrepancy = "there is a discrepancy between the number of levels for line and the structure order";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
    out.push_back(text.substr(at, end - at));
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// How many listing lines show the message: its text after the 10-character
// kind prefix (" Warning: ", "        : ", ...).
long listed_times(const std::vector<std::string>& listing, const std::string& message) {
  return std::count_if(listing.begin(), listing.end(),
                       [&](const std::string& l) { return l.size() > 10 && l.substr(10) == message; });
}

// Random intercepts and slopes of 500 subjects, each measured on days 0-3,
// intercept SD 2, slope SD 0.6, correlation 0.3, residual SD 1.5.
TEST(FitNotices, RandomInterceptsAndSlopesGiveNoConfusionWarning) {
  test::Portable_random r{1931};
  constexpr int subjects = 500;
  std::vector<double> y, day, subject;
  for (int s = 1; s <= subjects; ++s) {
    const double z1 = r.normal(), z2 = r.normal();
    const double a = 2.0 * z1, b = 0.6 * (0.3 * z1 + std::sqrt(1.0 - 0.09) * z2);
    for (int d = 0; d < 4; ++d) {
      y.push_back(10.0 + a + (1.0 + b) * d + 1.5 * r.normal());
      day.push_back(d);
      subject.push_back(s);
    }
  }
  const std::string root = test::result_root("fitnotices_", "slopes");
  Api_fit fit({{"y", y}, {"day", day}, {"subject", subject, subjects}});
  ASSERT_TRUE(fit.output_to_files());
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "day"]},)"
              R"J( "random": "str(subject + subject:day, us(2):id(subject))"})J",
              R"({"maxiterations": 40})", R"(, "api_options": {"tmp_file_root": ")" + root + "\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos);
  const std::vector<std::string> messages = lines_of(fit.messages());
  EXPECT_FALSE(has(messages, confusion)) << fit.messages();
  // The rows of the table: the residual and the three elements of the
  // 2 x 2 matrix, each component once.
  EXPECT_EQ(fit.strings("TABLE_VARCOMP:LABEL"),
            (std::vector<std::string>{"Residual!SCA_V", "us(2):id(subject)!2_1_1!US_G",
                                      "us(2):id(subject)!2_2_1!US_C", "us(2):id(subject)!2_2_2!US_G"}));
  EXPECT_EQ(listed_times(test::read_lines(root + ".tvq"), confusion), 0);
}

// A relationship matrix among 40 lines (0.6 AR1(0.7) + 0.4 I) and two
// records on each of the first `recorded`, genetic variance 1.5, residual
// variance 1.
struct Lines {
  static constexpr int ids = 40;
  Mat G{ids, ids};
  std::vector<double> y, id;
};

Lines simulated_lines(int recorded) {
  Lines d;
  const Mat a = test::ar1_matrix(Lines::ids, 0.7);
  for (int i = 1; i <= Lines::ids; ++i)
    for (int j = 1; j <= Lines::ids; ++j) d.G(i, j) = 0.6 * a(i, j) + (i == j ? 0.4 : 0.0);
  test::Portable_random r{3301};
  const std::vector<double> u = test::cholesky_draw(d.G, [&] { return r.normal(); });
  for (int i = 1; i <= recorded; ++i)
    for (int k = 0; k < 2; ++k) {
      d.id.push_back(i);
      d.y.push_back(20.0 + std::sqrt(1.5) * u[std::size_t(i - 1)] + r.normal());
    }
  return d;
}

// The notice compares a level count that the job gives with the matrix
// order; a factor described without a count (or a variate) has none until
// the data are read. Every fit is the dense REML fit with G, and the
// listing holds each of its messages once.
TEST(FitNotices, AGenomicFitGivesTheLevelNoticeOnlyForADeclaredCount) {
  struct Case {
    const char* name;
    int recorded;  // lines with records, from line 1
    int levels;    // the declared level count, 0 for none
    const char* field_type;
    const char* continuation;  // the notice's figures; nullptr: no notice
  };
  const Case cases[] = {
      {"all 40 levels declared", 40, 40, "", nullptr},
      {"an integer factor without a count", 40, 0, "vt_integer_factor", nullptr},
      {"a variate", 40, 0, "", nullptr},
      {"32 levels declared", 32, 32, "", "number of levels = 32, structure order = 40"},
  };
  // The dense fits, one per set of records.
  const test::Gblup_reference all = [] {
    const Lines d = simulated_lines(40);
    return test::gblup_dense_reml(d.y, d.id, Lines::ids, d.G);
  }();
  const test::Gblup_reference some = [] {
    const Lines d = simulated_lines(32);
    return test::gblup_dense_reml(d.y, d.id, Lines::ids, d.G);
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lines d = simulated_lines(c.recorded);
    const test::Gblup_reference& ref = c.recorded == 40 ? all : some;
    const std::string root = test::result_root("fitnotices_", std::string("giv_") + std::to_string(c.levels) +
                                                                  (c.field_type[0] != '\0' ? "_typed" : ""));
    test::write_text_sparse(root + ".grm", d.G);
    const std::string extra =
        c.field_type[0] != '\0' ? std::string(R"(, "field_type": ")") + c.field_type + "\"" : std::string();
    Api_fit fit({{"y", d.y}, {"line", d.id, c.levels, 1, extra}});
    ASSERT_TRUE(fit.output_to_files());
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["line", 1],)j"
                R"j( "already_processed": true}]}})j",
                R"({"maxiterations": 40, "extra": 3})",
                R"(, "api_options": {"tmp_file_root": ")" + root + R"("}, "grm_file": {"name": ")" + root + R"(.grm"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos) << fit.messages();
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-5);
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u);
    EXPECT_NEAR(sigma[0], ref.theta[0], 2e-5 * ref.theta[0]);
    EXPECT_NEAR(sigma[1], ref.theta[1], 2e-5 * ref.theta[1]);

    const std::vector<std::string> messages = lines_of(fit.messages());
    const std::string notice = std::string("when processing giv(line,1), ") + discrepancy;
    EXPECT_EQ(has(messages, notice), c.continuation != nullptr) << fit.messages();
    if (c.continuation != nullptr) {
      EXPECT_TRUE(has(messages, c.continuation)) << fit.messages();
    }

    // Every message of the set-up and the fit is listed once; those the
    // job adds after its last print (the closing classification) at most once.
    const std::vector<std::string> tvq = test::read_lines(root + ".tvq");
    const std::vector<std::string> setup = {notice, "GRM 1: Inversion ----------------------------",
                                            std::to_string(2 * c.recorded) + " records retained of " +
                                                std::to_string(2 * c.recorded) + " read"};
    for (const std::string& m : setup) {
      if (!has(messages, m)) continue;
      SCOPED_TRACE(m);
      EXPECT_EQ(listed_times(tvq, m), 1) << test::joined(tvq);
    }
    for (const std::string& m : messages) {
      SCOPED_TRACE(m);
      EXPECT_LE(listed_times(tvq, m), 1) << test::joined(tvq);
    }
  }
}

}  // namespace
}  // namespace tarvex
