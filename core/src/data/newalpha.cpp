// Appending a label met in the data to its variable's block. A full block
// grows in place by count/2 + 10 slots; the blocks behind it move up.
#include <algorithm>

#include "alloc_utils.hpp"
#include "level_label_tables_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Adds a label met in the data to its variable's block in the shared table. newalpha finds the key
// column from the field code and aims at the place after the last known level; it takes that
// place, extends the table's end, or opens a gap and moves the later blocks up. grow_labels
// provides capacity only, at least doubling it, while newalpha keeps the used size in fctrll_size.
bool grow_labels(Error_handler& errh, Level_label_tables& t, std::int64_t n) {
  if (t.fctrll.allocated() && t.fctrll.size() >= n) return true;
  const std::int64_t current = t.fctrll.allocated() ? t.fctrll.size() : 0;
  const std::int64_t want = std::max(n, 2 * current);
  if (!array_size_acceptable<std::string>(want)) {
    eht_add(errh, {.ecode = -999, .iv = want});
    return false;
  }
  Array1<std::string> b;
  if (!b.try_allocate(1, want, label_element(label_free_slot, t.e))) {
    eht_add(errh, {.ecode = -999, .iv = want});
    return false;
  }
  for (std::int64_t i = 1; i <= current; ++i) b(i) = std::move(t.fctrll(i));
  t.fctrll = std::move(b);
  return true;
}

std::string stored_label(std::string_view text, std::int64_t e) {
  std::string_view t = without_trailing_blanks(text);
  // One pair of matching quotes is dropped, so 'abc' is stored as abc; two quotes with nothing
  // between them stay.
  if (t.size() >= 3 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) t = t.substr(1, t.size() - 2);
  return label_element(t, e);
}

}  // namespace

void newalpha(Error_handler& errh, std::string_view text, std::int64_t field, const Array1<std::int16_t>& fldfac,
              Level_label_tables& t) {
  Frame frame(errh, "NEWALPHA");
  const std::int64_t c = label_column_of_field(fldfac, field);
  auto& key = t.fllkey;
  if (c < 1 || c > t.l) return;
  const std::int64_t count = key(2, c) + 1;
  const std::int64_t offset = key(1, c);
  // With offset 10 and 3 known levels the new label aims at place 14, where a full block has its
  // closing marker.
  const std::int64_t target = offset + count;
  const std::string free_slot = label_element(label_free_slot, t.e);
  const std::string block_end = label_element(label_block_end, t.e);
  const std::int64_t allocated = t.fctrll.allocated() ? t.fctrll.size() : 0;
  if (target > t.fctrll_size || target > allocated) {
    const std::int64_t used = std::max(t.fctrll_size, target);
    if (!grow_labels(errh, t, used)) return;
    t.fctrll_size = used;
  } else if (!(t.fctrll(target) == free_slot || (t.fctrll(target) == block_end && count == 1))) {
    const std::int64_t g = count / 2 + 10;
    if (!grow_labels(errh, t, t.fctrll_size + g)) return;
    // The ranges overlap, so the copy runs from the end down. For target 14 and count 4, g is 12:
    // the marker moves from 14 to 26 and places 15 to 25 become free.
    for (std::int64_t i = t.fctrll_size; i >= target; --i) t.fctrll(i + g) = t.fctrll(i);
    for (std::int64_t i = target + 1; i <= target + g - 1; ++i) t.fctrll(i) = free_slot;
    t.fctrll_size += g;
    const std::int64_t raw = std::abs(std::int64_t(fldfac(field)));
    for (std::int64_t h = (raw % 1000) + 1; h <= key.ubound2() && key(5, h) != 0; ++h) {
      // Blocks behind the gap have moved by g and their offsets must follow; integer columns own
      // no block and keep their value.
      if (key(5, h) == label_kind_text && key(1, h) > offset) key(1, h) += g;
    }
  }
  // The count rises only once there is room, so a failed growth leaves the known levels unchanged.
  key(2, c) = count;
  t.fctrll(target) = stored_label(text, t.e);
}

}  // namespace tarvex
