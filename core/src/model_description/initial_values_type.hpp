// The initial-value store of a fit job: one entry per variance function that
// carried initial values, coordinates, a "use" term, constraint strings, a
// subsection or the SING option in the model. The model reader fills it
// (save_initial_values) before the structures exist; the structure set-up
// applies it later. The top-level "initial_values" list is applied to the
// parameter vectors by label (get_initial_values_from_json). The store is
// emptied without releasing at the start of each job so its storage is
// reused. Allocation failures add code -999; input errors carry code 6.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int64_t it_initial_capacity = 10;

struct Ivalue_data {
  std::string term_name;     // the whole model term holding the function
  std::string partial_term;  // the variance function itself
  Array1<double> values;     // initial values in parameter order (may be absent)
  Array1<double> coord;      // coordinates, one per level (may be absent)
  std::string use;
  std::string ps_constraints;
  std::string eq_constraints;
  std::string subsection;
  bool sing = false;
};

struct Initial_values {
  std::int64_t count = 0;
  Array1<Ivalue_data> entries;  // capacity >= count; not allocated before the first addition
};

// Appends an entry with the two names (other fields as the storage held
// them); returns the new count, or 0 when no room could be had.
std::int64_t it_add(Initial_values& store, Error_handler& errh, const std::string& term_name,
                    const std::string& partial_term);
// True when the entry at `position` (default count) carries information.
bool it_has_info(const Initial_values& store, std::optional<std::int64_t> position = std::nullopt);
// Removes the last entry; any other position leaves the store unchanged.
void it_remove(Initial_values& store, std::optional<std::int64_t> position = std::nullopt);
// count = 0; with `release` every entry and the array are released.
void it_reset(Initial_values& store, std::optional<bool> release = std::nullopt);
std::int64_t it_size(const Initial_values& store);
// The store on the debug channel.
void it_dump(const Initial_values& store, std::optional<std::string> title = std::nullopt);

// Reads the first argument of a variance function node into a new entry,
// dropped again when it carries no information. Nothing is stored for a
// function without arguments or inside a dropped term.
void save_initial_values(Error_handler& errh, const Communication& comm, Json_context& json,
                         const Json_value* function_node, const std::string& partial_term, Initial_values& store,
                         const Dataset_variable_source* datasets = nullptr);

// Applies the job's "initial_values" list: each element's "value" and
// "constraint" go to the parameter whose label equals its "term". The three
// vectors have one element per parameter (labels(i) labels parameter i).
void get_initial_values_from_json(Error_handler& errh, Json_context& json, const Json_value* job_root,
                                  Array1<double>& gammas, Array1<std::int64_t>& gcon,
                                  const Array1<std::string>& labels);

}  // namespace tarvex
