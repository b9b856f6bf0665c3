// Time stamps, clocks and the timing store (see time_utilities.hpp).
//
// The clock is the monotonic clock read in nanoseconds (its count rate is
// 10^9 per second); milliseconds are the count divided by rate / 1000 in
// integers. The stamp reads the real-time clock once and breaks it down in
// local time; month names come from a fixed table, not from the locale.
#include "time_utilities.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <new>
#include <vector>

#include "alloc_failure.hpp"
#include "debug_utilities.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::int64_t clock_rate = 1000000000;
// Capacity when the caller names none. ts_register grows the array once it is full, so this is a
// starting size and not a limit.
constexpr std::int64_t default_capacity = 10;
// Five columns is the length of "Other", the heading ts_dump gives the default group.
constexpr std::int64_t group_label_min_width = 5;
// Three characters per month with no separators, so month m starts at offset 3 * (m - 1).
// compose_dtetme depends on this spacing.
constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Ascending by character codes, the shorter text padded with blanks.
bool padded_less(std::string_view a, std::string_view b) {
  // Comparing up to the longer length makes "AB" and "AB  " equal.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Reading the bytes as unsigned puts characters above 127 after the ASCII ones, whether or not
    // plain char is signed.
    const auto ca = static_cast<unsigned char>(i < a.size() ? a[i] : ' ');
    const auto cb = static_cast<unsigned char>(i < b.size() ? b[i] : ' ');
    if (ca != cb) return ca < cb;
  }
  // Equal texts must give false, because std::sort needs a strict ordering.
  return false;
}

std::int64_t clock_count() {
  // The steady clock has an arbitrary zero, so a count has meaning only as a difference from
  // another count of the same run.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The divisor is 1000000 and the division cuts: 1999999 ns reads as 1 ms.
std::int64_t reading_ms() { return clock_count() / (clock_rate / 1000); }

// Writes the last two decimal digits with a leading zero: 7 gives "07" and 123 gives "23". The
// value must not be negative, since a negative remainder would give a character below '0'.
void two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

// Lookups and td_initialise resolve a missing group here, so a timer stored without a group is
// found again without one.
std::string_view group_of(std::optional<std::string_view> group) { return group.value_or(ts_default_group); }

std::int64_t name_length(const Timing_data& t) { return static_cast<std::int64_t>(without_trailing_blanks(t.name).size()); }

// The timers of one group at level + 1, the width raised to their longest name.
void dump_group(const Timing_store& store, std::string_view group, std::optional<std::int64_t> level,
                std::int32_t width) {
  // The caller passes the level of the heading and the timers go one level deeper; a missing level
  // counts as 0, which puts them at 1.
  const std::int64_t inner = level.value_or(0) + 1;
  std::int64_t w = width;
  // The width has to be known before the first line is written, hence one pass to measure and a
  // second to print. The given width is a minimum: with 5 and a longest name of 12 the names get
  // 12 columns.
  for (std::int64_t i = 1; i <= store.count; ++i)
    if (td_in_group(store.timers(i), group)) w = std::max(w, name_length(store.timers(i)));
  for (std::int64_t i = 1; i <= store.count; ++i)
    if (td_in_group(store.timers(i), group)) td_dump(store.timers(i), store.unit, inner, static_cast<std::int32_t>(w));
}

// Lists every timer whatever its group, with the names set to the width of the longest one.
void dump_all_ungrouped(const Timing_store& store, std::int64_t inner) {
  std::int64_t w = 0;
  for (std::int64_t i = 1; i <= store.count; ++i) w = std::max(w, name_length(store.timers(i)));
  for (std::int64_t i = 1; i <= store.count; ++i)
    td_dump(store.timers(i), store.unit, inner, static_cast<std::int32_t>(w));
}

}  // namespace

// ---- time stamps and clocks ----

