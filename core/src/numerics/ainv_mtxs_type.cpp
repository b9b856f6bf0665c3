// The positional collection of known matrices (see ainv_mtxs_type.hpp).
//
// Capacity grows to exactly what is asked (a full collection grows one entry
// at a time); entries are moved, never copied, into the larger array, so a
// position handed out stays valid for the life of the fit.
#include "ainv_mtxs_type.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "debug_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Number of entries the array can hold, as opposed to `mused`, the number handed out. An
// unallocated array counts as 0.
i64 capacity(const Ainv_mtxs& c) { return c.m.allocated() ? c.m.size() : 0; }

void internal_error(Error_handler& errh, const std::string& text, i64 value, const char* routine) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_internal, .iv = value, .routine = std::string(routine)});
}

void put_line(const std::string& text) { fu_write_text(debug_channel(), text); }

// Fresh arrays of n entries at their defaults and n ids of -999; false (and
// both left unallocated) when they cannot be had.
bool allocate_fresh(Array1<Ainv_mtx>& m, Array1<i64>& ids, i64 n) {
  // A negative n is treated as 0, so the bounds are then 1..0 and the arrays hold nothing.
  const i64 upper = std::max<i64>(n, 0);
  // Both arrays get the same bounds, and a failure of either releases both. The rest of the code
  // relies on this: reserving k entries also makes `ainv_pos(k)` addressable.
  if (!m.try_allocate(1, upper) || !ids.try_allocate(1, upper, amtxs_no_position)) {
    m.deallocate();
    ids.deallocate();
    return false;
  }
  return true;
}

}  // namespace

// Strips the marker that `amtxs_get_free_pos` adds on request: marker + 3 and plain 3 both give 3.
// A value equal to the marker is returned unchanged.
std::int32_t adjust_ainv_pm_integer_i4b(std::int32_t position) {
  return position > amtxs_position_marker ? position - static_cast<std::int32_t>(amtxs_position_marker) : position;
}

std::int64_t adjust_ainv_pm_integer_i8b(std::int64_t position) {
  return position > amtxs_position_marker ? position - amtxs_position_marker : position;
}

// Resolves a position, marked or not, to the entry that holds the data. A deferred entry with id 4
// and offset 10 gives target 4, offset 10, first 11; an ordinary entry 2 gives 2, 0, 1. Positions
// outside 1..mused give 0 for all three. Only one step is followed, so a target that is itself
// deferred is not resolved further.
void amtxs_pos_integer_i8b(const Ainv_mtxs& c, std::int64_t position, std::int64_t& target, std::int64_t* offset,
                           std::int64_t* first) {
  const i64 p = adjust_ainv_pm_integer_i8b(position);
  i64 t = 0;
  i64 o = 0;
  if (p >= 1 && p <= c.mused) {
    const Ainv_mtx& e = c.m(p);
    if (e.storage_type == storage_deferred) {
      t = e.deferred_id;
      o = e.deferred_offset;
    } else {
      t = p;
    }
  }
  target = t;
  if (offset) *offset = o;
  if (first) *first = t != 0 ? o + 1 : 0;
}

void amtxs_pos_integer_i4b(const Ainv_mtxs& c, std::int32_t position, std::int32_t& target, std::int64_t* offset,
                           std::int64_t* first) {
  i64 t = 0;
  amtxs_pos_integer_i8b(c, position, t, offset, first);
  target = static_cast<std::int32_t>(t);
}

void amtxs_reset(Ainv_mtxs& c) {
  if (c.m.allocated()) {
    for (auto& e : c.m) amtx_reset(e);
  }
  c.m.deallocate();
  c.ainv_pos.deallocate();
  c.mused = 0;
  c.nainv = 0;
}

