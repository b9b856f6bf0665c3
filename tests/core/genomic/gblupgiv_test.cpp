// The genomic relationship matrix from packed markers: the panel worker's G
// against G = Z W Z' summed naively in the test from the values the codes
// stand for, over layouts, panel widths and tile sizes that leave ragged
// last panels and tiles, and on 1 and several threads; gblupgiv's inverse
// and log-determinant against the test's own G.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "genomic/gblupgiv.hpp"
#include "genomic/gblupgiv_worker.hpp"
#include "numerics/packed_storage.hpp"
#include "portable_random.hpp"
#include "thread_count.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

struct Layout {
  i64 smode, per_word, missing_code;
  float scale;
  i64 top_code;  // codes 0 .. top_code stand for 0 .. 2
};
constexpr Layout two_bit{2, 16, 3, 1.0f, 2};
constexpr Layout eight_bit{8, 4, 201, 0.01f, 200};
constexpr Layout sixteen_bit{16, 2, 65001, 3.076923e-5f, 65000};
constexpr Layout real_values{32, 1, 0, 0.0f, 0};

// A marker table with its values as the test reads them: value(i, j) is the
// covariate before centring (0 for a missing code, which the test then
// leaves out of G whatever its centre).
struct Markers {
  Marker_data md;
  std::vector<double> value;  // (i - 1) + (j - 1) * n
  std::vector<bool> missing;
};

Markers simulate(const Layout& l, i64 n, i64 m, double missing_share, std::uint64_t seed) {
  test::Portable_random r{seed};
  Markers x;
  Marker_data& md = x.md;
  md.smode = l.smode;
  md.per_word = l.per_word;
  md.missing_code = l.missing_code;
  md.scale = l.scale;
  md.ids = n;
  md.markers = m;
  md.rdata = Array2<std::int64_t>::sized((m + l.per_word - 1) / l.per_word, n, 0);
  md.centres = Array1<double>::sized(m, 0.0);
  md.weights = Array1<double>::sized(m, 0.0);
  x.value.assign(static_cast<std::size_t>(n * m), 0.0);
  x.missing.assign(static_cast<std::size_t>(n * m), false);
  for (i64 j = 1; j <= m; ++j) {
    const double p = 0.1 + 0.8 * r.uniform();
    md.centres(j) = 2.0 * p;
    md.weights(j) = 0.5 + r.uniform();
    for (i64 i = 1; i <= n; ++i) {
      const std::size_t at = static_cast<std::size_t>((i - 1) + (j - 1) * n);
      const double dosage = (r.uniform() < p ? 1.0 : 0.0) + (r.uniform() < p ? 1.0 : 0.0);
      if (l.smode == 32) {
        const float v = static_cast<float>(dosage + 0.37 * r.normal());
        mdt_set_value32(md, i, j, v);
        x.value[at] = static_cast<double>(v);
        continue;
      }
      if (r.uniform() < missing_share) {
        mdt_set_code(md, i, j, l.missing_code + (l.smode == 2 ? 0 : 7));
        x.missing[at] = true;
        continue;
      }
      const i64 code = std::llround(dosage / 2.0 * static_cast<double>(l.top_code) * (0.9 + 0.1 * r.uniform()));
      mdt_set_code(md, i, j, code);
      x.value[at] = static_cast<double>(static_cast<float>(code) * l.scale);
    }
  }
  return x;
}

