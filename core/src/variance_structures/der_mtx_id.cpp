// Work-matrix identifiers: see der_mtx_id.hpp.
#include "variance_structures/der_mtx_id.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string label_suffix(const std::optional<std::string>& label) {
  return label ? " (" + *label + ")" : std::string();
}

// Looks the finished entry up again by the identifier already stored in out.id, so it must run
// after the entry has its final kind, order and offset. It reads out.id without a test; both
// callers have left by then if that pointer is null.
void write_resolved(const Ainv_mtxs& store, const Der_mtx_outputs& out) {
  i64 pos = 0, offset = 0, first = 0;
  amtxs_pos_integer_i8b(store, *out.id, pos, &offset, &first);
  if (out.pos) *out.pos = pos;
  if (out.offset) *out.offset = offset;
  if (out.first) *out.first = first;
}

bool is_blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

}  // namespace

void setup_der_mtx_id(Error_handler& errh, Ainv_mtxs& store, const Setup_der_mtx_id_args& args) {
  if (!args.out.id) return;
  const i64 id = amtxs_get_free_pos(errh, store, true);
  *args.out.id = id;
  i64 pos = 0;
  amtxs_pos_integer_i8b(store, id, pos);
  if (errh.terminate) return;
  i64 order = 0;
  i64 kind = storage_unknown;
  // A vector length wins over an order, and an explicit kind replaces only the storage kind, not
  // the size: order 5 alone gives a diagonal of 5, while order 5 with vector length 12 gives a
  // vector of 12.
  if (args.vector_length) {
    order = *args.vector_length;
    kind = storage_vector;
  } else if (args.order) {
    order = *args.order;
    kind = storage_diagonal;
  }
  if (args.kind) kind = *args.kind;
  amtx_create(errh, store.m(pos), kind, Amtx_create_args{.nrow = order, .reserve = true, .name = args.name});
  if (errh.terminate) return;
  write_resolved(store, args.out);
}

void setup_der_mtx_id_contig(Error_handler& errh, Ainv_mtxs& store, const Setup_der_mtx_id_contig_args& args) {
  if (!args.out.id) return;
  const i64 id = amtxs_get_free_pos(errh, store, true);
  *args.out.id = id;
  if (errh.terminate) return;
  i64 pos = 0;
  amtxs_pos_integer_i8b(store, id, pos);
  Ainv_mtx& e = store.m(pos);
  amtx_reset(e);
  // The entry owns no values: it only names the target position and the offset into it, so the
  // target must stay in the store as long as the window is used.
  e.storage_type = storage_deferred;
  e.deferred_id = args.target;
  e.deferred_offset = args.offset;
  e.nrow = args.order;
  std::string name = args.name && !is_blank(*args.name) ? *args.name : std::string("unknown");
  if (args.suffix) name += *args.suffix;
  e.name = name;
  write_resolved(store, args.out);
}

void setup_der_mtx_ids(Error_handler& errh, Ainv_mtxs& store, const Setup_der_mtx_ids_args& args) {
  const std::string suffix = label_suffix(args.label);
  for (std::size_t k = 0; k < args.groups.size(); ++k) {
    const Der_mtx_group& g = args.groups[k];
    setup_der_mtx_id(errh, store,
                     Setup_der_mtx_id_args{.order = args.order,
                                           .kind = g.kind,
                                           .vector_length = g.vector_length,
                                           .out = g.out,
                                           .name = std::string(der_mtx_standard_names[k]) + suffix});
  }
}

void setup_der_mtx_ids_contig(Error_handler& errh, Ainv_mtxs& store, const Setup_der_mtx_ids_contig_args& args) {
  std::array<i64, 8> offsets{};
  i64 total = 0;
  // Sizes of 6, none and 4 give offsets 0, 6 and 6 and a total of 10. A window with a size but no
  // identifier output still takes its space, which keeps the later offsets fixed.
  for (std::size_t k = 0; k < args.windows.size(); ++k) {
    offsets[k] = total;
    if (args.windows[k].size) total += *args.windows[k].size;
  }
  if (total == 0) return;
  const std::string suffix = label_suffix(args.label);
  // Without the flag the call gives the plain position, not the one raised by 10000.
  const i64 id = amtxs_get_free_pos(errh, store);
  i64 pos = 0;
  amtxs_pos_integer_i8b(store, id, pos);
  if (errh.terminate) return;
  // This reference is used only before the windows are made, because each window takes another
  // entry and the store may grow and move its entries.
  Ainv_mtx& storage = store.m(pos);
  amtx_create(errh, storage, storage_vector, Amtx_create_args{.nrow = total, .reserve = true, .name = "storage" + suffix});
  if (errh.terminate) return;
  if (args.fill) storage.ainv.fill(*args.fill);
  for (std::size_t k = 0; k < args.windows.size(); ++k) {
    const Der_mtx_window& w = args.windows[k];
    if (!w.out.id) continue;
    setup_der_mtx_id_contig(errh, store,
                            Setup_der_mtx_id_contig_args{.target = pos,
                                                         .offset = offsets[k],
                                                         .order = w.size.value_or(0),
                                                         .out = w.out,
                                                         .name = w.name,
                                                         .suffix = suffix});
  }
}

}  // namespace tarvex
