// The object type names a host gives at initialise, upper case, trailing
// blanks ignored: "TVQ" and "TARVEX" name a model-fit object, "AINV" and
// "AINVERSE" a pedigree-inverse object. A job's "type" is one of them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvex {

inline constexpr std::string_view object_type_names = "TVQ, TARVEX, AINV, AINVERSE";

// The object type code the name stands for (handle_type.hpp); 0 for any
// other name.
std::int64_t object_type_of_name(std::string_view name);

}  // namespace tarvex
