// The elimination-ordering reference declared in ordering_reference.hpp:
// the ordering as it stood while every row of the working pattern was kept
// ascending and each fill merge searched the row for every new column.
#include "ordering_reference.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

#include "alloc_utils.hpp"
#include "equations/g5veorb.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"
// Working state of one ordering call (internal to g5veorb*.cpp): the order
// table, the zones lo <= a <= top <= E0, the symmetric working pattern (one
// ascending column array per equation, its head first), the per-equation
// counts, scores, marks and group chains, and the scalars of the search.
// Invariants: row 1 of the order table is the inverse of row 2 (except inside
// the bulk re-sorts, which rebuild it); a row holds its live columns, the
// columns placed since the row was last merged into (still counted by the
// scores), and possibly columns placed before that, which every reader skips
// (see State::stale); they stay until the row is freed, so a row holds at
// most the columns it ever held.



namespace tarvex::eorb_reference {

using i64 = std::int64_t;

// Mass-elimination list bound and the skip count that ends a sweep.
inline constexpr i64 mass_list_max = 500;

struct Struct_record {
  i64 before = 0;  // negative: the factor-analytic structure comes first
  i64 outer = 0;
  i64 inner = 0;
  i64 k = 0;
};

struct State {
  Error_handler* errh = nullptr;
  const Sparse_mtx_llist* store = nullptr;
  Array2<i64>* order = nullptr;
  i64 n = 0, neqd = 0, m = 0;
  i64 lo = 0, a = 0, top = 0, E0 = 0;

  // Working pattern. A merge into a row drops the columns placed before it,
  // so a row's content depends on when it was last merged into; the clock
  // stamps placements and merges so that a merge need not touch the whole
  // row (the columns it would drop are told apart by their stamps).
  std::vector<std::vector<i64>> rows;   // by equation; element 0 the head, never dropped
  std::vector<i64> placed_at, merged_at;  // clock stamps, 0: never
  i64 clock = 0;
  // Pattern elements in use and their high-water mark (plus 1), as a pool of
  // elements with a free list would have them: the groups phase reads hwm.
  // Kept exactly while exact_rows holds (every merge then drops its placed
  // columns at once); afterwards nothing reads them.
  i64 used = 0, hwm = 1;
  bool exact_rows = true;

  Array1<i64> cnt, score, mark, grplink, grpsize;
  std::vector<i64> scratch, merged;
  std::vector<i64> mass;

  i64 T = 0, S = 10, K = 0, skipsum = 0, Mn = -1, L = 12, bar = 1, lowmark = 0;
  i64 restarts = 1, lim5000 = 0, groupcount = 0, struct_members = 0;
  bool groups_phase = false, sparse_known = false;
  std::vector<Struct_record> records;

  // nested term
  bool nest_flag = false;
  i64 nest_first = 0, nest_last = 0, nest_per_level = 0, nest_m1 = 0, nest_m2 = 0;
  bool nest_m2_lt_m1 = false;

  i64& pos(i64 e) { return (*order)(1, e); }
  i64& eq(i64 p) { return (*order)(2, p); }
  double rhs(i64 e) const { return store->X(e - neqd); }
  bool is_placed(i64 e) const { return placed_at[static_cast<std::size_t>(e)] > 0; }
  void set_placed(i64 e) {
    i64& t = placed_at[static_cast<std::size_t>(e)];
    if (t == 0) t = ++clock;
  }
  // Column x of row c (not its head) counts no more: placed before the
  // row's last merge, which dropped it.
  bool stale(i64 c, i64 x) const {
    const i64 t = placed_at[static_cast<std::size_t>(x)];
    return t > 0 && t < merged_at[static_cast<std::size_t>(c)];
  }
  std::vector<i64>& row(i64 e) { return rows[static_cast<std::size_t>(e)]; }
  // The columns of e's row that count, in ascending order (head first).
  template <class F>
  void for_row(i64 e, F&& f) {
    const std::vector<i64>& r = row(e);
    for (std::size_t k = 0; k < r.size(); ++k)
      if (k == 0 || !stale(e, r[k])) f(r[k]);
  }

  void swapij(i64 i, i64 j);
  void rebuild_row1(i64 from, i64 to);
  // Pattern primitives.
  void free_row(i64 e);
  bool remove_column(i64 c, i64 e);  // true when e was in c's row (not as its head)
  i64 icountrowa(i64 e);
  // Moves and eliminations.
  void kk2top(i64 e);
  void k2bot(i64 e);
  void member_to_front(i64 x);
  void drop(i64 position);
  void g5veab(i64 e, i64 w, i64 top_pos, i64 zone_end);
  void g5vell(const std::vector<i64>& list, i64 c);
  i64 nextbest(i64 s);
  void place_group_members(i64 e);
  void clear_group(i64 e);
  // Groups and nested terms.
  void struct_groups();
  void struct_marks();
  void setgrps();
  void zero_rhs_groups_first();
  void setnest(std::array<i64, 3> nested);
  bool in_nested(i64 e) const { return e >= nest_first && e <= nest_last; }
  i64 nest_level(i64 e) const;
  std::vector<i64> nest_level_equations(i64 level) const;  // last to first
  bool nested_left_in_zone();
};

}  // namespace tarvex::eorb_reference

// The inner steps of the elimination ordering: position swaps, the working
// pattern's row edits, the elimination step g5veab with its fill merge g5vell
// and mass-elimination list, the drop into the front block, the moves to the
// top (placed) and bottom (front block) ends, and the candidate choice
// l_nextbest. They run on the ordering's State and report through its
// handler (internal errors 999).


