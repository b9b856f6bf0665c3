// The A-inverse kernel. Three steps over the identities after the groups,
// each a named phase below:
//  1. the first fault, in code order (it does not depend on any value): the
//     identities before it are processed, the rest are not (first_fault);
//  2. the parents' weights (set_up_nodes), then the cross coancestries of
//     the parents, by the window of recent identities (settle_by_window) or
//     depth by depth (settle_by_depth, g5vaig_worker), and for each
//     identity its Mendelian-sampling variance D and inbreeding F by the
//     rules of its mode (Identity_rules: inbred lines, sex-linked, standard
//     with its selfing and second-parent variants), and Q(k,k), the
//     diagonal of A = L D L' that later identities' inbreeding is traced from;
//  3. in code order, log det A += ln max(D, floor); the contributions of
//     every identity are assembled into the store; empty groups are dropped
//     or turned into constraints (resolve_empty_groups).
// A traced inbreeding is start + D(k) + tm^2 Q(m,m) + tf^2 Q(f,f) +
// 2 tm tf Q(m,f): the sum of L^2 D over k and its ancestors that the
// ancestor-list method forms one ancestor at a time. Work arrays (0..n) are
// owned by the call.
#include "g5vaig.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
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

// The first fault in code order (it does not depend on any value): the
// identities before it are processed, the rest are not.
struct First_fault {
  i64 code = 0;                     // 0: none
  const char* message = nullptr;    // null: a fault without a message of its own
};

First_fault first_fault(const Array2<i64>& pedigree, const G5vaig_args& args, i64 first, i64 n) {
  const i64 ngroups = args.ngroups;
  auto gender = [&](i64 j) { return (*args.gender)(j); };
  First_fault out;
  for (i64 k = first; k <= n && out.code == 0; ++k) {
    const i64 m = pedigree(2, k);
    const i64 f = pedigree(3, k);
    if (ngroups > 0 && m == 0) {
      out.message = "Missing id in pedigree.";
    } else if (k <= std::max(m, f) || m < 0 || f < 0) {
      // A code equal to the identity's own would make it its own ancestor.
      out.message = "Pedigree not sorted properly, Use !SORT.";
    } else if (args.inbred_lines) {
      if (m > 0 && m == f) out.message = "Selfing not allowed with inbred lines.";
    } else if (args.sex_linked) {
      const i64 g = gender(k);
      if (g != gender_male && g != gender_female) {
        out.message = "Invalid Sex Code in pedigree field 4.";
      } else if ((m > ngroups && gender(m) != gender_male) || (f > ngroups && gender(f) != gender_female)) {
        out.code = k;
      }
    }
    if (out.message != nullptr) out.code = k;
  }
  return out;
}

