// Parameterisation and start-up checks: see start_up_checks.hpp.
#include "variance_structures/start_up_checks.hpp"

#include <cmath>

#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/term_structures.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string num(i64 v) { return to_string_integer_i8b(v); }

// Gives an empty string for a position outside the table or a table not allocated, so messages can
// be built without checking first.
std::string factor_name(const Factor_names& names, i64 k) {
  if (k < 1 || !names.a.allocated() || k > names.a.size()) return std::string();
  return std::string(without_trailing_blanks(names.a(k)));
}

}  // namespace

void starte(Error_handler& errh, const Communication& comm, const Starte_args& a) {
  Frame frame(errh, "STARTE");
  const i64 nt = a.n_traits;
  // Three traits need 6 packed entries and 1 closing entry, so 7.
  const i64 size = nt * (nt + 1) / 2 + 1;
  Array1<double> c;
  if (!a.v.try_allocate(1, size, 0.0) || !c.try_allocate(1, size, 0.0)) {
    eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail, .iv = size});
    return;
  }
  double e = a.e, f = a.f;
  // Keeps f no larger than e, so covariances are never scaled up relative to variances. The order
  // matters: f is tested against the corrected e.
  if (e > 1.0 || e < 0.5) e = f_0_9;
  if (f > e || f < f_0_1) f = e * f_0_9;
  const std::string trait(without_trailing_blanks(comm.variable_name_trait));
  for (i64 i = 1; i <= nt; ++i) {
    i64 o_diag = 0;
    for (i64 j = 1; j <= i; ++j) {
      double sx = 0.0, sy = 0.0, sxy = 0.0;
      i64 o = 0;
      // Each pair of traits uses the records where both are present, so means and counts can
      // differ from one entry to the next.
      for (i64 r = 1; r <= a.n_records; ++r) {
        const double x = a.y(i, r), y = a.y(j, r);
        if (x == gamma_missing || y == gamma_missing) continue;
        ++o;
        sx += x;
        sy += y;
        sxy += x * y;
      }
      const i64 k = packed_lower(i, j);
      // The divisor is the count itself. Pairs (1, 2) and (3, 6) give (20 - 4 * 8 / 2) / 2 = 2.
      // With no common record both entries keep the 0 they were allocated with.
      if (o > 0) {
        const double od = static_cast<double>(o);
        c(k) = (sxy - sx * sy / od) / od;
        // A diagonal entry reduces to c * e and an off-diagonal one is c * f. With e 0.7 and f
        // 0.5, a variance of 4 starts at 2.8 and a covariance of 2 at 1.0.
        a.v(k) = j < i ? c(k) * f : c(k) * f * e / f;
      }
      if (j == i) o_diag = o;
    }
    const double h = c(packed_lower(i, i));
    // The floor goes into the starting values only; c keeps the computed variance for the sweep
    // below.
    if (h <= starte_tiny_variance) {
      eht_add(errh, "variance of " + trait + " " + num(i) + " is " + to_string_real_wp(h, "g15.6") +
                        ", the analysis is likely to fail",
              etype_warning);
      a.v(packed_lower(i, i)) = starte_tiny_variance;
    }
    // A trait without data also has variance 0 and so gets both messages. Under one percent of the
    // records draws a warning: 9 of 1000 does, 10 does not.
    if (o_diag == 0) {
      eht_add(errh, "all data is missing for trait " + num(i), etype_error);
    } else if (static_cast<float>(o_diag) < static_cast<float>(a.n_records) * 0.01f) {
      eht_add(errh, "for trait " + num(i) + " only " + num(o_diag) + " records have data", etype_warning);
    }
  }
  // Sweeps from the last trait to the first, so that c(i, i) has become the variance of trait i
  // adjusted for the traits after it by the time it is tested. The starting values in a.v are not
  // changed by this.
  for (i64 i = nt; i >= 1; --i) {
    const double h = c(packed_lower(i, i));
    if (h <= starte_tiny_variance && a.distribution != 9) {
      eht_add(errh, "variance of " + trait + " " + num(i) + " adjusted for other traits is " +
                        to_string_real_wp(h, "g15.6") + ", standard multivariate analysis may fail",
              etype_warning);
    } else if (h > 0.0 && i > 1) {
      // With variances 4 and 2 and covariance 2, sweeping trait 2 leaves 4 - 2 * 2 / 2 = 2 for
      // trait 1. Row i is only read here, so the update can be done in place. A trait warned about
      // above is not swept, which avoids dividing by a value near 0.
      for (i64 k = 1; k < i; ++k)
        for (i64 l = 1; l <= k; ++l) c(packed_lower(k, l)) -= c(packed_lower(i, k)) * c(packed_lower(i, l)) / h;
    }
  }
  a.v(size) = starte_closing_value;
}

