// The data line parser. Lines are copied out of the line reader and
// normalised in a growing string, so inserted "*" never run past the
// reader's buffer. Columns in error locators count from 1 within the line
// as normalised. Numbers are read from the token alone (decimal and exponent
// forms, a Fortran "D" exponent too); non-finite values are not numbers.
#include "rddata.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "constants.hpp"
#include "reports/data_reading_report.hpp"
#include "file_units.hpp"
#include "pedigree/aipack.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// The whole token must be a number: "12kg" fails although from_chars reads the 12. from_chars
// takes no leading "+", so it is removed first, and it does take "inf" and "nan", which isfinite
// turns down. v may already hold a partial value when this returns false, so callers must go by
// the result alone.
bool read_real(std::string_view t, double& v) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc() && p == t.data() + t.size()) return std::isfinite(v);
  // Rare forms: a "D" exponent, or a value out of range.
  std::string s(t);
  // The first pass stops at the letter in "1.5D3"; with the letter changed to "E" the second pass
  // reads 1500. A value out of range fails again here and is reported as unreadable.
  for (char& c : s)
    if (c == 'D' || c == 'd') c = 'E';
  const auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec2 == std::errc() && q == s.data() + s.size() && std::isfinite(v);
}

// Only an integer written as digits passes: "3.0", "1e3" and a number too large for 64 bits all
// return false.
bool read_integer(std::string_view t, std::int64_t& v) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

bool is_missing_token(std::string_view t) { return t == "*" || t == "NA" || t == "." || t == "na"; }

// Built by appending: GCC 12 warns of overlap on "\"" + text + "\"".
std::string quoted(std::string_view t) {
  std::string q;
  q.reserve(t.size() + 2);
  q.append(1, '"').append(t).append(1, '"');
  return q;
}

// The working state of one record. rddata makes a new Parser for each call, so col and have_line
// start afresh, while whatever must outlast the record is held by reference in st, lookup and
// core. The methods return no status to rddata: its caller learns the outcome from st.fields_read,
// st.error_locator and errh.terminate.
struct Parser {
  Error_handler& errh;
  Gtline_data& reader;
  Core_data& core;
  Level_lookup& lookup;
  Array1<double>& row;
  Rddata_state& st;
  const Rddata_args& a;
  std::size_t col = 0;  // 0-based position in st.line
  // Until the first next_line of the record, st.line still holds the text of the record before;
  // this flag keeps it from being cut into fields again.
  bool have_line = false;

  bool next_line();
  bool decode(std::string_view token, std::int64_t field, std::size_t start, bool& skip_line, bool& done);
  void error_exit(std::int64_t field, std::size_t start) {
    st.error_locator = error_locator(field, static_cast<std::int64_t>(start) + 1);
  }
  // A field outside the table gets code 0, which is a plain number, so no caller needs its own
  // bounds check.
  std::int64_t code_of(std::int64_t field) const {
    const auto& f = core.data_fields.fldfac;
    return field >= f.lbound() && field <= f.ubound() ? f(field) : 0;
  }
  void free_format();
  void fixed_format();
  std::string where() const {
    return "line " + std::to_string(reader.file_line) + " of data file " +
           std::string(gtline_current_file(reader, a.file_name));
  }
  void check_decimal_comma();
  void check_surplus_fields();
};

// A comma between two digits in a line whose fields are separated by blanks
// is most likely a decimal comma; it is read as a separator, which shifts
// every later field, so the reader says so (once per file).
void Parser::check_decimal_comma() {
  // Works on the line before l_process_line has turned commas into blanks. In "12 3,5 7" the comma
  // is at index 4, the token starts at index 3 and one token lies before it, so field 2 is named
  // with the text "3,5". Fields read from earlier lines of the record are counted in.
  const std::string& ln = st.line;
  // A line without blanks is separated by its commas alone, so "1,2,3" gives no ground for a
  // warning.
  if (ln.find(' ') == std::string::npos) return;
  const auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  for (std::size_t i = 1; i + 1 < ln.size(); ++i) {
    if (ln[i] != ',' || !digit(ln[i - 1]) || !digit(ln[i + 1])) continue;
    const std::size_t b = ln.find_last_of(" ,", i - 1);
    const std::size_t start = b == std::string::npos ? 0 : b + 1;
    const std::size_t e = ln.find(' ', i);
    std::int64_t field = st.fields_read + 1;
    for (std::size_t k = ln.find_first_not_of(" ,"); k != std::string::npos && k < start;) {
      ++field;
      k = ln.find_first_of(" ,", k);
      if (k != std::string::npos) k = ln.find_first_not_of(" ,", k);
    }
    eht_add(errh, {.message = where() + ", field " + std::to_string(field) + ": the comma in " +
                              quoted(ln.substr(start, (e == std::string::npos ? ln.size() : e) - start)) +
                              " separates two fields; a decimal comma is not read as a decimal point " +
                              "(write decimals with \".\")",
                   .etype = 3});
    st.decimal_comma_warned = true;
    return;
  }
}

