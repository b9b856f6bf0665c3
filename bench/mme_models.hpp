// Mixed-model equations shared by the absorption benchmarks, generated with
// fixed seeds:
//   animal model   one record per animal, one fixed factor of 100 levels (the
//                  dense block), the animal effect with ratio 2 times the
//                  A-inverse of a 20-generation pedigree (20 male parents per
//                  generation, female parents drawn from the previous one,
//                  2% and 1% of them unknown);
//   crossed model  10^5 records, a mean (dense) and two random factors of
//                  10^3 levels each with ratio 1;
//   sire model     an animal model on a pedigree with few sires (below).
// Also the kept state of the absorption between calls, one absorption call,
// and the equations as a lower triangle by elimination position (response
// last) for an outside factorisation of the same matrix in the same order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vxxail.hpp"
#include "pedigree/g5vaig.hpp"

namespace tarvex::bench {

using i64 = std::int64_t;

struct Equations {
  Sparse_mtx_llist store;
  Array1<double> xsmd;
  i64 neqd = 1, neq = 1, nterm = 0;
  std::vector<i64> term;  // term of each equation, 1..neq (0 the response)
};

// The equations of an animal model before its records: the mean, a fixed
// factor of `levels` levels and one equation per animal of the pedigree
// (whose A-inverse comes with them).
struct Animal_equations {
  Equations q;
  Sparse_mtx_llist ainv;
};

inline Animal_equations animal_equations(const Array2<i64>& ped, i64 n, i64 levels) {
  Error_handler errh;
  Animal_equations a;
  Array1<double> F(0, n, 0.0);
  G5vaig_args args{.n = n};
  g5vaig(errh, a.ainv, ped, F, args);
  Equations& q = a.q;
  q.neqd = 1 + levels;
  q.neq = q.neqd + n;
  q.nterm = 2;
  q.term.assign(static_cast<std::size_t>(q.neq + 1), 2);
  q.term[0] = q.term[1] = 0;
  for (i64 e = 2; e <= q.neqd; ++e) q.term[static_cast<std::size_t>(e)] = 1;
  eqs_init_store(errh, q.store, q.neq, q.neqd, 0);
  q.xsmd.allocate(1, q.neqd * (q.neqd + 1) / 2, 0.0);
  return a;
}

// One record y of an animal (1-based) at level f (0-based) of the factor.
inline void add_animal_record(Error_handler& errh, Equations& q, i64 f, i64 animal, double y) {
  const i64 col[3] = {1, 2 + f, q.neqd + animal};
  const double val[3] = {y, 1.0, 1.0};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) eqs_add(errh, q.xsmd, q.store, q.neqd, col[i], col[j], val[i] * val[j]);
}

// The A-inverse of the n animals times the variance ratio.
inline void add_relationship(Error_handler& errh, Equations& q, const Sparse_mtx_llist& ainv, i64 n, double ratio) {
  for (i64 k = 1; k <= n; ++k) {
    i64 cursor = 0;
    for (i64 e = k; e > 0; e = ainv.IX(2, e))
      eqs_add(errh, q.xsmd, q.store, q.neqd, q.neqd + k, q.neqd + ainv.IX(1, e), ratio * ainv.X(e), cursor);
  }
}

inline Equations animal_model(i64 animals) {
  constexpr i64 generations = 20, sires = 20, levels = 100;
  constexpr double ratio = 2.0;
  const i64 per_gen = animals / generations;
  const i64 n = per_gen * generations;
  std::mt19937_64 rng(20260611);
  Array2<i64> ped(1, 3, 1, n, 0);
  for (i64 g = 0; g < generations; ++g) {
    const i64 first = g * per_gen + 1, previous = first - per_gen;
    std::vector<i64> males;
    for (i64 s = 0; s < sires && g > 0; ++s) males.push_back(previous + 2 * static_cast<i64>(rng() % static_cast<std::uint64_t>(per_gen / 2)));
    for (i64 k = first; k < first + per_gen; ++k) {
      ped(1, k) = k;
      if (g == 0) continue;
      if (rng() % 50 != 0) ped(2, k) = males[rng() % males.size()];
      if (rng() % 100 != 0) ped(3, k) = previous + 1 + 2 * static_cast<i64>(rng() % static_cast<std::uint64_t>(per_gen / 2));
    }
  }
  Error_handler errh;
  Animal_equations a = animal_equations(ped, n, levels);
  Equations& q = a.q;
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> level_effect(levels);
  for (double& v : level_effect) v = 5.0 * nd(rng);
  for (i64 k = 1; k <= n; ++k) {
    const i64 f = static_cast<i64>(rng() % levels);
    const double y = 100.0 + level_effect[static_cast<std::size_t>(f)] + 3.0 * nd(rng);
    add_animal_record(errh, q, f, k, y);
  }
  add_relationship(errh, q, a.ainv, n, ratio);
  return std::move(a.q);
}

