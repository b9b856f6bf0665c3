// aimstrip: the words of a text model line made ready for the term picker.
// "!<" is refused; the brackets of every word holding a call are checked;
// at() and sat() written with a list of levels become one word per level;
// the arguments after the first of variance-model functions are removed,
// which only a dropped term ("-" in front) may carry. The line is rewritten
// in place and may grow while level lists are expanded.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Walks the line from left to right, with ws and we marking the current word, and takes each word
// holding a call through bracket repair, level expansion and argument removal, in that order.
// word_end finds the word's end, expand_at builds the text for its levels, and listed decides from
// these tables which calls lose arguments. Bracket repair and argument removal append blanks for
// what they take out, so the line keeps its length, while expansion may lengthen it. An expanded
// word is not examined again.
constexpr std::string_view keep_prefixes = "xfa(grx(giv(fac(pow(and(cos(sin(uni(grr(lin(";
constexpr std::string_view two_letter_codes = "xf us ar ma ex ga eu co an ch fa pe id nr gr gi di ow id rr";
constexpr std::string_view three_letter_codes = "mat lvr iex iga ieu sph cir aex aga cho sar lin";
constexpr std::int64_t at_text_limit = 190;
constexpr const char* stop_text = "SHOULD NOT BE GETTING HERE - AS IT USES A TEMPORARY FILE??";

// Compares the first `width` characters of name with entries that start every `stride` characters,
// so a name only has to begin with an entry: with width 2 and stride 3, "coru(a)" matches "co".
// The keep list has no gaps between entries, and its "(" makes the match cover the whole name:
// "fac(" is found there, "facv(" is not.
bool listed(std::string_view list, std::string_view name, std::size_t width, std::size_t stride) {
  if (name.size() < width) return false;
  for (std::size_t i = 0; i + width <= list.size(); i += stride)
    if (list.substr(i, width) == name.substr(0, width)) return true;
  return false;
}

// Where a word that starts at s ends: a blank or comma outside brackets.
std::size_t word_end(const std::string& line, std::size_t s) {
  std::int64_t depth = 0;
  std::size_t i = s;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '(') ++depth;
    // Held at 0 so that a surplus ")" cannot hide the separators after it. With a "(" left open,
    // the word runs to the end of the line.
    if (c == ')') depth = std::max<std::int64_t>(depth - 1, 0);
    if (depth == 0 && (c == ' ' || c == ',')) break;
  }
  return i;
}

// The at() word with a list of levels as one word per level; false when the
// list does not read (the messages are added).
bool expand_at(Error_handler& errh, const std::string& word, std::string& out) {
  // The caller has checked that a separator stands before the first ")". For "at(site, 1 3:4).x"
  // the squeezed inside is "site,1,3:4", the prefix "at(site", the levels text "1,3:4" and the
  // suffix ").x", which gives "at(site,1).x at(site,3).x at(site,4).x".
  const std::size_t open = word.find('(');
  const std::size_t close = word.find(')');
  std::string inside = word.substr(open + 1, close - open - 1);
  std::replace(inside.begin(), inside.end(), ' ', ',');
  std::string squeezed;
  for (char c : inside)
    if (!(c == ',' && !squeezed.empty() && squeezed.back() == ',')) squeezed += c;
  const std::size_t first_comma = squeezed.find(',');
  if (first_comma == std::string::npos) return false;
  const std::string levels_text = squeezed.substr(first_comma + 1);
  // A single level, as in "at(site,2)", needs no expansion: the result is false without a message
  // and the caller keeps the word.
  if (levels_text.find(':') == std::string::npos && levels_text.find(',') == std::string::npos) return false;
  const std::string prefix = word.substr(0, open + 1) + squeezed.substr(0, first_comma);
  const std::string suffix = word.substr(close);
  std::vector<std::int64_t> levels;
  // The two blanks keep the position inside the text when it steps past the end of the last
  // number, and they stop the loop below.
  std::string text = levels_text + "  ";
  const auto tl = static_cast<std::int64_t>(text.size());
  std::int64_t i = 1;
  auto fail = [&](std::int64_t at) {
    eht_add(errh, "Expected a Number at " + text.substr(static_cast<std::size_t>(at - 1), 11), etype_error);
    eht_add(errh, "Failed to parse " + word.substr(0, 20), etype_error);
    return false;
  };
  while (i <= tl && text[static_cast<std::size_t>(i - 1)] != ' ') {
    const std::int64_t at = i;
    std::int64_t c = i, iv = 0;
    double rv = 0.0;
    // Collects the number reader's own messages, so that errh gets just the two messages added by
    // fail, which quote the text at the bad position.
    Error_handler quiet;
    tv_inintr(quiet, text, c, iv, rv, tl);
    if (quiet.terminate || rv == r_missing) return fail(at);
    i = c + 1;
    if (text[static_cast<std::size_t>(i - 1)] == ':') {
      const std::int64_t at2 = i + 1;
      std::int64_t c2 = at2, iv2 = 0;
      double rv2 = 0.0;
      tv_inintr(quiet, text, c2, iv2, rv2, tl);
      if (quiet.terminate || rv2 == r_missing) return fail(at2);
      // Limits one range to 1000 levels before they are stored: 1:1000 passes, 1:1001 is refused.
      if (iv2 - iv > 999) return fail(at2);
      for (std::int64_t k = iv; k <= iv2; ++k) levels.push_back(k);
      i = c2 + 1;
    } else {
      levels.push_back(iv);
    }
    while (i <= tl && text[static_cast<std::size_t>(i - 1)] == ',') ++i;
  }
  out.clear();
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (k > 0) out += ' ';
    out += prefix + "," + std::to_string(levels[k]) + suffix;
  }
  return true;
}

}  // namespace

