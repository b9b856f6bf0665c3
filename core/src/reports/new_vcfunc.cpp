// new_vcfunc: one function line (see new_vcfunc.hpp). Columns count from 1
// as the line layout is described; a position past the text reads as blank.
#include "reports/new_vcfunc.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "model_parsing/inintr.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "reports/vccalc.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Limits the terms held while a line is parsed; a range such as 1:50 counts as one term, however
// many components it covers.
constexpr i64 max_terms = 200;
// number() compares with this value exactly to tell that no number stood at the cursor, so it has
// to stay equal to what tv_inintr hands back in that case.
constexpr double missing_value = -1e-37;
// One less than the rows of a kstore column, because row 1 holds the count of the values that
// follow it.
constexpr i64 kvector_max_values = vps_kvector_rows - 1;

std::string i2s(i64 v) { return to_string_integer_i8b(v); }

// The text of a line addressed by positions from 1. Reading outside the text gives a blank and
// writing outside it does nothing, so scans may run past the end and the length never changes.
struct Line {
  std::string text;
  i64 len() const { return static_cast<i64>(text.size()); }
  char at(i64 p) const { return p >= 1 && p <= len() ? text[static_cast<std::size_t>(p - 1)] : ' '; }
  void set(i64 p, char c) {
    if (p >= 1 && p <= len()) text[static_cast<std::size_t>(p - 1)] = c;
  }
  bool blank_from(i64 p, i64 count) const {
    for (i64 q = p; q < p + count; ++q)
      if (at(q) != ' ') return false;
    return true;
  }
  // Position p itself is included. With p past the end the count is zero and the answer is true,
  // which the parsers use as their end-of-line test.
  bool blank_after(i64 p) const { return blank_from(p, std::max<i64>(len() - p + 1, 0)); }
  std::string trimmed() const { return vps_trim(text); }
};

// What the handlers of one line share. The line is a copy that they may edit, blanking a separator
// once it is found, while ws is the caller's set: components added, renamed or discarded here are
// seen by the lines that follow.
struct Ctx {
  Error_handler& errh;
  const Communication& comm;
  Vpredict_set& ws;
  Line line;
  std::string label;  // the line's label, 40 characters
  i64 p = 0;          // the expression position
  const New_vcfunc_args& args;

  std::string tlabel() const { return vps_trim(label); }
  std::string tl(i64 k) const { return vps_display(ws.labels(k)); }

  void fail(i64 id) {
    // The line is quoted as it stands now, so commas and separators already blanked do not show.
    // The id tells the refusing places apart, and the second entry adds the form expected for the
    // line's letter.
    eht_add(errh, {.message = "failed to parse VPREDICT statement: " + line.trimmed(),
                   .etype = etype_error,
                   .id = static_cast<std::int32_t>(id),
                   .location = 2});
    eht_add(errh, expected_form(line.at(1)), etype_continuation);
  }
  // What a line of this letter holds after its label, for the refusals.
  static std::string expected_form(char letter) {
    switch (std::toupper(static_cast<unsigned char>(letter))) {
      case 'F':
      case 'P':
        return "expected after the label: terms joined by + or -, each a component number or name with an "
               "optional :last (a range) and *coefficient";
      case 'H': return "expected after the label: two components i j (or i/j), the ratio of the first to the second";
      case 'R':
        return "expected after the label: three components a b c (two variances and their covariance), or a "
               "range i:j of the components of a variance structure";
      case 'S': return "expected after the label: a component i or a range i:j";
      case 'X':
        return "expected after the label: I[:II]*J[:JJ], or a range i[:j] of the components of an XFA structure";
      case 'C': return "expected after the label: I[:II]=J[:JJ]";
      case 'D': return "expected after the label: the first component to discard";
      case 'K': return "expected after the label: the coefficients of the vector";
      case 'M': return "expected after the label: a coefficient vector i[:j] and a block of components i2[:j2]";
      case 'V': return "expected after the label: a range i[:j] of the components of a CORUH or XFA structure";
      case 'W': return "expected after the label: nothing, or a range i[:j] of components";
      default: return "a VPREDICT line starts with one of C, D, F, H, K, M, P, R, S, V, W, X";
    }
  }
  // An index range that is not within the components defined.
  bool range_ok(i64 i, i64 j) {
    // Both ends must exist and be in order; a single component passes as i = j. The message is
    // added here, so callers just return on false.
    if (i >= 1 && j >= i && j <= ws.n) return true;
    eht_add(errh, {.message = "VPREDICT component range " + i2s(i) + ":" + i2s(j) + " is not within the " +
                              i2s(ws.n) + " components defined: " + line.trimmed(),
                   .etype = etype_error,
                   .location = 2});
    return false;
  }

