// One evaluation of an exponential spatial structure on 2-D plot
// coordinates (a field of rows x columns at unit spacing, isotropic, one
// correlation parameter), as every REML iteration runs it: the correlation
// matrix and its derivative, the Cholesky inverse and log-determinant, and
// R^-1 dR R^-1 for the score. Orders 1000 (40 x 25) and 3000 (60 x 50). The
// argument is the BLAS thread count (1, and 0 for the library's default).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "json/communication_type.hpp"
#include "numerics/blas_lapack.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvsf.hpp"
#include "variance_structures/power_structures.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

struct Field {
  Communication comm;
  Error_handler errh;
  Ainv_mtxs known;
  Structure_evaluation ev;
  Variance_structure_tables t;
  Field(i64 rows, i64 cols) {
    ct_reset(comm, false);
    const i64 n = rows * cols;
    t.nstruc = 1;
    vst_grow_struc(errh, t, 1);
    t.struc(struc_order, 1) = n;
    t.struc(struc_nparam, 1) = 1;
    t.struc(struc_class, 1) = vclass_spatial;
    t.struc(struc_first, 1) = 1;
    t.struc(struc_argument, 1) = power_exp;
    t.ngamma = 1;
    l_reallocate_gamma_stuff(errh, t);
    t.gammas(1) = 0.7;
    t.gcon(1) = gcon_positive;
    const i64 p = amtxs_register_to_ainv(errh, known);
    Ainv_mtx& e = known.m(p);
    e.storage_type = storage_spatial + 1;
    e.nrow = n;
    e.lainv = Array1<i64>::from({power_exp, 2, 0, 0});
    e.ainv = Array1<double>::sized(2 * n);
    for (i64 r = 0; r < rows; ++r)
      for (i64 c = 0; c < cols; ++c) {
        e.ainv(2 * (r * cols + c) + 1) = static_cast<double>(r + 1);
        e.ainv(2 * (r * cols + c) + 2) = static_cast<double>(c + 1);
      }
  }
  void evaluate() { g5vvsf(errh, comm, t, known, ev, G5vvsf_args{.iteration = 2}); }
};

void exp_2d(benchmark::State& state, i64 rows, i64 cols) {
  const int before = blas_get_threads();
  if (state.range(0) > 0) blas_set_threads(static_cast<int>(state.range(0)));
  Field f(rows, cols);
  for (auto _ : state) {
    f.evaluate();
    benchmark::DoNotOptimize(f.ev.strldt(1));
  }
  blas_set_threads(before);
  if (f.errh.terminate) state.SkipWithError("evaluation failed");
  state.counters["order"] = static_cast<double>(rows * cols);
}

BENCHMARK_CAPTURE(exp_2d, n1000, 40, 25)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exp_2d, n3000, 60, 50)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
