// Records of three sites with residual variances of their own (1, 4 and
// 0.25), interleaved in the data, a covariate x and a random group effect
// across the sites (variance 2.25): y = 1 + 2 x + u_g + e.
#pragma once

#include <vector>

namespace tarvex::test {

struct Site_sections {
  int groups = 10, n = 72;
  std::vector<double> y, x, g, site;  // g and site are codes from 1
};

Site_sections site_sections();

}  // namespace tarvex::test
