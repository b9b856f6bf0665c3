// The least initial-value store: two keys per entry, grown by doubling.
#include "variance_parameters/initial_values_type.hpp"

#include <algorithm>

namespace tarvex {

// Entries fill positions 1 to count, and the array beyond count is spare room, so an addition goes
// to count + 1 and returns that position. A reset sets count back to 0, after which additions
// start again at position 1.
std::int64_t it_add(Initial_values& store, Error_handler& /*errh*/, const std::string& term_name,
                    const std::string& partial_term) {
  const std::int64_t n = store.count + 1;
  if (!store.entries.allocated() || store.entries.size() < n) {
    // The first addition allocates 10 places; with those full, n = 11 gives 22, so moving the old
    // entries stays rare.
    Array1<Ivalue_data> grown = Array1<Ivalue_data>::sized(std::max<std::int64_t>(10, 2 * n));
    for (std::int64_t i = 1; i <= store.count; ++i) grown(i) = std::move(store.entries(i));
    store.entries = std::move(grown);
  }
  store.entries(n) = Ivalue_data{.term_name = term_name, .partial_term = partial_term};
  store.count = n;
  return n;
}

void it_reset(Initial_values& store, std::optional<bool> release) {
  store.count = 0;
  // Without release the array keeps its size for reuse.
  if (release.value_or(false)) store.entries = {};
}

std::int64_t it_size(const Initial_values& store) { return store.count; }

void save_initial_values(Error_handler& /*errh*/, const Communication& /*comm*/, Json_context& /*json*/,
                         const Json_value* /*function_node*/, const std::string& /*partial_term*/,
                         Initial_values& /*store*/, const Dataset_variable_source* /*datasets*/) {}

}  // namespace tarvex
