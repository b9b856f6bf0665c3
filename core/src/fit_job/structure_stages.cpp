// The adapters between the fit state and the structure set-up routines. The
// responses come from the data store (one value per trait and stored record,
// the raw field the record holds); the per-row weights and the number of
// data values come from the design rows, since the residual covers exactly
// the rows that were formed. The "hold" option's list names the parameters
// the set-up marks for holding. The parameter labels (for initial values
// given by label and the initial-values table) are made in label mode of the
// variance-component labelling, once the structures exist.
#include "fit_job/structure_stages.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fit_job/fit_job.hpp"
#include "alloc_utils.hpp"
#include "data/reordd.hpp"
#include "numerics/dmt_permute_rows.hpp"
#include "reports/store_initial_values_table.hpp"
#include "reports/varcomp_table_guts.hpp"
#include "text_output.hpp"
#include "variance_parameters/handle_vcc_constraints.hpp"
#include "variance_parameters/handle_vcm.hpp"
#include "variance_structures/big_chunk_of_aidata.hpp"
#include "variance_structures/have_rcov.hpp"
#include "variance_structures/start_up_checks.hpp"

namespace tarvex {

namespace {
constexpr double missing_value = -1e-37;

// The iteration reads design row r as the r-th value of the residual
// sections, so when the residual layout sorted the records (sections, rows,
// columns) the design rows, their weights and the weight matrix follow that
// order. Rows are formed record by record with the traits inner; a fit whose
// rows are not one per stored value (dropped records) was left unsorted by
// the layout, which only sorts when the counts agree.
void put_rows_in_residual_order(Error_handler& errh, Core_data& core, const Array1<std::int64_t>& order,
                                const Array1<double>* weights) {
  const std::int64_t n = order.allocated() ? order.size() : 0;
  bool moved = false;
  for (std::int64_t p = 1; p <= n && !moved; ++p) moved = order(p) != p;
  if (!moved) return;
  Design_rows& rows = core.design_rows;
  const std::int64_t group = std::max<std::int64_t>(core.fit_job.ntrait, 1);
  if (rows.n_rows != n * group) {
    eht_add(errh, Eht_add_args{.message = "the residual record order does not cover the design rows",
                               .etype = etype_internal, .iv = rows.n_rows});
    return;
  }
  dmt_permute_rows(errh, rows.rows, order, group);
  if (errh.terminate) return;
  const auto permuted = [&](auto get, auto set) {
    std::vector<double> v(static_cast<std::size_t>(n * group));
    for (std::int64_t p = 1; p <= n; ++p)
      for (std::int64_t i = 1; i <= group; ++i)
        v[static_cast<std::size_t>((p - 1) * group + i - 1)] = get((order(p) - 1) * group + i);
    for (std::int64_t r = 1; r <= n * group; ++r) set(r, v[static_cast<std::size_t>(r - 1)]);
  };
  if (rows.row_weights.allocated() && rows.row_weights.columns() >= n * group)
    permuted([&](std::int64_t r) { return rows.row_weights(1, r); },
             [&](std::int64_t r, double v) { rows.row_weights(1, r) = v; });
  // The offsets are read beside the rows, and the record of each row puts
  // the fitted values back in data order.
  if (rows.offsets.allocated() && rows.offsets.size() >= n * group)
    permuted([&](std::int64_t r) { return rows.offsets(r); }, [&](std::int64_t r, double v) { rows.offsets(r) = v; });
  if (rows.row_records.allocated() && rows.row_records.size() >= n * group)
    permuted([&](std::int64_t r) { return static_cast<double>(rows.row_records(r)); },
             [&](std::int64_t r, double v) { rows.row_records(r) = static_cast<std::int64_t>(v); });
  Ainv_mtxs& known = core.fit_job.known_matrices;
  if (weights != nullptr && known.mused >= 1 && known.m(1).is_wts && known.m(1).ainv.size() >= n * group)
    permuted([&](std::int64_t r) { return (*weights)(r); },
             [&](std::int64_t r, double v) { known.m(1).ainv(r) = v; });
}
// The record weights of a residual of several sections: the later sections
// read their slices from matrices of their own. (A fit of several traits
// takes no record weights: it stops later.)
void fill_section_weights(Error_handler& errh, Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  Ainv_mtxs& known = core.fit_job.known_matrices;
  if (vs.ntrt > 1 || known.mused < 1 || !known.m(1).is_wts) return;
  const Array1<double> all = known.m(1).ainv;
  section_weights_from(errh, vs, known, all);
}

// Cross validation refits the model once per fold with that fold's records
// weighted 0, and the residual reads record weights only when it was set up
// with them (the "Weights" class and the weight matrix at store position 1).
// A single-trait normal job with no weights of its own therefore gets
// weights of 1 here: units sections (the default residual among them) take
// them as their class, other residual structures leave them unread; either
// way they leave the fit on all records as it was.
bool unit_weights_for_cross_validation(const Core_data& core, bool weighted, std::int64_t n_traits,
                                       Array1<double>& weights) {
  const Fit_job_state& job = core.fit_job;
  const std::int64_t n = core.design_rows.n_rows;
  const bool normal_identity = job.family_codes[0] == family_gaussian && job.link_codes[0] == link_identity;
  if (weighted || core.kcv_state.kcv_factor <= 0 || n_traits != 1 || n < 1 || !normal_identity ||
      core.model_parse.glm_flag != 0)
    return false;
  weights = Array1<double>::sized(n, 1.0);
  return true;
}

}  // namespace

void stored_responses(Error_handler& errh, Core_data& core, Array2<double>& y) {
  const Fit_job_state& job = core.fit_job;
  const std::int64_t n_traits = std::max<std::int64_t>(job.ntrait, 1);
  const std::int64_t n_records = std::max<std::int64_t>(job.records_stored, 0);
  const std::int64_t lbin = std::max<std::int64_t>(job.lbin, 0);
  y.deallocate();
  if (!y.try_allocate(1, n_traits, 1, n_records, missing_value)) {
    eht_add(errh, {.ecode = -999, .iv = n_traits * n_records});
    return;
  }
  if (lbin < 1) return;
  std::vector<double> row(static_cast<std::size_t>(lbin + 1), 0.0);
  for (std::int64_t r = 1; r <= n_records; ++r) {
    dst_read_row(core.data_store, errh, core.sorted_labels, row.data() + 1, r, core.level_labels.l,
                 core.level_labels.fllkey, core.level_labels.sort_requested, lbin);
    if (errh.terminate) return;
    for (std::int64_t t = 1; t <= n_traits; ++t) {
      const std::int64_t col = job.trait_column_map.allocated() && t <= job.trait_column_map.ubound()
                                   ? job.trait_column_map(t)
                                   : job.nycol;
      if (col >= 1 && col <= lbin) y(t, r) = row[static_cast<std::size_t>(col)];
    }
  }
}

void stage_big_chunk_of_aidata(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                               Core_data& core, std::int64_t& fault_code) {
  Fit_job_state& job = core.fit_job;
  Design_rows& rows = core.design_rows;
  Array2<double> y;
  stored_responses(errh, core, y);
  if (errh.terminate) return;
  const std::int64_t n_traits = std::max<std::int64_t>(job.ntrait, 1);
  const std::int64_t n_records = y.columns();
  std::int64_t with_data = 0;
  double sum = 0.0;
  std::int64_t n_sum = 0;
  for (std::int64_t r = 1; r <= n_records; ++r) {
    bool any = false;
    for (std::int64_t t = 1; t <= n_traits; ++t) {
      if (y(t, r) == missing_value) continue;
      any = true;
      sum += y(t, r);
      n_sum += 1;
    }
    if (any) with_data += 1;
  }
  Array1<double> weights;
  const bool weighted = job.ncol >= 1 && rows.row_weights.allocated() && rows.n_rows >= 1;
  if (weighted) {
    weights = Array1<double>::sized(rows.n_rows);
    for (std::int64_t r = 1; r <= rows.n_rows; ++r) weights(r) = rows.row_weights(1, r);
  }
  const bool fold_weights = unit_weights_for_cross_validation(core, weighted, n_traits, weights);
  Equation_layout& layout = core.layout;
  const std::int64_t nfactp = core.terms.nfactp;
  if (!layout.term_sizes.allocated() || layout.term_sizes.size() < nfactp) {
    reallocate_integer_i8b_1d(errh, layout.term_sizes, {.n = nfactp, .keep = true, .exact = true, .fill = 0});
    if (errh.terminate) return;
  }
  core.parameter_labels.deallocate();
  // The residual scale follows the model's Sigma setting ("varscale", a
  // given dispersion, several traits). A normal model with identity links
  // estimates the scale of its residual, record weights or not (var(e_i) =
  // sigma^2 / w_i); a dispersion given with its family makes the scale known
  // instead, and the fit job holds it there.
  std::int64_t residual_scale = core.model_parse.sigma_setting;
  const bool normal_identity = job.family_codes[0] == family_gaussian && job.link_codes[0] == link_identity &&
                               job.family_codes[1] == family_gaussian && job.link_codes[1] == link_identity;
  const bool scale_estimated = normal_identity && !core.model_parse.dispersion_given;
  std::int64_t status = bcad_ok;
  std::int64_t neq = layout.equation_count;
  core.vstructs = Variance_structure_tables{};
  // An explicit residual model: one section per term of the residual part,
  // the records read again for the layout fields, the responses record by
  // record (traits inner, as the design rows are formed).
  const Residual_sections& res = core.residual;
  const bool residual_model = res.kind != 0 && res.term_count >= 1 && res.rcov.allocated() &&
                              res.rcov.size() >= res.term_count + 2;
  Array1<std::int64_t> residual_terms;
  Array1<double> record_responses;
  Residual_fields residual_fields;
  Array1<std::int64_t> record_order;  // the sections' order of the records, when they were sorted
  const Record_source records{.store = core.data_store,
                              .recode = core.sorted_labels,
                              .nfactor = core.level_labels.l,
                              .factors = core.level_labels.fllkey,
                              .nrecode = core.level_labels.sort_requested,
                              .width = job.lbin};
  if (residual_model) {
    residual_terms = Array1<std::int64_t>::sized(res.term_count);
    for (std::int64_t i = 1; i <= res.term_count; ++i) residual_terms(i) = std::abs(res.rcov(i + 2));
    core.vstructs.nsect = res.term_count;
    if (!record_responses.try_allocate(1, std::max<std::int64_t>(n_records * n_traits, 1), missing_value)) {
      eht_add_alloc_fail(errh, n_records * n_traits);
      return;
    }
    for (std::int64_t r = 1; r <= n_records; ++r)
      for (std::int64_t t = 1; t <= n_traits; ++t) record_responses((r - 1) * n_traits + t) = y(t, r);
  }
  const bool labelled = core.data_fields.fldfac.allocated();
  big_chunk_of_aidata(
      errh, comm, core.vstructs,
      {.factors = core.factors,
       .terms = core.terms,
       .rlevel = layout.term_sizes,
       .known = job.known_matrices,
       .class_names = core.variance_class_names,
       .initial_values = core.initial_values,
       .json = json,
       .job_root = root,
       .labels = core.parameter_labels,
       .labeller =
           [&comm, &core](Error_handler& e, const Variance_structure_tables& t, Array1<std::string>& labels) {
             make_parameter_labels(e, comm, t, core.terms, core.factors, core.variance_class_names,
                                   core.fit_job.ncol >= 1 ? 1 : 0, labels);
           },
       .responses = y,
       .weights = weighted || fold_weights ? &weights : nullptr,
       .n_records = n_records,
       .n_records_with_data = with_data,
       .n_values_per_trait = rows.n_rows / n_traits,
       .n_data_values = rows.n_rows,
       .n_traits = n_traits,
       .rows_formed = rows.n_rows,
       .overall_mean = n_sum > 0 ? sum / static_cast<double>(n_sum) : 0.0,
       .distribution = job.family_codes[0],
       .residual_scale = residual_scale,
       .weight_column = job.ncol,
       .family_setting1 = job.family_codes[1],
       .glm_weights = core.model_parse.glm_flag != 0,
       .fold_weights = fold_weights,
       .n_thresholds = job.threshold_count,
       .missing_response_mode = job.mvterm,
       .pedigree_size = job.pedigree_size,
       .first_random_term = std::max<std::int64_t>(layout.first_random_term, 1),
       .neq = neq,
       .neqd = layout.dense_end,
       .constraint14 = core.hold.allocated() ? &core.hold : nullptr,
       .residual_model = residual_model,
       .allow_scale_parameter = scale_estimated,
       .n_data_fields = job.lbin,
       .basis_register = core.design_rows.basis_register.allocated() ? &core.design_rows.basis_register : nullptr,
       .listing_unit = comm.output_to_file ? std::optional<std::int32_t>(unit_listing) : std::nullopt,
       .res_unit = comm.output_to_file ? std::optional<std::int32_t>(unit_res) : std::nullopt,
       .residual_terms = residual_model ? &residual_terms : nullptr,
       .records = residual_model ? &records : nullptr,
       .subsection_records = &records,
       .record_responses = residual_model ? &record_responses : nullptr,
       .record_order = residual_model ? &record_order : nullptr,
       .residual_fields = residual_model ? &residual_fields : nullptr,
       .label_flags = labelled ? &core.data_fields.fldfac : nullptr,
       .level_labels = &core.level_labels,
       .sorted_labels = &core.sorted_labels,
       .responses_per_record = n_traits,
       .idlim = core.idlimit,
       .status = status});
  layout.equation_count = neq;
  fault_code = status;
  // The residual diagnostics name records by their place in the data.
  core.fit_job.residual_record_order = record_order;
  if (errh.terminate || !residual_model) return;
  put_rows_in_residual_order(errh, core, record_order, weighted || fold_weights ? &weights : nullptr);
  if (!errh.terminate && (weighted || fold_weights)) fill_section_weights(errh, core);
}

void stage_keynkey(Error_handler& errh, Core_data& core) {
  const Design_mtx& d = core.design_rows.rows;
  const std::int64_t n = std::min<std::int64_t>(core.design_rows.n_rows, d.row_start.allocated() ? d.row_start.size() : 0);
  Array1<std::int64_t>& order = core.fit_job.design_row_order;
  order.deallocate();
  if (!order.try_allocate(1, std::max<std::int64_t>(n, 0), 0)) {
    eht_add(errh, {.ecode = -999, .iv = n});
    return;
  }
  if (n >= 1) keynkey(d.row_start, order, n);
}

void stage_handle_vcm(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                      Core_data& core) {
  const Text_output res = standard_text_output();
  handle_vcm(errh, core.vstructs,
             {.json = json,
              .job_root = root,
              .first_parameter = core.iteration_start.first_free,
              .labels = core.parameter_labels,
              .res = comm.output_to_file ? &res : nullptr});
}

void stage_handle_vcc_constraints(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                  Core_data& core) {
  const Text_output res = standard_text_output();
  handle_vcc_constraints(errh, core.vstructs,
                         {.json = json,
                          .job_root = root,
                          .factors = core.factors,
                          .terms = core.terms,
                          .res = comm.output_to_file ? &res : nullptr});
}

void stage_structurecheck(Error_handler& errh, Core_data& core) {
  structurecheck(errh, core.vstructs,
                 {.nfactp = core.terms.nfactp,
                  .facnam = core.factors.facnam,
                  .first_family_setting = core.fit_job.family_codes[0],
                  .weight_column = core.fit_job.ncol,
                  .aipenalty = core.aipenalty,
                  .rows_formed = core.design_rows.n_rows,
                  .missing_value_policy = core.missing_values});
}

void stage_store_initial_values_table(Error_handler& errh, Output_table_store& store, Core_data& core) {
  store_initial_values_table(errh, store, core.vstructs.gammas, core.vstructs.gcon, core.parameter_labels);
}

}  // namespace tarvex
