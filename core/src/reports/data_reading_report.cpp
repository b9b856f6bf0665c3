// The data-reading messages. Texts are the ones users know, spellings
// included ("delared", "beings", "seperate").
#include "data_reading_report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "file_units.hpp"
#include "model_description/factor_tables.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// The field's factor takes integer labels.
bool integer_coded(const Level_label_tables& labels, std::int64_t code) {
  // Codes of 0 or below, and codes beyond the label tables, have no column in fllkey; the range
  // test must come first.
  return code >= 1 && code <= labels.l && labels.fllkey(5, code) == label_kind_integer;
}

// An optional sign and digits whose value an 8-byte integer holds: a level
// of an integer-coded factor.
bool whole_number_text(std::string_view t) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off here.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "12a" stops at the letter and fails, and 9223372036854775808
  // fails as out of range.
  return !t.empty() && ec == std::errc() && p == t.data() + t.size();
}

std::string trimmed(std::string_view s) { return std::string(without_surrounding_blanks(s)); }

std::string rjust(std::string_view s, std::size_t width) {
  // Blanks around the text are dropped before padding, and a text wider than the column is kept
  // whole, so a long name pushes the later columns to the right instead of being cut.
  const std::string t = trimmed(s);
  return t.size() >= width ? t : std::string(width - t.size(), ' ') + t;
}

std::string num(std::int64_t v) { return std::to_string(v); }

void continuation(Error_handler& errh, const std::string& text) { eht_add(errh, text, 9999); }

bool is_pedigree_factor(const Factor_tables& f, std::int64_t k) {
  return f.inter.allocated() && k >= 1 && k <= f.inter.ubound2() && f.inter(inter_code, k) == -1;
}

// The level listing that follows a factor with more levels than declared.
void level_report(Error_handler& errh, const Factor_tables& factors, const Level_label_tables& labels,
                  const Reading_error_args& a) {
  // The factor by which the levels found so far are raised to suggest a declaration. It stays at
  // about 1.1 unless the rest of the file can be counted below.
  double x = double(1.1f);
  if (a.text_file && a.data_unit >= 0) {
    std::string next;
    std::int64_t k = 0;
    // Counting the remaining lines reads the unit to its end, so no further records can be read
    // from it afterwards. The first line is kept apart because its beginning is shown to the user.
    if (fu_read_line(a.data_unit, next) == fu_ok) {
      continuation(errh, "next data line beings: " + trimmed(next.substr(0, std::min<std::size_t>(60, next.size()))));
      k = 1;
      std::string rest;
      while (fu_read_line(a.data_unit, rest) == fu_ok) ++k;
    }
    continuation(errh, "data input was aborted after reading " + num(a.records_read) + " records, " + num(k) +
                           " lines remain in the data file");
    // Scales by the share of the file read so far, as if each line were a record and new levels
    // kept appearing at the same rate; the extra 1 is the failing record. With 100 records read
    // and 149 lines left, x is 250/100 = 2.5, so 40 levels found suggest about 100.
    if (k > 0 && a.records_read > 0)
      x = double(float(a.records_read + k + 1) / float(a.records_read));
  }
  const auto& key = labels.fllkey;
  for (std::int64_t k = 1; k <= factors.nfact && a.fldfac && k <= a.fldfac->ubound(); ++k) {
    const std::int64_t c = (*a.fldfac)(k);
    if (c <= 0 || c > labels.l) continue;
    const std::string name = factors.facnam.a(k);
    const std::int64_t found = key(2, c);
    const std::int64_t declared = factors.flevel(k);
    if (key(5, c) == label_kind_integer) {
      const auto& v = labels.level_values;
      // The first and last level values are shown only if the stored values reach as far as the
      // count of levels found; otherwise zeros are printed in their place.
      const bool have = c <= v.ubound() && v(c).values.allocated() && found >= 1 && found <= v(c).values.ubound();
      continuation(errh, rjust(name, 32) + rjust(num(found), 10) + rjust(num(declared), 10) +
                             rjust(num(have ? v(c).values(1) : 0), 10) + rjust(num(have ? v(c).values(found) : 0), 10));
    } else {
      const std::int64_t size = labels.fctrll.allocated() ? labels.fctrll.size() : 0;
      // The labels of all factors share one array, and key(1, c) is the number of entries before
      // this factor's first. An offset of 20 with 5 levels found covers entries 21 to 25; the last
      // one is limited to the array's size.
      const std::int64_t first = key(1, c) + 1;
      const std::int64_t last = std::min(key(1, c) + found, size);
      continuation(errh, rjust(name, 20) + rjust(num(found), 8) + rjust(num(declared), 8) + " " +
                             rjust(first >= 1 && first <= size ? labels.fctrll(first) : "", 16) + " " +
                             rjust(last >= 1 ? labels.fctrll(last) : "", 16));
    }
    // An excess of up to 10 levels brings no advice: with 100 declared, 110 found is passed over
    // and 111 is reported.
    if (declared + 10 < found) {
      continuation(errh, "the delared number of levels for " + trimmed(name) + " should be increased from " +
                             num(declared) + " to about " + num(std::llround(double(found) * x)));
    }
  }
}

}  // namespace

