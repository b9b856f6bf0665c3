// getgiv: the qualifiers of one "grm_file" entry, then the already-inverse
// road (a G-inverse read as sparse triplets or as a dense triangle, checked
// and stored unchanged with its log-determinant) or the inversion road of
// getgiv_invert.cpp. Each line of an entry's report continues the entry's
// first note.
#include "genomic/getgiv.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "file_io_utilities.hpp"
#include "fortran_format.hpp"
#include "json/report_json_error_ib.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/g5vld7.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Zero and near-zero diagonals are counted separately, and each kind is listed up to this many
// lines. The counters run on past the limit, so the totals told after the loop stay right.
constexpr i64 max_zero_notes = 99;
constexpr i64 max_negative_notes = 100;

// The value of a qualifier given without a value.
constexpr std::string_view no_value = "NoValueSupplied";

// Writes a line with the caller's message type, then turns that type into a continuation. The
// first call of an entry opens its note and later calls join it, so mtype must be the entry's own
// s.mtype throughout.
void say(Error_handler& errh, const std::string& text, i64& mtype) {
  eht_add(errh, text, mtype);
  mtype = etype_continuation;
}

// Sets the terminate flag as well as the message. Callers return false straight after it, and
// getgiv then takes neither road.
void bad_qualifier(Error_handler& errh, std::string_view key) {
  eht_add(errh, {.message = "invalid value for \"" + std::string(key) + "\" in the grm_file description",
                 .etype = etype_error,
                 .ecode = ehc_invalid_input,
                 .terminate = true});
}

// A one-element array counts as its element, so [5] reads like 5. A longer array is returned as it
// is and then fails the kind tests of the callers. The result is null when the key is absent.
const Json_value* member(const Json_value* node, std::string_view key) {
  const Json_value* v = json_find_child(node, key);
  if (v != nullptr && v->kind() == Json_kind::array && v->child_count() == 1) v = v->child(1);
  return v;
}
// Dereferences v, so callers rule out an absent key first.
bool given_without_value(const Json_value* v) {
  return v->kind() == Json_kind::null || (v->kind() == Json_kind::string && v->string() == no_value);
}

// An integer qualifier; false (and a message) for a value of another kind
// or outside lo..hi.
bool integer_qualifier(Error_handler& errh, const Json_value* node, std::string_view key, i64 without, i64 lo,
                       i64 hi, i64& out) {
  // An absent key is no error and leaves out untouched, so the default in Getgiv_settings stands.
  const Json_value* v = member(node, key);
  if (v == nullptr) return true;
  if (given_without_value(v)) {
    out = without;
  } else if (v->kind() == Json_kind::integer) {
    out = v->integer();
  } else if (v->kind() == Json_kind::real && std::abs(v->real()) < 9.0e15) {
    // Halves round away from zero, so 2.5 becomes 3. The bound of 9.0e15 keeps the result inside
    // 64 bits, and a NaN fails that comparison and is rejected below.
    out = std::llround(v->real());
  } else {
    bad_qualifier(errh, key);
    return false;
  }
  // By now out already holds the rejected value, so the settings must not be used after a false
  // return.
  if (out < lo || out > hi) {
    bad_qualifier(errh, key);
    return false;
  }
  return true;
}

// A logical qualifier: whether it is present, and its value.
bool logical_qualifier(Error_handler& errh, const Json_value* node, std::string_view key, bool& present,
                       bool& out) {
  const Json_value* v = member(node, key);
  // When the key is absent, out keeps whatever an earlier call left in it. Callers that share one
  // variable therefore have to test present before value.
  present = v != nullptr;
  if (v == nullptr) return true;
  if (v->kind() == Json_kind::logical) out = v->logical();
  else if (v->kind() == Json_kind::integer) out = v->integer() != 0;
  else if (given_without_value(v)) out = true;
  else {
    bad_qualifier(errh, key);
    return false;
  }
  return true;
}

