// The inversion road of a "grm_file" entry: read G (any GRM layout), check
// it (l_matdis), add to its diagonal when asked, invert it with the
// inverter its zero rows and the options call for, check the inverse,
// report, and save it as a G-inverse file when asked. A diagonal G is
// inverted element by element. The entry ends as the inverse (dense packed
// or diagonal) with log|G| as its log-determinant.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fortran_format.hpp"
#include "genomic/getgiv.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "numerics/singular_relationship_inverse.hpp"
#include "numerics/smidense.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Marks the diagonal of an all-zero row of G. Code that skips such rows compares with this exact
// value, so it must be written and tested through this constant.
constexpr double null_diagonal = -1e-37;
constexpr i64 max_problem_lines = 100;
// Each pivot is printed eight characters wide, so a full line has 96 characters.
constexpr i64 pivots_per_line = 12;

void say(Error_handler& errh, const std::string& text, i64& mtype) {
  eht_add(errh, text, mtype);
  mtype = etype_continuation;
}

// A matrix the job has not said how to use (by !ADD, !ND, !NSD or !PSD) is
// not fitted: the advice the notes give is the error's text.
void refuse(Error_handler& errh, const std::string& text) {
  eht_add(errh, {.message = text, .etype = etype_error, .ecode = ehc_invalid_input, .terminate = true});
}

std::string g12(double x) { return std::string(without_surrounding_blanks(fformat("(g12.5)", {x}))); }

// A run of consecutive zero-pivot rows, reported as one line.
struct Zero_run {
  // Rows count from 1, so first = 0 can stand for "no run open".
  i64 first = 0;
  i64 last = 0;
  // Has to be called before any other row's message and once after the last row. Otherwise the run
  // would appear out of row order or not at all.
  void flush(Error_handler& errh, i64& mtype) {
    if (first == 0) return;
    say(errh, first == last ? "zero diagonal in row " + std::to_string(first)
                            : "zero diagonal in rows " + std::to_string(first) + " : " + std::to_string(last),
        mtype);
    first = last = 0;
  }
  // Rows 3, 4, 5 and 9 give two lines, "rows 3 : 5" and "row 9". The first is written when row 9
  // arrives and the second at the next flush.
  void add(Error_handler& errh, i64 row, i64& mtype) {
    if (first != 0 && row == last + 1) {
      last = row;
      return;
    }
    flush(errh, mtype);
    first = last = row;
  }
};

// Covariance shares are held in tenths of a percent, so 253 prints as 25.3. With a single row
// there are no covariances and the share is shown as zero.
std::string summary_line(std::string_view what, const Matdis_result& c, i64 n) {
  const double percent = n > 1 ? static_cast<double>(c.zero_tenths) / 10.0 : 0.0;
  return std::string(what) + fformat("(3g14.6)", {c.smallest, c.mean, c.largest}) +
         ", Average Covariance: " + fformat("(g14.6)", {c.average_covariance}) + "; " +
         fformat("(f5.1)", {percent}) + "% of covariances are zero";
}

// Inverts the diagonal in place and replaces the entry's log-determinant. Zeros stay zero and are
// left out of it: 2, 0, 4 becomes 0.5, 0, 0.25 with log 8.
void l_invert_diagonal(Error_handler& errh, Ainv_mtx& entry, double tolerance, i64& mtype) {
  Frame frame(errh, "L_INVERT_DIAGONAL");
  i64 negatives = 0, near = 0, zeros = 0;
  double logdet = 0.0;
  for (i64 i = 1; i <= entry.nrow; ++i) {
    double& d = entry.ainv(i);
    if (d == 0.0) {
      ++zeros;
      continue;
    }
    // Values within the tolerance are only counted for the message. They are still inverted, so
    // 1e-12 turns into 1e12.
    if (d < -tolerance) ++negatives;
    else if (d <= tolerance) ++near;
    // The logarithm must be taken before d is overwritten, so that the sum is log|G| and not that
    // of the inverse.
    logdet += std::log(std::fabs(d));
    d = 1.0 / d;
  }
  entry.ldet = logdet;
  if (negatives + near + zeros > 0) {
    say(errh, "this matrix has " + std::to_string(negatives) + " negative, " + std::to_string(near) +
                  " near zero and " + std::to_string(zeros) + " zero values on the diagonal",
        mtype);
  }
}

