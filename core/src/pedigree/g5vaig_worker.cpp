// Coancestries per block of male parents and depth, by a window of recent
// identities, and the bulk assembly of the A-inverse. Work invariant: a
// record's visit counts only when it points at itself in the current
// walk's list of identities found, so nothing needs clearing between walks.
#include "g5vaig_worker.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ainv_contributions.hpp"
#include "constants.hpp"

namespace tarvex::detail {

namespace {

using i64 = std::int64_t;

}  // namespace

Coancestry_work::Coancestry_work(Array1<Ainv_node>& node, std::int64_t ngroups, std::int64_t max_depth)
    : node_(node), ngroups_(ngroups), count_(static_cast<std::size_t>(max_depth) + 2, 0) {
  link_.resize(static_cast<std::size_t>(node.size()));
  for (i64 j = node.lbound(); j <= node.ubound(); ++j) {
    const Ainv_node& nd = node(j);
    link_[static_cast<std::size_t>(j - node.lbound())] =
        Link{.m = nd.m > ngroups ? nd.m : 0,
             .f = nd.f > ngroups ? nd.f : 0,
             .found = 0,
             .depth = nd.depth,
             .tm = nd.tm,
             .tf = nd.tf,
             .d = nd.d};
  }
}

void Coancestry_work::reach(const std::vector<std::int64_t>& roots) {
  auto link = [&](i64 j) -> Link& { return link_[static_cast<std::size_t>(j - node_.lbound())]; };
  // An identity is reached in this walk when its record points at itself in
  // `found_` (whatever an earlier walk left there points elsewhere or
  // beyond the end); otherwise it is added. Its place in the order found.
  auto place = [&](i64 j) -> std::int32_t {
    Link& l = link(j);
    const auto at = static_cast<std::size_t>(l.found);
    if (at < found_.size() && found_[at] == j) return l.found;
    l.found = static_cast<std::int32_t>(found_.size());
    found_.push_back(j);
    return l.found;
  };
  found_.clear();
  for (const i64 r : roots)
    if (r > ngroups_) place(r);
  // Breadth first. The visits are otherwise a chain of dependent loads: the
  // record of an identity well ahead is asked for (it was read when found,
  // but long ago), and the records of the parents of one a few places
  // ahead (both lines, as a record may straddle two). What the walk needs
  // of each record is copied as it is read, its parents by their places.
  constexpr std::size_t record_ahead = 48;
  constexpr std::size_t ahead = 16;
  found_record_.clear();
  for (std::size_t i = 0; i < found_.size(); ++i) {
    if (i + record_ahead < found_.size()) {
      const Link& later = link(found_[i + record_ahead]);
      __builtin_prefetch(&later);
      __builtin_prefetch(&later.d);
    }
    if (i + ahead < found_.size()) {
      const Link& later = link(found_[i + ahead]);
      __builtin_prefetch(&link(later.m));
      __builtin_prefetch(&link(later.m).d);
      __builtin_prefetch(&link(later.f));
      __builtin_prefetch(&link(later.f).d);
    }
    const Link& l = link(found_[i]);
    Found r{.m = -1, .f = -1, .depth = l.depth, .tm = l.tm, .tf = l.tf, .d = l.d};
    if (l.m > 0) r.m = place(l.m);
    if (l.f > 0) {
      const std::int32_t at = place(l.f);
      if (l.tf != 0.0) r.f = at;
    }
    found_record_.push_back(r);
  }
  // Ordered by depth with a counting sort; `position_` maps the order found
  // to the order by depth.
  std::fill(count_.begin(), count_.end(), 0);
  for (const Found& r : found_record_) count_[static_cast<std::size_t>(r.depth)] += 1;
  i64 position = 0;
  for (auto& c : count_) {
    const i64 here = c;
    c = position;
    position += here;
  }
  // The steps by depth, their parents still by their places in the order
  // found (walk turns them into positions).
  const std::size_t count = found_record_.size();
  position_.resize(count);
  step_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Found& r = found_record_[i];
    const auto at = static_cast<std::size_t>(count_[static_cast<std::size_t>(r.depth)]++);
    position_[i] = static_cast<std::int32_t>(at);
    step_[at] = Step{.m = r.m, .f = r.f, .tm = r.tm, .tf = r.tf, .d = r.d};
  }
}

