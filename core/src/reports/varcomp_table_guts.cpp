// varcomp_table_guts: labels and rows of the variance parameters (see
// varcomp_table_guts.hpp). The parameters are met in the order the
// structure table lists them; a running number checks that the structures
// hand them out consecutively, and a gap is reported but not fatal.
#include "reports/varcomp_table_guts.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "fortran_format.hpp"
#include "reports/aixfad.hpp"
#include "reports/varcomp_labels.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// A sampling variance below this fraction of its component's square is taken
// as not available.
constexpr double tiny_variance = 1e-21;
// One character for the status letter and three for the count that emit writes behind it.
constexpr i64 bound_text_width = 4;
// The code row of a factor whose term uses a known relationship or genomic matrix.
constexpr i64 kind_relationship = -1;
// This code leads to the label code GRM_V only when the factor also has a link above 0; otherwise
// the term keeps IDV_V.
constexpr i64 kind_genomic = -2;

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(s)); }
std::string num(i64 v) { return to_string_integer_i8b(v); }

// How a parameter's row is filled.
enum class Row_kind { term, structure, scale, remaining };

// State shared by the three passes over the parameters of one call. The terms come first, since
// they fill the name map the structures read; then the structures, which advance the running
// number; then what is left. In label mode the passes end in stored label texts, in report mode in
// table rows.
struct Walk {
  Error_handler& errh;
  const Communication& comm;
  const Varcomp_table_guts_args& a;
  Varcomp_table_guts_result r;
  bool report = false;
  bool standalone = false;
  bool sample = false;
  // The host flavour compares a new label with this list to number repeated ones, so the order in
  // which label is called decides which of two equal labels gets the "@" suffix.
  std::vector<std::string> made;
  std::set<std::string> gap_texts;

  const Variance_structure_tables& vs() const { return a.vs; }
  // A number outside the factor table, 0 included, gives an empty name, so the callers need no
  // check of their own.
  std::string name(i64 k) const {
    const Factor_tables& f = a.factors;
    return k >= 1 && k <= f.nfact && k <= f.facnam.a.ubound() ? trimmed(f.facnam.a(k)) : std::string();
  }
  // The position of parameter p among the estimated components, or 0 when there is no map or p is
  // outside it. Callers treat 0 as having no position.
  i64 ai_row(i64 p) const {
    if (!a.ai_map || p < 1 || p > a.ai_map->ubound2() || a.ai_map->rows() < 1) return 0;
    return (*a.ai_map)(1, p);
  }
  // The lower triangle is stored row by row, so diagonal element row is at row * (row + 1) / 2:
  // row 3 is element 6. The result is 0 without a matrix or position, which emit reads as no
  // sampling variance.
  double w_diagonal(i64 row) const {
    const i64 at = row * (row + 1) / 2;
    return a.w && row >= 1 && at <= a.w->ubound() ? (*a.w)(at) : 0.0;
  }
  void mark_not_estimated(i64 p) {
    const i64 row = ai_row(p);
    const i64 at = row * (row + 1) / 2;
    // This writes into the caller's matrix. A negative diagonal lies below the floor used in emit,
    // so no standard error can be derived from it afterwards.
    if (a.w && row >= 1 && at <= a.w->ubound()) (*a.w)(at) = -1.0;
    // Just the latest suppressed parameter is kept.
    r.last_suppressed = p;
  }
  std::string label(const Makelab_args& m) { return l_makelab(comm, m, made); }

  // A parameter's value on the variance scale when it has no AI position
  // (held or fixed parameters are not among the components).
  double scaled_value(i64 p) const {
    const double v = vs().gammas(p);
    const i64 type = p <= vs().gtype.ubound() ? vs().gtype(p) : 0;
    const double s = a.residual_scale;
    // Parameters of these types do not depend on the scale of the response and are returned
    // unchanged. A loading goes with the square root of the scale, the rest with the scale itself:
    // at scale 4 a loading of 0.5 becomes 1 and a variance ratio of 0.5 becomes 2.
    if (type == gtype_correlation || type == gtype_partial_correlation || (type >= 7 && type <= 12)) return v;
    if (type == gtype_loading) return std::sqrt(std::abs(s)) * v;
    return s * v;
  }

