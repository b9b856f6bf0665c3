// The working-variate phases of one iteration on a model of 10^5 records: an
// animal term of 10^5 levels (one parameter), a two-trait unstructured term
// over 10^3 levels (three parameters) and an identity residual. Phases: the
// G-side working variates and log|G| (g5vwvg), and the record pass in blocks
// of 1000 records (residual entry by g5vwvs, G rows by g5vwvz, AI and
// absorption rows by g5vwvx). Pools are sized as the iteration sizes them.
// Inputs are generated once with a fixed seed outside the timings.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "iteration/working_variates/g5vwvg.hpp"
#include "iteration/working_variates/g5vwvx.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

// Times two parts of one iteration on a generated model that is built on first use and shared by
// both benchmarks. g_side fills a pool with the G-side working variates. BM_GSide times that call
// alone, while BM_RecordPass makes it once ahead of its loop, because the record pass reads the
// pool for every record. Inside that loop the rows of a block are collected in a record pool and
// handed to g5vwvx, along with the absorption pool and the AI matrix, which carry over from block
// to block within a pass.
constexpr i64 n_records = 100'000;
constexpr i64 animals = 100'000;
constexpr i64 groups = 1'000;
// One covariate equation, 100000 animal equations and 2000 trait-by-group equations make 102001.
// The column offsets drawn in Model() rely on this order.
constexpr i64 neq = 1 + animals + 2 * groups;
constexpr i64 nvp = 5;
constexpr i64 block = 1'000;

// Parameter 1 belongs to the animal term, 2 to 4 to the unstructured term and 5 to the residual.
// Structure columns 1 and 2 describe the two-trait term (2 by 1000) and column 3 the residual.
struct Model {
  Array1<double> gammas = Array1<double>::from({1.5, 1.2, 0.3, 0.9, 2.0});
  Array2<i64> map = Array2<i64>::sized(2, 5, 0);
  Array2<i64> struc = Array2<i64>::sized(struc_rows, 3, 0);
  Array1<i64> size = Array1<i64>::from({animals, 2 * groups});
  Array1<i64> section = Array1<i64>::from({0, 0});
  Array1<i64> code = Array1<i64>::from({1, 20001});
  Array1<i64> levels = Array1<i64>::from({animals, 2 * groups});
  Array1<double> u = Array1<double>::sized(neq);
  Structure_evaluation ev;
  Ainv_mtxs known;
  Design_mtx design;
  Array2<i64> eqorder = Array2<i64>::sized(2, neq, 0);
  std::vector<double> resid;

  Model() {
    for (i64 p = 1; p <= 5; ++p) map(1, p) = p;
    struc(struc_order, 1) = 2;
    struc(struc_nparam, 1) = 3;
    struc(struc_class, 1) = vclass_us;
    struc(struc_first, 1) = 2;
    struc(struc_order, 2) = groups;
    struc(struc_order, 3) = n_records;
    for (i64 j = 1; j <= 3; ++j) struc(struc_formed, j) = 1;
    ev.strldt = Array1<double>::sized(3, 0.0);
    std::mt19937_64 gen(2026);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_int_distribution<i64> an(0, animals - 1), gr(0, 2 * groups - 1);
    for (i64 e = 1; e <= neq; ++e) u(e) = nd(gen);
    design.row_start = Array1<i64>::sized(n_records);
    std::vector<double> v;
    std::vector<i64> c;
    // One slot more than there are records, so that resid can be indexed from 1; slot 0 stays
    // unused.
    resid.resize(static_cast<std::size_t>(n_records + 1));
    for (i64 r = 1; r <= n_records; ++r) {
      // Holds the number of entries before record r, so records 1, 2 and 3 get 0, 3 and 6.
      design.row_start(r) = static_cast<i64>(v.size());
      v.insert(v.end(), {nd(gen), 1.0, 1.0});
      // Braced lists are evaluated left to right, so the animal is drawn before the group and the
      // seed gives the same model on each run.
      c.insert(c.end(), {1, 2 + an(gen), 2 + animals + gr(gen)});
      resid[static_cast<std::size_t>(r)] = nd(gen);
    }
    // Taken before the padding zero is appended: 300000 entries in arrays of length 300001.
    design.nentries = static_cast<i64>(v.size());
    v.push_back(0.0);
    c.push_back(0);
    design.values = Array1<double>::from(v);
    design.columns = Array1<i64>::from(c);
    design.is_setup = design.is_finalised = true;
  }
};

