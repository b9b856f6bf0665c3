// The term set-up's rules for variables read from the data that are not
// factors with counted levels: level conditions, sine, cosine and power
// terms, contrasts, marker columns, the condition kinds of the parser and
// plain covariates (with the response, weights and offset roles). Sets the
// few sizes and slots of these kinds and gives the advisory notices on
// centring and scale, places qtl() terms between their flanking markers
// and checks marker columns against the job's marker data.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "design/aidsum_context.hpp"
#include "model_parsing/text_model.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

constexpr double missing_value = -1e-37;
constexpr std::int64_t code_sin = -16;
constexpr std::int64_t code_cos = -17;
constexpr std::int64_t code_pow = -30;
constexpr std::int64_t code_contrast = -25;
constexpr std::int64_t code_qtl = -26;
constexpr std::int64_t code_grr = -38;
constexpr std::int64_t code_snp = -39;
constexpr std::int64_t code_dominance = 70;  // dominance coding of a group of marker fields
constexpr std::int64_t code_half_sib = -42;
constexpr std::int64_t code_ref_condition = -44;
constexpr std::int64_t pow_square = 2000;
constexpr std::int64_t code_marker_fill = 68;  // transformation filling a group of marker fields

constexpr std::int64_t code_agt = -22;
constexpr std::int64_t code_alt = -23;

// A condition value written as a level name ("at(site,north)", "ge(x,low)"):
// the text after the first comma of the term's name, read as a level of the
// data variable of field f, into FACONST(k); "ge" and "le" conditions move it
// by 1e-5 so that the level itself falls on their side. False when a
// terminating error ended the reading.
bool l_atlev(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t f) {
  Factor_tables& t = c.t();
  const std::string name(without_trailing_blanks(t.facnam.a(k)));
  std::int64_t base = 0;
  for (std::int64_t j = 1; j <= t.nfact && base == 0; ++j)
    if (j != k && t.nlev(j) >= 1 && t.inter(inter_code, j) >= 0 && t.inter(inter_column, j) == f - 1) base = j;
  const std::size_t comma = name.find(',');
  if (!c.field_ok(f) || base == 0 || comma == std::string::npos) {
    eht_add(errh, {.message = "Failed to parse Level Argument in " + name, .etype = etype_error});
    return true;
  }
  std::string line = name.substr(comma + 1) + std::string(20, ' ');
  std::int64_t cursor = 1;
  const Text_level_lookup lookup{c.core.level_labels, c.core.data_fields.fldfac, c.core.sorted_labels};
  const std::int64_t level = tv_levnum(errh, line, cursor, base, t, lookup, static_cast<std::int64_t>(line.size()));
  if (errh.terminate) return false;
  double v = static_cast<double>(level);
  if (name.rfind("ge(", 0) == 0) v -= 1e-5;
  if (name.rfind("le(", 0) == 0) v += 1e-5;
  t.faconst(k) = v;
  return true;
}

// An at(f) term laid out over f's declared levels (no level list given)
// covers levels 1 to N; records at a level beyond N would get no such term
// and the fit would be of another model than the one written. The layout's
// last term stops the job naming what to declare. False when it stopped.
bool l_layout_covers_data(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t f) {
  Factor_tables& t = c.t();
  const std::string name(without_trailing_blanks(t.facnam.a(k)));
  for (const Factor_tables::Level_layout& layout : t.level_layouts) {
    if (layout.term != name || t.inter(inter_argument, k) != layout.levels) continue;
    const std::int64_t in_data = nearest_whole(c.max_non0(f));
    if (in_data <= layout.levels) return true;
    const std::size_t open = name.find('('), comma = name.find(',', open == std::string::npos ? 0 : open);
    const std::string variable =
        open == std::string::npos || comma == std::string::npos ? name : name.substr(open + 1, comma - open - 1);
    const std::string function = open == std::string::npos ? std::string("at") : name.substr(0, open);
    eht_add(errh, {.message = function + "(" + variable + ") was laid out for " + std::to_string(layout.levels) +
                              " levels of " + variable + " (its declared number of levels), but the data hold " +
                              std::to_string(in_data) + ": records at the other levels would have no such term",
                   .etype = etype_error,
                   .terminate = true});
    eht_add(errh,
            "give " + variable + " its number of levels (number_of_levels " + std::to_string(in_data) +
                ") where the variable is defined, or list the levels in the term, " + function + "(" + variable +
                ", [1, 2, ...])",
            etype_continuation);
    return false;
  }
  return true;
}

