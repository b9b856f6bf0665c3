// The pedigree-inverse object behind an "AINV" or "AINVERSE" handle: one
// stored pedigree JSON text, a debug level, the object's own messages and
// its output store.
//
// This build holds the object, its creation and release, the storing of the
// text and the check; the pedigree computation itself is not part of it, so
// a process call that passes the check reports that the computation is not
// available and leaves the output store unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

struct Ainv_object {
  Error_handler error_handler;
  std::optional<std::string> input_json;
  std::int64_t debug_level = 0;
  Output_table_store output_store;
};

// Frame "ALLOCATE_AINV_OBJECT". A new, empty object in `out`; code -999 and
// no object when the memory cannot be had.
void allocate_ainv_object(Error_handler& errh, std::unique_ptr<Ainv_object>& out);
// Empties the object: messages, output store, debug level and text.
void deallocate_ainv_object(Ainv_object& obj);
// The text replaces the stored one, byte for byte.
void ainv_store_jstr(Ainv_object& obj, std::string_view text);
// Frame "AINV_CHECK". A missing or blank text is an error (type 4).
void ainv_check(Error_handler& errh, Ainv_object& obj);
// Frame "AINV_PROCESS".
void ainv_process(Error_handler& errh, Ainv_object& obj);
bool ainvt_debug_dump(const Ainv_object& obj, std::string_view category);
void ainvt_dump(const Ainv_object& obj, std::optional<std::string_view> title = std::nullopt);

}  // namespace tarvex
