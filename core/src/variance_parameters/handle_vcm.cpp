// Variance-component models: see handle_vcm.hpp.
#include "variance_parameters/handle_vcm.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "fortran_format.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/report_json_error_ib.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

struct Entry {
  i64 parameter = 0;
  std::string term;
  std::vector<double> row;
};

void error6(Error_handler& errh, const std::string& text) { eht_add(errh, Eht_add_args{.message = text, .ecode = 6}); }

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(s)); }

bool undefined(double v) { return v == 0.0 || v == gamma_missing; }

// The model matrix while it is simplified: r rows (modelled parameters in
// increasing number) of k coefficients.
struct Model {
  i64 r = 0, k = 0;
  std::vector<i64> p;       // parameter of each row
  std::vector<double> m;    // row-major r x k
  // Rows and columns count from 1: with k = 3, at(2, 1) is m[3].
  double& at(i64 i, i64 c) { return m[static_cast<std::size_t>((i - 1) * k + (c - 1))]; }
};

// Reads the entries; false after an input error (the job ends).
bool read_entries(Error_handler& errh, const Variance_structure_tables& t, const Handle_vcm_args& a,
                  const Json_value* list, std::vector<Entry>& entries) {
  const i64 L = a.first_parameter;
  const i64 ng = t.ngamma;
  std::vector<std::uint8_t> marked(static_cast<std::size_t>(std::max<i64>(ng, 0) + 1), 0);
  i64 k = 0;
  const i64 nlabels = a.labels.allocated() ? a.labels.size() : 0;
  for (i64 e = 1; e <= list->child_count(); ++e) {
    const Json_value* el = list->child(e);
    if (el == nullptr || !el->is_container()) continue;
    Array1<double> row;
    bool has_row = false;
    get_value_from_jptr_real_wp_1d_by_key(errh, a.json, el, "vcm", row, {.found = &has_row});
    if (errh.terminate) return false;
    // Elements without a usable "vcm" row are passed over, not refused, so a list may hold both
    // kinds.
    if (!has_row || !row.allocated() || row.size() == 0) continue;
    std::string term;
    bool has_term = false, has_id = false;
    i64 g = 0;
    get_value_from_jptr_string_by_key(errh, a.json, el, "term", term, {.found = &has_term});
    if (errh.terminate) return false;
    get_value_from_jptr_integer_i8b_by_key(errh, a.json, el, "term_id", g, {.found = &has_id});
    if (errh.terminate) return false;
    term = trimmed(term);
    // A given ID wins over the name, which then serves in messages only. The range test must come
    // before marked is indexed with g.
    if (has_id) {
      if (g < L || g > ng) {
        error6(errh, "invalid ID supplied for a VCM entry, value = " + to_string_integer_i8b(g) +
                         ", supplied values must be in the range [" + to_string_integer_i8b(L) + ", " +
                         to_string_integer_i8b(ng) + "]");
        return false;
      }
    } else {
      if (term.empty()) {
        error6(errh, "was expecting either a name or ID number in each of the VCM entries");
        return false;
      }
      g = 0;
      for (i64 i = 1; i <= std::min(nlabels, ng) && g == 0; ++i)
        if (trimmed(a.labels(i)) == term) g = i;
      if (g == 0) {
        error6(errh, "VCM constraint was supplied for the term " + term + ", but it is not in the model");
        return false;
      }
      if (g < L) {
        error6(errh, "VCM constraint not permitted on variance parameter " + term);
        return false;
      }
    }
    const std::string name = term.empty() ? to_string_integer_i8b(g) : term;
    if (marked[static_cast<std::size_t>(g)]) {
      error6(errh, "at least two sets of VCM information has been supplied for " + name);
      return false;
    }
    marked[static_cast<std::size_t>(g)] = 1;
    // The first accepted entry fixes the row length that later ones must match.
    if (entries.empty()) k = row.size();
    if (row.size() != k) {
      error6(errh, "the same number of values should be supplied for each of the VCM entries");
      if (!term.empty())
        eht_add(errh, to_string_integer_i8b(row.size()) + " values supplied for " + term + ", expected " +
                          to_string_integer_i8b(k) + " values",
                etype_continuation);
      return false;
    }
    Entry en{.parameter = g, .term = term, .row = {}};
    en.row.assign(&row(1), &row(1) + row.size());
    entries.push_back(std::move(en));
  }
  return true;
}

