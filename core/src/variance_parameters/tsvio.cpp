// tsvio_write and tsvio_read: the parameter files a user reads and edits.
// One line per variance parameter: its number, label, type and parameter-
// space letters, value and relationship (RP_GN, RP_scale). The writer and the
// reader build the same list of expected lines (model terms, residual
// sections, structures); the reader checks every line against it and applies
// the values, codes and links only when the whole file reads and the links it
// leaves are consistent, so a foreign or damaged file changes nothing.
#include <cmath>
#include <vector>

#include "file_units.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_parameters/restart_files.hpp"
#include "variance_parameters/restart_files_internal.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using namespace restart_detail;

// The parameter files' own letters by the last digit of the code (8 and 9
// are written blank); read back through "PZUFCB".
char tsv_pspace_letter(i64 code) {
  static constexpr std::string_view letters = "aPZUFCBH  ";
  const i64 d = ((code % 10) + 10) % 10;
  return letters[static_cast<std::size_t>(d)];
}
constexpr std::string_view tsv_read_letters = "PZUFCB";

// A value edited by less than this keeps the fit's own value.
constexpr double tsv_value_tolerance = 1e-6;
// Lines an .esv reading passes over while looking for one parameter.
constexpr i64 esv_skip_limit = 10000;

struct Expected {
  i64 k = 0;
  std::string label;
};

bool ends_with_esv(std::string_view name) {
  const std::string_view t = without_trailing_blanks(name);
  return t.size() >= 5 && t.substr(t.size() - 4) == ".esv";
}

std::string trimmed_name(const Restart_view& core, i64 k) {
  return std::string(without_trailing_blanks(factor_name(core, k)));
}

// The two-trait identity that a multivariate residual carries as its second
// structure: fixed 1, 0, 1. It is neither written nor read.
bool is_fixed_trait_identity(const Variance_structure_tables& vs, i64 j) {
  if (j != 2 || variance_class(vs.struc(struc_class, j)).elements != Class_elements::packed_lower ||
      vs.struc(struc_nparam, j) < 3)
    return false;
  const i64 f = vs.struc(struc_first, j);
  if (f < 1 || f + 2 > vs.ngamma) return false;
  return vs.gammas(f) == 1.0 && vs.gammas(f + 1) == 0.0 && vs.gammas(f + 2) == 1.0 && vs.gcon(f) == gcon_fixed &&
         vs.gcon(f + 1) == gcon_fixed && vs.gcon(f + 2) == gcon_fixed;
}

std::vector<Expected> expected_lines(const Restart_view& core, bool esv) {
  const Variance_structure_tables& vs = core.vstructs;
  std::vector<Expected> out;
  const Term_table& terms = core.terms;
  for (i64 i = 1; i <= terms.nfactp && i <= vs.tyfact.ubound() && i <= terms.neword.ubound(); ++i) {
    const i64 p = vs.tyfact(i);
    if (p >= 1 && p <= vs.ngamma) out.push_back({p, trimmed_name(core, terms.neword(i))});
  }
  for (i64 i = 1; i <= vs.nsect; ++i) {
    const i64 p = vs.nrsect(nrsect_variance, i);
    if (p >= 1 && p <= vs.ngamma) out.push_back({p, "Variance " + std::to_string(i)});
  }
  for (i64 j = 1; j <= vs.nstruc; ++j) {
    if (vs.struc(struc_nparam, j) == 0 || is_fixed_trait_identity(vs, j)) continue;
    const i64 first = vs.struc(struc_first, j);
    for (i64 k = first; k < first + vs.struc(struc_nparam, j); ++k) {
      if (k < 1 || k > vs.ngamma) continue;
      const i64 m = k - first + 1;
      std::string label;
      if (vs.struc(struc_term_factor, j) > 0 && vs.struc(struc_factor, j) > 0) {
        label = trimmed_name(core, vs.struc(struc_term_factor, j)) + ";" +
                trimmed_name(core, vs.struc(struc_factor, j)) + "_" + std::to_string(m);
      } else if (esv) {
        label = "units.us_" + std::to_string(m);
      } else {
        label = "STRUCTURE_" + std::to_string(j) + "_" + std::to_string(m);
      }
      out.push_back({k, std::move(label)});
    }
  }
  return out;
}

