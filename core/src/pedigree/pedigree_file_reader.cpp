// The pedigree file: its header lines, then one record per line (identity,
// first parent, second parent, optionally a fourth field), coded through the
// identifier directory. Codes and records are created together: a parent
// met before its own line gets a base record on the spot, so record k always
// belongs to the identity of code k and parents precede their progeny
// whenever the file lists them first.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "model_parsing/gtline_mod.hpp"
#include "pedigree/aipeda.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// What the job writes to have the identities read as names (the notices
// speak of the ALPHA qualifier, which the job has as this key).
constexpr std::string_view names_hint = "give \"alpha\": true in pedigree_file to read the identities as names";

// The blank-separated words of a line into `w`, whose strings keep their
// room from line to line.
void words_of(std::string_view line, std::vector<std::string>& w) {
  std::size_t count = 0;
  std::size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && line[p] == ' ') ++p;
    if (p >= line.size()) break;
    std::size_t e = line.find(' ', p);
    if (e == std::string_view::npos) e = line.size();
    if (count == w.size()) w.emplace_back();
    w[count++].assign(line.substr(p, e - p));
    p = e;
  }
  w.resize(count);
}

// Equal texts, letters compared in upper case when `fold` is set.
bool same_identity(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && (!fold || up(a[i]) != up(b[i]))) return false;
  return true;
}

// Blanks between a pair of quotes of one kind become "_" and the quotes
// blanks, pair after pair.
void join_quoted(std::string& line, char quote) {
  for (;;) {
    const std::size_t a = line.find(quote);
    if (a == std::string::npos) return;
    const std::size_t b = line.find(quote, a + 1);
    if (b == std::string::npos) return;
    for (std::size_t i = a + 1; i < b; ++i)
      if (line[i] == ' ') line[i] = '_';
    line[a] = line[b] = ' ';
  }
}

// A finished directory keeps only what it holds: it was sized for the most
// identifiers a pedigree may have, and the data reader only looks up.
void compact(Identifier_directory& d) {
  const i64 words = d.kind == identifier_kind_long_integer ? 2 * d.nid : d.nid + d.nwords;
  Array1<i64> idir, iorder;
  if (!idir.try_allocate(1, std::max<i64>(words, 1), 0) || !iorder.try_allocate(1, std::max<i64>(d.nid, 1), 0))
    return;  // the large arrays stay: nothing is lost
  for (i64 i = 1; i <= words; ++i) idir(i) = d.idir(i);
  for (i64 i = 1; i <= d.nid; ++i) iorder(i) = d.iorder(i);
  d.idir = std::move(idir);
  d.iorder = std::move(iorder);
}

// The reader's work on one file.
struct Reader {
  Error_handler& errh;
  const Communication& comm;
  std::int32_t unit;
  Pedigree_settings& s;
  Pedigree_result& r;

  std::vector<std::array<i64, 3>> rec{{0, 0, 0}};  // rec[X]: keep marker, sire, dam
  i64 X = 1;
  i64 G = 0;
  i64 refused = 0;      // identities the directory refused (aipack's count)
  i64 out_of_order = 0;
  i64 rejected = 0;     // lines with fewer than three fields
  i64 checks = 0;       // group and parentage checks failed
  i64 both_roles = 0;
  i64 duplicates = 0;
  bool integer_levels = true;
  // Sex field codes with "xlinkr": the first field met names the males.
  std::string male_code, female_code;
  i64 line_sex = 1;
  // The sex code of a line's fourth field: 1 male, 2 female; 1 without one.
  i64 getsex(const std::vector<std::string>& w) {
    if (w.size() < 4) return 1;
    const std::string& f = w[3];
    if (male_code.empty()) {
      male_code = f.substr(0, 4);
      eht_add(errh, "!XLINK coding: " + male_code + " represents males (XY)", etype_notice);
    }
    if (f.compare(0, male_code.size(), male_code) == 0) return 1;
    if (female_code.empty()) {
      female_code = f.substr(0, 4);
      eht_add(errh, "!XLINK coding: " + f + " represents females (XX)", etype_notice);
    } else if (f.compare(0, female_code.size(), female_code) != 0) {
      eht_add(errh, "!XLINK coding: " + f + " represents females (XX)", etype_notice);
    }
    return 2;
  }
  bool blank_notice = false;
  bool first_line_checked = false;
  i64 line_number = 0;
  // The physical line being read and the file it is in (an included file too).
  i64 file_line = 0;
  std::string file_name;
  std::string where() const { return "at line " + std::to_string(file_line) + " of pedigree file " + file_name; }

