// Internal steps of g5vwva shared by its files: the selected inverse of the
// factored equations (dense leading block in xsmd, then the sparse columns
// in elimination order) and the absorption of the working-variate rows into
// the average-information matrix. The factor layout is the absorption's:
// column k at coltop(k-1)+1 (its diagonal) .. coltop(k), rows descending as
// the position rises, the response row 1 (when stored) at coltop(k).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "equations/selinv_work_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {
struct G5vwva_args;
}

namespace tarvex::wva {

using i64 = std::int64_t;

// A computed C-inverse diagonal below this fraction of its reciprocal pivot
// is stored as exactly 0.
inline constexpr double selinv_flush = 1e-10;
// Dense rows from this one on compute their products on threads.
inline constexpr i64 selinv_dense_threaded_row = 100;

// A block of doubles lent for one call (kept_storage.hpp): a run whose
// dense block F would outgrow its own work storage forms F in a free stretch
// of it instead, where it finds one, so that large runs, several at once on
// threads, add no blocks of their own to what the fit keeps. Which stretch
// a run gets changes no result: every element of F is written before it is
// read.
struct Selinv_lent_block {
  double* data = nullptr;
  std::size_t size = 0;  // doubles
  std::mutex lock;
  std::vector<std::pair<std::size_t, std::size_t>> held;  // [begin, end) held by runs, by begin

