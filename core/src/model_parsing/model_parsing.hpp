// The model parse and the text readers of a fit job: the standardised job
// tree of model_description/ walked into its factor and term tables, the
// responses, families, residual sections and the equation layout settled
// (model_parse.hpp), and the readers of the job's texts (read formats, text
// lines, qualifiers, number tokens, the transformation language).
//
// model_description/, the layer below, holds what the model is (the
// standardised tree, the tables and their catalogues) and knows nothing of
// this parse; the parse and its readers are here, above it, and fill its
// tables.
//
// The public headers of this folder follow. Other folders include this face
// or the header they need among those it names; any other header here is
// private to the folder.
//
//   aidfmt.hpp                     the user read format of a fixed-column text file
//   data_field_rows.hpp            the data-field rows of the factor tables and
//                                  the move of the mv term: initialise_inter_faconst,
//                                  shift_mv_to_end
//   fam_list_type.hpp              the FAM files a job named
//   gtline_mod.hpp                 the text-file line reader: Gtline_data, gtline
//   inintr.hpp                     numbers read across continuation lines
//   model_parse.hpp                the model parse of a fit job and the steps that
//                                  settle the equations
//   model_parse_settings_type.hpp  the settings the model parse fills besides the
//                                  factor and term tables
//   process_data_transformations_from_jptr.hpp  the compiler of the data
//                                  transformation language
//   qualifier_scanners.hpp         qualifiers in text ("!SKIP 2") and their arguments
//   text_model.hpp                 the text syntax of model terms
//   tv_inintr.hpp                  the number token reader of free-text arguments
#pragma once

#include "model_parsing/aidfmt.hpp"
#include "model_parsing/data_field_rows.hpp"
#include "model_parsing/fam_list_type.hpp"
#include "model_parsing/gtline_mod.hpp"
#include "model_parsing/inintr.hpp"
#include "model_parsing/model_parse.hpp"
#include "model_parsing/model_parse_settings_type.hpp"
#include "model_parsing/process_data_transformations_from_jptr.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "model_parsing/text_model.hpp"
#include "model_parsing/tv_inintr.hpp"
