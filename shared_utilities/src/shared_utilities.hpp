// The foundation of the library: the public headers of this folder. Every
// other folder includes this face or the header it needs among those it
// names; any other header here is private to the folder.
//
//   alloc_failure.hpp         a failed allocation as the -999 message of the handler
//   alloc_guard.hpp           the quiet form: alloc_succeeds
//   alloc_utils.hpp           resizing of owned arrays by the growth rule
//   constants.hpp             the undefined integer, the missing-value real and
//                             widened single-precision constants
//   debug_categories.hpp      the debug categories of the error handler
//   debug_utilities.hpp       the debug channel and its dumps
//   error_handler_output.hpp  dumps of messages and the "error_information" JSON
//   error_handler_type.hpp    the message channel: Error_handler
//   file_io_utilities.hpp     file names and plain text files
//   file_line_limit.hpp       the bound on one line of a formatted read
//   file_units.hpp            numbered file units
//   fortran_format.hpp        formatted output and input by edit descriptors
//   json_value.hpp            the JSON document tree, parsed and printed
//   large_pages.hpp           memory asked to be backed by large pages
//   lbound_array.hpp          arrays with a lower bound of the caller's choosing
//   numeric_utilities.hpp     small numeric helpers for text and indices
//   paged_vector.hpp          standard vectors whose long storage lies on large pages
//   repeat_table.hpp          rows met again in a pass over the records
//   string_array_type.hpp     String_array, the growable list of texts
//   string_utilities.hpp      small text operations
//   text_output.hpp           where printers write: Text_output
//   time_utilities.hpp        time stamps, clocks and the timing store
//   to_string_utilities.hpp   numbers as text
#pragma once

#include "alloc_failure.hpp"
#include "alloc_guard.hpp"
#include "alloc_utils.hpp"
#include "constants.hpp"
#include "debug_categories.hpp"
#include "debug_utilities.hpp"
#include "error_handler_output.hpp"
#include "error_handler_type.hpp"
#include "file_io_utilities.hpp"
#include "file_line_limit.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "json_value.hpp"
#include "large_pages.hpp"
#include "lbound_array.hpp"
#include "numeric_utilities.hpp"
#include "paged_vector.hpp"
#include "repeat_table.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"
#include "text_output.hpp"
#include "time_utilities.hpp"
#include "to_string_utilities.hpp"
