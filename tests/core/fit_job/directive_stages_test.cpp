// The pval and tpredict members through a whole fit job: the prediction
// points a job leaves in its known-matrix store, the selection-index vector
// a tpredict line fills, and the messages of members that cannot be used.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fit_job/fit_job.hpp"
#include "data/user_dataset_store_type.hpp"
#include "json_value.hpp"
#include "set_up_only.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

// Runs a whole job on a small dataset of twelve records. The constructor stores the data, run()
// wraps the members under test in a fixed job description and passes it to aidata_body, and the
// tests then read the results from core and the messages from errh. A test that needs a second job
// makes a second object, so nothing carries over between them.
struct Directive_job {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  std::string root_work = "trial.dat";
  // A member and not a local of the constructor, so that the pointer given to udst_add stays valid
  // as long as the object. It must not be resized after that.
  std::vector<double> matrix;

  Directive_job() {
    const std::vector<double> y = {4.1, 5.0, 3.2, 6.3, 4.8, 5.9, 3.1, 6.6, 4.4, 5.2, 2.9, 7.0};
    const std::vector<double> x = {1.0, 2.0, 3.0, 4.0, 1.5, 2.5, 3.5, 4.5, 1.2, 2.2, 3.2, 4.2};
    // Laid out column by column, as so_column_major declares: twelve values each of y, x, A and B.
    matrix = y;
    matrix.insert(matrix.end(), x.begin(), x.end());
    // A runs 1, 2, 1, 2 and B below runs 1, 2, 3, so over twelve records each of the six
    // combinations of A and B occurs twice and the interaction has no empty cell.
    for (int r = 0; r < 12; ++r) matrix.push_back(r % 2 + 1);  // A
    for (int r = 0; r < 12; ++r) matrix.push_back(r % 3 + 1);  // B
    Error_handler setup;
    udst_add(core.datasets, setup,
             R"({"dataset": {"name": "trial", "storage_order": "so_column_major", "number_of_observations": 12,
                 "variables": [{"name": "y"}, {"name": "x"}, {"name": "A"}, {"name": "B"}]}})",
             matrix.data(), 12, 4);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a constructor.
    EXPECT_EQ(setup.count, 0);
  }

  // The text is pasted in directly after the model, so anything but an empty list must begin with
  // a comma. The final brace is added here.
  void run(const std::string& members) {
    ct_reset(comm, false);
    Error_handler setup;
    cdt_initialise(core, setup);
    // Starts the job with no messages. Those of the preparation go to the separate handler, so
    // errh shows the job's own.
    errh = Error_handler();
    Json_context json;
    Json_tree root = json_parse(json, R"({"dataset": {"name": "trial", "variables": [{"name": "y"}, {"name": "x"},
        {"name": "A", "number_of_levels": 2}, {"name": "B", "number_of_levels": 3}]},
        "model": {"response": "y", "fixed": {"terms": ["mu", "x", "A", "B", {"interaction": ["A", "B"]}]}})" +
                                          members + "}");
    // On failure this leaves run() alone; the calling test continues with an errh that has no
    // messages.
    ASSERT_NE(root, nullptr) << json.error_message;
    const Fit_job_stages stages = test::set_up_only();
    aidata_body(errh, comm, json, root.get(), core, store,
                {.job_root = "trial.dat", .header = "XXXX", .version = "1", .job_root_work = &root_work,
                 .stages = &stages});
  }
  // Factor numbers start at 1, so 0 is free to mean not found. Stored names are padded, so the
  // trailing blanks are cut before comparing.
  std::int64_t factor(std::string_view name) const {
    for (std::int64_t f = 1; f <= core.factors.nfact; ++f)
      if (without_trailing_blanks(core.factors.facnam.a(f)) == name) return f;
    return 0;
  }
  std::string messages() const {
    std::string out;
    for (std::int64_t i = 1; i <= errh.count; ++i) out += errh.message(i).message + "\n";
    return out;
  }
  bool said(const std::string& part) const { return messages().find(part) != std::string::npos; }
};

