// Odd but plausible generalised-linear-model jobs driven through the C
// interface: every family with every link, odd category counts, degenerate
// and non-finite responses, bad binomial totals, dispersions, offsets and
// quadrature set-ups. Whatever the job, the process call returns with one of
// the library's status values, and a job it stops explains itself with a
// message; where the library is known to refuse a case, the case names the
// message it must give. Run under the sanitizers this is the check that no
// such job crashes, leaks or reads out of bounds.
#include "api_fit.hpp"
#include "portable_random.hpp"
#include "tarvex_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;
using test::Portable_random;

constexpr int records = 24;
constexpr int groups = 6;  // four consecutive records each
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The dataset of every case, by variable name, before the case's edit.
using Data = std::map<std::string, Api_fit::Column>;

Data base_data() {
  Portable_random r{31337};
  Data d;
  const auto add = [&d](const std::string& name, int levels = 0) { d[name] = {name, {}, levels}; };
  for (const char* v : {"y", "yb", "n", "p", "w", "c", "x", "one", "o"}) add(v);
  add("g", groups);
  add("g1", 1);              // a factor of one level
  add("gwide", 30);          // more levels than records
  add("gmixed", groups);     // groups not in runs
  d["z"] = {"z", {}, 0, 3};  // three columns: the first term of a two-coefficient quadrature
  std::vector<double> z2, z3;
  for (int i = 0; i < records; ++i) {
    const int group = 1 + i / (records / groups);
    const double x = 2.0 * r.uniform() - 1.0, u = 0.5 * r.normal();
    const int total = 1 + i % 4;
    d["y"].values.push_back(r.poisson(std::exp(0.5 + 0.4 * x + u)));
    d["yb"].values.push_back(r.binomial(total, 1.0 / (1.0 + std::exp(-(0.2 + 0.8 * x + u)))));
    d["n"].values.push_back(total);
    d["p"].values.push_back(r.uniform() < 0.5 ? 1.0 : 0.0);
    d["w"].values.push_back(std::exp(0.3 + 0.2 * x + 0.3 * r.normal()));
    d["c"].values.push_back(1.0 + i % 3);
    d["x"].values.push_back(x);
    d["one"].values.push_back(1.0);
    d["o"].values.push_back(0.1 * (i % 5));
    d["g"].values.push_back(group);
    d["g1"].values.push_back(1.0);
    d["gwide"].values.push_back(1.0 + i);
    d["gmixed"].values.push_back(1.0 + i % groups);
    d["z"].values.push_back(1.0);
    z2.push_back(x);
    z3.push_back(0.5 * x * x);
  }
  d["z"].values.insert(d["z"].values.end(), z2.begin(), z2.end());
  d["z"].values.insert(d["z"].values.end(), z3.begin(), z3.end());
  // Two variables that only describe make the description as long as the
  // columns (z, the last, spans three).
  for (const char* pad : {"zz1", "zz2"}) d[pad] = {pad, {}, 0, 1};
  return d;
}

std::string options(int maxiterations = 4) {
  return test::fit_options(maxiterations, "glm_job_robustness");
}

struct Outcome {
  int status;
  std::string messages;
};

// Every variable names its dataset columns (a variable without values only
// describes, and names the first).
std::vector<Api_fit::Column> columns_of(const Data& d) {
  std::vector<Api_fit::Column> columns;
  int next = 1;
  for (const auto& [name, column] : d) {
    Api_fit::Column c = column;
    std::string numbers;
    for (int k = 0; k < (c.values.empty() ? 1 : c.group); ++k)
      numbers += (k > 0 ? ", " : "") + std::to_string(c.values.empty() ? 1 : next++);
    c.extra = R"(, "user_column_number": )" + (c.group > 1 ? "[" + numbers + "]" : numbers);
    columns.push_back(c);
  }
  return columns;
}

Outcome run(const Data& d, const std::string& model, const std::string& opts) {
  Api_fit fit(columns_of(d));
  fit.process(model, opts);
  return {fit.status, fit.messages()};
}

