// aidcon_retrieve: the restart file of an earlier run (open on unit 16) back
// into the fit state. The file must belong to the same response and to the
// current layout; the residual sections and their structures are taken block
// by block when the counts agree, and each saved model term is matched by
// name against the current terms, its structure blocks copied or converted
// (convert_restart_values). Files of the older layouts (versions 0 to 2)
// carry the values on the block and term lines and no letters or links; only
// their values are taken. A problem ends the reading with a notice: values
// already taken stay, and the fit goes on from them. The equation order of
// the earlier run comes from its .veo file (unit 17) when that file was
// written for this very model, so the continued fit need not order again.
#include <algorithm>
#include <cmath>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_parameters/restart_files.hpp"
#include "variance_parameters/restart_files_internal.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using namespace restart_detail;

// The largest block a restart file may announce; a larger count is damage.
constexpr i64 max_block_values = 1000000;
constexpr std::string_view rsv_letters = "PZUF";

std::string trim(std::string_view t) {
  const std::string_view r = without_trailing_blanks(t);
  const std::size_t b = r.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(r.substr(b));
}

// Fortran INDEX: the 1-based position of `what` in `text`, 0 when absent, 1
// for an empty `what`.
i64 index_of(std::string_view text, std::string_view what) {
  const std::size_t p = text.find(what);
  return p == std::string_view::npos ? 0 : static_cast<i64>(p) + 1;
}

// One part of a saved term name without its variance-function wrapper:
// fa(Site, 2) gives Site, us(Trait) gives Trait.
std::string l_strpstrg(const std::string& part) {
  const std::size_t open = part.find('(');
  if (open == std::string::npos) return part;
  const std::string padded_part = padded(part, part.size() + 2);
  std::size_t close = padded_part.find(")  ", open);
  if (close == std::string::npos) close = padded_part.size();
  std::string inner = padded_part.substr(open + 1, close - open - 1);
  const std::size_t comma = inner.find(',');
  const std::size_t first_close = inner.find(')');
  if (comma != std::string::npos && (first_close == std::string::npos || comma > first_close)) inner.resize(comma);
  return trim(inner);
}

// An interaction separator of a term name: the host writes ":" (a:b), the
// older text form ".".
bool is_separator(char ch) { return ch == '.' || ch == ':'; }

// The 1-based position of the first separator followed by `what`, 0 when none.
i64 index_after_separator(std::string_view text, std::string_view what) {
  for (std::size_t p = 0; p + 1 < text.size(); ++p)
    if (is_separator(text[p]) && text.substr(p + 1).starts_with(what)) return static_cast<i64>(p) + 1;
  return 0;
}

// The parts of a saved name split at the separators that stand outside
// parentheses: before the first, between the first and second, after the second.
void l_parsestrg(const std::string& s, std::string& a, std::string& b, std::string& c) {
  std::vector<std::size_t> points;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')') --depth;
    if (is_separator(s[i]) && depth == 0) points.push_back(i);
  }
  a = b = c = std::string();
  if (points.empty()) {
    a = s;
  } else if (points.size() == 1) {
    a = s.substr(0, points[0]);
    b = s.substr(points[0] + 1);
  } else {
    a = s.substr(0, points[0]);
    b = s.substr(points[0] + 1, points[1] - points[0] - 1);
    c = s.substr(points[1] + 1);
  }
  a = l_strpstrg(trim(a));
  b = l_strpstrg(trim(b));
  c = l_strpstrg(trim(c));
}

struct Retrieve {
  Error_handler& errh;
  const Restart_view& core;
  Variance_structure_tables& vs;
  std::string file;
  std::string S;  // the saved term name being read
  Array1<double> W;
  i64 guard = 0;
  bool stop = false;
  i64 values_taken = 0;  // saved values put into the current parameters
  // Layout version of the file: 3 has separate parameter lines with letters
  // and links; 0 to 2 carry the values on the block and term lines.
  i64 version = rsv_layout_version;

