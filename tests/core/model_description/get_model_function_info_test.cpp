// The model-function catalogue, row by row as the language defines it
// (argument names, types, scalar or vector, required/optional/default with
// the default values, pairing both ways, dropped from the factor name, and
// the place rules), and the name recoding.
#include "model_description/get_model_function_info.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// One expected catalogue entry, kept as compact text that EveryCatalogueRow takes apart with
// split. The order of the arguments matters, since each one is compared with the description at
// the same 1-based position.
struct Row {
  const char* name;
  // "arg:type:dim:need[:pair=x][:drop]; ...", type u/i/r/s/l, dim s/v,
  // need req, opt or def=v (comma-separated values for vectors).
  const char* args;
  // Empty: every part but response, in functions and interactions. Else the
  // listed parts (comma-separated), and "|-fun|-inter" when not allowed there.
  const char* place;
};

// All 105 functions of the model language.
const std::vector<Row> catalogue_rows = {
    {"aexp", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"aexph", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"aexpv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"agau", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"agauh", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"agauv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"cir", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"cirh", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"cirv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"ieuc", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"ieuch", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"ieucv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"iexp", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"iexph", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"iexpv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"igau", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"igauh", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"igauv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"ilv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"ilvh", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"ilvv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"sph", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"sphh", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"sphv", "x:u:s:req:pair=y; y:u:s:req:pair=x; init:r:v:opt", ""},
    {"exp", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"exph", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"expv", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"gau", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"gauh", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"gauv", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"lvr", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"lvrh", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"lvrv", "x:u:s:req; init:r:v:opt; dist:u:s:opt:drop", ""},
    {"mtrn", "x:u:s:req:pair=y; y:u:s:req:pair=x; phi:r:s:opt; nu:r:s:def=0.5; delta:r:s:def=1; alpha:r:s:def=0; lambda:i:s:def=2", ""},
    {"mtrnh", "x:u:s:req:pair=y; y:u:s:req:pair=x; phi:r:s:opt; nu:r:s:def=0.5; delta:r:s:def=1; alpha:r:s:def=0; lambda:i:s:def=2; init:r:v:def=0.1", ""},
    {"mtrnv", "x:u:s:req:pair=y; y:u:s:req:pair=x; phi:r:s:opt; nu:r:s:def=0.5; delta:r:s:def=1; alpha:r:s:def=0; lambda:i:s:def=2; init:r:v:def=0.1", ""},
    {"ar1", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ar1h", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ar1v", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ar2", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ar2h", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ar2v", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ar3", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ar3h", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ar3v", "variable_name:u:s:req; init:r:v:opt", ""},
    {"arma", "variable_name:u:s:req; init:r:v:opt", ""},
    {"armah", "variable_name:u:s:req; init:r:v:opt", ""},
    {"armav", "variable_name:u:s:req; init:r:v:opt", ""},
    {"cor", "variable_name:u:s:req; init:r:v:opt", ""},
    {"corh", "variable_name:u:s:req; init:r:v:opt", ""},
    {"corv", "variable_name:u:s:req; init:r:v:opt", ""},
    {"corg", "variable_name:u:s:req; init:r:v:opt", ""},
    {"corgh", "variable_name:u:s:req; init:r:v:opt", ""},
    {"corgv", "variable_name:u:s:req; init:r:v:opt", ""},
    {"diag", "variable_name:u:s:req; init:r:v:opt", ""},
    {"idh", "variable_name:u:s:req; init:r:v:opt", ""},
    {"idv", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ma1", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ma1h", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ma1v", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ma2", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ma2h", "variable_name:u:s:req; init:r:v:opt", ""},
    {"ma2v", "variable_name:u:s:req; init:r:v:opt", ""},
    {"sar", "variable_name:u:s:req; init:r:v:opt", ""},
    {"sarh", "variable_name:u:s:req; init:r:v:opt", ""},
    {"sarv", "variable_name:u:s:req; init:r:v:opt", ""},
    {"sar2", "variable_name:u:s:req; init:r:v:opt", ""},
    {"sar2h", "variable_name:u:s:req; init:r:v:opt", ""},
    {"sar2v", "variable_name:u:s:req; init:r:v:opt", ""},
    {"us", "variable_name:u:s:req; init:r:v:opt", ""},
    {"corb", "variable_name:u:s:req; b:i:s:def=1; init:r:v:opt", ""},
    {"corbh", "variable_name:u:s:req; b:i:s:def=1; init:r:v:opt", ""},
    {"corbv", "variable_name:u:s:req; b:i:s:def=1; init:r:v:opt", ""},
    {"ante", "variable_name:u:s:req; k:i:s:def=1; init:r:v:opt", ""},
    {"chol", "variable_name:u:s:req; k:i:s:def=1; init:r:v:opt", ""},
    {"cholc", "variable_name:u:s:req; k:i:s:def=1; init:r:v:opt", ""},
    {"facv", "variable_name:u:s:req; k:i:s:def=1; init:r:v:opt", ""},
    {"sfa", "variable_name:u:s:req; k:i:s:def=1; init:r:v:opt", ""},
    {"fa", "variable_name:u:s:req; k:u:s:req; init:r:v:opt", ""},
    {"rr", "variable_name:u:s:req; k:u:s:req; init:r:v:opt", ""},
    {"dev", "variable_name:u:s:req; init:r:v:opt:drop", ""},
    {"mthr", "variable_name:u:s:req; init:r:v:opt:drop", ""},
    {"con", "variable_name:u:s:req", ""},
    {"grp", "variable_name:u:s:req", ""},
    {"id", "variable_name:u:s:req", ""},
    {"lin", "variable_name:u:s:req", ""},
    {"vect", "variable_name:u:s:req", ""},
    {"offset", "variable_name:u:s:req", "fixed|-fun|-inter"},
    {"and", "variable_name:u:s:req; times:r:s:def=1", ""},
    {"leg", "variable_name:u:s:req; t:i:s:def=1", ""},
    {"pol", "variable_name:u:s:req; t:i:s:def=1", ""},
    {"pow", "variable_name:u:s:req; p:r:s:def=1; offset:r:s:def=0", ""},
    {"spl", "variable_name:u:s:req; k:i:s:def=0", ""},
    {"uni", "variable_name:u:s:req; k:i:s:def=0; n:i:s:opt", ""},
    {"at", "variable_name:u:s:req; lvls:u:v:opt", "fixed,random,sparse,response,residual"},
    {"sat", "variable_name:u:s:req; lvls:u:v:opt", ""},
    {"dsum", "model:s:s:req; cond:s:s:req; levels:u:s:opt", ""},
    {"fac", "x:u:s:req; y:u:s:opt", ""},
    {"ide", "variable_name:u:s:req; source:u:s:req", ""},
    {"ric", "variable_name:u:s:req; source:u:s:req; singG:s:s:def=PD; init:r:v:def=0.2,0.1", ""},
    {"vm", "variable_name:u:s:req; source:u:s:req; singG:s:s:def=PD; invert:l:s:def=false; ldet:r:s:def=0", "random"},
    {"str", "form:s:s:req; vmodel:s:s:req", ""},
    {"zero", "k:i:s:req", ""},
    {"mat", "x:u:s:req:pair=y; y:u:s:opt:pair=x; init:r:v:opt", ""},
    {"own", "variable_name:u:s:req; k:i:s:def=1; init:r:v:opt", ""},
};

// Cuts s at sep and strips blanks around each part, so "x:u:s:req; init:r:v:opt" can be written
// with a blank after the semicolon. An empty s gives an empty vector, not one empty part, because
// getline fails at once; callers have to test for that before reading part 0.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) {
    const auto b = part.find_first_not_of(' ');
    const auto e = part.find_last_not_of(' ');
    // A part of nothing but blanks has no first character to keep and becomes an empty string,
    // which preserves its position in the list.
    out.push_back(b == std::string::npos ? std::string() : part.substr(b, e - b + 1));
  }
  return out;
}