// Fills s from the entry and stops at the first invalid qualifier. getgiv sets s.invert from the
// data source before this call, so that an explicit "invert" here has the last word.
bool read_settings(Error_handler& errh, const Json_value* node, Getgiv_settings& s) {
  constexpr i64 big = std::numeric_limits<std::int32_t>::max();
  if (!integer_qualifier(errh, node, "skip", 0, 0, big, s.skip)) return false;
  if (!integer_qualifier(errh, node, "dense", -1, -1, big, s.kind)) return false;
  // The first of "psd", "nsd" and "nd" that is present decides, in that order. A "psd" given as
  // false also ends the search: it selects the default mode, and "nsd" or "nd" in the same entry
  // is not looked at.
  bool present = false, value = false;
  if (!logical_qualifier(errh, node, "psd", present, value)) return false;
  if (present) {
    s.mode = value ? giv_mode_psd : giv_mode_default;
  } else {
    if (!logical_qualifier(errh, node, "nsd", present, value)) return false;
    if (present) {
      s.mode = value ? giv_mode_nsd : giv_mode_default;
    } else {
      if (!logical_qualifier(errh, node, "nd", present, value)) return false;
      if (present && value) s.mode = giv_mode_nd;
    }
  }
  if (!integer_qualifier(errh, node, "group", 0, 0, big, s.groups)) return false;
  if (!integer_qualifier(errh, node, "savegiv", 0, -big, big, s.save_mode)) return false;
  if (!integer_qualifier(errh, node, "nullsing", 1, -big, big, s.nullsing)) return false;
  if (!integer_qualifier(errh, node, "nonull", 1, 0, big, s.nonull)) return false;
  // The upper limit of 1000000000 steps of 0.000001 means that at most about 1000 is added to a
  // diagonal.
  if (!integer_qualifier(errh, node, "add", 1, 0, 1000000000, s.add)) return false;
  s.added = static_cast<double>(static_cast<float>(s.add) * 0.000001F);
  // A negative nullsing is how l_getgiv_invert learns that the addition goes to empty diagonals
  // too. It overrides "nullsing": with "add" 10 and "nonull" 1 the value becomes -1, whatever was
  // read above.
  if (s.add > 0 && s.nonull > 0) s.nullsing = -s.nonull;
  if (const Json_value* v = member(node, "ldet"); v != nullptr) {
    s.ldet_given = true;
    // Without a value the log-determinant is marked missing, which makes both the sparse and the
    // dense road compute it unless the reader supplies one.
    if (given_without_value(v)) {
      s.ldet = giv_ldet_missing;
      s.ldet_forced = true;
    } else if (v->kind() == Json_kind::real || v->kind() == Json_kind::integer) {
      s.ldet = v->kind() == Json_kind::real ? v->real() : static_cast<double>(v->integer());
      // An infinite or NaN log-determinant would pass through to the stored entry, so it is
      // refused here.
      if (!std::isfinite(s.ldet)) {
        bad_qualifier(errh, "ldet");
        return false;
      }
    } else {
      bad_qualifier(errh, "ldet");
      return false;
    }
  }
  if (!logical_qualifier(errh, node, "invert", present, value)) return false;
  // Only a present "invert" replaces the choice made from the file extension or dataset.
  if (present) s.invert = value;
  // Starting at 0 keeps the default tolerance when "precision" is absent, because values below 2
  // change nothing.
  i64 precision = 0;
  if (!integer_qualifier(errh, node, "precision", 7, -big, 300, precision)) return false;
  // Precision 7 gives 1e-7, while 2 and 3 both give 1e-4. The power is formed in single precision,
  // so even 10 does not equal giv_default_tolerance exactly. This matters because l_getgiv_invert
  // takes a tolerance other than the default as a request for the Singular G routine.
  if (precision > 3) {
    s.tolerance = static_cast<double>(std::pow(10.0F, -static_cast<float>(precision)));
  } else if (precision >= 2) {
    s.tolerance = 1e-4;
  }
  return true;
}