std::int64_t report_data_reading_errors_and_warnings(Error_handler& errh, const Factor_tables& factors,
                                                     const Level_label_tables& labels, const Reading_error_args& a) {
  Frame frame(errh, "REPORT_DATA_READING_ERRORS_AND_WARNINGS");
  std::int64_t answer = answer_continue;
  // A negative record limit is answered as the end of the data before any message is issued.
  if (a.record_limit < 0) return answer_end_of_data;
  // The locator packs field and character position into one negative number: -(3 *
  // locator_field_unit + 17) means field 3, starting at character 17.
  const std::int64_t f = (-a.locator) / locator_field_unit;
  const std::int64_t p = (-a.locator) % locator_field_unit;
  const std::string& line = a.line;
  // Changes the 1-based position to an index; a position of 0 is treated as the first character.
  const std::size_t p0 = static_cast<std::size_t>(std::max<std::int64_t>(p, 1) - 1);
  // The field's text runs from p to the next blank or the line's end; a blank
  // at p, or p past the line, means the record ran out of text.
  const bool has_text = p0 < line.size() && line[p0] != ' ';
  const std::string from_p = p0 < line.size() ? trimmed(line.substr(p0)) : std::string();
  // If no blank follows, find returns npos, and the minimum with the line's length ends the text
  // at the end of the line.
  const std::string field_text = has_text ? line.substr(p0, std::min(line.find(' ', p0), line.size()) - p0) : "";
  std::int64_t dummy = 0;
  // The counter belongs to the caller, so that it can build up over successive calls; the local
  // stand-by only keeps the code below free of null tests.
  std::int64_t& unknown = a.unknown_identifier_errors ? *a.unknown_identifier_errors : dummy;
  const bool pedigree = is_pedigree_factor(factors, f);
  const std::string fname = f >= 1 && f <= factors.facnam.a.ubound() ? trimmed(factors.facnam.a(f)) : std::string();
  // A text file's line is its physical line in the file it is in.
  const std::string where = a.file_name.empty()
                                ? num(a.line_number_now - a.line_number_start)
                                : num(a.file_line) + " of file " + a.file_name + "]";
  // Only an unknown pedigree identifier can let the job go on. The counter is tested here before
  // it is raised further down, so counts 0 to 8 do not terminate and a count of 9 does. This limit
  // and the one that returns answer_skip_record must be changed together.
  eht_add(errh, {.message = "error at field " + num(f) + " [" + from_p + "] of record " + num(a.records_read + 1) +
                            " [line " + where,
                 .etype = 4,
                 .ecode = 2,
                 .terminate = !(pedigree && unknown <= 8)});
  // Binary and host records have no text: their failing field is a label.
  const std::int64_t code = a.fldfac && f >= a.fldfac->lbound() && f <= a.fldfac->ubound() ? (*a.fldfac)(f) : 0;
  // Code 0 and negative codes other than -1, -2 and -3 are treated as plain numbers; the others go
  // on to the tests for labels and levels.
  const bool variate = code == 0 || (code < 0 && code != -1 && code != -2 && code != -3);
  // An empty line stands for a binary or host record, which never has text to show, so it must not
  // fall through to the messages about a record that is too short.
  if (has_text || line.empty()) {
    // The order of these cases matters: on the first record a header line is the likelier cause,
    // so that hint takes the place of the more specific messages.
    if (a.records_read == 0) {
      continuation(errh, "since this is the first data record you may need to skip some header lines");
    } else if (!pedigree && !line.empty() && variate) {
      continuation(errh, "the text [" + field_text + "] of field " + num(f) + (fname.empty() ? "" : " (" + fname + ")") +
                             " is not a number: a variate's value " +
                             "is a finite decimal number (digits, a decimal point, an exponent) or a missing value");
      if (field_text.find(';') != std::string::npos)
        continuation(errh, "the fields of a CSV file are separated by commas; this field holds \";\"");
    } else if (pedigree) {
      continuation(errh, "this identifier label for " + fname + " does not appear to be in the Pedigree file");
      ++unknown;
      // The ninth unknown identifier raises the counter to 9 and its record is still skipped; the
      // tenth raises it to 10 and falls through to the details below, the message above having
      // already asked for termination.
      if (unknown < 10) return answer_skip_record;
    } else if (has_text && integer_coded(labels, code) && !whole_number_text(field_text)) {
      continuation(errh, "the text [" + field_text + "] of field " + num(f) + (fname.empty() ? "" : " (" + fname + ")") +
                             " is not a level of an integer-coded factor: its levels are whole numbers written "
                             "in digits, from -9223372036854775808 to 9223372036854775807; give the factor a string "
                             "field_type for other labels");
    } else {
      continuation(errh, "increase the number of levels declared for factor " + fname + " and any other large factors");
      // What is left at this point is taken to be a factor with more levels than declared. The
      // listing reads the rest of a text file, so it belongs on this final path only.
      level_report(errh, factors, labels, a);
    }
  } else if (static_cast<std::int64_t>(line.size()) >= max_data_line_length) {
    continuation(errh, "maximum record length [" + num(max_data_line_length) + " exceeded when reading " + fname);
  } else {
    continuation(errh, "the record ends before field " + num(f) + ": its data ran out after " + num(f - 1) +
                           " fields, fewer than the variables declared");
  }
  // Field 11 is the first with ten values before it, so the loop never goes below column 1: f = 11
  // lists columns 1 to 10.
  if (a.lbin < 500 && f >= 11 && a.row) {
    // Built by appending: GCC 12 warns of overlap on chains of + here.
    std::string values = "values read before read error:";
    values.append(num(f - 10)).append(" ").append(num(f - 1));
    for (std::int64_t j = f - 10; j <= f - 1; ++j) {
      values.append(" ");
      values.append(to_string_real_wp((*a.row)(j), std::nullopt, true));
    }
    continuation(errh, values);
  }
  if (p > 1 && !line.empty()) {
    // Shows up to 40 characters before the position and 30 after it: p = 50 gives characters 10 to
    // 80. If the position lies so far past the end of the line that nothing remains, the context
    // is empty.
    const std::size_t start = static_cast<std::size_t>(std::max<std::int64_t>(p - 40, 1) - 1);
    const std::size_t end = std::min<std::size_t>(line.size(), static_cast<std::size_t>(p + 30));
    continuation(errh, "context of read error: " + (start < end ? line.substr(start, end - start) : std::string()));
  }
  return answer;
}

