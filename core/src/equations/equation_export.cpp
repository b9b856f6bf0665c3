// The equation export files (see equation_export.hpp). One writer per file
// keeps the unit and the first failure of a write, so a file cut short by a
// failing write is reported, never taken as written.
#include "equations/equation_export.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Index fields are 8 characters wide, and the items must come in this order: equation, equation,
// value. The text writers below share these two formats, so a change here alters the dense and the
// sparse lines alike.
constexpr std::string_view pair_line = "(2i8, d32.16)";
constexpr std::string_view value_line = "(d32.16)";

// One open export file.
class Export_file {
 public:
  // On a failed open unit_ becomes 0, which turns every later write and the closing into a no-op;
  // the caller learns of it only from the terminate flag, hence the test after each construction.
  // An existing file of that name is replaced. The handler is held by reference and must outlive
  // this object.
  Export_file(Error_handler& errh, std::string path, bool formatted, std::string_view shown)
      : errh_(errh), path_(std::move(path)) {
    const std::int64_t rc = fu_open_new_unit(
        unit_, {.file = path_, .status = "replace", .form = formatted ? "formatted" : "unformatted"});
    if (rc != fu_ok) {
      unit_ = 0;
      eht_add(errh_, Eht_add_args{.message = "unable to open file " + std::string(shown.empty() ? path_ : shown),
                                  .etype = etype_error, .terminate = true});
    }
  }
  // A binary file opened by the shared opener (root, "_", name, ".bin").
  Export_file(Error_handler& errh, std::string_view root, std::string_view name) : errh_(errh) {
    // Kept for the message of a failed write; openbin gets root and name separately. A root of
    // "run1  " with the name CPMAT gives "run1_CPMAT.bin".
    path_ = std::string(without_trailing_blanks(root)) + "_" + std::string(name) + ".bin";
    std::int32_t unit = 0;
    openbin(errh_, name, root, std::nullopt, &unit);
    if (!errh_.terminate) unit_ = unit;
  }
  ~Export_file() {
    // Closing is checked like a write, since data still buffered may fail to reach the disk only
    // then. The error therefore lands in the handler when the object leaves its scope, not before.
    if (unit_ != 0 && fu_close(unit_) != fu_ok) fail();
  }
  Export_file(const Export_file&) = delete;
  Export_file& operator=(const Export_file&) = delete;

  bool open() const { return unit_ != 0; }
  void line(std::string_view format, const std::vector<Fortran_value>& items) {
    if (unit_ != 0 && fu_write_formatted(unit_, format, items) != fu_ok) fail();
  }
  void record(const Fu_record_builder& r) {
    // After a first failure unit_ is 0, so the callers' loops may run to their end without testing
    // anything; nothing more is written.
    if (unit_ != 0 && fu_write_record(unit_, r.bytes()) != fu_ok) fail();
  }

 private:
  void fail() {
    // Only the first failure is reported. The unit is then closed and zeroed, so the destructor
    // does not close it a second time.
    if (!failed_)
      eht_add(errh_, Eht_add_args{.message = "unable to write file " + path_, .etype = etype_error, .terminate = true});
    failed_ = true;
    fu_close(unit_);
    unit_ = 0;
  }
  Error_handler& errh_;
  std::string path_;
  std::int32_t unit_ = 0;
  bool failed_ = false;
};

// Subtracting neqd takes out the first column of the dense triangle, which holds y'y and the
// right-hand sides. With neqd = 3 the triangle has 6 elements and 3 remain: (2,2), (3,2) and
// (3,3).
i64 nonzero_count(const Sparse_mtx_llist& store, i64 neqd) { return store.LX + packed_size(neqd) - neqd; }

// Records of at most 1000 (index, value) pairs, each led by its pair count.
void pair_records(Export_file& f, const std::vector<std::pair<i64, double>>& pairs) {
  // 2500 pairs make records of 1000, 1000 and 500; an empty list makes no record at all, so a
  // caller that needs one for an empty equation must write it itself.
  for (std::size_t start = 0; start < pairs.size(); start += export_record_items) {
    const std::size_t end = std::min(pairs.size(), start + static_cast<std::size_t>(export_record_items));
    Fu_record_builder r;
    r.put_i64(static_cast<i64>(end - start));
    for (std::size_t k = start; k < end; ++k) {
      r.put_i64(pairs[k].first);
      r.put_f64(pairs[k].second);
    }
    f.record(r);
  }
}

