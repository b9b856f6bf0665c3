// The model-fit object: the merge of datasets, the call text and stored
// texts with their "options"; the API options read from "api_options" and
// moved out of "options"; stored texts; the process call's order of steps;
// the "INPUT_JSON" paths; and the version values.
#include "tvq_object_type.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <memory>
#include <string>
#include <vector>

#include "version_info_ib.hpp"

namespace tarvex {
namespace {

// A failed allocation is reported with a non-fatal check, so the object is handed back either way
// and the test goes on to its own assertions.
std::unique_ptr<Tvq_object> new_object() {
  Error_handler errh;
  std::unique_ptr<Tvq_object> obj;
  allocate_tvq_object(errh, obj);
  EXPECT_EQ(errh.count, 0);
  return obj;
}

// Prints the merged tree as compact text, so a test can compare member order as well as content.
// Errors go to the caller's handler. The context is declared before the tree, so the tree is
// destroyed first.
std::string merged(Tvq_object& obj, Error_handler& errh, std::optional<std::string_view> call = std::nullopt) {
  Json_context json;
  Json_tree root;
  tvo_get_full_json(obj, errh, json, root, call);
  return json_print(root.get());
}

// Messages are numbered from 1 up to and including count; the vector returned counts from 0, so
// back() is the latest message.
std::vector<std::string> texts_of(const Error_handler& errh) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

// Stores a text in two steps: the API option check first, then the store. The check may rewrite
// the text in place, which is why it is taken by value and why the rewritten form is the one
// stored. The ASSERT lines return from this helper only, so a failure here marks the test failed
// but does not stop it.
void store(Tvq_object& obj, std::string text) {
  Error_handler errh;
  tvo_check_for_api_options_from_jstr(obj, errh, text);
  ASSERT_FALSE(errh.terminate);
  tvo_store_jstr(obj, errh, text);
  ASSERT_EQ(errh.count, 0);
}

TEST(TvqObject, InitialState) {
  auto obj = new_object();
  EXPECT_TRUE(obj->options.clean_up_sa_files);
  EXPECT_EQ(obj->options.debug_level, 0);
  EXPECT_EQ(obj->options.tmp_file_root, "TEMP_SOMETHING");
  EXPECT_FALSE(obj->options.output_to_file);
  EXPECT_EQ(obj->n_stored_inputs, 0);
  EXPECT_EQ(obj->communication.add_term_symbol, "+");
  EXPECT_EQ(obj->communication.variable_name_invalid_symbols, ".*:/!#$|()");
  Error_handler errh;
  EXPECT_EQ(tvop_to_jstr(obj->options, errh),
            R"({"options":{"clean_up_sa_files":true,"debug_level":0,"tmp_file_root":"TEMP_SOMETHING",)"
            R"("output_to_file":false}})");
  Error_handler e2;
  // With no datasets, no stored texts and no call text the merge still gives an object, the empty
  // one, and no error.
  EXPECT_EQ(merged(*obj, e2), "{}");
  EXPECT_EQ(e2.count, 0);
}

// The options come out in exactly the reverse of the reading order. The texts are read as call (a,
// b), first stored (c, d), second stored (e), and the merged object lists e, d, c, b, a. The other
// members keep their reading order, with the dataset in front and "options" at the end.
TEST(TvqObject, MergeOrderOfDatasetsCallTextAndStoredTexts) {
  auto obj = new_object();
  store(*obj, R"({"options": {"c": 3, "d": 4}})");
  store(*obj, R"({"na_action": "x", "options": {"e": 5}})");
  Error_handler errh;
  const double data[2] = {1.0, 2.0};
  // The description is given here without an enclosing "dataset" key; the merged text shows it
  // under that key.
  udst_add(obj->core_data.datasets, errh, R"({"number_of_observations": 2, "number_of_variables": 1})", data, 2, 1);
  ASSERT_EQ(errh.count, 0);
  // The call text comes before the stored texts, so its options come last.
  EXPECT_EQ(merged(*obj, errh, R"({"options": {"a": 1, "b": 2}, "model": "mc"})"),
            R"({"dataset":{"number_of_observations":2,"number_of_variables":1},"model":"mc","na_action":"x",)"
            R"("options":{"e":5,"d":4,"c":3,"b":2,"a":1}})");
  EXPECT_EQ(errh.count, 0);
  // The call text is not kept; a blank one is ignored.
  EXPECT_EQ(merged(*obj, errh, "   "),
            R"({"dataset":{"number_of_observations":2,"number_of_variables":1},"na_action":"x",)"
            R"("options":{"e":5,"d":4,"c":3}})");
}

// Other members are joined as they come, so two texts with a "model" leave two "model" members and
// the merge reports nothing. Empty "options" objects add nothing, and the single merged "options"
// moves behind "wald" although the first text had it earlier.
TEST(TvqObject, OnlyOptionsAreMerged) {
  auto obj = new_object();
  store(*obj, R"({"model": "a", "options": {}})");
  store(*obj, R"({"model": "b", "options": {"k": 1}})");
  store(*obj, R"({"wald": {}, "options": {}})");
  Error_handler errh;
  EXPECT_EQ(merged(*obj, errh), R"({"model":"a","model":"b","wald":{},"options":{"k":1}})");
}

TEST(TvqObject, TextsThatDoNotParseNameTheInput) {
  auto obj = new_object();
  Error_handler errh;
  // A valid text goes in first so that the broken one is number 2 and the message has to name the
  // right position.
  tvo_store_jstr(*obj, errh, "{}");
  // Storing does not parse: the cut-off text is accepted here and is reported only when the merge
  // reads it.
  tvo_store_jstr(*obj, errh, "{\"model\": ");
  const std::string tree = merged(*obj, errh);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(texts_of(errh).back(), "JSON error occurred in the 2nd stored JSON file");
  EXPECT_EQ(errh.message(errh.count).etype, 9999);

  auto obj2 = new_object();
  Error_handler e2;
  // The text passed with the call has no position among the stored ones, so its message calls it
  // the additional file.
  merged(*obj2, e2, "[1,");
  EXPECT_EQ(texts_of(e2).back(), "JSON error occurred in the additional JSON file");
}

TEST(TvqObject, ApiOptionsMoveOutOfOptions) {
  auto obj = new_object();
  Error_handler errh;
  std::string text = R"({"options": {"debug_level": 3, "maxiterations": 10}})";
  // The text is both input and output: debug_level is applied to the object and moved to
  // "api_options", while maxiterations stays in "options" for the job.
  tvo_check_for_api_options_from_jstr(*obj, errh, text);
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(text, R"({"options":{"maxiterations":10},"api_options":{"debug_level":3}})");
  EXPECT_EQ(obj->options.debug_level, 3);

  text = R"({"options": {"tmp_file_root": "out/run", "clean_up_sa_files": false}, "model": "y"})";
  tvo_check_for_api_options_from_jstr(*obj, errh, text);
  // Both options move, so the emptied "options" is dropped altogether. The moved members are
  // written with clean_up_sa_files before tmp_file_root, not in the order of the input.
  EXPECT_EQ(text, R"({"model":"y","api_options":{"clean_up_sa_files":false,"tmp_file_root":"out/run"}})");
  EXPECT_EQ(obj->options.tmp_file_root, "out/run");
  EXPECT_FALSE(obj->options.clean_up_sa_files);

  // The switch for result files is an API option like the others.
  text = R"({"options": {"output_to_file": true, "maxit": 5}})";
  tvo_check_for_api_options_from_jstr(*obj, errh, text);
  EXPECT_EQ(text, R"({"options":{"maxit":5},"api_options":{"output_to_file":true}})");
  EXPECT_TRUE(obj->options.output_to_file);
  // The calls add up on one object: debug_level 3 is still there from the first text, as the later
  // ones did not mention it.
  EXPECT_EQ(tvop_to_jstr(obj->options, errh),
            R"({"options":{"clean_up_sa_files":false,"debug_level":3,"tmp_file_root":"out/run","output_to_file":true}})");

  // Nothing moved: the text keeps its own bytes.
  text = R"({ "options": {"maxit": 5},  "api_options": {"debug_level": 7} })";
  const std::string same = text;
  tvo_check_for_api_options_from_jstr(*obj, errh, text);
  // The uneven spacing in the text would be lost if it were parsed and printed again, so equality
  // shows that it was left untouched, even though its debug_level of 7 was applied.
  EXPECT_EQ(text, same);
  EXPECT_EQ(obj->options.debug_level, 7);
  EXPECT_EQ(errh.count, 0);
}

TEST(TvqObject, ApiOptionErrorsKeepWhatWasReadBefore) {
  auto obj = new_object();
  Error_handler errh;
  // The bad value sits between two good ones: the false before it stays applied, and the "r" after
  // it is not taken.
  std::string text = R"({"api_options": {"clean_up_sa_files": false, "debug_level": "x", "tmp_file_root": "r"}})";
  tvo_check_for_api_options_from_jstr(*obj, errh, text);
  EXPECT_TRUE(errh.terminate);
  EXPECT_FALSE(obj->options.clean_up_sa_files);
  EXPECT_EQ(obj->options.tmp_file_root, "TEMP_SOMETHING");

  // The switch for result files takes a logical only; a text leaves it off.
  {
    auto obj3 = new_object();
    Error_handler e3;
    std::string t3 = R"({"api_options": {"output_to_file": "yes"}})";
    tvo_check_for_api_options_from_jstr(*obj3, e3, t3);
    EXPECT_TRUE(e3.terminate);
    EXPECT_FALSE(obj3->options.output_to_file);
  }

  // An error in "api_options" stops before "options" is looked at.
  auto obj2 = new_object();
  Error_handler e2;
  text = R"({"api_options": {"debug_level": {}}, "options": {"debug_level": 2}})";
  tvo_check_for_api_options_from_jstr(*obj2, e2, text);
  EXPECT_TRUE(e2.terminate);
  // Neither value is applied: the object in "api_options" is refused and the valid 2 in "options"
  // is not reached, so the initial 0 remains.
  EXPECT_EQ(obj2->options.debug_level, 0);

  // A file root must name something.
  for (const char* bad : {R"({"api_options": {"tmp_file_root": ""}})", R"({"options": {"tmp_file_root": " "}})",
                          R"({"options": {"tmp_file_root": "a\u0000b"}})"}) {
    // The cases are an empty root, a blank one, and one whose JSON escape stands for a zero
    // character inside the name. The raw string literal passes the escape on undecoded, so it is
    // the JSON reader that meets it.
    SCOPED_TRACE(bad);
    Error_handler e3;
    std::string t = bad;
    tvo_check_for_api_options_from_jstr(*obj2, e3, t);
    EXPECT_TRUE(e3.terminate);
    EXPECT_EQ(e3.message(1).ecode, 3);
    // On an error the text is not rewritten, even where the option stood in "options" and would
    // otherwise have been moved.
    EXPECT_EQ(t, bad);
    EXPECT_EQ(obj2->options.tmp_file_root, "TEMP_SOMETHING");
  }
  // "NoValueSupplied" leaves the root as it was.
  Error_handler e4;
  std::string t = R"({"api_options": {"tmp_file_root": "NoValueSupplied"}})";
  tvo_check_for_api_options_from_jstr(*obj2, e4, t);
  EXPECT_EQ(e4.count, 0);
  EXPECT_EQ(obj2->options.tmp_file_root, "TEMP_SOMETHING");
}

TEST(TvqObject, StoredTextsGrowFromFiveSlots) {
  auto obj = new_object();
  Error_handler errh;
  const std::string exact = "{\"a\":  1 }   ";
  tvo_store_jstr(*obj, errh, exact);
  // sat_size gives the slots, not the texts in use: one text is stored and five slots exist. The
  // number in use is n_stored_inputs.
  EXPECT_EQ(sat_size(obj->stored_inputs), 5);
  EXPECT_EQ(obj->stored_inputs.at(1), exact);
  // Texts 2 to 5 fill the remaining slots and the sixth forces the growth, which must carry the
  // first text over with its spacing intact.
  for (int i = 2; i <= 6; ++i) tvo_store_jstr(*obj, errh, "{}");
  EXPECT_EQ(obj->n_stored_inputs, 6);
  EXPECT_EQ(sat_size(obj->stored_inputs), 6);
  EXPECT_EQ(obj->stored_inputs.at(1), exact);
  EXPECT_EQ(errh.count, 0);
}

TEST(TvqObject, ProcessRunsTheWholeFitJob) {
  auto obj = new_object();
  Error_handler setup;
  std::int64_t id = 0;
  otst_register_table(obj->output_store, setup, id);
  // An empty table with a known name serves as a marker: whether it can still be found tells if
  // the store was emptied.
  ott_setup(obj->output_store.table(id), setup, "TABLE_EARLIER", {.nrows = 0});
  // The host's dataset: y on three records; its description is the job's.
  const std::vector<double> y = {1.0, 2.0, 4.0};
  udst_add(obj->core_data.datasets, setup,
           R"({"dataset": {"name": "d", "number_of_observations": 3, "variables": [{"name": "y"}]}})", y.data(), 3,
           1);
  ASSERT_EQ(setup.count, 0);
  store(*obj, R"({"model": {"response": "y"}})");

  Error_handler errh;
  tvq_process(errh, *obj, R"({"options": {"debug_level": 1}})");
  EXPECT_FALSE(errh.terminate) << testing::PrintToString(texts_of(errh));
  // The job passed the standardisation: its API options were applied and the
  // store was emptied before the fit job, which stored its results and final
  // status.
  EXPECT_EQ(obj->options.debug_level, 1);
  // The find functions give 0 for a name that is not in the store and otherwise its index from 1,
  // so 0 here means the marker is gone.
  EXPECT_EQ(otst_find_table(obj->output_store, "TABLE_EARLIER"), 0);
  const std::int64_t flag = otst_find_scalar(obj->output_store, "SCALAR_CONVERGENCE_FLG");
  ASSERT_NE(flag, 0);
  EXPECT_EQ(obj->output_store.scalar(flag).ival, 1);
  const std::int64_t message = otst_find_scalar(obj->output_store, "SCALAR_FINAL_MESSAGE");
  ASSERT_NE(message, 0);
  EXPECT_EQ(obj->output_store.scalar(message).sval.value_or(""), "LogL Converged");
  // The mean of three records: y'Py = 42/9 on 2 df, C = 3 (unit residual
  // ratio), LogL = -1/2 (2 + log 3 + 2 log(7/3)).
  const std::int64_t logl = otst_find_scalar(obj->output_store, "SCALAR_LOGLIK");
  ASSERT_NE(logl, 0);
  // The sum of squares about the mean is 1 + 4 + 16 - 7*7/3 = 14/3, which is the 42/9 above; over
  // 2 df it gives the 7/3 in the last logarithm. The value is about -2.397.
  EXPECT_NEAR(obj->output_store.scalar(logl).rval, -0.5 * (2.0 + std::log(3.0) + 2.0 * std::log(7.0 / 3.0)), 1e-12);
  EXPECT_NE(otst_find_table(obj->output_store, "TABLE_TRACE"), 0);
}

// Six plots: y, y2, a covariate and a plot factor handed over by the host.
std::unique_ptr<Tvq_object> plot_object(std::vector<double>& data) {
  // The values are stored column by column, six to a variable: y is 1 2 4 3 5 2, y2 is 2 1 3 5 4
  // 6, x is 1 2 3 1 2 3 and plot runs from 1 to 6. They go into the caller's vector so that the
  // buffer handed to udst_add is still there after this function returns.
  data = {1, 2, 4, 3, 5, 2, 2, 1, 3, 5, 4, 6, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 5, 6};
  auto obj = new_object();
  Error_handler setup;
  udst_add(obj->core_data.datasets, setup,
           R"({"dataset": {"name": "plots", "number_of_observations": 6, "storage_order": "so_column_major",
               "variables": [{"name": "y"}, {"name": "y2"}, {"name": "x"}, {"name": "plot", "number_of_levels": 6}]}})",
           data.data(), 6, 4);
  EXPECT_EQ(setup.count, 0);
  return obj;
}

