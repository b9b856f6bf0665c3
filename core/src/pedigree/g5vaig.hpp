// The main A-inverse kernel: from a coded pedigree whose parents precede
// their progeny, one pass over the identities forms the inverse numerator
// relationship matrix (the direct rules on the Mendelian-sampling
// variances), the inbreeding of every identity (the ancestor-list sum, see
// g5vaig_worker.hpp) and log det A. Modes: genetic groups (codes 1..ngroups) with a group offset,
// partial selfing, selfing generations per identity, inbred lines, a second
// parent weighted other than one half, and the sex-linked relationship.
//
// Reads: the pedigree (3, n): element 1 the code itself, 2 the male parent,
// 3 the female (second) parent, 0 unknown. Writes: the store (linked-list
// lower triangle, row k's chain starting in slot k, columns ascending, the
// diagonal last), F(0..n), log det A, the group count and the fault index.
// Failures: a pedigree fault is an error message (not terminating) and a
// positive fault index; callers treat a positive index as failure. In the
// sex-linked mode an ancestor passes its share to its parents with its own
// gender weights also when only one parent is known, as its contributions
// to the inverse do. Work
// arrays are owned by the call (about 64 bytes per identity besides the
// store); nothing is kept between calls. At most 2^31 - 2 identities.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// Inbreeding coefficients never exceed this.
inline constexpr double ainv_max_inbreeding = 0.99999;
// A Mendelian-sampling variance is floored at this before it is inverted.
inline constexpr double ainv_min_variance = 5e-6;
// Gender codes of the sex-linked mode.
inline constexpr std::int64_t gender_male = 1;
inline constexpr std::int64_t gender_female = 2;

// How the kernel finds the coancestry of each identity's parents: both ways
// are exact and agree to rounding. By depth walks the ancestors of each male
// parent and of its mates (the cost grows with the ancestors); the window
// keeps the relationships among the most recent identities (the cost grows
// with the distance in codes between an identity and its parents). The
// automatic choice takes the window when that distance is small against the
// pedigree and the window fits in the memory set aside for it.
enum class Coancestry_route { automatic, by_depth, window };
// The widest window the automatic choice takes (its ring is this squared,
// in doubles: 256 MiB).
inline constexpr std::int64_t ainv_max_window = 5792;

struct G5vaig_args {
  // in
  std::int64_t n = 0;
  double selfing = 0.0;               // partial selfing rate s
  bool second_parent_mode = false;    // the second parent weighted max(c, 0.25)
  bool inbred_lines = false;
  double inbred_value = 0.0;          // v, the inbreeding of every line
  bool sex_linked = false;
  bool selfing_levels = false;        // F(1..n) holds selfing generations on entry
  double second_parent_coefficient = 0.0;  // c
  double group_offset = 0.0;          // > 0, 0 or -1
  const Array1<std::int64_t>* gender = nullptr;  // 1..n, read in sex-linked mode only
  Coancestry_route route = Coancestry_route::automatic;
  // in/out
  std::int64_t ngroups = 0;           // reduced by the empty groups on return
  // out
  double logdet = 0.0;                // log det A
  std::int64_t fault = 0;             // 0, or the code at which the kernel stopped
};

// Frame "G5VAIG". `inbreeding` is indexed 0..n (in: selfing levels when the
// flag is set; out: F, with F(0) and the groups' F equal to -1).
void g5vaig(Error_handler& errh, Sparse_mtx_llist& store, const Array2<std::int64_t>& pedigree,
            Array1<double>& inbreeding, G5vaig_args& args);

struct G5vllin_weights {
  double a = 0.5;  // male parent
  double b = 0.5;  // female (second) parent
};

// Frame "G5VLLIN". Adds the contributions of identity k with inverse
// variance alpha to a linked-list lower triangle whose rows 1..k exist.
// A parent code above k is reported and treated as unknown (m, f in/out).
// `diagonal` (1..n), when given, holds the slot of each row's diagonal
// (the last entry of its chain) and is kept up to date.
void g5vllin(Error_handler& errh, Sparse_mtx_llist& store, std::int64_t k, std::int64_t& m, std::int64_t& f,
             G5vllin_weights w, double alpha, bool second_parent_mode, Array1<std::int64_t>* diagonal = nullptr);

}  // namespace tarvex
