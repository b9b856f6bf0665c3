// l_savemat: a computed G-inverse written as a G-inverse file that the
// readers take back (text dense or sparse with an " !LDET" header line, or
// unformatted sequential binary with a header record), so that a later fit
// can skip the inversion. The file takes the base name of the matrix it was
// computed from and goes into the folder it is given (the job's file root),
// never beside the input.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "genomic/getgiv.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

enum class Form { sparse_text, dense_text, single, dbl };

Form form_of(i64 save_mode, i64 n, const Array1<double>& v) {
  if (save_mode == 1) return Form::sparse_text;
  if (save_mode == 2) return Form::dense_text;
  if (save_mode == 3 || save_mode >= 5) return Form::single;
  if (save_mode == 4) return Form::dbl;
  i64 zeros = 0;
  for (i64 j = 1; j <= n; ++j) {
    if (v(packed_lower(n, j)) == 0.0) ++zeros;
  }
  return zeros > n / 2 ? Form::sparse_text : Form::dense_text;
}

const char* extension_of(i64 save_mode) {
  if (save_mode == 3) return "sgiv";
  if (save_mode == 4) return "dgiv";
  if (save_mode >= 5) return "bgiv";
  return "giv";
}

template <class T>
void append(std::vector<std::uint8_t>& rec, T x) {
  const std::size_t at = rec.size();
  rec.resize(at + sizeof(T));
  std::memcpy(rec.data() + at, &x, sizeof(T));
}

}  // namespace

std::string l_savemat_file_name(std::string_view from, std::string_view folder, std::int64_t save_mode,
                                std::int64_t /*n*/, const Array1<double>& /*values*/) {
  std::string base;
  split_file_path(from, nullptr, &base);
  return concatenate_file_path(folder, base, extension_of(save_mode));
}

void l_savemat(Error_handler& errh, const Savemat_args& a, std::int64_t& mtype) {
  Frame frame(errh, "L_SAVEMAT");
  const std::string file = l_savemat_file_name(a.from, a.folder, a.save_mode, a.n, a.values);
  const Form form = form_of(a.save_mode, a.n, a.values);
  const bool binary = form == Form::single || form == Form::dbl;
  std::int32_t unit = -1;
  // Created or replaced: a file put in the place of an earlier run's is this
  // fit's result file, on the file layer's register for the clean-up.
  if (fu_open_new_unit(unit, {.file = file, .status = "replace", .form = binary ? "unformatted" : "formatted",
                              .action = "write"}) != fu_ok) {
    eht_add(errh, "unable to open file " + file, etype_error);
    return;
  }
  i64 st = fu_ok;
  const i64 n = a.n;
  const Array1<double>& v = a.values;
  if (!binary) {
    st = fu_write_formatted(unit, "(' !LDET ', g18.9, :, ' !GROUPSDF ', i0)",
                            a.groups != 0 ? std::vector<Fortran_value>{a.ldet, a.groups}
                                          : std::vector<Fortran_value>{a.ldet});
    if (form == Form::dense_text) {
      std::vector<Fortran_value> row;
      for (i64 i = 1; i <= n && st == fu_ok; ++i) {
        row.clear();
        for (i64 j = 1; j <= i; ++j) row.emplace_back(v(packed_lower(i, j)));
        st = fu_write_formatted(unit, "(5g18.9)", row);
      }
    } else {
      if (n >= 1) st = fu_write_formatted(unit, "(2i7, g18.9)", {i64{1}, i64{1}, v(1)});
      for (i64 i = 2; i <= n && st == fu_ok; ++i) {
        for (i64 j = 1; j < i && st == fu_ok; ++j) {
          const double x = v(packed_lower(i, j));
          if (std::fabs(x) > a.tolerance) st = fu_write_formatted(unit, "(2i7, g18.9)", {i, j, x});
        }
        if (st == fu_ok) st = fu_write_formatted(unit, "(2i7, g18.9)", {i, i, v(packed_lower(i, i))});
      }
    }
  } else {
    std::vector<std::uint8_t> rec;
    auto real = [&](double x) {
      if (form == Form::single) append(rec, static_cast<float>(x));
      else append(rec, x);
    };
    if (n >= 1) {
      real(v(1));
      real(a.ldet);
      append(rec, static_cast<std::int64_t>(a.groups));
      st = fu_write_record(unit, rec);
    }
    for (i64 i = 2; i <= n && st == fu_ok; ++i) {
      rec.clear();
      for (i64 j = 1; j <= i; ++j) real(v(packed_lower(i, j)));
      st = fu_write_record(unit, rec);
    }
  }
  fu_close(unit);
  if (st != fu_ok) {
    eht_add(errh, "unable to write file " + file, etype_error);
    return;
  }
  eht_add(errh, "G Inverse written to " + file, mtype);
  mtype = etype_continuation;
}

}  // namespace tarvex
