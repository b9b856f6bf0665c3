// Host datasets: descriptions in both storage orders, the size check against
// the host's matrix, the description faults with their exact texts, variable
// lookups across datasets, the value getters (also through the typed JSON
// getters) and the dumps.
//
// Host matrices are std::vectors of exactly nrow * ncol values, so a read
// past the matrix is caught by the sanitizer. Each value encodes where it
// belongs: observation i of variable j holds 100 i + j (plus an offset per
// dataset), so every value read is checked against its own formula.
#include "data/user_dataset_store_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shared_utilities/file_test_support.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

// Checks a store of datasets that a host program describes in JSON and supplies as a matrix.
// udst_add parses the description, compares the matrix with it and keeps the dataset only if both
// pass; lookups then turn a variable name into a dataset and column, and the getters copy values
// out from there. The tests build matrices whose values encode their position, so a wrong index
// gives a wrong number. Messages are compared as whole lists of type, code and text, and dumps are
// captured and matched against lines built by hand.
struct Line {
  std::int64_t etype;
  std::int64_t ecode;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::vector<Line> lines_of(const Error_handler& errh) {
  // Comparing the full list checks the number and order of the messages as well as their texts, so
  // an extra message fails a test too.
  std::vector<Line> out;
  for (std::int64_t i = 1; i <= errh.count; ++i)
    out.push_back({errh.message(i).etype, errh.message(i).ecode, errh.message(i).message});
  return out;
}

double cell(std::int64_t i, std::int64_t j, double offset = 0.0) {
  // Unique while j stays below 100, so swapped indices show: cell(1, 2) is 102 and cell(2, 1) is
  // 201.
  return 100.0 * static_cast<double>(i) + static_cast<double>(j) + offset;
}

// A host matrix of nrow x ncol values, column by column, holding cell(i, j)
// for the described observations and variables and NaN everywhere else.
std::vector<double> host_matrix(std::int64_t nrow, std::int64_t ncol, std::int64_t nobs, std::int64_t nvar,
                                bool row_major, double offset = 0.0) {
  // NaN is not equal even to itself, so any comparison that picks up a cell outside the
  // description fails.
  std::vector<double> m(static_cast<std::size_t>(nrow * ncol), std::numeric_limits<double>::quiet_NaN());
  for (std::int64_t i = 1; i <= nobs; ++i)
    for (std::int64_t j = 1; j <= nvar; ++j) {
      // The buffer itself is always column by column; only the roles swap. In row major order with
      // 5 rows, observation 2 of variable 3 sits at row 3, column 2, which is index 1 * 5 + 2 = 7.
      // The caller must pass counts that fit the extents, as nothing here checks them.
      const std::int64_t r = row_major ? j : i;
      const std::int64_t c = row_major ? i : j;
      m[static_cast<std::size_t>((c - 1) * nrow + (r - 1))] = cell(i, j, offset);
    }
  return m;
}

// Names go in unescaped, so they must not contain quotes or backslashes. For a and b the result is
// [{"name":"a"},{"name":"b"}].
std::string variables_json(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) s += ',';
    s += concat({R"({"name":")", names[k], "\"}"});
  }
  return s + "]";
}

// ---- storage orders and sizes ----