// The Haldane recombination fraction of a map distance d in Morgans.
double haldane(double d) { return (1.0 - std::exp(-2.0 * d)) / 2.0; }

// The marker map of a marker-fill transformation: its list in TRNVAL at
// position p, a count N followed by the positions of the group's N - 1
// markers in order and the end of the group. Empty when the list is not
// such a map.
std::vector<double> marker_map(const Transformation_program& program, double argument) {
  std::vector<double> map;
  if (!(std::abs(argument) < 9.2e18)) return map;
  const std::int64_t p = std::llround(argument);
  if (p < 1 || p > program.ntrnval || p > program.trnval.ubound()) return map;
  const double count = program.trnval(p);
  if (!(count >= 2.0 && count < 1.0e9)) return map;
  const std::int64_t n = std::llround(count);
  if (p + n > program.ntrnval || p + n > program.trnval.ubound()) return map;
  for (std::int64_t j = 1; j <= n; ++j) {
    const double v = program.trnval(p + j);
    if (!map.empty() && !(v > map.back())) return {};
    map.push_back(v);
  }
  return map;
}

// A qtl() term: its position x = FACONST on the linkage group of its marker
// fields gives the weights of the left and right flanking markers (entries
// 2 and 4 of the term's column of the QTL interval table) and the field
// before the left flank (the column row), from which the design rows read the two
// flanking markers. False when a terminating error ended the pass.
bool qtl_interval(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t f) {
  Factor_tables& t = c.t();
  Array2<double>& table = c.core.design_rows.qtl_intervals;
  if (!table.allocated() || table.ubound2() < t.nfact) {
    if (!table.try_allocate(1, 4, 1, t.nfact, 0.0)) {
      eht_add(errh, {.ecode = -999, .iv = 4 * t.nfact});
      return false;
    }
  }
  const std::int64_t base = t.inter(inter_link, k);
  std::int64_t counter = base >= 1 && base <= t.nfact ? t.inter(inter_column, base) + 1 : f;
  const double x = t.faconst(k);
  const Transformation_program& program = c.core.transformations;
  for (std::int64_t i = 1; i <= program.ntrn && i <= program.trncod.ubound() && i <= program.trnfld.ubound() &&
                           i <= program.trnarg.ubound();
       ++i) {
    if ((program.trncod(i) != code_marker_fill && program.trncod(i) != code_dominance) || program.trnfld(i) != f)
      continue;
    const std::vector<double> map = marker_map(program, program.trnarg(i));
    if (map.size() < 2) continue;
    const auto n = static_cast<std::int64_t>(map.size());  // N: N - 1 markers and the end
    const auto P = [&](std::int64_t j) { return map[static_cast<std::size_t>(j - 1)]; };
    double left = 0.0, right = 0.0;
    if (x == missing_value) {
      t.inter(inter_column, k) = counter;
      counter += 1;
    } else if (x < 0.0 || x > P(n)) {
      eht_add(errh, {.message = "qtl() location not on linkage group", .etype = etype_error, .terminate = true});
      return false;
    } else if (x < P(1)) {
      // Before the first marker: the first marker is the only flank. The
      // design rows read the left flank at the column row's field + 1.
      left = std::exp(-2.0 * (P(1) - x));
      t.inter(inter_column, k) = counter - 1;
      counter += 1;
    } else if (x >= P(n - 1)) {
      left = std::exp(-2.0 * (x - P(n - 1)));
      t.inter(inter_column, k) = counter + n - 3;
      counter += n - 2;
    } else {
      std::int64_t m = 1;
      while (m + 1 <= n - 1 && P(m + 1) < x) ++m;  // P(m) <= x <= P(m + 1)
      const double r1 = haldane(x - P(m));
      const double r2 = haldane(P(m + 1) - x);
      const double r = r1 + r2 - 2.0 * r1 * r2;
      left = (1.0 - 2.0 * r1) * r2 * (1.0 - r2) / (r * (1.0 - r));
      right = r1 * (1.0 - r1) * (1.0 - 2.0 * r2) / (r * (1.0 - r));
      t.inter(inter_column, k) = counter + m - 2;
      counter += m;
    }
    table(2, k) = left;
    table(4, k) = right;
  }
  return true;
}