// Columns that are plain proportions become ties of their rows (the set's
// first parameter is its lowest, with scale 1); rows without any column
// left leave the model. GLINK, GAMMAS and the scales in GMCON follow.
void l_checkm(Variance_structure_tables& t, Model& md) {
  // With several columns, one counts as a plain proportion when each row using it uses no other
  // column. md.k = 0 on return tells the caller that no model is left to fit.
  Array1<double>& gm = t.gmcon;
  const auto tie = [&](const std::vector<i64>& rows, i64 c) {
    // Rows arrive in increasing parameter number with non-zero coefficients, so the first is the
    // lowest parameter and z can divide. Column values 2, 4, 1 give scales 1, 2, 0.5.
    const i64 first = rows.front();
    const double z = md.at(first, c);
    const i64 s = md.p[static_cast<std::size_t>(first - 1)];
    for (i64 j : rows) {
      const i64 q = md.p[static_cast<std::size_t>(j - 1)];
      gm(q) = md.at(j, c) / z;
      t.glink(q) = s;
      if (q != s) t.gammas(q) = gm(q) * t.gammas(s);
    }
  };
  if (md.k == 1) {
    std::vector<i64> rows;
    for (i64 i = 1; i <= md.r; ++i)
      if (md.at(i, 1) != 0.0) rows.push_back(i);
    // A zero column is left to the independence test, which refuses it.
    if (rows.empty()) return;
    // Rows with a zero coefficient stay tied to the set at scale 0.
    const i64 first = rows.front();
    // With a column 0, 2, 3 the second row is the reference: the scales are 0, 1 and 1.5, and the
    // first parameter's value becomes 0.
    const double z = md.at(first, 1);
    const i64 s = md.p[static_cast<std::size_t>(first - 1)];
    for (i64 i = 1; i <= md.r; ++i) {
      const i64 q = md.p[static_cast<std::size_t>(i - 1)];
      gm(q) = md.at(i, 1) / z;
      t.glink(q) = s;
      if (q != s) t.gammas(q) = gm(q) * t.gammas(s);
    }
    md.k = 0;
    md.m.clear();
    return;
  }
  std::vector<i64> nonzero(static_cast<std::size_t>(md.r + 1), 0);
  for (i64 i = 1; i <= md.r; ++i)
    for (i64 c = 1; c <= md.k; ++c)
      if (md.at(i, c) != 0.0) ++nonzero[static_cast<std::size_t>(i)];
  std::vector<std::uint8_t> visited(static_cast<std::size_t>(md.k + 1), 0), column_gone(visited), row_gone(nonzero.size(), 0);
  // A candidate column is reached through a row that has it as its single non-zero coefficient,
  // and is judged once.
  for (i64 i = 1; i <= md.r; ++i) {
    if (nonzero[static_cast<std::size_t>(i)] != 1) continue;
    i64 c = 1;
    while (md.at(i, c) == 0.0) ++c;
    if (visited[static_cast<std::size_t>(c)]) continue;
    // If an earlier row uses column c, the first such row also uses another column; otherwise c
    // would have been visited there. The column is then not plain.
    bool first_in_column = true;
    for (i64 j = 1; j < i && first_in_column; ++j) first_in_column = md.at(j, c) == 0.0;
    if (!first_in_column) continue;
    visited[static_cast<std::size_t>(c)] = 1;
    std::vector<i64> rows;
    bool plain = true;
    for (i64 j = i; j <= md.r; ++j) {
      if (md.at(j, c) == 0.0) continue;
      rows.push_back(j);
      plain = plain && nonzero[static_cast<std::size_t>(j)] == 1;
    }
    if (!plain) continue;
    // A parameter alone in its column is free, so its link is cleared instead of making a set of
    // one.
    if (rows.size() == 1) {
      t.glink(md.p[static_cast<std::size_t>(i - 1)]) = 0;
    } else {
      tie(rows, c);
    }
    for (i64 j : rows) row_gone[static_cast<std::size_t>(j)] = 1;
    column_gone[static_cast<std::size_t>(c)] = 1;
  }
  Model kept;
  for (i64 c = 1; c <= md.k; ++c)
    if (!column_gone[static_cast<std::size_t>(c)]) ++kept.k;
  if (kept.k == 0) {
    md.k = 0;
    md.m.clear();
    return;
  }
  for (i64 i = 1; i <= md.r; ++i) {
    if (row_gone[static_cast<std::size_t>(i)]) continue;
    ++kept.r;
    kept.p.push_back(md.p[static_cast<std::size_t>(i - 1)]);
    for (i64 c = 1; c <= md.k; ++c)
      if (!column_gone[static_cast<std::size_t>(c)]) kept.m.push_back(md.at(i, c));
  }
  md = std::move(kept);
  // The lowest parameter may have left, so the link is rewritten. With rows 5: (1,0,0), 6:
  // (0,1,0), 7: (0,1,1), parameter 5 becomes free, and 6 and 7 keep a 2 x 2 model with GLINK -6.
  for (i64 q : md.p) t.glink(q) = -md.p.front();
}

