// Jobs whose counts, sizes and field numbers come from the host: factor
// counts of factor-analytic terms, a fixed term given again as random, a
// data-file filter given by number, declared level counts, bands and orders
// of spatial structures, spline knots and the length of constraint texts.
// Each is refused at set-up with a message that names the value, or its work
// is bounded by the data. Every case runs in a child process under a memory
// and time guard, so that a job that would crash, write past an array or
// allocate without bound fails its own case quickly and leaves the machine
// alone.
#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "tarvex_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;
using test::Portable_random;

constexpr int records = 36;

// The dataset of every case, by variable name: a 6 x 6 grid of plots
// (row, col) with three environments and twelve genotypes, a covariate x
// of 36 distinct values and a response.
using Data = std::map<std::string, Api_fit::Column>;

Data base_data() {
  Portable_random r{20261217};
  Data d;
  const auto add = [&d](const std::string& name, int levels = 0) { d[name] = {name, {}, levels}; };
  add("y");
  add("x");
  add("z");
  add("env", 3);
  add("gen", 12);
  add("row", 6);
  add("col", 6);
  std::vector<double> env_effect{0.0, 1.0, -0.5}, gen_effect;
  for (int g = 0; g < 12; ++g) gen_effect.push_back(0.7 * r.normal());
  for (int i = 0; i < records; ++i) {
    const int env = 1 + i % 3, gen = 1 + i / 3;
    const double x = static_cast<double>(i) + 0.5 * r.uniform();
    d["x"].values.push_back(x);
    d["z"].values.push_back(r.normal());
    d["env"].values.push_back(env);
    d["gen"].values.push_back(gen);
    d["row"].values.push_back(1 + i / 6);
    d["col"].values.push_back(1 + i % 6);
    d["y"].values.push_back(10.0 + 0.05 * x + env_effect[std::size_t(env - 1)] + gen_effect[std::size_t(gen - 1)] +
                            r.normal());
  }
  return d;
}

std::vector<Api_fit::Column> columns_of(const Data& d) {
  std::vector<Api_fit::Column> columns;
  int next = 1;
  for (const auto& [name, column] : d) {
    Api_fit::Column c = column;
    c.extra = R"(, "user_column_number": )" + std::to_string(next++) + c.extra;
    columns.push_back(c);
  }
  return columns;
}

// Ends the process, with a line on standard error, once its resident memory
// grows by more than `megabytes` or its run exceeds `seconds`: a case that
// would take the machine's memory or minutes of time fails instead.
class Guard {
 public:
  Guard(long megabytes, int seconds) : start_(resident_mb()), limit_mb_(megabytes), seconds_(seconds) {
    watcher_ = std::thread([this] { watch(); });
  }
  ~Guard() {
    done_ = true;
    watcher_.join();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  static long resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
  }
  void watch() {
    const auto begin = std::chrono::steady_clock::now();
    while (!done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const long grown = resident_mb() - start_;
      const auto elapsed = std::chrono::steady_clock::now() - begin;
      if (grown > limit_mb_ || elapsed > std::chrono::seconds(seconds_)) {
        std::fprintf(stderr, "guard: ended the job after %lld s with %ld MB more resident memory\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()),
                     grown);
        std::fflush(stderr);
        _exit(3);
      }
    }
  }
  long start_, limit_mb_;
  int seconds_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

constexpr long guard_mb = 768;
constexpr int guard_seconds = 40;

std::string options() {
  return R"({"maxiterations": 8, "tmp_file_root": ")" + testing::TempDir() + R"(job_bounds"})";
}

// A status for a job that must not be stopped: any status of 0 or below.
constexpr int went_on = 1000;

struct Case {
  std::string name;
  std::string model;            // the "model" member
  std::string extra;            // further top-level members of the job, with a leading comma
  std::string variable;         // a variable whose description gets `description` added
  std::string description;      // with a leading comma
  int status;                   // the status of the process call, or `went_on`
  std::vector<std::string> messages;  // lines that must be among the messages
};

// Runs one case in the current process and tells whether it behaved; what
// it found goes to standard error.
bool run_case(const Case& c) {
  Data d = base_data();
  if (!c.variable.empty()) {
    d[c.variable].levels = 0;
    d[c.variable].extra += c.description;
  }
  bool ok = true;
  {
    Guard guard(guard_mb, guard_seconds);
    Api_fit fit(columns_of(d));
    fit.process(c.model, options(), c.extra);
    const std::string messages = fit.messages();
    if (c.status == went_on ? fit.status > 0 : fit.status != c.status) {
      std::fprintf(stderr, "status %d, expected %d\n", fit.status, c.status);
      ok = false;
    }
    for (const std::string& m : c.messages)
      if (!has_line(messages, m)) {
        std::fprintf(stderr, "missing message: %s\n", m.c_str());
        ok = false;
      }
    if (!ok) std::fprintf(stderr, "messages:\n%s", messages.c_str());
  }
  return ok;
}

// `body` runs in a fresh child: the death-test machinery re-executes the
// program for it, so a crash, an endless run or a runaway allocation ends
// the child alone. The child passes when `body` returns true.
void in_child(const std::function<bool()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(body() ? 0 : 1), testing::ExitedWithCode(0), "");
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_child([&c] { return run_case(c); });
  }
}