TEST(DatasetAdd, StorageOrdersAndTheSizeCheck) {
  struct Case {
    const char* name;
    // Carries its own trailing comma, because it is pasted in front of the next member of the
    // description.
    std::string order_member;  // "" for none
    std::int64_t nrow, ncol;
    bool accepted;
    std::string message;
  };
  const std::string too_small = "supplied data is too small, it is (";
  // The expected minimum follows the storage order: 100 x 3 by columns, but 3 x 100 by rows. A
  // larger matrix is accepted, and then its own row count, not the described one, is the step
  // between columns. Trailing blanks in the order's name do not matter.
  const Case cases[] = {
      {"column major by default, exact", "", 100, 3, true, ""},
      {"column major, larger matrix", R"("storage_order":"so_column_major",)", 120, 4, true, ""},
      {"column major, one row short", "", 99, 3, false, too_small + "99 x 3), was expecting at least (100 x 3)"},
      {"column major, one column short", "", 100, 2, false, too_small + "100 x 2), was expecting at least (100 x 3)"},
      {"row major, observations by variables refused", R"("storage_order":"so_row_major",)", 100, 3, false,
       too_small + "100 x 3), was expecting at least (3 x 100)"},
      {"row major, exact", R"("storage_order":"so_row_major",)", 3, 100, true, ""},
      {"row major, larger matrix", R"("storage_order":"so_row_major  ",)", 5, 101, true, ""},
      {"negative extents", "", -1, -1, false, too_small + "-1 x -1), was expecting at least (100 x 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works because the text for column major order does not contain "row" anywhere.
    const bool by_rows = c.order_member.find("row") != std::string::npos;
    // The clamps keep the helper inside the matrix in the refused cases: with 99 rows only 99
    // observations are filled, and extents of -1 become an empty matrix, which is passed on as a
    // null pointer.
    const std::vector<double> m = host_matrix(std::max<std::int64_t>(c.nrow, 0), std::max<std::int64_t>(c.ncol, 0),
                                              std::min<std::int64_t>(100, by_rows ? c.ncol : c.nrow),
                                              std::min<std::int64_t>(3, by_rows ? c.nrow : c.ncol), by_rows);
    const std::string d = R"({"dataset":{"name":"d",)" + c.order_member +
                          R"("number_of_observations":100,"variables":)" + variables_json({"a", "b", "c"}) + "}}";
    User_dataset_store store;
    Error_handler errh;
    // Starts at a value that no count can have, so the checks below prove that udst_add sets it on
    // success and on refusal.
    std::int64_t count = -1;
    udst_add(store, errh, d, m.empty() ? nullptr : m.data(), c.nrow, c.ncol, &count);
    EXPECT_EQ(errh.terminate, !c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 5, c.message}}));
      EXPECT_EQ(udst_size(store), 0);
      EXPECT_EQ(count, 0);
      continue;
    }
    EXPECT_EQ(errh.count, 0);
    ASSERT_EQ(udst_size(store), 1);
    EXPECT_EQ(count, 1);
    const User_dataset& ds = udst_dataset(store, 1);
    EXPECT_EQ(ds.info.storage_order, by_rows ? so_row_major : so_column_major);
    // Every described value, and only those, through the 2-D getter.
    Array2<double> all;
    // Naming the first variable returns the whole dataset, since the getter takes the named column
    // and those after it.
    udst_get_value_real_wp_2d(store, errh, "a", all);
    ASSERT_EQ(all.rows(), 100);
    ASSERT_EQ(all.columns(), 3);
    for (std::int64_t i = 1; i <= 100; ++i)
      for (std::int64_t j = 1; j <= 3; ++j) ASSERT_EQ(all(i, j), cell(i, j)) << i << "," << j;
  }
}

TEST(DatasetAdd, DescriptionGivenAsTheRootAndItsJsonText) {
  const std::vector<double> m = host_matrix(2, 1, 2, 1, false);
  User_dataset_store store;
  Error_handler errh;
  udst_add(store, errh, R"({"number_of_observations": 2, "number_of_variables": 1, "name": "w"})", m.data(), 2, 1);
  ASSERT_EQ(errh.count, 0);
  const User_dataset_info& info = udst_dataset(store, 1).info;
  EXPECT_TRUE(info.is_set);
  EXPECT_EQ(info.name, "w");
  EXPECT_EQ(info.number_of_variables, 1);
  // A bare number of variables gives no names, so the list stays empty although the count is 1.
  EXPECT_EQ(sat_size(info.variable_names), 0);
  // The stored text is written out again from the parsed tree, which is why the blanks of the
  // input are gone.
  EXPECT_EQ(info.json_text, R"({"number_of_observations":2,"number_of_variables":1,"name":"w"})");
  // The dataset's own name finds its first column.
  std::int64_t d = 0, j = 0;
  udst_find_var(store, errh, "w", d, j);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(j, 1);

  // Under a "dataset" member the member's value is the description.
  udst_add(store, errh,
           R"({"dataset": {"number_of_observations": 2, "variables": [{"name": "y"}], "tags": ["t1", "t2"]}})",
           m.data(), 2, 1);
  ASSERT_EQ(errh.count, 0);
  const User_dataset_info& second = udst_dataset(store, 2).info;
  // Only the member's value is kept; the surrounding "dataset" object is dropped.
  EXPECT_EQ(second.json_text, R"({"number_of_observations":2,"variables":[{"name":"y"}],"tags":["t1","t2"]})");
  EXPECT_EQ(second.tags.at(2), "t2");
  EXPECT_EQ(second.name, "");
}