std::int32_t Coancestry_work::position(std::int64_t j) const {
  return position_[static_cast<std::size_t>(link_[static_cast<std::size_t>(j - node_.lbound())].found)];
}

std::size_t Coancestry_work::walk(const std::vector<std::int64_t>& roots) {
  reach(roots);
  // The walk's identities as a small pedigree of positions, read in turn
  // by both passes of the sweep (-1: no parent that passes anything).
  for (Step& st : step_) {
    if (st.m >= 0) st.m = position_[static_cast<std::size_t>(st.m)];
    if (st.f >= 0) st.f = position_[static_cast<std::size_t>(st.f)];
  }
  return step_.size();
}

void Coancestry_work::sweep(const std::vector<std::int64_t>& sires,
                            const std::vector<std::pair<std::size_t, std::int64_t>>& pairs, std::vector<double>& q) {
  constexpr std::size_t L = lanes;
  const std::size_t count = step_.size();
  // Lanes hold values only where `held_` is set: the rest are never read,
  // so nothing is cleared but one byte a position.
  lane_.resize(count * L);
  held_.assign(count, 0);
  double* const lanes0 = lane_.data();
  auto at = [&](std::int32_t position) { return lanes0 + static_cast<std::size_t>(position) * L; };
  for (std::size_t b = 0; b < sires.size(); ++b) {
    const std::int32_t position = this->position(sires[b]);
    double* w = at(position);
    if (held_[static_cast<std::size_t>(position)] == 0) std::fill(w, w + L, 0.0);
    held_[static_cast<std::size_t>(position)] = 1;
    w[b] = 1.0;
  }
  // The parents' lanes lie anywhere before a position: in both passes
  // those of a position a few places ahead are asked for, so that their
  // misses overlap.
  constexpr std::size_t ahead = 4;
  auto ask = [&](std::int32_t position) {
    const double* p = at(position);
    for (std::size_t b = 0; b < L; b += 8) __builtin_prefetch(p + b);
  };
  // Adds t w to the lanes of a parent, or starts them with it.
  auto pass = [&](std::int32_t parent, double t, const double* w) {
    double* wp = at(parent);
    std::uint8_t& held = held_[static_cast<std::size_t>(parent)];
    if (held != 0) {
      for (std::size_t b = 0; b < L; ++b) wp[b] += t * w[b];
    } else {
      for (std::size_t b = 0; b < L; ++b) wp[b] = t * w[b];
      held = 1;
    }
  };
  // L(s, .) for every lane, children before parents, then D L(s, .). An
  // identity that is no male parent's ancestor has nothing to pass on (in
  // a deep walk most of the mates' ancestors are not the sires').
  for (std::size_t i = count; i-- > 0;) {
    if (i >= ahead && held_[i - ahead] != 0) {
      const Step& later = step_[i - ahead];
      if (later.m >= 0) ask(later.m);
      if (later.f >= 0) ask(later.f);
    }
    if (held_[i] == 0) continue;
    const Step& st = step_[i];
    const double* w = lanes0 + i * L;
    if (st.m >= 0) pass(st.m, st.tm, w);
    if (st.f >= 0) pass(st.f, st.tf, w);
  }
  // (L D L(s, .)')(j) in place, parents first: Q(s, j) for every lane (an
  // identity that is no sire's ancestor starts from zero). Each position is
  // formed in one pass over its lanes, the terms added in the same order as
  // (0 or d w) + tm Q(m, .) + tf Q(f, .) step by step; the zero start is
  // added, not dropped, so that a product of -0 comes out as it would.
  for (std::size_t i = 0; i < count; ++i) {
    if (i + ahead < count) {
      const Step& later = step_[i + ahead];
      if (later.m >= 0) ask(later.m);
      if (later.f >= 0) ask(later.f);
    }
    const Step& st = step_[i];
    double* z = lanes0 + i * L;
    const double* zm = st.m >= 0 ? at(st.m) : nullptr;
    const double* zf = st.f >= 0 ? at(st.f) : nullptr;
    const double tm = st.tm;
    const double tf = st.tf;
    if (held_[i] != 0) {
      const double d = st.d;
      if (zm != nullptr && zf != nullptr) {
        for (std::size_t b = 0; b < L; ++b) z[b] = (z[b] * d + tm * zm[b]) + tf * zf[b];
      } else if (zm != nullptr) {
        for (std::size_t b = 0; b < L; ++b) z[b] = z[b] * d + tm * zm[b];
      } else if (zf != nullptr) {
        for (std::size_t b = 0; b < L; ++b) z[b] = z[b] * d + tf * zf[b];
      } else {
        for (std::size_t b = 0; b < L; ++b) z[b] *= d;
      }
    } else if (zm != nullptr && zf != nullptr) {
      for (std::size_t b = 0; b < L; ++b) z[b] = (0.0 + tm * zm[b]) + tf * zf[b];
    } else if (zm != nullptr) {
      for (std::size_t b = 0; b < L; ++b) z[b] = 0.0 + tm * zm[b];
    } else if (zf != nullptr) {
      for (std::size_t b = 0; b < L; ++b) z[b] = 0.0 + tf * zf[b];
    } else {
      std::fill(z, z + L, 0.0);
    }
  }
  q.resize(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i)
    q[i] = at(position(pairs[i].second))[pairs[i].first];
}

