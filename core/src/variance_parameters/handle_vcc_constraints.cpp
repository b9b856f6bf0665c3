// Variance-parameter constraints: see handle_vcc_constraints.hpp.
#include "variance_parameters/handle_vcc_constraints.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "fortran_format.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/term_names.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "variance_parameters/handle_vcm.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 vcc_padding = 20;
constexpr i64 i64_max = std::numeric_limits<i64>::max();
constexpr i64 i64_min = std::numeric_limits<i64>::min();

// Overflow needs two operands of the same sign, so the sign of y tells which limit was passed.
i64 saturating_add(i64 x, i64 y) {
  i64 r = 0;
  if (__builtin_add_overflow(x, y, &r)) return y > 0 ? i64_max : i64_min;
  return r;
}

bool undefined(double v) { return v == 0.0 || v == gamma_missing; }

// A leading minus is held on target while the line is read; the first pass over the sets moves it
// to the coefficient.
struct Item {
  i64 target = 0;     // parameter number, negative after "-"
  double coefficient = 1.0;
  i64 last = 0;       // end of the item's range
};

// A reading position over the caller's string. term_target inserts a blank into that same string,
// so its length can change during parsing.
struct Line {
  Error_handler& errh;
  std::string& text;
  Variance_structure_tables& t;
  const Handle_vcc_args& a;
  std::size_t pos = 0;

  char at(std::size_t p) const { return p < text.size() ? text[p] : ' '; }
  bool at_end() const {
    for (std::size_t p = pos; p < text.size(); ++p)
      if (text[p] != ' ') return false;
    return true;
  }
  void skip_blanks() {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }

  std::string name_of(i64 f) const {
    return f >= 1 && f <= a.factors.nfact ? std::string(without_trailing_blanks(a.factors.facnam.a(f))) : std::string();
  }

  // The parameters that a constraint can name, as continuations of the last error.
  void list_parameters() const {
    eht_add(errh, "defined parameter numbers are:", etype_continuation);
    const i64 nfactp = a.terms.nfactp;
    for (i64 i = 1; i <= t.ngamma; ++i) {
      if (undefined(t.gammas(i)) || t.gcon(i) % 2 == 0) continue;
      std::string what;
      if (i <= nfactp) {
        if (i <= a.terms.neword.size()) what = name_of(std::abs(a.terms.neword(i)));
      } else if (i == nfactp + 1) {
        what = "Residual";
      } else {
        // Otherwise the name comes from the first structure whose block holds i: first parameter 5
        // with 3 parameters covers 5 to 7.
        for (i64 j = 1; j <= t.nstruc && what.empty(); ++j) {
          const i64 f = t.struc(struc_first, j), n = t.struc(struc_nparam, j);
          if (f >= 1 && i >= f && i <= f + n - 1)
            what = name_of(t.struc(struc_term_factor, j)) + ";" + name_of(t.struc(struc_factor, j));
        }
      }
      eht_add(errh,
              "parameter numbered " + to_string_integer_i8b(i) + " has value " + fformat("(f12.4)", {t.gammas(i)}) +
                  "   " + what,
              etype_continuation);
    }
  }

  // This does not stop the parsing by itself: callers return right after it or test
  // errh.terminate.
  void fail(const std::string& message, bool with_list = true) const {
    eht_add(errh, Eht_add_args{.message = message, .etype = etype_error, .terminate = true});
    if (with_list) list_parameters();
  }

  // The longest run of characters that may belong to a number.
  std::string number_token() {
    // Signs are taken wherever they stand, so "2+3" is one token, which to_real refuses; after a
    // coefficient the next item must be set off by a blank or comma.
    const std::size_t start = pos;
    while (pos < text.size() && std::string_view("0123456789+-.eEdD").find(text[pos]) != std::string_view::npos) ++pos;
    return text.substr(start, pos - start);
  }

  static bool to_real(std::string token, double& v) {
    // from_chars knows neither the Fortran exponent letter D nor a leading plus, so "+1.5D2" is
    // turned into "1.5e2" and reads as 150.
    for (char& c : token)
      if (c == 'd' || c == 'D' || c == 'E') c = 'e';
    if (!token.empty() && token.front() == '+') token.erase(0, 1);
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    return !token.empty() && r.ec == std::errc() && r.ptr == token.data() + token.size() && std::isfinite(v);
  }

