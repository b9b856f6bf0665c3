// Applying the initial-value store to hand-made structure tables: blocks
// found per entry (and a plain term made a structure of its own), values,
// the "initial_values" list against the store, equality groups, constraint
// strings, subsection, "use", coordinates and SING, each error with its text.
#include "variance_structures/force_gamma_initial_values.hpp"
#include "string_utilities.hpp"

#include <gtest/gtest.h>

#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Factors: 1 row (4), 2 col (6), 3 ar1(row) (4), 4 us(col) (6), 5 ar1(row).us(col) (24), 6 site (3),
// 7 diag(col) (6), 8 idv(row) (4). Terms: 1 the interaction, 2 site, 3 diag(col), 4 idv(row).
struct Fit {
  // A test fills the store through entry(), may adjust the tables, calls run() once and then reads
  // t, labels and errh. All the state belongs to the fixture, so cases cannot affect one another.
  Communication comm;
  Error_handler errh;
  Factor_tables fac;
  Term_table terms;
  Variance_structure_tables t;
  Ainv_mtxs known;
  Initial_values store;
  Array1<std::string> labels;
  Json_context json;
  Json_tree root;

  // The default job is an empty object, so there is no "initial_values" list and only the store
  // supplies settings.
  Fit(const char* job = "{}") {
    ct_reset(comm, true);
    const std::vector<std::pair<std::string, i64>> f = {{"row", 4},      {"col", 6},
                                                        {"ar1(row)", 4}, {"us(col)", 6},
                                                        {"ar1(row).us(col)", 24}, {"site", 3},
                                                        {"diag(col)", 6}, {"idv(row)", 4}};
    // The factor tables need their size before names and levels can be written.
    reallocate_factor_information(errh, static_cast<i64>(f.size()), fac);
    fac.nfact = static_cast<i64>(f.size());
    for (std::size_t k = 0; k < f.size(); ++k) {
      fac.facnam.a.set(static_cast<i64>(k) + 1, f[k].first);
      fac.flevel(static_cast<i64>(k) + 1) = f[k].second;
    }
    terms.nfactp = 4;
    // Maps each term to its factor: term 1 is factor 5, the interaction, and term 4 is factor 8.
    terms.neword = Array1<i64>::from({5, 6, 7, 8});
    // The reallocation takes its length from the tables, so ngamma is set first. The structures'
    // parameters then start at position 5.
    t.ngamma = 4;
    l_reallocate_gamma_stuff(errh, t);
    for (i64 i = 1; i <= 4; ++i) {
      t.gammas(i) = gamma_missing;
      t.gcon(i) = gcon_positive;
    }
    t.gammas(2) = 0.1;  // site's own parameter
    // Structures: 1 ar1(row) (5), 2 us(col) (6..26), 3 diag(col) (27..32), 4 idv(row) (33).
    add_structure(4, 1, vclass_ar, 3, 5);
    // Order 6 unstructured takes 6 * 7 / 2 = 21 parameters, positions 6 to 26.
    add_structure(6, 21, vclass_us, 4, 5);
    add_structure(6, 6, vclass_diag, 7, 7);
    add_structure(4, 1, vclass_identity, 8, 8);
    // An entry above 10000 is 10000 times the number of structures plus the first one: 20001 is
    // two structures from number 1, 10003 is structure 3 alone. The small value 2 is the position
    // of site's own parameter.
    t.tyfact = Array1<i64>::from({20001, 2, 10003, 10004});
    root = json_parse(json, job);
  }
  // Appends a structure and its block of parameters. The tables grow before anything is written,
  // and ngamma moves last because both the first position and the loop count from its old value.
  void add_structure(i64 order, i64 np, i64 cls, i64 factor, i64 term_factor) {
    const i64 j = t.nstruc + 1;
    vst_grow_struc(errh, t, j);
    vst_grow_parameters(errh, t, np);
    t.nstruc = j;
    t.struc(struc_order, j) = order;
    t.struc(struc_nparam, j) = np;
    t.struc(struc_class, j) = cls;
    t.struc(struc_first, j) = t.ngamma + 1;
    t.struc(struc_factor, j) = factor;
    t.struc(struc_term_factor, j) = term_factor;
    for (i64 i = 1; i <= np; ++i) {
      // Values run 0.1, 0.2 and so on within each block, so a test can tell which parameter kept
      // its value.
      t.gammas(t.ngamma + i) = 0.1 * static_cast<double>(i);
      t.gcon(t.ngamma + i) = gcon_positive;
    }
    t.ngamma += np;
  }
  // The second name picks the component of an interaction, such as "ar1(row)" in
  // "ar1(row).us(col)". A term with one component gives the same name twice.
  Ivalue_data& entry(const std::string& term, const std::string& partial) {
    return store.entries(it_add(store, errh, term, partial));
  }
  void run() {
    force_gamma_initial_values(
        errh, comm, t,
        {.json = json, .job_root = root.get(), .factors = fac, .terms = terms, .known = known, .store = store,
         .labels = labels, .labeller = [](Error_handler&, const Variance_structure_tables& tt, Array1<std::string>& l) {
           // Labels are rebuilt from the current ngamma as p1, p2 and so on. The "initial_values"
           // list refers to parameters by these names.
           l = Array1<std::string>::sized(tt.ngamma);
           for (i64 i = 1; i <= tt.ngamma; ++i) l(i) = concat({"p", std::to_string(i)});
         }});
  }
  // The newest message, or an empty string when there is none. It need not be an error, as the
  // "use" test shows.
  std::string last() const { return errh.count ? errh.message(errh.count).message : std::string(); }
};

