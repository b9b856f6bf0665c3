// dtslsh: a dotted interaction (A.B.C) or a nested-level form whose factors
// the model-line reader picked one by one becomes derived factors: the
// dotted form a chain of two-factor interactions built from the right, each
// named by its text (B.C, then A.B.C); the nested form one factor per level
// of the outer factor (si_1.row, si_2.row, ...). The last picked entries of
// the term list are replaced; the pending state is cleared on every return.
#include <algorithm>
#include <cstdlib>

#include "alloc_utils.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"

namespace tarvex {

namespace {

void push(Error_handler& errh, Model_terms& list, std::int64_t factor, std::int64_t group) {
  const std::int64_t need = list.count + 6;
  if (!list.terms.allocated() || list.terms.ubound() < need) {
    reallocate_integer_i8b_1d(errh, list.terms, {.n = need, .keep = true, .exact = false, .fill = 0});
    reallocate_integer_i8b_1d(errh, list.groups, {.n = need, .keep = true, .exact = false, .fill = 0});
    if (errh.terminate) return;
  }
  ++list.count;
  list.terms(list.count) = factor;
  list.groups(list.count) = group;
}

std::int64_t new_factor(Error_handler& errh, Factor_tables& t, const std::string& name, std::int64_t flevel,
                        const Inter_row& inter) {
  reallocate_factor_information(errh, t.nfact + 1, t);
  if (errh.terminate) return 0;
  const std::int64_t f = ++t.nfact;
  std::string stored = name;
  stored.resize(static_cast<std::size_t>(t.facnam.width), ' ');
  t.facnam.a.set(f, stored);
  t.flevel(f) = flevel;
  t.nlev(f) = 0;
  set_inter_row(t, f, inter);
  t.faconst(f) = 0.0;
  t.facflg(f) = 1;
  return f;
}

std::string nested_name(const Factor_tables& t, std::int64_t l, std::int64_t r, std::int64_t level) {
  const std::string& ln = t.facnam.a(l);
  const std::string& rn = t.facnam.a(r);
  std::string digits = std::to_string(level);
  if (digits.size() < 2) digits = "_" + digits;
  std::string name = ln.substr(0, 2) + digits + "." + rn.substr(0, 15);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

}  // namespace

void dtslsh(Error_handler& errh, const std::string& line, Model_terms& list, Dtslsh_state& st, std::int64_t cursor,
            Factor_tables& t, std::int64_t len) {
  Frame frame(errh, "DTSLSH");
  const Dtslsh_state pending = st;
  st = {};
  if (list.count <= 1) return;
  auto ch = [&](std::int64_t p) { return text_char_at(line, len, p); };

  std::int64_t end = std::min(cursor, len);
  while (end >= 1 && (ch(end) == ' ' || ch(end) == ',')) --end;
  std::int64_t start = end;
  {
    std::int64_t depth = 0;
    while (start >= 1) {
      const char c = ch(start);
      if (c == ' ') break;
      if (c == ')') ++depth;
      if (c == '(') {
        if (depth == 0) break;
        --depth;
      }
      --start;
    }
    ++start;
    if (ch(start) == '-') ++start;
  }
  // The last dot of the term at bracket level 0.
  std::int64_t last_dot = start;
  {
    std::int64_t dots = 0, depth = 0;
    for (std::int64_t i = start; i <= end && dots < pending.dot_count; ++i) {
      if (ch(i) == '(') ++depth;
      if (ch(i) == ')') --depth;
      if (depth == 0 && ch(i) == '.') {
        ++dots;
        last_dot = i;
      }
    }
  }
  std::int64_t r = list.terms(list.count);
  std::int64_t l = list.terms(list.count - 1);
  const std::int64_t sign = l < 0 ? -1 : 1;
  const std::int64_t group = list.groups(list.count - 1);
  list.count -= 2;
  auto at_least_1 = [](std::int64_t x) { return std::max<std::int64_t>(x, 1); };

  if (pending.dot_count > 0) {
    std::int64_t dots = pending.dot_count;
    for (;;) {
      const std::int64_t lf = std::abs(l), rf = std::abs(r);
      // The start of L's text: back from the dot to a blank, ".", "/" or a
      // "-" that does not follow "(" or ",", brackets passed over whole.
      std::int64_t ns = last_dot - 1, depth = 0;
      while (ns >= 1) {
        const char c = ch(ns);
        if (c == ')') ++depth;
        if (c == '(') {
          if (depth == 0) break;
          --depth;
        }
        if (depth == 0 && (c == ' ' || c == '.' || c == '/' || (c == '-' && ch(ns - 1) != '(' && ch(ns - 1) != ',')))
          break;
        --ns;
      }
      ++ns;
      std::string name;
      for (std::int64_t i = ns; i <= end; ++i) name += ch(i);
      if (static_cast<std::int64_t>(name.size()) > t.facnam.width) name.resize(static_cast<std::size_t>(t.facnam.width));
      std::int64_t levels = 0;
      if (__builtin_mul_overflow(t.flevel(lf), t.flevel(rf), &levels)) {
        eht_add_code(errh, ehc_invalid_syntax, "too many levels for the interaction " + name);
        return;
      }
      const std::int64_t f = new_factor(errh, t, name, levels, {lf, rf, at_least_1(t.flevel(lf)), at_least_1(t.flevel(rf))});
      if (errh.terminate) return;
      --dots;
      const bool more = ns > start && ch(ns - 1) != ' ' && ch(ns - 1) != '-' && list.count >= 1;
      if (!more) {
        push(errh, list, sign * f, group);
        return;
      }
      r = f;
      l = list.terms(list.count);
      --list.count;
      last_dot = ns - 1;
    }
  }
  // Nested-level form: one factor per level of L (the level cell is 0: all levels).
  const std::int64_t lf = std::abs(l), rf = std::abs(r);
  const std::int64_t level_cell =
      list.terms.allocated() && list.count + 4 <= list.terms.ubound() ? list.terms(list.count + 4) : 0;
  const std::int64_t first = level_cell > 0 ? level_cell : 1;
  const std::int64_t last = level_cell > 0 ? level_cell : t.flevel(lf);
  if (last - first + 1 > text_model_factor_limit - t.nfact) {
    eht_add_code(errh, ehc_invalid_syntax,
                 "too many levels (" + std::to_string(last) + ") to split " + std::string(t.facnam.a(rf)).substr(0, 15) +
                     " by the levels of " + std::string(t.facnam.a(lf)).substr(0, 15));
    return;
  }
  for (std::int64_t i = first; i <= last; ++i) {
    const std::int64_t g = list.count >= 1 ? list.groups(list.count) : 0;
    const std::int64_t f = new_factor(errh, t, nested_name(t, lf, rf, i), t.flevel(rf), {lf, rf, -i, at_least_1(t.flevel(rf))});
    if (errh.terminate) return;
    push(errh, list, sign * f, g);
    if (errh.terminate) return;
  }
}

}  // namespace tarvex