// ---- description faults ----

TEST(DatasetDescription, FaultsWithTheirTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Line> lines;
  };
  // Ends with a comma so that the next member can follow directly.
  const std::string obs = R"("number_of_observations":2,)";
  // Where the dataset has a name the message ends in it, as in "description of d", otherwise in
  // "the dataset description". Names are compared without trailing blanks, so "y" and "y  " count
  // as a repeat. An unnamed variable is a fault here because the dataset has no name to lend it,
  // or because it is not the only variable.
  const Case cases[] = {
      {"two dataset members",
       R"({"dataset":{"number_of_observations":2,"number_of_variables":1},"dataset":{}})",
       {{4, 1, "supplied JSON describes more than one dataset"}}},
      {"no description", R"({"name": "d3"})", {{4, 1, "supplied JSON does not describe a dataset"}}},
      {"variables without observations",
       R"({"variables": [{"name":"y"}]})",
       {{4, 1, "supplied JSON does not describe a dataset"}}},
      {"observations not given under a nested dataset member",
       R"({"dataset":{"dataset":{"variables":[{"name":"y"}]}}})",
       {{4, 1, "number of observations not specified"}}},
      {"no observations",
       R"({"number_of_observations":0,"number_of_variables":1})",
       {{4, 1, "invalid number of observations (nobs = 0) specified, nobs >= 1"}}},
      {"negative observations",
       R"({"number_of_observations":-4,"number_of_variables":1})",
       {{4, 1, "invalid number of observations (nobs = -4) specified, nobs >= 1"}}},
      {"bad storage order",
       "{" + obs + R"("number_of_variables":1,"storage_order":"by_rows"})",
       {{4, 1,
         "invalid value (by_rows) supplied for storage_order. Valid values = so_column_major (1) or so_row_major "
         "(2)"}}},
      {"second variable without a name",
       R"({"name":"d",)" + obs + R"("variables":[{"name":"a"},{"label":"b"}]})",
       {{4, i_not_defined, "the 2nd variable of dataset in the description of d does not have a name"}}},
      {"single unnamed variable of an unnamed dataset",
       "{" + obs + R"("variables":[{}]})",
       {{4, i_not_defined, "the 1st variable of dataset in the dataset description does not have a name"}}},
      {"repeated variable name",
       "{" + obs + R"("variables":[{"name":"y"},{"name":"x"},{"name":"y  "}]})",
       {{4, i_not_defined, "multiple variables have the name y in the dataset description"}}},
      {"empty variable list",
       R"({"name":"d",)" + obs + R"("variables":[]})",
       {{4, 1, "no variables supplied in the description of d"}}},
      {"no variables",
       "{" + obs + R"("number_of_variables":0})",
       {{4, 1, "no variables supplied in the dataset description"}}},
  };
  // 8 x 8 is larger than any size these descriptions ask for, so the size check cannot be what
  // refuses them.
  const std::vector<double> m(64, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User_dataset_store store;
    Error_handler errh;
    std::int64_t count = -1;
    udst_add(store, errh, c.text, m.data(), 8, 8, &count);
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(lines_of(errh), c.lines);
    // A failed add leaves no entry for a lookup to reach.
    EXPECT_EQ(udst_size(store), 0);
    EXPECT_EQ(count, 0);
  }
}