void aimstrip(Error_handler& errh, std::string& line, std::int64_t& len) {
  Frame frame(errh, "AIMSTRIP");
  // Pads with blanks or cuts, so that the line is exactly len characters long; a negative len
  // counts as 0.
  line.resize(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), ' ');
  if (const std::size_t p = line.find("!<"); p != std::string::npos) {
    if (line.substr(0, p).find('(') == std::string::npos) {
      eht_add(errh, " !< needs to be preceded by a variance structure model term", etype_error);
    }
    eht_add(errh, stop_text, etype_internal);
    return;
  }
  if (line.find('(') == std::string::npos) return;

  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
    if (i >= line.size()) break;
    const std::size_t ws = i;
    std::size_t we = word_end(line, ws);
    const std::size_t first_paren = line.find('(', ws);
    const std::size_t first_blank = line.find(' ', ws);
    if (first_paren == std::string::npos || first_paren >= we || first_paren > first_blank) {
      i = we;
      continue;
    }
    // Brackets: no blank right after "(", and a closing ")" followed by a separator.
    bool rescan = true;
    // Removing a blank shifts everything behind it, so the word end is found anew and the check
    // restarts at the word's first character with depth 0.
    while (rescan) {
      rescan = false;
      std::int64_t depth = 0;
      for (std::size_t k = ws; k < we; ++k) {
        const char c = line[k];
        if (c == '(') {
          ++depth;
          // "us( site)" becomes "us(site)". The test for a later non-blank is needed for the loop
          // to end: with only blanks after "(", each one erased would be replaced by the one
          // appended.
          if (k + 1 < line.size() && line[k + 1] == ' ' && line.find_first_not_of(' ', k + 1) != std::string::npos) {
            line.erase(k + 1, 1);
            line += ' ';
            we = word_end(line, ws);
            rescan = true;
            break;
          }
        } else if (c == ')') {
          if (--depth == 0) {
            const char next = k + 1 < line.size() ? line[k + 1] : ' ';
            // Tested where the outermost bracket closes: "us(a).b" passes, "us(a)b" is reported.
            // The scan goes on after the message.
            if (next != ' ' && next != '.' && next != ',' && next != ')') {
              eht_add(errh, "Badly formed model term " + line.substr(ws, k + 2 - ws) + "...", etype_error);
            }
          }
        }
      }
    }
    std::string word = line.substr(ws, we - ws);

    // at() and sat() with a list of levels.
    if (word.rfind("at(", 0) == 0 || word.rfind("sat(", 0) == 0) {
      const std::size_t close = word.find(')');
      const std::size_t sep = word.find_first_of(" ,");
      if (close != std::string::npos && sep != std::string::npos && sep < close) {
        if (static_cast<std::int64_t>(word.size()) > at_text_limit) {
          eht_add(errh, "at() string is too long", etype_error);
          i = we;
          continue;
        }
        std::string expanded;
        if (expand_at(errh, word, expanded)) {
          line.replace(ws, we - ws, expanded);
          we = ws + expanded.size();
          while (static_cast<std::int64_t>(line.size()) - static_cast<std::int64_t>(we) < 50) line += std::string(51, ' ');
          i = we;
          continue;
        }
      }
    }

    // Components between dots outside brackets.
    std::vector<std::size_t> starts{0};
    std::int64_t depth = 0;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (word[k] == '(') ++depth;
      if (word[k] == ')') --depth;
      // A dot inside brackets does not split, so "at(x,1.5).y" has two components, starting at 0
      // and at 10.
      if (depth == 0 && word[k] == '.') starts.push_back(k + 1);
    }
    // With more than four components the line is blanked from this word to its end, so later words
    // are lost as well, and the walk stops.
    if (starts.size() > 4) {
      eht_add(errh, "Failed to parse " + word, etype_error);
      std::fill(line.begin() + static_cast<std::ptrdiff_t>(ws), line.end(), ' ');
      break;
    }
    // One "-" in front of the word covers all its components, not just the first.
    const bool dropped = !word.empty() && word[0] == '-';
    std::string rebuilt;
    bool removed = false;
    for (std::size_t c = 0; c < starts.size(); ++c) {
      const std::size_t cs = starts[c];
      const std::size_t ce = c + 1 < starts.size() ? starts[c + 1] - 1 : word.size();  // one past the component
      std::string comp = word.substr(cs, ce - cs);
      if (c > 0) rebuilt += '.';
      std::string_view name = comp;
      if (c == 0 && !name.empty() && name[0] == '-') name.remove_prefix(1);
      const std::size_t open = comp.find('(');
      std::size_t arg_end = std::string::npos;  // index of the character ending the first argument
      if (open != std::string::npos) {
        std::int64_t d = 0;
        for (std::size_t k = open; k < comp.size(); ++k) {
          if (comp[k] == '(') ++d;
          if (comp[k] == ')') --d;
          // Depth 1 skips separators of nested calls: in "us(fac(a,b),2)" the first argument ends
          // at the comma before the 2.
          if (d == 1 && (comp[k] == ',' || comp[k] == ' ')) {
            arg_end = k;
            break;
          }
          if (d == 0) break;
        }
      }
      const std::size_t close = comp.rfind(')');
      // The keep list is needed because the code tables match by leading letters alone: without it
      // "cos(" would be taken for "co" and "giv(" for "gi", and their further arguments would go.
      const bool strip = arg_end != std::string::npos && close != std::string::npos && close > arg_end &&
                         !listed(keep_prefixes, name, 4, 4) &&
                         (listed(two_letter_codes, name, 2, 3) || listed(three_letter_codes, name, 3, 4));
      if (!strip) {
        rebuilt += comp;
        continue;
      }
      const std::size_t last = close;
      const std::string cut = comp.substr(arg_end, last - arg_end);
      // In a term that is not dropped, leftover separators such as those in "us(site, )" are
      // removed quietly, but a real second argument ends the routine at once, with len and this
      // word not yet updated. The message carries 2 when that argument begins with "!", otherwise
      // 3.
      if (!dropped) {
        const std::size_t body = cut.find_first_not_of(" ,");
        if (body != std::string::npos) {
          eht_add(errh, {.message = stop_text, .etype = etype_internal, .iv = cut[body] == '!' ? 2 : 3});
          return;
        }
      }
      // Keeps the text up to the first argument's end and from the last ")" on: "-us(site,2)"
      // becomes "-us(site)".
      rebuilt += comp.substr(0, arg_end) + comp.substr(last);
      removed = true;
    }
    if (removed) {
      line.replace(ws, we - ws, rebuilt);
      line += std::string(word.size() - rebuilt.size(), ' ');
      we = ws + rebuilt.size();
    }
    i = we;
  }
  // Passes back the length after any expansion, including the blanks added behind the words.
  len = static_cast<std::int64_t>(line.size());
}

}  // namespace tarvex