  void failed_to_read() {
    eht_add(errh, "failed to read .rsv file " + (trim(S).empty() ? file : trim(S)), etype_notice);
    stop = true;
  }

  // True when a "Response" line names the fit's response.
  bool l_same_response(const std::string& line) {
    const std::string own = trim(response_name(core));
    const std::string theirs = trim(line.size() > 9 ? line.substr(9, std::min<std::size_t>(51, line.size() - 9)) : "");
    if (own == theirs) return true;
    eht_add(errh,
            "ignoring initial parameter values from .rsv file, it pertains to " + theirs + " rather than " + own,
            etype_notice);
    stop = true;
    return false;
  }

  Line_read next(std::string& line) { return read_line(unit_rsv, line, true, true); }

  bool reserve_w(i64 n) {
    if (W.allocated() && W.size() >= n + 1) return true;
    if (!W.try_allocate(1, n + 1, 0.0)) {
      eht_add_alloc_fail(errh, n + 1);
      stop = true;
      return false;
    }
    return true;
  }

  // False (and the reading ends) for a value too large to be a variance
  // parameter of data on a sensible scale.
  bool plausible(double x) {
    if (x <= rsv_implausible_value) return true;
    eht_add(errh, "Implausible variance parameter value (" + fformat("(E12.4)", {x}) + " in .rsv file " + trim(S),
            etype_warning);
    eht_add(errh,
            "input from .rsv is aborted. If the value is reasonable, given the scale of the data, rescale the "
            "data values and restart",
            etype_continuation);
    stop = true;
    return false;
  }

  // Reads `count` parameter lines into W; with first >= 1 reports constraint
  // letters that differ and takes the saved links for first.. .
  bool l_getgamma(i64 count, i64 first) {
    if (!reserve_w(count)) return false;
    for (i64 e = 1; e <= count; ++e) {
      std::string line;
      if (next(line) != Line_read::ok) {
        failed_to_read();
        return false;
      }
      const auto items = list_items(line);
      i64 j = 0, r = 0;
      double x = 0.0, s = 0.0;
      if (items.size() < 6 || !to_integer(items[0], j) || !to_real(items[3], x) || !to_integer(items[4], r) ||
          !to_real(items[5], s)) {
        failed_to_read();
        return false;
      }
      W(e) = x;
      if (!plausible(x)) return false;
      if (first < 1) continue;
      const i64 t = first + e - 1;
      if (t > vs.ngamma) continue;
      const std::string letter = items[2] ? *items[2] : std::string();
      const std::size_t xpos = letter.size() == 1 ? rsv_letters.find(letter[0]) : std::string_view::npos;
      if (xpos != std::string_view::npos && static_cast<i64>(xpos) + 1 != vs.gcon(t) && vs.gcon(t) <= gcon_fixed) {
        eht_add(errh,
                std::string("Parameter constraint difference in .rsv file: ") + get_constraint_flag(vs.gcon(t)) +
                    " ==> " + letter,
                etype_notice);
        eht_add(errh, "Use .msv/.tsv to reset parameter constraints.", etype_notice);
      }
      if (guard == -1) continue;
      if (r >= 1 || (r <= 0 && vs.glink(t) >= 1)) {
        const i64 link = t + r - j;
        // A link must name a parameter of this fit (or none).
        if (link < 0 || link > vs.ngamma || !gmcon_reserve(vs.gmcon, vs.ngamma + 1)) {
          failed_to_read();
          return false;
        }
        vs.glink(t) = link;
        vs.gmcon(t) = s;
        if (link < first || link >= first + count)
          eht_add(errh, " Possible VCC/VCM constraint problem parsing .rsv file: " + trim(S), etype_warning);
      }
    }
    return true;
  }

