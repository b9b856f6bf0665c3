// Time stamps (layout, widths, seconds since midnight in 4-byte reals),
// clocks, and the timing store: registration and growth, identity by name
// and group, inactive stores, and the grouped report compared as whole texts.
#include "time_utilities.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "file_test_support.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using test::Capture_unit6;
using i64 = std::int64_t;

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// ---- stamps ----

TEST(TimeStamp, Layout) {
  // Each field has a fixed width, padded with zeros: 11 characters of date, a blank, 8 of time and
  // 4 for the point and milliseconds make 24. The caller widths tested below build on that length.
  EXPECT_EQ(detail::compose_dtetme(2024, 3, 5, 14, 15, 9, 123), "05 Mar 2024 14:15:09.123");
  EXPECT_EQ(detail::compose_dtetme(1999, 12, 31, 0, 0, 0, 7), "31 Dec 1999 00:00:00.007");
  EXPECT_EQ(detail::compose_dtetme(2001, 1, 1, 23, 59, 59, 999), "01 Jan 2001 23:59:59.999");
}

TEST(TimeStamp, SecondsInFourByteReals) {
  EXPECT_EQ(detail::dtetme_seconds(0, 0, 0, 500), 0.5f);
  // 86399.999 does not exist as a 4-byte real; the sum rounds as 4-byte reals do.
  EXPECT_EQ(detail::dtetme_seconds(23, 59, 59, 999), 86399.0f + 0.999f);
  EXPECT_EQ(detail::dtetme_seconds(1, 2, 3, 0), 3723.0f);
}

// The caller's string sets the width and keeps its length: 24 holds the whole stamp, 11 cuts it to
// the date, 30 is filled up with blanks and an empty string stays empty. The clock is live, so
// mostly separators and ranges are checked, not values.
TEST(TimeStamp, CallerWidths) {
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::string full(24, '?');
  float seconds = -1;
  get_dtetme(full, &seconds);
  ASSERT_EQ(full.size(), 24U);
  EXPECT_EQ(full[2], ' ');
  EXPECT_NE(months.find(full.substr(3, 3)), std::string::npos);
  EXPECT_EQ(full[6], ' ');
  EXPECT_EQ(full[11], ' ');
  EXPECT_EQ(full[14], ':');
  EXPECT_EQ(full[17], ':');
  EXPECT_EQ(full[20], '.');
  EXPECT_GE(seconds, 0.0f);
  // The limit is above 86400 because the last millisecond of a day, 86399.999, rounds to 86400.0
  // as a 4-byte real.
  EXPECT_LT(seconds, 86401.0f);
  std::string short_text(11, '?');
  get_dtetme(short_text);
  EXPECT_EQ(short_text.size(), 11U);
  EXPECT_EQ(short_text.substr(3, 3), full.substr(3, 3));  // day, month and year only (same day barring midnight)
  std::string wide(30, '?');
  get_dtetme(wide);
  EXPECT_EQ(wide.substr(24), blanks(6));
  std::string none;
  get_dtetme(none);
  EXPECT_EQ(none, "");
}

// ---- clocks ----

TEST(Clocks, TimingsAndMilliseconds) {
  i64 counter = 0;
  timings(counter);
  double s = -1;
  i64 c2 = counter + 1000000000000LL;  // a counter from the future gives 0, never negative
  timings(c2, &s);
  EXPECT_EQ(s, 0.0);
  std::array<i64, 2> a{}, b{};
  millisec_count(a);
  // Without an earlier reading to compare with, both elements get the same value.
  EXPECT_EQ(a[0], a[1]);
  const auto t0 = std::chrono::steady_clock::now();
  wait_for_some_time(20);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The cast cuts to whole milliseconds, so 19 leaves room for a wait that measures slightly under
  // 20.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 19);
  millisec_count(b, &a);
  EXPECT_GE(b[0], 19);
  EXPECT_LE(b[0], b[1]);
  // Zero and negative waits only have to return; nothing else is checked about them.
  wait_for_some_time(0);
  wait_for_some_time(-5);
}

