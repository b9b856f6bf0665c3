// The initial-values table: one row per labelled parameter keeping its
// position as ID, the constraint letters, and no table at all when two
// labels are equal apart from trailing blanks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output_tables/output_table_type.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/store_initial_values_table.hpp"

namespace tarvex {
namespace {

struct Params {
  Array1<double> values = Array1<double>::sized(4);
  Array1<std::int64_t> codes = Array1<std::int64_t>::sized(4);
  Array1<std::string> labels = Array1<std::string>::sized(4);
  Params() {
    const std::vector<double> v = {0.1, 1.0, 0.25, 1.0};
    const std::vector<std::int64_t> c = {1, 4, 3, 0};
    for (std::int64_t i = 1; i <= 4; ++i) {
      values(i) = v[static_cast<std::size_t>(i - 1)];
      codes(i) = c[static_cast<std::size_t>(i - 1)];
    }
  }
};

TEST(StoreInitialValuesTable, RowsForLabelledParametersOnly) {
  Params p;
  p.labels(1) = "plot!IDV_V";
  p.labels(3) = "Residual!SCA_V   ";
  Error_handler errh;
  Output_table_store store;
  store_initial_values_table(errh, store, p.values, p.codes, p.labels);
  ASSERT_FALSE(errh.terminate);
  const std::int64_t id = otst_find_table(store, tn_initvals);
  ASSERT_NE(id, 0);
  const Output_table& t = store.table(id);
  ASSERT_EQ(t.nrows, 2);
  // Integer column 1: IDs; string columns 1 and 2: labels and letters; real column 1: values.
  EXPECT_EQ(ott_integer_entry(t, 1, 1), 1);
  EXPECT_EQ(ott_integer_entry(t, 1, 2), 3);  // the gap where parameter 2 has no label
  ASSERT_NE(ott_string_entry(t, 1, 2), nullptr);
  EXPECT_EQ(*ott_string_entry(t, 1, 1), "plot!IDV_V");
  EXPECT_EQ(*ott_string_entry(t, 1, 2), "Residual!SCA_V");
  EXPECT_EQ(*ott_string_entry(t, 2, 1), "P");
  EXPECT_EQ(*ott_string_entry(t, 2, 2), "U");
  EXPECT_EQ(ott_real_entry(t, 1, 1), 0.1);
  EXPECT_EQ(ott_real_entry(t, 1, 2), 0.25);
}

TEST(StoreInitialValuesTable, DuplicateLabelsStoreNoTable) {
  Params p;
  p.labels(1) = "plot!IDV_V";
  p.labels(2) = "";
  p.labels(4) = "plot!IDV_V  ";
  Error_handler errh;
  Output_table_store store;
  store_initial_values_table(errh, store, p.values, p.codes, p.labels);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "duplicate variance component label: plot!IDV_V");
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  EXPECT_EQ(otst_find_table(store, tn_initvals), 0);
}

TEST(StoreInitialValuesTable, NoLabelsGiveAnEmptyTable) {
  Params p;
  Error_handler errh;
  Output_table_store store;
  store_initial_values_table(errh, store, p.values, p.codes, p.labels);
  EXPECT_EQ(errh.count, 0);
  const std::int64_t id = otst_find_table(store, tn_initvals);
  ASSERT_NE(id, 0);
  EXPECT_EQ(store.table(id).nrows, 0);
}

}  // namespace
}  // namespace tarvex
