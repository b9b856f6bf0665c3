// The pedigree stage of the fit job: the job's "pedigree_file" member names a
// pedigree file (text or CSV, integer or alphanumeric identities); the stage
// reads and codes it through the identifier directory, forms the inverse
// relationship matrix with the A-inverse kernel, registers it in the job's
// known-matrix store as "NRM" (the matrix that model terms on the pedigree
// use), writes the binary cache and, on request, the text result files, and
// leaves in the fit state the number of identities, the finished identifier
// directory (which the data reader codes identity columns with) and the
// coding kind.
//
// Routines (frames in brackets):
//   aipeda                              the stage ("AIPEDA")
//   l_aipeda_setup_pedigree_info        opens the file, reads its header ("L_AIPEDA_SETUP_PEDIGREE_INFO")
//   aipedm                              the method driver ("AIPEDM")
//   l_aipedm_setup_ped                  reads and codes the pedigree lines ("L_AIPEDM_SETUP_PED")
//   l_aipeda_write_pedigree_info_to_file   the binary cache ("L_AIPEDA_WRITE_PEDIGREE_INFO_TO_FILE")
//   l_aipeda_write_diagonal_ainverse    the .aif and .giv files ("L_AIPEDA_WRITE_DIAGONAL_AINVERSE")
//
// Failures go to the error handler; a terminating error anywhere ends the
// stage without its summary note and the fit job stops. The pedigree file is
// only ever opened as a file; the files written go to the folder of the job's
// output file root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "pedigree/aipack.hpp"

