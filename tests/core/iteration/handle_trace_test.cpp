// The iteration trace: the table's columns as the first call fixes them and
// its rows; the monitor messages parsed back from the text the host's
// function receives; the listing lines of the standalone flavour against
// hand-written layouts; the host's answers that stop (code 8) or finish
// (code 9) the fit; and the held messages sent as "einfo" and then dropped.
#include "iteration/handle_trace.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The host's monitor function: a plain C function, so what it receives and
// what it answers live here; test code only, one test at a time.
struct Host {
  std::vector<std::string> texts;
  std::int32_t answer = 0;
};
// One instance is shared by the whole program because a plain function pointer cannot carry state.
// Each Fixture clears it.
Host& host() {
  static Host h;
  return h;
}
// The length counts the closing null character, so the stored text is one shorter; a length of at
// least 1 is required. The status written back is how the host steers the fit.
void monitor(std::int32_t* status, const char* text, std::uint64_t length) {
  EXPECT_EQ(text[length - 1], '\0');
  host().texts.emplace_back(text, length - 1);
  *status = host().answer;
}

// Everything one handle_trace call needs, plus the captured listing text. Units must stay declared
// before out, since members are initialised in declaration order and out is built from units.
struct Fixture {
  Error_handler errh;
  Communication comm;
  Output_table_store store;
  std::map<std::int32_t, std::string> units;
  Text_output out = capture_text_output(units);
  i64 clock = 0;
  // All ten values are exact in binary, so they can be compared with plain equality after passing
  // through the table or the message text.
  Array1<double> gammas = Array1<double>::from({0.5, 1.25, 2.0, 0.125, 4.0, 0.75, 8.0, 0.0625, 3.5, 1.0});

  // The reset comes first because the settings after it would otherwise be lost. Output to file is
  // switched off, since with it on held messages are not sent to the monitor.
  explicit Fixture(bool with_monitor = true, bool standalone = false) {
    // Clears texts and answer left by an earlier test. A test that wants another answer must
    // therefore set it after building its Fixture.
    host() = Host{};
    ct_reset(comm, standalone);
    comm.output_to_file = false;
    if (with_monitor) ct_register_function(comm, errh, &monitor, "MONITOR_FUNCTION");
  }
  const Output_table& table() {
    const i64 id = otst_find_table(store, tn_trace);
    EXPECT_NE(id, 0);
    return store.table(id);
  }
  // Columns are numbered from 1 to ncol, and a column without a tag gives an empty string instead
  // of failing.
  std::vector<std::string> column_tags() {
    std::vector<std::string> tags;
    const Output_table& t = table();
    for (i64 c = 1; c <= t.cinfo.ncol; ++c) tags.push_back(t.cinfo.columns(c).tag.value_or(""));
    return tags;
  }
};

TEST(HandleTrace, FirstCallWithoutOptionsFixesFourColumns) {
  Fixture f(false);
  handle_trace(f.errh, f.comm, f.store, f.out, {.iteration = 1, .logl = -12.5, .sigma2 = 2.25, .df = 9, .clock = f.clock});
  // Later calls with more values keep the columns of the first.
  handle_trace(f.errh, f.comm, f.store, f.out,
               {.iteration = 2, .logl = -11.75, .sigma2 = 2.0, .df = 9, .clock = f.clock, .deviance_ratio = 1.5,
                .restrained = 1, .flag = "*", .gammas = &f.gammas, .first = 1, .last = 3});
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  // The second call also brought a ratio, a restrained count, a flag and gammas, yet no column was
  // added for them.
  EXPECT_EQ(f.column_tags(), (std::vector<std::string>{"ITER", "LOGL", "S2", "DF"}));
  const Output_table& t = f.table();
  ASSERT_EQ(t.nrows, 2);
  EXPECT_EQ(t.name, "TABLE_TRACE");
  const std::vector<std::string> titles = {"iteration", "LogL", "S2", "DF"};
  const std::vector<std::string> formats = {"I4", "G13.6", "G12.5", "I9"};
  // Columns count from 1 and the expected vectors from 0, hence the shift.
  for (i64 c = 1; c <= 4; ++c) {
    EXPECT_EQ(t.cinfo.columns(c).name.value_or(""), titles[static_cast<std::size_t>(c - 1)]);
    EXPECT_EQ(t.cinfo.columns(c).fmt.value_or(""), formats[static_cast<std::size_t>(c - 1)]);
  }
  // Entries are addressed by their position among columns of the same type, then by row. Integer
  // entry 2 is DF, the fourth column of the table, and real entry 2 is S2, the third.
  EXPECT_EQ(ott_integer_entry(t, 1, 1), 1);
  EXPECT_EQ(ott_integer_entry(t, 2, 1), 9);
  EXPECT_EQ(ott_real_entry(t, 1, 2), -11.75);
  EXPECT_EQ(ott_real_entry(t, 2, 2), 2.0);
  // No function and the host flavour: the table row is all.
  EXPECT_TRUE(f.units.empty());
  EXPECT_TRUE(host().texts.empty());
}

