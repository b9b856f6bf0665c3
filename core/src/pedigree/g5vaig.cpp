// The A-inverse kernel. For each identity in code order: its Mendelian-
// sampling variance D and inbreeding F by the rules of its mode (inbred
// lines, sex-linked, standard with its selfing and second-parent variants),
// log det A += ln max(D, floor), then its contributions to the store.
//
// Inbreeding of an identity with two parents is traced with the ancestor
// list: starting from the identity with weight L = 1, the largest code in
// the list passes its weight to its parents and adds L^2 D to the sum, so
// the sum is the diagonal of A = L D L' plus the mode's starting value.
// Work arrays (1..n): L and `link` are all zero between identities; D holds
// the variance of every identity processed so far (0 for groups); the
// diagonal slot of every row follows the row's last entry.
#include "g5vaig.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The largest number of selfing generations whose power of one half is tabulated.
constexpr i64 max_tabulated_generations = 10;

double cap(double f) { return std::min(f, ainv_max_inbreeding); }

// 0.5^t for the selfing levels, t >= 0.
double half_power(i64 t) { return std::ldexp(1.0, static_cast<int>(-std::min<i64>(t, 2000))); }

// Gender weight pairs (male parent, female parent) of the sex-linked mode.
G5vllin_weights gender_weights(i64 g) { return g == gender_male ? G5vllin_weights{0.0, 0.5} : G5vllin_weights{1.0, 0.5}; }

struct Kernel {
  const Array2<i64>& ped;
  Array1<double>& F;
  const G5vaig_args& args;
  i64 n = 0;
  i64 ngroups = 0;
  Array1<double> L;
  Array1<i64> link;  // 0..n: link(j) the next smaller code in the ancestor list
  Array1<double> D;
  Array1<double> levels;
  std::vector<double> P;  // P(t) = 0.5^t, t = 0..10
  // The inbred-lines coancestry stack: (p, q, weight).
  struct Pair {
    i64 p;
    i64 q;
    double w;
  };
  std::vector<Pair> stack;

  i64 male(i64 j) const { return ped(2, j); }
  i64 female(i64 j) const { return ped(3, j); }
  i64 gender(i64 j) const { return (*args.gender)(j); }

  // Adds x to L(p) and puts p in the descending list after the cursor.
  void l_addr(i64 p, double x, i64& cursor) {
    L(p) += x;
    while (link(cursor) > p) cursor = link(cursor);
    if (link(cursor) != p) {
      link(p) = link(cursor);
      link(cursor) = p;
    }
  }

  // start + sum over k and its ancestors of L^2 D, with L the weights by
  // which each ancestor reaches k. `w` is the current identity's pair.
  double trace(i64 k, double start, G5vllin_weights w) {
    const double s_weight = (1.0 + args.selfing) / 2.0;
    double sum = start;
    L(k) = 1.0;
    link(k) = 0;
    i64 head = k;
    while (head != 0) {
      const i64 j = head;
      const double lj = L(j);
      // Groups stand for unknown parents: nothing is passed on from them.
      if (j > ngroups) {
        const G5vllin_weights wj = args.sex_linked ? gender_weights(gender(j)) : w;
        const i64 mj = male(j);
        const i64 fj = female(j);
        i64 cursor = j;
        if (mj > 0 && fj == 0) {
          // In the sex-linked mode the ancestor's own gender weight keeps the
          // trace consistent with the inverse formed from the same weights.
          l_addr(mj, (args.sex_linked ? wj.a : s_weight) * lj, cursor);
        } else if (mj == 0 && fj > 0) {
          l_addr(fj, wj.b * lj, cursor);
        } else if (mj > 0 && mj == fj) {
          if (args.second_parent_mode) {
            l_addr(mj, wj.a * lj, cursor);
            l_addr(mj, wj.b * lj, cursor);
          } else {
            l_addr(mj, lj, cursor);
          }
        } else if (mj > 0 && fj > 0) {
          if (mj > fj) {
            l_addr(mj, wj.a * lj, cursor);
            l_addr(fj, wj.b * lj, cursor);
          } else {
            l_addr(fj, wj.b * lj, cursor);
            l_addr(mj, wj.a * lj, cursor);
          }
        }
      }
      sum += lj * lj * D(j);
      L(j) = 0.0;
      head = link(j);
      link(j) = 0;
    }
    return sum;
  }

