// Variance-structure set-up driver: see big_chunk_of_aidata.hpp.
#include "variance_structures/big_chunk_of_aidata.hpp"
#include "variance_structures/power_structures.hpp"

#include <algorithm>
#include <cmath>

#include "file_units.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/default_residual.hpp"
#include "variance_structures/have_rcov.hpp"
#include "variance_structures/smtext.hpp"
#include "variance_structures/start_up_checks.hpp"
#include "variance_structures/subsection_maps.hpp"
#include "variance_structures/term_structures.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Builds the variance structures, parameters and work matrices of a fit from its model terms.
// big_chunk_of_aidata runs the steps in order: weights, traits, residual structures, one decision
// for each open model term, overlays, work matrices, then types and starting values. Driver
// carries the state shared by the middle steps, above all the next free structure column, which
// the residual structures advance before the model terms use it. The first positions of gammas
// belong to the terms themselves, and parameters of new structures are appended behind them.
// tyfact links the two: a plain term holds a parameter position, a structured one a count of
// structures and its first column.
inline constexpr double f_0_95 = double(0.95f);
// Both limits are widened from single precision, so they differ slightly from 0.95 and 1.05 as
// doubles. An update factor between them gives no message in starting_values.
inline constexpr double f_1_05 = double(1.05f);

std::string num(i64 v) { return to_string_integer_i8b(v); }

// Only reports; callers still have to return or leave their loop themselves.
void internal(Error_handler& errh, const std::string& text) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_internal, .routine = "BIG_CHUNK_OF_AIDATA"});
}

// GLINK(j): the first position of j's equality group, 0 outside any group.
void links_from_groups(Variance_structure_tables& t) {
  for (i64 j = 1; j <= t.ngamma; ++j) {
    t.glink(j) = 0;
    if (t.ggroup(j) <= 0) continue;
    // The scan includes j itself, so the first member of a group links to itself. Groups 0, 5, 3,
    // 5 give links 0, 2, 3, 2.
    for (i64 i = 1; i <= j; ++i)
      if (t.ggroup(i) == t.ggroup(j)) {
        t.glink(j) = i;
        break;
      }
  }
}

// Working state of one set-up run. It holds references to the caller's tables and arguments, so it
// must not outlive the call, and its methods change those tables directly.
struct Driver {
  Error_handler& errh;
  const Communication& comm;
  Variance_structure_tables& t;
  const Big_chunk_args& a;
  Array1<double> v;  // packed trait covariances
  i64 c = 1;         // next free structure column
  i64 ncovar = 0;

  Factor_tables& fac() { return a.factors; }
  // Gives an empty string for a position outside the factor table, so messages can be built
  // without checking k first.
  std::string name(i64 k) {
    return k >= 1 && k <= fac().nfact ? std::string(without_trailing_blanks(fac().facnam.a(k))) : std::string();
  }
  i64 code(i64 k) { return fac().inter(inter_code, k); }

  // Clears the next free column and returns it without claiming it: the caller must do ++c to keep
  // it, or the next call hands out the same column again. Returns 0 when the table could not grow.
  i64 column() {
    vst_grow_struc(errh, t, c + 1);
    if (errh.terminate) return 0;
    for (i64 r = 1; r <= struc_rows; ++r) t.struc(r, c) = 0;
    return c;
  }

  // Position of the known matrix registered under number id; 0 when none.
  i64 known_position(i64 id) {
    // Both the number and the position found through it are checked, so a result above 0 can be
    // used as an index into the store at once.
    if (id < 1 || id > a.known.nainv) return 0;
    const i64 p = a.known.ainv_pos(id);
    return p >= 1 && p <= a.known.mused ? p : 0;
  }

  // The default for a term. It ends in one of three ways: a mark for a value below -1000, an
  // unstructured matrix across traits combined with an identity or relationship matrix, or a
  // single parameter held at the term's own position.
  void plain_rule(i64 term) {
    const i64 k = a.terms.neword(term);
    if (t.gammas(term) < -1000.0) {
      t.tyfact(term) = tyfact_below_minus_1000;
      return;
    }
    // Applies to an interaction (no levels of its own) whose left component has as many levels as
    // there are traits. With one trait there is nothing to correlate and the term stays plain.
    if (ncovar == 0 && t.ntrt > 1 && fac().nlev(k) == 0 && code(k) > 0 && fac().inter(inter_left_levels, k) == t.ntrt) {
      eht_add(errh, "Assuming US x I variance structure for " + name(k), etype_note);
      const i64 nt = t.ntrt;
      // Size of a packed triangle: 2 traits need 3 parameters, 3 traits need 6.
      const i64 np = nt * (nt + 1) / 2;
      const i64 j = column();
      if (j == 0) return;
      vst_grow_parameters(errh, t, np);
      if (errh.terminate) return;
      t.struc(struc_order, j) = nt;
      t.struc(struc_nparam, j) = np;
      t.struc(struc_class, j) = vclass_us;
      // The parameters go behind those already in use. ngamma is raised only after they are filled
      // in, so the offsets in the loop below still count from the old end.
      t.struc(struc_first, j) = t.ngamma + 1;
      t.struc(struc_argument, j) = 1;
      t.struc(struc_term_factor, j) = k;
      t.struc(struc_formed, j) = 1;
      t.struc(struc_factor, j) = code(k);
      for (i64 q = 1; q <= np; ++q) {
        // Starts from a small share of the trait covariances; elements that v does not hold start
        // at zero.
        t.gammas(t.ngamma + q) = q <= v.size() ? f_0_033 * v(q) : 0.0;
        t.gcon(t.ngamma + q) = gcon_positive;
      }
      t.ngamma += np;
      // The first column has to be claimed before column() is called again, otherwise the second
      // structure would overwrite it.
      ++c;
      const i64 j2 = column();
      if (j2 == 0) return;
      const i64 other = fac().inter(inter_right, k);
      t.struc(struc_order, j2) = fac().inter(inter_right_levels, k);
      // A right component with factor code -1 gets the relationship matrix class; anything else is
      // taken as independent levels.
      t.struc(struc_class, j2) = (other >= 1 && other <= fac().nfact && code(other) == -1) ? vclass_nrm : vclass_identity;
      t.struc(struc_argument, j2) = 1;
      t.struc(struc_term_factor, j2) = k;
      t.struc(struc_formed, j2) = 1;
      t.struc(struc_factor, j2) = other;
      ++c;
      // Packs the number of structures and the first column into one value: two structures
      // starting in column 4 give 2 * tyfact_structure_unit + 4. The pair must therefore stand in
      // adjacent columns.
      t.tyfact(term) = 2 * tyfact_structure_unit + j;
      // The variance now lives in the structure's parameters, so the term's own position is marked
      // as not in use.
      t.gammas(term) = gamma_missing;
      return;
    }
    if (t.tyfact(term) == 0) {
      t.tyfact(term) = term;
      if (t.gcon(term) < 1) t.gcon(term) = gcon_positive;
    }
  }

