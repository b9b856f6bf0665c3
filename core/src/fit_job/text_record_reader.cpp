// A text data file as a record source: one call of the line parser per
// record, the report of a field it could not read, and the notes on lines
// left unread when reading ends.
#include "text_record_reader.hpp"

#include <string>

#include "file_units.hpp"
#include "reports/data_reading_report.hpp"
#include "string_utilities.hpp"

namespace tarvex {

// Turns the lines of a text data file into records, one per call of next(). Two state objects
// carry the position between calls: reader_ for the files and text_ for the parse. next() hands
// both to rddata and then judges the outcome from text_. finish() and close() look at what the
// last next() left behind, so they belong after reading has ended. The core and args given here
// are held by reference and must outlive the reader.
Text_record_reader::Text_record_reader(Core_data& core, const Record_loop_args& args)
    : Record_reader({.adjusts_codes = true, .levels_coded = true}), core_(core), a_(args) {
  text_.csv = args.csv;
  // Starting at the header count keeps the line numbers in messages in step with the file, header
  // lines included.
  reader_.file_line = args.header_lines;
}

Record_read Text_record_reader::next(Error_handler& errh, Array1<double>& row, Record_count& count) {
  const std::int64_t records_read = count.records_read;
  const std::int64_t lread = core_.data_fields.lread;
  text_.record_number = records_read + 1;
  // Cleared before each parse, so a match from the previous record cannot make
  // passed_text_filter() true for this one.
  text_.text_filter_match = 0.0;
  rddata(errh, reader_, core_, lookup_, row, text_,
         {.comm = a_.comm, .unit = a_.data_unit, .file_name = a_.data_file_name, .number_of_fields = lread,
          .record_limit = a_.record_limit, .hash_literal = a_.hash_literal, .skips = &a_.field_skips,
          .fmt = a_.has_format ? &a_.fmt : nullptr, .filter_field = a_.filter_field, .filter_text = a_.filter_text,
          .filter_text_length = a_.filter_text_length, .filter_text_excludes = a_.filter_text_excludes});
  if (errh.terminate) return Record_read::stop;
  if (text_.continuation_lines > 0) {
    ++multi_line_count_;
    // Notes stop after nine, and none is given while every record so far took several lines: if
    // record 1 is the first, 1 < 0 fails, whereas a first one at record 5 gives 1 < 4 and is
    // noted.
    if (multi_line_count_ <= 9 && multi_line_count_ < records_read)
      eht_add(errh, {.message = "record " + std::to_string(records_read + 1) + " was read from " +
                                std::to_string(text_.continuation_lines + 1) + " data lines",
                     .etype = 3});
  }
  // No field at all means the input is used up. This comes before the check for a short record,
  // which would otherwise report the normal end as an error.
  if (text_.fields_read == 0) return Record_read::end;
  std::int64_t locator = text_.error_locator;
  // The input ended inside a record: its missing fields are an error, not stale values.
  if (locator == 0 && text_.fields_read < lread)
    locator = error_locator(text_.fields_read + 1, static_cast<std::int64_t>(text_.line.size()) + 1);
  if (locator != 0) {
    const std::string file(gtline_current_file(reader_, a_.data_file_name));
    const std::int64_t answer = report_data_reading_errors_and_warnings(
        errh, core_.factors, core_.level_labels,
        {.locator = locator, .line = text_.line, .records_read = records_read,
         .line_number_now = reader_.line_number, .line_number_start = line_number_start_,
         .lbin = core_.fit_job.lbin, .row = &row, .fldfac = &core_.data_fields.fldfac,
         .record_limit = a_.record_limit, .text_file = true, .data_unit = a_.data_unit, .file_name = file,
         .file_line = reader_.file_line, .unknown_identifier_errors = &count.unknown_identifier_errors});
    // Locators are negative, so the field number comes from negating before the division.
    if (a_.record_limit >= 0)
      eht_add(errh, {.message = "in data file " + file + ", line " + std::to_string(reader_.file_line) + ", field " +
                                std::to_string(-locator / locator_field_unit),
                     .etype = 9999});
    // Any answer other than skip or end falls through, and the row is delivered as a record.
    if (answer == answer_skip_record) return Record_read::skip;
    // A terminating error outranks the end of data: the caller gets stop, not a normal end.
    if (answer == answer_end_of_data || errh.terminate) return errh.terminate ? Record_read::stop : Record_read::end;
  }
  return Record_read::record;
}

// A !STOP (or !END) line ends a text file's data and a !PART line can pass
// over lines: the lines left unread are counted, so the reading is not
// silently shorter than the file.
void Text_record_reader::finish(Error_handler& errh) {
  // Counting consumes the rest of the include file and then of the data unit, so no record can be
  // read afterwards.
  if (reader_.stopped != 0) {
    const std::string file(gtline_current_file(reader_, a_.data_file_name));
    const std::int64_t at = reader_.file_line;
    std::int64_t left = 0;
    std::string line;
    if (!reader_.include_file.empty())
      while (fu_read_line(gtline_include_stream, line) == fu_ok)
        if (!without_surrounding_blanks(line).empty()) ++left;
    while (fu_read_line(a_.data_unit, line) == fu_ok)
      if (!without_surrounding_blanks(line).empty()) ++left;
    eht_add(errh, "reading of data file " + a_.data_file_name + " ended at the !STOP (or !END) line " +
                      std::to_string(at) + " of file " + file + ": " + std::to_string(left) +
                      " non-blank lines after it were not read",
            etype_note);
  }
  if (reader_.part_skipped_lines > 0) {
    eht_add(errh, std::to_string(reader_.part_skipped_lines) + " lines of data file " + a_.data_file_name +
                      " were not read: a !PART line selected another part of the file",
            etype_note);
  }
}

void Text_record_reader::close(Error_handler& errh) {
  // Text still waiting to be parsed would be lost, so it ends the job.
  if (reader_.remainder_pending != 0)
    eht_add(errh, {.message = "problem parsing \"//" + std::string(without_surrounding_blanks(reader_.remainder)) +
                              "\", move this text onto a seperate line",
                   .etype = 4, .terminate = true});
}

Record_reader_summary Text_record_reader::summary() const {
  return {.line_number_start = line_number_start_, .multi_line_count = multi_line_count_,
          .padded_records = text_.padded_csv_records, .surplus_records = text_.surplus_records, .binary_kind = 0,
          .csv = text_.csv};
}

}  // namespace tarvex