bool Window_coancestries::allocate(std::int64_t slots, const std::vector<std::int32_t>& last_child) {
  slots_ = std::max<i64>(slots, 1);
  last_child_ = &last_child;
  // A block never holds more identities than the ring has rows.
  block_ = std::min<i64>(32, slots_);
  oldest_ = 0;
  pending_.clear();
  pending_.reserve(static_cast<std::size_t>(block_));
  pending_slot_.clear();
  pending_slot_.reserve(static_cast<std::size_t>(block_));
  // Whole huge pages, asked for as such: a row is a page or more long, so
  // small pages would cost a TLB miss for nearly every row touched.
  constexpr std::size_t huge_page = std::size_t{1} << 21;
  const std::size_t bytes = static_cast<std::size_t>(slots_) * static_cast<std::size_t>(slots_) * sizeof(double);
  const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
  ring_.reset(static_cast<double*>(std::aligned_alloc(huge_page, rounded)));
  a_ = ring_.get();
  if (a_ == nullptr) return false;
  madvise(a_, rounded, MADV_HUGEPAGE);
  // Rows of identities not yet added are read (and ignored) when a row is
  // formed: they start at zero.
  std::memset(a_, 0, bytes);
  return true;
}

void Window_coancestries::Release::operator()(double* p) const noexcept { std::free(p); }

void Window_coancestries::add(std::int64_t k, std::int64_t m, double tm, std::int64_t f, double tf, double q) {
  if (oldest_ == 0) oldest_ = k;
  // Every pending identity must stay in the ring while k is added (with
  // identities left out, a block can span more codes than the ring holds).
  if (!pending_.empty() && k - pending_.front() >= slots_) write_columns();
  const std::size_t width = static_cast<std::size_t>(slots_);
  const std::size_t sk = slot(k);
  double* row = a_ + sk * width;
  // Over the whole ring: the entries of the pending identities younger
  // than a parent are not in its row yet and are put right below.
  const std::size_t sm = m > 0 ? slot(m) : 0;
  const std::size_t sf = f > 0 ? slot(f) : 0;
  const double* rm = m > 0 ? a_ + sm * width : nullptr;
  const double* rf = f > 0 ? a_ + sf * width : nullptr;
  if (rm != nullptr && rf != nullptr) {
    for (std::size_t u = 0; u < width; ++u) row[u] = tm * rm[u] + tf * rf[u];
  } else if (rm != nullptr) {
    for (std::size_t u = 0; u < width; ++u) row[u] = tm * rm[u];
  } else if (rf != nullptr) {
    for (std::size_t u = 0; u < width; ++u) row[u] = tf * rf[u];
  } else {
    std::fill(row, row + width, 0.0);
  }
  // Q(x, p) of a parent x and a pending p: in the younger one's row.
  auto with_pending = [&](i64 x, std::size_t sx, std::size_t i) {
    const std::size_t sp = pending_slot_[i];
    return pending_[i] >= x ? a_[sp * width + sx] : a_[sx * width + sp];
  };
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    double v = 0.0;
    if (m > 0) v = tm * with_pending(m, sm, i);
    if (f > 0) v += tf * with_pending(f, sf, i);
    row[pending_slot_[i]] = v;
  }
  row[sk] = q;
  pending_.push_back(k);
  pending_slot_.push_back(sk);
  if (static_cast<i64>(pending_.size()) == block_) write_columns();
}

