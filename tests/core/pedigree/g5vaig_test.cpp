// The A-inverse kernel against the tabular method: for each mode (standard,
// second parent weighted 0.25, partial selfing, selfing generations, inbred
// lines, sex-linked, genetic groups) the stored inverse equals the inverse
// of the tabular A, the inbreeding equals diag(A) - 1 and the log-determinant
// log det A, to 1e-10; then the group post-pass, the faults and the
// sequence errors of the contribution routine.
#include "pedigree/g5vaig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/pedigree/pedigree_reference.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using testing_dense::Dense;
using testing_pedigree::Parents;
using testing_pedigree::Weights;
namespace tp = testing_pedigree;

constexpr double tol = 1e-10;

struct Kernel_run {
  Error_handler errh;
  Sparse_mtx_llist store;
  Array1<double> F;
  G5vaig_args args;
  Dense ainv;
  bool well_formed = false;
};

// Runs the kernel once with the route of `args`.
Kernel_run run_route(const std::vector<Parents>& p, G5vaig_args args, const std::vector<double>& levels,
                     const std::vector<i64>& gender) {
  Kernel_run r;
  const i64 n = static_cast<i64>(p.size());
  args.n = n;
  r.F = Array1<double>(0, n, 0.0);
  for (std::size_t i = 0; i < levels.size(); ++i) r.F(static_cast<i64>(i) + 1) = levels[i];
  Array1<i64> g = Array1<i64>::from(gender);
  if (!gender.empty()) args.gender = &g;
  const Array2<i64> ped = tp::kernel_pedigree(p);
  g5vaig(r.errh, r.store, ped, r.F, args);
  args.gender = nullptr;
  r.args = args;
  if (args.fault == 0 && !r.errh.terminate) r.ainv = tp::from_linked_list(r.store, n, r.well_formed);
  return r;
}

// The two ways of finding the parents' coancestries give one result to
// rounding: the same fault, messages, group count, inbreeding, log det and
// inverse.
void expect_same_results(const Kernel_run& x, const Kernel_run& y, double within) {
  EXPECT_EQ(x.args.fault, y.args.fault);
  EXPECT_EQ(x.args.ngroups, y.args.ngroups);
  EXPECT_EQ(x.errh.terminate, y.errh.terminate);
  ASSERT_EQ(x.errh.count, y.errh.count);
  for (i64 i = 1; i <= x.errh.count; ++i) EXPECT_EQ(x.errh.message(i).message, y.errh.message(i).message);
  EXPECT_NEAR(x.args.logdet, y.args.logdet, within * std::max(1.0, std::fabs(x.args.logdet)));
  ASSERT_EQ(x.F.size(), y.F.size());
  for (i64 k = 0; k < x.F.size(); ++k) EXPECT_NEAR(x.F(k), y.F(k), within) << "identity " << k;
  EXPECT_EQ(x.well_formed, y.well_formed);
  if (x.well_formed && y.well_formed) {
    EXPECT_LT(tp::max_difference(x.ainv, y.ainv), within);
  }
}

// Runs the kernel; `levels` (selfing generations) and `gender` are 1..n when
// given. Unless a route is asked for, both routes are run as well and must
// agree with the automatic one to 1e-12.
Kernel_run run(const std::vector<Parents>& p, G5vaig_args args, const std::vector<double>& levels = {},
               const std::vector<i64>& gender = {}) {
  Kernel_run r = run_route(p, args, levels, gender);
  if (args.route == Coancestry_route::automatic) {
    for (const Coancestry_route route : {Coancestry_route::by_depth, Coancestry_route::window}) {
      SCOPED_TRACE(route == Coancestry_route::window ? "window route" : "route by depth");
      G5vaig_args forced = args;
      forced.route = route;
      expect_same_results(r, run_route(p, forced, levels, gender), 1e-12);
    }
  }
  return r;
}

