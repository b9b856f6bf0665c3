// The names under which results are registered and fetched by the host, and
// the one helper that forms numbered table names and column tags
// ("TABLE_PREDICT" and 3 give "TABLE_PREDICT_3").
//
// The names are part of the library's external interface: producers register
// with these constants, and the host asks for them by exact name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output_scalar_type.hpp"

namespace tarvex {

// `name`, "_" and i in its shortest decimal form, then "_" and j when given.
// The name keeps its full length (trailing blanks included).
std::string index_ctag(std::string_view name, std::int64_t i, std::optional<std::int64_t> j = std::nullopt);

// ---- tables ----
inline constexpr std::string_view tn_ainv_a = "TABLE_AINV_A";
inline constexpr std::string_view tn_ainv_gender = "TABLE_AINV_GENDER";
inline constexpr std::string_view tn_ainv_inbreeding = "TABLE_AINV_INBREEDING";
inline constexpr std::string_view tn_ainv_pedigree = "TABLE_AINV_PEDIGREE";
inline constexpr std::string_view tn_ainv_uid = "TABLE_AINV_UID";
inline constexpr std::string_view tn_trace = "TABLE_TRACE";
inline constexpr std::string_view tn_vparsum = "TABLE_VPARSUM";
inline constexpr std::string_view tn_aiscreen = "TABLE_AISCREEN";
inline constexpr std::string_view tn_cinv = "TABLE_CINV";
inline constexpr std::string_view tn_cinv_info = "TABLE_CINV_INFO";
inline constexpr std::string_view tn_condrwald = "TABLE_CONDRWALD";
inline constexpr std::string_view tn_incrwald = "TABLE_INCRWALD";
inline constexpr std::string_view tn_wald = "TABLE_WALD";
inline constexpr std::string_view tn_stratvar = "TABLE_STRATVAR";
inline constexpr std::string_view tn_varcomp = "TABLE_VARCOMP";
inline constexpr std::string_view tn_varvar = "TABLE_VARVAR";
inline constexpr std::string_view tn_factor_covcor = "TABLE_FACTOR_COVCOR";  // indexed by i
inline constexpr std::string_view tn_factor_eigen = "TABLE_FACTOR_EIGEN";    // indexed by i
inline constexpr std::string_view tn_sln = "TABLE_SLN";
inline constexpr std::string_view tn_yht = "TABLE_YHT";
inline constexpr std::string_view tn_kcv = "TABLE_KCV";
inline constexpr std::string_view tn_design_mtx = "TABLE_DESIGN_MTX";
inline constexpr std::string_view tn_initvals = "TABLE_INITVALS";
inline constexpr std::string_view tn_predict = "TABLE_PREDICT";                                  // i
inline constexpr std::string_view tn_predict_var = "TABLE_PREDICT_VAR";                          // i
inline constexpr std::string_view tn_predict_sed = "TABLE_PREDICT_SED";                          // i
inline constexpr std::string_view tn_predict_tdiff = "TABLE_PREDICT_TDIFF";                      // i
inline constexpr std::string_view tn_predict_tdiff_critical1 = "TABLE_PREDICT_TDIFF_CRITICAL1";  // i
inline constexpr std::string_view tn_predict_tdiff_critical2 = "TABLE_PREDICT_TDIFF_CRITICAL2";  // i
inline constexpr std::string_view tn_predict_heron = "TABLE_PREDICT_HERON";                      // i
// The spelling is the interface's and stays as it is.
inline constexpr std::string_view tn_predict_constrast = "TABLE_PREDICT_CONSTRAST";  // i
inline constexpr std::string_view tn_predict_margin = "TABLE_PREDICT_MARGIN";        // i and j
inline constexpr std::string_view tn_pvc = "TABLE_PVC";

// ---- scalars ----
inline constexpr std::string_view sn_loglik = "SCALAR_LOGLIK";
inline constexpr std::string_view sn_df = "SCALAR_DF";
inline constexpr std::string_view sn_sigma2 = "SCALAR_SIGMA2";
inline constexpr std::string_view sn_aic = "SCALAR_AIC";
inline constexpr std::string_view sn_aic_nparam = "SCALAR_AIC_NPARAM";
inline constexpr std::string_view sn_bic = "SCALAR_BIC";
inline constexpr std::string_view sn_glmdf = "SCALAR_GLMDF";
inline constexpr std::string_view sn_glmdev = "SCALAR_GLMDEV";
inline constexpr std::string_view sn_glmddf = "SCALAR_GLMDDF";
inline constexpr std::string_view sn_detc = "SCALAR_DETC";
inline constexpr std::string_view sn_convergence_flg = "SCALAR_CONVERGENCE_FLG";
inline constexpr std::string_view sn_final_message = "SCALAR_FINAL_MESSAGE";
inline constexpr std::string_view sn_predict_osed = "SCALAR_PREDICT_OSED";
inline constexpr std::string_view sn_logdet = "SCALAR_LOGDET";
inline constexpr std::string_view sn_inverted = "SCALAR_INVERTED";
inline constexpr std::string_view sn_info_response = "INFO_RESPONSE";

// How many indices a table name carries (0: used as it stands).
struct Result_table_name {
  std::string_view name;
  int n_indices;
};

// Value type of a scalar as registered (SCALAR_INVERTED is an integer saved
// from a logical).
struct Result_scalar_name {
  std::string_view name;
  std::int64_t type;
};

inline constexpr std::array<Result_table_name, 33> result_table_names{{
    {tn_ainv_a, 0},
    {tn_ainv_gender, 0},
    {tn_ainv_inbreeding, 0},
    {tn_ainv_pedigree, 0},
    {tn_ainv_uid, 0},
    {tn_trace, 0},
    {tn_vparsum, 0},
    {tn_aiscreen, 0},
    {tn_cinv, 0},
    {tn_cinv_info, 0},
    {tn_condrwald, 0},
    {tn_incrwald, 0},
    {tn_wald, 0},
    {tn_stratvar, 0},
    {tn_varcomp, 0},
    {tn_varvar, 0},
    {tn_factor_covcor, 1},
    {tn_factor_eigen, 1},
    {tn_sln, 0},
    {tn_yht, 0},
    {tn_kcv, 0},
    {tn_design_mtx, 0},
    {tn_initvals, 0},
    {tn_predict, 1},
    {tn_predict_var, 1},
    {tn_predict_sed, 1},
    {tn_predict_tdiff, 1},
    {tn_predict_tdiff_critical1, 1},
    {tn_predict_tdiff_critical2, 1},
    {tn_predict_heron, 1},
    {tn_predict_constrast, 1},
    {tn_predict_margin, 2},
    {tn_pvc, 0},
}};

inline constexpr std::array<Result_scalar_name, 16> result_scalar_names{{
    {sn_loglik, ot_col_type_real},
    {sn_df, ot_col_type_integer},
    {sn_sigma2, ot_col_type_real},
    {sn_aic, ot_col_type_real},
    {sn_aic_nparam, ot_col_type_integer},
    {sn_bic, ot_col_type_real},
    {sn_glmdf, ot_col_type_integer},
    {sn_glmdev, ot_col_type_real},
    {sn_glmddf, ot_col_type_real},
    {sn_detc, ot_col_type_real},
    {sn_convergence_flg, ot_col_type_integer},
    {sn_final_message, ot_col_type_string},
    {sn_predict_osed, ot_col_type_real},
    {sn_logdet, ot_col_type_real},
    {sn_inverted, ot_col_type_integer},
    {sn_info_response, ot_col_type_json},
}};

}  // namespace tarvex
