// The public routines of data input, for the fit job driver: the variable
// definitions, the transformation compiler and executor, the label tables,
// sorted labels, the data store, the record sources, the record loop, the
// data line parser, the data phase, the data-reading report, the grid fill
// and the level-list file.
#pragma once

#include "aidata_140_to_180_lp.hpp"        // aidata_140_to_180_lp, record_loop, aidprt_lines
#include "data/binary_record_reader.hpp"      // Binary_record_reader
#include "data/host_record_reader.hpp"        // Host_record_reader
#include "data/record_reader.hpp"             // Record_reader, the interface of every data format
#include "data/aidtrn.hpp"                      // aidtrn, julian
#include "data/aipstr.hpp"                      // aipstr
#include "reports/data_reading_report.hpp"         // report_data_reading_errors_and_warnings, l_report_data_information
#include "data/data_store_type.hpp"             // dst_* operations of the data store
#include "data/factor_adjustments_type.hpp"     // fat_populate_from, famt_*
#include "data/fillgrid.hpp"                    // fillgrid
#include "data/level_label_tables_type.hpp"     // initfll, newalpha
#include "new_aidtin.hpp"                  // new_aidtin, l_calculate_lread, l_prepare_*_reorder
#include "model_parsing/process_data_transformations_from_jptr.hpp"  // the compiler, checktrn
#include "data/ragged_column_type.hpp"          // rct_*
#include "rddata.hpp"                      // rddata, l_process_line, l_datetime, level_lookup_build
#include "read_data_file.hpp"              // read_data_file, l_get_supplied_numeric_levels
#include "data/reordd.hpp"                      // reordd, keynkey
#include "savevll.hpp"                     // savevll, vll_file_name
#include "text_record_reader.hpp"          // Text_record_reader
#include "data/transformation_program_type.hpp" // the program record, trcode_to_string