  // A number at the cursor; false when none is there.
  bool number(i64& cursor, double& value) {
    i64 ival = 0;
    // The whole text is passed with its length, and the cursor is moved by the call. Only the real
    // value is used; integer() derives whole numbers from it.
    tv_inintr(errh, line.text, cursor, ival, value, line.len());
    return value != missing_value;
  }
  bool integer(i64& cursor, i64& value) {
    double r = 0.0;
    // 3 and 3.0 both pass as 3, while 2.5 is refused. The bound of 1e15 keeps the value where a
    // double holds whole numbers exactly, so the cast below cannot overflow or round.
    if (!number(cursor, r) || r != std::trunc(r) || std::fabs(r) > 1e15) return false;
    value = static_cast<i64>(r);
    return true;
  }
  // The first non-blank position after the number that ends at the cursor.
  i64 after_number(i64 cursor) const {
    // A blank at the cursor means the number has already been passed; otherwise the character
    // there is taken as the number's last and stepped over. Either way "3 : 5" and "3:5" both lead
    // to the colon.
    i64 q = line.at(cursor) == ' ' ? cursor : cursor + 1;
    while (q <= line.len() && line.at(q) == ' ') ++q;
    return q;
  }
  // i, and j after a colon (j = i without one).
  bool icolonj(i64& cursor, i64& i, i64& j) {
    // "4:7" gives i = 4 and j = 7, and "4" gives 4 for both. Order and limits are not checked
    // here, so each caller has to do that before using the indices.
    if (!integer(cursor, i)) return false;
    j = i;
    const i64 q = after_number(cursor);
    if (line.at(q) != ':') return true;
    cursor = q + 1;
    return integer(cursor, j);
  }
  // The integers of the text from the expression position on, read in turn.
  std::vector<i64> list_directed(i64 from) const {
    // Reading ends at the first word that is not wholly an integer, and what was read before it is
    // kept: "3 4 x 5" gives 3 and 4. Callers therefore test the size of the result and ignore
    // anything beyond what they need.
    std::vector<i64> out;
    i64 q = from;
    while (q <= line.len()) {
      while (q <= line.len() && line.at(q) == ' ') ++q;
      const i64 start = q;
      while (q <= line.len() && line.at(q) != ' ') ++q;
      if (q == start) break;
      const std::string tok = line.text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(q - start));
      i64 v = 0;
      const char* b = tok.data();
      const char* e = tok.data() + tok.size();
      // std::from_chars accepts a leading minus but no leading plus, so the plus is stepped over
      // by hand.
      if (*b == '+') ++b;
      const auto [ptr, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || ptr != e) break;
      out.push_back(v);
    }
    return out;
  }
  void component_row(i64 k, std::string_view row_label, std::string_view flag = {}) {
    // The standard error comes from the component's own diagonal element of the sampling
    // covariance matrix, so theta and that matrix must both be up to date for component k.
    vps_row(errh, ws, k, row_label, ws.theta(k), vps_signed_sqrt(l_cov(ws, k, k)), flag);
  }
};

// ---- F and P: linear functions ----

struct Term {
  // One term of a linear function: components first to last with a shared coefficient. While the
  // line is parsed, first may be negative, carrying the sign of the term; a later pass moves that
  // sign into the coefficient.
  i64 first = 0;
  i64 last = 0;
  double coefficient = 1.0;
};

