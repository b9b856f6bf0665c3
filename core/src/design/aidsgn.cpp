// aidsgn: the sparse design row of every record and trait. Each row holds
// the (possibly transformed) response in column 1 and then, term by term in
// NEWORD order, the coded entries of every model term in its own block of
// FLEVEL columns. Reads every stored record once; applies the response
// transformations, the row weights and the missing-value policy for design
// variables ("mv_fail" 0, "mv_include" 1, "mv_remove" -1) and for the
// response; checks every term's entries against its block. The rows go to
// the view's design_rows. On a stop the rows formed so far stay.
// Terms whose coders this build does not hold stop the job naming the term.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "alloc_utils.hpp"
#include "design/bisquare.hpp"
#include "design/covariate_transforms.hpp"
#include "design/design.hpp"
#include "design/design_term_names.hpp"
#include "design/subsetfac.hpp"
#include "genomic/marker_data_type.hpp"
#include "model_description/model_json_predicates.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// The marker is recognised by exact equality, so it has to travel unchanged. Once arithmetic
// touches it, for example the marker plus 1, the result looks like an ordinary number, which is
// why the missing test comes before a transform or an offset is applied.
constexpr double missing_value = -1e-37;
// Missing values in fields past this number still mark the row as missing, but they are left out
// of the counts by column and of the names that the summary prints.
constexpr std::int64_t max_tallied_columns = 200;
// Distinct missing columns remembered for one term. Further ones raise the count without being
// stored, so readers take the smaller of the count and this limit.
constexpr std::int64_t recorded_slots = 4;
// Depth limit for the components of one interaction that wait to be coded; needing to queue an
// eleventh stops the job.
constexpr std::int64_t max_pending = 10;

constexpr std::int64_t code_plain = 1;
constexpr std::int64_t code_pedigree = -1;
constexpr std::int64_t code_ma1 = -6;
constexpr std::int64_t code_units = -9;
constexpr std::int64_t code_dev = -10;
constexpr std::int64_t code_sat = -15;
constexpr std::int64_t code_sin = -16;
constexpr std::int64_t code_cos = -17;
constexpr std::int64_t code_sqr = -18;
constexpr std::int64_t code_exp = -19;
constexpr std::int64_t code_inv = -20;
constexpr std::int64_t code_log = -21;
constexpr std::int64_t code_agt = -22;
constexpr std::int64_t code_alt = -23;
constexpr std::int64_t code_qtl = -26;
constexpr std::int64_t code_out = -28;
constexpr std::int64_t code_helmert = -29;
constexpr std::int64_t code_pow = -30;
constexpr std::int64_t code_bisquare = -31;
constexpr std::int64_t code_vec = -32;
constexpr std::int64_t code_fam = -33;
constexpr std::int64_t code_mdf = -35;
constexpr std::int64_t code_abs = -36;
constexpr std::int64_t code_grr = -38;
constexpr std::int64_t code_snp = -39;
constexpr std::int64_t code_half_sib = -42;
constexpr std::int64_t code_ref_condition = -44;

bool is_missing(double x) { return x == missing_value; }

// A level code read from the data: its whole part (0 for a value that no
// level can have).
std::int64_t level_of(double x) { return std::abs(x) < 9.2e18 ? static_cast<std::int64_t>(x) : 0; }

// Codes of stored bases, coded through the covariate-basis register.
bool is_stored_basis(std::int64_t code) {
  return code == -3 || code == -5 || code == -7 || code == code_dev || code == -13 || code == -24 || code == -34;
}

using covariate_transform::power_of;
using covariate_transform::transform;

// State of the missing values met while one term is coded for one row. The run replaces it at the
// start of a term, and either flag being false makes missaction ignore what it is told.
struct Recorder {
  std::int64_t count = 0;
  std::array<std::int64_t, recorded_slots> slots{};
  bool enabled = true;   // false: a level condition excluded the term
  bool applies = true;   // false: the term no longer applies to the record
};

// One pass over the data. run() sets up, then walks records, traits and terms, and ends with the
// summary. The current place (record_, trait_, term_pos_) and the state of the row are members, so
// the coding helpers depend on the loops having set them and cannot be called out of that order.
class Design_run {
 public:
  Design_run(Error_handler& errh, Communication& comm, const Design_view& core, bool glm)
      : errh_(errh), comm_(comm), core_(core), t_(core.factors), terms_(core.terms), job_(core.fit_job),
        out_(core.design_rows), d_(core.design_rows.rows), glm_(glm) {}

  void run();

 private:
  Error_handler& errh_;
  Communication& comm_;
  const Design_view& core_;
  Factor_tables& t_;
  const Term_table& terms_;
  const Design_job& job_;
  Design_rows& out_;
  Design_mtx& d_;
  bool glm_;

  // mv_mode_ decides what a missing response does to its row: from 1 up it is the number of the
  // factor that gives such rows a level, -1 keeps the row with the marker as its response, and
  // other values drop the row.
  std::int64_t lbin_ = 0, n_records_ = 0, n_traits_ = 0, policy_ = 0, mv_mode_ = 0, subset_ = 0;
  std::int64_t n_tallied_ = 0;
  // Slot 0 holds the trait number and slots 1 to lbin_ the fields of the record, so field numbers
  // index it directly.
  std::vector<double> buf_;
  // Per factor, the last record that raised its units counter. Several traits of one record then
  // raise it once.
  std::vector<std::int64_t> last_record_;
  std::vector<std::int64_t> column_missing_;
  std::vector<char> skip_term_;
  // Left components still to be coded, taken from the back, so the innermost one comes first.
  std::vector<std::int64_t> pending_;
  std::vector<char> is_mean_;  // per factor: named as the overall mean of the flavour
  std::vector<std::pair<double, std::int64_t>> combined_;  // work space of one interaction
  std::vector<double> basis_;                              // work space of one bisquare row
  // resolve of every factor, read once: what it reads of the factor table
  // (the kinds, references, level counts and sizes) stays as it is during
  // the run, which writes only the units nodes' counts.
  std::vector<std::int64_t> resolved_;

  // mv_count_ numbers the kept rows whose response is missing; mv_index_ is the number of the
  // current row, or 0 when its response is present or the number has already been coded.
  std::int64_t record_ = 0, trait_ = 0, mv_count_ = 0, mv_index_ = 0;
  // row_missing_ and sort_row_ belong to the current row and are cleared when it starts, whereas
  // covariate_missing_ and met_missing_y_ build up over the run for the summary.
  bool y_missing_ = false, row_missing_ = false, sort_row_ = false;
  bool covariate_missing_ = false, met_missing_y_ = false;
  std::int64_t dropped_y_ = 0, dropped_design_ = 0, uneven_ = 0, pow_count_ = 0;
  std::int64_t term_pos_ = 0;
  std::int64_t offset_field_ = 0;  // data field of the offset variable (0: none)
  bool subtract_offset_ = false;   // normal identity-link fit: the offset leaves the response
  Recorder rec_;
  bool any_recorded_ = false;

  bool valid(std::int64_t f) const { return f >= 1 && f <= t_.nfact; }
  // A field number outside the record reads as missing instead of reaching past the buffer.
  double data(std::int64_t c) const { return c >= 0 && c <= lbin_ ? buf_[static_cast<std::size_t>(c)] : missing_value; }
  // Gives a null pointer when the position is out of range or the array is not allocated; callers
  // test for it and then code no entry or take a default.
  const Array1<double>* known_values(std::int64_t p) const {
    const Ainv_mtxs& s = job_.known_matrices;
    if (p < 1 || p > s.mused || p > s.m.ubound() || !s.m(p).ainv.allocated()) return nullptr;
    return &s.m(p).ainv;
  }
  void add(double v, std::int64_t col, std::int64_t offset) { dmt_set_column(errh_, d_, v, col, offset); }
  void missaction(std::int64_t column);
  void end_term_tally();
  double response_value();
  std::int64_t resolve(std::int64_t node) const;
  std::int64_t resolve_in_table(std::int64_t node) const;
  // One leaf node being coded: its factor table entries and the column
  // offset of its term's block.
  struct Leaf {
    // c3 is the field just before the node's first one, so its j-th field is c3 + j. c4 is the
    // argument, whose meaning depends on the kind: a level, a field, a count or a record.
    std::int64_t node, size, code, nlev, c3, c4;
    double konst;
    std::int64_t offset;
  };
  // How a coding phase of a leaf ends: the kind is not its own, the leaf
  // is coded, or the term is excluded for the record.
  enum class Leaf_step { pass, coded, excluded };
  bool code_leaf(std::int64_t node, std::int64_t offset, std::int64_t& width);
  Leaf_step code_read_columns(const Leaf& l);
  Leaf_step code_covariate(const Leaf& l);
  bool code_levels(const Leaf& l);
  bool left_condition_excludes(std::int64_t node);
  void code_term(std::int64_t term, std::int64_t base);
  bool sort_and_check_row(std::int64_t start);
  bool set_up_offset();
  void summary();
  bool set_up();
  void reserve_after_first_record();
};

