// The working variates of an iteration: the columns of Q whose products
// Q'R^-1Q make the average-information matrix, formed per variance parameter
// and handed to the equations' working-variate lists. The public headers of
// this sub-folder:
//
//   g5vwvr.hpp   working variates of direct-product structures: g5vwvr,
//                g5vwvp, g5vwvu, g5vwvn, g5vwvf, g5vwvo
//   g5vwvg.hpp   G-side working variates and log|G| of the random terms:
//                g5vwvg; G-pool rows into absorption rows: g5vwvc
//   g5vwvx.hpp   record contributions of the working variates: g5vwvz,
//                g5vwv1, g5vwvx
//   aidwvr.hpp   the working-variable table ".wvr": aidwvr
//
// g5vwvr (direct-product structures) works with g5vwvp (one component
// applied along its axis), g5vwvu (derivatives of diagonal, unstructured and
// Cholesky components) and g5vwvn, g5vwvf, g5vwvo (extended factor-analytic
// axes); g5vwvg (G side of the random terms) with g5vwve for the equations a
// fold removed, g5vwvc for G-pool rows into absorption rows, and g5vwvq,
// private, for K applied to vectors; g5vwvx with g5vwvz and g5vwv1 (the
// record contributions). residual_section_forms.hpp, private, serves the
// residual sections' rows to g5vwvr and g5vwvx.
//
// The g5vwv files of equations/ share the prefix but are not working
// variates: they hold the lists these files fill (wv_triplet_pool.hpp) and
// absorb the rows into the AI matrix with the selected inverse (g5vwva,
// g5vwvi; see equations.hpp).
//
// This header is the sub-folder's face: the rest of iteration/ and other
// folders include it or a header it includes; the sub-folder's other headers
// are private to it.
#pragma once

#include "iteration/working_variates/aidwvr.hpp"
#include "iteration/working_variates/g5vwvg.hpp"
#include "iteration/working_variates/g5vwvr.hpp"
#include "iteration/working_variates/g5vwvx.hpp"
