// Functions of variance components at scale: an unstructured d x d matrix
// held as d(d+1)/2 components with a dense covariance matrix, then (a) all
// its correlations from one R line, (b) one linear function per component
// from one parallel F line (each appended component carries a covariance
// row, so the line is quadratic in the count), (c) k S k' of d/2 x d/2
// blocks with two vectors from one M line.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "json/communication_type.hpp"
#include "reports/new_vcfunc.hpp"
#include "reports/vpredict_working_set.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

Vpredict_set unstructured(i64 d) {
  Error_handler errh;
  Vpredict_set ws;
  const i64 n = d * (d + 1) / 2;
  if (!vps_reserve(errh, ws, n)) std::abort();
  ws.n = n;
  i64 k = 0;
  for (i64 r = 1; r <= d; ++r)
    for (i64 s = 1; s <= r; ++s) ws.theta(++k) = r == s ? 1.0 + 0.1 * static_cast<double>(r) : 0.3;
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) ws.v(vps_packed(i, j)) = i == j ? 0.05 : 0.001;
  for (i64 i = 1; i <= n; ++i) ws.labels(i) = vps_label("S");
  return ws;
}

std::string padded(const std::string& line) { return line + std::string(75, ' '); }

void run(benchmark::State& state, const std::string& (*lines)(i64)) {
  const i64 d = state.range(0);
  Communication comm;
  ct_reset(comm, false);
  const Vpredict_set base = unstructured(d);
  for (auto _ : state) {
    Vpredict_set ws = base;
    Error_handler errh;
    new_vcfunc(errh, comm, ws, padded(lines(d)), {.di = 0});
    benchmark::DoNotOptimize(ws.n);
  }
  state.SetComplexityN(d * (d + 1) / 2);
}

void BM_Correlations(benchmark::State& state) {
  run(state, [](i64 d) -> const std::string& {
    static std::string s;
    s = "R c 1:" + std::to_string(d * (d + 1) / 2);
    return s;
  });
}

void BM_LinearPerComponent(benchmark::State& state) {
  run(state, [](i64 d) -> const std::string& {
    static std::string s;
    const i64 n = d * (d + 1) / 2;
    s = "F s 1:" + std::to_string(n) + " * 2";
    return s;
  });
}

void BM_KSKBlocks(benchmark::State& state) {
  const i64 d = state.range(0);
  Communication comm;
  ct_reset(comm, false);
  const Vpredict_set base = unstructured(d);
  std::string k1 = "K a", k2 = "K b";
  for (i64 r = 1; r <= d / 2; ++r) {
    k1 += " 1";
    k2 += r % 2 == 0 ? " 1" : " -1";
  }
  const std::string m = "M v 1:2 1:" + std::to_string(d * (d + 1) / 2);
  for (auto _ : state) {
    Vpredict_set ws = base;
    Error_handler errh;
    new_vcfunc(errh, comm, ws, padded(k1), {});
    new_vcfunc(errh, comm, ws, padded(k2), {});
    new_vcfunc(errh, comm, ws, padded(m), {.di = 0});
    benchmark::DoNotOptimize(ws.n);
  }
  state.SetComplexityN(d * (d + 1) / 2);
}

}  // namespace

BENCHMARK(BM_Correlations)->Arg(10)->Arg(20)->Arg(40)->Complexity();
BENCHMARK(BM_LinearPerComponent)->Arg(10)->Arg(20)->Arg(40)->Complexity();
BENCHMARK(BM_KSKBlocks)->Arg(10)->Arg(20)->Arg(40)->Complexity();
