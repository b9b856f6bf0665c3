// The restart and parameter files of a fit: the restart file <base>.rsv
// (every variance parameter with its structure and term identification) and
// the binary equation order <base>.veo, written by aidcon_save and read back
// by aidcon_retrieve; the editable parameter files <base>.tsv, <base>.msv and
// a named .esv file (tsvio_write, tsvio_read); the choice of the file a fit
// continues from (handle_and_open_rsv_file); and the conversion of saved
// values into a structure whose variance model changed between runs
// (convert_restart_values).
//
// Every file is written under the job's file root (the output base of the
// fit); a continuation file the job names is only read. Nothing is written or
// read when the fit does not use files. Readers of the parameter files apply
// nothing unless the whole file reads: a foreign, edited-wrong or corrupt file
// leaves the fit state as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "model_parsing/model_parse_settings_type.hpp"
#include "variance_parameters/restart_state_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// What the restart and parameter files read and set of the per-fit state:
// references into the fit job's records under their names there, built by
// the fit job for one call.
struct Restart_job {
  std::int64_t& nyfac;
  std::string& base_name;
  std::string& output_folder;
};
struct Restart_iteration_start {
  std::int64_t& first_free;
};
struct Restart_fit_state {
  Array2<std::int64_t>& eqorder;
  // The fit's identity-order marker once set (the count of equations whose
  // order the passes keep); unset, the option's value is in force.
  std::optional<std::int64_t>& keep_order;
};
struct Restart_view {
  bool& continue_from_msv;
  bool& continue_from_tsv;
  bool& continue_;
  std::int64_t& aipenalty;
  std::int64_t& maxiterations;
  double& step_size;
  std::optional<std::string>& continue_file;
  const Array1<std::int64_t>& integer_options;  // read only: the job's settings
  Factor_tables& factors;
  Term_table& terms;
  Restart_job fit_job;
  Equation_layout& layout;
  Variance_structure_tables& vstructs;
  Restart_state& restart;
  Restart_iteration_start iteration_start;
  Restart_fit_state fit_state;
};

// File units: the restart file stays open for the whole fit, the parameter
// files use their own unit, the equation order is the job's .veo unit.
inline constexpr std::int32_t unit_rsv = 16;
inline constexpr std::int32_t unit_veo_file = 17;
inline constexpr std::int32_t unit_parameter_file = 28;

// Layout version of the restart file's structure header and of the .veo file.
inline constexpr std::int64_t rsv_layout_version = 3;
inline constexpr std::int64_t veo_layout_version = 2023;
// Values of the .veo order per record.
inline constexpr std::int64_t veo_record_values = 1024;

// tsvio modes.
inline constexpr std::int64_t tsv_mode_tsv_write = 1;
inline constexpr std::int64_t tsv_mode_tsv_read = 2;
inline constexpr std::int64_t tsv_mode_msv_write = 3;
inline constexpr std::int64_t tsv_mode_msv_or_esv = 4;

// The continuation-file mode chosen by handle_and_open_rsv_file.
inline constexpr std::int64_t continue_mode_none = 0;
inline constexpr std::int64_t continue_mode_rsv = 1;
inline constexpr std::int64_t continue_mode_tsv = 2;
inline constexpr std::int64_t continue_mode_msv = 4;

// Values above this are refused by the restart reader.
inline constexpr double rsv_implausible_value = 1.0e9;

// The output base of the fit's files: the output folder and the base name.
std::string restart_output_base(const Restart_view& core);

// ---- the restart file ----

// Rewrites <base>.rsv (open on unit 16) from its first line with the current
// values and the identity-order marker in force (the fit's, else the
// option's); writes the .veo file once per fit, when unit 17 is open and the
// marker is below 1, and then sets the fit's marker to NEQ. The equation
// order is core.fit_state.eqorder.
void aidcon_save(Error_handler& errh, const Communication& comm, const Restart_view& core);

// Frame "AIOPENRSV". Opens <base>.rsv on unit 16, copying a named restart file
// (continuation_name) into it, or, when the new file is empty, the restart
// file this object used last; remembers <base>.rsv in last_rsv_name.
void aiopenrsv(Error_handler& errh, std::string_view base, std::string& last_rsv_name,
               std::string& continuation_name);

// Frame "AIDCON_RETRIEVE". Reads the restart file open on unit 16 into the fit
// state; `file_name` names it in messages. Problems other than the internal
// and allocation errors end the reading with a notice or warning. When the
// restart file's counts are this fit's, the .veo file open on unit 17 is read
// too: written for the same model (counts, level counts, term order,
// structures) and holding a permutation of the equations, its order goes to
// core.restart.stored_eqorder, the fit's identity-order marker becomes NEQ and
// the unit is closed; otherwise the unit is rewound and the marker is 0.
void aidcon_retrieve(Error_handler& errh, const Communication& comm, const Restart_view& core,
                     std::string_view file_name);

// ---- conversions between variance models ----

// One saved structure block: order, parameter count, class and the values
// W(1..n) in the saved order.
struct Saved_structure {
  std::int64_t order = 0;
  std::int64_t count = 0;
  std::int64_t vclass = 0;
  const Array1<double>* values = nullptr;
};

// Frame "CONVERT_RESTART_VALUES". Puts the saved block's values into
// structure column `column` of the current fit: a copy when the model did not
// change, else the conversion of the pair of models; a pair that no rule
// covers leaves the structure as it is. True when the structure took some of
// the saved values.
bool convert_restart_values(Error_handler& errh, const Restart_view& core, std::int64_t column,
                            const Saved_structure& saved);

// ---- parameter files ----

struct Tsvio_args {
  std::int64_t mode = 0;
  std::string_view file_name;  // the file read, or the named .esv file written in mode 4
};

// Frame "TSVIO_WRITE". Mode 1 <base>.tsv, 3 <base>.msv (kept open on unit 28
// and rewritten in place), 4 the named .esv file or <base>.msv without header.
void tsvio_write(Error_handler& errh, const Communication& comm, const Restart_view& core, const Tsvio_args& a);

// Frame "TSVIO_READ". Mode 2 a .tsv file, 4 an .msv or (by its name) .esv file.
// Values, constraint codes and relationships are applied only when every
// expected line reads and no relationship fault is found.
void tsvio_read(Error_handler& errh, const Communication& comm, const Restart_view& core, const Tsvio_args& a);

// ---- continuation ----

// Frame "HANDLE_AND_OPEN_RSV_FILE". Chooses the file a continuing fit reads,
// reads it, writes the fresh <base>.tsv and leaves <base>.rsv open on unit 16.
void handle_and_open_rsv_file(Error_handler& errh, Communication& comm, const Restart_view& core);

// The restart and parameter files of one iteration: aidcon_save, then the
// .msv file (tsvio_write mode 3).
void save_restart_files(Error_handler& errh, const Communication& comm, const Restart_view& core);

}  // namespace tarvex
