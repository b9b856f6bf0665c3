// The data store and the records it is read from: the public headers of
// this folder. Other folders include this face or the header they need
// among those it names; any other header here is private to the folder.
//
//   aidtrn.hpp                      the transformation executor over one record
//   aipstr.hpp                      the text of an identifier code of the
//                                   identifier directory
//   binary_record_reader.hpp        records of a file of sequential binary records
//   bisquare_knot_record_type.hpp   the grid of a bisquare term
//   data_fields_type.hpp            the per-field description of a data record
//   data_store_type.hpp             the coded data rows of one fit, in memory or
//                                   on a scratch file
//   design_rows_type.hpp            the fit's design rows and what the term
//                                   set-up leaves for them
//   factor_adjustments_type.hpp     offsets and maps of supplied level codes
//   fillgrid.hpp                    completing a spatial grid while data are read
//   fit_options_type.hpp            the two fit switches of a fit job
//   g5vcormsg.hpp                   the listing printer of a fit's messages and
//                                   their count by severity: g5vcormsg_print,
//                                   g5verrlev
//   host_record_reader.hpp          records of the host's first dataset
//   level_label_tables_type.hpp     the level-label tables of one fit job
//   option_slots.hpp                named slots of the integer and real option
//                                   vectors (AIOPT, AIREAL)
//   ragged_column_type.hpp          a growable column of 8-byte integers
//   record_reader.hpp               a source of data records for the record loop
//   reordd.hpp                      sorted level labels and key ranks: reordd, keynkey
//   transformation_program_type.hpp the compiled data transformations of a job
//   user_dataset_store_type.hpp     the host's datasets of a model-fit object
#pragma once

#include "data/aidtrn.hpp"
#include "data/aipstr.hpp"
#include "data/binary_record_reader.hpp"
#include "data/bisquare_knot_record_type.hpp"
#include "data/data_fields_type.hpp"
#include "data/data_store_type.hpp"
#include "data/design_rows_type.hpp"
#include "data/factor_adjustments_type.hpp"
#include "data/fillgrid.hpp"
#include "data/fit_options_type.hpp"
#include "data/g5vcormsg.hpp"
#include "data/host_record_reader.hpp"
#include "data/level_label_tables_type.hpp"
#include "data/option_slots.hpp"
#include "data/ragged_column_type.hpp"
#include "data/record_reader.hpp"
#include "data/reordd.hpp"
#include "data/transformation_program_type.hpp"
#include "data/user_dataset_store_type.hpp"
