// grow_linklist: growth of the prediction link list by doubling (or to an
// exact size), keeping the leading elements and zeroing the rest.
#include "equations/tylinklist.hpp"

#include <algorithm>
#include <limits>

namespace tarvex::tylinklist {

void grow_linklist(Error_handler& errh, Array1<Linklist>& list, std::int64_t n, std::optional<std::int64_t> keep,
                   bool exact) {
  const std::int64_t capacity = list.allocated() ? list.size() : 0;
  std::int64_t target = n;
  if (!exact) {
    if (n <= capacity) return;
    if (!list.allocated() && n < 1) return;
    target = capacity > std::numeric_limits<std::int64_t>::max() / 2 ? n : std::max(n, 2 * capacity);
  }
  target = std::max<std::int64_t>(target, 0);
  Array1<Linklist> grown;
  if (!array_size_acceptable<Linklist>(target) || !grown.try_allocate(1, target)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n, .routine = "GROW_LINKLIST"});
    return;
  }
  const std::int64_t kept = std::clamp<std::int64_t>(keep.value_or(capacity), 0, std::min(capacity, target));
  for (std::int64_t i = 1; i <= kept; ++i) grown(i) = list(i);
  list = std::move(grown);
}

std::int64_t take_element(Error_handler& errh, Array1<Linklist>& list, std::int64_t& used,
                          std::int64_t* free_head) {
  if (free_head != nullptr && *free_head >= 1 && *free_head <= list.ubound() && list(*free_head).next != 0) {
    const std::int64_t h = *free_head;
    *free_head = list(h).next;
    return h;
  }
  const std::int64_t old = used;
  ++used;
  if (used > list.size()) {
    grow_linklist(errh, list, used, old);
    if (errh.terminate) return 0;
  }
  return used;
}

}  // namespace tarvex::tylinklist
