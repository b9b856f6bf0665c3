// Inserted lines of a result table (see line_inserts_type.hpp).
#include "line_inserts_type.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "alloc_failure.hpp"
#include "debug_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

// Collects lines of text to be inserted into a result table, each with a line number, and dumps
// them or writes them to JSON. Entries stay in the order they were added; they are not sorted by
// lineno, and repeated numbers are kept. The array is created by the first insertion, and the dump
// and the JSON writer stop at the smaller of n_inserts and its size.
void lits_insert_text(Line_inserts& lines, Error_handler& errh, std::int64_t lineno, std::string_view text) {
  Frame frame(errh, "LITS_INSERT_TEXT");
  const std::int32_t id = lines.inserts.allocated() ? 2 : 1;
  // Creating the array, copying the text and growing the storage all happen inside the callable,
  // so eht_try_alloc covers each of them.
  const bool made = eht_try_alloc(errh, lines.n_inserts + 1, [&] {
    if (!lines.inserts.allocated()) lines.inserts = Array1<Line_insert>::from(std::vector<Line_insert>{});
    // Amortised growth: the element count stays exactly n_inserts.
    lines.inserts.vec().push_back(Line_insert{.lineno = lineno, .text = std::string(text)});
  }, id);
  if (!made) return;
  // Counted only after the append has succeeded, so a failed one leaves n_inserts as it was.
  lines.n_inserts += 1;
}

void lits_reset(Line_inserts& lines) {
  lines.inserts.deallocate();
  lines.n_inserts = 0;
}

void lits_dump(const Line_inserts& lines, std::optional<std::int64_t> indent) {
  const std::int64_t level = indent.value_or(0);
  pp_dump_integer_i8b_scalar("N_INSERTS", lines.n_inserts, level);
  const std::int64_t n = lines.inserts.allocated() ? std::min(lines.n_inserts, lines.inserts.size()) : 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    nwk_dump_label("INSERTS" + to_string_integer_i8b(i), {.level = level, .own_line = true});
    pp_dump_integer_i8b_scalar("LINENO", lines.inserts(i).lineno, level + 1);
    pp_dump_character_scalar_noalloc("TXT", lines.inserts(i).text, level + 1);
  }
}

void lits_add_to_jptr(const Line_inserts& lines, Error_handler& errh, Json_context& ctx, Json_value* node,
                      std::string_view key) {
  Frame frame(errh, "LITS_ADD_TO_JPTR");
  // With no inserts the key is not written at all, rather than as an empty array.
  if (lines.n_inserts == 0 || !lines.inserts.allocated()) return;
  Json_value* array = json_add_array(ctx, node, key);
  const std::int64_t n = std::min(lines.n_inserts, lines.inserts.size());
  for (std::int64_t i = 1; i <= n && array; ++i) {
    Json_value* o = json_add_object(ctx, array, "TEMP");
    json_add_integer(ctx, o, "lineno", lines.inserts(i).lineno);
    json_add_string(ctx, o, "text", lines.inserts(i).text);
  }
  parse_any_json_errors(errh, ctx);
}

}  // namespace tarvex
