// Variable definitions: kinds, level counts, FLLKEY columns, field codes,
// groups, the fields read (lread), level adjustments, recode maps, the user
// column reorder and the messages for bad definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_job.hpp"

namespace tarvex {
namespace {

// Wraps a list of variables in an object and has it read from the root. The definitions are
// processed in the constructor, so a test can inspect the record, or the messages of a bad
// definition, straight away.
struct Job : test::Data_job {
  explicit Job(const std::string& variables) : Data_job(R"({"variables":)" + variables + "}", nullptr) {}
  // Column c of the key table, one column per coded variable. In the columns checked here the
  // fourth entry is the variable's first field in the record, and the third is 0 for the variable
  // that asks for sorting and -1 otherwise.
  std::vector<std::int64_t> key(std::int64_t c) const {
    std::vector<std::int64_t> k;
    for (std::int64_t r = 1; r <= 5; ++r) k.push_back(core.level_labels.fllkey(r, c));
    return k;
  }
  // Meant for failure output. The test on the count avoids asking for message 0 when there is
  // none.
  std::string last() const { return errh.count ? errh.message(errh.count).message : ""; }
};

TEST(NewAidtin, KindsLevelsAndKeys) {
  Job j(R"([{"name":"y"},
            {"name":"a","factor_labels":["p","q","r"]},
            {"name":"b","field_type":"vt_string_factor","factor_labels":["p","q","r"],"sort":true},
            {"name":"c","field_type":"vt_integer_factor","number_of_levels":4},
            {"name":"d","field_type":"vt_integer_factor_1_to_n"},
            {"name":"e","field_type":"vt_string_factor","number_of_levels":1,"factor_labels":["1","2","3","4","5"]},
            {"name":"v","number_of_levels":3}])");
  ASSERT_FALSE(j.errh.terminate) << j.last();
  const auto& ft = j.core.factors;
  EXPECT_EQ(ft.nfact, 7);
  // Without a count, d ends with 2 levels. So does e, which declares 1: its five labels do not
  // raise the count.
  EXPECT_EQ(ft.flevel.vec(), (std::vector<std::int64_t>{1, 3, 3, 4, 2, 2, 3}));
  // The columns belong to a, b, c and e, in the order of the variables; d gets none.
  EXPECT_EQ(j.core.level_labels.l, 4);
  EXPECT_EQ(j.key(1), (std::vector<std::int64_t>{0, 3, -1, 2, 1}));
  EXPECT_EQ(j.key(2), (std::vector<std::int64_t>{6, 3, 0, 3, 1}));
  // c has a level count but no labels, so its first entry is -9999 where the other columns have a
  // position in the label store.
  EXPECT_EQ(j.key(3), (std::vector<std::int64_t>{-9999, 0, -1, 4, 2}));
  EXPECT_EQ(j.key(4), (std::vector<std::int64_t>{12, 2, -1, 6, 1}));
  // A positive code is the key column of the field: 2 for b, 3 for c, 4 for e. Fields without a
  // column, y, d and v, have 0. The variable a, which has labels but no field type, gets -1001.
  EXPECT_EQ(j.core.data_fields.fldfac.vec(), (std::vector<std::int16_t>{0, -1001, 2, 3, 0, 4, 0}));
  EXPECT_EQ(j.core.level_labels.fctrll_size, 18);
  EXPECT_EQ(j.core.level_labels.sort_requested, 1);
  EXPECT_EQ(j.core.fit_job.lbin, 7);
  EXPECT_EQ(j.core.data_fields.lread, 7);
  for (std::int64_t i = 1; i <= 7; ++i) EXPECT_EQ(j.core.data_fields.facaux(i), 7500);
}

TEST(NewAidtin, GroupsPedigreeAndSharedCoding) {
  Job j(R"([{"name":"g","group":3,"factor_labels":["a","b"]},
            {"name":"x"},
            {"name":"id","field_type":"vt_string_factor","is_pedigree_factor":true,"factor_labels":["s","t"]},
            {"name":"h","code_levels_as":"g"}])");
  ASSERT_FALSE(j.errh.terminate) << j.last();
  const auto& ft = j.core.factors;
  EXPECT_EQ(ft.nlev.vec(), (std::vector<std::int64_t>{3, 1, 1, 1}));
  // The group has 3 fields of 2 labels each, so 6. The pedigree factor gets -1 in spite of its two
  // labels, and h takes the 2 levels of g.
  EXPECT_EQ(ft.flevel.vec(), (std::vector<std::int64_t>{6, 1, -1, 2}));
  // The group occupies fields 1 to 3, which moves x to 4, id to 5 and h to 6, so the record has
  // six fields for four variables.
  EXPECT_EQ(j.core.data_fields.first_field.vec(), (std::vector<std::int64_t>{1, 4, 5, 6}));
  EXPECT_EQ(j.core.fit_job.lbin, 6);
  // Every field of the group carries the group's code; h shares it.
  EXPECT_EQ(j.core.data_fields.fldfac.vec(), (std::vector<std::int16_t>{-1001, -1001, -1001, 0, -1, -1001}));
  EXPECT_EQ(j.key(1), (std::vector<std::int64_t>{0, 2, -1, 1, 1}));
  EXPECT_EQ(j.key(2), (std::vector<std::int64_t>{7, -1, -1, 5, 1}));
  EXPECT_EQ(j.core.level_labels.fctrll_size, 13);
  EXPECT_TRUE(j.core.fit_job.pedigree_flag);
}

