// Named slots of the fit's two option vectors: the integer options
// (Core_data::integer_options, which the fit driver and the iteration call
// AIOPT) and the real options (Core_data::real_options, AIREAL). Both are
// 1-based, and every reader indexes them through these names only:
// AIOPT(aiopt_threads), AIREAL(aireal_ar_limit).
//
// A slot holds a job option (its key in double quotes) or a setting the
// options' own set-up gives it (the defaults, update_options_from_jptr);
// no stage writes a slot after that set-up. What a job finds or settles on
// the way lives in records of its own, named at the slot. Slots that no code
// of the library reads are named after what the code does to them.
// What an iteration finds out about itself (its update's step, restraints
// and AI singularities, the US matrices it modified) is no option: it
// travels in Update_result (iteration/update_result_type.hpp), and slots
// 10, 17, 23, 25, 36, 37 and 48, which once carried it, are unused, as is
// slot 39, which once held the update's damping counter (Update_schedule).
// The fit driver counts the iterations whose LogL fell itself (slot 55 is
// unused), and slots 59 and 60, which it cleared and nothing read, are
// unused. What the driver asks of one pass (its pass mode, the residual
// pass, the imputation block) travels in Evaluation_request and what the
// pass finds (LogL, its change, y'Py, the log-determinant's parts, the
// count of estimated parameters, negative pivots) in Evaluation
// (iteration/evaluation_type.hpp): integer slots 5, 13, 35, 49 and 52 and
// real slots 12 to 16, 18 and 20, which once carried them, are unused.
// Slot 50, once set beside the outlier switch and read by nothing, is unused.
#pragma once

#include <cstdint>

namespace tarvex {

// ---- integer options (AIOPT) ----

// ISORT, the ordering method: negative = no ordering, 0..6 = the method
// handed to the equation ordering, 7 or more refused.
inline constexpr std::int64_t aiopt_isort = 2;
// Denominator-DF adjustment mark: the listing of the fixed-effect
// variance matrix takes its size.
inline constexpr std::int64_t aiopt_ddf_adjust = 3;
// No reader: the fit keeps its score-file switch in its state
// (Fit_state::score_files).
inline constexpr std::int64_t aiopt_score_files = 6;
// No reader: the structures' set-up records the position of the record
// weights in the known-matrix store (Variance_structure_tables::weights_position).
inline constexpr std::int64_t aiopt_weights = 8;
// "df": added to the residual degrees of freedom; negative selects the
// weighted count for several traits.
inline constexpr std::int64_t aiopt_df_offset = 9;
// "slow": when positive, a large change of LogL cuts the step factor.
inline constexpr std::int64_t aiopt_slow = 12;
// No reader: the data read keeps its count of records with negative
// weights (Fit_job_state::negative_weights), which the fit's end reports.
inline constexpr std::int64_t aiopt_negative_weights = 18;
// No reader: the pass's request carries the prediction absorption switch.
inline constexpr std::int64_t aiopt_predict = 20;
// No reader: the prediction design keeps the number of prediction values
// and the length of their variance storage beside the prediction columns
// (Fit_state::pred_count, pred_cov_length). The option vector must reach
// the second slot for predictions to be formed.
inline constexpr std::int64_t aiopt_pred_count = 21;
inline constexpr std::int64_t aiopt_pred_cov_length = 24;
// "bend" (9 becomes 1 after reading).
inline constexpr std::int64_t aiopt_bend = 26;
// Keep the equation order: non-zero skips the ordering step. What the job
// sets after its options (NEQ where the restore of a restart file read the
// order, 0 where it dropped it, NEQ for the identity order or once the
// restart files hold the order, the imputation rounds' values) lives in
// Fit_state's Settled_options, whose marker, once set, is in force over
// this slot.
inline constexpr std::int64_t aiopt_keep_order = 27;
// No reader: 15 when "testmode" is on.
inline constexpr std::int64_t aiopt_test_level = 32;
// EMFLAG ("emflag", "pxem"): tens = iterations that offer every US block
// the EM update, units = the EM variant. The fit starts its own copy from
// it (Update_schedule) and leaves the option as given.
inline constexpr std::int64_t aiopt_emflag = 33;
// "ailoadings": the iteration from which all XFA loadings are updated
// together. Where it is 0, the restart set-up may choose one, which it keeps
// in its own state (Restart_state::xfa_schedule); the fit starts its own
// copy from the stage in force and moves it on (Update_schedule).
inline constexpr std::int64_t aiopt_xfa_schedule = 38;
// "tolerance": the power of ten of the absorption's singularity tolerance
// (Settled_options: -1 after a rescued pivot), and the power after iteration 1.
inline constexpr std::int64_t aiopt_tolerance = 40;
inline constexpr std::int64_t aiopt_tolerance_later = 41;
// Denominator DF by algebraic derivatives on (positive); the fit declines
// it (Fit_state::algebraic_ddf_declined) when the workspace would be too large.
inline constexpr std::int64_t aiopt_algebraic_ddf = 42;
// "outlier": the outlier-statistics switch, as the job gave it (1 on). The
// passes read it settled (outlier_in_force in iteration/fit_state_type.hpp:
// 3 computes the statistics, 1 leaves them out, and an overflow of their
// record pool turns them off in Settled_options).
inline constexpr std::int64_t aiopt_outlier = 51;
// NTHREADS ("maximum_number_of_threads"): the most threads the fit uses.
inline constexpr std::int64_t aiopt_threads = 57;
// AI position whose row and column are rescaled by aireal_ai_scale.
inline constexpr std::int64_t aiopt_ai_scaled_parameter = 58;
// 1: the absorption eliminates single pivots only (no pairs, no supernodes).
inline constexpr std::int64_t aiopt_single_pivots = 61;
// Positive: the update returns the reduced AI matrix and scores.
inline constexpr std::int64_t aiopt_reduced_ai = 62;
// Working-variable table ("cmat" sets 1, "wvr" 3); 0 allows the simple path.
inline constexpr std::int64_t aiopt_wv_table = 63;
// "freegh".
inline constexpr std::int64_t aiopt_freegh = 64;
// Equation export switches: the assembled equations (a "cmat.rcv" file marks
// it in Settled_options), the ordered equations ("camat"), the absorbed
// equations and the order.
inline constexpr std::int64_t aiopt_export_assembled = 65;
inline constexpr std::int64_t aiopt_export_ordered = 66;
inline constexpr std::int64_t aiopt_export_absorbed = 67;
// "s2limit": small residual variances of a fit with several sections are fixed.
inline constexpr std::int64_t aiopt_fix_small_residual = 69;

// ---- real options (AIREAL) ----

// "arlimit": the step limit of the structure phase; outside (0, 0.98]
// becomes 0.98 in single precision.
inline constexpr std::int64_t aireal_ar_limit = 7;
// "yss": added to the first element of the dense block.
inline constexpr std::int64_t aireal_extra_ss = 8;
// "adjust": weight added per trait in the weighted residual DF.
inline constexpr std::int64_t aireal_df_offset = 9;
// "aiv": the scale of the AI row and column aiopt_ai_scaled_parameter
// (0 or less: none).
inline constexpr std::int64_t aireal_ai_scale = 19;

}  // namespace tarvex
