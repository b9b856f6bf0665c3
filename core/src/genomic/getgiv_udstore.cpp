// Relationship matrices held in a host dataset ("ft_data"): a column that
// is a packed lower triangle (or, by its length, a diagonal), three columns
// of row indices, column indices and values, or a whole square dataset whose
// columns are labelled by genotype. The values are read from the host's
// matrix where the store points; indices are checked before they become
// positions.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fortran_format.hpp"
#include "genomic/getgiv.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Indices larger than this cannot name a row of any matrix the store holds.
constexpr double max_index = 9.0e15;

}  // namespace

// Looks among the children of the entry's parent for a "dataset" whose name is s.name and which
// has column_labels, then finds the host dataset of that name. False without a message means there
// is no such labelled matrix; false with a terminating message means there is one but it cannot be
// used, so a caller has to look at the handler to tell them apart.
bool l_find_labelled_matrix(Error_handler& errh, const Json_value* entry, Getgiv_settings& s) {
  Frame frame(errh, "L_FIND_LABELLED_MATRIX");
  const Json_value* root = entry != nullptr ? entry->parent() : nullptr;
  if (root == nullptr || s.datasets == nullptr) return false;
  const std::string_view name = without_trailing_blanks(s.name);
  const Json_value* labels = nullptr;
  // The search ends at the first match that has labels; a dataset of the same name without
  // column_labels is passed over.
  for (const Json_value* c = root->first_child(); c != nullptr && labels == nullptr; c = c->next_sibling()) {
    if (without_trailing_blanks(c->name()) != "dataset") continue;
    const Json_value* n = json_find_child(c, "name");
    if (n == nullptr || n->kind() != Json_kind::string || without_trailing_blanks(n->string()) != name) continue;
    labels = json_find_child(c, "column_labels");
  }
  if (labels == nullptr) return false;
  // A lone label may stand as a plain value instead of an array, and then counts as order 1.
  const i64 order = labels->kind() == Json_kind::array ? labels->child_count() : 1;
  i64 found = 0;
  for (i64 k = 1; k <= udst_size(*s.datasets) && found == 0; ++k) {
    const std::optional<std::string>& here = udst_dataset(*s.datasets, k).info.name;
    if (here && without_trailing_blanks(*here) == name) found = k;
  }
  if (found == 0) return false;
  const User_dataset_info& info = udst_dataset(*s.datasets, found).info;
  // An empty label array gives order 0 and is refused here, so the code below can rely on at least
  // one label.
  if (order < 1 || info.number_of_observations != order || info.number_of_variables != order) {
    eht_add(errh, {.message = "the matrix in dataset " + std::string(name) + " has " +
                              std::to_string(info.number_of_observations) + " rows and " +
                              std::to_string(info.number_of_variables) + " columns, but " + std::to_string(order) +
                              " column labels: was expecting a square matrix with one row and one column per label",
                   .etype = etype_error,
                   .terminate = true});
    return false;
  }
  // Each label names one genotype: a repeated label would leave its
  // records on whichever of its columns the recoding met first.
  std::vector<std::string> sorted;
  sorted.reserve(static_cast<std::size_t>(order));
  for (i64 k = 1; k <= order; ++k)
    sorted.emplace_back(without_trailing_blanks(json_scalar_text(labels->kind() == Json_kind::array ? labels->child(k) : labels)));
  // Sorting puts equal labels side by side, which is what adjacent_find needs to see them.
  // Trailing blanks are already gone, so "A" and "A " count as the same label.
  std::sort(sorted.begin(), sorted.end());
  const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeated != sorted.end()) {
    eht_add(errh, {.message = "the column labels of dataset " + std::string(name) + " hold " + *repeated +
                              " more than once: each label must name one row and column of the matrix",
                   .etype = etype_error,
                   .terminate = true});
    return false;
  }
  // The settings change only once every check has passed. A positive square_order is what later
  // sends l_copy_dense_from_udstore to copy_square.
  s.dataset = found;
  s.variable = 1;
  s.square_order = order;
  return true;
}

