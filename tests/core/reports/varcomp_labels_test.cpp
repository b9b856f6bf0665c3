// Variance-parameter labels. Whole label lists of jobs run from their JSON
// through the model parse and the variance set-up, each label worked out by
// hand from the grammar (prefix, term or secondary text, level suffix,
// code); the labels' use for initial values given by label and in the
// initial-values table; and the pieces of the grammar on their own: the
// function wrappers removed, the level indices per class, the codes, the
// duplicates and the standalone fixed-field layout.
#include "reports/varcomp_labels.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "report_job_support.hpp"
#include "reports/varcomp_table_guts.hpp"
#include "variance_structures/smtext.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// A communication reset with false, which gives the short label form; StandaloneFixedField resets
// with true to get the fixed columns instead.
Communication host() {
  Communication c;
  ct_reset(c, false);
  return c;
}

// A model and the labels expected from it. The list is compared whole, so the empty entries count
// as well: entry k, from 0, belongs to parameter k + 1.
struct Job_case {
  std::string name;
  std::string model;
  std::vector<std::string> labels;  // one per parameter, "" for none
};

TEST(ParameterLabels, WholeLabelListsOfParsedModels) {
  const std::vector<Job_case> cases = {
      {"one random term and the residual scale",
       R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety"]}})",
       {"", "variety!IDV_V", "Residual!SCA_V"}},
      {"a main effect and an interaction",
       R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety", {"interaction": ["site", "variety"]}]}})",
       {"", "variety!IDV_V", "site:variety!IDV_V", "", "Residual!SCA_V"}},
      {"at() names the level of its factor",
       R"({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "at", "arguments": ["site", 1]}, "variety"]}]}})",
       {"", "", "site_1:variety!IDV_V", "", "Residual!SCA_V"}},
      // The term's own value is missing: its structures carry its name; the
      // unstructured matrix shows row and column, the factor alone replaces
      // the term text, and a gamma parameter reads G.
      {"us() of a factor by a random term",
       R"({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "us", "arguments": ["site"]}, "variety"]}]}})",
       {"", "", "", "", "Residual!SCA_V", "us(site):variety!site_1_1!US_G", "us(site):variety!site_2_1!US_G",
        "us(site):variety!site_2_2!US_G", "us(site):variety!site_3_1!US_G", "us(site):variety!site_3_2!US_G",
        "us(site):variety!site_3_3!US_G"}},
      {"diag() shows the level alone",
       R"({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "diag", "arguments": ["site"]}, "variety"]}]}})",
       {"", "", "", "", "Residual!SCA_V", "diag(site):variety!site_1!DIAG_G", "diag(site):variety!site_2!DIAG_G",
        "diag(site):variety!site_3!DIAG_G"}},
      {"a one-parameter correlation model and the identity beside it",
       R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": [{"name": "ar1", "arguments": ["variety"]}, "block"]}]}})",
       {"", "", "", "", "Residual!SCA_V", "ar1(variety):block!variety!AR_R", "ar1(variety):block!block!ID_G"}},
      // Two traits: the residual's trait matrix (its structure names the
      // first data variable) and the trait-by-variety matrix, both variances.
      {"two traits",
       R"({"response": ["y", "y2"], "fixed": {"terms": ["trait"]}, "random": {"terms": [{"interaction": ["trait", "variety"]}]}})",
       {"", "", "", "Residual!SCA_V", "Residual!Residual;y_1_1!US_V", "Residual!Residual;y_2_1!US_V",
        "Residual!Residual;y_2_2!US_V", "trait:variety!trait_1_1!US_V", "trait:variety!trait_2_1!US_V",
        "trait:variety!trait_2_2!US_V"}},
  };
  // The ASSERT inside the loop returns from the whole test, so a case that stops before the
  // iteration also ends the cases after it; the trace names the case that failed.
  for (const Job_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Trial_job j;
    j.run(c.model);
    ASSERT_TRUE(j.reached_the_iteration()) << testing::PrintToString(j.messages());
    EXPECT_EQ(j.labels(), c.labels);
    // Unlabelled parameters keep an empty entry, so the label array is exactly as long as the
    // parameter count and can be indexed by parameter number.
    EXPECT_EQ(j.core.parameter_labels.size(), j.core.vstructs.ngamma);
  }
}

