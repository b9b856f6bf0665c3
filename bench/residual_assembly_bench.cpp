// The residual assembly's products on the equation store, without the rest
// of a fit: records of many fixed factors in sparse rows, as in the Wald
// benchmark's fit (13 factors of 100 levels and one factor of 1,000 levels,
// levels drawn uniformly with a fixed seed; equation 1 the response, the only
// dense equation). Every record adds the lower triangle of its 15 x 15 outer
// product. Two routes: the store's add rule one product at a time (each row's
// walk starting at its head, as a record's pass over a row does), and the
// batch merge of the residual assembly. Arg 0 is the number of records: the
// walk route grows with the rows' lengths as well as with the records, the
// batch route with the records only ("ns_per_product").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "equations/equation_store.hpp"
#include "equations/g5vxxs_batch.hpp"

namespace {

using tarvex::Array1;
using tarvex::Error_handler;
using tarvex::Sparse_mtx_llist;
using i64 = std::int64_t;

constexpr i64 n_factors = 13, factor_levels = 100, random_levels = 1'000;
constexpr i64 per_record = n_factors + 2;  // response, factors, random level
constexpr i64 neq = 1 + n_factors * factor_levels + random_levels, neqd = 1;

// Columns and values of every record, per_record entries each, ascending.
struct Records {
  std::vector<i64> col;
  std::vector<double> val;
};

Records simulated(i64 n) {
  std::mt19937_64 gen(20261219);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<i64> level(1, factor_levels), random_level(1, random_levels);
  Records r;
  r.col.reserve(static_cast<std::size_t>(n * per_record));
  r.val.reserve(r.col.capacity());
  for (i64 i = 0; i < n; ++i) {
    r.col.push_back(1);
    r.val.push_back(10.0 + z(gen));
    for (i64 f = 0; f < n_factors; ++f) {
      r.col.push_back(2 + f * factor_levels + level(gen) - 1);
      r.val.push_back(1.0);
    }
    r.col.push_back(2 + n_factors * factor_levels + random_level(gen) - 1);
    r.val.push_back(1.0);
  }
  return r;
}

template <bool batch>
void BM_ResidualProducts(benchmark::State& state) {
  const i64 n = state.range(0);
  const Records rec = simulated(n);
  i64 elements = 0;
  for (auto _ : state) {
    Error_handler errh;
    Sparse_mtx_llist store;
    Array1<double> xsmd = Array1<double>::sized(1, 0.0);
    tarvex::eqs_init_store(errh, store, neq, neqd, 0);
    tarvex::g5vxxs_detail::Sparse_batch b;
    if (batch) tarvex::g5vxxs_detail::allocate_batch(errh, b, neq, neqd);
    for (i64 i = 0; i < n && !errh.terminate; ++i) {
      const i64* c = rec.col.data() + i * per_record;
      const double* x = rec.val.data() + i * per_record;
      for (i64 a = 0; a < per_record; ++a) {
        if (c[a] <= neqd) {
          xsmd(1) += x[a] * x[a];
          continue;
        }
        if (batch) {
          if (!tarvex::g5vxxs_detail::batch_room(errh, b, store, a + 1)) break;
          for (i64 k = 0; k <= a; ++k) tarvex::g5vxxs_detail::batch_put(b, c[a], c[k], x[a] * x[k]);
        } else {
          i64 cursor = 0;
          for (i64 k = 0; k <= a; ++k) tarvex::eqs_add(errh, xsmd, store, neqd, c[a], c[k], x[a] * x[k], cursor);
        }
      }
    }
    if (batch) tarvex::g5vxxs_detail::flush_batch(errh, b, store);
    if (errh.terminate) state.SkipWithError("assembly failed");
    elements = store.LX;
    benchmark::DoNotOptimize(store.X.data());
  }
  const double products = static_cast<double>(n) * static_cast<double>(per_record * (per_record + 1) / 2 - 1);
  state.counters["elements"] = static_cast<double>(elements);
  state.counters["ns_per_product"] = benchmark::Counter(
      products * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The walk route runs once per size (it takes tens of seconds at 10^5).
void record_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("records")->Arg(10'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ResidualProducts<false>)->Name("BM_ResidualProductsByWalk")->Apply(record_counts)->Iterations(1);
BENCHMARK(BM_ResidualProducts<true>)->Name("BM_ResidualProductsByBatch")->Apply(record_counts)->Iterations(3);

}  // namespace
