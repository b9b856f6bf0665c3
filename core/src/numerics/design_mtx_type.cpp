// Design rows: set-up, appending entries, growing rows, shrink and finalise
// (see design_mtx_type.hpp).
#include "design_mtx_type.hpp"

#include <cassert>
#include <type_traits>

#include "alloc_utils.hpp"
#include "debug_utilities.hpp"
#include "large_pages.hpp"

namespace tarvex {

// Asks for n + 1 places in both arrays: the extra one is for the marker that dmt_finalise writes
// behind the last entry. nentries is not changed. A failure on the columns comes after values has
// been resized, so callers must test errh.terminate before they append.
void dmt_resize_to(Error_handler& errh, Design_mtx& d, std::int64_t n, std::optional<bool> exact) {
  Frame frame(errh, "DMT_RESIZE_TO");
  const bool keep = d.values.allocated();
  // The old addresses are only compared later, to see whether the storage moved; they are not read
  // through, since the reallocation may have released them.
  const double* values_before = d.values.data();
  const std::int64_t* columns_before = d.columns.data();
  reallocate_real_wp_1d(errh, d.values,
                        Realloc_1d_args<double>{.n = n + 1, .keep = keep, .exact = exact, .n_keep = d.nentries});
  if (errh.terminate) return;
  reallocate_integer_i8b_1d(errh, d.columns,
                            Realloc_1d_args<std::int64_t>{.n = n + 1, .keep = d.columns.allocated(), .exact = exact,
                                                          .n_keep = d.nentries});
  if (errh.terminate) return;
  // New storage past the entries kept is first touched as the rows are
  // coded: its whole large pages are faulted in at once. (The design's
  // arrays are the longest of the set-up: a reserve for all records is
  // made after the first one.)
  if (d.values.data() != values_before && d.values.size() > d.nentries)
    advise_large_pages(d.values.data() + d.nentries,
                       static_cast<std::size_t>(d.values.size() - d.nentries) * sizeof(double));
  if (d.columns.data() != columns_before && d.columns.size() > d.nentries)
    advise_large_pages(d.columns.data() + d.nentries,
                       static_cast<std::size_t>(d.columns.size() - d.nentries) * sizeof(std::int64_t));
}

void dmt_reserve(Error_handler& errh, Design_mtx& d, std::int64_t n) {
  dmt_resize_to(errh, d, d.nentries + n, false);
}

void dmt_set_column(Error_handler& errh, Design_mtx& d, double value, std::int64_t column, std::int64_t offset) {
  // Grows while one place is still free, so that the marker fits after the append. With 10 places,
  // the ninth entry goes in without growth and leaves place 10; a tenth entry makes 9 + 1 >= 10
  // and grows first.
  if (d.nentries + 1 >= d.values.size()) {
    dmt_resize_to(errh, d, d.nentries + 1, false);
    if (errh.terminate) return;
  }
  d.nentries += 1;
  d.values(d.nentries) = value;
  d.columns(d.nentries) = column + offset;
}

// Gives the same value to columns first + offset to last + offset: first 3, last 5 and offset 10
// fill columns 13, 14 and 15. Room is reserved once for the whole range, so the loop needs no
// check; an empty range changes nothing.
void dmt_set_columns_real_wp_scalar(Error_handler& errh, Design_mtx& d, double value, std::int64_t first,
                                    std::int64_t last, std::int64_t offset) {
  const std::int64_t count = last - first + 1;
  if (count <= 0) return;
  dmt_reserve(errh, d, count);
  if (errh.terminate) return;
  for (std::int64_t j = first; j <= last; ++j) {
    d.nentries += 1;
    d.values(d.nentries) = value;
    d.columns(d.nentries) = j + offset;
  }
}

void dmt_set_columns_real_wp_1d(Error_handler& errh, Design_mtx& d, std::span<const double> vector,
                                std::int64_t offset) {
  const std::int64_t count = static_cast<std::int64_t>(vector.size());
  if (count == 0) return;
  dmt_reserve(errh, d, count);
  if (errh.terminate) return;
  for (std::int64_t i = 1; i <= count; ++i) {
    d.nentries += 1;
    d.values(d.nentries) = vector[static_cast<std::size_t>(i - 1)];
    // Here offset is the column before the first one filled: offset 10 with three values gives
    // columns 11 to 13. Zero values are stored like the others.
    d.columns(d.nentries) = offset + i;
  }
}

void dmt_shrink(Error_handler& errh, Design_mtx& d, std::optional<std::int64_t> slack) {
  // The difference includes the marker's place: 100 places with 40 entries count as 60 spare, and
  // a shrink then asks for 41.
  if (d.values.size() - d.nentries > slack.value_or(dmt_default_slack)) dmt_resize_to(errh, d, d.nentries, true);
}

void dmt_add_rows(Error_handler& errh, Design_mtx& d, std::int64_t n) {
  Frame frame(errh, "DMT_ADD_ROWS");
  // Existing row starts are kept only once the design is set up; otherwise row_start is made anew
  // with n rows, the path dmt_setup takes.
  if (d.is_setup && d.row_start.allocated()) {
    reallocate_integer_i8b_1d(errh, d.row_start,
                              Realloc_1d_args<std::int64_t>{.n = d.row_start.size() + n, .keep = true, .fill = 0});
  } else {
    reallocate_integer_i8b_1d(errh, d.row_start, Realloc_1d_args<std::int64_t>{.n = n, .fill = 0});
  }
}

void dmt_setup(Error_handler& errh, Design_mtx& d, std::int64_t n_rows, std::optional<std::int64_t> capacity,
               std::optional<bool> force) {
  Frame frame(errh, "DMT_SETUP");
  // A repeated call keeps the rows already coded unless force is given.
  if (d.is_setup && !force.value_or(false)) return;
  // Lowered before the arrays go and raised only after both allocations succeed, so a failed
  // set-up does not pass for a finished one.
  d.is_setup = false;
  d.nentries = 0;
  d.values.deallocate();
  d.columns.deallocate();
  d.row_start.deallocate();
  dmt_add_rows(errh, d, n_rows);
  if (errh.terminate) return;
  dmt_resize_to(errh, d, capacity.value_or(dmt_default_capacity), true);
  if (errh.terminate) return;
  d.is_setup = true;
}

void dmt_finalise(Design_mtx& d) {
  // The set-up and every append keep room for the marker.
  assert(d.columns.allocated() && d.columns.size() >= d.nentries + 1);
  // The marker is not counted in nentries, so a later append would overwrite it.
  if (d.columns.allocated() && d.columns.size() >= d.nentries + 1) d.columns(d.nentries + 1) = 0;
  d.is_finalised = true;
}

void dmt_dump(const Design_mtx& d, std::int32_t unit, std::optional<std::string> title) {
  const std::optional<std::string_view> t = title ? std::optional<std::string_view>(*title) : std::nullopt;
  dump_title(t, Dump_title_args{.framed = true, .channel = unit});
  const auto span_of = [](const auto& a) {
    using T = std::remove_cvref_t<decltype(*a.data())>;
    // Storage that was never allocated is shown as an empty span, so a design can be dumped before
    // its set-up.
    return a.allocated() ? std::span<const T>(a.data(), static_cast<std::size_t>(a.size())) : std::span<const T>{};
  };
  const std::int64_t nrow = d.row_start.allocated() ? d.row_start.size() : 0;
  dump_ccs_matrix(nrow, d.nentries, span_of(d.values), span_of(d.columns), span_of(d.row_start),
                  Dump_ccs_matrix_args{.listing = true});
  dump_title(t, Dump_title_args{.framed = true, .closing = true, .channel = unit});
}

}  // namespace tarvex
