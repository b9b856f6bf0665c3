// tv_pickds: one model term of a text line into a factor number. The term's
// extent is found first (up to a blank, with brackets matched along the line),
// then the text is looked up whole among the factor names (exact name or
// abbreviation) and, when it names none, analysed: nested function terms are
// made innermost first, each intermediate factor named by its own text so
// that a later mention finds it; interaction parts inside brackets are
// combined from the right; a "." or "/" outside brackets ends the term (the
// caller joins the parts). Factors appended on the way stay in the tables.
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "model_description/new_tv_nextfact.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "string_utilities.hpp"
#include "model_description/variance_model_keywords.hpp"

namespace tarvex {

namespace {

// Result for letters that no table lists. The table codes run from -44 to 1, so 999 cannot be
// mistaken for one of them.
constexpr std::int64_t no_code = 999;

// One spelling of a design function and the code that design_term hands to tv_nextfact as u, where
// it selects the case that completes the row.
struct Design_form {
  std::string_view letters;
  std::int64_t code;
};

// The three-letter prefixes in their table order (the first match wins).
constexpr std::array<Design_form, 41> three_letter = {{
    {"lin", 1},    {"con", -1},   {"ide", -2},   {"spl", -3},   {"smz", -1},   {"fac", -5},   {"ma1", -6},
    {"pol", -7},   {"giv", -2},   {"uni", -9},   {"dev", -10},  {"xfa", -11},  {"and", -12},  {"leg", -13},
    {"lnk", -14},  {"sat", -15},  {"sin", -16},  {"cos", -17},  {"sqr", -18},  {"exp", -19},  {"inv", -20},
    {"log", -21},  {"agt", -22},  {"alt", -23},  {"mbf", -24},  {"zzz", -25},  {"qtl", -26},  {"grm", -2},
    {"out", -28},  {"hel", -29},  {"pow", -30},  {"bis", -31},  {"vec", -32},  {"fam", -33},  {"mdz", -34},
    {"mdf", -35},  {"abs", -36},  {"sat", -37},  {"grr", -38},  {"snp", -38},  {"ref", -44},
}};
// A single letter is not always the initial of the three-letter form with the same code: "d" gives
// -5 like "fac", while "f" gives -10 like "dev".
constexpr std::array<Design_form, 18> one_letter = {{
    {"l", 1},   {"c", -1},  {"i", -2},  {"s", -3},  {"z", -1},  {"d", -5},  {"m", -6},  {"p", -7},  {"g", -2},
    {"u", -9},  {"f", -10}, {"x", -11}, {"a", -12}, {"@", -15}, {"e", -19}, {"q", -26}, {"o", -28}, {"h", -29},
}};
// "ge" and "gt" share -22, and "le" and "lt" share -23. tv_nextfact tells them apart by looking
// for "e(" in the factor name, and for "ge(x,3)" it lowers the cut-off by 2e-10. The row name must
// therefore keep the function as written.
constexpr std::array<Design_form, 6> two_letter = {{
    {"at", -15}, {"ge", -22}, {"gt", -22}, {"hs", -42}, {"le", -23}, {"lt", -23},
}};
// "vecp" and "vect" share -32 with "vec"; tv_nextfact separates them by the name stored in the
// row, not by the code.
constexpr std::array<Design_form, 4> four_letter = {{
    {"satv", -15}, {"sqrt", -18}, {"vecp", -32}, {"vect", -32},
}};
// Functions whose first argument is a factor: never read as variance-model keywords.
constexpr std::array<std::string_view, 10> factor_argument_functions = {
    "and(", "dev(", "fac(", "giv(", "grm(", "ide(", "lin(", "ref(", "xfa(", "hs("};

// The one design code without a base factor: design_term appends its row directly and does not
// call tv_nextfact for it.
constexpr std::int64_t out_code = -28;

template <std::size_t N>
std::int64_t design_code(const std::array<Design_form, N>& table, std::string_view letters) {
  for (const Design_form& d : table)
    if (d.letters == letters) return d.code;
  return no_code;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Digits, signs, brackets, quotes, the dot and the blank all pass this test. The unsigned
// comparison puts bytes above 127 with the letters whatever the signedness of char.
bool below_at(char c) { return static_cast<unsigned char>(c) < static_cast<unsigned char>('@'); }
// Differs from below_at in one character: '@' passes here, so an argument starting with '@' is
// read as a number.
bool below_a(char c) { return static_cast<unsigned char>(c) < static_cast<unsigned char>('A'); }

// State of one tv_pickds call. Positions are 1-based and ranges include both ends. The methods
// call each other recursively and may append factors at any depth, so NFACT can grow across a
// call. A result of 0 means no factor; errh.terminate has to be tested after each call that can
// append or report, before the tables are used further.
struct Picker {
  Error_handler& errh;
  const Communication& comm;
  std::string& line;
  Factor_tables& t;
  Tv_pickds_args& a;
  std::int64_t len;
  // Current depth of analyse calls, held below the limit by the guard object in analyse.
  std::int64_t nesting = 0;
  static constexpr std::int64_t max_nesting = 12;

  char ch(std::int64_t p) const { return text_char_at(line, len, p); }
  // Writes outside the declared length or the string are dropped, matching the blanks that ch
  // returns there.
  void put(std::int64_t p, char c) {
    if (p >= 1 && p <= std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size())))
      line[static_cast<std::size_t>(p - 1)] = c;
  }
  // An empty range (s > e) gives an empty string, and positions past the line add blanks, so
  // text(s, s + 3) has four characters even at the end of the line.
  std::string text(std::int64_t s, std::int64_t e) const {
    std::string out;
    for (std::int64_t i = s; i <= e; ++i) out += ch(i);
    return out;
  }
  std::string name(std::int64_t f) const { return std::string(without_trailing_blanks(t.facnam.a(f))); }
  // A range of blanks ends with s = e + 1, which is why callers test s > e afterwards for an empty
  // argument.
  void trim(std::int64_t& s, std::int64_t& e) const {
    while (s <= e && ch(s) == ' ') ++s;
    while (e >= s && ch(e) == ' ') --e;
  }
  void fail_parse(const std::string& txt) { eht_add_code(errh, ehc_invalid_syntax, txt + " not successfully parsed"); }