TEST(NewAidtin, FieldsReadSkipTrailingAssignments) {
  Job a(R"([{"name":"y"},{"name":"x"},{"name":"z","transformations":["=1"]}])");
  EXPECT_EQ(a.core.data_fields.lread, 2);
  // An assigned field in the middle still counts, because x after it must be read: 3 and not 2.
  Job b(R"([{"name":"y"},{"name":"z","transformations":["=1"]},{"name":"x"}])");
  EXPECT_EQ(b.core.data_fields.lread, 3);
  // A trailing group is not skipped although it is assigned: 1 field for y and 2 for z make 3.
  Job c(R"([{"name":"y"},{"name":"z","group":2,"transformations":["=1"]}])");
  EXPECT_EQ(c.core.data_fields.lread, 3);
  // The assignment is written under y but its target is field 3, so it is z that need not be read.
  // The target is also what trnfld records.
  Job d(R"([{"name":"y","transformations":["V3=V1"]},{"name":"x"},{"name":"z"}])");
  EXPECT_EQ(d.core.data_fields.lread, 2);
  EXPECT_EQ(d.core.transformations.ntrn, 1);
  EXPECT_EQ(d.core.transformations.trnfld(1), 3);
}

TEST(NewAidtin, AdjustmentsAndRecodeMaps) {
  Job j(R"([{"name":"a","field_type":"vt_integer_factor","factor_labels_indexed_from":0},
            {"name":"b","field_type":"vt_integer_factor","factor_labels_indexed_from":1},
            {"name":"c","factor_labels":["x","y","z"],"recode_factor_labels_from":["z","x"]},
            {"name":"d","factor_labels":["1","2","x"],"recode_factor_labels_from":0},
            {"name":"e","factor_labels":["2","1"],"recode_factor_labels_from":2},
            {"name":"f","factor_labels":["1"],"recode_factor_labels_from":-1}])");
  ASSERT_FALSE(j.errh.terminate) << j.last();
  const auto& adj = j.core.factor_adjustments;
  ASSERT_TRUE(adj.initialised);
  // The offset brings codes to a count from 1: labels indexed from 0 need 1 added, and those
  // already indexed from 1 need 0.
  EXPECT_EQ(adj.adjust(1).offset, 1.0);
  EXPECT_EQ(adj.adjust(2).offset, 0.0);
  // Entry i is the level that old code i becomes. The old labels are z and x, found at positions 3
  // and 1 of the new labels.
  EXPECT_EQ(adj.adjust(3).level_map.vec(), (std::vector<double>{3, 1}));
  EXPECT_EQ(adj.adjust(4).level_map.vec(), (std::vector<double>{1, 2}));
  // The old codes 1 and 2 are looked up as labels: "1" stands second and "2" first, giving 2, 1.
  EXPECT_EQ(adj.adjust(5).level_map.vec(), (std::vector<double>{2, 1}));
  // An allocated map of size 0 is a state of its own, distinct from a variable that has no map.
  EXPECT_TRUE(adj.adjust(6).level_map.allocated());
  EXPECT_EQ(adj.adjust(6).level_map.size(), 0);
  EXPECT_EQ(adj.adjust(4).owner, 4);

  // Indexing from 1 changes nothing, so with no other adjustment the table is not set up at all.
  Job none(R"([{"name":"a","field_type":"vt_integer_factor","factor_labels_indexed_from":1}])");
  EXPECT_FALSE(none.core.factor_adjustments.initialised);
}

