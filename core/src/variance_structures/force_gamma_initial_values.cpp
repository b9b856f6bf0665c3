// Applying initial values and constraints: see force_gamma_initial_values.hpp.
#include "variance_structures/force_gamma_initial_values.hpp"

#include <algorithm>
#include <cmath>

#include "model_description/term_names.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/power_structures.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(s)); }
bool non_blank(const std::string& s) { return s.find_first_not_of(' ') != std::string::npos; }
std::string num(i64 v) { return to_string_integer_i8b(v); }

void error6(Error_handler& errh, const std::string& text) {
  eht_add(errh, Eht_add_args{.message = text, .ecode = 6});
}
void internal6(Error_handler& errh, const std::string& text) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_internal, .ecode = 6});
}
void error4(Error_handler& errh, const std::string& text) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_error, .terminate = true});
}

// A structure of m levels held doubled describes its first h = m/2 levels:
// its parameters are those of the class at order h, taken from the leading
// ones of the order-m set. Where the per-level variances follow parameters
// whose number grows with the order (general and banded correlations), the
// `moved` variances kept (one per level, or the common variance) move up
// from `moved_from` to `moved_to` (0-based within the structure). A count
// below 0: the class cannot be held doubled.
struct Doubled_parameters {
  i64 count = -1;
  i64 moved = 0, moved_from = 0, moved_to = 0;
};

// Works out how many parameters remain when a structure of order m with p parameters is cut to h
// levels, and which variances must close the gap. The parameter count p tells the layouts of a
// correlation class apart, so it must be the count before any reduction.
Doubled_parameters doubled_parameters(i64 cls, i64 m, i64 p, bool common_variance) {
  const i64 h = m / 2;
  const Variance_class& v = variance_class(cls);
  Doubled_parameters d;
  // This has to be tested first: with m = 4, p = 7 could be 6 general correlations and a common
  // variance, or 3 banded correlations and 4 variances. With the common variance, k = 6 and kh =
  // 1, so 2 parameters stay and the variance moves from 6 to 1.
  if (common_variance && v.correlation_parameters && (p - 1 == m * (m - 1) / 2 || p - 1 == m - 1)) {
    // General or banded correlations and the common variance after them.
    const i64 k = p - 1, kh = k == m - 1 ? h - 1 : h * (h - 1) / 2;
    d = {.count = kh + 1, .moved = 1, .moved_from = k, .moved_to = kh};
  } else if (common_variance && !known_matrix_class(cls) && !v.variance_matrix && !v.spatial_coordinates &&
             !v.host_model) {
    d.count = p;  // the order enters none of them
  } else if (v.halving == Class_halving::per_level) {
    d.count = h;
  } else if (v.halving == Class_halving::packed_lower) {
    // The first h(h+1)/2 elements of a lower triangle packed by rows are the triangle of the first
    // h levels, so nothing moves: 10 parameters at m = 4 become 3.
    d.count = h * (h + 1) / 2;
  } else if (v.halving == Class_halving::correlations) {
    if (p == m * (m - 1) / 2) {
      d.count = h * (h - 1) / 2;  // general correlation without variances
    } else if (p == m * (m + 1) / 2) {
      // For m = 4 and p = 10, six correlations precede four variances. One correlation and two
      // variances stay, and the variances move from offset 6 to offset 1.
      d = {.count = h * (h + 1) / 2, .moved = h, .moved_from = m * (m - 1) / 2, .moved_to = h * (h - 1) / 2};
    } else if (p == 2 * m - 1) {
      // Banded correlations, one per lag, then the variances: m = 4 and p = 7 keeps 3 parameters,
      // with two variances moving from offset 3 to offset 1.
      d = {.count = 2 * h - 1, .moved = h, .moved_from = m - 1, .moved_to = h - 1};
    } else if (p > m) {
      // Reached only after the general and banded counts, which also exceed m. With m = 4 and p =
      // 5 the count is 3, the correlation and the first two variances, which already stand next to
      // each other.
      d.count = p - m + h;  // one correlation and one variance per level
    } else {
      d.count = p;
    }
  } else if (v.halving == Class_halving::order_free) {
    // Parameters that do not grow with the order, then per-level variances.
    d.count = p > m ? p - m + h : p;
  }
  return d;
}

