// g5vwvg: see g5vwvg.hpp. log|G| of a direct product is the sum of each
// component's log-determinant times the product of the other orders; when a
// diagonal component with zero variances stands at one end and a known matrix
// at the other, the known matrix counts only the levels with a non-zero
// variance; so it does after an extended factor-analytic structure whose zero
// specific variances folded their levels out. The working variates of a product come from g5vwvr.
#include "iteration/working_variates/g5vwvg.hpp"

#include <algorithm>
#include <cmath>

#include "iteration/working_variates/g5vwvr.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

bool section_ok(const Array1<i64>& term_section, i64 t, i64 section) {
  return term_section(t) <= 0 || term_section(t) == section;
}

// log|G| of a product of n structures from column f.
double product_logdet(const G5vwvg_args& a, i64 n, i64 f) {
  i64 p = 1;
  for (i64 j = f; j < f + n; ++j) p *= a.struc(struc_order, j);
  const i64 first_class = a.struc(struc_class, f);
  const i64 last_class = a.struc(struc_class, f + n - 1);
  i64 diag = 0, known = 0;
  if (n >= 2 && variance_class(first_class).elements == Class_elements::diagonal && known_matrix_class(last_class)) {
    diag = f;
    known = f + n - 1;
  } else if (n >= 2 && variance_class(last_class).elements == Class_elements::diagonal &&
             known_matrix_class(first_class)) {
    diag = f + n - 1;
    known = f;
  }
  // An extended factor-analytic structure first whose zero specific
  // variances folded their equations out, a known matrix last: the known
  // matrix counts the levels left (the others and the factors).
  i64 xfa_levels = 0;
  if (n >= 2 && diag == 0 && variance_class(first_class).factors_in_equations && known_matrix_class(last_class)) {
    const i64 order = a.struc(struc_order, f), first = a.struc(struc_first, f);
    const i64 variables = order - a.struc(struc_argument, f);
    xfa_levels = order;
    for (i64 l = 1; l <= variables; ++l)
      if (first >= 1 && a.gammas(first + l - 1) == 0.0) --xfa_levels;
    if (xfa_levels != order) known = f + n - 1;
  }
  double sum = 0.0;
  for (i64 j = f; j < f + n; ++j) {
    const double share = static_cast<double>(p / a.struc(struc_order, j));
    if (j == known && xfa_levels > 0) {
      const i64 middle = p / (a.struc(struc_order, f) * a.struc(struc_order, known));
      sum += a.ev.strldt(j) * static_cast<double>(xfa_levels * middle);
    } else if (j == known) {
      i64 nonzero = 0;
      const i64 first = a.struc(struc_first, diag);
      for (i64 l = 1; l <= a.struc(struc_order, diag); ++l)
        if (first >= 1 && a.gammas(first + l - 1) != 0.0) ++nonzero;
      const i64 middle = p / (a.struc(struc_order, diag) * a.struc(struc_order, known));
      sum += a.ev.strldt(j) * static_cast<double>(nonzero * middle);
    } else {
      sum += a.ev.strldt(j) * share;
    }
  }
  return sum;
}

// With equations folded out, an extended factor-analytic structure with
// zero specific variances stands at an end of its product, and a known
// matrix of such a product is its last component; otherwise the error
// (terminating). False then.
bool xfa_placement(Error_handler& errh, const G5vwvg_args& a, i64 n, i64 f) {
  for (i64 m = 1; m <= n; ++m) {
    const i64 j = f + m - 1;
    if (!variance_class(a.struc(struc_class, j)).factors_in_equations || a.struc(struc_setup_link, j) <= 0) continue;
    const char* text = nullptr;
    if (m != 1 && m != n) {
      text = "XFA component MUST be first or last in a 3 way structure";
    } else {
      for (i64 o = f; o < f + n - 1; ++o)
        if (known_matrix_class(a.struc(struc_class, o))) text = "NRM/GRM term must be last in XFA.S.GRM structure";
    }
    if (text != nullptr) {
      eht_add(errh, {.message = text, .etype = etype_error, .terminate = true});
      return false;
    }
  }
  return true;
}

}  // namespace