void write_model(const Text_output& out, const Variance_structure_tables& t, Model& md) {
  write_line(out, unit_res,
             list_directed({std::string("Gamma Constraint model matrix"), md.r, std::string(" x"), md.k}));
  for (i64 i = 1; i <= md.r; ++i) {
    const i64 q = md.p[static_cast<std::size_t>(i - 1)];
    std::vector<Fortran_value> items{q, t.gammas(q)};
    // The value and up to 24 coefficients fill the 25 real fields of the format; wider rows put
    // their coefficients in a separate write.
    if (md.k <= 24) {
      for (i64 c = 1; c <= md.k; ++c) items.emplace_back(md.at(i, c));
      write_line(out, unit_res, fformat("(i4, 25g12.4)", items));
      continue;
    }
    write_line(out, unit_res, fformat("(i4, 25g12.4)", items));
    i64 nz = 0;
    for (i64 c = 1; c <= md.k; ++c)
      if (md.at(i, c) != 0.0) ++nz;
    std::vector<Fortran_value> coefs;
    // Wide rows are written in full when more than a third is non-zero, else as column and value
    // pairs: with k = 30, 11 non-zeros give the full row and 10 the pairs.
    if (nz > md.k / 3) {
      for (i64 c = 1; c <= md.k; ++c) coefs.emplace_back(md.at(i, c));
      write_line(out, unit_res, fformat("(10g12.4)", coefs));
    } else {
      for (i64 c = 1; c <= md.k; ++c)
        if (md.at(i, c) != 0.0) {
          coefs.emplace_back(c);
          coefs.emplace_back(md.at(i, c));
        }
      write_line(out, unit_res, fformat("(10(i5,g12.4))", coefs));
    }
  }
}

}  // namespace

