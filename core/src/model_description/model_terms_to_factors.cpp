// The term walk over one model part and the adders of plain, reserved,
// interaction and model-function terms into the factor tables.
#include "model_description/model_terms_to_factors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "json/nwk_general_json_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/constraint_codes.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/jptr_predicates.hpp"
#include "model_description/term_names.hpp"
#include "model_description/new_tv_nextfact.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"
#include "model_description/variance_model_keywords.hpp"

namespace tarvex {

namespace {

// The single-precision 0.1 of a random term without "values".
const double default_random_ratio = static_cast<double>(0.1f);
// Stands in faconst, and in r2 of model_function_path, where a second argument gives no number.
inline constexpr double missing_real = -1e-37;

// These codes are written to the inter_code row of a new entry; fcode_units goes to flevel as
// well.
inline constexpr std::int64_t fcode_units = -9;
inline constexpr std::int64_t fcode_out = -28;
inline constexpr std::int64_t fcode_zero = -39;

// The largest number of levels a call may give a structure or zero() term.
inline constexpr std::int64_t largest_given_size = 100000000;

// The letters paired with the first thirty function prefixes.
inline constexpr std::string_view one_letter_codes = "lciszdmpgufxall@scseilaamsqzoh";

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(s)); }

// Appends a factor named `name`; 0 when it could not be made.
std::int64_t append_factor(Error_handler& errh, Factor_tables& t, std::string_view name) {
  // The count goes up first because it is also the number of the new entry. A result of 0 comes
  // only with errh.terminate set, so callers simply return on it.
  ++t.nfact;
  reallocate_factor_information(errh, t.nfact, t);
  if (errh.terminate) return 0;
  set_factor_name(errh, t, t.nfact, name);
  if (errh.terminate) return 0;
  return t.nfact;
}

template <class T>
void grow_to(Array1<T>& a, std::int64_t n) {
  // The array's size is its capacity, not the number of entries in use. Growing to at least twice
  // the size keeps repeated appends cheap: 8 places asked for a 9th become 16.
  if (a.allocated() && a.size() >= n) return;
  Array1<T> grown = Array1<T>::sized(std::max<std::int64_t>(n, a.allocated() ? 2 * a.size() : n));
  if (a.allocated()) {
    for (std::int64_t i = 1; i <= a.size(); ++i) grown(i) = a(i);
  }
  a = std::move(grown);
}

// The set "present" has to receive the same factors as the array, because list_has looks only
// there. Values and submodels are kept for lists with values alone, and the count is raised last,
// once the entry is filled.
void list_append(Term_list& list, std::int64_t f, std::int64_t group, double value) {
  const std::int64_t n = list.count + 1;
  grow_to(list.factors, n);
  grow_to(list.groups, n);
  list.factors(n) = f;
  list.present.insert(f);
  list.groups(n) = group;
  if (list.with_values) {
    grow_to(list.values, n);
    list.values(n) = value;
    grow_to(list.submodels, n);
    list.submodels(n) = list.current_submodel;
  }
  list.count = n;
}

bool list_has(const Term_list& list, std::int64_t f) { return list.present.count(f) != 0; }

double number_of(const Json_value* v, bool& ok) {
  ok = true;
  if (v->kind() == Json_kind::real) return v->real();
  if (v->kind() == Json_kind::integer) return static_cast<double>(v->integer());
  ok = false;
  return 0.0;
}

// The initial ratio of a random term at expansion level `level`.
double random_ratio(const Json_value* element, std::int64_t level) {
  // An array under "values" holds one ratio per expansion level: with [0.5, 0.2], level 2 gives
  // 0.2 and level 3 falls back to the default. A single number serves whichever level is asked
  // for, and an entry that is not a number gives the default.
  const Json_value* values = element->kind() == Json_kind::object ? json_find_child(element, "values") : nullptr;
  if (values == nullptr) return default_random_ratio;
  bool ok = false;
  if (values->kind() == Json_kind::array) {
    if (level < 1 || level > values->child_count()) return default_random_ratio;
    const double r = number_of(values->child(level), ok);
    return ok ? r : default_random_ratio;
  }
  const double r = number_of(values, ok);
  return ok ? r : default_random_ratio;
}

// The factor of a term node: found by name, or added with its own counter loop.
// A nested function call clears the message prefix when it leaves; the
// caller's prefix is put back.
std::int64_t factor_of_term(Error_handler& errh, const Communication& comm, std::string_view part, Json_context& json,
                            const Json_value* node, std::string_view name, Term_walk& w) {
  // The lookup comes first so that a term already in the tables is not entered twice. Otherwise
  // the loop runs until the counter returns to 0; a term that expands to several factors leaves
  // the one of its last step in f.
  std::int64_t f = get_factor_id(w.t.nfact, w.t.facnam, name);
  if (f != 0) return f;
  const std::string prefix = errh.msg_prefix;
  std::int64_t h = 1;
  while (h > 0) {
    add_term_from_jptr(errh, comm, part, json, node, f, w, &h);
    if (errh.terminate) break;
  }
  eht_set_msg_prefix(errh, prefix);
  return errh.terminate ? 0 : f;
}

// Sizes given in a call (us(3), zero(3)) become equation counts.
bool size_in_range(Error_handler& errh, const std::string& term, std::int64_t n, std::int64_t smallest) {
  if (n >= smallest && n <= largest_given_size) return true;
  eht_add_code(errh, ehc_invalid_syntax, "invalid function call in model (" + term + "), " + std::to_string(n) +
                                             " is not a valid size");
  return false;
}

std::int64_t one_letter_code(std::string_view fname) {
  // The position of the letter, negated, is its code: "l" gives 0, "c" gives -1, "s" gives -3. A
  // letter that occurs twice takes its first position. The name must not be empty; the caller
  // comes here with names of one letter.
  const std::size_t p = one_letter_codes.find(fname.front());
  if (p == std::string_view::npos) return 1;  // not found (codes are <= 0)
  return -static_cast<std::int64_t>(p);
}

