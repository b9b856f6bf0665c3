// A handle whose process call is running is busy: every other call on it,
// from the fit's own monitor or from another thread, is refused with status 1
// and leaves the object alone (no call frees, replaces or changes it under
// the fit), and the fit goes on to the results it gives undisturbed. Separate
// handles fitted on separate threads at once give their own results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace {

// The calls a monitor or a second thread makes on a busy handle. Each takes
// the address of a handle variable and gives the status the call wrote (the
// two calls without a status give `no_status`).
constexpr int no_status = -12345;

struct Busy_call {
  const char* name;
  std::function<int(void**)> run;
};

const std::vector<Busy_call>& busy_calls() {
  static const std::vector<Busy_call> calls = [] {
    std::vector<Busy_call> c;
    c.push_back({"ctvq_cleanup", [](void** h) {
                   ctvq_cleanup(h);
                   return no_status;
                 }});
    c.push_back({"ctvq_initialise TVQ", [](void** h) {
                   int st = -1;
                   ctvq_initialise(&st, h, "TVQ", 3);
                   return st;
                 }});
    c.push_back({"ctvq_initialise AINV", [](void** h) {
                   int st = -1;
                   ctvq_initialise(&st, h, "AINV", 4);
                   return st;
                 }});
    c.push_back({"ctvq_process", [](void** h) {
                   int st = -1;
                   const char* job = R"({"model": {"response": "y", "fixed": {"terms": ["mu"]}}})";
                   ctvq_process(&st, h, job, static_cast<int>(std::strlen(job)));
                   return st;
                 }});
    c.push_back({"ctvq_input_info", [](void** h) {
                   int st = -1;
                   const char* job = R"({"options": {"maxiterations": 1}})";
                   ctvq_input_info(&st, h, job, static_cast<int>(std::strlen(job)));
                   return st;
                 }});
    c.push_back({"ctvq_input_real_2d", [](void** h) {
                   int st = -1;
                   static const double data[2] = {1.0, 2.0};
                   const char* d =
                       R"({"dataset": {"name": "more", "storage_order": "so_column_major", "number_of_observations": 2, "variables": [{"name": "z"}]}})";
                   ctvq_input_real_2d(&st, h, d, static_cast<int>(std::strlen(d)), data, 2, 1);
                   return st;
                 }});
    c.push_back({"ctvq_register_function", [](void** h) {
                   int st = -1;
                   ctvq_register_function(&st, h, nullptr, "MONITOR_FUNCTION", 16);
                   return st;
                 }});
    c.push_back({"ctvq_check", [](void** h) {
                   int st = -1;
                   char buf[256];
                   int len = sizeof buf;
                   ctvq_check(&st, h, buf, &len);
                   return st;
                 }});
    c.push_back({"ctvq_output_json", [](void** h) {
                   int st = -1;
                   char buf[4096];
                   int len = sizeof buf;
                   ctvq_output_json(&st, h, "INPUT_JSON", 10, buf, &len);
                   return st;
                 }});
    c.push_back({"ctvq_output_real_scalar", [](void** h) {
                   int st = -1;
                   double v = -7.0;
                   ctvq_output_real_scalar(&st, h, "SCALAR_LOGLIK", 13, &v);
                   return v == -7.0 ? st : -999999;
                 }});
    c.push_back({"ctvq_output_integer_scalar", [](void** h) {
                   int st = -1;
                   int v = -7;
                   ctvq_output_integer_scalar(&st, h, "SCALAR_DF", 9, &v);
                   return v == -7 ? st : -999999;
                 }});
    c.push_back({"ctvq_output_real", [](void** h) {
                   int st = -1;
                   int n = 0;
                   ctvq_output_real(&st, h, "TABLE_TRACE:LOGL", 16, nullptr, &n);
                   return n == 0 ? st : -999999;
                 }});
    c.push_back({"ctvq_output_integer", [](void** h) {
                   int st = -1;
                   int n = 0;
                   ctvq_output_integer(&st, h, "TABLE_TRACE:ITERATION", 21, nullptr, &n);
                   return n == 0 ? st : -999999;
                 }});
    c.push_back({"ctvq_output_table_data", [](void** h) {
                   int st = -1;
                   int n_reals = 0, n_ints = 0, text_len = 0;
                   ctvq_output_table_data(&st, h, "TABLE_TRACE", 11, nullptr, &n_reals, nullptr, &n_ints, nullptr,
                                          &text_len);
                   return n_reals == 0 && n_ints == 0 && text_len == 0 ? st : -999999;
                 }});
    c.push_back({"ctvq_dump", [](void** h) {
                   ctvq_dump(h);
                   return no_status;
                 }});
    return c;
  }();
  return calls;
}