  // The term's variance is a known matrix (registered under number a + 1).
  bool known_matrix_rule(i64 term, i64 number) {
    const i64 k = a.terms.neword(term);
    const i64 pos = number >= 1 ? known_position(number + 1) : 0;
    // Without a usable registered matrix the term is still set up, through the plain rule, and the
    // set-up goes on.
    if (number < 1 || code(k) == -9 || pos == 0) {
      plain_rule(term);
      return true;
    }
    const i64 m = a.known.m(pos).nrow;
    const i64 levels = a.rlevel(term);
    // Integer division, so this holds from m up to 2m - 1 levels. A matrix of order 100 matches
    // 100 levels, stops with an error at 150, and at 200 falls through to the interaction cases
    // below.
    if (m >= 1 && levels / m == 1) {
      if (m < levels) {
        eht_add(errh, Eht_add_args{.message = "the known matrix for " + name(k) + " has " + num(m) +
                                              " levels but the term has " + num(levels) + " levels",
                                   .etype = etype_error,
                                   .terminate = true});
        return false;
      }
      const i64 j = column();
      if (j == 0) return false;
      t.struc(struc_order, j) = levels;
      t.struc(struc_nparam, j) = 1;
      // The variance stays at the term's own position, so no parameter is appended and
      // gammas(term) keeps its value.
      t.struc(struc_first, j) = term;
      // A negative class stands for a known matrix, and its absolute value is the position in the
      // store.
      t.struc(struc_class, j) = -pos;
      t.struc(struc_argument, j) = 1;
      t.struc(struc_term_factor, j) = k;
      t.struc(struc_factor, j) = k;
      t.tyfact(term) = tyfact_structure_unit + j;
      ++c;
      return true;
    }
    const bool interaction = fac().nlev(k) == 0;
    const i64 n1 = fac().inter(inter_left_levels, k), n2 = fac().inter(inter_right_levels, k);
    // Makes two structures in the order of the components, left then right, whichever of them is
    // the known matrix. The known side has no parameter; the single variance sits on the identity
    // side and is the term's own. The caller must rule out m = 0, since the identity order is
    // levels / m.
    auto pair = [&](bool known_first) {
      const i64 j = column();
      if (j == 0) return false;
      ++c;
      const i64 j2 = column();
      if (j2 == 0) return false;
      ++c;
      const i64 jk = known_first ? j : j2, ji = known_first ? j2 : j;
      t.struc(struc_order, jk) = m;
      t.struc(struc_class, jk) = -pos;
      t.struc(struc_argument, jk) = 1;
      t.struc(struc_order, ji) = levels / m;
      t.struc(struc_nparam, ji) = 1;
      t.struc(struc_first, ji) = term;
      t.struc(struc_class, ji) = vclass_identity;
      t.struc(struc_argument, ji) = 1;
      t.struc(struc_factor, j) = fac().inter(inter_left, k);
      t.struc(struc_factor, j2) = fac().inter(inter_right, k);
      for (i64 col : {j, j2}) {
        t.struc(struc_term_factor, col) = k;
        t.struc(struc_formed, col) = 1;
      }
      t.tyfact(term) = 2 * tyfact_structure_unit + j;
      return true;
    };
    if (interaction && n1 == m) {
      // Must come before pair, which divides by m. The status tells the caller which component was
      // empty.
      if (m == 0 || n1 == 0 || n2 == 0) {
        eht_add(errh, Eht_add_args{.message = "check structure for " + name(k), .etype = etype_error,
                                   .id = m == 0 ? 1 : 2});
        a.status = m == 0 ? bcad_check_first : bcad_check_second;
        return false;
      }
      return pair(true);
    }
    if (interaction && n2 == m) {
      if (m == 0) {
        a.status = bcad_check_size;
        return false;
      }
      return pair(false);
    }
    // The matrix fits neither component, so the term keeps one plain variance. The notice is left
    // out for number 1, which is also what term_structures passes for a pedigree component.
    t.tyfact(term) = term;
    if (number > 1) eht_add(errh, "Check IDV structure is correct for " + name(k), etype_notice);
    return true;
  }

