// The model-term summary table: one row per factor of the factor table
// (one per field of a grouped variable), showing its number, name and size
// with, by kind, the missing and zero counts and statistics of its data
// field, the components of an interaction or a short description. The
// table goes to the listing, or to the debug channel when the job asks for
// the data summary there; the wide layout serves jobs of 100,000 records
// and more. Names are cut by the widths of the layout.
#include <string>
#include <vector>

#include "debug_categories.hpp"
#include "debug_utilities.hpp"
#include "design/aidsum_context.hpp"
#include "design/is_term_call.hpp"
#include "file_units.hpp"
#include "text_output.hpp"

namespace tarvex {

namespace {

// The threshold has two uses: aidsum_summary_destination compares the record count with it, and
// covariate_columns() compares the missing and zero counts of one field. A count of 100000 fills
// all six places of an i6 column and would run into its neighbour.
constexpr std::int64_t wide_from_records = 100000;
constexpr std::int64_t code_pedigree = -1;
constexpr std::int64_t code_mv = -4;
constexpr std::int64_t code_distinct = -5;
constexpr std::int64_t code_ma1 = -6;
constexpr std::int64_t code_polynomial = -7;
constexpr std::int64_t code_units = -9;
constexpr std::int64_t code_dev = -10;
constexpr std::int64_t code_legendre = -13;
constexpr std::int64_t code_sin = -16;
constexpr std::int64_t code_cos = -17;
constexpr std::int64_t code_mbf = -24;
constexpr std::int64_t code_qtl = -26;
constexpr std::int64_t code_helmert = -29;
constexpr std::int64_t code_pow = -30;
constexpr std::int64_t code_bisquare = -31;
constexpr std::int64_t code_vec = -32;
constexpr std::int64_t code_mdz = -34;
constexpr std::int64_t code_mdf = -35;
constexpr std::int64_t code_grr = -38;
constexpr std::int64_t code_snp = -39;
constexpr std::int64_t code_half_sib = -42;
constexpr std::int64_t code_ref_condition = -44;
// The first number that no longer fits an i4 column; 9999 is the last that does.
constexpr std::int64_t large_value = 10000;
// The first size that no longer fits an i6 column.
constexpr std::int64_t large_interaction = 1000000;
constexpr std::int64_t many_missing = 1000;

using Items = std::vector<Fortran_value>;

// Appends values one by one (an initializer list of numbers draws false
// "may be used uninitialized" warnings from GCC 12 at -O3).
template <typename... V>
void append(Items& items, const V&... v) {
  (items.emplace_back(v), ...);
}

// Writes the table rows of one factor. It keeps references to the context and the destination, so
// both must outlive it; aidsum_summary_rows uses it as a temporary within one call. write() picks
// one of four paths, and the remaining methods are row layouts or helpers for these.
class Rows {
 public:
  // The column row of the factor table counts fields from 0, hence the + 1. t_ is declared before
  // f_ and size_, so it is already bound when their initializers read it.
  Rows(const Aidsum_context& c, const Summary_destination& d, std::int64_t k)
      : c_(c), d_(d), t_(c.core.factors), k_(k), f_(t_.inter(inter_column, k) + 1), size_(t_.flevel(k)) {}
  void write();

 private:
  const Aidsum_context& c_;
  const Summary_destination& d_;
  const Factor_tables& t_;
  std::int64_t k_, f_, size_;

  const std::string& name() const { return t_.facnam.a(k_); }
  // Empty for a number outside 1 to nfact, so an interaction can be printed even when one side
  // refers to no factor.
  std::string name_of(std::int64_t j) const { return j >= 1 && j <= t_.nfact ? t_.facnam.a(j) : std::string(); }
  bool on_field() const { return c_.field_ok(f_); }
  // Dereferences the unit without a test; write() returns beforehand when there is none.
  void out(std::string_view format, const Items& items) const { fu_write_formatted(*d_.unit, format, items); }

