// Export of the mixed-model equations for analysis outside the library: C
// and its right-hand side as assembled (cwrite), in elimination order as the
// factorisation scattered them (cpwrite), the elimination order (ceowrite),
// C after absorption (cawrite), and the table of the equations of each model
// term in the listing (camat). Equation 1, the response, is not part of C:
// every file numbers C's equations from 1 (equation number - 1), and the
// right-hand sides start with y'R^-1y.
//
// Files go to the folder of the job's file root: the fixed names ("CMAT.RCV",
// "RHS.TXT", "CMAT_<n>.bin", "CXY_<n>.bin", "CPMAT.RCV", "RHSP.TXT",
// "CaMAT.bin", "CaEqnOrder.bin") in that folder, the others as the root
// followed by "_<name>.bin". They are result files of the job and replace
// earlier ones of the same name. Unformatted files hold sequential records
// of 8-byte integers and reals; records carry at most 1000 pairs or values.
// A file that cannot be opened or written is a terminating error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "text_output.hpp"

namespace tarvex {

// The export switches the absorption reads in its first iteration: aiopt_export_assembled
// (cwrite; a "cmat.rcv" file in the folder of the root turns a 0 into -1),
// aiopt_export_ordered (cpwrite) and aiopt_export_absorbed (ceowrite with cpwrite, and cawrite).
struct Equation_exports {
  std::int64_t* cmat = nullptr;   // in/out, aiopt_export_assembled
  std::int64_t cpmat = 0;         // aiopt_export_ordered
  std::int64_t camat = 0;         // aiopt_export_absorbed
  std::string_view file_root;     // the job's file root (folder and base name)
};

// Pairs or values per unformatted record.
inline constexpr std::int64_t export_record_items = 1000;

// The name of a fixed-name file: in the folder of the file root.
std::string export_fixed_file(std::string_view file_root, std::string_view name);

// F: the highest equation whose sparse row has elements (NEQD when none has).
std::int64_t export_last_equation(const Sparse_mtx_llist& store, std::int64_t NEQD, std::int64_t NEQ);

// Frame "CWRITE". option < 0: "CMAT.RCV" and "RHS.TXT"; option > 0:
// "CMAT_<n>.bin" and "CXY_<n>.bin" with n = option / 10; 0: nothing.
void cwrite(Error_handler& errh, const Array1<double>& xsmd, const Sparse_mtx_llist& store, std::int64_t NEQD,
            std::int64_t NEQ, std::int64_t option, std::string_view file_root);

// Frame "CPWRITE". permuted: the equations in elimination order scattered
// into the factor's pattern, column p at colstart(p-1)..colstart(p)-1 with
// its right-hand side first. option < 0: "CPMAT.RCV" and "RHSP.TXT";
// option > 0: root_CPMAT.bin and root_CPXY.bin.
struct Cpwrite_args {
  std::string_view file_root;
  const Array1<double>* xsmd = nullptr;
  const Sparse_mtx_llist* store = nullptr;
  const Sparse_mtx_llist* permuted = nullptr;
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 1;
  const Array1<std::int64_t>* colstart = nullptr;  // 0..NEQ
  std::int64_t option = 0;
};
void cpwrite(Error_handler& errh, const Cpwrite_args& a);

// Frame "CEOWRITE". root_CaEqnOrder.bin: the equation at positions 2..NEQ, less 1.
void ceowrite(Error_handler& errh, std::string_view file_root, const Array2<std::int64_t>& eqorder,
              std::int64_t NEQ);

// Frame "CAWRITE". "CaMAT.bin": the absorbed dense block and every factor
// column NEQD+1..NEQ (positions coltop(p-1)+1..coltop(p), coltop(NEQD) the
// factor's last written slot) without its response row, rows ascending and
// the diagonal last; then "CaEqnOrder.bin" as ceowrite.
struct Cawrite_args {
  std::string_view file_root;
  const Array1<double>* xsmd = nullptr;
  const Sparse_mtx_llist* factor = nullptr;
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 1;
  const Array1<std::int64_t>* coltop = nullptr;
  const Array2<std::int64_t>* eqorder = nullptr;
};
void cawrite(Error_handler& errh, const Cawrite_args& a);

// The equations of each model term with status 0 on the unit (the listing):
// a header line, then name, size, first and last equation.
void camat(std::int64_t nterm, const Array1<std::int64_t>& sizes, const Array1<std::int64_t>& status,
           const Array1<std::string>& names, std::int32_t unit = unit_listing);

}  // namespace tarvex