  // The first free stretch of n doubles (its start on a cache line), held
  // until give_back; null when there is none. Throws std::bad_alloc.
  double* take(std::size_t n) {
    constexpr std::size_t line = 8;
    const std::lock_guard<std::mutex> hold(lock);
    std::size_t from = 0;
    auto at = held.begin();
    for (;; ++at) {
      const std::size_t to = at == held.end() ? size : at->first;
      if (to >= from && to - from >= n) break;
      if (at == held.end()) return nullptr;
      from = (at->second + line - 1) / line * line;
    }
    held.insert(at, {from, from + n});
    return data + from;
  }
  void give_back(const double* p) noexcept {
    const std::lock_guard<std::mutex> hold(lock);
    const std::size_t from = static_cast<std::size_t>(p - data);
    for (auto at = held.begin(); at != held.end(); ++at)
      if (at->first == from) {
        held.erase(at);
        return;
      }
  }
};

struct Selinv {
  Array1<double>* xsmd = nullptr;      // in: factored dense block; out: its inverse (positions)
  Sparse_mtx_llist* factor = nullptr;  // in: factor; out: C-inverse on its pattern
  const Array1<i64>* coltop = nullptr;
  Array1<double>* dpiv = nullptr;      // in: reciprocal pivots; out: diagonal of C-inverse (positions)
  i64 neqd = 1;
  i64 neq = 0;
  i64 threads = 1;
  Selinv_work* work = nullptr;         // kept for the fit; none: made for the call
  // The runs, tails and tree kept for the fit (none: made for the call),
  // reused where same_pattern vouches that the factor's pattern is the one
  // they were made for and the singular columns and thread count agree.
  Selinv_plan* plan = nullptr;
  bool same_pattern = false;
  // Storage lent for the call (none: every run uses its own work storage).
  Selinv_lent_block* lent = nullptr;
  // Storage idle through the call (kept_storage.hpp), whose values' room is
  // the lent block once the runs are known, grown so that it holds the
  // largest run's dense square in one piece (none: nothing is lent).
  Sparse_mtx_llist* idle_storage = nullptr;
};

// Bytes held by the dense blocks of kept work storage.
inline double selinv_work_bytes(const Selinv_work& w) {
  const auto blocks = [](const Selinv_run_work& r) {
    return static_cast<double>(r.f_size + r.w.capacity() + r.y.capacity() + r.u.capacity() + r.t.capacity() +
                               r.zs.capacity() + r.h.capacity() + r.q.capacity() + r.dg.capacity() +
                               r.root_d.capacity()) *
           static_cast<double>(sizeof(double));
  };
  double bytes = blocks(w.serial);
  for (const Selinv_run_work& r : w.own) bytes += blocks(r);
  for (const Selinv_run_work& r : w.spare) bytes += blocks(r);
  return bytes;
}

// Side of the tiles of a run inverted by blocked products.
inline constexpr i64 run_tile = 128;

// dst(i, j) = src(j, i) for i < rows, j < cols (column-major, leading
// dimensions ldd and lds; the elements read and those written apart), by
// squares of 32: a plain loop reads src a row at a time with the stride of
// a whole column, and past a few dozen columns every read takes another
// page's translation. Inside a square, pairs of columns by pairs of rows
// are moved as two-element vectors, as a compiler does not see that the
// interleave of two loads makes the two stores.
inline void copy_transposed(const double* src, i64 lds, double* dst, i64 ldd, i64 rows, i64 cols) {
  constexpr i64 side = 32;
  for (i64 j0 = 0; j0 < cols; j0 += side) {
    const i64 j1 = j0 + side < cols ? j0 + side : cols;
    for (i64 i0 = 0; i0 < rows; i0 += side) {
      const i64 i1 = i0 + side < rows ? i0 + side : rows;
      i64 j = j0;
#if defined(__SSE2__)
      for (; j + 1 < j1; j += 2) {
        double* d0 = dst + j * ldd;  // column j; column j + 1 at d0 + ldd
        double* d1 = d0 + ldd;
        i64 i = i0;
        for (; i + 1 < i1; i += 2) {
          const __m128d a = _mm_loadu_pd(src + j + i * lds);        // src(j, i), src(j + 1, i)
          const __m128d b = _mm_loadu_pd(src + j + (i + 1) * lds);  // src(j, i + 1), src(j + 1, i + 1)
          _mm_storeu_pd(d0 + i, _mm_unpacklo_pd(a, b));
          _mm_storeu_pd(d1 + i, _mm_unpackhi_pd(a, b));
        }
        if (i < i1) {
          d0[i] = src[j + i * lds];
          d1[i] = src[j + 1 + i * lds];
        }
      }
#endif
      for (; j < j1; ++j) {
        double* dj = dst + j * ldd;
        for (i64 i = i0; i < i1; ++i) dj[i] = src[j + i * lds];
      }
    }
  }
}

// One run's dense block for invert_run_block, in the falling order of its
// buffer F (ld ns + m; run column c at ns-1-c, row R_i at ns+i). In: below
// the diagonal of F's first ns columns the run's weights (the unit diagonal
// implied), F's last m columns Z on R x R (both triangles). Out: F's first
// ns columns on and below the diagonal the run's inverse on its columns and
// R; F's upper triangle on the run's columns means nothing.
struct Run_block {
  double* f = nullptr;
  i64 ns = 0, m = 0;
  const double* root_d = nullptr;  // square roots of the positive reciprocal pivots, by buffer index
  double* h = nullptr;             // workspace: m x ns
  double* q = nullptr;             // workspace: ns x run_tile
  double* dg = nullptr;            // workspace: ceil(ns / run_tile) * run_tile^2
};
// Runs fn(p) for p = 0..n-1, perhaps on several threads, and returns when
// every one has finished. The pieces are started in increasing p, each run
// to its end by the thread that started it, so a piece may wait for one
// started before it.
using Piece_runner = std::function<void(i64 n, const std::function<void(i64)>& fn)>;
void invert_run_block(const Run_block& b, const Piece_runner& pieces);
// The selected inverse's own runner of pieces, for up to `team` threads: as
// helper tasks of the enclosing team when called inside one, else in a team
// of its own; in order on the caller's thread for a team of 1.
void run_pieces(i64 n, i64 team, const std::function<void(i64)>& fn);

// Inverts the dense block (positions 2..neqd) of xsmd in place.
void dense_block_inverse(Selinv& s);
// Inverts the sparse columns neqd+1..neq in place, in increasing position,
// a supernode run at a time. False (the failure added to errh) when its
// work storage cannot be had.
bool sparse_inverse(Error_handler& errh, Selinv& s);
// Brings the work storage kept for the next call within `bound` bytes: the
// workspace of blocked inversion is kept in one spare only; the
// smaller split runs' blocks go first, so that the largest block, which the
// first split run of the next call takes, is the last to go (its pages are
// then not faulted in again every iteration); then the per-thread blocks;
// all of it when the largest alone exceeds the bound.
void trim_selinv_work(Selinv_work& w, double bound);

// Steps 1 to 4 of the AI matrix: extended factor-analytic transfer, rows
// into elimination order, symbolic merge into parents, numeric elimination.
void absorb_working_variates(Error_handler& errh, const G5vwva_args& a);
// The dense extension: the AI matrix bordered by the dense equations,
// inverted, its dense rows copied to the output vector. Frame "G5VWVK".
void g5vwvk(Error_handler& errh, const G5vwva_args& a);

}  // namespace tarvex::wva
