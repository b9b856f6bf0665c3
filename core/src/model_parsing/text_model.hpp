// The text syntax of model terms: the readers that turn terms, level lists,
// value lists and whole model lines written as text into factors of the
// factor tables, and the job members written in that syntax ("fown" Wald
// test texts, "contrast" definitions).
//
// Every reader works on the caller's line in place (1-based cursor, declared
// length; positions past it read as blanks), may append factors (never
// removes one), reports through the handler and returns at the first
// terminating message; what was appended before stays.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "model_parsing/fam_list_type.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "text_output.hpp"

namespace tarvex {

struct Level_label_tables;
struct Residual_sections;

// The cap on factors while a model line is read.
inline constexpr std::int64_t text_model_factor_limit = 7500;

// ---- the derived factor of one text function term ----

struct Tv_nextfact_args {
  // in
  std::int64_t u = 0;           // function code
  std::int64_t l = 0;           // base factor
  std::int64_t r = 0;           // integer argument
  std::int64_t s = 0;           // second integer argument (third argument of the call)
  bool third_argument = false;  // a third argument was written
  // in/out
  double v = 0.0;  // real argument (reset to 0 by pow() without a third argument)
  std::int64_t ntrait = 0;
  const Ainv_mtxs* known = nullptr;
  std::string* line = nullptr;  // the model line, for "!REN" of an mbf() term (may be null)
  std::int64_t line_length = 0;
  // out
  std::int32_t failed = 0;
};

// Frame "TV_NEXTFACT". Appends factor NFACT + 1 from the code and the base,
// keeping what the caller wrote in advance into that row.
void tv_nextfact(Error_handler& errh, const Communication& comm, Factor_tables& t, Tv_nextfact_args& a);

// ---- picking one term ----

inline constexpr std::int64_t pick_model_line = -1;  // full syntax; unbalanced terms looked up whole
inline constexpr std::int64_t pick_existing = 0;     // must name an existing factor
inline constexpr std::int64_t pick_qualifier = 4;    // full syntax for a qualifier argument

struct Tv_pickds_args {
  // in
  std::int64_t mode = pick_model_line;
  std::int64_t random_part = 0;  // non-zero: numbers are read as reals
  const Ainv_mtxs* known = nullptr;
  // in/out
  std::int64_t ntrait = 1;  // may be raised by "mu" and the trait name
  // out
  double real_result = 0.0;  // a real number picked (random part)
  std::int32_t failed = 0;   // the term could not be resolved (no terminating error)
};

// Frame "TV_PICKDS". The next term of the line from `cursor`: its factor
// number (negated after "-"), a whole number, or 0; the cursor is left on
// the term's last character.
std::int64_t tv_pickds(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t& cursor,
                       Factor_tables& t, Tv_pickds_args& a, std::int64_t len);

// The name picker of the qualifier scanners: tv_pickds in mode 4.
Qualifier_name_picker text_name_picker(const Communication& comm, const Ainv_mtxs* known = nullptr,
                                       std::int64_t ntrait = 1);

// ---- level and value lists ----

// What tv_levnum reads of the fit: the level-label tables, the per-field codes
// and the sorted-label table (may be unallocated before the data are read).
struct Text_level_lookup {
  const Level_label_tables& labels;
  const Array1<std::int16_t>& fldfac;
  const Array2<std::int64_t>& sorted_labels;
};

// Frame "TV_LEVNUM". One item of a level list for factor f: the level number,
// the number itself when written as digits after a blank, -1 after an error.
std::int64_t tv_levnum(Error_handler& errh, std::string& line, std::int64_t& cursor, std::int64_t f,
                       const Factor_tables& t, const Text_level_lookup& levels, std::int64_t len);

// The level-list reader of the qualifier scanners: tv_levnum for factor f.
Qualifier_level_reader text_level_reader(const Factor_tables& t, const Text_level_lookup& levels, std::int64_t f);

inline constexpr std::int64_t value_list_reals = 1;  // bit 0 of the list kind

struct Value_list {
  // in
  std::int64_t kind = 0;  // bit 0: a list of real values
  // A quoted secondary file named in text read from a file is followed only
  // inside these folders (the reading file's folder, the job's file root);
  // text from the job itself (confine false) names its files as it likes.
  bool confine = false;
  std::string secondary_root;
  std::string secondary_root_alt;
  // The list's further lines, for text read from a file: puts the next line
  // into its argument, false at the end of the file. Without it a list ends
  // with its line, whatever FORCE or a closing comma asks.
  std::function<bool(std::string&)> next_line = {};
  // in/out
  Array1<double> values;  // capacity = its length
  // out
  std::int64_t count = 0;
  std::int32_t failed = 0;
  // The file ended while the list wanted a further line (failed is set too;
  // the values read so far stay).
  bool ended = false;
};

// Frame "TV_G5VPVCLIT". Reads the value list at the cursor into `values`.
void tv_g5vpvclit(Error_handler& errh, std::string& line, std::int64_t& cursor, Value_list& list, std::int64_t len);

// ---- model lines ----

// Frame "AIMSTRIP". Checks the words of a model line, expands at() level
// lists and strips the extra arguments of variance-model functions.
void aimstrip(Error_handler& errh, std::string& line, std::int64_t& len);

struct Model_terms {
  Array1<std::int64_t> terms;   // factor numbers
  Array1<std::int64_t> groups;  // group number of each term
  std::int64_t count = 0;
};

struct Dtslsh_state {
  std::int64_t dot_count = 0;
  bool dotted = false;
  bool nested = false;
};

// Frame "DTSLSH". Replaces the last picked entries by the dotted interaction
// or the nested-level factors of the term that ends before `cursor`.
void dtslsh(Error_handler& errh, const std::string& line, Model_terms& list, Dtslsh_state& st, std::int64_t cursor,
            Factor_tables& t, std::int64_t len);

struct Readmd_args {
  const Ainv_mtxs* known = nullptr;
  const Text_output* out = nullptr;  // where the listing lines go (default: the file layer's units)
  std::int64_t ntrait = 1;  // in/out
  std::int32_t failed = 0;  // out
};

// Frame "READMD". One model line ("!FOWN ..." or a line whose terms start at
// its first blank) into the ordered term list with group numbers. The line
// is left empty on a normal end.
void readmd(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t& len, Model_terms& out,
            Factor_tables& t, Readmd_args& a);

// ---- job members in the text syntax ----

struct Fown_state {
  std::int64_t fown_given = 0;    // out: 1 when the job has a "fown" member
  std::int64_t tests_stored = 0;  // out: 1 when a block was stored
  std::int64_t ntrait = 1;
  const Ainv_mtxs* known = nullptr;
};

// Frame "GETFOWN". One "fown" member: its test text appended as one block to
// `blocks` (cell 1 = last used cell; a block is a count and its factors,
// tested terms negated).
void getfown(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* node,
             Array1<std::int64_t>& blocks, Factor_tables& t, Fown_state& st);

// Frame "HANDLE_FOWN". Every top-level "fown" member of the job, in order;
// the blocks are kept apart from the residual sections (residual.wald_blocks).
void handle_fown(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                 Residual_sections& residual, Factor_tables& t, Fown_state& st);

struct Contrast_state {
  Ainv_mtxs* known = nullptr;          // the fit's known-matrix store (values of the new factors)
  std::int64_t subset_number = 0;      // out
  std::int64_t ntrait = 1;
  std::string secondary_root;          // folders a secondary value file may lie in
  std::string secondary_root_alt;
};

// Frame "HANDLE_CONTRAST_SUBGROUP_GROUP". Every top-level "contrast" member:
// "!CON", "!SUB" and "!GRO" definitions become factors.
void handle_contrast_subgroup_group(Error_handler& errh, const Communication& comm, Json_context& json,
                                    const Json_value* root, Factor_tables& t, Contrast_state& st);

// ---- directive members of the fit job ----


struct Directive_context {
  Factor_tables& t;
  Ainv_mtxs& known;
  std::int64_t ntrait = 1;
};

// Frame "HANDLE_FAM". The "fam" member: a fam() term and its FAM file.
void handle_fam(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                Directive_context& d, Fam_list& fams);

// Frame "GETFAM". The FAM file named in `text` (after its !SKIP qualifier),
// k values per record: the number of records and the largest last value;
// false when the file cannot be opened.
// `families`, when given, receives the family number of every record in
// file order.
bool getfam(Error_handler& errh, std::string text, std::int64_t k, std::int64_t& records, std::int64_t& largest,
            std::vector<std::int64_t>* families = nullptr);

// Frame "HANDLE_GINDEX". The "gindex" member into the selection-index vector
// (indexed from -1: count, factor, coefficients); allocated and empty
// (1..0) without the member. `term_name` receives the term as written when
// the member names it (the model's factors do not exist yet), else empty.
void handle_gindex(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                   Directive_context& d, Array1<double>& selection_index, std::string& term_name);

// Frame "HANDLE_SPLINE". The knot points under "spline" (or "options") into
// a spline factor and a store slot holding the knots.
void handle_spline(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                   Directive_context& d);

// Frame "HANDLE_PVAL". Every "pval" member, in order, through rdpval; a
// line rdpval cannot use is reported against its member and stops the job.
void handle_pval(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                 Directive_context& d);

// Frame "HANDLE_TPREDICT". Every "tpredict" member, in order, through g5vpri
// into the selection-index vector, which must not hold an index already;
// allocated and empty (1..0) when no member made one.
void handle_tpredict(Error_handler& errh, Json_context& json, const Json_value* root, const Factor_tables& t,
                     Array1<double>& selection_index);

}  // namespace tarvex