// By default n counts entries wanted on top of `mused`; with `add` false it is the total. With
// `mused` 3 and n 1 the target is 4, and nothing happens if 4 entries already fit.
void amtxs_reserve_space(Error_handler& errh, Ainv_mtxs& c, std::int64_t n, const Amtxs_reserve_args& args) {
  Frame frame(errh, "AMTXS_RESERVE_SPACE");
  // Here n is the whole capacity whatever `add` says, because emptying sets `mused` to 0. The old
  // contents are gone before the allocation is tried, unlike in the growing path below.
  if (!args.keep.value_or(true) || !c.m.allocated()) {
    amtxs_empty(errh, c);
    if (errh.terminate) return;
    if (!allocate_fresh(c.m, c.ainv_pos, n)) {
      eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n, .routine = "AMTXS_RESERVE_SPACE"});
      return;
    }
    c.mused = 0;
    c.nainv = 0;
    return;
  }
  const i64 wanted = n + (args.add.value_or(true) ? c.mused : 0);
  const i64 have = capacity(c);
  // Only `exact` set to true can shrink the arrays; false behaves like leaving it out, and a
  // larger capacity is accepted.
  if (args.exact) {
    if ((*args.exact && have == wanted) || (!*args.exact && have >= wanted)) return;
  } else if (have >= wanted) {
    return;
  }
  Array1<Ainv_mtx> entries;
  Array1<i64> ids;
  // The new arrays are built beside the old ones, so a failed allocation leaves the collection as
  // it was.
  if (!allocate_fresh(entries, ids, wanted)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = wanted, .routine = "AMTXS_RESERVE_SPACE"});
    return;
  }
  // The clamp matters when an exact request shrinks the arrays: with `mused` 5 and 3 wanted,
  // entries 4 and 5 are dropped and `mused` becomes 3.
  const i64 keep_used = std::clamp<i64>(c.mused, 0, std::max<i64>(wanted, 0));
  const i64 keep_ids = std::clamp<i64>(c.nainv, 0, std::max<i64>(wanted, 0));
  for (i64 i = 1; i <= keep_used; ++i) amtx_copy(errh, entries(i), c.m(i), true);
  for (i64 i = 1; i <= keep_ids; ++i) ids(i) = c.ainv_pos(i);
  c.m = std::move(entries);
  c.ainv_pos = std::move(ids);
  c.mused = keep_used;
  c.nainv = keep_ids;
}

// Hands out the position just after the used range, growing the arrays if they are full. Entries
// emptied inside the range are not looked for or reused. Returns 0 on failure.
std::int64_t amtxs_get_free_pos(Error_handler& errh, Ainv_mtxs& c, std::optional<bool> marked) {
  amtxs_reserve_space(errh, c, 1);
  if (errh.terminate) return 0;
  c.mused += 1;
  return c.mused + (marked.value_or(false) ? amtxs_position_marker : 0);
}

void amtxs_empty_pos(Error_handler& errh, Ainv_mtxs& c, std::int64_t position) {
  const i64 p = position;
  if (p <= 1 || p > c.mused) return;
  // A deferred entry refers to its data by position alone, so resetting the target would leave it
  // pointing at an empty entry.
  for (i64 i = 1; i <= c.mused; ++i) {
    const Ainv_mtx& e = c.m(i);
    if (e.storage_type == storage_deferred && e.deferred_id == p) {
      internal_error(errh, "trying to free up a position in m(..) that has some deferred data pointing to it", p,
                     "AMTXS_EMPTY_POS");
      return;
    }
  }
  for (i64 id = 1; id <= c.nainv; ++id) {
    if (c.ainv_pos(id) == p) {
      internal_error(errh, "trying to free up a position in m(..) that relates to ainv", p, "AMTXS_EMPTY_POS");
      return;
    }
  }
  amtx_reset(c.m(p));
  // Only freeing the last position shrinks the used range. With `mused` 5, freeing 3 leaves a hole
  // and `mused` stays 5, since closing the gap would shift the positions others hold.
  if (p == c.mused) c.mused -= 1;
}

// Ties an id to a position and returns the position. A given id that is already registered keeps
// its position, so repeating the call is harmless. With `nainv` 2 and `mused` 5, registering id 4
// yields position 6 and `nainv` 4, while id 3 stays unassigned. Without an id, the next one after
// `nainv` is taken.
std::int64_t amtxs_register_to_ainv(Error_handler& errh, Ainv_mtxs& c, std::optional<std::int64_t> id) {
  if (id) {
    const i64 k = *id;
    if (k < 1) {
      internal_error(errh, "expected ID >= 1", k, "AMTXS_REGISTER_TO_AINV");
      return amtxs_no_position;
    }
    amtxs_reserve_space(errh, c, k, Amtxs_reserve_args{.add = false});
    if (errh.terminate) return amtxs_no_position;
    if (c.ainv_pos(k) == amtxs_no_position) {
      const i64 p = amtxs_get_free_pos(errh, c);
      if (errh.terminate) return amtxs_no_position;
      c.ainv_pos(k) = p;
    }
    c.nainv = std::max(c.nainv, k);
    return c.ainv_pos(k);
  }
  const i64 p = amtxs_get_free_pos(errh, c);
  if (errh.terminate) return amtxs_no_position;
  // The id table can be full even when a free position was found. With capacity 4, `mused` 1 and
  // `nainv` 4, position 2 fits but id 5 needs a fifth slot.
  amtxs_reserve_space(errh, c, c.nainv + 1, Amtxs_reserve_args{.add = false});
  if (errh.terminate) return amtxs_no_position;
  c.nainv += 1;
  c.ainv_pos(c.nainv) = p;
  return p;
}

