// The exported functions on objects whose output store holds results: the
// table-data copies with their capacities and text rule, the scalar calls,
// and the dump of a bad handle.
#include "tarvex_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "handle_type.hpp"
#include "json_value.hpp"
#include "tvq_object_type.hpp"

namespace tarvex {
namespace {

class ExportedOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    ctvq_initialise(&status, &h, "TVQ", 3);
    ASSERT_EQ(status, 0);
    Error_handler errh;
    std::int64_t code = 0;
    Tvq_object* obj = nullptr;
    handle_to_object(errh, h, code, &obj);
    ASSERT_NE(obj, nullptr);
    Output_table table;
    ott_setup(table, errh, "TABLE_M", {.nrows = 2});
    ott_add_column(table, errh, ot_col_type_real, "VALUES");
    ott_add_column(table, errh, ot_col_type_integer, "ROWID");
    ott_add_column(table, errh, ot_col_type_string, "UID");
    ott_next_row(table, errh);
    ott_set_real_values(table, errh, 0.5);
    ott_set_integer_values(table, errh, 1);
    ott_set_string_values(table, errh, "ab");
    ott_next_row(table, errh);
    ott_set_real_values(table, errh, 1.5);
    ott_set_integer_values(table, errh, 2);
    ott_set_string_values(table, errh, "cde");
    ASSERT_EQ(errh.count, 0);
    std::int64_t id = 0;
    otst_register_table(obj->output_store, errh, id, "TABLE_M");
    obj->output_store.table(id) = std::move(table);
    otst_save_scalar_integer(obj->output_store, errh, "SCALAR_I", 7);
    otst_save_scalar_integer(obj->output_store, errh, "SCALAR_BIG", std::int64_t{1} << 40);
    otst_save_scalar_real_wp(obj->output_store, errh, "SCALAR_R", 2.25);
    ASSERT_EQ(errh.count, 0);
  }
  void TearDown() override { ctvq_cleanup(&h); }

  std::string error_information() {
    int status = -1;
    char buf[4096];
    int len = sizeof buf;
    ctvq_output_json(&status, &h, "ERROR_INFORMATION", 17, buf, &len);
    return status == 0 ? std::string(buf) : std::string();
  }

  void* h = nullptr;
};

TEST_F(ExportedOutputs, OneKindCallsNeedTablesOfThatKind) {
  int status = -1;
  double reals[4] = {0, 0, 0, 0};
  int n = 4;
  ctvq_output_real(&status, &h, "table_m", 7, reals, &n);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(reals[0], 0.0);
  EXPECT_NE(error_information().find("size of at least one supplied array is too small"), std::string::npos);

  n = 4;
  ctvq_output_real(&status, &h, "TABLE_M:VALUES", 14, reals, &n);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(reals[0], 0.5);
  EXPECT_EQ(reals[1], 1.5);

  int ints[2] = {0, 0};
  n = 2;
  ctvq_output_integer(&status, &h, "TABLE_M:ROWID", 13, ints, &n);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ints[1], 2);
}

TEST_F(ExportedOutputs, TableDataAndItsTextCopy) {
  int status = -1;
  double reals[2];
  int ints[2];
  char text[16];
  int n_reals = 2, n_ints = 2, text_len = 0;
  // No room for the texts: the sizes needed come back, nothing is copied.
  ctvq_output_table_data(&status, &h, "TABLE_M", 7, reals, &n_reals, ints, &n_ints, text, &text_len);
  EXPECT_EQ(status, 4);
  const int needed = text_len;
  EXPECT_GT(needed, 5);

  std::memset(text, 'x', sizeof text);
  n_reals = 2, n_ints = 2, text_len = needed + 2;
  ctvq_output_table_data(&status, &h, "TABLE_M", 7, reals, &n_reals, ints, &n_ints, text, &text_len);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text_len, needed + 2);
  EXPECT_EQ(reals[1], 1.5);
  EXPECT_EQ(ints[0], 1);
  EXPECT_EQ(std::string(text, 2), "ab");
  EXPECT_EQ(text[needed], '\0');  // shorter than the buffer: a NUL follows

  // A buffer of exactly the text's length: its last byte becomes the NUL.
  std::memset(text, 'x', sizeof text);
  n_reals = 2, n_ints = 2, text_len = needed;
  ctvq_output_table_data(&status, &h, "TABLE_M", 7, reals, &n_reals, ints, &n_ints, text, &text_len);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text[needed - 1], '\0');
  EXPECT_EQ(text[needed], 'x');
}

