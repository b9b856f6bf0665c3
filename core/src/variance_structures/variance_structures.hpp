// Variance structures: their set-up, evaluation and row server: the public
// headers of this folder. Other folders include this face or the header they
// need among those it names; any other header here is private to the folder.
//
//   big_chunk_of_aidata.hpp        the variance-structure set-up of a fit
//   factor_analytic_models.hpp     FA, FACV and XFA models, rotation of XFA
//                                  loadings, XFA start values
//   g5vvrw.hpp                     the structure row server: one row of one
//                                  factor of a direct product
//   g5vvsf.hpp                     one evaluation of the variance structures
//   have_rcov.hpp                  the explicit residual model: setrcov and its
//                                  completion
//   own_models.hpp                 user-programmed OWN structures: aidown,
//                                  own_exchange
//   packed_products.hpp            small kernels on packed symmetric matrices
//   power_structures.hpp           spatial and power correlation structures
//   residual_scale.hpp             whether the residual scale is known
//   rotate_reported_loadings.hpp   XFA loadings as a fit reports them
//   smtext.hpp                     the class-name table of the variance structures
//   start_up_checks.hpp            guards of the set-up: starte, chkstr,
//                                  structurecheck
//   structure_evaluation_type.hpp  what one evaluation leaves for the iteration
//   structure_tables_type.hpp      the variance-structure tables of one fit
//   variance_classes.hpp           one descriptor per variance class
#pragma once

#include "variance_structures/big_chunk_of_aidata.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/g5vvsf.hpp"
#include "variance_structures/have_rcov.hpp"
#include "variance_structures/own_models.hpp"
#include "variance_structures/packed_products.hpp"
#include "variance_structures/power_structures.hpp"
#include "variance_structures/residual_scale.hpp"
#include "variance_structures/rotate_reported_loadings.hpp"
#include "variance_structures/smtext.hpp"
#include "variance_structures/start_up_checks.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"