  // A structure line: label, order, count, class. False ends the reading.
  bool structure_line(i64& o, i64& n, i64& cls) {
    std::string line;
    if (next(line) != Line_read::ok) {
      failed_to_read();
      return false;
    }
    const auto items = list_items(line);
    if (items.size() < 4 || !to_integer(items[1], o) || !to_integer(items[2], n) || !to_integer(items[3], cls) ||
        n < 0 || n > max_block_values) {
      failed_to_read();
      return false;
    }
    return true;
  }

  // A section or structure line of an older layout with its values: label,
  // three integers a, b, c, then `count` values into W (count < 0: b values,
  // the structure's parameter count). Version 2 reads them list-directed (the
  // values may run on over the next lines); versions 1 and 0 in their fixed
  // formats, with 5 and 4 values on the line and 8 and 6 on each line after.
  bool old_block_line(i64& a, i64& b, i64& c, i64 count) {
    std::string line;
    if (next(line) != Line_read::ok) {
      failed_to_read();
      return false;
    }
    i64 n = 0;
    std::vector<double> values;
    if (version == 2) {
      auto items = list_items(line);
      if (items.size() < 4 || !to_integer(items[1], a) || !to_integer(items[2], b) || !to_integer(items[3], c)) {
        failed_to_read();
        return false;
      }
      n = count < 0 ? b : count;
      if (n < 0 || n > max_block_values) {
        failed_to_read();
        return false;
      }
      items.erase(items.begin(), items.begin() + 4);
      while (static_cast<i64>(items.size()) < n) {
        if (next(line) != Line_read::ok) {
          failed_to_read();
          return false;
        }
        auto more = list_items(line);
        if (more.empty()) {
          failed_to_read();
          return false;
        }
        items.insert(items.end(), more.begin(), more.end());
      }
      for (i64 e = 0; e < n; ++e) {
        double x = 0.0;
        if (!to_real(items[static_cast<std::size_t>(e)], x)) {
          failed_to_read();
          return false;
        }
        values.push_back(x);
      }
    } else {
      const bool v1 = version == 1;
      const Read_result head = fortran_read(v1 ? "(a18, i8, 2i5, 2x, 5g12.5)" : "(a18, i8, 2i5, 4g13.6)", line);
      const std::size_t on_line = v1 ? 5 : 4;
      if (!head.ok || head.values.size() < 4 + on_line) {
        failed_to_read();
        return false;
      }
      a = std::get<std::int64_t>(head.values[1]);
      b = std::get<std::int64_t>(head.values[2]);
      c = std::get<std::int64_t>(head.values[3]);
      n = count < 0 ? b : count;
      if (n < 0 || n > max_block_values) {
        failed_to_read();
        return false;
      }
      for (std::size_t i = 0; i < on_line && static_cast<i64>(values.size()) < n; ++i)
        values.push_back(std::get<double>(head.values[4 + i]));
      while (static_cast<i64>(values.size()) < n) {
        if (next(line) != Line_read::ok) {
          failed_to_read();
          return false;
        }
        const Read_result more = fortran_read(v1 ? "(8g12.5)" : "(6g13.6)", line);
        if (!more.ok) {
          failed_to_read();
          return false;
        }
        for (std::size_t i = 0; i < more.values.size() && static_cast<i64>(values.size()) < n; ++i)
          values.push_back(std::get<double>(more.values[i]));
      }
    }
    if (!reserve_w(n)) return false;
    for (i64 e = 1; e <= n; ++e) {
      W(e) = values[static_cast<std::size_t>(e - 1)];
      if (!plausible(W(e))) return false;
    }
    return true;
  }

  // One structure block into W(1..n): its line (label, order, count, class)
  // and its values. In the current layout the saved letters and links go to
  // the current parameters from first_for(order, count, class) on (0: none).
  template <class First>
  bool read_block(i64& o, i64& n, i64& cls, First first_for) {
    if (version != rsv_layout_version) return old_block_line(o, n, cls, -1);
    return structure_line(o, n, cls) && l_getgamma(n, first_for(o, n, cls));
  }