// The status of a process call is 0 or plus or minus one of the message types.
bool documented_status(int s) {
  const int m = s < 0 ? -s : s;
  return m == 0 || (m >= 1 && m <= 6) || m == 999;
}

void check_outcome(const Outcome& o) {
  EXPECT_TRUE(documented_status(o.status)) << o.status;
  if (o.status > 0) {
    bool explained = false;
    for (std::size_t at = 0; at < o.messages.size();) {
      const std::size_t end = o.messages.find('\n', at);
      if (end > at && o.messages.find_first_not_of(' ', at) < end) explained = true;
      at = end == std::string::npos ? o.messages.size() : end + 1;
    }
    EXPECT_TRUE(explained) << "stopped without a message, status " << o.status;
  }
}

// A model with the given response, family text and fixed terms, and extra
// members ("random", "options") as written.
std::string model(const std::string& response, const std::string& family, const std::string& fixed,
                  const std::string& extra = "") {
  return R"({"response": ")" + response + R"(", "family": ")" + family + R"(", "fixed": {"terms": )" + fixed + "}" +
         extra + "}";
}

const std::string mu_x = R"(["mu", "x"])", trait_x = R"(["trait", "x"])", mu_x_one = R"(["mu", "x", "one"])";

// Every family name with every link name, those the family refuses included,
// and names that are no family or link. A link the family does not take is
// replaced by the family's default, which its description names; a link
// name that is no link, and a family name that is no family, are refused.
TEST(GlmJobRobustness, EveryFamilyWithEveryLinkReturnsCleanly) {
  struct Family {
    std::string name, response, fixed, args;
    std::vector<std::string> links;  // the links the family takes
    std::string fallback;            // its description with any other link
  };
  const std::vector<std::string> binary_links{"identity", "logit", "probit", "cloglog"};
  const std::vector<Family> families{
      {"gaussian", "w", mu_x, "", {"identity", "log", "inverse"}, "Normal; Log   Mu=exp(XB), V=S2"},
      {"binomial", "yb", mu_x, ", total = n", binary_links, "Binomial; Logit  Mu=P=1/(1+exp(-XB))"},
      {"poisson", "y", mu_x, "", {"identity", "log", "sqrt"}, "Poisson; Log   Mu=exp(XB) V=Mu"},
      {"gamma", "w", mu_x, "", {"identity", "log", "inverse"}, "Gamma; Inverse   Mu=1/XB=PHI/GAMMA"},
      {"negative_binomial",
       "y",
       mu_x,
       "",
       {"identity", "log", "inverse"},
       "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P"},
      {"cumulative", "c", trait_x, ", k = 2", binary_links, "Cum. Multinomial; Logit  P=1/(1+exp(-XB))"},
      {"multinomial", "c", trait_x, "", binary_links, "Cum. Multinomial; Logit  P=1/(1+exp(-XB))"},
      {"threshold", "c", trait_x, ", k = 2", binary_links, "Cum. Multinomial; Logit  P=1/(1+exp(-XB))"},
      {"weibull", "w", mu_x, "", {}, ""},
  };
  const Data d = base_data();
  for (const Family& f : families) {
    for (const std::string link : {"identity", "logit", "probit", "cloglog", "log", "sqrt", "inverse", "cauchit"}) {
      SCOPED_TRACE(f.name + " " + link);
      const Outcome o = run(d, model(f.response, f.name + "(link = " + link + f.args + ")", f.fixed), options());
      check_outcome(o);
      if (f.name == "weibull") {
        EXPECT_EQ(o.status, 4) << o.messages;
        EXPECT_TRUE(has_line(o.messages, "weibull is not a recogised family name")) << o.messages;
      } else if (link == "cauchit") {
        EXPECT_EQ(o.status, 4) << o.messages;
        EXPECT_TRUE(has_line(o.messages, "cauchit is an invalid value for family.link")) << o.messages;
      } else if (std::find(f.links.begin(), f.links.end(), link) == f.links.end()) {
        EXPECT_TRUE(has_line(o.messages, "distribution and link: " + f.fallback)) << o.messages;
      }
    }
  }
}

