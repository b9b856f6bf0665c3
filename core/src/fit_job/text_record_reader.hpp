// Records of a text data file (free format, CSV or fixed columns): the line
// reader delivers the lines, the line parser cuts a record from them and
// codes its labels, dates and pedigree identities. A field that cannot be
// read goes to the data-reading report, which ends reading, passes over the
// record or reads on. The source takes the fit's Core_data because the
// parser codes levels into its label tables and identifier directory.
#pragma once

#include <cstdint>

#include "aidata_140_to_180_lp.hpp"
#include "data/record_reader.hpp"
#include "fit_job/core_data_type.hpp"
#include "model_parsing/gtline_mod.hpp"
#include "rddata.hpp"

namespace tarvex {

class Text_record_reader final : public Record_reader {
 public:
  // args: the record loop's settings (the data unit, the file's name, its
  // read format, field skips and text filter); kept by reference.
  Text_record_reader(Core_data& core, const Record_loop_args& args);

  Record_read next(Error_handler& errh, Array1<double>& row, Record_count& count) override;
  std::int64_t line_number() const override { return reader_.line_number; }
  bool passed_text_filter() const override { return text_.text_filter_match == filter_text_passed; }
  void finish(Error_handler& errh) override;
  void close(Error_handler& errh) override;
  Record_reader_summary summary() const override;

 private:
  Core_data& core_;
  const Record_loop_args& a_;
  Gtline_data reader_;
  Rddata_state text_;
  Level_lookup lookup_;
  std::int64_t line_number_start_ = 0;
  std::int64_t multi_line_count_ = 0;
};

}  // namespace tarvex
