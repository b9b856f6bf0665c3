// tv_g5vpvclit: a list of values or weights written in text into a real
// vector: numbers, ranges (a : b, with the step of the last two values in a
// list of reals), repeats (n * v), divisions (v / d), braced groups scaled as
// a whole ({...} / d), and the numbers of a quoted secondary file. The vector
// is never written past its length: a list that would overflow it is
// malformed and keeps what fitted. A secondary file named in text that came
// from a file is followed only inside the folders the caller allows.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "fortran_format.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

namespace fs = std::filesystem;

// Shared view of one list while it is read. The line is the caller's own string, changed in place;
// len is a separate copy that must be reset whenever the line is replaced.
struct List_reader {
  Error_handler& errh;
  std::string& line;
  Value_list& v;
  std::int64_t len;
  std::int64_t capacity = 0;

  char ch(std::int64_t p) const { return text_char_at(line, len, p); }
  // Writes only where the stored string has a character; len may run past its end, and those
  // positions only read as blanks.
  void put(std::int64_t p, char c) {
    if (p >= 1 && p <= std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size())))
      line[static_cast<std::size_t>(p - 1)] = c;
  }
  std::string span(std::int64_t from, std::int64_t to) const {
    std::string out;
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i <= to; ++i) out += ch(i);
    return out;
  }
  bool rest_blank(std::int64_t from) const {
    for (std::int64_t i = from; i <= len; ++i)
      if (ch(i) != ' ') return false;
    return true;
  }
  // Returns false on a full vector and leaves count and values as they were, so the caller decides
  // whether that is malformed.
  bool append(double x) {
    if (v.count >= capacity) return false;
    v.values(++v.count) = x;
    return true;
  }
  // False when the file could not be read: the list goes on from the line.
  bool secondary_file(std::int64_t& cursor, std::int64_t q);
};

// Compares whole path components, so /a/bc is not inside /a/b as a string prefix test would say.
// Both paths must already be canonical, or a ".." or a link could lead out of the folder
// unnoticed. The empty component left by a trailing slash is skipped.
bool inside(const fs::path& file, const fs::path& folder) {
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == file.end() || *p != *f) return false;
  }
  return true;
}

// The file to open, or "" when it lies outside the allowed folders.
std::string confined_path(const std::string& name, const Value_list& v, bool& outside) {
  outside = false;
  if (!v.confine) return name;
  std::vector<fs::path> roots;
  // An empty or unresolvable folder is dropped; if none remains, every name counts as outside.
  for (const std::string& r : {v.secondary_root, v.secondary_root_alt}) {
    if (r.empty()) continue;
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(fs::path(r), ec);
    if (!ec) roots.push_back(c);
  }
  const fs::path given(name);
  // A name with a root is refused even if it points into an allowed folder, because joining it to
  // a folder below would discard that folder.
  if (given.is_absolute() || given.has_root_name() || given.has_root_directory()) {
    outside = true;
    return {};
  }
  for (const fs::path& r : roots) {
    std::error_code ec;
    // Resolves ".." and links before the containment test. The file need not exist for this, so a
    // missing one is found out only when it is opened.
    const fs::path c = fs::weakly_canonical(r / given, ec);
    if (ec) continue;
    if (inside(c, r)) return c.string();
  }
  outside = true;
  return {};
}