namespace tarvex::eorb_reference {

void State::swapij(i64 i, i64 j) {
  if (i == j) return;
  const i64 ei = eq(i), ej = eq(j);
  eq(i) = ej;
  eq(j) = ei;
  pos(ej) = i;
  pos(ei) = j;
}

void State::rebuild_row1(i64 from, i64 to) {
  for (i64 p = from; p <= to; ++p) pos(eq(p)) = p;
}

void State::free_row(i64 e) {
  std::vector<i64>& r = row(e);
  if (exact_rows) used -= static_cast<i64>(r.size()) - 1;
  std::vector<i64>{r.front()}.swap(r);
}

bool State::remove_column(i64 c, i64 e) {
  std::vector<i64>& r = row(c);
  const auto it = std::lower_bound(r.begin() + 1, r.end(), e);
  if (it == r.end() || *it != e) return false;
  r.erase(it);
  if (exact_rows) --used;
  return true;
}

i64 State::icountrowa(i64 e) {
  if (e <= neqd) return 0;
  i64 m2 = 0;
  for_row(e, [&](i64 x) {
    if (x > neqd) ++m2;
  });
  return cnt(e) * m2;
}

void State::kk2top(i64 e) {
  i64 p = pos(e);
  if (p <= a) {
    swapij(p, a);
    p = a;
    --a;
  }
  swapij(p, top);
  --top;
  set_placed(e);
}

// Members of e's group other than e itself, in chain order.
static std::vector<i64> members_of(State& s, i64 e) {
  std::vector<i64> out;
  if (s.grpsize(e) <= 0) return out;
  for (i64 x = std::abs(s.grplink(e)); x != e && x != 0 && static_cast<i64>(out.size()) <= s.n;
       x = std::abs(s.grplink(x)))
    out.push_back(x);
  return out;
}

void State::member_to_front(i64 x) {
  const i64 px = pos(x);
  if (px > top) return;  // already placed
  if (px >= lo && px <= a) {
    // A member still among the candidates (structured groups without the
    // grouping pass): the zone just loses it.
    swapij(px, lo);
    ++lo;
    return;
  }
  // A set-aside member: bring it to the first set-aside slot, then swap it
  // with the zone's first candidate, which takes that slot as the zone grows.
  swapij(px, a + 1);
  swapij(a + 1, lo);
  ++lo;
  ++a;
  --groupcount;
}

void State::k2bot(i64 e) {
  const std::vector<i64> mem = members_of(*this, e);
  const i64 p = pos(e);
  if (p >= lo && p <= a) swapij(p, lo);
  ++lo;
  for (i64 x : mem) {
    member_to_front(x);
    mark(x) = -1;
  }
  mark(e) = -1;
}

void State::drop(i64 position) {
  const i64 e = eq(position);
  const i64 w = grpsize(e) > 0 ? grpsize(e) + 1 : 1;
  const std::vector<i64> mem = members_of(*this, e);
  swapij(position, lo);
  // g5vedr: column e leaves the rows of the remaining candidates.
  for (i64 q = lo + 1; q <= a; ++q) {
    const i64 c = eq(q);
    if (remove_column(c, e)) cnt(c) -= w;
  }
  ++lo;
  for (i64 x : mem) member_to_front(x);
  if (grpsize(e) > 0) grpsize(e) = 0;
}

void State::place_group_members(i64 e) {
  for (i64 x : members_of(*this, e)) {
    if (pos(x) > top) {
      eht_add(*errh, Eht_add_args{.message = "infinite loop in g5veorb", .etype = etype_internal});
      return;
    }
    kk2top(x);
    --groupcount;
  }
}

void State::clear_group(i64 e) {
  for (i64 x : members_of(*this, e)) {
    grplink(x) = 0;
    grpsize(x) = 0;
  }
  grplink(e) = 0;
  grpsize(e) = 0;
}

// Merges the sorted list into c's row: columns not there yet are inserted
// (each adds its group's weight to the count) and the placed columns leave
// the row. Exactly while the pool's high-water mark is read, the placed
// columns are removed here and now; afterwards only the new columns are
// inserted and the stamp tells the placed ones apart, so a merge costs the
// list's length and a search, not the row's length.
void State::g5vell(const std::vector<i64>& list, i64 c) {
  std::vector<i64>& r = row(c);
  const i64 head = r.front();
  std::size_t li = 0;
  // The head starts every row; the list is merged after it.
  while (li < list.size() && list[li] <= head) ++li;
  auto inserted = [&](i64 want) { cnt(c) += 1 + std::max<i64>(grpsize(want), 0); };
  if (exact_rows) {
    merged.clear();
    merged.push_back(head);
    std::size_t k = 1;
    while (li < list.size() || k < r.size()) {
      if (k < r.size() && is_placed(r[k])) {
        ++k;
        --used;
      } else if (li >= list.size() || (k < r.size() && r[k] < list[li])) {
        merged.push_back(r[k++]);
      } else if (k < r.size() && r[k] == list[li]) {
        merged.push_back(r[k++]);
        ++li;
      } else {
        merged.push_back(list[li]);
        inserted(list[li++]);
        hwm = std::max(hwm, ++used + 1);
      }
    }
    r.swap(merged);
  } else {
    // New columns (none of them placed, so none equals a kept placed
    // column), then one merge from the back.
    merged.clear();
    auto from = r.begin() + 1;
    for (; li < list.size(); ++li) {
      // Galloping search: consecutive list columns lie close in the row.
      std::ptrdiff_t step = 1;
      const std::ptrdiff_t left = r.end() - from;
      while (step < left && from[step - 1] < list[li]) step *= 2;
      from = std::lower_bound(from + step / 2, from + std::min(step, left), list[li]);
      if (from == r.end() || *from != list[li]) {
        merged.push_back(list[li]);
        inserted(list[li]);
      }
    }
    if (!merged.empty()) {
      auto old_k = static_cast<std::ptrdiff_t>(r.size()) - 1;
      auto new_j = static_cast<std::ptrdiff_t>(merged.size()) - 1;
      r.resize(r.size() + merged.size());
      auto w = static_cast<std::ptrdiff_t>(r.size()) - 1;
      // r[0] (the head) is below every new column, so old_k stays >= 0.
      while (new_j >= 0) {
        const auto uk = static_cast<std::size_t>(old_k), uj = static_cast<std::size_t>(new_j);
        if (r[uk] > merged[uj]) {
          r[static_cast<std::size_t>(w--)] = r[uk];
          --old_k;
        } else {
          r[static_cast<std::size_t>(w--)] = merged[uj];
          --new_j;
        }
      }
    }
  }
  merged_at[static_cast<std::size_t>(c)] = ++clock;
}

void State::g5veab(i64 e, i64 w, i64 top_pos, i64 zone_end) {
  Frame frame(*errh, "G5VEAB");
  mass.clear();
  swapij(pos(e), top_pos);
  if (cnt(e) <= 1) return;
  cnt(e) -= w;
  std::vector<i64> list;
  bool unsorted = false;
  for_row(e, [&](i64 c) {
    if (c == e || unsorted) return;
    const i64 pc = pos(c);
    if (pc > zone_end) return;
    if (pc > neqd && pc < lo) return;
    if (pc >= lo) cnt(c) -= w;
    if (!list.empty() && c <= list.back()) {
      unsorted = true;
      return;
    }
    list.push_back(c);
  });
  if (unsorted) {
    eht_add(*errh, Eht_add_args{.message = "equation ordering aborted", .etype = etype_internal});
    return;
  }
  if (list.empty()) {
    free_row(e);
    return;
  }
  const i64 len = static_cast<i64>(list.size());
  i64 nsparse = 0;
  for (i64 c : list) {
    if (c <= neqd) continue;
    ++nsparse;
    if (cnt(c) <= len + 9) score(c) = 0;
  }
  free_row(e);
  if (list.back() <= neqd || nsparse <= 1) return;
  if (nsparse >= 4 && cnt(list.back()) > 500) {
    const i64 last = cnt(list.back());
    bool same = true;
    for (i64 c : list)
      if (c > neqd && cnt(c) != last) same = false;
    if (same) {
      for (i64 c : list)
        if (c > neqd) mark(c) = 0;
      return;
    }
  }
  for (i64 c : list) {
    if (c <= neqd) continue;
    mark(c) = 0;
    if (cnt(c) <= len + 4999) {
      g5vell(list, c);
      if (errh->terminate) return;
    }
  }
  i64 tol = 0;
  if (sparse_known) {
    tol = cnt(e);
  } else {
    const float ce = static_cast<float>(cnt(e));
    tol = static_cast<i64>(std::min(ce + 1.0f, 1.01f * ce));
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const i64 c = *it;
    if (c <= neqd) continue;
    mark(c) = 0;
    if (cnt(c) < tol) {
      mass.clear();
      tol = std::max(cnt(c), cnt(e));
    }
    if (cnt(c) <= tol && static_cast<i64>(mass.size()) < mass_list_max) mass.push_back(c);
  }
  if (!mass.empty()) {
    i64 s = 0;
    for (i64 c : mass) s += grpsize(c) > 0 ? grpsize(c) + 1 : 1;
    for (i64 c : list) cnt(c) -= s;
  }
}

i64 State::nextbest(i64 s) {
  i64 best = s;
  auto sc = [&](i64 p) -> i64& { return score(eq(p)); };
  auto refresh = [&](i64 p) {
    if (sc(p) == 0) sc(p) = icountrowa(eq(p));
  };
  auto ret = [&](i64 p) {
    if (sc(p) > 0) bar = sc(p);
    return p;
  };
  refresh(best);
  i64 ties = 0;
  i64 t = lowmark;
  i64 w = 0;
  bool end_test_first = true;
  if (t >= s) {
    sc(best) = icountrowa(eq(best));
    if (sc(best) <= bar) {
      bar = sc(best);
      return s;
    }
    t = s - 1;
    w = 9;
  } else {
    if (bar >= sc(best)) return ret(s);
    for (i64 q = s - 1; q >= t + 1; --q) {
      refresh(q);
      if (cnt(eq(q)) < cnt(eq(best))) {
        lowmark = t;
        return ret(q);
      }
      if (sc(q) < sc(best)) {
        best = q;
        ties = (ties + 1) / 2;
      } else if (sc(q) == sc(best)) {
        ++ties;
        if (ties > 9) {
          lowmark = t;
          return ret(best);
        }
      }
      if (bar >= sc(q)) {
        lowmark = t;
        return ret(q);
      }
    }
    w = (t - lo) / 20;
    end_test_first = false;
  }
  while (true) {
    if (end_test_first && (w <= 1 || lo + s / 5 >= t)) break;
    end_test_first = true;
    if (t < lo) break;
    const i64 x = eq(t);
    if (grpsize(x) < 0) {
      score(x) = cnt(x) * cnt(x);
    } else {
      score(x) = icountrowa(x);
      if (score(x) == 0) {
        if (sc(best) < bar && t != best) bar = sc(best);
        const i64 r = t;
        lowmark = t;
        return ret(r);
      }
      if (score(x) <= bar) {
        const i64 r = t;
        lowmark = t;
        return ret(r);
      }
      if (score(x) < sc(best)) {
        best = t;
        ties = (ties + 1) / 2;
      } else if (score(x) == sc(best)) {
        ++ties;
        if (cnt(x) < cnt(eq(best))) best = t;
        if (ties > 10) {
          --t;
          --w;
          break;
        }
      }
    }
    --t;
    --w;
  }
  lowmark = t;
  return ret(best);
}

}  // namespace tarvex::eorb_reference