TEST(DatasetDescription, TextThatIsNotJson) {
  User_dataset_store store;
  Error_handler errh;
  const double m[1] = {1.0};
  // The text breaks off after the colon. Only the code and the missing entry are checked, not the
  // wording of the message.
  udst_add(store, errh, R"({"number_of_observations": )", m, 1, 1);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).ecode, 1);
  EXPECT_EQ(udst_size(store), 0);
}

TEST(DatasetDescription, ReadTwiceWarnsAndReplaces) {
  Json_context json;
  const Json_tree a = json_parse(json, R"({"number_of_observations": 2, "variables": [{"name": "y"}]})");
  const Json_tree b = json_parse(json, R"({"name": "n", "number_of_observations": 5, "number_of_variables": 3})");
  User_dataset_info info;
  Error_handler errh;
  udit_from_json(info, errh, json, a.get());
  // The second read goes into an info that is already set. That is a warning of type 3, not a
  // fault, so the new description still takes effect.
  udit_from_json(info, errh, json, b.get());
  EXPECT_EQ(lines_of(errh),
            (std::vector<Line>{{3, i_not_defined,
                                "data information has been supplied multiple times, the previous information will be "
                                "overwritten"}}));
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(info.number_of_observations, 5);
  EXPECT_EQ(info.number_of_variables, 3);
  // The name y from the first description must be gone; if it stayed, a lookup would still find it
  // in a dataset that no longer has it.
  EXPECT_EQ(sat_size(info.variable_names), 0);
}

// ---- lookups ----

TEST(DatasetLookup, SingleUnnamedVariableTakesTheDatasetName) {
  const std::vector<double> m = host_matrix(3, 1, 3, 1, false);
  User_dataset_store store;
  Error_handler errh;
  // A blank name counts as no name, and a single variable without one takes over the name of its
  // dataset.
  udst_add(store, errh, R"({"name":"yield","number_of_observations":3,"variables":[{"name":" "}]})", m.data(), 3, 1);
  ASSERT_EQ(errh.count, 0);
  EXPECT_EQ(udst_dataset(store, 1).info.variable_names.at(1), "yield");
  Array1<double> v;
  udst_get_value_real_wp_1d(store, errh, "yield", v);
  EXPECT_EQ(v.vec(), (std::vector<double>{cell(1, 1), cell(2, 1), cell(3, 1)}));
}

TEST(DatasetLookup, DatasetNameFindsColumnOneWhateverItsVariablesAreCalled) {
  const std::vector<double> m = host_matrix(2, 2, 2, 2, false);
  User_dataset_info info;
  Error_handler errh;
  udit_from_jstr(info, errh, R"({"name":"plots","number_of_observations":2,"variables":[{"name":"x"},{"name":"y"}]})");
  ASSERT_EQ(errh.count, 0);
  // No variable is called plots, so the answer is column 1, which is x. Positions start at 1,
  // which leaves 0 free to mean not found.
  EXPECT_EQ(udit_find_var(info, "plots"), 1);
  EXPECT_EQ(udit_find_var(info, "y  "), 2);
  EXPECT_EQ(udit_find_var(info, "Y"), 0);  // case counts
  EXPECT_EQ(udit_find_var(info, "z"), 0);
}

