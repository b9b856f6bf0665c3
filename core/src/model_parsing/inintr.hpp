// Numbers read across continuation lines: inintr applies the number token
// rules to the caller's line or to the current line of a line reader, and
// with a reader a line that ends in a comma continues on the reader's next
// line. getdpvec reads a list of reals with colon ranges (a:b stored as a, -b).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "model_parsing/gtline_mod.hpp"

namespace tarvex {

struct Inintr_args {
  std::string* line = nullptr;                // the caller's line (of length len)
  Gtline_data* reader = nullptr;              // a line reader state, for continuation lines
  std::optional<std::string_view> main_file;  // the reader's file, required with a reader
  std::int64_t len = 0;                       // the caller's line length
};

// Frame "ININTR". Results and cursor as tv_inintr.
void inintr(Error_handler& errh, const Communication& comm, std::int64_t& cursor, std::int64_t& ival, double& rval,
            const Inintr_args& args);

// values(1 .. count) from the cursor on; values(count + 1) = 0. At most max - 1
// values are read; values must hold max elements.
void getdpvec(Error_handler& errh, const Communication& comm, std::string& line, std::int64_t& cursor,
              Array1<double>& values, std::int64_t& count, std::int64_t max, std::int64_t len);

}  // namespace tarvex
