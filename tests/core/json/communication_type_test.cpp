// The host-communication record: the two flavours, registration, the monitor
// call through C callbacks (a simulated iteration loop reads the answers
// back with check_for_user_abort), and the marker files in the working folder.
#include "json/communication_type.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared_utilities/file_test_support.hpp"

namespace {

// What the C callbacks saw, and what they answer. C callbacks cannot capture,
// so they talk to the test through this record.
struct Monitor_log {
  // Filled through a pointer and a length, so a text that ends in a NUL keeps it and its size
  // equals the reported length.
  std::vector<std::string> texts;  // bytes received, the NUL included
  std::vector<std::uint64_t> lengths;
  // The status as the caller passed it in, saved before the callback overwrites it. It shows that
  // a call starts from 0 and not from an earlier answer.
  std::vector<std::int32_t> status_on_entry;
  std::vector<std::int32_t> answers;  // answer of call k; 0 beyond the list
};
// Shared by all tests of the process, so texts and answers of one test would leak into the next.
// The Monitor fixture replaces it in SetUp; tests that only register the callback leave it alone.
Monitor_log g_log;

// Logs the call, then answers through the status pointer. With answers = {0, 5} the first call
// gets 0, the second 5 and a third 0 again.
extern "C" void record_and_answer(std::int32_t* status, const char* text, std::uint64_t length) {
  // Must come before the write to *status below, or the log would hold the answer instead of the
  // incoming value.
  g_log.status_on_entry.push_back(*status);
  // The explicit length keeps the trailing NUL in the stored text; building the string from the
  // pointer alone would stop in front of it.
  g_log.texts.emplace_back(text, static_cast<std::size_t>(length));
  g_log.lengths.push_back(length);
  // Taken after the push, so the size less one is the zero-based number of this call.
  const std::size_t k = g_log.texts.size() - 1;
  *status = k < g_log.answers.size() ? g_log.answers[k] : 0;
}

// Has its own address, so the registration tests can tell which of two functions the record holds.
// It leaves g_log untouched.
extern "C" void second_callback(std::int32_t* status, const char*, std::uint64_t) { *status = 0; }

}  // namespace

