// The set-up driver on small hand-made fits: a scaled identity, a pedigree
// relationship matrix and a variance function beside the default residual;
// US x I over traits with the residual's trait structure; the refusal of a
// known matrix smaller than its term; initial values through the store; and
// one evaluation of the resulting structures with their log-determinants
// checked against LAPACK.
#include "variance_structures/big_chunk_of_aidata.hpp"

#include <gtest/gtest.h>

#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvsf.hpp"
#include "variance_structures/smtext.hpp"
#include "variance_structures/term_structures.hpp"
#include "vs_reference.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;

// A hand-made fit that keeps the driver's inputs and the tables it fills in one object, so a test
// can read t, rlevel, terms, known and errh straight after the call. Factors are added first,
// since a term or an interaction refers to them by the number factor() returns; terms come next,
// then run().
struct Fit {
  Communication comm;
  Error_handler errh;
  Factor_tables fac;
  Term_table terms;
  Array1<i64> rlevel;
  Ainv_mtxs known;
  Array1<std::string> class_names = new_variance_class_names();
  Initial_values store;
  Json_context json;
  Json_tree root;
  Array1<std::string> labels;
  Array2<double> y;
  // status starts at -1, so a later check for 0 shows that the driver set it. neq is the running
  // sum of the levels passed to term().
  i64 rscale = 0, neq = 0, status = -1;
  Variance_structure_tables t;
  // Symmetric positive definite of order 5, so its log-determinant exists. It is kept dense beside
  // the sparse copy in known, which lets a test compare against LAPACK on the same numbers.
  Full ainv = sparse_spd(5);

  Fit(i64 ntraits, i64 nrec) {
    ct_reset(comm, true);
    smtext(class_names, 12);
    root = json_parse(json, "{}");
    // One row per trait and one column per record, filled with fixed values so that runs repeat
    // exactly: trait 1 of record 1 gets 10 % 11 + 0.5 = 10.5.
    y = Array2<double>::sized(ntraits, nrec);
    for (i64 r = 1; r <= nrec; ++r)
      for (i64 i = 1; i <= ntraits; ++i) y(i, r) = static_cast<double>((r * 7 + i * 3) % 11) + 0.5 * static_cast<double>(i);
    // Known matrices: position 1 for the weights, the relationship inverse registered under number 2.
    amtxs_register_to_ainv(errh, known, 1);
    const i64 p = amtxs_register_to_ainv(errh, known, 2);
    Sparse_rows s = sparse_rows(ainv);
    amtx_create(errh, known.m(p), storage_sparse,
                {.nrow = 5, .nnz = s.values.size(), .values = &s.values, .indices = &s.index});
    // The log-determinant is marked missing, so the value checked after an evaluation cannot have
    // been handed in here.
    known.m(p).ldet = gamma_missing;
  }
  // Appends one factor and returns its number. The tables are enlarged to k before the entries at
  // k are written, and nfact moves on with them, so numbers run from 1 in the order of the calls.
  i64 factor(const std::string& name, i64 flevel, i64 nlev, Inter_row inter) {
    const i64 k = fac.nfact + 1;
    reallocate_factor_information(errh, k, fac);
    fac.nfact = k;
    fac.facnam.a.set(k, name);
    fac.flevel(k) = flevel;
    fac.nlev(k) = nlev;
    fac.facflg(k) = 1;
    set_inter_row(fac, k, inter);
    return k;
  }
  // Appends one model term for factor k. The per-term arrays and rlevel grow together, because one
  // term number indexes them all. A test that wants a negative, marked level count overwrites
  // rlevel afterwards, so neq still holds the sum of the positive counts.
  void term(i64 k, double gamma, i64 levels) {
    const i64 n = terms.nfactp + 1;
    // Replaces an array by one a single entry longer, copying entries 1 to n - 1. It is generic
    // because the arrays differ in element type. Entry n is assigned below for neword, gammas and
    // rlevel; submds keeps whatever sized() puts there.
    auto grow = [n](auto& arr) {
      using A = std::decay_t<decltype(arr)>;
      A b = A::sized(n);
      for (i64 i = 1; i < n; ++i) b(i) = arr(i);
      arr = std::move(b);
    };
    grow(terms.neword);
    grow(terms.gammas);
    grow(terms.submds);
    grow(rlevel);
    terms.nfactp = n;
    terms.neword(n) = k;
    terms.gammas(n) = gamma;
    rlevel(n) = levels;
    neq += levels;
  }
  // Calls the driver with no missing data: the record counts are all y.columns(), and the data
  // values are that times ntraits. ntraits must match the constructor's, which fixed the rows of
  // y; with 6 records and 2 traits it gives 12 values.
  void run(i64 ntraits) {
    big_chunk_of_aidata(errh, comm, t,
                        {.factors = fac, .terms = terms, .rlevel = rlevel, .known = known, .class_names = class_names,
                         .initial_values = store, .json = json, .job_root = root.get(),
                         .labels = labels, .responses = y, .n_records = y.columns(),
                         .n_records_with_data = y.columns(), .n_values_per_trait = y.columns(),
                         .n_data_values = y.columns() * ntraits, .n_traits = ntraits, .rows_formed = y.columns() * ntraits,
                         .residual_scale = rscale, .neq = neq, .neqd = 2, .n_data_fields = 6, .status = status});
  }
  // Looks for a message equal to the whole text, not just its start, so a changed word or number
  // in the driver's wording fails the check. Messages are numbered from 1.
  bool has(const std::string& text) const {
    for (i64 i = 1; i <= errh.count; ++i)
      if (errh.message(i).message == text) return true;
    return false;
  }
};

