// new_handle_vpredict and the rewriting of component names (see
// new_handle_vpredict.hpp). Columns of a line count from 1.
#include "reports/new_handle_vpredict.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "output_tables/output_table_type.hpp"
#include "reports/new_vcfunc.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 line_padding = 75;
constexpr std::string_view bound_codes = " B P U ? F C";
constexpr std::string_view format_notice =
    "VPREDICT line format is: [C|D|F|K|M|S|V|X|R|H] in position 1, a label starting in position 3 and an expression "
    "depending of line type";

std::string i2s(i64 v) { return to_string_integer_i8b(v); }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// ---- name rewriting ----

char at(const std::string& s, i64 p) { return p >= 1 && p <= static_cast<i64>(s.size()) ? s[static_cast<std::size_t>(p - 1)] : ' '; }

i64 logical_end(const std::string& s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string::npos ? 1 : static_cast<i64>(last) + 2;
}

bool name_end(char c) { return std::string_view(":+*[- {}").find(c) != std::string_view::npos; }

// Characters the scan steps over: blanks, digits, punctuation up to the
// colon, and the braces, "=" and "?" of the line forms (none starts a name).
bool not_a_name(char c) {
  return static_cast<unsigned char>(c) <= 58 || c == '{' || c == '}' || c == '=' || c == '?';
}

bool fail_name(Error_handler& errh, std::string_view name) {
  eht_add(errh, {.message = "failed to locate model term which matches: " + vps_trim(name),
                 .etype = etype_error,
                 .location = 2});
  eht_add(errh, {.message = "use the names as given here; some may be truncated", .etype = etype_continuation});
  return false;
}

// The term text of a component label: the label as shown up to its first
// "!" (host labels: term!levels!code) or blank (labels of words).
std::string term_text(const std::string& label) {
  const std::string shown = vps_display(label);
  return shown.substr(0, shown.find_first_of("! "));
}

// Whether the name is one of the ":"-separated factors of the term text.
bool names_a_factor(const std::string& term, const std::string& name) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = term.find(':', from);
    if (term.compare(from, colon == std::string::npos ? std::string::npos : colon - from, name) == 0) return true;
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

// The components a name stands for: those whose whole label is the name,
// else those whose term text is the name, else those with the name as one
// factor of their term (sire for us(trait):sire). The components found must
// be one run of one term; a name that fits two terms is ambiguous.
struct Component_match {
  i64 first = 0, last = 0;
  i64 other = 0;  // a component of a second term the name also fits
};

bool fail_ambiguous(Error_handler& errh, const std::string& name, const Vpredict_set& ws, const Component_match& m) {
  eht_add(errh, {.message = "the name " + name + " matches components of more than one term: " +
                            vps_display(ws.labels(m.first)) + " and " + vps_display(ws.labels(m.other)),
                 .etype = etype_error,
                 .location = 2});
  eht_add(errh, {.message = "name one of them by its whole label or by its component number",
                 .etype = etype_continuation});
  return false;
}

Component_match find_component(const Vpredict_set& ws, const std::string& name) {
  const auto by_label = [&](i64 k) { return vps_display(ws.labels(k)) == name; };
  const auto by_term = [&](i64 k) { return term_text(ws.labels(k)) == name; };
  const auto by_factor = [&](i64 k) { return names_a_factor(term_text(ws.labels(k)), name); };
  const std::function<bool(i64)> rules[] = {by_label, by_term, by_factor};
  for (const auto& fits : rules) {
    Component_match m;
    for (i64 k = 1; k <= ws.n; ++k) {
      if (!fits(k)) continue;
      if (m.first == 0) {
        m.first = m.last = k;
      } else if (k == m.last + 1 && term_text(ws.labels(k)) == term_text(ws.labels(m.first))) {
        m.last = k;
      } else {
        m.other = k;
        return m;
      }
    }
    if (m.first > 0) return m;
  }
  return {};
}

bool kvector_named(const Vpredict_set& ws, const std::string& name) {
  for (i64 k = 1; k <= ws.nk; ++k)
    if (ws.klabels(k).find(name) != std::string::npos) return true;
  return false;
}

