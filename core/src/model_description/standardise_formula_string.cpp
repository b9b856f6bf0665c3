// The formula standardiser (see standardise_formula_string.hpp).
//
// Steps: drop signs made explicit ("a - b" to "a +-b"); white space
// compressed; blanks around separators removed (and, in the standalone
// flavour, ".5" and "2." completed to "0.5" and "2.0"); a formula ending in
// an operator refused; brackets multiplied out; factorial and nested terms
// written out. Terms are split only at the top level: never inside round
// brackets (function calls) or quotes, so a call such as at(site,'A/B') or
// f(x*y) is one term whatever it holds. A dropped factorial or nested term
// drops every term it stands for.
#include "standardise_formula_string.hpp"

#include <cstdint>
#include <vector>

#include "expand_formula_module.hpp"
#include "json/report_json_error_ib.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

char first_of(const std::string& s) { return s.empty() ? ' ' : s.front(); }

// Every term of order `order` made from factors start..n: at the wanted depth
// the prefix joined to each factor, below it the recursion one factor on.
struct Factorial_writer {
  const std::vector<std::string>& factors;
  char interaction;
  std::vector<std::string>& terms;

  void expand_factorial(std::size_t order, std::size_t depth, std::size_t start, const std::string& prefix) {
    for (std::size_t i = start; i < factors.size(); ++i) {
      const std::string joined = prefix.empty() ? factors[i] : prefix + interaction + factors[i];
      if (depth == order)
        terms.push_back(joined);
      else
        expand_factorial(order, depth + 1, i + 1, joined);
    }
  }
};

}  // namespace

bool str_is_vector(const Communication& comm, std::string_view text) {
  return text.size() >= 2 && text.front() == first_of(comm.vec_open_brace) &&
         text.back() == first_of(comm.vec_close_brace);
}

