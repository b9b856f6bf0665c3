// One known matrix of a fit (a relationship inverse, a variance structure's
// inverse or derivative matrix, weights, a covariate block, coordinates, or a
// slice of another entry), held in one of several storage kinds.
//
// The record keeps a kind, its sizes, one flat array of values (`ainv`) and
// one flat array of indices (`lainv`) whose layout the kind fixes, and two
// 2-row nesting tables. Sizing (`amtx_get_array_sizes`) is the single place
// that knows how big the arrays of each kind are; reserve, resize, the
// consistency checks, the dump and the file form all ask it. Absent and
// allocated-but-empty arrays are distinct states.
//
// Failures go to the caller's handler: an unknown kind is an internal error,
// an allocation failure code -999 with the count asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Storage kinds. Spatial kinds are 6000 + j (j coordinates-model index,
// 6001..7000) and user-defined structures 7000 + j (7001 and above).
inline constexpr std::int64_t storage_unknown = -999;
inline constexpr std::int64_t storage_deferred = -6;
inline constexpr std::int64_t storage_vector = -5;
inline constexpr std::int64_t storage_mbf = -4;
inline constexpr std::int64_t storage_spline = -3;
inline constexpr std::int64_t storage_pval = -2;
inline constexpr std::int64_t storage_fam = -1;
inline constexpr std::int64_t storage_unused = 0;
inline constexpr std::int64_t storage_tridiagonal = 3;
inline constexpr std::int64_t storage_sparse = 7;
inline constexpr std::int64_t storage_diagonal = 8;
inline constexpr std::int64_t storage_dense = 9;
inline constexpr std::int64_t storage_spatial = 6000;
inline constexpr std::int64_t storage_own = 7000;

inline bool is_spatial_storage(std::int64_t kind) { return kind > storage_spatial && kind <= storage_own; }
inline bool is_own_storage(std::int64_t kind) { return kind > storage_own; }

struct Ainv_mtx {
  std::optional<std::string> name;  // absent until set
  std::int64_t storage_type = storage_unknown;
  Array1<std::int64_t> lainv;
  Array1<double> ainv;
  std::int64_t nrow = 0;
  std::int64_t size2 = 0;
  std::int64_t LC4 = 0;
  std::int64_t nnz = 0;
  double ldet = 0.0;
  std::int64_t ncol_nesta = 0;
  std::int64_t ncol_nestr = 0;
  Array2<std::int64_t> nesta;  // 2 x ncol_nesta
  Array2<std::int64_t> nestr;  // 2 x ncol_nestr
  bool is_wts = false;
  std::int64_t wts_offset = 0;
  std::int64_t deferred_id = 0;
  std::int64_t deferred_offset = 0;
  std::int64_t min_ainv_size = -1;
  std::int64_t min_lainv_size = -1;
  std::int32_t aux1 = 0;
  std::int32_t aux2 = 1;
  std::int64_t aux3 = 1;
};

// Storage kinds 11..19 are kinds 1..9 whose values start with a leading block
// of nrow values (a vector kept with the matrix); readers of the matrix skip
// it. The layout gives the plain kind and the first value of the matrix.
inline bool amtx_has_leading_block(std::int64_t kind) { return kind > 10 && kind < 20; }
struct Amtx_layout {
  std::int64_t kind = 0;
  std::int64_t first = 0;  // values before the matrix's own
};
inline Amtx_layout amtx_layout(const Ainv_mtx& e) {
  if (amtx_has_leading_block(e.storage_type)) return {.kind = e.storage_type - 10, .first = e.nrow};
  return {.kind = e.storage_type, .first = 0};
}

struct Amtx_create_args {
  std::optional<std::int64_t> nrow;
  std::optional<std::int64_t> nnz;
  std::optional<std::int64_t> size2;
  std::optional<double> ldet;
  Array1<double>* values = nullptr;         // taken over (copied, or moved with `move`)
  Array1<std::int64_t>* indices = nullptr;  // likewise
  std::optional<bool> move;
  std::optional<bool> reserve;
  std::optional<bool> check;
  std::optional<std::string> name;
};

struct Amtx_dump_args {
  std::optional<std::string> label;
  std::optional<std::int64_t> index;
  std::optional<std::string> title;
  std::optional<std::string> real_format;     // default "F12.5"
  std::optional<std::string> integer_format;  // default "I5"
  std::optional<std::int64_t> per_line;       // default 10
};

struct Amtx_reserve_args {
  std::optional<std::int64_t> extra;
  std::optional<std::int64_t> n;
  std::optional<std::int64_t> nnz_more;
  std::optional<bool> add;
  std::optional<std::int64_t> kind;
  std::optional<std::int64_t> nnz;
  std::optional<std::int64_t> index_fill;
  std::optional<double> value_fill;
  std::optional<bool> exact;  // default false
  std::optional<bool> keep;   // default true
};

struct Amtx_resize_args {
  std::optional<bool> exact;  // default false
  std::optional<bool> keep;   // default: whether ainv is allocated
  std::optional<std::int64_t> index_fill;
  std::optional<double> value_fill;
};

struct Amtx_set_arrays_args {
  std::optional<double> ldet;
  Array1<double>* values = nullptr;
  Array1<std::int64_t>* indices = nullptr;
  std::optional<bool> move;
  std::optional<bool> check;  // default true
};

struct Amtx_sizes_args {
  std::optional<std::int64_t> extra;
  std::optional<std::int64_t> nnz_more;
  std::optional<std::int64_t> n;
  std::optional<bool> add;  // default true
};

void amtx_create(Error_handler& errh, Ainv_mtx& m, std::int64_t kind, const Amtx_create_args& args = {});
void amtx_dump(const Ainv_mtx& m, const Amtx_dump_args& args = {});
void amtx_empty(Ainv_mtx& m, std::optional<bool> free = std::nullopt);
void amtx_copy(Error_handler& errh, Ainv_mtx& m, Ainv_mtx& source, std::optional<bool> move = std::nullopt);
bool amtx_is_consistent_with(const Ainv_mtx& m, const Ainv_mtx& other);
void amtx_reserve(Error_handler& errh, Ainv_mtx& m, const Amtx_reserve_args& args = {});
void amtx_resize_to(Error_handler& errh, Ainv_mtx& m, std::int64_t values_size, std::int64_t index_size,
                    const Amtx_resize_args& args = {});
void amtx_set_arrays(Error_handler& errh, Ainv_mtx& m, const Amtx_set_arrays_args& args = {});
void amtx_reset(Ainv_mtx& m);
// Returns false (outputs not set) when the kind has no sizes.
bool amtx_get_array_sizes(Error_handler& errh, const Ainv_mtx& m, std::int64_t& values_size,
                          std::int64_t& index_size, const Amtx_sizes_args& args = {});
void amtx_finish_off(Error_handler& errh, Ainv_mtx& m);
void amtx_combine(Ainv_mtx& m, Ainv_mtx& other);

// File form: six record groups (name, the seven sizes, values, indices and
// the two nesting tables), binary or text; `status` in/out, 0 on success.
// Members not stored (ldet, weights, deferred data, minimum sizes, aux1..3)
// read back as their defaults.
void amtx_write_to_file(Error_handler& errh, const Ainv_mtx& m, std::int64_t& status, std::int32_t unit,
                        bool unformatted);
void amtx_read_from_file(Error_handler& errh, Ainv_mtx& m, std::int64_t& status, std::int32_t unit,
                         bool unformatted);

std::string storage_type_to_string(std::int64_t kind);

}  // namespace tarvex