void l_setup_gmcon(Error_handler& errh, std::int64_t ngamma, const Array1<std::int64_t>& glink, Array1<double>& gmcon,
                   std::int64_t length) {
  // An existing array is left untouched whatever its length, so a caller that needs a longer tail
  // must free it first.
  if (gmcon.allocated()) return;
  const i64 n = std::max(length, ngamma);
  if (!gmcon.try_allocate(1, std::max<i64>(n, 1), gmcon_unset)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  // A negative GLINK gives 0.0 here, as does a parameter past the end of GLINK.
  for (i64 i = 1; i <= ngamma; ++i) gmcon(i) = (i <= glink.size() && glink(i) > 0) ? 1.0 : 0.0;
  for (i64 i = ngamma + 1; i <= n; ++i) gmcon(i) = gmcon_tail;
}

std::int64_t l_xxxxe(Error_handler& errh, Variance_structure_tables& t, std::int64_t k, std::int64_t r) {
  const i64 ng = t.ngamma;
  if (k <= 0 || r <= 0) return 0;
  std::vector<i64> p;
  // Rows of M are matched to parameters by order, so the negative GLINK entries, in increasing
  // number, must be exactly the modelled ones.
  for (i64 q = 1; q <= ng && static_cast<i64>(p.size()) < r; ++q)
    if (t.glink(q) < 0) p.push_back(q);
  const i64 rows = static_cast<i64>(p.size());
  Array1<double>& gm = t.gmcon;
  // m0 is the header's own index. As i and c start at 1, M(1, 1) is the element after it, and with
  // k = 2, M(2, 1) is at NGAMMA + 4.
  const i64 m0 = ng + 1;          // M(i, c) at m0 + (i - 1) k + c
  const i64 x0 = m0 + r * k;      // M G after it
  Array1<double> mtm, sigma_n, rhs;
  Array1<i64> perm, order;
  if (!mtm.try_allocate(1, packed_size(k), 0.0) || !rhs.try_allocate(1, k, 0.0) ||
      !sigma_n.try_allocate(1, k, 0.0)) {
    eht_add_alloc_fail(errh, packed_size(k));
    return 0;
  }
  const auto M = [&](i64 i, i64 c) { return gm(m0 + (i - 1) * k + c); };
  for (i64 i = 1; i <= rows; ++i) {
    const double s = t.gammas(p[static_cast<std::size_t>(i - 1)]);
    for (i64 a = 1; a <= k; ++a) {
      rhs(a) += M(i, a) * s;
      // M'M is symmetric, so only its lower triangle is summed; G below swaps its indices to read
      // the other half.
      for (i64 b = 1; b <= a; ++b) mtm(packed_lower(a, b)) += M(i, a) * M(i, b);
    }
  }
  double logdet = 0.0;
  i64 mode = g5vsmi_mode_full, order_n = k, nneg = 0;
  // mtm goes in as M'M and is read from here on as its inverse G.
  g5vsmi(errh, {.a = mtm, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = order_n, .nneg = nneg});
  if (errh.terminate) return 0;
  // A negative nneg stands for the count -1 - nneg, so -3 adds 2.
  const i64 singular = mode + (nneg >= 0 ? nneg : -1 - nneg);
  const auto G = [&](i64 a, i64 b) { return mtm(a >= b ? packed_lower(a, b) : packed_lower(b, a)); };
  for (i64 i = 1; i <= r; ++i)
    for (i64 c = 1; c <= k; ++c) {
      double s = 0.0;
      for (i64 b = 1; b <= k; ++b) s += M(i, b) * G(b, c);
      gm(x0 + (i - 1) * k + c) = s;
    }
  for (i64 a = 1; a <= k; ++a)
    for (i64 b = 1; b <= k; ++b) sigma_n(a) += G(a, b) * rhs(b);
  // The fit replaces the current values. Rows (1,0), (1,1), (1,2) with values 1, 2, 4 give sigma_n
  // = (0.8333, 1.5) and new values 0.8333, 2.3333, 3.8333.
  for (i64 i = 1; i <= rows; ++i) {
    double s = 0.0;
    for (i64 c = 1; c <= k; ++c) s += M(i, c) * sigma_n(c);
    t.gammas(p[static_cast<std::size_t>(i - 1)]) = s;
  }
  return singular;
}

void handle_vcm(Error_handler& errh, Variance_structure_tables& t, const Handle_vcm_args& a) {
  Frame frame(errh, "HANDLE_VCM");
  const i64 ng = t.ngamma;
  // Dropping the old array lets l_setup_gmcon make a new one with the length needed here.
  t.gmcon.deallocate();
  const Json_value* list = a.job_root ? json_find_child(a.job_root, "vcm_values") : nullptr;
  if (list == nullptr && a.job_root) list = json_find_child(a.job_root, "initial_values");
  std::vector<Entry> entries;
  // Early exits go through this so that GMCON exists even after an input error; once it is built,
  // the setup call changes nothing.
  const auto finish = [&] {
    l_setup_gmcon(errh, ng, t.glink, t.gmcon, ng);
    parse_any_json_errors(errh, a.json);
  };
  if (list == nullptr || !list->is_container() || !read_entries(errh, t, a, list, entries) || entries.empty()) {
    finish();
    return;
  }
  bool ascending = true;
  for (std::size_t e = 1; e < entries.size() && ascending; ++e)
    ascending = entries[e].parameter == entries[e - 1].parameter + 1;
  // Entries may come in any order: 7, 5, 6 is sorted to 5, 6, 7, while 5, 7 is refused for its
  // gap. Duplicates were already refused during reading.
  if (!ascending) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& x, const Entry& y) { return x.parameter < y.parameter; });
    for (std::size_t e = 1; e < entries.size(); ++e)
      if (entries[e].parameter != entries[e - 1].parameter + 1) {
        error6(errh, "the variance parameters entered into the VCM matrix must form a contiguous block");
        finish();
        return;
      }
  }
  Model md;
  md.r = static_cast<i64>(entries.size());
  md.k = static_cast<i64>(entries.front().row.size());
  // The update reads the model's size from 1000 k + r.
  if (md.r >= vcm_header_unit) {
    // With r = 1000 the header would read back as k + 1 columns and 0 rows.
    error6(errh, "a VCM matrix may model at most " + to_string_integer_i8b(vcm_header_unit - 1) +
                     " variance parameters, " + to_string_integer_i8b(md.r) + " were supplied");
    finish();
    return;
  }
  const i64 lowest = entries.front().parameter;
  // The flag is tested after the loop, so every undefined parameter in the block gets its own
  // message.
  bool bad = false;
  for (const Entry& e : entries) {
    t.glink(e.parameter) = -lowest;
    if (undefined(t.gammas(e.parameter))) {
      error6(errh, "VCM constraint not permitted on variance parameter " +
                       (e.term.empty() ? to_string_integer_i8b(e.parameter) : e.term));
      bad = true;
    }
  }
  if (bad) {
    finish();
    return;
  }
  // GLINK must be set by now, because the scales are filled from its sign. Header, M and M G need
  // 2 r k + 1 elements: with r = 4 and k = 2 that is 17 of the 18 added.
  l_setup_gmcon(errh, ng, t.glink, t.gmcon, ng + 2 * (md.r * md.k + 1));
  if (errh.terminate) return;
  for (const Entry& e : entries) {
    md.p.push_back(e.parameter);
    md.m.insert(md.m.end(), e.row.begin(), e.row.end());
  }
  for (std::size_t x = 0; x < md.m.size(); ++x) t.gmcon(ng + 2 + static_cast<i64>(x)) = md.m[x];
  // This may shrink md, and it writes scales into GMCON(1..NGAMMA), so the array must exist before
  // the call.
  l_checkm(t, md);
  // The simplified M goes back to its place; the rest of the tail is unused.
  for (i64 x = ng + 2; x <= t.gmcon.size(); ++x) t.gmcon(x) = gmcon_tail;
  for (std::size_t x = 0; x < md.m.size(); ++x) t.gmcon(ng + 2 + static_cast<i64>(x)) = md.m[x];
  // A model with 2 columns and 3 rows gives 2003.
  t.gmcon(ng + 1) = static_cast<double>(vcm_header_unit * md.k + md.r);
  if (md.k == 0) {
    finish();
    return;
  }
  // Written before the fit, so the listing shows the values that l_xxxxe is about to replace.
  if (a.res) write_model(*a.res, t, md);
  // More columns than rows can never be independent; saying so here spares
  // forming a k x k matrix for a long row.
  const i64 singular = md.k > md.r ? 1 : l_xxxxe(errh, t, md.k, md.r);
  if (errh.terminate) return;
  if (singular > 0) {
    eht_add(errh, Eht_add_args{.message = "VCM Gamma Model not positive definite, the columns of the VCM matrix must "
                                          "be linearly independent",
                               .etype = etype_error,
                               .terminate = true});
    finish();
    return;
  }
  if (a.res && md.k <= 9) {
    // This is the first element of M G, which l_xxxxe addresses as its own x0 + 1; the c - 1 below
    // makes up for the difference.
    const i64 x0 = ng + 2 + md.r * md.k;
    for (i64 i = 1; i <= md.r; ++i) {
      std::vector<Fortran_value> row;
      for (i64 c = 1; c <= md.k; ++c) row.emplace_back(t.gmcon(x0 + (i - 1) * md.k + c - 1));
      write_line(*a.res, unit_res, fformat("(6F12.6)", row));
    }
  }
  finish();
}

}  // namespace tarvex
