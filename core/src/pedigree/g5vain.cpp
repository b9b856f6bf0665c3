// The old A-inverse method: the diagonal of A from the columns of its
// Cholesky factor L (A = L L'), one column per identity. Column i starts at
// sqrt(D_i) on i and reaches an identity k > i as the mean of its parents'
// entries; only descendants of i are non-zero, and they lie between i's first
// progeny and the last progeny of any descendant reached, so a column walks
// that range once. The contributions to the inverse follow from D_i alone.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ainv_contributions.hpp"
#include "alloc_failure.hpp"
#include "ainv_kernels.hpp"
#include "g5vaig_worker.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Pedigree faults counted before the kernel gives up.
constexpr i64 max_pedigree_errors = 10;
// A Mendelian-sampling variance at or below this (an identity fully inbred
// through its parents) is taken as this replacement.
constexpr double min_variance = 1e-5;
constexpr double replaced_variance = 0.01;

}  // namespace

void g5vain(Error_handler& errh, std::int64_t n, Sparse_mtx_llist& store, const Array2<std::int64_t>& pedigree,
            std::int64_t lped, double& logdet, Array1<std::pair<double, double>>& diagonal_pairs,
            std::int64_t& errors) {
  spmt_empty(store);
  store.kind = sm_unknown;
  Frame frame(errh, "G5VAIN");
  logdet = 0.0;
  if (n < 0 || n > detail::ainv_max_identities || pedigree.lbound1() != 1 || pedigree.ubound1() < 3 ||
      pedigree.lbound2() != 1 || pedigree.ubound2() < n) {
    eht_add(errh, "the pedigree arrays do not match the number of identities " + to_string_integer_i8b(n),
            etype_internal);
    return;
  }
  if (lped > n) {
    eht_add(errh, {.message = "Was not expecting LPED > NAN", .etype = etype_internal, .terminate = true});
    return;
  }
  if (!diagonal_pairs.try_allocate(1, std::max<i64>(n, 1), {0.0, 0.0})) {
    eht_add_alloc_fail(errh, 2 * n);
    return;
  }
  std::vector<i64> first_progeny, last_progeny;
  std::vector<double> alpha;
  if (!eht_try_alloc(errh, 3 * (n + 1), [&] {
        first_progeny.assign(static_cast<std::size_t>(n + 1), 0);
        last_progeny.assign(static_cast<std::size_t>(n + 1), 0);
        alpha.assign(static_cast<std::size_t>(n + 1), 0.0);
      }))
    return;
  auto male = [&](i64 k) { return pedigree(2, k); };
  auto female = [&](i64 k) { return pedigree(3, k); };

  // Progeny ranges; a parent that does not precede its progeny is counted.
  for (i64 i = 1; i <= n; ++i) {
    for (const i64 g : {male(i), female(i)}) {
      if (g == 0) continue;
      if (g >= i || g < 0) {
        eht_add(errh, "Pedigree ERROR " + std::to_string(i) + " : " + std::to_string(g) + " PROGENY PRECEDES PARENT!",
                etype_error);
        if (++errors >= max_pedigree_errors) return;
        continue;
      }
      const auto gi = static_cast<std::size_t>(g);
      if (first_progeny[gi] == 0) first_progeny[gi] = i;
      last_progeny[gi] = i;
    }
  }
  // A pedigree with faults forms nothing: the caller reports the count.
  if (errors > 0) return;
  auto known = [&](i64 p, i64 k) { return p > 0 && p < k; };

  // a(k) = diagonal of A so far, l(k) = the current column of L.
  auto a = [&](i64 k) -> double& { return diagonal_pairs(k).first; };
  auto l = [&](i64 k) -> double& { return diagonal_pairs(k).second; };
  for (i64 i = 1; i <= lped && !errh.terminate; ++i) {
    const i64 s = known(male(i), i) ? male(i) : 0, d = known(female(i), i) ? female(i) : 0;
    double D = 1.0;
    if (s == 0 && d == 0) {
      alpha[std::size_t(i)] = 1.0;
      l(i) = 1.0;
    } else {
      D = 1.0 - 0.25 * ((s > 0 ? a(s) : 0.0) + (d > 0 ? a(d) : 0.0));
      if (D <= min_variance) D = replaced_variance;
      alpha[std::size_t(i)] = 1.0 / D;
      l(i) = std::sqrt(D);
    }
    a(i) += D;
    logdet += std::log(D);
    const i64 j = first_progeny[std::size_t(i)];
    if (j == 0) continue;
    i64 h = last_progeny[std::size_t(i)];
    for (i64 k = i + 1; k < j; ++k) l(k) = 0.0;
    for (i64 k = j; k <= h; ++k) {
      double v = 0.0;
      const i64 sk = male(k), dk = female(k);
      if (sk >= i && sk < k) v += l(sk);
      if (dk >= i && dk < k) v += l(dk);
      v *= 0.5;
      l(k) = v;
      if (v != 0.0) {
        a(k) += v * v;
        h = std::max(h, last_progeny[std::size_t(k)]);
      }
    }
  }
  if (errh.terminate) return;
  detail::assemble_ainv(errh, store,
                        detail::Ainv_assembly_input{.pedigree = &pedigree,
                                                    .n = n,
                                                    .first = 1,
                                                    .last = lped,
                                                    .contribution =
                                                        [&](i64 k) {
                                                          return detail::Ainv_contribution{
                                                              .alpha = alpha[std::size_t(k)], .a = 0.5, .b = 0.5};
                                                        },
                                                    .second_parent_mode = false,
                                                    .group_diagonal = 0.0});
}

}  // namespace tarvex