TEST(BigChunkOfAidata, IdentityKnownMatrixAndDefaultResidual) {
  Fit f(1, 12);
  const i64 mu = f.factor("mu", 1, 0, {-8, 0, 0, 0});
  const i64 site = f.factor("site", 3, 1, {3, 0, 1, 0});
  const i64 animal = f.factor("animal", 5, 1, {-1, 0, 2, 1});
  f.term(mu, 0.0, 1);
  f.term(site, f_0_1, 3);
  f.term(animal, 0.25, 5);
  f.run(1);
  // The streamed text is evaluated only when the check fails, so message(0) is not requested after
  // a run that reported nothing. The ASSERT form leaves the test before the tables of a failed run
  // are read.
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  Variance_structure_tables& t = f.t;
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(t.nsect, 1);
  EXPECT_EQ(t.nspat, 1);
  // One column for the residual and one for animal. The scaled identity of site needs none; its
  // type code and its gamma describe it.
  EXPECT_EQ(t.nstruc, 2);
  // Residual: identity over the 12 records, its variance after the term block.
  EXPECT_EQ(t.struc(struc_order, 1), 12);
  EXPECT_EQ(t.struc(struc_class, 1), vclass_identity);
  // The three terms own gammas 1 to 3, so the residual variance is parameter 4, and with no
  // further structure parameters ngamma is 4 too.
  EXPECT_EQ(t.nrsect(nrsect_variance, 1), 4);
  EXPECT_EQ(t.gammas(4), 1.0);
  // Terms: fixed, scaled identity, relationship matrix at store position 2.
  EXPECT_EQ(t.tyfact(1), 0);
  EXPECT_EQ(t.tyfact(2), 2);
  // The code is 10000 times the number of structures plus the column of the first: one structure,
  // starting at column 2.
  EXPECT_EQ(t.tyfact(3), 10002);
  EXPECT_EQ(t.struc(struc_class, 2), -2);
  EXPECT_EQ(t.struc(struc_order, 2), 5);
  // The structure's parameter is the term's own gamma, number 3, so the 0.25 given to term()
  // scales the relationship matrix directly.
  EXPECT_EQ(t.struc(struc_first, 2), 3);
  EXPECT_EQ(t.struc(struc_term_factor, 2), animal);
  EXPECT_EQ(t.ngamma, 4);
  EXPECT_EQ(t.gtype(2), gtype_gamma);
  EXPECT_EQ(t.gtype(4), gtype_variance);
  // The terms add up to 1 + 3 + 5 = 9 levels; the count reported is one fewer.
  EXPECT_TRUE(f.has("forming 8 equations: 1 dense"));

  // One evaluation: the relationship structure and the residual.
  Structure_evaluation ev;
  g5vvsf(f.errh, f.comm, t, f.known, ev, {});
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  // The store holds the inverse, so the log-determinant of the matrix itself is minus that of
  // ainv. Scaling a matrix of order 5 by 0.25 then adds 5 log(0.25).
  EXPECT_NEAR(ev.strldt(2), -lapack_logdet(f.ainv) + 5.0 * std::log(0.25), 1e-11);
  // The residual identity carries no parameter of its own (the section
  // variance scales it): gamma 1, log-determinant 0.
  EXPECT_EQ(ev.strldt(1), 0.0);
  EXPECT_DOUBLE_EQ(ev.gamdld(3), 1.0 / 0.25);
}