const Model& model() {
  static const Model m;
  return m;
}

void g_side(Wv_pool& g, double& logdet) {
  const Model& m = model();
  Error_handler errh;
  // The root is truncated before the multiplication: sqrt(15) becomes 3, so n1 is 306003.
  const i64 n1 = static_cast<i64>(std::sqrt(double(nvp + 10))) * neq;
  if (g.mx <= n1) growll(errh, g, g.mx + n1);
  // BM_GSide reuses the pool, so the first neq nodes still hold the last call's contents and are
  // put back to their defaults.
  for (i64 e = 1; e <= neq; ++e) g.node(e) = Wv_triplet{};
  g5vwvg(errh, {.pool = g, .parameter_map = m.map, .nfact = 2, .term_size = m.size, .term_section = m.section,
                .section = 1, .gammas = m.gammas, .term_code = m.code, .solutions = m.u, .neq = neq, .struc = m.struc,
                .ev = m.ev, .logdet = logdet, .term_levels = m.levels, .known = m.known});
}

void BM_GSide(benchmark::State& state) {
  Wv_pool g;
  for (auto _ : state) {
    double logdet = 0.0;
    g_side(g, logdet);
    benchmark::DoNotOptimize(logdet);
  }
  state.counters["g_nodes"] = static_cast<double>(g.lx);
}
BENCHMARK(BM_GSide)->Unit(benchmark::kMillisecond);

void BM_RecordPass(benchmark::State& state) {
  const Model& m = model();
  Wv_pool g;
  double logdet = 0.0;
  g_side(g, logdet);
  Wv_pool abs, rp;
  Error_handler errh;
  // With these sizes c = floor(100000 * sqrt(8) * 3) = 848528, and the record pool gets half of
  // that.
  const i64 c = static_cast<i64>(std::floor(double(std::min(n_records, neq)) * std::sqrt(double(nvp + 3)) * 3.0));
  growll(errh, abs, c);
  growll(errh, rp, c / 2);
  Array1<double> ai = Array1<double>::sized(packed_size(nvp), 0.0);
  for (auto _ : state) {
    // Both accumulators restart here, otherwise each timed pass would add to the results of the
    // one before.
    wv_pool_start_lists(abs, neq + 1);
    ai.fill(0.0);
    for (i64 first = 1; first <= n_records; first += block) {
      const i64 nb = std::min(block, n_records - first + 1);
      if (rp.mx < 2 * nb) growll(errh, rp, 2 * nb);
      wv_pool_start_lists(rp, nb);
      for (i64 i = 1; i <= nb; ++i) {
        // Makes sure there is room for nvp more nodes before each record's row is added.
        if (rp.mx < rp.lx + nvp) growll(errh, rp, rp.mx + nb);
        std::int64_t hint = i;
        g5vwvs(rp, hint, i, 5, m.resid[static_cast<std::size_t>(first + i - 1)] / m.gammas(5));
        g5vwvz({.record_pool = rp, .list = i, .hint = hint, .design = m.design, .record = first + i - 1,
                .g_pool = g});
      }
      g5vwvx(errh, {.design = m.design, .first_record = first, .n_records = nb, .block_offset = first - 1,
                    .first_structure = 3, .n_structures = 1, .record_pool = rp, .abs_pool = abs, .ai = ai,
                    .nvp = nvp, .struc = m.struc, .ev = m.ev, .known = m.known, .gammas = m.gammas,
                    .sigma = m.gammas(5), .root_weights = nullptr, .records_before = 0, .eqorder = m.eqorder,
                    .record_table = nullptr, .table_offset = 0});
    }
    benchmark::DoNotOptimize(ai.data());
  }
  state.counters["abs_nodes"] = static_cast<double>(abs.lx);
  state.counters["failed"] = errh.terminate ? 1.0 : 0.0;
}
BENCHMARK(BM_RecordPass)->Unit(benchmark::kMillisecond);

}  // namespace
