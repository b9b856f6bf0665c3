// The marker (regressor) data of the one marker file a fit may read: the
// genotype-by-marker table of covariate codes packed into 64-bit slots (only
// the low 32 bits carry data), the per-marker vectors and the settings the
// marker file's description gave. Marker j of individual i lies in slot
// ceil(j / per_word) of column i, at bit smode * (j mod per_word): the marker
// whose number is a multiple of per_word sits in the lowest bits. A stored
// code c means c * scale; c >= missing_code is missing. In the 32-bit layout
// a slot holds the bit pattern of one single-precision value, sign-extended.
// The fit state owns one record for the whole fit job.
#pragma once

#include <cstdint>
#include <string>

#include "lbound_array.hpp"

namespace tarvex {

struct Marker_data {
  Array2<std::int64_t> rdata;  // (words, ids)
  Array1<double> effects;
  Array1<double> weights;
  Array1<double> centres;
  Array1<double> two_pq;
  Array1<std::int64_t> int_labels;
  std::int64_t ids = 0;
  std::int64_t markers = 0;
  std::int64_t label_kind = 0;  // 1 numeric labels, 4 names
  std::int64_t method = 0;
  std::int64_t mdfoffset = 0;
  std::int64_t missing_code = 0;
  std::int64_t smode = 0;
  std::int64_t centre = 0;
  std::int64_t per_word = 0;
  std::int64_t nsd = 0;
  std::int64_t fbboffset = 0;
  std::int64_t term_index = 0;
  std::int64_t fbb = 0;
  std::int64_t zeroed = 0;
  std::int64_t rtmethod = 0;
  std::int64_t save = 0;
  std::int64_t pev = 0;
  std::int64_t singular_rows = 0;
  double gscale = 0.0;
  double threshold = 0.0;
  double min_weight = 0.0;
  float scale = 0.0f;  // a 4-byte real: the products with it are single precision
  std::string snpname;
  std::string gidname;
  double chi_df = 0.0;
  double sum_2pq = 0.0;
  double sum_2pq_sq = 0.0;
  Array1<std::string> labels;
  bool read = false;  // whether marker data were read for this fit
  // The known-matrix store position of G-inverse formed from these markers
  // (0 until it is formed): the term on it is the marker term.
  std::int64_t matrix_position = 0;
  // The folder the saved G-inverse ("save") goes to: that of the job's file
  // root, where every re-formed G-inverse of a weighting fit is saved again.
  std::string save_folder;
  // The genotype factor named by "gidname" when its class names come from
  // the file's keys: its factor number and label column (0 when none), and
  // the file's name for the messages about genotypes it lacks.
  std::int64_t gid_factor = 0;
  std::int64_t gid_label_column = 0;
  std::string file_name;
};

// Every field back to a fresh record.
void mdt_reset(Marker_data& md);

// The single-precision value held in the low half of slot (j, i), widened
// (the 32-bit layout: j the marker, i the individual).
double get_rdata_element(const Marker_data& md, std::int64_t j, std::int64_t i);
// v(1 .. ids) = the values of marker j over all individuals (32-bit layout).
void get_rdata_vec(const Marker_data& md, std::int64_t j, Array1<double>& v);

// The stored code of marker j of individual i (packed layouts); the caller
// keeps i and j in range.
std::int64_t mdt_code(const Marker_data& md, std::int64_t i, std::int64_t j);
// Puts code c for marker j of individual i, keeping the slot's other bits
// (packed layouts); in the 32-bit layout the single-precision value v.
void mdt_set_code(Marker_data& md, std::int64_t i, std::int64_t j, std::int64_t c);
void mdt_set_value32(Marker_data& md, std::int64_t i, std::int64_t j, float v);

// The genotype covariate of individual i for marker j: code * scale - 1
// (single-precision product), the stored value itself in the 32-bit layout,
// -1e-37 when i or j is out of range or the code is missing.
double snp(std::int64_t i, std::int64_t j, const Marker_data& md);

}  // namespace tarvex