std::string factor_name(const Factor_tables& f, i64 k) {
  return k >= 1 && k <= f.nfact ? trimmed(f.facnam.a(k)) : std::string();
}

// The spatial entry of structure w when its points were read from a data
// column (the set-up points the structure at it by minus its position), 0
// otherwise.
i64 points_read_from_data(const Ainv_mtxs& known, const Variance_structure_tables& t, i64 w) {
  const i64 p = -t.struc(struc_subsection, w);
  // The storage type carries the structure number, so an entry that belongs to another structure
  // is refused. This matters because a subsection given without a value is stored as -1, which
  // would otherwise read as position 1.
  if (p < 1 || p > known.mused || known.m(p).storage_type != storage_spatial + w) return 0;
  return p;
}

// Distances given in the job for a structure whose points are the level
// numbers of a factor read from the data (a residual over plots: one point
// per record): each point takes the distance listed for its level, so the
// records may come in any order. Points that are not level numbers 1..order
// are values of a variate, for which the distances are those values.
bool distances_by_level(Error_handler& errh, const Variance_structure_tables& t, Ainv_mtx& e, i64 w,
                        const Array1<double>& coord, const std::string& label) {
  const i64 order = t.struc(struc_order, w);
  if (e.lainv.size() < power_header_ncoord || e.lainv(power_header_ncoord) != 1) {
    error4(errh, "dist gives one distance per level, but the points of " + label +
                     " have two coordinates read from the data: leave dist out");
    return false;
  }
  if (coord.size() != order) {
    error6(errh, "wrong number of coordinates specified for " + label);
    return false;
  }
  if (e.ainv.size() < order) {
    eht_add(errh, Eht_add_args{.message = "something went wrong whilst processing the coord information for " + label,
                               .etype = etype_internal});
    return false;
  }
  // Every point is checked before one is replaced, so a refused entry keeps its points unchanged.
  // The negated range test also turns away a NaN.
  for (i64 i = 1; i <= order; ++i) {
    const double code = e.ainv(i);
    if (!(code >= 1.0 && code <= double(order)) || code != std::trunc(code)) {
      error4(errh, "dist gives one distance for each level of a factor, but the points of " + label +
                       " are values of a variate (point " + num(i) + " is " + to_string_real_wp(code) +
                       "): leave dist out and give the positions as the variate's values");
      return false;
    }
  }
  // The level code serves as the index and is overwritten by its distance: points 3, 1, 2 with
  // distances 0, 1.5, 4 become 4, 0, 1.5.
  for (i64 i = 1; i <= order; ++i) e.ainv(i) = coord(static_cast<i64>(e.ainv(i)));
  return true;
}

// Equality groups of one entry on structure w.
bool equality_groups(Error_handler& errh, Variance_structure_tables& t, i64 w, std::string text,
                     const std::string& label) {
  const std::string given = text;
  i64 base = 0;
  // Groups are numbered above the highest one in use, so the same letter on two structures gives
  // separate groups. A leading percent sign keeps the base at 0, which lets structures share
  // groups: with 4 as the highest group, A means 5 but %A means 1.
  if (!text.empty() && text.front() == '%') {
    text.erase(0, 1);
  } else {
    for (i64 i = 1; i <= t.ngamma; ++i) base = std::max(base, t.ggroup(i));
  }
  bool bad = false;
  // Each group letter takes one parameter; ranges add a colon each.
  expand_constraints(text, bad, false, 2 * t.struc(struc_nparam, w) + 2);
  const std::string invalid = given + " is not a valid string for supplying equality constraints for " + label;
  if (bad) {
    error6(errh, invalid);
    return false;
  }
  const i64 first = t.struc(struc_first, w);
  const i64 last = first + t.struc(struc_nparam, w) - 1;
  const std::string too_many =
      "incorrect number of values supplied in " + given + " the equality constraints for" + label;
  // q is the last parameter dealt with, starting one before the block, so each group character
  // first steps forward and is then checked against the end of the block.
  i64 q = first - 1;
  bool range = false;
  const auto end = text.find_last_not_of(' ');
  const std::size_t len = end == std::string::npos ? 0 : end + 1;
  for (std::size_t k = 0; k < len; ++k) {
    const int ch = static_cast<unsigned char>(text[k]);
    if (ch == ':') {
      range = true;
      continue;
    }
    if (ch <= 32 || ch == 127) {
      error6(errh, invalid);
      return false;
    }
    // Letters count from A = 1, and lower case goes on from a = 33. The digits 1 to 9 give the
    // same groups as A to I. Other printable characters, such as 0, leave g at 0: they use up a
    // parameter but keep the group it has.
    i64 g = 0;
    if (ch > 64) {
      g = ch - 64;
    } else if ((ch >= '1' && ch <= '9') || (ch >= ';' && ch <= '@')) {
      g = ch - 48;
    }
    if (range && g > 0) {
      // Fills in the groups between the two ends of a range. For A:C with base 0, A sets group 1,
      // this loop adds a parameter with group 2, and the code below sets group 3. Testing q
      // against first stops a leading colon from reading the parameter before the block.
      while (q >= first && t.ggroup(q) < base + g - 1) {
        if (q + 1 > last) {
          error6(errh, too_many);
          return false;
        }
        t.ggroup(q + 1) = t.ggroup(q) + 1;
        ++q;
      }
    }
    ++q;
    if (q > last) {
      error6(errh, too_many);
      return false;
    }
    if (g > 0) t.ggroup(q) = base + g;
    range = false;
  }
  return true;
}

