// The kernels of the regression screen: the subset generator that walks the
// subsets of the candidate terms one change at a time (binary reflected
// Gray code, the first free candidate changing fastest, sizes kept in a
// range), and three operations on packed symmetric matrices (lower
// triangle, (r, c) at r(r-1)/2 + c): move blocks of rows and columns
// (smspvp), bring a leading block into an inverse held for the trailing
// block (smifwd) and take it out again (smirev). A singular leading block
// is an outcome (its count of non-positive pivots), not an error.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// The generator's state, owned by the caller. `included`(v) (1..nv) is v
// while candidate v is in the current subset and 0 otherwise.
struct Subset_generator {
  std::int64_t nv = 0;       // candidates
  std::int64_t forced = 0;   // S: candidates 1..S are always in
  std::int64_t lower = 0;    // m0: the first subset's size and the smallest size visited
  std::int64_t upper = 0;    // R: the largest size visited
  std::uint64_t code = 0;    // position in the Gray-code order of the free candidates
  bool started = false;
  Array1<std::int64_t> included;
};

// The end of the sequence, and the last code of the order.
inline constexpr std::int64_t scrgen_exhausted = -1;
inline constexpr std::int64_t scrgen_last_code = 0;

// On the first call the generator starts from the subset {1, ..., lower}
// (nv >= forced + 2, forced <= lower <= upper are the caller's to keep).
// Each call moves to the next subset whose size lies in [lower, upper] and
// returns its size (scrgen_last_code when it is the order's last code), with
// the candidate that left in `dropped` and the one that entered in `added`
// (0 for none); scrgen_exhausted when no such subset remains (no move).
std::int64_t scrgen(Subset_generator& g, std::int64_t& dropped, std::int64_t& added);

// Error codes of smspvp.
inline constexpr std::int64_t smspvp_ok = 0;
inline constexpr std::int64_t smspvp_first_block_zero = 1;
inline constexpr std::int64_t smspvp_bad_second_block = 2;
inline constexpr std::int64_t smspvp_negative_size = 3;
inline constexpr std::int64_t smspvp_beyond_order = 4;
inline constexpr std::int64_t smspvp_same_end = 5;

// Rearranges the rows and columns of the packed matrix of order n, whose
// rows form consecutive blocks of sizes sizes(1..): i > 0, j > 0 exchange
// blocks i and j; i < 0, j >= 0 move block -i to follow block j (the front
// for j = 0). The other blocks, and the rows within each block, keep their
// order. Returns an error code and leaves the matrix as it was on error.
std::int64_t smspvp(Array1<double>& a, std::int64_t i, std::int64_t j, const Array1<std::int64_t>& sizes,
                    std::int64_t n);

struct Sweep_result {
  double logdet = 0.0;               // log |det| of the leading block inverted
  std::int64_t nonpositive = 0;      // its pivots that were not positive (singular ones included)
};

// Frame "SMIFWD". On entry: the leading block (order m) holds A_LL, the
// cross block A_TL, the trailing block W = A_TT^-1; on exit the matrix holds
// the inverse of [A_LL A_LT; A_TL A_TT]. With m = n the whole matrix is
// inverted.
Sweep_result smifwd(Error_handler& errh, Array1<double>& a, std::int64_t m, std::int64_t n);

// Frame "SMIREV". On entry the matrix holds V = M^-1; on exit the leading
// block holds V_LL^-1 (the Schur complement of A_TT in M), the trailing
// block V_TT - V_TL V_LL^-1 V_LT = A_TT^-1; the cross block is left.
Sweep_result smirev(Error_handler& errh, Array1<double>& a, std::int64_t m, std::int64_t n);

}  // namespace tarvex