TEST(NewAidtin, UserColumnsGiveOneAdjustmentPerField) {
  Job j(R"([{"name":"a","factor_labels_indexed_from":0,"factor_labels":["p","q"],"user_column_number":4},
            {"name":"g","group":2,"user_column_number":[2,3]},
            {"name":"z","transformations":["=1"],"user_column_number":9}])");
  ASSERT_FALSE(j.errh.terminate) << j.last();
  const auto& adj = j.core.factor_adjustments;
  // User column numbers switch the table from one entry per variable to one per field read, so the
  // group g has two entries.
  ASSERT_TRUE(adj.per_field);
  ASSERT_EQ(adj.adjust.size(), 3);  // lread: z is not read
  // The owner is now the user's column, 4 for the first field, where the test above has the
  // variable's own number. The offset for indexing from 0 is kept beside it.
  EXPECT_EQ(adj.adjust(1).owner, 4);
  EXPECT_EQ(adj.adjust(1).offset, 1.0);
  EXPECT_EQ(adj.adjust(2).owner, 2);
  EXPECT_EQ(adj.adjust(3).owner, 3);
  // Column numbers for some variables but not for others stop the job.
  Job bad(R"([{"name":"a","user_column_number":1},{"name":"b"}])");
  EXPECT_TRUE(bad.errh.terminate);
}

TEST(NewAidtin, BadDefinitions) {
  struct Case {
    const char* variables;
    std::string message;
  };
  // Trailing blanks do not make a name different, though the message shows them as given. In the
  // second message the name is padded to 48 characters: "a" and 47 blanks. The third quotes the
  // call given as the reason for the recoding.
  const std::vector<Case> cases = {
      {R"([{"name":"a"},{"name":"a  "}])", "duplicate variable name, a  , has been supplied, variable names must be unique"},
      {R"([{"name":"a","factor_labels":[]}])",
       "invalid number of levels supplied for a" + std::string(47, ' ') + ", supplied value = 0"},
      {R"j([{"name":"a","factor_labels":["u","v"],"recode_factor_labels_from":["w"],
            "recode_factor_labels_because":"vm(a, K)"}])j",
       "in the function call vm(a, K), when refactoring a, w not found in the factor levels associated with the "
       "supplied matrix"},
      {R"([{"name":"y","transformations":["x = 5"]}])", "an unknown transformation (x = 5) was specified for variable y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variables);
    Job j(c.variables);
    EXPECT_TRUE(j.errh.terminate);
    bool seen = false;
    // The text must match in full, but at any position, since other messages may follow it.
    for (std::int64_t i = 1; i <= j.errh.count; ++i) seen = seen || j.errh.message(i).message == c.message;
    EXPECT_TRUE(seen) << j.last();
  }
  // For these the wording is left open and just the stop is required: an unknown type, a missing
  // name, an unknown variable to share coding with, group sizes of 0 and far too large, a name
  // starting with a digit, and a huge level count.
  for (const char* v : {R"([{"name":"a","field_type":"vt_other"}])", R"([{"field_type":"vt_variate"}])",
                        R"([{"name":"h","code_levels_as":"nothing"}])", R"([{"name":"a","group":0}])",
                        R"([{"name":"a","group":100000000000}])", R"([{"name":"1a"}])",
                        R"([{"name":"s","field_type":"vt_string_factor","number_of_levels":1000000000000}])"}) {
    SCOPED_TRACE(v);
    Job j(v);
    EXPECT_TRUE(j.errh.terminate);
  }
  Error_handler errh;
  Communication comm;
  ct_reset(comm, false);
  Json_context json;
  // Set up by hand, because Job adds the "variables" member whose absence is tested here.
  Json_tree root = json_parse(json, R"({"data":1})");
  Core_data core;
  new_aidtin(errh, comm, json, root.get(), core);
  EXPECT_TRUE(errh.terminate);
}

}  // namespace
}  // namespace tarvex