// Gives one constraint character to each parameter of structure w. When the text is shorter than
// the block, its last code is carried on to the remaining parameters: two characters on four
// parameters give the first code once and the second three times.
bool constraint_codes(Error_handler& errh, Variance_structure_tables& t, i64 w, std::string text,
                      const std::string& label) {
  const std::string given = text;
  bool bad = false;
  expand_constraints(text, bad, true, t.struc(struc_nparam, w));
  const std::string invalid = given + " is not a valid string for supplying parameter space constraints for " + label;
  if (bad) {
    error6(errh, invalid);
    return false;
  }
  const auto end = text.find_last_not_of(' ');
  const std::size_t len = end == std::string::npos ? 0 : end + 1;
  const i64 first = t.struc(struc_first, w);
  const i64 np = t.struc(struc_nparam, w);
  if (static_cast<i64>(len) > np) {
    error6(errh, "incorrect number of values supplied in " + given + " the parameter space constraints for" + label);
    return false;
  }
  i64 code = gcon_none;
  for (i64 i = 0; i < np; ++i) {
    if (i < static_cast<i64>(len)) {
      code = get_constraint_id(text.substr(static_cast<std::size_t>(i), 1));
      if (code == gcon_none) {
        error6(errh, invalid);
        return false;
      }
    }
    // The code is still none here only when the expanded text is empty; the constraints in the
    // table then stay as they are.
    if (code != gcon_none) t.gcon(first + i) = code;
  }
  return true;
}

}  // namespace