// Sorts by length before comparing. Three-letter names not written out here are looked up by
// factor_function_code, and 1 marks an unknown name, which add_function_body refuses.
std::int64_t listed_code(std::string_view fname) {
  if (fname.size() == 3) {
    if (fname == "snp") return -38;
    if (fname == "grm") return -8;
    if (fname == "ref") return -44;
    const auto c = factor_function_code(fname);
    return c ? *c : 1;
  }
  if (fname.size() == 4) {
    if (fname == "satv") return fcode_at;
    if (fname == "sqrt") return -18;
    if (fname == "vecp" || fname == "vect") return -32;
    return 1;
  }
  if (fname.size() == 2) {
    if (fname == "at") return fcode_at;
    // Names on one line share a code; the name itself travels on to new_tv_nextfact as
    // function_name.
    if (fname == "ge" || fname == "gt") return -22;
    if (fname == "le" || fname == "lt") return -23;
    if (fname == "hs") return -42;
  }
  return 1;
}

// The parts of one call, gathered step by step by add_function_body. a2 and t2 stay empty when
// there is only one argument. The node pointers are borrowed from the tree being walked, which may
// be the short-lived copy made in level_expansion, so they must not be kept beyond the call.
struct Function_call {
  std::string n;            // the term's user-facing name
  const Json_value* f = nullptr;  // the function node
  std::string fname;
  const Json_value* arguments = nullptr;
  std::int64_t n_args = 0;
  const Json_value* a1 = nullptr;
  std::string t1;
  const Json_value* a2 = nullptr;
  std::string t2;
};

void add_function_body(Error_handler& errh, const Communication& comm, std::string_view part, Json_context& json,
                       const Json_value* node, std::int64_t& factor, Term_walk& w, std::int64_t* counter,
                       Function_call& fc);

void unknown_term(Error_handler& errh, std::string_view name) {
  eht_add_code(errh, ehc_invalid_syntax, "unknown term (" + std::string(name) + ") in the model");
}

// Splits the function name into keyword, order and letters, folds the last two into k, and then
// makes one entry in one of four ways: a structure of a given size, a copy of a pedigree factor,
// an entry completed by new_tv_nextfact, or a structure wrapped around a base factor.
void variance_model_path(Error_handler& errh, const Communication& comm, std::string_view part, Json_context& json,
                         std::int64_t& factor, Term_walk& w, const Function_call& fc, const Variance_keyword& vp,
                         std::int64_t nfact_at_entry) {
  Factor_tables& t = w.t;
  const Variance_model_reading& reading = variance_model_reading(vp.code);
  std::string_view rest = std::string_view(fc.fname).substr(vp.letters.size());
  std::int64_t k = 0;
  std::int64_t used = 0;
  if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '-' ||
                        rest.front() == '+')) {
    // A number that cannot be read counts as no characters used, so its sign or digit stays in the
    // rest and the letter loop below refuses the name.
    bool bad = false;
    slice_off_value_integer_i8b(rest, k, used, &bad);
    if (bad) {
      k = 0;
      used = 0;
    }
  }
  const bool k_from_name = used > 0;
  // The order k of these structures may also stand as the second argument,
  // so chol(site,2) is chol2(site); the factor-analytic and Cholesky ones
  // left without an order are of order 1, as if written (as on the text
  // line).
  const bool ordered = fc.fname == "fa" || fc.fname == "facv" || fc.fname == "ante" || fc.fname == "chol" ||
                       fc.fname == "cholc";
  // An order written in the name wins; the second argument is read only when the name has none.
  // "rr" and "xfa" also take it from there, but without a second argument they stay at 0 instead
  // of 1. A second argument that is not a whole number leaves k at 0.
  if (!k_from_name && (ordered || fc.fname == "rr" || fc.fname == "xfa") && fc.n_args >= 2) {
    bool bad = false;
    to_value_integer_i8b(fc.t2, k, false, &bad);
    if (bad) k = 0;
  } else if (!k_from_name && ordered) {
    k = 1;
  }
  // What follows the order must be letters, each adding its thousands to k: a rest of "2h" gives 2
  // + 2000 = 2002. Readers of inter_argument therefore find order and letters in one number.
  for (const char ch : rest.substr(static_cast<std::size_t>(used))) {
    switch (ch) {
      case 'v': k += 1000; break;
      case 'h': k += 2000; break;
      case 'l': k += 3000; break;
      case 'q': k += 4000; break;
      case 'c': k += 5000; break;
      default:
        eht_add(errh, {.message = "invalid function call in model (" + fc.n + ")", .ecode = ehc_invalid_syntax,
                       .id = 2});
        return;
    }
  }
  // A whole number as the first argument is a size, not the name of a term: us(3) makes a
  // structure of 3 equations with no wrapped factor, marked by 0 in inter_wrapped.
  std::int64_t size = 0;
  bool bad_size = true;
  to_value_integer_i8b(fc.t1, size, false, &bad_size);
  if (!bad_size) {
    if (!size_in_range(errh, fc.n, size, 1)) return;
    const std::int64_t nf = append_factor(errh, t, fc.n);
    if (nf == 0) return;
    t.inter(inter_code, nf) = fcode_variance_model;
    t.inter(inter_structure_code, nf) = vp.code;
    t.inter(inter_wrapped, nf) = 0;
    t.inter(inter_argument, nf) = k;
    // An extended form needs k equations beyond its size: size 4 with k = 2 gives 6.
    t.flevel(nf) = size + (reading.extended_form ? k : 0);
    t.nlev(nf) = 0;
    t.facflg(nf) = 1;
    factor = nf;
    return;
  }
  // The base must have its number before the call's own entry is made, because the entry refers to
  // it and nested terms add entries of their own.
  const std::int64_t b = factor_of_term(errh, comm, part, json, fc.a1, fc.t1, w);
  if (errh.terminate || b == 0) return;
  std::int64_t nf = 0;
  if (reading.reading == Model_reading::pedigree) {
    if (t.inter(inter_code, b) != fcode_pedigree) {
      eht_add(errh, {.message = "invalid function call in model (" + fc.n + ")", .ecode = ehc_invalid_syntax,
                     .id = 4});
      eht_add(errh, fc.fname + " may only be used on a pedigree factor", etype_continuation);
      return;
    }
    nf = append_factor(errh, t, fc.n);
    if (nf == 0) return;
    // Takes over the whole inter column of the base, its code included, so the new entry differs
    // from the pedigree factor in its name, its number of equations excepted: that is copied on
    // the next line.
    for (std::int64_t r = 1; r <= inter_rows; ++r) t.inter(r, nf) = t.inter(r, b);
    t.flevel(nf) = t.flevel(b);
    t.nlev(nf) = 1;
    t.facflg(nf) = 1;
  } else if (reading.reading == Model_reading::known_matrix || (reading.extended_form && k == 0 && fc.n_args >= 2)) {
    const bool known = reading.reading == Model_reading::known_matrix;
    // In this branch new_tv_nextfact adds the entry itself, unlike in model_function_path, where
    // increment is false. Row inter_argument is written one place beyond the current count, so the
    // room has to exist beforehand.
    reallocate_factor_information(errh, t.nfact + 1, t);
    if (errh.terminate) return;
    if (known) t.inter(inter_argument, t.nfact + 1) = k;
    new_tv_nextfact(errh, comm, json, t,
                    {.call = fc.f, .function_name = fc.fname, .term_text = fc.n,
                     .code = known ? fcode_known_matrix : -11, .base = b, .k = k, .known = w.known});
    if (errh.terminate) return;
    nf = t.nfact;
    if (!known) t.inter(inter_structure_code, nf) = vp.code;
    set_factor_name(errh, t, nf, fc.n);
    if (errh.terminate) return;
  } else {
    nf = append_factor(errh, t, fc.n);
    if (nf == 0) return;
    t.inter(inter_code, nf) = fcode_variance_model;
    t.inter(inter_structure_code, nf) = vp.code;
    t.inter(inter_wrapped, nf) = b;
    t.inter(inter_argument, nf) = k;
    t.flevel(nf) = t.flevel(b) + (reading.extended_form ? k : 0);
    t.nlev(nf) = t.nlev(b);
    // A base that came into the tables during this call gives 1, one that stood there before gives
    // 0: with 5 factors at entry, base 6 gives 1 and base 3 gives 0.
    t.facflg(nf) = b > nfact_at_entry ? 1 : 0;
  }
  factor = nf;
}

