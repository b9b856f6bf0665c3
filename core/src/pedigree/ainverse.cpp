// The result record of a pedigree-inverse request and the small services of
// the request: emptying the record, the missing-code test and the distinct
// parents in text order.
#include "ainverse.hpp"

#include <algorithm>
#include <vector>

#include "pedigree_names.hpp"

namespace tarvex {

// Empties a result record, raises the request's terminating error, and reduces a column of names
// to its distinct values. For the last, ismissing first drops the rows without a name,
// unique_names numbers and sorts the rest, and get_unique_sorted_vals copies the sorted names into
// the caller's array.
void tainv_reset(Tainverse& record) {
  record.n_ids = 0;
  record.selfing_levels_given = false;
  record.gender_given = false;
  record.inverted = false;
  sat_empty(record.ids);
  record.coded_pedigree.deallocate();
  record.selfing_levels_or_gender.deallocate();
  record.inbreeding.deallocate();
  spmt_empty(record.a_inverse);
  record.a_inverse.kind = sm_unknown;
}

void ainverse_fail(Error_handler& errh, std::string_view message) {
  eht_add(errh, Eht_add_args{.message = std::string(message), .etype = etype_error, .terminate = true});
}

// The built-in codes count even when `missing` is given. Its own codes are scanned one by one, so
// a long list slows every row.
bool ismissing(std::string_view text, const String_array* missing) {
  const std::string_view t = trim_name(text);
  if (t.empty() || t == "0" || t == "nan" || t == "NA") return true;
  if (missing == nullptr) return false;
  const std::int64_t n = sat_size(*missing);
  for (std::int64_t i = 1; i <= n; ++i)
    if (trim_name(missing->at(i)) == t) return true;
  return false;
}

// Names are numbered as they are met, then renumbered by sorted place. Rows "B", "0", "A", "B"
// first get 1, 0, 2, 1; sorting gives "A", "B", and the rows end as 2, 0, 1, 2.
void unique_names(const String_array& texts, std::int64_t n, const String_array* missing, Unique_names& out) {
  using i64 = std::int64_t;
  // A negative n must become 0 before the cast to an unsigned size; an n beyond the texts is cut
  // to their number.
  const i64 count = std::max<i64>(std::min(n, sat_size(texts)), 0);
  out.sorted.clear();
  out.of_row.assign(static_cast<std::size_t>(count), 0);
  // Distinct names by hashing (a pedigree repeats its parents many times);
  // only those are sorted. `first` holds a row of each, in order met.
  Name_index index([&](i64 r) -> std::string_view { return texts.at(r); }, 1024);
  std::vector<i64> first;
  for (i64 r = 1; r <= count; ++r) {
    if (ismissing(texts.at(r), missing)) continue;
    const i64 seen = index.insert(r);
    if (seen == 0) {
      first.push_back(r);
      out.of_row[static_cast<std::size_t>(r - 1)] = static_cast<i64>(first.size());
    } else {
      out.of_row[static_cast<std::size_t>(r - 1)] = out.of_row[static_cast<std::size_t>(seen - 1)];
    }
  }
  std::vector<i64> order(first.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<i64>(i);
  std::sort(order.begin(), order.end(), [&](i64 x, i64 y) {
    return names_less(trim_name(texts.at(first[static_cast<std::size_t>(x)])),
                      trim_name(texts.at(first[static_cast<std::size_t>(y)])));
  });
  std::vector<i64> rank(first.size());
  out.sorted.resize(first.size());
  for (std::size_t j = 0; j < order.size(); ++j) {
    // `order` maps sorted place to first-met number; `rank` is its inverse, counted from 1 so that
    // 0 stays free for missing rows.
    rank[static_cast<std::size_t>(order[j])] = static_cast<i64>(j) + 1;
    out.sorted[j] = trim_name(texts.at(first[static_cast<std::size_t>(order[j])]));
  }
  for (i64& u : out.of_row)
    if (u > 0) u = rank[static_cast<std::size_t>(u - 1)];
}

void get_unique_sorted_vals(Error_handler& errh, std::int64_t n, const String_array& texts, std::int64_t& n_unique,
                            String_array& unique, const String_array* missing) {
  Frame frame(errh, "GET_UNIQUE_VALS");
  n_unique = 0;
  // `unique` must not be the same array as `texts`, which is read only after this.
  sat_empty(unique);
  Unique_names names;
  unique_names(texts, n, missing, names);
  sat_resize(unique, errh, static_cast<std::int64_t>(names.sorted.size()));
  // The count is still 0 here, so a failed resize reports no names.
  if (errh.terminate) return;
  for (std::size_t i = 0; i < names.sorted.size(); ++i)
    unique.elements(static_cast<std::int64_t>(i) + 1).text = std::string(names.sorted[i]);
  n_unique = static_cast<std::int64_t>(names.sorted.size());
}

}  // namespace tarvex