// A sire pedigree of `animals` animals in 10 generations whose sires are
// drawn from a tenth of the males of the previous generation (about 20
// progeny a sire), dams from its females, 2 records an animal, a fixed factor
// of 100 levels in the dense block and variance ratio 2.
inline Equations sire_model(i64 animals) {
  constexpr i64 generations = 10, levels = 100, records = 2;
  constexpr double ratio = 2.0;
  const i64 per_gen = animals / generations;
  const i64 n = per_gen * generations;
  std::mt19937_64 rng(20261218);
  Array2<i64> ped(1, 3, 1, n, 0);
  for (i64 g = 0; g < generations; ++g) {
    const i64 first = g * per_gen + 1, previous = first - per_gen;
    // Males are the odd animals of a generation, females the even ones.
    std::vector<i64> sires;
    if (g > 0)
      for (i64 s = 0; s < per_gen / 20; ++s)
        sires.push_back(previous + 2 * static_cast<i64>(rng() % static_cast<std::uint64_t>(per_gen / 2)));
    for (i64 k = first; k < first + per_gen; ++k) {
      ped(1, k) = k;
      if (g == 0) continue;
      ped(2, k) = sires[rng() % sires.size()];
      ped(3, k) = previous + 1 + 2 * static_cast<i64>(rng() % static_cast<std::uint64_t>(per_gen / 2));
    }
  }
  Error_handler errh;
  Animal_equations a = animal_equations(ped, n, levels);
  Equations& q = a.q;
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 k = 1; k <= n; ++k) {
    for (i64 r = 0; r < records; ++r) {
      const i64 f = static_cast<i64>(rng() % levels);
      const double y = 100.0 + 0.1 * static_cast<double>(f) + 3.0 * nd(rng);
      add_animal_record(errh, q, f, k, y);
    }
  }
  add_relationship(errh, q, a.ainv, n, ratio);
  return std::move(a.q);
}

inline Equations crossed_model() {
  constexpr i64 records = 100'000, levels = 1'000;
  Equations q;
  q.neqd = 2;
  q.neq = 2 + 2 * levels;
  q.nterm = 3;
  q.term.assign(static_cast<std::size_t>(q.neq + 1), 0);
  q.term[2] = 1;
  for (i64 e = 3; e <= q.neq; ++e) q.term[static_cast<std::size_t>(e)] = e <= 2 + levels ? 2 : 3;
  std::mt19937_64 gen(2026);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_int_distribution<i64> lv(0, levels - 1);
  Error_handler errh;
  eqs_init_store(errh, q.store, q.neq, q.neqd, 0);
  q.xsmd.allocate(1, 3, 0.0);
  for (i64 r = 0; r < records; ++r) {
    const i64 col[4] = {1, 2, 3 + lv(gen), 3 + levels + lv(gen)};
    const double val[4] = {10.0 + nd(gen), 1.0, 1.0, 1.0};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) eqs_add(errh, q.xsmd, q.store, q.neqd, col[i], col[j], val[i] * val[j]);
  }
  for (i64 e = 3; e <= q.neq; ++e) eqs_add(errh, q.xsmd, q.store, q.neqd, e, e, 1.0);
  return q;
}

inline Array2<i64> ordering(const Equations& q, i64 isort = 2) {
  Array2<i64> order = Array2<i64>::sized(2, q.neq);
  Error_handler errh;
  g5veorb(errh, q.store, order, G5veorb_args{.NEQD = q.neqd, .n = q.neq, .ISORT = isort});
  return order;
}

struct Kept {
  Sparse_mtx_llist factor;
  Absorption_symbolic symbolic;
  Array1<i64> coltop, termdf;
  Array2<i64> eqorder;
  Array1<double> dpiv, termss, sol;
  i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0, snodes = 0;
  double logdet = 0;
};