std::string detail::compose_dtetme(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  std::string s;
  // The pieces add up to 24 characters: 2+1+3+1+4 for the date, one blank, and 2+1+2+1+2+1+3 for
  // the time.
  s.reserve(24);
  two_digits(s, day);
  s += ' ';
  // The clamp keeps the offset inside the month table, where substr would otherwise throw. Month 3
  // gives offset 6, "Mar"; month 12 gives 33, the last entry.
  const int m = std::clamp(month, 1, 12);
  s += months.substr(static_cast<std::size_t>(3 * (m - 1)), 3);
  s += ' ';
  // Four digit positions are written, so the year is held to 0..9999. For 2024 they are '2', '0'
  // and then "24".
  const int y = std::clamp(year, 0, 9999);
  s += static_cast<char>('0' + y / 1000);
  s += static_cast<char>('0' + (y / 100) % 10);
  two_digits(s, y % 100);
  s += ' ';
  two_digits(s, hour);
  s += ':';
  two_digits(s, minute);
  s += ':';
  two_digits(s, second);
  s += '.';
  // Milliseconds take three digits, so 7 becomes "007".
  s += static_cast<char>('0' + (millisecond / 100) % 10);
  two_digits(s, millisecond % 100);
  return s;
}

float detail::dtetme_seconds(int hour, int minute, int second, int millisecond) {
  // Whole seconds of a day are exact in a float, but the fraction is rounded to the spacing at
  // that size: 14:15:09.123 is 51309 s, where neighbouring floats are 1/256 s apart.
  return static_cast<float>(hour * 3600 + minute * 60 + second) +
         static_cast<float>(millisecond) / 1000.0f;
}

void get_dtetme(std::string& stamp, float* seconds) {
  // The stamp and the seconds both come from this one reading, so they cannot fall on different
  // sides of a tick.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  const int ms = static_cast<int>(now.tv_nsec / 1000000);
  // A leap second reads as 60; the stamp keeps two digits.
  const int sec = std::min(local.tm_sec, 59);
  // struct tm counts years from 1900 and months from 0, hence the two offsets.
  const std::string full = detail::compose_dtetme(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                                  local.tm_hour, local.tm_min, sec, ms);
  // The length of the caller's string decides how much is returned: 11 characters receive "05 Mar
  // 2024", and an empty string stays empty. It must be sized before the call.
  const std::size_t width = stamp.size();
  std::string out = full.substr(0, std::min(width, full.size()));
  out.resize(width, ' ');
  stamp = std::move(out);
  if (seconds) *seconds = detail::dtetme_seconds(local.tm_hour, local.tm_min, sec, ms);
}

void timings(std::int64_t& counter, double* seconds) {
  const std::int64_t now = clock_count();
  // The old count is saved before it is replaced. The seconds are useful only if the counter
  // already held an earlier reading of this clock, so a first call serves just to set it.
  const std::int64_t previous = counter;
  counter = now;
  if (seconds) {
    const double s = static_cast<double>(now - previous) / static_cast<double>(clock_rate);
    *seconds = s < 0.0 ? 0.0 : s;
  }
}

void millisec_count(std::array<std::int64_t, 2>& pair, const std::array<std::int64_t, 2>* previous) {
  const std::int64_t now = reading_ms();
  pair = {now, now};
  // `previous` must not point to `pair` itself: the pair has been overwritten by now, and the
  // difference would be 0. Readings 1000 and then 1250 give {250, 1250}.
  if (previous) pair[0] = now - (*previous)[1];
}

void wait_for_some_time(std::int64_t milliseconds) {
  if (milliseconds <= 0) return;
  std::int64_t waited = 0;
  std::int64_t last = reading_ms();
  // This loop polls without sleeping, so the calling thread keeps its processor busy for the whole
  // wait.
  while (waited < milliseconds) {
    const std::int64_t now = reading_ms();
    waited += now - last;
    last = now;
  }
}

// ---- timers ----

void td_initialise(Timing_data& timer, std::string_view name, std::optional<std::string_view> group,
                   std::optional<bool> verbose) {
  timer.name = std::string(name);
  timer.group = std::string(group_of(group));
  timer.verbose = verbose.value_or(false);
  // Clears the counters too, so initialising a timer that was in use starts it afresh.
  td_reset(timer);
}

void td_reset(Timing_data& timer) {
  // Name, group and verbosity stay. The start reading of a running timer is lost, so it has to be
  // started again before the next td_end.
  timer.interval = 0;
  timer.last_reading = 0;
  timer.total = 0;
  timer.calls = 0;
}

void td_start(Timing_data& timer) {
  // The clock is read before the title is printed, so for a verbose timer that printing counts
  // towards the interval. A second start without an end replaces the first start reading but still
  // adds a call.
  const std::int64_t now = reading_ms();
  timer.interval = now;
  timer.last_reading = now;
  ++timer.calls;
  if (timer.verbose) dump_title(std::string(without_trailing_blanks(timer.name)), {.framed = true});
}

