// What the host's monitor hears during a fit, through the C interface: the
// set-up's messages before the first iteration, and for every iteration its
// own duration as "time" (the first one included, which must not be a
// reading of the clock).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace {

struct Heard {
  std::string text;
  std::chrono::steady_clock::time_point at;
};
std::vector<Heard> g_heard;

extern "C" void recording_monitor(std::int32_t* status, const char* text, std::uint64_t length) {
  *status = 0;
  g_heard.push_back({std::string(text, static_cast<std::size_t>(length) - 1), std::chrono::steady_clock::now()});
}

double time_of(const std::string& trace) {
  const std::string key = R"("time":)";
  const std::size_t at = trace.find(key);
  return at == std::string::npos ? -1.0 : std::stod(trace.substr(at + key.size()));
}

}  // namespace

namespace tarvex {
namespace {

using test::Api_fit;

TEST(MonitorMessages, SetUpMessagesComeFirstAndEveryIterationHasItsDuration) {
  test::Portable_random r{5511};
  std::vector<double> y, g;
  std::vector<double> u(8);
  for (double& v : u) v = r.normal();
  for (int i = 0; i < 64; ++i) {
    g.push_back(i % 8 + 1);
    y.push_back(3.0 + u[std::size_t(i % 8)] + r.normal());
  }
  Api_fit fit({{"y", y}, {"g", g, 8}});
  int st = -1;
  ctvq_register_function(&st, &fit.h, reinterpret_cast<void*>(&recording_monitor), "MONITOR_FUNCTION", 16);
  ASSERT_EQ(st, 0);
  g_heard.clear();
  const auto start = std::chrono::steady_clock::now();
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})",
              test::fit_options(30, "monitor_messages"));
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);

  std::size_t first_trace = g_heard.size();
  for (std::size_t k = 0; k < g_heard.size() && first_trace == g_heard.size(); ++k)
    if (g_heard[k].text.find(R"("moninfo_type":"trace")") != std::string::npos) first_trace = k;
  ASSERT_LT(first_trace, g_heard.size());
  // The set-up's messages (the threads note among them) before iteration 1.
  bool einfo_first = false;
  for (std::size_t k = 0; k < first_trace; ++k)
    einfo_first = einfo_first || (g_heard[k].text.find(R"("moninfo_type":"einfo")") != std::string::npos &&
                                  g_heard[k].text.find("processor threads") != std::string::npos);
  EXPECT_TRUE(einfo_first) << (first_trace > 0 ? g_heard[0].text : std::string("nothing before iteration 1"));
  // Every iteration's time is a duration within the whole call; their sum
  // cannot exceed it.
  double sum = 0.0;
  for (std::size_t k = first_trace; k < g_heard.size(); ++k) {
    if (g_heard[k].text.find(R"("moninfo_type":"trace")") == std::string::npos) continue;
    const double t = time_of(g_heard[k].text);
    SCOPED_TRACE(g_heard[k].text);
    EXPECT_GE(t, 0.0);
    EXPECT_LE(t, whole);
    sum += t;
  }
  EXPECT_LE(sum, whole);
}

}  // namespace
}  // namespace tarvex