// A record ends at its last field; text left on its line is not read. The
// first such record is named, the count is reported when reading ends.
void Parser::check_surplus_fields() {
  std::string rest = col < st.line.size() ? st.line.substr(col) : std::string();
  // The reader has delivered only a piece of a long physical line. The carried text and the rest
  // of the line are taken from the stream here, and the pending state is cleared so that the next
  // rddata call does not discard one more line, which would be a record.
  if (reader.record_pending != 0) {
    rest += " " + reader.carry;
    std::string tail;
    fu_read_line(st.stream.value_or(a.unit), tail);
    rest += " " + tail;
    reader.record_pending = 0;
    reader.carry.clear();
  }
  const std::string_view extra = without_surrounding_blanks(rest);
  // Empty trailing fields (a CSV line ending in commas) hold nothing to lose.
  if (extra.find_first_not_of("* ") == std::string_view::npos) return;
  // Every such record is counted, but only the first gets as far as the message below.
  ++st.surplus_records;
  if (st.surplus_records > 1) return;
  eht_add(errh, {.message = "record " + std::to_string(st.record_number) + " (" + where() + ") has more fields than " +
                            std::to_string(a.number_of_fields) + ": the text after field " +
                            std::to_string(a.number_of_fields) + " [" + std::string(extra.substr(0, 60)) +
                            (extra.size() > 60 ? " ...]" : "]") + " is not read",
                 .etype = 3});
}

bool Parser::next_line() {
  // Going to another line in the middle of a record is a continuation; fetching the next piece of
  // the same physical line is not, which is why record_pending is tested.
  if (st.fields_read > 0 && reader.record_pending == 0) ++st.continuation_lines;
  // The stream number is carried from call to call: it names the included
  // file while one is read.
  if (!st.stream) st.stream = a.unit;
  std::int64_t at_end = 0;
  // A record limit above the built-in cap raises it, a lower one leaves it as it is. The extra
  // message below is added only when the reader stopped with its loop count at this cap.
  const std::int64_t cap = std::max(data_loop_record_cap, a.record_limit);
  gtline(errh, *a.comm, reader, *st.stream, at_end, {.main_file = a.file_name, .max_loop_lines = cap});
  if (errh.terminate && reader.loop_lines >= cap) {
    eht_add(errh, {.message = "the records of a data file's !FOR loops are capped at " + std::to_string(cap) +
                              "; to generate more, set the data file's \"rrec\" option to the number of records",
                   .etype = etype_continuation});
  }
  // At the end of the data, as after a terminating error, the callers just return. A record cut
  // short in this way shows by fields_read being less than the number of fields.
  if (errh.terminate || at_end != 0) return false;
  // line_end is one past the last character, counted from 1: a value of 1 gives an empty line. The
  // clamp keeps the length inside the reader's buffer.
  const std::int64_t n = std::clamp<std::int64_t>(reader.line_end - 1, 0, gtline_line_length);
  st.line.assign(reader.line, 0, static_cast<std::size_t>(n));
  if (!st.csv && !st.decimal_comma_warned) check_decimal_comma();
  // The CSV structure is judged only on the first line of an early record, and only when a record
  // has more than one value, because a file with a single column has no commas to find.
  const bool check = !st.structure_checked && st.record_number < 2 && core.fit_job.lbin > 1 && st.fields_read == 0;
  l_process_line(errh, st.line, st, a.hash_literal, reader.record_pending != 0, check);
  col = 0;
  have_line = true;
  return true;
}