  // A parameter number as written: digits only; beyond the 64-bit range it
  // reads as the largest number (which no parameter has).
  i64 digits() {
    i64 v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      const i64 d = text[pos] - '0';
      // The limit is tested before the multiplication, so the product cannot overflow.
      v = v > (i64_max - d) / 10 ? i64_max : v * 10 + d;
      ++pos;
    }
    return v;
  }

  // The offset acts on the magnitude: with offset 3, 5 becomes 8 and -5 becomes -8. With offset
  // -3, 5 gives 2 and passes, while 4 gives 1 and is reported.
  i64 shifted(i64 number, i64 offset) const {
    if (offset == 0) return number;
    if (number > 0) {
      number = saturating_add(number, offset);
      if (number < 2) eht_add(errh, "VCC OFFSET too large!", etype_error);
    } else {
      number = saturating_add(number, offset == i64_min ? i64_max : -offset);
      if (number > 0) eht_add(errh, "VCC OFFSET too large!", etype_error);
    }
    return number;
  }

  // The term-level parameter of the model term whose name starts here; 0
  // after an error.
  i64 term_target() {
    const std::size_t star = text.find('*', pos);
    // The blank makes the scan below stop before the coefficient in "name*2"; the suffix loop in
    // aivcc skips it again.
    if (star != std::string::npos) text.insert(star, 1, ' ');
    const std::size_t start = pos;
    i64 depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      // A comma or plus inside parentheses belongs to the name. A colon does not end the name, so
      // a range needs a blank before it.
      if (c == ' ' || (depth <= 0 && (c == ',' || c == '+'))) break;
      ++pos;
    }
    const std::string name = text.substr(start, pos - start);
    const i64 f = get_factor_id(a.factors.nfact, a.factors.facnam, name);
    i64 p = 0;
    for (i64 k = 1; f >= 1 && k <= std::min(a.terms.nfactp, a.terms.neword.size()); ++k)
      if (std::abs(a.terms.neword(k)) == f) p = k;
    if (p == 0) fail("constraint term " + name + " is not in the model");
    return p;
  }
};

}  // namespace