// Turns the type letter of a row into the catalogue's type code. A letter other than i, r, s and l
// falls through to untyped; in the table that is u.
std::int64_t type_code(const std::string& t) {
  if (t == "i") return mat_type_integer;
  if (t == "r") return mat_type_real;
  if (t == "s") return mat_type_string;
  if (t == "l") return mat_type_logical;
  return mat_type_untyped;
}

// Compares a default with the text after "def=". The argument's type decides which of the value
// arrays must hold it. Only real defaults may list several values: "0.2,0.1" for ric expects an
// rval of size 2, while the other types expect exactly one value. The ASSERT checks leave this
// helper only, so the calling test goes on with its next argument.
void check_default(const Model_arg_info& a, const std::string& values) {
  const std::vector<std::string> v = split(values, ',');
  switch (a.type) {
    case mat_type_real:
      ASSERT_EQ(a.rval.size(), static_cast<std::int64_t>(v.size()));
      // v counts from 0 and rval from 1, hence the shift. Exact comparison is meant here, as the
      // defaults are short decimal constants and not computed values.
      for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(a.rval(static_cast<std::int64_t>(i) + 1), std::stod(v[i]));
      break;
    case mat_type_integer:
      ASSERT_EQ(a.ival.size(), 1);
      EXPECT_EQ(a.ival(1), std::stoll(v[0]));
      break;
    case mat_type_logical:
      ASSERT_EQ(a.lval.size(), 1);
      // lval holds a number and not a bool, so it is reduced to zero or nonzero before it is
      // compared with the word in the row.
      EXPECT_EQ(a.lval(1) != 0, v[0] == "true");
      break;
    case mat_type_string:
      ASSERT_EQ(sat_size(a.sval), 1);
      EXPECT_EQ(a.sval.at(1), v[0]);
      break;
    default: FAIL() << "a default on an untyped argument";
  }
}

