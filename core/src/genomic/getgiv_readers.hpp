// Readers of relationship-matrix files: G-inverse files (giv, bgiv, sgiv,
// dgiv) and genomic relationship matrices (grm, bgrm, sgrm, dgrm, rgrm) in
// text (sparse triplets, dense lower triangle, diagonal), unformatted
// sequential binary (single or double precision, optional header record)
// and direct-access single precision. Every value arrives as a double; a
// dense matrix as the packed lower triangle, row i at i(i-1)/2 + 1 ..
// i(i-1)/2 + i. Failures are messages on the handler; a reader that stops
// at a read error keeps what it stored. End of file only ends the data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// File kinds: text with the shape still to be found, dense text row by row,
// single and double precision binary. Kinds 1, 2 and 6 and above are dense
// text of that order.
inline constexpr std::int64_t giv_kind_auto = 0;
inline constexpr std::int64_t giv_kind_dense_rows = -1;
inline constexpr std::int64_t giv_kind_single = 3;
inline constexpr std::int64_t giv_kind_double = 4;
inline constexpr std::int64_t giv_kind_double_alt = 5;
// The missing log-determinant.
inline constexpr double giv_ldet_missing = -1e-37;
// The most genetic groups a binary header may give.
inline constexpr std::int64_t giv_max_header_groups = 31999;
// Values per record of the direct-access GRM layout.
inline constexpr std::int64_t rgrm_record_values = 5000;

inline bool giv_kind_is_binary(std::int64_t kind) { return kind >= giv_kind_single && kind <= giv_kind_double_alt; }
inline bool giv_kind_is_text_order(std::int64_t kind) { return kind == 1 || kind == 2 || kind >= 6; }

// "the file " + the trimmed name, or "file" without one.
std::string l_prefix_filename(std::string_view name = {});

// What a file-level reader hands back.
struct Giv_read {
  // in/out
  std::int64_t kind = 0;
  std::int64_t save_mode = 0;  // GRM road: set when a missing G-inverse is replaced by its GRM
  // out
  std::int64_t groups = 0;
  double ldet = 0.0;
  bool alternative = false;  // a GRM was opened in place of a missing G-inverse
  std::string opened;        // the name of the file that was read
  Array1<double> values;     // dense: n(n+1)/2; sparse: count; diagonal: n
  Array1<std::int64_t> rows;
  Array1<std::int64_t> columns;
  std::int64_t count = 0;
  std::int64_t order = 0;
  bool diagonal = false;
};

// Frame "L_OPEN_GRM_FILE". Opens by extension; a missing G-inverse file may
// be replaced by the GRM of the same base name (grm, sgrm, bgrm, dgrm). The
// unit is -1 when nothing is open; `direct` (when given) is set for an rgrm
// file, which is checked for existence only.
struct Open_grm_args {
  std::int32_t& unit;
  std::string_view name;
  std::int64_t& kind;
  bool* alternative = nullptr;
  std::int64_t* save_mode = nullptr;
  bool* direct = nullptr;
  std::string* opened = nullptr;
};
void l_open_grm_file(Error_handler& errh, const Open_grm_args& a);

// Frame "L_GETGIV_PROCESS_FILE_HEADER". `label` is ".GIV" or "GRM".
struct Header_result {
  std::int64_t groups = 0;
  std::int64_t fields = 0;
  bool has_first = false;
  double first = 0.0;
  std::int64_t lines = 0;  // text lines the header took, its first data line among them
  std::int64_t first_line_values = 0;  // the fields of the first data line of a text file
};
void l_getgiv_process_file_header(Error_handler& errh, std::int32_t unit, std::int64_t skip, std::int64_t& kind,
                                  double& ldet, Header_result& h, std::string_view label, std::string_view name);

void read_sparse_matrix_from_unitno(Error_handler& errh, std::int32_t unit, Giv_read& r, const Header_result& h,
                                    std::string_view name);
void read_dense_matrix_from_unitno(Error_handler& errh, std::int32_t unit, std::int64_t kind, Giv_read& r,
                                   const Header_result& h, std::string_view name);
void read_diagonal_matrix_from_unitno(Error_handler& errh, std::int32_t unit, Giv_read& r, const Header_result& h,
                                      std::string_view name);
void read_matrix_from_rgrm_unitno(Error_handler& errh, std::string_view name, Giv_read& r);

// The three file-level readers; each closes what it opened. `ldet_given` is
// the caller's log-determinant, which a header replaces.
void l_getgiv_read_sparse_giv(Error_handler& errh, double ldet_given, std::int64_t skip, std::string_view name,
                              Giv_read& r);
void l_getgiv_read_dense_giv(Error_handler& errh, double ldet_given, std::int64_t skip, std::string_view name,
                             Giv_read& r);
void l_getgiv_read_grm(Error_handler& errh, double ldet_given, std::int64_t skip, std::string_view name,
                       Giv_read& r);

}  // namespace tarvex
