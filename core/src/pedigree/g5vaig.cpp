// The A-inverse kernel. Three steps over the identities after the groups:
//  1. the first fault, in code order (it does not depend on any value): the
//     identities before it are processed, the rest are not;
//  2. by pedigree depth, the cross coancestries of each depth's parents
//     (g5vaig_worker), then for each identity in code order its Mendelian-
//     sampling variance D and inbreeding F by the rules of its mode
//     (inbred lines, sex-linked, standard with its selfing and second-parent
//     variants), and Q(k,k), the diagonal of A = L D L' that later
//     identities' inbreeding is traced from;
//  3. in code order, log det A += ln max(D, floor); the contributions of
//     every identity are assembled into the store; empty groups are dropped
//     or turned into constraints.
// A traced inbreeding is start + D(k) + tm^2 Q(m,m) + tf^2 Q(f,f) +
// 2 tm tf Q(m,f): the sum of L^2 D over k and its ancestors that the
// ancestor-list method forms one ancestor at a time. Work arrays (0..n) are
// owned by the call.
#include "g5vaig.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "g5vaig_worker.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The largest number of selfing generations whose power of one half is tabulated.
constexpr i64 max_tabulated_generations = 10;

double cap(double f) { return std::min(f, ainv_max_inbreeding); }

// 0.5^t, t >= 0.
double half_power(i64 t) { return std::ldexp(1.0, static_cast<int>(-std::min<i64>(t, 2000))); }

// Gender weight pairs (male parent, female parent) of the sex-linked mode.
G5vllin_weights gender_weights(i64 g) {
  return g == gender_male ? G5vllin_weights{0.0, 0.5} : G5vllin_weights{1.0, 0.5};
}

// The level's inbreeding G of the selfing-generation rules.
double level_g(double x) { return x < 1.0 ? x : 1.0 - half_power(static_cast<i64>(x)); }