// Odd jobs and odd data, one a row. Status 0 in `status` accepts any
// documented status; a message must then be among the messages.
TEST(GlmJobRobustness, OddJobsAndDataReturnCleanly) {
  struct Case {
    std::string name;
    std::function<void(Data&)> edit;
    std::string model;
    int maxiterations = 4;
    int status = 0;
    std::string message;
  };
  const auto fill = [](const char* v, double value) {
    return [v, value](Data& d) { d[v].values.assign(records, value); };
  };
  const auto at = [](const char* v, int record, double value) {
    return [v, record, value](Data& d) { d[v].values[static_cast<std::size_t>(record - 1)] = value; };
  };
  const auto none = [](Data&) {};
  const std::string poisson = "poisson()", binomial = "binomial(total = n)";
  const std::string quad = R"(, "options": {"quadgf": "g")";
  const std::vector<Case> cases{
      // Category counts of the ordinal families.
      {"cumulative k 0", none, model("c", "cumulative(k = 0)", trait_x)},
      {"cumulative k 1", none, model("c", "cumulative(k = 1)", trait_x)},
      {"cumulative k larger than the categories", none, model("c", "cumulative(k = 5)", trait_x)},
      {"multinomial k huge", none, model("c", "multinomial(k = 1000000000)", trait_x)},
      // A threshold is a trait, and the missing-value pattern of a record
      // has one bit per trait.
      {"multinomial k the largest accepted", none, model("c", "multinomial(k = 1000)", trait_x), 1, 4,
       "missing-value patterns are coded for at most 63 traits; this analysis has 1000"},
      {"multinomial k 63", none, model("c", "multinomial(k = 63)", trait_x), 1},
      {"multinomial k negative", none, model("c", "multinomial(k = -3)", trait_x)},
      {"multinomial k not an integer", none, model("c", "multinomial(k = 1.5)", trait_x)},
      {"cumulative response above k + 1", at("c", 5, 7.0), model("c", "multinomial()", trait_x), 4, 4,
       "the response c has the category 7 in record 5; categories are whole numbers from 1 to 3"},
      {"cumulative response 0", at("c", 5, 0.0), model("c", "multinomial()", trait_x), 4, 4,
       "the level 0 of the factor c in record 5 is not a level number from 1 to 3"},
      {"cumulative response negative", at("c", 5, -2.0), model("c", "multinomial()", trait_x), 4, 4,
       "the level -2 of the factor c in record 5 is not a level number from 1 to 3"},
      {"cumulative response not an integer", at("c", 5, 1.5), model("c", "multinomial()", trait_x), 4, 4,
       "the level 1.5 of the factor c in record 5 is not a level number from 1 to 3"},
      {"cumulative response constant", fill("c", 2.0), model("c", "multinomial()", trait_x)},
      {"cumulative response all missing", fill("c", nan), model("c", "multinomial()", trait_x)},
      {"cumulative with quadrature", none, model("c", "multinomial()", trait_x, quad + "}"), 4, 4,
       "Threshold Quadrature not enabled"},
      // Degenerate and non-finite responses.
      {"poisson all zero", fill("y", 0.0), model("y", poisson, mu_x)},
      {"poisson constant", fill("y", 3.0), model("y", poisson, mu_x)},
      {"poisson all missing", fill("y", nan), model("y", poisson, mu_x)},
      {"poisson one NaN", at("y", 3, nan), model("y", poisson, mu_x)},
      {"poisson Inf", at("y", 3, inf), model("y", poisson, mu_x), 4, 4,
       "the value Infinity of y in record 3 (data field 12) is not a finite number"},
      {"poisson minus Inf", at("y", 3, -inf), model("y", poisson, mu_x)},
      {"poisson huge", at("y", 3, 1e300), model("y", poisson, mu_x)},
      {"poisson all huge", fill("y", 1e300), model("y", poisson, mu_x)},
      {"poisson negative", at("y", 3, -1.0), model("y", poisson, mu_x)},
      {"poisson many iterations on all zero", fill("y", 0.0), model("y", poisson, mu_x), 15},
      {"binomial all zero", fill("yb", 0.0), model("yb", binomial, mu_x)},
      {"binomial all at the total", [](Data& d) { d["yb"].values = d["n"].values; }, model("yb", binomial, mu_x)},
      {"binomial proportions all one", fill("p", 1.0), model("p", "binomial()", mu_x)},
      {"binomial Inf", at("yb", 3, inf), model("yb", binomial, mu_x)},
      {"binomial huge", at("yb", 3, 1e300), model("yb", binomial, mu_x)},
      {"gamma zero", at("w", 3, 0.0), model("w", "gamma()", mu_x), 4, 4, "invalid Gamma data value 0 in record 3"},
      {"gamma negative", at("w", 3, -1.0), model("w", "gamma(link = log)", mu_x)},
      {"gamma huge", at("w", 3, 1e300), model("w", "gamma(link = log)", mu_x)},
      {"negative binomial negative", at("y", 3, -1.0), model("y", "negative_binomial()", mu_x)},
      {"negative binomial all zero", fill("y", 0.0), model("y", "negative_binomial()", mu_x)},
      {"gaussian log Inf", at("w", 3, inf), model("w", "gaussian(link = log)", mu_x), 4, 4,
       "the value Infinity of w in record 3 (data field 10) is not a finite number"},
      // Binomial totals.
      {"total zero everywhere", fill("n", 0.0), model("yb", binomial, mu_x)},
      {"total negative", at("n", 3, -2.0), model("yb", binomial, mu_x)},
      {"total missing", at("n", 3, nan), model("yb", binomial, mu_x)},
      {"total Inf", at("n", 3, inf), model("yb", binomial, mu_x)},
      {"total below the count",
       [](Data& d) {
         d["n"].values[2] = 1.0;
         d["yb"].values[2] = 3.0;
       },
       model("yb", binomial, mu_x)},
      {"total not a variable", none, model("yb", "binomial(total = nothere)", mu_x)},
      // Shape and dispersion.
      {"phi 0", none, model("w", "gamma(phi = 0)", mu_x)},
      {"phi negative", none, model("y", "negative_binomial(phi = -2)", mu_x)},
      {"phi huge", none, model("y", "negative_binomial(phi = 1000000000000)", mu_x)},
      {"phi tiny", none, model("w", "gamma(phi = 0.00000001)", mu_x)},
      {"phi a name", none, model("w", "gamma(phi = big)", mu_x)},
      {"dispersion 0", none, model("y", "poisson(dispersion = 0)", mu_x)},
      {"dispersion negative", none, model("y", "poisson(dispersion = -4)", mu_x)},
      {"dispersion huge", none, model("y", "poisson(dispersion = 1000000000000)", mu_x)},
      {"dispersion tiny", none, model("yb", "binomial(total = n, dispersion = 0.00000001)", mu_x)},
      {"dispersion a name", none, model("y", "poisson(dispersion = x)", mu_x)},
      // Offsets.
      {"offset missing", at("o", 3, nan), model("y", poisson, mu_x, R"(, "options": {"offset": "o"})")},
      {"offset Inf", at("o", 3, inf), model("y", poisson, mu_x, R"(, "options": {"offset": "o"})"), 4, 4,
       "the value Infinity of o in record 3 (data field 7) is not a finite number"},
      {"offset huge", at("o", 3, 1e300), model("y", poisson, mu_x, R"(, "options": {"offset": "o"})")},
      {"offset huge negative, binomial", at("o", 3, -1e300),
       model("yb", binomial, mu_x, R"(, "options": {"offset": "o"})")},
      {"offset the response", none, model("y", poisson, mu_x, R"(, "options": {"offset": "y"})")},
      {"offset unknown", none, model("y", poisson, mu_x, R"(, "options": {"offset": "zz"})")},
      // Quadrature set-ups.
      {"quadgf a covariate", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": "x"})")},
      {"quadgf the response", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": "y"})")},
      {"quadgf unknown", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": "zz"})")},
      {"quadgf one level", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": "g1"})")},
      {"quadgf more levels than records", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": "gwide"})")},
      {"quadgf not in runs", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": "gmixed"})"), 4, 4,
       "the records are not sorted by the quadrature grouping factor gmixed: record 7 has level 1, whose records "
       "ended at record 1; sort the records by gmixed"},
      {"quadgf missing in a record", at("g", 3, nan), model("y", poisson, mu_x_one, quad + "}")},
      {"nqp 0", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": 0})")},
      {"nqp 5", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": 5})")},
      {"nqp 15", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": 15})")},
      {"nqp 20", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": 20})")},
      {"nqp 30", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": 30})")},
      {"nqp negative", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": -10})")},
      {"nqp huge", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": 1000000000000})")},
      {"nqp 20 in two dimensions", none,
       model("y", poisson, R"(["mu", "x", "z"])", quad + R"(, "nqp": 20, "zcol": 2})")},
      // A point count without a rule is refused before the group rows sized
      // by it (a million points per group here) are appended.
      {"nqp 1000 in two dimensions", none,
       model("y", poisson, R"(["mu", "x", "z"])", quad + R"(, "nqp": 1000, "zcol": 2})"), 4, 4,
       "qpoint = 1000, expected 10 or 20 when setting up quadrature points"},
      {"zcol 0", none, model("y", poisson, mu_x_one, quad + R"(, "zcol": 0})")},
      {"zcol 2 with one column", none, model("y", poisson, mu_x_one, quad + R"(, "zcol": 2})")},
      {"zcol 3", none, model("y", poisson, mu_x_one, quad + R"(, "zcol": 3})")},
      {"zcol -1", none, model("y", poisson, mu_x_one, quad + R"(, "zcol": -1})")},
      {"quadrature with a random term", none,
       model("y", poisson, mu_x_one, R"(, "random": {"terms": ["g"]})" + quad + "}")},
      {"quadrature, one record per group", [](Data& d) { d["gwide"].levels = records; },
       model("y", poisson, mu_x_one, R"(, "options": {"quadgf": "gwide"})")},
      {"quadrature, maxiterations 1", none, model("yb", binomial, mu_x_one, quad + "}"), 1},
      {"quadrature, gamma", none, model("w", "gamma()", mu_x_one, quad + "}"), 4, 4, "Gamma Quadrature not enabled"},
      {"quadrature, gaussian", none, model("w", "gaussian()", mu_x_one, quad + "}"), 4, 4,
       "the gaussian family cannot be fitted by quadrature: the quadrature grouping factor (quadgf) takes binomial "
       "and poisson families only"},
      {"quadrature, gaussian log", none, model("w", "gaussian(link = log)", mu_x_one, quad + "}"), 4, 4,
       "the gaussian family cannot be fitted by quadrature: the quadrature grouping factor (quadgf) takes binomial "
       "and poisson families only"},
      {"quadrature, negative binomial", none, model("y", "negative_binomial()", mu_x_one, quad + "}"), 4, 4,
       "Negative Quadrature not enabled"},
      {"quadrature, poisson identity", none, model("y", "poisson(link = identity)", mu_x_one, quad + "}"), 4, 4,
       "the Poisson mean went negative (-3.27612949499898) in record 1 at a quadrature point: the identity link "
       "does not keep the mean positive; use the log or sqrt link"},
      {"quadrature, poisson all zero", fill("y", 0.0), model("y", poisson, mu_x_one, quad + "}")},
      {"quadrature, poisson huge", at("y", 3, 1e300), model("y", poisson, mu_x_one, quad + "}")},
      {"quadrature, offset Inf", at("o", 3, inf), model("y", poisson, mu_x_one, quad + R"(, "offset": "o"})"), 4, 4,
       "the value Infinity of o in record 3 (data field 7) is not a finite number"},
      {"quadrature, poisson Inf", at("y", 3, inf), model("y", poisson, mu_x_one, quad + "}"), 4, 4,
       "the value Infinity of y in record 3 (data field 12) is not a finite number"},
      {"quadrature, response all missing", fill("y", nan), model("y", poisson, mu_x_one, quad + "}")},
      {"quadrature, binomial total zero everywhere", fill("n", 0.0), model("yb", binomial, mu_x_one, quad + "}")},
      // Mixed and combined set-ups.
      {"two GLM responses", none,
       R"J({"response": ["y", "yb"], "family": ["poisson()", "binomial(total = n)"],
           "fixed": {"terms": ["trait", "x"]}})J"},
      {"two responses, one family", none,
       R"J({"response": ["y", "yb"], "family": "poisson()", "fixed": {"terms": ["trait"]}})J"},
      {"cumulative with a random term", none, model("c", "multinomial()", trait_x, R"(, "random": {"terms": ["g"]})")},
      {"cumulative with totals", none, model("c", "multinomial(total = n)", trait_x)},
      {"cumulative factor response", [](Data& d) { d["c"].levels = 3; }, model("c", "multinomial()", trait_x)},
      {"cumulative factor response of five levels", [](Data& d) { d["c"].levels = 5; },
       model("c", "multinomial(k = 4)", trait_x)},
      {"binomial proportions with quadrature", none, model("p", "binomial()", mu_x_one, quad + "}")},
      {"quadrature, missing responses within groups",
       [](Data& d) {
         for (int i = 0; i < records; i += 3) d["y"].values[i] = nan;
       },
       model("y", poisson, mu_x_one, quad + "}")},
      {"quadrature, a whole group missing",
       [](Data& d) {
         for (int i = 0; i < 4; ++i) d["y"].values[i] = nan;
       },
       model("y", poisson, mu_x_one, quad + "}")},
      {"quadrature in two dimensions, one record per group", [](Data& d) { d["gwide"].levels = records; },
       model("y", poisson, R"(["mu", "x", "z"])", R"(, "options": {"quadgf": "gwide", "zcol": 2})")},
      {"quadrature, offset and aod", none, model("y", poisson, mu_x_one, quad + R"(, "offset": "o", "aod": true})")},
      {"quadrature, grouping factor also fixed", none, model("y", poisson, R"(["mu", "x", "one", "g"])", quad + "}")},
      {"deviance residuals", none, model("y", poisson, mu_x, R"(, "options": {"yht_residuals": "deviance"})")},
      {"pearson residuals on the response scale, cumulative", none,
       model("c", "multinomial()", trait_x,
             R"(, "options": {"yht_residuals": "pearson", "fitted_values_scale": "response"})")},
      {"gamma with weights", none,
       R"J({"response": "w", "family": "gamma(link = log)", "weights": "n", "fixed": {"terms": ["mu", "x"]}})J"},
      {"negative binomial identity with counts near zero", fill("y", 0.0),
       model("y", "negative_binomial(link = identity)", mu_x)},
      // Numbers where names are expected, odd kinds, non-finite covariates.
      {"quadgf a factor number", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": 99})")},
      {"quadgf zero", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": 0})")},
      {"quadgf negative", none, model("y", poisson, mu_x_one, R"(, "options": {"quadgf": -1})")},
      {"offset a factor number", none, model("y", poisson, mu_x, R"(, "options": {"offset": 99})")},
      {"nqp a word", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": "ten"})")},
      {"nqp a fraction", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": 10.4})")},
      {"nqp true", none, model("y", poisson, mu_x_one, quad + R"(, "nqp": true})")},
      {"zcol a fraction", none, model("y", poisson, mu_x_one, quad + R"(, "zcol": 1.6})")},
      {"quadgf level huge", at("g", 3, 1e300), model("y", poisson, mu_x_one, quad + "}")},
      {"covariate Inf", at("x", 3, inf), model("y", poisson, mu_x)},
      {"covariate Inf, quadrature", at("x", 3, inf), model("y", poisson, mu_x_one, quad + "}")},
      {"binomial count and total huge",
       [](Data& d) {
         d["yb"].values[2] = 1e300;
         d["n"].values[2] = 1e300;
       },
       model("yb", binomial, mu_x)},
      {"binomial count and total huge, quadrature",
       [](Data& d) {
         d["yb"].values[2] = 1e300;
         d["n"].values[2] = 1e300;
       },
       model("yb", binomial, mu_x_one, quad + "}")},
      {"cumulative factor response with a huge code",
       [](Data& d) {
         d["c"].levels = 3;
         d["c"].values[4] = 1e300;
       },
       model("c", "multinomial()", trait_x)},
      {"response a function term", none, model("log(w)", "gamma()", mu_x)},
      {"binomial with k", none, model("yb", "binomial(total = n, k = 7)", mu_x)},
      {"total the response", none, model("yb", "binomial(total = yb)", mu_x)},
      // Iteration limits.
      {"maxiterations 1", none, model("yb", binomial, mu_x), 1},
      {"maxiterations 1 with a random term", none, model("y", poisson, mu_x, R"(, "random": {"terms": ["g"]})"), 1},
  };
  const Data base = base_data();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d = base;
    c.edit(d);
    const Outcome o = run(d, c.model, options(c.maxiterations));
    check_outcome(o);
    if (c.status != 0) {
      EXPECT_EQ(o.status, c.status) << o.messages;
    }
    if (!c.message.empty()) {
      EXPECT_TRUE(has_line(o.messages, c.message)) << o.messages;
    }
  }
}

