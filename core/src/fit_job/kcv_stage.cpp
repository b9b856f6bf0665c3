// crossvala (the set-up stage), kcv_refits and kcv_job_refits: see
// kcv_stage.hpp.
#include "fit_job/kcv_stage.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "data/data_store_type.hpp"
#include "data/option_slots.hpp"
#include "fit_job/fit_stage.hpp"
#include "fit_job/iteration_model.hpp"
#include "model_description/model_json_predicates.hpp"
#include "string_utilities.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string factor_name(const Core_data& core, i64 f) {
  return f >= 1 && f <= core.factors.nfact ? std::string(without_trailing_blanks(core.factors.facnam.a(f))) : "";
}

// Whether a component of the interaction `term` (a:b:c) is `name` or a
// function of it (ar1(name)).
bool names_factor(const std::string& term, const std::string& name) {
  const std::string argument = "(" + name + ")";
  std::size_t from = 0;
  while (from <= term.size()) {
    const std::size_t to = std::min(term.find(':', from), term.size());
    const std::string part = term.substr(from, to - from);
    if (part == name ||
        (part.size() > argument.size() && part.compare(part.size() - argument.size(), argument.size(), argument) == 0))
      return true;
    from = to + 1;
  }
  return false;
}

// The model term of the KCV factor: the term that is a function of it
// (a structure on the factor, as in ar1(geno)), else the factor's own term;
// a term of another submodel has no solutions of this fit. 0 when there is
// none.
i64 kcv_term(const Core_data& core, i64 kcv) {
  const Array1<std::string> names = model_term_names(core);
  const std::string name = factor_name(core, kcv);
  const std::string argument = "(" + name + ")";
  i64 plain = 0;
  for (i64 u = 1; u <= names.size() && u <= core.terms.nfactp; ++u) {
    if (term_outside_fit(core, u)) continue;
    const std::string& n = names(u);
    if (n.size() > argument.size() && n.compare(n.size() - argument.size(), argument.size(), argument) == 0)
      return u;
    if (plain == 0 && n == name) plain = u;
  }
  return plain;
}

// The weight matrix of every residual section when each section is one
// diagonal "Weights" structure over its records (the default residual,
// "units" or one "units" section per level of a factor, with weights): the
// first section reads the weight matrix at store position 1, a later one a
// matrix of its own (class -p), both indexed by the section's records in
// residual order. Empty when a section reads no record weights.
std::vector<i64> section_weight_matrices(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  const Ainv_mtxs& known = core.fit_job.known_matrices;
  if (vs.nsect < 1 || !vs.nrsect.allocated() || !vs.struc.allocated()) return {};
  std::vector<i64> positions;
  for (i64 k = 1; k <= vs.nsect; ++k) {
    const i64 j = vs.nrsect(nrsect_first_structure, k), ns = vs.nrsect(nrsect_size, k);
    if (j < 1 || j > vs.struc.ubound2() || vs.struc(struc_order, j) != ns) return {};
    const i64 p = -vs.struc(struc_class, j);
    if (p < 1 || (k == 1) != (p == 1) || p > known.mused) return {};
    const Ainv_mtx& m = known.m(p);
    if (!m.is_wts || m.storage_type != storage_diagonal || m.ainv.size() < ns) return {};
    positions.push_back(p);
  }
  return positions;
}

// The fold of every design row, through the data record of the row: rows
// are not records when records without a response have none, and a
// residual that sorts the records has put the rows (and their weights) in
// its order. Empty when a row names no stored record.
Array1<i64> row_folds(const Core_data& core) {
  const Design_rows& rows = core.design_rows;
  const Array1<i64>& by_record = core.kcv_record_folds;
  const i64 n = rows.n_rows;
  if (n < 1 || !rows.row_records.allocated() || rows.row_records.size() < n || !by_record.allocated()) return {};
  Array1<i64> folds = Array1<i64>::sized(n, 0);
  for (i64 r = 1; r <= n; ++r) {
    const i64 record = rows.row_records(r);
    if (record < 1 || record > by_record.size()) return {};
    folds(r) = by_record(record);
  }
  return folds;
}

void give_up(Error_handler& errh, Kcv_state& s, const std::string& why) {
  eht_add(errh, "k-fold cross validation of " + s.kcv_name + " is not done: " + why, etype_warning);
  s.kcv_factor = 0;
}

}  // namespace

