// A member of the job that nothing reads is refused, through the C
// interface: a misspelt "random" must not fit a model without its random
// term, a "predict" at the wrong level must not drop the predictions. The
// message names the key, where it stood, where it belongs when another
// place reads it, and the keys allowed where it stood. The job's own
// "options" keep their warning and the fit goes on. A value that is not one
// of a key's valid values is refused with the list of them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;

// The three vectors are parallel: index i in each is the same plot. Levels are kept as doubles
// counting from 1, because the columns are handed to Api_fit as they are.
struct Blocks {
  std::vector<double> y, b, c;
};

// 24 plots in 4 blocks, each plot also in one of 3 columns.
Blocks blocks() {
  // The seed is a constant, so each test that calls this works on the same data and can build its
  // own copy. Tests that expect convergence, or an estimate away from a start value, depend on
  // these draws.
  test::Portable_random r{4242};
  Blocks d;
  std::vector<double> u(4);
  // The four block effects are drawn before any plot error. Swapping the order of the draws would
  // give different responses from the same seed.
  for (double& v : u) v = 1.5 * r.normal();
  // Since 4 and 3 have no common factor, the pair (b, c) repeats after 12 plots, so each of the 12
  // combinations occurs exactly twice. Plots 0 and 12, for instance, both get b = 1 and c = 1.
  for (int i = 0; i < 24; ++i) {
    d.b.push_back(i % 4 + 1);
    d.c.push_back(i % 3 + 1);
    // The block effect is looked up with the zero-based i % 4 while the stored level is one
    // higher, so level 1 goes with u[0]. Column c has no effect in the response.
    d.y.push_back(5.0 + u[i % 4] + r.normal());
  }
  return d;
}

// Held once because several cases expect the same list. The keys are in alphabetical order and the
// text is compared with the program's message, so a key added to the model has to be added here in
// its place.
const std::string model_allowed = "the keys allowed in model are: family, fixed, options, random, residual, response, "
                                  "sparse, weights";

// One row of a table-driven test. The leading comma in extra lets the empty string stand for
// "nothing added" and still leave valid JSON. Tests that use one model for the whole table leave
// the model member empty and pass their own string.
struct Unknown_key_case {
  const char* name;
  std::string model;
  std::string extra;  // top-level members, with a leading comma
  // Each of these has to be found among the messages, in no particular order and with other
  // messages allowed around them. An empty list belongs to tests that expect no refusal.
  std::vector<std::string> lines;
};

// Each case runs a whole job with one wrong member and then looks at the status and the messages.
// The table covers members of the model, of its options and parts, and of the top level of the
// job.
TEST(JobKeys, AMemberNothingReadsIsRefusedWithWhereItStoodAndWhatIsAllowed) {
  const Blocks d = blocks();
  // The outer braces are left off so that a case can append members before closing the object: "{"
  // + base + a tail such as , "randm": "b"} gives one complete model.
  const std::string base = R"("response": "y", "fixed": {"terms": ["mu"]})";
  // Positions in the expected paths count from 1: the typo in the second predict statement is
  // reported as predict[2].classfy, while a predict given as a single object has no index, as in
  // predict.sed. The "belongs in" line is expected where another place reads the key, so quadgf
  // gets one and the plain misspelling randm does not.
  const std::vector<Unknown_key_case> cases = {
      {"misspelt random", "{" + base + R"(, "randm": "b"})", "",
       {"model.randm is an unknown key", model_allowed}},
      {"offset as a model member", "{" + base + R"(, "offset": "b"})", "",
       {"model.offset is an unknown key",
        "offset belongs in model.options (offset: the variable's name), or is written as offset(<variable>) in the "
        "fixed part",
        model_allowed}},
      {"model option in the model", "{" + base + R"(, "quadgf": "b"})", "",
       {"model.quadgf is an unknown key", "quadgf belongs in model.options", model_allowed}},
      {"job option in the model", "{" + base + R"(, "maxiterations": 3})", "",
       {"model.maxiterations is an unknown key", "maxiterations belongs in options (the job options)"}},
      {"unknown model option", "{" + base + R"(, "options": {"ofset": "b"}})", "",
       {"model.options.ofset is an unknown key",
        "the keys allowed in model.options are: aod, fitted_values_scale, nqp, offset, quadgf, yht_residuals, zcol"}},
      {"unknown member of a part", "{" + base + R"(, "random": {"terms": ["b"], "term": ["b"]}})", "",
       {"model.random.term is an unknown key", "the keys allowed in an object-valued model part are: submodel, terms"}},
      {"misspelt predict at the top", "{" + base + "}", R"(, "predct": {"classify": "b"})",
       {"predct is an unknown key"}},
      {"random at the top", "{" + base + "}", R"(, "random": "b")",
       {"random is an unknown key", "random belongs in model"}},
      {"wald denDF", "{" + base + "}", R"(, "wald": {"denDF": "numeric"})",
       {"wald.denDF is an unknown key", "the keys allowed in wald are: den_df, f_test, ss_type"}},
      {"sed in a predict statement", "{" + base + R"(, "random": {"terms": ["b"]}})",
       R"(, "predict": {"classify": "b", "sed": true})",
       {"predict.sed is an unknown key", "sed belongs in the options of a predict statement",
        "the keys allowed in a predict statement are: associate, average, classify, contrasts, except, ignore, "
        "levels, onlyuse, options, parallel, present, prwts, use"}},
      {"classfy in the second statement", "{" + base + R"(, "random": {"terms": ["b"]}})",
       R"(, "predict": [{"classify": "b"}, {"classfy": "b"}])", {"predict[2].classfy is an unknown key"}},
      {"unknown predict option", "{" + base + R"(, "random": {"terms": ["b"]}})",
       R"(, "predict": {"classify": "b", "options": {"sde": true}})",
       {"predict.options.sde is an unknown key", "the keys allowed in the options of a predict statement are: aliased, "
        "crossass, debug, dec, est, exrandom, fitmargin, inrandom, link, nonest, plot, print, scalemmap, sed, tdiff, "
        "turningpoints, twostageweights, vpv"}},
      {"na_action z", "{" + base + "}", R"(, "na_action": {"z": "omit"})",
       {"na_action.z is an unknown key", "the keys allowed in na_action are: x, y"}},
      {"initial value typo", "{" + base + R"(, "random": {"terms": ["b"]}})",
       R"(, "initial_values": [{"term": "b", "valu": 0.5}])",
       {"initial_values[1].valu is an unknown key",
        "the keys allowed in an element of initial_values are: constraint, term, term_id, value, vcm"}},
      {"api_options typo", "{" + base + "}", R"(, "api_options": {"tmp_file_rot": "x"})",
       {"api_options.tmp_file_rot is an unknown key"}},
  };
  for (const Unknown_key_case& c : cases) {
    // The cases share the same assertions, so a failure could not be told apart by its source
    // position. The trace adds the case name to any failure inside this pass of the loop.
    SCOPED_TRACE(c.name);
    // A new fit object is made for each case, so that messages left by one job cannot satisfy the
    // expectations of the next. The 4 is the number of levels of b.
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}});
    fit.process(c.model, test::fit_options(30, "job_keys"), c.extra);
    // Status 4 is the refusal. EXPECT is used rather than ASSERT so that a wrong status still lets
    // the message lines be compared, which usually shows what happened instead.
    EXPECT_EQ(fit.status, 4) << fit.messages();
    const std::string lines = fit.messages();
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(lines, line)) << line << "\n" << lines;
    // Guards against a job that reports the key and then fits anyway. The status and the message
    // alone would not show that no fit was carried through to convergence.
    EXPECT_EQ(lines.find("LogL Converged"), std::string::npos) << lines;
  }
}