// Notes that the current term met a missing value in the given field. Nothing is dropped here:
// end_term_tally later turns the notes into counts and a flag on the row, so a term that proves to
// be excluded can still withdraw them.
void Design_run::missaction(std::int64_t column) {
  if (!rec_.enabled || !rec_.applies) return;
  // With no contrast subset in force, terms marked 1 in submds do not let their missing values
  // affect the row.
  if (subset_ == 0 && terms_.submds.allocated() && term_pos_ <= terms_.submds.ubound() &&
      terms_.submds(term_pos_) == 1)
    return;
  const std::int64_t kept = std::min(rec_.count, recorded_slots);
  for (std::int64_t i = 0; i < kept; ++i)
    if (rec_.slots[static_cast<std::size_t>(i)] == column) return;
  // When the response is missing too and the policy is not removal, the value does not count
  // against the row; it is only remembered so that the summary can say so.
  if (y_missing_ && policy_ >= 0) {
    met_missing_y_ = true;
    return;
  }
  // Five distinct fields leave count at 5 with four slots filled. The count must go on rising only
  // as a sign that something was missing; readers cap it.
  if (rec_.count < recorded_slots) rec_.slots[static_cast<std::size_t>(rec_.count)] = column;
  rec_.count += 1;
}

void Design_run::end_term_tally() {
  if (rec_.count < 1) return;
  const bool submodel_term = terms_.submds.allocated() && term_pos_ <= terms_.submds.ubound() &&
                             terms_.submds(term_pos_) != 0;
  // Leaves the notes unused in a single case: no contrast subset, a term with a nonzero submds
  // mark, and policy -2 all together.
  if (!(subset_ != 0 || !submodel_term || policy_ != -2)) return;
  const std::int64_t kept = std::min(rec_.count, recorded_slots);
  for (std::int64_t i = 0; i < kept; ++i) {
    const std::int64_t c = rec_.slots[static_cast<std::size_t>(i)];
    if (c >= 1 && c <= n_tallied_) column_missing_[static_cast<std::size_t>(c)] += 1;
  }
  // Set even if none of the fields lies in the tallied range, so the row is treated as missing
  // although no column count went up.
  row_missing_ = true;
  any_recorded_ = true;
}

// Reads the field mapped to the current trait, or the common response field without a map, and
// applies the transformation of the response factor. A value that cannot be transformed comes back
// as the missing marker, so the caller treats it like a missing response.
double Design_run::response_value() {
  const std::int64_t col = job_.trait_column_map.allocated() && trait_ <= job_.trait_column_map.ubound()
                               ? job_.trait_column_map(trait_)
                               : job_.nycol;
  double y = col >= 1 && col <= lbin_ ? data(col) : missing_value;
  const std::int64_t rf = job_.trait_factor_map.allocated() && trait_ <= job_.trait_factor_map.ubound()
                              ? job_.trait_factor_map(trait_)
                              : job_.nyfac;
  if (!valid(rf)) return y;
  const std::int64_t code = t_.inter(inter_code, rf);
  const double c = t_.faconst(rf);
  const bool multivariate = n_traits_ > 1;
  // True when the first and last traits map to the same factor: one stored value then has to be
  // spread over the traits as indicators.
  const bool one_response_per_trait = multivariate && job_.trait_factor_map.allocated() &&
                                      job_.trait_factor_map.ubound() >= n_traits_ &&
                                      job_.trait_factor_map(1) == job_.trait_factor_map(n_traits_);
  // A threshold fit's response, a category number or the level of a factor
  // (code above 1: its level count), gives each threshold its indicator.
  // Only 1..k+1 are categories: any other value would silently count as the
  // last category.
  if (one_response_per_trait && job_.family_codes[0] == family_multinomial && code >= code_plain &&
      !is_missing(y)) {
    // Tested at the first trait so that a bad record is reported once. With two traits the
    // categories are 1 to 3.
    if (trait_ == 1 && !(y >= 1.0 && y <= static_cast<double>(n_traits_ + 1) && y == std::floor(y))) {
      eht_add(errh_, {.message = "the response " + trimmed_factor_name(t_, rf) + " has the category " +
                                 to_string_real_wp(y, std::nullopt, true) + " in record " + std::to_string(record_) +
                                 "; categories are whole numbers from 1 to " + std::to_string(n_traits_ + 1),
                      .etype = etype_error,
                      .terminate = true});
      return missing_value;
    }
    // With two traits, category 2 gives 0 and 1, and category 3 gives 0 and 0: the last category
    // is the one without an indicator.
    return y == static_cast<double>(trait_) ? 1.0 : 0.0;
  }
  switch (code) {
    case code_plain: {
      if (one_response_per_trait && !is_missing(y)) return y == static_cast<double>(trait_) ? 1.0 : 0.0;
      return y;
    }
    // With several traits the response becomes 1 for the trait whose number equals the group that
    // groupfac finds for y, and 0 for the others; with one trait the value is used as read.
    case fcode_group: {
      if (!multivariate || is_missing(y)) return y;
      const Array1<double>* g = known_values(t_.inter(inter_known_position, rf));
      return g != nullptr && groupfac(y, *g, t_.inter(inter_argument, rf)) == trait_ ? 1.0 : 0.0;
    }
    // Apart from three special arguments that go straight to power_of, the shifted value must be
    // positive. Something within about 1e-8 of zero gives 0, and a clearly negative one is counted
    // and becomes missing: y = -3 with constant 1 gives -2, hence missing.
    case code_pow: {
      if (is_missing(y)) return y;
      const double v = y + c;
      const std::int64_t p = t_.inter(inter_argument, rf);
      if (p == 1000 || p == 2000 || p == 3000) return power_of(v, p);
      if (v > 1e-8) return power_of(v, p);
      if (v >= double(-1e-8f)) return 0.0;
      pow_count_ += 1;
      return missing_value;
    }
    // Distance from row 2 of the column summary, divided by 3. A response of 10 with 4 in that row
    // gives 2; a column without a summary is measured from 0.
    case code_dev:
      return is_missing(y) ? y : std::abs(y - (col >= 1 && col <= job_.column_summary.ubound2()
                                                    ? job_.column_summary(2, col)
                                                    : 0.0)) / 3.0;
    case code_sat:
      return is_missing(y) ? y : (std::abs(y - static_cast<double>(t_.inter(inter_argument, rf))) < 1e-8 ? 1.0 : 0.0);
    case code_abs:
      return is_missing(y) ? y : std::abs(y);
    default:
      break;
  }
  // The codes are negative, so the range reads backwards: it runs from code_sin (-16) down to
  // code_alt (-23).
  if (code <= code_sin && code >= code_alt) {
    if (is_missing(y)) return y;
    double out = 0.0;
    return transform(code, y, c, out) ? out : missing_value;
  }
  return y;
}

std::int64_t Design_run::resolve(std::int64_t node) const {
  // The stored table covers the factors of the run; other numbers go through the full lookup,
  // which returns 0 for a number outside the table.
  return valid(node) && static_cast<std::size_t>(node) < resolved_.size() ? resolved_[static_cast<std::size_t>(node)]
                                                                          : resolve_in_table(node);
}