void crossvala(Error_handler& errh, Core_data& core, std::int64_t cycle) {
  // What an earlier job of the object left (one that stopped before its
  // refits) is not this job's.
  core.kcv_state = Kcv_state{};
  core.kcv_record_folds.deallocate();
  if (core.kcv == 0) return;
  const Factor_tables& t = core.factors;
  const i64 kcv = core.kcv, fold = core.foldfactor;
  Kcv_state& s = core.kcv_state;
  s = Kcv_state{.kcv_factor = kcv,
                .fold_factor = fold,
                .kcv_name = factor_name(core, kcv),
                .fold_name = factor_name(core, fold),
                .levels = kcv >= 1 && kcv <= t.nfact ? t.flevel(kcv) : 0,
                .folds = fold >= 1 && fold <= t.nfact ? t.flevel(fold) : 0};
  crossvala(errh, s, {.cycle = 0, .cycle_setting = s.folds > 0 ? 1 : 0});
  if (errh.terminate || s.kcv_factor == 0 || cycle != 1) return;
  // Every stored record's KCV level and fold, from the factors' data columns.
  const i64 lbin = std::max<i64>(core.fit_job.lbin, 0);
  const i64 n = std::max<i64>(core.fit_job.records_stored, 0);
  const i64 kc = t.inter(inter_column, kcv) + 1, fc = t.inter(inter_column, fold) + 1;
  if (kc < 1 || kc > lbin || fc < 1 || fc > lbin) {
    give_up(errh, s, "its factors have no data columns");
    return;
  }
  Array1<double> kv = Array1<double>::sized(std::max<i64>(n, 1), 0.0), fv = kv;
  std::vector<double> row(static_cast<std::size_t>(lbin + 1), 0.0);
  for (i64 r = 1; r <= n; ++r) {
    dst_read_row(core.data_store, errh, core.sorted_labels, row.data() + 1, r, core.level_labels.l,
                 core.level_labels.fllkey, core.level_labels.sort_requested, lbin);
    if (errh.terminate) return;
    kv(r) = row[static_cast<std::size_t>(kc)];
    fv(r) = row[static_cast<std::size_t>(fc)];
  }
  core.kcv_record_folds = Array1<i64>::sized(std::max<i64>(n, 1), 0);
  for (i64 r = 1; r <= n; ++r)
    core.kcv_record_folds(r) = std::fabs(fv(r)) < 9e15 ? static_cast<i64>(fv(r)) : 0;
  crossvala(errh, s, {.cycle = 1, .cycle_setting = 1, .kcv_values = &kv, .fold_values = &fv});
}

