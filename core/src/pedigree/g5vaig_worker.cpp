// Coancestries per sire and depth, and the bulk assembly of the A-inverse.
// Work invariants: a record's weight is zero outside a call of
// sire_coancestries (the ancestors it sets are cleared before it returns);
// its z counts only when its stamp is the current walk's, so nothing else
// needs clearing.
#include "g5vaig_worker.hpp"

#include <algorithm>
#include <limits>

#include "ainv_contributions.hpp"
#include "constants.hpp"

namespace tarvex::detail {

namespace {

using i64 = std::int64_t;

}  // namespace

void Coancestry_work::reach(const std::vector<std::int64_t>& roots) {
  if (stamp_ == std::numeric_limits<std::uint32_t>::max()) {
    for (Ainv_node& nd : node_) nd.stamp = 0;
    stamp_ = 0;
  }
  const std::uint32_t stamp = ++stamp_;
  found_.clear();
  for (const i64 r : roots) {
    if (r > ngroups_ && node_(r).stamp != stamp) {
      node_(r).stamp = stamp;
      found_.push_back(r);
    }
  }
  // Breadth first; the parents of an identity a few places ahead are asked
  // for early, as the visits are otherwise a chain of dependent loads.
  constexpr std::size_t ahead = 8;
  for (std::size_t i = 0; i < found_.size(); ++i) {
    if (i + ahead < found_.size()) {
      const Ainv_node& later = node_(found_[i + ahead]);
      __builtin_prefetch(&node_(later.m));
      __builtin_prefetch(&node_(later.f));
    }
    const Ainv_node& nd = node_(found_[i]);
    for (const i64 p : {static_cast<i64>(nd.m), static_cast<i64>(nd.f)}) {
      if (p > ngroups_ && node_(p).stamp != stamp) {
        node_(p).stamp = stamp;
        found_.push_back(p);
      }
    }
  }
  // Ordered by depth with a counting sort.
  std::fill(count_.begin(), count_.end(), 0);
  for (const i64 j : found_) count_[static_cast<std::size_t>(node_(j).depth)] += 1;
  i64 position = 0;
  for (auto& c : count_) {
    const i64 here = c;
    c = position;
    position += here;
  }
  by_depth_.resize(found_.size());
  for (const i64 j : found_) by_depth_[static_cast<std::size_t>(count_[static_cast<std::size_t>(node_(j).depth)]++)] = j;
}

void Coancestry_work::sire_coancestries(std::int64_t s, const std::vector<std::int64_t>& partners,
                                        std::vector<double>& q) {
  // L(s, .) over s and its ancestors, children before parents.
  root_.assign(1, s);
  reach(root_);
  ancestors_.swap(by_depth_);
  node_(s).weight = 1.0;
  for (auto it = ancestors_.rbegin(); it != ancestors_.rend(); ++it) {
    const Ainv_node& nd = node_(*it);
    if (nd.m > ngroups_) node_(nd.m).weight += nd.tm * nd.weight;
    if (nd.f > ngroups_ && nd.tf != 0.0) node_(nd.f).weight += nd.tf * nd.weight;
  }
  for (const i64 j : ancestors_) node_(j).weight *= node_(j).d;

  // (L v)(f) for the partners, parents first over them and their ancestors.
  reach(partners);
  for (const i64 j : by_depth_) {
    Ainv_node& nd = node_(j);
    double v = nd.weight;
    if (nd.m > ngroups_) v += nd.tm * node_(nd.m).z;
    if (nd.f > ngroups_ && nd.tf != 0.0) v += nd.tf * node_(nd.f).z;
    nd.z = v;
  }
  q.resize(partners.size());
  for (std::size_t i = 0; i < partners.size(); ++i) q[i] = node_(partners[i]).z;
  for (const i64 j : ancestors_) node_(j).weight = 0.0;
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