namespace {

// The lower triangle of a labelled square dataset, packed row by row; the
// upper triangle must mirror it.
void copy_square(Error_handler& errh, const Getgiv_settings& s, const User_dataset& d, Giv_read& r) {
  const i64 n = s.square_order;
  if (!r.values.try_allocate(1, n * (n + 1) / 2, 0.0)) {
    eht_add_alloc_fail(errh, n * (n + 1) / 2);
    return;
  }
  double largest = 0.0;
  // The largest absolute diagonal value sets the scale for the symmetry tolerance.
  for (i64 i = 1; i <= n; ++i) largest = std::max(largest, std::fabs(udt_value(d, i, i)));
  i64 k = 0;
  for (i64 i = 1; i <= n; ++i) {
    for (i64 j = 1; j <= i; ++j) {
      const double lower = udt_value(d, i, j);
      const double upper = udt_value(d, j, i);
      // The tolerance is relative but never below 1e-10: a largest diagonal of 250 allows a
      // difference of 2.5e-8. The negated test also refuses NaN, which would slip through a plain
      // "greater than".
      if (!(std::fabs(lower - upper) <= 1e-10 * std::max(largest, 1.0))) {
        eht_add(errh, {.message = "the matrix in dataset " + s.name + " is not symmetric: row " + std::to_string(i) +
                                  ", column " + std::to_string(j) + " holds " + std::string(without_surrounding_blanks(fformat("(g16.8)", {lower}))) +
                                  " but row " + std::to_string(j) + ", column " + std::to_string(i) + " holds " +
                                  std::string(without_surrounding_blanks(fformat("(g16.8)", {upper}))),
                       .etype = etype_error,
                       .terminate = true});
        return;
      }
      // Counting up row by row gives position i(i-1)/2 + j, so row 3, column 2 lands at 5.
      r.values(++k) = lower;
    }
  }
  r.order = n;
  r.diagonal = false;
  r.kind = n;
}

}  // namespace

// Fills r.values from a labelled square dataset when square_order is set, otherwise from the
// single column s.variable, whose length alone decides between triangle and diagonal.
void l_copy_dense_from_udstore(Error_handler& errh, const Getgiv_settings& s, Giv_read& r) {
  Frame frame(errh, "L_COPY_DENSE_FROM_UDSTORE");
  const User_dataset& d = udst_dataset(*s.datasets, s.dataset);
  if (s.square_order > 0) {
    copy_square(errh, s, d, r);
    return;
  }
  const i64 a = d.info.number_of_observations;
  // Solves n(n+1)/2 = a for n, rounded to a whole number. For a = 6 the root is 7 and n = 3.
  const i64 n = std::llround((std::sqrt(8.0 * static_cast<double>(a) + 1.0) - 1.0) / 2.0);
  // The integer check settles the shape: a = 5 also rounds to n = 3, but 6 is not 5, so it is a
  // diagonal of order 5. A length that fits both, such as 3, is taken as a triangle (order 2).
  r.diagonal = n * (n + 1) / 2 != a;
  r.order = r.diagonal ? a : n;
  if (!r.values.try_allocate(1, a, 0.0)) {
    eht_add_alloc_fail(errh, a);
    return;
  }
  for (i64 i = 1; i <= a; ++i) r.values(i) = udt_value(d, i, s.variable);
  r.kind = r.order;
}

void l_copy_sparse_from_udstore(Error_handler& errh, const Getgiv_settings& s, Giv_read& r) {
  Frame frame(errh, "L_COPY_SPARSE_FROM_UDSTORE");
  const User_dataset& d = udst_dataset(*s.datasets, s.dataset);
  // Counts the columns from s.variable to the last one, so a start at column 2 of 4 gives the
  // required 3.
  const i64 columns = d.info.number_of_variables - s.variable + 1;
  if (columns != 3) {
    eht_add(errh, {.message = "was expecting 3 columns holding the row indices, the column indices and the values (in "
                              "that order), number of columns supplied in " +
                              d.info.name.value_or("") + " was " + std::to_string(columns),
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  const i64 a = d.info.number_of_observations;
  if (!r.values.try_allocate(1, a, 0.0) || !r.rows.try_allocate(1, a, 0) || !r.columns.try_allocate(1, a, 0)) {
    eht_add_alloc_fail(errh, a);
    return;
  }
  r.order = 0;
  for (i64 k = 1; k <= a; ++k) {
    const double i = std::round(udt_value(d, k, s.variable));
    const double j = std::round(udt_value(d, k, s.variable + 1));
    // The range is tested while the indices are still doubles, because converting a NaN or an
    // oversized double to an integer is undefined. The negated form makes NaN fail too.
    if (!(i >= 1.0 && i <= max_index && j >= 1.0 && j <= max_index)) {
      eht_add(errh, {.message = "row or column index out of range in entry " + std::to_string(k) + " of " + s.name,
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    r.rows(k) = static_cast<i64>(i);
    r.columns(k) = static_cast<i64>(j);
    r.values(k) = udt_value(d, k, s.variable + 2);
    // The order is the largest row index met: rows 1, 3, 2 give 3, and no entries leave it 0.
    r.order = std::max(r.order, r.rows(k));
  }
  // Reached only when each entry has passed, so a copy stopped by a bad index leaves count and
  // kind as they were.
  r.count = a;
  r.kind = giv_kind_auto;
}

}  // namespace tarvex
