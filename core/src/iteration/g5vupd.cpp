// The parameter update: set-up and damping, then passes over the folded AI
// matrix (conditioning, factorisation from the last position, Newton step
// and the step rules per parameter), restarts (variance inflation, the
// restrained re-solve, structure checks, oscillation control) and the final
// bookkeeping. Work storage lives in one record freed on return; the
// caller's arrays are written only where the update's contract says so.
#include "iteration/g5vupd.hpp"
#include "iteration/psi_bound_release.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/power_structures.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "data/option_slots.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Single-precision constants of the step rules, widened to double.
const double sp_0_2 = double(0.2f);
const double sp_0_12 = double(0.12f);
const double sp_0_1 = double(0.1f);
const double sp_1em5 = double(1e-5f);
const double sp_0_994 = double(0.994f);
const double sp_0_8 = double(0.8f);
const double sp_0_3 = double(0.3f);
const double sp_0_7 = double(0.7f);
const double sp_1em4 = double(1e-4f);
const double sp_0_99 = double(0.99f);
const double sp_sqrt250 = double(std::sqrt(250.0f));
const double sp_0_6 = double(0.6f);
const double sp_0_9 = double(0.9f);
const double sp_0_975 = double(0.975f);
const double sp_0_01 = double(0.01f);
const double sp_1_01 = double(1.01f);
const double sp_0_51 = double(0.51f);
const double sp_1_15 = double(1.15f);
const double sp_100_1 = double(100.1f);

constexpr i64 full_step_status = 1000;
constexpr i64 max_damping_counter = 50;
constexpr double inflation_restart_ratio = 1000.0;
constexpr i64 max_passes = 16;  // every restart kind happens at most once

const char* const msg_types_differ = "Parameter constraints link parameters of different types!";
const char* const msg_negdef = "AI matrix negative definite, diagonal has been increased at iteration ";
const char* const msg_negdef_kenward =
    "AI matrix negative definite, diagonal has been increased whilst calculating the Kenward statistics";
const char* const msg_correlation_fixed = "Correlation parameter fixed; little information";
const char* const msg_xfa_all = "XFA model; all loadings now updated each iteration.";
const char* const msg_vcm_types_differ = "VCM constraints link parameters of different types!";
const char* const msg_vcm_restrained = "Some VCM constrained parameters restrained to parameter space";
const char* const msg_vcm_fixed[] = {
    "Modelled parameters, sigma_m, derived from the VCM parameters",
    "using sigma_m = M sigma_n, are restrained to their parameter space",
    "and the VCM parameters, sigma_n, are therefore now fixed;",
    "but they and related parameters are probably not at optimum values.",
    "The VCM model should be reparametrized using the restrained",
    "parameters and fixing these.",
    "please report this job, with its data, to the library's maintainers"};

const double sp_0_999 = double(0.999f);
const double sp_0_005 = double(0.005f);

// Iterations from this number on are the derivative passes of the Wald tests.
constexpr i64 kenward_iteration = 2000;

double sign_of(double y) { return y >= 0.0 ? 1.0 : -1.0; }

// f from the counter c: 1 when damping is off or c < 1; a counter that stays
// at 1 lets f decay towards 1.
double damping_from_counter(i64 c_old, i64 c, double f_prev) {
  if (c == -1 || c < 1) return 1.0;
  if (c_old == 1 && c == 1) return f_prev > 1.002 ? (f_prev + 1.001) / 2.0 : (f_prev + 1.0001) / 2.0;
  return 1.0 + 0.01 * static_cast<double>(c);
}

double single_of_counter(i64 c) { return double(float(c + 100) * 0.01f); }

// The variance-component block: modelled parameters O(1..m) in increasing
// number and their AI positions Q(1..m); sigma_m = M sigma_n with n VCM
// parameters, which occupy the slots of O(1..n) between the fold and the
// final bookkeeping; sigma_n = X' sigma_m. M and X are read from RP_scale
// after its np per-parameter scales.
struct Vcm_block {
  i64 n = 0, m = 0;
  std::vector<i64> O, Q;  // 1-based through o(j), q(j)
  i64 m_base = 0;         // M(j, k) at RP_scale(m_base + (j - 1) n + k)
  i64 x_base = 0;         // X(j, k) likewise
  i64 o(i64 j) const { return O[static_cast<std::size_t>(j - 1)]; }
  i64 q(i64 j) const { return Q[static_cast<std::size_t>(j - 1)]; }
};

struct Update {
  Error_handler& errh;
  const G5vupd_args& a;
  Array1<double>& g;        // gammas
  Array1<i64>& ps;          // PSpace
  Array1<i64>& aiopt;
  const Array2<i64>& map;
  const i64 n;
  const i64 np;
  const i64 nt;             // n(n+1)/2
  Array1<double> W, B;      // packed, n(n+1)/2 + n
  Array1<double> E, E0;     // 1..np
  Array1<double> G;         // 1..n
  Array1<double> G_entry;   // 1..n: the reduced scores at entry
  Array1<double> tol, dunf; // 1..n
  Array1<double> C;         // packed inverse of this pass
  Array1<double> step;      // 1..n
  Array1<i64> em_positions; // 1..n
  Array2<double> Z;         // n x n: inverse of the unit factor
  Array1<std::uint8_t> pivoted;  // 1..n: the position pivoted in this pass
  // 1..n: a positive variance without information whose score points to
  // zero (this pass): it shrinks towards its bound instead of being marked
  // singular and kept where it is.
  Array1<std::uint8_t> no_information;
  // The parameter types as this update sees them: a VCM parameter takes the
  // type of the modelled parameters of its column while it holds the slot.
  Array1<i64> type;
  Vcm_block vcm;
  double s = 1.0, s0 = 1.0, f = 1.0;
  i64 c = 0;
  i64 t_xfa = 0;
  double lambda = 0.0;
  i64 modified = 0;
  bool inflation_done = false;
  bool restrained_done = false;
  bool em_made = false;
  bool first_pass = true;

  i64 param(i64 i) const { return map(2, i); }
  i64 position(i64 p) const { return (p >= 1 && p <= map.columns()) ? map(1, p) : 0; }
  double& w(Array1<double>& m, i64 i, i64 j) { return i >= j ? m(packed_lower(i, j)) : m(packed_lower(j, i)); }
  double& score(i64 i) { return (*a.AI)(nt + i); }
  bool estimated(i64 i) const {
    const i64 p = param(i);
    return p >= 1 && ps(p) < gcon_fixed;
  }
};

bool allocate_work(Update& u) {
  const i64 len = u.nt + u.n;
  const bool ok = u.W.try_allocate(1, len, 0.0) && u.B.try_allocate(1, len, 0.0) &&
                  u.E.try_allocate(1, u.np, 0.0) && u.E0.try_allocate(1, u.np, 0.0) &&
                  u.G.try_allocate(1, u.n, 0.0) && u.G_entry.try_allocate(1, u.n, 0.0) && u.tol.try_allocate(1, u.n, 0.0) &&
                  u.dunf.try_allocate(1, u.n, 0.0) && u.C.try_allocate(1, std::max<i64>(u.nt, 1), 0.0) &&
                  u.step.try_allocate(1, u.n, 0.0) && u.em_positions.try_allocate(1, u.n, 0) &&
                  u.Z.try_allocate(1, u.n, 1, u.n, 0.0) && u.pivoted.try_allocate(1, u.n, 0) &&
                  u.no_information.try_allocate(1, std::max<i64>(u.n, 1), 0) &&
                  u.type.try_allocate(1, std::max<i64>(u.np, 1), 0);
  if (!ok) eht_add_alloc_fail(u.errh, std::max(len, u.np), 3);
  return ok;
}

