// tv_option_full: a qualifier whose argument may also be a factor name (with
// dotted interactions that become new factors) or a quoted level list. The
// name picker and the level-list reader are handed in by the caller; without
// them those argument forms add an internal-error message and give the
// default. Interactions are only built from two known factors (numbers 1 ..
// NFACT), and their level count is checked against the 64-bit range.
#include "model_parsing/qualifier_scanners.hpp"
#include "model_parsing/qualifier_scan.hpp"
#include "model_parsing/tv_inintr.hpp"

#include <algorithm>

namespace tarvex {

using namespace qualifier_detail;

namespace {

// Appends factor NFACT + 1 = first . second with the name held in the line
// from `from` to `to`; false when it cannot be made.
bool add_interaction(Error_handler& errh, Factor_tables& t, std::int64_t first, std::int64_t second,
                     const std::string& name, std::int64_t name_length) {
  std::int64_t levels = 0;
  if (__builtin_mul_overflow(t.flevel(first), t.flevel(second), &levels)) {
    eht_add(errh, {.message = "too many levels for the interaction " + name, .etype = etype_error,
                   .terminate = true});
    return false;
  }
  reallocate_factor_information(errh, t.nfact + 1, t);
  if (errh.terminate) return false;
  const std::int64_t f = ++t.nfact;
  t.nlev(f) = 0;
  t.inter(inter_left, f) = first;
  t.inter(inter_right, f) = second;
  t.inter(inter_left_levels, f) = t.flevel(first);
  t.inter(inter_right_levels, f) = t.flevel(second);
  t.flevel(f) = levels;
  // The table keeps its names at its own width.
  std::string stored = name;
  const std::int64_t width = name_length > 0 ? std::min(name_length, t.facnam.width) : t.facnam.width;
  stored.resize(static_cast<std::size_t>(width), ' ');
  stored.resize(static_cast<std::size_t>(t.facnam.width), ' ');
  t.facnam.a.set(f, stored);
  return true;
}

}  // namespace

std::int64_t tv_option_full(Error_handler& errh, Factor_tables& tables, std::string& line,
                            std::string_view literal, std::int64_t n, const Tv_option_full_args& args,
                            std::int64_t len) {
  Frame frame(errh, "TV_OPTION_FULL");
  const std::int64_t nfact_at_entry = tables.nfact;
  if (args.picked) *args.picked = 0;
  auto finish = [&](std::int64_t value) {
    if (tables.nfact != nfact_at_entry) reallocate_factor_information(errh, tables.nfact, tables);
    return value;
  };
  Scan_state s;
  s.q = find_qualifier(line, literal, n, len);
  if (s.q == 0) return 0;
  const Scan_end end = scan_argument(errh, line, literal, n, args.default_value, len, s);
  if (end == Scan_end::done) return finish(s.result);

  if (end == Scan_end::quote) {
    if (args.string_length != nullptr) {
      take_quoted_string(line, len, s, args.string, args.string_length);
      return finish(0);
    }
    if (args.levels) {
      std::int64_t cursor = s.j;
      const std::int64_t value = args.levels(errh, line, cursor);
      if (errh.terminate) return finish(s.sign * args.default_value);
      blank_range(line, len, s.q, cursor - 1);
      return finish(s.sign * value);
    }
    eht_add(errh, {.message = "unexpected quote in: " + text_span(line, len, s.q, s.j - 1 + 11),
                   .etype = etype_error, .terminate = false});
    blank_range(line, len, s.q, s.j - 1);
    return finish(s.sign * args.default_value);
  }

  // A word argument.
  if (is_string_qualifier(literal, n, args.string_length != nullptr)) {
    if (args.string_length != nullptr) take_word_string(line, len, s.q, s.j, args.string, args.string_length);
    return finish(s.sign * args.default_value);
  }
  if (!args.pick) {
    eht_add(errh, {.message = "factor-name argument cannot be read here: " + text_span(line, len, s.j, s.j + 11),
                   .etype = etype_internal, .terminate = false});
    return finish(s.sign * args.default_value);
  }
  const std::int64_t start = s.j;
  std::int64_t cursor = start;
  bool failed = false;
  std::int64_t factor = args.pick(errh, line, cursor, tables, failed);
  if (errh.terminate) return finish(s.sign * args.default_value);
  if (failed) {
    // The picker leaves its cursor at the end of the text it gave up on: the
    // word is taken from where the argument starts.
    if (args.string_length != nullptr) take_word_string(line, len, s.q, start, args.string, args.string_length);
    return finish(s.sign * args.default_value);
  }
  if (args.picked) *args.picked = 1;
  std::int64_t result = factor;
  if (factor == 0 && args.default_value == 0) {
    eht_add(errh, {.message = "failed to recognise factor " + text_span(line, len, start, cursor),
                   .etype = etype_warning});
  }
  while (text_char_at(line, len, cursor + 1) == '.') {
    cursor += 2;
    failed = false;
    const std::int64_t second = args.pick(errh, line, cursor, tables, failed);
    if (errh.terminate) return finish(result);
    // Only two known factors make an interaction.
    if (failed || second < 1 || second > tables.nfact || result < 1 || result > tables.nfact) return finish(result);
    if (!add_interaction(errh, tables, result, second, text_span(line, len, start, cursor), args.name_length)) {
      return finish(result);
    }
    result = tables.nfact;
  }
  blank_range(line, len, s.q, cursor);
  return finish(s.sign * result);
}

double tv_dpoptn(Error_handler& errh, std::string& line, std::string_view literal, std::int64_t n,
                 double default_value, std::int64_t len) {
  Frame frame(errh, "TV_DPOPTN");
  const std::int64_t q = find_qualifier(line, literal, n, len);
  if (q == 0) return 0.0;
  std::int64_t j = q + n;
  for (;; ++j) {
    const char c = text_char_at(line, len, j);
    if (c == '!' || c == '~') {
      blank_range(line, len, q, j - 1);
      return default_value;
    }
    if (static_cast<unsigned char>(c) <= 64) break;
  }
  std::string copy = line;
  std::int64_t cursor = j, ival = 0;
  double value = r_missing;
  tv_inintr(errh, line, cursor, ival, value, len);
  if (errh.terminate) {
    line = std::move(copy);
    return default_value;
  }
  const double result = (value == 0.0 || value == r_missing) ? default_value : value;
  blank_range(line, len, q, cursor);
  return result;
}

}  // namespace tarvex