// Works in three passes: the line is parsed into terms, signs and indices are settled, and then
// one new component is made for each step of the ranges. With braces anywhere in the line a range
// is summed within one function: "{1:3}" gives 1+2+3, whereas "1:3" gives three separate results.
void linear(Ctx& c) {
  std::vector<Term> terms;
  bool group = false;
  i64 pos = c.p;
  bool done = false;
  while (!done) {
    while (pos <= c.line.len() && c.line.at(pos) == ' ') ++pos;
    if (c.line.blank_after(pos)) break;
    const char ch = c.line.at(pos);
    if (ch == '{') {
      group = true;
      ++pos;
      continue;
    }
    if (ch == '}') break;
    if (ch == '+') {
      ++pos;
      continue;
    }
    if (static_cast<i64>(terms.size()) >= max_terms) return;  // a line of too many terms yields nothing
    Term t;
    i64 first = 0;
    if (!c.integer(pos, first)) {
      // The message shows the text up to the place where reading stopped; the clamp keeps the cut
      // within the line wherever the cursor was left.
      eht_add(c.errh, {.message = "issue at line: " + vps_trim(c.line.text.substr(0, static_cast<std::size_t>(
                                                                                  std::clamp<i64>(pos, 0, c.line.len())))),
                       .etype = etype_error});
      eht_add(c.errh, Ctx::expected_form('F'), etype_continuation);
      return;
    }
    t.first = first;
    // Taken without the sign, so that a lone "-3" becomes the range 3 to 3 once first has been
    // made positive.
    t.last = std::abs(first);
    // What follows the term.
    for (;;) {
      // Suffixes are read in a loop, so ":last" and "*coefficient" may follow in either order. The
      // loop is left when the next term starts or the line ends.
      const i64 q = c.after_number(pos);
      const char n = c.line.at(q);
      // A closing brace ends the whole function, so text after it is not read.
      if (q > c.line.len() || c.line.blank_after(q) || n == '}') {
        done = true;
        break;
      }
      if (n == '{') {
        group = true;
        pos = q + 1;
        break;
      }
      if (n == ':' || n == '*') {
        pos = q + 1;
        bool ok = false;
        if (n == ':') {
          ok = c.integer(pos, t.last);
        } else {
          ok = c.number(pos, t.coefficient);
        }
        if (!ok) {
          eht_add(c.errh, {.message = "issue at line: " + vps_trim(c.line.text.substr(0, static_cast<std::size_t>(q))),
                           .etype = etype_error});
          eht_add(c.errh, Ctx::expected_form('F'), etype_continuation);
          return;
        }
        continue;
      }
      if (n == '+') {
        pos = q + 1;
        break;
      }
      if (n == '-') {
        // The sign belongs to the next number.
        if (c.line.at(q + 1) == ' ') {
          // The minus is moved next to its number so that both are read together: "1 - 2" becomes
          // "1  -2", and the next term is read as -2. Without a blank after it the minus is
          // already in place and the cursor just stops on it.
          c.line.set(q, ' ');
          c.line.set(q + 1, '-');
          pos = q + 1;
        } else {
          pos = q;
        }
        break;
      }
      // A number with no operator before it starts a new term, so "1 2" is read like "1 + 2".
      if (std::isdigit(static_cast<unsigned char>(n)) || n == '.') {
        pos = q;
        break;
      }
      eht_add(c.errh, {.message = "issue at line: " + vps_trim(c.line.text.substr(0, static_cast<std::size_t>(q))),
                       .etype = etype_error});
      eht_add(c.errh, Ctx::expected_form('F'), etype_continuation);
      return;
    }
    terms.push_back(t);
  }
  for (Term& t : terms) {
    // "-2*0.5" becomes component 2 with coefficient -0.5. This must come before the index check,
    // which refuses values below 1.
    if (t.first < 0) {
      t.first = -t.first;
      t.coefficient = -t.coefficient;
    }
  }
  // Every index names a component that exists: an index beyond them is an
  // error of the line (it is not taken as an added constant).
  for (const Term& t : terms) {
    // The end of a range is checked only when it lies above its start. A reversed range such as
    // 5:3 stands for component 5 alone, here and in the evaluation below.
    if (t.first < 1 || t.first > c.ws.n || (t.last > t.first && t.last > c.ws.n)) {
      c.fail(group ? 2 : 3);
      return;
    }
  }
  if (terms.empty()) {
    c.fail(group ? 2 : 3);
    return;
  }
  const bool dot = c.label.find('.') != std::string::npos;
  for (;;) {
    // Read again on each pass, because vccalc1 adds its result as component ws.n. The vector is
    // rebuilt at the new size with zeros, so no coefficient is left over from the previous pass.
    const i64 n = c.ws.n;
    Array1<double> k;
    if (!k.try_allocate(1, n + 1, 0.0)) {
      eht_add_alloc_fail(c.errh, n + 1);
      return;
    }
    bool more = false;
    for (Term& t : terms) {
      if (group) {
        for (i64 i = t.first; i <= std::max(t.first, t.last); ++i) k(i) = t.coefficient;
      } else {
        k(t.first) = t.coefficient;
      }
    }
    if (dot)
      eht_add(c.errh, {.message = "the use of a dot (.) in this name (" + c.tlabel() + ") may cause problems",
                       .etype = etype_warning,
                       .location = 2});
    if (!vccalc1(c.errh, c.ws, k)) return;
    c.ws.labels(c.ws.n) = vps_label(c.label);
    // A sampling variance of zero or less gives no usable standard error, so the row is flagged
    // while the component itself stays defined and can be used by later lines.
    c.component_row(c.ws.n, c.tlabel(), l_cov(c.ws, c.ws.n, c.ws.n) <= 0.0 ? "not estimable" : "");
    if (c.errh.terminate || group) return;
    // The ranges advance together, and a shorter one stays on its last component: "1:3 + 5:6"
    // gives 1+5, 2+6 and 3+6.
    for (Term& t : terms) {
      if (t.first < t.last) {
        ++t.first;
        more = true;
      }
    }
    if (!more) return;
  }
}