std::string g12(double x) { return std::string(without_surrounding_blanks(fformat("(g12.5)", {x}))); }

std::string values_line(const Array1<double>& d, i64 n) {
  // Positions outside 1..n give empty text, so a short matrix needs no special case. With n = 2
  // the third and fourth places stay blank and both values appear again after the dots.
  auto at = [&](i64 i) { return i >= 1 && i <= n ? g12(d(i)) : std::string(); };
  return "values " + at(1) + ", " + at(2) + ", " + at(3) + ", " + at(4) + ", " + " ... " + at(n - 1) + ", " + at(n);
}

// Declared ahead because the sparse road hands over to it when its triplets turn out to fill the
// whole triangle.
void create_dense(Error_handler& errh, Getgiv_settings& s, Ainv_mtx& entry, i64 n, double ldet,
                  Array1<double>& values, std::string_view from);

// The sparse road: triplets of a G-inverse (false when the file proved dense
// or binary, or a GRM was opened in its place: the caller goes on).
bool already_inverse_sparse(Error_handler& errh, Getgiv_settings& s, Ainv_mtx& entry, Giv_read& r) {
  // A true return means the entry is finished, either stored or failed with the terminate flag
  // set, so the caller must not go on to the dense road.
  Frame frame(errh, "L_GETGIV_ALREADY_INVERSE_SPARSE");
  if (s.from_dataset()) {
    r.ldet = s.ldet;
    l_copy_sparse_from_udstore(errh, s, r);
    if (errh.terminate) return true;
  } else {
    l_getgiv_read_sparse_giv(errh, s.ldet, s.skip, s.name, r);
    if (errh.terminate) return true;
    // Passing the kind back through s.kind is what lets already_inverse choose the dense reader
    // next. No entry has been built at this point.
    if (r.kind != giv_kind_auto || r.alternative) {
      s.kind = r.kind;
      return false;
    }
  }
  // The reader was handed s.ldet, so a different value coming back did not come from the
  // qualifier. It silences the message about a replaced value on the diagonal path.
  const bool header_ldet = r.ldet != s.ldet;
  if (r.groups > 0) s.groups = r.groups;
  const i64 count = r.count;
  // The variable expected is the row whose diagonal is still due. It moves on only when that
  // diagonal arrives.
  i64 expected = 1, zeros = 0, near = 0, negatives = 0, off = 0;
  double lo_neg = 0.0, hi_neg = 0.0, sum_log = 0.0, sum_diag = 0.0, sum_abs = 0.0;
  i64 last_column = 0;
  auto bad = [&](i64 k) {
    eht_add(errh, {.message = "sparse format of matrix looks incorrect for the " + to_ordinal_integer_i8b(k) +
                              " entry",
                   .etype = etype_error,
                   .terminate = true});
  };
  // Entries must come row by row in the lower triangle, columns rising and the diagonal last.
  // (1,1), (2,1), (2,2), (3,3) passes, but (2,1) after (2,2) fails because row 3 is then expected.
  for (i64 k = 1; k <= count; ++k) {
    const i64 i = r.rows(k), j = r.columns(k);
    const double x = r.values(k);
    // Every row holds its diagonal: a diagonal beyond the next row leaves
    // rows without one, which no inverse can have. (A row begun out of order
    // by an off-diagonal entry is the layout's fault, told below.)
    if (i > expected && j == i) {
      eht_add(errh, {.message = "the GIV read from " + s.name + " names row " + std::to_string(i) + " but holds " +
                                std::to_string(k - 1) + " values before it and none for row" +
                                (i - expected > 1 ? "s " + std::to_string(expected) + " to " + std::to_string(i - 1)
                                                  : " " + std::to_string(expected)) +
                                " (every row needs its diagonal)",
                     .etype = etype_error,
                     .ecode = ehc_invalid_input,
                     .terminate = true});
      return true;
    }
    // The last part of the test catches a repeated or falling column within one row. The start of
    // a row is exempt, because last_column is cleared at each diagonal.
    if (j < 1 || i < j || i < expected || (i > expected && j != i) || (i == expected && j <= last_column && k > 1 &&
                                                                        r.rows(k - 1) == i)) {
      bad(k);
      return true;
    }
    sum_abs += std::fabs(x);
    last_column = j;
    if (i != j) {
      ++off;
      continue;
    }
    expected = i + 1;
    last_column = 0;
    sum_diag += x;
    // A zero is left out of sum_log, since its logarithm is minus infinity, and counted instead.
    if (x == 0.0) {
      if (++zeros <= max_zero_notes) say(errh, "zero diagonal in row " + std::to_string(i), s.mtype);
      continue;
    }
    // The sign is ignored here, so a tiny negative value counts as near zero and not as negative.
    // It still enters sum_log below.
    if (std::fabs(x) < s.tolerance) {
      if (++near <= max_zero_notes) {
        eht_add(errh, "|diagonal| < " + fformat("(e8.1)", {s.tolerance}) + " in row " + std::to_string(i),
                etype_continuation);
      }
    } else if (x < -s.tolerance) {
      // The first negative value sets both ends of the range. Otherwise the initial 0 would remain
      // as the upper end.
      if (negatives == 0) lo_neg = hi_neg = x;
      lo_neg = std::min(lo_neg, x);
      hi_neg = std::max(hi_neg, x);
      if (++negatives <= max_negative_notes) say(errh, "negative diagonal in row " + std::to_string(i), s.mtype);
    }
    sum_log += std::log(std::fabs(x));
  }
  if (negatives > 0) {
    say(errh, "sparse input: negative diagonal elements range from " + fformat("(e10.3)", {lo_neg}) + " to " +
                  fformat("(e10.3)", {hi_neg}),
        s.mtype);
  }
  if (zeros > 0) {
    say(errh, "singularity check criterion value is " + fformat("(e10.3)", {s.tolerance}), s.mtype);
    // With a positive nullsing the zero diagonals replace the number of groups held so far,
    // including one taken from the file.
    if (s.nullsing > 0) {
      s.groups = zeros;
      say(errh, std::to_string(zeros) + " zero diagonals in inverse assumed to be NULL rows (rows with no "
                                         "corresponding data)",
          s.mtype);
    } else {
      say(errh, std::to_string(zeros) + " zero diagonals in inverse assumed to include Lagrangian rows", s.mtype);
    }
  }
  const i64 n = r.order;
  // The last triplet must be the diagonal of row n, or the final row is incomplete. The count is
  // tested first because there is no last triplet to look at when nothing was read.
  if (count == 0 || r.rows(count) != n || r.columns(count) != n) {
    eht_add(errh, {.message = "issue after reading " + std::to_string(n) + " rows", .etype = etype_error,
                   .terminate = true});
    return true;
  }
  if (off == 0 && negatives == 0 && count == n) {
    // The values belong to the inverse, so log|G| is minus their sum of logarithms. Diagonals 2
    // and 4 give -log 8, about -2.08. This value is stored whether or not the message below is
    // written.
    const double computed = -sum_log;
    if (std::fabs(s.ldet) > 1e-5 && !header_ldet && std::fabs(s.ldet - computed) > 0.1) {
      say(errh, "supplied Log|GRM| (" + fformat("(f0.2)", {s.ldet}) + ") replaced by calculated value " +
                    fformat("(f0.2)", {computed}),
          s.mtype);
    }
    eht_add(errh, "diagonal matrix of " + std::to_string(n) + " rows read from " + s.name, etype_note);
    // The line has to be built before the values are moved out of r two steps below.
    eht_add(errh, values_line(r.values, n), etype_continuation);
    s.mtype = etype_continuation;
    Array1<double> d = std::move(r.values);
    amtx_create(errh, entry, storage_diagonal,
                {.nrow = n, .size2 = s.groups, .ldet = computed, .values = &d, .move = true});
    return true;
  }
  // A full triangle in this order, diagonal last in each row, already is the packed layout, so the
  // values pass on unchanged: 6 triplets for n = 3. The limit on n keeps n * (n + 1) within 64
  // bits.
  if (n <= 3000000000LL && count == n * (n + 1) / 2) {
    eht_add(errh, "the matrix read from " + s.name + " was in a format designed for a SPARSE inverse " +
                      "but is evidently DENSE",
            etype_note);
    s.mtype = etype_continuation;
    Array1<double> v = std::move(r.values);
    create_dense(errh, s, entry, n, r.ldet, v, s.name);
    return true;
  }
  double ldet = r.ldet;
  // One array holds both parts of the index: n row starts first, then the column of each stored
  // value.
  Array1<i64> index;
  if (!index.try_allocate(1, n + count, 0)) {
    eht_add_alloc_fail(errh, n + count);
    return true;
  }
  // A row start is the number of values before that row. For (1,1), (2,1), (2,2), (3,3) the starts
  // are 0, 1, 3 and the columns 1, 1, 2, 3. The loop relies on the order checked above, which
  // gives every row at least its diagonal.
  for (i64 k = 1, row = 0; k <= count; ++k) {
    while (row < r.rows(k)) index(++row) = k - 1;
    index(n + k) = r.columns(k);
  }
  if (std::fabs(ldet) < 1e-20 || ldet == giv_ldet_missing) {
    double logdet = 0.0;
    i64 sing = 0, neg = 0;
    g5vld7(errh, {.n = n, .values = r.values.data(), .row_starts = index.data(), .columns = index.data() + n,
                  .logdet = logdet, .n_singular = sing, .n_negative = neg});
    if (errh.terminate) return true;
    // With no groups declared and no negative pivots, the singular pivots themselves become the
    // number of groups, and the test below then passes.
    if (neg == 0 && sing > 0 && s.groups < 1) {
      s.groups = sing;
      say(errh, "Because of singularities in GIV matrix the number of fixed degrees of freedom incorporated into it "
                "has been set to " +
                    std::to_string(sing),
          s.mtype);
    }
    // Singular and negative pivots together are tolerated only up to the number of groups. With 2
    // groups, 2 singular pivots pass and a third is an error.
    if (s.groups < sing + neg) {
      eht_add(errh, {.message = "GIV matrix not positive definite, it has " + std::to_string(sing) +
                                " singular pivots and " + std::to_string(neg) + " negative pivots",
                     .etype = etype_error,
                     .terminate = true});
      return true;
    }
    // When the result is exactly zero the value is rebuilt from averages, as if all pairs had the
    // same correlation a. For diagonals 2, 2 and covariance 1, a is 0.5 and the sum is log 0.5 +
    // log 1.5 + log 4 = log 3, the logarithm of the true determinant.
    if (logdet == 0.0 && n > 1 && sum_diag != 0.0) {
      const double nn = static_cast<double>(n);
      const double a = 2.0 * (sum_abs - sum_diag) / (nn * (nn - 1.0)) / (sum_diag / nn);
      logdet = (nn - 1.0) * std::log(std::fabs(1.0 - a)) + std::log(std::fabs(1.0 + (nn - 1.0) * a)) + sum_log;
    }
    ldet = -logdet;
  }
  Array1<double> v = std::move(r.values);
  amtx_create(errh, entry, storage_sparse,
              {.nrow = n, .nnz = count, .size2 = s.groups, .ldet = ldet, .values = &v, .indices = &index,
               .move = true});
  if (errh.terminate) return true;
  say(errh, "inverse G structure of " + std::to_string(n) + " rows having " + std::to_string(count) +
                " non zero cells read from " + s.name,
      s.mtype);
  return true;
}