// Structures whose factored values a mode-4 file restarts.
void mark_restarted_structures(Variance_structure_tables& vs) {
  for (i64 j = 1; j <= vs.nstruc; ++j) {
    const i64 c = vs.struc(struc_class, j);
    if (variance_class(c).values_factored) vs.struc(struc_fa_flag, j) = 1;
  }
}

void write_header(std::string_view ext, const std::string& response) {
  const std::string e(ext);
  fu_write_formatted(unit_parameter_file, "(a, /, a, i2, a, 7(/, a))",
                     {"# This ." + e + " file is a mechanism for resetting initial parameter values",
                      std::string("# by changing the values here and rerunning the job with !CONTINUE"),
                      static_cast<i64>(ext == "tsv" ? 2 : 3), std::string("."),
                      std::string("# You may not change values in the first 3 fields"),
                      std::string("#         or RP fields where RP_GN is negative."), std::string("#"),
                      "Response " + response, std::string("# Fields are:"),
                      std::string("# GN, Term, Type, PSpace, Initial_value, RP_GN, RP_scale."), std::string("#")});
}

void write_legend() {
  fu_write_formatted(unit_parameter_file, "(a, 9(/, a))",
                     {std::string("#"), std::string("# Valid values for Pspace are F, P, U and maybe Z."),
                      std::string("#"), std::string("# RP_GN and RP_scale define simple parameter relationships;"),
                      std::string("# RP_GN links related parameters by the first GN number;"),
                      std::string("# RP_scale must be 1.0 for the first parameter in the set and"),
                      std::string("# otherwise specifies the size relative to the first parameter."),
                      std::string("# Multivalue RP_scale parameters may not be altered here."), std::string("#"),
                      std::string("# Notice that this file is overwritten if not being read.")});
}

void l_write(const Restart_view& core, const Expected& e, bool esv) {
  Variance_structure_tables& vs = core.vstructs;
  const i64 k = e.k;
  if (vs.gtype(k) < 2) vs.gtype(k) = gtype_variance;
  const std::string t(1, type_letter(vs.gtype(k)));
  const std::string c(1, tsv_pspace_letter(vs.gcon(k)));
  if (esv) {
    fu_write_formatted(unit_parameter_file, "('\"', a, '\", ', i4, ', ', a1, ', ', a1, ', ', g16.8)",
                       {e.label, k, t, c, vs.gammas(k)});
    return;
  }
  const i64 link = vs.glink(k);
  i64 h = 0;
  if (link > 0) h = core.restart.relationship_flag;
  if (link < 0) h = static_cast<i64>(gmcon_at(vs, vs.ngamma + 1));
  constexpr std::string_view head = "(i4, ', \"', a, '\", ', a1, ', ', a1, ', ', g16.8, ', ', i4, ', ', ";
  if (link == 0 || h == 0) {
    fu_write_formatted(unit_parameter_file, std::string(head) + "i4, 100f8.4)", {k, e.label, t, c, vs.gammas(k), k, i64{1}});
    return;
  }
  std::vector<Fortran_value> items{k, e.label, t, c, vs.gammas(k), link};
  if (h == 1) {
    items.emplace_back(gmcon_at(vs, k));
  } else {
    const i64 width = h / 1000;
    i64 m = 0;
    for (i64 j = 1; j < k; ++j)
      if (vs.glink(j) == link) ++m;
    for (i64 x = 0; x < width; ++x) items.emplace_back(gmcon_at(vs, vs.ngamma + 2 + width * m + x));
  }
  fu_write_formatted(unit_parameter_file, std::string(head) + "100f8.4)", items);
}