bool message_present(const Error_handler& errh, const std::string& prefix) {
  for (i64 m = 1; m <= errh.count; ++m)
    if (errh.message(m).message.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

double vcm_M(const Update& u, i64 j, i64 k) {
  return (*u.a.RP_scale)(u.vcm.m_base + (j - 1) * u.vcm.n + k);
}
double vcm_X(const Update& u, i64 j, i64 k) {
  return (*u.a.RP_scale)(u.vcm.x_base + (j - 1) * u.vcm.n + k);
}

// The fold of the VCM block (at the position of its first parameter): the
// values, previous values, scores and AI rows of the block change to the VCM
// parameters, sigma_n = X' sigma_m, g_n = M' g_m, W_n = M' W M; the slots of
// the extra modelled parameters are emptied and held as constrained.
void vcm_forward(Update& u, bool& types_set) {
  const G5vupd_args& a = u.a;
  Vcm_block& v = u.vcm;
  const i64 n = v.n, m = v.m;
  if (!types_set) {
    for (i64 k = 1; k <= n; ++k) {
      i64 first = 0;
      bool mixed = false;
      for (i64 j = 1; j <= m; ++j) {
        if (vcm_M(u, j, k) == 0.0) continue;
        if (first == 0) {
          first = j;
        } else if ((*a.Type)(v.o(j)) != (*a.Type)(v.o(first))) {
          mixed = true;
        }
      }
      if (mixed && a.iteration == 1) eht_add(u.errh, msg_vcm_types_differ, etype_warning);
      if (first >= 1) u.type(v.o(k)) = (*a.Type)(v.o(first));
    }
    types_set = true;
  }
  std::vector<double> sn(static_cast<std::size_t>(n + 1), 0.0), pn(sn), gn(sn);
  for (i64 k = 1; k <= n; ++k)
    for (i64 j = 1; j <= m; ++j) {
      sn[static_cast<std::size_t>(k)] += vcm_X(u, j, k) * u.g(v.o(j));
      pn[static_cast<std::size_t>(k)] += vcm_X(u, j, k) * (*a.previous)(v.o(j));
      gn[static_cast<std::size_t>(k)] += vcm_M(u, j, k) * u.G(v.q(j));
    }
  for (i64 j = 1; j <= m; ++j) {
    const i64 p = v.o(j);
    u.g(p) = j <= n ? sn[static_cast<std::size_t>(j)] : 0.0;
    (*a.previous)(p) = j <= n ? pn[static_cast<std::size_t>(j)] : 0.0;
    if (j > n) u.ps(p) = gcon_constrained;
    u.E(p) = u.g(p);
    u.G(v.q(j)) = j <= n ? gn[static_cast<std::size_t>(j)] : 0.0;
    u.score(v.q(j)) = u.G(v.q(j));
  }
  // T = W M over the block's columns, for every position.
  std::vector<std::uint8_t> in_block(static_cast<std::size_t>(u.n + 1), 0);
  for (i64 j = 1; j <= m; ++j) in_block[static_cast<std::size_t>(v.q(j))] = 1;
  std::vector<double> T(static_cast<std::size_t>(u.n * n), 0.0);
  const auto t = [&](i64 r, i64 k) -> double& { return T[static_cast<std::size_t>((r - 1) * n + (k - 1))]; };
  for (i64 r = 1; r <= u.n; ++r)
    for (i64 k = 1; k <= n; ++k) {
      double sum = 0.0;
      for (i64 j = 1; j <= m; ++j) sum += u.w(u.W, r, v.q(j)) * vcm_M(u, j, k);
      t(r, k) = sum;
    }
  std::vector<double> inside(static_cast<std::size_t>(n * n), 0.0);
  for (i64 k = 1; k <= n; ++k)
    for (i64 l = 1; l <= n; ++l) {
      double sum = 0.0;
      for (i64 j = 1; j <= m; ++j) sum += vcm_M(u, j, k) * t(v.q(j), l);
      inside[static_cast<std::size_t>((k - 1) * n + (l - 1))] = sum;
    }
  for (i64 j = 1; j <= m; ++j)
    for (i64 r = 1; r <= u.n; ++r)
      if (!in_block[static_cast<std::size_t>(r)]) u.w(u.W, v.q(j), r) = j <= n ? t(r, j) : 0.0;
  for (i64 j = 1; j <= m; ++j)
    for (i64 l = 1; l <= m; ++l)
      u.w(u.W, v.q(j), v.q(l)) = (j <= n && l <= n) ? inside[static_cast<std::size_t>((j - 1) * n + (l - 1))] : 0.0;
}

// The back-transform and the restraint of the modelled parameters (in the
// final bookkeeping, at the position of the block's first parameter).
void vcm_back(Update& u) {
  const G5vupd_args& a = u.a;
  Vcm_block& v = u.vcm;
  const i64 n = v.n, m = v.m;
  std::vector<double> sn(static_cast<std::size_t>(n + 1), 0.0);
  for (i64 k = 1; k <= n; ++k) sn[static_cast<std::size_t>(k)] = u.g(v.o(k));
  for (i64 j = 1; j <= m; ++j) {
    double sum = 0.0;
    for (i64 k = 1; k <= n; ++k) sum += vcm_M(u, j, k) * sn[static_cast<std::size_t>(k)];
    u.g(v.o(j)) = sum;
    u.E(v.o(j)) = sum;
    u.score(v.q(j)) = sum - u.E0(v.o(j));
  }
  // The inverse AI matrix of the block becomes M C_nn M' inside it and
  // M C_n,r outside it.
  Array1<double>& inv = *a.AI;
  std::vector<std::uint8_t> in_block(static_cast<std::size_t>(u.n + 1), 0);
  for (i64 j = 1; j <= m; ++j) in_block[static_cast<std::size_t>(v.q(j))] = 1;
  std::vector<double> cb(static_cast<std::size_t>(n * n), 0.0), cr(static_cast<std::size_t>(n * u.n), 0.0);
  for (i64 k = 1; k <= n; ++k) {
    for (i64 l = 1; l <= n; ++l) cb[static_cast<std::size_t>((k - 1) * n + (l - 1))] = u.w(inv, v.q(k), v.q(l));
    for (i64 r = 1; r <= u.n; ++r)
      if (!in_block[static_cast<std::size_t>(r)]) cr[static_cast<std::size_t>((k - 1) * u.n + (r - 1))] = u.w(inv, v.q(k), r);
  }
  for (i64 i = 1; i <= m; ++i) {
    for (i64 r = 1; r <= u.n; ++r) {
      if (in_block[static_cast<std::size_t>(r)]) continue;
      double sum = 0.0;
      for (i64 k = 1; k <= n; ++k) sum += vcm_M(u, i, k) * cr[static_cast<std::size_t>((k - 1) * u.n + (r - 1))];
      u.w(inv, v.q(i), r) = sum;
    }
    for (i64 j = 1; j <= i; ++j) {
      double sum = 0.0;
      for (i64 k = 1; k <= n; ++k)
        for (i64 l = 1; l <= n; ++l)
          sum += vcm_M(u, i, k) * cb[static_cast<std::size_t>((k - 1) * n + (l - 1))] * vcm_M(u, j, l);
      u.w(inv, v.q(i), v.q(j)) = sum;
    }
  }

  // Restraint: a modelled parameter that leaves its parameter space is
  // pulled back; a block that jumps moves half-way back.
  bool jumping = false;
  for (i64 j = 1; j <= m; ++j) {
    const double b = (*a.previous)(v.o(j)), x = u.g(v.o(j));
    if (b != 0.0 && std::abs(x / b) > 10.0) jumping = true;
  }
  i64 restrained = 0;
  for (i64 j = 1; j <= m; ++j) {
    const i64 p = v.o(j);
    const double b = (*a.previous)(p), x = u.g(p);
    double y = x;
    if (b != 0.0) {
      const i64 type = (*a.Type)(p);
      if (type == gtype_correlation) {
        if (x / b < 0.0) {
          y = -0.5 * b;
        } else if (std::abs(x) > std::min(std::abs(b) + 0.25, sp_0_999)) {
          y = sign_of(x) * std::min((std::abs(b) + 2.0) / 3.0, std::abs(b) + 0.25);
        }
      } else if (type == gtype_variance && x < 0.0 && b > 0.0) {
        y = 0.5 * std::abs(b);
      } else if (std::abs(x / b) > 5.0) {
        y = sign_of(x) * 5.0 * std::abs(b);
      }
    }
    if (y != x) {
      ++restrained;
      eht_add(u.errh, msg_vcm_restrained, etype_warning);
    } else if (jumping) {
      y = (x + b) / 2.0;
    }
    u.g(p) = y;
  }
  if (restrained == 0) return;
  // Back onto the model: sigma_m := M X' sigma_m.
  std::vector<double> proj(static_cast<std::size_t>(n + 1), 0.0);
  for (i64 k = 1; k <= n; ++k)
    for (i64 j = 1; j <= m; ++j) proj[static_cast<std::size_t>(k)] += vcm_X(u, j, k) * u.g(v.o(j));
  double mean = 0.0;
  for (i64 j = 1; j <= m; ++j) {
    const i64 p = v.o(j);
    double sum = 0.0;
    for (i64 k = 1; k <= n; ++k) sum += vcm_M(u, j, k) * proj[static_cast<std::size_t>(k)];
    u.g(p) = sum;
    const double b = (*a.previous)(p);
    u.score(v.q(j)) = sum - b;
    if (b != 0.0) mean += std::abs((sum - b) / b);
  }
  mean /= static_cast<double>(m);
  if (mean < sp_0_005) {
    for (i64 j = 1; j <= m; ++j) u.ps(v.o(j)) = gcon_boundary;
    eht_add(u.errh, msg_vcm_fixed[0], etype_warning);
    for (std::size_t l = 1; l < std::size(msg_vcm_fixed); ++l) eht_add(u.errh, msg_vcm_fixed[l], etype_continuation);
  }
  *a.restrained_count += restrained;
}

// Ties of fixed ratio: a tied parameter's row and score are carried onto its
// set's first parameter (a congruence of the AI matrix), so the set takes
// one step.
void fold_relationships(Update& u) {
  const G5vupd_args& a = u.a;
  bool tied = false;
  bool vcm_types_set = false;
  for (i64 i = 1; i <= u.n; ++i) {
    const i64 p = u.param(i);
    if (p < 1) continue;
    if (u.ps(p) == gcon_fixed) u.G(i) = 0.0;
    const i64 q = (*a.RP_GN)(p);
    if (q < 0 && -q == p && u.vcm.n >= 1) {
      vcm_forward(u, vcm_types_set);
      tied = true;
      continue;
    }
    if (q <= 0 || q == p) continue;
    if (a.iteration == 1 && u.type(p) != u.type(q)) eht_add(u.errh, msg_types_differ, etype_warning);
    if (u.ps(p) < gcon_fixed) u.ps(p) = gcon_constrained;
    const i64 j = u.position(q);
    if (j < 1) continue;
    const double r = (*a.RP_scale)(p);
    u.G(j) += r * u.G(i);
    u.w(u.W, j, j) += r * (r * u.w(u.W, i, i) + 2.0 * u.w(u.W, i, j));
    for (i64 m = 1; m <= u.n; ++m)
      if (m != j) u.w(u.W, j, m) += r * u.w(u.W, i, m);
    for (i64 m = 1; m <= u.n; ++m) u.w(u.W, i, m) = 0.0;
    tied = true;
  }
  if (tied) {
    u.B = u.W;
    for (i64 i = 1; i <= u.n; ++i) u.score(i) = u.G(i);
  }
  if ((*u.a.AIOPT)(aiopt_reduced_ai) > 0) {
    Array2<double>& rs = *a.reduced_scores;
    for (i64 i = 1; i <= u.n && i <= u.np; ++i) rs(i, 1) = u.G(i);
    for (i64 p = 1; p <= u.np; ++p) rs(p, 2) = u.g(p);
    for (i64 k = 1; k <= u.nt; ++k) (*a.reduced_ai)(k) = u.B(k);
  }
}

// Conditioning: singular diagonals, pairs that break positive definiteness
// (both diagonals inflated by f), aliased pairs, correlations with little
// information.
void condition(Update& u) {
  // The absolute floors below are meant for the units of a response of
  // variance about 1. An AI diagonal is in units of 1/theta^2, so the floors
  // of a parameter in the units of y^2 (a variance or covariance) or of y (a
  // loading) are put in those units through the largest such value of the
  // fit (times the residual scale when the values are ratios to it): the
  // tests then give the same answer whatever the units of y.
  double unit = 0.0;
  for (i64 p = 1; p <= u.np; ++p)
    if (u.type(p) == gtype_variance || u.type(p) == gtype_covariance) unit = std::max(unit, std::abs(u.g(p)));
  unit *= u.a.residual_scale;
  if (!(unit > 0.0) || !std::isfinite(unit)) unit = 1.0;
  const auto unit_squared = [&](i64 i) {
    const i64 p = u.param(i);
    if (p < 1) return 1.0;
    if (u.type(p) == gtype_variance || u.type(p) == gtype_covariance) return unit * unit;
    return u.type(p) == gtype_loading ? unit : 1.0;
  };
  for (i64 i = 1; i <= u.n; ++i) {
    u.tol(i) = (std::abs(u.w(u.W, i, i)) + 1e-9 / unit_squared(i)) * 1e-9;
    u.dunf(i) = u.w(u.W, i, i);
  }
  for (i64 i = 1; i <= u.n; ++i) {
    const i64 p = u.param(i);
    if (p < 1 || u.ps(p) >= gcon_fixed) continue;
    u.no_information(i) = 0;
    if (std::abs(u.w(u.W, i, i)) * unit_squared(i) < 1e-18) {
      // A variance whose records carry no information about it (the AI
      // element is y'PZZ'PZZ'Py = 0: every Z'Py is zero, as with group
      // means that are all equal) while its score is negative: LogL falls
      // as it grows, so it goes towards zero rather than staying put.
      const i64 type = u.type(p);
      if ((type == gtype_variance || type == gtype_gamma) && u.ps(p) <= gcon_liable && u.g(p) > 0.0 &&
          u.score(i) < 0.0) {
        u.no_information(i) = 1;
      } else {
        u.ps(p) = gcon_singular;
      }
      continue;
    }
    for (i64 j = 1; j < i; ++j) {
      if (!u.estimated(j)) continue;
      const double wij = u.w(u.W, i, j);
      const double rho2 = std::abs(wij * wij / u.w(u.W, j, j) / u.w(u.W, i, i));
      if (rho2 > 1.000000001) {
        u.w(u.W, i, i) *= u.f;
        u.w(u.W, j, j) *= u.f;
        const bool kenward = u.a.iteration >= kenward_iteration;
        const std::string text =
            kenward ? std::string(msg_negdef_kenward) : msg_negdef + to_string_integer_i8b(u.a.iteration);
        if (!message_present(u.errh, kenward ? msg_negdef_kenward : msg_negdef))
          eht_add(u.errh, text, etype_error);
      } else if (rho2 > 0.999999999) {
        *u.a.aliased_count += 1;
        u.ps(p) = gcon_singular;
        break;
      }
    }
    if (u.w(u.W, i, i) < sp_0_01 * std::abs(u.score(i)) && u.type(p) == gtype_correlation) {
      u.ps(p) = gcon_boundary;
      eht_add(u.errh, msg_correlation_fixed, etype_warning);
    }
  }
}

// Symmetric elimination from the last position to the first, and the
// inverse of the reduced matrix over the positions that pivoted. A position
// pivots when it is estimated and its pivot reaches its tolerance.
void factorise(Update& u, Array1<std::uint8_t>& pivoted) {
  for (i64 i = u.n; i >= 1; --i) {
    pivoted(i) = 0;
    const i64 p = u.param(i);
    if (p < 1 || u.ps(p) >= gcon_fixed) continue;
    if (std::abs(u.w(u.W, i, i)) < u.tol(i)) continue;
    if (u.type(p) == gtype_loading) u.w(u.W, i, i) *= u.f;
    pivoted(i) = 1;
    const double d = u.w(u.W, i, i);
    for (i64 j = 1; j < i; ++j) {
      if (!u.estimated(j)) {
        u.w(u.W, i, j) = 0.0;
        continue;
      }
      const double l = u.w(u.W, i, j) / d;
      if (l == 0.0) continue;
      for (i64 m = 1; m <= j; ++m) u.w(u.W, j, m) -= l * u.w(u.W, i, m);
      u.G(j) -= l * u.G(i);
    }
  }
  // W = L' D L with L unit lower (L(i,m) = W(i,m)/W(i,i)); the inverse is
  // Z D^-1 Z' with Z = L^-1, formed row by row in increasing position order.
  for (i64 k = 1; k <= u.nt; ++k) u.C(k) = 0.0;
  Array2<double>& Z = u.Z;
  Z.fill(0.0);
  for (i64 i = 1; i <= u.n; ++i) {
    if (!pivoted(i)) continue;
    Z(i, i) = 1.0;
    const double d = u.w(u.W, i, i);
    for (i64 k = 1; k < i; ++k) {
      if (!pivoted(k)) continue;
      double z = 0.0;
      for (i64 m = k; m < i; ++m)
        if (pivoted(m)) z -= u.w(u.W, i, m) / d * Z(m, k);
      Z(i, k) = z;
    }
  }
  for (i64 i = 1; i <= u.n; ++i) {
    if (!pivoted(i)) continue;
    for (i64 j = 1; j <= i; ++j) {
      if (!pivoted(j)) continue;
      double sum = 0.0;
      for (i64 k = 1; k <= j; ++k)
        if (pivoted(k)) sum += Z(i, k) * Z(j, k) / u.w(u.W, k, k);
      u.C(packed_lower(i, j)) = sum;
    }
  }
}

// A spatial correlation held at the largest value the kernels evaluate
// stays there only while its score points beyond it: held with a score
// pointing back inside, the fit would end at a bound it has not reached
// (the other parameters move on after the hold, and with them the score).
// It is estimated again from that value once the others have settled (LogL
// still in the last iteration): before that, its own score alone does not
// say where the joint step goes, and releasing it early would only send it
// back to the limit an iteration later.
void release_correlations_at_their_limit(Update& u) {
  constexpr double settled = 0.01;
  if (u.a.iteration < 2 || std::abs(u.a.dLogL) >= settled) return;
  for (i64 i = 1; i <= u.n; ++i) {
    const i64 p = u.param(i);
    if (p < 1 || u.type(p) != gtype_partial_correlation || (*u.a.RP_GN)(p) != 0) continue;
    if (u.ps(p) == gcon_boundary && u.g(p) == power_theta_high && u.score(i) < 0.0) u.ps(p) = gcon_positive;
  }
  // A range held at its lower bound, likewise, once its score asks for a
  // longer range.
  for (i64 i = 1; i <= u.n; ++i) {
    const i64 p = u.param(i);
    if (p < 1 || u.type(p) != gtype_bounded || (*u.a.RP_GN)(p) != 0) continue;
    if (u.ps(p) == gcon_boundary && u.g(p) == (*u.a.lower_bounds)(p) && u.score(i) > 0.0) u.ps(p) = gcon_positive;
  }
}

// A range that the step rule put on its lower bound while its score asks
// for a shorter one is held there (released again by the rule above once
// its score turns).
void hold_ranges_at_their_bound(Update& u) {
  for (i64 i = 1; i <= u.n; ++i) {
    const i64 p = u.param(i);
    if (p < 1 || u.type(p) != gtype_bounded || (*u.a.RP_GN)(p) != 0) continue;
    const double beta = (*u.a.lower_bounds)(p);
    if (beta > 0.0 && u.g(p) == beta && u.score(i) < 0.0 && without_modified_mark(u.ps(p)) <= gcon_unbounded)
      u.ps(p) = gcon_boundary;
  }
}

enum class Pass_end { done, inflation_restart };

// How near its lower bound a bounded parameter is taken to have reached it.
constexpr double range_bound_closeness = 1e-3;

// The step rules: the value v that parameter p takes from x with step
// step(i); may change PSpace, E, the step scale and the loading ratio.
double step_rule(Update& u, i64 i, i64 p, double sigma, double& y) {
  const G5vupd_args& a = u.a;
  double x = u.g(p);
  double D = u.step(i);
  y = x + D;
  const double b = (*a.previous)(p);
  const i64 rp = (*a.RP_GN)(p);
  const i64 type = u.type(p);
  double e = rp > 0 ? x : u.E(p);
  if (rp < 0) return y;
  if (type == gtype_correlation) {
    const double bref = rp == 0 ? b : sp_0_8 * x;
    if (D > sp_0_2) D = sp_0_2;
    if (D < -sp_0_12) D = -sp_0_12;
    u.step(i) = D;
    y = x + D;
    if (rp > rp_gn_short_rule) {
      double v = y;
      if (x != 0.0 && y / x < -0.5) {
        v = (x + y) / 2.0;
        u.s = u.s0;
      } else if (std::abs(y) > (std::abs(x) + 2.0) / 3.0) {
        v = (x + 2.0 * sign_of(y)) / 3.0;
      }
      return v;
    }
    double m = 0.0;
    bool boundary_mark = false;
    if (e == 0.0) {
      if (std::abs(y) < sp_1em5) return sp_0_1 * sp_0_1;
      e = sp_0_1;
      m = sp_0_1;
    } else {
      m = std::abs(e);
      boundary_mark = m == 0.995;
      if (std::abs(y) < sp_1em5) y = sp_0_1 * e;
    }
    double v = y;
    if (y / e < -0.5) {
      v = -e;
      u.s = u.s0;
      if (boundary_mark) u.ps(p) = gcon_boundary;
    } else if (std::abs(y) > m && m >= std::abs(bref) && std::abs(bref) >= sp_0_994) {
      v = e;
      u.ps(p) = gcon_boundary;
    } else {
      v = std::abs(y) > (m + 2.0) / 3.0 ? (e + 2.0 * sign_of(y)) / 3.0 : y;
      if (boundary_mark && std::abs(v) >= m) u.ps(p) = gcon_boundary;
    }
    return v;
  }
  if (type == gtype_partial_correlation) {
    double v = y;
    if (y > 0.999) {
      // Nine tenths of the way towards 0.9999, but never past the largest
      // correlation the spatial kernels evaluate: a value beyond it would
      // be held there at once by the evaluation, before the likelihood at
      // the limit was ever seen. The parameter is held at the limit only
      // when it is already there and the step still points beyond it.
      v = std::min(sp_0_1 * e + 0.8999099761605263, power_theta_high);
      if (e >= power_theta_high) {
        v = e;
        u.ps(p) = gcon_boundary;
      }
    } else if (y < 0.0) {
      v = sp_0_1 * u.E(p);
      if (u.E(p) < 2e-7) u.ps(p) = gcon_boundary;
    }
    return v;
  }
  if (type == gtype_loading) {
    u.lambda = std::max(u.lambda, std::abs(D) / std::max(sp_0_3 * sigma, std::abs(x)));
    return y;
  }
  if (type == gtype_bounded) {
    const double beta = (*a.lower_bounds)(p);
    if (y >= beta) return y;
    // A step past the bound goes two thirds of the way to it; once that
    // leaves less than a thousandth of the bound to go, the parameter takes
    // the bound (a bound reached, not approached forever while the fit is
    // called converged). It is marked held only when the update is over,
    // as a restart of the pass puts the values back.
    const double v = (x + 2.0 * beta) / 3.0;
    return beta > 0.0 && v - beta < range_bound_closeness * beta ? beta : v;
  }
  if (x < 0.0) {
    if (type == gtype_variance || type == gtype_gamma) {
      if (x <= -0.99) return D < 0.0 ? std::max(10.0 * x, x + sp_0_7 * D) : y;
      if (x < D) return y;
      const double L = y < -0.99 ? -0.99 : 10.0 * x;
      return std::max(L, x + D / 2.0);
    }
    return D < 0.0 ? x + std::max(D, 100.0 * x) : x + std::min(-100.0 * x, D);
  }
  if (x == 0.0) return D / 3.0;
  if (D > 0.0) return std::min(sp_sqrt250 * x, y);
  if (y > 0.0) return std::max(1.5 * x / sp_sqrt250, y);
  if (type == gtype_covariance) return std::max(-sp_0_3 * x, y);
  if (x > 0.1 * sigma || (x > sp_1em4 && u.s < sp_0_99)) return 1.5 * x / sp_sqrt250;
  const i64 space = u.ps(p);
  if (x < sigma && (space == gcon_unbounded || type == gtype_unknown)) return -u.s * x;
  if (x >= sigma && space == gcon_unbounded) return x + sp_0_2 * std::max(D, -0.5);
  // Rule Z: a variance that would cross zero shrinks towards it and is fixed
  // at the boundary once it is indistinguishable from it.
  if (type > gtype_gamma) return x + sp_0_2 * std::max(D, -0.5);
  if (e > 1e-9) x = 1.5 * x / sp_sqrt250;
  const double rounded = std::round((b / sp_sqrt250 - e) / sigma * 10000.0);
  if ((rounded == 0.0 && e < sp_1em4 * sigma) || e < 1e-6 || (space == gcon_liable && e < sp_1em5)) {
    u.ps(p) = gcon_boundary;
    u.E(p) = x;
  } else {
    u.ps(p) = pspace_shrinking;
  }
  return x;
}

// Step 9/10 for every position: counts, Newton steps by forward
// substitution, the step rules and the modified-step marks.
Pass_end take_steps(Update& u, const Array1<std::uint8_t>& pivoted, double& inflation_ratio) {
  const G5vupd_args& a = u.a;
  *a.nonzero_count = 0.0;
  u.modified = 0;
  u.lambda = 0.0;
  for (i64 i = 1; i <= u.n; ++i) u.step(i) = 0.0;
  for (i64 i = 1; i <= u.n; ++i) {
    const i64 p = u.param(i);
    if (p < 1) continue;
    const double x = u.g(p);
    const i64 space = u.ps(p);
    if (space == gcon_constrained) continue;
    if (space == gcon_fixed) {
      if (u.type(p) != gtype_loading && x != 1.0 && std::abs(x) >= 1e-6) *a.nonzero_count += 1.0;
      continue;
    }
    if (space >= gcon_singular) {
      if (std::abs(x) >= 1e-6) *a.nonzero_count += 1.0;
      continue;
    }
    if (x != 0.0) *a.nonzero_count += 1.0;
    if (!pivoted(i) && u.no_information(i) && p != a.held_parameter) {
      // No Newton step exists: the variance shrinks at the largest rate of
      // the step rules, and is held at its bound once negligible.
      const double v = 1.5 * x / sp_sqrt250;
      u.g(p) = v;
      u.modified += 1;
      if (v < 1e-6) {
        u.ps(p) = gcon_boundary;
        u.E(p) = v;
      } else {
        u.ps(p) = pspace_shrinking;
      }
      continue;
    }
    if (!pivoted(i)) {
      *a.aliased_count += 1;
      u.ps(p) = gcon_singular;
      continue;
    }
    double sum = u.G(i);
    for (i64 m = 1; m < i; ++m) sum -= u.w(u.W, i, m) * u.step(m);
    u.step(i) = sum / u.w(u.W, i, i);
    const double cii = u.C(packed_lower(i, i));
    const double sigma = std::sqrt(std::abs(cii));
    if (p == a.held_parameter) continue;
    double y = 0.0;
    const double v = step_rule(u, i, p, sigma, y);
    u.g(p) = v;
    if (std::abs(v - y) <= 1e-10) continue;
    u.modified += 1;
    if (!u.inflation_done) {
      const double rho = u.dunf(i) * cii;
      if (rho > inflation_restart_ratio) {
        inflation_ratio = rho;
        return Pass_end::inflation_restart;
      }
    }
    if (u.ps(p) <= gcon_unbounded) u.ps(p) += pspace_modified_offset;
  }
  return Pass_end::done;
}

void restart_from_backup(Update& u) {
  u.W = u.B;
  for (i64 p = 1; p <= u.np; ++p) u.g(p) = u.E(p);
}

// Step 12.4 and the restart it ends with.
void adjust_and_restart(Update& u) {
  if (u.lambda > 3.0 && u.c >= 1) {
    u.f = std::max(u.f, 1.1);
    u.s = std::min(u.s, 0.75);
  }
  if (!u.em_made && u.modified > 2 && u.a.dLogL > 1.0) u.s = std::min(u.s, 0.74);
  restart_from_backup(u);
}

// The restrained pass: EM for unstructured blocks, or the re-solve that
// holds modified parameters at their new values. Returns true when the pass
// is to restart.
bool restrained_pass(Update& u, G5vupd_us_view& view) {
  const G5vupd_args& a = u.a;
  if (a.iteration == 1 && 5.0 * u.s < u.lambda) {
    u.c = std::max<i64>(u.c + 10, 40);
    u.s = sp_0_3 * u.s;
    u.f = single_of_counter(u.c);
  }
  u.em_made = false;
  if (a.us_services && a.us_services->em_update) {
    i64 count = 0;
    for (i64 i = 1; i <= u.n; ++i) {
      const i64 p = u.param(i);
      if (p < 1) continue;
      const i64 sp = u.ps(p);
      if (sp == pspace_shrinking || (sp > pspace_modified_offset && sp <= pspace_modified_offset + 3) ||
          a.iteration <= (*a.AIOPT)(aiopt_emflag) / 10)
        u.em_positions(++count) = i;
    }
    if (count > 0) {
      const i64 result = a.us_services->em_update(u.errh, view, u.em_positions, count);
      if (u.errh.terminate) return false;
      if (result == 2) {
        *a.restrained_count += u.modified;
        adjust_and_restart(u);
        return true;
      }
      u.em_made = result == 1;
    }
  }
  if (!u.em_made) {
    for (i64 i = 1; i <= u.n; ++i) {
      const i64 p = u.param(i);
      if (p < 1 || u.ps(p) <= pspace_modified_offset) continue;
      const double delta = u.g(p) - u.E(p);
      u.E(p) = u.g(p);
      for (i64 m = 1; m <= u.n; ++m) {
        const i64 q = u.param(m);
        if (m == i || q < 1 || u.ps(q) > 9) continue;
        u.score(m) -= delta * u.w(u.B, m, i);
      }
    }
    *a.restrained_count += u.modified;
  } else {
    *a.restrained_count = u.modified;
  }
  adjust_and_restart(u);
  return true;
}

// Half the quadratic form g'Bg of the scores over positions lo..hi.
double block_quadratic(Update& u, i64 lo, i64 hi) {
  double r = 0.0;
  for (i64 i = lo; i <= hi; ++i) {
    double s = 0.5 * u.score(i) * u.B(packed_lower(i, i));
    for (i64 j = lo; j < i; ++j) s += u.score(j) * u.B(packed_lower(i, j));
    r += u.score(i) * s;
  }
  return r;
}

// Step 13. Returns true when the pass is to restart.
bool structure_checks(Update& u, G5vupd_us_view& view) {
  const G5vupd_args& a = u.a;
  u.modified = 0;
  for (i64 s = 1; s <= a.nstruc; ++s) (*a.us_quadratic)(s) = 0.0;
  const double f_at_start = u.f;
  const Array2<i64>& st = *a.struc;
  for (i64 s = 1; s <= a.nstruc; ++s) {
    const i64 vclass = st(struc_class, s);
    const i64 divisor = std::max<i64>(st(struc_formed, s), 1);
    const i64 order = st(struc_order, s) / divisor;
    const i64 P = st(struc_nparam, s), F = st(struc_first, s);
    if (variance_class(vclass).factors_in_equations && u.f > 1.0) {
      i64 k = 1;
      while (k < order && (order - k) * k < (P - order) + k) ++k;
      double score_sum = 0.0, value_sum = 0.0;
      const i64 first = u.position(F + order - k);
      for (i64 r = 0; r < order - k; ++r) {
        if (first >= 1 && first + r <= u.n) score_sum += std::abs(u.G(first + r));
        const i64 p = F + order - k + r;
        if (p >= 1 && p <= u.np) value_sum += std::abs(u.E(p));
      }
      if ((u.lambda > 1.0 || score_sum > value_sum) && !(u.f > f_at_start)) {
        if (u.c < 1) {
          u.c = 15;
          u.f = sp_1_15;
        } else {
          u.c = static_cast<i64>((u.f - 1.0) * sp_100_1 + 10.0);
          u.f = single_of_counter(u.c);
        }
        u.modified += 1;
      }
    } else if (variance_class(vclass).elements == Class_elements::packed_lower) {
      const i64 lo = u.position(F), hi = u.position(F + P - 1);
      if (a.iteration == 1 && lo >= 1 && hi >= lo) {
        (*a.us_quadratic)(s) = block_quadratic(u, lo, hi);
      }
      const i64 sp = (F >= 1 && F <= u.np) ? u.ps(F) : 0;
      if (sp <= 60 && sp % 10 == 1 && order > 1 && a.us_services && a.us_services->block_check) {
        const i64 result = a.us_services->block_check(u.errh, view, s);
        if (u.errh.terminate) return false;
        if (result == 2) {
          adjust_and_restart(u);
          return true;
        }
        if (result == 3) break;
      }
    }
  }
  if (u.modified >= 1 && !u.restrained_done) {
    *a.restrained_count += u.modified;
    u.restrained_done = true;
    adjust_and_restart(u);
    return true;
  }
  return false;
}

// Step 14. Returns true when the pass is to restart at half scale.
bool oscillation_control(Update& u) {
  const G5vupd_args& a = u.a;
  u.modified = 0;
  bool has_us = false;
  for (i64 s = 1; s <= a.nstruc; ++s)
    has_us = has_us || variance_class((*a.struc)(struc_class, s)).elements == Class_elements::packed_lower;
  if (has_us || u.s != 1.0 || u.s0 != 1.0 || a.iteration % 2 != 0) return false;
  i64 oscillating = 0, halved = 0;
  for (i64 i = 1; i <= u.n; ++i) {
    const i64 p = u.param(i);
    if (p < 1) continue;
    if ((*a.RP_GN)(p) != 0) break;
    const double e = u.E(p), b = (*a.previous)(p);
    if (!(e > 0.0) || u.type(p) == gtype_loading) continue;
    double& v = u.g(p);
    if (e < b && v > sp_1_01 * e) {
      oscillating += 1;
      if (v - e > b - e) {
        v = (e + v) / 2.0;
        halved += 1;
      }
    } else if (e > b && v < sp_0_99 * e) {
      oscillating += 1;
      if (e - v > e - b) {
        v = (e + v) / 2.0;
        halved += 1;
      }
    }
  }
  if (halved < 2) return false;
  if (u.restrained_done) {
    if (oscillating > halved) u.s = 0.25;
    return false;
  }
  u.s = 0.5;
  adjust_and_restart(u);
  return true;
}

void final_bookkeeping(Update& u, i64 xfa_schedule) {
  const G5vupd_args& a = u.a;
  i64& stat = *a.change_statistic;
  u.s0 = u.s;
  if (u.inflation_done) stat = 100;
  for (i64 p = 1; p <= u.np; ++p) {
    const i64 i = u.position(p);
    const double e = u.E(p);
    if (e != 0.0 && e != gamma_missing && i >= 1 && i <= u.n) {
      const double cii = u.C(packed_lower(i, i));
      if (cii > 0.0) {
        const double sigma = std::sqrt(cii);
        i64 change = 0;
        if (u.g(p) / sigma > sp_0_9)
          change = std::llround(std::min(std::abs((e - u.g(p)) * 100.0 / sigma), 10000.0));
        stat = std::max(stat, change);
      }
    }
    (*a.previous)(p) = u.E0(p);
    const i64 q = (*a.RP_GN)(p);
    if (q > 0 && q <= u.np) u.g(p) = u.g(q) * (*a.RP_scale)(p);
    if (u.ps(p) == gcon_liable) u.ps(p) = gcon_positive;
    if (u.ps(p) == pspace_shrinking) {
      u.ps(p) = gcon_liable;
      stat = std::max<i64>(stat, 100);
    }
  }
  Array1<double>& inv = *a.AI;
  for (i64 i = 1; i <= u.n; ++i) {
    const i64 p = u.param(i);
    if (p < 1) continue;
    if (u.ps(p) == gcon_singular) (*a.AIOPT)(aiopt_ai_singular) += 1;
    const i64 q = (*a.RP_GN)(p);
    if (q < 0 && -q == p && u.vcm.n >= 1) vcm_back(u);
    if (q > 0 && q != p) {
      const i64 j = u.position(q);
      if (j < 1) continue;
      // theta_p = r theta_q: p's variances are r times q's with every other
      // position, r^2 times q's own on the diagonal. The whole row is set,
      // not only its part before i, and the diagonal from q's, so that
      // neither the positions after p nor the order of p and q matter;
      // positions are visited in increasing order, so of two parameters
      // tied to one set the later one sets their covariance from the
      // earlier one's finished row.
      const double r = (*a.RP_scale)(p);
      for (i64 m = 1; m <= u.n; ++m)
        if (m != i) u.w(inv, i, m) = u.w(inv, j, m) * r;
      u.w(inv, i, i) = u.w(inv, j, j) * r * r;
    }
  }
  if (a.iteration == xfa_schedule) {
    bool any = false;
    for (i64 p = 1; p <= u.np; ++p)
      if (u.ps(p) == pspace_xfa_waiting) {
        u.ps(p) = gcon_positive;
        any = true;
      }
    if (any) eht_add(u.errh, msg_xfa_all, etype_note);
  }
  const double r = std::min(1.0 / u.s, u.s);
  double rn = 1.0;
  if (a.recovery_updates > 0) {
    rn = std::min(double(0.1f / float(a.recovery_updates)) + r, 1.0);
  } else if (r > sp_0_7) {
    rn = 1.0;
  } else if (r < sp_0_51 || *a.restrained_count > 1) {
    rn = std::sqrt(r);
  } else if (stat > 100) {
    rn = std::sqrt(r);
  }
  u.s = u.s > 1.0 ? 1.0 / rn : rn;
}

// The VCM block from RP_GN and the description after the np scales of
// RP_scale: header 1000 n + m, then M and X (m x n each). A description
// that does not match the negative links is our own fault: an internal error.
bool setup_vcm(Update& u) {
  const G5vupd_args& a = u.a;
  Vcm_block& v = u.vcm;
  for (i64 p = 1; p <= u.np; ++p)
    if ((*a.RP_GN)(p) < 0) v.O.push_back(p);
  if (v.O.empty()) return true;
  const Array1<double>& d = *a.RP_scale;
  bool ok = d.size() >= u.np + 1;
  if (ok) {
    const double header = d(u.np + 1);
    ok = std::isfinite(header) && header >= 1000.0 && header < 1.0e9;
    if (ok) {
      const i64 h = static_cast<i64>(header);
      v.n = h / 1000;
      v.m = h - 1000 * v.n;
    }
  }
  const i64 first = v.O.front();
  ok = ok && v.n >= 1 && v.m == static_cast<i64>(v.O.size()) && v.n <= v.m && d.size() >= u.np + 1 + 2 * v.m * v.n;
  for (i64 p : v.O) {
    if (!ok) break;
    const i64 q = u.position(p);
    ok = (*a.RP_GN)(p) == -first && q >= 1 && q <= u.n;
    v.Q.push_back(q);
  }
  if (!ok) {
    eht_add(u.errh, Eht_add_args{.message = "parameter update called with an inconsistent variance-component model",
                                 .etype = etype_internal});
    return false;
  }
  v.m_base = u.np + 1;
  v.x_base = u.np + 1 + v.m * v.n;
  return true;
}

bool check_args(Error_handler& errh, const G5vupd_args& a) {
  bool ok = a.gammas && a.map && a.AI && a.reduced_ai && a.reduced_scores && a.AIOPT && a.us_quadratic &&
            a.nonzero_count && a.previous && a.Type && a.PSpace && a.RP_GN && a.RP_scale && a.lower_bounds &&
            a.step_scale && a.change_statistic && a.restrained_count && a.damping_factor && a.saved_scale &&
            a.aliased_count && (a.nstruc == 0 || a.struc);
  if (ok) {
    ok = a.n >= 0 && a.np >= 0 && a.gammas->size() >= a.np && a.previous->size() >= a.np &&
         a.Type->size() >= a.np && a.PSpace->size() >= a.np && a.RP_GN->size() >= a.np &&
         a.RP_scale->size() >= a.np && a.lower_bounds->size() >= a.np && a.map->rows() >= 2 &&
         a.map->columns() >= std::max(a.n, a.np) &&
         a.AI->size() >= packed_size(a.n) + a.n && a.AIOPT->ubound() >= aiopt_reduced_ai &&
         a.us_quadratic->size() >= a.nstruc && (a.nstruc == 0 || a.struc->rows() >= 15);
  }
  if (ok) {
    for (i64 i = 1; i <= a.n && ok; ++i) ok = (*a.map)(2, i) >= 0 && (*a.map)(2, i) <= a.np;
    for (i64 p = 1; p <= a.np && ok; ++p) {
      const i64 q = (*a.RP_GN)(p);
      ok = (*a.map)(1, p) >= 0 && (*a.map)(1, p) <= a.n && q <= a.np && (q >= 0 || -q <= a.np);
    }
  }
  if (!ok) eht_add(errh, Eht_add_args{.message = "parameter update called with inconsistent arguments",
                                      .etype = etype_internal});
  return ok;
}

}  // namespace

double g5vupd_damping(G5vupd_damping& d, i64 iteration, double dL) {
  const i64 c_old = d.c;
  i64 c = d.c;
  if (iteration <= 1) {
    d.s0 = d.s;
  } else if (c != -1) {
    if (std::isnan(dL) || (dL >= -0.5 && dL <= 0.0)) {
      c += 7;
    } else if (dL < -5.0) {
      c = std::min(c + 5, max_damping_counter);
      d.s = std::min(0.6 * d.s, 0.4);
    } else if (dL < -0.5) {
      c = c + 3 <= 10 ? c + 3 : c + 2;
      d.s = std::min(0.6 * d.s, 0.5);
    } else if (dL <= 5.0) {
      c = (c + 1) / 2;
    } else {
      c = (3 * c + 1) / 4;
    }
  }
  d.c = c;
  return damping_from_counter(c_old, c, d.f_prev);
}

void g5vupd(Error_handler& errh, const G5vupd_args& a) {
  Frame frame(errh, "G5VUPD");
  if (!check_args(errh, a)) return;
  const i64 n = a.n, np = a.np;
  if (!a.reduced_ai->try_allocate(1, packed_size(n), 0.0)) {
    eht_add_alloc_fail(errh, std::max(2 * np, packed_size(n)), 1);
    return;
  }
  if (!a.reduced_scores->try_allocate(1, std::max<i64>(np, n), 1, 2, 0.0)) {
    eht_add_alloc_fail(errh, std::max(2 * np, packed_size(n)), 2);
    return;
  }
  *a.restrained_count = 0;
  Array1<i64>& aiopt = *a.AIOPT;
  Update u{.errh = errh, .a = a, .g = *a.gammas, .ps = *a.PSpace, .aiopt = aiopt, .map = *a.map, .n = n,
           .np = np, .nt = packed_size(n)};
  if (!allocate_work(u)) return;
  for (i64 p = 1; p <= np; ++p) u.type(p) = (*a.Type)(p);
  if (!setup_vcm(u)) return;

  G5vupd_damping dmp{.c = aiopt(aiopt_damping), .s = *a.step_scale, .s0 = *a.saved_scale, .f_prev = *a.damping_factor};
  u.f = g5vupd_damping(dmp, a.iteration, a.dLogL);
  u.c = dmp.c;
  u.s = dmp.s;
  u.s0 = dmp.s0;

  for (i64 k = 1; k <= u.nt + n; ++k) u.W(k) = k <= u.nt ? (*a.AI)(k) : 0.0;
  if (a.struc) add_loading_curvature(a.nstruc, *a.struc, u.map, u.ps, *a.AI, u.nt, u.W);
  u.B = u.W;
  release_correlations_at_their_limit(u);
  // Specific variances held near 0 whose score points inside again.
  std::vector<Held_move> held_moves;
  if (a.struc)
    release_specific_variances_at_their_bound(a.nstruc, *a.struc, u.g, u.ps, u.map, *a.AI, u.nt, &held_moves);
  for (i64 p = 1; p <= np; ++p) {
    u.E(p) = u.g(p);
    u.E0(p) = u.g(p);
    if (a.iteration >= 2 && u.ps(p) == gcon_positive && std::abs(u.g(p)) < 1e-9) u.ps(p) = gcon_boundary;
    if ((*a.previous)(p) == 0.0 && u.g(p) != 0.0) (*a.previous)(p) = sp_0_975 * u.g(p);
  }
  // Held values that move on their bound: the step starts from the moved
  // value, and the others' scores take the change through their couplings.
  for (const Held_move& mv : held_moves) {
    const i64 i = u.position(mv.parameter);
    const double delta = mv.value - u.g(mv.parameter);
    u.g(mv.parameter) = u.E(mv.parameter) = mv.value;
    if (i < 1) continue;
    for (i64 m = 1; m <= n; ++m)
      if (m != i && u.estimated(m)) u.score(m) -= delta * u.w(u.W, m, i);
  }

  G5vupd_us_view view{.gammas = u.g, .start_values = u.E, .PSpace = u.ps, .step_scale = u.s,
                      .entry_values = &u.E0, .reduced = &u.B, .scores = a.AI, .entry_scores = &u.G_entry,
                      .map = &u.map, .n = n,
                      .modified = &u.modified, .iteration = a.iteration, .AIOPT = &aiopt};
  Array1<std::uint8_t>& pivoted = u.pivoted;
  i64 xfa_schedule = aiopt(aiopt_xfa_schedule);
  for (i64 pass = 1; pass <= max_passes; ++pass) {
    // Start of a pass.
    for (i64 i = 1; i <= n; ++i) u.G(i) = u.score(i);
    if (pass == 1) {
      if (xfa_schedule > 5 && xfa_schedule == a.iteration && a.dLogL > 1.0)
        aiopt(aiopt_xfa_schedule) = xfa_schedule + 1;
      if (xfa_schedule == 0) xfa_schedule = 1;
    }
    aiopt(aiopt_ai_singular) = 0;
    aiopt(aiopt_step_status) = full_step_status;
    if (u.first_pass) {
      fold_relationships(u);
      for (i64 i = 1; i <= n; ++i) u.G_entry(i) = u.score(i);
    }
    const double r = std::min(1.0 / u.s, u.s);
    if (r < 1.0) {
      for (i64 i = 1; i <= n; ++i) u.G(i) *= r;
      aiopt(aiopt_step_status) = static_cast<i64>(1000.0 * r);
    }
    condition(u);
    factorise(u, pivoted);
    if (u.first_pass) {
      for (i64 k = 1; k <= u.nt; ++k) (*a.AI)(k) = u.C(k);
      for (i64 i = 1; i <= n; ++i) {
        const i64 p = u.param(i);
        if (p >= 1 && u.ps(p) < gcon_fixed && !pivoted(i) && !u.no_information(i)) {
          *a.aliased_count += 1;
          u.ps(p) = gcon_singular;
        }
      }
      u.first_pass = false;
    }
    double rho = 0.0;
    if (take_steps(u, pivoted, rho) == Pass_end::inflation_restart) {
      for (i64 i = 1; i <= n; ++i) u.w(u.B, i, i) *= 1.0 + 1.0 / rho;
      for (i64 p = 1; p <= np; ++p)
        u.ps(p) = without_modified_mark(u.ps(p));
      u.s = sp_0_6 * u.s;
      u.modified = 0;
      u.restrained_done = false;
      u.inflation_done = true;
      restart_from_backup(u);
      continue;
    }
    if (!u.restrained_done && u.modified >= 1) {
      u.restrained_done = true;
      const bool restart = restrained_pass(u, view);
      if (errh.terminate) return;
      if (restart) continue;
    }
    if (structure_checks(u, view)) continue;
    if (errh.terminate) return;
    if (oscillation_control(u)) continue;
    break;
  }
  hold_ranges_at_their_bound(u);
  final_bookkeeping(u, xfa_schedule);
  // Specific variances are kept off 0 (held at a small value on their bound).
  if (a.struc) hold_specific_variances_above_their_floor(a.nstruc, *a.struc, u.g, u.ps);
  aiopt(aiopt_damping) = u.c;
  *a.damping_factor = u.f;
  *a.step_scale = u.s;
  *a.saved_scale = u.s0;
}

}  // namespace tarvex
