// Conditional Wald tests: factor-instance codes, marginality levels, the
// sweeps of each test and the pattern.
#include "reports/g5vfcon.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "model_description/factor_tables.hpp"
#include "numerics/distributions.hpp"
#include "reports/packed_fixed_effects.hpp"
#include "string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;
// Each instance takes one bit of a 64-bit code, so the list can't grow past 64 entries.
constexpr i64 max_instances = 64;

// The instance list: identity of each bit.
struct Instances {
  // An identity can occur more than once, because a term that repeats a factor needs a separate
  // bit for each repeat.
  std::vector<i64> identity;
};

// Gives the identity the first matching bit that the code does not hold yet, and extends the list
// if there is none. From an empty list, identities 4, 6, 4 take bits 0, 1, 2 and give code 7; a
// later term with identity 4 alone gets code 1 and so counts as contained in the first.
void add_identity(Instances& list, i64 id, i64& code) {
  for (std::size_t k = 0; k < list.identity.size(); ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    if (list.identity[k] == id && (static_cast<std::uint64_t>(code) & bit) == 0) {
      code = static_cast<i64>(static_cast<std::uint64_t>(code) | bit);
      return;
    }
  }
  // With a full list the code is left unchanged, so the term carries no bit for this identity.
  if (static_cast<i64>(list.identity.size()) >= max_instances) return;
  list.identity.push_back(id);
  code = static_cast<i64>(static_cast<std::uint64_t>(code) | (std::uint64_t{1} << (list.identity.size() - 1)));
}

// Walks the composition of f0 depth first, left branch before right, with the pending right
// branches on a stack. The list is shared between calls, so equal factors get equal bits in
// different terms. A negative leaf class adds no bit, which leaves such a term at code 0.
i64 instance_code(const G5vfcon_args& a, Instances& list, i64 f0) {
  const Array2<i64>& inter = *a.inter;
  const Array1<i64>& leaf = *a.leaf;
  i64 code = 0;
  std::vector<i64> stack;
  stack.reserve(12);
  i64 node = f0;
  // A factor with a nonzero leaf class is coded as itself, even if it has composition branches.
  const bool single = leaf(f0) != 0;
  for (;;) {
    if (!single && inter(inter_left, node) >= 1 && inter(inter_right, node) >= 1) {
      stack.push_back(inter(inter_right, node));
      node = inter(inter_left, node);
      continue;
    }
    if (leaf(node) > 0) {
      // The shift by one keeps identity 0 free for the trait factor below.
      add_identity(list, inter(inter_column, node) + 1, code);
    } else if (leaf(node) == 0) {
      if (inter(inter_code, node) == fcode_trait) {
        add_identity(list, 0, code);
      } else {
        return 0;  // a function of no fixed identity
      }
    }
    if (single || stack.empty() || code < 0) return code;
    node = stack.back();
    stack.pop_back();
  }
}

// One user test: the positions of its tested and background terms.
struct Fown_test {
  std::vector<i64> tested, background;
  bool cancelled = false;
};

std::string name_of(const G5vfcon_args& a, i64 f) {
  if (a.factor_names == nullptr || f < 1 || f > a.factor_names->size()) return std::to_string(f);
  return std::string(without_trailing_blanks((*a.factor_names)(f)));
}

// The user's tests with their terms found among the positions; a term that
// is not a fixed term of the dense block gives a notice and is dropped.
std::vector<Fown_test> fown_tests(Error_handler& errh, const G5vfcon_args& a) {
  // Cell 1 bounds the list. Cells {4, 2, -7, 3} hold one test of two terms: factor 7 is tested and
  // factor 3 is background.
  std::vector<Fown_test> tests;
  if (a.fown == nullptr || !a.fown->allocated() || a.fown->size() < 1) return tests;
  const Array1<i64>& list = *a.fown;
  const i64 last = std::min(list(1), list.size());
  for (i64 c = 2; c <= last;) {
    const i64 count = list(c);
    // A count below 1 or one running past the last used cell ends the reading; the tests already
    // collected are kept.
    if (count < 1 || c + count > last) break;
    Fown_test t;
    for (i64 k = c + 1; k <= c + count; ++k) {
      const i64 f = std::abs(list(k));
      i64 pos = 0;
      for (i64 p = 1; p <= a.n; ++p)
        if ((*a.factor)(p) == f) pos = p;
      if (pos == 0) {
        eht_add(errh, name_of(a, f) + " is in an !FOWN list but does not appear in the FIXED model.", etype_notice);
        continue;
      }
      (list(k) < 0 ? t.tested : t.background).push_back(pos);
    }
    tests.push_back(std::move(t));
    c += count + 1;
  }
  return tests;
}