// The model is the second case of the test above, so its five parameters are labelled "", variety,
// site:variety, "" and Residual. The labels in the JSON must therefore resolve to parameters 3 and
// 5.
TEST(ParameterLabels, InitialValuesAreMatchedByLabelAndListedInTheTable) {
  test::Trial_job j;
  j.run(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety", {"interaction": ["site", "variety"]}]}})",
        "{}",
        R"("initial_values": [{"term": "site:variety!IDV_V", "value": 0.75, "constraint": "F"},
                              {"term": "Residual!SCA_V", "value": 2.5}])");
  ASSERT_TRUE(j.reached_the_iteration()) << testing::PrintToString(j.messages());
  const Variance_structure_tables& t = j.core.vstructs;
  EXPECT_EQ(t.gammas(3), 0.75);
  // The constraint letter F is stored as code 4.
  EXPECT_EQ(t.gcon(3), 4);
  EXPECT_EQ(t.gammas(5), 2.5);
  // No initial value names parameter 2, so it keeps its default start. That is 0.1 in single
  // precision widened to double, which differs from the double 0.1, hence the cast in an exact
  // comparison.
  EXPECT_EQ(t.gammas(2), static_cast<double>(0.1f));
  const i64 id = otst_find_table(j.store, tn_initvals);
  ASSERT_NE(id, 0);
  const Output_table& table = j.store.table(id);
  // Five parameters less the two with empty labels leave three rows.
  ASSERT_EQ(table.nrows, 3);
  const std::vector<std::string> expected = {"variety!IDV_V", "site:variety!IDV_V", "Residual!SCA_V"};
  // Table rows are consecutive while parameter numbers are not: row 3 shows parameter 5. The
  // integer column carries the parameter number, so a row can be traced back to it.
  const std::vector<i64> ids = {2, 3, 5};
  for (i64 r = 1; r <= 3; ++r) {
    SCOPED_TRACE(r);
    // The entry is a pointer and is dereferenced on the next line, so a null one has to end the
    // test here.
    ASSERT_NE(ott_string_entry(table, 1, r), nullptr);
    EXPECT_EQ(*ott_string_entry(table, 1, r), expected[static_cast<std::size_t>(r - 1)]);
    EXPECT_EQ(ott_integer_entry(table, 1, r), ids[static_cast<std::size_t>(r - 1)]);
  }
  // Row 2 is parameter 3, so the table shows the supplied value, not the default start.
  EXPECT_EQ(ott_real_entry(table, 1, 2), 0.75);
  EXPECT_EQ(*ott_string_entry(table, 2, 2), "F");
}

// The term exists but its label ends in IDV_V, not US_V. Matching is on the whole label including
// the code, and a label that matches nothing stops the job.
TEST(ParameterLabels, AnUnknownLabelIsRefused) {
  test::Trial_job j;
  j.run(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety"]}})", "{}",
        R"("initial_values": [{"term": "variety!US_V", "value": 0.5}])");
  EXPECT_TRUE(j.errh.terminate);
  const std::vector<std::string> m = j.messages();
  // Searched for rather than read at a fixed position, since the job may issue other messages too.
  EXPECT_NE(std::find(m.begin(), m.end(), "an initial value was supplied for the term variety!US_V, but it is not in the model"),
            m.end())
      << testing::PrintToString(m);
}

// Sections and structures set up by hand where the model parse cannot reach
// them yet (several residual sections, out-of-order parameters).
struct Hand_fit {
  Variance_structure_tables t;
  Term_table terms;
  Factor_tables factors;
  Array1<std::string> class_names = new_variance_class_names();

