// Building the label table from the declared labels: one block per string
// factor, each followed by its closing marker, free slots elsewhere.
#include <algorithm>

#include "json/report_json_error_ib.hpp"
#include "level_label_tables_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

// Lays out the label table of the string factors: it sizes the table from the key columns, fills
// it with free slots, then copies each variable's declared labels into its block and closes the
// block. Offsets and level counts must already stand in FLLKEY, since they decide where each label
// goes. label_element brings labels and markers to one width, so that whole elements can be
// compared.
std::string label_element(std::string_view text, std::int64_t e) {
  std::string s(text.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(e, std::int64_t(text.size())))));
  s.resize(static_cast<std::size_t>(e), ' ');
  return s;
}

void initfll(Error_handler& errh, Json_context& json, const Json_value* dataset, Level_label_tables& tables,
             const Array1<std::int64_t>& first_fields) {
  Frame frame(errh, "INITFLL");
  auto& key = tables.fllkey;
  const std::int64_t L = tables.l;
  std::int64_t size = 0;
  for (std::int64_t c = 1; c <= L; ++c) {
    // Offset 10 with 3 levels needs places 11 to 13 for labels and 14 for the closing marker, so
    // the table must reach 14.
    if (key(5, c) == label_kind_text) size = std::max(size, key(1, c) + 1 + key(2, c));
  }
  if (!array_size_acceptable<std::string>(size) ||
      !tables.fctrll.try_allocate(1, size, label_element(label_free_slot, tables.e))) {
    eht_add(errh, {.ecode = -999, .iv = size});
    return;
  }
  tables.fctrll_size = size;
  // Without any text block there is nothing to look up, and a missing "variables" entry is then no
  // error.
  if (size >= 1) {
    const Json_value* variables = json_find_child(dataset, "variables");
    if (variables == nullptr) {
      report_json_error(errh, {.key = "variables", .code = rje_missing_key, .json = &json, .node = dataset});
      return;
    }
    for (std::int64_t c = 1; c <= L; ++c) {
      if (key(5, c) != label_kind_text) continue;
      // Row 4 is the variable's first field; find the variable that starts there.
      std::int64_t j = 0;
      for (std::int64_t i = first_fields.lbound(); i <= first_fields.ubound(); ++i) {
        if (first_fields(i) == key(4, c)) {
          j = i;
          break;
        }
      }
      // When no variable is found, the block keeps its free slots and still gets its marker.
      const Json_value* var = j >= 1 ? variables->child(j) : nullptr;
      const Json_value* labels = var ? json_find_child(var, "factor_labels") : nullptr;
      if (labels != nullptr) {
        const bool is_array = labels->kind() == Json_kind::array;
        // A single value in place of an array counts as one label.
        const std::int64_t n = is_array ? labels->child_count() : 1;
        // The block was sized for the declared count; more labels than that would run over the
        // marker and into the next block.
        if (n != key(2, c)) {
          eht_add(errh, "FLLKEY not consistent with labels listed in JSON", 999);
          return;
        }
        for (std::int64_t k = 1; k <= n; ++k) {
          const Json_value* item = is_array ? labels->child(k) : labels;
          const std::int64_t at = key(1, c) + k;
          if (at < 1 || at > size) {
            eht_add(errh, "size of FCTRLL not consistent with FLLKEY", 999);
            return;
          }
          tables.fctrll(at) = label_element(json_scalar_text(item), tables.e);
        }
      }
      const std::int64_t end = key(1, c) + key(2, c) + 1;
      // With no levels declared the marker takes the first place of the block, which newalpha
      // accepts as usable for the first label.
      if (end >= 1 && end <= size) tables.fctrll(end) = label_element(label_block_end, tables.e);
    }
  }
  key(1, L + 1) = size;
  key(5, L + 1) = 0;
}

}  // namespace tarvex
