// aiddis: one pass over the records gathers, for every data variable that
// the model reads, the counts per level of a factor, and for a covariate
// the counts of present values, a 75-bin histogram on a scale that puts the
// range in 37 to 75 bins, and the sums of every pair of covariate columns
// over the records where both are present (pairwise-complete moments). A
// second pass prints each variable: constant values, factor level tables or
// the distribution of cell counts, covariate statistics with the histogram
// chart, and the correlations of each covariate with the earlier ones. A
// variable read again under another name reuses the correlations already
// formed. The work data live only for the call.
#include "design/aiddis.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numerics/packed_storage.hpp"
#include "output_tables/prhist.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Compared exactly with the values read, so a missing cell must hold this very number.
constexpr double missing_value = -1e-37;
constexpr std::int64_t variate_slots = 76;  // present values, then 75 bins
constexpr std::int64_t n_bins = 75;
// Characters given to each covariate name in names_; the headings of the correlation lines are cut
// out in steps of this size.
constexpr std::int64_t names_step = 16;
constexpr std::int64_t level_table_limit = 39;
// Must agree with the repeat count in the format "(5(f10.5,i6))", as levels_per_line must with
// "10i7".
constexpr std::int64_t pairs_per_line = 5;
constexpr std::int64_t levels_per_line = 10;
constexpr std::int64_t many_present = 249;
// The single-precision constant is widened, so the limit is not exactly the double 1e-12. The same
// holds for bin_offset.
constexpr double tiny_ss = double(1e-12f);
// The minimum of a column lands at 1.1, which truncates to bin 1. The extra 0.1 keeps small
// rounding errors from pushing a value into the bin below.
constexpr double bin_offset = double(1.1f);

// Sums of one pair of covariate columns (i >= j) over the records where
// both are present; after conversion, s1 holds r and s2, s3, s4 hold Sjj,
// Sij and Sii.
struct Pair_sums {
  double n = 0.0, sj = 0.0, sjj = 0.0, si = 0.0, sij = 0.0, sii = 0.0;
  // Guards against a second conversion, which would take r and the centred sums for raw sums.
  bool converted = false;
};

// Each step leads towards the interval 37 to 75 without jumping over it: doubling a value below 37
// stays below 74, and halving one above 75 stays above 37.5. A range of 3 goes 3, 30, 60 and
// returns 20; a range of 200 goes 200, 100, 50 and returns 0.25. A zero, negative or very small
// range keeps the scale 1. The guard bounds the loop for any input.
double bin_scale(double range) {
  double w = 1.0;
  for (int guard = 0; guard < 4000; ++guard) {
    const double rw = range * w;
    if (rw > 500.0) {
      w *= double(0.1f);
    } else if (rw > 75.0) {
      w *= 0.5;
    } else if (rw < 1e-4) {
      break;
    } else if (rw < 5.0) {
      w *= 10.0;
    } else if (rw < 37.0) {
      w *= 2.0;
    } else {
      break;
    }
  }
  return w;
}

// Holds the work of one call. The steps depend on each other: blocks lays out the slots and so
// fixes the array sizes, data_pass fills counts_ and pairs_, and the printing methods read them.
// Printing turns pair sums into correlations in place, so no record may be added after it has
// begun.
class Summary {
 public:
  Summary(Error_handler& errh, const Aiddis_args& a) : errh_(errh), a_(a), t_(*a.factors) {}
  void run();

 private:
  Error_handler& errh_;
  const Aiddis_args& a_;
  const Factor_tables& t_;
  std::int32_t unit_ = 0;
  std::int64_t n_fields_ = 0;
  // All are indexed by field from 1. start_ is 0 for a field without a block, positive for the
  // first slot of a factor and negative for that of a covariate column. index_ numbers the
  // covariate columns from 1, and size_ is the number of levels of a factor.
  std::vector<std::int64_t> index_, start_, size_;  // per field
  std::vector<double> scale_;
  Array1<std::int64_t> counts_;  // slots 1.., with a spare one
  Array1<Pair_sums> pairs_;      // packed lower triangle of the covariate columns
  std::string names_;
  std::int64_t names_pos_ = 0;

