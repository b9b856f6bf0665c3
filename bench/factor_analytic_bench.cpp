// The per-iteration evaluation of the factor-analytic models on the sizes of
// large multi-environment trials: FA(2) over 100 environments (a packed
// 100 x 100 inversion plus 300 parameter descriptors) and XFA(4) over 200
// environments (order 204, closed-form inverse, 1000 parameters). The row
// benchmarks walk every row of one loading's inverse-side derivative (formed
// on the fly, never stored), as the score passes read it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "json/communication_type.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/g5vvsf.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

struct Setup {
  Communication comm;
  Error_handler errh;
  Ainv_mtxs known;
  Structure_evaluation ev;
  Variance_structure_tables t;
  Setup(i64 order, i64 nparam, i64 vclass, i64 k, const std::vector<double>& gammas) {
    ct_reset(comm, false);
    t.nstruc = 1;
    vst_grow_struc(errh, t, 1);
    t.struc(struc_order, 1) = order;
    t.struc(struc_nparam, 1) = nparam;
    t.struc(struc_class, 1) = vclass;
    t.struc(struc_first, 1) = 1;
    t.struc(struc_argument, 1) = k;
    t.struc(struc_fa_flag, 1) = 1;
    t.ngamma = nparam;
    l_reallocate_gamma_stuff(errh, t);
    for (i64 i = 1; i <= t.ngamma; ++i) {
      t.gammas(i) = gammas[static_cast<std::size_t>(i - 1)];
      t.gcon(i) = gcon_positive;
    }
  }
  void evaluate() { g5vvsf(errh, comm, t, known, ev, G5vvsf_args{.iteration = 2}); }
};

// FA(2), correlation form: loadings of modest size, then the variances.
Setup fa2(i64 n) {
  std::vector<double> g;
  for (i64 r = 0; r < 2; ++r)
    for (i64 i = 1; i <= n; ++i) g.push_back(r == 0 ? 0.5 + 0.3 * std::sin(0.1 * i) : 0.3 * std::cos(0.2 * i));
  for (i64 i = 1; i <= n; ++i) g.push_back(1.0 + 0.01 * i);
  return Setup(n, 3 * n, vclass_fa, 2, g);
}

// XFA(4): specific variances, then the loadings.
Setup xfa4(i64 n) {
  std::vector<double> g;
  for (i64 i = 1; i <= n; ++i) g.push_back(0.3 + 0.001 * i);
  for (i64 r = 0; r < 4; ++r)
    for (i64 i = 1; i <= n; ++i) g.push_back(0.4 * std::sin(0.05 * (i + 7 * r)) + (r == 0 ? 0.8 : 0.0));
  return Setup(n + 4, 5 * n, vclass_xfa, 4, g);
}

void BM_EvaluateFa2(benchmark::State& state) {
  Setup s = fa2(state.range(0));
  for (auto _ : state) {
    s.evaluate();
    benchmark::DoNotOptimize(s.ev.strldt(1));
  }
  if (s.errh.terminate) state.SkipWithError("evaluation failed");
}
BENCHMARK(BM_EvaluateFa2)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_EvaluateXfa4(benchmark::State& state) {
  Setup s = xfa4(state.range(0));
  for (auto _ : state) {
    s.evaluate();
    benchmark::DoNotOptimize(s.ev.strldt(1));
  }
  if (s.errh.terminate) state.SkipWithError("evaluation failed");
}
BENCHMARK(BM_EvaluateXfa4)->Arg(200)->Unit(benchmark::kMicrosecond);

// Every row of the inverse-side derivative of one loading (parameter q).
void walk_rows(benchmark::State& state, Setup& s, i64 q) {
  s.evaluate();
  const i64 n = s.t.struc(struc_order, 1);
  Array1<double> row = Array1<double>::sized(n, 0.0);
  Array1<i64> cols = Array1<i64>::sized(n + 1, 0), cursor;
  const i64* triple = &s.ev.gamdsc(4, q);
  for (auto _ : state) {
    for (i64 r = 0; r < n; ++r) {
      i64 count = 0, index = r;
      g5vvrw(s.errh, G5vvrw_args{.row = row, .cols = cols, .count = count, .index = index, .n = n, .triple = triple,
                                 .struc = &s.t.struc(1, 1), .work = s.ev.work, .b = 0, .vclass = s.t.struc(struc_class, 1),
                                 .known = s.known, .cursor = cursor});
      benchmark::DoNotOptimize(row(r + 1));
    }
  }
  if (s.errh.terminate) state.SkipWithError("row server failed");
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Fa2LoadingInverseRows(benchmark::State& state) {
  Setup s = fa2(state.range(0));
  walk_rows(state, s, 7);
}
BENCHMARK(BM_Fa2LoadingInverseRows)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Xfa4LoadingInverseRows(benchmark::State& state) {
  Setup s = xfa4(state.range(0));
  walk_rows(state, s, 2 * state.range(0) + 7);
}
BENCHMARK(BM_Xfa4LoadingInverseRows)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