// Triplets of a sparse GRM into a zeroed packed triangle.
bool triplets_to_packed(Error_handler& errh, Giv_read& r) {
  const i64 n = r.order;
  // A GRM held as triplets names every non-zero row; an order far beyond the
  // triplets read is a fault of the file, refused before its room is taken.
  if (n > 2 * r.count + 1000) {
    // The limit leaves room for small files with many empty rows: 10 triplets allow an order up to
    // 1020.
    eht_add(errh, {.message = "the GRM read from " + r.opened + " names row " + std::to_string(n) + " but holds " +
                              std::to_string(r.count) + " values",
                   .etype = etype_error,
                   .terminate = true});
    return false;
  }
  Array1<double> g;
  if (!g.try_allocate(1, packed_size(n), 0.0)) {
    eht_add_alloc_fail(errh, packed_size(n));
    return false;
  }
  // A separate mark for each cell is needed because a zero in the triangle may be a value the file
  // gave or a cell not yet filled.
  std::vector<bool> seen(static_cast<std::size_t>(packed_size(n)), false);
  for (i64 k = 1; k <= r.count; ++k) {
    const i64 i = r.rows(k), j = r.columns(k);
    // Triplets may come in any order here, unlike those of a G-inverse, but each must lie in the
    // lower triangle with its column at least 1.
    if (j < 1 || i < j) {
      eht_add(errh, {.message = "sparse format of matrix looks incorrect for the " + to_ordinal_integer_i8b(k) +
                                " entry",
                     .etype = etype_error,
                     .terminate = true});
      return false;
    }
    const i64 at = packed_lower(i, j);
    // A repeat with exactly the same value is accepted. Only a different value for a filled cell
    // is an error.
    if (seen[static_cast<std::size_t>(at - 1)] && g(at) != r.values(k)) {
      // Which of two values a cell holds would be the file's order's choice.
      eht_add(errh, {.message = "the GRM read from " + r.opened + " gives row " + std::to_string(i) + ", column " +
                                std::to_string(j) + " twice, as " + g12(g(at)) + " and as " + g12(r.values(k)) +
                                " (the " + to_ordinal_integer_i8b(k) + " entry); give each cell once",
                     .etype = etype_error,
                     .ecode = ehc_invalid_input,
                     .terminate = true});
      return false;
    }
    seen[static_cast<std::size_t>(at - 1)] = true;
    g(at) = r.values(k);
  }
  // From here r.values is the packed triangle, while the row and column arrays still describe the
  // triplets and no longer match it.
  r.values = std::move(g);
  return true;
}

}  // namespace