namespace tarvex {
namespace {

using test::Temp_dir;

// The part of a held message that most tests compare as a whole. The routine, iv and other fields
// are checked separately where they matter.
struct Line {
  std::int64_t etype;
  std::int64_t ecode;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Messages are numbered from 1 to errh.count, hence the loop bounds. The copy lets a test compare
// number, order and content in one expectation.
std::vector<Line> lines_of(const Error_handler& errh) {
  std::vector<Line> out;
  for (std::int64_t i = 1; i <= errh.count; ++i)
    out.push_back({errh.message(i).etype, errh.message(i).ecode, errh.message(i).message});
  return out;
}

// Runs ct_reset on a fresh record, so each test starts with the defaults of one flavour and no
// registered function.
Communication record_of(bool standalone) {
  Communication comm;
  ct_reset(comm, standalone);
  return comm;
}

// ---- flavours ----

TEST(CommunicationFlavour, EveryTextFieldInBothFlavours) {
  // One row per text field with its expected value in both flavours. A new text field in the
  // record needs a row here to be covered.
  struct Row {
    const char* field;
    // A pointer to member, so the same row reads its field from the host record and from the
    // standalone one.
    std::string Communication::*member;
    std::string host;
    std::string standalone;
  };
  const Row rows[] = {
      {"variable_name_trait", &Communication::variable_name_trait, "trait", "Trait"},
      {"variable_name_mu", &Communication::variable_name_mu, "mu", "mu"},
      {"variable_name_mv", &Communication::variable_name_mv, "mv", "mv"},
      {"variable_name_units", &Communication::variable_name_units, "units", "units"},
      {"variable_name_invalid_symbols", &Communication::variable_name_invalid_symbols, ".*:/!#$|()", ".*:/!#$|("},
      {"add_term_symbol", &Communication::add_term_symbol, "+", " "},
      {"interaction_symbol", &Communication::interaction_symbol, ":", "."},
      {"drop_term_symbol", &Communication::drop_term_symbol, "-", "-"},
      {"factorial_symbol", &Communication::factorial_symbol, "*", "*"},
      {"nested_symbol", &Communication::nested_symbol, "/", "/"},
      {"level_sep_symbol", &Communication::level_sep_symbol, "_", "_"},
      {"fun_arg_sep", &Communication::fun_arg_sep, ",", ","},
      {"fun_open_brace", &Communication::fun_open_brace, "(", "("},
      {"fun_close_brace", &Communication::fun_close_brace, ")", ")"},
      {"vec_val_sep", &Communication::vec_val_sep, ",", ","},
      {"vec_open_brace", &Communication::vec_open_brace, "[", "["},
      {"vec_close_brace", &Communication::vec_close_brace, "]", "]"},
      {"link_fun_name", &Communication::link_fun_name, "str", "str"},
      {"var_sep_symbol", &Communication::var_sep_symbol, "!", "!"},
  };
  const Communication host = record_of(false);
  const Communication sa = record_of(true);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    EXPECT_EQ(host.*r.member, r.host);
    EXPECT_EQ(sa.*r.member, r.standalone);
  }
  // The two lists differ only in the closing parenthesis: ten symbols for the host, nine for
  // standalone.
  EXPECT_EQ(host.variable_name_invalid_symbols.size(), 10u);
  EXPECT_EQ(sa.variable_name_invalid_symbols.size(), 9u);
  EXPECT_FALSE(host.output_to_file);
  EXPECT_FALSE(host.sa_like);
  EXPECT_TRUE(sa.output_to_file);
  EXPECT_TRUE(sa.sa_like);
  EXPECT_EQ(host.monfn, nullptr);
  EXPECT_EQ(sa.monfn, nullptr);
}

TEST(CommunicationFlavour, ResetClearsARegisteredFunctionAndSwitchesFlavour) {
  // Starts from the opposite flavour with a function set, so each expectation below needs a real
  // change: the pointer to null, the symbol from a blank to \"+\", the file flag from true to
  // false.
  Communication comm = record_of(true);
  Error_handler errh;
  ct_register_function(comm, errh, record_and_answer, "MONITOR_FUNCTION");
  ct_reset(comm, false);
  EXPECT_EQ(comm.monfn, nullptr);
  EXPECT_EQ(comm.add_term_symbol, "+");
  EXPECT_FALSE(comm.output_to_file);
}

// ---- registration ----

TEST(CommunicationRegister, KnownNameReplacesUnknownNameKeeps) {
  Communication comm = record_of(false);
  Error_handler errh;
  ct_register_function(comm, errh, second_callback, "MONITOR_FUNCTION");
  EXPECT_EQ(comm.monfn, &second_callback);
  // Trailing blanks in the name are ignored, and a second registration replaces the first without
  // a message.
  ct_register_function(comm, errh, record_and_answer, "MONITOR_FUNCTION   ");
  EXPECT_EQ(comm.monfn, &record_and_answer);
  EXPECT_EQ(errh.count, 0);

  // One letter too many is enough to be refused, so a known name is not matched as a prefix. The
  // error ends the run through terminate, and the function registered before stays in place.
  ct_register_function(comm, errh, second_callback, "MONITOR_FUNCTIONS");
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 6, "MONITOR_FUNCTIONS is an unknown function type"}}));
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).routine, "CT_REGISTER_FUNCTION");
  EXPECT_EQ(comm.monfn, &record_and_answer);

  // The comparison is exact: the exported call upper-cases before it gets here.
  Error_handler lower;
  // Uses its own handler because errh already has terminate set and could not show that this call
  // raises it too.
  ct_register_function(comm, lower, second_callback, "monitor_function");
  EXPECT_TRUE(lower.terminate);
  EXPECT_EQ(comm.monfn, &record_and_answer);
}

