// G = Z W Z' formed by the panel worker on an OpenMP team (the fit's thread
// count; BLAS single-threaded inside the team and given back its own count
// afterwards), then inverted. Only the lower triangle is formed; it is what
// the packed inverters read.
#include "genomic/gblupgiv.hpp"

#include <omp.h>

#include <span>
#include <string>
#include <vector>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "genomic/gblupgiv_worker.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "numerics/smidense.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// BLAS on one thread while the team calls it, its own count back on every
// way out.
struct Single_threaded_blas {
  // This initialiser runs before the constructor body, so it reads the count in force before the
  // body sets it to 1.
  int saved = blas_get_threads();
  Single_threaded_blas() { blas_set_threads(1); }
  ~Single_threaded_blas() {
    // A count of 0 or less is not handed back to BLAS.
    if (saved > 0) blas_set_threads(saved);
  }
  // A copy would restore the count a second time, possibly while the team is still running.
  Single_threaded_blas(const Single_threaded_blas&) = delete;
  Single_threaded_blas& operator=(const Single_threaded_blas&) = delete;
};

bool form_g(Error_handler& errh, const Marker_data& md, Array1<double>& g) {
  const i64 n = md.ids;
  const i64 packed = packed_size(n);
  // The zero fill matters because form_relationship only adds to g, panel by panel.
  if (!g.try_allocate(1, packed, 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = packed});
    return false;
  }
  // Assigned rather than added, so it must come before the panels are summed in; an fbboffset of
  // 1000 puts 0.01 on each diagonal element.
  if (md.fbboffset > 0)
    for (i64 i = 1; i <= n; ++i) g(packed_lower(i, i)) = static_cast<double>(md.fbboffset) * 0.00001;
  const Single_threaded_blas blas;
  // The guard above lives until this call has returned. For 10000 genotypes the blocking gives
  // panels of 268435456 / 160000 = 1677 markers.
  return form_relationship(errh, md, relationship_blocking(n), omp_get_max_threads(), g);
}

}  // namespace

void gblupgiv(Error_handler& errh, Ainv_mtx& entry, Marker_data& md, std::int64_t print) {
  Frame frame(errh, "GBLUPGIV");
  (void)print;
  // Resetting first means that each early return below leaves an empty entry and not an earlier
  // matrix.
  amtx_reset(entry);
  const i64 n = md.ids;
  if (n < 1 || md.markers < 1 || !md.weights.allocated() || md.weights.size() < md.markers) {
    eht_add(errh, {.message = "no marker data to form the genomic relationship matrix from", .etype = etype_error,
                   .ecode = ehc_invalid_input, .terminate = true});
    return;
  }
  Array1<double> g;
  // form_g has already reported its failure to the handler.
  if (!form_g(errh, md, g)) return;

  double logdet = 0.0;
  // Only nsd equal to 1 takes the generalised inverse; any other value needs a G that smilm can
  // invert fully.
  if (md.nsd == 1) {
    Array1<double> work;
    Array1<i64> q;
    if (!work.try_allocate(1, n, 0.0) || !q.try_allocate(1, n + 1, 0)) {
      eht_add(errh, {.ecode = -999, .iv = n});
      return;
    }
    i64 nulls = 0, singular = 0, negative = 0;
    smidense(errh, {.a = g, .n = n, .logdet = logdet, .c = work, .q = q, .n_null = nulls, .n_singular = singular,
                    .n_negative = negative, .inverse_switch = 0, .tolerance_option = 7});
    if (errh.terminate) return;
    md.singular_rows = singular + nulls;
    // Negative pivots are reported but do not stop the job by themselves.
    if (md.singular_rows + negative > 0) {
      eht_add(errh, {.message = std::to_string(md.singular_rows) + " singular rows and " + std::to_string(negative) +
                                " negative pivots detected in GRR based GRM",
                     .etype = etype_notice});
      if (md.markers < md.ids)
        eht_add(errh, {.message = "the GRM matrix will always be singular when there are more genotypes than "
                                  "regressors!",
                       .etype = etype_notice});
    }
    // As nsd is 1 here, one singular or null row passes and two stop the job.
    if (md.singular_rows > md.nsd) {
      eht_add(errh, {.message = "specify the NSD option to proceed using Singular GRM", .etype = etype_error,
                     .terminate = true});
      return;
    }
  } else {
    i64 info = 0;
    smilm(errh, g, n, logdet, false, info);
    if (errh.terminate) return;
    if (info != 0) {
      eht_add(errh, {.message = "failed to invert the GRM based on .grr file (leading minor order=" +
                                std::to_string(info) + ")",
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    // Clears any count left in md by an earlier inversion.
    md.singular_rows = 0;
  }
  // g now holds the inverse and is handed over by move, so it must not be used after this call.
  amtx_create(errh, entry, storage_dense, {.nrow = n, .ldet = logdet, .values = &g, .move = true});
}

void save_grm_inverse(Error_handler& errh, const Ainv_mtx& entry, const Marker_data& md, const std::string& folder) {
  const i64 n = entry.nrow;
  // An entry left reset by a failed gblupgiv ends here, before any file is opened.
  if (md.save < 1 || n < 1 || !entry.ainv.allocated() || entry.ainv.size() < n * (n + 1) / 2) return;
  const bool text = md.save == 1;
  const std::string name = text ? "GRR.giv" : "GRR.dgiv";
  const std::string file = folder.empty() ? name : concatenate_file_path(folder, name);
  std::int32_t unit = -1;
  if (fu_open_new_unit(unit, {.file = file, .status = "replace", .form = text ? "formatted" : "unformatted",
                              .action = "write"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .ecode = ehc_io,
                   .terminate = true});
    return;
  }
  std::vector<double> row;
  // A failed write sets terminate, which ends the loop and still reaches the close below.
  for (i64 i = 1; i <= n && !errh.terminate; ++i) {
    // packed_lower counts from 1, hence the -1 at the start and none at the exclusive end: row 3
    // is elements 4 to 6, offsets 3 up to 6.
    row.assign(entry.ainv.data() + packed_lower(i, 1) - 1, entry.ainv.data() + packed_lower(i, i));
    std::int64_t status = fu_ok;
    if (text) {
      std::vector<Fortran_value> items(row.begin(), row.end());
      // The format is reused after ten values, so a row of 12 takes two lines; the text keeps six
      // decimals, the binary form full precision.
      status = fu_write_formatted(unit, "(10f12.6)", items);
    } else {
      status = fu_write_record(unit, std::span(reinterpret_cast<const std::uint8_t*>(row.data()), row.size() * 8));
    }
    if (status != fu_ok)
      eht_add(errh, {.message = "unable to write file " + file, .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
  }
  fu_close(unit);
}

}  // namespace tarvex