void already_inverse_dense(Error_handler& errh, Getgiv_settings& s, Ainv_mtx& entry, Giv_read& r) {
  Frame frame(errh, "L_GETGIV_ALREADY_INVERSE_DENSE");
  // The reader is told the requested kind through r and may change it, so the tests after the call
  // look at r.kind and not at s.kind.
  r.kind = s.kind;
  if (s.from_dataset()) {
    r.ldet = s.ldet;
    l_copy_dense_from_udstore(errh, s, r);
    if (errh.terminate) return;
    // A column whose length is not n(n+1)/2 comes back as a diagonal. Five values, for example,
    // fill no triangle, and they are refused because a packed matrix was asked for.
    if (r.diagonal) {
      eht_add(errh, {.message = "was not expecting a diagonal matrix for " + s.name, .etype = etype_error,
                     .terminate = true});
      return;
    }
  } else {
    l_getgiv_read_dense_giv(errh, s.ldet, s.skip, s.name, r);
  }
  // When a GRM was opened instead, nothing is built here. The caller sees r.alternative and
  // switches to the inversion road.
  if (errh.terminate || r.alternative || r.kind == giv_kind_auto) return;
  if (r.groups > 0) s.groups = r.groups;
  const i64 n = r.order;
  Array1<double> v = std::move(r.values);
  create_dense(errh, s, entry, n, r.ldet, v, s.name);
}

