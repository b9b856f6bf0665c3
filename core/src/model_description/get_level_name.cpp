// Level labels of factors.
#include "get_level_name.hpp"
#include "string_utilities.hpp"

#include <algorithm>

#include "model_description/factor_tables.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Turns a level number of a factor into fixed-width text. get_level_name maps the level with
// resetlevel, then picks a source by the value of the field selector, and for a positive selector
// hands over to field_label. Table reads in field_label go through element, which returns null for
// a missing table or an index out of bounds, so a bad position ends in a substitute label rather
// than an invalid read.
template <class T>
const T* element(const Array1<T>* a, std::int64_t i) {
  if (a == nullptr || !a->allocated() || i < a->lbound() || i > a->ubound()) return nullptr;
  return &(*a)(i);
}

std::string integer_text(std::int64_t v) { return to_string_integer_i8b(v); }

// The label of level m of data field p (p > 0).
std::string field_label(Error_handler& errh, const Level_label_view& t, std::int64_t p, std::int64_t m,
                        std::int64_t r) {
  const Level_field* field = element(t.fields, p);
  if (field == nullptr) return integer_text(m);
  const std::int64_t n = field->count;
  const std::int64_t g = field->map_offset;
  if (field->labelled) {
    // With n = 3 labels, level 5 gives Extra_2.
    if (m > n) return "Extra_" + integer_text(m - n);
    std::int64_t position = 0;
    if (g < 0) {
      // Levels and positions both count from 1, hence the - 1: with first_label 11 and r = 0,
      // level 2 reads label 12.
      position = field->first_label + m + r - 1;
    } else {
      const std::int64_t* mapped = element(t.level_map, m + g + r - 1);
      if (mapped == nullptr) return "Level_" + integer_text(m);
      position = field->first_label + *mapped - 1;
    }
    const std::string* stored = element(t.labels, position);
    if (stored == nullptr || without_trailing_blanks(*stored) == "NA") return "Level_" + integer_text(m);
    return std::string(without_trailing_blanks(*stored));
  }
  // A negated number stands in where there is no stored value: with n = 4, m = 5 and r = 0 the
  // text is -5.
  if (m + r > n) return integer_text(-(m + r));
  std::int64_t position = m + r;
  if (g >= 2) {
    const std::int64_t* mapped = element(t.level_map, m + g + r - 1);
    if (mapped == nullptr) return integer_text(-(m + r));
    position = *mapped;
  }
  const std::int64_t* value = element(&field->stored_levels, position);
  if (value == nullptr) return integer_text(-(m + r));
  if (*value == undefined_level_value) {
    // The error is recorded, yet a label is still returned so that the caller's text gets filled.
    eht_add(errh, "not expecting undefined factor information", etype_internal);
    return integer_text(-(m + r));
  }
  return integer_text(*value);
}

}  // namespace

void get_level_name(Error_handler& errh, std::string& label, const Ainv_mtxs& known,
                    const Level_label_view& tables, const Get_level_name_args& a) {
  Frame frame(errh, "GET_LEVEL_NAME");
  std::string text;
  if (inter_at(a.inter, inter_code) == fcode_contrast_fixed) {
    text = std::string(a.fallback);
  } else {
    // The mapped m serves selectors 0 and above; negative selectors other than -2 and -3 use the
    // unmapped a.level.
    const std::int64_t m = resetlevel(a.level, a.inter, known, 1);
    if (m == -1) {
      text = "NA";
    } else if (a.field == 0) {
      text = integer_text(m);
    } else if (a.field == -2 || a.field == -3) {
      text = integer_text(1);
    } else if (a.field < 0) {
      if (a.mode == 1) {
        const Array2<std::int64_t>* codes = tables.level_codes;
        const bool inside = codes != nullptr && codes->allocated() && codes->columns() >= 1 &&
                            a.level >= codes->lbound1() && a.level <= codes->ubound1();
        text = integer_text(inside ? (*codes)(a.level, codes->lbound2()) : a.level);
      } else {
        text = tables.identifier_text ? tables.identifier_text(a.level + a.offset) : integer_text(a.level + a.offset);
        if (text.size() > 256) text.resize(256);
        text = std::string(without_trailing_blanks(text));
      }
    } else {
      text = field_label(errh, tables, a.field, m, a.offset);
    }
  }
  // A negative width counts as 0; converted directly to size_t it would become a huge length.
  const std::size_t width = static_cast<std::size_t>(std::max<std::int64_t>(a.width, 0));
  text.resize(width, ' ');
  label = std::move(text);
}

}  // namespace tarvex
