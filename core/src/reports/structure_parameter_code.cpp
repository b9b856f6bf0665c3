// structure_parameter_code: the code that ends the label of a structure
// parameter, the class text joined to the letter of the parameter's kind.
// The letters are the parameter-type letters of the variance parameters,
// one table for the whole library.
#include <algorithm>

#include "reports/varcomp_labels.hpp"
#include "string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {
constexpr std::string_view spatial_codes = "EXPGAUEUCSPHCIRLINLVRXXXMAT";
constexpr std::int64_t n_kind_letters = 12;
}  // namespace

std::string structure_parameter_code(const Array1<std::string>& class_names, std::int64_t class_code,
                                     std::int64_t spatial_kind, std::int64_t kind) {
  std::string text;
  if (variance_class(class_code).spatial_coordinates && spatial_kind >= 1 && spatial_kind <= 9) {
    text = std::string(spatial_codes.substr(static_cast<std::size_t>(3 * (spatial_kind - 1)), 3));
  } else if (class_names.allocated() && class_code >= class_names.lbound() && class_code <= class_names.ubound()) {
    text = class_names(class_code);
  }
  // A kind without a letter of its own reads as a variance.
  const char letter = kind >= 1 && kind <= n_kind_letters ? gtype_letters[kind - 1] : gtype_letters[0];
  // At its stored length: the first "_" or blank before the last character
  // takes "_" and the letter; otherwise both are appended.
  for (std::size_t k = 0; k + 1 < text.size(); ++k) {
    if (text[k] == '_' || text[k] == ' ') {
      text[k] = '_';
      text[k + 1] = letter;
      return std::string(without_trailing_blanks(text));
    }
  }
  return std::string(without_trailing_blanks(text)) + "_" + letter;
}

}  // namespace tarvex