// An ordinal response declared as a factor (its codes the levels 1..k+1)
// is fitted exactly as the same category numbers given as a variate: the
// same thresholds, slope and deviance.
TEST(GlmJobRobustness, OrdinalResponseAsAFactorFitsLikeItsCategoryNumbers) {
  Data d = base_data();
  Portable_random r{777};
  for (std::size_t i = 0; i < d["c"].values.size(); ++i) {
    const double latent = 1.2 * d["x"].values[i] + r.normal();
    d["c"].values[i] = latent < -0.4 ? 1.0 : latent < 0.6 ? 2.0 : 3.0;
  }
  struct Fit {
    int status;
    double t1, t2, b, deviance;
  };
  const auto fit_with = [](const Data& data) {
    std::vector<Api_fit::Column> columns{data.at("c"), data.at("x")};
    Api_fit fit(columns);
    fit.process(model("c", "multinomial()", trait_x), options(40));
    EXPECT_EQ(fit.status, -3) << fit.messages();
    return Fit{fit.status, fit.solution("trait", 1), fit.solution("trait", 2), fit.solution("x"),
               fit.real_scalar("SCALAR_GLMDEV")};
  };
  const Fit variate = fit_with(d);
  d["c"].levels = 3;
  const Fit factor = fit_with(d);
  EXPECT_NEAR(factor.t1, variate.t1, 1e-10);
  EXPECT_NEAR(factor.t2, variate.t2, 1e-10);
  EXPECT_NEAR(factor.b, variate.b, 1e-10);
  EXPECT_NEAR(factor.deviance, variate.deviance, 1e-9 * std::fabs(variate.deviance));
  // The thresholds are cumulative (P(category <= j) rises with j), and a
  // larger x makes the low categories rarer.
  EXPECT_LT(variate.t1, variate.t2);
  EXPECT_LT(variate.b, 0.0);
}