// With a function registered the answer is yes in each row, whatever is asked. Without one, only
// the standalone flavour says yes, and only when kind and mode are both given as 1; kind 1 alone
// is not enough.
TEST(CommunicationRegister, HasMonitorFunction) {
  struct Case {
    const char* name;
    bool standalone;
    bool registered;
    std::optional<std::int64_t> kind;
    std::optional<std::int64_t> mode;
    bool expected;
  };
  const Case cases[] = {
      {"registered, nothing asked", false, true, std::nullopt, std::nullopt, true},
      {"registered, iteration's question", false, true, 2, 2, true},
      {"registered, einfo question", false, true, 3, 2, true},
      {"host flavour, none registered", false, false, 1, 1, false},
      {"standalone, kind and mode 1", true, false, 1, 1, true},
      {"standalone, kind only", true, false, 1, std::nullopt, false},
      {"standalone, iteration's question", true, false, 2, 2, false},
      {"standalone, mode 2", true, false, 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Communication comm = record_of(c.standalone);
    // Sets the field directly, so the question is tested apart from the name check in
    // ct_register_function.
    if (c.registered) comm.monfn = second_callback;
    EXPECT_EQ(ct_has_monitor_function(comm, c.kind, c.mode), c.expected);
  }
}

// ---- the monitor call ----

class Monitor : public ::testing::Test {
 protected:
  // The loop's abort checks look in the working folder: use an empty one.
  void SetUp() override {
    // Drops the texts and the prepared answers of the previous test. A test that wants answers
    // other than 0 sets them after this point.
    g_log = Monitor_log{};
    comm = record_of(false);
    ct_register_function(comm, errh, record_and_answer, "MONITOR_FUNCTION");
    // The old folder has to be saved before the switch, since TearDown returns to it.
    here_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // The current path belongs to the whole process, so it must be put back for later tests.
  // TearDown runs before the members are destroyed, so the process has left the temporary folder
  // by the time dir_ goes.
  void TearDown() override { std::filesystem::current_path(here_); }
  Communication comm;
  Error_handler errh;

 private:
  Temp_dir dir_;
  std::filesystem::path here_;
};

// Trailing blanks go and one NUL is added, which the length counts: thirty characters plus five
// blanks arrive as 31 bytes. A blank text still reaches the function, as a lone NUL of length 1.
TEST_F(Monitor, TextArrivesTrimmedWithItsNulAndLength) {
  const std::string thirty(30, 'x');
  bool delivered = false;
  ct_monitor_function(comm, errh, 2, thirty + "     ", {.delivered = &delivered});
  EXPECT_TRUE(delivered);
  ct_monitor_function(comm, errh, 2, "    ");
  ct_monitor_function(comm, errh, 2, R"({"moninfo_type":"trace","iteration":1})");
  ASSERT_EQ(g_log.texts.size(), 3u);
  EXPECT_EQ(g_log.lengths[0], 31u);
  EXPECT_EQ(g_log.texts[0], thirty + std::string(1, '\0'));
  EXPECT_EQ(g_log.lengths[1], 1u);
  EXPECT_EQ(g_log.texts[1], std::string(1, '\0'));
  EXPECT_EQ(g_log.texts[2], std::string(R"({"moninfo_type":"trace","iteration":1})") + '\0');
  EXPECT_EQ(g_log.status_on_entry, (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(errh.count, 0);
  // The calls must leave the handler's stack as they found it, so nothing may remain on it after
  // three of them.
  EXPECT_EQ(errh.stack.count, 0);
}

// The rule that lets one routine serve both callers: the route is the mode
// when given, else the kind.
TEST_F(Monitor, RouteIsTheModeWhenGivenElseTheKind) {
  struct Case {
    const char* name;
    std::int64_t kind;
    std::optional<std::int64_t> mode;
    bool reaches_function;
  };
  const Case cases[] = {
      {"kind 2 alone", 2, std::nullopt, true},
      {"trace line: kind 2, mode 2", 2, 2, true},
      {"held messages: kind 3, mode 2", 3, 2, true},
      {"kind 1 alone", 1, std::nullopt, false},
      {"kind 3 alone", 3, std::nullopt, false},
      {"kind 2 on the channel route", 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log = Monitor_log{};
    // Starts as the opposite of the expected result, so a call that never writes the flag fails in
    // each row.
    bool delivered = !c.reaches_function;
    ct_monitor_function(comm, errh, c.kind, "text", {.mode = c.mode, .delivered = &delivered});
    EXPECT_EQ(delivered, c.reaches_function);
    EXPECT_EQ(g_log.texts.size(), c.reaches_function ? 1u : 0u);
  }
}

// A loop in the shape of the iteration driver: send the trace line, then ask
// whether the user wants to stop.
struct Loop_result {
  // Counts the iteration in which the loop stopped as well, because it is set before the monitor
  // call.
  std::int64_t iterations = 0;
  std::int64_t code = 0;
};
// The answer travels through the error handler: ct_monitor_function turns a nonzero status into a
// held message, and check_for_user_abort turns that message into a code. The loop itself never
// sees the status.
Loop_result run_loop(Communication& comm, Error_handler& errh, std::int64_t max_iterations) {
  Loop_result r;
  for (std::int64_t it = 1; it <= max_iterations; ++it) {
    r.iterations = it;
    // Has to come before the check, so that the answer to this iteration's line is already held
    // when the loop asks for it.
    ct_monitor_function(comm, errh, 2, "iteration " + std::to_string(it), {.mode = 2});
    check_for_user_abort(errh, r.code);
    // A finish request does not set terminate, so testing that flag alone would let the loop run
    // on after a negative answer.
    if (errh.terminate || r.code == ehc_user_abort || r.code == ehc_user_finish) break;
  }
  return r;
}

// With no answers prepared the callback returns 0 each time, and the loop runs to its limit of 4.
// The code starts at 0, so ehc_not_defined shows that the check wrote it.
TEST_F(Monitor, ZeroLetsTheLoopGoOn) {
  const Loop_result r = run_loop(comm, errh, 4);
  EXPECT_EQ(r.iterations, 4);
  EXPECT_EQ(r.code, ehc_not_defined);
  EXPECT_EQ(g_log.texts.size(), 4u);
  EXPECT_EQ(errh.count, 0);
  EXPECT_FALSE(errh.terminate);
}

TEST_F(Monitor, PositiveAnswerAborts) {
  // The first iteration gets 0 and goes on, the second gets 5 and stops, although ten are allowed.
  // The raw answer is kept both in the message text and in iv.
  g_log.answers = {0, 5};
  const Loop_result r = run_loop(comm, errh, 10);
  EXPECT_EQ(r.iterations, 2);
  EXPECT_EQ(r.code, ehc_user_abort);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{5, 8, "User sent an abort code, code = 5"}}));
  EXPECT_EQ(errh.message(1).iv, 5);
  EXPECT_EQ(errh.message(1).routine, "CT_MONITOR_FUNCTION");
}

// Three negative answers leave a single message, so repeated callbacks do not fill the handler
// while the run winds down. The folder is empty here, so the finish code can only come from that
// message.
TEST_F(Monitor, NegativeAnswerFinishesAndIsHeldOnce) {
  g_log.answers = {-1, -1, -1};
  for (int it = 1; it <= 3; ++it) ct_monitor_function(comm, errh, 2, "trace", {.mode = 2});
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{5, 9, "User sent a finish code, code = -1"}}));
  std::int64_t code = 0;
  check_for_user_abort(errh, code);
  EXPECT_EQ(code, ehc_user_finish);
}

