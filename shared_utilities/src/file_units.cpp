// The unit table and the operations on units (see file_units.hpp).
//
// Each unit holds a C stream opened from a POSIX descriptor (close-on-exec).
// A sequential write cuts the file after the current position once after
// every positioning (open, rewind, read), so that the record written becomes
// the file's last, as sequential files behave. Formatted reads take whole
// lines from the stream; a line read in pieces is kept on the unit until its
// end is reached. A stream switching between reading and writing is
// repositioned in between, as C streams require.
#include "file_units.hpp"
#include "file_line_limit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

enum class Last_op { none, read, write };

struct Unit_state {
  std::FILE* fp = nullptr;
  bool owns = true;  // false for the standard streams
  std::string path;
  bool has_id = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool formatted = true;
  bool direct = false;
  bool can_read = true;
  bool can_write = true;
  std::int64_t recl = 0;
  bool scratch = false;
  // The key of this file in the table's register of created files, when the
  // open created it or discarded its content.
  std::string created_key;
  // An earlier file opened over, neither created nor emptied by the open nor
  // positioned at its end: it goes on the register once a sequential write
  // cuts it at its start, for then its whole content is this process's own.
  bool registers_when_rewritten = false;
  // A line read in pieces: its text and the next position in it.
  std::string record;
  std::size_t pos = 0;
  bool in_record = false;
  bool cut_done = false;
  Last_op last = Last_op::none;
  // Direct access: the byte offset that follows the last record written, so
  // that consecutive records are written without a seek (a seek flushes).
  std::int64_t direct_next = -1;
};

// A file this layer created (or whose content an open discarded), by its
// canonical path, with the identity it had then: a clean-up deletes only
// files found here, so a user's file that merely shares a result file's name
// is never lost.
struct Created_file {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Unit_table {
  std::mutex mutex;
  std::map<std::int32_t, Unit_state> units;
  std::map<std::string, Created_file> created;
};

// The canonical path of an existing file; empty when it cannot be resolved.
std::string canonical_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Unit_table& table() {
  static Unit_table t;
  return t;
}

bool is_standard_unit(std::int32_t unit) {
  return unit == fu_stdin_unit || unit == fu_stdout_unit || unit == fu_stderr_unit;
}

Unit_state standard_state(std::int32_t unit) {
  Unit_state s;
  s.owns = false;
  s.fp = unit == fu_stdin_unit ? stdin : (unit == fu_stdout_unit ? stdout : stderr);
  s.can_read = unit == fu_stdin_unit;
  s.can_write = unit != fu_stdin_unit;
  return s;
}

// The unit's state, the standard units being connected on first use; null
// when the unit is not open. The table's mutex is held by the caller.
Unit_state* find_unit(Unit_table& t, std::int32_t unit) {
  auto it = t.units.find(unit);
  if (it != t.units.end()) return &it->second;
  if (is_standard_unit(unit)) return &t.units.emplace(unit, standard_state(unit)).first->second;
  return nullptr;
}

std::string normalised(std::string_view text) {
  std::string s(without_surrounding_blanks(text));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool name_acceptable(std::string_view file) {
  return !file.empty() && file.find('\0') == std::string_view::npos;
}

// Prepares the stream for reading: C streams need a positioning call between
// writing and reading.
bool prepare_read(Unit_state& s) {
  if (s.last == Last_op::write) {
    if (std::fflush(s.fp) != 0) return false;
    if (s.owns) std::fseek(s.fp, 0, SEEK_CUR);
  }
  s.last = Last_op::read;
  s.cut_done = false;
  return true;
}

// Puts the unit's file on the register, as the identity it had when opened.
void register_created(Unit_table& t, Unit_state& s) {
  std::string key = canonical_path(s.path);
  if (key.empty()) return;
  t.created[key] = Created_file{.dev = s.dev, .ino = s.ino};
  s.created_key = std::move(key);
  s.registers_when_rewritten = false;
}

// Prepares the stream for writing; a sequential file is cut after the current
// position on the first write after a positioning. A file that was opened over
// and is cut at its start is registered (its earlier content is gone).
bool prepare_write(Unit_table& t, Unit_state& s) {
  if (s.last == Last_op::read && s.owns) std::fseek(s.fp, 0, SEEK_CUR);
  s.last = Last_op::write;
  s.in_record = false;
  s.record.clear();
  s.pos = 0;
  if (s.owns && !s.direct && !s.cut_done) {
    if (std::fflush(s.fp) != 0) return false;
    const off_t here = ftello(s.fp);
    if (here < 0 || ftruncate(fileno(s.fp), here) != 0) return false;
    s.cut_done = true;
    if (here == 0 && s.registers_when_rewritten) register_created(t, s);
  }
  return true;
}

// The next line without its line end: fu_ok, fu_end_of_file, fu_err_os on a
// failed read, fu_err_no_memory when the line cannot be held and
// fu_err_line_too_long past fu_max_line_length characters (the rest of that
// line stays unread). The line is taken in blocks, so a file without line
// ends (a device, a binary file) costs no more than the limit. Callers hold
// the unit table's lock, so the stream is read without locking each byte.
std::int64_t read_raw_line(Unit_state& s, std::string& line) {
  line.clear();
  constexpr std::size_t block = 65536;
  char buffer[block];
  bool any = false, ended = false;
  for (;;) {
    std::size_t n = 0;
    int ch = 0;
    while (n < block && (ch = getc_unlocked(s.fp)) != EOF) {
      buffer[n++] = static_cast<char>(ch);
      if (ch == '\n') break;
    }
    if (n == 0 && ch == EOF) {
      if (std::ferror(s.fp) != 0) return errno == ENOMEM ? fu_err_no_memory : fu_err_os;
      if (!any) return fu_end_of_file;
      break;
    }
    any = true;
    ended = buffer[n - 1] == '\n';
    const std::size_t keep = ended ? n - 1 : n;
    if (line.size() + keep > static_cast<std::size_t>(fu_max_line_length)) return fu_err_line_too_long;
    if (!alloc_succeeds([&] { line.append(buffer, keep); })) {
      line.clear();
      return fu_err_no_memory;
    }
    if (ended) break;
    if (ch == EOF) {
      if (std::ferror(s.fp) != 0) return errno == ENOMEM ? fu_err_no_memory : fu_err_os;
      break;
    }
  }
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  return fu_ok;
}

std::int64_t write_bytes(Unit_state& s, const void* data, std::size_t n) {
  if (n > 0 && std::fwrite(data, 1, n, s.fp) != n) return fu_err_os;
  return fu_ok;
}

void put_le32(std::uint8_t* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::int32_t get_le32(const std::uint8_t* in) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return static_cast<std::int32_t>(u);
}

std::int64_t remaining_locked(Unit_state& s, std::int64_t& bytes) {
  bytes = 0;
  if (s.last == Last_op::write && std::fflush(s.fp) != 0) return fu_err_os;
  struct stat st;
  if (fstat(fileno(s.fp), &st) != 0) return fu_err_os;
  const off_t here = ftello(s.fp);
  if (here < 0) return fu_err_os;
  bytes = st.st_size > here ? static_cast<std::int64_t>(st.st_size - here) : 0;
  return fu_ok;
}

struct Parsed_spec {
  int flags = 0;
  bool formatted = true;
  bool direct = false;
  bool scratch = false;
  bool append = false;
  bool unknown = false;  // status "unknown": the file may be an earlier one
  bool can_read = true;
  bool can_write = true;
  std::int64_t recl = 0;
};

std::int64_t parse_spec(const Fu_open_spec& spec, Parsed_spec& p) {
  const std::string status = normalised(spec.status);
  const std::string access = normalised(spec.access);
  const std::string position = normalised(spec.position);
  const std::string action = normalised(spec.action);
  if (access == "SEQUENTIAL") {
    p.direct = false;
  } else if (access == "DIRECT") {
    p.direct = true;
  } else {
    return fu_err_bad_option;
  }
  const std::string form = spec.form ? normalised(*spec.form) : (p.direct ? "UNFORMATTED" : "FORMATTED");
  if (form == "FORMATTED") {
    p.formatted = true;
  } else if (form == "UNFORMATTED") {
    p.formatted = false;
  } else {
    return fu_err_bad_option;
  }
  // Direct access serves binary files only.
  if (p.direct && p.formatted) return fu_err_bad_option;
  if (p.direct) {
    if (!spec.recl || *spec.recl <= 0) return fu_err_bad_option;
    p.recl = *spec.recl;
  }
  if (action == "READ") {
    p.flags = O_RDONLY;
    p.can_write = false;
  } else if (action == "WRITE") {
    p.flags = O_WRONLY;
    p.can_read = false;
  } else if (action == "READWRITE") {
    p.flags = O_RDWR;
  } else {
    return fu_err_bad_option;
  }
  if (status == "OLD") {
  } else if (status == "NEW") {
    if (!p.can_write) return fu_err_bad_option;
    p.flags |= O_CREAT | O_EXCL;
  } else if (status == "REPLACE") {
    if (!p.can_write) return fu_err_bad_option;
    p.flags |= O_CREAT | O_TRUNC;
  } else if (status == "UNKNOWN") {
    p.unknown = true;
    if (p.can_write) p.flags |= O_CREAT;
  } else if (status == "SCRATCH") {
    if (!p.can_write) return fu_err_bad_option;
    p.scratch = true;
  } else {
    return fu_err_bad_option;
  }
  if (position == "APPEND") {
    p.append = true;
  } else if (position != "ASIS" && position != "REWIND") {
    return fu_err_bad_option;
  }
  if (p.direct && p.append) return fu_err_bad_option;
  return fu_ok;
}

// Opens the file and fills `s`; the table's mutex is held.
std::int64_t open_locked(Unit_table& t, const Fu_open_spec& spec, Unit_state& s) {
  Parsed_spec p;
  if (const std::int64_t rc = parse_spec(spec, p); rc != fu_ok) return rc;
  int fd = -1;
  std::string path;
  bool created = false;
  if (p.scratch) {
    // A scratch file goes into the folder named by `file` when one is given.
    std::string pattern;
    if (!spec.file.empty()) {
      if (!name_acceptable(spec.file)) return fu_err_bad_name;
      pattern.assign(spec.file);
    } else {
      const char* dir = std::getenv("TMPDIR");
      pattern = (dir && *dir) ? std::string(dir) : std::string("/tmp");
    }
    pattern += "/tarvex_scratch_XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fu_err_os;
    unlink(pattern.c_str());
  } else {
    if (!name_acceptable(spec.file)) return fu_err_bad_name;
    path.assign(spec.file);
    // An open that may create the file first tries to create it, so that
    // whether this open made the file is known without a race.
    if ((p.flags & O_CREAT) != 0 && (p.flags & O_EXCL) == 0) {
      fd = ::open(path.c_str(), p.flags | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        created = true;
      } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), p.flags | O_CLOEXEC, 0666);
      }
    } else {
      fd = ::open(path.c_str(), p.flags | O_CLOEXEC, 0666);
      created = fd >= 0 && (p.flags & O_EXCL) != 0;
    }
    if (fd < 0) return fu_err_os;
  }
  // A file this open made is removed again when the open fails after all.
  const auto fail = [&](std::int64_t rc) {
    if (created) unlink(path.c_str());
    return rc;
  };
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(fu_err_os);
  }
  for (const auto& [number, other] : t.units) {
    if (other.has_id && other.fp && other.dev == st.st_dev && other.ino == st.st_ino) {
      ::close(fd);
      return fail(fu_err_already_open);
    }
  }
  const char* mode = p.can_read && p.can_write ? "r+" : (p.can_read ? "r" : "w");
  std::FILE* fp = fdopen(fd, mode);
  if (!fp) {
    ::close(fd);
    return fail(fu_err_os);
  }
  if (p.append && std::fseek(fp, 0, SEEK_END) != 0) {
    std::fclose(fp);
    return fail(fu_err_os);
  }
  std::string created_key;
  if (created || (p.flags & O_TRUNC) != 0) {
    created_key = canonical_path(path);
    if (!created_key.empty()) t.created[created_key] = Created_file{.dev = st.st_dev, .ino = st.st_ino};
  }
  s = Unit_state{};
  s.fp = fp;
  s.owns = true;
  s.path = std::move(path);
  s.has_id = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.formatted = p.formatted;
  s.direct = p.direct;
  s.can_read = p.can_read;
  s.can_write = p.can_write;
  s.recl = p.recl;
  s.scratch = p.scratch;
  s.registers_when_rewritten = created_key.empty() && p.unknown && p.can_write && !p.append && !p.direct;
  s.created_key = std::move(created_key);
  return fu_ok;
}

std::int64_t close_locked(Unit_table& t, std::int32_t unit, bool remove) {
  auto it = t.units.find(unit);
  if (it == t.units.end()) return fu_ok;
  Unit_state& s = it->second;
  std::int64_t rc = fu_ok;
  if (s.owns) {
    if (s.fp && std::fclose(s.fp) != 0) rc = fu_err_os;
    s.fp = nullptr;
    if (remove && !s.scratch && !s.path.empty()) {
      if (unlink(s.path.c_str()) != 0) {
        rc = fu_err_os;
      } else if (!s.created_key.empty()) {
        t.created.erase(s.created_key);
      }
    }
  } else if (s.fp) {
    std::fflush(s.fp);
  }
  t.units.erase(it);
  return rc;
}

// Looks a unit up for a formatted or unformatted, sequential or direct
// operation, checking its form, access and action.
std::int64_t usable(Unit_state* s, bool formatted, bool direct, bool reading) {
  if (!s || !s->fp) return fu_err_not_connected;
  if (s->formatted != formatted || s->direct != direct) return fu_err_wrong_mode;
  if (reading ? !s->can_read : !s->can_write) return fu_err_wrong_mode;
  return fu_ok;
}

std::int64_t write_text_locked(Unit_table& t, Unit_state& s, std::string_view text, bool advance) {
  if (!prepare_write(t, s)) return fu_err_os;
  if (const std::int64_t rc = write_bytes(s, text.data(), text.size()); rc != fu_ok) return rc;
  if (advance && std::fputc('\n', s.fp) == EOF) return fu_err_os;
  return fu_ok;
}

// Makes a line current for reading in pieces; fu_end_of_file when there is none.
std::int64_t current_record(Unit_state& s) {
  if (s.in_record) return fu_ok;
  if (!prepare_read(s)) return fu_err_os;
  if (const std::int64_t rc = read_raw_line(s, s.record); rc != fu_ok) return rc;
  s.pos = 0;
  s.in_record = true;
  return fu_ok;
}

void end_record(Unit_state& s) {
  s.in_record = false;
  s.record.clear();
  s.pos = 0;
}

}  // namespace

std::int64_t fu_open(std::int32_t unit, const Fu_open_spec& spec) {
  if (unit < 0) return fu_err_bad_option;
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  close_locked(t, unit, false);
  Unit_state s;
  const std::int64_t rc = open_locked(t, spec, s);
  if (rc != fu_ok) return rc;
  t.units[unit] = std::move(s);
  return fu_ok;
}

std::int64_t fu_open_new_unit(std::int32_t& unit, const Fu_open_spec& spec) {
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::int32_t candidate = fu_first_new_unit;
  while (t.units.count(candidate) != 0) {
    if (candidate == std::numeric_limits<std::int32_t>::max()) return fu_err_bad_option;
    ++candidate;
  }
  Unit_state s;
  const std::int64_t rc = open_locked(t, spec, s);
  if (rc != fu_ok) return rc;
  t.units[candidate] = std::move(s);
  unit = candidate;
  return fu_ok;
}

std::int64_t fu_close(std::int32_t unit, std::string_view status) {
  const std::string st = normalised(status);
  if (st != "KEEP" && st != "DELETE") return fu_err_bad_option;
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return close_locked(t, unit, st == "DELETE");
}

bool fu_is_open(std::int32_t unit) {
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  return s && s->fp;
}

std::int64_t fu_inquire_file(std::string_view file, Fu_inquiry& result) {
  result = Fu_inquiry{};
  if (!name_acceptable(file)) return fu_err_bad_name;
  const std::string path(file);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fu_ok;
  result.exists = true;
  result.size = static_cast<std::int64_t>(st.st_size);
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const auto& [number, s] : t.units) {
    if (s.has_id && s.fp && s.dev == st.st_dev && s.ino == st.st_ino) {
      result.opened = true;
      result.unit = number;
      break;
    }
  }
  return fu_ok;
}

bool fu_delete_created_file(std::string_view file) {
  if (!name_acceptable(file)) return false;
  const std::string key = canonical_path(std::string(file));
  if (key.empty()) return false;
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.created.find(key);
  if (it == t.created.end()) return false;
  struct stat st;
  if (stat(key.c_str(), &st) != 0) return false;
  // Another file now under that name (the user's) is not ours to delete.
  if (st.st_dev != it->second.dev || st.st_ino != it->second.ino) return false;
  for (const auto& [number, s] : t.units)
    if (s.has_id && s.fp && s.dev == st.st_dev && s.ino == st.st_ino) return false;
  if (unlink(key.c_str()) != 0) return false;
  t.created.erase(it);
  return true;
}

std::int64_t fu_delete_created_files_in(std::string_view folder, bool (*wanted)(std::string_view name)) {
  if (wanted == nullptr || folder.find('\0') != std::string_view::npos) return 0;
  const std::string where = canonical_path(folder.empty() ? std::string(".") : std::string(folder));
  if (where.empty()) return 0;
  std::vector<std::string> names;
  {
    Unit_table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto& [key, file] : t.created) {
      const std::size_t slash = key.rfind('/');
      if (slash == std::string::npos || key.substr(0, std::max<std::size_t>(slash, 1)) != where) continue;
      if (wanted(std::string_view(key).substr(slash + 1))) names.push_back(key);
    }
  }
  // Deleted outside the lock: each deletion takes it again.
  std::int64_t deleted = 0;
  for (const std::string& name : names)
    if (fu_delete_created_file(name)) ++deleted;
  return deleted;
}

std::int64_t fu_rewind(std::int32_t unit) {
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (!s || !s->fp) return fu_err_not_connected;
  if (!s->owns) return fu_ok;
  if (std::fflush(s->fp) != 0) return fu_err_os;
  if (std::fseek(s->fp, 0, SEEK_SET) != 0) return fu_err_os;
  std::clearerr(s->fp);
  end_record(*s);
  s->last = Last_op::none;
  s->cut_done = false;
  return fu_ok;
}

std::int64_t fu_flush(std::int32_t unit) {
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (!s || !s->fp) return fu_err_not_connected;
  return std::fflush(s->fp) == 0 ? fu_ok : fu_err_os;
}

std::int64_t fu_remaining_bytes(std::int32_t unit, std::int64_t& bytes) {
  bytes = 0;
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (!s || !s->fp) return fu_err_not_connected;
  if (!s->owns) return fu_err_wrong_mode;
  return remaining_locked(*s, bytes);
}

// ---- formatted output ----

std::int64_t fu_write_text(std::int32_t unit, std::string_view text, bool advance) {
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (const std::int64_t rc = usable(s, true, false, false); rc != fu_ok) return rc;
  return write_text_locked(t, *s, text, advance);
}

std::int64_t fu_write_formatted(std::int32_t unit, std::string_view format,
                                const std::vector<Fortran_value>& items, bool advance) {
  const Format_result r = fortran_write(format, items);
  if (!r.ok) return fu_err_format;
  std::string text;
  for (std::size_t i = 0; i < r.records.size(); ++i) {
    if (i > 0) text += '\n';
    text += r.records[i];
  }
  // A line left open continues where the format's position editing left it.
  if (!advance && !r.records.empty() && r.final_position > r.records.back().size())
    text.append(r.final_position - r.records.back().size(), ' ');
  return fu_write_text(unit, text, advance);
}

std::int64_t fu_write_list(std::int32_t unit, const std::vector<Fortran_value>& items) {
  return fu_write_text(unit, items.empty() ? std::string() : list_directed(items), true);
}

std::int64_t fu_end_line(std::int32_t unit) { return fu_write_text(unit, {}, true); }

// ---- formatted input ----

std::int64_t fu_read_line(std::int32_t unit, std::string& line) {
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (const std::int64_t rc = usable(s, true, false, true); rc != fu_ok) return rc;
  if (const std::int64_t rc = current_record(*s); rc != fu_ok) return rc;
  line = s->record.substr(s->pos);
  end_record(*s);
  return fu_ok;
}

std::int64_t fu_read_chars(std::int32_t unit, std::size_t n, std::string& text, std::size_t& count) {
  count = 0;
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (const std::int64_t rc = usable(s, true, false, true); rc != fu_ok) return rc;
  if (const std::int64_t rc = current_record(*s); rc != fu_ok) return rc;
  const std::size_t left = s->record.size() - s->pos;
  // Assigned in place: the caller's string keeps its room from read to read.
  if (left >= n) {
    text.assign(s->record, s->pos, n);
    s->pos += n;
    count = n;
    return fu_ok;
  }
  text.assign(s->record, s->pos);
  count = left;
  text.resize(n, ' ');
  end_record(*s);
  return fu_end_of_record;
}

std::int64_t fu_read_list(std::int32_t unit, std::size_t n, std::vector<std::string>& values) {
  values.clear();
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (const std::int64_t rc = usable(s, true, false, true); rc != fu_ok) return rc;
  while (values.size() < n) {
    if (const std::int64_t rc = current_record(*s); rc != fu_ok) return rc;
    const std::string& r = s->record;
    std::size_t p = s->pos;
    while (values.size() < n) {
      while (p < r.size() && (r[p] == ' ' || r[p] == '\t' || r[p] == ',')) ++p;
      if (p >= r.size()) break;
      if (r[p] == '/') {
        end_record(*s);
        return fu_ok;
      }
      std::string value;
      if (r[p] == '\'' || r[p] == '"') {
        const char quote = r[p++];
        while (p < r.size()) {
          if (r[p] == quote) {
            if (p + 1 < r.size() && r[p + 1] == quote) {
              value += quote;
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          value += r[p++];
        }
      } else {
        while (p < r.size() && r[p] != ' ' && r[p] != '\t' && r[p] != ',' && r[p] != '/') value += r[p++];
      }
      values.push_back(std::move(value));
    }
    end_record(*s);
  }
  return fu_ok;
}

// ---- unformatted sequential records ----

std::int64_t detail::fu_write_record_limited(std::int32_t unit, std::span<const std::uint8_t> payload,
                                             std::int64_t max_subrecord) {
  if (max_subrecord <= 0 || max_subrecord > fu_max_subrecord_length) return fu_err_bad_option;
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (const std::int64_t rc = usable(s, false, false, false); rc != fu_ok) return rc;
  if (!prepare_write(t, *s)) return fu_err_os;
  const std::size_t n = payload.size();
  const std::size_t limit = static_cast<std::size_t>(max_subrecord);
  std::size_t offset = 0;
  bool first = true;
  for (;;) {
    const std::size_t chunk = std::min(n - offset, limit);
    const bool last = offset + chunk == n;
    const auto length = static_cast<std::int32_t>(chunk);
    std::uint8_t marker[4];
    put_le32(marker, last ? length : -length);
    if (write_bytes(*s, marker, 4) != fu_ok) return fu_err_os;
    if (write_bytes(*s, payload.data() + offset, chunk) != fu_ok) return fu_err_os;
    put_le32(marker, first ? length : -length);
    if (write_bytes(*s, marker, 4) != fu_ok) return fu_err_os;
    offset += chunk;
    first = false;
    if (last) break;
  }
  return fu_ok;
}

std::int64_t fu_write_record(std::int32_t unit, std::span<const std::uint8_t> payload) {
  return detail::fu_write_record_limited(unit, payload, fu_max_subrecord_length);
}

std::int64_t fu_read_record(std::int32_t unit, std::vector<std::uint8_t>& payload) {
  payload.clear();
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (const std::int64_t rc = usable(s, false, false, true); rc != fu_ok) return rc;
  if (!prepare_read(*s)) return fu_err_os;
  bool first = true;
  for (;;) {
    std::uint8_t marker[4];
    const std::size_t got = std::fread(marker, 1, 4, s->fp);
    if (got == 0 && first && !std::ferror(s->fp)) return fu_end_of_file;
    if (got != 4) return std::ferror(s->fp) ? fu_err_os : fu_err_truncated;
    const std::int32_t lead = get_le32(marker);
    if (lead == INT32_MIN) return fu_err_corrupt;
    const bool more = lead < 0;
    const std::int64_t length = more ? -static_cast<std::int64_t>(lead) : lead;
    // Short lengths are bounded allocations and a short read finds them out;
    // longer ones are checked against the file before anything is allocated.
    if (length > fu_unchecked_record_bytes) {
      std::int64_t left = 0;
      if (remaining_locked(*s, left) != fu_ok) return fu_err_os;
      if (length > left - 4) return fu_err_truncated;
    }
    const std::size_t at = payload.size();
    if (!alloc_succeeds([&] { payload.resize(at + static_cast<std::size_t>(length)); })) {
      payload.clear();
      return fu_err_no_memory;
    }
    if (length > 0 &&
        std::fread(payload.data() + at, 1, static_cast<std::size_t>(length), s->fp) !=
            static_cast<std::size_t>(length))
      return std::ferror(s->fp) ? fu_err_os : fu_err_truncated;
    if (std::fread(marker, 1, 4, s->fp) != 4) return std::ferror(s->fp) ? fu_err_os : fu_err_truncated;
    // The first subrecord's trailing marker is positive, every later one negated.
    const auto magnitude = static_cast<std::int32_t>(length);
    if (get_le32(marker) != (first ? magnitude : -magnitude)) return fu_err_corrupt;
    first = false;
    if (!more) break;
  }
  return fu_ok;
}

// ---- direct access ----

std::int64_t fu_write_direct(std::int32_t unit, std::int64_t record, std::span<const std::uint8_t> payload) {
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (const std::int64_t rc = usable(s, false, true, false); rc != fu_ok) return rc;
  if (record < 1 || record > INT64_MAX / s->recl) return fu_err_record_number;
  if (static_cast<std::int64_t>(payload.size()) > s->recl) return fu_err_record_length;
  const std::int64_t offset = (record - 1) * s->recl;
  if (!(s->last == Last_op::write && s->direct_next == offset)) {
    s->direct_next = -1;
    if (fseeko(s->fp, static_cast<off_t>(offset), SEEK_SET) != 0) return fu_err_os;
  }
  s->last = Last_op::write;
  if (write_bytes(*s, payload.data(), payload.size()) != fu_ok) return fu_err_os;
  static constexpr std::uint8_t zeros[256] = {};
  for (std::int64_t k = static_cast<std::int64_t>(payload.size()); k < s->recl;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(s->recl - k, sizeof zeros));
    if (write_bytes(*s, zeros, n) != fu_ok) return fu_err_os;
    k += static_cast<std::int64_t>(n);
  }
  s->direct_next = offset + s->recl;
  return fu_ok;
}

std::int64_t fu_read_direct(std::int32_t unit, std::int64_t record, std::vector<std::uint8_t>& payload) {
  payload.clear();
  Unit_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Unit_state* s = find_unit(t, unit);
  if (const std::int64_t rc = usable(s, false, true, true); rc != fu_ok) return rc;
  if (record < 1 || record > INT64_MAX / s->recl) return fu_err_record_number;
  if (s->last == Last_op::write && std::fflush(s->fp) != 0) return fu_err_os;
  struct stat st;
  if (fstat(fileno(s->fp), &st) != 0) return fu_err_os;
  if (record * s->recl > static_cast<std::int64_t>(st.st_size)) return fu_err_record_number;
  if (fseeko(s->fp, static_cast<off_t>((record - 1) * s->recl), SEEK_SET) != 0) return fu_err_os;
  s->last = Last_op::read;
  s->direct_next = -1;
  if (!alloc_succeeds([&] { payload.resize(static_cast<std::size_t>(s->recl)); })) return fu_err_no_memory;
  if (std::fread(payload.data(), 1, payload.size(), s->fp) != payload.size()) {
    payload.clear();
    return fu_err_os;
  }
  return fu_ok;
}

Text_output unit_text_output() {
  return Text_output{
      .write = [](std::int32_t unit, std::string_view text) { fu_write_text(unit, text, false); },
      .flush = [](std::int32_t unit) { fu_flush(unit); },
  };
}

// ---- payloads ----

void Fu_record_builder::put_i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

void Fu_record_builder::put_i64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

void Fu_record_builder::put_f64(double v) {
  std::uint64_t u = 0;
  std::memcpy(&u, &v, 8);
  put_i64(static_cast<std::int64_t>(u));
}

void Fu_record_builder::put_text(std::string_view text) {
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

bool Fu_record_reader::get_i32(std::int32_t& v) {
  if (remaining() < 4) return false;
  v = get_le32(p_.data() + pos_);
  pos_ += 4;
  return true;
}

bool Fu_record_reader::get_i64(std::int64_t& v) {
  if (remaining() < 8) return false;
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(p_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
  v = static_cast<std::int64_t>(u);
  pos_ += 8;
  return true;
}

bool Fu_record_reader::get_f64(double& v) {
  std::int64_t bits = 0;
  if (!get_i64(bits)) return false;
  std::memcpy(&v, &bits, 8);
  return true;
}

bool Fu_record_reader::get_text(std::size_t n, std::string& text) {
  if (remaining() < n) return false;
  text.assign(reinterpret_cast<const char*>(p_.data() + pos_), n);
  pos_ += n;
  return true;
}

}  // namespace tarvex
