// One evaluation of the average-information matrix and the selected inverse
// after the absorption, on the crossed two-factor model of the absorption
// benchmark (10^5 records, two random factors of 10^3 levels, a mean in the
// dense block): the numeric absorption (kept structure refilled), the
// working-variate rows absorbed into the AI matrix (three variates per
// equation) followed by the selected inverse, and the selected inverse
// alone, on 1 and 8 threads. Records and working variates come from fixed
// seeds outside the timings.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vwva.hpp"
#include "equations/g5vxxail.hpp"
#include "iteration/wv_triplet_pool.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

constexpr i64 n_records = 100'000;
constexpr i64 levels = 1'000;
constexpr i64 neqd = 2;
constexpr i64 neq = 2 + 2 * levels;

struct Record {
  double y;
  i64 a, b;
};

const std::vector<Record>& records() {
  static const std::vector<Record> recs = [] {
    std::mt19937_64 gen(2026);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_int_distribution<i64> lv(0, levels - 1);
    std::vector<Record> out(static_cast<std::size_t>(n_records));
    for (Record& r : out) r = {10.0 + nd(gen), 3 + lv(gen), 3 + levels + lv(gen)};
    return out;
  }();
  return recs;
}

struct Equations {
  Sparse_mtx_llist store;
  Array1<double> xsmd;
};

Equations assemble() {
  Equations q;
  Error_handler errh;
  eqs_init_store(errh, q.store, neq, neqd, 0);
  q.xsmd.allocate(1, 3, 0.0);
  for (const Record& r : records()) {
    const i64 col[4] = {1, 2, r.a, r.b};
    const double val[4] = {r.y, 1.0, 1.0, 1.0};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) eqs_add(errh, q.xsmd, q.store, neqd, col[i], col[j], val[i] * val[j]);
  }
  for (i64 e = 3; e <= neq; ++e) eqs_add(errh, q.xsmd, q.store, neqd, e, e, 1.0);
  return q;
}

Array2<i64> ordering(const Equations& q) {
  Array2<i64> order = Array2<i64>::sized(2, neq);
  Error_handler errh;
  g5veorb(errh, q.store, order, G5veorb_args{.NEQD = neqd, .n = neq, .ISORT = 2});
  return order;
}

struct Kept {
  Sparse_mtx_llist factor;
  Array1<i64> patrows, colstart, coltop, termdf;
  Array2<i64> eqorder;
  Array1<double> dpiv, termss, sol;
  i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
  double logdet = 0;
};

void absorb(Kept& k, Equations& q, i64 iteration, i64 threads) {
  Error_handler errh;
  g5vxxail(errh, G5vxxail_args{.NEQD = neqd, .NEQ = neq, .nterm = 3, .iteration = iteration, .threads = threads,
                               .xsmd = &q.xsmd, .store = &q.store, .factor = &k.factor, .patrows = &k.patrows,
                               .eqorder = &k.eqorder, .colstart = &k.colstart, .coltop = &k.coltop,
                               .dpiv = &k.dpiv, .AIOPT40 = &k.aiopt40, .nlagr = &k.nlagr, .logdet = &k.logdet,
                               .termss = &k.termss, .termdf = &k.termdf, .nsing = &k.nsing, .sol = &k.sol,
                               .status = &k.status});
}

Kept fresh_kept(const Array2<i64>& order) {
  Kept k;
  k.colstart.allocate(0, neq, 0);
  k.colstart(0) = -1;
  k.coltop.allocate(1, neq, 0);
  k.dpiv.allocate(1, neq, 0.0);
  k.sol.allocate(1, neq, 0.0);
  k.termss.allocate(1, 3, 0.0);
  k.termdf.allocate(1, 3, 0);
  k.eqorder = Array2<i64>::sized(2, neq);
  for (i64 p = 1; p <= neq; ++p) k.eqorder(2, p) = order(2, p);
  for (i64 e = 3; e <= neq; ++e) k.eqorder(1, e) = e <= 2 + levels ? 2 : 3;
  k.eqorder(1, 2) = 1;
  return k;
}

constexpr i64 nvp = 3;

struct Absorbed {
  Equations q;
  Kept k;
};

// A factored system: the first absorption builds the structure, the second refills it.
Absorbed factored(const Equations& q0, const Array2<i64>& order, i64 threads) {
  Absorbed a{.q = q0, .k = fresh_kept(order)};
  absorb(a.k, a.q, 1, threads);
  a.q = q0;
  absorb(a.k, a.q, 2, threads);
  return a;
}

Wv_pool working_variates() {
  Wv_pool pool;
  Error_handler errh;
  growll(errh, pool, 8 * neq);
  wv_pool_start_lists(pool, neq);
  std::mt19937_64 gen(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 e = 2; e <= neq; ++e) {
    i64 hint = 0;
    for (i64 k = 1; k <= nvp; ++k) g5vwvs(pool, hint, e, k, nd(gen));
  }
  return pool;
}

void run_g5vwva(Absorbed& a, Wv_pool* pool, Array1<double>* ai, i64 threads) {
  Error_handler errh;
  Sparse_mtx_llist cinv;
  Array1<i64> last;
  g5vwva(errh, G5vwva_args{.nvp = nvp, .NEQD = neqd, .NEQ = neq, .eqorder = &a.k.eqorder, .coltop = &a.k.coltop,
                           .threads = threads, .inverse_only = pool ? 0 : 1, .xsmd = &a.q.xsmd,
                           .factor = &a.k.factor, .pool = pool, .ai = ai, .dpiv = &a.k.dpiv, .cinv = &cinv,
                           .cinv_last = &last});
  benchmark::DoNotOptimize(cinv.LX);
}

void BM_NumericAbsorption(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = assemble();
  const Array2<i64> order = ordering(q0);
  Absorbed a = factored(q0, order, threads);
  for (auto _ : state) {
    state.PauseTiming();
    a.q = q0;
    state.ResumeTiming();
    absorb(a.k, a.q, 2, threads);
    state.counters["factor_entries"] = static_cast<double>(a.k.factor.LX);
  }
}
BENCHMARK(BM_NumericAbsorption)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AiAndSelectedInverse(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = assemble();
  const Array2<i64> order = ordering(q0);
  const Absorbed a0 = factored(q0, order, threads);
  const Wv_pool pool0 = working_variates();
  for (auto _ : state) {
    state.PauseTiming();
    Absorbed a = a0;
    Wv_pool pool = pool0;
    Array1<double> ai(1, nvp * (nvp + 1) / 2, 0.0);
    state.ResumeTiming();
    run_g5vwva(a, &pool, &ai, threads);
  }
}
BENCHMARK(BM_AiAndSelectedInverse)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelectedInverse(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = assemble();
  const Array2<i64> order = ordering(q0);
  const Absorbed a0 = factored(q0, order, threads);
  for (auto _ : state) {
    state.PauseTiming();
    Absorbed a = a0;
    state.ResumeTiming();
    run_g5vwva(a, nullptr, nullptr, threads);
  }
}
BENCHMARK(BM_SelectedInverse)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
