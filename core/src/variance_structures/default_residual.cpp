// Default residual and residual size checks: see default_residual.hpp.
#include "variance_structures/default_residual.hpp"

#include "file_units.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 distribution_multinomial = 9;

std::string num(i64 v) { return to_string_integer_i8b(v); }

// State carried from one section to the next within a single not_autoar call. Sections must be
// checked in ascending order, because records_before locates each one's slice of the responses and
// section_line, set while section 1 is listed, selects the listing form of later sections.
struct Checks {
  Variance_structure_tables& t;
  const Not_autoar_args& a;
  i64 running_total = 0;
  i64 records_before = 0;  // data values of the sections already checked
  bool section_line = false;
};

// The value shown for a structure of a two-dimensional section.
double shown_value(const Variance_structure_tables& t, i64 c1, i64 c2, i64 mine) {
  // A stored value is shown only when the pair has at most one parameter each and at least one
  // between them. With counts 1 and 0, the first structure shows its parameter and the second
  // shows 1.0; with counts 1 and 6, both show 1.0.
  const i64 p1 = t.struc(struc_nparam, c1), p2 = t.struc(struc_nparam, c2);
  const bool one = (p1 == 1 && p2 == 1) || (p1 == 1 && p2 == 0) || (p1 == 0 && p2 == 1);
  if (one && t.struc(struc_nparam, mine) == 1) return t.gammas(t.struc(struc_first, mine));
  return 1.0;
}

// Gives exactly two characters for the a2 fields of the listing, cutting or padding the name. A
// missing table or a code outside its bounds gives blanks instead of an out-of-range read.
std::string class_name(const Array1<std::string>* names, i64 code) {
  if (!names || !names->allocated() || code < names->lbound() || code > names->ubound()) return "  ";
  std::string s = (*names)(code);
  s.resize(2, ' ');
  return s;
}