// Groups in the elimination ordering: the latent-factor groups of structured
// (extended factor-analytic) terms and their marks, groups of
// indistinguishable equations (identical working-pattern rows, or rows equal
// apart from their own entries), placing zero right-hand-side groups first,
// and the nested-term rules that eliminate a two-structure term level by
// level before the search. Errors: "EQN sorting error 81377" (999).


namespace tarvex::eorb_reference {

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

// Columns of e's working-pattern row, optionally without e itself.
std::vector<i64> row_columns(State& s, i64 e, bool skip_self) {
  std::vector<i64> out;
  s.for_row(e, [&](i64 x) {
    if (!(skip_self && x == e)) out.push_back(x);
  });
  return out;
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
  for (i64 p = top; p >= lo; --p) {
    const i64 e = eq(p);
    if (grpsize(e) != 0 || mark(e) >= 1) continue;
    grplink(e) = e;
    if (cnt(e) <= 2) continue;
    i64 g0 = 0;
    bool gave_up = false;
    const std::vector<i64> erow = row_columns(*this, e, false);
    for (i64 f : erow) {
      if (f == e || f <= neqd || grpsize(f) != 0 || pos(f) < lo) continue;
      if (g0 == 0 || cnt(f) < cnt(g0)) g0 = f;
      if (cnt(f) < cnt(e)) {
        gave_up = true;
        break;
      }
      if (cnt(f) == cnt(e) && row_columns(*this, f, false) == erow) {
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
    const std::vector<i64> eself = row_columns(*this, e, true);
    for (i64 g : row_columns(*this, g0, false)) {
      // A candidate not yet grouped; an equation already heading a group
      // cannot become a member without losing its own members.
      if (g <= neqd || g == e || cnt(g) != cnt(e) || grpsize(g) != 0) continue;
      if (pos(g) < lo || pos(g) > top) continue;
      if (row_columns(*this, g, true) != eself) continue;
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
    for (i64 q = top; q > a; --q) {
      if (grpsize(eq(q)) < 0) continue;
      for (i64 r = q - 1; r >= lo; --r)
        if (grpsize(eq(r)) < 0) {
          swapij(r, q);
          break;
        }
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

}  // namespace tarvex::eorb_reference

// The elimination ordering's driver: set-up of the order table and the
// working pattern from the equation store, the nested-term and leaf moves,
// the groups, then passes of bucket sorting and threshold sweeps (with drops
// into the front block, re-sorts by count classes and restarts) until the
// search finishes. Restarts are bounded: reaching the bound is a warning
// with the count, a status of 1, and the order found so far (a valid
// permutation) stands.



namespace tarvex {

namespace {

using eorb_reference::i64;
using eorb_reference::State;

bool alloc_vec(Error_handler& errh, Array1<i64>& v, i64 n) {
  if (!v.try_allocate(1, std::max<i64>(n, 1), 0)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  return true;
}

void term_scan(State& s, const G5veorb_args& args) {
  if (!args.term_sizes || !args.term_codes || !args.struc) return;
  const Array2<i64>& st = *args.struc;
  const i64 nstruc = st.columns();
  i64 before = 1;
  for (i64 t = 1; t <= args.nterm; ++t) {
    const i64 code = (*args.term_codes)(t);
    const i64 q = code / 10000, f = code % 10000;
    const bool valid = code > 10000 && f >= 1 && f + std::max<i64>(q, 1) - 1 <= nstruc && st.rows() >= 6;
    if (valid && code > 20000 && q <= 3) {
      const i64 lastf = f + q - 1;
      i64 prod = st(struc_order, f) * st(struc_order, f + 1);
      if (q == 3) prod *= st(struc_order, f + 2);
      const i64 c1 = st(struc_class, f), c2 = st(struc_class, lastf);
      if (c1 == vclass_xfa && c2 == vclass_identity && st(struc_order, f) > 0) {
        s.records.push_back({-before, st(struc_order, f), prod / st(struc_order, f), st(struc_argument, f)});
      } else if (c2 == vclass_xfa && c1 == vclass_identity && st(struc_order, lastf) > 0) {
        s.records.push_back({before, prod / st(struc_order, lastf), st(struc_order, lastf), st(struc_argument, lastf)});
      } else if (c1 != vclass_xfa && c2 != vclass_xfa) {
        const i64 cls = c1 < vclass_weights ? c1 : (c2 < vclass_weights ? c2 : vclass_identity);
        if (cls < vclass_weights && args.known && -cls <= args.known->mused &&
            args.known->m(-cls).storage_type == storage_sparse)
          s.sparse_known = true;
      }
    } else if (valid && code <= 20000) {
      const i64 cls = st(struc_class, f);
      if (cls < vclass_weights && args.known && -cls <= args.known->mused &&
          args.known->m(-cls).storage_type == storage_sparse)
        s.sparse_known = true;
    }
    before += (*args.term_sizes)(t);
  }
}

// The store's rows made symmetric, built as linked rows in one pool of
// elements with a free list (the pool's use and high-water mark are what the
// groups phase reads), then copied to the State's column arrays.
struct Linked_pattern {
  Error_handler* errh = nullptr;
  Array2<i64> IXR;
  i64 fhead = 0;  // free list head, 0 when empty
  i64 hwm = 1;    // first element never used
  std::vector<i64> dpos;  // diagonal element of each row (by equation)

  bool alloc_element(i64& k) {
    if (fhead > 0) {
      k = fhead;
      fhead = IXR(2, k);
      return true;
    }
    if (hwm > IXR.columns()) {
      reallocate_integer_i8b_2d(*errh, IXR, Realloc_2d_args<i64>{.n_rows = 2, .n_columns = hwm, .keep = true,
                                                                 .exact = false});
      if (errh->terminate) {
        eht_add(*errh, "reallocation error thrown in G5VELL", etype_continuation);
        return false;
      }
    }
    k = hwm++;
    return true;
  }
  void free_element(i64 k) {
    IXR(2, k) = fhead;
    fhead = k;
  }
  void free_row(i64 r) {
    i64 k = IXR(2, r);
    while (k > 0) {
      const i64 next = IXR(2, k);
      free_element(k);
      k = next;
    }
    IXR(2, r) = -1;
  }
};

bool get_ixr(State& s) {
  const Sparse_mtx_llist& st = *s.store;
  const i64 n = s.n, neqd = s.neqd, lx = st.LX;
  auto headcol = [&](i64 e) { return st.IX(1, e - neqd); };
  i64 total = lx, most = lx;
  for (i64 i = n; i > neqd; --i) {
    const i64 r = i - neqd;
    if (headcol(i) == 0) {
      --total;
      continue;
    }
    if (st.IX(2, r) < 0) continue;
    for (i64 k = r; k > 0; k = st.IX(2, k)) {
      const i64 c = st.IX(1, k);
      if (c > neqd && c < i) total += headcol(c) == 0 ? -1 : 1;
      most = std::max(most, total);
      if (c >= i) break;
    }
  }
  const i64 cap = std::max(total, most) + 2;
  Linked_pattern lp;
  lp.errh = s.errh;
  if (!lp.IXR.try_allocate(1, 2, 1, cap, 0)) {
    eht_add(*s.errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = cap});
    return false;
  }
  Array2<i64>& IXR = lp.IXR;
  lp.dpos.assign(static_cast<std::size_t>(n + 1), 0);
  for (i64 k = 1; k <= lx; ++k) {
    IXR(1, k) = st.IX(1, k);
    IXR(2, k) = st.IX(2, k);
    const i64 c = st.IX(1, k);
    if (k > n - neqd && st.IX(2, k) == 0 && c > neqd && c <= n) {
      lp.dpos[static_cast<std::size_t>(c)] = k;
      if (st.X(k) == 0.0) s.mark(c) = 3;
    }
  }
  lp.hwm = lx + 1;
  lp.fhead = 0;
  for (i64 i = n; i > neqd; --i) {
    const i64 r = i - neqd;
    if (headcol(i) == 0) {
      s.cnt(i) += 1;
      if (IXR(2, r) > 0) lp.free_row(r);
      IXR(2, r) = -1;
      continue;
    }
    if (IXR(2, r) < 0) {
      s.cnt(i) += 1;
      continue;
    }
    i64 prev = 0;
    for (i64 k = r; k > 0;) {
      const i64 c = IXR(1, k);
      const i64 next = IXR(2, k);
      if (c <= neqd) {
        s.cnt(c) += 1;
        s.cnt(i) += 1;
      } else if (c < i && headcol(c) == 0) {
        IXR(2, prev) = next;
        lp.free_element(k);
        k = next;
        continue;
      } else if (c < i) {
        s.cnt(c) += 1;
        s.cnt(i) += 1;
        i64 fresh = 0;
        if (!lp.alloc_element(fresh)) return false;
        const i64 d = lp.dpos[static_cast<std::size_t>(c)];
        IXR(1, fresh) = i;
        IXR(2, fresh) = IXR(2, d);
        IXR(2, d) = fresh;
      } else {
        s.cnt(i) += 1;
        break;
      }
      prev = k;
      k = next;
    }
  }
  i64 free_count = 0;
  for (i64 k = lp.fhead; k > 0; k = IXR(2, k)) ++free_count;
  s.hwm = lp.hwm;
  s.used = lp.hwm - 1 - free_count;
  s.rows.assign(static_cast<std::size_t>(n + 1), std::vector<i64>{0});
  s.placed_at.assign(static_cast<std::size_t>(n + 1), 0);
  s.merged_at.assign(static_cast<std::size_t>(n + 1), 0);
  for (i64 e = neqd + 1; e <= n; ++e) {
    std::vector<i64>& row = s.rows[static_cast<std::size_t>(e)];
    row.clear();
    for (i64 k = e - neqd; k > 0; k = IXR(2, k)) row.push_back(IXR(1, k));
    assert(std::is_sorted(row.begin(), row.end()));
  }
  return true;
}

enum class Step { pass, search, drop, sweep_new, sweep_continue, end_sweep, resort, restart, finish };

}  // namespace

void reference_g5veorb(Error_handler& errh, const Sparse_mtx_llist& store, Array2<i64>& order, const G5veorb_args& args) {
  Frame frame(errh, "G5VEORB");
  State s;
  s.errh = &errh;
  s.store = &store;
  s.order = &order;
  s.n = args.n;
  s.neqd = args.NEQD;
  const i64 n = s.n, neqd = s.neqd;
  if (args.status) *args.status = 0;
  if (args.restarts) *args.restarts = 0;
  if (n < 1 || neqd < 1 || neqd > n || order.rows() < 2 || order.columns() < n ||
      store.LX < n - neqd) {
    eht_add(errh, Eht_add_args{.message = "equation ordering aborted", .etype = etype_internal});
    return;
  }
  s.m = args.ISORT % 10 - 1;
  if (s.m == 5) {
    eht_add(errh, Eht_add_args{.message = "ISORT option 6 is not supported by the equation ordering",
                               .etype = etype_error,
                               .terminate = true});
    return;
  }
  if (!alloc_vec(errh, s.cnt, n) || !alloc_vec(errh, s.score, n) ||
      !alloc_vec(errh, s.mark, n) || !alloc_vec(errh, s.grplink, n) || !alloc_vec(errh, s.grpsize, n))
    return;
  s.scratch.assign(static_cast<std::size_t>(n + 2), 0);
  term_scan(s, args);

  for (i64 p = 1; p <= neqd; ++p) {
    s.eq(p) = p;
    s.pos(p) = p;
  }
  i64 front = neqd, back = n + 1;
  for (i64 e = neqd + 1; e <= n; ++e) {
    const i64 r = e - neqd;
    const i64 p = (store.IX(1, r) > 0 && store.IX(2, r) > 0) ? ++front : --back;
    s.eq(p) = e;
    s.pos(e) = p;
  }
  s.E0 = front;
  s.lo = neqd + 1;
  if (args.front) {
    for (i64 k = args.front->lbound(); k <= args.front->ubound(); ++k) {
      const i64 e = (*args.front)(k);
      if (e <= neqd || e > n) continue;
      if (s.pos(e) >= s.lo && s.pos(e) < s.E0) {
        s.swapij(s.pos(e), s.lo);
        ++s.lo;
      }
    }
  }
  if (s.m < 0) return;
  for (i64 i = s.E0 + 1, j = n; i < j; ++i, --j) s.swapij(i, j);
  if (!get_ixr(s)) return;

  const auto& nested = args.nested;
  if (nested[0] >= neqd && nested[1] != nested[2]) {
    s.a = s.E0;
    s.setnest(nested);
    if (errh.terminate) return;
  } else if (s.m >= 2 && nested[0] == 0) {
    s.groupcount = -1;
  }

  // Leaves: rows holding only the head and the diagonal.
  i64 last = s.E0;
  for (i64 p = s.E0; p >= s.lo; --p) {
    const i64 e = s.eq(p);
    if (s.cnt(e) <= 2) {
      s.swapij(p, last);
      s.set_placed(e);
      --last;
    }
  }
  s.a = last;
  s.top = last;

  s.struct_groups();
  if (s.groupcount == -1) {
    s.setgrps();
    if (errh.terminate) return;
  } else {
    s.groupcount = s.struct_members;
  }
  if (s.m == 2 && s.groupcount > 0) {
    s.zero_rhs_groups_first();
    if (errh.terminate) return;
  }
  if (s.nest_flag && !s.nested_left_in_zone()) s.nest_flag = false;

  s.S = 10;
  const i64 W = std::clamp<i64>((s.E0 - s.lo) / 10, 100, 500);
  const i64 W_lo = s.lo;
  s.lim5000 = std::min(9 * (s.a / 10), s.a - 5000);
  s.groups_phase = s.groupcount > 0 && s.m != 2;
  s.exact_rows = s.groups_phase;
  if (s.groups_phase && s.groupcount > s.top / 4) s.lim5000 = s.a;
  s.bar = 1;
  s.restarts = 1;
  const i64 max_restarts = args.max_restarts > 0 ? args.max_restarts : std::max<i64>(1000, n / 100);

  Step step = Step::pass;
  i64 p = 0;
  bool keep_p = false;
  i64 taken_in_sweep = 0;
  bool restart_bound_hit = false;
  // Sweeps and re-sorts since the last take: a search that takes nothing for
  // this long stops as if its restarts were spent, so it cannot spin.
  i64 idle = 0;
  constexpr i64 idle_limit = 10000;

  auto take = [&](i64 e) -> bool {  // returns true when the search finishes
    const i64 pe = s.pos(e);
    if (pe < s.a) s.swapij(pe, s.a);
    s.place_group_members(e);
    if (errh.terminate) return true;
    if (s.pos(e) != s.a && s.pos(e) <= s.a) s.swapij(s.pos(e), s.a);
    const i64 w = s.grpsize(e) > 0 ? s.grpsize(e) + 1 : 1;
    s.clear_group(e);
    --s.a;
    s.g5veab(e, w, s.top, s.a);
    if (errh.terminate) return true;
    s.set_placed(e);
    --s.top;
    ++taken_in_sweep;
    idle = 0;
    return s.a <= s.lo + 1;
  };

  while (!errh.terminate) {
    switch (step) {
      case Step::pass: {
        s.struct_marks();
        std::fill(s.scratch.begin(), s.scratch.end(), 0);
        for (i64 q = s.lo; q <= s.a && s.a > s.lo; ++q) {
          const i64 e = s.eq(q);
          if (static_cast<float>(s.cnt(e)) >= 0.9f * static_cast<float>(s.top)) s.k2bot(e);
        }
        if (s.top <= s.lo + 99) {
          step = Step::finish;
          break;
        }
        // Bucket sort of the candidate zone.
        i64 h = s.a, F = 0;
        std::vector<i64> bucket(static_cast<std::size_t>(s.a - s.lo + 1), 0);
        auto bucket_of = [&](i64 e) {
          i64 b = 0;
          if (s.mark(e) > 0) b = s.top - s.mark(e);
          else if (s.grpsize(e) < 0) b = s.top - 1;
          else if (s.grpsize(e) > 0 && s.grplink(e) > 0) b = std::max<i64>(s.cnt(e) - s.grpsize(e) / 2, 4) - 1;
          else if (s.grpsize(e) > 0) b = s.cnt(e) - 1;
          else b = s.cnt(e);
          return std::clamp<i64>(b, 0, n);
        };
        for (i64 q = s.a; q >= s.lo; --q) {
          const i64 e = s.eq(q);
          h = std::min(h, bucket_of(e));
          if (s.cnt(e) < h / 2) s.cnt(e) = std::max<i64>(h / 2, 2);
          const i64 b = bucket_of(e);
          h = std::min(h, b);
          bucket[static_cast<std::size_t>(q - s.lo)] = b;
          s.scratch[static_cast<std::size_t>(b)] += 1;
          ++F;
        }
        if (s.top <= n && s.score(s.top) == s.top - s.lo + 1) {
          step = Step::finish;
          break;
        }
        // Lowest bucket at a, descending; scan order kept within a bucket.
        i64 run = s.a;
        for (i64 b = 0; b <= n; ++b) {
          const i64 c = s.scratch[static_cast<std::size_t>(b)];
          s.scratch[static_cast<std::size_t>(b)] = run;
          run -= c;
        }
        if (run != s.lo - 1) {
          eht_add(errh, Eht_add_args{.message = "something went wrong reordering the matrix",
                                     .etype = etype_internal, .iv = 21});
          break;
        }
        std::vector<i64> zone(static_cast<std::size_t>(s.a - s.lo + 1));
        for (i64 q = s.a; q >= s.lo; --q) {
          const i64 b = bucket[static_cast<std::size_t>(q - s.lo)];
          const i64 target = s.scratch[static_cast<std::size_t>(b)]--;
          zone[static_cast<std::size_t>(target - s.lo)] = s.eq(q);
        }
        for (i64 q = s.lo; q <= s.a; ++q) s.eq(q) = zone[static_cast<std::size_t>(q - s.lo)];
        s.rebuild_row1(s.lo, s.a);
        // Leaves at the top of the sorted zone.
        i64 leaves = 0;
        bool done = false;
        while (s.a >= s.lo) {
          const i64 e = s.eq(s.a);
          if (!(s.cnt(e) <= 2 && s.grpsize(e) == 0)) break;
          if (s.a < s.top) s.swapij(s.a, s.top);
          s.set_placed(e);
          --s.a;
          --s.top;
          ++leaves;
          if (s.top <= s.lo + 99) {
            done = true;
            break;
          }
        }
        if (done || (s.a == s.top && s.top < W_lo + W)) {
          step = Step::finish;
          break;
        }
        F -= leaves;
        const i64 qn = std::min(std::max<i64>(F / 10, 200), F / 2);
        const i64 pp = std::max(s.a - qn, s.lo);
        const i64 mid = std::clamp(std::max((pp + s.a) / 2, s.a - 25), s.lo, s.a);
        s.T = s.cnt(s.eq(mid)) * 21 / 20 + 1;
        const float hf = static_cast<float>(std::max<i64>(h, 0));
        const i64 hroot = std::llround(std::sqrt(0.9f * hf));
        s.S = std::max({s.cnt(s.eq(pp)), s.S + 1, h + 1 + hroot, s.T + 2});
        s.rebuild_row1(s.lo, s.top);
        if (static_cast<float>(s.T) <= static_cast<float>(s.a) / 3.5f && s.T <= 1000) {
          step = Step::search;
          break;
        }
        bool cleared = false;
        for (i64 q = s.lo; q <= s.a; ++q)
          if (s.mark(s.eq(q)) > 0) {
            s.mark(s.eq(q)) = 0;
            cleared = true;
          }
        if (cleared) break;  // the pass again
        step = ((s.groups_phase || s.T <= s.top / 3 || s.groupcount != 0) && s.T <= 4 * s.a / 5) ? Step::search
                                                                                              : Step::finish;
        break;
      }
      case Step::search:
        s.Mn = -1;
        keep_p = false;
        step = Step::drop;
        break;
      case Step::drop: {
        const i64 limit = s.top - 10;
        while (s.a > s.lo) {
          if (s.cnt(s.eq(s.a)) >= limit) s.drop(s.a);
          else if (s.cnt(s.eq(s.lo)) >= limit) s.drop(s.lo);
          else break;
        }
        if (s.a <= s.lo) {
          step = Step::finish;
          break;
        }
        s.L = 12;
        s.K = 0;
        s.skipsum = 0;
        s.mass.clear();
        s.lowmark = s.a;
        step = keep_p ? Step::sweep_continue : Step::sweep_new;
        keep_p = false;
        break;
      }
      case Step::sweep_new:
        if (++idle > idle_limit) {
          restart_bound_hit = true;
          step = Step::finish;
          break;
        }
        s.a = std::min(s.a, s.top);
        p = s.a;
        taken_in_sweep = 0;
        step = Step::sweep_continue;
        break;
      case Step::sweep_continue: {
        s.a = std::min(s.a, s.top);
        p = std::min(p, s.a);
        Step next = Step::end_sweep;
        bool finished = false;
        while (p >= s.lo && s.lowmark >= s.lo && !errh.terminate) {
          for (auto it = s.mass.rbegin(); it != s.mass.rend(); ++it) {
            const i64 x = *it;
            if (s.pos(x) > s.top || s.pos(x) < s.lo) continue;
            s.place_group_members(x);
            if (errh.terminate) break;
            s.clear_group(x);
            s.kk2top(x);
          }
          s.mass.clear();
          if (errh.terminate) break;
          if (p > s.a) {
            --p;
            continue;
          }
          const i64 e = s.eq(p);
          if (s.grpsize(e) < 0) {
            --p;
            continue;
          }
          i64 chosen = 0;
          if (s.groups_phase) {
            if (s.grpsize(e) > 0 && s.rhs(e) == 0.0) {
              const i64 c = s.cnt(e);
              if (s.grplink(e) > 0) {
                if (s.grpsize(e) == c - 2 || (c >= 100 && s.grpsize(e) >= 10 && c / 20 <= s.hwm / n)) chosen = e;
              } else if (c <= 3) {
                chosen = e;
              }
            }
            if (chosen == 0) {
              --p;
              continue;
            }
          } else {
            const i64 c = s.cnt(e);
            if (c >= s.top) {
              s.drop(p);
              keep_p = true;
              next = Step::drop;
              break;
            }
            if (c > s.T) {
              ++s.K;
              if (s.K < 26) {
                s.skipsum += c;
                s.Mn = s.Mn < 0 ? c : std::min(s.Mn, c);
                if (s.K <= s.L) {
                  --p;
                  continue;
                }
                next = Step::end_sweep;
                break;
              }
              if (s.a < s.lim5000 || s.a / 2 < s.T) {
                next = Step::restart;
              } else if (s.T < s.S / 3) {
                s.T *= 2;
                s.K /= 4;
                next = Step::sweep_continue;
                keep_p = true;
              } else {
                next = Step::resort;
              }
              break;
            }
            s.L = s.K + 30;
            if (s.K > 1) --s.K;
            s.Mn = s.S + 1;
            if (s.m == 1 || c < s.T) {
              chosen = e;
            } else if (c <= std::min({s.S, i64{40}, neqd + 10})) {
              chosen = s.eq(s.nextbest(s.a));
            } else if (p > s.lo) {
              const i64 f = s.eq(std::max(p - 5, s.lo));
              const i64 ce = s.cnt(e), cf = s.cnt(f), ge = s.grpsize(e), gf = s.grpsize(f);
              bool take_f = false;
              if (ge == 0 && gf == 0) take_f = cf < ce || (cf == ce && f < e);
              else if (ge != 0 && gf == 0) take_f = cf < (s.grplink(e) > 0 ? ce - ge : ce);
              else if (ge == 0 && gf != 0) take_f = (s.grplink(f) > 0 ? cf - gf : cf) < ce;
              else if (s.grplink(e) > 0) take_f = cf - gf < ce - ge;
              else take_f = cf < ce || (cf == ce && ge < gf);
              chosen = (take_f && gf >= 0) ? f : e;
            } else {
              chosen = e;
            }
          }
          finished = take(chosen);
          if (finished || errh.terminate) break;
          p = std::min(p, s.a - 1);
          // Level chaining within the nested term.
          if (s.nest_flag && s.m == 4) {
            i64 x = chosen, chained = 1;
            while (s.in_nested(x) && chained < s.nest_per_level) {
              const i64 level = s.nest_level(x);
              i64 found = 0;
              for (i64 q = s.a; q >= s.lo; --q) {
                const i64 y = s.eq(q);
                if (s.in_nested(y) && s.grpsize(y) >= 0 && s.nest_level(y) == level) {
                  found = y;
                  break;
                }
              }
              if (found == 0) break;
              finished = take(found);
              if (finished || errh.terminate) break;
              x = found;
              ++chained;
            }
            if (finished || errh.terminate) break;
            p = std::min(p, s.a - 1);
          }
        }
        if (errh.terminate) break;
        step = finished ? Step::finish : next;
        break;
      }
      case Step::end_sweep: {
        if (s.groups_phase) {
          if (s.a < s.lim5000) {
            step = Step::restart;
          } else {
            s.groups_phase = false;
            s.exact_rows = false;
            s.K = 0;
            step = Step::sweep_new;
          }
          break;
        }
        if (s.m == 1 && taken_in_sweep == 0) {
          s.m = 0;
          step = Step::drop;
          break;
        }
        const i64 avg = s.K > 1 ? s.skipsum / s.K : s.skipsum;
        if (s.S < s.Mn || s.a < s.lim5000) {
          step = Step::restart;
        } else if (s.T < s.S && s.K > 10) {
          s.T = std::max({s.T + 2 + s.T / 20, s.Mn, 2 * avg - s.Mn});
          step = Step::drop;
        } else if (s.lo + 10 < s.a) {
          step = Step::restart;
        } else {
          step = Step::finish;
        }
        break;
      }
      case Step::resort: {
        if (++idle > idle_limit) {
          restart_bound_hit = true;
          step = Step::finish;
          break;
        }
        const i64 mid = (s.T + s.S) / 2;
        i64 N1 = 0, N2 = 0, N3 = 0, N4 = 0, Mnp = -1;
        for (i64 q = s.lo; q <= s.a; ++q) {
          const i64 c = s.cnt(s.eq(q));
          if (c <= s.T) ++N1;
          if (c <= mid) ++N2;
          if (c <= s.S) {
            ++N3;
          } else if (Mnp < 0 || c < Mnp) {
            Mnp = c;
            N4 = 1;
          } else if (c == Mnp) {
            ++N4;
          }
        }
        if (N3 == 0 && s.a / 2 < Mnp) {
          step = Step::finish;
          break;
        }
        if (N3 + N4 < 100 || 3 * s.a / 5 < s.T) {
          step = Step::restart;
          break;
        }
        std::vector<i64> classes[5];
        for (i64 q = s.a; q >= s.lo; --q) {
          const i64 e = s.eq(q), c = s.cnt(e);
          const int k = c <= s.T ? 0 : c <= mid ? 1 : c <= s.S ? 2 : c == Mnp ? 3 : 4;
          classes[k].push_back(e);
        }
        i64 q = s.a;
        for (const auto& cls : classes)
          for (i64 e : cls) s.eq(q--) = e;
        s.rebuild_row1(s.lo, s.a);
        if ((s.top <= neqd + 199 && s.a == s.top) || (s.T > 2500 && 2 * s.a / s.T < 5)) {
          step = Step::finish;
          break;
        }
        if (N3 <= 200) s.T = Mnp + 1 + Mnp / 10;
        else if (N2 > 200 && N1 >= 201 && N1 <= 1000 && N3 / 3 <= N1) s.T = (s.T + s.S + 1) / 2;
        else if (N2 > 200 && N1 < 201) s.T = mid;
        else if (N2 > 200 && N1 > 1000) s.T = s.T;
        else s.T = s.S;
        s.K /= 3;
        s.S = Mnp + 2 + s.T / 10;
        step = Step::sweep_new;
        break;
      }
      case Step::restart:
        if (s.restarts >= max_restarts) {
          restart_bound_hit = true;
          step = Step::finish;
          break;
        }
        ++s.restarts;
        s.lim5000 = std::min(9 * (s.a / 10), s.a - 5000);
        s.groups_phase = false;
        s.exact_rows = false;
        if (s.nest_flag && !s.nested_left_in_zone()) s.nest_flag = false;
        step = Step::pass;
        break;
      case Step::finish:
        break;
    }
    if (step == Step::finish) break;
  }
  if (errh.terminate) return;
  s.rebuild_row1(s.lo, s.a);
  while (s.a < s.top && s.a >= s.lo) {
    const i64 e = s.eq(s.a);
    s.place_group_members(e);
    if (errh.terminate) return;
    s.clear_group(e);
    s.kk2top(e);
  }
  s.rebuild_row1(1, n);
  if (args.restarts) *args.restarts = s.restarts - 1;
  if (restart_bound_hit) {
    eht_add(errh, Eht_add_args{.message = "equation ordering stopped after " +
                                          to_string_integer_i8b(s.restarts - 1) +
                                          " restarts; the remaining equations keep their order",
                               .etype = etype_warning,
                               .iv = s.restarts - 1});
    if (args.status) *args.status = 1;
  }
}

}  // namespace tarvex