// ---- H: ratio ----

void ratio(Ctx& c) {
  const std::vector<i64> v = c.list_directed(c.p);
  if (v.size() < 2) {
    c.fail(4);
    return;
  }
  const i64 i = v[0], j = v[1];
  // The two components must exist and differ. The ratio is only reported, without a component
  // number, so later lines cannot refer to it.
  if (i < 1 || j < 1 || i > c.ws.n || j > c.ws.n || i == j) {
    c.fail(5);
    return;
  }
  const Vc_estimate r = vccalc2(c.ws, i, j);
  // The row is found by the name the line gave the ratio; the line itself,
  // with the components it divides, stands above it in the table's listing.
  vps_row(c.errh, c.ws, std::nullopt, c.tlabel(), r.value, r.se, r.se <= 0.0 ? "not estimable" : "");
}

// ---- R: correlations ----

void correlation(Ctx& c) {
  // A failed find gives -1 after the cast and so 0 here; a colon that is found gives its position
  // from 1. Only the part after the label is searched.
  const i64 colon = static_cast<i64>(c.line.text.find(':', static_cast<std::size_t>(c.p - 1))) + 1;
  if (colon >= 1) {
    // With the colon blanked, both ends of the range are read as two separate integers.
    c.line.set(colon, ' ');
    const std::vector<i64> v = c.list_directed(c.p);
    if (v.size() < 2) {
      c.fail(9);
      return;
    }
    const i64 i = v[0], j = v[1];
    if (i < 1 || i >= j || j > c.ws.n) {
      c.fail(10);
      return;
    }
    // Components i..j are the rows of a lower triangle, the diagonal last
    // in each row; a run that is not a whole triangle stops at its last
    // complete row.
    i64 k = i;
    // Row r takes r components and ends at its diagonal. For 4:9 the rows are 4, then 5 6, then 7
    // 8 9; for 4:8 the third row is incomplete and the loop stops after the second.
    for (i64 r = 1; k + r - 1 <= j; ++r) {
      const i64 row_start = k;
      const i64 diag_r = row_start + r - 1;
      for (i64 s = 1; s < r; ++s) {
        const i64 kk = row_start + s - 1;
        // With i = 4, columns 1, 2 and 3 have their diagonals at 4, 6 and 9. Since s < r, this
        // diagonal belongs to a row already passed.
        const i64 a = i + s * (s + 1) / 2 - 1;  // diagonal of column s
        const Vc_estimate e = vccalc3(c.ws, a, kk, diag_r);
        vps_row(c.errh, c.ws, std::nullopt,
                c.tlabel() + " " + i2s(r) + " " + i2s(s) + " = " + c.tl(kk) + " " + i2s(kk) + "/SQR[" + c.tl(a) + " " +
                    i2s(a) + "*" + c.tl(diag_r) + " " + i2s(diag_r) + "]=",
                e.value, e.se, e.se <= 0.0 ? "not estimable" : "");
        if (c.errh.terminate) return;
      }
      k += r;
    }
    return;
  }
  const std::vector<i64> v = c.list_directed(c.p);
  if (v.size() < 3) {
    c.fail(7);
    return;
  }
  const i64 a = v[0], b = v[1], cc = v[2];
  if (a < 1 || b < 1 || cc < 1 || a > c.ws.n || b > c.ws.n || cc > c.ws.n || a == b || a == cc || b == cc) {
    c.fail(8);
    return;
  }
  // The covariance is the middle argument, between its two variances, as in the triangle case
  // above. The three must be different components.
  const Vc_estimate e = vccalc3(c.ws, a, b, cc);
  vps_row(c.errh, c.ws, std::nullopt,
          c.tlabel() + " = " + c.tl(b) + "SQR[" + c.tl(a) + "*" + c.tl(cc) + "]=", e.value, e.se,
          e.se <= 0.0 ? "not estimable" : "");
}

