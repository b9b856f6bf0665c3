// Random streams: seeding by digits (with the default seeds for zeros), the
// AS 183 sequence against R's Wichmann-Hill generator (recorded literals),
// the pairing of normal deviates, and the set-up from a time of day.
#include "numerics/random_streams.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvex {
namespace {

TEST(RandomStreams, SeedingTakesThousandsAndUnitsDigits) {
  struct Case {
    std::int32_t seed;
    std::int32_t s1, s2, s3;
  } const cases[] = {
      {123456, 213, 159, 105},  // |37*3 + 17*6|, |37*2 + 17*5|, |37*1 + 17*4|
      {1000, 37, 874, 536},     // zero digits for 100 and 10 give the defaults
      {-123456, 213, 159, 105}, // digits carry the sign; the seeds are absolute values
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    Random_number_generators state;
    std::int32_t used = -1;
    g5ursi(c.seed, 4, used, state);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(state.seeds(1, 4), c.s1);
    EXPECT_EQ(state.seeds(2, 4), c.s2);
    EXPECT_EQ(state.seeds(3, 4), c.s3);
    EXPECT_EQ(state.seeded(4), 1);
    EXPECT_EQ(state.seeded(3), 0);
  }
}

TEST(RandomStreams, ZeroSeedUsesTheMasterSeedOnlyForAFreshStream) {
  Random_number_generators state;
  state.master_seed = 123456;
  std::int32_t used = 0;
  g5ursi(0, 2, used, state);
  EXPECT_EQ(used, 123456);
  EXPECT_EQ(state.seeds(1, 2), 213);
  g5ursi(1000, 2, used, state);
  EXPECT_EQ(state.seeds(1, 2), 37);
  g5ursi(0, 2, used, state);  // already seeded: unchanged
  EXPECT_EQ(used, 0);
  EXPECT_EQ(state.seeds(1, 2), 37);
  g5ursi(1000, 11, used, state);  // no such stream
  EXPECT_EQ(used, 0);
}

TEST(RandomStreams, UniformSequenceMatchesR) {
  // R: RNGkind("Wichmann-Hill") with seeds 213, 159, 105, then runif(5).
  const double expected[] = {0.69433817926278962, 0.045532372323812798, 0.92039937328181765,
                             0.64395462390052849, 0.75781298979687506};
  Random_number_generators state;
  std::int32_t used = 0;
  g5ursi(123456, 7, used, state);
  Array1<double> u = Array1<double>::sized(5, -1.0);
  g5urnm(u, 0, 7, state);
  EXPECT_EQ(u(1), -1.0);
  EXPECT_EQ(state.seeds(1, 7), 213);  // n = 0 leaves the stream alone
  g5urnm(u, 5, 7, state);
  for (int i = 1; i <= 5; ++i) EXPECT_NEAR(u(i), expected[i - 1], 1e-16) << i;
  EXPECT_EQ(state.seeds(1, 7), 2741);
  EXPECT_EQ(state.seeds(2, 7), 23248);
  EXPECT_EQ(state.seeds(3, 7), 27296);
  // Streams are independent: stream 8 was never touched.
  EXPECT_EQ(state.seeds(1, 8), 0);
}

TEST(RandomStreams, NormalDeviatesComeInPairs) {
  Random_number_generators state;
  state.normal_state.fill(rng_normal_new_pair);
  std::int32_t used = 0;
  g5ursi(123456, 3, used, state);
  state.current_stream = 3;
  // The polar method on the R uniforms above: the first pair (0.694, 0.0455)
  // gives w = (0.3887, -0.9089), e = 0.977 < 1.
  const double w1 = 2 * 0.69433817926278962 - 1, w2 = 2 * 0.045532372323812798 - 1;
  const double e = w1 * w1 + w2 * w2;
  const double v = 2.5;
  const double h = std::sqrt(-2 * v * std::log(e) / e);
  EXPECT_NEAR(g5vnrv(v, state), w1 * h, 1e-14);
  EXPECT_EQ(state.normal_state(3), rng_normal_saved);
  // The second call returns the kept deviate, with the variance of the first call.
  EXPECT_NEAR(g5vnrv(99.0, state), w2 * h, 1e-14);
  EXPECT_EQ(state.normal_state(3), rng_normal_new_pair);
  // The third call starts a new pair from the next uniforms.
  const std::int32_t s1_before = state.seeds(1, 3);
  g5vnrv(1.0, state);
  EXPECT_NE(state.seeds(1, 3), s1_before);
}

TEST(RandomStreams, UniformModeDrawsFromStreamFive) {
  Random_number_generators state;
  std::int32_t used = 0;
  g5ursi(123456, 5, used, state);
  state.current_stream = 1;
  state.normal_state(1) = 7;
  EXPECT_NEAR(g5vnrv(2.0, state), 2.0 * 0.69433817926278962, 1e-15);
  state.current_stream = 0;  // not a stream: nothing is drawn
  EXPECT_EQ(g5vnrv(2.0, state), 0.0);
}

TEST(RandomStreams, SetupFromATimeOfDay) {
  Random_number_generators state;
  state.current_stream = 4;
  // 12:00:00.500 = 43200.5 s; 43200.5 / 0.000864 = 50000578.7 in single
  // precision; (50000578 mod 1000000) * 37 = 21386.
  detail::seed_random_number_generators(state, 43200.5f);
  EXPECT_EQ(state.current_stream, 0);
  const std::int32_t m0 = static_cast<std::int32_t>((static_cast<std::int64_t>(43200.5f / 0.000864f) % 1000000) * 37);
  // Stream 1 is seeded from the first master seed, stream 2 from the next.
  Random_number_generators check;
  std::int32_t used = 0;
  g5ursi(m0, 1, used, check);
  std::int64_t m1 = 17 * static_cast<std::int64_t>(m0) - m0 / 7;
  while (m1 > 2147483647) m1 >>= 1;
  g5ursi(static_cast<std::int32_t>(m1), 2, used, check);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(state.seeds(i, 1), check.seeds(i, 1));
    EXPECT_EQ(state.seeds(i, 2), check.seeds(i, 2));
  }
  for (std::int64_t k = 1; k <= rng_stream_count; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(state.seeded(k), 1);
    EXPECT_EQ(state.normal_state(k), rng_normal_new_pair);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_GE(state.seeds(i, k), 1);
      EXPECT_LE(state.seeds(i, k), 486);
    }
  }
  // The clock-driven set-up gives a seeded record too.
  setup_random_number_generators(state);
  EXPECT_EQ(state.seeded(10), 1);
  const float now = detail::seconds_since_midnight();
  EXPECT_GE(now, 0.0f);
  EXPECT_LT(now, 86401.0f);
}

}  // namespace
}  // namespace tarvex