  // The class names have to be filled in by smtext before any label is made, because the code part
  // of a structure's label is built from them.
  Hand_fit() { smtext(class_names, variance_class_name_length); }
  // Appends a factor; its number is its place in the order of calls. Tests use these numbers
  // directly in neword, struc_factor and struc_term_factor, so reordering the calls changes what
  // those entries point at.
  void factor(const std::string& name, i64 levels) {
    Error_handler e;
    // The tables are enlarged while nfact still holds the old count; only then does nfact move on
    // to the new last entry, which is filled below.
    reallocate_factor_information(e, factors.nfact + 1, factors);
    const i64 k = ++factors.nfact;
    std::string n = name;
    // Names are held at a fixed width, so the text is padded with blanks, and would be cut if it
    // were longer.
    n.resize(factor_name_width, ' ');
    factors.facnam.a.set(k, n);
    factors.flevel(k) = levels;
  }
  // Replaces the structure table, so it must come before any struc entry is set. Tests fill only
  // the rows they need; the identity structure in the gap test, for instance, never sets its
  // class.
  void structures(i64 n) { t.struc = Array2<i64>::sized(struc_rows, n); t.nstruc = n; }
  // Replaces all three parameter arrays, so single entries of gammas or gtype must be overridden
  // after this call, never before. By default every parameter is a variance, which gives codes
  // ending in _V.
  void parameters(i64 n, double value = 0.5) {
    t.ngamma = n;
    t.gammas = Array1<double>::sized(n + 1, value);
    t.gtype = Array1<i64>::sized(n, gtype_variance);
    t.gcon = Array1<i64>::sized(n, 1);
  }
  // Makes the labels and copies the array, indexed from 1, into a vector indexed from 0, so that a
  // test can compare the complete list in one step.
  std::vector<std::string> labels(Error_handler& errh, const Communication& comm) {
    Array1<std::string> l;
    make_parameter_labels(errh, comm, t, terms, factors, class_names, 0, l);
    std::vector<std::string> out;
    for (i64 i = 1; i <= l.size(); ++i) out.push_back(l(i));
    return out;
  }
};

// Parameter 1 belongs to the term and parameters 2 and 3 to the sections. With a single section
// the label is plain Residual; with two, each gets its number as a suffix.
TEST(ParameterLabels, SeveralResidualSectionsAreNumbered) {
  Hand_fit f;
  f.factor("Variety", 5);
  f.terms.nfactp = 1;
  // Term 1 is factor 1, Variety; neword holds the factor number of each term.
  f.terms.neword = Array1<i64>::from({1});
  f.structures(2);
  f.t.nsect = 2;
  f.t.nspat = 1;
  f.t.nrsect = Array2<i64>::sized(3, 2);
  // In each column of nrsect, row 1 equals the order of the section's structure, row 2 is the
  // parameter that gets the residual label, and row 3 agrees with the structure number. Section 2
  // thus has order 4, parameter 3 and structure 2.
  f.t.nrsect(1, 1) = 6;
  f.t.nrsect(2, 1) = 2;
  f.t.nrsect(3, 1) = 1;
  f.t.nrsect(1, 2) = 4;
  f.t.nrsect(2, 2) = 3;
  f.t.nrsect(3, 2) = 2;
  f.t.struc(struc_order, 1) = 6;
  f.t.struc(struc_order, 2) = 4;
  f.t.tyfact = Array1<i64>::from({1});
  f.parameters(3);
  Error_handler errh;
  EXPECT_EQ(f.labels(errh, host()),
            (std::vector<std::string>{"Variety!IDV_V", "Residual_1!SCA_V", "Residual_2!SCA_V"}));
  EXPECT_EQ(errh.count, 0);
}

