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
//   solution_table.hpp              "TABLE_SLN": l_aidrpt_slnform_dump, new_aidsln,
//                                   new_csvsln
//   solution_side_reports.hpp       the pass's per-term reports: solution_side_reports,
//                                   fitted_spline_listing
//   aiduus.hpp                      variance report of a term's levels x columns effects
//   classname.hpp                   a term's level name: classname, classname_join
//   strend.hpp                      a value list or its text plot: strend
//   new_aidrst.hpp                  "TABLE_YHT", fitted values, residuals, hat values
//   prscore.hpp                     the .sco and .aim files of the last iteration
//   variance_matrix_file.hpp        the .vrb file: prepare_variance_matrix,
//                                   write_variance_matrix_file
//   seterrtxt.hpp                   failure code to failure text
//   prterrtxt.hpp                   the fault report: prterrtxt
//   new_handle_vpredict.hpp         functions of variance components ("vpredict"
//                                   lines, "TABLE_PVC", the .pvc file):
//                                   new_handle_vpredict, l_recode_vlabel
//   new_vcfunc.hpp                  one function line, k S k', XFA/CORUH conversion
//   vccalc.hpp                      the component calculators with delta-method variances
//   vpredict_working_set.hpp        the components and K vectors the lines work on
//   matprt.hpp                      "TABLE_FACTOR_COVCOR_k" of a fitted matrix:
//                                   matprt, setup_factor_covcor_table
//   g5veig.hpp                      "TABLE_FACTOR_EIGEN_k": g5veig
//   factor_matrix_report.hpp        the model terms' fitted matrices: factor_matrix_report,
//                                   fitted_factor_matrix, factor_report_scale
//   reschk.hpp                      residual checks: reschk, prdist
//   varres.hpp                      residual covariance matrix of a crossed section: varres
//   spatial_residual_plots.hpp      variograms and profiles: spatvg, s2dsvg, rowplt
//   auto2d.hpp                      spatial diagnostics of a residual grid: auto2d
//   residual_checks.hpp             the residual diagnostics of a fit: residual_checks
//   wald_tests.hpp                  the Wald F tests after a fit: g5vaovcalc
//                                   ("TABLE_INCRWALD", "TABLE_CONDRWALD"), l_dump_wald
//                                   ("TABLE_WALD")
//   g5vfcon.hpp                     conditional tests and marginality: g5vfcon,
//                                   factor_leaf_class
//   aov_file.hpp                    the analysis-of-variance file: write_aov_numdf_section
//   wald_structure_derivatives.hpp  dG/dtheta G^-1 of a random term's direct-product
//                                   components, for the algebraic denominator DF
//   wald_residual_derivatives.hpp   -dC/dtheta of the residual sections' own structures,
//                                   for the algebraic denominator DF
//   data_reading_report.hpp         what the record loop says about the data it read:
//                                   report_data_reading_errors_and_warnings,
//                                   l_report_data_information
//   aiopen.hpp                      the job's base name, output folder and report files
//   process_errtxt.hpp              the job's final status: process_errtxt
//   block_hat_values.hpp            hat values of records with a block-diagonal R
//   brief_listing.hpp               the brief per-term summary of the listing
//   c_inverse_export.hpp            a block of the inverse coefficient matrix as
//                                   tables, and the leverage of every record
//   cross_validation.hpp            k-fold cross validation of one factor's
//                                   effects: crossvala, crossvalb
//   g5vkad.hpp                      the per-iteration derivative pieces of the
//                                   algebraic denominator DF
//   packed_fixed_effects.hpp        the packed fixed-effect matrix of the Wald
//                                   tests and its kernels
//   regression_screen.hpp           "TABLE_AISCREEN", the regression screen of
//                                   the fixed terms
//   solution_labels.hpp             the level labels of the solutions table
//   tabulation.hpp                  tabulations of responses in the cells of
//                                   classifying factors
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include "aiduus.hpp"
#include "aixfad.hpp"
#include "aiopen.hpp"
#include "aov_file.hpp"
#include "auto2d.hpp"
#include "chunk_of_aidrpt.hpp"
#include "classname.hpp"
#include "data_reading_report.hpp"
#include "factor_matrix_report.hpp"
#include "g5veig.hpp"
#include "g5vfcon.hpp"
#include "matprt.hpp"
#include "new_aidrst.hpp"
#include "new_handle_vpredict.hpp"
#include "new_vcfunc.hpp"
#include "process_errtxt.hpp"
#include "prscore.hpp"
#include "prterrtxt.hpp"
#include "reschk.hpp"
#include "residual_checks.hpp"
#include "seterrtxt.hpp"
#include "solution_side_reports.hpp"
#include "solution_table.hpp"
#include "spatial_residual_plots.hpp"
#include "store_basic_model_info.hpp"
#include "store_initial_values_table.hpp"
#include "strend.hpp"
#include "varcomp_labels.hpp"
#include "varcomp_table_guts.hpp"
#include "variance_matrix_file.hpp"
#include "varres.hpp"
#include "vccalc.hpp"
#include "vpredict_working_set.hpp"
#include "wald_residual_derivatives.hpp"
#include "wald_structure_derivatives.hpp"
#include "wald_tests.hpp"
#include "block_hat_values.hpp"
#include "brief_listing.hpp"
#include "c_inverse_export.hpp"
#include "cross_validation.hpp"
#include "g5vkad.hpp"
#include "packed_fixed_effects.hpp"
#include "regression_screen.hpp"
#include "solution_labels.hpp"
#include "tabulation.hpp"