// The state the test monitors work on: the C monitor has no argument to
// carry it.
struct Monitor_state {
  std::mutex mutex;
  void** handle = nullptr;       // the host's variable of the fit being watched
  const Busy_call* call = nullptr;
  std::vector<int> statuses;     // one per monitor call
  std::vector<void*> handle_after;
  int calls = 0;
};
Monitor_state g_monitor;

extern "C" void calling_monitor(std::int32_t* status, const char*, std::uint64_t) {
  *status = 0;
  ++g_monitor.calls;
  g_monitor.statuses.push_back(g_monitor.call->run(g_monitor.handle));
  g_monitor.handle_after.push_back(*g_monitor.handle);
}

// Makes, uses and releases a handle of its own at every call.
struct Other_handle_state {
  int calls = 0;
  int failures = 0;
};
Other_handle_state g_other;

extern "C" void other_handle_monitor(std::int32_t* status, const char*, std::uint64_t) {
  *status = 0;
  ++g_other.calls;
  void* other = nullptr;
  int st = -1;
  ctvq_initialise(&st, &other, "AINV", 4);
  if (st != 0) ++g_other.failures;
  ctvq_input_info(&st, &other, "{}", 2);
  if (st != 0) ++g_other.failures;
  char buf[512];
  int len = sizeof buf;
  ctvq_output_json(&st, &other, "VERSION_INFORMATION", 19, buf, &len);
  if (st != 0) ++g_other.failures;
  ctvq_cleanup(&other);
  if (other != nullptr) ++g_other.failures;
}

// Holds the fit at its first monitor call until the other thread has done.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool fit_waiting = false;
  bool other_done = false;
};
Gate g_gate;

extern "C" void waiting_monitor(std::int32_t* status, const char*, std::uint64_t) {
  *status = 0;
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  if (g_gate.other_done) return;
  g_gate.fit_waiting = true;
  g_gate.cv.notify_all();
  // A bound on the wait, so that a fault shows as a failure, not a hang.
  g_gate.cv.wait_for(lock, std::chrono::seconds(120), [] { return g_gate.other_done; });
}

}  // namespace

namespace tarvex {
namespace {

using test::Api_fit;

constexpr int groups = 8;
constexpr int per_group = 6;

struct One_way {
  std::vector<double> y, g;
  double residual = 0.0, group = 0.0;  // the REML estimates
};

// Balanced one-way data; REML estimates in closed form: sigma2_e = MSW,
// sigma2_g = (MSB - MSW) / n.
One_way one_way(std::uint64_t seed) {
  test::Portable_random r{seed};
  One_way d;
  for (int j = 1; j <= groups; ++j) {
    const double a = 2.0 * r.normal();
    for (int k = 0; k < per_group; ++k) {
      d.y.push_back(10.0 + a + r.normal());
      d.g.push_back(j);
    }
  }
  std::vector<double> mean(groups + 1, 0.0);
  double grand = 0.0;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    mean[std::size_t(d.g[i])] += d.y[i] / per_group;
    grand += d.y[i] / double(d.y.size());
  }
  double ssw = 0.0, ssb = 0.0;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const double m = mean[std::size_t(d.g[i])];
    ssw += (d.y[i] - m) * (d.y[i] - m);
    ssb += (m - grand) * (m - grand);
  }
  d.residual = ssw / (groups * (per_group - 1));
  d.group = (ssb / (groups - 1) - d.residual) / per_group;
  return d;
}

const char* const model = R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})";

// The fit converged to the closed-form estimates.
void expect_one_way_estimates(Api_fit& fit, const One_way& d) {
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const double sigma2 = fit.real_scalar("SCALAR_SIGMA2");
  EXPECT_NEAR(sigma2, d.residual, 1e-4 * d.residual);
  EXPECT_NEAR(fit.term_gamma("g") * sigma2, d.group, 1e-4 * d.group);
}