void model_function_path(Error_handler& errh, const Communication& comm, std::string_view part, Json_context& json,
                         const Json_value* node, std::int64_t& factor, Term_walk& w, const Function_call& fc,
                         std::int64_t list_code) {
  Factor_tables& t = w.t;
  std::int64_t c = list_code;
  // Recasting has to wait until here, because the caller refuses codes above 0: the letter "l"
  // arrives as 0 and becomes 1, and "z" (-4) joins "c" at -1. Code -8 becomes a known matrix,
  // remembered in from_giv so that its inter_argument can be set to 1 below.
  if (c == 0) c = 1;
  if (c == -4) c = -1;
  const bool from_giv = c == -8;
  if (from_giv) c = fcode_known_matrix;

  // The arguments of this code are whole numbers, not terms, so it finishes before the search for
  // a base factor, which would take the number for a name. A missing second argument counts as 1.
  if (c == fcode_out) {
    std::int64_t i = 0;
    std::int64_t j = 1;
    get_function_argument_from_jptr(errh, comm, json, fc.arguments, 1, {.integer_value = &i});
    if (errh.terminate) return;
    if (fc.n_args >= 2) {
      get_function_argument_from_jptr(errh, comm, json, fc.arguments, 2, {.integer_value = &j});
      if (errh.terminate) return;
    }
    const std::int64_t nf = append_factor(errh, t, fc.n);
    if (nf == 0) return;
    t.facflg(nf) = term_constraint_code(errh, json, node);
    t.inter(inter_code, nf) = fcode_out;
    t.inter(inter_link, nf) = j;
    t.inter(inter_argument, nf) = i;
    t.flevel(nf) = 1;
    t.nlev(nf) = 0;
    factor = nf;
    return;
  }

  // The base factor and a factor named by the second argument are found
  // (or added) before the term's own entry, so that the entry the code's
  // rule completes is the last one.
  std::int64_t k = 0;
  bool numeric2 = false;
  bool quoted2 = false;
  std::int64_t i2 = 0;
  double r2 = missing_real;
  std::int64_t named2 = 0;
  if (fc.n_args >= 2) {
    quoted2 = is_quoted(fc.t2);
    numeric2 = !quoted2 && is_numeric(fc.t2);
    // The number is read twice: the whole-number reading is not strict, since a fraction may have
    // been given, and the real reading keeps the exact value for faconst.
    if (numeric2) {
      get_function_argument_from_jptr(errh, comm, json, fc.arguments, 2,
                                      {.integer_value = &i2, .strict = false});
      if (errh.terminate) return;
      get_function_argument_from_jptr(errh, comm, json, fc.arguments, 2, {.real_value = &r2});
      // For at() and the comparisons (-22, -23) an unquoted word is not looked up as a factor; for
      // the other codes it must name a term, which is added if absent.
      if (errh.terminate) return;
    } else if (!quoted2 && c != fcode_at && c != -22 && c != -23) {
      named2 = factor_of_term(errh, comm, part, json, fc.a2, fc.t2, w);
      if (errh.terminate) return;
    }
  }
  const std::int64_t b = factor_of_term(errh, comm, part, json, fc.a1, fc.t1, w);
  if (errh.terminate || b == 0) return;

  const std::int64_t nf = append_factor(errh, t, fc.n);
  if (nf == 0) return;
  t.facflg(nf) = term_constraint_code(errh, json, node);
  if (from_giv) t.inter(inter_argument, nf) = 1;
  // A call without a weight stands for weight 1, held as digits 1 with exponent 0; a numeric
  // second argument replaces both below.
  if (c == fcode_and) {
    t.inter(inter_weight_digits, nf) = 1;
    t.inter(inter_weight_exponent, nf) = 0;
  }
  // Omitted arguments take their defaults as if written: pow(x) is x itself
  // (power 1; a power of 0 is the log form), pol(x) and leg(x) are of degree
  // 1 (a degree of 0 would leave only the constant column).
  if (fc.n_args < 2) {
    if (c == -30) t.faconst(nf) = 1.0;
    if (c == -7 || c == -13) {
      t.faconst(nf) = 1.0;
      t.inter(inter_argument, nf) = 1;
    }
  }
  if (fc.n_args >= 2) {
    if (quoted2 || numeric2) {
      t.faconst(nf) = r2;
      k = i2;
      // A single level is one equation, whatever the base has: at(site,3) stores 3 in
      // inter_argument and 1 in flevel.
      if (c == fcode_at) {
        t.inter(inter_argument, nf) = i2;
        t.flevel(nf) = 1;
        t.nlev(nf) = 0;
      } else if (c == fcode_and) {
        // The weight is kept as whole digits and a power of ten, scaled to about eight digits. For
        // 0.5 the logarithm is -0.301, so 8.301 is cut to 8, the scale is 10^8 and the digits are
        // 50000000; for 20 the exponent is 6 and the digits are 20000000.
        const auto e = static_cast<std::int64_t>(8.0 - std::log10(std::fabs(r2)));
        t.inter(inter_weight_exponent, nf) = e;
        double scale = 0.0;
        if (e >= 0) {
          scale = 1.0;
          for (std::int64_t p = 0; p < e; ++p) scale *= 10.0;
        }
        t.inter(inter_weight_digits, nf) = static_cast<std::int64_t>(r2 * scale);
      } else {
        t.inter(inter_argument, nf) = i2;
      }
    } else if (c == fcode_at || c == -22 || c == -23) {
      // The word was not resolved to a factor above, so there is neither a number nor a factor to
      // store.
      t.faconst(nf) = missing_real;
      t.inter(inter_argument, nf) = 1;
    } else {
      // Here inter_argument holds the number of a factor, while a numeric second argument puts its
      // own value in the same row; which of the two it is follows from how the term was written,
      // not from the row.
      t.inter(inter_argument, nf) = named2;
    }
  }
  std::int64_t variable_count = 0;
  // A base with an nlev of 0 has no count to offer, and 0 is passed on.
  if (c == -32 && t.nlev(b) != 0) variable_count = t.nlev(b);
  // The entry was appended above, so new_tv_nextfact must complete the last one rather than add
  // another; nothing may be appended in between.
  new_tv_nextfact(errh, comm, json, t,
                  {.call = fc.f, .function_name = fc.fname, .term_text = fc.n, .code = c, .base = b, .k = k,
                   .variable_count = variable_count, .known = w.known, .increment = false});
  if (errh.terminate) return;
  factor = nf;
}

