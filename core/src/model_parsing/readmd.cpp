// readmd: one model line in the text term syntax into an ordered list of
// factor numbers with a group number per term. The line is rewritten by a
// fixed sequence of passes (sums, ":" interactions, level lists, commas,
// nesting, crossing, keyword parts, distribution over a bracketed list,
// grouping calls, the qualifier stripping of aimstrip) and then walked term
// by term through tv_pickds; dotted and nested-level forms spanning several
// picks are completed by dtslsh. Repeated and dropped terms are removed at
// the end. An invalid term is named on the listing and sets the failure flag.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "alloc_utils.hpp"
#include "fortran_format.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Raised as an internal error in two cases: a line with no blank to start the terms at, and a
// comma followed by nothing but blanks, which asks for a continuation. Joining continuation lines
// is therefore up to the caller.
constexpr const char* new_line_text = "was not expecting to have to read a new line in READMD";

bool is_blank_from(const std::string& s, std::size_t i) {
  return s.find_first_not_of(' ', std::min(i, s.size())) == std::string::npos;
}

// Working state of one readmd call. The references make the passes edit the caller's line in
// place, so an offset taken before a replace is stale afterwards. The passes count positions from
// 0, the walk in readmd from 1; invalid() converts between them.
struct Reader {
  Error_handler& errh;
  const Communication& comm;
  std::string& line;
  Model_terms& out;
  Factor_tables& t;
  Readmd_args& a;
  Text_output sink;

  void listing(const std::string& text) {
    write_line(sink, unit_stdout, text);
    if (comm.output_to_file) write_line(sink, unit_listing, text);
  }
  // Takes a 0-based position no greater than the line length, since substr throws beyond it. The
  // failure flag is set even when no listing file is written.
  void report_invalid_term(std::size_t at) {
    const std::size_t e = line.find(' ', at);
    const std::string word = line.substr(at, (e == std::string::npos ? line.size() : e) - at);
    if (comm.output_to_file) write_line(sink, unit_listing, " Model term \"" + word + "\" is not valid/recognised.");
    a.failed = 1;
  }
  bool ensure(std::int64_t n) {
    if (out.terms.allocated() && out.terms.ubound() >= n) return true;
    reallocate_integer_i8b_1d(errh, out.terms, {.n = n, .keep = true, .exact = false, .fill = 0});
    reallocate_integer_i8b_1d(errh, out.groups, {.n = n, .keep = true, .exact = false, .fill = 0});
    return !errh.terminate;
  }

  bool pass_nesting();
  bool pass_crossing();
  bool pass_keywords();
  bool pass_distribution(std::size_t& bad);
  bool pass_grouping();
};

// Rewrites the first slash until none is left: A/B/C becomes A A.B/C and then A A.B A.B.C. The
// left part is copied, but it cannot contain a slash because k is the first one, so each round
// leaves one fewer and the loop ends.
bool Reader::pass_nesting() {
  for (std::size_t k = line.find('/'); k != std::string::npos; k = line.find('/')) {
    std::size_t ls = k;
    while (ls > 0 && line[ls - 1] != ' ') --ls;
    std::size_t re = k + 1;
    while (re < line.size() && line[re] != ' ') ++re;
    const std::string left = line.substr(ls, k - ls);
    const std::string right = line.substr(k + 1, re - k - 1);
    line.replace(ls, re - ls, left + " " + left + "." + right);
  }
  return true;
}