// An integer written in full.
bool whole_integer(std::string_view text, i64& v) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Steps over a number written with an exponent ("1.5e-3"), so that its
// letter is not taken for a name.
i64 skip_number(const std::string& s, i64 q) {
  while (std::isdigit(static_cast<unsigned char>(at(s, q))) || at(s, q) == '.') ++q;
  const char e = at(s, q);
  if (e == 'e' || e == 'E' || e == 'd' || e == 'D') {
    i64 r = q + 1;
    if (at(s, r) == '+' || at(s, r) == '-') ++r;
    if (std::isdigit(static_cast<unsigned char>(at(s, r)))) {
      q = r;
      while (std::isdigit(static_cast<unsigned char>(at(s, q)))) ++q;
    }
  }
  return q;
}

}  // namespace

namespace {

// The structure code of a host label "<term>!<levels>_<a>_<b>!<CLASS>_<kind>"
// in the layout the conversions read from columns 41 to 48: for XFA the
// kind and two indices (I3, I3: factor, variable; factor 0 for the specific
// variances), for CORUH-like classes the kind and the level (I5), the
// variances of the correlation models coded "V". Empty for other labels.
std::string structure_code(std::string_view label) {
  const auto last = label.rfind('!');
  if (last == std::string_view::npos || last == 0) return "";
  const std::string_view code = label.substr(last + 1);
  const auto u = code.rfind('_');
  if (u == std::string_view::npos || u + 2 != code.size()) return "";
  const std::string_view cls = code.substr(0, u);
  const char kind = code[u + 1];
  const auto before = label.rfind('!', last - 1);
  const std::string_view levels = label.substr(before == std::string_view::npos ? 0 : before + 1,
                                               last - (before == std::string_view::npos ? 0 : before + 1));
  std::vector<i64> numbers;  // trailing "_<integer>" parts, last first
  std::string_view rest = levels;
  while (numbers.size() < 2) {
    const auto k = rest.rfind('_');
    if (k == std::string_view::npos) break;
    i64 v = 0;
    if (!whole_integer(rest.substr(k + 1), v) || v < 0 || v > 999) break;
    numbers.push_back(v);
    rest = rest.substr(0, k);
  }
  if (cls == "XFA" && (kind == 'V' || kind == 'L') && numbers.size() == 2)
    return std::string(1, kind) + fformat("(I3,I3)", {numbers[1], numbers[0]}) + " ";
  if (cls.starts_with("COR") && !numbers.empty()) {
    if (kind == 'R') return concat({"R", fformat("(I5)", {numbers[0]}), " "});
    if (kind == 'G' || kind == 'V') return concat({"V", fformat("(I5)", {numbers[0]}), " "});
  }
  return "";
}

}  // namespace

std::string vpredict_component_label(std::string_view text) {
  const std::vector<std::string> w = words(text);
  if (w.empty()) return vps_label("");
  std::string label = w[0];
  if (w.size() >= 2 && w[1] != "IDV_V") {
    if (w[1].find("_V") != std::string::npos) label += " V";
    if (w.size() >= 3) label += " " + w[2];
  }
  const std::string code = w.size() == 1 ? structure_code(label) : "";
  if (!code.empty() && static_cast<i64>(label.size()) <= vps_line_label_length) {
    label.resize(static_cast<std::size_t>(vps_line_label_length), ' ');
    label += code;
  }
  return vps_label(label);
}