// The reader's working copy: applied to the fit state only at the end.
struct Reading {
  Array1<double> gammas;
  Array1<i64> gcon;
  Array1<i64> glink;
  Array1<double> gmcon;
  i64 q = 0;
  i64 changed_codes = 0;
  bool relationship_changed = false;
  i64 v = 0;
  bool failed = false;
  bool foreign = false;
};

void parse_failure(Error_handler& errh, std::string_view file, std::string_view read, std::string_view expected) {
  eht_add(errh, {.message = "failed to parse .tsv/.msv file " + std::string(without_trailing_blanks(file)),
                 .etype = etype_error,
                 .terminate = true});
  eht_add(errh, std::string(without_trailing_blanks(read)) + " cf " + std::string(expected), etype_continuation);
}

// The .esv label test. A file label may write "," as "|" and leave out a
// "0" that follows it (".5" for "0.5"): each "|" in turn reads as ",", the
// text up to it must agree with the expected label, and a "0" that the
// expected label has next is put back when the file's next character is the
// one after that "0". The label then fits when it is the expected one; an
// expected "units.us_<m>" takes any "units.us(...)" label; a structure label
// "<term>;<function>_<m>" whose term the file gives shorter (its ";" earlier)
// fits when the file's term begins the expected one and the texts after the
// ";" agree.
bool esv_label_fits(std::string label, std::string_view expected) {
  // Character i (0-based) of a text, blank past its end, as a fixed-length
  // text reads.
  const auto at = [](std::string_view t, std::size_t i) { return i < t.size() ? t[i] : ' '; };
  const auto same_upto = [&](std::string_view a, std::string_view b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (at(a, i) != at(b, i)) return false;
    return true;
  };
  for (std::size_t p = label.find('|'); p != std::string::npos; p = label.find('|', p + 1)) {
    label[p] = ',';
    if (!same_upto(label, expected, p + 1)) return false;
    if (at(expected, p + 1) == '0' && at(label, p + 1) == at(expected, p + 2)) label.insert(p + 1, 1, '0');
  }
  if (without_trailing_blanks(label) == without_trailing_blanks(expected)) return true;
  if (expected.starts_with("units.us_")) return label.starts_with("units.us(");
  const std::size_t pf = label.find(';');
  const std::size_t pe = expected.find(';');
  // A term left out altogether (";" first) does not name one.
  if (pf == std::string::npos || pe == std::string::npos || pf == 0 || pf >= pe) return false;
  return same_upto(label, expected, pf) &&
         without_trailing_blanks(std::string_view(label).substr(pf + 1)) ==
             without_trailing_blanks(expected.substr(pe + 1));
}

struct Reader {
  Error_handler& errh;
  const Restart_view& core;
  std::string_view file;
  bool tsv;
  bool esv;
  Reading& w;
  bool rewound = false;

  // True when the line is a "Response" line; a response that is not the
  // fit's marks the file foreign.
  bool response_line(const std::string& line) {
    if (!line.starts_with("Response ")) return false;
    const std::string own(without_trailing_blanks(response_name(core)));
    const std::string theirs(without_trailing_blanks(line.substr(9, std::min<std::size_t>(51, line.size() - 9))));
    std::string lead = theirs;
    lead.erase(0, lead.find_first_not_of(' ') == std::string::npos ? lead.size() : lead.find_first_not_of(' '));
    if (lead != own) {
      eht_add(errh, "ignoring initial parameter values from ESV/MSV/TSV file, it pertains to " + lead +
                        " rather than " + own,
              etype_notice);
      w.foreign = true;
    }
    return true;
  }