void expect_matches(const Kernel_run& r, const Dense& a, const std::vector<double>& inbreeding) {
  ASSERT_EQ(r.args.fault, 0);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_TRUE(r.well_formed) << "rows must run in ascending column order and end at the diagonal";
  EXPECT_LT(tp::max_difference(r.ainv, tp::inverse(a)), tol);
  EXPECT_NEAR(r.args.logdet, testing_dense::cholesky_logdet(a), tol);
  EXPECT_EQ(r.F(0), -1.0);
  for (std::size_t k = 0; k < inbreeding.size(); ++k)
    EXPECT_NEAR(r.F(static_cast<i64>(k) + 1), inbreeding[k], tol) << "identity " << k + 1;
}

std::vector<double> diag_minus_one(const Dense& a) {
  std::vector<double> f;
  for (i64 k = 1; k <= a.n; ++k) f.push_back(a(k, k) - 1.0);
  return f;
}

// Founders, unknown parents, full sibs, full-sib and back-cross matings,
// selfing, a random pedigree with each.
std::vector<Parents> founders_and_unknown() { return {{0, 0}, {0, 0}, {1, 0}, {0, 2}, {3, 4}, {1, 2}}; }
std::vector<Parents> inbred_family() {
  return {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {1, 5}, {5, 6}, {5, 6}, {7, 8}, {0, 9}, {9, 10}};
}
std::vector<Parents> selfed_lines() { return {{0, 0}, {1, 1}, {2, 2}, {1, 3}, {4, 4}, {5, 3}, {6, 6}}; }
std::vector<Parents> random_pedigree(unsigned seed, i64 n) {
  std::mt19937_64 rng(seed);
  std::vector<Parents> p;
  for (i64 k = 1; k <= n; ++k) {
    std::uniform_int_distribution<i64> earlier(0, k - 1);
    Parents q{earlier(rng), earlier(rng)};
    if (k > 3 && rng() % 9 == 0) q.f = q.m;  // some selfing
    if (k > 2 && rng() % 7 == 0) q = p[static_cast<std::size_t>(k - 2)];  // some full sibs
    p.push_back(q);
  }
  return p;
}

// Generations of 40 with three male parents each, one of them popular, the
// female parents drawn from the generation before; some parents unknown.
std::vector<Parents> generations(unsigned seed, i64 count) {
  std::mt19937_64 rng(seed);
  std::vector<Parents> p(40);
  for (i64 g = 1; g < count; ++g) {
    const i64 prev = (g - 1) * 40;
    std::uniform_int_distribution<i64> in_prev(prev + 1, prev + 40);
    const i64 sires[3] = {in_prev(rng), in_prev(rng), in_prev(rng)};
    for (i64 i = 0; i < 40; ++i) {
      Parents q{sires[rng() % 4 == 0 ? 1 + rng() % 2 : 0], in_prev(rng)};
      if (rng() % 10 == 0) q.m = 0;
      if (rng() % 12 == 0) q.f = 0;
      p.push_back(q);
    }
  }
  return p;
}

// Discrete generations of `per_generation` identities in which `sires`
// male parents drawn from the previous generation sire all progeny: with
// many sires a depth's male parents take several blocks of the walk.
std::vector<Parents> wide_generations(unsigned seed, i64 count, i64 per_generation, i64 sires) {
  std::mt19937_64 rng(seed);
  std::vector<Parents> p(static_cast<std::size_t>(per_generation));
  for (i64 g = 1; g < count; ++g) {
    const i64 prev = (g - 1) * per_generation;
    std::uniform_int_distribution<i64> in_prev(prev + 1, prev + per_generation);
    std::vector<i64> chosen;
    for (i64 s = 0; s < sires; ++s) chosen.push_back(in_prev(rng));
    for (i64 i = 0; i < per_generation; ++i) {
      Parents q{chosen[rng() % chosen.size()], in_prev(rng)};
      if (rng() % 20 == 0) q.m = 0;
      if (rng() % 25 == 0) q.f = 0;
      p.push_back(q);
    }
  }
  return p;
}