// With a position, only that entry is freed, under the checks of `amtxs_empty_pos`. Without one,
// everything goes and the arrays end up unallocated, which sends the next reserve down its fresh
// path.
void amtxs_empty(Error_handler& errh, Ainv_mtxs& c, std::optional<std::int64_t> position) {
  if (position) {
    amtxs_empty_pos(errh, c, *position);
    return;
  }
  if (c.m.allocated()) {
    for (auto& e : c.m) {
      e.ainv.deallocate();
      e.lainv.deallocate();
      e.nesta.deallocate();
      e.nestr.deallocate();
      e.name.reset();
    }
  }
  c.m.deallocate();
  c.ainv_pos.deallocate();
  c.mused = 0;
  c.nainv = 0;
}

// Merges entry `from` into `into`, redirects ids and deferred entries, then frees `from`. Errors
// raised here directly are reported under the name AMTXS_MOVE_ENTRY.
void amtxs_combine(Error_handler& errh, Ainv_mtxs& c, std::int64_t from, std::int64_t into) {
  const char* routine = "AMTXS_MOVE_ENTRY";
  if (from <= 0 || into <= 0 || from > c.mused) {
    internal_error(errh,
                   "INTO and / or FROM are not a valid value, FROM = " + to_string_integer_i8b(from) +
                       ", INTO = " + to_string_integer_i8b(into) + ", THIS%MUSED = " + to_string_integer_i8b(c.mused),
                   0, routine);
    return;
  }
  // Merging an entry into itself would only free it.
  if (from == into) return;
  // A target beyond the capacity is created at its defaults by the reserve, so there is nothing to
  // compare it with. Any target within the capacity must be consistent with `from`, even one past
  // `mused`.
  if (capacity(c) < into) {
    amtxs_reserve_space(errh, c, into, Amtxs_reserve_args{.add = false, .keep = true});
    if (errh.terminate) return;
  } else if (!amtx_is_consistent_with(c.m(into), c.m(from))) {
    internal_error(errh,
                   "FROM (id=" + to_string_integer_i8b(from) + ") is not consistent with INTO (id=" +
                       to_string_integer_i8b(into) + ")",
                   0, routine);
    return;
  }
  // An entry merged beyond the used range must stay reachable and must not be
  // handed out again as a free position.
  c.mused = std::max(c.mused, into);

  bool from_was_ainv = false;
  bool into_was_ainv = false;
  for (i64 id = 1; id <= c.nainv; ++id) {
    if (c.ainv_pos(id) == from) {
      c.ainv_pos(id) = into;
      from_was_ainv = true;
    } else if (c.ainv_pos(id) == into) {
      into_was_ainv = true;
    }
  }
  // If both were registered, two different ids would now share one position.
  if (from_was_ainv && into_was_ainv) {
    internal_error(errh,
                   "was not expecting both FROM (=" + to_string_integer_i8b(from) + ") and INTO (=" +
                       to_string_integer_i8b(into) + ") to be part of AINV",
                   0, routine);
    return;
  }
  amtx_combine(c.m(into), c.m(from));
  // This has to precede the freeing of `from`, which is refused while any deferred entry still
  // points there. The offsets are left as they were.
  for (i64 i = 1; i <= c.mused; ++i) {
    Ainv_mtx& e = c.m(i);
    if (e.storage_type == storage_deferred && e.deferred_id == from) e.deferred_id = into;
  }
  amtxs_empty_pos(errh, c, from);
}

void amtxs_dump(const Ainv_mtxs& c) {
  const i64 n = capacity(c);
  // Runs over the full capacity, so reserved entries past `mused` are printed too.
  for (i64 i = 1; i <= n; ++i) {
    put_line(list_directed({std::string("----")}));
    put_line(fformat("(A,I0)", {std::string("Component "), i}));
    amtx_dump(c.m(i), Amtx_dump_args{.index = i});
    put_line(list_directed({std::string("----")}));
  }
  put_line(list_directed({std::string("NAINV = "), c.nainv}));
  if (c.nainv > 0) {
    std::vector<Fortran_value> items{std::string("NAINV IDs: ")};
    for (i64 id = 1; id <= c.nainv && id <= c.ainv_pos.ubound(); ++id) items.emplace_back(c.ainv_pos(id));
    put_line(list_directed(items));
  }
  put_line(list_directed({std::string("SIZE: "), n}));
  put_line(list_directed({std::string("USED: "), c.mused}));
  flush_debug_channel();
}

}  // namespace tarvex