// Gives each test a fresh store with two datasets that share the variable name rep. The matrices
// are declared before the store, so they are destroyed after it and stay valid for every read made
// through it.
class TwoDatasets : public ::testing::Test {
 protected:
  void SetUp() override {
    // "rep" in both; dataset 2 is row major with 4 observations.
    udst_add(store, errh,
             R"({"name":"first","number_of_observations":3,"variables":)" + variables_json({"rep", "y"}) + "}",
             m1.data(), 3, 2);
    udst_add(store, errh,
             R"({"name":"second","storage_order":"so_row_major","number_of_observations":4,"variables":)" +
                 variables_json({"x", "rep", "z", "w", "v"}) + "}",
             m2.data(), 5, 4);
    ASSERT_EQ(errh.count, 0);
    ASSERT_EQ(udst_size(store), 2);
  }
  // The offsets tell the datasets apart: the first observation of rep is 101.5 in the first
  // dataset and 102.25 in the second.
  const std::vector<double> m1 = host_matrix(3, 2, 3, 2, false, 0.5);
  // Row major, so the 5 rows are the variables and the 4 columns the observations.
  const std::vector<double> m2 = host_matrix(5, 4, 4, 5, true, 0.25);
  User_dataset_store store;
  Error_handler errh;
};

TEST_F(TwoDatasets, AVariableInTwoDatasetsIsServedFromTheFirstAfterOneWarning) {
  Array1<double> v;
  udst_get_value_real_wp_1d(store, errh, "rep", v);
  EXPECT_EQ(v.vec(), (std::vector<double>{cell(1, 1, 0.5), cell(2, 1, 0.5), cell(3, 1, 0.5)}));
  // One warning makes three entries: the finding with type 3, then two lines of type 9999 that
  // continue it with the dataset names.
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{3, i_not_defined, "the variable rep is not unique"},
                                               {9999, i_not_defined, "it appears in datasets first and second"},
                                               {9999, i_not_defined, "the variable from first will be used"}}));
  EXPECT_FALSE(errh.terminate);

  // Without the check the first hit is taken silently.
  Error_handler quiet;
  std::int64_t d = 0, j = 0;
  udst_find_var(store, quiet, "rep", d, j, {.check_uniqueness = false});
  EXPECT_EQ(d, 1);
  EXPECT_EQ(j, 1);
  EXPECT_EQ(quiet.count, 0);
}

TEST_F(TwoDatasets, UnknownVariable) {
  // The starting value shows that a getter which finds nothing leaves its output untouched.
  double value = 7.0;
  bool found = true;
  udst_get_value_real_wp(store, errh, "nitrogen", value, {.found = &found});
  EXPECT_EQ(value, 7.0);
  EXPECT_FALSE(found);
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, i_not_defined, "the variable nitrogen is unknown"}}));
  EXPECT_TRUE(errh.terminate);
  // The fault is raised by the lookup inside the getter, so the lookup's name is the one recorded.
  EXPECT_EQ(errh.message(1).routine, "UDST_FIND_VAR");

  Error_handler silent;
  std::int64_t d = -1, j = -1;
  udst_find_var(store, silent, "nitrogen", d, j, {.report_unknown = false, .found = &found});
  EXPECT_EQ(silent.count, 0);
  EXPECT_FALSE(found);
  // Unlike the getter's value, both positions are overwritten: a failed lookup sets them to 0.
  EXPECT_EQ(d, 0);
  EXPECT_EQ(j, 0);
}

// ---- getters ----

