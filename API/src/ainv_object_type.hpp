// The pedigree-inverse object behind an "AINV" or "AINVERSE" handle: one
// stored pedigree JSON text, a debug level, the result record of the last
// pedigree computation, the object's own messages and its output store.
//
// A process call parses the text, computes the inverse relationship matrix,
// the inbreeding and log det A, and registers them as the tables
// "TABLE_AINV_INBREEDING", "TABLE_AINV_GENDER", "TABLE_AINV_PEDIGREE",
// "TABLE_AINV_A", "TABLE_AINV_UID" and the scalars "SCALAR_LOGDET" and
// "SCALAR_INVERTED". A call that stops before the store is emptied (no
// text, a text that is not JSON) leaves the previous results in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "pedigree/ainverse.hpp"

namespace tarvex {

struct Ainv_object {
  Error_handler error_handler;
  Tainverse ainv;  // empty outside a process call
  std::optional<std::string> input_json;
  std::int64_t debug_level = 0;
  Output_table_store output_store;
};

// Frame "ALLOCATE_AINV_OBJECT". A new, empty object in `out`; code -999 and
// no object when the memory cannot be had.
void allocate_ainv_object(Error_handler& errh, std::unique_ptr<Ainv_object>& out);
// Empties the object: messages, result record, output store, debug level and text.
void deallocate_ainv_object(Ainv_object& obj);
// The text replaces the stored one, byte for byte.
void ainv_store_jstr(Ainv_object& obj, std::string_view text);
// Frame "AINV_CHECK". A missing or blank text is an error (type 4).
void ainv_check(Error_handler& errh, Ainv_object& obj);
// Frame "AINV_PROCESS".
void ainv_process(Error_handler& errh, Ainv_object& obj);
// Frame "AINVT_POPULATE_TABLE_STORE". The result record into tables and
// scalars; the record is emptied.
void ainvt_populate_table_store(Ainv_object& obj, Error_handler& errh);
bool ainvt_debug_dump(const Ainv_object& obj, std::string_view category);
void ainvt_dump(const Ainv_object& obj, std::optional<std::string_view> title = std::nullopt);

}  // namespace tarvex