TEST(BigChunkOfAidata, VarianceFunctionTermAndInitialValues) {
  Fit f(1, 8);
  const i64 row = f.factor("row", 4, 1, {4, 0, 1, 0});
  const i64 ar = f.factor("ar1(row)", 4, 1, {fcode_variance_model, 1, row, 1});
  const i64 site = f.factor("site", 3, 1, {3, 0, 2, 0});
  f.term(ar, f_0_1, 4);
  f.term(site, f_0_1, 3);
  // The entry has to be in the store before run(). Its value 0.4 takes the place of the f_0_1
  // given to term(), and its "F" shows up as gcon_fixed on the same parameter.
  Ivalue_data& e = f.store.entries(it_add(f.store, f.errh, "site", "site"));
  e.values = Array1<double>::from({0.4});
  e.ps_constraints = "F";
  f.run(1);
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  Variance_structure_tables& t = f.t;
  // Residual column 1, the ar1 structure column 2, site's own identity column 3.
  EXPECT_EQ(t.tyfact(1), 10002);
  EXPECT_EQ(t.struc(struc_class, 2), vclass_ar);
  // The link is the number of the factor inside the variance function, negated.
  EXPECT_EQ(t.struc(struc_setup_link, 2), -row);
  EXPECT_EQ(t.tyfact(2), 10003);
  // Parameters 1 and 2 belong to the terms, 3 is the residual variance, 4 the ar1 correlation and
  // 5 the variance of site. Since site now takes its variance from 5, its own slot 2 is left
  // missing.
  EXPECT_EQ(t.struc(struc_first, 3), 5);
  EXPECT_EQ(t.gammas(5), 0.4);
  EXPECT_EQ(t.gcon(5), gcon_fixed);
  EXPECT_EQ(t.gammas(2), gamma_missing);
  // The correlation of the ar1 structure follows the residual variance.
  EXPECT_EQ(t.struc(struc_first, 2), 4);
  EXPECT_EQ(t.gammas(4), f_0_1);
  EXPECT_EQ(t.ngamma, 5);
}

TEST(BigChunkOfAidata, TraitsUsByIdentityAndTheResidualTraitStructure) {
  Fit f(2, 6);
  const i64 trait = f.factor("Trait", 2, 0, {-8, 0, 0, 0});
  const i64 site = f.factor("site", 3, 1, {3, 0, 1, 0});
  // The interaction names its two factors and their sizes, 2 traits by 3 sites, which gives the 6
  // levels.
  const i64 ts = f.factor("Trait.site", 6, 0, {trait, site, 2, 3});
  f.term(trait, 0.0, 2);
  f.term(ts, f_0_1, 6);
  f.run(2);
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  Variance_structure_tables& t = f.t;
  EXPECT_TRUE(f.has("assuming I x US variable structure for Residual"));
  EXPECT_TRUE(f.has("Assuming US x I variance structure for Trait.site"));
  EXPECT_EQ(t.nspat, 2);
  EXPECT_EQ(t.struc(struc_order, 1), 6);
  EXPECT_EQ(t.struc(struc_class, 2), vclass_us);
  // Two structures starting at column 3: the US matrix over traits and then the identity over
  // sites. Columns 1 and 2 belong to the residual.
  EXPECT_EQ(t.tyfact(2), 20003);
  EXPECT_EQ(t.struc(struc_class, 3), vclass_us);
  // A symmetric 2 x 2 matrix has 2 * 3 / 2 = 3 free values. The term's variances live there, so
  // its own gamma is missing.
  EXPECT_EQ(t.struc(struc_nparam, 3), 3);
  EXPECT_EQ(t.struc(struc_order, 4), 3);
  EXPECT_EQ(t.struc(struc_class, 4), vclass_identity);
  EXPECT_EQ(t.gammas(2), gamma_missing);
}

