// Named work matrices of a structure in the evaluation's work store: one
// entry with storage of its own, one window into another entry, the standard
// nine entries of a structure, or up to eight windows sharing one storage
// vector. Every entry made here is identified by its position plus 10000 (a
// work-matrix identifier); the shared storage vector gets its plain
// position. Identifiers are valid until the store is emptied (at the start
// of every evaluation). Outputs that are not given are not written; nothing
// is created when no identifier output is given. Failures are the store's
// own (an uncreatable kind, a store that cannot grow); no frame is entered.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

// Where an entry's values are: resolved position, offset, first index.
struct Der_mtx_outputs {
  std::int64_t* id = nullptr;
  std::int64_t* pos = nullptr;
  std::int64_t* offset = nullptr;
  std::int64_t* first = nullptr;
};

struct Setup_der_mtx_id_args {
  std::optional<std::int64_t> order;
  std::optional<std::int64_t> kind;
  std::optional<std::int64_t> vector_length;
  Der_mtx_outputs out;
  std::optional<std::string> name;
};
void setup_der_mtx_id(Error_handler& errh, Ainv_mtxs& store, const Setup_der_mtx_id_args& args);

struct Setup_der_mtx_id_contig_args {
  std::int64_t target = 0;
  std::int64_t offset = 0;
  std::int64_t order = 0;
  Der_mtx_outputs out;
  std::optional<std::string> name;
  std::optional<std::string> suffix;
};
void setup_der_mtx_id_contig(Error_handler& errh, Ainv_mtxs& store, const Setup_der_mtx_id_contig_args& args);

// The standard matrices, in argument order.
inline constexpr std::array<const char*, 9> der_mtx_standard_names = {"R",  "dR1", "dR2",  "dR3", "Ri",
                                                                      "Ri2", "dRi", "dRi2", "dRi3"};
struct Der_mtx_group {
  std::optional<std::int64_t> kind;
  std::optional<std::int64_t> vector_length;
  Der_mtx_outputs out;
};
struct Setup_der_mtx_ids_args {
  std::array<Der_mtx_group, 9> groups{};  // R, dR1, dR2, dR3, Ri, Ri2, dRi, dRi2, dRi3
  std::optional<std::int64_t> order;
  std::optional<std::string> label;
};
void setup_der_mtx_ids(Error_handler& errh, Ainv_mtxs& store, const Setup_der_mtx_ids_args& args);

struct Der_mtx_window {
  std::optional<std::int64_t> size;
  std::optional<std::string> name;
  Der_mtx_outputs out;
};
struct Setup_der_mtx_ids_contig_args {
  std::array<Der_mtx_window, 8> windows{};
  std::optional<std::string> label;
  std::optional<double> fill;
};
void setup_der_mtx_ids_contig(Error_handler& errh, Ainv_mtxs& store, const Setup_der_mtx_ids_contig_args& args);

}  // namespace tarvex
