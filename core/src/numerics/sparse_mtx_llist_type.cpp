// Sparse matrix storage: reserving and resizing (the compressed-reverse layout
// keeps its entries at the end and reports how far they moved), adding,
// converting a linked list to (row, column) pairs, and the debug dump.
//
// Invariant kept here: LX <= SIZE, IX has SIZE columns, X (when present) SIZE
// elements. A resize below LX drops the entries beyond the new capacity and
// lowers LX with them, so that a later add can never write past the end.
#include "sparse_mtx_llist_type.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "alloc_utils.hpp"
#include "debug_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "large_pages.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// A matrix whose kind was never set counts as a linked list, so a default-constructed one can be
// added to straight away; the first resize then stores the resolved kind in it.
i64 effective_kind(i64 kind) { return kind == sm_unknown ? sm_linked_list : kind; }

void put_line(const std::string& text) { fu_write_text(debug_channel(), text); }

// Called once before and once after the dump with the same title; without a title neither line
// appears.
void title_line(const std::optional<std::string>& title, bool closing) {
  if (!title) return;
  dump_title(*title, Dump_title_args{.framed = true, .closing = closing});
}

void internal_error(Error_handler& errh, const std::string& text) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_internal});
}

}  // namespace

// The code is appended by default exactly when the plain name was not asked for: kind 1 gives
// "sm_linked_list (1)", or "linked list" with plain set. An unlisted value such as 7 gives
// "<UNKNOWN> (7)" instead of failing.
std::string sm_sparse_mtx_type_int_2_string(std::int64_t kind, std::optional<bool> with_code,
                                            std::optional<bool> plain) {
  const bool p = plain.value_or(false);
  const bool code = with_code.value_or(!p);
  std::string name;
  switch (kind) {
    case sm_linked_list: name = p ? "linked list" : "sm_linked_list"; break;
    case sm_compressed: name = p ? "compressed" : "sm_compressed"; break;
    case sm_compressed_reverse: name = p ? "compressed reverse" : "sm_compressed_reverse"; break;
    case sm_sparse: name = p ? "sparse" : "sm_sparse"; break;
    case sm_unknown: name = p ? "unknown" : "sm_unknown"; break;
    default: name = "<UNKNOWN>"; break;
  }
  if (code) name += " (" + to_string_integer_i8b(kind) + ")";
  return name;
}