TEST(BigChunkOfAidata, KnownMatrixSmallerThanTheTermIsRefused) {
  Fit f(1, 10);
  // Seven levels against the fixture's matrix of order 5. The run has to end with an error that
  // names both sizes.
  const i64 animal = f.factor("animal", 7, 1, {-1, 0, 2, 1});
  f.term(animal, f_0_1, 7);
  f.run(1);
  EXPECT_TRUE(f.errh.terminate);
  EXPECT_TRUE(f.has("the known matrix for animal has 5 levels but the term has 7 levels"));
}

TEST(BigChunkOfAidata, RecordWeights) {
  Fit f(1, 4);
  const i64 site = f.factor("site", 3, 1, {3, 0, 1, 0});
  f.term(site, f_0_1, 3);
  const Array1<double> w = Array1<double>::from({1.0, 2.0, 0.5, 4.0});
  // Called directly because run() passes neither weights nor an initial residual variance.
  big_chunk_of_aidata(f.errh, f.comm, f.t,
                      {.factors = f.fac, .terms = f.terms, .rlevel = f.rlevel, .known = f.known,
                       .class_names = f.class_names, .initial_values = f.store, .json = f.json,
                       .job_root = f.root.get(), .labels = f.labels, .responses = f.y, .weights = &w, .n_records = 4,
                       .n_records_with_data = 4, .n_values_per_trait = 4, .n_data_values = 4, .n_traits = 1,
                       .rows_formed = 4, .residual_scale = f.rscale, .weight_column = 2, .neq = f.neq,
                       .initial_residual_variance = 2.0, .status = f.status});
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  const Ainv_mtx& e = f.known.m(1);
  EXPECT_EQ(e.storage_type, storage_diagonal);
  EXPECT_TRUE(e.is_wts);
  EXPECT_EQ(e.nrow, 4);
  // The weights are stored unchanged as the diagonal of the inverse residual matrix, in position
  // 1, which the constructor registered for them.
  EXPECT_EQ(e.ainv.vec(), w.vec());
  EXPECT_EQ(f.t.weights_position, 1);
  EXPECT_EQ(f.t.struc(struc_class, 1), vclass_weights);
  EXPECT_EQ(f.t.gcon(f.t.nrsect(nrsect_variance, 1)), gcon_fixed);
  EXPECT_EQ(f.t.gammas(f.t.nrsect(nrsect_variance, 1)), 2.0);
  // The weights enter the residual's log-determinant through the known-matrix pass.
  Structure_evaluation ev;
  // weight_total is the sum of w: 1 + 2 + 0.5 + 4 = 7.5.
  g5vvsf(f.errh, f.comm, f.t, f.known, ev, {.weight_total = 7.5});
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  // The logs of the weights sum to log(1 * 2 * 0.5 * 4) = log 4, and the sign turns because the
  // weights are the inverse. The residual variance of 2 does not enter this value or strldt(1).
  EXPECT_NEAR(ev.ainldt(1), -std::log(4.0), 1e-14);
  EXPECT_NEAR(ev.strldt(1), -std::log(4.0), 1e-14);
}