// Goes through the packed rows once, collecting diagonal and covariance figures and reporting
// faults in row order. It never sets the terminate flag itself. Its one change to the matrix is
// the null code for zero rows of G, which is not written for an inverse.
void l_matdis(Error_handler& errh, Array1<double>& a, std::string_view label, Matdis_result& r, std::int64_t n,
              double added, std::int64_t& mtype) {
  Frame frame(errh, "L_MATDIS");
  r = Matdis_result{};
  // The comparison includes the leading blank. Any other label, even "inverse" without it, is
  // handled as G.
  const bool inverse = label == " inverse";
  double sum_diag = 0.0, sum_off = 0.0;
  i64 counted = 0, zero_off = 0;
  bool examined = false;
  Zero_run run;
  // Counts a fault, and on the first one writes the heading that later lines continue. It must
  // therefore run before the line describing the fault.
  auto problem = [&] {
    ++r.problems;
    if (!examined) {
      examined = true;
      eht_add(errh, "examining G " + std::string(without_surrounding_blanks(label)), etype_notice);
      mtype = etype_continuation;
    }
  };
  double* p = a.data();
  for (i64 i = 1; i <= n; ++i) {
    // The row pointer counts from 0, so row[j - 1] is column j and row[i - 1] the diagonal.
    const double* row = packed_row(p, i);
    const double d = row[i - 1];
    for (i64 j = 1; j < i; ++j) {
      sum_off += row[j - 1];
      if (row[j - 1] == 0.0) ++zero_off;
    }
    if (d > 0.0) {
      for (i64 j = 1; j < i; ++j) {
        const double dj = p[packed_lower(j, j) - 1];
        const double x = row[j - 1];
        // Flags a covariance that reaches or exceeds the limit set by its two variances. With
        // diagonals 1 and 4, a value of 2 is already flagged because 4 >= 4. Earlier rows with a
        // zero, negative or null-coded diagonal are passed over.
        if (dj > 0.0 && x * x >= std::fabs(dj * d)) {
          problem();
          if (r.problems < max_problem_lines) {
            run.flush(errh, mtype);
            say(errh, "overlarge covariance X[" + std::to_string(j) + "," + std::to_string(i) + "] = ABS(" +
                          fformat("(g11.4)", {x}) + ") > SQRT(" + fformat("(g11.4)", {dj}) + "*" +
                          fformat("(g11.4)", {d}) + ")",
                mtype);
          }
        }
      }
    } else {
      problem();
      // In an inverse a zero diagonal is simply counted. In G the rest of the row has to be
      // searched first, since only a wholly empty row may get the null code.
      if (inverse || d < 0.0) {
        if (d < 0.0) {
          run.flush(errh, mtype);
          eht_add(errh, "negative diagonal in row " + std::to_string(i) + ", value = " + fformat("(g13.5)", {d}),
                  etype_continuation);
        } else {
          ++r.zeros;
          run.add(errh, i, mtype);
        }
      } else {
        i64 other = 0;
        for (i64 j = 1; j < i && other == 0; ++j) {
          if (row[j - 1] != 0.0) other = j;
        }
        // The row's remaining cells lie below the diagonal in column i, because only the lower
        // triangle is stored. Both searches stop at the first non-zero cell.
        for (i64 k = i + 1; k <= n && other == 0; ++k) {
          if (p[packed_lower(k, i) - 1] != 0.0) other = k;
        }
        if (other != 0) {
          run.flush(errh, mtype);
          say(errh, "zero diagonal in row " + std::to_string(i) + " but non-zero element in column " +
                        std::to_string(other),
              mtype);
        } else {
          ++r.zeros;
          run.add(errh, i, mtype);
          p[packed_lower(i, i) - 1] = null_diagonal;
        }
      }
    }
    // The diagonal is read again because the branch above may just have replaced it. Zeros and
    // null codes are kept out, so that the mean and the extremes describe real rows only.
    const double dd = p[packed_lower(i, i) - 1];
    if (dd != 0.0 && dd != null_diagonal) {
      r.smallest = std::min(r.smallest, dd);
      r.largest = std::max(r.largest, dd);
      sum_diag += dd;
      ++counted;
    }
  }
  run.flush(errh, mtype);
  // If no diagonal counted, the smallest value stays at 1e10 and the largest at 0, and the
  // callers' tests for a wide spread then print no summary.
  if (counted >= 1) r.mean = sum_diag / static_cast<double>(counted);
  if (n > 1) {
    const double pairs = static_cast<double>(n) * static_cast<double>(n - 1);
    r.average_covariance = sum_off * 2.0 / pairs;
    // There are n(n-1)/2 covariances, hence the factor of 2000 for tenths of a percent. With n = 5
    // and 3 zeros, 3 * 2000 / 20 gives 300, or 30.0%. Fractions of a tenth are cut off.
    r.zero_tenths = static_cast<i64>(static_cast<double>(zero_off) * static_cast<double>(2000.0F) / pairs);
  }
  if (r.problems > max_problem_lines) {
    say(errh, std::to_string(r.problems) + " overlarge covariances detected", mtype);
  }
  // Only for faults other than zero diagonals, and only while nothing is being added to the
  // diagonal yet.
  if (inverse && r.zeros < r.problems && added == 0.0) {
    say(errh, "if the number of negative diagonals in the inverse is large, try !ADD i to increase the diagonal to "
              "reduce the negatives",
        mtype);
  }
}