  // Coancestry of two inbred lines by explicit pair expansion.
  double coancestry(i64 m, i64 f) {
    double r = 0.0;
    stack.clear();
    stack.push_back({m, f, 1.0});
    while (!stack.empty()) {
      const Pair pq = stack.back();
      stack.pop_back();
      if (pq.p == pq.q) {
        r += pq.w;
        continue;
      }
      const i64 big = std::max(pq.p, pq.q);
      const i64 small = std::min(pq.p, pq.q);
      if (big <= ngroups) continue;
      const i64 bm = male(big);
      const i64 bf = female(big);
      if (bm > 0) stack.push_back({bm, small, pq.w / 2.0});
      if (bf > 0) stack.push_back({bf, small, pq.w / 2.0});
    }
    return r;
  }

  // The level's inbreeding G of the selfing-generation rules.
  double level_g(double x) const {
    if (x < 1.0) return x;
    return 1.0 - half_power(static_cast<i64>(x));
  }
};

bool alloc_failed(Error_handler& errh, i64 n) {
  eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n});
  return true;
}

}  // namespace

void g5vaig(Error_handler& errh, Sparse_mtx_llist& store, const Array2<std::int64_t>& pedigree,
            Array1<double>& inbreeding, G5vaig_args& args) {
  Frame frame(errh, "G5VAIG");
  spmt_empty(store);
  store.kind = sm_unknown;
  args.fault = 0;
  const i64 n = args.n;

  // The caller's arrays must cover the identities: anything else is a fault
  // of the calling code, not of the pedigree.
  if (n < 0 || pedigree.lbound1() != 1 || pedigree.ubound1() < 3 || pedigree.lbound2() != 1 ||
      pedigree.ubound2() < n || inbreeding.lbound() != 0 || inbreeding.ubound() < n ||
      (args.sex_linked && (args.gender == nullptr || args.gender->lbound() != 1 || args.gender->ubound() < n)) ||
      args.ngroups < 0 || args.ngroups > n) {
    eht_add(errh, "the pedigree arrays do not match the number of identities " + to_string_integer_i8b(n),
            etype_internal);
    return;
  }

  Kernel kn{.ped = pedigree, .F = inbreeding, .args = args};
  kn.n = n;
  kn.ngroups = args.ngroups;
  if (!kn.L.try_allocate(1, n, 0.0) || !kn.link.try_allocate(0, n, 0) || !kn.D.try_allocate(0, n, 0.0)) {
    alloc_failed(errh, n);
    return;
  }
  Array1<i64> diagonal;
  if (!diagonal.try_allocate(1, n, 0)) {
    alloc_failed(errh, n);
    return;
  }

  const double c = args.second_parent_coefficient;
  const G5vllin_weights base{0.5, args.second_parent_mode ? std::max(c, 0.25) : 0.5};
  const double s = args.selfing;
  const double v = args.inbred_lines ? args.inbred_value : 0.0;
  const i64 ngroups = args.ngroups;

  if (args.selfing_levels) {
    if (!kn.levels.try_allocate(1, n, 0.0)) {
      alloc_failed(errh, n);
      return;
    }
    for (i64 i = 1; i <= n; ++i) {
      kn.levels(i) = inbreeding(i);
      inbreeding(i) = 0.0;
    }
    kn.P.resize(static_cast<std::size_t>(max_tabulated_generations + 1));
    for (i64 t = 0; t <= max_tabulated_generations; ++t) kn.P[static_cast<std::size_t>(t)] = half_power(t);
  }
  for (i64 i = 0; i <= ngroups; ++i) inbreeding(i) = -1.0;

  spmt_reserve(errh, store, std::max<i64>(n, sm_min_reserve),
               Spmt_reserve_args{.index_fill = 0, .value_fill = r_missing});
  if (errh.terminate) return;
  store.LX = n;

  double logdet = 0.0;
  const double offset = args.group_offset;
  for (i64 j = 1; j <= ngroups; ++j) {
    store.IX(1, j) = j;
    store.IX(2, j) = 0;
    store.X(j) = offset > 0.0 ? offset : 0.0;
    diagonal(j) = j;
    kn.D(j) = 0.0;
  }
  if (offset > 0.0) logdet = -static_cast<double>(ngroups) * std::log(offset);

  auto stop = [&](i64 k, const char* message) {
    if (message != nullptr) eht_add(errh, message, etype_error);
    args.fault = k;
    args.logdet = logdet;
  };

  for (i64 k = ngroups + 1; k <= n; ++k) {
    store.IX(1, k) = k;
    store.IX(2, k) = 0;
    store.X(k) = 0.0;
    diagonal(k) = k;
    i64 m = pedigree(2, k);
    i64 f = pedigree(3, k);
    if (ngroups > 0 && m == 0) return stop(k, "Missing id in pedigree.");
    // A parent must come before its progeny; a code equal to the identity's
    // own would make its ancestor list point to itself.
    if (k <= std::max(m, f) || m < 0 || f < 0) return stop(k, "Pedigree not sorted properly, Use !SORT.");

    const bool has_m = m > 0;
    const bool has_f = f > 0;
    const double Fm = inbreeding(m);
    const double Ff = inbreeding(f);
    G5vllin_weights w = base;
    double D = 1.0;
    double Fk = 0.0;

    if (args.inbred_lines) {
      if (has_m && m == f) return stop(k, "Selfing not allowed with inbred lines.");
      if (!has_m && !has_f) {
        D = 2.0;
      } else if (has_m != has_f) {
        D = 1.5;
      } else {
        D = 1.0 - kn.coancestry(m, f);
      }
      Fk = cap(v);
    } else if (args.sex_linked) {
      const i64 g = kn.gender(k);
      if (g != gender_male && g != gender_female) return stop(k, "Invalid Sex Code in pedigree field 4.");
      w = gender_weights(g);
      if ((has_m && m > ngroups && kn.gender(m) != gender_male) ||
          (has_f && f > ngroups && kn.gender(f) != gender_female))
        return stop(k, nullptr);
      if (!has_m && !has_f) {
        D = g == gender_male ? 0.5 : 1.0;
      } else if (has_m && !has_f) {
        D = 0.5;
      } else if (!has_m && has_f) {
        D = g == gender_female ? (3.0 - Ff) / 4.0 : (1.0 - Ff) / 4.0;
      } else {
        D = (1.0 - Ff) / 4.0;
        kn.D(k) = std::max(D, ainv_min_variance);
        const double start = g == gender_male ? -0.5 : (c > 0.0 ? -0.5 - c : -1.0);
        Fk = kn.trace(k, start, w);
      }
    } else {
      const bool lev = args.selfing_levels;
      const double x = lev ? kn.levels(k) : 0.0;
      const bool both = has_m && has_f;
      const bool one = has_m != has_f;
      const double traced_start = c > 0.0 ? -0.5 - c : -1.0;
      // Consecutive full sibs share their inbreeding.
      const bool full_sib = !lev && both && k > ngroups + 1 && pedigree(2, k - 1) == m && pedigree(3, k - 1) == f;
      auto traced = [&](double start) {
        if (full_sib) return cap(inbreeding(k - 1));
        kn.D(k) = std::max(D, ainv_min_variance);
        return kn.trace(k, start, w);
      };
      if (!has_m && !has_f && lev && x > 0.0 && x <= 1.0) {
        D = 1.0 + x;
        Fk = cap(x);
      } else if (!has_m && !has_f && lev && x > 1.0) {
        const i64 u = std::min(static_cast<i64>(x), max_tabulated_generations);
        D = 2.0 - kn.P[static_cast<std::size_t>(u)];
        Fk = cap(1.0 - kn.P[static_cast<std::size_t>(u)]);
      } else if (!has_m && !has_f) {
        D = 1.0;
        Fk = 0.0;
      } else if (has_f && !has_m && lev) {
        const double G = kn.level_g(x);
        D = 0.75 - 0.25 * Ff + G;
        Fk = cap(G);
      } else if (has_m && !has_f && s > 0.0) {
        D = 1.0 - (1.0 + s * s) * (1.0 + Fm) / 4.0;
        Fk = cap(s * (1.0 + Fm) / 2.0);
        w.a = (1.0 + s) / 2.0;
      } else if (has_m && !has_f && lev) {
        const double G = kn.level_g(x);
        D = 0.75 - 0.25 * Fm + G;
        Fk = cap(G);
      } else if (both && lev) {
        const double D0 = 0.5 - 0.25 * (Fm + Ff);
        kn.D(k) = std::max(D0, ainv_min_variance);
        const double F0 = kn.trace(k, traced_start, w);
        const i64 t = static_cast<i64>(x);
        double H = F0;
        if (t >= 1) {
          for (i64 r = 1; r <= t; ++r) H = (H + 1.0) / 2.0;
        } else {
          H = std::max(F0, x);
        }
        D = D0 - F0 + (1.0 - 2.0 * c) * H;
        Fk = cap(H);
      } else if (one && args.second_parent_mode && c > 0.0) {
        D = 1.0;
        if (has_m) D -= 0.25 * (1.0 + Fm);
        if (has_f) D -= c * c * (1.0 + Ff);
        Fk = cap(v);
      } else if (both && args.second_parent_mode && c > 0.0) {
        D = 1.0 - 0.25 * (1.0 + Fm) - c * c * (1.0 + Ff);
        Fk = traced(-0.5 - c);
      } else if (args.second_parent_mode) {
        D = (11.0 - Ff - 4.0 * Fm) / 16.0;
        Fk = one ? cap(v) : traced(-1.0);
      } else if (one) {
        D = 0.5 - 0.25 * (Fm + Ff);
        Fk = cap(v);
      } else {
        D = 0.5 - 0.25 * (Fm + Ff);
        Fk = traced(traced_start);
      }
    }

    const double alpha = 1.0 / std::max(D, ainv_min_variance);
    logdet += -std::log(alpha);
    inbreeding(k) = Fk;
    kn.D(k) = std::max(D, ainv_min_variance);
    g5vllin(errh, store, k, m, f, w, alpha, args.second_parent_mode, &diagonal);
    if (errh.terminate) {
      args.logdet = logdet;
      return;
    }
  }

  // Groups without progeny: dropped, or turned into a constraint on the
  // groups since the last constraint.
  if (offset == 0.0 || offset == -1.0) {
    i64 e = 0;
    for (i64 j = 1; j <= ngroups; ++j) {
      if (store.IX(1, j) != j) {
        const i64 y = std::llround(store.X(j) * 4.0);
        eht_add(errh,
                "possible error in genetic group pedigree, " + to_string_integer_i8b(y) +
                    " direct progeny of groups " + to_string_integer_i8b(store.IX(1, j)) + " and " +
                    to_string_integer_i8b(j),
                etype_notice);
      }
      if (store.X(diagonal(j)) != 0.0) continue;
      if (offset == -1.0) {
        args.ngroups -= 1;
      } else if (e + 2 < j) {
        const i64 extra = j - 1 - e;  // (j, e+2) .. (j, j-1) and the diagonal
        spmt_reserve(errh, store, extra, Spmt_reserve_args{.index_fill = 0, .value_fill = r_missing});
        if (errh.terminate) {
          args.logdet = logdet;
          return;
        }
        store.IX(1, j) = e + 1;
        store.X(j) = 1.0;
        i64 previous = j;
        for (i64 col = e + 2; col <= j; ++col) {
          store.LX += 1;
          const i64 slot = store.LX;
          store.IX(1, slot) = col;
          store.IX(2, slot) = 0;
          store.X(slot) = col == j ? 0.0 : 1.0;
          store.IX(2, previous) = slot;
          previous = slot;
        }
        diagonal(j) = previous;
        eht_add(errh, "empty Genetic Group " + to_string_integer_i8b(j) + " generated a Constraint", etype_notice);
        args.ngroups -= 2;
        e = j;
      } else {
        eht_add(errh, "empty Genetic Group " + to_string_integer_i8b(j), etype_note);
        args.ngroups -= 1;
      }
    }
  }
  args.logdet = logdet;
}

}  // namespace tarvex