// Parents, and the weights by which each identity passes its share to
// them when it is an ancestor (groups pass nothing); identities after
// `last` get no parents.
void set_up_nodes(Array1<detail::Ainv_node>& node, const Array2<i64>& pedigree, const G5vaig_args& args,
                  G5vllin_weights base, i64 first, i64 last) {
  const bool traces = !args.inbred_lines;
  const double s = args.selfing;
  for (i64 j = 1; j <= args.n; ++j) {
    detail::Ainv_node& nd = node(j);
    nd.m = static_cast<std::int32_t>(j <= last ? pedigree(2, j) : 0);
    nd.f = static_cast<std::int32_t>(j <= last ? pedigree(3, j) : 0);
    if (j < first || j > last || !traces) continue;
    const i64 m = nd.m;
    const i64 f = nd.f;
    const G5vllin_weights w = args.sex_linked ? gender_weights((*args.gender)(j)) : base;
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
}

// Each identity's D and F from its parents' coancestry by the rules of its
// mode, with Q(k,k), the diagonal of A = L D L' that later identities'
// inbreeding is traced from. Parents are settled before their progeny.
class Identity_rules {
 public:
  Identity_rules(const G5vaig_args& args, const Array2<i64>& pedigree, Array1<detail::Ainv_node>& node,
                 Array1<double>& inbreeding, const Array1<double>& levels, i64 first)
      : args_(args), pedigree_(pedigree), node_(node), inbreeding_(inbreeding), levels_(levels), first_(first) {}

  void settle(i64 k, double cross_mf);

 private:
  double inbred_lines_d(i64 m, i64 f);
  // D (first) and F (second) of the standard mode and its selfing and
  // second-parent variants; `traced(start, d)` traces F from k's parents.
  template <class Traced>
  std::pair<double, double> standard_rules(i64 k, Traced&& traced);

  const G5vaig_args& args_;
  const Array2<i64>& pedigree_;
  Array1<detail::Ainv_node>& node_;
  Array1<double>& inbreeding_;
  const Array1<double>& levels_;
  i64 first_;
  std::vector<std::pair<i64, i64>> line_pairs_;
  std::vector<double> line_weights_;
};

double Identity_rules::inbred_lines_d(i64 m, i64 f) {
  const bool has_m = m > 0;
  const bool has_f = f > 0;
  if (!has_m && !has_f) return 2.0;
  if (has_m != has_f) return 1.5;
  return 1.0 - line_coancestry(pedigree_, args_.ngroups, m, f, line_pairs_, line_weights_);
}

template <class Traced>
std::pair<double, double> Identity_rules::standard_rules(i64 k, Traced&& traced) {
  const detail::Ainv_node& nd = node_(k);
  const i64 m = nd.m;
  const i64 f = nd.f;
  const bool has_m = m > 0;
  const bool has_f = f > 0;
  const double Fm = inbreeding_(m);
  const double Ff = inbreeding_(f);
  const double c = args_.second_parent_coefficient;
  const double s = args_.selfing;
  const double v = args_.inbred_lines ? args_.inbred_value : 0.0;
  const bool lev = args_.selfing_levels;
  const double x = lev ? levels_(k) : 0.0;
  const bool both = has_m && has_f;
  const bool one = has_m != has_f;
  const double traced_start = c > 0.0 ? -0.5 - c : -1.0;
  // Consecutive full sibs share their inbreeding.
  const bool full_sib =
      !lev && both && k > first_ && pedigree_(2, k - 1) == m && pedigree_(3, k - 1) == f;
  double d = 1.0;
  auto traced_or_sib = [&](double start) { return full_sib ? cap(inbreeding_(k - 1)) : traced(start, d); };
  if (!has_m && !has_f && lev && x > 0.0 && x <= 1.0) {
    return {1.0 + x, cap(x)};
  } else if (!has_m && !has_f && lev && x > 1.0) {
    const double p = half_power(std::min(static_cast<i64>(x), max_tabulated_generations));
    return {2.0 - p, cap(1.0 - p)};
  } else if (!has_m && !has_f) {
    return {1.0, 0.0};
  } else if (has_f && !has_m && lev) {
    const double G = level_g(x);
    return {0.75 - 0.25 * Ff + G, cap(G)};
  } else if (has_m && !has_f && s > 0.0) {
    return {1.0 - (1.0 + s * s) * (1.0 + Fm) / 4.0, cap(s * (1.0 + Fm) / 2.0)};
  } else if (has_m && !has_f && lev) {
    const double G = level_g(x);
    return {0.75 - 0.25 * Fm + G, cap(G)};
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
    return {d0 - f0 + (1.0 - 2.0 * c) * h, cap(h)};
  } else if (one && args_.second_parent_mode && c > 0.0) {
    d = 1.0;
    if (has_m) d -= 0.25 * (1.0 + Fm);
    if (has_f) d -= c * c * (1.0 + Ff);
    return {d, cap(v)};
  } else if (both && args_.second_parent_mode && c > 0.0) {
    d = 1.0 - 0.25 * (1.0 + Fm) - c * c * (1.0 + Ff);
    return {d, traced_or_sib(-0.5 - c)};
  } else if (args_.second_parent_mode) {
    d = (11.0 - Ff - 4.0 * Fm) / 16.0;
    return {d, one ? cap(v) : traced_or_sib(-1.0)};
  } else if (one) {
    return {0.5 - 0.25 * (Fm + Ff), cap(v)};
  }
  d = 0.5 - 0.25 * (Fm + Ff);
  return {d, traced_or_sib(traced_start)};
}

void Identity_rules::settle(i64 k, double cross_mf) {
  detail::Ainv_node& nd = node_(k);
  const i64 m = nd.m;
  const i64 f = nd.f;
  const bool has_m = m > 0;
  const bool has_f = f > 0;
  const double Ff = inbreeding_(f);
  const double c = args_.second_parent_coefficient;
  // Of k's parents, as its own inbreeding is traced.
  const double parents_q =
      nd.tm * nd.tm * node_(m).q + nd.tf * nd.tf * node_(f).q + 2.0 * nd.tm * nd.tf * cross_mf;
  auto traced = [&](double start, double d_now) { return start + std::max(d_now, ainv_min_variance) + parents_q; };
  double d = 1.0;
  double Fk = 0.0;
  if (args_.inbred_lines) {
    d = inbred_lines_d(m, f);
    Fk = cap(args_.inbred_value);
  } else if (args_.sex_linked) {
    const i64 g = (*args_.gender)(k);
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
    std::tie(d, Fk) = standard_rules(k, traced);
  }
  inbreeding_(k) = Fk;
  nd.d = std::max(d, ainv_min_variance);
  nd.q = nd.d + parents_q;
}

// The largest distance in codes from a traced identity to a known parent.
i64 largest_parent_lag(const Array1<detail::Ainv_node>& node, i64 ngroups, i64 first, i64 last) {
  i64 lag = 0;
  for (i64 k = first; k <= last; ++k) {
    const detail::Ainv_node& nd = node(k);
    if (nd.m > ngroups) lag = std::max(lag, k - nd.m);
    if (nd.f > ngroups) lag = std::max(lag, k - nd.f);
  }
  return lag;
}

// Settles the identities in code order, their parents' coancestry from the
// window of recent identities. False when the window cannot be allocated.
bool settle_by_window(Error_handler& errh, Identity_rules& rules, const Array1<detail::Ainv_node>& node,
                      i64 ngroups, i64 first, i64 last, i64 slots) {
  // Only parents are ever looked up: the others get no row.
  std::vector<std::int32_t> last_child(static_cast<std::size_t>(last + 1), 0);
  for (i64 k = first; k <= last; ++k) {
    const detail::Ainv_node& nd = node(k);
    if (nd.m > ngroups) last_child[static_cast<std::size_t>(nd.m)] = static_cast<std::int32_t>(k);
    if (nd.f > ngroups) last_child[static_cast<std::size_t>(nd.f)] = static_cast<std::int32_t>(k);
  }
  detail::Window_coancestries window;
  if (!window.allocate(slots, last_child)) {
    eht_add_alloc_fail(errh, slots * slots);
    return false;
  }
  for (i64 k = first; k <= last; ++k) {
    const detail::Ainv_node& nd = node(k);
    const bool mating = nd.m > ngroups && nd.f > ngroups && nd.m != nd.f;
    rules.settle(k, mating ? window.pair(nd.m, nd.f) : 0.0);
    if (last_child[static_cast<std::size_t>(k)] == 0) continue;
    const i64 m = nd.m > ngroups ? nd.m : 0;
    const i64 f = nd.f > ngroups && nd.tf != 0.0 ? nd.f : 0;
    window.add(k, m, nd.tm, f, nd.tf, nd.q);
  }
  return true;
}

// The cross coancestries of the matings among the identities at positions
// lo..hi of the depth order (cross, by position from lo; 0 where there is
// no mating of two distinct traced parents).
void depth_coancestries(detail::Coancestry_work& work, const Array1<detail::Ainv_node>& node,
                        const detail::Depth_order& order, i64 ngroups, i64 lo, i64 hi, std::vector<double>& cross) {
  // Ordered by male, then female parent: both codes (below 2^31) in one
  // key, so that the sort compares one integer.
  struct Mating {
    std::uint64_t key;
    i64 position;  // in the depth
    i64 m() const { return static_cast<i64>(key >> 32); }
    i64 f() const { return static_cast<i64>(key & 0xffffffffU); }
  };
  std::vector<Mating> matings;
  for (i64 i = lo; i <= hi; ++i) {
    const detail::Ainv_node& nd = node(order.identity(i));
    if (nd.m > ngroups && nd.f > ngroups && nd.m != nd.f)
      matings.push_back({(static_cast<std::uint64_t>(nd.m) << 32) | static_cast<std::uint64_t>(nd.f), i - lo});
  }
  std::sort(matings.begin(), matings.end(), [](const Mating& x, const Mating& y) { return x.key < y.key; });
  // Male parents in blocks that share one walk; each distinct mate of a
  // male parent is asked for once. (One walk shared by all blocks of a
  // depth does not pay: even in deep pedigrees a block reaches about half
  // the depth's ancestors.)
  std::vector<i64> sires;
  std::vector<std::pair<std::size_t, i64>> pairs;
  std::vector<double> q;
  for (std::size_t i = 0; i < matings.size();) {
    sires.clear();
    pairs.clear();
    std::size_t j = i;
    while (j < matings.size() && (sires.size() < detail::Coancestry_work::lanes || matings[j].m() == sires.back())) {
      if (sires.empty() || sires.back() != matings[j].m()) {
        sires.push_back(matings[j].m());
      } else if (matings[j].f() == matings[j - 1].f()) {
        ++j;
        continue;
      }
      pairs.emplace_back(sires.size() - 1, matings[j].f());
      ++j;
    }
    work.sires_coancestries(sires, pairs, q);
    std::size_t p = 0;
    for (std::size_t t = i; t < j; ++t) {
      while (sires[pairs[p].first] != matings[t].m() || pairs[p].second != matings[t].f()) ++p;
      cross[static_cast<std::size_t>(matings[t].position)] = q[p];
    }
    i = j;
  }
}

// Settles the identities depth by depth: the cross coancestries of a
// depth's parents, then its identities in code order.
bool settle_by_depth(Error_handler& errh, Identity_rules& rules, Array1<detail::Ainv_node>& node, i64 ngroups,
                     i64 first, i64 last, bool traces) {
  detail::Depth_order order;
  if (!detail::depth_order(errh, node, ngroups, first, last, order)) return false;
  detail::Coancestry_work work(node, ngroups, order.max_depth);
  std::vector<double> cross;
  for (i64 depth = 1; depth <= order.max_depth; ++depth) {
    const i64 lo = order.start(depth);
    const i64 hi = order.start(depth + 1) - 1;
    cross.assign(static_cast<std::size_t>(hi - lo + 1), 0.0);
    if (traces) depth_coancestries(work, node, order, ngroups, lo, hi, cross);
    for (i64 i = lo; i <= hi; ++i) {
      rules.settle(order.identity(i), cross[static_cast<std::size_t>(i - lo)]);
      work.settled(order.identity(i));
    }
  }
  return true;
}

// Groups without progeny: dropped, or turned into a constraint on the
// groups since the last constraint.
void resolve_empty_groups(Error_handler& errh, Sparse_mtx_llist& store, G5vaig_args& args) {
  const double offset = args.group_offset;
  if (offset != 0.0 && offset != -1.0) return;
  const i64 ngroups = args.ngroups;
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

  // 1. The first fault.
  const First_fault fault = first_fault(pedigree, args, first, n);
  const i64 last = fault.code > 0 ? fault.code - 1 : n;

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
  const bool traces = !args.inbred_lines;

  if (args.selfing_levels) {
    for (i64 i = 1; i <= n; ++i) {
      levels(i) = inbreeding(i);
      inbreeding(i) = 0.0;
    }
  }
  for (i64 i = 0; i <= ngroups; ++i) inbreeding(i) = -1.0;
  set_up_nodes(node, pedigree, args, base, first, last);

  // 2. D, F and Q of every identity, by the window when the largest
  // distance in codes to a known parent is small against the pedigree and
  // the window fits, otherwise depth by depth.
  Identity_rules rules(args, pedigree, node, inbreeding, levels, first);
  const i64 lag = traces ? largest_parent_lag(node, ngroups, first, last) : 0;
  const i64 slots = detail::Window_coancestries::slots_for(lag);
  const bool by_window =
      traces && (args.route == Coancestry_route::window ||
                 (args.route == Coancestry_route::automatic && slots <= ainv_max_window && 16 * slots <= last - first + 1));
  const bool settled = by_window ? settle_by_window(errh, rules, node, ngroups, first, last, slots)
                                 : settle_by_depth(errh, rules, node, ngroups, first, last, traces);
  if (!settled) return;

  // 3. log det A, the store, the groups.
  double logdet = 0.0;
  const double offset = args.group_offset;
  if (offset > 0.0) logdet = -static_cast<double>(ngroups) * std::log(offset);
  for (i64 k = first; k <= last; ++k) logdet += -std::log(1.0 / node(k).d);
  args.logdet = logdet;

  // The parent weights of each identity's contributions.
  const double s = args.selfing;
  auto contribution = [&](i64 k) {
    const detail::Ainv_node& nd = node(k);
    detail::Ainv_contribution ct{.alpha = 1.0 / nd.d, .a = base.a, .b = base.b};
    if (args.inbred_lines) return ct;
    if (args.sex_linked) {
      const G5vllin_weights g = gender_weights((*args.gender)(k));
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
  if (fault.code > 0) {
    if (fault.message != nullptr) eht_add(errh, fault.message, etype_error);
    args.fault = fault.code;
    return;
  }
  resolve_empty_groups(errh, store, args);
}

}  // namespace tarvex
