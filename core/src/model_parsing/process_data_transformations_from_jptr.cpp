// Compiling transformation texts. Grammar order, messages and argument rules
// follow the language's definition; the field-number checks against LBIN are
// this library's addition so that no program can make the executor index
// outside a record.
#include "process_data_transformations_from_jptr.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "constants.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/term_names.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// The blank counts as an operator character. That is what separates a keyword from its argument in
// the split, so "COS 7" becomes "COS", " " and "7".
constexpr std::string_view operator_characters = "+=-*/^<>' ";
constexpr double two_pi = 6.283185307179586;
constexpr double comparison_shift = 1e-8;

bool is_operator_character(char c) { return operator_characters.find(c) != std::string_view::npos; }

// Empty text counts as blank too, because the search then finds nothing.
bool is_blank(std::string_view t) { return t.find_first_not_of(' ') == std::string_view::npos; }

// Gives a value only for text that is not blank, converts without error and is finite. Callers can
// therefore compare and round the result without a test for infinity or NaN.
std::optional<double> read_real(std::string_view t) {
  if (is_blank(t)) return std::nullopt;
  double v = 0.0;
  bool error = true;
  to_value_real_wp(t, v, &error);
  if (error || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> read_integer(std::string_view t) {
  if (is_blank(t)) return std::nullopt;
  std::int64_t v = 0;
  bool error = true;
  to_value_integer_i8b(t, v, false, &error);
  if (error) return std::nullopt;
  return v;
}

// "V" followed by an integer: the integer.
std::optional<std::int64_t> v_field(std::string_view t) {
  // A lone "V" or a word such as "VOL" gives nothing and can still be tried as a variable name.
  // The sign and size of the number are left to the callers.
  if (t.size() < 2 || t[0] != 'V') return std::nullopt;
  return read_integer(t.substr(1));
}

// The first field of variable k (1-based, among those defined so far).
std::int64_t first_field_of(const Transformation_context& c, std::int64_t k) {
  // Adds up the field counts of the variables before k: with counts 1, 3 and 1 the third variable
  // starts at 1 + 1 + 3 = 5. The count array must be present whenever k is above 1, since it is
  // read without a test.
  std::int64_t f = 1;
  for (std::int64_t i = 1; i < k; ++i) f += (*c.nlev)(i);
  return f;
}

// The first field of the variable named `name`, or nullopt.
std::optional<std::int64_t> variable_field(const Transformation_context& c, std::string_view name) {
  // Without a name table no text can be a variable, and the callers then go on as for an unknown
  // name.
  if (c.facnam == nullptr || is_blank(name)) return std::nullopt;
  const std::int64_t k = get_factor_id(c.nfact, *c.facnam, without_surrounding_blanks(name));
  if (k <= 0) return std::nullopt;
  return first_field_of(c, k);
}

// Number of fields of the variable that owns field f (1 when none does yet).
std::int64_t owner_field_count(const Transformation_context& c, std::int64_t f) {
  if (c.nlev == nullptr) return 1;
  std::int64_t first = 1;
  // Both limits are needed because the count array may be shorter than nfact. With counts 1 and 3,
  // field 3 falls in the second variable, which covers fields 2 to 4, and the result is 3.
  for (std::int64_t i = 1; i <= c.nfact && i <= c.nlev->ubound(); ++i) {
    const std::int64_t n = (*c.nlev)(i);
    if (f >= first && f < first + n) return n;
    first += n;
  }
  return 1;
}

// Only reports; each caller chooses its own return value after it.
void syntax_error(Error_handler& errh, const std::string& message) {
  eht_add(errh, {.message = message, .ecode = 6});
}

// Field numbers named by a text must lie in lo..LBIN.
bool field_in_record(Error_handler& errh, std::int64_t field, std::int64_t lo, std::string_view text,
                     const Transformation_context& c) {
  // A record length of zero or less switches the check off. The lower bound is 0 only where
  // position 0 is a legal operand, as for ARCSINV.
  if (c.lbin <= 0 || (field >= lo && field <= c.lbin)) return true;
  syntax_error(errh, "field number " + std::to_string(field) + " in the transformation " + std::string(text) +
                         " for variable " + c.variable_name + " is outside " + std::to_string(lo) + ".." +
                         std::to_string(c.lbin) + ", the fields of a data record");
  return false;
}

}  // namespace

// Cuts the text into what stands before the first operator character, the run of operator
// characters there, and the rest. "V3=V4" gives "V3", "=" and "V4"; a text that starts with its
// operator has an empty left part. The outputs are cleared before the text is read, so `text` must
// not be a view into one of them.
void split_maths_op_string(std::string_view text, std::string& left, std::string& op, std::string& right,
                           bool miss_drop_mode) {
  left.clear();
  op.clear();
  right.clear();
  const std::string_view t = without_trailing_blanks(text);
  std::size_t g = 0;
  while (g < t.size() && !is_operator_character(t[g])) ++g;
  if (g == t.size()) {
    left = std::string(t);
    // Without an operator, the miss and drop forms carry their number directly behind the letters:
    // "DV5" splits into "DV" and "5", "M0" into "M" and "0". The split is made only if the
    // remainder is a number, so a keyword such as "DOM" stays whole in `left`.
    if (miss_drop_mode && t.size() > 1) {
      if (t.substr(0, 2) == "DV" || t.substr(0, 2) == "dv") {
        if (t.size() == 2) return;
        if (read_real(t.substr(2))) {
          left = std::string(t.substr(0, 2));
          right = std::string(t.substr(2));
          return;
        }
      }
      if (read_real(t.substr(1))) {
        left = std::string(t.substr(0, 1));
        right = std::string(t.substr(1));
      }
    }
    return;
  }
  left = std::string(t.substr(0, g));
  // A plus or minus after the first operator character ends the run, which leaves the sign with
  // the number: "*-2" gives "*" and "-2". A blank does not end it, so "+ 5" has the operator "+ ",
  // blank included.
  std::size_t j = g + 1;
  while (j < t.size() && is_operator_character(t[j]) && t[j] != '+' && t[j] != '-') ++j;
  if (j >= t.size()) {
    // Nothing follows the operators, so the whole remainder is the operator: "D*" gives "*" and an
    // empty right part.
    op = std::string(t.substr(g));
  } else {
    op = std::string(t.substr(g, j - g));
    right = std::string(t.substr(j));
  }
  if (!miss_drop_mode) return;
  const std::string_view l = without_surrounding_blanks(left);
  // The regrouping below is meant for one-letter directives and DV; a longer left part keeps the
  // plain split.
  if (!(l.size() == 1 || l == "DV" || l == "dv")) return;
  if (!right.empty() && (op == "+" || op == "-") && read_real(right)) {
    // Here a sign belongs to the value: "M-9" was split at the minus and becomes "M" with the
    // value "-9" and no operator.
    right = op + right;
    op.clear();
  } else if (right.empty() && op == "*") {
    // The star moves to the value side, where the miss and drop reader expects it together with a
    // blank operator.
    right = "*";
    op.clear();
  }
}

// Handles an optional target followed by an operator and one operand. True means the text was used
// up. False means either that it is no arithmetic or that an error was reported; the caller then
// goes on to the other readers in both cases.
bool process_maths_transformations(Error_handler& errh, std::int64_t& target, std::string_view text,
                                   Transformation_program& program, const Transformation_context& context) {
  const std::string_view t = without_trailing_blanks(text);
  if (t.size() < 2) return false;
  std::string left, op, right;
  split_maths_op_string(t, left, op, right, false);
  if (!is_blank(left)) {
    if (const auto n = v_field(left)) {
      if (!field_in_record(errh, *n, 1, t, context)) return false;
      // The caller's target is changed, so the new field also holds for the texts that follow.
      // "V7" alone does just that, while "V7=V3" moves the target and adds an entry as well. The
      // move stays even if the operand turns out to be unusable.
      target = *n;
      if (is_blank(op) && is_blank(right)) return true;
    } else if (left == "TARGET") {
      // Only the two outer parts are looked at here, not the operator between them. The target
      // becomes the first field of the named variable.
      if (const auto f = variable_field(context, right)) {
        target = *f;
        return true;
      }
      syntax_error(errh, "expected a variable name in the transformation " + std::string(t) + " for variable " +
                             context.variable_name);
      return false;
    } else {
      // Any other word in front, such as "COS" in "COS 7", belongs to one of the later readers, so
      // no error is reported.
      return false;
    }
  }
  struct Op {
    std::string_view name;
    std::int64_t code;
  };
  static constexpr Op ops[] = {{"+", 1}, {"-", 2}, {"*", 3},  {"/", 4},   {"^", 5},   {"=", 6},
                               {"<", 7}, {">", 8}, {"<>", 9}, {"==", 10}, {"<=", 11}, {">=", 12}};
  std::int64_t code = 0;
  for (const Op& o : ops) {
    // The comparison is exact, blanks included, and a text that is nothing but its operator, such
    // as "<=", gets no code.
    if (op == o.name && t.size() > o.name.size()) code = o.code;
  }
  if (code == 0) return false;
  double argument = 0.0;
  // The order decides how an ambiguous operand is read: "V2" is field 2 even if a variable has
  // that name, and a number is tried before a name.
  if (const auto n = v_field(right)) {
    // Only positive field numbers are held against the record length; zero and negative ones are
    // passed on as written.
    if (*n > 0 && !field_in_record(errh, *n, 1, t, context)) return false;
    // The offset marks the argument as a field number instead of a constant: "V3+V5" is stored for
    // target 3 with code 1 plus the offset and argument 5.
    code += trc_field_operand;
    argument = static_cast<double>(*n);
  } else if (const auto v = read_real(right)) {
    argument = *v;
  } else if (const auto f = variable_field(context, right)) {
    code += trc_field_operand;
    argument = static_cast<double>(*f);
  } else {
    syntax_error(errh, "expected either a numeric value or variable name in the transformation " + std::string(t) +
                           " for variable " + context.variable_name);
    return false;
  }
  tpt_add_entry(errh, program, target, code, argument);
  return true;
}

namespace {

// The single optional argument of a keyword.
struct Value_rule {
  std::optional<double> default_value;  // absent: the argument is required
  bool names_allowed = false;
};

// When ok is false the error has already been reported. The two flags keep apart cases with equal
// values: COS needs to know that its 1.0 is the default, and NA that its number is a field.
struct Value_result {
  bool ok = false;
  bool absent = false;    // the default was used
  bool was_name = false;  // a variable name gave its first field
  double value = 0.0;
};

// Word 1 is the keyword and word 2 the argument, so the number of arguments is one less than the
// number of words. A number is tried before a name, and a word that is neither is an error.
Value_result get_trans_value(Error_handler& errh, const std::string& keyword, const String_array& words,
                             const Value_rule& rule, const Transformation_context& c) {
  Value_result r;
  const std::int64_t nargs = sat_size(words) - 1;
  const std::string tail = " for the transformation " + keyword + " for variable " + c.variable_name;
  if (nargs <= 0) {
    if (rule.default_value) {
      r.ok = true;
      r.absent = true;
      r.value = *rule.default_value;
    } else {
      syntax_error(errh, "no argument supplied for the transformation " + keyword + " for variable " + c.variable_name);
    }
    return r;
  }
  if (nargs >= 2) {
    syntax_error(errh, std::string("was expecting") + (rule.default_value ? " at most one argument" : " one argument") +
                           tail);
    return r;
  }
  const std::string& word = words.at(2);
  if (const auto v = read_real(word)) {
    r.ok = true;
    r.value = *v;
    return r;
  }
  if (rule.names_allowed) {
    if (const auto f = variable_field(c, word)) {
      r.ok = true;
      r.was_name = true;
      r.value = static_cast<double>(*f);
      return r;
    }
    syntax_error(errh, "unknown string (" + word + ") supplied as an argument" + tail);
    return r;
  }
  syntax_error(errh, "invalid value (" + word + ") supplied as an argument" + tail + ", was expecting a numeric value ");
  return r;
}

// The list arguments of a keyword, checked and read; nothing is appended here.
std::optional<std::vector<double>> get_trans_list(Error_handler& errh, const std::string& keyword,
                                                  const String_array& words, std::optional<std::int64_t> expected,
                                                  const Transformation_context& c) {
  const std::int64_t nargs = sat_size(words) - 1;
  const std::string tail = " for the transformation " + keyword + " for variable " + c.variable_name;
  if (nargs <= 0) {
    syntax_error(errh, "no arguments supplied" + tail);
    return std::nullopt;
  }
  // The expected count is an upper limit, not an exact one: REPLACE and RESCALE pass 2 and may
  // still get a single value, which they complete themselves.
  if (expected && nargs > *expected) {
    syntax_error(errh, std::to_string(nargs) + " arguments supplied" + tail + ", was expecting " +
                           std::to_string(*expected));
    return std::nullopt;
  }
  // Values are collected apart from the program, so a bad word late in the list leaves the program
  // as it was.
  std::vector<double> values;
  for (std::int64_t i = 1; i <= nargs; ++i) {
    const std::string& word = words.at(i + 1);
    const auto v = read_real(word);
    if (!v) {
      syntax_error(errh, "invalid value (" + word + ") supplied as argument " + std::to_string(i) + tail +
                             ", was expecting a numeric value ");
      return std::nullopt;
    }
    values.push_back(*v);
  }
  return values;
}

// Appends a counted list; returns the position of its count (0 on failure).
std::int64_t append_list(Error_handler& errh, Transformation_program& program, const std::vector<double>& values) {
  // The count goes in front of its values: 4 and 9 are stored as 2, 4, 9 and the position of the 2
  // is returned. Zero can signal failure because it is not used as a position; callers then add no
  // entry, so nothing refers to an incomplete list.
  const std::int64_t p = tpt_add_value(errh, program, static_cast<double>(values.size()));
  if (p == 0) return 0;
  for (double v : values) {
    if (tpt_add_value(errh, program, v) == 0) return 0;
  }
  return p;
}

}  // namespace

// Seeds each stream from a chain that starts at `seed`, every stream taking the value left by the
// one before it. Changing the order of the streams or the arithmetic changes the numbers drawn for
// a given seed.
void reseed_transformation_streams(Random_number_generators& random_state, std::int32_t seed) {
  std::int32_t s = seed;
  random_state.master_seed = s;
  for (std::int64_t k = 1; k <= rng_stream_count; ++k) {
    std::int32_t used = 0;
    g5ursi(s, k, used, random_state);
    // A zero seed would repeat itself along the chain, so the seed reported back for the stream
    // takes its place.
    if (s == 0 && used != 0) s = used;
    // The chain is kept in single precision so that a seed gives the same
    // streams as it always has.
    const float r = std::fmod(17.0f * static_cast<float>(s), 2147483648.0f);
    // The division is done in integers before the conversion. From 100 the chain goes to 1700 - 14
    // = 1686, and from there to 28662 - 240 = 28422.
    const float t = static_cast<float>(s / 7);
    s = static_cast<std::int32_t>(std::trunc(std::fabs(r) - t));
  }
  // What remains is the chain value after the last stream, not the seed that was passed in.
  random_state.master_seed = s;
}

// Returns true as soon as the keyword is recognised, even if its arguments were rejected and no
// entry was added. The error is then already reported, and the caller does not add its message
// about an unknown transformation. Keywords are matched in upper case only.
bool process_function_transformations(Error_handler& errh, std::int64_t target, std::string_view text,
                                      Transformation_program& program, Random_number_generators& random_state,
                                      const Transformation_context& context) {
  const String_array words = parse_string(text, {.separators = " "});
  if (sat_size(words) < 1) return false;
  const std::string keyword = words.at(1);
  const std::string tlc = " for variable " + context.variable_name;

  // Keywords with a fixed argument.
  struct Fixed {
    std::string_view keyword;
    std::int64_t code;
    double argument;
  };
  // ABS is entered as trc_mod with argument 0, the same entry as "MOD 0" gives. JMMD and JYYM also
  // share one entry.
  static constexpr Fixed fixed[] = {{"ABS", trc_mod, 0.0},       {"EXP", trc_exp, 0.0},
                                    {"JDDM", trc_date_dmy, 1.0}, {"JMMD", trc_date_ymd, 2.0},
                                    {"JYYD", trc_date_yd, 3.0},  {"JYYM", trc_date_ymd, 2.0}};
  for (const Fixed& f : fixed) {
    if (keyword == f.keyword) {
      tpt_add_entry(errh, program, target, f.code, f.argument);
      return true;
    }
  }

  // Keywords with one value.
  struct Single {
    std::string_view keyword;
    std::int64_t code;
    Value_rule rule;
  };
  // A rule without a default makes the argument required, and its second member tells whether a
  // variable name may stand for the number.
  static const Single singles[] = {
      {"ARCSIN", trc_arc, {0.0, true}},   {"ARCSINV", trc_arcv, {0.0, true}}, {"COS", trc_cos, {1.0, false}},
      {"DOM", trc_dominance, {0.0, true}}, {"MAX", trc_max, {std::nullopt, false}},
      {"MIN", trc_min, {std::nullopt, false}}, {"MOD", trc_mod, {std::nullopt, false}},
      {"NA", trc_na, {0.0, true}},        {"NORMAL", trc_norm, {1.0, false}}, {"SEQ", trc_seq, {0.0, false}},
      {"SIN", trc_sin, {1.0, false}},     {"UNIFORM", trc_unif, {1.0, false}}};
  for (const Single& s : singles) {
    if (keyword != s.keyword) continue;
    const Value_result v = get_trans_value(errh, keyword, words, s.rule, context);
    if (!v.ok) return true;
    std::int64_t code = s.code;
    double a = v.value;
    if (code == trc_sin || code == trc_cos) {
      // An explicit period is turned into an angular factor: "COS 12" stores 6.2832 / 12 = 0.5236.
      // A missing argument keeps its 1.0, and 0 and the missing value are stored as given, which
      // also avoids dividing by zero.
      if (!v.absent && a != 0.0 && a != r_missing) a = two_pi / a;
    } else if (code == trc_norm) {
      // NORMAL replaces zero and negative arguments by 1, whereas UNIFORM below replaces only
      // zero.
      if (a <= 0.0) a = 1.0;
    } else if (code == trc_unif) {
      if (a == 0.0) a = 1.0;
    } else if (code == trc_arcv) {
      // The total is a field of the record; 0 is the position that holds 1.
      const double rounded = std::round(a);
      // The range is tested before the cast, because converting a double that does not fit the
      // integer type is undefined. The lower bound passed to the check is 0, not 1.
      if (!(rounded >= 0.0 && rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::max())) ||
          !field_in_record(errh, static_cast<std::int64_t>(rounded), 0, text, context))
        return true;
    } else if (code == trc_na && v.was_name) {
      // A named variable supplies its value, not its field number.
      code = trc_na_field;
    }
    tpt_add_entry(errh, program, target, code, a);
    return true;
  }

  // Keywords with a list.
  if (keyword == "SET" || keyword == "SUB") {
    const auto values = get_trans_list(errh, keyword, words, std::nullopt, context);
    if (!values) return true;
    const std::int64_t p = append_list(errh, program, *values);
    // The entry's argument is the position of the list, not a value from it.
    if (p > 0) tpt_add_entry(errh, program, target, keyword == "SET" ? trc_set : trc_sub, static_cast<double>(p));
    return true;
  }
  if (keyword == "REPLACE" || keyword == "RESCALE") {
    auto values = get_trans_list(errh, keyword, words, 2, context);
    if (!values) return true;
    const bool rescale = keyword == "RESCALE";
    const std::int64_t m = owner_field_count(context, target);
    // The last field of the variable has to lie in the record as well: with target 4 and three
    // fields that is field 6.
    if (rescale && !field_in_record(errh, target + m - 1, 1, text, context)) return true;
    // The executor reads two values; a lone value gets the neutral second
    // one: REPLACE v sets v to missing, RESCALE a only shifts.
    if (values->size() == 1) values->push_back(rescale ? 1.0 : r_missing);
    const std::int64_t p = append_list(errh, program, *values);
    if (p == 0) return true;
    // The pair is always complete here, so its count carries no information and the slot is reused
    // for the number of fields. "RESCALE 10" on a variable of three fields is first stored as 2,
    // 10, 1 and then becomes 3, 10, 1.
    program.trnval(p) = static_cast<double>(m);
    tpt_add_entry(errh, program, target, rescale ? trc_rescale : trc_replace, static_cast<double>(p));
    return true;
  }
  if (keyword == "MM") {
    auto values = get_trans_list(errh, keyword, words, std::nullopt, context);
    if (!values) return true;
    const std::int64_t g = owner_field_count(context, target);
    // As many positions as fields means the closing one was left out. It is extrapolated by
    // repeating the last distance: 0, 10, 30 gets 2 * 30 - 10 = 50.
    if (static_cast<std::int64_t>(values->size()) == g) {
      const std::size_t n = values->size();
      // One marker: continue by the distance from 0 (never read by the executor).
      const double before = n >= 2 ? (*values)[n - 2] : 0.0;
      values->push_back(2.0 * (*values)[n - 1] - before);
    }
    // Runs after the extrapolation, so the added position is checked too. With two or more markers
    // it lies as far behind the last one as that lies behind its neighbour.
    for (std::size_t i = 1; i < values->size(); ++i) {
      if (!((*values)[i] - (*values)[i - 1] > 0.0)) {
        syntax_error(errh, "values supplied to transformation " + keyword + " must be strictly increasing");
        return true;
      }
    }
    // A list of n positions goes with n - 1 fields: four positions from target 4 reach field 4 + 4
    // - 2 = 6.
    const std::int64_t last = target + static_cast<std::int64_t>(values->size()) - 2;
    if (values->size() >= 2 && !field_in_record(errh, last, 1, text, context)) return true;
    const std::int64_t p = append_list(errh, program, *values);
    if (p > 0) tpt_add_entry(errh, program, target, trc_marker_map, static_cast<double>(p));
    return true;
  }
  if (keyword == "SEED") {
    const Value_result v = get_trans_value(errh, keyword, words, {std::nullopt, false}, context);
    // SEED acts while the text is compiled and adds no entry to the program. "SEED 0" leaves the
    // streams as they are.
    if (!v.ok || v.value == 0.0) return true;
    const double s = std::round(v.value);
    // The test is made on the double, before the cast: 2147483647 is accepted and 2147483648 is
    // reported.
    if (!(s >= std::numeric_limits<std::int32_t>::min() && s <= std::numeric_limits<std::int32_t>::max())) {
      syntax_error(errh, "invalid value (" + words.at(2) + ") supplied as an argument for the transformation SEED" +
                             tlc + ", the seed must lie within the range of a 4-byte integer");
      return true;
    }
    reseed_transformation_streams(random_state, static_cast<std::int32_t>(s));
    return true;
  }
  return false;
}

