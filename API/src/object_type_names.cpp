// The table of object type names.
#include "object_type_names.hpp"

#include "handle_type.hpp"
#include "string_utilities.hpp"

namespace tarvex {

std::int64_t object_type_of_name(std::string_view name) {
  name = without_trailing_blanks(name);
  if (name == "TVQ" || name == "TARVEX") return object_type_tvq;
  if (name == "AINV" || name == "AINVERSE") return object_type_ainv;
  return 0;
}

}  // namespace tarvex