// An ordinal response declared as an integer factor takes its categories in
// the numeric order of its codes, as the same codes given as category
// numbers do, whichever code the first record has; codes that are not the
// category numbers are refused with the record that shows the first.
TEST(GlmJobRobustness, OrdinalIntegerFactorResponseTakesItsCodesInNumericOrder) {
  Data d = base_data();
  Portable_random r{778};
  for (std::size_t i = 0; i < d["c"].values.size(); ++i) {
    const double latent = 1.2 * d["x"].values[i] + r.normal();
    d["c"].values[i] = latent < -0.4 ? 1.0 : latent < 0.6 ? 2.0 : 3.0;
  }
  d["c"].values[0] = 3.0;  // the first record's category is the last
  d["c"].values[1] = 2.0;
  struct Fit {
    double t1, t2, b, deviance;
  };
  const auto fit_with = [](const Data& data) {
    std::vector<Api_fit::Column> columns{data.at("c"), data.at("x")};
    Api_fit fit(columns);
    fit.process(model("c", "multinomial()", trait_x), options(40));
    EXPECT_EQ(fit.status, -3) << fit.messages();
    if (fit.status != -3) return Fit{0.0, 0.0, 0.0, 0.0};
    return Fit{fit.solution("trait", 1), fit.solution("trait", 2), fit.solution("x"),
               fit.real_scalar("SCALAR_GLMDEV")};
  };
  const Fit variate = fit_with(d);
  struct Case {
    std::string name;
    std::vector<double> codes;  // of the categories 1, 2, 3
  };
  for (const Case& c : {Case{"codes 1, 2, 3", {1.0, 2.0, 3.0}}, Case{"codes 5, 10, 15", {5.0, 10.0, 15.0}},
                        Case{"codes -1, 0, 7", {-1.0, 0.0, 7.0}}}) {
    SCOPED_TRACE(c.name);
    Data coded = d;
    for (double& v : coded["c"].values) v = c.codes[static_cast<std::size_t>(v) - 1];
    coded["c"].levels = 3;
    coded["c"].extra = R"(, "field_type": "vt_integer_factor")";
    const Fit factor = fit_with(coded);
    EXPECT_NEAR(factor.t1, variate.t1, 1e-10);
    EXPECT_NEAR(factor.t2, variate.t2, 1e-10);
    EXPECT_NEAR(factor.b, variate.b, 1e-10);
    EXPECT_NEAR(factor.deviance, variate.deviance, 1e-9 * std::fabs(variate.deviance));
  }
}