// The most terms at(f) (or sat) lays out over f's declared levels when no
// level list is given. The layout is made when the model is read, before the
// data say which levels are used, and each term is a factor of its own: a
// count such as 10^8 would be laid out in full before any check of the data.
constexpr std::int64_t max_declared_level_layout = 10000;

// at() and sat(): one factor per level over successive calls.
void level_expansion(Error_handler& errh, const Communication& comm, std::string_view part, Json_context& json,
                     std::int64_t& factor, Term_walk& w, std::int64_t* counter, const Function_call& fc,
                     bool& handled) {
  // Turning this to false hands the call back to add_function_body, which then treats it as one
  // ordinary term; otherwise the call is finished here, failed or not.
  handled = true;
  if (counter == nullptr) {
    eht_add(errh, "RECURSE_LVL not present, when we were expecting it.", etype_internal);
    return;
  }
  const std::int64_t l = *counter;
  if (l < 1) {
    eht_add(errh, "expecting RECURSE_LVL > 0, RECURSE_LVL = " + std::to_string(l), etype_internal);
    return;
  }
  if (fc.n_args > 2) {
    eht_add(errh, {.message = "invalid function call in model (" + fc.n + ")", .ecode = ehc_invalid_syntax, .id = 3});
    eht_add(errh, std::to_string(fc.n_args) + " arguments were supplied, we were expecting at most 2",
            etype_continuation);
    return;
  }
  // Only an array of two or more elements is a list to expand. at(site,2) already names one level
  // and goes back to the ordinary route.
  const bool level_list = fc.n_args == 2 && fc.a2 != nullptr && fc.a2->kind() == Json_kind::array &&
                          fc.a2->child_count() >= 2;
  if (fc.n_args == 2 && !level_list) {
    handled = false;
    return;
  }
  std::int64_t count = 0;
  // Reads count through a reference, so it may run only after count is set below. With 3 levels
  // the counter goes 1, 2, 3 and then 0, which ends the caller's loop.
  auto advance = [&] { *counter = l != count ? l + 1 : 0; };
  if (level_list) {
    count = fc.a2->child_count();
    // When the whole call already stands in the tables under its own name, no level terms are
    // made, but the counter still has to move or the caller would not stop.
    if (get_factor_id(w.t.nfact, w.t.facnam, fc.n) != 0) {
      advance();
      return;
    }
  } else {
    const std::int64_t b = factor_of_term(errh, comm, part, json, fc.a1, fc.t1, w);
    if (errh.terminate || b == 0) return;
    eht_set_msg_prefix(errh, "when processing " + fc.n + ", ");
    count = w.t.flevel(b);
    // The steps need a count now, so a factor that declares fewer than 2 levels is laid out with
    // 2. The notice is marked against duplicates because this line is passed again for each level.
    if (count < 2) {
      eht_add(errh, {.message = fc.t1 + " is assumed to have 2 levels. If more, specify the factor levels when "
                                        "defining the variables",
                     .etype = etype_notice,
                     .no_duplicates = true});
      count = 2;
    }
    if (count > max_declared_level_layout) {
      const std::string base(trimmed(fc.t1));
      const std::string function(trimmed(fc.fname));
      eht_add(errh, {.message = base + " declares " + std::to_string(count) + " levels, and " + function + "(" +
                                    base + ") forms a term for each declared level, at most " +
                                    std::to_string(max_declared_level_layout) + "; give " + base +
                                    " the number of levels its data use or list the levels in the term, " +
                                    function + "(" + base + ", [1, 2, ...])",
                     .ecode = ehc_invalid_syntax});
      return;
    }
  }
  // Each step rewrites a copy, which leaves the job's own tree as it was. Step 2 of at(site)
  // becomes at(site,2), and step 2 of at(site,[3,5]) becomes at(site,5). The rewritten call has a
  // second argument that is no list, so it does not expand again.
  Json_tree copy = json_clone(fc.f);
  Json_value* args = json_find_child(copy.get(), "arguments");
  std::int64_t value = l;
  if (level_list) {
    if (l > count) {
      *counter = 0;
      return;
    }
    const Json_value* e = fc.a2->child(l);
    if (e->kind() != Json_kind::integer) {
      eht_add_code(errh, ehc_invalid_syntax, "was expecting on integer value, but " + json_value_to_string(e) +
                                                 " was supplied");
      return;
    }
    value = e->integer();
    // The list has to go before the single level is added, so that the copy again has two
    // arguments and the level is the second.
    Json_value* second = args->child(2);
    json_destroy(json, second);
  }
  json_add_integer(json, args, "TEMP", value);
  // The inner call ends its own counter after one term, so it needs a separate one; sharing the
  // outer counter would stop the expansion at the first level. It gets no initial-value store
  // because the outer call has already saved the values under its name.
  std::int64_t fresh = 1;
  Term_walk inner{.t = w.t, .ntrt = w.ntrt, .known = w.known, .initial_values = nullptr, .datasets = w.datasets};
  add_function_from_jptr(errh, comm, part, json, copy.get(), factor, inner, &fresh);
  // The inner call cleared the message prefix when it left, so it is set again for the rest of
  // this step.
  eht_set_msg_prefix(errh, "when processing " + fc.n + ", ");
  if (errh.terminate) return;
  // An expansion over declared levels records the count it was laid out with, including an assumed
  // 2. A list states its levels itself and is not recorded.
  if (!level_list && factor >= 1 && factor <= w.t.nfact)
    w.t.level_layouts.push_back({.term = std::string(trimmed(w.t.facnam.a(factor))), .levels = count});
  advance();
}

