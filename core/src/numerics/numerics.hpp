// Numerical kernels and the matrix records of a fit: the public headers of
// this folder. Other folders include this face or the header they need among
// those it names; any other header here is private to the folder.
//
//   ainv_mtx_type.hpp                  one known matrix of a fit in one of several
//                                      storage kinds
//   ainv_mtxs_type.hpp                 the known matrices of one fit and the
//                                      relationship-id table
//   blas_lapack.hpp                    the BLAS and LAPACK routines, declared once
//   blocked_inverse.hpp                generalised inverses of packed symmetric
//                                      matrices by U D U' and bordering
//   dense_cholesky.hpp                 Cholesky factor and solve of a small dense matrix
//   dense_inverse.hpp                  in-place inverses of packed symmetric
//                                      matrices: g5vsmi, smilm
//   dense_supernode.hpp                dense elimination and inversion of a packed
//                                      lower triangle in blocks
//   design_mtx_type.hpp                the sparse design rows of the records
//   design_rows_snapshot.hpp           a kept copy of consecutive design rows
//   distributions.hpp                  distribution functions and critical values
//   dmt_permute_rows.hpp               design rows in the order of the residual sections
//   g5vld7.hpp                         log-determinants: g5vld7, g5vldi, g5vldl
//   orthogonal_polynomials.hpp         orthonormal polynomial columns over points
//   packed_storage.hpp                 index facts of packed lower storage
//   quadrature.hpp                     Gauss-Hermite quadrature for the GLMM
//   random_streams.hpp                 ten Wichmann-Hill random streams
//   read_write_to_file_utils.hpp       record groups on an open file unit
//   singular_relationship_inverse.hpp  inverse of a possibly singular relationship
//                                      matrix: g5vsmisg
//   smidense.hpp                       generalised inverse of a packed dense matrix
//   sorting.hpp                        index sorts
//   sparse_mtx_llist_type.hpp          a sparse matrix built one entry at a time
//   special_functions.hpp              scalar special functions
#pragma once

#include "numerics/ainv_mtx_type.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/blocked_inverse.hpp"
#include "numerics/dense_cholesky.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/dense_supernode.hpp"
#include "numerics/design_mtx_type.hpp"
#include "numerics/design_rows_snapshot.hpp"
#include "numerics/distributions.hpp"
#include "numerics/dmt_permute_rows.hpp"
#include "numerics/g5vld7.hpp"
#include "numerics/orthogonal_polynomials.hpp"
#include "numerics/packed_storage.hpp"
#include "numerics/quadrature.hpp"
#include "numerics/random_streams.hpp"
#include "numerics/read_write_to_file_utils.hpp"
#include "numerics/singular_relationship_inverse.hpp"
#include "numerics/smidense.hpp"
#include "numerics/sorting.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "numerics/special_functions.hpp"