// Expands the first product and searches again from the start: A*B gives A B A.B. A star at the
// end of the line or before a character below '@', such as a digit or blank, ends the whole pass
// with true and leaves that star and any later ones in place.
bool Reader::pass_crossing() {
  for (std::size_t k = line.find('*'); k != std::string::npos; k = line.find('*')) {
    if (k + 1 >= line.size() || static_cast<unsigned char>(line[k + 1]) < '@') return true;
    std::size_t s = k;
    while (s > 0 && line[s - 1] != ' ') --s;
    std::size_t e = k;
    while (e < line.size() && line[e] != ' ') ++e;
    const std::string product = line.substr(s, e - s);
    std::vector<std::string> f;
    for (std::size_t p = 0, q; p <= product.size(); p = q + 1) {
      q = product.find('*', p);
      if (q == std::string::npos) q = product.size();
      f.push_back(product.substr(p, q - p));
    }
    if (f.size() > 4) {
      listing(" A*B*C*D*E interaction cannot be expanded: simplify");
      listing(product);
      a.failed = 1;
      return false;
    }
    std::string expanded;
    const std::size_t n = f.size();
    // Main effects, then the interactions by order, each in the order of the factors.
    std::vector<std::uint32_t> masks;
    for (std::uint32_t mask = 1; mask < (1u << n); ++mask) masks.push_back(mask);
    // Lexicographic order within each size: A.B A.C A.D B.C ...
    auto key = [&](std::uint32_t m) {
      std::vector<std::size_t> idx;
      for (std::size_t i = 0; i < n; ++i)
        if (m & (1u << i)) idx.push_back(i);
      return idx;
    };
    // Numeric mask order is not enough: with three factors A.B is mask 3 and C is mask 4. Sorting
    // by size and then by factor positions gives A B C A.B A.C B.C A.B.C.
    std::stable_sort(masks.begin(), masks.end(), [&](std::uint32_t x, std::uint32_t y) {
      const auto kx = key(x), ky = key(y);
      if (kx.size() != ky.size()) return kx.size() < ky.size();
      return kx < ky;
    });
    for (std::uint32_t m : masks) {
      std::string term;
      for (std::size_t i : key(m)) term += (term.empty() ? "" : ".") + f[i];
      expanded += term + " ";
    }
    line.replace(s, e - s, expanded);
  }
  return true;
}

// Turns keyword statements into the ! marks that the walk understands. Blanks are closed up around
// the first equals sign only, so random = ~ matches its keyword there, while a later keyword must
// already be written without them. An equals sign that survives the replacements is an error.
bool Reader::pass_keywords() {
  std::size_t eq = line.find('=');
  if (eq == std::string::npos || (eq > 0 && line[eq - 1] == '!')) return true;
  while (eq > 0 && line[eq - 1] == ' ') {
    line.erase(eq - 1, 1);
    --eq;
  }
  while (eq + 1 < line.size() && line[eq + 1] == ' ') line.erase(eq + 1, 1);
  auto once = [&](const std::string& key, const std::string& with) {
    const std::size_t p = line.find(key);
    if (p != std::string::npos) line.replace(p, key.size(), with);
  };
  // The blanks behind the H matter: the walk rejects !H followed by L or D, so the text after the
  // keyword must not touch the mark.
  once("hglm=~", " !H   ");
  once("random=~", " !R     ");
  once("sparse=~", " !F     ");
  if (const std::size_t p = line.find("fixed="); p != std::string::npos) {
    line.replace(p, std::min<std::size_t>(7, line.size() - p), std::string(std::min<std::size_t>(7, line.size() - p), ' '));
  }
  if (const std::size_t p = line.find("rcov=~"); p != std::string::npos) {
    line = "RESIDUAL " + line.substr(p + 6);
  }
  if (line.find('=') != std::string::npos) {
    eht_add(errh, "Unexpected \"=\" in the model line", etype_error);
    return false;
  }
  return true;
}

// X.(a b -c) becomes X.a X.b -X.c; false with `bad` set for an invalid term.
bool Reader::pass_distribution(std::size_t& bad) {
  // Nested lists unfold from the outside because the search restarts after each replacement: A.(b
  // c.(d e)) becomes A.b A.c.(d e) and then A.b A.c.d A.c.e.
  for (std::size_t k = line.find(".("); k != std::string::npos; k = line.find(".(")) {
    std::size_t xs = k;
    std::int64_t depth = 0;
    while (xs > 0) {
      const char c = line[xs - 1];
      if (c == ')') ++depth;
      if (c == '(') {
        if (depth == 0) break;
        --depth;
      }
      if (depth == 0 && c == ' ') break;
      if (depth == 0 && c == ',') {
        line[xs - 1] = ' ';
        break;
      }
      --xs;
    }
    const std::string x = line.substr(xs, k - xs);
    std::size_t close = k + 2;
    depth = 0;
    for (; close < line.size(); ++close) {
      if (line[close] == '(') ++depth;
      if (line[close] == ')') {
        if (depth == 0) break;
        --depth;
      }
    }
    // Without a closing parenthesis, or with only blanks inside, there is nothing to distribute
    // over. bad is then the 0-based start of X, as report_invalid_term expects.
    const std::size_t first = line.find_first_not_of(' ', k + 2);
    if (close >= line.size() || first == close) {
      bad = xs;
      return false;
    }
    std::vector<std::string> items;
    std::string cur;
    depth = 0;
    // A blank or comma at depth zero ends an item only if the next one starts with a character
    // above '@', with or without a minus. Otherwise it is kept as a blank inside the item: (a b 2)
    // gives the two items a and b 2. In a run of separators just the last one acts.
    for (std::size_t i = k + 2; i < close; ++i) {
      const char c = line[i];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && (c == ' ' || c == ',')) {
        const char n = i + 1 < close ? line[i + 1] : ' ';
        const char n2 = i + 2 < close ? line[i + 2] : ' ';
        const bool starts = static_cast<unsigned char>(n) > '@' || (n == '-' && static_cast<unsigned char>(n2) > '@');
        if (starts && !cur.empty()) {
          items.push_back(cur);
          cur.clear();
        } else if (!starts && !cur.empty() && n != ' ' && n != ',') {
          cur += ' ';
        }
        continue;
      }
      cur += c;
    }
    if (!cur.empty()) items.push_back(cur);
    std::string expanded;
    for (const std::string& item : items) {
      const bool minus = item[0] == '-';
      expanded += (minus ? "-" : "") + x + "." + (minus ? item.substr(1) : item) + " ";
    }
    line.replace(xs, close + 1 - xs, expanded);
  }
  return true;
}

