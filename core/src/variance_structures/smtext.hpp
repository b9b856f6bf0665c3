// The class-name table of the variance structures: one name per variance
// class code, texts of one fixed length. Codes -2 to 15 name the library's
// own classes; codes -112 to -3 start blank and are named when a known
// matrix is registered at position -code.
#pragma once

#include <cstdint>
#include <string>

#include "lbound_array.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

inline constexpr std::int64_t variance_class_code_first = -112;
inline constexpr std::int64_t variance_class_code_last = vclass_xfa;
inline constexpr std::int64_t variance_class_name_length = 12;

// A table indexed by class code -112..15, every name blank at the given length.
Array1<std::string> new_variance_class_names(std::int64_t length = variance_class_name_length);

// Entries -2 to 15 of `names` become the class names of the variance
// classes (variance_classes.hpp), left-justified and blank-padded (or cut)
// to `length` characters: "NRM", "Weights", "ID",
// "AR", "MA", "ARMA", "xxxx" (code 4, not used), "COR", blank (code 6, the
// spatial classes, named by their set-up), "OWN", "DIAG", "US", "FA",
// "CHOL", "ANTE", "FACV", "SAR", "XFA". Nothing is written for a length
// below 1. The table must cover codes -2..15.
void smtext(Array1<std::string>& names, std::int64_t length);

}  // namespace tarvex