// Names the call, saves its initial values, reads its arguments and enters a nested first
// argument; only then does it choose a route by the function name. Errors leave through plain
// returns, because add_function_from_jptr does the closing work.
void add_function_body(Error_handler& errh, const Communication& comm, std::string_view part, Json_context& json,
                       const Json_value* node, std::int64_t& factor, Term_walk& w, std::int64_t* counter,
                       Function_call& fc) {
  // Taken before any nested term is added, so that variance_model_path can tell a base made during
  // this call from an earlier one.
  const std::int64_t nfact_at_entry = w.t.nfact;
  Json_value* from = nullptr;
  get_facname_from_jptr(errh, comm, json, node, fc.n, {.from_node = &from});
  if (errh.terminate) return;
  // The function may sit inside the term node. Arguments and initial values are read from the
  // function node, while the constraint letter is later read from the term node itself.
  fc.f = from != nullptr ? from : node;
  const std::string prefix = "when processing " + fc.n + ", ";
  eht_set_msg_prefix(errh, prefix);
  // A term found here does not end the call yet: its initial values are still saved, and the
  // counter still has to be moved or closed further down.
  factor = get_factor_id(w.t.nfact, w.t.facnam, fc.n);

  if (w.initial_values != nullptr) {
    save_initial_values(errh, comm, json, fc.f, fc.n, *w.initial_values, w.datasets);
    if (errh.terminate) return;
  }
  const Json_value* name_node = json_find_child(fc.f, "name");
  if (name_node == nullptr) {
    report_json_error(errh, {.key = "name", .code = rje_missing_key, .json = &json, .node = fc.f});
    return;
  }
  fc.fname = trimmed(json_value_to_string(name_node));
  fc.arguments = json_find_child(fc.f, "arguments");
  if (fc.arguments == nullptr) {
    report_json_error(errh, {.key = "arguments", .code = rje_missing_key, .json = &json, .node = fc.f});
    return;
  }
  // Arguments that are not an array count as none and are refused just below.
  fc.n_args = fc.arguments->kind() == Json_kind::array ? fc.arguments->child_count() : 0;
  if (fc.n_args == 0) {
    eht_add(errh, {.message = "invalid function call in model (" + fc.n + "), no arguments supplied",
                   .ecode = ehc_invalid_syntax, .id = 8});
    return;
  }
  Json_value* a1 = nullptr;
  get_function_argument_from_jptr(errh, comm, json, fc.arguments, 1, {.value_node = &a1});
  if (errh.terminate) return;
  fc.a1 = a1;
  get_facname_from_jptr(errh, comm, json, fc.a1, fc.t1);
  if (errh.terminate) return;
  // A nested call or interaction is laid out in full, through its last level, before the outer
  // term gets a number. The number in "nested" is not used; the routes below find the factor again
  // by its name, fc.t1.
  if (jptr_is_interaction(fc.a1) || jptr_is_function(fc.a1)) {
    std::int64_t h = 1;
    std::int64_t nested = 0;
    while (h > 0) {
      add_term_from_jptr(errh, comm, part, json, fc.a1, nested, w, &h);
      if (errh.terminate) return;
    }
    eht_set_msg_prefix(errh, prefix);
  }
  // The second argument is only read here, not entered as a term, since it may be a number, a
  // level or a list; each route decides what it means.
  if (fc.n_args >= 2) {
    Json_value* a2 = nullptr;
    get_function_argument_from_jptr(errh, comm, json, fc.arguments, 2, {.value_node = &a2});
    if (errh.terminate) return;
    fc.a2 = a2;
    get_facname_from_jptr(errh, comm, json, fc.a2, fc.t2);
    if (errh.terminate) return;
  }

  if (fc.fname == "at" || fc.fname == "sat") {
    bool handled = false;
    level_expansion(errh, comm, part, json, factor, w, counter, fc, handled);
    if (handled) return;
  }
  // From here on the call is a single term, so the loop of the caller must end. This has to come
  // before the return for a term already in the tables, or that loop would ask for the same term
  // again.
  if (counter != nullptr) *counter = 0;
  if (factor != 0) return;

  std::int64_t list_code = 1;
  if (fc.fname.size() == 1) {
    list_code = one_letter_code(fc.fname);
  } else {
    if (names_variance_model(fc.fname)) {
      // The dereference relies on names_variance_model, which is true only when
      // first_variance_keyword finds an entry for the same name.
      variance_model_path(errh, comm, part, json, factor, w, fc, *first_variance_keyword(fc.fname), nfact_at_entry);
      return;
    }
    // zero() takes a size instead of a term, and 0 is allowed. It has to be caught here, because
    // listed_code does not know the name and it would end as an unknown term.
    if (fc.fname == "zero") {
      std::int64_t n = 0;
      get_function_argument_from_jptr(errh, comm, json, fc.arguments, 1, {.integer_value = &n});
      if (errh.terminate || !size_in_range(errh, fc.n, n, 0)) return;
      const std::int64_t nf = append_factor(errh, w.t, fc.n);
      if (nf == 0) return;
      w.t.inter(inter_code, nf) = fcode_zero;
      w.t.flevel(nf) = n;
      w.t.nlev(nf) = 0;
      w.t.facflg(nf) = 1;
      factor = nf;
      return;
    }
    list_code = listed_code(fc.fname);
  }
  // Code 0 is valid, as the letter "l" has it; only a positive code means that the name was not
  // found.
  if (list_code > 0) {
    unknown_term(errh, fc.n);
    return;
  }
  model_function_path(errh, comm, part, json, node, factor, w, fc, list_code);
}

}  // namespace

