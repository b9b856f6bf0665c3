// Saved equation sizes: reset and debug dump.
#include "saved_sizes_type.hpp"

#include <cstdio>
#include <string>

#include "fortran_format.hpp"

namespace tarvex {

namespace {

// A labelled scalar line of the debug channel: the label in 15 columns, " :",
// one blank and the value.
void dump_scalar(const char* name, std::int64_t value) {
  const std::string line = fformat("(A15,A,1X,I0)", {std::string(name) + std::string(15, ' '), std::string(" :"), value});
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

void sst_reset(Saved_sizes& s) {
  s.SMTX_LX = 0;
  s.SMTX_A = 0;
}

void sst_dump(const Saved_sizes& s) {
  std::fputs("Saved_sizes ...\n", stdout);
  dump_scalar("SMTX_LX", s.SMTX_LX);
  dump_scalar("SMTX_A", s.SMTX_A);
  std::fputs("... Saved_sizes\n", stdout);
  std::fflush(stdout);
}

}  // namespace tarvex
