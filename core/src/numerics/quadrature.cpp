// Gauss-Hermite rules for the standard normal density (probabilists'
// Hermite nodes, weights normalised to sum to 1), computed at 50 digits, and
// the tensor-product grids of one to three dimensions.
#include "quadrature.hpp"

#include <algorithm>
#include <string>

namespace tarvex {

namespace {

// Both tables are read with one position, so an abscissa and its weight must keep the same index.
// The 20-point block starts straight after the ten entries of the first rule, at position 11, and
// quinit computes its start from that layout.
constexpr double abscissae[quadaw_size] = {
    // 10-point rule
    -4.8594628283323122, -3.5818234835519269, -2.4843258416389546, -1.4659890943911582,
    -4.8493570751549765e-1, 4.8493570751549765e-1, 1.4659890943911582, 2.4843258416389546,
    3.5818234835519269, 4.8594628283323122,
    // 20-point rule
    -7.6190485416797583, -6.5105901570136545, -5.5787388058932012, -4.7345813340460553,
    -3.9439673506573163, -3.1890148165533894, -2.4586636111723678, -1.7452473208141267,
    -1.042945348802751, -3.4696415708135593e-1, 3.4696415708135593e-1, 1.042945348802751,
    1.7452473208141267, 2.4586636111723678, 3.1890148165533894, 3.9439673506573163,
    4.7345813340460553, 5.5787388058932012, 6.5105901570136545, 7.6190485416797583,
};

constexpr double weights_table[quadaw_size] = {
    // 10-point rule
    4.3106526307182867e-6, 7.5807093431221767e-4, 1.9111580500770286e-2, 1.3548370298026774e-1,
    3.4464233493201904e-1, 3.4464233493201904e-1, 1.3548370298026774e-1, 1.9111580500770286e-2,
    7.5807093431221767e-4, 4.3106526307182867e-6,
    // 20-point rule
    1.257800672437927e-13, 2.4820623623151786e-10, 6.1274902599829475e-8, 4.4021210902308528e-6,
    1.2882627996192945e-4, 1.8301031310804928e-3, 1.3997837447101003e-2, 6.1506372063976907e-2,
    1.6173933398399996e-1, 2.6079306344955486e-1, 2.6079306344955486e-1, 1.6173933398399996e-1,
    6.1506372063976907e-2, 1.3997837447101003e-2, 1.8301031310804928e-3, 1.2882627996192945e-4,
    4.4021210902308528e-6, 6.1274902599829475e-8, 2.4820623623151786e-10, 1.257800672437927e-13,
};

void terminating_error(Error_handler& errh, std::string message) {
  eht_add(errh, {.message = std::move(message), .etype = etype_error, .terminate = true});
}

}  // namespace

// Positions count from 1 and are not checked here; the caller has to keep them within 1..30.
double qua(std::int32_t position) { return abscissae[position - 1]; }
double quw(std::int32_t position) { return weights_table[position - 1]; }

bool quinit_rule_available(Error_handler& errh, std::int64_t qpoint) {
  // Only two rules are tabulated; any other count would read past them.
  if (qpoint == 10 || qpoint == 20) return true;
  terminating_error(errh, "qpoint = " + std::to_string(qpoint) +
                              ", expected 10 or 20 when setting up quadrature points");
  return false;
}

void quinit(Error_handler& errh, const Quinit_args& g) {
  Frame frame(errh, "QUINIT");
  const std::int64_t q = g.qpoint;
  // Must come before the shape test: once q is known to be 10 or 20, q * q * q is at most 8000 and
  // cannot overflow.
  if (!quinit_rule_available(errh, q)) return;
  const bool shape_ok = (g.nd == 1 && g.npoints == q) || (g.nd == 2 && g.npoints == q * q) ||
                        (g.nd == 3 && g.npoints == q * q * q);
  if (!shape_ok) {
    terminating_error(errh, "issue occurred setting up quadrature points");
    return;
  }
  // A negative row count is taken as zero, which gives an empty loading matrix while the grid is
  // still built.
  const std::int64_t ne = g.ne > 0 ? g.ne : 0;
  // The loading loop reads rowstarts(j) for each j up to ne, so there must be at least that many
  // entries.
  if (ne > g.rowstarts.size()) {
    eht_add(errh, {.message = "fewer design rows than loadings when setting up quadrature points",
                   .etype = etype_internal});
    return;
  }
  // Filled with zeros because the loop below stores just the entries it finds; a loading without
  // an entry in its design row stays 0.
  if (!g.loadings.try_allocate(1, g.nd, 1, ne, 0.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = g.nd * ne});
    return;
  }
  if (!g.points.try_allocate(1, g.nd, 1, g.npoints, 0.0) ||
      !g.weights.try_allocate(1, g.npoints, 0.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = g.npoints});
    return;
  }

  // Loadings from the design rows: entries after the first, by column.
  const std::int64_t last_entry = std::min(g.values.ubound(), g.columns.ubound());
  for (std::int64_t j = 1; j <= ne; ++j) {
    // With rowstarts(1) = 0 and rowstarts(2) = 4, row 1 has entries 1..4. The copy loop starts at
    // begin + 1, so entries 2..4 are considered, and columns 2, 3 and 4 become loadings 1, 2 and
    // 3.
    const std::int64_t begin = g.rowstarts(j) + 1;
    std::int64_t end = last_entry;
    if (j < g.rowstarts.ubound()) {
      end = std::min(end, g.rowstarts(j + 1));
    } else {
      // The last row runs to the end marker (column 0) of the finalised rows.
      for (std::int64_t e = begin; e <= last_entry; ++e) {
        if (g.columns(e) == 0) {
          end = e - 1;
          break;
        }
      }
    }
    for (std::int64_t e = begin + 1; e <= end; ++e) {
      if (e < 1) continue;
      const std::int64_t k = g.columns(e) - 1;
      // Columns outside 2..nd + 1 are passed over, which also keeps the write inside the matrix.
      // If a column occurs twice in a row, the later entry wins.
      if (k >= 1 && k <= g.nd) g.loadings(k, j) = g.values(e);
    }
  }

  // Picks the rule's first table position without a branch: 10 % 10 + 1 = 1 for ten points, 10 %
  // 20 + 1 = 11 for twenty. This holds for these two sizes only; another rule would need its own
  // start.
  const std::int32_t start = static_cast<std::int32_t>(10 % q) + 1;
  // For q = 20 the last node is 11 + 20 - 1 = 30, the end of the table.
  const auto x = [&](std::int64_t i) { return qua(start + static_cast<std::int32_t>(i) - 1); };
  const auto w = [&](std::int64_t i) { return quw(start + static_cast<std::int32_t>(i) - 1); };
  std::int64_t p = 0;
  if (g.nd == 1) {
    for (std::int64_t i = 1; i <= q; ++i) {
      ++p;
      g.points(1, p) = x(i);
      g.weights(p) = w(i);
    }
  } else if (g.nd == 2) {
    // Dimension 1 varies fastest, so p = (i - 1) * q + j. With q = 10, i = 2 and j = 3, point 13
    // has coordinates x(3), x(2) and weight w(2) * w(3). As each rule's weights sum to 1, so do
    // the products over the grid, up to rounding.
    for (std::int64_t i = 1; i <= q; ++i) {
      for (std::int64_t j = 1; j <= q; ++j) {
        ++p;
        g.points(1, p) = x(j);
        g.points(2, p) = x(i);
        g.weights(p) = w(i) * w(j);
      }
    }
  } else {
    // Same order with one more level: p = (i - 1) * q * q + (j - 1) * q + k, dimension 1 again
    // fastest and dimension 3 slowest.
    for (std::int64_t i = 1; i <= q; ++i) {
      for (std::int64_t j = 1; j <= q; ++j) {
        for (std::int64_t k = 1; k <= q; ++k) {
          ++p;
          g.points(1, p) = x(k);
          g.points(2, p) = x(j);
          g.points(3, p) = x(i);
          g.weights(p) = w(i) * w(j) * w(k);
        }
      }
    }
  }
}

}  // namespace tarvex
