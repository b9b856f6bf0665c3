// Reducing a spatial structure's coordinate list to its distinct points: see
// power_structures.hpp. Repeats are accepted in two layouts only (each point
// on consecutive records, or the whole list repeated), because the records
// of a point must map onto it without a search later. The number of distinct
// points is checked before the repeat counts, so a layout with too few
// points is reported as such.
#include "to_string_utilities.hpp"
#include "variance_structures/power_structures.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

void sorting_error(Error_handler& errh, const std::string& text) {
  eht_add(errh, Eht_add_args{.message = "issue sorting X[,Y] values for Spatial structure, " + text,
                             .etype = etype_error, .terminate = true});
}

}  // namespace

void aidpow(Error_handler& errh, Array1<double>& coords, std::int64_t d, std::int64_t r, std::int64_t n,
            std::int64_t insertion, Array1<std::int64_t>* first_record) {
  Frame frame(errh, "AIDPOW");
  (void)insertion;  // only the in-order form is used
  if (n <= 0 || r <= 0 || d <= 0 || coords.size() < n * d) return;
  const i64 repeats = n / r;
  const std::string expected = "expected to find " + to_string_integer_i8b(repeats) + " repeats of " +
                               to_string_integer_i8b(r) + " coordinates";
  Array1<i64> count, first;
  if (!count.try_allocate(1, n, 0) || !first.try_allocate(1, n, 0)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  double* x = coords.data();
  auto same = [&](i64 p, i64 q) {
    for (i64 c = 0; c < d; ++c)
      if (x[(p - 1) * d + c] != x[(q - 1) * d + c]) return false;
    return true;
  };
  i64 nd = 1;
  count(1) = 1;
  first(1) = 1;
  for (i64 p = 2; p <= n; ++p) {
    i64 found = 0;
    for (i64 q = 1; q <= nd && found == 0; ++q)
      if (same(p, q)) found = q;
    if (found != 0) {
      count(found) += 1;
      continue;
    }
    if (nd >= r) {
      sorting_error(errh, expected);
      return;
    }
    if (nd != p - 1 && repeats * nd != p - 1) {
      sorting_error(errh, expected);
      return;
    }
    nd += 1;
    for (i64 c = 0; c < d; ++c) x[(nd - 1) * d + c] = x[(p - 1) * d + c];
    count(nd) = 1;
    first(nd) = p;
  }
  if (nd != r) {
    sorting_error(errh, "found " + to_string_integer_i8b(nd) + " unique points but expected to find " +
                            to_string_integer_i8b(r) + " unique points in the " + to_string_integer_i8b(n) +
                            " records assigned to this section");
    return;
  }
  for (i64 q = 1; q <= nd; ++q) {
    if (count(q) != repeats) {
      sorting_error(errh, expected);
      return;
    }
  }
  if (first_record) {
    *first_record = Array1<i64>::sized(r);
    for (i64 q = 1; q <= r; ++q) (*first_record)(q) = first(q);
  }
}

}  // namespace tarvex