void l_report_data_information(Error_handler& errh, const Factor_tables& factors, const Level_label_tables& labels,
                               const Data_information_args& a) {
  Frame frame(errh, "L_REPORT_DATA_INFORMATION");
  eht_add(errh, num(a.records_stored) + " records retained of " + num(a.records_read) + " read", 1);
  // A binomial record of no trials carries no information and is left out
  // like a record of zero weight, but a total of zero is more often a data
  // fault than a choice: say so.
  if (a.zero_totals > 0) {
    eht_add(errh, num(a.zero_totals) + " records with a binomial total of zero were dropped", 3);
  }
  // Both conditions are needed: the reader must have moved on in the file, and records must have
  // been counted as spread over several lines.
  if (a.line_number_now > a.line_number_start && a.multi_line_count > 0) {
    eht_add(errh, {.message = num(a.multi_line_count) + " records were read from multiple lines, check " +
                              "fields per line and line length (max " + num(max_data_line_length) + ")",
                   .etype = 3, .ecode = 2, .terminate = false});
    if (!a.csv) continuation(errh, "specify a csv file to imply missing values in empty fields");
  }
  if (a.padded_records > 0) {
    eht_add(errh, num(a.padded_records) + " of " + num(a.records_read) +
                      " records had insufficient fields, missing fields were treated as Missing values",
            3);
    // When every record was short, the variable list is a likelier cause than the data, so a
    // second message points there.
    if (a.padded_records == a.records_read)
      eht_add(errh, "check the list of variables: it seems too many were declared", 3);
  }
  if (a.surplus_records > 0) {
    eht_add(errh, num(a.surplus_records) + " of " + num(a.records_read) +
                      " records had more fields than the variables declared; the extra fields were not read",
            3);
  }
  if (a.binary_kind != 0 && a.ntrn > 0) eht_add(errh, "transformations have been applied to the BINARY data.", 2);
  const std::int64_t ff = a.filter_field;
  if (ff > 0 && labels.l > 0 && a.fldfac && ff <= a.fldfac->ubound()) {
    const std::int64_t c = (*a.fldfac)(ff);
    // The filter is described only for a field tied to a label table whose entry 3 in fllkey is
    // not zero.
    if (c > 0 && c <= labels.l && labels.fllkey(3, c) != 0) {
      const std::string head = "filter " + trimmed(ff <= factors.facnam.a.ubound() ? factors.facnam.a(ff) : "");
      // One description is given, in a fixed order: a filter text comes first, then a non-zero
      // exclude value, then the select value. An exclude value of 0 therefore counts as not set.
      if (a.filter_text_length > 0) {
        eht_add(errh, head + (a.filter_text_excludes ? ", exclude " : ", select ") + trimmed(a.filter_text) +
                          " is applied as the data is read",
                2);
      } else if (a.exclude_value != 0.0) {
        eht_add(errh, head + ", exclude " + to_string_real_wp(a.exclude_value, std::nullopt, true) +
                          " is applied after any data transformation",
                2);
      } else {
        eht_add(errh, head + ", select " + to_string_real_wp(a.select_value, std::nullopt, true) +
                          " is applied after any data transformation",
                2);
        if (labels.fllkey(3, c) >= 2) continuation(errh, "before the factor levels are sorted");
      }
    }
  }
  const std::int64_t m = a.missing_responses;
  // Where missing responses are prohibited the job is terminated and the function returns, so the
  // counts further down are not reported.
  if (m > 0 && a.missing_response_prohibited) {
    eht_add(errh, {.message = num(m) + " missing value(s) detected in response variables", .etype = 4, .terminate = true});
    continuation(errh, "you should set the missing value options if you wish missing values handled differently");
    return;
  }
  // The value of mvterm decides what is said about missing responses: 0 reports dropped
  // observations, -2 also explains the default for multivariate data, and any negative value
  // allows the message on records with all traits missing.
  if (m > 0 && a.mvterm == 0)
    eht_add(errh, num(m) + " observations were dropped due to missing values in response variables", 3);
  if (m > 0 && a.mvterm == -2) {
    eht_add(errh, "there were " + num(m) + " missing observations in response variables", 3);
    continuation(errh, "the default action with missing values in multivariate data treated as univariate is to drop "
                       "the missing values");
    continuation(errh, "you should instead include the  mv  model term if different residual variances are fitted");
  }
  if (a.mvterm < 0 && a.all_traits_missing > 0)
    eht_add(errh, num(a.all_traits_missing) + " records dropped because all traits are missing", 2);
  if (a.invalid_operations > 0) {
    eht_add(errh, num(a.invalid_operations) + " missing values generated by !^ transformation(s) of " +
                      " negative (and zero for !^0 and !/0) data values",
            3);
  }
  // Tested last, so that the messages about dropped records, which may explain why so few are
  // left, come before the one that ends the job.
  if (a.records_kept == 0) {
    eht_add(errh, {.message = "no data records retained; analysis aborted", .etype = 4, .terminate = true});
  } else if (a.records_kept == 1) {
    eht_add(errh, {.message = "only one data record retained; analysis aborted", .etype = 4, .terminate = true});
  }
}

}  // namespace tarvex
