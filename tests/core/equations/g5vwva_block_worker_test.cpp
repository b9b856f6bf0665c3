// The blocked inverse of one supernode run (invert_run_block) against a
// dense reference of the same products formed whole by LAPACK and BLAS:
// X = L11^-1, H = L21 X, Z21 = -Z_RR H, Z11 = X' D X - H' Z21. Runs of one
// tile, of many tiles whose steps hold more groups than any thread count,
// ending in part of a tile, with and without rows below. The pieces run in
// order on one thread, and on a team whose pieces start in increasing order
// but end in a scrambled one (every third is held a millisecond after it is
// claimed, so that the pieces after it run ahead and any of them that does
// not wait for what it reads takes stale values), which must give the same
// bits.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "equations/g5vwva_internal.hpp"
#include "numerics/blas_lapack.hpp"

namespace tarvex {
namespace {

using wva::i64;

struct Run_case {
  i64 ns = 0, m = 0;
  std::vector<double> f, root_d;  // F (ld ns + m) as invert_run_block reads it
};

// Unit lower weights small enough that X stays of order one, Z_RR symmetric
// positive definite, positive square roots of pivots.
Run_case make_run(std::mt19937_64& g, i64 ns, i64 m) {
  const i64 nf = ns + m;
  Run_case r{.ns = ns, .m = m, .f = std::vector<double>(static_cast<std::size_t>(nf * nf), 0.0),
        .root_d = std::vector<double>(static_cast<std::size_t>(ns))};
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double w = 2.0 / static_cast<double>(ns);
  for (i64 j = 0; j < ns; ++j)
    for (i64 i = j + 1; i < nf; ++i) r.f[static_cast<std::size_t>(i + j * nf)] = w * u(g);
  for (i64 j = 0; j < m; ++j)
    for (i64 i = j; i < m; ++i) {
      const double v = i == j ? 2.0 + u(g) : 0.5 * u(g) / static_cast<double>(m);
      r.f[static_cast<std::size_t>(ns + i + (ns + j) * nf)] = v;
      r.f[static_cast<std::size_t>(ns + j + (ns + i) * nf)] = v;
    }
  for (double& d : r.root_d) d = std::sqrt(1.5 + u(g));
  return r;
}

// The run's inverse on its columns and R (lower triangle of the first ns
// columns, ld ns + m) from whole-matrix calls.
std::vector<double> dense_reference(const Run_case& r) {
  const i64 ns = r.ns, m = r.m, nf = ns + m;
  const auto at = [](const std::vector<double>& a, i64 ld, i64 i, i64 j) {
    return a[static_cast<std::size_t>(i + j * ld)];
  };
  std::vector<double> x(static_cast<std::size_t>(ns * ns), 0.0);
  for (i64 j = 0; j < ns; ++j) {
    x[static_cast<std::size_t>(j + j * ns)] = 1.0;
    for (i64 i = j + 1; i < ns; ++i) x[static_cast<std::size_t>(i + j * ns)] = at(r.f, nf, i, j);
  }
  const blas_int n = static_cast<blas_int>(ns);
  blas_int info = 0;
  dtrtri_("L", "U", &n, x.data(), &n, &info, 1, 1);
  EXPECT_EQ(info, 0);
  for (i64 j = 0; j < ns; ++j)
    for (i64 i = 0; i < j; ++i) x[static_cast<std::size_t>(i + j * ns)] = 0.0;
  std::vector<double> l21(static_cast<std::size_t>(std::max<i64>(m, 1) * ns));
  std::vector<double> zrr(static_cast<std::size_t>(std::max<i64>(m * m, 1)));
  for (i64 j = 0; j < ns; ++j)
    for (i64 i = 0; i < m; ++i) l21[static_cast<std::size_t>(i + j * m)] = at(r.f, nf, ns + i, j);
  for (i64 j = 0; j < m; ++j)
    for (i64 i = 0; i < m; ++i) zrr[static_cast<std::size_t>(i + j * m)] = at(r.f, nf, ns + i, ns + j);
  std::vector<double> h(static_cast<std::size_t>(std::max<i64>(m, 1) * ns), 0.0), z21 = h;
  const i64 lm = std::max<i64>(m, 1);  // leading dimension of the m-row arrays
  blas_dgemm('N', 'N', m, ns, ns, 1.0, l21.data(), lm, x.data(), ns, 0.0, h.data(), lm);
  blas_dgemm('N', 'N', m, ns, m, -1.0, zrr.data(), lm, h.data(), lm, 0.0, z21.data(), lm);
  std::vector<double> gx = x, z11(static_cast<std::size_t>(ns * ns), 0.0);
  for (i64 j = 0; j < ns; ++j)
    for (i64 i = 0; i < ns; ++i) gx[static_cast<std::size_t>(i + j * ns)] *= r.root_d[static_cast<std::size_t>(i)];
  blas_dgemm('T', 'N', ns, ns, ns, 1.0, gx.data(), ns, gx.data(), ns, 0.0, z11.data(), ns);
  if (m > 0) blas_dgemm('T', 'N', ns, ns, m, -1.0, h.data(), lm, z21.data(), lm, 1.0, z11.data(), ns);
  std::vector<double> out(static_cast<std::size_t>(nf * ns), 0.0);
  for (i64 j = 0; j < ns; ++j) {
    for (i64 i = j; i < ns; ++i) out[static_cast<std::size_t>(i + j * nf)] = z11[static_cast<std::size_t>(i + j * ns)];
    for (i64 i = 0; i < m; ++i)
      out[static_cast<std::size_t>(ns + i + j * nf)] = z21[static_cast<std::size_t>(i + j * m)];
  }
  return out;
}

// Runs invert_run_block on a copy of r's block; team 1: the pieces in order
// on the caller, else on a team that claims them in increasing order.
std::vector<double> invert(const Run_case& r, int team) {
  const i64 tiles = (r.ns + wva::run_tile - 1) / wva::run_tile;
  std::vector<double> f = r.f, h(static_cast<std::size_t>(r.m * r.ns)),
                      q(static_cast<std::size_t>(r.ns * wva::run_tile)),
                      dg(static_cast<std::size_t>(tiles * wva::run_tile * wva::run_tile));
  const wva::Run_block b{.f = f.data(), .ns = r.ns, .m = r.m, .root_d = r.root_d.data(), .h = h.data(),
                         .q = q.data(), .dg = dg.data()};
  if (team == 1) {
    wva::invert_run_block(b, [](i64 n, const std::function<void(i64)>& fn) {
      for (i64 p = 0; p < n; ++p) fn(p);
    });
    return f;
  }
  wva::invert_run_block(b, [team](i64 n, const std::function<void(i64)>& fn) {
    std::atomic<i64> next{0};
#pragma omp parallel num_threads(team)
    for (i64 p = next.fetch_add(1); p < n; p = next.fetch_add(1)) {
      std::this_thread::sleep_for(std::chrono::microseconds(p % 3 == 1 ? 1000 : 0));
      fn(p);
    }
  });
  return f;
}

TEST(InvertRunBlock, EqualsTheDenseInverseAndGivesTheSameBitsOnATeam) {
  struct Case {
    const char* name;
    i64 ns, m;
  };
  const std::vector<Case> cases{
      {"one tile, rows below", 100, 3},
      {"two tiles, one row below", 2 * wva::run_tile, 1},
      {"many tiles ending in part of one, rows below", 10 * wva::run_tile + 37, 45},
      {"more groups a step than threads, no rows below", 19 * wva::run_tile + 5, 0},
  };
  std::mt19937_64 gen(8086);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Run_case r = make_run(gen, cs.ns, cs.m);
    const std::vector<double> ref = dense_reference(r);
    const std::vector<double> one = invert(r, 1), team = invert(r, 5);
    const i64 nf = cs.ns + cs.m;
    double worst = 0.0, scale = 0.0;
    i64 differ = 0;
    for (i64 j = 0; j < cs.ns; ++j)
      for (i64 i = j; i < nf; ++i) {
        const std::size_t k = static_cast<std::size_t>(i + j * nf);
        worst = std::max(worst, std::fabs(one[k] - ref[k]));
        scale = std::max(scale, std::fabs(ref[k]));
        differ += std::bit_cast<std::uint64_t>(one[k]) != std::bit_cast<std::uint64_t>(team[k]) ? 1 : 0;
      }
    EXPECT_LE(worst, 1e-12 * scale);
    EXPECT_GT(scale, 0.5);
    EXPECT_EQ(differ, 0);
  }
}

}  // namespace
}  // namespace tarvex
