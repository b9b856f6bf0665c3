// The model-fit object's host records reached through the exported calls: a
// monitor function registered by ctvq_register_function receives what the
// fit sends through the object's communication record, and datasets handed
// over by ctvq_input_real_2d land in the object's per-fit state, survive a
// new fit's reset of that state, and are released with the object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "handle_type.hpp"
#include "tarvex_api.h"
#include "tvq_object_type.hpp"
#include "data/option_slots.hpp"

namespace {

// Acts as a host program: one object is created per test through the exported calls, driven
// through its handle, and then inspected from the inside. SetUp turns the handle into the object's
// address, so a test can send through h and check the stored state through obj. The two globals
// are the host's side of the monitor callback, which appends each text to one and replies with the
// other; SetUp resets both because they outlive a fixture.
std::vector<std::string> g_received;
std::int32_t g_answer = 0;

extern "C" void host_monitor(std::int32_t* status, const char* text, std::uint64_t length) {
  // The length counts one character past the text, so one is taken off: a 24-character text
  // arrives with length 25. A length of 0 would wrap round to a huge count.
  g_received.emplace_back(text, static_cast<std::size_t>(length) - 1);
  *status = g_answer;
}

}  // namespace

namespace tarvex {
namespace {

// Registration takes a void*, which hides the callback's signature from the compiler, so the
// public and internal callback types are tied together here.
static_assert(std::is_same_v<ctvq_monitor_function, Monitor_function>);

class HostRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    g_received.clear();
    g_answer = 0;
    // Starting at -1 means that a 0 seen afterwards was written by the call.
    int status = -1;
    ctvq_initialise(&status, &h, "TVQ", 3);
    ASSERT_EQ(status, 0);
    Error_handler errh;
    std::int64_t code = 0;
    handle_to_object(errh, h, code, &obj);
    ASSERT_NE(obj, nullptr);
  }
  void TearDown() override { ctvq_cleanup(&h); }

  // Gives an empty string when the call fails, so a search for a message in the result then fails
  // as well.
  std::string error_information() {
    int status = -1;
    std::vector<char> buf(8192);
    int len = static_cast<int>(buf.size());
    ctvq_output_json(&status, &h, "ERROR_INFORMATION", 17, buf.data(), &len);
    return status == 0 ? std::string(buf.data()) : std::string();
  }

  void* h = nullptr;
  // Borrowed from the handle: not to be used once TearDown has cleaned up h.
  Tvq_object* obj = nullptr;
};

TEST_F(HostRecords, TheObjectStartsInTheHostFlavourWithDefaults) {
  EXPECT_EQ(obj->communication.add_term_symbol, "+");
  EXPECT_EQ(obj->communication.interaction_symbol, ":");
  EXPECT_FALSE(obj->communication.output_to_file);
  EXPECT_EQ(obj->communication.monfn, nullptr);
  EXPECT_EQ(obj->core_data.maxiterations, -999);
  EXPECT_EQ(obj->core_data.integer_options(aiopt_threads), 16);
  EXPECT_EQ(obj->core_data.variance_class_names(9), "US          ");
}

TEST_F(HostRecords, RegisteredMonitorReceivesTheFitsTextsAndItsAnswerStopsTheFit) {
  int status = -1;
  ctvq_register_function(&status, &h, reinterpret_cast<void*>(&host_monitor), "monitor_function", 16);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(obj->communication.monfn, &host_monitor);

  Error_handler errh;
  // The three trailing blanks must not reach the host: the text expected below ends at the brace.
  ct_monitor_function(obj->communication, errh, 2, std::string(R"({"moninfo_type":"trace"})") + "   ", {.mode = 2});
  ct_monitor_function(obj->communication, errh, 3, R"({"moninfo_type":"einfo"})", {.mode = 2});
  EXPECT_EQ(g_received, (std::vector<std::string>{R"({"moninfo_type":"trace"})", R"({"moninfo_type":"einfo"})"}));
  EXPECT_EQ(errh.count, 0);

  g_answer = 2;
  ct_monitor_function(obj->communication, errh, 2, "trace", {.mode = 2});
  std::int64_t code = 0;
  check_for_user_abort(errh, code);
  EXPECT_EQ(code, 8);
  EXPECT_TRUE(errh.terminate);

  // A refused name must leave the earlier registration in place, hence the last check on monfn.
  ctvq_register_function(&status, &h, reinterpret_cast<void*>(&host_monitor), "PLOT_FUNCTION", 13);
  EXPECT_EQ(status, 4);
  EXPECT_NE(error_information().find("PLOT_FUNCTION is an unknown function type"), std::string::npos);
  EXPECT_EQ(obj->communication.monfn, &host_monitor);
}

TEST_F(HostRecords, DatasetsInBothOrdersStayAcrossFitsUntilCleanUp) {
  // 3 observations of 2 variables: column major 3 x 2, row major 2 x 3.
  const std::vector<double> by_columns{1, 2, 3, 10, 20, 30};
  // Each pair is one observation (x-like value first), so the second variable is every second
  // element: 40, 50, 60.
  const std::vector<double> by_rows{4, 40, 5, 50, 6, 60};
  const std::string d1 =
      R"({"dataset":{"name":"a","number_of_observations":3,"variables":[{"name":"x"},{"name":"y"}]}})";
  const std::string d2 = R"({"dataset":{"name":"b","storage_order":"so_row_major","number_of_observations":3,)"
                         R"("variables":[{"name":"u"},{"name":"v"}]}})";
  int status = -1;
  ctvq_input_real_2d(&status, &h, d1.c_str(), static_cast<int>(d1.size()), by_columns.data(), 3, 2);
  EXPECT_EQ(status, 0);
  ctvq_input_real_2d(&status, &h, d2.c_str(), static_cast<int>(d2.size()), by_rows.data(), 2, 3);
  EXPECT_EQ(status, 0);
  // Described as row major, a 3 x 2 matrix is too small.
  ctvq_input_real_2d(&status, &h, d2.c_str(), static_cast<int>(d2.size()), by_columns.data(), 3, 2);
  EXPECT_EQ(status, 4);
  EXPECT_NE(error_information().find("supplied data is too small, it is (3 x 2), was expecting at least (2 x 3)"),
            std::string::npos);

  // The datasets outlive the reset that starts every fit.
  Error_handler errh;
  cdt_initialise(obj->core_data, errh, false);
  // Two, not three: the refused call added nothing.
  ASSERT_EQ(udst_size(obj->core_data.datasets), 2);
  Array2<double> m;
  udst_get_value_real_wp_2d(obj->core_data.datasets, errh, "x", m);
  // Asking for "x" in two dimensions brings back the whole matrix that holds it, all six values,
  // while the one-dimensional call below picks out a single variable.
  EXPECT_EQ(m.vec(), by_columns);
  Array1<double> v;
  udst_get_value_real_wp_1d(obj->core_data.datasets, errh, "v", v);
  EXPECT_EQ(v.vec(), (std::vector<double>{40, 50, 60}));
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
