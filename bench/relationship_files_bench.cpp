// Relationship matrices from files: reading a dense GRM of order n as text
// (n(n+1)/2 values, row by row) and as a double-precision binary file, and
// inverting it with each of the three inverters a GRM can take (generalised
// inverse, Cholesky inverse, Singular G) on 1 and 8 threads, against
// LAPACK's dpotrf + dpotri on the same matrix in the same run. The inversion
// counters give n^3 / time in GFLOP/s (a Cholesky inverse takes about n^3
// flops), so the rows compare directly. The files are written once per
// order into the temporary folder, outside the timings.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "genomic/getgiv.hpp"
#include "genomic/getgiv_readers.hpp"
#include "numerics/ainv_mtx_type.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/singular_relationship_inverse.hpp"
#include "numerics/smidense.hpp"

extern "C" void dpotri_(const char* uplo, const tarvex::blas_int* n, double* a, const tarvex::blas_int* lda,
                        tarvex::blas_int* info, tarvex::fortran_strlen uplo_len);

namespace {

using tarvex::Array1;
using tarvex::blas_int;
using i64 = std::int64_t;

// A GRM-like matrix: Z Z' / m + I/2 from random codes 0, 1, 2 (positive
// definite), packed lower triangle.
const Array1<double>& packed_grm(i64 n) {
  static std::map<i64, Array1<double>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const i64 m = 200;
  std::mt19937_64 rng(static_cast<std::uint64_t>(n));
  std::uniform_int_distribution<int> code(0, 2);
  std::vector<double> z(static_cast<std::size_t>(n * m));
  for (double& x : z) x = code(rng) - 1.0;
  Array1<double> a = Array1<double>::sized(n * (n + 1) / 2);
#pragma omp parallel for schedule(dynamic, 16)
  for (i64 i = 1; i <= n; ++i) {
    for (i64 j = 1; j <= i; ++j) {
      double s = 0.0;
      for (i64 k = 0; k < m; ++k) s += z[static_cast<std::size_t>((i - 1) * m + k)] * z[static_cast<std::size_t>((j - 1) * m + k)];
      a(i * (i - 1) / 2 + j) = s / static_cast<double>(m) + (i == j ? 0.5 : 0.0);
    }
  }
  return cache.emplace(n, std::move(a)).first->second;
}

// The files written by this run, removed when it ends.
struct Written {
  std::vector<std::string> files;
  ~Written() {
    for (const std::string& f : files) std::filesystem::remove(f);
  }
};

std::string file_of(i64 n, const char* ext) {
  static Written written;
  std::string f = (std::filesystem::temp_directory_path() /
                   ("relfiles_bench_" + std::to_string(::getpid()) + "_" + std::to_string(n) + "." + ext))
                      .string();
  written.files.push_back(f);
  return f;
}

const std::string& text_file(i64 n) {
  static std::map<i64, std::string> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  const std::string f = file_of(n, "grm");
  const Array1<double>& a = packed_grm(n);
  std::FILE* out = std::fopen(f.c_str(), "w");
  for (i64 i = 1; i <= n; ++i) {
    for (i64 j = 1; j <= i; ++j) std::fprintf(out, "%.10g ", a(i * (i - 1) / 2 + j));
    std::fputc('\n', out);
  }
  std::fclose(out);
  return made.emplace(n, f).first->second;
}

const std::string& binary_file(i64 n) {
  static std::map<i64, std::string> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  const std::string f = file_of(n, "dgrm");
  const Array1<double>& a = packed_grm(n);
  std::FILE* out = std::fopen(f.c_str(), "wb");
  for (i64 i = 1; i <= n; ++i) {
    const std::int32_t len = static_cast<std::int32_t>(8 * i);
    std::fwrite(&len, 4, 1, out);
    std::fwrite(a.data() + i * (i - 1) / 2, 8, static_cast<std::size_t>(i), out);
    std::fwrite(&len, 4, 1, out);
  }
  std::fclose(out);
  return made.emplace(n, f).first->second;
}

void read_grm(benchmark::State& state, bool binary) {
  const i64 n = state.range(0);
  const std::string& f = binary ? binary_file(n) : text_file(n);
  for (auto _ : state) {
    tarvex::Error_handler errh;
    tarvex::Giv_read r;
    r.kind = binary ? 0 : tarvex::giv_kind_dense_rows;
    tarvex::l_getgiv_read_grm(errh, 0.0, 0, f, r);
    if (errh.terminate || r.order != n) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r.values.data());
  }
  state.counters["Mvalues/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(n + 1) / 2.0 * 1e-6,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(f)) * 1e-6;
}
void BM_read_text_grm(benchmark::State& state) { read_grm(state, false); }
void BM_read_binary_grm(benchmark::State& state) { read_grm(state, true); }

void set_threads(int threads) {
  omp_set_num_threads(threads);
  tarvex::blas_set_threads(threads);
}

void gflops(benchmark::State& state, i64 n) {
  const double nn = static_cast<double>(n);
  state.counters["GFLOP/s"] = benchmark::Counter(nn * nn * nn * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

enum Inverter { generalised, cholesky, singular_g, lapack };

void invert(benchmark::State& state, Inverter how) {
  const i64 n = state.range(0);
  set_threads(static_cast<int>(state.range(1)));
  const Array1<double>& source = packed_grm(n);
  for (auto _ : state) {
    state.PauseTiming();
    tarvex::Error_handler errh;
    Array1<double> a = source;
    std::vector<double> full;
    tarvex::Ainv_mtx entry;
    if (how == singular_g) {
      tarvex::amtx_create(errh, entry, tarvex::storage_dense, {.nrow = n, .values = &a, .move = true});
    }
    if (how == lapack) {
      full.assign(static_cast<std::size_t>(n * n), 0.0);
      for (i64 i = 1; i <= n; ++i)
        for (i64 j = 1; j <= i; ++j) full[static_cast<std::size_t>((j - 1) * n + (i - 1))] = a(i * (i - 1) / 2 + j);
    }
    state.ResumeTiming();
    if (how == generalised) {
      Array1<double> c = Array1<double>::sized(n);
      Array1<i64> q = Array1<i64>::sized(n + 1);
      double logdet = 0.0;
      i64 z = 0, s = 0, m = 0;
      tarvex::smidense(errh, {.a = a, .n = n, .logdet = logdet, .c = c, .q = q, .n_null = z, .n_singular = s,
                              .n_negative = m, .inverse_switch = tarvex::smidense_invert, .tolerance_option = 0});
    } else if (how == cholesky) {
      double logdet = 0.0;
      i64 info = 0;
      tarvex::smilm(errh, a, n, logdet, false, info);
    } else if (how == singular_g) {
      i64 nneg = 0, nempty = 0, nadded = 0, nneg_out = 0;
      tarvex::g5vsmisg(errh, {.g = entry, .nneg = nneg, .nempty_out = nempty, .nempty = 0, .tol = 1e-10,
                              .nadded = nadded, .nneg_out = nneg_out});
    } else {
      const blas_int nb = static_cast<blas_int>(n);
      blas_int info = 0;
      dpotrf_("L", &nb, full.data(), &nb, &info, 1);
      dpotri_("L", &nb, full.data(), &nb, &info, 1);
    }
    if (errh.terminate) state.SkipWithError("inversion failed");
  }
  gflops(state, n);
}
void BM_invert_generalised(benchmark::State& state) { invert(state, generalised); }
void BM_invert_cholesky(benchmark::State& state) { invert(state, cholesky); }
void BM_invert_singular_g(benchmark::State& state) { invert(state, singular_g); }
void BM_invert_lapack_dpotri(benchmark::State& state) { invert(state, lapack); }

// Orders: 2000 runs in seconds; 10000 (5e7 values, the size asked for) is
// the second argument of the reading rows and takes minutes for the
// inverters, so it is left to a run with --benchmark_filter.
BENCHMARK(BM_read_text_grm)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_read_binary_grm)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_invert_generalised)->ArgsProduct({{2000, 10000}, {1, 8}})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_invert_cholesky)->ArgsProduct({{2000, 10000}, {1, 8}})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_invert_singular_g)->ArgsProduct({{2000, 10000}, {1, 8}})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_invert_lapack_dpotri)->ArgsProduct({{2000, 10000}, {1, 8}})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