// Groups are runs of records, so a grouping factor that declares more
// levels than there are records fits exactly as one that declares as many
// levels as records, without appending rows for levels no record has (a
// declared five million levels with 400 points a group once asked for
// two billion rows).
TEST(GlmJobRobustness, GroupingLevelsBeyondTheRecordsChangeNothing) {
  struct Fit {
    int status;
    double mu, b, deviance;
  };
  const auto fit_with = [](int levels, const std::string& terms, const std::string& quadrature) {
    Data d = base_data();
    d["gwide"].levels = levels;
    Api_fit fit(columns_of(d));
    fit.process(model("y", "poisson()", terms, R"(, "options": {"quadgf": "gwide")" + quadrature + "}"), options(6));
    EXPECT_EQ(fit.status, -3) << fit.messages();
    if (fit.status != -3) return Fit{fit.status, 0.0, 0.0, 0.0};
    return Fit{fit.status, fit.solution("mu"), fit.solution("x"), fit.real_scalar("SCALAR_GLMDEV")};
  };
  for (const auto& [terms, quadrature] : std::vector<std::pair<std::string, std::string>>{
           {mu_x_one, ""}, {R"(["mu", "x", "z"])", R"(, "nqp": 20, "zcol": 2)"}}) {
    SCOPED_TRACE(terms);
    const Fit exact = fit_with(records, terms, quadrature);
    for (int levels : {30, 5000000}) {
      SCOPED_TRACE(levels);
      const Fit wide = fit_with(levels, terms, quadrature);
      EXPECT_EQ(wide.status, exact.status);
      EXPECT_NEAR(wide.mu, exact.mu, 1e-12);
      EXPECT_NEAR(wide.b, exact.b, 1e-12);
      EXPECT_NEAR(wide.deviance, exact.deviance, 1e-10 * std::fabs(exact.deviance));
    }
  }
}

}  // namespace
}  // namespace tarvex