namespace {

// The first equation of the KCV factor's term and whether the term has one
// equation per level; 0 when the model has no such term. `why` says what
// is wrong otherwise.
i64 kcv_first_equation(const Core_data& core, const Kcv_state& s, std::string& why) {
  const i64 term = kcv_term(core, s.kcv_factor);
  if (term == 0) {
    why = "it is not a term of the model";
    // In a fit of several traits the factor's effects are usually those of
    // each trait (us(trait):geno): n x traits solutions, where the table
    // holds one effect per level.
    if (core.vstructs.ntrt > 1) {
      const Array1<std::string> names = model_term_names(core);
      for (i64 u = 1; u <= names.size() && u <= core.terms.nfactp; ++u)
        if (names(u).find(':') != std::string::npos && names_factor(names(u), s.kcv_name))
          why = "its effects are crossed with the traits, and the table holds one effect per level";
    }
    return 0;
  }
  if (core.layout.term_sizes(term) != s.levels) {
    why = "its term does not have one equation per level";
    return 0;
  }
  i64 first = 2;
  for (i64 u = 1; u < term; ++u) first += core.layout.term_sizes(u);
  if (core.fit_state.sol.size() < first + s.levels - 1) {
    why = "the fit has no solutions";
    return 0;
  }
  return first;
}

Array1<double> kcv_effects(const Core_data& core, const Kcv_state& s, i64 first) {
  Array1<double> e = Array1<double>::sized(std::max<i64>(s.levels, 1), 0.0);
  for (i64 l = 1; l <= s.levels; ++l) e(l) = core.fit_state.sol(first + l - 1);
  return e;
}

// The all-data effects, then the table and the correlation notice.
void finish_table(Error_handler& errh, Output_table_store& store, Kcv_state& s, const Array1<double>& all) {
  crossvalb(s, all, s.folds + 1);
  i64 id = 0;
  otst_register_table(store, errh, id);
  if (errh.terminate || id == 0) return;
  crossvalc(errh, store.table(id), s);
}

void warn_unless_converged(Error_handler& errh, const Kcv_state& s, i64 c, const std::string& message) {
  if (without_trailing_blanks(message) != "LogL Converged")
    eht_add(errh, "the fit without fold " + std::to_string(c) + " of " + s.fold_name + " ended with: " +
                      std::string(without_surrounding_blanks(message)),
            etype_warning);
}

// Whether every residual section keeps its records apart: each of its
// dimensions an identity or a diagonal of record weights, but for the
// traits of a record (the last dimension of a fit of several traits). A
// record can then leave the data without changing the others' model.
bool residual_keeps_records_apart(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  const Ainv_mtxs& known = core.fit_job.known_matrices;
  if (vs.nsect < 1 || !vs.nrsect.allocated() || !vs.struc.allocated() || vs.nrsect.columns() < vs.nsect) return false;
  const i64 count = std::max<i64>(vs.nspat, 1);
  for (i64 k = 1; k <= vs.nsect; ++k) {
    const i64 first = vs.nrsect(nrsect_first_structure, k);
    if (first < 1 || first + count - 1 > vs.struc.ubound2()) return false;
    for (i64 j = first; j < first + count; ++j) {
      const i64 cls = vs.struc(struc_class, j);
      if (identity_class(cls) || variance_class(cls).record_weights) continue;
      if (known_matrix_class(cls) && -cls <= known.mused && known.m(-cls).is_wts &&
          known.m(-cls).storage_type == storage_diagonal)
        continue;
      if (vs.ntrt >= 2 && j == first + count - 1 && vs.struc(struc_order, j) == vs.ntrt) continue;
      return false;
    }
  }
  return true;
}

}  // namespace

bool kcv_by_job_refits(const Core_data& core) {
  return core.quadrature.n > 0 || core.fit_job.family_codes[0] == family_multinomial || core.vstructs.ntrt > 1;
}

void kcv_refits(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                const Glm_fit* glm) {
  Frame frame(errh, "KCV_REFITS");
  Kcv_state& s = core.kcv_state;
  if (s.kcv_factor <= 0 || kcv_by_job_refits(core)) return;
  std::string why;
  const i64 first = kcv_first_equation(core, s, why);
  if (first == 0) return give_up(errh, s, why);
  // A generalised fit refills its weight matrix with the iterative weights
  // at every pass: the left-out records get prior weight 0 instead, which
  // the iterative weights multiply. The passes left the working variates in
  // the rows' response slots; each refit starts from the observed responses.
  if (glm != nullptr) {
    if (glm->hglm.NHSECT > 0) return give_up(errh, s, "it is not available for a hierarchical generalised model");
    if (glm->n_records != core.design_rows.n_rows || !glm->y.allocated() || glm->y.size() < glm->n_records)
      return give_up(errh, s, "the generalised fit kept no responses of its records");
  }
  const i64 n_rows = core.design_rows.n_rows;
  if (core.vstructs.ntrt != 1) return give_up(errh, s, "it needs one record per design row (a single trait)");
  const Array1<i64> folds = row_folds(core);
  if (folds.size() < n_rows) return give_up(errh, s, "its design rows are not tied to data records");
  // The residual reads record weights only from "Weights" structures set up
  // with the data: units sections get them (weights of 1 at set-up for a
  // job that gives none, and a generalised model has its iterative weights
  // there); in a correlated residual a weight of 0 would not leave a record
  // out.
  const std::vector<i64> sections = section_weight_matrices(core);
  const i64 q = core.vstructs.weights_position;
  if (q != 1 || sections.empty())
    return give_up(errh, s, "its residual is not made of units sections, whose record weights leave records out");

  Communication quiet = comm;
  quiet.output_to_file = false;
  for (i64 c = 1; c <= s.folds; ++c) {
    bool any = false;
    for (i64 r = 1; r <= n_rows && !any; ++r) any = folds(r) == c;
    if (!any) continue;
    Core_data fold = core;
    fold.kcv_state.kcv_factor = 0;
    fold.cinv = 0;
    fold.screen = 0;
    // The records of fold c get weight 0 (the equations pass them over):
    // the weights that the model's residual reads, or the prior weights of
    // a generalised fit.
    Array1<double> prior;
    if (glm != nullptr) {
      prior = Array1<double>::sized(n_rows, 1.0);
      Design_mtx& d = fold.design_rows.rows;
      for (i64 r = 1; r <= n_rows; ++r) {
        if (folds(r) == c) prior(r) = 0.0;
        d.values(d.row_start(r) + 1) = glm->y(r);
      }
    } else {
      Ainv_mtxs& known = fold.fit_job.known_matrices;
      Array1<double>& all_rows = known.m(q).ainv;
      for (i64 r = 1; r <= n_rows && r <= all_rows.size(); ++r)
        if (folds(r) == c) all_rows(r) = 0.0;
      // The sections after the first read their own copies.
      i64 before = fold.vstructs.nrsect(nrsect_size, 1);
      for (std::size_t k = 1; k < sections.size(); ++k) {
        const i64 ns = fold.vstructs.nrsect(nrsect_size, static_cast<i64>(k) + 1);
        Array1<double>& w = known.m(sections[k]).ainv;
        for (i64 i = 1; i <= ns && before + i <= n_rows; ++i)
          if (folds(before + i) == c) w(i) = 0.0;
        before += ns;
      }
    }
    Error_handler local;
    Output_table_store scratch;
    std::string message;
    i64 fault = 0;
    aiwork_stage(local, quiet, fold, scratch,
                 {.final_message = &message, .fault_code = &fault, .prior_weights = glm != nullptr ? &prior : nullptr});
    if (local.terminate || fault != 0)
      return give_up(errh, s, "the fit without fold " + std::to_string(c) + " failed");
    warn_unless_converged(errh, s, c, message);
    crossvalb(s, kcv_effects(fold, s, first), c);
  }
  finish_table(errh, store, s, kcv_effects(core, s, first));
}