// Turns link(...) and str(...) into group marks, taking whichever call comes first: str(a b) c
// becomes ![ a b !] c, apart from extra blanks. The walk numbers the groups from these marks.
bool Reader::pass_grouping() {
  for (;;) {
    std::size_t p = line.find("link(");
    std::size_t w = 5;
    const std::size_t q = line.find("str(");
    if (p == std::string::npos || (q != std::string::npos && q < p)) {
      p = q;
      w = 4;
    }
    if (p == std::string::npos) return true;
    std::size_t c = p + w;
    std::int64_t depth = 0;
    for (; c < line.size(); ++c) {
      if (line[c] == '~') line[c] = ' ';
      if (line[c] == '(') ++depth;
      if (line[c] == ')') {
        if (depth == 0) break;
        --depth;
      }
    }
    const char before = c > 0 ? line[c - 1] : ' ';
    const char after = c + 1 < line.size() ? line[c + 1] : ' ';
    const bool ok = c < line.size() && (before == ' ' || after == ' ' || (after == ',' && c + 2 < line.size() &&
                                                                          line[c + 2] == ' '));
    if (!ok) {
      const std::string msg =
          fformat("(' Failed to parse   str(..) at character', 2i4)", {static_cast<std::int64_t>(p + 1),
                                                                            static_cast<std::int64_t>(c + 1)});
      listing(msg);
      listing(std::string(20, ' ') + "A space is required after the closing parenthesis.");
      a.failed = 1;
      return false;
    }
    // The far end is replaced first. Changing the front first would move c, since link( is one
    // character longer than its mark.
    line.replace(c, 1, " !] ");
    line.replace(p, w, " ![ ");
  }
}

}  // namespace

