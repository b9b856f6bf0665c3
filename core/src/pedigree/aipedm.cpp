// The A-inverse method driver: the coded pedigree from the reader, a report
// of its structure, the A-inverse by the kernel with genetic groups, selfing
// and inbreeding (g5vaig), and its transfer into the known-matrix entry.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "data/aipstr.hpp"
#include "pedigree/aipeda.hpp"
#include "pedigree/ainv_kernels.hpp"
#include "pedigree/g5vaig.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Parent bits of the structure report.
constexpr i64 bit_sire = 1, bit_sire_of_sire = 2, bit_dam_of_sire = 4, bit_dam = 8, bit_sire_of_dam = 16,
              bit_dam_of_dam = 32;

// Two passes over the coded lines. The first marks the roles each identity plays as parent or
// grandparent; the second counts generations and takes their range over identities without
// offspring. The second needs parents coded before their offspring, because it reads a parent's
// finished count.
void l_pedstruct(Error_handler& errh, const Pedigree_settings& s, const Pedigree_result& r) {
  Frame frame(errh, "L_PEDSTRUCT");
  const i64 n = r.records, g = r.groups;
  // Index 0 is spare, so identity codes 1..n index these directly.
  std::vector<i64> bits(static_cast<std::size_t>(n + 1), 0), gs(static_cast<std::size_t>(n + 1), 0),
      gd(static_cast<std::size_t>(n + 1), 0);
  std::vector<char> is_parent(static_cast<std::size_t>(n + 1), 0);
  auto parent = [&](i64 k, i64 row) { return r.table(row, k); };
  // Codes 1..g are genetic groups, so stopping above g keeps group rows from giving parents of
  // their own.
  for (i64 k = n; k > g; --k) {
    const i64 m = parent(k, 2), f = parent(k, 3);
    // A parent code of 0 is unknown and 1..g is a group; neither gets a role bit, and neither is
    // looked up for grandparents.
    if (m > g) {
      bits[std::size_t(m)] |= bit_sire;
      const i64 mm = parent(m, 2), mf = parent(m, 3);
      if (mm > g) bits[std::size_t(mm)] |= bit_sire_of_sire;
      if (mf > g) bits[std::size_t(mf)] |= bit_dam_of_sire;
    }
    if (f > g) {
      bits[std::size_t(f)] |= bit_dam;
      const i64 fm = parent(f, 2), ff = parent(f, 3);
      if (fm > g) bits[std::size_t(fm)] |= bit_sire_of_dam;
      if (ff > g) bits[std::size_t(ff)] |= bit_dam_of_dam;
    }
    // This test is wider than the one for the role bits and marks groups too. That has no effect,
    // since the pass below starts at g + 1.
    if (m >= 1) is_parent[std::size_t(m)] = 1;
    if (f >= 1) is_parent[std::size_t(f)] = 1;
  }
  // The minima start at n and the maxima at 0, so any count replaces them. If there is nothing
  // above the groups, the report keeps these values and reads "n to 0".
  i64 smin = n, smax = 0, dmin = n, dmax = 0;
  for (i64 k = g + 1; k <= n; ++k) {
    const i64 m = parent(k, 2), f = parent(k, 3);
    // The count follows the sire's own sire line, and gd likewise the dam's dam line. An unknown
    // sire gives 1, and so does a group, whose count stays 0. Example: 5 has no known sire, 8 is
    // by 5 and 9 is by 8, giving 1, 2 and 3.
    gs[std::size_t(k)] = m >= 1 && m <= n ? gs[std::size_t(m)] + 1 : 1;
    gd[std::size_t(k)] = f >= 1 && f <= n ? gd[std::size_t(f)] + 1 : 1;
    // Parents have their counts set before this skip, since their offspring read them, but they
    // stay out of the reported range.
    if (is_parent[std::size_t(k)]) continue;
    smin = std::min(smin, gs[std::size_t(k)]);
    smax = std::max(smax, gs[std::size_t(k)]);
    dmin = std::min(dmin, gd[std::size_t(k)]);
    dmax = std::max(dmax, gd[std::size_t(k)]);
  }
  std::array<i64, 6> count{};
  // An identity counts once per role, however many offspring it has, and may count in several.
  // Bits 3 (sire and sire of sire) add one to count[0] and one to count[1].
  for (i64 k = g + 1; k <= n; ++k)
    for (std::size_t b = 0; b < 6; ++b)
      if (bits[std::size_t(k)] & (i64{1} << b)) ++count[b];
  const std::string sl(without_trailing_blanks(s.sire_label)), dl(without_trailing_blanks(s.dam_label));
  eht_add(errh, std::to_string(r.n) + " identities in the pedigree,", etype_note);
  eht_add(errh, "generations on " + sl + " side range " + std::to_string(smin) + " to " + std::to_string(smax),
          etype_continuation);
  eht_add(errh, "generations on " + dl + " side range " + std::to_string(dmin) + " to " + std::to_string(dmax),
          etype_continuation);
  eht_add(errh, sl + ": " + std::to_string(count[0]) + ", " + sl + "_of_" + sl + ": " + std::to_string(count[1]) +
                    ", " + dl + "_of_" + sl + ": " + std::to_string(count[2]),
          etype_continuation);
  eht_add(errh, dl + ": " + std::to_string(count[3]) + ", " + sl + "_of_" + dl + ": " + std::to_string(count[4]) +
                    ", " + dl + "_of_" + dl + ": " + std::to_string(count[5]),
          etype_continuation);
}