TEST(DirectiveStages, PvalPointsReachTheKnownMatrixStore) {
  Directive_job j;
  j.run(R"(, "pval": "!PVAL x 1 2.5 4")");
  ASSERT_FALSE(j.errh.terminate) << j.messages();
  const std::int64_t x = j.factor("x");
  ASSERT_EQ(x, 2);
  const Factor_tables& t = j.core.factors;
  ASSERT_EQ(t.inter(inter_argument, x), 3);
  // The factor does not hold its points itself: its table entry gives the position of a matrix in
  // the store, and the points are that matrix's values.
  const Ainv_mtx& m = j.core.fit_job.known_matrices.m(t.inter(inter_known_position, x));
  EXPECT_EQ(m.storage_type, storage_pval);
  ASSERT_EQ(m.nrow, 3);
  EXPECT_EQ(m.ainv(1), 1.0);
  EXPECT_EQ(m.ainv(2), 2.5);
  EXPECT_EQ(m.ainv(3), 4.0);
}

TEST(DirectiveStages, UnusablePvalStopsTheJobAgainstItsMember) {
  Directive_job j;
  // The member is given twice. The variable x is a covariate, as in the test above, whereas A is a
  // factor with two levels.
  j.run(R"(, "pval": "!PVAL x 1 2", "pval": "!PVAL A 1 2")");
  EXPECT_TRUE(j.errh.terminate);
  EXPECT_TRUE(j.said("is intended to specify k (max 1000) valuesat which the covariate X is to be predicted"))
      << j.messages();
  EXPECT_TRUE(j.said("issue processing the pval information")) << j.messages();
}

TEST(DirectiveStages, TpredictFillsTheSelectionIndex) {
  // The tpredict line names its term by number, so a first job without extra members is run to
  // learn the number that A:B receives.
  Directive_job probe;
  probe.run("");
  ASSERT_FALSE(probe.errh.terminate) << probe.messages();
  const std::int64_t ab = probe.factor("A:B");
  ASSERT_GT(ab, 0) << probe.messages();
  const std::string u = std::to_string(ab);

  Directive_job j;
  j.run(R"(, "tpredict": "!ONL )" + u + R"( !AV 3 0.3 0.7")");
  ASSERT_FALSE(j.errh.terminate) << j.messages();
  const Array1<double>& s = j.core.design_rows.gindex;
  // The array starts at -1: two leading slots, with the term's number in slot 0, come before the
  // coefficients, which begin at 1.
  ASSERT_EQ(s.lbound(), -1);
  EXPECT_EQ(s(-1), 2.0);
  EXPECT_EQ(s(0), static_cast<double>(ab));
  EXPECT_EQ(s(1), 0.3);
  EXPECT_EQ(s(2), 0.7);

  // A line that cannot be used warns and leaves the term at 0.
  Directive_job w;
  // The same line without the !AV 3 part.
  w.run(R"(, "tpredict": "!ONL )" + u + R"( 0.3 0.7")");
  ASSERT_FALSE(w.errh.terminate) << w.messages();
  EXPECT_TRUE(w.said("Max is 20: Failed to parse !ONL " + u + " 0.3 0.7")) << w.messages();
  EXPECT_EQ(w.core.design_rows.gindex(0), 0.0);

  // With a gindex member the selection index is taken.
  Directive_job g;
  g.run(R"(, "gindex": "!GIN A 1 -1", "tpredict": "!ONL )" + u + R"( !AV 3 0.3 0.7")");
  // Unlike the badly written line above, which leaves a warning, this clash stops the job.
  EXPECT_TRUE(g.errh.terminate);
  EXPECT_TRUE(g.said("there looks to be something wrong with the way that selindex is implemented")) << g.messages();
}

}  // namespace
}  // namespace tarvex
