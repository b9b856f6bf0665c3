// The inner steps of the elimination ordering: position swaps, the working
// pattern's free list, the elimination step g5veab with its fill merge g5vell
// and mass-elimination list, the drop into the front block, the moves to the
// top (placed) and bottom (front block) ends, and the candidate choice
// l_nextbest. They run on the ordering's State and report through its
// handler (internal errors 999, growth failures as continuation lines).
#include <algorithm>
#include <cmath>

#include "alloc_utils.hpp"
#include "equations/g5veorb_state.hpp"

namespace tarvex::eorb {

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

bool State::alloc_element(i64& k) {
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

void State::free_element(i64 k) {
  IXR(2, k) = fhead;
  fhead = k;
}

void State::free_row(i64 e) {
  const i64 h = row(e);
  i64 k = IXR(2, h);
  while (k > 0) {
    const i64 next = IXR(2, k);
    free_element(k);
    k = next;
  }
  IXR(2, h) = -1;
}

i64 State::icountrowa(i64 e) {
  if (e <= neqd) return 0;
  i64 m2 = 0;
  for (i64 k = row(e); k > 0; k = IXR(2, k))
    if (IXR(1, k) > neqd) ++m2;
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
  placed(e) = -1;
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
    i64 prev = row(c);
    for (i64 k = IXR(2, prev); k > 0; prev = k, k = IXR(2, k)) {
      if (IXR(1, k) == e) {
        IXR(2, prev) = IXR(2, k);
        free_element(k);
        cnt(c) -= w;
        break;
      }
      if (IXR(1, k) > e) break;
    }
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

void State::g5vell(const std::vector<i64>& list, i64 c) {
  i64 prev = row(c);
  i64 k = IXR(2, prev);
  if (k < 0) {
    IXR(2, prev) = 0;
    k = 0;
  }
  std::size_t li = 0;
  // The head (column 1) starts every row; the list is merged after it.
  while (li < list.size() && list[li] <= IXR(1, prev)) ++li;
  while (li < list.size() || k > 0) {
    if (k > 0 && placed(IXR(1, k)) == -1) {
      const i64 next = IXR(2, k);
      IXR(2, prev) = next;
      free_element(k);
      k = next;
      continue;
    }
    if (li >= list.size()) {
      prev = k;
      k = IXR(2, k);
      continue;
    }
    const i64 want = list[li];
    if (k > 0 && IXR(1, k) < want) {
      prev = k;
      k = IXR(2, k);
    } else if (k > 0 && IXR(1, k) == want) {
      ++li;
      prev = k;
      k = IXR(2, k);
    } else {
      i64 fresh = 0;
      if (!alloc_element(fresh)) return;
      IXR(1, fresh) = want;
      IXR(2, fresh) = k;
      IXR(2, prev) = fresh;
      prev = fresh;
      cnt(c) += 1 + std::max<i64>(grpsize(want), 0);
      ++li;
    }
  }
}

void State::g5veab(i64 e, i64 w, i64 top_pos, i64 zone_end) {
  Frame frame(*errh, "G5VEAB");
  mass.clear();
  swapij(pos(e), top_pos);
  if (cnt(e) <= 1) return;
  cnt(e) -= w;
  std::vector<i64> list;
  for (i64 k = row(e); k > 0; k = IXR(2, k)) {
    const i64 c = IXR(1, k);
    if (c == e) continue;
    const i64 pc = pos(c);
    if (pc > zone_end) continue;
    if (pc > neqd && pc < lo) continue;
    if (pc >= lo) cnt(c) -= w;
    if (!list.empty() && c <= list.back()) {
      eht_add(*errh, Eht_add_args{.message = "equation ordering aborted", .etype = etype_internal});
      return;
    }
    list.push_back(c);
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

}  // namespace tarvex::eorb
