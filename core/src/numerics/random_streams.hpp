// Ten independent Wichmann-Hill streams (AS 183) held in one record of the
// per-fit state. The set-up seeds every stream from the time of day; the
// data transformations re-seed a stream from a user's seed and draw uniform
// or normal numbers (polar method, the second deviate of each pair kept for
// the next call). The record belongs to one fit and one thread at a time.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int32_t rng_stream_count = 10;
// Normal state of a stream: a saved deviate is waiting / draw a new pair.
// Any other value puts the stream in uniform mode.
inline constexpr std::int32_t rng_normal_saved = 0;
inline constexpr std::int32_t rng_normal_new_pair = 2;

struct Random_number_generators {
  // The stream (1..10) that g5vnrv draws from; 0 after set-up.
  std::int64_t current_stream = 0;
  // The seed from which the next stream is seeded.
  std::int32_t master_seed = 0;
  // seeds(i, k): Wichmann-Hill seed i (1..3) of stream k (1..10).
  Array2<std::int32_t> seeds = Array2<std::int32_t>::sized(3, rng_stream_count);
  // 1 once stream k has been seeded, else 0.
  Array1<std::int32_t> seeded = Array1<std::int32_t>::sized(rng_stream_count);
  // The second normal deviate of the last pair, per stream.
  Array1<double> saved_deviate = Array1<double>::sized(rng_stream_count);
  // Per stream: rng_normal_new_pair, rng_normal_saved, or uniform mode.
  Array1<std::int32_t> normal_state = Array1<std::int32_t>::sized(rng_stream_count);
};

// Clears the record and seeds streams 1..10 from the time of day.
void setup_random_number_generators(Random_number_generators& state);

// Seeds stream k from seed; a seed of 0 leaves a seeded stream alone and
// otherwise uses the master seed, which is then returned in used (else 0).
// A stream number outside 1..10 changes nothing.
void g5ursi(std::int32_t seed, std::int64_t k, std::int32_t& used, Random_number_generators& state);

// values(1..n) = uniform numbers in [0, 1) from stream k; nothing for n <= 0
// or a stream number outside 1..10.
void g5urnm(Array1<double>& values, std::int64_t n, std::int64_t k, Random_number_generators& state);

// One normal deviate with mean 0 and variance v from the current stream
// (0 when the current stream is not one of 1..10).
double g5vnrv(double v, Random_number_generators& state);

namespace detail {
// The set-up for a given time of day (seconds since midnight, single precision).
void seed_random_number_generators(Random_number_generators& state, float seconds);
// Seconds since local midnight with milliseconds, in single precision.
float seconds_since_midnight();
}  // namespace detail

}  // namespace tarvex