// Passes each optional value at once and follows it to both destinations, the table row and the
// monitor text. The numbers are exact in binary, so the parsed values can be compared for
// equality.
TEST(HandleTrace, EveryOptionalColumnAndTheMessageReadBack) {
  Fixture f;
  handle_trace(f.errh, f.comm, f.store, f.out,
               {.row_hint = 50, .iteration = 3, .logl = -7.25, .sigma2 = 1.5, .df = 20, .clock = f.clock,
                .deviance_ratio = 0.875, .restrained = 2, .flag = "S", .gammas = &f.gammas, .first = 3, .last = 5});
  ASSERT_FALSE(f.errh.terminate);
  EXPECT_EQ(f.column_tags(), (std::vector<std::string>{"ITER", "LOGL", "S2", "DF", "DEVDF", "NCON", "FLG", "GAMMAS_3",
                                                       "GAMMAS_4", "GAMMAS_5"}));
  const Output_table& t = f.table();
  // Four fixed and three optional columns come before the gammas, so they start at column 8. Their
  // suffix is the index in the source array, 3 to 5, and not a count from 1.
  EXPECT_EQ(t.cinfo.columns(8).name.value_or(""), "gammas_3");
  EXPECT_EQ(t.cinfo.columns(10).name.value_or(""), "gammas_5");
  EXPECT_EQ(t.cinfo.columns(7).fmt.value_or(""), "A1");
  EXPECT_EQ(ott_integer_entry(t, 3, 1), 2);
  // The real columns in order are LOGL, S2, DEVDF and then the three gammas, so entries 4 and 6
  // hold gammas(3) = 2.0 and gammas(5) = 4.0.
  EXPECT_EQ(ott_real_entry(t, 3, 1), 0.875);
  EXPECT_EQ(ott_real_entry(t, 4, 1), 2.0);
  EXPECT_EQ(ott_real_entry(t, 6, 1), 4.0);
  EXPECT_EQ(*ott_string_entry(t, 1, 1), "S");

  ASSERT_EQ(host().texts.size(), 1u);
  Json_context json;
  Json_tree m = json_parse(json, host().texts[0]);
  ASSERT_NE(m, nullptr) << json.error_message;
  EXPECT_EQ(json_find_child(m.get(), "moninfo_type")->string(), "trace");
  EXPECT_EQ(json_find_child(m.get(), "iteration")->integer(), 3);
  EXPECT_EQ(json_find_child(m.get(), "logl")->real(), -7.25);
  EXPECT_EQ(json_find_child(m.get(), "sigma2")->real(), 1.5);
  EXPECT_EQ(json_find_child(m.get(), "df")->integer(), 20);
  // The elapsed time varies from run to run, so only its sign can be checked.
  EXPECT_GE(json_find_child(m.get(), "time")->real(), 0.0);
  // The deviance ratio travels under this member name, although its table column is tagged DEVDF.
  EXPECT_EQ(json_find_child(m.get(), "conflb")->real(), 0.875);
  EXPECT_EQ(json_find_child(m.get(), "nconstrained")->integer(), 2);
  EXPECT_EQ(json_find_child(m.get(), "flag")->string(), "S");
  const Json_value* g = json_find_child(m.get(), "gammas");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->child_count(), 3);
  // The array holds just the requested range, renumbered from 1: child 1 is gammas(3) and child 3
  // is gammas(5).
  EXPECT_EQ(g->child(1)->real(), 2.0);
  EXPECT_EQ(g->child(3)->real(), 4.0);
  // The first message's members come in this order.
  std::vector<std::string> names;
  for (i64 i = 1; i <= m->child_count(); ++i) names.push_back(m->child(i)->name());
  EXPECT_EQ(names, (std::vector<std::string>{"moninfo_type", "iteration", "logl", "sigma2", "df", "time", "conflb",
                                             "nconstrained", "flag", "gammas"}));
}

