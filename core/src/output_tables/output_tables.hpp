// Output tables and the result store: every result of a job, held as named
// tables (typed columns, titles, footnotes, spanning labels, inserted lines)
// and scalars, printed as text, turned into JSON and copied into the host's
// buffers.
//
//   output_table_store_type      the store of one object: register, find, save scalars,
//                                the available-output JSON, the host's data copy
//   output_table_type            one table: build, print, JSON, data copy, dump
//   output_scalar_type           one scalar and the value-type codes
//   column_info_type             the column set of a table
//   individual_column_info_type  one column: tag, heading, format, cut-off
//   title_footnote_type          titles and footnotes with their kinds
//   spanning_label_type          labels over column ranges
//   line_inserts_type            text lines between rows
//   tarvex_output_table_names    the result names and numbered names
//   print_sink                   the line-oriented print target on a unit
//   prhist                       a text histogram of counts on a unit
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include "output_tables/column_info_type.hpp"
#include "output_tables/individual_column_info_type.hpp"
#include "output_tables/line_inserts_type.hpp"
#include "output_tables/output_scalar_type.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/print_sink.hpp"
#include "output_tables/prhist.hpp"
#include "output_tables/spanning_label_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "output_tables/title_footnote_type.hpp"