void td_end(Timing_data& timer) {
  const std::int64_t now = reading_ms();
  // Start at 1000 and end at 1250 add 250 to the total. The end reading then becomes last_reading,
  // so a further td_end without a start would add the time since this end.
  timer.interval = now - timer.last_reading;
  timer.last_reading = now;
  timer.total += timer.interval;
  if (timer.verbose) {
    const std::string name(without_trailing_blanks(timer.name));
    pp_dump_integer_i8b_scalar("Time (" + name + ")", timer.interval);
    // After the first interval the total equals the interval, so the second line is left out until
    // they differ.
    if (timer.total != timer.interval) pp_dump_integer_i8b_scalar("Running Total (" + name + ")", timer.total);
    dump_title(name, {.framed = true, .closing = true});
  }
}

bool td_in_group(const Timing_data& timer, std::optional<std::string_view> group) {
  // A missing group means the default group here, not any group.
  return same_padded_text(timer.group, group_of(group));
}

bool td_is_this(const Timing_data& timer, std::string_view name, std::optional<std::string_view> group) {
  // The name alone does not identify a timer; the same name may stand in several groups.
  return same_padded_text(timer.name, name) && td_in_group(timer, group);
}

void td_dump(const Timing_data& timer, std::optional<std::int32_t> unit, std::optional<std::int64_t> level,
             std::optional<std::int32_t> width) {
  std::string line = nwk_dump_indent(level);
  line += justify_string(timer.name, width.value_or(0));
  // The total grows in td_end, so a timer that is still running shows its call but not the time of
  // the current stretch.
  line += ": " + std::to_string(timer.total) + "  (" + std::to_string(timer.calls) + " calls)";
  fu_write_text(unit.value_or(fu_stdout_unit), line);
}

// ---- the store ----

void ts_initialise(Timing_store& store, const Ts_initialise_args& args) {
  // Earlier timers and settings are discarded first, so a store can be initialised again at any
  // time.
  store = Timing_store{};
  store.active = args.active.value_or(true);
  store.verbose = args.verbose.value_or(false);
  store.unit = args.unit.value_or(fu_stdout_unit);
  store.count = 0;
  if (store.active) {
    // A negative capacity becomes 0; ts_register then makes room for 2 timers at the first
    // registration.
    const std::int64_t capacity = std::max<std::int64_t>(args.capacity.value_or(default_capacity), 0);
    if (!store.timers.try_allocate(1, capacity)) store.active = false;
  }
}

// Gives 0 while there is no array, so loops up to this size do not touch unallocated timers.
std::int64_t ts_size(const Timing_store& store) { return store.timers.allocated() ? store.count : 0; }

std::int64_t ts_find_id(const Timing_store& store, std::string_view name, std::optional<std::string_view> group) {
  for (std::int64_t i = 1; i <= ts_size(store); ++i)
    if (td_is_this(store.timers(i), name, group)) return i;
  // Positions start at 1, which leaves 0 free to mean "not found"; callers test for it before
  // indexing.
  return 0;
}

void ts_register(Timing_store& store, std::string_view name, std::optional<std::string_view> group,
                 std::optional<bool> verbose) {
  // Taken before the possible ts_initialise below, which resets the store's own verbose setting.
  const bool timer_verbose = verbose.value_or(store.verbose);
  // Registering a known timer changes nothing: its times, calls and verbosity stay.
  if (ts_find_id(store, name, group) != 0) return;
  // Initialising with the defaults also makes the store active and points it at standard output.
  if (!store.timers.allocated()) ts_initialise(store);
  if (store.count == store.timers.size()) {
    Array1<Timing_data> grown;
    // The new array is filled completely before it replaces the old one, so a failure leaves the
    // existing timers intact. Capacity 10 grows to 22. Copying the names can need memory too,
    // hence the guard around the loop.
    const bool ok = grown.try_allocate(1, 2 * (store.count + 1)) && alloc_succeeds([&] {
      for (std::int64_t i = 1; i <= store.count; ++i) grown(i) = store.timers(i);
    });
    if (!ok) {
      // A store without a single timer is switched off; otherwise just the new timer is skipped.
      if (store.count == 0) store.active = false;
      return;
    }
    store.timers = std::move(grown);
  }
  ++store.count;
  td_initialise(store.timers(store.count), name, group, timer_verbose);
}