  // Removes term i from the term list; the term parameters stay where they are.
  void remove_term(i64 i) {
    Term_table& tt = a.terms;
    const i64 n = tt.nfactp;
    const i64 k = tt.neword(i);
    if (k >= 1 && k <= fac().nfact) a.neq -= fac().flevel(k);
    // All arrays indexed by term move down together, but gammas and gcon do not. A moved plain
    // term therefore still points to its old parameter position until the end of overlays puts
    // that right.
    for (i64 j = i; j < n; ++j) {
      tt.neword(j) = tt.neword(j + 1);
      a.rlevel(j) = a.rlevel(j + 1);
      t.tyfact(j) = t.tyfact(j + 1);
      if (tt.submds.size() > j) tt.submds(j) = tt.submds(j + 1);
      // The neighbour marks must stay with their terms for later searches.
      if (tt.noeff.size() > j) tt.noeff(j) = tt.noeff(j + 1);
    }
    a.rlevel(n) = 0;
    t.tyfact(n) = 0;
    // A zero in the vacated position would otherwise look like a real value; marked missing, it
    // can be found by the tidying in step 19.
    if (t.gammas(n) == 0.0) t.gammas(n) = gamma_missing;
    tt.nfactp = n - 1;
  }

  // Gives 0 outside the list, so overlays can ask about the neighbour past either end.
  i64 noeff(i64 i) { return i >= 1 && i <= a.terms.noeff.size() ? a.terms.noeff(i) : 0; }
  std::string term_name(i64 i) { return name(a.terms.neword(i)); }

  void overlays(i64& excluded) {
    // A negative level count marks a term that lies over the equations of its neighbours, and the
    // partners are the neighbours whose counts bring the sum to zero. The walk goes from the last
    // term down, so a removal only shifts terms already visited.
    const i64 frt = std::max<i64>(a.first_random_term, 1);
    i64 e = a.terms.nfactp;
    bool removed = false;
    for (i64 i = a.terms.nfactp; i >= frt && i >= 1; --i) {
      if (i > a.terms.nfactp) continue;
      const i64 n = a.terms.nfactp;
      // Several marked terms in a row share one closing neighbour. With counts 10, -4, -6 the sum
      // is -10, so term 1 closes the run: the counts become 0, 4, 6 and neq drops by 10, because
      // the same equations would otherwise be counted twice.
      if (a.rlevel(i) < 0 && i > 1 && a.rlevel(i - 1) < 0) {
        i64 b = i;
        i64 sum = 0;
        while (b >= 1 && a.rlevel(b) < 0) sum += a.rlevel(b--);
        ++b;
        i64 closing = 0;
        if (b - 1 >= 1 && sum + a.rlevel(b - 1) == 0) {
          closing = b - 1;
        } else if (i + 1 <= n && sum + a.rlevel(i + 1) == 0) {
          closing = i + 1;
        }
        if (closing == 0) {
          eht_add(errh, "failed overlaying " + term_name(i), etype_error);
        } else {
          for (i64 r = b; r <= i; ++r) {
            eht_add(errh, "structure " + term_name(r) + " overlays " + term_name(closing), etype_note);
            a.rlevel(r) = -a.rlevel(r);
          }
          a.neq -= a.rlevel(closing);
          a.rlevel(closing) = 0;
          t.tyfact(closing) = -closing;
          t.gammas(closing) = gamma_missing;
        }
      } else if (a.rlevel(i) < 0) {
        // A mark shared with the term before but not with the one after places the overlay with
        // the terms before it, so the forward search is skipped.
        const bool backward_only = i > 1 && noeff(i) == noeff(i - 1) && noeff(i) != noeff(i + 1);
        i64 g1 = 0, g2 = 0;
        if (!backward_only) {
          i64 sum = a.rlevel(i);
          // Counts are added until the sum is exactly zero: -10, 4, 6 gives -6 and then 0, so both
          // following terms are covered. A sum that passes zero means the sizes do not fit, and
          // the search stops.
          for (i64 j = i + 1; j <= e && j <= n; ++j) {
            sum += a.rlevel(j);
            if (sum == 0) {
              g1 = i + 1;
              g2 = j;
              break;
            }
            if (sum > 0) break;
          }
        }
        if (g1 == 0) {
          i64 sum = a.rlevel(i);
          // The same sum taken towards lower positions, no further than the first random term.
          // Terms closed earlier have count 0 and are stepped over.
          for (i64 j = i - 1; j >= frt; --j) {
            if (a.rlevel(j) == 0) continue;
            sum += a.rlevel(j);
            if (sum == 0) {
              g1 = j;
              g2 = i - 1;
              break;
            }
            if (sum > 0) break;
          }
        }
        if (g1 == 0) {
          eht_add(errh, "Failed overlaying " + term_name(i), etype_error);
        } else {
          for (i64 g = g1; g <= g2; ++g) {
            eht_add(errh, "structure " + term_name(i) + " overlays " + term_name(g), etype_note);
            // The structure must be released while tyfact still names it; the next line overwrites
            // it.
            if (t.tyfact(g) > tyfact_structure_unit) nullstr(t, t.tyfact(g));
            t.tyfact(g) = -i;
            t.gammas(g) = gamma_missing;
          }
          // The first covered term takes over the overlay's structure. This has to happen before
          // remove_term, which shifts the entry at i away.
          t.tyfact(g1) = t.tyfact(i);
          remove_term(i);
          removed = true;
          // Lowers the limit of later forward searches below the group just handled, so that its
          // terms are not claimed by a second overlay.
          e = (g1 > i ? g1 - 1 : g1) - 1;
          continue;
        }
      }
      const i64 k = a.terms.neword(i);
      if (a.rlevel(i) >= 0 && k >= 1 && k <= fac().nfact && code(k) == fcode_variance_model &&
          fac().inter(inter_wrapped, k) <= 0) {
        // excluded is corrected before the removal, because afterwards rlevel(i) and submds(i)
        // belong to the next term.
        if (a.terms.submds.size() >= i && a.terms.submds(i) == 1) excluded -= a.rlevel(i);
        remove_term(i);
        removed = true;
      }
    }
    if (!removed) return;
    // Brings plain parameters back in line with the shortened list. If term 5 moved to position 4,
    // tyfact(4) is 5: value and constraint are copied down and position 5 becomes missing. The
    // ascending order matters, as each value must be read before a later term is written over it.
    for (i64 term = frt; term <= a.terms.nfactp; ++term) {
      const i64 p = t.tyfact(term);
      if (p > term && p < 10001) {
        t.gammas(term) = t.gammas(p);
        t.gcon(term) = t.gcon(p);
        t.gammas(p) = gamma_missing;
        t.tyfact(term) = term;
      }
    }
    chkstr(t, a.terms.nfactp);
  }