void covariate_column_checks(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t g) {
  const Factor_tables& t = c.t();
  const double coef = t.faconst(k);
  if (coef != 0.0 && coef != missing_value && c.is_model_term(k)) {
    if (coef <= c.min_non0(g) || coef >= c.max_non0(g))
      eht_add(errh, {.message = "centering coefficient [" + to_string_real_wp(coef) + "] appears outside range of data",
                     .etype = etype_warning});
    return;
  }
  // Only a covariate the model fits gains from centring.
  if (c.is_model_term(k) && c.zeros(g) == 0 && c.min_non0(g) > double(0.99f) * c.mean(g) && c.std_devn(g) > 0.0)
    eht_add(errh, {.message = "if " + c.name(k) + " is fitted as a covariate, it should be centred first",
                   .etype = etype_warning});
}

}  // namespace

std::string covariate_column_description(const Aidsum_context& c, std::int64_t k, std::int64_t j) {
  const Factor_tables& t = c.core.factors;
  const std::int64_t f = t.inter(inter_column, k) + 1;
  const std::int64_t g = f + j - 1;
  if (c.is_response_field(f)) return "Variate";
  if (c.is_weights_field(g)) return "Weight";
  if (c.is_offset_field(g)) return "Offset";
  if (t.inter(inter_argument, k) >= 1 && t.inter(inter_link, k) == 0) return "Variate";
  if (j >= 2) return std::to_string(j) + " " + std::to_string(j >= 1000 ? g % 100 : g);
  return "Covariate";
}