// Decodes one token into row(field). False: an error exit (locator set) or
// a terminating message. skip_line: the token "!" continues the record on
// the next line; done: the record is complete.
bool Parser::decode(std::string_view token, std::int64_t field, std::size_t start, bool& skip_line, bool& done) {
  // The text filter sees the token before it is decoded, so it works for a label, a number or a
  // missing value alike. With an excluding filter on "A", the token "A" is equal and therefore
  // gives no match, and every other token gives a match.
  if (field == a.filter_field && a.filter_text_length > 0) {
    const bool equal = without_trailing_blanks(token) == without_trailing_blanks(a.filter_text);
    st.text_filter_match = (a.filter_text_excludes ? !equal : equal) ? filter_text_match : filter_text_no_match;
  }
  // x refers to the cell of the row itself, so each branch below stores its result by assigning to
  // it or by passing it to read_real.
  double& x = row(field);
  if (token == "!") {
    if (field < a.number_of_fields || reader.record_pending != 0) {
      // free_format counted this field before the call. With five fields and the line "3 4 !", the
      // "!" arrives as field 3, the count goes back to 2, and the first token of the next line is
      // read as field 3.
      --st.fields_read;
      skip_line = true;
      return true;
    }
    x = r_missing;
    done = true;
    return true;
  }
  if (is_missing_token(token)) {
    x = r_missing;
    return true;
  }
  const std::int64_t c = code_of(field);
  if (c == 0 || c < fldfac_inferred_base) {
    // Characters above "9" include the letters, so a word in a numeric field gets a hint about the
    // qualifiers before the error exit. The token must not be empty here, which both callers
    // ensure.
    if (static_cast<unsigned char>(token.front()) > '9') {
      eht_add(errh, {.message = "Maybe you want !A !L qualifiers for this factor: " +
                                std::string(without_surrounding_blanks(token)),
                     .etype = 2, .no_duplicates = true});
      error_exit(field, start);
      return false;
    }
    if (!read_real(token, x)) {
      error_exit(field, start);
      return false;
    }
    return true;
  }
  // A date or time that cannot be read does not end the record: the field becomes missing and the
  // failure is counted. Only the first four failures of a file are named.
  if (c == -2 || c == -3) {
    x = l_datetime(errh, token, c);
    if (x == r_missing) {
      ++st.failed_dates;
      if (st.failed_dates < 5)
        eht_add(errh, {.message = "error parsing !DATE (!TIME) field " + std::to_string(field) + " of record " +
                                  std::to_string(st.record_number) + " " + quoted(token),
                       .ecode = 6});
    }
    return !errh.terminate;
  }
  if (c == fldfac_pedigree) {
    // Identities are looked up in the directory the pedigree stage finished;
    // nothing is added to it.
    std::string text(token);
    if (core.fit_job.uppercase_identifiers) to_upper_case(text);
    // The key handed to aipack starts with a blank and is padded to at least 258 characters, with
    // at least one blank at its end however long the identity is.
    text.insert(text.begin(), ' ');
    text.resize(std::max<std::size_t>(text.size() + 1, 258), ' ');
    Aipack_call call{.add = false, .ifail = 0};
    Identifier_directory& dir = core.identifiers;
    if (dir.kind >= identifier_kind_integer && dir.idir.allocated()) {
      const std::int64_t kind = dir.kind;
      aipack(errh, text, dir, call);
      if (errh.terminate) return false;
      // The lookup may change the kind of the directory. It is put back before the failure is
      // counted, so the directory keeps the coding the pedigree stage gave it.
      if (dir.kind != kind) {  // a name under integer coding: not an identity of this pedigree
        dir.kind = kind;
        ++call.ifail;
      }
    } else {
      ++call.ifail;
    }
    // An identity that is not found terminates the job, unlike an unreadable date, which only
    // becomes missing.
    if (call.ifail > 0) {
      eht_add(errh, {.message = std::string(token) + " was not present in the pedigree", .etype = 4, .terminate = true});
      error_exit(field, start);
      return false;
    }
    x = static_cast<double>(call.icode);
    return true;
  }
  Level_label_tables& ll = core.level_labels;
  // This test also guards the table accesses below: from here on c is a column from 1 to ll.l,
  // which is a valid index for fllkey and for both lookup vectors.
  if (c < 0 || c > ll.l) {
    if (!read_real(token, x)) {  // other negative codes are numbers
      error_exit(field, start);
      return false;
    }
    return true;
  }
  const auto cu = static_cast<std::size_t>(c);
  if (ll.fllkey(5, c) == label_kind_integer) {
    // Labels are kept as 8-byte integers: every integer that fits one is a
    // label, whatever its digits.
    std::int64_t v = 0;
    if (!read_integer(token, v)) {
      error_exit(field, start);
      return false;
    }
    auto& index = lookup.integers[cu];
    if (const auto it = index.find(v); it != index.end()) {
      x = static_cast<double>(it->second);
      return true;
    }
    if (!ll.level_values.allocated() || c > ll.level_values.ubound()) {
      error_exit(field, start);
      return false;
    }
    // A value not met before is proposed as the next level: with 4 levels known, at is 5. The
    // table's count, the hash index and the row must all take the same number, or later records
    // would give this value another level.
    std::int64_t at = ll.fllkey(2, c) + 1;
    rct_insert_integer_i8b_indx(ll.level_values(c), errh, v, at);
    if (errh.terminate) return false;
    ll.fllkey(2, c) = at;
    index.emplace(v, at);
    x = static_cast<double>(at);
    return true;
  }
  const auto ll_len = static_cast<std::size_t>(std::max<std::int64_t>(lookup.label_length, 1));
  // Labels are compared only up to the label length. With a length of 4, "North" and "Norte" both
  // become "Nort" and share one level. The index is keyed by the cut text, so level_lookup_build
  // must cut its keys in the same way.
  std::string key(token.substr(0, std::min(token.size(), ll_len)));
  auto& index = lookup.labels[cu];
  if (const auto it = index.find(key); it != index.end()) {
    x = static_cast<double>(it->second);
    return true;
  }
  // Reached only for a cut label that is new, so the warning comes once for each new key and not
  // for every record that holds it.
  if (token.size() > ll_len)
    eht_add(errh, {.message = "Truncating label " + quoted(token) + ". Reset label length with !LL" +
                              std::to_string(token.size()),
                   .etype = 3});
  newalpha(errh, key, field, core.data_fields.fldfac, ll);
  if (errh.terminate) return false;
  const std::int64_t level = ll.fllkey(2, c);
  index.emplace(std::move(key), level);
  x = static_cast<double>(level);
  return true;
}

