// Reports of a fit: the public routines of this folder.
//
//   store_basic_model_info.hpp      the model description kept as a result
//   store_initial_values_table.hpp  "TABLE_INITVALS", the labelled starting values
//   varcomp_labels.hpp              the label grammar of variance parameters:
//                                   l_makelab, l_stripfun, l_get_ilev_jlev,
//                                   l_replace_makelab_front, structure_parameter_code
//   varcomp_table_guts.hpp          labels and rows of every parameter:
//                                   varcomp_table_guts, l_dump_varcomp_table_line,
//                                   make_parameter_labels
//   chunk_of_aidrpt.hpp             "TABLE_VARCOMP" and "TABLE_VARVAR":
//                                   chunk_of_aidrpt, l_rescale_loadings, l_gconvert
//   aixfad.hpp                      the XFA variance-partitioning display
//   seterrtxt.hpp                   failure code to failure text
//   prterrtxt.hpp                   the fault report: prterrtxt
//   wald_tests.hpp                  the Wald F tests after a fit: g5vaovcalc
//                                   ("TABLE_INCRWALD", "TABLE_CONDRWALD"), l_dump_wald
//                                   ("TABLE_WALD")
//   g5vfcon.hpp                     conditional tests and marginality: g5vfcon,
//                                   factor_leaf_class
//   aov_file.hpp                    the analysis-of-variance file: write_aov_numdf_section
#pragma once

#include "aixfad.hpp"
#include "aov_file.hpp"
#include "chunk_of_aidrpt.hpp"
#include "g5vfcon.hpp"
#include "prterrtxt.hpp"
#include "seterrtxt.hpp"
#include "store_basic_model_info.hpp"
#include "store_initial_values_table.hpp"
#include "varcomp_labels.hpp"
#include "varcomp_table_guts.hpp"
#include "wald_tests.hpp"
