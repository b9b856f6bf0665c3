// The model-function catalogue: one row per family of functions that share
// an argument list, and the name recoding.
#include "get_model_function_info.hpp"
#include "string_utilities.hpp"

#include <array>
#include <optional>
#include <vector>

namespace tarvex {

namespace {

// Describes the functions of the model language as table rows and fills a caller's record from the
// matching row. get_model_function_info resets the record, find_family searches the rows that
// catalogue builds, and set_argument turns each Arg_spec into one mat_set call; unless an error
// stops it, mft_finalise closes the record whether or not a row matched. The small constexpr
// helpers only shorten the rows. The name recoding at the end is separate and uses its own table
// of pairs.
enum class Need { required, optional, with_default };

// One catalogue argument. Defaults: at most two reals, one integer, one
// logical or one string, as the type says.
struct Arg_spec {
  std::string_view name;
  std::int64_t type = mat_type_untyped;
  bool vector = false;
  Need need = Need::required;
  std::array<double, 2> rdef{};
  // Must not exceed the two elements of rdef, since set_argument copies the range up to
  // rdef.begin() + n_rdef. The row for ric uses both, 0.2 and 0.1; real_def uses one and pads with
  // 0.0.
  std::int64_t n_rdef = 0;
  std::int64_t idef = 0;
  bool ldef = false;
  std::string_view sdef;
  // Name of the argument this one pairs with; empty means no pairing and leaves paired_with unset.
  std::string_view paired;
  bool dropped = false;
};

constexpr Arg_spec untyped(std::string_view name) { return {.name = name}; }
constexpr Arg_spec untyped_opt(std::string_view name) { return {.name = name, .need = Need::optional}; }
constexpr Arg_spec paired_untyped(std::string_view name, std::string_view with) {
  return {.name = name, .paired = with};
}
constexpr Arg_spec real_opt(std::string_view name) {
  return {.name = name, .type = mat_type_real, .need = Need::optional};
}
constexpr Arg_spec real_def(std::string_view name, double v) {
  return {.name = name, .type = mat_type_real, .need = Need::with_default, .rdef = {v, 0.0}, .n_rdef = 1};
}
constexpr Arg_spec int_def(std::string_view name, std::int64_t v) {
  return {.name = name, .type = mat_type_integer, .need = Need::with_default, .idef = v};
}
constexpr Arg_spec int_opt(std::string_view name) {
  return {.name = name, .type = mat_type_integer, .need = Need::optional};
}
constexpr Arg_spec int_req(std::string_view name) { return {.name = name, .type = mat_type_integer}; }
constexpr Arg_spec string_req(std::string_view name) { return {.name = name, .type = mat_type_string}; }
constexpr Arg_spec string_def(std::string_view name, std::string_view v) {
  return {.name = name, .type = mat_type_string, .need = Need::with_default, .sdef = v};
}
constexpr Arg_spec logical_def(std::string_view name, bool v) {
  return {.name = name, .type = mat_type_logical, .need = Need::with_default, .ldef = v};
}
constexpr Arg_spec init_opt() { return {.name = "init", .type = mat_type_real, .vector = true, .need = Need::optional}; }

struct Family {
  // Names sharing the row. Lookup stops at the first row holding the name, so a name belongs in
  // one row only.
  std::vector<std::string_view> names;
  std::vector<Arg_spec> args;
  // Passed to sat_set one by one; an empty list makes no such call and leaves info.where as the
  // reset left it.
  std::vector<std::string_view> where = {};
  bool in_fun = true;
  bool in_inter = true;
};

// The arguments of mtrn, shared by mtrnh and mtrnv, which add init.
#define TARVEX_MTRN_ARGS                                                                                   \
  untyped("x"), paired_untyped("y", "x"), real_opt("phi"), real_def("nu", 0.5), real_def("delta", 1.0), \
      real_def("alpha", 0.0), int_def("lambda", 2)

// Built afresh on each lookup: the catalogue is code, not state.
std::vector<Family> catalogue() {
  // The order of arguments within a row is their order in info.args, so moving one changes its
  // position. Omitted trailing members take the Family defaults: the row for offset must spell out
  // its where list to reach the two flags it turns off. TARVEX_MTRN_ARGS expands to a bare
  // comma-separated list, which is why a row can append init after it.
  return {
      {{"aexp", "aexph", "aexpv", "agau", "agauh", "agauv", "cir", "cirh", "cirv", "ieuc", "ieuch", "ieucv", "iexp",
        "iexph", "iexpv", "igau", "igauh", "igauv", "ilv", "ilvh", "ilvv", "sph", "sphh", "sphv"},
       {untyped("x"), paired_untyped("y", "x"), init_opt()}},
      {{"exp", "exph", "expv", "gau", "gauh", "gauv", "lvr", "lvrh", "lvrv"},
       {untyped("x"), init_opt(), {.name = "dist", .need = Need::optional, .dropped = true}}},
      {{"mtrn"}, {TARVEX_MTRN_ARGS}},
      {{"mtrnh", "mtrnv"},
       {TARVEX_MTRN_ARGS, {.name = "init", .type = mat_type_real, .vector = true, .need = Need::with_default,
                           .rdef = {0.1, 0.0}, .n_rdef = 1}}},
      {{"ar1", "ar1h", "ar1v", "ar2", "ar2h", "ar2v", "ar3", "ar3h", "ar3v", "arma", "armah", "armav", "cor", "corh",
        "corv", "corg", "corgh", "corgv", "diag", "idh", "idv", "ma1", "ma1h", "ma1v", "ma2", "ma2h", "ma2v", "sar",
        "sarh", "sarv", "sar2", "sar2h", "sar2v", "us"},
       {untyped("variable_name"), init_opt()}},
      {{"corb", "corbh", "corbv"}, {untyped("variable_name"), int_def("b", 1), init_opt()}},
      {{"ante", "chol", "cholc", "facv", "sfa"}, {untyped("variable_name"), int_def("k", 1), init_opt()}},
      {{"fa", "rr"}, {untyped("variable_name"), untyped("k"), init_opt()}},
      {{"dev", "mthr"},
       {untyped("variable_name"),
        {.name = "init", .type = mat_type_real, .vector = true, .need = Need::optional, .dropped = true}}},
      {{"con", "grp", "id", "lin", "vect"}, {untyped("variable_name")}},
      {{"offset"}, {untyped("variable_name")}, {"fixed"}, false, false},
      {{"and"}, {untyped("variable_name"), real_def("times", 1.0)}},
      {{"leg", "pol"}, {untyped("variable_name"), int_def("t", 1)}},
      {{"pow"}, {untyped("variable_name"), real_def("p", 1.0), real_def("offset", 0.0)}},
      {{"spl"}, {untyped("variable_name"), int_def("k", 0)}},
      {{"uni"}, {untyped("variable_name"), int_def("k", 0), int_opt("n")}},
      {{"at"},
       {untyped("variable_name"), {.name = "lvls", .vector = true, .need = Need::optional}},
       {"fixed", "random", "sparse", "response", "residual"}},
      {{"sat"}, {untyped("variable_name"), {.name = "lvls", .vector = true, .need = Need::optional}}},
      {{"dsum"}, {string_req("model"), string_req("cond"), untyped_opt("levels")}},
      {{"fac"}, {untyped("x"), untyped_opt("y")}},
      // A covariate table read from the job's "mbf" file, keyed by the variable.
      {{"mbf"}, {untyped("variable_name"), int_opt("n")}},
      {{"ide"}, {untyped("variable_name"), untyped("source")}},
      {{"ric"},
       {untyped("variable_name"), untyped("source"), string_def("singG", "PD"),
        {.name = "init", .type = mat_type_real, .vector = true, .need = Need::with_default, .rdef = {0.2, 0.1},
         .n_rdef = 2}}},
      {{"vm"},
       {untyped("variable_name"), untyped("source"), string_def("singG", "PD"), logical_def("invert", false),
        real_def("ldet", 0.0)},
       {"random"}},
      {{"str"}, {string_req("form"), string_req("vmodel")}},
      {{"zero"}, {int_req("k")}},
      // Two structures of the fit engine that the model language had no
      // call for: the Matern correlation on one or two coordinates (mtrn's
      // own arguments are not taken by any structure) and the user's OWN
      // structure of k parameters, computed by the program that the job
      // option "own_program" names.
      // Two coordinates x and y are paired into fac(x, y), as for ieuc.
      {{"mat"}, {untyped("x"), {.name = "y", .need = Need::optional, .paired = "x"}, init_opt()}},
      {{"own"}, {untyped("variable_name"), int_def("k", 1), init_opt()}},
  };
}

#undef TARVEX_MTRN_ARGS

// The comparison is exact, so the caller strips trailing blanks first. An unknown name yields an
// empty optional.
std::optional<Family> find_family(std::string_view name) {
  for (Family& f : catalogue()) {
    for (const std::string_view n : f.names) {
      // The catalogue is a temporary that ends with the loop, so the row is moved out rather than
      // referred to. Its string views remain valid because they point to string literals.
      if (n == name) return std::move(f);
    }
  }
  return std::nullopt;
}

// Translates one row entry into Mat_set_args, setting only what the entry asks for. For
// int_def("k", 1) the type is integer, ival points to an array holding 1, and required is left
// alone.
void set_argument(Model_arg_info& arg, Error_handler& errh, const Arg_spec& s) {
  Mat_set_args v;
  if (s.type != mat_type_untyped) v.type = s.type;
  if (s.vector) v.ndim = mat_ndim_vector;
  // These arrays live at function level because v stores their addresses; declared inside the
  // switch they would be gone before mat_set receives v.
  Array1<double> rdef;
  Array1<std::int64_t> idef;
  Array1<std::uint8_t> ldef;
  if (s.need == Need::with_default) {
    switch (s.type) {
      case mat_type_real:
        rdef = Array1<double>::from(std::vector<double>(s.rdef.begin(), s.rdef.begin() + s.n_rdef));
        v.rval = &rdef;
        break;
      case mat_type_integer:
        idef = Array1<std::int64_t>::from({s.idef});
        v.ival = &idef;
        break;
      case mat_type_logical:
        ldef = Array1<std::uint8_t>::from({static_cast<std::uint8_t>(s.ldef ? 1 : 0)});
        v.lval = &ldef;
        break;
      case mat_type_string: v.one_sval = std::string(s.sdef); break;
      default: break;
    }
  }
  if (s.need == Need::optional) v.required = false;
  if (!s.paired.empty()) v.paired_with = std::string(s.paired);
  if (s.dropped) v.drop_from_facname = true;
  mat_set(arg, errh, s.name, v);
}

// Column 0 holds the catalogue name, column 1 the other one. fa stands in both columns, so a name
// must be recoded once only and in the right direction: sfa becomes fa, and a second pass would
// turn that into xfa.
constexpr std::array<std::array<std::string_view, 2>, 5> recodings = {{
    {"cor", "coru"},
    {"corh", "coruh"},
    {"corv", "coruv"},
    {"fa", "xfa"},
    {"sfa", "fa"},
}};

}  // namespace

void get_model_function_info(Error_handler& errh, std::string_view name, Model_fun_info& info) {
  // Clears what an earlier call left in the record, since an unknown name writes no arguments
  // below.
  info = Model_fun_info{};
  Frame frame(errh, "GET_MODEL_FUNCTION_INFO");
  mft_reset(info);
  const std::string_view n = without_trailing_blanks(name);
  if (const std::optional<Family> f = find_family(n)) {
    mft_set(info, errh, n, static_cast<std::int64_t>(f->args.size()));
    // On an error the record stays partly filled and is not finalised, so the caller has to test
    // errh.terminate before using it.
    if (errh.terminate) return;
    std::int64_t i = 0;
    for (const Arg_spec& s : f->args) {
      set_argument(info.args(++i), errh, s);
      if (errh.terminate) return;
    }
    for (const std::string_view w : f->where) {
      sat_set(info.where, errh, w);
      if (errh.terminate) return;
    }
    info.in_fun = f->in_fun;
    info.in_inter = f->in_inter;
  }
  mft_finalise(info, errh);
}

std::string get_recoded_model_fun_name(std::string_view name, bool to_catalogue) {
  const std::string_view n = without_trailing_blanks(name);
  // Index of the column to search; the answer is taken from the other one, 1 - from.
  const std::size_t from = to_catalogue ? 1 : 0;
  for (const auto& r : recodings) {
    if (r[from] == n) return std::string(r[1 - from]);
  }
  return std::string(n);
}

}  // namespace tarvex