// A node's own mark overrides the one passed down; without a mark, or for a node that is not an
// object, the inherited one holds. After an error the inherited mark is returned too, so callers
// have to test errh.terminate.
std::int64_t submodel_mark_from_jptr(Error_handler& errh, const Json_value* node, std::int64_t inherited,
                                     std::string_view where) {
  if (node == nullptr || node->kind() != Json_kind::object) return inherited;
  const Json_value* mark = json_find_child(node, "submodel");
  if (mark == nullptr) return inherited;
  // The mark must be written as a whole number from 0 up to the limit; a real such as 2.0 is
  // refused by its kind.
  if (mark->kind() == Json_kind::integer && mark->integer() >= 0 && mark->integer() <= largest_submodel_mark) {
    return mark->integer();
  }
  const std::string given =
      mark->kind() == Json_kind::integer ? std::to_string(mark->integer()) : std::string("that is not a whole number");
  eht_add(errh, {.message = "invalid submodel " + given + " in " + std::string(where) +
                            ", was expecting a whole number from 0 to " + std::to_string(largest_submodel_mark),
                 .ecode = ehc_invalid_syntax});
  return inherited;
}

bool names_variance_model(std::string_view function_name) {
  // Model functions whose names begin like a variance model's keyword.
  static constexpr std::array<std::string_view, 9> not_variance = {"and", "dev", "fac", "giv", "grm",
                                                                    "hs",  "ide", "lin", "ref"};
  // Names of one letter are left to one_letter_code, even if a keyword would fit. The list below
  // holds exact names, so an excluded name with anything added to it is still tested against the
  // keywords.
  if (function_name.size() <= 1) return false;
  if (std::find(not_variance.begin(), not_variance.end(), function_name) != not_variance.end()) return false;
  return first_variance_keyword(function_name) != nullptr;
}

std::int64_t term_constraint_code(Error_handler& errh, Json_context& json, const Json_value* term) {
  // A term's own "ps_constraints" letter becomes the starting constraint of
  // its scalar variance; without one the term starts free and positive.
  return get_gmcstr(errh, json, term);
}

void loop_over_terms_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                               const Json_value* terms, std::string_view part, std::int64_t& group_counter,
                               std::int64_t& current_group, Term_walk& w, Term_list& list) {
  Frame frame(errh, "LOOP_OVER_TERMS_FROM_JPTR");
  if (terms == nullptr) return;
  // Terms that are not an array count as an empty part and add nothing.
  const std::int64_t n = terms->kind() == Json_kind::array ? terms->child_count() : 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    const Json_value* element = terms->child(i);
    if (jptr_is_linked_group(element)) {
      const Json_value* linked = json_find_child(element, "linked");
      if (linked != nullptr && linked->kind() != Json_kind::array) {
        report_json_error(errh, {.key = "linked", .path = std::string(part), .code = rje_value_not_specified});
        return;
      }
      if (linked == nullptr) {
        report_json_error(errh, {.key = "linked", .path = std::string(part), .code = rje_missing_key});
        return;
      }
      // A linked group takes the next group number, and its members are walked by a recursive call
      // into the same list.
      ++group_counter;
      const std::int64_t outer_mark = list.current_submodel;
      list.current_submodel = submodel_mark_from_jptr(errh, element, outer_mark, part);
      if (errh.terminate) return;
      loop_over_terms_from_jptr(errh, comm, json, linked, part, group_counter, group_counter, w, list);
      // Put back before the error test, so the mark of this group does not reach the elements
      // after it, nor remain in the list after a failure.
      list.current_submodel = outer_mark;
      if (errh.terminate) return;
      continue;
    }
    const std::int64_t outer_mark = list.current_submodel;
    list.current_submodel = submodel_mark_from_jptr(errh, element, outer_mark, part);
    if (errh.terminate) return;
    std::int64_t counter = 1;
    while (counter > 0) {
      // Kept aside because add_term_from_jptr moves the counter on, while random_ratio needs the
      // level that was just laid out.
      const std::int64_t level = counter;
      std::int64_t f = 0;
      add_term_from_jptr(errh, comm, part, json, element, f, w, &counter);
      if (errh.terminate) return;
      // A list without values takes the factor of each step as it comes, repeats included.
      if (!list.with_values) {
        list_append(list, f, current_group, 0.0);
        continue;
      }
      // With values, a factor is listed once: the first mention keeps its group, ratio and
      // submodel, and later ones are passed over, as are dropped terms and steps that gave no
      // factor. The continue goes back to the loop, so further levels of the same term are still
      // laid out.
      if (f == 0 || node_is_true(json, element, "drop") || list_has(list, f)) continue;
      const double r = part == "random" ? random_ratio(element, level) : 0.0;
      list_append(list, f, current_group, r);
    }
    list.current_submodel = outer_mark;
  }
}