// Takes over the values, adds to them when asked, and leaves the entry as the inverted diagonal.
// The values shown in the note are those before the addition.
void l_getgiv_create_and_invert_diagonal(Error_handler& errh, Ainv_mtx& entry, std::int64_t n, double ldet,
                                         Array1<double>& values, Getgiv_settings& s) {
  Frame frame(errh, "L_GETGIV_CREATE_AND_INVERT_DIAGONAL");
  amtx_reset(entry);
  eht_add(errh, "diagonal matrix of " + std::to_string(n) + " rows from from " +
                    std::string(without_surrounding_blanks(s.name)),
          etype_note);
  auto at = [&](i64 i) { return i >= 1 && i <= n ? g12(values(i)) : std::string(); };
  eht_add(errh, "values " + at(1) + ", " + at(2) + ", " + at(3) + ", " + at(4) + ", " + " ... " + at(n - 1) + ", " +
                    at(n),
          etype_continuation);
  s.mtype = etype_continuation;
  // The addition comes before the array is moved into the entry. Zeros are passed over and so
  // remain zero in the inverse, even when nullsing is negative.
  if (s.add > 0) {
    for (i64 i = 1; i <= n; ++i) {
      if (values(i) != 0.0) values(i) += s.added;
    }
  }
  // The log-determinant given here is only provisional, since l_invert_diagonal computes it anew
  // from the elements.
  amtx_create(errh, entry, storage_diagonal, {.nrow = n, .size2 = s.groups, .ldet = ldet, .values = &values,
                                              .move = true});
  if (errh.terminate) return;
  l_invert_diagonal(errh, entry, s.tolerance, s.mtype);
  if (s.add > 0) {
    eht_add(errh, "!ADD " + std::to_string(s.add) + " has instructed Tarvex to add " +
                      fformat("(f10.6)", {s.added}) + " to non-zero diagonal",
            etype_notice);
    s.mtype = etype_continuation;
  }
}