// Looks up each row by name and compares the whole description with the row's text. The traces
// name the function and the argument text, so a failure points to its row. An ASSERT in this body
// ends the test and leaves the later rows unchecked, while an EXPECT lets them run.
TEST(GetModelFunctionInfo, EveryCatalogueRow) {
  ASSERT_EQ(catalogue_rows.size(), 105u);
  std::set<std::string> names;
  for (const Row& row : catalogue_rows) {
    SCOPED_TRACE(row.name);
    // The set drops duplicates, so its size at the end shows whether the 105 rows are also 105
    // different functions.
    names.insert(row.name);
    Error_handler errh;
    Model_fun_info info;
    get_model_function_info(errh, row.name, info);
    ASSERT_EQ(errh.count, 0);
    EXPECT_EQ(info.name, row.name);

    const std::vector<std::string> args = split(row.args, ';');
    // Must hold before the loop, which reads info.args at each position up to the number of
    // arguments in the row.
    ASSERT_EQ(info.nargs, static_cast<std::int64_t>(args.size()));
    std::int64_t required = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::int64_t pos = static_cast<std::int64_t>(i) + 1;
      SCOPED_TRACE(args[i]);
      // For example "x:u:s:req:pair=y" gives f[0] = "x", f[1] = "u", f[2] = "s", f[3] = "req" and
      // f[4] = "pair=y". The first four parts have fixed places; from f[4] on the parts are
      // optional.
      const std::vector<std::string> f = split(args[i], ':');
      const Model_arg_info& a = info.args(pos);
      EXPECT_EQ(a.name, f[0]);
      EXPECT_EQ(a.type, type_code(f[1]));
      EXPECT_EQ(a.ndim, f[2] == "v" ? mat_ndim_vector : mat_ndim_scalar);
      const std::string& need = f[3];
      // An argument with a default still counts as required; only "opt" clears the flag. A caller
      // that wants to know whether the user may leave it out has to look at has_default too.
      EXPECT_EQ(a.required, need != "opt");
      // rfind with start position 0 can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(a.has_default, need.rfind("def=", 0) == 0);
      if (a.required) ++required;
      // substr(4) drops "def=", so "def=0.5" passes on "0.5".
      if (a.has_default) check_default(a, need.substr(4));
      // Without a default none of the four value stores may hold anything, or a reader could take
      // a leftover value for a default.
      if (!a.has_default) {
        EXPECT_FALSE(a.rval.allocated() || a.ival.allocated() || a.lval.allocated() || sat_size(a.sval) > 0);
      }
      std::string pair;
      bool dropped = false;
      // The optional parts are recognised by their text, so pair and drop may come in either
      // order.
      for (std::size_t k = 4; k < f.size(); ++k) {
        if (f[k].rfind("pair=", 0) == 0) pair = f[k].substr(5);
        if (f[k] == "drop") dropped = true;
      }
      EXPECT_EQ(a.paired_with, pair);
      // The partner is stored twice, as a name and as a position, and the two must agree. An
      // unpaired argument has an empty name and the position 0, which is outside the 1-based
      // range.
      EXPECT_EQ(a.paired_id, pair.empty() ? 0 : mft_get_arg_id(info, pair));
      if (!pair.empty()) {
        // Pairing has to hold both ways: when x points to y, the partner stored for y must be the
        // position of x.
        EXPECT_EQ(info.args(a.paired_id).paired_id, pos);
      }
      EXPECT_EQ(a.drop_from_facname, dropped);
    }
    // required was counted from the row's text, with defaults included, so this checks the total
    // separately from the flags of the single arguments.
    EXPECT_EQ(info.nargs_required, required);

    // "fixed|-fun|-inter" splits into the part list "fixed" and two flags. An empty place gives an
    // empty vector, so place.empty() has to be tested before place[0] is read.
    const std::vector<std::string> place = split(row.place, '|');
    const std::vector<std::string> where = place.empty() || place[0].empty() ? std::vector<std::string>{}
                                                                             : split(place[0], ',');
    // An empty list stands for the general rule, under which mft_validate refuses the response
    // part. "at" therefore has to list its parts in full to be allowed in the response.
    ASSERT_EQ(sat_size(info.where), static_cast<std::int64_t>(where.size()));
    // Compared position by position, so the row must list the parts in the order of the catalogue.
    for (std::size_t i = 0; i < where.size(); ++i) EXPECT_EQ(info.where.at(static_cast<std::int64_t>(i) + 1), where[i]);
    // The flags are searched in the whole text and not in the split parts; a flag that is absent
    // means the use is allowed.
    const std::string flags(row.place);
    EXPECT_EQ(info.in_fun, flags.find("-fun") == std::string::npos);
    EXPECT_EQ(info.in_inter, flags.find("-inter") == std::string::npos);
  }
  EXPECT_EQ(names.size(), 105u);
}

