// A generator whose draws are the same on every platform (the standard
// library's distributions are not), so that the data behind literals
// recorded from another program can be rebuilt in a test and there:
// splitmix64 for uniforms, Box-Muller normals, inversion for binomial and
// Poisson counts.
#pragma once

#include <cmath>
#include <cstdint>

namespace tarvex::test {

struct Portable_random {
  std::uint64_t state;
  double uniform() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  // The two uniforms are drawn in named order: within one expression the
  // order of the calls would be the compiler's choice.
  double normal() {
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }
  int binomial(int n, double p) {
    int s = 0;
    for (int k = 0; k < n; ++k) s += uniform() < p ? 1 : 0;
    return s;
  }
  int poisson(double m) {
    const double u = uniform();
    double p = std::exp(-m), c = p;
    int k = 0;
    while (u > c && k < 1000) {
      ++k;
      p *= m / k;
      c += p;
    }
    return k;
  }
};

}  // namespace tarvex::test
