// The marker file reader and the fit job's relationship and marker file
// stage.
#pragma once

#include <cstdint>
#include <string>

#include "data/data_fields_type.hpp"
#include "data/level_label_tables_type.hpp"
#include "error_handler_type.hpp"
#include "genomic/marker_data_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "model_description/factor_tables.hpp"

namespace tarvex {

// The data variables as the variable definitions left them, where the
// genotype factor named by "gidname" is looked up and, when it is a string
// factor, takes the file's keys as its class names.
struct Genotype_factor_tables {
  Factor_tables& factors;
  const Data_fields& data_fields;
  Level_label_tables& level_labels;
};

// Frame "GETMARKERS". Reads the marker file that the "marker_file" entry
// `node` describes into `md` (reset first). `pedigree_size` serves the
// default of "ids" 0. A marker-weighting job ("method" 4 and above) takes
// its starting effects and weights from `mef_file` when that exists.
// With `gid`, a string factor named by "gidname" gets the records' keys as
// class names, and the genotype columns are put in that factor's level
// order: genotype k is then level k whatever the order of the file, and the
// factor's declared size is at least the number of genotypes.
// Failures stop the job through the handler.
void getmarkers(Error_handler& errh, const Communication& comm, const Json_value* node, Marker_data& md,
                std::int64_t pedigree_size, const std::string& mef_file = {},
                Genotype_factor_tables* gid = nullptr);

// Frame "CHECK_GENOTYPE_LEVELS". After the data are read: a level of the
// genotype factor beyond the marker file's genotypes (a data key the file
// lacks) stops the job with a message naming it.
void check_genotype_levels(Error_handler& errh, const Marker_data& md, const Level_label_tables& labels);

}  // namespace tarvex