// The file descriptions, the spline and their inner objects: a misspelt
// member is refused by the keys of the reader the member goes to (a
// relationship-matrix entry or a marker file, chosen by the type and the
// file's extension as the relationship-file stage chooses).
const std::string pedigree_allowed =
    "the keys allowed in pedigree_file are: aif, alpha, bee, cskip, dom, fgen, giv, goffset, group, inbred, long, "
    "make, method, mgs, name, reduce, repeat, self, skip, sort, trim, type, uppercase, xlinkr";
// The trim object has its own list. It shares name, skip and type with the pedigree description,
// but field, keep and noprune are keys of trim alone, so the two lists cannot be merged.
const std::string trim_allowed = "the keys allowed in pedigree_file.trim are: field, keep, name, noprune, skip, type";
// Expected for entries read as a matrix, whichever of grm_file or marker_file they were written
// under. Keys such as invert and precision are in this list and not in the marker one.
const std::string grm_allowed =
    "the keys allowed in a relationship matrix entry are: add, dense, group, invert, ldet, name, nd, nonull, nsd, "
    "nullsing, precision, psd, savegiv, skip, type";
// Expected for entries read as markers. Only name, nsd, psd and skip are also in the matrix list,
// so most keys show which of the two readers an entry was sent to.
const std::string marker_allowed =
    "the keys allowed in a marker file entry are: centre, cskip, fbb, fbboffset, gidname, gscale, header, ids, "
    "markers, mdfoffset, method, name, nokey, nsd, pev, psd, range, rtmethod, save, skip, smode, snpname";