  // Structures of one model term (step 12); false ends the set-up.
  bool term_structures(i64 term, Term_structure_context& ctx) {
    // Decides by the factor code, and by whether the name has a bracket, which rule builds the
    // term. Most branches end in plain_rule or known_matrix_rule; newstr and setstr are called
    // where the term itself describes a structure.
    const i64 k = a.terms.neword(term);
    if (k < 1 || k > fac().nfact) {
      internal(errh, "model term " + num(term) + " names no factor");
      return false;
    }
    const i64 fc = code(k);
    const std::string nm = name(k);
    if (fc == -1) return known_matrix_rule(term, fac().inter(inter_argument, k));
    if (nm.find('(') != std::string::npos) {
      if (fc == fcode_variance_model) {
        const i64 j = column();
        if (j == 0) return false;
        const i64 before = t.ngamma;
        newstr(errh, ctx, t, {.column = j, .factor = k, .term_position = term, .term_factor = k});
        if (errh.terminate) return false;
        const bool base = fac().inter(inter_wrapped, k) >= 1;
        // An identity of the same order as the term says no more than a single variance. The
        // parameter just added is given back, the column is cleared without being claimed, and the
        // wrapped term goes through the plain rule.
        if (identity_class(t.struc(struc_class, j)) && t.struc(struc_order, j) == a.rlevel(term) && base) {
          if (t.ngamma > before) t.ngamma -= 1;
          for (i64 r = 1; r <= struc_rows; ++r) t.struc(r, j) = 0;
          plain_rule(term);
        } else {
          ++c;
          t.gammas(term) = gamma_missing;
          t.tyfact(term) = tyfact_structure_unit + j;
        }
        // The negative count is the signal to overlays that this term wraps no base of its own and
        // must find the neighbouring terms it covers.
        if (fac().inter(inter_wrapped, k) == 0) a.rlevel(term) = -a.rlevel(term);
        return !errh.terminate;
      }
      if (fc == -31 || fc == -15 || fc == -26 || fc == -27 || fc == -7) {
        plain_rule(term);
      } else if ((fc <= -28 && fc >= -30) || (fc < -31 && fc != fcode_variance_model)) {
        if (fac().nlev(k) > 0) return known_matrix_rule(term, fac().inter(inter_argument, k));
        plain_rule(term);
      } else if (fc < 0) {
        // A term on a relationship matrix read from a file (giv(f, k)) takes
        // that matrix whatever the level count of its factor: as a plain term
        // it would be fitted with an identity in place of G.
        if (fac().nlev(k) == 0 || (fc == fcode_known_matrix && fac().inter(inter_argument, k) >= 2)) {
          return known_matrix_rule(term, fac().inter(inter_argument, k));
        }
        plain_rule(term);
      } else if (fac().nlev(k) == 0) {
        const i64 before = t.ngamma;
        const i64 first = c;
        i64 formed = 0, without = 0;
        setstr(errh, ctx, t, {.term_factor = k, .term_position = term, .rlevel = &a.rlevel, .next_column = c,
                              .formed = formed, .components_without_variance = without});
        if (errh.terminate) return false;
        c = first;  // advanced below by the structures kept
        // One structure that is not an identity and brought no parameter has no scale of its own.
        // A variance parameter is appended for it, starting from the term's value and constraint.
        if (formed == 1 && !identity_class(t.struc(struc_class, first)) && t.ngamma == before) {
          vst_grow_parameters(errh, t, 1);
          if (errh.terminate) return false;
          const i64 q = t.ngamma + 1;
          t.gammas(q) = t.gammas(term);
          t.gcon(q) = t.gcon(term);
          t.gtype(q) = gtype_gamma;
          t.ngamma = q;
          t.struc(struc_nparam, first) = 1;
          t.struc(struc_first, first) = q;
        }
        // The columns are claimed only if parameters were added. Otherwise c is still at first,
        // the columns will be reused, and the term is handed to the known matrix rule with the
        // number of structures formed as its matrix number.
        if (t.ngamma > before) {
          t.tyfact(term) = tyfact_structure_unit * formed + first;
          c = first + formed;
          t.gammas(term) = gamma_missing;
          if (comm.output_to_file && a.listing_unit)
            fu_write_formatted(*a.listing_unit, "(2x, a32, ' [', i0, ':', i0, '] initialized.')",
                               {nm, before + 1, t.ngamma});
        } else {
          return known_matrix_rule(term, formed);
        }
      } else {
        plain_rule(term);
      }
      return !errh.terminate;
    }
    if (fac().nlev(k) != 0) {
      t.tyfact(term) = term;
      return true;
    }
    const i64 c1 = fac().inter(inter_left, k), c2 = fac().inter(inter_right, k);
    const bool pedigree_component = (c1 >= 1 && c1 <= fac().nfact && code(c1) == -1) ||
                                    (c2 >= 1 && c2 <= fac().nfact && code(c2) == -1);
    // Passing 1 asks for the matrix registered under number 2, as known_matrix_rule adds one.
    if (fc > 0 && pedigree_component) return known_matrix_rule(term, 1);
    // Only a hint to the user: 600 levels with a pedigree of 200 could contain it, 500 could not.
    // The term is set up either way.
    if (a.pedigree_size > 0 && fac().flevel(k) % a.pedigree_size == 0) {
      eht_add(errh, "Give explicit variance structure for " + nm, etype_notice);
      eht_add(errh, "if it includes a pedigree component.", etype_continuation);
    }
    // Through the plain rule, so that an interaction with the traits gets US x I.
    plain_rule(term);
    return !errh.terminate;
  }
};

