// Data store operations. Messages keep the texts the users know, spelling
// included; the row reader trusts its callers to stay within the rows and
// width they wrote (bounds are asserted in test builds).
#include "data_store_type.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "file_units.hpp"
#include "large_pages.hpp"

namespace tarvex {

namespace {
// Holds rows in a column-major matrix, one row per column, or in numbered records of a scratch
// file, with in_core choosing the path in every read and write. dst_initialise sets the mode,
// dst_open_scratch switches to the file, and dst_reset closes it and returns to memory. In memory,
// nrow and ncol record what was written while the matrix extents are only capacity, so reserving,
// growing and trimming change the extents and leave the counts to dst_write_row. Failures are
// reported through the error handler, except in dst_reserve, which only returns false.
constexpr std::int64_t bytes_per_value = 16;
}

// Forgets the unit number without closing a file, so an open scratch file has to go through
// dst_reset first. Even when the matrix is allocated here, nrow and ncol stay 0: it is room, not
// rows.
void dst_initialise(Data_store& store, Error_handler& errh, std::optional<std::int64_t> nrow,
                    std::optional<std::int64_t> ncol, std::optional<bool> in_core) {
  store.scratch_unit = -1;
  store.nrow = 0;
  store.ncol = 0;
  store.in_core = in_core.value_or(true);
  if (!(nrow && ncol && store.in_core)) return;
  const std::int64_t size = (*nrow > 0 && *ncol > 0) ? *nrow * *ncol : 0;
  // An already allocated matrix is refused rather than replaced, and a negative extent, for which
  // size is 0, is caught here as well.
  if (store.row_data.allocated() || *nrow < 0 || *ncol < 0 || !array_size_acceptable<double>(size) ||
      !store.row_data.try_allocate_uninitialised(1, *ncol, 1, *nrow)) {
    eht_add(errh, {.ecode = -999, .iv = size, .routine = "DST_INITIALISE"});
    return;
  }
  // The records' values are the longest array of the data stage: its whole
  // large pages are faulted in at once as its zeros are written.
  advise_large_pages(store.row_data.data(), static_cast<std::size_t>(size) * sizeof(double));
  std::fill_n(store.row_data.data(), static_cast<std::size_t>(size), 0.0);
}

void dst_reset(Data_store& store, std::optional<bool> keep) {
  if (!store.in_core) {
    if (store.scratch_unit != -1) fu_close(store.scratch_unit, "delete");
    store.scratch_unit = -1;
  }
  store.in_core = true;
  store.scratch_width = 0;
  store.buffer.clear();
  store.buffer.shrink_to_fit();
  // With keep, the matrix and its counts survive together, so rows held in memory stay readable.
  if (!keep.value_or(false)) {
    store.row_data.deallocate();
    store.nrow = 0;
    store.ncol = 0;
  }
}

bool dst_open_scratch(Data_store& store, Error_handler& errh, std::string_view folder, std::int64_t width) {
  const std::int64_t w = std::max<std::int64_t>(width, 1);
  std::int32_t unit = -1;
  // The store's fields change only after the open succeeds, so a failure leaves it in its former
  // mode. A width of 10 gives records of 160 bytes but a buffer of 80, since only the 8-byte
  // values pass through it.
  const std::int64_t rc = fu_open_new_unit(
      unit, {.file = folder, .status = "scratch", .access = "direct", .form = "unformatted", .recl = w * bytes_per_value});
  if (rc != fu_ok) {
    eht_add(errh, {.message = "unable to create a scratch data file in the folder " + std::string(folder) +
                              ", iostat=" + std::to_string(rc),
                   .etype = 4,
                   .terminate = true,
                   .routine = "DST_OPEN_SCRATCH"});
    return false;
  }
  store.scratch_unit = unit;
  store.scratch_width = w;
  store.in_core = false;
  store.buffer.assign(static_cast<std::size_t>(w * 8), 0);
  return true;
}

void dst_write_row(Data_store& store, Error_handler& errh, const double* values, std::int64_t r, std::int64_t n) {
  if (!store.in_core) {
    // A row wider than the record cannot be written whole: treat as a write failure.
    std::int64_t rc = fu_err_bad_option;
    // Only the first n * 8 bytes are handed on, so whatever a wider earlier row left in the buffer
    // is not written. This path returns without touching nrow and ncol.
    if (n <= store.scratch_width && r >= 1) {
      std::memcpy(store.buffer.data(), values, static_cast<std::size_t>(n) * sizeof(double));
      rc = fu_write_direct(store.scratch_unit, r,
                           std::span<const std::uint8_t>(store.buffer.data(), static_cast<std::size_t>(n) * 8));
    }
    if (rc != fu_ok) {
      eht_add(errh, {.message = "insufficent memory to hold data and scratch file not available", .etype = 4,
                     .terminate = true, .routine = "DST_WRITE_ROW"});
      eht_add(errh, std::to_string(r) + " records read. Check TEMP directory (e.g. /tmp) is not full (df -k;ls -lt /tmp)",
              9999);
      eht_add(errh, "try !NOSCRATCH     to hold data in core, or", 9999);
      eht_add(errh, "!NOSCRATCH 2   to put scratch file in current folder.", 9999);
      eht_add(errh, "can't write scratch file, unitno= " + std::to_string(store.scratch_unit) +
                        " iostat=" + std::to_string(rc),
              9999);
    }
    return;
  }
  Array2<double>& m = store.row_data;
  if (!m.allocated()) {
    if (!array_size_acceptable<double>(n * r) || !m.try_allocate(1, n, 1, r)) {
      eht_add(errh, {.ecode = -999, .iv = n * r, .routine = "DST_WRITE_ROW"});
      return;
    }
  } else if (m.rows() < n || m.columns() < r) {
    // Only the extent that is too small grows, to at least double. With a 10 by 100 matrix, row
    // 101 of 10 values gives 10 by 200, and row 101 of 12 values gives 20 by 200.
    const std::int64_t width = m.rows() < n ? std::max(n, 2 * m.rows()) : m.rows();
    const std::int64_t rows = m.columns() < r ? std::max(r, 2 * m.columns()) : m.columns();
    Array2<double> grown;
    if (!array_size_acceptable<double>(width * rows) || !grown.try_allocate(1, width, 1, rows)) {
      eht_add(errh, {.ecode = -999, .iv = width * rows, .routine = "DST_WRITE_ROW"});
      eht_add(errh, "reallocation error thrown in DST_WRITE_ROW", 9999);
      return;
    }
    const std::int64_t old_width = m.rows();
    // Copied column by column because a new width moves the start of each column after the first.
    // The old matrix is replaced only once the copy is complete, so a failed allocation loses no
    // rows.
    for (std::int64_t j = 1; j <= m.columns(); ++j)
      std::memcpy(&grown(1, j), &m(1, j), static_cast<std::size_t>(old_width) * sizeof(double));
    m = std::move(grown);
  }
  // Maxima, so rewriting an earlier or narrower row does not lower the counts.
  store.nrow = std::max(store.nrow, r);
  store.ncol = std::max(store.ncol, n);
  std::memcpy(&m(1, r), values, static_cast<std::size_t>(n) * sizeof(double));
}

void dst_read_row(Data_store& store, Error_handler& errh, const Array2<std::int64_t>& recode, double* values,
                  std::int64_t r, std::int64_t nfactor, const Array2<std::int64_t>& factors, std::int64_t nrecode,
                  std::int64_t n) {
  if (store.in_core) {
    std::memcpy(values, &store.row_data(1, r), static_cast<std::size_t>(n) * sizeof(double));
  } else {
    std::vector<std::uint8_t>& b = store.buffer;
    // On a failed read the caller's values stay untouched and no recoding is done. The message
    // terminates only when the unit is not open at all.
    const std::int64_t rc = n <= store.scratch_width ? fu_read_direct(store.scratch_unit, r, b) : fu_err_bad_option;
    if (rc != fu_ok) {
      if (fu_is_open(store.scratch_unit)) {
        eht_add(errh, {.message = "unable to read from the scratch data file (scratch, unit " +
                                  std::to_string(store.scratch_unit) + ")",
                       .etype = 4, .terminate = false, .routine = "DST_READ_ROW"});
      } else {
        eht_add(errh, {.message = "was expecting a scratch data file to be opened on unit " +
                                  std::to_string(store.scratch_unit),
                       .etype = 999, .terminate = true, .routine = "DST_READ_ROW"});
      }
      return;
    }
    std::memcpy(values, b.data(), static_cast<std::size_t>(n) * sizeof(double));
  }
  if (nrecode < 2 || nfactor <= 0) return;
  for (std::int64_t i = 1; i <= nfactor; ++i) {
    const std::int64_t s = factors(3, i);
    // Row 3 of the factor table is the offset of the factor's block in the recode table and row 4
    // the column holding its code. With offset 20, a code of 3 is replaced by recode(2, 23).
    if (s < 0 || factors(2, i) == 0) continue;
    const std::int64_t c = factors(4, i);
    if (c < 1 || c > n) continue;
    const double v = values[c - 1];
    // The upper bound keeps the cast inside the 64-bit range, and NaN fails both comparisons. Such
    // values, codes below 1 and codes past the table's end stay as they were read.
    const std::int64_t k = v > 0.0 && v < 9.2e18 ? static_cast<std::int64_t>(v) : 0;
    if (k > 0 && s + k <= recode.ubound2()) values[c - 1] = static_cast<double>(recode(2, s + k));
  }
}

bool dst_reserve(Data_store& store, std::int64_t width, std::int64_t rows) {
  if (!store.in_core || store.nrow > 0 || width < 1 || rows < 1) return false;
  // The division test comes first so that the product is formed only when it cannot overflow.
  if (width > std::numeric_limits<std::int64_t>::max() / rows || !array_size_acceptable<double>(width * rows))
    return false;
  Array2<double>& m = store.row_data;
  if (m.allocated() && m.rows() >= width && m.columns() >= rows) return true;
  Array2<double> room;
  if (!room.try_allocate(1, width, 1, rows)) return false;
  // The old matrix can be dropped without a copy because nrow is 0 here.
  m = std::move(room);
  return true;
}

void dst_shrink_to_size(Data_store& store, Error_handler& errh) {
  Array2<double>& m = store.row_data;
  // Copies only what was written: 130 rows of 10 values in a 10 by 200 matrix end up as 10 by 130.
  // If the exact matrix cannot be allocated, the larger one stays in place with its rows.
  if (!m.allocated() || (m.rows() <= store.ncol && m.columns() <= store.nrow)) return;
  Array2<double> exact;
  if (!exact.try_allocate(1, store.ncol, 1, store.nrow)) {
    eht_add(errh, {.ecode = -999, .iv = store.nrow * store.ncol, .routine = "DST_SHRINK_TO_SIZE"});
    return;
  }
  for (std::int64_t j = 1; j <= store.nrow; ++j)
    std::memcpy(&exact(1, j), &m(1, j), static_cast<std::size_t>(store.ncol) * sizeof(double));
  m = std::move(exact);
}

}  // namespace tarvex
