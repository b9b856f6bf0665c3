// A-inverse with the inbreeding from relationship columns of the male
// parents. A = T W T' over the pedigree of parents only (each parent renumbered in
// the order it is first met as a parent, which puts parents before their
// progeny): for a male parent p, the column A(., p) is T W T' e_p, a backward
// pass from p (T' e_p, reaching p's ancestors only) scaled by the
// Mendelian-sampling variances W, then a forward pass up to the last female
// parent mated to p. The inbreeding of every progeny of p is half the
// relationship of p with its female parent. Male parents are taken in code
// order, so the inbreeding of every ancestor they reach is known.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <numeric>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "ainv_contributions.hpp"
#include "ainv_kernels.hpp"
#include "g5vaig_worker.hpp"
#include "text_output.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Below this inverse variance the kernel reports the identity (single precision 0.001).
constexpr double small_alpha = static_cast<double>(0.001f);

}  // namespace

void g5vaisic(Error_handler& errh, Sparse_mtx_llist& store, const Array2<std::int64_t>& pedigree,
              Array1<double>& inbreeding, G5vaisic_args& args) {
  spmt_empty(store);
  store.kind = sm_unknown;
  Frame frame(errh, "G5VAISIC");
  const i64 n = args.n;
  const i64 ngroups = args.ngroups;
  args.logdet = 0.0;
  args.fault = 0;
  if (n < 0 || n > detail::ainv_max_identities || pedigree.lbound1() != 1 || pedigree.ubound1() < 3 ||
      pedigree.lbound2() != 1 || pedigree.ubound2() < n || inbreeding.lbound() != 0 || inbreeding.ubound() < n ||
      ngroups < 0 || ngroups > n) {
    eht_add(errh, "the pedigree arrays do not match the number of identities " + to_string_integer_i8b(n),
            etype_internal);
    return;
  }
  auto male = [&](i64 k) { return pedigree(2, k); };
  auto female = [&](i64 k) { return pedigree(3, k); };
  for (i64 k = 1; k <= n; ++k) {
    if (male(k) < 0 || female(k) < 0 || male(k) >= k || female(k) >= k) {
      eht_add(errh, "Pedigree not sorted properly, Use !SORT.", etype_error);
      args.fault = k;
      return;
    }
  }
  for (i64 k = 0; k <= n; ++k) inbreeding(k) = 0.0;
  inbreeding(0) = -1.0;
  auto F = [&](i64 k) -> double& { return inbreeding(k); };

  // Reduced numbers of the parents, their parents' reduced numbers, and for a
  // male parent the last reduced number its column must reach.
  std::vector<i64> reduced, sire_r, dam_r, limit, identity_of, order;
  std::vector<double> msv, R;
  std::vector<char> msv_done;
  if (!eht_try_alloc(errh, 8 * (n + 1), [&] {
        reduced.assign(static_cast<std::size_t>(n + 1), 0);
        identity_of.assign(1, 0);
        for (i64 k = 1; k <= n; ++k)
          for (const i64 p : {male(k), female(k)})
            if (p > 0 && reduced[std::size_t(p)] == 0) {
              reduced[std::size_t(p)] = static_cast<i64>(identity_of.size());
              identity_of.push_back(p);
            }
        const std::size_t np = identity_of.size();
        sire_r.assign(np, 0);
        dam_r.assign(np, 0);
        limit.assign(np, 0);
        msv.assign(np, 0.0);
        msv_done.assign(np, 0);
        R.assign(np, 0.0);
        for (std::size_t r = 1; r < np; ++r) {
          const i64 p = identity_of[r];
          sire_r[r] = male(p) > 0 ? reduced[std::size_t(male(p))] : 0;
          dam_r[r] = female(p) > 0 ? reduced[std::size_t(female(p))] : 0;
          limit[r] = static_cast<i64>(r);
        }
        for (i64 k = 1; k <= n; ++k)
          if (male(k) > 0 && female(k) > 0) {
            const auto rs = std::size_t(reduced[std::size_t(male(k))]);
            limit[rs] = std::max(limit[rs], reduced[std::size_t(female(k))]);
          }
        // Identities by the code of their male parent, stable within a batch.
        order.resize(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), i64{1});
        std::stable_sort(order.begin(), order.end(), [&](i64 x, i64 y) { return male(x) < male(y); });
      }))
    return;

  // The Mendelian-sampling variance of every parent whose code is at most
  // `upto`, once its parents' inbreeding is known.
  std::size_t next_parent = 1;
  std::vector<i64> parents_by_code(identity_of.begin() + 1, identity_of.end());
  std::sort(parents_by_code.begin(), parents_by_code.end());
  auto variances_upto = [&](i64 upto) {
    while (next_parent <= parents_by_code.size() && parents_by_code[next_parent - 1] <= upto) {
      const i64 p = parents_by_code[next_parent - 1];
      const auto r = std::size_t(reduced[std::size_t(p)]);
      msv[r] = 0.5 - 0.25 * (F(male(p)) + F(female(p)));
      msv_done[r] = 1;
      ++next_parent;
    }
  };

  std::size_t b = 0;
  while (b < order.size()) {
    const i64 p = male(order[b]);
    std::size_t e = b;
    while (e < order.size() && male(order[e]) == p) ++e;
    if (p == 0) {
      for (std::size_t i = b; i < e; ++i) F(order[i]) = args.base_inbreeding;
    } else {
      variances_upto(p);
      const i64 rp = reduced[std::size_t(p)];
      R[std::size_t(rp)] = 1.0;
      for (i64 m = rp; m >= 1; --m) {
        double& x = R[std::size_t(m)];
        if (x <= 0.0) continue;
        if (sire_r[std::size_t(m)] > 0) R[std::size_t(sire_r[std::size_t(m)])] += 0.5 * x;
        if (dam_r[std::size_t(m)] > 0) R[std::size_t(dam_r[std::size_t(m)])] += 0.5 * x;
        x *= msv[std::size_t(m)];
      }
      const i64 top = limit[std::size_t(rp)];
      for (i64 m = 1; m <= top; ++m) {
        const i64 s = sire_r[std::size_t(m)], d = dam_r[std::size_t(m)];
        R[std::size_t(m)] += 0.5 * ((s > 0 ? R[std::size_t(s)] : 0.0) + (d > 0 ? R[std::size_t(d)] : 0.0));
      }
      for (std::size_t i = b; i < e; ++i) {
        const i64 f = female(order[i]);
        F(order[i]) = f > 0 ? 0.5 * R[std::size_t(reduced[std::size_t(f)])] : 0.0;
      }
      std::fill(R.begin(), R.begin() + std::max(rp, top) + 1, 0.0);
    }
    b = e;
  }

  // Inverse variances, the log-determinant, and the store.
  const double offset = args.group_offset;
  args.logdet = offset > 0.0 ? -static_cast<double>(ngroups) * std::log(offset) : 0.0;
  std::vector<double> alpha(static_cast<std::size_t>(n + 1), 0.0);
  // An animal's line of the diagnostic listing, on the standard unit of the
  // file layer (never straight to the process's standard output).
  const Text_output out = standard_text_output();
  const auto show_line = [&](i64 animal, i64 sire, i64 dam, std::initializer_list<double> values) {
    char buffer[64];
    std::string line;
    for (const i64 v : {animal, sire, dam}) {
      std::snprintf(buffer, sizeof buffer, " %lld", static_cast<long long>(v));
      line += buffer;
    }
    for (const double v : values) {
      std::snprintf(buffer, sizeof buffer, " %g", v);
      line += buffer;
    }
    write_line(out, unit_stdout, line);
  };
  for (i64 k = ngroups + 1; k <= n; ++k) {
    if (!(F(k) >= 0.0 && F(k) <= 1.0)) {
      show_line(k, male(k), female(k), {F(k)});
      for (i64 a = std::max(male(k), female(k)); a > 0; a = std::max(male(a), female(a)))
        show_line(a, male(a), female(a), {F(a)});
      eht_add(errh, {.message = "Something went from creating Ainverse", .etype = etype_internal, .terminate = true});
      return;
    }
    const i64 s = male(k), d = female(k);
    double a = 1.0;
    if (s > 0 && d > 0) {
      a = 4.0 / (2.0 - F(s) - F(d));
    } else if (s > 0 || d > 0) {
      a = 4.0 / (3.0 - F(s > 0 ? s : d));
    }
    if (s > 0 || d > 0) args.logdet -= std::log(a);
    if (a < small_alpha) show_line(k, s, d, {a, args.logdet});
    alpha[std::size_t(k)] = a;
  }
  const double second = args.second_parent_mode ? 0.25 : 0.5;
  detail::assemble_ainv(errh, store,
                        detail::Ainv_assembly_input{.pedigree = &pedigree,
                                                    .n = n,
                                                    .first = ngroups + 1,
                                                    .last = n,
                                                    .contribution =
                                                        [&](i64 k) {
                                                          return detail::Ainv_contribution{
                                                              .alpha = alpha[std::size_t(k)], .a = 0.5, .b = second};
                                                        },
                                                    .second_parent_mode = args.second_parent_mode,
                                                    .group_diagonal = offset > 0.0 ? offset : 0.0});
}

}  // namespace tarvex
