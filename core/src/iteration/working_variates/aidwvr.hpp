// The working-variable table: for a block of records, every non-zero working
// variable of the per-record lists (list r starts at node r) as one line of
// record number, variance-parameter number and value (record r's list starts at node
// r, or r - list_offset for a pool that holds one block), in a text file named
// by the job's file root with the extension ".wvr". The file is opened (and
// its header written) by the call for section 1 starting at record 1; the
// iteration closes the unit after its record pass.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "equations/wv_triplet_pool.hpp"

namespace tarvex {

inline constexpr char aidwvr_header[] = "   ROW  VPAR  Working_Variable";

struct Aidwvr_args {
  std::int64_t section;          // in
  std::int64_t r0;               // in: first record (list r0)
  std::int64_t r1;               // in: last record
  const std::string& file_root;  // in: the file's path without extension
  const Wv_pool& pool;           // in: the record lists
  std::int32_t& unit;            // in/out: opened here for section 1, record 1
  std::int64_t list_offset = 0;  // in: record r's list starts at node r - list_offset
};

// Frame "AIDWVR". An open failure is the opener's error.
void aidwvr(Error_handler& errh, const Aidwvr_args& a);

}  // namespace tarvex