  // A number read with the token reader from a copy of the line.
  void number_at(std::int64_t p, std::int64_t& ival, double& rval) const {
    std::string copy = line;
    std::int64_t c = p;
    // The token reader blanks characters it cannot convert and reports to its handler. With a copy
    // and a private handler, a bad number changes neither the line nor the caller's error state;
    // it shows only as ival 0 and the missing code in rval.
    Error_handler quiet;
    tv_inintr(quiet, copy, c, ival, rval, len);
    if (quiet.terminate) {
      ival = 0;
      rval = r_missing;
    }
  }

  // Row NFACT + 1 ready for a new factor: zero entries, FACFLG 1, the name.
  bool prepare_row(const std::string& nm) {
    reallocate_factor_information(errh, t.nfact + 1, t);
    if (errh.terminate) return false;
    // NFACT is not raised here; append or tv_nextfact does that. Values written to this row in
    // between (column, argument, FACONST) are read by tv_nextfact, so no other factor may be
    // appended before the row is completed.
    const std::int64_t f = t.nfact + 1;
    set_inter_row(t, f, Inter_row{});
    t.flevel(f) = 0;
    t.nlev(f) = 0;
    t.faconst(f) = 0.0;
    t.facflg(f) = 1;
    set_factor_name(errh, t, f, nm);
    return !errh.terminate;
  }
  // Prepares and completes a row in one step, for factors that need no tv_nextfact. The result is
  // the new factor number, or 0 when the row could not be prepared.
  std::int64_t append(const std::string& nm, std::int64_t flevel, std::int64_t nlev, const Inter_row& inter) {
    if (!prepare_row(nm)) return 0;
    const std::int64_t f = ++t.nfact;
    t.flevel(f) = flevel;
    t.nlev(f) = nlev;
    set_inter_row(t, f, inter);
    return f;
  }
  // The row has the layout of tv_nextfact's interaction case: left factor, right factor, then
  // their level counts, with NLEV 0. Factors of 100 and 20 levels give 2000; a product beyond 64
  // bits is refused before any row is touched.
  std::int64_t append_interaction(const std::string& nm, std::int64_t l, std::int64_t r) {
    std::int64_t levels = 0;
    if (__builtin_mul_overflow(t.flevel(l), t.flevel(r), &levels)) {
      eht_add_code(errh, ehc_invalid_syntax, "too many levels for the interaction " + nm);
      return 0;
    }
    return append(nm, levels, 0, {l, r, t.flevel(l), t.flevel(r)});
  }
  // Compares whole names only. Unlike whereis it accepts no abbreviation, so an interaction is
  // reused only when it was stored under the same text.
  std::int64_t exact(const std::string& nm) const {
    for (std::int64_t i = 1; i <= t.nfact; ++i)
      if (name(i) == nm) return i;
    return 0;
  }