// Finds the parameter block for a term and partial term: f is its first parameter, n its length
// and s its structure column. All three stay 0 when nothing fits, and s alone stays 0 when the
// block is a single parameter without a structure. The call may add a structure and a parameter to
// the tables.
void l_find_gamma_id(Error_handler& errh, Variance_structure_tables& t, const Factor_tables& factors,
                     const Term_table& terms, std::int64_t term, std::int64_t partial, std::int64_t& f,
                     std::int64_t& s, std::int64_t& n) {
  f = 0;
  s = 0;
  n = 0;
  for (i64 j = 1; j <= t.nstruc; ++j) {
    // Structures already marked as served are passed over, so two entries with the same names
    // reach successive structures instead of the same one twice.
    if (t.struc(struc_factor, j) == partial && t.struc(struc_term_factor, j) == term &&
        t.struc(struc_sharing, j) != struc_initial_values_applied) {
      if (t.struc(struc_first, j) != 0) {
        f = t.struc(struc_first, j);
        s = j;
        n = t.struc(struc_nparam, j);
        return;
      }
      // A matching structure without parameters ends the search, and the fallbacks below are tried
      // instead.
      break;
    }
  }
  // The term has only a variance parameter of its own at position k. An identity structure is
  // added for it, so that constraints and the other qualifiers have a structure column to act on.
  if (partial == term) {
    i64 k = 0;
    for (i64 i = 1; i <= terms.nfactp && k == 0; ++i)
      if (terms.neword(i) == term) k = i;
    if (k == 0) return;
    const i64 col = t.nstruc + 1;
    // Both tables are grown before the first write, and the counts ngamma and nstruc are raised
    // only after the new column and parameter are filled.
    vst_grow_struc(errh, t, col);
    if (errh.terminate) return;
    vst_grow_parameters(errh, t, 1);
    if (errh.terminate) return;
    const i64 p = t.ngamma + 1;
    for (i64 r = 1; r <= struc_rows; ++r) t.struc(r, col) = 0;
    t.struc(struc_order, col) = factors.flevel(term);
    t.struc(struc_nparam, col) = 1;
    t.struc(struc_class, col) = vclass_identity;
    t.struc(struc_first, col) = p;
    t.struc(struc_term_factor, col) = term;
    t.struc(struc_factor, col) = term;
    // The value and constraint move to the new parameter at the end, and the old position is
    // marked missing so that the variance is not held twice.
    t.gammas(p) = t.gammas(k);
    t.gcon(p) = t.gcon(k);
    t.gtype(p) = gtype_variance;
    t.glink(p) = 0;
    t.ggroup(p) = 0;
    t.gammas(k) = gamma_missing;
    t.ngamma = p;
    t.nstruc = col;
    if (t.tyfact.size() < k) {
      Array1<i64> b = Array1<i64>::sized(k);
      for (i64 i = 1; i <= t.tyfact.size(); ++i) b(i) = t.tyfact(i);
      t.tyfact = std::move(b);
    }
    t.tyfact(k) = tyfact_structure_unit + col;
    f = p;
    s = col;
    n = 1;
    return;
  }
  // With equal numbers of levels, the partial term can be served by the term's own nonzero
  // parameter. No structure is reported, so the caller applies values only.
  if (factors.flevel(term) == factors.flevel(partial)) {
    for (i64 i = 1; i <= terms.nfactp; ++i) {
      if (terms.neword(i) == term && t.gammas(i) != 0.0) {
        f = i;
        n = 1;
        return;
      }
    }
  }
}