// A vector of reals or integers, export_record_items to a record.
template <typename T>
void item_records(Export_file& f, const std::vector<T>& values) {
  // Unlike the pair records these carry no count: a reader has to take the total from the sizes in
  // the head of the matrix file.
  for (std::size_t start = 0; start < values.size(); start += export_record_items) {
    const std::size_t end = std::min(values.size(), start + static_cast<std::size_t>(export_record_items));
    Fu_record_builder r;
    for (std::size_t k = start; k < end; ++k) {
      if constexpr (std::is_same_v<T, double>) {
        r.put_f64(values[k]);
      } else {
        r.put_i64(values[k]);
      }
    }
    f.record(r);
  }
}

// The dense block in the text files: right-hand sides and the lower triangle.
void dense_text(Export_file& mat, Export_file& rhs, const Array1<double>& x, i64 neqd) {
  // Row 1 is the response, whose single element the callers write before this, so rows start at 2
  // and every index is written one lower. With neqd = 3 the matrix lines are (1,1), (2,1) and
  // (2,2); with neqd = 1 there are none.
  for (i64 i = 2; i <= neqd; ++i) {
    rhs.line(value_line, {x(packed_lower(i, 1))});
    for (i64 j = 2; j <= i; ++j) mat.line(pair_line, {i - 1, j - 1, x(packed_lower(i, j))});
  }
}

// The dense block in the unformatted files: one record per equation.
void dense_records(Export_file& mat, const Array1<double>& x, i64 neqd) {
  for (i64 i = 2; i <= neqd; ++i) {
    Fu_record_builder r;
    // This number is the equation and also the count of pairs that follow, as row i has i - 1 of
    // them: for i = 3 the record is 2, then the pairs for columns 1 and 2.
    r.put_i64(i - 1);
    for (i64 j = 2; j <= i; ++j) {
      r.put_i64(j - 1);
      r.put_f64(x(packed_lower(i, j)));
    }
    mat.record(r);
  }
}

// The heads of the unformatted matrix and right-hand-side files: the sizes,
// y'R^-1 y, then the dense rows.
void binary_heads(Export_file& mat, Export_file& xy, const Array1<double>& x, i64 neqd, i64 F, i64 nnz) {
  Fu_record_builder head;
  head.put_i64(neqd - 1);
  head.put_i64(F - 1);
  head.put_i64(nnz);
  mat.record(head);
  Fu_record_builder first;
  first.put_f64(x(1));
  xy.record(first);
  dense_records(mat, x, neqd);
}

bool allocation_ok(Error_handler& errh, i64 n) {
  // Checks the size alone and obtains no storage. It stands before the reserve calls so that an
  // absurd size ends in the handler's allocation error; 2^40 itself still passes.
  if (n >= 0 && n <= (i64{1} << 40)) return true;
  eht_add_alloc_fail(errh, n);
  return false;
}

void order_records(Export_file& f, const Array2<i64>& eqorder, i64 neq) {
  std::vector<i64> order;
  // The max keeps neq = 0 from turning into a huge unsigned size.
  order.reserve(static_cast<std::size_t>(std::max<i64>(neq - 1, 0)));
  // Position 1, the response, is left out and the equations are renumbered to match: a row 2 of 1,
  // 3, 2, 4 is written as 2, 1, 3.
  for (i64 p = 2; p <= neq; ++p) order.push_back(eqorder(2, p) - 1);
  item_records(f, order);
}

}  // namespace

std::string export_fixed_file(std::string_view file_root, std::string_view name) {
  const std::string_view root = without_trailing_blanks(file_root);
  // Only the folder of the root is used: "out/run1" with CMAT.RCV gives "out/CMAT.RCV", and a root
  // without a slash gives the bare name. Two roots in one folder thus share the same files.
  const std::size_t slash = root.rfind('/');
  const std::string folder = slash == std::string_view::npos ? std::string() : std::string(root.substr(0, slash + 1));
  return folder + std::string(name);
}

i64 export_last_equation(const Sparse_mtx_llist& store, i64 neqd, i64 neq) {
  // Scans down from the end for an equation whose chain has a first element. With neqd = 3, neq =
  // 8 and chains only at store rows 1, 2 and 4, the result is 7; untouched equations below it
  // still count.
  for (i64 i = neq; i > neqd; --i)
    if (store.IX(2, i - neqd) > 0) return i;
  return neqd;
}