// G(i, k) = sum_j w_j z_ij z_kj, z the centred value, 0 where missing.
std::vector<double> dense_g(const Markers& x) {
  const i64 n = x.md.ids, m = x.md.markers;
  std::vector<double> g(static_cast<std::size_t>(n * n), 0.0), z(static_cast<std::size_t>(n));
  double* const gp = g.data();
  const double* const zp = z.data();
  for (i64 j = 1; j <= m; ++j) {
    const double w = x.md.weights(j);
    if (w == 0.0) continue;
    for (i64 i = 0; i < n; ++i) {
      const std::size_t a = static_cast<std::size_t>(i + (j - 1) * n);
      z[static_cast<std::size_t>(i)] = x.missing[a] ? 0.0 : x.value[a] - x.md.centres(j);
    }
    for (i64 i = 0; i < n; ++i) {
      const double wz = w * zp[i];
      double* row = gp + i * n;
      for (i64 k = 0; k <= i; ++k) row[k] += wz * zp[k];
    }
  }
  for (i64 i = 0; i < n; ++i)
    for (i64 k = 0; k < i; ++k) gp[k * n + i] = gp[i * n + k];
  return g;
}

Array1<double> formed(const Markers& x, const Relationship_blocking& blocking, i64 threads) {
  Array1<double> g = Array1<double>::sized(packed_size(x.md.ids), 0.0);
  Error_handler errh;
  EXPECT_TRUE(form_relationship(errh, x.md, blocking, threads, g));
  EXPECT_FALSE(errh.terminate);
  return g;
}

double largest_gap(const Array1<double>& g, const std::vector<double>& reference, i64 n) {
  double gap = 0.0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= i; ++k)
      gap = std::max(gap, std::fabs(g(packed_lower(i, k)) - reference[static_cast<std::size_t>((i - 1) * n + k - 1)]));
  return gap;
}