// Reads the file named by the quote at q and blanks the reference. Also returns true after a
// terminating message, so that the caller stops at once; false leaves the cursor on the closing
// quote.
bool List_reader::secondary_file(std::int64_t& cursor, std::int64_t q) {
  const char quote = ch(q);
  std::int64_t close = q + 1;
  while (close <= len && ch(close) != quote) ++close;
  // Without a closing quote the name runs to the end of the line and close is len + 1.
  const std::string name = span(q + 1, close - 1);
  std::int64_t field = 0;  // 0: every number
  std::int64_t ref_end = close;
  if (ch(close + 1) == ',') {
    ref_end = close + 1;
    if (ch(close + 2) == '*') {
      ref_end = close + 2;
    } else {
      std::int64_t c = close + 2, iv = 0;
      double rv = 0.0;
      tv_inintr(errh, line, c, iv, rv, len);
      if (errh.terminate) return true;
      // A field number of zero or less means every number, just as "*" does. With "w.txt",2
      // starting at column 1, the cursor comes back on the blank in column 10 and ref_end steps
      // back to 9, the digit.
      field = std::max<std::int64_t>(iv, 0);
      ref_end = std::max(c, close + 2);
      if (ch(ref_end) == ' ') --ref_end;
    }
  }
  bool outside = false;
  const std::string path = confined_path(name, v, outside);
  std::ifstream in;
  if (!outside) in.open(path);
  if (outside || !in) {
    if (outside) {
      eht_add(errh, "secondary input file " + name + " is outside the folders allowed for it", etype_error);
    } else {
      eht_add(errh, "Failed to open " + name, etype_warning);
    }
    cursor = close;
    return false;
  }
  // Taken now, since the reference is blanked at the end.
  const std::string context = std::string(without_trailing_blanks(span(1, close + 2)));
  std::string text;
  bool full = false;
  while (!full && std::getline(in, text)) {
    if (text.size() > 4096) text.resize(4096);
    if (const std::size_t h = text.find('#'); h != std::string::npos) text.resize(h);
    // Commas become plain blanks here, so an empty comma field does not count: in "4,,6" the
    // second field is 6.
    std::replace(text.begin(), text.end(), ',', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    if (without_trailing_blanks(text).empty()) continue;
    const auto tl = static_cast<std::int64_t>(text.size());
    if (field > 0) {
      std::int64_t k = 0, i = 1;
      while (i <= tl) {
        while (i <= tl && text[static_cast<std::size_t>(i - 1)] == ' ') ++i;
        if (i > tl) break;
        // A line with fewer fields than asked for adds nothing.
        if (++k == field) {
          std::int64_t c = i, iv = 0;
          double rv = 0.0;
          std::string copy = text + ' ';
          tv_inintr(errh, copy, c, iv, rv, tl + 1);
          if (errh.terminate) return true;
          if (!append(rv)) full = true;
          break;
        }
        while (i <= tl && text[static_cast<std::size_t>(i - 1)] != ' ') ++i;
      }
    } else {
      std::string copy = text + ' ';
      const std::int64_t cl = tl + 1;
      std::int64_t i = 1;
      while (i <= tl) {
        while (i <= tl && copy[static_cast<std::size_t>(i - 1)] == ' ') ++i;
        if (i > tl) break;
        const std::int64_t start = i;
        std::int64_t c = i, iv = 0;
        double rv = 0.0;
        // tv_inintr may blank characters in the text it reads, so each call gets a fresh copy.
        std::string probe = copy;
        tv_inintr(errh, probe, c, iv, rv, cl);
        if (errh.terminate) return true;
        // Text that is no number and a written missing value look the same here: both end this
        // line, and reading goes on with the file's next one.
        if (rv == r_missing) {
          const std::int64_t from = start > 1 ? start - 1 : start;
          const std::int64_t to = std::min<std::int64_t>(start + 9, tl);
          eht_add(errh,
                  "Ignoring non-numeric value: " +
                      std::string(without_trailing_blanks(text.substr(static_cast<std::size_t>(from - 1),
                                                                      static_cast<std::size_t>(to - from + 1)))),
                  etype_warning);
          eht_add(errh, "in secondary input file: " + context, etype_continuation);
          break;
        }
        if (!append(rv)) {
          full = true;
          break;
        }
        // The reader stops on the separator after a number, or on its last character when none
        // follows. For "12 7" it stops at 3, so the scan goes on at 4. Taking the larger of c and
        // start makes sure it moves forward.
        i = std::max(c, start) + 1;
      }
    }
    if (full) eht_add(errh, "Exhausted space for levels list:" + span(1, 50), etype_warning);
  }
  // Blanks the name and its field suffix so that later scans of the line do not take them for
  // terms.
  for (std::int64_t i = q; i <= ref_end; ++i) put(i, ' ');
  cursor = ref_end;
  return true;
}

std::string f82(double x) { return fformat("(F8.2)", {x}); }

}  // namespace