// Finds the node whose entries are really coded. It steps through at most two variance-model
// wrappers and then, for a known-matrix node, possibly on to a base factor. A result of 0 means
// that nothing can be coded.
std::int64_t Design_run::resolve_in_table(std::int64_t node) const {
  for (int hop = 0; hop < 2 && valid(node) && t_.inter(inter_code, node) == fcode_variance_model; ++hop)
    node = t_.inter(inter_wrapped, node);
  if (!valid(node)) return 0;
  if (t_.inter(inter_code, node) == fcode_known_matrix) {
    // The column entry plus 1 is tried as a factor number. It is taken when the column lies
    // outside the record's fields, or when the node has no field of its own and is at least as
    // large as that factor. With 10 fields, a column entry of 12 leads to factor 13.
    const std::int64_t base = t_.inter(inter_column, node) + 1;
    if (valid(base) &&
        (t_.inter(inter_column, node) >= lbin_ || (t_.nlev(node) == 0 && t_.flevel(node) >= t_.flevel(base))))
      return base;
  }
  return node;
}

// Codes one leaf node at the given column offset. False: the term is
// excluded for this record (no entries, no missing values recorded).
bool Design_run::code_leaf(std::int64_t raw, std::int64_t offset, std::int64_t& width) {
  const std::int64_t node = resolve(raw);
  if (node == 0) return false;
  const std::int64_t size = t_.flevel(node);
  // The width is that of the resolved node, since the caller uses it as the stride between
  // components of an interaction. It is set before the tests that follow from the size.
  width = size;
  if (size == 0) return false;
  const Leaf l{.node = node,
               .size = size,
               .code = t_.inter(inter_code, node),
               .nlev = t_.nlev(node),
               .c3 = t_.inter(inter_column, node),
               .c4 = t_.inter(inter_argument, node),
               .konst = t_.faconst(node),
               .offset = offset};
  // The phases are tried in this order and the first that knows the kind ends the search;
  // code_levels takes whatever is left, so a kind needing special treatment must be caught before
  // it. A leaf can be coded yet have no entries, which differs from being excluded: its missing
  // values still count.
  Leaf_step step = code_read_columns(l);
  if (step == Leaf_step::pass) step = code_covariate(l);
  if (step == Leaf_step::pass) return code_levels(l);
  return step == Leaf_step::coded;
}

// The kinds that read their own data columns: several fields, a bisquare
// basis or a stored basis.
Design_run::Leaf_step Design_run::code_read_columns(const Leaf& l) {
  const std::int64_t node = l.node, size = l.size, code = l.code, nlev = l.nlev;
  const std::int64_t c3 = l.c3, c4 = l.c4, offset = l.offset;
  const double konst = l.konst;

  if (nlev >= 1 && code >= 0 && c4 >= 0) {
    if (nlev == size) {
      for (std::int64_t j = 1; j <= nlev; ++j) {
        const double x = data(c3 + j);
        if (is_missing(x)) {
          missaction(c3 + j);
          // Selects the wording of the summary, which for covariates warns that treating a missing
          // value as zero suits centred ones.
          covariate_missing_ = true;
        } else if (x != 0.0) {
          add(x, j, offset);
        } else if (konst != 0.0) {
          add(-konst, j, offset);
        }
      }
      return Leaf_step::coded;
    }
    if (nlev >= 2) {
      // Every field holds a level within its own block of columns. With 12 columns and 3 fields a
      // block is 4 wide, so level 2 in the third field goes to column 8 + 2 = 10. A zero means no
      // level and gives no entry.
      const std::int64_t block = size / nlev;
      for (std::int64_t j = 1; j <= nlev; ++j) {
        const double v = data(c3 + j);
        if (v == 0.0) continue;
        if (is_missing(v)) {
          missaction(c3 + j);
          continue;
        }
        add(1.0, level_of(static_cast<double>((j - 1) * block) + v), offset);
      }
      return Leaf_step::coded;
    }
  }
  if (code == code_bisquare) {
    // The coordinates are taken as read: a bisquare term has no missing-value rule.
    const auto k = static_cast<std::size_t>(node);
    // Without a knot set for this node the term gets no entries, but it is not excluded.
    if (k >= out_.bisquare_knots.size()) return Leaf_step::coded;
    // The two coordinates are addressed differently: the first is the field after c3, the second
    // is the field that c4 names directly.
    bisqubasisfun(data(c3 + 1), data(c4), basis_, out_.bisquare_knots[k]);
    for (std::size_t j = 0; j < basis_.size(); ++j)
      if (basis_[j] != 0.0) add(basis_[j], static_cast<std::int64_t>(j) + 1, offset);
    return Leaf_step::coded;
  }
  if (is_stored_basis(code)) {
    std::int64_t level = 0;
    std::int64_t pass_code = code;
    if (c3 <= -2) {
      level = trait_;  // a basis over the traits: the row of the record's trait
    } else if (c3 <= lbin_) {
      const double x = data(c3 + 1);
      if (is_missing(x)) {
        missaction(c3 + 1);
        return Leaf_step::coded;
      }
      level = level_of(x);
    } else {
      // A column number beyond the record packs two fields, the first times 1000 plus the second
      // less 1. For example 3006 means fields 3 and 7. Two missing coordinates are noted once,
      // under the first field.
      const std::int64_t first = c3 / 1000;
      const std::int64_t second = c3 % 1000 + 1;
      const double x1 = data(first);
      const double x2 = data(second);
      if (is_missing(x1) || is_missing(x2)) {
        missaction(is_missing(x1) ? first : second);
        return Leaf_step::coded;
      }
      level = level_of(x1);
      // A basis over two fields is handed on under code -5 whatever its own code is.
      pass_code = -5;
    }
    std::int64_t missing = 0;
    aixspl(errh_, d_,
           {.code = pass_code,
            .size = size,
            .link = t_.inter(inter_link, node),
            .basis_register = &out_.basis_register,
            .n_bases = out_.n_bases,
            .known_matrices = &job_.known_matrices,
            .record = record_,
            .level = level,
            .offset = offset,
            .missing_count = &missing});
    // For a basis over traits or over two fields this number lies outside the record, so no column
    // is charged, but the row is still marked as missing.
    if (missing > 0) missaction(c3 + 1);
    return Leaf_step::coded;
  }
  return Leaf_step::pass;
}

