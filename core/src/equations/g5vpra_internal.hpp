// State shared by g5vpra's files: the list with its used count and free
// chain, the offsets and group starts, the collected (prediction, value)
// pairs of the current position, and the helpers both paths use.
#pragma once

#include <cstdint>

#include "equations/g5vpra.hpp"
#include "equations/prediction_rows.hpp"

namespace tarvex::pra {

using i64 = std::int64_t;
using tylinklist::Linklist;

// A coefficient above this at a singular equation makes its prediction not
// estimable.
inline constexpr double estimability_level = 1e-5;
// Contributions x dpiv below this are not collected (several predictions)
// or add no covariance (one prediction).
inline constexpr double collect_floor = 1e-11;
// Columns with more entries than this update their rows on threads.
inline constexpr i64 threaded_column = 200;

struct State {
  Error_handler& errh;
  const G5vpra_args& a;
  Array1<Linklist>& L;
  i64& used;
  Array2<i64>& pairs;
  i64 free_head = 0;
  Array1<double> c;  // collected values, 1..n
  Array1<i64> e;     // their predictions, ascending
  i64 n = 0;
};

// Takes an element from the free chain, else from the end of the list
// (growing it); 0 with the terminate flag set when it could not grow.
i64 take_element(State& s);
// Puts the elements after row k's head on the free chain and empties the head.
void release_row(State& s, i64 k);
// Marks prediction j not estimable.
void not_estimable(State& s, i64 j);
// A row named a prediction outside 1..npvals: the marker and an error.
void bad_key(State& s, i64 position, i64 key);
// Adds x_i * y into the covariances of prediction j for the entries (key i,
// value x_i), i from j's group start to j, handed out by `next_entry`.
template <class Next>
void add_covariances(State& s, i64 j, double y, i64 first, Next next_entry) {
  const i64 lo = std::abs(s.pairs(2, j));
  const i64 base = s.pairs(1, j);
  Array1<double>& cov = *s.a.cov;
  for (i64 q = first; q != 0; q = next_entry(q)) {
    const i64 i = s.L(q).key;
    if (i == 0 || i > j) break;
    if (i < lo) continue;
    const i64 at = base + i;
    if (at >= 1 && at <= s.a.cov_length) cov(at) += s.L(q).value * y;
  }
}

// Several predictions: compaction, symbolic fill and the numeric pass.
void l_g5pvra_npvals_gt_one(State& s);

}  // namespace tarvex::pra