TEST(G5vaig, StandardModeMatchesTabularInverse) {
  struct Case {
    std::string name;
    std::vector<Parents> p;
  };
  const std::vector<Case> cases = {{"founders and unknown parents", founders_and_unknown()},
                                   {"inbreeding", inbred_family()},
                                   {"selfing", selfed_lines()},
                                   {"random 1", random_pedigree(1, 40)},
                                   {"random 2", random_pedigree(2, 60)},
                                   {"random 3", random_pedigree(3, 80)},
                                   {"generations with popular sires", generations(5, 7)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dense a = tp::standard_a(c.p);
    expect_matches(run(c.p, {}), a, diag_minus_one(a));
  }
}

// Overlapping generations: after `founders` founders each identity's
// parents are drawn from the `window` identities before it; some parents
// unknown, some selfed, some full sibs of the identity before.
std::vector<Parents> overlapping(unsigned seed, i64 n, i64 founders, i64 window) {
  std::mt19937_64 rng(seed);
  std::vector<Parents> p(static_cast<std::size_t>(founders));
  for (i64 k = founders + 1; k <= n; ++k) {
    std::uniform_int_distribution<i64> recent(std::max<i64>(1, k - window), k - 1);
    Parents q{recent(rng), recent(rng)};
    if (rng() % 15 == 0) q.m = 0;
    if (rng() % 20 == 0) q.f = 0;
    if (rng() % 25 == 0) q.f = q.m;
    if (rng() % 8 == 0 && k > founders + 1) q = p[static_cast<std::size_t>(k - 2)];
    p.push_back(q);
  }
  return p;
}

// The window route on its own against the tabular inverse: windows narrower
// and wider than a block of pending columns, rings that wrap many times, and
// a window as wide as the pedigree.
TEST(G5vaig, WindowRouteMatchesTabularInverse) {
  struct Case {
    std::string name;
    std::vector<Parents> p;
  };
  const std::vector<Case> cases = {{"window of 1", overlapping(11, 120, 1, 1)},
                                   {"window of 3", overlapping(12, 150, 3, 3)},
                                   {"window of 31", overlapping(13, 200, 10, 31)},
                                   {"window of 32", overlapping(14, 200, 10, 32)},
                                   {"window of 33", overlapping(15, 220, 40, 33)},
                                   {"window of 70", overlapping(16, 260, 20, 70)},
                                   {"random parents", random_pedigree(17, 90)},
                                   {"generations with popular sires", generations(18, 6)},
                                   {"founders and unknown parents", founders_and_unknown()},
                                   {"inbreeding", inbred_family()},
                                   {"selfing", selfed_lines()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dense a = tp::standard_a(c.p);
    expect_matches(run_route(c.p, {.route = Coancestry_route::window}, {}, {}), a, diag_minus_one(a));
  }
}

TEST(G5vaig, WindowRouteWithGroupsAndUnknownParents) {
  // Three groups, then overlapping generations whose unknown parents are
  // groups; one more identity with an unknown parent.
  std::vector<Parents> p = {{0, 0}, {0, 0}, {0, 0}};
  std::mt19937_64 rng(21);
  for (i64 k = 4; k <= 150; ++k) {
    std::uniform_int_distribution<i64> recent(std::max<i64>(4, k - 25), k - 1);
    const i64 group = 1 + static_cast<i64>(rng() % 3);
    Parents q{k <= 10 || rng() % 9 == 0 ? group : recent(rng), k <= 12 || rng() % 11 == 0 ? group : recent(rng)};
    p.push_back(q);
  }
  for (const double offset : {2.0, 1.0}) {
    SCOPED_TRACE(offset);
    std::vector<double> f;
    const Dense a = tp::grouped_a(p, 3, offset, f);
    const Kernel_run r = run(p, {.group_offset = offset, .ngroups = 3});
    expect_matches(r, a, f);
    expect_matches(run_route(p, {.group_offset = offset, .route = Coancestry_route::window, .ngroups = 3}, {}, {}),
                   a, f);
  }
}

// Medium pedigrees, beyond what a dense reference can take: the two routes
// agree to 1e-12 on overlapping generations (where the automatic choice is
// the window) and on discrete generations, in the standard, second-parent
// and sex-linked modes.
TEST(G5vaig, RoutesAgreeOnMediumPedigrees) {
  struct Case {
    std::string name;
    std::vector<Parents> p;
    G5vaig_args args;
  };
  const std::vector<Case> cases = {
      {"overlapping", overlapping(31, 6000, 200, 200), {}},
      {"overlapping, second parent", overlapping(32, 4000, 100, 150), {.second_parent_mode = true}},
      {"overlapping, partial selfing", overlapping(33, 4000, 100, 150), {.selfing = 0.2}},
      {"discrete generations", generations(34, 60), {}},
      {"discrete generations, many sires", wide_generations(35, 12, 400, 90), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    G5vaig_args depth = c.args;
    depth.route = Coancestry_route::by_depth;
    G5vaig_args window = c.args;
    window.route = Coancestry_route::window;
    const Kernel_run x = run_route(c.p, depth, {}, {});
    const Kernel_run y = run_route(c.p, window, {}, {});
    ASSERT_EQ(x.args.fault, 0);
    expect_same_results(x, y, 1e-12);
    // Inbreeding is there to be found.
    double largest = 0.0;
    for (i64 k = 1; k <= x.F.ubound(); ++k) largest = std::max(largest, x.F(k));
    EXPECT_GT(largest, 0.1);
  }
  // Sex-linked: genders alternate, male parents are males, female parents females.
  {
    std::mt19937_64 rng(35);
    const i64 n = 3000;
    std::vector<Parents> p(130);
    std::vector<i64> g;
    for (i64 k = 1; k <= n; ++k) g.push_back(k % 2 == 1 ? gender_male : gender_female);
    for (i64 k = 131; k <= n; ++k) {
      std::uniform_int_distribution<i64> back(1, 60);
      i64 m = k - 2 * back(rng) + 1;  // odd below k
      i64 f = k - 2 * back(rng);
      if (m % 2 == 0) m -= 1;
      if (f % 2 == 1) f -= 1;
      p.push_back({rng() % 20 == 0 ? 0 : m, rng() % 30 == 0 ? 0 : f});
    }
    const Kernel_run x = run_route(p, {.sex_linked = true, .route = Coancestry_route::by_depth}, {}, g);
    const Kernel_run y = run_route(p, {.sex_linked = true, .route = Coancestry_route::window}, {}, g);
    ASSERT_EQ(x.args.fault, 0);
    expect_same_results(x, y, 1e-12);
  }
}

TEST(G5vaig, TwoUnrelatedParentsGiveTheClosedFormValues) {
  const Kernel_run r = run({{0, 0}, {0, 0}, {1, 2}}, {});
  ASSERT_TRUE(r.well_formed);
  EXPECT_EQ(r.ainv(1, 1), 1.5);
  EXPECT_EQ(r.ainv(2, 2), 1.5);
  EXPECT_EQ(r.ainv(2, 1), 0.5);
  EXPECT_EQ(r.ainv(3, 1), -1.0);
  EXPECT_EQ(r.ainv(3, 2), -1.0);
  EXPECT_EQ(r.ainv(3, 3), 2.0);
  EXPECT_NEAR(r.args.logdet, std::log(0.5), 1e-15);
  for (i64 k = 1; k <= 3; ++k) EXPECT_EQ(r.F(k), 0.0);
  // Row 3 holds columns 1, 2 and its diagonal, in that order.
  i64 e = 3;
  std::vector<i64> cols;
  for (; e > 0; e = r.store.IX(2, e)) cols.push_back(r.store.IX(1, e));
  EXPECT_EQ(cols, (std::vector<i64>{1, 2, 3}));
}

TEST(G5vaig, FullSibsShareTheirInbreedingAndSelfingHalvesTheGap) {
  // 3 is a full-sib mating; 4, 5, 6 its offspring; 7 a selfed offspring of 3.
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {3, 4}, {3, 4}, {5, 5}};
  const Kernel_run r = run(p, {});
  ASSERT_EQ(r.args.fault, 0);
  EXPECT_EQ(r.F(5), 0.25);
  EXPECT_EQ(r.F(6), r.F(5));
  EXPECT_EQ(r.F(7), r.F(5));
  EXPECT_NEAR(r.F(8), (1.0 + r.F(5)) / 2.0, 1e-15);
}

TEST(G5vaig, SecondParentWeightedOneQuarter) {
  // Male parent and maternal grandsire: A(k, j) = A(m, j)/2 + A(f, j)/4.
  for (const auto& p : {inbred_family(), selfed_lines(), random_pedigree(4, 50), generations(6, 5)}) {
    const Dense a = tp::tabular(
        p, [](i64) { return Weights{0.5, 0.25}; },
        [&](i64 k, const Dense& t) {
          const Parents& q = p[static_cast<std::size_t>(k - 1)];
          return 1.0 + (q.m > 0 && q.f > 0 ? 0.25 * t(q.m, q.f) : 0.0);
        });
    expect_matches(run(p, {.second_parent_mode = true}), a, diag_minus_one(a));
  }
}

TEST(G5vaig, PartialSelfingOfIdentitiesWithoutFemaleParent) {
  const double s = 0.3;
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {1, 0}, {3, 2}, {4, 0}, {5, 0}, {6, 3}, {7, 7}, {0, 8}, {8, 0}};
  auto male_only = [&](i64 k) {
    const Parents& q = p[static_cast<std::size_t>(k - 1)];
    return q.m > 0 && q.f == 0;
  };
  const Dense a = tp::tabular(
      p, [&](i64 k) { return male_only(k) ? Weights{(1.0 + s) / 2.0, 0.5} : Weights{}; },
      [&](i64 k, const Dense& t) {
        const Parents& q = p[static_cast<std::size_t>(k - 1)];
        if (male_only(k)) return 1.0 + s * t(q.m, q.m) / 2.0;
        return 1.0 + (q.m > 0 && q.f > 0 ? 0.5 * t(q.m, q.f) : 0.0);
      });
  expect_matches(run(p, {.selfing = s}), a, diag_minus_one(a));
}

TEST(G5vaig, SelfingGenerationsPerIdentity) {
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {0, 0}, {1, 2}, {1, 2}, {4, 0}, {0, 5}, {6, 7}, {8, 8}, {5, 9}};
  const std::vector<double> x = {0.3, 12.0, 0.0, 0.0, 3.0, 0.25, 2.5, 0.1, 0.0, 1.5};
  auto G = [](double v) { return v < 1.0 ? v : 1.0 - std::ldexp(1.0, -static_cast<int>(v)); };
  const Dense a = tp::tabular(
      p, [](i64) { return Weights{}; },
      [&](i64 k, const Dense& t) {
        const Parents& q = p[static_cast<std::size_t>(k - 1)];
        const double v = x[static_cast<std::size_t>(k - 1)];
        if (q.m == 0 && q.f == 0) {
          if (v > 1.0) return 2.0 - std::ldexp(1.0, -std::min(static_cast<int>(v), 10));
          return 1.0 + v;
        }
        if (q.m == 0 || q.f == 0) return 1.0 + G(v);
        const double f0 = 0.5 * t(q.m, q.f);
        const int gens = static_cast<int>(v);
        double h = f0;
        if (gens >= 1) {
          for (int i = 0; i < gens; ++i) h = (h + 1.0) / 2.0;
        } else {
          h = std::max(f0, v);
        }
        return 1.0 + h;
      });
  expect_matches(run(p, {.selfing_levels = true}, x), a, diag_minus_one(a));
}