// The covariates and the kinds coded from one value: transforms, contrasts,
// groupings and subsets, markers, the record's own terms and the traits.
Design_run::Leaf_step Design_run::code_covariate(const Leaf& l) {
  const std::int64_t node = l.node, size = l.size, code = l.code, nlev = l.nlev;
  const std::int64_t c3 = l.c3, c4 = l.c4, offset = l.offset;
  const double konst = l.konst;

  if (code <= code_sin && code >= code_alt) {
    for (std::int64_t j = 1; j <= size; ++j) {
      const double x = data(c3 + j);
      double out = 0.0;
      // A value that the transform refuses is handled exactly like a missing one, so it can drop
      // the row under the removal policy.
      if (is_missing(x) || !transform(code, x, konst, out)) {
        missaction(c3 + j);
        continue;
      }
      // Zeros are left out to keep the row sparse, except for these two kinds, whose entries are
      // stored even when zero.
      if (code == code_agt || code == code_alt || out != 0.0) add(out, j, offset);
    }
    return Leaf_step::coded;
  }
  if (code == code_pow) {
    for (std::int64_t j = 1; j <= size; ++j) {
      const double x = data(c3 + j);
      if (is_missing(x)) continue;
      double out = 0.0;
      if (covariate_transform::pow_entry(x, konst, c4, out)) {
        add(out, j, offset);
      } else {
        // A refused power leaves no entry, which amounts to zero. It does not go through
        // missaction, so it cannot drop the row; the summary reports the total.
        pow_count_ += 1;
      }
    }
    return Leaf_step::coded;
  }
  if (code == code_vec) {
    // The trait picks the field: with c3 = 4, trait 2 reads field 6. With a single column the
    // value itself is the entry; with more it is the level that gets a 1.
    const double x = data(c3 + trait_);
    if (size < 2) {
      add(x, 1, offset);
    } else if (level_of(x) >= 1) {
      add(1.0, level_of(x), offset);
    }
    return Leaf_step::coded;
  }
  if (code == fcode_contrast_fixed || code == fcode_group || (code == fcode_subset && nlev < 2)) {
    const double x = data(c3 + 1);
    if (is_missing(x)) {
      missaction(c3 + 1);
      return Leaf_step::coded;
    }
    const Array1<double>* values = known_values(t_.inter(inter_known_position, node));
    if (values == nullptr) return Leaf_step::coded;
    // The known values act as a lookup by level: level 3 gets the third value as its entry in the
    // single column. Levels past the argument or past the end of the list get no entry.
    if (code == fcode_contrast_fixed) {
      const std::int64_t k = level_of(x);
      if (k >= 1 && k <= c4 && k <= values->ubound()) add((*values)(k), 1, offset);
      return Leaf_step::coded;
    }
    // Both kinds turn the value into a column number by means of the known values; a result below
    // 1 means that the value belongs to no column.
    const std::int64_t k = code == fcode_group ? groupfac(x, *values, c4) : subsetfac(x, *values, c4);
    if (k >= 1) add(1.0, k, offset);
    return Leaf_step::coded;
  }
  if (code == fcode_subset) {
    if (t_.inter(inter_known_position, node) == 0) {
      // Without a list, the argument picks one field of the variable: c3 = 5 and c4 = 3 read field
      // 8.
      const double x = data(c3 + c4);
      if (is_missing(x)) {
        missaction(c3 + c4);
      } else if (size != 1) {
        const std::int64_t k = level_of(x);
        if (k >= 1 && k <= size) add(1.0, k, offset);
      } else if (x != 0.0) {
        add(x, 1, offset);
      }
      return Leaf_step::coded;
    }
    const Array1<double>* columns = known_values(t_.inter(inter_known_position, node));
    for (std::int64_t j = 1; columns != nullptr && j <= c4 && j <= columns->ubound(); ++j) {
      // The list holds field positions relative to c3. With c3 = 10 the list 2, 5 reads fields 12
      // and 15; when there is one column per listed field, their values go to columns 1 and 2.
      const std::int64_t col = c3 + level_of((*columns)(j));
      const double x = data(col);
      if (is_missing(x)) {
        missaction(col);
        covariate_missing_ = true;
      } else if (size != c4) {
        const std::int64_t k = level_of(x);
        if (k >= 1 && k <= size / c4) add(1.0, k, offset);
      } else if (x != 0.0) {
        add(x, j, offset);
      }
    }
    return Leaf_step::coded;
  }
  if (code == code_qtl) {
    // The two flanking markers, weighted by the term's place between them.
    const double x1 = data(c3 + 1);
    if (is_missing(x1)) return Leaf_step::coded;
    const double x2 = data(c3 + 2);
    const Array2<double>& q = out_.qtl_intervals;
    if (!q.allocated() || node > q.ubound2()) return Leaf_step::coded;
    // Rows 2 and 4 of the node's column are the two weights. With weights 0.75 and 0.25 and marker
    // values 1 and -1 the entry is 0.5.
    add(q(2, node) * x1 + q(4, node) * x2, 1, offset);
    return Leaf_step::coded;
  }
  if (code == code_out) {
    // This term is nonzero in a single row of the design, the one for record c4 and the trait in
    // the link entry.
    if (c4 == record_ && t_.inter(inter_link, node) == trait_) add(1.0, 1, offset);
    return Leaf_step::coded;
  }
  if (code == fcode_missing_value_term) {
    // The running number of the missing response is the level and -1 its value, so the third kept
    // missing response is coded at level 3. Clearing the number afterwards stops a second term of
    // this kind from coding the same row again.
    if (mv_index_ >= 1) aixfac(errh_, d_, 1, -1, mv_index_, size, -1.0, offset);
    mv_index_ = 0;
    return Leaf_step::coded;
  }
  if (code == fcode_trait && nlev < 1) {
    // With one column the entry is 1 for the overall mean and otherwise the trait number as a
    // covariate. With more columns the trait gets its own indicator.
    if (size == 1) {
      add(is_mean_[static_cast<std::size_t>(node)] ? 1.0 : static_cast<double>(trait_), 1, offset);
    } else if (trait_ <= n_traits_) {
      add(1.0, trait_, offset);
    }
    return Leaf_step::coded;
  }

  return Leaf_step::pass;
}

// The kinds coded at the level value: the data level of a one-field node,
// the trait otherwise.
bool Design_run::code_levels(const Leaf& l) {
  const std::int64_t node = l.node, size = l.size, code = l.code, nlev = l.nlev;
  const std::int64_t c3 = l.c3, c4 = l.c4, offset = l.offset;

  // A node without exactly one field of its own is coded at the trait number, as if the trait were
  // its data level.
  std::int64_t v = trait_;
  if (nlev == 1) {
    const double x = data(c3 + 1);
    if (is_missing(x)) {
      missaction(c3 + 1);
      return true;
    }
    v = level_of(x);
    // Identifiers above the pedigree size have no column in the term, so the job stops here with
    // the record number instead of coding an entry outside the block.
    if (t_.inter(inter_link, node) == code_pedigree && v > job_.pedigree_size) {
      eht_add(errh_, {.message = "recoded pedigree identifier " + std::to_string(v) + " in data record " +
                                 std::to_string(record_) + " exceeds maximum (" + std::to_string(job_.pedigree_size) +
                                 ")",
                      .etype = etype_error,
                      .terminate = true});
      return false;
    }
  }
  switch (code) {
    case code_sat:
      // An unmet condition returns false, which removes the whole interaction for the row and
      // cancels the missing values noted for it. Returning true without an entry would keep those
      // notes.
      if (v != c4) return false;
      add(1.0, 1, offset);
      return true;
    case code_half_sib:
      // Two levels meet this condition: the one in the argument and level 1.
      if (v != c4 && v != 1) return false;
      add(1.0, 1, offset);
      return true;
    case fcode_known_matrix:
      if (v >= 1 && v <= size) add(1.0, v, offset);
      return true;
    case code_fam:
    case code_mdf: {
      // The level's entry of the mapping list that the link row names.
      const std::int64_t row = t_.inter(inter_link, node);
      if (row < 1 || row > out_.n_bases || !out_.basis_register.allocated() || row > out_.basis_register.ubound2())
        return true;
      // Element 3 of the register column is the number of levels mapped, and element 1 the
      // position of the matrix that holds the mapping.
      const std::int64_t end = out_.basis_register(3, row);
      if (v < 1 || v > end) return true;
      const std::int64_t p = out_.basis_register(1, row);
      const Ainv_mtxs& s = job_.known_matrices;
      if (p < 1 || p > s.mused || p > s.m.ubound()) return true;
      const Ainv_mtx& m = s.m(p);
      if (code == code_fam) {
        if (m.lainv.allocated() && v <= m.lainv.ubound() && m.lainv(v) >= 1) add(1.0, m.lainv(v), offset);
        return true;
      }
      // The mapped levels are read from the part of the array behind the first end values. With 10
      // levels, level 4 is found at position 14, so the array must reach that far.
      if (!m.ainv.allocated() || v + end > m.ainv.ubound()) return true;
      const double x = m.ainv(v + end);
      if (is_missing(x)) {
        missaction(c3 + 1);
      } else if (level_of(x) >= 1) {
        add(1.0, level_of(x), offset);
      }
      return true;
    }
    case code_grr:
    case code_snp: {
      // The genotype covariate of the record's individual for the term's marker.
      const double g = snp(v, c4, core_.marker_data);
      if (is_missing(g)) {
        missaction(c3 + 1);
      } else if (g != 0.0) {
        add(g, 1, offset);
      }
      return true;
    }
    case code_ref_condition:
      // The reference level gets no entry, so its rows are zero in this term; the other levels are
      // coded as usual.
      if (v != c4) aixfac(errh_, d_, 1, -1, v, size, 1.0, offset);
      return true;
    case code_ma1: {
      // Two neighbouring levels are coded for one row: level 3 passes on 3 and 4. With a zero
      // column entry the record number serves as the level.
      const std::int64_t p = c3 == 0 ? record_ : v;
      aixfac(errh_, d_, 1, -1, p, size, 1.0, offset);
      aixfac(errh_, d_, 1, -1, p + 1, size, 1.0, offset);
      return true;
    }
    case code_units: {
      if (size == 1) {
        add(static_cast<double>(record_), 1, offset);
        return true;
      }
      // Raises the units counter at most once per record and returns it. It is kept in the link
      // entry of the factor table, where the summary compares it with the declared number of
      // levels.
      const auto count = [&]() {
        std::int64_t& seen = last_record_[static_cast<std::size_t>(node)];
        if (seen != record_) {
          seen = record_;
          t_.inter(inter_link, node) += 1;
        }
        return t_.inter(inter_link, node);
      };
      if (c4 >= 1) {
        if (v != c4) return true;
        // The counter is raised even when the record number becomes the column, because the
        // summary needs it. If records 2, 5 and 9 meet the condition, a term as large as the data
        // uses columns 2, 5 and 9, and a shorter one 1, 2 and 3.
        const std::int64_t n = count();
        add(1.0, size == n_records_ ? record_ : n, offset);
      } else if (nlev >= 1) {
        if (v < 1) return true;
        add(1.0, count(), offset);
      } else {
        add(1.0, record_, offset);
      }
      return true;
    }
    default:
      break;
  }
  if (c4 == code_helmert) {
    aihelm(errh_, d_, v, size, 1.0, offset);
  } else {
    aixfac(errh_, d_, 1, -1, v, size, 1.0, offset);
  }
  return true;
}

