// tv_aitabl: one tabulation request. The qualifiers are taken out first (in
// a fixed order, so that !ST is not read as !S), then the responses before
// the "~" and the classifying factors after it. One pass over the data store
// accumulates, per cell and response, the sums of w*y, w and w*y*y with the
// smallest and largest y. Cells are stored densely when the records
// outnumber the cell slots; otherwise only the cells met exist, found through
// an ordered (code, slot) index with a short insertion tail that is merged
// into it when full, so each lookup stays logarithmic.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "alloc_failure.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "model_description/term_names.hpp"
#include "model_parsing/text_model.hpp"
#include "reports/tabulation.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Covariates that are skipped with a warning do not count towards this limit, because the test is
// made just before a factor is added to the list. The seventh accepted factor refuses the request
// with cause 10.
constexpr std::int64_t max_tabulation_factors = 6;
// The merge runs as soon as the ninth entry has been put in, so the linear scan at the start of
// find sees at most eight entries.
constexpr std::int64_t tail_capacity = 9;
// The offsets 0 to 4 are written out as plain numbers in new_slot, in the pass over the records
// and in the report, so a change of this layout has to be carried through all of them.
constexpr std::int64_t cell_width = 5;  // sum wy, sum w, sum wyy, min, max
constexpr std::int64_t kind_refused = -7;
// The standard-deviation field of a cell whose total weight is 1 or less.
constexpr std::string_view sd_missing_field = "         NA";

// The cut falls at the smallest of the text size, len and n, with a negative len taken as 0.
// Trailing blanks are dropped after the cut, so the result may be shorter than n.
std::string head(const std::string& text, std::int64_t len, std::size_t n) {
  const std::size_t m = std::min({text.size(), static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), n});
  return std::string(without_trailing_blanks(std::string_view(text).substr(0, m)));
}

// Runs of blanks separate the words, and leading or trailing blanks give no empty words. Other
// white space, such as a tab, stays inside a word.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while ((p = s.find_first_not_of(' ', p)) != std::string_view::npos) {
    const std::size_t e = std::min(s.find(' ', p), s.size());
    out.emplace_back(s.substr(p, e - p));
    p = e;
  }
  return out;
}

// Storage of the accumulated cells. When dense, slot and code are the same number, which holds
// because the caller makes all slots in code order beforehand. When sparse, slots are numbered in
// the order the codes are first met and keep their place; merging the index moves its entries but
// not the data.
struct Cells {
  bool dense = false;
  std::int64_t per_cell = 0;  // responses x cell_width
  std::vector<double> data;   // slot s (from 0) at s * per_cell
  Cell_index index;           // sparse: ordered part, then the tail
  // Number of entries at the end of the index that have not been merged yet. Everything before
  // them is in code order, and the binary search in find depends on that.
  std::int64_t tail = 0;

  // Needs per_cell to be set first, since it divides by it. The sums start at zero, the minimum at
  // 1e20 and the maximum at -1e20, so the first y replaces both. With two responses per_cell is
  // 10: data of size 30 gives slot 3 and grows to 40, with minima at 33 and 38 and maxima at 34
  // and 39. Growing may move the data, so pointers into it do not survive this call.
  std::int64_t new_slot() {
    const auto s = static_cast<std::int64_t>(data.size() / static_cast<std::size_t>(per_cell));
    data.resize(data.size() + static_cast<std::size_t>(per_cell));
    for (std::int64_t k = 0; k < per_cell / cell_width; ++k) {
      data[static_cast<std::size_t>(s * per_cell + k * cell_width + 3)] = 1e20;
      data[static_cast<std::size_t>(s * per_cell + k * cell_width + 4)] = -1e20;
    }
    return s;
  }

