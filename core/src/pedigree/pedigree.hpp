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
#pragma once

#include "ainverse.hpp"
#include "aipack.hpp"
#include "g5vaig.hpp"