void chkstr(Variance_structure_tables& t, std::int64_t nfactp) {
  // Each pass removes one run and searches again, because the positions have shifted. The loop
  // ends since every pass shortens the vectors by at least one.
  for (;;) {
    i64 v = 0;
    // The marker is compared exactly: it is an assigned value and not a computed one. Positions up
    // to nfactp + 1 are never removed.
    for (i64 p = nfactp + 2; p <= t.ngamma && v == 0; ++p)
      if (t.gammas(p) == gamma_missing) v = p;
    if (v == 0) return;
    i64 w = 0;
    while (v + w <= t.ngamma && t.gammas(v + w) == gamma_missing) ++w;
    // The vectors move together so that every position stays paired.
    for (i64 p = v + w; p <= t.ngamma; ++p) {
      // Going upward, each source is read before it is overwritten. With 9 parameters and a gap at
      // 6 and 7, entries 8 and 9 move to 6 and 7 and the count becomes 7.
      t.gammas(p - w) = t.gammas(p);
      t.gcon(p - w) = t.gcon(p);
      t.gtype(p - w) = t.gtype(p);
      t.glink(p - w) = t.glink(p);
      t.ggroup(p - w) = t.ggroup(p);
    }
    t.ngamma -= w;
    // Positions stored in the structure tables must follow the move, so the start and length of
    // the gap are passed on.
    vst_close_gap(t, v, w);
  }
}

