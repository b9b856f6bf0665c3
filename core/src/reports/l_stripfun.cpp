// l_stripfun: a term name without the wrappers of variance-model functions,
// so that a label names the term by its factors. at(), @() and sat() become
// "factor_level"; the functions of the keep list name levels or data and
// stay; every other function call is replaced by its argument.
#include <string>

#include "reports/varcomp_labels.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Matched as a substring, so "t(" and "fa(" count as found.
constexpr std::string_view kept_functions = "c(h(at(sat(sin(cos(fac(ide(spl(pol(leg(xfa(giv(uni(out(snp(grr(grm(log(sqrt(";

std::string with_brace(std::string_view names, const std::string& open) {
  std::string out(names);
  if (open != "(") out = replace_string(out, "(", open);
  return out;
}

}  // namespace

std::string l_stripfun(const Communication& comm, std::string_view input) {
  std::string text(without_trailing_blanks(input));
  const std::string& open = comm.fun_open_brace;
  const std::string& close = comm.fun_close_brace;
  const std::string& inter = comm.interaction_symbol;
  if (open.empty() || close.empty()) return text;

  if (text.size() > 3 &&
      (text.starts_with("@" + open) || text.starts_with("at" + open) || text.starts_with("sat" + open))) {
    const auto o = text.find(open);
    const auto c = text.find(close, o + open.size());
    if (c != std::string::npos) {
      std::string inner = text.substr(o + open.size(), c - o - open.size()) + text.substr(c + close.size());
      if (!comm.fun_arg_sep.empty()) {
        const auto a = inner.find(comm.fun_arg_sep);
        if (a != std::string::npos) {
          inner.replace(a, comm.fun_arg_sep.size(), comm.level_sep_symbol.empty() ? " " : comm.level_sep_symbol);
        }
      }
      text = inner;
    }
  }

  const std::string kept = with_brace(kept_functions, open);
  std::size_t from = 0;
  while (from < text.size()) {
    const auto o = text.find(open, from);
    if (o == std::string::npos) break;
    std::size_t start = 0;
    if (!inter.empty()) {
      const auto i = text.rfind(inter, o);
      if (i != std::string::npos) start = i + inter.size();
    }
    const std::string name = text.substr(start, o + open.size() - start);
    if (kept.find(name) != std::string::npos) {
      // The function stays: go on after its closing brace and the next interaction symbol.
      const auto c = inter.empty() ? std::string::npos : text.find(close + inter, o);
      if (c == std::string::npos) break;
      from = c + close.size() + inter.size();
      continue;
    }
    const std::size_t inner_start = o + open.size();
    std::size_t c = inter.empty() ? std::string::npos : text.find(close + inter, inner_start);
    if (c == std::string::npos) {
      // The closing brace followed by a blank, or by the end of the text.
      for (std::size_t k = text.find(close, inner_start); k != std::string::npos; k = text.find(close, k + 1)) {
        const std::size_t after = k + close.size();
        if (after >= text.size() || text[after] == ' ') {
          c = k;
          break;
        }
      }
    }
    if (c == std::string::npos) break;
    const std::string inner = text.substr(inner_start, c - inner_start);
    text = text.substr(0, start) + inner + text.substr(c + close.size());
    from = start + inner.size();
  }
  return text;
}

}  // namespace tarvex
