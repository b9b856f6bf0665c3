// Result names: the indexed-name helper and the full lists of table and
// scalar names the host can ask for.
#include "output_tables/tarvex_output_table_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "output_tables/output_scalar_type.hpp"

namespace tarvex {
namespace {

// Each index is appended after an underscore with its sign kept, and the base is not trimmed, so
// blanks stay in front of the underscore. The second index is optional.
TEST(IndexCtag, FormsNumberedNames) {
  struct Case {
    const char* name;
    std::string base;
    std::int64_t i;
    std::optional<std::int64_t> j;
    std::string expected;
  };
  const Case cases[] = {
      {"one index", "TABLE_PREDICT", 3, std::nullopt, "TABLE_PREDICT_3"},
      {"two indices", "TABLE_PREDICT_MARGIN", 1, 2, "TABLE_PREDICT_MARGIN_1_2"},
      {"zero", "VALUE", 0, std::nullopt, "VALUE_0"},
      {"negative", "VALUE", -2, std::nullopt, "VALUE_-2"},
      {"large", "COLUMN", 1234567890123, -7, "COLUMN_1234567890123_-7"},
      {"trailing blanks kept", "VALUE  ", 1, std::nullopt, "VALUE  _1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index_ctag(c.base, c.i, c.j), c.expected);
  }
}

// The sets count distinct names, so adding or removing a table or scalar means changing the totals
// 33 and 16 here.
TEST(ResultNames, ListsAreCompleteAndDistinct) {
  std::set<std::string_view> tables, scalars;
  int indexed = 0;
  for (const auto& t : result_table_names) {
    EXPECT_TRUE(t.name.starts_with("TABLE_")) << t.name;
    tables.insert(t.name);
    // This counts list entries whose names take at least one index, whatever their number of
    // indices.
    if (t.n_indices > 0) ++indexed;
  }
  EXPECT_EQ(tables.size(), 33u);
  EXPECT_EQ(indexed, 11);
  EXPECT_TRUE(tables.count("TABLE_PREDICT_CONSTRAST"));
  for (const auto& s : result_scalar_names) scalars.insert(s.name);
  EXPECT_EQ(scalars.size(), 16u);
  EXPECT_TRUE(scalars.count("INFO_RESPONSE"));
  // Logical results are saved as integers; only the response is JSON.
  for (const auto& s : result_scalar_names) {
    EXPECT_NE(s.type, ot_col_type_logical) << s.name;
    // Comparing the two conditions checks both directions: the response must be JSON, and no other
    // scalar may be.
    EXPECT_EQ(s.type == ot_col_type_json, s.name == sn_info_response) << s.name;
  }
}

}  // namespace
}  // namespace tarvex