// Option 0 writes nothing, a negative one the text files, a positive one the binary files, with
// option / 10 in their names: 21 gives CMAT_2.bin.
void cwrite(Error_handler& errh, const Array1<double>& xsmd, const Sparse_mtx_llist& store, i64 neqd, i64 neq,
            i64 option, std::string_view file_root) {
  Frame frame(errh, "CWRITE");
  if (option == 0) return;
  const i64 F = export_last_equation(store, neqd, neq);
  const i64 nnz = nonzero_count(store, neqd);
  if (option < 0) {
    Export_file mat(errh, export_fixed_file(file_root, "CMAT.RCV"), true, "CMAT.RCV");
    if (errh.terminate) return;
    Export_file rhs(errh, export_fixed_file(file_root, "RHS.TXT"), true, "RHS.TXT");
    if (errh.terminate) return;
    mat.line("(i0, 3(2x,i0))", {F - 1, F - 1, nnz, i64{-1}});
    rhs.line(value_line, {xsmd(1)});
    dense_text(mat, rhs, xsmd, neqd);
    for (i64 i = neqd + 1; i <= F; ++i) {
      const i64 r = i - neqd;
      rhs.line(value_line, {store.X(r)});
      // Slot r heads the equation: X(r) is its right-hand side and IX(2, r) its first element.
      // Each element then holds its column in IX(1, k) and the next slot in IX(2, k); 0 ends the
      // chain. Elements come out in chain order.
      for (i64 k = store.IX(2, r); k > 0; k = store.IX(2, k))
        mat.line(pair_line, {i - 1, store.IX(1, k) - 1, store.X(k)});
    }
    return;
  }
  if (!allocation_ok(errh, F)) return;
  const std::string n = fformat("(I0)", {option / 10});
  Export_file mat(errh, export_fixed_file(file_root, "CMAT_" + n + ".bin"), false, {});
  if (errh.terminate) return;
  Export_file xy(errh, export_fixed_file(file_root, "CXY_" + n + ".bin"), false, {});
  if (errh.terminate) return;
  binary_heads(mat, xy, xsmd, neqd, F, nnz);
  std::vector<double> rhs;
  rhs.reserve(static_cast<std::size_t>(std::max<i64>(F - 1, 0)));
  for (i64 i = 2; i <= neqd; ++i) rhs.push_back(xsmd(packed_lower(i, 1)));
  std::vector<std::pair<i64, double>> pairs;
  for (i64 i = neqd + 1; i <= F; ++i) {
    const i64 r = i - neqd;
    rhs.push_back(store.X(r));
    if (store.IX(2, r) <= 0) {
      // An untouched equation: its diagonal 0, led by a 4-byte count.
      Fu_record_builder e;
      // Without this record the equation would vanish from the matrix file, as pair_records writes
      // nothing for an empty list. It holds 20 bytes of data, against 24 for an ordinary one-pair
      // record.
      e.put_i32(1);
      e.put_i64(i - 1);
      e.put_f64(0.0);
      mat.record(e);
      continue;
    }
    pairs.clear();
    for (i64 k = store.IX(2, r); k > 0; k = store.IX(2, k)) pairs.emplace_back(store.IX(1, k) - 1, store.X(k));
    pair_records(mat, pairs);
  }
  item_records(xy, rhs);
}

void cpwrite(Error_handler& errh, const Cpwrite_args& a) {
  Frame frame(errh, "CPWRITE");
  if (a.option == 0) return;
  const Array1<double>& x = *a.xsmd;
  const Sparse_mtx_llist& pm = *a.permuted;
  const Array1<i64>& start = *a.colstart;
  const i64 neqd = a.NEQD;
  const i64 F = export_last_equation(*a.store, neqd, a.NEQ);
  const i64 nnz = nonzero_count(*a.store, neqd);
  // Column p of the permuted matrix: first its right-hand side, then (row, value).
  auto column = [&](i64 p, i64& lo, i64& hi) {
    // Column starts are indexed from 0. With start(p-1) = 11 and start(p) = 15 the slots are 11 to
    // 14: the right-hand side at 11 and three elements. A length below 2 means no matrix element,
    // and the callers skip the column.
    lo = start(p - 1);
    hi = start(p) - 1;
    return hi - lo + 1;
  };
  if (a.option < 0) {
    Export_file mat(errh, export_fixed_file(a.file_root, "CPMAT.RCV"), true, "CPMAT.RCV");
    if (errh.terminate) return;
    Export_file rhs(errh, export_fixed_file(a.file_root, "RHSP.TXT"), true, "RHSP.TXT");
    if (errh.terminate) return;
    mat.line("(4i18)", {neqd - 1, F - 1, nnz, i64{-1}});
    rhs.line(value_line, {x(1)});
    dense_text(mat, rhs, x, neqd);
    for (i64 p = neqd + 1; p <= F; ++p) {
      i64 lo = 0, hi = 0;
      if (column(p, lo, hi) < 2) continue;
      rhs.line(value_line, {pm.X(lo)});
      for (i64 k = lo + 1; k <= hi; ++k) mat.line(pair_line, {p - 1, pm.IX(1, k) - 1, pm.X(k)});
    }
    return;
  }
  if (!allocation_ok(errh, F)) return;
  Export_file mat(errh, a.file_root, "CPMAT");
  if (errh.terminate) return;
  Export_file xy(errh, a.file_root, "CPXY");
  if (errh.terminate) return;
  binary_heads(mat, xy, x, neqd, F, nnz);
  // Zeroed in full beforehand and filled by position (p goes to p - 2), so a skipped column leaves
  // a 0 in its place and the later values do not shift.
  std::vector<double> rhs(static_cast<std::size_t>(std::max<i64>(F - 1, 0)), 0.0);
  for (i64 i = 2; i <= neqd; ++i) rhs[static_cast<std::size_t>(i - 2)] = x(packed_lower(i, 1));
  std::vector<std::pair<i64, double>> pairs;
  for (i64 p = neqd + 1; p <= F; ++p) {
    i64 lo = 0, hi = 0;
    if (column(p, lo, hi) < 2) continue;
    rhs[static_cast<std::size_t>(p - 2)] = pm.X(lo);
    pairs.clear();
    for (i64 k = lo + 1; k <= hi; ++k) pairs.emplace_back(pm.IX(1, k) - 1, pm.X(k));
    pair_records(mat, pairs);
  }
  item_records(xy, rhs);
}

