// Records of a file of sequential binary records (4-byte record markers),
// each holding the first n fields as 4-byte or 8-byte reals. A 4-byte -1e37
// or -1e-37 is a missing value. A record that cannot be read whole ends
// reading with a message that names the file, the record and the cause.
// Values are numbers: the record loop checks and codes them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data/record_reader.hpp"

namespace tarvex {

inline constexpr std::int64_t binary_double = -1;
inline constexpr std::int64_t binary_single = 1;

class Binary_record_reader final : public Record_reader {
 public:
  // unit: the open data file; kind: binary_double (< 0) or binary_single (> 0).
  Binary_record_reader(std::int32_t unit, std::string file_name, std::int64_t kind)
      : Record_reader({.adjusts_codes = false, .levels_coded = false}),
        unit_(unit), file_name_(std::move(file_name)), kind_(kind) {}

  bool start(Error_handler& errh, const Record_reader_start& s) override;
  Record_read next(Error_handler& errh, Array1<double>& row, Record_count& count) override;
  Record_reader_summary summary() const override { return {.binary_kind = kind_}; }

 private:
  std::int32_t unit_;
  std::string file_name_;  // for messages
  std::int64_t kind_;
  std::int64_t fields_ = 0;
  std::vector<std::uint8_t> payload_;
};

}  // namespace tarvex