// Follows the chain of left components down to its first data field or
// model function: a level condition there that the record does not meet
// means that the term no longer applies to the record.
bool Design_run::left_condition_excludes(std::int64_t node) {
  while (valid(node) && t_.nlev(node) == 0 && t_.inter(inter_left, node) > 0) node = t_.inter(inter_left, node);
  node = resolve(node);
  if (node == 0 || t_.inter(inter_code, node) != code_sat) return false;
  std::int64_t level = trait_;
  if (t_.nlev(node) >= 1) {
    const double x = data(t_.inter(inter_column, node) + 1);
    // A missing value does not count as an unmet condition, so the term still applies and its
    // missing values are noted during coding.
    if (is_missing(x)) return false;
    level = level_of(x);
  }
  return level != t_.inter(inter_argument, node);
}

// Codes one term for the current row by walking its tree of components. Left parts are queued
// while the right part is followed down to a leaf; each coded leaf is then multiplied into the
// entries so far. An excluded component takes back everything the term has added.
void Design_run::code_term(std::int64_t term, std::int64_t base) {
  // Entries past this mark belong to the term. Rewinding the entry count to it discards them.
  const std::int64_t first = d_.nentries;  // entries before the term
  std::int64_t span = 0;                   // product of the sizes of the components coded so far
  bool excluded = false;
  bool first_component = true;
  pending_.clear();
  std::int64_t node = term;
  // Settled before the walk because right components are coded first: a missing value there would
  // otherwise mark the row although the condition on the left rules the term out.
  if (valid(node) && t_.nlev(node) == 0 && t_.inter(inter_left, node) > 0 && left_condition_excludes(node))
    rec_.applies = false;

  while (true) {
    std::int64_t width = 0;
    bool leaf_done = false;
    while (valid(node) && t_.nlev(node) == 0 && t_.inter(inter_left, node) > 0) {
      // A negative entry is a condition on the left component: -3 lets through rows at level 3 and
      // excludes the others. A missing value leaves level 0, which meets no condition. When it is
      // met, the left part adds no columns and the walk goes on to the right.
      if (t_.inter(inter_left_levels, node) < 0) {
        const std::int64_t left = t_.inter(inter_left, node);
        std::int64_t level = 0;
        if (valid(left) && t_.inter(inter_code, left) == fcode_trait && t_.nlev(left) < 1) {
          level = std::min(trait_, t_.flevel(left));
        } else if (valid(left)) {
          const double x = data(t_.inter(inter_column, left) + 1);
          if (is_missing(x)) {
            missaction(t_.inter(inter_column, left) + 1);
          } else {
            level = level_of(x);
          }
        }
        if (level != -t_.inter(inter_left_levels, node)) {
          excluded = true;
          break;
        }
        // Nothing stands to the right of the condition, so meeting it is the whole component: a
        // single 1 in its first column.
        if (t_.inter(inter_right, node) <= 0) {
          add(1.0, 1, base + span);
          width = t_.flevel(node);
          leaf_done = true;
          break;
        }
        node = t_.inter(inter_right, node);
        continue;
      }
      if (static_cast<std::int64_t>(pending_.size()) >= max_pending) {
        eht_add(errh_, {.message = "issue forming the design matrix (" + std::to_string(term) + ", " +
                                   std::to_string(record_) + ")",
                        .etype = etype_error,
                        .terminate = true});
        return;
      }
      // The right component goes on at once and the left one waits, so the rightmost is coded
      // first and varies fastest.
      pending_.push_back(t_.inter(inter_left, node));
      node = t_.inter(inter_right, node);
    }
    if (excluded) break;
    const std::int64_t before = d_.nentries;
    // Later components are first written beyond the columns used so far, at base plus span, and
    // moved to their final place when combined.
    if (!leaf_done && !code_leaf(node, base + span, width)) {
      excluded = true;
      break;
    }
    if (errh_.terminate) return;
    if (!first_component) {
      // Combine the new component with the entries coded so far: the
      // components coded first vary fastest in the term's columns.
      const std::int64_t m = before - first;
      const std::int64_t n_new = d_.nentries - before;
      std::vector<std::pair<double, std::int64_t>>& combined = combined_;
      combined.clear();
      // Every earlier entry is paired with every new one, so 2 entries and 3 entries make 6
      // products.
      combined.reserve(static_cast<std::size_t>(m * n_new));
      for (std::int64_t e = before + 1; e <= d_.nentries; ++e) {
        // Gives the column within the new component. If the first component is 3 wide and coded at
        // 2, and the new one is coded at 3, the combined column is 2 + 3 * (3 - 1) = 8 within the
        // block.
        const std::int64_t j = d_.columns(e) - (base + span);
        for (std::int64_t p = first + 1; p <= before; ++p)
          combined.emplace_back(d_.values(p) * d_.values(e), d_.columns(p) + span * (j - 1));
      }
      // The products replace the parts they were made from, in the same slots, which is why they
      // are collected in a separate work space first.
      d_.nentries = first;
      const auto total = static_cast<std::int64_t>(combined.size());
      // Checks room for the products and one spare slot before the direct writes below, which do
      // not go through add and do not grow the table.
      if (d_.nentries + total + 1 > d_.values.size()) {
        dmt_reserve(errh_, d_, total);
        if (errh_.terminate) return;
      }
      for (const auto& [value, column] : combined) {
        d_.nentries += 1;
        d_.values(d_.nentries) = value;
        d_.columns(d_.nentries) = column;
      }
    }
    // Stride for the next component: sizes 3 and then 4 give 3 and then 12. It stays 0 until the
    // first component is coded, so that one lands directly at base.
    span = first_component ? width : span * width;
    first_component = false;
    // A product with an empty component is empty, so the remaining components could add nothing.
    // Missing values in them are therefore not looked at for this row.
    if (d_.nentries == first) break;  // nothing coded: the rest of the term is passed over
    if (pending_.empty()) break;
    node = pending_.back();
    pending_.pop_back();
  }
  if (excluded) {
    d_.nentries = first;
    // Drops the missing values noted by components coded before the exclusion and blocks further
    // ones, so a term that does not apply cannot remove the row.
    rec_ = Recorder{.count = 0, .slots = {}, .enabled = false, .applies = false};
  }
}