inline Kept fresh_kept(const Equations& q, const Array2<i64>& order) {
  Kept k;
  k.coltop.allocate(1, q.neq, 0);
  k.dpiv.allocate(1, q.neq, 0.0);
  k.sol.allocate(1, q.neq, 0.0);
  k.termss.allocate(1, q.nterm, 0.0);
  k.termdf.allocate(1, q.nterm, 0);
  k.eqorder = Array2<i64>::sized(2, q.neq);
  for (i64 p = 1; p <= q.neq; ++p) k.eqorder(2, p) = order(2, p);
  for (i64 e = 1; e <= q.neq; ++e) k.eqorder(1, e) = q.term[static_cast<std::size_t>(e)];
  return k;
}

// FNV-1a hash of the factor's rows and value bits and of the solutions'
// bits, as a label: a change of a kernel that keeps every accumulation's
// order leaves it as it was.
inline std::string factor_hash(const Kept& k) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ULL;
  };
  for (i64 s = 1; s <= k.factor.LX; ++s) {
    mix(static_cast<std::uint64_t>(k.factor.IX(1, s)));
    mix(std::bit_cast<std::uint64_t>(k.factor.X(s)));
  }
  for (i64 e = 1; e <= k.sol.size(); ++e) mix(std::bit_cast<std::uint64_t>(k.sol(e)));
  char text[32];
  std::snprintf(text, sizeof text, "factor %016llx", static_cast<unsigned long long>(h));
  return text;
}

// One absorption; single = 1 asks for single pivots only.
inline bool absorb(Kept& k, Equations& q, i64 iteration, i64 threads, i64 single = 0) {
  Error_handler errh;
  g5vxxail(errh, G5vxxail_args{.NEQD = q.neqd, .NEQ = q.neq, .nterm = q.nterm, .iteration = iteration,
                               .threads = threads, .AIOPT61 = single, .xsmd = &q.xsmd, .store = &q.store,
                               .factor = &k.factor, .symbolic = &k.symbolic, .eqorder = &k.eqorder,
                               .coltop = &k.coltop, .dpiv = &k.dpiv, .AIOPT40 = &k.aiopt40,
                               .nlagr = &k.nlagr, .logdet = &k.logdet, .termss = &k.termss, .termdf = &k.termdf,
                               .nsing = &k.nsing, .sol = &k.sol, .status = &k.status, .snode_positions = &k.snodes});
  return !errh.terminate;
}

// The lower triangle of the equations by elimination order for a
// factorisation that eliminates its column 0 first: column c holds position
// neq - c (so the response, position 1, is last). Triplets (row, col, value)
// with row >= col, 0-based.
struct Triplets {
  std::vector<i64> row, col;
  std::vector<double> val;
};

inline Triplets by_elimination_order(const Equations& q, const Array2<i64>& order) {
  std::vector<i64> pos(static_cast<std::size_t>(q.neq + 1), 0);
  for (i64 p = 1; p <= q.neq; ++p) pos[static_cast<std::size_t>(order(2, p))] = p;
  for (i64 e = 1; e <= q.neqd; ++e) pos[static_cast<std::size_t>(e)] = e;  // the dense block keeps its order
  Triplets t;
  auto put = [&](i64 i, i64 j, double v) {
    const i64 a = q.neq - pos[static_cast<std::size_t>(i)], b = q.neq - pos[static_cast<std::size_t>(j)];
    t.row.push_back(std::max(a, b));
    t.col.push_back(std::min(a, b));
    t.val.push_back(v);
  };
  for (i64 i = 1; i <= q.neqd; ++i)
    for (i64 j = 1; j <= i; ++j)
      if (q.xsmd(i * (i - 1) / 2 + j) != 0.0) put(i, j, q.xsmd(i * (i - 1) / 2 + j));
  for (i64 r = 1; r <= q.neq - q.neqd; ++r) {
    if (q.store.IX(2, r) == eqs_untouched) continue;
    for (i64 e = r; e > 0; e = q.store.IX(2, e)) put(q.neqd + r, q.store.IX(1, e), q.store.X(e));
  }
  return t;
}

}  // namespace tarvex::bench