// Works in two passes over the stored entries. The first finds each block and writes its values;
// then the labels are made and the JSON values read; the second applies constraints, subsections,
// shared structures, coordinates and doubling. Constraint codes of the entries are thus written
// after the JSON step. An error leaves the routine at once, with earlier entries already applied.
void force_gamma_initial_values(Error_handler& errh, const Communication& comm, Variance_structure_tables& t,
                                const Force_gamma_args& a) {
  Frame frame(errh, "FORCE_GAMMA_INITIAL_VALUES");
  a.labels.deallocate();
  const i64 ne = it_size(a.store);
  // The second pass needs these results because it cannot search again: the first pass marks
  // structures as served, and the search skips marked ones. Slot 0 is unused, as entries count
  // from 1.
  std::vector<i64> structure_of(static_cast<std::size_t>(ne + 1), 0);
  std::vector<std::string> label_of(static_cast<std::size_t>(ne + 1));
  const Factor_tables& fac = a.factors;
  for (i64 e = 1; e <= ne; ++e) {
    const Ivalue_data& d = a.store.entries(e);
    const i64 tf = get_factor_id(fac.nfact, fac.facnam, d.term_name);
    if (tf == 0) {
      error6(errh, "attempting to set initial values for " + d.term_name + " which is not in the model");
      return;
    }
    i64 pf = tf;
    if (trimmed(d.partial_term) != trimmed(d.term_name)) {
      pf = get_factor_id(fac.nfact, fac.facnam, d.partial_term);
      if (pf == 0) {
        internal6(errh, "cant find ID for partial term (" + d.partial_term +
                            ") - something went wrong when saving initial values");
        return;
      }
    }
    const std::string label = pf == tf ? d.term_name : d.partial_term + " in " + d.term_name;
    i64 f = 0, s = 0, n = 0;
    l_find_gamma_id(errh, t, fac, a.terms, tf, pf, f, s, n);
    if (errh.terminate) return;
    if (f == 0) {
      if (pf == tf) {
        const std::string name = factor_name(fac, tf);
        error6(errh, "no structure vector set up for " + name + ", cannot apply variance structure qualifiers");
        const std::string units(without_trailing_blanks(comm.variable_name_units));
        if (!units.empty() && name.find(units) != std::string::npos) {
          eht_add(errh, "If you are attempting to fit a residual using " + units +
                            ", try using the sigma parameterization",
                  etype_continuation);
          if (!comm.sa_like) eht_add(errh, "by setting varscale to 1.0", etype_continuation);
        }
      } else {
        error6(errh, "unable to find which block of gamma values are associated with " + label);
      }
      return;
    }
    if (d.values.size() >= 1) {
      if (d.values.size() != n) {
        error6(errh, "unexpected number of initial values supplied for " + label + ", number expected = " + num(n) +
                         ", number supplied = " + num(d.values.size()));
        return;
      }
      for (i64 i = 1; i <= n; ++i) t.gammas(f + i - 1) = d.values(i);
    }
    // The mark is set even when the entry brings no values, so a later entry with the same names
    // moves on to the next structure. A structure with another sharing setting keeps it.
    if (s >= 1 && t.struc(struc_sharing, s) == 0) t.struc(struc_sharing, s) = struc_initial_values_applied;
    structure_of[static_cast<std::size_t>(e)] = s;
    label_of[static_cast<std::size_t>(e)] = label;
  }
  // Labels are made only now because the first pass can append parameters, which need labels too.
  if (a.labeller) a.labeller(errh, t, a.labels);
  if (errh.terminate) return;
  // An empty array stands in when no labels were made, so the JSON step and the bound tests below
  // have something to work on.
  if (!a.labels.allocated()) a.labels = Array1<std::string>::sized(0);
  get_initial_values_from_json(errh, a.json, a.job_root, t.gammas, t.gcon, a.labels);
  if (errh.terminate) return;

  for (i64 e = 1; e <= ne; ++e) {
    const Ivalue_data& d = a.store.entries(e);
    const i64 w = structure_of[static_cast<std::size_t>(e)];
    const std::string& label = label_of[static_cast<std::size_t>(e)];
    // A block found without a structure of its own takes its values only.
    if (w == 0) continue;
    if (non_blank(d.eq_constraints) && !equality_groups(errh, t, w, d.eq_constraints, label)) return;
    if (non_blank(d.ps_constraints) && !constraint_codes(errh, t, w, d.ps_constraints, label)) return;
    if (non_blank(d.subsection)) {
      const std::string sub = trimmed(d.subsection);
      // An integer is stored as given and the no-value marker becomes -1; other text must name a
      // factor of the model, whose number is stored.
      if (is_integer(without_surrounding_blanks(sub))) {
        i64 value = 0;
        to_value_integer_i8b(sub, value);
        t.struc(struc_subsection, w) = value;
      } else if (sub == no_value_supplied) {
        t.struc(struc_subsection, w) = -1;
      } else {
        const i64 k = get_factor_id(fac.nfact, fac.facnam, sub);
        if (k == 0) {
          error6(errh, "the term " + d.subsection + " used when subsection for " + label + " doe not exist in the model");
          return;
        }
        t.struc(struc_subsection, w) = k;
      }
    }
    if (non_blank(d.use)) {
      const i64 u = get_factor_id(fac.nfact, fac.facnam, d.use);
      if (u == 0) {
        error6(errh, "the term " + d.use + " used when setting error structure for " + label +
                         " doe not exist in the model");
        return;
      }
      i64 k = 0;
      // The structure to share must have the same order and a different first parameter, which
      // keeps w from being matched with itself.
      for (i64 j = 1; j <= t.nstruc && k == 0; ++j)
        if (t.struc(struc_factor, j) == u && t.struc(struc_first, j) != t.struc(struc_first, w) &&
            t.struc(struc_order, j) == t.struc(struc_order, w))
          k = j;
      if (k == 0) {
        eht_add(errh, Eht_add_args{.message = "unable to find which block of struc values are associated with " + d.use,
                                   .etype = etype_internal});
        return;
      }
      const i64 first = t.struc(struc_first, w);
      // The structure's own parameters are marked missing before the copy below, since they are
      // located through rows of w that the copy may replace.
      for (i64 i = first; i >= 1 && i <= first + t.struc(struc_nparam, w) - 1; ++i) t.gammas(i) = gamma_missing;
      for (i64 r = struc_order; r <= struc_argument; ++r) t.struc(r, w) = t.struc(r, k);
      eht_add(errh, "variance structure for " + label + " equated to " + factor_name(fac, t.struc(struc_factor, k)) +
                        " in " + factor_name(fac, t.struc(struc_term_factor, k)),
              etype_notice);
    }
    if (d.coord.size() >= 1) {
      const i64 pos = t.struc(struc_coord_set, w);
      // Without a coordinate set of its own, the structure may still have points read from the
      // data; these are matched by level, while a coordinate set is overwritten in order.
      const i64 read = pos == 0 ? points_read_from_data(a.known, t, w) : 0;
      if (pos == 0 && read == 0) {
        error4(errh, "No cordinates required for " + label);
        return;
      }
      if (read != 0) {
        if (!distances_by_level(errh, t, a.known.m(read), w, d.coord, label)) return;
      } else {
        const i64 order = t.struc(struc_order, w);
        if (pos < 1 || pos > a.known.mused || a.known.m(pos).ainv.size() < order || a.known.m(pos).nrow != order) {
          eht_add(errh,
                  Eht_add_args{.message = "something went wrong whilst processing the coord information for " + label,
                               .etype = etype_internal});
          return;
        }
        if (d.coord.size() != order) {
          error6(errh, "wrong number of coordinates specified for " + label);
          return;
        }
        for (i64 i = 1; i <= order; ++i) a.known.m(pos).ainv(i) = d.coord(i);
      }
    }
    // Doubling comes last, so equality and constraint strings are laid over the full block, and a
    // variance that moves takes its group and code along. Coordinates are likewise checked against
    // the full order.
    if (d.sing) {
      t.struc(struc_formed, w) = struc_sing;
      const i64 m = t.struc(struc_order, w);
      const i64 cls = t.struc(struc_class, w);
      const i64 old = t.struc(struc_nparam, w);
      // The count is worked out from the old number of parameters, before that row is changed
      // below. An odd order is refused before parameters are dropped.
      const Doubled_parameters kept = doubled_parameters(cls, m, old, t.struc(struc_common_variance, w) >= 1);
      if (kept.count < 0) {
        error4(errh, "the SING option is not available in this build for " + label +
                         " (factor-analytic, spatial, OWN and known-matrix structures cannot be held doubled)");
        return;
      }
      if (m % 2 != 0) {
        error4(errh, "invalid number of levels for SING option, was expecting an even number, observed = " + num(m));
        return;
      }
      const i64 now = kept.count;
      t.struc(struc_nparam, w) = now;
      const i64 first = t.struc(struc_first, w);
      if (first >= 1 && kept.moved > 0) {
        // The per-level variances follow the other parameters: those of the
        // first h levels move up behind the parameters that are kept.
        for (i64 i = 0; i < kept.moved; ++i) {
          const i64 to = first + kept.moved_to + i, from = first + kept.moved_from + i;
          t.gammas(to) = t.gammas(from);
          t.gcon(to) = t.gcon(from);
          t.gtype(to) = t.gtype(from);
          t.ggroup(to) = t.ggroup(from);
          if (to <= a.labels.ubound() && from <= a.labels.ubound()) a.labels(to) = a.labels(from);
          // The common variance is recorded by its position in the parameter table, so the record
          // has to follow the move.
          if (t.struc(struc_common_variance, w) == from) t.struc(struc_common_variance, w) = to;
        }
      }
      // The dropped tail is marked missing, and the table is shortened only when the block stands
      // at its end; otherwise the gap stays, because later structures refer to their parameters by
      // position. With first = 5, old = 10 and now = 3, parameters 8 to 14 go missing and ngamma
      // falls from 14 to 7.
      for (i64 i = first + now; first >= 1 && i <= first + old - 1; ++i) t.gammas(i) = gamma_missing;
      if (first >= 1 && first + old - 1 == t.ngamma) t.ngamma = first + now - 1;
    }
  }
}

}  // namespace tarvex