// The weight matrix at store position 1; false when the job ends.
bool weight_matrix(Error_handler& errh, Variance_structure_tables& t, const Big_chunk_args& a) {
  // The weights always use store position 1, so this step runs before the other steps that
  // register matrices. An empty store gets its first entry here, and values already in position 1
  // are not kept.
  if (a.known.mused < 1) amtxs_get_free_pos(errh, a.known);
  if (errh.terminate) return false;
  Ainv_mtx& e = a.known.m(1);
  const i64 nw = a.weights ? a.weights->size() : a.rows_formed;
  // The weights of a threshold model are a tri-diagonal matrix of one
  // t x t block per record: two values per row (the last one unstored).
  const bool tridiagonal = a.n_thresholds >= 2 && t.nsect <= 1 && t.nspat <= 2;
  amtx_reserve(errh, e, {.n = nw, .add = false, .kind = tridiagonal ? storage_tridiagonal : storage_diagonal,
                         .exact = true, .keep = false});
  if (errh.terminate) return false;
  e.storage_type = storage_diagonal;
  e.nrow = a.rows_formed;
  if (a.weights)
    for (i64 i = 1; i <= std::min(nw, e.ainv.size()); ++i) e.ainv(i) = (*a.weights)(i);
  e.is_wts = true;
  // One threshold is recorded as 0, the same as none; two or more are recorded as they are.
  e.size2 = a.n_thresholds == 1 ? 0 : a.n_thresholds;
  if (a.n_thresholds >= 2) {
    if (!tridiagonal) {
      eht_add(errh, "Sorry. Multiple threshold model not allowed in this R structure", etype_error);
    } else {
      e.storage_type = storage_tridiagonal;
    }
  }
  t.weights_position = 1;
  return true;
}

// The number of traits the structures are formed for.
void trait_count(Error_handler& errh, Variance_structure_tables& t, const Big_chunk_args& a) {
  t.nstruc = 0;
  // tvmv overrides the number of traits when positive: 1 gives a single trait and 3 gives three.
  // The messages below are warnings and do not stop the set-up.
  t.ntrt = a.n_traits;
  if (a.tvmv == 1) {
    t.ntrt = 1;
    if (a.n_values_per_trait != a.n_records_with_data && a.missing_response_mode == -2)
      eht_add(errh, Eht_add_args{.message = "you may need to explicitly fit missing values", .etype = etype_warning,
                                 .id = 1});
  } else if (a.tvmv > 1) {
    t.ntrt = a.tvmv;
    if (a.n_records_with_data != a.rows_formed && t.nspat > 1)
      eht_add(errh, Eht_add_args{.message = "you may need to explicitly fit missing values", .etype = etype_warning,
                                 .id = 2});
    if (a.weight_column > 0)
      eht_add(errh, "model may not converge correctly when TVMV " + num(a.tvmv) +
                        " is used with weights that vary across traits, use a univariate form instead",
              etype_warning);
  }
}