TEST(G5vaig, SelfingLevelsOnFounders) {
  // 12 generations count as 10; a level of exactly 1 is full inbreeding.
  const Kernel_run r = run({{0, 0}, {0, 0}, {0, 0}}, {.selfing_levels = true}, {12.0, 0.3, 1.0});
  ASSERT_EQ(r.args.fault, 0);
  EXPECT_EQ(r.F(1), 1.0 - std::ldexp(1.0, -10));
  EXPECT_EQ(r.F(2), 0.3);
  EXPECT_EQ(r.F(3), ainv_max_inbreeding);
  EXPECT_NEAR(r.ainv(2, 2), 1.0 / 1.3, 1e-15);
  EXPECT_EQ(r.ainv(3, 3), 0.5);
}

TEST(G5vaig, InbredLines) {
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {0, 0}, {1, 0}, {1, 2}, {5, 3}, {5, 6}, {6, 7}, {4, 8}};
  const Dense a = tp::tabular(p, [](i64) { return Weights{}; }, [](i64, const Dense&) { return 2.0; });
  const Kernel_run r = run(p, {.inbred_lines = true, .inbred_value = 0.95});
  expect_matches(r, a, std::vector<double>(p.size(), 0.95));
  // A founder line has variance 2.
  const Kernel_run founders = run({{0, 0}}, {.inbred_lines = true, .inbred_value = 0.95});
  EXPECT_EQ(founders.ainv(1, 1), 0.5);
}

