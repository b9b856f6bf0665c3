// varcomp_table_guts walks the variance parameters of a fit in reporting
// order (the terms' own parameters, then each structure's parameters with
// the residual sections' scales, then what is left) and gives each a label.
// In label mode the labels are all it makes, one per parameter position;
// in report mode it also writes one row of "TABLE_VARCOMP" per parameter
// (and a .vvp line when asked), works out standard errors from the packed
// inverse AI matrix, the bound letters and percentage changes, and removes
// parameters that are not estimated from that matrix by marking their
// diagonal -1. The only state is in the arguments. Frame "VARIABLE_TABLE_GUTS".
#pragma once

#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "output_tables/output_table_type.hpp"
#include "text_output.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Report units.
inline constexpr std::int32_t varcomp_vvp_unit = 10;
inline constexpr std::int32_t varcomp_res_unit = 11;

struct Varcomp_table_guts_args {
  // in
  std::int64_t report = 0;                      // non-zero: report mode
  const Variance_structure_tables& vs;          // STRUC, TYFACT, NRSECT, counts, GAMMAS, GTYPE, GCON
  const Term_table& terms;                      // NFACTP, NEWORD
  const Factor_tables& factors;                 // FACNAM; code and link rows give the known-matrix kind
  const Array1<std::string>& class_names;       // by class code
  const Array1<std::int64_t>* skip = nullptr;   // per term: 1 gives no row for its own parameter
  std::int64_t weight_count = 0;                // >= 1: the residual scale reads "Weight_V"
  // in, report mode
  const Array1<double>* previous = nullptr;        // previous parameter values
  const Array1<std::int64_t>* bound_count = nullptr;  // per parameter, shown in the bound text
  const Array2<std::int64_t>* ai_map = nullptr;    // row 1: AI position of each parameter (0 none)
  const Array1<std::int64_t>* term_position = nullptr;  // per term, for the singularity note
  std::int64_t singularity_position = 0;
  double residual_scale = 1.0;
  const Array1<double>* sigma = nullptr;           // components by AI position (gamma form)
  bool gamma_column = false;
  std::int64_t n_samples = 0;                      // random-sample averages
  bool write_vvp = false;
  Output_table* table = nullptr;                   // "TABLE_VARCOMP", columns set up
  const Text_output* out = nullptr;                // .vvp lines and the XFA display
  // in/out, report mode
  Array1<double>* w = nullptr;                     // packed inverse AI matrix
  // out, label mode
  Array1<std::string>* labels = nullptr;           // element k: the label of parameter k ("" none)
};

struct Varcomp_table_guts_result {
  bool status_flag = false;            // a bound letter needs the legend
  std::int64_t n_changed = 0;          // parameters whose percentage change is not 0
  std::int64_t last_suppressed = 0;    // last parameter whose row was suppressed
  std::int64_t singularity = 0;        // see the term pass: -code, or the factor of a term
  std::int64_t n_processed = 0;        // parameters handled
  std::vector<std::int64_t> rows;      // the parameter of each row of the table, in order
};

Varcomp_table_guts_result varcomp_table_guts(Error_handler& errh, const Communication& comm,
                                             const Varcomp_table_guts_args& a);

// One row of "TABLE_VARCOMP" and, with write_vvp, one line on the .vvp
// unit: label, value (with the gamma column or in the standalone flavour),
// component, then unless the row is a sample average: SE (host flavour
// only), z ratio, percentage change and bound text.
struct Varcomp_line {
  std::string_view label;
  double value = 0.0;
  double component = 0.0;
  double inverse_se = 0.0;
  std::int64_t percentage = 0;
  std::string_view bound;
  bool sample = false;
  bool gamma_column = false;
  bool write_vvp = false;
};
void l_dump_varcomp_table_line(Error_handler& errh, bool standalone, Output_table& table, const Varcomp_line& line,
                               const Text_output* out);

// The labels of every parameter in label mode (host flavour), the form the
// variance set-up hands to the initial values matched by label: element k
// of `labels` (sized NGAMMA) holds the label of parameter k, "" when none.
void make_parameter_labels(Error_handler& errh, const Communication& comm, const Variance_structure_tables& vs,
                           const Term_table& terms, const Factor_tables& factors,
                           const Array1<std::string>& class_names, std::int64_t weight_count,
                           Array1<std::string>& labels);

}  // namespace tarvex