  bool takes_part(std::int64_t k) const { return t_.nlev(k) != 0 && t_.inter(inter_code, k) >= 0; }
  // A term whose nlev equals its flevel is handled as a covariate with nlev columns; any other is
  // handled as a factor.
  bool is_variate(std::int64_t k) const { return t_.nlev(k) == t_.flevel(k); }
  // Rows 1, 2 and 3 are printed as minimum, mean and maximum. A summary that is not allocated, or
  // a field outside it, gives 0 instead of an invalid access.
  double stat(std::int64_t row, std::int64_t f) const {
    const Array2<double>& s = *a_.column_summary;
    return s.allocated() && f >= 1 && f <= s.ubound2() ? s(row, f) : 0.0;
  }
  std::int64_t zeros(std::int64_t f) const {
    const Array1<std::int64_t>& z = *a_.zero_counts;
    return z.allocated() && f >= 1 && f <= z.ubound() ? z(f) : 0;
  }
  std::int64_t slot(std::int64_t p) const { return counts_(p); }
  // Returns a reference into pairs_, so changes made through it are kept for later calls.
  Pair_sums& pair(std::int64_t i, std::int64_t j) { return pairs_(packed_lower(i, j)); }
  void write(std::string_view format, const std::vector<Fortran_value>& items) {
    fu_write_formatted(unit_, format, items);
  }

  bool blocks(std::int64_t& slots, std::int64_t& variates);
  bool data_pass();
  void print_variate_column(const std::string& name, std::int64_t m);
  Pair_sums& correlation(std::int64_t i, std::int64_t j);
  void print_factor(const std::string& name, std::int64_t k, std::int64_t p);
  void cell_count_distribution(std::int64_t p, std::int64_t levels);
};

bool Summary::blocks(std::int64_t& s, std::int64_t& n) {
  // Slots are numbered from 1, which leaves 0 free to mean "no block" and lets the sign tell the
  // kinds apart. A factor of 3 levels takes slots 1 to 4; a covariate column after it starts at 5,
  // is stored as -5 and takes 76 slots, up to 80.
  s = 1;
  n = 0;
  for (std::int64_t k = 1; k <= t_.nfact; ++k) {
    if (!takes_part(k)) continue;
    const std::int64_t f = t_.inter(inter_column, k) + 1;
    // The column number counts from 0 and the fields from 1, hence the added 1. A field that
    // already has a block keeps it, so its values are not counted twice when a second name reads
    // it.
    if (f < 1 || f > n_fields_ || start_[static_cast<std::size_t>(f)] != 0) continue;
    if (is_variate(k)) {
      // Columns that would run past the last field are cut off here, and run() applies the same
      // cut when it prints.
      const std::int64_t last = std::min(f + t_.nlev(k) - 1, n_fields_);
      for (std::int64_t m = f; m <= last; ++m) {
        index_[static_cast<std::size_t>(m)] = n + (m - f + 1);
        start_[static_cast<std::size_t>(m)] = -s;
        // When the column has zeros, the scale comes from the maximum alone and not from maximum
        // minus minimum.
        const double range = zeros(m) == 0 ? stat(3, m) - stat(1, m) : stat(3, m);
        scale_[static_cast<std::size_t>(m)] = bin_scale(range);
        s += variate_slots;
      }
      n += last - f + 1;
    } else {
      // The field then keeps start_ 0, so it is neither counted nor printed as a factor.
      if (t_.flevel(k) < 0) continue;
      start_[static_cast<std::size_t>(f)] = s;
      size_[static_cast<std::size_t>(f)] = t_.flevel(k);
      scale_[static_cast<std::size_t>(f)] = 1.0;
      // One slot more than the levels, because the first one counts records coded zero.
      s += t_.flevel(k) + 1;
    }
  }
  return true;
}

