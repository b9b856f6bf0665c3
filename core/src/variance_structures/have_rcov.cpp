// The explicit residual model (see have_rcov.hpp): the tables, the sections
// (setrcov), the completing rules, the record order (sortrcov) or the count
// check, and the per-section weight matrices.
#include "variance_structures/have_rcov.hpp"

#include "model_parsing/tarvex_syntax_subset.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "variance_parameters/constraint_codes.hpp"
#include "variance_structures/default_residual.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
}  // namespace

void have_rcov(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t,
               const Have_rcov_args& a) {
  Frame frame(errh, "HAVE_RCOV");
  a.next_column = 1;
  const i64 nsect = t.nsect;
  if (nsect < 1 || a.structure_capacity < 0) {
    eht_add(errh, Eht_add_args{.message = "residual model without sections", .etype = etype_internal, .iv = nsect});
    return;
  }
  if (t.nrsect.allocated() && t.nrsect.size() > 0) {
    eht_add_alloc_fail(errh, 3 * nsect);
    return;
  }
  if (!t.nrsect.try_allocate(1, 3, 1, nsect, 0)) {
    eht_add_alloc_fail(errh, 3 * nsect);
    return;
  }
  vst_grow_struc(errh, t, std::max<i64>(a.structure_capacity, 1));
  if (errh.terminate) return;
  ctx.nsect = nsect;
  i64 implied = 0, d = 1;
  setrcov(errh, ctx, t,
          {.terms = a.terms, .responses_per_record = a.responses_per_record, .n_records = a.n_records,
           .n_data_values = a.n_data_values, .residual_scale_value = a.residual_scale_value,
           .initial_residual_variance = a.initial_residual_variance, .implied_data_values = implied, .d = d,
           .fields = a.fields});
  if (errh.terminate) return;
  const double v1 = ctx.v.size() >= 1 ? ctx.v(1) : 1.0;
  // A single fixed-scale residual gets a variance parameter of its own.
  if (nsect == 1 && d == 1 && ctx.residual_scale > 0 && t.nrsect(nrsect_variance, 1) == t.ngamma &&
      t.gcon(t.ngamma) == gcon_fixed && t.gammas(t.ngamma) == 1.0 && t.struc(struc_nparam, 1) == 0 &&
      a.allow_scale_parameter) {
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
      a.weight_column > 0 || ctx.distribution > 1 || rs[0] > 0 || rs[1] > 1 || rs[2] > 1 || rs[3] > 1;
  if (d == 1 && record_weights && t.struc(struc_class, 1) == vclass_identity) t.struc(struc_class, 1) = vclass_weights;
  // Several traits need a trait structure beside units.
  if (t.ntrt >= 2 && !(d == 2 && t.struc(struc_class, 2) == vclass_us)) {
    if (a.tvmv > 1)
      eht_add(errh,
              "the " + alt_directive_text(ctx.comm, "TVMV", "qualifier") + " may only be used with a " +
                  alt_model_term_text(ctx.comm, "units.us()") + " residual",
              etype_notice);
    a.tvmv = 1;
    t.ntrt = 1;
    ctx.ntrt = 1;
    const bool go_on = a.continue_setting > 0;
    eht_add(errh, Eht_add_args{.message = alt_directive_text(ctx.comm, "TVUV") +
                                          " must be set since the multivariate residual is not " +
                                          alt_model_term_text(ctx.comm, "units.us(Trait)"),
                               .etype = go_on ? etype_notice : etype_error,
                               .terminate = !go_on});
    eht_add(errh, "include mv in the model if there are any missing values in the data", etype_continuation);
    if (t.struc(struc_class, 1) == vclass_us && t.struc(struc_class, 2) == vclass_identity)
      eht_add(errh,
              "note when specifying the residual the interaction operator is not commutative if one or more of "
              "the terms includes the " +
                  ctx.comm.variable_name_trait + " keyword",
              etype_continuation);
    if (errh.terminate) return;
  }
  a.next_column = 1 + d * nsect;
  const Residual_fields& fld = a.fields;
  for (const i64 x : {fld.row, fld.column}) {
    if (x < 1 || !a.label_flags || x > a.label_flags->size() || (*a.label_flags)(x) <= 0) continue;
    const std::string name = x <= ctx.factors.nfact ? std::string(without_trailing_blanks(ctx.factors.facnam.a(x))) : "";
    eht_add(errh, name + " is defined as a labelled factor, " + "it may not sort the data correctly as labels are not sorted",
            etype_note);
  }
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
  } else if (t.nsect == 1 && d == 1 && a.weight_column > 0 && t.struc(struc_class, 1) == vclass_identity) {
    t.struc(struc_class, 1) = vclass_weights;
  }
  // One diagonal weight matrix per section.
  if (t.nsect > 1 && d == 1 &&
      (t.struc(struc_class, 1) == vclass_identity || t.struc(struc_class, 1) == vclass_weights) &&
      a.per_record_weights) {
    bool later_unstructured = false;
    for (i64 k = 2; k <= t.nsect; ++k)
      later_unstructured = later_unstructured || t.struc(struc_class, t.nrsect(nrsect_first_structure, k)) >= 1;
    if (!later_unstructured) {
      auto scale_rule = [&](i64 j) {
        const i64 f = t.struc(struc_first, j);
        if (t.struc(struc_nparam, j) == 1 && f >= 1 && t.gcon(f) <= gcon_unbounded) t.gammas(f) = a.residual_scale_value;
      };
      scale_rule(1);
      if (a.known.mused >= 1 && a.known.m(1).is_wts) a.known.m(1).nrow = t.struc(struc_order, 1);
      for (i64 k = 2; k <= t.nsect; ++k) {
        const i64 j = t.nrsect(nrsect_first_structure, k);
        scale_rule(j);
        const i64 p = amtxs_register_to_ainv(errh, a.known);
        if (errh.terminate || p < 1) return;
        amtx_create(errh, a.known.m(p), storage_diagonal, {.nrow = t.struc(struc_order, j), .reserve = true});
        if (errh.terminate) return;
        a.known.m(p).is_wts = true;
        t.struc(struc_class, j) = -p;
        if (a.class_names && -p >= a.class_names->lbound() && -1 >= a.class_names->lbound())
          (*a.class_names)(-p) = (*a.class_names)(-1);
      }
    }
  }
}

}  // namespace tarvex