// Leaves the row with strictly rising columns. start is the number of entries before the row, so
// the response sits at start + 1. Sorting and merging are done when an overlaying term was coded;
// other rows are only checked.
bool Design_run::sort_and_check_row(std::int64_t start) {
  std::int64_t end = d_.nentries;
  if (sort_row_) {
    // Insertion sort that moves values and columns together; it does not pass start, so earlier
    // rows are untouched.
    for (std::int64_t i = start + 2; i <= end; ++i) {
      const double v = d_.values(i);
      const std::int64_t c = d_.columns(i);
      std::int64_t j = i - 1;
      while (j > start && d_.columns(j) > c) {
        d_.values(j + 1) = d_.values(j);
        d_.columns(j + 1) = d_.columns(j);
        --j;
      }
      d_.values(j + 1) = v;
      d_.columns(j + 1) = c;
    }
    // Merges equal columns by adding their values, in place. Columns 1, 3, 5, 5 with 1 and 0.5 in
    // column 5 become 1, 3, 5 with 1.5 there. The entry count is then lowered to the last one
    // kept.
    std::int64_t w = start;
    for (std::int64_t i = start + 1; i <= end; ++i) {
      if (w > start && d_.columns(w) == d_.columns(i)) {
        d_.values(w) += d_.values(i);
      } else {
        ++w;
        d_.values(w) = d_.values(i);
        d_.columns(w) = d_.columns(i);
      }
    }
    d_.nentries = end = w;
  }
  for (std::int64_t i = start + 2; i <= end; ++i) {
    // Equal columns fail as well as falling ones, so a coder that writes a column twice in a row
    // without an overlay stops the job here.
    if (d_.columns(i) <= d_.columns(i - 1)) {
      eht_add(errh_, {.message = "design matrix Problem: please report this job, with its data, to the library's "
                                 "maintainers",
                      .etype = etype_internal,
                      .terminate = true});
      return false;
    }
  }
  return true;
}

// Prepares what the loops rely on. The sizes are copied and checked first, since the later steps
// index the factor table up to nfact without further tests and resolving a node already needs the
// number of fields.
bool Design_run::set_up() {
  lbin_ = job_.lbin;
  n_records_ = job_.records_stored;
  n_traits_ = std::max<std::int64_t>(job_.ntrait, 1);
  policy_ = core_.missing_values;
  mv_mode_ = job_.mvterm;
  subset_ = job_.contrast_subset_number;
  n_tallied_ = std::min<std::int64_t>(lbin_, max_tallied_columns);
  if (t_.nfact > t_.flevel.ubound() || t_.nfact > t_.nlev.ubound() || t_.nfact > t_.inter.ubound2() ||
      t_.nfact > t_.faconst.ubound() || terms_.nfactp > terms_.neword.ubound()) {
    eht_add(errh_, {.message = "the factor table is shorter than its factor count", .etype = etype_internal});
    return false;
  }
  if (n_records_ < 0 || lbin_ < 0 || lbin_ > max_record_fields || n_traits_ > max_record_fields) {
    eht_add(errh_, {.message = "issue forming the design matrix (0, 0)", .etype = etype_error, .terminate = true});
    return false;
  }
  buf_.assign(static_cast<std::size_t>(lbin_ + 1), 0.0);
  last_record_.assign(static_cast<std::size_t>(t_.nfact + 1), 0);
  column_missing_.assign(static_cast<std::size_t>(n_tallied_ + 1), 0);
  skip_term_.assign(static_cast<std::size_t>(terms_.nfactp + 1), 0);
  is_mean_.assign(static_cast<std::size_t>(t_.nfact + 1), 0);
  for (std::int64_t f = 1; f <= t_.nfact; ++f)
    is_mean_[static_cast<std::size_t>(f)] = trimmed_factor_name(t_, f) == comm_.variable_name_mu ? 1 : 0;

  // Terms that reach a reference without a base factor get no columns.
  std::vector<std::int64_t> stack;
  for (std::int64_t i = 1; i <= terms_.nfactp; ++i) {
    const std::int64_t term = terms_.neword(i);
    if (!valid(term) || t_.nlev(term) != 0) continue;
    stack.assign(1, term);
    // The cap on the stack ends the walk if it outgrows the factor table: with 10 factors it stops
    // at 44 waiting nodes.
    while (!stack.empty() && stack.size() < static_cast<std::size_t>(4 * t_.nfact + 4)) {
      const std::int64_t n = stack.back();
      stack.pop_back();
      if (!valid(n)) continue;
      if (t_.inter(inter_code, n) == fcode_variance_model && t_.inter(inter_wrapped, n) == 0) {
        skip_term_[static_cast<std::size_t>(i)] = 1;
        break;
      }
      if (t_.nlev(n) == 0 && t_.inter(inter_left, n) > 0) {
        stack.push_back(t_.inter(inter_left, n));
        stack.push_back(t_.inter(inter_right, n));
      }
    }
  }
  resolved_.clear();
  // Starts at 0 so that a factor number is its own index.
  for (std::int64_t f = 0; f <= t_.nfact; ++f) resolved_.push_back(resolve_in_table(f));
  // Per-record counters of units nodes start from nothing at every fit.
  for (std::int64_t f = 1; f <= t_.nfact; ++f)
    if (t_.inter(inter_code, f) == code_units && t_.flevel(f) != 1) t_.inter(inter_link, f) = 0;

  // Column 1 is the response. Overlaying terms are not counted because they add to columns of the
  // terms before them: sizes 3, an overlay of 3, and 5 give 9 columns.
  out_.n_columns = 1;
  for (std::int64_t i = 1; i <= terms_.nfactp; ++i) {
    const std::int64_t term = terms_.neword(i);
    if (!valid(term) || skip_term_[static_cast<std::size_t>(i)] || t_.inter(inter_code, term) == fcode_and) continue;
    out_.n_columns += t_.flevel(term);
  }
  // The most rows there can be; rows dropped later only lower the count. At least one element is
  // allocated below even with no records.
  const std::int64_t rows = n_records_ * n_traits_;
  out_.row_weights.deallocate();
  if (!out_.row_weights.try_allocate(1, 1, 1, std::max<std::int64_t>(rows, 1), 0.0)) {
    eht_add(errh_, {.ecode = -999, .iv = rows});
    return false;
  }
  out_.row_records.deallocate();
  if (!out_.row_records.try_allocate(1, std::max<std::int64_t>(rows, 1), 0)) {
    eht_add(errh_, {.ecode = -999, .iv = rows});
    return false;
  }
  // Room for the first record only: its rows tell the width of a row, and
  // the whole table is then reserved once (reserve_after_first_record), so
  // no guess is allocated, filled and thrown away.
  dmt_setup(errh_, d_, rows, dmt_default_capacity, true);
  out_.n_rows = 0;
  if (errh_.terminate) return false;
  return set_up_offset();
}

// The offset variable: one data field whose value enters every row's linear
// predictor. A normal identity-link fit has no working variate to take it,
// so its rows carry y - offset as the response; other fits keep the offsets
// beside the rows for their GLM passes.
bool Design_run::set_up_offset() {
  // Released before the test for an offset, so a fit without one does not keep the values of an
  // earlier fit.
  out_.offsets.deallocate();
  offset_field_ = 0;
  subtract_offset_ = false;
  const std::int64_t f = core_.model_parse.offset_factor;
  if (f == 0) return true;
  const std::int64_t field = valid(f) ? t_.inter(inter_column, f) + 1 : 0;
  if (!valid(f) || t_.nlev(f) != 1 || field < 1 || field > lbin_) {
    eht_add(errh_, {.message = "the offset " + (valid(f) ? trimmed_factor_name(t_, f) : std::to_string(f)) +
                               " is not a data variable of one column",
                    .etype = etype_error,
                    .terminate = true});
    return false;
  }
  subtract_offset_ = job_.family_codes[0] == family_gaussian && job_.link_codes[0] == link_identity;
  if (subtract_offset_ && n_traits_ > 1) {
    eht_add(errh_, {.message = "an offset in a model of more than one trait is not available in this build",
                    .etype = etype_error,
                    .terminate = true});
    return false;
  }
  const std::int64_t rows = n_records_ * n_traits_;
  if (!out_.offsets.try_allocate(1, std::max<std::int64_t>(rows, 1), 0.0)) {
    eht_add(errh_, {.ecode = -999, .iv = rows});
    return false;
  }
  // Set last, after the checks and the allocation: a nonzero field is what tells run() to read and
  // store offsets.
  offset_field_ = field;
  return true;
}