// Settles the starting variance of section k, checks the trait dimension and writes the listing
// line. The section's structures must already be in place and a.next_column must point just past
// them. A false return means an error was raised and the caller has to stop.
bool model_checks(Error_handler& errh, Checks& ck, i64 k) {
  Variance_structure_tables& t = ck.t;
  const Not_autoar_args& a = ck.a;
  const i64 pv = t.nrsect(nrsect_variance, k);
  // This is a reference into the parameter array, so it must not be used after
  // vst_grow_parameters, which may move the storage; later reads go through t.gammas(pv).
  double& v = t.gammas(pv);
  const i64 size = t.nrsect(nrsect_size, k);
  if (t.ntrt < 2) {
    if (t.nsect > 1) {
      if (v == gamma_missing) {
        double sd = 0.0, sd2 = 0.0;
        i64 j = 0;
        // A section without a starting variance gets one from its own slice of the responses. With
        // earlier sections totalling 40 values and a size of 60, the slice is 41 to 100.
        for (i64 r = ck.records_before + 1; a.responses && r <= ck.records_before + size && r <= a.responses->size();
             ++r) {
          const double y = (*a.responses)(r);
          if (y == 0.0 || y == gamma_missing) continue;
          const double d = y - a.overall_mean;
          sd += d;
          sd2 += d * d;
          ++j;
        }
        // At least two usable values are needed: none would divide by zero below, and a single one
        // always gives a variance of zero.
        if (j <= 1) {
          eht_add(errh, Eht_add_args{.message = "issue when running model checks on R structures",
                                     .etype = etype_error,
                                     .terminate = true});
          return false;
        }
        // Deviations are taken from the overall mean, so sd * sd / dj removes the section's own
        // offset from it. Responses 2, 4, 6 with overall mean 3 give sd = 3 and sd2 = 11, hence
        // (11 - 3) / 3 = 2.67 before the factor f_0_4.
        const double dj = static_cast<double>(j);
        v = (sd2 - sd * sd / dj) * f_0_4 / dj;
      }
    } else if (v == gamma_missing) {
      v = 1.0;
    } else if (t.nspat == 1 && a.allow_scale_parameter && a.residual_scale >= 1) {
      // The section variance is held at its present value, and a new positive parameter is
      // attached to the section's first structure to be estimated in its place. Room is made
      // before ngamma moves on to the new position.
      t.gcon(pv) = gcon_fixed;
      vst_grow_parameters(errh, t, 1);
      if (errh.terminate) return false;
      t.ngamma += 1;
      const i64 x = t.nrsect(nrsect_first_structure, k);
      t.struc(struc_nparam, x) = 1;
      t.struc(struc_class, x) = vclass_identity;
      t.struc(struc_first, x) = t.ngamma;
      t.gcon(t.ngamma) = gcon_positive;
      t.gammas(t.ngamma) = f_0_35 * (a.v.size() >= 1 ? a.v(1) : 1.0);
    } else if (t.gcon(pv) != gcon_fixed) {
      // A supplied residual variance is replaced by 1 here; only one already marked fixed keeps
      // its value.
      v = 1.0;
    }
  } else {
    if (v == gamma_missing) {
      v = 1.0;
      t.gcon(pv) = gcon_fixed;
    }
    // The trait structure is the last column laid down, hence next_column - 1.
    if (t.nsect == 1) {
      const i64 order = t.struc(struc_order, a.next_column - 1);
      if (order != t.ntrt) {
        eht_add(errh, Eht_add_args{.message = "when checking the R structures, expected the second dimension of error "
                                              "to have " + num(t.ntrt) + " not " + num(order) + " levels",
                                   .etype = etype_error,
                                   .terminate = true});
        return false;
      }
    }
  }
  if (a.listing_unit) {
    const std::int32_t u = *a.listing_unit;
    const i64 c = a.next_column;
    auto units_line = [&](const Fortran_value& section, const std::string& text) {
      fu_write_formatted(u, "(i8, ' units in section', i4, '; initial variance',                  g12.5, 2x, a20)",
                         {size, section, t.gammas(pv), text});
    };
    auto pair_line = [&]() {
      if (c >= 3) prarar(u, t, c - 2, c - 1, k, pv, *a.class_names);
    };
    const i64 g = a.label_offset;
    if (g == 1) {
      if (k == 1 && t.nspat == 2 && t.nsect >= 2) {
        if (c >= 3 && t.struc(struc_nparam, c - 2) < 2 && t.struc(struc_nparam, c - 1) < 2) {
          ck.section_line = true;
          if (a.class_names) pair_line();
        } else if (!ck.section_line) {
          units_line(k, "");
        } else if (a.class_names) {
          pair_line();
        }
      } else if (k == 1 && t.nspat == 2 && t.nsect == 1) {
        if (ck.section_line && a.class_names) pair_line();
      } else if (ck.section_line) {
        if (a.class_names) pair_line();
      } else if (t.nsect >= 2) {
        units_line(k, "");
      }
    } else if (a.label_limit < g) {
      // Without a level for this section, its own number is printed.
      const i64 level = a.section_levels && k <= a.section_levels->size() ? (*a.section_levels)(k) : k;
      units_line(level, "");
    } else {
      std::string label;
      // The offset is 1-based: offset 5 puts the label of section 3 at position 7. An index
      // outside the table leaves the label blank.
      const i64 li = k + g - 1;
      if (a.labels && li >= 1 && li <= a.labels->size()) label = (*a.labels)(li);
      if (label.empty()) label = std::string(24, ' ');
      label.resize(24, ' ');
      units_line(k, label);
    }
  }
  ck.running_total += size;
  ck.records_before += size;
  return true;
}

}  // namespace

void prarar(std::int32_t unit, const Variance_structure_tables& t, std::int64_t c1, std::int64_t c2,
            std::int64_t section, std::int64_t variance_position, const Array1<std::string>& class_names) {
  fu_write_formatted(unit,
                     "(' Section', i4, '[', i6, ' x', i4, '] ', a2, '(',                   g12.5, ') x ', a2, '(', "
                     "g12.5, ')  Variance ', g12.5)",
                     {section, t.struc(struc_order, c1), t.struc(struc_order, c2),
                      class_name(&class_names, t.struc(struc_class, c1)), shown_value(t, c1, c2, c1),
                      class_name(&class_names, t.struc(struc_class, c2)), shown_value(t, c1, c2, c2),
                      t.gammas(variance_position)});
}

