// Groups in the elimination ordering: the latent-factor groups of structured
// (extended factor-analytic) terms and their marks, groups of
// indistinguishable equations (identical working-pattern rows, or rows equal
// apart from their own entries), placing zero right-hand-side groups first,
// and the nested-term rules that eliminate a two-structure term level by
// level before the search. Errors: "EQN sorting error 81377" (999).
#include <algorithm>
#include <cmath>

#include "equations/g5veorb_state.hpp"

namespace tarvex::eorb {

namespace {

void grpfac(State& s, i64 head, i64 count, i64 stride) {
  if (count < 2) return;
  s.grpsize(head) = count - 1;
  i64 prev = head;
  for (i64 j = 1; j < count; ++j) {
    const i64 mbr = head + j * stride;
    s.grplink(mbr) = prev;
    s.grpsize(mbr) = -head;
    prev = mbr;
  }
  s.grplink(head) = prev;
}

// Columns of e's working-pattern row, optionally without e itself, into
// out (a buffer kept across calls: the grouping visits every equation).
const std::vector<i64>& row_columns(State& s, i64 e, bool skip_self, std::vector<i64>& out) {
  out.clear();
  s.for_row_sorted(e, [&](i64 x) {
    if (!(skip_self && x == e)) out.push_back(x);
  });
  return out;
}

// The same, without a copy where none is needed: a row never merged into
// holds only columns that count, and serves as it is once sorted. Valid
// while e's row is not changed.
const std::vector<i64>& row_view(State& s, i64 e, std::vector<i64>& out) {
  if (s.rec(e).merged_at != 0) return row_columns(s, e, false, out);
  s.sort_row(e);
  return s.row(e);
}

// Whether e's row, optionally without e itself, holds exactly the columns
// of want in the same order (no copy of the row is made).
bool row_equals(State& s, i64 e, bool skip_self, const std::vector<i64>& want) {
  s.sort_row(e);
  std::size_t k = 0;
  bool same = true;
  s.for_row(e, [&](i64 x) {
    if (!same || (skip_self && x == e)) return;
    if (k >= want.size() || want[k] != x) same = false;
    ++k;
  });
  return same && k == want.size();
}

}  // namespace

void State::struct_groups() {
  for (const Struct_record& r : records) {
    if (r.before < 0) {
      const i64 f = -r.before, p = r.outer, q = r.inner, k = r.k;
      for (i64 i = 1; i <= q; ++i) {
        const i64 h = f + (p - k) * q + i;
        if (h < 1 || h > n || cnt(h) < 4) continue;
        mark(h) = 1;
        if (k >= 2 && h + (k - 1) * q <= n) {
          grpfac(*this, h, k, q);
          struct_members += k - 1;
        }
      }
    } else {
      const i64 f = r.before, p = r.outer, q = r.inner, k = r.k;
      for (i64 i = p; i >= 1; --i) {
        const i64 h = f + (i - 1) * q + q - k + 1;
        if (h < 1 || h > n || cnt(h) < 4) continue;
        mark(h) = 1;
        if (k >= 2 && h + k - 1 <= n) {
          grpfac(*this, h, k, 1);
          struct_members += k - 1;
        }
      }
    }
  }
}

void State::struct_marks() {
  if (records.empty()) return;
  if (records.size() >= 5 && restarts < 100) {
    for (std::size_t r = 4; r < records.size(); ++r) {
      const i64 f = std::abs(records[r].before);
      const i64 total = records[r].outer * records[r].inner;
      for (i64 e = f + 1; e <= std::min(f + total, n); ++e)
        if (mark(e) == 0 && pos(e) < top) return;
    }
  }
  const bool first_pass = restarts == 1;
  auto in_range = [&](i64 e) { return e >= 1 && e <= n && pos(e) >= lo + 1 && pos(e) <= top; };
  for (const Struct_record& r : records) {
    const i64 p = r.outer, q = r.inner, k = r.k;
    if (r.before < 0) {
      const i64 f = -r.before;
      for (i64 i = 1; i <= q; ++i) {
        const i64 h = f + (p - k) * q + i;
        if (h < 1 || h > n || mark(h) != 1) continue;
        bool keep = false;
        if (first_pass) {
          i64 seen = 0;
          for (i64 j = 0; j < p - k; ++j)
            if (in_range(f + i + j * q)) ++seen;
          keep = seen >= 2;
        }
        if (!keep) mark(h) = 0;
      }
    } else {
      const i64 f = r.before;
      for (i64 i = 1; i <= p; ++i) {
        const i64 h = f + (i - 1) * q + q - k + 1;
        if (h < 1 || h > n || mark(h) != 1) continue;
        bool keep = false;
        if (first_pass) {
          i64 seen = 0;
          for (i64 e = f + (i - 1) * q + 1; e <= f + (i - 1) * q + q - k; ++e)
            if (in_range(e)) ++seen;
          keep = seen >= 2;
        }
        if (!keep)
          for (i64 j = 0; j < k && h + j <= n; ++j) mark(h + j) = 0;
      }
    }
  }
}

void State::setgrps() {
  i64 members = struct_members;
  i64 tally1 = 0, tally2 = 0;
  std::vector<i64> erow_buf, eself_buf, g0row_buf;
  for (i64 p = top; p >= lo; --p) {
    const i64 e = eq(p);
    if (grpsize(e) != 0 || mark(e) >= 1) continue;
    grplink(e) = e;
    if (cnt(e) <= 2) continue;
    i64 g0 = 0;
    bool gave_up = false;
    // e's row stays as it is below: only other rows are freed.
    const std::vector<i64>& erow = row_view(*this, e, erow_buf);
    for (i64 f : erow) {
      if (f == e || f <= neqd || grpsize(f) != 0 || pos(f) < lo) continue;
      if (g0 == 0 || cnt(f) < cnt(g0)) g0 = f;
      if (cnt(f) < cnt(e)) {
        gave_up = true;
        break;
      }
      if (cnt(f) == cnt(e) && row_equals(*this, f, false, erow)) {
        if (grpsize(e) == 0) ++tally1;
        grplink(f) = grplink(e);
        grplink(e) = f;
        grpsize(e) += 1;
        grpsize(f) = -e;
        free_row(f);
        ++members;
      }
    }
    if (gave_up || grpsize(e) != 0 || g0 == 0) continue;
    if (cnt(g0) > top / 2 || grpsize(g0) < 0) continue;
    // e's row without e is copied once a candidate passes the cheap tests.
    // g0's row stays as it is below: g0 is in e's row without e, so it
    // cannot have that row without itself, and only members' rows are freed.
    bool have_eself = false;
    for (i64 g : row_view(*this, g0, g0row_buf)) {
      // A candidate not yet grouped; an equation already heading a group
      // cannot become a member without losing its own members.
      if (g <= neqd || g == e || g == g0 || cnt(g) != cnt(e) || grpsize(g) != 0) continue;
      if (pos(g) < lo || pos(g) > top) continue;
      if (!have_eself) {
        row_columns(*this, e, true, eself_buf);
        have_eself = true;
      }
      if (!row_equals(*this, g, true, eself_buf)) continue;
      if (grpsize(e) == 0) ++tally2;
      grplink(g) = std::abs(grplink(e));
      grplink(e) = -g;
      grpsize(e) += 1;
      grpsize(g) = -e;
      free_row(g);
      ++members;
    }
  }
  if (members > 0) {
    if (top - lo < members) {
      eht_add(*errh, Eht_add_args{.message = "EQN sorting error 81377", .etype = etype_internal});
      return;
    }
    a = top - members;
    // Each position above a not holding a member takes the highest member
    // below it. The positions between that member and the one filled are
    // member-free, and a swap only leaves a non-member behind, so the search
    // resumes below the last member taken: one downward sweep in all, where a
    // fresh search per position would rescan the non-members each time (the
    // members of two-equation groups of intercepts and slopes all stand in
    // the lower half).
    i64 r = top - 1;
    for (i64 q = top; q > a; --q) {
      if (grpsize(eq(q)) < 0) continue;
      r = std::min(r, q - 1);
      while (r >= lo && grpsize(eq(r)) >= 0) --r;
      if (r < lo) break;  // no member left below: nothing further moves
      swapij(r, q);
      --r;
    }
    for (i64 q = lo; q <= a; ++q) {
      const i64 e = eq(q);
      if (grpsize(e) < 0) {
        mark(e) = 0;
        continue;
      }
      std::vector<i64>& r = row(e);
      const auto kept = std::remove_if(r.begin() + 1, r.end(),
                                       [&](i64 c) { return c > neqd && c <= n && grpsize(c) < 0; });
      if (exact_rows) used -= r.end() - kept;
      r.erase(kept, r.end());
      index_clear(e);
    }
  }
  groupcount = members;
  S = 0;
  T = tally2;
  (void)tally1;
  for (i64 e = 1; e <= n; ++e) score(e) = 0;
}

void State::zero_rhs_groups_first() {
  rebuild_row1(lo, a);
  i64 p = lo;
  while (p <= a) {
    const i64 e = eq(p);
    const i64 gs = grpsize(e);
    if (gs > 0 && e > neqd && rhs(e) == 0.0 && cnt(e) <= std::min<i64>(2 * (gs + 2), 100) &&
        (grplink(e) >= 0 || cnt(e) < 5)) {
      place_group_members(e);
      if (errh->terminate) return;
      clear_group(e);
      kk2top(e);
      for_row(e, [&](i64 c) {
        if (c > neqd && c != e && pos(c) <= a && pos(c) > neqd && cnt(c) >= cnt(e)) cnt(c) -= gs + 1;
      });
      continue;  // the zone's last equation now stands at p
    }
    ++p;
  }
}

i64 State::nest_level(i64 e) const {
  return nest_m2_lt_m1 ? (e - nest_first) / nest_m2 + 1 : (e - nest_first) % nest_m2 + 1;
}

std::vector<i64> State::nest_level_equations(i64 level) const {
  std::vector<i64> out;
  if (nest_m2_lt_m1) {
    for (i64 j = nest_m2; j >= 1; --j) out.push_back(nest_first - 1 + (level - 1) * nest_m2 + j);
  } else {
    for (i64 j = nest_m1 - 1; j >= 0; --j) out.push_back(nest_first - 1 + level + j * nest_m2);
  }
  return out;
}

bool State::nested_left_in_zone() {
  for (i64 p = lo; p <= a; ++p)
    if (in_nested(eq(p))) return true;
  return false;
}

void State::setnest(std::array<i64, 3> nested) {
  const i64 first = nested[0];
  nest_m1 = nested[1];
  nest_m2 = nested[2];
  nest_first = first + 1;
  nest_last = first + nest_m1 * nest_m2;
  nest_per_level = std::min(nest_m1, nest_m2);
  nest_m2_lt_m1 = nest_m2 < nest_m1;
  nest_flag = false;
  if (nest_last > n || nest_m1 < 1 || nest_m2 < 1) {
    nest_first = 1;
    nest_last = 0;  // names no equation
    return;
  }
  const i64 M = std::max(nest_m1, nest_m2);
  auto eliminate_level = [&](i64 level) {
    for (i64 e : nest_level_equations(level)) {
      if (pos(e) < lo || pos(e) > E0) continue;
      g5veab(e, 1, E0, E0 - 1);
      if (errh->terminate) return;
      --E0;
    }
  };
  auto any_in_zone = [&]() {
    for (i64 e = nest_first; e <= nest_last; ++e)
      if (pos(e) >= lo && pos(e) <= E0) return true;
    return false;
  };
  if (m == 2) {
    for (i64 level = M; level >= 1 && !errh->terminate; --level) eliminate_level(level);
  } else if (m == 4) {
    nest_flag = true;
  } else if (m == 3) {
    i64 bound = n;
    while (any_in_zone() && !errh->terminate) {
      i64 chosen = 0;
      for (i64 e = nest_first; e <= nest_last; ++e) {
        if (pos(e) < lo || pos(e) > E0) continue;
        if (chosen == 0 || cnt(e) < cnt(chosen)) chosen = e;
        if (cnt(e) <= bound) {
          chosen = cnt(e) < cnt(chosen) ? e : chosen;
          break;
        }
      }
      bound = cnt(chosen);
      eliminate_level(nest_level(chosen));
    }
  } else if (m == 0 || m == 1) {
    std::vector<i64> sums(static_cast<std::size_t>(M + 1), 0);
    i64 lowest = E0 + 1;
    for (i64 e = nest_first; e <= nest_last; ++e) {
      if (pos(e) < lo || pos(e) > E0) continue;
      sums[static_cast<std::size_t>(nest_level(e))] += cnt(e);
      lowest = std::min(lowest, pos(e));
    }
    std::vector<i64> sorted(sums.begin() + 1, sums.end());
    for (std::size_t i = 1; i < sorted.size(); ++i)
      for (std::size_t j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) std::swap(sorted[j - 1], sorted[j]);
    for (i64 v : sorted) {
      for (i64 q = E0; q >= lowest && !errh->terminate; --q) {
        if (q > E0) continue;
        const i64 e = eq(q);
        if (!in_nested(e)) continue;
        const i64 level = nest_level(e);
        if (sums[static_cast<std::size_t>(level)] > v) continue;
        eliminate_level(level);
        sums[static_cast<std::size_t>(level)] = 0;
      }
    }
    for (i64 e = 1; e <= n; ++e) score(e) = 0;
  }
  mass.clear();
}

}  // namespace tarvex::eorb