// Reads blank-separated tokens until all fields are filled, going to further lines as needed. An
// early return leaves the record incomplete, unless a closing "!" or the padding of a short CSV
// line has completed it.
void Parser::free_format() {
  const std::int64_t n = a.number_of_fields;
  // A field can come round the loop more than once, after an empty line or a "!". Remembering the
  // field keeps its columns from being skipped a second time.
  std::int64_t skip_applied = 0;  // the field whose skip count has been used
  while (st.fields_read < n) {
    const std::int64_t field = st.fields_read + 1;
    if (!have_line && !next_line()) return;
    // next_line assigns into this same string, so the reference stays good across the calls below.
    std::string& ln = st.line;
    if (skip_applied != field) {
      skip_applied = field;
      const std::int64_t k =
          a.skips && field < static_cast<std::int64_t>(a.skips->size()) ? (*a.skips)[std::size_t(field)] : 0;
      // A negative count gives up the rest of the current line. A positive one passes over that
      // many tokens, and t advances only when a token was found, so a skip can run on over line
      // ends.
      if (k < 0) {
        if (!next_line()) return;
      } else {
        for (std::int64_t t = 0; t < k;) {
          const std::size_t s = ln.find_first_not_of(' ', col);
          if (s == std::string::npos) {
            if (!next_line()) return;
            continue;
          }
          const std::size_t e = ln.find(' ', s);
          col = e == std::string::npos ? ln.size() : e;
          ++t;
        }
      }
    }
    const std::size_t s = ln.find_first_not_of(' ', col);
    if (s == std::string::npos) {
      // A short CSV line ends its record: with five fields and three on the line, fields 4 and 5
      // become missing. In other files an exhausted line means that the record goes on in the next
      // one.
      if (st.csv && reader.record_pending == 0) {
        for (std::int64_t i = field; i <= n; ++i) row(i) = r_missing;
        ++st.padded_csv_records;
        st.fields_read = n;
        return;
      }
      if (!next_line()) return;
      continue;
    }
    std::size_t e = ln.find(' ', s);
    if (e == std::string::npos) e = ln.size();
    st.fields_read = field;
    if (ln[s] == '"') {
      // A quoted label runs to the next quote that a blank follows.
      std::size_t q = s + 1;
      for (;; ++q) {
        q = ln.find('"', q);
        if (q == std::string::npos || q + 1 >= ln.size() || ln[q + 1] == ' ') break;
      }
      if (q == std::string::npos) {
        error_exit(field, s);
        return;
      }
      e = q + 1;
    }
    bool skip_line = false, done = false;
    if (!decode(std::string_view(ln).substr(s, e - s), field, s, skip_line, done)) return;
    // The position is moved before next_line is called, since that call sets it back to 0 for the
    // new line. The other way round, the start of the new line would be lost.
    col = e;
    if (done) return;
    if (skip_line && !next_line()) return;
  }
  if (have_line) check_surplus_fields();
}

void Parser::fixed_format() {
  const Array2<std::int64_t>& fmt = *a.fmt;
  const std::int64_t n = a.number_of_fields;
  while (st.fields_read < n) {
    const std::int64_t field = st.fields_read + 1;
    if (field > fmt.ubound2()) {
      error_exit(field, 1);
      return;
    }
    if (!have_line && !next_line()) return;
    // The tens and above of the first format entry count the lines to move on before this field;
    // its last digit, used further down, tells how a blank field is read.
    for (std::int64_t k = fmt(1, field) / 10; k > 0; --k)
      if (!next_line()) return;
    // One number packs three: 120802 gives c = 12 characters before the field, width w = 8 and d =
    // 2 implied decimals.
    const std::int64_t c = fmt(2, field) / 10000, w = (fmt(2, field) / 100) % 100, d = fmt(2, field) % 100;
    // Columns count from the start of the physical line; later pieces follow.
    while (c + w > reader.record_total && reader.record_pending != 0) {
      const std::int64_t fr = st.fields_read;
      st.fields_read = 0;  // a further piece is no continuation line
      const bool ok = next_line();
      st.fields_read = fr;
      if (!ok) return;
    }
    // An earlier piece of the physical line is gone once the next one has been read, so a field
    // that starts before the current piece cannot be reached.
    if (c < reader.record_before || w < 1) {
      eht_add(errh, {.message = "unexpected values for IC and ID in RDDATA", .etype = 999});
      error_exit(field, 1);
      return;
    }
    const std::size_t from = static_cast<std::size_t>(c - reader.record_before);
    // A field that starts beyond the end of the line gives empty text and is then treated like a
    // blank one.
    std::string text = from < st.line.size() ? st.line.substr(from, static_cast<std::size_t>(w)) : std::string();
    st.fields_read = field;
    double& x = row(field);
    // Missing is stored first, so that every continue below, and a "!" passed to decode, leaves a
    // defined value in the row.
    x = r_missing;
    const std::string_view t = without_surrounding_blanks(text);
    if (t.empty()) {
      if (fmt(1, field) % 10 == 0) x = 0.0;
      continue;
    }
    if (t.find('*') != std::string_view::npos || t == "NA") continue;
    std::string v(t);
    // A number without a point gets the implied decimals of the format: "1234" with d = 2 becomes
    // "12.34". A point in the data overrides the format.
    if (d > 0 && v.find('.') == std::string::npos) {
      const std::size_t at = v.size() > static_cast<std::size_t>(d) ? v.size() - static_cast<std::size_t>(d) : 0;
      v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), '.');
    }
    if (code_of(field) == 0) {
      if (!read_real(v, x)) {
        error_exit(field, from);
        return;
      }
      continue;
    }
    bool skip_line = false, done = false;
    if (!decode(v, field, from, skip_line, done)) return;
    if (skip_line) st.fields_read = field;  // "!" is an ordinary missing field in fixed columns
  }
}

}  // namespace

void level_lookup_build(Level_lookup& lookup, const Level_label_tables& ll) {
  // The vectors have ll.l + 1 elements so that the column number is the index itself; element 0
  // stays empty. rddata compares this size to see whether the index has to be built.
  lookup.integers.assign(static_cast<std::size_t>(ll.l + 1), {});
  lookup.labels.assign(static_cast<std::size_t>(ll.l + 1), {});
  lookup.label_length = label_match_length(ll);
  for (std::int64_t c = 1; c <= ll.l; ++c) {
    const std::int64_t count = ll.fllkey(2, c);
    if (ll.fllkey(5, c) == label_kind_integer) {
      if (!ll.level_values.allocated() || c > ll.level_values.ubound()) continue;
      const auto& v = ll.level_values(c).values;
      const std::int64_t m = std::min<std::int64_t>(count, v.allocated() ? v.ubound() : 0);
      // emplace keeps an entry that is already there, so a repeated value stays with its lowest
      // level number. The same holds for labels that become equal once they are cut.
      for (std::int64_t k = 1; k <= m; ++k) lookup.integers[std::size_t(c)].emplace(v(k), k);
    } else if (ll.fllkey(5, c) == label_kind_text) {
      for (std::int64_t k = 1; k <= count; ++k) {
        const std::int64_t at = ll.fllkey(1, c) + k;
        if (at < ll.fctrll.lbound() || at > ll.fctrll.ubound()) break;
        std::string key(without_trailing_blanks(ll.fctrll(at)));
        // The record reader turns blanks inside a data field into
        // underscores: a label written with blanks ("Golden Rain") is
        // found under the text the reader makes of that field.
        std::replace(key.begin(), key.end(), ' ', '_');
        if (key.size() > static_cast<std::size_t>(lookup.label_length))
          key.resize(static_cast<std::size_t>(lookup.label_length));
        lookup.labels[std::size_t(c)].emplace(std::move(key), k);
      }
    }
  }
}