namespace tarvex {

// Method codes of the A-inverse driver.
inline constexpr std::int64_t ped_method_plain = 1;
inline constexpr std::int64_t ped_method_meuwissen = 3;
inline constexpr std::int64_t ped_method_sargolzaei = 4;
inline constexpr std::int64_t ped_method_dominance = 5;
// Reader status of a conflicted or out-of-order pedigree.
inline constexpr std::int64_t ped_status_out_of_order = 300;
// Identities the driver sizes the directory for: this many words over
// 2 (kind + 5).
inline constexpr std::int64_t ped_directory_words = 10'000'000;

// The settings of the "pedigree_file" member after the stage's rules.
struct Pedigree_settings {
  bool repeat = false;
  std::int64_t alpha = 0;
  std::int64_t cskip = 0;
  bool uppercase = false;
  bool long_ids = false;
  bool aif = false;
  std::int64_t giv = 0;
  std::int64_t method = 0;
  std::int64_t groups = 0;
  double goffset = 0.0;
  std::int64_t dom = 0;
  bool xlinkr = false;
  bool csv = false;
  bool mgs = false;
  bool inbred = false;
  double fgen = 0.0;
  bool fgen_given = false;
  double bee = 0.0;
  double self = 0.0;
  bool reduce = false;
  bool sort = false;
  std::int64_t skip = 0;
  std::string name;
  // The file's name in messages when it is not `name` (a scratch copy that
  // is gone when the fit ends); empty: `name`.
  std::string shown_name;
  std::int64_t output_mode = 0;  // giv + 10 with aif
  std::int64_t kind = identifier_kind_integer;
  bool quote_flag = false;  // the line reader keeps quotes itself
  std::string sire_label = "Sire";
  std::string dam_label = "Dam ";
  // Identities the directory is sized for; 0 takes the rule's capacity
  // for the coding (set by callers, not by the job).
  std::int64_t directory_capacity = 0;
};

// What the reader and the driver hand back.
struct Pedigree_result {
  Identifier_directory dir;
  std::int64_t n = 0;          // identities
  std::int64_t records = 0;    // pedigree records
  std::int64_t groups = 0;
  std::int64_t kind = identifier_kind_integer;
  std::int64_t method = 0;
  std::int64_t status = 0;     // 0 read; 300 out of order; other > 0 failed
  Array2<std::int64_t> table;  // (3, records): keep marker, sire code, dam code
  std::vector<std::int64_t> role;   // per record: 1 sire, 2 dam, 4 group or both, 0 neither
  std::vector<double> level;        // per record: selfing level ("fgen")
  Array1<double> inbreeding;        // 1..n
  // With "xlinkr": the sex-linked inverse ("X-linked R M") and the
  // sex-linked inbreeding, 1..n.
  Ainv_mtx xlinked;
  Array1<double> xinbreeding;
  // With method 5: the dominance matrices' inverses, in the order they take
  // the store's next ids.
  std::vector<Ainv_mtx> dominance;
  std::int64_t nnz = 0;
  double logdet = 0.0;
};

// What the pedigree stage reads and sets of the per-fit state: references
// into the fit job's records under their names there, built by the fit job
// for one call.
struct Pedigree_job {
  std::int64_t& pedigree_size;
  std::int64_t& identity_mode;
  std::int64_t& pedigree_groups;
  std::int64_t& pedigree_records;
  bool& uppercase_identifiers;
  Ainv_mtxs& known_matrices;
  std::int64_t& ainv_id2_position;
  // The highest relationship-matrix id in use: the stage raises it past the
  // sex-linked and dominance matrices it registers, so that the relationship
  // files that follow take the ids after them and giv(id, k) finds them.
  std::int64_t& relationship_id_count;
  std::string& base_name;
  std::string& output_folder;
};
struct Pedigree_view {
  bool& testmode;
  Pedigree_job fit_job;
  Identifier_directory& identifiers;
  // The class-name table (codes -112..15): a known matrix registered at
  // position p is named at code -p, so that model terms find it by name.
  Array1<std::string>& class_names;
};

// Frame "AIPEDA". The stage; a job without "pedigree_file" passes through.
void aipeda(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
            const Pedigree_view& core);

// Reads the keys of the "pedigree_file" member by the stage's rules.
// False when the stage must end (a terminating error was given).
bool aipeda_read_settings(Error_handler& errh, Json_context& json, const Json_value* node, Pedigree_settings& s);

// Frame "L_AIPEDA_SETUP_PEDIGREE_INFO": opens the file, reads its header
// lines and runs the driver, which forms the A-inverse into `entry`.
void l_aipeda_setup_pedigree_info(Error_handler& errh, const Communication& comm, Pedigree_settings& s,
                                  std::string_view file_root, Ainv_mtx& entry, Pedigree_result& r);

// Frame "L_AIPEDM_SETUP_PED": reads the pedigree lines of an open text unit.
void l_aipedm_setup_ped(Error_handler& errh, const Communication& comm, std::int32_t unit, Pedigree_settings& s,
                        std::string_view file_root, Pedigree_result& r);

// Frame "AIPEDM": sizes the directory, reads, reports the structure, forms
// the A-inverse and fills `entry` ("NRM", sparse lower triangle).
void aipedm(Error_handler& errh, const Communication& comm, std::int32_t unit, Pedigree_settings& s,
            std::string_view file_root, Ainv_mtx& entry, Pedigree_result& r);

// With "reduce": the A-inverse in `entry` reduced to the identities marked
// to keep, and the directory, table and inbreeding renumbered to them.
// "reduce" is switched off when nothing was marked.
void l_reduce_pedigree(Error_handler& errh, Pedigree_settings& s, Pedigree_result& r, Ainv_mtx& entry);

// The "trim" member of "pedigree_file": keep the identities named in a
// file (field `field` of each line), their parents and ancestors back
// `keep` generations (-1 or above 30: all), and, unless `noprune`, drop base
// ancestors with a single kept offspring.
struct Trim_settings {
  bool given = false;
  std::string name;
  bool csv = false;
  std::int64_t field = 1;
  std::int64_t skip = 0;
  std::int64_t keep = -1;
  bool noprune = false;
};

// Reads "trim"; false when the stage must end.
bool handle_trim_info(Error_handler& errh, Json_context& json, const Json_value* node, Trim_settings& t);

// Frame "AIPSRT": writes the pedigree file parents first as <name>.SRT in
// `folder` (never over an existing file) and gives its name; with trimming
// the file is <name>.TRM and holds only what the trim keeps, tagged
// " !RETAIN" (identities in the trim file, genetic groups) or " !REMOVE"
// (ancestors). False when the stage must end. With `scratch` the file is a
// scratch file of a unique name made with mkstemps in `folder` (same
// extension), named in `written_name` as soon as it exists, even when the
// stage must end; the caller removes it.
bool aipsrt(Error_handler& errh, const Pedigree_settings& s, const Trim_settings& trim, std::string_view folder,
            std::string& written_name, bool scratch = false);

// Frame "G5VAIP": the linked-list lower triangle of a kernel into a sparse
// known-matrix entry (rows in order, columns ascending, the diagonal last).
void g5vaip(Error_handler& errh, Ainv_mtx& entry, const Sparse_mtx_llist& store, std::int64_t n);

// Frame "L_AIPEDA_WRITE_PEDIGREE_INFO_TO_FILE": the binary cache.
void l_aipeda_write_pedigree_info_to_file(Error_handler& errh, std::int32_t unit, const Pedigree_settings& s,
                                          const Pedigree_result& r, const Ainv_mtxs& store,
                                          std::int64_t known_in_use, std::int64_t version, bool& success);

// Frame "L_AIPEDA_WRITE_DIAGONAL_AINVERSE": the .aif, _A.giv, _Q.giv and
// _Parent.ped files named after `output_root`.
// With "xlinkr" and the sex-linked entry given: the .aif sex-linked column
// and the _B.giv file of that entry.
void l_aipeda_write_diagonal_ainverse(Error_handler& errh, const Pedigree_settings& s, const Pedigree_result& r,
                                      const Ainv_mtx& entry, std::string_view output_root,
                                      const Ainv_mtx* xlinked = nullptr);

// The extension of a pedigree file's name without its dot, upper-cased
// ("SRT", "TRM", "CSV" decide how the file is read).
std::string upper_extension(std::string_view name);

// The text of identity `code` of a finished directory.
std::string pedigree_identity_text(const Identifier_directory& dir, std::int64_t code);

}  // namespace tarvex