TEST(TvqObject, JobsAreFittedWithTheirStructuresSetUp) {
  // nstruc and ngamma are the expected sizes of the variance structure tables after the job.
  struct Case {
    std::string name, model;
    std::int64_t nstruc, ngamma;
    std::vector<std::int64_t> classes;  // row 3 of each STRUC column
  };
  const std::vector<Case> cases = {
      {"random plot term", R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["plot"]}})", 1,
       4, {0}},
      {"two traits", R"({"response": ["y", "y2"], "fixed": {"terms": ["trait"]}})", 2, 5, {0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> data;
    auto obj = plot_object(data);
    store(*obj, R"({"model": )" + c.model + "}");
    Error_handler errh;
    tvq_process(errh, *obj, std::nullopt);
    EXPECT_FALSE(errh.terminate) << testing::PrintToString(texts_of(errh));
    EXPECT_NE(otst_find_scalar(obj->output_store, "SCALAR_LOGLIK"), 0);
    const Variance_structure_tables& t = obj->core_data.vstructs;
    EXPECT_EQ(t.nstruc, c.nstruc);
    EXPECT_EQ(t.ngamma, c.ngamma);
    ASSERT_EQ(t.nsect, 1);
    // The count check above is not fatal, so the bound takes the smaller of the two sizes and a
    // wrong nstruc cannot index past the expected classes. The table counts from 1 and the vector
    // from 0.
    for (std::int64_t j = 1; j <= std::min<std::int64_t>(t.nstruc, std::ssize(c.classes)); ++j)
      EXPECT_EQ(t.struc(3, j), c.classes[static_cast<std::size_t>(j - 1)]);
    EXPECT_NE(otst_find_table(obj->output_store, "TABLE_INITVALS"), 0);
  }
}