// ---- the store ----

TEST(TimingStore, GrowthAndIdentity) {
  Timing_store s;
  ts_initialise(s);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.unit, 6);
  EXPECT_EQ(s.timers.size(), 10);
  for (int k = 1; k <= 11; ++k) ts_register(s, concat({"t", std::to_string(k)}));
  EXPECT_EQ(ts_size(s), 11);
  // The size of timers is the room allocated, while ts_size counts the entries in use. A full
  // store grows to twice the count it then needs: the 11th timer gives 2 * 11 = 22, and the 31st
  // below gives 2 * 31 = 62.
  EXPECT_EQ(s.timers.size(), 22);
  Timing_store s30;
  ts_initialise(s30, {.capacity = 30});
  for (int k = 1; k <= 31; ++k) ts_register(s30, concat({"t", std::to_string(k)}), "G");
  EXPECT_EQ(s30.timers.size(), 62);
  EXPECT_EQ(s30.timers(31).name, "t31");

  Timing_store t;
  ts_initialise(t);
  ts_start(t, "A", "G1");
  // The same name without a group is a second timer, because identity is the pair of name and
  // group. The id is the place in order of registration, so this one gets 2.
  ts_start(t, "A");
  EXPECT_EQ(ts_size(t), 2);
  EXPECT_EQ(ts_find_id(t, "A  ", "G1  "), 1);  // trailing blanks do not count
  EXPECT_EQ(ts_find_id(t, "A"), 2);
  EXPECT_EQ(t.timers(2).group, "DEFAULT_GROUP");
  ts_start(t, "A", "G1");  // restarted without an end
  EXPECT_EQ(t.timers(1).calls, 2);
  ts_end(t, "A", "G1");
  EXPECT_GE(t.timers(1).total, 0);
  // Calls are counted at the start and time is added at the end. This timer was started but not
  // ended, so it has one call and a total of 0.
  EXPECT_EQ(t.timers(2).calls, 1);
  EXPECT_EQ(t.timers(2).total, 0);
  ts_end(t, "nobody");  // nothing
  // Totals are set by hand because a measured interval may well be 0, and then a reset would not
  // show.
  t.timers(1).total = 5;
  t.timers(2).total = 6;
  ts_reset(t, std::nullopt, "G1");
  EXPECT_EQ(t.timers(1).total, 0);
  EXPECT_EQ(t.timers(1).calls, 0);
  EXPECT_EQ(t.timers(2).total, 6);
  // A reset without name or group clears the figures of the timers but keeps them registered, so
  // name and id remain valid.
  ts_reset(t);
  EXPECT_EQ(t.timers(2).total, 0);
  EXPECT_EQ(t.timers(2).name, "A");
}

TEST(TimingStore, RegisterSetsUpANewStore) {
  Timing_store s;
  EXPECT_FALSE(s.active);
  ts_register(s, "x");
  EXPECT_TRUE(s.active);
  EXPECT_EQ(ts_size(s), 1);
  EXPECT_EQ(s.timers.size(), 10);
}

TEST(TimingStore, InactiveStoreDoesNothing) {
  Timing_store s;
  // The store has to be set up as inactive explicitly: registering in one that was never set up
  // turns it active, as the test above shows.
  ts_initialise(s, {.active = false});
  Capture_unit6 cap;
  ts_start(s, "A");
  ts_end(s, "A");
  ts_reset(s);
  ts_dump(s, {.title = "T"});
  EXPECT_EQ(ts_size(s), 0);
  EXPECT_EQ(cap.text(), "");
}

// Timers with set totals, so the report is known exactly.
Timing_store report_fixture() {
  Timing_store s;
  ts_initialise(s);
  ts_register(s, "read", "B");
  ts_register(s, "first", "A");
  ts_register(s, "second", "A");
  ts_register(s, "other");
  // Both arrays follow the order of registration: read, first, second, other. They start at 0
  // while timers starts at 1, hence the i - 1 below.
  const i64 totals[] = {40, 1500, 20, 7};
  const i64 calls[] = {1, 3, 2, 1};
  for (i64 i = 1; i <= 4; ++i) {
    s.timers(i).total = totals[i - 1];
    s.timers(i).calls = calls[i - 1];
  }
  return s;
}

