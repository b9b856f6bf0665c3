// l_write_binres_file: see the header. The data row is read straight into
// the record buffer; residuals and weights follow it; the buffer is written
// as 4-byte or 8-byte reals (the platform's byte order) in one unformatted
// record. Errors of a row read end the writing; what was written stays.
#include "iteration/l_write_binres_file.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "equations/g5vemv.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"
#include "text_output.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Limits only the text shown in the listing; the file itself is opened under the full name.
constexpr std::size_t listing_text_length = 80;
constexpr i64 weight_settings_threshold = 5;

}  // namespace

void l_write_binres_file(Error_handler& errh, const Communication& comm, const Binres_args& a) {
  Frame frame(errh, "L_WRITE_BINRES_FILE");
  const bool dbl = a.option < 0;
  const i64 settings = std::accumulate(a.weight_settings.begin(), a.weight_settings.end(), i64{0});
  // Weights must be asked for in either case, and then either the record has values or the
  // settings sum to 5 or more. There is one weight per residual column, so w is n or 0.
  const i64 w = a.weight_option == 1 && (a.weight_record_has_values || settings >= weight_settings_threshold)
                    ? a.n
                    : 0;
  // The null tests stand before the size tests that use the pointers. Without residual columns
  // neither the residual table nor the response position is looked at.
  const bool bad = a.G < 0 || a.n < 0 || a.n_records < 0 ||
                   (a.n > 0 && (a.residuals == nullptr || a.residuals->rows() < a.n_records ||
                                a.residuals->columns() < a.n || a.response_position < 1 ||
                                a.response_position > a.G)) ||
                   (w > 0 && (a.weights == nullptr || a.weights->rows() < a.n_records || a.weights->columns() < w));
  if (bad) {
    eht_add(errh, Eht_add_args{.message = "binary residual file asked for with inconsistent arguments",
                               .etype = etype_internal, .terminate = true, .iv = a.n});
    return;
  }
  const std::string name = std::string(a.file_root) + (dbl ? ".drs" : ".srs");
  std::string text = std::string(a.file_root) + (dbl ? ".drs in double precision binary" : ".srs in single precision binary");
  text.resize(listing_text_length, ' ');
  std::int32_t unit = 0;
  if (fu_open_new_unit(unit, {.file = name, .status = "unknown", .form = "UNFORMATTED"}) != fu_ok) {
    eht_add(errh, Eht_add_args{.message = "unable to open file " + name, .etype = etype_error, .terminate = true});
    return;
  }
  // With G = 3, n = 1 and w = 1 a record has 5 values: data in 1..3, the residual in 4, the weight
  // in 5. That makes 20 bytes in single and 40 in double precision.
  const i64 F = a.G + a.n + w;
  Array1<double> buffer;
  if (!buffer.try_allocate(1, std::max<i64>(F, 1), 0.0)) {
    eht_add_alloc_fail(errh, F);
    fu_close(unit);
    return;
  }
  const std::size_t width = dbl ? sizeof(double) : sizeof(float);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(F) * width);
  for (i64 r = 1; r <= a.n_records; ++r) {
    // Fills fields 1..G only; the fields behind them are set below for each record that is
    // written.
    dst_read_row(a.store, errh, a.recode, buffer.data(), r, a.nfactor, a.factors, a.nrecode, a.G);
    if (errh.terminate) break;
    if (a.n > 0) {
      for (i64 c = 1; c <= a.n; ++c) buffer(a.G + c) = (*a.residuals)(r, c);
      // An exact comparison, since the marker is a fixed value and not a computed one. A skipped
      // record leaves no gap, so record numbers in the file can fall behind r.
      if (buffer(a.response_position) == emv_missing) {
        if (!a.keep_missing) continue;
        buffer(a.G + 1) = emv_missing;
      }
    }
    for (i64 c = 1; c <= w; ++c) buffer(a.G + a.n + c) = (*a.weights)(r, c);
    for (i64 k = 1; k <= F; ++k) {
      std::uint8_t* at = bytes.data() + static_cast<std::size_t>(k - 1) * width;
      if (dbl) {
        std::memcpy(at, &buffer(k), sizeof(double));
      } else {
        // The missing marker is narrowed too, so a reader of the single precision file has to
        // compare with its 4-byte value.
        const float f = static_cast<float>(buffer(k));
        std::memcpy(at, &f, sizeof(float));
      }
    }
    // A failed write leaves the loop but not the function, so the unit is still closed below.
    if (fu_write_record(unit, bytes) != fu_ok) {
      eht_add(errh, Eht_add_args{.message = "unable to write to file " + name, .etype = etype_error,
                                 .terminate = true, .iv = r});
      break;
    }
  }
  // The three numbers are fields per record, not records written, and the line appears only if no
  // error ended the loop.
  if (comm.output_to_file && !errh.terminate)
    fu_write_formatted(unit_listing,
                       "(2x, i4, ' data, ', i0, ' residual and ', i0,           ' weight field(s) written to ', a)",
                       {a.G, a.n, w, std::string(without_trailing_blanks(text))});
  fu_close(unit);
}

}  // namespace tarvex
