// Small lookups the request readers share: a factor's name without its
// padding, the base factor a factor's data entry stands for, the terms a
// qualifier names, and a qualifier's "values" as reals. Internal to the
// folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "predictions/predictions.hpp"

namespace tarvex::predict_detail {

// Factor f's name without trailing blanks; "factor <f>" outside 1..NFACT.
std::string factor_name(const Factor_tables& t, std::int64_t f);
// Factor f inside 1..NFACT.
inline bool is_factor(const Factor_tables& t, std::int64_t f) { return f >= 1 && f <= t.nfact; }

// The first base factor m (1..NBASEF) whose template key equals
// f's column row + 1; 0 when none.
std::int64_t base_factor_by_key(const Prediction_requests& r, const Factor_tables& t, std::int64_t f);

// The factor numbers a qualifier names: the member itself when it is an
// array, else its "terms" member. An unknown name is reported with the
// context text and stops. `ids` comes back allocated (possibly empty).
void qualifier_terms(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* member,
                     const Factor_tables& t, Array1<std::int64_t>& ids,
                     std::optional<std::string_view> context = std::nullopt);

// The "values" member of `node` (an object) as reals: a single number
// counts as one value; absent, or `node` not an object, gives none.
void member_values(Error_handler& errh, Json_context& json, const Json_value* node, Array1<double>& values);

// The values of the i-th named term of a qualifier: the element's own
// "values" when it is a term node that has them (the standard form the
// host's dictionaries are expanded to), else the member's "values".
void term_values(Error_handler& errh, Json_context& json, const Json_value* member, std::int64_t i,
                 Array1<double>& values);

// Appends values to PVALS at LPVALS onwards and advances LPVALS; returns
// the start position, 0 when the pool could not grow.
std::int64_t append_pvals(Error_handler& errh, Prediction_requests& r, const Array1<double>& values);

// The PFTAB column of base factor m in the first statement before s that
// gave it values; 0 when none did.
std::int64_t earlier_values_column(const Prediction_requests& r, const Predict_statement& s, std::int64_t m);

// The column of PFTAB for base factor m of the statement.
inline std::int64_t column(const Predict_statement& s, std::int64_t m) { return s.ipoff + m; }

}  // namespace tarvex::predict_detail