// Coancestry of two inbred lines by explicit pair expansion.
double line_coancestry(const Array2<i64>& ped, i64 ngroups, i64 m, i64 f, std::vector<std::pair<i64, i64>>& pairs,
                       std::vector<double>& weights) {
  double r = 0.0;
  pairs.assign(1, {m, f});
  weights.assign(1, 1.0);
  while (!pairs.empty()) {
    const auto [p, q] = pairs.back();
    const double w = weights.back();
    pairs.pop_back();
    weights.pop_back();
    if (p == q) {
      r += w;
      continue;
    }
    const i64 big = std::max(p, q);
    const i64 small = std::min(p, q);
    if (big <= ngroups) continue;
    for (const i64 parent : {ped(2, big), ped(3, big)}) {
      if (parent > 0) {
        pairs.emplace_back(parent, small);
        weights.push_back(w / 2.0);
      }
    }
  }
  return r;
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
  const i64 ngroups = args.ngroups;
  const i64 first = ngroups + 1;
  auto male = [&](i64 j) { return pedigree(2, j); };
  auto female = [&](i64 j) { return pedigree(3, j); };
  auto gender = [&](i64 j) { return (*args.gender)(j); };

  // 1. The first fault.
  i64 fault = 0;
  const char* fault_message = nullptr;
  for (i64 k = first; k <= n && fault == 0; ++k) {
    const i64 m = male(k);
    const i64 f = female(k);
    if (ngroups > 0 && m == 0) {
      fault_message = "Missing id in pedigree.";
    } else if (k <= std::max(m, f) || m < 0 || f < 0) {
      // A code equal to the identity's own would make it its own ancestor.
      fault_message = "Pedigree not sorted properly, Use !SORT.";
    } else if (args.inbred_lines) {
      if (m > 0 && m == f) fault_message = "Selfing not allowed with inbred lines.";
    } else if (args.sex_linked) {
      const i64 g = gender(k);
      if (g != gender_male && g != gender_female) {
        fault_message = "Invalid Sex Code in pedigree field 4.";
      } else if ((m > ngroups && gender(m) != gender_male) || (f > ngroups && gender(f) != gender_female)) {
        fault = k;
      }
    }
    if (fault_message != nullptr) fault = k;
  }
  const i64 last = fault > 0 ? fault - 1 : n;

  if (n > detail::ainv_max_identities) {
    eht_add(errh, "too many identities for the A-inverse: " + to_string_integer_i8b(n), etype_error);
    args.fault = 1;
    return;
  }
  Array1<detail::Ainv_node> node;
  Array1<double> levels;
  if (!node.try_allocate(0, n) || (args.selfing_levels && !levels.try_allocate(0, n, 0.0))) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  const double c = args.second_parent_coefficient;
  const G5vllin_weights base{0.5, args.second_parent_mode ? std::max(c, 0.25) : 0.5};
  const double s = args.selfing;
  const double v = args.inbred_lines ? args.inbred_value : 0.0;
  const bool traces = !args.inbred_lines;

  if (args.selfing_levels) {
    for (i64 i = 1; i <= n; ++i) {
      levels(i) = inbreeding(i);
      inbreeding(i) = 0.0;
    }
  }
  for (i64 i = 0; i <= ngroups; ++i) inbreeding(i) = -1.0;

  // Parents, and the weights by which each identity passes its share to
  // them when it is an ancestor (groups pass nothing).
  for (i64 j = 1; j <= n; ++j) {
    detail::Ainv_node& nd = node(j);
    nd.m = static_cast<std::int32_t>(j <= last ? male(j) : 0);
    nd.f = static_cast<std::int32_t>(j <= last ? female(j) : 0);
    if (j < first || j > last || !traces) continue;
    const i64 m = nd.m;
    const i64 f = nd.f;
    const G5vllin_weights w = args.sex_linked ? gender_weights(gender(j)) : base;
    if (m > 0 && f == 0) {
      // In the sex-linked mode the ancestor's own gender weight keeps the
      // inbreeding consistent with the inverse formed from the same weights.
      nd.tm = args.sex_linked ? w.a : (1.0 + s) / 2.0;
    } else if (m == 0 && f > 0) {
      nd.tf = w.b;
    } else if (m > 0 && m == f) {
      nd.tm = args.second_parent_mode ? w.a + w.b : 1.0;
    } else if (m > 0 && f > 0) {
      nd.tm = w.a;
      nd.tf = w.b;
    }
  }

  std::vector<std::pair<i64, i64>> line_pairs;
  std::vector<double> line_weights;
  // 2. Each identity's D and F from its parents' coancestry, with Q(k,k),
  // the diagonal of A = L D L' that later identities' inbreeding is traced
  // from. Parents are settled before their progeny in either order below.
  auto settle = [&](i64 k, double cross_mf) {
    detail::Ainv_node& nd = node(k);
    const i64 m = nd.m;
    const i64 f = nd.f;
    const bool has_m = m > 0;
    const bool has_f = f > 0;
    const double Fm = inbreeding(m);
    const double Ff = inbreeding(f);
    // Of k's parents, as its own inbreeding is traced.
    const double parents_q = nd.tm * nd.tm * node(m).q + nd.tf * nd.tf * node(f).q +
                             2.0 * nd.tm * nd.tf * cross_mf;
    double d = 1.0;
    double Fk = 0.0;
    auto traced = [&](double start, double d_now) { return start + std::max(d_now, ainv_min_variance) + parents_q; };

    if (args.inbred_lines) {
      if (!has_m && !has_f) {
        d = 2.0;
      } else if (has_m != has_f) {
        d = 1.5;
      } else {
        d = 1.0 - line_coancestry(pedigree, ngroups, m, f, line_pairs, line_weights);
      }
      Fk = cap(v);
    } else if (args.sex_linked) {
      const i64 g = gender(k);
      if (!has_m && !has_f) {
        d = g == gender_male ? 0.5 : 1.0;
      } else if (has_m && !has_f) {
        d = 0.5;
      } else if (!has_m && has_f) {
        d = g == gender_female ? (3.0 - Ff) / 4.0 : (1.0 - Ff) / 4.0;
      } else {
        d = (1.0 - Ff) / 4.0;
        Fk = traced(g == gender_male ? -0.5 : (c > 0.0 ? -0.5 - c : -1.0), d);
      }
    } else {
      const bool lev = args.selfing_levels;
      const double x = lev ? levels(k) : 0.0;
      const bool both = has_m && has_f;
      const bool one = has_m != has_f;
      const double traced_start = c > 0.0 ? -0.5 - c : -1.0;
      // Consecutive full sibs share their inbreeding.
      const bool full_sib = !lev && both && k > first && male(k - 1) == m && female(k - 1) == f;
      auto traced_or_sib = [&](double start) { return full_sib ? cap(inbreeding(k - 1)) : traced(start, d); };
      if (!has_m && !has_f && lev && x > 0.0 && x <= 1.0) {
        d = 1.0 + x;
        Fk = cap(x);
      } else if (!has_m && !has_f && lev && x > 1.0) {
        const double p = half_power(std::min(static_cast<i64>(x), max_tabulated_generations));
        d = 2.0 - p;
        Fk = cap(1.0 - p);
      } else if (!has_m && !has_f) {
        d = 1.0;
      } else if (has_f && !has_m && lev) {
        const double G = level_g(x);
        d = 0.75 - 0.25 * Ff + G;
        Fk = cap(G);
      } else if (has_m && !has_f && s > 0.0) {
        d = 1.0 - (1.0 + s * s) * (1.0 + Fm) / 4.0;
        Fk = cap(s * (1.0 + Fm) / 2.0);
      } else if (has_m && !has_f && lev) {
        const double G = level_g(x);
        d = 0.75 - 0.25 * Fm + G;
        Fk = cap(G);
      } else if (both && lev) {
        const double d0 = 0.5 - 0.25 * (Fm + Ff);
        const double f0 = traced(traced_start, d0);
        const i64 t = static_cast<i64>(x);
        double h = f0;
        if (t >= 1) {
          for (i64 r = 1; r <= t; ++r) h = (h + 1.0) / 2.0;
        } else {
          h = std::max(f0, x);
        }
        d = d0 - f0 + (1.0 - 2.0 * c) * h;
        Fk = cap(h);
      } else if (one && args.second_parent_mode && c > 0.0) {
        d = 1.0;
        if (has_m) d -= 0.25 * (1.0 + Fm);
        if (has_f) d -= c * c * (1.0 + Ff);
        Fk = cap(v);
      } else if (both && args.second_parent_mode && c > 0.0) {
        d = 1.0 - 0.25 * (1.0 + Fm) - c * c * (1.0 + Ff);
        Fk = traced_or_sib(-0.5 - c);
      } else if (args.second_parent_mode) {
        d = (11.0 - Ff - 4.0 * Fm) / 16.0;
        Fk = one ? cap(v) : traced_or_sib(-1.0);
      } else if (one) {
        d = 0.5 - 0.25 * (Fm + Ff);
        Fk = cap(v);
      } else {
        d = 0.5 - 0.25 * (Fm + Ff);
        Fk = traced_or_sib(traced_start);
      }
    }
    inbreeding(k) = Fk;
    nd.d = std::max(d, ainv_min_variance);
    nd.q = nd.d + parents_q;
  };

  // The route: the largest distance in codes from a traced identity to a
  // known parent decides whether the window pays.
  i64 lag = 0;
  if (traces) {
    for (i64 k = first; k <= last; ++k) {
      const detail::Ainv_node& nd = node(k);
      if (nd.m > ngroups) lag = std::max(lag, k - nd.m);
      if (nd.f > ngroups) lag = std::max(lag, k - nd.f);
    }
  }
  const i64 slots = detail::Window_coancestries::slots_for(lag);
  const bool by_window =
      traces && (args.route == Coancestry_route::window ||
                 (args.route == Coancestry_route::automatic && slots <= ainv_max_window && 16 * slots <= last - first + 1));
  if (by_window) {
    detail::Window_coancestries window;
    if (!window.allocate(slots)) {
      eht_add_alloc_fail(errh, slots * slots);
      return;
    }
    // Only parents are ever looked up: the others get no row.
    std::vector<std::uint8_t> is_parent(static_cast<std::size_t>(last + 1), 0);
    for (i64 k = first; k <= last; ++k) {
      const detail::Ainv_node& nd = node(k);
      if (nd.m > ngroups) is_parent[static_cast<std::size_t>(nd.m)] = 1;
      if (nd.f > ngroups) is_parent[static_cast<std::size_t>(nd.f)] = 1;
    }
    for (i64 k = first; k <= last; ++k) {
      const detail::Ainv_node& nd = node(k);
      const bool mating = nd.m > ngroups && nd.f > ngroups && nd.m != nd.f;
      settle(k, mating ? window.pair(nd.m, nd.f) : 0.0);
      if (is_parent[static_cast<std::size_t>(k)] == 0) continue;
      const i64 m = nd.m > ngroups ? nd.m : 0;
      const i64 f = nd.f > ngroups && nd.tf != 0.0 ? nd.f : 0;
      window.add(k, m, nd.tm, f, nd.tf, nd.q);
    }
  }

  // Otherwise depth by depth: the cross coancestries of a depth's parents,
  // then its identities.
  detail::Depth_order order;
  if (!by_window && !detail::depth_order(errh, node, ngroups, first, last, order)) return;
  detail::Coancestry_work work(node, ngroups, order.max_depth);
  struct Mating {
    i64 m;
    i64 f;
    i64 position;  // in the depth
  };
  std::vector<Mating> matings;
  std::vector<i64> sires;
  std::vector<std::pair<std::size_t, i64>> pairs;
  std::vector<double> q;
  std::vector<double> cross;

  for (i64 depth = 1; depth <= order.max_depth; ++depth) {
    const i64 lo = order.start(depth);
    const i64 hi = order.start(depth + 1) - 1;
    cross.assign(static_cast<std::size_t>(hi - lo + 1), 0.0);
    if (traces) {
      matings.clear();
      for (i64 i = lo; i <= hi; ++i) {
        const detail::Ainv_node& nd = node(order.identity(i));
        if (nd.m > ngroups && nd.f > ngroups && nd.m != nd.f) matings.push_back({nd.m, nd.f, i - lo});
      }
      std::sort(matings.begin(), matings.end(),
                [](const Mating& x, const Mating& y) { return x.m != y.m ? x.m < y.m : x.f < y.f; });
      // Male parents in blocks that share one walk; each distinct mate of a
      // male parent is asked for once.
      for (std::size_t i = 0; i < matings.size();) {
        sires.clear();
        pairs.clear();
        std::size_t j = i;
        while (j < matings.size() && (sires.size() < detail::Coancestry_work::lanes || matings[j].m == sires.back())) {
          if (sires.empty() || sires.back() != matings[j].m) {
            sires.push_back(matings[j].m);
          } else if (matings[j].f == matings[j - 1].f) {
            ++j;
            continue;
          }
          pairs.emplace_back(sires.size() - 1, matings[j].f);
          ++j;
        }
        work.sires_coancestries(sires, pairs, q);
        std::size_t p = 0;
        for (std::size_t t = i; t < j; ++t) {
          while (sires[pairs[p].first] != matings[t].m || pairs[p].second != matings[t].f) ++p;
          cross[static_cast<std::size_t>(matings[t].position)] = q[p];
        }
        i = j;
      }
    }

    for (i64 i = lo; i <= hi; ++i) settle(order.identity(i), cross[static_cast<std::size_t>(i - lo)]);
  }

  // 3. log det A, the store, the groups.
  double logdet = 0.0;
  const double offset = args.group_offset;
  if (offset > 0.0) logdet = -static_cast<double>(ngroups) * std::log(offset);
  for (i64 k = first; k <= last; ++k) logdet += -std::log(1.0 / node(k).d);
  args.logdet = logdet;

  // The parent weights of each identity's contributions.
  auto contribution = [&](i64 k) {
    const detail::Ainv_node& nd = node(k);
    detail::Ainv_contribution ct{.alpha = 1.0 / nd.d, .a = base.a, .b = base.b};
    if (args.inbred_lines) return ct;
    if (args.sex_linked) {
      const G5vllin_weights g = gender_weights(gender(k));
      ct.a = g.a;
      ct.b = g.b;
    } else if (nd.m > 0 && nd.f == 0 && s > 0.0) {
      ct.a = (1.0 + s) / 2.0;
    }
    return ct;
  };
  detail::assemble_ainv(errh, store,
                        detail::Ainv_assembly_input{.pedigree = &pedigree,
                                                    .n = n,
                                                    .first = first,
                                                    .last = last,
                                                    .contribution = contribution,
                                                    .second_parent_mode = args.second_parent_mode,
                                                    .group_diagonal = offset > 0.0 ? offset : 0.0});
  if (errh.terminate) return;
  if (fault > 0) {
    if (fault_message != nullptr) eht_add(errh, fault_message, etype_error);
    args.fault = fault;
    return;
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
      i64 diagonal = j;
      while (store.IX(2, diagonal) > 0) diagonal = store.IX(2, diagonal);
      if (store.X(diagonal) != 0.0) continue;
      if (offset == -1.0) {
        args.ngroups -= 1;
      } else if (e + 2 < j) {
        spmt_reserve(errh, store, j - 1 - e, Spmt_reserve_args{.index_fill = 0, .value_fill = r_missing});
        if (errh.terminate) return;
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
        eht_add(errh, "empty Genetic Group " + to_string_integer_i8b(j) + " generated a Constraint", etype_notice);
        args.ngroups -= 2;
        e = j;
      } else {
        eht_add(errh, "empty Genetic Group " + to_string_integer_i8b(j), etype_note);
        args.ngroups -= 1;
      }
    }
  }
}

}  // namespace tarvex
