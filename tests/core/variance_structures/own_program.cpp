// Plays the user's program of an OWN structure in the tests: reads
// "<stem>.own" (order n, 2 parameters: a variance s and a correlation r,
// control value c) and writes "<stem>.gdg" for V = s r^|i-j| in the storage
// mode that the environment variable TARVEX_OWN_BEHAVIOUR names, or a faulty
// answer, or none, or fails, as the test asks. Diagonal modes answer for
// V = diag(s (1 + r i)). "ar1corr" answers for one parameter t, with the
// correlation (t / (1 + t))^|i-j|.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Writer {
  FILE* f;
  int on_line = 0;
  void value(double v) {
    std::fprintf(f, "%14.7E", v);
    if (++on_line == 6) end();
  }
  void end() {
    if (on_line > 0) std::fputc('\n', f);
    on_line = 0;
  }
};

double ipow(double r, int k) { return k == 0 ? 1.0 : std::pow(r, k); }

// "ar1corr": the first-order autoregressive correlation C(i, j) = r^|i-j|
// with its derivative, full storage (mode 0), as a user's program for a fit
// would write it. Its one parameter is t > 0, the odds of the correlation,
// r = t / (1 + t): the library updates OWN parameters as positive
// variance-like values, and this keeps every t a valid correlation.
bool ar1_correlation(const std::string& stem, int n, int npar, int c, std::ifstream& in) {
  std::string line;
  if (npar != 1 || !std::getline(in, line) || line.size() < 14) return false;
  std::string field = line.substr(0, 14);
  for (char& ch : field)
    if (ch == 'D') ch = 'E';
  const double t = std::strtod(field.c_str(), nullptr);
  if (!(t > 0.0)) return false;
  const double r = t / (1.0 + t), dr = 1.0 / ((1.0 + t) * (1.0 + t));
  FILE* out = std::fopen((stem + ".gdg").c_str(), "w");
  if (!out) return false;
  Writer w{out};
  std::fprintf(out, "%5d%5d%5d%5d\n", n, npar, c, 0);
  w.value(t);
  w.end();
  for (int m = 0; m <= 1; ++m) {
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) {
        const int k = i - j;
        w.value(m == 0 ? ipow(r, k) : (k == 0 ? 0.0 : k * ipow(r, k - 1) * dr));
      }
    w.end();
  }
  std::fclose(out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string stem = argv[1];
  const char* b = std::getenv("TARVEX_OWN_BEHAVIOUR");
  const std::string how = b ? b : "full";
  if (how == "fail") return 3;
  if (how == "nofile") return 0;
  std::ifstream in(stem + ".own");
  std::string line;
  if (!std::getline(in, line) || line.size() < 15) return 4;
  const int n = std::atoi(line.substr(0, 5).c_str()), npar = std::atoi(line.substr(5, 5).c_str());
  int c = std::atoi(line.substr(10, 5).c_str());
  if (how == "ar1corr") return ar1_correlation(stem, n, npar, c, in) ? 0 : 5;
  if (npar != 2 || !std::getline(in, line) || line.size() < 28) return 5;
  std::vector<double> th(2);
  for (int k = 0; k < 2; ++k) {
    std::string field = line.substr(static_cast<std::size_t>(14 * k), 14);
    for (char& ch : field)
      if (ch == 'D') ch = 'E';
    th[static_cast<std::size_t>(k)] = std::strtod(field.c_str(), nullptr);
  }
  const double s = th[0], r = th[1];
  FILE* out = std::fopen((stem + ".gdg").c_str(), "w");
  if (!out) return 6;
  Writer w{out};
  int mode = 0;
  if (how == "sparse" || how == "badcell") mode = 1;
  if (how == "inverse") mode = -1;
  if (how == "toeplitz") mode = n;
  if (how == "diag") mode = 2;
  if (how == "diaginv") mode = -2;
  if (how == "badmode") mode = 7;
  if (how == "nextletter") c += 1;
  if (how == "badcontrol") c = 26;
  std::fprintf(out, "%5d%5d%5d%5d\n", how == "badheader" ? n + 1 : n, npar, c, mode);
  w.value(s);
  w.value(r);
  w.end();
  // V and its derivatives, element (i, j).
  auto v = [&](int m, int i, int j) {
    const int k = std::abs(i - j);
    if (m == 0) return s * ipow(r, k);
    if (m == 1) return ipow(r, k);
    return k == 0 ? 0.0 : s * k * ipow(r, k - 1);
  };
  // The inverse of s times the first-order autoregression and its derivatives.
  auto vinv = [&](int m, int i, int j) {
    const double one = 1.0 - r * r;
    double q = 0.0, dq = 0.0;
    if (i == j) {
      q = (i == 1 || i == n) ? 1.0 : 1.0 + r * r;
      dq = (i == 1 || i == n) ? 0.0 : 2.0 * r;
    } else if (std::abs(i - j) == 1) {
      q = -r;
      dq = -1.0;
    }
    if (m == 0) return q / (s * one);
    if (m == 1) return -q / (s * s * one);
    return (dq / one + 2.0 * r * q / (one * one)) / s;
  };
  if (how == "diag" || how == "diaginv") {
    for (int m = 0; m <= 2; ++m) {
      for (int i = 1; i <= n; ++i) {
        const double g = s * (1.0 + r * i);
        const double d = m == 0 ? g : m == 1 ? 1.0 + r * i : s * i;
        w.value(how == "diag" ? d : (m == 0 ? 1.0 / g : -d / (g * g)));
      }
      w.end();
    }
  } else if (how == "toeplitz") {
    for (int m = 0; m <= 2; ++m) {
      for (int k = 1; k <= n; ++k) w.value(v(m, k, 1));
      w.end();
    }
  } else if (mode == 1 || mode == -1) {
    for (int m = 0; m <= 2; ++m) {
      if (how == "badcell") std::fprintf(out, "%d %d %.17g\n", n + 1, 1, 1.5);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) {
          const double x = mode == 1 ? v(m, i, j) : vinv(m, i, j);
          if (x != 0.0 || (i == n && j == n)) std::fprintf(out, "%d %d %.17g\n", i, j, x);
        }
    }
  } else {
    const int matrices = how == "shortmatrix" ? 1 : 3;
    for (int m = 0; m < matrices; ++m) {
      const int last = how == "shortmatrix" ? n * (n + 1) / 4 : n * (n + 1) / 2;
      int count = 0;
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j)
          if (count++ < last) w.value(v(m, i, j));
      w.end();
    }
  }
  std::fclose(out);
  return 0;
}
