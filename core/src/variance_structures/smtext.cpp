// Names of the variance-structure classes by class code.
#include "smtext.hpp"

#include <cassert>

#include "variance_structures/variance_classes.hpp"

namespace tarvex {

// Indexed by class code rather than from 1; a length of zero or less gives empty strings.
Array1<std::string> new_variance_class_names(std::int64_t length) {
  return Array1<std::string>(variance_class_code_first, variance_class_code_last,
                             std::string(static_cast<std::size_t>(length > 0 ? length : 0), ' '));
}

void smtext(Array1<std::string>& names, std::int64_t length) {
  if (length < 1) return;
  const auto classes = variance_classes();
  // Checking only the two ends suffices because the class table is taken to be in ascending code
  // order.
  assert(names.lbound() <= classes.front().code && names.ubound() >= classes.back().code);
  const auto n = static_cast<std::size_t>(length);
  for (const Variance_class& v : classes) {
    std::string name(v.label.substr(0, n));
    // Names are cut or padded to exactly n characters; codes without a class keep what the array
    // held.
    name.resize(n, ' ');
    names(v.code) = std::move(name);
  }
}

}  // namespace tarvex