TEST(G5vaig, SexLinkedRelationship) {
  // gender 1 male, 2 female; a male takes his X from his dam only.
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {4, 3}, {0, 3}, {4, 0}, {0, 5}, {4, 8}, {4, 9}, {10, 9}};
  const std::vector<i64> g = {1, 2, 2, 1, 2, 1, 2, 2, 2, 1, 2};
  auto male = [&](i64 k) { return g[static_cast<std::size_t>(k - 1)] == gender_male; };
  const Dense a = tp::tabular(
      p, [&](i64 k) { return male(k) ? Weights{0.0, 0.5} : Weights{1.0, 0.5}; },
      [&](i64 k, const Dense& t) {
        const Parents& q = p[static_cast<std::size_t>(k - 1)];
        if (male(k)) return 0.5;
        return 1.0 + (q.m > 0 && q.f > 0 ? t(q.m, q.f) : 0.0);
      });
  std::vector<double> f;
  for (i64 k = 1; k <= a.n; ++k) f.push_back(male(k) ? 0.0 : a(k, k) - 1.0);
  const Kernel_run r = run(p, {.sex_linked = true}, {}, g);
  expect_matches(r, a, f);
  EXPECT_GT(r.F(11), 0.0);
  // Founders: a male has variance 0.5, a female 1.
  const Kernel_run founders = run({{0, 0}, {0, 0}}, {.sex_linked = true}, {}, {1, 2});
  EXPECT_EQ(founders.ainv(1, 1), 2.0);
  EXPECT_EQ(founders.ainv(2, 2), 1.0);
}

