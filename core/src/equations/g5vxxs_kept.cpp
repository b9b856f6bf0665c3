// The whole assembly of a weighted residual section kept from one call to
// the next (see G5vxxs_kept_sums): the key is everything the record loop
// reads, compared bit for bit, so a call that takes the kept sums leaves the
// store and the dense block exactly as its own record loop would. Kept only
// where the copies cost less than the pass they replace (a dense block no
// larger than the section's design entries); nothing is kept for a section
// whose design rows changed between two calls.
#include <algorithm>
#include <cstring>

#include "equations/g5vxxs_internal.hpp"

namespace tarvex::g5vxxs_detail {

namespace {

// The section's design entries (0 when a row lies outside the entries).
i64 section_entries(const G5vxxs_args& a) {
  i64 total = 0;
  for (i64 i = 0; i < a.n_records; ++i) {
    i64 first = 0, last = 0;
    dmt_row_range(a.design, a.first_record + i, first, last);
    if (last < first) continue;
    if (first < 1 || last > a.design.nentries) return 0;
    total += last - first + 1;
  }
  return total;
}

bool same_bits(const double* p, const std::vector<double>& kept, std::size_t at, std::size_t n) {
  return n == 0 || std::memcmp(p, kept.data() + at, n * sizeof(double)) == 0;
}

// True when the section's design rows are the kept ones, bit for bit.
bool design_as_kept(const G5vxxs_args& a, const G5vxxs_kept_sums& k) {
  return k.held && dmt_rows_as_snapshot(a.design, a.first_record, a.n_records, k.design);
}

}  // namespace

bool sums_worth_keeping(const G5vxxs_args& a) {
  if (a.dense_copy || a.n_records < 1 || !a.xsmd.allocated() || a.exclude.lbound() != 1 ||
      a.exclude.size() < a.neq)
    return false;
  return a.xsmd.size() <= section_entries(a);
}

bool kept_sums_hold(const G5vxxs_args& a, const double* d, double weight, const G5vxxs_kept_sums& k,
                    bool& design_same) {
  design_same = false;
  if (!k.held || k.design_moves || k.neq != a.neq || k.neqd != a.neqd) return false;
  design_same = design_as_kept(a, k);
  if (!design_same) return false;
  if (std::memcmp(&k.weight, &weight, sizeof weight) != 0) return false;
  if ((d != nullptr) != !k.record_weights.empty()) return false;
  if (d != nullptr && (k.record_weights.size() != static_cast<std::size_t>(a.n_records) ||
                       !same_bits(d, k.record_weights, 0, k.record_weights.size())))
    return false;
  const i64* excluded = a.exclude.data();
  for (i64 c = 1; c <= a.neq; ++c)
    if ((excluded[c - 1] > 0) != (k.excluded[static_cast<std::size_t>(c - 1)] != 0)) return false;
  return static_cast<std::size_t>(a.xsmd.size()) == k.dense_before.size() &&
         same_bits(a.xsmd.data(), k.dense_before, 0, k.dense_before.size());
}

void take_kept_sums(Error_handler& errh, const G5vxxs_args& a, const G5vxxs_kept_sums& k) {
  Sparse_mtx_llist& s = a.store;
  if (s.SIZE < k.lx) {
    spmt_reserve(errh, s, k.lx, Spmt_reserve_args{.add = false, .written_by_caller = k.lx, .values_by_caller = true});
    if (errh.terminate) return;
  }
  if (s.IX.lbound1() != 1 || s.IX.lbound2() != 1 || s.IX.rows() != 2 || s.X.lbound() != 1 ||
      s.IX.columns() < k.lx || s.X.size() < k.lx) [[unlikely]] {
    eht_add(errh, Eht_add_args{.message = "Sparse matrix linked list not set up as expected",
                               .etype = etype_internal, .routine = "G5VXXS:L_G5VXXS_STORE_SSP"});
    return;
  }
  std::copy(k.ix.begin(), k.ix.end(), s.IX.data());
  std::copy(k.x.begin(), k.x.end(), s.X.data());
  s.LX = k.lx;
  std::copy(k.dense_after.begin(), k.dense_after.end(), a.xsmd.data());
  a.skipped += k.skipped;
}

void keep_sums(const G5vxxs_args& a, const double* d, double weight, std::vector<double>&& dense_before,
               i64 skipped, bool design_same, G5vxxs_kept_sums& k) {
  if (k.design_moves) return;
  const Sparse_mtx_llist& s = a.store;
  const bool plain = s.IX.lbound1() == 1 && s.IX.lbound2() == 1 && s.IX.rows() == 2 && s.X.lbound() == 1 &&
                     s.IX.columns() >= s.LX && s.X.size() >= s.LX;
  if (!plain || dense_before.size() != static_cast<std::size_t>(a.xsmd.size())) {
    k = G5vxxs_kept_sums{};
    return;
  }
  if (!design_same && !design_as_kept(a, k)) {
    if (k.held) {
      // The design changed since the last call: it would change again.
      k = G5vxxs_kept_sums{};
      k.design_moves = true;
      return;
    }
    if (!dmt_snapshot_rows(a.design, a.first_record, a.n_records, k.design)) {
      k = G5vxxs_kept_sums{};
      return;
    }
  }
  k.neq = a.neq;
  k.neqd = a.neqd;
  k.excluded.resize(static_cast<std::size_t>(a.neq));
  for (i64 c = 1; c <= a.neq; ++c) k.excluded[static_cast<std::size_t>(c - 1)] = a.exclude(c) > 0 ? 1 : 0;
  k.weight = weight;
  if (d != nullptr) {
    k.record_weights.assign(d, d + a.n_records);
  } else {
    k.record_weights.clear();
  }
  k.dense_before = std::move(dense_before);
  k.dense_after.assign(a.xsmd.data(), a.xsmd.data() + a.xsmd.size());
  k.ix.assign(s.IX.data(), s.IX.data() + 2 * s.LX);
  k.x.assign(s.X.data(), s.X.data() + s.LX);
  k.lx = s.LX;
  k.skipped = skipped;
  k.held = true;
  k.design_current = true;
}

}  // namespace tarvex::g5vxxs_detail