bool l_recode_vlabel(Error_handler& errh, const Vpredict_set& ws, std::string& line) {
  if (!line.empty() && static_cast<unsigned char>(line[0]) > 96 && static_cast<unsigned char>(line[0]) < 128)
    line[0] = static_cast<char>(line[0] - 32);
  for (std::size_t k = 0; k + 1 < line.size(); ++k)
    if (line[k] == ',' && line[k + 1] == ' ') line[k] = ' ';
  const char letter = line.empty() ? ' ' : line[0];
  i64 names_seen = 0;
  i64 q = 4;
  while (q <= static_cast<i64>(line.size()) && at(line, q) != ' ') ++q;
  for (;;) {
    i64 end = logical_end(line);
    while (q < end && not_a_name(at(line, q))) {
      if (std::isdigit(static_cast<unsigned char>(at(line, q))) || at(line, q) == '.') {
        q = skip_number(line, q);
        continue;
      }
      if (at(line, q) == '/') {
        line[static_cast<std::size_t>(q - 1)] = ' ';
        line[0] = 'H';
      }
      ++q;
    }
    if (q >= end) return true;
    // A name: up to the next of ":+*[- {}", or a slash, which ends it as a blank.
    i64 e = q;
    while (e < end && !name_end(at(line, e)) && at(line, e) != '/') ++e;
    // A colon followed by a name may join the two into one interaction
    // name (us(trait):animal), which is taken when a label holds it; else
    // the colon keeps its meaning (a range from one name to the next).
    if (letter != 'M') {
      i64 joined = e;
      while (joined + 1 < end && at(line, joined) == ':' && !not_a_name(at(line, joined + 1))) {
        i64 f = joined + 1;
        while (f < end && !name_end(at(line, f)) && at(line, f) != '/') ++f;
        if (find_component(ws, line.substr(static_cast<std::size_t>(q - 1), static_cast<std::size_t>(f - q))).first == 0)
          break;
        joined = f;
      }
      e = joined;
    }
    std::string name = line.substr(static_cast<std::size_t>(q - 1), static_cast<std::size_t>(e - q));
    if (at(line, e) == '/') {
      line[static_cast<std::size_t>(e - 1)] = ' ';
      line[0] = 'H';
    }
    // The first name of an M line is its coefficient vectors: it is sought
    // among their labels first, as component labels (which hold most
    // letters) would otherwise take any short name.
    const bool vectors_first = letter == 'M' && names_seen == 0 && ws.nk >= 1 && kvector_named(ws, name);
    ++names_seen;
    const Component_match match = vectors_first ? Component_match{} : find_component(ws, name);
    if (match.other > 0) return fail_ambiguous(errh, name, ws, match);
    i64 first = match.first;
    i64 last = first;
    i64 span_end = e;  // one past the text replaced
    if (first == 0 && letter == 'M' && ws.nk >= 1) {
      for (i64 k = 1; k <= ws.nk && first == 0; ++k)
        if (ws.klabels(k).find(name) != std::string::npos) first = k;
      if (first > 0) {
        last = first;
        while (last + 1 <= ws.nk && ws.klabels(last + 1).find(name) != std::string::npos) ++last;
        i64 r = e;
        while (r < end && at(line, r) == ' ') ++r;
        if (at(line, r) == ':') {
          i64 s = r + 1;
          while (s < end && at(line, s) == ' ') ++s;
          i64 t = s;
          while (t < end && at(line, t) != ' ') ++t;
          const std::string second = line.substr(static_cast<std::size_t>(s - 1), static_cast<std::size_t>(t - s));
          i64 found = 0;
          for (i64 k = first + 1; k <= ws.nk && found == 0; ++k)
            if (!second.empty() && ws.klabels(k).find(second) != std::string::npos) found = k;
          if (found == 0) {
            eht_add(errh, {.message = "failed to locate Kvector term which matches " + second,
                           .etype = etype_error,
                           .location = 2});
          } else {
            last = found;
            while (last + 1 <= ws.nk && ws.klabels(last + 1).find(second) != std::string::npos) ++last;
            span_end = t;
          }
        }
      }
    } else if (first > 0) {
      const char next = at(line, e);
      if (next == ':' || (next == '*' && letter == 'X')) {
        last = first;
      } else if (next == '[' || next == '{') {
        const char close = next == '[' ? ']' : '}';
        const auto c = line.find(close, static_cast<std::size_t>(e));
        i64 a = 0, b = 0;
        bool ok = c != std::string::npos && c < static_cast<std::size_t>(end);
        if (ok) {
          const std::string inside = line.substr(static_cast<std::size_t>(e), c - static_cast<std::size_t>(e));
          const auto colon = inside.find(':');
          if (colon == std::string::npos) {
            ok = whole_integer(inside, a);
            b = a;
          } else {
            ok = whole_integer(std::string_view(inside).substr(0, colon), a) &&
                 whole_integer(std::string_view(inside).substr(colon + 1), b);
          }
        }
        // The index counts within the group the name stands for.
        if (!ok || a < 1 || b < a || first + b - 1 > match.last) return fail_name(errh, line.substr(static_cast<std::size_t>(q - 1), static_cast<std::size_t>(ok ? c + 2 - q : e - q)));
        last = first + b - 1;
        first = first + a - 1;
        span_end = static_cast<i64>(c) + 2;
      } else {
        last = match.last;
      }
    }
    if (first == 0) return fail_name(errh, name);
    // The number takes the name's place; a longer number widens the line, a
    // range is given ten columns, and a long name leaves one blank after it.
    const std::string number = first == last ? i2s(first) : i2s(first) + ":" + i2s(last);
    const i64 span = span_end - q;
    std::string replacement = number;
    if (span >= 11) {
      replacement += ' ';
    } else {
      const i64 width = std::max<i64>(span, first == last ? 0 : 10);
      if (static_cast<i64>(replacement.size()) < width) replacement.resize(static_cast<std::size_t>(width), ' ');
    }
    line.replace(static_cast<std::size_t>(q - 1), static_cast<std::size_t>(span), replacement);
    q += static_cast<i64>(replacement.size());
  }
}

