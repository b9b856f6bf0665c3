// Marker effects, their standard errors and the marker-effect file. With
// b = G^-1 u the effects are w_j z_j' b; the standard errors follow from
// Var(a_j | y) = w_j^2 (z_j' G^-1 C G^-1 z_j + (1/w_j - z_j' G^-1 z_j) s2),
// C the term's block of C-inverse times the residual scale and s2 the
// term's variance. The products with the centred markers are taken in
// panels of up to 50 markers, G^-1 Z and then C G^-1 Z by dense products.
#include "genomic/gblupeffects.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "alloc_failure.hpp"
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Upper limit on markers per panel. It sets the size of the three n x 50 work buffers in gbluppev,
// not which markers are handled.
constexpr i64 panel_width = 50;
// Compared with z_j' b before the weight is applied, so a product of 5e-9 gives a zero effect
// whatever the marker's weight.
constexpr double effect_floor = 1e-8;

// The dense symmetric matrix of a packed lower one (order n), column-major.
bool unpack(Error_handler& errh, const Array1<double>& packed, i64 n, std::vector<double>& full) {
  if (!eht_try_alloc(errh, n * n, [&] { full.assign(static_cast<std::size_t>(n * n), 0.0); })) return false;
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      // Each stored element is mirrored: with n = 3, element (3,1) goes to offsets 2 and 6. The
      // diagonal is written twice with the same value.
      const double v = packed(packed_lower(i, j));
      full[static_cast<std::size_t>((j - 1) * n + i - 1)] = v;
      full[static_cast<std::size_t>((i - 1) * n + j - 1)] = v;
    }
  return true;
}

// Shared precondition of the effects and standard-error steps. Arrays may be longer than needed,
// but G^-1 must hold at least the n(n+1)/2 elements of a packed triangle, 10 for n = 4.
bool sizes_agree(const Marker_data& md, const Array1<double>* ginv) {
  const i64 n = md.ids;
  return n >= 1 && md.markers >= 1 && ginv != nullptr && ginv->allocated() && ginv->size() >= n * (n + 1) / 2 &&
         md.weights.allocated() && md.weights.size() >= md.markers;
}

}  // namespace

double marker_centred_value(const Marker_data& md, std::int64_t i, std::int64_t j) {
  // This storage mode bypasses the genotype codes, so no missing-code test applies. The accessor
  // takes the marker first and the individual second.
  if (md.smode == 32) return get_rdata_element(md, j, i) - md.centres(j);
  const i64 c = mdt_code(md, i, j);
  // A missing genotype counts as the marker's centre, so it adds nothing to any product with the
  // centred column.
  if (c >= md.missing_code) return 0.0;
  // The scaled code is rounded to single precision before the centre is subtracted in double. Code
  // 2 with scale 0.5 and centre 0.6 gives 0.4.
  const float v = static_cast<float>(c) * md.scale;
  return static_cast<double>(v) - md.centres(j);
}

// Solves for all effects with the weights as they stand on entry. Reweighting has to come last,
// because it reads the finished effects and overwrites those weights.
void gblupeffects(Error_handler& errh, Marker_data& md, const Gblupeffects_args& a) {
  Frame frame(errh, "GBLUPEFFECTS");
  const i64 n = md.ids;
  if (!sizes_agree(md, a.ginv) || a.blups == nullptr || a.blups->size() < n) {
    eht_add(errh, {.message = "the marker term's solutions do not match the marker data", .etype = etype_error,
                   .terminate = true});
    return;
  }
  if (!md.effects.allocated() || md.effects.size() < md.markers) {
    if (!md.effects.try_allocate(1, md.markers, 0.0)) {
      eht_add(errh, {.ecode = -999, .iv = md.markers});
      return;
    }
  }
  // b = G^-1 u, G^-1 packed lower by rows.
  std::vector<double> b(static_cast<std::size_t>(n), 0.0);
  // One pass over the packed triangle forms the full symmetric product. Element (2,1) adds g u1 to
  // b2 and g u2 to b1; the j != i test keeps diagonal elements from counting twice.
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const double g = (*a.ginv)(packed_lower(i, j));
      b[static_cast<std::size_t>(i - 1)] += g * (*a.blups)(j);
      if (j != i) b[static_cast<std::size_t>(j - 1)] += g * (*a.blups)(i);
    }
  for (i64 m = 1; m <= md.markers; ++m) {
    const double w = md.weights(m);
    // A marker with no weight has a zero effect by definition, so the pass over all individuals is
    // skipped.
    if (w <= 0.0) {
      md.effects(m) = 0.0;
      continue;
    }
    double p = 0.0;
    for (i64 i = 1; i <= n; ++i) p += b[static_cast<std::size_t>(i - 1)] * marker_centred_value(md, i, m);
    if (std::fabs(p) < effect_floor) p = 0.0;
    md.effects(m) = w * p;
  }
  if (md.method > 2) gblup_reweight(md, a.sigma2, a.res_unit);
}