  void grow(i64 k) {
    if (static_cast<i64>(rec.size()) <= k) {
      rec.resize(static_cast<std::size_t>(k + 100), {0, 0, 0});
      r.role.resize(static_cast<std::size_t>(k + 100), 0);
      r.level.resize(static_cast<std::size_t>(k + 100), s.fgen);
    }
  }
  std::array<i64, 3>& at(i64 k) {
    grow(k);
    return rec[static_cast<std::size_t>(k)];
  }
  i64& role(i64 k) {
    grow(k);
    return r.role[static_cast<std::size_t>(k)];
  }
  double& level(i64 k) {
    grow(k);
    return r.level[static_cast<std::size_t>(k)];
  }
  std::string label(i64 field) const {
    return std::string(without_trailing_blanks(field == 1 ? s.sire_label : s.dam_label));
  }

  bool start_directory(i64 kind) {
    s.kind = kind;
    const i64 maxid = s.directory_capacity > 0 ? s.directory_capacity : ped_directory_words / (2 * (kind + 5));
    return aipack_initialise(errh, r.dir, kind, maxid);
  }

  // Per-line texts, kept so that their room is reused from line to line.
  std::string text, original, field_text;
  std::vector<std::string> w;

  // aipack on one field; the directory's kind may come back as "retry as
  // names". The field goes in behind a blank and before one: what lies past
  // the blank after the identifier never enters its key.
  i64 code(std::string_view field, bool& isnew) {
    Aipack_call call{.ifail = 0};
    // Most pedigrees are numbered: a field of digits is coded from its value
    // (at most 19 digits cannot overflow), as aipack codes its text; the
    // directory finds a parent met again by that value.
    std::uint64_t value = 0;
    const bool digits = !field.empty() && field.size() <= 19 && field != "0" &&
                        std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      for (const char c : field) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits || !aipack_number(r.dir, value, call)) {
      field_text.assign(1, ' ');
      field_text.append(field);
      if (s.uppercase) to_upper_case(field_text);
      field_text.push_back(' ');
      aipack(errh, field_text, r.dir, call);
    }
    if (call.full) {
      // Reading on would drop every later identity: stop and name the cap.
      eht_add(errh, {.message = "the pedigree has more than " + std::to_string(r.dir.maxid) +
                                " identities, the most the identifier directory holds for identities coded as " +
                                (r.dir.kind == identifier_kind_integer        ? std::string("integers")
                                 : r.dir.kind == identifier_kind_long_integer ? std::string("long integers")
                                                                              : std::string("names")),
                     .etype = etype_error, .terminate = true});
      return 0;
    }
    // A name refused under integer coding: say once how the job asks for names.
    const bool integers = r.dir.kind == identifier_kind_integer || r.dir.kind == identifier_kind_long_integer;
    if (call.ifail > 0 && refused == 0 && integers) eht_add(errh, std::string(names_hint), etype_continuation);
    refused += call.ifail;
    isnew = call.isnew;
    return call.icode;
  }

  void run();
  // One line; false ends reading.
  bool line(std::string_view line_text);
  // Integer coding met a name: within the first few records the file is
  // read again from this line with names; later it is an error.
  bool code_as_names();
};

bool Reader::code_as_names() {
  if (X <= 3) {
    r.dir = Identifier_directory{};
    if (!start_directory(5)) return false;
    rec.assign(1, {0, 0, 0});
    r.role.clear();
    r.level.clear();
    X = 1;
    G = s.groups;
    refused = 0;
    eht_add(errh, "ALPHA qualifier is required for AlphaNumeric pedigree names and is being invoked", etype_notice);
    eht_add(errh, std::string(names_hint), etype_continuation);
    --line_number;
    const std::string again = original;
    return line(again);
  }
  eht_add(errh, "ALPHA qualifier is required for AlphaNumeric pedigree names", etype_notice);
  eht_add(errh, std::string(names_hint), etype_continuation);
  eht_add(errh, original, etype_continuation);
  r.status = 1;
  return false;
}