TEST(MonitorChannel, StandaloneWritesKindOneTextsToTheChannel) {
  Temp_dir dir;
  const std::string file = dir.file("monitor.txt");
  std::int32_t unit = 0;
  // An assertion that stops the test, because the calls below need an open unit.
  ASSERT_EQ(fu_open_new_unit(unit, {.file = file, .status = "replace"}), fu_ok);
  Communication sa = record_of(true);
  Error_handler errh;
  bool delivered = false;
  // The channel gets the text with its leading and trailing blanks, unlike the callback, which
  // gets it trimmed at the end. A line end is added.
  ct_monitor_function(sa, errh, 1, " LogL=-12.5  ", {.unit = unit, .delivered = &delivered});
  EXPECT_TRUE(delivered);
  // A blank text writes no line. The flag was true after the call above, so false shows that it is
  // set again on this path.
  ct_monitor_function(sa, errh, 1, "   ", {.unit = unit, .delivered = &delivered});
  EXPECT_FALSE(delivered);
  // Kind 2 without a mode takes the function route. No function is registered, so the text is
  // dropped and does not fall back to the open channel.
  ct_monitor_function(sa, errh, 2, "not for the channel", {.unit = unit, .delivered = &delivered});
  EXPECT_FALSE(delivered);
  // Closed before the file is read, so that buffered output has been written.
  fu_close(unit);
  EXPECT_EQ(test::read_file(file), " LogL=-12.5  \n");

  // The host flavour writes nothing without a function.
  Communication host = record_of(false);
  ct_monitor_function(host, errh, 1, "text", {.delivered = &delivered});
  EXPECT_FALSE(delivered);
  ct_monitor_function(host, errh, 2, "text", {.delivered = &delivered});
  EXPECT_FALSE(delivered);
  EXPECT_EQ(errh.count, 0);
}

// ---- marker files ----

class MarkerFiles : public ::testing::Test {
 protected:
  // check_for_user_abort looks for the marker files in the working folder, so each test gets its
  // own empty one and cannot react to files left elsewhere.
  void SetUp() override {
    here_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(here_); }
  static void touch(const std::string& name) { test::write_file(name, "x"); }
  // The relative name is resolved against the current path, which SetUp pointed at dir_.
  static bool exists(const std::string& name) { return std::filesystem::exists(name); }

  Temp_dir dir_;
  std::filesystem::path here_;
};