// The residual structures: the explicit residual model, or the plain one;
// false when the job ends.
bool residual_structures(Error_handler& errh, const Communication& comm, Variance_structure_tables& t,
                         const Big_chunk_args& a, Driver& d, bool w, i64 capacity, i64 nsect_on_entry) {
  Factor_tables& fac = a.factors;
  if (a.residual_model) {
    // These pointers are dereferenced when the argument list is built, so a missing one has to end
    // the step here.
    if (!a.residual_terms || !a.records || !a.record_responses || !a.record_order || !a.residual_fields) {
      internal(errh, "explicit residual models need their terms and records");
      a.status = bcad_residual_stop;
      return false;
    }
    // Residual structures start at column 1. next comes back as the first free column and becomes
    // d.c, from which the model terms carry on.
    i64 tvmv = a.tvmv, next = 1;
    Term_structure_context rctx{.comm = comm, .factors = fac, .v = d.v, .nsect = t.nsect,
                                .n_data_fields = a.n_data_fields, .ntrt = t.ntrt, .n_traits = a.n_traits,
                                .distribution = a.distribution, .tvmv = tvmv, .residual_scale = a.residual_scale,
                                .res_unit = a.res_unit};
    have_rcov(errh, rctx, t,
              {.terms = *a.residual_terms, .structure_capacity = capacity,
               .responses_per_record = a.responses_per_record, .n_records = a.n_records,
               .n_data_values = a.n_data_values, .residual_scale_value = a.residual_scale_value,
               .initial_residual_variance = a.initial_residual_variance, .weight_column = a.weight_column,
               .record_scale_settings = {a.second_weight_column, a.family_setting1, a.family_setting2,
                                         a.family_setting3},
               .per_record_weights = w, .fold_weights = a.fold_weights,
               .allow_scale_parameter = a.allow_scale_parameter, .continue_setting = a.continue_setting, .idlim = a.idlim, .records = *a.records,
               .label_flags = a.label_flags, .level_labels = a.level_labels,
               .sorted_labels = a.sorted_labels, .responses = *a.record_responses, .known = a.known,
               .class_names = &a.class_names, .tvmv = tvmv,
               .listing_unit = comm.output_to_file ? a.listing_unit : std::nullopt, .fields = *a.residual_fields,
               .next_column = next, .order = *a.record_order});
    if (errh.terminate) {
      a.status = bcad_residual_stop;
      return false;
    }
    d.c = next;
  } else if (nsect_on_entry != 0) {
    // Tests the section count saved on entry, since step 8 has already replaced a zero in t.nsect
    // by 1.
    internal(errh, "was expected LL2 to be zero, LL2 = " + num(nsect_on_entry));
    return false;
  } else {
    const double rv = a.initial_residual_variance > 0.0 ? a.initial_residual_variance : gamma_missing;
    i64 next = 1;
    Array1<double> y;
    // Single responses are copied out of the first row, one column per value. With more rows y
    // stays unallocated and a null pointer is passed instead.
    if (a.responses.rows() == 1) {
      y = Array1<double>::sized(a.responses.columns());
      for (i64 r = 1; r <= y.size(); ++r) y(r) = a.responses(1, r);
    }
    not_autoar(errh, t,
               {.n_data_values = a.n_data_values, .v = d.v, .residual_variance = rv,
                .residual_scale = a.residual_scale, .allow_scale_parameter = a.allow_scale_parameter,
                .weight_column = a.weight_column, .distribution = a.distribution,
                .record_scale_setting = a.family_setting1, .glm_weights = a.glm_weights,
                .fold_weights = a.fold_weights,
                .fixed_identity_traits = a.fixed_identity_traits, .structure_capacity = capacity,
                .responses = y.allocated() ? &y : nullptr,
                .overall_mean = a.overall_mean, .listing_unit = comm.output_to_file ? a.listing_unit : std::nullopt,
                .class_names = &a.class_names, .next_column = next});
    if (errh.terminate) return false;
    d.c = next;
  }
  if (d.ncovar > 0) {
    internal(errh, "was not expecting ncovar > 0, ncovar = " + num(d.ncovar));
    return false;
  }
  return true;
}

// The work matrices of spatial and user-programmed structures; false when
// the job ends.
bool structure_work_matrices(Error_handler& errh, Variance_structure_tables& t, const Big_chunk_args& a, Driver& d) {
  for (i64 j = 1; j <= t.nstruc; ++j) {
    const Variance_class& v = variance_class(t.struc(struc_class, j));
    // Other classes need no work matrix. The loop runs to t.nstruc, so step 14 must have set it.
    if (!v.spatial_coordinates && !v.host_model) continue;
    const i64 p = amtxs_register_to_ainv(errh, a.known);
    if (errh.terminate) return false;
    std::string nm = t.struc(struc_factor, j) >= 1 ? d.name(t.struc(struc_factor, j))
                                                   : std::string(v.spatial_coordinates ? "Spatial" : "OWN R");
    // The entry is named under its negated position, the same convention by which a negative class
    // refers to a stored matrix. Positions below the lower bound of the name table get no name
    // there.
    if (-p >= a.class_names.lbound()) {
      std::string padded = nm;
      padded.resize(static_cast<std::size_t>(variance_class_name_length), ' ');
      a.class_names(-p) = padded;
    }
    Ainv_mtx& e = a.known.m(p);
    amtx_reset(e);
    // The base value gives the kind of matrix and the added j the structure it belongs to;
    // registered_work_matrices reads both back from this one number.
    e.storage_type = (v.spatial_coordinates ? storage_spatial : storage_own) + j;
    e.nrow = t.struc(struc_order, j);
    e.name = nm;
  }
  return true;
}