void ceowrite(Error_handler& errh, std::string_view file_root, const Array2<i64>& eqorder, i64 neq) {
  Frame frame(errh, "CEOWRITE");
  Export_file f(errh, file_root, "CaEqnOrder");
  if (errh.terminate) return;
  order_records(f, eqorder, neq);
}

void cawrite(Error_handler& errh, const Cawrite_args& a) {
  Frame frame(errh, "CAWRITE");
  const Array1<double>& x = *a.xsmd;
  const Sparse_mtx_llist& fac = *a.factor;
  const Array1<i64>& coltop = *a.coltop;
  const i64 neqd = a.NEQD, neq = a.NEQ;
  {
    Export_file mat(errh, export_fixed_file(a.file_root, "CaMAT.bin"), false, {});
    if (errh.terminate) return;
    Fu_record_builder head;
    head.put_i64(neqd - 1);
    head.put_i64(neq - 1);
    head.put_i64(coltop(neq) - coltop(neqd) + packed_size(neqd));
    mat.record(head);
    for (i64 j = 2; j <= neqd; ++j) {
      Fu_record_builder r;
      r.put_i64(j - 1);
      // Here the second number is the pair count, which in a dense row equals the equation number;
      // in the sparse records below the two differ.
      r.put_i64(j - 1);
      for (i64 k = 2; k <= j; ++k) {
        r.put_i64(k - 1);
        r.put_f64(x(packed_lower(j, k)));
      }
      mat.record(r);
    }
    for (i64 i = neqd + 1; i <= neq; ++i) {
      Fu_record_builder r;
      std::vector<std::pair<i64, double>> entries;
      // coltop(i) is the last slot of column i, so the column is read from its last slot back to
      // coltop(i - 1) + 1. The pairs are gathered first because their count, known only once row 1
      // is dropped, leads them in the record.
      for (i64 k = coltop(i); k > coltop(i - 1); --k)
        if (fac.IX(1, k) >= 2) entries.emplace_back(fac.IX(1, k) - 1, fac.X(k));
      r.put_i64(i - 1);
      r.put_i64(static_cast<i64>(entries.size()));
      for (const auto& [row, v] : entries) {
        r.put_i64(row);
        r.put_f64(v);
      }
      mat.record(r);
    }
  }
  // The block above has closed the matrix file by now, so a failure on closing is seen here,
  // before the order file is opened.
  if (errh.terminate) return;
  Export_file order(errh, export_fixed_file(a.file_root, "CaEqnOrder.bin"), false, {});
  if (errh.terminate) return;
  order_records(order, *a.eqorder, neq);
}

void camat(i64 nterm, const Array1<i64>& sizes, const Array1<i64>& status, const Array1<std::string>& names,
           std::int32_t unit) {
  // 10 is the length of "Model Term", so the resize below can only pad the heading, never cut it.
  std::size_t width = 10;
  for (i64 t = 1; t <= nterm; ++t) width = std::max(width, without_trailing_blanks(names(t)).size());
  std::string head = "Model Term";
  head.resize(width, ' ');
  fu_write_list(unit, {head + " Size      First:Last"});
  const std::string format = "(1X,A" + std::to_string(width) + ",1X,3(1X,I8))";
  // Equation 1 is the response, so the terms start at 2.
  i64 first = 2;
  for (i64 t = 1; t <= nterm; ++t) {
    const i64 size = sizes(t);
    if (status(t) == 0)
      fu_write_formatted(unit, format,
                         {std::string(without_trailing_blanks(names(t))), size, first, first + size - 1});
    // Advances for unprinted terms too, which keeps later ranges right: sizes 1, 3, 2 give 2:2,
    // 3:5 and 6:7, and the last stays 6:7 when the second term is not listed.
    first += size;
  }
}

}  // namespace tarvex