// Runs in a fixed order: read, pack, check, add to the diagonal, choose an inverter, check the
// inverse, save. The zero-row count from the first check steers the choice and the later tests, so
// it must be taken before anything is added.
void l_getgiv_invert(Error_handler& errh, Getgiv_settings& s, Ainv_mtx& entry) {
  Frame frame(errh, "L_GETGIV_INVERT");
  amtx_reset(entry);
  Giv_read r;
  // Kind and save mode go in with the request and may come back changed by the reader, which is
  // why both are taken from r after the call.
  r.kind = s.kind;
  r.save_mode = s.save_mode;
  if (s.from_dataset()) {
    r.ldet = s.ldet;
    // There is no file to name for a dataset, so the messages that use r.opened show the
    // variable's name.
    r.opened = s.name;
    if (s.kind != giv_kind_auto) {
      l_copy_dense_from_udstore(errh, s, r);
    } else {
      l_copy_sparse_from_udstore(errh, s, r);
    }
  } else {
    l_getgiv_read_grm(errh, s.ldet, s.skip, s.name, r);
  }
  if (errh.terminate) return;
  s.save_mode = r.save_mode;
  if (r.groups > 0) s.groups = r.groups;
  const i64 n = r.order;
  if (n < 1) {
    eht_add(errh, {.message = "no values read from " + r.opened, .etype = etype_error, .terminate = true});
    return;
  }
  // A diagonal needs no factorisation, so the choice of inverter and everything after it is passed
  // over.
  if (r.diagonal) {
    l_getgiv_create_and_invert_diagonal(errh, entry, n, r.ldet, r.values, s);
    return;
  }
  // A kind still open after reading means triplets, which must become a packed triangle before the
  // checks below can index them.
  if (r.kind == giv_kind_auto && !triplets_to_packed(errh, r)) return;
  s.kind = n;
  Array1<double>& g = r.values;

  Matdis_result c;
  l_matdis(errh, g, " matrix ", c, n, s.added, s.mtype);
  if (errh.terminate) return;
  // Z counts wholly empty rows only. A zero diagonal with a non-zero covariance in its row is a
  // problem but not part of Z.
  const i64 Z = c.zeros;
  if (c.smallest < static_cast<double>(0.99F) * c.largest) {
    say(errh, summary_line("Min Mean Max of diag(" + s.name + ") is ", c, n), s.mtype);
  }
  if (Z > 0) say(errh, "this " + s.name + " matrix contains " + std::to_string(Z) + " zero rows", s.mtype);
  i64 add_zero = 0, add_negative = 0;
  if (s.add > 0) {
    // Negative only when "add" and "nonull" were combined in read_settings.
    const bool all = s.nullsing < 0;
    if (all) {
      say(errh, "!ADD " + std::to_string(s.add) + "  with !NONULL has instructed Tarvex to add " +
                    fformat("(f10.6)", {s.added}) + " to all diagonal elements hoping to make the matrix " +
                    " positive (semi) definite",
          s.mtype);
    } else {
      say(errh, "!ADD " + std::to_string(s.add) + " has instructed Tarvex to add " + fformat("(f10.6)", {s.added}) +
                    " to non-zero diagonal elements hoping to make the matrix positive (semi) definite",
          s.mtype);
    }
    double worst = 0.0;
    for (i64 i = 1; i <= n; ++i) {
      double& d = g(packed_lower(i, i));
      // Both forms occur: the null code marks an empty row, and a plain zero is left where the row
      // has other non-zero cells.
      const bool empty = d == 0.0 || d == null_diagonal;
      if (empty) ++add_zero;
      // An empty diagonal is set and not increased, which removes the null code. With "add" 10, a
      // diagonal of 0.5 becomes 0.50001, and an empty one becomes 0.00001 only under "nonull".
      if (all && empty) d = s.added;
      else if (!empty) d += s.added;
      if (d < 0.0) {
        ++add_negative;
        worst = std::max(worst, std::fabs(d));
      }
    }
    if (add_zero > 0) {
      eht_add(errh, std::to_string(add_zero) + " zero diagonal elements in this matrix", etype_continuation);
      if (s.nullsing == 0) {
        eht_add(errh, "specify !NONULL with !ADD i  to add i*0.000001 to all diagonal elements", etype_continuation);
      }
      s.mtype = etype_continuation;
    }
    if (add_negative > 0) {
      say(errh, std::to_string(add_negative) + " negative diagonal elements in this matrix", s.mtype);
      say(errh, "use !ADD " + std::to_string(static_cast<i64>(worst * 1000000.0) + 1) +
                    " to incease all (non-zero) diagonal elements greater making all the negative values positive",
          s.mtype);
    }
  }
  eht_add(errh, "GRM " + std::to_string(s.grm_number) + ": Inversion ----------------------------", etype_note);
  s.mtype = etype_continuation;
  // The matrix now belongs to the entry, so from here on it is reached through entry.ainv and no
  // longer through g or r.values.
  amtx_create(errh, entry, storage_dense, {.nrow = n, .size2 = s.groups, .ldet = r.ldet, .values = &g, .move = true});
  if (errh.terminate) return;

  enum class Inverter { singular_g, generalised, cholesky };
  Inverter how = Inverter::generalised;
  // The tests run from the strongest request to the weakest. A psd or nsd mode or a changed
  // tolerance always gives Singular G. Without these, a matrix with no zero rows takes the
  // generalised inverter. With 3 zero rows it is Singular G while nullsing is 0, and otherwise
  // Cholesky in the default mode or generalised under nd.
  if (s.mode == giv_mode_psd || s.mode == giv_mode_nsd || s.tolerance != giv_default_tolerance) {
    how = Inverter::singular_g;
  } else if (Z == 0) {
    how = Inverter::generalised;
  } else if (s.nullsing == 0) {
    how = Inverter::singular_g;
  } else if (s.mode == giv_mode_default) {
    how = Inverter::cholesky;
  } else {
    how = Inverter::generalised;
    if (s.nullsing > 0) {
      say(errh, "the default inversion routine generates a generalized inverse where the zero rows are retained",
          s.mtype);
    }
  }

  // Kept apart from n because the Singular G routine may leave a larger matrix than it was given.
  i64 order = n;
  i64 singular = 0, negative = 0;
  if (how == Inverter::singular_g) {
    say(errh, Z > 0 ? "the GRM is being inverted using a 'Singular G' routine which accommodates the " +
                          std::to_string(Z) + " zero rows and singularities by adding Lagrangian rows to the inverse"
                    : "the GRM is being inverted using a 'Singular G' routine which accommodates  zero rows and "
                      "singularities by adding Lagrangian rows to the inverse",
        s.mtype);
    s.nullsing = Z;
    i64 nneg = 0, nempty = 0, nadded = 0, nneg_out = 0;
    g5vsmisg(errh, {.g = entry, .nneg = nneg, .nempty_out = nempty, .nempty = Z, .tol = s.tolerance,
                    .nadded = nadded, .nneg_out = nneg_out});
    if (errh.terminate) return;
    // Lagrangian rows are part of the result, so the check, the final message and the saved file
    // must all use the new order.
    order = entry.nrow;
    singular = nadded;
    negative = nneg_out;
    // Never fewer groups than rows added: 1 declared group and 3 added rows give 3.
    entry.size2 = std::max(s.groups, nadded);
    Matdis_result ci;
    l_matdis(errh, entry.ainv, " inverse", ci, order, s.added, s.mtype);
    if (errh.terminate) return;
    if (ci.smallest < static_cast<double>(0.2F) * ci.largest) {
      say(errh, summary_line("Min Mean Max of diag(inverse(" + s.name + ")) is ", ci, order), s.mtype);
    }
    if (singular < ci.zeros || (ci.zeros < ci.problems && negative == 0)) {
      if (ci.problems > 0 && s.mode == giv_mode_default) {
        say(errh, std::to_string(ci.zeros) + " zero and " + std::to_string(ci.problems - ci.zeros) +
                      " negative diagonal elements have been detected in this inverse",
            s.mtype);
      }
    }
    // Negative roots contradict only the psd mode. Under nsd they are accepted and the inverse is
    // kept.
    if (s.mode == giv_mode_psd && negative > 0) {
      refuse(errh, "fault declared because matrix has negative roots but !PSD is declared");
      return;
    }
  } else {
    i64 z = 0;
    bool reported = false;
    Array1<i64> q;
    if (how == Inverter::generalised) {
      Array1<double> work;
      // Both arrays are sized by the order. The second has one place more than n, and the listing
      // below is bounded by its actual length.
      if (!work.try_allocate(1, n, 0.0) || !q.try_allocate(1, n + 1, 0)) {
        eht_add_alloc_fail(errh, n);
        return;
      }
      double logdet = 0.0;
      smidense(errh, {.a = entry.ainv, .n = n, .logdet = logdet, .c = work, .q = q, .n_null = z,
                      .n_singular = singular, .n_negative = negative, .inverse_switch = smidense_invert,
                      .tolerance_option = 0});
      if (errh.terminate) return;
      // No change of sign here, unlike in create_dense, because the matrix factored is G itself.
      entry.ldet = logdet;
      // A clean factorisation skips the whole report below, including its two refusals.
      reported = z + singular + negative > 0;
    } else {
      double logdet = 0.0;
      i64 info = 0;
      smilm(errh, entry.ainv, n, logdet, false, info);
      if (errh.terminate) return;
      // The error comes first so that the advice can follow it as a continuation.
      if (info != 0) {
        eht_add(errh, {.message = "the GRM matrix is not positive definite", .etype = etype_error,
                       .terminate = true});
        eht_add(errh, "use the positive semi definite or negative semi definite options to invoke a different "
                      "inversion routine",
                etype_continuation);
        return;
      }
      entry.ldet = logdet;
      // This inverter returns only a status, so the counts come from the loop that added to the
      // diagonal. They are zero when nothing was added.
      singular = add_zero;
      negative = add_negative;
      reported = true;
    }
    if (reported) {
      say(errh, std::to_string(singular) + " singularities and " + std::to_string(negative) +
                    " negative pivots found inverting G matrix of order " + std::to_string(n),
          s.mtype);
      if (how == Inverter::generalised) {
        const i64 listed = z + singular + negative;
        std::string line;
        // Writes a line after every twelfth pivot and after the last, so 14 pivots give lines of
        // 12 and 2.
        for (i64 k = 1; k <= listed && k <= q.ubound(); ++k) {
          line += fformat("(i8)", {q(k)});
          if (k % pivots_per_line == 0 || k == listed) {
            eht_add(errh, line, etype_continuation);
            line.clear();
          }
        }
      }
      // True when the zero rows of G account for every singularity. The generalised inverse is
      // then kept, and the zero rows become the entry's groups in place of a declared number.
      if (how == Inverter::generalised && Z > 0 && z + singular == Z) {
        say(errh, "since the singularities appear &to be structurally NULL rows, the generalised inverse is "
                  "permitted but",
            s.mtype);
        say(errh, "the singular rows must be associated with NULL columns of the design matrix", s.mtype);
        say(errh, "(To confirm, check the corresponding random effects are zero) otherwise use the !PSD flag to "
                  "invoke the alternate inverse",
            s.mtype);
        entry.size2 = Z;
        s.groups = Z;
      } else if (singular > 0 || s.mode != giv_mode_nd) {
        // Under nd with no singularities this advice is left out, as negative pivots alone do not
        // stop that mode.
        say(errh, "singularity check criterion value is " + fformat("(e10.3)", {s.tolerance}), s.mtype);
        say(errh, "singularities and Negative Pivots may be structural or due to insufficient precision in the GRM "
                  "matrix",
            s.mtype);
        say(errh, "to proceed, try the following:", s.mtype);
        say(errh, "1) remake the matrix with greater precision or as a binary file", s.mtype);
        say(errh, "2) Use !ADD to increase the diagonal values slightly to make the GRM positive definite", s.mtype);
        // The third suggestion follows what was found: a different inverter when there are
        // singularities, and !ND when there are only negative pivots.
        if (singular > 0) {
          say(errh, negative > 0 ? "3) Use !NSD to use a different inversion routine which accommodates singularities"
                                 : "3) Use !PSD to &use a different inversion routine which accommodates "
                                   "singularities",
              s.mtype);
          say(errh, "and then you can also use !PRECISION to change the threshold at which a singularity is declared",
              s.mtype);
        } else {
          say(errh, "3) Use !ND to force Tarvex to proceed using this Negative definite &matrix", s.mtype);
        }
      }
      // Narrowed to single precision for printing only; the stored value keeps its full digits.
      say(errh, "determinant " + fformat("(E15.8)", {static_cast<double>(static_cast<float>(entry.ldet))}), s.mtype);
      // The singularities must match the empty rows in number. With no empty rows, even one
      // singularity ends the entry. The test stands after the notes so that the advice is already
      // written.
      if (singular != Z) {
        refuse(errh, "there were functional singularities in the Inverse, either use !ADD to modify the matrix or "
                     "else !NSD to invoke the alternate inverter");
        return;
      }
      // In effect only nd passes with negative pivots, since psd and nsd were sent to the other
      // inverter.
      if (s.mode == giv_mode_default && negative > 0) {
        refuse(errh, "the GRM matrix was not positive (semi) definite, either use !ADD to modify the matrix, !ND to "
                     "proceed with the default inverter or !NSD to invoke the alternate inverter");
        return;
      }
    }
    Matdis_result ci;
    // A second check, now on the inverse. Its findings are only reported and do not stop the
    // entry.
    l_matdis(errh, entry.ainv, " inverse", ci, n, s.added, s.mtype);
    if (errh.terminate) return;
    if (ci.smallest < static_cast<double>(0.2F) * ci.largest) {
      say(errh, summary_line("Min Mean Max of diag(inverse(" + s.name + ")) is ", ci, n), s.mtype);
    }
    if (ci.problems > 0 && s.mode == giv_mode_default) {
      say(errh, std::to_string(ci.zeros) + " zero and " + std::to_string(ci.problems - ci.zeros) +
                    " negative diagonal elements have been detected in this inverse",
          s.mtype);
      if (ci.zeros < ci.problems) {
        say(errh, "negative elements may have arisen because of rounding errors, in rows that should have been "
                  "declared singular, use !ADD or !PRECISION and !NSD to coarsen the SINGULARITY criterion",
            s.mtype);
      }
    }
    if (ci.problems > 0 && s.add > 0) {
      say(errh, "since !ADD has not resolved the problem, you may need to examine the matrix more closely", s.mtype);
    }
  }
  say(errh, "inverse G structure of " + std::to_string(order) + " rows obtained by inverting matrix read from " +
                std::string(without_surrounding_blanks(s.name)),
      s.mtype);
  // When the job writes no files the request is answered with a note naming the file, so the user
  // learns what was left out. A save mode of 0 means no request.
  if (s.save_mode != 0 && !s.write_files) {
    eht_add(errh, {.message = "the saved inverse " +
                              l_savemat_file_name(s.name, s.write_folder, s.save_mode, order, entry.ainv) +
                              " is written only with the API option output_to_file",
                   .etype = etype_note});
  } else if (s.save_mode != 0) {
    // Saves from the entry and not from the settings, because the inverter may have changed the
    // groups, the order and the log-determinant.
    l_savemat(errh, {.from = s.name, .folder = s.write_folder, .n = order, .ldet = entry.ldet, .groups = entry.size2,
                     .values = entry.ainv, .save_mode = s.save_mode, .tolerance = s.tolerance},
              s.mtype);
  }
}

}  // namespace tarvex