void Reader::run() {
  Gtline_data reader;
  reader.line_left_alone = true;  // the lines are read through string views only
  reader.file_line = std::max<i64>(s.skip, 0);  // the header lines were read before
  // Carried from call to call: while an included file is read it names that file.
  std::int32_t stream = unit;
  for (;;) {
    i64 at_end = 0;
    gtline(errh, comm, reader, stream, at_end, {.main_file = s.name});
    if (errh.terminate) return;
    if (at_end != 0) break;
    const auto n = static_cast<std::size_t>(std::clamp<i64>(reader.line_end - 1, 0, gtline_line_length));
    file_line = reader.file_line;
    file_name = gtline_current_file(reader, s.name);
    if (file_name == s.name && !s.shown_name.empty()) file_name = s.shown_name;
    if (!line(std::string_view(reader.line).substr(0, n))) break;
    if (errh.terminate) return;
  }
  if (errh.terminate || r.status != 0) return;

  // End step.
  r.records = X - 1;
  if (duplicates > 0) {
    eht_add(errh, "there are " + std::to_string(duplicates) +
                      " duplicated pedigree lines including base animals used as parents before being declared",
            etype_note);
  }
  std::string blank(258, ' ');
  Aipack_call finish{.ifail = aipack_finish};
  aipack(errh, blank, r.dir, finish);
  if (errh.terminate) return;
  compact(r.dir);
  if (both_roles > 10 && !s.mgs) {
    eht_add(errh, std::to_string(both_roles) + " individuals appear as both male " + "and female parent", etype_note);
  }
  if (both_roles > 0 && s.xlinkr) {
    eht_add(errh, "the use of the xlink option implies a fourth pedigree field; coding the Sex with the first "
                  "individual a male",
            etype_note);
  }
  if (out_of_order > 0 || refused > 0) {
    r.status = ped_status_out_of_order;
    return;
  }
  if (both_roles > 0 && r.method == ped_method_sargolzaei) {
    r.method = ped_method_meuwissen;
    eht_add(errh, "Sargolazaei method does not work for plant type pedigrees, changing to Meuwissen method",
            etype_notice);
  }
  if (!integer_levels) {
    eht_add(errh, "values in the fgen field of the pedigree should be integers or decimal values 0<f<1",
            etype_warning);
  }
  r.n = r.dir.nid;
  r.groups = G;
  r.kind = r.dir.kind;
  if (!r.table.try_allocate(1, 3, 1, std::max<i64>(r.records, 1), 0)) {
    eht_add_alloc_fail(errh, 3 * r.records);
    return;
  }
  for (i64 k = 1; k <= r.records; ++k)
    for (i64 i = 1; i <= 3; ++i) r.table(i, k) = at(k)[static_cast<std::size_t>(i - 1)];
  r.role.resize(static_cast<std::size_t>(r.records + 1));
  r.level.resize(static_cast<std::size_t>(r.records + 1));
}