void ts_start(Timing_store& store, std::string_view name, std::optional<std::string_view> group,
              std::optional<bool> verbose) {
  if (!store.active) return;
  // A quiet store keeps its new timers quiet whatever the caller asks. The setting applies at
  // registration; a known timer keeps its own.
  const bool new_verbose = store.verbose && verbose.value_or(true);
  std::int64_t id = ts_find_id(store, name, group);
  if (id == 0) {
    ts_register(store, name, group, new_verbose);
    // ts_register reports nothing, so a second search shows whether the timer was stored. It may
    // also have replaced the array, so positions must be looked up anew.
    id = ts_find_id(store, name, group);
    if (id == 0) return;
  }
  td_start(store.timers(id));
}

void ts_end(Timing_store& store, std::string_view name, std::optional<std::string_view> group) {
  if (!store.active) return;
  const std::int64_t id = ts_find_id(store, name, group);
  if (id == 0) return;
  td_end(store.timers(id));
}

void ts_reset(Timing_store& store, std::optional<std::string_view> name, std::optional<std::string_view> group) {
  if (!store.active) return;
  // A name selects one timer, in the default group if no group is given. A group alone resets its
  // members, and neither resets all timers.
  if (name) {
    const std::int64_t id = ts_find_id(store, *name, group);
    if (id != 0) td_reset(store.timers(id));
    return;
  }
  for (std::int64_t i = 1; i <= ts_size(store); ++i)
    if (!group || td_in_group(store.timers(i), group)) td_reset(store.timers(i));
}

void ts_dump(const Timing_store& store, const Ts_dump_args& args) {
  if (!store.active || ts_size(store) == 0) {
    fu_flush(store.unit);
    return;
  }
  if (args.title) dump_title(args.title, {.framed = true, .level = args.level, .channel = store.unit});
  // Titles stand at the given level and the content one deeper.
  const std::int64_t inner = args.level.value_or(0) + 1;
  const std::int32_t width = args.width.value_or(0);
  if (args.name) {
    const std::int64_t id = ts_find_id(store, *args.name, args.group);
    if (id != 0) td_dump(store.timers(id), store.unit, inner, width);
  } else if (args.group) {
    dump_group(store, *args.group, args.level, width);
  } else {
    // On request the full list comes before the groups, so each timer then appears in both parts.
    if (!args.grouped_only.value_or(true)) dump_all_ungrouped(store, inner);
    std::vector<std::string> groups;
    const bool listed = alloc_succeeds([&] {
      for (std::int64_t i = 1; i <= store.count; ++i) {
        const std::string g(without_trailing_blanks(store.timers(i).group));
        // The default group is held back so that it can be printed last, under "Other".
        if (g == ts_default_group) continue;
        if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
      }
    });
    // Without memory for the group names the report falls back to the plain list, which needs no
    // such list.
    if (!listed) {
      dump_all_ungrouped(store, inner);
    } else {
      std::int64_t group_width = group_label_min_width;
      for (const auto& g : groups) group_width = std::max<std::int64_t>(group_width, static_cast<std::int64_t>(g.size()));
      // Sorting makes the order of the groups independent of the order in which timers were
      // registered.
      std::sort(groups.begin(), groups.end(), [](const std::string& a, const std::string& b) { return padded_less(a, b); });
      for (const auto& g : groups) {
        nwk_dump_label(g, {.level = inner, .own_line = true, .separator = "", .channel = store.unit});
        // dump_group adds one level itself, so with headings at level 1 the timers stand at level
        // 3. The longest group name also sets the minimum width of the timer names.
        dump_group(store, g, inner + 1, static_cast<std::int32_t>(group_width));
      }
      bool any_default = false;
      for (std::int64_t i = 1; i <= store.count; ++i) any_default = any_default || td_in_group(store.timers(i));
      if (any_default) {
        nwk_dump_label("Other", {.level = inner, .own_line = true, .separator = "", .channel = store.unit});
        dump_group(store, ts_default_group, inner + 1, static_cast<std::int32_t>(group_width));
      }
    }
  }
  if (args.title) dump_title(args.title, {.framed = true, .closing = true, .level = args.level, .channel = store.unit});
  fu_flush(store.unit);
}

}  // namespace tarvex
