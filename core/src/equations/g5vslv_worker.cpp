// The rounds of the iterative solver. Gauss-Seidel sweeps the sparse
// equations from the last down, then the dense ones, carrying each new value
// into the equations still to come through w, so every stored element is
// read once per round and used for its row and its column. Conjugate
// gradients precondition by the inverted diagonal. Both write their round
// lines as continuations of the announcement; limits and failures are
// reported with the round, the convergence measure and the residual.
#include <cmath>
#include <limits>
#include <string>

#include "equations/g5vslv.hpp"
#include "equations/g5vslv_internal.hpp"
#include "file_units.hpp"
#include "json/communication_type.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"

namespace tarvex::slv {

namespace {

// Measures at or below these end the iteration.
constexpr double gs_converged = -10.0;
// Both measures are log10 of a ratio of sums of squares, so -9 means the step's norm is about
// 3.2e-5 of the solutions' norm, and the sweeps' -10 means 1e-5.
constexpr double pcg_converged = -9.0;
// A measure above this is divergence (from round 6 on, and from round 100).
constexpr double gs_diverging = 1.0;
constexpr i64 gs_first_divergence_round = 5;
// Besides spacing the round lines, this is the earliest round at which the limit can stop the
// sweeps: with a limit of 20 an unconverged solution still runs to round 100.
constexpr i64 gs_sparse_lines = 100;
// Relaxation starts in this round.
constexpr i64 relaxation_start = 4;

// The user's stop marker: deleted once seen.
bool consume_abort_marker() {
  std::int32_t unit = 0;
  if (fu_open_new_unit(unit, {.file = abort_marker_file, .status = "old", .action = "read"}) != fu_ok) return false;
  fu_close(unit, "delete");
  return true;
}

std::string figure(double v) { return to_string_real_wp(v, "ES11.4"); }

void round_limit_warning(const Solver& s, double q) {
  // The work vector w is overwritten here, so the call belongs after a round's last use of it.
  const double rel = relative_residual(s, *s.w);
  eht_add(*s.errh,
          "iterative solution stopped at the round limit " + std::to_string(s.limit) +
              " before convergence: convergence measure " + to_string_real_wp(q, "F0.3") + ", relative residual " +
              figure(rel),
          etype_warning);
}

}  // namespace

// Equation 1 is the right-hand side and is never solved for. When equation i is reached, w(i)
// holds minus the contributions of the higher equations at their new values; the lower ones enter
// at their values from before this sweep.
Outcome gauss_seidel_rounds(const Solver& s) {
  Error_handler& errh = *s.errh;
  const Sparse_mtx_llist& st = *s.store;
  const Array1<double>& x = *s.xsmd;
  Array1<double>& b = *s.b;
  Array1<double>& w = *s.w;
  Array1<double>& D = *s.D;
  Array1<double>& P = *s.P;
  Outcome out;
  // A zero diagonal cannot be divided by: the equations need another method.
  for (i64 i = s.neqd + 1; i <= s.neq; ++i) {
    const i64 r = i - s.neqd;
    if (!row_in_use(st, r)) continue;
    // The walk has no end test: it relies on check_rows having established that each row in use
    // ends with its diagonal.
    i64 k = st.IX(2, r);
    while (st.IX(1, k) != i) k = st.IX(2, k);
    if (st.X(k) == 0.0) {
      eht_add(errh, Eht_add_args{.message = "equation " + std::to_string(i) +
                                            " has a zero diagonal, so the equations cannot be solved by Gauss "
                                            "Seidel iteration",
                                 .etype = etype_error, .terminate = true, .iv = i});
      out.status = g5vslv_diverged;
      return out;
    }
  }
  const bool relaxing = s.method != g5vslv_gauss_seidel && s.method != g5vslv_pcg;
  // Methods 1 to 3 and 5 to 9 give factors 0.1 to 0.3 and 0.5 to 0.9, with the product rounded in
  // single precision before it is widened.
  const double relax = relaxing ? static_cast<double>(0.1f * static_cast<float>(s.method)) : 0.0;
  for (i64 i = 1; i <= s.neq; ++i) D(i) = P(i) = 0.0;
  double sd2 = 0.0, sb2 = 0.0;
  // The order matters: P must take the old change before D is replaced, and D needs the old b.
  // After a relaxed round, D is the change from the relaxed value.
  auto update = [&](i64 i, double v) {
    P(i) = D(i);
    D(i) = v - b(i);
    b(i) = v;
    sd2 += D(i) * D(i);
    sb2 += b(i) * b(i);
  };

  for (i64 round = 1;; ++round) {
    out.rounds = round;
    for (i64 i = 1; i <= s.neq; ++i) w(i) = 0.0;
    sd2 = sb2 = 0.0;
    for (i64 i = s.neq; i > s.neqd; --i) {
      const i64 r = i - s.neqd;
      if (!row_in_use(st, r)) continue;
      if (st.IX(1, r) == 1) w(i) += st.X(r);
      const i64 first = st.IX(2, r);
      i64 k = first;
      // Columns below i have not been swept yet, so their b is still the previous one; k ends on
      // the diagonal, which divides w(i) below.
      for (; st.IX(1, k) != i; k = st.IX(2, k)) w(i) -= b(st.IX(1, k)) * st.X(k);
      // A zero numerator makes the solution 0 and skips update, so D, P and both sums are
      // untouched; relaxation passes over it as well, because b is 0.
      if (w(i) == 0.0) {
        b(i) = 0.0;
        continue;
      }
      update(i, w(i) / st.X(k));
      const double bi = b(i);
      // By symmetry the same elements are column i of the lower equations, which take the new
      // solution through w before their own turn.
      for (i64 e = first; st.IX(1, e) != i; e = st.IX(2, e)) w(st.IX(1, e)) -= bi * st.X(e);
    }
    for (i64 i = s.neqd; i >= 2; --i) {
      const double d = x(packed_lower(i, i));
      // A skipped equation keeps its b and passes nothing on to lower equations through w.
      if (d == 0.0 || s.excluded_at(i)) continue;
      double v = w(i) + x(packed_lower(i, 1));
      for (i64 k = 2; k <= i - 1; ++k) v -= x(packed_lower(i, k)) * b(k);
      w(i) = v;
      update(i, v / d);
      const double bi = b(i);
      for (i64 k = 2; k <= i - 1; ++k) w(k) -= x(packed_lower(i, k)) * bi;
    }
    // The extra step uses the change before the latest one: with method 5, changes of 1.0 and then
    // 0.5 that bring b to 3.5 make it 4.0. The sums for the measure were formed before this step.
    if (relaxing && round >= relaxation_start)
      for (i64 i = 2; i <= s.neq; ++i)
        if (b(i) != 0.0) b(i) += relax * P(i);
    if (consume_abort_marker()) {
      out.status = g5vslv_user_stop;
      return out;
    }
    const double q = measure(sd2, sb2);
    if ((round < gs_sparse_lines && round % 10 == 0) || (round >= gs_sparse_lines && round % 100 == 0))
      round_line(errh, round, q);
    // Solutions that overflow diverge whatever the measure says.
    const bool overflow = !std::isfinite(sd2) || !std::isfinite(sb2);
    const bool diverging =
        overflow || ((q > gs_diverging || std::isnan(q)) && (round > gs_first_divergence_round || round >= gs_sparse_lines));
    if (diverging) {
      eht_add(errh, relax > 0.0 ? "convergence failure, try reducing the acceleration factor" : "convergence failure",
              etype_error);
      round_line(errh, round, q);
      out.status = g5vslv_diverged;
      return out;
    }
    const bool at_limit = round >= gs_sparse_lines && round >= s.limit;
    // Reaching the tolerance in the limit round counts as convergence, without a warning. A NaN
    // measure cannot get here after round 5, as the divergence test has already returned.
    if (q <= gs_converged || at_limit) {
      round_line(errh, round, q);
      if (q > gs_converged) {
        round_limit_warning(s, q);
        out.status = g5vslv_round_limit;
      }
      return out;
    }
  }
}

// Here D serves as the residual r and P as the search direction p; w holds Cp first and the
// preconditioned residual later in the same round.
Outcome pcg_rounds(const Solver& s) {
  Error_handler& errh = *s.errh;
  const Sparse_mtx_llist& st = *s.store;
  const Array1<double>& x = *s.xsmd;
  Array1<double>& b = *s.b;
  Array1<double>& w = *s.w;
  Array1<double>& M = *s.M;
  Array1<double>& r = *s.D;
  Array1<double>& p = *s.P;
  Outcome out;
  for (i64 i = 1; i <= s.neq; ++i) {
    M(i) = 1.0;
    r(i) = 0.0;
    // Starting with p = b makes the first product C b, from which round 1 forms the residual.
    p(i) = b(i);
  }
  for (i64 i = s.neqd + 1; i <= s.neq; ++i) {
    const i64 row = i - s.neqd;
    if (!row_in_use(st, row)) continue;
    r(i) = st.X(row);
    i64 k = st.IX(2, row);
    while (st.IX(1, k) != i) k = st.IX(2, k);
    // A zero diagonal leaves M at 1, so that equation is simply not scaled.
    if (st.X(k) != 0.0) M(i) = 1.0 / st.X(k);
  }
  for (i64 i = 2; i <= s.neqd; ++i) {
    r(i) = x(packed_lower(i, 1));
    const double d = x(packed_lower(i, i));
    if (d != 0.0) M(i) = 1.0 / d;
  }
  // With M and r both 0 the direction stays 0 from round 1 on, so b of an excluded equation never
  // moves.
  for (i64 i = 2; i <= s.neq; ++i)
    if (s.excluded_at(i)) M(i) = r(i) = 0.0;
  auto residual_ss = [&] {
    double rr = 0.0;
    for (i64 i = 2; i <= s.neq; ++i) rr += r(i) * r(i);
    return rr;
  };

  double previous_rr = 0.0;
  i64 growing = 0;
  for (i64 round = 1;; ++round) {
    out.rounds = round;
    apply_c(s, p, w);
    // Round 1 only sets up r and p and changes no solution, yet it counts as a round: a limit of 1
    // stops after round 2.
    if (round == 1) {
      for (i64 i = 2; i <= s.neq; ++i) {
        if (!s.excluded_at(i)) r(i) -= w(i);
        p(i) = M(i) * r(i);
      }
      previous_rr = residual_ss();
      continue;
    }
    double rho = 0.0, pw = 0.0;
    for (i64 i = 2; i <= s.neq; ++i) {
      rho += M(i) * r(i) * r(i);
      pw += p(i) * w(i);
    }
    // Returning here also protects beta, which divides by rho. Starting values that leave a zero
    // residual end in round 2 with status converged.
    if (rho == 0.0) {
      round_line(errh, round, -std::numeric_limits<double>::infinity());
      return out;
    }
    if (pw == 0.0 || !std::isfinite(pw)) {
      // No step along p can be taken.
      eht_add(errh, "convergence failure", etype_error);
      eht_add(errh, "the PCG iteration met a search direction with p'Cp = " + figure(pw) + " in round " +
                        std::to_string(round),
              etype_continuation);
      out.status = g5vslv_diverged;
      return out;
    }
    const double alpha = rho / pw;
    double sp2 = 0.0, sb2 = 0.0;
    for (i64 i = 2; i <= s.neq; ++i) {
      b(i) += alpha * p(i);
      sp2 += p(i) * p(i);
      sb2 += b(i) * b(i);
    }
    // The step is alpha p, so its sum of squares is alpha squared times p'p and no separate change
    // vector is needed.
    const double q = measure(alpha * alpha * sp2, sb2);
    double rho_next = 0.0;
    for (i64 i = 2; i <= s.neq; ++i) {
      // The residual is updated from the Cp already in w, which saves a second product; w is then
      // free to take M r.
      if (!s.excluded_at(i)) r(i) -= alpha * w(i);
      w(i) = M(i) * r(i);
      rho_next += w(i) * r(i);
    }
    const double beta = rho_next / rho;
    for (i64 i = 2; i <= s.neq; ++i) p(i) = w(i) + beta * p(i);
    const double rr = residual_ss();
    // One round without growth resets the count. Growth in each of rounds 2 to 11 reaches 10 and
    // stops the iteration in round 11.
    growing = rr > previous_rr ? growing + 1 : 0;
    previous_rr = rr;
    if (round <= 9 || round % 10 == 0) round_line(errh, round, q);
    if (growing >= g5vslv_growth_rounds) {
      eht_add(errh,
              "convergence failure, the residual of the PCG iteration grew in " + std::to_string(g5vslv_growth_rounds) +
                  " successive rounds",
              etype_error);
      eht_add(errh, "round " + std::to_string(round) + ", residual sum of squares " + figure(rr),
              etype_continuation);
      out.status = g5vslv_diverged;
      return out;
    }
    // Unlike in the sweeps, the limit has no floor of 100 rounds here.
    if (q <= pcg_converged || round >= s.limit) {
      round_line(errh, round, q);
      if (q > pcg_converged) {
        round_limit_warning(s, q);
        out.status = g5vslv_round_limit;
      }
      return out;
    }
  }
}

}  // namespace tarvex::slv