TEST(ParameterLabels, AGapInTheNumberingIsReportedOnceAndTheRowsStay) {
  // Two term structures of one term whose parameters are 5 and then 4.
  Hand_fit f;
  f.factor("site", 3);
  f.factor("row", 4);
  f.factor("site:ar1(row)", 12);
  f.terms.nfactp = 2;
  f.terms.neword = Array1<i64>::from({1, 3});
  // The second term's entry packs two numbers into one value, a multiple of the unit plus a
  // remainder, both 2 here. The term's structures are numbers 2 and 3, and structure 1 is the
  // residual.
  f.t.tyfact = Array1<i64>::from({0, 2 * tyfact_structure_unit + 2});
  f.structures(3);
  f.t.nsect = 1;
  f.t.nspat = 1;
  f.t.nrsect = Array2<i64>::sized(3, 1);
  f.t.nrsect(1, 1) = 12;
  f.t.nrsect(2, 1) = 3;
  f.t.nrsect(3, 1) = 1;
  f.t.struc(struc_order, 1) = 12;
  // Both structures point at factor 3 as their term, which is why both labels begin with
  // site:ar1(row).
  for (i64 s : {2, 3}) f.t.struc(struc_term_factor, s) = 3;
  f.t.struc(struc_order, 2) = 3;
  f.t.struc(struc_nparam, 2) = 1;
  // Structure 2 starts at parameter 5 and structure 3 at 4, so the numbering first jumps ahead and
  // then goes back. Each label must still land on its own parameter: row on 4, site on 5.
  f.t.struc(struc_first, 2) = 5;
  f.t.struc(struc_factor, 2) = 1;
  f.t.struc(struc_order, 3) = 4;
  f.t.struc(struc_nparam, 3) = 1;
  f.t.struc(struc_class, 3) = vclass_ar;
  f.t.struc(struc_first, 3) = 4;
  f.t.struc(struc_factor, 3) = 2;
  f.parameters(5);
  // The second term's own slot is missing-coded because its structures carry the parameters; its
  // label stays empty without any further warning.
  f.t.gammas(2) = gamma_missing;
  // The type decides the last letter of the code: parameter 4 ends in _R, while parameter 5 keeps
  // the default variance and ends in _V.
  f.t.gtype(4) = gtype_correlation;
  Error_handler errh;
  EXPECT_EQ(f.labels(errh, host()), (std::vector<std::string>{"", "", "Residual!SCA_V", "site:ar1(row)!row!AR_R",
                                                               "site:ar1(row)!site!ID_V"}));
  // One report takes two messages, the warning and its continuation. A count of 2 therefore shows
  // that it was given once, although two structures are out of order.
  ASSERT_EQ(errh.count, 2);
  EXPECT_EQ(errh.message(1).message, "components for site:ar1(row) may be misreported");
  EXPECT_EQ(errh.message(1).etype, etype_warning);
  EXPECT_EQ(errh.message(2).message, "because the model term was not specified correctly.");
  EXPECT_EQ(errh.message(2).etype, etype_continuation);
  EXPECT_FALSE(errh.terminate);
}

const char* const confusion = "probable confusion reporting variance components";

