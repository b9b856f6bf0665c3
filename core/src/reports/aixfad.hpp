// aixfad: how each level's variance in an extended factor-analytic (XFA)
// structure divides between the factors and the specific variance, drawn
// as a bar per level and closed by the averages over the levels. Written
// to a report unit (the residual-check file of a fit); nothing is kept.
#pragma once

#include <cstdint>
#include <string_view>

#include "lbound_array.hpp"
#include "text_output.hpp"

namespace tarvex {

// `values`: one row per level; column 1 the specific variance Psi, columns
// 2..k+1 the loadings. `order` = levels + k; at most the first 10 factors
// are shown. `name` is the structure's name (its first 24 characters).
void aixfad(const Array2<double>& values, std::int64_t order, std::int64_t k, const Text_output& out,
            std::int32_t unit, std::string_view name);

}  // namespace tarvex
