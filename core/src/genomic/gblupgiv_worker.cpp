// The formation of G = Z W Z' on an OpenMP team (see gblupgiv_worker.hpp).
// Work: the two panel blocks (genotypes x panel width each), one tile of
// products per team thread and the tile grid. Each panel is one parallel
// region: the team first decodes the panel's genotypes in row blocks, then
// takes the tiles of the lower triangle one at a time; tile (I, J) is the
// product (Z W)_J Z_I' over the panel, laid out so that each of its columns
// is a run of row i of the packed G, and is added there. No two tiles share
// an element of G, so the team needs no synchronisation beyond the barrier
// between decoding and multiplying.
#include "genomic/gblupgiv_worker.hpp"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "numerics/blas_lapack.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 panel_max = 2048;
constexpr i64 panel_min = 16;
constexpr i64 tile_rows = 256;
// Genotypes decoded together: their slots stay in cache while all markers of
// the panel are read from them.
constexpr i64 decode_rows = 64;

struct Panel_member {
  i64 slot = 0;   // 0-based slot of the marker in a genotype's column
  i64 shift = 0;  // bit position of its code in the slot
  double centre = 0.0;
  double weight = 0.0;
};

Panel_member member_of(const Marker_data& md, i64 j) {
  const i64 per_word = md.smode == 32 ? 1 : md.per_word;
  return {.slot = (j + per_word - 1) / per_word - 1,
          .shift = md.smode == 32 ? 0 : md.smode * (j % per_word),
          .centre = md.centres(j),
          .weight = md.weights(j)};
}

// Rows first .. last - 1 (0-based genotypes) of the panel blocks z and zw,
// whose columns are n long. The values are those of marker_centred_value.
void decode_rows_of_panel(const Marker_data& md, const std::vector<Panel_member>& members, i64 first, i64 last,
                          i64 n, double* z, double* zw) {
  const i64 words = md.rdata.rows();
  const std::int64_t* table = md.rdata.data();
  const i64 k = static_cast<i64>(members.size());
  if (md.smode == 32) {
    for (i64 c = 0; c < k; ++c) {
      const Panel_member& m = members[static_cast<std::size_t>(c)];
      double* zc = z + c * n;
      double* zwc = zw + c * n;
      for (i64 i = first; i < last; ++i) {
        const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(table[i * words + m.slot]));
        const double v = static_cast<double>(std::bit_cast<float>(bits)) - m.centre;
        zc[i] = v;
        zwc[i] = v * m.weight;
      }
    }
    return;
  }
  const std::uint64_t mask = (std::uint64_t{1} << md.smode) - 1;
  const auto missing = static_cast<std::uint64_t>(md.missing_code);
  const float scale = md.scale;
  for (i64 c = 0; c < k; ++c) {
    const Panel_member& m = members[static_cast<std::size_t>(c)];
    double* zc = z + c * n;
    double* zwc = zw + c * n;
    for (i64 i = first; i < last; ++i) {
      const std::uint64_t code = (static_cast<std::uint64_t>(table[i * words + m.slot]) >> m.shift) & mask;
      // A missing code counts 0; the product with scale is single precision.
      const double v =
          code >= missing ? 0.0 : static_cast<double>(static_cast<float>(code) * scale) - m.centre;
      zc[i] = v;
      zwc[i] = v * m.weight;
    }
  }
}

struct Tile {
  i64 row_block = 0;
  i64 column_block = 0;
};

// Adds the panel's share of tile t to g. buffer holds tile_rows^2 values.
void multiply_tile(const Tile& t, i64 n, i64 b, i64 k, const double* z, const double* zw, double* buffer,
                   double* g) {
  const i64 i0 = t.row_block * b;
  const i64 rows = std::min(b, n - i0);
  const i64 j0 = t.column_block * b;
  const i64 columns = std::min(b, n - j0);
  // buffer(c, r) = sum over the panel of (z w)(j0 + c) z(i0 + r): column r
  // is the run G(i0 + r, j0 ..) of the packed row.
  blas_dgemm('N', 'T', columns, rows, k, 1.0, zw + j0, n, z + i0, n, 0.0, buffer, b);
  const bool diagonal = t.row_block == t.column_block;
  for (i64 r = 0; r < rows; ++r) {
    const i64 i = i0 + r;  // 0-based row of G
    double* run = g + i * (i + 1) / 2 + j0;
    const double* from = buffer + r * b;
    const i64 length = diagonal ? r + 1 : columns;
    for (i64 c = 0; c < length; ++c) run[c] += from[c];
  }
}

}  // namespace