bool Summary::data_pass() {
  // Element 0 is unused so that fields can be indexed from 1; the reader gets the address of
  // element 1.
  std::vector<double> row(static_cast<std::size_t>(n_fields_ + 1), 1.0);
  std::vector<std::int64_t> present;  // fields of the record's present covariate values
  for (std::int64_t r = 1; r <= a_.n_records; ++r) {
    dst_read_row(*a_.data.store, errh_, *a_.data.recode, row.data() + 1, r, a_.data.n_label_keyed, *a_.data.fllkey,
                 a_.data.sort_requested, n_fields_);
    if (errh_.terminate) return false;
    present.clear();
    for (std::int64_t m = 1; m <= n_fields_; ++m) {
      const double x = row[static_cast<std::size_t>(m)];
      const std::int64_t b = start_[static_cast<std::size_t>(m)];
      if (x == missing_value || b == 0) continue;
      if (b < 0) {
        // Added before the loop, so the column is also paired with itself and gets the diagonal
        // sums that the standard deviation needs. Pairing just with values already seen in the
        // record forms each pair once: three present columns give six pairs.
        present.push_back(m);
        const std::int64_t i = index_[static_cast<std::size_t>(m)];
        for (const std::int64_t m2 : present) {
          const double x2 = row[static_cast<std::size_t>(m2)];
          Pair_sums& ps = pair(i, index_[static_cast<std::size_t>(m2)]);
          ps.n += 1.0;
          ps.sj += x2;
          ps.sjj += x2 * x2;
          ps.si += x;
          ps.sij += x * x2;
          ps.sii += x * x;
        }
        const std::int64_t p = -b;
        counts_(p) += 1;
        // With minimum 2 and scale 20, the value 2 gives 1.1 and bin 1, and the value 5 gives 61.1
        // and bin 61.
        const double bin = (x - stat(1, m)) * scale_[static_cast<std::size_t>(m)] + bin_offset;
        // The range is tested before the cast, because casting a NaN or a huge double to an
        // integer is undefined. Values outside the 75 bins are still counted as present in slot p.
        if (bin >= 1.0 && bin < double(n_bins + 1)) counts_(p + static_cast<std::int64_t>(bin)) += 1;
      } else {
        const double v = static_cast<double>(b) + x;
        // Written with negations so that a NaN is rejected too, along with negative values and
        // values too large for the cast.
        if (!(v >= static_cast<double>(b)) || !(v < 9e18)) continue;
        // The level is added to the first slot: with b = 10, the value 2 counts in slot 12 and 0
        // in slot 10. A fraction is cut off, and the next test drops levels above the factor's
        // size.
        const auto level = static_cast<std::int64_t>(v);
        if (level >= b && level <= b + size_[static_cast<std::size_t>(m)])
          counts_(level) += 1;
      }
    }
  }
  return true;
}