TEST(ForceGammaInitialValues, ValuesGoToTheirBlocks) {
  Fit s;
  // This reaches structure 1 only, whose single parameter is at position 5; the us(col) component
  // keeps its values.
  s.entry("ar1(row).us(col)", "ar1(row)").values = Array1<double>::from({0.6});
  s.entry("diag(col)", "diag(col)").values = Array1<double>::from({1, 2, 3, 4, 5, 6});
  s.entry("site", "site").values = Array1<double>::from({0.9});
  s.run();
  ASSERT_FALSE(s.errh.terminate) << s.last();
  EXPECT_EQ(s.t.gammas(5), 0.6);
  EXPECT_EQ(s.t.struc(struc_sharing, 1), struc_initial_values_applied);
  for (i64 i = 1; i <= 6; ++i) EXPECT_EQ(s.t.gammas(26 + i), static_cast<double>(i));
  // The plain term became a one-parameter identity structure of its own.
  EXPECT_EQ(s.t.nstruc, 5);
  // The fixture ends at 4 + 1 + 21 + 6 + 1 = 33 parameters, and the new structure for site adds
  // the 34th.
  EXPECT_EQ(s.t.ngamma, 34);
  EXPECT_EQ(s.t.gammas(34), 0.9);
  // The value has moved to position 34, so the old place is marked missing.
  EXPECT_EQ(s.t.gammas(2), gamma_missing);
  EXPECT_EQ(s.t.gtype(34), gtype_variance);
  EXPECT_EQ(s.t.struc(struc_order, 5), 3);
  EXPECT_EQ(s.t.struc(struc_first, 5), 34);
  // The entry for site changes from a parameter position, 2, to one structure starting at number
  // 5.
  EXPECT_EQ(s.t.tyfact(2), 10005);
  // The labels cover the added parameter too, so they were made after the tables grew.
  EXPECT_EQ(s.labels.size(), 34);
}

