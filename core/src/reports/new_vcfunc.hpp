// One function line of a job's "vpredict" lines, after component names have
// been rewritten into numbers: the letter in column 1 says what the line
// does, the label follows from column 3, the expression after it.
//
//   F, P  linear functions (terms i, i:j, i*c, {...} for one sum)
//   H     ratio i j                 R  correlations a b c, or i:j
//   S     square roots i[:j]        X  products I[:II]*J[:JJ]
//   C     copies I[:II]=J[:JJ]      D  discard components i..n
//   K     a coefficient vector      M  k S k' functions of a block
//   V     XFA or CORUH structure to covariances
//   W     value and covariance files
//
// Results are rows of "TABLE_PVC"; components a line appends are seen by
// every later line. Indices are checked against the components defined: an
// index outside them is an error of the line, never a read past the end.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "reports/vpredict_working_set.hpp"

namespace tarvex {

struct New_vcfunc_args {
  std::int64_t di = 0;        // the line's "!DI" value: > 0 asks for diagonal blocks only
  std::string file_folder;    // where W lines write (the folder of the job's file root)
};

// Frame "NEW_VCFUNC".
void new_vcfunc(Error_handler& errh, const Communication& comm, Vpredict_set& ws, std::string line,
                const New_vcfunc_args& args);

// ---- pieces the line language calls ----

// k S k' functions of components i2..j2 (a lower triangle) with K vectors
// ki..kj; results labelled with the line's label.
void l_ksigmak(Error_handler& errh, Vpredict_set& ws, std::int64_t ki, std::int64_t kj, std::int64_t i2,
               std::int64_t j2, std::int64_t di, const std::string& label);

// The XFA (specific variances then loadings) and CORUH (correlation then
// variances) runs i..j turned into covariance matrices appended as
// components; 0 when done, 2 when the run is not such a structure.
std::int64_t l_label_110(Error_handler& errh, Vpredict_set& ws, std::int64_t i, std::int64_t j,
                         const std::string& label);
std::int64_t l_label_120(Error_handler& errh, Vpredict_set& ws, std::int64_t i, std::int64_t j,
                         const std::string& label);

// The structure codes that columns 41 to 48 of a component label carry.
bool vps_is_coruh_start(const std::string& label);   // "R    1 "
bool vps_is_coruh_first_variance(const std::string& label);  // "V    1 "
bool vps_is_coruh_variance(const std::string& label);  // "V "

}  // namespace tarvex