// Compares whole messages, not parts of them, so a change to the wording makes a positive check
// fail but lets a check for absence pass unnoticed.
bool has_message(const std::vector<std::string>& messages, const std::string& text) {
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// Terms whose equations a structure takes over leave their parameter slots
// behind the remaining terms, missing-coded: every parameter still has its
// label, and the labels give no cause for the confusion warning.
TEST(ParameterLabels, TermsTakenOverByAStructureGiveNoConfusionWarning) {
  // In the last case the residual scale is parameter 6 and the matrix takes 7 to 9. In 2_1_1 the
  // leading 2 is the argument of us(2), standing where site stands in site_1_1, followed by row
  // and column.
  const std::vector<Job_case> cases = {
      {"a plain random term",
       R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety"]}})",
       {"", "variety!IDV_V", "Residual!SCA_V"}},
      {"us() of a factor by a random term",
       R"({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "us", "arguments": ["site"]}, "variety"]}]}})",
       {"", "", "", "", "Residual!SCA_V", "us(site):variety!site_1_1!US_G", "us(site):variety!site_2_1!US_G",
        "us(site):variety!site_2_2!US_G", "us(site):variety!site_3_1!US_G", "us(site):variety!site_3_2!US_G",
        "us(site):variety!site_3_3!US_G"}},
      // Intercept and slope of each variety in one unstructured matrix: the
      // two terms and the structure's own term have no row.
      {"random intercepts and slopes",
       R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": [{"linked": ["variety",)"
       R"( {"interaction": ["variety", "x"]}, {"interaction": [{"name": "us", "arguments": [2]},)"
       R"( {"name": "id", "arguments": ["variety"]}]}]}]}})",
       {"", "", "", "", "", "Residual!SCA_V", "us(2):id(variety)!2_1_1!US_G", "us(2):id(variety)!2_2_1!US_G",
        "us(2):id(variety)!2_2_2!US_G"}},
  };
  for (const Job_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Trial_job j;
    j.run(c.model);
    ASSERT_TRUE(j.reached_the_iteration()) << testing::PrintToString(j.messages());
    EXPECT_EQ(j.labels(), c.labels);
    EXPECT_FALSE(has_message(j.messages(), confusion)) << testing::PrintToString(j.messages());
  }
}

// The warning where a parameter is left without a label: no structure at
// all, a parameter with a value that no term or structure owns, and a
// structure whose parameters start past the next one. A slot of a term
// taken over (missing-coded, or 0 after the fit) is no such parameter.
TEST(ParameterLabels, AParameterLeftWithoutALabelGivesTheConfusionWarning) {
  struct Case {
    const char* name;
    bool no_structure;
    double slot_value;   // parameter 2, between the term and the residual scale
    i64 structure_first;  // 0: no term structure
    bool confused;
    std::vector<std::string> labels;
  };
  // Parameter 1 is the term, 2 the slot under test and 3 the residual scale. In the last case the
  // slot is missing-coded and harmless; the warning comes from parameter 4, which has a value but
  // is passed over by a structure starting at 5.
  const std::vector<Case> cases = {
      {"a taken-over term's slot", false, gamma_missing, 0, false, {"Variety!IDV_V", "", "Residual!SCA_V"}},
      {"a taken-over term's slot after the fit", false, 0.0, 0, false, {"Variety!IDV_V", "", "Residual!SCA_V"}},
      {"a slot with a value", false, 0.5, 0, true, {"Variety!IDV_V", "", "Residual!SCA_V"}},
      {"no structure", true, gamma_missing, 0, true, {"Variety!IDV_V", "", "Residual!SCA_V"}},
      {"a structure past the next parameter", false, gamma_missing, 5, true,
       {"Variety!IDV_V", "", "Residual!SCA_V", "", "ar1(Row)!Row!AR_R"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hand_fit f;
    f.factor("Variety", 5);
    f.factor("Row", 4);
    f.factor("ar1(Row)", 4);
    f.terms.nfactp = 1;
    f.terms.neword = Array1<i64>::from({1});
    f.t.tyfact = Array1<i64>::from({1});
    // The term structure has one parameter, so its start is also the parameter count: 5 in the
    // last case, otherwise 3.
    f.parameters(c.structure_first > 0 ? c.structure_first : 3);
    f.t.gammas(2) = c.slot_value;
    // Without this block no structure or section is set at all, yet the residual scale is still
    // expected to get its label.
    if (!c.no_structure) {
      f.structures(c.structure_first > 0 ? 2 : 1);
      f.t.nsect = 1;
      f.t.nspat = 1;
      f.t.nrsect = Array2<i64>::sized(3, 1);
      f.t.nrsect(1, 1) = 20;
      f.t.nrsect(2, 1) = 3;
      f.t.nrsect(3, 1) = 1;
      f.t.struc(struc_order, 1) = 20;
    }
    if (c.structure_first > 0) {
      f.t.gammas(4) = 0.25;  // the parameter the structure passes over
      f.t.struc(struc_order, 2) = 4;
      f.t.struc(struc_nparam, 2) = 1;
      f.t.struc(struc_class, 2) = vclass_ar;
      f.t.struc(struc_first, 2) = c.structure_first;
      f.t.struc(struc_term_factor, 2) = 3;
      f.t.struc(struc_factor, 2) = 2;
      f.t.gtype(c.structure_first) = gtype_correlation;
    }
    Error_handler errh;
    EXPECT_EQ(f.labels(errh, host()), c.labels);
    std::vector<std::string> messages;
    for (i64 i = 1; i <= errh.count; ++i) messages.push_back(errh.message(i).message);
    EXPECT_EQ(has_message(messages, confusion), c.confused) << testing::PrintToString(messages);
    // The structure would have to start at 4, right after the residual scale; starting at 5 also
    // brings the warning about the order of parameters. The cases with no term structure must not
    // give it.
    EXPECT_EQ(has_message(messages, "components for ar1(Row) may be misreported"), c.structure_first > 0)
        << testing::PrintToString(messages);
    EXPECT_FALSE(errh.terminate);
  }
}

TEST(ParameterLabels, CountsBeyondTheTablesAreRefused) {
  Hand_fit f;
  f.structures(1);
  // The count now claims one structure more than the table holds. This must be refused as an
  // internal error before the missing column is read.
  f.t.nstruc = 2;
  f.parameters(2);
  Error_handler errh;
  Array1<std::string> labels;
  make_parameter_labels(errh, host(), f.t, f.terms, f.factors, f.class_names, 0, labels);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  EXPECT_EQ(errh.message(1).message, "the variance-structure tables are shorter than their counts");
  EXPECT_TRUE(errh.terminate);
}

TEST(LabelGrammar, DuplicatesAreNumberedFromTheSecond) {
  // at(Site,1):Variety and Site_1:Variety strip to the same text.
  const Communication c = host();
  // The labels made so far are passed to each call, and a duplicate can only be recognised if the
  // same list is used throughout.
  std::vector<std::string> made;
  EXPECT_EQ(l_makelab(c, {.term = l_stripfun(c, "at(Site,1):Variety"), .code = "IDV_V"}, made), "Site_1:Variety!IDV_V");
  EXPECT_EQ(l_makelab(c, {.term = l_stripfun(c, "Site_1:Variety"), .code = "IDV_V"}, made), "Site_1:Variety!IDV_V@2");
  EXPECT_EQ(l_makelab(c, {.term = "Site_1:Variety", .code = "IDV_V"}, made), "Site_1:Variety!IDV_V@3");
  // The list keeps the labels without their @ suffix. The third call therefore finds two equal
  // entries and numbers itself 3; with suffixes stored it would find only one.
  EXPECT_EQ(made, (std::vector<std::string>(3, "Site_1:Variety!IDV_V")));
}

TEST(LabelGrammar, HostForms) {
  const Communication c = host();
  struct Case {
    std::string name;
    Makelab_args a;
    std::string label;
  };
  // The full form is prefix!term;secondary!code. A prefix equal to the term is dropped when there
  // is no secondary text, and a secondary equal to the term is not repeated. With replace, the
  // secondary stands in for the term and takes the level indices, as in B_2_1.
  const std::vector<Case> cases = {
      {"prefix equal to the term", {.prefix = "Residual", .term = "Residual", .code = "SCA_V"}, "Residual!SCA_V"},
      {"term and secondary joined", {.prefix = "A:B", .term = "A:B", .secondary = "B", .code = "AR_R"}, "A:B!A:B;B!AR_R"},
      {"secondary equal to the term", {.prefix = "B", .term = "B", .secondary = "B", .code = "AR_R"}, "B!B!AR_R"},
      {"replace", {.prefix = "A:B", .term = "A:B", .secondary = "B", .code = "US_V", .replace = true, .ilev = 2, .jlev = 1},
       "A:B!B_2_1!US_V"},
      {"first index alone", {.prefix = "A:B", .term = "A:B", .secondary = "A", .code = "DIAG_V", .replace = true, .ilev = 3,
                             .jlev = label_first_index_only},
       "A:B!A_3!DIAG_V"},
      {"no code", {.term = "Variety"}, "Variety"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new list for each case, so that no label can pick up a duplicate number from an earlier
    // one.
    std::vector<std::string> made;
    EXPECT_EQ(l_makelab(c, k.a, made), k.label);
  }
}

TEST(LabelGrammar, FunctionWrappersRemoved) {
  const Communication c = host();
  // Each part between colons is treated on its own. The at forms turn into factor and level, ar1
  // and us leave just their argument, and fac, xfa and spl stay as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"at(Site,1):Variety", "Site_1:Variety"},
      {"@(Site,2):Variety", "Site_2:Variety"},
      {"sat(Site,3)", "Site_3"},
      {"Site:ar1(Row)", "Site:Row"},
      {"ar1(Row):ar1(Col)", "Row:Col"},
      {"Site:fac(Row)", "Site:fac(Row)"},
      {"us(Site):Variety", "Site:Variety"},
      {"xfa(Site,2):Genotype", "xfa(Site,2):Genotype"},
      {"spl(x):ar1(Col)", "spl(x):Col"},
      {"Variety", "Variety"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(l_stripfun(c, in), out);
  }
}

TEST(LabelGrammar, LevelIndicesByClass) {
  struct Case {
    std::string name;
    i64 cls, order, nparam, row5, row6;
    std::vector<std::pair<i64, i64>> indices;  // (ilev, jlev) for ii = 1.., starting from (0, 0)
  };
  // FA and XFA run in opposite order: FA gives loadings (factor, level) first and then variances
  // (0, level), XFA the variances first. For the AR case with order 3 and 4 parameters, one
  // correlation leads, so parameters 2 to 4 are levels 1 to 3. A single parameter leaves both
  // indices at 0.
  const std::vector<Case> cases = {
      {"US walks the lower triangle", vclass_us, 3, 6, 0, 0, {{1, 1}, {2, 1}, {2, 2}, {3, 1}, {3, 2}, {3, 3}}},
      {"DIAG counts levels", vclass_diag, 3, 3, 0, 0, {{1, 0}, {2, 0}, {3, 0}}},
      {"FA: loadings then specific variances", vclass_fa, 2, 4, 0, 0, {{1, 1}, {1, 2}, {0, 1}, {0, 2}}},
      {"XFA with one factor", vclass_xfa, 3, 4, 0, 1, {{0, 1}, {0, 2}, {1, 1}, {1, 2}}},
      {"below 8 with a variance per level", vclass_ar, 3, 4, 0, 0, {{1, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {"below 8 after leading correlations", vclass_arma, 4, 2, 1, 0, {{1, 0}, {1, 0}}},
      {"one parameter", vclass_ar, 4, 1, 1, 0, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array2<i64> st = Array2<i64>::sized(struc_rows, 1);
    st(struc_class, 1) = c.cls;
    st(struc_order, 1) = c.order;
    st(struc_nparam, 1) = c.nparam;
    st(struc_nonscale, 1) = c.row5;
    st(struc_argument, 1) = c.row6;
    for (std::size_t k = 0; k < c.indices.size(); ++k) {
      // The indices start at zero for every parameter, so each pair follows from the parameter
      // number alone: the fifth US parameter gives row 3, column 2 without the four before it.
      i64 i = 0, j = 0;
      l_get_ilev_jlev(st, static_cast<i64>(k) + 1, 1, i, j);
      EXPECT_EQ(std::make_pair(i, j), c.indices[k]) << "parameter " << k + 1;
    }
  }
}

TEST(LabelGrammar, StructureCodes) {
  Array1<std::string> names = new_variance_class_names();
  smtext(names, variance_class_name_length);
  // Set after smtext so that the filled-in name is replaced. Its twelve letters show that a long
  // class name reaches the code uncut.
  names(-5) = "ABCDEFGHIJKL";
  EXPECT_EQ(structure_parameter_code(names, vclass_us, 0, gtype_variance), "US_V");
  EXPECT_EQ(structure_parameter_code(names, vclass_us, 0, gtype_covariance), "US_C");
  EXPECT_EQ(structure_parameter_code(names, vclass_ar, 0, gtype_correlation), "AR_R");
  EXPECT_EQ(structure_parameter_code(names, vclass_fa, 0, gtype_loading), "FA_L");
  EXPECT_EQ(structure_parameter_code(names, vclass_weights, 0, gtype_variance), "Weights_V");
  // For the spatial class the name depends on the third argument, 4 giving SPH and 9 giving MAT;
  // the type adds its letter as for other classes.
  EXPECT_EQ(structure_parameter_code(names, vclass_spatial, 4, gtype_correlation), "SPH_R");
  EXPECT_EQ(structure_parameter_code(names, vclass_spatial, 9, 10), "MAT_n");
  EXPECT_EQ(structure_parameter_code(names, -5, 0, gtype_variance), "ABCDEFGHIJKL_V");
}

TEST(LabelGrammar, StandaloneFixedField) {
  Communication c;
  ct_reset(c, true);
  std::vector<std::string> made;
  // Columns from 1: the code ends in column 29 before a one-index number in 30-34.
  std::string one = l_makelab(c, {.standalone = true, .term = "Site:Variety", .secondary = "Site", .code = "DIAG_V",
                                  .replace = true, .ilev = 3, .jlev = label_first_index_only},
                              made);
  // Four letters and 18 blanks fill columns 1 to 22, column 23 is blank, DIAG_V takes 24 to 29,
  // and the 3 is right-aligned in 30 to 34.
  EXPECT_EQ(one, "Site" + std::string(18, ' ') + " DIAG_V    3");
  // Two indices: the second in 25-34, the first ending left of the blank
  // before it, the code two columns left of the first's digits.
  std::string two = l_makelab(c, {.standalone = true, .term = "Trait", .secondary = "Trait", .code = "US_C",
                                  .replace = true, .ilev = 12, .jlev = 3},
                              made);
  // Here US_C takes columns 25 to 28, the 12 takes 31 and 32, and the 3 ends in 34. The code moves
  // with the width of the first index instead of ending in column 29.
  EXPECT_EQ(two, "Trait" + std::string(18, ' ') + " US_C  12 3");
  ASSERT_EQ(two.size(), 34u);
  // The fixed-field form neither records its labels nor numbers duplicates.
  EXPECT_TRUE(made.empty());
  std::string front = "Residual                     SCA_V";
  l_replace_makelab_front(true, front, "units");
  // The new front is padded with blanks up to the code, so SCA_V keeps its column although units
  // is shorter than Residual.
  EXPECT_EQ(front, "units" + std::string(24, ' ') + "SCA_V");
}

}  // namespace
}  // namespace tarvex
