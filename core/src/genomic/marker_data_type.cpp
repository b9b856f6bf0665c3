/*
 * Packs marker codes of smode bits, per_word to a 64-bit word, and turns them into covariate
 * values; at smode 32 a slot holds one float instead, indexed directly by marker.
 */
#include "genomic/marker_data_type.hpp"

#include <bit>

namespace tarvex {

namespace {

constexpr double missing_value = -1e-37;

// Markers count from 1. With per_word 4 and smode 2, markers 1 to 4 share slot 1 at shifts 2, 4, 6
// and 0.
std::int64_t slot_of(const Marker_data& md, std::int64_t j) { return (j + md.per_word - 1) / md.per_word; }
std::int64_t shift_of(const Marker_data& md, std::int64_t j) { return md.smode * (j % md.per_word); }

}  // namespace

void mdt_reset(Marker_data& md) { md = Marker_data{}; }

double get_rdata_element(const Marker_data& md, std::int64_t j, std::int64_t i) {
  // Drops the upper half, which mdt_set_value32 fills with sign bits for negative floats.
  const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(md.rdata(j, i)) & 0xffffffffu);
  return static_cast<double>(std::bit_cast<float>(bits));
}

void get_rdata_vec(const Marker_data& md, std::int64_t j, Array1<double>& v) {
  for (std::int64_t i = 1; i <= md.ids; ++i) v(i) = get_rdata_element(md, j, i);
}

std::int64_t mdt_code(const Marker_data& md, std::int64_t i, std::int64_t j) {
  const auto word = static_cast<std::uint64_t>(md.rdata(slot_of(md, j), i));
  const std::uint64_t mask = (std::uint64_t{1} << md.smode) - 1;
  return static_cast<std::int64_t>((word >> shift_of(md, j)) & mask);
}

void mdt_set_code(Marker_data& md, std::int64_t i, std::int64_t j, std::int64_t c) {
  std::int64_t& slot = md.rdata(slot_of(md, j), i);
  const std::uint64_t mask = ((std::uint64_t{1} << md.smode) - 1) << shift_of(md, j);
  auto word = static_cast<std::uint64_t>(slot);
  // Masking the new code keeps an oversized one from spilling into neighbouring markers.
  word = (word & ~mask) | ((static_cast<std::uint64_t>(c) << shift_of(md, j)) & mask);
  slot = static_cast<std::int64_t>(word);
}

void mdt_set_value32(Marker_data& md, std::int64_t i, std::int64_t j, float v) {
  md.rdata(j, i) = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(v));
}

double snp(std::int64_t i, std::int64_t j, const Marker_data& md) {
  if (i < 1 || i > md.ids || j < 1 || j > md.markers) return missing_value;
  // Must precede mdt_code, whose slot arithmetic divides by per_word.
  if (!md.rdata.allocated() || md.per_word < 1 || md.smode < 1) return missing_value;
  if (md.smode == 32) return get_rdata_element(md, j, i);
  const std::int64_t c = mdt_code(md, i, j);
  if (c >= md.missing_code) return missing_value;
  // Multiplied in single precision, then widened; at scale 1, codes 0, 1, 2 give -1, 0, 1.
  const float product = static_cast<float>(c) * md.scale;
  return static_cast<double>(product) - 1.0;
}

}  // namespace tarvex