// The listing of a failing identity k: its known parents, then the
// identities up to it.
void failing_identity_listing(Error_handler& errh, const Pedigree_result& r, i64 k) {
  // Codes outside 1..records are passed over silently, so callers need not check the parent codes
  // or the fault position they pass.
  auto row = [&](i64 c) {
    if (c < 1 || c > r.records) return;
    eht_add(errh, "   " + pedigree_identity_text(r.dir, c) + " " + to_string_integer_i8b(c, 8) + " " +
                      to_string_integer_i8b(r.table(2, c), 8) + " " + to_string_integer_i8b(r.table(3, c), 8),
            etype_continuation);
  };
  if (k >= 1 && k <= r.records) {
    for (const i64 p : {r.table(2, k), r.table(3, k)})
      if (p > 0) row(p);
  }
  // At most five predecessors are listed before k itself: k = 10 lists 5 to 10, k = 3 lists 1 to
  // 3.
  for (i64 c = std::max<i64>(1, k - 5); c <= k; ++c) row(c);
}

// The old method: the kernel's error count becomes the status; the
// inbreeding is the diagonal of A less one.
void l_method_old(Error_handler& errh, Pedigree_result& r, Sparse_mtx_llist& store, Array1<double>& F,
                  G5vaig_args& args) {
  Frame frame(errh, "L_METHOD_OLD");
  Array1<std::pair<double, double>> pairs;
  i64 errors = 0;
  g5vain(errh, r.n, store, r.table, r.records, args.logdet, pairs, errors);
  if (errh.terminate) return;
  // The failure goes into r.status and args.fault stays untouched, so aipedm skips its listing of
  // the failing identity and reports through its closing check. F is still all zero here, and is
  // not used after a failure.
  if (errors > 0) {
    r.status = errors;
    return;
  }
  // A diagonal of 1.25 gives an inbreeding of 0.25.
  for (i64 k = 1; k <= r.n; ++k) F(k) = pairs(k).first - 1.0;
}

// This kernel has its own argument record, so the log determinant is copied back into args for
// aipedm. A fault goes to r.status instead of args.fault and is reported by aipedm's closing
// check. The terminate flag is left for aipedm to test right after the call.
void l_method_sargolzaei(Error_handler& errh, const Pedigree_settings& s, Pedigree_result& r,
                         Sparse_mtx_llist& store, Array1<double>& F, G5vaig_args& args) {
  Frame frame(errh, "L_METHOD_SARGOLZAEI");
  eht_add(errh, "using an adapted version of SARGOLZAEI, IWAISAKI & COLLEAU (2005) J. ANIM. BREED. GENET. 122: 325-331",
          etype_note);
  G5vaisic_args a{.n = r.n,
                  .second_parent_mode = s.mgs,
                  .base_inbreeding = s.fgen,
                  .ngroups = r.groups,
                  .group_offset = s.goffset};
  g5vaisic(errh, store, r.table, F, a);
  args.logdet = a.logdet;
  if (a.fault > 0) r.status = a.fault;
}