TEST(TvqObject, PreprocessingEndsBeforeTheIteration) {
  std::vector<double> data;
  auto obj = plot_object(data);
  store(*obj, R"({"model": {"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["plot"]}},
                  "options": {"process_stage": "preprocess"}})");
  Error_handler errh;
  tvq_process(errh, *obj, std::nullopt);
  EXPECT_FALSE(errh.terminate) << testing::PrintToString(texts_of(errh));
  // Messages are allowed in this run as long as their type stays below 4.
  for (std::int64_t i = 1; i <= errh.count; ++i) EXPECT_LT(errh.message(i).etype, 4) << errh.message(i).message;
  const std::int64_t flag = otst_find_scalar(obj->output_store, "SCALAR_CONVERGENCE_FLG");
  const std::int64_t message = otst_find_scalar(obj->output_store, "SCALAR_FINAL_MESSAGE");
  ASSERT_NE(flag, 0);
  ASSERT_NE(message, 0);
  // The flag is 1 here just as after a converged fit, so only the final message tells the two
  // endings apart.
  EXPECT_EQ(obj->output_store.scalar(flag).ival, 1);
  EXPECT_EQ(obj->output_store.scalar(message).sval.value_or(""), "Finished Preprocessing");
  EXPECT_NE(otst_find_table(obj->output_store, "TABLE_INITVALS"), 0);
}

