// One "grm_file" entry of a job into one known matrix of the fit: the
// inverse relationship matrix G^-1 of a random term, its log-determinant
// log|G| and its number of genetic groups. A G-inverse file is checked and
// stored as it is; a GRM is checked and inverted (generalised inverse that
// keeps zero rows, Cholesky inverse, or the Singular G inverse with
// Lagrangian rows), and its inverse may be saved as a G-inverse file under
// the job's file root. Failures are messages on the handler; the entry is
// named also when its set-up failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/user_dataset_store_type.hpp"
#include "error_handler_type.hpp"
#include "genomic/getgiv_readers.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtx_type.hpp"

namespace tarvex {

// The singularity tolerance unless "precision" is given.
inline constexpr double giv_default_tolerance = 1e-10;
// Orders from which a dense G-inverse's log-determinant is a long
// computation (the user is told how to give it).
inline constexpr std::int64_t giv_dense_ldet_order = 2000;
// Inversion modes.
inline constexpr std::int64_t giv_mode_default = 0;
inline constexpr std::int64_t giv_mode_nd = 1;
inline constexpr std::int64_t giv_mode_psd = 2;
inline constexpr std::int64_t giv_mode_nsd = 3;

// The qualifiers of one entry and the values derived from them.
struct Getgiv_settings {
  std::string name;           // as given
  std::string write_folder;   // files written go here (the job's file root folder)
  bool write_files = true;    // false: a "savegiv" file is not written (the job writes no files)
  std::int64_t skip = 0;
  std::int64_t kind = 0;      // "dense"
  std::int64_t mode = giv_mode_default;
  std::int64_t groups = 0;
  std::int64_t save_mode = 0;
  std::int64_t nullsing = 0;
  std::int64_t nonull = 0;
  std::int64_t add = 0;
  double added = 0.0;  // add * 0.000001 formed in single precision
  double ldet = 0.0;
  bool ldet_forced = false;  // "ldet" given without a value
  bool ldet_given = false;
  bool invert = false;
  double tolerance = giv_default_tolerance;
  std::int64_t grm_number = 1;
  std::int64_t mtype = etype_note;  // message type of the entry's next line
  // A matrix from a host dataset ("ft_data"): the store, the dataset and the
  // variable's column.
  const User_dataset_store* datasets = nullptr;
  std::int64_t dataset = 0;
  std::int64_t variable = 0;
  // The whole dataset is the matrix, one column per labelled genotype
  // (a dataset described with "column_labels"); its order.
  std::int64_t square_order = 0;
  bool from_dataset() const { return datasets != nullptr && dataset > 0; }
};

// A host dataset named as the entry whose description carries
// "column_labels" is a square matrix with one labelled column per genotype:
// true when `entry` names one (it is then set up in `s`, read as a dense
// matrix); false, with the settings unchanged, when it does not, or on an
// error (terminate flag set). Frame "L_FIND_LABELLED_MATRIX".
bool l_find_labelled_matrix(Error_handler& errh, const Json_value* entry, Getgiv_settings& s);

// Frame "GETGIV". `grm_number` (g) and `relationship_count` (r) advance by
// one on success. Files that the entry asks to write go to `write_folder`.
struct Getgiv_args {
  const Json_value* node;
  std::int64_t& grm_number;
  Ainv_mtx& entry;
  std::int64_t& relationship_count;
  std::string_view write_folder;
  bool write_files = true;  // false: nothing is written, a "savegiv" request gets a notice
  const User_dataset_store* datasets = nullptr;
};
void getgiv(Error_handler& errh, Json_context& json, const Getgiv_args& a);

// Checks of a packed matrix (label " matrix " for G, " inverse" for its
// inverse). A zero row of G gets the null code on its diagonal.
struct Matdis_result {
  double smallest = 1e10;
  double mean = 0.0;
  double largest = 0.0;
  std::int64_t zero_tenths = 0;  // zero covariances in tenths of a percent
  double average_covariance = 0.0;
  std::int64_t problems = 0;
  std::int64_t zeros = 0;  // zero diagonals (" inverse") or zero rows (" matrix ")
};
void l_matdis(Error_handler& errh, Array1<double>& a, std::string_view label, Matdis_result& r, std::int64_t n,
              double added, std::int64_t& mtype);

// A host dataset's column as a packed triangle (length n(n+1)/2) or, when
// its length is no such number, a diagonal. Frame "L_COPY_DENSE_FROM_UDSTORE".
void l_copy_dense_from_udstore(Error_handler& errh, const Getgiv_settings& s, Giv_read& r);
// A host dataset's variable and the next two as row indices, column indices
// and values. Frame "L_COPY_SPARSE_FROM_UDSTORE".
void l_copy_sparse_from_udstore(Error_handler& errh, const Getgiv_settings& s, Giv_read& r);

// Frame "L_GETGIV_INVERT": the inversion road (reads the GRM itself).
void l_getgiv_invert(Error_handler& errh, Getgiv_settings& s, Ainv_mtx& entry);

// Frame "L_GETGIV_CREATE_AND_INVERT_DIAGONAL".
void l_getgiv_create_and_invert_diagonal(Error_handler& errh, Ainv_mtx& entry, std::int64_t n, double ldet,
                                         Array1<double>& values, Getgiv_settings& s);

// Frame "L_SAVEMAT". Writes the packed inverse as a G-inverse file named
// after `from` (its extension replaced as the save mode says) in `folder`.
struct Savemat_args {
  std::string_view from;
  std::string_view folder;
  std::int64_t n;
  double ldet;
  std::int64_t groups;
  const Array1<double>& values;
  std::int64_t save_mode;
  double tolerance;
};
void l_savemat(Error_handler& errh, const Savemat_args& a, std::int64_t& mtype);

// The file l_savemat writes for these arguments.
std::string l_savemat_file_name(std::string_view from, std::string_view folder, std::int64_t save_mode,
                                std::int64_t n, const Array1<double>& values);

}  // namespace tarvex
