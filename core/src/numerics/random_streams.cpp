// Wichmann-Hill streams. Each uniform number advances the three
// multiplicative generators of its stream in 4-byte arithmetic and returns
// the fractional part of the sum of their ratios. Seeding takes the
// thousands and units digits of the seed three times over; the set-up walks
// a master seed derived from the time of day through all ten streams.
#include "random_streams.hpp"

#include <cmath>
#include <string>

#include "time_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::int32_t default_seeds[3] = {219, 874, 536};

bool valid_stream(std::int64_t k) { return k >= 1 && k <= rng_stream_count; }

double next_uniform(Random_number_generators& state, std::int64_t k) {
  std::int32_t& s1 = state.seeds(1, k);
  std::int32_t& s2 = state.seeds(2, k);
  std::int32_t& s3 = state.seeds(3, k);
  s1 = (171 * s1) % 30269;
  s2 = (172 * s2) % 30307;
  s3 = (170 * s3) % 30323;
  return std::fmod(s1 / 30269.0 + s2 / 30307.0 + s3 / 30323.0, 1.0);
}

}  // namespace

void g5ursi(std::int32_t seed, std::int64_t k, std::int32_t& used, Random_number_generators& state) {
  used = 0;
  if (!valid_stream(k)) return;
  std::int32_t b = seed;
  if (b == 0) {
    if (state.seeded(k) == 1) return;
    b = state.master_seed;
    used = b;
  }
  for (int i = 1; i <= 3; ++i) {
    const std::int32_t thousands = b / 1000 - 10 * (b / 10000);
    const std::int32_t units = b - 10 * (b / 10);
    const std::int32_t c = 37 * thousands + 17 * units;
    state.seeds(i, k) = c == 0 ? default_seeds[i - 1] : std::abs(c);
    b /= 10;
  }
  state.seeded(k) = 1;
}

void g5urnm(Array1<double>& values, std::int64_t n, std::int64_t k, Random_number_generators& state) {
  if (n <= 0 || !valid_stream(k)) return;
  for (std::int64_t i = 1; i <= n; ++i) values(i) = next_uniform(state, k);
}

double g5vnrv(double v, Random_number_generators& state) {
  const std::int64_t k = state.current_stream;
  if (!valid_stream(k)) return 0.0;
  std::int32_t& mode = state.normal_state(k);
  if (mode == rng_normal_saved) {
    mode = rng_normal_new_pair;
    return state.saved_deviate(k);
  }
  if (mode == rng_normal_new_pair) {
    double w1, w2, e;
    do {
      w1 = 2.0 * next_uniform(state, k) - 1.0;
      w2 = 2.0 * next_uniform(state, k) - 1.0;
      e = w1 * w1 + w2 * w2;
    } while (!(e < 1.0) || e == 0.0);
    const double h = std::sqrt(-2.0 * v * std::log(e) / e);
    state.saved_deviate(k) = w2 * h;
    mode = rng_normal_saved;
    return w1 * h;
  }
  return v * next_uniform(state, 5);
}

namespace detail {

void seed_random_number_generators(Random_number_generators& state, float seconds) {
  state = Random_number_generators{};
  state.normal_state.fill(rng_normal_new_pair);
  const std::int64_t ticks = static_cast<std::int64_t>(seconds / 0.000864f);
  state.master_seed = static_cast<std::int32_t>((ticks % 1000000) * 37);
  for (std::int64_t k = 1; k <= rng_stream_count; ++k) {
    if (state.seeded(k) == 1) continue;
    std::int32_t used = 0;
    g5ursi(state.master_seed, k, used, state);
    std::int64_t m = state.master_seed;
    m = 17 * m - m / 7;
    while (m > 2147483647) m >>= 1;
    state.master_seed = static_cast<std::int32_t>(m);
  }
}

// Seconds since midnight from the shared clock, so the seed and the job's
// time stamp read the same local time.
float seconds_since_midnight() {
  std::string stamp(24, ' ');
  float seconds = 0.0f;
  get_dtetme(stamp, &seconds);
  return seconds;
}

}  // namespace detail

void setup_random_number_generators(Random_number_generators& state) {
  detail::seed_random_number_generators(state, detail::seconds_since_midnight());
}

}  // namespace tarvex
