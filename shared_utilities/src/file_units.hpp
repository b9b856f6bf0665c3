// Numbered file units: the file layer every reader and writer of the library
// goes through. A unit is a 4-byte integer naming an open file; 5, 6 and 0 are
// standard input, output and error and are always connected. A caller either
// fixes a unit (a small non-negative number such as 7 for the listing) or asks
// for a new one, numbered from fu_first_new_unit up so that it never equals a
// fixed unit. New units are positive: callers keep -1 for "no unit" and take
// a unit below 0 as not open.
//
// Files are formatted (lines of text: records end at a line feed, a carriage
// return before it is dropped) or unformatted (binary records). Access is
// sequential, or direct with fixed-length records. Every operation returns an
// outcome code: 0 success, fu_end_of_file or fu_end_of_record (negative), or
// a positive error code; nothing throws and nothing is reported on an error
// handler here, the callers decide.
//
// Unformatted sequential records are framed by a 4-byte little-endian signed
// length before and after the payload. A payload longer than
// fu_max_subrecord_length is split into subrecords framed the same way; the
// leading marker of every subrecord but the last and the trailing marker of
// every subrecord but the first are negated. Lengths read from a file above
// fu_unchecked_record_bytes are checked against the bytes the file still holds
// before anything is allocated; shorter ones are found out by the short read.
//
// The unit table is process-wide, as units are names shared by every routine
// of a job; it is guarded by a mutex. With it the layer keeps the register of
// the files its opens created, which the clean-up of result files consults. It is created on first use, never at load
// time. Names that are empty or hold a NUL byte are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fortran_format.hpp"
#include "text_output.hpp"

namespace tarvex {

inline constexpr std::int32_t fu_stdin_unit = 5;
inline constexpr std::int32_t fu_stdout_unit = 6;
inline constexpr std::int32_t fu_stderr_unit = 0;

// Outcome codes.
inline constexpr std::int64_t fu_ok = 0;
inline constexpr std::int64_t fu_end_of_file = -1;
inline constexpr std::int64_t fu_end_of_record = -2;
inline constexpr std::int64_t fu_err_os = 5000;             // the operating system refused
inline constexpr std::int64_t fu_err_bad_option = 5001;     // an open setting unknown or contradictory
inline constexpr std::int64_t fu_err_bad_name = 5002;       // empty file name or one holding a NUL byte
inline constexpr std::int64_t fu_err_not_connected = 5003;  // the unit is not open
inline constexpr std::int64_t fu_err_already_open = 5004;   // the file is open on another unit
inline constexpr std::int64_t fu_err_wrong_mode = 5005;     // form, access or action forbids the operation
inline constexpr std::int64_t fu_err_format = 5006;         // a format refused or a value that does not read
inline constexpr std::int64_t fu_err_corrupt = 5007;        // a record's markers disagree
inline constexpr std::int64_t fu_err_record_number = 5008;  // direct access: no such record
inline constexpr std::int64_t fu_err_record_length = 5009;  // direct access: payload longer than the record length
inline constexpr std::int64_t fu_err_no_memory = 5010;
inline constexpr std::int64_t fu_err_truncated = 5011;      // the file ends inside a record

// Record lengths up to this many bytes are read without asking the file's size.
inline constexpr std::int64_t fu_unchecked_record_bytes = std::int64_t{1} << 20;

// The largest payload of one subrecord of an unformatted sequential file.
inline constexpr std::int64_t fu_max_subrecord_length = 2147483639;

// Settings of an open. Texts are matched without regard to case or trailing
// blanks: status "old", "new", "replace", "scratch", "unknown"; access
// "sequential", "direct"; form "formatted", "unformatted" (default: formatted
// for sequential access, unformatted otherwise); position "asis", "rewind",
// "append"; action "read", "write", "readwrite". recl is the record length in
// bytes, required for direct access. A scratch file has no name: it is created
// in the folder that `file` names (the temporary folder when `file` is empty)
// and is gone when closed.
struct Fu_open_spec {
  std::string_view file;
  std::string_view status = "unknown";
  std::string_view access = "sequential";
  std::optional<std::string_view> form;
  std::string_view position = "asis";
  std::string_view action = "readwrite";
  std::optional<std::int64_t> recl;
};

// Connects the unit (>= 0) to the file; a unit that is open is closed first.
std::int64_t fu_open(std::int32_t unit, const Fu_open_spec& spec);
// The first number of the new units; fixed units stay below it.
inline constexpr std::int32_t fu_first_new_unit = 10000;
// Connects a new unit to the file and writes its number into `unit` (unchanged on failure).
std::int64_t fu_open_new_unit(std::int32_t& unit, const Fu_open_spec& spec);
// status "keep" (default) or "delete". Closing 5, 6 or 0 flushes it and
// reconnects it to its standard stream. Closing a unit that is not open does nothing.
std::int64_t fu_close(std::int32_t unit, std::string_view status = "keep");
bool fu_is_open(std::int32_t unit);

struct Fu_inquiry {
  bool exists = false;
  bool opened = false;       // connected to a unit of this process
  std::int32_t unit = -1;    // that unit, when opened
  std::int64_t size = -1;    // bytes, when the file exists
};
// Inquiry by name; fails only for a name that is empty or holds a NUL byte.
std::int64_t fu_inquire_file(std::string_view file, Fu_inquiry& result);

// Deletes the file only when an open of this layer, in this process, created
// it or discarded its content (status "replace"), the file under that name
// is still that one, and no unit holds it open; true when it was deleted.
// A file the library did not write is never touched.
bool fu_delete_created_file(std::string_view file);
// Deletes, as fu_delete_created_file does, every file of the register that
// lies directly in `folder` ("" the working folder) and whose name (without
// the folder) `wanted` accepts; the count deleted.
std::int64_t fu_delete_created_files_in(std::string_view folder, bool (*wanted)(std::string_view name));

std::int64_t fu_rewind(std::int32_t unit);
std::int64_t fu_flush(std::int32_t unit);
// Bytes from the current position to the end of the file (for checking
// sizes read from the file before allocating).
std::int64_t fu_remaining_bytes(std::int32_t unit, std::int64_t& bytes);

// ---- formatted output ----

// The text; the line is ended unless advance is false.
std::int64_t fu_write_text(std::int32_t unit, std::string_view text, bool advance = true);
// The items written by the edit-descriptor format; "/" ends lines within it.
std::int64_t fu_write_formatted(std::int32_t unit, std::string_view format,
                                const std::vector<Fortran_value>& items, bool advance = true);
// A free-form line: one blank before the first item; no items gives an empty line.
std::int64_t fu_write_list(std::int32_t unit, const std::vector<Fortran_value>& items);
// Ends the current line (an empty line when nothing was written since the last end).
std::int64_t fu_end_line(std::int32_t unit);

// ---- formatted input ----

// The rest of the current line (the whole next line when none is part-read);
// the unit moves to the next line.
std::int64_t fu_read_line(std::int32_t unit, std::string& line);
// Up to n characters of the current line without moving to the next line.
// Returns 0 when n characters were read (the line continues), fu_end_of_record
// when the line ended first (the text is padded with blanks to n and the unit
// moves to the next line) and fu_end_of_file when there is no line. `count`
// receives the number of characters taken from the line.
std::int64_t fu_read_chars(std::int32_t unit, std::size_t n, std::string& text, std::size_t& count);
// A free-form read of n values as texts, from the current position over as
// many lines as needed; the rest of the last line is skipped. Values are
// separated by blanks or commas; a quoted value ('...' or "...") keeps its
// blanks and loses its quotes; a "/" ends the read early, leaving fewer than n values.
std::int64_t fu_read_list(std::int32_t unit, std::size_t n, std::vector<std::string>& values);

// ---- unformatted sequential records ----

std::int64_t fu_write_record(std::int32_t unit, std::span<const std::uint8_t> payload);
// The next record's payload; the unit moves past it.
std::int64_t fu_read_record(std::int32_t unit, std::vector<std::uint8_t>& payload);

// ---- direct access ----

// Record `record` (from 1); a shorter payload is padded with zero bytes.
std::int64_t fu_write_direct(std::int32_t unit, std::int64_t record,
                             std::span<const std::uint8_t> payload);
// The record length's bytes of record `record`; fu_err_record_number beyond the file's end.
std::int64_t fu_read_direct(std::int32_t unit, std::int64_t record, std::vector<std::uint8_t>& payload);

// A payload under construction: values appended little-endian, as records hold them.
class Fu_record_builder {
 public:
  void put_i32(std::int32_t v);
  void put_i64(std::int64_t v);
  void put_f64(double v);
  void put_text(std::string_view text);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads values in order from a payload; every getter returns false (and
// leaves the value unchanged) when the payload holds too few bytes.
class Fu_record_reader {
 public:
  explicit Fu_record_reader(std::span<const std::uint8_t> payload) : p_(payload) {}
  bool get_i32(std::int32_t& v);
  bool get_i64(std::int64_t& v);
  bool get_f64(double& v);
  bool get_text(std::size_t n, std::string& text);
  std::size_t remaining() const { return p_.size() - pos_; }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// A Text_output that writes to the units of this layer, so printers given
// it reach files opened here as well as units 6 and 0.
Text_output unit_text_output();

// Closes the unit when the scope is left, unless released: files opened by a
// routine are closed on every way out.
class Unit_guard {
 public:
  explicit Unit_guard(std::int32_t unit) : unit_(unit) {}
  ~Unit_guard() {
    if (armed_) fu_close(unit_);
  }
  void release() { armed_ = false; }
  Unit_guard(const Unit_guard&) = delete;
  Unit_guard& operator=(const Unit_guard&) = delete;

 private:
  std::int32_t unit_;
  bool armed_ = true;
};

namespace detail {
// fu_write_record with a smaller subrecord limit, so the subrecord layout can
// be checked without writing gigabytes.
std::int64_t fu_write_record_limited(std::int32_t unit, std::span<const std::uint8_t> payload,
                                     std::int64_t max_subrecord);
}  // namespace detail

}  // namespace tarvex