// ---- S: square roots ----

void square_roots(Ctx& c) {
  i64 pos = c.p, i = 0, j = 0;
  if (!c.icolonj(pos, i, j) || !c.range_ok(i, j)) return;
  // A range that starts with the first correlation of a CORUH structure is handed over whole;
  // otherwise each component gets its own square root. A return of 2 is the refusal reported here.
  if (vps_is_coruh_start(c.ws.labels(i))) {
    if (l_label_120(c.errh, c.ws, i, j, c.label) == 2) c.fail(13);
    return;
  }
  for (i64 b = i; b <= j; ++b) {
    // A component whose root cannot be formed is skipped and the rest of the range goes on, unless
    // the run is to terminate. Each root becomes a new component, which later lines can use.
    if (!l_vsqrt(c.errh, c.ws, b)) {
      if (c.errh.terminate) return;
      continue;
    }
    c.ws.labels(c.ws.n) = vps_label(c.label);
    c.component_row(c.ws.n, c.tlabel() + " = SQRT(" + c.tl(b) + " " + i2s(b) + ") =");
    if (c.errh.terminate) return;
  }
}

// ---- X: products ----

void products(Ctx& c) {
  i64 pos = c.p, I = 0, II = 0;
  if (!c.icolonj(pos, I, II)) {
    c.fail(15);
    return;
  }
  const i64 after = c.after_number(pos);
  // With nothing after the first range there is no product to form, and the range is treated as an
  // XFA structure.
  if (c.line.blank_after(after)) {
    if (!c.range_ok(I, II)) return;
    if (l_label_110(c.errh, c.ws, I, II, c.label) == 2) c.fail(14);
    return;
  }
  const auto star = c.line.text.find('*', static_cast<std::size_t>(c.p - 1));
  if (star == std::string::npos) {
    eht_add(c.errh, {.message = "expected \"X label I[:II]*J[:JJ]\" but found: " + c.line.text.substr(0, 10),
                     .etype = etype_warning,
                     .location = 2});
    return;
  }
  // The star's index counts from 0 and positions count from 1, so adding 2 gives the position just
  // after the star.
  pos = static_cast<i64>(star) + 2;
  i64 J = 0, JJ = 0;
  if (!c.icolonj(pos, J, JJ)) {
    c.fail(15);
    return;
  }
  const i64 n = c.ws.n;
  // A range that runs too far is reported and then cut, so the products within the components
  // defined are still formed. A start outside them refuses the line below.
  if (II > n) {
    eht_add(c.errh, {.message = "invalid range " + i2s(I) + " : " + i2s(II) + " extends beyond " + i2s(n),
                     .etype = etype_error});
    II = n;
  }
  if (JJ > n) {
    eht_add(c.errh, {.message = "invalid range " + i2s(J) + " : " + i2s(JJ) + " extends beyond " + i2s(n),
                     .etype = etype_error});
    JJ = n;
  }
  if (I < 1 || J < 1 || I > n || J > n) {
    c.fail(15);
    return;
  }
  for (;;) {
    double se = 0.0;
    if (!vccalc4(c.errh, c.ws, I, J, se)) return;
    c.ws.labels(c.ws.n) = vps_label(c.label);
    vps_row(c.errh, c.ws, c.ws.n,
            c.tlabel() + " = " + c.tl(I) + " " + i2s(I) + " x " + c.tl(J) + " " + i2s(J), c.ws.theta(c.ws.n), se, "");
    if (c.errh.terminate || I >= II) return;
    ++I;
    if (J < JJ) ++J;
  }
}