// Compiles the D, DV and M directives in either case. False without a message means the text is
// none of them; a directive whose value cannot be read is reported here and also gives false.
bool process_miss_drop_transformations(Error_handler& errh, std::int64_t target, std::string_view text,
                                       Transformation_program& program, const Transformation_context& context) {
  const std::string_view t = without_trailing_blanks(text);
  std::string left, op, right;
  split_maths_op_string(t, left, op, right, true);
  const bool drop = left == "D" || left == "d";
  const bool drop_value = left == "DV" || left == "dv";
  const bool miss = left == "M" || left == "m";
  if (!drop && !drop_value && !miss) return false;
  const bool blank_op = is_blank(op);
  std::int64_t code = 0;
  if (drop_value) {
    code = trc_drop;
  } else if (blank_op) {
    code = drop ? trc_drop : trc_miss;
  } else if (op == "<" || op == "<=") {
    // Both spellings share one code; the difference between "<" and "<=" is carried by a small
    // shift of the value further down.
    code = drop ? trc_drop_less : trc_miss_less;
  } else if (op == "<>") {
    code = drop ? trc_drop_differ : trc_miss_differ;
  } else if (op == ">" || op == ">=") {
    code = drop ? trc_drop_greater : trc_miss_greater;
  } else {
    return false;
  }
  double value = r_missing;
  // A star stands for the missing value itself, so "D*" and "M*" keep the r_missing set above and
  // skip the number.
  const bool star = without_surrounding_blanks(right) == "*" && blank_op;
  if (!star) {
    const auto v = read_real(right);
    if (!v) {
      syntax_error(errh, "expected a numeric value in the transformation " + std::string(t) + " for variable " +
                             context.variable_name);
      return false;
    }
    value = *v;
    // The shift lets a strict comparison include the bound: "M<=5" is stored as less than
    // 5.00000001 and "M>=5" as greater than 4.99999999.
    if (op == "<=") value += comparison_shift;
    if (op == ">=") value -= comparison_shift;
    // D with a value discards records with a missing value as well, so that entry goes in first:
    // "D<5" gives two entries. DV does not come through here, which is how it retains the missing
    // ones.
    if (drop) tpt_add_entry(errh, program, target, trc_drop, r_missing);
  }
  tpt_add_entry(errh, program, target, code, value);
  // The advice concerns discarding only, so the M forms skip it. The no_duplicates flag goes with
  // both parts because a model may hold many such directives.
  if (code == trc_drop || code == trc_drop_less || code == trc_drop_differ || code == trc_drop_greater) {
    // The notice names the form this compiler accepts: "D *" with a blank is no transformation.
    eht_add(errh, {.message = "use the \"D*\" directive to discard ONLY records containing the missing value and",
                   .etype = 2,
                   .no_duplicates = true});
    eht_add(errh, {.message = "the \"Dv c\" directive to discard records containing c but retain those with missing "
                              "values",
                   .etype = 9999,
                   .no_duplicates = true});
  }
  return true;
}

