// The two further A-inverse kernels and the reduction of an A-inverse to a
// subset of its identities.
//
// Both kernels take the coded pedigree of g5vaig (an array (3, n): element 2
// the male and 3 the female parent code, 0 unknown, parents before progeny)
// and leave the same linked-list lower triangle in the store (row k's chain
// from slot k, columns ascending, the diagonal last).
//  - g5vain forms the diagonal of A column by column of its Cholesky factor
//    (each column walks the descendants of one parent), so its cost grows
//    with the number of descendants of every parent: for pedigrees of up to
//    some 10^5 identities.
//  - g5vaisic forms the inbreeding from relationship columns of the male
//    parents over the pedigree of parents only; genetic groups are base
//    identities with the base inbreeding.
// reduceai absorbs every identity not marked to keep into the kept ones
// (Gaussian elimination from the last dropped identity down), leaving the
// inverse of the relationship matrix of the kept identities. Its work lists
// grow with the fill-in, so they never overflow.
// Failures go to the error handler; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtx_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// Frame "G5VAIN". Processes the first `lped` rows; `diagonal_pairs` (1..n)
// receive (diagonal of A, last Cholesky entry) for them; `errors` counts the
// pedigree faults (parents after progeny), the tenth stops the kernel.
void g5vain(Error_handler& errh, std::int64_t n, Sparse_mtx_llist& store, const Array2<std::int64_t>& pedigree,
            std::int64_t lped, double& logdet, Array1<std::pair<double, double>>& diagonal_pairs,
            std::int64_t& errors);

struct G5vaisic_args {
  std::int64_t n = 0;
  bool second_parent_mode = false;
  double base_inbreeding = 0.0;  // of identities whose male parent is unknown
  std::int64_t ngroups = 0;
  double group_offset = 0.0;
  double logdet = 0.0;  // out: log det A
  std::int64_t fault = 0;  // out: an identity whose parent does not precede it
};

// Frame "G5VAISIC". `inbreeding` (0..n) receives F, with F(0) = -1.
void g5vaisic(Error_handler& errh, Sparse_mtx_llist& store, const Array2<std::int64_t>& pedigree,
              Array1<double>& inbreeding, G5vaisic_args& args);

// Frame "REDUCEAI". `keep` is (3, n): row 1 is 1 for an identity to keep;
// rows 2 and 3 receive the new-to-old and old-to-new numbering. The entry
// must be the sparse lower triangle of order n that g5vaip leaves. On return
// n is the number kept; `reduced` is set false when nothing was done.
void reduceai(Error_handler& errh, std::int64_t& n, Array2<std::int64_t>& keep, Ainv_mtx& entry, bool& reduced);

}  // namespace tarvex

namespace tarvex {

struct G5vvodped_args {
  std::int64_t n = 0;
  bool second_parent_mode = false;  // the second parent is a maternal grandsire (weight 0.25)
  std::int64_t mode = 1;            // dominance mode 1..6
  bool supplied = false;            // F(1..n) holds supplied values (selfing levels)
  double logdet = 0.0;              // out: log det A
  std::int64_t status = 0;          // out: 99 when a parent does not precede its offspring
};

// Frame "G5VVODPED". The A-inverse (into the store, as the other kernels
// leave it) and, by mode, the dominance matrices' inverses as entries named
// "Dominance" (mode 1) or "BetFamInv ", "DomWIfam", "Genetic_Di",
// "Genetic_E", "Cov_AD", "H_Dominance" (modes 2 to 6, the first mode
// entries), each with log det of the matrix itself. `inbreeding` (0..n)
// receives F. Dense matrices are of order n (or of the number of full-sib
// families): for small pedigrees.
void g5vvodped(Error_handler& errh, Sparse_mtx_llist& store, const Array2<std::int64_t>& pedigree,
               Array1<double>& inbreeding, G5vvodped_args& args, std::vector<Ainv_mtx>& matrices);

}  // namespace tarvex
