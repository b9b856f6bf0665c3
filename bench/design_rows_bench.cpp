// Design rows of 10^6 records: a constant, a 10-level factor F, a covariate
// x, the interaction F.x and two factors of 10^4 levels each, built from an
// in-core data store filled once outside the timing. Reports rows per
// second and the process's peak resident memory (which includes the data
// store, 5 reals per record, and the rows themselves).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "design/design.hpp"
#include "fit_job/stage_views.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

// Times aidsgn building design rows for a model entered straight into the tables. fill sizes the
// factor tables, registers the factors through add_factor, then writes the records to the data
// store. BM_DesignRows does this once before its loop and then runs aidsgn repeatedly on the same
// Core_data. The indexes add_factor returns tie the term list and the trait maps to the tables, so
// registration has to come first.
constexpr i64 n_records = 1'000'000;

// Appends one factor and returns its index, the raised nfact. Nothing grows here: the arrays must
// already have room for that entry, and fill sizes them for 8 while registering 7.
i64 add_factor(Factor_tables& t, const std::string& name, i64 flevel, i64 nlev, i64 i1, i64 i2, i64 i3, i64 i4) {
  const i64 k = ++t.nfact;
  std::string padded = name;
  padded.resize(factor_name_width, ' ');
  t.facnam.a.set(k, padded);
  t.flevel(k) = flevel;
  t.nlev(k) = nlev;
  t.inter(inter_code, k) = i1;
  t.inter(inter_link, k) = i2;
  t.inter(inter_column, k) = i3;
  t.inter(inter_argument, k) = i4;
  t.faconst(k) = 0.0;
  return k;
}

void fill(Core_data& core, Error_handler& errh) {
  Factor_tables& t = core.factors;
  const i64 n = 8;
  t.facnam.a = Array1<std::string>::sized(n);
  t.flevel = Array1<i64>::sized(n);
  t.nlev = Array1<i64>::sized(n);
  t.faconst = Array1<double>::sized(n);
  t.inter = Array2<i64>::sized(inter_rows, n);
  const i64 y = add_factor(t, "y", 1, 1, 1, 0, 0, 0);
  const i64 f = add_factor(t, "F", 10, 1, 1, 0, 1, 0);
  const i64 x = add_factor(t, "x", 1, 1, 1, 0, 2, 0);
  const i64 g1 = add_factor(t, "G1", 10'000, 1, 1, 0, 3, 0);
  const i64 g2 = add_factor(t, "G2", 10'000, 1, 1, 0, 4, 0);
  const i64 mu = add_factor(t, "mu", 1, 0, -8, 0, 0, 0);
  // f and x are indexes returned above, so both factors must be registered before their
  // interaction.
  const i64 fx = add_factor(t, "F.x", 10, 0, f, x, 10, 1);
  core.terms.nfactp = 6;
  core.terms.neword = Array1<i64>::from({mu, f, x, fx, g1, g2});
  core.terms.submds = Array1<i64>::sized(6);
  Fit_job_state& job = core.fit_job;
  job.lbin = 5;
  job.records_stored = n_records;
  job.ntrait = 1;
  job.nyfac = y;
  job.nycol = 1;
  job.trait_column_map = Array1<i64>::from({1});
  job.trait_factor_map = Array1<i64>::from({y});
  dst_initialise(core.data_store, errh, n_records, 5, true);
  std::mt19937_64 rng(4242);
  std::uniform_int_distribution<i64> lf(1, 10), lg(1, 10'000);
  std::normal_distribution<double> z(0.0, 1.0);
  for (i64 r = 1; r <= n_records; ++r) {
    // The values follow the inter_column entries set above: y 0, F 1, x 2, G1 3, G2 4. Braces
    // evaluate left to right, which fixes the order of the draws.
    const double row[5] = {z(rng), double(lf(rng)), z(rng), double(lg(rng)), double(lg(rng))};
    dst_write_row(core.data_store, errh, row, r, 5);
  }
}

void BM_DesignRows(benchmark::State& state) {
  Core_data core;
  Communication comm;
  comm.variable_name_mu = "mu";
  Error_handler errh;
  eht_initialise(errh);
  fill(core, errh);
  for (auto _ : state) {
    aidsgn(errh, comm, core, false);
    if (errh.terminate) state.SkipWithError("aidsgn stopped");
    benchmark::DoNotOptimize(core.design_rows.rows.nentries);
  }
  state.SetItemsProcessed(state.iterations() * n_records);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so 2097152 becomes 2048 MiB. It is a high-water mark, so memory
  // freed before this point still counts.
  state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
  state.counters["entries"] = double(core.design_rows.rows.nentries);
}
BENCHMARK(BM_DesignRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