Relationship_blocking relationship_blocking(std::int64_t ids) {
  const i64 n = std::max<i64>(ids, 1);
  const i64 width = relationship_panel_bytes / (2 * static_cast<i64>(sizeof(double)) * n);
  return {.panel_width = std::clamp(width, panel_min, panel_max), .tile = tile_rows};
}

bool form_relationship(Error_handler& errh, const Marker_data& md, const Relationship_blocking& blocking,
                       std::int64_t threads, Array1<double>& g) {
  const i64 n = md.ids;
  if (n < 1 || md.markers < 1) return true;
  const i64 per_word = md.smode == 32 ? 1 : md.per_word;
  if (!blas_int_fits(n) || md.smode < 1 || md.smode > 32 || per_word < 1 || md.rdata.columns() < n ||
      md.rdata.rows() < (md.markers + per_word - 1) / per_word || md.weights.size() < md.markers ||
      md.centres.size() < md.markers || g.size() < n * (n + 1) / 2) {
    eht_add(errh, {.message = "the marker data do not fit the genomic relationship matrix of " + std::to_string(n) +
                              " genotypes",
                   .etype = etype_internal,
                   .terminate = true});
    return false;
  }
  const i64 k_cap = std::max<i64>(1, std::min(blocking.panel_width, md.markers));
  const i64 b = std::max<i64>(1, std::min(blocking.tile, n));
  const i64 blocks = (n + b - 1) / b;
  std::vector<Tile> grid;
  grid.reserve(static_cast<std::size_t>(blocks * (blocks + 1) / 2));
  // Row blocks from the last: the widest rows are handed out first.
  for (i64 I = blocks - 1; I >= 0; --I)
    for (i64 J = 0; J <= I; ++J) grid.push_back({.row_block = I, .column_block = J});
  const i64 tiles = static_cast<i64>(grid.size());
  const i64 team = std::clamp<i64>(threads, 1, tiles);

  Array1<double> z, zw, buffers;
  if (!z.try_allocate(1, n * k_cap, 0.0) || !zw.try_allocate(1, n * k_cap, 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = n * k_cap});
    return false;
  }
  if (!buffers.try_allocate(1, team * b * b, 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = team * b * b});
    return false;
  }
  std::vector<Panel_member> members;
  members.reserve(static_cast<std::size_t>(k_cap));
  double* const gp = g.data();
  i64 j = 1;
  while (j <= md.markers) {
    members.clear();
    for (; j <= md.markers && static_cast<i64>(members.size()) < k_cap; ++j)
      if (md.weights(j) != 0.0) members.push_back(member_of(md, j));
    const i64 k = static_cast<i64>(members.size());
    if (k == 0) continue;
    const i64 row_blocks = (n + decode_rows - 1) / decode_rows;
#pragma omp parallel num_threads(static_cast<int>(team)) if (team > 1)
    {
      double* buffer = buffers.data() + static_cast<i64>(omp_get_thread_num()) * b * b;
#pragma omp for schedule(static)
      for (i64 rb = 0; rb < row_blocks; ++rb)
        decode_rows_of_panel(md, members, rb * decode_rows, std::min(n, (rb + 1) * decode_rows), n, z.data(),
                             zw.data());
#pragma omp for schedule(dynamic, 1)
      for (i64 t = 0; t < tiles; ++t)
        multiply_tile(grid[static_cast<std::size_t>(t)], n, b, k, z.data(), zw.data(), buffer, gp);
    }
  }
  return true;
}

}  // namespace tarvex