  // The slot of a code, made when absent.
  std::int64_t find(Error_handler& errh, std::int64_t code) {
    // No range check is made here: the caller has already dropped records with a level outside its
    // factor, so the code lies between 0 and the number of cells less one.
    if (dense) return code;
    const auto n = static_cast<std::int64_t>(index.size());
    // The tail is searched first and in full, because the binary search below covers the ordered
    // part alone.
    for (std::int64_t i = n - tail; i < n; ++i)
      if (index[static_cast<std::size_t>(i)].first == code) return index[static_cast<std::size_t>(i)].second;
    const auto ordered_end = index.begin() + (n - tail);
    const auto it = std::lower_bound(index.begin(), ordered_end, code,
                                     [](const std::pair<std::int64_t, std::int64_t>& a, std::int64_t c) {
                                       return a.first < c;
                                     });
    if (it != ordered_end && it->first == code) return it->second;
    // This grows data but not the index, so the iterator to the end of the ordered part is still
    // valid for the insertion below.
    const std::int64_t slot = new_slot();
    // The tail stays in code order: insert by position.
    auto pos = index.end();
    while (pos != ordered_end && (pos - 1)->first > code) --pos;
    index.insert(pos, {code, slot});
    if (++tail == tail_capacity) {
      // After the merge the whole index is ordered, and the tail count has to go back to 0 so that
      // the next lookup searches all of it by halving.
      l_spsmerge(errh, tail, index);
      tail = 0;
    }
    return slot;
  }
};

// Turns a data value into a level number from 1, or 0 when it has none, which makes the caller
// drop the record. A subset factor looks x up among its listed values: with 3, 5 and 9, x = 5
// gives level 2. A group factor uses x as a position in its list: with 1, 1 and 2, x = 3 gives
// level 2. Other factors take the whole part of x.
std::int64_t level_of(double x, std::int64_t f, const Factor_tables& t, const Ainv_mtxs& known) {
  const std::int64_t kind = t.inter(inter_code, f);
  if (kind == fcode_subset || kind == fcode_group) {
    std::int64_t target = 0, offset = 0, first = 0;
    amtxs_pos_integer_i8b(known, t.inter(inter_known_position, f), target, &offset, &first);
    if (first == 0 || target < known.m.lbound() || target > known.m.ubound()) return 0;
    const Array1<double>& v = known.m(target).ainv;
    // Reads element j of this factor's stretch of the vector, counted from 1 behind the offset. It
    // returns false, leaving out unchanged, when the position is outside the vector.
    auto value = [&](std::int64_t j, double& out) {
      const std::int64_t at = offset + j;
      if (j < 1 || !v.allocated() || at < v.lbound() || at > v.ubound()) return false;
      out = v(at);
      return true;
    };
    double u = 0.0;
    if (kind == fcode_subset) {
      for (std::int64_t j = 1; j <= std::abs(t.inter(inter_argument, f)); ++j) {
        if (!value(j, u)) break;
        if (std::abs(u - x) < 1e-7) return j;
      }
      return 0;
    }
    // Written as a negated comparison so that NaN fails it too; converting NaN or a value beyond
    // the integer range would be undefined.
    if (!(std::abs(x) < 9e15)) return 0;
    const auto i = static_cast<std::int64_t>(x);
    return value(i, u) && std::abs(u) < 9e15 ? std::llround(u) : 0;
  }
  return std::abs(x) < 9e15 ? static_cast<std::int64_t>(x) : 0;
}

}  // namespace

// Both runs must already be in ascending code order. The tail is copied out and the merge fills
// the vector from its end, so no entry of the ordered run is overwritten before it has been moved.
void l_spsmerge(Error_handler& errh, std::int64_t tail, Cell_index& index) {
  Frame frame(errh, "L_SPSMERGE");
  const auto n = static_cast<std::int64_t>(index.size());
  tail = std::clamp<std::int64_t>(tail, 0, n);
  if (tail == 0) return;
  // Merge from the back: the largest remaining of the two runs goes last.
  std::vector<std::pair<std::int64_t, std::int64_t>> t(index.end() - tail, index.end());
  std::int64_t i = n - tail - 1;  // last of the ordered part
  std::int64_t j = tail - 1;      // last of the tail
  std::int64_t k = n - 1;
  // The loop can stop when the tail is used up, since what remains of the ordered run is already
  // in place. For 2, 5, 9 with tail 4, 7 the positions are filled from the back with 9, 7, 5 and
  // 4, and 2 is never touched.
  while (j >= 0) {
    if (i >= 0 && index[static_cast<std::size_t>(i)].first > t[static_cast<std::size_t>(j)].first) {
      index[static_cast<std::size_t>(k--)] = index[static_cast<std::size_t>(i--)];
    } else {
      index[static_cast<std::size_t>(k--)] = t[static_cast<std::size_t>(j--)];
    }
  }
}

