// A binary data file as a record source: one sequential record per data
// record, its first n values converted into the row.
#include "binary_record_reader.hpp"

#include <cstring>

#include "constants.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"

namespace tarvex {

// Turns each payload of the sequential file into one row of doubles: start fixes how many leading
// values are taken, and next reads a payload into a reused buffer, checks its length and converts
// it into positions 1 to n of the row. start has to run before next, because the field count is 0
// until then. A clean end of file ends reading quietly; other failures add a terminating message
// and stop.
bool Binary_record_reader::start(Error_handler&, const Record_reader_start& s) {
  fields_ = s.fields;
  return true;
}

Record_read Binary_record_reader::next(Error_handler& errh, Array1<double>& row, Record_count& count) {
  const std::int64_t rc = fu_read_record(unit_, payload_);
  if (rc == fu_end_of_file) return Record_read::end;
  // The sign of the kind picks the value size: 5 fields need 20 bytes as singles, 40 as doubles. A
  // longer record passes, its surplus ignored.
  const std::size_t width = kind_ < 0 ? 8 : 4;
  const auto needed = static_cast<std::size_t>(fields_) * width;
  if (rc != fu_ok || payload_.size() < needed) {
    std::string cause;
    if (rc == fu_err_truncated) {
      cause = "the file ends inside the record (a truncated file)";
    } else if (rc == fu_err_corrupt) {
      cause = "its record markers do not match (not a file of sequential binary records with 4-byte markers)";
    } else if (rc == fu_err_no_memory) {
      cause = "no memory for the record";
    } else if (rc != fu_ok) {
      cause = "the system refused the read";
    } else {
      cause = "the record holds " + std::to_string(payload_.size()) + " bytes, fewer than the " +
              std::to_string(needed) + " of " + std::to_string(fields_) + (width == 8 ? " 8-byte" : " 4-byte") +
              " values a record needs (a short record)";
    }
    eht_add(errh, {.message = "error reading from " + std::string(without_trailing_blanks(file_name_)) +
                              ", record " + std::to_string(count.records_read + 1) + ": " + cause,
                   .etype = 4, .terminate = true});
    return Record_read::stop;
  }
  if (kind_ < 0) {
    std::memcpy(&row(1), payload_.data(), static_cast<std::size_t>(fields_) * 8);
  } else {
    // The missing markers are compared as floats, before widening, because a widened float -1e37
    // differs from the double -1e37.
    for (std::int64_t i = 1; i <= fields_; ++i) {
      float f;
      std::memcpy(&f, payload_.data() + (i - 1) * 4, 4);
      row(i) = (f == -1e37f || f == -1e-37f) ? r_missing : static_cast<double>(f);
    }
  }
  return Record_read::record;
}

}  // namespace tarvex
