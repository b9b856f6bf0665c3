// Helpers shared by the restart and parameter file routines: names and
// letters of the fit state, the bounded text-line reader of the readers, and
// the list-directed splitting of a line into values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "variance_parameters/restart_files.hpp"

namespace tarvex::restart_detail {

using i64 = std::int64_t;

// The longest line the readers accept; the files' own lines are far shorter.
inline constexpr std::size_t max_file_line = 4096;

// The text blank-padded (never cut) to `width`.
std::string padded(std::string_view text, std::size_t width);

// Factor name k at the table's full width; blank for a position outside it.
std::string factor_name(const Restart_view& core, i64 k);
// The analysed response's name at full width.
std::string response_name(const Restart_view& core);

// gmcon(k), 0 when the vector does not reach k.
double gmcon_at(const Variance_structure_tables& vs, i64 k);
// Grows gmcon to at least n entries (new entries 0); false on failure.
bool gmcon_reserve(Array1<double>& gmcon, i64 n);

// The identification records of <base>.veo, in their order: the counts
// (NEQ, NGAMMA, `order_count`, NFACT, NFACTP, NSTRUC) with the layout version,
// the level counts FLEVEL, the term order NEWORD and, per structure, its
// first four rows. The writer writes them and the reader compares them, so
// the two share one layout. `order_count` is aiopt_keep_order at the time of writing.
std::vector<std::vector<i64>> veo_identification(const Restart_view& core, i64 neq, i64 order_count);

// Type letter of GTYPE(k) ("VGRCPLurpnda"), "V" for codes outside 1..12.
char type_letter(i64 code);

// Outcome of one line read.
enum class Line_read { ok, end, bad };
// The next line of the unit with a "#" comment (outside quotes) removed and
// trailing blanks dropped; blank lines are skipped when skip_blank. A line
// longer than max_file_line or holding control bytes is `bad`.
Line_read read_line(std::int32_t unit, std::string& line, bool strip_comments, bool skip_blank);

// The values of a list-directed record: separated by blanks or commas, a
// quoted value ('...' or "...") keeps its blanks; an empty place between two
// commas is a null value (nullopt); "/" ends the record.
std::vector<std::optional<std::string>> list_items(std::string_view record);

// Strict conversions of one list-directed value (a D exponent is read as E).
bool to_integer(const std::optional<std::string>& text, i64& value);
bool to_real(const std::optional<std::string>& text, double& value);

}  // namespace tarvex::restart_detail
