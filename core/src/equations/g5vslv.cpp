// g5vslv: see g5vslv.hpp. The dense start and the results are here; the
// rounds of the two methods are in g5vslv_worker.cpp. Dense equations that
// the start finds singular are held at 0 in the rounds as well, so that the
// iterated system is the one the results are formed from (the direct
// absorption sets them to 0 likewise).
#include "equations/g5vslv.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "equations/g5vslv_internal.hpp"
#include "fortran_format.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Dense pivots at or below this are singular.
constexpr double dense_singular = 1e-9;
// Round limit when the solve code does not give one.
constexpr i64 default_round_limit = 12000;
// A solve code above this is itself the round limit, and its last digit also picks the method:
// 5001 gives at most 5001 rounds of method 1, while 3 gives the default limit with method 3.
constexpr i64 code_gives_limit = 100;

// The pointers are tested first, so that the size tests may dereference them. The store needs at
// least NEQ - NEQD elements because sparse equation i has its head element at i - NEQD. The
// optional outputs status and rounds are not required here.
bool check_args(Error_handler& errh, const G5vslv_args& a) {
  bool ok = a.xsmd && a.store && a.eqterm && a.termss && a.ranks && a.b && a.w && a.sigma2 && a.solve_code && a.nu &&
            a.term_sizes && a.term_flags && a.term_classes;
  ok = ok && a.NEQD >= 1 && a.NEQ >= a.NEQD && a.nterm >= 0;
  if (ok) {
    ok = a.xsmd->size() >= packed_size(a.NEQD) && a.eqterm->columns() >= a.NEQ && a.b->size() >= a.NEQ &&
         a.w->size() >= a.NEQ && a.termss->size() >= a.nterm && a.ranks->size() >= a.nterm &&
         a.term_sizes->size() >= a.nterm && a.term_flags->size() >= a.nterm && a.term_classes->size() >= a.nterm &&
         a.store->LX >= a.NEQ - a.NEQD && a.store->IX.columns() >= a.store->LX && a.store->X.size() >= a.store->LX;
  }
  if (!ok) {
    eht_add(errh, Eht_add_args{.message = "iterative solution called with inconsistent arguments",
                               .etype = etype_internal, .terminate = true});
  }
  return ok;
}

}  // namespace

namespace slv {

// Follows the chain of each sparse row in use and demands strictly ascending columns that start
// above 1 and end exactly at the diagonal. apply_c walks the same chains with no bound of its own
// and stops only at the diagonal, so this must pass before any product is formed.
bool check_rows(Error_handler& errh, const Solver& s) {
  const Sparse_mtx_llist& st = *s.store;
  for (i64 i = s.neqd + 1; i <= s.neq; ++i) {
    const i64 r = i - s.neqd;
    if (!row_in_use(st, r)) continue;
    i64 k = st.IX(2, r), steps = 0, last = 1;
    bool fine = true;
    while (true) {
      // The link is tested before it is used as an index, and a chain can never need more steps
      // than the store has elements.
      if (k < 1 || k > st.LX || ++steps > st.LX) {
        fine = false;
        break;
      }
      const i64 c = st.IX(1, k);
      if (c <= last || c > i) {
        fine = false;
        break;
      }
      last = c;
      if (c == i) break;
      k = st.IX(2, k);
    }
    if (!fine) {
      eht_add(errh, Eht_add_args{.message = "sparse row of equation " + std::to_string(i) + " not as expected",
                                 .etype = etype_internal, .terminate = true});
      return false;
    }
  }
  return true;
}

// Forms out = C p from the lower triangle alone, so each off-diagonal value is used twice, once
// for its row and once for its column. With v = 2 at row 5, column 3, diagonal 4, p(3) = 1 and
// p(5) = 3, out(3) gains 6 and out(5) gains 2 + 12 = 14. out is cleared first, so it must not be
// the same array as p. Element 1 is left untouched.
void apply_c(const Solver& s, const Array1<double>& p, Array1<double>& out) {
  const Sparse_mtx_llist& st = *s.store;
  const Array1<double>& x = *s.xsmd;
  for (i64 i = 2; i <= s.neq; ++i) out(i) = 0.0;
  for (i64 i = s.neqd + 1; i <= s.neq; ++i) {
    const i64 r = i - s.neqd;
    if (!row_in_use(st, r)) continue;
    for (i64 k = st.IX(2, r);; k = st.IX(2, k)) {
      const i64 c = st.IX(1, k);
      const double v = st.X(k);
      if (c == i) {
        out(i) += v * p(i);
        break;
      }
      out(c) += v * p(i);
      out(i) += v * p(c);
    }
  }
  for (i64 i = 2; i <= s.neqd; ++i) {
    const double d = x(packed_lower(i, i));
    if (d == 0.0) continue;
    for (i64 k = 2; k < i; ++k) {
      const double v = x(packed_lower(i, k));
      out(i) += v * p(k);
      out(k) += v * p(i);
    }
    out(i) += d * p(i);
  }
}

// Dense equations keep their right-hand side in column 1 of the packed block, sparse ones in the
// value of their head element.
double rhs_of(const Solver& s, i64 i) {
  return i <= s.neqd ? (*s.xsmd)(packed_lower(i, 1)) : s.store->X(i - s.neqd);
}

// Overwrites work with the product C b. Excluded equations are left out of both sums, since their
// solution is held at 0 and their residual need not vanish. With a zero right-hand side the plain
// residual norm is returned instead of dividing by 0.
double relative_residual(const Solver& s, Array1<double>& work) {
  apply_c(s, *s.b, work);
  double rr = 0.0, yy = 0.0;
  for (i64 i = 2; i <= s.neq; ++i) {
    if (s.excluded_at(i)) continue;
    const double r = rhs_of(s, i);
    const double t = r - work(i);
    rr += t * t;
    yy += r * r;
  }
  return yy > 0.0 ? std::sqrt(rr / yy) : std::sqrt(rr);
}

void round_line(Error_handler& errh, i64 round, double q) {
  eht_add(errh, fformat("('Round ', i6, 3f10.3)", {round, q}), etype_continuation);
}

// Minus infinity for a zero numerator also covers 0 / 0, which would otherwise give NaN and fail
// every comparison.
double measure(double num, double den) {
  if (num == 0.0) return -std::numeric_limits<double>::infinity();
  return std::log10(num / den);
}

}  // namespace slv