void kcv_job_refits(Error_handler& errh, Core_data& core, Output_table_store& store, const Kcv_job_refit& refit) {
  Frame frame(errh, "KCV_REFITS");
  Kcv_state& s = core.kcv_state;
  if (s.kcv_factor <= 0 || !kcv_by_job_refits(core)) return;
  std::string why;
  const i64 first = kcv_first_equation(core, s, why);
  if (first == 0) return give_up(errh, s, why);
  // A residual that correlates records (an AR1 x AR1 grid) would lose its
  // shape with them.
  if (!residual_keeps_records_apart(core))
    return give_up(errh, s, "its residual correlates records, which cannot leave the data without breaking it");
  const Array1<i64>& folds = core.kcv_record_folds;
  const i64 stored = std::max<i64>(core.fit_job.records_stored, 0);
  if (!folds.allocated() || folds.size() < stored) return give_up(errh, s, "its data records have no folds");
  for (i64 c = 1; c <= s.folds; ++c) {
    i64 in_fold = 0;
    for (i64 r = 1; r <= stored; ++r) in_fold += folds(r) == c ? 1 : 0;
    if (in_fold == 0) continue;
    // The copy reads its own data: it must not share (and close) the
    // scratch store of the fit on all data.
    Core_data fold = core;
    fold.kcv_state = Kcv_state{};
    fold.kcv_record_folds.deallocate();
    fold.data_store = Data_store{};
    fold.data_store.scratch_unit = -1;
    fold.data_store.in_core = true;
    Error_handler local;
    Output_table_store scratch;
    refit(local, fold, scratch, folds, c);
    dst_reset(fold.data_store);
    const std::string fit = "the fit without fold " + std::to_string(c);
    if (local.terminate) return give_up(errh, s, fit + " failed");
    if (fold.fit_job.records_stored != stored - in_fold)
      return give_up(errh, s, fit + " did not read the records of the other folds");
    std::string refit_why;
    const i64 refit_first = kcv_first_equation(fold, s, refit_why);
    if (refit_first == 0) return give_up(errh, s, fit + ": " + refit_why);
    warn_unless_converged(errh, s, c, fold.fit_job.final_message);
    crossvalb(s, kcv_effects(fold, s, refit_first), c);
  }
  finish_table(errh, store, s, kcv_effects(core, s, first));
}

}  // namespace tarvex
