// The identifier directory on its own: 10^6 identities coded as a pedigree
// reader codes them (each line a dam and a sire met before, then the new
// identity), then finished. The identities are whole numbers given by value
// (as the reader codes a field of digits) or names given as text, and they
// come in ascending, descending or shuffled order of their keys: the order
// of first appearance against the key order is what the directory's upkeep
// of its sorted order pays for.
//
//   bench/identifier_directory_bench --benchmark_filter=Numbers/order:2   (0 ascending, 1 descending, 2 shuffled)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "pedigree/aipack.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

constexpr i64 identities = 1'000'000;

enum class Order { ascending = 0, descending = 1, shuffled = 2 };

// The keys' ranks in order of first appearance.
std::vector<i64> ranks(Order order) {
  std::vector<i64> r(static_cast<std::size_t>(identities));
  std::iota(r.begin(), r.end(), i64{0});
  if (order == Order::descending) std::reverse(r.begin(), r.end());
  if (order == Order::shuffled) std::shuffle(r.begin(), r.end(), std::mt19937_64(20261220));
  return r;
}

// The parents of line k: two earlier lines (none for the first).
std::vector<std::pair<i64, i64>> parents() {
  std::mt19937_64 rng(7);
  std::vector<std::pair<i64, i64>> p(static_cast<std::size_t>(identities));
  for (i64 k = 1; k < identities; ++k) {
    std::uniform_int_distribution<i64> earlier(0, k - 1);
    p[static_cast<std::size_t>(k)] = {earlier(rng), earlier(rng)};
  }
  return p;
}

void Numbers(benchmark::State& state) {
  const std::vector<i64> rank = ranks(static_cast<Order>(state.range(0)));
  const std::vector<std::pair<i64, i64>> parent = parents();
  // Seven-digit identities from 3,000,001 on, by their rank.
  const auto value = [&](i64 line) { return static_cast<std::uint64_t>(3'000'001 + rank[static_cast<std::size_t>(line)]); };
  for (auto _ : state) {
    Error_handler errh;
    Identifier_directory d;
    if (!aipack_initialise(errh, d, identifier_kind_integer, identities)) state.SkipWithError("no directory");
    for (i64 k = 0; k < identities; ++k) {
      Aipack_call c{};
      if (k > 0) {
        aipack_number(d, value(parent[static_cast<std::size_t>(k)].first), c);
        aipack_number(d, value(parent[static_cast<std::size_t>(k)].second), c);
      }
      aipack_number(d, value(k), c);
    }
    std::string blank(258, ' ');
    Aipack_call finish{.ifail = aipack_finish};
    aipack(errh, blank, d, finish);
    if (d.nid != identities) state.SkipWithError("identities lost");
    benchmark::DoNotOptimize(d.iorder.data());
  }
}

void Names(benchmark::State& state) {
  const std::vector<i64> rank = ranks(static_cast<Order>(state.range(0)));
  const std::vector<std::pair<i64, i64>> parent = parents();
  // "AN" and eight digits by rank, blank-padded as the reader hands a field over.
  std::vector<std::string> text(static_cast<std::size_t>(identities));
  for (i64 k = 0; k < identities; ++k) {
    std::string digits = std::to_string(rank[static_cast<std::size_t>(k)]);
    text[static_cast<std::size_t>(k)] = " AN" + std::string(8 - digits.size(), '0') + digits + " ";
  }
  std::string field;
  for (auto _ : state) {
    Error_handler errh;
    Identifier_directory d;
    if (!aipack_initialise(errh, d, 5, identities)) state.SkipWithError("no directory");
    const auto code = [&](i64 line) {
      field = text[static_cast<std::size_t>(line)];
      Aipack_call c{};
      aipack(errh, field, d, c);
    };
    for (i64 k = 0; k < identities; ++k) {
      if (k > 0) {
        code(parent[static_cast<std::size_t>(k)].first);
        code(parent[static_cast<std::size_t>(k)].second);
      }
      code(k);
    }
    std::string blank(258, ' ');
    Aipack_call finish{.ifail = aipack_finish};
    aipack(errh, blank, d, finish);
    if (d.nid != identities) state.SkipWithError("identities lost");
    benchmark::DoNotOptimize(d.iorder.data());
  }
}

void orders(benchmark::internal::Benchmark* b) {
  b->ArgNames({"order"});
  for (const Order o : {Order::ascending, Order::descending, Order::shuffled}) b->Arg(static_cast<i64>(o));
}

BENCHMARK(Numbers)->Apply(orders)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Names)->Apply(orders)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarvex
