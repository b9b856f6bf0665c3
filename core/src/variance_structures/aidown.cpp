// The exchange of an OWN structure with the user's program: "<stem>.own"
// written (dimensions, parameter values, an explanation of the answer's
// layout), the program run on the stem, "<stem>.gdg" read back (dimensions,
// parameter values and npar + 1 matrices in one of the storage modes).
//
// Safety: the program is started with posix_spawnp and the argument vector
// (program, stem): no shell sees the file root or the program text, so
// blanks, quotes, ';', '$(...)' and the like in either are passed as they
// are. A stem that starts with '-' is passed as "./stem" so that it cannot
// read as an option. A stale answer is removed before the run, the exit
// status is checked, and every number read back that becomes a size, an
// index or the next stem's letter is range-checked.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"
#include "variance_structures/own_models.hpp"
#include "variance_structures/variance_classes.hpp"

// Carries one OWN structure at a time through a write, run and read round trip with the user's
// program. own_exchange walks the structure table, copies a structure's parameters out of gammas
// and calls aidown, which writes the input file, starts the program and parses the answer. Results
// travel back through the references in the argument struct: parameters, control value, matrices
// and storage codes. own_exchange moves them into the tables and the known-matrix store once the
// handler shows no termination. Failures go through Error_handler, so a caller has to look at
// errh.terminate after each call.
extern char** environ;

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr const char* real_format = "(6D14.7)";
// Must agree with the repeat count in real_format, since read_reals uses it to decide how many
// values to take from a record.
constexpr i64 values_per_record = 6;
constexpr i64 storage_full = 9;
constexpr i64 storage_diag = 8;

std::string num(i64 v) { return std::to_string(v); }

// Strips blanks and NULs at the end only; leading blanks are kept as part of the name.
std::string trimmed(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return std::string(s.substr(0, e));
}

// Termination follows the type: an error ends the job, while a line passed as etype_continuation
// only adds text to the message before it.
void fail(Error_handler& errh, const std::string& text, std::int64_t etype = etype_error) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype, .terminate = etype == etype_error});
}

void unable(Error_handler& errh, const std::string& file, std::string_view program) {
  fail(errh, "unable to read / write data file " + (file.empty() ? std::string("<blank>") : file) + " need to run " +
                 std::string(program));
}

// count reals in "(6D14.7)" records, six to a record.
bool read_reals(std::int32_t unit, i64 count, double* out) {
  // Each call begins on a fresh record, so a matrix whose last record is short does not share that
  // line with the next matrix. For count = 10 the records give 6 and then 4 values. On failure,
  // out may already be partly filled.
  i64 done = 0;
  while (done < count) {
    std::string line;
    if (fu_read_line(unit, line) != fu_ok) return false;
    const Read_result r = fortran_read(real_format, line);
    if (!r.ok) return false;
    const i64 take = std::min<i64>(values_per_record, count - done);
    for (i64 k = 0; k < take; ++k) {
      const double* v = std::get_if<double>(&r.values[static_cast<std::size_t>(k)]);
      if (v == nullptr || !std::isfinite(*v)) return false;
      out[done++] = *v;
    }
  }
  return true;
}

// Accepts the text only when all of it is a number; v keeps its old value on failure. errno is
// cleared first because strtoll sets it on overflow but does not reset it on success.
bool parse_integer(const std::string& s, i64& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  v = x;
  return true;
}

// Works on its own copy, because Fortran D exponents must become E before strtod understands them:
// "1.5D+02" turns into "1.5E+02" and gives 150. Unlike parse_integer, it may write v even when it
// returns false.
bool parse_real(std::string s, double& v) {
  for (char& c : s)
    if (c == 'd' || c == 'D') c = 'E';
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return *end == '\0' && std::isfinite(v);
}

// Runs the program on the stem and waits for it. False with the error given.
bool run_program(Error_handler& errh, const std::string& program, const std::string& stem) {
  const std::string arg = !stem.empty() && stem[0] == '-' ? "./" + stem : stem;
  // The argument vector needs writable, NUL-terminated strings, so both texts are copied into
  // buffers that live until the function returns.
  std::vector<char> p(program.begin(), program.end()), s(arg.begin(), arg.end());
  p.push_back('\0');
  s.push_back('\0');
  char* argv[] = {p.data(), s.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) here and
  // strerror(errno) after waitpid. A program name without a slash is searched for on PATH.
  const int rc = posix_spawnp(&pid, p.data(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    fail(errh, "unable to run the OWN program " + program + ": " + std::strerror(rc));
    return false;
  }
  int status = 0;
  pid_t w = 0;
  // A signal can interrupt the wait with EINTR. Without the retry the exchange would be given up
  // while the program is still running.
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    fail(errh, "the OWN program " + program + " could not be waited for: " + std::strerror(errno));
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status)) {
    fail(errh, "the OWN program " + program + " failed with exit status " + num(WEXITSTATUS(status)));
  } else {
    fail(errh, "the OWN program " + program + " was stopped by signal " + num(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }
  return false;
}

// own_stem adds the control value to 'A', so this check must come before it. aidown also applies
// it to the value the program gives back, which names the files of the next exchange.
bool control_in_range(Error_handler& errh, i64 c, const char* where) {
  if (c >= 0 && c <= own_control_max) return true;
  fail(errh, std::string("the control value ") + num(c) + " " + where + " is outside 0 to " + num(own_control_max) +
                 " (it names the letter of the OWN exchange files)");
  return false;
}

// Names removed on leaving (scratch files of one exchange).
struct Scratch_names {
  // The destructor runs on each return path of aidown, so the early returns need no clean-up of
  // their own. Names are removed in reverse order, and a file that does not exist is passed over
  // because the result of remove is not looked at.
  std::vector<std::string> names;
  Scratch_names() = default;
  ~Scratch_names() {
    for (auto it = names.rbegin(); it != names.rend(); ++it) std::remove(it->c_str());
  }
  Scratch_names(const Scratch_names&) = delete;
  Scratch_names& operator=(const Scratch_names&) = delete;
};

}  // namespace

// Drops an extension only when the dot is fourth from the end, then appends the control letter:
// "trial.dat" with control 2 gives "trialC", while "trial.c" keeps its ending. The control value
// must have passed control_in_range.
std::string own_stem(std::string_view file_root, std::int64_t control) {
  std::string root = trimmed(file_root);
  if (root.size() >= 4 && root[root.size() - 4] == '.') root.resize(root.size() - 4);
  root += static_cast<char>('A' + control);
  return root;
}

// The caller's parameters, control, kind and mode are changed only at the very end, after all npar
// + 1 matrices have been read. a.values is filled along the way, so after a failure it may hold
// part of an answer and must not be used.
void aidown(Error_handler& errh, const Aidown_args& a) {
  Frame frame(errh, "AIDOWN");
  const std::string program = trimmed(a.program);
  const i64 n = a.n, npar = a.npar;
  if (!control_in_range(errh, a.control, "of the OWN structure")) return;
  if (trimmed(a.file_root).empty()) {
    unable(errh, "", program);
    return;
  }
  // Scratch exchange files are named from a unique name reserved with
  // mkstemp in the folder of the file root; that name, the ".own" file (made
  // new) and the program's ".gdg" answer are removed when the exchange ends.
  Scratch_names scratch;
  std::string root(a.file_root);
  if (a.scratch) {
    std::string folder;
    split_file_path(trimmed(a.file_root), &folder);
    std::string pattern = concatenate_file_path(folder, std::string_view("ownXXXXXX"));
    // mkstemp replaces the six X's in place, so pattern must be writable and afterwards holds the
    // name really created. The empty file stays as the reservation, while the exchange files add a
    // letter and an extension to its name.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
      unable(errh, pattern, program);
      return;
    }
    close(fd);
    scratch.names.push_back(pattern);
    root = pattern;
  }
  const std::string stem = own_stem(root, a.control);
  const std::string own = stem + ".own", gdg = stem + ".gdg";
  std::int32_t unit = 0;
  // With "new" the open fails if the file already exists, which suits a scratch name; a fixed stem
  // is reused from run to run and is overwritten.
  if (fu_open_new_unit(unit, {.file = own, .status = a.scratch ? "new" : "replace", .action = "write"}) != fu_ok) {
    unable(errh, own, program);
    return;
  }
  std::vector<Fortran_value> params;
  for (i64 q = 1; q <= npar; ++q) params.emplace_back(a.params(q));
  const i64 s_full = n * (n + 1) / 2;
  // Three fields go out, but the same format is read back with four: the program adds the storage
  // mode.
  bool ok = fu_write_formatted(unit, "(4i5)", {n, npar, a.control}) == fu_ok;
  if (ok && npar > 0) ok = fu_write_formatted(unit, real_format, params) == fu_ok;
  if (ok)
    ok = fu_write_formatted(
             unit,
             "(/,                                                         ' This file was written by Tarvex for "
             "reading by your program ', a, /, ' Tarvex writes this file, runs ', a, 'and then reads ', a, /,         "
             "' which it presumes you have written in the following format:', /,     ' The first lines should agree "
             "with the top of this file', /,          ' specifying the order of the matrices         (', i5, ')', /, "
             "11x,    ' the number of variance parameters (', i5, ')', /, 5x,                ' and a control "
             "parameter you can specify (', i5, ').', /,             ' These are written in (3I5 ) format. They are "
             "followed by', /,        ' the list of variance parameters written in (6D14.7) format.', /,     ' "
             "Follow this with ', i5, ' matrices written in (6D14.7) format.', /,  ' These are to be each of ', i0, "
             "' elements being lower triangle', /,  ' row-wise of the G matrix and its derivatives with respect to', "
             "/,    ' the parameters in turn.')",
             {program, program + " ", gdg, n, npar, a.control, npar + 1, s_full}) == fu_ok;
  fu_close(unit);
  if (!ok) {
    unable(errh, own, program);
    return;
  }
  if (a.scratch) {
    scratch.names.push_back(own);
    scratch.names.push_back(gdg);
  }
  // A stale answer from an earlier run must not pass for this run's.
  std::remove(gdg.c_str());
  if (!run_program(errh, program, stem)) return;

  if (fu_open_new_unit(unit, {.file = gdg, .status = "old", .action = "read"}) != fu_ok) {
    unable(errh, gdg, program);
    return;
  }
  // The read failures: the matrix line (matrix sections only), the
  // continuation, then the section's own message.
  auto section_failure = [&](i64 section, i64 m, i64 s) {
    if (section >= 3) {
      fail(errh, m == 0 ? std::string("failed to read the first matrix from your GDG file, Check FORMAT is 6D14.7")
                        : "failed to read the derivative matrix " + num(m) + "from your GDG file");
    }
    fail(errh, "check the format of your GDG file", etype_continuation);
    std::string text;
    if (section == 1) {
      text = "failed reading the first line of " + gdg + " which should look like [" + num(n) + " " + num(npar) + " " +
             num(a.control) + "]";
    } else if (section == 2) {
      text = "failed reading the second section of " + gdg + " which should look like d14.7";
      for (i64 q = 1; q <= npar; ++q) text += fformat("(D14.7)", {a.params(q)});
    } else if (section == 3) {
      text = "failed reading the third section of " + gdg + " which should contain the G matrix, " + num(s) +
             " values in (6D14.7) format";
    } else {
      text = "failed reading derivative matrix from " + gdg + " which should contain " + num(s) +
             " values in (6D14.7) format";
    }
    fail(errh, text);
    // The unit is closed here, so callers return straight after section_failure without closing it
    // themselves.
    fu_close(unit);
  };
  std::string line;
  i64 head[4] = {0, 0, 0, 0};
  bool header_ok = fu_read_line(unit, line) == fu_ok;
  if (header_ok) {
    const Read_result r = fortran_read("(4i5)", line);
    header_ok = r.ok;
    for (int k = 0; header_ok && k < 4; ++k) {
      const i64* v = std::get_if<i64>(&r.values[static_cast<std::size_t>(k)]);
      header_ok = v != nullptr;
      if (v) head[k] = *v;
    }
  }
  // The order and the parameter count must come back unchanged, because the buffers and loops
  // below are sized from n and npar on this side.
  if (!header_ok || head[0] != n || head[1] != npar) {
    section_failure(1, 0, 0);
    return;
  }
  if (!control_in_range(errh, head[2], "given back by the OWN program")) {
    fu_close(unit);
    return;
  }
  // The mode chooses how each matrix is laid out: 0 is the full lower triangle, 1 sparse records,
  // 2 the diagonal, n one value per lag of a Toeplitz matrix. A minus sign means the derivatives
  // come with opposite sign. When n is 1 or 2 the meanings collide, and sparse or diagonal wins
  // over Toeplitz.
  const i64 mode = head[3];
  if (!(mode == 0 || mode == 1 || mode == -1 || mode == 2 || mode == -2 || mode == n || mode == -n)) {
    fail(errh, "invalid 4th field retrieving OWN matrices " + num(mode));
    fail(errh, "permitted values: 0 1 -1 " + std::string(" ") + num(-n), etype_continuation);
    fu_close(unit);
    return;
  }
  // The returned parameters wait here, so that a failure in a later matrix leaves the caller's
  // values as they were.
  std::vector<double> back(static_cast<std::size_t>(npar));
  if (npar > 0 && !read_reals(unit, npar, back.data())) {
    section_failure(2, 0, 0);
    return;
  }
  const bool diagonal = mode == 2 || mode == -2;
  const i64 s = diagonal ? n : s_full;
  // The matrices lie one after another, the G matrix first and then one derivative per parameter:
  // n = 3 and npar = 2 need 3 * 6 = 18 values in a triangular mode. The zero fill matters for
  // sparse input, where cells not listed keep it.
  if (!a.values.try_allocate(1, (npar + 1) * s, 0.0)) {
    fu_close(unit);
    eht_add_alloc_fail(errh, (npar + 1) * s);
    return;
  }
  std::vector<double> toeplitz;
  const bool is_toeplitz = (mode == n || mode == -n) && n != 1 && n != 2;
  for (i64 m = 0; m <= npar; ++m) {
    double* block = a.values.data() + m * s;
    bool read_ok = true;
    if (mode == 0 || diagonal) {
      read_ok = read_reals(unit, s, block);
    } else if (is_toeplitz) {
      toeplitz.assign(static_cast<std::size_t>(n), 0.0);
      read_ok = read_reals(unit, n, toeplitz.data());
      // The cell depends only on its distance from the diagonal. With n = 3 and values t0, t1, t2,
      // row 3 becomes t2, t1, t0.
      for (i64 i = 1; read_ok && i <= n; ++i)
        for (i64 c = 1; c <= i; ++c) block[packed_lower(i, c) - 1] = toeplitz[static_cast<std::size_t>(i - c)];
    } else {
      // Sparse records: row, column, value; the list ends with column n.
      for (;;) {
        std::vector<std::string> f;
        i64 row = 0, col = 0;
        double v = 0.0;
        if (fu_read_list(unit, 3, f) != fu_ok || f.size() != 3 || !parse_integer(f[0], row) ||
            !parse_integer(f[1], col) || !parse_real(f[2], v)) {
          read_ok = false;
          break;
        }
        // Must come before the store into block: it keeps the cell inside the lower triangle, and
        // so inside this matrix's part of a.values.
        if (col < 1 || col > row || row > n) {
          fail(errh, "invalid matrix cell numbers " + num(row) + " " + num(col) + " " + fformat("(f10.4)", {v}) +
                         " reading OWN matrix in SPARSE form " + num(m));
          fu_close(unit);
          return;
        }
        block[packed_lower(row, col) - 1] = v;
        // As column <= row <= n, a cell in column n can only be (n, n). That cell must therefore
        // be listed last for each matrix, since whatever follows it is read as the next matrix.
        if (col == n) break;
      }
    }
    if (!read_ok) {
      section_failure(m == 0 ? 3 : 4, m, s);
      return;
    }
    // Only the derivatives change sign; the G matrix, m = 0, is kept as read.
    if (mode < 0 && m >= 1)
      for (i64 q = 0; q < s; ++q) block[q] = -block[q];
  }
  fu_close(unit);
  for (i64 q = 1; q <= npar; ++q) a.params(q) = back[static_cast<std::size_t>(q - 1)];
  a.control = head[2];
  a.kind = diagonal ? storage_diag : storage_full;
  a.mode = mode;
}

void own_exchange(Error_handler& errh, const Own_exchange_args& a) {
  Variance_structure_tables& t = a.t;
  for (i64 j = 1; j <= t.nstruc; ++j) {
    if (!variance_class(t.struc(struc_class, j)).host_model) continue;
    const i64 n = t.struc(struc_order, j), npar = t.struc(struc_nparam, j), f = t.struc(struc_first, j);
    // Structures without parameters, or whose parameter range does not lie within 1 to ngamma, are
    // passed over without a message.
    if (npar < 1 || f < 1 || f + npar - 1 > t.ngamma || n < 1) continue;
    Array1<double> params = Array1<double>::sized(npar, 0.0);
    for (i64 q = 1; q <= npar; ++q) params(q) = t.gammas(f + q - 1);
    i64 control = t.struc(struc_argument, j), kind = 0, mode = 0;
    Array1<double> values;
    aidown(errh, Aidown_args{.params = params, .npar = npar, .control = control, .n = n, .values = values,
                             .kind = kind, .mode = mode, .file_root = a.file_root, .program = a.program,
                             .scratch = a.scratch});
    if (errh.terminate) return;
    for (i64 q = 1; q <= npar; ++q) t.gammas(f + q - 1) = params(q);
    t.struc(struc_argument, j) = control;
    i64 pos = 0;
    // An entry left by an earlier exchange of structure j is found by its storage type and reused,
    // so repeated exchanges do not take a new store position each time.
    for (i64 p = 1; p <= a.known.mused; ++p)
      if (a.known.m(p).storage_type == own_entry_kind + j) pos = p;
    if (pos == 0) {
      pos = amtxs_get_free_pos(errh, a.known);
      if (errh.terminate) return;
    }
    Ainv_mtx& e = a.known.m(pos);
    e.storage_type = own_entry_kind + j;
    e.nrow = n;
    e.ainv = std::move(values);
    if (!e.lainv.try_allocate(1, 2, 0)) {
      eht_add_alloc_fail(errh, 2);
      return;
    }
    // The two integers tell later users of the entry how the values are stored: 8 for diagonals or
    // 9 for packed triangles, then the mode the program gave.
    e.lainv(1) = kind;
    e.lainv(2) = mode;
  }
}

}  // namespace tarvex