void add_term_from_jptr(Error_handler& errh, const Communication& comm, std::string_view part, Json_context& json,
                        const Json_value* node, std::int64_t& factor, Term_walk& w, std::int64_t* counter) {
  Frame frame(errh, "ADD_TERM_FROM_JPTR");
  // A node that is neither an interaction nor a function is a named term and yields exactly one
  // factor, so its counter is closed here; the other two adders move the counter themselves.
  if (jptr_is_interaction(node)) {
    add_interaction_from_jptr(errh, comm, part, json, node, factor, w, counter);
  } else if (jptr_is_function(node)) {
    add_function_from_jptr(errh, comm, part, json, node, factor, w, counter);
  } else {
    add_special_term_from_jptr(errh, comm, json, node, factor, w);
    if (counter != nullptr) *counter = 0;
  }
}

void add_special_term_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                const Json_value* node, std::int64_t& factor, Term_walk& w) {
  Frame frame(errh, "ADD_SPECIAL_TERM_FROM_JPTR");
  Factor_tables& t = w.t;
  // Cleared first, so that a name that proves unknown leaves 0 and not the caller's earlier value.
  factor = 0;
  std::string name;
  get_facname_from_jptr(errh, comm, json, node, name);
  if (errh.terminate) return;
  name = trimmed(name);
  const bool is_trait = same_padded_text(name, comm.variable_name_trait);
  const std::int64_t found = get_factor_id(t.nfact, t.facnam, name);
  if (found != 0) {
    // Mentioning a known factor again replaces its flag with the constraint code of this node; the
    // trait factor keeps the flag it has.
    if (!is_trait) t.facflg(found) = term_constraint_code(errh, json, node);
    factor = found;
    return;
  }
  if (same_padded_text(name, comm.variable_name_mv)) {
    const std::int64_t nf = append_factor(errh, t, "mv_estimates");
    if (nf == 0) return;
    t.inter(inter_code, nf) = fcode_missing_value_term;
    t.flevel(nf) = 0;
    t.nlev(nf) = 0;
    t.facflg(nf) = 1;
    factor = nf;
    return;
  }
  const bool is_mu = same_padded_text(name, comm.variable_name_mu);
  if (is_mu || is_trait) {
    if (is_mu && w.ntrt == 0) w.ntrt = 1;
    const std::int64_t nf = t.nfact + 1;
    // The new entry would fall on the place given by the trait count. With nfact 1 and ntrt 2,
    // ntrt becomes 3 and entry 2 is copied to 3 before the new name is written over it.
    if (nf == w.ntrt) {
      // The entry at the trait count is kept one place further on.
      ++w.ntrt;
      reallocate_factor_information(errh, std::max(w.ntrt, nf), t);
      if (errh.terminate) return;
      t.facnam.a.set(w.ntrt, t.facnam.a(nf));
      t.inter(inter_code, w.ntrt) = t.inter(inter_code, nf);
      t.flevel(w.ntrt) = t.flevel(nf);
      t.facflg(w.ntrt) = t.facflg(nf);
      t.nlev(w.ntrt) = 0;
    }
    if (append_factor(errh, t, name) == 0) return;
    t.inter(inter_code, nf) = fcode_trait;
    t.inter(inter_column, nf) = -1;
    t.flevel(nf) = is_mu ? 1 : w.ntrt;
    t.nlev(nf) = 0;
    if (is_mu) t.facflg(nf) = 1;
    factor = nf;
    return;
  }
  if (same_padded_text(name, comm.variable_name_units)) {
    const std::int64_t nf = append_factor(errh, t, name);
    if (nf == 0) return;
    t.inter(inter_code, nf) = fcode_units;
    // flevel carries the negative code here, not a number of levels, so code that reads flevel
    // must be ready for values below 1.
    t.flevel(nf) = fcode_units;
    t.nlev(nf) = 0;
    t.facflg(nf) = 1;
    factor = nf;
    return;
  }
  unknown_term(errh, name);
  if (!is_valid_variable_name(comm, name)) {
    eht_add(errh, name + " is not a valid variable name", etype_continuation);
  }
}