void Window_coancestries::write_columns() {
  const i64 first_pending = pending_.front();
  const i64 last_pending = pending_.back();
  const std::size_t width = static_cast<std::size_t>(slots_);
  const std::size_t r = pending_.size();
  // The rows of the older identities still in the ring, in turn (their
  // slots follow each other round the ring).
  const i64 from = std::max(oldest_, last_pending - slots_ + 1);
  std::size_t st = from < first_pending ? slot(from) : 0;
  // Rows lie a page or more apart: the writes of rows a few turns ahead are
  // announced, so that their misses overlap.
  constexpr std::size_t ahead = 6;
  const std::size_t lo_slot = std::min(pending_slot_.front(), pending_slot_.back());
  const std::size_t hi_slot = std::max(pending_slot_.front(), pending_slot_.back());
  std::size_t sa = st;
  for (std::size_t i = 0; i < ahead; ++i)
    if (++sa == width) sa = 0;
  // A row whose identity has no child after the block is never read again
  // (the block's own later members formed their rows from the pending
  // entries).
  const std::vector<std::int32_t>& last_child = *last_child_;
  auto alive = [&](i64 t) { return last_child[static_cast<std::size_t>(t)] > last_pending; };
  for (i64 t = from; t < first_pending; ++t) {
    const i64 ahead_code = t + static_cast<i64>(ahead);
    if (ahead_code < first_pending && alive(ahead_code)) {
      const double* later = a_ + sa * width;
      for (std::size_t c = lo_slot; c <= hi_slot; c += 8) __builtin_prefetch(later + c, 1);
    }
    if (++sa == width) sa = 0;
    if (alive(t)) {
      double* row = a_ + st * width;
      for (std::size_t i = 0; i < r; ++i) row[pending_slot_[i]] = a_[pending_slot_[i] * width + st];
    }
    if (++st == width) st = 0;
  }
  // Pairs within the block: the younger row holds them.
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = i + 1; j < r; ++j)
      a_[pending_slot_[i] * width + pending_slot_[j]] = a_[pending_slot_[j] * width + pending_slot_[i]];
  pending_.clear();
  pending_slot_.clear();
}

bool depth_order(Error_handler& errh, Array1<Ainv_node>& node, std::int64_t ngroups, std::int64_t first,
                 std::int64_t last, Depth_order& out) {
  const i64 count = std::max<i64>(last - first + 1, 0);
  Array1<std::int32_t> depth;
  if (!depth.try_allocate(0, std::max<i64>(last, 0), 0)) {
    eht_add_alloc_fail(errh, last);
    return false;
  }
  i64 max_depth = 0;
  for (i64 k = first; k <= last; ++k) {
    const i64 m = node(k).m;
    const i64 f = node(k).f;
    const std::int32_t dm = m > ngroups ? depth(m) : 0;
    const std::int32_t df = f > ngroups ? depth(f) : 0;
    depth(k) = std::max(dm, df) + 1;
    node(k).depth = depth(k);
    max_depth = std::max<i64>(max_depth, depth(k));
  }
  if (!out.start.try_allocate(1, max_depth + 2, 0) || !out.identity.try_allocate(1, count, 0)) {
    eht_add_alloc_fail(errh, count);
    return false;
  }
  // Counts, shifted by one, become the first positions.
  for (i64 k = first; k <= last; ++k) out.start(depth(k) + 1) += 1;
  out.start(1) = 1;
  for (i64 d = 2; d <= max_depth + 1; ++d) out.start(d) += out.start(d - 1);
  for (i64 k = first; k <= last; ++k) out.identity(out.start(depth(k))++) = k;
  // Each start moved to the next depth's first position: shift back.
  for (i64 d = max_depth + 1; d >= 2; --d) out.start(d) = out.start(d - 1);
  out.start(1) = 1;
  out.max_depth = max_depth;
  return true;
}