// The model is valid and the same throughout. The fault is in the description added at the top
// level, and the refusal has to name the inner object as well, as in pedigree_file.trim.feild.
TEST(JobKeys, AnUnknownMemberOfAFileDescriptionOrTheSplineIsRefused) {
  const Blocks d = blocks();
  const std::string model = R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["b"]}})";
  // The list a case expects follows the file, not the member it stands under: grm_file naming
  // m.mkr is checked against the marker keys, so invert is refused there, and marker_file naming
  // g.giv against the matrix keys, so gidname is refused. Without a name to go by, the member's
  // own list applies. A grm_file key written twice is numbered like a list, so the second one is
  // grm_file[2].
  const std::vector<Unknown_key_case> cases = {
      {"pedigree_file", "", R"(, "pedigree_file": {"name": "ped.csv", "sorted": true})",
       {"pedigree_file.sorted is an unknown key", pedigree_allowed}},
      {"pedigree_file.trim", "", R"(, "pedigree_file": {"name": "ped.csv", "trim": {"name": "t.txt", "feild": 2}})",
       {"pedigree_file.trim.feild is an unknown key", trim_allowed}},
      {"grm_file of a matrix file", "", R"(, "grm_file": {"name": "g.grm", "nsdd": true})",
       {"grm_file.nsdd is an unknown key", grm_allowed}},
      {"grm_file from a host dataset", "", R"(, "grm_file": {"name": "K", "type": "ft_data", "invrt": true})",
       {"grm_file.invrt is an unknown key", grm_allowed}},
      {"second grm_file", "", R"(, "grm_file": {"name": "g.grm"}, "grm_file": {"name": "h.giv", "savgiv": 1})",
       {"grm_file[2].savgiv is an unknown key", grm_allowed}},
      {"grm_file as a list", "", R"(, "grm_file": [{"name": "g.grm"}, {"name": "h.grm", "precison": 7}])",
       {"grm_file[2].precison is an unknown key", grm_allowed}},
      {"grm_file without a name", "", R"(, "grm_file": {"nme": "G.grm"})",
       {"grm_file.nme is an unknown key", grm_allowed}},
      {"marker_file without a name", "", R"(, "marker_file": [{"name": "m.mkr"}, {"nam": "n.mkr", "ids": 10}])",
       {"marker_file[2].nam is an unknown key", marker_allowed}},
      {"marker_file", "", R"(, "marker_file": {"name": "m.mkr", "center": 100})",
       {"marker_file.center is an unknown key", marker_allowed}},
      {"grm_file naming a marker file", "", R"(, "grm_file": {"name": "m.mkr", "invert": true})",
       {"grm_file.invert is an unknown key", marker_allowed}},
      {"marker_file naming a matrix", "", R"(, "marker_file": {"name": "g.giv", "gidname": "b"})",
       {"marker_file.gidname is an unknown key", grm_allowed}},
      {"spline", "", R"(, "spline": {"knots": {"name": "x", "values": [1, 2]}})",
       {"spline.knots is an unknown key", "the keys allowed in spline are: knot_points"}},
      {"spline.knot_points", "", R"(, "spline": {"knot_points": {"name": "x", "value": [1, 2]}})",
       {"spline.knot_points.value is an unknown key", "the keys allowed in spline.knot_points are: name, values"}},
  };
  for (const Unknown_key_case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}});
    // The shared model is passed here, not the empty one of the case.
    fit.process(model, test::fit_options(30, "job_keys"), c.extra);
    EXPECT_EQ(fit.status, 4) << fit.messages();
    const std::string lines = fit.messages();
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(lines, line)) << line << "\n" << lines;
    // The refusal has to come in place of the fit, so a converged fit is a failure even when the
    // expected lines are present.
    EXPECT_EQ(lines.find("LogL Converged"), std::string::npos) << lines;
  }
}

// Every key a reader reads passes the check (the named files do not exist,
// so the job stops later, at its reader, never at the check).
TEST(JobKeys, EveryKeyAReaderReadsPassesTheCheck) {
  // The opposite direction of the refusal tests: a key missing from an allowed list would turn a
  // valid job away, and no misspelling test would notice.
  const Blocks d = blocks();
  const std::string model = R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["b"]}})";
  // Together the objects hold every key of the pedigree, trim, matrix and marker lists above. The
  // table is written by hand and not derived from those strings, so a key added to a list needs
  // adding here too, or it goes untested. The second grm_file entry adds the ft_data type, whose
  // name has no file extension.
  const std::vector<Unknown_key_case> cases = {
      {"pedigree_file", "",
       R"(, "pedigree_file": {"name": "ped.csv", "aif": false, "alpha": 20, "bee": 0.0, "cskip": 0, "dom": 0,)"
       R"( "fgen": 0.0, "giv": 0, "goffset": 0.0, "group": 0, "inbred": false, "long": false, "make": true,)"
       R"( "method": 1, "mgs": false, "reduce": false, "repeat": false, "self": 0.0, "skip": 0, "sort": false,)"
       R"( "type": "ft_csv", "uppercase": false, "xlinkr": false,)"
       R"( "trim": {"name": "t.txt", "field": 1, "keep": 5, "noprune": false, "skip": 0, "type": "ft_text"}})",
       {}},
      {"grm_file", "",
       R"(, "grm_file": [{"name": "g.grm", "add": 0, "dense": -1, "group": 0, "invert": true, "ldet": 0.0,)"
       R"( "nd": false, "nonull": 0, "nsd": false, "nullsing": 1, "precision": 7, "psd": false, "savegiv": 0,)"
       R"( "skip": 0, "type": "ft_text"}, {"name": "K", "type": "ft_data", "invert": true}])",
       {}},
      {"marker_file", "",
       R"(, "marker_file": {"name": "m.mkr", "centre": 100, "cskip": 1, "fbb": 50, "fbboffset": 1,)"
       R"( "gidname": "b", "gscale": 1.0, "header": 1, "ids": 1000, "markers": 10, "mdfoffset": 2, "method": 4,)"
       R"( "nokey": false, "nsd": false, "pev": 1, "psd": false, "range": [0, 2], "rtmethod": 2, "save": 1,)"
       R"( "skip": 1, "smode": 8, "snpname": "snp"})",
       {}},
      {"spline", "", R"(, "spline": {"knot_points": {"name": "x", "values": [1, 2]}})", {}},
  };
  // The lines of these cases are empty and are not looked at. The status is not tested either,
  // because a job may well fail here for a reason other than its keys.
  for (const Unknown_key_case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}});
    fit.process(model, test::fit_options(30, "job_keys"), c.extra);
    const std::string lines = fit.messages();
    // Fragments are searched for instead of whole lines, so a refusal of any key at any path is
    // caught. The second search catches a list of allowed keys printed under a differently worded
    // first line.
    EXPECT_EQ(lines.find("is an unknown key"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("the keys allowed in"), std::string::npos) << lines;
  }
}

