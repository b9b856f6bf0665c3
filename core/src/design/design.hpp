// The term set-up after the data are read, its consistency checks and the
// design rows: the public routines of this folder. The bases of smooth and
// spatial terms (spline.hpp, bisquare.hpp) and the distribution summary
// (aiddis.hpp) have headers of their own, included here. Every routine reports
// through the error handler; callers test its terminate flag after each
// call. The fit-job stages read and write the factor and term tables through
// their view of the per-fit state (Design_view) and keep the rows in its
// design_rows.
//
// Its public headers besides this one, included here:
//   aiddis.hpp                the distribution summary of the data variables
//                             (".tvs")
//   bisquare.hpp              the bisquare spatial basis of a model term
//   spline.hpp                the bases of smooth functions of a data variable
//   covariate_transforms.hpp  the values transformed covariates enter, for
//                             design rows and predictions alike
//   subsetfac.hpp             the index of a level value among a term's values
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "design/aiddis.hpp"
#include "design/bisquare.hpp"
#include "design/spline.hpp"
#include "design/covariate_transforms.hpp"
#include "design/subsetfac.hpp"
#include "data/data_fields_type.hpp"
#include "data/data_store_type.hpp"
#include "data/design_rows_type.hpp"
#include "data/level_label_tables_type.hpp"
#include "data/transformation_program_type.hpp"
#include "error_handler_type.hpp"
#include "genomic/marker_data_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "model_parsing/fam_list_type.hpp"
#include "model_parsing/model_parse_settings_type.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/design_mtx_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// ---- column coders: entries appended to the current row at column + offset ----

// Level p of block k of n blocks of size s with value v (n = 1, k = -1:
// plain factor coding; a level above the block gives -v across it).
void aixfac(Error_handler& errh, Design_mtx& d, std::int64_t n, std::int64_t k, std::int64_t p, std::int64_t s,
            double v, std::int64_t offset);
// Level k in Helmert contrasts over s columns with value v.
void aihelm(Error_handler& errh, Design_mtx& d, std::int64_t k, std::int64_t s, double v, std::int64_t offset);

// The record's row of a stored basis. Codes: -3 spline (all values of the
// row, zeros included), -5 a level through a stored map, -7 and -13
// polynomial forms and -24 a stored covariate block (non-zero values),
// -34 sparse stored rows; any other code codes nothing.
struct Aixspl_args {
  // in
  std::int64_t code = 0;
  std::int64_t size = 0;  // the node's number of columns
  std::int64_t link = 0;  // the register entry
  const Array2<std::int64_t>* basis_register = nullptr;  // (3, entries)
  std::int64_t n_bases = 0;
  const Ainv_mtxs* known_matrices = nullptr;
  std::int64_t record = 0;
  std::int64_t level = 0;
  std::int64_t offset = 0;
  // out
  std::int64_t* missing_count = nullptr;  // missing values met in the basis row
};
void aixspl(Error_handler& errh, Design_mtx& d, const Aixspl_args& args);

// ---- fit-job stages ----

// What the term set-up and the design rows read and set of the per-fit
// state: references into the fit job's records under their names there,
// built by the fit job for one call.
struct Design_job {
  std::int64_t& lbin;
  std::int64_t& nyfac;
  std::int64_t& nycol;
  std::int64_t& ncol;
  std::int64_t& ntrait;
  Array1<std::int64_t>& trait_column_map;
  Array1<std::int64_t>& trait_factor_map;
  std::int64_t& mvterm;
  Array1<std::int64_t>& term_submodels;
  std::array<std::int64_t, 2>& family_codes;
  std::array<std::int64_t, 2>& link_codes;
  std::int64_t& records_stored;
  Array2<double>& column_summary;
  Array1<std::int64_t>& missing_counts;
  Array1<std::int64_t>& zero_counts;
  std::int64_t& pedigree_size;
  Ainv_mtxs& known_matrices;
  std::int64_t& contrast_subset_number;
  Fam_list& fams;
  bool& pedigree_flag;
  std::int64_t& relationship_id_count;
  std::vector<std::string>& predicted_names;
  bool& left_out_records_predicted;
  // The factor a k-fold cross validation refits by fold ("kcv"), 0 for
  // none: its fits must number the levels alike.
  std::int64_t& kcv;
};
struct Design_view {
  std::int64_t& brief;
  std::int64_t& gkrige;
  std::int64_t& knots;
  std::int64_t& missing_values;
  std::int64_t& ppoints;
  bool& y_missing_values;
  Array1<std::string>& variance_class_names;
  Factor_tables& factors;
  Term_table& terms;
  Design_job fit_job;
  Model_parse_settings& model_parse;
  Data_fields& data_fields;
  Level_label_tables& level_labels;
  Transformation_program& transformations;
  Data_store& data_store;
  Array2<std::int64_t>& sorted_labels;
  Design_rows& design_rows;
  Marker_data& marker_data;
};

// Frame "AIDSUM". Settles the size of every factor from the data summary.
void aidsum(Error_handler& errh, Communication& comm, const Design_view& core);
// Frame "CHECK_FOR_INTERACTION_NO_MAIN". Appends missing main effects.
void check_for_interaction_no_main(Error_handler& errh, const Design_view& core);
// Frame "CHECK_AND_CONFORMITY". Equalises the sizes of and()-linked factors.
void check_and_conformity(Error_handler& errh, const Design_view& core);
// Frame "CHECK_SELINDEX". The gindex coefficient count against its term.
// `gindex` is (coefficient count, term factor); fewer than two elements: no check.
void check_selindex(Error_handler& errh, const Array1<double>& gindex, const Factor_tables& factors,
                    const Term_table& terms);
// The fit-job stage: the job's gindex coefficients (design_rows.gindex).
void check_selindex(Error_handler& errh, const Design_view& core);
// Frame "AIDSGN". The design rows of every record and trait.
void aidsgn(Error_handler& errh, Communication& comm, const Design_view& core, bool glm);
// Frame "STORE_DESIGN_MTX_TABLE". The rows as "TABLE_DESIGN_MTX" (VALUES,
// ROWID, COLID; one table row per entry).
void store_design_mtx_table(Error_handler& errh, Output_table_store& store, const Design_rows& rows);
// Frame "WRITEDESIGNMAT". The rows densely to "<file_root>.des" (columns 2
// onwards, 16 characters a value) and the notice "design matrix written to
// <file>".
void writedesignmat(Error_handler& errh, const Design_rows& rows, std::string_view file_root);
// Makes `line` hold at least used + needed characters: the new length is
// that or twice the old, whichever is larger, blank-filled with the old
// characters in front. Failure: code -999 with the length asked for.
void reserve_space(Error_handler& errh, std::int64_t used, std::int64_t needed, Array1<char>& line);

}  // namespace tarvex