// The whole line is first read into items, then each pass over the items ties one set. A reading
// error therefore links nothing, while sets tied before a failing pass stay tied.
void aivcc(Error_handler& errh, std::string line, Variance_structure_tables& t, const Handle_vcc_args& a,
           std::int64_t& offset, bool& issue) {
  Frame frame(errh, "AIVCC");
  issue = false;
  const i64 ng = t.ngamma;
  i64 len = static_cast<i64>(line.size());
  i64 repeat = tv_option(errh, line, "!DO!BL", 3, {.default_value = 1}, len);
  if (errh.terminate) return;
  repeat = std::max<i64>(repeat, 1);
  // Without the qualifier, offset stays as it came in, so a shift from an earlier line carries on.
  if (line.find("!OF") != std::string::npos || line.find("!of") != std::string::npos) {
    offset = tv_option(errh, line, "!OF!of", 3, {.default_value = 0}, len);
    if (errh.terminate) return;
    eht_add(errh, "VCC parameter numbers adjusted " + to_string_integer_i8b(offset) + " positions", etype_notice);
  }
  // The ties below write GMCON by parameter number, so it must exist first; an existing one keeps
  // its scales.
  if (!t.gmcon.allocated()) {
    l_setup_gmcon(errh, ng, t.glink, t.gmcon, ng);
    if (errh.terminate) return;
  }
  Line ln{.errh = errh, .text = line, .t = t, .a = a};
  std::vector<Item> items;
  for (;;) {
    while (ln.pos < line.size() && (line[ln.pos] == ' ' || line[ln.pos] == ',' || line[ln.pos] == '+')) ++ln.pos;
    if (ln.at_end()) break;
    i64 sign = 1;
    if (line[ln.pos] == '-') {
      sign = -1;
      ++ln.pos;
      ln.skip_blanks();
    }
    // A set has at most ng distinct parameters. No error is recorded here; issue leaves the report
    // to the caller.
    if (static_cast<i64>(items.size()) >= ng) {
      issue = true;
      return;
    }
    Item item;
    if (ln.at(ln.pos) >= '0' && ln.at(ln.pos) <= '9') {
      item.target = ln.shifted(ln.digits(), offset);
    } else {
      item.target = ln.term_target();
      if (errh.terminate) return;
    }
    // The end defaults to the repeat count: item 4 with "!DO 3" gives 4 + 3 - 1 = 6. A ":last"
    // read below replaces it.
    item.last = saturating_add(std::abs(item.target), repeat - 1);
    item.target = sign < 0 ? -item.target : item.target;
    for (;;) {
      const std::size_t before = ln.pos;
      ln.skip_blanks();
      const char c = ln.at(ln.pos);
      if (c != '*' && c != ':') {
        ln.pos = before;
        break;
      }
      ++ln.pos;
      ln.skip_blanks();
      const std::string token = ln.number_token();
      double v = 0.0;
      const bool number = Line::to_real(token, v);
      if (c == '*') {
        // The set's members are scaled by ratios of coefficients.
        if (!number || v == 0.0) {
          // Zero is refused as well, because a coefficient may become the divisor of the scales
          // below.
          ln.fail("in Variance Parameter Constraint, " + (token.empty() ? std::string("nothing") : token) +
                      " after * is not a valid coefficient, a non-zero number is expected",
                  false);
          return;
        }
        item.coefficient = v;
      } else {
        // The bound keeps the cast to a 64-bit integer in range, and the truncation test refuses
        // values such as 3.5.
        if (!number || v != std::trunc(v) || std::abs(v) > 9.0e18) {
          ln.fail("in Variance Parameter Constraint, " + (token.empty() ? std::string("nothing") : token) +
                      " after : is not a valid parameter number",
                  false);
          return;
        }
        item.last = ln.shifted(static_cast<i64>(v), offset);
      }
    }
    items.push_back(item);
  }
  if (items.empty()) return;

  std::vector<double> coefficient(static_cast<std::size_t>(ng + 1), 0.0);
  std::vector<std::uint8_t> recorded(static_cast<std::size_t>(ng + 1), 0);
  // Only the first item's end sets the number of passes. With "2 5*0.5 !DO 2" it is 3: parameters
  // 2 and 5 are tied first, then 3 and 6.
  const i64 e = items.front().last;
  for (;;) {
    const i64 first_at_start = items.front().target;
    if (a.res) {
      std::vector<Fortran_value> fields;
      for (const Item& it : items) {
        const i64 q = std::abs(it.target);
        fields.emplace_back(it.target);
        fields.emplace_back(it.coefficient);
        fields.emplace_back(q >= 1 && q <= ng ? t.gammas(q) : 0.0);
      }
      write_line(*a.res, unit_res, fformat("(' Parameter Constraint: ', 3(i4,2f10.4))", fields));
    }
    std::fill(recorded.begin(), recorded.end(), 0);
    for (Item& it : items) {
      // The sign moves once: "-4*2" becomes target 4 with coefficient -2, and later passes find
      // the target already positive.
      if (it.target < 0) {
        it.coefficient = -it.coefficient;
        it.target = it.target == i64_min ? i64_max : -it.target;
      }
      // This must come before the tables are indexed. It catches 0, oversized numbers and repeats
      // that run past the last parameter.
      if (it.target < 1 || it.target > ng) {
        ln.fail(to_string_integer_i8b(it.target) + " is invalid as the number of a variance parameter to be constrained");
        return;
      }
      coefficient[static_cast<std::size_t>(it.target)] = it.coefficient;
      recorded[static_cast<std::size_t>(it.target)] = 1;
    }
    // s becomes the lowest recorded parameter, whatever order the items were written in.
    i64 s = 0;
    for (i64 i = 1; i <= ng; ++i) {
      if (!recorded[static_cast<std::size_t>(i)]) continue;
      const double c = coefficient[static_cast<std::size_t>(i)];
      // A parameter may be linked once. "3 4 !DO 2" fails here: the first pass links 3 and 4 to 3,
      // and the second meets 4 again.
      if (t.glink(i) != 0) {
        ln.fail("in Variance Parameter Constraint for parameter " + to_string_integer_i8b(i) + " [" +
                fformat("(f10.4)", {t.gammas(i)}) + "] and coefficient " + fformat("(f10.4)", {c}) +
                ", it is already linked to parameter " + to_string_integer_i8b(t.glink(i)) + " with coefficient" +
                fformat("(f10.4)", {i <= t.gmcon.size() ? t.gmcon(i) : 0.0}));
        return;
      }
      if (undefined(t.gammas(i))) {
        ln.fail("in Variance Parameter Constraint, parameter " + to_string_integer_i8b(i) + " is undefined");
        return;
      }
      double scale = 1.0;
      if (s == 0) {
        s = i;
      } else {
        // For "3*2 5*4" the scale of 5 is 4 / 2 = 2, so it takes twice the value of 3.
        scale = c / coefficient[static_cast<std::size_t>(s)];
        t.gammas(i) = t.gammas(s) * scale;
      }
      // The first parameter links to itself with scale 1, which also marks it as taken for later
      // passes and lines.
      t.glink(i) = s;
      t.gmcon(i) = scale;
    }
    // The test comes after the tying, so one set is tied even when the given end lies below the
    // start.
    if (std::abs(first_at_start) >= e) break;
    for (Item& it : items) it.target += 1;
  }
}

// Lines are handled in job order because the offset passes from one to the next. The first faulty
// line ends the work.
void handle_vcc_constraints(Error_handler& errh, Variance_structure_tables& t, const Handle_vcc_args& a) {
  Frame frame(errh, "HANDLE_VCC_CONSTRAINTS");
  i64 offset = 0;
  bool noted = false;
  const Json_value* root = a.job_root;
  for (i64 k = 1; root != nullptr && k <= root->child_count(); ++k) {
    const Json_value* m = root->child(k);
    if (m == nullptr || m->name() != "vcc_constraint") continue;
    std::string text;
    get_value_from_jptr_string(errh, a.json, m, text);
    if (errh.terminate) return;
    text += std::string(vcc_padding, ' ');
    if (!noted) {
      eht_add(errh, "for setting !VCC constraints, use the variance parameter numbers given in .tsv file", etype_note);
      noted = true;
    }
    bool issue = false;
    aivcc(errh, text, t, a, offset, issue);
    if (issue)
      report_json_error(errh, {.message = "issue reading vcc constraints", .key = "vcc_constraint", .json = &a.json,
                               .node = m});
    if (issue || errh.terminate) return;
  }
  parse_any_json_errors(errh, a.json);
}

}  // namespace tarvex