// A row hint of 3 against 25 calls makes the table outgrow its initial size several times over.
// Reading back starts only after the last call, so rows lost or damaged while growing would show.
TEST(HandleTrace, TheTableGrowsPastItsFirstRoom) {
  Fixture f(false);
  for (i64 it = 1; it <= 25; ++it) {
    handle_trace(f.errh, f.comm, f.store, f.out,
                 {.row_hint = 3, .iteration = it, .logl = -100.0 + static_cast<double>(it), .sigma2 = 1.0, .df = 9,
                  .clock = f.clock, .gammas = &f.gammas, .first = 1, .last = 2});
  }
  ASSERT_FALSE(f.errh.terminate);
  const Output_table& t = f.table();
  ASSERT_EQ(t.nrows, 25);
  for (i64 it = 1; it <= 25; ++it) {
    EXPECT_EQ(ott_integer_entry(t, 1, it), it);
    EXPECT_EQ(ott_real_entry(t, 1, it), -100.0 + static_cast<double>(it));
    // Real entry 4 is the second gamma, after LOGL, S2 and the first gamma.
    EXPECT_EQ(ott_real_entry(t, 4, it), 1.25);
  }
}

TEST(HandleTrace, MessageWithoutOptionalMembers) {
  Fixture f;
  handle_trace(f.errh, f.comm, f.store, f.out, {.iteration = 1, .logl = -3.0, .sigma2 = 1.0, .df = 4, .clock = f.clock});
  ASSERT_EQ(host().texts.size(), 1u);
  Json_context json;
  Json_tree m = json_parse(json, host().texts[0]);
  ASSERT_NE(m, nullptr);
  // The type, iteration, logl, sigma2, df and time remain. Values that were not passed are left
  // out altogether, not sent as null.
  EXPECT_EQ(m->child_count(), 6);
  EXPECT_EQ(json_find_child(m.get(), "gammas"), nullptr);
}

