// The final status of a job: the convergence flag and final-message scalars
// from the final message, with the kind prefix stripped and the message
// handed to the error handler when it is not a plain completion.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "reports/process_errtxt.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {
namespace {

// The default flag -1 differs from the flags 0, 1 and 2 expected by the tests, so a missing flag
// cannot pass for a real one.
struct Status {
  bool stored = false;
  std::int64_t flag = -1;
  std::string text;
};

Status status_of(const Output_table_store& store) {
  Status s;
  const std::int64_t f = otst_find_scalar(store, sn_convergence_flg);
  const std::int64_t m = otst_find_scalar(store, sn_final_message);
  // A lookup returns 0 for an absent scalar. Both scalars must be present to count as stored,
  // while flag and text are read separately, so a half-written status still shows which part
  // exists.
  s.stored = f != 0 && m != 0;
  if (f != 0) s.flag = store.scalar(f).ival;
  if (m != 0) s.text = store.scalar(m).sval.value_or("");
  return s;
}

// Each row gives the expected flag, stored text and added message. The flag is 1 for a plain
// completion, 2 for convergence followed by more text and 0 for the rest. The text is compared
// after the kind prefix, the outer blanks and repeated inner blanks are gone, so "Warning: LogL
// Converged" counts as plain and adds nothing.
TEST(ProcessErrtxt, ClassifiesTheFinalMessage) {
  struct Case {
    std::string name, message;
    bool terminated;
    std::int64_t flag;
    std::string stored;
    std::int64_t added_type;  // 0: no message added
  };
  const std::vector<Case> cases = {
      {"converged", "LogL Converged", false, 1, "LogL Converged", 0},
      {"converged, padded", "LogL Converged                 ", false, 1, "LogL Converged", 0},
      {"converged with more text", "LogL Converged  after 5   rounds", false, 2, "LogL Converged after 5 rounds",
       etype_note},
      {"warning prefix and colon", "Warning: LogL Converged", false, 1, "LogL Converged", 0},
      {"error prefix", "ERROR: Failed absorbing C matrix", false, 0, "Failed absorbing C matrix", etype_error},
      {"notice prefix", "notice LogL not converged", false, 0, "LogL not converged", etype_notice},
      {"no prefix", "  Convergence Failed", false, 0, "Convergence Failed", etype_note},
      {"preprocessing", "Finished Preprocessing", false, 1, "Finished Preprocessing", 0},
      {"design rows", "Forming Design Matrices", false, 1, "Forming Design Matrices", 0},
      {"stopped while preprocessing", "Finished Preprocessing", true, 0, "Terminated early whilst preprocessing", 0},
      {"stopped in design rows", "Forming Design Matrices", true, 0,
       "Terminated early whilst forming design matrices", 0},
      {"stopped elsewhere", " Invalid factor in model", true, 0, "Terminated early", 0},
      {"stopped before any final message", "", true, 0, "Terminated early", 0},
  };
  Communication comm;
  ct_reset(comm, false);
  std::map<std::int32_t, std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    // A job that stopped early already holds a terminating error before the final message is
    // processed. This makes "Finished Preprocessing" turn from flag 1 into flag 0 with a text
    // about early termination.
    if (c.terminated) eht_add(errh, {.message = "earlier stop", .etype = etype_error, .terminate = true});
    // The count starts at 1 for the terminated rows and 0 for the others, so additions are
    // measured against it.
    const std::int64_t before = errh.count;
    Output_table_store store;
    process_errtxt(errh, comm, store, c.message, capture_text_output(texts));
    const Status s = status_of(store);
    EXPECT_TRUE(s.stored);
    EXPECT_EQ(s.flag, c.flag);
    EXPECT_EQ(s.text, c.stored);
    if (c.added_type == 0) {
      EXPECT_EQ(errh.count, before);
    } else {
      // The count is asserted first because the checks below read the last message. Its text must
      // equal the stored scalar, so the prefix survives only as the message type.
      ASSERT_EQ(errh.count, before + 1);
      EXPECT_EQ(errh.message(errh.count).etype, c.added_type);
      EXPECT_EQ(errh.message(errh.count).message, c.stored);
      EXPECT_EQ(errh.message(errh.count).routine, "PROCESS_ERRTXT");
    }
  }
  // The cases share one map, so this single check shows that none of them wrote any text output.
  EXPECT_TRUE(texts.empty());
}

TEST(ProcessErrtxt, BlankMessageOfAJobThatRanStoresNothing) {
  Communication comm;
  ct_reset(comm, false);
  Error_handler errh;
  Output_table_store store;
  std::map<std::int32_t, std::string> texts;
  // Nothing has terminated here, so a blank message says nothing about the job and neither scalar
  // is written. The empty message of a terminated job in the table above does store a status.
  process_errtxt(errh, comm, store, "   ", capture_text_output(texts));
  EXPECT_FALSE(status_of(store).stored);
  EXPECT_EQ(errh.count, 0);
}

TEST(ProcessErrtxt, OutputToFileWritesTheListingLineAndStillStores) {
  Communication comm;
  ct_reset(comm, false);
  comm.output_to_file = true;
  Error_handler errh;
  Output_table_store store;
  std::map<std::int32_t, std::string> texts;
  // The trailing blanks must be missing from both the listing line and the stored text. The text
  // after "LogL Converged" gives flag 2, which without file output would also add a note to the
  // error handler.
  process_errtxt(errh, comm, store, "LogL Converged with a note   ", capture_text_output(texts));
  EXPECT_EQ(texts[unit_listing], " Finished:    LogL Converged with a note\n");
  const Status s = status_of(store);
  EXPECT_TRUE(s.stored);
  EXPECT_EQ(s.flag, 2);
  EXPECT_EQ(s.text, "LogL Converged with a note");
  // The listing carries the text: no message is added.
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