TEST_F(ExportedOutputs, Scalars) {
  int status = -1;
  int iv = 0;
  ctvq_output_integer_scalar(&status, &h, "scalar_i", 8, &iv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(iv, 7);
  double rv = 0;
  ctvq_output_real_scalar(&status, &h, "SCALAR_R", 8, &rv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rv, 2.25);
  ctvq_output_real_scalar(&status, &h, "SCALAR_I", 8, &rv);
  EXPECT_EQ(status, 4);
  EXPECT_NE(error_information().find("can not be output via this call due to its type"), std::string::npos);

  // A value an int cannot hold is refused, not cut.
  iv = 5;
  ctvq_output_integer_scalar(&status, &h, "SCALAR_BIG", 10, &iv);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(iv, 5);
  EXPECT_NE(error_information().find("SCALAR_BIG can not be output via this call"), std::string::npos);

  // A missing value is the host's error, not the library's.
  ctvq_output_integer_scalar(&status, &h, "SCALAR_I", 8, nullptr);
  EXPECT_EQ(status, 4);
}

// A null pointer where the call must read or write is the host's error:
// status 4 with a message naming the argument, and nothing written.
TEST_F(ExportedOutputs, NullArgumentsAreTheHostsError) {
  double reals[2];
  int ints[2];
  char text[16];
  int n = 2, n2 = 2, n3 = 16;
  const double data[2] = {1.0, 2.0};
  const char* const description =
      R"({"dataset": {"name": "d", "storage_order": "so_column_major", "number_of_observations": 2, "variables": [{"name": "y"}]}})";
  const int description_len = static_cast<int>(std::strlen(description));
  struct Case {
    const char* argument;
    std::function<void(int*, void**)> call;
  };
  const std::vector<Case> cases{
      {"value", [&](int* st, void** hh) { ctvq_output_real_scalar(st, hh, "SCALAR_R", 8, nullptr); }},
      {"value", [&](int* st, void** hh) { ctvq_output_integer_scalar(st, hh, "SCALAR_I", 8, nullptr); }},
      {"n_reals", [&](int* st, void** hh) { ctvq_output_real(st, hh, "TABLE_M:VALUES", 14, reals, nullptr); }},
      {"n_ints", [&](int* st, void** hh) { ctvq_output_integer(st, hh, "TABLE_M:ROWID", 13, ints, nullptr); }},
      {"reals",
       [&](int* st, void** hh) { ctvq_output_real(st, hh, "TABLE_M:VALUES", 14, nullptr, &(n = 2)); }},
      {"n_ints", [&](int* st, void** hh) {
         ctvq_output_table_data(st, hh, "TABLE_M", 7, reals, &(n = 2), ints, nullptr, text, &(n3 = 16));
       }},
      {"text", [&](int* st, void** hh) {
         ctvq_output_table_data(st, hh, "TABLE_M", 7, reals, &(n = 2), ints, &(n2 = 2), nullptr, &(n3 = 16));
       }},
      {"buflen", [&](int* st, void** hh) { ctvq_output_json(st, hh, "VERSION_INFORMATION", 19, text, nullptr); }},
      {"data", [&](int* st, void** hh) { ctvq_input_real_2d(st, hh, description, description_len, nullptr, 2, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    int status = -1;
    c.call(&status, &h);
    EXPECT_EQ(status, 4);
    const std::string info = error_information();
    EXPECT_NE(info.find(std::string("invalid argument, ") + c.argument + " is a null pointer"), std::string::npos)
        << info;
    EXPECT_EQ(info.find("\"type\":999"), std::string::npos) << info;
  }
  // The host's dataset with its data is taken.
  int status = -1;
  ctvq_input_real_2d(&status, &h, description, description_len, data, 2, 1);
  EXPECT_EQ(status, 0);
}

// Handle values are not small serials: a value the library did not give, or
// one it has released, reaches no object, so a host variable holding a
// made-up or stale value cannot release or read another live object.
TEST(ExportedHandles, ValuesTheLibraryDidNotGiveAreRefused) {
  int status = -1;
  void* h = nullptr;
  ctvq_initialise(&status, &h, "TVQ", 3);
  ASSERT_EQ(status, 0);
  const char* const job = R"({"api_options": {"tmp_file_root": "kept_root"}})";
  ctvq_input_info(&status, &h, job, static_cast<int>(std::strlen(job)));
  ASSERT_EQ(status, 0);
  const auto value = reinterpret_cast<std::uintptr_t>(h);

  std::vector<std::uintptr_t> forged;
  for (std::uintptr_t v = 1; v <= 4096; ++v) forged.push_back(v);
  forged.push_back(value + 1);
  forged.push_back(value - 1);
  for (int bit = 0; bit < 64; ++bit) forged.push_back(value ^ (std::uintptr_t{1} << bit));
  for (int k = 0; k < 64; ++k) {
    void* released = nullptr;
    ctvq_initialise(&status, &released, k % 2 == 0 ? "TVQ" : "AINV", k % 2 == 0 ? 3 : 4);
    ASSERT_EQ(status, 0);
    forged.push_back(reinterpret_cast<std::uintptr_t>(released));
    ctvq_cleanup(&released);
    ASSERT_EQ(released, nullptr);
  }
  // None of them is the live handle's value either: a made-up small number
  // held by the host must not reach it.
  for (const std::uintptr_t v : forged) {
    void* p = reinterpret_cast<void*>(v);
    char buf[256];
    int len = sizeof buf;
    ctvq_output_json(&status, &p, "VERSION_INFORMATION", 19, buf, &len);
    ASSERT_EQ(status, 1) << v;
    ctvq_cleanup(&p);
    ASSERT_EQ(p, reinterpret_cast<void*>(v)) << v;
  }
  // The live object is untouched.
  char buf[4096];
  int len = sizeof buf;
  ctvq_output_json(&status, &h, "CURRENT_OPTIONS", 15, buf, &len);
  EXPECT_EQ(status, 0);
  EXPECT_NE(std::string(buf).find("\"kept_root\""), std::string::npos) << buf;
  ctvq_cleanup(&h);
  EXPECT_EQ(h, nullptr);
}

// Every bit of the values varies from handle to handle: nothing about a
// value tells the value of the next one.
TEST(ExportedHandles, ValuesVaryInEveryBit) {
  std::uintptr_t all_and = ~std::uintptr_t{0}, all_or = 0;
  for (int k = 0; k < 256; ++k) {
    int status = -1;
    void* h = nullptr;
    ctvq_initialise(&status, &h, "AINV", 4);
    ASSERT_EQ(status, 0);
    const auto v = reinterpret_cast<std::uintptr_t>(h);
    all_and &= v;
    all_or |= v;
    ctvq_cleanup(&h);
  }
  EXPECT_EQ(all_and, std::uintptr_t{0});
  EXPECT_EQ(all_or, ~std::uintptr_t{0});
}

TEST_F(ExportedOutputs, DumpOfAnObject) {
  int status = -1;
  ctvq_input_info(&status, &h, "{\"model\": \"y\"}", 14);
  ASSERT_EQ(status, 0);
  testing::internal::CaptureStdout();
  ctvq_dump(&h);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("TVQ object ..."), std::string::npos) << out;
  EXPECT_NE(out.find("tmp_file_root"), std::string::npos) << out;
  EXPECT_NE(out.find("JSON file 1 ..."), std::string::npos) << out;
  EXPECT_NE(out.find("... TVQ object"), std::string::npos) << out;
}

TEST(ExportedDump, BadHandlePrintsItsMessage) {
  void* h = nullptr;
  testing::internal::CaptureStdout();
  ctvq_dump(&h);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("invalid handle for HND, type = -888"), std::string::npos) << out;

  int status = -1;
  ctvq_initialise(&status, &h, "TVQ", 3);
  void* stale = h;
  ctvq_cleanup(&h);
  testing::internal::CaptureStdout();
  ctvq_dump(&stale);
  const std::string out2 = testing::internal::GetCapturedStdout();
  EXPECT_NE(out2.find("invalid handle for HND, type = -999"), std::string::npos) << out2;
}

}  // namespace
}  // namespace tarvex