// The registered work matrices of user-programmed and spatial structures;
// false when the job ends.
bool registered_work_matrices(Error_handler& errh, Variance_structure_tables& t, const Big_chunk_args& a) {
  Factor_tables& fac = a.factors;
  // The store entry of each factor made by `fac` (its distinct points).
  Array1<i64> fac_entries(1, std::max<i64>(fac.nfact, 1), 0);
  // Factors without a usable register entry keep 0 here.
  if (a.basis_register)
    for (i64 x = 1; x <= fac.nfact && x <= fac.inter.columns(); ++x) {
      const i64 row = fac.inter(inter_link, x);
      if (fac.inter(inter_code, x) == fac_factor_type && row >= 1 && row <= a.basis_register->columns())
        fac_entries(x) = (*a.basis_register)(1, row);
    }
  for (i64 p = 1; p <= a.known.mused; ++p) {
    Ainv_mtx& e = a.known.m(p);
    const i64 kind = e.storage_type;
    if (kind >= 10 && kind <= 5999) {
      internal(errh, "NESTR IS NOT WORKING AFTER REFACTOR");
      break;
    }
    // The storage type is a base plus a structure column, so the kind with the higher base is
    // tested first. Taking the base off must leave a column the structure table really has.
    if (kind >= storage_own) {
      if (kind - storage_own > t.struc.columns()) {
        eht_add(errh, "unable to setup spatial structures", etype_error);
        a.status = bcad_spatial;
        return false;
      }
      // Makes room for the storage kind and the mode before the two starting values are written.
      if (e.lainv.size() < 2) e.lainv = Array1<i64>::sized(2);
      e.lainv(1) = 1;
      e.lainv(2) = 1;
    } else if (kind >= storage_spatial) {
      setup_power_structures(errh, t,
                             {.id = p, .known = a.known, .factors = fac, .factor_entries = &fac_entries,
                              .n_data_values = a.n_data_values,
                              .n_data_columns = a.n_data_fields, .records = a.records, .responses = &a.responses,
                              .keep_missing = a.missing_response_mode != 0});
      if (errh.terminate) {
        a.status = bcad_spatial;
        return false;
      }
    }
  }
  return !errh.terminate;
}

// The report of the equations and the update settings and the
// starting values of the parameters; false when the job ends.
bool starting_values(Error_handler& errh, const Communication& comm, Variance_structure_tables& t,
                     const Big_chunk_args& a, double v1, i64 nterms, i64 excluded) {
  Factor_tables& fac = a.factors;
  // neq and neqd stand one above the number of equations, and excluded takes off terms outside the
  // chosen submodel: neq = 121 with 20 excluded reports 100.
  eht_add(errh, "forming " + num(a.neq - excluded - 1) + " equations: " + num(a.neqd - 1) + " dense", etype_note);
  const double u = a.initial_update_factor;
  if (u < f_0_95) {
    eht_add(errh, "initial updates will be shrunk by factor " + to_string_real_wp(u, "f8.3"), etype_note);
  } else if (u > f_1_05) {
    // A factor above the upper limit is reported as its reciprocal, with SC added: 2 is shown as
    // 0.5.
    eht_add(errh, "initial updates will be shrunk by factor " + to_string_real_wp(1.0 / u, "f8.3") + " SC",
            etype_note);
  }
  // The comparison is exact, so only terms still at f_0_1 are scaled. A term already scaled in
  // step 9 no longer matches: with v1 = 4 it holds about 0.4.
  if (a.residual_scale > 0)
    for (i64 term = 1; term <= nterms; ++term)
      if (t.gammas(term) == f_0_1) t.gammas(term) = v1 * f_0_1;
  if (a.constraint14) {
    const Array1<i64>& list = *a.constraint14;
    // An empty list names each parameter, and a zero ends the list early. A negative entry closes
    // a range begun by the entry before it, so 3, -7 names parameters 3 to 7.
    auto named = [&](i64 p) {
      if (list.size() == 0) return true;
      for (i64 k = 1; k <= list.size() && list(k) != 0; ++k) {
        if (list(k) == p) return true;
        if (list(k) < 0 && k > 1 && p >= list(k - 1) && p <= -list(k)) return true;
      }
      return false;
    };
    for (i64 p = std::max<i64>(a.first_random_term, 1); p <= t.ngamma; ++p) {
      if (t.gcon(p) > 3 || !named(p)) continue;
      // With a single section, its residual variance keeps the constraint it has.
      if (t.nsect == 1 && p == t.nrsect(nrsect_variance, 1)) continue;
      t.gcon(p) = 14;
    }
  }
  force_gamma_initial_values(errh, comm, t,
                             {.json = a.json, .job_root = a.job_root, .factors = fac, .terms = a.terms,
                              .known = a.known, .store = a.initial_values, .labels = a.labels,
                              .labeller = a.labeller});
  if (errh.terminate) return false;
  setup_subsection_maps(errh, t,
                        {.known = a.known, .factors = fac, .n_data_fields = a.n_data_fields,
                         .records = a.subsection_records, .record_order = a.record_order, .n_records = a.n_records});
  if (errh.terminate) return false;
  return true;
}

}  // namespace

