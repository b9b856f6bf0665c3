// Yardstick for the absorption: CHOLMOD's supernodal numeric factorisation of
// the same matrices (mme_models.hpp: crossed, sire and animal models) in the
// same elimination order (our order handed over as given, without and with
// CHOLMOD's postordering of it; the response last, as the absorption carries
// it along every column). Timed: cholmod_factorize only,
// against the kept analysis, on 1 and 8 BLAS threads. Counters: entries of
// L, the factorisation's flop count (for GFLOP/s of both codes), and the
// entries of L under CHOLMOD's own AMD ordering. Built only when CHOLMOD is
// found; it serves as a benchmark yardstick, never in the library.
#include <benchmark/benchmark.h>
#include <cholmod.h>

#include <map>
#include <memory>
#include <numeric>

#include "mme_models.hpp"
#include "numerics/blas_lapack.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::bench;

struct Yardstick {
  cholmod_common c{};
  cholmod_sparse* A = nullptr;
  cholmod_factor* L = nullptr;   // our order as given
  cholmod_factor* Lp = nullptr;  // our order, postordered by CHOLMOD (same fill)
  double flops = 0, lnz = 0, lnz_amd = 0;
  Yardstick() { cholmod_start(&c); }
  ~Yardstick() {
    cholmod_free_factor(&L, &c);
    cholmod_free_factor(&Lp, &c);
    cholmod_free_sparse(&A, &c);
    cholmod_finish(&c);
  }
  Yardstick(const Yardstick&) = delete;
  Yardstick& operator=(const Yardstick&) = delete;
};

std::unique_ptr<Yardstick> make(const Equations& q) {
  const Array2<i64> order = ordering(q);
  const Triplets t = by_elimination_order(q, order);
  auto y = std::make_unique<Yardstick>();
  cholmod_common& c = y->c;
  const auto n = static_cast<std::size_t>(q.neq);
  cholmod_triplet* T = cholmod_allocate_triplet(n, n, t.val.size(), -1, CHOLMOD_REAL, &c);
  auto* ti = static_cast<int*>(T->i);
  auto* tj = static_cast<int*>(T->j);
  auto* tx = static_cast<double*>(T->x);
  for (std::size_t k = 0; k < t.val.size(); ++k) {
    ti[k] = static_cast<int>(t.row[k]);
    tj[k] = static_cast<int>(t.col[k]);
    tx[k] = t.val[k];
  }
  T->nnz = t.val.size();
  y->A = cholmod_triplet_to_sparse(T, t.val.size(), &c);
  cholmod_free_triplet(&T, &c);

  // CHOLMOD's own AMD fill, for comparison.
  c.supernodal = CHOLMOD_SUPERNODAL;
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_AMD;
  cholmod_factor* amd = cholmod_analyze(y->A, &c);
  y->lnz_amd = c.lnz;
  cholmod_free_factor(&amd, &c);

  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.postorder = 0;
  y->L = cholmod_analyze_p(y->A, perm.data(), nullptr, 0, &c);
  y->lnz = c.lnz;
  y->flops = c.fl;
  c.postorder = 1;
  y->Lp = cholmod_analyze_p(y->A, perm.data(), nullptr, 0, &c);
  return y;
}

Yardstick& model(i64 which) {
  static std::map<i64, std::unique_ptr<Yardstick>> cache;
  auto& slot = cache[which];
  if (!slot) slot = make(which == 0 ? crossed_model() : which == 1 ? sire_model(100'000) : animal_model(which));
  return *slot;
}

// Arg 0: 0 the crossed model, 1 the sire model of 10^5 animals, else the
// number of animals of the animal model; arg 1: threads;
// arg 2: 1 to let CHOLMOD postorder our order (same fill and flops).
void BM_CholmodFactorize(benchmark::State& state) {
  Yardstick& y = model(state.range(0));
  blas_set_threads(static_cast<int>(state.range(1)));
  cholmod_factor* L = state.range(2) == 1 ? y.Lp : y.L;
  for (auto _ : state) {
    if (!cholmod_factorize(y.A, L, &y.c) || y.c.status != CHOLMOD_OK) state.SkipWithError("factorize failed");
  }
  blas_set_threads(1);
  state.counters["L_entries"] = y.lnz;
  state.counters["L_entries_amd"] = y.lnz_amd;
  state.counters["flops"] = y.flops;
  state.counters["GFLOPs"] =
      benchmark::Counter(y.flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CholmodFactorize)
    ->ArgsProduct({{0, 1, 10'000, 100'000, 1'000'000}, {1, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