std::vector<Parents> grouped_pedigree() {
  return {{0, 0}, {0, 0}, {0, 0}, {1, 2}, {1, 3}, {4, 2}, {4, 5}, {6, 7}, {8, 3}, {8, 9}, {5, 1}};
}

TEST(G5vaig, GeneticGroupsWithOffset) {
  const std::vector<Parents> p = grouped_pedigree();
  std::vector<double> f;
  const Dense a = tp::grouped_a(p, 3, 2.0, f);
  const Kernel_run r = run(p, {.group_offset = 2.0, .ngroups = 3});
  expect_matches(r, a, f);
  EXPECT_EQ(r.args.ngroups, 3);
  // The log-determinant starts at -3 ln 2 for the groups.
  const Kernel_run r1 = run(p, {.group_offset = 1.0, .ngroups = 3});
  EXPECT_NEAR(r.args.logdet, r1.args.logdet - 3.0 * std::log(2.0), tol);
}

TEST(G5vaig, GeneticGroupsWithoutOffsetLeaveGroupDiagonalsToProgeny) {
  const std::vector<Parents> p = grouped_pedigree();
  std::vector<double> f;
  Dense expected = tp::inverse(tp::grouped_a(p, 3, 1.0, f));
  for (i64 j = 1; j <= 3; ++j) expected(j, j) -= 1.0;
  for (const double offset : {0.0, -1.0}) {
    SCOPED_TRACE(offset);
    const Kernel_run r = run(p, {.group_offset = offset, .ngroups = 3});
    ASSERT_EQ(r.args.fault, 0);
    EXPECT_TRUE(r.well_formed);
    EXPECT_LT(tp::max_difference(r.ainv, expected), tol);
    EXPECT_EQ(r.args.ngroups, 3);
    // 4 and 5 are direct progeny of two groups each.
    ASSERT_EQ(r.errh.count, 2);
    EXPECT_EQ(r.errh.message(1).message, "possible error in genetic group pedigree, 1 direct progeny of groups 1 and 2");
    EXPECT_EQ(r.errh.message(2).message, "possible error in genetic group pedigree, 1 direct progeny of groups 1 and 3");
  }
}