std::string lmm(const std::string& random, const std::string& fixed = "mu + x") {
  return R"({"response": "y", "fixed": ")" + fixed + R"(", "random": ")" + random + "\"}";
}

TEST(JobBounds, FactorAnalyticCountsBeyondTheLevels) {
  run_cases({
      {"fa(env, 8) with 3 levels", lmm("fa(env, 8):gen"), "", "", "", 4,
       {"fa(env,8) asks for 8 factors but env has 3 levels; ask for at most 3 factors"}},
      {"fa(env, 20) with 3 levels", lmm("fa(env, 20):gen"), "", "", "", 4,
       {"fa(env,20) asks for 20 factors but env has 3 levels; ask for at most 3 factors"}},
      {"fa(env, 1000000) with 3 levels", lmm("fa(env, 1000000):gen"), "", "", "", 4,
       {"fa(env,1000000) asks for 1000000 factors but env has 3 levels; ask for at most 3 factors"}},
      {"fa(env, 4) with 3 levels", lmm("fa(env, 4):gen"), "", "", "", 4,
       {"fa(env,4) asks for 4 factors but env has 3 levels; ask for at most 3 factors"}},
      {"fa(env, 3) with 3 levels goes on", lmm("fa(env, 3):gen"), "", "", "", went_on, {}},
      {"fa(env, 1) with 3 levels goes on", lmm("fa(env, 1):gen"), "", "", "", went_on, {}},
  });
}

// y ~ mu + x with gen random, the model of the fits below, for the dense
// engine: its parameters are the gen variance and the residual variance.
test::Reml_model dense_model(const Data& d, const std::vector<double>& theta) {
  test::Reml_model m;
  const test::i64 n = records;
  m.X = test::Mat(n, 2);
  test::Mat Z(n, 12);
  for (test::i64 i = 1; i <= n; ++i) {
    const std::size_t r = static_cast<std::size_t>(i - 1);
    m.y.push_back(d.at("y").values[r]);
    m.X(i, 1) = 1.0;
    m.X(i, 2) = d.at("x").values[r];
    Z(i, static_cast<test::i64>(d.at("gen").values[r])) = 1.0;
  }
  m.random.push_back({.Z = Z, .G = theta[0] * test::Mat::identity(12), .dG = {test::Mat::identity(12)}});
  m.R = theta[1] * test::Mat::identity(n);
  m.dR = {test::Mat::identity(n)};
  return m;
}

// A whole fit of y ~ mu + x with gen random, in a guarded child: the status,
// the message that must be among the messages, and estimates that sit on
// the flat top of the dense likelihood (the fit stops on its own
// convergence rule, within a small step of the peak).
void fits_the_dense_peak(const Data& d, const std::string& random, const std::string& message) {
  const auto build = [&d](const std::vector<double>& theta) { return dense_model(d, theta); };
  const std::vector<double> best = test::reml_maximum(build, {0.5, 1.0});
  in_child([&] {
    Guard guard(guard_mb, guard_seconds);
    Api_fit fit(columns_of(d));
    fit.process(lmm(random), options());
    const std::string messages = fit.messages();
    if (fit.status != -3 || !has_line(messages, message)) {
      std::fprintf(stderr, "status %d\n%s", fit.status, messages.c_str());
      return false;
    }
    const double sigma2 = fit.real_scalar("SCALAR_SIGMA2"), gen = fit.term_gamma("gen") * sigma2;
    const double short_of_peak =
        test::reml_evaluate(build(best)).loglik - test::reml_evaluate(build({gen, sigma2})).loglik;
    std::fprintf(stderr, "gen %.10g (dense %.10g), residual %.10g (dense %.10g), %.3g below the peak\n", gen, best[0],
                 sigma2, best[1], short_of_peak);
    return std::fabs(gen - best[0]) < 1e-3 * best[0] && std::fabs(sigma2 - best[1]) < 1e-3 * best[1] &&
           short_of_peak < 1e-6;
  });
}

// A fixed covariate given again among the random terms, first or last: its
// second occurrence is dropped with a warning (a dropped place was left
// among the terms and read as factor 0 or a negative factor).
TEST(JobBounds, FixedTermGivenAgainAsRandomIsDropped) {
  const Data d = base_data();
  fits_the_dense_peak(d, "x + gen", "second occurrence of x is droped from the model [2, 3]");
  fits_the_dense_peak(d, "gen + x", "second occurrence of x is droped from the model [2, 4]");
}

// Ten million declared levels of which the data use twelve: the fit is the
// twelve-level fit, with a warning, and does not form ten million equations.
TEST(JobBounds, FarMoreDeclaredLevelsThanTheDataUse) {
  Data d = base_data();
  d["gen"].levels = 10000000;
  fits_the_dense_peak(d, "gen",
                      "gen declares 10000000 levels but its data use levels 1 to 12; it is fitted with 12 levels");
  // A few levels beyond the data are kept as declared.
  d["gen"].levels = 20;
  fits_the_dense_peak(d, "gen", "fewer levels found in gen than specified");
}

