// Additive-plus-dominance relationship matrices from one pass over an
// ordered pedigree. The additive relationships among parents (all
// identities in modes 5 and 6) are kept dense by the tabular method; each
// identity's Mendelian-sampling variance follows from its parents' and, with
// selfing generations, from its supplied level. The dominance matrices are
// formed from those relationships and inverted densely, so these modes are
// for small pedigrees.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "ainv_kernels.hpp"
#include "g5vaig_worker.hpp"
#include "numerics/dense_inverse.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Caps the halving at 2^-20, so an identity with a large selfing count still gets an F just below
// 1 and 1 - F does not vanish.
constexpr i64 max_half_powers = 20;
constexpr double tiny = 1e-10;
// Status of a pedigree whose parents do not precede their offspring.
constexpr i64 order_error_status = 99;

// One-based position in the lower triangle stored by rows; the indices are swapped when j exceeds
// i, so (3,2) and (2,3) both give 3*2/2 + 2 = 5.
i64 packed(i64 i, i64 j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

// A dense symmetric matrix of order m, packed lower.
struct Packed {
  i64 m = 0;
  std::vector<double> v;
  explicit Packed(i64 order = 0) : m(order), v(static_cast<std::size_t>(order * (order + 1) / 2), 0.0) {}
  double& operator()(i64 i, i64 j) { return v[std::size_t(packed(i, j) - 1)]; }
};

// The inverse of a packed matrix into a dense known-matrix entry; false
// after a message.
bool dense_entry(Error_handler& errh, Packed& p, const std::string& name, Ainv_mtx& e) {
  // smilm takes a one-based Array1, so the packed values are copied over. At least one element is
  // allocated, and order 0 (no full-sib families) skips the inversion and still yields an entry.
  Array1<double> a;
  if (!a.try_allocate(1, std::max<i64>(static_cast<i64>(p.v.size()), 1), 0.0)) {
    eht_add_alloc_fail(errh, static_cast<i64>(p.v.size()));
    return false;
  }
  for (std::size_t i = 0; i < p.v.size(); ++i) a(static_cast<i64>(i) + 1) = p.v[i];
  double logdet = 0.0;
  i64 info = 0;
  if (p.m > 0) smilm(errh, a, p.m, logdet, false, info);
  if (errh.terminate) return false;
  if (info != 0) {
    eht_add(errh, {.message = "the " + std::string(without_trailing_blanks(name)) +
                              " matrix is not positive definite and cannot be inverted",
                   .etype = etype_error, .terminate = true});
    return false;
  }
  // The array now holds what smilm left in place of the matrix, and logdet travels with it. The
  // move flag hands the array over, so it must not be used after this call.
  amtx_create(errh, e, storage_dense, {.nrow = p.m, .ldet = logdet, .values = &a, .move = true, .name = name});
  return !errh.terminate;
}

// Unlike dense_entry this inverts nothing: d must already hold the inverted elements, while logdet
// is that of the matrix before inversion.
bool diagonal_entry(Error_handler& errh, const std::vector<double>& d, double logdet, const std::string& name,
                    i64 size2, Ainv_mtx& e) {
  Array1<double> a;
  const i64 n = static_cast<i64>(d.size());
  if (!a.try_allocate(1, std::max<i64>(n, 1), 0.0)) {
    eht_add_alloc_fail(errh, n);
    return false;
  }
  for (i64 i = 1; i <= n; ++i) a(i) = d[std::size_t(i - 1)];
  amtx_create(errh, e, storage_diagonal,
              {.nrow = n, .size2 = size2, .ldet = logdet, .values = &a, .move = true, .name = name});
  return !errh.terminate;
}

}  // namespace