// Reads the first len characters of line and fills out. On success the line is cleared and len set
// to 0; an early return can leave the line partly rewritten and out uncompacted. Invalid terms are
// signalled in a.failed, syntax errors through errh, so a caller has to check both.
void readmd(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t& len, Model_terms& out,
            Factor_tables& t, Readmd_args& a) {
  Frame frame(errh, "READMD");
  a.failed = 0;
  out.count = 0;
  line.resize(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), ' ');
  Reader r{errh, comm, line, out, t, a, a.out != nullptr ? *a.out : standard_text_output()};
  if (!r.ensure(6)) return;
  out.terms.fill(0);
  out.groups.fill(0);
  // Must be read before the first step cuts off the leading word. Duplicate terms survive only for
  // a line starting with Re in this exact case.
  const bool keep_repeats = line.rfind("Re", 0) == 0;

  // 1. The terms start after "!FOWN" or at the first blank.
  if (const std::size_t p = line.find("!FOWN"); p != std::string::npos) {
    line = " " + line.substr(p + 6 <= line.size() ? p + 6 : line.size());
  } else if (const std::size_t b = line.find(' '); b != std::string::npos) {
    line = line.substr(b);
  } else {
    eht_add(errh, new_line_text, etype_internal);
    return;
  }
  // 2. Sums.
  if (const std::size_t e = line.find_last_not_of(' '); e != std::string::npos && line[e] == '+') line[e] = ',';
  // Comes after the check for a final plus, which has become a comma. As a blank, that plus would
  // no longer show that the line expects a continuation.
  std::replace(line.begin(), line.end(), '+', ' ');
  // 3. ":" between names is an interaction.
  for (std::size_t i = line.size(); i-- > 0;)
    if (line[i] == ':' && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) > '@') line[i] = '.';
  // 4. Level lists ",c(a b)" lose their call.
  for (std::size_t p = line.find(",c("); p != std::string::npos; p = line.find(",c(", p + 1)) {
    // Removes c( and then the next closing parenthesis: at(S,c(1 2)) becomes at(S,1 2). The list
    // must hold no parentheses of its own, since the first closing one is taken as its end.
    line.erase(p + 1, 2);
    if (const std::size_t c = line.find(')', p + 1); c != std::string::npos) line.erase(c, 1);
  }
  // 5. A comma between terms is a blank; inside an argument list it stays.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ',') continue;
    if (i + 1 >= line.size() || line[i + 1] == ' ' || line[i + 1] == ')') continue;
    // The next parenthesis or blank tells where the comma stands. In a,b it is a blank or the end
    // of the line, so the comma becomes a blank; in f(x,2) it is a closing parenthesis, so the
    // comma stays.
    const std::size_t k = line.find_first_of("() ", i + 1);
    if (k != std::string::npos && line[k] == ')') continue;
    line[i] = ' ';
  }
  // 6-11.
  r.pass_nesting();
  if (!r.pass_crossing()) return;
  // A false here is not returned like the others: the remaining passes and the walk are skipped,
  // but unless errh asks to stop, the finishing steps still run and leave an empty list and a
  // cleared line. The error is in errh, and a.failed stays 0.
  bool finish_now = !r.pass_keywords();
  if (!finish_now) {
    std::replace(line.begin(), line.end(), '~', ' ');
    std::size_t bad = 0;
    if (!r.pass_distribution(bad)) {
      r.report_invalid_term(bad);
      return;
    }
    if (!r.pass_grouping()) return;
    line += std::string(20, ' ');
    len = static_cast<std::int64_t>(line.size());
    aimstrip(errh, line, len);
    if (errh.terminate) return;
  }
  len = static_cast<std::int64_t>(line.size());

  // State of the walk. A term gets group_counter while in_group is set and 0 otherwise. random
  // goes into each pick and is switched by the marks below. pending remembers a run of picks
  // joined by dots or slashes until complete() hands it to dtslsh.
  std::int64_t group_counter = 0;
  bool in_group = false;
  std::int64_t random = 0;
  Dtslsh_state pending;
  std::int64_t cursor = 1;
  auto ch = [&](std::int64_t p) { return text_char_at(line, len, p); };
  auto put = [&](std::int64_t p, char c) {
    if (p >= 1 && p <= len) line[static_cast<std::size_t>(p - 1)] = c;
  };
  auto complete = [&](std::int64_t at) {
    if (pending.dotted || pending.nested) dtslsh(errh, line, out, pending, at, t, len);
    return !errh.terminate;
  };
  auto invalid = [&](std::int64_t at) {
    r.report_invalid_term(static_cast<std::size_t>(std::max<std::int64_t>(at, 1) - 1));
  };
  // Set right after a pick and cleared by a blank or comma. A dot or closing parenthesis is
  // treated as a joint only while it is set; elsewhere it starts the text given to tv_pickds.
  bool after_term = false;
  while (!finish_now) {
    while (cursor <= len && ch(cursor) == ' ') {
      ++cursor;
      after_term = false;
    }
    if (cursor > len) break;
    if (is_blank_from(line, static_cast<std::size_t>(cursor)) && ch(cursor) == ',') {
      eht_add(errh, new_line_text, etype_internal);
      return;
    }
    const char c = ch(cursor);
    const char n = ch(cursor + 1);
    if (c == ',') {
      if (!complete(cursor)) return;
      ++cursor;
      after_term = false;
      continue;
    }
    if (c == ';' || c == '|') {
      group_counter = 1;
      in_group = true;
      ++cursor;
      continue;
    }
    if (c == '[' || (c == '!' && (n == '[' || n == '{'))) {
      if (c == '!') {
        put(cursor, '[');
        put(cursor + 1, ' ');
      }
      ++group_counter;
      in_group = true;
      random = 1;
      ++cursor;
      continue;
    }
    if (c == ']' || (c == '!' && (n == ']' || n == '}'))) {
      if (c == '!') {
        put(cursor, ']');
        put(cursor + 1, ' ');
      }
      in_group = false;
      ++cursor;
      continue;
    }
    if (c == '!') {
      const char n2 = ch(cursor + 2);
      if ((n == 'S' && n2 == 'M') || (n == 's' && n2 == 'm')) {
        // The cursor is not moved here. The walk relies on tv_option to take the qualifier out of
        // the line, as it would otherwise meet the same mark again.
        tv_option(errh, line, "!SM!sm", 3, {}, len);
        if (errh.terminate) return;
        continue;
      }
      put(cursor, ' ');
      put(cursor + 1, ' ');
      if (n == 'F' || n == 'f') {
        random = 0;
      } else if (n == 'R' || n == 'r') {
        random = 1;
      } else if (n == 'H' || n == 'h') {
        if (n2 == 'D' || n2 == 'L' || n2 == 'd' || n2 == 'l') {
          eht_add(errh, {.message = "not handling HGLM models anymore", .etype = etype_error, .terminate = true});
          return;
        }
        random = 1;
      } else if (n == 'G' || n == 'g') {
        const char v = ch(cursor + 2);
        // Flags the latest term recorded: A !GP sets facflg of A to 1. The third letter is blanked
        // as well, or the walk would read it as a term.
        const std::int64_t code = (v == 'U' || v == 'u') ? 3 : (v == 'P' || v == 'p') ? 1 : (v == 'F' || v == 'f') ? 4 : 0;
        if (code != 0 && out.count >= 1) {
          const std::int64_t f = std::abs(out.terms(out.count));
          if (f >= 1 && f <= t.nfact) t.facflg(f) = code;
        }
        if (code != 0) put(cursor + 2, ' ');
      } else {
        random = random == 0 ? 1 : 0;
      }
      cursor += 2;
      continue;
    }
    if (c == '/' || c == '_') {
      for (const char* u : {"    Use at(site,3)      instead of  site|3", "        at(site,3).col              site|3.col",
                            "        at(site,3).A.B              site|3.A.B (invalid)",
                            "        at(site).row    instead of  site/row",
                            "        at(site,1,3).row ==> at(site,1).row at(site,3).row)",
                            "        at(site).row     ==> at(site,1).row at(site,2).row) ..."})
        r.listing(u);
      if (pending.dotted || pending.nested) {
        invalid(cursor);
        return;
      }
      pending.nested = true;
      ++cursor;
      continue;
    }
    if (c == '.' && after_term) {
      if (pending.nested) {
        invalid(cursor);
        return;
      }
      pending.dotted = true;
      ++pending.dot_count;
      ++cursor;
      continue;
    }
    if (c == ')' && after_term) {
      // Looks back for the partner. If there is one, the parenthesis is simply passed over. If
      // not, break leaves the walk, and the terms read so far still go through the finishing
      // steps.
      std::int64_t depth = 0, i = cursor;
      for (; i >= 1; --i) {
        if (ch(i) == ')') ++depth;
        if (ch(i) == '(' && --depth == 0) break;
      }
      if (i < 1) {
        std::string shown;
        for (std::int64_t k = std::max<std::int64_t>(cursor - 12, 1); k <= cursor; ++k) shown += ch(k);
        eht_add(errh, "Unmatched \")\" in model: ..." + shown, etype_error);
        break;
      }
      ++cursor;
      continue;
    }

    // A term; at() over every level of its factor when no level is given.
    const std::string rest = line.substr(static_cast<std::size_t>(cursor - 1));
    const bool at_form = rest.rfind("at(", 0) == 0 || rest.rfind("sat(", 0) == 0 || rest.rfind("satv(", 0) == 0 ||
                         rest.rfind("@(", 0) == 0;
    if (at_form) {
      const std::size_t open = rest.find('(');
      const std::size_t close = rest.find(')');
      // Without a comma the call names no level, so it is written out for each one: with 12 levels
      // at(S).row becomes at(S,01).row up to at(S,12).row.
      if (close != std::string::npos && rest.substr(open, close - open).find(',') == std::string::npos) {
        std::string inner = concat({" ", std::string_view(rest).substr(open + 1, close - open - 1), "  "});
        std::int64_t ic = 2;
        Tv_pickds_args pa{.mode = pick_model_line, .known = a.known, .ntrait = a.ntrait};
        const std::int64_t f = tv_pickds(errh, comm, inner, ic, t, pa, static_cast<std::int64_t>(inner.size()));
        if (errh.terminate) return;
        a.ntrait = pa.ntrait;
        if (f <= 0 || pa.failed != 0) {
          invalid(cursor);
          return;
        }
        std::int64_t levels = t.flevel(f);
        const std::string fname(without_trailing_blanks(t.facnam.a(f)));
        if (levels < 3) {
          levels = 2;
          eht_add(errh, "in expanding at(" + fname + "), " + fname + " is assumed to have 2 levels", etype_notice);
          eht_add(errh, "if more, specify the number in the variable definition for " + fname, etype_continuation);
        }
        if (levels > text_model_factor_limit) {
          invalid(cursor);
          return;
        }
        const std::size_t word_end = std::min(rest.find(' ', close), rest.size());
        const std::size_t digits = std::to_string(levels).size();
        std::string expanded;
        for (std::int64_t lv = 1; lv <= levels; ++lv) {
          std::string num = std::to_string(lv);
          num.insert(0, digits - num.size(), '0');
          expanded += rest.substr(0, close) + "," + num + rest.substr(close, word_end - close) + " ";
        }
        // The cursor stays where it is and now faces the first expanded copy, which has a comma
        // and is picked below. The other copies are met later as ordinary terms.
        line.replace(static_cast<std::size_t>(cursor - 1), word_end, expanded);
        len = static_cast<std::int64_t>(line.size());
      }
    }
    // Room for the new entry and the zero written five places after it: with count 3 the array
    // must reach 9, as count becomes 4 and terms(9) is set.
    if (!r.ensure(out.count + 6)) return;
    Tv_pickds_args pa{.mode = pick_model_line, .random_part = random, .known = a.known, .ntrait = a.ntrait};
    const std::int64_t start = cursor;
    const std::int64_t f = tv_pickds(errh, comm, line, cursor, t, pa, len);
    a.ntrait = pa.ntrait;
    if (errh.terminate) return;
    if (pa.failed != 0) {
      invalid(start);
      return;
    }
    // A whole number is no term of a model line: it would be taken as the
    // number of whatever factor stands there.
    std::int64_t first = start;
    while (first < cursor && (ch(first) == ' ' || ch(first) == '-' || ch(first) == '+')) ++first;
    // Signs and blanks are skipped for this test, so -A passes and -3 does not. A factor number
    // beyond t.nfact is refused as well.
    if (f != 0 && (std::abs(f) > t.nfact || static_cast<unsigned char>(ch(first)) < '@')) {
      invalid(start);
      return;
    }
    if (f != 0) {
      ++out.count;
      out.terms(out.count) = f;
      out.groups(out.count) = in_group ? group_counter : 0;
      out.terms(out.count + 5) = 0;
      const std::int64_t code = std::abs(f) <= t.nfact ? t.inter(inter_code, std::abs(f)) : 0;
      if (random == 0 && (code == fcode_variance_model || code == fcode_known_matrix || code == -1)) random = 1;
    }
    if (t.nfact >= text_model_factor_limit) {
      invalid(start);
      return;
    }
    // Counts on tv_pickds leaving the cursor on the last character of the term.
    ++cursor;
    after_term = true;
    if (cursor > len) break;
    const char next = ch(cursor);
    if ((next == ' ' || next == ',') && !complete(cursor)) return;
  }

  // Finish.
  while (out.count > 1 && out.terms(out.count) <= 0) --out.count;
  if (!complete(len)) return;
  std::int64_t kept = 0;
  // Compacts in place: kept stays below i until an entry is read, so no unread entry is
  // overwritten. Zero and negative numbers are dropped, and the first of equal terms wins with its
  // group: 3 5 3 -2 leaves 3 5.
  for (std::int64_t i = 1; i <= out.count; ++i) {
    const std::int64_t f = out.terms(i);
    if (f <= 0) continue;
    bool repeat = false;
    if (!keep_repeats)
      for (std::int64_t j = 1; j <= kept; ++j) repeat = repeat || out.terms(j) == f;
    if (repeat) continue;
    ++kept;
    out.terms(kept) = f;
    out.groups(kept) = out.groups(i);
  }
  for (std::int64_t i = kept + 1; i <= out.count; ++i) {
    out.terms(i) = 0;
    out.groups(i) = 0;
  }
  out.count = kept;
  if (kept >= text_model_factor_limit) {
    r.report_invalid_term(0);
    return;
  }
  line.clear();
  len = 0;
}

}  // namespace tarvex