// Lookup is case-sensitive and ignores trailing blanks but not leading ones. Names that exist only
// in the other naming, such as "coru" and "xfa", are not found either, so they need
// get_recoded_model_fun_name first.
TEST(GetModelFunctionInfo, NamesMatchExactly) {
  Error_handler errh;
  Model_fun_info info;
  get_model_function_info(errh, "AR1", info);
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.nargs, 0);
  EXPECT_FALSE(info.args.allocated());
  // The same info is used again after a miss, and the stored name comes back without the blanks of
  // the request.
  get_model_function_info(errh, "ar1   ", info);
  EXPECT_EQ(info.name, "ar1");
  for (const char* unknown : {"ar", "coru", "xfa", "giv", "matern", "", " ar1"}) {
    SCOPED_TRACE(unknown);
    // On the first pass info still describes ar1, so this also shows that a miss clears the
    // earlier result.
    get_model_function_info(errh, unknown, info);
    EXPECT_EQ(info.name, "");
  }
  // A miss adds no message. The empty name is the only sign of it, and it is mft_validate that
  // later reports an unrecognised function.
  EXPECT_EQ(errh.count, 0);
}

TEST(GetModelFunctionInfo, WorkedDescriptions) {
  Error_handler errh;
  Model_fun_info info;
  get_model_function_info(errh, "mtrnh", info);
  EXPECT_EQ(info.nargs, 8);
  // Of the eight arguments only phi is optional; nu, delta, alpha, lambda and init have defaults
  // and count as required.
  EXPECT_EQ(info.nargs_required, 7);
  get_model_function_info(errh, "zero", info);
  EXPECT_EQ(info.nargs, 1);
  EXPECT_EQ(info.nargs_required, 1);
  get_model_function_info(errh, "ieuc", info);
  EXPECT_EQ(info.args(1).paired_id, 2);
  EXPECT_EQ(info.args(1).paired_with, "y");
  EXPECT_EQ(info.args(2).paired_id, 1);
  EXPECT_EQ(info.args(2).paired_with, "x");
}

// The two directions undo each other for a name in the matching naming: sfa becomes fa and fa
// becomes sfa again. They must not be applied twice, because "fa" is a name on both sides: sfa
// becomes fa, and a second call to the older naming would turn that into xfa. Names without a
// counterpart, such as ar1, pass through with trailing blanks removed.
TEST(GetRecodedModelFunName, BothDirections) {
  struct Case {
    const char* name;
    const char* to_older;
    const char* to_catalogue;
  };
  for (const Case& c : {Case{"cor", "coru", "cor"}, Case{"corh", "coruh", "corh"}, Case{"corv", "coruv", "corv"},
                        Case{"fa", "xfa", "sfa"}, Case{"sfa", "fa", "sfa"}, Case{"coru", "coru", "cor"},
                        Case{"coruh", "coruh", "corh"}, Case{"coruv", "coruv", "corv"}, Case{"xfa", "xfa", "fa"},
                        Case{"ar1", "ar1", "ar1"}, Case{"fa   ", "xfa", "sfa"}, Case{"ar1  ", "ar1", "ar1"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_recoded_model_fun_name(c.name), c.to_older);
    // The flag defaults to false, so a call without it gives the older name, as the check above
    // expects.
    EXPECT_EQ(get_recoded_model_fun_name(c.name, false), c.to_older);
    EXPECT_EQ(get_recoded_model_fun_name(c.name, true), c.to_catalogue);
  }
}

}  // namespace
}  // namespace tarvex
