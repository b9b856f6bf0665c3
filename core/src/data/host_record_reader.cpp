// The host dataset as a record source: the columns are resolved once, then
// each record copies one observation's values.
#include "host_record_reader.hpp"

#include <string>

#include "json/info_consts.hpp"

namespace tarvex {

// Serves records straight from the matrix of the host's first dataset. start checks the dataset,
// its storage order and every column number, and settles a base pointer and a stride for each
// field; next then steps one observation per call and copies the values through them. start must
// have succeeded before next is called, and the matrix must stay in place while records are read,
// because only pointers into it are kept.
bool Host_record_reader::start(Error_handler& errh, const Record_reader_start& s) {
  if (udst_size(datasets_) < 1) {
    eht_add(errh, {.message = "no data: no data file was named and no dataset was supplied", .ecode = 6});
    return false;
  }
  const User_dataset& ds = udst_dataset(datasets_, 1);
  const std::int64_t order = ds.info.storage_order;
  if (order != so_column_major && order != so_row_major) {
    eht_add(errh, {.message = "unknown storage order for pdata: order = " + std::to_string(order), .etype = 999,
                   .terminate = true});
    return false;
  }
  const std::int64_t nvar = ds.info.number_of_variables;
  fields_ = s.fields;
  rows_ = ds.info.number_of_observations;
  // Element 0 stays unused so that field numbers index the vector directly.
  columns_.resize(static_cast<std::size_t>(fields_ + 1));
  const bool per_field = s.adjustments != nullptr && s.adjustments->per_field;
  for (std::int64_t i = 1; i <= fields_; ++i) {
    const std::int64_t e = s.field_adjust != nullptr ? (*s.field_adjust)[std::size_t(i)] : 0;
    // A field without an adjustment entry (0) is read from the column at its own position.
    const std::int64_t column = per_field && e > 0 ? s.adjustments->adjust(e).owner : i;
    if (column < 1 || column > nvar) {
      eht_add(errh, {.message = "data field " + std::to_string(i) + " is to be read from column " +
                                std::to_string(column) + " of the dataset, which has " + std::to_string(nvar) +
                                " variables",
                     .ecode = 6});
      return false;
    }
    Column& h = columns_[std::size_t(i)];
    if (order == so_column_major) {
      // With nrow 100, column 3 starts at element 200 and its observations are adjacent.
      h.base = ds.data + (column - 1) * ds.nrow;
      h.stride = 1;
    } else {
      // Here column 3 starts at element 2 and nrow is the step from one observation to the next.
      h.base = ds.data + (column - 1);
      h.stride = ds.nrow;
    }
  }
  return true;
}

Record_read Host_record_reader::next(Error_handler&, Array1<double>& row, Record_count&) {
  ++row_;
  if (row_ > rows_) return Record_read::end;
  // row_ counts from 1 but the offset from 0, so observation 5 with stride 100 reads base[400].
  const std::int64_t r = row_ - 1;
  for (std::int64_t i = 1; i <= fields_; ++i) {
    const Column& h = columns_[std::size_t(i)];
    row(i) = h.base[r * h.stride];
  }
  return Record_read::record;
}

}  // namespace tarvex