// Works in three steps: the index table is reallocated, its fresh slots are marked, then X is
// brought to the same capacity. SIZE, LX and kind are stored only at the end, so until then the
// code reads the old LX to know which entries to keep.
void spmt_resize_to(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t n, const Spmt_resize_args& args) {
  Frame frame(errh, "SPMT_RESIZE_TO");
  const bool exact = args.exact.value_or(false);
  // Without `exact` the table only grows; with it any difference counts. A request for the present
  // size returns here, so it changes neither the kind nor the presence of values.
  if (!((exact && n != s.SIZE) || (!exact && s.SIZE < n))) return;
  const i64 kind = effective_kind(args.kind.value_or(s.kind));
  // By default a matrix keeps what it has: one with values stays so, a pattern-only one stays
  // pattern-only, and one with no storage at all gets values. This must be decided before CIX is
  // released below.
  const bool with_values = args.with_values.value_or(s.X.allocated() || (!s.IX.allocated() && !s.CIX.allocated()));
  const bool had_index = s.IX.allocated();
  const bool keep = args.keep.value_or(had_index);
  const bool at_end = kind == sm_compressed_reverse;
  const bool compressed = kind == sm_compressed || kind == sm_compressed_reverse;
  // Only the compressed layouts may do with one index row; the others need the second for the link
  // or the column, so a request for fewer is ignored there.
  const i64 rows = compressed ? std::clamp<i64>(args.index_rows.value_or(had_index ? s.IX.rows() : 2), 1, 2) : 2;
  // Slots are named by their 32-bit index: a table beyond it cannot be held.
  if (n > sm_max_index) {
    eht_add_alloc_fail(errh, n);
    return;
  }

  // Fresh slots are written once: by the caller (1 .. written_by_caller), with
  // the index fill, or here with column 0 and, outside a linked list, the
  // free-slot mark.
  const bool marks = !args.index_fill;
  // Old entries are carried over only from a table of as many rows that holds them all.
  const bool unset = marks && (!had_index || (s.IX.rows() == rows && s.IX.columns() >= s.LX));
  // Set by the reallocation when the table moved to new storage. If the old storage was kept, the
  // slots are not cleared again.
  bool fresh_storage = false;
  reallocate_integer_i4b_2d(errh, s.IX,
                            Realloc_2d_args<Spmt_index>{.n_rows = rows,
                                                 .n_columns = n,
                                                 .keep = keep,
                                                 .exact = exact,
                                                 .n_keep_rows = had_index ? std::min(rows, s.IX.rows()) : rows,
                                                 .n_keep_columns = s.LX,
                                                 .fill = args.index_fill,
                                                 .at_end = at_end,
                                                 .caller_writes = unset,
                                                 .reallocated = &fresh_storage});
  if (errh.terminate) return;
  if (args.large_pages && fresh_storage)
    advise_large_pages(s.IX.data(), static_cast<std::size_t>(s.IX.size()) * sizeof(Spmt_index));
  // The table may come back with more columns than requested when `exact` is off, so everything
  // after this uses the real capacity, not n.
  const i64 capacity = s.IX.columns();
  const i64 kept = (keep && had_index) ? std::min(s.LX, capacity) : 0;
  // The fresh slots: kept+1 .. capacity, or 1 .. capacity-kept at the end.
  const i64 fresh_first = at_end ? 1 : kept + 1;
  // With 7 entries kept and a capacity of 20, the reverse layout has fresh slots 1..13 and its
  // entries in 14..20; the other layouts have entries in 1..7 and fresh slots 8..20.
  const i64 fresh_last = at_end ? capacity - kept : capacity;
  // Slots the caller promised to write are skipped, yet kept entries are never touched: with 7
  // kept in a forward layout and 12 promised, marking starts at slot 13.
  const i64 first_unwritten = std::max(fresh_first, args.written_by_caller + 1);

  if (unset && fresh_storage) {
    // A link of 0 already reads as the end of a row, so a fresh linked-list slot needs no separate
    // mark.
    const i64 link = kind == sm_linked_list ? 0 : sm_free_slot;
    for (i64 j = first_unwritten; j <= fresh_last; ++j) {
      s.IX(1, j) = 0;
      if (rows == 2) s.IX(2, j) = link;
    }
  } else if (marks && kind != sm_linked_list && rows == 2) {
    // The storage stayed: only the marks of its free slots are renewed.
    for (i64 j = first_unwritten; j <= fresh_last; ++j) s.IX(2, j) = sm_free_slot;
  }
  // A resize that gets this far always discards the row starts; a caller that needs them has to
  // set them up again.
  s.CIX.deallocate();

  if (with_values) {
    // Leaving the values unwritten is possible only when no entry is kept and no fill was asked
    // for.
    const bool values_unset = args.values_by_caller && !args.value_fill && kept == 0;
    // `exact` is set because the growth was already settled by the index table; X must have one
    // element per column of IX.
    reallocate_real_wp_1d(errh, s.X,
                          Realloc_1d_args<double>{.n = capacity,
                                                  .keep = keep,
                                                  .exact = true,
                                                  .n_keep = s.LX,
                                                  .fill = args.value_fill,
                                                  .at_end = at_end,
                                                  .caller_writes = values_unset});
    if (errh.terminate) return;
    if (args.large_pages && kept == 0)
      advise_large_pages(s.X.data(), static_cast<std::size_t>(s.X.size()) * sizeof(double));
    // Zeroes the values the caller did not promise to write. The range test keeps the element
    // access valid when the caller writes all slots.
    if (values_unset && first_unwritten <= fresh_last)
      std::fill(&s.X(first_unwritten), &s.X(fresh_last) + 1, 0.0);
  } else {
    s.X.deallocate();
  }
  s.kind = kind;
  s.SIZE = capacity;
  s.LX = std::min(s.LX, capacity);
}