// The members of terms given as objects: a term node of a term list, an
// interaction, a linked group, a model function and its arguments. A
// misspelt member must not fit a model without it (a constraint "F" on the
// first argument lost to a typo fits the variance freely; a "drop" lost
// keeps the term): each is refused with the key, its path through the term
// lists and arguments, and the keys allowed in that kind of node there.
struct Term_key_case {
  const char* name;
  // A complete JSON array, brackets included, which the tests place between the opening of the
  // random part and its closing braces.
  std::string random;  // the random part's term list
  std::vector<std::string> lines;
};

// Each case puts one wrong member in a term node and expects the path down to that node, through
// nested lists, arguments, interactions and wrapped functions.
TEST(JobKeys, AnUnknownMemberOfATermObjectIsRefusedWithItsPath) {
  const Blocks d = blocks();
  // Indexes count from 1 at each depth: a typo in the first argument of the second term is
  // terms[2].arguments[1]. Whether a key is allowed depends on where the node stands, not only on
  // its kind. A term object may have values in a term list but not inside an interaction, and drop
  // is accepted beside a wrapped function but refused within it.
  const std::vector<Term_key_case> cases = {
      {"term object in the list", R"(["c", {"term_name": "b", "valus": [0.5]}])",
       {"model.random.terms[2].valus is an unknown key",
        "the keys allowed in a term object in a term list are: drop, ps_constraints, submodel, term_name, "
        "user_facing_factor_name, values"}},
      {"constraint on a variance model's call", R"([{"name": "idv", "arguments": ["b"], "values": [0.5], )"
                                                R"("ps_constraints": "F"}])",
       {"model.random.terms[1].ps_constraints is an unknown key",
        "ps_constraints belongs in the first argument of a variance function (an object of term_name and "
        "ps_constraints)"}},
      {"constraint misspelt on a term of the list", R"([{"term_name": "b", "values": [0.5], "ps_constrains": "F"}])",
       {"model.random.terms[1].ps_constrains is an unknown key"}},
      {"model function in the list", R"([{"name": "idv", "arguments": ["b"], "dorp": true}])",
       {"model.random.terms[1].dorp is an unknown key",
        "the keys allowed in a model function in a term list are: already_processed, arguments, drop, name, "
        "submodel, user_facing_factor_name, values"}},
      {"misspelt arguments", R"([{"name": "idv", "argumets": ["b"]}])",
       {"model.random.terms[1].argumets is an unknown key"}},
      {"first argument of a function", R"(["c", {"name": "idv", "arguments": [{"term_name": "b", "ps_constraint": "F"}]}])",
       {"model.random.terms[2].arguments[1].ps_constraint is an unknown key",
        "the keys allowed in a term object given as an argument are: coord, drop_from_facname, eq_constraints, "
        "ps_constraints, sing, subsection, term_name, use, user_facing_factor_name, values"}},
      {"second argument of a function", R"([{"name": "ar1", "arguments": ["b", {"name": "init", "valeu": 0.3}]}])",
       {"model.random.terms[1].arguments[2].valeu is an unknown key",
        "the keys allowed in a named argument given as an argument are: drop_from_facname, name, supplied, value"}},
      {"constraint on a named argument", R"([{"name": "ar1", "arguments": ["b", {"name": "init", "value": 0.3, )"
                                         R"("ps_constraints": "F"}]}])",
       {"model.random.terms[1].arguments[2].ps_constraints is an unknown key",
        "ps_constraints belongs in the first argument of a variance function (an object of term_name and "
        "ps_constraints)"}},
      {"interaction in the list", R"([{"interaction": ["b", "c"], "drp": true}])",
       {"model.random.terms[1].drp is an unknown key",
        "the keys allowed in an interaction in a term list are: drop, interaction, ps_constraints, submodel, "
        "user_facing_factor_name, values"}},
      {"element of an interaction", R"([{"interaction": [{"term_name": "b", "values": [0.5]}, "c"]}])",
       {"model.random.terms[1].interaction[1].values is an unknown key",
        "values belongs in the first argument of a variance function (an object of term_name and values)",
        "the keys allowed in a term object are: ps_constraints, term_name, user_facing_factor_name"}},
      {"function inside an interaction", R"([{"interaction": [{"name": "idv", "arguments": [{"term_name": "b", )"
                                         R"("vaues": [0.5]}]}, "c"]}])",
       {"model.random.terms[1].interaction[1].arguments[1].vaues is an unknown key"}},
      {"wrapped function", R"([{"function": {"name": "idv", "arguments": ["b"]}, "drop": false, "sumbodel": 1}])",
       {"model.random.terms[1].sumbodel is an unknown key",
        "the keys allowed in a wrapped model function in a term list are: drop, function, submodel, values"}},
      {"inside a wrapped function", R"([{"function": {"name": "idv", "arguments": ["b"], "drop": true}}])",
       {"model.random.terms[1].function.drop is an unknown key",
        "drop belongs in a term of a term list (an element of terms)"}},
      {"linked group", R"([{"linked": ["b", "c"], "values": [0.5]}])",
       {"model.random.terms[1].values is an unknown key",
        "the keys allowed in a linked group in a term list are: linked, submodel, user_facing_factor_name"}},
      {"term of a linked group", R"([{"linked": ["b", {"term_name": "c", "submodle": 1}]}])",
       {"model.random.terms[1].linked[2].submodle is an unknown key"}},
      {"a job option in a term", R"([{"term_name": "b", "maxiterations": 3}])",
       {"model.random.terms[1].maxiterations is an unknown key", "maxiterations belongs in options (the job options)"}},
  };
  for (const Term_key_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both factors are declared, with 4 and 3 levels, because the term lists refer to c as well as
    // b. An undeclared variable could give an error of its own and hide the one under test.
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}, {"c", d.c, 3}});
    // The case supplies only the array. The two closing braces end the random part and then the
    // model.
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": )" + c.random + "}}",
                test::fit_options(30, "term_keys"));
    EXPECT_EQ(fit.status, 4) << fit.messages();
    const std::string lines = fit.messages();
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(lines, line)) << line << "\n" << lines;
    // A term fitted without its misspelt member would still converge, so convergence is the sign
    // that the member was dropped silently.
    EXPECT_EQ(lines.find("LogL Converged"), std::string::npos) << lines;
  }
}