  bool column_ok(i64 c) const { return c >= 1 && c <= vs.nstruc; }

  void sections() {
    for (i64 k = 1; k <= vs.nsect && !stop; ++k) {
      const i64 p = vs.nrsect(nrsect_variance, k);
      if (!reserve_w(1)) return;
      W(1) = p >= 1 && p <= vs.ngamma ? vs.gammas(p) : 0.0;
      if (version == rsv_layout_version) {
        std::string line;
        i64 number = 0;
        if (next(line) != Line_read::ok || list_items(line).size() < 4 || !to_integer(list_items(line)[1], number)) {
          failed_to_read();
          return;
        }
        if (!l_getgamma(1, p >= 1 && p <= vs.ngamma ? p : 0)) return;
      } else {
        i64 number = 0, a = 0, b = 0;
        if (!old_block_line(number, a, b, 1)) return;
      }
      if (p >= 1 && p <= vs.ngamma && vs.gcon(p) != gcon_fixed) {
        vs.gammas(p) = W(1);
        ++values_taken;
      }
      for (i64 r = 1; r <= vs.nspat; ++r) {
        const i64 c = vs.nrsect(nrsect_first_structure, k) + r - 1;
        i64 o = 0, n = 0, cls = 0;
        const auto same_structure = [&](i64 order, i64 cl) {
          return column_ok(c) && vs.struc(struc_order, c) == order && vs.struc(struc_class, c) == cl;
        };
        const auto first_for = [&](i64 order, i64, i64 cl) {
          return same_structure(order, cl) ? vs.struc(struc_first, c) : i64{0};
        };
        if (!read_block(o, n, cls, first_for)) return;
        const bool same = same_structure(o, cls);
        const i64 first = same ? vs.struc(struc_first, c) : 0;
        if (same && n <= vs.struc(struc_nparam, c)) {
          for (i64 e = 1; e <= n; ++e) {
            const i64 t = first + e - 1;
            if (t >= 1 && t <= vs.ngamma && vs.gcon(t) != gcon_fixed) {
              vs.gammas(t) = W(e);
              ++values_taken;
            }
          }
          if (n < vs.struc(struc_nparam, c) && variance_class(cls).values_factored) vs.struc(struc_fa_flag, c) = 1;
        }
      }
    }
  }

  std::string name_of(i64 i) const { return trim(factor_name(core, core.terms.neword(i))); }

  // The current term the saved name S stands for, 0 when none; `from` is the
  // first term tried.
  i64 match(i64 from) const {
    const std::string s = trim(S);
    std::string a, b, c;
    l_parsestrg(s, a, b, c);
    const i64 nfactp = std::min({core.terms.nfactp, core.terms.neword.ubound(), vs.tyfact.ubound()});
    i64 x = 0;
    if (s.starts_with("xfa") || s.starts_with("rr")) {
      x = 1;
    } else if (index_after_separator(s, "rr") > 0) {
      x = index_after_separator(s, "rr");
    } else {
      x = index_after_separator(s, "xfa");
    }
    for (i64 i = std::max<i64>(from, 1); i <= nfactp; ++i) {
      const std::string name = name_of(i);
      if (s == name) return i;
      const i64 pa = index_of(name, a);
      if (pa == 0) continue;
      i64 pb = 0;
      if (!b.empty()) {
        const std::size_t found = name.find(b, static_cast<std::size_t>(pa));
        if (found == std::string::npos) continue;
        pb = static_cast<i64>(found) + 1;
      }
      if (!c.empty() && index_of(name, c) == pb) continue;
      bool dropped = false;
      for (i64 j = i + 1; j <= nfactp && !dropped; ++j) {
        const std::string later = name_of(j);
        if (s == later) {
          dropped = true;
          break;
        }
        const auto ux = static_cast<std::size_t>(x + 1);
        if (s.size() < ux || later.size() < ux || s.compare(0, ux, later, 0, ux) != 0) continue;
        const std::size_t ps = s.find('(', static_cast<std::size_t>(x));
        const std::size_t pl = later.find('(', static_cast<std::size_t>(x));
        if (ps != std::string::npos && pl != std::string::npos && s.substr(ps + 1) == later.substr(pl + 1))
          dropped = true;
      }
      if (!dropped) return i;
    }
    return 0;
  }