  std::int64_t whereis(const std::string& txt);
  std::int64_t analyse(std::int64_t s, std::int64_t& e, bool top);
  std::int64_t argument(std::int64_t s, std::int64_t e);
  std::int64_t function_term(std::int64_t s, std::int64_t q, std::int64_t e);
  std::int64_t variance_term(std::int64_t s, std::int64_t q, std::int64_t cl, std::int64_t code,
                             std::int64_t order, bool digits);
  std::int64_t design_term(std::int64_t s, std::int64_t q, std::int64_t cl, std::int64_t code, bool known);
  std::int64_t column_selection(std::int64_t s, std::int64_t e);
  std::int64_t reserved(std::int64_t s, std::int64_t e);
  std::int64_t number(std::int64_t& cursor, std::int64_t sign);
  // Returns the position of the bracket that closes the one at q, or e when it is not closed. In
  // "f(g(x),2)" the bracket after x only brings the depth back to 1, and the last one is returned.
  std::int64_t matching_close(std::int64_t q, std::int64_t e) const {
    std::int64_t depth = 0;
    for (std::int64_t i = q; i <= e; ++i) {
      if (ch(i) == '(') ++depth;
      if (ch(i) == ')' && --depth == 0) return i;
    }
    return e;
  }
};

// Finds a factor by its name or by a leading part of it. Exact names win over abbreviations,
// wherever they stand in the table. When nothing matches, the text "units" or the trait name
// appends a factor, so even a plain lookup can raise NFACT.
std::int64_t Picker::whereis(const std::string& txt) {
  const auto c = static_cast<std::int64_t>(txt.size());
  if (c == 0 || c > t.facnam.width) return 0;
  const bool dotted = txt.find('.') != std::string::npos;
  for (std::int64_t i = 1; i <= t.nfact; ++i) {
    const std::string& nm = t.facnam.a(i);
    if (nm.compare(0, static_cast<std::size_t>(c), txt) != 0) continue;
    if (c == t.facnam.width) return i;
    const std::string_view rest = without_trailing_blanks(std::string_view(nm).substr(static_cast<std::size_t>(c)));
    // An abbreviation may not stop short of a dot: "A" does not stand for the interaction "A.B".
    if (rest.find('.') != std::string_view::npos) continue;
    const char next = nm[static_cast<std::size_t>(c)];
    if (next == ' ') return i;
    // A function name alone does not stand for its term: "lin" does not match "lin(x)".
    if (next == '(') continue;
    if (dotted) {
      if (txt.back() == ')' || a.mode != pick_model_line) return i;
      // An abbreviated interaction on a model line is accepted only if its last part leads to the
      // same right-hand factor. With factors A, Block and A.Block, "A.Bl" reaches k = 2 by the
      // right links; "Bl" first matches factor 2 as well, so factor 3 is returned. The guard
      // limits the walk to the table size should the links form a loop.
      std::int64_t k = i;
      for (std::int64_t guard = 0; guard <= t.nfact && t.nlev(k) == 0 && t.inter(inter_left, k) >= 1 &&
                                   t.inter(inter_right, k) >= 1 && t.inter(inter_right, k) <= t.nfact;
           ++guard)
        k = t.inter(inter_right, k);
      const std::string q = txt.substr(txt.rfind('.') + 1);
      bool decided = false, accept = true;
      for (std::int64_t j = 1; j <= i && !decided; ++j) {
        const std::string nj = name(j);
        if (nj == q) {
          decided = true;
          // A factor named exactly like the last part means that factor and not an abbreviation of
          // a longer name, so this row is passed over.
          accept = false;
        } else if (nj.rfind(q, 0) == 0) {
          decided = true;
          accept = j == k;
        }
      }
      if (accept) return i;
      continue;
    }
    // "mu" must be written out in full, since many variable names could begin with these letters.
    // "mv" may abbreviate only the missing-value term, which reserved stores as "mv_estimates".
    if (txt == "mu") continue;
    if (txt == "mv") {
      if (t.inter(inter_code, i) == fcode_missing_value_term) return i;
      continue;
    }
    // Row i matches by abbreviation only, so the later rows are searched for an exact name first:
    // with "rowblk" as factor 1 and "row" as factor 2, the text "row" gives 2. Without an exact
    // name the first abbreviation is kept, with a warning for each rival.
    for (std::int64_t j = i + 1; j <= t.nfact; ++j) {
      const std::string& nj = t.facnam.a(j);
      if (nj.compare(0, static_cast<std::size_t>(c), txt) != 0) continue;
      if (nj.find('.', static_cast<std::size_t>(c)) != std::string::npos) continue;
      if (nj[static_cast<std::size_t>(c)] == ' ') return j;
      for (std::int64_t m = j; m <= t.nfact; ++m)
        if (name(m) == txt) return m;
      eht_add(errh, "ambiguous model term \"" + txt + "\" is taken as \"" + name(i) + "\" and not \"" + name(j) + "\"",
              etype_warning);
    }
    return i;
  }
  if (txt == "units") {
    const std::int64_t f = append("units", -9, 0, {-9, 0, 0, 0});
    return f;
  }
  if (!comm.variable_name_trait.empty() && txt == without_trailing_blanks(comm.variable_name_trait)) {
    return append(std::string(without_trailing_blanks(comm.variable_name_trait)), fcode_trait, 0,
                  {fcode_trait, 0, -1, 0});
  }
  return 0;
}

// Tries the text as a known factor, then splits it at a dot or slash, then reads it as a column
// selection, a function, or a reserved name. With top set, e is moved back to the end of the first
// part, and tv_pickds hands that position to its caller as the cursor.
std::int64_t Picker::analyse(std::int64_t s, std::int64_t& e, bool top) {
  const std::string txt = text(s, e);
  // Nesting deeper than the part stack holds is refused.
  struct Leave {
    std::int64_t& n;
    ~Leave() { --n; }
  } leave{++nesting};
  if (nesting > max_nesting) {
    eht_add_code(errh, ehc_invalid_syntax, "\"" + txt + "\" is nested too deeply to be a model term");
    return 0;
  }
  // The whole text is looked up before it is split, so an interaction already in the table, such
  // as "A.B", is returned as one factor and the cursor passes all of it.
  if (const std::int64_t f = whereis(txt); f > 0 || errh.terminate) return f;
  if (a.mode == pick_existing) {
    fail_parse(txt);
    return 0;
  }
  std::int64_t depth = 0;
  bool has_paren = false;
  for (std::int64_t i = s; i <= e; ++i) {
    const char c = ch(i);
    if (c == '(') {
      ++depth;
      has_paren = true;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && (c == '.' || c == '/') && i > s) {
      if (top) {
        // For "A.B" in positions 1 to 3, e becomes 1. The caller then finds the dot at cursor + 1
        // and asks for the next part from cursor + 2, as tv_option_full does.
        e = i - 1;
        return analyse(s, e, top);
      }
      // Inside brackets a dot joins factors only when a name follows it; before a digit it is a
      // decimal point, as in "0.5".
      if (c == '.' && i < e && !below_at(ch(i + 1))) return argument(s, e);
    }
  }
  if (ch(e) == ']' || ch(e) == '}') return column_selection(s, e);
  if (has_paren) {
    std::int64_t q = s;
    while (ch(q) != '(') ++q;
    return function_term(s, q, e);
  }
  return reserved(s, e);
}

// An argument inside brackets: dots join interaction parts, combined from the right.
std::int64_t Picker::argument(std::int64_t s, std::int64_t e) {
  trim(s, e);
  if (s > e) return 0;
  const std::string txt = text(s, e);
  if (const std::int64_t f = whereis(txt); f > 0 || errh.terminate) return f;
  // First position of each interaction part: "A.B.C" starting at 1 gives 1, 3 and 5. The dot test
  // is the same as the one in analyse, so a text with a single part does not come back here
  // unchanged.
  std::vector<std::int64_t> starts{s};
  std::int64_t depth = 0;
  for (std::int64_t i = s; i <= e; ++i) {
    const char c = ch(i);
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && c == '.' && i > s && i < e && !below_at(ch(i + 1))) starts.push_back(i + 1);
  }
  if (starts.size() == 1) {
    std::int64_t ee = e;
    return analyse(s, ee, false);
  }
  // Without brackets the parts have to be found by whereis; with brackets a part may be a function
  // that analyse makes on the way.
  const bool simple = txt.find('(') == std::string::npos;
  auto part_factor = [&](std::size_t k) -> std::int64_t {
    const std::int64_t ps = starts[k];
    // The part ends two characters before the next start, because the dot lies between them.
    std::int64_t pe = k + 1 < starts.size() ? starts[k + 1] - 2 : e;
    const std::string pt = text(ps, pe);
    if (const std::int64_t f = whereis(pt); f > 0 || errh.terminate) return f;
    if (simple) return 0;
    return analyse(ps, pe, false);
  };
  std::int64_t r = part_factor(starts.size() - 1);
  if (errh.terminate) return 0;
  // For "A.B.C" the first round makes "B.C" from B and C, and the second makes "A.B.C" from A and
  // "B.C". Each result is stored under its own text, so exact can find it again on a later
  // mention.
  for (std::size_t k = starts.size() - 1; k-- > 0;) {
    const std::int64_t l = r > 0 ? part_factor(k) : 0;
    if (errh.terminate) return 0;
    if (l == 0 || r == 0) {
      if (simple) {
        fail_parse(txt);
        eht_add(errh, "you need to predefine " + txt, etype_continuation);
        return 0;
      }
      // a.failed doubles as a record that a cause was already reported, so an enclosing call adds
      // no second message.
      if (a.failed == 0) {
        eht_add(errh, "Cannot find " + text(starts[k], starts[k + 1] - 2) + " to form " + txt, etype_error);
        a.failed = 1;
      }
      return 0;
    }
    const std::string combined = text(starts[k], e);
    std::int64_t f = exact(combined);
    if (f == 0) f = append_interaction(combined, l, r);
    if (errh.terminate) return 0;
    r = f;
  }
  return r;
}