void standardise_formula_string(Error_handler& errh, const Communication& comm, std::string_view formula,
                                std::string& output) {
  Frame frame(errh, "STANDARDISE_FORMULA_STRING");
  output.clear();
  if (is_all_blank(formula)) return;
  const bool host = !comm.sa_like;
  const char add = first_of(comm.add_term_symbol);
  const char drop = first_of(comm.drop_term_symbol);
  const char interaction = first_of(comm.interaction_symbol);
  const char factorial = first_of(comm.factorial_symbol);
  const char nested = first_of(comm.nested_symbol);
  const char fun_close = first_of(comm.fun_close_brace);

  // Drop signs: a "-" that does not follow an add symbol, an argument
  // separator or an opening brace gets an add symbol in front.
  String_array signs = parse_string(formula, {.separators = std::string(1, drop),
                                              .open = "\"",
                                              .tidy = false,
                                              .keep_separators = true});
  const std::int64_t ns = sat_size(signs);
  std::vector<std::string> elements;
  elements.reserve(static_cast<std::size_t>(ns));
  for (std::int64_t k = 1; k <= ns; ++k) elements.push_back(signs.at(k));
  const std::string after_which_no_add = std::string(1, add) + first_of(comm.fun_arg_sep) + first_of(comm.fun_open_brace);
  for (std::size_t k = 1; k < elements.size(); ++k) {
    if (elements[k] != std::string(1, drop)) continue;
    const std::string& prev = elements[k - 1];
    const std::size_t len = host ? without_trailing_blanks(prev).size() : prev.size();
    if (!(len > 0 && after_which_no_add.find(prev[len - 1]) != std::string::npos))
      elements[k] = std::string(1, add) + drop;
    if (k + 1 < elements.size()) {
      const auto first = elements[k + 1].find_first_not_of(' ');
      elements[k + 1] = first == std::string::npos ? std::string() : elements[k + 1].substr(first);
    }
  }
  std::string text;
  for (const auto& e : elements) text += e;

  // White space, then blanks around separators.
  compress_white_space(text);
  text = std::string(without_surrounding_blanks(text));
  const std::string separators = std::string(1, interaction) + factorial + nested + add + "=" +
                                 first_of(comm.fun_arg_sep) + "|" + first_of(comm.fun_open_brace) + fun_close +
                                 first_of(comm.vec_open_brace) + first_of(comm.vec_close_brace);
  String_array pieces = parse_string(text, {.separators = separators,
                                            .open = "\"",
                                            .tidy = false,
                                            .keep_separators = true});
  elements.clear();
  for (std::int64_t k = 1; k <= sat_size(pieces); ++k) elements.push_back(pieces.at(k));
  const bool point_separates = separators.find('.') != std::string::npos;
  auto is_separator = [&](const std::string& e) { return e.size() == 1 && separators.find(e[0]) != std::string::npos; };
  for (std::size_t k = 0; k < elements.size(); ++k) {
    std::string& e = elements[k];
    if (point_separates && e == ".") {
      const std::string prev = k > 0 ? elements[k - 1] : std::string("XX");
      const std::string next = k + 1 < elements.size() ? elements[k + 1] : std::string("XX");
      const bool prev_numeric = is_numeric(prev);
      const bool next_numeric = is_numeric(next);
      if (prev_numeric != next_numeric) e = prev_numeric ? ".0" : "0.";
    }
    if (!is_separator(e)) {
      e = std::string(without_surrounding_blanks(e));
      continue;
    }
    if (k > 0 && is_all_blank(elements[k - 1])) elements[k - 1].clear();
    if (k + 1 < elements.size() && is_all_blank(elements[k + 1]) && !(!host && e[0] == fun_close))
      elements[k + 1].clear();
  }
  if (!elements.empty()) {
    const std::string& last = elements.back();
    if (last.size() == 1 && separators.find(last[0]) != std::string::npos && last[0] != fun_close) {
      report_interface_error(errh, {.message = "incomplete term in the model statement",
                                    .item = last,
                                    .trailing = std::string(formula)});
      return;
    }
  }
  text.clear();
  for (const auto& e : elements) text += e;

  if (text.find('(') != std::string::npos) {
    std::string expanded;
    expand_formula(expanded, errh, comm, text);
    if (errh.terminate) return;
    text = std::move(expanded);
    // The expansion writes a dropped number as a negative number ("x-1");
    // it is still a term of its own, as it was before the expansion.
    if (host) {
      const std::string drop_s(1, drop);
      std::string split;
      split.reserve(text.size());
      std::size_t from = 0;
      for (std::size_t k = find_top_level(text, drop_s); k != std::string::npos; k = find_top_level(text, drop_s, k + 1)) {
        if (k == 0 || text[k - 1] == add || text[k - 1] == ',' || k + 1 >= text.size() || !starts_number(text[k + 1]))
          continue;
        split.append(text, from, k - from);
        split += add;
        from = k;
      }
      split.append(text, from, std::string::npos);
      text = std::move(split);
    }
  }

  // Factorial and nested terms written out.
  std::vector<std::string> result;
  std::int64_t chars = 0;
  auto too_long = [&] {
    report_interface_error(errh, {.message = "the standardised formula would be longer than " +
                                             std::to_string(formula_max_chars) + " characters",
                              .trailing = std::string(formula)});
  };
  auto emit = [&](std::string term) {
    chars += static_cast<std::int64_t>(term.size()) + 1;
    result.push_back(std::move(term));
  };
  for (const std::string& raw : split_top_level(text, add)) {
    const std::string term(without_surrounding_blanks(raw));
    if (term.empty()) continue;
    if (is_numeric(term)) {
      emit(term);
      continue;
    }
    const bool dropped = term.size() > 1 && term.front() == drop;
    const std::string body = dropped ? term.substr(1) : term;
    const std::string sign = dropped ? std::string(1, drop) : std::string();
    std::vector<std::string> factors = split_top_level(body, factorial);
    if (factors.size() >= 2) {
      for (auto& f : factors) f = std::string(without_surrounding_blanks(f));
      if (factors.size() >= 63 || (std::int64_t{1} << factors.size()) - 1 > formula_max_terms) {
        report_interface_error(errh, {.message = "the factorial term has too many factors, it would give more than " +
                                                 std::to_string(formula_max_terms) + " terms",
                                      .item = term});
        return;
      }
      // Each factor stands in half of the 2^n - 1 terms; the size is known
      // before anything is built, so a factorial too long to write out is
      // refused without being made.
      const std::int64_t n = static_cast<std::int64_t>(factors.size());
      const std::int64_t half = std::int64_t{1} << (n - 1);
      const std::int64_t n_terms = 2 * half - 1;
      std::int64_t factor_chars = 0;
      for (const auto& f : factors) factor_chars += static_cast<std::int64_t>(f.size());
      const std::int64_t size = half * factor_chars + (n * half - n_terms) +
                                n_terms * (static_cast<std::int64_t>(sign.size()) + 1);
      if (chars + size > formula_max_chars) {
        too_long();
        return;
      }
      std::vector<std::string> made;
      Factorial_writer writer{factors, interaction, made};
      for (std::size_t order = 1; order <= factors.size(); ++order) writer.expand_factorial(order, 1, 0, "");
      for (auto& m : made) emit(sign + m);
    } else {
      const std::vector<std::string> parts = split_top_level(body, nested);
      if (parts.size() == 1) {
        emit(term);
      } else if (parts.size() == 2) {
        const std::string p(without_surrounding_blanks(parts[0])), q(without_surrounding_blanks(parts[1]));
        emit(sign + p);
        emit(sign + p + interaction + q);
      } else {
        report_interface_error(errh, {.message = "invalid nested term in the model", .item = term});
        return;
      }
    }
    if (chars > formula_max_chars) {
      too_long();
      return;
    }
  }
  output.reserve(static_cast<std::size_t>(chars));
  for (std::size_t k = 0; k < result.size(); ++k) {
    if (k > 0) output += add;
    output += result[k];
  }
}

}  // namespace tarvex