// Ends early on failure, leaving the tables as far as they were built; the caller must look at
// errh.terminate as well as a.status, since many failures set only the former. The order of the
// steps matters, as later ones use column counts and parameter positions fixed by earlier ones.
void big_chunk_of_aidata(Error_handler& errh, const Communication& comm, Variance_structure_tables& t,
                         const Big_chunk_args& a) {
  Frame frame(errh, "BIG_CHUNK_OF_AIDATA");
  Driver d{errh, comm, t, a};
  a.status = bcad_ok;
  i64 excluded = 0;
  Factor_tables& fac = a.factors;
  // The number of terms on entry. overlays can shorten the list, so the steps after it use nterms
  // instead.
  const i64 nfactp = a.terms.nfactp;

  // 2-3. Weights and structured-model flags.
  // A normal response with a log or inverse link has iterative weights
  // (dmu/deta)^2 as every other generalised family: without the weight
  // matrix in the residual its working variates would weigh one each.
  const bool w = a.weight_column > 0 || a.second_weight_column > 0 || a.distribution > 1 || a.family_setting1 > 1 ||
                 a.family_setting2 > 1 || a.family_setting3 > 1 || a.glm_weights || a.fold_weights;
  // Used only in step 19, to decide whether unused parameter positions are cleared away.
  bool structured = false;
  for (i64 k = fac.nfact; k >= 1 && !structured; --k)
    structured = fac.inter(inter_code, k) == fcode_variance_model ||
                 (fac.inter(inter_code, k) == fcode_known_matrix && fac.inter(inter_argument, k) > 1) ||
                 d.name(k).rfind("xfa(", 0) == 0;

  // 5. The weight matrix at store position 1.
  if (w && !weight_matrix(errh, t, a)) return;

  // 6. Traits.
  trait_count(errh, t, a);

  // 7. Trait covariances.
  starte(errh, comm, {.y = a.responses, .v = d.v, .n_traits = a.n_traits, .n_records = a.n_records,
                      .distribution = a.distribution});
  if (errh.terminate) return;

  // 8. Section defaults and the structure capacity.
  const i64 nsect_on_entry = t.nsect;
  // One trait gives one structure per section, and more traits give two.
  if (t.nsect == 0) {
    t.nsect = 1;
    t.nspat = (t.ntrt == 1 || t.ntrt == 2) ? t.ntrt : 2;
  } else if (t.nspat == 0) {
    t.nspat = 2;
  }
  // Two structures in one section and 4 terms give 2 + 5 + 12 = 19 columns.
  const i64 capacity = t.nsect * t.nspat + 5 + 3 * nfactp;

  // 10 (the term values first, so that step 9 can scale them).
  t.ngamma = nfactp;
  l_reallocate_gamma_stuff(errh, t);
  if (errh.terminate) return;
  for (i64 term = 1; term <= nfactp; ++term) {
    const i64 k = a.terms.neword(term);
    t.gammas(term) = a.terms.gammas(term);
    t.gcon(term) = (k >= 1 && k <= fac.nfact && fac.facflg.size() >= k) ? fac.facflg(k) : gcon_positive;
  }
  // Zero means not yet decided; step 12 works only on terms that still have it.
  t.tyfact = Array1<i64>::sized(nfactp, 0);
  // 9.
  const double v1 = d.v.size() >= 1 ? d.v(1) : 1.0;
  if (t.nsect > 1 || a.residual_scale >= 1)
    for (i64 term = 1; term <= nfactp; ++term)
      if (t.gammas(term) == f_0_1) t.gammas(term) = v1 * f_0_1;
  for (i64 term = 1; term <= nfactp; ++term)
    if (a.terms.submds.size() >= term && a.terms.submds(term) > 0 && a.terms.submds(term) != a.submodel_option)
      excluded += a.rlevel(term);

  // 11. Residual structures.
  if (!residual_structures(errh, comm, t, a, d, w, capacity, nsect_on_entry)) return;

  // 12. Model-term structures.
  Term_structure_context ctx{.comm = comm, .factors = fac, .v = d.v, .nsect = t.nsect,
                             .n_data_fields = a.n_data_fields, .ntrt = t.ntrt, .n_traits = a.n_traits,
                             .distribution = a.distribution, .tvmv = a.tvmv, .residual_scale = a.residual_scale,
                             .res_unit = a.res_unit};
  for (i64 term = 1; term <= nfactp; ++term) {
    // A term with a starting value of zero gets no structure and keeps tyfact 0. Step 16
    // recognises it by the same two zeros and leaves its type alone.
    if (t.tyfact(term) == tyfact_pass_over || t.gammas(term) == 0.0 || t.tyfact(term) != 0) continue;
    if (!d.term_structures(term, ctx)) return;
    if (errh.terminate) return;
  }

  // 13. Terms that share their equations with neighbours.
  d.overlays(excluded);
  if (errh.terminate) return;
  const i64 nterms = a.terms.nfactp;  // after the overlays removed their terms

  // 14.
  t.nstruc = d.c - 1;

  // 15. Work matrices of spatial and user-programmed structures.
  if (!structure_work_matrices(errh, t, a, d)) return;

  // 16. Parameter types and links.
  l_reallocate_gamma_stuff(errh, t);
  if (errh.terminate) return;
  // The sum is 2 only for one trait in one section; in other layouts the parameters default to
  // variances rather than ratios.
  const i64 default_type = t.ntrt + t.nsect == 2 ? gtype_gamma : gtype_variance;
  for (i64 i = 1; i <= t.ngamma; ++i) {
    // A type already set, up to 7, is kept; zero and larger values are replaced by the default.
    if (t.gtype(i) != 0 && t.gtype(i) <= 7) continue;
    if (i <= nterms && t.gammas(i) == 0.0 && t.tyfact(i) == 0) continue;
    t.gtype(i) = default_type;
  }
  links_from_groups(t);
  // Runs after the defaults so that the residual variance of each section is a variance even where
  // the default type is a ratio.
  for (i64 s = 1; s <= t.nsect; ++s) t.gtype(t.nrsect(nrsect_variance, s)) = gtype_variance;

  // 17. Registered work matrices.
  if (!registered_work_matrices(errh, t, a)) return;

  // 18. Report and starting values.
  if (!starting_values(errh, comm, t, a, v1, nterms, excluded)) return;

  // 19. Tidying.
  if (structured || a.residual_model) {
    for (i64 i = nterms + 1; i <= t.ngamma; ++i)
      if (t.gammas(i) == gamma_missing) moveup(t, i);
    // Links are positions in the parameter vector, so they are formed again from the groups after
    // moveup has run.
    links_from_groups(t);
  }
}

}  // namespace tarvex
