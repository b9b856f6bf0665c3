// Index sorts: each fills or permutes an index vector of 8-byte integers so
// that the keys read through it ascend; the keys are never moved.
//
// sortix, sortrx (and sortd1, the same), sortd2, sortd3 and sortax share one
// quicksort (median-of-three pivots, ranges of 9 records or fewer left to a
// final insertion pass, the larger part deferred on a fixed stack); they set
// the index to 1..n first and cannot fail. myquicksort sorts the caller's own
// index vector with a growable stack and reports an allocation failure on the
// handler. None of them is stable; all positions count from 1. The index must
// hold at least n entries from 1.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Held copies of text keys (the pivot and the record being moved) keep this
// many characters; texts equal in them end in no particular order.
inline constexpr std::int64_t sortax_held_length = 60;

// Integer keys.
void sortix(std::int64_t n, const Array1<std::int64_t>& keys, Array1<std::int64_t>& index);
// Real keys.
void sortrx(std::int64_t n, const Array1<double>& keys, Array1<std::int64_t>& index);
void sortd1(std::int64_t n, const Array1<double>& keys, Array1<std::int64_t>& index);
// Pairs: column i of a 2 x n matrix, ordered by row 2, ties by row 1.
void sortd2(std::int64_t n, const Array2<double>& keys, Array1<std::int64_t>& index);
// Row k of a matrix whose columns are the records (the leading dimension is
// the matrix's own number of rows).
void sortd3(std::int64_t n, std::int64_t k, const Array2<double>& matrix,
            Array1<std::int64_t>& index);
// Texts, compared by character code with the shorter padded by blanks.
void sortax(std::int64_t n, const Array1<std::string>& texts, Array1<std::int64_t>& index);

// Sorts the caller's permutation index(1..n) so that keys(1, index(i))
// ascend (keys is 2 x n; only its first row is read). Frame "MYQUICKSORT".
void myquicksort(Error_handler& errh, const Array2<std::int64_t>& keys,
                 Array1<std::int64_t>& index, std::int64_t n);

}  // namespace tarvex