TEST(TvqObject, ProcessWithoutADataDescriptionStopsAtTheFirstStep) {
  auto obj = new_object();
  store(*obj, R"({"model": {"response": "y"}})");
  Error_handler errh;
  tvq_process(errh, *obj, std::nullopt);
  EXPECT_TRUE(errh.terminate);
  ASSERT_GE(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "missing key dataset");
  // The convergence flag is stored even when the job stops with an error, so a caller can look it
  // up after a failed run too.
  EXPECT_NE(otst_find_scalar(obj->output_store, "SCALAR_CONVERGENCE_FLG"), 0);
}

TEST(TvqObject, FailureBeforeTheStoreIsEmptiedKeepsEarlierResults) {
  auto obj = new_object();
  Error_handler setup;
  std::int64_t id = 0;
  otst_register_table(obj->output_store, setup, id);
  ott_setup(obj->output_store.table(id), setup, "TABLE_EARLIER", {.nrows = 0});
  store(*obj, R"({"model": {"response": "y"}})");

  // A second "model" fails the standardisation.
  Error_handler e1;
  // The merge lets both "model" members through, so the failure comes only at the standardisation.
  // That is before the API options are applied and the store is emptied, hence the debug_level of
  // 0 and the surviving table below.
  tvq_process(e1, *obj, R"({"model": {"response": "z"}, "options": {"debug_level": 1}})");
  EXPECT_TRUE(e1.terminate);
  EXPECT_EQ(otst_find_table(obj->output_store, "TABLE_EARLIER"), 1);
  EXPECT_EQ(obj->options.debug_level, 0);

  Error_handler e2;
  tvq_process(e2, *obj, "not json");
  EXPECT_EQ(texts_of(e2).back(), "JSON error occurred in the additional JSON file");
  EXPECT_EQ(otst_find_table(obj->output_store, "TABLE_EARLIER"), 1);
  // The call text that failed to parse was not added to the stored ones; the count is still that
  // of the one text stored above.
  EXPECT_EQ(obj->n_stored_inputs, 1);
}