// Column m: the bins merged when they are sparse, the chart, and the statistics.
void Summary::print_variate_column(const std::string& name, std::int64_t m) {
  const std::int64_t p = -start_[static_cast<std::size_t>(m)];
  std::vector<std::int64_t> bins(static_cast<std::size_t>(n_bins + 1), 0);  // bins[1..75]
  // Works on a copy, so merging leaves counts_ intact for another name that reads the same column.
  for (std::int64_t b = 1; b <= n_bins; ++b) bins[static_cast<std::size_t>(b)] = slot(p + b);
  // Ends as the last bin in use, or 1 when all are empty.
  std::int64_t t = 1;
  for (std::int64_t b = 2; b <= n_bins; ++b)
    if (bins[static_cast<std::size_t>(b)] > 0) t = b;
  std::int64_t e = 0;
  for (std::int64_t b = 1; b <= t; ++b) e += bins[static_cast<std::size_t>(b)] == 0 ? 1 : 0;
  // Estimates how many bins to give up: the empty ones, or half of the bins when fewer are empty
  // and at most 249 values are present. With t = 61 and 40 empty bins, c is 40 and w is 60 / (60 -
  // 40) = 3. The max in the next line keeps the divisor at 1 or more.
  const std::int64_t c = e >= t / 2 || slot(p) > many_present ? e : t / 2;
  const std::int64_t w = (t - 1) / std::max<std::int64_t>(t - 1 - c, 1);
  if (w >= 2 && bins[2] == 0) {
    const std::vector<std::int64_t> old = bins;
    // Whole groups of w bins. For t = 61 and w = 3 there are 20, and the one bin left over becomes
    // bin 21 below, so no observation is lost.
    const std::int64_t q = t / w;
    for (std::int64_t j = 1; j <= q; ++j) {
      std::int64_t sum = 0;
      for (std::int64_t b = (j - 1) * w + 1; b <= j * w; ++b) sum += old[static_cast<std::size_t>(b)];
      bins[static_cast<std::size_t>(j)] = sum;
    }
    if (q * w < t) {
      std::int64_t sum = 0;
      for (std::int64_t b = q * w + 1; b <= t; ++b) sum += old[static_cast<std::size_t>(b)];
      bins[static_cast<std::size_t>(q + 1)] = sum;
      t = q + 1;
    } else {
      t = q;
    }
  }
  prhist(name, std::vector<std::int64_t>(bins.begin() + 1, bins.begin() + 1 + t), unit_, stat(1, m), stat(3, m));
  const std::int64_t i = index_[static_cast<std::size_t>(m)];
  // Correlations are asked for only between different columns, so this diagonal pair is never
  // converted and still holds raw sums.
  const Pair_sums& d = pair(i, i);
  const double ss = d.n > 0.0 ? d.sii - d.si * (d.si / d.n) : 0.0;
  // A sum of squares above the limit needs at least two values, so the divisor is not zero.
  // Otherwise the tiny or zero sum itself is printed. The values 1, 2 and 3 give 14 - 6 * (6 / 3)
  // = 2 and a deviation of sqrt(2 / 2) = 1.
  const double sd = ss > tiny_ss ? std::sqrt(ss / (d.n - 1.0)) : ss;
  while (t > 0 && bins[static_cast<std::size_t>(t)] == 0) --t;
  // Appended one by one: an initializer list of numbers draws false
  // "may be used uninitialized" warnings from GCC 12 at -O3.
  std::vector<Fortran_value> items;
  items.emplace_back(stat(1, m));
  items.emplace_back(zeros(m));
  items.emplace_back(stat(2, m));
  items.emplace_back(sd);
  items.emplace_back(stat(3, m));
  items.emplace_back(static_cast<std::int32_t>(d.n));
  for (std::int64_t b = 1; b <= t; ++b) items.emplace_back(bins[static_cast<std::size_t>(b)]);
  write("(' Minimum ', g12.5, ' (ignoring', i5, ' zeros)', /,  ' Mean    ', g12.5, ' Standard Deviation', g12.5, /, "
        "' Maximum ', g12.5, i10, ' observations distributed', /, 15i5, /, 15i5, /, 15i5, /, 15i5, /, 15i5, /, "
        "15i5, /, 15i5)",
        items);
  // The results are not used here; the call leaves the pairs converted in pairs_ for the
  // correlation lines.
  for (std::int64_t j = 1; j < i; ++j) correlation(i, j);
}

// Pair (i, j) turned into its correlation, once.
Pair_sums& Summary::correlation(std::int64_t i, std::int64_t j) {
  Pair_sums& ps = pair(i, j);
  if (ps.converted) return ps;
  ps.converted = true;
  double r = 0.0, sjj = 0.0, sij = 0.0, sii = 0.0;
  // With fewer than two common records, or a nearly constant column, r stays 0 and no division by
  // zero can occur. For the pairs (1,2), (2,4), (3,6) the centred sums are 2, 4 and 8, so r = 4 /
  // sqrt(2 * 8) = 1.
  if (ps.n > 1.0) {
    sjj = ps.sjj - ps.sj * (ps.sj / ps.n);
    sij = ps.sij - (ps.sj / ps.n) * ps.si;
    sii = ps.sii - ps.si * (ps.si / ps.n);
    if (sjj > tiny_ss && sii > tiny_ss) r = sij / std::sqrt(sjj * sii);
  }
  // From here on sj is the correlation, which the printing code reads. The count n stays as it was
  // and is printed beside it.
  ps.sj = r;
  ps.sjj = sjj;
  ps.si = sij;
  ps.sii = sii;
  return ps;
}

