// The two heavy loops of the A-inverse kernel, apart from its rules.
//
// Coancestries: the inbreeding that the ancestor-list method sums for an
// identity k is a diagonal of A = L D L', where L passes weights from each
// identity to its parents: start + D(k) + tm^2 Q(m,m) + tf^2 Q(f,f) +
// 2 tm tf Q(m,f). Q(j,j) is kept for every identity as it is processed; the
// cross term Q(m,f) is found for all mates f of a block of male parents m at
// once: v = D L(m,.)' over the ancestors, then Q(m,f) = (L v)(f), evaluated
// parents first over the mates and their ancestors, one lane per male
// parent. Identities are taken by pedigree depth (1 + the deeper parent's
// depth), so every ancestor of a depth is final before its coancestries are
// formed, and the shared ancestors of a block are visited once per depth
// instead of once per male parent and progeny.
//
// Assembly: the contributions of the identities, in code order, are
// gathered per row, ordered by column (stably, so the elements are summed
// in the order the identities added them) and written as a linked list: row
// r's chain starts in slot r, columns ascend, the diagonal is last.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex::detail {

// Codes are held in 4 bytes inside the work records.
inline constexpr std::int64_t ainv_max_identities = std::numeric_limits<std::int32_t>::max() - 1;

// Everything the kernel keeps of one identity: its parents and the weights
// by which it passes to them as an ancestor (tf is 0 when both parents are
// one identity; groups pass nothing), its variance D and Q = A(j, j) once
// processed, and its depth in the pedigree.
struct Ainv_node {
  std::int32_t m = 0;
  std::int32_t f = 0;
  double tm = 0.0;
  double tf = 0.0;
  double d = 0.0;
  double q = 0.0;
  std::int32_t depth = 0;
};

class Coancestry_work {
 public:
  // Identities 1..n; codes 1..ngroups are groups (no ancestors, no
  // variance); depths run 1..max_depth.
  // The records' depths and weights must be set; each identity's variance
  // is taken with `settled` once it is final.
  Coancestry_work(Array1<Ainv_node>& node, std::int64_t ngroups, std::int64_t max_depth);
  void settled(std::int64_t j) { link_[static_cast<std::size_t>(j - node_.lbound())].d = node_(j).d; }

  // Up to `lanes` male parents at once, which share one walk over their own
  // and their mates' ancestors (in a deep pedigree mostly the same
  // identities), with one lane of weights per male parent. pairs[i] =
  // (lane, mate), the mates codes above ngroups; q[i] = Q(sires[lane], mate).
  // Every ancestor of the sires and the mates has its final d.
  static constexpr std::size_t lanes = 32;
  void sires_coancestries(const std::vector<std::int64_t>& sires,
                          const std::vector<std::pair<std::size_t, std::int64_t>>& pairs, std::vector<double>& q) {
    std::vector<std::int64_t>& roots = roots_;
    roots.assign(sires.begin(), sires.end());
    for (const auto& pr : pairs) roots.push_back(pr.second);
    walk(roots);
    sweep(sires, pairs, q);
  }
  // The two halves of the above, so that several blocks can share one walk:
  // `walk` takes the roots and their ancestors (returns their number);
  // `sweep` needs every sire and mate among the roots of the last walk.
  std::size_t walk(const std::vector<std::int64_t>& roots);
  void sweep(const std::vector<std::int64_t>& sires, const std::vector<std::pair<std::size_t, std::int64_t>>& pairs,
             std::vector<double>& q);

 private:
  // Into `step_`, ordered by ascending depth (so parents come before their
  // progeny): the roots and every identity reachable from them through
  // known, non-group parents.
  void reach(const std::vector<std::int64_t>& roots);

  // Of an identity reached by the last walk: its position by depth.
  std::int32_t position(std::int64_t j) const;

  Array1<Ainv_node>& node_;
  std::int64_t ngroups_;
  // All that a walk reads of an identity, in one record, so that each
  // identity it reaches costs one scattered read: the parents (0: unknown or
  // a group), its place in the walk's identities found (valid only when
  // that place holds it), the depth, the weights and the variance.
  struct Link {
    std::int32_t m;
    std::int32_t f;
    std::int32_t found;
    std::int32_t depth;
    double tm;
    double tf;
    double d;
  };
  std::vector<Link> link_;
  std::vector<std::int64_t> count_;
  std::vector<std::int64_t> found_;  // codes, in the order found
  std::vector<std::int64_t> roots_;
  // Of each found identity, in the order found: what of its record the
  // walk needs, copied while the record is at hand, its parents by their
  // places in the order found (-1: none that passes anything).
  struct Found {
    std::int32_t m;
    std::int32_t f;
    std::int32_t depth;
    double tm;
    double tf;
    double d;
  };
  std::vector<Found> found_record_;
  std::vector<std::int32_t> position_;  // by depth, of each identity in the order found
  std::vector<double> lane_;            // lanes values per position
  std::vector<std::uint8_t> held_;      // per position: its lanes hold values
  struct Step {
    std::int32_t m;  // parents' positions
    std::int32_t f;
    double tm;
    double tf;
    double d;
  };
  std::vector<Step> step_;
};

