// The cells of a predict statement's table (see the header).
#include "predictions/cell_odometer.hpp"

#include <algorithm>

namespace tarvex {

using i64 = std::int64_t;

// A follower is looked up under the leader, so with the leader at counter 2 each follower also
// takes its third value.
i64 Cell_odometer::position(i64 m) const {
  const auto at = [&](i64 b) -> i64 {
    const auto it = std::find(dims.begin(), dims.end(), b);
    return it == dims.end() ? -1 : counter[static_cast<std::size_t>(it - dims.begin())];
  };
  if (std::find(followers.begin(), followers.end(), m) != followers.end()) return at(leader);
  return at(m);
}

i64 Cell_odometer::cells() const {
  i64 n = 1;
  for (const i64 c : counts) n *= c;
  return n;
}

// Carries like a counter, last dimension first: with counts 2 and 3, (0, 2) steps to (1, 0), and
// (1, 2) resets to (0, 0) and returns false. Without dimensions the first call returns false, in
// keeping with one cell.
bool Cell_odometer::advance() {
  for (std::size_t q = dims.size(); q-- > 0;) {
    if (++counter[q] < counts[q]) return true;
    counter[q] = 0;
  }
  return false;
}

std::string identifier_out_of_range(std::string_view name, i64 value, i64 n) {
  if (value >= 1 && value <= n) return {};
  return "the value, " + std::to_string(value) + ", supplied for " + std::string(name) +
         " is out of range, expected a value between 1 and " + std::to_string(n);
}

Cell_odometer cell_odometer(const Prediction_requests& r, i64 ip, const std::function<bool(i64)>& skip) {
  Cell_odometer o;
  const i64 ipoff = ip * r.nbasef;
  const i64 first = r.nptabl(npt_parallel_first, ip);
  // Followers are the other factors with a negative parallel entry in this statement's columns; a
  // leader is set only if there are some.
  if (first >= 1 && first <= r.nbasef) {
    for (i64 k = 1; k <= r.nbasef; ++k)
      if (k != first && r.pftab(pft_parallel, ipoff + k) < 0) o.followers.push_back(k);
    if (!o.followers.empty()) o.leader = first;
  }
  for (i64 s = 1; s <= r.nbasef; ++s) {
    const i64 m = r.pftab(pft_order, ipoff + s);
    // Slot s names the factor stepped in that place. A factor enters once, and only with a count
    // of at least 1, so the first cell always exists.
    if (m >= 1 && m <= r.nbasef && r.pftab(pft_factor, ipoff + m) > 0 && r.pftab(pft_count, ipoff + m) >= 1 &&
        !(skip && skip(m)) && std::find(o.followers.begin(), o.followers.end(), m) == o.followers.end() &&
        std::find(o.dims.begin(), o.dims.end(), m) == o.dims.end()) {
      o.dims.push_back(m);
      o.counts.push_back(r.pftab(pft_count, ipoff + m));
    }
  }
  o.counter.assign(o.dims.size(), 0);
  return o;
}

}  // namespace tarvex
