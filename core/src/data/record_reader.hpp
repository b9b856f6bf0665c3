// A source of data records for the record loop. The loop asks a source for
// the next record's values (fields 1..n of its row) and, between records, for
// what it needs for messages and the reading report; the source keeps its
// own position (a line reader, a file of binary records, a host matrix). A
// source reports a failure through the error handler and Record_read::stop,
// never by an exception. One call is made per record, never per value.
//
// A source states how its values reach the loop (Record_reader_coding):
// whether supplied level offsets and maps apply to them, and whether its
// level fields already hold level numbers (a text parser codes labels as it
// reads) or hold values the loop must check and code.
#pragma once

#include <cstdint>
#include <vector>

#include "data/factor_adjustments_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// What one read gives: a record in the row, the end of the data, a record
// the user chose to pass over, or a failure that ends reading.
enum class Record_read { record, end, skip, stop };

struct Record_reader_coding {
  bool adjusts_codes = false;  // supplied level offsets and maps apply to the values
  bool levels_coded = false;   // level fields hold level numbers already
};

// Set-up before the first record.
struct Record_reader_start {
  // in
  std::int64_t fields = 0;  // the row's fields 1..fields are read
  const Factor_adjustments* adjustments = nullptr;
  const std::vector<std::int64_t>* field_adjust = nullptr;  // per field: adjustment entry, 0 none
};

// The loop's count of the records read before this one (messages number
// records from it) and of the records reported as unreadable, which end the
// reading with an error once every record has been read.
struct Record_count {
  std::int64_t records_read = 0;               // in
  std::int64_t unknown_identifier_errors = 0;  // in/out
};

// What the reading report shows of a source.
struct Record_reader_summary {
  std::int64_t line_number_start = 0;
  std::int64_t multi_line_count = 0;   // records read from more than one line
  std::int64_t padded_records = 0;     // CSV records whose missing last fields were filled in
  std::int64_t surplus_records = 0;    // records whose line held more fields than were read
  std::int64_t binary_kind = 0;        // 0 not binary, < 0 8-byte reals, > 0 4-byte reals
  bool csv = false;
};

class Record_reader {
 public:
  explicit Record_reader(Record_reader_coding c) : coding_(c) {}
  virtual ~Record_reader() = default;
  Record_reader(const Record_reader&) = delete;
  Record_reader& operator=(const Record_reader&) = delete;

  const Record_reader_coding& coding() const { return coding_; }

  // Checks what the source needs before the first record; false after a
  // terminating message.
  virtual bool start(Error_handler&, const Record_reader_start&) { return true; }
  // The next record into row(1..fields).
  virtual Record_read next(Error_handler& errh, Array1<double>& row, Record_count& count) = 0;
  // Lines read so far, for messages and the report (0 for a source without lines).
  virtual std::int64_t line_number() const { return 0; }
  // The last record read passed a text filter the source applied itself.
  virtual bool passed_text_filter() const { return false; }
  // After the last record, when reading ended without an error.
  virtual void finish(Error_handler&) {}
  // Whenever reading ends.
  virtual void close(Error_handler&) {}
  virtual Record_reader_summary summary() const { return {}; }

 private:
  Record_reader_coding coding_;
};

}  // namespace tarvex