// On entry inbreeding(i) holds a selfing level when args.supplied is set: the whole part counts
// generations, the fraction is an inbreeding value. The pass overwrites it with F(i), which the
// later matrices read, so a second call on the same array would take those results as levels.
void g5vvodped(Error_handler& errh, Sparse_mtx_llist& store, const Array2<std::int64_t>& pedigree,
               Array1<double>& inbreeding, G5vvodped_args& args, std::vector<Ainv_mtx>& matrices) {
  spmt_empty(store);
  store.kind = sm_unknown;
  Frame frame(errh, "G5VVODPED");
  matrices.clear();
  args.status = 0;
  args.logdet = 0.0;
  const i64 n = args.n;
  const i64 mode = std::clamp<i64>(args.mode, 1, 6);
  // inbreeding must start at 0 because index 0 stands for the unknown parent, while the pedigree
  // columns start at 1.
  if (n < 0 || n > detail::ainv_max_identities || pedigree.lbound1() != 1 || pedigree.ubound1() < 3 ||
      pedigree.lbound2() != 1 || pedigree.ubound2() < n || inbreeding.lbound() != 0 || inbreeding.ubound() < n) {
    eht_add(errh, "the pedigree arrays do not match the number of identities " + to_string_integer_i8b(n),
            etype_internal);
    return;
  }
  auto sire = [&](i64 k) { return pedigree(2, k); };
  auto dam = [&](i64 k) { return pedigree(3, k); };
  // The single pass below reads F and the relationships of both parents before it reaches their
  // offspring, so each parent code must be smaller than the identity's own; 0 means unknown.
  for (i64 k = 1; k <= n; ++k) {
    if (sire(k) < 0 || dam(k) < 0 || sire(k) >= k || dam(k) >= k) {
      eht_add(errh, "Pedigree order error", etype_error);
      args.status = order_error_status;
      return;
    }
  }
  if (!args.supplied)
    for (i64 k = 0; k <= n; ++k) inbreeding(k) = 0.0;
  inbreeding(0) = 0.0;
  auto F = [&](i64 k) -> double& { return inbreeding(k); };

  // The work runs inside eht_try_alloc, and matrices is emptied if that reports failure. The plain
  // returns inside leave only this body, after the error has been recorded in errh.
  if (!eht_try_alloc(errh, n, [&] {
        // Numbered identities: the parents (every identity in modes 5 and 6).
        std::vector<i64> number(static_cast<std::size_t>(n + 1), 0);
        i64 numbered = 0;
        if (mode >= 5) {
          for (i64 k = 1; k <= n; ++k) number[std::size_t(k)] = ++numbered;
        } else {
          // Unknown parents mark element 0 as well, which is harmless because the numbering loop
          // starts at 1. Numbers follow pedigree order, so numbered parents still precede numbered
          // offspring.
          std::vector<char> parent(static_cast<std::size_t>(n + 1), 0);
          for (i64 k = 1; k <= n; ++k) parent[std::size_t(sire(k))] = parent[std::size_t(dam(k))] = 1;
          for (i64 k = 1; k <= n; ++k)
            if (parent[std::size_t(k)]) number[std::size_t(k)] = ++numbered;
        }
        Packed a(numbered);
        // Gives 0 for an unknown parent, and also for an identity without a number, whose
        // relationships are not stored. Callers must therefore ask only about parents unless the
        // mode is 5 or 6.
        auto aij = [&](i64 x, i64 y) {
          if (x <= 0 || y <= 0 || number[std::size_t(x)] == 0 || number[std::size_t(y)] == 0) return 0.0;
          return a(number[std::size_t(x)], number[std::size_t(y)]);
        };
        // Shares of the first and second parent: one half each, or one quarter for the second in
        // second-parent mode.
        const double c1 = 0.5, c2 = args.second_parent_mode ? 0.25 : 0.5;
        std::vector<double> alpha(static_cast<std::size_t>(n + 1), 0.0), cs(static_cast<std::size_t>(n + 1), c1),
            ct(static_cast<std::size_t>(n + 1), c2);
        double logdet_inverse = 0.0;
        std::vector<i64> numbered_list;
        for (i64 i = 1; i <= n; ++i) {
          const i64 s = sire(i), t = dam(i);
          // Taken before F(i) is overwritten, then split into whole generations k and a fraction.
          // Each generation halves what is left of 1 - F.
          const double supplied = F(i);
          const i64 k = static_cast<i64>(supplied);
          const double half = std::ldexp(1.0, -static_cast<int>(std::min(k, max_half_powers)));
          double d = 0.0;
          if (s == 0 && t == 0) {
            // A level of 3 gives half = 1/8 and F = 0.875; 2.5 gives 1 - 0.25 * 0.5 = 0.875; 0.3
            // stays 0.3, and 0 gives 0.
            F(i) = 1.0 - half * (1.0 - (supplied - static_cast<double>(k)));
            d = 1.0 / (1.0 + F(i));
            logdet_inverse -= std::log(1.0 + F(i));
          } else {
            if (s == 0 || t == 0) {
              const i64 p = s > 0 ? s : t;
              const double c = s > 0 ? c1 : c2;
              double m = 0.0;
              if (k == 0) {
                // The known parent explains c * c * (1 + F(p)) of the variance. With c = 0.5 and a
                // parent that is not inbred, m = 0.75 and d = 4/3.
                m = 1.0 - c * c * (1.0 + F(p));
              } else {
                F(i) = 1.0 - half * (1.0 - (supplied - static_cast<double>(k)));
                m = 1.0 + F(i) - c * c * (1.0 + F(p));
              }
              d = 1.0 / m;
            } else {
              const double ass = 1.0 + F(s), att = 1.0 + F(t);
              // The inbreeding expected from the mating, before further selfing. With equal shares
              // it is half the parents' relationship; selfing a parent that is not inbred gives
              // 0.5.
              const double x = s == t ? 2.0 * c1 * c2 * ass : 2.0 * c1 * c2 * aij(s, t);
              if (k == 0) {
                // A supplied fraction counts only when it exceeds x. Otherwise F(i) becomes x,
                // which then cancels from 1 + F(i) - x and leaves the shorter formula.
                if (supplied <= x) {
                  F(i) = x;
                  d = 1.0 / (1.0 - 0.25 * ass - c2 * c2 * att);
                } else {
                  d = 1.0 / (1.0 + supplied - 0.25 * ass - c2 * c2 * att - x);
                }
              } else {
                // Here only the whole generations count, starting from x. With k = 2 and unrelated
                // parents that are not inbred, F = 1 - 0.25 = 0.75 and d = 1 / (1.75 - 0.5) = 0.8.
                F(i) = 1.0 - half * (1.0 - x);
                d = 1.0 / (1.0 + F(i) - 0.25 * ass - c2 * c2 * att - x);
              }
            }
            logdet_inverse += std::log(d);
          }
          alpha[std::size_t(i)] = d;
          // The identity's relationships with the numbered identities before it.
          const i64 ni = number[std::size_t(i)];
          if (ni > 0) {
            // Tabular step: the relationship with j is the parents' relationships with j weighted
            // by their shares. Both parents are numbered and earlier, so the values needed are
            // already in place. The identity joins the list only after its own row is done.
            for (const i64 j : numbered_list) {
              double v = 0.0;
              if (s > 0) v += c1 * aij(s, j);
              if (t > 0) v += c2 * aij(t, j);
              a(ni, number[std::size_t(j)]) = v;
            }
            a(ni, ni) = 1.0 + F(i);
            numbered_list.push_back(i);
          }
        }
        // The pass summed the logs of the inverse variances, so the sign is turned to give the log
        // determinant of the relationship matrix itself.
        args.logdet = -logdet_inverse;
        detail::assemble_ainv(errh, store,
                              detail::Ainv_assembly_input{.pedigree = &pedigree,
                                                          .n = n,
                                                          .first = 1,
                                                          .last = n,
                                                          .contribution =
                                                              [&](i64 k) {
                                                                return detail::Ainv_contribution{
                                                                    .alpha = alpha[std::size_t(k)], .a = c1, .b = c2};
                                                              },
                                                          .second_parent_mode = true,
                                                          .group_diagonal = 0.0});
        if (errh.terminate) return;

        // Relationship of two identities through their parents' relationships.
        auto both = [&](i64 x, i64 y) {
          return aij(sire(x), sire(y)) * aij(dam(x), dam(y)) + aij(sire(x), dam(y)) * aij(dam(x), sire(y));
        };
        // Mode 1 yields this one matrix over all identities and ends here. Full sibs from
        // unrelated parents that are not inbred get 0.25 * (1 * 1 + 0) = 0.25; half sibs from
        // otherwise unrelated parents get 0.
        if (mode == 1) {
          Packed dom(n);
          for (i64 i = 1; i <= n; ++i) {
            const double di = 1.0 - F(i);
            dom(i, i) = di;
            for (i64 j = 1; j < i; ++j) dom(i, j) = 0.25 * di * (1.0 - F(j)) * both(i, j);
          }
          matrices.emplace_back();
          if (!dense_entry(errh, dom, "Dominance", matrices.back())) return;
          return;
        }
        // Full-sib families in order of first appearance.
        std::map<i64, i64> family_of_key;
        // Family 0 marks identities with an unknown parent or from selfing; they carry no
        // between-family part.
        std::vector<i64> family(static_cast<std::size_t>(n + 1), 0), first_member;
        for (i64 i = 1; i <= n; ++i) {
          const i64 s = sire(i), t = dam(i);
          if (s == 0 || t == 0 || s == t) continue;
          // The factor n + 1 exceeds any code, so the key is unique to the pair, and min and max
          // put reciprocal crosses together. With n = 9, parents 5 and 3 give 35.
          const i64 key = (n + 1) * std::min(s, t) + std::max(s, t);
          const auto [it, added] = family_of_key.emplace(key, static_cast<i64>(first_member.size()) + 1);
          if (added) first_member.push_back(i);
          family[std::size_t(i)] = it->second;
        }
        const i64 nf = static_cast<i64>(first_member.size());
        Packed between(nf);
        for (i64 f = 1; f <= nf; ++f) {
          // One member can stand for its family, since the formula uses only the parents and
          // members share them.
          const i64 x = first_member[std::size_t(f - 1)];
          for (i64 g = 1; g <= f; ++g) {
            const i64 y = first_member[std::size_t(g - 1)];
            between(f, g) = 0.25 * (1.0 - 0.5 * aij(sire(x), dam(x))) * (1.0 - 0.5 * aij(sire(y), dam(y))) * both(x, y);
          }
        }
        std::vector<double> within(static_cast<std::size_t>(n), 0.0);
        double within_logdet = 0.0;
        for (i64 i = 1; i <= n; ++i) {
          const i64 f = family[std::size_t(i)];
          // What the family part leaves of 1 - F. Full sibs from unrelated parents that are not
          // inbred keep 1 - 0.25 = 0.75. A remainder of exactly 0 is stored as 0 and left out of
          // the log determinant.
          const double v = (1.0 - F(i)) - (f > 0 ? between(f, f) : 0.0);
          const double w = v != 0.0 ? 1.0 / v : 0.0;
          within[std::size_t(i - 1)] = w;
          if (w != 0.0) within_logdet -= std::log(std::fabs(w));
        }
        matrices.emplace_back();
        if (!dense_entry(errh, between, "BetFamInv ", matrices.back())) return;
        matrices.emplace_back();
        if (!diagonal_entry(errh, within, within_logdet, "DomWIfam", 0, matrices.back())) return;
        if (mode >= 3) {
          std::vector<double> di(static_cast<std::size_t>(n), 0.0), e(static_cast<std::size_t>(n), 0.0);
          double ldi = 0.0, le = 0.0;
          for (i64 i = 1; i <= n; ++i) {
            const double f = F(i);
            // F near 0 or near 1 would divide by almost nothing in Di, so such identities keep 0
            // in both Di and E and add nothing to either log determinant. For F = 0.5 both
            // elements are 4.
            if (f > tiny && 1.0 - f > tiny) {
              di[std::size_t(i - 1)] = 1.0 / (f * (1.0 - f));
              ldi -= std::log(di[std::size_t(i - 1)]);
              e[std::size_t(i - 1)] = 1.0 / (f * f);
              le -= std::log(e[std::size_t(i - 1)]);
            }
          }
          matrices.emplace_back();
          if (!diagonal_entry(errh, di, ldi, "Genetic_Di", 1, matrices.back())) return;
          if (mode >= 4) {
            matrices.emplace_back();
            if (!diagonal_entry(errh, e, le, "Genetic_E", 1, matrices.back())) return;
          }
        }
        if (mode >= 5) {
          // These need relationships between all pairs, which is why modes 5 and 6 number every
          // identity. An F of 0 puts a zero on both diagonals, and such a matrix is not positive
          // definite.
          Packed cov(n), h(n);
          for (i64 i = 1; i <= n; ++i) {
            cov(i, i) = 2.0 * F(i);
            h(i, i) = F(i);
            for (i64 j = 1; j < i; ++j) {
              const double r = aij(i, j);
              // Pairs without a positive relationship keep the zero that Packed starts with.
              if (r <= 0.0) continue;
              cov(i, j) = 0.5 * r * (F(i) + F(j));
              h(i, j) = 0.5 * r * F(i) * F(j);
            }
          }
          matrices.emplace_back();
          if (!dense_entry(errh, cov, "Cov_AD", matrices.back())) return;
          if (mode == 6) {
            matrices.emplace_back();
            if (!dense_entry(errh, h, "H_Dominance", matrices.back())) return;
          }
        }
      }))
    matrices.clear();
}

}  // namespace tarvex