// Needs the same weights that formed G, since 1/w_j enters the variance. The result goes to a.se,
// indexed by marker number; a null a.se makes the call do nothing.
void gbluppev(Error_handler& errh, const Marker_data& md, const Gbluppev_args& a) {
  Frame frame(errh, "GBLUPPEV");
  if (a.se == nullptr) return;
  const i64 n = md.ids;
  // Allocated before the pev test, so a job that asks for no standard errors still gets an array
  // of zeros.
  if (!a.se->try_allocate(1, std::max<i64>(md.markers, 1), 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = md.markers});
    return;
  }
  if (md.pev < 1) return;
  if (!sizes_agree(md, a.ginv) || a.c == nullptr || !a.c->allocated() || a.c->ubound1() < n ||
      a.c->ubound2() < n) {
    eht_add(errh, {.message = "the marker term's block of C-inverse does not match the marker data",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  // With y_j = G^-1 z_j: q1 = y_j' C y_j and q2 = z_j' y_j, so that
  // G^-1 C G^-1 is never formed (panels of markers, two products each).
  std::vector<double> gi, z, gz, cgz;
  // The dense products need the full square, which costs n * n doubles on top of the packed form:
  // 800 MB for n = 10,000.
  if (!unpack(errh, *a.ginv, n, gi)) return;
  if (!eht_try_alloc(errh, n * panel_width, [&] {
        z.assign(static_cast<std::size_t>(n * panel_width), 0.0);
        gz.assign(static_cast<std::size_t>(n * panel_width), 0.0);
        cgz.assign(static_cast<std::size_t>(n * panel_width), 0.0);
      }))
    return;
  const Array2<double>& c = *a.c;
  // The block may have more rows than n, so its own column length is the stride and the products
  // use just the leading n x n part.
  const i64 ldc = c.ubound1() - c.lbound1() + 1;
  for (i64 first = 1; first <= md.markers; first += panel_width) {
    // The last panel may be short: 120 markers give panels 1-50, 51-100 and 101-120, the last with
    // k = 20. Buffer columns beyond k are left stale and are not read.
    const i64 last = std::min(md.markers, first + panel_width - 1);
    const i64 k = last - first + 1;
    for (i64 col = 0; col < k; ++col)
      for (i64 i = 1; i <= n; ++i)
        z[static_cast<std::size_t>(col * n + i - 1)] = marker_centred_value(md, i, first + col);
    // The order matters, as the second product takes gz from the first. The zero beta makes both
    // overwrite what the previous panel left.
    blas_dgemm('N', 'N', n, k, n, 1.0, gi.data(), n, z.data(), n, 0.0, gz.data(), n);
    blas_dgemm('N', 'N', n, k, n, 1.0, c.data(), ldc, gz.data(), n, 0.0, cgz.data(), n);
    for (i64 col = 0; col < k; ++col) {
      double q1 = 0.0, q2 = 0.0;
      for (i64 i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(col * n + i);
        q1 += gz[at] * cgz[at];
        q2 += z[at] * gz[at];
      }
      const double w = md.weights(first + col);
      // The sign of e is carried into the result: with w = 0.5, q1 = 0.44, q2 = 1.5 and sigma2 =
      // 2, e is 0.5 and the standard error 0.6; with q2 = 2.5, e is -0.5 and -0.6 is stored. A
      // zero weight skips the division.
      const double e = (w != 0.0 ? 1.0 / w : 0.0) - q2;
      (*a.se)(first + col) = e > 0.0 ? w * std::sqrt(q1 + e * a.sigma2) : -w * std::sqrt(q1 + std::fabs(e) * a.sigma2);
    }
  }
}

void gblup_reweight(Marker_data& md, double sigma2, std::optional<std::int32_t> res_unit) {
  const i64 m = md.markers;
  // The negated test on sigma2 also turns away a NaN. On any failed condition the old weights stay
  // in place.
  if (m < 1 || !md.weights.allocated() || md.weights.size() < m || !md.effects.allocated() ||
      md.effects.size() < m || !(sigma2 > 0.0))
    return;
  const bool res = res_unit && fu_is_open(*res_unit);
  const double k = md.chi_df;
  const double t = static_cast<double>(md.mdfoffset);
  // Copied before sum_2pq is recomputed below, so the new weights and the cap both use the value
  // from the previous round.
  const double s = md.sum_2pq;
  for (i64 j = 1; j <= m; ++j) {
    const double a = md.effects(j);
    // With a = 0.2, sigma2 = 0.5, k = 4, t = 2 and s = 10, the first form gives (0.08 + 0.2) / 5 =
    // 0.056 and the second (0.08 + 2) / 5 = 0.416.
    md.weights(j) = md.rtmethod < 2 ? (a * a / sigma2 + (k - t) / s) / (k + 1.0) : (a * a / sigma2 + (k - t)) / (k + 1.0);
  }
  if (md.fbb > 0) {
    // The smallest weight, leading undefined ones skipped.
    i64 first = 1;
    while (first <= m && !std::isfinite(md.weights(first))) ++first;
    double low = first <= m ? md.weights(first) : 0.0;
    for (i64 j = first; j <= m; ++j)
      if (std::isfinite(md.weights(j))) low = std::min(low, md.weights(j));
    // The distance between threshold and smallest weight from the previous round, so it must be
    // read before both are replaced.
    const double gap = md.threshold - md.min_weight;
    const double share = static_cast<double>(static_cast<float>(md.fbb) * 0.01f) * static_cast<double>(m);
    const double fbb = static_cast<double>(static_cast<float>(md.fbb) * 0.001f);
    const double capped = fbb * fbb / (k + 1.0) / s;
    const i64 previous = md.zeroed;
    // If more markers than the fbb per cent share were zeroed last time, the gap is kept;
    // otherwise it may grow to at most double. With low = 0.05, gap = 0.01 and capped = 0.015 the
    // threshold is 0.06 or 0.065.
    md.threshold = static_cast<double>(previous) > share ? low + gap : low + std::min(capped, 2.0 * gap);
    md.min_weight = static_cast<double>(static_cast<float>(low));
    md.zeroed = 0;
    // The comparison is strict, so a weight equal to the threshold is kept.
    for (i64 j = 1; j <= m; ++j)
      if (md.weights(j) < md.threshold) {
        md.weights(j) = 0.0;
        ++md.zeroed;
      }
    if (res) {
      fu_write_formatted(*res_unit, "(2i8, 4d16.9)", {previous, md.zeroed, low, md.threshold});
      fu_write_text(*res_unit, "");
      fu_write_formatted(*res_unit, "(a, i6, f6.1, a, 2e12.4)",
                         {std::string(" Bayes B"), md.zeroed,
                          100.0 * static_cast<double>(md.zeroed) / static_cast<double>(m),
                          std::string(" % zeroed effects"), md.threshold - md.min_weight, capped});
    }
  }
  double total = 0.0, spread = 0.0, spread_sq = 0.0;
  for (i64 j = 1; j <= m; ++j) {
    const double pq = md.two_pq.allocated() && md.two_pq.size() >= j ? md.two_pq(j) : 0.0;
    total += md.weights(j);
    spread += md.weights(j) * pq;
    spread_sq += (md.weights(j) * pq) * (md.weights(j) * pq);
  }
  const double md_m = static_cast<double>(m);
  // Sums are expressed for weights scaled to mean 1, while the weights themselves are not
  // rescaled. Weights 1 and 3 with two_pq 0.5 and 0.3 give 2 * 1.4 / 4 = 0.7. If every weight is
  // zero, the old sums remain.
  if (total > 0.0) {
    md.sum_2pq = md_m * spread / total;
    md.sum_2pq_sq = (md_m / total) * (md_m / total) * spread_sq;
  }
  if (res)
    fu_write_formatted(*res_unit, "(a, f10.2, 4f12.4, 3i5)",
                       {std::string("S2PQ S2PQ^2 Scle Gvar Swts RT MKRM PI"), md.sum_2pq, md.sum_2pq_sq,
                        total / md_m * md.sum_2pq, sigma2, total, md.rtmethod, md.method, md.fbb});
}

// Writes every marker to the effect file, then lists the larger ones on the residual unit if that
// is open. The file's columns must stay in step with read_marker_effect_file, which reads by
// position.
void gblupreport(Error_handler& errh, const Marker_data& md, const Array1<double>& se, const std::string& file,
                 std::optional<std::int32_t> res_unit, bool scratch) {
  Frame frame(errh, "GBLUPREPORT");
  if (md.method == -1 || md.markers < 1 || !md.effects.allocated() || md.effects.size() < md.markers) return;
  double total = 0.0;
  for (i64 j = 1; j <= md.markers; ++j) total += std::fabs(md.effects(j));
  const double e = 4.5 * (total / static_cast<double>(md.markers));
  // All effects are zero, so no file is written; this also protects the division by e in the star
  // count.
  if (e == 0.0) return;
  std::int32_t unit = -1;
  std::string folder;
  if (scratch) {
    split_file_path(file, &folder);
    if (folder.empty()) folder = ".";
  }
  const Fu_open_spec spec = scratch ? Fu_open_spec{.file = folder, .status = "scratch", .action = "write"}
                                    : Fu_open_spec{.file = file, .status = "replace", .action = "write"};
  if (fu_open_new_unit(unit, spec) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .ecode = ehc_io,
                   .terminate = true});
    return;
  }
  std::string name = md.snpname.empty() ? std::string("Marker_name") : md.snpname;
  name.resize(16, ' ');
  fu_write_text(unit, name + std::string(8, ' ') + "Effect        seEffect  Weighting_in_G");
  for (i64 j = 1; j <= md.markers; ++j) {
    std::string label;
    if (md.label_kind == 1 || !md.labels.allocated() || md.labels.size() < j) {
      const i64 number = md.int_labels.allocated() && md.int_labels.size() >= j ? md.int_labels(j) : j;
      label = fformat("(I10,6x)", {number});
    } else {
      label = md.labels(j).substr(0, 16);
    }
    // Cut or padded to exactly 16 characters, so the three 16-wide numbers after it always start
    // in the same columns.
    label.resize(16, ' ');
    const double s = se.allocated() && se.size() >= j ? se(j) : 0.0;
    fu_write_text(unit, label + fformat("(3g16.7)", {md.effects(j), s, md.weights(j)}));
  }
  fu_close(unit);
  if (!res_unit || !fu_is_open(*res_unit)) return;
  const std::int32_t listing = *res_unit;
  // The listing cut-off of a weighting job: 1.2 x the smallest of the first
  // 100 weights, or of the smallest weight kept when weights were zeroed.
  double cut = 0.0;
  if (md.method > 0) {
    cut = md.weights(1);
    for (i64 j = 2; j <= std::min<i64>(md.markers, 100); ++j) cut = std::min(cut, md.weights(j));
    cut *= 1.2;
    // Zeroed weights among the first 100 would pull the cut to 0 and list every marker still
    // weighted, so the minimum saved by gblup_reweight is used instead.
    if (md.zeroed > 0) cut = 1.2 * static_cast<double>(static_cast<float>(md.min_weight));
  }
  fu_write_text(listing, "");
  fu_write_text(listing, " Listing of the larger marker/regressor effects");
  for (i64 j = 1; j <= md.markers; ++j) {
    const double a = md.effects(j);
    // Weighting jobs select by weight, others by an absolute effect above 4.5 times the mean.
    if (md.method > 0 ? !(md.weights(j) > cut) : !(std::fabs(a) > e)) continue;
    std::string label = md.label_kind == 1 || !md.labels.allocated() || md.labels.size() < j
                            ? fformat("(I10)", {md.int_labels.allocated() && md.int_labels.size() >= j
                                                     ? md.int_labels(j)
                                                     : j})
                            : md.labels(j).substr(0, 16);
    label.resize(16, ' ');
    const double s = se.allocated() && se.size() >= j ? se(j) : 0.0;
    // One star per four multiples of e, rounded and capped at 99: an effect of 6 e gives 1.5 and
    // so two stars, one of 1.9 e gives none.
    const auto stars = static_cast<std::size_t>(std::min<double>(99.0, std::round(std::fabs(a) / e * 0.25)));
    std::string line = fformat("(i10, 2x, a16, 2g14.6)", {j, label, a, s});
    if (stars > 0) {
      line += ' ';
      line.append(stars, '*');
    }
    fu_write_text(listing, line);
  }
}