// Chooses between a variance model and a design function. The variance keywords are tried first,
// except for one-letter heads, the functions listed above and terms with the comma flag. Thus
// "exp(x,0.5)" skips the keywords and becomes the design form with code -19. A head found in
// neither place goes to reserved, which also handles "Zero(".
std::int64_t Picker::function_term(std::int64_t s, std::int64_t q, std::int64_t e) {
  const std::int64_t cl = matching_close(q, e);
  const std::string head = text(s, q - 1);
  const std::string txt = text(s, e);
  // A "," at the first bracket level that the scan meets before settling the
  // function: the first argument ends at a "," and a "." follows it.
  bool comma = false;
  {
    std::int64_t depth = 0, i = q + 1;
    for (; i <= cl; ++i) {
      const char c = ch(i);
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth < 0 || ((c == ',' || c == ' ') && depth == 0)) break;
    }
    if (ch(i) == ',' && text(i, e).find('.') != std::string::npos) comma = true;
  }
  const std::string head4 = text(s, s + 3);
  const bool factor_arg = std::find(factor_argument_functions.begin(), factor_argument_functions.end(), head4) !=
                              factor_argument_functions.end() ||
                          text(s, s + 2) == "hs(";
  if (head == "ma1") eht_add(errh, "Design function ma1(.) is now treated as a Variance Function", etype_notice);
  if (q > s + 1 && !factor_arg && !comma) {
    for (const Variance_keyword& k : variance_keywords) {
      if (head.rfind(k.letters, 0) != 0) continue;
      std::size_t i = k.letters.size();
      std::int64_t order = 0;
      bool digits = false;
      // Digits after the keyword form the order. Once it reaches 100000 no more digits are taken,
      // and a digit left over makes this keyword fail, so the order cannot overflow.
      while (i < head.size() && is_digit(head[i]) && order < 100000) {
        order = 10 * order + (head[i++] - '0');
        digits = true;
      }
      while (i < head.size()) {
        const char c = head[i];
        // Suffix letters add thousands to the order, and several may follow each other: "2v" gives
        // 1002 and "2vh" gives 3002.
        const std::int64_t add = c == 'v' ? 1000 : c == 'h' ? 2000 : c == 'l' ? 3000 : c == 'q' ? 4000 : c == 'c' ? 5000 : 0;
        if (add == 0) break;
        order += add;
        ++i;
      }
      // The keyword counts only when the whole head is used up; otherwise the search goes on, so a
      // short keyword does not take the place of a longer one that starts with it.
      if (i == head.size()) return variance_term(s, q, cl, k.code, order, digits);
    }
  }
  std::int64_t code = no_code;
  const auto width = q - s;
  if (width == 1) code = design_code(one_letter, head);
  if (width == 2) code = design_code(two_letter, head);
  if (width == 3) code = design_code(three_letter, head);
  if (width == 4) code = design_code(four_letter, head);
  if (code == no_code) return reserved(s, e);
  // "ide" and "i" have the same code as "giv", "grm" and "g". Only the last three get matrix
  // number 1 when none is written.
  const bool known = code == fcode_known_matrix && (head == "giv" || head == "grm" || head == "g");
  return design_term(s, q, cl, code, known);
}

