// What a fit job's model is, as data: the job JSON's model standardised into
// the one expanded tree (formula strings, special and model functions, the
// predict requests), the questions asked of that tree, and the factor and
// term tables with the catalogues they are filled from (function codes,
// variance-model keywords, constraint codes). The interface standardises a
// job here before any fit, and every later layer reads these tables.
//
// model_parsing/, the layer above, is the parse: it walks the standardised
// tree into these tables, settles the equations and reads the job's texts.
// The two are apart so that the standardisation and the tables do not depend
// on the parse and its readers: model_parsing/ includes this folder, never
// the other way.
//
// The public headers of this folder follow. Other folders include this face
// or the header they need among those it names; any other header here is
// private to the folder.
//
//   api_model_description.hpp    the standardisation of the job JSON into the
//                                one standard expanded tree
//   constraint_codes.hpp         constraint codes of the variance parameters
//                                (GCON) and their letters
//   factor_names_type.hpp        the factor names of one fit job (FACNAM)
//   factor_tables.hpp            the factor and term tables of one fit job and
//                                the catalogue of function codes
//   function_factor_rules.hpp    sizing rules of a derived function factor
//   get_facname_from_jptr.hpp    the user-facing factor name of a term node
//   initial_values_type.hpp      the initial-value store of a fit job
//   jptr_predicates.hpp          node kinds of model terms and name tests
//   model_json_predicates.hpp    further questions asked of the standard model tree
//   model_terms_to_factors.hpp   the walk from model terms to factor-table entries
//   new_tv_nextfact.hpp          the derived factor of one model-function term
//   tarvex_syntax_subset.hpp     names and texts in the asking host's flavour
//   term_names.hpp               lookups between term nodes and factor numbers
//   variance_model_keywords.hpp  variance-model keywords and their structure codes
#pragma once

#include "model_description/api_model_description.hpp"
#include "model_description/constraint_codes.hpp"
#include "model_description/factor_names_type.hpp"
#include "model_description/factor_tables.hpp"
#include "model_description/function_factor_rules.hpp"
#include "model_description/get_facname_from_jptr.hpp"
#include "model_description/initial_values_type.hpp"
#include "model_description/jptr_predicates.hpp"
#include "model_description/model_json_predicates.hpp"
#include "model_description/model_terms_to_factors.hpp"
#include "model_description/new_tv_nextfact.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "model_description/term_names.hpp"
#include "model_description/variance_model_keywords.hpp"
