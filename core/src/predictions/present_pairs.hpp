// Present-table pair lists and the small routines around them: a sorted
// list of (combination key, count) pairs that may hold free slots between
// used ones (sparse), or a count per combination (dense); the weight of a
// cell from two margins, the split of a combination key into its indices in
// two present lists, and the re-ordering of a table to a new factor order.
//
// Pairs are numbered from 1: column j of a (2, capacity) array holds pair j
// (row 1 the key, 0 for a free slot; row 2 the count). A dense list marks
// itself with -111 in the second word of pair 1 and keeps the count of
// combination c in the first word of pair c. Every routine that writes
// checks the list's capacity first and writes nothing when a step would
// not fit.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int64_t dense_pairs_marker = -111;

// Adds c to the count of key a (g5vprds). n is the last slot in use, f the
// number of free slots among 1..n, q the list's working length: n == q
// means dense use (the first word of pair a grows by c). A key missing from
// a sparse list is inserted in order: into a free slot just before its
// place, by shifting the pairs up to the next free slot, or, when no free
// slot follows, by spreading the tail so that each of its pairs is followed
// by a free slot. False, with nothing written, when the step needs slots
// beyond the array's capacity.
bool g5vprds(Array2<std::int64_t>& pairs, std::int64_t& n, std::int64_t a, std::int64_t c, std::int64_t q,
             std::int64_t& f);

// Squeezes the free slots out of a sparse list (g5vprdt), called when
// f > 0. When the pairs kept and f do not add up to n, n is left as it was
// and an internal message names the figures.
void g5vprdt(Error_handler& errh, Array2<std::int64_t>& pairs, std::int64_t& n, std::int64_t f);

// The count of key a in a compacted sparse list of n pairs, 0 when absent
// (prnumber).
std::int64_t prnumber(const Array2<std::int64_t>& pairs, std::int64_t n, std::int64_t a);

// The weight of a cell from the two margins of a statement's present table
// (getprwt): indices are 0-based combination numbers, lengths the margins'
// numbers of pairs. 1 / (count in margin 1 × count in margin 2), a margin
// of length 1 counting 1 for the second; 0 when a count is 0.
double getprwt(const Array2<std::int64_t>& margin1, std::int64_t length1, std::int64_t index1,
               const Array2<std::int64_t>& margin2, std::int64_t length2, std::int64_t index2);

// A present factor as the combination keys see it: its number of levels and
// its class code (-100..-1 the first present list, below -100 the second,
// 0 or more neither).
struct Present_record {
  std::int64_t levels = 1;
  std::int64_t code = 0;
};

// Splits combination key (from 1, the last factor fastest) into its 0-based
// index in the first and in the second present list (g5vprdp).
void g5vprdp(const std::vector<Present_record>& records, std::int64_t key, std::int64_t& index1,
             std::int64_t& index2);

// Re-orders a table of ∏ sizes doubles laid out with factor p(1) slowest
// and p(m) fastest into factor 1 slowest and factor m fastest (g5vprdtr;
// p and sizes 1-based). An allocation failure is reported with -999.
void g5vprdtr(Error_handler& errh, const std::vector<std::int64_t>& p, const std::vector<std::int64_t>& sizes,
              std::vector<double>& table);

}  // namespace tarvex