  // The value shown in the component column. Without a gamma column the parameters are reported as
  // they are stored. Otherwise the source depends on the kind of row, and ordinary rows prefer the
  // estimated component.
  double component(i64 p, Row_kind kind) const {
    const double v = vs().gammas(p);
    if (!a.gamma_column) return v;
    switch (kind) {
      case Row_kind::scale:
        return v * a.residual_scale;
      case Row_kind::remaining:
        // With a single section the residual scale itself is the component and the stored value is
        // not used; with several sections the stored value is shown.
        return vs().nsect == 1 ? a.residual_scale : v;
      default: {
        const i64 row = ai_row(p);
        // The components are indexed by the position from ai_row, not by the parameter number.
        if (a.sigma && row >= 1 && row <= a.sigma->ubound()) return (*a.sigma)(row);
        return scaled_value(p);
      }
    }
  }

  // One labelled parameter: its label in label mode, its row in report mode.
  void emit(i64 p, const std::string& text, Row_kind kind, bool forced_bound = false) {
    // Label mode ends here: nothing below runs, so neither the rows nor the status flag of the
    // result change.
    if (!report) {
      if (a.labels && p >= 1 && p <= a.labels->ubound()) (*a.labels)(p) = text;
      return;
    }
    if (!a.table) return;
    r.rows.push_back(p);
    const double value = vs().gammas(p);
    const i64 code = p <= vs().gcon.ubound() ? vs().gcon(p) : 0;
    std::string bound(bound_text_width, ' ');
    double comp = component(p, kind);
    double ise = 0.0;
    i64 pct = 0;
    // A forced bound shows "B" with a zero component. Inverse standard error and percentage stay
    // 0, whatever the matrix holds for this parameter.
    if (forced_bound) {
      bound[0] = 'B';
      r.status_flag = true;
      comp = 0.0;
    } else {
      const i64 row = ai_row(p);
      const double d = w_diagonal(row);
      // The floor is relative to the component, so that it does not depend
      // on the units of the response (an absolute floor for a zero one).
      const double floor = tiny_variance * (comp != 0.0 ? comp * comp : 1.0);
      // For a component of 2 the floor is 4e-21. A singular or boundary parameter gets no standard
      // error even when its diagonal is above the floor; ise then stays 0, which the row writer
      // turns into a z ratio of 0.
      if (d > floor && code != gcon_singular && code != gcon_boundary) ise = 1.0 / std::sqrt(std::abs(d));
      std::int32_t flag = 0;
      double change = 0.0;
      // Without a stored previous value the current one stands in, so that the comparison sees no
      // difference.
      const double previous = a.previous && p <= a.previous->ubound() ? (*a.previous)(p) : value;
      get_sflag_gflag_gmv_and_pc({.status_flag = flag, .status_text = bound, .change = change, .percentage = pct,
                                  .code = code, .inverse_se = ise, .current = value, .previous = previous,
                                  .scale = a.residual_scale, .changed_count = r.n_changed});
      if (flag != 0) r.status_flag = true;
      const i64 count = a.bound_count && p <= a.bound_count->ubound() ? (*a.bound_count)(p) : 0;
      // The count goes over characters 2 to 4 and leaves the status letter in place: a "B" with
      // count 3 reads "B  3". It replaces whatever text the call above put there.
      if (count != 0) bound.replace(1, 3, fformat("(I3)", {std::abs(count)}));
    }
    l_dump_varcomp_table_line(errh, standalone, *a.table,
                              {.label = text, .value = value, .component = comp, .inverse_se = ise,
                               .percentage = pct, .bound = without_trailing_blanks(bound), .sample = sample,
                               .gamma_column = a.gamma_column, .write_vvp = a.write_vvp},
                              a.out);
  }

  // Heading lines go into the standalone report table alone, so callers may ask for them in the
  // other modes without a test.
  void insert_line(const std::string& text) {
    if (report && standalone && a.table) ott_insert_text(*a.table, errh, text);
  }

  // The number of a term is also the number of its parameter, so the loop index serves both
  // tables. Terms without a value of their own pass their factor on to their structures through
  // name_map, which must therefore be complete before structures_pass starts.
  void terms_pass(std::vector<i64>& name_map) {
    const Term_table& t = a.terms;
    bool first_reported = false;
    for (i64 term = 1; term <= t.nfactp; ++term) {
      const i64 code = term <= vs().tyfact.ubound() ? vs().tyfact(term) : 0;
      const double value = term <= vs().gammas.ubound() ? vs().gammas(term) : 0.0;
      const i64 k = term <= t.neword.ubound() ? t.neword(term) : 0;
      if (code > tyfact_structure_unit) {
        // The code packs two numbers, count * tyfact_structure_unit + first: the remainder is the
        // first structure of the term and the quotient is how many follow on from there.
        const i64 first = code % tyfact_structure_unit;
        const i64 count = code / tyfact_structure_unit;
        // The term gets no row of its own. Its factor is noted for the structures it owns, so that
        // structures_pass can name them when they carry no owner.
        if (value == 0.0 || (!report && value == gamma_missing)) {
          for (i64 s = first; s <= first + count - 1; ++s)
            if (s >= 1 && s <= static_cast<i64>(name_map.size()) - 1) name_map[static_cast<std::size_t>(s)] = k;
          continue;
        }
      }
      if (code < 1 || (a.skip && term <= a.skip->ubound() && (*a.skip)(term) == 1)) continue;
      if (term > vs().ngamma) continue;
      const Factor_tables& f = a.factors;
      // The default for a plain term; the two tests below change it when the factor carries a
      // relationship or a genomic matrix.
      std::string pcode = "IDV_V";
      if (k >= 1 && k <= f.nfact && k <= f.inter.ubound2()) {
        if (f.inter(inter_code, k) == kind_relationship) pcode = "NRM_V";
        if (f.inter(inter_code, k) == kind_genomic && f.inter(inter_link, k) > 0) pcode = "GRM_V";
      }
      const std::string text = label({.standalone = standalone, .term = l_stripfun(comm, name(k)), .code = pcode});
      insert_line(name(k) + " " + num(k >= 1 && k <= f.nfact ? f.flevel(k) : 0) + " effects");
      if (!report) {
        emit(term, text, Row_kind::term);
        continue;
      }
      const i64 row = ai_row(term);
      // A term without a position among the estimated components is reported as bound, with a zero
      // component.
      emit(term, text, Row_kind::term, row == 0);
      // The first term that has a position sets the singularity result: normally the negated
      // constraint code. If that term is singular, the result is the factor of the first later
      // term placed at or beyond singularity_position, or 0 when there is none.
      if (row >= 1 && !first_reported) {
        first_reported = true;
        r.singularity = -vs().gcon(term);
        if (vs().gcon(term) == gcon_singular) {
          r.singularity = 0;
          for (i64 u = term + 1; u <= t.nfactp && a.term_position; ++u) {
            if (u <= a.term_position->ubound() && (*a.term_position)(u) >= a.singularity_position) {
              r.singularity = t.neword(u);
              break;
            }
          }
        }
      }
      if (errh.terminate) return;
    }
  }

  // Level-index mode of structure s: both indices, the first alone, or none.
  i64 index_mode(i64 s) const {
    // A result of 1 asks for both indices; the other two results are the negative label constants,
    // which the caller hands on in place of jlev. For the remaining classes the first index is
    // shown only if it varies: parameters with first indices 1, 2 and 3 need it, while a shared
    // first index tells the reader nothing.
    const Array2<i64>& st = vs().struc;
    if (variance_class(st(struc_class, s)).label_both_indices) return 1;
    if (standalone) return label_first_index_only;
    const i64 np = st(struc_nparam, s);
    if (np <= 1) return label_no_index;
    i64 i0 = 0, j0 = 0;
    l_get_ilev_jlev(st, 1, s, i0, j0);
    for (i64 ii = 2; ii <= np; ++ii) {
      i64 i = 0, j = 0;
      l_get_ilev_jlev(st, ii, s, i, j);
      if (i != i0) return label_first_index_only;
    }
    return label_no_index;
  }

  // Returns false when the numbering check failed (the routine ends).
  bool structures_pass(const std::vector<i64>& name_map, i64& lk, i64& highest, i64& handled) {
    const Variance_structure_tables& t = vs();
    const Array2<i64>& st = t.struc;
    // The residual structures come first in the table, nspat for each section. With 2 sections and
    // nspat 3 they are structures 1 to 6, and sections begin at 1 and 4.
    const i64 nres = t.nsect * std::max<i64>(t.nspat, 1);
    // Without sections this lies one past the last parameter, so that comparisons with it still
    // work.
    const i64 first_residual = t.nsect >= 1 ? t.nrsect(nrsect_variance, 1) : t.ngamma + 1;
    std::string prefix, term_text;
    i64 previous_owner = 0;
    i64 last_labelled_owner = -1;
    for (i64 s = 1; s <= t.nstruc; ++s) {
      const bool residual = s <= nres;
      // At the first structure of a section its own variance is met, before the parameters of its
      // structures. The prefix and term text set here stay in force for the following structures
      // until an owner replaces them.
      if (residual && (s - 1) % std::max<i64>(t.nspat, 1) == 0) {
        const i64 k = (s - 1) / std::max<i64>(t.nspat, 1) + 1;
        const std::string word = t.nsect > 1 ? "Residual_" + num(k) : "Residual";
        prefix = word;
        term_text = word;
        const i64 p = t.nrsect(nrsect_variance, k);
        if (p >= 1 && p <= t.ngamma && t.gammas(p) != gamma_missing) {
          const i64 type = p <= t.gtype.ubound() ? t.gtype(p) : 0;
          const std::string code = type == gtype_correlation ? "COR_R" : a.weight_count >= 1 ? "Weight_V" : "SCA_V";
          insert_line(word + " " + num(t.nrsect(nrsect_size, k)) + " effects");
          emit(p, label({.standalone = standalone, .prefix = prefix, .term = term_text, .code = code}), Row_kind::scale);
          if (errh.terminate) return false;
          // The running number moves up to the section variance, so the structures that follow are
          // expected to start right after it.
          lk = std::max(lk, p);
          highest = std::max(highest, p);
          ++handled;
        }
      }
      const i64 owner = st(struc_term_factor, s);
      const i64 factor = st(struc_factor, s);
      const i64 np = st(struc_nparam, s);
      const i64 cls = st(struc_class, s);
      const i64 first = st(struc_first, s);
      // With no owner, or the same one as before, the prefix from the earlier structure is kept.
      if (owner > 0 && owner != previous_owner) prefix = name(owner);
      previous_owner = owner;
      std::string secondary;
      bool replace = false;
      if (factor > 0) {
        secondary = l_stripfun(comm, name(factor));
      } else {
        replace = true;
      }
      const i64 mapped = s < static_cast<i64>(name_map.size()) ? name_map[static_cast<std::size_t>(s)] : 0;
      if (owner > 0) {
        term_text = l_stripfun(comm, name(owner));
        // With replace set, the secondary text stands alone in the label and does not join the
        // term text.
        if (factor < owner || np > 1) replace = true;
      } else if (mapped > 0) {
        term_text = l_stripfun(comm, name(mapped));
      }
      // These two skips must stay below the assignments above, because later structures inherit
      // the prefix and the term text even from a structure that has no parameters to report.
      if (np < 1) continue;
      // Parameters numbered before the first residual one belong to the block of the terms, which
      // terms_pass has already dealt with.
      if (!residual && first < first_residual) continue;
      // The heading line is written once per owner: last_labelled_owner changes when the first
      // label of that owner is made below.
      if (report && standalone && owner > 0 && owner != last_labelled_owner) {
        if (known_matrix_class(cls)) {
          const std::string ctext = cls >= a.class_names.lbound() && cls <= a.class_names.ubound()
                                        ? trimmed(a.class_names(cls)) : std::string();
          insert_line(name(owner) + " " + ctext + " " + num(st(struc_order, s)));
        } else {
          insert_line(name(owner) + " " + num(a.factors.flevel(owner)) + " effects");
        }
      }
      // A gap in the numbering is reported once per prefix. The running number is then moved to
      // just before this structure, so that its labels and values still belong to its own
      // parameters.
      if (first != lk + 1) {
        const std::string text = trimmed(prefix);
        if (gap_texts.insert(text).second) {
          // Held once: the labels of the set-up and the report meet the same gap.
          bool held = false;
          eht_add(errh, {.message = "components for " + text + " may be misreported", .etype = etype_warning,
                         .no_duplicates = true, .is_duplicate = &held});
          if (!held) eht_add(errh, "because the model term was not specified correctly.", etype_continuation);
        }
        lk = first - 1;
      }
      const i64 mode = index_mode(s);
      // Marks a residual packed matrix that did not come from a term without a row; the identity
      // test further down applies to these alone.
      const bool residual_us = residual && variance_class(cls).elements == Class_elements::packed_lower && mapped == 0;
      for (i64 ii = 1; ii <= np; ++ii) {
        ++lk;
        if (first + ii - 1 != lk) {
          eht_add(errh, {.message = "was expecting struc(4,i)+ii-1 = lk, struc(4,i)+ii-1 = " + num(first + ii - 1) +
                                    ", lk = " + num(lk),
                         .etype = etype_internal});
          return false;
        }
        const i64 p = lk;
        highest = std::max(highest, p);
        ++handled;
        // A number past the last parameter has been counted but has no value to read. The loop
        // goes on so that the running number stays in step.
        if (p > t.ngamma) continue;
        // Set to 0 for each parameter, because the call leaves an index alone when the class does
        // not define it.
        i64 ilev = 0, jlev = 0;
        l_get_ilev_jlev(st, ii, s, ilev, jlev);
        const double value = t.gammas(p);
        // In the report a zero in such a class means the parameter was not estimated: it gets no
        // row, and its diagonal is marked so that no standard error comes from it.
        if (report && value == 0.0 && variance_class(cls).zero_not_estimated) {
          mark_not_estimated(p);
          continue;
        }
        const i64 type = p <= t.gtype.ubound() ? t.gtype(p) : 0;
        const std::string code = structure_parameter_code(a.class_names, cls, st(struc_argument, s), type);
        std::string text = label({.standalone = standalone, .prefix = prefix, .term = term_text,
                                  .secondary = secondary, .code = code, .replace = replace, .ilev = ilev,
                                  .jlev = mode == 1 ? jlev : mode});
        // This compares with the previous owner and so has to come before last_labelled_owner is
        // updated below.
        if (standalone && np == 1 && mapped > 0 && mode != 1) {
          l_replace_makelab_front(owner != last_labelled_owner, text, name(mapped));
        }
        last_labelled_owner = owner;
        // A residual trait matrix held at the identity: its bound text would
        // read "F " (fixed, no count) and its component 1 or 0.
        const i64 count = a.bound_count && p <= a.bound_count->ubound() ? (*a.bound_count)(p) : 0;
        // The parameter counts as held at the identity when it is fixed, has no bound count, and
        // its component is exactly 1 on the diagonal or 0 off it.
        if (report && residual_us && jlev > 0 && p <= t.gcon.ubound() && t.gcon(p) == gcon_fixed && count == 0 &&
            component(p, Row_kind::structure) == (ilev == jlev ? 1.0 : 0.0)) {
          mark_not_estimated(p);
          continue;
        }
        emit(p, text, Row_kind::structure,
             report && variance_class(cls).elements == Class_elements::diagonal && value == 0.0);
        if (errh.terminate) return false;
      }
      if (report && comm.output_to_file && variance_class(cls).factors_in_equations && a.out) {
        const i64 n = st(struc_order, s);
        const i64 kf = st(struc_argument, s);
        // The order of the structure includes its kf factors, so the levels are what remains. The
        // parameters are laid out column by column, levels first: with order 6 and kf 2 there are
        // 4 levels and 3 columns, and parameter 6 goes to row 2, column 2.
        const i64 levels = n - kf;
        if (levels >= 1 && kf >= 0 && first + levels * (kf + 1) - 1 <= t.ngamma) {
          Array2<double> values = Array2<double>::sized(levels, kf + 1);
          for (i64 ii = 1; ii <= levels * (kf + 1); ++ii)
            values((ii - 1) % levels + 1, (ii - 1) / levels + 1) = t.gammas(first + ii - 1);
          aixfad(values, n, kf, *a.out, varcomp_res_unit, name(owner > 0 ? owner : factor));
        }
      }
    }
    return true;
  }

  // Picks up parameters beyond the largest number the earlier passes met, ignoring those that are
  // zero or missing. With several sections a parameter that is some section's variance is labelled
  // with that section's number; otherwise the label is plain "Residual".
  void remaining_pass(i64 lk) {
    const Variance_structure_tables& t = vs();
    std::string prefix = t.nsect > 1 ? "Residual_" + num(t.nsect) : "Residual";
    for (i64 p = lk + 1; p <= t.ngamma; ++p) {
      const double value = t.gammas(p);
      if (value == 0.0 || value == gamma_missing) continue;
      std::string word = "Residual";
      for (i64 k = 1; k <= t.nsect && t.nsect > 1; ++k)
        if (t.nrsect(nrsect_variance, k) == p) word = "Residual_" + num(k);
      emit(p, label({.standalone = standalone, .prefix = word, .term = word, .code = "SCA_V"}), Row_kind::remaining);
      if (errh.terminate) return;
    }
  }
};

}  // namespace

// Checks the tables, runs the three passes in order and returns what they gathered. A failed
// check, a failed allocation or a terminating error returns early with the result as far as it
// got.
Varcomp_table_guts_result varcomp_table_guts(Error_handler& errh, const Communication& comm,
                                             const Varcomp_table_guts_args& a) {
  Frame frame(errh, "VARIABLE_TABLE_GUTS");
  Walk w{.errh = errh, .comm = comm, .a = a};
  w.report = a.report != 0;
  // Labels made without a report always use the host flavour, even when the run itself is
  // standalone.
  w.standalone = w.report && comm.sa_like;
  w.sample = w.report && a.n_samples > 0;
  const Variance_structure_tables& t = a.vs;
  const i64 ngamma = std::max<i64>(t.ngamma, 0);
  // The counts must lie within the tables they count.
  const auto columns = [](const Array2<i64>& x) { return x.allocated() ? x.ubound2() : 0; };
  // Checked once here because the passes index these tables up to their counts, mostly without
  // further bounds checks.
  if ((t.nstruc > 0 && (columns(t.struc) < t.nstruc || t.struc.rows() < struc_rows)) ||
      (t.nsect > 0 && (columns(t.nrsect) < t.nsect || t.nrsect.rows() < 3)) ||
      (ngamma > 0 && (!t.gammas.allocated() || t.gammas.ubound() < ngamma || !t.gtype.allocated() ||
                      t.gtype.ubound() < ngamma || !t.gcon.allocated() || t.gcon.ubound() < ngamma))) {
    eht_add(errh, {.message = "the variance-structure tables are shorter than their counts", .etype = etype_internal});
    return w.r;
  }
  // The structures' name map: the factor of the term that owns them when
  // the term itself gets no row.
  std::vector<i64> name_map(static_cast<std::size_t>(std::max<i64>(t.nstruc, 0) + 1), 0);
  if (!w.report && a.labels) {
    // The array is made anew and filled with empty texts, so a parameter that receives no label is
    // left with an empty one.
    if (!a.labels->try_allocate(1, ngamma, std::string())) {
      eht_add(errh, {.ecode = ehc_alloc_fail, .iv = ngamma});
      return w.r;
    }
  }
  w.terms_pass(name_map);
  if (errh.terminate) return w.r;
  // lk: the running parameter number; highest: the largest number met;
  // handled: how many parameters the passes met. A term whose equations a
  // neighbour's structure took over (the terms of str(), a variance model's
  // own term) leaves its parameter in the terms' block with no value of its
  // own (missing-coded, 0 once fitted) and no row: those slots before the
  // first residual parameter are the terms'.
  i64 lk = a.terms.nfactp;
  const i64 first_residual = t.nsect >= 1 ? t.nrsect(nrsect_variance, 1) : ngamma + 1;
  // Empty slots between the terms and the first residual parameter are passed over, so they do not
  // show up as a gap. With 3 terms, first residual 6 and parameters 4 and 5 empty, lk ends at 5.
  while (lk + 1 < first_residual && lk + 1 <= ngamma &&
         (t.gammas(lk + 1) == gamma_missing || t.gammas(lk + 1) == 0.0))
    ++lk;
  // Both counters start at the same number and then advance together as long as the parameters are
  // consecutive.
  i64 highest = lk;
  i64 handled = lk;
  if (!w.structures_pass(name_map, lk, highest, handled)) {
    w.r.n_processed = lk;
    return w.r;
  }
  // A difference means that a number was left out or met twice: starting at 3 and then meeting 5
  // and 6 gives highest 6 but handled 5. Having no structures at all also raises the warning.
  if (t.nstruc < 1 || highest != handled) {
    eht_add(errh, {.message = "probable confusion reporting variance components", .etype = etype_warning,
                   .no_duplicates = true});
  }
  // Starts from the largest number met and not from lk, which a structure with lower numbers may
  // have moved back.
  w.remaining_pass(highest);
  w.r.n_processed = std::max(lk, ngamma);
  return w.r;
}

void l_dump_varcomp_table_line(Error_handler& errh, bool standalone, Output_table& table, const Varcomp_line& line,
                               const Text_output* out) {
  // The component divided by its standard error, or 0 when no standard error is available.
  const double z = line.component * line.inverse_se;
  if (line.write_vvp && out) {
    write_line(*out, varcomp_vvp_unit,
               fformat("(1x, a34, 2g14.6, f7.2, i4, 1x, a)",
                       {std::string(without_trailing_blanks(line.label)), line.value, line.component, z,
                        line.percentage, std::string(without_trailing_blanks(line.bound))}));
  }
  // The values are added by position, so the order and the conditions below have to agree with the
  // columns the caller set up for the table.
  ott_next_row(table, errh);
  if (errh.terminate) return;
  ott_set_string_values(table, errh, without_trailing_blanks(line.label));
  if (line.gamma_column || standalone) ott_set_real_values(table, errh, line.value);
  ott_set_real_values(table, errh, line.component);
  // A sample row ends with the component: it carries no standard error, ratio, percentage or
  // bound.
  if (line.sample) return;
  // The standalone table has no standard error column but does show the ratio. Elsewhere a missing
  // standard error is written as 0.
  if (!standalone) ott_set_real_values(table, errh, line.inverse_se > 0.0 ? 1.0 / line.inverse_se : 0.0);
  ott_set_real_values(table, errh, z);
  ott_set_integer_values(table, errh, line.percentage);
  ott_set_string_values(table, errh, without_trailing_blanks(line.bound));
}

void make_parameter_labels(Error_handler& errh, const Communication& comm, const Variance_structure_tables& vs,
                           const Term_table& terms, const Factor_tables& factors,
                           const Array1<std::string>& class_names, std::int64_t weight_count,
                           Array1<std::string>& labels) {
  // Runs the same passes as the report with report set to 0, so labels follow one set of rules.
  // The result is dropped: the caller gets the labels through the array, which is allocated anew,
  // and failures through errh.
  varcomp_table_guts(errh, comm,
                     {.report = 0, .vs = vs, .terms = terms, .factors = factors, .class_names = class_names,
                      .weight_count = weight_count, .labels = &labels});
}

}  // namespace tarvex