// The flag tells on which side y lies: true for a smaller position, which is a later fitted term,
// so the advice is to move y before x; false gives the opposite advice.
void fown_cancel(Error_handler& errh, const std::string& x, const std::string& y, bool after) {
  eht_add(errh, "An FOWN test is not calculated if any term in the test model,", etype_notice);
  eht_add(errh, "tested or background, would have changed NUMdf.", etype_continuation);
  eht_add(errh, "The usual conditional tests are performed instead.", etype_continuation);
  if (after) {
    eht_add(errh, "The FOWN test of " + x + " is not calculated.  Move " + y, etype_warning);
    eht_add(errh, "to before " + x + " in the fitted model to obtain it.", etype_continuation);
  } else {
    eht_add(errh, "The FOWN test of " + x + " is not calculated. Move " + y, etype_warning);
    eht_add(errh, "to follow " + x + " in the fitted model to obtain it.", etype_continuation);
  }
}

// True when every bit of y is also in x: contains(7, 5) holds, contains(5, 7) does not. A y of 0
// is contained in any x.
bool contains(i64 x, i64 y) { return (static_cast<std::uint64_t>(y) & ~static_cast<std::uint64_t>(x)) == 0; }

}  // namespace

i64 factor_leaf_class(const Array2<i64>& inter, i64 f, i64 data_variables) {
  if (inter(inter_left, f) >= 1 && inter(inter_right, f) >= 1) return 0;
  if (f <= data_variables) return 1;
  if (inter(inter_code, f) == fcode_trait && inter(inter_link, f) == 0) return -1;
  return 0;
}