// Appends the row of a variance structure: the model code, the factor it applies to and the order.
// The order comes from the digits in the name or from a number after the last comma.
std::int64_t Picker::variance_term(std::int64_t s, std::int64_t q, std::int64_t cl, std::int64_t code,
                                   std::int64_t order, bool digits) {
  const std::string txt = text(s, cl);
  std::int64_t as = q + 1, ae = cl - 1;
  bool comma = false;
  // The backward scan stops at an opening bracket, so a comma of an inner function is not taken.
  // In "rr(f,3)" it finds the comma, sets the order to 3 and leaves "f" as the argument.
  if (!digits && ch(cl - 1) != ')') {
    for (std::int64_t i = ae; i > q; --i) {
      if (ch(i) == '(') break;
      if (ch(i) == ',') {
        std::int64_t iv = 0;
        double rv = 0.0;
        number_at(i + 1, iv, rv);
        order = iv;
        ae = i - 1;
        comma = true;
        break;
      }
    }
  } else {
    // With the order already in the name, or an argument that ends in a bracket, the argument
    // stops at the first comma outside inner brackets, and what follows is not read.
    std::int64_t depth = 0;
    for (std::int64_t i = as; i <= ae; ++i) {
      if (ch(i) == '(') ++depth;
      if (ch(i) == ')') --depth;
      if (depth == 0 && ch(i) == ',') {
        ae = i - 1;
        break;
      }
    }
  }
  // The factor-analytic and Cholesky structures written without an order
  // are of order 1, as if written (as in the model tree).
  const Variance_model_reading& reading = variance_model_reading(code);
  // One is added rather than assigned, so that suffix letters keep their share: an order of 1000
  // from "v" becomes 1001.
  if (!digits && !comma && reading.unordered_is_order_one) order += 1;
  trim(as, ae);
  if (as > ae) {
    eht_add_code(errh, ehc_invalid_syntax, "unrecognised factor " + txt);
    return 0;
  }
  // Extended forms count the order as extra levels: a factor of 10 levels with order 2 gives 12.
  const std::int64_t extra = reading.extended_form ? order : 0;
  // A number in place of a factor gives the size directly; the factor entry of the row is then 0.
  if (below_a(ch(as))) {
    std::int64_t n = 0;
    double rv = 0.0;
    number_at(as, n, rv);
    return append(txt, n + extra, 0, {fcode_variance_model, code, 0, order});
  }
  const std::string argtxt = text(as, ae);
  std::int64_t f = whereis(argtxt);
  if (errh.terminate) return 0;
  // Only a text with a bracket or a dot is worth analysing. A plain unknown name goes on to the
  // trait test and the substitute row below.
  if (f == 0 && (argtxt.find('(') != std::string::npos || argtxt.find('.') != std::string::npos)) {
    f = argument(as, ae);
    if (errh.terminate) return 0;
    if (f == 0 && a.failed != 0) return 0;
  }
  if (f == 0) {
    const std::string_view trait = without_trailing_blanks(comm.variable_name_trait);
    // Up to five leading characters of the trait name stand for it here, although whereis accepts
    // that name only in full when it is not yet in the table.
    if (argtxt.size() <= 5 && !trait.empty() && trait.rfind(argtxt, 0) == 0) {
      f = append(std::string(trait), fcode_trait, 0, {fcode_trait, 0, -1, 0});
    } else {
      // The unknown name is appended with no levels, so the variance term still has a factor to
      // refer to while the error is reported.
      f = append(argtxt, 0, 0, {0, 0, 0, 0});
      if (errh.terminate) return 0;
      eht_add(errh, "Unrecognised argument in " + txt, etype_error);
    }
    if (errh.terminate) return 0;
  }
  if (reading.reading == Model_reading::pedigree) {
    if (t.inter(inter_code, f) != -1) {
      eht_add(errh, "nrm() may only be used on a factor defined with  !P; not " + name(f), etype_error);
    }
    return append(txt, t.flevel(f), 1, inter_row(t, f));
  }
  if (reading.reading == Model_reading::known_matrix) {
    if (!prepare_row(txt)) return 0;
    // tv_nextfact reads this entry before completing the row. A positive order q is stored as q +
    // 1 and checked against known matrix q + 2; with 0 the size check does not take place.
    t.inter(inter_argument, t.nfact + 1) = order;
    Tv_nextfact_args n{.u = fcode_known_matrix, .l = f, .ntrait = a.ntrait, .known = a.known};
    tv_nextfact(errh, comm, t, n);
    if (errh.terminate) return 0;
    if (n.failed != 0) {
      fail_parse(txt);
      return 0;
    }
    return t.nfact;
  }
  // "rr(f,k)" and "xfa(f,k)" written with their order after a comma: the same
  // factor as the order written in the name (one row for one structure).
  (void)comma;
  return append(txt, t.flevel(f) + extra, t.nlev(f), {fcode_variance_model, code, f, order});
}