// The variables are col, env, gen, row, x, y and z, numbered 1 to 7.
TEST(JobBounds, DataFileFilterByNumber) {
  const auto refused = [](const std::string& filter) {
    return "the data_file filter " + filter +
           " is not a variable number: the variables are numbered 1 to 7; give the filter variable's name or its "
           "number";
  };
  const auto filtered = [](const std::string& filter) {
    return R"(, "data_file": {"filter": )" + filter + R"(, "select": 1})";
  };
  run_cases({
      {"filter 10 of 7 variables", lmm("gen"), filtered("10"), "", "", 4, {refused("10")}},
      {"filter 8 of 7 variables", lmm("gen"), filtered("8"), "", "", 4, {refused("8")}},
      {"filter 2^31 - 1", lmm("gen"), filtered("2147483647"), "", "", 4, {refused("2147483647")}},
      {"filter 2^32 + 3", lmm("gen"), filtered("4294967299"), "", "", 4, {refused("4294967299")}},
      {"filter 0", lmm("gen"), filtered("0"), "", "", 4, {refused("0")}},
      {"filter -2", lmm("gen"), filtered("-2"), "", "", 4, {refused("-2")}},
      {"filter by a name of no variable", lmm("gen"), filtered(R"("site")"), "", "", 4,
       {"the data_file filter site is not the name of a variable; give the name or the number of the filter variable"}},
      {"filter 2 is env", lmm("gen"), filtered("2"), "", "", -3, {"12 records retained of 36 read"}},
      {"filter env by name", lmm("gen"), filtered(R"("env")"), "", "", -3, {"12 records retained of 36 read"}},
  });
}

TEST(JobBounds, DeclaredLevelCounts) {
  run_cases({
      {"2^31 levels on a variate", lmm("gen"), "", "z", R"(, "number_of_levels": 2147483648)", 4,
       {"number_of_levels 2147483648 of variable z is outside 1 to 100000000; give the number of levels the factor "
        "has"}},
      {"10^8 + 1 levels on a factor", lmm("gen"), "", "gen", R"(, "number_of_levels": 100000001)", 4,
       {"number_of_levels 100000001 of variable gen is outside 1 to 100000000; give the number of levels the factor "
        "has"}},
      {"negative levels", lmm("gen"), "", "gen", R"(, "number_of_levels": -5)", 4,
       {"number_of_levels -5 of variable gen is outside 1 to 100000000; give the number of levels the factor has"}},
      {"no levels", lmm("gen"), "", "gen", R"(, "number_of_levels": 0)", 4,
       {"number_of_levels 0 of variable gen is outside 1 to 100000000; give the number of levels the factor has"}},
      {"levels on a typed variate", lmm("gen"), "", "z", R"(, "field_type": "vt_variate", "number_of_levels": 3)", 4,
       {"variable z is a vt_variate and cannot have number_of_levels 3; leave out number_of_levels or give a factor "
        "field_type"}},
  });
}

// A structure given by its order in a model term, and terms whose direct
// product names one factor twice.
TEST(JobBounds, OrdersAndDirectProducts) {
  run_cases({
      {"corb of order 99999999", lmm("corb(99999999, 2):gen"), "", "", "", 4,
       {"corb(99999999,2) has order 99999999 but the data have 36 records; give the factor it is over, or an order of "
        "at most 36"}},
      {"units twice in a product", lmm("units * row * ieuc(row, col):units"), "", "", "", 4,
       {"units enters the term units:ieuc(fac(row,col)):units twice; a term names each factor once, as a direct "
        "product over one factor twice has levels no record reaches"}},
      {"row twice in a product", lmm("agau(env, 1):units * row:ar1(row)"), "", "", "", 4,
       {"row enters the term row:ar1(row) twice; a term names each factor once, as a direct product over one factor "
        "twice has levels no record reaches"}},
      {"row by ar1(col) fits", lmm("gen + row:ar1(col)"), "", "", "", -3, {}},
  });
}

TEST(JobBounds, SplineKnots) {
  run_cases({
      {"spl(x, 10000)", lmm("spl(x, 10000)"), "", "", "", 4,
       {"spl(x,10000) asks for 10000 knot points but its variable has 36 distinct values; ask for at most 36 knot "
        "points"}},
      {"spl(x, 100)", lmm("spl(x, 100)"), "", "", "", 4,
       {"spl(x,100) asks for 100 knot points but its variable has 36 distinct values; ask for at most 36 knot points"}},
      {"spl(x, 37)", lmm("spl(x, 37)"), "", "", "", 4,
       {"spl(x,37) asks for 37 knot points but its variable has 36 distinct values; ask for at most 36 knot points"}},
      {"spl(x, 36) fits", lmm("spl(x, 36)"), "", "", "", -1, {}},
      {"spl(x, 8) fits", lmm("spl(x, 8)"), "", "", "", -1, {}},
  });
}

}  // namespace
}  // namespace tarvex
