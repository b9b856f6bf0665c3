// The job's base name, output folder and report files (aiopen): the units
// of the report files and the routine that names and opens them. Files open
// only with the Communication's output-to-file flag; a failed open is a
// terminating error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Units of the job's report files.
inline constexpr std::int32_t unit_scratch_16 = 16;
inline constexpr std::int32_t unit_veo = 17;

struct Aiopen_args {
  // in
  const Json_value* options = nullptr;  // the job's "options" object; may be null
  std::int64_t yvar = 0;
  std::int64_t rename = 0;
  std::string_view part;                // "part_id"
  bool append = false;                  // units 7 and 11 positioned at the end
  // in/out: the job root text; on return the base name, cut or blank-padded
  // to the text's length
  std::string* job_root = nullptr;
  // out
  std::int64_t* root_length = nullptr;      // trimmed length of the returned job root text
  std::int64_t* stripped_length = nullptr;  // trimmed length of the stripped root
  std::string* base_name = nullptr;
  std::string* output_folder = nullptr;
};

// Frame "AIOPEN". Forms the job's base name and output folder and, with the
// Communication's output-to-file flag, opens the listing (.tvq, unit 7),
// .vvp (10), .veo (17, unformatted) and .res (11) under them.
void aiopen(Error_handler& errh, const Communication& comm, Json_context& json, const Aiopen_args& args);

// The base name of a job root: the trimmed root without its last extension,
// then the trait suffix of `yvar` and the part suffix.
std::string aiopen_base_name(std::string_view job_root, std::int64_t yvar, std::int64_t rename, std::string_view part);

}  // namespace tarvex