// Every member a reader of term nodes reads passes the check, in each kind
// of node and each place a node stands in, and the fits go on to converge.
TEST(JobKeys, EveryMemberATermReaderReadsPassesTheCheck) {
  const Blocks d = blocks();
  // The last case uses a raw string with the delimiter j because its text contains idv(b) followed
  // by a quote, and that pair of characters would end a plain raw string early. The other cases
  // have no such pair and need no delimiter.
  const std::vector<Term_key_case> cases = {
      {"term objects", R"([{"term_name": "b", "values": [0.5], "submodel": 0, "drop": false}, "c"])", {}},
      {"function with initial values on its first argument",
       R"([{"name": "idv", "arguments": [{"term_name": "b", "values": [0.5], "ps_constraints": "P", "sing": false}]},)"
       R"( {"name": "idv", "arguments": ["c"], "drop": false, "values": [0.2], "submodel": 0}])",
       {}},
      {"named argument", R"(["c", {"name": "ar1", "arguments": ["b", {"name": "init", "value": 0.3}]}])", {}},
      {"interaction", R"(["b", "c", {"interaction": ["b", "c"], "drop": false, "values": [0.1]}])", {}},
      {"wrapped function", R"(["c", {"function": {"name": "idv", "arguments": ["b"]}, "drop": false}])", {}},
      {"linked group", R"(["c", {"linked": ["b"], "submodel": 0}])", {}},
      {"already processed", R"j(["c", {"name": "idv", "arguments": ["b"], "already_processed": true, )j"
                            R"j("user_facing_factor_name": "idv(b)"}])j",
       {}},
  };
  // Unlike the test of the file descriptions, nothing here depends on a file, so each job is
  // expected to run to the end as well as to pass the check.
  for (const Term_key_case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}, {"c", d.c, 3}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": )" + c.random + "}}",
                test::fit_options(30, "term_keys"));
    const std::string lines = fit.messages();
    EXPECT_EQ(lines.find("is an unknown key"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("the keys allowed in"), std::string::npos) << lines;
    // Missing refusal messages alone would also be seen in a job that stopped early for another
    // reason. The final message shows that the accepted members led to a finished fit.
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << lines;
  }
}

// The check reaches the dataset description too, not only the job. The variable is named by its
// position counting from 1, so b, declared after y, is variables[2].
TEST(JobKeys, AnUnknownVariableKeyOfTheDatasetIsRefused) {
  const Blocks d = blocks();
  // The last element is raw JSON added to the description of b, with a leading comma as in the
  // extra members of a job.
  Api_fit fit({{"y", d.y}, {"b", d.b, 4, 1, R"(, "feild_type": "vt_integer_factor")"}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["b"]}})",
              test::fit_options(30, "job_keys"));
  EXPECT_EQ(fit.status, 4) << fit.messages();
  EXPECT_TRUE(has_line(fit.messages(), "dataset.variables[2].feild_type is an unknown key")) << fit.messages();
}

// The job options are the exception to refusal: an unknown key there gives a warning, and the fit
// has to finish under the options that were recognised.
TEST(JobKeys, AnUnknownJobOptionWarnsAndTheFitGoesOn) {
  const Blocks d = blocks();
  Api_fit fit({{"y", d.y}, {"b", d.b, 4}});
  // The options are written out here instead of coming from test::fit_options, so that the unknown
  // maxiter can stand beside the valid maxiterations. The raw string is broken around TempDir(),
  // whose result ends in a path separator, so job_keys becomes a file prefix inside that
  // directory.
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["b"]}})",
              R"({"maxiterations": 30, "maxiter": 5, "tmp_file_root": ")" + testing::TempDir() + R"(job_keys"})");
  // A negative status goes with a fit that completed with something to report, in contrast to the
  // 4 of a refused job.
  EXPECT_EQ(fit.status, -3) << fit.messages();
  // The warning gives the value as well as the key, so the 5 here has to agree with the one in the
  // options above.
  EXPECT_TRUE(has_line(fit.messages(), "the maxiter key (value:5) is not implemented and will be ignored"))
      << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos);
}

// Has the shape of Unknown_key_case plus one more place for the bad value, since a field type is
// given in the dataset and not in the job.
struct Bad_value_case {
  const char* name;
  std::string model;
  std::string extra;
  std::string variable_extra;  // added to the description of the variable b
  std::vector<std::string> lines;
};