bool aidsum_covariate_checks(Error_handler& errh, Aidsum_context& c, std::int64_t k) {
  Factor_tables& t = c.t();
  const std::int64_t f = t.inter(inter_column, k) + 1;
  const std::int64_t code = t.inter(inter_code, k);
  switch (code) {
    case fcode_at: {
      if (t.faconst(k) == missing_value) {
        if (!l_atlev(errh, c, k, f)) return false;
        if (t.faconst(k) != missing_value) t.inter(inter_argument, k) = nearest_whole(t.faconst(k));
      }
      t.inter(inter_link, k) = nearest_whole(c.max_non0(f));
      const std::int64_t level = t.inter(inter_argument, k);
      if (!l_layout_covers_data(errh, c, k, f)) return false;
      if (static_cast<double>(level) > c.max_non0(f) || (level == 0 && c.missing(f) == 0))
        eht_add(errh, {.message = c.name(k) + " condition value " + std::to_string(level) +
                                  " is outside range of data",
                       .etype = etype_notice});
      return true;
    }
    case code_sin:
    case code_cos:
      return true;
    case code_pow:
      if (c.min_non0(f) < 0.0 || (c.missing(f) > 0 && t.inter(inter_argument, k) != pow_square))
        eht_add(errh, {.message = c.name(k) + " will generate ZERO in design for negative or zero data values",
                       .etype = etype_warning});
      return true;
    case code_contrast: {
      const std::int64_t levels = whole_part(c.max_non0(f));
      if (t.inter(inter_argument, k) != levels)
        eht_add(errh, {.message = "contrast " + c.name(k) + " defined with " +
                                  std::to_string(t.inter(inter_argument, k)) + " levels is based on variable " +
                                  std::to_string(f) + " with " + std::to_string(levels) + " levels",
                       .etype = etype_notice});
      return true;
    }
    case code_qtl:
      return qtl_interval(errh, c, k, f);
    case code_grr:
    case code_snp: {
      t.flevel(k) = 1;
      const Marker_data& md = c.core.marker_data;
      if (!md.read) {
        eht_add(errh, {.message = "no Marker data available for evaluating " + t.facnam.a(k), .etype = etype_error});
      } else if (t.inter(inter_link, k) > md.markers || t.inter(inter_argument, k) < 1 ||
                 t.inter(inter_argument, k) > md.markers) {
        // The design rows read the marker named by the argument row: one beyond the
        // file would make every record's value missing.
        eht_add(errh, {.message = "no such marker in marker data! " + c.name(k), .etype = etype_error});
      }
      return true;
    }
    case code_half_sib:
      t.flevel(k) = 1;
      return true;
    case code_ref_condition: {
      t.flevel(k) = whole_part(c.max_non0(f));
      if (t.inter(inter_argument, k) < 1 || t.inter(inter_argument, k) > t.flevel(k)) t.inter(inter_argument, k) = 1;
      return true;
    }
    default:
      break;
  }

  // Covariate columns.
  const std::int64_t m = std::max<std::int64_t>(t.nlev(k), 1);
  double largest = c.max_non0(f);
  for (std::int64_t j = 2; j <= m; ++j) largest = std::max(largest, c.max_non0(f + j - 1));
  const std::int64_t whole = whole_part(largest);
  if (t.nlev(k) >= 2 && t.flevel(k) > m && t.flevel(k) / m < whole) t.flevel(k) = whole * m;

  bool marker_group = false;
  const Transformation_program& program = c.core.transformations;
  if (t.nlev(k) >= 2) {
    for (std::int64_t i = 1; i <= program.ntrn && i <= program.trncod.ubound() && i <= program.trnfld.ubound() &&
                             i <= program.trnarg.ubound();
         ++i) {
      if (program.trncod(i) != code_marker_fill || program.trnfld(i) != f) continue;
      marker_group = true;
      t.inter(inter_link, k) = whole_part(program.trnarg(i));
    }
  }
  bool group_failed = false;

  const bool response = c.is_response_field(f);
  const std::int64_t mv = c.core.fit_job.mvterm;
  for (std::int64_t j = 1; j <= m; ++j) {
    const std::int64_t g = f + j - 1;
    const std::string description = covariate_column_description(c, k, j);
    const bool variate = description == "Variate";
    if (response) {
      if (mv >= 1 && mv <= t.nfact) t.flevel(mv) += c.missing(g);
    } else if (variate) {
      c.core.design_rows.variate_mean = c.mean(g);
    } else if (description == "Covariate") {
      if (j == 1 && (code == code_agt || code == code_alt) && t.faconst(k) == missing_value &&
          !l_atlev(errh, c, k, f))
        return false;
      if (marker_group) {
        const double spread = std::abs(c.max_non0(g) - 1.0) + std::abs(c.min_non0(g) + 1.0);
        const double mean_limit =
            double(std::sqrt(2.25f / static_cast<float>(std::max<std::int64_t>(c.n_records, 1))));
        group_failed = spread > double(0.0001f) || std::abs(c.mean(g)) > mean_limit;
      }
      covariate_column_checks(errh, c, k, g);
    }
    if (variate && (c.std_devn(g) < 0.01 || c.std_devn(g) >= 1000.0))
      eht_add(errh, {.message = "it is suggested to scale the variate to have variance closer to 1",
                     .etype = etype_note});
  }
  if (group_failed && c.comm.output_to_file)
    eht_add(errh, {.message = "the preceding group does not have the characteristics expected of marker data: "
                              "range -1 to 1; mean close to zero",
                   .etype = etype_warning});
  return true;
}

}  // namespace tarvex
