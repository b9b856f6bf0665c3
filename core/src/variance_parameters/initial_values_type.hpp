// The initial-value store of a fit job, in the least form that the model
// term readers need: one entry per variance function that carried initial
// values, keyed by the whole model term and the function's own text. The
// term readers add entries through save_initial_values and re-key the newest
// one when an interaction gets its internal name. This form records the two
// keys only; reading the values themselves belongs to the full store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "host_interface/communication_type.hpp"
#include "host_interface/get_value_from_jptr_ib.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Ivalue_data {
  std::string term_name;     // the whole model term holding the function
  std::string partial_term;  // the variance function itself
};

struct Initial_values {
  std::int64_t count = 0;
  Array1<Ivalue_data> entries;  // capacity >= count; not allocated before the first addition
};

// Appends an entry with the two names; returns the new count.
std::int64_t it_add(Initial_values& store, Error_handler& errh, const std::string& term_name,
                    const std::string& partial_term);
// count = 0; with `release` the entries are released too.
void it_reset(Initial_values& store, std::optional<bool> release = std::nullopt);
std::int64_t it_size(const Initial_values& store);

// Records the initial values of a variance function node under its term
// name. This form keeps no values, so nothing is recorded.
void save_initial_values(Error_handler& errh, const Communication& comm, Json_context& json,
                         const Json_value* function_node, const std::string& partial_term, Initial_values& store,
                         const Dataset_variable_source* datasets = nullptr);

}  // namespace tarvex