// ---- C: copies ----

void copies(Ctx& c) {
  i64 pos = c.p, I = 0, II = 0;
  const auto eq = c.line.text.find('=', static_cast<std::size_t>(c.p - 1));
  if (eq == std::string::npos) {
    eht_add(c.errh, {.message = "expected \"C label I[:II]=J[:JJ]\" but found: " + c.line.text.substr(0, 10),
                     .etype = etype_warning});
    return;
  }
  // Blanked so that reading the left side ends before the equals sign. The position is kept, and
  // the right side is read from just after it.
  c.line.set(static_cast<i64>(eq) + 1, ' ');
  if (!c.icolonj(pos, I, II)) {
    c.fail(1);
    return;
  }
  pos = static_cast<i64>(eq) + 2;
  i64 J = 0, JJ = 0;
  if (!c.icolonj(pos, J, JJ)) {
    c.fail(1);
    return;
  }
  // The left side sets the number of copies: "3:5=8" puts components 8, 9 and 10 into 3, 4 and 5.
  // Labels go along with the values, and the number of components does not change.
  for (;;) {
    if (!vccalc5(c.errh, c.ws, I, J)) return;
    c.ws.labels(I) = c.ws.labels(J);
    c.component_row(I, c.ws.labels(I));
    if (c.errh.terminate || I >= II) return;
    ++I;
    ++J;
  }
}

// ---- D: discard ----

void discard(Ctx& c) {
  i64 pos = c.p, i = 0;
  if (!c.integer(pos, i) || i < 1 || i > c.ws.n) return;
  // The footnote is added before the count is lowered, because it names the old last component.
  if (c.ws.table != nullptr)
    ott_add_footnote(*c.ws.table, c.errh, "discarded components " + i2s(i) + " to " + i2s(c.ws.n), 1);
  // Only the count is lowered. The next component made takes number i, and a discard from 1 leaves
  // none defined.
  c.ws.n = i - 1;
}

// ---- K: a coefficient vector ----

void kvector(Ctx& c) {
  Vpredict_set& ws = c.ws;
  // The store is set up with the first vector and is then widened by a block of columns whenever
  // the next vector would not fit.
  if (ws.nk == 0 || !ws.kstore.allocated()) {
    if (!ws.kstore.try_allocate(1, vps_kvector_rows, 1, vps_kvector_columns, 0.0)) {
      eht_add_alloc_fail(c.errh, vps_kvector_rows * vps_kvector_columns);
      return;
    }
  }
  if (ws.nk + 1 > ws.kstore.ubound2()) {
    Array2<double> wider;
    const i64 cols = ws.kstore.ubound2() + vps_kvector_columns;
    if (!wider.try_allocate(1, vps_kvector_rows, 1, cols, 0.0)) {
      eht_add_alloc_fail(c.errh, vps_kvector_rows * cols);
      return;
    }
    // Only the nk columns in use are copied, count row included; the others stay zero until a
    // vector is stored in them.
    for (i64 m = 1; m <= ws.nk; ++m)
      for (i64 r = 1; r <= vps_kvector_rows; ++r) wider(r, m) = ws.kstore(r, m);
    ws.kstore = std::move(wider);
  }
  Array1<std::string> labels = Array1<std::string>::sized(ws.nk + 1);
  for (i64 m = 1; m <= ws.nk; ++m) labels(m) = ws.klabels(m);
  // A K vector is known by its line's label, so M lines can name it.
  labels(ws.nk + 1) = vps_label(c.label);
  ws.klabels = std::move(labels);
  ++ws.nk;
  Array1<double> values = Array1<double>::sized(kvector_max_values, 0.0);
  i64 count = 0;
  i64 cursor = c.p;
  getdpvec(c.errh, c.comm, c.line.text, cursor, values, count, kvector_max_values, c.line.len());
  // Row 1 holds the count and value r stands in row r + 1. The limit passed to getdpvec is one
  // below the number of rows, which leaves room for this shift.
  ws.kstore(1, ws.nk) = static_cast<double>(count);
  for (i64 r = 1; r <= count; ++r) ws.kstore(r + 1, ws.nk) = values(r);
}

