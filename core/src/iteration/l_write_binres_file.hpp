// The binary residual file of a finished fit: every analysed data record as
// one sequential unformatted record of F = G + n + w values, the record's
// data row (G fields, from the data store), its n residuals and, on request,
// its n weights; 4-byte reals in "<root>.srs" (option >= 0) or 8-byte reals
// in "<root>.drs" (option < 0). With n > 0 a record whose response field is
// missing (-1e-37) is left out unless the caller keeps such records (they
// carry -1e-37 as their first residual). Records stream one at a time
// through one buffer. Frame "L_WRITE_BINRES_FILE".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "error_handler_type.hpp"
#include "data/data_store_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Binres_args {
  std::int64_t n_records = 0;
  std::int64_t n = 0;                          // residual columns (may be 0)
  const Array2<double>* weights = nullptr;     // (record, column); needed when weight fields are written
  Data_store& store;                           // the data rows and dst_read_row's arguments
  const Array2<std::int64_t>& recode;
  std::int64_t nfactor = 0;
  const Array2<std::int64_t>& factors;
  std::int64_t nrecode = 0;
  const Array2<double>* residuals = nullptr;   // (record, column); needed when n > 0
  std::int64_t G = 0;                          // data fields of a record
  bool keep_missing = false;
  std::int64_t response_position = 1;          // the response's field in the data row
  std::string_view file_root;
  std::int64_t option = 1;                     // >= 0 ".srs" single, < 0 ".drs" double precision
  std::int64_t weight_option = 0;              // 1: weights asked for
  bool weight_record_has_values = false;
  std::array<std::int64_t, 4> weight_settings{0, 0, 0, 0};  // their sum >= 5 also writes weights
};

void l_write_binres_file(Error_handler& errh, const Communication& comm, const Binres_args& a);

}  // namespace tarvex