TEST(TvqObject, InputJsonPaths) {
  auto obj = new_object();
  store(*obj, R"({"model": {"fixed": ["a", "b"]}, "predict": [{"classify": "x"}, {"classify": "z"}]})");
  // Builds the path one part at a time and returns the text found, or no value when the look-up
  // sets none.
  auto info = [&](const std::vector<std::string>& parts, Error_handler& errh) {
    String_array sa;
    for (const auto& p : parts) sat_set(sa, errh, p);
    std::optional<std::string> text;
    tvo_get_info_from_json(*obj, errh, sa, text);
    return text;
  };
  Error_handler errh;
  // Upper-case path parts match the lower-case keys, and a number picks an array element counted
  // from 1. The result is JSON text, so a string keeps its quotes.
  EXPECT_EQ(info({"INPUT_JSON", "MODEL", "FIXED", "2"}, errh), "\"b\"");
  EXPECT_EQ(info({"INPUT_JSON", "PREDICT", "2"}, errh), "{\"classify\":\"z\"}");
  // With OPTIONAL in front, a path that leads nowhere gives an empty text and no message. The
  // three cases are an index below 1, a word where an index is needed, and a step below a plain
  // string.
  EXPECT_EQ(info({"OPTIONAL", "INPUT_JSON", "MODEL", "FIXED", "0"}, errh), "");
  EXPECT_EQ(info({"OPTIONAL", "INPUT_JSON", "MODEL", "FIXED", "X"}, errh), "");
  EXPECT_EQ(info({"OPTIONAL", "INPUT_JSON", "MODEL", "FIXED", "1", "DEEPER"}, errh), "");
  EXPECT_EQ(errh.count, 0);

  // Without OPTIONAL the same kind of miss is an error and no text is set, which differs from the
  // empty text above.
  EXPECT_EQ(info({"INPUT_JSON", "NOSUCHKEY"}, errh), std::nullopt);
  EXPECT_EQ(texts_of(errh).back(), "the output information with ID INPUT_JSON:NOSUCHKEY can not be output via JSON");
  EXPECT_EQ(errh.message(errh.count).ecode, 3);

  Error_handler e2;
  // Paths that do not begin with INPUT_JSON are refused with a message that repeats the whole
  // path, its parts joined by colons.
  EXPECT_EQ(info({"AVAILABLE_OUTPUT", "X"}, e2), std::nullopt);
  EXPECT_EQ(texts_of(e2).back(),
            "only expected to get here when looking for INPUT_JSON, what we are looking for is AVAILABLE_OUTPUT:X");
  EXPECT_EQ(e2.message(1).etype, 999);
}

TEST(VersionInfo, VersionTextAndNumber) {
  // The argument is the number of version parts to print. 0 is treated as 1, and leaving it out
  // gives all four.
  EXPECT_EQ(version_string(0), "1");
  EXPECT_EQ(version_string(1), "1");
  EXPECT_EQ(version_string(2), "1.0");
  EXPECT_EQ(version_string(3), "1.0.0");
  EXPECT_EQ(version_string(4), "1.0.0.26");
  EXPECT_EQ(version_string(), "1.0.0.26");
  EXPECT_EQ(getversion(), 420);
}

}  // namespace
}  // namespace tarvex