TEST(ForceGammaInitialValues, Errors) {
  struct Case {
    const char* name;
    void (*fill)(Fit&);
    const char* message;
  };
  // Each message is compared whole, spacing and spelling included, so a change of wording in the
  // code under test must be repeated here.
  const Case cases[] = {
      {"values count",
       [](Fit& s) { s.entry("idv(row)", "idv(row)").values = Array1<double>::from({1, 2, 3}); },
       "unexpected number of initial values supplied for idv(row), number expected = 1, number supplied = 3"},
      {"unknown term", [](Fit& s) { s.entry("nosuch", "nosuch").sing = true; },
       "attempting to set initial values for nosuch which is not in the model"},
      {"ps too long", [](Fit& s) { s.entry("ar1(row).us(col)", "ar1(row)").ps_constraints = "2F3P"; },
       "incorrect number of values supplied in 2F3P the parameter space constraints forar1(row) in ar1(row).us(col)"},
      {"ps letter", [](Fit& s) { s.entry("diag(col)", "diag(col)").ps_constraints = "FA"; },
       "FA is not a valid string for supplying parameter space constraints for diag(col)"},
      {"eq too long", [](Fit& s) { s.entry("idv(row)", "idv(row)").eq_constraints = "AB"; },
       "incorrect number of values supplied in AB the equality constraints foridv(row)"},
      {"eq blank inside", [](Fit& s) { s.entry("diag(col)", "diag(col)").eq_constraints = "A B"; },
       "A B is not a valid string for supplying equality constraints for diag(col)"},
      {"subsection", [](Fit& s) { s.entry("diag(col)", "diag(col)").subsection = "nosuch"; },
       "the term nosuch used when subsection for diag(col) doe not exist in the model"},
      {"use", [](Fit& s) { s.entry("diag(col)", "diag(col)").use = "nosuch"; },
       "the term nosuch used when setting error structure for diag(col) doe not exist in the model"},
      {"coord", [](Fit& s) { s.entry("diag(col)", "diag(col)").coord = Array1<double>::from({1.0}); },
       "No cordinates required for diag(col)"},
      {"sing odd", [](Fit& s) { s.entry("idv(row)", "idv(row)").sing = true; },
       "invalid number of levels for SING option, was expecting an even number, observed = 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new fixture, since a failed run leaves its messages and the terminate
    // flag behind.
    Fit s;
    c.fill(s);
    // Structure 4 is idv(row) with 4 levels, an even number that would pass. Setting 5 provokes
    // the failure, and the expected text then has to report 5.
    if (std::string(c.name) == "sing odd") s.t.struc(struc_order, 4) = 5;
    s.run();
    EXPECT_TRUE(s.errh.terminate);
    EXPECT_EQ(s.last(), std::string(c.message) == "invalid number of levels for SING option, was expecting an even "
                                                  "number, observed = 4"
                            ? "invalid number of levels for SING option, was expecting an even number, observed = 5"
                            : c.message);
  }
}

TEST(ForceGammaInitialValues, ConstraintStringsAndGroups) {
  Fit s;
  // Two letters for six parameters are accepted: F fixes position 27, and positions 28 to 32 end
  // up positive.
  s.entry("diag(col)", "diag(col)").ps_constraints = "FP";
  // Equal letters share a group: positions 6 and 8 get group 1, and 7 and 9 get group 2. Position
  // 10, past the end of the string, stays at 0, which means untied.
  s.entry("ar1(row).us(col)", "us(col)").eq_constraints = "ABAB";
  s.run();
  ASSERT_FALSE(s.errh.terminate) << s.last();
  EXPECT_EQ(s.t.gcon(27), gcon_fixed);
  for (i64 i = 28; i <= 32; ++i) EXPECT_EQ(s.t.gcon(i), gcon_positive);
  EXPECT_EQ((std::vector<i64>{s.t.ggroup(6), s.t.ggroup(7), s.t.ggroup(8), s.t.ggroup(9), s.t.ggroup(10)}),
            (std::vector<i64>{1, 2, 1, 2, 0}));

  Fit r;
  // The colon spans a range: A:D stands for A, B, C, D and gives four different groups, leaving
  // the fifth parameter at 0.
  r.entry("diag(col)", "diag(col)").eq_constraints = "A:D";
  r.entry("idv(row)", "idv(row)").ps_constraints = "U";
  r.run();
  ASSERT_FALSE(r.errh.terminate) << r.last();
  EXPECT_EQ((std::vector<i64>{r.t.ggroup(27), r.t.ggroup(28), r.t.ggroup(29), r.t.ggroup(30), r.t.ggroup(31)}),
            (std::vector<i64>{1, 2, 3, 4, 0}));
  EXPECT_EQ(r.t.gcon(33), gcon_unbounded);

  // "%" counts from 0 again: two structures tied parameter by parameter.
  Fit p;
  p.entry("diag(col)", "diag(col)").eq_constraints = "%AB";
  p.entry("ar1(row).us(col)", "us(col)").eq_constraints = "%AB";
  p.run();
  ASSERT_FALSE(p.errh.terminate) << p.last();
  // Positions 27 and 6 share group 1, and 28 and 7 share group 2, which ties the two structures
  // across their blocks.
  EXPECT_EQ(p.t.ggroup(27), 1);
  EXPECT_EQ(p.t.ggroup(28), 2);
  EXPECT_EQ(p.t.ggroup(6), 1);
  EXPECT_EQ(p.t.ggroup(7), 2);
}

TEST(ForceGammaInitialValues, ListAgainstStore) {
  // p33 is the labeller's name for the single parameter of idv(row), so the list and the store
  // entry below set the same parameter.
  Fit s(R"({"initial_values": [{"term": "p33", "value": 0.75, "constraint": "F"}]})");
  Ivalue_data& e = s.entry("idv(row)", "idv(row)");
  e.values = Array1<double>::from({0.5});
  e.ps_constraints = "U";
  s.run();
  ASSERT_FALSE(s.errh.terminate) << s.last();
  EXPECT_EQ(s.t.gammas(33), 0.75);        // the list's value wins over the store's
  EXPECT_EQ(s.t.gcon(33), gcon_unbounded);  // the store's constraint wins over the list's
}

TEST(ForceGammaInitialValues, SubsectionUseCoordinatesAndSing) {
  Fit s;
  // A subsection given as digits is taken as a number, while "NoValueSupplied" is stored as -1.
  s.entry("diag(col)", "diag(col)").subsection = "3";
  s.entry("idv(row)", "idv(row)").subsection = "NoValueSupplied";
  // us(col) has order 6. SING halves it to 3, which is why the order must be even, and 3 * 4 / 2 =
  // 6 parameters remain of the 21.
  s.entry("ar1(row).us(col)", "us(col)").sing = true;
  s.run();
  ASSERT_FALSE(s.errh.terminate) << s.last();
  EXPECT_EQ(s.t.struc(struc_subsection, 3), 3);
  EXPECT_EQ(s.t.struc(struc_subsection, 4), -1);
  EXPECT_EQ(s.t.struc(struc_formed, 2), struc_sing);
  EXPECT_EQ(s.t.struc(struc_nparam, 2), 6);
  // Positions 6 to 11 keep their values, the last being 0.6. The freed rest of the block, 12 to
  // 26, is marked missing.
  EXPECT_DOUBLE_EQ(s.t.gammas(11), 0.1 * 6.0);
  EXPECT_EQ(s.t.gammas(12), gamma_missing);
  EXPECT_EQ(s.t.gammas(26), gamma_missing);
  EXPECT_EQ(s.t.ngamma, 33);  // not the last block: the vectors keep their length

  // "use": the diagonal structure shares the unstructured block of the same order.
  Fit u;
  // Both structures have order 6. Afterwards structure 3 points at position 6 with 21 parameters
  // and gives up its own block from 27 on.
  u.entry("diag(col)", "diag(col)").use = "us(col)";
  u.run();
  ASSERT_FALSE(u.errh.terminate) << u.last();
  EXPECT_EQ(u.t.struc(struc_first, 3), 6);
  EXPECT_EQ(u.t.struc(struc_class, 3), vclass_us);
  EXPECT_EQ(u.t.struc(struc_nparam, 3), 21);
  EXPECT_EQ(u.t.gammas(27), gamma_missing);
  // The newest message only reports the sharing; the run has not terminated.
  EXPECT_EQ(u.last(), "variance structure for diag(col) equated to us(col) in ar1(row).us(col)");

  // Coordinates replace the values of the structure's coordinate vector.
  Fit c;
  const i64 pos = amtxs_register_to_ainv(c.errh, c.known, 1);
  amtx_create(c.errh, c.known.m(pos), storage_vector, {.nrow = 4, .reserve = true});
  // The structure must point at a registered vector before coordinates are accepted. diag(col) has
  // none set in the error cases above and is refused.
  c.t.struc(struc_coord_set, 4) = pos;
  c.entry("idv(row)", "idv(row)").coord = Array1<double>::from({1.0, 2.5, 4.0, 8.0});
  c.run();
  ASSERT_FALSE(c.errh.terminate) << c.last();
  EXPECT_EQ(c.known.m(pos).ainv.vec(), (std::vector<double>{1.0, 2.5, 4.0, 8.0}));
  Fit w;
  const i64 pw = amtxs_register_to_ainv(w.errh, w.known, 1);
  amtx_create(w.errh, w.known.m(pw), storage_vector, {.nrow = 4, .reserve = true});
  w.t.struc(struc_coord_set, 4) = pw;
  // Two coordinates for a vector of 4 rows must be refused, not partly copied in.
  w.entry("idv(row)", "idv(row)").coord = Array1<double>::from({1.0, 2.0});
  w.run();
  EXPECT_EQ(w.last(), "wrong number of coordinates specified for idv(row)");
}

}  // namespace
}  // namespace tarvex
