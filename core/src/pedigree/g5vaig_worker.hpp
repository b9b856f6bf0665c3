// The two heavy loops of the A-inverse kernel, apart from its rules.
//
// Coancestries: the inbreeding that the ancestor-list method sums for an
// identity k is a diagonal of A = L D L', where L passes weights from each
// identity to its parents: start + D(k) + tm^2 Q(m,m) + tf^2 Q(f,f) +
// 2 tm tf Q(m,f). Q(j,j) is kept for every identity as it is processed; the
// cross term Q(m,f) is found for all mates f of one male parent m at once:
// v = D L(m,.)' over m's ancestors, then Q(m,f) = (L v)(f), evaluated parents
// first over the mates and their ancestors. Identities are taken by pedigree
// depth (1 + the deeper parent's depth), so every ancestor of a depth is
// final before its coancestries are formed, and a sire's ancestors are
// visited once per depth instead of once per progeny.
//
// Assembly: the contributions of the identities, in code order, are
// gathered per row, ordered by column (stably, so the elements are summed
// in the order the identities added them) and written as a linked list: row
// r's chain starts in slot r, columns ascend, the diagonal is last.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex::detail {

// Codes are held in 4 bytes inside the work records.
inline constexpr std::int64_t ainv_max_identities = std::numeric_limits<std::int32_t>::max() - 1;

// Everything the kernel keeps of one identity, in one cache line: its
// parents and the weights by which it passes to them as an ancestor (tf is
// 0 when both parents are one identity; groups pass nothing), its variance
// D and Q = A(j, j) once processed, and the state of a coancestry walk: the
// weight L(s, j) (then D L(s, j)) of the sire's ancestors, z = (L v)(j) once
// done, `stamp` (visited in the current walk when equal to the walk's), and
// its depth in the pedigree.
struct alignas(64) Ainv_node {
  std::int32_t m = 0;
  std::int32_t f = 0;
  double tm = 0.0;
  double tf = 0.0;
  double d = 0.0;
  double q = 0.0;
  double weight = 0.0;
  double z = 0.0;
  std::uint32_t stamp = 0;
  std::int32_t depth = 0;
};

class Coancestry_work {
 public:
  // Identities 1..n; codes 1..ngroups are groups (no ancestors, no
  // variance); depths run 1..max_depth.
  Coancestry_work(Array1<Ainv_node>& node, std::int64_t ngroups, std::int64_t max_depth)
      : node_(node), ngroups_(ngroups), count_(static_cast<std::size_t>(max_depth) + 2, 0) {}

  // q[i] = Q(s, partners[i]); the partners are distinct codes above ngroups,
  // and every ancestor of s and of the partners has its final d.
  void sire_coancestries(std::int64_t s, const std::vector<std::int64_t>& partners, std::vector<double>& q);

 private:
  // Into `by_depth`, ordered by ascending depth (so parents come before
  // their progeny): the roots and every identity reachable from them
  // through known, non-group parents. Marks them with a new stamp.
  void reach(const std::vector<std::int64_t>& roots);

  Array1<Ainv_node>& node_;  // weight is zero outside a call
  std::int64_t ngroups_;
  std::uint32_t stamp_ = 0;
  std::vector<std::int64_t> count_;
  std::vector<std::int64_t> found_;
  std::vector<std::int64_t> by_depth_;
  std::vector<std::int64_t> ancestors_;
  std::vector<std::int64_t> root_;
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