TEST(BusyHandle, EveryCallFromTheMonitorOnItsOwnHandleIsRefused) {
  const One_way d = one_way(4242);
  ASSERT_GT(d.group, 0.0);
  for (const Busy_call& call : busy_calls()) {
    SCOPED_TRACE(call.name);
    Api_fit fit({{"y", d.y}, {"g", d.g, groups}});
    int st = -1;
    ctvq_register_function(&st, &fit.h, reinterpret_cast<void*>(&calling_monitor), "MONITOR_FUNCTION", 16);
    ASSERT_EQ(st, 0);
    void* const value = fit.h;
    g_monitor.handle = &fit.h;
    g_monitor.call = &call;
    g_monitor.statuses.clear();
    g_monitor.handle_after.clear();
    g_monitor.calls = 0;
    testing::internal::CaptureStdout();
    fit.process(model, test::fit_options(30, "busy_monitor"));
    const std::string printed = testing::internal::GetCapturedStdout();
    // The set-up's message text and at least one trace reached the monitor.
    ASSERT_GE(g_monitor.calls, 2);
    for (std::size_t k = 0; k < g_monitor.statuses.size(); ++k) {
      SCOPED_TRACE("monitor call " + std::to_string(k + 1));
      EXPECT_EQ(g_monitor.statuses[k], call.name == std::string("ctvq_cleanup") || call.name == std::string("ctvq_dump")
                                           ? no_status
                                           : 1);
      EXPECT_EQ(g_monitor.handle_after[k], value);
    }
    if (call.name == std::string("ctvq_dump")) {
      EXPECT_NE(printed.find("handle for HND is busy: CTVQ_PROCESS is running on it on this thread"),
                std::string::npos)
          << printed;
    }
    EXPECT_EQ(fit.h, value);
    expect_one_way_estimates(fit, d);
    // The handle is free again once the process call has returned.
    st = -1;
    double logl = 0.0;
    ctvq_output_real_scalar(&st, &fit.h, "SCALAR_LOGLIK", 13, &logl);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(logl, fit.real_output("TABLE_TRACE:LOGL").back());
  }
}

// Only the handle being processed is busy: the monitor may make and use
// handles of its own.
TEST(BusyHandle, AMonitorMayUseOtherHandles) {
  const One_way d = one_way(99);
  ASSERT_GT(d.group, 0.0);
  Api_fit fit({{"y", d.y}, {"g", d.g, groups}});
  int st = -1;
  ctvq_register_function(&st, &fit.h, reinterpret_cast<void*>(&other_handle_monitor), "MONITOR_FUNCTION", 16);
  ASSERT_EQ(st, 0);
  g_other = {};
  const std::int64_t before = live_handle_count();
  fit.process(model, test::fit_options(30, "busy_other"));
  EXPECT_GE(g_other.calls, 2);
  EXPECT_EQ(g_other.failures, 0);
  EXPECT_EQ(live_handle_count(), before);
  expect_one_way_estimates(fit, d);
}

// One handle from two threads: while the fit waits in its monitor, the other
// thread's calls on the handle are refused, and the fit then finishes as
// though they had not been made.
TEST(BusyHandle, ASecondThreadIsRefusedWhileAFitRuns) {
  const One_way d = one_way(777);
  ASSERT_GT(d.group, 0.0);
  Api_fit fit({{"y", d.y}, {"g", d.g, groups}});
  int st = -1;
  ctvq_register_function(&st, &fit.h, reinterpret_cast<void*>(&waiting_monitor), "MONITOR_FUNCTION", 16);
  ASSERT_EQ(st, 0);
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.fit_waiting = false;
    g_gate.other_done = false;
  }
  std::thread fitting([&] { fit.process(model, test::fit_options(30, "busy_thread")); });
  std::vector<int> statuses;
  std::vector<void*> after;
  {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    ASSERT_TRUE(g_gate.cv.wait_for(lock, std::chrono::seconds(120), [] { return g_gate.fit_waiting; }));
  }
  void* const value = fit.h;
  for (const Busy_call& call : busy_calls()) {
    void* copy = value;  // the other thread's own variable with the same handle
    statuses.push_back(call.run(&copy));
    after.push_back(copy);
  }
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.other_done = true;
  }
  g_gate.cv.notify_all();
  fitting.join();
  for (std::size_t k = 0; k < busy_calls().size(); ++k) {
    const std::string name = busy_calls()[k].name;
    SCOPED_TRACE(name);
    EXPECT_EQ(statuses[k], name == "ctvq_cleanup" || name == "ctvq_dump" ? no_status : 1);
    EXPECT_EQ(after[k], value);
  }
  EXPECT_EQ(fit.h, value);
  expect_one_way_estimates(fit, d);
}

