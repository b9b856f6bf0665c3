// The exported functions on objects whose output store holds results: the
// table-data copies with their capacities and text rule, the scalar calls,
// and the dump of a bad handle.
#include "tarvex_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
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

  ctvq_output_integer_scalar(&status, &h, "SCALAR_I", 8, nullptr);
  EXPECT_EQ(status, 999);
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