void Summary::print_factor(const std::string& name, std::int64_t k, std::int64_t p) {
  const std::int64_t levels = t_.flevel(k);
  write("(/, ' ------> ', a, ' has', i8, ' levels')", {name, levels});
  if (slot(p) > 0) write("(i8, ' records coded ZERO')", {slot(p)});
  // Long factors are summarised by how often each count occurs, not listed level by level.
  if (levels > level_table_limit) {
    cell_count_distribution(p, levels);
    return;
  }
  // 25 levels are printed as 1 to 10, 11 to 20 and 21 to 25, each as a line of levels over a line
  // of counts.
  for (std::int64_t first = 1; first <= levels; first += levels_per_line) {
    const std::int64_t last = std::min(levels, first + levels_per_line - 1);
    std::vector<Fortran_value> level_row{std::string("Level")}, count_row{std::string("Count")};
    for (std::int64_t l = first; l <= last; ++l) {
      level_row.emplace_back(l);
      count_row.emplace_back(slot(p + l));
    }
    write("(1x, a5, ':', 10i7)", level_row);
    write("(1x, a5, ':', 10i7)", count_row);
  }
}

void Summary::cell_count_distribution(std::int64_t p, std::int64_t levels) {
  write("(' Distribution of frequencies of cell counts')", {});
  std::int64_t largest = 0;
  for (std::int64_t l = 1; l <= levels; ++l) largest = std::max(largest, slot(p + l));
  // freq[c] is the number of levels that have exactly c records, so index 0 covers empty levels.
  // Records coded zero are not included, as the levels start at 1.
  std::vector<std::int64_t> freq(static_cast<std::size_t>(largest + 1), 0);
  for (std::int64_t l = 1; l <= levels; ++l) freq[static_cast<std::size_t>(slot(p + l))] += 1;
  // One element beyond the largest count stays 0, so the backward sum can read c + 1 at its first
  // step.
  std::vector<std::int64_t> later(static_cast<std::size_t>(largest + 2), 0);  // count values >= c in use
  for (std::int64_t c = largest; c >= 0; --c)
    later[static_cast<std::size_t>(c)] = later[static_cast<std::size_t>(c + 1)] + (freq[static_cast<std::size_t>(c)] > 0 ? 1 : 0);
  std::int64_t q[5] = {0, 0, 0, 0, 0};  // q[1..3]: shared by one, two, three levels; q[4]: more
  std::int64_t most = 0;
  // Called only for counts shared by at most three levels, so the level numbers fit the four
  // places in the format.
  const auto with_levels = [&](std::int64_t c) {
    std::vector<Fortran_value> items{freq[static_cast<std::size_t>(c)], c};
    for (std::int64_t l = 1; l <= levels; ++l)
      if (slot(p + l) == c) items.emplace_back(l);
    write("(i8, ' level(s) with', i8, ' observations', 4i5)", items);
  };
  for (std::int64_t c = 0; c <= largest; ++c) {
    const std::int64_t f = freq[static_cast<std::size_t>(c)];
    if (f == 0) continue;
    const std::int64_t d = later[static_cast<std::size_t>(c)];
    const std::size_t which = static_cast<std::size_t>(std::min<std::int64_t>(f, 4));
    // The last five different counts in use are always printed. Before them, output is limited by
    // how many counts of the same kind have been met.
    if (d <= 5) {
      if (f <= 3) {
        with_levels(c);
      } else {
        write("(i8, ' level(s) with', i8, ' observations', 4i5)", {f, c});
      }
      q[which] += 1;
    } else if (f <= 3) {
      // The first six counts of each kind are listed; later ones are only tallied for the closing
      // lines.
      if (q[which] <= 5) with_levels(c);
      q[which] += 1;
    } else {
      // After the first ten, a count is printed only when at least as many levels share it as any
      // earlier one in this branch, so new peaks still show.
      if (q[4] <= 9 || f >= most) write("(i8, ' level(s) with', i8, ' observations', 4i5)", {f, c});
      q[4] += 1;
      most = std::max(most, f);
    }
  }
  for (std::int64_t s = 1; s <= 3; ++s)
    if (q[s] > 4) write("(i6, ' counts occurred', i6, ' times')", {q[s], s});
  if (q[4] > 4) write("(' Counts greater than 3 occurred', i6, ' times')", {q[4]});
}

