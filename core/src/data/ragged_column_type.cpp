// Ragged columns: reservation by the library's growth rule (at least the
// request, doubling the current length) and indexed insertion.
#include "ragged_column_type.hpp"

#include <algorithm>
#include <limits>

namespace tarvex {

// Stores 8-byte integers in an array that lengthens on demand. An insertion asks rct_reserve for
// room up to its index, rct_reserve turns the request into a target length, and grow allocates and
// copies. A failed growth goes to the error handler and the old array stays in place. The length
// given here is capped at 2147483647, so the growth code works from values.size() instead.
std::int32_t rct_size(const Ragged_column& column) {
  if (!column.values.allocated()) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(column.values.size(), std::numeric_limits<std::int32_t>::max()));
}

namespace {
// Grows to at least `want` elements (doubling), keeping the values.
void grow(Ragged_column& column, Error_handler& errh, std::int64_t want) {
  const std::int64_t current = column.values.allocated() ? column.values.size() : 0;
  if (want <= current) return;
  // With 10 elements, a request for 11 allocates 20, while a request for 35 allocates 35.
  const std::int64_t length = current == 0 ? want : std::max(want, 2 * current);
  Array1<std::int64_t> b;
  if (!array_size_acceptable<std::int64_t>(length) || !b.try_allocate(1, length, 0)) {
    eht_add(errh, {.ecode = -999, .iv = length, .routine = "RCT_RESERVE"});
    return;
  }
  for (std::int64_t i = 1; i <= current; ++i) b(i) = column.values(i);
  column.values = std::move(b);
}
}  // namespace

void rct_reserve(Ragged_column& column, Error_handler& errh, std::int64_t n, const Rct_reserve_args& args) {
  // The floor of 10 spares a new column a run of tiny allocations.
  const std::int64_t r = std::max<std::int64_t>(n, 10);
  if (!column.values.allocated()) {
    grow(column, errh, r);
    return;
  }
  const std::int64_t length = column.values.size();
  if (args.relative.value_or(true)) {
    if (!args.keep) {
      grow(column, errh, length + r);
    } else if (*args.keep + r > length) {
      grow(column, errh, *args.keep + r);
    }
  } else if (r > length) {
    grow(column, errh, r);
  }
}

void rct_insert_integer_i8b_indx(Ragged_column& column, Error_handler& errh, std::int64_t value,
                                 std::int64_t& index, std::optional<bool> advance) {
  // The caller's index stays advanced even when the value can't be stored.
  if (advance.value_or(false)) ++index;
  if (index < 1) return;
  const bool failed_before = errh.terminate;
  rct_reserve(column, errh, index, {.relative = false, .no_shrink = true});
  // An error raised before this call doesn't block the insertion. In that case the flag can't
  // reveal a new failure, so the length is checked too.
  if ((errh.terminate && !failed_before) || index > column.values.size()) return;
  column.values(index) = value;
}

void rct_insert_integer_i4b_indx(Ragged_column& column, Error_handler& errh, std::int64_t value,
                                 std::int32_t& index, std::optional<bool> advance) {
  std::int64_t i = index;
  rct_insert_integer_i8b_indx(column, errh, value, i, advance);
  index = static_cast<std::int32_t>(i);
}

}  // namespace tarvex