// Expects values to be a packed lower triangle of order n and gives the array away to the entry.
// Both roads for a given inverse end here when the matrix is dense.
void create_dense(Error_handler& errh, Getgiv_settings& s, Ainv_mtx& entry, i64 n, double ldet,
                  Array1<double>& values, std::string_view from) {
  Frame frame(errh, "L_GETGIV_CREATE_INVERSE_DENSE");
  amtx_reset(entry);
  if (n < 1) {
    eht_add(errh, {.message = "no values read from " + std::string(from), .etype = etype_error, .terminate = true});
    return;
  }
  Matdis_result c;
  // Under the label " inverse" the check only reads the values, so what is stored below is what
  // was read.
  l_matdis(errh, values, " inverse", c, n, s.added, s.mtype);
  if (errh.terminate) return;
  if (c.smallest < static_cast<double>(0.2F) * c.largest) {
    const double nn = static_cast<double>(n);
    const double percent = n > 1 ? static_cast<double>(c.zero_tenths) / 10.0 : 0.0;
    say(errh, "Min Mean Max of diag(inverse(" + s.name + ")) is " +
                  fformat("(3g14.6)", {c.smallest, c.mean, c.largest}) + ", Average Covariance: " +
                  fformat("(g14.6)", {c.average_covariance}) + "; " + fformat("(f5.1)", {percent}) +
                  "% of covariances are zero",
        s.mtype);
    (void)nn;
  }
  if (c.problems > 0 && s.mode == giv_mode_default) {
    say(errh, std::to_string(c.zeros) + " zero and " + std::to_string(c.problems - c.zeros) +
                  " negative diagonal elements have been detected in this inverse",
        s.mtype);
  }
  // The log-determinant is computed whatever the order: leaving it out
  // would shift the likelihood by a constant that the user cannot see.
  if (ldet == 0.0 || ldet == giv_ldet_missing) {
    double logdet = 0.0;
    i64 info = 0;
    // The flag is true here and false in l_getgiv_invert, where the array is used as the inverse
    // afterwards. Here the array goes into the entry as the inverse already given, and only its
    // log-determinant is wanted.
    smilm(errh, values, n, logdet, true, info);
    if (errh.terminate) return;
    if (info != 0) {
      eht_add(errh, {.message = "the GRM matrix is not positive definite", .etype = etype_error, .terminate = true});
      return;
    }
    // The sign turns because the matrix factored is the inverse, while the entry keeps log|G|.
    ldet = -logdet;
  }
  amtx_create(errh, entry, storage_dense, {.nrow = n, .size2 = s.groups, .ldet = ldet, .values = &values,
                                           .move = true});
  if (errh.terminate) return;
  say(errh, "inverse G structure of " + std::to_string(n) + " rows obtained from " +
                std::string(without_surrounding_blanks(from)),
      s.mtype);
}