TEST(TimingStore, GroupedReport) {
  const Timing_store s = report_fixture();
  Capture_unit6 cap;
  ts_dump(s, {.title = "END OF AIWORK"});
  // Groups sorted by name, "Other" last; group labels at level 1, timers at
  // level 3 with names padded to the widest of 5 and the names shown.
  EXPECT_EQ(cap.text(), "END OF AIWORK ...\n"
                        "   A\n" +
                            blanks(9) + "first : 1500  (3 calls)\n" + blanks(9) + "second: 20  (2 calls)\n" +
                            "   B\n" + blanks(9) + "read : 40  (1 calls)\n" + "   Other\n" + blanks(9) +
                            "other: 7  (1 calls)\n"
                            "... END OF AIWORK\n");
}

TEST(TimingStore, ReportByGroupNameAndUngrouped) {
  const Timing_store s = report_fixture();
  Capture_unit6 cap;
  // A group without a title prints just its timers, with no group label, at one step of three
  // blanks. The level given to ts_dump adds to that step, so level 1 in the next call prints six
  // blanks.
  ts_dump(s, {.group = "A"});
  ts_dump(s, {.name = "first", .group = "A", .level = 1, .width = 6});
  ts_dump(s, {.name = "missing"});
  // The plain list comes first, in order of registration and padded to "second", the widest name
  // of all; the grouped report follows. There each group pads to its own widest name, with 5 as
  // the minimum, so "read" gets one blank instead of two.
  ts_dump(s, {.grouped_only = false});
  EXPECT_EQ(cap.text(), "   first : 1500  (3 calls)\n"
                        "   second: 20  (2 calls)\n" +
                            blanks(6) + "first : 1500  (3 calls)\n" +
                            "   read  : 40  (1 calls)\n"
                            "   first : 1500  (3 calls)\n"
                            "   second: 20  (2 calls)\n"
                            "   other : 7  (1 calls)\n"
                            "   A\n" +
                            blanks(9) + "first : 1500  (3 calls)\n" + blanks(9) + "second: 20  (2 calls)\n" +
                            "   B\n" + blanks(9) + "read : 40  (1 calls)\n" + "   Other\n" + blanks(9) +
                            "other: 7  (1 calls)\n");
}

TEST(TimingStore, TimerLine) {
  Timing_data t;
  td_initialise(t, "READ");
  t.total = 1500;
  t.calls = 3;
  Capture_unit6 cap;
  td_dump(t, std::nullopt, 1, 6);
  EXPECT_EQ(cap.text(), "   READ  : 1500  (3 calls)\n");
  EXPECT_TRUE(td_in_group(t));
  EXPECT_TRUE(td_is_this(t, "READ   "));
  // The timer was set up without a group, so it matches a query that names none and fails one for
  // "G".
  EXPECT_FALSE(td_is_this(t, "READ", "G"));
}

TEST(TimingStore, VerboseTimerPrintsItsPhases) {
  Timing_store s;
  ts_initialise(s, {.verbose = true});
  Capture_unit6 cap;
  ts_start(s, "PHASE");
  ts_end(s, "PHASE");
  // The last argument turns printing off for this timer although the store is verbose, so its
  // start and end must leave no trace in the captured text.
  ts_start(s, "QUIET", std::nullopt, false);
  ts_end(s, "QUIET");
  const std::string text = cap.text();
  // Intervals are whatever the clock gave; the layout around them is fixed.
  EXPECT_EQ(text.substr(0, 10), "PHASE ...\n");
  // The opening line "PHASE ..." with its line end takes 10 characters, so the interval line
  // starts at offset 10; its fixed part is 18 characters long.
  EXPECT_EQ(text.substr(10, 18), "Time (PHASE)    : ");
  EXPECT_EQ(text.substr(text.size() - 10), "... PHASE\n");
  EXPECT_EQ(text.find("QUIET"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