TEST(BigChunkOfAidata, OverlaidTerms) {
  {
    // A run of two marked terms closed by the term before them.
    Fit f(1, 12);
    const i64 mu = f.factor("mu", 1, 0, {-8, 0, 0, 0});
    const i64 a = f.factor("A", 6, 1, {6, 0, 1, 0});
    const i64 b = f.factor("B", 3, 1, {3, 0, 2, 0});
    const i64 c = f.factor("C", 3, 1, {3, 0, 3, 0});
    f.term(mu, 0.0, 1);
    f.term(a, f_0_1, 6);
    f.term(b, f_0_1, 3);
    f.term(c, f_0_1, 3);
    // A negative level count marks a term as an overlay. Here -3 and -3 together cancel the 6
    // levels of A.
    f.rlevel(3) = -3;
    f.rlevel(4) = -3;
    f.neq = 13;
    f.run(1);
    ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
    EXPECT_TRUE(f.has("structure B overlays A"));
    EXPECT_TRUE(f.has("structure C overlays A"));
    // A gives up its equations and the marked terms get positive counts back, leaving 1 + 0 + 3 +
    // 3 = 7 levels, again one more than the message reports.
    EXPECT_EQ(f.rlevel(2), 0);
    EXPECT_EQ(f.rlevel(3), 3);
    EXPECT_EQ(f.rlevel(4), 3);
    EXPECT_EQ(f.t.tyfact(2), -2);
    EXPECT_EQ(f.t.gammas(2), gamma_missing);
    EXPECT_TRUE(f.has("forming 6 equations: 1 dense"));
  }
  {
    // A single marked term whose levels cancel the two terms before it: it
    // is removed and the group's first term takes its variance.
    Fit f(1, 12);
    const i64 mu = f.factor("mu", 1, 0, {-8, 0, 0, 0});
    const i64 a = f.factor("A", 3, 1, {3, 0, 1, 0});
    const i64 b = f.factor("B", 4, 1, {4, 0, 2, 0});
    const i64 s = f.factor("S", 7, 1, {7, 0, 3, 0});
    f.term(mu, 0.0, 1);
    f.term(a, f_0_1, 3);
    f.term(b, f_0_1, 4);
    f.term(s, 0.3, 7);
    // A and B have 3 + 4 = 7 levels, which this one marked term cancels exactly.
    f.rlevel(4) = -7;
    f.run(1);
    ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
    EXPECT_TRUE(f.has("structure S overlays A"));
    EXPECT_TRUE(f.has("structure S overlays B"));
    EXPECT_EQ(f.terms.nfactp, 3);
    EXPECT_EQ(f.t.tyfact(2), 2);
    EXPECT_EQ(f.t.gammas(2), 0.3);  // S's variance now at the group's first term
    EXPECT_EQ(f.t.tyfact(3), -4);
    EXPECT_EQ(f.t.gammas(3), gamma_missing);
    // Four terms were present when the parameters were laid out, so the residual variance is
    // number 5 although only three terms remain.
    EXPECT_EQ(f.t.nrsect(nrsect_variance, 1), 5);  // the residual variance keeps its place after the old block
    EXPECT_EQ(f.t.gammas(5), 1.0);
  }
  {
    // The 3 levels of A cannot cancel -7 and no earlier term is left to add, so the overlay fails
    // with a message.
    Fit f(1, 12);
    const i64 a = f.factor("A", 3, 1, {3, 0, 1, 0});
    const i64 s = f.factor("S", 7, 1, {7, 0, 3, 0});
    f.term(a, f_0_1, 3);
    f.term(s, f_0_1, 7);
    f.rlevel(2) = -7;
    f.run(1);
    EXPECT_TRUE(f.has("Failed overlaying S"));
  }
}