// Reads up to three arguments, makes the base factor from the first, and lets tv_nextfact complete
// the row. The second argument gives a number or a factor for r, the third one for s3.
std::int64_t Picker::design_term(std::int64_t s, std::int64_t q, std::int64_t cl, std::int64_t code, bool known) {
  const std::string txt = text(s, cl);
  std::int64_t ls = q + 1, le = cl - 1;
  trim(ls, le);
  if (ls > le) {
    eht_add_code(errh, ehc_invalid_syntax, "unrecognised factor " + txt);
    return 0;
  }
  if (code == out_code) {
    // "out(5,2)" stores 5 as the last entry of the row and 2 as its second; without a second
    // argument that entry is 1.
    std::int64_t r = 0, k = 1;
    double rv = 0.0;
    number_at(ls, r, rv);
    std::int64_t i = ls;
    while (i <= le && ch(i) != ',') ++i;
    if (i <= le) number_at(i + 1, k, rv);
    return append(txt, 1, 0, {out_code, k, 0, r});
  }
  // The arguments at the list's own bracket level.
  std::vector<std::int64_t> commas;
  std::int64_t depth = 0;
  for (std::int64_t i = ls; i <= le; ++i) {
    if (ch(i) == '(') ++depth;
    if (ch(i) == ')') --depth;
    if (depth == 0 && ch(i) == ',') commas.push_back(i);
  }
  const std::int64_t e1 = commas.empty() ? le : commas[0] - 1;
  const std::int64_t base = argument(ls, e1);
  // a.failed is set even when argument gave no reason, so the caller can tell a failed term from
  // one that was absent.
  if (errh.terminate || base == 0) {
    if (!errh.terminate && a.failed == 0) a.failed = 1;
    return 0;
  }
  std::int64_t r = 0, s3 = 0, prepared_column = 0, prepared_argument = known ? 1 : 0;
  double v = 0.0, faconst = 0.0;
  bool third = false;
  if (!commas.empty()) {
    std::int64_t as = commas[0] + 1, ae = commas.size() > 1 ? commas[1] - 1 : le;
    trim(as, ae);
    const char c0 = ch(as);
    if (as <= ae && below_a(c0)) {
      number_at(as, r, v);
      // For these codes a text argument is not looked up as a factor: FACONST gets the missing
      // code and r becomes 1.
      faconst = v;
    } else if (as <= ae && (code == -22 || code == -23 || code == fcode_at)) {
      faconst = r_missing;
      r = 1;
    } else {
      r = as <= ae ? whereis(text(as, ae)) : 0;
      if (errh.terminate) return 0;
      if (r == 0) {
        a.failed = 1;
        return 0;
      }
    }
    // The multiplier is kept as an integer and a power of ten: value = column / 10^argument. For
    // 0.5 the argument is 8 - log10(0.5) = 8.3, cut to 8, and the column is 50000000; for 2 they
    // are 7 and 20000000. Zero and non-finite values have no logarithm to use and are stored as 0
    // and 0.
    if (code == fcode_and) {
      const double m = std::abs(v);
      if (m > 0.0 && std::isfinite(m)) {
        prepared_argument = static_cast<std::int64_t>(8.0 - std::log10(m));
        prepared_column = prepared_argument < 0
                              ? 0
                              : static_cast<std::int64_t>(v * std::pow(10.0, static_cast<double>(prepared_argument)));
      } else {
        prepared_column = 0;
        prepared_argument = 0;
      }
    } else {
      prepared_argument = r;
    }
    if (commas.size() > 1) {
      std::int64_t ts = commas[1] + 1, te = commas.size() > 2 ? commas[2] - 1 : le;
      trim(ts, te);
      third = true;
      // A name is matched by its leading characters, and an exact name found later replaces the
      // first match. A rival gives a warning unless the first match continues with a dotted part.
      if (ts <= te && !below_a(ch(ts))) {
        const std::string w = text(ts, te);
        std::int64_t first = 0;
        for (std::int64_t j = 1; j <= t.nfact; ++j) {
          const std::string nj = name(j);
          if (nj.rfind(w, 0) != 0) continue;
          if (first == 0) {
            first = j;
            if (nj.size() == w.size()) break;
            continue;
          }
          if (nj == w) {
            first = j;
            break;
          }
          if (name(first).find('.', w.size()) == std::string::npos) {
            eht_add(errh, "ambiguous model term \"" + w + "\" is taken as \"" + name(first) + "\" and not \"" + nj +
                              "\"",
                    etype_warning);
          }
        }
        if (first == 0) {
          a.failed = 1;
          return 0;
        }
        s3 = first;
      } else if (ts <= te) {
        double rv = 0.0;
        number_at(ts, s3, rv);
        // The third value replaces the second in v, while the second remains in faconst:
        // "pow(x,2,3)" passes 3 as v and has 2 in the prepared row.
        v = rv;
      }
    }
  } else if (code == fcode_and) {
    // Without a multiplier the pair 1 and 0 stands for 1 / 10^0 = 1.
    prepared_column = 1;
    prepared_argument = 0;
  }
  // The row is prepared only now because reading the arguments may itself append factors and so
  // use up row NFACT + 1.
  if (!prepare_row(txt)) return 0;
  const std::int64_t row = t.nfact + 1;
  t.faconst(row) = faconst;
  t.inter(inter_column, row) = prepared_column;
  t.inter(inter_argument, row) = prepared_argument;
  // The line goes along because an mbf() term may be renamed by a "!REN" elsewhere in it, which
  // tv_nextfact reads and blanks.
  Tv_nextfact_args n{.u = code, .l = base, .r = r, .s = s3, .third_argument = third, .v = v, .ntrait = a.ntrait,
                     .known = a.known, .line = &line, .line_length = len};
  tv_nextfact(errh, comm, t, n);
  if (errh.terminate) return 0;
  if (n.failed != 0) {
    fail_parse(txt);
    return 0;
  }
  return t.nfact;
}

