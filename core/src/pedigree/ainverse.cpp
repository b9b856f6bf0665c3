// The result record of a pedigree-inverse request and the small services of
// the request: emptying the record, the missing-code test and the distinct
// parents in text order.
#include "ainverse.hpp"

#include <algorithm>
#include <vector>

#include "pedigree_names.hpp"

namespace tarvex {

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

bool ismissing(std::string_view text, const String_array* missing) {
  const std::string_view t = trim_name(text);
  if (t.empty() || t == "0" || t == "nan" || t == "NA") return true;
  if (missing == nullptr) return false;
  const std::int64_t n = sat_size(*missing);
  for (std::int64_t i = 1; i <= n; ++i)
    if (trim_name(missing->at(i)) == t) return true;
  return false;
}

void get_unique_sorted_vals(Error_handler& errh, std::int64_t n, const String_array& texts, std::int64_t& n_unique,
                            String_array& unique, const String_array* missing) {
  Frame frame(errh, "GET_UNIQUE_VALS");
  n_unique = 0;
  sat_empty(unique);
  const std::int64_t count = std::min(n, sat_size(texts));
  // Distinct values first (a pedigree repeats its parents many times), then
  // only those are sorted.
  std::vector<std::string_view> values;
  values.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t i = 1; i <= count; ++i) values.push_back(trim_name(texts.at(i)));
  Name_index seen(values, 64);
  std::vector<std::string_view> distinct;
  for (std::int64_t i = 1; i <= count; ++i) {
    const std::string_view v = values[static_cast<std::size_t>(i - 1)];
    if (ismissing(v, missing)) continue;
    if (seen.insert(i) == 0) distinct.push_back(v);
  }
  std::sort(distinct.begin(), distinct.end(), names_less);
  sat_resize(unique, errh, static_cast<std::int64_t>(distinct.size()));
  if (errh.terminate) return;
  for (std::size_t i = 0; i < distinct.size(); ++i)
    unique.elements(static_cast<std::int64_t>(i) + 1).text = std::string(distinct[i]);
  n_unique = static_cast<std::int64_t>(distinct.size());
}

}  // namespace tarvex
