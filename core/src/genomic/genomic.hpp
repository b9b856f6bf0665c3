// The fit job's stages of relationship, marker and marker-based covariate
// files, and the matching of data records to covariate tables.
//
// Its public headers besides this one, included here:
//   getmarkers.hpp        the marker file reader and the relationship and
//                         marker file stage
//   marker_data_type.hpp  the marker data of the one marker file of a fit
//   gblupeffects.hpp      marker effects from a genomic BLUP (".mef")
//   gblupgiv.hpp          the genomic relationship matrix formed from the
//                         markers and inverted into a known matrix
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "data/data_fields_type.hpp"
#include "data/data_store_type.hpp"
#include "data/design_rows_type.hpp"
#include "data/level_label_tables_type.hpp"
#include "data/user_dataset_store_type.hpp"
#include "genomic/getmarkers.hpp"
#include "genomic/marker_data_type.hpp"
#include "genomic/gblupeffects.hpp"
#include "genomic/gblupgiv.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

// What these stages read and set of the per-fit state: references into the
// fit job's records under their names there, built by the caller for one call.
struct Genomic_job {
  std::int64_t& lbin;
  std::int64_t& ntrait;
  std::int64_t& records_stored;
  std::int64_t& pedigree_size;
  Ainv_mtxs& known_matrices;
  std::int64_t* relationship_id_count = nullptr;  // r: advanced per relationship matrix
  const std::string* base_name = nullptr;        // the job's file root: written files go
  const std::string* output_folder = nullptr;    // into its folder
  // The job's "maximum_number_of_threads": the team that forms G from
  // markers has at most that many threads (0: OpenMP's own count).
  std::int64_t threads = 0;
};
struct Genomic_view {
  std::int64_t& brief;
  Factor_tables& factors;
  Genomic_job fit_job;
  Level_label_tables& level_labels;
  Data_store& data_store;
  Array2<std::int64_t>& sorted_labels;
  Design_rows& design_rows;
  Marker_data& marker_data;
  // The table of variance-class names (codes -112..15): relationship
  // matrix r is named at code -r.
  Array1<std::string>* variance_class_names = nullptr;
  // The host's datasets, for relationship matrices of type "ft_data".
  const User_dataset_store* datasets = nullptr;
  // The data variables' fields, where the marker file's genotype factor is
  // found ("gidname").
  const Data_fields* data_fields = nullptr;
};

// Frame "HANDLE_GIV_GRM_MARKER_FILES". Every "grm_file" child of the job
// node (a G-inverse or GRM file) becomes a new entry of the known-matrix
// store, named in the variance-class table; every "marker_file" child is
// read into the view's marker_data.
void handle_giv_grm_marker_files(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                 const Genomic_view& core);

// Frame "HANDLE_MBF". The job's "mbf" member: a covariate table read from a
// file into the known-matrix store and linked to its mbf() factor through a
// new row of the covariate-basis register. Resets the register and the QTL
// interval table of the fit first (the data stage creates them).
void handle_mbf(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                const Genomic_view& core);

// Frame "MBF_SBF_ZED". For every record the row of the table whose key
// equals the record's value in `key_column` (within 1e-7), 0 when none or
// the value is missing; with `nearest` the nearest row instead of 0 for an
// unmatched value. `rows` receives the record's row at the record's own
// position (1 .. records). Returns the number of unmatched values; -1 when
// a data row could not be read (the handler says why).
struct Mbf_match_args {
  std::int64_t key_column = 0;
  const Array1<double>* keys = nullptr;  // the first `n_keys` values are the ascending keys
  std::int64_t n_keys = 0;
  bool nearest = false;
};
std::int64_t mbf_sbf_zed(Error_handler& errh, const Communication& comm, const Genomic_view& core,
                         const Mbf_match_args& args, Array1<std::int64_t>& rows);

}  // namespace tarvex