  // Reads and drops q structure blocks.
  bool drop_blocks(i64 q) {
    for (i64 r = 1; r <= q; ++r) {
      i64 o = 0, n = 0, cls = 0;
      if (!read_block(o, n, cls, [](i64, i64, i64) { return i64{0}; })) return false;
    }
    return true;
  }

  void terms() {
    for (bool first_line = true;; first_line = false) {
      std::string line;
      const Line_read st = next(line);
      if (st == Line_read::end) {
        // A restored order with no term values to follow: the step size of
        // the continued fit is its square root, taken once for this reading
        // (a negative setting has none and is left as it is).
        if (first_line && order_restored && core.step_size > 0.0) core.step_size = std::sqrt(core.step_size);
        return;
      }
      if (st == Line_read::bad) return failed_to_read();
      const std::string_view format = version >= 2   ? "(a32, i7, 2i5, 1x, g14.6)"
                                      : version == 1 ? "(a32, i7, 2i5, 1x, g12.5)"
                                                     : "(a20, i6, 2i5, g13.6)";
      const Read_result rr = fortran_read(format, line);
      if (!rr.ok || rr.values.size() < 5) return failed_to_read();
      S = std::get<std::string>(rr.values[0]);
      const i64 q = std::get<std::int64_t>(rr.values[1]);
      const i64 f = std::get<std::int64_t>(rr.values[2]);
      if (q < 0 || q > max_block_values) return failed_to_read();
      if (f == 1) {
        if (version == rsv_layout_version) {
          if (!l_getgamma(1, 0)) return;
        } else {
          // Older layouts carry the term's value on its line.
          if (!reserve_w(1)) return;
          W(1) = std::get<double>(rr.values[4]);
          if (!plausible(W(1))) return;
        }
      }
      // Every term is tried, from the first: a term without a variance
      // parameter is passed over below, so the search needs no start of its
      // own (the first free parameter position is no term number, and
      // starting there skipped the structured terms of the model).
      i64 from = 1;
      bool matched = false;
      i64 took = 0;
      for (;;) {
        const i64 i = match(from);
        if (i == 0) break;
        const i64 t = vs.tyfact(i);
        if (t >= 1 && t <= tyfact_structure_unit && f == 1) {
          if (t <= vs.ngamma) {
            vs.gammas(t) = W(1);
            if (W(1) == 0.0) vs.gcon(t) = gcon_boundary;
            ++took;
          }
          matched = true;
          break;
        }
        if (t > tyfact_structure_unit) {
          matched = true;
          if (f != 1 && !structure_blocks(t, q, took)) return;
          break;
        }
        from = i + 1;
      }
      if (!matched && f == 0 && !drop_blocks(q)) return;
      values_taken += took;
      if (took == 0) {
        eht_add(errh,
                "restart values of " + trim(S) +
                    (matched ? " not taken: its saved variance model does not convert to the current one"
                             : " not taken: no term of this model matches it"),
                etype_notice);
      }
      if (stop) return;
    }
  }