void structurecheck(Error_handler& errh, Variance_structure_tables& t, const Structurecheck_args& a) {
  Frame frame(errh, "STRUCTURECHECK");
  // 1. Rows against sections.
  i64 total = 0;
  for (i64 s = 1; s <= t.nsect; ++s) total += t.nrsect(nrsect_size, s);
  const i64 rows = a.rows_formed;
  // Sections may cover fewer rows than were formed, but not more: 120 in sections against 118 rows
  // stops here. Without sections only a negative row count fails.
  if ((t.nsect >= 1 && total > rows) || (t.nsect < 1 && rows < 0)) {
    std::string text = "R structure for the model is invalid";
    if (a.missing_value_policy < 0) text += ", probably due to an imbalance caused by the removal of missing values";
    eht_add(errh, Eht_add_args{.message = text, .etype = etype_error, .terminate = true});
    eht_add(errh, "number of sections: " + num(t.nsect) + ", total size of sections: " + num(total) +
                      ", number of rows in design matrix: " + num(rows),
            etype_continuation);
    return;
  }
  // 2. One variance scale per residual section.
  for (i64 s = 1; s <= t.nsect; ++s) {
    const i64 pv = t.nrsect(nrsect_variance, s);
    // The section's own variance counts as one scale to estimate when there is a single trait and
    // its constraint code is at most 3.
    i64 n = (t.ntrt == 1 && pv >= 1 && t.gcon(pv) <= 3) ? 1 : 0;
    const i64 c = t.nrsect(nrsect_first_structure, s);
    if (c < 1) continue;
    for (i64 j = c; j <= c + t.nspat - 1 && j <= t.nstruc; ++j) {
      if (t.struc(struc_nparam, j) <= 0) continue;
      const i64 cls = t.struc(struc_class, j);
      const bool variance_matrix = variance_class(cls).variance_matrix;
      // A structure adds at most 1, however many scales it holds. A class that is not a variance
      // matrix counts when some of its parameters are scales: 3 parameters with 2 non-scale ones
      // do. A variance matrix counts through the code of its first parameter.
      if (!served_class(cls) || (!variance_matrix && t.struc(struc_nonscale, j) != t.struc(struc_nparam, j)) ||
          (variance_matrix && t.gcon(t.struc(struc_first, j)) <= 3))
        ++n;
    }
    // Both 0 and 2 or more draw the warning, and the tables are left unchanged.
    if (a.first_family_setting == 1 && n != 1 && a.weight_column <= 0) {
      eht_add(errh, "R structure for section " + num(s) + " appears to have " + num(n) +
                        " variance scale parameters to estimate",
              etype_warning);
      eht_add(errh, "normally (only) one structure term includes a variance, maybe you should change the parameterisation",
              etype_continuation);
    }
  }
  // 3-5. Structured random terms.
  for (i64 term = 1; term <= a.nfactp && term <= t.tyfact.size(); ++term) {
    const i64 link = t.tyfact(term);
    if (link <= 9999) continue;
    // The link packs two numbers: 2 * tyfact_structure_unit + 5 stands for two structures, numbers
    // 5 and 6.
    const i64 m = link / tyfact_structure_unit;
    const i64 s0 = link % tyfact_structure_unit;
    const i64 s_last = s0 + m - 1;
    if (s0 < 1 || s_last > t.nstruc) continue;
    i64 levels = 1, n = 0;
    for (i64 j = s0; j <= s_last; ++j) {
      // Multiplied before the test for parameters, so structures without any still count toward
      // the term's levels.
      levels *= t.struc(struc_order, j);
      if (t.struc(struc_nparam, j) <= 0) continue;
      const i64 cls = t.struc(struc_class, j);
      // A single level cannot support several parameters unless the class stores a packed matrix
      // or is an identity.
      if (t.struc(struc_order, j) == 1 && !identity_class(cls) &&
          variance_class(cls).elements != Class_elements::packed_lower && t.struc(struc_nparam, j) > 1)
        eht_add(errh, "Overparamaterized variance model: " + factor_name(a.facnam, t.struc(struc_factor, j)),
                etype_error);
      // The own model and the variance matrices always carry a variance.
      if (!served_class(cls) || variance_class(cls).host_model || variance_class(cls).variance_matrix ||
          t.struc(struc_nonscale, j) != t.struc(struc_nparam, j))
        ++n;
      // The order includes the k factors, so the matrix being modelled has p = order - k levels.
      // Order 6 with k 2 gives p 4 and 10 expected parameters.
      if (variance_class(cls).factors_in_equations) {
        const i64 k = t.struc(struc_argument, j);
        const i64 p = t.struc(struc_order, j) - k;
        const i64 expected = p * (p + 1) / 2;
        i64 zeros = 0;
        for (i64 q = t.struc(struc_first, j); q <= t.struc(struc_first, j) + p - 1 && q <= t.ngamma; ++q)
          if (t.gammas(q) == 0.0) ++zeros;
        // With k 2 and no zeros among the first p parameters, 1 is taken off. A count of 12 then
        // leaves 11, more than the 10 expected, and the note is given.
        const i64 fixed = k * (k - 1) / 2 + zeros;
        const i64 np = t.struc(struc_nparam, j);
        if (t.struc(struc_term_factor, j) > 0 && expected < np - fixed) {
          eht_add(errh, "the XFA term in " + factor_name(a.facnam, t.struc(struc_term_factor, j)) +
                            " appears to have more free parameters (" + num(np) + "-" + num(fixed) +
                            ") than formally expected (" + num(expected) + "), ignoring any formal user constraints",
                  etype_note);
          eht_add(errh,
                  "due to the use of a Levenberg type damping modification to avoid singularities, the FA parameters "
                  "obtained will not be unique",
                  etype_continuation);
          eht_add(errh,
                  a.aipenalty != 0 ? "set aipenalty to zero to avoid the Levenberg type damping modification"
                                   : "since an aipenalty of zero has been specified, parameter constraints must be "
                                     "applied to avoid AI singularities",
                  etype_continuation);
        }
      }
    }
    if (n == 1) continue;
    // Holds the number found before a parameter is added, so the warning below reports 0 even
    // though the term now carries one.
    const i64 counted = n;
    if (n == 0) {
      // Only the message depends on a named factor; the parameter is added either way.
      if (t.struc(struc_factor, s_last) > 0)
        eht_add(errh, "adding Variance parameter for " + factor_name(a.facnam, t.struc(struc_term_factor, s_last)) +
                          ";" + factor_name(a.facnam, t.struc(struc_factor, s_last)),
                etype_warning);
      // The last structure receives the variance unless it has no parameters and an earlier one
      // does; then the nearest earlier one is taken. If none has any, the last one stays.
      i64 r = s_last;
      if (m > 1 && t.struc(struc_nparam, s_last) <= 0) {
        for (i64 j = s_last - 1; j >= s0; --j)
          if (t.struc(struc_nparam, j) > 0) {
            r = j;
            break;
          }
      }
      // A receiving structure without a block takes a new last parameter.
      const bool has_block = t.struc(struc_nparam, r) > 0 && t.struc(struc_first, r) >= 1;
      // A block starting at 21 with 3 parameters puts the new one at 24, directly after it, so the
      // structure's parameters stay contiguous.
      const i64 q = has_block ? t.struc(struc_first, r) + t.struc(struc_nparam, r) : t.ngamma + 1;
      // Room has to be made before the values are written, or the parameter now at q would be
      // lost. On failure nothing is written.
      vst_insert_parameter(errh, t, q);
      if (errh.terminate) return;
      t.gammas(q) = f_0_1;
      t.gtype(q) = gtype_gamma;
      t.gcon(q) = gcon_positive;
      t.glink(q) = 0;
      if (!has_block) t.struc(struc_first, r) = q;
      // Raising the count here makes it differ from the non-scale count of a structure that had a
      // block, and that difference is what the checks above count as a variance.
      t.struc(struc_nparam, r) += 1;
      t.struc(struc_common_variance, r) = q;
    }
    // Reached for 0 and for more than 1; in the latter case the term is only reported.
    const i64 tf = t.struc(struc_term_factor, s0);
    if (tf > 0) {
      eht_add(errh, "G structure for " + factor_name(a.facnam, tf) + " has " + num(counted) +
                        " variance scale parameters to estimate",
              etype_warning);
    } else {
      eht_add(errh, "G structure for term with " + num(levels) + " levels has " + num(counted) +
                        " variance scale parameters to estimate",
              etype_warning);
    }
    eht_add(errh, "normally (only) one structure term includes a variance", etype_continuation);
  }
}

}  // namespace tarvex