// The sex-linked inverse: the main kernel again in its sex-linked mode, the
// roles the reader left (1 male, 2 female) as the gender codes, and no
// selfing levels or second-parent coefficient.
void l_sex_linked(Error_handler& errh, Pedigree_result& r, Array1<double>& F,
                  const G5vaig_args& nrm_args) {
  const i64 n = r.n;
  Array1<i64> gender;
  if (!gender.try_allocate(1, std::max<i64>(n, 1), 0)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  // Roles are indexed by record from 1. The size test leaves the gender at 0 for identities beyond
  // the end of the role list.
  for (i64 k = 1; k <= n && std::size_t(k) < r.role.size(); ++k) gender(k) = r.role[std::size_t(k)];
  // F still holds the result of the main run. It can be cleared here because aipedm has already
  // copied it to r.inbreeding; calling this earlier would lose those values.
  for (i64 k = 0; k <= n; ++k) F(k) = 0.0;
  // Working on a copy keeps the caller's settings and results unchanged while the sex-linked ones
  // are set.
  G5vaig_args args = nrm_args;
  args.sex_linked = true;
  args.selfing_levels = false;
  args.second_parent_coefficient = 0.0;
  args.gender = &gender;
  args.ngroups = r.groups;
  Sparse_mtx_llist store;
  g5vaig(errh, store, r.table, F, args);
  if (errh.terminate) return;
  // With more than one group the error here terminates. Otherwise the status carries the failure,
  // and aipedm's closing check ends the stage.
  if (args.fault > 0) {
    if (r.groups > 1)
      eht_add(errh, {.message = "unable to form S-Inverse from predigree", .etype = etype_error, .terminate = true});
    failing_identity_listing(errh, r, args.fault);
    r.status = args.fault;
    return;
  }
  if (!r.xinbreeding.try_allocate(1, std::max<i64>(n, 1), 0.0)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  for (i64 j = 1; j <= n; ++j) r.xinbreeding(j) = F(j) < 1e-9 ? 0.0 : F(j);
  g5vaip(errh, r.xlinked, store, n);
  if (errh.terminate) return;
  // These fields are set after g5vaip because it resets the entry before filling it.
  r.xlinked.name = "X-linked R M";
  r.xlinked.ldet = args.logdet;
  r.xlinked.size2 = r.groups;
}

// Besides the additive inverse in store, the kernel is handed r.dominance for the dominance
// matrices. The settings are not const here because "reduce" is switched off, which makes aipedm
// skip its later reduction step.
void l_method_korvane(Error_handler& errh, Pedigree_settings& s, Pedigree_result& r, Sparse_mtx_llist& store,
                      Array1<double>& F, G5vaig_args& args) {
  Frame frame(errh, "L_METHOD_KORVANE");
  eht_add(errh, "using an adapted version of Additive plus Dominance Method", etype_note);
  if (s.reduce) {
    eht_add(errh, "reducing the inverse relationship matrix not implemented for", etype_notice);
    eht_add(errh, "the Korvane method. No reduction will therefore be done", etype_continuation);
    s.reduce = false;
  }
  // F goes in holding the selfing levels and comes out as the inbreeding; .supplied tells the
  // kernel whether the levels were given.
  if (s.fgen_given)
    for (i64 k = 1; k <= r.n; ++k) F(k) = r.level[static_cast<std::size_t>(k)];
  G5vvodped_args a{.n = r.n, .second_parent_mode = s.mgs, .mode = s.dom, .supplied = s.fgen_given};
  g5vvodped(errh, store, r.table, F, a, r.dominance);
  args.logdet = a.logdet;
  if (a.status > 0) r.status = a.status;
}

}  // namespace

// Code 0, the unknown parent, and any code beyond the directory give "0". Integer identities are
// read straight from the directory; other kinds are decoded by aipstr, whose text is cut to its
// reported length and trimmed.
std::string pedigree_identity_text(const Identifier_directory& dir, i64 code) {
  if (code < 1 || code > dir.nid) return "0";
  if (dir.kind == identifier_kind_integer) return std::to_string(dir.idir(code));
  const Aipstr_result t = aipstr(dir.idir, code, dir.kind, dir.nid, dir.maxid);
  return std::string(without_surrounding_blanks(std::string_view(t.text).substr(0, std::size_t(t.length))));
}

void g5vaip(Error_handler& errh, Ainv_mtx& entry, const Sparse_mtx_llist& store, i64 n) {
  amtx_reset(entry);
  Frame frame(errh, "G5VAIP");
  const i64 used = store.LX;
  Array1<double> values;
  Array1<i64> index;
  // The index holds n row offsets followed by one column number per element. For row 1 with column
  // 1 and row 2 with columns 1 and 2, n = 2 and used = 3, and the index is 0, 1, 1, 1, 2.
  if (!values.try_allocate(1, std::max<i64>(used, 1), 0.0) || !index.try_allocate(1, std::max<i64>(n + used, 1), 0)) {
    eht_add_alloc_fail(errh, n + 2 * used);
    return;
  }
  i64 copied = 0;
  for (i64 k = 1; k <= n; ++k) {
    index(k) = copied;
    // Element k heads the chain of row k, IX(2, e) links to the next element and 0 ends it.
    // Elements are copied in chain order, so the column order comes from the store. The test on
    // copied keeps writes inside both arrays.
    for (i64 e = k; e > 0 && copied < used; e = store.IX(2, e)) {
      ++copied;
      values(copied) = store.X(e);
      index(n + copied) = store.IX(1, e);
    }
  }
  // The loop cannot pass used, so a difference means the chains reached fewer elements than the
  // store holds.
  if (copied != used) {
    eht_add(errh, {.message = "unexpected value for NNZ: observed = " + std::to_string(copied) +
                              ", expected = " + std::to_string(used),
                   .etype = etype_internal, .terminate = true});
    return;
  }
  amtx_create(errh, entry, storage_sparse,
              {.nrow = n, .nnz = used, .values = &values, .indices = &index, .move = true});
}

void aipedm(Error_handler& errh, const Communication& comm, std::int32_t unit, Pedigree_settings& s,
            std::string_view file_root, Ainv_mtx& entry, Pedigree_result& r) {
  Frame frame(errh, "AIPEDM");
  l_aipedm_setup_ped(errh, comm, unit, s, file_root, r);
  if (errh.terminate) return;
  const i64 n = r.n;
  // A pedigree without identities and with status 0 skips all of this, leaving entry unfilled and
  // giving no message.
  if (r.status == 0 && n > 0) {
    l_pedstruct(errh, s, r);
    if (errh.terminate) return;

    Array1<double> F;
    if (!F.try_allocate(0, n, 0.0)) {
      eht_add_alloc_fail(errh, n + 1);
      return;
    }
    Sparse_mtx_llist store;
    // This record also brings results back: the log determinant, the fault and the group count.
    // Methods that do not set the group count leave the reader's value in it.
    G5vaig_args args{.n = n,
                     .selfing = s.self,
                     .second_parent_mode = s.mgs,
                     .inbred_lines = s.inbred,
                     .inbred_value = s.fgen,
                     .sex_linked = false,
                     .selfing_levels = s.fgen_given,
                     .second_parent_coefficient = s.bee,
                     .group_offset = s.goffset,
                     .ngroups = r.groups};
    // The choice rests on the method in the reader's result, not the one in the settings. Codes up
    // to 1 take the old method, 4 and 5 their own, and the rest, 3 among them, the main kernel.
    if (r.method <= ped_method_plain) {
      l_method_old(errh, r, store, F, args);
    } else if (r.method == ped_method_sargolzaei) {
      l_method_sargolzaei(errh, s, r, store, F, args);
    } else if (r.method == ped_method_dominance) {
      l_method_korvane(errh, s, r, store, F, args);
    } else {
      if (s.fgen_given)
        for (i64 k = 1; k <= n; ++k) F(k) = r.level[static_cast<std::size_t>(k)];
      eht_add(errh, "using an adapted version of Meuwissen & Luo GSE 1992 305-313:", etype_note);
      g5vaig(errh, store, r.table, F, args);
    }
    if (errh.terminate) return;
    if (r.status > 0) {
      // The kernel listed the pedigree's faults; the status reports them below.
    } else if (args.fault > 0) {
      if (r.groups > 1) {
        eht_add(errh, {.message = "Unable to form A-inverse from pedigree, maybe some parents are not assigned to a "
                                  "genetic group",
                       .etype = etype_error, .terminate = true});
      }
      if (s.inbred) {
        eht_add(errh, {.message = "Unable to form A-inverse from pedigree, selfing of INBRED lines is not allowed",
                       .etype = etype_error, .terminate = true});
      }
      failing_identity_listing(errh, r, args.fault);
      eht_add(errh, {.message = "failed processing pedigree at about line " + std::to_string(args.fault) + " of " +
                                std::to_string(n),
                     .etype = etype_error, .terminate = true});
      // There is no return here, so the closing check adds its own message to those above.
      r.status = args.fault;
    } else {
      r.groups = args.ngroups;
      r.logdet = args.logdet;
      if (!r.inbreeding.try_allocate(1, n, 0.0)) {
        eht_add_alloc_fail(errh, n);
        return;
      }
      // Values below 1e-9, negative ones included, are stored as exactly 0. This must precede the
      // reduction, which renumbers r.inbreeding.
      for (i64 j = 1; j <= n; ++j) r.inbreeding(j) = F(j) < 1e-9 ? 0.0 : F(j);
      g5vaip(errh, entry, store, n);
      if (errh.terminate) return;
      entry.name = "NRM";
      entry.ldet = args.logdet;
      entry.size2 = s.goffset <= 0.0 ? r.groups : 0;
      r.nnz = entry.nnz;
      // The note gives the inverse of the offset: 0.1 is reported as a ratio of 10.
      if (s.goffset > 0.0) {
        eht_add(errh, "GRV, the ratio of Groups variance (Vg) to Additive variance (Va) is set at " +
                          to_string_real_wp(1.0 / s.goffset, std::nullopt, true) +
                          " being the inverse of the !Goffset argument",
                etype_note);
        eht_add(errh, "a large value may bias the Va down so start with a value of 1but test other values (say 10, "
                      "0.1) to maximize the REML likelihood",
                etype_continuation);
      }
      if (s.reduce) {
        l_reduce_pedigree(errh, s, r, entry);
        if (errh.terminate) return;
      }
      // This comes last of the matrix steps because it overwrites F.
      if (s.xlinkr) {
        l_sex_linked(errh, r, F, args);
        if (errh.terminate) return;
      }
      if (r.kind > identifier_kind_long_integer) {
        if (n < 3) eht_add(errh, "an ALPHA pedigree must contain more than 2 individuals", etype_note);
      }
    }
  }
  // Failures of the reader and of the kernels meet here. Any positive status other than 300 is
  // shown as the number of an individual.
  if (r.status == ped_status_out_of_order) {
    eht_add(errh, {.message = "pedigree is conflicted or out of order", .etype = etype_error, .terminate = true});
  } else if (r.status > 0) {
    eht_add(errh, {.message = "error processing pedigree for individual " + std::to_string(r.status) + " of " +
                              std::to_string(n),
                   .etype = etype_error, .terminate = true});
    eht_add(errh, "try verifying the pedigree file", etype_continuation);
  }
}

}  // namespace tarvex