TEST_F(TwoDatasets, TwoDimensionalGetterTakesTheVariableAndEveryOneAfterIt) {
  struct Case {
    const char* name;
    std::int64_t first;  // position of the named variable in dataset 2
  };
  // The variable rep is left out, as asking for it by name would reach the first dataset and add a
  // warning to the shared handler, which must end empty.
  const Case cases[] = {{"x", 1}, {"z", 3}, {"w", 4}, {"v", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array2<double> m;
    udst_get_value_real_wp_2d(store, errh, c.name, m);
    ASSERT_EQ(m.rows(), 4);
    // For z, third of five, 5 - 3 + 1 = 3 columns come back. Their first column is variable 3, so
    // observation 2 starts with 203.25.
    ASSERT_EQ(m.columns(), 5 - c.first + 1);
    for (std::int64_t i = 1; i <= 4; ++i)
      for (std::int64_t k = 1; k <= m.columns(); ++k) EXPECT_EQ(m(i, k), cell(i, c.first + k - 1, 0.25));
  }
  // The 2nd of the five variables gives 4 columns (dataset 2's "rep" is
  // shadowed by dataset 1's, so ask dataset 2's description directly).
  EXPECT_EQ(udit_find_var(udst_dataset(store, 2).info, "rep"), 2);
  EXPECT_EQ(errh.count, 0);
}

TEST(DatasetGetters, IntegersRoundHalvesAwayFromZeroWithinFourBytes) {
  const std::vector<double> values{2.5, -2.5, 1.4999, -1e-37, 3e9, -3e9, 7.0};
  User_dataset_store store;
  Error_handler errh;
  udst_add(store, errh, R"({"name":"k","number_of_observations":7,"number_of_variables":1})", values.data(), 7, 1);
  ASSERT_EQ(errh.count, 0);
  Array1<std::int64_t> iv;
  udst_get_value_integer_1d(store, errh, "k", iv);
  // 2.5 and -2.5 go to 3 and -3. 3e9 and -3e9 lie outside the four-byte range and are held at its
  // ends, although the output type is wider. The missing-value code is not recognised here and
  // rounds to 0.
  EXPECT_EQ(iv.vec(), (std::vector<std::int64_t>{3, -3, 1, 0, 2147483647, -2147483648LL, 7}));
  std::int64_t one = 0;
  udst_get_value_integer(store, errh, "k", one);
  // A scalar getter returns the first observation of the variable.
  EXPECT_EQ(one, 3);
  double r = 0.0;
  udst_get_value_real_wp(store, errh, "k", r);
  EXPECT_EQ(r, 2.5);
  // The missing-value code passes through the real getters unchanged.
  Array1<double> rv;
  udst_get_value_real_wp_1d(store, errh, "k", rv);
  EXPECT_EQ(rv(4), -1e-37);
  EXPECT_EQ(errh.count, 0);
}

TEST(DatasetGetters, OutputAlreadyFilledOrLogicalRequested) {
  const std::vector<double> values{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  User_dataset_store store;
  Error_handler errh;
  udst_add(store, errh, R"({"number_of_observations":3,"variables":[{"name":"a"},{"name":"b"}]})", values.data(), 3, 2);
  ASSERT_EQ(errh.count, 0);
  // The getters allocate their output themselves. An array that already has storage is refused,
  // even though this one is also too small for the 3 values.
  Array1<double> filled = Array1<double>::sized(2);
  udst_get_value_real_wp_1d(store, errh, "a", filled);
  EXPECT_EQ(lines_of(errh),
            (std::vector<Line>{{4, -999, "Memory allocation failure, failed to allocate memory of size 3"}}));
  Error_handler e2;
  Array2<double> m = Array2<double>::sized(1, 1);
  udst_get_value_real_wp_2d(store, e2, "a", m);
  // The size asked for is 3 observations times 2 variables.
  EXPECT_EQ(e2.message(1).iv, 6);

  Error_handler e3;
  bool flag = true;
  udst_get_value_logical(store, e3, "a", flag);
  // Logical values are not served from a dataset: the flag is set to false and the request ends in
  // a fault with code 4.
  EXPECT_FALSE(flag);
  EXPECT_TRUE(e3.terminate);
  EXPECT_EQ(e3.message(1).ecode, 4);
}

TEST(DatasetGetters, ThroughTheTypedJsonGetters) {
  const std::vector<double> m = host_matrix(2, 3, 3, 2, true);  // row major: 2 variables x 3 observations
  User_dataset_store store;
  Error_handler errh;
  udst_add(store, errh,
           R"({"storage_order":"so_row_major","number_of_observations":3,"variables":[{"name":"h"},{"name":"g"}]})",
           m.data(), 2, 3);
  ASSERT_EQ(errh.count, 0);
  Json_context json;
  // The options hold variable names where numbers are expected; the store passed along with each
  // call is what resolves them.
  const Json_tree opts = json_parse(json, R"({"weights": "g", "first": "h", "n": "g"})");
  Array1<double> w;
  get_value_from_jptr_real_wp_1d_by_key(errh, json, opts.get(), "weights", w, {.store = &store});
  EXPECT_EQ(w.vec(), (std::vector<double>{cell(1, 2), cell(2, 2), cell(3, 2)}));
  double first = 0;
  get_value_from_jptr_real_wp_by_key(errh, json, opts.get(), "first", first, {.store = &store});
  EXPECT_EQ(first, cell(1, 1));
  Array2<double> block;
  get_value_from_jptr_real_wp_2d_by_key(errh, json, opts.get(), "first", block, {.store = &store});
  EXPECT_EQ(block.rows(), 3);
  // The name h is first of two variables, so the block also includes g.
  EXPECT_EQ(block.columns(), 2);
  EXPECT_EQ(block(3, 2), cell(3, 2));
  std::int32_t n = 0;
  get_value_from_jptr_integer_i4b_by_key(errh, json, opts.get(), "n", n, {.store = &store});
  // The first observation of g, cell(1, 2).
  EXPECT_EQ(n, 102);
  EXPECT_EQ(errh.count, 0);
}

// ---- size and release ----

TEST(DatasetStore, SizeCountsOnlyDatasetsThatWereKept) {
  User_dataset_store store;
  EXPECT_EQ(udst_size(store), 0);
  const std::vector<double> m = host_matrix(4, 1, 4, 1, false);
  Error_handler errh;
  std::int64_t count = 0;
  udst_add(store, errh, R"({"number_of_observations":4,"number_of_variables":1})", m.data(), 4, 1, &count);
  EXPECT_EQ(count, 1);
  // Asks for 5 observations from a matrix with 4 rows. The refusal leaves the earlier dataset in
  // place, and the count reports what is kept, not how many were tried.
  udst_add(store, errh, R"({"number_of_observations":5,"number_of_variables":1})", m.data(), 4, 1, &count);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(udst_size(store), 1);
  udst_reset(store);
  EXPECT_EQ(udst_size(store), 0);
}

TEST(StorageOrderNames, CodesAndNames) {
  EXPECT_EQ(storage_order_string_2_int("so_column_major"), 1);
  EXPECT_EQ(storage_order_string_2_int("so_row_major   "), 2);
  EXPECT_EQ(storage_order_string_2_int("SO_ROW_MAJOR"), -99);
  EXPECT_EQ(storage_order_string_2_int(""), -99);
  EXPECT_EQ(storage_order_int_2_string(1), "so_column_major (1)");
  EXPECT_EQ(storage_order_int_2_string(2, false), "so_row_major");
  // The code -99 that stands for an unrecognised name has a name of its own; other codes outside
  // the list print as UNKNOWN with their number.
  EXPECT_EQ(storage_order_int_2_string(-99), "so_unknown (-99)");
  EXPECT_EQ(storage_order_int_2_string(7), "UNKNOWN (7)");
}

// ---- dumps ----

// "(1X,E11.4)" of k = 1..99 written out by hand: "  0.k000E+01" or "  0.kk00E+02".
std::string e114(int k) {
  // Each value takes 12 characters, one blank and a field of 11. The fraction starts right after
  // the point, so 7 becomes 0.7000E+01 and 23 becomes 0.2300E+02.
  if (k < 10) return "  0." + std::to_string(k) + "000E+01";
  return "  0." + std::to_string(k) + "00E+02";
}

std::string row_line(int i, const std::vector<int>& values) {
  std::string number = std::to_string(i);
  // Right-justifies the number in five places. It must have at most five digits, because the
  // unsigned subtraction would wrap round for more.
  std::string s = std::string(5 - number.size(), ' ') + number;
  for (int v : values) s += e114(v);
  return s;
}

// The lines of observations (and the truncation line) of a dump.
std::vector<std::string> data_rows(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // On a last line without a newline this is npos; substr then stops at the end of the text, and
    // start is set to the text's size, which ends the loop.
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Data lines are recognised by a positive exponent. That fits the values 1 to 99 used here; a
    // line holding only values below 0.1 would print with E- and be left out.
    if (line.find("E+") != std::string::npos || line == " ... <truncated> ...") out.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(DatasetDump, TwentyFiveObservationsWithTheDefaultLimit) {
  std::vector<double> values(25);
  for (int i = 1; i <= 25; ++i) values[static_cast<std::size_t>(i - 1)] = i;
  User_dataset_store store;
  Error_handler errh;
  udst_add(store, errh, R"({"name":"t","number_of_observations":25,"variables":[{"name":"v"}]})", values.data(), 25, 1);
  ASSERT_EQ(errh.count, 0);
  test::Capture_unit6 cap;
  udst_dump(store, {.title = "USER SUPPLIED DATA"});
  const std::string text = cap.text();
  std::vector<std::string> expected;
  // With no limit given, ten of the 25 observations appear: the first five and the last five, with
  // one line between them marking the cut.
  for (int i = 1; i <= 5; ++i) expected.push_back(row_line(i, {i}));
  expected.push_back(" ... <truncated> ...");
  for (int i = 21; i <= 25; ++i) expected.push_back(row_line(i, {i}));
  EXPECT_EQ(data_rows(text), expected);
  EXPECT_EQ(text.rfind("USER SUPPLIED DATA ...\n", 0), 0u);
  EXPECT_NE(text.find("Number of dataset : 1\n"), std::string::npos);
  EXPECT_NE(text.find("Dataset 1 ...\n"), std::string::npos);
  EXPECT_NE(text.find("storage order   : so_column_major (1)\n"), std::string::npos);
  EXPECT_NE(text.find("... USER SUPPLIED DATA\n"), std::string::npos);
}

TEST(DatasetDump, TenValuesToALineAndTheColumnLimit) {
  // 2 observations of 12 variables, row major; value of (i, j) is 10 i + j.
  std::vector<double> values(24);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 12; ++j) values[static_cast<std::size_t>((i - 1) * 12 + (j - 1))] = 10 * i + j;
  User_dataset_store store;
  Error_handler errh;
  udst_add(store, errh, R"({"storage_order":"so_row_major","number_of_observations":2,"number_of_variables":12})",
           values.data(), 12, 2);
  ASSERT_EQ(errh.count, 0);
  {
    test::Capture_unit6 cap;
    udt_dump(udst_dataset(store, 1), {.title = "D"});
    std::string second;
    // Variables 11 and 12 of observation 1, that is 21 and 22. Observation 2 begins with the same
    // numbers, so the search below includes the line before them.
    for (int j = 11; j <= 12; ++j) second += e114(10 + j);
    // Format reversion starts the next line at the repeated group, without
    // the observation number's field.
    EXPECT_NE(cap.text().find(row_line(1, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}) + "\n" + second + "\n"),
              std::string::npos)
        << cap.text();
  }
  {
    test::Capture_unit6 cap;
    udt_dump(udst_dataset(store, 1), {.title = "D", .row_limit = 5, .column_limit = 2});
    const std::string text = cap.text();
    // Both observations fit the row limit of 5, while the column limit stops each line after two
    // values. 23, the third value of observation 2, must therefore not appear.
    EXPECT_NE(text.find(row_line(2, {21, 22}) + "\n"), std::string::npos);
    EXPECT_EQ(text.find(e114(23)), std::string::npos);
  }
  {
    test::Capture_unit6 cap;
    // A row limit of 0 leaves out the data lines altogether.
    udt_dump(udst_dataset(store, 1), {.title = "D", .row_limit = 0});
    EXPECT_EQ(cap.text().find("E+"), std::string::npos);
  }
  {
    test::Capture_unit6 cap;
    // A dataset that was never filled has no matrix, so the dump has to say so and not read any
    // values.
    udt_dump(User_dataset{}, {.title = "EMPTY"});
    const std::string text = cap.text();
    EXPECT_NE(text.find("none specified :"), std::string::npos);
    EXPECT_NE(text.find("DAT             : <not associated>"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvex
