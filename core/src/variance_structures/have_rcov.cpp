// The explicit residual model (see have_rcov.hpp): the tables, the sections
// (setrcov), the completing rules, the record order (sortrcov) or the count
// check, and the per-section weight matrices.
#include "variance_structures/have_rcov.hpp"

#include <algorithm>

#include "data/data_fields_type.hpp"

#include "model_description/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/default_residual.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;

// Structures whose correlation depends on the order of the levels.
bool is_ordered_class(i64 c) { return variance_class(c).ordered_levels; }

// The first level code whose value exceeds the next code's; code 0 when the
// codes follow the values.
struct Integer_level_order {
  i64 code = 0;
  i64 value = 0;
  i64 next_value = 0;
};
// Comparing neighbours is enough: if no code has a larger value than the one after it, the whole
// list is in order, and equal neighbours pass. With values 3, 1, 2 for codes 1 to 3 the result is
// code 1, value 3, next_value 1.
Integer_level_order first_pair_out_of_order(const Level_label_tables& ll, const Array2<i64>* sorted, i64 col) {
  // A column outside the tables, or one without values, gives code 0, so the caller treats it as
  // in order and adds no warning.
  if (col > ll.level_values.ubound() || col < ll.level_values.lbound()) return {};
  const Array1<i64>& v = ll.level_values(col).values;
  if (!v.allocated()) return {};
  const i64 n = std::min(ll.fllkey(2, col), v.ubound());
  const i64 offset = ll.fllkey(3, col);
  auto value = [&](i64 code) {
    i64 at = code;
    // The sorted-label table, where it covers this code, gives the position of the code's value;
    // otherwise the code itself is the position.
    if (offset >= 0 && sorted != nullptr && sorted->allocated() && offset + code <= sorted->ubound2())
      at = (*sorted)(1, offset + code);
    // A position outside the values makes the code stand for its own value, so nothing is read out
    // of bounds.
    return at >= v.lbound() && at <= v.ubound() ? v(at) : code;
  };
  for (i64 k = 1; k < n; ++k)
    if (value(k) > value(k + 1)) return {k, value(k), value(k + 1)};
  return {};
}
}  // namespace

void have_rcov(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t,
               const Have_rcov_args& a) {
  Frame frame(errh, "HAVE_RCOV");
  // Set before the first possible return, so the caller gets a valid column even on failure; the
  // final value needs d from setrcov.
  a.next_column = 1;
  const i64 nsect = t.nsect;
  if (nsect < 1 || a.structure_capacity < 0) {
    eht_add(errh, Eht_add_args{.message = "residual model without sections", .etype = etype_internal, .iv = nsect});
    return;
  }
  // The section table must be empty on entry: a table that already has entries ends the call here
  // instead of being overwritten.
  if (t.nrsect.allocated() && t.nrsect.size() > 0) {
    eht_add_alloc_fail(errh, 3 * nsect);
    return;
  }
  if (!t.nrsect.try_allocate(1, 3, 1, nsect, 0)) {
    eht_add_alloc_fail(errh, 3 * nsect);
    return;
  }
  // At least one column is asked for, since the rules below read and write the structure in column
  // 1 directly.
  vst_grow_struc(errh, t, std::max<i64>(a.structure_capacity, 1));
  if (errh.terminate) return;
  ctx.nsect = nsect;
  // Both are filled by setrcov: implied feeds the record count check further down, and d decides
  // which completing rules apply and how many structure columns a section takes.
  i64 implied = 0, d = 1;
  setrcov(errh, ctx, t,
          {.terms = a.terms, .responses_per_record = a.responses_per_record, .n_records = a.n_records,
           .n_data_values = a.n_data_values, .residual_scale_value = a.residual_scale_value,
           .initial_residual_variance = a.initial_residual_variance, .implied_data_values = implied, .d = d,
           .fields = a.fields});
  if (errh.terminate) return;
  // Used only to scale the start value of the added parameter; without trait covariances the scale
  // is 1.
  const double v1 = ctx.v.size() >= 1 ? ctx.v(1) : 1.0;
  // A single fixed-scale residual gets a variance parameter of its own.
  if (nsect == 1 && d == 1 && ctx.residual_scale > 0 && t.nrsect(nrsect_variance, 1) == t.ngamma &&
      t.gcon(t.ngamma) == gcon_fixed && t.gammas(t.ngamma) == 1.0 && t.struc(struc_nparam, 1) == 0 &&
      a.allow_scale_parameter) {
    // Room must be made before ngamma is raised, because the new parameter is written at the new
    // last position. If ngamma was 4, the fixed variance stays at 4 and the structure's own
    // parameter becomes number 5.
    vst_grow_parameters(errh, t, 1);
    if (errh.terminate) return;
    t.struc(struc_nparam, 1) = 1;
    t.ngamma += 1;
    t.struc(struc_first, 1) = t.ngamma;
    t.gcon(t.ngamma) = gcon_positive;
    t.gammas(t.ngamma) = f_0_35 * v1;
  }
  const auto& rs = a.record_scale_settings;
  const bool record_weights =
      a.weight_column > 0 || a.fold_weights || ctx.distribution > 1 || rs[0] > 0 || rs[1] > 1 || rs[2] > 1 ||
      rs[3] > 1;
  // Only an identity structure is switched to weights; a one-dimensional residual with another
  // class keeps it.
  if (d == 1 && record_weights && identity_class(t.struc(struc_class, 1))) t.struc(struc_class, 1) = vclass_weights;
  // Several traits need a trait structure beside units.
  if (t.ntrt >= 2 && !(d == 2 && variance_class(t.struc(struc_class, 2)).elements == Class_elements::packed_lower)) {
    if (a.tvmv > 1)
      eht_add(errh,
              "the " + alt_directive_text(ctx.comm, "TVMV", "qualifier") + " may only be used with a " +
                  alt_model_term_text(ctx.comm, "units.us()") + " residual",
              etype_notice);
    // The trait settings drop to 1 together, in the tables and in the context, so that later steps
    // such as the record sort see a univariate layout when the run goes on.
    a.tvmv = 1;
    t.ntrt = 1;
    ctx.ntrt = 1;
    // A positive setting turns the error into a notice and lets the run continue with the lowered
    // trait count.
    const bool go_on = a.continue_setting > 0;
    eht_add(errh, Eht_add_args{.message = alt_directive_text(ctx.comm, "TVUV") +
                                          " must be set since the multivariate residual is not " +
                                          alt_model_term_text(ctx.comm, "units.us(Trait)"),
                               .etype = go_on ? etype_notice : etype_error,
                               .terminate = !go_on});
    eht_add(errh, "include mv in the model if there are any missing values in the data", etype_continuation);
    // This is the mirror image of the layout accepted above, which needs the packed triangular
    // structure in the second dimension.
    if (variance_class(t.struc(struc_class, 1)).elements == Class_elements::packed_lower &&
        identity_class(t.struc(struc_class, 2)))
      eht_add(errh,
              "note when specifying the residual the interaction operator is not commutative if one or more of "
              "the terms includes the " +
                  ctx.comm.variable_name_trait + " keyword",
              etype_continuation);
    // The return waits until the continuation lines have been added, so they still accompany the
    // error.
    if (errh.terminate) return;
  }
  // The section structures occupy the first d * nsect columns: with d = 2 and 3 sections the next
  // free one is 7.
  a.next_column = 1 + d * nsect;
  const Residual_fields& fld = a.fields;
  // The records are put in the order of the level codes. An integer factor
  // numbers its levels by first appearance, so an ordered structure on it
  // (autoregressive, moving average, antedependence, power) is wrong when the
  // codes do not follow the values.
  for (const i64 dim : {i64{1}, i64{2}}) {
    const i64 x = dim == 1 ? fld.row : fld.column;
    if (x < 1 || !a.label_flags || x > a.label_flags->ubound() || x < a.label_flags->lbound()) continue;
    const std::int16_t flag = (*a.label_flags)(x);
    if (flag == 0 || flag == fldfac_pedigree) continue;
    const std::string name = x <= ctx.factors.nfact ? std::string(without_trailing_blanks(ctx.factors.facnam.a(x))) : "";
    // A positive flag is the label-table column itself; a negative one is counted upwards from the
    // base, so a flag of -3 gives the base plus 3.
    const i64 col = flag > 0 ? i64{flag} : fldfac_inferred_base - flag;
    const Level_label_tables* ll = a.level_labels;
    // The order of the tests matters: the table, its allocation and the column range are checked
    // before fllkey is read.
    const bool integer_levels = ll != nullptr && ll->fllkey.allocated() && col >= 1 && col <= ll->l &&
                                col <= ll->fllkey.ubound2() && ll->fllkey(5, col) == label_kind_integer;
    if (!integer_levels) {
      if (flag > 0)
        eht_add(errh,
                name + " is defined as a labelled factor, " + "it may not sort the data correctly as labels are not sorted",
                etype_note);
      continue;
    }
    bool ordered = false;
    for (i64 k = 1; k <= t.nsect && k <= t.nrsect.ubound2(); ++k) {
      // The structures of a section lie side by side: if the first is in column 3, the second
      // dimension is in column 4.
      const i64 j = t.nrsect(nrsect_first_structure, k) + dim - 1;
      // Without the test on d, dimension 2 of a one-dimensional residual would read a column that
      // is not its own.
      if (dim > d || j < 1 || j > t.struc.ubound2()) continue;
      ordered = ordered || is_ordered_class(t.struc(struc_class, j));
    }
    if (!ordered) continue;
    const Integer_level_order o = first_pair_out_of_order(*ll, a.sorted_labels, col);
    if (o.code == 0) continue;
    eht_add(errh,
            "the levels of " + name + " are not in numeric order (level " + std::to_string(o.code) + " is " +
                std::to_string(o.value) + " but level " + std::to_string(o.code + 1) + " is " +
                std::to_string(o.next_value) +
                "): an integer factor numbers its levels in order of first appearance (or of factor_labels) and the "
                "ordered residual structure on " + name + " follows those numbers; declare " + name +
                " as vt_integer_factor_1_to_n, list its levels in order in factor_labels, or sort the data",
            etype_warning);
  }
  // Sorting takes the place of the count check below: it applies to a univariate two-dimensional
  // residual with both row and column fields, or whenever there is a section field. Otherwise the
  // number of data values must equal the implied one exactly.
  if ((a.responses_per_record == 1 && d == 2 && fld.row != 0 && fld.column != 0) || fld.section != 0) {
    sortrcov(errh, ctx.comm, t,
             {.responses = a.responses, .order = a.order, .records = a.records, .n_data_values = a.n_data_values,
              .n_records = a.n_records, .d = d, .row_field = fld.row, .column_field = fld.column,
              .section_field = fld.section, .idlim = a.idlim, .ntrt = t.ntrt,
              .responses_per_record = a.responses_per_record, .res_unit = ctx.res_unit,
              .listing_unit = a.listing_unit});
    if (errh.terminate) return;
  } else if (a.n_data_values != implied) {
    eht_add(errh, Eht_add_args{.message = "there are " + to_string_integer_i8b(a.n_data_values) +
                                          " data records but the residual model implies " +
                                          to_string_integer_i8b(implied) + " data records",
                               .etype = etype_error,
                               .terminate = true});
    return;
  } else if (t.nsect == 1 && d == 1 && a.weight_column > 0 && identity_class(t.struc(struc_class, 1))) {
    t.struc(struc_class, 1) = vclass_weights;
  }
  // One diagonal weight matrix per section.
  if (t.nsect > 1 && d == 1 &&
      (identity_class(t.struc(struc_class, 1)) || variance_class(t.struc(struc_class, 1)).record_weights) &&
      a.per_record_weights) {
    // One section from the second on that served_class accepts stops the whole step, so neither
    // the scale rule nor the new matrices are applied to any section.
    bool later_unstructured = false;
    for (i64 k = 2; k <= t.nsect; ++k)
      later_unstructured = later_unstructured || served_class(t.struc(struc_class, t.nrsect(nrsect_first_structure, k)));
    if (!later_unstructured) {
      auto scale_rule = [&](i64 j) {
        // Only a structure with exactly one parameter, whose constraint code is not above
        // gcon_unbounded, takes the residual scale value.
        const i64 f = t.struc(struc_first, j);
        if (t.struc(struc_nparam, j) == 1 && f >= 1 && t.gcon(f) <= gcon_unbounded) t.gammas(f) = a.residual_scale_value;
      };
      scale_rule(1);
      // The first section keeps matrix 1, cut to its own order; the loop below registers new
      // matrices for the later sections only.
      if (a.known.mused >= 1 && a.known.m(1).is_wts) a.known.m(1).nrow = t.struc(struc_order, 1);
      for (i64 k = 2; k <= t.nsect; ++k) {
        const i64 j = t.nrsect(nrsect_first_structure, k);
        scale_rule(j);
        const i64 p = amtxs_register_to_ainv(errh, a.known);
        if (errh.terminate || p < 1) return;
        amtx_create(errh, a.known.m(p), storage_diagonal, {.nrow = t.struc(struc_order, j), .reserve = true});
        if (errh.terminate) return;
        a.known.m(p).is_wts = true;
        // The negative class code is the link from a section to its matrix: class -3 means matrix
        // 3. section_weights_from follows it back to find where the weights go.
        t.struc(struc_class, j) = -p;
        if (a.class_names && -p >= a.class_names->lbound() && -1 >= a.class_names->lbound())
          (*a.class_names)(-p) = (*a.class_names)(-1);
      }
    }
  }
}

// Cuts the full weight vector into consecutive pieces, one per section, so the weights must
// already be in section order. With sizes 100, 80 and 120, section 2 takes elements 101 to 180 and
// section 3 takes 181 to 300.
void section_weights_from(Error_handler& errh, const Variance_structure_tables& t, Ainv_mtxs& known,
                          const Array1<double>& all) {
  if (t.nsect < 2 || !t.nrsect.allocated() || !t.struc.allocated()) return;
  i64 before = 0;
  for (i64 k = 1; k <= t.nsect; ++k) {
    const i64 ns = t.nrsect(nrsect_size, k), j = t.nrsect(nrsect_first_structure, k);
    // A class that is not negative, or a structure column out of range, gives a p below 1, and the
    // section is then passed over.
    const i64 p = j >= 1 && j <= t.struc.ubound2() ? -t.struc(struc_class, j) : 0;
    if (k >= 2 && p >= 2 && p <= known.mused && known.m(p).is_wts) {
      // Checked before this section is copied; sections handled earlier in the loop already hold
      // their weights when the error is raised.
      if (ns < 0 || before + ns > (all.allocated() ? all.size() : 0)) {
        eht_add(errh, Eht_add_args{.message = "the record weights do not cover the residual sections",
                                   .etype = etype_internal, .terminate = true, .iv = before + ns});
        return;
      }
      Array1<double>& w = known.m(p).ainv;
      // Storage that is large enough is reused; otherwise it is replaced, with at least one
      // element even for an empty section.
      if (!w.allocated() || w.size() < ns) {
        w.deallocate();
        if (!w.try_allocate(1, std::max<i64>(ns, 1), 0.0)) {
          eht_add_alloc_fail(errh, ns);
          return;
        }
      }
      for (i64 i = 1; i <= ns; ++i) w(i) = all(before + i);
    }
    // The offset moves on for skipped sections too, the first included; otherwise later sections
    // would take the weights of earlier records.
    before += std::max<i64>(ns, 0);
  }
}

}  // namespace tarvex