void spmt_reserve(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t n, const Spmt_reserve_args& args) {
  Frame frame(errh, "SPMT_RESERVE");
  // By default n counts additional slots: with LX = 25 and n = 3 the request is 10 + 25 = 35. With
  // `add` false, n is the total wanted, still at least 10.
  const i64 wanted = std::max(n, sm_min_reserve) + (args.add.value_or(true) ? s.LX : 0);
  // Cleared before the early return, so a caller can add the shift to its slot numbers whether or
  // not anything moved.
  if (args.shift) *args.shift = 0;
  if (s.SIZE >= wanted) return;
  const i64 before = s.SIZE;
  spmt_resize_to(errh, s, wanted,
                 Spmt_resize_args{.exact = args.exact,
                                  .kind = args.kind,
                                  .with_values = args.with_values,
                                  .index_fill = args.index_fill,
                                  .value_fill = args.value_fill,
                                  .written_by_caller = args.written_by_caller,
                                  .values_by_caller = args.values_by_caller,
                                  .index_rows = args.index_rows,
                                  .large_pages = args.large_pages});
  if (errh.terminate) return;
  // Entries at the end move up by the growth: if SIZE goes from 20 to 40, the entry of slot 20 is
  // now in slot 40 and the shift is 20.
  if (args.shift && s.kind == sm_compressed_reverse) *args.shift = s.SIZE - before;
}

// Writes the new entry and its own link only; no earlier entry is made to point to it, so the
// caller links it using the returned slot.
std::int64_t spmt_add(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t column, const Spmt_add_args& args) {
  Frame frame(errh, "SPMT_ADD");
  if (args.shift) *args.shift = 0;
  if (s.LX >= s.SIZE) {
    spmt_reserve(errh, s, 1, Spmt_reserve_args{.shift = args.shift});
    if (errh.terminate) return 0;
  }
  s.LX += 1;
  // LX already counts the new entry: with SIZE = 20 and LX now 5, the reverse layout writes slot
  // 16, the others slot 5.
  const i64 slot = s.kind == sm_compressed_reverse ? s.SIZE - s.LX + 1 : s.LX;
  s.IX(1, slot) = column;
  // A pattern-only matrix has no values to write.
  if (args.value && s.X.allocated()) s.X(slot) = *args.value;
  if (effective_kind(s.kind) == sm_linked_list) s.IX(2, slot) = args.link.value_or(-1);
  if (args.slot) *args.slot = slot;
  return slot;
}

// With `free` false the storage and SIZE stay, so later adds reuse the slots. The kind survives
// either way, but after freeing, a pattern-only matrix gets values at its next default resize.
void spmt_empty(Sparse_mtx_llist& s, std::optional<bool> free) {
  s.LX = 0;
  if (free.value_or(true)) {
    s.SIZE = 0;
    s.X.deallocate();
    s.IX.deallocate();
    s.CIX.deallocate();
  }
}

// In the reverse layout the entries move down to slots 1..LX and no shift is reported, so slot
// numbers held elsewhere become stale.
void spmt_shrink(Error_handler& errh, Sparse_mtx_llist& s) {
  Frame frame(errh, "SPMT_SHRINK");
  if (s.LX < s.SIZE) spmt_resize_to(errh, s, s.LX, Spmt_resize_args{.exact = true, .keep = true});
}

