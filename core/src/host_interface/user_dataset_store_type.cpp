// Adding host datasets to the store.
#include "user_dataset_store_type.hpp"

#include <new>

namespace tarvex {

void udst_add(User_dataset_store& store, Error_handler& errh, std::string_view description, const double* data,
              std::int64_t nrow, std::int64_t ncol, std::int64_t* count) {
  Frame frame(errh, "UDST_ADD");
  // The size before the append is kept because a failed append leaves the vector as it was, and
  // `n` is then still the true count.
  const auto n = static_cast<std::int64_t>(store.datasets.size());
  try {
    store.datasets.emplace_back();
  } catch (const std::bad_alloc&) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = n + 1, .id = 1});
    if (count != nullptr) *count = n;
    return;
  }
  if (count != nullptr) *count = n + 1;
  // The reference stays valid because nothing below makes the vector grow again.
  User_dataset& dataset = store.datasets.back();
  udit_from_jstr(dataset.info, errh, description);
  // Stopping here leaves the new entry in place with a null matrix and zero extents, and the count
  // already includes it.
  if (errh.terminate) return;
  dataset.data = data;
  dataset.nrow = nrow;
  dataset.ncol = ncol;
}

std::int64_t udst_size(const User_dataset_store& store) { return static_cast<std::int64_t>(store.datasets.size()); }

const User_dataset& udst_dataset(const User_dataset_store& store, std::int64_t i) {
  // The position is not checked; the caller must keep it within 1 and the size.
  return store.datasets[static_cast<std::size_t>(i - 1)];
}

void udst_reset(User_dataset_store& store) {
  store.datasets.clear();
  store.datasets.shrink_to_fit();
}

}  // namespace tarvex