bool Reader::line(std::string_view line_text) {
  text.assign(line_text);
  original.assign(without_trailing_blanks(line_text));
  if (!first_line_checked) {
    first_line_checked = true;
    if (text.size() >= 4 && text[3] == '\0') {
      eht_add(errh, "pedigree file appears to be in some two-byte (Unicode?) coding that Tarvex may not handle "
                    "correctly: " + std::string(without_trailing_blanks(text.substr(0, 20))),
              etype_notice);
    }
    if (!s.csv && text.find(',') != std::string::npos) {
      eht_add(errh, "if pedigree is strictly COMMA delimited and entry names have embedded blanks, use the CSV "
                    "qualifier",
              etype_note);
    }
  }
  ++line_number;
  at(X) = {0, 0, 0};
  // Most lines hold only identities and blanks: none of the marks below,
  // separators or quotes, and nothing of the line then needs changing.
  bool plain = true;
  for (const char c : text) plain &= c != '!' && c != ',' && c != ';' && c != '\'' && c != '"';
  // Keep marker of a reduction.
  if (const std::size_t m = plain ? std::string::npos : text.find("!RE"); m != std::string::npos) {
    at(X)[0] = text.compare(m, 7, "!RETAIN") == 0 ? 1 : -1;
    text.erase(m);
  }
  if (s.csv) {
    // Blanks: leading and repeated ones go, those next to a separator go, the
    // rest are embedded in a name.
    std::size_t from = 0;
    while (text.size() > 2) {
      const std::size_t b = text.find(' ', from);
      if (b == std::string::npos) break;
      if (b == 0 || (b + 1 < text.size() && text[b + 1] == ' ') || b + 1 == text.size()) {
        text.erase(b, 1);
        from = b;
        continue;
      }
      if (b > 0 && text[b - 1] == ';') text[b - 1] = ',';
      if (b + 1 < text.size() && text[b + 1] == ';') text[b + 1] = ',';
      if ((b > 0 && text[b - 1] == ',') || (b + 1 < text.size() && text[b + 1] == ',')) {
        text.erase(b, 1);
        from = b;
        continue;
      }
      text[b] = '_';
      if (!blank_notice) eht_add(errh, "Embedded blank in Pedigree file changed to _", etype_notice);
      blank_notice = true;
      from = b + 1;
    }
    for (std::size_t p = text.find(",,"); p != std::string::npos; p = text.find(",,")) {
      text = text.substr(0, p + 1) + "0" + text.substr(p + 1);
      eht_add(errh, ",, in Pedigree file changed to ,0,", etype_notice);
    }
    // An empty last field is an unknown parent too, not a missing field.
    if (!text.empty() && text.back() == ',') text += '0';
  }
  // A plain line has no separator to blank (the CSV step above adds none
  // to it) and no quotes to join.
  if (!plain) {
    if (text.find(',') != std::string::npos) {
      std::replace(text.begin(), text.end(), ',', ' ');
    } else {
      std::replace(text.begin(), text.end(), ';', ' ');
    }
    if (!s.quote_flag) {
      join_quoted(text, '\'');
      join_quoted(text, '"');
    }
  }
  words_of(text, w);
  if (static_cast<i64>(w.size()) <= s.cskip) return true;
  w.erase(w.begin(), w.begin() + s.cskip);
  if (w.size() < 3) {
    // A line the reader cannot take stops it: reading on would drop the identity silently.
    ++rejected;
    eht_add(errh, {.message = "issue reading pedigree file at line: " + original, .etype = etype_error,
                   .terminate = true});
    eht_add(errh, "three fields expected. Use * for UNKNOWN parents", etype_continuation);
    eht_add(errh, where(), etype_continuation);
    r.status = std::max<i64>(rejected, 1);
    return false;
  }
  // An identity named as its own parent: said as such, not as a sorting fault later.
  for (const i64 field : {i64{1}, i64{2}}) {
    if (!same_identity(w[0], w[static_cast<std::size_t>(field)], s.uppercase)) continue;
    eht_add(errh, {.message = w[0] + (field == 1 ? " cannot be its own male parent." : " cannot be its own female parent."),
                   .etype = etype_error, .terminate = true});
    eht_add(errh, where() + ": " + original, etype_continuation);
    r.status = std::max<i64>(X, 1);
    return false;
  }
  if (s.xlinkr) line_sex = getsex(w);
  double line_level = s.fgen;
  if (s.fgen_given) {
    // Every line carries its selfing level: a line without it is an error,
    // never a level taken from elsewhere.
    bool read = false;
    if (w.size() >= 4) {
      char* end = nullptr;
      const double v = std::strtod(w[3].c_str(), &end);
      read = end != w[3].c_str() && *end == '\0' && std::isfinite(v);
      if (read) line_level = v;
    }
    if (!read) {
      eht_add(errh, {.message = "issue reading pedigree file at line: " + original, .etype = etype_error,
                     .terminate = true});
      eht_add(errh, "a fourth field holding the number of selfing generations is expected with fgen",
              etype_continuation);
      r.status = std::max<i64>(X, 1);
      return false;
    }
  }

  bool message_given = false;
  // Parents: dam first, then sire.
  for (const i64 field : {i64{2}, i64{1}}) {
    bool isnew = false;
    const i64 c = code(w[static_cast<std::size_t>(field)], isnew);
    if (errh.terminate) return false;
    if (r.dir.kind == identifier_kind_retry_as_names) return code_as_names();
    if (c <= 0) continue;
    at(X)[static_cast<std::size_t>(field)] = c;
    const i64 own_role = field == 1 ? 1 : 2;
    if (isnew) {
      if (X <= G) {
        eht_add(errh, "Genetic groups not properly declared, parents of Genetic group names may not be specified "
                      "except as \" 0 0\", number of genetic groups reset to " + std::to_string(X - 1),
                etype_error);
        G = X - 1;
      } else if (G > 0) {
        eht_add(errh, "pedigree check: " + w[static_cast<std::size_t>(field)] +
                          " must be assigned to a genetic group, line " + std::to_string(line_number) + " " +
                          std::to_string(field + 1) + " " + std::to_string(own_role) + " " + std::to_string(c) +
                          " " + std::to_string(X),
                etype_note);
        if (++checks > 10) {
          r.status = X;
          return false;
        }
      }
      grow(X + 1);  // both records in place before either is referenced
      rec[static_cast<std::size_t>(X + 1)] = rec[static_cast<std::size_t>(X)];
      rec[static_cast<std::size_t>(X)] = {0, 0, 0};
      role(X) = own_role;
      level(X) = s.fgen;
      ++X;
    } else {
      i64& rl = role(c);
      if (rl == 0) {
        rl = own_role;
      } else if (rl != own_role && rl != 4 && !s.mgs) {
        if (++both_roles <= 10) {
          eht_add(errh, "pedigree check: " + label(field) + " " + w[static_cast<std::size_t>(field)] +
                            " previously occurred as a " + label(3 - field) + ", now at line " +
                            std::to_string(line_number) + ": " + original,
                  etype_note);
        }
        rl = 4;
      }
    }
  }

  bool isnew = false;
  const i64 c = code(w[0], isnew);
  if (errh.terminate) return false;
  if (r.dir.kind == identifier_kind_retry_as_names) return code_as_names();
  if (c <= 0) {
    ++out_of_order;
    return true;
  }
  const i64 sire = at(X)[1], dam = at(X)[2];
  if (!isnew && c < r.dir.nid) {
    // An identity coded earlier, usually a parent that got a base record:
    // its record is completed from this line.
    auto& own = at(c);
    bool counted = false;
    auto complete = [&](std::size_t which, i64 parent, std::int32_t id) {
      if (own[which] == 0 && parent < c) {
        own[which] = parent;
        return;
      }
      if (sire == 0 && dam == 0 && (own[1] != 0 || own[2] != 0)) {
        if (!message_given) eht_add(errh, "keeping pedigree previously specified for " + original, etype_note);
        message_given = true;
        counted = true;
        return;
      }
      eht_add(errh, {.message = "Pedigree is out of order, parents must appear before (above) their progeny,  try "
                                "setting the pedigree sort option",
                     .etype = etype_error, .id = id, .no_duplicates = true});
      message_given = true;
      if (!counted) {
        counted = true;
        ++out_of_order;
        if (out_of_order < 20) {
          eht_add(errh, original, etype_error);
          eht_add(errh, "ID positions:" + std::to_string(c) + ", " + std::to_string(sire) + ", " +
                            std::to_string(dam),
                  etype_continuation);
        }
      }
    };
    complete(1, sire, 1);
    complete(2, dam, 2);
  }

  // Group checks on record X.
  if (G > 0) {
    if (X <= G) {
      if (sire == 0 && dam == 0) {
        role(X) = 4;
      } else if (sire == 0 || dam == 0) {
        eht_add(errh, original + " has invalid parents for a group record (one parent known)", etype_continuation);
        ++refused;
      } else {
        eht_add(errh, original + " reassigned as a non group identifier", etype_continuation);
        G = X - 1;
      }
    } else if (sire == 0 || dam == 0) {
      eht_add(errh, "invalid pedigree: " + original + " [" + std::to_string(X) + ", " + std::to_string(sire) + ", " +
                        std::to_string(dam) + "]",
              etype_note);
      eht_add(errh, "individuals must have both parents identified unless they are Group identifiers",
              etype_continuation);
      if (X == G + 1 && sire == 0 && dam == 0) {
        eht_add(errh, original + " reassigned as a genetic group identifier", etype_continuation);
        G = X;
        role(X) = 4;
      } else if (++checks > 10) {
        r.status = X;
        return false;
      }
    }
    if (refused > 10 || out_of_order > 10) {
      eht_add(errh, "invalid identifiers in Pedigree: Not an integer(iwb), maybe use ALPHA qualifier", etype_error);
      eht_add(errh, std::string(names_hint), etype_continuation);
      r.status = X;
      return false;
    }
  }

  // Sex: a new identity takes its line's; an earlier one keeps its role, and
  // a line that says otherwise is noted.
  if (s.xlinkr) {
    i64& rl = role(isnew ? X : c);
    if (isnew || rl == 0) {
      rl = line_sex;
    } else if (rl != line_sex && X < 100) {
      eht_add(errh, "inconsistent Sex code: " + original, etype_note);
    }
  }

  // Selfing level.
  if (s.fgen_given) {
    if (line_level > static_cast<double>(1.00001f) && line_level - std::floor(line_level) > 1e-8)
      integer_levels = false;
    level(isnew ? X : c) = line_level;
  }

  if (!isnew) {
    auto& own = at(c);
    const bool line_has = sire != 0 || dam != 0;
    const bool own_has = own[1] != 0 || own[2] != 0;
    if (own[1] == sire && own[2] == dam) {
      if (!s.repeat) ++duplicates;
    } else if (!own_has) {
      if (!message_given) eht_add(errh, "using pedigree line: " + original, etype_note);
      eht_add(errh, "parents previously missing", etype_continuation);
      own[1] = sire;
      own[2] = dam;
    } else if (line_has) {
      eht_add(errh, {.message = "pedigree line: " + original, .etype = etype_error, .terminate = true});
      eht_add(errh, "contradicts the parentage previously given, resolve the conflict and rerun", etype_continuation);
      r.status = X;
      return false;
    } else if (!message_given) {
      eht_add(errh, "ignoring Pedigree line " + std::to_string(X) + ": " + original, etype_note);
      eht_add(errh, "parents previously give as " + std::to_string(own[1]) + ", " + std::to_string(own[2]),
              etype_continuation);
    }
    return true;
  }
  ++X;
  return true;
}

}  // namespace