  // The q saved blocks of a matched structured term t; blocks beyond the
  // term's own structures are read and dropped.
  bool structure_blocks(i64 t, i64 q, i64& took) {
    const i64 own = t / tyfact_structure_unit;
    for (i64 r = 1; r <= q; ++r) {
      const i64 c = t % tyfact_structure_unit + r - 1;
      i64 o = 0, n = 0, cls = 0;
      const bool mine = r <= own && column_ok(c);
      const auto first_for = [&](i64, i64 count, i64) {
        return (mine && count >= 1 && count <= vs.struc(struc_nparam, c)) ? vs.struc(struc_first, c) : i64{0};
      };
      if (!read_block(o, n, cls, first_for)) return false;
      if (mine && q == own) {
        if (convert_restart_values(errh, core, c, {.order = o, .count = n, .vclass = cls, .values = &W})) ++took;
        if (errh.terminate) return false;
      }
    }
    return true;
  }

  // The equation order of the run that wrote the restart file, from the
  // .veo file on unit 17. It is taken only when the file was written for this
  // very model (counts, level counts, term order and structures agree, in the
  // writer's layout) and its order is a permutation of the equations: a
  // foreign, damaged or truncated file must never give a wrong order.
  // Otherwise nothing changes: the unit is rewound, the fit's identity-order marker is 0, the order
  // is computed afresh and the first save writes the file again.
  bool order_restored = false;

  // The next record of unit 17 as exactly n 8-byte integers.
  static bool veo_record(std::size_t n, std::vector<i64>& values) {
    std::vector<std::uint8_t> payload;
    if (fu_read_record(unit_veo_file, payload) != fu_ok || payload.size() != 8 * n) return false;
    Fu_record_reader r(payload);
    values.assign(n, 0);
    for (i64& v : values)
      if (!r.get_i64(v)) return false;
    return true;
  }

  // Reads the file into `order`; false at the first disagreement.
  bool veo_matches(i64 neq, Array2<i64>& order) {
    if (fu_rewind(unit_veo_file) != fu_ok) return false;
    const std::vector<std::vector<i64>> expected = veo_identification(core, neq, 0);
    std::vector<i64> values;
    for (std::size_t r = 0; r < expected.size(); ++r) {
      if (!veo_record(expected[r].size(), values)) return false;
      // The third count is the identity-order marker of the writing run, not an identification.
      if (r == 0) values[2] = 0;
      if (values != expected[r]) return false;
    }
    // Row 1: the term of each equation, the response's equation first.
    const Array1<i64>& sizes = core.layout.term_sizes;
    const i64 nfactp = core.terms.nfactp;
    if (nfactp > 0 && (!sizes.allocated() || sizes.lbound() > 1 || sizes.ubound() < nfactp)) return false;
    i64 p = 1;
    order(1, 1) = 0;
    for (i64 l = 1; l <= nfactp; ++l) {
      if (sizes(l) < 0 || sizes(l) > neq - p) return false;
      for (i64 e = 1; e <= sizes(l); ++e) order(1, ++p) = l;
    }
    if (p != neq) return false;
    // Row 2: each equation exactly once, the dense leading equations in
    // their own places (every order keeps them there; the absorption takes
    // positions 1..NEQD as the dense block).
    const i64 neqd = std::max<i64>(core.layout.dense_end, 1);
    std::vector<bool> seen(static_cast<std::size_t>(neq) + 1, false);
    for (i64 first = 1; first <= neq; first += veo_record_values) {
      const i64 n = std::min(neq, first + veo_record_values - 1) - first + 1;
      if (!veo_record(static_cast<std::size_t>(n), values)) return false;
      for (i64 i = 0; i < n; ++i) {
        const i64 e = values[static_cast<std::size_t>(i)];
        if (e < 1 || e > neq || seen[static_cast<std::size_t>(e)]) return false;
        if ((first + i <= neqd || e <= neqd) && e != first + i) return false;
        seen[static_cast<std::size_t>(e)] = true;
        order(2, first + i) = e;
      }
    }
    return true;
  }

