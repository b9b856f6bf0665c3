// G = Z W Z' in blocks: markers are taken in groups of up to 50, the centred
// values of a group are laid out as an ids x group panel, and the lower
// triangle of G is updated by one dense product per band of up to 50 rows.
// Only the lower triangle is formed; it is what the packed inverters read.
#include "genomic/gblupgiv.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "numerics/smidense.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 group_width = 50;
constexpr i64 band_height = 50;

// The centred value of marker j for genotype i.
double centred(const Marker_data& md, i64 i, i64 j) {
  if (md.smode == 32) return get_rdata_element(md, j, i) - md.centres(j);
  const i64 c = mdt_code(md, i, j);
  if (c >= md.missing_code) return 0.0;
  const float v = static_cast<float>(c) * md.scale;  // single-precision product, as the covariate rows have it
  return static_cast<double>(v) - md.centres(j);
}

bool form_g(Error_handler& errh, const Marker_data& md, Array1<double>& g) {
  const i64 n = md.ids;
  const i64 packed = n * (n + 1) / 2;
  if (!g.try_allocate(1, packed, 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = packed});
    return false;
  }
  if (md.fbboffset > 0)
    for (i64 i = 1; i <= n; ++i) g(packed_lower(i, i)) = static_cast<double>(md.fbboffset) * 0.00001;

  std::vector<double> z, zw, block;
  try {
    z.resize(static_cast<std::size_t>(n * group_width));
    zw.resize(static_cast<std::size_t>(n * group_width));
    block.resize(static_cast<std::size_t>(band_height * n));
  } catch (const std::bad_alloc&) {
    eht_add(errh, {.ecode = -999, .iv = group_width * n});
    return false;
  }
  std::vector<i64> members;
  i64 j = 1;
  while (j <= md.markers) {
    members.clear();
    for (; j <= md.markers && static_cast<i64>(members.size()) < group_width; ++j)
      if (md.weights(j) != 0.0) members.push_back(j);
    const i64 k = static_cast<i64>(members.size());
    if (k == 0) continue;
    for (i64 c = 0; c < k; ++c) {
      const i64 marker = members[static_cast<std::size_t>(c)];
      const double w = md.weights(marker);
      for (i64 i = 1; i <= n; ++i) {
        const double v = centred(md, i, marker);
        z[static_cast<std::size_t>(c * n + i - 1)] = v;
        zw[static_cast<std::size_t>(c * n + i - 1)] = v * w;
      }
    }
    for (i64 first = 1; first <= n; first += band_height) {
      const i64 last = std::min(n, first + band_height - 1);
      const i64 rows = last - first + 1;
      // block(rows x last) = Z(first:last, :) * (Z W)(1:last, :)'
      blas_dgemm('N', 'T', rows, last, k, 1.0, z.data() + (first - 1), n, zw.data(), n, 0.0, block.data(),
                 band_height);
      for (i64 r = 0; r < rows; ++r) {
        const i64 i = first + r;
        for (i64 c = 1; c <= i; ++c)
          g(packed_lower(i, c)) += block[static_cast<std::size_t>((c - 1) * band_height + r)];
      }
    }
  }
  return true;
}

}  // namespace

void gblupgiv(Error_handler& errh, Ainv_mtx& entry, Marker_data& md, std::int64_t print) {
  Frame frame(errh, "GBLUPGIV");
  (void)print;
  amtx_reset(entry);
  const i64 n = md.ids;
  if (n < 1 || md.markers < 1 || !md.weights.allocated() || md.weights.size() < md.markers) {
    eht_add(errh, {.message = "no marker data to form the genomic relationship matrix from", .etype = etype_error,
                   .ecode = ehc_invalid_input, .terminate = true});
    return;
  }
  Array1<double> g;
  if (!form_g(errh, md, g)) return;

  double logdet = 0.0;
  if (md.nsd == 1) {
    Array1<double> work;
    Array1<i64> q;
    if (!work.try_allocate(1, n, 0.0) || !q.try_allocate(1, n + 1, 0)) {
      eht_add(errh, {.ecode = -999, .iv = n});
      return;
    }
    i64 nulls = 0, singular = 0, negative = 0;
    smidense(errh, {.a = g, .n = n, .logdet = logdet, .c = work, .q = q, .n_null = nulls, .n_singular = singular,
                    .n_negative = negative, .inverse_switch = 0, .tolerance_option = 7});
    if (errh.terminate) return;
    md.singular_rows = singular + nulls;
    if (md.singular_rows + negative > 0) {
      eht_add(errh, {.message = std::to_string(md.singular_rows) + " singular rows and " + std::to_string(negative) +
                                " negative pivots detected in GRR based GRM",
                     .etype = etype_notice});
      if (md.markers < md.ids)
        eht_add(errh, {.message = "the GRM matrix will always be singular when there are more genotypes than "
                                  "regressors!",
                       .etype = etype_notice});
    }
    if (md.singular_rows > md.nsd) {
      eht_add(errh, {.message = "specify the NSD option to proceed using Singular GRM", .etype = etype_error,
                     .terminate = true});
      return;
    }
  } else {
    i64 info = 0;
    smilm(errh, g, n, logdet, false, info);
    if (errh.terminate) return;
    if (info != 0) {
      eht_add(errh, {.message = "failed to invert the GRM based on .grr file (leading minor order=" +
                                std::to_string(info) + ")",
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    md.singular_rows = 0;
  }
  amtx_create(errh, entry, storage_dense, {.nrow = n, .ldet = logdet, .values = &g, .move = true});
}

void save_grm_inverse(Error_handler& errh, const Ainv_mtx& entry, const Marker_data& md, const std::string& folder) {
  const i64 n = entry.nrow;
  if (md.save < 1 || n < 1 || !entry.ainv.allocated() || entry.ainv.size() < n * (n + 1) / 2) return;
  const bool text = md.save == 1;
  const std::string name = text ? "GRR.giv" : "GRR.dgiv";
  const std::string file = folder.empty() ? name : concatenate_file_path(folder, name);
  std::int32_t unit = -1;
  if (fu_open_new_unit(unit, {.file = file, .status = "replace", .form = text ? "formatted" : "unformatted",
                              .action = "write"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .ecode = ehc_io,
                   .terminate = true});
    return;
  }
  std::vector<double> row;
  for (i64 i = 1; i <= n && !errh.terminate; ++i) {
    row.assign(entry.ainv.data() + packed_lower(i, 1) - 1, entry.ainv.data() + packed_lower(i, i));
    std::int64_t status = fu_ok;
    if (text) {
      std::vector<Fortran_value> items(row.begin(), row.end());
      status = fu_write_formatted(unit, "(10f12.6)", items);
    } else {
      status = fu_write_record(unit, std::span(reinterpret_cast<const std::uint8_t*>(row.data()), row.size() * 8));
    }
    if (status != fu_ok)
      eht_add(errh, {.message = "unable to write file " + file, .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
  }
  fu_close(unit);
}

}  // namespace tarvex