// ---- M: k S k' ----

void ksk(Ctx& c) {
  i64 pos = c.p, i = 0, j = 0, i2 = 0, j2 = 0;
  if (!c.icolonj(pos, i, j)) {
    c.fail(1);
    return;
  }
  pos = c.after_number(pos);
  if (!c.icolonj(pos, i2, j2)) {
    c.fail(1);
    return;
  }
  // The two ranges have different limits: the first numbers stored K vectors, the second
  // components. "M x 1:2 4:9" applies vectors 1 and 2 to components 4 to 9.
  if (i < 1 || j < i || j > c.ws.nk) {
    eht_add(c.errh, {.message = "VPREDICT Kcoeff error: Only " + i2s(c.ws.nk) + " coefficient vectors available",
                     .etype = etype_error});
    return;
  }
  if (i2 < 1 || j2 < i2 || j2 > c.ws.n) {
    eht_add(c.errh, {.message = "VPREDICT Kcoeff error: Only " + i2s(c.ws.n) + " variance components defined",
                     .etype = etype_error});
    return;
  }
  l_ksigmak(c.errh, c.ws, i, j, i2, j2, c.args.di, c.label);
}

// ---- V: structure conversion ----

void structure(Ctx& c) {
  i64 pos = c.p, i = 0, j = 0;
  if (!c.icolonj(pos, i, j) || !c.range_ok(i, j)) return;
  const Vpredict_set& ws = c.ws;
  // A CORUH range must show its whole shape: the first correlation, the first variance right after
  // it, and a variance at the end. Other ranges go to the XFA conversion, provided nothing follows
  // them on the line.
  if (vps_is_coruh_start(ws.labels(i)) && i + 1 <= j && vps_is_coruh_first_variance(ws.labels(i + 1)) &&
      vps_is_coruh_variance(ws.labels(j))) {
    if (l_label_120(c.errh, c.ws, i, j, c.label) == 2) c.fail(11);
    return;
  }
  if (c.line.blank_after(c.after_number(pos))) {
    if (l_label_110(c.errh, c.ws, i, j, c.label) == 2) c.fail(12);
  }
}

// ---- W: files ----

// A file stem from a line is a plain name in the folder of the job's file
// root: a path of its own could write anywhere.
bool plain_file_name(std::string_view stem) {
  if (stem.empty() || stem == "." || stem == "..") return false;
  // Both kinds of slash are refused on every platform.
  return stem.find_first_of("/\\") == std::string_view::npos;
}

void write_files(Ctx& c, i64 label_start, i64 label_end) {
  if (!c.comm.output_to_file) return;
  // The stem is cut from the line itself, since the stored label is padded or cut to a fixed
  // length.
  const std::string stem = vps_trim(c.line.text.substr(static_cast<std::size_t>(label_start - 1),
                                                       static_cast<std::size_t>(label_end - label_start)));
  if (!plain_file_name(stem)) {
    eht_add(c.errh, {.message = "a W line names a file, not a path: " + stem, .etype = etype_error, .location = 2});
    return;
  }
  const Vpredict_set& ws = c.ws;
  i64 i = 1, j = ws.n;
  // Without a range all components are written. An end beyond the last component is lowered to it
  // instead of being refused.
  if (!c.line.blank_from(c.p, 21)) {
    i64 pos = c.p;
    if (!c.icolonj(pos, i, j)) {
      c.fail(1);
      return;
    }
    j = std::min(j, ws.n);
  }
  if (i < 1 || i > j) {
    // Called for its message; with these values it cannot succeed. A line given when no component
    // is defined also ends here, as 1:0.
    c.range_ok(i, j);
    return;
  }
  const std::string values_name = concatenate_file_path(c.args.file_folder, stem, ".vpc");
  const std::string matrix_name = concatenate_file_path(c.args.file_folder, stem, ".vpv");
  std::int32_t uv = -1, um = -1;
  if (fu_open_new_unit(uv, {.file = values_name, .status = "replace"}) != 0) {
    eht_add(c.errh, {.message = "failed to open file " + values_name, .etype = etype_error, .location = 2});
    return;
  }
  if (fu_open_new_unit(um, {.file = matrix_name, .status = "replace"}) != 0) {
    // The first file is already open at this point and has to be closed before leaving.
    fu_close(uv);
    eht_add(c.errh, {.message = "failed to open file " + matrix_name, .etype = etype_error, .location = 2});
    return;
  }
  for (i64 k = i; k <= j; ++k) {
    fu_write_text(uv, fformat("(g15.6, 1x, a)", {ws.theta(k), vps_display(ws.labels(k))}));
    std::vector<Fortran_value> row;
    // Writes the lower triangle of the chosen block, each component starting a new line and
    // continuing after seven values: the ninth component takes one line of seven and one of two.
    for (i64 m = i; m <= k; ++m) {
      row.emplace_back(l_cov(ws, k, m));
      if (static_cast<i64>(row.size()) == 7 || m == k) {
        fu_write_text(um, fformat("(7g15.6)", row));
        row.clear();
      }
    }
  }
  fu_close(uv);
  fu_close(um);
  eht_add(c.errh, {.message = "VVP matrix for parameters " + i2s(i) + " to " + i2s(j) + " written to " + matrix_name +
                              "  with values and labels in " + values_name,
                   .etype = etype_note,
                   .location = 2});
}

}  // namespace