// Walks the line one character at a time. Numbers are stored at once or close a pending range,
// while the operators rework values already stored. A malformed list sets failed and returns,
// keeping what was stored so far.
void tv_g5vpvclit(Error_handler& errh, std::string& line, std::int64_t& cursor, Value_list& list, std::int64_t len) {
  Frame frame(errh, "TV_G5VPVCLIT");
  List_reader r{errh, line, list, len};
  list.count = 0;
  list.failed = 0;
  list.ended = false;
  // An unallocated vector has no room, so the first number already makes the list malformed.
  r.capacity = list.values.allocated() ? list.values.size() : 0;
  bool reals = (list.kind & value_list_reals) != 0;
  double step = 1.0;

  // The replacement is as long as the dots, so cursor positions stay valid.
  const auto rewrite_dots = [&] {
    for (std::size_t p = line.find("..."); p != std::string::npos && static_cast<std::int64_t>(p) + 3 <= len;
         p = line.find("...", p + 3))
      line.replace(p, 3, "  :");
  };
  // The list's next line from its file, with its ellipses rewritten; false
  // (the list refused, its values kept) when the file has ended.
  const auto next_line = [&] {
    std::string next;
    if (!list.next_line || !list.next_line(next)) {
      list.failed = 1;
      list.ended = true;
      return false;
    }
    line = std::move(next);
    len = static_cast<std::int64_t>(line.size());
    r.len = len;
    rewrite_dots();
    return true;
  };

  // "FORCE" ending the line makes the list go on over line ends until the
  // values fill the output.
  bool forced = false;
  {
    std::int64_t e = std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size()));
    while (e >= 1 && r.ch(e) == ' ') --e;
    // FORCE counts only as a word of its own, at the line start or after a blank or comma. It is
    // blanked because its letters would otherwise end the list.
    if (e >= 5 && r.span(e - 4, e) == "FORCE" && (e == 5 || r.ch(e - 5) == ' ' || r.ch(e - 5) == ',')) {
      for (std::int64_t i = e - 4; i <= e; ++i) r.put(i, ' ');
      forced = true;
      if (r.rest_blank(cursor + 1)) {
        if (!list.next_line) {
          eht_add(errh,
                  "a value list ending in FORCE would continue on a further command line, which is not read here",
                  etype_internal);
          return;
        }
        if (!next_line()) return;
        cursor = 0;
      }
    }
  }
  rewrite_dots();

  std::int64_t i = std::max<std::int64_t>(cursor, 0) + 1;
  while (i <= len && r.ch(i) == ' ') ++i;
  if (r.ch(i) == '"' || r.ch(i) == '\'') {
    // A file that was read is the whole list. After one that was not, reading resumes behind the
    // closing quote.
    if (r.secondary_file(cursor, i) || errh.terminate) return;
    i = cursor + 1;
  }
  bool range = false, group = false;
  std::int64_t group_first = 0;
  auto malformed = [&] { list.failed = 1; };
  auto read_number = [&](std::int64_t at, double& x, bool& had_point) {
    std::int64_t c = at, iv = 0;
    tv_inintr(errh, line, c, iv, x, len);
    had_point = r.span(at, c).find('.') != std::string::npos;
    return c;
  };
  // The line's text is done: a list started with FORCE and not yet full, or
  // a line whose last character is a comma, goes on on the next line.
  const auto wants_next_line = [&] {
    if (!list.next_line) return false;
    if (forced && list.count < r.capacity) return true;
    std::int64_t e = std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size()));
    while (e >= 1 && r.ch(e) == ' ') --e;
    return e >= 1 && r.ch(e) == ',';
  };
  for (;; ++i) {
    if (i > len || (r.ch(i) == ' ' && r.rest_blank(i))) {
      if (i <= len) cursor = i;
      if (!wants_next_line()) break;
      if (!next_line()) return;
      // The loop's increment makes this column 1. An open range or brace group carries over to the
      // new line.
      i = 0;
      continue;
    }
    const char c = r.ch(i);
    cursor = i;
    if (c == ' ') {
    } else if (c == ',') {
    } else if (c == '!') {
      // Leaves the cursor just before the qualifier, for the caller to read.
      cursor = i - 1;
      break;
    } else if (c == '[' || c == ']' || c == '(' || c == ')') {
      eht_add(errh, std::string("illegal character '") + c + "' in predict is ignored", etype_warning);
      eht_add(errh, "context: " + r.span(i - 10, i), etype_continuation);
    } else if (c == '{') {
      group = true;
      // Only values stored from here on are scaled. In a list of reals, {10 12 : 14} / 2 gives 5 6
      // 7.
      group_first = list.count + 1;
    } else if (c == '}') {
      std::int64_t j = i + 1;
      while (j <= len && r.ch(j) == ' ') ++j;
      const char op = r.ch(j);
      if (!group || (op != '/' && op != '*')) {
        malformed();
        return;
      }
      double x = 0.0;
      bool point = false;
      i = read_number(j + 1, x, point);
      if (errh.terminate) return;
      if (op == '/' && x == 0.0) {
        malformed();
        return;
      }
      for (std::int64_t k = group_first; k <= list.count; ++k)
        list.values(k) = op == '/' ? list.values(k) / x : list.values(k) * x;
      group = false;
    } else if (c == ':') {
      if (list.count == 0) {
        malformed();
        return;
      }
      // With one value there is no difference to take, so the step is 1. A list not of reals keeps
      // its current step, 1 or -1, whatever the last two values are.
      if (list.count == 1) {
        step = 1.0;
      } else if (reals) {
        step = list.values(list.count) - list.values(list.count - 1);
      }
      range = true;
    } else if (c == '*') {
      double x = 0.0;
      bool point = false;
      i = read_number(i + 1, x, point);
      if (errh.terminate) return;
      if (list.count == 0) {
        malformed();
        return;
      }
      const double n = list.values(list.count);
      // The repeat count sits in the last cell and is overwritten by the first copy, hence the
      // extra one. The test comes before the cast and also refuses a NaN.
      const std::int64_t room = r.capacity - list.count + 1;
      if (!(n >= 0.0) || n > static_cast<double>(room)) {
        malformed();
        return;
      }
      const auto copies = static_cast<std::int64_t>(n);
      const std::int64_t at = list.count;
      for (std::int64_t k = 0; k < copies; ++k) list.values(at + k) = x;
      // "7 3 * 5" has the count in cell 2, fills cells 2 to 4 and ends as 7 5 5 5. A count of 0
      // removes its own cell.
      list.count = at + copies - 1;
    } else if (c == '/') {
      double x = 0.0;
      bool point = false;
      i = read_number(i + 1, x, point);
      if (errh.terminate) return;
      if (list.count == 0 || x == 0.0) {
        malformed();
        return;
      }
      // Divides the last value only: "2 4 / 8" gives 2 0.5.
      list.values(list.count) /= x;
    } else if (static_cast<unsigned char>(c) >= '@') {
      // Brackets and braces also sort above '@', so their branches must come before this one. The
      // unsigned comparison makes bytes above 127 end the list too.
      cursor = i - 1;
      break;
    } else if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      double x = 0.0;
      bool point = false;
      i = read_number(i, x, point);
      if (errh.terminate) return;
      // A decimal point makes it a list of reals from here on: "0.5 1 : 2" takes the step 0.5 and
      // gives 0.5 1 1.5 2.
      if (point) reals = true;
      if (!range) {
        if (!r.append(x)) {
          malformed();
          return;
        }
        continue;
      }
      range = false;
      const double last = list.values(list.count);
      // A range that goes nowhere has no values to give: refused.
      if (x == last || step == 0.0) {
        malformed();
        return;
      }
      // The step points away from the end value, so a unit step the other way replaces it and its
      // size is lost: "5 : 2" gives 5 4 3 2.
      if (step / (x - last) < 0.0) {
        if (list.count >= 2 && list.count < 50) {
          eht_add(errh, "list step size changed from " + f82(step) + " " + f82(last) + " " + f82(x), etype_warning);
          eht_add(errh, "parsing: " + r.span(i - 20, i), etype_continuation);
        }
        step = step > 0.0 ? -1.0 : 1.0;
      }
      // Refuses a range too long for the vector before any of it is stored; the append below still
      // catches an excess from rounding.
      if ((x - last) / step > static_cast<double>(r.capacity - list.count)) {
        malformed();
        return;
      }
      if (step != 1.0) {
        eht_add(errh, fformat("('Expanded ... ', a, ' with STEP of', g12.4)", {r.span(i - 10, i), step}),
                etype_notice);
      }
      for (double y = last;;) {
        y += step;
        if (!r.append(y)) {
          malformed();
          return;
        }
        // Stops when 0.99 of another step would reach the end, so rounding in the sum does not add
        // an extra value. The end itself is stored only if the steps land on it: "1 : 3.5" gives 1
        // 2 3.
        if (step > 0.0 ? y + 0.99 * step >= x : y + 0.99 * step <= x) break;
      }
    }
  }
  // The brace was never closed, so its values stay unscaled and the list is refused.
  if (group) {
    eht_add(errh,
            "invalid syntax on predict statement weight/values list, valid syntax example is {10 12 : 20} / 3 ",
            etype_warning);
    malformed();
  }
}

}  // namespace tarvex
