// Simple tabulations of response variables in the cells of up to six
// classifying factors ("y1 y2 ~ A B !ST"): one pass over the data store,
// one table per response (weighted mean, and on request the standard
// deviation, minimum, maximum and count) written to the tabulation file.
// Also flname, the display name of one level of a factor, and l_spsmerge,
// which merges the tail of the sparse cell index into its ordered part.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error_handler_type.hpp"
#include "data/data_store_type.hpp"
#include "data/level_label_tables_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "pedigree/aipack.hpp"

namespace tarvex {

// The level tables the level names and level lookups read.
struct Level_name_tables {
  const Factor_tables& t;
  const Ainv_mtxs& known;
  const Level_label_tables& labels;
  const Array1<std::int16_t>& fldfac;
  const Array2<std::int64_t>& sorted_labels;
  const Identifier_directory* identifiers = nullptr;  // pedigree identifiers (may be absent)
};

// The display name of level i of factor f, cut or blank-padded to n
// characters: its label, "Level_<i>" for a label "NA", its integer level
// value or its number written as "(I12,8X)".
std::string flname(std::int64_t n, std::int64_t f, std::int64_t i, const Level_name_tables& tables);

// Whether factor f's levels are named by labels or identifiers of its data
// field, rather than by their plain numbers.
bool has_level_labels(std::int64_t f, const Level_name_tables& tables);
// Whether those labels are integer level values (flname then writes the
// value rather than a text).
bool level_labels_are_codes(std::int64_t f, const Level_name_tables& tables);

// The display name of level i of factor f at its own length (flname before
// its cut or padding); a level whose stored label is the free-slot text "NA"
// is shown as "Level_<i>", in every table that names levels.
struct Level_name {
  std::string text;
};
Level_name level_name(std::int64_t f, std::int64_t i, const Level_name_tables& tables);

// (cell code, storage slot) pairs: the ordered part, then the tail.
using Cell_index = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Frame "L_SPSMERGE". The last `tail` pairs of `index` (in code order among
// themselves) are merged into the ordered part before them, from the back.
void l_spsmerge(Error_handler& errh, std::int64_t tail, Cell_index& index);

// Where the tabulation file goes: root.tab, or a delimited form by `form`
// (the opentxtcsv kinds), headed by the job's title.
struct Tabulation_file {
  std::string root;
  std::int64_t form = 0;
  std::string title;
};

struct Tabulation_context {
  const Communication& comm;
  Factor_tables& t;
  const Level_name_tables& levels;
  Data_store& store;
  std::int64_t n_records = 0;  // data records in the store
  std::int64_t lbin = 0;       // values per record
  std::int64_t ntrait = 1;
  // The file the tables are written to; none: the tables are formed (and
  // their requests checked) but written nowhere. It is opened, and headed
  // by the job's title, when its first table is written, so a job whose
  // requests give no table leaves no file.
  const Tabulation_file* file = nullptr;
  bool opened = false;         // the file is open on `unit`
  std::int32_t unit = 0;
  std::string delimiter;       // the file's delimiter code ("" for plain text)
};

// Frame "TABULATION_FILE_OPEN". Opens the context's file when it is not
// open yet and writes its heading. False when there is no file to write
// (none given, output to files off) or the open failed (a terminating
// error).
bool tabulation_file_open(Error_handler& errh, Tabulation_context& c);

// Frame "TV_AITABL". One tabulation request (padded; changed in place).
void tv_aitabl(Error_handler& errh, std::string& text, std::int64_t len, Tabulation_context& c);

// The blank-separated words of `text` joined by the code's first character;
// its third and fourth characters end the list (see the file delimiters of
// opentxtcsv).
void gpack(std::string& text, std::string_view code);

// Frame "HANDLE_TABULATE". Every "tabulate" member, in order, through
// tv_aitabl into one tabulation file, written only with output to files on
// and opened at the first table.
void handle_tabulate(Error_handler& errh, Json_context& json, const Json_value* root, const Tabulation_file& file,
                     Tabulation_context& c);

}  // namespace tarvex
