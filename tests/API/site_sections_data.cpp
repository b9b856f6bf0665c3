/*
 * Simulates the records from one fixed seed; the order of draws sets the data: group effects
 * first, then each record's covariate and residual.
 */
#include "site_sections_data.hpp"

#include <cstddef>

#include "portable_random.hpp"

namespace tarvex::test {

Site_sections site_sections() {
  Site_sections d;
  Portable_random r{5150};
  const double sd[3] = {1.0, 2.0, 0.5};
  std::vector<double> u(static_cast<std::size_t>(d.groups) + 1);
  for (int j = 1; j <= d.groups; ++j) u[static_cast<std::size_t>(j)] = 1.5 * r.normal();
  for (int i = 0; i < d.n; ++i) {
    // Since 7 and 10 share no factor, ten successive records visit every group: i = 0, 1, 2 give
    // groups 1, 8, 5.
    const int s = i % 3, j = 1 + (i * 7) % d.groups;
    const double xi = r.uniform();
    d.x.push_back(xi);
    d.g.push_back(j);
    d.site.push_back(s + 1);
    d.y.push_back(1.0 + 2.0 * xi + u[static_cast<std::size_t>(j)] + sd[s] * r.normal());
  }
  return d;
}

}  // namespace tarvex::test
