// Shared pieces of the residual assembly: the per-call work vectors, the
// design-row walk and the scatter of one record's products into the store
// (the dense block directly, the sparse rows through the batch).
// Internal to g5vxxs.cpp and g5vxxs_worker.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "equations/g5vxxs.hpp"
#include "equations/g5vxxs_batch.hpp"
#include "equations/g5vxxs_work.hpp"

namespace tarvex::g5vxxs_detail {

using i64 = std::int64_t;

using Work = G5vxxs_work;

// Element (i, j), j <= i, of the dense copy.
inline void dense_put(const G5vxxs_args& a, i64 i, i64 j, double value) {
  (*a.packed)(packed_lower(i, j)) = value;
}

// The work vectors and the batch, sized for the products of the section's
// own design rows (the lower triangle of each record's outer product); work
// kept from an earlier call for the same equations is taken as it is, its
// per-call marks cleared.
bool allocate_work(Error_handler& errh, Work& w, const G5vxxs_args& a);
// Adds x * v(c) at (a, c) for every design element (a, x) of record `rec` and
// every listed column c <= a.
void l_g5vxxs_store_ssp(Error_handler& errh, const G5vxxs_args& a, i64 rec, Work& w);
// The record loops.
void uni_weighted(Error_handler& errh, const G5vxxs_args& a, i64 kind, double weight, Work& w);
// The kept whole assembly of a weighted section (G5vxxs_kept_sums), for a
// call on an empty store without the dense copy; d the known weights (or
// null), weight the scale.
bool sums_worth_keeping(const G5vxxs_args& a);
// True when `k` holds this call's assembly; `design_same` tells whether the
// section's design rows were found as kept.
bool kept_sums_hold(const G5vxxs_args& a, const double* d, double weight, const G5vxxs_kept_sums& k,
                    bool& design_same);
// The kept assembly into the store and the dense block.
void take_kept_sums(Error_handler& errh, const G5vxxs_args& a, const G5vxxs_kept_sums& k);
// Keeps what the call just made from `dense_before`; design_same as
// kept_sums_hold found it.
void keep_sums(const G5vxxs_args& a, const double* d, double weight, std::vector<double>&& dense_before,
               i64 skipped, bool design_same, G5vxxs_kept_sums& k);
void uni_rows(Error_handler& errh, const G5vxxs_args& a, Work& w);
void multi_units(Error_handler& errh, const G5vxxs_args& a, double scale, const double* unit_weights, Work& w);

}  // namespace tarvex::g5vxxs_detail