// Enters the components first and then joins them into a chain of two-way products, each a factor
// of its own. One call handles one expansion level; the counter tells the caller whether another
// is due.
void add_interaction_from_jptr(Error_handler& errh, const Communication& comm, std::string_view part,
                               Json_context& json, const Json_value* node, std::int64_t& factor, Term_walk& w,
                               std::int64_t* counter) {
  Frame frame(errh, "ADD_INTERACTION_FROM_JPTR");
  Factor_tables& t = w.t;
  const std::int64_t level = counter != nullptr ? *counter : 1;
  // Remembered so that the end of the function can tell whether the components added to the
  // initial-value store.
  const std::int64_t store_before = w.initial_values != nullptr ? it_size(*w.initial_values) : 0;
  std::string user_name;
  get_facname_from_jptr(errh, comm, json, node, user_name);
  if (errh.terminate) return;
  user_name = trimmed(user_name);
  const std::int64_t found = get_factor_id(t.nfact, t.facnam, user_name);
  if (found != 0) {
    factor = found;
    if (counter != nullptr) *counter = 0;
    return;
  }
  const Json_value* components = json_find_child(node, "interaction");
  if (components == nullptr) {
    report_json_error(errh, {.key = "interaction", .code = rje_missing_key, .json = &json, .node = node});
    return;
  }
  // An interaction of no terms is refused rather than dropped.
  const std::int64_t m = components->kind() == Json_kind::array ? components->child_count() : 0;
  if (m == 0) {
    report_json_error(errh, {.key = "interaction", .code = rje_value_not_specified, .json = &json, .node = node});
    return;
  }
  // Each component starts at the same level and reports its next one: for at(site).line with 3
  // sites the first pass leaves 2 and 0. The largest is the next level of the whole interaction.
  std::vector<std::int64_t> h(static_cast<std::size_t>(m), level);
  std::vector<std::int64_t> c(static_cast<std::size_t>(m), 0);
  for (std::int64_t j = 1; j <= m; ++j) {
    add_term_from_jptr(errh, comm, part, json, components->child(j), c[j - 1], w, &h[j - 1]);
    if (errh.terminate) return;
  }
  const std::int64_t next = *std::max_element(h.begin(), h.end());
  const auto expanding = std::count_if(h.begin(), h.end(), [](std::int64_t v) { return v > 0; });
  // The levels of two expanding components would have to be crossed, which one shared counter
  // cannot do, so such a term is refused.
  if (next > 0 && expanding > 1) {
    eht_add_code(errh, ehc_invalid_syntax,
                 "can only have one function in an interaction that expands to multiple terms");
    eht_add(errh, "the interaction " + user_name + " has expanding functions:", etype_continuation);
    for (std::int64_t j = 1; j <= m; ++j) {
      if (h[j - 1] != 0) eht_add(errh, trimmed(t.facnam.a(c[j - 1])), etype_continuation);
    }
    return;
  }
  // Works from the right: a.b.c first gives b.c and then a.(b.c). r is the right-hand factor so
  // far and "right" its name, and both must move together.
  std::int64_t r = c[m - 1];
  std::string right = trimmed(t.facnam.a(r));
  bool last_appended = false;
  std::string combined;
  for (std::int64_t j = m - 1; j >= 1; --j) {
    const std::int64_t a = c[j - 1];
    combined = combine_interaction_term_names(comm, trimmed(t.facnam.a(a)), right);
    // Looking up the combined name lets terms share their products: a.b.c uses b.c if another term
    // has already entered it.
    const std::int64_t existing = get_factor_id(t.nfact, t.facnam, combined);
    if (existing != 0) {
      r = existing;
      last_appended = false;
    } else {
      const std::int64_t nf = append_factor(errh, t, combined);
      if (nf == 0) return;
      t.inter(inter_left, nf) = a;
      t.inter(inter_right, nf) = r;
      // flevel can be 0 or negative, as for the units term, so the level counts kept for the two
      // sides are held at 1 or more. flevel itself is the plain product: 3 and 4 levels give 12.
      t.inter(inter_left_levels, nf) = std::max<std::int64_t>(t.flevel(a), 1);
      t.inter(inter_right_levels, nf) = std::max<std::int64_t>(t.flevel(r), 1);
      t.flevel(nf) = t.flevel(a) * t.flevel(r);
      t.nlev(nf) = 0;
      t.facflg(nf) = term_constraint_code(errh, json, node);
      r = nf;
      last_appended = true;
    }
    right = combined;
  }
  // A variance function nested in the components was stored under the
  // user-facing name; it is re-keyed to the internal name of the product.
  if (w.initial_values != nullptr && m > 1 && last_appended && it_size(*w.initial_values) > store_before &&
      user_name != combined) {
    // Only the last entry of the store is looked at, and it is changed only if its name is the
    // user's name for this interaction.
    Ivalue_data& e = w.initial_values->entries(it_size(*w.initial_values));
    if (same_padded_text(e.term_name, user_name)) {
      e.term_name = combined;
      if (same_padded_text(e.partial_term, user_name)) {
        e.partial_term = combined;
      } else {
        // partial_term names one component. Both names are split at the interaction symbol, and
        // the part at the same position is taken: a match with the second part of the user's name
        // becomes the second part of the combined name.
        const String_array user_parts = parse_string(user_name, {.separators = comm.interaction_symbol});
        const String_array combined_parts = parse_string(combined, {.separators = comm.interaction_symbol});
        for (std::int64_t p = 1; p <= sat_size(user_parts) && p <= sat_size(combined_parts); ++p) {
          if (same_padded_text(user_parts.at(p), e.partial_term)) {
            e.partial_term = combined_parts.at(p);
            break;
          }
        }
      }
    }
  }
  // r is the product of all components, or the only component when there is just one.
  factor = r;
  if (counter != nullptr) *counter = next;
}

// Wraps add_function_body, which returns from many places, so that pending JSON errors are
// collected and the message prefix is cleared however the body ends. Callers that still need their
// own prefix have to set it again.
void add_function_from_jptr(Error_handler& errh, const Communication& comm, std::string_view part,
                            Json_context& json, const Json_value* node, std::int64_t& factor, Term_walk& w,
                            std::int64_t* counter) {
  Frame frame(errh, "ADD_FUNCTION_FROM_JPTR");
  Function_call fc;
  add_function_body(errh, comm, part, json, node, factor, w, counter, fc);
  parse_any_json_errors(errh, json);
  eht_unset_msg_prefix(errh);
}

}  // namespace tarvex