void Summary::run() {
  n_fields_ = a_.data.n_fields;
  // Checked before the output file is opened, since the loops over nfact index all four tables
  // without further tests.
  if (n_fields_ < 0 || t_.nfact > t_.flevel.ubound() || t_.nfact > t_.nlev.ubound() ||
      t_.nfact > t_.inter.ubound2() || t_.nfact > t_.facnam.a.ubound()) {
    eht_add(errh_, {.message = "the factor table is shorter than its factor count", .etype = etype_internal});
    return;
  }
  const std::string file = std::string(without_trailing_blanks(a_.base_name)) + ".tvs";
  if (fu_open_new_unit(unit_, {.file = file, .status = "replace", .action = "write"}) != fu_ok) {
    eht_add(errh_, {.message = "unable to open file " + file, .etype = etype_error, .terminate = true});
    return;
  }
  // Closes the unit on every way out, including the early returns after a failed allocation or
  // read.
  struct Closer {
    std::int32_t u;
    ~Closer() { fu_close(u); }
  } closer{unit_};
  write("(1x, a)", {std::string(a_.title)});
  const auto fields = static_cast<std::size_t>(n_fields_ + 1);
  index_.assign(fields, 0);
  start_.assign(fields, 0);
  size_.assign(fields, 0);
  scale_.assign(fields, 1.0);
  std::int64_t slots = 0, variates = 0;
  // Must come before the allocation, as it finds both sizes. The slot number it returns is the
  // next free one, which becomes the spare slot.
  blocks(slots, variates);
  // The packed triangle includes the diagonal: 3 covariate columns need 6 pairs.
  const std::int64_t n_pairs = variates * (variates + 1) / 2;
  if (!counts_.try_allocate(1, slots, 0) || !pairs_.try_allocate(1, std::max<std::int64_t>(n_pairs, 1), Pair_sums{})) {
    // The size reported counts six numbers for each pair, one for each sum in Pair_sums.
    eht_add(errh_, {.ecode = -999, .iv = slots + 6 * n_pairs});
    return;
  }
  if (!data_pass()) return;

  names_.assign(static_cast<std::size_t>(std::max<std::int64_t>(t_.nfact, 1) * t_.facnam.width + names_step), ' ');
  names_pos_ = 0;
  for (std::int64_t k = 1; k <= t_.nfact; ++k) {
    if (!takes_part(k)) continue;
    const std::int64_t f = t_.inter(inter_column, k) + 1;
    if (f < 1 || f > n_fields_) continue;
    const std::string name(without_trailing_blanks(t_.facnam.a(k)));
    // Tested before the block is looked at, so a constant term gets neither a level table nor a
    // histogram. The message treats zeros as exceptions to the constant.
    if (stat(1, f) == stat(3, f)) {
      if (zeros(f) > 0) {
        write("(/, ' ------> ', a, ' has constant value', g12.5, /, 30x, 'except for', i7, ' zeros giving a mean of', "
              "g12.5)",
              {name, stat(1, f), zeros(f), stat(2, f)});
      } else {
        write("(/, ' ------> ', a, ' has constant value', g12.5)", {name, stat(2, f)});
      }
      continue;
    }
    const std::int64_t b = start_[static_cast<std::size_t>(f)];
    if (!is_variate(k)) {
      if (b > 0) print_factor(name, k, b);
      continue;
    }
    // The colon ends the output when no item is left, so the bracketed column number appears only
    // where one is passed, as for the second and later columns below.
    write("(/, 1x, '------> ', a, :, ' [', i3, ']')", {name});
    const std::string full = t_.facnam.a(k);
    // Everything from the current position is blanked before the name is copied, and the copy is
    // cut at the end of the text, so no remains of an earlier name show in a heading.
    std::fill(names_.begin() + names_pos_, names_.end(), ' ');
    std::copy(full.begin(), full.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(full.size()),
                                                                    static_cast<std::ptrdiff_t>(names_.size()) - names_pos_),
              names_.begin() + names_pos_);
    if (b >= 0) continue;
    const std::int64_t columns = std::min(t_.nlev(k), n_fields_ - f + 1);
    for (std::int64_t c = 1; c <= columns; ++c) {
      if (c >= 2) write("(/, 1x, '------> ', a, :, ' [', i3, ']')", {name, c});
      print_variate_column(name, f + c - 1);
    }
    const std::int64_t i = index_[static_cast<std::size_t>(f)];
    if (columns == 1) {
      // Skipped while names_pos_ is still 0, that is, until a single-column covariate has been
      // printed before this one.
      if (names_pos_ != 0) {
        // For i = 8 the earlier columns are printed in two groups, 1 to 5 and 6 to 7. The second
        // heading starts at character 16 * 5 = 80 and is 32 long.
        for (std::int64_t a = 1; a < i; a += pairs_per_line) {
          const std::int64_t last = std::min(i - 1, a + pairs_per_line - 1);
          const auto from = static_cast<std::size_t>(names_step * (a - 1));
          const auto count = static_cast<std::size_t>(names_step * (last - a + 1));
          // substr throws when its start lies beyond the end of the text, so a group without
          // stored names gets an empty heading.
          write("(/, ' Correlations and counts of ', a, ' with', /, 2x, a)",
                {name, from < names_.size() ? names_.substr(from, count) : std::string()});
          std::vector<Fortran_value> items;
          for (std::int64_t j = a; j <= last; ++j) {
            const Pair_sums& ps = correlation(i, j);
            items.emplace_back(ps.sj);
            items.emplace_back(static_cast<std::int64_t>(std::llround(ps.n)));
          }
          write("(5(f10.5,i6))", items);
        }
      }
      names_pos_ += names_step;
      // Keeps room for one more name, so the next copy starts inside the text.
      if (names_pos_ + names_step > static_cast<std::int64_t>(names_.size())) names_.resize(names_.size() + names_step, ' ');
    } else if (columns >= 2) {
      write("(/, ' Correlations and counts among columns of ', a)", {name});
      for (std::int64_t c = 2; c <= columns; ++c) {
        std::vector<Fortran_value> items;
        for (std::int64_t j = 1; j < c; ++j) {
          // The columns of one covariate are numbered in sequence from i, so these offsets pick
          // columns c and j of the same term.
          const Pair_sums& ps = correlation(i + c - 1, i + j - 1);
          items.emplace_back(ps.sj);
          items.emplace_back(static_cast<std::int64_t>(std::llround(ps.n)));
        }
        items.emplace_back(1.0);
        items.emplace_back(c - 1);
        write("(5(f10.5,i6))", items);
      }
    }
  }
}

}  // namespace

void aiddis(Error_handler& errh, const Aiddis_args& args) {
  Frame frame(errh, "AIDDIS");
  // Keeps references to errh and args and must not outlive this call.
  Summary summary(errh, args);
  summary.run();
}

}  // namespace tarvex