  void apply(i64 k, const std::optional<std::string>& letter, double x, i64 r, double s, const std::string& g) {
    const i64 c = (letter && letter->size() == 1 && tsv_read_letters.find((*letter)[0]) != std::string_view::npos)
                      ? static_cast<i64>(tsv_read_letters.find((*letter)[0])) + 1
                      : 0;
    if (c >= 1 && c != w.gcon(k)) {
      ++w.changed_codes;
      w.gcon(k) = c;
    }
    if (std::abs(x - w.gammas(k)) > tsv_value_tolerance) w.gammas(k) = x;
    if (r <= 0) {
      if (w.glink(k) > 0 && r != w.glink(k)) {
        w.relationship_changed = true;
        w.gmcon(k) = 0.0;
        w.glink(k) = 0;
      }
      return;
    }
    if (w.q == 0) {
      if (w.v != 0) {
        eht_add(errh, "Failed parsing .tsv " + padded(g, 96).substr(0, 96), etype_error);
        w.failed = true;
      } else {
        w.q = 1;
      }
    }
    w.gmcon(k) = s == 0.0 ? 1.0 : s;
    if (w.glink(k) != r) w.relationship_changed = true;
    w.glink(k) = r;
  }

  // One expected parameter line; false ends the reading.
  bool l_read(const Expected& e) {
    i64 skipped = 0;
    rewound = false;  // the search for one parameter may wrap round once
    std::string line;
    for (;;) {
      const Line_read st = read_line(unit_parameter_file, line, true, true);
      if (st != Line_read::ok) {
        if (esv && st == Line_read::end && !rewound) {
          rewound = true;
          fu_rewind(unit_parameter_file);
          continue;
        }
        parse_failure(errh, file, st == Line_read::bad ? "(a line that is not text)" : "", e.label);
        return false;
      }
      if (response_line(line)) {
        if (w.foreign) return false;
        continue;
      }
      const auto items = list_items(line);
      if (esv) {
        i64 j = 0;
        double x = 0.0;
        if (items.size() < 5 || !items[0] || !to_integer(items[1], j) || !to_real(items[4], x)) {
          if (!rewound) {
            rewound = true;
            fu_rewind(unit_parameter_file);
            continue;
          }
          parse_failure(errh, file, line, e.label);
          return false;
        }
        if (!esv_label_fits(*items[0], e.label)) {
          if (++skipped > esv_skip_limit) {
            parse_failure(errh, file, *items[0], e.label);
            return false;
          }
          continue;
        }
        apply(e.k, items[3], x, 0, 1.0, *items[0]);
        return true;
      }
      i64 j = 0, r = 0;
      double x = 0.0, s = 0.0;
      if (items.size() < 7 || !to_integer(items[0], j) || !items[1] || !to_real(items[4], x) ||
          !to_integer(items[5], r) || !to_real(items[6], s)) {
        parse_failure(errh, file, items.size() >= 2 && items[1] ? *items[1] : line, e.label);
        return false;
      }
      const std::string g = items[1]->size() > 96 ? items[1]->substr(0, 96) : *items[1];
      if (r < 0 && w.v == 0) w.v = -1;
      if (j != e.k || std::string(without_trailing_blanks(g)) != e.label) {
        eht_add(errh, {.message = "invalid .tsv/.msv file line: expecting parameter " + std::to_string(e.k) +
                                  " labelled " + e.label + ", found " + std::string(without_trailing_blanks(g)),
                       .etype = etype_error,
                       .terminate = true});
        return false;
      }
      apply(e.k, items[3], x, r, s, g);
      return !w.failed;
    }
  }
};