void l_aipedm_setup_ped(Error_handler& errh, const Communication& comm, std::int32_t unit, Pedigree_settings& s,
                        std::string_view /*file_root: an included file is looked for beside the pedigree file*/,
                        Pedigree_result& r) {
  Frame frame(errh, "L_AIPEDM_SETUP_PED");
  Reader reader{errh, comm, unit, s, r};
  reader.G = s.groups;
  r.method = s.method;
  if (!reader.start_directory(s.kind)) return;
  reader.run();
}

void l_aipeda_setup_pedigree_info(Error_handler& errh, const Communication& comm, Pedigree_settings& s,
                                  std::string_view file_root, Ainv_mtx& entry, Pedigree_result& r) {
  Frame frame(errh, "L_AIPEDA_SETUP_PEDIGREE_INFO");
  std::int32_t unit = -1;
  const std::string shown = s.shown_name.empty() ? s.name : s.shown_name;
  // The name is the job's: it is opened as a file, for reading, and nothing else.
  if (fu_open_new_unit(unit, {.file = s.name, .status = "old", .form = "formatted", .action = "read"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + shown + " for reading", .etype = etype_error, .ecode = ehc_io_error,
                   .terminate = true});
    return;
  }
  struct Closer {
    std::int32_t unit;
    ~Closer() { fu_close(unit); }
  } closer{unit};
  const std::string ext = upper_extension(s.name);
  if (ext == "GIV" || ext == "GRM") {
    eht_add(errh, {.message = "expecting " + shown + " to be a pedigree file but found a GRM/GIV file instead",
                   .etype = etype_error, .terminate = true});
    return;
  }
  eht_add(errh, "reading pedigree file " + shown + ": skipping " + std::to_string(s.skip) + " lines", etype_note);
  if (s.mgs) s.dam_label = "MGS ";
  for (i64 k = 1; k <= s.skip; ++k) {
    std::string header;
    const i64 st = fu_read_line(unit, header);
    if (st == fu_end_of_file) return;  // no pedigree, no message
    if (st != fu_ok) {
      eht_add(errh, {.message = "error reading from " + shown, .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
      return;
    }
    if (header.size() >= 4 && header[3] == '\0') {
      eht_add(errh, "Pedigree file appeast to be in some two-byte coding that may not be handled correctly: " +
                        header.substr(0, 20),
              etype_notice);
    }
    if (k == 1) {
      eht_add(errh, "pedigree header line: " + std::string(without_trailing_blanks(header)), etype_note);
      std::vector<std::string> words;
      std::string word;
      for (const char ch : header + " ") {
        if (static_cast<unsigned char>(ch) > 64) {
          word += ch;
        } else if (!word.empty()) {
          words.push_back(word);
          word.clear();
        }
      }
      auto four = [](std::string t) {
        t.resize(4, ' ');
        return t;
      };
      if (words.size() >= 2) s.sire_label = four(words[1]);
      if (words.size() >= 3) s.dam_label = four(words[2]);
    }
  }
  if (s.groups > 0) eht_add(errh, "use !LAST qualifier to make sure GROUPS absorbed last", etype_notice);
  aipedm(errh, comm, unit, s, file_root, entry, r);
}

}  // namespace tarvex
