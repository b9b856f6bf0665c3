// aidsum: after the data are read, every factor gets its final size
// (FLEVEL: levels of a factor, columns of a term, 1 for a covariate) from
// the per-field data summary, the declared sizes and the sizes of the
// factors a term is built from; level mismatches of declared factors are
// reported, and the model-term summary table is printed as the factors
// are settled. Reads the data summary, level-label keys and term list of
// the fit (Design_view); rewrites FLEVEL and the definition rows. A first pass forms the
// bases of the terms built from the records (spl, fac, pol, leg, bis) and
// maps the records of the sparse covariate-table terms (mdz).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "debug_utilities.hpp"
#include "design/aidsum_context.hpp"
#include "design/design.hpp"
#include "design/design_term_names.hpp"
#include "design/is_term_call.hpp"
#include "data/level_label_tables_type.hpp"
#include "data/ragged_column_type.hpp"

namespace tarvex {

std::string Aidsum_context::name(std::int64_t k) const { return trimmed_factor_name(core.factors, k); }

namespace {

constexpr std::int64_t key_counted_base = -1000;
constexpr std::int64_t code_ma1 = -6;
constexpr std::int64_t code_units = -9;
constexpr std::int64_t code_ref = -40;
constexpr std::int64_t code_con = -1;
constexpr std::int64_t code_helmert = -29;
constexpr std::int64_t code_pedigree = -1;
constexpr std::int64_t ref_flag_extended = 31;
constexpr std::int64_t code_mdf = -35;

void add(Error_handler& errh, const std::string& message, std::int64_t etype, bool terminate = false) {
  if (terminate) {
    eht_add(errh, {.message = message, .etype = etype, .terminate = true});
  } else {
    eht_add(errh, {.message = message, .etype = etype});
  }
}

bool valid_factor(const Factor_tables& t, std::int64_t f) { return f >= 1 && f <= t.nfact; }

// Dimension of the known matrix at store position p, 0 when there is none.
std::int64_t known_matrix_dimension(const Design_view& core, std::int64_t p) {
  const Ainv_mtxs& s = core.fit_job.known_matrices;
  if (p < 1 || p > s.mused || p > s.m.ubound()) return 0;
  return s.m(p).nrow;
}

// The function of an at(f) (or sat) term laid out over the declared levels
// of the factor named `variable`, empty when none is: such a layout made a
// term per declared level before the data were read, so the count cannot be
// cut to the data's afterwards.
std::string level_layout_function(const Factor_tables& t, const std::string& variable) {
  for (const Factor_tables::Level_layout& layout : t.level_layouts) {
    const std::size_t open = layout.term.find('(');
    const std::size_t comma = layout.term.find(',', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || comma == std::string::npos) continue;
    if (layout.term.substr(open + 1, comma - open - 1) == variable) return layout.term.substr(0, open);
  }
  return {};
}

// Labels past the largest level a fitted record uses were met only in
// records that are not fitted (dropped for a missing response, or by the
// filter): such a level has no record in the equations, and its effect,
// random or fixed, carries no information, but each would cost an equation
// and, under a structure over the factor (fa, diag, us), parameters and a
// dense block of their own. Far more of them than the fitted records use
// (the bound of the declared counts) are not formed, unless they may play a
// role: the job predicts the factor, or a pedigree, relationship matrix or
// marker file may name them (an animal without records is still related to
// those with records), a known matrix is over a factor, the labels are
// shared with another field, or the job is a refit that predicts the
// records it leaves out.
bool labels_only_in_unfitted_records(const Aidsum_context& c, std::int64_t k, std::int64_t f, std::int64_t labels,
                                     std::int64_t fitted) {
  const Factor_tables& t = c.t();
  const Design_job& job = c.core.fit_job;
  if (fitted < 1 || labels <= t.flevel(k) || labels - fitted <= unused_levels_kept || labels <= 2 * fitted)
    return false;
  if (job.left_out_records_predicted) return false;
  if (job.pedigree_flag || job.pedigree_size > 0 || job.relationship_id_count > job_relationship_ids ||
      c.core.marker_data.ids > 0)
    return false;
  const std::string name = c.name(k);
  if (std::find(job.predicted_names.begin(), job.predicted_names.end(), name) != job.predicted_names.end())
    return false;
  for (std::int64_t j = 1; j <= t.nfact; ++j)
    if (t.inter(inter_code, j) == fcode_known_matrix || t.inter(inter_code, j) == fcode_pedigree) return false;
  // Labels one field shares with another (code_levels_as) are the levels
  // of both.
  for (std::int64_t g = 1; g <= c.n_fields; ++g)
    if (g != f && c.key(g) == c.key(f)) return false;
  return true;
}

// Factor levels counted from the data (one field, size >= 2 or a counted key).
bool counted_levels(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t f) {
  Factor_tables& t = c.t();
  std::int64_t& size = t.flevel(k);
  std::int64_t n = whole_part(c.max_non0(f));
  if (!compact_sparse_level_codes(errh, c, k, f, n)) return false;
  const std::int64_t key = c.key(f);
  if (key > 0 && c.declared(k)) {
    const std::int64_t labels = c.fllkey(2, key);
    if (labels != 0) n = labels;
    const std::int64_t fitted = whole_part(c.max_non0(f));
    if (labels != 0 && labels_only_in_unfitted_records(c, k, f, labels, fitted)) {
      add(errh, c.name(k) + " has " + std::to_string(labels) + " levels but the fitted records use levels 1 to " +
                    std::to_string(fitted) + " (the others are only in records that are not fitted); it is fitted "
                    "with " + std::to_string(fitted) + " levels",
          etype_warning);
      n = fitted;
    }
  }
  if (key <= key_counted_base) {
    if (size < n) {
      add(errh, "factor " + c.name(k) + " has more levels (" + std::to_string(n) +
                    ") in the data than level names supplied (" + std::to_string(size) + ")",
          etype_error, true);
      return false;
    }
    c.core.data_fields.fldfac(f) = static_cast<std::int16_t>(key_counted_base - key);
  }
  if (size == 2) {
    if (c.n_records < n && f <= c.core.data_fields.lread)
      add(errh, "consider using !I encoding for " + c.name(k), etype_notice);
    if (n >= 3) size = n;
  }
  if (size == t.inter(inter_argument, k) + 2 && size < n) size = t.inter(inter_argument, k) + n;
  if (size < n) {
    add(errh, "more levels found in " + c.name(k) + " than specified", etype_warning);
    size = n;
  }
  if (n < size && !is_term_call(c.comm, t.facnam.a(k), "link") && !is_term_call(c.comm, t.facnam.a(k), "xfa")) {
    const bool far_above = c.declared(k) && size - n > unused_levels_kept && size > 2 * n;
    const std::string laid_out = far_above ? level_layout_function(t, c.name(k)) : std::string();
    if (!laid_out.empty()) {
      add(errh, c.name(k) + " declares " + std::to_string(size) + " levels but its data use levels 1 to " +
                    std::to_string(n) + ", and " + laid_out + "(" + c.name(k) + ") forms a term for each declared "
                    "level; give " + c.name(k) + " number_of_levels " + std::to_string(n) + " or list the levels in "
                    "the term, " + laid_out + "(" + c.name(k) + ", [1, 2, ...])",
          etype_error, true);
      return false;
    }
    if (far_above) {
      // Levels no record has carry no information (a random effect's share
      // of the likelihood cancels, a fixed one is aliased), but each would
      // cost an equation and its work: far more of them than the data use
      // are not formed.
      add(errh, c.name(k) + " declares " + std::to_string(size) + " levels but its data use levels 1 to " +
                    std::to_string(n) + "; it is fitted with " + std::to_string(n) + " levels",
          etype_warning);
      size = n;
    } else if (c.declared(k)) {
      add(errh, "fewer levels found in " + c.name(k) + " than specified", etype_warning);
    } else {
      size = n;
    }
  }
  return true;
}

// An extended factor-analytic term of k factors on a base of L levels
// holds L specific variances and L x k loadings; its loadings are set up
// and fixed by factor and level, which needs k <= L. A larger k is refused
// before the term's k extra levels size anything. `base` is the base factor
// (positive) or, negated, its level count.
bool factor_count_within_levels(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t base,
                                std::int64_t factors) {
  const Factor_tables& t = c.t();
  const std::int64_t levels = base > 0 ? t.flevel(base) : -base;
  if (factors <= levels) return true;
  add(errh, c.name(k) + " asks for " + std::to_string(factors) + " factors but " +
                (base > 0 ? c.name(base) : std::string("its factor")) + " has " + std::to_string(levels) +
                " levels; ask for at most " + std::to_string(levels) + " factors",
      etype_error, true);
  return false;
}

// An xfa factor's field gets level labels up to the factor's size: text
// keys the labels "Factor_1", "Factor_2", … (the character of code 48 + n
// for the n-th), integer keys the next level codes.
void add_generated_labels(Error_handler& errh, Aidsum_context& c, std::int64_t f, std::int64_t size) {
  std::int64_t key = c.key(f);
  if (key <= key_counted_base) key = key_counted_base - key;
  Level_label_tables& labels = c.core.level_labels;
  if (key < 1 || key > labels.l || key > labels.fllkey.ubound2()) return;
  std::int64_t added = 0;
  while (labels.fllkey(2, key) < size && !errh.terminate) {
    const std::int64_t before = labels.fllkey(2, key);
    ++added;
    if (labels.fllkey(5, key) != label_kind_integer) {
      const std::string text = "Factor_" + std::string(1, static_cast<char>(48 + std::min<std::int64_t>(added, 78)));
      newalpha(errh, text, f, c.core.data_fields.fldfac, labels);
    } else {
      if (key > labels.level_values.ubound()) return;
      std::int64_t index = labels.fllkey(2, key);
      rct_insert_integer_i8b_indx(labels.level_values(key), errh, index + 1, index, true);
      labels.fllkey(2, key) = index;
    }
    if (labels.fllkey(2, key) <= before) return;  // nothing was added: the key cannot take labels
  }
}

// A variance function's size: its base factor's levels, and k more for an
// extended factor-analytic term. A structure given by its order rather
// than a factor indexes the records (or units of them): more levels than
// records is no model and is refused before the order sizes anything.
bool variance_function_size(Error_handler& errh, Aidsum_context& c, std::int64_t k) {
  Factor_tables& t = c.t();
  std::int64_t& size = t.flevel(k);
  const std::int64_t base = t.inter(inter_column, k);
  if (!valid_factor(t, base)) {
    if (size <= c.n_records) return true;
    add(errh, c.name(k) + " has order " + std::to_string(size) + " but the data have " + std::to_string(c.n_records) +
                  " records; give the factor it is over, or an order of at most " + std::to_string(c.n_records),
        etype_error, true);
    return false;
  }
  size = t.flevel(base);
  if (t.inter(inter_link, k) == ref_flag_extended) {
    if (!factor_count_within_levels(errh, c, k, base, t.inter(inter_argument, k))) return false;
    size += std::max<std::int64_t>(t.inter(inter_argument, k), 1);
  }
  return true;
}

// The factor that enters interaction k through two of its components (a
// variance function counts as its base factor), or 0 when none does.
std::int64_t repeated_component(const Factor_tables& t, std::int64_t k) {
  std::vector<std::int64_t> open{k}, bases;
  while (!open.empty() && static_cast<std::int64_t>(bases.size()) <= t.nfact) {
    const std::int64_t x = open.back();
    open.pop_back();
    if (!valid_factor(t, x)) continue;
    if (t.nlev(x) == 0 && t.inter(inter_left, x) > 0) {
      open.push_back(t.inter(inter_right, x));
      open.push_back(t.inter(inter_left, x));
      continue;
    }
    const std::int64_t base =
        t.inter(inter_code, x) == code_ref && valid_factor(t, t.inter(inter_column, x)) ? t.inter(inter_column, x) : x;
    if (std::find(bases.begin(), bases.end(), base) != bases.end()) return base;
    bases.push_back(base);
  }
  return 0;
}

// Interactions: the slots and the size from the components' sizes. A
// factor that enters one interaction twice (row:ar1(row), units:...:units)
// makes a direct product whose levels off its diagonal no record reaches,
// and whose size is the square of the factor's: it is refused before the
// product sizes anything.
void interaction_size(Error_handler& errh, Aidsum_context& c, std::int64_t k) {
  Factor_tables& t = c.t();
  const std::int64_t a = t.inter(inter_left, k);
  const std::int64_t b = t.inter(inter_right, k);
  if (valid_factor(t, a) && valid_factor(t, b)) {
    if (const std::int64_t twice = repeated_component(t, k); twice != 0) {
      add(errh, c.name(twice) + " enters the term " + c.name(k) +
                    " twice; a term names each factor once, as a direct product over one factor twice has levels "
                    "no record reaches",
          etype_error, true);
      return;
    }
  }
  if (t.inter(inter_left_levels, k) == 0) {
    if (!valid_factor(t, a) || !valid_factor(t, b)) {
      add(errh, "Illegally defined term: " + c.name(k), etype_error);
      return;
    }
    t.flevel(k) = t.inter(inter_right_levels, k) + t.flevel(a) * t.flevel(b);
    for (std::int64_t j = k + 1; j <= t.nfact; ++j) {
      if (t.nlev(j) != 0 || t.inter(inter_right, j) != k) continue;
      add(errh, "Sorry but Tarvex cannot form " + c.name(j) + " properly.", etype_error);
      add(errh, "Specify this interaction as " + c.name(k) + "." + c.name(t.inter(inter_left, j)), etype_error);
    }
    return;
  }
  if (valid_factor(t, b)) {
    t.inter(inter_right_levels, k) = t.flevel(b);
  } else {
    t.inter(inter_right, k) = 0;
    t.inter(inter_right_levels, k) = 1;
  }
  const std::int64_t first_size = valid_factor(t, a) ? t.flevel(a) : 0;
  if (t.inter(inter_left_levels, k) < 0 && t.flevel(k) == t.inter(inter_right_levels, k) && valid_factor(t, a) &&
      t.nlev(a) >= 1 && first_size >= -t.inter(inter_left_levels, k)) {
    return;  // a single level of the first component: the second slot is the size
  }
  if (first_size < 1) {
    t.flevel(k) = t.inter(inter_right_levels, k);
    return;
  }
  t.inter(inter_left_levels, k) = first_size;
  t.flevel(k) = t.inter(inter_left_levels, k) * t.inter(inter_right_levels, k);
}

// A fam() term: its FAMILY mapping list (the family of every individual, in
// the store slot that the FAM file stage filled) gets a row of the
// covariate-basis register (slot, 0, individuals mapped), which the term's
// link row takes; the size is the largest family number. Without a mapping
// list the term cannot be coded, whatever its size.
bool settle_fam(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t f) {
  Factor_tables& t = c.t();
  const Fam_list& fams = c.core.fit_job.fams;
  const Ainv_mtxs& store = c.core.fit_job.known_matrices;
  const std::int64_t entry = t.inter(inter_link, k);
  std::int64_t slot = 0;
  if (entry >= 1 && entry <= fams.count && entry <= fams.entries.ubound2()) slot = fams.entries(1, entry);
  const bool held = slot >= 1 && slot <= store.mused && slot <= store.m.ubound() &&
                    store.m(slot).storage_type == storage_fam && store.m(slot).lainv.allocated();
  if (!held) {
    add(errh, c.name(k) + " MUST be predefined using a FAMILY " + c.name(k) +
                  " <filename>  statement, or using DOM 2 on a pedigree",
        etype_error, true);
    return false;
  }
  const Ainv_mtx& m = store.m(slot);
  const std::int64_t mapped = m.nrow;
  const std::int64_t row = aidsum_register_basis(errh, c.core.design_rows, slot, 0, mapped);
  if (errh.terminate) return false;
  t.inter(inter_link, k) = row;
  if (t.flevel(k) < 1) t.flevel(k) = m.nnz;
  if (c.max_non0(f) > static_cast<double>(mapped))
    add(errh, "fewer levels in FAMILY mapping list [" + std::to_string(mapped) + "] than required [" +
                  std::to_string(whole_part(c.max_non0(f))) + "]",
        etype_warning);
  return true;
}

// The second pass for one factor. False when a terminating error ends aidsum.
bool settle_factor(Error_handler& errh, Aidsum_context& c, std::int64_t k) {
  Factor_tables& t = c.t();
  std::int64_t& size = t.flevel(k);
  const std::int64_t f = t.inter(inter_column, k) + 1;
  const std::int64_t code = t.inter(inter_code, k);
  const std::int64_t nlev = t.nlev(k);
  const std::string& raw_name = t.facnam.a(k);

  if (nlev != 0 && size == 0 && code >= 0) {
    size = 1;
    if (!c.is_weights_field(f) && f != c.core.fit_job.nycol && c.is_model_term(k)) {
      const double mx = c.max_non0(f);
      const double whole = std::floor(mx);
      if (mx > 1.0 && mx < 1.0e6 && std::abs(c.min_non0(f) - 1.0) < 1e-6 && mx - whole < 1e-6)
        size = static_cast<std::int64_t>(whole);
    }
  }
  if (size == 1 && nlev == 1 && raw_name.rfind("lin(", 0) != 0 && code == 1 && c.field_ok(f)) {
    const std::int64_t key = c.key(f);
    if (key > 0 && c.fllkey(3, key) == -1 && c.fllkey(2, key) >= 2) size = c.fllkey(2, key);
  }
  if (is_term_call(c.comm, raw_name, "link")) return true;

  if (nlev == 0 && code < 0 && code != fcode_and) {
    switch (code) {
      case fcode_known_matrix:
        if (t.inter(inter_argument, k) >= 2)
          size = std::max(size, known_matrix_dimension(c.core, t.inter(inter_argument, k) + 1));
        return true;
      case code_ma1:
        size = c.n_records + 1;
        return true;
      case fcode_trait:
        if (size == fcode_trait) size = c.name(k) == c.comm.variable_name_mu ? 1 : c.n_traits;
        return true;
      case code_units:
        if (size < 2) size = c.n_records;
        return true;
      case fcode_at:
        if (t.inter(inter_argument, k) < 1 || t.inter(inter_argument, k) > c.n_traits)
          add(errh,
              c.name(k) + " condition value " + std::to_string(t.inter(inter_argument, k)) +
                  " is outside range of data",
              etype_notice);
        return true;
      case code_ref:
        return variance_function_size(errh, c, k);
        return true;
      default:
        break;
    }
  }
  if (code == fcode_and) {
    if (valid_factor(t, t.inter(inter_base, k))) size = t.flevel(t.inter(inter_base, k));
    return true;
  }
  if (nlev == 0 && code > 0) {
    interaction_size(errh, c, k);
    return true;
  }
  if (nlev == 0) return true;  // other function terms of factors keep their sizes

  // Variables and functions of a variable read from the data.
  if (code == code_ma1) {
    if (size == code_ma1 && valid_factor(t, f)) size = t.flevel(f) + 1;
    return true;
  }
  if (code == code_pedigree) return true;
  if (code == -5 || code == -31 || code == -7 || code == -24 || code == -34) return true;
  if (code == fcode_known_matrix) {
    if (valid_factor(t, f) && t.inter(inter_code, f) >= 1 && t.nlev(f) == 1)
      size = std::max(size, nearest_whole(c.max_non0(f)));
    if (t.inter(inter_argument, k) >= 2) {
      t.inter(inter_argument, k) %= 1000;
      const std::int64_t dim = known_matrix_dimension(c.core, t.inter(inter_argument, k) + 1);
      if (dim > 0 && dim < size) {
        add(errh, "the GRM matrix specified in " + c.name(k) + " is smaller (" + std::to_string(dim) + ") than " +
                      c.name(f) + " (" + std::to_string(t.flevel(f)) + ")",
            etype_note);
        add(errh, "and is extended with an Identity to cover the extra levels", etype_continuation);
      }
    }
    return true;
  }
  if (code == code_units) {
    if (size < 2) size = c.n_records;
    return true;
  }
  if (code == fcode_subset) {
    if (nlev >= 2) {
      const std::int64_t count = t.inter(inter_link, k) >= 1 ? t.inter(inter_argument, k) : 1;
      if (count < size) {
        for (std::int64_t j = 1; j <= t.nfact; ++j) {
          if (t.inter(inter_column, j) + 1 != f || t.nlev(j) < 1) continue;
          size = count * (t.flevel(j) / t.nlev(j));
          break;
        }
      }
    }
    return true;
  }
  if (code == fcode_group) {
    if (t.inter(inter_argument, k) != nearest_whole(c.max_non0(f)))
      add(errh,
          "number of new codes (" + std::to_string(t.inter(inter_argument, k)) + ") for " + c.name(k) +
              " does not match levels in base factor (" + std::to_string(nearest_whole(c.max_non0(f))) + ")",
          etype_notice);
    return true;
  }
  if (code == code_ref) return variance_function_size(errh, c, k);
  if (code == fcode_fam) return settle_fam(errh, c, k, f);
  if (code == code_mdf) {
    const Design_rows& dr = c.core.design_rows;
    const std::int64_t row = t.inter(inter_link, k);
    if (row < 1 || row > dr.n_bases) {
      add(errh, c.name(k) + " must be predefined with MBF qualifier", etype_error, true);
      return false;
    }
    if (c.max_non0(f) > static_cast<double>(dr.basis_register(3, row)))
      add(errh, "fewer levels in MBF FACTOR mapping list [" + std::to_string(dr.basis_register(3, row)) +
                    "] than required [" + std::to_string(whole_part(c.max_non0(f))) + "]",
          etype_warning);
    return true;
  }
  if (t.inter(inter_argument, k) == code_con || t.inter(inter_argument, k) == code_helmert) {
    const std::int64_t n = nearest_whole(c.max_non0(f));
    if (size == 1 && n >= 3) size = n - 1;
    if (n != size + 1) {
      size = n - 1;
      if (c.declared(k)) add(errh, "fixed levels for factor " + c.name(k), etype_notice);
      if (c.key(f) <= key_counted_base) {
        add(errh, "trbase is an unexpected value trying to set up " + c.name(k), etype_error, true);
        return false;
      }
    }
    return true;
  }
  if (nlev == 1 && size >= 3 && t.inter(inter_argument, k) >= 1) {
    const std::int64_t n = nearest_whole(c.max_non0(f));
    if (is_term_call(c.comm, raw_name, "xfa") &&
        !factor_count_within_levels(errh, c, k, -n, t.inter(inter_argument, k)))
      return false;
    if (size == t.inter(inter_argument, k) + 2 && n >= 3) size = t.inter(inter_argument, k) + n;
    if (size != n + t.inter(inter_argument, k)) {
      size = n + t.inter(inter_argument, k);
      if (c.declared(k)) add(errh, "fixed levels for factor " + c.name(k), etype_warning);
    }
    if (is_term_call(c.comm, raw_name, "xfa")) add_generated_labels(errh, c, f, size);
    return !errh.terminate;
  }
  if (nlev == 1 && (size >= 2 || c.key(f) <= key_counted_base)) return counted_levels(errh, c, k, f);
  return aidsum_covariate_checks(errh, c, k);
}

}  // namespace

void aidsum(Error_handler& errh, Communication& comm, const Design_view& core) {
  Frame frame(errh, "AIDSUM");
  Factor_tables& t = core.factors;
  const Design_job& job = core.fit_job;
  core.design_rows.variate_mean = 0.0;
  Aidsum_context c{.core = core,
                   .comm = comm,
                   .n_fields = std::min<std::int64_t>(job.lbin, job.column_summary.allocated()
                                                                    ? job.column_summary.ubound2()
                                                                    : 0),
                   .n_records = job.records_stored,
                   .n_traits = job.ntrait};
  if (t.nfact > t.flevel.ubound() || t.nfact > t.nlev.ubound() || t.nfact > t.inter.ubound2() ||
      t.nfact > t.facnam.a.ubound() || t.nfact > t.faconst.ubound()) {
    eht_add(errh, {.message = "the factor table is shorter than its factor count", .etype = etype_internal});
    return;
  }

  if (!aidsum_basis_terms(errh, c) || errh.terminate) return;

  const Summary_destination table = aidsum_summary_destination(c, errh);
  aidsum_summary_header(table);
  for (std::int64_t k = 1; k <= t.nfact; ++k) {
    if (t.facnam.a(k).size() >= 48 && t.facnam.a(k)[47] != ' ') {
      std::string name = t.facnam.a(k);
      name[47] = ' ';
      t.facnam.a.set(k, std::move(name));
    }
    if (!settle_factor(errh, c, k) || errh.terminate) return;
    aidsum_summary_rows(c, table, k);
  }
  if (table.debug) flush_debug_channel(table.unit);
  if (!core.design_rows.basis_register.allocated()) core.design_rows.basis_register = Array2<std::int64_t>::sized(3, 0);
}

}  // namespace tarvex