void g5vslv(Error_handler& errh, const G5vslv_args& a) {
  Frame frame(errh, "G5VSLV");
  if (a.status) *a.status = g5vslv_converged;
  if (a.rounds) *a.rounds = 0;
  if (!check_args(errh, a)) return;
  const i64 neq = a.NEQ, neqd = a.NEQD;
  const Array1<double>& x = *a.xsmd;
  Array2<i64>& eqterm = *a.eqterm;
  Array1<double>& b = *a.b;
  Array1<double>& w = *a.w;
  // D first takes the whole packed block and is then handed to the rounds along with P, so the
  // length covers both the block and the number of equations.
  const i64 nbuf = std::max({i64{3}, neqd, neq, x.size()});
  Array1<double> M, D, P;
  if (!M.try_allocate(1, std::max<i64>(neq, 1), 0.0)) {
    eht_add_alloc_fail(errh, neq);
    return;
  }
  if (!D.try_allocate(1, nbuf, 0.0) || !P.try_allocate(1, nbuf, 0.0)) {
    eht_add_alloc_fail(errh, nbuf);
    return;
  }
  Array1<unsigned char> excluded;
  if (!excluded.try_allocate(1, std::max<i64>(neq, 1), 0)) {
    eht_add_alloc_fail(errh, neq);
    return;
  }
  // An equation folded into others (head column 0, g5vxxf) takes no part:
  // its column, left in later rows, must not give it a value.
  for (i64 i = neqd + 1; i <= neq; ++i) {
    const i64 r = i - neqd;
    if (a.store->IX(2, r) > 0 && a.store->IX(1, r) == 0) excluded(i) = 1;
  }

  // The caller's code is replaced by its last digit below, so the limit must be taken from it
  // first. Passing the same variable in again would give the default limit.
  const i64 code = *a.solve_code;
  const i64 limit = code > code_gives_limit ? code : default_round_limit;
  const i64 method = code % 10;
  *a.solve_code = method;

  for (i64 i = 1; i <= neq; ++i) {
    b(i) = 0.0;
    w(i) = 0.0;
  }
  for (i64 t = 1; t <= a.nterm; ++t) (*a.ranks)(t) = (*a.term_sizes)(t);
  for (i64 k = 1; k <= x.size(); ++k) D(k) = x(k);

  // Dense start on the copy: eliminate from the last dense equation to the
  // third, then equation 2, then back substitution.
  auto singular = [&](i64 i) {
    // The term is read before it is cleared. A cleared term makes the back substitution and the
    // final sums pass over the equation, so its solution stays 0.
    const i64 t = eqterm(1, i);
    if (t >= 1 && t <= a.nterm) (*a.ranks)(t) -= 1;
    eqterm(1, i) = 0;
    excluded(i) = 1;
  };
  // Column 1 is carried along, so the right-hand side is reduced too. With rows (7, 5) and (8, 2,
  // 4), f = 2 / 4 = 0.5 turns equation 2 into 4 b(2) = 3, so b(2) = 0.75, and then b(3) = (8 - 2 *
  // 0.75) / 4 = 1.625.
  for (i64 i = neqd; i >= 3; --i) {
    const double d = D(packed_lower(i, i));
    if (std::abs(d) <= dense_singular) {
      singular(i);
      continue;
    }
    for (i64 j = 2; j <= i - 1; ++j) {
      const double f = D(packed_lower(i, j)) / d;
      if (f == 0.0) continue;
      for (i64 k = 1; k <= j; ++k) D(packed_lower(j, k)) -= f * D(packed_lower(i, k));
    }
  }
  if (neqd >= 2) {
    const double d = D(packed_lower(2, 2));
    if (std::abs(d) > dense_singular) {
      b(2) = D(packed_lower(2, 1)) / d;
    } else {
      singular(2);
    }
  }
  for (i64 i = 3; i <= neqd; ++i) {
    if (eqterm(1, i) <= 0) continue;
    double v = D(packed_lower(i, 1));
    for (i64 k = 2; k <= i - 1; ++k) v -= D(packed_lower(i, k)) * b(k);
    b(i) = v / D(packed_lower(i, i));
  }

  // Degrees of freedom: the ranks of the fixed terms.
  i64& nu = *a.nu;
  // This has to follow the dense start, which lowers the rank of a term for each singular
  // equation.
  for (i64 t = 1; t <= a.nterm; ++t) {
    const i64 cls = (*a.term_classes)(t);
    if ((cls <= 0 || cls == a.special_class) && (*a.term_flags)(t) == 0) nu -= (*a.ranks)(t);
  }

  slv::Solver s{.errh = &errh, .xsmd = &x, .store = a.store, .neqd = neqd, .neq = neq, .b = &b, .w = &w,
                .M = &M, .D = &D, .P = &P, .excluded = &excluded, .limit = limit, .method = method};
  // Without sparse equations the dense start is already the solution, so no rounds are run and the
  // status stays converged.
  if (nu > 0 && neq > neqd) {
    if (method == g5vslv_pcg) {
      eht_add(errh, "solving mixed model equations by PCG iteration method", etype_notice);
    } else if (method == g5vslv_gauss_seidel) {
      eht_add(errh, "solving mixed model equations by Gauss Seidel iteration", etype_notice);
    } else {
      const double factor = 1.0 + static_cast<double>(0.1f * static_cast<float>(method));
      eht_add(errh, "solving mixed model equations by Gauss Seidel iteration, with relaxation factor " +
                        fformat("f4.1", {factor}),
              etype_notice);
    }
    if (slv::check_rows(errh, s)) {
      const slv::Outcome out = method == g5vslv_pcg ? slv::pcg_rounds(s) : slv::gauss_seidel_rounds(s);
      if (a.status) *a.status = out.status;
      if (a.rounds) *a.rounds = out.rounds;
    }
  }

  // Results.
  double ss = x(1);
  for (i64 t = 1; t <= a.nterm; ++t) (*a.termss)(t) = 0.0;
  // The products use the right-hand sides of the untouched block, not those reduced in D.
  // Continuing the example with x(1) = 20: 20 - 0.75 * 7 - 1.625 * 8 = 1.75. A term number above
  // nterm still lowers the residual sum but has no sum of its own.
  for (i64 i = 2; i <= neq; ++i) {
    const i64 t = eqterm(1, i);
    if (t <= 0) continue;
    const double q = b(i) * slv::rhs_of(s, i);
    ss -= q;
    if (t <= a.nterm) (*a.termss)(t) += q;
  }
  if (nu <= 0) {
    *a.sigma2 = 0.0;
    eht_add(errh, Eht_add_args{.message = "no residual degrees of freedom are left for the iterative solution (" +
                                          std::to_string(nu) + ")",
                               .etype = etype_error, .terminate = true, .iv = nu});
    return;
  }
  *a.sigma2 = ss / static_cast<double>(nu);
}

}  // namespace tarvex
