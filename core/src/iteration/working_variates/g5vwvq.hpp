// g5vwvq: a known relationship matrix K applied to vectors, for the
// working variates of an extended factor-analytic structure crossed with K
// whose specific variances are partly zero. The store holds K^-1 (as the
// equations use it); a level whose specific variance is 0 has no equations
// of its own, so its working variate needs K (Z_z' P y) and not the
// K^-1-weighted solutions that give the other levels theirs. K v is a solve
// with the stored K^-1: diagonal storage divides; dense and sparse storage
// are factored once (K^-1 = L D L' eliminated from the last level upwards,
// where a pedigree inverse's fill cancels: fill at rounding level, below
// 1e-13 of its pivot, is dropped) and solved per vector.
// Levels past the stored order act as identity levels, as the equations
// treat them. A pivot of magnitude below 1e-10 (a Lagrange or otherwise
// singular row) is refused with " CANNOT handle Lagrange equations in
// sparse Ainverse" (4, stopping). Frame "G5VWVQ".
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

// The factored K^-1 of one store entry, over `order` levels.
struct Known_solver {
  std::int64_t order = 0;   // levels of the term's axis
  std::int64_t stored = 0;  // levels the store entry covers (<= order)
  double scale = 1.0;       // the axis' G^-1 is scale * K^-1, so its G is K / scale
  bool diagonal = false;
  std::vector<double> d;  // pivots (diagonal storage: the stored diagonal)
  // The unit lower factor by columns, in elimination order.
  std::vector<std::int64_t> lp, li;
  std::vector<double> lx;
};

// Factors entry `position` of the known store for an axis of `order` levels
// whose G^-1 is `scale` times the entry. False after an error.
bool g5vwvq_factor(Error_handler& errh, const Ainv_mtxs& known, std::int64_t position, std::int64_t order, double scale,
                   Known_solver& s);

// x(first + (l - 1) * stride), l = 1..order, := (K / scale) times itself.
void g5vwvq_apply(const Known_solver& s, Array1<double>& x, std::int64_t first, std::int64_t stride);

}  // namespace tarvex
