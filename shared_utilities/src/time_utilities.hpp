// Time stamps, clocks and the timing store.
//
// get_dtetme gives the local date and time as a 24-character stamp
// ("05 Mar 2024 14:15:09.123") with English month names whatever the locale.
// A Timing_store holds named millisecond timers in groups; a phase starts and
// ends its timer by name and group, and ts_dump reports totals and call
// counts by group. A store that is not active does nothing but flush its
// unit. Nothing here reports to an error handler: a store that cannot get
// memory for its timers becomes inactive or skips the timer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::string_view ts_default_group = "DEFAULT_GROUP";

// ---- time stamps and clocks ----

// Fills the stamp at its own width (the first characters of the 24, or the
// 24 followed by blanks); seconds, when asked for, are those since midnight.
void get_dtetme(std::string& stamp, float* seconds = nullptr);

namespace detail {
// The 24-character stamp of one reading of the local clock.
std::string compose_dtetme(int year, int month, int day, int hour, int minute, int second, int millisecond);
// hour * 3600 + minute * 60 + second as a 4-byte real, plus milliseconds / 1000 in 4-byte reals.
float dtetme_seconds(int hour, int minute, int second, int millisecond);
}  // namespace detail

// The system clock's count into `counter`; `seconds`, when given, becomes the
// time since the counter's previous value (0 when negative).
void timings(std::int64_t& counter, double* seconds = nullptr);
// Both entries become the reading in milliseconds; with a previous pair, the
// first becomes the reading minus the previous pair's second entry.
void millisec_count(std::array<std::int64_t, 2>& pair, const std::array<std::int64_t, 2>* previous = nullptr);
// Polls the clock until the milliseconds have passed; returns at once for 0 or less.
void wait_for_some_time(std::int64_t milliseconds);

// ---- timers ----

struct Timing_data {
  std::string name;
  std::string group;
  std::int64_t interval = 0;      // the last interval; the start reading while running
  std::int64_t last_reading = 0;
  std::int64_t total = 0;
  std::int64_t calls = 0;
  bool verbose = false;
};

void td_initialise(Timing_data& timer, std::string_view name, std::optional<std::string_view> group = std::nullopt,
                   std::optional<bool> verbose = std::nullopt);
void td_reset(Timing_data& timer);
void td_start(Timing_data& timer);
void td_end(Timing_data& timer);
bool td_in_group(const Timing_data& timer, std::optional<std::string_view> group = std::nullopt);
bool td_is_this(const Timing_data& timer, std::string_view name, std::optional<std::string_view> group = std::nullopt);
void td_dump(const Timing_data& timer, std::optional<std::int32_t> unit = std::nullopt,
             std::optional<std::int64_t> level = std::nullopt, std::optional<std::int32_t> width = std::nullopt);

struct Timing_store {
  bool active = false;
  bool verbose = false;
  std::int64_t count = 0;
  std::int32_t unit = 0;
  Array1<Timing_data> timers;  // size() is the capacity; 1..count in use
};

struct Ts_initialise_args {
  std::optional<std::int64_t> capacity;
  std::optional<bool> active;
  std::optional<bool> verbose;
  std::optional<std::int32_t> unit;
};
void ts_initialise(Timing_store& store, const Ts_initialise_args& args = {});
std::int64_t ts_size(const Timing_store& store);
std::int64_t ts_find_id(const Timing_store& store, std::string_view name,
                        std::optional<std::string_view> group = std::nullopt);
void ts_register(Timing_store& store, std::string_view name, std::optional<std::string_view> group = std::nullopt,
                 std::optional<bool> verbose = std::nullopt);
void ts_start(Timing_store& store, std::string_view name, std::optional<std::string_view> group = std::nullopt,
              std::optional<bool> verbose = std::nullopt);
void ts_end(Timing_store& store, std::string_view name, std::optional<std::string_view> group = std::nullopt);
void ts_reset(Timing_store& store, std::optional<std::string_view> name = std::nullopt,
              std::optional<std::string_view> group = std::nullopt);

struct Ts_dump_args {
  std::optional<std::string_view> name;
  std::optional<std::string_view> group;
  std::optional<std::int64_t> level;
  std::optional<std::string_view> title;
  std::optional<bool> grouped_only;
  std::optional<std::int32_t> width;
};
void ts_dump(const Timing_store& store, const Ts_dump_args& args = {});

}  // namespace tarvex
