// The output identifier grammar: which result of an object's store (or of
// the object itself) an identifier names, and its JSON text.
//
// The identifier arrives upper-cased and is split at ":". An optional
// "OPTIONAL" first part turns a request that names nothing into the empty
// text instead of an error. Forms, in order: "AVAILABLE_OUTPUT[_FULL]"
// alone, with a table (and a column) or with a scalar; "ERROR_INFORMATION";
// "INPUT_JSON" (model-fit object: the parts are handed back in `input_list`);
// "CURRENT_OPTIONS" (model-fit object); a table name alone or with
// "FOOTNOTES", "TITLES" or a column name; a scalar name. An identifier that
// names nothing at all (empty, blanks, colons, "OPTIONAL" alone) is the error
// "no output identifier given" (code 3), with or without the prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "string_array_type.hpp"

namespace tarvex {

struct Tvq_object;

// Frame "TVO_OUTPUT_JSON". `text` is set only by a form that produced a text
// (the empty text for an optional request that named nothing).
void object_output_json(Error_handler& errh, std::string_view id, std::optional<std::string>& text,
                        const Output_table_store& store, const Error_handler& object_errh,
                        const Tvq_object* tvq = nullptr, String_array* input_list = nullptr);

}  // namespace tarvex
