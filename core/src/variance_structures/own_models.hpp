// User-programmed OWN structures (class 7): before each iteration the
// current parameter values go to "<stem>.own", the user's program is run on
// the stem and "<stem>.gdg" is read back with G and one derivative matrix per
// parameter (aidown; own_exchange does it for every OWN structure and keeps
// the matrices in the structure's entry of the known-matrix store, kind
// 7000 + structure). The program is started directly with an argument
// vector (program, stem), never through a shell; its exit status is checked,
// a stale result file is removed first, and the control value that names the
// stem's letter must stay within 0..25. During the evaluation l_own finds the
// entry and g5vown forms the inverse, the inverse-side derivative matrices,
// log|V| and the trace terms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_models.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Kind of the known-matrix entry of OWN structure j: this plus j.
inline constexpr std::int64_t own_entry_kind = 7000;
// The control value names the stem's letter 'A' + c.
inline constexpr std::int64_t own_control_max = 25;

// The exchange file stem: the file root without trailing blanks and without
// a four-character extension, followed by the letter 'A' + control.
std::string own_stem(std::string_view file_root, std::int64_t control);

struct Aidown_args {
  // in/out
  Array1<double>& params;     // the structure's npar parameter values (replaced by the answer's)
  // in
  std::int64_t npar;
  // in/out
  std::int64_t& control;      // 0..25
  // in
  std::int64_t n;             // order of the matrices
  // out
  Array1<double>& values;     // npar + 1 blocks: G, then dG/dtheta_1 ..
  std::int64_t& kind;         // 9 full, 8 diagonal
  std::int64_t& mode;         // the answer's exchange mode
  // in
  std::string_view file_root;
  std::string_view program;   // the user's program, taken whole (trailing blanks removed)
  // The exchange files are scratch files: named from a unique name made with
  // mkstemp in the folder of the file root, created new, and removed (with
  // the program's answer) when the exchange ends.
  bool scratch = false;
};
// Errors (type 4, terminating) for a file that cannot be written or read, a
// program that cannot be started or ends with a non-zero status, an answer
// that does not read or does not match, and a control value out of range.
void aidown(Error_handler& errh, const Aidown_args& a);

struct Own_exchange_args {
  Variance_structure_tables& t;
  Ainv_mtxs& known;
  std::string_view file_root;
  std::string_view program;
  bool scratch = false;  // as in Aidown_args
};
// aidown for every OWN structure; parameter values and control values read
// back are kept in the tables, the matrices in the structure's entry of the
// known-matrix store (created on the first exchange; its integer array holds
// the storage kind and the mode).
void own_exchange(Error_handler& errh, const Own_exchange_args& a);

// Status 0 when the structure has no entry; 140 after an error, 130 done,
// 160 for a singular matrix.
std::int64_t l_own(Error_handler& errh, Model_context& m);

struct G5vown_args {
  const Array1<double>& values;  // the entry's blocks
  std::int64_t kind;
  std::int64_t mode;
  // out
  bool& failed;
};
void g5vown(Error_handler& errh, Model_context& m, const G5vown_args& a);

}  // namespace tarvex