// Leaves a line whose fields are separated by blanks and whose empty fields are "*". The CSV line
// "a, b c,,4" becomes "a  b_c * 4". The order of the steps matters: stars go in while commas still
// mark the fields, and commas become blanks only after the blanks inside fields have been
// replaced.
void l_process_line(Error_handler& errh, std::string& ln, Rddata_state& st, bool hash_literal, bool line_continues,
                    bool check_structure) {
  if (!hash_literal) {
    if (const std::size_t h = ln.find('#'); h != std::string::npos) {
      // In a CSV line only a "#" in the first column makes a comment. Further in, the first one is
      // taken as part of a field and becomes an underscore.
      if (h == 0 || !st.csv) {
        ln.resize(h);
      } else {
        ln[h] = '_';
      }
    }
  }
  bool csv_line = st.csv;
  if (csv_line && check_structure) {
    st.structure_checked = true;
    if (ln.find(',') == std::string::npos) {
      const std::string head(without_surrounding_blanks(std::string_view(ln).substr(0, 60)));
      if (ln.find(';') == std::string::npos) {
        // Clearing the flag in the state applies to all later lines too; the local copy switches
        // off the CSV steps for this one.
        st.csv = false;
        csv_line = false;
        eht_add(errh, {.message = "line [" + head + " ...] does not have CSV structure as expected", .etype = 3});
      } else {
        st.dsv = true;
        eht_add(errh, {.message = "CSV file appears to be \";\" delimited by: " + head +
                                  ", treated as DSV with , interpreted as .",
                       .etype = 2});
      }
    }
  }
  // A comma at either end means an empty field, which needs a "*", and a line with semicolons
  // needs its separators exchanged, so both go the longer way below.
  if (csv_line && !st.dsv && !ln.empty() && ln.front() != ',' && ln.back() != ',') {
    // Most CSV lines hold no blank, quote, star or empty field: their commas
    // simply become blanks. Both passes run without a branch per character.
    const std::size_t n = ln.size();
    const char* t = ln.data();
    bool other = false;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = t[i];
      other |= (c == ' ') | (c == '"') | (c == '\'') | (c == '*');
    }
    for (std::size_t i = 1; i < n; ++i) other |= (t[i] == ',') & (t[i - 1] == ',');
    if (!other) {
      for (char& c : ln) c = c == ',' ? ' ' : c;
      return;
    }
  }
  if (csv_line) {
    if (st.dsv) {
      // The decimal commas must go first, character by character: "1,5;2" becomes "1.5,2".
      for (char& c : ln) {
        if (c == ',') {
          c = '.';
        } else if (c == ';') {
          c = ',';
        }
      }
    }
    // Blanks before commas move behind them; a blank field becomes "*".
    for (std::size_t p = ln.find(" ,"); p != std::string::npos; p = ln.find(" ,", p > 0 ? p - 1 : 0)) {
      if (p == 0 || ln[p - 1] == ',') {
        ln[p] = '*';
      } else if (ln[p - 1] == ' ') {
        ln[p - 1] = ',';
        ln[p + 1] = ' ';
        --p;
      } else {
        std::swap(ln[p], ln[p + 1]);
      }
    }
    std::string out;
    out.reserve(ln.size() + 16);
    for (std::size_t i = 0; i < ln.size(); ++i) {
      if (ln[i] == ',' && (i == 0 || ln[i - 1] == ',')) out += '*';  // l_insertstar
      out += ln[i];
    }
    ln.swap(out);
    // A comma at the end means an empty last field, unless the physical line goes on: then the
    // field's text may open the next piece.
    if (!line_continues && !ln.empty() && ln.back() == ',') ln += '*';
    // Blanks inside a field become underscores.
    bool converted = false;
    for (std::size_t p = ln.find(' '); p != std::string::npos; p = ln.find(' ', p + 1)) {
      if (p == 0 || ln[p - 1] == ',' || ln[p - 1] == ' ') continue;
      const std::size_t e = ln.find_first_not_of(' ', p);
      if (e == std::string::npos) break;
      std::fill(ln.begin() + static_cast<std::ptrdiff_t>(p), ln.begin() + static_cast<std::ptrdiff_t>(e), '_');
      converted = true;
      p = e - 1;
    }
    if (converted)
      eht_add(errh, {.message = "Embedded blanks in data fields are converted to UNDERSCORE", .etype = 2,
                     .no_duplicates = true});
  }
  // The line "Smith, J",4 with its quotes gives Smith;_J and 4: inside the quotes commas and
  // blanks are replaced so that the field survives the splitting. The scan for a quote character
  // stops at the first one that does not open a field, so the apostrophe in O'Brien is kept.
  for (const char q : {'\'', '"'}) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t p = ln.find(q, from);
      if (p == std::string::npos || !(p == 0 || ln[p - 1] == ',' || ln[p - 1] == ' ')) break;
      const std::size_t close = ln.find(q, p + 1);
      if (close == p + 1) {
        ln[p] = '*';
        ln[p + 1] = ' ';
      } else {
        if (close != std::string::npos) {
          for (std::size_t i = p + 1; i < close; ++i) {
            if (ln[i] == ' ') {
              ln[i] = '_';
            } else if (ln[i] == ',') {
              ln[i] = ';';
            }
          }
          ln[close] = ' ';
        }
        ln[p] = ' ';
      }
      from = p + 1;
    }
  }
  std::replace(ln.begin(), ln.end(), ',', ' ');
  // Runs of "*" standing alone are one missing value.
  for (std::size_t p = ln.find("**"); p != std::string::npos; p = ln.find("**", p + 1)) {
    std::size_t e = p;
    while (e < ln.size() && ln[e] == '*') ++e;
    // "***" between blanks shrinks to "*", while stars that touch other text, as in "a**b", are
    // left alone.
    if ((p == 0 || ln[p - 1] == ' ') && (e == ln.size() || ln[e] == ' ')) {
      ln.erase(p + 1, e - p - 1);
    } else {
      p = e - 1;
    }
  }
}