// Restores effects and weights as starting values. Rows are matched to markers by position, not
// label, and both arrays must already hold md.markers elements. A file that does not exist is
// skipped without a message.
void read_marker_effect_file(Error_handler& errh, Marker_data& md, const std::string& file) {
  Fu_inquiry found;
  if (fu_inquire_file(file, found) != fu_ok || !found.exists) return;
  std::int32_t unit = -1;
  const auto warn = [&] {
    eht_add(errh, {.message = "Issue readingFBA Weights from previous .mef file: " + file +
                              ", weights may have been partially initialized",
                   .etype = etype_warning});
  };
  if (fu_open_new_unit(unit, {.file = file, .status = "old", .action = "read"}) != fu_ok) {
    warn();
    return;
  }
  std::string line;
  bool ok = fu_read_line(unit, line) == fu_ok;  // the header line
  constexpr std::size_t label = 16, field = 16;
  for (i64 j = 1; ok && j <= md.markers; ++j) {
    // A row needs at least 16 + 3 * 16 = 64 characters; a shorter one, or too few rows, ends the
    // reading.
    if (fu_read_line(unit, line) != fu_ok || line.size() < label + 3 * field) {
      ok = false;
      break;
    }
    double v[3] = {0.0, 0.0, 0.0};
    for (std::size_t f = 0; f < 3; ++f) {
      const std::string text(without_surrounding_blanks(line.substr(label + f * field, field)));
      char* end = nullptr;
      v[f] = std::strtod(text.c_str(), &end);
      // The whole field must convert, so a blank or trailing characters fail the row. The standard
      // error is checked too, although it is not stored.
      if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v[f])) ok = false;
    }
    if (!ok || v[2] < 0.0) {
      ok = false;
      break;
    }
    // Stored row by row, so after a failure the markers already read keep the file's values and
    // the rest keep their earlier ones.
    md.effects(j) = v[0];
    md.weights(j) = v[2];
  }
  fu_close(unit);
  if (ok) {
    eht_add(errh, {.message = "FBA Weights initialized from previous .mef file", .etype = etype_note});
  } else {
    warn();
  }
}

}  // namespace tarvex
