// flname: the display name of one level of a factor. A data factor's label
// comes from its level-label tables (through the sorted order when its labels
// were sorted): a text label, an integer level value, or a pedigree
// identifier; a factor without labels shows the level's number, and a level
// past a text factor's labels is "Extra_<k>", k counted from the last label.
// Levels of derived factors that stand for values or groups of another
// factor's levels are mapped back first.
#include <algorithm>
#include <string>
#include <utility>

#include "data/aipstr.hpp"
#include "data/data_fields_type.hpp"
#include "fortran_format.hpp"
#include "reports/tabulation.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

std::string fitted(std::string text, std::int64_t n) {
  text.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), ' ');
  return text;
}

std::string integer_label(std::int64_t c) { return fformat("(I12,8X)", {c}); }

// The label set of factor f's data field: a column of the level-label key
// table, the pedigree code, or 0 for plain numbers.
std::int64_t label_set_of(std::int64_t f, const Level_name_tables& tb) {
  const Factor_tables& t = tb.t;
  const std::int64_t kind = t.inter(inter_code, f);
  const bool has_field = t.nlev(f) >= 1 || kind == fcode_subset || kind == fcode_group || kind == fcode_fam;
  const std::int64_t field = t.inter(inter_column, f) + 1;
  std::int64_t col = 0;
  if (has_field && tb.fldfac.allocated() && field >= tb.fldfac.lbound() && field <= tb.fldfac.ubound())
    col = tb.fldfac(field);
  if (col <= fldfac_inferred_base) col = fldfac_inferred_base - col;
  return col;
}

}  // namespace

bool has_level_labels(std::int64_t f, const Level_name_tables& tb) {
  if (f < 1 || f > tb.t.nfact) return false;
  const std::int64_t col = label_set_of(f, tb);
  if (col == fldfac_pedigree) return tb.identifiers != nullptr && tb.identifiers->idir.allocated();
  const Level_label_tables& lt = tb.labels;
  return col >= 1 && lt.fllkey.allocated() && col <= lt.fllkey.ubound2() && col <= lt.l;
}

bool level_labels_are_codes(std::int64_t f, const Level_name_tables& tb) {
  if (!has_level_labels(f, tb)) return false;
  const std::int64_t col = label_set_of(f, tb);
  return col != fldfac_pedigree && tb.labels.fllkey(5, col) == label_kind_integer;
}

Level_name level_name(std::int64_t f, std::int64_t i, const Level_name_tables& tb) {
  const Factor_tables& t = tb.t;
  if (f < 1 || f > t.nfact) return {integer_label(i)};
  const std::int64_t kind = t.inter(inter_code, f);
  std::int64_t c = i;
  if (kind == fcode_subset || kind == fcode_group) {
    const std::int64_t mapped = resetlevel(i, inter_row(t, f), tb.known);
    if (mapped >= 1) c = mapped;
  }
  const std::int64_t col = label_set_of(f, tb);
  const Level_label_tables& lt = tb.labels;
  if (col == fldfac_pedigree && tb.identifiers != nullptr && tb.identifiers->idir.allocated()) {
    const Identifier_directory& d = *tb.identifiers;
    // An integer identity's text without the 256-character room.
    if (d.kind == identifier_kind_integer && c >= 1 && c <= d.nid) {
      Aipstr_result r = aipstr_integer(d.idir, c);
      r.text.resize(static_cast<std::size_t>(r.length), ' ');
      return {std::move(r.text)};
    }
    Aipstr_result r = aipstr(d.idir, c, d.kind, d.nid, d.maxid);
    // Cut in place: the text keeps its room, no second copy is made.
    r.text.resize(std::min(r.text.size(), static_cast<std::size_t>(std::clamp<std::int64_t>(r.length, 0, 256))));
    return {std::move(r.text)};
  }
  if (col < 1 || !lt.fllkey.allocated() || col > lt.fllkey.ubound2() || col > lt.l) return {integer_label(c)};
  // A level past the labels known (declared levels the data never named)
  // has none of its own: the slots after the last label belong to the
  // block's end marker, the free room or the next factor's labels.
  const std::int64_t known = lt.fllkey(2, col);
  if (c > known) {
    if (lt.fllkey(5, col) == label_kind_integer) return {integer_label(c)};
    return {"Extra_" + std::to_string(c - known)};
  }
  // Sorted labels: level c is the c-th label in sorted order.
  const std::int64_t o = lt.fllkey(3, col);
  const Array2<std::int64_t>& sorted = tb.sorted_labels;
  if (o >= 0 && sorted.allocated() && o + c >= 1 && o + c <= sorted.ubound2()) c = sorted(1, o + c);
  if (lt.fllkey(5, col) == label_kind_integer) {
    if (col >= lt.level_values.lbound() && col <= lt.level_values.ubound()) {
      const Array1<std::int64_t>& v = lt.level_values(col).values;
      if (v.allocated() && c >= v.lbound() && c <= v.ubound()) return {integer_label(v(c))};
    }
    return {integer_label(c)};
  }
  const std::int64_t at = lt.fllkey(1, col) + c;
  if (lt.fllkey(1, col) < 0 || c < 1 || at < lt.fctrll.lbound() || at > lt.fctrll.ubound())
    return {integer_label(c)};
  const std::string label(without_trailing_blanks(lt.fctrll(at)));
  if (label == "NA" || label == "NA1NA") return {"Level_" + std::to_string(i)};
  return {label};
}

std::string flname(std::int64_t n, std::int64_t f, std::int64_t i, const Level_name_tables& tb) {
  return fitted(level_name(f, i, tb).text, n);
}

}  // namespace tarvex
