// Notices about the order of factor levels and about centring, through the
// C interface: an ordered residual structure on an integer factor whose
// codes (numbered by first appearance) do not follow the values is warned
// about, naming the factor and the first pair out of order; a factor whose
// codes do follow the values gets no note. The centring suggestion is given
// only for a covariate the model fits.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Portable_random;

std::string options(const std::string& id) {
  return R"({"maxiterations": 30, "tmp_file_root": ")" + testing::TempDir() + "ordered_levels_" + id + "\"}";
}

// 8 subjects by 5 times, sorted by subject then time; the residuals follow
// an AR(1) along time within each subject.
struct Records {
  std::vector<double> y, sub, time, year;
};
Records simulate(std::uint64_t seed) {
  Portable_random r{seed};
  Records d;
  for (int s = 1; s <= 8; ++s) {
    double e = r.normal();
    for (int t = 1; t <= 5; ++t) {
      if (t > 1) e = 0.6 * e + 0.8 * r.normal();
      d.sub.push_back(s);
      d.time.push_back(t);
      d.year.push_back(2000.0 + s + t);
      d.y.push_back(10.0 + 0.5 * t + 2.0 * e);
    }
  }
  return d;
}

const char* integer_factor = R"(, "field_type": "vt_integer_factor")";
const char* level_numbers = R"(, "field_type": "vt_integer_factor_1_to_n")";
const char* sorted_integer_factor = R"(, "field_type": "vt_integer_factor", "sort": true)";

TEST(OrderedLevelNotices, IntegerFactorCodesOutOfOrderUnderAr1) {
  struct Case {
    const char* name;
    bool swap_first_two;     // the first subject's times 1 and 2 change places
    const char* time_type;
    const char* residual;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"sorted integer factor", false, integer_factor, "sub:ar1(time)", false},
      {"swapped integer factor", true, integer_factor, "sub:ar1(time)", true},
      {"swapped level numbers", true, level_numbers, "sub:ar1(time)", false},
      {"swapped integer factor, levels sorted", true, sorted_integer_factor, "sub:ar1(time)", false},
      // Without an ordered structure the order of the codes does not matter.
      {"swapped integer factor, unstructured", true, integer_factor, "sub:idv(time)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records d = simulate(2026);
    if (c.swap_first_two) {
      std::swap(d.y[0], d.y[1]);
      std::swap(d.time[0], d.time[1]);
    }
    Api_fit fit({{"y", d.y}, {"sub", d.sub, 8, 1, integer_factor}, {"time", d.time, 5, 1, c.time_type}});
    fit.process(R"j({"response": "y", "fixed": "mu", "residual": ")j" + std::string(c.residual) + "\"}",
                options(std::string(c.swap_first_two ? "s" : "o") + (c.warned ? "w" : "n")));
    const std::string m = fit.messages();
    EXPECT_EQ(m.find("labelled factor"), std::string::npos) << m;
    const std::string warning = "the levels of time are not in numeric order (level 1 is 2 but level 2 is 1)";
    if (c.warned) {
      EXPECT_NE(m.find(warning), std::string::npos) << m;
      EXPECT_NE(m.find("declare time as vt_integer_factor_1_to_n"), std::string::npos) << m;
      EXPECT_NE(fit.errors().find(R"("etype":"warning")"), std::string::npos) << fit.errors();
    } else {
      EXPECT_EQ(m.find("numeric order"), std::string::npos) << m;
    }
  }
}

// The warned fit is a different model: the swapped codes put the first
// subject's times in the order 2, 1, 3, 4, 5. Its log-likelihood differs
// from the fit with the level numbers, which equals the sorted data's.
TEST(OrderedLevelNotices, SwappedCodesChangeTheAr1Fit) {
  Records sorted = simulate(2026);
  Records swapped = sorted;
  std::swap(swapped.y[0], swapped.y[1]);
  std::swap(swapped.time[0], swapped.time[1]);
  auto loglik = [](const Records& d, const char* type, const std::string& id) {
    Api_fit fit({{"y", d.y}, {"sub", d.sub, 8, 1, integer_factor}, {"time", d.time, 5, 1, type}});
    fit.process(R"j({"response": "y", "fixed": "mu", "residual": "sub:ar1(time)"})j", options(id));
    return fit.real_scalar("SCALAR_LOGLIK");
  };
  const double reference = loglik(sorted, level_numbers, "ref");
  EXPECT_NEAR(loglik(swapped, level_numbers, "num"), reference, 1e-6);
  EXPECT_NEAR(loglik(sorted, integer_factor, "int"), reference, 1e-6);
  EXPECT_NEAR(loglik(swapped, sorted_integer_factor, "srt"), reference, 1e-6);
  EXPECT_GT(std::abs(loglik(swapped, integer_factor, "swp") - reference), 0.1);
}

TEST(OrderedLevelNotices, CentringSuggestedOnlyForAModelCovariate) {
  const Records d = simulate(7);
  struct Case {
    const char* name;
    const char* fixed;
    bool suggested;
  };
  const std::vector<Case> cases = {
      {"year in the model", "mu + year", true},
      {"year only in the data", "mu", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"year", d.year}});
    fit.process(R"j({"response": "y", "fixed": ")j" + std::string(c.fixed) + "\"}", options(c.suggested ? "cy" : "cn"));
    const std::string m = fit.messages();
    const bool given = m.find("if year is fitted as a covariate, it should be centred first") != std::string::npos;
    EXPECT_EQ(given, c.suggested) << m;
  }
}

}  // namespace
}  // namespace tarvex