void spmt_convert_to(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t target_kind, std::int64_t n) {
  Frame frame(errh, "SPMT_CONVERT_TO");
  if (s.kind == target_kind) return;
  // With no entries there is nothing to rewrite, so any target kind is accepted here.
  if (s.LX == 0) {
    s.kind = target_kind;
    return;
  }
  const i64 from = effective_kind(s.kind);
  if (!(from == sm_linked_list && target_kind == sm_sparse)) {
    internal_error(errh, "the combination of converting " + sm_sparse_mtx_type_int_2_string(s.kind) + " to " +
                             sm_sparse_mtx_type_int_2_string(target_kind) + " is not supported");
    return;
  }

  const i64 lx = s.LX;
  const bool with_values = s.X.allocated();
  Array2<Spmt_index> pairs;
  Array1<double> values;
  // The result is built aside at full length, since the walk can yield at most LX pairs; a failure
  // leaves the matrix as it was.
  if (!pairs.try_allocate(1, 2, 1, lx) || (with_values && !values.try_allocate(1, lx))) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = lx});
    return;
  }
  // Rows in order, each in list order. More entries than stored, or a link
  // outside the stored entries, means the lists are broken (a cycle or a
  // stray link): nothing is changed.
  i64 m = 0;
  // Entry k is the head of row k, so each row yields at least one pair. With n = 2 and links 1 ->
  // 3, the entries are taken in the order 1, 3, 2 and get rows 1, 1, 2.
  for (i64 k = 1; k <= n; ++k) {
    i64 e = k;
    while (true) {
      // Tested before the entry is read: the first part stops a link past the end, the second
      // stops a cycle once LX pairs have been taken.
      if (e > lx || m >= lx) {
        internal_error(errh, "something went wrong, LX = " + to_string_integer_i8b(m + 1) +
                                 ", THIS%LX = " + to_string_integer_i8b(lx));
        return;
      }
      m += 1;
      pairs(1, m) = k;
      pairs(2, m) = s.IX(1, e);
      if (with_values) values(m) = s.X(e);
      const i64 link = s.IX(2, e);
      if (link <= 0) break;
      e = link;
    }
  }
  // Stored entries that no row reaches are left out, and the arrays are cut to m so that the
  // table's columns match the new SIZE.
  if (m < lx) {
    Array2<Spmt_index> exact_pairs;
    Array1<double> exact_values;
    if (!exact_pairs.try_allocate(1, 2, 1, m) || (with_values && !exact_values.try_allocate(1, m))) {
      eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = m});
      return;
    }
    // Columns lie one after another in memory, so the first m pairs are the first 2 m elements.
    std::copy(pairs.data(), pairs.data() + 2 * m, exact_pairs.data());
    if (with_values) std::copy(values.data(), values.data() + m, exact_values.data());
    pairs = std::move(exact_pairs);
    values = std::move(exact_values);
  }
  // Nothing after this point can fail, so the matrix changes over as a whole.
  s.IX = std::move(pairs);
  if (with_values) s.X = std::move(values);
  s.LX = m;
  s.SIZE = m;
  s.kind = sm_sparse;
}

void spmt_dump(const Sparse_mtx_llist& s, const Spmt_dump_args& args) {
  const std::string label = args.label.value_or("Sparse Matrix");
  const std::string rf = args.real_format.value_or("F12.5");
  const std::string inf = args.integer_format.value_or("I5");
  title_line(args.title, false);
  put_line(label + ": " + sm_sparse_mtx_type_int_2_string(s.kind));
  if (s.kind == sm_unknown) {
    put_line(fformat("(A,I0)", {std::string("SIZE         : "), s.SIZE}));
    put_line(fformat("(A,I0)", {std::string("LX           : "), s.LX}));
    put_line(fformat("(A,L1)", {std::string("IX allocated : "), s.IX.allocated()}));
    put_line(fformat("(A,L1)", {std::string("X allocated  : "), s.X.allocated()}));
    put_line(fformat("(A,L1)", {std::string("CIX allocated: "), s.CIX.allocated()}));
    title_line(args.title, true);
    return;
  }
  put_line(" ...");
  const bool pair_kind = s.kind == sm_linked_list || s.kind == sm_sparse;
  const bool values = s.X.allocated();
  // With the default formats a linked list with values gives "(I5,2(1X,I5),1X,F12.5)", and a
  // compressed pattern gives "(I5,1X,I5)".
  std::string format = "(" + inf + (pair_kind ? ",2(1X," + inf + ")" : ",1X," + inf);
  format += values ? ",1X," + rf + ")" : ")";
  i64 first = 1;
  i64 last = s.LX;
  if (s.kind == sm_compressed_reverse) {
    first = s.SIZE - s.LX + 1;
    last = s.SIZE;
  }
  // The table's own bound also limits the loop, so a dump of a matrix whose LX is inconsistent
  // does not read past the index.
  for (i64 slot = std::max<i64>(first, 1); slot <= last && slot <= s.IX.ubound2(); ++slot) {
    // Reverse entries are numbered from 1 in slot order unless slots are asked for: with SIZE = 20
    // and LX = 5, slots 16..20 print as 1..5, the last one added first.
    const i64 number =
        (s.kind == sm_compressed_reverse && !args.by_slot.value_or(false)) ? slot - first + 1 : slot;
    std::vector<Fortran_value> items{number, s.IX(1, slot)};
    if (pair_kind) items.emplace_back(s.IX(2, slot));
    if (values && slot <= s.X.ubound()) items.emplace_back(s.X(slot));
    put_line(fformat(format, items));
  }
  if (s.LX == 0) put_line("No data was present");
  put_line(fformat("(A,I0)", {std::string("Storage is oversized by: "), s.SIZE - s.LX}));
  put_line("... ");
  title_line(args.title, true);
}

}  // namespace tarvex