void new_handle_vpredict(Error_handler& errh, const Communication& comm, Output_table_store& store, Json_context& json,
                         const Json_value* root, const New_handle_vpredict_args& args) {
  Frame frame(errh, "NEW_HANDLE_VPREDICT");
  const Json_value* lines = root == nullptr ? nullptr : json_find_child(root, "vpredict");
  if (lines != nullptr && lines->kind() != Json_kind::array && lines->kind() != Json_kind::null) {
    eht_add(errh, {.message = "\"vpredict\" is an array of lines (texts); it is not evaluated",
                   .etype = etype_error,
                   .location = 2});
    parse_any_json_errors(errh, json);
    return;
  }
  if (lines == nullptr || lines->kind() != Json_kind::array || lines->child_count() == 0) {
    parse_any_json_errors(errh, json);
    return;
  }
  auto internal = [&](const std::string& text) {
    eht_add(errh, {.message = text, .etype = etype_internal, .terminate = true});
  };
  const i64 vc_id = otst_find_table(store, "TABLE_VARCOMP");
  if (vc_id == 0) {
    internal("TABLE_VARCOMP not found");
    parse_any_json_errors(errh, json);
    return;
  }
  Vpredict_set ws;
  {
    const Output_table& vc = store.table(vc_id);
    const i64 c_label = cit_find_column(vc.cinfo, "LABEL"), c_sigma = cit_find_column(vc.cinfo, "SIGMA");
    if (c_label == 0 || c_sigma == 0) {
      internal("TABLE_VARCOMP does not contain all the expected columns");
      return;
    }
    const i64 n = vc.nrows;
    if (!vps_reserve(errh, ws, std::max<i64>(n, 1))) return;
    ws.n = n;
    const i64 pl = vc.cinfo.columns(c_label).pos, ps = vc.cinfo.columns(c_sigma).pos;
    for (i64 i = 1; i <= n; ++i) {
      ws.theta(i) = ott_real_entry(vc, ps, i);
      const std::string* text = ott_string_entry(vc, pl, i);
      ws.labels(i) = text == nullptr ? vps_label("") : vpredict_component_label(*text);
    }
  }
  i64 pvc_id = 0;
  otst_register_table(store, errh, pvc_id);
  if (errh.terminate || pvc_id == 0) return;
  Output_table& pvc = store.table(pvc_id);
  ws.table = &pvc;
  {
    const Output_table& vc = store.table(vc_id);
    const i64 c_z = cit_find_column(vc.cinfo, "ZRATIO");
    if (c_z == 0) {
      internal("TABLE_VARCOMP does not contain the zratio column");
      return;
    }
    ott_setup(pvc, errh, "TABLE_PVC", {.nrows = std::max<i64>(2 * ws.n, 1)});
    ott_add_column(pvc, errh, ot_col_type_string, "ID", {.justify = su_justify_right});
    ott_add_column(pvc, errh, ot_col_type_string, "LABEL", {.justify = su_justify_left});
    ott_add_column(pvc, errh, ot_col_type_real, "VALUE", {.fmt = "g16.6"});
    ott_add_column(pvc, errh, ot_col_type_real, "SE", {.fmt = "g16.6"});
    ott_add_column(pvc, errh, ot_col_type_string, "FLG", {.justify = su_justify_left});
    if (errh.terminate) return;
    const i64 pz = vc.cinfo.columns(c_z).pos;
    for (i64 i = 1; i <= ws.n; ++i) {
      const double z = ott_real_entry(vc, pz, i);
      vps_row(errh, ws, i, vps_display(ws.labels(i)), ws.theta(i), z != 0.0 ? std::abs(ws.theta(i) / z) : 0.0, "");
      if (errh.terminate) return;
    }
    ott_add_footnote(pvc, errh, "the parameter estimates are followed by their approximate standard errors", 2);
  }
  const i64 vv_id = otst_find_table(store, "TABLE_VARVAR");
  if (vv_id == 0) {
    internal("could not find TABLE_VARVAR");
    return;
  }
  {
    const Output_table& vv = store.table(vv_id);
    const i64 n = ws.n, expected = n * (n + 1) / 2;
    const i64 observed = vv.real_col.allocated() ? std::min(vv.nrows, vv.real_col.ubound2()) : 0;
    if (expected != observed) {
      internal("TABLE_VARVAR had unexpected number of elements, expected = " + i2s(expected) + ", observed = " +
               i2s(observed));
      return;
    }
    for (i64 k = 1; k <= expected; ++k) ws.v(k) = ott_real_entry(vv, 1, k);
  }
  // W lines write beside the job's other result files.
  std::string file_folder;
  split_file_path(concatenate_file_path(args.folder, args.base_name), &file_folder);
  // The line loop. Counters of listing lines belong to a block of them.
  i64 accepted = 0, rejected = 0;
  bool previous_function = true;
  for (i64 e = 2; e <= lines->child_count() && !errh.terminate; ++e) {
    if (previous_function) accepted = rejected = 0;
    const Json_value* element = lines->child(e);
    std::string text = element != nullptr && element->kind() == Json_kind::string ? json_scalar_text(element) : "";
    const std::string trimmed = vps_trim(text);
    std::string line = trimmed + std::string(line_padding, ' ');
    const char col2 = at(line, 2);
    if (col2 == ' ' || col2 == ',') {
      previous_function = true;
      ott_insert_text(pvc, errh, trimmed);
      const std::string original = trimmed;
      // The qualifier is taken off before names are rewritten: its letters
      // are no component name.
      const i64 di = tv_option(errh, line, "!DI!di", 3, {}, static_cast<i64>(line.size()));
      if (errh.terminate) break;
      if (trimmed.empty() || !l_recode_vlabel(errh, ws, line)) {
        eht_add(errh, {.message = std::string(format_notice), .etype = etype_notice});
        eht_add(errh, {.message = "skipping line: " + original, .etype = etype_continuation});
        continue;
      }
      new_vcfunc(errh, comm, ws, line, {.di = di, .file_folder = file_folder});
      continue;
    }
    previous_function = false;
    const std::string codes = line.substr(73, 2);
    if (accepted <= ws.n && bound_codes.find(codes) != std::string_view::npos) {
      ++accepted;
      ott_insert_text(pvc, errh, i2s(accepted) + trimmed);
    } else {
      ++rejected;
      if (rejected == 1) {
        eht_add(errh, {.message = std::string(format_notice), .etype = etype_notice});
        eht_add(errh, {.message = "skipping line: " + trimmed, .etype = etype_continuation});
      }
    }
  }
  ott_resize(pvc, errh);
  // The .pvc file.
  if (comm.output_to_file) {
    // New units may be negative numbers: a unit that was not opened keeps
    // this value.
    constexpr std::int32_t no_unit = std::numeric_limits<std::int32_t>::min();
    std::int32_t unit = no_unit;
    open_and_check_file(errh, {.new_unit = &unit,
                               .folder = args.folder,
                               .name = args.base_name,
                               .extension = ".pvc",
                               .position = args.position,
                               .status = args.append ? "unknown" : "replace",
                               .terminate = false});
    if (unit != no_unit && fu_is_open(unit)) {
      if (!errh.terminate) {
        const std::string path = concatenate_file_path(args.folder, args.base_name, ".pvc");
        if (!args.append) {
          fu_write_text(unit, fformat("(10x, a, ' created ', a, /)", {path, args.date_time}));
        }
        if (args.cycle > 0) {
          fu_write_text(unit, "");
          std::string heading = " - - -";
          for (const i64 r : args.responses) {
            if (r <= 0) break;
            if (r <= static_cast<i64>(args.variable_names.size()))
              heading += " " + vps_trim(args.variable_names[static_cast<std::size_t>(r - 1)]);
          }
          heading += " - - - " + args.cycle_value;
          fu_write_text(unit, heading);
        }
        ott_pretty_print(pvc, errh, unit_text_output(), {.unit = unit});
      }
      fu_close(unit);
    }
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