// Offers the text to the three readers in turn, and the first that returns true ends the search.
// Only the arithmetic reader can move `target`. A reader that returned false may already have
// reported an error, in which case the general message at the end comes on top of it.
bool compile_transformation_text(Error_handler& errh, std::string_view text, std::int64_t& target,
                                 Transformation_program& program, Random_number_generators& random_state,
                                 const Transformation_context& context) {
  if (process_maths_transformations(errh, target, text, program, context)) return true;
  if (process_function_transformations(errh, target, text, program, random_state, context)) return true;
  if (process_miss_drop_transformations(errh, target, text, program, context)) return true;
  syntax_error(errh, "an unknown transformation (" + std::string(without_trailing_blanks(text)) +
                         ") was specified for variable " + context.variable_name);
  return false;
}

void process_data_transformations_from_jptr(Error_handler& errh, Json_context& json, const Json_value* variable,
                                            Transformation_program& program, Random_number_generators& random_state,
                                            const Transformation_context& context) {
  Frame frame(errh, "PROCESS_DATA_TRANSFORMATIONS_FROM_JPTR");
  const Json_value* list = json_find_child(variable, "transformations");
  if (list == nullptr) return;
  // One target serves the whole list, starting at the variable's own field. In the list "V7",
  // "+1", "*2" the last two therefore act on field 7, and the order of the texts matters.
  std::int64_t target = context.current_field;
  const auto compile_one = [&](const Json_value* node) {
    // Only strings are compiled; a bare number in the list is reported and ends the loop.
    if (node->kind() != Json_kind::string) {
      report_json_error(errh, {.key = "transformations", .code = rje_invalid_value, .json = &json, .node = node});
      return false;
    }
    return compile_transformation_text(errh, node->string(), target, program, random_state, context);
  };
  if (list->kind() == Json_kind::array) {
    for (std::int64_t i = 1; i <= list->child_count(); ++i) {
      // The first failure ends the list, since later texts may depend on the target or values set
      // by the failed one.
      if (!compile_one(list->child(i)) || errh.terminate) break;
    }
  } else {
    // A value that is not an array is taken as a single text, so one transformation needs no
    // brackets.
    compile_one(list);
  }
  // Reached after a break as well, so errors held by the JSON context are passed on in either
  // case.
  parse_any_json_errors(errh, json);
}

// Goes through the compiled entries and reports each assignment whose target is among the first
// lread fields. A field assigned twice is reported for both entries, and the program itself is not
// changed.
void checktrn(Error_handler& errh, std::int64_t lread, const Transformation_program& program) {
  Frame frame(errh, "CHECKTRN");
  for (std::int64_t k = 1; k <= program.ntrn; ++k) {
    if (is_assignment_code(program.trncod(k)) && program.trnfld(k) <= lread) {
      eht_add(errh, "a transformation is overwriting input variable " + std::to_string(program.trnfld(k)), 2);
    }
  }
}

}  // namespace tarvex