void g5vwvg(Error_handler& errh, const G5vwvg_args& a) {
  Frame frame(errh, "G5VWVG");
  if (a.pool.mx < a.neq) {
    growll(errh, a.pool, a.neq);
    if (errh.terminate) return;
  }
  a.pool.lx = a.neq;
  i64 g = 1;
  for (i64 t = 1; t <= a.nfact; ++t) {
    const i64 code = a.term_code(t);
    const i64 size = a.term_size(t);
    if (code >= 1 && section_ok(a.term_section, t, a.section)) {
      if (code <= wv_structure_unit) {
        const double gamma = a.gammas(code);
        if (gamma != 0.0) {
          if (a.pool.mx < a.pool.lx + size) {
            growll(errh, a.pool, a.pool.mx + a.neq);
            if (errh.terminate) return;
          }
          const i64 key = a.parameter_map(1, code);
          if (key > 0) {
            for (i64 e = g + 1; e <= g + size; ++e) {
              if (a.solutions(e) == 0.0) continue;
              std::int64_t hint = 0;
              g5vwvs(a.pool, hint, e, key, a.solutions(e) / gamma);
            }
          }
          a.logdet += std::log(std::fabs(gamma)) * static_cast<double>(a.term_levels(t));
        }
      } else {
        const i64 n = code / wv_structure_unit;
        const i64 f = code % wv_structure_unit;
        i64 p = 1;
        for (i64 j = f; j < f + n; ++j) p *= a.struc(struc_order, j);
        if (g + p > a.neq) {
          eht_add(errh, {.message = "term structure larger than its equations", .etype = etype_internal, .iv = t});
          return;
        }
        if (a.folded_py != nullptr && n >= 2 && !xfa_placement(errh, a, n, f)) return;
        a.logdet += product_logdet(a, n, f);
        g5vwvr(errh, {.pool = a.pool, .first_list = g, .n_components = n, .first_structure = f, .x = a.solutions,
                      .x_offset = g, .struc = a.struc, .ev = a.ev, .known = a.known, .gammas = a.gammas,
                      .parameter_map = a.parameter_map, .folded_py = a.folded_py});
        if (errh.terminate) return;
      }
    }
    g += size;
  }
}

void g5vwvc(Error_handler& errh, const G5vwvc_args& a) {
  Frame frame(errh, "G5VWVC");
  Array1<double> row;
  if (!row.try_allocate(1, a.nvp, 0.0)) {
    eht_add_alloc_fail(errh, a.nvp);
    return;
  }
  i64 g = 1;
  for (i64 t = 1; t <= a.nfact; ++t) {
    const i64 code = a.term_code(t);
    if (code > wv_structure_unit - 1 && section_ok(a.term_section, t, a.section)) {
      const i64 n = code / wv_structure_unit;
      const i64 f = code % wv_structure_unit;
      i64 blocks = 1, p = 1;
      for (i64 j = f; j < f + n; ++j) {
        blocks *= std::max<i64>(a.struc(struc_formed, j), 1);
        p *= a.struc(struc_order, j);
      }
      if (blocks != 1) {
        for (i64 e = g + 1; e <= g + p; ++e) {
          if (a.g_pool.node(e).key == 0) continue;
          row.fill(0.0);
          for (i64 c = e; c != 0; c = a.g_pool.node(c).next) row(a.g_pool.node(c).key) += a.g_pool.node(c).value;
          g5vwvv(errh, a.abs_pool, e, 1.0, row, a.nvp);
          if (errh.terminate) return;
          if (a.abs_pool.nwvfr < 0) {
            eht_add(errh, {.message = "workspace issues", .etype = etype_internal, .iv = 6});
            return;
          }
        }
      }
    }
    g += a.term_size(t);
  }
}

}  // namespace tarvex