// Tries the sparse reader first when the kind is open, then the dense one with the kind that the
// first attempt found. It may end without an entry but with s.invert set, which getgiv must test
// afterwards.
void already_inverse(Error_handler& errh, Getgiv_settings& s, Ainv_mtx& entry) {
  Frame frame(errh, "L_GETGIV_ALREADY_INVERSE");
  amtx_reset(entry);
  Giv_read r;
  if (s.kind == giv_kind_auto) {
    if (already_inverse_sparse(errh, s, entry, r)) return;
    if (errh.terminate) return;
    if (r.alternative) {
      s.invert = true;
      s.save_mode = r.save_mode;
      return;
    }
  }
  if (s.kind != giv_kind_auto && !s.invert) {
    // A fresh result keeps anything left by the sparse attempt out of the dense read.
    Giv_read d;
    already_inverse_dense(errh, s, entry, d);
    if (!errh.terminate && d.alternative) {
      s.invert = true;
      s.save_mode = d.save_mode;
    }
  }
}

}  // namespace

// Settles the name and source, then the qualifiers, then takes one or both roads. Errors are left
// on the handler, and the two counters behind the references in a move on only when no terminate
// flag is set.
void getgiv(Error_handler& errh, Json_context& json, const Getgiv_args& a) {
  Frame frame(errh, "GETGIV");
  amtx_reset(a.entry);
  Getgiv_settings s;
  s.grm_number = a.grm_number;
  s.write_folder = std::string(a.write_folder);
  s.write_files = a.write_files;
  const Json_value* name = member(a.node, "name");
  if (name != nullptr && name->kind() == Json_kind::string) s.name = name->string();
  const Json_value* type = member(a.node, "type");
  if (type != nullptr && type->kind() == Json_kind::string && type->string() == "ft_data") {
    if (a.datasets == nullptr) {
      eht_add(errh, {.message = "no host datasets to take " + s.name + " from", .etype = etype_error,
                     .terminate = true});
    } else {
      s.datasets = a.datasets;
      // The labelled matrix is tried first and a plain variable second. A false return can also
      // mean an error, so the flag is tested before the second search.
      if (!l_find_labelled_matrix(errh, a.node, s) && !errh.terminate)
        udst_find_var(*a.datasets, errh, s.name, s.dataset, s.variable);
    }
    if (errh.terminate) {
      a.entry.name = s.name;
      return;
    }
    // A dataset has no file extension to judge by, so it is taken as an inverse unless "invert"
    // says otherwise in read_settings.
    s.invert = false;
  } else {
    std::string extension;
    split_file_path(s.name, nullptr, nullptr, &extension);
    s.invert = is_grm_extension(extension);
    say(errh, "GRM " + std::to_string(a.grm_number) + ": " + std::string(without_surrounding_blanks(s.name)),
        s.mtype);
  }
  if (read_settings(errh, a.node, s)) {
    // A labelled square dataset is always read whole, as a dense matrix.
    if (s.square_order > 0) s.kind = s.square_order;
    // The two roads are separate tests and not an else, because already_inverse can set s.invert
    // when it meets a GRM.
    if (!s.invert) already_inverse(errh, s, a.entry);
    if (!errh.terminate && s.invert) {
      // A G-inverse found missing and replaced by its GRM: the GRM is read
      // by its own name from here on, and its inverse saved under the
      // G-inverse's name in the job's file root.
      l_getgiv_invert(errh, s, a.entry);
    }
    if (!errh.terminate) {
      a.relationship_count += 1;
      a.grm_number += 1;
      if (a.entry.size2 > 0) say(errh, "genetic fixed groups declared in GIV matrix", s.mtype);
    }
  }
  a.entry.name = s.name;
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
