// Prediction inputs written as directive text: "!PVAL" lines, which give the
// points at which a covariate is to be predicted (written in the line or read
// from a file of columns), and tpredict lines, which pick the prediction used
// by the selection-index report ("!ONL u !AV v weights").
//
// Both work on the caller's padded line in place (qualifiers and arguments
// are blanked as they are read) and report through the handler.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

// The most points one in-line "!PVAL" line may give.
inline constexpr std::int64_t pval_max_points = 1000;
// The most averaging weights of a tpredict line.
inline constexpr std::int64_t tpredict_max_weights = 20;

// Frame "RDPVAL". One "!PVAL" line. The points of covariate X go to a free
// slot of the known-matrix store (kind storage_pval, values in the order
// given); X's link row becomes the slot and its argument row the number of points.
// `failed` is raised for a line without an argument and for an in-line line
// that cannot be used (with a warning); problems with a file of points are
// terminating errors. The line is blanked once its points are stored.
void rdpval(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t len, Factor_tables& t,
            Ainv_mtxs& known, std::int32_t& failed, std::int64_t ntrait = 1);

// Frame "G5VPRI". One tpredict line into `vector` (indexed from -1): element
// -1 the number of averaging weights, element 0 the only-use factor (0 when
// the line cannot be used, with the "Max is 20" warning), then the weights.
void g5vpri(Error_handler& errh, std::string& line, std::int64_t len, Array1<double>& vector,
            const Factor_tables& t);

}  // namespace tarvex
