// Inserted lines of a result table (see line_inserts_type.hpp).
#include "line_inserts_type.hpp"

#include <new>
#include <stdexcept>

namespace tarvex {

void lits_insert_text(Line_inserts& lines, Error_handler& errh, std::int64_t lineno, std::string_view text) {
  Frame frame(errh, "LITS_INSERT_TEXT");
  const std::int32_t id = lines.inserts.allocated() ? 2 : 1;
  try {
    if (!lines.inserts.allocated()) lines.inserts = Array1<Line_insert>::from(std::vector<Line_insert>{});
    // Amortised growth: the element count stays exactly n_inserts.
    lines.inserts.vec().push_back(Line_insert{.lineno = lineno, .text = std::string(text)});
  } catch (const std::bad_alloc&) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = lines.n_inserts + 1, .id = id});
    return;
  } catch (const std::length_error&) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = lines.n_inserts + 1, .id = id});
    return;
  }
  lines.n_inserts += 1;
}

void lits_reset(Line_inserts& lines) {
  lines.inserts.deallocate();
  lines.n_inserts = 0;
}

}  // namespace tarvex