void Design_run::run() {
  if (!set_up()) return;
  const Array2<std::int64_t>& recode = core_.sorted_labels;
  const Level_label_tables& labels = core_.level_labels;
  const bool multivariate = n_traits_ > 1;
  const std::int64_t weight_column = job_.ncol;
  std::int64_t& rows = out_.n_rows;

  for (record_ = 1; record_ <= n_records_; ++record_) {
    if (lbin_ >= 1) {
      // Reads into the buffer from slot 1 on, leaving slot 0 for the trait number.
      dst_read_row(core_.data_store, errh_, recode, buf_.data() + 1, record_, labels.l, labels.fllkey,
                   labels.sort_requested, lbin_);
      if (errh_.terminate) return;
    }
    for (trait_ = 1; trait_ <= n_traits_; ++trait_) {
      // Makes the trait readable as field 0, so a node whose column entry is -1 picks it up
      // through the ordinary field lookup.
      buf_[0] = static_cast<double>(trait_);
      const double y = response_value();
      if (errh_.terminate) return;
      y_missing_ = is_missing(y);
      mv_index_ = 0;
      if (y_missing_) {
        if (mv_mode_ >= 1) {
          mv_count_ += 1;
          mv_index_ = mv_count_;
          // The levels of the missing-value factor were fixed beforehand; one more missing
          // response than levels would be coded outside its block, so the job stops.
          if (!valid(mv_mode_) || mv_count_ > t_.flevel(mv_mode_)) {
            eht_add(errh_, {.message = "missing value miscount forming the design matrix (" + std::to_string(rows) +
                                       ", " + std::to_string(mv_count_) + ", " + std::to_string(mv_mode_) + ", " +
                                       std::to_string(valid(mv_mode_) ? t_.flevel(mv_mode_) : 0) + ")",
                            .etype = etype_error,
                            .terminate = true});
            return;
          }
        } else if (mv_mode_ != -1) {
          dropped_y_ += 1;
          // Drops stay balanced when they go through the traits in turn. With two traits both
          // missing, the first drop falls on trait 1 and the second on trait 2. If only trait 2 is
          // missing, drop 1 falls on trait 2 and is counted as uneven.
          if (multivariate && dropped_y_ % n_traits_ != trait_ % n_traits_) uneven_ += 1;
          continue;
        }
      }
      rows += 1;
      const std::int64_t start = d_.nentries;
      // Holds the number of entries before the row, so the row's own entries begin one further on.
      d_.row_start(rows) = start;
      out_.row_records(rows) = record_;
      double w = 1.0;
      if (weight_column >= 1) w = data(weight_column);
      // A missing weight becomes 0: the row is kept, without weight.
      if (is_missing(w)) w = 0.0;
      out_.row_weights(1, rows) = w;
      const double row_offset = offset_field_ >= 1 ? data(offset_field_) : 0.0;
      const bool offset_missing = offset_field_ >= 1 && is_missing(row_offset);
      // An infinite offset leaves no finite linear predictor.
      if (offset_field_ >= 1 && !offset_missing && !std::isfinite(row_offset) && !y_missing_) {
        eht_add(errh_, {.message = "the offset " + trimmed_factor_name(t_, core_.model_parse.offset_factor) +
                                   " is not finite in record " + std::to_string(record_),
                        .etype = etype_error,
                        .terminate = true});
        return;
      }
      if (offset_field_ >= 1) out_.offsets(rows) = offset_missing ? 0.0 : row_offset;
      // Must be the first entry of the row, since code below finds the response at start + 1. The
      // offset is not subtracted from a missing response, because the marker would then no longer
      // be recognised.
      add(subtract_offset_ && !y_missing_ && !offset_missing ? y - row_offset : y, 1, 0);
      row_missing_ = false;
      sort_row_ = false;
      // Last column used so far: after the response it is 1, and a term's column j goes to offset
      // + j.
      std::int64_t offset = 1;
      for (term_pos_ = 1; term_pos_ <= terms_.nfactp; ++term_pos_) {
        const std::int64_t term = terms_.neword(term_pos_);
        rec_ = Recorder{};
        if (!valid(term) || skip_term_[static_cast<std::size_t>(term_pos_)]) continue;
        const std::int64_t size = t_.flevel(term);
        const bool is_and = t_.inter(inter_code, term) == fcode_and;
        // An overlaying term writes over the last columns laid down instead of taking new ones.
        // With 13 columns used and a size of 4 its base is 9, so it adds to columns 10 to 13.
        const std::int64_t base = is_and ? offset - size : offset;
        const std::int64_t first = d_.nentries;
        if (is_and) {
          sort_row_ = true;
          code_term(t_.inter(inter_base, term), base);
          // The weight is stored as whole digits and a decimal exponent: 25 and 2 give 0.25. It is
          // formed in single precision and then widened, so 0.1 carries the rounding of a float.
          const double weight =
              static_cast<double>(static_cast<float>(t_.inter(inter_weight_digits, term)) *
                                  std::pow(10.0f, static_cast<float>(-t_.inter(inter_weight_exponent, term))));
          for (std::int64_t e = first + 1; e <= d_.nentries; ++e) d_.values(e) *= weight;
        } else {
          code_term(term, base);
          // Advances by the full size even if the term was excluded or had no entries, so that a
          // column means the same in every row.
          offset += size;
        }
        if (errh_.terminate) return;
        std::int64_t last_column = 0;
        // The largest column is searched for, since entries of a term need not be in rising order.
        for (std::int64_t e = first + 1; e <= d_.nentries; ++e) last_column = std::max(last_column, d_.columns(e));
        if (d_.nentries > first && last_column > base + size) {
          eht_add(errh_, {.message = "misspecification of model term " + trimmed_factor_name(t_, term) +
                                     ", actual number of levels exceeds the number declared [" +
                                     std::to_string(size) + "]",
                          .etype = etype_error,
                          .terminate = true,
                          .id = 1});
          eht_add(errh_, {.message = "after processing " + std::to_string(record_) + " of " +
                                     std::to_string(n_records_) + " records",
                          .etype = etype_continuation});
          return;
        }
        end_term_tally();
      }
      // Under policy 0 the row is dropped too, but reading goes on, so the summary can count the
      // missing values of the whole data before it stops the job.
      if (row_missing_ && policy_ < 1) {
        dropped_design_ += 1;
        if (mv_mode_ == -1 && multivariate) {
          // Keeps the row in its place and turns the response into a missing one, which preserves
          // the full set of traits per record.
          d_.values(start + 1) = missing_value;
        } else {
          // Undoes the row: the row count, its entries and its number among the missing responses
          // all go back, so the next row reuses them without a gap.
          rows -= 1;
          d_.nentries = start;
          if (y_missing_ && mv_mode_ >= 1) mv_count_ -= 1;
          if (multivariate && trait_ % n_traits_ != dropped_design_ % n_traits_) uneven_ += 1;
          continue;
        }
      }
      // A kept row with an observed response needs its offset.
      if (offset_missing && !y_missing_) {
        eht_add(errh_, {.message = "the offset " + trimmed_factor_name(t_, core_.model_parse.offset_factor) +
                                   " is missing in record " + std::to_string(record_),
                        .etype = etype_error,
                        .terminate = true});
        return;
      }
      if (!sort_and_check_row(start)) return;
    }
    // Done after the whole first record, so that the estimate covers all its traits.
    if (record_ == 1) reserve_after_first_record();
    if (errh_.terminate) return;
  }
  summary();
}