// Coancestries from a window of the most recent identities, for pedigrees
// in which every known parent is close before its progeny in code order
// (overlapping generations, where nearly every earlier identity is an
// ancestor and the walks above would grow with the square of the pedigree).
// Identities are added in code order; the window holds Q(i, j) for every
// pair of the last `slots` identities as a dense ring (identity k in row and
// column k mod slots), so a new identity's row is tm Q(m, .) + tf Q(f, .)
// over the window: the cost per identity is the window's width.
//
// Each row is written when its identity is added; its column (the same
// values, needed by later rows that read an older parent's row) is written
// for a block of identities at once, so that the transposing stays within
// a few cache lines per row. Until then the younger identity's row holds
// every pair that involves one of the block. A row is read only while its
// identity has progeny to come, so columns are written only into the rows
// of identities with a child after the block (in a window of random
// matings nearly half the rows have none). Invariant: the row of an
// identity with progeny still to come is exact for every identity in the
// window that is older than it or whose column has been written.
class Window_coancestries {
 public:
  // The number of rows that a pedigree needs whose known parents are at
  // most `lag` codes before their progeny.
  static std::int64_t slots_for(std::int64_t lag) { return lag + 1; }
  // false when the ring cannot be allocated. `last_child` (0..n) holds the
  // largest code of each identity's progeny through a parent that passes
  // something (0: none); it must outlive the window.
  bool allocate(std::int64_t slots, const std::vector<std::int32_t>& last_child);
  // Q(x, y) of two identities in the window, x != y.
  double pair(std::int64_t x, std::int64_t y) const {
    return x > y ? a_[index(x, y)] : a_[index(y, x)];
  }
  // Identity k, later in code order than any added before (identities that
  // are nobody's parent may be left out): its parents m and f (0 when they
  // pass nothing: unknown, a group, or a zero weight), their weights and
  // Q(k, k).
  void add(std::int64_t k, std::int64_t m, double tm, std::int64_t f, double tf, double q);

 private:
  std::size_t slot(std::int64_t k) const { return static_cast<std::size_t>(k % slots_); }
  std::size_t index(std::int64_t row, std::int64_t col) const {
    return slot(row) * static_cast<std::size_t>(slots_) + slot(col);
  }
  void write_columns();

  std::int64_t slots_ = 0;
  std::int64_t block_ = 0;
  std::int64_t oldest_ = 0;  // the first identity added
  const std::vector<std::int32_t>* last_child_ = nullptr;
  struct Release {
    void operator()(double* p) const noexcept;
  };
  std::unique_ptr<double[], Release> ring_;  // slots x slots, row-major from 0
  double* a_ = nullptr;
  std::vector<std::int64_t> pending_;  // ascending codes whose columns are not written yet
  std::vector<std::size_t> pending_slot_;  // and their slots
};

// Identities first..last by depth 1, 2, ... (depth 1: no known parent
// outside the groups), each depth in code order.
struct Depth_order {
  Array1<std::int64_t> start;     // 1..max_depth + 1: first position of each depth in `identity`
  Array1<std::int64_t> identity;  // 1..count
  std::int64_t max_depth = 0;
};
// Also sets each identity's depth in its record.
bool depth_order(Error_handler& errh, Array1<Ainv_node>& node, std::int64_t ngroups, std::int64_t first,
                 std::int64_t last, Depth_order& out);

// The inverse variance and the parent weights of one identity.
struct Ainv_contribution {
  double alpha = 0.0;
  double a = 0.5;
  double b = 0.5;
};

struct Ainv_assembly_input {
  const Array2<std::int64_t>* pedigree = nullptr;
  std::int64_t n = 0;
  std::int64_t first = 1;  // first identity after the groups
  std::int64_t last = 0;   // last identity processed
  std::function<Ainv_contribution(std::int64_t)> contribution;
  bool second_parent_mode = false;
  double group_diagonal = 0.0;
};

// Writes the store, which the caller has emptied.
void assemble_ainv(Error_handler& errh, Sparse_mtx_llist& store, const Ainv_assembly_input& in);

}  // namespace tarvex::detail