// Builds the residual section by section. Each appends a variance parameter, a structure for the
// records and, with several traits, a trait structure, and is then passed to model_checks.
// t.ngamma and a.next_column act as the append cursors. After an early return t.nstruc has not
// been updated, so the tables are only complete when no error was raised.
void not_autoar(Error_handler& errh, Variance_structure_tables& t, const Not_autoar_args& a) {
  Frame frame(errh, "NOT_AUTOAR");
  a.next_column = 1;
  const i64 ns = t.nsect;
  // Section sizes first: they are checked against the data before anything is read.
  Array1<i64> sizes = Array1<i64>::sized(ns, a.n_data_values);
  // A single section takes all the data values; several sections must bring one size each.
  if (ns > 1) {
    if (!a.section_sizes || a.section_sizes->size() != ns) {
      eht_add(errh, Eht_add_args{.message = "the sizes of the residual sections are not known",
                                 .etype = etype_internal});
      return;
    }
    sizes = *a.section_sizes;
  }
  i64 total = 0;
  for (i64 i = 1; i <= ns; ++i) total += sizes(i);
  if (total != a.n_data_values) {
    eht_add(errh, Eht_add_args{.message = "Error structures are the wrong size, they imply " + num(total) +
                                          " data cells, but the data has " + num(a.n_data_values),
                               .etype = etype_error,
                               .terminate = true});
    return;
  }
  // The record structure sets only its order, factor and sometimes class, so its remaining fields
  // depend on the initial contents given here.
  if (!t.nrsect.try_allocate(1, 3, 1, ns, 0) || !t.struc.try_allocate(1, struc_rows, 1, a.structure_capacity, 0)) {
    eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail,
                               .iv = std::max(3 * ns, struc_rows * a.structure_capacity)});
    return;
  }
  Checks ck{t, a};
  const i64 n = t.ntrt;
  for (i64 i = 1; i <= ns; ++i) {
    vst_grow_parameters(errh, t, 1);
    if (errh.terminate) return;
    const i64 p = t.ngamma + 1;
    t.nrsect(nrsect_variance, i) = p;
    t.gcon(p) = gcon_positive;
    t.gammas(p) = a.residual_variance;
    t.ngamma = p;
    i64 x = a.next_column;
    t.nrsect(nrsect_first_structure, i) = x;
    vst_grow_struc(errh, t, x + (n > 1 ? 1 : 0));
    if (errh.terminate) return;
    t.nrsect(nrsect_size, i) = sizes(i);
    // Sizes count data cells, so 120 cells with 3 traits make 40 records.
    t.struc(struc_order, x) = sizes(i) / std::max<i64>(n, 1);
    if (a.weight_column <= 0) {
      // Even without a weight column, these settings need the weights class on the record
      // dimension.
      if (a.distribution > 1 || a.record_scale_setting > 1 || a.glm_weights || a.fold_weights)
        t.struc(struc_class, x) = vclass_weights;
    } else {
      t.struc(struc_class, x) = vclass_weights;
      // Fixing the variance here also keeps model_checks from resetting a supplied value to 1.
      if (!a.allow_scale_parameter) t.gcon(p) = gcon_fixed;
    }
    t.struc(struc_factor, x) = 1;
    ++x;
    if (n > 1 && a.distribution == distribution_multinomial) {
      // The thresholds of a cumulative multinomial record share its
      // tri-diagonal weight matrix (class -1, the weights at position 1):
      // no trait parameters.
      t.struc(struc_order, x) = n;
      t.struc(struc_nparam, x) = 0;
      t.struc(struc_class, x) = vclass_weights;
      t.struc(struc_first, x) = 0;
      for (i64 r = struc_nonscale; r <= struc_formed; ++r) t.struc(r, x) = 0;
      t.struc(struc_factor, x) = 1;
      ++x;
    } else if (n > 1) {
      // The matrix is stored as its lower triangle by rows, directly after the section variance: 3
      // traits take 6 parameters, p + 1 to p + 6.
      const i64 np = n * (n + 1) / 2;
      t.struc(struc_order, x) = n;
      t.struc(struc_nparam, x) = np;
      t.struc(struc_class, x) = vclass_us;
      t.struc(struc_first, x) = p + 1;
      for (i64 r = struc_nonscale; r <= struc_formed; ++r) t.struc(r, x) = 0;
      t.struc(struc_factor, x) = 1;
      vst_grow_parameters(errh, t, np);
      if (errh.terminate) return;
      if (n == a.fixed_identity_traits) {
        for (i64 q = 1; q <= np; ++q) {
          t.gammas(p + q) = 0.0;
          t.gcon(p + q) = gcon_fixed;
        }
        // Diagonal elements end each row of the triangle, so for 3 traits the ones go to offsets
        // 1, 3 and 6, giving a fixed identity matrix.
        for (i64 k = 1; k <= n; ++k) t.gammas(p + k * (k + 1) / 2) = 1.0;
      } else {
        for (i64 q = 1; q <= np; ++q) {
          // Starting values come from the trait covariances in the same order; elements beyond the
          // end of a.v start at zero.
          t.gammas(p + q) = q <= a.v.size() ? f_0_33 * a.v(q) : 0.0;
          t.gcon(p + q) = gcon_positive;
        }
        eht_add(errh, "assuming I x US variable structure for Residual", etype_note);
      }
      t.ngamma += np;
      ++x;
    }
    // Must be stored before the checks, which find this section's structures by counting back from
    // it.
    a.next_column = x;
    if (!model_checks(errh, ck, i)) return;
  }
  t.nstruc = a.next_column - 1;
}

}  // namespace tarvex
