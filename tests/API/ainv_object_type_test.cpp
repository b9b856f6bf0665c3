// The pedigree-inverse object: its tables and scalars after a process call
// (checked against the tabular inverse of the bundled example pedigree),
// their order and columns, the debug dump of the input, repeated and
// replaced inputs, failures that keep or empty the store, and an A-inverse
// held in a storage kind the tables cannot show.
#include "ainv_object_type.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/pedigree/pedigree_reference.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using testing_dense::Dense;
using testing_pedigree::Parents;
namespace tp = testing_pedigree;

// The allocator reports through an error handler rather than a return value, so the count is
// checked here, once for all the tests.
std::unique_ptr<Ainv_object> new_object() {
  Error_handler errh;
  std::unique_ptr<Ainv_object> obj;
  allocate_ainv_object(errh, obj);
  EXPECT_EQ(errh.count, 0);
  return obj;
}

// An unreadable file gives an empty string rather than a failure here, which is why the caller
// asserts that the text is not empty.
std::string example_job() {
  std::ifstream in(TARVEX_TEST_DATA_DIR "/../../examples/example_pedigree_job.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Walks the store by its 1-based positions, so a comparison with the result checks the order of
// the tables as well as which ones exist.
std::vector<std::string> table_names(const Output_table_store& store) {
  std::vector<std::string> out;
  for (i64 i = 1; i <= store.ntables; ++i) out.push_back(store.table(i).name);
  return out;
}

std::vector<std::string> messages(const Error_handler& errh) {
  std::vector<std::string> out;
  for (i64 i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

// The result refers into the object's own store, so it must not be used after a later process call
// has rebuilt the tables.
const Output_table& table(const Ainv_object& obj, std::string_view name) {
  const i64 id = otst_find_table(obj.output_store, name);
  EXPECT_GT(id, 0) << name;
  return obj.output_store.table(id);
}

double scalar_real(const Ainv_object& obj, std::string_view name) {
  Error_handler errh;
  double v = 0.0;
  otst_output_scalar(obj.output_store, errh, name, &v);
  EXPECT_EQ(errh.count, 0);
  return v;
}

i64 scalar_integer(const Ainv_object& obj, std::string_view name) {
  Error_handler errh;
  // Starts at -1, which is neither value of the 0/1 flag read through here, so a lookup that
  // writes nothing cannot pass for a real result.
  i64 v = -1;
  otst_output_scalar(obj.output_store, errh, name, nullptr, &v);
  EXPECT_EQ(errh.count, 0);
  return v;
}

TEST(AinvObject, ExamplePedigreeGivesTablesMatchingTheTabularInverse) {
  auto obj = new_object();
  const std::string job = example_job();
  ASSERT_FALSE(job.empty());
  ainv_store_jstr(*obj, job);
  Error_handler errh;
  ainv_process(errh, *obj);
  ASSERT_FALSE(errh.terminate) << (errh.count > 0 ? errh.message(1).message : "");
  // The only message: heifer4 is listed after her progeny calf5, and moving
  // her in front moves her ancestors in front too.
  EXPECT_EQ(messages(errh), (std::vector<std::string>{"Some parents had to be moved to come before their progeny:",
                                                      "bull1 cow1 calf1 calf2 heifer4."}));

  // The exact list also shows that no gender table is made when the input gives no sexes.
  EXPECT_EQ(table_names(obj->output_store),
            (std::vector<std::string>{"TABLE_AINV_INBREEDING", "TABLE_AINV_PEDIGREE", "TABLE_AINV_A", "TABLE_AINV_UID"}));
  const Output_table& uid = table(*obj, "TABLE_AINV_UID");
  const Output_table& ped = table(*obj, "TABLE_AINV_PEDIGREE");
  const Output_table& inb = table(*obj, "TABLE_AINV_INBREEDING");
  const Output_table& a = table(*obj, "TABLE_AINV_A");
  const i64 n = 11;  // ten individuals and bull2
  ASSERT_EQ(uid.nrows, n);
  ASSERT_EQ(ped.nrows, n);
  // One row more than there are individuals, because the inbreeding values start at code 0, the
  // unknown parent. Individual c is therefore in row c + 1.
  ASSERT_EQ(inb.nrows, n + 1);
  EXPECT_EQ(uid.cinfo.columns(1).tag, "VALUES");
  EXPECT_EQ(uid.cinfo.columns(1).name, "UID");
  EXPECT_EQ(inb.cinfo.columns(1).name, "INBREEDING");
  EXPECT_EQ(a.type, ott_type_ainv_table);
  ASSERT_EQ(a.cinfo.ncol, 3);
  EXPECT_EQ(a.cinfo.columns(1).tag, "VALUES");
  EXPECT_EQ(a.cinfo.columns(2).tag, "ROWID");
  EXPECT_EQ(a.cinfo.columns(3).tag, "COLID");
  EXPECT_EQ(uid.string_col(1).at(1), "bull1");

  // The true pedigree by name; the coded one must be it, renamed.
  const std::map<std::string, std::pair<std::string, std::string>> truth = {
      {"bull1", {"", ""}},          {"cow1", {"", ""}},           {"cow2", {"", ""}},
      {"bull2", {"", ""}},          {"calf1", {"bull1", "cow1"}}, {"calf2", {"bull1", "cow1"}},
      {"calf3", {"bull1", "cow2"}}, {"heifer4", {"calf1", "calf2"}}, {"calf5", {"calf1", "heifer4"}},
      {"calf6", {"bull2", "calf3"}}, {"calf7", {"calf5", "calf6"}}};
  // Slot 0 stays unused so that a pedigree code can serve directly as the index.
  std::vector<std::string> name(static_cast<std::size_t>(n + 1));
  for (i64 c = 1; c <= n; ++c) name[static_cast<std::size_t>(c)] = uid.string_col(1).at(c);
  std::vector<Parents> p;
  for (i64 c = 1; c <= n; ++c) {
    EXPECT_EQ(ped.integer_col(1, c), c);
    const i64 m = ped.integer_col(2, c);
    const i64 f = ped.integer_col(3, c);
    // Both parents must have a lower code than their progeny. An unknown parent has code 0 and
    // passes for every individual, since codes start at 1.
    EXPECT_LT(std::max(m, f), c);
    const auto& want = truth.at(name[static_cast<std::size_t>(c)]);
    EXPECT_EQ(m == 0 ? "" : name[static_cast<std::size_t>(m)], want.first);
    EXPECT_EQ(f == 0 ? "" : name[static_cast<std::size_t>(f)], want.second);
    // Parents are appended in code order, so row c of the reference matrices belongs to the same
    // individual as code c in the tables.
    p.push_back({m, f});
  }
  // The expected values come from building the full relationship matrix and inverting it
  // numerically, so they do not depend on the routine under test.
  const Dense ref = tp::standard_a(p);
  const Dense inv = tp::inverse(ref);
  Dense got(n);
  i64 previous_row = 0;
  for (i64 e = 1; e <= a.nrows; ++e) {
    const i64 r = a.integer_col(1, e);
    const i64 c = a.integer_col(2, e);
    // Entries must come row by row, and the next check keeps them in the lower triangle. Without
    // that, the mirroring below could count an off-diagonal element twice.
    ASSERT_GE(r, previous_row);
    ASSERT_LE(c, r);
    previous_row = r;
    got(r, c) += a.real_col(1, e);
    // Only one triangle is stored, so each off-diagonal value is copied to its mirror position.
    // The diagonal is left out because it would be doubled.
    if (r != c) got(c, r) += a.real_col(1, e);
  }
  EXPECT_LT(tp::max_difference(got, inv), 1e-10);
  // Row 1 is the unknown parent. With -1 there, the usual Mendelian variance 0.5 - 0.25 * (Fm +
  // Ff) gives 1 for two unknown parents and 0.75 for one unknown and one non-inbred parent, with
  // no special case.
  EXPECT_EQ(inb.real_col(1, 1), -1.0);
  // An individual's diagonal in the relationship matrix is 1 plus its inbreeding, so a diagonal of
  // 1.25 must appear as 0.25.
  for (i64 c = 1; c <= n; ++c) EXPECT_NEAR(inb.real_col(1, c + 1), ref(c, c) - 1.0, 1e-10);
  // The scalar is the log determinant of the relationship matrix itself; that of the inverse would
  // have the opposite sign.
  EXPECT_NEAR(scalar_real(*obj, "SCALAR_LOGDET"), testing_dense::cholesky_logdet(ref), 1e-10);
  EXPECT_EQ(scalar_integer(*obj, "SCALAR_INVERTED"), 1);
  // heifer4 is a full-sib mating.
  for (i64 c = 1; c <= n; ++c) {
    // She is found by name because reordering decides her code. Her parents calf1 and calf2 share
    // two unrelated founders, so their relationship is 0.5 and her inbreeding half of that. 0.25
    // is exact in binary, so no tolerance is needed.
    if (name[static_cast<std::size_t>(c)] == "heifer4") {
      EXPECT_EQ(inb.real_col(1, c + 1), 0.25);
    }
  }

  // The record is empty again; the input stays for another call.
  EXPECT_EQ(obj->ainv.n_ids, 0);
  EXPECT_FALSE(obj->ainv.coded_pedigree.allocated());
  EXPECT_EQ(obj->ainv.a_inverse.LX, 0);
  ASSERT_TRUE(obj->input_json.has_value());

  // A second process gives each table once.
  Error_handler again;
  ainv_process(again, *obj);
  EXPECT_FALSE(again.terminate);
  // Appending to the old results instead of replacing them would give 8 tables and 4 scalars.
  EXPECT_EQ(obj->output_store.ntables, 4);
  EXPECT_EQ(obj->output_store.nscalars, 2);
}

TEST(AinvObject, GenderTableAndPsort) {
  auto obj = new_object();
  ainv_store_jstr(*obj, R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"],
                            "sex": [0, 1, 1], "psort": true})");
  Error_handler errh;
  ainv_process(errh, *obj);
  ASSERT_FALSE(errh.terminate);
  // With psort set there is no inbreeding table and no inverse table, only the ordered pedigree,
  // the names and the sexes.
  EXPECT_EQ(table_names(obj->output_store),
            (std::vector<std::string>{"TABLE_AINV_GENDER", "TABLE_AINV_PEDIGREE", "TABLE_AINV_UID"}));
  const Output_table& g = table(*obj, "TABLE_AINV_GENDER");
  EXPECT_EQ(g.cinfo.columns(1).name, "GENDER");
  ASSERT_EQ(g.nrows, 3);
  // The table holds the input sexes shifted up by one: 0, 1, 1 in the job become 1, 2, 2.
  EXPECT_EQ(g.real_col(1, 1), 1.0);
  EXPECT_EQ(g.real_col(1, 2), 2.0);
  EXPECT_EQ(g.real_col(1, 3), 2.0);
  // Both scalars are still registered without an inverse, so a reader must look at this flag
  // before using the log determinant, which is then just 0.
  EXPECT_EQ(scalar_integer(*obj, "SCALAR_INVERTED"), 0);
  EXPECT_EQ(scalar_real(*obj, "SCALAR_LOGDET"), 0.0);
}

TEST(AinvObject, NoTextIsAnErrorAndNothingElseHappens) {
  auto obj = new_object();
  for (const char* text : {"", "   "}) {
    SCOPED_TRACE(text);
    // The empty text is not stored, so that pass runs on an object that has never had input. The
    // blank text is stored and must end in the same message.
    if (*text != '\0') ainv_store_jstr(*obj, text);
    Error_handler errh;
    ainv_process(errh, *obj);
    // Only the check's message: nothing is parsed after it.
    EXPECT_EQ(messages(errh), (std::vector<std::string>{"no information on the pedigree has been supplied"}));
    EXPECT_EQ(errh.message(1).etype, etype_error);
    EXPECT_EQ(errh.message(1).routine, "AINV_CHECK");
    EXPECT_FALSE(otst_is_used(obj->output_store));
  }
}

// The steps share one object and depend on their order: the first success fills the store, so that
// the later failures have something to keep or to empty.
TEST(AinvObject, FailuresKeepOrEmptyTheStore) {
  auto obj = new_object();
  ainv_store_jstr(*obj, R"({"id": ["A", "B"], "male": ["0", "A"], "female": ["0", "0"]})");
  Error_handler ok;
  ainv_process(ok, *obj);
  ASSERT_FALSE(ok.terminate);
  ASSERT_EQ(obj->output_store.ntables, 4);

  // Not JSON: reported, the previous results stay.
  ainv_store_jstr(*obj, R"({"id": ["A", "B"])");
  // The text lacks its closing brace, so parsing fails before the store is touched.
  Error_handler bad_json;
  ainv_process(bad_json, *obj);
  EXPECT_TRUE(bad_json.terminate);
  EXPECT_EQ(bad_json.message(1).message, "the following error was thrown by the JSON library");
  EXPECT_EQ(obj->output_store.ntables, 4);

  // A pedigree that fails: the store was emptied and nothing is registered.
  ainv_store_jstr(*obj, R"({"id": ["A", "B"], "male": ["0", "B"], "female": ["0", "0"]})");
  Error_handler bad_pedigree;
  ainv_process(bad_pedigree, *obj);
  EXPECT_TRUE(bad_pedigree.terminate);
  EXPECT_EQ(bad_pedigree.message(1).message, "B cannot be its own male parent.");
  EXPECT_FALSE(otst_is_used(obj->output_store));
  EXPECT_EQ(obj->ainv.n_ids, 0);

  // The latest text replaces the earlier one.
  ainv_store_jstr(*obj, R"({"id": ["X", "Y", "Z"], "male": ["0", "X", "Y"], "female": ["0", "0", "0"]})");
  Error_handler replaced;
  ainv_process(replaced, *obj);
  EXPECT_FALSE(replaced.terminate);
  // Three rows can only come from the new text, as the earlier pedigrees had two individuals.
  EXPECT_EQ(table(*obj, "TABLE_AINV_UID").nrows, 3);
}

TEST(AinvObject, DebugLevelDumpsTheInput) {
  auto obj = new_object();
  const std::string text = R"({"id": ["A", "B"], "male": ["0", "A"], "female": ["0", "0"], "options": {"debug": 16}})";
  ainv_store_jstr(*obj, text);
  Error_handler errh;
  // Capturing covers the process call alone and is ended before the checks, so that their own
  // output is not swallowed.
  testing::internal::CaptureStdout();
  ainv_process(errh, *obj);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(obj->debug_level, 16);
  EXPECT_NE(out.find("INPUT JSON"), std::string::npos);
  // Finding a key of the job shows that the input itself was printed, not just the heading.
  EXPECT_NE(out.find("\"options\""), std::string::npos);
  // The same level switches on one dump and not another, so each dump name is decided separately.
  EXPECT_TRUE(ainvt_debug_dump(*obj, "INPUT_JSON"));
  EXPECT_FALSE(ainvt_debug_dump(*obj, "ALL_OUTPUT_FULL"));
}

TEST(AinvObject, UnexpectedStorageKindStopsTheTables) {
  auto obj = new_object();
  Error_handler errh;
  // The record is filled by hand with one individual and one matrix entry, and the table routine
  // is called directly, so that a storage kind it does not accept can reach it.
  sat_set(obj->ainv.ids, errh, "A");
  // The bounds are 0 and 1: one place for the unknown parent and one for the single individual.
  obj->ainv.inbreeding = Array1<double>(0, 1, 0.0);
  obj->ainv.a_inverse.kind = sm_compressed;
  obj->ainv.a_inverse.LX = 1;
  obj->ainv.a_inverse.IX = Array2<Spmt_index>(1, 2, 1, 1, 1);
  obj->ainv.a_inverse.X = Array1<double>(1, 1, 1.0);
  ainvt_populate_table_store(*obj, errh);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).message,
            "was expecting SMTX to have a type of sm_linked_list or sm_sparse in the ainverse type, type = "
            "sm_compressed (2)");
  // Marked as internal rather than as an ordinary error, unlike the missing input above: the fault
  // lies in the program's state, not in the user's text.
  EXPECT_EQ(errh.message(errh.count).etype, etype_internal);
  // The table made before it stays; no scalar, and the record is kept.
  EXPECT_EQ(table_names(obj->output_store), (std::vector<std::string>{"TABLE_AINV_INBREEDING"}));
  EXPECT_EQ(obj->output_store.nscalars, 0);
  EXPECT_EQ(sat_size(obj->ainv.ids), 1);
}

TEST(AinvObject, LinkedListKindShowsTheNextEntry) {
  auto obj = new_object();
  Error_handler errh;
  // Coding the pedigree directly, without ainv_process, leaves the inverse as a linked list, which
  // the next assertion makes sure of before the tables are built.
  call_ainverse_with_json(errh, R"({"id": ["A", "B"], "male": ["0", "A"], "female": ["0", "0"]})", obj->ainv, false);
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(obj->ainv.a_inverse.kind, sm_linked_list);
  ainvt_populate_table_store(*obj, errh);
  ASSERT_FALSE(errh.terminate);
  const Output_table& a = table(*obj, "TABLE_AINV_A");
  ASSERT_EQ(a.cinfo.ncol, 3);
  EXPECT_EQ(a.cinfo.columns(3).tag, "POS_NEXT");
  EXPECT_EQ(a.cinfo.columns(3).name, "NXT_LOC");
  // Row 2's chain: (2, 1) in slot 2, then its diagonal in slot 3.
  ASSERT_EQ(a.nrows, 3);
  // Here the first integer column is the column index and the second the location of the next
  // entry in the same row. Slot 2 holds column 1 and points to slot 3, which holds column 2; its 0
  // ends the chain.
  EXPECT_EQ(a.integer_col(1, 2), 1);
  EXPECT_EQ(a.integer_col(2, 2), 3);
  EXPECT_EQ(a.integer_col(1, 3), 2);
  EXPECT_EQ(a.integer_col(2, 3), 0);
}

}  // namespace
}  // namespace tarvex
