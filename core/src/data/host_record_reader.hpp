// Records of the host's first dataset, one observation a record. Each field
// is read from its column of the host's matrix (after a user column reorder,
// the column the field's adjustment entry names), in either storage order;
// the columns are checked against the dataset before the first record.
// Values are the host's numbers: the record loop checks and codes them.
#pragma once

#include <cstdint>
#include <vector>

#include "data/record_reader.hpp"
#include "data/user_dataset_store_type.hpp"

namespace tarvex {

class Host_record_reader final : public Record_reader {
 public:
  explicit Host_record_reader(const User_dataset_store& datasets)
      : Record_reader({.adjusts_codes = true, .levels_coded = false}), datasets_(datasets) {}

  bool start(Error_handler& errh, const Record_reader_start& s) override;
  Record_read next(Error_handler& errh, Array1<double>& row, Record_count& count) override;

 private:
  // Where the values of one field come from in the host's matrix.
  struct Column {
    const double* base = nullptr;
    std::int64_t stride = 1;  // between observations
  };
  const User_dataset_store& datasets_;
  std::vector<Column> columns_;  // per field from 1
  std::int64_t fields_ = 0;
  std::int64_t rows_ = 0;
  std::int64_t row_ = 0;  // the observation read last
};

}  // namespace tarvex