// Selects one column of a grouped variable. In "grp[3]" the base is "grp" and the column is 3.
// tv_nextfact divides the levels by the number of columns, so 12 levels in 4 columns give 3, and
// it sets its failure flag for a column outside 1 to 4.
std::int64_t Picker::column_selection(std::int64_t s, std::int64_t e) {
  const std::string txt = text(s, e);
  std::int64_t b = e;
  while (b > s && ch(b) != '[' && ch(b) != '{') --b;
  if (b <= s) {
    fail_parse(txt);
    return 0;
  }
  std::int64_t k = 0;
  double rv = 0.0;
  number_at(b + 1, k, rv);
  std::int64_t be = b - 1;
  const std::int64_t base = analyse(s, be, false);
  if (errh.terminate) return 0;
  if (base == 0) {
    fail_parse(txt);
    return 0;
  }
  if (!prepare_row(txt)) return 0;
  Tv_nextfact_args n{.u = fcode_subset, .l = base, .r = k, .ntrait = a.ntrait, .known = a.known};
  tv_nextfact(errh, comm, t, n);
  if (errh.terminate) return 0;
  if (n.failed != 0) {
    fail_parse(txt);
    return 0;
  }
  return t.nfact;
}

// The last resort for a text that is no factor, function or column selection. Reserved names are
// appended as factors; for anything else a.failed is set and 0 returned.
std::int64_t Picker::reserved(std::int64_t s, std::int64_t e) {
  const std::string txt = text(s, e);
  const std::string_view mu = without_trailing_blanks(comm.variable_name_mu);
  const std::string_view trait = without_trailing_blanks(comm.variable_name_trait);
  // Stored under the longer name, which whereis finds again from "mv" by checking the row's code.
  if (txt == "mv") return append("mv_estimates", 0, 0, {fcode_missing_value_term, 0, 0, 0});
  if ((!mu.empty() && txt == mu) || (!trait.empty() && txt == trait)) {
    const bool is_mu = !mu.empty() && txt == mu;
    // The argument block itself is changed, so the count of 1 also holds for the rest of this call
    // and is visible to the caller.
    if (a.ntrait == 0) a.ntrait = 1;
    return append(txt, is_mu ? 1 : a.ntrait, 0, {fcode_trait, 0, -1, 0});
  }
  if (txt == "units") return append("units", -9, 0, {-9, 0, 0, 0});
  if (txt == "Zero" || txt == "zero" || txt.rfind("Zero(", 0) == 0 || txt.rfind("Zero_", 0) == 0 ||
      txt.rfind("zero(", 0) == 0 || txt.rfind("zero_", 0) == 0) {
    std::int64_t n = 1;
    // The digits begin after the four letters and one bracket or underscore: "Zero(3)" and
    // "Zero_3" at position 1 are both read from position 6. The bare word has 1 level.
    if (txt.size() > 4) {
      double rv = 0.0;
      number_at(s + 5, n, rv);
    }
    return append(txt, n, 0, {-39, 0, 0, 0});
  }
  if (txt == "ma1") return append("Moving Average", -6, 0, {-6, 0, 0, 0});
  if (txt.find('(', 1) != std::string::npos) {
    eht_add(errh, "unrecognised function in model term " + txt, etype_warning);
    if (static_cast<unsigned char>(txt[0]) < 'a') eht_add(errh, "model functions are all lower case!", etype_continuation);
    a.failed = 1;
    return 0;
  }
  // Texts starting with "!S" fail without the warning, but a.failed is set for them too.
  if (txt.rfind("!S", 0) != 0) eht_add(errh, "Variable " + txt + " not yet defined", etype_warning);
  a.failed = 1;
  return 0;
}

