// handle_and_open_rsv_file: the continuation step of a fit. Decides which
// file of a previous run the fit continues from (a named file, or by the
// options the job's own .tsv, .msv or .rsv file), reads its values, writes
// the fresh <base>.tsv with the values now in force (unless the fit continues
// from that very file) and leaves <base>.rsv open on unit 16 for the saves of
// the iteration. Also the per-iteration save of the restart and .msv files.
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"
#include "variance_parameters/restart_files.hpp"

namespace tarvex {

void handle_and_open_rsv_file(Error_handler& errh, Communication& comm, const Restart_view& core) {
  Frame frame(errh, "HANDLE_AND_OPEN_RSV_FILE");
  // Only a .veo file read in this continuation step may set the fit's order.
  core.restart.stored_eqorder.deallocate();
  if (!comm.output_to_file) {
    // Without result files the library reads and writes no file, so there
    // is nothing an earlier fit left to go on from: the job is at fault.
    if (core.continue_) {
      eht_add(errh, {.message = "\"continue\" goes on from the result files of an earlier fit, and result files "
                                "are read and written only with \"output_to_file\" set in \"api_options\"; set it "
                                "(for the earlier fit too) or leave \"continue\" out",
                     .etype = etype_error, .terminate = true});
    }
    return;
  }
  const std::string base = restart_output_base(core);
  std::string n(without_trailing_blanks(core.continue_file.value_or(std::string())));
  if (n == default_continue_file) n = std::string(without_trailing_blanks(core.fit_job.base_name));
  std::int64_t mode = continue_mode_none;
  bool chosen = false;
  if (!is_all_blank(n)) {
    std::string folder, stem, ext;
    split_file_path(n, &folder, &stem, &ext);
    if (ext.empty()) {
      ext = core.continue_from_tsv ? "tsv" : (core.continue_from_msv ? "msv" : "rsv");
      n = concatenate_file_path(folder.empty() ? std::nullopt : std::optional<std::string_view>(folder), stem, ext);
    }
    Fu_inquiry q;
    const bool exists = fu_inquire_file(n, q) == fu_ok && q.exists;
    if (exists) {
      std::string lower = ext;
      to_lower_case(lower);
      if (lower == "esv" || lower == "msv") {
        mode = continue_mode_msv;
        core.continue_from_msv = true;
        chosen = true;
      } else if (lower == "rsv") {
        mode = continue_mode_rsv;
        chosen = true;
      } else if (lower == "tsv") {
        mode = continue_mode_tsv;
        core.continue_from_tsv = true;
        chosen = true;
      }
    } else {
      if (core.continue_) eht_add(errh, "failed to find " + n, etype_warning);
      core.continue_from_tsv = false;
      core.continue_from_msv = false;
    }
  }
  if (!chosen) {
    n = base + ".rsv";
    mode = continue_mode_none;
  }
  Restart_state& rs = core.restart;
  if (core.continue_) {
    if (mode == continue_mode_none || mode == continue_mode_rsv) {
      aiopenrsv(errh, base, rs.last_rsv_name, n);
      if (errh.terminate) return;
      aidcon_retrieve(errh, comm, core, n);
      if (errh.terminate) return;
    } else if (mode == continue_mode_tsv) {
      tsvio_read(errh, comm, core, {.mode = tsv_mode_tsv_read, .file_name = n});
      if (errh.terminate) return;
      aiopenrsv(errh, base, rs.last_rsv_name, n);
      return;
    } else {
      tsvio_read(errh, comm, core, {.mode = tsv_mode_msv_or_esv, .file_name = n});
      if (errh.terminate) return;
    }
  }
  tsvio_write(errh, comm, core, {.mode = tsv_mode_tsv_write});
  if (errh.terminate) return;
  if (!(core.continue_ && (mode == continue_mode_none || mode == continue_mode_rsv))) {
    aiopenrsv(errh, base, rs.last_rsv_name, n);
  }
}

void save_restart_files(Error_handler& errh, const Communication& comm, const Restart_view& core) {
  aidcon_save(errh, comm, core);
  if (errh.terminate) return;
  tsvio_write(errh, comm, core, {.mode = tsv_mode_msv_write});
}

}  // namespace tarvex