void assemble_ainv(Error_handler& errh, Sparse_mtx_llist& store, const Ainv_assembly_input& in) {
  const i64 n = in.n;
  const Array2<i64>& ped = *in.pedigree;
  Array1<double> diag;
  Array1<i64> start;
  if (!diag.try_allocate(1, n, 0.0) || !start.try_allocate(1, n + 1, 0)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  for (i64 j = 1; j < in.first; ++j) diag(j) = in.group_diagonal;

  auto each_identity = [&](auto&& emit) {
    for (i64 k = in.first; k <= in.last; ++k) {
      const Ainv_contribution c = in.contribution(k);
      ainv_contributions(k, ped(2, k), ped(3, k), c.a, c.b, c.alpha, in.second_parent_mode, emit);
    }
  };

  // Off-diagonal elements per row, then their places, filled in the order
  // the identities add them.
  each_identity([&](Ainv_add what, i64 row, i64, double) {
    if (what == Ainv_add::add_off_diagonal) start(row) += 1;
  });
  i64 total = 0;
  for (i64 r = 1; r <= n + 1; ++r) {
    const i64 c = r <= n ? start(r) : 0;
    start(r) = total + 1;
    total += c;
  }
  Array1<i64> column;
  Array1<double> value;
  Array1<i64> fill;
  if (!column.try_allocate(1, total, 0) || !value.try_allocate(1, total, 0.0) || !fill.try_allocate(1, n, 0)) {
    eht_add_alloc_fail(errh, total);
    return;
  }
  for (i64 r = 1; r <= n; ++r) fill(r) = start(r);
  each_identity([&](Ainv_add what, i64 row, i64 col, double v) {
    switch (what) {
      case Ainv_add::set_diagonal: diag(row) = v; break;
      case Ainv_add::add_diagonal: diag(row) += v; break;
      case Ainv_add::add_off_diagonal: {
        const i64 e = fill(row)++;
        column(e) = col;
        value(e) = v;
        break;
      }
    }
  });

  // Each row in column order (a stable sort, so equal columns keep the
  // order they were added in), equal columns summed left to right.
  std::vector<std::pair<i64, double>> buffer;
  i64 kept = 0;
  Array1<i64>& length = fill;  // each fill is at its row's end now
  for (i64 r = 1; r <= n; ++r) {
    const i64 b = start(r);
    const i64 e = start(r + 1);
    if (e - b <= 16) {
      for (i64 i = b + 1; i < e; ++i) {
        const i64 col = column(i);
        const double val = value(i);
        i64 j = i - 1;
        for (; j >= b && column(j) > col; --j) {
          column(j + 1) = column(j);
          value(j + 1) = value(j);
        }
        column(j + 1) = col;
        value(j + 1) = val;
      }
    } else {
      buffer.clear();
      for (i64 i = b; i < e; ++i) buffer.emplace_back(column(i), value(i));
      std::stable_sort(buffer.begin(), buffer.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (i64 i = b; i < e; ++i) {
        column(i) = buffer[static_cast<std::size_t>(i - b)].first;
        value(i) = buffer[static_cast<std::size_t>(i - b)].second;
      }
    }
    // Merged in place: a row never grows.
    i64 out = b - 1;
    for (i64 i = b; i < e; ++i) {
      if (out >= b && column(out) == column(i)) {
        value(out) += value(i);
      } else {
        ++out;
        column(out) = column(i);
        value(out) = value(i);
      }
    }
    length(r) = out - b + 1;
    kept += length(r);
  }

  const i64 size = n + kept;
  spmt_reserve(errh, store, size, Spmt_reserve_args{.add = false, .index_fill = 0, .value_fill = r_missing});
  if (errh.terminate) return;
  store.LX = size;
  i64 next_free = n;
  for (i64 r = 1; r <= n; ++r) {
    const i64 b = start(r);
    i64 previous = 0;
    for (i64 i = 0; i <= length(r); ++i) {
      const bool is_diagonal = i == length(r);
      const i64 slot = i == 0 ? r : ++next_free;
      store.IX(1, slot) = is_diagonal ? r : column(b + i);
      store.X(slot) = is_diagonal ? diag(r) : value(b + i);
      store.IX(2, slot) = 0;
      if (previous > 0) store.IX(2, previous) = slot;
      previous = slot;
    }
  }
}

}  // namespace tarvex::detail
