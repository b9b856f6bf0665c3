// The job members of the fit state that the fit job driver prepares between
// its stages and that several stages read or set: field counts, the analysed
// response and its traits, the families, the missing-value mode, the data
// counts and the column summary. One record per fit state; every process
// call rebuilds it stage by stage (a stage releases what it is about to
// rebuild). Integers are 8 bytes, reals 8 bytes; arrays index from 1.
#pragma once

#include <array>
#include <cstdint>
#include <vector>
#include <string>

#include "lbound_array.hpp"
#include "model_description/model_json_predicates.hpp"
#include "model_parsing/fam_list_type.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

// Distribution and link codes: family_gaussian … and link_identity … of the
// model description.

struct Fit_job_state {
  std::int64_t lbin = 0;   // LBIN: data fields of one record (variable definitions)
  std::int64_t nyfac = 0;  // NYFAC: factor of the analysed response ("yvar" until the model parse)
  std::int64_t nycol = 0;  // NYCOL: data field of the analysed response
  std::int64_t ncol = 0;   // NCOL: data field of the weights factor or binomial total, 0 for none
  std::int64_t ntrait = 0; // NTRAIT: traits (response columns) of the analysis
  std::int64_t nresp = 0;  // NRESP: response variables named in the model
  Array1<std::int64_t> response_list;       // factor numbers of the responses, model order
  Array1<std::int64_t> trait_column_map;    // per trait: its data field
  Array1<std::int64_t> trait_factor_map;    // per trait: its response factor
  std::int64_t mvterm = 0;  // MVTERM: factor of the mv term; 0 none; -1/-2 missing-value modes

  Array1<std::int64_t> term_submodels;  // per model term a submodel number
  std::int64_t nsubmd = 0;              // NSUBMD: largest submodel number
  bool submodel_flag = false;

  // Distribution and link code of the first (index 0) and second (index 1) family.
  std::array<std::int64_t, 2> family_codes{family_gaussian, family_gaussian};
  std::array<std::int64_t, 2> link_codes{link_identity, link_identity};

  std::int64_t multivariate_glm_flag = 0;  // 1 when the missing-value mode forces asuv on
  std::int64_t threshold_count = 0;        // k of an ordinal family
  std::int64_t responses_per_record = 1;   // 1, or 2 for a multinomial family

  std::int64_t grid_state = -1;     // spatial grid fill of the record loop: -1 off, 0 collecting keys
  std::int64_t records_read = 0;    // records taken from the data source, grid insertions included
  std::int64_t records_stored = 0;  // rows written to the data store
  // Records whose negative weight the loop took as zero (the fit's end
  // reports them).
  std::int64_t negative_weights = 0;
  // The read-record number (as records_read counts) of every stored record:
  // records dropped at reading (no response in any trait, a zero weight)
  // leave gaps that the fitted-values report shows as missing rows.
  std::vector<std::int64_t> stored_from;
  Array2<double> column_summary;    // (1:6, 1:LBIN), see the record loop
  Array1<std::int64_t> missing_counts;  // per data field
  Array1<std::int64_t> zero_counts;     // per data field
  Array1<double> working_responses;     // records stored x NTRAIT x responses per record
  // The names the job's prediction requests hold (every word of its
  // "predict" member): levels of such a factor are kept whether or not a
  // fitted record uses them, as they may be predicted.
  std::vector<std::string> predicted_names;
  // A refit that leaves a fold out predicts the left-out records, whose
  // levels the fitted records need not use: every label is kept.
  bool left_out_records_predicted = false;

  bool pedigree_flag = false;
  std::int64_t pedigree_size = 0;
  std::int64_t identity_mode = 0;           // coding kind of the pedigree's identities
  std::int64_t pedigree_groups = 0;         // genetic groups of the pedigree
  std::int64_t pedigree_records = 0;        // records of the pedigree file
  bool uppercase_identifiers = false;       // identities are upper-cased before coding
  std::int64_t relationship_id_count = 0;  // highest relationship-matrix id registered

  // The job's known matrices (relationship inverses, value vectors of derived
  // factors); reset at the start of every job with the AINV ids 1 and 2.
  Ainv_mtxs known_matrices;
  std::int64_t ainv_id2_position = 0;  // position of AINV id 2, kept for the high equations

  // The job's file names: the base name (file root without its extension,
  // run suffixes appended), the trimmed length of the stripped root, and the
  // output folder ("" when "outfolder" is not given).
  std::string base_name;
  std::string title;  // the job's "title" member
  std::int64_t stripped_root_length = 0;
  std::string output_folder;

  // Set by the variable definitions: the count of label-keyed variables (L)
  // and whether label sorting was asked for.
  std::int64_t n_label_keyed = 0;
  std::int64_t sort_requested = 0;
  std::int64_t ntrn = 0;  // NTRN: compiled transformations

  // Set by the model parse and the contrast stage, tested by the driver.
  std::int64_t second_total_field = 0;  // data field of the second family's binomial total
  std::int64_t contrast_subset_number = 0;
  Fam_list fams;  // the FAM files of the "fam" member
  // Set by the equation layout.
  std::int64_t n_equations = 0;
  Array1<std::int64_t> term_sizes;  // per term position: its number of equations

  // !NEST: the factor number and, once resolved, first equation, column offset, term position.
  std::int64_t nesting_value = 0;
  std::array<std::int64_t, 3> nesting_entry{0, 0, 0};

  Array1<std::int64_t> design_row_order;  // rank of each design row's start among all starts
  Array1<std::int64_t> residual_record_order;  // data record of each record in residual order (empty: data order)
  std::string final_message;              // 120-character phase text for the final-message report
  // Messages already printed to the listing (the first ones on the
  // handler); each later print starts after them.
  std::int64_t listed_messages = 0;
  std::string best_loglik_text;
  double best_loglik = -1e-37;
};

}  // namespace tarvex
