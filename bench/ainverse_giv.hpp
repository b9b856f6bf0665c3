// The A-inverse of a simulated pedigree written as a sparse .giv file, for the
// benches that fit animal models of more identities than a pedigree file
// holds. Henderson's rules for the non-inbred Mendelian fractions: each
// animal adds (1, -1/2, -1/2) times its transpose over its fraction; the
// entries are the lower triangle (parents precede their progeny), summed
// and sorted, after a "!LDET" line with log|A|.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tarvex::bench {

// sire, dam (0 unknown) and mendelian are indexed by animal, 1 to animals.
inline void write_ainverse_giv(const std::string& file, int animals, const std::vector<int>& sire,
                               const std::vector<int>& dam, const std::vector<double>& mendelian) {
  struct Entry {
    int i, j;
    double v;
  };
  std::vector<Entry> entries;
  entries.reserve(7 * static_cast<std::size_t>(animals));
  double log_det_a = 0.0;
  for (int k = 1; k <= animals; ++k) {
    const auto uk = static_cast<std::size_t>(k);
    log_det_a += std::log(mendelian[uk]);
    const double w = 1.0 / mendelian[uk];
    const int parent[2] = {sire[uk], dam[uk]};
    entries.push_back({k, k, w});
    for (int i = 0; i < 2; ++i) {
      if (parent[i] == 0) continue;
      entries.push_back({k, parent[i], -0.5 * w});
      for (int j = 0; j < 2; ++j)
        if (parent[j] != 0 && parent[j] <= parent[i]) entries.push_back({parent[i], parent[j], 0.25 * w});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& x, const Entry& y) { return x.i != y.i ? x.i < y.i : x.j < y.j; });
  std::ofstream out(file);
  char line[96];
  std::snprintf(line, sizeof line, " !LDET %.17g\n", log_det_a);
  out << line;
  for (std::size_t e = 0; e < entries.size();) {
    std::size_t f = e;
    double v = 0.0;
    for (; f < entries.size() && entries[f].i == entries[e].i && entries[f].j == entries[e].j; ++f) v += entries[f].v;
    std::snprintf(line, sizeof line, "%d %d %.17g\n", entries[e].i, entries[e].j, v);
    out << line;
    e = f;
  }
}

}  // namespace tarvex::bench