TEST_F(MarkerFiles, NoneGivesNotDefined) {
  Error_handler errh;
  std::int64_t code = 0;
  check_for_user_abort(errh, code);
  EXPECT_EQ(code, -987654);
  EXPECT_EQ(errh.count, 0);
}

// A marker file has no number of its own, so the message carries the fixed code -99. The file is
// removed when it is honoured; otherwise each later check would ask for a finish again.
TEST_F(MarkerFiles, FinishFileIsHonouredOnceAndRemoved) {
  touch("FINALTVQ.NOW");
  Error_handler errh;
  std::int64_t code = 0;
  check_for_user_abort(errh, code);
  EXPECT_EQ(code, ehc_user_finish);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{5, 9, "User sent a finish code, code = -99"}}));
  EXPECT_FALSE(exists("FINALTVQ.NOW"));
  // A fresh handler is needed, since the finish message still held in errh would give the same
  // code without any file.
  Error_handler next;
  check_for_user_abort(next, code);
  EXPECT_EQ(code, -987654);
}

// One check handles one marker. The abort file is taken and removed with code 99, and the finish
// file stays until the second check finds it alone.
TEST_F(MarkerFiles, AbortWinsAndTheFinishFileWaitsForTheNextCheck) {
  touch("ABORTTVQ.NOW");
  touch("FINALTVQ.NOW");
  Error_handler errh;
  std::int64_t code = 0;
  check_for_user_abort(errh, code);
  EXPECT_EQ(code, ehc_user_abort);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{5, 8, "User sent an abort code, code = 99"}}));
  EXPECT_FALSE(exists("ABORTTVQ.NOW"));
  EXPECT_TRUE(exists("FINALTVQ.NOW"));
  Error_handler next;
  check_for_user_abort(next, code);
  EXPECT_EQ(code, ehc_user_finish);
  EXPECT_FALSE(exists("FINALTVQ.NOW"));
}

// A held request decides the code before the folder is looked at, so the abort file survives and
// no second message is added.
TEST_F(MarkerFiles, HeldUserMessageComesFirstAndLeavesFilesAlone) {
  touch("ABORTTVQ.NOW");
  Error_handler errh;
  // Placed in front of the request to show that the search passes over messages that are not user
  // codes.
  eht_add(errh, "a note", etype_note);
  eht_add(errh, {.ecode = ehc_user_finish, .iv = -3});
  std::int64_t code = 0;
  check_for_user_abort(errh, code);
  EXPECT_EQ(code, ehc_user_finish);
  EXPECT_TRUE(exists("ABORTTVQ.NOW"));
  EXPECT_EQ(errh.count, 2);
}

TEST_F(MarkerFiles, AMarkerThatCannotBeOpenedCountsAsAbsent) {
  // A directory of that name exists but cannot be opened as a file. The check then reports nothing
  // and leaves it where it is.
  std::filesystem::create_directory("ABORTTVQ.NOW");
  Error_handler errh;
  std::int64_t code = 0;
  check_for_user_abort(errh, code);
  EXPECT_EQ(code, -987654);
  EXPECT_TRUE(exists("ABORTTVQ.NOW"));
}

// ---- dump ----

TEST(CommunicationDump, OneLinePerFieldAndTheFunctionFlag) {
  Communication comm = record_of(false);
  comm.monfn = second_callback;
  // Must exist before ct_dump runs, because it collects what is written to unit 6 from here on.
  test::Capture_unit6 cap;
  ct_dump(comm, "COMM");
  const std::string text = cap.text();
  // Opening and closing lines are both nine characters long with their line end, hence the 9 here
  // and in the check of the tail.
  EXPECT_EQ(text.substr(0, 9), "COMM ...\n");
  EXPECT_NE(text.find("   OUTPUT_TO_FILE  : F\n"), std::string::npos);
  EXPECT_NE(text.find("   INTERACTION_SYMBOL : :\n"), std::string::npos);
  EXPECT_NE(text.find("   VARIABLE_NAME_INVALID_SYMBOLS : .*:/!#$|()\n"), std::string::npos);
  EXPECT_NE(text.find("   MONFN associated : T\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 9), "... COMM\n");
  // Fields in declaration order.
  EXPECT_LT(text.find("SA_LIKE"), text.find("VARIABLE_NAME_TRAIT"));
  EXPECT_LT(text.find("LINK_FUN_NAME"), text.find("VAR_SEP_SYMBOL"));
}

}  // namespace
}  // namespace tarvex