// Separate handles on separate threads at once: each fit gives its own
// closed-form estimates.
TEST(BusyHandle, SeparateHandlesFitOnSeparateThreadsAtOnce) {
  constexpr int n_threads = 4;
  std::vector<One_way> data;
  for (int t = 0; t < n_threads; ++t) data.push_back(one_way(1000 + std::uint64_t(t)));
  std::vector<double> sigma2(n_threads), group(n_threads);
  std::vector<int> status(n_threads), converged(n_threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; ++t) {
    threads.emplace_back([&, t] {
      Api_fit fit({{"y", data[std::size_t(t)].y}, {"g", data[std::size_t(t)].g, groups}});
      ++ready;
      while (ready.load() < n_threads) std::this_thread::yield();
      fit.process(model, test::fit_options(30, "busy_separate_" + std::to_string(t)));
      status[std::size_t(t)] = fit.status;
      converged[std::size_t(t)] = fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged") != std::string::npos;
      sigma2[std::size_t(t)] = fit.real_scalar("SCALAR_SIGMA2");
      group[std::size_t(t)] = fit.term_gamma("g") * sigma2[std::size_t(t)];
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < n_threads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const One_way& d = data[std::size_t(t)];
    EXPECT_LT(status[std::size_t(t)], 4);
    EXPECT_TRUE(converged[std::size_t(t)]);
    EXPECT_NEAR(sigma2[std::size_t(t)], d.residual, 1e-4 * d.residual);
    EXPECT_NEAR(group[std::size_t(t)], d.group, 1e-4 * d.group);
  }
}

// Many threads making, using and releasing handles at once: every value is
// its own, every call reaches its own object, and nothing is left behind.
TEST(BusyHandle, TheRegistryServesManyThreadsAtOnce) {
  constexpr int n_threads = 6;
  constexpr int rounds = 150;
  const std::int64_t before = live_handle_count();
  std::vector<std::vector<void*>> values(n_threads);
  std::vector<int> failures(n_threads, 0);
  std::vector<std::string> first_failure(n_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < rounds; ++k) {
        void* h = nullptr;
        int st = -1;
        ctvq_initialise(&st, &h, k % 2 == 0 ? "TVQ" : "AINV", k % 2 == 0 ? 3 : 4);
        if (st != 0 || h == nullptr) {
          ++failures[std::size_t(t)];
          continue;
        }
        values[std::size_t(t)].push_back(h);
        // An option that names the thread and round comes back from this object only.
        const std::string root = "root_" + std::to_string(t) + "_" + std::to_string(k);
        if (k % 2 == 0) {
          const std::string text = R"({"api_options": {"tmp_file_root": ")" + root + "\"}}";
          ctvq_input_info(&st, &h, text.c_str(), static_cast<int>(text.size()));
          char buf[4096];
          int len = sizeof buf;
          ctvq_output_json(&st, &h, "CURRENT_OPTIONS", 15, buf, &len);
          if (st != 0 || std::string(buf).find("\"" + root + "\"") == std::string::npos) {
            ++failures[std::size_t(t)];
            if (first_failure[std::size_t(t)].empty()) first_failure[std::size_t(t)] = std::to_string(st) + " " + buf;
          }
        }
        ctvq_cleanup(&h);
        if (h != nullptr) ++failures[std::size_t(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<void*> all;
  for (int t = 0; t < n_threads; ++t) {
    EXPECT_EQ(failures[std::size_t(t)], 0) << "thread " << t << ": " << first_failure[std::size_t(t)];
    all.insert(all.end(), values[std::size_t(t)].begin(), values[std::size_t(t)].end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(live_handle_count(), before);
}

}  // namespace
}  // namespace tarvex