// User tests run first and claim their terms; the terms left over are then tested level by level
// from the top. Both kinds work in place on one copy of the bordered matrix, which has to be
// restored before a term swept out of it can take part again.
void g5vfcon(Error_handler& errh, const G5vfcon_args& a) {
  Frame frame(errh, "G5VFCON");
  const i64 n = a.n;
  const Array1<i64>& numdf = *a.numdf;
  const Array2<i64>& T = *a.table;
  Array1<i64>& codes = *a.codes;
  Array1<i64>& model = *a.model_codes;
  Array1<double>& fcon = *a.fcon;
  // The outputs are sized before the first return, so the caller finds at least one cell in each
  // even when n is 0.
  codes = Array1<i64>::sized(std::max<i64>(n, 1), 0);
  model = Array1<i64>::sized(std::max<i64>(n, 1), 0);
  fcon = Array1<double>::sized(std::max<i64>(n, 1), gamma_missing);
  if (n < 1) return;
  Array1<double> work;
  Array2<i64> marks;
  if (!work.try_allocate(1, std::max<i64>(a.bordered->size(), 1), 0.0) ||
      !marks.try_allocate(1, n, 1, n, pattern_ignored)) {
    eht_add_alloc_fail(errh, std::max(a.bordered->size(), n * n));
    return;
  }
  // First row of each position's equations in the bordered matrix.
  Array1<i64> first = Array1<i64>::sized(n, 0);
  // Row 1 belongs to no position: with 3 and 2 equations the first rows are 2 and 5.
  for (i64 p = 1, e = 1; p <= n; ++p) {
    first(p) = e + 1;
    e += (*a.neq)(p);
  }
  // Factor-instance codes and levels.
  Instances list;
  for (i64 p = 1; p <= n; ++p) codes(p) = instance_code(a, list, (*a.factor)(p));
  const i64 L0 = static_cast<i64>(list.identity.size());
  Array1<i64> level = Array1<i64>::sized(n, L0);
  // A term sits at least one level below each earlier position that contains it, and shares the
  // level of one with the same code. With A.B, A, B coded 3, 1, 2 the start level is 2, and the
  // levels become 2, 1, 1. Terms with code 0 stay at the start level.
  for (i64 p = 2; p <= n; ++p) {
    if (codes(p) <= 0) continue;
    for (i64 q = 1; q < p; ++q) {
      if (codes(p) == codes(q)) level(p) = level(q);
      else if (codes(q) > 0 && contains(codes(q), codes(p))) level(p) = std::min(level(p), level(q) - 1);
    }
  }
  i64 lowest = L0;
  for (i64 p = 1; p <= n; ++p) lowest = std::min(lowest, level(p));
  // Shifts the levels so that the lowest is 1. Two unrelated factors both start at 2, so both
  // become 1 and top is 1 as well.
  for (i64 p = 1; p <= n; ++p) level(p) -= lowest - 1;
  const i64 top = L0 - (lowest - 1);
  for (i64 p = 1; p <= n; ++p) model(p) = level(p);

  auto restore = [&]() {
    for (i64 k = 1; k <= a.bordered->size(); ++k) work(k) = (*a.bordered)(k);
  };
  restore();
  std::vector<bool> ignored(static_cast<std::size_t>(n + 1), false), tested(static_cast<std::size_t>(n + 1), false);
  auto ign = [&](i64 p) { return ignored[static_cast<std::size_t>(p)]; };

  // The user's tests: a test whose terms would change a NumDF is cancelled.
  std::vector<Fown_test> tests = fown_tests(errh, a);
  for (Fown_test& t : tests) {
    std::vector<i64> entries = t.tested;
    entries.insert(entries.end(), t.background.begin(), t.background.end());
    for (i64 x : t.tested) {
      // T(y, x) differing from T(y, x - 1) means that the NumDF of y depends on x, so the two
      // can't be combined as the user asked.
      for (i64 y : entries)
        if (y < x && T(y, x) != T(y, x - 1)) {
          t.cancelled = true;
          fown_cancel(errh, name_of(a, (*a.factor)(x)), name_of(a, (*a.factor)(y)), true);
        }
      for (i64 k = x + 1; k <= n; ++k)
        if (std::find(entries.begin(), entries.end(), k) == entries.end() && T(x, k) != T(x, x)) {
          t.cancelled = true;
          fown_cancel(errh, name_of(a, (*a.factor)(x)), name_of(a, (*a.factor)(k)), false);
        }
    }
  }
  // The first test performed gets model code 15; cancelled tests use up no number.
  i64 number = 14;
  for (const Fown_test& t : tests) {
    if (t.cancelled || t.tested.empty()) continue;
    ++number;
    restore();
    std::vector<i64> mark(static_cast<std::size_t>(n + 1), pattern_ignored);
    std::vector<i64> mine;
    for (i64 x : t.tested) {
      // A term claimed by an earlier user test keeps that result and only conditions this one.
      if (model(x) <= top && !tested[static_cast<std::size_t>(x)]) {
        mark[static_cast<std::size_t>(x)] = pattern_tested;
        model(x) = number;
        mine.push_back(x);
      } else {
        mark[static_cast<std::size_t>(x)] = pattern_before;
      }
    }
    for (i64 y : t.background) mark[static_cast<std::size_t>(y)] = pattern_before;
    // Positions outside the test are swept out before any statistic is taken; those without
    // degrees of freedom are only marked.
    for (i64 p = 1; p <= n; ++p) {
      if (numdf(p) == 0) mark[static_cast<std::size_t>(p)] = pattern_no_df;
      if (mark[static_cast<std::size_t>(p)] == pattern_ignored) {
        g5vkdr(errh, work, a.s, first(p), first(p) + (*a.neq)(p) - 1);
        if (errh.terminate) return;
      }
    }
    std::sort(mine.begin(), mine.end());
    for (i64 x : mine) {
      fcon(x) = aotss(errh, work, first(x), (*a.neq)(x), numdf(x));
      if (errh.terminate) return;
      tested[static_cast<std::size_t>(x)] = true;
      for (i64 k = 1; k <= n; ++k) {
        const i64 mk = mark[static_cast<std::size_t>(k)];
        // In the column of x the other tested terms of the same test appear as conditioning terms.
        marks(k, x) = k == x ? pattern_tested : mk == pattern_tested ? pattern_before : mk;
      }
    }
  }
  restore();
  for (i64 L = top; L >= 1; --L) {
    // Clearing the flags is valid only because work was restored just before, ahead of the loop or
    // at the end of the previous level.
    std::fill(ignored.begin(), ignored.end(), false);
    for (i64 i = 1; i <= n; ++i) {
      if (numdf(i) == 0) continue;
      if (level(i) != L || tested[static_cast<std::size_t>(i)]) continue;
      // Terms swept for an earlier test may stay out only if they all contain this one. After A,
      // tested without A.B, a test of C needs A.B back, and only a full restore brings it back.
      bool stale = false;
      for (i64 p = 1; p <= n; ++p)
        if (ign(p) && !contains(codes(p), codes(i))) stale = true;
      if (stale) {
        restore();
        std::fill(ignored.begin(), ignored.end(), false);
      }
      bool aliased = false;
      for (i64 j = 1; j < i; ++j) {
        if (ign(j)) continue;
        // Code 0 is contained in every positive code, but its term is at the top level, so no
        // position lies above it and none is swept on this ground.
        const bool strictly = codes(j) > 0 && codes(i) >= 0 && contains(codes(j), codes(i)) && codes(j) != codes(i);
        if (level(j) > L && strictly) {
          g5vkdr(errh, work, a.s, first(j), first(j) + (*a.neq)(j) - 1);
          ignored[static_cast<std::size_t>(j)] = true;
        } else if (numdf(j) > 0 && T(j, i) != T(j, i - 1)) {
          g5vkdr(errh, work, a.s, first(j), first(j) + (*a.neq)(j) - 1);
          ignored[static_cast<std::size_t>(j)] = true;
          aliased = true;
        }
        if (errh.terminate) return;
      }
      // The sign only flags aliasing until the last loop turns it into a code: level 2 is stored
      // as -2 and ends as 32 + 2 = 34.
      if (aliased) model(i) = -model(i);
      fcon(i) = aotss(errh, work, first(i), (*a.neq)(i), numdf(i));
      if (errh.terminate) return;
      tested[static_cast<std::size_t>(i)] = true;
      for (i64 k = 1; k <= n; ++k)
        marks(k, i) = numdf(k) == 0 ? pattern_no_df : k == i ? pattern_tested : ign(k) ? pattern_ignored : pattern_before;
    }
    bool below = false;
    for (i64 p = 1; p <= n; ++p)
      if (level(p) < L) below = true;
    if (L == 1 || !below) break;
    restore();
  }
  // The pattern: later terms kept in the model are conditioning terms.
  Array2<i64>& out = *a.table;
  // This overwrites the NumDF table that T refers to, so T must not be read as NumDF from here on.
  out = Array2<i64>::sized(n, n, i64{0});
  for (i64 i = 1; i <= n; ++i) {
    for (i64 k = 1; k <= n; ++k) out(k, i) = std::abs(marks(k, i));
    if (!tested[static_cast<std::size_t>(i)]) continue;
    bool passed_ignored = false;
    // Goes from i towards the last fitted term. If positions 1 to 4 are before, ignored, before,
    // tested, the column of 4 becomes "C.C*", or "c.C*" when KENWRD is 1, since position 1 lies
    // beyond an ignored term.
    for (i64 j = i - 1; j >= 1; --j) {
      if (out(j, i) == pattern_ignored) passed_ignored = true;
      if (out(j, i) == pattern_before)
        out(j, i) = a.KENWRD == 1 && passed_ignored ? pattern_after_numerical : pattern_after;
    }
  }
  for (i64 p = 1; p <= n; ++p)
    if (model(p) < 1) model(p) = model_code_aliased - model(p);
}

}  // namespace tarvex