TEST(GenomicRelationship, PanelsAndTilesOfAnyShapeGiveTheDenseProduct) {
  struct Case {
    const char* name;
    Layout layout;
    i64 n, m;
    double missing;
    Relationship_blocking blocking;
    bool zero_and_negative_weights;
  };
  const Case cases[] = {
      {"2-bit, ragged panels and tiles, missing codes", two_bit, 23, 61, 0.1, {7, 5}, false},
      {"2-bit, one marker a panel", two_bit, 9, 17, 0.05, {1, 4}, false},
      {"2-bit, one tile, one panel", two_bit, 12, 40, 0.0, {2048, 256}, false},
      {"2-bit, tile of one row", two_bit, 6, 33, 0.1, {16, 1}, false},
      {"2-bit, weights 0 and below 0 among the markers", two_bit, 19, 50, 0.1, {8, 6}, true},
      {"8-bit codes", eight_bit, 17, 29, 0.1, {5, 4}, false},
      {"16-bit codes", sixteen_bit, 14, 23, 0.1, {6, 3}, false},
      {"32-bit values", real_values, 15, 21, 0.0, {4, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Markers x = simulate(c.layout, c.n, c.m, c.missing, 400 + static_cast<std::uint64_t>(c.n * c.m));
    for (i64 j = 1; c.zero_and_negative_weights && j <= c.m; ++j) {
      if (j % 3 == 0) x.md.weights(j) = 0.0;
      if (j % 7 == 0) x.md.weights(j) = -0.25;
    }
    const std::vector<double> reference = dense_g(x);
    double scale = 0.0;
    for (const double v : reference) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 0.0);
    const Array1<double> one = formed(x, c.blocking, 1);
    EXPECT_LT(largest_gap(one, reference, c.n), 1e-13 * scale);
    // The same tiles on a team: the same matrix.
    const Array1<double> team = formed(x, c.blocking, 4);
    double gap = 0.0;
    for (i64 e = 1; e <= one.size(); ++e) gap = std::max(gap, std::fabs(one(e) - team(e)));
    EXPECT_LE(gap, 1e-15 * scale);
  }
}

TEST(GenomicRelationship, NoMarkerOfNonZeroWeightLeavesTheMatrixAsGiven) {
  Markers x = simulate(two_bit, 5, 12, 0.0, 11);
  for (i64 j = 1; j <= 12; ++j) x.md.weights(j) = 0.0;
  Array1<double> g = Array1<double>::sized(packed_size(5), 0.5);
  Error_handler errh;
  EXPECT_TRUE(form_relationship(errh, x.md, {3, 2}, 2, g));
  for (i64 e = 1; e <= g.size(); ++e) EXPECT_EQ(g(e), 0.5);
}

TEST(GenomicRelationship, BlockingIsBoundedByTheMemoryCap) {
  for (const i64 n : {1, 100, 5000, 20000, 1000000}) {
    SCOPED_TRACE(n);
    const Relationship_blocking b = relationship_blocking(n);
    EXPECT_GE(b.panel_width, 16);
    EXPECT_LE(b.panel_width, 2048);
    if (b.panel_width > 16) {
      EXPECT_LE(2 * 8 * n * b.panel_width, relationship_panel_bytes);
    }
    EXPECT_EQ(b.tile, 256);
  }
}

// Through gblupgiv with the blocking a fit uses: 300 genotypes (two tile
// rows) and 2,100 markers (two panels, the second ragged), on 1 and 3
// threads. G from the test times the returned inverse is the identity (on
// rows across the matrix), and
// log|G| is that of the test's Cholesky factor.
TEST(GenomicRelationship, TheInverseAFitGetsIsThatOfTheDenseProduct) {
  const i64 n = 300, m = 2100;
  Markers x = simulate(two_bit, n, m, 0.02, 77);
  for (i64 j = 1; j <= m; ++j) x.md.weights(j) = 1.0 / 500.0;
  x.md.fbboffset = 1;
  std::vector<double> g = dense_g(x);
  for (i64 i = 0; i < n; ++i) g[static_cast<std::size_t>(i * n + i)] += 1e-5;
  // log|G| by a Cholesky factorisation written out here.
  std::vector<double> l = g;
  double logdet = 0.0;
  for (i64 j = 0; j < n; ++j) {
    double d = l[static_cast<std::size_t>(j * n + j)];
    for (i64 k = 0; k < j; ++k) d -= l[static_cast<std::size_t>(j * n + k)] * l[static_cast<std::size_t>(j * n + k)];
    ASSERT_GT(d, 0.0);
    const double root = std::sqrt(d);
    l[static_cast<std::size_t>(j * n + j)] = root;
    logdet += 2.0 * std::log(root);
    for (i64 i = j + 1; i < n; ++i) {
      double s = l[static_cast<std::size_t>(i * n + j)];
      for (i64 k = 0; k < j; ++k) s -= l[static_cast<std::size_t>(i * n + k)] * l[static_cast<std::size_t>(j * n + k)];
      l[static_cast<std::size_t>(i * n + j)] = s / root;
    }
  }
  std::vector<Array1<double>> inverses;
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const test::ThreadCount team(threads);
    Marker_data md = x.md;
    Error_handler errh;
    Ainv_mtx entry;
    gblupgiv(errh, entry, md, 0);
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(entry.nrow, n);
    EXPECT_NEAR(entry.ldet, logdet, 1e-8 * std::fabs(logdet));
    // Rows at and around the tile boundary and a spread of others.
    double gap = 0.0;
    for (i64 i = 1; i <= n; i += (i >= 250 && i <= 260) || i >= n - 2 ? 1 : 11)
      for (i64 k = 1; k <= n; ++k) {
        double s = 0.0;
        for (i64 t = 1; t <= n; ++t)
          s += g[static_cast<std::size_t>((i - 1) * n + t - 1)] * packed_symmetric(entry.ainv.data(), t, k);
        gap = std::max(gap, std::fabs(s - (i == k ? 1.0 : 0.0)));
      }
    EXPECT_LT(gap, 1e-8);
    inverses.push_back(entry.ainv);
  }
  double spread = 0.0;
  for (i64 e = 1; e <= inverses[0].size(); ++e) spread = std::max(spread, std::fabs(inverses[0](e) - inverses[1](e)));
  EXPECT_LT(spread, 1e-10);
}

}  // namespace
}  // namespace tarvex
