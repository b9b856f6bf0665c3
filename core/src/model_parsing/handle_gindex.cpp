// The "gindex" member of a job: "!GIN factor coefficients" into the
// selection-index vector, indexed from -1: the number of coefficients, the
// factor, then the coefficients. Without the member the vector is allocated
// and empty. A term named rather than numbered (us(trait):g, A:B) also hands
// back its name as written, for the design stage to look up among the
// model's factors.
#include "json/report_json_error_ib.hpp"
#include "model_parsing/text_model.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {
constexpr std::int64_t selection_index_room = 20;  // elements from index -1

// The term text that the qualifier scan consumed: the last word of the
// stretch it blanked (the qualifier word comes first). The picker reads a
// term up to the next blank, so a name such as us(trait):g is whole here,
// where the term made from it at this stage is only its first part.
std::string picked_term_text(const std::string& before, const std::string& after) {
  std::size_t first = 0, last = 0;
  bool any = false;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] == after[i]) continue;
    if (!any) first = i;
    last = i;
    any = true;
  }
  if (!any) return {};
  const std::string span = before.substr(first, last - first + 1);
  const std::size_t end = span.find_last_not_of(' ');
  if (end == std::string::npos) return {};
  const std::size_t start = span.find_last_of(' ', end);
  if (start == std::string::npos) return {};  // only the qualifier word
  return span.substr(start + 1, end - start);
}

// The picker of the term's name. A name that joins factors by the
// interaction symbol without brackets (A:B) is no factor at this stage, and
// the term picker refuses it; a name with a function of factors must not be
// made here. Both are passed over (factor 0, the cursor, 1-based, on its
// last character) and found among the model's factors once the model has
// made them. The scanner reads "A.B" of the
// directive flavour as an interaction itself.
Qualifier_name_picker gindex_name_picker(const Communication& comm, const Ainv_mtxs* known, std::int64_t ntrait) {
  Qualifier_name_picker pick = text_name_picker(comm, known, ntrait);
  const std::string symbol(without_surrounding_blanks(comm.interaction_symbol));
  return [pick, symbol](Error_handler& errh, std::string& line, std::int64_t& cursor, Factor_tables& tables,
                        bool& failed) -> std::int64_t {
    const auto len = static_cast<std::int64_t>(line.size());
    std::int64_t s = cursor;
    while (s >= 1 && s <= len && line[static_cast<std::size_t>(s - 1)] == ' ') ++s;
    std::int64_t e = s;
    while (e < len && line[static_cast<std::size_t>(e)] != ' ') ++e;
    // A word that starts below "@" (a number, a sign) is the picker's.
    if (s >= 1 && s <= len && !symbol.empty() && symbol != "." &&
        static_cast<unsigned char>(line[static_cast<std::size_t>(s - 1)]) >= static_cast<unsigned char>('@')) {
      const std::string word = line.substr(static_cast<std::size_t>(s - 1), static_cast<std::size_t>(e - s + 1));
      const bool joined = word.find(symbol) != std::string::npos && word.find_first_of("()") == std::string::npos;
      // A function of factors (us(trait):g, fa(env,1):gen) is made by the
      // model with its own levels: picked here it would be made first, from
      // the name alone, and the model would take that factor as its own.
      const bool function = word.find('(') != std::string::npos;
      if (joined || function) {
        cursor = e;
        failed = false;
        return 0;
      }
    }
    return pick(errh, line, cursor, tables, failed);
  };
}
}  // namespace

void handle_gindex(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                   Directive_context& d, Array1<double>& selection_index, std::string& term_name) {
  Frame frame(errh, "HANDLE_GINDEX");
  selection_index = Array1<double>(1, 0);
  term_name.clear();
  const Json_value* node = root != nullptr ? json_find_child(root, "gindex") : nullptr;
  if (node == nullptr) {
    parse_any_json_errors(errh, json);
    return;
  }
  report_if_json_key_duplicated(errh, json, root, "gindex");
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  auto issue = [&] {
    report_json_error(errh, {.message = "issue processing the gindex information", .key = "gindex", .json = &json,
                             .node = node});
    parse_any_json_errors(errh, json);
  };
  if (node->kind() != Json_kind::string) {
    issue();
    return;
  }
  Array1<double> v(-1, selection_index_room - 2, 0.0);
  std::string line = node->string();
  auto len = static_cast<std::int64_t>(line.size());
  temporarily_pad_this_line(line, len);
  const std::string written = line;
  std::int32_t picked = 0;
  const std::int64_t f = tv_option_full(
      errh, d.t, line, "!GIN!GIN", 4,
      {.default_value = 1, .pick = gindex_name_picker(comm, &d.known, d.ntrait), .picked = &picked}, len);
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  if (picked != 0) term_name = picked_term_text(written, line);
  v(0) = static_cast<double>(f);
  Value_list list;
  list.values = Array1<double>::sized(v.ubound());
  std::int64_t cursor = 0;
  tv_g5vpvclit(errh, line, cursor, list, len);
  if (errh.terminate) {
    parse_any_json_errors(errh, json);
    return;
  }
  if (list.failed != 0) {
    issue();
    return;
  }
  Array1<double> out(-1, list.count, 0.0);
  out(-1) = static_cast<double>(list.count);
  out(0) = v(0);
  for (std::int64_t i = 1; i <= list.count; ++i) out(i) = list.values(i);
  selection_index = std::move(out);
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
