// Names of the variance-structure classes by class code.
#include "smtext.hpp"

#include <array>
#include <cassert>
#include <string_view>

namespace tarvex {

Array1<std::string> new_variance_class_names(std::int64_t length) {
  return Array1<std::string>(variance_class_code_first, variance_class_code_last,
                             std::string(static_cast<std::size_t>(length > 0 ? length : 0), ' '));
}

void smtext(Array1<std::string>& names, std::int64_t length) {
  if (length < 1) return;
  assert(names.lbound() <= -2 && names.ubound() >= 15);
  static constexpr std::array<std::string_view, 18> class_names{
      "NRM", "Weights", "ID", "AR", "MA", "ARMA", "xxxx", "COR", "",
      "OWN", "DIAG", "US", "FA", "CHOL", "ANTE", "FACV", "SAR", "XFA"};
  const auto n = static_cast<std::size_t>(length);
  for (std::int64_t code = -2; code <= 15; ++code) {
    std::string name(class_names[static_cast<std::size_t>(code + 2)].substr(0, n));
    name.resize(n, ' ');
    names(code) = std::move(name);
  }
}

}  // namespace tarvex