  // S rows: k, name, size, then optionally counts and three or four statistics of field g.
  void s_row(int stats, std::int64_t g) const {
    Items items{k_, name(), size_};
    if (stats > 0) {
      // For a field outside the summary the context returns zeros, so a row is still complete. Any
      // stats value above 0 other than 4 leaves out the standard deviation.
      append(items, c_.missing(g), c_.zeros(g), c_.min_non0(g), c_.mean(g), c_.max_non0(g));
      if (stats == 4) items.emplace_back(c_.std_devn(g));
    }
    // The item list may be shorter than the format: Fortran output stops at the first descriptor
    // left without a value, so one format serves the rows with no, three or four statistics.
    out(d_.wide ? "(i4,1x,a15,3i8,g12.4,g10.4,2g11.4,2I8)" : "(i4,1x,a15,3i6,g12.4,g10.4,2g11.4,I6,I6)", items);
  }
  void s_plain() const { s_row(0, 0); }
  // F rows: k, name, size, then optionally the counts and the rounded range.
  void f_row(bool stats) const {
    Items items{k_, name(), size_};
    if (stats)
      append(items, c_.missing(f_), c_.zeros(f_), nearest_whole(c_.min_non0(f_)), c_.mean(f_),
             nearest_whole(c_.max_non0(f_)));
    out(d_.wide ? "(i4,1x,a15,3i8,I7,F11.4,I11,4x,2I8)" : "(i4,1x,a15,3i6,I7,F11.4,I11,4x,I6,I6)", items);
  }
  void t_row(const std::string& text) const {
    out(d_.wide ? "(I4,1x,A15,I8,1x,A)" : "(I4,1x,A15,I6,1x,A)", {k_, name(), size_, text});
  }
  void described(std::int64_t shown, const std::string& description) const {
    // From 10000 on the number needs more than i4, which Fortran would fill with asterisks; the
    // name gives up width, from 25 to 14 characters, for an i7 column.
    if (shown >= large_value) {
      out("(i4, 1x, a14, i7, a14)", {k_, name(), shown, description});
    } else {
      out("(i4, 1x, a25, i4, a14, i5)", {k_, name(), shown, description});
    }
  }
  void function_of_factors() const;
  void interaction() const;
  void variable() const;
  void covariate_columns() const;
};

// Rows of terms without fields of their own (nlev 0) whose code is not positive. The first switch
// holds the kinds that write their row and return; the second only chooses the size and
// description that described() prints at the end.
void Rows::function_of_factors() const {
  const std::int64_t code = t_.inter(inter_code, k_);
  switch (code) {
    case fcode_spline:
      if (on_field()) {
        s_row(4, f_);
      } else {
        s_plain();
      }
      return;
    case code_distinct:
      if (on_field()) {
        s_row(3, f_);
      } else if (f_ > c_.n_fields) {
        // A field number above the data fields packs two variable numbers as a + 1000 b: 5003
        // gives a = 3 and b = 5. This can be undone only while a stays below 1000.
        const std::int64_t a = f_ % 1000, b = f_ / 1000;
        out("(i4, 1x, a23, i6, i3, i6, 1x, a, 1x, a)", {k_, name(), size_, a, b, c_.name(a), c_.name(b)});
      } else {
        s_plain();
      }
      return;
    case code_polynomial:
    case code_legendre:
    case code_dev:
      if (on_field()) {
        s_row(3, f_);
      } else {
        s_plain();
      }
      return;
    case code_bisquare: {
      const std::int64_t a = f_ % 1000, b = f_ / 1000;
      out("(i4, 1x, a23, i6, i3, i6, 1x, a, 1x, a)", {k_, name(), size_, a, b, c_.name(a), c_.name(b)});
      return;
    }
    case fcode_at:
      out("(i4, 1x, a25, i4, a14, i5)", {k_, name(), std::int64_t{1}, std::string(" True If trait")});
      return;
    default:
      break;
  }
  // What is shown for a code that no case below handles: the term's own size and a placeholder
  // text.
  std::int64_t shown = size_;
  std::string description = " Mystery";
  switch (code) {
    case fcode_known_matrix: {
      const std::int64_t c4 = t_.inter(inter_argument, k_);
      shown = c_.core.fit_job.pedigree_size;
      description = " Second effect";
      // From 2 on, the argument selects matrix c4 + 1, so c4 = 2 means matrix 3, the first after
      // the two ids every job registers. A matrix beyond those held shows 0 rows.
      if (c4 >= 2) {
        const Ainv_mtxs& s = c_.core.fit_job.known_matrices;
        shown = c4 + 1 <= s.mused && c4 + 1 <= s.m.ubound() ? s.m(c4 + 1).nrow : 0;
        const Array1<std::string>& names = c_.core.variance_class_names;
        // The class names are indexed by the negated matrix number: c4 = 2 looks up -3. Outside
        // the bounds of that array the default description stays.
        const std::int64_t cls = -(c4 + 1);
        if (names.allocated() && cls >= names.lbound() && cls <= names.ubound()) description = names(cls);
      }
      break;
    }
    case code_mv: description = " Missing values"; break;
    case code_ma1: description = " Moving Average"; break;
    case fcode_trait: {
      // The mean term shares the trait code and is told apart by its name alone; it counts as one
      // level however many traits there are. With three traits, another term of this code shows 3.
      const bool mu = c_.name(k_) == c_.comm.variable_name_mu;
      shown = mu ? 1 : c_.n_traits;
      description = c_.n_traits >= 2 && !mu ? " Traits/Variates" : " Constant Term";
      break;
    }
    case code_units: shown = c_.n_records; description = " Units"; break;
    case code_snp: description = " Zero"; break;
    case code_vec: description = "vec()"; break;
    default: break;
  }
  described(shown, description);
}

void Rows::interaction() const {
  const std::int64_t a = t_.inter(inter_left, k_), b = t_.inter(inter_right, k_);
  const std::int64_t s3 = t_.inter(inter_left_levels, k_), s4 = t_.inter(inter_right_levels, k_);
  const auto size_of = [&](std::int64_t j) { return j >= 1 && j <= t_.nfact ? t_.flevel(j) : 0; };
  // No level counts are stored with the term, so the present sizes of the two components are shown
  // instead.
  if (s3 == 0) {
    out("(i4, 1x, a25, i4, i3, 1x, a10, ':', 2i4, 1x, a15, ':', i5)",
        {k_, name(), size_, a, name_of(a), size_of(a), b, name_of(b), size_of(b)});
    return;
  }
  // A negative left count is printed without its sign. The right side is left out when the term
  // has no right component.
  if (s3 < 0 || size_of(a) < 1) {
    Items items{k_, name(), size_, a, name_of(a), std::abs(s3)};
    if (b >= 1) append(items, b, name_of(b), std::abs(s4));
    out("(i4, 1x, a23, i6, i3, 1x, a8, ':', i6, i4, 1x, a15, ':', i6)", items);
    return;
  }
  const Items items{k_, name(), size_, a, name_of(a), s3, b, name_of(b), s4};
  // Each wider size column takes its places from the name: 25 + 4, 23 + 6 and 21 + 8 all make 29,
  // so the components start at the same position in all three layouts.
  if (size_ < large_value) {
    out("(i4, 1x, a25, i4, i3, 1x, a10, ':', 2i4, 1x, a15, ':', i5)", items);
  } else if (size_ < large_interaction) {
    out("(i4, 1x, a23, i6, i3, 1x, a8, ':', i6, i4, 1x, a15, ':', i6)", items);
  } else {
    out("(i4, 1x, a21, i8, i3, 1x, a8, ':', i7, i3, 1x, a15, ':', i7)", items);
  }
}

// One row per field of the group, with the factor's number and name repeated; a variable with nlev
// below 1 is treated as having one field.
void Rows::covariate_columns() const {
  const std::int64_t m = std::max<std::int64_t>(t_.nlev(k_), 1);
  for (std::int64_t j = 1; j <= m; ++j) {
    const std::int64_t g = f_ + j - 1;
    const std::string description = covariate_column_description(c_, k_, j);
    const std::int64_t miss = c_.missing(g), zero = c_.zeros(g);
    Items items{k_, name()};
    const char* format = nullptr;
    if (description == "Covariate") {
      format = "(i4, 1x, a20, 1x, 2i6, 4g11.4, 2i6)";
    } else {
      items.emplace_back(description);
      // The layouts trade description width for count width. Name, description and counts take 33
      // places in each, as in the covariate layout, so the statistics line up. With very large
      // counts the description is cut to three characters, "Weight" to "Wei".
      format = miss + zero >= wide_from_records ? "(i4, 1x, a14, a3, i8, i8, 4g11.4, 2i6)"
               : miss < many_missing            ? "(i4, 1x, a15, a8, i4, i6, 4g11.4, 2i6)"
                                                : "(i4, 1x, a14, a7, i6, i6, 4g11.4, 2i6)";
    }
    append(items, miss, zero, c_.min_non0(g), c_.mean(g), c_.max_non0(g), c_.std_devn(g));
    out(format, items);
  }
}

// Rows of variables with nlev other than 0. Kinds with their own layout are settled by code; what
// remains is sorted below into factors and covariates.
void Rows::variable() const {
  const std::int64_t code = t_.inter(inter_code, k_);
  const std::int64_t c4 = t_.inter(inter_argument, k_);
  switch (code) {
    case code_ma1:
    case code_distinct:
    case code_polynomial:
    case code_mbf:
    case code_mdz:
    case fcode_at:
      s_row(3, f_);
      return;
    case code_pedigree:
      out(d_.wide ? "(i4, 1x, a12, '!P ', 3i8, i7, i11, i11, 2i8)" : "(i4, 1x, a12, '!P ', 3i6, i7, i11, i11, i6, i6)",
          {k_, name(), c_.core.fit_job.pedigree_size, c_.missing(f_), c_.zeros(f_),
           static_cast<std::int32_t>(nearest_whole(c_.min_non0(f_))), static_cast<std::int32_t>(nearest_whole(c_.mean(f_))),
           static_cast<std::int32_t>(nearest_whole(c_.max_non0(f_)))});
      return;
    case code_bisquare:
      s_plain();
      return;
    case fcode_known_matrix:
      f_row(false);
      return;
    case code_units:
      s_row(c4 != 0 ? 4 : 3, f_);
      return;
    case fcode_subset:
    case fcode_group: {
      std::string text = "GROUPed factor";
      if (code == fcode_subset) {
        // With three fields, a link of 2 and c4 = 3, a size of 12 exceeds the count, so the fields
        // carry levels and the text says factor variables; a size of 3 means one equation per
        // field, hence variates.
        const std::int64_t count = t_.inter(inter_link, k_) >= 1 ? c4 : 1;
        text = t_.nlev(k_) < 2 ? "SUBSET of factor levels"
               : count < size_ ? "SUBSET of factor variables"
                               : "SUBSET of variates";
      }
      t_row(text);
      return;
    }
    case fcode_fam:
    case code_mdf:
      out(d_.wide ? "(i4,1x,a15,3i8,I7,F11.4,I11,4x,2I8)" : "(i4,1x,a15,3i6,I7,F11.4,I11,4x,I6,I6)",
          {k_, name(), size_, c_.missing(f_)});
      return;
    case fcode_variance_model:
      f_row(false);
      return;
    case code_sin:
    case code_cos:
      out("(i4, 1x, a25, i4, a14, f10.3)",
          {k_, name(), std::int64_t{1}, std::string(code == code_sin ? "Sine" : "Cosine"), t_.faconst(k_)});
      return;
    case code_pow:
      // The argument holds the power times 1000, so 2000, the square, is shown as 2.
      out("(i4, 1x, a25, i4, a14, f10.3)",
          {k_, c_.name(k_), c4 / 1000, std::string("Offset"), t_.faconst(k_)});
      return;
    case fcode_contrast_fixed:
      out("(i4, 1x, a15, a8, i4, i6, 4g11.4, 2i6)",
          {k_, name(), std::string("Contrast"), c_.missing(f_), c_.zeros(f_), c_.min_non0(f_), c_.mean(f_),
           c_.max_non0(f_), c_.std_devn(f_)});
      return;
    case code_grr:
      out("(i4, 1x, a25, i4, a14, f10.3)", {k_, name(), std::int64_t{1}, std::string(" SNP")});
      return;
    case code_half_sib:
    case code_ref_condition:
      out("(i4, 1x, a14, a13)", {k_, name(), std::string(code == code_half_sib ? "HS Condition" : "Ref Factor")});
      return;
    case code_qtl: {
      // The two flanking marker fields that the design rows read, their
      // weights and the weighted mean of the two fields.
      const Array2<double>& q = c_.core.design_rows.qtl_intervals;
      // The interval table is allocated when the second pass places a qtl() term, so it may be
      // absent or too narrow for k; the weights then show as 0.
      const bool held = q.allocated() && k_ <= q.ubound2();
      const double left = held ? q(2, k_) : 0.0;
      const double right = held ? q(4, k_) : 0.0;
      // The second pass has set the column row to the field before the left flank. For a group
      // starting at field 10 and a position between its second and third markers the row holds 10,
      // so a = 11 and the right flank is 12. Past the last marker a + 1 lies outside the group,
      // but its weight is 0.
      const std::int64_t a = t_.inter(inter_column, k_) + 1;
      out("(i4, 1x, a20, 1x, i6, g11.4, i6, 2g11.4)",
          {k_, name(), a, left, a + 1, right, left * c_.mean(a) + right * c_.mean(a + 1)});
      return;
    }
    default:
      break;
  }
  if (c4 == -1 || c4 == code_helmert) {
    f_row(on_field());
    return;
  }
  // A single field with two or more levels is a factor, so its range is printed as whole level
  // codes.
  if (t_.nlev(k_) == 1 && size_ >= 2) {
    f_row(true);
    return;
  }
  covariate_columns();
}

void Rows::write() {
  if (!d_.unit) return;
  const std::int64_t code = t_.inter(inter_code, k_);
  // Tested before nlev and the sign of the code, so that these terms get the short row whatever
  // those hold.
  if (is_term_call(c_.comm, name(), "link") || code == fcode_and) {
    s_plain();
  } else if (t_.nlev(k_) == 0 && code > 0) {
    interaction();
  } else if (t_.nlev(k_) == 0) {
    function_of_factors();
  } else {
    variable();
  }
}

}  // namespace

// The listing wins when both outputs are possible. With neither, unit stays empty, and the header
// and rows print nothing.
Summary_destination aidsum_summary_destination(const Aidsum_context& c, const Error_handler& errh) {
  Summary_destination d;
  d.wide = c.n_records >= wide_from_records;
  if (c.core.brief < 1 && c.comm.output_to_file) {
    d.unit = unit_listing;
  } else if (debug_dump(errh.debug_level, "DATA_SUMMARY")) {
    d.unit = debug_channel();
    d.debug = true;
  }
  return d;
}

// Takes the same destination as the rows, since the titles are spaced for the column widths that
// d.wide selects there.
void aidsum_summary_header(const Summary_destination& d) {
  if (!d.unit) return;
  fu_write_formatted(*d.unit,
                     d.wide ? "(/, '  Model term', 10x, '  Size   #miss   #zero   MinNon0    Mean      MaxNon0  StndDevn')"
                            : "(/, '  Model term', 10x, 'Size #miss #zero   MinNon0    Mean      MaxNon0  StndDevn')",
                     {});
}

// Call it after the second pass has dealt with factor k: that pass sets sizes, column rows and
// qtl() weights that are read here.
void aidsum_summary_rows(const Aidsum_context& c, const Summary_destination& d, std::int64_t k) {
  Rows(c, d, k).write();
}

}  // namespace tarvex