TEST(G5vaig, EmptyGroups) {
  // Groups 1 and 3 have no progeny; 4 is a progeny of group 2 only.
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {0, 0}, {2, 0}, {2, 4}};
  {
    const Kernel_run r = run(p, {.group_offset = 0.0, .ngroups = 3});
    ASSERT_EQ(r.args.fault, 0);
    EXPECT_EQ(r.args.ngroups, 0);
    ASSERT_EQ(r.errh.count, 2);
    EXPECT_EQ(r.errh.message(1).message, "empty Genetic Group 1");
    EXPECT_EQ(r.errh.message(1).etype, etype_note);
    EXPECT_EQ(r.errh.message(2).message, "empty Genetic Group 3 generated a Constraint");
    EXPECT_EQ(r.errh.message(2).etype, etype_notice);
    EXPECT_FALSE(r.errh.terminate);
    ASSERT_TRUE(r.well_formed);
    EXPECT_EQ(r.ainv(3, 1), 1.0);
    EXPECT_EQ(r.ainv(3, 2), 1.0);
    EXPECT_EQ(r.ainv(3, 3), 0.0);
    EXPECT_EQ(r.ainv(1, 1), 0.0);
  }
  {
    const Kernel_run r = run(p, {.group_offset = -1.0, .ngroups = 3});
    EXPECT_EQ(r.args.ngroups, 1);
    EXPECT_EQ(r.errh.count, 0);
  }
  {
    // Groups 2, 3 and 4 are empty: 2 is too early for a constraint, 3 makes
    // one over groups 1 and 2, and 4 comes too soon after it.
    const std::vector<Parents> q = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}};
    const Kernel_run r = run(q, {.group_offset = 0.0, .ngroups = 4});
    ASSERT_EQ(r.errh.count, 3);
    EXPECT_EQ(r.errh.message(1).message, "empty Genetic Group 2");
    EXPECT_EQ(r.errh.message(2).message, "empty Genetic Group 3 generated a Constraint");
    EXPECT_EQ(r.errh.message(3).message, "empty Genetic Group 4");
    EXPECT_EQ(r.args.ngroups, 0);
    ASSERT_TRUE(r.well_formed);
    EXPECT_EQ(r.ainv(3, 1), 1.0);
    EXPECT_EQ(r.ainv(3, 2), 1.0);
    EXPECT_EQ(r.ainv(4, 4), 0.0);
  }
}

TEST(G5vaig, ProgenyOfTwoGroupsIsNoticed) {
  const Kernel_run r = run({{0, 0}, {0, 0}, {2, 1}, {2, 1}, {3, 4}}, {.group_offset = 0.0, .ngroups = 2});
  ASSERT_EQ(r.args.fault, 0);
  ASSERT_GE(r.errh.count, 1);
  EXPECT_EQ(r.errh.message(1).message, "possible error in genetic group pedigree, 2 direct progeny of groups 1 and 2");
  EXPECT_EQ(r.errh.message(1).etype, etype_notice);
}