// The keys are right in nearly all cases and the values wrong. Each refusal has to quote the value
// and list what would have been accepted.
TEST(JobKeys, AnInvalidValueIsRefusedWithTheValidValues) {
  const Blocks d = blocks();
  // The random term is already included and the outer braces are left off, so that a case can add
  // a family or options to the model.
  const std::string base = R"("response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["b"]})";
  // Cases with a family call use the raw string delimiter J, because text such as binomal()
  // followed by a quote would end a plain raw string. The name given for the key varies between
  // messages: family.link, b.field_type and options.yht_residuals have a prefix, while den_df,
  // ss_type and the x of na_action stand alone.
  const std::vector<Bad_value_case> cases = {
      {"family name without brackets", "{" + base + R"(, "family": "binomal"})", "", "",
       {"binomal is not a function, there are no opening and / or closing parenthesis",
        "a family is written as a function call, such as poisson() or binomial(link = logit), of one of: gaussian, "
        "binomial, poisson, gamma, negative_binomial, cumulative, multinomial, threshold"}},
      {"unknown family", "{" + base + R"J(, "family": "binomal()"})J", "", "",
       {"binomal is not a recogised family name", "valid values are: gaussian, poisson, gamma, negative_binomial"}},
      {"unknown link", "{" + base + R"J(, "family": "poisson(link = logg)"})J", "", "",
       {"logg is an invalid value for family.link",
        "valid values are: identity, logit, probit, cloglog, log, sqrt, inverse"}},
      {"unknown family argument", "{" + base + R"J(, "family": "poisson(lnk = log)"})J", "", "",
       {"family.lnk is an unknown key", "the arguments allowed in a family are: dispersion, k, link, phi, total"}},
      {"field type", "{" + base + "}", "", R"(, "field_type": "factor")",
       {"factor is an invalid value for b.field_type",
        "valid values are: vt_integer_factor, vt_integer_factor_1_to_n, vt_string_factor, vt_variate"}},
      {"den_df", "{" + base + "}", R"(, "wald": {"den_df": "kenward-roger"})", "",
       {"kenward-roger is an invalid value for den_df", "valid values are: algebraic, numeric, none"}},
      {"ss_type", "{" + base + "}", R"(, "wald": {"ss_type": "type3"})", "",
       {"type3 is an invalid value for ss_type", "valid values are: conditional, incremental"}},
      {"na_action", "{" + base + "}", R"(, "na_action": {"x": "drop"})", "",
       {"drop is an invalid value for x", "valid values are: fail, include, omit"}},
      {"residual kind", "{" + base + R"(, "options": {"yht_residuals": "raw"}})", "", "",
       {"raw is an invalid value for options.yht_residuals", "valid values are: deviance, pearson, response, work"}},
  };
  for (const Bad_value_case& c : cases) {
    SCOPED_TRACE(c.name);
    // variable_extra is empty except in the field type case, which leaves the description of b
    // unchanged elsewhere.
    Api_fit fit({{"y", d.y}, {"b", d.b, 4, 1, c.variable_extra}});
    fit.process(c.model, test::fit_options(30, "job_values"), c.extra);
    EXPECT_EQ(fit.status, 4) << fit.messages();
    const std::string lines = fit.messages();
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(lines, line)) << line << "\n" << lines;
  }
}

// A "ps_constraints" letter on the term itself (a term object or an
// interaction) holds the term's variance ratio where its "values" put it:
// the residual variance is then the dense REML estimate at that ratio,
// y'Py / (n - 1) with V = I + 0.5 ZZ'. Without the letter the ratio is
// estimated.
TEST(JobKeys, AConstraintOnTheTermItselfHoldsItsVariance) {
  using test::Mat;
  // The expected variances come from a separate dense calculation on the same data, so the test
  // does not compare the fit with numbers it produced itself.
  const Blocks d = blocks();
  const auto n = static_cast<test::i64>(d.y.size());
  // The residual variance at ratio 0.5 of a random term with `levels`
  // levels, record i in level level(i).
  const auto held_s2 = [&](test::i64 levels, const std::function<test::i64(std::size_t)>& level) {
    test::Reml_model m;
    m.y = d.y;
    m.X = Mat(n, 1);
    test::Reml_random_term term{Mat(n, levels), 0.5 * Mat::identity(levels), {}};
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      // Mat is indexed from 1 and the data vectors from 0, hence the i + 1 for the row. The level
      // is used as it comes, so the level function must return 1 to levels.
      m.X(static_cast<test::i64>(i) + 1, 1) = 1.0;
      term.Z(static_cast<test::i64>(i) + 1, level(i)) = 1.0;
    }
    m.random.push_back(term);
    m.R = Mat::identity(n);
    // The divisor is the 24 records less the single column of X, 23 in all. Another fixed effect
    // would need another degree of freedom taken off.
    return test::reml_evaluate(m).yPy / static_cast<double>(n - 1);
  };
  // The block numbers already run from 1 to 4 and serve as column numbers directly.
  const double block_s2 = held_s2(4, [&](std::size_t i) { return static_cast<test::i64>(d.b[i]); });
  // The pair (b, c) is numbered from 1 to 12 with c running fastest: b = 1, c = 1 gives 1, b = 2,
  // c = 1 gives 4 and b = 4, c = 3 gives 12. Any numbering with distinct cells would do, since ZZ'
  // does not depend on the order of the columns.
  const double cell_s2 = held_s2(
      12, [&](std::size_t i) { return static_cast<test::i64>((d.b[i] - 1) * 3 + d.c[i]); });

  struct Case {
    const char* name;
    std::string term;
    const char* term_name;  // as the fit names it
    double s2;              // the residual variance at the held ratio; 0: estimated
  };
  // The third case is the control. It has the same start value as the first and lacks only the
  // letter, so it shows that the letter, and not the value, holds the ratio.
  const Case cases[] = {
      {"term object", R"({"term_name": "b", "values": [0.5], "ps_constraints": "F"})", "b", block_s2},
      {"interaction", R"({"interaction": ["b", "c"], "values": [0.5], "ps_constraints": "F"})", "b:c", cell_s2},
      {"no letter", R"({"term_name": "b", "values": [0.5]})", "b", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}, {"c", d.c, 3}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [)" + c.term + "]}}",
                test::fit_options(30, "term_constraint"));
    // ASSERT is used because the core read below is of use only after a completed fit. Zero and
    // negative statuses are both accepted.
    ASSERT_LE(fit.status, 0) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const double gamma = fit.term_gamma(c.term_name);
    if (c.s2 > 0.0) {
      // Compared exactly, because a held ratio must come back as it was given and 0.5 has an exact
      // binary form. A ratio that had been updated, even slightly, would fail here.
      EXPECT_EQ(gamma, 0.5);
      // The tolerance is relative to the expected variance, so it does not depend on the scale of
      // the response.
      EXPECT_NEAR(core->fit_state.sigma2, c.s2, 1e-8 * c.s2);
    } else {
      // A freely estimated ratio has to move away from its start value of 0.5. This relies on the
      // data from blocks(): draws whose estimate fell within 0.001 of 0.5 would fail without
      // anything being wrong in the fit.
      EXPECT_GT(std::abs(gamma - 0.5), 1e-3);
    }
  }
}

