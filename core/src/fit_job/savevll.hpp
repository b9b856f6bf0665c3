// The level-list file (.vll): every label-keyed field's FLLKEY column and
// levels as text, written after a text data file is read with saving asked
// for, and read back when the saved binary copy is read, since the binary
// file holds only level codes. Writer and reader share one layout: each
// field's group starts with its header (name a48, FLLKEY rows 1..5 as
// 2i14,5i10), then its labels one per line, its integer level values 8i10,
// or (other kinds) its identifier lines, which the reader passes over.
// Offsets and counts read back are checked against the file before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"

namespace tarvex {

// The job's file name cut before ".tv" and two blanks, or else before its
// first two blanks, with ".vll" appended.
std::string vll_file_name(std::string_view job_file_name);

// Frame "SAVEVLL". binary_input false: write the file; true: read it.
void savevll(Error_handler& errh, Core_data& core, bool binary_input, const std::string& file);

}  // namespace tarvex
