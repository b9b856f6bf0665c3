// Pedigree and relationship inverses: the public routines of this folder.
//
//   ainverse.hpp  the pedigree-inverse request and its result record:
//                 Tainverse, tainv_reset, call_ainverse_with_jptr,
//                 call_ainverse_with_json, calc_ainverse, sortped,
//                 get_unique_sorted_vals, ismissing
//   g5vaig.hpp    the A-inverse kernel g5vaig (genetic groups, selfing,
//                 inbred lines, sex-linked, second-parent weight) and the
//                 contributions of one identity, g5vllin
//   aipack.hpp    the identifier directory: Identifier_directory,
//                 aipack_initialise, aipack
//   aipeda.hpp    the pedigree stage of the fit job ("pedigree_file")
//   pdcode.hpp    the code of a pedigree identifier given as a numeric value
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include "ainverse.hpp"
#include "aipack.hpp"
#include "g5vaig.hpp"
#include "aipeda.hpp"
#include "pdcode.hpp"