// An answer of 1 stops the fit and sets terminate. An answer of -1 leaves terminate false, so a
// caller learns of the finish request only through check_for_user_abort.
TEST(HandleTrace, TheHostStopsOrFinishesTheFit) {
  struct Case {
    std::string name;
    std::int32_t answer;
    bool terminate;
    i64 code;
  };
  for (const Case& c : {Case{"go on", 0, false, ehc_not_defined}, Case{"stop", 1, true, ehc_user_abort},
                        Case{"finish", -1, false, ehc_user_finish}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Has to follow the Fixture, whose constructor puts the answer back to 0.
    host().answer = c.answer;
    handle_trace(f.errh, f.comm, f.store, f.out, {.iteration = 1, .logl = -3.0, .sigma2 = 1.0, .df = 4, .clock = f.clock});
    EXPECT_EQ(f.errh.terminate, c.terminate);
    i64 code = 0;
    check_for_user_abort(f.errh, code);
    EXPECT_EQ(code, c.code);
    // The row is in the table whatever the host answers, so the last iteration is not lost on a
    // stop.
    EXPECT_EQ(f.table().nrows, 1);
  }
}

TEST(HandleTrace, StandaloneListingLines) {
  struct Case {
    std::string name;
    std::optional<double> ratio;
    std::optional<i64> restrained;
    std::string line;
  };
  // Both values are given in each row, but the line has room for one. A positive restrained count
  // is printed; a count of 0 gives way to the deviance ratio.
  const std::vector<Case> cases = {
      {"restrained count wins", 1.5, 2, "   4 LogL= -7.25000     S2=  1.5000           20 df  :   2 components restrained"},
      {"deviance ratio with no component restrained", 0.875, 0,
       "   4 LogL= -7.25000     S2=  1.5000           20 df  Dev/DF=  0.8750    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false, true);
    handle_trace(f.errh, f.comm, f.store, f.out,
                 {.iteration = 4, .logl = -7.25, .sigma2 = 1.5, .df = 20, .clock = f.clock, .deviance_ratio = c.ratio,
                  .restrained = c.restrained});
    // Compares the whole listing, trailing blanks included, so any additional output would fail.
    EXPECT_EQ(f.units[unit_listing], c.line + "\n");
  }
  // Parameters: three on the first line after the flag, seven on each further line.
  Fixture f(false, true);
  // Held before the trace call to check that handle_trace writes waiting messages to the listing
  // ahead of its own line.
  eht_add(f.errh, "a note held for the listing", etype_note);
  handle_trace(f.errh, f.comm, f.store, f.out,
               {.iteration = 1, .logl = -7.25, .sigma2 = 1.5, .df = 20, .clock = f.clock, .flag = "*",
                .gammas = &f.gammas, .first = 1, .last = 10});
  const std::string& text = f.units[unit_listing];
  const std::string expected =
      // G13.6, G12.5 and G11.4 of numbers from 0.1 to 10 are F9.5, F8.4 and
      // F7.4 or F7.3 and four blanks; 0.0625 takes E11.4.
      "   1 LogL= -7.25000     S2=  1.5000           20 df*  0.5000      1.250      2.000    \n"
      "   0.1250      4.000     0.7500      8.000     0.6250E-01  3.500      1.000    \n";
  // Guards the unsigned subtraction below, which would wrap for a shorter text. Only the tail is
  // compared, because the note stands before it.
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
  EXPECT_NE(text.find("a note held for the listing"), std::string::npos);
  EXPECT_LT(text.find("a note held for the listing"), text.size() - expected.size());
}

TEST(IntermediateEinfoOutput, SendsHeldMessagesOnceAndKeepsTheAnswer) {
  {
    SCOPED_TRACE("nothing held: nothing sent");
    Fixture f;
    intermediate_einfo_output(f.errh, f.comm);
    EXPECT_TRUE(host().texts.empty());
  }
  {
    SCOPED_TRACE("output to file: nothing sent");
    Fixture f;
    // With output to file the message stays in the handler, so it is still there for later
    // reporting.
    f.comm.output_to_file = true;
    eht_add(f.errh, "held", etype_warning);
    intermediate_einfo_output(f.errh, f.comm);
    EXPECT_TRUE(host().texts.empty());
    EXPECT_EQ(f.errh.count, 1);
  }
  {
    SCOPED_TRACE("held messages sent, then dropped");
    Fixture f;
    eht_add(f.errh, "a warning while fitting", etype_warning);
    eht_add(f.errh, "a notice while fitting", etype_notice);
    intermediate_einfo_output(f.errh, f.comm);
    ASSERT_EQ(host().texts.size(), 1u);
    Json_context json;
    Json_tree m = json_parse(json, host().texts[0]);
    ASSERT_NE(m, nullptr) << json.error_message;
    EXPECT_EQ(m->child(1)->name(), "moninfo_type");
    EXPECT_EQ(m->child(1)->string(), "einfo");
    EXPECT_FALSE(json_find_child(m.get(), "terminate")->logical());
    const Json_value* list = json_find_child(m.get(), "messages");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->child_count(), 2);
    EXPECT_EQ(json_find_child(list->child(1), "message")->string(), "a warning while fitting");
    EXPECT_EQ(json_find_child(list->child(2), "message")->string(), "a notice while fitting");
    EXPECT_EQ(f.errh.count, 0);
    // The first call emptied the handler, so a repeat has nothing to send and the host still has
    // one text.
    intermediate_einfo_output(f.errh, f.comm);
    EXPECT_EQ(host().texts.size(), 1u);
  }
  {
    SCOPED_TRACE("the host asks to finish: the request survives the drop");
    Fixture f;
    host().answer = -1;
    eht_add(f.errh, "a warning while fitting", etype_warning);
    intermediate_einfo_output(f.errh, f.comm);
    // The warning was sent and dropped; the one message left is the host's finish request. If the
    // drop came after recording it and took everything, the fit would go on as if the host had not
    // answered.
    ASSERT_EQ(f.errh.count, 1);
    i64 code = 0;
    check_for_user_abort(f.errh, code);
    EXPECT_EQ(code, ehc_user_finish);
  }
  {
    SCOPED_TRACE("a stopped handler sends nothing");
    Fixture f;
    // Here a function is registered and a message is held, so it is the terminate flag that
    // prevents the sending.
    eht_add(f.errh, {.message = "stop", .etype = etype_error, .terminate = true});
    intermediate_einfo_output(f.errh, f.comm);
    EXPECT_TRUE(host().texts.empty());
  }
}

}  // namespace
}  // namespace tarvex