TEST(BigChunkOfAidata, ExplicitFieldResidual) {
  // A 3 x 4 field trial in shuffled order with the residual ar1(row).ar1(col):
  // the records come back in row and column order and the two residual
  // structures evaluate to the Kronecker product of their correlations.
  const i64 nrec = 12;
  Fit f(1, nrec);
  const i64 row = f.factor("row", 3, 1, {3, 0, 0, 0});
  const i64 col = f.factor("col", 4, 1, {4, 0, 1, 0});
  const i64 mu = f.factor("mu", 1, 0, {-8, 0, 0, 0});
  const i64 ar_row = f.factor("ar1(row)", 3, 1, {fcode_variance_model, scode_ar, row, 1});
  const i64 ar_col = f.factor("ar1(col)", 4, 1, {fcode_variance_model, scode_ar, col, 1});
  // The residual is built from the two variance functions, rows first. That order makes columns
  // run fastest in the sorted records.
  const i64 resid = f.factor("ar1(row).ar1(col)", 12, 0, {ar_row, ar_col, 3, 4});
  f.term(mu, 0.0, 1);
  Data_store store;
  dst_initialise(store, f.errh);
  Array1<double> y = Array1<double>::sized(nrec);
  // A permutation of the cells 0 to 11. Cell p lies in row p / 4 + 1 and column p % 4 + 1, so the
  // first record, cell 7, is row 2, column 4.
  const i64 perm[nrec] = {7, 2, 11, 0, 5, 9, 3, 10, 1, 6, 8, 4};
  for (i64 i = 1; i <= nrec; ++i) {
    const i64 p = perm[i - 1];
    const double rec[2] = {double(p / 4 + 1), double(p % 4 + 1)};
    dst_write_row(store, f.errh, rec, i, 2);
    // The response spells out its cell, 24 for row 2 and column 4, so the order after the run can
    // be read from y alone.
    y(i) = 10.0 * rec[0] + rec[1];
  }
  Array2<i64> none;
  const Record_source records{.store = store, .recode = none, .factors = none, .width = 2};
  const Array1<i64> rterms = Array1<i64>::from({resid});
  Array1<i64> order;
  Residual_fields fields;
  // One section with two residual dimensions, set before the call because the residual model is
  // given explicitly.
  f.t.nsect = 1;
  f.t.nspat = 2;
  big_chunk_of_aidata(f.errh, f.comm, f.t,
                      {.factors = f.fac, .terms = f.terms, .rlevel = f.rlevel, .known = f.known,
                       .class_names = f.class_names, .initial_values = f.store, .json = f.json,
                       .job_root = f.root.get(), .labels = f.labels, .responses = f.y, .n_records = nrec,
                       .n_records_with_data = nrec, .n_values_per_trait = nrec, .n_data_values = nrec,
                       .n_traits = 1, .rows_formed = nrec, .residual_scale = f.rscale, .neq = f.neq, .neqd = 2,
                       .residual_model = true, .n_data_fields = 2, .residual_terms = &rterms, .records = &records,
                       .record_responses = &y, .record_order = &order, .residual_fields = &fields,
                       .status = f.status});
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  EXPECT_EQ(f.status, 0);
  // Sorted, y reads 11, 12, 13, 14, 21 and so on, with 24 at position 8.
  for (i64 p = 1; p <= nrec; ++p) EXPECT_EQ(y(p), 10.0 * double((p - 1) / 4 + 1) + double((p - 1) % 4 + 1));
  Variance_structure_tables& t = f.t;
  ASSERT_EQ(t.nstruc, 2);
  EXPECT_EQ(t.struc(struc_class, 1), vclass_ar);
  EXPECT_EQ(t.struc(struc_class, 2), vclass_ar);
  EXPECT_EQ(t.nrsect(nrsect_size, 1), 12);
  // One evaluation: log|C_row x C_col| (times any variance the column structure carries).
  t.gammas(t.struc(struc_first, 1)) = 0.4;
  // The two correlations differ in size as well as sign, so exchanging the row and column
  // structures would change the determinant.
  t.gammas(t.struc(struc_first, 2)) = -0.3;
  Structure_evaluation ev;
  g5vvsf(f.errh, f.comm, t, f.known, ev, {});
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  Full c2 = ar1_correlation(4, -0.3);
  // With two parameters the second is a variance, held right after the correlation, and the
  // reference matrix has to be scaled by it as well.
  if (t.struc(struc_nparam, 2) == 2)
    for (double& x : c2.v) x *= t.gammas(t.struc(struc_first, 2) + 1);
  // For a Kronecker product each log-determinant counts once per level of the other factor: 4
  // columns times the row part plus 3 rows times the column part. Without a variance that is 8
  // log(0.84) + 9 log(0.91).
  EXPECT_NEAR(4.0 * ev.strldt(1) + 3.0 * ev.strldt(2), lapack_logdet(kron(ar1_correlation(3, 0.4), c2)), 1e-11);
}

}  // namespace
}  // namespace tarvex
