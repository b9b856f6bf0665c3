// The pedigree stage's files: the binary cache of the whole result and the
// text files for inspection and for reuse as G-inverse files, written in one
// pass over the rows of the A-inverse (stored in row order, so nothing needs
// sorting).
#include <string>
#include <vector>

#include "alloc_failure.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numerics/read_write_to_file_utils.hpp"
#include "pedigree/aipeda.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// One text file opened for writing (replaced), closed on leaving.
struct Text_file {
  std::int32_t unit = -1;
  bool open = false;
  // A failed open leaves `open` false and adds a terminating error; the object still exists, and
  // `put` and the destructor then do nothing with it.
  Text_file(Error_handler& errh, const std::string& name) {
    open = fu_open_new_unit(unit, {.file = name, .status = "replace", .form = "formatted", .action = "write"}) == fu_ok;
    if (!open) {
      eht_add(errh, {.message = "unable to open " + name + " for writing", .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
    }
  }
  ~Text_file() {
    if (open) fu_close(unit);
  }
  // A copy would hold the same unit and close it a second time, so copying is barred; the writer
  // below therefore builds its files in place with `emplace`.
  Text_file(const Text_file&) = delete;
  Text_file& operator=(const Text_file&) = delete;
  void put(Error_handler& errh, const std::string& line) {
    if (open && fu_write_text(unit, line) != fu_ok) {
      eht_add(errh, {.message = "error writing a pedigree result file", .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
      // Clearing the flag makes later calls for this file return at once, so a failed write is
      // reported once rather than for each remaining row.
      open = false;
    }
  }
};

}  // namespace

// The items go out in a fixed sequence: scalars, directory, then matrices. A reader has to take
// them in the same order, so a change here needs a matching change there.
void l_aipeda_write_pedigree_info_to_file(Error_handler& errh, std::int32_t unit, const Pedigree_settings& s,
                                          const Pedigree_result& r, const Ainv_mtxs& store, i64 known_in_use,
                                          i64 version, bool& success) {
  Frame frame(errh, "L_AIPEDA_WRITE_PEDIGREE_INFO_TO_FILE");
  i64 status = 0;
  // Each call writes its list as one integer vector, copied first into an array that counts from
  // 1.
  auto ints = [&](std::initializer_list<i64> v) {
    Array1<i64> a = Array1<i64>::sized(static_cast<i64>(v.size()));
    i64 k = 1;
    for (const i64 x : v) a(k++) = x;
    write_integer_vector(status, unit, true, a);
  };
  ints({version, r.method});
  ints({r.n, r.nnz, s.kind, r.groups});
  Array1<double> self = Array1<double>::sized(1);
  self(1) = s.self;
  write_real_wp_vector(status, unit, true, self);
  // `Rw_text` takes an address, so the text is kept in a local that lives through the call.
  const std::string name = s.name;
  write_character_scalar(status, unit, true, Rw_text{.fixed = &name});
  write_integer_vector(status, unit, true, r.dir.iorder, r.dir.nid);
  // Length of the directory in use: one word per identity for integers, two for long integers,
  // otherwise one header word per identity plus `nwords` of packed text. With 5 long integers that
  // is 10.
  const i64 words = r.dir.kind == identifier_kind_integer         ? r.dir.nid
                    : r.dir.kind == identifier_kind_long_integer ? 2 * r.dir.nid
                                                                  : r.dir.nid + r.dir.nwords;
  write_integer_vector(status, unit, true, r.dir.idir, std::min(words, r.dir.idir.size()));
  ints({2, known_in_use});
  for (i64 p = 2; p <= known_in_use && status == 0; ++p) {
    const i64 pos = p >= 1 && p <= store.nainv ? store.ainv_pos(p) : 0;
    // Numbers without a stored matrix are passed over, and nothing in the file marks the gap.
    if (pos < 1 || pos > store.mused) continue;
    amtx_write_to_file(errh, store.m(pos), status, unit, true);
  }
  success = status == 0;
  // When a terminating error is already pending, no second message is added.
  if (!success && !errh.terminate) {
    eht_add(errh, {.message = "error writing the pedigree cache ainverse.bin", .etype = etype_error, .ecode = ehc_io,
                   .terminate = true});
  }
}

// The tens of `output_mode` ask for the .aif file and its last digit picks the G-inverse files: 12
// gives .aif, _Q.giv and _Parent.ped, while 1 gives _A.giv alone.
void l_aipeda_write_diagonal_ainverse(Error_handler& errh, const Pedigree_settings& s, const Pedigree_result& r,
                                      const Ainv_mtx& entry, std::string_view output_root, const Ainv_mtx* xlinked) {
  Frame frame(errh, "L_AIPEDA_WRITE_DIAGONAL_AINVERSE");
  const std::string root(without_trailing_blanks(output_root));
  const i64 n = r.n;
  const bool aif = s.output_mode >= 10;
  const i64 giv = s.output_mode % 10;
  std::vector<char> parent;
  if (!eht_try_alloc(errh, n + 1, [&] { parent.assign(static_cast<std::size_t>(n + 1), 0); })) return;
  for (i64 k = 1; k <= r.records && k <= n; ++k)
    for (const i64 row : {i64{2}, i64{3}}) {
      // Rows 2 and 3 of the table hold the parents' numbers; 0 or a number outside 1..n marks
      // nobody.
      const i64 p = r.table(row, k);
      if (p >= 1 && p <= n) parent[static_cast<std::size_t>(p)] = 1;
    }
  // The sex-linked columns and file, when that matrix was formed.
  const bool x = s.xlinkr && xlinked != nullptr && xlinked->storage_type == storage_sparse && xlinked->nrow == n;
  std::optional<Text_file> aif_file, a_file, q_file, ped_file, b_file;
  if (aif) {
    aif_file.emplace(errh, root + ".aif");
    aif_file->put(errh, x ? "Identity          Inbreeding   XlinkInBreeding Diag_of_Ainverse  Parent/NonParent"
                          : "Identity          Inbreeding   Diag_of_Ainverse Parent/NonParent");
  }
  if (x && (giv == 1 || giv == 2)) b_file.emplace(errh, root + "_B.giv");
  if (giv == 1) {
    a_file.emplace(errh, root + "_A.giv");
    a_file->put(errh, fformat("('  !LDET ', g15.8, ' !GROUPSDF ', i4)", {entry.ldet, entry.size2}));
  }
  if (giv == 2) {
    q_file.emplace(errh, root + "_Q.giv");
    ped_file.emplace(errh, root + "_Parent.ped");
  }
  // Open failures are tested here once for all files; the header lines above are harmless before
  // it because `put` ignores an unopened file.
  if (errh.terminate) return;
  const bool integers = r.dir.kind == identifier_kind_integer;
  auto text_of = [&](i64 c) { return pedigree_identity_text(r.dir, c); };
  for (i64 k = 1; k <= n && !errh.terminate; ++k) {
    // The first `groups` rows count as parents even when no record names them.
    const bool is_parent = k <= r.groups || parent[static_cast<std::size_t>(k)] != 0;
    // The flag is a 12-character text: left-aligned, blank-padded.
    std::string flag = is_parent ? "Parent" : "NonParent";
    flag.resize(12, ' ');
    // `lainv(k)` is the number of elements before row k. With starts 0, 1, 3 and nnz 6, row 2 is
    // elements 2 to 3, and row 3, having no next start, ends at nnz.
    const i64 first = entry.lainv(k) + 1;
    const i64 last = k < n ? entry.lainv(k + 1) : entry.nnz;
    double d = 0.0;
    for (i64 e = first; e <= last; ++e) {
      // After the loop `d` is the row's last element, which is the diagonal only if columns ascend
      // within the lower triangle. An empty row leaves 0.
      d = entry.ainv(e);
      if (a_file) a_file->put(errh, fformat("(2i6, g18.10)", {k, entry.lainv(n + e), entry.ainv(e)}));
    }
    const double f = k <= r.inbreeding.ubound() ? r.inbreeding(k) : 0.0;
    if (giv == 2) {
      // Each identity goes to just one of the two files: a non-parent's diagonal to _Q.giv, a
      // parent's own pedigree line to _Parent.ped.
      if (!is_parent) {
        q_file->put(errh, integers ? fformat("(2i8, g16.8, 1x, i16)", {k, k, d, r.dir.idir(k)})
                                   : fformat("(2i8, g16.8, 1x, a)", {k, k, d, text_of(k)}));
      } else {
        const i64 m = k <= r.records ? r.table(2, k) : 0, p = k <= r.records ? r.table(3, k) : 0;
        if (integers) {
          // An unknown parent is written as 0, without reading the directory at position 0.
          ped_file->put(errh, fformat("(3i14)", {r.dir.idir(k), m > 0 ? r.dir.idir(m) : i64{0},
                                                 p > 0 ? r.dir.idir(p) : i64{0}}));
        } else {
          ped_file->put(errh, fformat("(a, 1x, a, 1x, a)", {text_of(k), text_of(m), text_of(p)}));
        }
      }
    }
    if (aif_file && x) {
      const double fx = k <= r.xinbreeding.ubound() ? r.xinbreeding(k) : 0.0;
      aif_file->put(errh, integers ? fformat("(i12, 3g13.5, 1x, a)", {r.dir.idir(k), f, fx, d, flag})
                                   : fformat("(a, 3g13.5, 1x, a)", {text_of(k), f, fx, d, flag}));
    } else if (aif_file) {
      aif_file->put(errh, integers ? fformat("(i12, 2g13.5, 1x, a)", {r.dir.idir(k), f, d, flag})
                                   : fformat("(a, 2g13.5, 1x, a)", {text_of(k), f, d, flag}));
    }
    if (b_file) {
      const i64 xf = xlinked->lainv(k) + 1, xl = k < n ? xlinked->lainv(k + 1) : xlinked->nnz;
      for (i64 e = xf; e <= xl; ++e) {
        const i64 col = xlinked->lainv(n + e);
        // Stored zeros off the diagonal are left out, but a stored diagonal is written even when
        // it is 0.
        if (xlinked->ainv(e) != 0.0 || col == k)
          b_file->put(errh, fformat("(2i6, g18.10)", {k, col, xlinked->ainv(e)}));
      }
    }
  }
}

}  // namespace tarvex