// Has two ways to answer. With a.random_part set, a real number goes to a.real_result and the
// result is 0; otherwise the signed integer is the result. After a successful read the cursor is
// on the last character used; after a failure it has not moved.
std::int64_t Picker::number(std::int64_t& cursor, std::int64_t sign) {
  std::int64_t i = cursor;
  if (a.random_part != 0) {
    double value = 0.0;
    std::int64_t decimals = 0, exponent = 0, esign = 1;
    bool point = false, any = false;
    for (;; ++i) {
      const char c = ch(i);
      if (is_digit(c)) {
        value = 10.0 * value + (c - '0');
        // The point is applied at the end through the exponent: "1.25e2" gives value 125, decimals
        // 2 and exponent 2, hence 125 * 10^(2 - 2) = 125.
        if (point) ++decimals;
        any = true;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (any && (ch(i) == 'e' || ch(i) == 'E' || ch(i) == 'd' || ch(i) == 'D')) {
      ++i;
      for (;; ++i) {
        const char c = ch(i);
        // The limit keeps the exponent from overflowing; the first digit beyond it ends the
        // number.
        if (is_digit(c) && exponent < 10000) {
          exponent = 10 * exponent + (c - '0');
        } else if (c == '-') {
          esign = -1;
        } else if (c != '+') {
          break;
        }
      }
    }
    if (!any) {
      a.failed = 1;
      return 0;
    }
    a.real_result = static_cast<double>(sign) * value * std::pow(10.0, static_cast<double>(esign * exponent - decimals));
    cursor = i - 1;
    return 0;
  }
  std::int64_t value = 0;
  bool any = false;
  for (; is_digit(ch(i)); ++i) {
    // Tested before the multiplication: a value of at most 17 digits grows to at most 18, which
    // fits in 64 bits, and a 19th digit is refused.
    if (value > 99999999999999999) {
      eht_add_code(errh, ehc_invalid_syntax, "unexpected value [" + text(std::max<std::int64_t>(cursor, 1), i) + "]");
      return 0;
    }
    value = 10 * value + (ch(i) - '0');
    any = true;
  }
  const char c = ch(i);
  // A point or exponent here means a real number where an integer is wanted; stopping keeps "1.5"
  // from being read as 1.
  if (c == '.' || c == 'e' || c == 'E' || c == 'd' || c == 'D') {
    eht_add_code(errh, ehc_invalid_syntax,
                 "unexpected value [" + text(std::max<std::int64_t>(i - 4, 1), i + 4) +
                     "], maybe !r is missing from the model line");
    return 0;
  }
  if (!any) {
    a.failed = 1;
    return 0;
  }
  cursor = i - 1;
  return sign * value;
}

}  // namespace

// On success the cursor is on the last character of the term, so the caller looks for a dot or the
// next term at cursor + 1. A leading minus makes the factor number negative. A result of 0 needs a
// look at a.failed and errh.terminate: it also comes back for an empty rest of line, for "~" and
// for a real number.
std::int64_t tv_pickds(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t& cursor,
                       Factor_tables& t, Tv_pickds_args& a, std::int64_t len) {
  Frame frame(errh, "TV_PICKDS");
  a.failed = 0;
  Picker p{errh, comm, line, t, a, len};
  std::int64_t sign = 1;
  if (cursor > len || cursor < 1) return 0;
  for (;;) {
    if (cursor > len) return 0;
    const char c = p.ch(cursor);
    if (c == ' ') {
      std::int64_t i = cursor;
      while (i <= len && p.ch(i) == ' ') ++i;
      if (i > len) return 0;
      cursor = i;
    } else if (c == '~') {
      return 0;
    } else if (c == '-') {
      // The sign is remembered across following blanks and plus signs, so "- x" and "-x" give the
      // same result.
      sign = -1;
      ++cursor;
    } else if (c == '+') {
      p.put(cursor, ' ');
      ++cursor;
    } else {
      break;
    }
  }
  // Everything below '@' goes to the number reader, brackets and commas included; without a digit
  // there it sets a.failed.
  if (below_at(p.ch(cursor))) return p.number(cursor, sign);

  const std::int64_t s = cursor;
  std::int64_t e = s;
  while (e < len && p.ch(e + 1) != ' ') ++e;
  if (e > s && p.ch(e) == ',') --e;
  for (std::int64_t i = s; i <= e; ++i)
    if (p.ch(i) == '~') {
      e = i - 1;
      break;
    }
  // A closing "]" or "}" of a bracket group written against the term is not
  // part of it: only a term that opened the bracket selects a column.
  while (e > s && (p.ch(e) == ']' || p.ch(e) == '}') &&
         p.text(s, e).find(p.ch(e) == ']' ? '[' : '{') == std::string::npos)
    --e;
  if (e < s) return 0;
  // A factor name has to fit the table's width, and the term's text is that name. This test covers
  // the text up to the first blank, before any extension to a closing bracket.
  if (e - s + 1 > t.facnam.width) {
    eht_add_code(errh, ehc_invalid_syntax, "model term name \"" + p.text(s, e) + "\" is too long");
    return 0;
  }
  const std::string blank_delimited = p.text(s, e);
  if (blank_delimited.find_first_of("()") != std::string::npos) {
    // Extends the term over blanks until its brackets close. "at(A, 2)" first ends at "at(A"; the
    // loop carries e on to position 8, where the depth is back to 0.
    std::int64_t depth = 0;
    for (std::int64_t i = s;; ++i) {
      if (i > e && depth == 0) break;
      if (i > len) {
        // An unclosed bracket is tolerated on a model line if the text up to the blank is already
        // a known name; the cursor then stops at the end of that text.
        if (a.mode == pick_model_line) {
          if (const std::int64_t f = p.whereis(blank_delimited); f > 0 || errh.terminate) {
            cursor = s + static_cast<std::int64_t>(blank_delimited.size()) - 1;
            return sign * f;
          }
        }
        eht_add_code(errh, ehc_invalid_syntax, "\"" + blank_delimited + "\" is not a valid/complete model term");
        return 0;
      }
      const char c = p.ch(i);
      if (c == '(') ++depth;
      if (c == ')') {
        // A closing bracket without an opening one belongs to the text around the term, so the
        // term ends just before it.
        if (depth == 0) {
          e = i - 1;
          break;
        }
        --depth;
      }
      if (i > e) e = i;
    }
    // A blank inside the brackets separates arguments like a comma.
    bool comma = false;
    depth = 0;
    for (std::int64_t i = s; i <= e; ++i) {
      const char c = p.ch(i);
      if (c == '(') ++depth;
      if (c == ')') --depth;
      // Once a real comma is met, blanks count as plain spacing. The commas put in here do not set
      // the flag, so "f(a b c)" becomes "f(a,b,c)". They are written into the line itself, since
      // the later steps all read from there.
      if (c == ',') comma = true;
      if (c == ' ' && depth > 0 && !comma && p.ch(i - 1) != ' ' && p.ch(i - 1) != '(') p.put(i, ',');
    }
  }
  if (e < s) return 0;
  const std::int64_t f = p.analyse(s, e, true);
  // analyse may have moved e back to the end of the first interaction part, so the cursor is taken
  // from e only after the call.
  cursor = e;
  if (errh.terminate) return 0;
  return sign * f;
}

// The picker holds a reference to comm and the pointer known, so both must outlive it. Each call
// gets fresh arguments in qualifier mode, so a trait count set during one call does not carry over
// to the next.
Qualifier_name_picker text_name_picker(const Communication& comm, const Ainv_mtxs* known, std::int64_t ntrait) {
  return [&comm, known, ntrait](Error_handler& errh, std::string& line, std::int64_t& cursor, Factor_tables& tables,
                                bool& failed) -> std::int64_t {
    Tv_pickds_args a{.mode = pick_qualifier, .known = known, .ntrait = ntrait};
    const std::int64_t f = tv_pickds(errh, comm, line, cursor, tables, a, static_cast<std::int64_t>(line.size()));
    failed = a.failed != 0;
    return f;
  };
}

}  // namespace tarvex
