// Data phase of a fit job for host datasets and binary and text data files.
#include "read_data_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "aidata_140_to_180_lp.hpp"
#include "model_parsing/aidfmt.hpp"
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/term_names.hpp"
#include "savevll.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Tells two cases apart: a key that is not there gives absent, while a key without a value gives
// without_value. So "recode" alone means 1, and leaving it out means 0.
std::int64_t integer_key(Error_handler& errh, Json_context& json, const Json_value* node, std::string_view key,
                         std::int64_t without_value, std::int64_t absent) {
  std::int64_t v = absent;
  get_value_from_jptr_integer_i8b_by_key(errh, json, node, key, v,
                                         {.replacement = without_value, .default_value = absent});
  return v;
}

// A filter value: an integer (an integral real included) or a text.
struct Filter_value {
  bool given = false;
  // Decides which of the two values below counts: number stays 0 for a text, and text stays empty
  // for a number.
  bool is_text = false;
  double number = 0.0;
  std::string text;
};

Filter_value filter_value(const Json_value* node) {
  Filter_value f;
  if (node == nullptr) return f;
  f.given = true;
  std::string t(without_surrounding_blanks(json_scalar_text(node)));
  double v = 0.0;
  bool error = true;
  to_value_real_wp(t, v, &error);
  // "3" and "3.0" both give the number 3, whereas "3.5" goes on as a text.
  if (!error && std::isfinite(v) && v == std::trunc(v)) {
    f.number = v;
    return f;
  }
  // One pair of equal quotes is removed. The size test keeps a lone quote character from being
  // taken for both ends of a pair.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) t = t.substr(1, t.size() - 2);
  f.is_text = true;
  f.text = t.substr(0, std::min<std::size_t>(t.size(), 24));
  return f;
}

}  // namespace

// Puts the "factor_labels" of each integer-coded variable into the level table, where the position
// in the list is the level number: with labels 10, 20, 40, the value 40 is level 3. It must run
// before records are read, because rddata allocates this table only when it finds none, and
// level_lookup_build indexes what is in it.
void l_get_supplied_numeric_levels(Error_handler& errh, Json_context& json, const Json_value* dataset, Core_data& core) {
  Level_label_tables& ll = core.level_labels;
  const Json_value* variables = json_find_child(dataset, "variables");
  if (variables == nullptr) {
    report_json_error(errh, {.key = "variables", .code = rje_missing_key, .json = &json, .node = dataset});
    return;
  }
  ll.level_values.allocate(1, std::max(ll.l, core.data_fields.lread));
  const auto& fldfac = core.data_fields.fldfac;
  const auto& first = core.data_fields.first_field;
  for (std::int64_t j = 1; j <= variables->child_count() && j <= first.ubound(); ++j) {
    const std::int64_t f = first(j);
    if (f > fldfac.ubound()) continue;
    const std::int64_t c = fldfac(f);
    // Only a field with a positive code has a column in the label tables, and only columns of
    // integer labels take their levels from here.
    if (c <= 0 || c > ll.l || ll.fllkey(5, c) != label_kind_integer) continue;
    Array1<std::int64_t> values;
    bool found = false;
    get_value_from_jptr_integer_1d_by_key(errh, json, variables->child(j), "factor_labels", values, {.found = &found});
    if (errh.terminate) return;
    if (found) ll.level_values(c).values = std::move(values);
  }
  parse_any_json_errors(errh, json);
}

namespace {

// The header marker of "rskip": the first word of the given text, up to and
// including the first blank after its first character, or its first 20
// characters when it holds no blank.
std::string header_marker(std::string_view text) {
  // "ID weight" gives "ID " with its blank, so a line holding "IDENT" does not match. The search
  // starts at the second character, so a blank in front of the word is kept as part of the marker.
  const std::size_t blank = text.size() > 1 ? text.find(' ', 1) : std::string_view::npos;
  if (blank == std::string_view::npos) return std::string(text.substr(0, 20));
  return std::string(text.substr(0, blank + 1));
}

// Passes over every line up to and including the rskip-th one that holds the
// marker among its first 100 characters; returns the lines passed over. When
// the file ends first, reading starts again from the top with a warning.
std::int64_t skip_header_blocks(Error_handler& errh, std::int32_t unit, std::int64_t rskip, const std::string& marker,
                                const std::string& name) {
  std::string line;
  std::int64_t lines = 0;
  for (std::int64_t found = 0; found < rskip;) {
    if (fu_read_line(unit, line) != fu_ok) {
      // The rewind and the returned 0 belong together: the file is back at its first line, and no
      // header lines are counted as passed over.
      fu_rewind(unit);
      eht_add(errh, concat({"failed to find ", std::to_string(rskip), " header blocks in to skip in ", name}),
              etype_warning);
      return 0;
    }
    ++lines;
    // A line counts once, however often the marker occurs in it.
    if (std::string_view(line).substr(0, 100).find(marker) != std::string_view::npos) ++found;
  }
  return lines;
}

// The lines of a file (a last line without its end counts), or 0 when it
// cannot be read. Only a regular file is counted: a device or a pipe may
// never end (a file name of /dev/zero must still reach the reader's line
// limit, not hang here).
std::int64_t count_text_lines(const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec) || ec) return 0;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return 0;
  std::vector<char> buffer(std::size_t{1} << 20);
  std::int64_t lines = 0;
  // Starting from a line end makes an empty file count 0 lines. For "a" and "b" with no line end
  // after the b, one line end is found and the last character adds the second line.
  char last = '\n';
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) {
    const char* end = buffer.data() + got;
    // The loop's ++lines runs only after a line end has been found, since the break leaves before
    // it; the tail of a block is thus not counted here.
    for (const char* p = buffer.data(); p < end; ++lines) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
      ++p;
    }
    last = buffer[got - 1];
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return 0;
  return lines + (last != '\n' ? 1 : 0);
}

}  // namespace

// Runs the data phase in a fixed order: empty the store, find the data source, work out the column
// skips, read the options, open the files, take over the supplied levels, then run the record
// loop, which gets all of this through loop. Every step that fails returns at once, so the record
// loop is entered only with complete settings.
void read_data_file(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                    const Json_value* dataset, Core_data& core, const Read_data_file_args& args) {
  Data_store& store = core.data_store;
  dst_reset(store);
  Frame frame(errh, "READ_DATA_FILE");
  // With a host dataset the number of rows is known now, so the store can be given its size;
  // otherwise it starts without one. A file may be named as well, and then the records come from
  // the file.
  const bool host = udst_size(core.datasets) > 0;
  if (host) {
    const User_dataset& d = udst_dataset(core.datasets, 1);
    // Rows hold LBIN values: a matrix as wide as the dataset would only be trimmed again.
    dst_initialise(store, errh, d.info.number_of_observations,
                   core.fit_job.lbin > 0 ? core.fit_job.lbin : d.info.number_of_variables);
  } else {
    dst_initialise(store, errh);
  }
  if (errh.terminate) return;

  const Json_value* df = json_find_child(root, "data_file");
  if (df == nullptr && !host) {
    report_json_error(errh, {.key = "data_file", .code = rje_missing_key, .json = &json, .node = root});
    return;
  }
  std::string name;
  bool named = false;
  if (df != nullptr) get_value_from_jptr_string_by_key(errh, json, df, "name", name, {.found = &named});
  if (errh.terminate) return;
  if (!named && !host) {
    report_json_error(errh, {.key = "name", .path = "data_file", .code = rje_missing_key, .json = &json, .node = df});
    return;
  }
  const std::int64_t lread = core.data_fields.lread;
  const std::int64_t lbin = core.fit_job.lbin;

  // Column numbers: the fields a text record passes over before a variable.
  const Json_value* variables = json_find_child(dataset, "variables");
  if (variables == nullptr) {
    report_json_error(errh, {.key = "variables", .code = rje_missing_key, .json = &json, .node = dataset});
    return;
  }
  // A variable's skip belongs before its first field, whatever the groups before it.
  std::vector<std::int64_t> field_skips(static_cast<std::size_t>(std::max<std::int64_t>(lread, 0) + 1), 0);
  const auto& first_field = core.data_fields.first_field;
  std::int64_t previous = 0, previous_group = 1;
  for (std::int64_t j = 1; j <= std::min(variables->child_count(), lread); ++j) {
    const Json_value* v = variables->child(j);
    // A variable is expected right after the fields of the one before. A variable at column 5 with
    // a group of 4 makes the next one expected at column 9; if that one says 12, fields 9 to 11
    // are skipped and its entry is 3.
    const std::int64_t expected = j == 1 ? 1 : previous + previous_group;
    const std::int64_t column = integer_key(errh, json, v, "column_number", expected, expected);
    if (column < 1 || column > max_record_fields) {
      eht_add(errh, {.message = "column_number " + std::to_string(column) + " of variable " + std::to_string(j) +
                                " is outside 1 to " + std::to_string(max_record_fields),
                     .ecode = 6});
      return;
    }
    if (column != expected) {
      eht_add(errh, "data fields " + std::to_string(expected) + ":" + std::to_string(column - 1) + " skipped", 1);
      const std::int64_t f = j <= first_field.ubound() ? first_field(j) : j;
      if (f >= 1 && f <= lread) field_skips[std::size_t(f)] = column - expected;
    }
    previous = column;
    previous_group = integer_key(errh, json, v, "group", 1, 1);
    if (errh.terminate) return;
  }

  Record_loop_args loop{.data_from_file = named, .data_file_name = name,
                        .missing_response_prohibited = args.missing_response_prohibited,
                        .grid_state = args.grid_state, .row_column = args.row_column,
                        .column_column = args.column_column, .section_column = args.section_column,
                        .stored_record_folds = args.stored_record_folds, .left_out_fold = args.left_out_fold,
                        .comm = &comm, .file_root = args.file_root};
  loop.field_skips = std::move(field_skips);
  std::int64_t print = 0, save = 0, skip = 0, rskip = 0;
  std::string format, type, marker;
  if (df != nullptr) {
    loop.recode = integer_key(errh, json, df, "recode", 1, 0);
    loop.record_limit = integer_key(errh, json, df, "rrec", -1, 0);
    print = integer_key(errh, json, df, "print", 1, 0);
    skip = integer_key(errh, json, df, "skip", 0, 0);
    rskip = integer_key(errh, json, df, "rskip", 0, 0);
    if (rskip > 0) {
      bool found = false;
      get_value_from_jptr_string_by_key(errh, json, df, "rskip_marker", marker, {.found = &found});
      if (errh.terminate) return;
      marker = header_marker(marker);
      // An empty marker has to be refused: it would be found in every line, and the first rskip
      // lines would pass for header blocks.
      if (!found || marker.empty()) {
        report_json_error(errh, {.key = "rskip_marker", .path = "data_file", .code = rje_missing_key, .json = &json,
                                 .node = df});
        return;
      }
    }
    get_value_from_jptr_string_by_key(errh, json, df, "format", format);
    get_value_from_jptr_string_by_key(errh, json, df, "type", type);
    // When the job writes no files the key is not read at all, so save stays 0 and no binary copy
    // is made.
    if (args.output_to_file) save = integer_key(errh, json, df, "save", 3, 0);
    if (errh.terminate) return;

    // The filter.
    if (const Json_value* filter = json_find_child(df, "filter")) {
      std::int64_t factor = 0;
      bool found = false, by_number = false;
      get_factor_id_from_jptr(errh, comm, json, filter, core.factors.nfact, core.factors.facnam, factor,
                              {.found = &found, .was_number = &by_number});
      if (errh.terminate) return;
      // A filter that names no variable would leave every record in, or
      // test another field, and the fit would look as asked for: a number
      // outside the data's variables, or a name of no factor, ends the job.
      const std::int64_t variables_count = core.data_fields.first_field.ubound();
      // This comes before the test of found, so that a number out of range gets the message that
      // states the valid range.
      if (by_number && (factor < 1 || factor > variables_count)) {
        eht_add(errh, {.message = "the data_file filter " + std::to_string(factor) +
                                  " is not a variable number: the variables are numbered 1 to " +
                                  std::to_string(variables_count) + "; give the filter variable's name or its number",
                       .ecode = 6});
        return;
      }
      if (!found) {
        eht_add(errh, {.message = "the data_file filter " +
                                  std::string(without_surrounding_blanks(json_scalar_text(filter))) +
                                  " is not the name of a variable; give the name or the number of the filter variable",
                       .ecode = 6});
        return;
      }
      if (found && factor >= 1) {
        const auto& first = core.data_fields.first_field;
        // A variable is tested in its first field. The other arm is reached only by name, since a
        // number above the variable count was refused above; such a factor takes its field from
        // the interaction table.
        loop.filter_field = factor <= first.ubound() ? first(factor) : core.factors.inter(inter_column, factor) + 1;
        if (loop.filter_field < 1 || loop.filter_field > lbin) loop.filter_field = 0;
      }
      const Filter_value ex = filter_value(json_find_child(df, "exclude"));
      const Filter_value se = filter_value(json_find_child(df, "select"));
      // There is room for only one text, with a flag for its sense, so two different texts cannot
      // both be kept. A text in one key and a number in the other go together, for example select
      // "A" with exclude 3.
      if (ex.is_text && se.is_text && ex.text != se.text) {
        eht_add(errh, {.message = "both exclude and select have been supplied as strings, only one can be a string",
                       .etype = 4, .terminate = true});
        return;
      }
      if (se.is_text || ex.is_text) {
        loop.filter_text = se.is_text ? se.text : ex.text;
        loop.filter_text_length = static_cast<std::int64_t>(loop.filter_text.size());
        // The text excludes only when it came from "exclude" alone; if both keys hold the same
        // text, it selects.
        loop.filter_text_excludes = !se.is_text;
      }
      if (!ex.is_text) loop.exclude_value = ex.number;
      if (!se.is_text) loop.select_value = se.number;
    }
  }

  if (!without_surrounding_blanks(format).empty()) {
    // The format is parsed here, before any file is opened, so a bad one ends the job without
    // leaving a unit behind.
    aidfmt(errh, format, loop.fmt, lread, static_cast<std::int64_t>(format.size()));
    if (errh.terminate) return;
    loop.has_format = true;
  }
  loop.csv = without_surrounding_blanks(type) == "ft_csv";

  // Storage: a scratch store for file data when asked for.
  if (named) {
    bool in_core = true;
    get_value_from_jptr_logical_by_key(errh, json, df, "noscratch", in_core, {.default_value = true});
    if (errh.terminate) return;
    store.in_core = in_core;
    store.scratch_unit = -1;
    if (!in_core) {
      // Errors from opening the scratch file go to a handler of their own, so the job reports the
      // single message below in their place.
      Error_handler quiet;
      std::string scratch_folder;
      split_file_path(args.tmp_file_root, &scratch_folder);
      if (scratch_folder.empty()) scratch_folder = ".";
      if (!dst_open_scratch(store, quiet, scratch_folder, lbin)) {
        // The store was already marked as being on scratch; the mark is taken back, so that it
        // does not point to a unit that was not opened.
        store.in_core = true;
        store.scratch_unit = -1;
        eht_add(errh, {.message = "error opening the scratch data file", .ecode = 2});
        return;
      }
    }
  }

  std::int32_t data_unit = -1, save_unit = -1, echo_unit = 0;
  std::string folder;
  split_file_path(args.file_root, &folder);
  if (named) {
    std::string extension;
    split_file_path(name, nullptr, nullptr, &extension);
    to_upper_case(extension);
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    // The extension alone decides between binary and text, whatever "type" says. A CSV extension
    // and the type "ft_csv" have the same effect, and either is enough.
    if (extension == "BIN" || extension == "SRS") {
      loop.binary_kind = binary_single;
    } else if (extension == "DBL" || extension == "DPR" || extension == "DRS") {
      loop.binary_kind = binary_double;
    } else if (extension == "CSV") {
      loop.csv = true;
    }
    const bool text = loop.binary_kind == 0;
    // Values -2 and 3 are taken for any file, -1 and 1 only for a text file. A save of 1 with
    // binary data therefore becomes 0, and no copy is made.
    if (save == -2 || (save == 3 && !text) || (text && (save == -1 || save == 1 || save == 3))) {
      loop.save_mode = save;
    } else {
      loop.save_mode = 0;
    }
    const std::string trimmed_name(without_trailing_blanks(name));
    if (text) {
      eht_add(errh, concat({"reading ", name, " as FREE FORMAT skipping ", std::to_string(skip), " lines"}), 1);
      if (rskip > 0) {
        eht_add(errh, concat({"and all lines up to and including ", to_ordinal_integer_i8b(rskip), " instance of \"",
                              marker, "\""}),
                etype_continuation);
      }
    }
    if (fu_open_new_unit(data_unit, {.file = name, .status = "old", .form = text ? "formatted" : "unformatted",
                                     .action = "read"}) != fu_ok) {
      eht_add(errh, {.message = "unable to open file " + trimmed_name + " for reading", .ecode = 2});
      return;
    }
    // The marker takes precedence: when rskip is given, the plain skip count is not applied.
    if (text && rskip > 0) {
      loop.header_lines = skip_header_blocks(errh, data_unit, rskip, marker, trimmed_name);
    } else if (text) {
      std::string header;
      for (std::int64_t k = 1; k <= skip; ++k) {
        if (fu_read_line(data_unit, header) != fu_ok) {
          fu_close(data_unit);
          eht_add(errh, {.message = "unable to skip " + std::to_string(skip) + " lines in " + trimmed_name, .ecode = 2});
          return;
        }
      }
      loop.header_lines = skip;
    } else {
      if (core.fit_job.pedigree_flag && loop.recode == 0)
        eht_add(errh, "check if you need the recode qualifier (needed if data file has pedigree identifiers)", 3);
      if (loop.binary_kind == binary_single) eht_add(errh, "reading " + name + " as BINARY SINGLE PRECISION", 1);
      if (core.level_labels.l >= 1) eht_add(errh, "the !A qualifier is ignored when reading binary data", 3);
    }
    // A text file holds about one record a line: the store is sized once
    // from the lines after the header instead of growing by copies.
    if (text && !host && store.in_core && lbin > 0) {
      // The count opens the file separately, so the position of data_unit after the header does
      // not move. It is only an estimate for sizing the store: a count of 0, as for a pipe, just
      // leaves out the reservation.
      const std::int64_t lines = count_text_lines(name) - loop.header_lines;
      if (lines > 0) dst_reserve(store, lbin, lines);
    }
    loop.data_unit = data_unit;
    if (loop.save_mode != 0) {
      // The sign of the mode picks the precision of the copy: negative modes write double,
      // positive ones single.
      const bool dbl = loop.save_mode == -2 || loop.save_mode == -1;
      const std::string copy = concatenate_file_path(folder, dbl ? "tvqdata.dbl" : "tvqdata.bin");
      // Replaced, not opened over: a shorter copy must not keep an old file's tail.
      if (fu_open_new_unit(save_unit, {.file = copy, .status = "replace", .form = "unformatted", .action = "write"}) !=
          fu_ok) {
        // Failing to open the copy does not stop the job; the mode is cleared so that the record
        // loop has no copy to write.
        save_unit = -1;
        loop.save_mode = 0;
      }
      loop.save_unit = save_unit;
    }
  }
  // New units are numbered from -10 down; -1 stands for none.
  Unit_guard data_guard(data_unit);
  if (data_unit == -1) data_guard.release();
  Unit_guard save_guard(save_unit);
  if (save_unit == -1) save_guard.release();

  // Like the binary copy, the transformed-data file is a file of the job's
  // results: written only when the job writes files at all.
  if (print != 0 && args.output_to_file) {
    const std::string tvp = args.file_root + ".tvp";
    std::int32_t u = -1;
    // Every print value rewrites the file whole (an "unknown" open would keep an old tail).
    if (fu_open_new_unit(u, {.file = tvp, .status = "replace", .action = "write"}) == fu_ok) {
      echo_unit = u;
      eht_add(errh, "transformed data will be written to " + tvp, 2);
      loop.echo_unit = echo_unit;
      // Chooses the range of columns to write: print = 5 gives 5 to lbin, print = -3 gives 1 to 3,
      // and 1 or 2 gives all of them.
      loop.echo_first = print > 2 ? print : 1;
      loop.echo_last = print < 0 ? -print : lbin;
    } else {
      // The message does not terminate: the fit goes on with echo_unit at 0, which here means that
      // there is no echo file.
      eht_add(errh, {.message = "not writing the transformed data to file as the file " + tvp + " already exists",
                     .etype = 3, .ecode = 2, .terminate = false});
    }
  }
  Unit_guard echo_guard(echo_unit);
  if (echo_unit == 0) echo_guard.release();

  // Must come before the record loop, so that values in the data meet the supplied levels and keep
  // their numbers instead of being numbered in the order they turn up.
  l_get_supplied_numeric_levels(errh, json, dataset, core);
  if (errh.terminate) return;
  Record_loop_counts counts;
  aidata_140_to_180_lp(errh, core, loop, counts);
  if (!errh.terminate && args.output_to_file && named && loop.binary_kind != 0) {
    // The guard gives up the unit before it is closed by hand, so that the two do not both act on
    // it. The level file is written after the loop, once the levels met in the data are known.
    data_guard.release();
    fu_close(data_unit);
    savevll(errh, core, true, args.file_root + ".vll");
  } else if (!errh.terminate && args.output_to_file && named && loop.save_mode + args.residuals > 0) {
    savevll(errh, core, false, args.file_root + ".vll");
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
