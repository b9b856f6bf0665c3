// Bodies of the helpers declared in api_fit.hpp.
#include "api_fit.hpp"

namespace tarvex::test {

// Looks up one variance parameter in a fit and builds or checks small texts for tests; the lookup
// takes the first match in table order.
double structure_first_parameter(const Core_data& core, i64 vclass, i64 order) {
  const Variance_structure_tables& vs = core.vstructs;
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == vclass && vs.struc(struc_order, j) == order)
      return vs.gammas(vs.struc(struc_first, j));
  return 0.0;
}

std::string fit_options(int maxiterations, const std::string& root) {
  return R"({"maxiterations": )" + std::to_string(maxiterations) + R"(, "tmp_file_root": ")" + testing::TempDir() +
         root + "\"}";
}

bool has_line(const std::string& lines, const std::string& line) {
  // The added newline lets the first line match; a last line without its own newline does not.
  return ("\n" + lines).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace tarvex::test