// The rows of a design are mostly alike: the first record's entries per row,
// times the rows still to come, is the table's size; rows that differ fall
// back on the growth rule of the appends.
void Design_run::reserve_after_first_record() {
  const std::int64_t rows_so_far = out_.n_rows;
  // Average entries per row, rounded up: 15 entries in 2 rows give 8.
  const std::int64_t per_row = rows_so_far > 0 ? (d_.nentries + rows_so_far - 1) / rows_so_far : 1;
  const std::int64_t rows_left = (n_records_ - 1) * n_traits_;
  if (per_row <= 0 || rows_left <= 0) return;
  // One row more: a row is coded with transient entries (the parts of an
  // interaction before they are combined) and the end marker needs a slot.
  if (per_row > (std::numeric_limits<std::int64_t>::max() - d_.nentries) / (rows_left + 1)) return;
  // With 8 entries per row, 100 records and 2 traits, 198 rows are left and room is reserved for 8
  // * 199 = 1592 entries.
  dmt_reserve(errh_, d_, per_row * (rows_left + 1));
}

// Runs after the last record, and not at all when an earlier error ended the loops. It reports
// what was missing, stops the job where the policy demands it, and then trims and closes the
// design table, so the checks on counts see the final number of rows.
void Design_run::summary() {
  const bool multivariate = n_traits_ > 1;
  if (any_recorded_) {
    std::string names;
    std::int64_t total = 0;
    const std::int64_t last = std::min(lbin_, t_.nfact);
    for (std::int64_t f = 1; f <= last; ++f) {
      if (t_.nlev(f) < 1) continue;
      const std::int64_t c0 = t_.inter(inter_column, f) + 1;
      if (c0 < 1 || c0 > n_tallied_) continue;
      std::int64_t count = 0;
      // A variable of several fields is charged with the missing values of all its tallied fields.
      for (std::int64_t j = 0; j < t_.nlev(f) && c0 + j <= n_tallied_; ++j)
        count += column_missing_[static_cast<std::size_t>(c0 + j)];
      if (count == 0) continue;
      total += count;
      if (!names.empty()) names += ' ';
      names += trimmed_factor_name(t_, f);
    }
    // Policy 0 makes missing design values an error. The same holds when the response is known to
    // have missing values and some of them coincided with missing design values.
    const bool stops = policy_ == 0 || (core_.y_missing_values && met_missing_y_);
    eht_add(errh_, {.message = std::to_string(total) + " missing value(s) detected in the design variables: " + names,
                    .etype = stops ? etype_error : etype_notice,
                    .terminate = stops});
    if (met_missing_y_)
      eht_add(errh_, {.message = "not counting instances where the response (Y) was also missing",
                      .etype = etype_continuation});
    if (policy_ == 0) {
      eht_add(errh_, {.message = "you should set the missing value options if you wish missing values handled "
                                 "differently",
                      .etype = etype_continuation,
                      .terminate = true});
    } else if (policy_ >= 1) {
      eht_add(errh_, {.message = covariate_missing_ ? "they were treated as zeros, this may be reasonable if all "
                                                      "covariates involved are centred"
                                                    : "they were treated as zeros",
                      .etype = etype_continuation});
    } else if (dropped_design_ >= 1) {
      if (multivariate && mv_mode_ == -1) {
        eht_add(errh_, {.message = "the analysis records involved have been annulled by converting the response (Y) "
                                   "to a missing value.",
                        .etype = etype_continuation});
      } else {
        eht_add(errh_, {.message = "the analysis records involved have been excluded from analysis",
                        .etype = etype_continuation});
        eht_add(errh_, {.message = std::to_string(dropped_design_) +
                                   " records were dropped because of missing values in design variables",
                        .etype = etype_warning});
        if (multivariate) {
          eht_add(errh_, {.message = "it is not safe to remove missing values with a multivariate analysis because "
                                     "the residual structure (units.Traits) may be destroyed",
                          .etype = etype_warning});
          eht_add(errh_, {.message = "whole data records should be deleted instead", .etype = etype_continuation});
        }
      }
    }
    if (dropped_y_ >= 1)
      eht_add(errh_, {.message = std::to_string(dropped_y_) +
                                 " analysis records were dropped because the response variable was missing",
                      .etype = etype_notice});
    if (uneven_ >= 1) {
      eht_add(errh_, {.message = "dropped records were not evenly distributed across the traits",
                      .etype = etype_warning});
      eht_add(errh_, {.message = "this will miss-align the residuals to any multivariate R structure that might be "
                                 "fitted [" + std::to_string(uneven_) + "]",
                      .etype = etype_continuation});
      if (dropped_y_ >= 1)
        eht_add(errh_, {.message = "include the model term \"mv\" to restore the balance by estimating these missing "
                                   "values",
                        .etype = etype_continuation});
    }
  } else if (met_missing_y_) {
    // Reached when no row was marked, so the missing design values that were noticed all came with
    // a missing response and had no effect on which rows were kept.
    eht_add(errh_, {.message = "missing values were detected in the design variables and were treated as zeros",
                    .etype = etype_warning});
    eht_add(errh_, {.message = "they were all associated with missing values in the response variable",
                    .etype = etype_continuation});
  }
  if (pow_count_ >= 1)
    eht_add(errh_, {.message = "in " + std::to_string(pow_count_) +
                               " instances the pow() terms have generated missing values which are treated as zero",
                    .etype = etype_warning});
  if (errh_.terminate) return;

  for (std::int64_t i = 1; i <= terms_.nfactp; ++i) {
    const std::int64_t term = terms_.neword(i);
    if (!valid(term) || t_.inter(inter_code, term) != code_units || t_.flevel(term) == 1) continue;
    // The counter can pass the declared size, for instance 7 units met where 5 were declared. It
    // is compared here because the total is known only after the last record.
    if (t_.inter(inter_link, term) > t_.flevel(term)) {
      eht_add(errh_, {.message = "inconsistent number of levels declared for " + trimmed_factor_name(t_, term) +
                                 std::to_string(t_.flevel(term)) + " levels declared but " +
                                 std::to_string(t_.inter(inter_link, term)) + " are present",
                      .etype = etype_error,
                      .terminate = true});
      return;
    }
  }
  const std::int64_t rows = out_.n_rows;
  // Rows dropped for missing values leave the row table longer than needed.
  if (!d_.row_start.allocated() || d_.row_start.size() != std::max<std::int64_t>(rows, 0)) {
    // Cuts the row table to the exact number of rows, keeping its contents, before dmt_finalise
    // closes the table.
    reallocate_integer_i8b_1d(errh_, d_.row_start, {.n = std::max<std::int64_t>(rows, 0), .keep = true, .exact = true});
    if (errh_.terminate) return;
  }
  dmt_finalise(d_);
  if (rows == 1 || rows == 0) {
    eht_add(errh_, {.message = rows == 1 ? "only 1 record included in the design matrix"
                                         : "no records included in the design matrix",
                    .etype = etype_error,
                    .terminate = true});
    return;
  }
  // With rows removed, a GLM fit goes on only if the remaining rows are a whole multiple of the
  // records: 100 records with 2 traits pass with 200 rows and fail with 199.
  if (policy_ < 0 && glm_ && n_records_ > 0 && rows % n_records_ != 0) {
    eht_add(errh_, {.message = "the option to remove missing values may not be used with GL(M)M models",
                    .etype = etype_error,
                    .terminate = true});
    eht_add(errh_, {.message = "full records with missing values in the design variables should be dropped",
                    .etype = etype_continuation,
                    .terminate = true});
  }
}

}  // namespace

void aidsgn(Error_handler& errh, Communication& comm, const Design_view& core, bool glm) {
  Frame frame(errh, "AIDSGN");
  // A new object for each call, so counters and flags start from zero; the rows themselves live in
  // the caller's view and outlast it.
  Design_run run(errh, comm, core, glm);
  run.run();
}

}  // namespace tarvex