// The links left by the file: a parameter linked only to itself is unlinked,
// the head of a set keeps scale 1; a link forward or to a parameter that is
// not the head of its set is a fault.
bool check_relationships(Error_handler& errh, Reading& w, i64 ngamma) {
  bool ok = true;
  for (i64 i = 1; i <= ngamma; ++i) {
    const i64 g = w.glink(i);
    if (g == i) {
      bool others = false;
      for (i64 j = 1; j <= ngamma && !others; ++j) others = j != i && w.glink(j) == i;
      if (others) {
        w.gmcon(i) = 1.0;
      } else {
        w.glink(i) = 0;
        w.gmcon(i) = 0.0;
      }
    } else if (g > i || (g > 0 && g < i && w.glink(g) != g)) {
      eht_add(errh, "fault in Gamma constraints for parameter " + std::to_string(i) +
                        ", relationships must be defined relative to parameter " + std::to_string(g),
              etype_error);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

void tsvio_write(Error_handler& errh, const Communication& comm, const Restart_view& core, const Tsvio_args& a) {
  Frame frame(errh, "TSVIO_WRITE");
  if (a.mode != tsv_mode_tsv_write && a.mode != tsv_mode_msv_write && a.mode != tsv_mode_msv_or_esv) {
    eht_add(errh, {.message = "unexpected value for IOP", .etype = etype_internal, .iv = a.mode});
    return;
  }
  if (!comm.output_to_file) return;
  const std::string base = restart_output_base(core);
  const bool esv = a.mode == tsv_mode_msv_or_esv && ends_with_esv(a.file_name);
  const std::string ext = a.mode == tsv_mode_tsv_write ? "tsv" : (esv ? "esv" : "msv");
  const std::string name = base + "." + ext;
  if (a.mode == tsv_mode_msv_write && fu_is_open(unit_parameter_file)) {
    fu_rewind(unit_parameter_file);
  } else if (fu_open(unit_parameter_file, {.file = name, .status = "replace", .form = "formatted"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + name, .etype = etype_error, .terminate = true});
    return;
  }
  if (a.mode == tsv_mode_msv_or_esv) mark_restarted_structures(core.vstructs);
  if (a.mode != tsv_mode_msv_or_esv) write_header(ext, response_name(core));
  for (const Expected& e : expected_lines(core, esv)) l_write(core, e, esv);
  write_legend();
  if (a.mode == tsv_mode_msv_write) {
    fu_flush(unit_parameter_file);
  } else {
    fu_close(unit_parameter_file);
  }
}

void tsvio_read(Error_handler& errh, const Communication& comm, const Restart_view& core, const Tsvio_args& a) {
  Frame frame(errh, "TSVIO_READ");
  if (a.mode != tsv_mode_tsv_read && a.mode != tsv_mode_msv_or_esv) {
    eht_add(errh, {.message = "unexpected value for IOP", .etype = etype_internal, .iv = a.mode});
    return;
  }
  if (!comm.output_to_file) return;
  Variance_structure_tables& vs = core.vstructs;
  const std::string file(without_trailing_blanks(a.file_name));
  const bool esv = a.mode == tsv_mode_msv_or_esv && ends_with_esv(file);
  const bool tsv = a.mode == tsv_mode_tsv_read;
  if (fu_open(unit_parameter_file, {.file = file, .status = "old", .form = "formatted", .action = "read"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .terminate = true});
    return;
  }
  Unit_guard guard(unit_parameter_file);
  Reading w{.gammas = vs.gammas, .gcon = vs.gcon, .glink = vs.glink, .q = core.restart.relationship_flag};
  w.gmcon = vs.gmcon;
  if (!gmcon_reserve(w.gmcon, vs.ngamma + 1)) {
    eht_add_alloc_fail(errh, vs.ngamma + 1);
    return;
  }
  Reader reader{.errh = errh, .core = core, .file = file, .tsv = tsv, .esv = esv, .w = w};
  for (const Expected& e : expected_lines(core, esv)) {
    if (!reader.l_read(e)) break;
  }
  if (w.foreign || errh.terminate || w.failed) return;
  std::string notice = "restart values taken from " + file;
  if (tsv && w.changed_codes >= 1)
    notice += " and " + std::to_string(w.changed_codes) + " parameter constraint codes were changed";
  if (w.v == -1 && w.q == 1) {
    eht_add(errh, "Illegal modifed .tsv/.rsv file; VCM constraints present.", etype_error);
    return;
  }
  if (w.relationship_changed && !check_relationships(errh, w, vs.ngamma)) return;
  eht_add(errh, notice, etype_notice);
  vs.gammas = std::move(w.gammas);
  vs.gcon = std::move(w.gcon);
  vs.glink = std::move(w.glink);
  vs.gmcon = std::move(w.gmcon);
  core.restart.relationship_flag = w.q;
  if (a.mode == tsv_mode_msv_or_esv) mark_restarted_structures(vs);
}

}  // namespace tarvex
