// aiopenrsv: opens the fit's restart file <base>.rsv on unit 16 for the whole
// fit. A named restart file to continue from is copied into it; a new, empty
// restart file takes the content of the restart file this object used last.
// Files other than <base>.rsv are only read.
#include "file_units.hpp"
#include "string_utilities.hpp"
#include "variance_parameters/restart_files.hpp"
#include "variance_parameters/restart_files_internal.hpp"

namespace tarvex {

namespace {

using namespace restart_detail;

// The longest line the copy keeps; the widest line of the layout (the value
// block) is exactly this long.
constexpr std::size_t copy_line_length = 120;

// Copies the file open on `unit` line by line to the end of unit 16, lines
// cut to copy_line_length and their trailing blanks removed.
void f_copy_file(std::int32_t unit) {
  std::string line;
  for (;;) {
    if (fu_read_line(unit, line) != fu_ok) break;
    if (line.size() > copy_line_length) line.resize(copy_line_length);
    fu_write_text(unit_rsv, without_trailing_blanks(line));
  }
}

// Opens `name` for reading on a new unit; true on success.
bool open_for_reading(std::string_view name, std::int32_t& unit) {
  Fu_inquiry q;
  if (fu_inquire_file(name, q) != fu_ok || !q.exists || q.opened) return false;
  return fu_open_new_unit(unit, {.file = name, .status = "old", .action = "read"}) == fu_ok;
}

// True when unit 16 holds no line with text.
bool rsv_is_empty() {
  fu_rewind(unit_rsv);
  std::string line;
  for (;;) {
    if (fu_read_line(unit_rsv, line) != fu_ok) return true;
    if (!is_all_blank(line)) return false;
  }
}

}  // namespace

void aiopenrsv(Error_handler& errh, std::string_view base, std::string& last_rsv_name, std::string& continuation_name) {
  Frame frame(errh, "AIOPENRSV");
  const std::string n = std::string(without_trailing_blanks(base)) + ".rsv";
  if (fu_open(unit_rsv, {.file = n, .status = "unknown", .form = "formatted"}) != fu_ok) {
    eht_add(errh, {.message = "failed to open .rsv file: " + n, .etype = etype_error, .terminate = true});
    return;
  }
  const std::string named(without_trailing_blanks(continuation_name));
  if (named != n && named.find(".rsv") != std::string::npos) {
    std::int32_t unit = 0;
    if (open_for_reading(named, unit)) {
      f_copy_file(unit);  // the first write cuts what the file held
      fu_close(unit);
    }
  }
  fu_rewind(unit_rsv);
  if (!last_rsv_name.empty() && rsv_is_empty() && last_rsv_name != n) {
    std::int32_t unit = 0;
    if (open_for_reading(last_rsv_name, unit)) {
      continuation_name = last_rsv_name;
      fu_rewind(unit_rsv);
      f_copy_file(unit);
      fu_close(unit);
    }
  }
  last_rsv_name = n;
  fu_rewind(unit_rsv);
}

}  // namespace tarvex