  // c1 and c2 are the restart file's equation and parameter counts.
  void equation_order_from_veo(i64 c1, i64 c2) {
    const i64 neq = core.layout.equation_count;
    if (!fu_is_open(unit_veo_file) || neq < 1 || c1 != neq || c2 != vs.ngamma) return;
    Array2<i64> order;
    if (!order.try_allocate(1, 2, 1, neq, 0)) {
      eht_add_alloc_fail(errh, 2 * neq);
      stop = true;
      return;
    }
    if (!veo_matches(neq, order)) {
      fu_rewind(unit_veo_file);
      core.fit_state.keep_order = 0;
      return;
    }
    core.fit_state.keep_order = neq;
    core.restart.stored_eqorder = std::move(order);
    eht_add(errh, "Equation order retrieved from .veo file.", etype_notice);
    fu_close(unit_veo_file);
    order_restored = true;
  }

  void run() {
    fu_rewind(unit_rsv);
    i64 smallest = 0;
    for (i64 i = 1; i <= vs.ngamma; ++i) smallest = i == 1 ? vs.glink(i) : std::min(smallest, vs.glink(i));
    guard = core.restart.relationship_flag;
    if (guard == 0 && smallest < 0) guard = -1;
    std::string line;
    if (next(line) != Line_read::ok) return failed_to_read();
    if (line.starts_with("Response ")) {
      if (!l_same_response(line)) return;
      if (next(line) != Line_read::ok) return failed_to_read();
    }
    const auto counts = list_items(line);
    i64 c1 = 0, c2 = 0, c3 = 0;
    if (counts.size() < 3 || !to_integer(counts[0], c1) || !to_integer(counts[1], c2) || !to_integer(counts[2], c3))
      return failed_to_read();
    equation_order_from_veo(c1, c2);
    if (stop) return;
    for (;;) {
      const Line_read st = read_line(unit_rsv, line, false, true);
      if (st != Line_read::ok) return failed_to_read();
      if (line.starts_with("Response ")) {
        if (!l_same_response(line)) return;
        continue;
      }
      if (line.starts_with("RSTRUCTURE")) break;
    }
    if (line.size() < 31 || line[30] == ' ') {
      eht_add(errh,
              "The .rsv file is from an older version of Tarvex and is not compatible with this version. It is "
              "ignored.",
              etype_notice);
      return;
    }
    const Read_result hr = fortran_read("(a18, i8, 2i5)", line);
    if (!hr.ok || hr.values.size() < 4) return;
    const i64 nsect = std::get<std::int64_t>(hr.values[1]);
    const i64 nspat = std::get<std::int64_t>(hr.values[2]);
    version = std::get<std::int64_t>(hr.values[3]);
    if (nsect != vs.nsect || nspat != vs.nspat) return;
    if (version < 0 || version > rsv_layout_version) {
      // A layout this version does not know is not guessed at.
      eht_add(errh,
              "The .rsv file is from an older version of Tarvex and is not compatible with this version. It is "
              "ignored.",
              etype_notice);
      return;
    }
    sections();
    if (stop || errh.terminate) return;
    // The notice says values were taken only when some were: at once when
    // the residual sections took some, else after the terms did.
    const bool noticed = values_taken > 0;
    if (noticed) eht_add(errh, "restart values taken from " + file, etype_notice);
    terms();
    if (!noticed && values_taken > 0 && !errh.terminate)
      eht_add(errh, "restart values taken from " + file, etype_notice);
  }
};

}  // namespace

void aidcon_retrieve(Error_handler& errh, const Communication& comm, const Restart_view& core,
                     std::string_view file_name) {
  Frame frame(errh, "AIDCON_RETRIEVE");
  // An order restored by an earlier reading belongs to that reading only.
  core.restart.stored_eqorder.deallocate();
  if (!comm.output_to_file) {
    eht_add(errh, {.message = "attempting to read rsv and / or veo file, but we are not using files",
                   .etype = etype_internal});
    return;
  }
  if (!fu_is_open(unit_rsv)) return;
  Retrieve r{.errh = errh, .core = core, .vs = core.vstructs, .file = trim(file_name)};
  r.run();
}

}  // namespace tarvex