TEST(G5vaig, FaultsStopAtTheIdentity) {
  struct Case {
    std::string name;
    std::vector<Parents> p;
    G5vaig_args args;
    std::vector<i64> gender;
    i64 fault;
    std::string message;  // empty: no message
  };
  const std::vector<Case> cases = {
      {"group pedigree with unknown male", {{0, 0}, {1, 0}, {0, 1}}, {.ngroups = 1}, {}, 3, "Missing id in pedigree."},
      {"parent after progeny", {{0, 0}, {3, 1}, {0, 0}}, {}, {}, 2, "Pedigree not sorted properly, Use !SORT."},
      {"own parent", {{0, 0}, {2, 1}}, {}, {}, 2, "Pedigree not sorted properly, Use !SORT."},
      {"selfing inbred line", {{0, 0}, {1, 1}}, {.inbred_lines = true, .inbred_value = 0.9}, {}, 2,
       "Selfing not allowed with inbred lines."},
      {"sex code", {{0, 0}, {0, 0}}, {.sex_linked = true}, {1, 3}, 2, "Invalid Sex Code in pedigree field 4."},
      {"female as male parent", {{0, 0}, {0, 0}, {2, 1}}, {.sex_linked = true}, {1, 2, 1}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Kernel_run r = run(c.p, c.args, {}, c.gender);
    EXPECT_EQ(r.args.fault, c.fault);
    EXPECT_FALSE(r.errh.terminate);
    if (c.message.empty()) {
      EXPECT_EQ(r.errh.count, 0);
    } else {
      ASSERT_EQ(r.errh.count, 1);
      EXPECT_EQ(r.errh.message(1).message, c.message);
      EXPECT_EQ(r.errh.message(1).etype, etype_error);
      EXPECT_EQ(r.errh.message(1).routine, "G5VAIG");
    }
  }
}

TEST(G5vllin, ParentAfterProgenyIsReportedAndDropped) {
  Error_handler errh;
  Sparse_mtx_llist s;
  spmt_reserve(errh, s, 10, Spmt_reserve_args{.index_fill = 0, .value_fill = r_missing});
  s.LX = 3;
  for (i64 k = 1; k <= 3; ++k) {
    s.IX(1, k) = k;
    s.IX(2, k) = 0;
    s.X(k) = 0.0;
  }
  i64 m = 3;
  i64 f = 1;
  g5vllin(errh, s, 2, m, f, {}, 2.0, false);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(f, 1);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "pedigree (DAM) sequence error (use !SORT qualifier), SIRE set to unknown: 2 3 1");
  EXPECT_FALSE(errh.terminate);
  bool ok = false;
  const Dense d = tp::from_linked_list(s, 3, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(d(2, 2), 2.0);
  EXPECT_EQ(d(1, 1), 0.5);
  EXPECT_EQ(d(2, 1), -1.0);
  i64 m2 = 0;
  i64 f2 = 3;
  g5vllin(errh, s, 1, m2, f2, {}, 1.0, false);
  EXPECT_EQ(errh.message(errh.count).message,
            "pedigree (DAM) sequence error (use !SORT qualifier), DAM set to unknown: 1 0 3");
  EXPECT_EQ(f2, 0);
}

TEST(G5vaig, StoreIsEmptiedAndNothingKeptBetweenCalls) {
  Kernel_run first = run(random_pedigree(7, 30), {});
  ASSERT_EQ(first.args.fault, 0);
  // A second call on the same store gives the same matrix as a fresh one.
  const std::vector<Parents> p = founders_and_unknown();
  Array1<double> F(0, static_cast<i64>(p.size()), 0.0);
  G5vaig_args args{.n = static_cast<i64>(p.size())};
  g5vaig(first.errh, first.store, tp::kernel_pedigree(p), F, args);
  bool ok = false;
  const Dense again = tp::from_linked_list(first.store, args.n, ok);
  EXPECT_TRUE(ok);
  EXPECT_LT(tp::max_difference(again, tp::inverse(tp::standard_a(p))), tol);
}

}  // namespace
}  // namespace tarvex