double l_datetime(Error_handler& errh, std::string_view token, std::int64_t code) {
  const std::string_view t = token.substr(0, std::min(token.find(' '), token.size()));
  const auto invalid = [&] {
    eht_add(errh, {.message = "Invalid DATE string " + std::string(t), .etype = 3});
    return r_missing;
  };
  char sep = 0;
  for (const char c : {'/', ':', '-'}) {
    if (t.find(c) != std::string_view::npos) {
      sep = c;
      break;
    }
  }
  if (sep == 0) return invalid();
  const std::size_t s1 = t.find(sep);
  if (s1 == 0) return invalid();
  // The search starts two characters on, so the middle part has at least one character and
  // "1//2000" is invalid.
  const std::size_t s2 = t.find(sep, s1 + 2);
  if (s2 == std::string_view::npos) return invalid();
  const std::string_view pa = t.substr(0, s1), pb = t.substr(s1 + 1, s2 - s1 - 1), pc = t.substr(s2 + 1);
  std::int64_t a = 0, b = 0, c = 0;
  if (!read_integer(pa, a) || !read_integer(pc, c)) return invalid();
  if (pb.size() == 3) {
    constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::size_t p = months.find(pb);
    if (p == std::string_view::npos) return invalid();
    // Each name takes three letters: "Mar" is found at index 6, and 6 / 3 + 1 gives month 3. The
    // spelling must match, capital included.
    b = static_cast<std::int64_t>(p) / 3 + 1;
  } else if (!read_integer(pb, b)) {
    return invalid();
  }
  if (std::abs(a) > 1000000 || std::abs(b) > 1000000 || std::abs(c) > 1000000) return invalid();
  const std::string s(1, sep);
  // A time becomes seconds: 13:05:10 gives 46800 + 300 + 10 = 47110.
  if (sep == ':') {
    if (a > 23 || b > 59 || c > 59) eht_add(errh, {.message = "Invalid TIME string " + std::string(t), .etype = 3});
    return static_cast<double>(a * 3600 + b * 60 + c);
  }
  std::int64_t day = 0, month = 0, year = 0;
  if (code == -3) {
    month = a, day = b, year = c;
    // Without code -3, 15/03/2001 is read day first because 15 is below 32, and 2001-03-15 year
    // first. A short year in front, as in 05-03-15, counts as a day: 5 March 2015.
    eht_add(errh, {.message = "Using DATE format MM" + s + "DD" + s + "CCYY", .etype = 2});
  } else if (a < 32 || c > 31) {
    day = a, month = b, year = c;
    eht_add(errh, {.message = "Using DATE format DD" + s + "MM" + s + "CCYY", .etype = 2});
  } else {
    year = a, month = b, day = c;
    eht_add(errh, {.message = "Using DATE format CCYY" + s + "MM" + s + "DD", .etype = 2});
  }
  if (month == 0) return invalid();
  // Short years: 32 becomes 2032, 33 becomes 1933 and 105 becomes 2005. Years from 200 to 1899 are
  // invalid.
  if (year < 33) {
    year += 2000;
    if (year < 1900) return invalid();
  } else if (year < 200) {
    year += 1900;
  } else if (year < 1900) {
    return invalid();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return invalid();
  static constexpr std::int64_t before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // year / 4 - 475 adds one day for each fourth year after 1900, and the "+ 1" stands for 1900
  // itself, which is counted as a leap year. For 1 January 1900 the sum is 2 and the next line
  // takes it down to 1; 1 March 2000 gives 36500 + 59 + 1 + 1 + 25 = 36586.
  std::int64_t v = (year - 1900) * 365 + before[month - 1] + day + 1 + (year / 4 - 475);
  if (year % 4 == 0 && month <= 2) --v;
  return static_cast<double>(v);
}

void rddata(Error_handler& errh, Gtline_data& reader, Core_data& core, Level_lookup& lookup, Array1<double>& row,
            Rddata_state& state, const Rddata_args& args) {
  state.error_locator = 0;
  state.fields_read = 0;
  state.continuation_lines = 0;
  // If the record before ended inside a long physical line, the rest of that line is read and
  // dropped, so that this record starts on a line of its own.
  if (reader.record_pending != 0) {
    std::string rest;
    fu_read_line(state.stream.value_or(args.unit), rest);
    reader.record_pending = 0;
    reader.carry.clear();
  }
  Level_label_tables& ll = core.level_labels;
  if (!ll.level_values.allocated()) ll.level_values.allocate(1, std::max(ll.l, core.data_fields.lread));
  // The index is built on the first call, and again only when the number of label columns differs.
  // decode keeps it in step with the levels it adds; after any other change to the tables the
  // caller must call level_lookup_build.
  if (lookup.labels.size() != static_cast<std::size_t>(core.level_labels.l + 1))
    level_lookup_build(lookup, core.level_labels);
  if (args.number_of_fields < 1 || args.number_of_fields > row.ubound()) return;
  Parser p{errh, reader, core, lookup, row, state, args};
  if (args.fmt != nullptr) {
    p.fixed_format();
  } else {
    p.free_format();
  }
}

}  // namespace tarvex