// The term nodes of a predict statement's term lists are read by the same
// term readers as the model's, with the "values" a term of "classify" or
// "present" is predicted at: a misspelt member there would predict at every
// level, or not find the term, without a word.
struct Two_way {
  // Parallel columns, one entry per record, with the levels of a and b counting from 1.
  std::vector<double> y, a, b;
  std::vector<double> a_means;  // the mean response at each level of a
  std::vector<double> cell;     // cell means, a-major
};

// 3 x 2 levels, 4 replicates per cell: balanced, so the prediction of a
// level of a (averaged equally over b) in the full two-way model is its
// sample mean and the prediction of a cell is the cell's mean.
Two_way two_way() {
  // The seed is fixed, and the expected means are summed from the same draws that go into y, so a
  // new seed would change both together.
  test::Portable_random r{771};
  Two_way d;
  // Both vectors are filled by adding to them, so they have to start at zero with their full
  // length.
  d.a_means.assign(3, 0.0);
  d.cell.assign(6, 0.0);
  for (int i = 0; i < 24; ++i) {
    // a changes with every record and b with every third, so six records in a row cover the six
    // cells once. The 24 records make four such rounds, which gives the balance the expected means
    // depend on.
    const int a = i % 3, b = (i / 3) % 2;
    d.a.push_back(a + 1);
    d.b.push_back(b + 1);
    d.y.push_back(10.0 + 1.5 * a - 2.0 * b + 0.7 * a * b + r.normal());
    // Each response adds its share of the mean: a level of a has 24 / 3 = 8 records and a cell 24
    // / 6 = 4. These divisors must follow any change in the number of records or levels.
    d.a_means[static_cast<std::size_t>(a)] += d.y.back() / 8.0;
    // Cells are stored with b running fastest, at 2 * a + b from zero-based levels: a = 0, b = 1
    // goes to 1 and a = 2, b = 1 to 5.
    d.cell[static_cast<std::size_t>(2 * a + b)] += d.y.back() / 4.0;
  }
  return d;
}

// All the terms are fixed and the interaction is included, so the fitted value of a cell is its
// sample mean and no shrinkage enters the predictions.
const std::string two_way_model = R"({"response": "y", "fixed": "mu + a + b + a:b"})";

