// Splitting a text into parts (parse_string) and a function-call text into
// its name and arguments (parse_function_string).
//
// The scan runs over the text up to its last non-blank character. Quoted and
// bracketed stretches are never split; a pair whose two characters are equal
// is a quote, any other pair a bracket (nested brackets of the same pair
// count depth). An opening character without its partner runs to the end of
// the text, and that whole rest (not one character fewer) belongs to the
// stretch. An empty separator string separates nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "string_array_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

struct Scanner {
  std::string_view t;  // the scanned text; positions below count from 1
  std::int64_t n = 0;
  std::string separator_set;
  std::string kept;
  std::string separator_string;
  bool use_string = false;
  std::string open;
  std::string close;
  bool split = false;
  bool keep = false;
  std::optional<std::int64_t> max_parts;
  std::vector<std::string> parts;

  char at(std::int64_t p) const { return t[static_cast<std::size_t>(p - 1)]; }
  std::string_view slice(std::int64_t from, std::int64_t to) const {
    return t.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(to - from + 1));
  }
  void part(std::int64_t from, std::int64_t to) { parts.emplace_back(slice(from, to)); }
  bool full() const { return max_parts && static_cast<std::int64_t>(parts.size()) >= *max_parts; }
  std::int64_t width() const { return use_string ? static_cast<std::int64_t>(separator_string.size()) : 1; }
  bool separator_at(std::int64_t p) const {
    if (use_string)
      return !separator_string.empty() && t.substr(static_cast<std::size_t>(p - 1)).starts_with(separator_string);
    return separator_set.find(at(p)) != std::string::npos;
  }
  // End of the stretch opened at p by pair k, or n + 1 when it never closes.
  std::int64_t stretch_end(std::int64_t p, std::size_t k) const {
    const char o = open[k], c = close[k];
    if (o == c) {
      for (std::int64_t q = p + 1; q <= n; ++q)
        if (at(q) == c) return q;
      return n + 1;
    }
    std::int64_t depth = 1;
    for (std::int64_t q = p + 1; q <= n; ++q) {
      if (at(q) == o) ++depth;
      else if (at(q) == c && --depth == 0) return q;
    }
    return n + 1;
  }

  void run() {
    std::int64_t p = 1, s = 1;
    while (p <= n && !full()) {
      // Quotes and brackets.
      bool ended = false;
      while (!open.empty()) {
        const auto k = open.find(at(p));
        if (k == std::string::npos) break;
        if (split) {
          if (s < p) part(s, p - 1);
          if (keep) part(p, p);
          s = p + 1;
        }
        const std::int64_t e = stretch_end(p, k);
        if (e > n) {
          // Unclosed: the rest of the text is the stretch (its inside when split).
          if (!split || s <= n) part(s, n);
          ended = true;
          break;
        }
        p = e;
        if (!split || p <= s) break;
        part(s, p - 1);
        if (keep) part(p, p);
        s = p = p + 1;
        if (p > n || full()) {
          ended = true;
          break;
        }
      }
      if (ended) return;
      // Separators.
      if (separator_at(p)) {
        const std::int64_t w = width();
        if (s <= p - 1) part(s, p - 1);
        if (keep || (!use_string && kept.find(at(p)) != std::string::npos)) part(p, p + w - 1);
        p += w;
        s = p;
        continue;
      }
      if (p == n) {
        if (s <= n) part(s, n);
        return;
      }
      ++p;
    }
  }
};

}  // namespace

String_array parse_string(std::string_view text, const Parse_string_args& args) {
  Scanner sc;
  sc.t = without_trailing_blanks(text);
  sc.n = static_cast<std::int64_t>(sc.t.size());
  sc.separator_set = args.separators.value_or(std::string()) + args.kept_separators.value_or(std::string());
  sc.kept = args.kept_separators.value_or(std::string());
  sc.use_string = args.separator_string.has_value();
  sc.separator_string = args.separator_string.value_or(std::string());
  sc.open = args.open.value_or(std::string());
  sc.close = args.close.value_or(sc.open);
  if (sc.close.size() < sc.open.size()) sc.close += sc.open.substr(sc.close.size());
  sc.close.resize(sc.open.size());
  sc.split = args.split_brackets.value_or(false) && !sc.open.empty();
  sc.keep = args.keep_separators.value_or(false);
  sc.max_parts = args.max_parts;
  sc.run();

  if (args.tidy.value_or(true)) {
    const bool blank_kept = !sc.use_string && sc.keep && sc.separator_set.find(' ') != std::string::npos;
    for (auto& part : sc.parts) {
      const bool was_blank = without_trailing_blanks(part).empty() && !part.empty();
      compress_white_space(part);
      const auto first = part.find_first_not_of(' ');
      part = first == std::string::npos ? std::string() : std::string(without_trailing_blanks(part.substr(first)));
      if (was_blank && blank_kept && part.empty()) part.push_back(' ');
    }
  }

  String_array result;
  result.elements.allocate(1, static_cast<std::int64_t>(sc.parts.size()));
  for (std::size_t i = 0; i < sc.parts.size(); ++i)
    result.elements(static_cast<std::int64_t>(i) + 1).text = std::move(sc.parts[i]);
  return result;
}

void parse_function_string(std::string_view text, std::string& name, String_array& args,
                           const Parse_function_string_args& options) {
  sat_empty(args);
  const std::string open = options.open.value_or("(");
  const std::string close = options.close.value_or(")");
  const std::string quote = options.quote.value_or("\"");
  const std::string quote_close = options.quote_close.value_or(quote);
  std::string_view t = without_trailing_blanks(text);
  const auto lead = t.find_first_not_of(' ');
  t = lead == std::string_view::npos ? std::string_view{} : t.substr(lead);
  const std::int64_t k = start_of_fun_args(t, open.empty() ? '(' : open[0], close.empty() ? ')' : close[0]);
  name.clear();
  if (k == 0) return;
  if (k >= 3) name = std::string(t.substr(0, static_cast<std::size_t>(k - 2)));
  const auto len = static_cast<std::int64_t>(t.size());
  if (k < len) {
    args = parse_string(t.substr(static_cast<std::size_t>(k - 1), static_cast<std::size_t>(len - k)),
                        Parse_string_args{.separators = options.separator.value_or(","),
                                          .open = quote + open,
                                          .close = quote_close + close});
  }
}

}  // namespace tarvex