void new_vcfunc(Error_handler& errh, const Communication& comm, Vpredict_set& ws, std::string text,
                const New_vcfunc_args& args) {
  Frame frame(errh, "NEW_VCFUNC");
  // Commas count as blanks throughout, so "1,2" and "1 2" read alike. The text is taken by value
  // because it is edited here and in the handlers.
  std::replace(text.begin(), text.end(), ',', ' ');
  Ctx c{.errh = errh, .comm = comm, .ws = ws, .line = Line{text}, .label = {}, .p = 0, .args = args};
  Line& line = c.line;
  // The label is the first word from position 3 on, and the expression starts at the blank that
  // ends it. In "F total 1 + 2" the label covers positions 3 to 7 and p becomes 8.
  i64 ls = 3;
  while (ls <= line.len() && line.at(ls) == ' ') ++ls;
  i64 le = std::max<i64>(4, ls + 1);
  while (le <= line.len() && line.at(le) != ' ') ++le;
  c.p = le;
  std::string label =
      ls <= line.len() ? line.text.substr(static_cast<std::size_t>(ls - 1), static_cast<std::size_t>(le - ls)) : "";
  // Brings the label to its fixed length, padding a short one with blanks and cutting a long one.
  label.resize(static_cast<std::size_t>(vps_line_label_length), ' ');
  c.label = label;
  const auto question = line.text.find('?');
  if (question != std::string::npos) {
    const i64 q = static_cast<i64>(question) + 1;
    // The question mark and the character before it become blanks, which leaves the other
    // positions unchanged. The label was taken earlier and is not affected.
    line.set(q, ' ');
    line.set(q - 1, ' ');
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(line.at(1))));
  // Only W can do without an expression. For the other letters something must stand within the 21
  // positions from the end of the label.
  if (letter != 'W' && line.blank_from(c.p, 21)) {
    c.fail(1);
    return;
  }
  switch (letter) {
    case 'F':
    case 'P': linear(c); break;
    case 'H': ratio(c); break;
    case 'R': correlation(c); break;
    case 'S': square_roots(c); break;
    case 'X': products(c); break;
    case 'C': copies(c); break;
    case 'D': discard(c); break;
    case 'K': kvector(c); break;
    case 'M': ksk(c); break;
    case 'V': structure(c); break;
    case 'W': write_files(c, ls, le); break;
    default: c.fail(16); break;
  }
}

// The structure mark starts at column 41 of a component label. std::string::compare throws when
// the label is shorter than 40 characters, so labels must be passed at their full padded width,
// not trimmed.
bool vps_is_coruh_start(const std::string& label) { return label.compare(40, 7, "R    1 ") == 0; }
bool vps_is_coruh_first_variance(const std::string& label) { return label.compare(40, 7, "V    1 ") == 0; }
// Only the letter and the blank after it are compared, so a variance of any number matches,
// including the first.
bool vps_is_coruh_variance(const std::string& label) { return label.compare(40, 2, "V ") == 0; }

}  // namespace tarvex