// The model is valid, so the refusal has to come from the predict statement. The cases go through
// the different term lists of a statement, since a node is checked by what is read in that list.
TEST(JobKeys, AnUnknownMemberOfAPredictTermObjectIsRefusedWithItsPath) {
  const Two_way d = two_way();
  // The path follows the JSON as written: a statement in a list is predict[1] even when it is
  // alone, a single object is predict, and a formula object adds its own step, as in
  // ignore.terms[1]. A term of classify or present may have values, while the same member under
  // ignore is refused and missing from the list of allowed keys.
  const std::vector<Unknown_key_case> cases = {
      {"classify term object", "", R"(, "predict": [{"classify": [{"term_nme": "a"}]}])",
       {"predict[1].classify[1].term_nme is an unknown key",
        "the keys allowed in a term object in a predict statement are: term_name, user_facing_factor_name, values"}},
      {"values misspelt in the second statement", "",
       R"(, "predict": [{"classify": "a"}, {"classify": ["b", {"term_name": "a", "vlaues": [1, 3]}]}])",
       {"predict[2].classify[2].vlaues is an unknown key"}},
      {"a single statement", "", R"(, "predict": {"classify": {"term_name": "a", "valuse": [1]}})",
       {"predict.classify.valuse is an unknown key"}},
      {"interaction in classify", "", R"(, "predict": [{"classify": [{"interaction": ["a", "b"], "drop": true}]}])",
       {"predict[1].classify[1].drop is an unknown key",
        "drop belongs in a term of a term list (an element of terms)",
        "the keys allowed in an interaction in a predict statement are: interaction, user_facing_factor_name, "
        "values"}},
      {"inside an interaction", "",
       R"(, "predict": [{"classify": [{"interaction": [{"term_name": "a", "values": [1]}, "b"]}]}])",
       {"predict[1].classify[1].interaction[1].values is an unknown key"}},
      {"constraint on a predicted term", "",
       R"(, "predict": [{"classify": [{"term_name": "a", "ps_constraints": "F"}]}])",
       {"predict[1].classify[1].ps_constraints is an unknown key"}},
      {"present", "", R"(, "predict": [{"classify": "a", "present": [{"term_name": "b", "valeus": [1]}]}])",
       {"predict[1].present[1].valeus is an unknown key"}},
      {"values where no reader reads them", "",
       R"(, "predict": [{"classify": "a", "ignore": [{"term_name": "a:b", "values": [1]}]}])",
       {"predict[1].ignore[1].values is an unknown key",
        "the keys allowed in a term object in a predict statement are: term_name, user_facing_factor_name"}},
      {"use", "", R"(, "predict": [{"classify": "a", "use": [{"term_nam": "b"}]}])",
       {"predict[1].use[1].term_nam is an unknown key"}},
      {"except", "", R"(, "predict": [{"classify": "a", "except": [{"trem_name": "b"}]}])",
       {"predict[1].except[1].trem_name is an unknown key"}},
      {"onlyuse", "", R"(, "predict": [{"classify": "a", "onlyuse": [{"term_name": "a", "sumbodel": 1}]}])",
       {"predict[1].onlyuse[1].sumbodel is an unknown key"}},
      {"parallel", "", R"(, "predict": [{"classify": ["a", "b"], "parallel": [{"term_name": "a", "x": 1}, "b"]}])",
       {"predict[1].parallel[1].x is an unknown key"}},
      {"associate", "", R"(, "predict": [{"classify": "a", "associate": ["a", {"term_name": "b", "y": 1}]}])",
       {"predict[1].associate[2].y is an unknown key"}},
      {"a formula object", "", R"(, "predict": [{"classify": "a", "ignore": {"terms": [{"term_name": "b", "z": 1}]}}])",
       {"predict[1].ignore.terms[1].z is an unknown key"}},
      {"a model function", "", R"(, "predict": [{"classify": [{"name": "at", "argumnts": ["a"]}]}])",
       {"predict[1].classify[1].argumnts is an unknown key"}},
  };
  for (const Unknown_key_case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"a", d.a, 3}, {"b", d.b, 2}});
    fit.process(two_way_model, test::fit_options(30, "predict_keys"), c.extra);
    EXPECT_EQ(fit.status, 4) << fit.messages();
    const std::string lines = fit.messages();
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(lines, line)) << line << "\n" << lines;
    // A misspelt member must stop the job before the model is fitted, not just leave out the
    // prediction.
    EXPECT_EQ(lines.find("LogL Converged"), std::string::npos) << lines;
  }
}

// Every member the predict readers read in a term node passes, and the
// predictions are the balanced design's means.
TEST(JobKeys, EveryMemberAPredictTermReaderReadsPassesAndPredicts) {
  // Accepting a member is not enough here: the predicted values show that it was also acted on.
  const Two_way d = two_way();
  struct Case {
    const char* name;
    // The complete JSON value of the predict member. The key and its leading comma are added at
    // the call.
    std::string predict;
    // In the order of the rows of the prediction table, since the comparison goes by position.
    std::vector<double> want;
  };
  const std::vector<double>& m = d.a_means;
  // The values [1, 3] are level numbers counting from 1, so they select m[0] and m[2]. The
  // interaction case expects the cell means with b running fastest, the order in which two_way()
  // stores them. The remaining cases name members that leave the result as the three means of a.
  const std::vector<Case> cases = {
      {"values on a classify term", R"([{"classify": [{"term_name": "a", "values": [1, 3]}]}])", {m[0], m[2]}},
      {"one classify node", R"([{"classify": {"term_name": "a", "user_facing_factor_name": "a"}}])",
       {m[0], m[1], m[2]}},
      {"an interaction", R"([{"classify": [{"interaction": ["a", {"term_name": "b"}]}]}])", d.cell},
      {"a present term", R"([{"classify": "a", "present": [{"term_name": "b", "values": [1, 2]}]}])",
       {m[0], m[1], m[2]}},
      {"a formula object and term nodes of the selections",
       R"([{"classify": [{"term_name": "a"}], "use": {"terms": [{"term_name": "b"}]},)"
       R"( "parallel": [{"term_name": "a"}]}])",
       {m[0], m[1], m[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"a", d.a, 3}, {"b", d.b, 2}});
    fit.process(two_way_model, test::fit_options(30, "predict_keys"), R"(, "predict": )" + c.predict);
    const std::string lines = fit.messages();
    EXPECT_EQ(lines.find("is an unknown key"), std::string::npos) << lines;
    // The table read next exists only if the job was not refused, so a failure here ends the test.
    // Lower statuses are accepted without telling them apart.
    ASSERT_LT(fit.status, 4) << lines;
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
    // This has to be an ASSERT: the loop below indexes want by the length of value, and a longer
    // table would read past its end. It also catches values being ignored, as three rows would
    // come back where two are expected.
    ASSERT_EQ(value.size(), c.want.size()) << lines;
    // The tolerance is absolute, which suits responses of about 10. The index is printed to show
    // which row differs.
    for (std::size_t k = 0; k < value.size(); ++k) EXPECT_NEAR(value[k], c.want[k], 1e-8) << k;
  }
}

}  // namespace
}  // namespace tarvex
