// Relationship matrices held in a host dataset ("ft_data"): a column that
// is a packed lower triangle (or, by its length, a diagonal), or three
// columns of row indices, column indices and values. The values are read
// from the host's matrix where the store points; indices are checked before
// they become positions.
#include <cmath>
#include <string>

#include "genomic/getgiv.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Indices larger than this cannot name a row of any matrix the store holds.
constexpr double max_index = 9.0e15;

}  // namespace

void l_copy_dense_from_udstore(Error_handler& errh, const Getgiv_settings& s, Giv_read& r) {
  Frame frame(errh, "L_COPY_DENSE_FROM_UDSTORE");
  const User_dataset& d = udst_dataset(*s.datasets, s.dataset);
  const i64 a = d.info.number_of_observations;
  const i64 n = std::llround((std::sqrt(8.0 * static_cast<double>(a) + 1.0) - 1.0) / 2.0);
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
    if (!(i >= 1.0 && i <= max_index && j >= 1.0 && j <= max_index)) {
      eht_add(errh, {.message = "row or column index out of range in entry " + std::to_string(k) + " of " + s.name,
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    r.rows(k) = static_cast<i64>(i);
    r.columns(k) = static_cast<i64>(j);
    r.values(k) = udt_value(d, k, s.variable + 2);
    r.order = std::max(r.order, r.rows(k));
  }
  r.count = a;
  r.kind = giv_kind_auto;
}

}  // namespace tarvex