void tv_aitabl(Error_handler& errh, std::string& text, std::int64_t len, Tabulation_context& c) {
  Frame frame(errh, "TV_AITABL");
  Factor_tables& t = c.t;
  const Level_name_tables& lv = c.levels;
  // Kept because the text itself is changed below; the error messages quote the request as it was
  // given.
  const std::string request = text;
  upcase_all_directives(text, len);

  const Qualifier_name_picker pick = text_name_picker(c.comm, &lv.known, c.ntrait);
  // A literal holds the upper-case spelling followed by the lower-case one, so half its size is
  // the length of one spelling: 4 for the filter literal, 2 for the shortest ones. The name picker
  // is passed for the options whose value is a factor.
  auto option = [&](std::string_view literal, std::int64_t def, bool names) {
    Tv_option_full_args a{.default_value = def};
    if (names) a.pick = pick;
    return tv_option_full(errh, t, text, literal, static_cast<std::int64_t>(literal.size() / 2), a, len);
  };
  const std::int64_t filter = option("!FIL!fil", 0, true);
  if (errh.terminate) return;
  std::int64_t decimals = option("!DEC!dec", 2, false);
  if (errh.terminate) return;
  std::int64_t select = 0;
  {
    // The selected value is read after the filter because it may be given as a level name, and
    // names can be looked up only once the filter factor is known and valid.
    Tv_option_full_args a{.default_value = 0, .pick = pick};
    Text_level_lookup lookup{lv.labels, lv.fldfac, lv.sorted_labels};
    if (filter >= 1 && filter <= t.nfact) a.levels = text_level_reader(t, lookup, filter);
    select = tv_option_full(errh, t, text, "!SEL!sel", 4, a, len);
    if (errh.terminate) return;
  }
  const std::int64_t count_opt = option("!COU!cou", 1, false);
  const std::int64_t sum_opt = option("!SUM!sum", 1, false);
  const std::int64_t all_opt = option("!ST!st", 1, false);
  const std::int64_t sd_opt = option("!S!s", 1, false);
  const std::int64_t range_opt = option("!R!r", 1, false);
  if (errh.terminate) return;
  const std::int64_t weight = option("!WT!wt", 0, true);
  if (errh.terminate) return;
  const std::int64_t print_all = option("!PR!pr", 1, false);
  if (errh.terminate) return;
  const bool show_sd = all_opt != 0 || sd_opt > 0;
  const bool show_range = all_opt != 0 || range_opt > 0;
  const bool show_count = all_opt != 0 || count_opt > 0;

  // This is a view into the text, taken after the last qualifier has been read. The text must not
  // be changed from here on.
  const std::string_view line(text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(len)));
  const std::size_t first_blank = line.find(' ');
  if (first_blank != std::string_view::npos) {
    // A "!" still present after the first blank belongs to a qualifier that none of the calls
    // above took. The request is dropped with a warning and the run goes on, unlike the errors
    // raised through invalid. The message shows the text up to ten characters past the "!".
    const std::size_t bang = line.find('!', first_blank);
    if (bang != std::string_view::npos) {
      eht_add(errh, "TABULATE ignored because of unrecognised  qualifier: " + head(text, len, bang + 11),
              etype_warning);
      return;
    }
  }
  // One message serves all the refusals of this kind; the cause number passed as id, 1 to 10,
  // tells them apart. It asks for termination, and the callers return at once.
  auto invalid = [&](std::int32_t cause) {
    eht_add(errh, {.message = head(request, len, 70) +
                              " has an invalid variable, wrong syntax, too many factors or is too large",
                   .etype = etype_error,
                   .terminate = true,
                   .id = cause});
  };
  const std::size_t tilde = line.find('~');
  if (tilde == std::string_view::npos) return invalid(1);

  auto name_of = [&](std::int64_t f) { return std::string(without_trailing_blanks(t.facnam.a(f))); };
  std::vector<std::int64_t> responses;
  for (const std::string& w : words_of(line.substr(0, tilde))) {
    const std::int64_t f = get_factor_id(t.nfact, t.facnam, w);
    if (f == 0) return invalid(2);
    if (f < 1 || f > t.nfact) return invalid(3);
    // A response has to have one level in both tables. The same test marks a covariate among the
    // classifying factors below.
    if (t.nlev(f) != 1 || t.flevel(f) != 1) return invalid(4);
    responses.push_back(f);
  }
  if (responses.empty()) return invalid(2);
  std::vector<std::int64_t> factors;
  for (const std::string& w : words_of(line.substr(tilde + 1))) {
    const std::int64_t f = get_factor_id(t.nfact, t.facnam, w);
    if (f == 0) return invalid(5);
    if (f < 1 || f > t.nfact) return invalid(6);
    // This has to be tested apart from the next condition: the refused code is negative, so the
    // test for a code above 0 would let it through.
    if (t.inter(inter_code, f) == kind_refused && t.nlev(f) == 0) return invalid(8);
    // A term formed from other factors has no data column to classify by.
    if (t.nlev(f) == 0 && t.inter(inter_code, f) > 0) return invalid(6);
    // A covariate is left out and the table is made from the other factors. If nothing but
    // covariates follows the "~", the list stays empty and the request is refused with cause 7.
    if (t.nlev(f) == 1 && t.flevel(f) == 1) {
      eht_add(errh, "Covariate " + name_of(f) + " is excluded from " + head(request, len, 40), etype_warning);
      continue;
    }
    if (t.flevel(f) < 2) {
      eht_add(errh, {.message = name_of(f) + " is not in TABULATE factor", .etype = etype_error, .terminate = true});
      return;
    }
    if (static_cast<std::int64_t>(factors.size()) == max_tabulation_factors) return invalid(10);
    factors.push_back(f);
  }
  if (factors.empty()) return invalid(7);
  const auto nf = static_cast<std::int64_t>(factors.size());
  const auto nr = static_cast<std::int64_t>(responses.size());
  // The last factor varies fastest. With 3 and 4 levels the strides are 4 and 1 and there are 12
  // cells; levels 2 and 3 give code 1*4 + 2 = 6. The report undoes this by division and remainder.
  std::vector<std::int64_t> stride(static_cast<std::size_t>(nf), 1);
  std::int64_t ncells = 1;
  for (std::int64_t j = nf - 1; j >= 0; --j) {
    stride[static_cast<std::size_t>(j)] = ncells;
    // Besides the product itself, the bound keeps the size in bytes of the cells of one response,
    // 5 doubles of 8 bytes each, within the integer range.
    if (__builtin_mul_overflow(ncells, t.flevel(factors[static_cast<std::size_t>(j)]), &ncells) ||
        ncells > std::numeric_limits<std::int64_t>::max() / (cell_width * 8))
      return invalid(9);
  }

  // Cell storage.
  Cells cells;
  cells.per_cell = nr * cell_width;
  std::int64_t slots = 0;
  // An overflowing product counts as too many slots and leads to sparse storage. With 2 responses,
  // 12 cells and sum_opt 0 there are 24 slots, so 24 records are enough for dense storage.
  const bool dense = !__builtin_mul_overflow(nr + std::max<std::int64_t>(sum_opt, 0), ncells, &slots) &&
                     c.n_records >= slots;
  cells.dense = dense;
  // Dense slots are all made here, in order, which is what lets find return the code as the slot.
  // In the sparse case nothing is made yet.
  if (!eht_try_alloc(errh, ncells * cells.per_cell, [&] {
        if (dense)
          for (std::int64_t s = 0; s < ncells; ++s) cells.new_slot();
      }))
    return;

  // The pass over the records.
  const std::int64_t lbin = std::max<std::int64_t>(c.lbin, 0);
  // Element 0 is unused: the record is read in from element 1, so that columns count from 1.
  std::vector<double> row(static_cast<std::size_t>(lbin + 1), 0.0);
  // The stored column number counts from 0, hence the 1 added.
  auto column_of = [&](std::int64_t f) { return t.inter(inter_column, f) + 1; };
  // A column outside the record reads as missing, so a classifying factor without a usable column
  // drops the record and a response without one adds nothing.
  auto value_at = [&](std::int64_t col) {
    return col >= 1 && col <= lbin ? row[static_cast<std::size_t>(col)] : r_missing;
  };
  // A failure names the cells reached by then.
  const auto cells_reached = [&] { return static_cast<std::int64_t>(cells.data.size()) + cells.per_cell; };
  if (!eht_try_alloc(errh, cells_reached, [&]() -> bool {
        for (std::int64_t r = 1; r <= c.n_records && lbin >= 1; ++r) {
          dst_read_row(c.store, errh, lv.sorted_labels, row.data() + 1, r, lv.labels.l, lv.labels.fllkey,
                       lv.labels.sort_requested, lbin);
          if (errh.terminate) return false;
          if (filter >= 1 && filter <= t.nfact) {
            const double x = value_at(column_of(filter));
            // The filter value is cut to its whole part before the comparison, so 2.7 passes when
            // 2 is selected.
            if (!(std::abs(x) < 9e15) || static_cast<std::int64_t>(x) != select) continue;
          }
          const double w = weight >= 1 && weight <= t.nfact ? value_at(column_of(weight)) : 1.0;
          // Skipped before the lookup, so that in sparse storage a record of zero weight does not
          // create a cell.
          if (w == 0.0) continue;
          std::int64_t code = 0;
          bool keep = true;
          // One missing or out-of-range level drops the record for all responses, because it has
          // no cell to go to.
          for (std::int64_t j = 0; j < nf && keep; ++j) {
            const std::int64_t f = factors[static_cast<std::size_t>(j)];
            const double x = value_at(column_of(f));
            if (is_missing_value(x)) {
              keep = false;
              break;
            }
            const std::int64_t l = level_of(x, f, t, lv.known);
            if (l < 1 || l > t.flevel(f)) keep = false;
            else code += (l - 1) * stride[static_cast<std::size_t>(j)];
          }
          if (!keep) continue;
          const std::int64_t slot = cells.find(errh, code);
          if (errh.terminate) return false;
          for (std::int64_t k = 0; k < nr; ++k) {
            const double y = value_at(column_of(responses[static_cast<std::size_t>(k)]));
            // A missing response is skipped alone. The cell has been made by now, so it can end
            // with zero weight for this response and a positive weight for another.
            if (is_missing_value(y)) continue;
            // The address is taken after find, since making a slot may move the data.
            double* cell = &cells.data[static_cast<std::size_t>(slot * cells.per_cell + k * cell_width)];
            cell[0] += w * y;
            cell[1] += w;
            cell[2] += w * y * y;
            cell[3] = std::min(cell[3], y);
            cell[4] = std::max(cell[4], y);
          }
        }
        return true;
      }))
    return;
  // The report walks the sparse index from front to back, so entries left in the tail would
  // otherwise come after all the others instead of in code order.
  if (!dense && cells.tail > 0) {
    l_spsmerge(errh, cells.tail, cells.index);
    cells.tail = 0;
  }

  // The cells in code order: (code, slot).
  auto each_cell = [&](auto&& fn) {
    if (dense) {
      for (std::int64_t s = 0; s < ncells; ++s) fn(s, s);
    } else {
      for (const auto& [code, slot] : cells.index) fn(code, slot);
    }
  };
  const bool write = c.file != nullptr && c.comm.output_to_file;
  auto put = [&](std::string record) {
    if (!c.delimiter.empty() && !is_all_blank(c.delimiter)) gpack(record, c.delimiter);
    fu_write_formatted(c.unit, "(1x, a, 6f15.0)", {std::string(without_trailing_blanks(record))});
  };
  const std::string count_format = c.n_records > 99999 ? "(I9)" : "(I6)";
  for (std::int64_t k = 0; k < nr; ++k) {
    double lo = 0.0, hi = 0.0;
    bool any = false;
    // This walk replaces the sums by results in place, the mean in element 0 and the standard
    // deviation in element 2, so it must run exactly once per response. For y = 4 and 6 with
    // weight 1 the sums 10, 2 and 52 give mean 5, d = 52 - 50 = 2 and a deviation of sqrt(2 / 1),
    // about 1.414.
    each_cell([&](std::int64_t, std::int64_t slot) {
      double* cell = &cells.data[static_cast<std::size_t>(slot * cells.per_cell + k * cell_width)];
      const double big_w = cell[1];
      if (!(big_w > 0.0)) return;
      const double mean = cell[0] / big_w;
      const double d = cell[2] - mean * mean * big_w;
      cell[0] = mean;
      // Over a total weight of 1 or less there is no spread to estimate
      // (d / (W - 1) would divide by zero or go below zero): missing.
      if (big_w <= 1.0) cell[2] = r_missing;
      else cell[2] = d > double(1e-9f) ? std::sqrt(d / (big_w - 1.0)) : d;
      lo = any ? std::min(lo, mean) : mean;
      hi = any ? std::max(hi, mean) : mean;
      any = true;
    });
    // The decimals follow a tenth of the spread of the cell means. Means from 10 to 30 give step 2
    // and so 2 places. When the means are equal, or the spread is tiny against the largest mean,
    // 1% of that mean is used instead: 250 gives 2.5. The test for 0 comes first because the
    // second one divides by step.
    double step = (hi - lo) * 0.1;
    if (step == 0.0 || std::abs(hi) / step > 10000.0) step = std::abs(hi) * double(0.01f);
    std::int64_t places = 0;
    std::int64_t dec = decimals;
    // Asking for more than 6 decimals gives 7 places, and dec is then cleared so that the override
    // below does not apply. A step of 121 or more leaves no decimals.
    if (step < 0.01 || dec > 6) {
      places = 7;
      if (dec > 6) dec = 0;
    } else if (step < double(1.01f)) {
      places = 4;
    } else if (step < 121.0) {
      places = 2;
    }
    // A requested number from 1 to 6 wins over the one derived from the step; 0 or less leaves the
    // derived one.
    if (dec >= 1 && dec <= 6) places = dec;
    if (!write) continue;
    if (!tabulation_file_open(errh, c)) return;
    const std::string real_format = "(F11." + std::to_string(places) + ")";
    fu_write_formatted(c.unit, "(/, 20x, 'Simple tabulation of ', a, /)",
                       {name_of(responses[static_cast<std::size_t>(k)])});
    // Each factor has a field of 20 characters with its name cut to 18. One blank is then dropped
    // because the first column title is 12 characters wide, not 11, so the titles end where the
    // F11 numbers end.
    std::string heading(static_cast<std::size_t>(20 * nf), ' ');
    for (std::int64_t j = 0; j < nf; ++j) {
      std::string n = name_of(factors[static_cast<std::size_t>(j)]).substr(0, 18);
      heading.replace(static_cast<std::size_t>(20 * j), n.size(), n);
    }
    heading.resize(static_cast<std::size_t>(20 * nf - 1));
    heading += show_sd ? "        Mean  StandDevn" : "        Mean";
    if (show_range) heading += "    Minimum    Maximum";
    if (show_count) heading += " Count";
    put(heading);
    each_cell([&](std::int64_t code, std::int64_t slot) {
      const double* cell = &cells.data[static_cast<std::size_t>(slot * cells.per_cell + k * cell_width)];
      const double big_w = cell[1];
      // Cells with a total weight below 1, empty ones included, are left out unless print_all is
      // set. With it, a cell of zero weight is written with its level names alone.
      if (!(big_w >= 1.0) && print_all == 0) return;
      std::string record;
      for (std::int64_t j = 0; j < nf; ++j) {
        const std::int64_t f = factors[static_cast<std::size_t>(j)];
        // The reverse of the code built in the record pass: with strides 4 and 1 and 3 and 4
        // levels, code 6 gives 6 / 4 % 3 + 1 = 2 and 6 % 4 + 1 = 3.
        const std::int64_t level = (code / stride[static_cast<std::size_t>(j)]) % t.flevel(f) + 1;
        record += flname(20, f, level, lv);
      }
      if (big_w != 0.0) {
        record += fformat(real_format, {cell[0]});
        if (show_sd) record += is_missing_value(cell[2]) ? sd_missing_field : fformat(real_format, {cell[2]});
        if (show_range) record += fformat(real_format, {cell[3]}) + fformat(real_format, {cell[4]});
        // The count printed is the total weight with its fraction cut off, so with weights summing
        // to 7.9 it shows 7.
        if (show_count) record += fformat(count_format, {static_cast<std::int64_t>(std::trunc(big_w))});
      }
      put(record);
    });
  }
}

}  // namespace tarvex
