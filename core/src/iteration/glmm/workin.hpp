// The hierarchical-GLM settings that travel with a GLM fit: link and
// distribution codes, the number of hierarchical sections and a small code
// vector. Such models are refused when the starting values are set up
// (initql), so the record only carries the codes that say so.
//
// A value record: copying it copies HG. hit_reset gives the empty state
// (three zeros and ten elements of HG); hit_dump writes the four fields to
// the debug channel under their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int64_t hglm_hg_size = 10;

struct Hglm_info {
  std::int64_t HLINK = 0;
  std::int64_t HDIST = 0;
  std::int64_t NHSECT = 0;
  Array1<std::int64_t> HG = Array1<std::int64_t>::sized(hglm_hg_size);
};

void hit_reset(Hglm_info& info);
void hit_dump(const Hglm_info& info, std::optional<std::string_view> title = std::nullopt,
              std::optional<std::int64_t> level = std::nullopt);

}  // namespace tarvex
